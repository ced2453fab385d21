// The register dump on the simulated Cortex-M4: exception names, the fault decode from
// one aligned CFSR read after a precise bus fault, room checks, and the register-format
// texts chosen by core.
#include <gtest/gtest.h>

#include <string>

#include "cortexm_regs/cm_bench.h"
#include "processor/periph_format.h"

namespace {

// Compares dump text and its building blocks with exact expected strings. The fixture tests share
// one bench on a simulated core; those that dump first place the core with RunFrom, then halt it,
// except where a running core is the point. The plain tests at the end need no core and call the
// line formatters and the fault decoder directly.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

// The bench is static, so connecting and loading happen once for the suite. The core's state
// therefore carries over from one test to the next, and a test that depends on it has to set it
// with RunFrom.
class CortexmRegDump : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bench = new CmBench(CMREGS_FIXTURE_DIR "../../../simprobe/configs/cm4.json", pellow_test::free_port());
        ASSERT_EQ(bench->error, nullptr) << bench->error;
        ASSERT_TRUE(bench->Load(CMREGS_PROGRAM));
    }
    static void TearDownTestSuite() {
        delete bench;
        bench = nullptr;
    }
    // An ASSERT in SetUpTestSuite leaves only that function, so the result is checked again here.
    // The null test comes first because the error field cannot be read without a bench.
    void SetUp() override { ASSERT_TRUE(bench != nullptr && bench->error == nullptr); }

    static std::string Dump(int columns = 4, int size = 8192) {
        // Filled with 0x7F rather than zeros, so the string built below ends in the right place
        // only if Dump wrote the terminator itself.
        std::vector<char> out(static_cast<std::size_t>(size), '\x7f');
        const bool ok = bench->regs->Dump(0, size, out.data(), false, columns, nullptr, true, 0, false);
        EXPECT_TRUE(ok);
        return std::string(out.data());
    }
    static CmBench* bench;
};
CmBench* CortexmRegDump::bench = nullptr;

TEST_F(CortexmRegDump, SysTickHandlerIsNamed) {
    ASSERT_TRUE(bench->RunFrom("systick_entry"));
    ASSERT_TRUE(bench->Halt());
    // Registers per line, and the one-per-line table with its names padded.
    for (int columns : {4, 1, -1}) {
        const std::string text = Dump(columns);
        // With columns at -1 names are padded to 12 characters: IPSR is 4 plus 8 blanks, and D15
        // further down is 3 plus 9.
        const std::string sep = columns == -1 ? std::string(8, ' ') + "=" : "=";
        EXPECT_NE(text.find("[Core Registers]\n"), std::string::npos) << text;
        EXPECT_NE(text.find("IPSR" + sep + "0xF:15 (SysTick)"), std::string::npos) << columns << "\n" << text;
        EXPECT_NE(text.find("[+FP Registers]"), std::string::npos) << text;
        EXPECT_NE(text.find("D15" + std::string(columns == -1 ? 9 : 0, ' ') + "=0x"), std::string::npos) << text;
    }
}

TEST_F(CortexmRegDump, PreciseBusFaultIsDecodedFromOneAlignedWord) {
    ASSERT_TRUE(bench->RunFrom("bus_fault_entry"));
    ASSERT_TRUE(bench->Halt());
    std::string text;
    const auto trace = bench->Trace([&] { text = Dump(); });
    // IPSR holds 3, HardFault, and not 5, BusFault, so the actual cause has to come from the CFSR
    // decode on the next line.
    EXPECT_NE(text.find("IPSR=0x3:3  (HardFault)"), std::string::npos) << text;
    EXPECT_NE(text.find("Faults=PreciseErr\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BFAR=0x30000000"), std::string::npos) << text;
    // A precise bus fault makes BFAR valid but says nothing about the memory-management address,
    // which is therefore not shown as a number.
    EXPECT_NE(text.find("MMAR=ignore"), std::string::npos) << text;
    bool cfsr_tar = false;
    for (const std::string& line : trace) {
        // One aligned word: on the transfer queue, or as a block request of its own.
        if (line.find("AP4:wr 0xE000ED28") != std::string::npos ||
            line.find("CMReadMultiple 1 0xE000ED28 4") != std::string::npos)
            cfsr_tar = true;
        // 0xE000ED29 and 0xE000ED2A are the bus-fault byte and the usage-fault half of CFSR.
        // Either address in the trace would mean the register was read in pieces.
        EXPECT_EQ(line.find("0xE000ED29"), std::string::npos) << line;
        EXPECT_EQ(line.find("0xE000ED2A"), std::string::npos) << line;
    }
    EXPECT_TRUE(cfsr_tar) << ::testing::PrintToString(trace);
}

TEST_F(CortexmRegDump, ThreadModeShowsNoFaults) {
    ASSERT_TRUE(bench->RunFrom("counter_loop"));
    ASSERT_TRUE(bench->Halt());
    const std::string text = Dump();
    EXPECT_NE(text.find("IPSR=0x0:0  (Base)"), std::string::npos) << text;
    EXPECT_NE(text.find("CFSR=0x00000000"), std::string::npos) << text;
    EXPECT_NE(text.find("Faults=none\n"), std::string::npos) << text;
    // CFSR is zero, so its address-valid bit for BFAR is clear and the address means nothing.
    EXPECT_NE(text.find("BFAR=ignore"), std::string::npos) << text;
    EXPECT_NE(text.find("[+IntMask]"), std::string::npos) << text;
    EXPECT_NE(text.find("VECTPC=<error>"), std::string::npos) << text;
}

TEST_F(CortexmRegDump, UnreadableCoreIsMarkedOrNotDumped) {
    ASSERT_TRUE(bench->RunFrom("counter_loop"));  // left running: a refreshing read is refused
    char out[8192];
    // The fourth argument decides what an unreadable core does: true keeps the dump and marks the
    // values with <error>, false makes the call fail.
    EXPECT_TRUE(bench->regs->Dump(0, sizeof out, out, true, 4, nullptr, true, 0, true));
    EXPECT_NE(std::string(out).find("R0=<error>   "), std::string::npos) << out;
    EXPECT_FALSE(bench->regs->Dump(0, sizeof out, out, false, 4, nullptr, true, 0, true));
    // The buffer still held the text of the previous dump, so an empty string shows that the
    // failing call cleared it.
    EXPECT_STREQ(out, "");
    ASSERT_TRUE(bench->Halt());
}

TEST_F(CortexmRegDump, SmallBuffersStopWithoutOverrun) {
    ASSERT_TRUE(bench->RunFrom("counter_loop"));
    ASSERT_TRUE(bench->Halt());
    // Size 1 has room for the terminator alone. A dump cut short still returns true, so the caller
    // cannot tell from the result that text is absent.
    for (int size : {1, 39, 41, 120, 700}) {
        std::vector<char> out(static_cast<std::size_t>(size));
        EXPECT_TRUE(bench->regs->Dump(0, size, out.data(), false, 2, nullptr, true, 0, false)) << size;
        EXPECT_LT(std::strlen(out.data()), static_cast<std::size_t>(size)) << size;
    }
    char header[64];
    EXPECT_TRUE(bench->regs->Dump(2, sizeof header, header, false, 1, nullptr, true, 0, false));
    // The heading takes 18 characters and leaves 45 besides the terminator, yet no register line
    // is started in that space.
    EXPECT_STREQ(header, "[Debug Registers]\n");
}

TEST_F(CortexmRegDump, FormatTextsByCore) {
    // EXPECT_EQ on C strings compares addresses, so the very constant must come back and not an
    // equal copy. Index 2 is null on this core but has a text for the M33.
    EXPECT_EQ(bench->regs->FormatXml(0), CM_FORMAT_CORE);
    EXPECT_EQ(bench->regs->FormatXml(1), CM_FORMAT_CONTROL_FULL);
    EXPECT_EQ(bench->regs->FormatXml(2), nullptr);
    EXPECT_EQ(cm_format_xml(CM_PART_M0P, 1), CM_FORMAT_CONTROL_SHORT);
    EXPECT_EQ(cm_format_xml(CM_PART_M33, 2), CM_FORMAT_BANKED);
    EXPECT_EQ(cm_format_xml(0x123, 1), nullptr);
    // Every element on its own line; children indented one blank and self-closed.
    const std::string core = CM_FORMAT_CORE;
    EXPECT_EQ(core.rfind("<regFormat id=\"xPSR\" gdb_name=\"cpsr\" special=\"PSR\" description=", 0), 0u);
    // The enum list is positional: Base is 0, the empty entry holds place 1, NMI is 2 and
    // HardFault 3. Dropping the empty entry would shift every later name.
    EXPECT_NE(core.find("\n <fieldFormat id=\"IPSR\" type=\"mixed\" offset=\"[8:0]\" enum=\"Base,,NMI,HardFault,"),
              std::string::npos);
    EXPECT_NE(core.find("\n</regFormat>\n<regFormat name=\"Flags\" special=\"PSR_TEXT\""), std::string::npos);
    EXPECT_EQ(core.back(), '\n');
    const std::string shortc = CM_FORMAT_CONTROL_SHORT;
    EXPECT_NE(shortc.find("<fieldFormat id=\"Privilege\" type=\"toggle\" offset=\"[0]\" off=\"Privileged\" on=\"User\""),
              std::string::npos);
    EXPECT_NE(shortc.find("<fieldFormat id=\"primask\" type=\"toggle\" offset=\"[0]\" on=\"enabled\" off=\"disabled\" "
                          "description=\"PRIMASK disables all normal interrupts and faults if true\"/>"),
              std::string::npos);
    EXPECT_NE(std::string(CM_FORMAT_BANKED).find("<regFormat iname=\"MSPLIMIT_NS\" special=\"Non-Secure\""),
              std::string::npos);
}

TEST(RegisterLineFormat, ItemsAndUnreadableForms) {
    char out[64];
    // "R0=0x00001234" is 13 characters and two blanks make 15; the terminator is not counted.
    EXPECT_EQ(periph_fmt_word(out, sizeof out, "R0", 0, 0x1234, true, 2), 15u);
    EXPECT_STREQ(out, "R0=0x00001234  ");
    periph_fmt_word(out, sizeof out, "R0", 4, 0x1234, false, 0);
    // The width of 4 pads R0, and "<error>" with its three blanks is as long as 0x00001234, so
    // columns stay aligned. A last argument of 0 ends the line instead of adding blanks.
    EXPECT_STREQ(out, "R0  =<error>   \n");
    periph_fmt_dword(out, sizeof out, "D1", 0, 0x0123456789ABCDEFull, true, 1);
    EXPECT_STREQ(out, "D1=0x0123456789ABCDEF ");
    periph_fmt_flag(out, sizeof out, "EN", 0, true, true, 1);
    // "true" is filled to the five characters of "error" before the one requested blank, hence two
    // blanks.
    EXPECT_STREQ(out, "EN=true  ");
    periph_fmt_flag(out, sizeof out, "EN", 0, false, false, 0);
    EXPECT_STREQ(out, "EN=error\n");
    periph_fmt_flag_prefix(out, sizeof out, true, '!', "FieldName");
    EXPECT_STREQ(out, "?!{fieldname}");
    const std::string long_name(100, 'A');
    char wide[96];
    periph_fmt_flag_prefix(wide, sizeof wide, false, '-', long_name.c_str());
    // The result is 66 characters and would fit in 96 with a longer name, so the cut at 63 is a
    // limit on the name and not on the buffer.
    EXPECT_EQ(std::string(wide), "-{" + std::string(63, 'a') + "}");
    // A full buffer is cut, terminated, and the count says what was written.
    char tiny[6];
    EXPECT_EQ(periph_fmt_word(tiny, sizeof tiny, "R0", 0, 1, true, 0), 5u);
    EXPECT_STREQ(tiny, "R0=0x");
}

TEST(CortexmFaultStatus, SplitAndNames) {
    // The lowest byte is mmfsr, the next one bfsr and the upper 16 bits ufsr.
    const cfsr_split_t s = cm_cfsr_split(0x02018284);
    EXPECT_EQ(s.mmfsr, 0x84);
    EXPECT_EQ(s.bfsr, 0x82);
    EXPECT_EQ(s.ufsr, 0x0201);
    char names[200];
    // Each name brings its own comma, the last one included; the dump line "Faults=PreciseErr"
    // shows none, so it is dropped there.
    cm_fault_names(0xFFFFFFFF, names, sizeof names);
    EXPECT_STREQ(names,
                 "IAccViol,DAccViol,MUnStkErr,MStkErr,IBusErr,PreciseErr,ImpreciseErr,UnStkErr,StkErr,UndefInstr,"
                 "InvState,InvPC,NoCP,Unaligned,DivZero,");
    // Bits 7 and 15 are among these. They flag the fault addresses as valid and are not faults
    // themselves.
    cm_fault_names(0x00F0E0E4, names, sizeof names);  // only unnamed bits
    EXPECT_STREQ(names, "");
    // "IAccViol," takes 9 characters; a second name would need 18 and the terminator.
    cm_fault_names(0xFFFFFFFF, names, 12);  // cut short at a whole name
    EXPECT_STREQ(names, "IAccViol,");
}

}  // namespace

// The flash commands of `cm` against a scripted session-object layer: what the programmer
// and the MEM-AP are handed, the verify's mismatch reports, the padding of lengths that are
// not whole words, the image-file forms, and the failures and bad arguments.
#include <string>
#include <vector>

#include "dbgtool_session/script_fixture.h"

namespace {

using run_t = script_run_t;

class FlashCommands : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        // One default area at 0x1000 served by the first programmer.
        fake_cm.areas = {{nullptr, 0x1000, 0x80000, "drv0.elf", 0}};
        fake_cm.view.cpuname = "Cortex-M4";
    }

    // Flash holding n zero bytes at 0x1000.
    static void zero_flash(std::size_t n) {
        fake_cm.memory_base = 0x1000;
        fake_cm.memory.assign(n, 0);
    }
    static void put_word(std::uint32_t address, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            fake_cm.memory[address - fake_cm.memory_base + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
};

TEST_F(FlashCommands, ProgramFormsHandTheDriverTheirFlags) {
    run_t r = Script(
        "io.fprintf io.out \"%v %v %v %v %v\\n\" <(cm.program 0x1000 \"abcd\"!), (cm.program_verify 0x1000 \"abcd\"!), "
        "(cm.program_noerase 0x1000 \"abcd\"!), (cm.program_raw 0x1000 \"abcd\"!), cm.lasterr>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.program NULL \"abcd\"!)>!\n");
    EXPECT_NE(r.out.find("TRUE TRUE TRUE TRUE NULL"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(fake_cm.flash_calls, (std::vector<std::string>{
                                       "program 0 0x1000 4 verify=0 noerase=0",
                                       "program 0 0x1000 4 verify=1 noerase=0",
                                       "program 0 0x1000 4 verify=1 noerase=1",
                                       "program 0 0x1000 4 verify=0 noerase=1",
                                       "program 0 0x1000 4 verify=0 noerase=0",  // NULL: the default area's base
                                   }));
}

TEST_F(FlashCommands, ProgramPadsAnOddLengthWithTheErasedValueOnACopy) {
    fake_cm.empty_val = 0xA5;
    run_t r = Script("set d \"ABCDE\"\nio.fprintf io.out \"%v\\n\" <(cm.program 0x1000 d!)>!\n");
    EXPECT_NE(r.out.find("TRUE"), std::string::npos) << r.out << r.err;
    ASSERT_EQ(fake_cm.flash_calls, std::vector<std::string>{"program 0 0x1000 8 verify=0 noerase=0"});
    EXPECT_EQ(fake_cm.programmed, (std::vector<std::uint8_t>{'A', 'B', 'C', 'D', 'E', 0xA5, 0xA5, 0xA5}));
}

TEST_F(FlashCommands, EraseBlankCheckAndWholeDeviceForms) {
    run_t r = Script(
        "io.fprintf io.out \"%v %v %v %v %v %v %v\\n\" <(cm.erase NULL (-1)!), (cm.erase NULL 256!), "
        "(cm.erase 0x2000 0x400!), (cm.chiperase NULL!), (cm.eraseall 0x1000!), (cm.blankcheck 0x1000 16!), "
        "(cm.blankcheckall NULL!)>!\n");
    EXPECT_NE(r.out.find("TRUE TRUE TRUE TRUE TRUE TRUE TRUE"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(fake_cm.flash_calls, (std::vector<std::string>{
                                       "erase 0 0x1000 0x80000",
                                       "erase 0 0x1000 0x100",
                                       "erase 0 0x2000 0x400",
                                       "eraseall 0 mass=1",
                                       "eraseall 0 mass=0",
                                       "blankcheck 0 0x1000 0x10",
                                       "blankcheck 0 0x0 0xFFFFFFFF",
                                   }));
}

TEST_F(FlashCommands, FailuresSetLasterr) {
    // The operation's own text.
    fake_cm.flash_error = "Ef(30): Flash not blank.";
    run_t r = Script("io.fprintf io.out \"%v [%s]\\n\" <(cm.blankcheck 0x1000 16!), cm.lasterr>!\n");
    EXPECT_NE(r.out.find("FALSE [Ef(30): Flash not blank.]"), std::string::npos) << r.out << r.err;
    // A driver that cannot start, an address no area serves, no area at all: the open's
    // text is replaced.
    fake_cm.flash_error = nullptr;
    fake_cm.flash_calls.clear();
    fake_cm.open_error = "Ef(44): Flash driver failed to start.";
    const char* script =
        "io.fprintf io.out \"%v [%s]\\n\" <(cm.program NULL \"abcd\"!), cm.lasterr>!\n"
        "io.fprintf io.out \"%v [%s]\\n\" <(cm.erase 0x900000 4!), cm.lasterr>!\n";
    r = Script(script);
    EXPECT_EQ(lines_with(r.out, "[Ec: no chip object opened]").size(), 2u) << r.out << r.err;
    fake_cm.open_error = nullptr;
    fake_cm.areas.clear();
    r = Script(script);
    EXPECT_EQ(lines_with(r.out, "FALSE [Ec: no chip object opened]").size(), 2u) << r.out << r.err;
    EXPECT_TRUE(fake_cm.flash_calls.empty());
    // No chip object.
    r = Script("io.fprintf io.out \"%v [%s]\\n\" <(cm.chiperase NULL!), cm.lasterr>!\n", nullptr);
    EXPECT_NE(r.out.find("FALSE [Ec: no chip object opened]"), std::string::npos) << r.out << r.err;
}

TEST_F(FlashCommands, VerifyRunsInPiecesOf128KiB) {
    zero_flash(300 * 1024);
    run_t r = Script("io.fprintf io.out \"%v\\n\" <(cm.verify 0x1000 (octetswd 4 0 0 307200!)!)>!\n");
    EXPECT_NE(r.out.find("TRUE"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(fake_cm.verify_counts, (std::vector<std::uint32_t>{131072 / 4, 131072 / 4, 45056 / 4}));
    EXPECT_NE(fake_cm.event_callback, nullptr) << "verify leaves its callback installed";
}

TEST_F(FlashCommands, VerifyReportsEachMismatchAndGoesOnAfterIt) {
    const std::string verify_zeros = "io.fprintf io.out \"%v [%v]\\n\" <(cm.verify 0x1000 (octetswd 4 0 0 4096!)!), cm.lasterr>!\n";
    // A difference at offset 28 is expected on every Cortex part.
    zero_flash(4096);
    put_word(0x101C, 0xDEAD);
    run_t r = Script(verify_zeros);
    EXPECT_EQ(lines_with(r.out, " - verify "), std::vector<std::string>{"0000101C = 00000000 (data) 0000DEAD (memory) - verify expected fail"});
    EXPECT_NE(r.out.find("TRUE [NULL]"), std::string::npos) << r.out;
    // 40 differing words: 32 reported, FALSE, no error text.
    zero_flash(4096);
    for (std::uint32_t i = 10; i < 50; ++i) put_word(0x1000 + 4 * i, i);
    r = Script(verify_zeros);
    std::vector<std::string> lines = lines_with(r.out, " - verify ");
    ASSERT_EQ(lines.size(), 32u) << r.out;
    EXPECT_EQ(lines[0], "00001028 = 00000000 (data) 0000000A (memory) - verify fail");
    EXPECT_EQ(lines[31], "000010A4 = 00000000 (data) 00000029 (memory) - verify fail");
    EXPECT_NE(r.out.find("FALSE [NULL]"), std::string::npos) << r.out;
}

TEST_F(FlashCommands, VerifyExpectedOffsetsFollowTheProcessorName) {
    struct {
        const char* cpuname;
        const char* line;
        const char* result;
    } cases[] = {
        {"Cortex-M4", "00001014 = 00000000 (data) 00000001 (memory) - verify fail", "FALSE"},
        {"ARM Cortex-M0", "00001014 = 00000000 (data) 00000001 (memory) - verify expected fail", "TRUE"},
    };
    for (const auto& c : cases) {
        fake_cm_reset();
        fake_cm.areas = {{nullptr, 0x1000, 0x80000, "drv0.elf", 0}};
        fake_cm.view.cpuname = c.cpuname;
        zero_flash(64);
        put_word(0x1014, 1);
        run_t r = Script("io.fprintf io.out \"%v\\n\" <(cm.verify 0x1000 (octetswd 4 0 0 64!)!)>!\n");
        EXPECT_EQ(lines_with(r.out, " - verify "), std::vector<std::string>{c.line}) << c.cpuname;
        EXPECT_NE(r.out.find(c.result), std::string::npos) << c.cpuname << r.out;
    }
}

TEST_F(FlashCommands, VerifyReReadFaultAndErrorFail) {
    // Flash equal to the data but for the word at 0x1030.
    zero_flash(64);
    for (std::uint32_t a = 0x1000; a < 0x1040; a += 4) put_word(a, 0x11);
    put_word(0x1030, 7);
    fake_cm.read_fault = true;
    const char* script = "io.fprintf io.out \"%v\\n\" <(cm.verify 0x1000 (octetswd 4 0x11 0 64!)!)>!\n";
    run_t r = Script(script);
    EXPECT_EQ(lines_with(r.out, " - verify "),
              std::vector<std::string>{"00001030 = 00000011 (data) FAULT (memory) - verify fail"});
    EXPECT_NE(r.out.find("FALSE"), std::string::npos) << r.out;
    fake_cm.read_fault = false;
    fake_cm.read_error = "Ee(20). Probe transfer failed.";
    r = Script(script);
    EXPECT_TRUE(lines_with(r.out, " - verify ").empty()) << r.out;
    EXPECT_NE(r.err.find("00001030 - verify failed here\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("FALSE"), std::string::npos) << r.out;
}

TEST_F(FlashCommands, VerifyPadsAnOddLengthWithErasedBytes) {
    fake_cm.memory_base = 0x3000;
    fake_cm.memory = {'A', 'B', 'C', 'D', 'E', 0xFF, 0xFF, 0xFF};
    run_t r = Script("io.fprintf io.out \"%v %v\\n\" <(cm.verify 0x3000 \"ABCDE\"!), (cm.verify 0x3000 \"ABCDF\"!)>!\n");
    EXPECT_NE(r.out.find("TRUE FALSE"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, " - verify "),
              std::vector<std::string>{"00003004 = FFFFFF46 (data) FFFFFF45 (memory) - verify fail"});
}

TEST_F(FlashCommands, FileFormsEndTheDriverAndLeaveLasterr) {
    fake_cm.load_bytes = 1000;
    run_t r = Script(
        "cm.open NULL!\n"
        "set cm.lasterr \"kept\"\n"
        "io.fprintf io.out \"%v %v %v %v %v %v [%s]\\n\" <(cm.loadbin 0x8000 \"b.bin\"!), (cm.loadelf \"a.elf\"!), "
        "(cm.verifybin 0x8000 \"b.bin\"!), (cm.verifyelf \"a.elf\"!), (cm.blankcheckbin 0x8000 \"b.bin\"!), "
        "(cm.blankcheckelf \"a.elf\"!), cm.lasterr>!\n");
    EXPECT_NE(r.out.find("1000 1000 TRUE TRUE TRUE TRUE [kept]"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(fake_cm.ends, 1);
    EXPECT_EQ(fake_cm.flash_calls, (std::vector<std::string>{
                                       "load b.bin elf=0 0x8000",
                                       "load a.elf elf=1 0x0",
                                       "verifyfile b.bin elf=0 0x8000",
                                       "verifyfile a.elf elf=1 0x0",
                                       "blankfile b.bin elf=0 0x8000",
                                       "blankfile a.elf elf=1 0x0",
                                   }));
    fake_cm.file_result = false;
    r = Script("io.fprintf io.out \"%v %v %v\\n\" <(cm.loadbin 0x8000 \"b.bin\"!), (cm.verifyelf \"a.elf\"!), "
               "(cm.loadelf \"a.elf\"!)>!\n");
    EXPECT_NE(r.out.find("NULL FALSE NULL"), std::string::npos) << r.out << r.err;
    r = Script("io.fprintf io.out \"%v\\n\" <(cm.loadelf \"a.elf\"!)>!\n", nullptr);
    EXPECT_NE(r.out.find("NULL"), std::string::npos) << r.out << r.err;
}

TEST_F(FlashCommands, WrongArgumentTypesGetTheSyntaxReport) {
    run_t r = Script(
        "io.fprintf io.out \"%v\\n\" <(cm.program 0 5!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.blankcheck NULL 16!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.erase 0x1000 \"x\"!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.verify \"x\" \"y\"!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.loadelf 3!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.loadbin NULL \"b.bin\"!)>!\n"
        "echo end\n");
    const std::string all = r.out + r.err;
    for (const char* help : {"syntax - <addr> <data> - program data in the flash chip at address",
                             "syntax - <addr> <len> - check section of flash chip is blank",
                             "syntax - <addr> <len> - erase section of flash chip",
                             "syntax - <addr> <data> - verify data corresponds with flash",
                             "syntax - <filename> - load ELF/AXF file to flash",
                             "syntax - <addr> <filename> - load binary file at flash address"})
        EXPECT_NE(all.find(help), std::string::npos) << help << "\n" << all;
    EXPECT_EQ(lines_with(r.out, "NULL").size(), 6u) << r.out;
    EXPECT_NE(r.out.find("end"), std::string::npos) << r.out;
    EXPECT_TRUE(fake_cm.flash_calls.empty());
}

// An address or length wider than 32 bits is refused whole, never cut to its low bits (which
// would write the image at 0x10000); the widest 32-bit address still reaches the load.
TEST_F(FlashCommands, WiderThan32BitsIsRefused) {
    fake_cm.load_bytes = 16;
    run_t r = Script(
        "io.fprintf io.out \"%v\\n\" <(cm.loadbin 0x100010000 \"b.bin\"!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.verifybin 0x100010000 \"b.bin\"!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.program 0x100001000 \"abcd\"!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.erase 0x1000 0x100000000!)>!\n"
        "io.fprintf io.out \"%v\\n\" <(cm.loadbin 0xFFFFFFFF \"b.bin\"!)>!\n"
        "echo end\n");
    const std::string all = r.out + r.err;
    EXPECT_EQ(lines_with(all, "value invalid for a flash address - 4295032832 (too big)").size(), 2u) << all;
    EXPECT_NE(all.find("value invalid for a flash address - 4294971392 (too big)"), std::string::npos) << all;
    EXPECT_NE(all.find("value invalid for a flash length - 4294967296 (too big)"), std::string::npos) << all;
    EXPECT_NE(all.find("syntax - <addr> <filename> - load binary file at flash address"), std::string::npos) << all;
    EXPECT_EQ(lines_with(r.out, "NULL").size(), 4u) << r.out;
    EXPECT_NE(r.out.find("16\n"), std::string::npos) << r.out;
    EXPECT_EQ(fake_cm.flash_calls, std::vector<std::string>{"load b.bin elf=0 0xFFFFFFFF"});
}

}  // namespace

int main(int argc, char** argv) {
    if (std::freopen("/dev/null", "r", stdin) == nullptr) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The core-register file on the simulated Cortex-M4 with FPU: writes and reads of the
// numbering 0-87 through the cache and the core, the batches a full read costs, the
// derived registers (ISRNUM, the CFBP bytes, CYCLE/CYCLEDELTA) and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cortexm_regs/cm_bench.h"

namespace {

// Drives the register file through Read and Write and checks each result from two sides: the
// values returned, and the probe trace showing which transfers they cost. The fixture shares one
// bench, and its SetUp runs and halts the core before each test. Where a test must prove that a
// value reached the core, it calls CacheReset between write and read, since the cache could
// otherwise answer by itself.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

// One connected bench serves the whole suite. Register values written by one test can still be on
// the core in the next, so a test writes or reads what it compares with.
class CortexmRegs : public ::testing::Test {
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
    // Each test starts from a fresh stop in counter_loop. Tests that need another place or a
    // running core call RunFrom again.
    void SetUp() override {
        ASSERT_NE(bench, nullptr);
        ASSERT_EQ(bench->error, nullptr);
        ASSERT_TRUE(bench->RunFrom("counter_loop"));
        ASSERT_TRUE(bench->Halt());
    }
    static CmBench* bench;
};
CmBench* CortexmRegs::bench = nullptr;

// Registers held by the core (or its memory words), with values the core keeps as written.
struct RegValue {
    int index;
    std::uint32_t value;
};
// Adding the index makes the values of R0 to R12 and of S0 to S31 distinct, so two swapped
// registers would show. For the S registers the index is the register number, so S0 gets
// 0x3F800000 plus 50. PC is even, both stack pointers are word-aligned and xPSR has the Thumb bit
// set, as the core would not keep other values unchanged. SP is left out because it only mirrors
// the selected stack pointer.
std::vector<RegValue> core_backed_values() {
    std::vector<RegValue> v;
    for (int i = 0; i <= 12; ++i) v.push_back({i, 0x11110000u + static_cast<std::uint32_t>(i)});
    v.push_back({CMR_LR, 0x20000101});
    v.push_back({CMR_PC, 0x20000050});
    v.push_back({CMR_XPSR, 0xF9000000});
    v.push_back({CMR_MSP, 0x2001FF00});
    v.push_back({CMR_PSP, 0x2001F000});
    for (int i = CMR_S0; i <= CMR_S31; ++i) v.push_back({i, 0x3F800000u + static_cast<std::uint32_t>(i)});
    v.push_back({CMR_FPSCR, 0x00C00000});
    v.push_back({CMR_FPCCR, 0xC0000001});
    v.push_back({CMR_FPCAR, 0x20001000});
    v.push_back({CMR_FPDSCR, 0x03000000});
    return v;
}

TEST_F(CortexmRegs, WrittenRegistersReadBackFromCacheAndCore) {
    Cm_regs& r = *bench->regs;
    for (const RegValue& rv : core_backed_values())
        ASSERT_EQ(r.Write(0, static_cast<std::uint32_t>(rv.index), static_cast<std::uint32_t>(rv.index), &rv.value,
                          false, nullptr),
                  nullptr)
            << rv.index;
    // The byte registers of CFBP, written one by one, land in CFBP.
    const std::uint32_t masks[4] = {1, 0x80, 1, 0};
    ASSERT_EQ(r.Write(0, CMR_PRIMASK, CMR_CONTROL, masks, false, nullptr), nullptr);
    EXPECT_FALSE(r.cache.AnyDirty());  // every write went back to the core

    std::uint32_t all[CMR_COUNT] = {};
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, all, false, nullptr, false), nullptr);
    for (const RegValue& rv : core_backed_values()) EXPECT_EQ(all[rv.index], rv.value) << rv.index;
    EXPECT_EQ(all[CMR_CFBP], 0x00018001u);
    EXPECT_EQ(all[CMR_BASEPRI], 0x80u);

    // From here the values must come from the core, because the first read could have been
    // answered by the cache.
    r.CacheReset();
    std::uint32_t again[CMR_COUNT] = {};
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, again, true, nullptr, false), nullptr);
    for (const RegValue& rv : core_backed_values()) EXPECT_EQ(again[rv.index], rv.value) << rv.index;
    EXPECT_EQ(again[CMR_CFBP], 0x00018001u);
    for (int i = CMR_PRIMASK; i <= CMR_CONTROL; ++i) EXPECT_EQ(again[i], masks[i - CMR_PRIMASK]) << i;
    // CONTROL was written as 0, so the value is that of MSP and not the 0x2001F000 given to PSP.
    EXPECT_EQ(again[CMR_SP], 0x2001FF00u);  // SP is the selected MSP
    EXPECT_EQ(again[CMR_MVFR0], 0x10110021u);
    EXPECT_EQ(again[CMR_MVFR1], 0x11000011u);
}

TEST_F(CortexmRegs, FullReadAfterHaltIsOneBatchForCoreAndOneForFloatingPoint) {
    std::uint32_t all[CMR_COUNT];
    errmsg_t e = nullptr;
    const auto trace = bench->Trace([&] { e = bench->regs->Read(0, 0, CMR_COUNT - 1, all, false, nullptr, true); });
    ASSERT_EQ(e, nullptr) << e;
    // Each start of the transfer queue names the reads it completes.
    std::vector<int> batches;
    // The number after the last blank of such a line is its count of completed reads.
    for (const std::string& line : CmBench::Starting(trace, "Nc: emu StartTransfers "))
        batches.push_back(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
    // The 20 registers the core transfers (ISRNUM comes from xPSR) and the cycle counter share
    // one batch.
    EXPECT_EQ(std::count(batches.begin(), batches.end(), 21), 1) << ::testing::PrintToString(batches);
    // 33 fits S0 to S31 plus FPSCR. A count other than one would mean that the bank was split or
    // read twice.
    EXPECT_EQ(std::count(batches.begin(), batches.end(), 33), 1) << ::testing::PrintToString(batches);
    // A second read is served from the cache.
    const auto cached = bench->Trace([&] { e = bench->regs->Read(0, 0, CMR_COUNT - 1, all, false, nullptr, true); });
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(CmBench::Starting(cached, "Nc: emu Queue").empty()) << ::testing::PrintToString(cached);
}

// A stop costs the core bank alone: the floating-point bank (and CPACR) is read when one
// of its registers is asked for, and a single FP register written alone keeps its pair
// partner's value on the core.
TEST_F(CortexmRegs, FloatingPointBankIsReadOnDemand) {
    Cm_regs& r = *bench->regs;
    // Three signs of floating-point access: the address of CPACR, that of FPCCR, and a register
    // selector starting with 0x40, which is S0.
    auto touches_fp = [](const std::vector<std::string>& trace) {
        for (const std::string& line : trace)
            if (line.find("0xE000ED88") != std::string::npos || line.find("0xE000EF34") != std::string::npos ||
                line.find("AP4:wr 0x40") != std::string::npos)
                return true;
        return false;
    };
    std::uint32_t core[17] = {};
    errmsg_t e = nullptr;
    auto trace = bench->Trace([&] { e = r.Read(0, 0, 16, core, true, nullptr, false); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_FALSE(touches_fp(trace)) << ::testing::PrintToString(trace);
    std::uint32_t mvfr[2] = {};
    trace = bench->Trace([&] { e = r.Read(0, CMR_MVFR0, CMR_MVFR1, mvfr, false, nullptr, false); });
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(mvfr[0], 0x10110021u);
    // MVFR0 and MVFR1 have numbers beside the floating-point registers but are memory words, so
    // asking for them must not pull in the bank.
    EXPECT_FALSE(touches_fp(trace)) << ::testing::PrintToString(trace);

    // Known values in S2/S3, then a fresh stop and S3 written on its own.
    const std::uint32_t pair[2] = {0x40000000, 0x40400000};
    ASSERT_EQ(r.Write(0, CMR_S0 + 2, CMR_S0 + 3, pair, true, nullptr), nullptr);
    r.CacheReset();
    // Only core registers are read after the reset, so the floating-point bank is not cached when
    // S3 is written. Registers go back in pairs, so S2 has to be fetched first or its value on the
    // core would be lost.
    ASSERT_EQ(r.Read(0, 0, 16, core, true, nullptr, false), nullptr);
    const std::uint32_t s3 = 0x40800000;
    ASSERT_EQ(r.Write(0, CMR_S0 + 3, CMR_S0 + 3, &s3, true, nullptr), nullptr);
    r.CacheReset();
    std::uint32_t back[2] = {};
    trace = bench->Trace([&] { e = r.Read(0, CMR_S0 + 2, CMR_S0 + 3, back, true, nullptr, false); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_TRUE(touches_fp(trace));
    // S2 must still be 0x40000000 although only S3 was written.
    EXPECT_EQ(back[0], pair[0]);
    EXPECT_EQ(back[1], s3);
}

TEST_F(CortexmRegs, IsrNumberFollowsAndReplacesOnlyIpsr) {
    ASSERT_TRUE(bench->RunFrom("systick_entry"));
    ASSERT_TRUE(bench->Halt());
    Cm_regs& r = *bench->regs;
    std::uint32_t isr = 0, xpsr = 0;
    ASSERT_EQ(r.Read(0, CMR_ISRNUM, CMR_ISRNUM, &isr, false, nullptr, false), nullptr);
    EXPECT_EQ(isr, 15u);
    ASSERT_EQ(r.Read(0, CMR_XPSR, CMR_XPSR, &xpsr, false, nullptr, false), nullptr);
    // IPSR is nine bits wide, so 0x1FF sets all of it and a write reaching further would change
    // the other bits.
    const std::uint32_t all_ones = 0x1FF;
    ASSERT_EQ(r.Write(0, CMR_ISRNUM, CMR_ISRNUM, &all_ones, false, nullptr), nullptr);
    std::uint32_t after = 0;
    ASSERT_EQ(r.Read(0, CMR_XPSR, CMR_XPSR, &after, false, nullptr, false), nullptr);
    // With an xPSR of 0x6100000F, for example, the result has to be 0x610001FF.
    EXPECT_EQ(after, (xpsr & ~0x1FFu) | 0x1FF);
}

TEST_F(CortexmRegs, CycleAndDeltaWrittenTogetherTakeOneSourceWord) {
    Cm_regs& r = *bench->regs;
    std::uint32_t all[CMR_COUNT];
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, all, false, nullptr, false), nullptr);
    const std::uint32_t one[1] = {123456};  // one word for two registers
    // CYCLE takes the only word and CYCLEDELTA must not ask for a second, which would lie past the
    // end of the array.
    ASSERT_EQ(r.Write(0, CMR_CYCLE, CMR_CYCLEDELTA, one, true, nullptr), nullptr);
    std::uint32_t cyccnt = 0;
    // Read from the counter's own address, past the register cache. An exact match is possible
    // because CYCCNT stands still while the core is halted.
    ASSERT_EQ(bench->chip->MemReadWord(Cm_regs::DWT_CYCCNT, &cyccnt, true, nullptr), nullptr);
    EXPECT_EQ(cyccnt, 123456u);
    // The DWT group reads the counter and, with last 4, the delta.
    std::uint32_t pair[2] = {};
    // In this group first is an address and last a byte offset: 4 adds the delta to the counter,
    // and 8 is out of range. The delta is 0 as the counter has not moved since the write.
    ASSERT_EQ(r.Read(5, Cm_regs::DWT_CYCCNT, 4, pair, false, nullptr, true), nullptr);
    EXPECT_EQ(pair[0], 123456u);
    EXPECT_EQ(pair[1], 0u);
    EXPECT_EQ(r.Read(5, Cm_regs::DWT_CYCCNT, 8, pair, false, nullptr, true), PRC_ERR_REG_INDEX);
}

TEST_F(CortexmRegs, RunningCoreGivesZerosOrRefusal) {
    Cm_regs& r = *bench->regs;
    std::uint32_t all[CMR_COUNT];
    // Fills the cache on purpose, so that the zeros expected below show that old values are not
    // served once the core runs.
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, all, false, nullptr, false), nullptr);
    ASSERT_TRUE(bench->RunFrom("counter_loop"));
    ASSERT_FALSE(bench->chip->halted);
    // Nonzero at the start, so zeros afterwards prove that Read stored them.
    std::uint32_t few[4] = {1, 2, 3, 4};
    EXPECT_EQ(r.Read(0, 0, 3, few, false, nullptr, false), nullptr);
    EXPECT_EQ(few[0] | few[1] | few[2] | few[3], 0u);
    EXPECT_FALSE(r.cache.reg_cache_valid);
    // With the fifth argument true the same read is refused instead of giving zeros.
    EXPECT_STREQ(r.Read(0, 0, 3, few, true, nullptr, false), "Ep(08). Cannot access core regs when target running.");
    EXPECT_EQ(r.Write(0, 0, 0, few, true, nullptr), PRC_ERR_REGS_RUNNING);
    reg_frame_t frame{};
    EXPECT_EQ(r.GetFrame(&frame), PRC_ERR_REGS_RUNNING);
    EXPECT_EQ(r.ReadAll(false), PRC_ERR_ACCESS_RUNNING);
}

TEST_F(CortexmRegs, IndexesAndGroupsAreCheckedBeforeUse) {
    Cm_regs& r = *bench->regs;
    std::uint32_t out[CMR_COUNT + 1] = {};
    // Read and Write must give the same result for each row. 88 is one past the last register, and
    // 0xFFFFFFFF with last 0 is a range that runs backwards. Group 1 is looked up by name: a null
    // name and an unknown one give different errors.
    const struct {
        int group;
        std::uint32_t first, last;
        const char* name;
        errmsg_t expected;
    } cases[] = {
        {0, 88, 88, nullptr, PRC_ERR_REG_INDEX},
        {0, 0, 88, nullptr, PRC_ERR_REG_INDEX},
        {7, 87, 87, nullptr, nullptr},
        {0, 0xFFFFFFFF, 0, nullptr, PRC_ERR_REG_INDEX},
        {3, 0, 0, nullptr, PRC_ERR_REG_INDEX},
        {1, 0, 0, nullptr, PRC_ERR_NO_GROUP},
        {1, 0, 0, "NOSUCH", PRC_ERR_GROUP_NOT_FOUND},
        {4, 0, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.Read(c.group, c.first, c.last, out, false, c.name, false), c.expected) << c.group << " " << c.first;
        EXPECT_EQ(r.Write(c.group, c.first, c.last, out, false, c.name), c.expected) << c.group << " " << c.first;
    }
    EXPECT_STREQ(r.Read(0, 88, 88, out, false, nullptr, false), "Ep(07). Invalid register index for read/write.");
    int count = 0;
    EXPECT_EQ(r.GroupInfo(0, &count, nullptr), core_register_table);
    // This core has a floating-point unit; without one the same group ends at 50.
    EXPECT_EQ(count, 88);
}

TEST_F(CortexmRegs, WriteBackPairsSinglesAndWritesFpscrAlone) {
    Cm_regs& r = *bench->regs;
    std::uint32_t all[CMR_COUNT];
    // Loads both banks before tracing, so the trace is about the write-back.
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, all, false, nullptr, false), nullptr);
    const std::uint32_t s3 = 0x40400000, fpscr = 0x00400000, r5 = 55;
    errmsg_t e = nullptr;
    const auto trace = bench->Trace([&] {
        e = r.Write(0, CMR_S0 + 3, CMR_S0 + 3, &s3, true, nullptr);
        if (e == nullptr) e = r.Write(0, CMR_FPSCR, CMR_FPSCR, &fpscr, true, nullptr);
        if (e == nullptr) e = r.Write(0, 5, 5, &r5, true, nullptr);
    });
    ASSERT_EQ(e, nullptr) << e;
    // The DCRSR selectors written (REGWnR set), in order.
    std::vector<std::string> selectors;
    // Selectors for a write have bit 16 set and so print as 0x1 and four digits. The three values
    // written, 0x40400000, 0x400000 and 0x37, do not match that prefix.
    for (const std::string& line : CmBench::Starting(trace, "Nc: emu QueueWrite 1 AP4:wr 0x1"))
        selectors.push_back(line.substr(line.rfind(' ') + 1));
    // Writing S3 sends 0x42 and 0x43, the pair S2 and S3. FPSCR (0x21) and R5 (0x05) go out alone.
    EXPECT_EQ(selectors, (std::vector<std::string>{"0x10042", "0x10043", "0x10021", "0x10005"}))
        << ::testing::PrintToString(trace);
    r.CacheReset();
    ASSERT_EQ(r.Read(0, 0, CMR_COUNT - 1, all, false, nullptr, false), nullptr);
    EXPECT_EQ(all[CMR_S0 + 3], s3);
    EXPECT_EQ(all[CMR_FPSCR], fpscr);
    EXPECT_EQ(all[5], r5);
}

TEST_F(CortexmRegs, FrameSetAndGet) {
    Cm_regs& r = *bench->regs;
    const reg_frame_t in{0x20000050, 0x2001FE00, 0x01000000};
    ASSERT_EQ(r.SetFrame(&in, true), nullptr);
    // Without the reset GetFrame could return the cached frame and prove nothing about the core.
    r.CacheReset();
    reg_frame_t out{};
    ASSERT_EQ(r.GetFrame(&out), nullptr);
    EXPECT_EQ(out.pc, in.pc);
    EXPECT_EQ(out.sp, in.sp);
    // The low nine bits hold the exception number and are left out of the comparison.
    EXPECT_EQ(out.xpsr & 0xFFFFFE00u, in.xpsr);
}

TEST(CortexmRegsTable, RowsNamesAndAliases) {
    // A row with number -1 closes the table, one past the counted rows.
    EXPECT_EQ(core_register_table[CORE_REGISTER_ROWS].number, -1);
    // Row and number agree up to S31 at 81. The D rows then reuse the numbers of the S registers
    // they overlap, two apart: D0 is 0x32, or 50, like S0, and D15 is 50 + 30 = 80, like S30. From
    // FPSCR on, the number is the row minus 16, so 98 gives 82. Code that indexes the table by
    // number goes wrong past 81.
    const struct {
        int row, number;
        const char* name;
        const char* alias;
        int size;
        bool read_only;
    } rows[] = {
        {13, 13, "SP", "R13", 4, false},          {16, 16, "xPSR", "PSR", 4, false},
        {19, 19, "ISRNUM", "IRQ", 4, false},      {21, 21, " ", nullptr, 4, false},
        {40, 40, "CYCLE", "CycleCount", 4, false}, {41, 41, "CYCLEDELTA", "CycleDelta", 4, false},
        {46, 46, "PRIMASK_S", nullptr, 4, false}, {49, 49, "CONTROL_S", nullptr, 4, false},
        {81, 81, "S31", nullptr, 4, false},       {82, 0x32, "D0", nullptr, 8, false},
        {97, 0x50, "D15", nullptr, 8, false},     {98, 0x52, "FPSCR", nullptr, 4, false},
        {102, 0x56, "MVFR0", nullptr, 4, true},   {103, 0x57, "MVFR1", nullptr, 4, true},
    };
    for (const auto& r : rows) {
        const core_reg_row_t& t = core_register_table[r.row];
        EXPECT_EQ(t.number, r.number) << r.row;
        EXPECT_STREQ(t.name, r.name) << r.row;
        if (r.alias == nullptr)
            EXPECT_EQ(t.alias, nullptr) << r.row;
        else
            EXPECT_STREQ(t.alias, r.alias) << r.row;
        EXPECT_EQ(t.size, r.size) << r.row;
        EXPECT_EQ(t.read_only, r.read_only) << r.row;
    }
    EXPECT_STREQ(core_register_table[0].description, "General purpose register 0");
    EXPECT_STREQ(core_register_table[82].description, "Double precision register 0");
}

}  // namespace

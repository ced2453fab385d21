// Resets and stop analysis on the simulated Cortex-M4: the refused core reset, the catch
// at the reset vector, a HardFault caught on the process stack, a semihosting BKPT with
// semihosting off, the boot-ROM stall on a lent watchpoint, and closing the session.
#include "cortexm_run/bench_main.h"

namespace {

using namespace cmrun;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BenchEnvironment);

constexpr std::uint32_t DHCSR = 0xE000EDF0;
constexpr std::uint32_t kHardFaultCatch = 0x80;  // HARDF row of the catch table

TEST(ResetStop, CoreResetRefusedWhileVulnerable) {
    CMRUN_REQUIRE_BENCH();
    Chip_supp& chip = *bench().chip;
    chip.core_reset_unsafe = true;
    EXPECT_EQ(chip.PrcResetExecution(false, true, 0, 0, nullptr), PRC_ERR_CORE_RESET_UNSAFE);
    EXPECT_EQ(chip.last_reset, 0);
    // A system reset clears the mark.
    EXPECT_EQ(chip.PrcResetExecution(true, true, 0, 0, nullptr), nullptr);
    EXPECT_EQ(chip.last_reset, 2);
    EXPECT_FALSE(chip.core_reset_unsafe);
}

TEST(ResetStop, SystemResetWithHaltStopsAtResetVector) {
    CMRUN_REQUIRE_BENCH();
    Chip_supp& chip = *bench().chip;
    char text[128];
    ASSERT_EQ(chip.PrcResetExecution(true, true, 0, 0, text), nullptr);
    EXPECT_EQ(std::string(chip.stop_reason).rfind("VectorCatch:Reset", 0), 0u) << chip.stop_reason;
    EXPECT_EQ(chip.stop_kind, 1);
    EXPECT_EQ(chip.halted, true);
}

TEST(ResetStop, HardFaultOnProcessStack) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(chip.PrcVCatchSet(true, kHardFaultCatch), nullptr);
    ASSERT_EQ(b.ResetTo(PSP_FAULT), nullptr);
    const std::string reason = b.RunToStop();
    std::uint32_t psp = 0;
    ASSERT_EQ(chip.PrcRegRead(0, 18, 18, &psp, false, nullptr, false), nullptr);
    const std::uint32_t stacked = b.Word(psp + 24);
    EXPECT_GE(stacked, kFnFault);
    EXPECT_LT(stacked, kFnFault + 0x18);
    char expected[64];
    std::snprintf(expected, sizeof expected, "VectorCatch:HardF (PC was 0x%08X)", stacked);
    EXPECT_EQ(reason, expected);
    EXPECT_EQ(chip.vectpc, stacked);
    ASSERT_EQ(chip.PrcVCatchSet(false, kHardFaultCatch), nullptr);
}

TEST(ResetStop, SemihostingBkptWithSemihostingOff) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    ASSERT_EQ(b.ResetTo(SEMIHOST), nullptr);
    EXPECT_EQ(b.RunToStop(), "Breakpoint (Unknown)");
    EXPECT_EQ(b.chip->stop_kind, 2);
    EXPECT_EQ(b.chip->last_break_id, 0);
}

TEST(ResetStop, SemihostingResultCodes) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(SEMIHOST), nullptr);
    ASSERT_EQ(b.RunToStop(), "Breakpoint (Unknown)");
    const std::uint32_t pc = b.Pc();
    std::uint32_t sp = 0, xpsr = 0;
    ASSERT_EQ(chip.PrcRegRead(0, 13, 13, &sp, false, nullptr, false), nullptr);
    ASSERT_EQ(chip.PrcRegRead(0, 16, 16, &xpsr, false, nullptr, false), nullptr);
    std::uint8_t resume = 0, halted = 0;

    ASSERT_EQ(chip.PrcSemihostStop(1, nullptr, sp, pc, xpsr, &resume, &halted, nullptr), nullptr);
    EXPECT_STREQ(chip.stop_reason, "Application exit");
    EXPECT_EQ(chip.stop_kind, 8);
    EXPECT_EQ(resume, 0);

    ASSERT_EQ(chip.PrcSemihostStop(3, "no such file", sp, pc, xpsr, &resume, &halted, nullptr), nullptr);
    EXPECT_STREQ(chip.stop_reason, "Semihosting error: no such file");
    EXPECT_EQ(chip.stop_kind, 9);
    EXPECT_EQ(b.Pc(), pc + 2);

    ASSERT_EQ(chip.PrcSemihostStop(2, nullptr, sp, pc, xpsr, &resume, &halted, nullptr), nullptr);
    EXPECT_STREQ(chip.stop_reason, "Halt");
    EXPECT_EQ(halted, 1);
    EXPECT_EQ(b.Pc(), pc);

    // Continue: the core runs on behind the BKPT and meets it again on the next pass.
    ASSERT_EQ(chip.PrcSemihostStop(0, nullptr, sp, pc, xpsr, &resume, &halted, nullptr), nullptr);
    EXPECT_EQ(resume, 1);
    EXPECT_EQ(halted, 0);
    EXPECT_EQ(chip.fast_poll_count, 12);
    ASSERT_EQ(chip.PrcHaltWait(nullptr), nullptr);
    EXPECT_EQ(b.Analyse(), "Breakpoint (Unknown)");
}

TEST(ResetStop, CloseLeavesDebugAsTheCoreWas) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    int id = 0;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    ASSERT_EQ(chip.PrcBWSetWatch(0x20000800, &id, 0, BW_WATCH_WRITE, ""), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    chip.close_action = 0;
    chip.PrcCloseDebug();
    EXPECT_EQ(b.Word(DHCSR) & 0x00020001u, 0u);  // running, debug off
    EXPECT_EQ(chip.bw_table[id - 1].kind, BW_FREE);

    std::uint8_t halted = 0;
    ASSERT_EQ(chip.PrcStateRead(&halted, nullptr, true, true), nullptr);  // debug back on
    ASSERT_EQ(chip.PrcHalt(&halted, nullptr, false), nullptr);
    chip.PrcCloseDebug();
    EXPECT_EQ(b.Word(DHCSR) & 0x00020001u, 0x00020001u);  // halted under debug
}

TEST(BootRomStall, SystemResetStallsOnLentWatch) {
    CMRUN_REQUIRE_BENCH();
    Chip_supp& chip = *bench().chip;
    ASSERT_EQ(chip.romstall_address, 0x40000040u);
    // The boot ROM spins on the stall word from power-on: stop it before arming the watch.
    ASSERT_EQ(chip.PrcHalt(nullptr, nullptr, false), nullptr);
    char text[128];
    testing::internal::CaptureStderr();
    errmsg_t e = chip.PrcResetExecution(true, true, 0x40000040, 0, text);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(e, nullptr) << e << "\n" << log;
    EXPECT_NE(log.find("Nc: Retask read watchpoint "), std::string::npos) << log;
    EXPECT_NE(log.find("Nc: Boot ROM stalled accessing address 0x40000040 (restoring watchpoint "), std::string::npos)
        << log;
    EXPECT_EQ(chip.mRetaskedWatchId, 0);
    EXPECT_EQ(std::string(chip.stop_reason).rfind("Watchpoint", 0), 0u) << chip.stop_reason;
    for (const bw_entry_t& entry : chip.bw_table) EXPECT_EQ(entry.kind, BW_FREE);
}

// With every comparator taken, the stall borrows the first data watch and gives it back.
TEST(BootRomStall, StallBorrowsAWatchWhenNoneIsFree) {
    CMRUN_REQUIRE_BENCH();
    Chip_supp& chip = *bench().chip;
    ASSERT_EQ(chip.PrcHalt(nullptr, nullptr, false), nullptr);
    int ids[4] = {};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(chip.PrcBWSetWatch(0x20000800 + 4 * i, &ids[i], 0, BW_WATCH_WRITE, "mine"), nullptr) << i;
    int extra = 0;
    ASSERT_EQ(chip.PrcBWSetWatch(0x20000900, &extra, 0, BW_WATCH_WRITE, ""),
              Processor_breakpoints::ERR_NO_WATCH_RESOURCE);

    char text[128];
    testing::internal::CaptureStderr();
    errmsg_t e = chip.PrcResetExecution(true, true, 0x40000040, 0, text);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(e, nullptr) << e << "\n" << log;
    EXPECT_NE(log.find("Nc: Boot ROM stalled accessing address 0x40000040"), std::string::npos) << log;
    EXPECT_EQ(chip.mRetaskedWatchId, 0);

    // The four watches are back, the borrowed one with its address and label.
    int watches = 0;
    bool first_back = false;
    for (const bw_entry_t& entry : chip.bw_table) {
        if (entry.kind != BW_WATCH_WRITE) continue;
        ++watches;
        if (entry.address == 0x20000800) first_back = std::string(entry.label) == "mine" && !entry.temporary;
    }
    EXPECT_EQ(watches, 4);
    EXPECT_TRUE(first_back);
    EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
    EXPECT_EQ(chip.dwt_used, 0u);
}

}  // namespace

// Halting, stepping and running the simulated Cortex-M4 through the whole probe path, the
// run-state texts, the decode's re-enable of a core whose debug was switched off, a lost
// reply to the state read or to a register batch, and a core that will not stop.
#include <algorithm>
#include <vector>

#include "cmsisdap/bench_util.h"
#include "cortexm_run/bench_main.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/probe_status.h"

namespace {

using namespace cmrun;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BenchEnvironment);

constexpr std::uint32_t DHCSR = 0xE000EDF0, DEMCR = 0xE000EDFC, DFSR = 0xE000ED30;

std::uint32_t insn_length(std::uint32_t halfword) { return (halfword & 0xF800) >= 0xE800 ? 4 : 2; }

TEST(RunControl, HaltStepAndRun) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(FLASH_CALLS), nullptr);
    int id = 0;
    ASSERT_EQ(chip.PrcBWSetBreak(kFnA, &id, 2, false, ""), nullptr);
    EXPECT_EQ(b.RunToStop(), "Breakpoint #" + std::to_string(id));
    ASSERT_EQ(b.Pc(), kFnA);
    // The stop analysis clears the causes it read: no later read sees them.
    EXPECT_EQ(b.Word(DFSR) & 0x1Fu, 0u);

    // One step moves the PC over exactly one instruction (here from the break itself).
    const std::uint32_t expected = kFnA + insn_length(b.Word(kFnA) & 0xFFFF);
    ASSERT_EQ(chip.PrcStartExecution(true, true, kCurrentPc, false), nullptr);
    EXPECT_EQ(b.Analyse(), "Step");
    EXPECT_EQ(b.Pc(), expected);
    EXPECT_EQ(chip.stop_kind, 7);
    ASSERT_EQ(chip.PrcBWClearId(id), nullptr);

    // Run, then halt the running core.
    const std::uint32_t before = b.Word(kCounter);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    std::uint8_t halted = 1;
    char text[128] = "";
    ASSERT_EQ(chip.PrcStateRead(&halted, text, true, true), nullptr);
    EXPECT_EQ(halted, 0);
    EXPECT_STREQ(text, "Running");
    ASSERT_EQ(chip.PrcHalt(&halted, text, false), nullptr);
    EXPECT_EQ(halted, 1);
    EXPECT_NE(b.Word(kCounter), before);
    EXPECT_EQ(b.Analyse(), "Halt");
    ASSERT_EQ(chip.PrcStateRead(&halted, text, false, true), nullptr);
    EXPECT_STREQ(text, "Stopped");
}

TEST(RunControl, StepRequestOnRunningCoreOnlyHalts) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(true, true, kCurrentPc, false), nullptr);
    EXPECT_NE(chip.run_mode, Processor_execution::RUN_STEPPING);
    EXPECT_EQ(b.Analyse(), "Halt");
}

TEST(RunControl, SleepingCoreAndHaltedCoreTexts) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(SLEEP), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    std::uint8_t halted = 1;
    char text[128] = "";
    for (int i = 0; i < 50 && std::string(text) != "Running: Sleeping"; ++i)
        ASSERT_EQ(chip.PrcStateRead(&halted, text, true, true), nullptr);
    EXPECT_STREQ(text, "Running: Sleeping");
    ASSERT_EQ(chip.PrcHalt(&halted, text, false), nullptr);
    EXPECT_EQ(std::string(text).rfind("Stopped", 0), 0u) << text;
    ASSERT_EQ(chip.PrcStateRead(&halted, text, false, true), nullptr);
    EXPECT_STREQ(text, "Stopped");
}

TEST(RunControl, DecodeReenablesDebugAndVectorCatch) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    // Debug off and no catches, as a target reset by its own hand would leave them.
    ASSERT_EQ(chip.MemWriteWord(DHCSR, 0xA05F0000), nullptr);
    ASSERT_EQ(chip.MemWriteWord(DEMCR, 1u << 24), nullptr);
    ASSERT_EQ(chip.MemFlush(nullptr), nullptr);
    ASSERT_EQ(b.Word(DHCSR) & 1u, 0u);
    const std::uint32_t mask = chip.vcatch_mask & 0xFF;
    ASSERT_NE(mask & 1u, 0u);

    std::uint8_t halted = 1;
    ASSERT_EQ(chip.PrcStateDecode(b.Word(DHCSR), &halted, nullptr, true, false), nullptr);
    EXPECT_EQ(halted, 0);
    EXPECT_EQ(b.Word(DHCSR) & 1u, 1u);
    EXPECT_EQ(b.Word(DEMCR) & 1u, 1u);  // the reset catch is armed again
    EXPECT_EQ(chip.vcatch_mask & 0xFF, mask);
    std::uint8_t h = 0;
    EXPECT_EQ(chip.PrcHalt(&h, nullptr, false), nullptr);
}

// DHCSR reads that went to the probe in the bench's packet log from byte `from` on: the
// transfer commands that set TAR to DHCSR.
std::size_t dhcsr_reads_sent(std::size_t from) {
    const bench::Bytes tar_dhcsr = {0x05, 0xF0, 0xED, 0x00, 0xE0};  // AP TAR write of 0xE000EDF0
    std::size_t n = 0;
    for (const bench::Bytes& p : bench::LogPackets(from, "OUT"))
        if (!p.empty() && (p[0] == 0x05 || p[0] == 0x06) &&
            std::search(p.begin(), p.end(), tar_dhcsr.begin(), tar_dhcsr.end()) != p.end())
            ++n;
    return n;
}

// Replies of the probe come back garbled. The state read goes to the probe once (its reset
// and retire bits clear on read, and writes queued before it would go out twice), neither
// repeated by this side nor by the probe server: it ends with the link's error and the state
// is lost. Eight garbled replies are fewer than a repeat would take to get through. A GDB
// packet that needs the core stopped, asked in-process (as dbgtool's scripts do) while the
// state cannot be read, fails with that error and answers nothing. A register batch whose
// reply the link lost is sent again and delivers its words.
TEST(RunControl, LostReplyEndsTheStateReadButARegisterBatchIsRepeated) {
    CMRUN_REQUIRE_BENCH();
    ASSERT_NE(std::getenv("SIMPROBE_LOG"), nullptr);
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    const std::uint32_t pc = b.Pc();

    ASSERT_EQ(bench::Ctl("fault {\"fault\":\"wrong_echo\",\"cmd\":5,\"count\":8}"), "ok\n");
    std::size_t from = bench::LogSize();
    std::uint8_t halted = 0;
    char text[128] = "";
    errmsg_t e = chip.PrcStateRead(&halted, text, true, true);
    bench::Ctl("fault {\"clear\":true}");
    EXPECT_TRUE(probe_link_fault(e)) << (e != nullptr ? e : "success");
    EXPECT_FALSE(chip.state_known);
    EXPECT_EQ(dhcsr_reads_sent(from), 1u);

    ASSERT_EQ(bench::Ctl("fault {\"fault\":\"wrong_echo\",\"cmd\":5,\"count\":12}"), "ok\n");
    Gdb_sp_rem gdb;
    gdb.SetProcessor(&chip);
    std::vector<char> out(Gdb_sp_rem::REPLY_SIZE, 'x');
    std::size_t length = 1;
    e = nullptr;
    EXPECT_FALSE(gdb.CallPacket(gdb_packet_find('g', nullptr), 'g', -1, 0, 0, nullptr, out.data(), out.size(), &length,
                                &e));
    bench::Ctl("fault {\"clear\":true}");
    EXPECT_TRUE(probe_link_fault(e)) << (e != nullptr ? e : "success");
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0);

    const std::uint32_t trace = b.emu->trace_mask;
    b.emu->trace_mask |= Emu_if_pellow::TRACE_EMU_CALLS;  // one line per request to the server
    ASSERT_EQ(chip.PrcRegCacheReset(true), nullptr);
    ASSERT_EQ(bench::Ctl("fault {\"fault\":\"wrong_echo\",\"cmd\":5}"), "ok\n");
    std::uint32_t again = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(chip.PrcRegRead(0, 15, 15, &again, false, nullptr, false), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    bench::Ctl("fault {\"clear\":true}");
    b.emu->trace_mask = trace;
    EXPECT_EQ(again, pc);
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = log.find("StartTransfers", at)) != std::string::npos; ++at) ++starts;
    EXPECT_EQ(starts, 2u) << log;

    ASSERT_EQ(chip.PrcStateRead(&halted, text, true, true), nullptr);
    EXPECT_EQ(halted, 1);
}

TEST(RunControlNoHalt, HaltOfACoreThatWillNotStop) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = cmrun::bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    ASSERT_EQ(chip.PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    messages().clear();
    std::uint8_t halted = 1;
    EXPECT_EQ(chip.PrcHalt(&halted, nullptr, false), PRC_ERR_CANNOT_HALT);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].first, "Cannot halt processor");
    EXPECT_EQ(messages()[0].second, 0);
}

}  // namespace

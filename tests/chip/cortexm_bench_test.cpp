// End to end on the bench: the chip object connects the simulated Cortex-M4 through the
// real probe back end, client library and probe server, and reports what it found.
#include <gtest/gtest.h>

#include <string>

#include "chip/fake_core.h"
#include "common/free_port.h"
#include "probe_backend/server_session.h"
#include "processor/chip_supp.h"

namespace {

using namespace probe_backend_test;

const int kPort = pellow_test::free_port();

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

TEST(CortexMBench, ConnectAndResetTheSimulatedM4) {
    Gdb_remote config;
    config.pellow_port = kPort;
    auto* emu = new Emu_if_pellow(&config);
    ASSERT_TRUE(emu->initialised) << (emu->last_error ? emu->last_error : "");
    Chip_supp chip(emu, &config);
    ASSERT_EQ(chip.mEmu, emu);
    ReportLog::Lines().clear();
    chip.PrcSetMessageCallback(ReportLog::Receive);

    testing::internal::CaptureStderr();
    std::uint8_t halted = 0, reset_seen = 0;
    errmsg_t e = chip.PrcConnect(false, false, &halted, &reset_seen, -1);
    std::string log = testing::internal::GetCapturedStderr();
    note_server(*emu);
    ASSERT_EQ(e, nullptr) << e << "\n" << log;
    for (const char* line : {
             "Nc: debug interface type      = CoreSight DP (DAP DP ID 2BA01477) over SWD TAP 0",
             "Nc: processor type            = Cortex-M4 (CPU ID 00000C24) on DAP AP 0",
             "Nc: number of h/w breakpoints = 6",
             "Nc: number of h/w watchpoints = 4",
             "Pc: ( 30) Emulator Connected",
             // The blank flash leaves the core locked up; the connect's state read halts it.
             "Pc: ( 40) Debug Halt",
             "Pc: ( 50) CPU ID",
         })
        EXPECT_TRUE(ReportLog::Has(line)) << line << "\n" << log;
    EXPECT_STREQ(chip.cpuname, "CM4");
    EXPECT_STREQ(chip.gcc_name, "cortex-m4");
    EXPECT_TRUE(chip.has_fp);

    // A system reset with halt stops the core at the reset vector.
    testing::internal::CaptureStderr();
    e = chip.PrcResetExecution(true, true, 0, 0, nullptr);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, nullptr) << e << "\n" << log;
    std::uint8_t now = 0;
    char text[128];
    EXPECT_EQ(chip.PrcGetState(&now, text, false), nullptr);
    EXPECT_EQ(now, 1) << text;

    // The core connect again, with reset and halt (the probe stays connected).
    chip.PrcStartExecution(false, false, 0xFFFFFFFFu, false);
    ReportLog::Lines().clear();
    testing::internal::CaptureStderr();
    e = chip.Processor::PrcConnect(true, true, &halted, &reset_seen, 4);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, nullptr) << e << "\n" << log;
    EXPECT_NE(log.find("Nc: On debug connection - reset using system reset\n"), std::string::npos) << log;
    EXPECT_TRUE(ReportLog::Has("Pc: ( 40) Debug Halt"));
    EXPECT_EQ(halted, 1);
    // Reset vector of blank flash: no stacked PC, MSP from the erased first word.
    EXPECT_STREQ(chip.stop_reason, "VectorCatch:Reset (PC unknown: stack=0xFFFFFFFC)");
    EXPECT_EQ(emu->EmuTerminateServer(), nullptr);
}

}  // namespace

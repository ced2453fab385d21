// End to end: the probe's own monitor commands and the probe listing over the real client
// library, probe server and bench probe.
#include "probe_backend/server_session.h"
#include "processor/probe_status.h"

namespace {

using namespace probe_backend_test;

const int kPort = pellow_test::free_port();

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

std::string g_reply;
int capture(void*, const char* text, int length) {
    g_reply.assign(text, static_cast<std::size_t>(length));
    return 0;
}

TEST(ProbeBackendServices, MonitorCommandsAndListing) {
    Gdb_remote config;
    config.pellow_port = kPort;
    Emu_if_pellow emu(&config);
    testing::internal::CaptureStderr();
    errmsg_t e = emu.EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    note_server(emu);
    ASSERT_EQ(e, nullptr) << e << "\n" << log;

    std::uint8_t result = 0xFF;
    ASSERT_TRUE(emu.EmuMonitorCommand("probetype", 9, capture, nullptr, &result));
    EXPECT_EQ(g_reply, "Hollin\n");
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(emu.EmuMonitorCommand("probetype x", 11, capture, nullptr, &result));

    // The bench probe of cm4.json is a bulk (v2) probe with SWD, JTAG and UART SWO, which
    // streams, without Manchester; atomic operations and the timer are always on.
    ASSERT_TRUE(emu.EmuMonitorCommand("SWO capabilities", 16, capture, nullptr, &result));
    EXPECT_EQ(g_reply,
              "probe SWO streaming manchester unavailable\n"
              "probe SWD accessible JTAG accessible\n"
              "probe ops atomic available\n"
              "probe timer available\n");
    ASSERT_TRUE(emu.EmuMonitorCommand("SWO datasource", 14, capture, nullptr, &result));
    EXPECT_EQ(g_reply, "cmsisdap2.0/usb\n");

    int count = -1;
    EXPECT_EQ(emu.EmuProbeList(&count, nullptr, nullptr, false, false), nullptr);
    EXPECT_EQ(count, 1);
    char text[256];
    EXPECT_EQ(emu.EmuProbeList(&count, nullptr, text, false, false), nullptr);
    EXPECT_STREQ(text, "0. Pellow: 300567\tPellow (Felmark Technologies)\n");

    EXPECT_EQ(emu.EmuTerminateServer(), nullptr);
}

}  // namespace

// End to end: the back end has the client library start the probe server on the bench,
// opens probe and core, brings up the SWD wire on a hard connect, and finds the running
// server again on the next connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/rpc_wire.h"

#include "probe_backend/server_session.h"
#include "processor/probe_status.h"

namespace {

using namespace probe_backend_test;

const int kPort = pellow_test::free_port();

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

TEST(ProbeBackendConnect, HardConnectThenReconnect) {
    setenv("FMK_DEBUG_TRACE", "0x80000", 1);
    Gdb_remote config;
    config.pellow_port = kPort;

    Emu_if_pellow first(&config);
    ASSERT_TRUE(first.initialised) << (first.last_error ? first.last_error : "");
    testing::internal::CaptureStderr();
    errmsg_t e = first.EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    note_server(first);
    ASSERT_EQ(e, nullptr) << e << "\n" << log;
    EXPECT_NE(log.find("Nc: emu ConnectToServer\n"), std::string::npos) << log;
    const std::string restarted = find_line(log, "Nc: Restarted Hollin process (PID ");
    ASSERT_FALSE(restarted.empty()) << log;
    EXPECT_EQ(restarted, "Nc: Restarted Hollin process (PID " + std::to_string(first.server_pid) + ").");
    const std::string open = find_line(log, "Nc: emu ConnectProbeCore ");
    ASSERT_FALSE(open.empty()) << log;
    EXPECT_EQ(open.substr(open.size() - 6), "0x8000") << open;
    EXPECT_EQ(first.state, DpAp_types::STATE_WIRE_CONNECTED);
    EXPECT_EQ(first.dp_id, 0x2BA01477u);
    EXPECT_GT(first.server_pid, 0);
    EXPECT_NE(first.probe_index, 0);
    std::uint32_t id = 0;
    EXPECT_EQ(first.EmuTAPReadIDCode(&id), nullptr);
    EXPECT_EQ(id, 0x2BA01477u);

    // Another client of the same server (as a second debug session would be) keeps it
    // running while this session closes.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // One request answered: the server has taken this client on.
    rpc_request_t hello{};
    hello.op = RPC_DONOTHING;
    hello.length = RPC_HEADER_SIZE;
    ASSERT_EQ(send(other, &hello, RPC_HEADER_SIZE, 0), static_cast<ssize_t>(RPC_HEADER_SIZE));
    std::uint8_t answer[RPC_HEADER_SIZE];
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = recv(other, answer + got, sizeof answer - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(first.EmuDisconnect(), nullptr);
    EXPECT_EQ(first.state, DpAp_types::STATE_NOT_CONNECTED);

    // The server is still running: the next session finds it and leaves the wire alone.
    Emu_if_pellow second(&config);
    testing::internal::CaptureStderr();
    e = second.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, nullptr) << e << "\n" << log;
    EXPECT_NE(log.find("Nc: Reconnected to existing Hollin process.\n"), std::string::npos) << log;
    EXPECT_EQ(second.server_pid, 0);
    EXPECT_EQ(second.state, DpAp_types::STATE_NOT_CONNECTED);
    std::uint32_t w = 0;
    EXPECT_EQ(second.EmuQueueRead(DpAp_types::PORT_DP, 1, &w, nullptr, true, 0), EMU_ERR_NOT_CONNECTED);
    EXPECT_EQ(second.EmuTerminateServer(), nullptr);  // not this session's server: nothing to do
    EXPECT_EQ(second.EmuDisconnect(), nullptr);

    EXPECT_EQ(first.EmuTerminateServer(), nullptr);
    EXPECT_EQ(first.server_pid, 0);
    close(other);
    unsetenv("FMK_DEBUG_TRACE");
}

}  // namespace

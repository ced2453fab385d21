// Shared fixture of the client-library tests: a fake server on a loopback port, the
// library connected to it with fresh state, and stderr captured for the messages.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pellowclient/client_state.h"
#include "pellowclient/fake_server.h"
#include "pellowclient/pellowclient.h"

inline const std::string kMsg = "Ns: pellow server client - ";

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("FMK_DEBUG_SRV_TO_MS");
        unsetenv("FMK_DEBUG_TRACE");
        g_pelclient.probe = 0;
        g_pelclient.core = 0;
        g_pelclient.rpc_timeout_ms = 2000;
        g_pelclient.script_timeout_ms = 60000;
        bSupressError = 0;
        server = std::make_unique<FakeServer>();
        int pid = 7;
        ASSERT_EQ(pelclient_ConnectToServer(&pid, 0, server->port()), 0);
        EXPECT_EQ(pid, -1);
    }
    void TearDown() override {
        pelclient_DisconnectFromServer();
        server.reset();
    }

    // Runs the library's exchange for a bare request with the given op code.
    int exchange_op(std::uint32_t op, std::size_t* received = nullptr) {
        std::size_t got = 0;
        g_pelclient.request.op = op;
        g_pelclient.request.param1 = g_pelclient.request.param2 = g_pelclient.request.param3 = 0;
        g_pelclient.request.param4 = g_pelclient.request.param5 = 0;
        g_pelclient.request.length = RPC_HEADER_SIZE;
        int rc = rpc_exchange(g_pelclient.sock, g_pelclient.rpc_timeout_ms, &g_pelclient.request, RPC_FRAME_MAX,
                              &g_pelclient.reply, &got);
        if (received != nullptr) *received = got;
        return rc;
    }

    std::unique_ptr<FakeServer> server;
};

// Collects what the library prints on stderr while it lives.
class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!done_) ::testing::internal::GetCapturedStderr();
    }
    std::string text() {
        done_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool done_ = false;
};

// The client library's transport: time-out settings, the exchange against replies that are
// split, short, late, oversized or missing, the queued write's own exchange, and the
// file-name helper the connect uses.
#include "pellowclient/client_fixture.h"

#include <chrono>
#include <thread>

namespace {

struct TimeoutCase {
    const char* text;
    int rpc_ms;
    int script_ms;
};

TEST(TimeoutSettings, ParsesRequestAndScriptValues) {
    const TimeoutCase cases[] = {
        {"5000", 5000, 60000},     // script time-out kept
        {"100000", 100000, 100000}, // script time-out raised to the request one
        {",90000", 2000, 90000},   // only the script time-out
        {"-1", -1, -1},            // both unlimited
        {"abc", 2000, 60000},      // no digits: nothing changes
        {"", 2000, 60000},
        {"0x1000,010", 4096, 4096}, // any base; a smaller script value is raised
        {"3000,-1", 3000, -1},     // an unlimited script time-out stays unlimited
        {"7000,xyz", 7000, 60000},
    };
    for (const auto& c : cases) {
        int rpc = 2000, script = 60000;
        pelclient_parse_timeouts(c.text, &rpc, &script);
        EXPECT_EQ(rpc, c.rpc_ms) << '"' << c.text << '"';
        EXPECT_EQ(script, c.script_ms) << '"' << c.text << '"';
    }
}

TEST_F(ClientTest, ConnectReadsEnvironmentAndKeepsSettings) {
    setenv("FMK_DEBUG_SRV_TO_MS", "5000", 1);
    setenv("FMK_DEBUG_TRACE", "0x40000", 1);
    StderrCapture err;
    ASSERT_EQ(pelclient_ConnectToServer(nullptr, 0, server->port()), 0);
    EXPECT_EQ(g_pelclient.rpc_timeout_ms, 5000);
    EXPECT_EQ(g_pelclient.script_timeout_ms, 60000);
    EXPECT_EQ(debug_trace, 0x40000u);
    EXPECT_NE(err.text().find(kMsg + "connection to existing 127.0.0.1:" + std::to_string(server->port()) + " succeeded\n"), std::string::npos);
    unsetenv("FMK_DEBUG_SRV_TO_MS");
    unsetenv("FMK_DEBUG_TRACE");
    ASSERT_EQ(pelclient_ConnectToServer(nullptr, 0, server->port()), 0);
    EXPECT_EQ(g_pelclient.rpc_timeout_ms, 5000);  // settings persist between connects
    EXPECT_EQ(debug_trace, 0u);
}

TEST_F(ClientTest, SplitReplyIsReadWhole) {
    FakeReply r = make_reply(0x07, 1, 2, 3, 4, 5, {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4});
    r.splits = {3, 20, 30};  // inside the header, then inside the payload
    server->push(r);
    std::size_t got = 0;
    ASSERT_EQ(exchange_op(23, &got), 0);
    EXPECT_EQ(got, 36u);
    EXPECT_EQ(g_pelclient.reply.status, 0x07u);
    EXPECT_EQ(g_pelclient.reply.result5, 5u);
    EXPECT_EQ(g_pelclient.reply.payload[7], 4);
}

TEST_F(ClientTest, ShortReplyIsCorrupt) {
    FakeReply r = make_reply(0);
    r.bytes.resize(20);
    r.close_after = true;
    server->push(r);
    StderrCapture err;
    EXPECT_EQ(exchange_op(23), 255);
    EXPECT_EQ(err.text(), kMsg + "server reply (to op 23) corrupt (too small - 20 bytes)\n");
}

TEST_F(ClientTest, ReplyCutShortOfItsLengthFails) {
    FakeReply r = make_reply(0, 0, 0, 0, 0, 0, std::vector<std::uint8_t>(100, 1));
    r.bytes.resize(38);
    r.close_after = true;
    server->push(r);
    StderrCapture err;
    EXPECT_EQ(exchange_op(2), 255);
    EXPECT_EQ(err.text(), kMsg + "server reply (to op 2) corrupt (incomplete - 38 of 128 bytes)\n");
}

TEST_F(ClientTest, LateReplyTimesOutAndIsDrainedByTheNextRequest) {
    FakeReply late = make_reply(0, 0x11);
    late.delay_ms = 2300;
    server->push(late);
    server->push(make_reply(0, 0x22));
    {
        StderrCapture err;
        EXPECT_EQ(exchange_op(23), 255);
        EXPECT_EQ(err.text(), kMsg +
                                  "failed to receive response (to op 23) from server after 2000ms - "
                                  "Connection timed out (rc 110)\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the late reply is now waiting
    StderrCapture err;
    EXPECT_EQ(exchange_op(24), 0);
    EXPECT_EQ(g_pelclient.reply.result1, 0x22u);
    EXPECT_EQ(err.text(), kMsg + "warning - 28 bytes of unexpected data from the server\n");
}

// A server still busy with the request that timed out (say, waiting out a lost USB reply)
// answers it only after the next request went out: that answer is waited for and dropped,
// and the next request, a queued write as much as any other, reads its own reply.
TEST_F(ClientTest, ReplyOwedByATimedOutRequestIsNotTakenForTheNextOne) {
    FakeReply late = make_reply(0, 0x11);
    late.delay_ms = 2300;
    server->push(late);
    server->push(make_reply(0x07, 0x22));
    server->push(make_reply(0, 0x33));
    {
        StderrCapture err;
        EXPECT_EQ(exchange_op(23), 255);
        err.text();
    }
    StderrCapture err;
    EXPECT_EQ(pelclient_QueueWriteDPAP(3, 0x0D, 0xCAFE), 0x07);  // not the late 0
    EXPECT_EQ(g_pelclient.reply.result1, 0x22u);
    EXPECT_EQ(exchange_op(24), 0);
    EXPECT_EQ(g_pelclient.reply.result1, 0x33u);
    EXPECT_EQ(err.text(), kMsg + "warning - 28 bytes of unexpected data from the server\n");
}

// An owed reply that does not come within the next request's time-out either: that request
// is not sent (its reply could not be told from the owed one) and fails; the one after it
// waits for the owed reply again.
TEST_F(ClientTest, RequestWaitsForAnOwedReplyOnlyWithinItsTimeOut) {
    FakeReply late = make_reply(0, 0x11, 0, 0, 0, 0, std::vector<std::uint8_t>(100, 1));
    late.delay_ms = 4600;
    late.splits = {10};  // the header comes in two parts
    server->push(late);
    server->push(make_reply(0, 0x22));
    {
        StderrCapture err;
        EXPECT_EQ(exchange_op(23), 255);
        err.text();
    }
    {
        StderrCapture err;
        EXPECT_EQ(exchange_op(24), 255);
        EXPECT_EQ(err.text(), kMsg + "failed to receive response (to op 23) from server after 2000ms - "
                                     "Connection timed out (rc 110)\n");
    }
    StderrCapture err;
    EXPECT_EQ(exchange_op(25), 0);
    EXPECT_EQ(g_pelclient.reply.result1, 0x22u);
    EXPECT_EQ(err.text(), kMsg + "warning - 128 bytes of unexpected data from the server\n");
    const std::vector<SeenRequest> seen = server->requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].head.op, 25u);
}

TEST_F(ClientTest, DrainWarningIgnoresSuppression) {
    ASSERT_EQ(exchange_op(16), 0);  // the server side of the connection is up
    server->send_now(make_reply(0, 0x33).bytes);
    server->push(make_reply(0, 0x44));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bSupressError = 1;
    StderrCapture err;
    EXPECT_EQ(exchange_op(16), 0);
    bSupressError = 0;
    EXPECT_EQ(g_pelclient.reply.result1, 0x44u);
    EXPECT_EQ(err.text(), kMsg + "warning - 28 bytes of unexpected data from the server\n");
}

TEST_F(ClientTest, BadLengthWordClosesTheConnection) {
    for (long long length : {20000LL, 12LL}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(pelclient_ConnectToServer(nullptr, 0, server->port()), 0);
        server->push(make_reply(0, 0, 0, 0, 0, 0, {}, length));
        StderrCapture err;
        EXPECT_EQ(exchange_op(23), 255);
        EXPECT_EQ(err.text(), kMsg + "server reply (to op 23) corrupt (length " + std::to_string(length) +
                                  " out of range)\n");
        EXPECT_EQ(g_pelclient.sock, -1);
    }
    // Without a connection nothing reaches any socket.
    std::size_t seen = server->requests(2).size();
    StderrCapture err;
    EXPECT_EQ(pelclient_WireSetSpeed(1, 1000), 255);
    EXPECT_EQ(pelclient_QueueWriteDPAP(1, 0x04, 5), -1);
    EXPECT_EQ(err.text(), kMsg + "not connected to server (op 17)\n" + kMsg + "not connected to server (op 5)\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server->requests().size(), seen);
}

TEST_F(ClientTest, VanishedServerGives255WithoutSignal) {
    ASSERT_EQ(pelclient_WireSetSpeed(1, 1000), 0);
    server->drop_connection();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StderrCapture err;
    // The first request may still leave; the peer's reset stops the next at send.
    EXPECT_EQ(pelclient_WireSetSpeed(1, 1000), 255);
    EXPECT_EQ(pelclient_WireSetSpeed(1, 1000), 255);
    EXPECT_EQ(pelclient_QueueWriteDPAP(1, 0x04, 5), -1);
    std::string text = err.text();
    EXPECT_NE(text.find(kMsg), std::string::npos);
    bool explained = text.find("(op 17) to server - Broken pipe (rc 32)") != std::string::npos ||
                     text.find("server has closed before responding (to op 17)") != std::string::npos ||
                     text.find("Connection reset by peer (rc 104)") != std::string::npos;
    EXPECT_TRUE(explained) << text;
}

TEST_F(ClientTest, QueuedWriteHasItsOwnExchange) {
    server->push(make_reply(0x07));
    EXPECT_EQ(pelclient_QueueWriteDPAP(3, 0x0D, 0xCAFE), 0x07);
    auto seen = server->requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.op, 5u);
    EXPECT_EQ(seen[0].head.param1, 3u);
    EXPECT_EQ(seen[0].head.param3, 0x0Du);
    EXPECT_EQ(seen[0].head.param4, 0xCAFEu);
    EXPECT_EQ(seen[0].head.length, 28u);

    g_pelclient.rpc_timeout_ms = 200;
    FakeReply late = make_reply(0);
    late.delay_ms = 500;
    server->push(late);
    StderrCapture err;
    EXPECT_EQ(pelclient_QueueWriteDPAP(3, 0x0D, 1), -1);
    EXPECT_EQ(err.text(), kMsg +
                              "failed to receive response (to op 5) from server after 200ms - "
                              "Connection timed out (rc 110)\n");
}

TEST_F(ClientTest, DisconnectTwiceReturnsZero) {
    EXPECT_EQ(pelclient_DisconnectFromServer(), 0);
    EXPECT_EQ(pelclient_DisconnectFromServer(), 0);
    EXPECT_EQ(g_pelclient.sock, -1);
}

TEST(ExtractNameFromPath, FindsTheFileName) {
    struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/opt/x/bin/dbgtool", "dbgtool"},
        {"C:\\tools\\bin\\pellowserv.exe", "pellowserv.exe"},
        {"dir/sub\\file", "file"},
        {"C:name", "name"},
        {"a:b:c", "b:c"},
        {"plain", "plain"},
        {"/", ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(ExtractNameFromPath(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractNameFromPath(""), nullptr);
    EXPECT_EQ(ExtractNameFromPath(nullptr), nullptr);
}

}  // namespace

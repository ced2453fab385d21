// pltool's wire-protocol client in-process, against a one-connection peer on a free port
// that answers each request with a prepared reply: the packet dump, the status and op
// names, the enumeration decoder's bounds, replies that do not fit, and the send-side
// refusal of an oversized payload.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pltool_exe/errdir.h"
#include "pltool_exe/rpc_client.h"
#include "pltool_rpc/fake_peer.h"

namespace {

using pltool_test::Peer;
using pltool_test::probe_record;
using pltool_test::reply_frame;

// packet_dump writes to a FILE*, so its output goes through an anonymous temporary file, which is
// rewound, read back in pieces of up to 256 bytes and deleted by fclose.
std::string dump(const std::vector<std::uint8_t>& bytes)
{
    FILE* f = std::tmpfile();
    packet_dump(f, bytes.data(), bytes.size());
    std::string text;
    std::rewind(f);
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Pins the dump byte for byte: no input gives no line, eight bytes make a line, and 0x00, 0x7f and
// 0xff show as dots while '~' and the space print as themselves.
TEST(PltoolRpc, PacketDumpLines)
{
    EXPECT_EQ(dump({}), "");
    EXPECT_EQ(dump({'A', 'b', 0x00, 0x7f, '~', ' ', 0xff, '1'}),
              "\t00000000: 41 62 00 7f 7e 20 ff 31    Ab..~ .1\n");
    // The second line is short: blanks past the end in both columns.
    EXPECT_EQ(dump({'0', '1', '2', '3', '4', '5', '6', '7', 'x', 0x0a}),
              "\t00000000: 30 31 32 33 34 35 36 37    01234567\n"
              "\t00000008: 78 0a                      x.      \n");
}

TEST(PltoolRpc, StatusAndOpNames)
{
    struct Case {
        int code;
        const char* name;
        const char* full;
    };
    const Case cases[] = {
        {0, "STATUS_OK", "OK (STATUS_OK)"},
        {65, "STATUS_API_INVALID_BUFFER_SIZE", "Invlaid buffer size (STATUS_API_INVALID_BUFFER_SIZE)"},
        {224, "CLIENT_READ_QUEUED", "client read queued (CLIENT_READ_QUEUED)"},
        {240, "UNSUPPORTED", "Probe operation unsupported (UNSUPPORTED)"},
        {256, "SERVER_ABSENT", "server not connected yet (SERVER_ABSENT)"},
        {267, "SERVER_HUNG", "server present but not responding (SERVER_HUNG)"},
        {268, "SERVER_NOSYNC", "server responses out of sync with requests (SERVER_NOSYNC)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(rpc_status_name(c.code), c.name);
        EXPECT_STREQ(status_text(c.code, nullptr), c.full);
    }
    EXPECT_STREQ(status_short_text(224), "client read is queued");
    // Codes next to and between the known ones; 269 is the first past SERVER_NOSYNC.
    for (int unknown : {1, 100, 211, 269, -1})
        EXPECT_STREQ(rpc_status_name(unknown), "<unknown>") << unknown;
    // The second argument is the text to return when the code has no entry of its own.
    EXPECT_STREQ(status_text(100, "(Unknown return code)"), "(Unknown return code)");
    EXPECT_STREQ(rpc_op_name(0), "DONOTHING");
    EXPECT_STREQ(rpc_op_name(32), "SCRIPTLOADRUNWITHVARSTOSTRING");
    EXPECT_STREQ(rpc_op_name(54), "PROBEINFO");
    // 55 falls in the gap between PROBEINFO (54) and PROBEENUMERATE (60).
    EXPECT_STREQ(rpc_op_name(55), "<unknown>");
    EXPECT_STREQ(rpc_op_name(60), "PROBEENUMERATE");
    EXPECT_STREQ(rpc_op_name(61), "FINDPROBEINDEXBYSERIAL");
    EXPECT_STREQ(rpc_op_name(255), "EXIT");
}

struct seen_t {
    std::vector<std::uint32_t> indexes;
    std::vector<std::string> paths;
};

// Enumeration callback that keeps the index and a copy of the path. user must point to a seen_t
// whenever a record can arrive.
void note_record(void* user, std::uint16_t, std::uint16_t, std::uint16_t, std::int32_t, const std::uint32_t*,
                 const std::uint32_t*, const std::uint32_t*, const char* path, std::uint32_t, std::uint32_t index,
                 std::uint32_t)
{
    auto* seen = static_cast<seen_t*>(user);
    seen->indexes.push_back(index);
    seen->paths.emplace_back(path);
}

// The client's connection is process-wide state, so each test starts from rpc_client_init and ends
// disconnected. A Peer local to the test body is destroyed before TearDown runs and has already
// disconnected by then.
class PltoolRpcPeer : public ::testing::Test {
protected:
    void SetUp() override { rpc_client_init(); }
    void TearDown() override { rpc_disconnect(); }
    // The ASSERT leaves just this helper; the test body continues after a failed connect, with the
    // failure recorded.
    void connect_to(const Peer& peer)
    {
        rpc_set_port(peer.port());
        ASSERT_TRUE(connect_server(nullptr));
    }
};

// Three enumerations take the three replies in order: a count of 50 with one record, a count of 2
// with two, and a count of 1 with a record one byte short. The records handed out are limited by
// both the count and the bytes received.
TEST_F(PltoolRpcPeer, EnumerationHandsOutOnlyWholeRecords)
{
    std::vector<std::uint8_t> two = probe_record("SER1", 1);
    std::vector<std::uint8_t> second = probe_record("SER2", 2);
    two.insert(two.end(), second.begin(), second.end());
    std::vector<std::uint8_t> cut = probe_record("SER3", 3);
    cut.pop_back();
    Peer peer({reply_frame(0, {50}, probe_record("SER1", 7)), reply_frame(0, {2}, two), reply_frame(0, {1}, cut)});
    connect_to(peer);
    seen_t seen;
    EXPECT_EQ(probe_enumerate(note_record, &seen), 0);
    EXPECT_EQ(seen.indexes, std::vector<std::uint32_t>{7}) << "a count of 50 with one record gives one callback";
    EXPECT_EQ(seen.paths, std::vector<std::string>{"/dev/hidraw7"});
    seen = {};
    EXPECT_EQ(probe_enumerate(note_record, &seen), 0);
    EXPECT_EQ(seen.indexes, (std::vector<std::uint32_t>{1, 2}));
    seen = {};
    EXPECT_EQ(probe_enumerate(note_record, &seen), 0);
    EXPECT_TRUE(seen.indexes.empty()) << "a record cut short is not handed out";
}

TEST_F(PltoolRpcPeer, RepliesThatDoNotFit)
{
    std::vector<std::uint8_t> eight(8, 0x5A);
    // One frame per call below, in this order. The fourth announces 100000 bytes but sends 28, and
    // it comes last because the client closes the connection on it.
    Peer peer({reply_frame(0, {1, 2, 3, 4, 5}, eight), reply_frame(0, {9}, {}),
               reply_frame(0, {0, 0, 0, 0x30, 60000}, std::vector<std::uint8_t>(100, 'd')),
               reply_frame(0, {}, {}, 100000)});
    connect_to(peer);
    const int args[5] = {0, 0, 0, 0, 0};
    rpc_results_t results{};
    std::uint8_t small[4];
    std::size_t received = 0;
    // Eight bytes arrive for a four-byte buffer. The call returns 81, yet received reports the
    // full 8 and not the number that fitted.
    EXPECT_EQ(rpc_call(RPC_DONOTHING, -1, args, 0, nullptr, &results, sizeof small, small, &received), 81);
    EXPECT_EQ(results.r[0], 1u) << "results are filled even when the payload does not fit";
    EXPECT_EQ(results.r[4], 5u);
    EXPECT_EQ(received, 8u);
    // The excess was read away: the next reply is the next frame, not stale bytes.
    testing::internal::CaptureStderr();
    // Had the four excess bytes stayed in the socket, this call would take them for the start of
    // its header. The result 9 and the silent stderr show that the stream is still aligned.
    EXPECT_EQ(rpc_call(RPC_DONOTHING, -1, args, 0, nullptr, &results, 0, small, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(results.r[0], 9u);

    // SWV data: the count is bounded by the bytes that arrived, not by the result word.
    std::vector<std::uint8_t> data(20000, 0);
    unsigned got = 0;
    int bits = 0;
    // The reply claims 60000 in its last result word but carries 100 payload bytes, of which 96
    // are handed out as data. data[96] is still 0, so nothing was written past the reported count.
    // The 0x30 comes from the fourth result word.
    EXPECT_EQ(swv_data_read(1, data.data(), 20000, &got, &bits), 210);
    EXPECT_EQ(got, 96u);
    EXPECT_EQ(bits, 0x30);
    EXPECT_EQ(data[95], 'd');
    EXPECT_EQ(data[96], 0);

    // A length word beyond a frame: a clear failure and the connection closed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(rpc_call(RPC_DONOTHING, -1, args, 0, nullptr, &results, RPC_PAYLOAD_MAX, nullptr, nullptr), 255);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corrupt reply"), std::string::npos);
    EXPECT_FALSE(rpc_is_connected());
}

TEST_F(PltoolRpcPeer, OversizedPayloadIsRefusedBeforeSending)
{
    Peer peer({reply_frame(0, {}, {})});
    connect_to(peer);
    const int args[5] = {0, 0, 0, 0, 0};
    // One byte over the limit. The refusal is status 65, STATUS_API_INVALID_BUFFER_SIZE.
    std::vector<std::uint8_t> big(RPC_PAYLOAD_MAX + 1, 1);
    rpc_results_t results{};
    EXPECT_EQ(rpc_call(RPC_SCRIPTLOADRUNWITHVARSTOSTRING, -1, args, big.size(), big.data(), &results,
                       RPC_PAYLOAD_MAX, nullptr, nullptr),
              65);
    // Exactly RPC_PAYLOAD_MAX is accepted. The peer holds a single reply and stops answering after
    // an oversized request, so the 0 here also shows that the refused call sent nothing.
    EXPECT_EQ(rpc_call(RPC_DONOTHING, -1, args, RPC_PAYLOAD_MAX, big.data(), &results, 0, nullptr, nullptr), 0);
    rpc_disconnect();
}

// Without a connection each call returns 256 (SERVER_ABSENT). got starts at 1, so the 0 afterwards
// shows that the data read clears its count on failure too. The callback's null user pointer is
// not used, since no record arrives.
TEST(PltoolRpc, NotConnectedGives256WithoutSending)
{
    rpc_client_init();
    int bits = 1, count = 1, r3 = 0, r4 = 0;
    unsigned got = 1;
    EXPECT_EQ(probe_enumerate(note_record, nullptr), 256);
    EXPECT_EQ(swv_status_read(1, &bits, &count), 256);
    EXPECT_EQ(swv_data_read(1, nullptr, 10, &got, &bits), 256);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(rpc_request_two_results(RPC_READDPAP, 1, 0, &r3, &r4), 256);
    EXPECT_EQ(server_ping_script(), 256);
    EXPECT_EQ(resync_test(5), 256);
}

}  // namespace

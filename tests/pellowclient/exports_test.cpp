// The request functions: what each puts on the wire, the current-probe rule, the connect
// sequence, scripts, serial numbers, and copies out of hostile replies that must stay
// inside both the reply and the caller's buffer.
#include "pellowclient/client_fixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks both directions of the request functions against the scripted server: the header words
// and payload a call sends, and what the caller's variables and buffers hold after the reply. A
// test queues its replies before the calls that use them, makes the calls, then reads the recorded
// traffic with requests(n). That returns the whole history, so indexes count from the test's first
// request. Calls without a queued reply get an empty status-0 answer. The current probe and core
// live in g_pelclient, so an earlier call can change what a later one sends.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t first = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// One row of the table below. The call is wrapped in a lambda so that it runs inside the loop, one
// request at a time, and reads the captured locals at that moment, not when the table is built.
struct Encoding {
    const char* name;
    std::function<int()> call;
    std::uint32_t words[7];  // op, param1..param5, length
};

TEST_F(ClientTest, RequestsCarryTheirParameters) {
    // Neither value matches the probe arguments used below (9 and 4), so a 3 in param1 can only
    // have come from the current probe and a 4 only from the argument.
    g_pelclient.probe = 3;
    g_pelclient.core = 1;
    std::uint32_t u32 = 0;
    int i32 = 0;
    // Starting values that must show up on the wire: bits and count go out as 5 and 7 in the
    // SWV_Status row, boot as 9 in the WireBootConfig row.
    std::uint8_t u8 = 0, bits = 5, boot = 9;
    int count = 7;
    std::uint16_t len16 = 0;
    std::uint8_t buf[64];
    const int mailbox = 0x55;
    // Rows that pass probe 9 expect 3 in param1, because the current probe wins; rows that pass 4
    // address that probe directly. Order matters for shared locals: the zero reply to SWV_Status
    // is written back into bits and count, so the SWV_Data row sets bits and len16 itself before
    // calling. Every length is 28 because none of these requests has a payload.
    const Encoding cases[] = {
        {"WireJTAGConnect", [&] { return pelclient_WireJTAGConnect(4, 1); }, {46, 4, 1, 0, 0, 0, 28}},
        {"WireSWDConnect", [&] { return pelclient_WireSWDConnect(4, 1, 1, 115200, &u32); }, {47, 4, 1, 1, 115200, 0, 28}},
        {"WireDisconnect", [&] { return pelclient_WireDisconnect(4); }, {63, 4, 0, 0, 0, 0, 28}},
        {"TerminateServer", [&] { return pelclient_TerminateServer(1234); }, {255, 1234, 0, 0, 0, 0, 28}},
        {"TAPReadIDCode", [&] { return pelclient_TAPReadIDCode(&u32); }, {12, 3, 1, 0, 0, 0, 28}},
        {"ClearErrors", [&] { return pelclient_ClearErrors(9, &u32, &u32); }, {1, 3, 1, 0, 0, 0, 28}},
        {"RepeatReadDPAP", [&] { return pelclient_RepeatReadDPAP(9, 4, 0x0F, buf); }, {2, 3, 1, 4, 0x0F, 0, 28}},
        {"CMReadMultiple", [&] { return pelclient_CMReadMultiple(9, 0x20000000, 16, buf); }, {39, 3, 1, 0x20000000, 16, 0, 28}},
        {"QueueReadDPAP", [&] { return pelclient_QueueReadDPAP(9, 0x0D); }, {4, 3, 1, 0x0D, 0, 0, 28}},
        {"StartTransfers", [&] { return pelclient_StartTransfers(9, &u32, 1, &i32); }, {9, 3, 1, 0, 1, 0, 28}},
        {"CancelTransfers", [&] { return pelclient_CancelTransfers(9); }, {8, 3, 1, 0, 0, 0, 28}},
        {"ProbeInfo", [&] { return pelclient_ProbeInfo(9, 0xF0, buf); }, {54, 3, 0xF0, 0, 0, 0, 28}},
        {"SWV_Transport", [&] { return pelclient_SWV_Transport(9, 1); }, {48, 3, 1, 0, 1, 0, 28}},
        {"SWV_Mode", [&] { return pelclient_SWV_Mode(9, 2); }, {49, 3, 1, 0, 2, 0, 28}},
        {"SWV_Baudrate", [&] { return pelclient_SWV_Baudrate(9, 2000000, &i32); }, {50, 3, 1, 0, 2000000, 0, 28}},
        {"SWV_Control", [&] { return pelclient_SWV_Control(9, 1); }, {51, 3, 1, 0, 1, 0, 28}},
        {"SWV_Status", [&] { return pelclient_SWV_Status(9, &bits, &count); }, {52, 3, 1, 0, 5, 7, 28}},
        {"SWV_Data", [&] { len16 = 40; bits = 2; return pelclient_SWV_Data(9, &bits, &len16, buf); }, {53, 3, 1, 0, 2, 40, 28}},
        {"SetProperty", [&] { return pelclient_SetProperty(9, 2, 77); }, {13, 3, 2, 77, 0, 0, 28}},
        {"GetNumReads", [&] { return pelclient_GetNumReads(9, &i32); }, {6, 3, 1, 0, 0, 0, 28}},
        {"GetNumWrites", [&] { return pelclient_GetNumWrites(9, nullptr); }, {7, 3, 1, 0, 0, 0, 28}},
        {"LockServer", [&] { return pelclient_LockServer(9); }, {43, 3, 1, 0, 0, 0, 28}},
        {"UnlockServer", [&] { return pelclient_UnlockServer(9); }, {44, 3, 1, 0, 0, 0, 28}},
        {"ProbeEnumerate", [&] { unsigned n = 0; return pelclient_ProbeEnumerate(&n, nullptr); }, {60, 0, 0, 0, 0, 0, 28}},
        {"DisconnectProbeCore", [&] { return pelclient_DisconnectProbeCore(); }, {27, 0, 0, 0, 0, 0, 28}},
        {"ProbeFindFirst", [&] { return pelclient_ProbeFindFirst(nullptr); }, {33, 0, 0, 0, 0, 0, 28}},
        {"GetWireProtocol", [&] { return pelclient_GetWireProtocol(4, &u8); }, {45, 4, 0, 0, 0, 0, 28}},
        {"WireGetSpeed", [&] { return pelclient_WireGetSpeed(4, &i32); }, {16, 4, 0, 0, 0, 0, 28}},
        {"WireSetSpeed", [&] { return pelclient_WireSetSpeed(4, 1000000); }, {17, 4, 1000000, 0, 0, 0, 28}},
        {"WireTimedReset", [&] { return pelclient_WireTimedReset(4, 50, &u8); }, {18, 4, 50, 0, 0, 0, 28}},
        {"DebugMailboxRequest", [&] { return pelclient_DebugMailboxRequest(4, 2, &mailbox, &i32); }, {62, 4, 2, 0x55, 0, 0, 28}},
        {"DebugMailboxRequest null", [&] { return pelclient_DebugMailboxRequest(4, 2, nullptr, nullptr); }, {62, 4, 2, 0, 0, 0, 28}},
        {"CMDwtRequest", [&] { return pelclient_CMDwtRequest(4, 1, 2); }, {28, 4, 1, 2, 0, 0, 28}},
        {"CMDwtRelease", [&] { return pelclient_CMDwtRelease(4, 1, 2); }, {29, 4, 1, 2, 0, 0, 28}},
        {"ProbeReadDiagnostics", [&] { return pelclient_ProbeReadDiagnostics(4, buf); }, {34, 4, 0, 0, 0, 0, 28}},
        {"ProbeDescription", [&] { return pelclient_ProbeDescription(4, reinterpret_cast<char*>(buf)); }, {41, 4, 0, 0, 0, 0, 28}},
        {"WireBootConfig", [&] { return pelclient_WireBootConfig(4, 1, &boot); }, {65, 4, 1, 9, 0, 0, 28}},
        {"WireBootConfig null", [&] { return pelclient_WireBootConfig(4, 2, nullptr); }, {65, 4, 2, 0, 0, 0, 28}},
        {"GetNumTAPs", [&] { return pelclient_GetNumTAPs(4, &u8); }, {67, 4, 0, 0, 0, 0, 28}},
        {"SetCoreIndex", [&] { return pelclient_SetCoreIndex(1); }, {15, 1, 0, 0, 0, 0, 28}},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        // Asking for one more request than last time makes back() the request of this row. The
        // exact size check also catches a call that sends more than one frame.
        auto seen = server->requests(++n);
        ASSERT_EQ(seen.size(), n);
        const rpc_request_t& h = seen.back().head;
        const std::uint32_t got[7] = {h.op, h.param1, h.param2, h.param3, h.param4, h.param5, h.length};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.words[i]) << "word " << i;
    }
    EXPECT_EQ(g_pelclient.probe, 3);  // the direct requests left the current probe alone
}

// Three requests go out, because SetProbeIndex is itself sent to the server as operation 14. The
// first read finds no current probe, so its argument 5 is sent and remembered; the second passes 5
// again but carries the 2 set in between.
TEST_F(ClientTest, ProbeRuleMakesTheFirstProbeCurrent) {
    std::uint32_t words[2];
    ASSERT_EQ(pelclient_RepeatReadDPAP(5, 2, 0x0F, words), 0);
    EXPECT_EQ(g_pelclient.probe, 5);
    ASSERT_EQ(pelclient_SetProbeIndex(2), 0);
    ASSERT_EQ(pelclient_RepeatReadDPAP(5, 2, 0x0F, words), 0);
    auto seen = server->requests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].head.param1, 5u);
    EXPECT_EQ(seen[1].head.op, 14u);
    EXPECT_EQ(seen[1].head.param1, 2u);
    EXPECT_EQ(seen[2].head.param1, 2u);  // the argument is ignored once a probe is current
}

TEST_F(ClientTest, ResultsReachTheCaller) {
    // The arguments are the status followed by results 1 to 5, so 0x11 is result3 and 0x22 is
    // result4, the two words ClearErrors hands back.
    server->push(make_reply(0, 0, 0, 0x11, 0x22));
    std::uint32_t before = 0, after = 0;
    EXPECT_EQ(pelclient_ClearErrors(1, &before, &after), 0);
    EXPECT_EQ(before, 0x11u);
    EXPECT_EQ(after, 0x22u);

    // Whole-word statuses; outputs marked "on success" keep or zero on failure.
    server->push(make_reply(0xA3, 4000000));
    // Starts nonzero so that the clearing is visible: on status 0xA3 the speed in the reply,
    // 4000000, is not delivered and the caller gets 0.
    int hz = 5;
    EXPECT_EQ(pelclient_WireGetSpeed(1, &hz), 0xA3);
    EXPECT_EQ(hz, 0);
    // The level is the low byte of result1, so 0x1FF arrives as 0xFF.
    server->push(make_reply(0, 0x1FF));
    std::uint8_t level = 9;
    EXPECT_EQ(pelclient_WireTimedReset(1, 10, &level), 0);
    EXPECT_EQ(level, 0xFF);
    // Unlike the speed query, a failed baud rate call leaves its output untouched: the reply
    // carries 115200 in result4, yet actual keeps -1.
    server->push(make_reply(0xD0, 0, 0, 0, 115200));
    int actual = -1;
    EXPECT_EQ(pelclient_SWV_Baudrate(1, 115200, &actual), 0xD0);
    EXPECT_EQ(actual, -1);
    // The status bits come from result4 and the number of waiting bytes from result5.
    server->push(make_reply(0, 0, 0, 0, 0x80, 12));
    std::uint8_t bits = 1;
    int waiting = 0;
    EXPECT_EQ(pelclient_SWV_Status(1, &bits, &waiting), 0);
    EXPECT_EQ(bits, 0x80);
    EXPECT_EQ(waiting, 12);

    // Repeated reads deliver their words whatever the status.
    server->push(make_reply(0x05, 0, 0, 0, 0, 0, bytes_of(8)));
    std::uint32_t words[2] = {};
    EXPECT_EQ(pelclient_RepeatReadDPAP(1, 2, 0x0F, words), 0x05);
    // The payload is the bytes 1 to 8, so the second word is made of 5, 6, 7 and 8, lowest byte
    // first.
    EXPECT_EQ(words[1], 0x08070605u);
}

TEST_F(ClientTest, LocalFunctionsSendNothing) {
    int count = 0;
    EXPECT_EQ(pelclient_ReadDPAP(), -1);
    EXPECT_EQ(pelclient_WriteDPAP(), -1);
    EXPECT_EQ(pelclient_GetNumDevices(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(pelclient_IsOpened(), 0);
    // That nothing was sent cannot be waited for. Requests are recorded in the order they arrive,
    // so a frame from one of the calls above would sit ahead of this one and break both the size
    // and the op check.
    ASSERT_EQ(pelclient_WireSetSpeed(1, 1), 0);  // a marker request after them
    auto seen = server->requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.op, 17u);
}

TEST_F(ClientTest, ConnectProbeCoreAsksForTheFirstProbe) {
    // Probe 0 means no particular probe, so two replies are needed: one for the connect (op 26)
    // and one for the query that follows it (op 33), whose result1, 6, becomes the current probe.
    server->push(make_reply(0));
    server->push(make_reply(0, 6));
    EXPECT_EQ(pelclient_ConnectProbeCore(0, 1, 0x80, 4096), 0);
    EXPECT_EQ(g_pelclient.probe, 6);
    EXPECT_EQ(g_pelclient.core, 1);
    EXPECT_EQ(bSupressError, 0);
    auto seen = server->requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].head.op, 26u);
    EXPECT_EQ(seen[0].head.param1, 0u);
    EXPECT_EQ(seen[0].head.param2, 1u);
    EXPECT_EQ(seen[0].head.param3, 0x80u);
    EXPECT_EQ(seen[0].head.param4, 4096u);
    EXPECT_EQ(seen[1].head.op, 33u);

    // A named probe, or a failed connect, is answered without asking.
    server->push(make_reply(0));
    EXPECT_EQ(pelclient_ConnectProbeCore(3, 0, 0, 0), 0);
    EXPECT_EQ(g_pelclient.probe, 3);
    server->push(make_reply(CORE_PRIORITY0TAKEN));
    EXPECT_EQ(pelclient_ConnectProbeCore(0, 0, 0, 0), CORE_PRIORITY0TAKEN);
    seen = server->requests(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].head.op, 26u);
    EXPECT_EQ(seen[3].head.op, 26u);
}

TEST_F(ClientTest, ScriptRequestAndOutput) {
    int a = 1, b = 2, c = 3, d = 4;
    // Results 1 to 4 are the new values of a to d, and the payload is the script's output text.
    server->push(make_reply(0, 10, 20, 30, 40, 0, {'o', 'k', '\n', 0}));
    char out[16384];
    EXPECT_EQ(pelclient_ScriptLoadRunWithVarsToStringBuffer(nullptr, out, nullptr, &a, &b, &c, &d), 0);
    EXPECT_STREQ(out, "ok\n");
    EXPECT_EQ(a, 10);
    EXPECT_EQ(d, 40);
    auto seen = server->requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.op, 32u);
    EXPECT_EQ(seen[0].head.param1, 1u);
    EXPECT_EQ(seen[0].head.param4, 4u);
    // Null names travel as empty strings: two terminators after the 28 header bytes make 30.
    EXPECT_EQ(seen[0].head.length, 30u);
    EXPECT_EQ(seen[0].payload, (std::vector<std::uint8_t>{0, 0}));

    // A name of 1024 characters is refused with -1 in either position, before anything is sent;
    // the request count further down confirms it.
    const std::string long_name(1024, 'x');
    EXPECT_EQ(pelclient_ScriptLoadRunWithVarsToStringBuffer("in", out, long_name.c_str(), &a, &b, &c, &d), -1);
    EXPECT_EQ(pelclient_ScriptLoadRunWithVarsToStringBuffer(long_name.c_str(), out, "s", &a, &b, &c, &d), -1);

    server->push(make_reply(SCRIPT_FAIL, 5, 6, 7, 8));
    EXPECT_EQ(pelclient_ScriptLoadRunWithVarsToStringBuffer("in.txt", out, "run.pel", &a, &b, &c, &d), SCRIPT_FAIL);
    EXPECT_EQ(a, 5);  // the variables come back whatever the status
    seen = server->requests(2);
    ASSERT_EQ(seen.size(), 2u);  // the long names sent nothing
    // The two names follow each other, each with its terminator. The literal's own closing zero
    // serves as the second one, so sizeof is 7 + 8 = 15 and the frame is 43 bytes long.
    const char expect[] = "in.txt\0run.pel";
    EXPECT_EQ(seen[1].payload, std::vector<std::uint8_t>(expect, expect + sizeof expect));
    EXPECT_EQ(seen[1].head.length, 28u + sizeof expect);
}

TEST_F(ClientTest, FullScriptReplyFitsTheCallersBuffer) {
    // The payload fills the frame and holds no zero byte, so the function has to supply the
    // terminator itself.
    server->push(make_reply(0, 0, 0, 0, 0, 0, std::vector<std::uint8_t>(RPC_PAYLOAD_MAX, 'y')));
    std::vector<char> out(RPC_PAYLOAD_MAX);  // what the callers hold; overruns trip the sanitizer
    int a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(pelclient_ScriptLoadRunWithVarsToStringBuffer("i", out.data(), "s", &a, &b, &c, &d), 0);
    // The last byte gives way to the terminator. Without it strlen would run past the end of the
    // vector.
    EXPECT_EQ(std::strlen(out.data()), RPC_PAYLOAD_MAX - 1);
}

TEST_F(ClientTest, SerialNumbersTravelAsWideCharacters) {
    // Only the first lookup has a scripted answer. The second one gets the default reply, since it
    // is there for the length of its request.
    server->push(make_reply(0, 4));
    int index = -1;
    EXPECT_EQ(pelclient_FindProbeIndexBySerial(&index, "AB"), 0);
    EXPECT_EQ(index, 4);
    // With its terminator this serial fills 128 wide characters, the most that is sent; one more
    // character is refused.
    const std::string longest(127, 'S');
    EXPECT_EQ(pelclient_FindProbeIndexBySerial(&index, longest.c_str()), 0);
    const std::string too_long(128, 'S');
    // Reset so that the 0 checked below must have been written by the refused call, which returns
    // 0 and gives index 0 without asking the server.
    index = -1;
    EXPECT_EQ(pelclient_FindProbeIndexBySerial(&index, too_long.c_str()), 0);
    EXPECT_EQ(index, 0);

    auto seen = server->requests(2);
    ASSERT_EQ(seen.size(), 2u);  // the over-long serial sent nothing
    EXPECT_EQ(seen[0].head.op, 61u);
    EXPECT_EQ(seen[0].head.length, 40u);
    // Each character takes four bytes and the terminator is sent too: 3 * 4 + 28 gives the length
    // of 40 checked above.
    const std::uint32_t wide[] = {'A', 'B', 0};
    ASSERT_EQ(seen[0].payload.size(), sizeof wide);
    EXPECT_EQ(std::memcmp(seen[0].payload.data(), wide, sizeof wide), 0);
    EXPECT_EQ(seen[1].head.length, 28u + 4 * 128);
}

// The words written by RepeatWriteDPAP follow the header, so three of them give 28 + 12 = 40
// bytes, with the count in param3. CMWriteMultiple puts its byte count in param4 and sends exactly
// that many bytes; five stay five, with no padding to a whole word.
TEST_F(ClientTest, WriteRequestsCarryTheirData) {
    const std::uint32_t words[3] = {0x11111111, 0x22222222, 0x33333333};
    EXPECT_EQ(pelclient_RepeatWriteDPAP(1, 3, 0x0C, words), 0);
    const auto data = bytes_of(5, 0x40);
    EXPECT_EQ(pelclient_CMWriteMultiple(1, 0x20000000, 5, data.data()), 0);
    auto seen = server->requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].head.op, 3u);
    EXPECT_EQ(seen[0].head.param3, 3u);
    EXPECT_EQ(seen[0].head.length, 40u);
    EXPECT_EQ(std::memcmp(seen[0].payload.data(), words, sizeof words), 0);
    EXPECT_EQ(seen[1].head.op, 40u);
    EXPECT_EQ(seen[1].head.param4, 5u);
    EXPECT_EQ(seen[1].payload, data);
}

TEST_F(ClientTest, CountsThatCannotFitAFrameSendNothing) {
    // Both buffers cover the counts passed below, so each refusal is about the frame limit and not
    // about the memory behind the pointer.
    std::vector<std::uint8_t> big(RPC_PAYLOAD_MAX + 8);
    std::vector<std::uint32_t> words(4097);
    int n = 0;
    // A read request is only 28 bytes long whatever its count, so the limit here protects the
    // reply: 4097 words would need 16388 payload bytes. StartTransfers and CMReadMultiple are
    // bounded for the same reason.
    EXPECT_EQ(pelclient_RepeatReadDPAP(1, 4097, 0x0F, words.data()), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(pelclient_RepeatWriteDPAP(1, 4097, 0x0F, words.data()), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(pelclient_StartTransfers(1, words.data(), 4097, &n), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(pelclient_CMReadMultiple(1, 0, RPC_PAYLOAD_MAX + 1, big.data()), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(pelclient_CMWriteMultiple(1, 0, RPC_PAYLOAD_MAX + 1, big.data()), STATUS_API_INVALID_PARAMETER);
    // The largest counts that fit do go out.
    EXPECT_EQ(pelclient_RepeatWriteDPAP(1, 4096, 0x0F, words.data()), 0);
    // Being the only request recorded, it also shows that the five refused calls sent nothing. Its
    // 4096 words take 16384 bytes, which with the header make exactly RPC_FRAME_MAX.
    auto seen = server->requests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.length, RPC_FRAME_MAX);
}

// Each case answers a request with more than was asked for (or claims more than it
// carries); the destination is exactly as large as the request allows.
struct HostileCase {
    const char* name;
    FakeReply reply;
    std::size_t dst_size;
    // Receives the destination from the loop, which allocates and fills it, so a case holds only
    // the call and its sizes.
    std::function<int(std::uint8_t*)> call;
    std::size_t want_copied;  // bytes that must equal the reply payload
    std::uint8_t tail = 0xEE; // what the rest of the destination holds afterwards
};

TEST_F(ClientTest, HostileRepliesStayInsideTheBuffers) {
    // The values count up from 1 and wrap after 255, so bytes copied from a wrong offset show up
    // in the comparison.
    const auto full = bytes_of(RPC_PAYLOAD_MAX);
    int count = -1;
    // The first ProbeEnumerate case passes this as its room. It is more than the 16 records that
    // reply claims, so what bounds the copy there is the payload that arrived.
    unsigned records = 99;
    std::uint8_t bits = 0;
    std::uint16_t swv_len = 0;
    // The smallest limit wins in each case. A read of 8 words answered with 12 bytes copies 12 and
    // leaves 20 bytes at 0xEE; StartTransfers told of 100 words but given 12 bytes delivers 3.
    // ProbeInfo stops at 10 bytes when only 10 of a claimed 60000 arrive, and at 256 when all 1000
    // do. ProbeDescription keeps its last byte for the terminator, hence 99 of 100 and a tail of
    // 0. The order counts too, as count and records are checked after the loop.
    std::vector<HostileCase> cases = {
        {"RepeatReadDPAP longer reply", make_reply(0, 0, 0, 0, 0, 0, full), 8,
         [](std::uint8_t* d) { return pelclient_RepeatReadDPAP(1, 2, 0x0F, d); }, 8},
        {"RepeatReadDPAP shorter reply", make_reply(0, 0, 0, 0, 0, 0, bytes_of(12)), 32,
         [](std::uint8_t* d) { return pelclient_RepeatReadDPAP(1, 8, 0x0F, d); }, 12},
        {"StartTransfers over expected", make_reply(0, 0, 0, 0, 0, 4096, full), 8,
         [&](std::uint8_t* d) { return pelclient_StartTransfers(1, reinterpret_cast<std::uint32_t*>(d), 2, &count); }, 8},
        {"StartTransfers over payload", make_reply(0, 0, 0, 0, 0, 100, bytes_of(12)), 32,
         [&](std::uint8_t* d) { return pelclient_StartTransfers(1, reinterpret_cast<std::uint32_t*>(d), 8, &count); }, 12},
        {"CMReadMultiple", make_reply(0, 0, 0, 0, 0, 0, full), 5,
         [](std::uint8_t* d) { return pelclient_CMReadMultiple(1, 0, 5, d); }, 5},
        {"ProbeEnumerate", make_reply(0, 16, 0, 0, 0, 0, bytes_of(2 * sizeof(rpc_probe_record_t) + 100)),
         2 * sizeof(rpc_probe_record_t),
         [&](std::uint8_t* d) { return pelclient_ProbeEnumerate(&records, reinterpret_cast<rpc_probe_record_t*>(d)); },
         2 * sizeof(rpc_probe_record_t)},
        {"ProbeEnumerate with a cleared count", make_reply(0, 20, 0, 0, 0, 0, bytes_of(9 * sizeof(rpc_probe_record_t))),
         PELCLIENT_ENUMERATE_MAX * sizeof(rpc_probe_record_t),
         [&](std::uint8_t* d) {
             // A count of zero does not mean no room: the 9 records that arrived are all copied,
             // although the reply claims 20.
             records = 0;  // the room a caller sized for the most a server lists
             return pelclient_ProbeEnumerate(&records, reinterpret_cast<rpc_probe_record_t*>(d));
         },
         9 * sizeof(rpc_probe_record_t)},
        {"ProbeEnumerate over the caller's room", make_reply(0, 9, 0, 0, 0, 0, bytes_of(9 * sizeof(rpc_probe_record_t))),
         2 * sizeof(rpc_probe_record_t),
         [&](std::uint8_t* d) {
             // A nonzero count is taken as the room in records, so only 2 of the 9 that arrive are
             // copied, and records still reads 2 afterwards.
             records = 2;
             return pelclient_ProbeEnumerate(&records, reinterpret_cast<rpc_probe_record_t*>(d));
         },
         2 * sizeof(rpc_probe_record_t)},
        {"ProbeInfo over payload", make_reply(0, 0, 0, 60000, 0, 0, bytes_of(10)), 10,
         [](std::uint8_t* d) { return pelclient_ProbeInfo(1, 0xF0, d); }, 10},
        {"ProbeInfo over a DAP_Info response", make_reply(0, 0, 0, 1000, 0, 0, bytes_of(1000)), 264,
         [](std::uint8_t* d) { return pelclient_ProbeInfo(1, 0xF0, d); }, 256},
        {"ProbeReadDiagnostics", make_reply(0, 0, 0, 0, 0, 0, full), 48,
         [](std::uint8_t* d) { return pelclient_ProbeReadDiagnostics(1, d); }, 48},
        {"ProbeDescription", make_reply(0, 0, 0, 0, 0, 0, bytes_of(100)), 100,
         [](std::uint8_t* d) { return pelclient_ProbeDescription(1, reinterpret_cast<char*>(d)); }, 99, 0},
        {"ProbeDescription over the caller's room", make_reply(0, 0, 0, 0, 0, 0, bytes_of(16380)),
         PELCLIENT_DESCRIPTION_MAX,
         [](std::uint8_t* d) { return pelclient_ProbeDescription(1, reinterpret_cast<char*>(d)); },
         PELCLIENT_DESCRIPTION_MAX - 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues a copy, so c.reply keeps its bytes for the comparison after the call.
        server->push(c.reply);
        // The vector is exactly as large as the case allows, and the fill value exposes writes
        // beyond the bytes that should be copied.
        std::vector<std::uint8_t> dst(c.dst_size, 0xEE);
        // An oversized or overstated reply is cut down, not reported: the call still returns the
        // server's status, 0.
        EXPECT_EQ(c.call(dst.data()), 0);
        const std::uint8_t* payload = c.reply.bytes.data() + RPC_HEADER_SIZE;
        EXPECT_EQ(std::memcmp(dst.data(), payload, c.want_copied), 0);
        // ASSERT ends the test at the first wrong byte instead of printing a failure for each one.
        for (std::size_t i = c.want_copied; i < dst.size(); ++i) ASSERT_EQ(dst[i], c.tail) << "byte " << i;
    }
    EXPECT_EQ(count, 3);     // the last start of transfers delivered what arrived
    EXPECT_EQ(records, 2u);  // only whole records that arrived

    // Trace data: no more than asked for, counted as copied.
    std::vector<std::uint8_t> trace(8, 0xEE);
    server->push(make_reply(0, 0, 0, 0, 0x40, 60000, full));
    // On entry the length is the room in trace; on return it is the number of bytes copied, not
    // the 60000 the reply claims.
    swv_len = 8;
    EXPECT_EQ(pelclient_SWV_Data(1, &bits, &swv_len, trace.data()), 0);
    EXPECT_EQ(swv_len, 8);
    EXPECT_EQ(bits, 0x40);
    // The trace bytes begin four bytes into the payload, so the first one delivered is 5, not 1.
    EXPECT_EQ(std::memcmp(trace.data(), full.data() + 4, 8), 0);
}

}  // namespace

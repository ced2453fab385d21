// The trace and power probes' HID protocol over a scripted HID connection: SWO buffer
// accounting (lost buffers, empty reads, partial then full buffers), reply layouts bounded by
// the bytes received, the pipelines' requests, the clock's resets, source information lists
// and the baud fall-back. Report descriptors come from the bench's hidraw nodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hid_pool/fake_hidapi.h"
#include "pltool_exe/bralthid_backend.h"
#include "pltool_exe/bralthid_report.h"

namespace {

using Bytes = std::vector<unsigned char>;
const char P1[] = "/dev/simprobe-hidraw-KHID0001";  // 64-byte reports

// An output instance that keeps what it is given.
struct Capture {
    std::string bytes;
    std::vector<uint64_t> times;
    outformat_inst_t inst{};
    Capture()
    {
        inst.trace_write = [](void *u, const void *b, size_t n, uint64_t *w) -> const char * {
            static_cast<Capture *>(u)->bytes.append(static_cast<const char *>(b), n);
            *w = n;
            return nullptr;
        };
        inst.trace_write_timed = [](void *u, const void *b, size_t n, uint64_t t, uint32_t,
                                    uint64_t *w) -> const char * {
            static_cast<Capture *>(u)->bytes.append(static_cast<const char *>(b), n);
            static_cast<Capture *>(u)->times.push_back(t);
            *w = n;
            return nullptr;
        };
        inst.trace_user = this;
        inst.sample = [](mox_sink_t *, void *u, const analog_source_slot_t *, uint64_t, uint32_t v) -> const char * {
            static_cast<Capture *>(u)->samples.push_back(v);
            return nullptr;
        };
        inst.sample_user = this;
    }
    std::vector<uint32_t> samples;
};

class Bralthid : public ::testing::Test {
 protected:
    hid_conn_t *conn = nullptr;
    int id = 0;
    char *status_text = nullptr;
    size_t status_len = 0;
    FILE *status = nullptr;
    tap_t tap{};
    stream_progress_t progress{};
    mox_sink_t *sink = nullptr;

    void SetUp() override
    {
        mox_set_codeid("pltool");
        fakehid::reset();
        hid_lib_reset();
        hid_pool_init();
        id = static_cast<int>(hid_pool_open_path(P1));
        conn = hid_conn_find(static_cast<uint32_t>(id));
        ASSERT_NE(conn, nullptr);
        status = open_memstream(&status_text, &status_len);
        sink = mox_sink_new_buffer();
        tap_init(&tap, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, status);
        stream_progress_init(&progress);
        progress.name = "trace";
    }
    void TearDown() override
    {
        hid_conn_set_fsm(conn, nullptr);
        hid_pool_close(static_cast<uint32_t>(id));
        analog_state_clear_all();
        mox_sink_free(&sink);
        std::fclose(status);
        std::free(status_text);
    }
    std::string status_output()
    {
        std::fflush(status);
        return std::string(status_text, status_len);
    }
    void reply(Bytes b) { fakehid::lib().reads.push_back({static_cast<int>(b.size()), b}); }
    const char *trace_read(Capture &out, mox_sink_t *s)
    {
        bralthid_read_ctx_t ctx{conn, id, &tap, nullptr, false, 0, 1};
        return swo_trace_read(&ctx, &progress, &out.inst, s);
    }
    // A full GETBUFFER reply of the report size.
    static Bytes full(uint8_t seq, uint8_t fill)
    {
        Bytes b(64, fill);
        b[0] = 130;
        b[1] = seq;
        return b;
    }
    static Bytes partial(uint8_t seq, int start, int end, uint8_t fill)
    {
        const uint32_t w = static_cast<uint32_t>(start | end << 12);
        Bytes b{4, seq, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16)};
        b.insert(b.end(), static_cast<size_t>(end - start), fill);
        return b;
    }
    std::vector<uint8_t> commands_sent()
    {
        std::vector<uint8_t> cmds;
        for (auto &w : fakehid::lib().written)
            cmds.push_back(w.size() > 1 ? w[1] : 0);
        return cmds;
    }
};

TEST_F(Bralthid, LostBuffersAcrossSequenceGaps)
{
    struct {
        uint8_t first, second;
        uint32_t lost;
    } cases[] = {{5, 8, 2}, {255, 1, 1}, {7, 8, 0}, {7, 7, 0}};
    for (auto &c : cases) {
        stream_progress_init(&progress);
        Capture out;
        reply(full(c.first, 0x11));
        reply(full(c.second, 0x22));
        ASSERT_EQ(trace_read(out, sink), nullptr);
        ASSERT_EQ(trace_read(out, sink), nullptr);
        EXPECT_EQ(progress.counters[3], c.lost) << int(c.first) << "->" << int(c.second);
    }
    const std::string s = status_output();
    EXPECT_NE(s.find("pltool: after 62 bytes written, lost 2 SWO buffers - last seq was 5, now 8\n"), std::string::npos)
        << s;
    EXPECT_NE(s.find("lost 1 SWO buffers - last seq was 255, now 1"), std::string::npos) << s;
}

TEST_F(Bralthid, EmptyPartialIsAnEmptyReadAndItsSequenceIsNotKept)
{
    Capture out;
    reply(full(3, 0x11));
    reply(partial(9, 0, 0, 0));  // no data, sequence 9
    reply(full(4, 0x22));
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    EXPECT_EQ(progress.last_sequence, 3);
    EXPECT_EQ(progress.counters[2], 1u);  // an empty read while flowing
    EXPECT_EQ(progress.counters[3], 5u);  // the check ran with 9: 4..8 lost
    ASSERT_EQ(trace_read(out, sink), nullptr);
    EXPECT_EQ(progress.counters[3], 5u);  // 3 -> 4 is no loss: 9 was not remembered
    EXPECT_EQ(out.bytes.size(), 124u);
}

TEST_F(Bralthid, PartialThenFullOfOneSequenceWritesTheBufferOnce)
{
    Capture out;
    Bytes whole = full(9, 0);
    for (int i = 2; i < 64; ++i)
        whole[i] = static_cast<uint8_t>(i - 2);
    Bytes part = partial(9, 0, 20, 0);
    for (int i = 0; i < 20; ++i)
        part[5 + i] = static_cast<uint8_t>(i);
    reply(part);
    reply(whole);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(out.bytes.size(), 62u);
    for (int i = 0; i < 62; ++i)
        ASSERT_EQ(static_cast<uint8_t>(out.bytes[i]), i) << i;
    EXPECT_EQ(progress.counters[0], 1u);
    EXPECT_EQ(progress.counters[1], 1u);
    EXPECT_EQ(progress.bytes, 62u);
}

TEST_F(Bralthid, TimedFullAfterPartialBlocksWritesTheBufferOnce)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_TIMED_SWO);
    Capture out;
    Bytes part{7, 9, 0x00, 0x40, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0xFF, 0xFF, 0xFF};  // [0, 4)
    Bytes whole(64, 0);
    whole[0] = 134;
    whole[1] = 9;
    whole[2] = 2;
    for (int i = 10; i < 64; ++i)
        whole[i] = static_cast<uint8_t>(i - 10);
    reply(part);
    reply(whole);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(out.bytes.size(), 54u);
    for (int i = 0; i < 54; ++i)
        ASSERT_EQ(static_cast<uint8_t>(out.bytes[i]), i) << i;
}

TEST_F(Bralthid, ShortRepliesGiveOnlyTheBytesReceived)
{
    // A full buffer of 10 bytes hands on 8, not the rest of the report buffer.
    Capture out;
    Bytes b = full(1, 0x55);
    b.resize(10);
    reply(b);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    EXPECT_EQ(out.bytes, std::string(8, 0x55));
    // A partial block that claims more than arrived is a temporary error: nothing written.
    Bytes p = partial(2, 0, 30, 0x66);
    p.resize(12);
    reply(p);
    testing::internal::CaptureStdout();
    ASSERT_EQ(trace_read(out, sink), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "pltool: ignoring temporary error - Response to SWO GETBUFFER signalling partial data had "
                  "start/end offsets implying impossible length"),
              std::string::npos);
    EXPECT_EQ(out.bytes.size(), 8u);
}

TEST_F(Bralthid, AnalogBlockPastTheReplyEndsTheRead)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_EXTENDED);
    uint32_t result = 0;
    reply({31, 1, 0, 0, 0});
    ASSERT_EQ(analog_source_config(id, 0, 1000, &result), nullptr);
    Capture out;
    bralthid_read_ctx_t ctx{conn, id, &tap, nullptr, true, 0, 1};
    stream_progress_init(&progress);
    // An XDATA16 block whose length runs 200 bytes past the 12 received.
    reply({160, 200, 0, 0, 0, 0, 0, 1, 0, 2, 0, 32});
    EXPECT_STREQ(analog_spool_read(&ctx, &progress, &out.inst, sink),
                 "Response to VOLTAGE GET did not include valid header (not implemented?)");
    EXPECT_EQ(commands_sent().back(), 32);
    EXPECT_TRUE(fakehid::lib().reads.empty());  // nothing after the reply was read
}

TEST_F(Bralthid, SwoReplyLayouts)
{
    struct {
        bool timed;
        Bytes reply;
        const char *error;  // null: decoded
        int blocks;
    } cases[] = {
        {false, {4, 1, 0x05, 0x20, 0x00, 1, 2}, "Response to SWO GETBUFFER signalling partial data had invalid start/end offsets", 0},
        {false, {4, 1, 0x00, 0xC0, 0x03}, "Response to SWO GETBUFFER signalling partial data had start/end offsets implying impossible length", 0},
        {false, {9, 1}, "Response to SWO GETBUFFER did not include valid header (GETBUFFER not implemented?)", 0},
        {true, {134, 1, 0, 0, 0, 0}, "Response to SWO GETTIMEDSWO did not include valid header (GETTIMEDSWO not implemented?)", 0},
        {true, {7, 1, 0x00, 0x50, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}, "Response to SWO GETTIMEDSWO signalling partial data had start/endoffsets implying impossible length", 0},
        {true, {7, 1, 0x05, 0x10, 0x00}, "Response to SWO GETTIMEDSWO signalling partial data had invalid start/end offsets", 0},
        {true, {7, 1, 0x00, 0x20, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0xFF, 0xFF, 0xFF, 9}, nullptr, 1},
        {true, {7, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, nullptr, 1},  // offsets 0/0: an empty block
        {true, {7, 1, 0x00, 0x10}, nullptr, 0},  // the bytes end before a block
    };
    for (auto &c : cases) {
        std::copy(c.reply.begin(), c.reply.end(), hid_conn_rxbuf(conn));
        swo_block_t blocks[SWO_MAX_BLOCKS];
        int seq = 0, count = 0;
        const char *err = swo_reply_decode(conn, c.timed, static_cast<int>(c.reply.size()), &seq, blocks, &count);
        if (c.error) {
            EXPECT_STREQ(err, c.error);
        } else {
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(count, c.blocks);
        }
    }
}

TEST_F(Bralthid, TimedBuffersCarryExtendedTimes)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_TIMED_SWO);
    *hid_conn_clock(conn) = hid_clock_t{0, 0xFFFFFF00u, 0};
    Capture out;
    Bytes a(64, 'x');
    a[0] = 134;
    a[1] = 1;
    a[2] = 0x00, a[3] = 0xFF, a[4] = 0xFF, a[5] = 0xFF;  // 0xFFFFFF00
    Bytes b{7, 2, 0x00, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 'a', 'b', 'c', 0xFF, 0xFF, 0xFF};  // 0x100
    reply(a);
    reply(b);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    ASSERT_EQ(trace_read(out, sink), nullptr);
    EXPECT_EQ(commands_sent(), (std::vector<uint8_t>{6, 6}));
    ASSERT_EQ(out.times.size(), 2u);
    EXPECT_EQ(out.times[0], 0xFFFFFF00ull);
    EXPECT_EQ(out.times[1], 0x100000100ull);
    EXPECT_EQ(out.bytes, std::string(54, 'x') + "abc");
}

TEST_F(Bralthid, AnalogPipelineSendsWhatItsTableNames)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_EXTENDED | BRALTHID_FLAG_TIMED_SWO);
    bralthid_pipeline_t p;
    analog_pipeline_init(&p);
    bralthid_pipeline_attach(conn, &p);
    auto &l = fakehid::lib();
    // (request made, state after, requests written by that send and its reply; with `take`
    // the read takes the reply held instead)
    struct {
        uint8_t request;
        uint32_t state;
        std::vector<uint8_t> written;
        bool take;
    } steps[] = {
        {32, 1, {32, 32}, false},  // idle -> analog only: sent on entry, the reply sends the next
        {6, 4, {6, 6}, false},     // analog -> first SWO: holds the analog reply, sends SWO on entry
        {6, 5, {6}, false},        // second SWO: already in flight
        {6, 6, {}, false},         // third SWO: an analog reply is held, none is sent ahead
        {32, 3, {}, true},         // the analog read takes the held reply: nothing written
        {6, 4, {6, 6}, false},     // nothing in flight: sent now, its reply sends the next
        {6, 5, {6}, false},
        {6, 6, {32}, false},       // third SWO: its reply sends the analog request
        {32, 3, {6}, false},       // analog in the cycle: in flight, its reply sends SWO
        {6, 4, {6}, false},        // the cycle goes on without draining
        {1, 0, {1}, false},        // another command: the reply in flight is held, sent plainly
    };
    for (auto &s : steps) {
        l.written.clear();
        if (s.take) {
            int n = 0;
            EXPECT_EQ(bralthid_pipeline_take(conn, s.request, &n), s.request);
            EXPECT_EQ(n, 2);
            EXPECT_EQ(p.fsm.state, s.state);
            EXPECT_TRUE(l.written.empty());
            EXPECT_EQ(bralthid_pipeline_take(conn, s.request, &n), 0) << "taken once";
            continue;
        }
        reply({s.request, 0});
        reply({s.request, 0});  // a reply for a drain, when one happens
        uint8_t *tx = hid_conn_txbuf(conn);
        tx[0] = 0;
        tx[1] = s.request;
        ASSERT_EQ(hid_send(conn, s.request == 1 ? 6 : 2), nullptr);
        int n = 0;
        ASSERT_EQ(hid_recv(conn, &n, 1, 10), nullptr);
        EXPECT_EQ(p.fsm.state, s.state) << int(s.request);
        EXPECT_EQ(commands_sent(), s.written) << "request " << int(s.request) << " to state " << s.state;
        l.reads.clear();
    }
}

// The analog+trace spool's schedule (an analog read on every third pass, before the trace
// read) against a device that answers requests in the order they are written: `device` names
// that order (S a trace buffer, A an analog block, C the SWO CONFIG made after pass `config_after`).
// A reply read early because the request made next was of another class is not lost: every
// buffer and every block arrives, in order, with no lost-buffer line.
TEST_F(Bralthid, MixedSpoolKeepsRepliesReadAcrossAClassChange)
{
    struct {
        const char *what;
        int passes, config_after;
        const char *device;
    } cases[] = {
        {"start: two trace reads, then the cycle", 9, 0, "SSSASSASSSASS"},
        {"SWO CONFIG with an analog request in flight", 12, 8, "SSSASSASSSACSSSASS"},
        {"SWO CONFIG with a trace request in flight", 15, 9, "SSSASSASSSASSCSSASSASS"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakehid::lib().reads.clear();
        fakehid::lib().written.clear();
        hid_conn_state_set(conn, BRALTHID_FLAG_EXTENDED);
        analog_state_clear_all();
        uint32_t result = 0;
        reply({31, 1, 0, 0, 0});
        ASSERT_EQ(analog_source_config(id, 0, 1000, &result), nullptr);
        int seq = 0, block = 0, buffers = 0;
        std::string expected;
        for (const char *d = c.device; *d; ++d) {
            if (*d == 'S') {
                ++seq;
                reply(full(static_cast<uint8_t>(seq), static_cast<uint8_t>(seq)));
            } else if (*d == 'A') {
                ++block;
                const uint32_t t = 1000u * static_cast<uint32_t>(block);
                reply({160, 7, 0, uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24), 0,
                       static_cast<uint8_t>(block), 0});
            } else {
                reply({1, 0x40, 0x42, 0x0F, 0});
            }
        }
        Capture out;
        stream_progress_t aprog{}, tprog{};
        stream_progress_init(&aprog);
        stream_progress_init(&tprog);
        bralthid_read_ctx_t actx{conn, id, &tap, nullptr, true, 0, 3};
        bralthid_read_ctx_t tctx{conn, id, &tap, nullptr, false, 0, 1};
        bralthid_pipeline_t p;
        analog_pipeline_init(&p);
        bralthid_pipeline_attach(conn, &p);
        for (int pass = 1; pass <= c.passes; ++pass) {
            ASSERT_EQ(analog_spool_read(&actx, &aprog, &out.inst, sink), nullptr) << "pass " << pass;
            ASSERT_EQ(swo_trace_read(&tctx, &tprog, &out.inst, sink), nullptr) << "pass " << pass;
            ++buffers;
            if (pass == c.config_after) {
                uint32_t baud = 0;
                ASSERT_EQ(bralthid_swo_config(conn, 1000000, &baud), nullptr);
                EXPECT_EQ(baud, 1000000u);
            }
        }
        bralthid_pipeline_detach(conn);  // reads the last trace request sent ahead
        EXPECT_TRUE(fakehid::lib().reads.empty());
        for (int i = 1; i <= buffers; ++i)
            expected.append(62, static_cast<char>(i));
        EXPECT_EQ(out.bytes, expected);
        EXPECT_EQ(tprog.counters[3], 0u);
        EXPECT_EQ(status_output().find("lost"), std::string::npos) << status_output();
        std::vector<uint32_t> blocks;
        for (int i = 1; i <= c.passes / 3; ++i)
            blocks.push_back(static_cast<uint32_t>(i));
        EXPECT_EQ(out.samples, blocks);
        EXPECT_EQ(seq, buffers + 1);
    }
}

TEST_F(Bralthid, DetachReadsTheReplyInFlight)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_EXTENDED);
    auto &l = fakehid::lib();
    const Bytes probetime{64, 0x10, 0, 0, 0, 0x05, 0, 0, 0};  // 0x5_00000010
    struct {
        const char *what;
        void (*init)(bralthid_pipeline_t *);
        uint8_t request;
        int passes;               // requests made while attached
        std::vector<Bytes> more;  // replies queued after the last pass
        size_t left;              // replies still queued after detach
    } cases[] = {
        {"analog pipeline, a GET in flight", analog_pipeline_init, 32, 2, {{32, 7}, probetime}, 1},
        {"SWO pipeline, a GETBUFFER in flight", swo_pipeline_init, 2, 1, {{4, 9, 0, 0, 0}, probetime}, 1},
        {"nothing sent while attached", swo_pipeline_init, 0, 0, {probetime}, 1},
        {"the reply in flight never comes: the wait ends", analog_pipeline_init, 32, 1, {}, 0},
    };
    for (auto &c : cases) {
        l.reads.clear();
        l.written.clear();
        bralthid_pipeline_t p;
        c.init(&p);
        bralthid_pipeline_attach(conn, &p);
        for (int i = 0; i < c.passes; ++i) {
            uint8_t *tx = hid_conn_txbuf(conn);
            tx[0] = 0;
            tx[1] = c.request;
            ASSERT_EQ(hid_send(conn, 2), nullptr) << c.what;
            reply({c.request, 0});
            int n = 0;
            ASSERT_EQ(hid_recv(conn, &n, 1, 10), nullptr) << c.what;  // sends the next one ahead
        }
        for (auto &b : c.more)
            reply(b);
        const size_t written = l.written.size();
        bralthid_pipeline_detach(conn);
        EXPECT_EQ(conn->fsm, nullptr) << c.what;
        EXPECT_EQ(l.written.size(), written) << c.what << ": detaching sends nothing";
        EXPECT_EQ(l.reads.size(), c.left) << c.what;
        if (c.left == 0)
            continue;
        // The next request on the connection meets its own reply.
        uint64_t t = 0;
        EXPECT_EQ(bralthid_probe_time(conn, &t), nullptr) << c.what;
        EXPECT_EQ(t, 0x500000010ull) << c.what;
    }
}

TEST_F(Bralthid, VoltageConfigQueryResetsTheClock)
{
    *hid_conn_clock(conn) = hid_clock_t{3, 77, 1};
    reply({31, 0x03, 0x00, 0x00, 0x80});           // sources 0 and 1, extended
    reply({64, 0x10, 0, 0, 0, 0x05, 0, 0, 0});     // 0x5_00000010
    uint32_t result = 0;
    ASSERT_EQ(bralthid_voltage_config(conn, BRALTHID_SOURCE_QUERY, 0, &result), nullptr);
    EXPECT_EQ(hid_conn_state_get(conn) & BRALTHID_FLAG_EXTENDED, BRALTHID_FLAG_EXTENDED);
    EXPECT_EQ(hid_conn_clock(conn)->epoch, 5u);
    EXPECT_EQ(hid_conn_clock(conn)->last, 0x10u);
    EXPECT_EQ(hid_conn_clock(conn)->wrapped, 0);
    // Without the extended protocol the clock restarts at 0 and a wrap adds one epoch.
    reply({31, 0x03, 0x00, 0x00, 0x00});
    ASSERT_EQ(bralthid_voltage_config(conn, BRALTHID_SOURCE_QUERY, 0, &result), nullptr);
    EXPECT_EQ(hid_conn_clock(conn)->epoch, 0u);
    hid_conn_clock(conn)->wrapped = 1;
    ASSERT_EQ(bralthid_resolve_wrap(conn), nullptr);
    EXPECT_EQ(hid_conn_clock(conn)->epoch, 1u);
    reply({30, 1, 0, 0, 0});  // a wrong echo
    EXPECT_STREQ(bralthid_voltage_config(conn, 0, 1000, &result), "Response to VOLTAGE CONFIG did not echo report number");
}

TEST_F(Bralthid, SourceInfoLists)
{
    struct {
        Bytes list;
        const char *error;
        uint64_t unit_mul, unit_div;
        int range_share;
        const char *printed;
    } cases[] = {
        {{2, 4, 1, 0, 0, 0, 0}, nullptr, 1, 1, -1, "pltool: SCALE key not length 8 - has length 4\n"},
        {{2, 8, 1, 0, 0, 0, 0xE8, 0x03, 0, 0, 0}, nullptr, 1, 1000, -1, ""},
        {{4, 1, 20, 0}, nullptr, 1, 1, -1, ""},   // a range share beyond the 16 sources
        {{4, 1, 3, 0}, nullptr, 1, 1, 3, ""},
        {{7, 5, 'a', 'b'}, BRALTHID_SOURCE_INFO_UNTERMINATED, 1, 1, -1, ""},
        {{1, 1, 'A'}, BRALTHID_SOURCE_INFO_UNTERMINATED, 1, 1, -1, ""},
        {{0}, nullptr, 1, 1, -1, ""},
    };
    for (auto &c : cases) {
        analog_source_info_t info;
        testing::internal::CaptureStdout();
        const char *err = analog_source_info_parse(c.list.data(), c.list.size(), &info);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(err, c.error);
        if (!c.error) {
            EXPECT_EQ(info.unit_mul, c.unit_mul);
            EXPECT_EQ(info.unit_div, c.unit_div);
            EXPECT_EQ(info.range_share, c.range_share);
        }
    }
}

TEST_F(Bralthid, SourceInfoEnumCreatesTheState)
{
    ASSERT_EQ(analog_state_find(id), nullptr);
    reply({31, 0x01, 0x00, 0x00, 0x80});
    reply({64, 0, 0, 0, 0, 0, 0, 0, 0});
    reply({33, 1, 1, 'W', 0});
    std::vector<int> seen;
    auto cb = [](void *u, int i, analog_source_info_t *info) {
        static_cast<std::vector<int> *>(u)->push_back(info ? info->unit : -i - 1);
    };
    EXPECT_EQ(source_info_enum(conn, id, cb, &seen), nullptr);
    EXPECT_EQ(seen, (std::vector<int>{'W'}));
    analog_handle_state_t *s = analog_state_find(id);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->slots[0].info_valid);
}

TEST_F(Bralthid, SetBaudFallsBackToSwoConfig)
{
    hid_conn_state_set(conn, BRALTHID_FLAG_TIMED_SWO);
    reply({0xFF, 0, 0, 0, 0, 0, 0, 0, 0});  // CONFIGTIMED not there
    reply({1, 0x40, 0x42, 0x0F, 0x00});     // SWO CONFIG: 1000000
    mox_types_init();
    mox_value_t *v = mox_int_new(id);
    uint32_t set = 0;
    EXPECT_EQ(bralthid_backend.set_baud(v, 1000000, &set), nullptr);
    EXPECT_EQ(set, 1000000u);
    EXPECT_EQ(commands_sent(), (std::vector<uint8_t>{5, 1}));
    EXPECT_EQ(hid_conn_state_get(conn) & BRALTHID_FLAG_TIMED_SWO, 0u);
    mox_value_t *other = mox_int_new(id + 100);
    EXPECT_STREQ(bralthid_backend.get_baud_range(other, &set, &set), "identified HID handle is not open");
}

}  // namespace

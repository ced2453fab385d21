// The output protocols over memory sinks: binprot framing and buffering, text lines, their
// failed writes and the summary, swobin's handling of short writes and of time-stamped
// reads, and the `protocol` directory with its `outformat` values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mox/mox.h"
#include "pltool_exe/outformat.h"
#include "pltool_exe/stream_dir.h"

namespace {

// A memory sink that counts its writes and can be told to take only part of one.
struct CountingSink {
    mox_sink_t sink;
    std::string bytes;
    size_t writes = 0;
    size_t limit = SIZE_MAX; // bytes the next writes may take in total

    CountingSink()
    {
        mox_sink_init(&sink, putc_fn, nullptr, nullptr);
        sink.write = write_fn;
    }
    static CountingSink *of(mox_sink_t *s) { return reinterpret_cast<CountingSink *>(s); }
    static bool putc_fn(mox_sink_t *s, int ch)
    {
        char c = static_cast<char>(ch);
        return write_fn(s, &c, 1) == 1;
    }
    static size_t write_fn(mox_sink_t *s, const char *b, size_t n)
    {
        CountingSink *c = of(s);
        ++c->writes;
        size_t take = n < c->limit ? n : c->limit;
        if (c->limit != SIZE_MAX)
            c->limit -= take;
        c->bytes.append(b, take);
        return take;
    }
};

uint32_t u32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s.at(at + i));
    return v;
}
uint16_t u16_at(const std::string &s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s.at(at)) | static_cast<uint8_t>(s.at(at + 1)) << 8);
}

struct Instance {
    const outformat_t *format;
    outformat_inst_t *inst;
    CountingSink out;

    explicit Instance(const outformat_t &f) : format(&f), inst(f.create())
    {
        inst->bind(inst->io_user, &out.sink);
    }
    ~Instance()
    {
        if (inst)
            format->destroy(&out.sink, inst);
    }
    void destroy()
    {
        format->destroy(&out.sink, inst);
        inst = nullptr;
    }
    const char *sample(uint32_t source, uint64_t time, uint32_t value)
    {
        analog_source_slot_t slot{};
        slot.id = source;
        slot.rate = 1000;
        return inst->sample(&out.sink, inst->sample_user, &slot, time, value);
    }
    const char *average(uint32_t source, uint64_t time, uint32_t count, uint64_t sum)
    {
        analog_source_slot_t slot{};
        slot.id = source;
        slot.rate = 1000;
        return inst->average(&out.sink, inst->average_user, &slot, time, count, sum, 1, 9);
    }
    const char *block_end(uint32_t source)
    {
        analog_source_slot_t slot{};
        slot.id = source;
        return inst->block_end(&out.sink, inst->block_end_user, &slot, nullptr);
    }
};

TEST(StreamProtocols, BinprotSamplesMakeOneFrameAtBlockEnd)
{
    Instance p(outformat_binprot);
    EXPECT_EQ(p.sample(3, 0x1122334455667788ull, 7), nullptr);
    EXPECT_EQ(p.sample(3, 2, 8), nullptr);
    EXPECT_TRUE(p.out.bytes.empty()) << "samples are buffered";
    EXPECT_EQ(p.block_end(3), nullptr);
    const std::string &b = p.out.bytes;
    ASSERT_EQ(b.size(), 34u);
    EXPECT_EQ(b.substr(0, 10), std::string("\x22\0\0\0\x01\0\x03\0\x03\0", 10));
    EXPECT_EQ(b.substr(10, 12), std::string("\x88\x77\x66\x55\x44\x33\x22\x11\x07\0\0\0", 12));
    EXPECT_EQ(b.substr(22, 12), std::string("\x02\0\0\0\0\0\0\0\x08\0\0\0", 12));
    EXPECT_EQ(p.out.writes, 1u);
}

TEST(StreamProtocols, BinprotFlushesOnKindSourceAndSize)
{
    {
        // A sample after buffered averages writes the averages frame first.
        Instance p(outformat_binprot);
        p.average(1, 10, 4, 0x123456789ABCull);
        p.sample(1, 11, 5);
        const std::string &b = p.out.bytes;
        ASSERT_EQ(b.size(), 34u);
        EXPECT_EQ(u16_at(b, 4), 2) << "averages";
        EXPECT_EQ(u16_at(b, 8), 1) << "source";
        EXPECT_EQ(b.substr(10 + 16, 8), std::string("\xBC\x9A\x78\x56\x34\x12\x04\x00", 8)) << "48-bit sum, count";
        p.destroy();
        ASSERT_EQ(b.size(), 34u + 22u) << "destroy flushes the sample";
        EXPECT_EQ(u16_at(b, 34 + 4), 1);
    }
    {
        // 600 averages: frames of 512 and 88 records.
        Instance p(outformat_binprot);
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(p.average(2, i, 1, i), nullptr);
        p.block_end(2);
        const std::string &b = p.out.bytes;
        ASSERT_EQ(b.size(), (10u + 512u * 24) + (10u + 88u * 24));
        EXPECT_EQ(u32_at(b, 0), 10u + 512u * 24);
        EXPECT_EQ(u32_at(b, 10 + 512 * 24), 10u + 88u * 24);
    }
    {
        // 128 samples to a frame; another source starts a frame of its own.
        Instance p(outformat_binprot);
        for (int i = 0; i < 130; ++i)
            p.sample(4, i, i);
        p.sample(5, 200, 1);
        p.block_end(5);
        const std::string &b = p.out.bytes;
        ASSERT_EQ(p.out.writes, 3u);
        EXPECT_EQ(u32_at(b, 0), 10u + 128u * 12);
        size_t second = 10 + 128 * 12;
        EXPECT_EQ(u32_at(b, second), 10u + 2u * 12);
        EXPECT_EQ(u16_at(b, second + 10 + 2 * 12 + 8), 5) << "third frame's source";
    }
}

TEST(StreamProtocols, BinprotTraceTriggerAndMarkerFrames)
{
    Instance p(outformat_binprot);
    uint64_t written = 0;
    EXPECT_EQ(p.inst->trace_write(p.inst->trace_user, "0123456789", 10, &written), nullptr);
    EXPECT_EQ(written, 10u);
    ASSERT_EQ(p.out.bytes.size(), 18u);
    EXPECT_EQ(p.out.bytes.substr(0, 8), std::string("\x12\0\0\0\x01\0\x02\0", 8));
    EXPECT_EQ(p.out.bytes.substr(8), "0123456789");

    p.out.bytes.clear();
    std::string big(5000, 'x');
    EXPECT_EQ(p.inst->trace_write_timed(p.inst->trace_user, big.data(), big.size(), 77, 3, &written), nullptr);
    EXPECT_EQ(written, 4096u) << "one frame holds at most 4096 bytes";
    ASSERT_EQ(p.out.bytes.size(), 20u + 8u + 4096u);
    EXPECT_EQ(u32_at(p.out.bytes, 0), 20u);
    EXPECT_EQ(u16_at(p.out.bytes, 4), 2) << "trace time";
    EXPECT_EQ(u32_at(p.out.bytes, 16), 3u);

    p.out.bytes.clear();
    p.sample(1, 5, 5);
    EXPECT_EQ(p.inst->trigger(&p.out.sink, p.inst->trigger_user, 99, 4), nullptr);
    ASSERT_EQ(p.out.bytes.size(), 22u + 20u) << "the samples go out before the trigger";
    EXPECT_EQ(std::string(p.out.bytes, 22, 8), std::string("\x14\0\0\0\x03\0\x03\0", 8));

    p.out.bytes.clear();
    uint32_t mark = 0xCAFE;
    EXPECT_EQ(p.inst->marker.write(p.inst->marker.user, &mark, 4, &written), nullptr);
    ASSERT_EQ(p.out.bytes.size(), 12u + 4096u);
    EXPECT_EQ(p.out.bytes.substr(0, 12), std::string("\x0c\0\0\0\x01\0\x01\0\xFE\xCA\0\0", 12));
    for (size_t at = 12; at < p.out.bytes.size(); at += 64) {
        EXPECT_EQ(u32_at(p.out.bytes, at), 64u);
        EXPECT_EQ(u32_at(p.out.bytes, at + 4), 0u);
    }
}

TEST(StreamProtocols, BinprotDestroyWarnsWhenTheLastWriteFails)
{
    Instance p(outformat_binprot);
    p.sample(1, 1, 1);
    p.out.limit = 4;
    testing::internal::CaptureStderr();
    p.destroy();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning - final protocol write failed - failed to write all SWO data bytes to output\n");
}

TEST(StreamProtocols, TextLinesAndSummary)
{
    {
        Instance p(outformat_text);
        p.sample(1, 1000000, 5);
        p.out.bytes.clear();
        p.sample(2, 1234567, 100);
        EXPECT_EQ(p.out.bytes, "source 2\n    1.234567: 100\n");
        p.out.bytes.clear();
        p.average(2, 2000000, 4, 20);
        p.average(2, 2000001, 0, 0);
        p.inst->trigger(&p.out.sink, p.inst->trigger_user, 3000000, 9);
        p.block_end(2);
        EXPECT_EQ(p.out.bytes, "avg source 2\n"
                               "    2.000000: 4 samples [1 - 9] sum 20 avg 5\n"
                               "    2.000001: 0 samples [1 - 9] sum 0 avg 0\n"
                               "    3.000000: trigger event: 9\n"
                               "flush 2\n");
        p.out.bytes.clear();
        p.destroy();
        // Two samples 234567 us apart: (234567 x 1000 + 500) / 2 thousandths per sample.
        EXPECT_EQ(p.out.bytes.rfind("summary - 2 samples in ", 0), 0u) << p.out.bytes;
        EXPECT_NE(p.out.bytes.find(" from 1000000 to 1234567 (+234567) ("), std::string::npos) << p.out.bytes;
        EXPECT_NE(p.out.bytes.find("117283.750 clocks/sample)\n"), std::string::npos) << p.out.bytes;
    }
    {
        Instance p(outformat_text);
        p.destroy();
        EXPECT_EQ(p.out.bytes,
                  "summary - 0 samples in 0 ms from 0 to 0 (+0) (0 samples/sec, 0.000 clocks/sample)\n");
    }
}

TEST(StreamProtocols, TextFailsALineTheSinkCutsShort)
{
    const struct {
        const char *what;
        size_t room; // bytes the sink takes once the instance has printed its first sample
        const char *(*op)(Instance &);
    } cases[] = {
        {"source line", 0, [](Instance &p) { return p.sample(2, 2000000, 7); }},
        {"sample line", 4, [](Instance &p) { return p.sample(1, 2000000, 7); }},
        {"average line", 20, [](Instance &p) { return p.average(1, 2000000, 4, 20); }},
        {"trigger line", 5, [](Instance &p) { return p.inst->trigger(&p.out.sink, p.inst->trigger_user, 1, 9); }},
        {"flush line", 0, [](Instance &p) { return p.block_end(1); }},
    };
    for (const auto &c : cases) {
        Instance p(outformat_text);
        ASSERT_EQ(p.sample(1, 1000000, 5), nullptr) << c.what;
        p.out.limit = c.room;
        EXPECT_STREQ(c.op(p), "failed to write all SWO data bytes to output") << c.what;
    }
}

TEST(StreamProtocols, SwobinWritesEveryTraceByte)
{
    Instance p(outformat_swobin);
    uint64_t written = 0;
    EXPECT_EQ(p.inst->trace_write(p.inst->trace_user, "abc", 3, &written), nullptr);
    EXPECT_EQ(p.inst->trace_write_timed(p.inst->trace_user, "def", 3, 1234, 1, &written), nullptr);
    EXPECT_EQ(written, 3u);
    uint32_t mark = 1;
    EXPECT_EQ(p.inst->marker.write(p.inst->marker.user, &mark, 4, &written), nullptr);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(p.sample(1, 1, 1), nullptr);
    EXPECT_EQ(p.out.bytes, "abcdef") << "timed bytes reach the output, markers and samples do not";

    p.out.bytes.clear();
    p.out.limit = 3;
    EXPECT_STREQ(p.inst->trace_write(p.inst->trace_user, "0123456789", 10, &written),
                 "failed to write all SWO data bytes to output");
    EXPECT_EQ(written, 3u);
}

TEST(StreamProtocols, NullAcceptsEverything)
{
    Instance p(outformat_null);
    uint64_t written = 0;
    EXPECT_EQ(p.inst->write(p.inst->io_user, "abc", 3, &written), nullptr);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(p.inst->trace_write_timed(p.inst->trace_user, "ab", 2, 1, 1, &written), nullptr);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(p.out.bytes, "");
    EXPECT_EQ(p.out.writes, 0u);
}

TEST(StreamProtocols, ProtocolDirectory)
{
    mox_types_init();
    mox_dir_t *root = mox_dir_new();
    mox_state_t *state = mox_state_new(root);
    const char *argv[] = {nullptr};
    mox_builtins_register(state, 0, argv);
    ASSERT_TRUE(stream_dir_register(state, "stream", "pl", true, false));
    std::vector<std::string> names;
    for (const char *n : {"null", "swobin", "text", "binprot"}) {
        mox_value_t *v = outformat_find(state, n);
        ASSERT_NE(v, nullptr) << n;
        mox_sink_t s;
        mox_sink_buffer_init(&s);
        mox_print_value(&s, root, v, 1);
        const char *t;
        size_t len;
        mox_sink_buffer_text(&s, &t, &len);
        EXPECT_EQ(std::string(t, len), std::string("$protocol.") + n);
        mox_sink_buffer_release(&s);
        outformat_inst_t *inst = nullptr;
        ASSERT_TRUE(outformat_create(v, &inst));
        outformat_destroy(v, inst, nullptr);
    }
    EXPECT_EQ(outformat_find(state, "nosuch"), nullptr);
    outformat_inst_t *inst = nullptr;
    EXPECT_FALSE(outformat_create(mox_int_new(1), &inst));
    EXPECT_EQ(inst, nullptr);
    mox_gc(nullptr);
}

} // namespace

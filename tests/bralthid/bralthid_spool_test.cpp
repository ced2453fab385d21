// The `bralthid` backend's spools on the bench's trace and power probes (bralthid.json),
// in-process through the real HID library: SWO bytes arrive whole from the untimed (KHID0002)
// and timed (KHID0001) probes, and a power spool of the ramp source writes the text
// protocol's time series.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "pltool_exe/bralthid_backend.h"
#include "pltool_exe/bralthid_report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Time limit that reaches done_after through the tap's untyped pointer. spool() keeps it on its
// own stack, so it must stay alive until the spool function has returned.
struct Limit {
    Clock::time_point start;
    int ms;
};
// Ends a spool on elapsed time alone and ignores the stream arguments. How much arrives in that
// time depends on the run, so the tests check lower bounds and continuity, not exact sizes. The
// steady clock keeps a change of the system time from ending a run early.
bool done_after(void *data, const stream_backend_t *, const char *, uint64_t, uint64_t, bool, uint32_t, int64_t)
{
    auto *l = static_cast<Limit *>(data);
    return Clock::now() - l->start >= std::chrono::milliseconds(l->ms);
}

class BralthidSpool : public ::testing::Test {
 protected:
    void SetUp() override
    {
        mox_types_init();
        mox_set_codeid("pltool");
        hid_pool_init();
        sink = mox_sink_new_buffer();
        ASSERT_NE(sink, nullptr);
    }
    void TearDown() override
    {
        mox_sink_free(&sink);
        analog_state_clear_all();
    }
    // Builds a spec such as /0x1fc9:0x143/KHID0001:1 and returns the handle opened for it. The
    // caller closes it with hid_pool_close, since TearDown does not. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    uint32_t open(const char *serial)
    {
        uint32_t h = 0;
        std::string spec = std::string("/0x1fc9:0x143/") + serial + ":1";
        EXPECT_EQ(hid_open_spec_handle(&h, 0xFFEB, spec.c_str()), nullptr);
        return h;
    }
    // Runs one spool function for about ms milliseconds and returns what it wrote to the shared
    // sink. The format instance is destroyed with the sink still at hand, and the text is fetched
    // after that, so anything written on destroy is included.
    std::string spool(stream_spool_fn fn, uint32_t h, const outformat_t &format, int ms)
    {
        outformat_inst_t *inst = format.create();
        Limit limit{Clock::now(), ms};
        tap_t tap;
        tap_init(&tap, done_after, &limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, stdout);
        mox_value_t *port = mox_int_new(h);
        EXPECT_EQ(fn(nullptr, port, &tap, inst, sink), nullptr);
        // The request the spool sent ahead was answered before it returned: the next
        // request meets its own reply.
        uint64_t t = 0;
        EXPECT_EQ(bralthid_probe_time(hid_conn_find(h), &t), nullptr);
        format.destroy(sink, inst);
        const char *text = nullptr;
        size_t len = 0;
        mox_sink_buffer_text(sink, &text, &len);
        // The explicit length keeps zero bytes, which binary trace data may hold. The bytes are
        // copied before the sink's buffer is released.
        std::string out(text ? text : "", len);
        mox_sink_buffer_release(sink);
        return out;
    }
    mox_sink_t *sink = nullptr;
};

TEST_F(BralthidSpool, SwoBytesArriveWholeTimedAndUntimed)
{
    std::ifstream f(PELLOW_SOURCE_DIR "/tests/bralthid/swo.bin", std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A source file that cannot be opened reads as empty and stops the test here.
    ASSERT_GT(source.size(), 1000u);
    const size_t least = source.size() < 20000 ? source.size() : 20000;  // the whole file when it is short
    for (const char *serial : {"KHID0002", "KHID0001"}) {
        const uint32_t h = open(serial);
        hid_conn_t *conn = hid_conn_find(h);
        ASSERT_NE(conn, nullptr);
        uint32_t set = 0, config = 0;
        const char *err = bralthid_swo_configtimed(conn, 1000000, &set, &config);
        // The echo result is no failure: it selects the plain configuration instead. Any other
        // error stays in err and fails the assertion below.
        if (err == BRALTHID_CONFIGTIMED_ECHO)
            err = bralthid_swo_config(conn, 1000000, &set);
        ASSERT_EQ(err, nullptr) << serial;
        EXPECT_EQ((hid_conn_state_get(conn) & BRALTHID_FLAG_TIMED_SWO) != 0, std::string(serial) == "KHID0001");
        const std::string out = spool(bralthid_backend.trace_spool, h, outformat_swobin, 1500);
        EXPECT_GE(out.size(), least) << serial;
        // The output must be a prefix of the source. substr stops at the end of the source, so
        // output longer than the file fails too.
        EXPECT_EQ(out, source.substr(0, out.size())) << serial << ": a byte lost or doubled";
        hid_pool_close(h);
    }
}

TEST_F(BralthidSpool, PowerSpoolWritesATimeSeries)
{
    const uint32_t h = open("KHID0001");
    uint32_t result = 0;
    ASSERT_EQ(analog_source_config(static_cast<int>(h), 0, 1000, &result), nullptr);
    EXPECT_EQ(result, 1u);
    const std::string out = spool(bralthid_backend.analog_spool, h, outformat_text, 500);
    std::istringstream lines(out);
    std::string line, last;
    int samples = 0, flushes = 0;
    bool source0 = false;
    unsigned long long prev_us = 0;
    long prev_v = -1;
    while (std::getline(lines, line)) {
        last = line;
        unsigned long long s = 0, us = 0;
        long v = 0;
        if (line == "source 0")
            source0 = true;
        else if (line == "flush 0")
            ++flushes;
        else if (std::sscanf(line.c_str(), "%llu.%llu: %ld", &s, &us, &v) == 3) {
            // The fraction is read as a whole number, so it counts microseconds only when printed
            // with six digits: 1.002000 gives s = 1, us = 2000 and t = 1002000.
            const unsigned long long t = s * 1000000 + us;
            // The first sample has no predecessor; from the second on, time must advance by 1000
            // us and the ramp by one, so a lost or repeated sample shows up.
            if (samples > 0) {
                EXPECT_EQ(t - prev_us, 1000u) << line;
                EXPECT_EQ(v, prev_v + 1) << line;
            }
            prev_us = t;
            prev_v = v;
            ++samples;
        }
    }
    EXPECT_TRUE(source0);
    // At one sample per 1000 us, 500 ms would give about 500; the lower bound leaves room for a
    // slow start.
    EXPECT_GE(samples, 400);
    EXPECT_GT(flushes, 0);
    // rfind from position 0 is a prefix test. With no output at all, last is empty and this fails.
    EXPECT_EQ(last.rfind("summary - ", 0), 0u) << last;
    hid_pool_close(h);
}

}  // namespace

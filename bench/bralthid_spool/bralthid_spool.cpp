// The spool benchmark on one bench probe (report size 64): the bare lockstep rate of SWO
// GETBUFFER requests (hid_write then hid_read_timeout, every reply a full buffer), then a
// trace spool of the same length into the null protocol, then an analog spool of source 0
// at 10 kHz into binprot. Prints the trace ratio (bytes per second against (report size -
// 2) times the lockstep rate; goal at least 1.0) and the analog ratio (samples per second
// against the rate; goal 1.0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pltool_exe/bralthid_backend.h"
#include "pltool_exe/bralthid_report.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The tap: done after `limit_ms` of the spool.
struct Limit {
    Clock::time_point start;
    double limit;
};
bool done_after(void *data, const stream_backend_t *, const char *, uint64_t, uint64_t, bool, uint32_t, int64_t)
{
    auto *l = static_cast<Limit *>(data);
    return seconds_since(l->start) >= l->limit;
}

uint64_t g_samples = 0;
const char *(*g_sample)(mox_sink_t *, void *, const analog_source_slot_t *, uint64_t, uint32_t) = nullptr;
const char *count_sample(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, uint64_t time, uint32_t v)
{
    ++g_samples;
    return g_sample(sink, user, slot, time, v);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/dev/simprobe-hidraw-KHID0001";
    const double secs = argc > 2 ? std::atof(argv[2]) : 2.0;
    mox_types_init();
    mox_set_codeid("bralthid_spool");
    hid_init();

    // Both loops run on one pool connection in untimed mode, after the stand-in has taken
    // in its whole SWO file: every reply is a full buffer, so they meet the same probe.
    hid_pool_init();
    uint32_t handle = hid_pool_open_path(path);
    hid_conn_t *conn = hid_conn_find(handle);
    if (!conn) {
        std::fprintf(stderr, "bralthid_spool: the pool cannot open %s\n", path);
        return 1;
    }
    uint32_t set = 0;
    if (const char *err = bralthid_swo_config(conn, 1000000, &set)) {
        std::fprintf(stderr, "bralthid_spool: SWO CONFIG: %s\n", err);
        return 1;
    }
    hid_device *dev = conn->device;
    unsigned char req[2] = {0, BRALTHID_SWO_GETBUFFER}, rep[1024];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (hid_write(dev, req, sizeof req) < 0 || hid_read_timeout(dev, rep, sizeof rep, 10000) <= 0) {
        std::fprintf(stderr, "bralthid_spool: no reply to the first GETBUFFER\n");
        return 1;
    }

    // 1. The bare lockstep loop.
    long n = 0, full = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) < secs) {
        if (hid_write(dev, req, sizeof req) < 0 || hid_read_timeout(dev, rep, sizeof rep, 1000) <= 0)
            break;
        ++n;
        full += rep[0] == 130;
    }
    const double lockstep = n / seconds_since(t0);

    // 2. The trace spool into the null protocol.
    mox_value_t *port = mox_int_new(handle);
    mox_sink_t *sink = mox_sink_new_file(fopen("/dev/null", "w"));
    outformat_inst_t *null_inst = outformat_null.create();
    Limit limit{Clock::now(), secs};
    tap_t tap;
    tap_init(&tap, done_after, &limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, stdout);
    // The bytes the spool hands on, counted at the null instance's writer.
    static uint64_t bytes = 0;
    static outformat_bytes_fn inner = null_inst->trace_write;
    null_inst->trace_write = [](void *u, const void *b, size_t len, uint64_t *w) -> const char * {
        const char *err = inner ? inner(u, b, len, w) : (*w = len, nullptr);
        bytes += *w;
        return err;
    };
    t0 = Clock::now();
    limit.start = t0;
    const char *err = bralthid_backend.trace_spool(nullptr, port, &tap, null_inst, sink);
    const double trace_rate = bytes / seconds_since(t0);
    outformat_null.destroy(sink, null_inst);
    if (err)
        std::fprintf(stderr, "bralthid_spool: trace spool: %s\n", err);

    // 3. The analog spool at 10 kHz into binprot.
    uint32_t result = 0;
    analog_source_config(static_cast<int>(handle), 0, 10000, &result);
    outformat_inst_t *bin = outformat_binprot.create();
    g_sample = bin->sample;
    bin->sample = count_sample;
    limit.start = Clock::now();
    t0 = limit.start;
    err = bralthid_backend.analog_spool(nullptr, port, &tap, bin, sink);
    const double sample_rate = g_samples / seconds_since(t0);
    outformat_binprot.destroy(sink, bin);
    if (err)
        std::fprintf(stderr, "bralthid_spool: analog spool: %s\n", err);

    std::printf("lockstep GETBUFFER requests: %.0f/s, %ld of %ld full (floor %.0f bytes/s)\n", lockstep, full, n,
                lockstep * 62);
    std::printf("trace spool: %.0f bytes/s, ratio %.2f (goal >= 1.0)\n", trace_rate, trace_rate / (lockstep * 62));
    std::printf("analog spool at 10 kHz: %.0f samples/s, ratio %.2f (goal 1.0)\n", sample_rate, sample_rate / 10000);
    mox_sink_free(&sink);
    return 0;
}

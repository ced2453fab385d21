// The spool commands and the spool loop with a fake backend and a fake tap: paused streams
// are not read, a read error or an output that fails at a pause ends the loop, the
// instance finishes before the status lines, a closed backend value is refused by every
// command, and a backend without the spool operation asked for is reported instead of
// called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>

#include "mox/mox.h"
#include "pltool_exe/outformat.h"
#include "pltool_exe/stream_dir.h"
#include "pltool_exe/stream_tap.h"

namespace {

// Everything the fakes did, in order: status lines and the instance's finish.
FILE *g_log = nullptr;

struct Fake {
    tap_t *tap = nullptr;
    int reads[2] = {0, 0}; // trace, analog
    int total = 0;
    int fail_at = 0;       // the read that fails (1-based), 0 none
    int done_after = 6;    // reads after which the tap says done
    std::string paused;    // the stream the tap pauses
    int pause_from = 0;    // reads after which it is paused
    int flow_changes = 0;
    int polls = 0;
    spool_ports_t seen_ports{};
};
Fake fake;

struct ReadCtx {
    int index;
};
ReadCtx trace_ctx{0}, analog_ctx{1};

const char *fake_read(void *data, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *)
{
    int idx = static_cast<ReadCtx *>(data)->index;
    ++fake.reads[idx];
    if (++fake.total == fake.fail_at)
        return "read failed";
    ++p->counters[0];
    p->elapsed += 250;
    uint64_t written = 0;
    if (idx == 0 && inst->trace_write(inst->trace_user, "abcd", 4, &written) == nullptr)
        p->bytes += static_cast<uint32_t>(written);
    tap_set_flowing(fake.tap, p, true);
    return nullptr;
}

const char *spool(tap_t *tap, outformat_inst_t *inst, mox_sink_t *sink, bool trace, bool analog)
{
    fake.tap = tap;
    if (tap->ports)
        fake.seen_ports = *tap->ports;
    spool_stream_t s[2] = {};
    int n = 0;
    if (analog) {
        s[n].progress.name = "analog";
        s[n].what = "analog data complete";
        s[n].read = fake_read;
        s[n++].data = &analog_ctx;
    }
    if (trace) {
        s[n].progress.name = "trace";
        s[n].what = trace && analog ? "trace data complete" : "trace complete";
        s[n].read = fake_read;
        s[n++].data = &trace_ctx;
    }
    return stream_spool_run(nullptr, tap, inst, sink, s, n);
}

const char *fake_tspool(mox_state_t *, mox_value_t *, tap_t *t, outformat_inst_t *i, mox_sink_t *s)
{
    return spool(t, i, s, true, false);
}
const char *fake_aspool(mox_state_t *, mox_value_t *, tap_t *t, outformat_inst_t *i, mox_sink_t *s)
{
    return spool(t, i, s, false, true);
}
const char *fake_atspool(mox_state_t *, mox_value_t *, tap_t *t, outformat_inst_t *i, mox_sink_t *s)
{
    return spool(t, i, s, true, true);
}

bool int_port(mox_value_t *port) { return port && mox_is_type(port, &mox_type_int); }
const char *fake_open(mox_value_t **port, const char *) { return (*port = mox_int_new(1)) ? nullptr : "no port"; }
const char *fake_close(mox_value_t *) { return nullptr; }
const char *fake_baud(mox_value_t *, int baud, uint32_t *set)
{
    *set = static_cast<uint32_t>(baud) / 2;
    return nullptr;
}
const char *fake_source(mox_state_t *, mox_value_t *, int, int) { return nullptr; }
const char *fake_stop(mox_state_t *, mox_value_t *) { return nullptr; }

stream_backend_t fake_backend;
stream_backend_t bare_backend;

// The tap: done after a number of reads, pauses one named stream.
bool tap_done(void *, const stream_backend_t *, const char *, uint64_t, uint64_t, bool, uint32_t, int64_t)
{
    return fake.total >= fake.done_after;
}
bool tap_pause(void *, const stream_backend_t *, const char *name, uint64_t, uint64_t, bool, uint32_t, int64_t)
{
    return fake.paused == name && fake.total >= fake.pause_from;
}
void tap_flow(void *, const stream_backend_t *, const char *, bool, FILE *, int64_t, const uint32_t *, uint32_t)
{
    ++fake.flow_changes;
}
void tap_poll_cb(void *, spool_ports_t *, FILE *, mox_state_t *, outformat_hook_t *marker)
{
    ++fake.polls;
    EXPECT_NE(marker, nullptr);
}

// A protocol that logs when its instance finishes (swobin underneath).
const char *logged_finish(void *)
{
    std::fputs("finish\n", g_log);
    return nullptr;
}
outformat_inst_t *logged_create()
{
    outformat_inst_t *inst = outformat_swobin.create();
    if (inst)
        inst->finish = logged_finish;
    return inst;
}
const outformat_t logged_format = {"logged", logged_create, outformat_swobin.destroy};

class StreamSpool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        fake = Fake{};
        log_text = nullptr;
        log_size = 0;
        g_log = open_memstream(&log_text, &log_size);
        root = mox_dir_new();
        state = mox_state_new(root);
        const char *argv[] = {nullptr};
        mox_builtins_register(state, 0, argv);
        ASSERT_TRUE(stream_dir_register(state, "stream", "pl", false, false));
        stream = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "stream"));
        fake_backend = stream_backend_t{};
        fake_backend.open_port = fake_open;
        fake_backend.close_port = fake_close;
        fake_backend.set_baud = fake_baud;
        fake_backend.trace_spool = fake_tspool;
        fake_backend.source_set = fake_source;
        fake_backend.sources_stop = fake_stop;
        fake_backend.analog_spool = fake_aspool;
        fake_backend.analog_trace_spool = fake_atspool;
        ASSERT_TRUE(spooler_add_backend(state, "fake", &fake_backend, int_port));
        bare_backend = stream_backend_t{};
        ASSERT_TRUE(spooler_add_backend(state, "bare", &bare_backend, int_port));
        ASSERT_TRUE(outformat_add(state, &logged_format));
        tap_init(&tap, tap_done, nullptr, tap_pause, nullptr, tap_flow, nullptr, tap_poll_cb, nullptr, true, true,
                 g_log);
        tap_value = tap_value_new(&tap, nullptr);
        ASSERT_NE(tap_value, nullptr);
    }
    void TearDown() override
    {
        mox_gc(nullptr);
        std::fclose(g_log);
        std::free(log_text);
    }
    std::string log()
    {
        std::fflush(g_log);
        return std::string(log_text, log_size);
    }
    mox_value_t *spooler(const char *name)
    {
        return mox_dir_get(reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "spooler")), name);
    }
    mox_value_t *protocol(const char *name) { return outformat_find(state, name); }
    mox_value_t *call(const char *name, const std::vector<mox_value_t *> &args)
    {
        mox_value_t *f = mox_dir_get(stream, name);
        EXPECT_NE(f, nullptr) << name;
        for (mox_value_t *a : args)
            f = mox_closure_bind(f, a, state, false);
        return mox_execute(f, state);
    }
    std::string lasterrstr()
    {
        mox_value_t *v = mox_dir_get(reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "pl")), "lasterrstr");
        const char *t;
        size_t n;
        return v && mox_string_text(v, &t, &n) ? std::string(t, n) : std::string("<none>");
    }
    void clear_error() { errdir_clear(stream_errdir()); }
    std::string text_of(mox_value_t *v)
    {
        mox_sink_t s;
        mox_sink_buffer_init(&s);
        mox_print_value(&s, root, v, 0);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&s, &t, &n);
        std::string out(t, n);
        mox_sink_buffer_release(&s);
        return out;
    }
    std::string stream_text(mox_value_t *st)
    {
        mox_value_t *v = mox_stream_string(st);
        const char *t;
        size_t n;
        return v && mox_string_text(v, &t, &n) ? std::string(t, n) : std::string();
    }

    char *log_text = nullptr;
    size_t log_size = 0;
    mox_dir_t *root = nullptr;
    mox_dir_t *stream = nullptr;
    mox_state_t *state = nullptr;
    tap_t tap{};
    mox_value_t *tap_value = nullptr;
};

TEST_F(StreamSpool, TraceSpoolFinishesThenReports)
{
    mox_value_t *out = mox_stream_new_string();
    mox_value_t *r = call("tspool", {spooler("fake"), tap_value, protocol("logged"), mox_int_new(1), out});
    EXPECT_EQ(r, mox_true);
    EXPECT_EQ(fake.reads[0], 6);
    EXPECT_GE(fake.polls, 6);
    EXPECT_EQ(fake.flow_changes, 1) << "flowing is reported once, when it changes";
    EXPECT_EQ(fake.seen_ports.trace_backend, &fake_backend);
    EXPECT_EQ(fake.seen_ports.analog_backend, nullptr);
    EXPECT_EQ(tap.ports, nullptr) << "the ports record does not outlive the command";
    EXPECT_EQ(stream_text(out), "abcdabcdabcdabcdabcdabcd");
    std::string l = log();
    ASSERT_EQ(l.rfind("finish\n", 0), 0u) << l;
    EXPECT_NE(l.find(":    1.500s (read #6 rx'd 24 bytes) trace complete\n"), std::string::npos) << l;
}

TEST_F(StreamSpool, PausedStreamIsNotReadAndStatusLinesComeAnalogFirst)
{
    fake.paused = "analog";
    mox_value_t *r = call("atspool", {spooler("fake"), tap_value, protocol("logged"), mox_int_new(1),
                                      mox_stream_new_string()});
    EXPECT_EQ(r, mox_true);
    EXPECT_EQ(fake.reads[1], 0) << "a paused stream is not read";
    EXPECT_EQ(fake.reads[0], 6);
    EXPECT_EQ(fake.seen_ports.trace_backend, &fake_backend);
    EXPECT_EQ(fake.seen_ports.analog_backend, &fake_backend);
    std::string l = log();
    size_t finish = l.find("finish\n"), analog = l.find("analog data complete\n"),
           trace = l.find("trace data complete\n");
    ASSERT_NE(finish, std::string::npos) << l;
    ASSERT_NE(analog, std::string::npos) << l;
    ASSERT_NE(trace, std::string::npos) << l;
    EXPECT_LT(finish, analog);
    EXPECT_LT(analog, trace);
}

TEST_F(StreamSpool, PausingAFlowingStreamIntoAFullDiskEndsTheSpool)
{
    fake.paused = "trace";
    fake.pause_from = 4;
    fake.done_after = 20;
    mox_value_t *full = mox_stream_open("/dev/full", 1, 0, 1);
    ASSERT_NE(full, nullptr);
    mox_value_t *r = call("atspool", {spooler("fake"), tap_value, protocol("logged"), mox_int_new(1), full});
    EXPECT_EQ(r, mox_false_value);
    EXPECT_EQ(lasterrstr(), "failed to write all SWO data bytes to output");
    EXPECT_LT(fake.total, 20) << "the spool ends at the pause that found the output failing";
}

TEST_F(StreamSpool, ReadErrorEndsTheLoop)
{
    fake.fail_at = 3;
    fake.done_after = 100;
    mox_value_t *r = call("aspool", {spooler("fake"), tap_value, protocol("logged"), mox_int_new(1),
                                     mox_stream_new_string()});
    EXPECT_EQ(r, mox_false_value);
    EXPECT_EQ(fake.reads[1], 3);
    EXPECT_EQ(lasterrstr(), "read failed");
    std::string l = log();
    EXPECT_NE(l.find("analog data complete - read failed\n"), std::string::npos) << l;
}

TEST_F(StreamSpool, MissingSpoolOperationIsReported)
{
    struct Row {
        const char *command;
        const char *text;
    };
    const Row rows[] = {
        {"tspool", "the current backend does not support trace spooling"},
        {"aspool", "the current backend does not support analog spooling"},
        {"atspool", "the current backend does not support analog and trace spooling"},
    };
    for (const Row &row : rows) {
        clear_error();
        mox_value_t *out = mox_stream_new_string();
        EXPECT_EQ(call(row.command, {spooler("bare"), tap_value, protocol("text"), mox_int_new(1), out}),
                  mox_false_value)
            << row.command;
        EXPECT_EQ(lasterrstr(), row.text);
        EXPECT_EQ(stream_text(out),
                  "summary - 0 samples in 0 ms from 0 to 0 (+0) (0 samples/sec, 0.000 clocks/sample)\n")
            << "the instance is still made and destroyed";
    }
    clear_error();
    EXPECT_EQ(call("asrcadd", {spooler("fake"), mox_int_new(1), mox_int_new(0), mox_int_new(100)}), mox_false_value);
    EXPECT_EQ(lasterrstr(), "the current backend does not support the addition of analog sources");
    clear_error();
    EXPECT_EQ(call("asrcset", {spooler("bare"), mox_int_new(1), mox_int_new(0), mox_int_new(100)}), mox_false_value);
    EXPECT_EQ(lasterrstr(), "the current backend does not support the specificaton of analog sources");
    clear_error();
    EXPECT_EQ(call("asrcstop", {spooler("bare"), mox_int_new(1)}), mox_false_value);
    EXPECT_EQ(lasterrstr(), "the current backend does not allow the closure of all analog sources");
}

TEST_F(StreamSpool, StoppedBackendIsRefusedByEveryCommand)
{
    mox_value_t *be = spooler("fake");
    EXPECT_EQ(text_of(be), "$spooler.fake");
    EXPECT_EQ(call("started", {be}), mox_true);
    EXPECT_EQ(text_of(call("baudset", {be, mox_int_new(1), mox_int_new(9600)})), "4800");
    EXPECT_EQ(call("stop", {be}), &mox_null);
    EXPECT_EQ(text_of(be), "$spooler.CLOSED");
    EXPECT_EQ(call("started", {be}), mox_false_value);

    mox_value_t *one = mox_int_new(1);
    struct Row {
        const char *command;
        std::vector<mox_value_t *> args;
        mox_value_t *result;
    };
    const Row rows[] = {
        {"stop", {be}, &mox_null},
        {"open", {be, &mox_null}, &mox_null},
        {"close", {be, one}, mox_false_value},
        {"baudset", {be, one, one}, &mox_null},
        {"asrcset", {be, one, one, one}, mox_false_value},
        {"asrcadd", {be, one, one, one}, mox_false_value},
        {"asrcstop", {be, one}, mox_false_value},
        {"tspool", {be, tap_value, protocol("null"), one, mox_stream_new_string()}, mox_false_value},
        {"aspool", {be, tap_value, protocol("null"), one, mox_stream_new_string()}, mox_false_value},
        {"atspool", {be, tap_value, protocol("null"), one, mox_stream_new_string()}, mox_false_value},
    };
    for (const Row &row : rows) {
        clear_error();
        EXPECT_EQ(call(row.command, row.args), row.result) << row.command;
        EXPECT_EQ(lasterrstr(), "backend is no longer open") << row.command;
    }
    EXPECT_EQ(fake.total, 0);
    EXPECT_EQ(mox_error_count(state), 0);
}

TEST_F(StreamSpool, ArgumentsAreCheckedFirst)
{
    clear_error();
    testing::internal::CaptureStderr();
    mox_value_t *str = mox_string_new("x", 1);
    EXPECT_EQ(call("close", {spooler("fake"), str}), mox_false_value) << "the port check refuses a string";
    EXPECT_EQ(call("tspool", {spooler("fake"), mox_int_new(1), protocol("null"), mox_int_new(1),
                              mox_stream_new_string()}),
              mox_false_value)
        << "not a tap";
    EXPECT_EQ(call("tspool", {spooler("fake"), tap_value, mox_int_new(1), mox_int_new(1), mox_stream_new_string()}),
              mox_false_value)
        << "not a protocol";
    EXPECT_EQ(call("open", {mox_int_new(1), &mox_null}), &mox_null);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("syntax - <be> <port> - close a backend's open trace port"), std::string::npos) << err;
    EXPECT_EQ(mox_error_count(state), 4);
    EXPECT_EQ(lasterrstr(), "<none>") << "bad arguments leave the error directory alone";
    EXPECT_EQ(fake.total, 0);
}

TEST_F(StreamSpool, PropertiesAndPorts)
{
    mox_value_t *p = call("properties", {spooler("fake")});
    ASSERT_TRUE(mox_is_type(p, &mox_type_dir));
    auto *d = reinterpret_cast<mox_dir_t *>(p);
    EXPECT_EQ(text_of(mox_dir_get(d, "name")), "fake");
    EXPECT_EQ(mox_dir_get(d, "open"), mox_true);
    EXPECT_EQ(mox_dir_get(d, "trace"), mox_true);
    EXPECT_EQ(mox_dir_get(d, "analog"), mox_true);
    EXPECT_EQ(mox_dir_get(d, "analog_trace"), mox_true);
    EXPECT_EQ(mox_dir_get(d, "analog_multisrc"), mox_false_value);
    EXPECT_EQ(text_of(call("open", {spooler("fake"), mox_string_new("port", 4)})), "1");
    EXPECT_EQ(call("close", {spooler("fake"), mox_int_new(1)}), mox_true);

    // A backend without a name prints its record's address.
    bare_backend.name = nullptr;
    EXPECT_EQ(text_of(spooler("bare")).rfind("$spooler.{", 0), 0u);
    EXPECT_EQ(mox_dir_get(stream, "quiet"), mox_false_value);
}

} // namespace

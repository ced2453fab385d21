// stream_tap.cpp - the taps: the `streamtap` value type (a host handle around a tap record,
// the form in which scripts pass taps to `stream.tspool`, `stream.aspool` and
// `stream.atspool`), the `stream.tap` constructors, and `stream.period`, which runs a trace
// spool with a tap of its own to measure the interval between SWV bursts.
#include "pltool_exe/stream_tap.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "mox/host_clock.h"
#include "pltool_exe/cmdctrl.h"
#include "pltool_exe/errdir.h"
#include "pltool_exe/outformat.h"
#include "pltool_exe/stream_dir.h"

namespace {

mox_type_t streamtap_type_record;
mox_type_t *streamtap_type = nullptr;

// One tap with what its callbacks keep. A `cmdctrl` tap owns its state and, when it made
// one, its reply sink; its handler writes through `reply`, so each tap answers on its own.
struct TapRecord {
    tap_t tap{};
    int64_t wait_ms = 0;
    cmdctrl_state_t *cmdctrl = nullptr;
    mox_value_t *input = nullptr;  // the command stream, kept alive with the tap
    mox_sink_t *reply = nullptr;
    bool own_reply = false;
};

void free_tap(void **ptr)
{
    if (!ptr || !*ptr)
        return;
    auto *r = static_cast<TapRecord *>(*ptr);
    if (r->own_reply && r->reply)
        mox_sink_free(&r->reply);
    delete r->cmdctrl;
    delete r;
    *ptr = nullptr;
}

int64_t now_us()
{
    int64_t t = 0;
    clock_now_us(&t);
    return t;
}

// The collector reaches a `cmdctrl` tap's command stream through the tap, so the stream
// lives as long as a tap that reads from it.
void mark_tap(mox_value_t *value, uint32_t epoch)
{
    uint8_t open = 0;
    auto *r = static_cast<TapRecord *>(mox_handle_get(value, &open));
    if (open && r && r->input)
        mox_mark(r->input, epoch);
}

FILE *status_file(FILE *when_loud) { return stream_quiet() ? nullptr : when_loud; }

bool never_done(void *, const stream_backend_t *, const char *, uint64_t, uint64_t, bool, uint32_t, int64_t)
{
    return false;
}

bool done_when_flow_stops(void *, const stream_backend_t *, const char *, uint64_t, uint64_t, bool flowing,
                          uint32_t bytes, int64_t)
{
    return bytes > 0 && !flowing;
}

bool done_after_ms(void *data, const stream_backend_t *, const char *, uint64_t, uint64_t, bool, uint32_t,
                   int64_t elapsed_ms)
{
    return elapsed_ms >= *static_cast<int64_t *>(data);
}

mox_value_t *syntax_nul(mox_state_t *st, mox_value_t *self)
{
    mox_report_syntax(st, self);
    return &mox_null;
}

// A new record with the tap filled: verbose and time-stamped, reporting flow changes.
TapRecord *new_record(tap_check_fn done, bool uses_data, FILE *status)
{
    auto *r = new (std::nothrow) TapRecord;
    if (!r)
        return nullptr;
    tap_init(&r->tap, done, uses_data ? &r->wait_ms : nullptr, nullptr, nullptr, tap_report_flow, nullptr, nullptr,
             nullptr, true, true, status);
    return r;
}

mox_value_t *tap_value(TapRecord *r)
{
    if (!r)
        return &mox_null;
    mox_value_t *v = tap_value_new(&r->tap, free_tap);
    if (!v) {
        void *p = r;
        free_tap(&p);
        return &mox_null;
    }
    return v;
}

mox_value_t *cmd_on(mox_value_t *, mox_state_t *)
{
    return tap_value(new_record(never_done, false, status_file(stdout)));
}

mox_value_t *cmd_noflow(mox_value_t *, mox_state_t *)
{
    return tap_value(new_record(done_when_flow_stops, false, status_file(stderr)));
}

mox_value_t *cmd_wait_ms(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *ms = mox_arg(st, 1);
    if (!ms || !mox_is_type(ms, &mox_type_int))
        return syntax_nul(st, self);
    TapRecord *r = new_record(done_after_ms, true, status_file(stderr));
    if (r)
        r->wait_ms = mox_int_value(ms);
    return tap_value(r);
}

mox_value_t *cmd_cmdctrl(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *input = mox_arg(st, 1);
    mox_source_t *src = nullptr;
    mox_sink_t *sink = nullptr;
    if (!mox_stream_source(input, &src) || !src)
        return syntax_nul(st, self);
    mox_stream_sink(input, &sink);
    auto *r = new (std::nothrow) TapRecord;
    if (!r)
        return &mox_null;
    r->cmdctrl = new (std::nothrow) cmdctrl_state_t;
    r->reply = sink ? sink : mox_sink_new_file(stderr);
    r->own_reply = sink == nullptr;
    if (!r->cmdctrl || !r->reply) {
        void *p = r;
        free_tap(&p);
        return &mox_null;
    }
    r->input = input;
    cmdctrl_state_init(r->cmdctrl, src, cmdctrl_command, &r->reply);
    tap_init(&r->tap, cmdctrl_done, r->cmdctrl, cmdctrl_pause, r->cmdctrl, tap_report_flow, nullptr, cmdctrl_poll,
             r->cmdctrl, true, true, status_file(stdout));
    return tap_value(r);
}

// ---- stream.period ---------------------------------------------------------------------

struct Bursts {
    int64_t wait_ms = 0;
    bool started = false;
    int64_t last_start = 0;
    int64_t total_ms = 0;
    int count = 0;
};

void period_count_burst(void *data, const stream_backend_t *, const char *, bool flowing, FILE *, int64_t elapsed_ms,
                        const uint32_t counters[4], uint32_t)
{
    auto *b = static_cast<Bursts *>(data);
    if (!flowing)
        return;
    int64_t now = now_us();
    if (b->started) {
        b->total_ms += (now - b->last_start) / 1000;
        ++b->count;
        std::fprintf(stderr, "%s: %4ld.%03lds reading %d (#%d)\n", mox_codeid(), static_cast<long>(elapsed_ms / 1000),
                     static_cast<long>(elapsed_ms % 1000), b->count, static_cast<int>(counters[0] + counters[1]));
    }
    b->started = true;
    b->last_start = now;
}

mox_value_t *cmd_period(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *bev = mox_arg(st, 1), *port = mox_arg(st, 2), *ms = mox_arg(st, 3);
    if (!ms || !mox_is_type(ms, &mox_type_int))
        return syntax_nul(st, self);
    mox_value_t *pcol = outformat_find(st, "null");
    stream_backend_t *be = nullptr;
    const char *unusable = nullptr;
    if (!backend_from_value(bev, &unusable, &be))
        return syntax_nul(st, self);
    if (unusable) {
        errdir_set_text(stream_errdir(), unusable);
        return &mox_null;
    }
    if (be->port_check && !be->port_check(port))
        return syntax_nul(st, self);
    if (!be->trace_spool) {
        errdir_set_text(stream_errdir(), "the current backend does not support trace spooling");
        return &mox_null;
    }
    outformat_inst_t *inst = nullptr;
    if (!outformat_create(pcol, &inst))
        return &mox_null;
    Bursts bursts;
    bursts.wait_ms = mox_int_value(ms);
    tap_t tap;
    tap_init(&tap, done_after_ms, &bursts.wait_ms, nullptr, nullptr, period_count_burst, &bursts, nullptr, nullptr,
             true, true, stderr);
    spool_ports_t ports{be, port, nullptr, nullptr};
    tap_set_ports(&tap, &ports);
    const char *err = be->trace_spool(st, port, &tap, inst, nullptr);
    outformat_destroy(pcol, inst, nullptr);
    if (err) {
        errdir_set_text(stream_errdir(), err);
        return &mox_null;
    }
    if (bursts.count > 0)
        return mox_int_new(bursts.total_ms / bursts.count);
    std::fprintf(stderr, "%s: no SWV data samples collected\n", mox_codeid());
    return &mox_null;
}

struct Command {
    const char *name;
    const char *help;
    mox_fn_cb fn;
    int arity;
};

const Command kTapCommands[] = {
    {"on", "- create a tap that is always on", cmd_on, 0},
    {"noflow", "- create a tap that turns off when data stops flowing", cmd_noflow, 0},
    {"wait_ms", "<ms> - create a tap that turns off after <ms> ms", cmd_wait_ms, 1},
    {"cmdctrl", "<input> - create a tap controlled by commands on <input>", cmd_cmdctrl, 1},
};

} // namespace

void tap_report_flow(void *, const stream_backend_t *, const char *name, bool flowing, FILE *status,
                     int64_t elapsed_ms, const uint32_t counters[4], uint32_t bytes)
{
    if (!status)
        return;
    std::fprintf(status, "%s: %4ld.%03lds (read #%d rx'd %u bytes) %s data is %sflowing\n", mox_codeid(),
                 static_cast<long>(elapsed_ms / 1000), static_cast<long>(elapsed_ms % 1000),
                 static_cast<int>(counters[0] + counters[1]), bytes, name ? name : "", flowing ? "" : "not ");
    std::fflush(status);
}

bool stream_tap_register(mox_state_t *state, mox_dir_t *stream, const char *name)
{
    streamtap_type = mox_handle_type_init(&streamtap_type_record, mox_type_new_id(), "streamtap");
    if (!streamtap_type)
        return false;
    streamtap_type->mark_fn = mark_tap;
    mox_basetype_add(state, streamtap_type);
    mox_dir_t *dir = stream && name ? mox_dir_new() : nullptr;
    if (!dir || !mox_add_dir(stream, name, dir))
        return false;
    bool ok = true;
    for (const Command &c : kTapCommands)
        ok = mox_add_fn(dir, c.name, c.help, c.fn, c.arity) != nullptr && ok;
    ok = mox_add_fn(stream, "period", "<be> <port> <ms> - ave period (in ms) between SWV bursts", cmd_period, 3) !=
             nullptr &&
         ok;
    return ok;
}

void stream_tap_cleanup(mox_state_t *) {}

mox_value_t *tap_value_new(tap_t *tap, void (*close)(void **tap))
{
    return streamtap_type && tap ? mox_handle_new(tap, streamtap_type, close) : nullptr;
}

bool tap_from_value(mox_value_t *value, tap_t **tap)
{
    if (tap)
        *tap = nullptr;
    if (!value || !streamtap_type || !mox_is_type(value, streamtap_type))
        return false;
    uint8_t open = 0;
    auto *t = static_cast<tap_t *>(mox_handle_get(value, &open));
    if (!open || !t)
        return false;
    if (tap)
        *tap = t;
    return true;
}

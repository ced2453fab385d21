// stream_spool.cpp - the tap helpers and the spool loop: the rules every backend follows
// while it moves trace bytes or analog samples into an output protocol.
#include "pltool_exe/stream_spool.h"

#include <cstring>

#include "mox/host_clock.h"

const char SPOOL_INTERRUPTED[] = "spool interrupted";

void tap_init(tap_t *tap, tap_check_fn done, void *done_data, tap_check_fn pause, void *pause_data, tap_flow_fn flow,
              void *flow_data, tap_poll_fn poll, void *poll_data, bool verbose, bool timestamps, FILE *status)
{
    if (!tap)
        return;
    tap->done = done;
    tap->done_data = done_data;
    tap->pause = pause;
    tap->pause_data = pause_data;
    tap->flow = flow;
    tap->flow_data = flow_data;
    tap->poll = poll;
    tap->poll_data = poll_data;
    tap->verbose = verbose;
    tap->timestamps = timestamps;
    tap->status = status;
    tap->set_ports = tap_set_ports;
    tap->ports = nullptr;
}

void tap_set_ports(tap_t *tap, spool_ports_t *ports)
{
    if (tap)
        tap->ports = ports;
}

void stream_progress_init(stream_progress_t *p)
{
    if (!p)
        return;
    p->bytes = 0;
    p->elapsed = 0;
    std::memset(p->counters, 0, sizeof p->counters);
    p->name = nullptr;
    p->backend = nullptr;
    p->active = false;
    p->flowing = false;
    p->waiting = true;
    p->last_sequence = -1;
    p->next_offset = 0;
}

namespace {

uint64_t pair(uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(hi) << 32 | lo; }

bool check(tap_check_fn fn, void *data, stream_progress_t *p)
{
    return fn(data, p->backend, p->name, pair(p->counters[0], p->counters[1]), pair(p->counters[2], p->counters[3]),
              p->flowing, p->bytes, p->elapsed);
}

} // namespace

bool tap_check_done(tap_t *tap, stream_progress_t *p)
{
    return tap && p && tap->done && check(tap->done, tap->done_data, p);
}

bool tap_check_paused(tap_t *tap, stream_progress_t *p)
{
    return tap && p && tap->pause && check(tap->pause, tap->pause_data, p);
}

void tap_set_flowing(tap_t *tap, stream_progress_t *p, bool flowing)
{
    if (!tap || !p || p->flowing == flowing)
        return;
    if (tap->flow)
        tap->flow(tap->flow_data, p->backend, p->name, flowing, tap->status, p->elapsed, p->counters, p->bytes);
    p->flowing = flowing;
}

void tap_poll(tap_t *tap, mox_state_t *state, outformat_hook_t *marker)
{
    if (tap && tap->poll)
        tap->poll(tap->poll_data, tap->ports, tap->status, state, marker);
}

void tap_print_status(tap_t *tap, stream_progress_t *p, const char *detail, const char *what)
{
    if (!tap || !tap->status || !p)
        return;
    std::fprintf(tap->status, "%s: %4ld.%03lds (read #%d rx'd %u bytes) %s%s%s\n", mox_codeid(),
                 static_cast<long>(p->elapsed / 1000), static_cast<long>(p->elapsed % 1000),
                 static_cast<int>(p->counters[0] + p->counters[1]), p->bytes, what ? what : "", detail ? " - " : "",
                 detail ? detail : "");
    std::fflush(tap->status);
}

const char *stream_spool_run(mox_state_t *state, tap_t *tap, outformat_inst_t *inst, mox_sink_t *sink,
                             spool_stream_t *streams, int count)
{
    if (!tap || !inst || !streams || count <= 0)
        return nullptr;
    if (inst->bind)
        inst->bind(inst->io_user, sink);
    int64_t now = 0;
    clock_now_us(&now);
    for (int i = 0; i < count; ++i) {
        stream_progress_t *p = &streams[i].progress;
        const char *name = p->name;
        stream_progress_init(p);
        p->name = name;
        if (tap->ports)
            p->backend = std::strcmp(name ? name : "", "trace") == 0 ? tap->ports->trace_backend
                                                                     : tap->ports->analog_backend;
        p->start = now;
    }
    const char *err = nullptr;
    for (bool done = false; !done && !err;) {
        if (mox_signal_pending()) {
            err = SPOOL_INTERRUPTED;
            break;
        }
        tap_poll(tap, state, &inst->marker);
        for (int i = 0; i < count && !err; ++i) {
            stream_progress_t *p = &streams[i].progress;
            if (tap_check_paused(tap, p)) {
                // An output that cannot take what was written ends the spool.
                if (p->flowing && sink && !mox_sink_flush(sink))
                    err = OUTFORMAT_SHORT_WRITE;
                tap_set_flowing(tap, p, false);
                continue;
            }
            if (streams[i].read)
                err = streams[i].read(streams[i].data, p, inst, sink);
        }
        for (int i = 0; i < count && !err && !done; ++i)
            done = tap_check_done(tap, &streams[i].progress);
    }
    const char *finish_err = inst->finish ? inst->finish(inst->io_user) : nullptr;
    if (!err)
        err = finish_err;
    for (int i = 0; i < count; ++i)
        tap_print_status(tap, &streams[i].progress, err, streams[i].what);
    return err;
}

// hollinserv.cpp - SWO trace through the probe server: the baud set as three SWV requests,
// and the spool loop that drains SWV_DATA replies into an output protocol. The loop runs
// flat out while bytes flow and backs off to short and then long sleeps while the trace
// is idle, so that an idle probe costs the server little.
#include "pltool_exe/hollinserv.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "mox/host_clock.h"
#include "pltool_exe/errdir.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/pl_server.h"
#include "pltool_exe/rpc_client.h"
#include "pltool_exe/stream_dir.h"

namespace {

const char kInvalidProbe[] = "invalid probe identification";
const char kUnknownCode[] = "(Unknown return code)";
constexpr unsigned kReadMax = 4096;
constexpr int kShortBackoffAfter = 3;    // empty passes before 10 ms sleeps
constexpr int kLongBackoffAfter = 100;   // empty passes before 200 ms sleeps
constexpr int kSwvCaptureBit = 1 << 0;
constexpr int kSwvStreamErrorBit = 1 << 6;
constexpr int kSwvOverrunBit = 1 << 7;

stream_backend_t g_backend;


int64_t now_us()
{
    int64_t t = 0;
    clock_now_us(&t);
    return t;
}

int64_t ms_since(int64_t start) { return (now_us() - start) / 1000; }

// One SWV request with the probe index in word 1 and `w4` in word 4.
int swv_request(std::uint32_t op, int probe, int w4, rpc_results_t* results)
{
    const int args[5] = {probe, 0, 0, w4, 0};
    int status = rpc_call_resync(op, -1, args, 0, nullptr, results, nullptr);
    pl_set_status(status);
    return status;
}

}  // namespace

const char* hollinserv_last_error = kInvalidProbe;

bool hollinserv_port_check(mox_value_t* port) { return mox_type_check(port, &mox_type_int); }

const char* hollinserv_close(mox_value_t*) { return nullptr; }

const char* hollinserv_baudset(mox_value_t* port, int baud, uint32_t* baud_set)
{
    if (!port || !mox_is_type(port, &mox_type_int) || mox_int_value(port) == -1) {
        hollinserv_last_error = kInvalidProbe;
        return kInvalidProbe;
    }
    int probe = static_cast<int>(mox_int_value(port));
    rpc_results_t results{};
    int status = SERVER_ABSENT;
    if (!rpc_is_connected()) {
        pl_set_status(status);
    } else if ((status = swv_request(RPC_SWV_MODE, probe, 1, &results)) == 0 &&
               (status = swv_request(RPC_SWV_TRANSPORT, probe, 1, &results)) == 0 &&
               (status = swv_request(RPC_SWV_BAUDRATE, probe, baud, &results)) == 0) {
        if (baud_set)
            *baud_set = results.r[3];
    }
    hollinserv_last_error = status == 0 ? nullptr : status_text(status, kUnknownCode);
    return hollinserv_last_error;
}

const char* hollinserv_trace_spool(mox_state_t* state, mox_value_t* port, tap_t* tap, outformat_inst_t* inst,
                                   mox_sink_t* sink)
{
    if (!tap || !inst)
        return kInvalidProbe;
    // 1. The probe index; the server refuses reads for anything else.
    std::uint32_t probe = port && mox_is_type(port, &mox_type_int) ? static_cast<std::uint32_t>(mox_int_value(port))
                                                                     : static_cast<std::uint32_t>(-1);
    // 2. The output.
    if (inst->bind)
        inst->bind(inst->io_user, sink);
    // 3. Progress.
    stream_progress_t p;
    stream_progress_init(&p);
    p.name = "trace";
    p.backend = tap->ports ? tap->ports->trace_backend : nullptr;
    p.start = now_us();
    tap_set_flowing(tap, &p, false);

    static std::uint8_t buffer[kReadMax];
    int status = 0;
    int bits = 0;
    unsigned got = 0;
    int idle_passes = 0;
    bool first_pass = true;
    bool loud = tap->status && tap->verbose;
    // The interpreter's sleep: it wakes early once a signal is recorded.
    mox_sleep_hook_t sleep_ms = state ? mox_state_sleep_hook(state) : nullptr;
    if (!sleep_ms)
        sleep_ms = mox_sleep_ms;
    const char* interrupted = nullptr;
    for (;;) {
        // A signal (Ctrl-C) ends the spool before the next pass; the interpreter handles it.
        if (mox_signal_pending()) {
            interrupted = SPOOL_INTERRUPTED;
            break;
        }
        // a. Back-off.
        if (idle_passes > kLongBackoffAfter)
            sleep_ms(200);
        else if (idle_passes > kShortBackoffAfter)
            sleep_ms(10);
        // b. Commands.
        tap_poll(tap, state, &inst->marker);
        // c. Paused: nothing read, nothing counted.
        if (tap_check_paused(tap, &p)) {
            if (p.flowing && sink)
                mox_sink_flush(sink);
            tap_set_flowing(tap, &p, false);
        } else {
            // d. Read.
            status = swv_data_read(probe, buffer, kReadMax, &got, &bits);
            if (got > kReadMax) {
                status = TRACE_READXS;
                break;
            }
            if (status != 0 && (status < TRACE_INACTIVE || status > TRACE_BUFFER_OVERRUN))
                break;
            // e. Activity.
            if (got == 0 && !(bits & kSwvCaptureBit)) {
                if (status == 0)
                    status = TRACE_INACTIVE;
            } else {
                if (status == TRACE_INACTIVE)
                    status = 0;
                if (!p.active) {
                    p.active = true;
                    if (loud && !first_pass) {
                        int64_t ms = ms_since(p.start);
                        std::fprintf(tap->status, "%s: trace now active (after %ld.%03lds wait)\n", mox_codeid(),
                                     static_cast<long>(ms / 1000), static_cast<long>(ms % 1000));
                    }
                    if (tap->verbose)
                        p.start = now_us();
                }
            }
            // f. Stream errors reported by the probe.
            struct {
                int bit;
                int code;
                const char* what;
            } const errors[] = {{kSwvStreamErrorBit, TRACE_STREAM_ERROR, "trace stream error"},
                                {kSwvOverrunBit, TRACE_BUFFER_OVERRUN, "trace buffer overrun"}};
            for (const auto& e : errors) {
                if (!(bits & e.bit))
                    continue;
                if (tap->status) {
                    int64_t ms = ms_since(p.start);
                    std::fprintf(tap->status, "%s: %4ld.%03lds (read #%d rx'd %u bytes) %s\n", mox_codeid(),
                                 static_cast<long>(ms / 1000), static_cast<long>(ms % 1000),
                                 static_cast<int>(p.counters[0] + p.counters[1]), p.bytes, e.what);
                    std::fflush(tap->status);
                }
                if (status == 0 || status == TRACE_INACTIVE)
                    status = e.code;
            }
            // g. The bytes.
            if (!p.active) {
                if (first_pass && loud) {
                    std::printf("%s: waiting for trace stream to become active...\n", mox_codeid());
                    std::fflush(stdout);
                }
            } else {
                p.elapsed = ms_since(p.start);
                if (got > 0) {
                    ++p.counters[0];
                    if (tap->timestamps && p.bytes == 0)
                        p.start = now_us();
                    uint64_t written = 0;
                    const char* err =
                        inst->trace_write ? inst->trace_write(inst->trace_user, buffer, got, &written) : nullptr;
                    if (!inst->trace_write)
                        written = got;
                    if (err || written < got) {
                        if (status == 0 || status == TRACE_INACTIVE)
                            status = TRACE_WRITE_FAIL;
                    }
                    p.bytes += static_cast<uint32_t>(written);
                    tap_set_flowing(tap, &p, true);
                } else if (p.flowing) {
                    // The clock keeps running until the first byte: restarting it on every
                    // empty pass would keep a time-limited tap from ever ending.
                    tap_set_flowing(tap, &p, false);
                }
            }
            first_pass = false;
            // Taps that stop after a time see it pass while the trace waits to start.
            if (!p.active)
                p.elapsed = ms_since(p.start);
            if (p.flowing)
                idle_passes = 0;
            else
                ++idle_passes;
        }
        // h. End checks.
        if (status != 0 && status != TRACE_INACTIVE)
            break;
        if (tap_check_done(tap, &p))
            break;
    }
    // 5. The end.
    if (inst->finish)
        inst->finish(inst->io_user);
    if (interrupted) {
        tap_print_status(tap, &p, interrupted, "trace complete");
        return interrupted;
    }
    if (status == 0) {
        tap_print_status(tap, &p, nullptr, "trace complete");
        return nullptr;
    }
    const char* text = status_text(status, kUnknownCode);
    tap_print_status(tap, &p, text, "trace complete");
    if (status == TRACE_INACTIVE && loud)
        std::fprintf(stderr, "%s: internal error - exiting with inactive trace when waiting for active\n",
                     mox_codeid());
    return text;
}

void hollinserv_register(mox_state_t* state)
{
    std::memset(&g_backend, 0, sizeof g_backend);
    g_backend.port_check = hollinserv_port_check;
    g_backend.open_port = hollinserv_open;
    g_backend.close_port = hollinserv_close;
    g_backend.set_baud = hollinserv_baudset;
    g_backend.trace_spool = hollinserv_trace_spool;
    spooler_add_backend(state, "hollinserv", &g_backend, nullptr);
}

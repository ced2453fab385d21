// stream_spool.h - the spooler's records: a backend (one way of reaching a probe's trace
// and analog data), the tap that decides when a spool stops and reports on it, the
// backend/port record a spool hands to its tap, and the progress record of each stream.
// Also the loop every backend spool follows, so that each backend supplies only its read
// step.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mox/mox.h"
#include "pltool_exe/analog_source.h"
#include "pltool_exe/outformat.h"

struct stream_backend_t;
struct tap_t;

// A backend spool operation: (interpreter, port, tap, output instance, output sink) ->
// error text; returns when the tap says done or an error ends the spool.
typedef const char *(*stream_spool_fn)(mox_state_t *state, mox_value_t *port, tap_t *tap, outformat_inst_t *inst,
                                       mox_sink_t *sink);
// Called once per analog source the probe reports, and once per trigger.
typedef void (*stream_source_cb)(void *user, int index, analog_source_info_t *info);
typedef void (*stream_trigger_cb)(void *user, int id, const analog_trigger_info_t *info);

// The 16 slots of a backend, in this order; a slot may be null. Every operation returns
// null for success or a message text.
struct stream_backend_t {
    const char *name;
    bool (*port_check)(mox_value_t *port);
    const char *(*open_port)(mox_value_t **port, const char *name);
    const char *(*close_port)(mox_value_t *port);
    const char *(*get_baud_range)(mox_value_t *port, uint32_t *base, uint32_t *max);
    const char *(*set_baud)(mox_value_t *port, int baud, uint32_t *baud_set);
    stream_spool_fn trace_spool;
    const char *(*source_info)(mox_state_t *state, mox_value_t *port, stream_source_cb cb, void *user);
    const char *(*source_set)(mox_state_t *state, mox_value_t *port, int id, int hz);
    const char *(*source_add)(mox_state_t *state, mox_value_t *port, int id, int hz);
    const char *(*sources_stop)(mox_state_t *state, mox_value_t *port);
    const char *(*trigger_info)(mox_state_t *state, mox_value_t *port, stream_trigger_cb cb, void *user);
    const char *(*trigger_set)(mox_state_t *state, mox_value_t *port, uint32_t mask, uint32_t *result);
    const char *(*trigger_clear)(mox_state_t *state, mox_value_t *port, uint32_t mask, uint32_t *result);
    stream_spool_fn analog_spool;
    stream_spool_fn analog_trace_spool;
};

// The backends and ports of a running spool: trace pair, then analog pair (null when the
// spool has no such stream).
struct spool_ports_t {
    const stream_backend_t *trace_backend;
    mox_value_t *trace_port;
    const stream_backend_t *analog_backend;
    mox_value_t *analog_port;
};

// Done and pause callbacks: (data, backend, stream name, read counters 0-1 and 2-3 as two
// 64-bit words (first counter in the low half), flowing, bytes, elapsed ms) -> bool.
typedef bool (*tap_check_fn)(void *data, const stream_backend_t *backend, const char *name, uint64_t counters01,
                             uint64_t counters23, bool flowing, uint32_t bytes, int64_t elapsed_ms);
// Flow callback: (data, backend, stream name, new state, status output, elapsed ms, read
// counters, bytes).
typedef void (*tap_flow_fn)(void *data, const stream_backend_t *backend, const char *name, bool flowing,
                            FILE *status, int64_t elapsed_ms, const uint32_t counters[4], uint32_t bytes);
// Poll callback: (data, ports, status output, interpreter, the instance's marker operation).
typedef void (*tap_poll_fn)(void *data, spool_ports_t *ports, FILE *status, mox_state_t *state,
                            outformat_hook_t *marker);

struct tap_t {
    tap_check_fn done;
    void *done_data;
    tap_check_fn pause;
    void *pause_data;
    tap_flow_fn flow;
    void *flow_data;
    tap_poll_fn poll;
    void *poll_data;
    bool verbose;
    bool timestamps;
    FILE *status; // null: silent
    void (*set_ports)(tap_t *tap, spool_ports_t *ports);
    spool_ports_t *ports;
};

// One stream of a running spool.
struct stream_progress_t {
    uint32_t bytes;         // bytes handed to the output protocol
    int64_t elapsed;        // milliseconds since start
    uint32_t counters[4];   // read counters of the backend's read step
    const char *name;       // "trace" or "analog"
    const stream_backend_t *backend;
    int64_t start;          // wall-clock microseconds
    bool active;            // the first data arrived
    bool waiting;           // no read tried yet
    bool flowing;           // last state reported to the tap
    int last_sequence;      // SWO trace: last sequence number, -1 none yet
    int next_offset;        // SWO trace: next expected data offset
};

void tap_init(tap_t *tap, tap_check_fn done, void *done_data, tap_check_fn pause, void *pause_data, tap_flow_fn flow,
              void *flow_data, tap_poll_fn poll, void *poll_data, bool verbose, bool timestamps, FILE *status);
void tap_set_ports(tap_t *tap, spool_ports_t *ports);

void stream_progress_init(stream_progress_t *p);

bool tap_check_done(tap_t *tap, stream_progress_t *p);
bool tap_check_paused(tap_t *tap, stream_progress_t *p);
void tap_set_flowing(tap_t *tap, stream_progress_t *p, bool flowing);
void tap_poll(tap_t *tap, mox_state_t *state, outformat_hook_t *marker);
// "<program>: <s>.<ms>s (read #<n> rx'd <bytes> bytes) <what>[ - <detail>]" on the tap's
// status output, when it has one.
void tap_print_status(tap_t *tap, stream_progress_t *p, const char *detail, const char *what);

// One stream of the spool loop: its progress record, the text of its status line, and the
// backend's read step, which reads once into the output instance and returns an error
// text that ends the spool (null to go on).
struct spool_stream_t {
    stream_progress_t progress;
    const char *what;
    const char *(*read)(void *data, stream_progress_t *progress, outformat_inst_t *inst, mox_sink_t *sink);
    void *data;
};

// The error text of a spool that a signal (Ctrl-C) ended: every spool loop looks for a
// signal the interpreter recorded before each pass, and the interpreter then handles it.
extern const char SPOOL_INTERRUPTED[];

// The spool loop shared by the backends, after they resolved their port: binds the
// instance to the sink, starts each stream's progress (name and `what` from the caller,
// backend from the tap's ports), polls the tap, reads every stream that is not paused until
// the tap says done, a read fails or a signal is recorded, then finishes the instance and
// prints one status line per stream in the order given. Returns the error text or null;
// the caller detaches.
const char *stream_spool_run(mox_state_t *state, tap_t *tap, outformat_inst_t *inst, mox_sink_t *sink,
                             spool_stream_t *streams, int count);

// stream_tap.h - taps as script values: the `streamtap` value type that carries a tap into
// the spool commands, and the registration of the `stream.tap` directory, where the tap
// constructors live.
#pragma once

#include "mox/mox.h"
#include "pltool_exe/stream_spool.h"

// Registers the `streamtap` type and makes the directory `name` in `stream`.
bool stream_tap_register(mox_state_t *state, mox_dir_t *stream, const char *name);
void stream_tap_cleanup(mox_state_t *state);
// A `streamtap` value over the tap; `close` frees it when the value is closed or collected.
mox_value_t *tap_value_new(tap_t *tap, void (*close)(void **tap));
// The tap of an open `streamtap` value; false (tap null) for another value or a closed one.
bool tap_from_value(mox_value_t *value, tap_t **tap);
// The flow report of the taps: one status line per change of the flowing state.
void tap_report_flow(void *data, const stream_backend_t *backend, const char *name, bool flowing, FILE *status,
                     int64_t elapsed_ms, const uint32_t counters[4], uint32_t bytes);

// outformat.h - output protocols: what a spool writes into its output stream. A protocol
// (`outformat_t`) is picked by scripts from the root directory `protocol`; each spool makes
// an instance of it (`outformat_inst_t`), whose operations the backends call with what
// they read, and destroys it when the spool ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/analog_source.h"

// Raw bytes out: (user, bytes, length, written) -> error text or null.
typedef const char *(*outformat_bytes_fn)(void *user, const void *bytes, size_t len, uint64_t *written);

// A write operation with its user data; the marker operation reaches taps in this form.
struct outformat_hook_t {
    outformat_bytes_fn write;
    void *user;
};

struct outformat_inst_t {
    // 1. sink binding, raw output and the end of a spool loop
    void (*bind)(void *user, mox_sink_t *sink);
    outformat_bytes_fn write;
    const char *(*finish)(void *user);
    void *io_user;
    // 2-5. analog records, with the spool's output sink
    const char *(*sample)(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, uint64_t time,
                          uint32_t value);
    void *sample_user;
    const char *(*average)(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, uint64_t time,
                           uint32_t count, uint64_t sum, uint32_t min, uint32_t max);
    void *average_user;
    const char *(*trigger)(mox_sink_t *sink, void *user, uint64_t time, uint32_t event);
    void *trigger_user;
    const char *(*block_end)(mox_sink_t *sink, void *user, const analog_source_slot_t *slot,
                             const char *error_so_far);
    void *block_end_user;
    // 6. trace bytes, untimed and time-stamped
    outformat_bytes_fn trace_write;
    const char *(*trace_write_timed)(void *user, const void *bytes, size_t len, uint64_t time, uint32_t value,
                                     uint64_t *written);
    void *trace_user;
    // 7. markers: a pointer to a u32 value and length 4
    outformat_hook_t marker;
    // 8. the protocol's own state
    void *state;
};

struct outformat_t {
    const char *name;
    outformat_inst_t *(*create)(void);                       // null when out of memory
    void (*destroy)(mox_sink_t *sink, outformat_inst_t *inst); // frees the instance
};

// The protocols this module provides, in registration order.
extern const outformat_t outformat_null, outformat_swobin, outformat_text, outformat_binprot;

// Creates `protocol` at the root and the `outformat` value type, and adds the four
// protocols. False when the directory or the type cannot be made.
bool outformat_register(mox_state_t *state);
// Adds a protocol value under its name in `protocol` (nothing when that is missing).
bool outformat_add(mox_state_t *state, const outformat_t *format);
// The protocol value of that name, or null.
mox_value_t *outformat_find(mox_state_t *state, const char *name);
// An instance of the protocol value; false for another type, a closed value or a failed
// create.
bool outformat_create(mox_value_t *protocol, outformat_inst_t **out);
// Destroys the instance through its protocol (when the value is open); `sink` receives
// what the protocol still has to write.
void outformat_destroy(mox_value_t *protocol, outformat_inst_t *inst, mox_sink_t *sink);

// Text of a short write to the output sink.
extern const char OUTFORMAT_SHORT_WRITE[];
// The raw writer: all bytes through the sink, `written` the count it took; without a sink
// everything is accepted.
const char *outformat_raw_write(mox_sink_t *sink, const void *bytes, size_t len, uint64_t *written);

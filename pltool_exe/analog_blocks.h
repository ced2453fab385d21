// Analog sample blocks of the trace and power probes: the per-connection source records
// the decoders read, and the three decoders of a block (into output-protocol calls while
// spooling, into interpreter values, and undecoded), with the framing walk of a reply.
// Blocks are decoded in place in the connection's receive buffer; nothing is allocated per
// sample while spooling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/analog_source.h"
#include "pltool_exe/hid_pool.h"
#include "pltool_exe/outformat.h"

constexpr int ANALOG_SOURCES = 16;

// Header types.
enum : uint8_t {
    ANALOG_NODATA = 30,
    ANALOG_XNODATA = 32,
    ANALOG_AVEDATA12 = 94,
    ANALOG_XAVEDATA16 = 96,
    ANALOG_XAVEDATA16PAIR = 97,
    ANALOG_DATA12 = 158,
    ANALOG_XDATA16 = 160,
    ANALOG_XDATA16PAIR = 161,
    ANALOG_XTRIGGEREV = 162,
};

// One HID connection's analog sources, kept in a process-wide list by the protocol layer.
struct analog_handle_state_t {
    analog_handle_state_t *next;
    int conn_id;
    analog_source_slot_t slots[ANALOG_SOURCES];
};

// The defaults of a source's information before the probe fills it.
void analog_source_info_default(analog_source_info_t *info);
// All sources inactive, info invalid and defaulted, rate 0; slot i keeps number i.
void analog_handle_state_reset(analog_handle_state_t *state);

struct analog_decode_ctx_t {
    analog_handle_state_t *state;  // the connection's sources
    hid_clock_t *clock;            // the connection's probe clock
    mox_sink_t *sink;              // the spool's output sink (output-protocol decoding)
    analog_source_slot_t product;  // the reporting record of a point-share product
};

// (target, header type, payload, payload length, context) -> error text or null. The target
// is an `outformat_inst_t` for the first, a result vector (`mox_dir_t`) for the others.
typedef const char *(*analog_decoder_fn)(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                         analog_decode_ctx_t *ctx);
const char *analog_block_to_outformat(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                      analog_decode_ctx_t *ctx);
const char *analog_block_to_values(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                   analog_decode_ctx_t *ctx);
const char *analog_block_to_values_x(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                     analog_decode_ctx_t *ctx);
const char *analog_block_raw(void *target, uint8_t type, const uint8_t *payload, size_t len,
                             analog_decode_ctx_t *ctx);

// The name of a header type in the `hdr` table, or null.
const char *analog_header_name(uint8_t type);

// Source-check texts of the decoders (compared by identity).
extern const char ANALOG_AVE12_UNKNOWN[];    // "12-bit averages sample source not recognized"
extern const char ANALOG_AVE12_INACTIVE[];   // "data from inactive 12-bit averages sample source"
extern const char ANALOG_DATA12_INACTIVE[];  // "data from inactive 12-bit sample source"
extern const char ANALOG_X_UNKNOWN[];
extern const char ANALOG_X_INACTIVE[];
extern const char ANALOG_PAIR_RATES[];
bool analog_is_check_error(const char *err);

// Texts of the framings.
extern const char ANALOG_GETBUFFER_BAD_HEADER[];  // VOLTAGE GETBUFFER, low 6 bits not 30
extern const char ANALOG_GETBUFFER_UNKNOWN[];     // low 6 bits 30, another type
extern const char ANALOG_GET_BAD_HEADER[];        // VOLTAGE GET
extern const char ANALOG_TOO_MANY_BYTES[];        // more than the receive buffer

// Walks one reply of `received` bytes: legacy framing (one block, the rest of the input
// report) or block framing (type, u16 length, payload ... up to XNODATA or the end of the
// bytes), decoding each data block with `decode`. *bytes gets the reply's data bytes (0
// for NODATA; before XNODATA in block framing). Failed source checks and unknown types give
// the framing's text; an output operation's error ends the walk with that text.
const char *analog_reply_decode(analog_decoder_fn decode, void *target, analog_decode_ctx_t *ctx, bool block_framing,
                                const uint8_t *reply, int received, int insize, size_t *bytes);

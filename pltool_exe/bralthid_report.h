// The trace and power probes' own HID request/reply protocol: one table row per command,
// the connection's protocol flags and probe clock, the analog sources configured on each
// connection, the two pipelines that keep a data request in flight while a spool runs, and
// the read step of each spool. Every reply is outside input: its layout is checked
// against the bytes actually received before any field is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/analog_blocks.h"
#include "pltool_exe/hid_pool.h"
#include "pltool_exe/stream_spool.h"

// Commands.
enum : uint8_t {
    BRALTHID_SWO_CONFIG = 1,
    BRALTHID_SWO_GETBUFFER = 2,
    BRALTHID_GETBASEBAUD = 3,
    BRALTHID_SWO_CONFIGTIMED = 5,
    BRALTHID_SWO_GETTIMEDSWO = 6,
    BRALTHID_VOLTAGE_GETBUFFER = 30,
    BRALTHID_VOLTAGE_CONFIG = 31,
    BRALTHID_VOLTAGE_GET = 32,
    BRALTHID_VOLTAGE_SOURCE_INFO = 33,
    BRALTHID_TRIGGER_CONFIG = 34,
    BRALTHID_TRIGGER_INFO = 35,
    BRALTHID_GLOBAL_PROBETIME = 64,
};

// Protocol flags of a connection.
constexpr uint32_t BRALTHID_FLAG_EXTENDED = 1u << 0;   // extended analog protocol
constexpr uint32_t BRALTHID_FLAG_TIMED_SWO = 1u << 1;  // GETTIMEDSWO replaces GETBUFFER
constexpr uint32_t BRALTHID_FLAG_QUERIED = 1u << 2;    // a VOLTAGE CONFIG query set bit 0

constexpr int BRALTHID_REPLY_TIMEOUT_MS = 1000;
constexpr uint8_t BRALTHID_SOURCE_STOP = 240;
constexpr uint8_t BRALTHID_SOURCE_QUERY = 255;

// One command of the protocol.
struct bralthid_report {
    uint8_t cmd;
    const char *name;
    int request_length;  // report id, command and arguments
    int reply_minimum;   // bytes a reply must have
    bool echo;           // byte 0 of the reply must be the command
    const char *echo_text;  // the text of a reply that does not echo (null: skipped silently)
};

// The row of a command, or null.
const bralthid_report *bralthid_report_find(uint8_t cmd);

// Texts compared by identity.
extern const char BRALTHID_NO_CONNECTION[];      // "handle does not identify an open USB HID connection"
extern const char BRALTHID_CONFIGTIMED_ECHO[];
extern const char BRALTHID_SOURCE_INFO_UNTERMINATED[];
extern const char BRALTHID_REGISTER_FAILED[];    // "failed to register analog source with handle"
extern const char BRALTHID_OUT_OF_MEMORY[];

// Sends the command with `args` (the row's request length less two bytes) and receives its
// reply into the connection's receive buffer, checked against the row. *received gets the
// reply length. `min_override` >= 0 replaces the row's minimum (the single SWO requests read
// an empty reply as such).
const char *bralthid_exchange(hid_conn_t *conn, uint8_t cmd, const uint8_t *args, int *received,
                              int min_override = -1);

// ---- single requests ------------------------------------------------------------------------
const char *bralthid_swo_config(hid_conn_t *conn, uint32_t baud, uint32_t *baud_set);
const char *bralthid_swo_configtimed(hid_conn_t *conn, uint32_t baud, uint32_t *baud_set, uint32_t *config);
const char *bralthid_base_baud(hid_conn_t *conn, uint32_t *base, uint32_t *max);
const char *bralthid_probe_time(hid_conn_t *conn, uint64_t *time);
// VOLTAGE CONFIG; the query (255, 0) also sets the extended flag and resets the clock.
const char *bralthid_voltage_config(hid_conn_t *conn, uint8_t source, uint32_t hz, uint32_t *result);
// TRIGGER CONFIG (mask, state); the available-trigger query (0, 1) refuses a 0 reply.
const char *bralthid_trigger_config(hid_conn_t *conn, uint32_t mask, uint32_t state, uint32_t *result);
// Before each analog data request: resolves a wrap the clock has seen.
const char *bralthid_resolve_wrap(hid_conn_t *conn);

// ---- analog state -----------------------------------------------------------------------------
analog_handle_state_t *analog_state_find(int conn_id);
// Found or made at the head of the list (all sources inactive); null when out of memory.
analog_handle_state_t *analog_state_get(int conn_id);
void analog_state_clear_all();

const char *analog_source_config(int conn_id, int source, uint32_t hz, uint32_t *result);
// Marks every source of the connection stopped, then VOLTAGE CONFIG (240, 0).
const char *analog_sources_stop(int conn_id);

// Key-length-value lists: each entry's value lies within `len` bytes, key 0 ends the list.
// (user, key, value, value length); false stops the walk.
typedef void (*bralthid_kv_fn)(void *user, uint8_t key, const uint8_t *value, size_t len);
// True when the list ends with key 0 within the bytes.
bool bralthid_kv_walk(const uint8_t *list, size_t len, bralthid_kv_fn fn, void *user);
// Fills `info` (from the defaults) from a SOURCE_INFO list; the unterminated text or null.
const char *analog_source_info_parse(const uint8_t *list, size_t len, analog_source_info_t *info);
// Fills `info` (zeroed first); false when the list does not terminate.
bool analog_trigger_info_parse(const uint8_t *list, size_t len, analog_trigger_info_t *info);

const char *source_info_enum(hid_conn_t *conn, int conn_id, stream_source_cb cb, void *user);
const char *trigger_info_enum(hid_conn_t *conn, stream_trigger_cb cb, void *user);

// ---- SWO replies ------------------------------------------------------------------------------
// One run of trace bytes out of a reply: offset -1 for a full buffer.
struct swo_block_t {
    int offset;
    const uint8_t *data;
    size_t len;
    uint32_t t32;
    uint32_t value;
    bool timed;
};
constexpr int SWO_MAX_BLOCKS = HID_BUFFER_SIZE / 11 + 1;

// Decodes a GETBUFFER (timed false) or GETTIMEDSWO reply of `received` bytes in the receive
// buffer. *seq is the sequence number (-1 for an empty reply); blocks with data or empty
// (offsets 0/0) are listed. A bad header or bad offsets give their text.
const char *swo_reply_decode(const hid_conn_t *conn, bool timed, int received, int *seq, swo_block_t *blocks,
                             int *count);

// ---- pipelines ---------------------------------------------------------------------------------
// A data reply read early, when the request made next was of another class: it waits in the
// pipeline for the next read of its own class.
struct bralthid_held_reply_t {
    uint8_t cmd;  // the request it answers; 0 when none is held
    int length;   // bytes received
    uint8_t data[HID_BUFFER_SIZE];
};
struct bralthid_pipeline_t {
    hid_fsm_t fsm;       // first: the connection points at it
    uint8_t in_flight;   // the request sent ahead whose reply is not read yet; 0 when none
    bralthid_held_reply_t held[2];  // analog, SWO
};
void swo_pipeline_init(bralthid_pipeline_t *p);
void analog_pipeline_init(bralthid_pipeline_t *p);
void bralthid_pipeline_attach(hid_conn_t *conn, bralthid_pipeline_t *p);
// Detaches and reads the reply to the request still in flight (waiting at most the reply
// time-out), so that the next request on the connection meets its own reply.
// Held replies are dropped with it.
void bralthid_pipeline_detach(hid_conn_t *conn);
// When the attached pipeline holds a reply of `cmd`'s class (analog or SWO data): copies it
// into the receive buffer, sets *received, moves the pipeline on as for an exchange of `cmd`,
// and returns the request the reply answers (the protocol flags may have changed since it was
// sent); 0 when none is held. The read steps ask before sending, so that held data is
// written in the order it came.
uint8_t bralthid_pipeline_take(hid_conn_t *conn, uint8_t cmd, int *received);

// ---- spool read steps ---------------------------------------------------------------------------
struct bralthid_read_ctx_t {
    hid_conn_t *conn;
    int conn_id;
    tap_t *tap;
    analog_handle_state_t *state;  // analog reads: the connection's sources
    bool lookup_each_pass;         // the analog spool finds the state again every pass
    int pass;                      // analog+trace: passes seen by the analog step
    int every;                     // analog reads every `every`th pass (1: every pass)
    uint32_t malformed = 0;        // SWO trace: replies that could not be decoded
    uint32_t valid = 0;            // SWO trace: replies decoded (with or without data)
};

const char *swo_trace_read(void *ctx, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *sink);
const char *analog_spool_read(void *ctx, stream_progress_t *p, outformat_inst_t *inst, mox_sink_t *sink);

// ---- script commands ---------------------------------------------------------------------------
// The steps every `analog` and `braltswo` command takes with its arguments: the first
// `ints` (the handle and those after it) must be integers, else the syntax of `self` is
// reported; then binds the HID library and finds the handle's open connection, reporting
// either failure. Null on any failure.
hid_conn_t *bralthid_command_conn(mox_state_t *state, mox_value_t *self, int ints);

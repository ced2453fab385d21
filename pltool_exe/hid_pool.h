// pltool's HID connections to trace and power probes: a fixed pool of 64 connections named
// by handle numbers, the binding of the HID library, opening by ids, path or port
// specification, report sizes from each device's report descriptor, and sending and
// receiving one report through each connection's own buffers, optionally through a
// protocol state machine that the protocol layer attaches.
#pragma once

#include <hidapi/hidapi.h>
#include <limits.h>

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "mox/mox.h"

constexpr int HID_POOL_SIZE = 64;
constexpr int HID_BUFFER_SIZE = 1024;

// The 64-bit extension of a probe's 32-bit microsecond stamps.
struct hid_clock_t {
    uint32_t epoch;   // high word of the extended time
    uint32_t last;    // last low word seen
    uint8_t wrapped;  // a wrap was seen and is not resolved yet
};

struct hid_conn_t;
struct hid_fsm_t;
struct hid_resp_filter_t;

// One state's operations; each may be absent.
struct hid_state_ops_t {
    void (*enter)(hid_conn_t *conn, uint32_t old_state, uint32_t new_state);
    void (*leave)(hid_conn_t *conn, uint32_t old_state, uint32_t new_state, hid_fsm_t *machine);
    const char *(*send)(hid_conn_t *conn);
    const char *(*receive)(hid_conn_t *conn);
};

struct hid_fsm_t {
    uint32_t state;
    const uint32_t *table;  // state_count rows of class_count next-state numbers
    const hid_state_ops_t *ops;  // one per state
    uint32_t (*classify)(hid_conn_t *conn, int length);
    uint32_t state_count;
    uint32_t class_count;
};

typedef const char *(*hid_resp_handler_t)(hid_conn_t *conn, int received, hid_resp_filter_t *filter);

struct hid_resp_filter_t {
    uint32_t state;
    uint8_t spare[12];
    const hid_resp_handler_t *handlers;  // one per state
    uint32_t state_count;
};

struct hid_conn_t {
    hid_device *device;  // null when closed
    int insize;          // input report size, from the report descriptor
    int outsize;         // output report size
    uint32_t flags;      // owned by the protocol layer
    hid_clock_t clock;
    uint32_t cleared;    // cleared at open
    uint8_t tx[HID_BUFFER_SIZE];  // byte 0 is the report id
    uint8_t rx[HID_BUFFER_SIZE];
    hid_fsm_t *fsm;
    uint8_t spare[8];
    hid_resp_filter_t *filter;
    char path[PATH_MAX];  // the device path opened, for descriptor reads
};

struct hid_handle_t {
    hid_handle_t *next;
    uint32_t handle;  // 1 upward, never reused
    int spare;
    hid_conn_t conn;
};

// ---- the library binding ----------------------------------------------------------------
// Binds (hid_init) unless bound; a failure is reported through the state when one is given.
bool hid_lib_bind(mox_state_t *state);
bool hid_lib_bound();
// Unbound, no user module (at registration).
void hid_lib_reset();
// Unbinds (hid_exit) when bound; false when hid_exit failed (reported when a state is given).
bool hid_lib_unbind(mox_state_t *state);
void hid_lib_addref();
// One user module fewer; the last one unbinds. 0 when there was no user, else 1.
int hid_lib_release(mox_state_t *state);

// ---- the pool -----------------------------------------------------------------------------
// Links every record into the free list (the handle counter keeps counting).
void hid_pool_init();
uint32_t hid_pool_open_vidpid(uint16_t vid, uint16_t pid, const wchar_t *serial);
uint32_t hid_pool_open_path(const char *path);
bool hid_pool_close(uint32_t handle);
// True when every record is open (the next open gives 0).
bool hid_pool_full();
// Open handles, most recent first; returns how many there are (at most max written).
int hid_pool_handles(uint32_t *out, int max);
hid_conn_t *hid_conn_find(uint32_t handle);

extern const char HID_POOL_FULL[];  // "no free HID connection (all 64 in use)"

inline uint8_t *hid_conn_txbuf(hid_conn_t *c) { return c->tx; }
inline uint8_t *hid_conn_rxbuf(hid_conn_t *c) { return c->rx; }
inline int hid_conn_insize(const hid_conn_t *c) { return c->insize; }
inline int hid_conn_outsize(const hid_conn_t *c) { return c->outsize; }
inline uint32_t hid_conn_state_get(const hid_conn_t *c) { return c->flags; }
inline void hid_conn_state_set(hid_conn_t *c, uint32_t flags) { c->flags = flags; }
inline hid_clock_t *hid_conn_clock(hid_conn_t *c) { return &c->clock; }
inline void hid_conn_set_fsm(hid_conn_t *c, hid_fsm_t *fsm) { c->fsm = fsm; }

// ---- the clock ----------------------------------------------------------------------------
void clock_observe(hid_clock_t *clock, uint32_t low);
void clock_extend(const hid_clock_t *clock, uint64_t *stamp);

// ---- one report ---------------------------------------------------------------------------
const char *hid_send_plain(hid_conn_t *conn, int length);
const char *hid_send(hid_conn_t *conn, int length);
const char *hid_recv_plain(hid_conn_t *conn, int *received, int minimum, int timeout_ms);
const char *hid_recv(hid_conn_t *conn, int *received, int minimum, int timeout_ms);

// ---- opening by specification -------------------------------------------------------------
// "@<path>" or "/0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]"; the handle (0 on failure)
// and an error text, or null.
const char *hid_open_spec_handle(uint32_t *handle, uint16_t default_page, const char *spec);
// The same with the handle as an int value, NULL on failure.
const char *hid_open_spec(mox_value_t **out, uint16_t default_page, const char *spec);
const char *hid_open_match(uint32_t *handle, uint16_t vid, uint16_t pid, uint16_t page, const wchar_t *serial,
                           int n);

// ---- report descriptors -------------------------------------------------------------------
bool hid_rdesc_usage(const char *path, uint16_t *usage_page, uint16_t *usage);
int hid_rdesc_report_count(const hid_conn_t *conn, bool input);
inline int hid_input_report_size(const hid_conn_t *conn) { return hid_rdesc_report_count(conn, true); }
inline int hid_output_report_size(const hid_conn_t *conn) { return hid_rdesc_report_count(conn, false); }

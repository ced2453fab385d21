// cmdctrl.h - the command-control protocol: a line-oriented text protocol through which
// another program starts, stops and configures trace and analog streaming while a spool
// loop runs, with the table of the probe's analog sources that it keeps (and the "Target
// power" sources it derives from current and voltage pairs).
#pragma once

#include <cstdint>
#include <cstdio>

#include "mox/mox.h"
#include "pltool_exe/stream_spool.h"

constexpr int CMDCTRL_SOURCES = 32;
constexpr int CMDCTRL_DERIVED = 4;
constexpr int CMDCTRL_LINE = 100;  // bytes of a command line, with its terminator

struct cmdctrl_stream_state_t {
    uint32_t bytes;
    int64_t elapsed_ms;
    uint32_t counters[4];
    bool flowing;
    bool enabled;
    bool paused;
    bool onpause_armed;
    uint32_t onpause_value;
};

struct analog_source_entry_t {
    bool present;
    analog_source_info_t *info;  // null: the probe gave no information
    bool members[CMDCTRL_SOURCES];
};

struct analog_source_table_t {
    bool loaded;
    int highest;  // highest real source index, -1 none
    analog_source_entry_t entries[CMDCTRL_SOURCES];
    int derived_count;
    analog_source_info_t derived[CMDCTRL_DERIVED];
};

struct cmdctrl_state_t;
// Reads and answers one command line; `user` is the handler's data (the reply-sink slot).
typedef void (*cmdctrl_handler_fn)(cmdctrl_state_t *cc, mox_state_t *state, FILE *status, void *user);

struct cmdctrl_state_t {
    int poll_ms;
    cmdctrl_stream_state_t trace;
    cmdctrl_stream_state_t analog;
    outformat_hook_t marker;
    bool initialised;
    bool trace_connected;
    bool exit;
    bool sync_pending;
    uint32_t sync_value;
    analog_source_table_t sources;
    int selected;  // -1 none
    uint32_t selected_hz;
    mox_source_t *input;
    cmdctrl_handler_fn handler;
    void *handler_user;
    const stream_backend_t *trace_backend;
    mox_value_t *trace_port;
    const stream_backend_t *analog_backend;
    mox_value_t *analog_port;
};

// A zeroed state with both streams paused, no selection and the given input and handler.
void cmdctrl_state_init(cmdctrl_state_t *cc, mox_source_t *input, cmdctrl_handler_fn handler, void *user);

// The tap callbacks.
void cmdctrl_poll(void *data, spool_ports_t *ports, FILE *status, mox_state_t *state, outformat_hook_t *marker);
bool cmdctrl_pause(void *data, const stream_backend_t *backend, const char *name, uint64_t counters01,
                   uint64_t counters23, bool flowing, uint32_t bytes, int64_t elapsed_ms);
bool cmdctrl_done(void *data, const stream_backend_t *backend, const char *name, uint64_t counters01,
                  uint64_t counters23, bool flowing, uint32_t bytes, int64_t elapsed_ms);

// The command handler: `user` is the address of the reply sink (a mox_sink_t *).
void cmdctrl_command(cmdctrl_state_t *cc, mox_state_t *state, FILE *status, void *user);
// Answers one line already read (no terminator) into `reply`.
void cmdctrl_answer(cmdctrl_state_t *cc, mox_state_t *state, const char *line, mox_sink_t *reply);

// Reloads the table through the analog backend's source enumeration: error text or null.
const char *analog_sources_refresh(analog_source_table_t *table, const stream_backend_t *backend,
                                   mox_state_t *state, mox_value_t *port);
// The enumeration's callback: marks `index` (0..31) present with its information.
void analog_source_seen(void *table, int index, analog_source_info_t *info);
// One "analog trig_list" line into the sink given as `user`.
void cmdctrl_print_trigger(void *user, int id, const analog_trigger_info_t *info);

// hollinserv.h - the streaming backend for SWO trace from probes that the probe server
// owns: its port is the server's probe index, and every operation is a wire request.
#pragma once

#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/stream_spool.h"

// "invalid probe identification" until a baud set succeeds; null after one.
extern const char* hollinserv_last_error;

bool hollinserv_port_check(mox_value_t* port);
const char* hollinserv_close(mox_value_t* port);
const char* hollinserv_baudset(mox_value_t* port, int baud, uint32_t* baud_set);
const char* hollinserv_trace_spool(mox_state_t* state, mox_value_t* port, tap_t* tap, outformat_inst_t* inst,
                                   mox_sink_t* sink);

// Clears and fills the backend record and adds it to `spooler` as "hollinserv".
void hollinserv_register(mox_state_t* state);

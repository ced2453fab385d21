// The `bralthid` spooler backend: trace and power streaming straight from the trace and
// power probes over HID, with the HID connection id as its port.
#pragma once

#include "mox/mox.h"
#include "pltool_exe/stream_spool.h"

extern stream_backend_t bralthid_backend;

// Adds (or replaces) "bralthid" in `spooler`.
bool bralthid_backend_register(mox_state_t *state);

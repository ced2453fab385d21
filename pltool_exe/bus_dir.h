// The `bus` directory: scripts' memory access on a target bus (a MEM-AP behind a probe)
// through pltool's own queued DAP layer, and `_dapstate`, which keeps the closures of
// queued reads reachable for the collector until their reads complete.
#pragma once

#include <cstdint>

#include "mox/mox.h"

void bus_dir_register(mox_state_t* state, const char* name);
int bus_dir_cleanup(mox_state_t* state);

// The completion of a `qrd*` read: binds the value to the closure of its request record
// and runs it when the read succeeded, and always frees the record.
void qread_deliver(void* record, const std::uint32_t* words, int count, int status);

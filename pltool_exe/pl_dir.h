// The `pl` directory: the scripts' direct access to the probe server. The directory is at
// once the module's error record (`lasterr`, `lasterrstr`), the home of the tables `op`
// (operation numbers) and `err` (status texts), and the command set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/rpc_client.h"

void pl_dir_register(mox_state_t* state, const char* name, bool commandline);
void pl_dir_cleanup(mox_state_t* state);
// The AP limit handed to a probe server that has to be started.
int pl_ap_limit();

// rpc_call without a destination, so the reply payload stays in the client's buffer. On
// success *bytes receives the whole payload as a string and *text the payload up to its
// first NUL; after a time-out (266) the resync test runs and reports. The status.
int rpc_call_payload(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len,
                     const void* payload, rpc_results_t* results, mox_value_t** bytes, mox_value_t** text);
int rpc_call_resync(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len,
                    const void* payload, rpc_results_t* results, mox_value_t** text);
// The resync test after a 266, with its one report line on standard error.
void pl_resync_report();

// The commands dbgtool adds to the interpreter's root directory: its own path, the run-time
// clock and timing, its build time, and generators of binary test data.
#pragma once

#include "mox/mox.h"

// `executable`, `run_ms`, `time` and `buildtime`.
void register_root_builtins(mox_dir_t* root);
// `octetswd` and `octetsrnd`.
void register_octet_builtins(mox_dir_t* root);

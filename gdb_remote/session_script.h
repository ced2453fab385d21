// The script session that may take the GDB server's place once the session driver has
// connected the probe and the chip. A front that has one (dbgtool) registers it at start;
// the driver runs whichever is registered and knows no front by name.
#pragma once

#include "stub_base/options.h"

class Chip_supp;
class Gdb_sp_rem;

// The session on the connected chip; it may replace the chip object. Returns the exit code.
typedef int (*session_script_fn)(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb,
                                 int word_count, const char** words);

void session_script_register(session_script_fn session);

// Runs the registered session; without one, says so with an "Et" line and returns 1.
int session_script_run(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb, int word_count,
                       const char** words);

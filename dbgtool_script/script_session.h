// The entry of dbgtool's script session. It registers itself with the session driver at
// start (gdb_remote/session_script.h), which runs it once the probe and the chip are
// connected; qorstub has no script session.
#pragma once

#include "stub_base/options.h"

class Chip_supp;
class Gdb_sp_rem;

// The script session of dbgtool on the connected chip; it may replace the chip object.
int run_script_session(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb,
                       int word_count, const char** words);

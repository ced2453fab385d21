// The `cm` directory of dbgtool's scripts: the record of the session objects every script
// command shares, the operations that open and close flash drivers for them, and the
// registration of the directory with its variables `lasterr` and `atend`.
#pragma once
#include <cstdint>

#include "mox/mox.h"

class Chip_supp;
class Flash_program;
class Gdb_sp_rem;
struct chip_params_t;
struct Gdb_remote;

// The session objects the script commands work on; any of them may be missing.
struct cm_context_t {
    Chip_supp* chip;
    chip_params_t* chip_params;
    Gdb_remote* gdb_remote;
    // The program's GDB server object; the in-process GDB client works on it.
    Gdb_sp_rem* gdb_server;
};

extern cm_context_t cm_context;

// The text every flash operation reports when no area serves the address.
extern const char CM_ERR_NO_FLASH[];  // "Ef(11). No flash configured at the specified address."

// Creates `cm` in the root: `lasterr`, `atend`, then the commands.
mox_dir_t* register_cm_dir(mox_state_t* state, Chip_supp* chip, chip_params_t* chip_params,
                           Gdb_remote* gdb_remote);
// Records the GDB server object for the commands that use it.
void cm_set_gdb_server(Gdb_sp_rem* server);
// Forgets the directory and the session objects (after the session's values are freed).
void cm_dir_forget();

// `cm.lasterr` = a copy of text, or NULL for a null text; true for a null text.
bool cm_set_lasterr(const char* text);
// The programmer of the area holding [address, address + length) (-1: the default area).
Flash_program* cm_program_for(std::int64_t address, std::int64_t length);
// Makes that programmer the open one; on failure `lasterr` holds why.
bool cm_open_program(std::int64_t address, std::int64_t length, Flash_program** program);
// Ends the open flash driver; on failure `lasterr` holds why.
bool cm_close_programs();
bool cm_is_open_at(std::int64_t address);
// True when memory may be accessed: at once when the chip allows it while a driver runs,
// else after the open driver has been ended.
bool cm_allow_mem_access();
// Runs `cm.atend` and ends the open driver; gives the session's exit code and hands back
// the chip object the commands hold.
int cm_atend_run(mox_state_t* state, Chip_supp** chip);

// The `gdb` sub-directory of `cm`: a script's in-process conversation with the debug
// server's GDB packet handlers, one command per packet, with its logging switches `ctrl`,
// the break/watch kinds `brk` and a memory object over GDB's view of target memory.
#pragma once
#include "mox/mox.h"

class Gdb_sp_rem;

// Adds `cm.gdb` to the `cm` directory; nothing without a server object.
void register_gdb_dir(mox_dir_t* cm, Gdb_sp_rem* server);
// Frees the field list of `ctrl` (after the session's values are freed).
void gdb_dir_cleanup();

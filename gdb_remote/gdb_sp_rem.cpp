// The GDB server object (see gdb_sp_rem.h): construction, the sender and the log
// switches that the front end sets from its options.
#include "gdb_remote/gdb_sp_rem.h"

Gdb_sp_rem gdb_server;

Gdb_sp_rem::Gdb_sp_rem() {}

Gdb_sp_rem::~Gdb_sp_rem() {}

void Gdb_sp_rem::SetSender(sender_fn_t fn) {
    sender = fn;
    comm_lost = 0;
}

void Gdb_sp_rem::SetDebugLevel(int level) {
    log_comms = level >= 1;
    log_target = level >= 2;
    log_parse = level >= 3;
    log_commands = level >= 4;
}

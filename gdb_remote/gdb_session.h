// The GDB session loop: connects the packet processor to the GDB channel and alternates
// between reading GDB's bytes and, while the target runs, polling for its stop, until
// GDB goes away or asks the stub to end.
#pragma once
#include <cstddef>

class Chip_supp;
class Gdb_sp_rem;
class GdbChannel;
struct local_io_t;

// What the callbacks of a session are handed.
struct gdb_session_context_t {
    Chip_supp* chip;
    Gdb_sp_rem* server;
    GdbChannel* channel;
};

// The sender of the GDB server's replies: writes them to the session's GDB channel (and
// logs them when the trace mask asks). False when nothing could be written.
bool gdb_send_bytes(const char* bytes, std::size_t length);
// False only when the semihosting registration failed; otherwise true after the session
// ended (the reason is logged).
bool gdb_server_session(const char* program, Chip_supp* chip, int swv_port, local_io_t* lio);
// The semihosting back end and event catches of a session; false when set-up failed.
bool session_register_semihosting(Chip_supp* chip, void* gdb_backend, local_io_t* lio, int swv_port);
// One step of the wait for a stop or for GDB input: true when either came.
bool gdb_session_wait_step(Chip_supp* chip);

// The idle callback of a local-I/O read that waits during a GDB session (context: a
// gdb_session_context_t): serves GDB's packets; 1 keeps waiting, 0 once a halt was requested.
int gdb_semihost_idle(void* context);
// The local-I/O session after a command-line load that starts the code: true when reset
// and restart succeeded. wait_seconds -1: no limit.
bool local_io_session(Chip_supp* chip, local_io_t* lio, int wait_seconds, int swv_port);
// One status poll of the local-I/O session: true while the target runs.
bool local_io_status_poll(Chip_supp* chip);

// Size of the session's input buffer; the packet processor stores a NUL after the bytes.
constexpr std::size_t GDB_INPUT_SIZE = 131072;

// Input filter after an over-long packet was discarded: drops the rest of that packet
// (up to its "#xx", or up to the next '$'). Returns the bytes kept at the start of buf.
struct gdb_oversize_skip_t {
    bool active = false;
    int tail = 0;  // checksum characters still to drop after '#'
    std::size_t Filter(char* buf, std::size_t n);
};

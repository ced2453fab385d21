// The GDB session loop: connects the packet processor to the GDB channel and alternates
// between reading GDB's bytes and, while the target runs, polling for its stop, until
// GDB goes away or asks the stub to end.
#pragma once
#include <cstddef>

class Chip_supp;
struct local_io_t;

// False only when the semihosting registration failed; otherwise true after the session
// ended (the reason is logged).
bool gdb_server_session(const char* program, Chip_supp* chip, int swv_port, local_io_t* lio);
// The semihosting back end and event catches of a session; false when set-up failed.
bool session_register_semihosting(Chip_supp* chip, void* gdb_backend, local_io_t* lio, int swv_port);
// One step of the wait for a stop or for GDB input: true when either came.
bool gdb_session_wait_step(Chip_supp* chip);

// Size of the session's input buffer; the packet processor stores a NUL after the bytes.
constexpr std::size_t GDB_INPUT_SIZE = 131072;

// Input filter after an over-long packet was discarded: drops the rest of that packet
// (up to its "#xx", or up to the next '$'). Returns the bytes kept at the start of buf.
struct gdb_oversize_skip_t {
    bool active = false;
    int tail = 0;  // checksum characters still to drop after '#'
    std::size_t Filter(char* buf, std::size_t n);
};

// The local-I/O record of one session: the semihosting back end with its 16 descriptor
// slots, the telnet service and the redirection map of the options. The session prepares
// the streams at its start; the local I/O session opens them when the target runs.
#pragma once

#include "stub_base/fd_map.h"
#include "gdb_remote/local_fileio.h"
#include "gdb_remote/telnet_service.h"

struct local_io_t {
    Local_fileio* fileio = nullptr;
    telnet_service_t telnet;
    const fd_map_entry_t* map = nullptr;  // null when --local-io is off
    // The process's standard input and output carry the GDB protocol: standard streams
    // must not be handed to the target there (output goes to stderr, input stays unbound).
    bool gdb_pipe = false;
};

void local_io_init(local_io_t* lio, const fd_map_entry_t* map);
void local_io_free(local_io_t* lio);
bool local_io_enabled(const local_io_t* lio);
// Opens (open on) or prepares (open off) every redirected descriptor.
bool local_io_start(local_io_t* lio, bool open);

bool fd_map_open_all(local_io_t* lio, telnet_service_t* service, bool open,
                     const fd_map_entry_t* map);
// The host descriptor of one slot, or -1. *std_stream is set when the target is "-".
int fd_map_open_one(telnet_service_t* service, bool open, bool* std_stream, int slot, int kind,
                    const char* target, uint8_t mode);

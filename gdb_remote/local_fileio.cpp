// Binding and releasing the slots of the local semihosting back end (see local_fileio.h);
// the reads and writes are in local_fileio_io.cpp.
#include "gdb_remote/local_fileio.h"

#include <unistd.h>

// The handler's defaults stand, but the command line is the decoder's own.
Local_fileio::Local_fileio() { cmdline_from_backend = false; }

Local_fileio::~Local_fileio() {
    for (int i = 0; i < SLOTS; ++i) Release(i);
}

bool Local_fileio::Release(int slot) {
    if (slot < 0 || slot >= SLOTS) return false;
    slot_t& s = slots_[slot];
    if (s.owned && s.fd != -1) ::close(s.fd);
    s = slot_t{};
    return true;
}

bool Local_fileio::BindDescriptor(int slot, int host_fd, bool break_on_ctrl_c, bool is_socket,
                                  bool close_on_release) {
    if (!Release(slot)) return false;
    slot_t& s = slots_[slot];
    s.fd = host_fd;
    s.interrupt = break_on_ctrl_c;
    s.socket = is_socket;
    s.owned = close_on_release;
    return true;
}

bool Local_fileio::BindFile(int slot, FILE* host_stream, bool break_on_ctrl_c, bool close_on_release) {
    if (slot < 0 || slot >= SLOTS) return false;
    return BindDescriptor(slot, host_stream != nullptr ? fileno(host_stream) : -1, break_on_ctrl_c, false,
                          close_on_release);
}

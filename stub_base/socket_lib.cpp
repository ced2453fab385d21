// Reference count of the socket library (see socket_lib.h). Kept as its own unit so the
// message port and the telnet streams share one count.
#include "stub_base/socket_lib.h"

static int socket_library_count = 0;

bool socket_library_acquire(char* err, std::size_t errsize) {
    if (err != nullptr && errsize > 0) err[0] = '\0';
    socket_library_count++;
    return true;
}

int socket_library_release() {
    if (socket_library_count > 0) socket_library_count--;
    return socket_library_count;
}

int socket_library_refs() { return socket_library_count; }

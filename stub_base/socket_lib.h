// Reference-counted start and stop of the socket library shared by the message port and
// the telnet streams of local I/O. Linux needs no start-up, so this is a plain count.
#pragma once
#include <cstddef>

// Counts one reference; err (when given) is cleared. Always succeeds on Linux.
bool socket_library_acquire(char* err, std::size_t errsize);
// Drops one reference when any is held; returns the remaining count.
int socket_library_release();
// The current count.
int socket_library_refs();

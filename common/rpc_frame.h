// Frame I/O of the probe-server wire protocol, shared by both ends: a frame leaves in one
// send (the socket has TCP_NODELAY, so no Nagle stall), and a receiver never reads past
// the 16412-byte frame it announced.
#pragma once
#include <cstddef>
#include <sys/types.h>

// Sets TCP_NODELAY on a connected socket. Returns 0 or -1.
int rpc_set_nodelay(int fd);

// Sends len bytes with MSG_NOSIGNAL, repeating only when the kernel takes less.
// Returns 0 when all went out, -1 with errno set otherwise.
int rpc_send_all(int fd, const void* data, std::size_t len);

// Result of rpc_read_frame.
enum rpc_read_result {
    RPC_READ_OK = 0,        // a whole frame is in the buffer; *got = its length
    RPC_READ_CLOSED = 1,    // the peer closed (before or inside a frame)
    RPC_READ_ERROR = 2,     // a socket error; errno set
    RPC_READ_TIMEOUT = 3,   // nothing complete within the time-out
    RPC_READ_BAD_LENGTH = 4 // the length word is below 28 or above 16412; nothing read past the header
};

// Reads one frame into buf (capacity >= 16412): first the 28-byte header, then up to the
// header's length word. timeout_ms < 0 waits without limit. *got receives the bytes read.
rpc_read_result rpc_read_frame(int fd, void* buf, int timeout_ms, std::size_t* got);

// The same for a frame of which the first *got bytes are already in buf (a read that timed
// out part of the way), within a time-out of its own.
rpc_read_result rpc_read_frame_rest(int fd, void* buf, int timeout_ms, std::size_t* got);

// Implementation of the shared frame I/O; see rpc_frame.h.
#include "common/rpc_frame.h"
#include "common/rpc_wire.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

// Moves whole frames over a connected stream socket. Sending loops until the kernel has taken
// every byte. Reading first collects the 28-byte header, takes the total length from it, checks
// that length and then collects the rest under the same deadline. The caller's *got counts the
// bytes in the buffer through both steps, so a read that timed out can go on from where it
// stopped.
int rpc_set_nodelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int rpc_send_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {
// Reads until `want` bytes are in, the deadline passes or the peer closes.
rpc_read_result read_until(int fd, std::uint8_t* buf, std::size_t want, std::size_t* got,
                           int timeout_ms, std::chrono::steady_clock::time_point deadline) {
    while (*got < want) {
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            // A negative time-out would make poll wait without limit; with 0 it still reports data
            // that has already arrived.
            if (left < 0) left = 0;
            pollfd pfd{fd, POLLIN, 0};
            int r = poll(&pfd, 1, static_cast<int>(left));
            if (r < 0) {
                if (errno == EINTR) continue;
                return RPC_READ_ERROR;
            }
            if (r == 0) {
                errno = ETIMEDOUT;
                return RPC_READ_TIMEOUT;
            }
        }
        ssize_t n = recv(fd, buf + *got, want - *got, 0);
        if (n == 0) return RPC_READ_CLOSED;
        if (n < 0) {
            if (errno == EINTR) continue;
            return RPC_READ_ERROR;
        }
        *got += static_cast<std::size_t>(n);
    }
    return RPC_READ_OK;
}
}  // namespace

rpc_read_result rpc_read_frame(int fd, void* buf, int timeout_ms, std::size_t* got) {
    *got = 0;
    return rpc_read_frame_rest(fd, buf, timeout_ms, got);
}

rpc_read_result rpc_read_frame_rest(int fd, void* buf, int timeout_ms, std::size_t* got) {
    auto* b = static_cast<std::uint8_t*>(buf);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // When 28 or more bytes are already in, this returns at once and the length comes from the
    // earlier read.
    rpc_read_result r = read_until(fd, b, RPC_HEADER_SIZE, got, timeout_ms, deadline);
    if (r != RPC_READ_OK) return r;
    std::uint32_t length;
    std::memcpy(&length, b + 24, sizeof length);
    // Must come before the second read, which fills buf up to length: it keeps that read within
    // 16412 bytes. A length of 28 is a frame without payload and reads nothing more.
    if (length < RPC_HEADER_SIZE || length > RPC_FRAME_MAX) return RPC_READ_BAD_LENGTH;
    return read_until(fd, b, length, got, timeout_ms, deadline);
}

// Round-trip cost of the probe server's wire protocol: N status-only requests (op 14, 28
// bytes each way) to a running pellowserv against N 28-byte round trips of a plain TCP
// loopback ping-pong with the same socket options. Prints both times and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/rpc_frame.h"
#include "common/rpc_wire.h"

namespace {

int connect_to(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    rpc_set_nodelay(fd);
    return fd;
}

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// N round trips of 28 bytes each way; seconds, or -1 on a failure.
double run(int fd, const std::uint8_t* frame, int n) {
    std::uint8_t reply[RPC_HEADER_SIZE];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (rpc_send_all(fd, frame, RPC_HEADER_SIZE) != 0 || !read_exact(fd, reply, sizeof reply)) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int port = 3490, n = 20000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) {
            n = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: rpc_roundtrip [--port N] [-n COUNT]  (against a running pellowserv)\n");
            return 2;
        }
    }
    if (n <= 0) n = 1;

    std::uint32_t words[7] = {RPC_SETPROBEINDEX, 1, 0, 0, 0, 0, RPC_HEADER_SIZE};
    std::uint8_t frame[RPC_HEADER_SIZE];
    std::memcpy(frame, words, sizeof frame);

    int fd = connect_to(static_cast<std::uint16_t>(port));
    if (fd < 0) {
        std::fprintf(stderr, "rpc_roundtrip: no probe server on 127.0.0.1:%d\n", port);
        return 1;
    }
    run(fd, frame, n / 10 + 1);  // warm-up
    double rpc = run(fd, frame, n);
    close(fd);

    // The raw floor: an echo of 28-byte frames over loopback TCP with TCP_NODELAY.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::perror("rpc_roundtrip: raw listener");
        return 1;
    }
    std::thread echo([ls] {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        rpc_set_nodelay(c);
        std::uint8_t buf[RPC_HEADER_SIZE];
        while (read_exact(c, buf, sizeof buf) && rpc_send_all(c, buf, sizeof buf) == 0) {
        }
        close(c);
    });
    int rfd = connect_to(ntohs(a.sin_port));
    double raw = -1;
    if (rfd >= 0) {
        run(rfd, frame, n / 10 + 1);
        raw = run(rfd, frame, n);
        close(rfd);
    }
    echo.join();
    close(ls);

    if (rpc < 0 || raw <= 0) {
        std::fprintf(stderr, "rpc_roundtrip: a round trip failed\n");
        return 1;
    }
    std::printf("rpc: %d round trips in %.3f s (%.1f us each)\n", n, rpc, rpc * 1e6 / n);
    std::printf("raw: %d round trips in %.3f s (%.1f us each)\n", n, raw, raw * 1e6 / n);
    std::printf("ratio rpc/raw: %.2f\n", rpc / raw);
    return 0;
}

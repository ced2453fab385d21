// A minimal wire client for the session tests: builds request frames, sends them whole or
// in pieces, and reads replies with a hang guard.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/rpc_frame.h"
#include "common/rpc_wire.h"

struct RpcReply {
    bool ok = false;  // a whole reply arrived
    std::uint32_t status = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, length = 0;
    std::vector<std::uint8_t> payload;
};

inline std::vector<std::uint8_t> rpc_frame(std::uint32_t op, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                                           std::uint32_t p3 = 0, std::uint32_t p4 = 0, std::uint32_t p5 = 0,
                                           const std::vector<std::uint8_t>& payload = {}) {
    std::uint32_t words[7] = {op, p1, p2, p3, p4, p5, static_cast<std::uint32_t>(RPC_HEADER_SIZE + payload.size())};
    std::vector<std::uint8_t> f(RPC_HEADER_SIZE);
    std::memcpy(f.data(), words, sizeof words);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Bytes of a wide string with its terminator, 4-byte characters.
inline std::vector<std::uint8_t> wide_payload(const std::wstring& s, bool terminate = true) {
    std::vector<std::uint8_t> out;
    for (wchar_t c : s) {
        auto v = static_cast<std::uint32_t>(c);
        out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4);
    }
    if (terminate) out.insert(out.end(), 4, 0);
    return out;
}

inline bool rpc_send(int fd, const std::vector<std::uint8_t>& frame) {
    return rpc_send_all(fd, frame.data(), frame.size()) == 0;
}

// Reads one reply; ok=false when the server closed or nothing came within the hang guard.
inline RpcReply rpc_recv(int fd) {
    static thread_local rpc_reply_t buf;
    RpcReply r;
    std::size_t got = 0;
    if (rpc_read_frame(fd, &buf, 20000, &got) != RPC_READ_OK) return r;
    r.ok = true;
    r.status = buf.status;
    r.r1 = buf.result1;
    r.r2 = buf.result2;
    r.r3 = buf.result3;
    r.r4 = buf.result4;
    r.r5 = buf.result5;
    r.length = buf.length;
    r.payload.assign(buf.payload, buf.payload + (got - RPC_HEADER_SIZE));
    return r;
}

inline RpcReply rpc_call(int fd, const std::vector<std::uint8_t>& frame) {
    if (!rpc_send(fd, frame)) return {};
    return rpc_recv(fd);
}

// True when the peer closed the connection (read returns 0 or a reset) within the guard.
inline bool rpc_peer_closed(int fd) {
    char c;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline int rpc_connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    rpc_set_nodelay(fd);
    return fd;
}

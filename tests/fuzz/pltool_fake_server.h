// pltool_fake_server.h - a probe-server stand-in for the fuzz targets of pltool's DAP layer
// (the client's own target takes just its listener): a loopback listener and one thread
// that accepts connections one after another and answers each request with the frame the
// target's answer function builds (the raw bytes are sent as they are, so length words
// that lie reach the client). pltool's client is pointed at it and reconnects whenever a
// reply made it close the connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pltool_exe/rpc_client.h"

namespace pltool_fake {

struct request_t {
    std::uint32_t op;
    std::uint32_t w[5];
};

// Builds the reply bytes to one request; runs on the server thread.
typedef std::vector<std::uint8_t> (*answer_fn)(const request_t& req);

inline answer_fn g_answer = nullptr;
inline std::mutex g_mutex;  // held by the server thread while it answers
inline int g_listener = -1;

inline std::vector<std::uint8_t> frame(std::uint32_t status, const std::uint32_t r[5], const void* payload,
                                       std::size_t len, std::uint32_t length_word)
{
    std::vector<std::uint8_t> f(28 + len);
    std::uint32_t head[7] = {status, r[0], r[1], r[2], r[3], r[4], length_word};
    std::memcpy(f.data(), head, 28);
    if (len)
        std::memcpy(f.data() + 28, payload, len);
    return f;
}

inline std::vector<std::uint8_t> ok_frame()
{
    const std::uint32_t r[5] = {};
    return frame(0, r, nullptr, 0, 28);
}

inline bool read_all(int fd, void* p, std::size_t n)
{
    auto* b = static_cast<std::uint8_t*>(p);
    while (n > 0) {
        ssize_t got = recv(fd, b, n, 0);
        if (got <= 0)
            return false;
        b += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

inline void serve()
{
    for (;;) {
        int fd = accept(g_listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        for (;;) {
            std::uint32_t head[7];
            if (!read_all(fd, head, sizeof head))
                break;
            std::size_t rest = head[6] > 28 ? head[6] - 28 : 0;
            std::vector<std::uint8_t> sink(rest);
            if (rest && !read_all(fd, sink.data(), rest))
                break;
            std::vector<std::uint8_t> out;
            {
                std::lock_guard<std::mutex> g(g_mutex);
                request_t req{head[0], {head[1], head[2], head[3], head[4], head[5]}};
                out = g_answer ? g_answer(req) : ok_frame();
            }
            if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        close(fd);
    }
}

// A listener on a free loopback port, with pltool's client pointed at it and a short reply
// time-out; gives the listening socket.
inline int listen_for_client()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    rpc_client_init();
    rpc_set_port(ntohs(a.sin_port));
    rpc_set_timeout(50);
    return fd;
}

// Once per process: the listener, the client pointed at it, the server thread.
inline void start(answer_fn answer)
{
    g_answer = answer;
    g_listener = listen_for_client();
    std::thread(serve).detach();
}

// Connected, reconnecting after a reply that closed the connection.
inline bool connected() { return rpc_is_connected() || connect_server(nullptr); }

}  // namespace pltool_fake

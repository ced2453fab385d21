// A TCP port on 127.0.0.1 that nobody listens on, for a check that starts a server which
// takes its port by number (the probe server, the debug server). A port merely bound and
// closed is free again at once, and the next bind to port 0 of a check running beside this
// one may get it; so the port is left with a connection in TIME_WAIT on its side: for a
// minute the kernel hands it out neither to a bind to port 0 nor as a connection's local
// port, while a server that sets SO_REUSEADDR (all of this project's do) can listen on it.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace pellow_test {

inline int free_port() {
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0 || c < 0) std::abort();
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        std::abort();
    const int s = accept(ls, nullptr, nullptr);
    if (s < 0) std::abort();
    close(s);  // the port's end closes first: it is the one left in TIME_WAIT
    char b;
    while (recv(c, &b, 1, 0) > 0) {
    }
    close(c);
    close(ls);
    return ntohs(a.sin_port);
}

}  // namespace pellow_test

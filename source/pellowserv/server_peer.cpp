// Peer-owner look-up of loopback connections; see server_peer.h.
#include "source/pellowserv/server_peer.h"

#include "common/sleep.h"
#include "common/socket_owner.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

tcp_owner Server_PeerOwner(const char* proc_net, const sockaddr* local, const sockaddr* peer) {
    return tcp_socket_owner(proc_net, local, peer, false);
}

bool Server_PeerAllowed(int fd, const char* what, const char* proc_net, int* out_of_files) {
    if (out_of_files != nullptr) *out_of_files = 0;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    char host[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        std::fprintf(stderr, "Ws: server - %s: connection refused - its peer cannot be identified\n", what);
        std::fflush(stderr);
        return false;
    }
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), plen, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    // A peer not found was missed while the tables changed under the reader (or has
    // vanished): it is asked again before it counts as unknown.
    const tcp_owner owner = tcp_socket_owner_settled(proc_net, reinterpret_cast<sockaddr*>(&local),
                                                     reinterpret_cast<sockaddr*>(&peer), false, 10, fd);
    const long self = static_cast<long>(geteuid());
    if (owner.kind == tcp_owner_kind::live && owner.uid == self) return true;
    if (owner.kind == tcp_owner_kind::live)
        std::fprintf(stderr, "Ws: server - %s: connection from %s:%s refused - it belongs to user %ld, not %ld\n",
                     what, host, serv, owner.uid, self);
    else if (owner.kind == tcp_owner_kind::unreadable && (owner.error == EMFILE || owner.error == ENFILE)) {
        // Not a stranger: the server has run out of descriptors to look anyone up with.
        std::fprintf(stderr,
                     "Ws: server - %s: connection from %s:%s refused - no file descriptor is left to look up its "
                     "owner (%s)\n",
                     what, host, serv, std::strerror(owner.error));
        if (out_of_files != nullptr) *out_of_files = owner.error;
    } else if (owner.kind == tcp_owner_kind::gone)
        std::fprintf(stderr, "Ws: server - %s: connection from %s:%s refused - no program holds it\n", what, host,
                     serv);
    else
        std::fprintf(stderr, "Ws: server - %s: connection from %s:%s refused - its owner is unknown\n", what, host, serv);
    std::fflush(stderr);
    return false;
}

bool Server_PeerLeft(int fd) {
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return errno == ENOTCONN;
    // The server's ports serve loopback clients only, so the client's end is in this host's
    // tables: a client that closed leaves an entry no process holds (for a minute or so), and
    // an entry missed while the tables change is asked for again. No entry at all tells
    // nothing for sure; the connection's keepalive settles that case.
    const tcp_owner owner = tcp_socket_owner_settled(nullptr, reinterpret_cast<sockaddr*>(&local),
                                                     reinterpret_cast<sockaddr*>(&peer), false, 10, fd);
    return owner.kind == tcp_owner_kind::gone;
}

bool Server_AcceptFailed(const char* what, int err, bool* short_of) {
    switch (err) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
        return false;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        if (!*short_of) {
            std::fprintf(stderr, "Ws: server - %s: cannot take a connection - %s; trying again\n", what,
                         std::strerror(err));
            std::fflush(stderr);
            *short_of = true;
        }
        sleep_ms(SERVER_ACCEPT_RETRY_MS);
        return true;
    default:  // EINTR, ECONNABORTED, EPROTO, EPERM and the network errors accept passes on
        return true;
    }
}

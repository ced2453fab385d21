// Peer-owner look-up of loopback connections; see server_peer.h.
#include "source/pellowserv/server_peer.h"

#include "common/socket_owner.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

tcp_owner Server_PeerOwner(const char* proc_net, const sockaddr* local, const sockaddr* peer) {
    return tcp_socket_owner(proc_net, local, peer, false);
}

bool Server_PeerAllowed(int fd, const char* what, const char* proc_net) {
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    char host[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        std::fprintf(stderr, "Ws: server - %s: connection refused - its peer cannot be identified\n", what);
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
    else if (owner.kind == tcp_owner_kind::gone)
        std::fprintf(stderr, "Ws: server - %s: connection from %s:%s refused - no program holds it\n", what, host,
                     serv);
    else
        std::fprintf(stderr, "Ws: server - %s: connection from %s:%s refused - its owner is unknown\n", what, host, serv);
    std::fflush(stderr);
    return false;
}

// Who is on the other end of a loopback connection. The probe server's ports are bound to
// the loopback address, but every local user (and any web page, through the user's browser)
// can reach them: a connection is served only when the peer socket belongs to the server's
// own user. The kernel lists every TCP socket with its owner in /proc/net/tcp and tcp6; the
// peer's entry is the one whose local address is our peer's and whose remote address is ours.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

// Owner (uid) of the socket at `peer` connected to `local`, found in <proc_net>/tcp and
// <proc_net>/tcp6; -1 when neither lists it. Both address families are compared as IPv6
// (IPv4 addresses in their mapped form), so a v6 socket talking to a v4 listener is found.
long Server_PeerOwner(const char* proc_net, const sockaddr* local, const sockaddr* peer);

// True when the connection on fd comes from a socket of this process's effective user.
// Otherwise logs "Ws: server - <what>: connection from <peer> refused - ..." and returns
// false; the caller closes the connection.
bool Server_PeerAllowed(int fd, const char* what, const char* proc_net = "/proc/net");

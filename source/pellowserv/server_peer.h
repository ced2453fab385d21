// Who is on the other end of a loopback connection. The probe server's ports are bound to
// the loopback address, but every local user (and any web page, through the user's browser)
// can reach them: a connection is served only when the peer socket belongs to the server's
// own user, as the kernel's socket tables tell (common/socket_owner.h).
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include "common/socket_owner.h"

// Owner of the socket at `peer` connected to `local` (see tcp_socket_owner: `proc_net` null
// asks the kernel, else the table files under it are read). Only a live socket of the exact
// port pair has an owner: a client's end that no process holds tells nothing.
tcp_owner Server_PeerOwner(const char* proc_net, const sockaddr* local, const sockaddr* peer);

// True when the connection on fd comes from a live socket of this process's effective user.
// A peer that has already closed (time-wait) or that no process holds (orphaned) is refused
// like one of another user or an unknown one; a peer missed while the tables changed under
// the reader is looked up again first. A refusal logs "Ws: server - <what>: connection from
// <peer> refused - ..." and returns false; the caller closes the connection.
bool Server_PeerAllowed(int fd, const char* what, const char* proc_net = nullptr);

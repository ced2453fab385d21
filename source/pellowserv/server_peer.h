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
// <peer> refused - ..." and returns false; the caller closes the connection. A refusal
// because the server has no descriptor left to ask the tables with says so, and puts the
// errno (EMFILE or ENFILE) in *out_of_files (0 otherwise).
bool Server_PeerAllowed(int fd, const char* what, const char* proc_net = nullptr, int* out_of_files = nullptr);

// True when the client at the far end of the loopback connection fd has closed its socket:
// the connection was reset or hung up, or the client's end is listed but held by no process
// any more (closed or orphaned). Nothing is sent on the connection, so a client that only shut
// its sending side and still reads finds nothing of the check in its stream. False while a
// process holds the client's end, and when the kernel's tables cannot tell.
bool Server_PeerLeft(int fd);

// What a listener does after accept failed with `err`. False when the listening socket
// itself is unusable (the listener ends). Otherwise true: at once for a connection aborted
// before it was taken or an interrupted call, after a short pause when the process or the
// system is out of descriptors or memory (the connection waits in the backlog meanwhile;
// the shortage is said once, "Ws: server - <what>: ...", until `*short_of` is cleared by
// the caller's next accept that succeeds).
bool Server_AcceptFailed(const char* what, int err, bool* short_of);

// Pause after a failed accept for want of descriptors or memory.
constexpr int SERVER_ACCEPT_RETRY_MS = 100;

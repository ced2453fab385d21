// Who owns a TCP socket on this machine. The kernel lists every TCP socket with its owner
// (uid) in /proc/net/tcp and tcp6; a loopback connection's far end is the entry whose local
// address is the far end's and whose remote address is the near end's. Both the probe
// server (who is calling) and its client library (who is answering) ask it.
#pragma once
#include <cstddef>
#include <sys/socket.h>

// Owner (uid) of the socket at `peer` connected to `local`, found in <proc_net>/tcp and
// <proc_net>/tcp6; -1 when neither lists it. Both address families are compared as IPv6
// (IPv4 addresses in their mapped form), so a v6 socket talking to a v4 listener is found.
long tcp_socket_owner(const char* proc_net, const sockaddr* local, const sockaddr* peer);

// Owner (uid) of the far end of the connected TCP socket fd; -1 when it cannot be found.
long tcp_peer_owner(int fd, const char* proc_net = "/proc/net");

// True when the far end of the connected TCP socket fd belongs to this process's effective
// user. Otherwise `why` receives the reason, naming the address and port the program holds
// and the option that gives the tool a port of its own. A table entry missed while the
// table changes under the reader is looked up again before the owner counts as unknown.
bool tcp_peer_is_own_user(int fd, const char* address, int port, const char* port_option, char* why,
                          std::size_t size);

// Who owns a TCP socket on this machine. The kernel knows every TCP socket with its owner
// (uid) and, while a process holds it, its inode: the socket-diagnostics netlink interface
// answers for one exact port pair, and /proc/net/tcp and tcp6 list them all. A loopback
// connection's far end is the socket whose local address is the far end's and whose remote
// address is the near end's. Both the probe server (who is calling) and its client library
// (who is answering) ask it.
#pragma once
#include <cstddef>
#include <sys/socket.h>

// What the tables say about the socket at the far end of a connection.
enum class tcp_owner_kind {
    live,        // a socket that a process holds (non-zero inode): `uid` is its owner
    listener,    // for a client only: a far end that no process holds yet (in the listener's
                 // queue) or any more; `uid` is the owner of the live listener of its port
    gone,        // only an entry no process holds: closed (time-wait) or orphaned
    none,        // no entry of the port pair (the table may have changed under the reader)
    unreadable,  // neither the netlink interface nor the /proc tables can be read
};

struct tcp_owner {
    tcp_owner_kind kind;
    long uid;       // -1 unless live or listener
    int error = 0;  // unreadable: why the tables could not be read (errno), e.g. EMFILE
};

// Owner of the socket at `peer` connected to `local`. With `proc_net` null the kernel is
// asked through netlink; when netlink is not available, or finds no entry, /proc/net is
// read: a kernel without TCP socket diagnostics answers "no such socket" to every query,
// and the exact query misses a socket bound to a device, while the tables list both.
// Otherwise only <proc_net>/tcp and <proc_net>/tcp6 are read. Both address families are
// compared as IPv6 (IPv4 addresses in their mapped form), so a v6 socket talking to a v4
// listener is found. Only an entry of the exact port pair counts. An entry that no process holds is
// `gone`, unless `client` asks and a live listener of the far end's address and port is
// listed: a server's end is held by nobody while it waits in the listener's queue, and
// again once the server has closed it, and the listener still tells whose server it is.
tcp_owner tcp_socket_owner(const char* proc_net, const sockaddr* local, const sockaddr* peer, bool client);

// tcp_socket_owner asked again, pause_ms apart, up to five times while it finds no entry:
// a connection is listed before its connect returns, and a reader can miss an entry while
// the tables change under it. With `fd`, the connected socket the addresses are from, the
// asking stops once that socket has been reset: its peer is gone and will not be listed.
tcp_owner tcp_socket_owner_settled(const char* proc_net, const sockaddr* local, const sockaddr* peer, bool client,
                                   int pause_ms, int fd = -1);

// The same for the far end of the connected TCP socket fd (unreadable when fd has no
// addresses).
tcp_owner tcp_peer_owner(int fd, const char* proc_net, bool client);

// True when the far end of the connected TCP socket fd, a server this process connected to,
// belongs to this process's effective user. A server end that no process holds counts by
// its listener's owner; one without a listener any more (nothing sent reaches anyone) and a
// system whose socket tables cannot be read at all do not stop the connection. Otherwise
// `why` receives the reason, naming the address and port the program holds and the option
// that gives the tool a port of its own. A table entry missed while
// the table changes under the reader is looked up again before the owner counts as unknown.
bool tcp_peer_is_own_user(int fd, const char* address, int port, const char* port_option, char* why,
                          std::size_t size, const char* proc_net = nullptr);

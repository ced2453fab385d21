// TCP socket owners from the kernel's socket tables; see socket_owner.h.
#include "common/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sleep.h"

namespace {

struct Endpoint {
    std::uint8_t addr[16];  // IPv6, IPv4 in its mapped form
    std::uint16_t port;
};

bool ToEndpoint(const sockaddr* sa, Endpoint* e) {
    std::memset(e, 0, sizeof *e);
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        e->addr[10] = e->addr[11] = 0xFF;
        std::memcpy(e->addr + 12, &in->sin_addr, 4);
        e->port = ntohs(in->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::memcpy(e->addr, &in6->sin6_addr, 16);
        e->port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

bool IsV4(const Endpoint& e) {
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(e.addr, prefix, 12) == 0;
}

// An address that takes connections for every address of its family: 0.0.0.0 or ::.
bool IsAny(const Endpoint& e) {
    static const std::uint8_t zero[16] = {};
    return std::memcmp(e.addr, zero, 16) == 0 || (IsV4(e) && std::memcmp(e.addr + 12, zero, 4) == 0);
}

bool Same(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && std::memcmp(a.addr, b.addr, 16) == 0;
}

// TCP states as the kernel numbers them.
constexpr int kEstablished = 0x01, kSynSent = 0x02, kSynRecv = 0x03, kFinWait1 = 0x04, kFinWait2 = 0x05,
              kCloseWait = 0x08, kLastAck = 0x09, kListen = 0x0A, kClosing = 0x0B;

// One socket of the tables.
struct Entry {
    int state;
    long uid;
    unsigned long inode;
};

// A socket that a process holds in a connection (not one connecting, closed or listening).
bool Connected(int state) {
    switch (state) {
    case kEstablished:
    case kSynRecv:
    case kFinWait1:
    case kFinWait2:
    case kCloseWait:
    case kLastAck:
    case kClosing:
        return true;
    default:
        return false;
    }
}

// What one entry of the port pair tells; several entries (an old connection in time-wait
// and a live one) give the most telling: live, then gone.
tcp_owner_kind Classify(const Entry& e) {
    if (e.state == kListen || e.state == kSynSent) return tcp_owner_kind::none;
    if (e.inode != 0) return Connected(e.state) ? tcp_owner_kind::live : tcp_owner_kind::none;
    return tcp_owner_kind::gone;
}

int Rank(tcp_owner_kind k) {
    switch (k) {
    case tcp_owner_kind::live: return 2;
    case tcp_owner_kind::gone: return 1;
    default: return 0;
    }
}

// ---- the socket-diagnostics netlink interface ----------------------------------------------

enum class Answer { found, none, unusable };

// True for an address of the loopback network (127/8, ::1).
bool IsLoopback(const Endpoint& e) {
    static const std::uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (IsV4(e) && e.addr[12] == 127) || std::memcmp(e.addr, v6, 16) == 0;
}

// The loopback device's interface index, the same in every network namespace.
constexpr std::uint32_t kLoopbackIfIndex = 1;

// Asks the kernel for the one socket whose local end is `src` and whose remote end is `dst`
// (a listener of `src` when `dst` is all zeros), in the address family of the addresses.
// A socket bound to a device matches only when `ifindex` names that device.
Answer NetlinkAsk(const Endpoint& src, const Endpoint& dst, Entry* out, bool listener, std::uint32_t ifindex = 0) {
    const bool v4 = IsV4(src) && (listener || IsV4(dst));
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Answer::unusable;
    timeval tv{1, 0};  // the kernel answers at once; never wait long for it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = 1;
    msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(src.port);
    msg.req.id.idiag_dport = htons(dst.port);
    if (v4) {
        std::memcpy(&msg.req.id.idiag_src[0], src.addr + 12, 4);
        if (!listener) std::memcpy(&msg.req.id.idiag_dst[0], dst.addr + 12, 4);
    } else {
        std::memcpy(msg.req.id.idiag_src, src.addr, 16);
        std::memcpy(msg.req.id.idiag_dst, dst.addr, 16);
    }
    msg.req.id.idiag_if = ifindex;
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        close(fd);
        return Answer::unusable;
    }
    alignas(nlmsghdr) char buf[8192];
    Answer answer = Answer::unusable;
    for (bool done = false; !done;) {
        ssize_t n;
        do {
            n = recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        const std::size_t got = static_cast<std::size_t>(n);
        for (std::size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) break;
            off += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    if (err->error == -ENOENT) answer = Answer::none;
                }
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel falls back to a listener when no connection matches: only the
            // exact pair (or, when asked for, a listener of the port) counts.
            const bool listening = d->idiag_state == kListen;
            if (ntohs(d->id.idiag_sport) == src.port && listening == listener &&
                (listener || ntohs(d->id.idiag_dport) == dst.port)) {
                out->state = d->idiag_state;
                out->uid = static_cast<long>(d->idiag_uid);
                out->inode = d->idiag_inode;
                answer = Answer::found;
            } else {
                answer = Answer::none;
            }
            done = true;  // an exact query has one answer
            break;
        }
    }
    close(fd);
    return answer;
}

// ---- /proc/net/tcp and tcp6 --------------------------------------------------------------

// One "ADDR:PORT" field of /proc/net/tcp (8 hex digits) or tcp6 (32): each group of 8 digits
// is a 32-bit word in the kernel's byte order.
bool ParseField(const char* text, std::size_t len, Endpoint* e) {
    const char* colon = static_cast<const char*>(std::memchr(text, ':', len));
    if (colon == nullptr) return false;
    const std::size_t digits = static_cast<std::size_t>(colon - text);
    if (digits != 8 && digits != 32) return false;
    std::memset(e, 0, sizeof *e);
    std::uint8_t raw[16];
    for (std::size_t w = 0; w < digits / 8; ++w) {
        char word[9];
        std::memcpy(word, text + 8 * w, 8);
        word[8] = '\0';
        char* end = nullptr;
        auto v = static_cast<std::uint32_t>(std::strtoul(word, &end, 16));
        if (end != word + 8) return false;
        std::memcpy(raw + 4 * w, &v, 4);
    }
    if (digits == 8) {
        e->addr[10] = e->addr[11] = 0xFF;
        std::memcpy(e->addr + 12, raw, 4);
    } else {
        std::memcpy(e->addr, raw, 16);
    }
    std::string port(colon + 1, text + len);
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 16);
    if (end == port.c_str() || *end != '\0' || p > 0xFFFF) return false;
    e->port = static_cast<std::uint16_t>(p);
    return true;
}

bool ParseNumber(const char* text, int base, unsigned long* v) {
    char* end = nullptr;
    errno = 0;
    *v = std::strtoul(text, &end, base);
    return end != text && *end == '\0' && errno == 0 && text[0] != '-';
}

// What the table files say. The pair's entries: `pair` (best kind in `pair_kind`); a live
// listener of the peer's address and port, when one is listed: `listener`.
struct TableScan {
    bool read = false;
    int error = 0;  // why a file could not be opened
    tcp_owner_kind pair_kind = tcp_owner_kind::none;
    Entry pair{};
    bool has_listener = false;
    Entry listener{};
};

void ScanFile(const std::string& path, const Endpoint& local, const Endpoint& peer, TableScan* scan) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (scan->error == 0) scan->error = errno;
        return;
    }
    scan->read = true;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (header) {  // column titles
            header = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
        char* fields[10] = {};
        int n = 0;
        char* save = nullptr;
        for (char* tok = strtok_r(line, " \t\n", &save); tok != nullptr && n < 10; tok = strtok_r(nullptr, " \t\n", &save))
            fields[n++] = tok;
        if (n < 10) continue;
        Endpoint l{}, r{};
        unsigned long state = 0, uid = 0, inode = 0;
        if (!ParseField(fields[1], std::strlen(fields[1]), &l) || !ParseField(fields[2], std::strlen(fields[2]), &r) ||
            !ParseNumber(fields[3], 16, &state) || !ParseNumber(fields[7], 10, &uid) ||
            !ParseNumber(fields[9], 10, &inode))
            continue;
        const Entry e{static_cast<int>(state), static_cast<long>(uid), inode};
        if (e.state == kListen) {
            if (e.inode != 0 && l.port == peer.port && (Same(l, peer) || IsAny(l)) && !scan->has_listener) {
                scan->has_listener = true;
                scan->listener = e;
            }
            continue;
        }
        if (!Same(l, peer) || !Same(r, local)) continue;
        const tcp_owner_kind k = Classify(e);
        if (Rank(k) > Rank(scan->pair_kind)) {
            scan->pair_kind = k;
            scan->pair = e;
        }
    }
    std::fclose(f);
}

tcp_owner FromTables(const char* proc_net, const Endpoint& local, const Endpoint& peer, bool client) {
    TableScan scan;
    ScanFile(std::string(proc_net) + "/tcp", local, peer, &scan);
    ScanFile(std::string(proc_net) + "/tcp6", local, peer, &scan);
    if (!scan.read) return {tcp_owner_kind::unreadable, -1, scan.error};
    if (scan.pair_kind == tcp_owner_kind::live) return {tcp_owner_kind::live, scan.pair.uid};
    if (scan.pair_kind == tcp_owner_kind::gone && client && scan.has_listener)
        return {tcp_owner_kind::listener, scan.listener.uid};
    return {scan.pair_kind, -1};
}

// The netlink answer, or unreadable when the interface cannot be used.
tcp_owner FromNetlink(const Endpoint& local, const Endpoint& peer, bool client) {
    Entry e{};
    Answer a = NetlinkAsk(peer, local, &e, false);
    // A loopback peer bound to its device ("lo") matches only a query that names it; an
    // unbound one would have matched the first query.
    if (a == Answer::none && IsLoopback(peer)) a = NetlinkAsk(peer, local, &e, false, kLoopbackIfIndex);
    switch (a) {
    case Answer::unusable: return {tcp_owner_kind::unreadable, -1};
    case Answer::none: return {tcp_owner_kind::none, -1};
    case Answer::found: break;
    }
    const tcp_owner_kind k = Classify(e);
    if (k == tcp_owner_kind::live) return {k, e.uid};
    if (k != tcp_owner_kind::gone || !client) return {k, -1};
    Entry l{};
    if (NetlinkAsk(peer, Endpoint{}, &l, true) == Answer::found && l.inode != 0)
        return {tcp_owner_kind::listener, l.uid};
    return {tcp_owner_kind::gone, -1};
}

}  // namespace

tcp_owner tcp_socket_owner(const char* proc_net, const sockaddr* local, const sockaddr* peer, bool client) {
    Endpoint l{}, p{};
    if (!ToEndpoint(local, &l) || !ToEndpoint(peer, &p)) return {tcp_owner_kind::unreadable, -1};
    if (proc_net != nullptr) return FromTables(proc_net, l, p, client);
    const tcp_owner o = FromNetlink(l, p, client);
    if (o.kind != tcp_owner_kind::unreadable && o.kind != tcp_owner_kind::none) return o;
    // No entry is not the last word: the kernel may have no TCP diagnostics at all (every
    // query answers "no such socket"), and the exact query does not match a socket bound to
    // a device. The tables list both at once.
    const tcp_owner t = FromTables("/proc/net", l, p, client);
    if (t.kind == tcp_owner_kind::unreadable && o.kind == tcp_owner_kind::none && t.error != EMFILE &&
        t.error != ENFILE)
        return o;
    return t;
}

namespace {

// True when the connected TCP socket fd has been reset (or closed) under us.
bool was_reset(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

}  // namespace

tcp_owner tcp_socket_owner_settled(const char* proc_net, const sockaddr* local, const sockaddr* peer, bool client,
                                   int pause_ms, int fd) {
    tcp_owner owner{tcp_owner_kind::none, -1};
    for (int tries = 0; tries < 5 && owner.kind == tcp_owner_kind::none; ++tries) {
        if (tries > 0) {
            if (fd >= 0 && was_reset(fd)) break;  // a peer that reset is listed nowhere any more
            sleep_ms(pause_ms);
        }
        owner = tcp_socket_owner(proc_net, local, peer, client);
    }
    return owner;
}

namespace {

// The two ends of the connected socket fd.
bool fd_ends(int fd, sockaddr_storage* local, sockaddr_storage* peer) {
    socklen_t llen = sizeof *local, plen = sizeof *peer;
    return getsockname(fd, reinterpret_cast<sockaddr*>(local), &llen) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr*>(peer), &plen) == 0;
}

}  // namespace

tcp_owner tcp_peer_owner(int fd, const char* proc_net, bool client) {
    sockaddr_storage local{}, peer{};
    if (!fd_ends(fd, &local, &peer)) return {tcp_owner_kind::unreadable, -1};
    return tcp_socket_owner(proc_net, reinterpret_cast<const sockaddr*>(&local),
                            reinterpret_cast<const sockaddr*>(&peer), client);
}

bool tcp_peer_is_own_user(int fd, const char* address, int port, const char* port_option, char* why,
                          std::size_t size, const char* proc_net) {
    sockaddr_storage local{}, peer{};
    const tcp_owner owner =
        fd_ends(fd, &local, &peer)
            ? tcp_socket_owner_settled(proc_net, reinterpret_cast<const sockaddr*>(&local),
                                       reinterpret_cast<const sockaddr*>(&peer), true, 20, fd)
            : tcp_owner{tcp_owner_kind::unreadable, -1};
    const long self = static_cast<long>(geteuid());
    switch (owner.kind) {
    case tcp_owner_kind::live:
    case tcp_owner_kind::listener:
        if (owner.uid == self) return true;
        std::snprintf(why, size,
                      "the program on %s:%d belongs to user %ld, not to this user (%ld), so nothing is sent to it - "
                      "give this tool a port of its own with %s",
                      address, port, owner.uid, self, port_option);
        return false;
    case tcp_owner_kind::gone:        // nobody holds the far end nor listens: nothing sent reaches anyone
    case tcp_owner_kind::unreadable:  // no tables to ask: connect as without the check
        return true;
    case tcp_owner_kind::none:
        break;
    }
    std::snprintf(why, size,
                  "the owner of the program on %s:%d cannot be found, so nothing is sent to it - give this "
                  "tool a port of its own with %s",
                  address, port, port_option);
    return false;
}

// TCP socket owners from the kernel's socket tables; see socket_owner.h.
#include "common/socket_owner.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/sleep.h"

namespace {

struct Endpoint {
    std::uint8_t addr[16];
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
    if (end == port.c_str() || p > 0xFFFF) return false;
    e->port = static_cast<std::uint16_t>(p);
    return true;
}

// Connection states of the "st" column that belong to no live connection of a program.
constexpr long kTimeWait = 0x06, kClose = 0x07, kListen = 0x0A;

bool Same(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && std::memcmp(a.addr, b.addr, 16) == 0;
}

long Search(const std::string& path, const Endpoint& local, const Endpoint& peer) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return -1;
    char line[512];
    long owner = -1;
    bool header = true;
    while (owner < 0 && std::fgets(line, sizeof line, f) != nullptr) {
        if (header) {  // column titles
            header = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        char* fields[8] = {};
        int n = 0;
        for (char* tok = std::strtok(line, " \t\n"); tok != nullptr && n < 8; tok = std::strtok(nullptr, " \t\n"))
            fields[n++] = tok;
        if (n < 8) continue;
        Endpoint l{}, r{};
        if (!ParseField(fields[1], std::strlen(fields[1]), &l) || !ParseField(fields[2], std::strlen(fields[2]), &r))
            continue;
        if (!Same(l, peer) || !Same(r, local)) continue;
        // Only a live socket has an owner: the table also lists connections in TIME_WAIT (and
        // briefly CLOSE) under uid 0, and loopback reuses such a pair of ports at once.
        const long state = std::strtol(fields[3], nullptr, 16);
        if (state == kTimeWait || state == kClose || state == kListen) continue;
        char* end = nullptr;
        long uid = std::strtol(fields[7], &end, 10);
        if (end != fields[7] && *end == '\0' && uid >= 0) owner = uid;
    }
    std::fclose(f);
    return owner;
}

}  // namespace

long tcp_socket_owner(const char* proc_net, const sockaddr* local, const sockaddr* peer) {
    Endpoint l{}, p{};
    if (!ToEndpoint(local, &l) || !ToEndpoint(peer, &p)) return -1;
    long owner = Search(std::string(proc_net) + "/tcp", l, p);
    if (owner < 0) owner = Search(std::string(proc_net) + "/tcp6", l, p);
    return owner;
}


long tcp_peer_owner(int fd, const char* proc_net) {
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
        return -1;
    return tcp_socket_owner(proc_net, reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&peer));
}

bool tcp_peer_is_own_user(int fd, const char* address, int port, const char* port_option, char* why,
                          std::size_t size) {
    long owner = -1;
    for (int tries = 0; tries < 5 && owner < 0; ++tries) {
        if (tries > 0) sleep_ms(20);
        owner = tcp_peer_owner(fd);
    }
    const long self = static_cast<long>(geteuid());
    if (owner == self) return true;
    if (owner < 0)
        std::snprintf(why, size,
                      "the owner of the program on %s:%d cannot be found, so nothing is sent to it - give this "
                      "tool a port of its own with %s",
                      address, port, port_option);
    else
        std::snprintf(why, size,
                      "the program on %s:%d belongs to user %ld, not to this user (%ld), so nothing is sent to it - "
                      "give this tool a port of its own with %s",
                      address, port, owner, self, port_option);
    return false;
}

// The GDB channel (see gdb_channel.h): set-up of the pipe or TCP listener from the
// --server text, waiting for input, and the reads and writes of the session loop.
#include "gdb_remote/gdb_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stub_base/stub_log.h"

GdbChannel* gdb_channel = nullptr;

static const char PIPE_CLOSED[] = "Pipe has been closed by GDB.";

GdbChannel::GdbChannel()
    : failed(1), failure_text(nullptr), descriptor(-1), connection(-1), tcp(0), listener(-1) {
    failure_buf[0] = '\0';
}

GdbChannel::~GdbChannel() { CloseAll(); }

void GdbChannel::CloseAll() {
    if (connection >= 0) close(connection);
    if (listener >= 0) close(listener);
    connection = -1;
    listener = -1;
    if (tcp) descriptor = -1;
}

void GdbChannel::Fail(const char* format, int number) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(failure_buf, sizeof failure_buf, format, number);
#pragma GCC diagnostic pop
    failure_text = failure_buf;
    failed = 1;
}

// Splits "[host]:port" into its host text (empty = none) and port, checking both.
const char* gdb_socket_split(const char* spec, char* host, std::size_t host_size, uint16_t* port) {
    if (spec == nullptr || host == nullptr || host_size == 0 || port == nullptr)
        return "Missing hostname:port for socket connection\n";
    host[0] = '\0';
    std::size_t len = strnlen(spec, GDB_SOCKET_TEXT_MAX + 1);
    if (len > GDB_SOCKET_TEXT_MAX) return "Socket specification too long (more than 1023 characters)\n";
    const char* colon = std::strrchr(spec, ':');
    if (colon == nullptr) return "Missing hostname:port for socket connection\n";
    const char* port_text = colon + 1;
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(port_text, &end, 0);
    if (end == port_text || *end != '\0' || value == 0 || value > 65535 || errno != 0 ||
        !(port_text[0] >= '0' && port_text[0] <= '9'))
        return "Invalid port number, must be non-0 valid value\n";
    std::size_t hlen = static_cast<std::size_t>(colon - spec);
    if (hlen >= host_size) return "Socket specification too long (more than 1023 characters)\n";
    std::memcpy(host, spec, hlen);
    host[hlen] = '\0';
    *port = static_cast<uint16_t>(value);
    return nullptr;
}

const char* gdb_socket_parse(const char* spec, struct sockaddr_in* out) {
    char host[GDB_SOCKET_TEXT_MAX + 1];
    uint16_t port = 0;
    const char* why = gdb_socket_split(spec, host, sizeof host, &port);
    if (why != nullptr) return why;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (host[0] == '\0') {
        // No host named: serve this machine only.
        out->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return nullptr;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return "Invalid host: does not resolve to an known host\n";
    const struct addrinfo* v4 = nullptr;
    for (const struct addrinfo* a = found; a != nullptr && v4 == nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) v4 = a;
    if (v4 == nullptr) {
        freeaddrinfo(found);
        return "Invalid host: not an IP address\n";
    }
    out->sin_addr = reinterpret_cast<const struct sockaddr_in*>(v4->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return nullptr;
}

void GdbChannel::Open(const char* spec) {
    Listen(spec);
    if (failed || !tcp) return;
    // An interrupted wait (SIGINT, SIGTERM) ends the set-up like any other failure.
    Accept();
}

void GdbChannel::Listen(const char* spec) {
    stub_log_init();
    failed = 1;
    failure_text = nullptr;
    CloseAll();
    if (spec == nullptr) {
        tcp = 0;
        descriptor = STDIN_FILENO;
        failed = 0;
        return;
    }
    struct sockaddr_in addr;
    const char* why = gdb_socket_parse(spec, &addr);
    if (why != nullptr) {
        failure_text = why;
        return;
    }
    tcp = 1;
    listener = -1;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        Fail("Cannot open socket: %d\n", last_errno());
        return;
    }
    // A restart right after a previous server's end must not wait for TIME_WAIT to pass.
    int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        Fail("Unable to bind socket: %d\n", last_errno());
        close(s);
        return;
    }
    if (listen(s, 5) != 0) {
        Fail("Unable to listen with socket: %d\n", last_errno());
        close(s);
        return;
    }
    listener = s;
    descriptor = s;
    failed = 0;
}

bool GdbChannel::Accept() {
    if (listener < 0) {
        Fail("Failed on accept of socket: %d\n", EBADF);
        return false;
    }
    // A signal that interrupts the wait (a child's end, a timer) is no reason to stop
    // serving: the wait goes on unless the stop flag was raised meanwhile.
    int c = -1;
    for (;;) {
        while (stop_flag != nullptr) {
            if (*stop_flag != 0) {
                Fail("Failed on accept of socket: %d\n", EINTR);
                return false;
            }
            struct pollfd p = {listener, POLLIN, 0};
            const int n = ::poll(&p, 1, 200);
            if (n > 0 || (n < 0 && errno != EINTR)) break;
        }
        c = accept(listener, nullptr, nullptr);
        if (c >= 0 || errno != EINTR) break;
    }
    if (c < 0) {
        Fail("Failed on accept of socket: %d\n", last_errno());
        return false;
    }
    if (connection >= 0) close(connection);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connection = c;
    failed = 0;
    return true;
}

void GdbChannel::EndConnection() {
    if (!tcp || connection < 0) return;
    shutdown(connection, SHUT_RDWR);
    close(connection);
    connection = -1;
}

bool GdbChannel::WaitReadable(bool block, bool poll) {
    if (!unread_.empty()) return true;
    if (failed) return false;
    int fd = tcp ? connection : descriptor;
    if (fd < 0 || fd >= FD_SETSIZE) {
        failed = 1;
        failure_text = PIPE_CLOSED;
        return false;
    }
    for (;;) {
        if (tcp && stop_flag != nullptr && *stop_flag != 0) {
            failed = 1;
            failure_text = PIPE_CLOSED;
            return false;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv = {0, poll ? 1 : 0};
        // A blocking TCP wait looks at the stop flag a few times a second: a signal that came
        // just before the wait began interrupts nothing.
        struct timeval slice = {0, 200000};
        const bool sliced = tcp && block && stop_flag != nullptr;
        int rc = select(fd + 1, &set, nullptr, nullptr, sliced ? &slice : block ? nullptr : &tv);
        if (rc == 1) return true;
        if (sliced && rc == 0) continue;
        if (tcp) {
            if (rc == 0) return false;
            // Also SIGTERM or SIGINT (their handlers do not restart calls): the wait fails,
            // and the program decides whether to wait for another session.
            failed = 1;
            failure_text = PIPE_CLOSED;
            return false;
        }
        if (block || poll) sched_yield();
        if (rc < 0) {
            // An interrupted wait is tried again; any other error means the pipe is gone.
            if (errno == EINTR) continue;
            failed = 1;
            failure_text = PIPE_CLOSED;
            return false;
        }
        if (!block) return false;
    }
}

bool GdbChannel::WaitFirstInput() {
    if (!WaitReadable(true, true)) return false;
    if (!unread_.empty()) return true;
    // Readable may also mean closed: only bytes read tell them apart.
    char first[1024];
    const std::size_t n = Read(first, sizeof first);
    if (n == 0) return false;
    Unread(first, n);
    return true;
}

std::size_t GdbChannel::Read(void* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    if (!unread_.empty()) {
        const std::size_t n = unread_.size() < size ? unread_.size() : size;
        std::memcpy(buffer, unread_.data(), n);
        unread_.erase(0, n);
        return n;
    }
    // With a stop flag, a TCP read waits where the flag is looked at.
    if (tcp && stop_flag != nullptr && !WaitReadable(true, false)) return 0;
    ssize_t n = tcp ? recv(connection, buffer, size, 0) : read(descriptor, buffer, size);
    if (n <= 0) {
        failed = 1;
        failure_text = PIPE_CLOSED;
        return 0;
    }
    return static_cast<std::size_t>(n);
}

bool GdbChannel::Write(const void* bytes, std::size_t length) {
    ssize_t n = tcp ? send(connection, bytes, length, MSG_NOSIGNAL)
                    : write(STDOUT_FILENO, bytes, length);
    if (n < 0 || static_cast<std::size_t>(n) != length) {
        failed = 1;
        failure_text = PIPE_CLOSED;
        return false;
    }
    return true;
}

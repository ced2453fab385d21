// Connection layer of the client library: finds the probe server on the local port or
// starts it beside the running program, reads the time-outs from the environment, and
// runs every request through one drain/send/receive exchange with its messages.
#include "pellowclient/client_state.h"
#include "pellowclient/pellowclient.h"

#include "common/path_util.h"
#include "common/rpc_frame.h"
#include "common/sleep.h"
#include "common/socket_owner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

pelclient_state_t g_pelclient;

extern "C" {
std::uint64_t debug_trace = 0;
std::uint8_t bSupressError = 0;
}

namespace {

constexpr std::uint64_t TRACE_START = 0x20000;    // socket creation failures, server start
constexpr std::uint64_t TRACE_CONNECT = 0x40000;  // connection attempts
constexpr const char* SERVER_NAME = "pellowserv";
// A started server may take longer than the first 100 ms to listen; while it is alive the
// second pass keeps trying, up to this long.
constexpr int START_WAIT_MAX_MS = 15000;
constexpr int START_WAIT_STEP_MS = 100;

// Reads an integer in any base; true when at least one digit was read.
bool read_number(const char* text, long long* out, const char** end) {
    char* e = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &e, 0);
    if (end != nullptr) *end = e;
    if (e == text) return false;
    *out = v;
    return true;
}

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void read_environment() {
    const char* trace = std::getenv("FMK_DEBUG_TRACE");
    debug_trace = trace != nullptr ? std::strtoull(trace, nullptr, 0) : 0;
    const char* to = std::getenv("FMK_DEBUG_SRV_TO_MS");
    if (to != nullptr) pelclient_parse_timeouts(to, &g_pelclient.rpc_timeout_ms, &g_pelclient.script_timeout_ms);
}

void reap_started_server() {
    if (g_pelclient.started_pid > 0 && waitpid(g_pelclient.started_pid, nullptr, WNOHANG) != 0)
        g_pelclient.started_pid = -1;
}

bool started_server_alive() {
    reap_started_server();
    return g_pelclient.started_pid > 0;
}

void address_text(const addrinfo* ai, char* text, std::size_t size, int* port) {
    std::snprintf(text, size, "<no address>");
    *port = 65535;
    if (ai == nullptr || ai->ai_addr == nullptr) return;
    if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, static_cast<socklen_t>(size)) == nullptr)
            std::snprintf(text, size, "<no address>");
        *port = ntohs(sin->sin_port);
    } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, static_cast<socklen_t>(size)) == nullptr)
            std::snprintf(text, size, "<no address>");
        *port = ntohs(sin6->sin6_port);
    }
}

enum class pass_result { connected, refused, failed, foreign };

// How the running tool is given a port of its own, for the advice of a refusal: pltool sets
// it with its `pl.pellowport` command, the debug servers with their --pellow-port option.
const char* port_option_of_this_tool() {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "--pellow-port";
    path[n] = '\0';
    const char* name = ExtractNameFromPath(path);
    return name != nullptr && std::strcmp(name, "pltool") == 0 ? "pl.pellowport" : "--pellow-port";
}

// True when the far end of the connection on fd is a socket of this process's user. Another
// local user who holds the port first would receive every request (flash images, memory
// writes) and could answer like a server; the probe server applies the same rule the other
// way. The owner comes from the kernel's socket tables (common/socket_owner.h). A server
// that has not accepted the connection yet counts by its listener's owner; where the tables
// cannot be read at all the connection goes ahead as it would without the check.
bool owned_by_this_user(int fd, int port) {
    char why[512];
    static const char* const port_option = port_option_of_this_tool();
    if (tcp_peer_is_own_user(fd, RPC_SERVER_ADDRESS, port, port_option, why, sizeof why)) return true;
    client_msg("%s\n", why);
    return false;
}

// One pass over the resolved addresses. On success the socket is the library's.
pass_result connect_pass(const addrinfo* list) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            int e = errno;
            if (debug_trace & TRACE_START)
                client_msg("failed to create server socket - %s (rc %d)\n", std::strerror(e), e);
            continue;
        }
        char addr[INET6_ADDRSTRLEN + 16];
        int port = 0;
        address_text(ai, addr, sizeof addr, &port);
        int rc;
        do {
            rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            if (!owned_by_this_user(fd, port)) {
                close(fd);
                return pass_result::foreign;
            }
            if (debug_trace & TRACE_CONNECT) client_msg("connection to existing %s:%d succeeded\n", addr, port);
            rpc_set_nodelay(fd);
            g_pelclient.sock = fd;
            return pass_result::connected;
        }
        int e = errno;
        close(fd);
        if (e == ECONNREFUSED) {
            if (debug_trace & TRACE_CONNECT)
                client_msg("connection to %s:%d refused - %s needs starting? (rc %d)\n", addr, port, SERVER_NAME, e);
            return pass_result::refused;
        }
        client_msg("connection to %s:%d failed - rc %d\n", addr, port, e);
    }
    return pass_result::failed;
}

// Runs in the forked child: gives the server quiet standard streams and no inherited
// descriptors, so its output never mixes into a caller's pipe, then executes it. The
// server is a daemon that outlives its caller: it leaves the caller's session and process
// group, so the terminal's Ctrl-C (SIGINT to the foreground group) and hang-up reach the
// tool that started it, never the server the tool is talking to.
[[noreturn]] void exec_server(const char* path, char* const argv[]) {
    setsid();
    int nul = open("/dev/null", O_RDONLY);
    if (nul > 0) {
        dup2(nul, 0);
        if (nul > 2) close(nul);
    }
    dup2(2, 1);
    if (close_range(3, ~0u, 0) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 3; fd < max; ++fd) close(fd);
    }
    execv(path, argv);
    int e = errno;
    client_msg("child failed to exec new server '%s' - %s (rc %d)\n", path, std::strerror(e), e);
    _exit(e);
}

// Starts the server from the directory of the running program. Returns false when the
// fork failed.
bool start_server(unsigned ap_limit, const char* port_text) {
    char path[1024 + 16];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    ssize_t n = readlink(link, path, 1023);
    if (n <= 0) {
        client_msg("can't find parent install directory\n");
        std::snprintf(path, sizeof path, "%s", SERVER_NAME);
    } else {
        path[n] = '\0';
        const char* name = ExtractNameFromPath(path);
        std::size_t dir_len = name != nullptr ? static_cast<std::size_t>(name - path) : 0;
        std::snprintf(path + dir_len, sizeof path - dir_len, "%s", SERVER_NAME);
    }
    if (debug_trace & TRACE_START) client_msg("starting daemon '%s' at '%s'\n", SERVER_NAME, path);

    char apindex[16] = "";
    if (ap_limit <= 255) std::snprintf(apindex, sizeof apindex, "%u", ap_limit);
    char port_arg[32];
    std::snprintf(port_arg, sizeof port_arg, "%s", port_text);
    char arg0[] = "pellowserv";
    char arg_ap[] = "--apindex";
    char arg_port[] = "--port";
    char* argv[6];
    int argc = 0;
    argv[argc++] = arg0;
    if (ap_limit != 0) {
        argv[argc++] = arg_ap;
        argv[argc++] = apindex;
    }
    argv[argc++] = arg_port;
    argv[argc++] = port_arg;
    argv[argc] = nullptr;

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        sleep_ms(START_WAIT_STEP_MS);
        return false;
    }
    if (pid == 0) exec_server(path, argv);
    g_pelclient.started_pid = pid;
    sleep_ms(START_WAIT_STEP_MS);
    return true;
}

void close_library_socket() {
    if (g_pelclient.sock >= 0) {
        close(g_pelclient.sock);
        g_pelclient.sock = -1;
    }
    g_pelclient.owed = false;
}

// Reads and drops whatever is waiting on the socket before a request goes out, so that a
// reply given up on earlier is not taken for the answer to this request.
void drain_stale(int sock) {
    std::uint8_t header[RPC_HEADER_SIZE];
    std::size_t total = 0;
    auto* buf = reinterpret_cast<std::uint8_t*>(&g_pelclient.reply);
    for (int round = 0; round < 64; ++round) {
        ssize_t n = recv(sock, buf, RPC_FRAME_MAX, MSG_DONTWAIT);
        if (n > 0) {
            if (total < RPC_HEADER_SIZE) {
                std::size_t take = std::min<std::size_t>(RPC_HEADER_SIZE - total, static_cast<std::size_t>(n));
                std::memcpy(header + total, buf, take);
            }
            total += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;  // closed: the send or receive that follows reports it
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && !bSupressError) {
            int e = errno;
            client_msg("warning - error collecting unexpected data from the server - %s (rc %d)\n",
                       std::strerror(e), e);
        }
        break;
    }
    if (total >= RPC_HEADER_SIZE) {
        std::uint32_t length;
        std::memcpy(&length, header + 24, sizeof length);
        if (length < RPC_HEADER_SIZE) length = RPC_HEADER_SIZE;
        if (length > RPC_FRAME_MAX) length = RPC_FRAME_MAX;
        if (total >= length) client_msg("warning - %d bytes of unexpected data from the server\n", static_cast<int>(total));
    }
}

}  // namespace

void client_msg(const char* fmt, ...) {
    // One write per line: lines from the library and a forked child never interleave, and
    // the child (before its exec) takes no stdio lock.
    static const char prefix[] = "Ns: pellow server client - ";
    char line[2048];
    std::memcpy(line, prefix, sizeof prefix - 1);
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + sizeof prefix - 1, sizeof line - (sizeof prefix - 1), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = std::min(sizeof prefix - 1 + static_cast<std::size_t>(n), sizeof line - 1);
    std::size_t off = 0;
    while (off < len) {
        ssize_t w = write(2, line + off, len - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
}

void pelclient_parse_timeouts(const char* text, int* rpc_ms, int* script_ms) {
    if (text == nullptr) return;
    long long v;
    const char* comma = std::strchr(text, ',');
    if (text[0] != ',' && read_number(text, &v, nullptr)) *rpc_ms = clamp_int(v);
    if (comma != nullptr && read_number(comma + 1, &v, nullptr)) *script_ms = clamp_int(v);
    if (*rpc_ms < 0)
        *script_ms = -1;
    else if (*script_ms >= 0 && *script_ms < *rpc_ms)
        *script_ms = *rpc_ms;
}

int rpc_receive(int sock, rpc_reply_t* reply, int timeout_ms, std::size_t* got) {
    *got = 0;
    switch (rpc_read_frame(sock, reply, timeout_ms, got)) {
    case RPC_READ_OK:
        return static_cast<int>(*got);
    case RPC_READ_CLOSED:
        return *got == 0 ? 0 : -3;
    case RPC_READ_BAD_LENGTH:
        return -2;
    case RPC_READ_TIMEOUT:
        errno = ETIMEDOUT;
        return -1;
    case RPC_READ_ERROR:
    default:
        return -1;
    }
}

int rpc_exchange(int sock, int timeout_ms, const rpc_request_t* request, std::size_t request_len,
                 rpc_reply_t* reply, std::size_t* received) {
    *received = 0;
    const int op = static_cast<int>(request->op);
    if (sock < 0) {
        if (!bSupressError) client_msg("not connected to server (op %d)\n", op);
        errno = ENOTCONN;
        return 255;
    }
    if (!settle_owed(sock, timeout_ms)) return 255;
    drain_stale(sock);

    std::size_t len = request->length;
    if (len > request_len) len = request_len;
    if (len < RPC_HEADER_SIZE) len = RPC_HEADER_SIZE;
    if (rpc_send_all(sock, request, len) != 0) {
        int e = errno;
        if (!bSupressError) client_msg("failed to send request (op %d) to server - %s (rc %d)\n", op, std::strerror(e), e);
        errno = e;
        return 255;
    }

    std::size_t got = 0;
    int r = rpc_receive(sock, reply, timeout_ms, &got);
    if (r > 0) {
        *received = got;
        return 0;
    }
    report_receive_failure(sock, op, r, got, timeout_ms, reply);
    return 255;
}

void report_receive_failure(int sock, int op, int rc, std::size_t got, int timeout_ms, const rpc_reply_t* reply) {
    int e = errno;
    switch (rc) {
    case 0:
        client_msg("server has closed before responding (to op %d)\n", op);
        e = ECONNRESET;
        break;
    case -3:
        if (got < RPC_HEADER_SIZE)
            client_msg("server reply (to op %d) corrupt (too small - %d bytes)\n", op, static_cast<int>(got));
        else
            client_msg("server reply (to op %d) corrupt (incomplete - %d of %u bytes)\n", op, static_cast<int>(got),
                       reply->length);
        e = EPROTO;
        break;
    case -2:
        // The stream cannot be resynchronised past a frame of unknown size.
        client_msg("server reply (to op %d) corrupt (length %u out of range)\n", op, reply->length);
        close(sock);
        if (sock == g_pelclient.sock) g_pelclient.sock = -1;
        e = EPROTO;
        break;
    default:
        client_msg("failed to receive response (to op %d) from server after %dms - %s (rc %d)\n", op, timeout_ms,
                   std::strerror(e), e);
        if (e == ETIMEDOUT && sock == g_pelclient.sock) {
            // The server still answers this request; that answer must not be taken for the
            // next request's (a drain only finds it when it came before the next request).
            g_pelclient.owed = true;
            g_pelclient.owed_op = op;
            g_pelclient.owed_got = got;
            std::memcpy(g_pelclient.owed_head, reply, std::min<std::size_t>(got, RPC_HEADER_SIZE));
        }
        break;
    }
    errno = e;
}

bool settle_owed(int sock, int timeout_ms) {
    pelclient_state_t& g = g_pelclient;
    if (!g.owed || sock != g.sock) return true;
    std::size_t got = g.owed_got;
    std::memcpy(&g.reply, g.owed_head, std::min<std::size_t>(got, RPC_HEADER_SIZE));
    const rpc_read_result r = rpc_read_frame_rest(sock, &g.reply, timeout_ms, &got);
    const int e = errno;
    const int op = g.owed_op;
    g.owed_got = got;
    std::memcpy(g.owed_head, &g.reply, std::min<std::size_t>(got, RPC_HEADER_SIZE));
    switch (r) {
    case RPC_READ_OK:
        g.owed = false;
        client_msg("warning - %d bytes of unexpected data from the server\n", static_cast<int>(got));
        return true;
    case RPC_READ_TIMEOUT:
        // Still owed: the request is not sent, and the next one waits for it again.
        client_msg("failed to receive response (to op %d) from server after %dms - %s (rc %d)\n", op, timeout_ms,
                   std::strerror(ETIMEDOUT), ETIMEDOUT);
        errno = ETIMEDOUT;
        return false;
    case RPC_READ_BAD_LENGTH:
        g.owed = false;
        client_msg("server reply (to op %d) corrupt (length %u out of range)\n", op, g.reply.length);
        close(sock);
        g.sock = -1;
        errno = EPROTO;
        return false;
    case RPC_READ_CLOSED:
        g.owed = false;
        client_msg("server has closed before responding (to op %d)\n", op);
        errno = ECONNRESET;
        return false;
    case RPC_READ_ERROR:
    default:
        g.owed = false;
        client_msg("failed to receive response (to op %d) from server after %dms - %s (rc %d)\n", op, timeout_ms,
                   std::strerror(e), e);
        errno = e;
        return false;
    }
}

extern "C" int pelclient_ConnectToServer(int* server_pid, unsigned ap_limit, int port) {
    read_environment();
    close_library_socket();
    reap_started_server();

    char port_text[16];
    if (port == -1)
        std::snprintf(port_text, sizeof port_text, "%s", RPC_DEFAULT_PORT);
    else
        std::snprintf(port_text, sizeof port_text, "%d", port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int gai = getaddrinfo(RPC_SERVER_ADDRESS, port_text, &hints, &list);
    if (gai != 0) {
        client_msg("getaddrinfo %s:%s - %s\n", RPC_SERVER_ADDRESS, port_text, gai_strerror(gai));
        return -1;
    }
    if (list == nullptr) {
        client_msg("getaddrinfo succeeded but returned no addresses %s:%s - %s\n", RPC_SERVER_ADDRESS, port_text,
                   gai_strerror(gai));
        return -1;
    }
    if (server_pid != nullptr) *server_pid = -1;

    int result = -1;
    bool foreign = false;
    const pass_result first = connect_pass(list);
    if (first == pass_result::connected) {
        result = 0;
    } else if (first == pass_result::foreign) {
        foreign = true;  // the port is taken: a server started now could not listen on it
    } else if (start_server(ap_limit, port_text)) {
        if (server_pid != nullptr) *server_pid = g_pelclient.started_pid;
        int waited = START_WAIT_STEP_MS;
        for (;;) {
            pass_result pr = connect_pass(list);
            if (pr == pass_result::connected) {
                result = -48;
                break;
            }
            foreign = pr == pass_result::foreign;
            if (pr != pass_result::refused || waited >= START_WAIT_MAX_MS || !started_server_alive()) break;
            sleep_ms(START_WAIT_STEP_MS);
            waited += START_WAIT_STEP_MS;
        }
    }
    freeaddrinfo(list);
    if (result == -1) {
        if (server_pid != nullptr) *server_pid = -1;
        if (foreign) {
            errno = EACCES;
            return result;
        }
        client_msg("failed to connect to %s server %s port %s\n", "new", RPC_SERVER_ADDRESS, port_text);
    }
    return result;
}

extern "C" int pelclient_DisconnectFromServer(void) {
    close_library_socket();
    reap_started_server();
    return 0;
}

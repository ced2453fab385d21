// pltool's client of the probe-server wire protocol. Every reply byte is outside input (a
// process other than the probe server may hold the port), so the receive never writes
// past the buffer it was given: a length word beyond the 16412-byte frame is a corrupt
// reply that ends the connection, and a reply that fits a frame but not the caller's
// buffer is read to its end with the excess dropped, so the next request meets no stale
// bytes.
#include "pltool_exe/rpc_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/rpc_frame.h"
#include "common/socket_owner.h"
#include "pltool_exe/pl_common.h"

namespace {

// Keeps one TCP connection to the probe server and exchanges one request and one reply at a time
// over it. A request is built in a shared buffer, stale input is dropped, the frame is sent, and
// the reply is read into a second shared buffer, whose payload is valid only until the next
// exchange. Connecting also checks the peer's user and can ping by running a one-line script from
// a temporary file. The higher-level requests return a status, with 0 for success, and take their
// results from the reply header or the payload.
const char CODEID[] = "pltool";
const char SERVER_PROGRAM[] = "pellowserv";
constexpr int DEFAULT_TIMEOUT_MS = 10000;
constexpr int SCRIPT_TIMEOUT_MS = 5000;
// Bits of the mask read from FMK_DEBUG_TRACE: 0x60000 turns on both socket and connection
// messages.
constexpr int TRACE_SOCKETS = 0x20000;
constexpr int TRACE_CONNECT = 0x40000;
constexpr std::size_t DRAIN_CAPACITY = RPC_PAYLOAD_MAX;

// One instance serves the whole module, so requests must not overlap: each uses the same socket,
// request buffer and reply buffer.
struct client_state {
    int sock = -1;
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    int port = -1;
    int trace_mask = 0;
    bool call_trace = false;
    bool packet_trace = false;
    bool script_display = false;
    std::size_t reply_stored = 0;  // bytes of the last reply in the reply buffer
    rpc_request_t request{};
    rpc_reply_t reply{};
};
client_state g;

// Copies the bytes because the offset in a byte buffer need not be aligned for a 32-bit read.
std::uint32_t word_at(const void* base, std::size_t offset)
{
    std::uint32_t w;
    std::memcpy(&w, static_cast<const std::uint8_t*>(base) + offset, 4);
    return w;
}

// Once the interpreter has recorded a signal (Ctrl-C at the console), a reply has this long
// to come: a request the server answers at once still completes (a spool then ends before
// its next pass), a wait for a server that does not answer ends.
constexpr long kSignalGraceMs = 2000;

// Uses the steady clock, so setting the system time during a wait neither shortens nor extends it.
long ms_since(const std::chrono::steady_clock::time_point& start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Waits until the socket is readable (a negative limit: no limit): 1; 0 when the limit ran
// out; -1 on an exceptional condition, a poll failure or a recorded signal whose grace ran
// out (errno set; EINTR for the signal).
int wait_readable(int sock, int limit_ms)
{
    struct pollfd p {};
    p.fd = sock;
    p.events = POLLIN | POLLPRI;
    const auto start = std::chrono::steady_clock::now();
    long limit = limit_ms;  // shortened to the grace once a signal is recorded
    bool cut = false;
    for (;;) {
        // Done once per wait, so later passes cannot push the end further out. With a 10000 ms
        // limit and a signal seen at 3000 ms the limit becomes 5000; with a 1000 ms limit it stays
        // at 1000, since the grace would end later.
        if (!cut && mox_signal_pending()) {
            cut = true;
            long until = ms_since(start) + kSignalGraceMs;
            if (limit < 0 || until < limit)
                limit = until;
        }
        // A negative value is passed to poll as "no time-out"; otherwise only the time still left
        // is waited, so repeated wake-ups do not restart the limit.
        long left = limit < 0 ? -1 : std::max(0L, limit - ms_since(start));
        int rc = poll(&p, 1, static_cast<int>(std::min(left, long{INT_MAX})));
        // An interrupted poll goes round again, which is where a signal just recorded by the
        // interpreter is noticed.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0 && limit >= 0 && ms_since(start) < limit)
            continue;  // woken early
        if (rc == 0) {
            // Reports EINTR only when the signal really shortened the wait. If the caller's own
            // limit came first, the result is an ordinary time-out.
            if (cut && (limit_ms < 0 || limit < limit_ms)) {
                errno = EINTR;
                return -1;
            }
            return 0;
        }
        // Tested before the hang-up and error bits, so data that arrived before the peer closed is
        // still read.
        if (p.revents & POLLIN)
            return 1;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLPRI)) {
            // A hang-up with nothing left to read shows as end of stream from recv.
            if ((p.revents & POLLHUP) && !(p.revents & (POLLERR | POLLNVAL)))
                return 1;
            errno = EIO;
            return -1;
        }
        return 1;
    }
}

enum { RECV_ERROR = -1, RECV_CLOSED = 0, RECV_CORRUPT = -2 };

// Receives one reply: the 28-byte header, then up to its length word. At most `capacity`
// bytes are stored; a longer reply (within one frame) is read on and the excess dropped.
// Returns the bytes stored, 0 when the peer closed, RECV_ERROR (errno ETIMEDOUT when the
// limit ran out, EINTR when a recorded signal ended the wait, EIO on an exceptional
// condition) or RECV_CORRUPT (length word beyond a frame; *length_word holds it).
long receive_reply(int sock, std::uint8_t* reply, std::size_t capacity, int limit_ms, std::uint32_t* length_word)
{
    // Grows to the real length once the header is in; until then it plays no part in the loop.
    std::size_t expected = std::min<std::size_t>(capacity, RPC_HEADER_SIZE);
    std::size_t received = 0, total = 0;
    bool header_done = false;
    // The header is gathered in its own buffer because the caller's may be shorter than 28 bytes,
    // while the length word at offset 24 is needed in every case.
    std::uint8_t header[RPC_HEADER_SIZE];
    std::uint8_t scratch[512];
    *length_word = 0;
    for (;;) {
        std::size_t want;
        std::uint8_t* at;
        if (!header_done) {
            // Never asks for more than the rest of the header, as recv may deliver it in pieces
            // and the payload belongs elsewhere.
            want = RPC_HEADER_SIZE - total;
            at = header + total;
        } else if (total < expected) {
            // With a capacity of 100 and a length word of 300, bytes 28 to 99 go to the caller's
            // buffer and the other 200 pass through scratch, so the stream ends up at the start of
            // the next reply.
            std::size_t stored_end = std::min(expected, capacity);
            if (total < stored_end) {
                want = stored_end - total;
                at = reply + total;
            } else {
                want = std::min(expected - total, sizeof scratch);
                at = scratch;
            }
        } else {
            break;
        }
        // Also without a limit, so that a recorded signal can end the wait.
        {
            // The limit starts afresh before each recv, so it bounds a silence of the server and
            // not the time for the whole reply.
            int w = wait_readable(sock, limit_ms);
            if (w == 0) {
                errno = ETIMEDOUT;
                return RECV_ERROR;
            }
            if (w < 0) {
                // EINTR is kept because the caller closes the connection for it; other failures
                // are folded into EIO.
                if (errno != EINTR)
                    errno = EIO;
                return RECV_ERROR;
            }
        }
        ssize_t n = recv(sock, at, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return RECV_ERROR;
        // A close in the middle of a reply is reported the same way, and the part already received
        // is not returned.
        if (n == 0)
            return RECV_CLOSED;
        total += static_cast<std::size_t>(n);
        if (!header_done && total == RPC_HEADER_SIZE) {
            header_done = true;
            std::size_t head = std::min<std::size_t>(capacity, RPC_HEADER_SIZE);
            std::memcpy(reply, header, head);
            received = head;
            std::uint32_t len = word_at(header, 24);
            *length_word = len;
            // Checked before any payload byte is read. The excess cannot be skipped as one frame,
            // so the caller has to give up the connection.
            if (len > RPC_FRAME_MAX)
                return RECV_CORRUPT;
            // A length word below 28 is treated as a bare header, which ends the loop at once.
            expected = std::max<std::size_t>(len, RPC_HEADER_SIZE);
        }
        // Counts what the caller's buffer holds, not what was read: 300 bytes read into a 100-byte
        // buffer give 100.
        if (header_done)
            received = std::min(total, capacity);
    }
    return static_cast<long>(received);
}

void print_request_trace(const rpc_request_t* req, std::size_t request_len)
{
    // The length is the number of bytes handed to the send, so a request shorter than a header
    // shows a payload of 0.
    std::size_t payload = request_len > RPC_HEADER_SIZE ? request_len - RPC_HEADER_SIZE : 0;
    if (g.call_trace)
        std::printf("pl %s 0x%X 0x%X 0x%X 0x%X 0x%X\n", rpc_op_name(req->op), req->param1, req->param2,
                    req->param3, req->param4, req->param5);
    if (g.packet_trace) {
        std::printf("To server:\n");
        std::printf("\tRPC command: %08X (%s)\n", req->op, rpc_op_name(req->op));
        std::printf("\tParams: %08X %08X %08X %08X %08X\n", req->param1, req->param2, req->param3, req->param4,
                    req->param5);
        std::printf("\tBuffer: %d+(%d) bytes\n", static_cast<int>(RPC_HEADER_SIZE), static_cast<int>(payload));
        if (payload > 0)
            packet_dump(stdout, req->payload, payload);
    }
}

void print_reply_trace(const std::uint8_t* reply, std::size_t got)
{
    std::printf("From server (%d bytes):\n", static_cast<int>(got));
    // The number of bytes may be below a full header when the caller gave a small buffer, so each
    // group of fields is printed only if it was stored.
    if (got < 4) {
        std::printf("\tRPC reply status: field not present\n");
    } else {
        std::uint32_t status = word_at(reply, 0);
        const char* name = rpc_status_name(status);
        std::printf("\tRPC reply status: %08X (%s)\n", status, name);
    }
    if (got < 24) {
        std::printf("\tReturnParams: fields not present\n");
        std::printf("\tMessageSize: field not present\n");
        return;
    }
    std::printf("\tReturnParams: %08X %08X %08X %08X %08X\n", word_at(reply, 4), word_at(reply, 8),
                word_at(reply, 12), word_at(reply, 16), word_at(reply, 20));
    if (got < RPC_HEADER_SIZE) {
        std::printf("\tMessageSize: field not present\n");
        return;
    }
    std::uint32_t len = word_at(reply, 24);
    std::printf("\tBuffer: %d+(%d) bytes\n", static_cast<int>(RPC_HEADER_SIZE),
                static_cast<int>(len) - static_cast<int>(RPC_HEADER_SIZE));
    std::size_t shown = len > RPC_HEADER_SIZE ? len - RPC_HEADER_SIZE : 0;
    // The length word counts the header too. If it exceeds what was stored, the dump stops at the
    // stored bytes: length 300 with 100 present shows 72 bytes of payload.
    if (got < len) {
        std::printf("\tMessageSize: %d bytes (but only %d present)\n", static_cast<int>(len), static_cast<int>(got));
        shown = got - RPC_HEADER_SIZE;
    } else if (got > len) {
        std::printf("\tMessageSize: %d bytes (but %d present)\n", static_cast<int>(len), static_cast<int>(got));
    }
    if (shown > 0)
        packet_dump(stdout, reply + RPC_HEADER_SIZE, shown);
}

}  // namespace

// A temporary script file holding one line, made private to this user; "" when none
// could be made or the line did not all reach it (the request then goes without one, and
// the server refuses to run it: a cut script never runs).
void make_script_file(char* path, std::size_t size, const char* line)
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(path, size, "%s/pltoolXXXXXX", tmp && tmp[0] ? tmp : "/tmp");
    // mkstemp replaces the six X characters in place and creates the file readable and writable by
    // its owner only, so path holds the real name afterwards.
    int fd = mkstemp(path);
    if (fd < 0) {
        int err = errno;
        std::fprintf(stderr, "%s: can't create a temporary file name - %s (rc %d)\n", CODEID, std::strerror(err), err);
        path[0] = '\0';
        return;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        int err = errno;
        std::fprintf(stderr, "%s: can't open temporary file '%s' for writing - %s (rc %d)\n", CODEID, path,
                     std::strerror(err), err);
        // fdopen did not take over the descriptor, so it is closed here; after a successful
        // fdopen, fclose closes it.
        close(fd);
        unlink(path);
        path[0] = '\0';
        return;
    }
    errno = 0;
    // The flush makes a full disk show up now; without it the line could still sit in the stream's
    // buffer and look written.
    bool written = std::fprintf(f, "%s\n", line) >= 0 && std::fflush(f) == 0;
    int err = errno;
    // Closing can fail too. Its error is taken only when the write had worked, so the first cause
    // is the one reported.
    if (std::fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        std::fprintf(stderr, "%s: can't write temporary file '%s' - %s (rc %d)\n", CODEID, path, std::strerror(err),
                     err);
        unlink(path);
        // An empty path tells the later steps that there is no file: nothing is displayed or
        // removed.
        path[0] = '\0';
    }
}

void remove_script_file(const char* path)
{
    // An empty path means no file was made, so there is nothing to remove.
    if (path[0] && unlink(path) != 0) {
        int err = errno;
        std::fprintf(stderr, "%s: failed to remove temporary file '%s' - %s (rc %d)\n", CODEID, path,
                     std::strerror(err), err);
    }
}

void display_script_file(const char* path)
{
    // Shows the script only while packet tracing is on, as both flags are set together.
    if (!g.script_display || !path[0])
        return;
    FILE* f = std::fopen(path, "r");
    if (!f) {
        int err = errno;
        std::printf("%s: can't read '%s' - %s (rc %d):\n", CODEID, path, std::strerror(err), err);
        return;
    }
    std::printf("%s: content of '%s':\n", CODEID, path);
    int ch;
    while ((ch = std::fgetc(f)) != EOF)
        std::putchar(ch);
    std::printf("<EOF>\n");
    std::fclose(f);
}

namespace {

// Runs a one-line server script through op 32 with the 5 s time-out. *text receives the
// script's output (cut at its NUL and the payload's end), *text_len its length.
int run_server_script(const char* line, const char** text, std::size_t* text_len)
{
    *text = "";
    *text_len = 0;
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    char path[1024];
    make_script_file(path, sizeof path, line);
    // An empty input-file name, then the script file's path (both NUL-terminated).
    char payload[1 + sizeof path];
    // The payload is a NUL, the path and its NUL, hence path_len + 2: "/tmp/pltoolAb12Cd" has 17
    // characters and makes 19 bytes.
    payload[0] = '\0';
    std::size_t path_len = std::strlen(path);
    std::memcpy(payload + 1, path, path_len + 1);
    display_script_file(path);
    // The call below passes -1 and so picks up this module-wide limit; the caller's value is put
    // back right after it, whatever the status.
    int saved = rpc_set_timeout(SCRIPT_TIMEOUT_MS);
    const int args[5] = {0, 0, 0, 0, 0};
    rpc_results_t results{};
    int status = rpc_call(RPC_SCRIPTLOADRUNWITHVARSTOSTRING, -1, args, path_len + 2, payload, &results,
                          RPC_PAYLOAD_MAX, nullptr, nullptr);
    rpc_set_timeout(saved);
    if (status == 0) {
        std::size_t len = 0;
        const std::uint8_t* p = rpc_reply_payload(&len);
        // The output need not contain a NUL, so the search stops at the payload's end and the full
        // length is used when none is found. The text points into the shared reply buffer and is
        // lost with the next request.
        const void* nul = std::memchr(p, 0, len);
        *text = reinterpret_cast<const char*>(p);
        *text_len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : len;
    }
    // The server is given only the path, so the file has to exist until the call has returned.
    remove_script_file(path);
    return status;
}

}  // namespace

// ---- connection -------------------------------------------------------------------------

void rpc_client_init()
{
    g.sock = -1;
    g.timeout_ms = DEFAULT_TIMEOUT_MS;
    const char* env = std::getenv("FMK_DEBUG_SRV_TO_MS");
    if (env && env[0] != ',') {
        char* end = nullptr;
        // Base 0 accepts decimal, octal and hexadecimal, so 5000 and 0x1388 mean the same. Text
        // without a number keeps the default, and a negative number means waiting without a limit.
        long ms = std::strtol(env, &end, 0);
        if (end != env)
            g.timeout_ms = static_cast<int>(ms);
    }
}

bool rpc_is_connected() { return g.sock >= 0; }

// Can be called again after the connection is gone: the descriptor is closed once and then marked
// as absent, which is also what makes the next connect_server open a new one.
void rpc_disconnect()
{
    if (g.sock >= 0 && close(g.sock) != 0 && (g.trace_mask & TRACE_SOCKETS)) {
        int err = errno;
        std::fprintf(stderr, "%s: failed to close socket - %s (rc %d)\n", CODEID, std::strerror(err), err);
    }
    g.sock = -1;
}

// Returns the previous limit so that a caller can restore it, as the script request does.
int rpc_set_timeout(int ms)
{
    int old = g.timeout_ms;
    g.timeout_ms = ms;
    return old;
}

int rpc_port() { return g.port; }

// Only the next connection uses the new port; an open one stays as it is. The value -1 selects the
// default port.
int rpc_set_port(int port)
{
    int old = g.port;
    g.port = port;
    return old;
}

void rpc_set_call_trace(bool on) { g.call_trace = on; }

// Packet tracing also displays the temporary scripts, since the packet itself carries only their
// path.
void rpc_set_packet_trace(bool on)
{
    g.packet_trace = on;
    g.script_display = on;
}

// Opens a connection only when there is none, then checks it with the ping if one is given. On a
// failed ping the connection is dropped, so the next call starts with a new one instead of reusing
// it.
bool connect_server(int (*ping)())
{
    bool made_now = false;
    if (g.sock < 0) {
        char port_text[16];
        if (g.port == -1)
            std::snprintf(port_text, sizeof port_text, "%s", RPC_DEFAULT_PORT);
        else
            std::snprintf(port_text, sizeof port_text, "%d", g.port);
        const char* trace = std::getenv("FMK_DEBUG_TRACE");
        g.trace_mask = trace ? static_cast<int>(std::strtol(trace, nullptr, 0)) : 0;

        struct addrinfo hints {};
        // Either address family is accepted, so the list may hold more than one address, and the
        // loop below tries them in order.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* list = nullptr;
        int rc = getaddrinfo(RPC_SERVER_ADDRESS, port_text, &hints, &list);
        if (rc != 0) {
            pl_error("getaddrinfo %s:%s - %s\n", RPC_SERVER_ADDRESS, port_text, gai_strerror(rc));
            return false;
        }
        if (!list) {
            pl_error("getaddrinfo succeeded but returned no addresses %s:%s - %s\n", RPC_SERVER_ADDRESS, port_text,
                     "no address");
            return false;
        }
        int sock = -1;
        for (struct addrinfo* a = list; a; a = a->ai_next) {
            // Close-on-exec keeps a program started by pltool from inheriting the connection and
            // holding it open.
            int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (s < 0) {
                if (g.trace_mask & TRACE_SOCKETS) {
                    int err = errno;
                    std::fprintf(stderr, "%s: failed to create socket - %s (rc %d)\n", CODEID, std::strerror(err), err);
                }
                continue;
            }
            char host[NI_MAXHOST] = "?";
            char serv[NI_MAXSERV] = "0";
            // Numeric form only, so no name lookup is made; the "?" and "0" set above stand if the
            // call fails.
            getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV);
            int port_num = std::atoi(serv);
            if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
                // Saved before close, which may change errno.
                int err = errno;
                close(s);
                // A refusal ends the search without trying further addresses; other failures move
                // on to the next one.
                if (err == ECONNREFUSED) {
                    pl_error("%s: connection to %s:%s (giving %s:%d) refused - %s needs starting? (rc %d)\n", CODEID,
                             RPC_SERVER_ADDRESS, port_text, host, port_num, SERVER_PROGRAM, err);
                    freeaddrinfo(list);
                    return false;
                }
                pl_error("%s: connection to %s:%d failed - rc %d\n", CODEID, host, port_num, err);
                continue;
            }
            // Only a server of this user is talked to: another user holding the port would
            // receive every request.
            char why[512];
            // Done before the first request is sent, and a mismatch ends the attempt instead of
            // trying another address.
            if (!tcp_peer_is_own_user(s, host, port_num, "pl.pellowport", why, sizeof why)) {
                close(s);
                pl_error("%s: %s\n", CODEID, why);
                freeaddrinfo(list);
                return false;
            }
            if (g.trace_mask & TRACE_CONNECT)
                std::fprintf(stderr, "%s: connection to existing %s:%d succeeded\n", CODEID, host, port_num);
            int on = 1;
            if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
                // After 5 s of silence a probe goes out every 3 s, and five unanswered ones end
                // the connection, so a vanished peer is noticed after about 5 + 5 * 3 = 20 s.
                int cnt = 5, idle = 5, intvl = 3;
                setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
                setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
                setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
            }
            rpc_set_nodelay(s);
            sock = s;
            break;
        }
        freeaddrinfo(list);
        if (sock < 0)
            return false;
        // Stored before the ping, because the ping goes through rpc_is_connected and the module's
        // socket.
        g.sock = sock;
        made_now = true;
    }
    if (!ping)
        return true;
    int status = ping();
    // A first success is confirmed by a second ping, whose status then decides; a first failure is
    // used as it is.
    if (status == 0)
        status = ping();
    // No answer on a connection just made means that something accepts connections but does not
    // reply, hence SERVER_HUNG. On an older connection it is taken as the server having gone,
    // hence SERVER_ABSENT.
    if (status == SERVER_TIMEOUT) {
        pl_set_status(made_now ? SERVER_HUNG : SERVER_ABSENT);
        rpc_disconnect();
        return false;
    }
    pl_set_status(status);
    if (status != 0) {
        rpc_disconnect();
        return false;
    }
    return true;
}

// ---- exchange ---------------------------------------------------------------------------

int exchange_request(int sock, int limit_ms, const void* request, std::size_t request_len, void* reply,
                     std::size_t reply_capacity, int* received)
{
    // The caller's reply buffer is also used for dropping stale input, so its old content may be
    // lost even if the send then fails.
    auto* out = static_cast<std::uint8_t*>(reply);
    const auto* req = static_cast<const rpc_request_t*>(request);
    std::uint32_t len_word = 0;
    if (received)
        *received = 0;

    // 1. Drop whatever an earlier, timed-out request left behind.
    long drained = receive_reply(sock, out, std::min(reply_capacity, DRAIN_CAPACITY), 0, &len_word);
    // The limit of 0 ms means only input already waiting is taken, at most one reply. Finding
    // nothing shows as ETIMEDOUT, which is the normal case and prints no warning.
    if (drained > 0) {
        std::fprintf(stderr, "%s: warning - %d bytes of unexpected data from the server\n", CODEID,
                     static_cast<int>(drained));
    } else if (drained == RECV_CORRUPT) {
        std::fprintf(stderr, "%s: warning - %u-byte reply of unexpected data from the server exceeds a frame\n",
                     CODEID, len_word);
    } else if (!(drained == RECV_ERROR && errno == ETIMEDOUT)) {
        // A close leaves no errno of its own, so a connection reset is shown for it. The send is
        // still attempted and decides the result.
        int err = drained == RECV_CLOSED ? ECONNRESET : errno;
        std::fprintf(stderr, "%s: warning - error collecting unexpected data from the server - %s (rc %d)\n", CODEID,
                     std::strerror(err), err);
    }

    // 2. Send: up to the request length, or its total-length word when that is shorter.
    std::size_t send_len = std::min<std::size_t>(request_len, req->length);
    if (rpc_send_all(sock, request, send_len) != 0) {
        int err = errno;
        std::fprintf(stderr, "%s: send request (op %d) to server failed - %s (rc %d)\n", CODEID,
                     static_cast<int>(req->op), std::strerror(err), err);
        return err == ETIMEDOUT ? static_cast<int>(SERVER_TIMEOUT) : static_cast<int>(STATUS_FAIL);
    }
    // 3-4. Traces.
    print_request_trace(req, send_len);

    // 5-6. Receive.
    long got = receive_reply(sock, out, reply_capacity, limit_ms, &len_word);
    // Only replies in the module's own buffer are counted. A failure sets the count to 0, so
    // rpc_reply_payload cannot offer bytes of an earlier reply as new.
    if (reply == &g.reply)
        g.reply_stored = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got == RECV_CORRUPT) {
        std::fprintf(stderr,
                     "%s: corrupt reply from the server (op %d) - length %u exceeds the %u-byte frame; "
                     "connection closed\n",
                     CODEID, static_cast<int>(req->op), len_word, RPC_FRAME_MAX);
        // The module's socket goes through rpc_disconnect so that g.sock is cleared too; a plain
        // close would leave it naming a closed descriptor.
        if (sock == g.sock)
            rpc_disconnect();
        else
            close(sock);
        return STATUS_FAIL;
    }
    if (got == RECV_ERROR) {
        int err = errno;
        // The connection stays open after a time-out. A reply that comes late is dropped at the
        // start of the next exchange.
        if (err == ETIMEDOUT) {
            // The limit is printed in seconds with three decimals: 1500 ms appears as 1.500.
            int ms = limit_ms < 0 ? 0 : limit_ms;
            std::fprintf(stderr,
                         "%s: failed to receive request response from server (op %d) - %s (rc %d) after %d.%03d sec\n",
                         CODEID, static_cast<int>(req->op), std::strerror(err), err, ms / 1000, ms % 1000);
            return SERVER_TIMEOUT;
        }
        std::fprintf(stderr, "%s: failed to receive request response from server (op %d) - %s (rc %d)\n", CODEID,
                     static_cast<int>(req->op), std::strerror(err), err);
        if (err == EINTR) {
            // The reply still to come would be taken as the next request's: the connection
            // goes (the server then ends the request), and a new connect starts afresh.
            std::fprintf(stderr, "%s: request interrupted - connection to the server closed\n", CODEID);
            if (sock == g.sock)
                rpc_disconnect();
            else
                close(sock);
        }
        return STATUS_FAIL;
    }
    if (got == RECV_CLOSED) {
        std::fprintf(stderr, "%s: server has closed before responding to op %d (%s) request\n", CODEID,
                     static_cast<int>(req->op), rpc_op_name(req->op));
        // Gives the same status as a time-out, so connect_server handles a closed connection and a
        // silent server alike.
        return SERVER_TIMEOUT;
    }
    if (received)
        *received = static_cast<int>(got);
    if (g.packet_trace)
        print_reply_trace(out, static_cast<std::size_t>(got));
    return 0;
}

int exchange_default(const void* request, std::size_t request_len, void* reply, std::size_t reply_capacity,
                     int* received)
{
    return exchange_request(g.sock, g.timeout_ms, request, request_len, reply, reply_capacity, received);
}

// The limit is passed straight on, so a negative value waits without end here, whereas rpc_call
// takes a negative value as the module's default.
int exchange_with_timeout(int timeout_ms, const void* request, std::size_t request_len, void* reply,
                          std::size_t reply_capacity, int* received)
{
    return exchange_request(g.sock, timeout_ms, request, request_len, reply, reply_capacity, received);
}

rpc_request_t* rpc_request_buffer() { return &g.request; }
rpc_reply_t* rpc_reply_buffer() { return &g.reply; }

// The result is the smaller of what the length word claims and what was stored. With a length word
// of 128 and 78 bytes stored, these are 100 and 50, so *len is 50.
const std::uint8_t* rpc_reply_payload(std::size_t* len)
{
    std::size_t word = g.reply.length > RPC_HEADER_SIZE ? g.reply.length - RPC_HEADER_SIZE : 0;
    std::size_t stored = g.reply_stored > RPC_HEADER_SIZE ? g.reply_stored - RPC_HEADER_SIZE : 0;
    *len = std::min(word, stored);
    return g.reply.payload;
}

// Builds the request in the shared buffer, exchanges it and unpacks the reply. A failed exchange
// or a nonzero reply status returns before results, received and dest are filled, so the caller's
// results stay as they were, while *received is 0.
int rpc_call(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len, const void* payload,
             rpc_results_t* results, std::size_t capacity, void* dest, std::size_t* received)
{
    if (received)
        *received = 0;
    // Checked before the copy, as the shared request buffer holds one frame and no more.
    if (payload_len > RPC_PAYLOAD_MAX)
        return STATUS_API_INVALID_BUFFER_SIZE;
    rpc_request_t& req = g.request;
    req.op = op;
    req.param1 = static_cast<std::uint32_t>(args[0]);
    req.param2 = static_cast<std::uint32_t>(args[1]);
    req.param3 = static_cast<std::uint32_t>(args[2]);
    req.param4 = static_cast<std::uint32_t>(args[3]);
    req.param5 = static_cast<std::uint32_t>(args[4]);
    req.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + payload_len);
    if (payload && payload_len > 0)
        std::memcpy(req.payload, payload, payload_len);
    // The capacity counts payload only, so the header is added; a reply beyond it is cut in the
    // buffer but still read to its end.
    std::size_t reply_capacity = RPC_HEADER_SIZE + std::min<std::size_t>(capacity, RPC_PAYLOAD_MAX);
    int got = 0;
    int status = exchange_request(g.sock, timeout_ms < 0 ? g.timeout_ms : timeout_ms, &req, req.length, &g.reply,
                                  reply_capacity, &got);
    if (status != 0)
        return status;
    // A status above 0x7FFFFFFF would turn negative as an int, so it is replaced by STATUS_FAIL.
    if (g.reply.status != 0)
        return g.reply.status > 0x7FFFFFFF ? static_cast<int>(STATUS_FAIL) : static_cast<int>(g.reply.status);
    if (results) {
        results->r[0] = g.reply.result1;
        results->r[1] = g.reply.result2;
        results->r[2] = g.reply.result3;
        results->r[3] = g.reply.result4;
        results->r[4] = g.reply.result5;
    }
    std::size_t payload_word = g.reply.length > RPC_HEADER_SIZE ? g.reply.length - RPC_HEADER_SIZE : 0;
    // This is the length the server claims, which may be more than was stored.
    if (received)
        *received = payload_word;
    if (dest) {
        // A payload larger than the destination is refused as a whole instead of being cut;
        // results and *received are already set by then.
        if (payload_word > capacity)
            return STATUS_API_NO_MEMORY;
        std::size_t len = 0;
        const std::uint8_t* p = rpc_reply_payload(&len);
        // A payload shorter than its length word claims is copied only as far as it was stored.
        std::memcpy(dest, p, std::min(len, payload_word));
    }
    return 0;
}

// ---- requests for other modules ---------------------------------------------------------

void probe_records_walk(const std::uint8_t* payload, std::size_t len, std::uint32_t count,
                        probe_record_cb callback, void* user)
{
    // Only the whole records the payload holds, whatever the count claims.
    std::size_t whole = std::min<std::size_t>(count, len / sizeof(rpc_probe_record_t));
    // A null callback makes the loop do nothing. If three records are claimed but the payload
    // holds two and a half, two are delivered.
    for (std::size_t i = 0; i < whole && callback; ++i) {
        rpc_probe_record_t rec;
        // A local copy gives the record proper alignment and lets the terminators be written
        // without touching the payload.
        std::memcpy(&rec, payload + i * sizeof rec, sizeof rec);
        rec.Path[sizeof rec.Path - 1] = '\0';
        rec.Manufacturer[127] = rec.Descriptor[127] = rec.SerialNumber[127] = 0;
        // The text pointers lead into this pass's copy, so a callback that needs a text later has
        // to copy it.
        callback(user, rec.VID, rec.PID, rec.usage_page, rec.interface_number, rec.Manufacturer, rec.Descriptor,
                 rec.SerialNumber, rec.Path, rec.LocID, rec.ProbeIndex, rec.ProbeType);
    }
}

int probe_enumerate(probe_record_cb callback, void* user)
{
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    const int args[5] = {0, 0, 0, 0, 0};
    rpc_results_t results{};
    int status = rpc_call(RPC_PROBEENUMERATE, -1, args, 0, nullptr, &results, RPC_PAYLOAD_MAX, nullptr, nullptr);
    if (status != 0)
        return status;
    std::size_t len = 0;
    const std::uint8_t* p = rpc_reply_payload(&len);
    // The first result is the number of records. A reply without records is still a success, so
    // the caller has to check what its callback saw.
    probe_records_walk(p, len, results.r[0], callback, user);
    return 0;
}

int swv_status_read(std::uint32_t probe, int* bits, int* count)
{
    *bits = 0;
    *count = 0;
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    // The probe travels as the first parameter; the status bits and the byte count come back in
    // the fourth and fifth results and are stored only on success.
    const int args[5] = {static_cast<int>(probe), 0, 0, 0, 0};
    rpc_results_t results{};
    int status = rpc_call(RPC_SWV_STATUS, -1, args, 0, nullptr, &results, RPC_PAYLOAD_MAX, nullptr, nullptr);
    if (status == 0) {
        *bits = static_cast<int>(results.r[3]);
        *count = static_cast<int>(results.r[4]);
    }
    return status;
}

int swv_data_read(std::uint32_t probe, void* dst, unsigned max, unsigned* got, int* bits)
{
    *got = 0;
    *bits = 0;
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    // The data follow a 4-byte prefix in the payload, so a single request can bring at most the
    // payload limit less 4 bytes.
    constexpr unsigned DATA_MAX = RPC_PAYLOAD_MAX - 4;
    if (max > DATA_MAX)
        max = DATA_MAX;
    std::memset(g.reply.payload, 0xAA, max + 4);
    // Asks for at most max data bytes, while the reply capacity in the call below is max + 4 to
    // make room for the prefix.
    const int args[5] = {static_cast<int>(probe), 0, 0, 0, static_cast<int>(max)};
    rpc_results_t results{};
    int status = rpc_call(RPC_SWV_DATA, -1, args, 0, nullptr, &results, max + 4, nullptr, nullptr);
    // A trace status from the probe still comes with the bytes read and the status bits
    // that explain it: keep them, or an overrun would lose the data before it.
    bool trace_status = status >= TRACE_INACTIVE && status <= TRACE_BUFFER_OVERRUN &&
                        g.reply.status == static_cast<std::uint32_t>(status);
    // Comparing with the status in the reply separates a trace status sent by the server from an
    // equal number produced locally; other failures leave both outputs at 0.
    if (status != 0 && !trace_status)
        return status;
    // rpc_call returns early on a nonzero status and leaves results empty, so the two values are
    // fetched from the reply itself.
    if (trace_status) {
        results.r[3] = g.reply.result4;
        results.r[4] = g.reply.result5;
    }
    *bits = static_cast<int>(results.r[3]);
    // The low 16 bits of the fifth result are the byte count; the upper half is masked off.
    unsigned count = results.r[4] & 0xFFFF;
    // With max = 64 and a count of 100 the caller gets 64 bytes and an overrun status, even if the
    // server reported success.
    if (count > max) {
        status = TRACE_BUFFER_OVERRUN;
        count = max;
    }
    // Only bytes that arrived: never the filler behind a short payload.
    std::size_t len = 0;
    const std::uint8_t* p = rpc_reply_payload(&len);
    // The prefix does not count as data: a 24-byte payload holds 20 bytes, and a count of 30 is
    // lowered to 20.
    std::size_t avail = len > 4 ? len - 4 : 0;
    if (count > avail)
        count = static_cast<unsigned>(avail);
    // Without a destination nothing is copied, but the count and bits are still returned.
    if (dst && count > 0)
        std::memcpy(dst, p + 4, count);
    *got = count;
    return status;
}

int rpc_request_two_results(std::uint32_t op, std::uint32_t a1, std::uint32_t a2, int* r3, int* r4)
{
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    const int args[5] = {static_cast<int>(a1), static_cast<int>(a2), 0, 0, 0};
    rpc_results_t results{};
    int status = rpc_call(op, -1, args, 0, nullptr, &results, RPC_PAYLOAD_MAX, nullptr, nullptr);
    if (status == 0) {
        // Either pointer may be null when the caller has no use for that value, and both targets
        // are left untouched on failure.
        if (r3)
            *r3 = static_cast<int>(results.r[2]);
        if (r4)
            *r4 = static_cast<int>(results.r[3]);
    }
    return status;
}

int server_ping_script()
{
    const char* text = nullptr;
    std::size_t len = 0;
    // A remark line does no work, so status 0 shows that the server accepted and answered a
    // script. Output that still comes back goes to standard error.
    int status = run_server_script("REM", &text, &len);
    pl_set_status(status);
    if (status == 0 && len > 0)
        std::fprintf(stderr, "%.*s", static_cast<int>(len), text);
    return status;
}

// Has the server print a number and compares the answer, which shows whether replies still belong
// to the requests just sent. A caller should vary n, or a leftover answer with the same number
// would pass.
int resync_test(int n)
{
    char line[32];
    std::snprintf(line, sizeof line, "print %d", n);
    const char* text = nullptr;
    std::size_t len = 0;
    int status = run_server_script(line, &text, &len);
    pl_set_status(status);
    if (status != 0)
        return status;
    char want[16];
    int want_len = std::snprintf(want, sizeof want, "%d", n);
    // Only the first 19 characters are examined, which limits how many leading blanks are skipped.
    std::size_t cut = std::min<std::size_t>(len, 19);
    // The text may start with blanks; the number itself must lead what follows them.
    std::size_t i = 0;
    while (i < cut && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // For n = 42 and the text "  42" with a newline, cut is 5 and i stops at 2; the 3 characters
    // left cover the 2 wanted ones and match. What follows the number is ignored, so the line end
    // does no harm.
    bool same = cut - i >= static_cast<std::size_t>(want_len) && std::memcmp(text + i, want, want_len) == 0;
    return same ? 0 : SERVER_NOSYNC;
}

// ---- names and traces -------------------------------------------------------------------

const char* rpc_op_name(std::uint32_t op)
{
    // The position in the table is the operation number, so an entry can be added only at the end:
    // index 32 has to remain the script request. The numbers 55 to 59 have no name, and the later
    // ones are handled by the switch.
    static const char* const NAMES[] = {
        "DONOTHING", "CLEARERRORS", "REPEATREADDPAP", "REPEATWRITEDPAP", "QREADDPAP", "QWRITEDPAP",
        "GETNUMREADS", "GETNUMWRITES", "CANCELTRANSFERS", "STARTTRANSFERS", "READDPAP", "WRITEDPAP",
        "TAPREADIDCODE", "SETPROPERTY", "SETPROBEINDEX", "SETCOREINDEX", "WIREGETSPEED", "WIRESETSPEED",
        "WIRETIMEDRESET", "KILLSERVER", "CMMEMWRITE32", "CMMEMWRITE16", "CMMEMWRITE8", "CMMEMREAD32",
        "CMMEMREAD16", "CMMEMREAD8", "PROBECORECONNECT", "PROBECOREDISCONNECT", "CMDWTREQUEST", "CMDWTRELEASE",
        "CMSWVREADSTREAM", "SCRIPTLOADRUNWITHVARS", "SCRIPTLOADRUNWITHVARSTOSTRING", "PROBEFINDFIRST",
        "PROBEREADDIAGNOSTICS", "CMFPBREQUEST", "CMFPBRELEASE", "OPENPROBE", "CLOSEPROBE", "CMMEMREADMULTIPLE",
        "CMMEMWRITEMULTIPLE", "PROBEDESCRIPTION", "INITAPDP", "LOCKSERVER", "UNLOCKSERVER", "GETWIREPROTOCOL",
        "WIREJTAGCONNECT", "WIRESWDCONNECT", "SWV_TRANSPORT", "SWV_MODE", "SWV_BAUDRATE", "SWV_CONTROL",
        "SWV_STATUS", "SWV_DATA", "PROBEINFO"};
    if (op < sizeof NAMES / sizeof NAMES[0])
        return NAMES[op];
    switch (op) {
    case 60:
        return "PROBEENUMERATE";
    case 61:
        return "FINDPROBEINDEXBYSERIAL";
    case 255:
        return "EXIT";
    default:
        return "<unknown>";
    }
}

const char* rpc_status_name(std::int64_t status)
{
    // The 64-bit parameter keeps an unsigned reply status such as 0xFFFFFFFF positive, so it fails
    // the range check and is never cast to a negative int for the lookup.
    const char* name = status >= 0 && status <= STATUS_TEXT_MAX ? status_name(static_cast<int>(status)) : nullptr;
    return name ? name : "<unknown>";
}

void packet_dump(FILE* out, const void* bytes, std::size_t count)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t line = 0; line < count; line += 8) {
        // A line takes 1 + 8 + 2 characters for the offset, 24 for the hex bytes, 3 for the gap
        // and 8 for the text, 46 in all, so the buffer is never filled.
        char text[128];
        int n = std::snprintf(text, sizeof text, "\t%08X: ", static_cast<unsigned>(line));
        for (std::size_t i = 0; i < 8; ++i) {
            // Missing bytes of a last, shorter line are replaced by three blanks, which keeps its
            // text column under the others. With 10 bytes the second line has 2 values and 6 gaps.
            if (line + i < count)
                n += std::snprintf(text + n, sizeof text - n, "%02x ", b[line + i]);
            else
                n += std::snprintf(text + n, sizeof text - n, "   ");
        }
        n += std::snprintf(text + n, sizeof text - n, "   ");
        for (std::size_t i = 0; i < 8; ++i) {
            char c = ' ';
            // Bytes that cannot be printed appear as a dot, so control characters in a packet do
            // not reach the terminal.
            if (line + i < count)
                c = std::isprint(b[line + i]) ? static_cast<char>(b[line + i]) : '.';
            text[n++] = c;
        }
        text[n] = '\0';
        std::fprintf(out, "%s\n", text);
    }
}

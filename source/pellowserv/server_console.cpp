// Console and telnet command-line sessions of the probe server. Each line is run by the
// command language under the server mutex with the session's probe, core and variables loaded
// exactly as for an RPC request; each session holds a console-store record while it lasts so
// the termination watch and the session callback can find it. Lines are read through a
// buffer (a piece of the stream is not a line); a running program gives the mutex up between
// its statements and while it waits, and stops on an interrupt or when its client leaves.
// A telnet client's output goes into a queue of its session and is sent without the server
// mutex; the session's program waits for a client that falls behind, never the other sessions.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_lines.h"
#include "source/pellowserv/server_lock.h"
#include "source/pellowserv/server_outqueue.h"
#include "source/pellowserv/server_peer.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellow/xfer_queue.h"

namespace {

constexpr char kPrompt[] = "pellow>";
constexpr std::size_t kConsoleLineMax = 2047;  // characters of a console line
constexpr std::size_t kTelnetLineMax = 511;    // characters of a telnet line
constexpr std::size_t kReadPiece = 4096;
// A telnet client that takes none of its output for this long has left: its program stops and
// its session ends, with what it did not take.
constexpr std::uint64_t kTelnetSendTimeoutUs = 10000000;
// While more than this much of a telnet client's output waits, its program stays paused
// (without the server mutex) until the client takes it.
constexpr std::size_t kOutputBacklog = 64 * 1024;
// How long one wait for a client to take output lasts before the session looks at its input.
constexpr int kOutputWaitMs = 50;
// How often a running program looks at its session's input for an interrupt.
constexpr std::uint64_t kInputCheckUs = 10000;
// While a program runs, the console reads ahead only up to this many lines: what comes
// beyond them waits in the pipe or terminal (the memory of the session stays bounded). A
// telnet session reads on, so that an interrupt or the client's end is seen, and its reader
// keeps a bounded number of lines.
constexpr std::size_t kReadAheadLines = 4096;
// A telnet client whose input has ended may still read, or may have closed its socket, and
// nothing the server does shows which until it sends something: a silent program would run on
// for a client that has left. Its end of the connection is looked up in the kernel's tables
// when its input ends and this often after that while its program runs (see Server_PeerLeft).
constexpr std::uint64_t kPeerCheckUs = 1000000;
// TCP keepalive on such a connection (idle seconds, seconds between probes, probes): a client
// whose end the tables no longer list is known to no one, and its host answers a probe with a
// reset. Keepalive puts no byte in the stream.
constexpr int kKeepIdleSeconds = 5, kKeepIntervalSeconds = 5, kKeepCount = 3;

// Ctrl-C at the console: stops the running program, or the server when none runs.
std::atomic<bool> g_ConsoleProgramRunning{false};
std::atomic<bool> g_ConsoleInterrupt{false};

void on_sigint(int) {
    if (g_ConsoleProgramRunning.load()) {
        g_ConsoleInterrupt = true;
    } else {
        g_Server_Running = 0;
    }
}

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One console or telnet session.
struct Session {
    t_SessionThreadInfo* record = nullptr;
    int in_fd = -1;          // standard input or the client's socket
    FILE* out = nullptr;     // standard output or the stream of the output queue
    Server_OutQueue* queue = nullptr;  // a telnet client's output (null at the console)
    bool telnet = false;
    const char* port = "";   // telnet port, for log lines
    Server_LineReader reader;
    // The end of the input (a console's end of file, a telnet client that shut its sending
    // side) means no more lines: those read run, then the session ends. Only a failed send
    // or a hang-up or error on the socket means that a telnet client has left.
    bool ended = false;      // end of the input
    bool gone = false;       // the telnet client has left
    std::uint64_t last_check = 0;
    std::uint64_t next_peer_check = 0;  // when to look for the client's end (input ended)
    std::uint64_t stalled_since = 0;    // since when the client takes none of its output

    Session(std::size_t max_line, bool is_telnet) : telnet(is_telnet), reader(max_line, is_telnet) {}
};

// Takes a console-store record for the calling thread with the shared default variable
// block; null when the store is full. Takes the server mutex itself.
t_SessionThreadInfo* take_record() {
    Server_LockGuard hold;
    t_SessionThreadInfo* r = InfoStore_Alloc(&g_ConsoleStore);
    if (r == nullptr) return nullptr;
    r->thread = gettid();
    r->probe = 0;
    r->core = 0;
    r->saved_csw = 0;
    r->vars = pellow_DefaultVars;
    if (pellow_GetSessionCallback() == nullptr) Server_SetSessionCallback();
    return r;
}

// Puts back the CSW template word a line's context replaced.
void restore_csw(t_SessionThreadInfo* r) {
    if (r->saved_csw != 0 && r->saved_csw != pellow_CSWTemplate) pellow_CSWTemplate = r->saved_csw;
    r->saved_csw = 0;
}

// The end of a session's input: a last line without a line end is a line. A telnet client
// that shut only its sending side looks the same as one that closed its socket: its end of
// the connection is looked up at once (see watch_client) and again while a program runs.
void input_ended(Session& s) {
    s.ended = true;
    s.reader.Finish();
    if (!s.telnet) return;
    s.next_peer_check = 0;
    int one = 1;
    setsockopt(s.in_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(s.in_fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    setsockopt(s.in_fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
    setsockopt(s.in_fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// True when a telnet session whose input has ended is due for a look at its client's end.
bool peer_check_due(const Session& s) {
    return s.telnet && s.ended && !s.gone && now_us() >= s.next_peer_check;
}

// Looks whether the client of a telnet session whose input has ended has closed its socket
// (when due); the caller does not hold the server mutex, as the look-up reads the kernel's
// tables.
void watch_client(Session& s) {
    if (!peer_check_due(s)) return;
    if (Server_PeerLeft(s.in_fd)) s.gone = true;
    s.next_peer_check = now_us() + kPeerCheckUs;
}

// Reads what the session's input holds now (or within timeout_ms) into its line reader.
// Sets `ended` at the end of the input, `gone` when the telnet client has left.
void poll_input(Session& s, int timeout_ms) {
    if (s.gone || (s.ended && !s.telnet)) {  // nothing more will come: only the wait is left
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    if (s.ended) {
        // A telnet client that sends nothing more may still read: only a hang-up or an
        // error, or its end of the connection found closed (watch_client), says that it
        // has left.
        pollfd p{s.in_fd, 0, 0};
        if (poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) s.gone = true;
        return;
    }
    if (!s.telnet && s.reader.Queued() >= kReadAheadLines) {
        // Ctrl-C at the console comes as a signal.
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    pollfd p{s.in_fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return;
    if (s.telnet && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
        s.gone = true;
        return;
    }
    char buf[kReadPiece];
    ssize_t got = s.telnet ? recv(s.in_fd, buf, sizeof buf, MSG_DONTWAIT) : read(s.in_fd, buf, sizeof buf);
    if (got > 0) {
        s.reader.Feed(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
        input_ended(s);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        s.ended = true;
        if (s.telnet) s.gone = true;
    }
}

// Flushes the console's standard output. A telnet session's stream is unbuffered: what is
// written is in its queue at once.
void flush_output(const Session& s) {
    if (s.queue == nullptr) std::fflush(s.out);
}

// The end of the input is no interrupt: the program runs to its end and the lines read
// after it run next. A telnet client that leaves takes its program with it, and so does one
// that takes none of its output for the send time-out.
bool interrupted(Session& s) {
    if (!s.telnet && g_ConsoleInterrupt.exchange(false)) return true;
    return (s.telnet && s.gone) || s.reader.InterruptPending() || g_Server_Running.load() != 1;
}

// Sends what the socket of a telnet session takes now, without waiting; the caller does not
// hold the server mutex. A client that takes nothing for the send time-out while output
// waits has left, and what it did not take is dropped. False once the client has left.
bool send_now(Session& s) {
    if (s.queue == nullptr) return true;
    if (s.gone) return false;
    const ssize_t n = s.queue->SendNow();
    if (n < 0) {
        s.gone = true;
        return false;
    }
    const std::uint64_t t = now_us();
    if (n > 0 || s.queue->Pending() == 0) {
        s.stalled_since = 0;
    } else if (s.stalled_since == 0) {
        s.stalled_since = t;
    } else if (t - s.stalled_since >= kTelnetSendTimeoutUs) {
        std::fprintf(stderr,
                     "Ws: server - telnet port %s: the client took no output for %llu s; its session ends\n",
                     s.port, static_cast<unsigned long long>(kTelnetSendTimeoutUs / 1000000));
        std::fflush(stderr);
        s.queue->Abandon();
        s.gone = true;
        return false;
    }
    return true;
}

// Waits, without the server mutex, until no more than `keep` bytes of a telnet session's
// output wait for its client. For a running program it reads the client's input meanwhile
// and ends at an interrupt. Every wait ends when the server stops; false when the client
// has left.
bool drain_output(Session& s, std::size_t keep, bool program) {
    while (send_now(s)) {
        if (s.queue == nullptr || s.queue->Pending() <= keep) return true;
        if (program ? interrupted(s) : g_Server_Running.load() != 1) return true;
        pollfd p{s.in_fd, POLLOUT, 0};
        poll(&p, 1, kOutputWaitMs);
        if (program) {
            poll_input(s, 0);
            watch_client(s);
        }
    }
    return false;
}

// The pause routine of a running program (see Script_PauseHook); the caller holds both the
// interpreter and the server mutex. A telnet session's output goes out here, without the
// server mutex: as often as the input is looked at, and at once when more than the backlog
// waits, the program then waiting here until its client has taken the rest.
bool session_pause(void* ctx, std::uint32_t ms) {
    Session& s = *static_cast<Session*>(ctx);
    restore_csw(s.record);
    flush_output(s);
    if (ms == 0) {
        Server_YieldLock();
        const std::uint64_t t = now_us();
        const bool due = t - s.last_check >= kInputCheckUs;
        if (due) {
            s.last_check = t;
            poll_input(s, 0);
        }
        const std::size_t queued = s.queue != nullptr ? s.queue->Pending() : 0;
        if (peer_check_due(s) || queued > kOutputBacklog || (due && queued > 0)) {
            Server_Unlock();
            watch_client(s);
            drain_output(s, kOutputBacklog, true);
            Server_Lock();
        }
    } else {
        Server_Unlock();
        const std::uint64_t deadline = now_us() + static_cast<std::uint64_t>(ms) * 1000u;
        for (std::uint64_t t = now_us(); t < deadline && !interrupted(s); t = now_us()) {
            send_now(s);
            const std::uint64_t left_ms = (deadline - t + 999) / 1000;
            poll_input(s, static_cast<int>(left_ms < 50 ? left_ms : 50));
            watch_client(s);
        }
        drain_output(s, kOutputBacklog, true);
        Server_Lock();
    }
    pellow_ScriptSetOutputFile(s.out);
    Server_RpcLoadContext(s.record);
    return !interrupted(s);
}

// Runs one line for the session under both mutexes; the line runner's result.
int run_line(Session& s, const std::string& text) {
    std::lock_guard<std::mutex> interpreter(Server_InterpreterMutex());
    Server_LockGuard hold;
    if (g_Server_Running.load() != 1) return 0;
    pellow_ScriptSetOutputFile(s.out);
    Server_RpcLoadContext(s.record);
    Script_PauseHook hook{session_pause, &s};
    Script_SetPauseHook(&hook);
    if (!s.telnet) g_ConsoleProgramRunning = true;
    const std::string line = text + "\n";
    int rc = pellow_ScriptRunLine(line.c_str());
    // A console line that asks to stop stops the server before the interpreter is given up:
    // a script request waiting for it must find the server stopping.
    if (rc != 0 && !s.telnet) g_Server_Running = 0;
    s.reader.DropInterrupts();
    g_ConsoleProgramRunning = false;
    g_ConsoleInterrupt = false;
    Script_SetPauseHook(nullptr);
    restore_csw(s.record);
    flush_output(s);
    // Hot-plug and mailbox messages between lines go to the server's own output.
    pellow_ScriptSetOutputFile(stdout);
    return rc;
}

// An HTTP request is what a web page makes a browser send: it never runs.
void log_http_refusal(const Session& s, const std::string& line) {
    std::string shown = line.substr(0, 40);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
    if (s.telnet) {
        std::fprintf(stderr, "Ws: server - security: HTTP request on telnet port %s refused, connection closed (\"%s\")\n",
                     s.port, shown.c_str());
    } else {
        std::fprintf(stderr, "Ws: server - security: HTTP request on the console refused (\"%s\")\n", shown.c_str());
    }
    std::fflush(stderr);
}

void say(Session& s, const char* text) {
    std::fputs(text, s.out);
    flush_output(s);
}

// End of a session (the caller holds the server mutex): output back to standard output,
// the thread's transfer-queue slots released, an own variable block freed, the record
// returned to the store.
void end_session_locked(t_SessionThreadInfo* r) {
    pellow_ScriptSetOutputFile(stdout);
    // Queues are keyed by thread ID; a later session on a reused ID must not find them.
    XferQueue_ReleaseAllProbes();
    if (r->vars != nullptr && r->vars != pellow_DefaultVars) {
        if (pellow_ApiContext.vars == r->vars) pellow_ApiContext.vars = pellow_DefaultVars;
        std::free(r->vars);
    }
    r->vars = nullptr;
    InfoStore_ReleaseLocked(&g_ConsoleStore, r);
}

// The next event of the session, reading more input as needed; false at the end of the
// input (or when the server stops).
bool next_event(Session& s, Server_LineReader::Event* ev) {
    while (!s.reader.Next(ev)) {
        if (s.ended || s.gone || g_Server_Running.load() != 1) return false;
        char buf[kReadPiece];
        ssize_t n = s.telnet ? recv(s.in_fd, buf, sizeof buf, 0) : read(s.in_fd, buf, sizeof buf);
        if (n > 0) {
            s.reader.Feed(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !s.telnet) {
            std::fputs("\n*** input error - ignored\n", stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        s.ended = true;
        if (n < 0) {
            s.gone = true;
            return false;
        }
        // The end of the input: a last line without a line end still runs (a connection
        // that failed leaves what it cut off unrun); a telnet client that has closed its
        // socket takes the program of that line with it.
        input_ended(s);
        watch_client(s);
        return s.reader.Next(ev);
    }
    return true;
}

bool is_end_command(const std::string& text) {
    return text.compare(0, 4, "clos") == 0 || text.compare(0, 4, "quit") == 0 || text.compare(0, 4, "exit") == 0;
}

}  // namespace

void* Server_CommandLineThread(void*) {
    t_SessionThreadInfo* r = take_record();
    if (r == nullptr) {
        std::fputs("telnet thread exit - Maximum sessions exceeded", stderr);
        return nullptr;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    Session s(kConsoleLineMax, false);
    s.record = r;
    s.in_fd = 0;
    s.out = stdout;
    while (g_Server_Running.load() == 1) {
        say(s, kPrompt);
        Server_LineReader::Event ev;
        if (!next_event(s, &ev)) {
            if (s.ended) g_Server_Running = 0;  // end of the console's input stops the server
            break;
        }
        if (ev.kind == Server_LineReader::Kind::Interrupt) {
            say(s, "\n");
            continue;
        }
        if (ev.kind == Server_LineReader::Kind::TooLong) {
            std::fprintf(stdout, "Error: line too long - at most %zu characters; nothing of it was run\n",
                         kConsoleLineMax);
            continue;
        }
        if (Server_LooksLikeHttp(ev.text)) {
            log_http_refusal(s, ev.text);
            continue;
        }
        run_line(s, ev.text);
    }
    Server_LockGuard hold;
    end_session_locked(r);
    return nullptr;
}

namespace {

// Opens the listening socket of a telnet port on the loopback address: the console is a full
// command shell (files, memory, exit), so it is offered to the local host only. Returns the
// socket, or -1 when this port cannot be served (the server runs on without it: another
// server on the host may hold the port).
int telnet_listen(const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    // The resolver wraps a numeric service above 65535 onto another port; refuse it instead.
    char* end = nullptr;
    const unsigned long number = std::strtoul(port, &end, 10);
    int rc = (end == port || *end != '\0' || number > 65535) ? EAI_SERVICE : 0;
    if (rc == 0) rc = getaddrinfo("127.0.0.1", port, &hints, &res);
    if (rc != 0) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            std::perror("telnet server: socket");
            continue;
        }
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
            std::perror("telnet setsockopt");
            close(fd);
            fd = -1;
            break;
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) < 0) {
            int e = errno;
            std::fprintf(stderr, "telnet server: bind to port %s - %s (rc %d)\n", port, std::strerror(e), e);
            close(fd);
            fd = -1;
            break;
        }
        break;
    }
    freeaddrinfo(res);
    if (fd >= 0 && listen(fd, 20) < 0) {
        std::perror("listen");
        close(fd);
        fd = -1;
    }
    if (fd < 0) std::fprintf(stderr, "Ws: server - warning: serving without telnet port %s\n", port);
    std::fflush(stderr);
    return fd;
}

// Serves one connected client until it leaves or the server stops.
void serve_client(Session& s) {
    for (;;) {
        // What the last line printed, then the prompt: the client takes it all before its
        // next line is read. A queue that dropped output takes the prompt once it is empty.
        if (!drain_output(s, 0, false)) return;
        say(s, kPrompt);
        if (!drain_output(s, 0, false)) return;
        Server_LineReader::Event ev;
        if (!next_event(s, &ev)) return;
        if (ev.kind == Server_LineReader::Kind::Interrupt) {
            say(s, "\r\n");
            continue;
        }
        if (ev.kind == Server_LineReader::Kind::TooLong) {
            std::fprintf(s.out, "Error: line too long - at most %zu characters; nothing of it was run\r\n",
                         kTelnetLineMax);
            flush_output(s);
            continue;
        }
        if (ev.kind == Server_LineReader::Kind::Dropped) {
            std::fprintf(s.out, "Error: too many lines sent ahead - at most %zu are kept; the others were not run\r\n",
                         Server_LineReader::kTelnetMaxQueued);
            flush_output(s);
            continue;
        }
        if (Server_LooksLikeHttp(ev.text)) {
            log_http_refusal(s, ev.text);
            return;
        }
        if (is_end_command(ev.text)) {
            if (ev.text.compare(0, 4, "exit") == 0) {
                g_Server_Running = 0;
                // Let the other threads see the cleared flag before this one goes on.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            return;
        }
        run_line(s, ev.text);
        if (s.gone) return;
    }
}

}  // namespace

void* Server_TelnetThread(void* port_arg) {
    const char* port = static_cast<const char*>(port_arg);
    int lfd = telnet_listen(port);
    if (lfd < 0) return nullptr;
    // The listening socket stays open while a client is served, so no other process can take
    // the port; a second client waits in the backlog until the first one leaves.
    char what[48];
    std::snprintf(what, sizeof what, "telnet port %s", port);
    bool short_of = false;  // accepts fail for want of descriptors or memory
    while (g_Server_Running.load() == 1) {
        pollfd p{lfd, POLLIN, 0};
        int n = poll(&p, 1, 1000);
        if (n < 0 && errno != EINTR) {
            std::perror("accept");
            break;
        }
        if (n <= 0) continue;
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            // A shortage of descriptors or memory passes: the port stays and tries again.
            if (Server_AcceptFailed(what, err, &short_of)) continue;
            errno = err;
            std::perror("accept");
            break;
        }
        short_of = false;
        int out_of_files = 0;
        if (!Server_PeerAllowed(cfd, what, nullptr, &out_of_files)) {
            if (out_of_files != 0) {
                // Nothing is run for this client; it is told why it is turned away.
                char text[160];
                const int n = std::snprintf(text, sizeof text,
                                            "Connection refused - the probe server has no file descriptor left "
                                            "(%s); try again later\r\n",
                                            std::strerror(out_of_files));
                if (n > 0) send(cfd, text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close(cfd);
            continue;
        }
        auto queue = std::make_unique<Server_OutQueue>(cfd);
        if (queue->Stream() == nullptr) {
            std::perror("telnet server: fopencookie");
            queue.reset();
            close(cfd);
            continue;
        }
        // Counted as starting until it holds its record (which waits for the server lock),
        // so the termination watch does not stop the server under this client meanwhile.
        g_Server_SessionsStarting.fetch_add(1);
        g_Server_ConnectionAccepted = 1;
        t_SessionThreadInfo* r = take_record();
        g_Server_SessionsStarting.fetch_sub(1);
        if (r == nullptr) {
            std::fputs("telnet thread exit - Maximum sessions exceeded\n", stderr);
            queue.reset();
            close(cfd);
            break;
        }
        Session s(kTelnetLineMax, true);
        s.record = r;
        s.in_fd = cfd;
        s.out = queue->Stream();
        s.queue = queue.get();
        s.port = port;
        serve_client(s);
        drain_output(s, 0, false);  // what its last lines printed
        Server_Lock();
        pellow_ScriptSetOutputFile(stdout);
        end_session_locked(r);
        Server_Unlock();
        queue.reset();  // nothing writes into its stream any more
        close(cfd);
    }
    close(lfd);
    return nullptr;
}

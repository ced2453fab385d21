// Console and telnet command-line sessions of the probe server. Each line is run by the
// command language under the server mutex with the session's probe, core and variables loaded
// exactly as for an RPC request; each session holds a console-store record while it lasts so
// the termination watch and the session callback can find it.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_lock.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellowserv/xfer_queue.h"

namespace {

constexpr char kPrompt[] = "pellow>";
constexpr std::size_t kConsoleLine = 2048;   // 2047 characters and the terminator
constexpr std::size_t kTelnetBuffer = 512;   // one receive of at most 511 bytes
// A client that stops reading must not hold the server mutex: writes to its stream give up
// after this long (the line's output is then lost, the session ends at its next prompt).
constexpr int kTelnetSendTimeoutSeconds = 10;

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

// Runs one line for the record's session; the caller holds the server mutex and has pointed
// the command-language output at the session's stream. The line runner's result.
int run_line(t_SessionThreadInfo* r, const char* line) {
    Server_RpcLoadContext(r);
    int rc = pellow_ScriptRunLine(line);
    if (r->saved_csw != 0 && r->saved_csw != pellow_CSWTemplate) pellow_CSWTemplate = r->saved_csw;
    r->saved_csw = 0;
    return rc;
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

}  // namespace

void* Server_CommandLineThread(void*) {
    t_SessionThreadInfo* r = take_record();
    if (r == nullptr) {
        std::fputs("telnet thread exit - Maximum sessions exceeded", stderr);
        return nullptr;
    }
    char line[kConsoleLine];
    while (g_Server_Running.load() == 1) {
        std::fputs(kPrompt, stdout);
        std::fflush(stdout);
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            if (std::feof(stdin)) {
                g_Server_Running = 0;
                break;
            }
            std::clearerr(stdin);
            std::fputs("\n*** input error - ignored\n", stdout);
            continue;
        }
        Server_LockGuard hold;
        if (g_Server_Running.load() != 1) break;
        pellow_ScriptSetOutputFile(stdout);
        if (run_line(r, line) != 0) g_Server_Running = 0;
        std::fflush(stdout);
    }
    Server_LockGuard hold;
    end_session_locked(r);
    return nullptr;
}

namespace {

enum ListenResult : int { LISTEN_STOP_SERVER = -1, LISTEN_END_THREAD = -2 };

// Opens the listening socket of a telnet port on the loopback address: the console is a full
// command shell (files, memory, exit), so it is offered to the local host only. Returns the
// socket, LISTEN_STOP_SERVER after clearing the running flag (option, bind or listen
// failure), or LISTEN_END_THREAD when only this port gives up.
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
        return LISTEN_END_THREAD;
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
            freeaddrinfo(res);
            g_Server_Running = 0;
            return LISTEN_STOP_SERVER;
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) < 0) {
            int e = errno;
            std::fprintf(stderr, "telnet server: bind to port %s - %s (rc %d)\n", port, std::strerror(e), e);
            close(fd);
            freeaddrinfo(res);
            g_Server_Running = 0;
            return LISTEN_STOP_SERVER;
        }
        break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        std::fputs("server: failed to bind\n", stderr);
        g_Server_Running = 0;
        return LISTEN_STOP_SERVER;
    }
    if (listen(fd, 20) < 0) {
        std::perror("listen");
        close(fd);
        g_Server_Running = 0;
        return LISTEN_STOP_SERVER;
    }
    return fd;
}

bool is_end_command(const char* text) {
    return std::strncmp(text, "clos", 4) == 0 || std::strncmp(text, "quit", 4) == 0 ||
           std::strncmp(text, "exit", 4) == 0;
}

// Serves one connected client until it leaves; `out` is the write stream on its socket.
void serve_client(int fd, FILE* out, t_SessionThreadInfo* r) {
    char buf[kTelnetBuffer];
    for (;;) {
        if (send(fd, kPrompt, sizeof kPrompt - 1, MSG_NOSIGNAL) < 0) {
            std::perror("send");
            break;
        }
        std::memset(buf, 0, sizeof buf);
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        Server_LockGuard hold;
        if (n <= 0 || is_end_command(buf)) {
            pellow_ScriptSetOutputFile(out);
            if (n > 0 && std::strncmp(buf, "exit", 4) == 0) {
                g_Server_Running = 0;
                // Let the other threads see the cleared flag before this one goes on.
                Server_Unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                Server_Lock();
            }
            pellow_ScriptSetOutputFile(stdout);
            break;
        }
        pellow_ScriptSetOutputFile(out);
        run_line(r, buf);
        std::fflush(out);
        // Hot-plug and mailbox messages between lines go to the server's own output.
        pellow_ScriptSetOutputFile(stdout);
    }
}

}  // namespace

void* Server_TelnetThread(void* port_arg) {
    const char* port = static_cast<const char*>(port_arg);
    while (g_Server_Running.load() == 1) {
        int lfd = telnet_listen(port);
        if (lfd < 0) return nullptr;
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            std::perror("accept");
            close(lfd);
            return nullptr;
        }
        // One client at a time: the port refuses further connections while it is served.
        close(lfd);
        timeval tv{kTelnetSendTimeoutSeconds, 0};
        setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The stream owns the socket from here on: closing it is the only close.
        FILE* out = fdopen(cfd, "w");
        if (out == nullptr) {
            std::perror("telnet server: fdopen");
            close(cfd);
            continue;
        }
        g_Server_ConnectionAccepted = 1;
        t_SessionThreadInfo* r = take_record();
        if (r == nullptr) {
            std::fputs("telnet thread exit - Maximum sessions exceeded\n", stderr);
            std::fclose(out);
            return nullptr;
        }
        serve_client(cfd, out, r);
        Server_Lock();
        pellow_ScriptSetOutputFile(stdout);
        std::fclose(out);
        end_session_locked(r);
        Server_Unlock();
    }
    return nullptr;
}

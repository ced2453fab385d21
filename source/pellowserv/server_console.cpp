// Console and telnet command-line sessions of the probe server: each line is run by the
// command language under the server mutex, and each session holds a record of the console
// store while it lasts (so the termination watch sees it).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../pellow/pellow_api.h"
#include "server.h"
#include "server_lock.h"
#include "server_stores.h"
#include "xfer_queue.h"

namespace {

std::atomic<bool> g_callback_registered{false};

// Takes a console-store record for the calling thread; null when the store is full.
t_SessionThreadInfo* take_record() {
    Server_LockGuard hold;
    t_SessionThreadInfo* r = InfoStore_Alloc(&g_ConsoleStore);
    if (!r) return nullptr;
    r->thread = gettid();
    r->vars = pellow_DefaultVars;
    if (!g_callback_registered.exchange(true)) Server_SetSessionCallback();
    return r;
}

void load_context(t_SessionThreadInfo* r) {
    pellow_ApiContext.probe = &r->probe;
    pellow_ApiContext.core = &r->core;
    pellow_ApiContext.vars = r->vars ? r->vars : pellow_DefaultVars;
}

void end_record(t_SessionThreadInfo* r) {
    Server_LockGuard hold;
    XferQueue_ReleaseAllProbes();
    if (pellow_ApiContext.vars == r->vars) pellow_ApiContext.vars = pellow_DefaultVars;
    if (r->vars && r->vars != pellow_DefaultVars) std::free(r->vars);
    r->vars = nullptr;
    InfoStore_ReleaseLocked(&g_ConsoleStore, r);
}

}  // namespace

void* Server_CommandLineThread(void*) {
    t_SessionThreadInfo* r = take_record();
    if (!r) {
        std::fputs("telnet thread exit - Maximum sessions exceeded", stderr);
        return nullptr;
    }
    char line[2048];
    while (g_Server_Running.load()) {
        std::fputs("pellow>", stdout);
        std::fflush(stdout);
        if (!std::fgets(line, sizeof line, stdin)) {
            if (std::feof(stdin)) {
                g_Server_Running = 0;
                break;
            }
            std::clearerr(stdin);
            std::fputs("\n*** input error - ignored\n", stdout);
            continue;
        }
        Server_LockGuard hold;
        if (!g_Server_Running.load()) break;
        pellow_ScriptSetOutputFile(stdout);
        load_context(r);
        if (pellow_ScriptRunLine(line) != 0) g_Server_Running = 0;
        std::fflush(stdout);
    }
    end_record(r);
    return nullptr;
}

namespace {

// Binds and listens on the port; -1 after stopping the server (bind, option or listen
// failure) and -2 when only this thread ends.
int telnet_listen(const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(nullptr, port, &hints, &res)) {
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return -2;
    }
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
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
            return -1;
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) < 0) {
            int e = errno;
            std::fprintf(stderr, "telnet server: bind to port %s - %s (rc %d)\n", port, std::strerror(e), e);
            close(fd);
            freeaddrinfo(res);
            g_Server_Running = 0;
            return -1;
        }
        break;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        std::fputs("server: failed to bind\n", stderr);
        g_Server_Running = 0;
        return -1;
    }
    if (listen(fd, 20) < 0) {
        std::perror("listen");
        close(fd);
        g_Server_Running = 0;
        return -1;
    }
    return fd;
}

}  // namespace

void* Server_TelnetThread(void* port_arg) {
    const char* port = static_cast<const char*>(port_arg);
    while (g_Server_Running.load()) {
        int lfd = telnet_listen(port);
        if (lfd < 0) return nullptr;
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd < 0) {
            std::perror("accept");
            close(lfd);
            return nullptr;
        }
        close(lfd);
        FILE* out = fdopen(dup(cfd), "w");
        g_Server_ConnectionAccepted = 1;
        t_SessionThreadInfo* r = take_record();
        if (!r) {
            std::fputs("telnet thread exit - Maximum sessions exceeded\n", stderr);
            if (out) std::fclose(out);
            close(cfd);
            return nullptr;
        }
        char buf[512];
        for (;;) {
            if (send(cfd, "pellow>", 7, MSG_NOSIGNAL) < 0) {
                std::perror("send");
                break;
            }
            std::memset(buf, 0, sizeof buf);
            ssize_t n = recv(cfd, buf, sizeof buf - 1, 0);
            Server_LockGuard hold;
            if (n <= 0 || std::strncmp(buf, "clos", 4) == 0 || std::strncmp(buf, "quit", 4) == 0 ||
                std::strncmp(buf, "exit", 4) == 0) {
                if (out) pellow_ScriptSetOutputFile(out);
                if (n > 0 && std::strncmp(buf, "exit", 4) == 0) {
                    g_Server_Running = 0;
                    Server_Unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    Server_Lock();
                }
                pellow_ScriptSetOutputFile(stdout);
                break;
            }
            if (out) pellow_ScriptSetOutputFile(out);
            load_context(r);
            pellow_ScriptRunLine(buf);
            if (out) std::fflush(out);
            pellow_ScriptSetOutputFile(stdout);
        }
        if (out) std::fclose(out);
        close(cfd);
        end_record(r);
    }
    return nullptr;
}

// Stand-in probe server for the client library's start-up checks: copied beside the
// library as "pellowserv", it records how it was started (arguments, standard streams,
// inherited descriptors, session) into $PELLOW_STUB_RECORD, then answers every request with
// status 0 (echoing the request back) until it receives operation 255 or sits idle for half
// a minute.
#include "common/rpc_frame.h"
#include "common/rpc_wire.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Records how the process was started, then serves any number of clients from a single poll loop.
// The record is closed before the port is opened, so a client that manages to connect can already
// read it. After an exit request the loop goes on until the last client has left. The idle limit
// restarts with each poll, so it measures the time since the last activity.
constexpr int IDLE_LIMIT_MS = 30000;

// Descriptors duplicated from one another share device and inode. A failed fstat counts as
// different.
bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_dev_null(int fd) {
    struct stat s, n;
    // Compares device numbers, so it does not matter through which path the null device was
    // opened.
    return fstat(fd, &s) == 0 && stat("/dev/null", &n) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == n.st_rdev;
}

std::string inherited_fds() {
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return "?";
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        // Reading the directory takes a descriptor of its own, which would otherwise be listed as
        // inherited.
        if (fd > 2 && fd != own) list += (list.empty() ? "" : " ") + std::to_string(fd);
    }
    closedir(d);
    return list;
}

void record(int argc, char** argv) {
    const char* path = std::getenv("PELLOW_STUB_RECORD");
    // Without the variable nothing is written, and the stub still serves.
    if (path == nullptr) return;
    std::string args;
    for (int i = 0; i < argc; ++i) args += (i ? " " : "") + std::string(argv[i]);
    std::string fds = inherited_fds();  // before the record file adds one
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return;
    // The session counts as its own only if this process leads both its session and its process
    // group, as it does after setsid.
    std::fprintf(f, "argv: %s\nargc: %d\nstdin: %s\nstdout: %s\nfds: %s\nsession: %s\n", args.c_str(), argc,
                 is_dev_null(0) ? "devnull" : "other", same_file(1, 2) ? "stderr" : "other", fds.c_str(),
                 getsid(0) == getpid() && getpgrp() == getpid() ? "own" : "caller's");
    std::fclose(f);
}

int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    int port = 3490;
    // A later --port overrides an earlier one, and a trailing --port without a value is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    int lfd = listen_on(port);
    if (lfd < 0) return 3;

    std::vector<int> clients;
    static rpc_request_t req;
    bool exit_requested = false;
    while (!(exit_requested && clients.empty())) {
        std::vector<pollfd> pfds;
        pfds.push_back({lfd, POLLIN, 0});
        for (int c : clients) pfds.push_back({c, POLLIN, 0});
        int r = poll(pfds.data(), pfds.size(), IDLE_LIMIT_MS);
        if (r == 0) break;
        // An interrupted poll is simply tried again.
        if (r < 0) continue;
        if (pfds[0].revents & POLLIN) {
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client is not in pfds yet, so its first request is read on the next pass.
            if (c >= 0) clients.push_back(c);
        }
        // Slot 0 is the listener. The loop walks pfds, not clients, so a client can be erased on
        // the way.
        for (std::size_t i = 1; i < pfds.size(); ++i) {
            if (pfds[i].revents == 0) continue;
            int c = pfds[i].fd;
            std::size_t got = 0;
            bool keep = rpc_read_frame(c, &req, 1000, &got) == RPC_READ_OK;
            if (keep) {
                // The reply echoes the request: op and param1..param4 in the results,
                // the payload as the payload.
                static rpc_reply_t rep;
                // got counts the header too: a 40-byte request has 12 payload bytes, and its reply
                // is 40 bytes long as well.
                std::size_t payload = got - RPC_HEADER_SIZE;
                rep.status = 0;
                rep.result1 = req.op;
                rep.result2 = req.param1;
                rep.result3 = req.param2;
                rep.result4 = req.param3;
                rep.result5 = req.param4;
                rep.length = static_cast<std::uint32_t>(got);
                std::memcpy(rep.payload, req.payload, payload);
                if (req.op == RPC_EXIT) exit_requested = true;
                keep = rpc_send_all(c, &rep, got) == 0;
            }
            // Reached when a read fails, which includes the client hanging up, or when the reply
            // cannot be sent.
            if (!keep) {
                close(c);
                std::erase(clients, c);
            }
        }
    }
    for (int c : clients) close(c);
    close(lfd);
    return 0;
}

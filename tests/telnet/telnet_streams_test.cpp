// Semihosted stream redirection: the telnet service (loopback-only listener, pending and
// awaited clients, one port per process, ports in use), host files and standard streams
// registered in the semihosting back end, and the GDB-pipe rule for standard streams.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/free_port.h"
#include "gdb_remote/local_io.h"

// The semihosting back end, linked in place of the real one: it notes every registration.
struct bind_t {
    int slot;
    // Exactly one of fd and stream identifies the target, since each Bind function below fills one
    // and writes the "none" value into the other.
    int fd;        // -1 for a stream
    FILE* stream;  // null for a descriptor
    bool brk;
    bool sock;
};
// Kept in order of registration, so binds[0] is the first one made. The list is shared by all
// tests in the file, and the Map constructor empties it.
static std::vector<bind_t> binds;

Local_fileio::Local_fileio() {}
Local_fileio::~Local_fileio() {}
// A slot outside 0 to 15 is refused before anything is noted, so a refused registration leaves no
// trace in binds.
bool Local_fileio::BindDescriptor(int slot, int fd, bool brk, bool sock, bool) {
    if (slot < 0 || slot > 15) return false;
    binds.push_back({slot, fd, nullptr, brk, sock});
    return true;
}
bool Local_fileio::BindFile(int slot, FILE* stream, bool brk, bool) {
    if (slot < 0 || slot > 15) return false;
    binds.push_back({slot, -1, stream, brk, false});
    return true;
}

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives the earliest registration of the slot, or null. The pointer goes into the vector, so a
// later registration or clear() makes it invalid: call this again after each start().
const bind_t* bound(int slot) {
    for (auto& b : binds)
        if (b.slot == slot) return &b;
    return nullptr;
}

// A port nobody listens on, for the code under test to take (the shared helper keeps it from
// being handed to a check running beside this one meanwhile).
std::string free_port() { return std::to_string(pellow_test::free_port()); }

// Declared ahead because the string overload passes on an int, which does not convert to
// std::string.
int connect_to(int port);
int connect_to(const std::string& port) { return connect_to(std::stoi(port)); }

// Returns a connected descriptor that the caller must close, or -1. The kernel completes the
// connection as soon as the port is listening, before anyone accepts it, so a test can connect
// first and let the code under test take the client afterwards in the same thread.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One slot table with the state built on it. A test fills e first, then calls start(false) for the
// listening pass and start(true) for the opening pass, or goes straight to start(true).
struct Map {
    fd_map_entry_t e[FD_MAP_SLOTS] = {};
    local_io_t lio;
    // Registrations left by an earlier test or loop turn would otherwise still be found by
    // bound().
    Map() { binds.clear(); }
    ~Map() {
        if (lio.fileio != nullptr) local_io_free(&lio);
    }
    bool start(bool open, bool pipe = false) {
        // Set up only while fileio is null, so a second start() goes on with the state of the
        // first, including a listener it left open.
        if (lio.fileio == nullptr) local_io_init(&lio, e);
        lio.gdb_pipe = pipe;
        return local_io_start(&lio, open);
    }
};

TEST(TelnetStreams, TelnetClientIsTakenOnTheOpeningPass) {
    const std::string port = free_port();
    Map m;
    fd_map_set(m.e, FD_KIND_TELNET, 0, port.c_str(), FD_MODE_R);
    fd_map_set(m.e, FD_KIND_TELNET, 1, port.c_str(), FD_MODE_W);
    fd_map_set(m.e, FD_KIND_TELNET, 2, port.c_str(), FD_MODE_W);

    // First pass: listening, loopback only, nobody waits, nothing bound, no wait.
    CaptureStderr();
    EXPECT_TRUE(m.start(false));
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_GE(m.lio.telnet.listener, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(m.lio.telnet.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_TRUE(binds.empty());

    // Connecting between the passes queues the client at the listener, so the opening pass has one
    // to take and this single thread can play both ends.
    int client = connect_to(port);
    ASSERT_GE(client, 0);
    CaptureStderr();
    EXPECT_TRUE(m.start(true));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Ns: Awaiting telnet connection to port " + port + " ...\n"));
    ASSERT_EQ(binds.size(), 3u);
    for (int slot = 0; slot < 3; slot++) {
        const bind_t* b = bound(slot);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->sock);
        EXPECT_TRUE(b->brk);
        // One connection serves the three slots, so they must share one descriptor.
        EXPECT_EQ(b->fd, binds[0].fd);
    }
    EXPECT_EQ(m.lio.telnet.listener, -1);  // no second client
    ASSERT_EQ(write(binds[1].fd, "hi", 2), 2);
    char buf[2];
    ASSERT_EQ(read(client, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    close(client);
    // The three entries hold the same descriptor and the back end above closes nothing, so one
    // close here is both needed and enough.
    close(binds[0].fd);
}

TEST(TelnetStreams, ClientAlreadyWaitingIsTakenOnTheFirstPass) {
    const std::string port = free_port();
    telnet_service_t svc;
    telnet_service_init(&svc);
    // Starts at 0 so that the -1 expected below can only have been written by the call.
    int conn = 0;
    // No client yet is not an error: the result is 0 and only conn tells that nobody was there.
    ASSERT_EQ(telnet_connect(&svc, port.c_str(), false, &conn), 0);
    EXPECT_EQ(conn, -1);
    int client = connect_to(port);
    ASSERT_GE(client, 0);
    CaptureStderr();
    EXPECT_EQ(telnet_connect(&svc, port.c_str(), false, &conn), 0);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Ns: Awaiting telnet connection to port " + port + " ...\n"));
    EXPECT_GE(conn, 0);
    int again = -1;
    EXPECT_EQ(telnet_connect(&svc, port.c_str(), true, &again), 0);  // same port: same client
    EXPECT_EQ(again, conn);
    close(client);
    close(conn);
}

TEST(TelnetStreams, SecondPortIsRefused) {
    const std::string first = free_port(), second = free_port();
    Map m;
    fd_map_set(m.e, FD_KIND_TELNET, 1, first.c_str(), FD_MODE_W);
    fd_map_set(m.e, FD_KIND_TELNET, 4, second.c_str(), FD_MODE_W);
    CaptureStderr();
    // In the first pass the refused port only draws a note and start() still succeeds. The same
    // slot makes the opening pass fail.
    EXPECT_TRUE(m.start(false));
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Ns: sorry (" + second + ") - currently no more telnet services can be used for semihosting\n"));
    int client = connect_to(first);
    ASSERT_GE(client, 0);
    CaptureStderr();
    EXPECT_FALSE(m.start(true));
    std::string out = GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Ea: Permanent problem connecting to ':telnet:" + second + "'\n"));
    EXPECT_NE(bound(1), nullptr);  // what opened stays registered
    EXPECT_EQ(bound(4), nullptr);
    close(client);
    // The EXPECT on slot 1 does not end the test when it fails, so the pointer may still be null
    // here.
    if (bound(1) != nullptr) close(bound(1)->fd);
}

TEST(TelnetStreams, PortInUseFailsPermanently) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one at bind. getsockname then tells
    // which port is now occupied.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    // Starts at 0, a valid descriptor number, so the -1 checked after the failure proves that it
    // was set.
    int fd = 0;
    CaptureStderr();
    EXPECT_EQ(telnet_listen(port.c_str(), &fd), 2);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Ea: Failed to bind to port '" + port + "' - "));
    EXPECT_EQ(fd, -1);
    CaptureStderr();
    // The name is neither a number nor a known service, so the lookup fails before any bind. That
    // gives 1, where a failed bind gives 2.
    EXPECT_EQ(telnet_listen("no-such-port", &fd), 1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Ns: getaddrinfo - "));
    close(busy);
}

// Over a GDB pipe, standard input and output carry the remote protocol. Slot 0 must then stay
// unbound and slot 1 must go to descriptor 2, whether the slots are named "-" or left to the
// defaults.
TEST(TelnetStreams, StandardStreamsFollowTheGdbPipeRule) {
    struct Case {
        bool pipe;
        bool map_dash;  // slots 0-2 named "-" rather than left to the defaults
        int in_fd;      // -1: slot 0 left unbound
        int out_fd;
        int err_fd;
    } cases[] = {
        {false, false, 0, 1, 2},
        {false, true, 0, 1, 2},
        {true, false, -1, 2, 2},
        {true, true, -1, 2, 2},
    };
    for (const Case& c : cases) {
        Map m;
        if (c.map_dash) {
            fd_map_set(m.e, FD_KIND_FILE, 0, "-", FD_MODE_R | FD_MODE_B);
            fd_map_set(m.e, FD_KIND_FILE, 1, "-", FD_MODE_W | FD_MODE_B);
            fd_map_set(m.e, FD_KIND_FILE, 2, "-", FD_MODE_W | FD_MODE_B);
        }
        ASSERT_TRUE(m.start(true, c.pipe));
        // Names the failing case by its two flags: "10" is the pipe with default slots.
        SCOPED_TRACE(std::to_string(c.pipe) + std::to_string(c.map_dash));
        // A slot may be registered as a FILE or as a descriptor. Both are reduced to the
        // descriptor number, so the check does not depend on which was used.
        auto host_fd = [](const bind_t* b) { return b->stream != nullptr ? fileno(b->stream) : b->fd; };
        const bind_t* in = bound(0);
        if (c.in_fd < 0) {
            EXPECT_EQ(in, nullptr);
        } else {
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(host_fd(in), c.in_fd);
        }
        ASSERT_NE(bound(1), nullptr);
        EXPECT_EQ(host_fd(bound(1)), c.out_fd);
        ASSERT_NE(bound(2), nullptr);
        EXPECT_EQ(host_fd(bound(2)), c.err_fd);
    }
}

// Three slots with different fates: 3 can be opened, 5 has a path that does not exist, and 6 has a
// mode without read, write or append.
TEST(TelnetStreams, FilesOpenOnlyInTheOpeningPass) {
    char dir[] = "/tmp/telnet_streams_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string log = std::string(dir) + "/log.bin";
    Map m;
    fd_map_set(m.e, FD_KIND_FILE, 3, log.c_str(), FD_MODE_W | FD_MODE_B);
    fd_map_set(m.e, FD_KIND_FILE, 5, "/nonexistent/dir/x", FD_MODE_R);
    fd_map_set(m.e, FD_KIND_FILE, 6, "x", FD_MODE_B);
    CaptureStderr();
    EXPECT_TRUE(m.start(false));
    std::string first = GetCapturedStderr();
    EXPECT_THAT(first, HasSubstr("Ea: bad access specification for fd 6 'x'\n"));
    // The log file must not even exist yet, since opening it for writing would have created it.
    EXPECT_EQ(access(log.c_str(), F_OK), -1);
    EXPECT_EQ(bound(3), nullptr);

    // From here on bound() can only find what the opening pass registers.
    binds.clear();
    CaptureStderr();
    // Slot 5 makes the pass fail as a whole, yet slot 3 must still be opened and registered.
    EXPECT_FALSE(m.start(true));
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("Ea: couldn't open fd 5 '/nonexistent/dir/x' in mode r - No such file or directory (rc 2)\n"));
    const bind_t* b = bound(3);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->brk);
    EXPECT_FALSE(b->sock);
    ASSERT_EQ(write(b->fd, "abc", 3), 3);
    close(b->fd);
    FILE* f = std::fopen(log.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    // Asks for four bytes where three were written, so a longer file would show up as well.
    EXPECT_EQ(std::fread(buf, 1, 4, f), 3u);
    std::fclose(f);
    unlink(log.c_str());
    rmdir(dir);
}

// A FIFO nobody holds the other end of does not hold the session: one to write is refused
// at once with the open's reason, one to read is bound and reads as at its end; a file to
// append with '+' is read and written at its end as fopen would have it.
TEST(TelnetStreams, FifosWithoutPeerDoNotHoldTheOpening) {
    char dir[] = "/tmp/telnet_streams_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", text = std::string(dir) + "/text";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* t = std::fopen(text.c_str(), "wb");
    ASSERT_NE(t, nullptr);
    std::fputs("ab", t);
    std::fclose(t);
    // A wait in the open ends the test instead of holding it.
    std::signal(SIGALRM, SIG_DFL);
    alarm(60);
    {
        Map m;
        // Opening a FIFO for writing only, without waiting, fails with ENXIO when no reader
        // exists. That is the rc 6 expected below.
        fd_map_set(m.e, FD_KIND_FILE, 1, fifo.c_str(), FD_MODE_W | FD_MODE_B);
        CaptureStderr();
        EXPECT_FALSE(m.start(true));
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("Ea: couldn't open fd 1 '" + fifo +
                                                   "' in mode wb - No such device or address (rc 6)\n"));
        EXPECT_EQ(bound(1), nullptr);
    }
    {
        Map m;
        fd_map_set(m.e, FD_KIND_FILE, 0, fifo.c_str(), FD_MODE_R | FD_MODE_B);
        // Append with '+' reads from the start but writes at the end: "ab" is read first, then "c"
        // lands behind it and the file holds "abc".
        fd_map_set(m.e, FD_KIND_FILE, 4, text.c_str(), FD_MODE_A | FD_MODE_PLUS);
        EXPECT_TRUE(m.start(true));
        const bind_t* in = bound(0);
        ASSERT_NE(in, nullptr);
        char c = 0;
        // With no writer on the FIFO a read returns 0, the end of the file, instead of waiting.
        EXPECT_EQ(read(in->fd, &c, 1), 0);
        close(in->fd);
        const bind_t* b = bound(4);
        ASSERT_NE(b, nullptr);
        char buf[3] = {};
        EXPECT_EQ(read(b->fd, buf, 2), 2);
        EXPECT_EQ(std::string(buf), "ab");
        EXPECT_EQ(write(b->fd, "c", 1), 1);
        close(b->fd);
    }
    // An alarm left pending would end the process during a later test.
    alarm(0);
    t = std::fopen(text.c_str(), "rb");
    ASSERT_NE(t, nullptr);
    char all[4] = {};
    EXPECT_EQ(std::fread(all, 1, 4, t), 3u);
    std::fclose(t);
    EXPECT_EQ(std::string(all), "abc");
    unlink(fifo.c_str());
    unlink(text.c_str());
    rmdir(dir);
}

}  // namespace

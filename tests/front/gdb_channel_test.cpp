// The GDB channel: --server texts that are refused, the pipe on standard input ending,
// a TCP session on the loopback (accept, wait, read, write, peer gone), and the early
// answers to GDB's start-up packets while the target is still being connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/free_port.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_early.h"

namespace {

TEST(GdbChannel, RefusedSocketTexts) {
    struct {
        std::string spec;
        const char* text;
    } cases[] = {
        {"3333", "Missing hostname:port for socket connection\n"},
        {":0", "Invalid port number, must be non-0 valid value\n"},
        {":33x", "Invalid port number, must be non-0 valid value\n"},
        {":", "Invalid port number, must be non-0 valid value\n"},
        {":70000", "Invalid port number, must be non-0 valid value\n"},
        {"no.such.host.invalid:46420", "Invalid host: does not resolve to an known host\n"},
        {std::string(1020, 'h') + ":46420",
         "Socket specification too long (more than 1023 characters)\n"},
    };
    for (const auto& c : cases) {
        GdbChannel ch;
        ch.Open(c.spec.c_str());
        EXPECT_TRUE(ch.failed) << c.spec;
        ASSERT_NE(ch.failure_text, nullptr);
        EXPECT_STREQ(ch.failure_text, c.text) << c.spec.substr(0, 40);
        EXPECT_FALSE(ch.WaitReadable(false, false));
    }
}

TEST(GdbChannel, PipeEndOfInput) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    ASSERT_EQ(write(p[1], "$?#3f", 5), 5);
    close(p[1]);

    GdbChannel ch;
    ch.Open(nullptr);
    EXPECT_FALSE(ch.failed);
    EXPECT_EQ(ch.tcp, 0);
    EXPECT_TRUE(ch.WaitReadable(true, true));
    char buf[16];
    EXPECT_EQ(ch.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0u);
    EXPECT_TRUE(ch.failed);
    EXPECT_STREQ(ch.failure_text, "Pipe has been closed by GDB.");
    EXPECT_FALSE(ch.WaitReadable(true, true));

    dup2(saved, STDIN_FILENO);
    close(saved);
}

int connect_loopback(int port) {
    for (int attempt = 0; attempt < 500; attempt++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

// Opens the channel on a free loopback port while a client connects; the client's socket
// (-1 when none came), the port in *port_out when asked.
int open_with_client(GdbChannel& ch, int* port_out = nullptr) {
    const int port = pellow_test::free_port();
    if (port_out != nullptr) *port_out = port;
    const std::string where = ":" + std::to_string(port);
    int client = -1;
    std::thread peer([&] { client = connect_loopback(port); });
    ch.Open(where.c_str());
    peer.join();
    return client;
}

TEST(GdbChannel, TcpSessionsOnTheLoopback) {
    int port = 0;
    GdbChannel ch;
    int client = open_with_client(ch, &port);
    ASSERT_FALSE(ch.failed) << (ch.failure_text ? ch.failure_text : "");
    ASSERT_GE(client, 0);
    EXPECT_EQ(ch.tcp, 1);

    // Bound to the loopback only.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(ch.listener, reinterpret_cast<sockaddr*>(&bound), &len);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

    EXPECT_FALSE(ch.WaitReadable(false, true));
    ASSERT_EQ(write(client, "+", 1), 1);
    EXPECT_TRUE(ch.WaitReadable(true, true));
    char c = 0;
    EXPECT_EQ(ch.Read(&c, 1), 1u);
    EXPECT_EQ(c, '+');
    EXPECT_TRUE(ch.Write("$OK#9a", 6));
    char reply[8] = {};
    EXPECT_EQ(read(client, reply, sizeof reply), 6);
    EXPECT_STREQ(reply, "$OK#9a");

    // A second GDB after the first has gone: the listener stays open.
    close(client);
    EXPECT_EQ(ch.Read(&c, 1), 0u);
    EXPECT_STREQ(ch.failure_text, "Pipe has been closed by GDB.");
    std::thread second([&] { client = connect_loopback(port); });
    EXPECT_TRUE(ch.Accept());
    second.join();
    EXPECT_FALSE(ch.failed);
    close(client);
    // Writing to a peer that has gone fails without a SIGPIPE.
    ch.WaitReadable(true, false);
    bool ok = true;
    for (int i = 0; i < 50 && ok; i++) ok = ch.Write("$OK#9a", 6);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(ch.failed);
}

// Signals that interrupt the wait for the next GDB (a child's end, a timer) do not end the
// server: the wait goes on, with and without a stop flag, until a client comes; the raised
// flag still ends it.
TEST(GdbChannel, ReacceptGoesOnThroughInterruptedWaits) {
    struct sigaction quiet{}, saved{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no restart: the wait sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);
    int port = 0;
    GdbChannel ch;
    int client = open_with_client(ch, &port);
    ASSERT_FALSE(ch.failed);
    close(client);

    volatile int stop = 0;
    const pthread_t waiter = pthread_self();
    for (const volatile int* flag : {static_cast<const volatile int*>(&stop), static_cast<const volatile int*>(nullptr)}) {
        ch.stop_flag = flag;
        std::thread peer([&] {
            for (int i = 0; i < 20; ++i) {
                pthread_kill(waiter, SIGUSR1);
                usleep(5000);
            }
            client = connect_loopback(port);
        });
        EXPECT_TRUE(ch.Accept()) << (ch.failure_text ? ch.failure_text : "") << (flag ? " with" : " without")
                                 << " a stop flag";
        peer.join();
        close(client);
    }
    ch.stop_flag = &stop;
    stop = 1;
    EXPECT_FALSE(ch.Accept());
    sigaction(SIGUSR1, &saved, nullptr);
}

// Reads what the server sent until want bytes came (or the peer was quiet for a while).
std::string read_reply(int fd, std::size_t want) {
    std::string got;
    char b[256];
    while (got.size() < want) {
        struct timeval tv = {5, 0};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        if (select(fd + 1, &set, nullptr, nullptr, &tv) != 1) break;
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        got.append(b, static_cast<std::size_t>(n));
    }
    return got;
}

// Waits until the early-answer thread has taken every byte off the channel's socket.
void wait_all_taken(GdbChannel& ch) {
    for (int i = 0; i < 20000; ++i) {
        int pending = -1;
        if (ioctl(ch.InputDescriptor(), FIONREAD, &pending) == 0 && pending == 0) return;
        usleep(1000);
    }
}

// What the channel holds for the session, read until want bytes came or it runs dry.
std::string read_held(GdbChannel& ch, std::size_t want) {
    std::string held;
    char b[64];
    while (held.size() < want && ch.WaitReadable(false, true)) {
        const std::size_t n = ch.Read(b, sizeof b);
        if (n == 0) break;
        held.append(b, n);
    }
    return held;
}

TEST(GdbChannel, EarlyAnswersServeStartUpPacketsAndHandTheRestOver) {
    GdbChannel ch;
    const int client = open_with_client(ch);
    ASSERT_FALSE(ch.failed);
    ASSERT_GE(client, 0);
    GdbEarlyAnswers early;
    early.Start(&ch, "PacketSize=4000;qXfer:memory-map:read+");
    struct Case {
        std::string in, out;
    } cases[] = {
        {"+$qSupported:multiprocess+;swbreak+#1b", "+$PacketSize=4000;qXfer:memory-map:read+#74"},
        {"-", "$PacketSize=4000;qXfer:memory-map:read+#74"},  // GDB asks again
        {"+$vMustReplyEmpty#3a", "+$#00"},
        {"+$QStartNoAckMode#b0", "+$#00"},
        {"+$!#21", "+$OK#9A"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(write(client, c.in.data(), c.in.size()), static_cast<ssize_t>(c.in.size()));
        EXPECT_EQ(read_reply(client, c.out.size()), c.out) << c.in;
    }
    // A packet that needs the target, a bad checksum, and what follows: all for the session,
    // in order, none answered here.
    const std::string rest = "+$?#3f$!#22$qC#b4";
    ASSERT_EQ(write(client, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    // The answering thread has taken every byte off the socket before it is stopped.
    wait_all_taken(ch);
    early.Stop();
    EXPECT_EQ(early.answered(), 4);
    EXPECT_EQ(read_held(ch, rest.size() - 1), rest.substr(1));
    close(client);
}

// A qSupported reply that depends on the core is not known before the connect: the packet
// and everything after it wait for the session, which answers it for the connected core.
TEST(GdbChannel, EarlyAnswersHoldQSupportedWhenTheCoreDecides) {
    GdbChannel ch;
    const int client = open_with_client(ch);
    ASSERT_FALSE(ch.failed);
    ASSERT_GE(client, 0);
    GdbEarlyAnswers early;
    early.Start(&ch, "");
    const std::string first = "+$vMustReplyEmpty#3a";
    ASSERT_EQ(write(client, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(read_reply(client, 5), "+$#00");
    const std::string rest = "+$qSupported:multiprocess+;swbreak+#1b+$!#21";
    ASSERT_EQ(write(client, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    wait_all_taken(ch);
    early.Stop();
    EXPECT_EQ(early.answered(), 1);
    EXPECT_EQ(read_held(ch, rest.size() - 1), rest.substr(1));
    close(client);
}

}  // namespace

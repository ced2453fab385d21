// A telnet client's output queue on a real socket pair: writes never wait on the client,
// what is sent arrives whole and in order, a client that falls more than the limit behind
// finds one note where output was dropped, and one that has gone takes nothing more.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "source/pellowserv/server_outqueue.h"

namespace {

struct Pair {
    int server = -1, client = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    ~Pair() {
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
};

// Sends and reads until the queue is empty; what the client received.
std::string DrainAll(Server_OutQueue& q, int client) {
    std::string got;
    char buf[8192];
    while (q.Pending() > 0) {
        EXPECT_GE(q.SendNow(), 0);
        pollfd p{client, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    pollfd p{client, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        const ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string Numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    return s;
}

void Print(FILE* f, int from, int to) {
    for (int i = from; i <= to; ++i) std::fprintf(f, "line %d %s\n", i, std::string(90, 'x').c_str());
}

TEST(TelnetOutQueue, WritesNeverWaitAndArriveInOrder) {
    Pair pair;
    Server_OutQueue q(pair.server);
    ASSERT_NE(q.Stream(), nullptr);
    // 900 kB with nobody reading: far more than the socket holds, yet no write waits.
    Print(q.Stream(), 1, 9000);
    EXPECT_GT(q.Pending(), 800000u);
    EXPECT_EQ(DrainAll(q, pair.client), Numbered(1, 9000));
    Print(q.Stream(), 9001, 9010);
    EXPECT_EQ(DrainAll(q, pair.client), Numbered(9001, 9010));
}

TEST(TelnetOutQueue, OutputPastTheLimitIsDroppedWithOneNote) {
    Pair pair;
    Server_OutQueue q(pair.server);
    std::string kept;  // the lines that fit
    int fit = 0;
    for (std::string next = Numbered(1, 1); kept.size() + next.size() <= Server_OutQueue::kLimit;
         next = Numbered(fit + 1, fit + 1)) {
        kept += next;
        ++fit;
    }
    Print(q.Stream(), 1, fit + 3000);
    EXPECT_LE(q.Pending(), Server_OutQueue::kLimit + sizeof Server_OutQueue::kDroppedNote);
    const std::string got = DrainAll(q, pair.client);
    ASSERT_EQ(got.size(), kept.size() + std::string(Server_OutQueue::kDroppedNote).size());
    EXPECT_EQ(got.substr(0, kept.size()), kept);
    EXPECT_EQ(got.substr(kept.size()), Server_OutQueue::kDroppedNote);
    // Once the client has caught up, output flows again after the note.
    Print(q.Stream(), 1, 2);
    EXPECT_EQ(DrainAll(q, pair.client), Numbered(1, 2));
}

TEST(TelnetOutQueue, AClientThatHasGoneTakesNothingMore) {
    Pair pair;
    Server_OutQueue q(pair.server);
    Print(q.Stream(), 1, 10);
    close(pair.client);
    pair.client = -1;
    EXPECT_EQ(q.SendNow(), -1);
    EXPECT_EQ(q.Pending(), 0u);
    Print(q.Stream(), 1, 10);
    EXPECT_EQ(q.Pending(), 0u);
    EXPECT_EQ(q.SendNow(), -1);
}

}  // namespace

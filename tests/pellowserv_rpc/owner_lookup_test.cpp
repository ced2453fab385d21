// The owner look-up asked again while the socket tables do not list a connection yet: the
// tables are a fake /proc/net whose tcp file is a pipe, so each reading of it gets the text
// the test writes for that reading (no entry for the first ones, then the entry). Both the
// server's check of its client and a client's check of its server are served once the entry
// appears, and refuse when it never does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/socket_owner.h"
#include "source/pellowserv/server_peer.h"

namespace {

const char kTitle[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string Hex(const sockaddr_in& a) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return text;
}

// A live entry of `owner` for the socket at `self` connected to `peer`.
std::string Entry(const sockaddr_in& self, const sockaddr_in& peer, long uid) {
    return "   0: " + Hex(self) + " " + Hex(peer) + " 01 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

// A fake /proc/net: tcp6 an empty table, tcp a pipe fed reading by reading.
class PipedTables {
public:
    PipedTables() {
        char tmpl[] = "/tmp/pipednetXXXXXX";
        dir_ = mkdtemp(tmpl);
        FILE* f = std::fopen((dir_ + "/tcp6").c_str(), "w");
        std::fputs(kTitle, f);
        std::fclose(f);
        mkfifo((dir_ + "/tcp").c_str(), 0600);
    }
    ~PipedTables() {
        if (feeder_.joinable()) feeder_.join();
        unlink((dir_ + "/tcp").c_str());
        unlink((dir_ + "/tcp6").c_str());
        rmdir(dir_.c_str());
    }
    const char* dir() const { return dir_.c_str(); }

    // Feeds the title alone to the first `empty` readings, then `entry`; stops when nobody
    // opens the pipe for a while (the look-up gave up). served() tells how many were fed.
    // Before a reading ends, a fresh pipe takes the name, so the next opening is the next
    // reading.
    void Feed(int empty, const std::string& entry) {
        feeder_ = std::thread([this, empty, entry] {
            const std::string path = dir_ + "/tcp", next = dir_ + "/tcp.next";
            for (int n = 0; n <= empty; ++n) {
                int fd = -1;
                for (int waited = 0; waited < 3000 && fd < 0; waited += 5) {
                    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // only once a reader has it open
                    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (fd < 0) return;
                fcntl(fd, F_SETFL, 0);
                const std::string text = std::string(kTitle) + (n == empty ? entry : "");
                if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE();
                mkfifo(next.c_str(), 0600);
                rename(next.c_str(), path.c_str());
                close(fd);
                ++served_;
            }
        });
    }
    int served() {
        if (feeder_.joinable()) feeder_.join();
        return served_;
    }

private:
    std::string dir_;
    std::thread feeder_;
    int served_ = 0;
};

// A loopback connection, accepted.
struct Connection {
    int listener = -1, client = -1, server = -1;
    sockaddr_in client_end{}, server_end{};
    Connection() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        server = accept(listener, nullptr, nullptr);
        len = sizeof client_end;
        getsockname(client, reinterpret_cast<sockaddr*>(&client_end), &len);
        server_end = a;
    }
    ~Connection() {
        for (int fd : {server, client, listener})
            if (fd >= 0) close(fd);
    }
};

TEST(OwnerLookup, AnEntryMissedOnceOrTwiceIsFoundWhenAskedAgain) {
    const long self = static_cast<long>(geteuid());
    Connection c;
    ASSERT_GE(c.server, 0);
    for (int misses : {1, 2}) {
        SCOPED_TRACE("entry listed after " + std::to_string(misses) + " readings without it");
        {
            // The server asks about its client.
            PipedTables tables;
            tables.Feed(misses, Entry(c.client_end, c.server_end, self));
            testing::internal::CaptureStderr();
            EXPECT_TRUE(Server_PeerAllowed(c.server, "test port", tables.dir()));
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(log, "");
            EXPECT_EQ(tables.served(), misses + 1);
        }
        {
            // The client asks about its server.
            PipedTables tables;
            tables.Feed(misses, Entry(c.server_end, c.client_end, self));
            char why[512] = "";
            EXPECT_TRUE(tcp_peer_is_own_user(c.client, "127.0.0.1", 1, "--port", why, sizeof why, tables.dir()))
                << why;
            EXPECT_EQ(tables.served(), misses + 1);
        }
    }
    // Another user's entry that appears late is refused, and an entry that never appears is
    // an unknown owner after a bounded number of readings.
    {
        PipedTables tables;
        tables.Feed(2, Entry(c.client_end, c.server_end, self + 1));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Server_PeerAllowed(c.server, "test port", tables.dir()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("refused - it belongs to user"), std::string::npos);
    }
    {
        PipedTables tables;
        tables.Feed(100, "");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Server_PeerAllowed(c.server, "test port", tables.dir()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("refused - its owner is unknown"), std::string::npos);
        const int readings = tables.served();
        EXPECT_GE(readings, 3);
        EXPECT_LE(readings, 10);
    }
}

}  // namespace

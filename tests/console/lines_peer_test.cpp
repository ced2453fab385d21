// The console's line reader (pieces of a stream in, whole lines out), the HTTP-request check
// and the peer-owner look-up in the kernel's socket tables, on small fixtures and on real
// loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/pellowserv/server_lines.h"
#include "common/socket_owner.h"
#include "source/pellowserv/server_peer.h"

namespace {

using Kind = Server_LineReader::Kind;

// Feeds the pieces in order and renders every event: "L:text", "LONG" or "INT".
std::vector<std::string> Events(const std::vector<std::string>& pieces, std::size_t max = 511, bool telnet = true) {
    Server_LineReader r(max, telnet);
    std::vector<std::string> out;
    for (const std::string& p : pieces) {
        r.Feed(p.data(), p.size());
        Server_LineReader::Event e;
        while (r.Next(&e))
            out.push_back(e.kind == Kind::Line ? "L:" + e.text : e.kind == Kind::TooLong ? "LONG" : "INT");
    }
    return out;
}

TEST(ConsoleLines, PiecesOfTheStreamBecomeWholeLines) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        V pieces;
        V events;
    };
    const std::vector<Case> cases = {
        {"two lines in one segment", {"PRINT 1\nPRINT 2\n"}, {"L:PRINT 1", "L:PRINT 2"}},
        {"a line split over segments runs once", {"PRI", "NT 1", "\n"}, {"L:PRINT 1"}},
        {"CR, LF and CRLF each end one line", {"a\rb\nc\r\nd\r", "\ne\n"}, {"L:a", "L:b", "L:c", "L:d", "L:e"}},
        {"CRLF split between segments", {"a\r", "\nb\n"}, {"L:a", "L:b"}},
        {"telnet CR NUL", {std::string("a\r\0b\n", 5)}, {"L:a", "L:b"}},
        {"no line end yet: nothing", {"PRINT"}, {}},
        {"empty line", {"\n"}, {"L:"}},
        {"^C drops the line in progress", {"10 GOTO", "\x03", "PRINT 3\n"}, {"INT", "L:PRINT 3"}},
        {"IAC IP is an interrupt", {"RUN\n\xff\xf4"}, {"L:RUN", "INT"}},
        {"negotiation is dropped, IAC IAC is data",
         {"\xff\xfb\x01" "ab\xff\xff" "c\xff\xfa\x18\x01\xff\xf0\n"},
         {"L:ab\xff" "c"}},
        {"IAC split between segments", {"x\xff", "\xfd", "\x03y\n"}, {"L:xy"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Events(c.pieces), c.events) << c.what;
}

// A telnet client that sends on while a program runs: the reader keeps a bounded number of
// lines and one Dropped event for the rest; an interrupt still gets through, and lines are
// kept again once the queue has been taken.
TEST(ConsoleLines, ATelnetReaderKeepsABoundedNumberOfLines) {
    Server_LineReader r(511, true);
    const std::string flood(Server_LineReader::kTelnetMaxQueued + 1000, '\n');
    r.Feed(flood.data(), flood.size());
    r.Feed("\x03", 1);
    EXPECT_TRUE(r.InterruptPending());
    std::size_t lines = 0, dropped = 0, interrupts = 0;
    Server_LineReader::Event e;
    while (r.Next(&e)) {
        lines += e.kind == Kind::Line;
        dropped += e.kind == Kind::Dropped;
        interrupts += e.kind == Kind::Interrupt;
    }
    EXPECT_EQ(lines, Server_LineReader::kTelnetMaxQueued);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(interrupts, 1u);
    r.Feed("PRINT 1\n", 8);
    ASSERT_TRUE(r.Next(&e));
    EXPECT_EQ(e.kind, Kind::Line);
    EXPECT_EQ(e.text, "PRINT 1");
    // The console's reader drops nothing: its input waits in the pipe instead.
    Server_LineReader c(2047, false);
    c.Feed(flood.data(), flood.size());
    EXPECT_EQ(c.Queued(), flood.size());
}

TEST(ConsoleLines, AnOverLongLineIsRefusedWholeOnce) {
    const std::string big(100 * 1024, 'A');
    EXPECT_EQ(Events({big.substr(0, 70000), big.substr(70000) + "\nPRINT 1\n"}),
              (std::vector<std::string>{"LONG", "L:PRINT 1"}));
    EXPECT_EQ(Events({std::string(511, 'x') + "\n"}), (std::vector<std::string>{"L:" + std::string(511, 'x')}));
    EXPECT_EQ(Events({std::string(512, 'x') + "\n"}), (std::vector<std::string>{"LONG"}));
    // The console is not telnet: 0xFF is an ordinary byte there.
    EXPECT_EQ(Events({"a\xff\xf4" "b\n"}, 2047, false), (std::vector<std::string>{"L:a\xff\xf4" "b"}));
}

TEST(ConsoleLines, TheEndOfTheStreamEndsALastLine) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string piece;
        V events;
    };
    const std::vector<Case> cases = {
        {"last line without a line end", "PRINT 1\nPRINT 2", {"L:PRINT 1", "L:PRINT 2"}},
        {"only a last line", "PRINT 5", {"L:PRINT 5"}},
        {"a line end last: no empty line after it", "PRINT 3\r", {"L:PRINT 3"}},
        {"nothing in progress", "", {}},
        {"a too-long last line is refused", std::string(600, 'x'), {"LONG"}},
        {"a line cut by ^C is no line", "PRINT 4\x03", {"INT"}},
    };
    for (const Case& c : cases) {
        Server_LineReader r(511, true);
        r.Feed(c.piece.data(), c.piece.size());
        r.Finish();
        V out;
        Server_LineReader::Event e;
        while (r.Next(&e))
            out.push_back(e.kind == Kind::Line ? "L:" + e.text : e.kind == Kind::TooLong ? "LONG" : "INT");
        EXPECT_EQ(out, c.events) << c.what;
    }
}

TEST(ConsoleLines, HttpRequestsAreRecognised) {
    for (const char* line : {"GET / HTTP/1.1", "POST / HTTP/1.1", "PUT /x HTTP/1.0", "HEAD / HTTP/1.1",
                             "OPTIONS * HTTP/1.1", "DELETE /a HTTP/1.1", "CONNECT h:1 HTTP/1.1", "Host: 127.0.0.1:3025",
                             "host:x", "get / HTTP/1.1", "post / HTTP/1.1", "Post\t/ HTTP/1.0", " POST / HTTP/1.1",
                             "\t GET / HTTP/1.1", "  HOST: x"})
        EXPECT_TRUE(Server_LooksLikeHttp(line)) << line;
    for (const char* line : {"PROBELIST", "  PROBELIST", "GETVERSION", "PRINT \"GET \"", "POSTED", "", "   ", "get",
                             "Hostname", " host"})
        EXPECT_FALSE(Server_LooksLikeHttp(line)) << line;
}

// A fake /proc/net: tcp and tcp6 files with the given lines after the title line.
class FakeProcNet {
public:
    FakeProcNet(const std::vector<std::string>& tcp, const std::vector<std::string>& tcp6) {
        char tmpl[] = "/tmp/procnetXXXXXX";
        dir_ = mkdtemp(tmpl);
        Write("tcp", tcp);
        Write("tcp6", tcp6);
    }
    ~FakeProcNet() {
        std::remove((dir_ + "/tcp").c_str());
        std::remove((dir_ + "/tcp6").c_str());
        rmdir(dir_.c_str());
    }
    const char* dir() const { return dir_.c_str(); }

private:
    void Write(const char* name, const std::vector<std::string>& lines) {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
        std::fputs("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n", f);
        for (const std::string& l : lines) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
    }
    std::string dir_;
};

sockaddr_in V4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string Row(const char* local, const char* remote, int uid, const char* state = "01", unsigned long inode = 12345) {
    return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1";
}

const char* KindName(tcp_owner_kind k) {
    switch (k) {
    case tcp_owner_kind::live: return "live";
    case tcp_owner_kind::listener: return "listener";
    case tcp_owner_kind::gone: return "gone";
    case tcp_owner_kind::none: return "none";
    case tcp_owner_kind::unreadable: return "unreadable";
    }
    return "?";
}

std::string Show(tcp_owner o) { return std::string(KindName(o.kind)) + ":" + std::to_string(o.uid); }

TEST(PeerOwner, OnlyALiveSocketOfThePortPairHasAnOwner) {
    // Near end 127.0.0.1:3025 (0x0BD1), far end 127.0.0.1:40000 (0x9C40): the far end's
    // entry is wanted. The near end's own socket is listed too, the other way round. A
    // server asks about its clients; a client asks about its server, which may not have
    // accepted yet (then its listener, on the far end's address and port, tells).
    const sockaddr_in near_end = V4("127.0.0.1", 3025), far_end = V4("127.0.0.1", 40000);
    const auto* l = reinterpret_cast<const sockaddr*>(&near_end);
    const auto* p = reinterpret_cast<const sockaddr*>(&far_end);
    const std::string ours = Row("0100007F:0BD1", "0100007F:9C40", 1000);
    const std::string listener = Row("0100007F:9C40", "00000000:0000", 1000, "0A");
    struct Case {
        const char* what;
        std::vector<std::string> tcp, tcp6;
        std::string server_side, client_side;  // looked up by a server, and by a client
    };
    const std::vector<Case> cases = {
        {"live peer", {ours, Row("0100007F:9C40", "0100007F:0BD1", 65534)}, {}, "live:65534", "live:65534"},
        {"a v6 peer on the v4 listener appears in tcp6 with mapped addresses",
         {},
         {Row("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:0BD1", 0)},
         "live:0",
         "live:0"},
        {"other pairs and lines that are no entries",
         {Row("0100007F:9C41", "0100007F:0BD1", 7), "garbage line", Row("zz:1", "0100007F:0BD1", 8)},
         {},
         "none:-1",
         "none:-1"},
        {"an old connection of the pair in time-wait does not hide the live one",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "06", 0), Row("0100007F:9C40", "0100007F:0BD1", 65534)},
         {},
         "live:65534",
         "live:65534"},
        {"time-wait only", {Row("0100007F:9C40", "0100007F:0BD1", 0, "06", 0)}, {}, "gone:-1", "gone:-1"},
        {"closed at once: time-wait in its FIN_WAIT2 substate, uid 0 and no inode",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "05", 0)},
         {},
         "gone:-1",
         "gone:-1"},
        {"orphaned: closing, its old owner but no inode",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "04", 0)},
         {},
         "gone:-1",
         "gone:-1"},
        {"half-closed by a program that still holds it", {Row("0100007F:9C40", "0100007F:0BD1", 0, "05")}, {},
         "live:0", "live:0"},
        {"a socket only connecting from the pair's port is no peer",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "02")},
         {},
         "none:-1",
         "none:-1"},
        {"in the listener's queue: the listener's owner tells, for a client only",
         {listener, Row("0100007F:9C40", "0100007F:0BD1", 0, "01", 0)},
         {},
         "gone:-1",
         "listener:1000"},
        {"a request not yet a socket, under a wildcard v6 listener",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "0C", 0)},
         {Row("00000000000000000000000000000000:9C40", "00000000000000000000000000000000:0000", 1000, "0A")},
         "gone:-1",
         "listener:1000"},
        {"closed by the server after it accepted: its listener still tells, for a client only",
         {Row("0100007F:9C40", "0100007F:0BD1", 0, "06", 0), listener},
         {},
         "gone:-1",
         "listener:1000"},
        {"a listener of another port or without an inode does not count",
         {Row("0100007F:9C41", "00000000:0000", 1000, "0A"), Row("0100007F:9C40", "00000000:0000", 0, "0A", 0),
          Row("0100007F:9C40", "0100007F:0BD1", 0, "01", 0)},
         {},
         "gone:-1",
         "gone:-1"},
    };
    for (const Case& c : cases) {
        FakeProcNet net(c.tcp, c.tcp6);
        EXPECT_EQ(Show(Server_PeerOwner(net.dir(), l, p)), c.server_side) << c.what;
        EXPECT_EQ(Show(tcp_socket_owner(net.dir(), l, p, true)), c.client_side) << c.what;
    }
    EXPECT_EQ(Show(Server_PeerOwner("/nonexistent/proc/net", l, p)), "unreadable:-1");
}

// A connected pair on the loopback address: the server end accepted or not.
struct Pair {
    int listener = -1, client = -1, server = -1;
    sockaddr_in addr = V4("127.0.0.1", 0);
    explicit Pair(bool accepted) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 4);
        socklen_t alen = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        if (accepted) server = accept(listener, nullptr, nullptr);
    }
    ~Pair() {
        for (int fd : {server, client, listener})
            if (fd >= 0) close(fd);
    }
};

TEST(PeerOwner, AClientJudgesTheServerItReached) {
    const int self = static_cast<int>(geteuid());
    {
        // Not yet accepted, in the kernel (netlink) and in its /proc tables alike: the
        // listener's owner tells.
        Pair pair(false);
        for (const char* tables : {static_cast<const char*>(nullptr), "/proc/net"}) {
            const tcp_owner o = tcp_peer_owner(pair.client, tables, true);
            EXPECT_EQ(Show(o), "listener:" + std::to_string(self)) << (tables ? tables : "netlink");
            char why[256] = "";
            EXPECT_TRUE(tcp_peer_is_own_user(pair.client, "127.0.0.1", 1, "--x", why, sizeof why, tables)) << why;
        }
    }
    Pair pair(true);
    ASSERT_GE(pair.server, 0);
    EXPECT_EQ(Show(tcp_peer_owner(pair.client, nullptr, true)), "live:" + std::to_string(self));
    EXPECT_EQ(Show(tcp_peer_owner(pair.client, "/proc/net", true)), "live:" + std::to_string(self));

    sockaddr_in near{};
    socklen_t nlen = sizeof near;
    getsockname(pair.client, reinterpret_cast<sockaddr*>(&near), &nlen);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(pair.addr.sin_port));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(near.sin_port));
    struct Case {
        const char* what;
        std::vector<std::string> tcp;
        bool allowed;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"another user's server", {Row(local, remote, self + 1)}, false, "belongs to user"},
        {"a server that has closed its end and no longer listens: nothing sent reaches anyone",
         {Row(local, remote, 0, "05", 0)}, true, ""},
        {"another user's server that has closed its end: its listener tells",
         {Row(local, remote, 0, "06", 0), Row(local, "00000000:0000", self + 1, "0A")}, false, "belongs to user"},
        {"no entry", {}, false, "the owner of the program on 127.0.0.1:7 cannot be found"},
    };
    for (const Case& c : cases) {
        FakeProcNet net(c.tcp, {});
        char why[512] = "";
        EXPECT_EQ(tcp_peer_is_own_user(pair.client, "127.0.0.1", 7, "pl.pellowport", why, sizeof why, net.dir()),
                  c.allowed)
            << c.what;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.what << ": " << why;
        if (!c.allowed) EXPECT_NE(std::string(why).find("with pl.pellowport"), std::string::npos) << why;
    }
    // No tables to ask at all: the client goes ahead as it would without the check.
    char why[512] = "";
    EXPECT_TRUE(tcp_peer_is_own_user(pair.client, "127.0.0.1", 7, "--x", why, sizeof why, "/nonexistent/proc/net"));
}

TEST(PeerOwner, AConnectionOfAnotherUserIsRefusedWithALogLine) {
    // The real connection's entry, rewritten to another owner in a fake table.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = V4("127.0.0.1", 0);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t alen = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept(ls, nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(Server_PeerAllowed(s, "test port"));  // the real tables: our own user

    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", ntohs(peer.sin_port));
    std::snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(a.sin_port));
    FakeProcNet other({Row(local, remote, static_cast<int>(geteuid()) + 1)}, {});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Server_PeerAllowed(s, "test port", other.dir()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Ws: server - test port: connection from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("refused - it belongs to user"), std::string::npos) << log;
    // A closed or orphaned peer (uid 0 and no inode) and a peer that cannot be looked up
    // are refused too, whoever runs the server.
    FakeProcNet closed({Row(local, remote, static_cast<int>(geteuid()), "05", 0)}, {});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Server_PeerAllowed(s, "test port", closed.dir()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused - no program holds it"), std::string::npos);
    FakeProcNet none({}, {});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Server_PeerAllowed(s, "test port", none.dir()));
    EXPECT_FALSE(Server_PeerAllowed(s, "test port", "/nonexistent/proc/net"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused - its owner is unknown"), std::string::npos);
    close(s);
    close(c);
    close(ls);
}

}  // namespace

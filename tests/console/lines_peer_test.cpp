// The console's line reader (pieces of a stream in, whole lines out), the HTTP-request check
// and the peer-owner look-up in the kernel's socket tables, on small fixtures.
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

TEST(ConsoleLines, AnOverLongLineIsRefusedWholeOnce) {
    const std::string big(100 * 1024, 'A');
    EXPECT_EQ(Events({big.substr(0, 70000), big.substr(70000) + "\nPRINT 1\n"}),
              (std::vector<std::string>{"LONG", "L:PRINT 1"}));
    EXPECT_EQ(Events({std::string(511, 'x') + "\n"}), (std::vector<std::string>{"L:" + std::string(511, 'x')}));
    EXPECT_EQ(Events({std::string(512, 'x') + "\n"}), (std::vector<std::string>{"LONG"}));
    // The console is not telnet: 0xFF is an ordinary byte there.
    EXPECT_EQ(Events({"a\xff\xf4" "b\n"}, 2047, false), (std::vector<std::string>{"L:a\xff\xf4" "b"}));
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

std::string Row(const char* local, const char* remote, int uid, const char* state = "01") {
    return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  " +
           std::to_string(uid) + "        0 12345 1 0000000000000000 20 4 30 10 -1";
}

TEST(PeerOwner, ThePeerSocketsEntryGivesItsOwner) {
    // Server 127.0.0.1:3025 (0x0BD1), client 127.0.0.1:40000 (0x9C40). The server's own
    // accepted socket is listed too, with the addresses the other way round.
    const sockaddr_in server = V4("127.0.0.1", 3025), client = V4("127.0.0.1", 40000);
    const auto* l = reinterpret_cast<const sockaddr*>(&server);
    const auto* p = reinterpret_cast<const sockaddr*>(&client);
    {
        FakeProcNet net({Row("0100007F:0BD1", "0100007F:9C40", 1000), Row("0100007F:9C40", "0100007F:0BD1", 65534)}, {});
        EXPECT_EQ(Server_PeerOwner(net.dir(), l, p), 65534);
    }
    {
        // A v6 client on the v4 listener appears in tcp6 with mapped addresses.
        FakeProcNet net({}, {Row("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:0BD1", 0)});
        EXPECT_EQ(Server_PeerOwner(net.dir(), l, p), 0);
    }
    {
        FakeProcNet net({Row("0100007F:9C41", "0100007F:0BD1", 7), "garbage line", Row("zz:1", "0100007F:0BD1", 8)}, {});
        EXPECT_EQ(Server_PeerOwner(net.dir(), l, p), -1);
    }
    {
        // An earlier connection of the same port pair in TIME_WAIT (listed under uid 0, and
        // loopback reuses the pair at once) is no owner: the live entry after it is.
        FakeProcNet net({Row("0100007F:9C40", "0100007F:0BD1", 0, "06"), Row("0100007F:9C40", "0100007F:0BD1", 65534)},
                        {});
        EXPECT_EQ(Server_PeerOwner(net.dir(), l, p), 65534);
    }
    {
        FakeProcNet net({Row("0100007F:9C40", "0100007F:0BD1", 0, "06")}, {});
        EXPECT_EQ(Server_PeerOwner(net.dir(), l, p), -1);
    }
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
    FakeProcNet none({}, {});
    EXPECT_FALSE(Server_PeerAllowed(s, "test port", none.dir()));
    close(s);
    close(c);
    close(ls);
}

}  // namespace

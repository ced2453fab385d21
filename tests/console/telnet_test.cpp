// The telnet command-line service run in-process on loopback ports: where it listens, one
// client at a time, lines as single receives, the end of a client and the port set-up failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/free_port.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_enum.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_lock.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellow/xfer_queue.h"

namespace {

const int kPortNumber = pellow_test::free_port();
char kPort[8];
const int kPortText = std::snprintf(kPort, sizeof kPort, "%d", kPortNumber);

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Connects once the port listens again (the service reopens it after each client).
int connect_when_listening(int port) {
    for (int i = 0; i < 500; ++i) {
        int fd = connect_to(port);
        if (fd >= 0) return fd;
        usleep(10000);
    }
    return -1;
}

// Reads until `prompts` prompts have arrived or the peer closes; "" + "<EOF>" marks a close.
std::string read_prompts(int fd, int prompts) {
    std::string text;
    auto count = [&] {
        int n = 0;
        for (std::size_t p = text.find("pellow>"); p != std::string::npos; p = text.find("pellow>", p + 1)) ++n;
        return n;
    };
    while (count() < prompts) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;  // a safety net, not a measured time
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            text += "<EOF>";
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The local address of the listening socket on the port, as /proc/net/tcp shows it.
std::string listening_address(int port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    for (int i = 0; i < 500; ++i) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        while (std::getline(f, line)) {
            char local[64], remote[64], state[8];
            if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, state) != 3) continue;
            if (std::strcmp(state, "0A") == 0 && std::string(local).find(want) != std::string::npos) return local;
        }
        usleep(10000);
    }
    return "";
}

void send_text(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

class Telnet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Server_StoresInit();
        rows_count_ = ParseProbeTableCSV(&rows_);
        pellow_SetProbeTable(rows_, rows_count_);
        g_Server_Running = 1;
        service_ = new std::thread([] { Server_TelnetThread(kPort); });
    }
    static void TearDownTestSuite() {
        if (service_->joinable()) service_->join();
        delete service_;
        pellow_Cleanup();
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows_, rows_count_);
    }
    static std::thread* service_;
    static inline t_USBVIDPID* rows_ = nullptr;
    static inline int rows_count_ = 0;
};
std::thread* Telnet::service_ = nullptr;

TEST_F(Telnet, ListensOnLoopbackOnly) { char expected[32];
    std::snprintf(expected, sizeof expected, "0100007F:%04X", kPortNumber);
    EXPECT_EQ(listening_address(kPortNumber), expected); }

TEST_F(Telnet, ServesOneClientAtATimeWithBufferedLines) {
    int c1 = connect_when_listening(kPortNumber);
    ASSERT_GE(c1, 0);
    EXPECT_EQ(read_prompts(c1, 1), "pellow>");
    EXPECT_EQ(g_Server_ConnectionAccepted.load(), 1);

    send_text(c1, "PRINT (1+2)\r\n");
    EXPECT_EQ(read_prompts(c1, 1), "3\npellow>");

    // The port stays bound while this client is served: a second client waits.
    int c2 = connect_to(kPortNumber);
    ASSERT_GE(c2, 0);

    // A line over 511 characters is refused whole; the line after it runs.
    std::string burst = "PRINT 11" + std::string(600, ' ') + "\nPRINT 22\n";
    send_text(c1, burst);
    EXPECT_EQ(read_prompts(c1, 2),
              "Error: line too long - at most 511 characters; nothing of it was run\r\npellow>22\npellow>");

    // A NUL ends the line's text; a line runs once its end arrives.
    send_text(c1, std::string("PRINT 5\0PRINT 6\n", 16));
    EXPECT_EQ(read_prompts(c1, 1), "5\npellow>");
    send_text(c1, "PRINT 7");
    send_text(c1, "\r\n");
    EXPECT_EQ(read_prompts(c1, 1), "7\npellow>");

    send_text(c1, "quit\r\n");
    EXPECT_EQ(read_prompts(c1, 1), "<EOF>");
    close(c1);

    // The waiting client is served now; the one before left the output on standard output
    // and its console record free.
    EXPECT_EQ(read_prompts(c2, 1), "pellow>");
    {
        Server_LockGuard hold;
        EXPECT_FALSE(g_Script.sink.buffer_mode);
        EXPECT_TRUE(g_Script.sink.stream == stdout || g_Script.sink.stream == nullptr);
        EXPECT_EQ(g_ConsoleStore.active.load(), 1);
    }
    // "close" and a client that just goes away end the client only.
    send_text(c2, "close\n");
    EXPECT_EQ(read_prompts(c2, 1), "<EOF>");
    close(c2);
    int c3 = connect_when_listening(kPortNumber);
    ASSERT_GE(c3, 0);
    EXPECT_EQ(read_prompts(c3, 1), "pellow>");
    close(c3);
    EXPECT_EQ(g_Server_Running.load(), 1);
}

TEST_F(Telnet, ClientsQueuedTransfersGoWithIt) {
    int c = connect_when_listening(kPortNumber);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_prompts(c, 1), "pellow>");
    std::uint32_t csw_before;
    {
        Server_LockGuard hold;
        csw_before = pellow_CSWTemplate;
    }
    for (const char* line : {"PROBELIST\n", "PROBEOPENBYINDEX 1\n", "WIRESWDCONNECT 1\n", "CORELIST 1\n",
                             "QPOKE32 1 0 0x20000000 5\n"}) {
        send_text(c, line);
        std::string out = read_prompts(c, 1);
        EXPECT_EQ(out.find("Error"), std::string::npos) << line << out;
    }
    {
        Server_LockGuard hold;
        ASSERT_NE(XferQueue_ForProbe(1), nullptr);
        EXPECT_EQ(XferQueue_ForProbe(1)->in_use, 1);
        // The core's own CSW template was in force for the lines on the SWD probe, not after.
        ASSERT_NE(pellow_GetProbe(1), nullptr);
        EXPECT_NE(pellow_GetProbe(1)->Cores[0][0].CSWTemplate, 0u);
        EXPECT_NE(pellow_GetProbe(1)->Cores[0][0].CSWTemplate, csw_before);
        EXPECT_EQ(pellow_CSWTemplate, csw_before);
    }
    send_text(c, "quit\n");
    EXPECT_EQ(read_prompts(c, 1), "<EOF>");
    close(c);
    int next = connect_when_listening(kPortNumber);
    ASSERT_GE(next, 0);
    EXPECT_EQ(read_prompts(next, 1), "pellow>");
    {
        Server_LockGuard hold;
        EXPECT_EQ(XferQueue_ForProbe(1)->in_use, 0);
    }
    close(next);
}

TEST_F(Telnet, ExitStopsTheServer) {
    int c = connect_when_listening(kPortNumber);
    ASSERT_GE(c, 0);
    EXPECT_EQ(read_prompts(c, 1), "pellow>");
    send_text(c, "exit\r\n");
    EXPECT_EQ(read_prompts(c, 1), "<EOF>");
    close(c);
    service_->join();
    EXPECT_EQ(g_Server_Running.load(), 0);
    EXPECT_EQ(g_ConsoleStore.active.load(), 0);
}

TEST(TelnetSetUp, TakenPortStopsTheServerAndBadPortEndsOnlyItsThread) {
    Server_StoresInit();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    const std::string held = std::to_string(ntohs(a.sin_port));

    g_Server_Running = 1;
    char taken[8];
    std::snprintf(taken, sizeof taken, "%s", held.c_str());
    testing::internal::CaptureStderr();
    Server_TelnetThread(taken);
    // A taken port is left out with a warning; the server serves on without it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "telnet server: bind to port " + held + " - Address already in use (rc 98)\n"
              "Ws: server - warning: serving without telnet port " + held + "\n");
    EXPECT_EQ(g_Server_Running.load(), 1);
    close(holder);

    g_Server_Running = 1;
    char bad[] = "99999";
    testing::internal::CaptureStderr();
    Server_TelnetThread(bad);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("getaddrinfo: ", 0), 0u);
    EXPECT_EQ(g_Server_Running.load(), 1);
    g_Server_Running = 0;
}

}  // namespace

// A batch of queued DP/AP transfers that fails part-way leaves nothing behind: after a
// target FAULT at transfer 5, 40 or 200 of a write batch (SELECT, CSW, then 120 TAR/DRW
// pairs) or a read batch, the debug server's next, unrelated start (one DP IDCODE read) runs
// nothing of the failed batch, answers its own word, and memory holds what it held right
// after the failure. The probe back end talks to a probe server of this test's own through
// the client library, on the bench named by SIMPROBE_CONFIG (a v1 and a v2 probe).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "common/free_port.h"
#include "common/scratch_dir.h"
#include "processor/emu_if_pellow.h"
#include "processor/probe_status.h"
#include "stub_base/options.h"

namespace {

// The bench's control socket, named after this process before the server inherits it.
const bool kCtlNamed = pellow_test::private_ctl_socket("stale-batch");

// One line to the bench's control socket; its reply.
std::string Ctl(const std::string& line) {
    const char* name = std::getenv("SIMPROBE_CTL");
    std::string reply;
    if (name == nullptr || name[0] != '@') return reply;
    const std::size_t n = std::strlen(name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (n > sizeof a.sun_path) return reply;
    std::memcpy(a.sun_path, name, n);
    a.sun_path[0] = 0;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        const std::string msg = line + "\n";
        if (write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
            char buf[256];
            ssize_t got;
            while ((got = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return reply;
}

constexpr std::uint32_t kRam = 0x20002000;
constexpr unsigned kPairs = 120;
constexpr std::uint32_t kCswWordIncrement = 0x23000012;  // 32-bit, single auto-increment
constexpr std::uint32_t kCswWord = 0x23000002;           // 32-bit, no increment
constexpr int AP = DpAp_types::PORT_AP;
constexpr int DP = DpAp_types::PORT_DP;

// The probe server, started with the bench preloaded and its control socket named by
// this process (SIMPROBE_CTL), and stopped at the end.
class Server : public ::testing::Environment {
public:
    void SetUp() override {
        port = pellow_test::free_port();
        ASSERT_TRUE(kCtlNamed);
        pid = fork();
        if (pid == 0) {
            setenv("LD_PRELOAD", PELLOW_BIN_DIR "/libsimprobe.so", 1);
            const std::string p = std::to_string(port);
            execl(PELLOW_BIN_DIR "/pellowserv", "pellowserv", "--port", p.c_str(), "--no-telnet-defaults",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        setenv("FMK_DEBUG_SRV_TO_MS", "20000", 0);
        // Tests start once the server listens (else the library would start one of its own).
        for (int i = 0; i < 1200; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (up) return;
            ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the probe server ended at its start";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the probe server does not listen on port " << port;
    }
    void TearDown() override {
        if (client_exports.DisconnectFromServer != nullptr) client_exports.DisconnectFromServer();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    static inline int port = 0;
    static inline pid_t pid = -1;
};
const auto* const g_server = ::testing::AddGlobalTestEnvironment(new Server);

class StaleBatch : public ::testing::TestWithParam<unsigned> {
protected:
    static void SetUpTestSuite() {
        config = new Gdb_remote;
        config->pellow_port = Server::port;
        emu = new Emu_if_pellow(config);
        testing::internal::CaptureStderr();
        connect_error = emu->EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        if (connect_error == nullptr) connect_error = emu->EmuSetCoreIndex(0);
        if (connect_error == nullptr) connect_error = ReadIdcode(&idcode);
        // The debug domain powered up, as the debug server's connect leaves it.
        if (connect_error == nullptr) connect_error = emu->EmuQueueWrite(DP, 1, 0x50000000);
        if (connect_error == nullptr) connect_error = emu->EmuStartTransfers(true);
    }
    static void TearDownTestSuite() {
        delete emu;
        delete config;
    }
    void SetUp() override {
        ASSERT_EQ(connect_error, nullptr) << connect_error;
        Ctl("fault {\"target\":{}}");
    }

    static errmsg_t ReadIdcode(std::uint32_t* out) {
        std::uint8_t ack = DpAp_types::ACK_OK;
        errmsg_t e = emu->EmuQueueRead(DP, 0, out, &ack, true, 0);
        if (e == nullptr && ack != DpAp_types::ACK_OK) e = EMU_ERR_BAD_ACK;
        return e;
    }
    static void Select(std::uint32_t csw) {
        ASSERT_EQ(emu->EmuQueueWrite(DP, 1, 0x50000000), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(AP, 0, csw), nullptr);
    }
    // Memory through the server's own block read, which leaves the session's queue alone.
    static std::vector<std::uint32_t> Snapshot() {
        std::vector<std::uint32_t> words(2 * kPairs + 8, 0);
        const int st = client_exports.CMReadMultiple(emu->handle, kRam, static_cast<unsigned>(4 * words.size()),
                                                     words.data());
        EXPECT_EQ(st & 0xFF, 0) << "block read";
        return words;
    }
    static void Fill(std::uint32_t seed) {
        std::vector<std::uint32_t> words(2 * kPairs + 8);
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = seed + static_cast<std::uint32_t>(i);
        ASSERT_EQ(client_exports.CMWriteMultiple(emu->handle, kRam, static_cast<unsigned>(4 * words.size()),
                                                 words.data()) & 0xFF,
                  0);
    }
    static void ArmFault(unsigned transfer) {
        ASSERT_EQ(Ctl("fault {\"target\":{\"fault_on_transfer\":" + std::to_string(transfer) + "}}"), "ok\n");
    }
    static void ExpectNothingLeft(const std::vector<std::uint32_t>& after_failure, const std::string& what) {
        Ctl("fault {\"target\":{}}");
        std::uint8_t summary = 0;
        emu->EmuClearErrors(&summary);
        std::uint32_t id = 0;
        EXPECT_EQ(ReadIdcode(&id), nullptr) << what << ": the next start";
        EXPECT_EQ(id, idcode) << what << ": the next start answered another word than its own";
        EXPECT_EQ(Snapshot(), after_failure) << what << ": memory changed after the failure was reported";
        EXPECT_FALSE(emu->EmuTransfersPending()) << what;
    }

    static inline Gdb_remote* config = nullptr;
    static inline Emu_if_pellow* emu = nullptr;
    static inline errmsg_t connect_error = nullptr;
    static inline std::uint32_t idcode = 0;
};

TEST_P(StaleBatch, AFailedWriteBatchRunsNoFurther) {
    const unsigned at = GetParam();
    Fill(0x11110000);
    Select(kCswWord);
    for (unsigned i = 0; i < kPairs; ++i) {
        ASSERT_EQ(emu->EmuQueueWrite(AP, 1, kRam + 4 * i), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(AP, 3, 0x22220000 + i), nullptr);
    }
    ArmFault(at);
    EXPECT_NE(emu->EmuStartTransfers(true), nullptr) << "a batch with a FAULT at transfer " << at << " answered success";
    Ctl("fault {\"target\":{}}");
    const std::vector<std::uint32_t> after = Snapshot();
    // Every pair behind the faulting transfer kept its old word.
    const unsigned first_untouched = at / 2;
    for (unsigned i = first_untouched; i < kPairs; ++i)
        ASSERT_EQ(after[i], 0x11110000 + i) << "word " << i << " written behind the FAULT at transfer " << at;
    ExpectNothingLeft(after, "write batch, FAULT at transfer " + std::to_string(at));
}

TEST_P(StaleBatch, AFailedReadBatchLeavesNoReadBehind) {
    const unsigned at = GetParam();
    Fill(0x33330000);
    Select(kCswWordIncrement);
    ASSERT_EQ(emu->EmuQueueWrite(AP, 1, kRam), nullptr);
    // As many reads as the write batch has transfers: each fault position falls inside.
    std::vector<std::uint32_t> got(2 * kPairs, 0);
    for (auto& word : got) ASSERT_EQ(emu->EmuQueueRead(AP, 3, &word, nullptr, false, 0), nullptr);
    ArmFault(at);
    EXPECT_NE(emu->EmuStartTransfersWithReads(true, 0, nullptr), nullptr)
        << "a batch with a FAULT at transfer " << at << " answered success";
    Ctl("fault {\"target\":{}}");
    ExpectNothingLeft(Snapshot(), "read batch, FAULT at transfer " + std::to_string(at));
}

INSTANTIATE_TEST_SUITE_P(FaultAt, StaleBatch, ::testing::Values(5u, 40u, 200u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "transfer_" + std::to_string(i.param); });

}  // namespace

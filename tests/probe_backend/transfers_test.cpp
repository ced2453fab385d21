// End to end: queued DP/AP transfers, their order and delivery, sticky errors after a bus
// fault, repeated DRW transfers, and what a transfer answers once the server is gone.
#include <csignal>
#include <sys/wait.h>

#include "probe_backend/server_session.h"
#include "processor/probe_status.h"

namespace {

using namespace probe_backend_test;

const int kPort = pellow_test::free_port();
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kCswWordIncrement = 0x23000012;  // 32-bit, single auto-increment
constexpr int AP = DpAp_types::PORT_AP;
constexpr int DP = DpAp_types::PORT_DP;

// Registered during static initialisation, so the environment is in place before the tests run;
// googletest takes ownership of the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// All tests of the suite share one connection, opened once in SetUpTestSuite. They run in the
// order written, and the last one kills the server, so a new test that needs the connection must
// stand before it.
class ProbeBackendTransfers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        use_bench();
        config = new Gdb_remote;
        config->pellow_port = kPort;
        emu = new Emu_if_pellow(config);
        testing::internal::CaptureStderr();
        // The error and the captured log are only stored here; SetUp asserts on them, so a failed
        // connect fails each test with its log and keeps the bodies from running.
        connect_error = emu->EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr);
        connect_log = testing::internal::GetCapturedStderr();
        note_server(*emu);
        // A hard connect leaves the core unset; the core connect picks it next, as here.
        if (connect_error == nullptr) connect_error = emu->EmuSetCoreIndex(0);
    }
    static void TearDownTestSuite() {
        emu->EmuTerminateServer();
        // The back end was built with a pointer to config, so it is deleted first.
        delete emu;
        delete config;
    }
    void SetUp() override {
        ASSERT_EQ(connect_error, nullptr) << connect_error << "\n" << connect_log;
        ASSERT_EQ(emu->state, DpAp_types::STATE_WIRE_CONNECTED);
    }

    // Powers the debug domain and sets up the MEM-AP for word transfers at address.
    static void Select(std::uint32_t address) {
        // The order matters: power is requested through DP register 1, DP register 2 then selects
        // AP 0 and its bank 0, and only after that do the AP writes reach CSW and TAR. All four
        // are only queued here. A failing ASSERT leaves Select alone, and the calling test carries
        // on.
        ASSERT_EQ(emu->EmuQueueWrite(DP, 1, 0x50000000), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(AP, 0, kCswWordIncrement), nullptr);
        ASSERT_EQ(emu->EmuQueueWrite(AP, 1, address), nullptr);
    }

    static Gdb_remote* config;
    static Emu_if_pellow* emu;
    static errmsg_t connect_error;
    static std::string connect_log;
};

Gdb_remote* ProbeBackendTransfers::config = nullptr;
Emu_if_pellow* ProbeBackendTransfers::emu = nullptr;
errmsg_t ProbeBackendTransfers::connect_error = nullptr;
std::string ProbeBackendTransfers::connect_log;

TEST_F(ProbeBackendTransfers, QueuedOrderAndDeliveryAtStart) {
    Select(kRam);
    ASSERT_EQ(emu->EmuQueueWrite(AP, 3, 0x11111111), nullptr);
    ASSERT_EQ(emu->EmuQueueWrite(AP, 3, 0x22222222), nullptr);
    // The two writes moved TAR on to kRam + 8, so it is set back before the same words are read.
    ASSERT_EQ(emu->EmuQueueWrite(AP, 1, kRam), nullptr);
    std::uint32_t d[3] = {0xDEAD0000, 0xDEAD0001, 0xDEAD0002};
    ASSERT_EQ(emu->EmuQueueRead(AP, 3, &d[0], nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuQueueRead(AP, 3, &d[1], nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuQueueRead(AP, 1, &d[2], nullptr, false, 0), nullptr);
    EXPECT_TRUE(emu->EmuTransfersPending());
    EXPECT_EQ(d[0], 0xDEAD0000u);  // untouched until the batch runs
    EXPECT_EQ(d[2], 0xDEAD0002u);
    ASSERT_EQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), nullptr);
    EXPECT_EQ(d[0], 0x11111111u);
    EXPECT_EQ(d[1], 0x22222222u);
    EXPECT_EQ(d[2], kRam + 8);  // TAR after two incrementing reads
    EXPECT_FALSE(emu->EmuTransfersPending());

    // Repeated transfers run after the queue in front of them.
    std::uint32_t block[64], back[64] = {};
    // The 64 words all differ, from 0x5A000000 up to 0x993F3F3F, so a lost or swapped word shows.
    // The block is 256 bytes, which from kRam + 0x100 stays inside the 1 KB range that TAR
    // auto-increment is sure to cover.
    for (unsigned i = 0; i < 64; ++i) block[i] = 0x5A000000u + i * 0x01010101u;
    Select(kRam + 0x100);
    ASSERT_EQ(emu->EmuRepeatWrite(64, block), nullptr);
    Select(kRam + 0x100);
    ASSERT_EQ(emu->EmuRepeatRead(64, back), nullptr);
    for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(back[i], block[i]) << i;
}

TEST_F(ProbeBackendTransfers, AbortWriteClearsInsteadOfQueueing) {
    setenv("FMK_DEBUG_TRACE", "0x80000", 1);
    emu->trace_mask = 0x80000;
    testing::internal::CaptureStderr();
    // DP register 0 is ABORT when written, and 0x1E sets its four sticky-clear bits. The exact log
    // comparison below shows that one ClearErrors call took the place of a queued write.
    EXPECT_EQ(emu->EmuQueueWrite(DP, 0, 0x1E), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    emu->trace_mask = 0;
    unsetenv("FMK_DEBUG_TRACE");
    EXPECT_EQ(log, "Nc: emu ClearErrors 1\n");
    EXPECT_FALSE(emu->EmuTransfersPending());
}

TEST_F(ProbeBackendTransfers, BusFaultIsReportedAndCleared) {
    Select(0xF0000000);  // nothing answers there
    std::uint32_t w = 0xCAFEF00D;
    std::uint8_t ack = 0;
    // This call returns no error on a fault: the fault is seen only in ack, and w keeps its old
    // value. The immediate EmuQueueRead below returns the error text as well.
    EXPECT_EQ(emu->EmuAccessDPorAP(0, 3, &ack, &w, AP), nullptr);
    EXPECT_EQ(ack, DpAp_types::ACK_FAULT);
    EXPECT_EQ(w, 0xCAFEF00Du);
    Select(0xF0000000);
    ack = 0;
    EXPECT_STREQ(emu->EmuQueueRead(AP, 3, &w, &ack, true, 0), "Nn(05). Wire ACK Fault in DAP access");
    EXPECT_EQ(ack, DpAp_types::ACK_FAULT);

    Select(0xF0000000);
    std::uint32_t v = 0;
    // Queueing succeeds because nothing has reached the target yet; the fault comes out when the
    // batch is started.
    ASSERT_EQ(emu->EmuQueueRead(AP, 3, &v, nullptr, false, 0), nullptr);
    EXPECT_STREQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), "Nn(05). Wire ACK Fault in DAP access");
    std::uint8_t summary = 0;
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_TRUE(summary & DpAp_types::STICKY_FAULT) << int(summary);
    // Cleared: the next access works, and the next summary is clean.
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_FALSE(summary & DpAp_types::STICKY_FAULT) << int(summary);
    Select(kRam);
    ASSERT_EQ(emu->EmuQueueRead(AP, 3, &v, &ack, true, 0), nullptr);
    EXPECT_EQ(ack, DpAp_types::ACK_OK);
}

// Last: ends the server.
TEST_F(ProbeBackendTransfers, RepeatedReadAfterServerDied) {
    // The guard matters, since kill with pid 0 would signal the whole process group of the test,
    // and with -1 every process it may signal.
    ASSERT_GT(emu->server_pid, 0);
    ASSERT_EQ(kill(emu->server_pid, SIGKILL), 0);
    waitpid(emu->server_pid, nullptr, 0);
    std::uint32_t words[4] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    errmsg_t e = emu->EmuRepeatRead(4, words);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(e, "Ee(FF). Pellow interface error 255.");
    // A failed repeated read leaves the caller's buffer as it was.
    EXPECT_EQ(words[0], 1u);
    // The process has been reaped and its number may be reused, so the stale pid is dropped before
    // TearDownTestSuite calls EmuTerminateServer.
    emu->server_pid = 0;
}

}  // namespace

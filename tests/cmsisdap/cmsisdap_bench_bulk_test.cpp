// The CMSIS-DAP driver over USB bulk against the simulated bench's v2 probe (cm4.json):
// the connect sequence on the wire, memory through block transfers, queued reads beyond
// the caller's capacity, and probe-side faults (NAKed or stalled OUT, lost pin replies).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/pellow_enum.h"
#include "source/pellow/xfer_queue.h"
#include "tests/cmsisdap/bench_util.h"

namespace {

using bench::Bytes;

class BulkBench : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(probe.OpenBulk());
        ASSERT_EQ(probe.d->PacketSize, 512u);
    }
    void Connect()
    {
        std::uint32_t id = 0;
        ASSERT_EQ(ProbeCMSISDAP_WireSWDConnect(probe.d, 0, 0, 0, &id), STATUS_OK);
        ASSERT_EQ(id, 0x2BA01477u);
        ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x04, 0x50000000), STATUS_OK);  // power up
    }
    bench::Probe probe;
};

TEST_F(BulkBench, SwdConnectGoesOutInOrderAndGivesTheIdcode)
{
    std::size_t mark = bench::LogSize();
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireSWDConnect(probe.d, 0, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0x2BA01477u);
    EXPECT_EQ(probe.d->WireConnected, 1);
    auto out = bench::LogPackets(mark, "OUT");
    Bytes ones = {0x12, 0x00};
    ones.resize(34, 0xFF);
    const std::vector<Bytes> expected = {
        {0x02, 0x01}, {0x11, 0x80, 0x96, 0x98, 0x00}, {0x04, 0x10, 0x64, 0x00, 0x00, 0x00}, {0x13, 0x00},
        ones, {0x12, 0x10, 0x9E, 0xE7}, ones, {0x12, 0x08, 0x00}, {0x05, 0x00, 0x01, 0x02},
    };
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(bench::Starts(out[i], expected[i])) << "packet " << i;
        EXPECT_EQ(out[i].size(), 512u) << "packet " << i;
    }
    // The probe answers with short packets; they are whole answers.
    auto in = bench::LogPackets(mark, "IN");
    ASSERT_FALSE(in.empty());
    EXPECT_LT(in.back().size(), 512u);
}

TEST_F(BulkBench, BlockTransfersMoveTargetMemory)
{
    Connect();
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x08, 0), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x01, 0x23000012), STATUS_OK);  // CSW: word, increment
    // 200 words: the MEM-AP's address increment wraps at 1 KB.
    std::uint32_t data[200], back[200] = {};
    for (std::uint32_t i = 0; i < 200; ++i)
        data[i] = 0xC0DE0000 + i * 7;
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x05, 0x20000400), STATUS_OK);
    std::size_t mark = bench::LogSize();
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatWriteDPAP(probe.d, 0, 200, 0x0F, data), STATUS_OK);
    auto blocks = bench::LogPackets(mark, "OUT");
    ASSERT_EQ(blocks.size(), 2u);  // 126 words per 512-byte packet
    EXPECT_TRUE(bench::Starts(blocks[0], {0x06, 0x00, 126, 0x00, 0x0D}));
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x05, 0x20000400), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(probe.d, 0, 200, 0x0F, back), STATUS_OK);
    for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(back[i], data[i]) << i;
}

TEST_F(BulkBench, QueuedReadsBeyondTheCapacityStayQueued)
{
    Connect();
    probe.d->NumTAPs = 1;
    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(XferQueue_Push(store, 0x03, 0, XFERQUEUE_READ_PLACEHOLDER), 0);  // AP CSW reads
    auto words = std::make_unique<std::uint32_t[]>(4096);
    std::uint32_t n = 0;
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(probe.d, 0, words.get(), 4096, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(XferQueue_CurrentSlot(store)->entries, 904u);
    EXPECT_NE(words[4095], 0u);
    XferQueue_Destroy(store);
}

TEST_F(BulkBench, NakedOutTimesOutAndStalledOutFails)
{
    // Fill the probe's four request buffers without reading: the next OUT is NAKed.
    std::uint8_t cmd[512] = {0x00, 0x01};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(UsbBulk_Write(static_cast<t_UsbBulkDevice*>(probe.d->DeviceHandle), cmd, 512), 512);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbeCMSISDAP_WireDisconnect(probe.d), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    // The failed command's recovery read the four stale replies: nothing is left behind.
    std::uint8_t rsp[512];
    EXPECT_LT(UsbBulk_Read(static_cast<t_UsbBulkDevice*>(probe.d->DeviceHandle), rsp, 512, 50), 0);

    ASSERT_EQ(bench::Ctl(R"(fault {"serial":"SIM0001","fault":"out_stall","cmd":3})"), "ok\n");
    EXPECT_EQ(ProbeCMSISDAP_WireDisconnect(probe.d), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(ProbeCMSISDAP_WireDisconnect(probe.d), STATUS_OK);
}

TEST_F(BulkBench, HoldResetWhosePinReplyIsLostFails)
{
    Connect();
    std::uint8_t line = 7;
    ASSERT_EQ(bench::Ctl(R"(fault {"serial":"SIM0001","fault":"no_reply","cmd":16,"skip":1})"), "ok\n");
    EXPECT_EQ(ProbeCMSISDAP_WireHoldReset(probe.d, 0, &line), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(line, 7);
    ASSERT_EQ(ProbeCMSISDAP_WireHoldReset(probe.d, 1, &line), STATUS_OK);
    EXPECT_EQ(line, 1);
}

TEST_F(BulkBench, WrongEchoAndShortAnswersAreTransferErrors)
{
    Connect();
    std::uint32_t v = 0;
    ASSERT_EQ(bench::Ctl(R"(fault {"serial":"SIM0001","fault":"wrong_echo","cmd":5})"), "ok\n");
    EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(probe.d, 0, 0x02, &v), STATUS_HWIF_TRANSFER_ERROR);
    ASSERT_EQ(bench::Ctl(R"(fault {"serial":"SIM0001","fault":"short_reply","cmd":5,"bytes":3})"), "ok\n");
    EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(probe.d, 0, 0x02, &v), STATUS_HWIF_TRANSFER_ERROR);
    ASSERT_EQ(ProbeCMSISDAP_CMReadDPAP(probe.d, 0, 0x02, &v), STATUS_OK);
    EXPECT_EQ(v, 0x2BA01477u);
}

TEST_F(BulkBench, ProbeInformationAndVersion)
{
    auto out = std::make_unique<std::uint8_t[]>(CmsisDap_InfoBufferSize);
    std::uint32_t len = 0;
    ASSERT_EQ(ProbeCMSISDAP_ProbeInfo(probe.d, 0x03, out.get(), &len), STATUS_OK);  // serial number
    ASSERT_GE(len, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()) + 2, out[1]).substr(0, 7), "SIM0001");
    char text[64], t[16], d[16];
    std::uint32_t version = 1;
    ASSERT_EQ(ProbeCMSISDAP_ProbeVersion(probe.d, &version, t, d, text, sizeof text), STATUS_OK);
    EXPECT_NE(text[0], '\0');
}

}  // namespace

namespace {

// The registry opens the bench probe through this layer and sizes its packets from the
// bulk IN endpoint; the driver then connects through the transport it chose.
TEST(BulkBenchRegistry, RegisteredProbeConnectsThroughItsTransport)
{
    const char table[] = "0x1209, 0xDA42, 512, 1, 1, 1, 0, 0, CMSIS-DAP#WINUSB, 0, -1, -1\n";
    t_USBVIDPID* rows = nullptr;
    int n = ParseProbeTableText(table, sizeof table - 1, "test", &rows);
    ASSERT_EQ(n, 1);
    pellow_SetProbeTable(rows, n);
    std::uint32_t count = 0;
    ASSERT_EQ(pellow_ProbeEnumerate(&count, nullptr), STATUS_OK);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(pellow_ProbeOpen(nullptr, 1), STATUS_OK);
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Transport, 1u);
    EXPECT_EQ(d->TransportOps, CmsisDap_TransportFor(1));
    EXPECT_EQ(d->PacketSize, 512u);
    std::uint32_t id = 0;
    EXPECT_EQ(ProbeCMSISDAP_WireSWDConnect(d, 0, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0x2BA01477u);
    pellow_ProbeClose(1);
    pellow_Cleanup();
    pellow_SetProbeTable(nullptr, 0);
    FreeProbeTable(rows, n);
}

}  // namespace

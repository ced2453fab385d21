// The own-protocol HID driver against the bench's virtual probes (pellow_hid_bench.json):
// the firmware's request -> reply behaviour on the cm4 target, unknown commands in the
// diagnostics block, and injected faults (wrong echo, short or missing reply, counts out
// of range, a report too small for a reply, unterminated texts).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/rpc_wire.h"
#include "source/pellow/pellowhid_cmds.h"
#include "source/pellow/xfer_queue.h"
#include "tests/cmsisdap/bench_util.h"

namespace {

// A descriptor around one open bench probe (by serial), closed with the object.
struct OwnProbe {
    // Owned by this object: allocated zeroed in the constructor and released with free after the
    // device handle is closed.
    t_pellow_ProbeDescriptor* d;
    explicit OwnProbe(const char* serial)
    {
        d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
        // Must agree with the index given to XferQueue_ForProbe in the queue test below, or the
        // runner would look at another store.
        d->ProbeIndex = 1;
        d->ProbeType = 5;
        // The vendor and product ID can match several bench probes, so the serial number decides
        // which one is opened.
        hid_device_info* list = hid_enumerate(0x1209, 0xDA43);
        std::wstring want(serial, serial + std::strlen(serial));
        for (hid_device_info* i = list; i; i = i->next) {
            if (i->serial_number && want == i->serial_number) {
                // These are EXPECT checks because the ASSERT forms return from the function and
                // cannot be used in a constructor.
                EXPECT_EQ(i->usage_page, 0xFF00);
                EXPECT_NE(std::wstring(i->product_string).find(L"PELLOW"), std::wstring::npos);
                // The path is copied into the descriptor because the list entry it comes from is
                // freed before the device is opened.
                std::snprintf(d->Path, sizeof d->Path, "%s", i->path);
            }
        }
        hid_free_enumeration(list);
        d->DeviceHandle = hid_open_path(d->Path);
        d->PacketSize = Hidraw_InputReportSize(d->Path);
        d->IsOpen = 1;
    }
    ~OwnProbe()
    {
        if (d->DeviceHandle)
            hid_close(static_cast<hid_device*>(d->DeviceHandle));
        std::free(d);
    }
    std::uint8_t connect()
    {
        std::uint32_t id = 0;
        return ProbePellow_WireSWDConnect(d, 1, 0, 0, &id);
    }
    // One raw command: the reply bytes, empty when the transaction failed.
    bench::Bytes raw(const bench::Bytes& request)
    {
        // A request shorter than the one before would otherwise carry leftover bytes of it. Byte 0
        // stays 0 as the report ID, and the command goes in at index 1.
        std::memset(d->TxPacket, 0, sizeof d->TxPacket);
        std::memcpy(d->TxPacket + 1, request.data(), request.size());
        if (ProbePellow_Transact(d) != 0)
            return {};
        return bench::Bytes(d->RxPacket, d->RxPacket + d->PacketSize);
    }
};

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more moved up by
// 24 would run into the sign bit of an int.
std::uint32_t Get32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

// The two probes differ in report size, 64 and 32 bytes, and every chunk limit in the driver
// follows from that number.
TEST(SimPellowHid, ReportSizeComesFromTheDescriptor)
{
    OwnProbe a("SIM0003"), b("SIM0005");
    EXPECT_EQ(a.d->PacketSize, 64u);
    EXPECT_EQ(b.d->PacketSize, 32u);
}

// Sends requests byte by byte, without the driver's encoding, to pin down what the simulated
// firmware answers. The prefix comparison leaves the rest of each reply open, but its length must
// be the full 64 bytes.
TEST(SimPellowHid, FirmwareRequestReplyTable)
{
    OwnProbe p("SIM0003");
    ASSERT_EQ(p.d->PacketSize, 64u);
    struct Row {
        const char* what;
        bench::Bytes request;
        bench::Bytes reply_prefix;
    };
    // The rows are one session and depend on their order. Connect, SELECT and power-up come before
    // the AP accesses, and CSW 0x23000012 selects word access with address increment. The DRW
    // write therefore moves TAR on, and TAR is set back before 0x11223344 is read again. The speed
    // and idle rows read back what the row before them set: bytes 40 42 0F 00 are 1000000. A
    // repeat read of 20 words needs 80 bytes of data and gets status 0xFF.
    const Row rows[] = {
        {"SWD connect gives DPIDR", {1, 1, 0}, {1, 0, 1, 0x77, 0x14, 0xA0, 0x2B}},
        {"DP write SELECT", {4, 0, 0x08, 0, 0, 0, 0}, {4, 0, 1}},
        {"power-up request", {4, 0, 0x04, 0, 0, 0, 0x50}, {4, 0, 1}},
        {"resolved DPIDR read", {3, 0, 0x02}, {3, 1, 0x77, 0x14, 0xA0, 0x2B}},
        {"CSW word", {4, 0, 0x01, 0x12, 0, 0, 0x23}, {4, 0, 1}},
        {"TAR", {4, 0, 0x05, 0, 0, 0, 0x20}, {4, 0, 1}},
        {"DRW write", {4, 0, 0x0D, 0x44, 0x33, 0x22, 0x11}, {4, 0, 1}},
        {"TAR back", {4, 0, 0x05, 0, 0, 0, 0x20}, {4, 0, 1}},
        {"resolved AP read gives the value at once", {3, 0, 0x0F}, {3, 1, 0x44, 0x33, 0x22, 0x11}},
        {"raw RDBUFF repeats it", {18, 0, 0x0E}, {18, 1, 0x44, 0x33, 0x22, 0x11}},
        {"packed: TAR write and one read",
         {14, 0, 2, 0, 0x05, 0, 0, 0, 0x20, 0x0F},
         {14, 0, 1, 0, 1, 0, 0x44, 0x33, 0x22, 0x11}},
        {"clear errors", {5, 0}, {5, 0, 1}},
        {"hold reset low", {6, 0}, {6, 0, 0}},
        {"release reset", {6, 1}, {6, 0, 1}},
        {"set speed", {15, 0x40, 0x42, 0x0F, 0}, {15, 0}},
        {"get speed", {16}, {16, 0, 0x40, 0x42, 0x0F, 0}},
        {"set idle", {28, 7, 0, 0, 0}, {28, 0}},
        {"get idle", {29}, {29, 0, 7, 0, 0, 0}},
        {"chain", {21, 0}, {21, 0, 1, 0x77, 0x04, 0xA0, 0x4B}},
        {"core config", {22}, {22, 0, 1}},
        {"version, numeric", {27}, {27, 0, 0, 0, 1, 0, '1', '2', ':'}},
        {"unknown command", {0x63}, {0x63, 0xFF}},
        {"repeat read past the report", {9, 0, 20, 0, 0, 0, 0x0E, 0}, {9, 0xFF}},
        {"disconnect", {11}, {11, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bench::Bytes got = p.raw(r.request);
        // A failed transaction comes back from raw as an empty vector, so this stops the table
        // there instead of comparing nothing.
        ASSERT_EQ(got.size(), 64u);
        EXPECT_TRUE(bench::Starts(got, r.reply_prefix));
    }
}

// Runs a memory round trip through the driver, then uses the probe's own diagnostics block as a
// witness. The steps before the data follow the debug port's rules: power-up first, then SELECT,
// then CSW and TAR, which the repeated transfers rely on.
TEST(SimPellowHid, DriverOnTheTargetAndUnknownCommandsCounted)
{
    OwnProbe p("SIM0003");
    ASSERT_EQ(p.connect(), 0);
    ASSERT_EQ(ProbePellow_CMWriteDPAP(p.d, 0, 0x04, 0x50000000), 0);
    ASSERT_EQ(ProbePellow_CMWriteDPAP(p.d, 0, 0x08, 0), 0);
    ASSERT_EQ(ProbePellow_CMWriteDPAP(p.d, 0, 0x01, 0x23000012), 0);
    ASSERT_EQ(ProbePellow_CMWriteDPAP(p.d, 0, 0x05, 0x20000100), 0);
    // Twenty words are more than the 13 that fit one 64-byte report, so both directions have to
    // join two chunks. Values that differ per word would expose a swapped or repeated chunk.
    std::uint32_t in[20], out[20];
    for (int i = 0; i < 20; ++i)
        in[i] = 0xC0DE0000u + i;
    ASSERT_EQ(ProbePellow_CMRepeatWriteDPAP(p.d, 0, 20, 0x0D, in), 0);
    // The repeated write advanced TAR past the 20 words, so it is set back before the same range
    // is read.
    ASSERT_EQ(ProbePellow_CMWriteDPAP(p.d, 0, 0x05, 0x20000100), 0);
    ASSERT_EQ(ProbePellow_CMRepeatReadDPAP(p.d, 0, 20, 0x0F, out), 0);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

    std::uint8_t diag[48];
    ASSERT_EQ(ProbePellow_ProbeReadDiagnostics(p.d, diag), 0);
    // The probe keeps counting across tests, so the check is on the difference and not on an
    // absolute number.
    const std::uint32_t unknown_before = Get32(diag + 40);
    EXPECT_GT(Get32(diag), 0u);  // OK transfers
    // Commands 0x63 and 0x0A are unknown to the firmware, and each adds one to the counter at
    // offset 40. The replies themselves are not looked at.
    p.raw({0x63});
    p.raw({0x0A});
    ASSERT_EQ(ProbePellow_ProbeReadDiagnostics(p.d, diag), 0);
    EXPECT_EQ(Get32(diag + 40), unknown_before + 2);
    EXPECT_EQ(Get32(diag + 32), 0x20000100u);  // last address

    std::uint32_t t1 = 0, t2 = 0;
    ASSERT_EQ(ProbePellow_ProbeTime(p.d, &t1), 0);
    ASSERT_EQ(ProbePellow_WireTimedReset(p.d, 20, nullptr), 0);
    ASSERT_EQ(ProbePellow_ProbeTime(p.d, &t2), 0);
    // Equal times are accepted; the check is that the probe's clock does not run backwards over
    // the reset.
    EXPECT_GE(t2, t1);
}

// Each fault is armed for one command number and used up by the next matching request, which is
// why every failing call is preceded by its own injection. Three different causes, a wrong echo, a
// reply of 10 bytes and silence, reach the caller as the same error.
TEST(SimPellowHid, InjectedTransportFaultsGiveTransferError)
{
    OwnProbe p("SIM0003");
    ASSERT_EQ(p.connect(), 0);
    std::uint32_t a = 0, b = 0;
    EXPECT_EQ(bench::Ctl(R"(fault {"serial":"SIM0003","fault":"wrong_echo","cmd":5})"), "ok\n");
    EXPECT_EQ(ProbePellow_CMClearErrors(p.d, 0, &a, &b), STATUS_HWIF_TRANSFER_ERROR);
    bench::Ctl(R"(fault {"serial":"SIM0003","fault":"short_reply","bytes":10,"cmd":16})");
    EXPECT_EQ(ProbePellow_WireGetSpeed(p.d, &a), STATUS_HWIF_TRANSFER_ERROR);
    bench::Ctl(R"(fault {"serial":"SIM0003","fault":"no_reply","cmd":16})");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ProbePellow_WireGetSpeed(p.d, &a), STATUS_HWIF_TRANSFER_ERROR);
    // The lower limit shows that the driver waits for a late reply before giving up. A shorter
    // wait in the driver would fail here even with the right error code.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    // The driver has to be usable straight after the three failures, without a new connect.
    EXPECT_EQ(ProbePellow_WireGetSpeed(p.d, &a), 0);  // faults spent
}

// SIM0006 answers with counts and texts outside what the driver may store. Refused counts must
// leave the caller's array and NumTAPs as they were, whereas the over-long texts are accepted and
// cut to the buffer size.
TEST(SimPellowHid, DeviceCountsAndTextsAreBounded)
{
    OwnProbe p("SIM0006");
    ASSERT_EQ(p.connect(), 0);
    std::uint32_t ids[8 + 2];
    for (auto& v : ids)
        v = 0xDEAD;
    std::uint8_t n = 0;
    EXPECT_EQ(ProbePellow_ReadTAPIDCodes(p.d, &n, ids), STATUS_HWIF_TRANSFER_ERROR);
    for (auto v : ids)
        EXPECT_EQ(v, 0xDEADu);
    p.d->NumTAPs = 1;
    EXPECT_EQ(ProbePellow_CoreConfig(p.d, &n), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(p.d->NumTAPs, 1);

    // Command 14 answers a read count that differs from the reads sent.
    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    // Register 0x02 is a DP read, so one result is expected and there is room for four. The
    // failure comes from the count in the reply and not from lack of space.
    ASSERT_EQ(XferQueue_Push(store, 0x02, 0, XFERQUEUE_READ_PLACEHOLDER), 0);
    std::uint32_t words[4], count = 0;
    EXPECT_EQ(ProbePellow_CMStartTransfers(p.d, 0, words, 4, &count), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(count, 0u);
    XferQueue_Destroy(store);

    std::uint32_t version = 1;
    char t[16], dt[16], v[64];
    ASSERT_EQ(ProbePellow_ProbeVersion(p.d, &version, t, dt, v, sizeof v), 0);
    EXPECT_EQ(version, 0u);
    EXPECT_STREQ(v, "V12345678");
    EXPECT_STREQ(t, "0123456789abcde");
    // The date fills 15 characters plus the terminator of the 16-byte buffer, so it ends in the
    // middle of a word.
    EXPECT_STREQ(dt, "Dec 14 2026 lon");
}

// Covers the 32-byte report from both sides: a reply of 50 bytes is refused outright, while a
// repeated read adapts by using more reports.
TEST(SimPellowHid, SmallReportRefusesDiagnostics)
{
    OwnProbe p("SIM0005");
    ASSERT_EQ(p.d->PacketSize, 32u);
    ASSERT_EQ(p.connect(), 0);
    std::uint8_t diag[48];
    EXPECT_EQ(ProbePellow_ProbeReadDiagnostics(p.d, diag), STATUS_HWIF_TRANSFER_ERROR);
    // (32 - 10) / 4 = 5 words per report.
    std::size_t mark = bench::LogSize();
    std::uint32_t words[12];
    ASSERT_EQ(ProbePellow_CMRepeatReadDPAP(p.d, 0, 12, 0x02, words), 0);
    auto out = bench::LogPackets(mark, "OUT");
    // Twelve words at 5 per report go out as 5, 5 and 2. Register 0x02 belongs to the DP, so no
    // posting read is added, and the third request asks for the remaining 2.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(bench::Starts(out[2], {9, 0, 2, 0, 0, 0, 0x02}));
    EXPECT_EQ(words[11], 0x2BA01477u);
}

}  // namespace

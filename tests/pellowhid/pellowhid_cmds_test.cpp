// The own-protocol HID driver on a stand-in transport: request encoding, reply checks,
// chunking of repeated transfers, the packed queue runner and the device counts and texts
// that must be bounded before they are stored.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/rpc_wire.h"
#include "source/pellow/pellowhid_cmds.h"
#include "source/pellow/xfer_queue.h"
#include "tests/pellowhid/stub_pellow.h"

namespace {

// Works for commands 8 and 9, which both carry a 32-bit little-endian word count. Recorded
// requests begin with the report ID at index 0, so the command is at 1 and the count at 3 to 6.
std::vector<std::uint32_t> CountsOf(const std::vector<Bytes>& reqs)
{
    std::vector<std::uint32_t> out;
    for (const Bytes& b : reqs)
        out.push_back(StubPellow::get32(b.data() + 3));
    return out;
}

// A 64-byte report carries (64 - 10) / 4 = 13 words, so 20 words go out as 13 and 7. Register 0x0F
// is an AP read, whose result arrives one read late. The driver therefore starts with a raw read
// (command 18) to post the first access, fetches 19 words in chunks of 13 and 6, and collects the
// last one with a raw read of 0x0E.
TEST(PellowHid, RepeatedReadSplitsIntoReportSizedChunks)
{
    struct Case {
        std::uint8_t reg;
        std::vector<std::uint32_t> chunks;
        bool posted;
    };
    // The stub numbers its read values from 0x1000 upwards, so the expected words show both the
    // order of the reads and how many values were dropped.
    for (const Case& c : {Case{0x0E, {13, 7}, false}, Case{0x0F, {13, 6}, true}}) {
        SCOPED_TRACE(c.reg);
        StubPellow s(64);
        std::uint32_t words[20] = {};
        ASSERT_EQ(ProbePellow_CMRepeatReadDPAP(s.d, 0, 20, c.reg, words), 0);
        EXPECT_EQ(CountsOf(s.of(9)), c.chunks);
        auto raw = s.of(18);
        // For 0x0F the stub hands out 21 values for 20 words: 0x1000 goes to the posting read,
        // 0x1001 to 0x1013 to the two chunks and 0x1014 to the closing read, which fills
        // words[19].
        if (c.posted) {
            ASSERT_EQ(raw.size(), 2u);
            EXPECT_EQ(raw[0][3], 0x0F);
            EXPECT_EQ(raw[1][3], 0x0E);  // ends on RDBUFF
            EXPECT_EQ(s.sent.front()[1], 18);
            EXPECT_EQ(s.sent.back()[1], 18);
            // The posting read's value is discarded; the rest arrive in order.
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(words[i], 0x1001u + i);
        } else {
            // 0x0E is a DP register and gives its value in the same transfer, so there is no raw
            // read before or after the chunks and the first value, 0x1000, is kept.
            EXPECT_TRUE(raw.empty());
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(words[i], 0x1000u + i);
        }
    }
}

// A count of zero is an error for a read but a success for a write. Callers cannot treat the two
// alike, though neither puts a report on the wire.
TEST(PellowHid, RepeatedTransfersOfNoWords)
{
    StubPellow s;
    std::uint32_t w = 0;
    EXPECT_EQ(ProbePellow_CMRepeatReadDPAP(s.d, 0, 0, 0x0E, &w), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(ProbePellow_CMRepeatWriteDPAP(s.d, 0, 0, 0x0D, &w), 0);
    EXPECT_TRUE(s.sent.empty());
}

TEST(PellowHid, RepeatedWriteChunksAndStopsAtFirstFailure)
{
    StubPellow s(64);
    std::uint32_t words[20];
    for (int i = 0; i < 20; ++i)
        words[i] = 0xA0 + i;
    ASSERT_EQ(ProbePellow_CMRepeatWriteDPAP(s.d, 0, 20, 0x0D, words), 0);
    auto w = s.of(8);
    ASSERT_EQ(CountsOf(w), (std::vector<std::uint32_t>{13, 7}));
    EXPECT_EQ(w[1][7], 0x0D);
    // Data words start at index 9 of the recorded request, after the register at 7. The second
    // chunk has to continue with words[13], which is 0xA0 + 13, and not start over from the first
    // word.
    EXPECT_EQ(StubPellow::get32(w[1].data() + 9), 0xA0u + 13);

    // A second stub takes over the one static pointer through which the transport callbacks find
    // their stub. From here on s can still be inspected but must not be used for another
    // transaction.
    StubPellow f(64);
    f.on[8] = [](const std::uint8_t* q, std::uint8_t* r) { r[0] = q[0]; r[2] = 2; return true; };  // WAIT
    EXPECT_EQ(ProbePellow_CMRepeatWriteDPAP(f.d, 0, 20, 0x0D, words), WIRE_ACK_FAULT);
    // One report means that the chunk of 7 was held back once the chunk of 13 had failed.
    EXPECT_EQ(f.sent.size(), 1u);
}

// With WireProtocol 1 the driver follows the repeated read with one resolved read (command 3) of
// register 0x06, the DP's CTRL/STAT. Bit 5 of that value, 0x20, is the sticky error flag and turns
// the result into WIRE_ACK_FAULT, even though the stub acknowledged the chunk itself.
TEST(PellowHid, RepeatedReadOnJtagChecksStickyError)
{
    for (std::uint32_t ctrl : {0x00u, 0x20u}) {
        StubPellow s;
        s.d->WireProtocol = 1;
        s.on[3] = [ctrl](const std::uint8_t* q, std::uint8_t* r) {
            r[0] = q[0];
            r[1] = 1;
            StubPellow::put32(r + 2, ctrl);
            return true;
        };
        std::uint32_t words[2];
        EXPECT_EQ(ProbePellow_CMRepeatReadDPAP(s.d, 0, 2, 0x0E, words), ctrl ? WIRE_ACK_FAULT : 0);
        ASSERT_EQ(s.of(3).size(), 1u);
        EXPECT_EQ(s.of(3)[0][3], 0x06);
    }
}

// A probe with the calling thread's transfer queue on it.
struct Queued {
    explicit Queued(std::uint32_t packet = 64) : s(packet)
    {
        // The index matches the ProbeIndex of 1 that the stub gives its descriptor, which is how
        // the runner and this helper come to use the same store.
        store = XferQueue_ForProbe(1);
        XferQueue_Init(store);
    }
    ~Queued() { XferQueue_Destroy(store); }
    void read(std::uint8_t reg, int n = 1)
    {
        // A failed ASSERT in a helper leaves the helper and not the test, so the test body would
        // carry on with a shorter queue.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(XferQueue_Push(store, reg, 0, XFERQUEUE_READ_PLACEHOLDER), 0);
    }
    void write(std::uint8_t reg, std::uint32_t v) { ASSERT_EQ(XferQueue_Push(store, reg, 1, v), 0); }
    std::uint32_t queued() { return XferQueue_CurrentSlot(store)->entries; }
    StubPellow s;
    XferQueueStore_t* store;
};

// Core 1 is addressed while the descriptor says that 0 is selected, so the runner puts a write of
// register 0x08 in front of the queued access and updates SelectedDAP. The caller queued one
// transfer, but the packet counts two.
TEST(PellowHid, QueueInsertsSelectBeforeApAccessOfAnotherCore)
{
    Queued q;
    q.s.d->SelectedDAP = 0;
    q.write(0x05, 0x20000000);  // AP TAR write for core 1
    // Starting at 9 shows that the runner resets the read count itself, even when the queue holds
    // no reads.
    std::uint32_t words[4], n = 9;
    ASSERT_EQ(ProbePellow_CMStartTransfers(q.s.d, 1, words, 4, &n), 0);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(q.s.sent.size(), 1u);
    // Read from the left: report ID, command 14, one byte of 0, count 2 in two bytes, then
    // register and value pairs. SELECT gets 0x01000000, with the core number in the top byte, and
    // TAR gets 0x20000000, both little-endian.
    const Bytes expect = {0, 14, 0, 2, 0, 0x08, 0, 0, 0, 0x01, 0x05, 0, 0, 0, 0x20};
    // The recorded request is 65 bytes long, and the comparison covers the 15 bytes listed in
    // expect.
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), q.s.sent[0].begin()));
    EXPECT_EQ(q.s.d->SelectedDAP, 1);

    // Selected now: a second access goes without SELECT.
    q.read(0x0F);
    ASSERT_EQ(ProbePellow_CMStartTransfers(q.s.d, 1, words, 4, &n), 0);
    EXPECT_EQ(n, 1u);
    // Count 1 with 0x0F as the first register shows that nothing was inserted this time, because
    // SelectedDAP already matches the core asked for.
    EXPECT_EQ(q.s.sent[1][3], 1);
    EXPECT_EQ(q.s.sent[1][5], 0x0F);
}

// Read values start at offset 6 of the reply, so 14 of them end at 6 + 14 * 4 = 62 and a fifteenth
// would pass the 64-byte report. Twenty reads therefore take two reports, of 14 and 6, and the
// results of the second must land behind those of the first.
TEST(PellowHid, QueuePacksReadsPerReportAndKeepsOrder)
{
    Queued q;
    q.read(0x0E, 20);
    std::uint32_t words[20] = {}, n = 0;
    ASSERT_EQ(ProbePellow_CMStartTransfers(q.s.d, 0, words, 20, &n), 0);
    EXPECT_EQ(n, 20u);
    ASSERT_EQ(q.s.sent.size(), 2u);
    EXPECT_EQ(q.s.sent[0][3], 14);  // (L - 10) / 4 + 1 reads fit one reply
    EXPECT_EQ(q.s.sent[1][3], 6);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(words[i], 0x1000u + i);
}

// Capacity counts read results, not transfers. With room for 2, the write and two reads go out as
// one packet of 3 transfers, and the third read stays queued for a later call. The error code
// comes together with valid data: n tells how many words were stored.
TEST(PellowHid, QueueStopsAtCapacityAndLeavesTheRestQueued)
{
    Queued q;
    q.write(0x04, 0x1);
    q.read(0x0E, 3);
    std::uint32_t words[2] = {}, n = 0;
    EXPECT_EQ(ProbePellow_CMStartTransfers(q.s.d, 0, words, 2, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(q.queued(), 1u);
    ASSERT_EQ(q.s.sent.size(), 1u);
    EXPECT_EQ(q.s.sent[0][3], 3);

    // No room at all: nothing is sent.
    EXPECT_EQ(ProbePellow_CMStartTransfers(q.s.d, 0, nullptr, 0, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(q.s.sent.size(), 1u);
    EXPECT_EQ(q.queued(), 1u);
}

// A reply to the packed command has its status at 1, its acknowledge at 2 and its read count at 4.
// Each case spoils one of them for a single queued read. A status other than 0 is handed on
// unchanged, while a count that differs from the reads sent is fatal. In each case n must drop
// from 7 to 0, so that a caller takes no word for a result.
TEST(PellowHid, QueueReplyChecksAndBadRegister)
{
    struct Case {
        const char* name;
        std::uint8_t ack, status, count;
        std::uint8_t expect;
    };
    // Two reads is a count the report could hold but that was not asked for. Two hundred would
    // need 800 bytes of values, far past the end of a 64-byte reply.
    for (const Case& c : {Case{"ack", 2, 0, 1, WIRE_ACK_FAULT}, Case{"status", 1, 0x22, 1, 0x22},
                          Case{"count", 1, 0, 2, STATUS_API_FATAL_ERROR},
                          Case{"count past reply", 1, 0, 200, STATUS_API_FATAL_ERROR}}) {
        SCOPED_TRACE(c.name);
        Queued q;
        q.read(0x0E);
        q.s.on[14] = [c](const std::uint8_t* qq, std::uint8_t* r) {
            r[0] = qq[0];
            r[1] = c.status;
            r[2] = c.ack;
            r[4] = c.count;
            return true;
        };
        std::uint32_t words[4], n = 7;
        EXPECT_EQ(ProbePellow_CMStartTransfers(q.s.d, 0, words, 4, &n), c.expect);
        EXPECT_EQ(n, 0u);
    }
    Queued q;
    // Register numbers elsewhere in these tests stay within four bits, 0x00 to 0x0F. The queue
    // accepts 0x40 on push, so it is the runner that has to refuse it, before a report is sent.
    q.write(0x40, 0);
    std::uint32_t n = 0;
    // The capture must begin before the call. The text is compared whole, so the message on stderr
    // is part of what the driver must keep.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProbePellow_CMStartTransfers(q.s.d, 0, nullptr, 0, &n), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ProbePellow_CMStartTransfers: Fatal error\n");
    EXPECT_TRUE(q.s.sent.empty());
}

// The store is initialised but nothing has been pushed from this thread. The runner answers
// CORE_INVALIDINDEX and still clears the count from 5 to 0.
TEST(PellowHid, QueueWithoutThreadQueueIsInvalidCore)
{
    StubPellow s;
    XferQueue_Init(XferQueue_ForProbe(1));
    std::uint32_t n = 5;
    EXPECT_EQ(ProbePellow_CMStartTransfers(s.d, 0, nullptr, 0, &n), CORE_INVALIDINDEX);
    EXPECT_EQ(n, 0u);
}

// Goes through the ways a single-command reply can be refused: a wrong echo of the command, a
// status, a reply one byte short and no reply at all. It then covers which of acknowledge and
// status wins when both are bad. Replies to commands 1, 4 and 5 hold the status at 1 and the
// acknowledge at 2, but command 3 has its acknowledge at 1 and its value at 2.
TEST(PellowHid, ReplyChecks)
{
    auto reply = [](std::uint8_t echo, std::uint8_t status, std::uint8_t ack) {
        return [=](const std::uint8_t*, std::uint8_t* r) {
            r[0] = echo;
            r[1] = status;
            r[2] = ack;
            return true;
        };
    };
    std::uint32_t a = 0, b = 0;
    {
        StubPellow s;
        s.on[5] = reply(6, 0, 1);
        EXPECT_EQ(ProbePellow_CMClearErrors(s.d, 0, &a, &b), STATUS_HWIF_TRANSFER_ERROR);
        s.on[5] = reply(5, 3, 1);
        // A status of 3 comes back as the general STATUS_FAIL here, unlike the packed queue
        // runner, which returns the device's status as it is.
        EXPECT_EQ(ProbePellow_CMClearErrors(s.d, 0, &a, &b), STATUS_FAIL);
        // The override is removed first so that the reply content is good and the missing byte is
        // the sole reason for the error.
        s.on.clear();
        s.short_by = 1;
        EXPECT_EQ(ProbePellow_CMClearErrors(s.d, 0, &a, &b), STATUS_HWIF_TRANSFER_ERROR);
        s.short_by = 0;
        s.on[5] = [](const std::uint8_t*, std::uint8_t*) { return false; };
        EXPECT_EQ(ProbePellow_CMClearErrors(s.d, 0, &a, &b), STATUS_HWIF_TRANSFER_ERROR);
    }
    {
        StubPellow s;
        s.d->WireConnected = 0;
        s.d->WireProtocol = 0;
        s.on[1] = reply(1, 0, 2);
        EXPECT_EQ(ProbePellow_WireSWDConnect(s.d, 1, 0, 0, &a), WIRE_ACK_FAULT);
        // A refused connect must leave the descriptor unconnected. The later successful one sets
        // WireProtocol to 2, which started at 0.
        EXPECT_EQ(s.d->WireConnected, 0);
        s.on[1] = [](const std::uint8_t* q, std::uint8_t* r) {
            r[0] = q[0];
            r[2] = 1;
            StubPellow::put32(r + 3, 0x2BA01477);
            return true;
        };
        EXPECT_EQ(ProbePellow_WireSWDConnect(s.d, 1, 0, 9600, &a), 0);
        EXPECT_EQ(a, 0x2BA01477u);
        EXPECT_EQ(s.d->WireProtocol, 2);
        EXPECT_EQ(StubPellow::get32(s.sent.back().data() + 4), 9600u);
        // Write: the acknowledge is checked before the status.
        s.on[4] = reply(4, 1, 2);
        EXPECT_EQ(ProbePellow_CMWriteDPAP(s.d, 0, 0x04, 1), WIRE_ACK_FAULT);
        s.on[4] = reply(4, 1, 1);
        EXPECT_EQ(ProbePellow_CMWriteDPAP(s.d, 0, 0x04, 1), STATUS_FAIL);
        // Reads store the value whatever the acknowledge.
        s.on[3] = [](const std::uint8_t* q, std::uint8_t* r) {
            r[0] = q[0];
            r[1] = 4;
            StubPellow::put32(r + 2, 0x55);
            return true;
        };
        EXPECT_EQ(ProbePellow_CMReadDPAP(s.d, 0, 0x06, &a), WIRE_ACK_FAULT);
        EXPECT_EQ(a, 0x55u);
    }
}

// The count sits at offset 2 and the ID codes follow from 3, so 8 codes need 3 + 8 * 4 = 35 bytes.
// They fit a report of 64 but not one of 32, where the same count is refused. A refused reply must
// leave both the caller's count and its array untouched.
TEST(PellowHid, ChainCountsAreBoundedBeforeStoring)
{
    struct Case {
        std::uint32_t packet;
        std::uint8_t count;
        std::uint8_t expect;
    };
    for (const Case& c : {Case{64, 3, 0}, Case{64, 8, 0}, Case{64, 200, STATUS_HWIF_TRANSFER_ERROR},
                          Case{32, 8, STATUS_HWIF_TRANSFER_ERROR}}) {
        SCOPED_TRACE(testing::Message() << c.packet << "/" << int(c.count));
        StubPellow s(c.packet);
        s.on[21] = [c](const std::uint8_t* q, std::uint8_t* r) {
            r[0] = q[0];
            r[2] = c.count;
            // Both limits keep the handler inside the receive buffer. With a 32-byte report it
            // stops after 7 codes, at byte 31, although the count it reports is still 8.
            for (std::uint32_t i = 0; i < 8 && 3 + 4 * i + 4 <= c.packet; ++i)
                StubPellow::put32(r + 3 + 4 * i, 0x100 + i);
            return true;
        };
        // Two entries more than the 8 codes accepted here. They keep the marker 0xDEAD, so a write
        // past the eighth code shows up at ids[8].
        std::uint32_t ids[10];
        for (auto& v : ids)
            v = 0xDEAD;
        std::uint8_t n = 0xEE;
        EXPECT_EQ(ProbePellow_ReadTAPIDCodes(s.d, &n, ids), c.expect);
        EXPECT_EQ(ids[8], 0xDEADu);
        if (c.expect == 0) {
            EXPECT_EQ(n, c.count);
            EXPECT_EQ(ids[c.count - 1], 0x100u + c.count - 1);
        } else {
            EXPECT_EQ(n, 0xEE);
            EXPECT_EQ(ids[0], 0xDEADu);
        }
    }
    // A count of 30 is refused before NumTAPs or CoresConfigured change. An accepted count is
    // stored even when the status is not 0, so a caller can get 0x12 back and still find 3 TAPs
    // configured.
    StubPellow s;
    s.d->NumTAPs = 2;
    s.on[22] = [](const std::uint8_t* q, std::uint8_t* r) {
        r[0] = q[0];
        r[2] = 30;
        return true;
    };
    std::uint8_t taps = 0;
    EXPECT_EQ(ProbePellow_CoreConfig(s.d, &taps), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(s.d->NumTAPs, 2);
    EXPECT_EQ(s.d->CoresConfigured, 0);
    s.on[22] = [](const std::uint8_t* q, std::uint8_t* r) {
        r[0] = q[0];
        r[1] = 0x12;  // passed on as it is
        r[2] = 3;
        return true;
    };
    EXPECT_EQ(ProbePellow_CoreConfig(s.d, &taps), 0x12);
    EXPECT_EQ(taps, 3);
    EXPECT_EQ(s.d->NumTAPs, 3);
    EXPECT_EQ(s.d->CoresConfigured, 1);
}

// The driver tells the two reply forms apart by the byte at offset 2, where a 'V' starts the text
// form. The numeric form fills the version and leaves the text empty, and the text form does the
// reverse. Neither handler puts 27 at offset 0, so this command is accepted without a matching
// echo.
TEST(PellowHid, VersionForms)
{
    std::uint32_t version = 1;
    char t[16], dt[16], v[64];
    {
        StubPellow s;
        s.on[27] = [](const std::uint8_t*, std::uint8_t* r) {
            StubPellow::put32(r + 2, 0x00010000);
            std::memcpy(r + 6, "12:00:00", 8);
            std::memcpy(r + 22, "Jan  1 2026", 11);
            return true;
        };
        ASSERT_EQ(ProbePellow_ProbeVersion(s.d, &version, t, dt, v, sizeof v), 0);
        EXPECT_EQ(version, 0x00010000u);
        EXPECT_STREQ(v, "");
        EXPECT_STREQ(t, "12:00:00");
        EXPECT_STREQ(dt, "Jan  1 2026");
    }
    {
        // Text form filled to the brim: everything comes back terminated.
        StubPellow s;
        s.on[27] = [](const std::uint8_t*, std::uint8_t* r) {
            // Filling the reply with 'x' leaves no zero byte to end a field. The 16-byte buffers
            // must then hold 15 characters and a terminator that the driver adds itself.
            std::memset(r, 'x', 64);
            std::memcpy(r + 2, "V1.2.3abc", 9);
            return true;
        };
        ASSERT_EQ(ProbePellow_ProbeVersion(s.d, &version, t, dt, v, sizeof v), 0);
        EXPECT_EQ(version, 0u);
        EXPECT_STREQ(v, "V1.2.3abc");
        EXPECT_EQ(std::string(t), std::string(15, 'x'));
        EXPECT_EQ(std::string(dt), std::string(15, 'x'));
    }
    {
        StubPellow s(40);  // the text form needs 43 bytes
        s.on[27] = [](const std::uint8_t*, std::uint8_t* r) {
            std::memcpy(r + 2, "V1", 2);
            return true;
        };
        EXPECT_EQ(ProbePellow_ProbeVersion(s.d, &version, t, dt, v, sizeof v), STATUS_HWIF_TRANSFER_ERROR);
    }
}

// The block is 48 bytes and follows two header bytes, which makes 50. A 64-byte report has room
// for it, and a 32-byte one is refused instead of giving a partly filled block.
TEST(PellowHid, DiagnosticsBlockNeedsFiftyBytes)
{
    std::uint8_t block[48] = {};
    {
        StubPellow s(64);
        s.on[17] = [](const std::uint8_t* q, std::uint8_t* r) {
            r[0] = q[0];
            for (int i = 0; i < 48; ++i)
                r[2 + i] = static_cast<std::uint8_t>(i + 1);
            return true;
        };
        ASSERT_EQ(ProbePellow_ProbeReadDiagnostics(s.d, block), 0);
        EXPECT_EQ(block[0], 1);
        EXPECT_EQ(block[47], 48);
    }
    StubPellow s(32);
    EXPECT_EQ(ProbePellow_ProbeReadDiagnostics(s.d, block), STATUS_HWIF_TRANSFER_ERROR);
}

}  // namespace

// Queued DP/AP transfers and the JTAG chain of the CMSIS-DAP driver, on a stand-in
// transport and the server's real per-thread transfer queue.
#include <gtest/gtest.h>

#include <memory>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/xfer_queue.h"
#include "tests/cmsisdap/fake_dap.h"

namespace {

// A fake probe with the calling thread's queue on it.
struct QueuedProbe {
    explicit QueuedProbe(std::uint32_t packet = 64) : fake(packet, 1)
    {
        // Index 1 must match the probe index given to the fake, because the runner is handed only
        // the descriptor and has to find this store itself. The store belongs to the calling
        // thread, so pushes and runs must stay on one thread.
        store = XferQueue_ForProbe(1);
        XferQueue_Init(store);
        fake.d->WireProtocol = 2;
        fake.d->WireConnected = 1;
        fake.d->NumTAPs = 1;
    }
    // Emptying the store here keeps entries left by a failed run from reaching the next
    // QueuedProbe on the same thread.
    ~QueuedProbe() { XferQueue_Destroy(store); }
    void read(std::uint8_t reg, int n = 1)
    {
        // An ASSERT in a void helper returns only from the helper, so a failed push is recorded
        // but the calling test goes on.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(XferQueue_Push(store, reg, 0, XFERQUEUE_READ_PLACEHOLDER), 0);
    }
    void write(std::uint8_t reg, std::uint32_t v) { ASSERT_EQ(XferQueue_Push(store, reg, 1, v), 0); }
    // Entries still waiting to run; those of a batch already sent are no longer counted.
    std::uint32_t queued() { return XferQueue_CurrentSlot(store)->entries; }
    FakeDap fake;
    XferQueueStore_t* store;
};

TEST(CmsisDapQueue, ReadsGoOutInFullBatchesAndComeBackInOrder)
{
    QueuedProbe q;
    q.read(0x0F, 20);
    std::uint32_t words[20] = {}, n = 0;
    // A batch closes once its read values reach PacketSize - 10 bytes. With 64 that is 54: 13
    // reads give 52 and stay open, the 14th gives 56 and closes it, so 20 reads split into 14 and
    // 6.
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words, 20, &n), STATUS_OK);
    EXPECT_EQ(n, 20u);
    auto batches = q.fake.of(0x05);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0][2], 14);
    EXPECT_EQ(batches[1][2], 6);
    // The fake numbers its read values from 0x1000 upwards, so a lost, repeated or swapped word on
    // either side of the batch border shows here.
    for (std::uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(words[i], 0x1000 + i);
    EXPECT_EQ(q.queued(), 0u);
}

TEST(CmsisDapQueue, EmptyQueueSendsNothingAndMissingQueueIsRefused)
{
    QueuedProbe q;
    std::uint32_t n = 7;
    std::uint32_t w[1];
    // An initialised store with nothing pushed yet is refused. Once a queue has been filled and
    // drained, the same call succeeds with a count of 0.
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, w, 1, &n), CORE_INVALIDINDEX);  // no queue yet
    q.read(0x0F);
    std::uint32_t discard;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, &discard, 1, &n), STATUS_OK);
    q.fake.sent.clear();
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, w, 1, &n), STATUS_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(q.fake.sent.empty());
}

TEST(CmsisDapQueue, MixedQueueReturnsOnlyReadValuesAndPacksWrites)
{
    QueuedProbe q;
    q.write(0x08, 0x000000F0);
    q.read(0x0F);
    q.write(0x05, 0x20000000);
    q.read(0x0F);
    // Room for four words although only two are reads: values are packed from index 0, not placed
    // at the position of their queue entry.
    std::uint32_t words[4] = {}, n = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words, 4, &n), STATUS_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(words[0], 0x1000u);
    EXPECT_EQ(words[1], 0x1001u);
    // Header is command, DAP index and transfer count. Bit 1 of a request byte marks a read, so
    // 0x08 and 0x05 are each followed by four value bytes, low byte first, while 0x0F stands
    // alone.
    ASSERT_TRUE(q.fake.starts(0, {0x05, 0x00, 0x04, 0x08, 0xF0, 0x00, 0x00, 0x00, 0x0F, 0x05, 0x00, 0x00,
                                  0x00, 0x20, 0x0F}));

    // Eleven writes fill a 64-byte packet: flushed at 54 bytes of transfers.
    for (int i = 0; i < 12; ++i)
        q.write(0x0D, static_cast<std::uint32_t>(i));
    // Clearing the record makes sent[0] the first packet of this run. Each write takes 5 bytes:
    // ten give 50, below the limit of 54, and the eleventh gives 55 and closes the batch, leaving
    // one write for the second.
    q.fake.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words, 4, &n), STATUS_OK);
    ASSERT_EQ(q.fake.count(0x05), 2u);
    EXPECT_EQ(q.fake.sent[0][2], 11);
    EXPECT_EQ(q.fake.sent[1][2], 1);
}

TEST(CmsisDapQueue, NeverMoreThan255TransfersPerCommand)
{
    // The transfer count is a single byte in the packet. A 1024-byte packet brings the batch size
    // to 254, just under what that byte can hold, so 600 reads go out as 254, 254 and 92.
    QueuedProbe q(1024);
    q.read(0x0F, 600);
    auto words = std::make_unique<std::uint32_t[]>(600);
    std::uint32_t n = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words.get(), 600, &n), STATUS_OK);
    EXPECT_EQ(n, 600u);
    for (const Bytes& b : q.fake.of(0x05))
        EXPECT_LE(b[2], 254);  // (1024 - 10) / 4 + 1 reads at most
    EXPECT_EQ(q.fake.of(0x05)[0][2], 254);
}

TEST(CmsisDapQueue, WaitInTheMiddleBatchKeepsEarlierWordsAndLaterEntries)
{
    QueuedProbe q;
    q.read(0x0F, 40);  // 14 + 14 + 12
    int batch = 0;
    // The handler replaces every 0x05 answer, so it must hand the other batches back to the
    // default one. The second batch reports 3 transfers done and acknowledge 2, which is WAIT.
    q.fake.on[0x05] = [&](const std::uint8_t* c, Bytes& r) {
        if (++batch == 2) {
            r = {0x05, 3, 2};
            return true;
        }
        return q.fake.answer(c, r);
    };
    std::uint32_t words[40] = {}, n = 0;
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words, 40, &n), WIRE_ACK_WAIT);
    // Only the first batch counts. The 3 transfers reported by the failed batch add nothing, and
    // its 14 entries are gone from the queue: 40 - 14 - 14 leaves 12.
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(words[13], 0x100Du);
    EXPECT_EQ(q.queued(), 12u);  // the third batch never left
    EXPECT_EQ(q.fake.count(0x05), 2u);
}

TEST(CmsisDapQueue, BatchAnswersAreChecked)
{
    struct Case {
        const char* what;
        Bytes answer;
        std::uint8_t status;
    };
    // Two reads are queued per case. The answers hold acknowledge 4, then only 1 of 2 transfers
    // done, then the wrong command echoed, and last a full count with 4 of the 8 value bytes.
    const Case cases[] = {
        {"fault", {0x05, 0, 4}, WIRE_ACK_FAULT},
        {"count", {0x05, 1, 1, 0, 0, 0, 0}, STATUS_FAIL},
        {"echo", {0x06, 2, 1}, STATUS_HWIF_TRANSFER_ERROR},
        {"values missing", {0x05, 2, 1, 1, 2, 3, 4}, STATUS_HWIF_TRANSFER_ERROR},
    };
    for (const Case& c : cases) {
        QueuedProbe q;
        // Without this the fake reports a full zero-padded packet, and the missing value bytes of
        // the last case would look received.
        q.fake.short_packets = true;
        q.read(0x0F, 2);
        q.fake.on[0x05] = [&](const std::uint8_t*, Bytes& r) { r = c.answer; return true; };
        // The count starts at 9 so that the 0 expected below proves it was written on the error
        // path.
        std::uint32_t words[2] = {}, n = 9;
        EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words, 2, &n), c.status) << c.what;
        EXPECT_EQ(n, 0u) << c.what;
    }
}

TEST(CmsisDapQueue, UnsupportedRequestBitsEndTheRun)
{
    QueuedProbe q;
    // The push itself accepts bit 4 in the request; the runner refuses it, before any packet is
    // sent.
    q.write(0x10, 1);
    std::uint32_t n = 0, w = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, &w, 1, &n), STATUS_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ProbeCMSISDAP_CMStartTransfers: Fatal error\n");
    EXPECT_TRUE(q.fake.sent.empty());
}

TEST(CmsisDapQueue, CapacityStopsBeforeTheFirstReadThatWouldNotFit)
{
    QueuedProbe q(512);
    // Batches here hold 126 reads, so 32 full ones deliver 4032 words and a shorter one of 64 must
    // fill the buffer to 4096. The other 904 reads stay queued.
    q.read(0x0F, 5000);
    auto words = std::make_unique<std::uint32_t[]>(4096);  // exactly the capacity: ASan sees any overrun
    std::uint32_t n = 0;
    // Despite the error status the words already delivered are valid and counted, so a caller can
    // use them and call again for the rest.
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words.get(), 4096, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(words[4095], 0x1000u + 4095);
    EXPECT_EQ(q.queued(), 904u);
    // The rest runs on the next call.
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words.get(), 4096, &n), STATUS_OK);
    EXPECT_EQ(n, 904u);
    // The fake's counter runs on between calls, so this value shows that no read was dropped or
    // issued twice at the border.
    EXPECT_EQ(words[0], 0x1000u + 4096);

    // Writes before the read that does not fit still go out.
    q.write(0x0D, 5);
    q.read(0x0F);
    q.fake.sent.clear();
    // A capacity of 0 stops at the first read: the write ahead of it is sent, and the read stays
    // as the one queued entry.
    EXPECT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, words.get(), 0, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(q.fake.count(0x05), 1u);
    EXPECT_EQ(q.queued(), 1u);
}

TEST(CmsisDapQueue, ApAccessForAnotherCoreSelectsItsApAgain)
{
    QueuedProbe q;
    // The API selected AP 1 (with bank 0xF0) for core 1, then AP 0 for core 0.
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(q.fake.d, 0, 0x08, 0x010000F0), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(q.fake.d, 0, 0x08, 0x00000000), STATUS_OK);
    // States that core 0 is the selected one, matching the SELECT written last, so that the run
    // for core 1 has to switch.
    q.fake.d->SelectedDAP = 0;
    q.fake.sent.clear();
    q.read(0x0F);
    std::uint32_t w = 0, n = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 1, &w, 1, &n), STATUS_OK);
    ASSERT_EQ(q.fake.sent.size(), 1u);
    // The added SELECT restores the whole value last written for AP 1, including bank 0xF0, not
    // just the AP number in the top byte. It counts as a transfer but returns no word, so room for
    // one word is enough.
    EXPECT_TRUE(q.fake.starts(0, {0x05, 0x00, 0x02, 0x08, 0xF0, 0x00, 0x00, 0x01, 0x0F}));
    EXPECT_EQ(q.fake.d->SelectedDAP, 1);

    // Now selected: no second SELECT. A core never selected gets its AP by the rule.
    q.read(0x0F);
    q.fake.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 1, &w, 1, &n), STATUS_OK);
    EXPECT_TRUE(q.fake.starts(0, {0x05, 0x00, 0x01, 0x0F}));
    q.read(0x0F);
    q.fake.sent.clear();
    // With no earlier SELECT to restore, core 2 gets AP 2 and bank 0, giving 0x02000000.
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 2, &w, 1, &n), STATUS_OK);
    EXPECT_TRUE(q.fake.starts(0, {0x05, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x02, 0x0F}));

    // A SELECT queued in the call is the caller's choice: nothing is added.
    q.write(0x08, 0x03000000);
    q.read(0x0F);
    q.fake.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(q.fake.d, 0, &w, 1, &n), STATUS_OK);
    EXPECT_TRUE(q.fake.starts(0, {0x05, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x03, 0x0F}));
    // SelectedDAP takes the core passed to the call, not AP 3 from the queued SELECT.
    EXPECT_EQ(q.fake.d->SelectedDAP, 0);
}

// ---- TAP moves and the scan chain ---------------------------------------------------------

TEST(CmsisDapJtag, PathTableHoldsShortestPathsOfAtMostSevenClocks)
{
    struct Case {
        std::uint8_t from, to, clocks, tms;
    };
    // TMS bits are sent lowest first. Reset to Shift-IR is 0x06 over 5 clocks, so 0,1,1,0,0: Idle,
    // Select-DR, Select-IR, Capture-IR, Shift-IR.
    const Case cases[] = {
        {CMSISDAP_TAP_IRSHIFT, CMSISDAP_TAP_RESET, 5, 0x1F}, {CMSISDAP_TAP_RESET, CMSISDAP_TAP_IRSHIFT, 5, 0x06},
        {CMSISDAP_TAP_IRSHIFT, CMSISDAP_TAP_DRSHIFT, 5, 0x07}, {CMSISDAP_TAP_DRSHIFT, CMSISDAP_TAP_IDLE, 3, 0x03},
        {CMSISDAP_TAP_RESET, CMSISDAP_TAP_DRSHIFT, 4, 0x02}, {CMSISDAP_TAP_IDLE, CMSISDAP_TAP_IDLE, 0, 0},
        {CMSISDAP_TAP_DRPAUSE, CMSISDAP_TAP_IRSHIFT, 6, 0x0F},
    };
    for (const Case& c : cases) {
        const t_CmsisDapTapPath& p = CmsisDap_TapPath(c.from, c.to);
        // The casts print state numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(p.clocks, c.clocks) << int(c.from) << "->" << int(c.to);
        EXPECT_EQ(p.tms, c.tms) << int(c.from) << "->" << int(c.to);
    }
    for (std::uint8_t a = 0; a < CmsisDap_NumTapStates; ++a)
        for (std::uint8_t b = 0; b < CmsisDap_NumTapStates; ++b)
            EXPECT_LE(CmsisDap_TapPath(a, b).clocks, 7);
}

TEST(CmsisDapJtag, MoveSendsOneGroupPerRunOfEqualTms)
{
    FakeDap f(64);
    // The tracked TAP state is not part of the descriptor, so a new fake does not reset it and the
    // start must be set explicitly.
    CmsisDap_SetTapState(CMSISDAP_TAP_RESET);
    ASSERT_EQ(ProbeCMSISDAP_TAPMove(f.d, CMSISDAP_TAP_IRSHIFT), STATUS_OK);
    // The path 0,1,1,0,0 becomes three groups. An info byte holds the clock count in its low six
    // bits and TMS in bit 6, so 0x01, 0x42 and 0x02 mean one low, two high and two low clocks,
    // each with one TDI byte.
    EXPECT_TRUE(f.starts(0, {0x14, 0x03, 0x01, 0x01, 0x42, 0x02, 0x02, 0x02}));
    EXPECT_EQ(CmsisDap_TapState(), CMSISDAP_TAP_IRSHIFT);
    ASSERT_EQ(ProbeCMSISDAP_TAPMove(f.d, CMSISDAP_TAP_IRSHIFT), STATUS_OK);
    EXPECT_TRUE(f.starts(1, {0x14, 0x00}));
    f.on[0x14] = [](const std::uint8_t*, Bytes& r) { r = {0x14, 0xFF}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_TAPMove(f.d, CMSISDAP_TAP_RESET), STATUS_FAIL);
}

TEST(CmsisDapJtag, SequenceChecksItsGroupsAndThePacket)
{
    FakeDap f(16);
    const std::uint8_t truncated[] = {0x10, 0xFF};  // 16 clocks need two TDI bytes
    EXPECT_EQ(ProbeCMSISDAP_JTAGSequence(f.d, CMSISDAP_TAP_NOMOVE, 1, truncated, sizeof truncated),
              STATUS_API_INVALID_PARAMETER);
    // A clock count of 0 means 64 clocks, so a group takes an info byte plus 8 TDI bytes. Two
    // groups make 18 bytes, too many for a 16-byte packet.
    std::uint8_t big[2 * 9] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(ProbeCMSISDAP_JTAGSequence(f.d, CMSISDAP_TAP_NOMOVE, 2, big, sizeof big), STATUS_API_FATAL_ERROR);
    EXPECT_TRUE(f.sent.empty());
    // Captured TDO that did not arrive.
    f.short_packets = true;
    f.on[0x14] = [](const std::uint8_t*, Bytes& r) { r = {0x14, 0x00, 0x01}; return true; };
    // Info 0x90 is the capture bit plus 16 clocks, so two TDO bytes are due, but the answer
    // carries only one after its status.
    const std::uint8_t capture[] = {0x90, 0xFF, 0xFF};
    std::uint8_t tdo[2];
    EXPECT_EQ(ProbeCMSISDAP_JTAGSequence(f.d, CMSISDAP_TAP_NOMOVE, 1, capture, sizeof capture, tdo, sizeof tdo),
              STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapJtag, TwoTapChainIsCountedIdentifiedAndConfigured)
{
    FakeDap f(64);
    f.d->WireProtocol = 1;
    f.d->WireConnected = 1;
    // Captured TDO gives these words first and then all ones, which is how the end of the chain
    // shows up in the scan.
    f.chain = {0x4BA00477, 0x0BA01477};
    std::uint8_t ntaps = 0;
    ASSERT_EQ(ProbeCMSISDAP_CoreConfig(f.d, &ntaps), STATUS_OK);
    EXPECT_EQ(ntaps, 2);
    EXPECT_EQ(f.d->NumTAPs, 2);
    EXPECT_EQ(f.d->CoresConfigured, 1);
    EXPECT_EQ(CmsisDap_TapState(), CMSISDAP_TAP_IDLE);
    // Resynchronise (five TMS-high), reach Shift-IR, 256 ones, reset, Shift-DR, 256 captured.
    ASSERT_GE(f.sent.size(), 6u);
    EXPECT_TRUE(f.starts(0, {0x14, 0x01, 0x45, 0x10}));
    EXPECT_TRUE(f.starts(2, {0x14, 0x04, 0x80, 0xFF}));
    // Packets go out at full size: the four groups need only 2 + 4 * 9 = 38 bytes.
    EXPECT_EQ(f.sent[2].size(), 64u);

    std::uint32_t ids[CmsisDap_MaxTaps];
    f.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_OK);
    EXPECT_EQ(ntaps, 2);
    EXPECT_EQ(ids[0], 0x4BA00477u);
    EXPECT_EQ(ids[1], 0x0BA01477u);
    // The array starts uninitialised, so this shows that entries beyond the last TAP are cleared.
    EXPECT_EQ(ids[2], 0u);
    ASSERT_EQ(f.count(0x15), 1u);
    // The configure command comes last, since its IR lengths, one per TAP in chain order, depend
    // on the IDCODEs just read.
    EXPECT_TRUE(f.starts(f.sent.size() - 1, {0x15, 0x02, 0x04, 0x04}));
}

TEST(CmsisDapJtag, IrLengthsComeFromTheTable)
{
    EXPECT_EQ(CmsisDap_IRLength(0x1392E02B), 5);
    EXPECT_EQ(CmsisDap_IRLength(0x8893801D), 8);
    EXPECT_EQ(CmsisDap_IRLength(0x12345677), 4);
    FakeDap f(64);
    f.d->WireProtocol = 1;
    f.d->WireConnected = 1;
    // Three different lengths in this order show that each one follows its TAP's place in the
    // chain.
    f.chain = {0x1392E02B, 0x12345677, 0x8893801D};
    std::uint8_t ntaps = 0;
    std::uint32_t ids[CmsisDap_MaxTaps];
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_OK);
    EXPECT_EQ(ntaps, 3);
    EXPECT_TRUE(f.starts(f.sent.size() - 1, {0x15, 0x03, 0x05, 0x04, 0x08}));
}

TEST(CmsisDapJtag, ScanFailuresAreReportedAndLeaveTheChainAlone)
{
    // Breaks each of the first six commands in turn, so every one of those steps must pass its
    // write error up.
    for (int fail_at = 0; fail_at < 6; ++fail_at) {
        FakeDap f(64);
        f.d->WireProtocol = 1;
        f.d->WireConnected = 1;
        f.d->NumTAPs = 1;
        f.chain = {0x4BA00477, 0x0BA01477};
        f.fail_write_at = fail_at;
        std::uint8_t ntaps = 9;
        EXPECT_EQ(ProbeCMSISDAP_CoreConfig(f.d, &ntaps), STATUS_HWIF_TRANSFER_ERROR) << fail_at;
        EXPECT_EQ(f.d->NumTAPs, 1) << fail_at;
        EXPECT_EQ(f.d->CoresConfigured, 0) << fail_at;
        std::uint32_t ids[CmsisDap_MaxTaps] = {1, 2, 3};
        // The index counts all commands since the fake was made, failed ones included, so the
        // second scan needs the current size as offset.
        f.fail_write_at = static_cast<int>(f.sent.size()) + fail_at;
        EXPECT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_HWIF_TRANSFER_ERROR) << fail_at;
        // Was 1 before the call: the IDs are cleared even when the scan fails.
        EXPECT_EQ(ids[0], 0u);
        EXPECT_EQ(f.d->CoresConfigured, 0) << fail_at;
    }
    FakeDap f(64);
    f.d->WireProtocol = 1;
    f.d->WireConnected = 1;
    f.d->CoresConfigured = 1;
    f.d->NumTAPs = 1;
    f.chain = {0x4BA00477};
    // Only the configure command is answered with an error status; the reads before it succeed.
    f.on[0x15] = [](const std::uint8_t*, Bytes& r) { r = {0x15, 0xFF}; return true; };
    std::uint8_t ntaps = 0;
    std::uint32_t ids[CmsisDap_MaxTaps];
    EXPECT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_FAIL);
}

TEST(CmsisDapJtag, SwdAndUnconnectedWires)
{
    FakeDap f(64);
    std::uint8_t ntaps = 0;
    EXPECT_EQ(ProbeCMSISDAP_CoreConfig(f.d, &ntaps), PROBE_WIRENOTINITIALIZED);
    f.d->WireProtocol = 2;
    f.d->WireConnected = 1;
    ASSERT_EQ(ProbeCMSISDAP_CoreConfig(f.d, &ntaps), STATUS_OK);
    EXPECT_EQ(ntaps, 1);
    EXPECT_TRUE(f.sent.empty());
    // On SWD the ID comes from an ordinary read transfer, so it is supplied through the read
    // values and not through the chain.
    f.reads = {0x2BA01477};
    std::uint32_t ids[CmsisDap_MaxTaps];
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_OK);
    EXPECT_EQ(ntaps, 1);
    EXPECT_EQ(ids[0], 0x2BA01477u);
    f.fail_write_at = static_cast<int>(f.sent.size());
    EXPECT_EQ(ProbeCMSISDAP_TAPReadIDCodes(f.d, &ntaps, ids), STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapJtag, ChainLongerThanEightTapsCountsEight)
{
    FakeDap f(64);
    f.d->WireProtocol = 1;
    f.d->WireConnected = 1;
    // The scan captures 256 bits, which is eight 32-bit IDCODEs. The ninth lies beyond them, and
    // no word of all ones marks an end.
    f.chain.assign(9, 0x4BA00477);
    std::uint8_t ntaps = 0;
    ASSERT_EQ(ProbeCMSISDAP_CoreConfig(f.d, &ntaps), STATUS_OK);
    EXPECT_EQ(ntaps, 8);
}

}  // namespace

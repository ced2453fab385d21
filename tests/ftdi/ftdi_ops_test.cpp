// Probe operations of the FTDI-API probes through the recording stand-in library: the exact
// command streams of the connects, the chain and IDCODE scans with scripted reply words,
// sticky-error clearing, repeated reads and the transfer-queue runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/pellow/ftdi_ops.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellow/xfer_queue.h"
#include "tests/ftdi/d2xx_fake.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Matches may overlap, since the search moves on by one byte each time. Adding needle.size() to i,
// rather than subtracting it from hay.size(), keeps the unsigned arithmetic from wrapping when the
// stream is shorter than the pattern; the result is then 0.
std::size_t Count(const Bytes& hay, const Bytes& needle) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i))) ++n;
    return n;
}

// Lowest byte first, the order in which the words travel in the stream: 0x2BA01477 becomes 77 14
// A0 2B.
Bytes Le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Reply bytes of one SWD read with its ACK: ACK OK (first bit at bit 2), data, parity bit 2.
Bytes SwdReply(std::uint32_t v) {
    Bytes b{0x04};
    for (std::uint8_t x : Le(v)) b.push_back(x);
    b.push_back(static_cast<std::uint8_t>(Parity32(v) << 2));
    return b;
}

// Values of every SWD write with request byte `req` in the stream (request, turnaround and
// ACK clocks, then 0x19 n 0x00 and the value).
std::vector<std::uint32_t> SwdWrites(const Bytes& w, std::uint8_t req) {
    // A match needs 13 bytes: the request at offsets 0 to 2, the 0x4B command at 3 to 5, the 0x19
    // header at 6 to 8 and the value at 9 to 12. The bound i + 13 therefore keeps w[i + 12] inside
    // the stream. Values come out in the order sent, so comparing the whole vector also checks
    // that no further write to that register went out.
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 13 <= w.size(); ++i)
        if (w[i] == 0x13 && w[i + 1] == 0x07 && w[i + 2] == req && w[i + 3] == 0x4B && w[i + 6] == 0x19)
            out.push_back(std::uint32_t{w[i + 9]} | std::uint32_t{w[i + 10]} << 8 | std::uint32_t{w[i + 11]} << 16 |
                          std::uint32_t{w[i + 12]} << 24);
    return out;
}

// Counts request bytes only, so it works for reads, which have no value in the written stream for
// SwdWrites to pick up.
std::size_t SwdRequests(const Bytes& w, std::uint8_t req) { return Count(w, {0x13, 0x07, req}); }

// The arguments are 1 for the debug port or 0 for the access port, 1 for a write or 0 for a read,
// and the register address divided by 4. SELECT at 0x8 gives 2; RDBUFF and DRW both sit at 0xC and
// give 3, so only the first argument tells them apart.
const std::uint8_t kReadCtrl = Swd_Request(1, 0, 1);
const std::uint8_t kWriteCtrl = Swd_Request(1, 1, 1);
const std::uint8_t kWriteSelect = Swd_Request(1, 1, 2);
const std::uint8_t kReadRdbuff = Swd_Request(1, 0, 3);
const std::uint8_t kReadDrw = Swd_Request(0, 0, 3);

TEST(FtdiOps, JtagConnectOnType4SendsTheGoldenStream) {
    FtdiBench b(D2XX_TYPE_2232C, 0x0403, 0x6010, 0);
    // A new bench counts as connected, which the disconnect test relies on. Clearing the flag
    // means the 1 expected below has to come from the connect itself.
    b.d()->WireConnected = 0;
    ASSERT_EQ(ProbeFTDI_WireJTAGConnect(b.d(), 0), STATUS_OK);
    EXPECT_EQ(b.d()->WireProtocol, 1);
    EXPECT_EQ(b.d()->WireConnected, 1);
    EXPECT_EQ(b.rec().bitmode_dir, 0xEB);
    EXPECT_EQ(Ftdi_driver::Tap_State(), JTAG_RESET);
    // The length after 0x19 is one less than the number of data bytes: 0x08 precedes nine 0xFF,
    // 0x01 precedes two bytes and 0x06 precedes seven 0xFF.
    Bytes seq{0x80, 0x32, 0xEB, 0x19, 0x08, 0x00};
    seq.insert(seq.end(), 9, 0xFF);
    seq.insert(seq.end(), {0x80, 0x3A, 0xEB, 0x19, 0x01, 0x00, 0x3C, 0xE7, 0x80, 0xBA, 0xEB, 0x4B, 0x04, 0x1F, 0x19,
                           0x06, 0x00});
    seq.insert(seq.end(), 7, 0xFF);
    seq.insert(seq.end(), {0x80, 0xBA, 0xEB, 0x4B, 0x04, 0x1F});
    // 3 MHz divisor, select low, GPIOL2 low (no high byte on type 4), then the sequence.
    std::vector<Bytes> want{{0x86, 0x01, 0x00}, {0x80, 0x72, 0xEB}, {0x80, 0x32, 0xEB}, seq};
    // The list of writes is compared, not the joined bytes, so the whole sequence must leave as
    // one write after the three setup writes. Splitting or merging writes fails here even if the
    // byte stream stays the same.
    EXPECT_EQ(b.fake.writes, want);
}

TEST(FtdiOps, SwdConnectAnswersOrGivesUpAfterFiveAttempts) {
    // The two sequences differ only in their last two bytes, so each can be counted in the stream
    // without matching the other.
    const Bytes first{0x19, 0x01, 0x00, 0x9E, 0xE7}, older{0x19, 0x01, 0x00, 0xB6, 0xED};
    {
        // The VID:PID whose board drives SWDIO through other pins.
        FtdiBench b(D2XX_TYPE_2232C, 0x21BD, 0x0003, 0);
        // The connect takes the four IDCODE bytes and then the parity byte, without a leading ACK
        // byte, so SwdReply does not fit here. 0x2BA01477 has 14 one bits, which makes the parity
        // 0.
        b.fake.Reply(Le(0x2BA01477));
        b.fake.Reply({static_cast<std::uint8_t>(Parity32(0x2BA01477) << 2)});
        std::uint32_t id = 0;
        ASSERT_EQ(ProbeFTDI_WireSWDConnect(b.d(), 0, 0, 0, &id), STATUS_OK);
        EXPECT_EQ(id, 0x2BA01477u);
        EXPECT_EQ(b.d()->WireConnected, 1);
        EXPECT_EQ(b.d()->WireProtocol, 2);
        // Bit 7 is an output in the 0xEB that the other VID:PID gets below, and an input here.
        EXPECT_EQ(b.rec().bitmode_dir, 0x6B);
        EXPECT_EQ(Count(b.fake.written, first), 1u);
        EXPECT_EQ(Count(b.fake.written, older), 0u);
    }
    {
        // Nothing ever answers.
        FtdiBench b(D2XX_TYPE_2232C, 0x0403, 0x6010, 0);
        // A nonzero start value shows that a failed connect overwrites the caller's id with 0.
        std::uint32_t id = 0xDEAD;
        EXPECT_EQ(ProbeFTDI_WireSWDConnect(b.d(), 0, 0, 0, &id), STATUS_FAIL);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(b.d()->WireConnected, 0);
        // The protocol stays set after the failure, so only WireConnected tells whether a
        // connection exists.
        EXPECT_EQ(b.d()->WireProtocol, 2);
        EXPECT_EQ(b.rec().bitmode_dir, 0xEB);
        // Two attempts with the current sequence and three with the older one make up the five.
        EXPECT_EQ(Count(b.fake.written, first), 2u);
        EXPECT_EQ(Count(b.fake.written, older), 3u);
        // The older sequence only after the two attempts with the current one.
        const std::string w(b.fake.written.begin(), b.fake.written.end());
        // Compares the first older sequence with the last current one, so any interleaving fails.
        // A missing older sequence would give npos, the largest value, and pass; the counts above
        // rule that out.
        EXPECT_GT(w.find(std::string(older.begin(), older.end())), w.rfind(std::string(first.begin(), first.end())));
    }
}

TEST(FtdiOps, DisconnectSetsTheIdleLevels) {
    FtdiBench b;  // type 6: select on ACBUS0, GPIOH1 on ACBUS1
    ASSERT_EQ(ProbeFTDI_WireDisconnect(b.d()), STATUS_OK);
    // 0xFD has bit 0 set and bit 1 clear, so select ends high and GPIOH1 low. The same high-byte
    // write is expected twice; dropping one as redundant fails the comparison.
    std::vector<Bytes> want{{0x80, 0xF2, 0x6B}, {0x82, 0xFD, 0x03}, {0x82, 0xFD, 0x03}};
    EXPECT_EQ(b.fake.writes, want);
    EXPECT_EQ(b.d()->WireConnected, 0);
    EXPECT_EQ(b.d()->WireProtocol, 0);
    b.fake.ClearWrites();
    EXPECT_EQ(ProbeFTDI_WireDisconnect(b.d()), STATUS_OK);  // nothing connected: nothing sent
    EXPECT_TRUE(b.fake.writes.empty());
}

// ---- chain --------------------------------------------------------------------------------

struct ChainBench : FtdiBench {
    // The TAP state is static and outlives a bench: the connect test leaves it in reset and the
    // IDCODE scan in Shift-DR. Setting it here keeps the chain tests independent of the order they
    // run in.
    ChainBench() : FtdiBench(D2XX_TYPE_2232H, 0x0403, 0x6010, 1) { Ftdi_driver::Set_Tap_State(JTAG_IDLE); }
    // One scan's replies: the 32 bytes of the IR fill, then the words read out of Shift-DR.
    void Scan(const std::vector<std::uint32_t>& words) {
        fake.Reply(Bytes(32, 0xFF));
        for (std::uint32_t w : words) fake.Reply(Le(w));
    }
    // Four 0xFF bytes go out while four bytes are read. Once every TAP's register has been shifted
    // out, these ones come back, which is why 0xFFFFFFFF marks the end of the chain.
    std::size_t WordReads() { return Count(fake.written, {0x39, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}); }
};

TEST(FtdiOps, ChainScanCountsTapsUpToEight) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
        int taps;
    } cases[] = {
        {"two TAPs", {0x4BA00477, 0x10000001, 0xFFFFFFFF}, 2},
        {"nine TAPs", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF}, 8},
        {"no TAP", {0xFFFFFFFF}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainBench b;
        // A leftover count that a scan finding no TAP must leave alone, while the caller's n still
        // becomes 0.
        b.d()->NumTAPs = 5;
        b.Scan(c.words);
        std::uint8_t n = 0xEE;
        ASSERT_EQ(ProbeFTDI_CoreConfig(b.d(), &n), STATUS_OK);
        EXPECT_EQ(n, c.taps);
        EXPECT_EQ(b.d()->NumTAPs, c.taps ? c.taps : 5);
        EXPECT_EQ(b.d()->CoresConfigured, c.taps ? 1 : 0);
        // The end marker costs one more read than there are TAPs: two TAPs take 3 reads and an
        // empty chain takes 1. With nine TAPs the scan stops after 8 reads and never reaches the
        // marker.
        EXPECT_EQ(b.WordReads(), static_cast<std::size_t>(std::min(c.taps + 1, 8)));
        // Each command carries 0x0F + 1 = 16 bytes, so two of them make the 32 bytes that Scan
        // answers.
        EXPECT_EQ(Count(b.fake.written, {0x39, 0x0F, 0x00}), 2u);  // 256 ones into the IR chain
        EXPECT_EQ(Ftdi_driver::Tap_State(), JTAG_IDLE);
    }
}

TEST(FtdiOps, IdcodeScanFillsTheTapTable) {
    ChainBench b;
    b.Scan({0x4BA00477, 0x10000001, 0xFFFFFFFF});
    std::uint8_t n = 0;
    std::uint32_t ids[8] = {};
    ASSERT_EQ(ProbeFTDI_TAPReadIDCodes(b.d(), &n, ids), STATUS_OK);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ids[0], 0x4BA00477u);
    EXPECT_EQ(ids[1], 0x10000001u);
    EXPECT_EQ(b.rec().tap_count, 2);
    const Ftdi_tap& t0 = b.rec().taps[0];
    const Ftdi_tap& t1 = b.rec().taps[1];
    EXPECT_EQ(t0.idcode, 0x4BA00477u);
    // The IR length follows from the IDCODE: 0x4BA00477 is given 4, while 0x10000001 below gets 0.
    EXPECT_EQ(t0.ir_len, 4);
    EXPECT_EQ(t0.ir_before, 0);
    EXPECT_EQ(t0.taps_before, 0);
    // One TAP follows, but its IR length is 0, so the sum of the lengths after this one stays 0
    // although taps_after is 1.
    EXPECT_EQ(t0.ir_after, 0);
    EXPECT_EQ(t0.taps_after, 1);
    EXPECT_EQ(t1.idcode, 0x10000001u);
    EXPECT_EQ(t1.index, 1);
    EXPECT_EQ(t1.ir_len, 0);
    EXPECT_EQ(t1.ir_before, 4);
    EXPECT_EQ(t1.taps_before, 1);
    EXPECT_EQ(t1.ir_after, 0);
    EXPECT_EQ(t1.taps_after, 0);
    // Unlike ProbeFTDI_CoreConfig, which returns to idle, this scan ends in Shift-DR, and later
    // code has to start from there.
    EXPECT_EQ(Ftdi_driver::Tap_State(), JTAG_SHIFT_DR);
}

TEST(FtdiOps, IdcodeScanOfAllZerosIsTriedThreeTimes) {
    ChainBench b;
    // Zeros are not the end marker, so each try reads all eight words; fewer scripted words would
    // leave a try without replies.
    for (int i = 0; i < 3; ++i) b.Scan(std::vector<std::uint32_t>(8, 0));
    std::uint8_t n = 0xEE;
    std::uint32_t ids[8] = {};
    EXPECT_EQ(ProbeFTDI_TAPReadIDCodes(b.d(), &n, ids), STATUS_FAIL);
    EXPECT_EQ(n, 0);
    // Three tries with two fill commands each. Together with the empty reply queue below, this
    // shows that there is no fourth try.
    EXPECT_EQ(Count(b.fake.written, {0x39, 0x0F, 0x00}), 6u);
    EXPECT_TRUE(b.fake.rx.empty());
}

TEST(FtdiOps, ScanEndsAtAFailedIdcodeRead) {
    // The second word read fails: neither scan may count the word left in the buffer.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "TAP table" : "chain");
        ChainBench b;
        b.d()->NumTAPs = 3;
        b.d()->CoresConfigured = 0;
        b.Scan({0x4BA00477});
        int word_reads = 0;
        // The hook runs on each write and fails the read that follows the second word request. The
        // IR fill has 0x0F where the pattern has 0x03, so it is not counted.
        b.fake.on_write = [&](const Bytes& w) {
            if (Count(w, {0x39, 0x03, 0x00}) && ++word_reads == 2) b.fake.status[D2xxFake::Read] = D2XX_IO_ERROR;
        };
        std::uint8_t n = 0xEE;
        std::uint32_t ids[8] = {};
        pellow_status_t st = table ? ProbeFTDI_TAPReadIDCodes(b.d(), &n, ids) : ProbeFTDI_CoreConfig(b.d(), &n);
        EXPECT_EQ(st, STATUS_HWIF_TRANSFER_ERROR);
        // The first word was a valid IDCODE, yet nothing is reported: a failed scan gives 0 and
        // leaves the descriptor's own count as it was.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(b.d()->NumTAPs, 3);
        EXPECT_EQ(b.d()->CoresConfigured, 0);
        // A transfer error ends the scan at once, whereas a scan of all zeros is repeated.
        EXPECT_EQ(word_reads, 2);
    }
}

// ---- sticky errors and repeated transfers -----------------------------------------------------

TEST(FtdiOps, ClearErrorsReadsOnceWhenHealthyAndClearsStickyBits) {
    struct Case {
        std::uint32_t ctrl, after;
        bool clears;
    } cases[] = {
        {0xF0000040, 0xF0000040, false},
        {0xF0000062, 0xF0000040, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ctrl);
        FtdiBench b;
        b.fake.Reply(SwdReply(c.ctrl));
        // The second reply answers the read after the clear. A healthy 0xF0000040 must be reported
        // as both before and after from a single read.
        if (c.clears) b.fake.Reply(SwdReply(c.after));
        std::uint32_t before = 0, after = 0;
        ASSERT_EQ(ProbeFTDI_CMClearErrors(b.d(), 0, &before, &after), STATUS_OK);
        EXPECT_EQ(before, c.ctrl);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(SwdRequests(b.fake.written, kReadCtrl), c.clears ? 2u : 1u);
        // 0xF0000062 and 0xF0000040 differ in bits 1 and 5, and both are set in the 0xB2 written.
        // The healthy case expects no write at all.
        EXPECT_EQ(SwdWrites(b.fake.written, kWriteCtrl), c.clears ? std::vector<std::uint32_t>{0xB2}
                                                                   : std::vector<std::uint32_t>{});
        EXPECT_EQ(SwdRequests(b.fake.written, kWriteSelect), 0u);
    }
}

TEST(FtdiOps, ClearErrorsReportsADpThatDoesNotPowerUp) {
    FtdiBench b;
    // The replies must be queued in this order, because the fake hands them out as one stream:
    // failed read, IDCODE and its parity byte from the reconnect, then the power state.
    b.fake.Reply(SwdReply(0xFFFFFFFF));  // no DP answers: reconnect
    b.fake.Reply(Le(0x2BA01477));        // the reconnect's IDCODE
    b.fake.Reply({0x00});
    b.fake.Reply(SwdReply(0x00000000));  // CTRL/STAT after the power-up request
    std::uint32_t before = 0, after = 0;
    EXPECT_EQ(ProbeFTDI_CMClearErrors(b.d(), 0, &before, &after), CORE_NO_POWER);
    EXPECT_EQ(SwdWrites(b.fake.written, Swd_Request(1, 1, 0)), std::vector<std::uint32_t>{0x1F});
    // The power-up request, and no sticky clear built on the failed read's value.
    EXPECT_EQ(SwdWrites(b.fake.written, kWriteCtrl), std::vector<std::uint32_t>{0x50000F00});
    // All replies are used up, so the result rests on the status read after the power-up request
    // and not on the earlier failed read.
    EXPECT_TRUE(b.fake.rx.empty());
}

TEST(FtdiOps, ChainScanWithoutADriverObject) {
    // Built by hand instead of through FtdiBench so that no driver object belongs to it, though it
    // claims to be connected.
    t_pellow_ProbeDescriptor d{};
    d.WireConnected = 1;
    d.WireProtocol = 1;
    std::uint8_t n = 0xEE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ProbeFTDI_CoreConfig(&d, &n), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Ws: pellow FTDI - Fatal error - FTDI library absent when configuring core\n");
    EXPECT_EQ(n, 0);
}

TEST(FtdiOps, RepeatedReadMakesOneMoreTransferThanWords) {
    FtdiBench b;
    // AP reads are posted: each returns the result of the one before. The first reply, 0xAAAAAAAA,
    // is therefore stale and must be dropped, and the third word is fetched by one final RDBUFF
    // read, giving three DRW requests and four replies.
    for (std::uint32_t v : {0xAAAAAAAAu, 0x11111111u, 0x22222222u, 0x33333333u}) b.fake.Reply(SwdReply(v));
    std::uint32_t w[3] = {};
    ASSERT_EQ(ProbeFTDI_CMRepeatReadDPAP(b.d(), 0, 3, PELLOW_REG_AP_DRW_R, w), STATUS_OK);
    EXPECT_EQ(w[0], 0x11111111u);
    EXPECT_EQ(w[1], 0x22222222u);
    EXPECT_EQ(w[2], 0x33333333u);
    EXPECT_EQ(SwdRequests(b.fake.written, kReadDrw), 3u);
    EXPECT_EQ(SwdRequests(b.fake.written, kReadRdbuff), 1u);
    // Reads still pending would hold pointers into w, which goes out of scope with the test.
    EXPECT_EQ(b.rec().pending_entries, 0);
}

TEST(FtdiOps, RepeatedTransfersTakeOnlyTheDataRegister) {
    FtdiBench b;
    std::uint32_t w[2] = {1, 2};
    EXPECT_EQ(ProbeFTDI_CMRepeatReadDPAP(b.d(), 0, 2, PELLOW_REG_AP_08_R, w), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(ProbeFTDI_CMRepeatReadDPAP(b.d(), 0, 0, PELLOW_REG_AP_DRW_R, w), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(ProbeFTDI_CMRepeatWriteDPAP(b.d(), 0, 2, PELLOW_REG_AP_DRW_R, w), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(ProbeFTDI_CMRepeatWriteDPAP(b.d(), 0, 0, PELLOW_REG_AP_DRW_W, w), STATUS_API_INVALID_PARAMETER);
    // The four refusals cover a register other than DRW, a zero count for either direction and a
    // read register given to the write call. All are decided before any byte is sent.
    EXPECT_TRUE(b.fake.writes.empty());
    ASSERT_EQ(ProbeFTDI_CMRepeatWriteDPAP(b.d(), 0, 2, PELLOW_REG_AP_DRW_W, w), STATUS_OK);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside {1,
    // 2}.
    EXPECT_EQ(SwdWrites(b.fake.written, Swd_Request(0, 1, 3)), (std::vector<std::uint32_t>{1, 2}));
}

// ---- transfer queue -------------------------------------------------------------------------

struct QueueBench : FtdiBench {
    XferQueueStore_t* store = XferQueue_ForProbe(1);
    QueueBench() { XferQueue_Init(store); }
    ~QueueBench() { XferQueue_Destroy(store); }
    // An ASSERT in a helper returns only from the helper; the test goes on after a failed push,
    // with the failure recorded.
    void Read(std::uint8_t reg) { ASSERT_EQ(XferQueue_Push(store, reg, 0, XFERQUEUE_READ_PLACEHOLDER), 0); }
    void Write(std::uint8_t reg, std::uint32_t v) { ASSERT_EQ(XferQueue_Push(store, reg, 1, v), 0); }
    std::uint32_t Queued() { return XferQueue_CurrentSlot(store)->entries; }
};

TEST(FtdiOps, QueueSelectsTheCoreOnceAndReturnsReadValues) {
    QueueBench q;
    q.d()->SelectedDAP = 0;
    q.Write(PELLOW_REG_AP_CSW_W, 0x23000002);
    q.Read(PELLOW_REG_AP_DRW_R);
    q.Read(PELLOW_REG_DP_CTRLSTAT_R);
    // Three replies serve two queued reads: the DRW read first returns a stale word, its real
    // value comes with the next transfer, and CTRL/STAT answers directly. The CSW write needs no
    // scripted reply.
    for (std::uint32_t v : {0xAAAAAAAAu, 0x12345678u, 0xF0000040u}) q.fake.Reply(SwdReply(v));
    std::uint32_t words[4] = {}, n = 0;
    ASSERT_EQ(ProbeFTDI_CMStartTransfers(q.d(), 1, words, 4, &n), STATUS_OK);
    // Counts the read results stored, not the three requests queued.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(words[0], 0x12345678u);
    EXPECT_EQ(words[1], 0xF0000040u);
    // The core number goes into the top byte, so core 1 gives 0x01000000. One SELECT write serves
    // the whole queue.
    EXPECT_EQ(SwdWrites(q.fake.written, kWriteSelect), std::vector<std::uint32_t>{0x01000000});
    EXPECT_EQ(SwdWrites(q.fake.written, Swd_Request(0, 1, 0)), std::vector<std::uint32_t>{0x23000002});
    EXPECT_EQ(q.d()->SelectedDAP, 1);
    EXPECT_EQ(q.Queued(), 0u);
    EXPECT_TRUE(q.fake.rx.empty());
}

TEST(FtdiOps, QueueStopsAtTheResultCapacityAndKeepsTheRest) {
    QueueBench q;
    for (int i = 0; i < 3; ++i) q.Read(PELLOW_REG_DP_CTRLSTAT_R);
    q.Write(PELLOW_REG_DP_SELECT_W, 0);
    for (std::uint32_t v : {1u, 2u}) q.fake.Reply(SwdReply(v));
    // The capacity passed below is 2, so the third element is a guard that must keep its value.
    std::uint32_t words[3] = {0, 0, 0xCAFE}, n = 0;
    EXPECT_EQ(ProbeFTDI_CMStartTransfers(q.d(), 0, words, 2, &n), STATUS_API_INVALID_BUFFER_SIZE);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 0xCAFEu);
    // The third read and the SELECT write remain. The read that found no room was not sent, so it
    // can run later without its value being lost.
    EXPECT_EQ(q.Queued(), 2u);
    EXPECT_EQ(SwdRequests(q.fake.written, kReadCtrl), 2u);
    // The rest runs on the next call.
    q.fake.Reply(SwdReply(3));
    ASSERT_EQ(ProbeFTDI_CMStartTransfers(q.d(), 0, words, 3, &n), STATUS_OK);
    EXPECT_EQ(n, 1u);
    // Results start again at index 0 on each call; a caller must take the earlier words before
    // reusing the array.
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(q.Queued(), 0u);
    // The only SELECT write over both calls is the queued one, carrying 0.
    EXPECT_EQ(SwdWrites(q.fake.written, kWriteSelect), std::vector<std::uint32_t>{0});
}

TEST(FtdiOps, QueueRefusals) {
    {
        FtdiBench b;  // no queue for this thread
        // The queue is initialised but nothing is pushed to it, so the runner finds no entries
        // that belong to this thread.
        XferQueue_Init(XferQueue_ForProbe(1));
        std::uint32_t w[1], n = 9;
        EXPECT_EQ(ProbeFTDI_CMStartTransfers(b.d(), 0, w, 1, &n), CORE_INVALIDINDEX);
        EXPECT_EQ(n, 0u);
    }
    {
        QueueBench q;
        q.Read(PELLOW_REG_DP_CTRLSTAT_R);
        // Pushing accepts the unknown request; it is refused only when the runner reaches it.
        q.Read(0x42);
        q.fake.Reply(SwdReply(7));
        std::uint32_t w[2] = {}, n = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ProbeFTDI_CMStartTransfers(q.d(), 0, w, 2, &n), STATUS_API_FATAL_ERROR);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ProbeFTDI_CMStartTransfers: Fatal error - queued request was 0x42\n");
        // The read before it was completed, not left pointing at the caller's words.
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(w[0], 7u);
        EXPECT_EQ(q.rec().pending_entries, 0);
    }
}

// ---- the probe API's table -------------------------------------------------------------------

TEST(FtdiOps, ApiRegisterWriteGoesOutAtOnce) {
    FtdiBench b;
    const pellow_Driver_t* drv = pellow_DriverFor(b.d());
    ASSERT_EQ(drv, &pellow_DriverFTDI);
    ASSERT_EQ(drv->CMWriteDPAP(b.d(), 0, PELLOW_REG_DP_SELECT_W, 0x020000F0), STATUS_OK);
    EXPECT_EQ(SwdWrites(b.fake.written, kWriteSelect), std::vector<std::uint32_t>{0x020000F0});
    // The write has left the output buffer by the time the call returns, without a later read or
    // flush to push it out.
    EXPECT_EQ(b.rec().pending_out, 0);
}

}  // namespace

// The MEM-AP layer against an in-process probe interface: which CSW values and repeated
// runs each transfer sends, the word batch and its limit, the overrun re-issue, faults and
// their addresses, verify events, banked pairs, and the AP scan and power-up at connect.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stub_base/options.h"
#include "memap/fake_emu.h"
#include "processor/probe_status.h"

namespace {

// A layer already connected to a fake probe, with a log that holds only what the test itself
// causes. emu must stay declared before mem, because members are built in that order and mem takes
// the pointer.
struct Connected {
    FakeEmu* emu = new FakeEmu;
    TestMemAp mem{emu};
    // Connects first and sets mode and stride afterwards, so the test's own values are the ones in
    // force. The log is cleared last to drop the traffic of the connect. EXPECT is used because
    // fatal asserts cannot be used in a constructor.
    Connected(std::uint32_t stride = 4096) {
        int count = 0;
        EXPECT_EQ(mem.MemConnect(0, -2, &count), nullptr);
        mem.access_mode = Mem_ap::ACCESS_SIZED;
        mem.stride = stride;
        emu->log.clear();
    }
    // Low six bits of every CSW value written, in order.
    std::vector<std::uint32_t> Csw() const {
        // AP0 is the CSW register. The low three bits kept here give the item size and bits 4 and
        // 5 the address increment, so "AP0 0x63000012" becomes 0x12: word size with single
        // increment.
        std::vector<std::uint32_t> out;
        for (const std::string& s : emu->With("AP0 ")) {
            const std::uint32_t v = std::stoul(s.substr(4), nullptr, 16);
            out.push_back(v & 0x3F);
        }
        return out;
    }
    std::vector<std::string> Runs() const {
        // Collects reads and writes in one list so that their order is kept. Runs short enough for
        // the transfer queue do not appear here, so an empty list means that no repeated transfer
        // was used.
        std::vector<std::string> out;
        for (const std::string& s : emu->log)
            if (s.rfind("RR ", 0) == 0 || s.rfind("RW ", 0) == 0) out.push_back(s);
        return out;
    }
};

// The same seed gives the same memory contents, so a failing case can be repeated exactly.
void Fill(FakeEmu* emu, unsigned seed) {
    std::mt19937 rng(seed);
    for (auto& b : emu->ram) b = static_cast<std::uint8_t>(rng());
}

TEST(MemAlignment, SizesAndAddresses) {
    struct Case { std::uint32_t address; unsigned size; bool ok; } cases[] = {
        {0x1001, 1, true}, {0x1002, 2, true}, {0x1001, 2, false}, {0x1004, 4, true},
        {0x1002, 4, false}, {0x1000, 3, false}, {0x1000, 8, false}, {0x1000, 0, false},
    };
    // A size has to be 1, 2 or 4 and has to divide the address. Sizes 0, 3 and 8 are refused even
    // at 0x1000, so the size is checked on its own and not only against the address.
    for (const Case& c : cases)
        EXPECT_EQ(mem_check_alignment(c.address, c.size), c.ok ? nullptr : MEM_ERR_ALIGNMENT)
            << std::hex << c.address << " size " << c.size;
}

TEST(MemCsw, EveryTransferKindWritesItsCswWithTheProtectionBits) {
    // In the expected values the last digit is the size, 0 for bytes, 1 for halfwords and 2 for
    // words, and the digit before it is the increment: 0 none, 1 single, 2 packed. So 0x21 means
    // packed halfwords. Block writes list a final 0x02 because they set CSW back to plain words.
    struct Case {
        const char* what;
        bool packed;
        std::vector<std::uint32_t> csw;
        void (*run)(Mem_ap& m);
    } cases[] = {
        {"single word", true, {0x02}, [](Mem_ap& m) { m.MemWriteWord(0x20000000, 1); m.MemFlush(nullptr); }},
        {"word block read", true, {0x12}, [](Mem_ap& m) { std::uint32_t w[4]; m.MemRead(0x20000000, 4, 4, w); }},
        {"word block write", true, {0x12, 0x02},
         [](Mem_ap& m) { std::uint32_t w[4] = {}; m.MemWrite(0x20000000, 4, 4, w, true); }},
        {"word write without increment", true, {0x02, 0x02},
         [](Mem_ap& m) { std::uint32_t w[4] = {}; m.MemWrite(0x20000000, 4, 4, w, false); }},
        {"packed bytes", true, {0x20}, [](Mem_ap& m) { std::uint8_t b[8]; m.MemRead(0x20000000, 8, 1, b); }},
        {"packed halfwords", true, {0x21},
         [](Mem_ap& m) { std::uint16_t h[4]; m.MemRead(0x20000000, 4, 2, h); }},
        {"byte lanes", false, {0x10}, [](Mem_ap& m) { std::uint8_t b[8]; m.MemRead(0x20000000, 8, 1, b); }},
        {"halfword lanes", false, {0x11},
         [](Mem_ap& m) { std::uint16_t h[4]; m.MemRead(0x20000000, 4, 2, h); }},
        {"bytes to one address", false, {0x00, 0x02},
         [](Mem_ap& m) { std::uint8_t b[3] = {}; m.MemWrite(0x20000000, 3, 1, b, false); }},
        {"halfwords to one address", true, {0x01, 0x02},
         [](Mem_ap& m) { std::uint16_t h[3] = {}; m.MemWrite(0x20000000, 3, 2, h, false); }},
        // A read leaves CSW as it set it; the next single word sets its size again.
        {"single word after halfwords", true, {0x21, 0x02},
         [](Mem_ap& m) {
             // The halfword read leaves 0x21 behind. Without a new CSW value the word write after
             // it would go out as packed halfwords, so 0x02 has to follow.
             std::uint16_t h[4];
             m.MemRead(0x20000000, 4, 2, h);
             m.MemWriteWord(0x20000000, 1);
             m.MemFlush(nullptr);
         }},
        {"banked pair", true, {0x02},
         [](Mem_ap& m) { std::uint32_t s = 1, v = 0; m.MemReadBanked(0xE000EDF0, 1, &s, &v, true); }},
    };
    for (const Case& c : cases) {
        // Each case gets its own connection, so the CSW value one case leaves behind cannot change
        // the list of the next.
        Connected t;
        t.emu->packed = c.packed;
        // TAR starts at 0, which is none of the addresses the cases use.
        t.emu->aps[0].tar = 0;
        ASSERT_EQ(t.mem.csw_prot, 0x63000000u);
        c.run(t.mem);
        t.emu->EmuStartTransfers(true);  // writes still queued run with the next batch
        EXPECT_EQ(t.Csw(), c.csw) << c.what;
        // The top byte has to be 0x63 in each CSW write, not just the first: the register is
        // written whole, so a value without these bits would drop the protection setting.
        for (const std::string& s : t.emu->With("AP0 "))
            EXPECT_EQ(std::stoul(s.substr(4), nullptr, 16) & 0xFF000000u, 0x63000000u) << c.what << ": " << s;
    }
}

TEST(MemRuns, RepeatedTransfersNeverCrossTheStride) {
    // The first run ends at the next boundary. At 0x20000200 with stride 1024, 512 bytes or 128
    // words remain, which leaves 172 of the 300. In word-only mode a run also stops after 256
    // words although the stride is 4096, hence 256 and 44.
    struct Case {
        int mode;
        std::uint32_t stride, address;
        std::uint16_t words;
        std::vector<std::string> runs;
    } cases[] = {
        {Mem_ap::ACCESS_SIZED, 1024, 0x20000200, 300, {"RR 128", "RR 172"}},
        {Mem_ap::ACCESS_SIZED, 4096, 0x20000200, 300, {"RR 300"}},
        {Mem_ap::ACCESS_SIZED, 4096, 0x20000000, 2000, {"RR 1024", "RR 976"}},
        {Mem_ap::ACCESS_SIZED, 4096, 0x20000FC0, 32, {"RR 16", "RR 16"}},
        {Mem_ap::ACCESS_WORD_ONLY, 4096, 0x20000000, 300, {"RR 256", "RR 44"}},
        {Mem_ap::ACCESS_WORD_ONLY, 1024, 0x20000300, 300, {"RR 64", "RR 236"}},
    };
    for (const Case& c : cases) {
        Connected t(c.stride);
        t.mem.access_mode = c.mode;
        Fill(t.emu, c.address);
        std::vector<std::uint32_t> got(c.words);
        ASSERT_EQ(t.mem.MemRead(c.address, c.words, 4, got.data()), nullptr);
        EXPECT_EQ(t.Runs(), c.runs) << std::hex << c.address;
        // The data is compared as well as the run lengths, because a run that restarted at a wrong
        // address would have the right length and the wrong words.
        for (unsigned i = 0; i < c.words; ++i) ASSERT_EQ(got[i], t.emu->Word(c.address + 4 * i)) << i;
    }
    // Short runs go on the transfer queue behind their TAR write, still cut at the stride.
    for (int mode : {Mem_ap::ACCESS_SIZED, Mem_ap::ACCESS_WORD_ONLY}) {
        // Eight words from 0x20000FF0 split into four before the 4 KB boundary and four after it.
        // Both parts are queued, while the runs of 16 words in the table above are sent as
        // repeated reads.
        Connected t(4096);
        t.mem.access_mode = mode;
        Fill(t.emu, 0x20000FF0);
        std::uint32_t got[8] = {};
        ASSERT_EQ(t.mem.MemRead(0x20000FF0, 8, 4, got), nullptr);
        EXPECT_TRUE(t.Runs().empty()) << ::testing::PrintToString(t.Runs());
        EXPECT_EQ(t.emu->With("AP4 "), (std::vector<std::string>{"AP4 0x20000FF0", "AP4 0x20001000"})) << mode;
        for (unsigned i = 0; i < 8; ++i) ASSERT_EQ(got[i], t.emu->Word(0x20000FF0 + 4 * i)) << i;
    }
}

TEST(MemRuns, WriteWithoutIncrementAtTheLastWordOfABlockGoesOneWordPerRun) {
    for (int mode : {Mem_ap::ACCESS_SIZED, Mem_ap::ACCESS_WORD_ONLY}) {
        Connected t(1024);
        t.mem.access_mode = mode;
        // This is the last word below the 1 KB boundary at 0x20000400, so a run that starts here
        // has room for one word only, even though the address is not meant to move.
        const std::uint32_t fifo = 0x200003FC;
        std::uint32_t words[5] = {11, 22, 33, 44, 55};
        ASSERT_EQ(t.mem.MemWrite(fifo, 5, 4, words, false), nullptr);
        // Each one-word run is a TAR write and one queued DRW write.
        EXPECT_TRUE(t.Runs().empty()) << mode;
        EXPECT_EQ(t.emu->With("AP4 "), std::vector<std::string>(5, "AP4 0x200003FC")) << mode;
        EXPECT_EQ(t.emu->Word(fifo), 55u);
        // Memory is not filled in this test, so a zero in the next word means that none of the
        // five values strayed into it.
        EXPECT_EQ(t.emu->Word(fifo + 4), 0u);
    }
}

TEST(MemRuns, BytesToOneAddressLandInThatAddressLane) {
    Connected t;
    std::uint8_t bytes[3] = {0xA1, 0xB2, 0xC3};
    // All three bytes go to offset 0x102, so the last one, 0xC3, remains. In a word access that
    // address belongs to bits 16 to 23, and a value in the wrong lane would appear in one of the
    // neighbours checked below.
    ASSERT_EQ(t.mem.MemWrite(0x20000102, 3, 1, bytes, false), nullptr);
    EXPECT_EQ(t.emu->ram[0x102], 0xC3);
    EXPECT_EQ(t.emu->ram[0x101], 0);
    EXPECT_EQ(t.emu->ram[0x103], 0);
    EXPECT_EQ(t.emu->ram[0x104], 0);
}

// Random blocks of every item size, alignment and access form against the fake's memory.
TEST(MemRoundTrip, RandomBlocksReadBackAsWritten) {
    std::mt19937 rng(7);
    for (int mode : {Mem_ap::ACCESS_SIZED, Mem_ap::ACCESS_WORD_ONLY})
        for (bool packed : {true, false})
            for (unsigned size : {1u, 2u, 4u})
                for (std::uint32_t align = 0; align < 4; align += size) {
                    // A fresh connection per combination, 28 in all. The stride of 1024 makes the
                    // longer blocks cross boundaries, since they can reach 2800 bytes.
                    Connected t(1024);
                    t.mem.access_mode = mode;
                    t.emu->packed = packed;
                    Fill(t.emu, align * 16 + size);
                    // Keeps a copy of the whole memory, so the checks at the end cover every byte
                    // outside the block and not just its neighbours.
                    const std::vector<std::uint8_t> before = t.emu->ram;
                    const std::uint16_t count = static_cast<std::uint16_t>(1 + rng() % 700);
                    // The highest start is offset 0xBFFF, and the longest block adds 700 words or
                    // 2800 bytes, so the block always ends below the limit of the fake's memory at
                    // offset 0x10000.
                    const std::uint32_t address = 0x20000000 + (rng() % 0x3000) * 4 + align;
                    std::vector<std::uint8_t> data(count * size), back(count * size);
                    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " packed " << packed << " size " << size
                                                    << " at " << std::hex << address << std::dec << " x" << count);
                    ASSERT_EQ(t.mem.MemWrite(address, count, static_cast<std::uint8_t>(size), data.data(), true), nullptr);
                    ASSERT_EQ(t.mem.MemRead(address, count, static_cast<std::uint8_t>(size), back.data()), nullptr);
                    EXPECT_EQ(back, data);
                    const std::uint32_t off = address - FakeEmu::RAM_BASE;
                    // Looks straight into the fake's memory, independently of the read path, and
                    // then compares what lies before and after the block with the copy.
                    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.emu->ram.begin() + off));
                    EXPECT_TRUE(std::equal(before.begin(), before.begin() + off, t.emu->ram.begin()));
                    EXPECT_TRUE(std::equal(before.begin() + off + data.size(), before.end(),
                                           t.emu->ram.begin() + off + data.size()));
                }
}

TEST(MemRead, SixBytesFromTheLastByteOfAWord) {
    Connected t;
    Fill(t.emu, 3);
    std::uint8_t got[6] = {};
    ASSERT_EQ(t.mem.MemRead(0x20000013, 6, 1, got), nullptr);
    // The bytes asked for are offsets 0x13 to 0x18: one from the word at 0x10, four from the word
    // at 0x14 and one from the word at 0x18. The unused bytes of the outer words must not reach
    // the caller.
    EXPECT_TRUE(std::equal(got, got + 6, t.emu->ram.begin() + 0x13));
    // Head word, one body word, tail word: three packed single-word runs, each a TAR write
    // and a queued DRW read.
    EXPECT_TRUE(t.Runs().empty());
    EXPECT_EQ(t.emu->With("AP4 "), (std::vector<std::string>{"AP4 0x20000010", "AP4 0x20000014", "AP4 0x20000018"}));
}

TEST(MemRead, FourBytesAcrossAWordBoundaryGoInOneBatch) {
    Connected t;
    Fill(t.emu, 5);
    std::uint16_t got[2] = {};
    // The halfwords at offsets 0x12 and 0x14 lie in two different words, so the layer fetches the
    // words at 0x10 and 0x14 and takes two bytes from each.
    ASSERT_EQ(t.mem.MemRead(0x20000012, 2, 2, got), nullptr);
    EXPECT_EQ(std::memcmp(got, t.emu->ram.data() + 0x12, 4), 0);
    // A single start shows that both words travelled together. Reading them one after the other
    // would return the same data but take two rounds.
    EXPECT_EQ(t.emu->Count("START"), 1);
    EXPECT_EQ(t.emu->With("AP4 "), (std::vector<std::string>{"AP4 0x20000010", "AP4 0x20000014"}));
    // The second word unmapped: the error names it, as a read word by word would.
    errmsg_t e = t.mem.MemRead(0x2000FFFE, 2, 2, got);
    ASSERT_NE(e, nullptr);
    // Of the halfwords at 0x2000FFFE and 0x20010000 only the second is unmapped. Both are fetched
    // in one batch, yet the text has to name the word that failed.
    EXPECT_STREQ(e, "Em(12). Target rejected debug access at location 0x20010000");
}

TEST(MemBatch, TheTransferAfterAFullBatchIsRefusedAndNotQueued) {
    Connected t;
    for (std::uint32_t i = 0; i < Mem_ap::QUEUE_RECORDS; ++i)
        ASSERT_EQ(t.mem.MemWriteWord(0x20000000 + 4 * i, i + 1), nullptr) << i;
    // Taken when the batch is full, so the comparison after both refusals shows that neither the
    // write nor the read left anything in the probe's queue.
    const std::size_t queued = t.emu->pending.size();
    EXPECT_EQ(t.mem.MemWriteWord(0x20001000, 0xDEAD), MEM_ERR_OVERRUN);
    std::uint32_t v = 0;
    EXPECT_EQ(t.mem.MemReadWord(0x20000000, &v, false, nullptr), MEM_ERR_OVERRUN);
    EXPECT_EQ(t.emu->pending.size(), queued);
    std::uint8_t fault = 9;
    ASSERT_EQ(t.mem.MemFlush(&fault), nullptr);
    EXPECT_EQ(fault, 0);
    // Record 1023 went to offset 0xFFC with the value 1024, so the last accepted transfer did run.
    // The zero at 0x20001000 shows that the refused one did not.
    EXPECT_EQ(t.emu->Word(0x20000FFC), 1024u);
    EXPECT_EQ(t.emu->Word(0x20001000), 0u);
    // The next transfer opens a new batch.
    EXPECT_EQ(t.mem.MemWriteWord(0x20001000, 7), nullptr);
    // The flush resets the record count, so this write is the first record of a new batch and has
    // room for 1023 more behind it.
    EXPECT_EQ(t.mem.queue.count, 1u);
}

TEST(MemBatch, ReadsArriveAtTheFlush) {
    Connected t;
    Fill(t.emu, 5);
    std::uint32_t a = 0, b = 0;
    ASSERT_EQ(t.mem.MemReadWord(0x20000040, &a, false, nullptr), nullptr);
    ASSERT_EQ(t.mem.MemWriteWord(0x20000044, 0x12345678), nullptr);
    ASSERT_EQ(t.mem.MemReadWord(0x20000044, &b, false, nullptr), nullptr);
    // The read is only queued and a still has its old value. The caller therefore has to keep the
    // variable alive until the flush and must not use it earlier.
    EXPECT_EQ(a, 0u);
    ASSERT_EQ(t.mem.MemFlush(nullptr), nullptr);
    EXPECT_EQ(a, t.emu->Word(0x20000040));
    // A read queued behind a write to the same address sees the new value, because the batch runs
    // in the order in which it was filled.
    EXPECT_EQ(b, 0x12345678u);
    EXPECT_EQ(t.mem.batch_state, 0);
}

TEST(MemBatch, AnOverrunIsReissuedUntilClean) {
    // The layer re-issues a batch up to 8 times. Three overruns need 3 retries and then succeed;
    // nine use up the first attempt and all 8 retries. After that the outcome depends on whether
    // the caller passed a fault flag.
    struct Case { int overruns; bool with_fault; bool ok; int retries; } cases[] = {
        {1, true, true, 1}, {3, false, true, 3}, {9, true, false, 8}, {9, false, false, 8},
    };
    for (const Case& c : cases) {
        Connected t;
        Fill(t.emu, 9);
        std::uint32_t got[3] = {};
        ASSERT_EQ(t.mem.MemWriteWord(0x20000100, 0xAAAA0001), nullptr);
        ASSERT_EQ(t.mem.MemReadWord(0x20000104, &got[0], false, nullptr), nullptr);
        ASSERT_EQ(t.mem.MemWriteWord(0x20000108, 0xAAAA0003), nullptr);
        ASSERT_EQ(t.mem.MemReadWord(0x20000108, &got[1], false, nullptr), nullptr);
        ASSERT_EQ(t.mem.MemWriteWord(0x2000010C, 0xAAAA0004), nullptr);
        // Set only after the five transfers are queued, so the overruns hit the flush below and
        // nothing before it.
        t.emu->overrun_at = 4;
        t.emu->overrun_batches = c.overruns;
        std::uint8_t fault = 9;
        errmsg_t e = t.mem.MemFlush(c.with_fault ? &fault : nullptr);
        SCOPED_TRACE(c.overruns);
        EXPECT_EQ(t.mem.overrun_retries, c.retries);
        if (c.ok) {
            EXPECT_EQ(e, nullptr);
            if (c.with_fault) {
                EXPECT_EQ(fault, 0);
            }
            EXPECT_EQ(got[0], t.emu->Word(0x20000104));
            // This word was written earlier in the same batch, so a correct value shows that the
            // re-issue keeps writes and reads in their original order.
            EXPECT_EQ(got[1], 0xAAAA0003u);
            EXPECT_EQ(t.emu->Word(0x20000100), 0xAAAA0001u);
            EXPECT_EQ(t.emu->Word(0x2000010C), 0xAAAA0004u);
        } else if (c.with_fault) {
            // With a fault flag the call itself succeeds and the flag becomes 1, so a caller that
            // passes one has to test the flag and not just the returned message.
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(fault, 1);
        } else {
            ASSERT_NE(e, nullptr);
            // Without a flag the failure comes back as a message that names the last queued
            // record, here the write to 0x2000010C.
            EXPECT_STREQ(e, "Em(12). Target rejected debug access at location 0x2000010C");
        }
    }
}

TEST(MemBatch, AFaultingWordIsReportedAtTheLastRecord) {
    Connected t;
    ASSERT_EQ(t.mem.MemWriteWord(0x20000000, 1), nullptr);
    ASSERT_EQ(t.mem.MemWriteWord(0x30000000, 2), nullptr);  // unmapped
    ASSERT_EQ(t.mem.MemWriteWord(0x20000008, 3), nullptr);
    errmsg_t e = t.mem.MemFlush(nullptr);
    ASSERT_NE(e, nullptr);
    // The batch fails as a whole, so the text gives the address of its last record, 0x20000008,
    // although the unmapped word was 0x30000000. Callers cannot use it to locate the failing word.
    EXPECT_STREQ(e, "Em(12). Target rejected debug access at location 0x20000008");
    // The message is held in the layer's own buffer and not in a constant, so the pointer is good
    // only as long as the layer exists.
    EXPECT_EQ(e, t.mem.fault_text);

    ASSERT_EQ(t.mem.MemWriteWord(0x30000000, 2), nullptr);
    std::uint8_t fault = 0;
    EXPECT_EQ(t.mem.MemFlush(&fault), nullptr);
    EXPECT_EQ(fault, 1);
    // The error bits in the probe's control register are cleared even when the fault is reported
    // through the flag; sticky errors left set would make later transfers fail.
    EXPECT_EQ(t.emu->ctrl & DpAp_types::CS_ERROR_MASK, 0u);
}

TEST(MemRead, ABlockRunningIntoUnmappedMemoryNamesTheFirstUnmappedAddress) {
    Connected t;
    std::vector<std::uint8_t> buf(0x200);
    // Both sizes read 0x200 bytes from 0x2000FF00, and the first 0x100 of them are mapped. The
    // text has to give the boundary, 0x20010000, whatever the item size.
    for (unsigned size : {1u, 4u}) {
        errmsg_t e = t.mem.MemRead(0x2000FF00, static_cast<std::uint16_t>(0x200 / size), static_cast<std::uint8_t>(size),
                                   buf.data());
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, "Em(12). Target rejected debug access at location 0x20010000") << size;
    }
    // The layer's own refusals are passed on unchanged.
    EXPECT_EQ(t.mem.MemRead(0x20000002, 2, 4, buf.data()), MEM_ERR_ALIGNMENT);
    EXPECT_EQ(t.mem.MemWrite(0x20000001, 2, 2, buf.data(), true), MEM_ERR_ALIGNMENT);
}

struct Event {
    int code;
    std::uint32_t address;
    int value;
    int size;
};
std::vector<Event> events;
// Copies the value out of the pointer during the call, so the stored event does not depend on that
// memory afterwards.
void record_event(int code, std::uint32_t address, int* value, int size) {
    events.push_back(Event{code, address, *value, size});
}

TEST(MemVerify, OneDifferingByteRaisesOneEventAtThatByte) {
    Connected t;
    Fill(t.emu, 11);
    // Starts as an exact copy of the 50 bytes in the fake's memory at the odd offset 0x201, so the
    // flips below are the only differences.
    std::vector<std::uint8_t> expected(t.emu->ram.begin() + 0x201, t.emu->ram.begin() + 0x201 + 50);
    expected[17] ^= 0x5A;
    expected[30] ^= 0x01;  // only the first difference is reported
    events.clear();
    t.mem.MemSetEventCallback(record_event);
    // A difference is not an error for the caller: the result is null and the mismatch is told
    // through the callback alone.
    ASSERT_EQ(t.mem.MemVerify(0x20000201, 50, 1, expected.data()), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 17);
    EXPECT_EQ(events[0].address, 0x20000201u + 17);
    // The event carries the byte found in the target, not the expected one, and its address is the
    // start of the block plus the index 17.
    EXPECT_EQ(events[0].value, t.emu->ram[0x201 + 17]);
    EXPECT_EQ(events[0].size, 1);
    // The callback stays installed after an event, which the second verify below depends on:
    // without it an empty list would prove nothing.
    EXPECT_EQ(t.mem.event_callback, record_event);

    events.clear();
    // Applying the same XOR again restores both bytes, so this verify compares equal data.
    expected[17] ^= 0x5A;
    expected[30] ^= 0x01;
    ASSERT_EQ(t.mem.MemVerify(0x20000201, 50, 1, expected.data()), nullptr);
    EXPECT_TRUE(events.empty());
}

TEST(MemBanked, PairsGoThroughBd1AndBd2WithTarAtTheDebugBlock) {
    Connected t;
    const std::uint32_t selectors[2] = {0x10001, 0x10002};
    const std::uint32_t values[2] = {0xAB, 0xCD};
    ASSERT_EQ(t.mem.MemWriteBanked(0xE000EDF0, 2, selectors, values, true), nullptr);
    EXPECT_EQ(t.emu->With("AP4 "), std::vector<std::string>{"AP4 0xE000EDF0"});
    // Each value goes to BD2 before its selector goes to BD1. Writing the selector is what starts
    // the register transfer in the core, so the value has to be in place by then.
    EXPECT_EQ(t.emu->With("BD"), (std::vector<std::string>{"BD2 0xAB", "BD1 0x10001", "BD2 0xCD", "BD1 0x10002"}));
    // DP8 selects the AP register bank, and 0x10 is bank 1, where the banked data registers are.
    // With TAR at the start of the debug block they reach its words without further address
    // writes.
    EXPECT_EQ(t.emu->With("DP8 ").back(), "DP8 0x10");

    std::uint32_t got[2] = {};
    ASSERT_EQ(t.mem.MemReadBanked(0xE000EDF0, 2, selectors, got, true), nullptr);
    EXPECT_EQ(got[0], 0x1234u);
    EXPECT_EQ(got[1], 0x1234u);
}

TEST(MemSelected, NoTransferRunsWithoutASelectedMemAp) {
    FakeEmu* emu = new FakeEmu;
    // MemConnect is not called, so no AP is selected. Each call has to be refused before it
    // touches the probe, which the empty log and queue at the end confirm.
    TestMemAp mem(emu);
    std::uint32_t w = 0;
    EXPECT_EQ(mem.MemWriteWord(0x20000000, 1), MEM_ERR_NOT_SELECTED);
    EXPECT_EQ(mem.MemReadWord(0x20000000, &w, true, nullptr), MEM_ERR_NOT_SELECTED);
    EXPECT_EQ(mem.MemFlush(nullptr), MEM_ERR_NOT_SELECTED);
    EXPECT_EQ(mem.MemRead(0x20000000, 1, 4, &w), MEM_ERR_NOT_SELECTED);
    EXPECT_EQ(mem.MemWrite(0x20000000, 1, 4, &w, true), MEM_ERR_NOT_SELECTED);
    EXPECT_EQ(mem.MemVerify(0x20000000, 1, 4, &w), MEM_ERR_NOT_SELECTED);
    EXPECT_TRUE(emu->log.empty());
    EXPECT_TRUE(emu->pending.empty());
}

// ---- connect ----------------------------------------------------------------------------------

TEST(MemConnect, TheScanChoosesByCoreIndexOrTheFirstMemAp) {
    // Bits 13 to 16 of an IDR give the AP class. They are 8, a memory AP, in the first two values
    // and 0 in the third. An IDR of 0 means that there is no AP at that index.
    const std::uint32_t MEM = 0x24770011, APB = 0x04770002, DM = 0x002A0000, NONE = 0;
    // A core of -2 searches for the first MEM-AP, and count then covers every one found, so {DM,
    // MEM, APB} gives AP 1 and a count of 2. A core of 0 or more takes that index whatever its
    // class, and the count is 1.
    struct Case {
        std::vector<std::uint32_t> idrs;
        int core;
        errmsg_t result;
        std::uint32_t chosen;
        int count;
        bool selected;
    } cases[] = {
        {{MEM}, -2, nullptr, 0, 1, true},
        {{DM, MEM, APB}, -2, nullptr, 1, 2, true},
        {{DM, NONE, NONE, MEM}, -2, nullptr, 3, 1, true},
        {{NONE, NONE, NONE, NONE, MEM}, -2, MEM_ERR_NO_CORE_AP, 0, 0, false},  // IDR 0 at 3 ends the scan
        {{MEM, APB}, 1, nullptr, 1, 1, true},
        {{DM, MEM}, 0, nullptr, 0, 1, false},  // a NonMemAP connects but selects nothing
        {{MEM}, 2, MEM_ERR_NO_CORE_AP, 0, 0, false},
        {{DM}, -2, MEM_ERR_NO_CORE_AP, 0, 0, false},
    };
    for (const Case& c : cases) {
        FakeEmu* emu = new FakeEmu;
        // Removes the AP that the fake starts with, so the table alone decides what the scan
        // finds.
        emu->aps.clear();
        for (std::uint32_t idr : c.idrs) {
            FakeEmu::Ap ap;
            ap.idr = idr;
            // Each AP gets its index added to its base, so the check of ap_base below shows that
            // the base was read from the chosen AP and not from another.
            ap.base = 0xE00FF003 + static_cast<std::uint32_t>(emu->aps.size());
            emu->aps.push_back(ap);
        }
        emu->core_index = c.core;
        TestMemAp mem(emu);
        int count = -1;
        SCOPED_TRACE(testing::Message() << "core " << c.core << " APs " << c.idrs.size());
        EXPECT_EQ(mem.MemConnect(7, c.core, &count), c.result);
        EXPECT_EQ(mem.selected, c.selected);
        // After a failed connect there is no chosen AP, so the remaining fields of the case have
        // no meaning.
        if (c.result != nullptr) continue;
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(emu->ap_index, c.chosen);
        EXPECT_EQ(mem.ap_idr, c.idrs[c.chosen]);
        EXPECT_EQ(mem.ap_base, 0xE00FF003 + c.chosen);
        // The last core selection in the log has to match the choice, since the scan itself may
        // switch the probe to other APs on the way.
        EXPECT_EQ(emu->With("CORE ").back(), "CORE " + std::to_string(c.chosen));
        if (!c.selected) {
            std::uint32_t w;
            EXPECT_EQ(mem.MemRead(0x20000000, 1, 4, &w), MEM_ERR_NOT_SELECTED);
        }
    }
}

TEST(MemConnect, PowerUpIsAskedOnceAndCheckedAtOnce) {
    for (bool acks : {true, false}) {
        FakeEmu* emu = new FakeEmu;
        emu->power_acks = acks;
        TestMemAp mem(emu);
        EXPECT_EQ(mem.MemConnect(0, -2, nullptr), acks ? nullptr : MEM_ERR_NO_POWER);
        // 0x50000000 sets the request bits for system and debug power. The list holds one entry in
        // both rounds, so a missing acknowledge leads to an error and not to a second request.
        EXPECT_EQ(emu->With("DP4 "), std::vector<std::string>{"DP4 0x50000000"});
        EXPECT_EQ(mem.selected, acks);
    }
}

TEST(MemConnect, StickyErrorsAreClearedAndProbeStatesRefused) {
    FakeEmu* emu = new FakeEmu;
    // The top four bits are the two power requests with their acknowledges, so power is already up
    // and no request should be written. The sticky error bit is the only thing left for the
    // connect to clear.
    emu->ctrl = 0xF0000000 | DpAp_types::CS_STICKYERR;
    TestMemAp mem(emu);
    ASSERT_EQ(mem.MemConnect(0, -2, nullptr), nullptr);
    EXPECT_EQ(emu->Count("CLEAR"), 1);
    EXPECT_EQ(emu->Count("DP4 "), 0);  // already powered
    EXPECT_TRUE(mem.csw_shadow_read);
    EXPECT_TRUE(mem.device_enabled);

    struct Case { int state; errmsg_t text; } cases[] = {
        {DpAp_types::STATE_NOT_CONNECTED, EMU_ERR_NOT_CONNECTED},
        {DpAp_types::STATE_PROBE_CONNECTED, MEM_ERR_NOT_RESET},
        {DpAp_types::STATE_IN_ERROR, MEM_ERR_PROBE_IN_ERROR},
    };
    for (const Case& c : cases) {
        // The same layer is used again after a successful connect, so the state of the probe is
        // tested on each call and not just the first time.
        emu->state = c.state;
        EXPECT_EQ(mem.MemConnect(0, -2, nullptr), c.text);
    }
    emu->state = DpAp_types::STATE_WIRE_CONNECTED;
    // The word stays queued because it is not flushed. Connecting now could send it to a different
    // AP, so the call is refused while a batch is open.
    ASSERT_EQ(mem.MemWriteWord(0x20000000, 1), nullptr);
    EXPECT_EQ(mem.MemConnect(0, -2, nullptr), MEM_ERR_IN_PROGRESS);
}

TEST(MemConnect, ApLimitComesFromTheConfigurationWithin1To255) {
    // Values from 1 to 255 are taken as they are. Both 0 and 256 give 256, which covers every AP
    // index from 0 to 255.
    struct Case { std::uint32_t configured; int limit; } cases[] = {{0, 256}, {1, 1}, {255, 255}, {256, 256}, {7, 7}};
    for (const Case& c : cases) {
        Gdb_remote config;
        config.ap_index_limit = c.configured;
        TestMemAp mem(new FakeEmu, &config);
        EXPECT_EQ(mem.ap_limit, c.limit) << c.configured;
    }
}

TEST(MemConnect, ProtectionBitsTheApDropsAreLeftOut) {
    FakeEmu* emu = new FakeEmu;
    // The fake keeps only these bits of what is written. Of 0x63000000 that leaves 0x03000000, and
    // the layer has to adopt what it reads back.
    emu->aps[0].prot_mask = 0x03000000;
    TestMemAp mem(emu);
    ASSERT_EQ(mem.MemConnect(0, -2, nullptr), nullptr);
    EXPECT_EQ(mem.csw_prot, 0x03000000u);
    // Starts as true so that the false expected below must come from the call. It says whether the
    // AP kept all the bits that were asked for.
    bool kept = true;
    ASSERT_EQ(mem.MemProbeCswProt(&kept), nullptr);
    EXPECT_FALSE(kept);
    emu->aps[0].prot_mask = 0x7F000000;
    ASSERT_EQ(mem.MemProbeCswProt(&kept), nullptr);
    EXPECT_TRUE(kept);
    // The mask now lets all of 0x63000000 through, and the full value returns. The probing
    // therefore has to ask for the complete set each time and not for the reduced value stored
    // earlier.
    EXPECT_EQ(mem.csw_prot, 0x63000000u);
}

}  // namespace

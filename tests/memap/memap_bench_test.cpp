// The MEM-AP layer through the real chain on the simulated boards: block round trips in
// every item size, alignment and access form, the AP choice at connect, faults and their
// texts, the overrun re-issue, and the DAP stride. Each case is one session of its own
// (CTest runs one case per process), on the board config that case names.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "memap/bench_session.h"
#include "processor/dap_stride.h"
#include "processor/mem_regions.h"

namespace {

constexpr std::uint32_t RAM = 0x20000000;
// RAM spans 0x20000000 to 0x2001FFFF, so 0x20020000 is the first address past it. The fault cases
// expect that address in their error text.
constexpr std::uint32_t RAM_SIZE = 0x20000;

// Connected session with the MEM-AP chosen by searching.
#define START_SESSION(s, board, port)                                  \
    BenchSession s(board, port);                                       \
    ASSERT_EQ(s.connect_error, nullptr) << s.connect_error;            \
    {                                                                  \
        errmsg_t connect = s.mem->MemConnect(0, -2, nullptr);          \
        ASSERT_EQ(connect, nullptr) << connect;                        \
    }                                                                  \
    s.mem->access_mode = Mem_ap::ACCESS_SIZED

// Target bytes as single-word reads see them (one queued batch per 1000 words): a path that
// shares nothing with the block transfers under test.
std::vector<std::uint8_t> WordBytes(Mem_ap& m, std::uint32_t address, std::uint32_t n) {
    // The range is widened outwards to whole words. For 1203 bytes at 0x200003FE, first is
    // 0x200003FC and end is 0x200008B4, which makes 302 words.
    const std::uint32_t first = address & ~3u;
    const std::uint32_t end = (address + n + 3) & ~3u;
    std::vector<std::uint32_t> words((end - first) / 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // These reads are only queued, so words[i] gets its value at the flush. The vector has its
        // full size before the loop because the queued pointers must stay valid until then.
        EXPECT_EQ(m.MemReadWord(first + 4 * static_cast<std::uint32_t>(i), &words[i], false, nullptr), nullptr);
        // A batch takes at most 1024 single-word transfers, so flushing after every 1000 stays
        // below the limit. The second condition flushes a shorter last batch, which would
        // otherwise stay queued with its results missing.
        if (i % 1000 == 999 || i + 1 == words.size()) {
            EXPECT_EQ(m.MemFlush(nullptr), nullptr);
        }
    }
    std::vector<std::uint8_t> bytes(n);
    // Skips the bytes that rounding down put in front of address. Copying words as bytes gives
    // target address order because the host stores words little-endian, as the target does.
    std::memcpy(bytes.data(), reinterpret_cast<std::uint8_t*>(words.data()) + (address - first), n);
    return bytes;
}

// Runs one random block for each of 14 combinations: packed on and off, times four byte
// alignments, two halfword alignments and one word alignment. The access mode is the caller's.
// Asserts here leave only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
// test as well.
void RandomRoundTrips(Mem_ap& m, std::mt19937& rng) {
    for (bool packed : {true, false})
        for (unsigned size : {1u, 2u, 4u})
            for (std::uint32_t align = 0; align < 4; align += size) {
                m.mEmu->packed = packed;
                const std::uint16_t count = static_cast<std::uint16_t>(1 + rng() % 300);
                const std::uint32_t n = count * size;
                // Keeps the block and its guard bytes inside RAM. The 8 added at the bottom leaves
                // room for the guard before the block. The 2048 kept back at the top covers the
                // longest block, 300 words or 1200 bytes, plus the alignment and the guard behind
                // it.
                const std::uint32_t address = RAM + 8 + (rng() % ((RAM_SIZE - 2048) / 4)) * 4 + align;
                SCOPED_TRACE(testing::Message() << "mode " << m.access_mode << " packed " << packed << " size "
                                                << size << " at 0x" << std::hex << address << std::dec << " x" << count);
                std::vector<std::uint8_t> data(n), back(n);
                for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                // The snapshot starts 8 bytes before the block and ends 8 bytes after it, so in
                // both snapshots the block itself begins at index 8.
                const std::vector<std::uint8_t> before = WordBytes(m, address - 8, n + 16);
                errmsg_t e = m.MemWrite(address, count, static_cast<std::uint8_t>(size), data.data(), true);
                ASSERT_EQ(e, nullptr) << e;
                e = m.MemRead(address, count, static_cast<std::uint8_t>(size), back.data());
                ASSERT_EQ(e, nullptr) << e;
                EXPECT_EQ(back, data);
                // Read again through single words, because back matching data only shows that the
                // block write and block read agree. If both put bytes in the same wrong place,
                // that comparison would still pass.
                const std::vector<std::uint8_t> after = WordBytes(m, address - 8, n + 16);
                EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 8)) << "target memory";
                // The eight bytes on either side must survive. An unaligned block shares its first
                // and last word with bytes that are not part of it, and a write that handled those
                // words whole would show up here.
                EXPECT_TRUE(std::equal(before.begin(), before.begin() + 8, after.begin())) << "bytes before";
                EXPECT_TRUE(std::equal(before.end() - 8, before.end(), after.end() - 8)) << "bytes after";
            }
    // The loop ends with packed false, so it is set back for whatever the calling test does next.
    m.mEmu->packed = true;
}

// ---- round trips --------------------------------------------------------------------------------

TEST(RoundTrip, Cm4) {
    // The macro declares s and can return through its asserts, so it has to stand directly in the
    // test body. It ends in an unfinished assignment that the semicolon here completes.
    START_SESSION(s, "cm4.json", pellow_test::free_port());
    Mem_ap& m = *s.mem;
    // Measuring also stores the result in m.stride, the length at which later block transfers are
    // cut, so it comes before the round trips.
    ASSERT_EQ(detect_dap_stride(&m, RAM), nullptr);
    ASSERT_EQ(m.stride, 4096u);
    std::mt19937 rng(1);
    // Both modes draw from the same generator, so the second one gets different blocks from the
    // first, while a fixed seed keeps each run repeatable.
    for (int mode : {Mem_ap::ACCESS_SIZED, Mem_ap::ACCESS_WORD_ONLY}) {
        m.access_mode = mode;
        ASSERT_NO_FATAL_FAILURE(RandomRoundTrips(m, rng));
    }

    // Six bytes from the last byte of a word: head byte, one body word, tail byte.
    m.access_mode = Mem_ap::ACCESS_SIZED;
    // Each byte holds its own offset: 0x03020100 is stored as 0, 1, 2, 3. A read of six bytes from
    // offset 3 must therefore return 3 to 8, and a wrong lane or word shows directly in the
    // values.
    const std::uint32_t pattern[3] = {0x03020100, 0x07060504, 0x0B0A0908};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m.MemWriteWord(RAM + 0x100 + 4 * i, pattern[i]), nullptr);
    // Single-word writes are only queued, so the pattern has to be flushed before the block reads
    // below look at it.
    ASSERT_EQ(m.MemFlush(nullptr), nullptr);
    for (bool packed : {true, false}) {
        m.mEmu->packed = packed;
        std::uint8_t got[6] = {};
        ASSERT_EQ(m.MemRead(RAM + 0x103, 6, 1, got), nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(got, got + 6), (std::vector<std::uint8_t>{3, 4, 5, 6, 7, 8})) << packed;
    }
}

TEST(RoundTrip, Wrap1k) {
    START_SESSION(s, "memap-wrap1k.json", pellow_test::free_port());
    Mem_ap& m = *s.mem;
    ASSERT_EQ(detect_dap_stride(&m, RAM), nullptr);
    ASSERT_EQ(m.stride, 1024u);

    std::vector<std::uint32_t> words(300), back(300);
    // The index goes into both halves of the word, so every word is different and a misplaced one
    // is noticed. Word 299 (0x12B), for example, is 0x5B2B012B.
    for (std::uint32_t i = 0; i < 300; ++i) words[i] = 0x5A000000 + i * 0x10001;
    ASSERT_EQ(m.MemWrite(RAM + 0x200, 300, 4, words.data(), true), nullptr);
    errmsg_t e = nullptr;
    // The lambda stores its result in e by reference, since what Trace returns is the list of
    // trace lines. The 1200 bytes run from offset 0x200 to 0x6B0 and so cross the 1 KB boundary at
    // 0x400.
    auto trace = s.Trace([&] { e = m.MemRead(RAM + 0x200, 300, 4, back.data()); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_EQ(back, words);
    // One server block request across the 1 KB wrap: the server restarts TAR at each 1 KB
    // boundary itself, although its core table takes this core for a 4 KB one.
    auto reads = BenchSession::Starting(trace, "Nc: emu CMReadMultiple ");
    EXPECT_EQ(reads, (std::vector<std::string>{"Nc: emu CMReadMultiple 1 0x20000200 1200"}));
    // Checks the block write on its own, through single-word reads. The comparison above could
    // also pass if write and read made the same addressing mistake.
    EXPECT_EQ(WordBytes(m, RAM + 0x200, 1200), std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(words.data()),
                                                                        reinterpret_cast<std::uint8_t*>(words.data()) + 1200));

    // Without increment at the last word of a block: one word per run, each a TAR write and
    // one queued DRW write.
    const std::uint32_t fifo = RAM + 0x7FC;
    // Remembers the word behind the target of the repeated write. If the address moved on after a
    // transfer, one of the five values would land there.
    const std::uint32_t next_before = WordBytes(m, fifo + 4, 4)[0];
    const std::uint32_t fifo_words[5] = {101, 102, 103, 104, 105};
    trace = s.Trace([&] { e = m.MemWrite(fifo, 5, 4, fifo_words, false); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_TRUE(BenchSession::Starting(trace, "Nc: emu RepeatWrite ").empty());
    // AP4 is the transfer address register. Five values at a place with room for one word before
    // the boundary at 0x800 need five writes of the same address, one ahead of each value.
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu QueueWrite 1 AP4:wr "),
              std::vector<std::string>(5, "Nc: emu QueueWrite 1 AP4:wr 0x200007FC"));
    std::uint32_t last = 0, next = 0;
    ASSERT_EQ(m.MemReadWord(fifo, &last, true, nullptr), nullptr);
    // Each value overwrites the one before it, so only the last of the five, 105, can be read
    // back.
    EXPECT_EQ(last, 105u);
    EXPECT_EQ(WordBytes(m, fifo + 4, 4)[0], next_before);
    (void)next;

    // The stride measured above is 1024 here and a block can be up to 1200 bytes long, so these
    // round trips can also cross the 1 KB wrap.
    std::mt19937 rng(2);
    ASSERT_NO_FATAL_FAILURE(RandomRoundTrips(m, rng));
}

TEST(RoundTrip, WordOnlyAp) {
    START_SESSION(s, "memap-wordonly.json", pellow_test::free_port());
    Mem_ap& m = *s.mem;
    // The macro leaves the mode at ACCESS_SIZED. It has to change before the first transfer, the
    // stride measurement included, because this AP has no byte lanes for narrower items.
    m.access_mode = Mem_ap::ACCESS_WORD_ONLY;
    ASSERT_EQ(detect_dap_stride(&m, RAM), nullptr);

    // Whole words of an AP without byte lanes go through the server's 32-bit block path in
    // one request each way; of the words holding the odd bytes around them, the one read on
    // its own takes the block path too.
    std::vector<std::uint8_t> bytes(1203), back(1203);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    errmsg_t e = nullptr;
    // The 1203 bytes split into two at the end of the word at 0x200003FC, 1200 in whole words from
    // 0x20000400, and one at the start of the word at 0x200008B0. Only the middle part appears as
    // a block write.
    auto trace = s.Trace([&] { e = m.MemWrite(RAM + 0x3FE, 1203, 1, bytes.data(), true); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu CMWriteMultiple "),
              (std::vector<std::string>{"Nc: emu CMWriteMultiple 1 0x20000400 1200"}));
    trace = s.Trace([&] { e = m.MemRead(RAM + 0x3FE, 1203, 1, back.data()); });
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu CMReadMultiple "),
              (std::vector<std::string>{"Nc: emu CMReadMultiple 1 0x20000400 1200",
                                        "Nc: emu CMReadMultiple 1 0x200008B0 4"}));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(WordBytes(m, RAM + 0x3FE, 1203), bytes) << "target memory";
    std::mt19937 rng(3);
    ASSERT_NO_FATAL_FAILURE(RandomRoundTrips(m, rng));
}

// ---- connect ------------------------------------------------------------------------------------

TEST(Connect, Cm4) {
    // The session is built without START_SESSION because the connect itself is under test here,
    // including the count it hands back, for which the macro passes null.
    BenchSession s("cm4.json", pellow_test::free_port());
    ASSERT_EQ(s.connect_error, nullptr) << s.connect_error;
    int count = -1;
    errmsg_t e = s.mem->MemConnect(0, -2, &count);
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_TRUE(s.mem->selected);
    // The AP number is held in two places, by the memory layer and by the probe interface below
    // it. Both have to name the same AP.
    EXPECT_EQ(s.mem->selected_ap, 0u);
    EXPECT_EQ(s.emu->ap_index, 0u);
    EXPECT_EQ(s.mem->ap_idr, 0x24770011u);
    EXPECT_EQ(s.mem->ap_base, 0xE00FF003u);
    // The count starts at -1, which no scan can produce, so a connect that forgot to store it
    // would fail here.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(s.mem->device_enabled);
    EXPECT_EQ(s.mem->csw_prot, 0x63000000u);
}

TEST(Connect, PowerNeverAcknowledged) {
    BenchSession s("memap-nopower.json", pellow_test::free_port());
    ASSERT_EQ(s.connect_error, nullptr) << s.connect_error;
    errmsg_t e = nullptr;
    auto trace = s.Trace([&] { e = s.mem->MemConnect(0, -2, nullptr); });
    // The first check wants the shared message constant itself and the second pins its wording.
    // The conditional supplies a readable text in case e is null because the connect succeeded.
    EXPECT_EQ(e, MEM_ERR_NO_POWER) << (e ? e : "success");
    EXPECT_STREQ(e, "Em(04). Cannot provide power to DAP bus.");
    // DP4 is the control and status register that carries the power-up request. Exactly one write
    // means that the request is not repeated when the acknowledge stays away.
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu QueueWrite 1 DP4:wr ").size(), 1u);
    EXPECT_FALSE(s.mem->selected);
}

TEST(Connect, MemApAtIndex3) {
    BenchSession s("memap-ap3.json", pellow_test::free_port());
    ASSERT_EQ(s.connect_error, nullptr) << s.connect_error;
    int count = -1;
    errmsg_t e = nullptr;
    // The variable affects the whole process, so it is set only around this one traced connect and
    // removed before the next assert, which could leave the test early.
    setenv("FMK_DEBUG_TRACE", "0x8000", 1);
    auto trace = s.Trace([&] { e = s.mem->MemConnect(0, -2, &count); }, 0);
    unsetenv("FMK_DEBUG_TRACE");
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_EQ(s.emu->ap_index, 3u);
    EXPECT_EQ(count, 1);
    // AP 0 (not memory), 1 and 2 (IDR 0) and 3 are read; the empty AP 4 ends the scan.
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: AP[").size(), 6u);
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: AP[4] SWD").size(), 1u);
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: AP[3] MemAP 0x24770011 ROM Addr: 0xE00FF003").size(), 1u);
    std::uint32_t v = 0;
    // Knowing the index is not enough, so a word is written and read back to show that accesses
    // really go through AP 3. The write is only queued; the immediate read that follows sends it
    // out first.
    ASSERT_EQ(s.mem->MemWriteWord(RAM, 0xFEED0003), nullptr);
    ASSERT_EQ(s.mem->MemReadWord(RAM, &v, true, nullptr), nullptr);
    EXPECT_EQ(v, 0xFEED0003u);
}

TEST(Connect, NonMemApByCoreIndex) {
    BenchSession s("memap-nonmem.json", pellow_test::free_port(), 0);
    ASSERT_EQ(s.connect_error, nullptr) << s.connect_error;
    int count = -1;
    // The second argument picks AP 0 by index instead of searching with -2. Connecting to an AP
    // that is not a MEM-AP succeeds and records its IDR, but selected stays false, so every
    // transfer below is refused.
    errmsg_t e = s.mem->MemConnect(0, 0, &count);
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_FALSE(s.mem->selected);
    EXPECT_EQ(s.mem->ap_idr, 0x002A0000u);
    std::uint32_t w = 0;
    EXPECT_EQ(s.mem->MemRead(RAM, 1, 4, &w), MEM_ERR_NOT_SELECTED);
    EXPECT_STREQ(s.mem->MemWriteWord(RAM, 1), "Em(02). No MEM-AP is selected by core index.");
}

// ---- errors -------------------------------------------------------------------------------------

std::vector<std::uint32_t> verify_events;
// Flattens an event into four consecutive numbers, so a test can compare everything with one
// vector; a second event would change the length and fail. The list is a file-level variable
// because the callback is a plain function without a context argument.
void on_event(int code, std::uint32_t address, int* value, int size) {
    verify_events.push_back(static_cast<std::uint32_t>(code));
    verify_events.push_back(address);
    verify_events.push_back(static_cast<std::uint32_t>(*value));
    verify_events.push_back(static_cast<std::uint32_t>(size));
}

TEST(Errors, FaultsAndTheirTexts) {
    START_SESSION(s, "memap-fault.json", pellow_test::free_port());  // bus fault planted at 0x20010000
    Mem_ap& m = *s.mem;
    // Sets the stride by hand, so block transfers are cut at 4 KB without measuring first on this
    // board.
    m.stride = 4096;
    std::vector<std::uint8_t> buf(0x400);

    // Block reads running into a faulting location and into unmapped memory.
    struct Case { std::uint32_t address; std::uint8_t size; const char* text; } cases[] = {
        {0x2000FF00, 4, "Em(12). Target rejected debug access at location 0x20010000"},
        {0x2000FF00, 1, "Em(12). Target rejected debug access at location 0x20010000"},
        {0x2001FE80, 4, "Em(12). Target rejected debug access at location 0x20020000"},
        {0x2001FF02, 2, "Em(12). Target rejected debug access at location 0x20020000"},
    };
    // Every case reads 0x200 bytes whatever its item size. From 0x2000FF00 that reaches past the
    // planted fault at 0x20010000, and from 0x2001FE80 past the end of RAM at 0x20020000. The text
    // must name that first bad address, not the start of the block.
    for (const Case& c : cases) {
        errmsg_t e = m.MemRead(c.address, static_cast<std::uint16_t>(0x200 / c.size), c.size, buf.data());
        ASSERT_NE(e, nullptr) << std::hex << c.address;
        EXPECT_STREQ(e, c.text) << std::hex << c.address << " size " << int(c.size);
    }
    // The session goes on.
    std::uint32_t w = 0;
    ASSERT_EQ(m.MemReadWord(RAM, &w, true, nullptr), nullptr);

    // The 1025th single-word transfer of one batch.
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(m.MemWriteWord(RAM + 4 * i, ~i), nullptr) << i;
    // A transfer beyond the limit is refused without disturbing the batch. The flush and the block
    // read below show that all 1024 accepted writes still arrive with their own values.
    EXPECT_EQ(m.MemWriteWord(RAM + 0x1000, 1), MEM_ERR_OVERRUN);
    EXPECT_STREQ(m.MemReadWord(RAM + 0x1000, &w, false, nullptr), "Em(06). Overrun memory transaction buffer.");
    ASSERT_EQ(m.MemFlush(nullptr), nullptr);
    std::vector<std::uint32_t> back(1024);
    ASSERT_EQ(m.MemRead(RAM, 1024, 4, back.data()), nullptr);
    for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(back[i], ~i) << i;

    // Misaligned halfwords and words.
    EXPECT_STREQ(m.MemRead(RAM + 1, 1, 2, buf.data()), "Em(08). Invalidly aligned address or size for read/write.");
    EXPECT_EQ(m.MemWrite(RAM + 3, 2, 2, buf.data(), true), MEM_ERR_ALIGNMENT);
    EXPECT_EQ(m.MemWriteWord(RAM + 2, 0), MEM_ERR_ALIGNMENT);

    // Verify: one differing byte, one event 17 at that byte, and success.
    std::vector<std::uint8_t> expected(100);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i * 7);
    // The target receives the bytes before one of them is changed in expected, so the two sides
    // differ at index 42 alone.
    ASSERT_EQ(m.MemWrite(RAM + 0x2001, 100, 1, expected.data(), true), nullptr);
    expected[42] ^= 0x10;
    verify_events.clear();
    m.MemSetEventCallback(on_event);
    ASSERT_EQ(m.MemVerify(RAM + 0x2001, 100, 1, expected.data()), nullptr);
    // The reported value is what the target holds, not what was expected: 42 * 7 is 294, which is
    // 0x26 in a byte, while expected has 0x36 there after the flip.
    EXPECT_EQ(verify_events, (std::vector<std::uint32_t>{17, RAM + 0x2001 + 42, (42 * 7) & 0xFF, 1}));
}

TEST(Errors, InjectedOverrunIsReissued) {
    START_SESSION(s, "cm4.json", pellow_test::free_port());
    Mem_ap& m = *s.mem;
    std::vector<std::uint32_t> got(8, 0);
    // The words to be read later are written and flushed before the disturbance is set up, so the
    // reads in the batch have known answers.
    for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(m.MemWriteWord(RAM + 0x300 + 4 * i, 0xC0DE0000 + i), nullptr);
    ASSERT_EQ(m.MemFlush(nullptr), nullptr);
    // A batch of writes and reads that meets a WAIT storm from its sixth transfer on.
    for (std::uint32_t i = 0; i < 8; ++i) {
        // Writes and reads alternate and use separate areas, 16 transfers in all. With the storm
        // starting at the sixth, some are done before the overrun and the rest are left to the
        // re-issue.
        ASSERT_EQ(m.MemWriteWord(RAM + 0x400 + 4 * i, 0xBEEF0000 + i), nullptr);
        ASSERT_EQ(m.MemReadWord(RAM + 0x300 + 4 * i, &got[i], false, nullptr), nullptr);
    }
    // More WAITs in a row than the probe retries: the batch ends in an overrun.
    ASSERT_EQ(s.Ctl(R"(fault {"target": {"wait_after": 5, "wait_count": 150}})"), "ok\n");
    // The start value 9 is neither of the two results 0 and 1, so a flush that left the flag alone
    // would be noticed.
    std::uint8_t fault = 9;
    errmsg_t e = m.MemFlush(&fault);
    ASSERT_EQ(e, nullptr) << e;
    EXPECT_EQ(fault, 0);
    // Only a lower bound is checked: at least one re-issue shows that the overrun really happened
    // and was not simply missed.
    EXPECT_GE(m.overrun_retries, 1);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], 0xC0DE0000 + i) << i;
    const std::vector<std::uint8_t> written = WordBytes(m, RAM + 0x400, 32);
    for (std::uint32_t i = 0; i < 8; ++i) {
        std::uint32_t v;
        // Copies the four bytes instead of casting the pointer, since a byte buffer is not to be
        // read through a word pointer.
        std::memcpy(&v, &written[4 * i], 4);
        EXPECT_EQ(v, 0xBEEF0000 + i) << i;
    }
}

// ---- DAP stride ---------------------------------------------------------------------------------

mem_region_t Region(std::uint32_t kind, std::uint32_t base, std::uint32_t size, mem_region_t* next = nullptr) {
    // Zero-initialised, so fields this helper does not set have a defined value. Regions form a
    // linked list through next, and the caller's objects must outlive every call that walks it.
    mem_region_t r{};
    r.next = next;
    r.kind = kind;
    r.base = base;
    r.size = size;
    return r;
}

TEST(Stride, Cm4) {
    START_SESSION(s, "cm4.json", pellow_test::free_port());
    Mem_ap& m = *s.mem;
    mem_region_t flash = Region(2, 0, 0x80000);
    mem_region_t ram = Region(8, RAM, RAM_SIZE, &flash);

    s.emu->dap_stride_mode = Emu_if::STRIDE_AUTO;
    errmsg_t e = nullptr;
    auto trace = s.Trace([&] { e = dap_stride_setup(&m, &ram); });
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_EQ(m.stride, 4096u);
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: DAP stride is "),
              std::vector<std::string>{"Nc: DAP stride is 4096 bytes (1024 words)"});
    // The measurement sets the address once, to the last word before a 1 KB boundary. Whether the
    // next transfer goes on to 0x20000400 or wraps back is what tells the two strides apart.
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu QueueWrite 1 AP4:wr 0x200003FC").size(), 1u);

    // "long" and "short" make no target access; "standard" goes by the DP identity.
    struct Case { Emu_if::dap_stride_t mode; std::uint32_t stride; bool access; } modes[] = {
        {Emu_if::STRIDE_SHORT, 1024, false}, {Emu_if::STRIDE_LONG, 4096, false}, {Emu_if::STRIDE_STANDARD, 4096, true},
    };
    for (const Case& c : modes) {
        s.emu->dap_stride_mode = c.mode;
        trace = s.Trace([&] { e = dap_stride_setup(&m, &ram); });
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(m.stride, c.stride) << c.mode;
        // No mode in this table may queue or repeat transfers. The last check then separates them:
        // "standard" has to show some probe call, for the DP identity, and the other two none at
        // all.
        EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu Queue").empty(), true) << c.mode;
        EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu Repeat").empty(), true) << c.mode;
        EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu ").empty(), !c.access) << c.mode;
    }

    // A RAM region that does not start on 4 KB: the measurement falls back to address 0.
    m.stride = 1024;
    mem_region_t odd = Region(8, RAM + 0x100, 0x1000, &flash);
    s.emu->dap_stride_mode = Emu_if::STRIDE_AUTO;
    trace = s.Trace([&] { e = dap_stride_setup(&m, &odd); });
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_EQ(m.stride, 4096u);
    // The base 0x20000100 is not a multiple of 0x1000, so the measuring address becomes 0 + 0x3FC.
    // The stride was 1024 before the call, so 4096 can only come from this measurement.
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: emu QueueWrite 1 AP4:wr 0x3FC").size(), 1u);
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: DAP stride is 4096 bytes (1024 words)").size(), 1u);

    EXPECT_STREQ(detect_dap_stride(&m, RAM + 4),
                 "Em(18). Address provided to determine DAP transfer address stride not properly aligned.");
    // An unreadable start address fails the measurement and leaves the stride.
    m.stride = 1024;
    EXPECT_NE(detect_dap_stride(&m, 0x30000000), nullptr);
    EXPECT_EQ(m.stride, 1024u);
    // A word read after the failed measurement shows that its fault was cleared and the connection
    // still works.
    std::uint32_t w = 0;
    EXPECT_EQ(m.MemReadWord(RAM, &w, true, nullptr), nullptr);
}

TEST(Stride, Wrap1k) {
    START_SESSION(s, "memap-wrap1k.json", pellow_test::free_port());
    // A list of one region, since the default for next is null. Its base lies on a 4 KB boundary,
    // so the measurement needs no other start address.
    mem_region_t ram = Region(8, RAM, RAM_SIZE);
    s.emu->dap_stride_mode = Emu_if::STRIDE_AUTO;
    errmsg_t e = nullptr;
    auto trace = s.Trace([&] { e = dap_stride_setup(s.mem.get(), &ram); });
    EXPECT_EQ(e, nullptr) << e;
    EXPECT_EQ(s.mem->stride, 1024u);
    EXPECT_EQ(BenchSession::Starting(trace, "Nc: DAP stride is "),
              std::vector<std::string>{"Nc: DAP stride is 1024 bytes (256 words)"});
}

}  // namespace

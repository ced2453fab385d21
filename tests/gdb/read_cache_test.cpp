// The GDB server's memory read cache over a chip object with one modelled core and a
// small region layout (flash, RAM, external RAM right after it, nothing elsewhere). The
// model's memory is changed behind the cache to see whether a read reached the target.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/mem_read_cache.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t FLASH = 0x00000000, RAM = 0x20000000, RAM_END = 0x20007FFF, EXT = 0x20008000;
constexpr std::uint32_t NOWHERE = 0x60000000;

struct Layout {
    mem_region_t ext{nullptr, 9, EXT, 0x8000, 0, 0, 1, 0, "EXT", ""};
    mem_region_t ram{&ext, 8, RAM, 0x8000, 0, 0, 1, 0, "RAM", ""};
    mem_region_t flash{&ram, 2, FLASH, 0x10000, 1, 0, 0, 1, "FLASH", ""};
    mem_region_t* head = &flash;
};

std::uint32_t pattern(std::uint32_t a) { return a * 2654435761u ^ 0x5A5A0000u; }

struct Bench {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Layout layout;
    MemReadCache cache{4};

    Bench() {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        chip.region_list = &layout.head;
        for (std::uint32_t a = 0; a < 0x10000; a += 4) core->words[FLASH + a] = pattern(FLASH + a);
        for (std::uint32_t a = 0; a < 0x10000; a += 4) core->words[RAM + a] = pattern(RAM + a);
        for (std::uint32_t a = 0; a < 0x40; a += 4) core->words[NOWHERE + a] = pattern(NOWHERE + a);
        cache.SetProcessor(&chip);
    }
    std::uint32_t Word(std::uint32_t address) {
        std::uint32_t v = 0;
        EXPECT_EQ(cache.Read(address, 1, 4, &v, true), nullptr);
        return v;
    }
};

TEST(ReadCache, StopsDropRamLinesAndKeepFlashLines) {
    Bench b;
    EXPECT_EQ(b.Word(RAM), pattern(RAM));
    // The first read filled a line from the region's start: this one is served from it.
    b.core->words[RAM + 0x10] = 1;
    EXPECT_EQ(b.Word(RAM + 0x10), pattern(RAM + 0x10));
    EXPECT_EQ(b.cache.Line(b.cache.Order()[0]).first, RAM);

    EXPECT_EQ(b.Word(FLASH + 0x800), pattern(FLASH + 0x800));
    EXPECT_EQ(b.cache.Line(b.cache.Order()[0]).first, FLASH + 0x400);  // a quarter line below
    b.core->words[FLASH + 0x800] = 2;

    b.cache.InvalidateAll();
    EXPECT_EQ(b.Word(RAM + 0x10), 1u);
    EXPECT_EQ(b.Word(FLASH + 0x800), pattern(FLASH + 0x800));

    // Anything that may change flash or restart the target drops the kept lines too.
    b.cache.SetProcessor(&b.chip);
    EXPECT_EQ(b.Word(FLASH + 0x800), 2u);
}

TEST(ReadCache, WritesDropTheLinesTheyTouchAndUnmappedAddressesAreNeverKept) {
    Bench b;
    EXPECT_EQ(b.Word(RAM + 0x100), pattern(RAM + 0x100));
    b.core->words[RAM + 0x200] = 7;
    const std::uint32_t value = 0x11223344;
    ASSERT_EQ(b.cache.Write(RAM + 0x104, 1, 4, &value, true), nullptr);
    EXPECT_EQ(b.core->words[RAM + 0x104], value);
    EXPECT_EQ(b.Word(RAM + 0x200), 7u);

    // A write into a kept line drops it as well.
    EXPECT_EQ(b.Word(FLASH + 0x40), pattern(FLASH + 0x40));
    b.core->words[FLASH + 0x80] = 9;
    ASSERT_EQ(b.cache.Write(FLASH + 0x40, 1, 4, &value, true), nullptr);
    EXPECT_EQ(b.Word(FLASH + 0x80), 9u);

    EXPECT_EQ(b.Word(NOWHERE), pattern(NOWHERE));
    b.core->words[NOWHERE] = 3;
    EXPECT_EQ(b.Word(NOWHERE), 3u);
}

TEST(ReadCache, LeastRecentlyUsedLineIsEvicted) {
    Bench b;
    const std::uint32_t a = RAM + 0x0000, c = RAM + 0x2000, d = RAM + 0x4000, e = RAM + 0x6000, f = FLASH + 0x8000;
    for (std::uint32_t x : {a, c, d, e}) b.Word(x);
    b.Word(a);  // a becomes the most recent; c is now the oldest
    b.Word(f);
    b.core->words[a] = 1;
    b.core->words[c] = 2;
    EXPECT_EQ(b.Word(a), pattern(a));
    EXPECT_EQ(b.Word(c), 2u);
}

// Requests that no single line holds: each must equal a direct read, byte for byte,
// with the cache warmed first so that stale line contents would show.
TEST(ReadCache, RequestsBeyondOneLineEqualDirectReads) {
    struct Case {
        const char* what;
        std::uint32_t address, count;
        std::uint8_t size;
    } cases[] = {
        {"16384 bytes across line ends", RAM + 0xF00, 4096, 4},
        {"a line's worth starting mid-line", RAM + 0x800, 1024, 4},
        {"past the RAM's end into the next region", RAM_END - 0x1F, 16, 4},
        {"past flash into no region", FLASH + 0xFFF0, 32, 1},
        {"odd address and length", RAM + 0x1001, 4095, 1},
        {"no region at all", NOWHERE, 64, 4},
        {"halfwords across the flash line end", FLASH + 0x1000 - 2, 4, 2},
    };
    for (const Case& c : cases) {
        Bench b;
        for (std::uint32_t warm : {RAM + 0x400u, RAM + 0x1400u, RAM_END - 3, FLASH + 0x400u, FLASH + 0xFFFCu})
            b.Word(warm);
        const std::size_t n = std::size_t(c.count) * c.size;
        std::vector<std::uint8_t> cached(n), direct(n + 4);
        ASSERT_EQ(b.cache.Read(c.address, c.count, c.size, cached.data(), true), nullptr) << c.what;
        // The reference read goes into a buffer of the address's alignment, as the block read wants.
        std::uint8_t* ref = direct.data() + (c.address & 3);
        ASSERT_EQ(b.chip.MemRead(c.address, static_cast<std::uint16_t>(c.count), c.size, ref), nullptr);
        EXPECT_EQ(cached, std::vector<std::uint8_t>(ref, ref + n)) << c.what;
    }
}

TEST(ReadCache, FailedReadIsReportedAndNothingIsKept) {
    Bench b;
    b.core->faulting.insert(RAM + 0x20);
    std::uint32_t v = 0;
    EXPECT_NE(b.cache.Read(RAM + 0x20, 1, 4, &v, true), nullptr);
    for (int i = 0; i < b.cache.LineCount(); ++i) EXPECT_GT(b.cache.Line(i).first, b.cache.Line(i).last);
}

std::string sent;
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    return true;
}

std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

std::string Ask(Gdb_sp_rem& g, const std::string& packet) {
    sent.clear();
    std::vector<char> buf(packet.begin(), packet.end());
    buf.resize(packet.size() + 1);
    std::size_t n = packet.size();
    g.MsgProcessCmd(buf.data(), &n);
    return sent;
}

TEST(ReadCache, ServerReadsWritesAndRestartsThroughTheCache) {
    Bench b;
    Gdb_sp_rem g;
    g.cache_reads = 1;
    g.SetProcessor(&b.chip);
    g.SetSender(record);
    b.core->words[RAM + 0x10] = 0x04030201;
    EXPECT_NE(Ask(g, Pkt("m20000010,4")).find("01020304"), std::string::npos);
    b.core->words[RAM + 0x10] = 0x08070605;
    EXPECT_NE(Ask(g, Pkt("m20000010,4")).find("01020304"), std::string::npos);
    // M into the line: the next read reaches the target.
    b.core->words[RAM + 0x10] = 0x0C0B0A09;
    Ask(g, Pkt("M20000020,4:00000000"));
    EXPECT_NE(Ask(g, Pkt("m20000010,4")).find("090a0b0c"), std::string::npos);

    EXPECT_NE(Ask(g, Pkt("m100,4")).find("+$"), std::string::npos);
    b.core->words[FLASH + 0x100] = 0x44332211;
    EXPECT_EQ(Ask(g, Pkt("m100,4")).find("11223344"), std::string::npos);
    g.Restart();
    EXPECT_NE(Ask(g, Pkt("m100,4")).find("11223344"), std::string::npos);
}

}  // namespace

// The four cache plug-ins, each loaded from bin/ into a fake host.
#include <gtest/gtest.h>

#include <string>

#include "fake_cache_host.h"

namespace {

// Loads each library once and keeps it for the whole process, so a plug-in's static state carries
// over from one test to the next. That is why each test calls Setup with its own host before using
// the plug-in. A failed load is reported but still cached, with unusable entry pointers.
// References into the map stay valid as others are added.
CachePlugin& Plugin(const char* name) {
    static std::map<std::string, CachePlugin> loaded;
    auto it = loaded.find(name);
    if (it == loaded.end()) {
        CachePlugin p;
        EXPECT_TRUE(p.Open(std::string(PELLOW_BIN_DIR) + "/lib" + name + ".so")) << name << ": " << dlerror();
        it = loaded.emplace(name, p).first;
    }
    return it->second;
}

constexpr std::uint32_t CCR = 0xE000ED14, CLIDR = 0xE000ED78, CCSIDR = 0xE000ED80, CSSELR = 0xE000ED84,
                        ICIALLU = 0xE000EF50, DCCISW = 0xE000EF74, ITCMCR = 0xE000EF90, DTCMCR = 0xE000EF94;
// Enable bits of the two caches in CCR.
constexpr std::uint32_t IC = 0x20000, DC = 0x10000;

// An M7 whose CCSIDR answers by the CSSELR written before the read.
struct M7Host : FakeCacheHost {
    std::uint32_t icache = 0, dcache = 0;
    M7Host() : FakeCacheHost(0xC27) {
        // The record holds a plain function pointer, so the lambda cannot capture and finds its
        // host through current. The cast holds because the base constructor has just made this
        // object current.
        record.read_word = [](std::uint32_t a, std::uint32_t* v, std::uint8_t, std::uint8_t*) -> const char* {
            auto* self = static_cast<M7Host*>(current);
            // A nonzero CSSELR selects the instruction cache, zero the data cache. A plug-in that
            // reads CCSIDR without first writing the selector gets the geometry of the wrong
            // cache.
            if (a == CCSIDR) self->regs[CCSIDR] = self->regs[CSSELR] ? self->icache : self->dcache;
            current->reads[a]++;
            if (current->failing_reads.count(a)) return kFail;
            *v = current->regs[a];
            return nullptr;
        };
    }
};

// CCSIDR of a cache: sets, ways, line bytes, WT/WB/RA/WA bits on top.
std::uint32_t Ccsidr(unsigned sets, unsigned ways, unsigned line_bytes, std::uint32_t top = 0x60000000) {
    // Finds the line-size code, log2 of the words in a line minus 2. For 32 bytes, 16 < 32 raises
    // ls to 1 and 32 < 32 ends the loop.
    unsigned ls = 0;
    while ((4u << (ls + 2)) < line_bytes) ++ls;
    // Sets and ways are stored less one: 256 sets, 4 ways and 32-byte lines give 0x60000000 |
    // 0x1FE000 | 0x18 | 1 = 0x601FE019.
    return top | (sets - 1) << 13 | (ways - 1) << 3 | ls;
}

// Each plug-in is given a part number it does not serve. It must then return 0 from the cache
// calls and no error from Discover, without touching the target.
TEST(CachePlugins, WrongCoreDoesNothing) {
    for (auto [name, other] : {std::pair{"tesmar", 0xC24}, {"quorrel", 0xC24}, {"dravint", 0xC27}, {"solvenk", 0xD21}}) {
        SCOPED_TRACE(name);
        CachePlugin& p = Plugin(name);
        FakeCacheHost h(other);
        // A marker value: if it is still there at the end, Discover did not write the feature
        // word.
        h.features = 0x55;
        p.Setup(&h.record);
        char text[CACHE_HOST_TEXT_SIZE] = "";
        EXPECT_EQ(p.Discover(text), nullptr);
        EXPECT_EQ(p.IsEnabled(6), 0);
        EXPECT_EQ(p.Flush(6), 0);
        EXPECT_EQ(p.Disable(6), 0);
        EXPECT_EQ(p.Enable(6), 0);
        EXPECT_EQ(h.features, 0x55);
        EXPECT_TRUE(h.reads.empty());
        EXPECT_TRUE(h.writes.empty());
    }
}

TEST(Tesmar, DiscoverReportsTcmsAndGeometry) {
    CachePlugin& p = Plugin("tesmar");
    M7Host h;
    h.regs[DTCMCR] = 0 << 3;
    // The size code sits from bit 3 up. Code 8 is reported as 128KB and code 0 as 0KB.
    h.regs[ITCMCR] = 8 << 3;
    h.regs[CLIDR] = 0x09000003;  // LoUU 1, LoC 1, I+D
    // 256 sets x 2 ways x 32 bytes make the 16K reported below, and 4 ways make 32K. The report
    // gives the line size in words, so 32 bytes appear as 8.
    h.icache = Ccsidr(256, 2, 32);
    h.dcache = Ccsidr(256, 4, 32);
    p.Setup(&h.record);
    char text[CACHE_HOST_TEXT_SIZE] = "";
    EXPECT_EQ(p.Discover(text), nullptr);
    ASSERT_EQ(h.messages.size(), 4u);
    EXPECT_EQ(h.messages[0], "Cortex-Mx Rev. 1.2  DTCM: 0KB  ITCM: 128KB");
    // The feature word as it stood when the second message was sent: the cache bits 0x06 are not
    // in yet, and the final value is 0x16. This pins the order of the steps as well as the result.
    EXPECT_EQ(h.features_at_message[1], 0x10);
    EXPECT_EQ(h.messages[1], "LoUU: Level 2: LoC: Level 2\nLevel 1 Cache Type: Instruction+Data");
    EXPECT_EQ(h.messages[2], "ICache 16K: WT: N WB: Y RA: Y WA: N NumSets:  256 Assoc:   2 LineSize:  8");
    EXPECT_EQ(h.messages[3], "DCache 32K: WT: N WB: Y RA: Y WA: N NumSets:  256 Assoc:   4 LineSize:  8");
    EXPECT_EQ(h.features, 0x16);

    // The geometry is read once per set-up.
    const unsigned reads = h.reads[CCSIDR];
    // One read for each cache. A second Discover adds none, while a new Setup drops the stored
    // geometry and costs two more.
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(p.Discover(text), nullptr);
    EXPECT_EQ(h.reads[CCSIDR], reads);
    p.Setup(&h.record);
    EXPECT_EQ(p.Discover(text), nullptr);
    EXPECT_EQ(h.reads[CCSIDR], reads + 2);
}

TEST(Tesmar, FlushWalksSetsAndWaysDownInBoundedBlocks) {
    CachePlugin& p = Plugin("tesmar");
    struct Case {
        const char* what;
        std::uint32_t ccsidr;
        // Expected block sizes. For the huge case the list holds just the full blocks; the
        // remainder is added in the loop.
        std::vector<unsigned> blocks;
    };
    const Case cases[] = {
        {"32 KB 4-way", Ccsidr(256, 4, 32), {1024}},
        // 2^15 sets claimed: the 14-bit field read gives 2^14 sets x 1024 ways.
        {"huge geometry", 0x0FFFFFF9u, std::vector<unsigned>(256, 65535)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        M7Host h;
        h.dcache = c.ccsidr;
        h.regs[CCR] = DC;
        // Recording the elements of the huge walk would store 2^24 address and value pairs, so
        // that case checks block sizes alone.
        h.keep_block_elements = c.blocks.size() == 1;
        p.Setup(&h.record);
        EXPECT_NE(p.Flush(4), 0);
        std::vector<unsigned> blocks = c.blocks;
        std::size_t total = 0;
        for (unsigned b : blocks) total += b;
        if (c.blocks.size() > 1) {
            // 2^24 operands: 256 full blocks and the 256 left over.
            blocks.push_back(unsigned((1u << 24) - total));
            total = 1u << 24;
        }
        EXPECT_EQ(h.blocks, blocks);
        std::size_t ops = 0;
        for (unsigned b : h.blocks) ops += b;
        EXPECT_EQ(ops, total);
        if (c.blocks.size() == 1) {
            ASSERT_EQ(h.writes.size(), 1025u);  // CSSELR, then the operands
            // The walk starts at the highest way and set: way 3 in the top two bits gives
            // 0xC0000000, and set 255 shifted left by 5 gives 0x1FE0. It ends at way 0, set 0.
            EXPECT_EQ(h.writes[1].second, 0xC0001FE0u);
            EXPECT_EQ(h.writes.back().second, 0u);
            // Every operand goes to DCCISW itself: none runs on into ITCMCR, DTCMCR and beyond.
            EXPECT_EQ(h.WrittenAddresses(), (std::set<std::uint32_t>{CSSELR, DCCISW}));
        }
    }
}

TEST(Tesmar, DisableDataCacheClearsDcThenCleans) {
    CachePlugin& p = Plugin("tesmar");
    M7Host h;
    h.dcache = Ccsidr(256, 4, 32);
    // 0x200 stands for an unrelated CCR bit that must survive, as must the instruction cache's
    // enable bit.
    h.regs[CCR] = DC | IC | 0x200;
    p.Setup(&h.record);
    EXPECT_NE(p.Disable(4), 0);
    ASSERT_GE(h.writes.size(), 2u);
    // DC has to be cleared before the walk, because a data cache that is still on could take in
    // new lines behind it.
    EXPECT_EQ(h.writes[0], std::make_pair(CCR, IC | 0x200));
    EXPECT_EQ(h.writes[1].first, CSSELR);
    EXPECT_EQ(h.blocks, std::vector<unsigned>{1024});
    EXPECT_EQ(h.WrittenAddresses(), (std::set<std::uint32_t>{CCR, CSSELR, DCCISW}));
}

TEST(Tesmar, FailedWritesReportFailure) {
    CachePlugin& p = Plugin("tesmar");
    {
        M7Host h;  // the block write fails
        h.dcache = Ccsidr(256, 4, 32);
        h.regs[CCR] = DC;
        // The index counts word and block writes together from 0: write 0 selects the cache
        // through CSSELR, write 1 is the operand block.
        h.fail_write_at = 1;
        p.Setup(&h.record);
        EXPECT_EQ(p.Flush(4), 0);
    }
    {
        M7Host h;  // enabling the data cache: a DCCISW write fails
        h.dcache = Ccsidr(4, 2, 32);
        h.fail_write_at = 2;
        p.Setup(&h.record);
        EXPECT_EQ(p.Enable(4), 0);
        // CCR started at zero, so a clear DC bit shows that the cache was not turned on after its
        // clean and invalidate had failed.
        EXPECT_EQ(h.regs[CCR] & DC, 0u);
    }
    {
        M7Host h;  // CCR unreadable
        h.failing_reads = {CCR};
        p.Setup(&h.record);
        EXPECT_EQ(p.Enable(2), 0);
        EXPECT_EQ(p.Flush(6), 0);
    }
}

TEST(Quorrel, ChipNameChoosesRegisterAddresses) {
    // The choice stays for the life of the library: the longer name first.
    CachePlugin& p = Plugin("quorrel");
    char text[CACHE_HOST_TEXT_SIZE];
    {
        FakeCacheHost h(0xD21, "HALDRN310AB");
        p.Setup(&h.record);
        EXPECT_EQ(p.Discover(text), nullptr);
        // count on a map tells whether the address was read at all, not how often.
        EXPECT_EQ(h.reads.count(0x44400000), 1u);
        EXPECT_EQ(h.reads.count(0x44400800), 1u);
        EXPECT_EQ(h.messages, std::vector<std::string>{"Cortex-Mx Rev. 1.2  TORVIC"});
    }
    {
        FakeCacheHost h(0xD21, "HALDRN310A");
        p.Setup(&h.record);
        EXPECT_EQ(p.Discover(text), nullptr);
        EXPECT_EQ(h.reads.count(0x40034000), 1u);
        EXPECT_EQ(h.reads.count(0x40033000), 1u);
        EXPECT_EQ(h.features, 0x06);
    }
}

TEST(Dravint, OperationsTouchOnlyEnabledCaches) {
    CachePlugin& p = Plugin("dravint");
    constexpr std::uint32_t PC = 0xE0082000, PS = 0xE0082800;
    char text[CACHE_HOST_TEXT_SIZE];
    {
        FakeCacheHost h(0xC24);
        // Just the cache behind PS is enabled, so a request for both, mask 6, may write to PS
        // alone.
        h.regs = {{PC, 0x0}, {PS, 0x1}};
        p.Setup(&h.record);
        EXPECT_EQ(p.Flush(6), 1);
        EXPECT_EQ(h.writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{PS, 0x8F000001}}));
        EXPECT_EQ(p.IsEnabled(2), 0);
        // With both caches asked for, one enabled cache is enough for a 1.
        EXPECT_EQ(p.IsEnabled(6), 1);
    }
    {
        FakeCacheHost h(0xC24);
        h.regs = {{PC, 0x0}, {PS, 0x1}};
        p.Setup(&h.record);
        // Here 0 means that there was nothing to disable, not that an access failed.
        EXPECT_EQ(p.Disable(2), 0);
        EXPECT_TRUE(h.writes.empty());
        EXPECT_EQ(p.Disable(6), 1);
        // The command is written with the enable bit still set, and a second write then turns the
        // cache off.
        EXPECT_EQ(h.writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{PS, 0x8A000001}, {PS, 0x0}}));
        EXPECT_EQ(p.Enable(4), 1);
        EXPECT_EQ(h.writes.back(), std::make_pair(PS, 0x1u));
    }
    {
        FakeCacheHost h(0xC24);
        h.failing_reads = {PC};
        p.Setup(&h.record);
        EXPECT_EQ(p.Discover(text), nullptr);
        // An unreadable register drops that cache's feature bit. A failure on PC is not returned
        // as an error, whereas the one on PS below is.
        EXPECT_EQ(h.features, 0x04);
        EXPECT_EQ(h.messages, std::vector<std::string>{"Cortex-Mx Rev. 1.2  GELMOR"});
        h.failing_reads = {PS};
        EXPECT_STREQ(p.Discover(text), FakeCacheHost::kFail);
        EXPECT_EQ(h.features, 0x02);
    }
}

TEST(Solvenk, ReportAndCacheControl) {
    CachePlugin& p = Plugin("solvenk");
    constexpr std::uint32_t CPCR2 = 0xE0080034;
    char text[CACHE_HOST_TEXT_SIZE];
    struct Case {
        std::uint32_t cpcr2;
        const char* line;
        int features;
    };
    // The size codes are the hex digits at bits 4 and 12. Code 3 means 4KB, while 0 and 1 both
    // print as 0KB: 0x3010 has code 3 for SCSIZ and 1 for CCSIZ. A size of 0KB leaves that cache's
    // feature bit clear.
    for (const Case& c : {Case{0x0030, "Cortex-Mx Rev. 1.2  CPCR2  SCSIZ: 0KB  CCSIZ: 4KB", 0x02},
                          Case{0x3010, "Cortex-Mx Rev. 1.2  CPCR2  SCSIZ: 4KB  CCSIZ: 0KB", 0x04}}) {
        FakeCacheHost h(0xC24);
        h.regs[CPCR2] = c.cpcr2;
        p.Setup(&h.record);
        EXPECT_EQ(p.Discover(text), nullptr);
        EXPECT_EQ(h.messages, std::vector<std::string>{c.line});
        EXPECT_EQ(h.features, c.features);
    }
    {
        FakeCacheHost h(0xC24);  // disabling both: the first flush fails
        h.regs[CPCR2] = 0x3030;
        // This counts calls of the host's flush_queue, not cache flushes. After the first one
        // fails, the second cache must not be written.
        h.fail_flush_at = 0;
        p.Setup(&h.record);
        EXPECT_EQ(p.Disable(6), 0);
        EXPECT_EQ(h.writes.size(), 1u);
    }
    {
        FakeCacheHost h(0xC24);
        h.regs[CPCR2] = 0x3030;
        p.Setup(&h.record);
        EXPECT_EQ(p.Flush(4), 0);  // no invalidate command for the system-bus cache
        EXPECT_TRUE(h.writes.empty());
        EXPECT_EQ(p.Flush(6), 1);
        EXPECT_EQ(h.writes.back(), std::make_pair(CPCR2, 0x3031u));
        // Bits 3 and 11 turn the caches off when set, so Enable clears them and Disable sets them.
        // Writing the register here also removes bit 0 of the flush command, which the fake does
        // not clear by itself.
        h.regs[CPCR2] = 0x3838;
        EXPECT_EQ(p.Enable(6), 1);
        EXPECT_EQ(h.regs[CPCR2], 0x3030u);
        EXPECT_EQ(p.Disable(6), 1);
        EXPECT_EQ(h.regs[CPCR2], 0x3838u);
    }
}

}  // namespace

// The ROM-table walker and the connect-time listing over a fake target memory: reads are
// recorded, a page can fault, and every read fills exactly the words asked for, so a
// count past the words read shows under the address sanitizer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/rom_walk.h"
#include "processor/rom_list.h"

namespace {

// Sparse word memory behind the walker's read callback. An address that was never set reads as 0,
// which in a ROM table is also the end marker.
struct FakeTarget {
    std::map<std::uint32_t, std::uint32_t> words;
    std::set<std::uint32_t> faulting_pages;  // address >> 12
    std::vector<std::pair<std::uint32_t, unsigned>> reads;

    static bool Read(void* ctx, std::uint32_t address, unsigned count, std::uint32_t* dest) {
        auto* t = static_cast<FakeTarget*>(ctx);
        // Recorded before the fault check, so failed reads count too.
        t->reads.push_back({address, count});
        for (unsigned i = 0; i < count; ++i) {
            const std::uint32_t a = address + 4 * i;
            // Checked for each word: a read that runs into a faulting page fails after the words
            // before it have been stored.
            if (t->faulting_pages.count(a >> 12)) return false;
            auto it = t->words.find(a);
            dest[i] = it == t->words.end() ? 0 : it->second;
        }
        return true;
    }

    // A component: class, 40-bit PID, DEVTYPE and DEVARCH.
    void Component(std::uint32_t base, int cls, std::uint64_t pid, std::uint32_t devtype = 0,
                   std::uint32_t devarch = 0) {
        words[base + 0xFBC] = devarch;
        words[base + 0xFCC] = devtype;
        // The 40-bit PID is spread one byte to a word, the top byte at 0xFD0 and the low four from
        // 0xFE0 up. For 0x4000BB001 that gives 04, then 01, B0, 0B, 00.
        words[base + 0xFD0] = std::uint32_t(pid >> 32) & 0xFF;
        for (int i = 0; i < 4; ++i) words[base + 0xFE0 + 4 * i] = std::uint32_t(pid >> (8 * i)) & 0xFF;
        // The class goes into bits 12 to 15: class 9 gives 0xB105900D, stored as the bytes 0D, 90,
        // 05, B1.
        const std::uint32_t cid = 0xB105000D | std::uint32_t(cls) << 12;
        for (int i = 0; i < 4; ++i) words[base + 0xFF0 + 4 * i] = (cid >> (8 * i)) & 0xFF;
    }
    void Table(std::uint32_t base, const std::vector<std::uint32_t>& entries, int cls = 1) {
        Component(base, cls, 0x4000BB4C4ull, 0, cls == 9 ? 0x47700AF7 : 0);
        // The caller supplies the closing zero. Entries are written after the identification
        // words, so more than 1007 of them would overwrite DEVARCH at 0xFBC.
        for (std::size_t i = 0; i < entries.size(); ++i) words[base + 4 * std::uint32_t(i)] = entries[i];
    }
    // Counts reads that start exactly at address, not those that merely cover it.
    unsigned ReadsAt(std::uint32_t address) const {
        unsigned n = 0;
        for (auto& r : reads) n += r.first == address;
        return n;
    }
};

constexpr std::uint32_t kRom = 0xE00FF000;
// The low 12 bits are left clear for the part number, so kArmPid | 0x925 is 0x4000BB925.
constexpr std::uint64_t kArmPid = 0x4000BB000ull;  // JEP106 ARM, continuation 4

struct Listing {
    bool ok;
    std::string err, out;
};

// Runs one listing with both output streams captured. Reads pile up in t over several calls, since
// nothing here clears them.
Listing List(FakeTarget& t, std::uint32_t ap_base, bool ends = true) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Listing l;
    l.ok = rom_list_base(FakeTarget::Read, &t, ap_base, ends);
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

TEST(RomWalk, EntriesAreReadInGrowingBlocksAndWalked) {
    struct Case {
        const char* what;
        unsigned entries;
        bool end_marker;
        std::vector<unsigned> reads;
    };
    // Each larger block starts again at the table's base. With 40 entries the first 32 words hold
    // no zero, so 64 are read and the end is found at index 40. The last block stops at 960 words,
    // or 0xF00 bytes, short of the identification words.
    const Case cases[] = {
        {"first word zero", 0, true, {32}},
        {"40 entries", 40, true, {32, 64}},
        {"960 without an end marker", 960, false, {32, 64, 128, 256, 512, 960}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTarget t;
        std::vector<std::uint32_t> entries;
        // Every entry names the same ITM, so only the first is walked.
        for (unsigned i = 0; i < c.entries; ++i) entries.push_back(0x1003);
        if (c.end_marker) entries.push_back(0);
        t.Table(kRom, entries);
        t.Component(kRom + 0x1000, 9, kArmPid | 0x001);
        Listing l = List(t, kRom | 3);
        EXPECT_TRUE(l.ok);
        std::vector<unsigned> reads;
        // Only reads starting at the table's base are kept; the identification read starts at
        // 0xFBC and is left out.
        for (auto& r : t.reads)
            if (r.first == kRom) reads.push_back(r.second);
        EXPECT_EQ(reads, c.reads);
        // The table itself counts as visited, so there are two with the ITM and one when the table
        // is empty.
        const unsigned visited = c.entries ? 2 : 1;
        EXPECT_NE(l.err.find("Nc: ROM " + std::to_string(visited) + " E00FF000: ROM end (class 1, " +
                             std::to_string(c.entries) + " entries 1st ref ROM 0)"),
                  std::string::npos)
            << l.err;
        // However many entries name the ITM, its identification is read just once.
        EXPECT_EQ(t.ReadsAt(kRom + 0x1000 + 0xFBC), c.entries ? 1u : 0u);
    }
}

TEST(RomWalk, ListingLinesNameComponents) {
    struct Case {
        const char* what;
        int cls;
        std::uint64_t pid;
        std::uint32_t devtype, devarch;
        std::string want;  // text after "Nc: ROM 1 E0001000: "
    };
    // DEVARCH 0x12314A13 shows the decoding: bits 21 and up give architect 0x91, bits 16 to 19
    // revision 1, and the low half 0x4A13 is part A13 with version nibble 4, printed as v5.
    // DEVTYPE holds the major type in its low nibble and the sub-type above it, so 0x53 is major
    // 3, sub 5.
    const Case cases[] = {
        {"ITM by name table", 9, kArmPid | 0x001, 0, 0, "CID B105900D PID 04000BB001 CSt ITM type 0x0 Misc - Undefined"},
        {"no JEP106 code", 9, 0x400003001ull, 0, 0, "CID B105900D PID 0400003001 CSt type 0x0 Misc - Undefined"},
        {"ETMv4.1", 9, kArmPid | 0x925, 0x13, 0x47714A13, "CSt ARM ETMv4.1 type 0x13 Trace Source - Core"},
        {"ETM revision 5", 9, kArmPid | 0x925, 0x13, 0x47754A13, "CSt ARM ETMr5 type 0x13 Trace Source - Core"},
        {"ARM without a name", 9, kArmPid | 0x123, 0x00, 0x47701ABC, "CSt ARCH ARM:ABCv2r0 type 0x0 Misc - Undefined"},
        {"other architect", 9, kArmPid | 0x123, 0x00, 0x12301ABC, "CSt ARCH 91:ABCv2r0"},
        {"other architect, an ARM part", 9, kArmPid | 0x925, 0x13, 0x12314A13,
         "CSt ARCH 91:A13v5r1 ETM type 0x13 Trace Source - Core"},
        {"nameless sub-type", 9, kArmPid | 0x123, 0x53, 0, "type 0x53 Trace Source - sub 5"},
        {"major past 6", 9, kArmPid | 0x123, 0x27, 0, "type 0x27 maj 7 - sub 2"},
        {"generic class", 14, kArmPid | 0x123, 0x13, 0, "Gen (type 0x13)"},
        {"odd class", 3, kArmPid | 0x123, 0, 0, "Class 3 (type 0x0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTarget t;
        // Offsets are signed and wrap at 32 bits: 0xE00FF000 + 0xFFF02000 gives 0xE0001000. Bit 2
        // marks the power domain in bits 4 to 8 as valid, and the whole entry is 0xFFF02057.
        t.Table(kRom, {0xFFF02003 | (5 << 4) | 4, 0});  // power domain 5
        t.Component(0xE0001000, c.cls, c.pid, c.devtype, c.devarch);
        Listing l = List(t, kRom);
        EXPECT_NE(l.err.find("Nc: ROM 1 E0001000: "), std::string::npos) << l.err;
        EXPECT_NE(l.err.find(c.want), std::string::npos) << l.err;
        EXPECT_NE(l.err.find(" power 0x5\n"), std::string::npos) << l.err;
    }
    EXPECT_EQ(std::string(rom_component_name(kArmPid | 0x9A1, 0x11)), "TPIU");
    // The part number alone is not enough: the same part with another DEVTYPE gives a null
    // pointer, which callers must check before using it as text.
    EXPECT_EQ(rom_component_name(kArmPid | 0x9A1, 0x12), nullptr);
}

// The component text both programs print: the connect listing lets an ARM architecture name
// stand for the component's name, the probe tool's `rom` lines show both.
TEST(RomWalk, ArchitectureNameReplacesTheComponentNameOnlyInTheListing) {
    struct Case {
        const char* what;
        std::uint32_t devarch;
        std::string listing, tool;  // after "CID B105900D PID 04000BB925 CSt"
    };
    const Case cases[] = {
        {"ARM architecture", 0x47714A13, " ARM ETMv4.1 type 0x13 Trace Source - Core power 0x2",
         " ARM ETMv4.1 ETM type 0x13 Trace Source - Core power 0x2"},
        {"another architect", 0x12314A13, " ARCH 91:A13v5r1 ETM type 0x13 Trace Source - Core power 0x2",
         " ARCH 91:A13v5r1 ETM type 0x13 Trace Source - Core power 0x2"},
        {"no DEVARCH", 0, " ETM type 0x13 Trace Source - Core power 0x2", " ETM type 0x13 Trace Source - Core power 0x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTarget t;
        t.Component(0xE0041000, 9, kArmPid | 0x925, 0x13, c.devarch);
        rom_ident_t id{};
        // Seventeen words run from DEVARCH at 0xFBC to the last CID word at 0xFFC. They are stored
        // straight into the struct, so rom_ident_t must keep them contiguous and in address order
        // from devarch on.
        ASSERT_TRUE(FakeTarget::Read(&t, 0xE0041000 + ROM_IDENT_OFFSET, 17, &id.devarch));
        char type[ROM_TYPE_TEXT];
        rom_type_text(type, sizeof type, id);
        const rom_entry_ctx_t entry{1, 0, 2, false};
        char text[256];
        const std::string lead = "CID B105900D PID 04000BB925 CSt";
        // The last argument picks the form: true for the connect listing, false for the probe
        // tool. Only the first case differs, where the listing drops "ETM" after "ARM ETMv4.1".
        rom_component_text(text, sizeof text, id, type, &entry, true);
        EXPECT_EQ(text, lead + c.listing);
        rom_component_text(text, sizeof text, id, type, &entry, false);
        EXPECT_EQ(text, lead + c.tool);
    }
}

TEST(RomWalk, BaseLineAndUnknownBase) {
    FakeTarget t;
    t.Table(kRom, {0});
    // With the last argument false just the base line is printed, without a "ROM end" line; the
    // comparison is exact, so extra output would fail it.
    Listing l = List(t, kRom | 3, false);
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.err, "Nc: RBASE E00FF000: CID B105100D PID 04000BB4C4 ROM type 0x0 (debug bus only)\n");
    l = List(t, 0x00000002);
    EXPECT_FALSE(l.ok);
    EXPECT_NE(l.err.find("Base ROM address uknown"), std::string::npos);
    // Both listings used the same target, so a total of two means the refused base caused no
    // memory access.
    EXPECT_TRUE(t.reads.size() == 2u);  // only the first listing read
}

TEST(RomWalk, FailuresCyclesAndAFullVisitedListStayOnStderr) {
    FakeTarget t;
    // The first entry has offset 0 and so points back at the table itself, which must be reported
    // as already displayed and not walked again. The other four lead to the pages set up below.
    std::vector<std::uint32_t> top = {0x3, 0x1003, 0x2003, 0x3003, 0x4003, 0};
    t.Table(kRom, top);
    // A ROM table of 70 components below, more than the visited list holds; the entries
    // after it fault, carry a bad CID, or are valid but can no longer be recorded.
    std::vector<std::uint32_t> many;
    // Offsets start at 0x10 pages, so the 70 components lie from kRom + 0x11000 to kRom + 0x56000,
    // clear of the pages the top table uses at 0x2000 to 0x4000.
    for (std::uint32_t i = 0; i < 70; ++i) many.push_back(((i + 0x10) << 12) | 3);
    many.push_back(0);
    t.Table(kRom + 0x1000, many, 9);
    for (std::uint32_t i = 0; i < 70; ++i) t.Component(kRom + 0x1000 + ((i + 0x10) << 12), 9, kArmPid | 0x002, 0x14);
    t.faulting_pages.insert((kRom + 0x2000) >> 12);
    t.Component(kRom + 0x3000, 9, kArmPid | 0x002, 0x14);
    // Changes the lowest CID byte from 0x0D to 0x0C, so the page can be read but does not identify
    // as a component.
    t.words[kRom + 0x3000 + 0xFF0] = 0x0C;
    t.Component(kRom + 0x4000, 9, kArmPid | 0x002, 0x14);
    Listing l = List(t, kRom | 3);
    // A single unreadable or invalid component makes the whole result false, yet the walk goes on:
    // the messages for the later entries are checked too.
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.out, "");
    EXPECT_NE(l.err.find("Nc: ROM 1 E00FF000: device 0 (already displayed)\n"), std::string::npos) << l.err;
    EXPECT_NE(l.err.find("couldn't read device/ROM content - powered down?\n"), std::string::npos);
    EXPECT_NE(l.err.find("no valid device here - powered down?\n"), std::string::npos);
    EXPECT_NE(l.err.find("too many components (at most 64), not walked - powered down?\n"), std::string::npos)
        << l.err;
    // Listed components never exceed the visited list.
    std::size_t lines = 0, pos = 0;
    while ((pos = l.err.find(" CID ", pos)) != std::string::npos) ++lines, ++pos;
    EXPECT_LE(lines, ROM_VISITED_MAX);
    // The end line gives the entries found in the nested table, all 70, though not all of them
    // could be walked.
    EXPECT_NE(l.err.find("ROM end (class 9, 70 entries"), std::string::npos);
}

}  // namespace

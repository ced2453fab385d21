// The sector map over plain data: rules from sector lists (runs, gaps, too many runs),
// lookups, range counting and the layout text, including a device of more than 65535
// sectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "flash_bralt/flash_sectors.h"

namespace {

// Keeps the result next to the map and the total, so a test can also check what state a refused
// list leaves behind. A null rc means the list was accepted.
struct Built {
    sector_map_t map;
    std::uint32_t total = 0;
    errmsg_t rc = nullptr;
};

// The entries die when this returns while the map is copied out, so the tests depend on the rules
// holding their own values and no pointer into the list.
Built build(std::uint32_t dev_addr, std::uint32_t dev_size, std::vector<sector_entry_t> entries) {
    Built b;
    b.rc = sector_rules_build(&b.map, dev_addr, dev_size, entries.data(), static_cast<std::uint32_t>(entries.size()),
                              &b.total);
    return b;
}

std::string layout(const sector_map_t& map, std::uint32_t at) {
    char text[SECTOR_LAYOUT_TEXT_SIZE];
    sector_layout_text(map, at, text);
    return text;
}

struct Lookup {
    bool ok;
    std::uint32_t size, start, index;
};

// The lookup is zeroed first, so a field that SectorAt leaves alone reads as 0. A false answer can
// still carry a size and a start, as the gap test shows.
Lookup at(const sector_map_t& map, std::uint32_t address) {
    Lookup l{};
    l.ok = map.SectorAt(address, &l.size, &l.start, &l.index, nullptr, nullptr);
    return l;
}

TEST(SectorMap, UniformSizeAnswersEveryAddress) {
    sector_map_t map;
    map.flash_base = 0x10000;
    map.flash_len = 0x80000;
    map.uniform_sector_size = 0x1000;
    // Counted from the base: 0x12345 - 0x10000 = 0x2345, which falls in sector 2, starting at
    // 0x10000 + 2 * 0x1000 = 0x12000.
    Lookup l = at(map, 0x12345);
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.start, 0x12000u);
    EXPECT_EQ(l.size, 0x1000u);
    EXPECT_EQ(l.index, 2u);
    EXPECT_TRUE(at(map, 0xF0000000u).ok);
    // The layout walk stops at the device end although every address answers.
    EXPECT_EQ(layout(map, 0x10000), "512KB = 128*4K at 0x10000");
    EXPECT_EQ(sector_total(map), 128u);
}

TEST(SectorMap, RunsOfTwoSizes) {
    // A run reaches to the next entry's offset and the last one takes what is left of the device:
    // 0x10000 / 0x1000 = 16 sectors, then 0x70000 / 0x10000 = 7.
    Built b = build(0, 0x80000, {{0x1000, 0}, {0x10000, 0x10000}});
    EXPECT_EQ(b.rc, nullptr);
    EXPECT_EQ(b.total, 23u);
    ASSERT_EQ(b.map.rule_count, 2u);
    EXPECT_EQ(b.map.rules[0].count, 16u);
    EXPECT_EQ(b.map.rules[1].count, 7u);
    Lookup l = at(b.map, 0x25000);
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.start, 0x20000u);
    EXPECT_EQ(l.size, 0x10000u);
    // Indexes go on across runs: 16 small sectors, then one whole 64K sector before 0x20000.
    EXPECT_EQ(l.index, 17u);
    EXPECT_FALSE(at(b.map, 0x80000).ok);
    EXPECT_EQ(layout(b.map, 0), "512KB = 16*4K 7*64K at 0x0");
}

TEST(SectorMap, GapsAnswerFalseWithTheirSizeAndSplitTheLayout) {
    // A sector size of 0 marks a gap. The device size is used up by sectors alone, not by the gap:
    // 0x40000 bytes before it leave 0x30000 of the 0x70000, so the last run has 48 sectors and
    // ends at 0x80000.
    Built b = build(0, 0x70000, {{0x1000, 0}, {0, 0x40000}, {0x1000, 0x50000}});
    EXPECT_EQ(b.rc, nullptr);
    EXPECT_EQ(b.total, 64u + 48u);
    Lookup l = at(b.map, 0x45000);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.size, 0x10000u);
    EXPECT_EQ(l.start, 0x40000u);
    // The gap takes no index, so the first sector after it follows number 63.
    EXPECT_EQ(at(b.map, 0x50000).index, 64u);
    EXPECT_EQ(layout(b.map, 0), "256KB = 64*4K at 0x0 and 192KB = 48*4K at 0x50000");

    std::vector<std::pair<std::uint32_t, std::uint32_t>> visited;
    // The callback gets a whole run per call, not one sector, and the gap is skipped.
    b.map.ForEachSector(
        [](void* user, std::uint32_t start, std::uint32_t length, std::uint32_t, std::uint8_t) {
            static_cast<decltype(visited)*>(user)->push_back({start, length});
            return true;
        },
        &visited);
    EXPECT_EQ(visited, (decltype(visited){{0, 0x40000}, {0x50000, 0x30000}}));
    int calls = 0;
    // A false from the callback ends the walk at once and becomes the walk's own result.
    EXPECT_FALSE(b.map.ForEachSector([](void* user, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) {
        ++*static_cast<int*>(user);
        return false;
    }, &calls));
    EXPECT_EQ(calls, 1);
}

// These lists return an error text, yet their rules are kept. A longer list with a gap at both
// ends reports the one at the end; a lone gap reports the one at the beginning.
TEST(SectorMap, GapTextsAndRulesBuiltAllTheSame) {
    struct Case {
        std::vector<sector_entry_t> entries;
        errmsg_t rc;
    } cases[] = {
        {{{0, 0}, {0x1000, 0x10000}}, FLASH_ERR_LIST_BEGINS_WITH_GAP},
        {{{0x1000, 0}, {0, 0x10000}}, FLASH_ERR_LIST_ENDS_WITH_GAP},
        {{{0, 0}, {0x1000, 0x1000}, {0, 0x10000}}, FLASH_ERR_LIST_ENDS_WITH_GAP},
        {{{0, 0}}, FLASH_ERR_LIST_BEGINS_WITH_GAP},
    };
    for (const Case& c : cases) {
        Built b = build(0x08000000, 0x20000, c.entries);
        EXPECT_EQ(b.rc, c.rc);
        EXPECT_EQ(b.map.rule_count, c.entries.size());
        EXPECT_EQ(b.map.flash_base, 0x08000000u);
    }
}

TEST(SectorMap, CountSectorsOverARange) {
    Built b = build(0, 0x80000, {{0x1000, 0}});
    std::uint32_t first = 0, next = 0, count = 0;
    // The range ends at 0x1800 + 0x2800 = 0x4000, so it touches the sectors at 0x1000, 0x2000 and
    // 0x3000. The start is rounded down to its sector.
    EXPECT_TRUE(count_sectors(b.map, 0x1800, 0x2800, &first, &next, &count));
    EXPECT_EQ(first, 0x1000u);
    EXPECT_EQ(next, 0x4000u);
    EXPECT_EQ(count, 3u);
    // A range running past the device counts up to its end.
    EXPECT_TRUE(count_sectors(b.map, 0x7E000, 0x10000, &first, &next, &count));
    EXPECT_EQ(count, 2u);
    // An empty range covers no sector, at a sector start or inside one.
    for (const auto& [address, want_next] : {std::pair{0x1000u, 0x1000u}, std::pair{0x1800u, 0x2000u}}) {
        char at[40];
        std::snprintf(at, sizeof at, "an empty range at 0x%X", address);
        EXPECT_TRUE(count_sectors(b.map, address, 0, &first, &next, &count)) << at;
        EXPECT_EQ(count, 0u) << at << " covers no sector";
        EXPECT_EQ(first, 0x1000u) << at;
        EXPECT_EQ(next, want_next) << at;
    }

    std::string logged;
    // The sink appends, so the check holds whether the line arrives in one piece or several.
    EXPECT_FALSE(count_sectors(b.map, 0x90000, 0x100, &first, &next, &count,
                               [](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                               &logged));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(logged, "Nc: count sectors 0x90000[0x100] - not in the flash\n");
}

TEST(SectorMap, RunsOfMoreThan65535SectorsKeepTheirCount) {
    // 0x10000000 / 0x1000 = 65536, which a 16-bit count would wrap to 0.
    Built b = build(0, 0x10000000, {{0x1000, 0}});
    EXPECT_EQ(b.total, 65536u);
    Lookup last = at(b.map, 0x0FFFF800);
    EXPECT_TRUE(last.ok);
    EXPECT_EQ(last.start, 0x0FFFF000u);
    EXPECT_EQ(last.index, 65535u);
    EXPECT_EQ(layout(b.map, 0), "256MB = 65536*4K at 0x0");
    std::uint32_t count = 0;
    EXPECT_TRUE(count_sectors(b.map, 0, 0x10000000, nullptr, nullptr, &count));
    EXPECT_EQ(count, 65536u);
}

TEST(SectorMap, MoreRunsThanTheMapHoldsAreRefused) {
    std::vector<sector_entry_t> entries;
    // Each entry starts a run of 16 sectors, and 33 entries are one more than the map takes. The
    // refusal leaves no rules and a zero total, unlike the gap errors above.
    for (std::uint32_t i = 0; i < 33; ++i) entries.push_back({0x1000, i * 0x10000});
    Built b = build(0, 0x210000, entries);
    EXPECT_EQ(b.rc, FLASH_ERR_LIST_TOO_LONG);
    EXPECT_EQ(b.map.rule_count, 0u);
    EXPECT_EQ(b.total, 0u);
    entries.resize(32);
    b = build(0, 0x200000, entries);
    EXPECT_EQ(b.rc, nullptr);
    EXPECT_EQ(b.total, 32u * 16u);
}

TEST(SectorMap, DescendingOffsetsAndEntriesPastTheDeviceGiveNoSectors) {
    // An offset below its predecessor's gives an empty run, not a wrapped count.
    Built b = build(0, 0x10000, {{0x1000, 0x8000}, {0x1000, 0x1000}, {0x1000, 0x9000}});
    EXPECT_EQ(b.map.rules[0].count, 0u);
    // The second run covers 0x1000 to 0x9000 with 8 sectors, and the last one gets the remaining
    // 0x8000 bytes, 8 more.
    EXPECT_EQ(b.total, 16u);
    // Once the device size is used up, later entries are empty runs.
    b = build(0, 0x4000, {{0x1000, 0}, {0x1000, 0x4000}, {0x1000, 0x8000}});
    EXPECT_EQ(b.total, 4u);
    EXPECT_EQ(b.map.rules[1].count, 0u);
    EXPECT_EQ(b.map.rules[2].count, 0u);
    EXPECT_EQ(layout(b.map, 0), "16KB = 4*4K at 0x0");
}

}  // namespace

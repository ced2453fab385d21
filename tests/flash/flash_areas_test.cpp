// The flash-area list over fake programmers: the default-area rules, duplicate and overlap
// refusals, generic names, the open/resident bookkeeping and the ownership of shared
// programmers.
#include <gtest/gtest.h>

#include <string>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"

namespace {

int destroyed = 0;

class FakeProgram : public Flash_program {
public:
    FakeProgram() : Flash_program(0, 0) {}
    ~FakeProgram() override { ++destroyed; }
    bool Setup(Chip_supp*) override { return true; }
    errmsg_t FlashStart(Chip_supp*, bool resident) override {
        ++starts;
        last_resident = resident;
        return start_error;
    }
    errmsg_t FlashEraseAll(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashErase(Chip_supp*, std::uint32_t, std::uint32_t, bool) override { return nullptr; }
    errmsg_t FlashProgram(Chip_supp*, std::uint32_t, std::uint32_t, const std::uint8_t*, bool, bool*, bool) override {
        return nullptr;
    }
    errmsg_t FlashRead(Chip_supp*, std::uint32_t, std::uint32_t, std::uint8_t*) override { return nullptr; }
    errmsg_t FlashBlankCheck(Chip_supp*, std::uint32_t, std::uint32_t) override { return nullptr; }
    errmsg_t FlashVerify(Chip_supp*, const std::uint8_t*, std::uint32_t, std::uint32_t, bool*,
                         std::uint32_t*) override {
        return nullptr;
    }
    errmsg_t FlashEnd(Chip_supp*) override {
        ++ends;
        return end_error;
    }
    errmsg_t GetParams(flash_params_t*) override { return nullptr; }

    int starts = 0;
    int ends = 0;
    bool last_resident = false;
    errmsg_t start_error = nullptr;
    errmsg_t end_error = nullptr;
};

// Any non-null chip will do: the fake programmers never touch it.
Chip_supp* const CHIP = reinterpret_cast<Chip_supp*>(0x1000);

std::string default_name(FlashAreaCache& cache) {
    const char* name = nullptr;
    if (!cache.GetDefault(nullptr, nullptr, nullptr, &name)) return "<none>";
    return name;
}

TEST(FlashAreas, DuplicatesOverlapsAndSizeZero) {
    FlashAreaCache cache;
    auto* p1 = new FakeProgram;
    auto* p2 = new FakeProgram;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cache.Add(p1, "A", 0x0, 0x1000, "d.elf"));
    EXPECT_FALSE(cache.Add(nullptr, "a", 0x8000, 0x100, "d.elf"));
    EXPECT_FALSE(cache.Add(nullptr, "B", 0xFFF, 0, "d.elf"));  // size 0 counts as one byte
    EXPECT_TRUE(cache.Add(nullptr, "C", 0x1000, 0, "d.elf"));  // touches A only at its end
    EXPECT_TRUE(cache.Add(p2, "D", 0x1000, 0x100, "d.elf"));   // overlaps C, which has no programmer
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Wc: flash cache - duplicate definition of flash area 'a' ignored"), std::string::npos);
    EXPECT_NE(err.find("Wc: flash cache - new flash area 'B' overlaps existing flash area 'A' - ignored"),
              std::string::npos);

    std::string seen;
    cache.ForEach(
        [](Flash_program*, const char* name, std::uint32_t, std::uint32_t, const char*, bool, void* ctx) {
            *static_cast<std::string*>(ctx) += name;
            return true;
        },
        &seen);
    EXPECT_EQ(seen, "ACD");

    // Whole-range rule of ProgramFor; FindArea's zero length overlaps nothing.
    EXPECT_EQ(cache.ProgramFor(0x0, 0x1000), p1);
    EXPECT_EQ(cache.ProgramFor(0x0, 0x1001), nullptr);
    EXPECT_EQ(cache.ProgramFor(0xFFF, 0), p1);
    EXPECT_EQ(cache.FindArea(0x10, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(cache.ProgramFor(0x5000, 4), nullptr);
    std::uint32_t base = 0, size = 0;
    EXPECT_TRUE(cache.FindByName(&base, &size, "d"));
    EXPECT_EQ(base, 0x1000u);
    EXPECT_EQ(size, 0x100u);
}

TEST(FlashAreas, DefaultAreaRules) {
    {
        // d1 from the part description, areas with d2 then d1: d2 becomes the default
        // driver at the first add, so the first area is the default.
        FlashAreaCache cache;
        cache.SetDefaultDriver("d1");
        cache.Add(new FakeProgram, "X", 0x0, 0x100, "d2");
        cache.Add(new FakeProgram, "Y", 0x100, 0x100, "d1");
        EXPECT_STREQ(cache.DefaultDriver(), "d2");
        EXPECT_EQ(default_name(cache), "X");
    }
    {
        // The first area with the default driver wins; "flash" needs a set default.
        FlashAreaCache cache;
        cache.Add(new FakeProgram, "P", 0x0, 0x100, "p.elf");
        cache.SetDefaultDriver("q.elf");
        cache.Add(new FakeProgram, "R", 0x100, 0x100, "");  // takes q.elf
        EXPECT_EQ(default_name(cache), "R");
        const char* name = nullptr;
        EXPECT_TRUE(cache.ResolveGenericName(&name, "FLASH"));
        EXPECT_STREQ(name, "R");
        EXPECT_TRUE(cache.ResolveGenericName(&name, "flash2"));
        EXPECT_STREQ(name, "P");
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash3"));
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash1"));
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash0"));
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash2x"));
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash99999999999999999999"));
        EXPECT_FALSE(cache.ResolveGenericName(&name, "other"));
    }
    {
        // No default area set: "flash" fails until GetDefault picked the first area.
        FlashAreaCache cache;
        cache.SetDefaultDriver("none.elf");
        testing::internal::CaptureStderr();
        cache.Add(new FakeProgram, "M", 0x0, 0x100, "m.elf");
        testing::internal::GetCapturedStderr();
        cache.SetDefaultDriver("zz.elf");
        const char* name = nullptr;
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash"));
        EXPECT_EQ(default_name(cache), "M");
        EXPECT_TRUE(cache.ResolveGenericName(&name, "default"));
        EXPECT_STREQ(name, "M");
        EXPECT_FALSE(cache.ResolveGenericName(&name, "flash2"));  // only the default is left
        EXPECT_EQ(cache.ProgramFor(FlashAreaCache::DEFAULT_ADDRESS, 0), cache.FindArea(0, 1, nullptr, nullptr, nullptr));
    }
    {
        // A default settled while the part's driver was still pending: the warning.
        FlashAreaCache cache;
        cache.SetDefaultDriver("a.elf");
        cache.Add(new FakeProgram, "A", 0x0, 0x100, "");
        EXPECT_EQ(default_name(cache), "A");
        cache.SetDefaultDriver("a.elf");
        cache.GetDefault(nullptr, nullptr, nullptr, nullptr);
        testing::internal::CaptureStderr();
        cache.Add(new FakeProgram, "B", 0x100, 0x100, "b.elf");
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "Wc: flash cache - should have ignored default driver before 'B' defined"),
                  std::string::npos);
        EXPECT_STREQ(cache.DefaultDriver(), "b.elf");
        EXPECT_EQ(default_name(cache), "B");
    }
}

TEST(FlashAreas, OpenEndAndResidentDriver) {
    FlashAreaCache cache;
    auto* p1 = new FakeProgram;
    auto* p2 = new FakeProgram;
    cache.Add(p1, "A", 0x0, 0x100, "a.elf");
    cache.Add(p2, "B", 0x100, 0x100, "b.elf");

    EXPECT_EQ(cache.Open(nullptr, p1), nullptr);  // no processor: nothing happens
    EXPECT_EQ(p1->starts, 0);
    EXPECT_EQ(cache.Open(CHIP, p1), nullptr);
    EXPECT_FALSE(p1->last_resident);
    EXPECT_TRUE(cache.IsOpenAt(0x10));
    EXPECT_FALSE(cache.IsOpenAt(0x110));
    EXPECT_TRUE(cache.IsOpenAt(FlashAreaCache::DEFAULT_ADDRESS));
    EXPECT_EQ(cache.Open(CHIP, p1), nullptr);  // already open: no second start
    EXPECT_EQ(p1->starts, 1);
    EXPECT_EQ(cache.EndCurrent(CHIP), nullptr);
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_EQ(cache.Open(CHIP, p1), nullptr);  // restarted in place
    EXPECT_TRUE(p1->last_resident);

    // Switching ends the open one. A failing end is reported and starts nothing, but the
    // programmer is no longer open nor taken as resident: its next open downloads again.
    p1->end_error = "Ef(99). end failed";
    const int p2_starts = p2->starts;
    EXPECT_STREQ(cache.Open(CHIP, p2), "Ef(99). end failed");
    EXPECT_EQ(p2->starts, p2_starts);
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_EQ(cache.LastStarted(), nullptr);
    p1->end_error = nullptr;
    EXPECT_EQ(cache.Open(CHIP, p2), nullptr);
    EXPECT_EQ(cache.OpenProgram(), p2);
    EXPECT_FALSE(p2->last_resident);
    // The same through EndCurrent: p2 was the last started, and after its failed end it
    // is neither open nor resident.
    p2->end_error = "Ef(99). end failed";
    EXPECT_STREQ(cache.EndCurrent(CHIP), "Ef(99). end failed");
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_EQ(cache.LastStarted(), nullptr);
    p2->end_error = nullptr;
    const int p2_ends = p2->ends;
    EXPECT_EQ(cache.EndCurrent(CHIP), nullptr);  // nothing open: no second end
    EXPECT_EQ(p2->ends, p2_ends);
    EXPECT_EQ(cache.Open(CHIP, p2), nullptr);
    EXPECT_FALSE(p2->last_resident);

    // EndAndForget: the next open downloads again; a failed start forgets too.
    EXPECT_EQ(cache.EndAndForget(CHIP), nullptr);
    EXPECT_EQ(cache.Open(CHIP, p2), nullptr);
    EXPECT_FALSE(p2->last_resident);
    cache.EndCurrent(CHIP);
    p2->start_error = "Ef(98). start failed";
    const int ends_before = p2->ends;
    EXPECT_STREQ(cache.Open(CHIP, p2), "Ef(98). start failed");
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_EQ(cache.LastStarted(), nullptr);
    // The failed start is ended once (the core gets its registers back); an error of that
    // end does not replace the start's.
    EXPECT_EQ(p2->ends, ends_before + 1);
    p2->end_error = "Ef(99). end failed";
    EXPECT_STREQ(cache.Open(CHIP, p2), "Ef(98). start failed");
    EXPECT_EQ(p2->ends, ends_before + 2);
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_EQ(cache.EndCurrent(CHIP), nullptr);  // nothing open: no further end
    EXPECT_EQ(p2->ends, ends_before + 2);
}

TEST(FlashAreas, SharedProgrammersDeletedOnce) {
    destroyed = 0;
    {
        FlashAreaCache cache;
        auto* shared = new FakeProgram;
        cache.Add(shared, "LOW", 0x0, 0x100, "s.elf");
        cache.Add(shared, "HIGH", 0x100, 0x100, "s.elf");
        cache.Add(new FakeProgram, "OTHER", 0x200, 0x100, "o.elf");
        Flash_program* found = nullptr;
        EXPECT_TRUE(cache.FindProgramByDriver(&found, "S.ELF"));
        EXPECT_EQ(found, shared);
        cache.Clear();
        EXPECT_EQ(destroyed, 2);
        EXPECT_FALSE(cache.HasAreas());
        EXPECT_STREQ(cache.DefaultDriver(), "s.elf");  // the default driver stays
        cache.Add(new FakeProgram, "AGAIN", 0x0, 0x100, "x.elf");
    }
    EXPECT_EQ(destroyed, 3);
}

}  // namespace

// VendorFlashInit over driver files, as the flash-area factory makes a programmer: a good
// image and one broken copy per row, each checked for its messages, the host copy, the
// sector map and what GetParams answers afterwards. No target is needed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "common/stub_log_capture.h"
#include "flash/driver_image_builder.h"
#include "flash_bralt/flash_program.h"
#include "stub_base/dir_path.h"
#include "processor/chip_supp.h"

namespace {

// Static storage reached through a function, because Collect is a plain callback with no argument
// that could carry a test's own list. The list is shared by the whole process, so Load clears it
// before each run.
std::vector<std::string>& Messages() {
    static std::vector<std::string> lines;
    return lines;
}
// Drops one trailing newline, so that a callback message compares equal to an expected line
// written without it. An empty text is stored as an empty string; the check comes first because
// back() needs at least one character.
void Collect(const char* text, int) {
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    Messages().push_back(s);
}

// What one Load leaves behind, copied out before the chip and programmer are gone. The lines come
// from two sources joined end to end, so their order does not show which of a callback message and
// a written line came first.
struct Result {
    std::vector<std::string> lines;  // chip and programmer messages, then the writer's lines
    errmsg_t params_rc = nullptr;
    flash_params_t params{};
    std::size_t host_copy = 0;
    // Summed from the programmer's sector map by sector_total, not taken from the total that
    // VendorFlashInit fills in.
    std::uint64_t total = 0;
    std::uint32_t load_addr = 0;
    std::uint64_t footprint = 0;
    bool vector_check = true;
    std::string layout;

    // Matches a whole line including its "Wf: " or similar prefix; use HasPrefix where the tail of
    // a message is left open.
    bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool HasPrefix(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    }
    // Counts lines by severity letter, but only those whose second letter is 'f'. "Wf: ..." counts
    // for 'W', while "Nc: ..." does not count for 'N', so a zero here says nothing about the 'c'
    // messages.
    int Count(char kind) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.size() > 2 && l[0] == kind && l[1] == 'f' && l[2] == ':';
        }));
    }
};

class FlashImage : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/flashimgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // These variables override what is derived from an image, or add messages of their own;
        // one left set in the caller's shell would change the expected results.
        for (const char* v : {"FMK_DEBUG_TRACE", "FMK_DEBUG_PAGESIZE", "FMK_DEBUG_FLASHPOLL_MS"}) unsetenv(v);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Makes a programmer for path the way the flash-area factory does.
    Result Load(const std::string& path, const std::string& name) {
        // VendorFlashInit and GetParams run together inside the capture, then the results are
        // copied out before anything is deleted. A name without a directory is looked up through
        // the one directory added here.
        Result r;
        Messages().clear();
        Chip_supp chip(new FakeCore, nullptr);
        // Has to come before the programmer is made, because chip.message_callback is copied into
        // flash->message_cb below.
        chip.PrcSetMessageCallback(Collect);
        chip.flash_hashing = true;
        DirPath* dirs = new_dir_path('/', ':', 4);
        dirs->AddDir(dir_.c_str());
        chip.flash_dirs = dirs;
        StubLogCapture capture;
        std::uint32_t mask = 0;
        Flash_bralt* flash = nullptr;
        std::vector<std::string> written = capture.Lines(mask, [&] {
            flash = new Flash_bralt(0, 0x80000, 4096);
            flash->name = name.c_str();
            flash->message_cb = chip.message_callback;
            std::uint32_t total = 0;
            // The call is expected to return nullptr for broken and missing files too. A failed
            // load shows in the messages and in what GetParams returns, so a test has to look
            // there.
            EXPECT_EQ(VendorFlashInit(&chip, flash, name.c_str(), path.c_str(), &r.load_addr, &r.footprint, &total),
                      nullptr);
            r.params_rc = flash->GetParams(&r.params);
        }, 0);
        r.lines = Messages();
        r.lines.insert(r.lines.end(), written.begin(), written.end());
        r.host_copy = flash->image.size();
        r.total = sector_total(*flash);
        r.vector_check = chip.vector_table_check;
        char text[SECTOR_LAYOUT_TEXT_SIZE] = "";
        // Skipped for an empty sector map, which leaves the layout an empty string. GetParams has
        // already run by now, so dev_addr is filled in.
        if (r.total > 0) sector_layout_text(*flash, r.params.dev_addr, text);
        r.layout = text;
        delete flash;
        // The chip outlives the directory list: it is destroyed only when the function returns.
        // Clearing the pointer first keeps it from holding a deleted object.
        chip.flash_dirs = nullptr;
        delete dirs;
        return r;
    }

    // Writes the bytes into the test's directory but loads them by bare name, so the directory
    // search is exercised each time. EXPECT is used because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    Result LoadBytes(const std::vector<std::uint8_t>& elf, const std::string& name = "drv.elf") {
        EXPECT_TRUE(DriverImage::Write(Path(name), elf));
        return Load(name, name);
    }

    std::string dir_;
};

TEST_F(FlashImage, GoodImageFoundOnTheDriverDirectories) {
    DriverImage img;
    img.Build();
    Result r = LoadBytes(img.Elf());
    EXPECT_EQ(r.params_rc, nullptr);
    EXPECT_EQ(r.Count('W') + r.Count('E') + r.Count('N'), 0) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(r.Has("Inspected v.2 External Flash Device on SPI drv.elf"));
    EXPECT_TRUE(r.Has("Image 'TESTFLASH Dec 14 2026 12:00:00'"));
    const std::size_t image_size = img.segment.size();
    // The copy is rounded down to 16 bytes and then gets 16 more, so it is larger than the segment
    // even when the size is already a multiple of 16. For a segment of 0x248 bytes: 0x240 + 0x10 =
    // 0x250.
    EXPECT_EQ(r.host_copy, (image_size & ~std::size_t(15)) + 16);
    EXPECT_EQ(r.load_addr, img.load_addr);
    EXPECT_EQ(r.footprint, r.host_copy + img.stack_size + img.cache_size);
    // 512 KB in 4 KB sectors: 0x80000 / 0x1000 = 128.
    EXPECT_EQ(r.total, 128u);
    EXPECT_EQ(r.layout, "512KB = 128*4K at 0x0");
    EXPECT_TRUE(r.vector_check);

    // A path with a directory part is opened as given, not searched for.
    Result direct = Load(Path("drv.elf"), "drv.elf");
    EXPECT_EQ(direct.params_rc, nullptr);
    // drv.elf does exist in the search directory, so a failure here proves that a path with a
    // directory part does not fall back to the search.
    Result absent = Load(dir_ + "/sub/drv.elf", "drv.elf");
    EXPECT_EQ(absent.params_rc, FLASH_ERR_VERSION_UNKNOWN);
}

TEST_F(FlashImage, BrokenCopies) {
    struct Row {
        const char* what;
        // Alters the builder's settings, which Build then lays out; patch instead overwrites bytes
        // that Build has already written. Either may be nullptr, which makes an empty
        // std::function that the loop tests before calling.
        std::function<void(DriverImage&)> change;  // before Build, or on the built segment
        std::function<void(DriverImage&)> patch;
        std::vector<std::string> lines;
        // nullptr together with 0 sectors is a valid pair: the header was good enough for
        // GetParams to answer, but no sector map came out of the descriptor, as with 40 entries.
        // That is why both are checked.
        errmsg_t params_rc;
        std::uint64_t sectors;
    };
    std::vector<Row> rows = {
        {"reserved byte 10 set", nullptr, [](DriverImage& i) { i.segment[10] = 1; },
         {"Ef: VendorFlashInit: Flash driver build error.", "Nc: internal error - no information given to derive flash driver version from"},
         FLASH_ERR_VERSION_UNKNOWN, 0},
        {"header version 0x30", nullptr, [](DriverImage& i) { i.segment[0] = 0x30; },
         {"Wf: WARNING - uknown version of flash memory device in driver image (v.0x30)"},
         FLASH_ERR_VERSION_UNKNOWN, 0},
        {"no descriptor address", nullptr, [](DriverImage& i) { DriverImage::Put32(i.segment, 40, 0); },
         {"Wf: WARNING - address of flash information is missing in driver image"}, FLASH_ERR_VERSION_UNKNOWN, 0},
        {"descriptor version 0x4000", [](DriverImage& i) { i.info_version = 0x4000; }, nullptr,
         {"Wf: WARNING - flash information data has an unknown version number (0x4000)",
          "Ef: VendorFlashInit: flash information version unknown."},
         nullptr, 0},
        {"descriptor 80 bytes before the end", nullptr,
         [](DriverImage& i) {
             // Offset 40 holds a target address, not a file offset. With the 0x248-byte segment at
             // 0x20000000 this gives 0x20000000 + 0x248 - 0x50 = 0x200001F8, the pointer named in
             // the message.
             DriverImage::Put32(i.segment, 40, i.load_addr + static_cast<std::uint32_t>(i.segment.size()) - 80);
         },
         {"Wf: WARNING - flash info pointer (0x200001F8) too close to the end of the driver image (at 0x20000248)"},
         nullptr, 0},
        {"descriptor below the image", nullptr,
         [](DriverImage& i) { DriverImage::Put32(i.segment, 40, i.load_addr - 8); },
         {"Wf: WARNING - flash device address (0x1FFFFFF8) corrupt in driver (base 0x20000000)"}, nullptr, 0},
        {"no terminator", [](DriverImage& i) { i.terminator = false; }, nullptr,
         {"Nf: WARNING - end of sector list not found - assuming all incorrect",
          "Nf: WARNING - sector list of 512 entries exceeds the 32 the sector map holds - no sectors"},
         nullptr, 0},
        {"40 entries",
         [](DriverImage& i) {
             // Without this the builder's own entries would be added to the 40 that the message
             // has to report.
             i.sectors.clear();
             // The second values run from 0 to 39 * 0x2000 = 0x4E000, within the 512 KB of the
             // good image, so it is the number of entries that the message complains about.
             for (std::uint32_t n = 0; n < 40; ++n) i.sectors.push_back({0x1000, n * 0x2000});
         },
         nullptr, {"Nf: WARNING - sector list of 40 entries exceeds the 32 the sector map holds - no sectors"}, nullptr,
         0},
        {"image size too large", nullptr,
         [](DriverImage& i) { DriverImage::Put32(i.segment, 16, static_cast<std::uint32_t>(i.segment.size()) + 0x2000); },
         {"Nf: WARNING - incorrect image size (0x2248) reported by driver? (in file 0x248/0x2248)"}, nullptr, 128},
        {"image size of 2.4 GiB", nullptr, [](DriverImage& i) { DriverImage::Put32(i.segment, 16, 0x9C010000); },
         {"Wf: WARNING - driver image size (0x9C010000) exceeds the 0x100000 bytes a driver may take",
          "Ef: VendorFlashInit: Flash driver build error."},
         FLASH_ERR_VERSION_UNKNOWN, 0},
        {"256 MiB of 4 KiB sectors", [](DriverImage& i) { i.dev_size = 0x10000000; }, nullptr, {}, nullptr, 65536},
    };
    for (Row& row : rows) {
        // A fresh builder for each row, so that one row's damage does not carry over into the
        // next.
        DriverImage img;
        if (row.change) row.change(img);
        img.Build();
        if (row.patch) row.patch(img);
        Result r = LoadBytes(img.Elf());
        for (const std::string& line : row.lines)
            EXPECT_TRUE(r.Has(line)) << row.what << ": " << line << "\n" << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.params_rc, row.params_rc) << row.what;
        EXPECT_EQ(r.total, row.sectors) << row.what;
        // A row without expected lines would otherwise pass whatever was logged, so it has to be
        // free of warnings, errors and notes from the programmer. Other rows may log more than
        // they list.
        if (row.lines.empty()) {
            EXPECT_EQ(r.Count('W') + r.Count('N') + r.Count('E'), 0) << row.what;
        }
    }
}

TEST_F(FlashImage, BuildErrorNamesTheFileAndMagic) {
    DriverImage img;
    img.Build();
    img.segment[10] = 1;
    Result r = LoadBytes(img.Elf());
    const std::string want = "Wf: " + Path("drv.elf") + " build error: magic 0123450000543210 - section order?";
    EXPECT_TRUE(r.Has(want)) << ::testing::PrintToString(r.lines);
    // An image rejected for its header is not kept, which is why GetParams then has nothing to
    // derive from.
    EXPECT_EQ(r.host_copy, 0u);
}

// Unlike a build error, an unknown descriptor version costs only the descriptor's values: devtype
// falls back to 0xFF, while the cache size, which comes from the header, is still reported.
TEST_F(FlashImage, DescriptorVersionUnknownKeepsTheHeader) {
    DriverImage img;
    img.info_version = 0x4000;
    img.Build();
    Result r = LoadBytes(img.Elf());
    EXPECT_EQ(r.params_rc, nullptr);
    EXPECT_EQ(r.params.devtype, 0xFF);
    EXPECT_EQ(r.params.cache_size, img.cache_size);
}

TEST_F(FlashImage, SegmentsAndFiles) {
    DriverImage img;
    img.dev_addr = 0x08000000;
    img.Build();
    // A second segment with file bytes is noted and ignored; the first is the image.
    std::vector<std::uint8_t> other(64, 0xEE);
    Result r = LoadBytes(DriverImage::Elf({{img.load_addr, img.segment}, {0x30000000, other}}, img.load_addr | 1));
    EXPECT_TRUE(r.HasPrefix("Nf: WARNING - 1 further driver segment(s) with file contents ignored"))
        << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.params_rc, nullptr);
    EXPECT_EQ(r.total, 128u);
    EXPECT_EQ(r.layout, "512KB = 128*4K at 0x8000000");
    // With the flash at 0x08000000 the chip's vector table check ends up off; in the first test,
    // with the flash at 0x0, it stays on.
    EXPECT_FALSE(r.vector_check);

    // Segments shorter than the header or than the descriptor they point into read no
    // byte outside the file (run under the address sanitizer).
    for (std::size_t keep : {std::size_t(6), std::size_t(40), std::size_t(img.info_offset + 50)}) {
        std::vector<std::uint8_t> cut(img.segment.begin(), img.segment.begin() + keep);
        Result c = LoadBytes(DriverImage::Elf({{img.load_addr, cut}}, img.load_addr | 1));
        EXPECT_EQ(c.total, 0u) << keep;
    }

    Result none = LoadBytes(DriverImage::Elf({}, 0));
    EXPECT_TRUE(none.Has("Ef: VendorFlashInit: Flash driver has no initialized code/data."));
    EXPECT_EQ(none.params_rc, FLASH_ERR_VERSION_UNKNOWN);

    Result missing = Load("nosuch.elf", "nosuch.elf");
    EXPECT_TRUE(missing.Has("Ef: VendorFlashInit: Flash driver file not found."));
    EXPECT_EQ(missing.params_rc, FLASH_ERR_VERSION_UNKNOWN);

    // The file exists but is not an ELF file. It gets the same "not found" text as a missing one,
    // with a quoted detail added, so only the prefix is compared.
    Result junk = LoadBytes(std::vector<std::uint8_t>(100, 0x41), "junk.elf");
    EXPECT_TRUE(junk.HasPrefix("Ef: VendorFlashInit: Flash driver file not found. - '"));
    EXPECT_EQ(junk.params_rc, FLASH_ERR_VERSION_UNKNOWN);
}

TEST_F(FlashImage, BuiltSimtestImageAndACopyWithByte10Set) {
    const std::string built = std::string(PELLOW_BUILD_DIR) + "/tests/Flash/simtest.elf";
    FILE* f = std::fopen(built.c_str(), "rb");
    // The image comes from the build tree; where it was not built the test is skipped, not failed.
    if (f == nullptr) GTEST_SKIP() << "no " << built;
    std::vector<std::uint8_t> elf;
    // c is an int so that a 0xFF byte stays distinct from EOF; as a char it could end the copy
    // early.
    for (int c; (c = std::fgetc(f)) != EOF;) elf.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);

    Result r = LoadBytes(elf, "simtest.elf");
    EXPECT_EQ(r.params_rc, nullptr);
    EXPECT_EQ(r.Count('W') + r.Count('N') + r.Count('E'), 0) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.total, 128u);
    // The header lies where the segment's file bytes start: find it by its signature.
    const std::uint8_t magic[] = FLASHDRV_MAGIC_INIT;
    auto at = std::search(elf.begin(), elf.end(), std::begin(magic), std::end(magic));
    // Has to stop the test here: with no match, the offset worked out next would point near the
    // end of the file and the reads after it would run past the data.
    ASSERT_NE(at, elf.end());
    // The signature starts two bytes into the header, after the version field, hence the step
    // back.
    const std::size_t header = static_cast<std::size_t>(at - elf.begin()) - 2;
    // Little-endian size from header offset 16. Three bytes are enough, since a driver may take at
    // most 0x100000 bytes, which fits in 21 bits.
    const std::uint32_t image_size = elf[header + 16] | elf[header + 17] << 8 | elf[header + 18] << 16;
    EXPECT_EQ(r.host_copy, (image_size & ~15u) + 16u);

    // Changes the bytes in memory only; they are then written under a new name, which the build
    // error message has to show.
    elf[header + 10] = 1;
    Result bad = LoadBytes(elf, "simtest-bad.elf");
    EXPECT_TRUE(bad.Has("Wf: " + Path("simtest-bad.elf") + " build error: magic 0123450000543210 - section order?"));
    EXPECT_TRUE(bad.Has("Ef: VendorFlashInit: Flash driver build error."));
    EXPECT_EQ(bad.params_rc, FLASH_ERR_VERSION_UNKNOWN);
}

}  // namespace

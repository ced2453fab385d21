// flash_params_t from header and descriptor bytes: both header layouts, the descriptor
// layouts and an unknown one, the FMK_DEBUG_* overrides (read afresh every time), Setup's
// poll period and announcements, and the mailbox poll pacing learnt from finished commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/driver_image_builder.h"
#include "flash_bralt/flash_program.h"

namespace {

const char* const kVars[] = {"FMK_DEBUG_TRACE", "FMK_DEBUG_FLASHDRV_NOCHECK", "FMK_DEBUG_FLASHPOLL_MS",
                             "FMK_DEBUG_FLASHPOLL_MODE", "FMK_DEBUG_FLASHTYPE", "FMK_DEBUG_CACHESIZE",
                             "FMK_DEBUG_PAGESIZE", "FMK_DEBUG_ERASE_MS", "FMK_DEBUG_PROGRAM_MS",
                             "FMK_DEBUG_FLASHERASED_WO", "FMK_DEBUG_FLASHDRV_CHKSUM_SECTS"};

class FlashParams : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kVars) unsetenv(v);
    }
    void TearDown() override { SetUp(); }

    // Header and descriptor of a built image.
    struct Parts {
        flash_header_copy_t header{};
        std::vector<std::uint8_t> info;
    };
    static Parts Split(DriverImage& img) {
        img.Build();
        Parts p;
        std::memcpy(p.header.bytes, img.segment.data(), sizeof p.header.bytes);
        p.info.assign(img.segment.begin() + img.info_offset, img.segment.end());
        return p;
    }
    static errmsg_t Derive(const Parts& p, flash_params_t* out, bool hash = true) {
        return flash_params_from_header(p.header, p.info.data(), p.info.size(), hash, out);
    }
};

TEST_F(FlashParams, MailboxLayoutFromCapabilityBits) {
    DriverImage img;
    img.flags = FLASHDRV_CAP_NO_VERIFY | FLASHDRV_CAP_HAS_BLANK_CHECK | FLASHDRV_CAP_DYNAMIC_FLASH_INFO |
                FLASHDRV_CAP_RESET_ONCE | FLASHDRV_CAP_MULTI_PAGE_PROGRAM | FLASHDRV_CAP_HAS_CHECKSUM_SECTORS;
    img.devtype = FLASH_DEVTYPE_INTVFMM;
    Parts p = Split(img);
    flash_params_t f;
    ASSERT_EQ(Derive(p, &f), nullptr);
    EXPECT_EQ(f.cache_size, 0x1000u);
    EXPECT_EQ(f.page_size, 0x100u);
    EXPECT_EQ(f.erase_timeout_ms, 3000u);
    EXPECT_TRUE(f.has_fast_erase);
    EXPECT_EQ(f.erase_quantum, 255u);
    EXPECT_TRUE(f.has_erase_chip);
    EXPECT_FALSE(f.has_verify);
    EXPECT_TRUE(f.program_verifies);
    EXPECT_TRUE(f.has_blankcheck);
    EXPECT_TRUE(f.dynamic_info);
    EXPECT_TRUE(f.reset_once);
    EXPECT_TRUE(f.has_program_pages);
    EXPECT_TRUE(f.has_checksum_sectors);
    EXPECT_TRUE(f.transfer_in_program_ok);
    EXPECT_TRUE(f.readable);
    // Hashing switched off hides the driver's ChecksumSectors.
    ASSERT_EQ(Derive(p, &f, false), nullptr);
    EXPECT_FALSE(f.has_checksum_sectors);
}

TEST_F(FlashParams, CallLayoutFromRoutineAddresses) {
    DriverImage img;
    Parts p = Split(img);
    std::memset(p.header.bytes + 36, 0, FLASH_HEADER_COPY_SIZE - 36);
    p.header.v1.version = FLASHDRV_HEADER_VERSION_CALL;
    p.header.v1.flash_info_addr = img.load_addr + img.info_offset;
    p.header.v1.erase_sector_addr = 0x20000101;
    p.header.v1.verify_addr = 0x20000201;
    // A layout-1 driver's descriptor is read in the published (long-name) layout.
    std::vector<std::uint8_t> info(FLASHDRV_INFO_LONG_SECTORS_OFFSET + 8, 0);
    DriverImage::Put32(info, 132, 0x08000000);
    DriverImage::Put32(info, 140, 0x400);
    DriverImage::Put32(info, 144, 9);
    info[148] = 0x00;
    p.info = info;
    flash_params_t f;
    ASSERT_EQ(Derive(p, &f), nullptr);
    EXPECT_EQ(f.dev_addr, 0x08000000u);
    EXPECT_EQ(f.page_size, 0x400u);
    EXPECT_EQ(f.device_page_size, 512u);
    EXPECT_EQ(f.empty_val, 0);
    EXPECT_TRUE(f.has_erase_sector);
    EXPECT_TRUE(f.has_verify);
    EXPECT_FALSE(f.has_erase_chip);
    EXPECT_FALSE(f.has_blankcheck);
    EXPECT_FALSE(f.has_erase_sectors);
    EXPECT_FALSE(f.transfer_in_program_ok);
    EXPECT_FALSE(f.has_checksum_sectors);
    EXPECT_EQ(f.erase_quantum, 1u);
}

TEST_F(FlashParams, DescriptorVersionsAndUnknownHeaders) {
    DriverImage img;
    img.info_version = 0x4000;
    Parts p = Split(img);
    flash_params_t f;
    EXPECT_EQ(Derive(p, &f), nullptr);
    EXPECT_EQ(f.devtype, 0xFF);
    EXPECT_EQ(f.page_size, 0xFFFFFFFFu);
    EXPECT_FALSE(f.has_fast_erase);
    EXPECT_EQ(f.erase_quantum, 1u);

    // A header layout other than 1 or 2, or no descriptor: version unknown, and the
    // overrides still apply.
    setenv("FMK_DEBUG_PAGESIZE", "0x200", 1);
    img.info_version = FLASHDRV_INFO_VERSION;
    p = Split(img);
    p.header.v2.version = 0x30;
    EXPECT_EQ(Derive(p, &f), FLASH_ERR_VERSION_UNKNOWN);
    EXPECT_EQ(f.page_size, 0x200u);
    EXPECT_EQ(f.dev_addr, 0xFFFFFFFFu);
    p = Split(img);
    EXPECT_EQ(flash_params_from_header(p.header, nullptr, 0, true, &f), FLASH_ERR_VERSION_UNKNOWN);

    // page_log2: 0 gives no device page, 9 gives 512.
    unsetenv("FMK_DEBUG_PAGESIZE");
    for (auto [log2, unit] : {std::pair{0u, 0u}, {9u, 512u}, {1u, 2u}}) {
        img.page_log2 = log2;
        p = Split(img);
        ASSERT_EQ(Derive(p, &f), nullptr);
        EXPECT_EQ(f.device_page_size, unit) << log2;
    }
}

TEST_F(FlashParams, OverridesAreReadAtEveryDerivation) {
    DriverImage img;
    img.devtype = FLASH_DEVTYPE_ONCHIP;
    img.flags = 0;
    Parts p = Split(img);
    flash_params_t f;
    struct Case {
        const char* mode;
        bool transfer;
        std::uint32_t quantum;
    } modes[] = {{"101", true, 1}, {"3", true, 0xFFFFFFFFu}, {"50", true, 255}, {"1", false, 255}, {"0x6e", true, 10}};
    for (const Case& c : modes) {
        setenv("FMK_DEBUG_FLASHPOLL_MODE", c.mode, 1);
        ASSERT_EQ(Derive(p, &f), nullptr);
        EXPECT_EQ(f.transfer_in_program_ok, c.transfer) << c.mode;
        EXPECT_EQ(f.erase_quantum, c.quantum) << c.mode;
    }
    unsetenv("FMK_DEBUG_FLASHPOLL_MODE");

    // Hashing forced on, with hashing switched off and no HasChecksumSectors.
    setenv("FMK_DEBUG_FLASHDRV_CHKSUM_SECTS", "1", 1);
    ASSERT_EQ(Derive(p, &f, false), nullptr);
    EXPECT_TRUE(f.has_checksum_sectors);
    unsetenv("FMK_DEBUG_FLASHDRV_CHKSUM_SECTS");

    setenv("FMK_DEBUG_PAGESIZE", "0x200", 1);
    setenv("FMK_DEBUG_CACHESIZE", "010", 1);  // octal
    setenv("FMK_DEBUG_FLASHERASED_WO", "1", 1);
    setenv("FMK_DEBUG_FLASHTYPE", "", 1);    // empty counts as unset
    ASSERT_EQ(Derive(p, &f), nullptr);
    EXPECT_EQ(f.page_size, 0x200u);
    EXPECT_EQ(f.cache_size, 8u);
    EXPECT_TRUE(f.erased_unreadable);
    EXPECT_EQ(f.devtype, FLASH_DEVTYPE_ONCHIP);
    setenv("FMK_DEBUG_PAGESIZE", "1024", 1);
    ASSERT_EQ(Derive(p, &f), nullptr);
    EXPECT_EQ(f.page_size, 1024u);
}

std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}
void Collect(const char* text, int) { Lines().push_back(text); }
bool Has(const std::string& prefix) {
    for (const std::string& l : Lines())
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

TEST_F(FlashParams, SetupPollPeriodAndAnnouncements) {
    struct Case {
        const char* poll;
        std::uint32_t ms;
        bool announced;
        bool fixed;  // the user's period, not the adaptive polls
    } cases[] = {{nullptr, 5, false, false}, {"0", 5, false, true}, {"5", 5, false, true}, {"7", 7, true, true}};
    for (const Case& c : cases) {
        if (c.poll != nullptr) setenv("FMK_DEBUG_FLASHPOLL_MS", c.poll, 1);
        Lines().clear();
        Flash_bralt flash(0, 0x80000, 4096);
        flash.message_cb = Collect;
        EXPECT_TRUE(flash.Setup(nullptr));
        EXPECT_EQ(flash.poll_ms, c.ms);
        EXPECT_EQ(flash.poll_ms_set, c.fixed) << (c.poll != nullptr ? c.poll : "unset");
        EXPECT_EQ(Has("Nc: Non-default FMK_DEBUG_FLASHPOLL_MS set (to 7 ms)"), c.announced);
        // No driver loaded: the object answers version unknown from now on.
        EXPECT_TRUE(Has("Nc: Flash started with bad or no driver - Ef(44): Flash driver version is unknown."));
        flash_params_t f;
        EXPECT_EQ(flash.GetParams(&f), FLASH_ERR_VERSION_UNKNOWN);
        EXPECT_TRUE(Has("Nc: internal error - no information given to derive flash driver version from"));
    }

    // With a driver: the description, then the overrides that are set, in order. The
    // device type override comes after the fast-erase decision; without a chip, hashing
    // stays off.
    DriverImage img;
    Parts p = Split(img);
    setenv("FMK_DEBUG_TRACE", "0x400", 1);
    setenv("FMK_DEBUG_PAGESIZE", "0x80", 1);
    setenv("FMK_DEBUG_FLASHTYPE", "9", 1);
    Lines().clear();
    {
        Flash_bralt flash(0, 0x80000, 4096);
        flash.message_cb = Collect;
        flash.header = p.header;
        flash.info = p.info;
        EXPECT_TRUE(flash.Setup(nullptr));
    }
    EXPECT_EQ(flash_trace_mask, 0x400u);
    const std::vector<std::string> want = {
        "Nc: Non-default FMK_DEBUG_TRACE set (to 0x400)\n",
        "Nc: Non-default FMK_DEBUG_FLASHPOLL_MS set (to 7 ms)\n",
        "Nc: Driver 'page' size 128 (0x80) cache size 4096 (0x1000)\n",
        "Nc: (Driver has verify, erase multiple, chip erase, single-page verifies on program, erased areas "
        "readable, no sector checksum)\n",
        "Nc: (allow background transfers, erase sector quantum 0x1)\n",
        "Nc: (needs reset always)\n",
        "Nc: Non-default FMK_DEBUG_FLASHTYPE set (to '9')\n",
        "Nc: Non-default FMK_DEBUG_PAGESIZE set (to 0x80)\n",
    };
    EXPECT_EQ(Lines(), want);
    flash_trace_mask = 0;
}

// What a finished command teaches about the next like it, and where its polls fall.
TEST_F(FlashParams, PollPacingLearntPerCommand) {
    Flash_bralt flash(0, 0x80000, 4096);
    flash.poll_ms = 5;
    const std::uint32_t program = FLASH_CMD_PROGRAM_PAGE, erase = FLASH_CMD_ERASE_SECTOR;
    EXPECT_EQ(flash.ExpectedUs(program, 0x2000), 0u);
    flash.NoteCommandTime(program, 0x2000, 64000);
    flash.NoteCommandTime(erase, 1, 20000);
    struct Case {
        std::uint32_t command, param3;
        std::uint64_t expected;
    } cases[] = {
        {program, 0x2000, 64000},          // the same count: the time seen
        {program, 0x1000, 32000 / 7 * 6},  // a smaller count: per unit, taken short
        {program, 0x4000, 0},              // a larger one may erase or program no longer
        {erase, 1, 20000},
        {erase, 15, 0},
        {FLASH_CMD_BLANK_CHECK, 1, 0},  // nothing like it ran
        {program, 0, 0},                // no count to scale by
    };
    for (const Case& c : cases)
        EXPECT_EQ(flash.ExpectedUs(c.command, c.param3), c.expected) << c.command << " " << c.param3;

    // A run seen done at its first poll leaves no expectation; the other commands keep theirs.
    flash.NoteCommandTime(program, 0x2000, 0);
    EXPECT_EQ(flash.ExpectedUs(program, 0x2000), 0u);
    EXPECT_EQ(flash.ExpectedUs(erase, 1), 20000u);
    // More kinds than entries: the last entry takes the newest, the first ones stay.
    for (std::uint32_t k = 0; k < Flash_bralt::COMMAND_TIMES + 2; ++k) flash.NoteCommandTime(0x1000 + k, 1, 100 + k);
    EXPECT_EQ(flash.ExpectedUs(erase, 1), 20000u);
    EXPECT_EQ(flash.ExpectedUs(0x1000 + Flash_bralt::COMMAND_TIMES + 1, 1), 100u + Flash_bralt::COMMAND_TIMES + 1);

    // Waits before the next poll (elapsed, expected -> wait), in microseconds.
    struct Wait {
        std::uint64_t elapsed, expected;
        std::uint32_t wait;
    } waits[] = {
        {0, 0, 200},          // young and unknown: soon
        {32000, 0, 2000},     // a sixteenth of its age
        {1000000, 0, 5000},   // at most poll_ms
        {0, 64000, 56000},    // known: first at seven eighths
        {56000, 64000, 1000}, // then a sixty-fourth of it apart
        {71999, 64000, 1000},
        {72000, 64000, 4500}, // an eighth past it: by age again
        {0, 3200000, 2800000},
        {2800000, 3200000, 5000},  // dense polls stay within poll_ms
    };
    for (const Wait& w : waits) EXPECT_EQ(flash.PollWaitUs(w.elapsed, w.expected), w.wait) << w.elapsed << " " << w.expected;

    // A period the user set is every wait, whatever the command's age or what was learnt.
    flash.poll_ms = 50;
    flash.poll_ms_set = true;
    for (const Wait& w : waits) EXPECT_EQ(flash.PollWaitUs(w.elapsed, w.expected), 50000u) << w.elapsed << " " << w.expected;
}

}  // namespace

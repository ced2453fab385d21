// The command-line flash operations and the flash writer in-process: image readers over
// hand-made ELF and binary files, the compare and its listing, the writer's pieces, the
// area look-up and the region registration, on a modelled core with an in-memory flash
// programmer. Heap buffers of exact size let the sanitizer catch any read or write past
// an image's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "flash_bralt/flash_regions.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/chip_service.h"
#include "stub_base/elf_file.h"
#include "gdb_remote/flash_cmdline.h"
#include "stub_base/flash_image_runs.h"
#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

// The process id keeps test processes running side by side apart. The name part starts with
// flash_cmdline_, which some of the expected messages below search for, so changing it breaks
// those checks.
std::string temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/flash_cmdline_" +
           std::to_string(getpid()) + "_" + name;
}

// The fatal assertions need a void function and leave only this one, so a test whose file could
// not be written still runs on and fails at its own checks.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// Stores the value with its low byte first, whatever the host's byte order. The buffer must
// already reach to at + 4, as nothing is grown here.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// One loadable piece of a made-up ELF file. With extra_mem the memory size exceeds the file size,
// as for zero-initialized data, and the readers are expected to hand on the file bytes alone.
struct segment_t {
    std::uint32_t addr;
    std::vector<std::uint8_t> bytes;
    bool exec;
    std::uint32_t extra_mem = 0;  // memory size beyond the file bytes
};

// A minimal ARM executable with one loadable program header per segment.
std::vector<std::uint8_t> make_elf(const std::vector<segment_t>& segs) {
    // The file is laid out as the 52-byte header, one 32-byte program header per segment, then the
    // segments' bytes back to back. With two segments the data starts at 52 + 64 = 116.
    const std::size_t ph = 52, data_at = ph + 32 * segs.size();
    std::size_t total = data_at;
    for (const auto& s : segs) total += s.bytes.size();
    std::vector<std::uint8_t> b(total, 0);
    // The magic is followed by the 32-bit class, little-endian data and the format version, so the
    // fields below have to be written low byte first.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    // File type 2 is an executable and machine 40 is ARM.
    put16(b, 16, 2);
    put16(b, 18, 40);
    put32(b, 20, 1);
    // The program headers follow the file header directly. The section header offset and count
    // stay zero, so a reader has to find the code and data through the program headers.
    put32(b, 28, static_cast<std::uint32_t>(ph));
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, static_cast<std::uint16_t>(segs.size()));
    put16(b, 46, 40);
    std::size_t off = data_at;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const auto& s = segs[i];
        const std::size_t h = ph + 32 * i;
        // Type 1 is a loadable segment. The file offset, the virtual and the physical address
        // follow; both addresses are the same, so it makes no difference which of them a reader
        // takes as the load address.
        put32(b, h, 1);
        put32(b, h + 4, static_cast<std::uint32_t>(off));
        put32(b, h + 8, s.addr);
        put32(b, h + 12, s.addr);
        put32(b, h + 16, static_cast<std::uint32_t>(s.bytes.size()));
        put32(b, h + 20, static_cast<std::uint32_t>(s.bytes.size() + s.extra_mem));
        // The flag bits are 4 for read, 2 for write and 1 for execute: 5 makes a code segment and
        // 6 a data segment. The readers' split into the two kinds rests on this.
        put32(b, h + 24, s.exec ? 5 : 6);
        put32(b, h + 28, 4);
        std::memcpy(b.data() + off, s.bytes.data(), s.bytes.size());
        off += s.bytes.size();
    }
    return b;
}

// Steps of 7 modulo 256 run through 256 different values before they repeat, so bytes that land at
// a wrong offset show up. Another seed shifts the sequence: seed 2 gives 2, 9, 16 and so on.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// A copy of one run as the reader handed it over. The bytes are copied too, so a test can look at
// them after the reader has returned without relying on the reader's buffer.
struct run_seen_t {
    bool is_data;
    int index;
    std::uint32_t base, length, next;
    std::vector<std::uint8_t> bytes;
};

// The context must be a vector of run_seen_t. Copying exactly length bytes from data also makes
// the sanitizer check that the reader's buffer really holds that many.
bool collect(const image_run_t* run, void* context) {
    static_cast<std::vector<run_seen_t>*>(context)->push_back(
        {run->is_data, run->index, run->base, run->length, run->next,
         std::vector<std::uint8_t>(run->data, run->data + run->length)});
    return true;
}

// ---- an in-memory flash device behind a programmer -----------------------------------------

struct program_call_t {
    std::uint32_t address, length;
    bool no_erase;
};

// Stands in for a real programmer by keeping the device in a vector. Programming overwrites bytes
// without needing an erase first, so contents and call sizes are what can be checked with it, not
// whether the right sectors were erased.
class MemFlash : public Flash_program {
public:
    // The device starts out erased. One entry at offset 0 covers it with equal sectors: 0x10000
    // bytes in sectors of 0x1000 give 16.
    MemFlash(std::uint32_t base, std::uint32_t size, std::uint32_t sector) : Flash_program(base, size), mem(size, 0xFF) {
        sector_entry_t entries[1] = {{sector, 0}};
        std::uint32_t total = 0;
        sector_rules_build(this, base, size, entries, 1, &total);
        write_without_compare = true;
    }
    bool Setup(Chip_supp*) override { return true; }
    errmsg_t FlashStart(Chip_supp*, bool) override {
        ++starts;
        return nullptr;
    }
    errmsg_t FlashEraseAll(Chip_supp*, bool) override {
        std::fill(mem.begin(), mem.end(), 0xFF);
        erased_all = true;
        return nullptr;
    }
    // Accepts a range erase and changes nothing, so a blank device can come from FlashEraseAll but
    // not from here.
    errmsg_t FlashErase(Chip_supp*, std::uint32_t, std::uint32_t, bool) override { return nullptr; }
    errmsg_t FlashProgram(Chip_supp*, std::uint32_t address, std::uint32_t length, const std::uint8_t* data, bool,
                          bool* written, bool no_erase) override {
        // The sum is made in 64 bits, since in 32 bits a range such as 0xFFFFFFF0 plus 0x20 would
        // wrap to 0x10 and pass for one inside the device.
        if (address < flash_base || address + static_cast<std::uint64_t>(length) > flash_base + mem.size())
            return FLASH_ERR_BAD_ADDRESS;
        calls.push_back({address, length, no_erase});
        // The comparison has to come before the copy; afterwards the bytes would be equal in any
        // case.
        const bool same = std::memcmp(&mem[address - flash_base], data, length) == 0;
        std::memcpy(&mem[address - flash_base], data, length);
        // The flag is only ever lowered here, so a caller has to set it to true before the call.
        // This is how a rewrite of the same bytes can be told from a real one.
        if (written != nullptr && same) *written = false;
        return nullptr;
    }
    errmsg_t FlashRead(Chip_supp*, std::uint32_t address, std::uint32_t length, std::uint8_t* data) override {
        std::memcpy(data, &mem[address - flash_base], length);
        return nullptr;
    }
    // Reports the first byte that is not 0xFF through the error text alone; the caller learns that
    // the range is not blank, but not where.
    errmsg_t FlashBlankCheck(Chip_supp*, std::uint32_t address, std::uint32_t length) override {
        for (std::uint32_t i = 0; i < length; ++i)
            if (mem[address - flash_base + i] != 0xFF) return "Ef(99). not blank";
        return nullptr;
    }
    // A mismatch is a result and not an error: the call returns null and sets failed. The first
    // failing place is a flash address, not an offset, and is left untouched when the range
    // matches.
    errmsg_t FlashVerify(Chip_supp*, const std::uint8_t* data, std::uint32_t address, std::uint32_t length,
                         bool* failed, std::uint32_t* first_fail) override {
        *failed = false;
        for (std::uint32_t i = 0; i < length; ++i) {
            if (mem[address - flash_base + i] != data[i]) {
                *failed = true;
                *first_fail = address + i;
                return nullptr;
            }
        }
        return nullptr;
    }
    errmsg_t FlashEnd(Chip_supp*) override {
        ++ends;
        return nullptr;
    }
    errmsg_t GetParams(flash_params_t* out) override {
        *out = flash_params_t{};
        // Has to agree with the value mem is filled with, because the tests expect odd tails to be
        // padded with it and to compare equal to erased flash.
        out->empty_val = 0xFF;
        out->dev_addr = flash_base;
        return nullptr;
    }

    // Indexed from flash_base. The tests also write to it directly, which changes the device
    // without leaving a record in calls.
    std::vector<std::uint8_t> mem;
    std::vector<program_call_t> calls;
    // Equal counts show that each started session was also ended, on the failure paths too.
    int starts = 0, ends = 0;
};

// A connected chip on the modelled core, its flash mirrored onto the bus so the memory
// layer reads what the programmer holds.
struct Bench {
    // Declared before chip because members are initialized in this order and chip's initializer
    // takes the pointer.
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    MemFlash* flash;

    // The flash sits at address 0, so a flash address is also the index into mem. The default
    // gives 16 sectors of 4K; the test of the writer's pieces asks for smaller ones.
    explicit Bench(std::uint32_t sector = 0x1000, std::uint32_t size = 0x10000) {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        core->host_verify = false;  // as a started programmer leaves it
        flash = new MemFlash(0, size, sector);
        chip.flash_areas.Add(flash, "FLASH", 0, size, "mem.elf");
        // The server object is global and outlives the bench, and its flash writing works on the
        // chip set here. So one bench at a time can be in use.
        gdb_server.SetProcessor(&chip);
    }
    // The chip goes away with the bench, so the global server must not keep pointing at it into
    // the next test.
    ~Bench() { gdb_server.processor = nullptr; }
    // Copies the flash to the modelled bus once, in words of four bytes. Later changes to mem do
    // not follow, so a test that reads over the bus has to call this again after each change. The
    // size must be a multiple of 4.
    void Mirror() {
        for (std::uint32_t a = 0; a < flash->mem.size(); a += 4) {
            std::uint32_t w;
            std::memcpy(&w, &flash->mem[a], 4);
            core->words[a] = w;
        }
    }
};

// Moves on by one character after each match, so overlapping matches would count separately.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- image readers ---------------------------------------------------------------------------

TEST(FlashImageRuns, SegmentsAndMergedRuns) {
    const std::string path = temp_path("runs.elf");
    // Out of address order on purpose; the data segment has memory beyond its file bytes.
    write_bytes(path, make_elf({{0x200, pattern(0x10, 3), false},
                                {0x0, pattern(0x100, 1), true},
                                {0x100, pattern(0x80, 2), false, 0x40}}));
    std::vector<run_seen_t> segs;
    // This walk makes one pass per kind, executable segments first and then data, each in file
    // order. So the segment at 0x0 comes first although it is second in the file, and 0x200 comes
    // before 0x100.
    ASSERT_TRUE(elf_for_each_segment(nullptr, path.c_str(), collect, &segs));
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_FALSE(segs[0].is_data);
    EXPECT_EQ(segs[0].base, 0x0u);
    EXPECT_EQ(segs[0].next, 0x200u);  // the next segment found (kind 1 in file order)
    EXPECT_TRUE(segs[1].is_data);
    // The index counts from 0 within each kind, so the first data segment is 0 although it is the
    // second one handed over.
    EXPECT_EQ(segs[1].index, 0);
    EXPECT_EQ(segs[1].next, 0x100u);
    EXPECT_EQ(segs[2].index, 1);
    EXPECT_EQ(segs[2].length, 0x80u);  // file bytes, not memory size
    EXPECT_EQ(segs[2].next, 0x100u);   // the last one: its own base

    std::vector<run_seen_t> runs;
    // This walk goes by address and joins segments that touch, code with data as well: 0x0 to
    // 0x100 and 0x100 to 0x180 make one run. The hole from 0x180 to 0x200 keeps the third segment
    // apart.
    ASSERT_TRUE(elf_for_each_run(nullptr, path.c_str(), collect, &runs));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].base, 0x0u);
    EXPECT_EQ(runs[0].length, 0x180u);
    std::vector<std::uint8_t> joined = pattern(0x100, 1);
    const auto second = pattern(0x80, 2);
    joined.insert(joined.end(), second.begin(), second.end());
    // The joined bytes must be in address order, although in the file the data segment at 0x200
    // lies before both parts.
    EXPECT_EQ(runs[0].bytes, joined);
    EXPECT_EQ(runs[1].base, 0x200u);
    EXPECT_EQ(runs[1].length, 0x10u);
    std::remove(path.c_str());
}

TEST(FlashImageRuns, RefusedImages) {
    // 1001 executable segments abandon the walk.
    std::vector<segment_t> many;
    // The segments adjoin, four bytes each. Being executable, they are counted under type 0 in the
    // message.
    for (std::uint32_t i = 0; i < 1001; ++i) many.push_back({i * 4, pattern(4, 0), true});
    const std::string elf = temp_path("many.elf");
    write_bytes(elf, make_elf(many));
    std::vector<run_seen_t> runs;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(elf_for_each_segment(nullptr, elf.c_str(), collect, &runs));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Nt: too many type 0 sections in ELF file (1001) - abandoning"), std::string::npos) << err;
    // The first 1000 were already handed over when the walk gave up, so a caller must not take the
    // runs it has seen for a complete image unless the walk returns true.
    EXPECT_EQ(runs.size(), 1000u);

    // Junk as ELF, a missing file, an image without loadable bytes.
    const std::string junk = temp_path("junk.elf");
    // The pattern starts with byte 9, so the ELF magic is absent.
    write_bytes(junk, pattern(100, 9));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(elf_for_each_run(nullptr, junk.c_str(), collect, &runs));
    EXPECT_FALSE(elf_for_each_run(nullptr, temp_path("none.elf").c_str(), collect, &runs));
    const std::string empty = temp_path("empty.elf");
    // Without segments this is a valid 52-byte header and nothing else, which is a different
    // refusal from a damaged file.
    write_bytes(empty, make_elf({}));
    EXPECT_FALSE(elf_for_each_run(nullptr, empty.c_str(), collect, &runs));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Et:55: Invalid ELF file '"), std::string::npos) << err;
    EXPECT_NE(err.find("Et:56: Cannot open ELF file '"), std::string::npos) << err;
    // This message names the file without its folder, which is why the file name prefix can follow
    // the quote directly.
    EXPECT_NE(err.find("Et:57: ELF file has no initialized code/data: 'flash_cmdline_"), std::string::npos) << err;

    // A sparse binary of 4 GiB is refused before anything is read.
    const std::string huge = temp_path("huge.bin");
    FILE* f = std::fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Extending with truncate leaves a hole, so the file takes up almost no disk space. Its
    // length, 0x100000000, is one more than a 32-bit length can express and would become 0 when
    // cut down.
    ASSERT_EQ(truncate(huge.c_str(), 0x100000000ll), 0);
    // The 1000 segments from the first part are still in the list and would spoil the check that
    // nothing was handed over.
    runs.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(binary_image_run(nullptr, huge.c_str(), 0, collect, &runs));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Et:59: Failed reading binary file '"), std::string::npos) << err;
    EXPECT_TRUE(runs.empty());
    for (const auto& p : {elf, junk, empty, huge}) std::remove(p.c_str());

    // Image detection by name.
    EXPECT_TRUE(file_is_elf("APP.ELF"));
    EXPECT_TRUE(file_is_elf("a.elf"));
    EXPECT_TRUE(file_is_elf("x.axf"));
    // A name made of the extension alone does not count as an ELF file; the match otherwise
    // ignores case, as APP.ELF shows.
    EXPECT_FALSE(file_is_elf(".elf"));
    EXPECT_FALSE(file_is_elf("app.bin"));
}

TEST(FlashImageRuns, BinaryIsOneRun) {
    const std::string path = temp_path("ten.bin");
    write_bytes(path, pattern(10, 5));
    std::vector<run_seen_t> runs;
    ASSERT_TRUE(binary_image_run(nullptr, path.c_str(), 0x8000, collect, &runs));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].base, 0x8000u);
    EXPECT_EQ(runs[0].length, 10u);
    // For a binary, next is the end of the run, 0x8000 + 10 = 0x800A, unlike the last ELF segment,
    // which gives its own base.
    EXPECT_EQ(runs[0].next, 0x800Au);
    EXPECT_EQ(runs[0].bytes, pattern(10, 5));
    std::remove(path.c_str());
}

TEST(FlashImageRuns, BinaryOfAnotherFormatIsRefused) {
    // What a file read as binary really holds: only a well-formed first record (or the ELF
    // magic) names another format; raw images that merely start alike load as before.
    const struct {
        const char* name;
        // A string and not a plain pointer, because several rows contain zero bytes; those are
        // built with an explicit length so that they are not cut at the first zero.
        std::string bytes;
        // The checksums decide most of the text rows. In HEX the bytes of a record add up to 0
        // modulo 256: 02 + 04 + 08 + F2 = 0x100. In S-records the last byte is the complement of
        // the sum: 03 gives FC, so FD is not a record. The unknown HEX type and S4 have valid
        // checksums and are turned down for their type alone.
        const char* format;  // null: raw binary
    } rows[] = {
        {"ELF header", std::string("\x7F" "ELF\x01\x01\x01", 7) + std::string(57, '\0'), "an ELF image"},
        {"HEX data record", ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n", "Intel HEX text"},
        {"HEX after blank lines", "\n\n  :020000040800F2\n", "Intel HEX text"},
        {"HEX end record only", ":00000001ff", "Intel HEX text"},
        {"S-record header", "S00F000068656C6C6F202020202000003C\nS9030000FC\n", "S-record text"},
        {"S3 data record", "S30D08000000DEADBEEF01020304A8\n", "S-record text"},
        {"HEX with a bad checksum", ":10000000000102030405060708090A0B0C0D0E0F79\n", nullptr},
        {"HEX count against its line", ":0F000000000102030405060708090A0B0C0D0E0F78\n", nullptr},
        {"HEX of an unknown type", ":00000009F7\n", nullptr},
        {"S4 (no such record)", "S4030000FC\n", nullptr},
        {"S-record with a bad checksum", "S9030000FD\n", nullptr},
        {"colon then code", std::string(":\x12\x34\x56\x78\x9A", 6), nullptr},
        {"vector table", std::string("\x00\x10\x00\x20\xC1\x00\x00\x00", 8), nullptr},
        {"ELF magic cut short", "\x7F" "EL", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& row : rows) {
        // Pointer and length go in separately, so the check must respect the length. The row with
        // the cut magic and the empty row test just that.
        const char* got = binary_image_foreign_format(reinterpret_cast<const std::uint8_t*>(row.bytes.data()),
                                                      row.bytes.size());
        if (row.format == nullptr)
            EXPECT_EQ(got, nullptr) << row.name << ": " << got;
        else
            EXPECT_STREQ(got, row.format) << row.name;
    }

    // The reader refuses such a file with one line naming the format and what to do, and
    // hands nothing on; a raw file that starts with ':' is one run as before.
    const struct {
        // The first name has no extension on purpose: by its name it passes for a binary, so the
        // contents have to give it away.
        const char* file;
        std::string bytes;
        const char* line;
    } files[] = {
        {"firmware", std::string("\x7F" "ELF", 4) + std::string(60, '\0'),
         "is an ELF image, not raw binary - an image is loaded as ELF when its name ends in .elf or .axf: rename it"},
        {"fw.hex", ":00000001FF\n", "is Intel HEX text, not raw binary - convert it to a binary or ELF file"},
        {"fw.srec", "S9030000FC\n", "is S-record text, not raw binary - convert it to a binary or ELF file"},
    };
    for (const auto& f : files) {
        const std::string path = temp_path(f.file);
        write_bytes(path, std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end()));
        std::vector<run_seen_t> runs;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(binary_image_run(nullptr, path.c_str(), 0, collect, &runs)) << f.file;
        const std::string err = testing::internal::GetCapturedStderr();
        // The whole captured text is compared, so a second line or a changed prefix fails as well.
        EXPECT_EQ(err, "Et:60: Binary file '" + path + "' " + f.line + "\n");
        EXPECT_TRUE(runs.empty()) << f.file;
        std::remove(path.c_str());
    }
    const std::string raw = temp_path("colon.bin");
    // A colon starts a HEX record too, but the bytes after it are not hex digits, so the file has
    // to load as raw data.
    write_bytes(raw, {':', 0x12, 0x34, 0x56});
    std::vector<run_seen_t> runs;
    EXPECT_TRUE(binary_image_run(nullptr, raw.c_str(), 0, collect, &runs));
    EXPECT_EQ(runs.size(), 1u);
    std::remove(raw.c_str());
}

TEST(FlashImageRuns, UnopenableBinaryGivesTheReason) {
    // A path through a file and a folder in place of the file: the system's reason each time.
    const std::string file = temp_path("plain.bin");
    write_bytes(file, pattern(8, 1));
    const struct {
        // The first path uses a plain file as if it were a folder. On Linux a folder can be opened
        // for reading and fails only at the first read, so for that row the reason has to come
        // from a later step than the open.
        std::string path;
        const char* reason;
    } rows[] = {
        {file + "/inner.bin", "Not a directory"},
        {"/", "Is a directory"},
        {temp_path("absent.bin"), "No such file or directory"},
    };
    for (const auto& row : rows) {
        std::vector<run_seen_t> runs;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(binary_image_run(nullptr, row.path.c_str(), 0, collect, &runs));
        // The reasons are the system's own error texts, so these strings hold for the platform the
        // tests run on.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Et:58: Cannot open binary file '" + row.path + "': " + row.reason + "\n");
    }
    std::remove(file.c_str());
}

// ---- compare and verify ----------------------------------------------------------------------

TEST(FlashCompare, ListsTwentyMismatchesAndPadsInACopy) {
    Bench b;
    b.Mirror();
    // 25 words differ.
    std::vector<std::uint8_t> image(0x400, 0xFF);
    // One byte in every fourth word becomes 0 to 24, none of them 0xFF, so 25 words differ from
    // the erased flash. The last lies at 24 * 16 = 0x180, well inside the 0x400 bytes.
    for (int i = 0; i < 25; ++i) image[static_cast<std::size_t>(i) * 16] = static_cast<std::uint8_t>(i);
    bool match = true;
    std::uint32_t compared = 0;
    testing::internal::CaptureStderr();
    // A mismatch does not make the call fail: it returns null and reports through match. A caller
    // that looks only at the returned text would take differing flash for a good compare.
    EXPECT_EQ(compare_with_flash(&b.chip, b.flash, 0, image.data(), 0x400, &match, &compared, 0xFF, "file", "Nt: ",
                                 nullptr),
              nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(match);
    // The listing stops at 20 lines, so five of the 25 differences are not shown.
    EXPECT_EQ(count_of(out, "Nt: @"), 20u) << out;
    EXPECT_NE(out.find("Nt: Flash file verification failed at (at least) these memory addresses"), std::string::npos);
    // Words are shown as little-endian values: the image bytes 01 FF FF FF at offset 0x10 read as
    // FFFFFF01.
    EXPECT_NE(out.find("Nt: @00000010 - file FFFFFF01 '....' != flash FFFFFFFF '....'"), std::string::npos) << out;

    // Six bytes in a buffer of exactly six: compared as two words, the second padded with
    // the empty value in a copy. The memory-layer path (no programmer) reads the bus.
    const std::uint8_t six_bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    std::memcpy(b.flash->mem.data(), six_bytes, 6);
    b.Mirror();
    // Allocated with exactly six bytes, so reading the missing two bytes of the second word from
    // this buffer would be caught.
    auto* six = static_cast<std::uint8_t*>(std::malloc(6));
    std::memcpy(six, six_bytes, 6);
    for (Flash_program* p : {static_cast<Flash_program*>(b.flash), static_cast<Flash_program*>(nullptr)}) {
        // Reset before each pass, so a true afterwards must come from the compare itself.
        match = false;
        EXPECT_EQ(compare_with_flash(&b.chip, p, 0, six, 6, &match, &compared, 0xFF, "file", "Nt: ", nullptr), nullptr);
        EXPECT_TRUE(match);
        // The count includes the padding: six bytes are rounded up to two words of four.
        EXPECT_EQ(compared, 8u);
    }
    // Changes a byte behind the image's end. The padded image word is 65 66 FF FF and the flash
    // now holds 65 66 00 FF, so the compare fails outside the image's own bytes.
    b.flash->mem[6] = 0;  // the padding must be the empty value
    b.Mirror();
    testing::internal::CaptureStderr();
    compare_with_flash(&b.chip, b.flash, 0, six, 6, &match, &compared, 0xFF, "file", "Nt: ", nullptr);
    out = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(match);
    EXPECT_NE(out.find("Nt: @00000004 - file FFFF6665 'ef..' != flash FF006665 'ef..'"), std::string::npos) << out;
    std::free(six);
}

TEST(FlashCompare, VerifyFileOfOddSegment) {
    Bench b;
    // The last segment ends in the middle of a word; its bytes are the reader's buffer.
    const std::string path = temp_path("odd.elf");
    // The second segment has 13 bytes, three words and one byte more, so its last word has to be
    // filled up for the compare.
    write_bytes(path, make_elf({{0x0, pattern(0x20, 1), true}, {0x1000, pattern(13, 2), false}}));
    std::memcpy(b.flash->mem.data(), pattern(0x20, 1).data(), 0x20);
    std::memcpy(b.flash->mem.data() + 0x1000, pattern(13, 2).data(), 13);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(verify_file(&b.chip, path.c_str(), true, FLASH_UNSET));
    // A single changed bit in the second segment is enough; the first one still verifies.
    b.flash->mem[0x1001] ^= 1;
    EXPECT_FALSE(verify_file(&b.chip, path.c_str(), true, FLASH_UNSET));
    // An ELF file carries its own addresses, so a load base other than zero is refused before any
    // segment is looked at.
    EXPECT_FALSE(verify_file(&b.chip, path.c_str(), true, 0x1000));
    std::string out = testing::internal::GetCapturedStderr();
    // Two segments in each of the first two calls make four lines. The refused third call adds
    // none.
    EXPECT_EQ(count_of(out, "Nt: Verifying 'flash_cmdline_"), 4u) << out;
    EXPECT_NE(out.find("ELF data section 0 at 0x00001000 len 0xD"), std::string::npos) << out;
    EXPECT_NE(out.find(" - verify succeeded"), std::string::npos);
    EXPECT_NE(out.find(" - verify FAILED"), std::string::npos);
    EXPECT_NE(out.find("Et:54: Cannot use non-zero -load-base (0x1000) with ELF file: "), std::string::npos);
    // The areas have to be closed after the failed verify as well, or the next operation would
    // find a programmer still running.
    EXPECT_FALSE(b.chip.flash_areas.IsOpen());
    EXPECT_EQ(b.flash->starts, b.flash->ends);
    std::remove(path.c_str());
}

// ---- the writer ------------------------------------------------------------------------------

TEST(FlashWriter, OddTailWrittenFromACopy) {
    Bench b;
    std::vector<std::uint8_t> image = pattern(13, 4);  // exactly 13 bytes on the heap
    const std::vector<std::uint8_t> before = image;
    // The writer takes its job from these three fields of the global server. The pointer refers to
    // the local vector, so it is set back to null before the vector goes away.
    gdb_server.image = image.data();
    gdb_server.image_start = 0x2000;
    gdb_server.image_bytes = 13;
    EXPECT_EQ(gdb_server.FlashWriteImage(false), nullptr);
    gdb_server.image = nullptr;
    // The writer uses up the pending byte count, so a second call does not write the same image
    // again. The next write has to set it anew.
    EXPECT_EQ(gdb_server.image_bytes, 0u);
    // The tail is padded for programming, but in a copy: the caller's 13 bytes must stay as they
    // were.
    EXPECT_EQ(image, before);
    ASSERT_EQ(b.flash->calls.size(), 1u);
    // 13 bytes go out as 16. The three added bytes at 0x200D to 0x200F are 0xFF, so they leave
    // erased flash as it was.
    EXPECT_EQ(b.flash->calls[0].length, 16u);
    EXPECT_EQ(0, std::memcmp(&b.flash->mem[0x2000], before.data(), 13));
    EXPECT_EQ(b.flash->mem[0x200D], 0xFF);
    EXPECT_EQ(b.flash->mem[0x200F], 0xFF);
    EXPECT_FALSE(b.chip.flash_areas.IsOpen());

    // Outside every area.
    gdb_server.image = image.data();
    // The bench's flash ends at 0x10000, so no area covers this address and the writer returns the
    // no-flash text.
    gdb_server.image_start = 0x20000;
    gdb_server.image_bytes = 13;
    EXPECT_STREQ(gdb_server.FlashWriteImage(false), FLASH_ERR_NO_FLASH);
    gdb_server.image = nullptr;
}

TEST(FlashWriter, PiecesCutBackToSectorStarts) {
    Bench b(0x100, 0x2000);
    // The trace for the expected list: 0x100 + 0x280 = 0x380 is cut back to 0x300, giving 0x200
    // bytes. 0x300 and 0x500 go the same way, and the last piece takes the remaining 0x100 bytes
    // up to 0x800. Without the cut, two pieces would share a sector.
    b.flash->progress_block_size = 0x280;  // pieces of 2.5 sectors end inside a sector
    std::vector<std::uint8_t> image = pattern(0x700, 6);
    // Both settings belong to the global server, so they are put back after the call to keep the
    // other tests' output as it was.
    const std::uint8_t saved_progress = gdb_server.progress, saved_log = gdb_server.log_target;
    gdb_server.progress = 1;
    gdb_server.log_target = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gdb_server.FlashWriteRegion(&b.chip, b.flash, 0x100, 0x700, image.data(), false, false), nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    gdb_server.progress = saved_progress;
    gdb_server.log_target = saved_log;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    for (const auto& c : b.flash->calls) pieces.emplace_back(c.address, c.length);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {0x100, 0x200}, {0x300, 0x200}, {0x500, 0x200}, {0x700, 0x100}};
    EXPECT_EQ(pieces, expected);
    // Sectors are numbered from the start of the device, so the first piece, 0x100 to 0x2FF,
    // covers sectors 1 and 2.
    EXPECT_NE(out.find("Pb: 1 of 3 (  0) Writing sectors 1-2 at 0x00000100 with 512 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("Nt: Erased/Wrote sector 1-2 with 512 bytes in "), std::string::npos) << out;
    EXPECT_NE(out.find("Pb: (100) Finished writing Flash successfully."), std::string::npos) << out;
    EXPECT_EQ(0, std::memcmp(&b.flash->mem[0x100], image.data(), 0x700));

    // The same bytes again: every sector is found unchanged.
    b.flash->calls.clear();
    gdb_server.log_target = 1;
    testing::internal::CaptureStderr();
    // MemFlash finds equal bytes and lowers its written flag, and the log line then has to say
    // verified instead of written.
    EXPECT_EQ(gdb_server.FlashWriteRegion(&b.chip, b.flash, 0x100, 0x700, image.data(), false, false), nullptr);
    out = testing::internal::GetCapturedStderr();
    gdb_server.log_target = saved_log;
    EXPECT_NE(out.find("Nt: Verified-same sector 1-2 with 512 bytes"), std::string::npos) << out;
}

// A load has to check the whole image against the areas before it starts any programmer. Otherwise
// a run that does not fit would be found only after earlier runs had replaced part of the flash.
TEST(FlashLoad, ImageThatDoesNotFitWritesNothing) {
    // Flash at [0, 0x10000) and a second area right after it at [0x10000, 0x12000).
    const struct {
        const char* what;
        bool elf;
        std::vector<segment_t> segs;  // the binary's one run at segs[0].addr for a binary
        // Whether a row loads follows from its end: 0x1000 + 0x11800 = 0x12800 and 0x11F00 + 0x200
        // = 0x12100 lie past 0x12000, while 0xFF00 + 0x200 = 0x10100 only crosses from the first
        // area into the second, which is allowed.
        bool loads;
    } rows[] = {
        {"binary past the end of the last area", false, {{0x1000, pattern(0x11800, 1), true}}, false},
        {"binary starting in the last sector", false, {{0x11F00, pattern(0x200, 2), true}}, false},
        {"binary outside every area", false, {{0x20000, pattern(0x10, 3), true}}, false},
        {"ELF whose second run is outside", true,
         {{0x0, pattern(0x100, 4), true}, {0x20000, pattern(0x10, 5), false}}, false},
        {"ELF whose first run is outside", true,
         {{0x30000, pattern(0x10, 6), true}, {0x0, pattern(0x100, 7), false}}, false},
        {"binary across both areas", false, {{0xFF00, pattern(0x200, 8), true}}, true},
        {"ELF in both areas", true, {{0x0, pattern(0x100, 9), true}, {0x11000, pattern(0x10, 10), false}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh bench for each row, so that the calls and starts counted below belong to this
        // load alone.
        Bench b;
        auto* second = new MemFlash(0x10000, 0x2000, 0x1000);
        b.chip.flash_areas.Add(second, "FLASH2", 0x10000, 0x2000, "mem2.elf");
        const std::string path = temp_path(row.elf ? "fit.elf" : "fit.bin");
        write_bytes(path, row.elf ? make_elf(row.segs) : row.segs[0].bytes);
        testing::internal::CaptureStderr();
        // A binary has no address of its own, so the row's address is passed as the load base. For
        // an ELF file the base stays unset and the program headers decide.
        const bool ok = load_file(&b.chip, path.c_str(), row.elf, row.elf ? FLASH_UNSET : row.segs[0].addr, false,
                                  false, false, nullptr);
        const std::string out = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
        EXPECT_EQ(ok, row.loads) << out;
        if (row.loads) {
            for (const auto& seg : row.segs)
                for (std::size_t i = 0; i < seg.bytes.size(); ++i) {
                    const std::uint32_t at = seg.addr + static_cast<std::uint32_t>(i);
                    // The image is continuous across the boundary at 0x10000, but each device is
                    // indexed from its own base.
                    const std::uint8_t have = at < 0x10000 ? b.flash->mem[at] : second->mem[at - 0x10000];
                    ASSERT_EQ(have, seg.bytes[i]) << "at 0x" << std::hex << at;
                }
            continue;
        }
        // Refused before anything was written, with the load's no-flash line.
        EXPECT_TRUE(b.flash->calls.empty()) << out;
        EXPECT_TRUE(second->calls.empty()) << out;
        // Not even a start is allowed: the refusal has to come before a programmer runs on the
        // target.
        EXPECT_EQ(b.flash->starts + second->starts, 0) << out;
        EXPECT_NE(out.find(std::string("load failure: ") + FLASH_ERR_NO_FLASH), std::string::npos) << out;
        // The progress line must be missing too, so the output does not suggest that part of the
        // image was loaded.
        EXPECT_EQ(out.find("Nt: Loading"), std::string::npos) << out;
    }
}

// ---- areas, regions, resets ------------------------------------------------------------------

TEST(FlashCmdline, AreaNamesAndRegistration) {
    Gdb_remote config;
    config.CreateDirLists();
    config.AddFlashDir(PELLOW_BUILD_DIR "/tests/Flash");
    auto* core = new FakeCore;
    core->halted = true;
    Chip_supp chip(core, &config);
    flash_regions_t* table = flash_regions_new();
    // The table points into the region texts: they live as long as it does.
    const std::string abs = PELLOW_BUILD_DIR "/tests/Flash/simtest.elf";
    // The second region is written with a colon and a space, the third with commas. Both forms are
    // accepted, and the summary below prints both with commas.
    const std::string high_spec = "HIGH:0x40000 0x20000," + abs, top_spec = "TOP,0x60000,0x20000," + abs;
    ASSERT_TRUE(flash_regions_parse(table, "LOW,0,0x40000,simtest.elf"));
    ASSERT_TRUE(flash_regions_parse(table, high_spec.c_str()));
    ASSERT_TRUE(flash_regions_parse(table, top_spec.c_str()));
    // Parsing does not look for the driver file, so a missing one and an empty name are accepted
    // here and come out at registration.
    ASSERT_TRUE(flash_regions_parse(table, "NOPE,0x80000,0x100,nosuch.elf"));
    ASSERT_TRUE(flash_regions_parse(table, "BARE,0x90000,0x100,"));
    testing::internal::CaptureStderr();
    // One bad region makes the result false, but the others are registered all the same; the
    // look-ups below depend on that.
    EXPECT_FALSE(flash_regions_register(table, &chip));
    std::string out = testing::internal::GetCapturedStderr();
    // The missing driver: the warning with its name, then each folder searched and the option.
    EXPECT_NE(out.find("Wc: can't find a flash driver called 'nosuch.elf'\n"
                       "Nc: flash driver 'nosuch.elf' not found in '" PELLOW_BUILD_DIR
                       "/tests/Flash' - add its folder with --flash-dir\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Ec: vendor chip initialization failed - Ec(07). No flash driver provided for flash region."),
              std::string::npos)
        << out;
    // One programmer per driver file, whether it is named by its absolute path or found on
    // the driver folders by its name.
    Flash_program* low = chip.flash_areas.ProgramFor(0, 4);
    Flash_program* high = chip.flash_areas.ProgramFor(0x40000, 4);
    Flash_program* top = chip.flash_areas.ProgramFor(0x60000, 4);
    ASSERT_NE(low, nullptr);
    // Sharing one programmer matters because its state belongs to the driver, not to the region:
    // LOW names the file without a folder, HIGH and TOP by its full path.
    EXPECT_EQ(low, high);
    EXPECT_EQ(high, top);

    testing::internal::CaptureStderr();
    // The two regions without a driver are missing from the summary. The drivers appear as they
    // were written in the specs, and the first region is the default.
    EXPECT_TRUE(print_flash_regions(msg_print, "", &chip));
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Flash region summary\n"
                   "  --region \"LOW,0x0,0x40000,simtest.elf\"\n"
                   "  --region \"HIGH,0x40000,0x20000," + abs + "\"\n"
                   "  --region \"TOP,0x60000,0x20000," + abs + "\"\n"
                   "  --region-default \"LOW\"\n");

    // --area: names, generic names, failures.
    std::uint32_t base = FLASH_UNSET, size = FLASH_UNSET;
    testing::internal::CaptureStderr();
    // Both values are unset, so both are filled in from the area. The generic name flash2 stands
    // for the second region, HIGH.
    EXPECT_TRUE(set_flash_area(&chip, "flash2", &base, &size));
    EXPECT_EQ(base, 0x40000u);
    EXPECT_EQ(size, 0x20000u);
    // A base that is already given is kept, and only the unset size comes from the area. Letter
    // case does not matter in the name.
    base = 0x100, size = FLASH_UNSET;
    EXPECT_TRUE(set_flash_area(&chip, "low", &base, &size));
    EXPECT_EQ(base, 0x100u);
    EXPECT_EQ(size, 0x40000u);
    EXPECT_FALSE(set_flash_area(&chip, "flash7", &base, &size));
    EXPECT_FALSE(set_flash_area(&chip, "flash1", &base, &size));
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Nc: flash area 'flash2' set, now --base 0x40000 and --size 0x20000"), std::string::npos) << out;
    EXPECT_NE(out.find("Ea: can't find flash area 'flash7' - flash area unknown"), std::string::npos) << out;

    // --region-clear drops what was registered before.
    flash_regions_t* again = flash_regions_new();
    // Clearing a fresh table only marks it. The areas the chip already has are dropped when the
    // table is registered, as the look-up at address 0 shows afterwards.
    flash_regions_clear(again);
    ASSERT_TRUE(flash_regions_parse(again, "ONLY,0x1000,0x1000,simtest.elf"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(flash_regions_register(again, &chip));
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Ns: Clearing flash regions defined outside command line"), std::string::npos);
    EXPECT_EQ(chip.flash_areas.ProgramFor(0, 4), nullptr);
    EXPECT_NE(chip.flash_areas.ProgramFor(0x1000, 4), nullptr);
    chip.flash_areas.Clear();  // before the table the areas point into
    flash_regions_free(&again);
    flash_regions_free(&table);
}

TEST(FlashCmdline, DynamicDriverFittedInAttachMode) {
    // A driver that describes its flash only when started is not started on a running
    // target: its range is widened to the region, its sectors the largest power of two up
    // to 256 that divides the size.
    Gdb_remote config;
    config.CreateDirLists();
    config.AddFlashDir(PELLOW_BUILD_DIR "/tests/Flash");
    auto* core = new FakeCore;
    // Marks the target as running, so the driver must not be started to ask it for its flash
    // layout.
    core->attach = true;
    Chip_supp chip(core, &config);
    struct {
        std::uint32_t base, size;
        // The driver's own range is 0 to 0x80000. The first region ends at 0x1000 + 0x90000 =
        // 0x91000, which 256 divides. The second ends at 0x80010, where 16 is the largest power of
        // two that divides. The third lies inside, so nothing is widened.
        std::uint32_t want_base, want_len, want_sector;
    } cases[] = {
        {0x1000, 0x90000, 0x0, 0x91000, 256},  // beyond the driver's end
        {0x80000, 0x10, 0x0, 0x80010, 16},     // a length that is a multiple of 16 only
        {0x0, 0x100, 0x0, 0x80000, 256},       // inside: the driver's own range
    };
    for (const auto& c : cases) {
        Flash_program* program = nullptr;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(flash_program_create(&chip, &program, "simtest-dyn.elf",
                                         PELLOW_BUILD_DIR "/tests/Flash/simtest-dyn.elf", c.base, c.size));
        const std::string out = testing::internal::GetCapturedStderr();
        char line[128];
        std::snprintf(line, sizeof line,
                      "Nc: Can't query dynamic flash driver in attach mode - assuming base 0x%X len 0x%X", c.want_base,
                      c.want_len);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(program->flash_base, c.want_base);
        EXPECT_EQ(program->flash_len, c.want_len);
        EXPECT_EQ(program->uniform_sector_size, c.want_sector);
        EXPECT_EQ(core->connects, 0);  // nothing was started
        // The program was not added to the chip's areas, so the test owns it and deletes it.
        delete program;
    }
}

// Replaces only the reset pulse, so the failure text must travel from the core through
// hard_wire_reset into the message.
class PulseFails : public FakeCore {
public:
    errmsg_t EmuWireTimedReset(int) override { return "Ee(99). reset line stuck"; }
};

TEST(FlashCmdline, HardWireReset) {
    {
        auto* core = new FakeCore;
        Chip_supp chip(core, nullptr);
        testing::internal::CaptureStderr();
        // Returns 0 for success and 1 for failure, in the manner of an exit code and opposite to
        // the true and false of load_file and verify_file.
        EXPECT_EQ(hard_wire_reset(&chip), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Nc: Hard wire reset complete."), std::string::npos);
    }
    {
        auto* core = new PulseFails;
        Chip_supp chip(core, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hard_wire_reset(&chip), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Nc: Hard wire reset failed - Ee(99). reset line stuck"),
                  std::string::npos);
    }
}

TEST(FlashCmdline, EraseDumpAndBlankCheck) {
    Bench b;
    std::memset(b.flash->mem.data() + 0x100, 0x5A, 0x10);
    const std::string dump = temp_path("dump.bin");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dump_flash(&b.chip, dump.c_str(), 0x100, 0x10));
    // The address is past the end at 0x10000, so this dump is refused. It names the same file on
    // purpose: the bytes read back below show that the refusal left the first dump alone.
    EXPECT_FALSE(dump_flash(&b.chip, dump.c_str(), 0x90000, 0x10));
    EXPECT_NE(blank_check_range(&b.chip, 0x100, 0x10), nullptr);
    // No base is given, and the log has to show a mass erase. As FlashErase leaves mem unchanged,
    // the blank check that follows depends on FlashEraseAll having run.
    EXPECT_TRUE(erase_flash(&b.chip, FLASH_UNSET, true));
    EXPECT_EQ(blank_check_all(&b.chip), nullptr);
    const std::string out = testing::internal::GetCapturedStderr();
    FILE* f = std::fopen(dump.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::uint8_t got[0x10];
    EXPECT_EQ(std::fread(got, 1, sizeof got, f), sizeof got);
    std::fclose(f);
    EXPECT_EQ(got[0], 0x5A);
    EXPECT_NE(out.find("Nt: Dumped 0x10 bytes in "), std::string::npos) << out;
    EXPECT_NE(out.find("Ef(11). No flash configured at the specified address."), std::string::npos) << out;
    EXPECT_NE(out.find("Nt: Flash blank verification failed at (at least) these memory addresses"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Nt: Mass Erase flash at 0x0"), std::string::npos) << out;
    EXPECT_NE(out.find("Nt: MassErase completed (in "), std::string::npos) << out;
    // Dumping, checking and erasing, the refused dump included, must leave no programmer running.
    EXPECT_FALSE(b.chip.flash_areas.IsOpen());
    std::remove(dump.c_str());
}

}  // namespace

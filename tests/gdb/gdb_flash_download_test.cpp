// GDB's flash download and memory map over a modelled core and a recording flash
// programmer: how vFlashWrite collects and splits the image, what vFlashDone writes and
// starts, the lengths and addresses that must be refused before any buffer is sized, and
// the memory map built from sector rules and memory regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "chip/fake_core.h"
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_params.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

// Bytes the stub sends through record() pile up here. Ask() clears it before each command, so
// afterwards it holds the answer to that one packet.
std::string sent;
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    return true;
}

std::string log_text;

// A programmer that records what it is asked to do.
class RecordingProgram : public Flash_program {
public:
    // The bytes are copied out of the caller's buffer, so tests can check a write long after the
    // command that made it has returned.
    struct Write {
        std::uint32_t address;
        std::vector<std::uint8_t> data;
    };
    // One run of equal sectors over [base, base + size).
    RecordingProgram(std::uint32_t base, std::uint32_t size, std::uint32_t sector) : Flash_program(base, size) {
        // A sector size of 0 leaves the rule table for the caller to fill, as the memory map test
        // does with two rules. It also keeps the division below from dividing by zero.
        if (sector == 0) return;
        rule_count = 1;
        // The rule holds the sector size in units of 256 bytes: 0x1000 becomes 0x10, and a size of
        // 0x80000 gives 128 such sectors.
        rules[0] = sector_rule_t{base, sector >> 8, size / sector, 0, 0};
    }
    bool Setup(Chip_supp*) override { return true; }
    errmsg_t FlashStart(Chip_supp*, bool already_resident) override {
        // Counting starts apart from writes lets a test tell "driver never started" from "driver
        // started but nothing programmed".
        ++starts;
        resident_starts.push_back(already_resident);
        return nullptr;
    }
    errmsg_t FlashEraseAll(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashErase(Chip_supp*, std::uint32_t, std::uint32_t, bool) override { return nullptr; }
    errmsg_t FlashProgram(Chip_supp*, std::uint32_t address, std::uint32_t length, const std::uint8_t* data, bool,
                          bool*, bool) override {
        writes.push_back(Write{address, std::vector<std::uint8_t>(data, data + length)});
        return nullptr;
    }
    errmsg_t FlashRead(Chip_supp*, std::uint32_t, std::uint32_t, std::uint8_t*) override { return nullptr; }
    errmsg_t FlashBlankCheck(Chip_supp*, std::uint32_t, std::uint32_t) override { return nullptr; }
    errmsg_t FlashVerify(Chip_supp*, const std::uint8_t*, std::uint32_t, std::uint32_t, bool*, std::uint32_t*) override {
        return nullptr;
    }
    errmsg_t FlashEnd(Chip_supp*) override { return nullptr; }
    errmsg_t GetParams(flash_params_t* out) override {
        std::memset(out, 0, sizeof *out);
        // 0xFF is reported as the value of erased flash, the same byte the hole test expects
        // between its two pieces.
        out->empty_val = 0xFF;
        return nullptr;
    }
    int starts = 0;
    std::vector<bool> resident_starts;  // per start: was the driver taken as resident
    std::vector<Write> writes;
};

// A stub wired to a modelled core, one flash area and a log file. The order of the members
// matters: chip is built from core, so core must be declared first. The core and program pointers
// stay here so tests can set up and inspect what the chip works on.
struct Server {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    RecordingProgram* program;
    FILE* log = std::tmpfile();

    // map_len limits only the sectors; the area added below always spans 0x80000. With map_len
    // 0x40000, address 0x60000 lies inside the area but in no sector, which is the case behind the
    // Et:91 message.
    explicit Server(std::uint32_t map_len = 0x80000) {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        // A programmer whose sector map may cover less than its area.
        program = new RecordingProgram(0, map_len, 0x1000);
        chip.flash_areas.Add(program, "flash", 0, 0x80000, "rec.elf");
        core->host_verify = false;  // the writer programs without comparing first
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
        gdb.SetDebugLevel(2);
        gdb.log_stream = log;
        // The image's vector table as the reset will find it.
        core->words[0] = 0x20001000;
        // The model's words are keyed by byte address. Word 0 is the initial stack pointer and
        // word 4 the reset vector: 0x101 is a handler at 0x100 with the Thumb bit set.
        core->words[4] = 0x00000101;
    }
    ~Server() { std::fclose(log); }
    // Returns everything logged so far and can be called repeatedly. Reading runs to end of file,
    // after which C allows the same stream to be written again, so later messages are appended. A
    // line over 511 characters arrives in pieces that join up unchanged.
    std::string Log() {
        std::fflush(log);
        std::rewind(log);
        std::string text;
        char line[512];
        while (std::fgets(line, sizeof line, log) != nullptr) text += line;
        return text;
    }
    // Frames the payload as GDB would, with the byte sum modulo 256 as two hex digits, runs it
    // through the packet handler and returns the bare reply payload. The framed packet must fit in
    // REPLY_SIZE, since the copy below relies on it.
    std::string Ask(const std::string& payload) {
        unsigned sum = 0;
        for (unsigned char ch : payload) sum += ch;
        char cs[4];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        const std::string in = "$" + payload + "#" + cs;
        std::vector<char> buf(Gdb_sp_rem::REPLY_SIZE);
        std::memcpy(buf.data(), in.data(), in.size());
        std::size_t fill = in.size();
        sent.clear();
        gdb.MsgProcessCmd(buf.data(), &fill);
        // "+$" payload "#xx"
        if (sent.size() < 5) return "?" + sent;
        // "+$OK#9A" is seven bytes, so two are taken from offset 2: "OK". An empty reply, "+$#00",
        // is exactly five bytes and gives "", which stays distinct from the "?" of a missing or
        // cut-off reply.
        return sent.substr(2, sent.size() - 5);
    }
    // The data goes out without the protocol's binary escaping, so it must not contain '#', '$' or
    // '}'.
    std::string Write(std::uint32_t address, const std::string& bytes) {
        char head[32];
        std::snprintf(head, sizeof head, "vFlashWrite:%x:", address);
        return Ask(head + bytes);
    }
};

// The first piece ends at 0x104 and the next begins at 0x106, so two filler bytes join them into
// one write of ten bytes at 0x100.
TEST(GdbFlashDownload, HolesOfOneOrTwoBytesAreFilled) {
    Server s;
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    ASSERT_EQ(s.Write(0x100, "ABCD"), "OK");
    ASSERT_EQ(s.Write(0x106, "EFGH"), "OK");  // 2-byte hole
    EXPECT_TRUE(s.program->writes.empty()) << "nothing written before vFlashDone";
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    ASSERT_EQ(s.program->writes.size(), 1u);
    const auto& w = s.program->writes[0];
    EXPECT_EQ(w.address, 0x100u);
    const std::vector<std::uint8_t> want = {'A', 'B', 'C', 'D', 0xFF, 0xFF, 'E', 'F', 'G', 'H'};
    // The programmer may be handed more than the ten image bytes, so only the first ten are
    // compared.
    ASSERT_GE(w.data.size(), want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(w.data.begin(), w.data.begin() + 10), want);
    EXPECT_EQ(s.gdb.load_lowest, 0x100u);
    EXPECT_EQ(s.gdb.image_bytes, 0u);
}

// The first piece ends at 0x104, so a write at 0x107 leaves three bytes open, one more than is
// filled. Each split shows up as a programmer call before vFlashDone, and only the last piece
// waits for it.
TEST(GdbFlashDownload, LargerHolesAndBackwardWritesSplitTheImage) {
    Server s;
    ASSERT_EQ(s.Ask("vFlashErase:0,2000"), "OK");
    ASSERT_EQ(s.Write(0x100, "ABCD"), "OK");
    ASSERT_EQ(s.Write(0x107, "EFGH"), "OK");  // 3-byte hole: the first part goes now
    ASSERT_EQ(s.program->writes.size(), 1u);
    EXPECT_EQ(s.program->writes[0].address, 0x100u);
    ASSERT_EQ(s.Write(0x80, "IJ"), "OK");  // backwards: what is held goes first
    ASSERT_EQ(s.program->writes.size(), 2u);
    EXPECT_EQ(s.program->writes[1].address, 0x107u);
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    ASSERT_EQ(s.program->writes.size(), 3u);
    EXPECT_EQ(s.program->writes[2].address, 0x80u);
    EXPECT_EQ(s.program->writes[2].data[0], 'I');
    // The lowest address is tracked over the whole download, across splits: 0x80 came last and
    // still replaces 0x100.
    EXPECT_EQ(s.gdb.load_lowest, 0x80u);
}

// Both ways of holding nothing are tried: no erase at all, and an erase that sized a buffer no
// write ever filled. load_kind stays 0, where a real load leaves 1.
TEST(GdbFlashDownload, DoneWithNothingHeldStartsNoDriver) {
    Server s;
    EXPECT_EQ(s.Ask("vFlashDone"), "OK");
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    EXPECT_EQ(s.Ask("vFlashDone"), "OK");
    EXPECT_EQ(s.program->starts, 0);
    EXPECT_TRUE(s.program->writes.empty());
    EXPECT_EQ(s.gdb.load_kind, 0u);
}

TEST(GdbFlashDownload, ImageEqualToFlashIsNotWritten) {
    Server s;
    s.core->host_verify = true;  // compare before writing
    // The words are little-endian, so 0x44434241 is "ABCD" in address order and the next word is
    // "EFGH". Flash therefore already holds the image written below.
    s.core->words[0x200] = 0x44434241;
    s.core->words[0x204] = 0x48474645;
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    ASSERT_EQ(s.Write(0x200, "ABCDEFGH"), "OK");
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    EXPECT_EQ(s.program->starts, 0);
    EXPECT_TRUE(s.program->writes.empty());
    EXPECT_NE(s.Log().find("Nt: Image and flash match - no write needed"), std::string::npos) << s.Log();
}

TEST(GdbFlashDownload, DoneResetsIntoTheImageAndClearsTheCycleCounterWhenItHasOne) {
    for (bool counter : {true, false}) {
        Server s;
        // This flag decides whether the chip counts as having a cycle counter. The counter starts
        // at 1234 so that "cleared" and "left alone" can be told apart.
        s.chip.caps_c_flag = counter ? 1 : 0;
        s.core->words[0xE0001004] = 1234;  // DWT_CYCCNT
        s.core->regs[15] = 0x4444;
        ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
        ASSERT_EQ(s.Write(0, "ABCDEFGH"), "OK");
        ASSERT_EQ(s.Ask("vFlashDone"), "OK");
        EXPECT_EQ(s.core->words[0xE0001004], counter ? 0u : 1234u) << counter;
        EXPECT_EQ(s.core->resets, 1) << "the core is reset into the image";
        EXPECT_EQ(s.gdb.load_kind, 1u);
        EXPECT_EQ(s.gdb.restarted, 1u);
        EXPECT_EQ(s.gdb.pc_write_pending, 1u);
        // The entry point is compared with the program counter as it stands after the load, not
        // with a fixed address.
        EXPECT_EQ(s.gdb.entry_point, s.core->regs[15]);
        const std::string log = s.Log();
        EXPECT_NE(log.find("Nt: Flash Write Done"), std::string::npos) << log;
        EXPECT_NE(log.find("Nt: Flash Program Summary: 8 bytes in "), std::string::npos) << log;
    }
}

// A load leaves its driver resident for the next one; a memory write (M) may have changed
// the driver's RAM, so the load after it starts the driver afresh.
TEST(GdbFlashDownload, MemoryWriteForgetsTheResidentDriver) {
    Server s;
    // An ASSERT inside the lambda leaves only the lambda, so a failed load does not end the test;
    // the checks after it still run.
    const auto load = [&] {
        ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
        ASSERT_EQ(s.Write(0, "ABCDEFGH"), "OK");
        ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    };
    load();
    load();
    EXPECT_EQ(s.program->resident_starts, (std::vector<bool>{false, true}));
    ASSERT_EQ(s.Ask("M20000400,4:01020304"), "OK");
    load();
    EXPECT_EQ(s.program->resident_starts, (std::vector<bool>{false, true, false}));
    // The same eight bytes are programmed three times, because the fixture turns off the
    // comparison that would skip an unchanged image.
    EXPECT_EQ(s.program->writes.size(), 3u);
}

// The two writes lie 0xFC bytes apart, a hole that would normally force the first piece out early.
// In attach mode neither that split nor vFlashDone programs or resets anything, yet load_kind
// still records a load.
TEST(GdbFlashDownload, AttachModeOnlyNotesTheLoad) {
    Server s;
    s.core->attach = true;
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    ASSERT_EQ(s.Write(0, "ABCD"), "OK");
    ASSERT_EQ(s.Write(0x100, "ABCD"), "OK");
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    EXPECT_TRUE(s.program->writes.empty());
    EXPECT_EQ(s.core->resets, 0);
    EXPECT_EQ(s.gdb.load_kind, 1u);
}

TEST(GdbFlashDownload, BadLengthsAndAddressesAreRefused) {
    // The erase lengths probe different limits: 0xfffffffff does not fit in 32 bits, 0x80001 is
    // one byte more than the area, and 0xfffff001 rounded up to 4 KB is 0x100000000, which is 0 in
    // 32 bits. The write at 0x7fffe starts inside the area but ends at 0x80002.
    struct Case {
        const char* packet;
        const char* log;
    } cases[] = {
        {"vFlashErase:0,ffffffffffffffff", "Et:89: Unable to allocate memory for download."},
        {"vFlashErase:0,fffffffff", "Et:89: Unable to allocate memory for download."},
        {"vFlashErase:0,80001", "Et:89: Unable to allocate memory for download."},  // beyond the areas
        {"vFlashErase:0,fffff001", "Et:89: Unable to allocate memory for download."},
        {"vFlashWrite:90000:AB", "Et:90: Download into location outside Flash."},
        {"vFlashWrite:7fffe:ABCD", "Et:90: Download into location outside Flash."},  // runs past the area
        {"vFlashWrite:ffffffff:A", "Et:90: Download into location outside Flash."},
        {"vFlashWrite:60000:AB", "Et:91: Download into invalid Flash location."},   // area without sectors
    };
    for (const Case& c : cases) {
        Server s(0x40000);
        EXPECT_EQ(s.Ask(c.packet), "E22") << c.packet;
        EXPECT_NE(s.Log().find(c.log), std::string::npos) << c.packet << "\n" << s.Log();
        EXPECT_EQ(s.gdb.image, nullptr) << c.packet;
        EXPECT_EQ(s.gdb.image_capacity, 0u) << c.packet;
        // An empty reply is the protocol's answer to an unsupported query. Ask() would return "?"
        // if the stub had stopped answering.
        EXPECT_EQ(s.Ask("qOffsets"), "") << "the session goes on after " << c.packet;
    }
    // The whole area is a valid length; the buffer never grows past it.
    Server s;
    EXPECT_EQ(s.Ask("vFlashErase:0,80000"), "OK");
    EXPECT_EQ(s.gdb.image_capacity, 0x80000u);
}

// The length is zero, absent along with the address, or absent after an address. All three are
// accepted and must leave no buffer behind.
TEST(GdbFlashDownload, EmptyEraseAllocatesNothing) {
    for (const char* packet : {"vFlashErase:0,0", "vFlashErase:", "vFlashErase:8000"}) {
        Server s;
        EXPECT_EQ(s.Ask(packet), "OK") << packet;
        EXPECT_EQ(s.gdb.image, nullptr) << packet;
        EXPECT_EQ(s.gdb.image_capacity, 0u) << packet;
        // The first erase with a length still sizes the buffer.
        EXPECT_EQ(s.Ask("vFlashErase:0,10"), "OK") << packet;
        // The requested 0x10 bytes are rounded up to a buffer of 0x1000.
        EXPECT_EQ(s.gdb.image_capacity, 0x1000u) << packet;
    }
}

TEST(GdbFlashDownload, EmptyWritesAddNothing) {
    // Before any buffer exists, alone and after an empty erase.
    for (const char* erase : {"", "vFlashErase:2800,0"}) {
        Server s;
        if (*erase != 0) ASSERT_EQ(s.Ask(erase), "OK");
        EXPECT_EQ(s.Write(0x1000, ""), "OK") << erase;
        EXPECT_EQ(s.gdb.image_bytes, 0u) << erase;
        EXPECT_EQ(s.Ask("vFlashDone"), "OK") << erase;
        EXPECT_EQ(s.program->starts, 0) << erase;
        EXPECT_TRUE(s.program->writes.empty()) << erase;
    }
    // Between writes: what is held is neither written early nor padded.
    Server s;
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    ASSERT_EQ(s.Write(0x100, "ABCD"), "OK");
    // If empty writes counted, this one would open a two-byte hole after 0x104 and the next would
    // split the image. The write at 0x104 then continues exactly where the held data ends.
    EXPECT_EQ(s.Write(0x106, ""), "OK");
    EXPECT_EQ(s.Write(0x200, ""), "OK");
    ASSERT_EQ(s.Write(0x104, "EFGH"), "OK");
    EXPECT_TRUE(s.program->writes.empty());
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    ASSERT_EQ(s.program->writes.size(), 1u);
    EXPECT_EQ(s.program->writes[0].address, 0x100u);
    EXPECT_EQ(std::string(s.program->writes[0].data.begin(), s.program->writes[0].data.begin() + 8), "ABCDEFGH");
    EXPECT_EQ(s.gdb.load_lowest, 0x100u);
}

TEST(GdbFlashDownload, BufferGrowsWithContiguousWrites) {
    Server s;
    ASSERT_EQ(s.Ask("vFlashErase:0,10"), "OK");
    EXPECT_EQ(s.gdb.image_capacity, 0x1000u);
    const std::string chunk(0x800, 'x');
    // Six chunks of 0x800 make 0x3000 bytes. The first two fill the initial 0x1000, so the later
    // ones pass only if the buffer grows and keeps its contents.
    for (std::uint32_t a = 0; a < 0x3000; a += 0x800) ASSERT_EQ(s.Write(a, chunk), "OK") << a;
    EXPECT_GE(s.gdb.image_capacity, 0x3000u);
    EXPECT_EQ(s.gdb.image_bytes, 0x3000u);
    EXPECT_TRUE(s.program->writes.empty());
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    // The sizes are summed because the number of programmer calls is not fixed here; only the
    // total has to match.
    std::size_t total = 0;
    for (const auto& w : s.program->writes) total += w.data.size();
    EXPECT_EQ(total, 0x3000u);
}

TEST(GdbFlashDownload, FlashLinesOfTheReadCacheAreDropped) {
    Server s;
    mem_region_t flash{nullptr, 2, 0, 0x80000, 1, 0, 0, 1, "FLASH", ""};
    mem_region_t* head = &flash;
    // region_list points at a local variable, and the region is destroyed before s. The pointer is
    // therefore reset at the end of the test.
    s.chip.region_list = &head;
    s.gdb.cache_reads = 1;
    s.core->words[0x100] = 0x11111111;
    ASSERT_EQ(s.Ask("m100,4"), "11111111");
    s.core->words[0x100] = 0x22222222;  // flash changes behind the cache's back
    ASSERT_EQ(s.Ask("m100,4"), "11111111") << "a flash line is kept";
    ASSERT_EQ(s.Ask("vFlashErase:0,1000"), "OK");
    // The quote character is 0x22, so the four bytes match the 0x22222222 already put in the
    // model. The recording programmer does not change the core's memory, which is why the test
    // sets that word itself.
    ASSERT_EQ(s.Write(0x100, "\"\"\"\""), "OK");
    ASSERT_EQ(s.Ask("vFlashDone"), "OK");
    EXPECT_EQ(s.Ask("m100,4"), "22222222") << "the download dropped the line";
    s.chip.region_list = nullptr;
}

// The map's elements in address order must tile the whole 32-bit space: no gap GDB would
// refuse to read, no overlap (GDB drops a map with one). Returns the elements' types in order.
std::string tiles_whole_space(const std::string& map) {
    static const std::regex element("<memory type=\"(\\w+)\" start=\"(\\d+)\" length=\"(\\d+)\"");
    std::vector<std::tuple<unsigned long long, unsigned long long, std::string>> found;
    for (std::sregex_iterator it(map.begin(), map.end(), element), end; it != end; ++it)
        found.emplace_back(std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[1]);
    // Tuples sort by start address first, and as numbers rather than text, so the walk below can
    // compare each start with the previous end.
    std::sort(found.begin(), found.end());
    unsigned long long at = 0;
    std::string types;
    for (const auto& [start, length, type] : found) {
        // One comparison catches both faults: a start above the expected address is a gap, one
        // below it an overlap. The message returned can never equal a list of types, so the
        // caller's check fails and shows it.
        if (start != at) return "element at " + std::to_string(start) + " where " + std::to_string(at) + " was due";
        at = start + length;
        types += type + " ";
    }
    if (at != 0x100000000ull) return "map ends at " + std::to_string(at);
    return types;
}

TEST(GdbMemoryMap, SectorRulesRomAndRam) {
    Server s;
    // Two sector rules: 16 KB sectors to 0x10000, then 64 KB sectors; the area stops at 0x30000.
    s.chip.flash_areas.Clear();
    auto* two = new RecordingProgram(0, 0x40000, 0);
    two->rule_count = 2;
    two->rules[0] = sector_rule_t{0, 0x4000 >> 8, 4, 0, 0};
    // Three 64 KB sectors would reach 0x40000, but the area ends at 0x30000, so the map must cut
    // this run to 0x20000 bytes, the 131072 expected below.
    two->rules[1] = sector_rule_t{0x10000, 0x10000 >> 8, 3, 0, 0};
    s.chip.flash_areas.Add(two, "flash", 0, 0x30000, "two.elf");
    mem_region_t ram2{nullptr, 8, 0x20010000, 0x10000, 0, 0, 0, 0, "RAM2", ""};
    // RAM1 ends at 0x20010000, just where RAM2 begins, so the two are expected as a single RAM
    // element of 131072 bytes although their kinds differ.
    mem_region_t ram1{&ram2, 9, 0x20000000, 0x10000, 0, 0, 0, 0, "RAM1", ""};
    mem_region_t rom{&ram1, 1, 0x1FFF0000, 0x8000, 1, 0, 0, 0, "ROM", ""};
    mem_region_t* head = &rom;
    s.chip.region_list = &head;
    std::string map;
    gdb_memory_map(&s.chip, &map);
    const std::string head_text =
        "<?xml version=\"1.0\"?><!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\"      "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\"><memory-map>";
    EXPECT_EQ(head_text.size(), 159u);
    // Semihosting's File-I/O data window (DEADBEEF) is always mapped, so GDB serves it.
    const std::string file_io = "<memory type=\"ram\" start=\"3735928559\" length=\"131072\"/>";
    // The gaps come after the real elements, each running from one end to the next start. The
    // first goes from 0x30000 to the ROM at 0x1FFF0000: 536805376 - 196608 = 536608768. The last
    // one ends at 4 GB.
    EXPECT_EQ(map, head_text +
                       "<memory type=\"flash\" start=\"0\" length=\"65536\"> <property name=\"blocksize\">16384"
                       "</property></memory>"
                       "<memory type=\"flash\" start=\"65536\" length=\"131072\"> <property name=\"blocksize\">65536"
                       "</property></memory>"
                       "<memory type=\"rom\" start=\"536805376\" length=\"32768\"/>"
                       "<memory type=\"ram\" start=\"536870912\" length=\"131072\"/>" +
                       file_io +
                       // The gaps, peripherals and system space among them, are RAM to GDB.
                       "<memory type=\"ram\" start=\"196608\" length=\"536608768\"/>"
                       "<memory type=\"ram\" start=\"536838144\" length=\"32768\"/>"
                       "<memory type=\"ram\" start=\"537001984\" length=\"3198926575\"/>"
                       "<memory type=\"ram\" start=\"3736059631\" length=\"558907665\"/></memory-map>");
    EXPECT_EQ(tiles_whole_space(map), "flash flash ram rom ram ram ram ram ram ");
    s.chip.region_list = nullptr;

    // No flash areas and no regions: one small RAM element.
    s.chip.flash_areas.Clear();
    // The same string is passed again, and the check below holds only if the old map is replaced
    // rather than extended.
    gdb_memory_map(&s.chip, &map);
    EXPECT_EQ(map, head_text + "<memory type=\"ram\" start=\"0\" length=\"1024\"/>" + file_io +
                       "<memory type=\"ram\" start=\"1024\" length=\"3735927535\"/>"
                       "<memory type=\"ram\" start=\"3736059631\" length=\"558907665\"/></memory-map>");
    EXPECT_EQ(tiles_whole_space(map), "ram ram ram ram ");
}

}  // namespace

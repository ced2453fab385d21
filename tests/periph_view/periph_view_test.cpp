// The register view over the bench part's GPIO peripheral: name look-up across the core
// table and the peripherals, value parsing, coalesced reads, write-only and read-volatile
// shadows, the printed form and its bounds, and the range and base-register errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "cortexm_regs/cm_bench.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/dir_path.h"
#include "processor/periph_view.h"

namespace {

// The initializer runs before main, so googletest knows the environment before any suite starts.
// Googletest owns and deletes the object, so g_env must never be freed here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

constexpr std::uint32_t GPIO = 0x40000000;

// One bench serves the whole suite, because the static members outlive each test. SetUp rewrites
// three target registers but does not clear the shadows held by the view, so tests depend on their
// order: the shadow test expects STATUS to have no shadow yet, and the printing test, which forces
// a read of STATUS, must stay after it.
class PeriphView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bench = new CmBench(PELLOW_SOURCE_DIR "/simprobe/configs/cm4.json", pellow_test::free_port());
        ASSERT_EQ(bench->error, nullptr) << bench->error;
        dirs = new_dir_path('/', ':', 4);
        dirs->AddDir(PELLOW_SOURCE_DIR "/tests/fixtures/parts");
        chip_part_data_t& part = bench->chip->part;
        // The part keeps this raw pointer, while the fixture still deletes the object. It
        // therefore has to outlive the bench.
        part.part_dirs = dirs;
        chip_part_data_set_vendor(&part, "Bralt");
        chip_part_data_set_part(&part, "SIMCM4");
        // The field holds heap memory from the C allocator, so the old name is released with free
        // and the new one comes from strdup. A string literal must not be stored here.
        std::free(part.part_file);
        part.part_file = strdup("simcm4_part.xml");
        std::free(part.periph_file);
        part.periph_file = strdup("simcm4_periph.xml");
        // The directories, vendor, part and both file names must all be set before this call,
        // which loads the description from them. The extra peripherals are added to the view
        // afterwards.
        ASSERT_TRUE(load_part_info(&part));
        AddExtraPeripherals();
    }
    static void TearDownTestSuite() {
        // The bench goes first because its part points at dirs and its view shares definitions
        // with extra. Deleting either of them earlier would leave the bench with dangling
        // pointers.
        delete bench;
        bench = nullptr;
        delete dirs;
        // extra stays null if AddExtraPeripherals stopped at a failed assertion, since it is
        // assigned on that function's last line.
        if (extra != nullptr) extra->Reset();
        delete extra;
        extra = nullptr;
    }
    void SetUp() override {
        // A failed assertion in SetUpTestSuite only returns from that function, so the bench is
        // checked again before a test touches it.
        ASSERT_TRUE(bench != nullptr && bench->error == nullptr);
        ASSERT_EQ(Poke(0x0, 5), nullptr);
        // 0xB is binary 1011: bit 0 gives P0 = 1 and bits 3:1 give MODE = 5. Later expectations on
        // OUT and its fields rest on this value.
        ASSERT_EQ(Poke(0x4, 0xB), nullptr);
        ASSERT_EQ(Poke(0x10, 3), nullptr);
    }

    // A peripheral of 300 registers (BIG) and one based on a register that does not exist
    // (BAD), loaded through the same hooks from a file written here.
    static void AddExtraPeripherals() {
        std::string xml = "<system><peripheral id='BIG'>";
        for (int i = 0; i < 300; ++i) xml += "<register id='R" + std::to_string(i) + "'/>";
        // NOSUCHREG resolves to nothing, yet loading and adding BAD must succeed. The error is
        // expected only when the peripheral is accessed, as the range and base test checks.
        xml += "</peripheral><peripheral id='BAD'><register id='X'/></peripheral>"
               "<peripheralInstance id='BIG' derived_from='BIG' location='0x20000000'/>"
               "<peripheralInstance id='BAD' derived_from='BAD' location='NOSUCHREG+0x10'/></system>";
        const std::string path = pellow_test::scratch_dir() + "/periph_view_extra.xml";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(xml.data(), 1, xml.size(), f);
        std::fclose(f);
        auto* reader = new XML_RegParse();
        char msg[PART_MSG_SIZE];
        Processor_registers* view = bench->chip.get();
        ASSERT_TRUE(periph_xml_load(view, path.c_str(), nullptr, reader, nullptr, msg, sizeof msg)) << msg;
        for (periph_def_t* def = reader->peripherals; def; def = def->next) {
            periph_instance_t* next;
            for (periph_instance_t* inst = def->instances; inst; inst = next) {
                // The link is saved before periph_add receives the instance, so the walk does not
                // depend on what that call does to def_next.
                next = inst->def_next;
                ASSERT_TRUE(periph_add(view, def, inst, reader->enum_list, false));
            }
        }
        // The view goes on using the list, so it is detached here and the reader's Reset and
        // delete in teardown cannot reach it.
        reader->enum_list = nullptr;  // the view's now
        extra = reader;               // the records share its definitions
    }

    // Writes target memory directly instead of through periph_write, so the view's shadows stay as
    // they were. The flush pushes the write out before the next check, and the result is null on
    // success or else the first error.
    static errmsg_t Poke(std::uint32_t offset, std::uint32_t value) {
        if (errmsg_t e = bench->chip->MemWriteWord(GPIO + offset, value)) return e;
        return bench->chip->MemFlush(nullptr);
    }
    static periph_t* Gpio() { return periph_find(bench->chip.get(), "gpio"); }
    // EXPECT is used because a fatal assertion cannot return from a function with a result. A
    // failed look-up is recorded and the test carries on with whatever index holds, initially -1.
    static int Index(const char* name) {
        int index = -1, group = -1, kind = 0;
        EXPECT_TRUE(bench->chip->PrcRegLookup(name, &index, &group, &kind, "GPIO")) << name;
        return index;
    }
    static std::string Show(int columns, bool fields_under, bool force, int entry = -1) {
        // The vector starts zero-filled, so out is still a valid string if the call fails without
        // writing. The default entry of -1 prints the whole peripheral.
        std::vector<char> out(8192);
        EXPECT_TRUE(bench->chip->PrcPeriphShow(out.size(), out.data(), "GPIO", entry, 0, true, columns, fields_under,
                                               false, force));
        return out.data();
    }

    static CmBench* bench;
    static DirPath* dirs;
    static XML_RegParse* extra;
};
CmBench* PeriphView::bench = nullptr;
DirPath* PeriphView::dirs = nullptr;
XML_RegParse* PeriphView::extra = nullptr;

TEST_F(PeriphView, LookUpAcrossCoreAndPeripherals) {
    struct Case {
        const char* text;
        const char* periph;
        bool found;
        int group;
        const char* entry;  // full name of the peripheral entry, or null for a core register
        int core;           // core register number
    };
    // Group 0 means a core register and group 1 a peripheral entry. A peripheral name in the
    // second column confines the search: IN is found in GPIO but not in NOPE, while STATUS with a
    // null name is found by trying the peripherals.
    const Case cases[] = {
        {"GPIO.DIR", nullptr, true, 1, "GPIO.DIR", 0},
        {"gpio.out", nullptr, true, 1, "GPIO.OUT", 0},
        {"GPIO.P0", nullptr, true, 1, "GPIO.OUT.P0", 0},      // field by its short name
        {"GPIO.MODE", nullptr, false, 0, nullptr, 0},          // not a made register
        {"GPIO.OUT.MODE", nullptr, true, 1, "GPIO.OUT.MODE", 0},
        {"GPIO.DEBUG.DBGCTL", nullptr, true, 1, "GPIO.DEBUG.DBGCTL", 0},
        {"CORE.PC", nullptr, true, 0, nullptr, 15},
        {"PC", nullptr, true, 0, nullptr, 15},
        {"MSP_NS", nullptr, true, 0, nullptr, 26},             // unknown prefix: whole text
        {"NOPE.PC", nullptr, false, 0, nullptr, 0},
        {"IN", "GPIO", true, 1, "GPIO.IN", 0},
        {"PC", "CORE", true, 0, nullptr, 15},
        {"STATUS", nullptr, true, 1, "GPIO.STATUS", 0},        // every peripheral is tried
        {"IN", "NOPE", false, 0, nullptr, 0},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.X", nullptr, false, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int index = -1, group = -1, kind = 0;
        periph_t* found = nullptr;
        ASSERT_EQ(bench->chip->PrcRegLookup(c.text, &index, &group, &kind, c.periph, &found), c.found);
        if (!c.found) continue;
        EXPECT_EQ(group, c.group);
        if (c.entry != nullptr) {
            ASSERT_NE(found, nullptr);
            // For group 1 the index is a position in the found peripheral's table, which holds
            // fields as well as registers. For group 0 it is the core register number itself.
            EXPECT_STREQ(found->table[index].full_name, c.entry);
        } else {
            EXPECT_EQ(index, c.core);
        }
    }
}

TEST_F(PeriphView, ParsesValues) {
    const int p0 = Index("P0");
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    // Negative text wraps modulo 2^32, so -0x10 gives 0xFFFFFFF0 and -0xFFFFFFFF gives 1. A
    // fraction is dropped, so 1.5 gives 1. 18446744073709551617 is 2^64 + 1 and would pass as 1 if
    // a 64-bit parse overflowed silently; 0x155667788 needs 33 bits and would be cut to
    // 0x55667788.
    const Case cases[] = {
        {"-0x10", true, 0xFFFFFFF0u}, {"0b101", true, 5},  {"0B11", true, 3},   {"1.5", true, 1},
        {"0.0", true, 0},             {" 42 \t", true, 42}, {"high", true, 1}, {"LOW", true, 0},
        {"HI", false, 0},  // a display-only enumerator
        {"--5", false, 0}, {"12x", false, 0}, {"0b102", false, 0}, {"", false, 0}, {"1 2", false, 0},
        {"nothing", false, 0},
        // 32 bits at most: a wider value is refused, never cut
        {"0xFFFFFFFF", true, 0xFFFFFFFFu}, {"-0xFFFFFFFF", true, 1}, {"0x155667788", false, 0},
        {"18446744073709551617", false, 0}, {"-0x100000000", false, 0}, {"4294967296.5", false, 0},
        {"0b100000000000000000000000000000001", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 0xDEAD is not an expected result in the table, so a parser that reports success without
        // storing a value is caught.
        std::uint32_t v = 0xDEAD;
        ASSERT_EQ(bench->chip->PrcRegParseValue("GPIO", p0, c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    std::uint32_t v = 0;
    EXPECT_FALSE(bench->chip->PrcRegParseValue(nullptr, p0, "high", &v));  // names need a peripheral
    EXPECT_FALSE(bench->chip->PrcRegParseValue("GPIO", Index("DIR"), "high", &v));  // DIR is decimal
}

TEST_F(PeriphView, ReadsConsecutiveRegistersInOneBlockAndKeepsShadows) {
    periph_t* gpio = Gpio();
    ASSERT_NE(gpio, nullptr);
    const int last = Index("STATUS");
    periph_block_t blocks[8];
    // DIR, its fields, OUT and its fields: one block of two words; IN follows in the same
    // block; SET (write-only) and STATUS (read-volatile, no force) are never read.
    ASSERT_EQ(periph_read_plan(gpio, 0, last, GPIO, false, blocks, 8), 1);
    EXPECT_EQ(blocks[0].address, GPIO);
    EXPECT_EQ(blocks[0].count, 3);
    EXPECT_EQ(blocks[0].size, 4);
    ASSERT_EQ(periph_read_plan(gpio, 0, Index("OUT"), GPIO, false, blocks, 8), 1);
    EXPECT_EQ(blocks[0].count, 2);
    // SET at offset 0xC is still skipped, which leaves a hole between IN at 0x8 and STATUS at
    // 0x10. STATUS therefore needs a second block instead of lengthening the first.
    ASSERT_EQ(periph_read_plan(gpio, 0, last, GPIO, true, blocks, 8), 2);  // STATUS with force
    EXPECT_EQ(blocks[1].address, GPIO + 0x10);

    // There is one slot for each table entry from 0 to last, fields included, so the indexes from
    // Index can be used directly.
    std::vector<std::uint32_t> v(static_cast<std::size_t>(last + 1));
    ASSERT_EQ(periph_read(gpio, 0, last, v.data(), false), nullptr);
    EXPECT_EQ(v[Index("DIR")], 5u);
    EXPECT_EQ(v[Index("P0DIR")], 1u);
    EXPECT_EQ(v[Index("OUT")], 0xBu);
    EXPECT_EQ(v[Index("OUT.MODE")], 5u);
    EXPECT_EQ(v[Index("OUT.ALL")], 0xBu);  // a 32-bit field is not masked away
    EXPECT_EQ(v[Index("IN")], 0xA5u);
    EXPECT_EQ(v[Index("SET")], 0u);     // the target holds 0x12345678; never read
    EXPECT_EQ(v[Index("STATUS")], 0u);  // no shadow yet

    std::uint32_t status = 0;
    ASSERT_EQ(periph_read(gpio, Index("STATUS"), Index("STATUS"), &status, true), nullptr);
    EXPECT_EQ(status, 3u);
    // The target now holds 0 while the shadow holds 3, so the unforced read below can return 3
    // only if it leaves the target alone.
    ASSERT_EQ(Poke(0x10, 0), nullptr);
    ASSERT_EQ(periph_read(gpio, Index("STATUS"), Index("STATUS"), &status, false), nullptr);
    EXPECT_EQ(status, 3u);  // the shadow of the forced read

    const std::uint32_t set = 0x55;
    ASSERT_EQ(periph_write(gpio, Index("SET"), Index("SET"), &set, 0), nullptr);
    std::uint32_t back = 0;
    // Reading memory directly proves that the write reached the target and not just the shadow.
    // The poke of 0x99 then makes the two differ, so the last read shows which one the view
    // returns.
    ASSERT_EQ(bench->chip->MemReadWord(GPIO + 0xC, &back, true, nullptr), nullptr);
    EXPECT_EQ(back, 0x55u);
    ASSERT_EQ(Poke(0xC, 0x99), nullptr);
    ASSERT_EQ(periph_read(gpio, Index("SET"), Index("SET"), &back, false), nullptr);
    EXPECT_EQ(back, 0x55u);  // the shadow of the write
}

TEST_F(PeriphView, WritesFieldsAndGroupOneReachesThePeripheral) {
    // A field write keeps the other bits of its register.
    std::uint32_t mode = 2;
    // OUT starts as 0xB. Clearing bits 3:1 leaves 1, and MODE 2 shifted left by one adds 4, which
    // makes 5.
    ASSERT_EQ(bench->chip->PrcRegWrite(1, Index("OUT.MODE"), Index("OUT.MODE"), &mode, true, "GPIO"), nullptr);
    std::uint32_t out = 0;
    ASSERT_EQ(bench->chip->MemReadWord(GPIO + 4, &out, true, nullptr), nullptr);
    EXPECT_EQ(out, 0x5u);  // bit 0 kept, bits 3:1 = 2
    std::uint32_t v = 0;
    ASSERT_EQ(periph_reg_access(bench->chip.get(), "GPIO.P0", false, &v, nullptr), nullptr);
    EXPECT_EQ(v, 1u);
    v = 0x30;
    ASSERT_EQ(periph_reg_access(bench->chip.get(), "DIR", true, &v, "GPIO"), nullptr);
    ASSERT_EQ(bench->chip->MemReadWord(GPIO, &out, true, nullptr), nullptr);
    EXPECT_EQ(out, 0x30u);
    EXPECT_STREQ(periph_reg_access(bench->chip.get(), "GPIO.NOPE", false, &v, nullptr), "Register not found.");
    EXPECT_STREQ(bench->chip->PrcRegRead(1, 0, 0, &v, false, "NOPE", false),
                 "Ep(10). Named group not found as peripheral name.");
    // Conditions over registers of the view.
    periph_t* gpio = Gpio();
    // These conditions use the 0x30 written to DIR above: 0x30 & 0x10 is nonzero and so true, 0x30
    // & 0x100 is zero and so false. An empty condition holds, and an unknown register name makes
    // the condition false.
    EXPECT_TRUE(periph_eval(gpio, "GPIO.DIR == 0x30"));
    EXPECT_TRUE(periph_eval(gpio, "DIR&0x10"));
    EXPECT_FALSE(periph_eval(gpio, "DIR & 0x100"));
    EXPECT_TRUE(periph_eval(gpio, "DIR != 5"));
    EXPECT_TRUE(periph_eval(gpio, ""));
    EXPECT_FALSE(periph_eval(gpio, "NOPE"));
}

TEST_F(PeriphView, RangeAndBaseErrors) {
    periph_t* big = periph_find(bench->chip.get(), "BIG");
    periph_t* bad = periph_find(bench->chip.get(), "bad");
    ASSERT_NE(big, nullptr);
    ASSERT_NE(bad, nullptr);
    std::vector<std::uint32_t> v(300);
    const char* index_error = "Ep(07). Invalid register index for read/write.";
    ASSERT_EQ(periph_read(big, 0, 299, v.data(), false), nullptr);  // 300 words from RAM
    // Writes are limited to 256 entries per call: 0 to 256 is 257 entries and is refused, 0 to 255
    // is exactly 256 and passes. The read above shows that reads do not share this limit.
    EXPECT_STREQ(periph_write(big, 0, 256, v.data(), 0), index_error);
    EXPECT_EQ(periph_write(big, 0, 255, v.data(), 0), nullptr);
    // A reversed range and an end one past the last register, 299, give the same index error.
    EXPECT_STREQ(periph_read(big, 5, 4, v.data(), false), index_error);
    EXPECT_STREQ(periph_read(big, 0, 300, v.data(), false), index_error);
    const char* base_error = "Ep(11). Base pointer register name for peripheral is invalid.";
    EXPECT_STREQ(periph_read(bad, 0, 0, v.data(), false), base_error);
    EXPECT_STREQ(periph_read(bad, 0, 0, v.data(), false), base_error);  // remembered
}

TEST_F(PeriphView, PrintsGroupsFormatsAndMarks) {
    const std::string all = Show(1, false, false);
    EXPECT_NE(all.find("DIR=5\n"), std::string::npos) << all;  // decimal
    EXPECT_NE(all.find("IN:0x000000A5\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nSET="), std::string::npos) << all;
    EXPECT_NE(all.find("P0=HIGH\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\nSTATUS=0b"), std::string::npos) << all;  // eight bits
    // The DEBUG group is printed collapsed as a single heading, so the name of its register DBGCTL
    // must not appear in the listing.
    EXPECT_NE(all.find("\n[+DEBUG]\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("DBGCTL"), std::string::npos) << all;

    std::vector<char> dump(4096);  // the register dump's peripheral kind
    ASSERT_TRUE(bench->regs->Dump(1, 4096, dump.data(), false, 1, "GPIO", false, 0, false));
    // Position 0 means that the dump starts with the first register, with no heading before it.
    EXPECT_EQ(std::string(dump.data()).find("DIR=5\n"), 0u) << dump.data();

    // The forced read fetches STATUS, so its real value 3 is printed as 0b00000011. The expected
    // text also pins the mark for each kind: - on IN, + on the write-only SET, ? on the
    // read-volatile STATUS and ! on MODE, which is 5 here.
    const std::string marked = Show(-1, true, true);
    EXPECT_NE(marked.find("IN:-0x000000A5"), std::string::npos) << marked;
    EXPECT_NE(marked.find("SET=+"), std::string::npos) << marked;
    EXPECT_NE(marked.find("STATUS=?0b00000011"), std::string::npos) << marked;
    EXPECT_NE(marked.find("P0=HIGH  MODE=!"), std::string::npos) << marked;

    ASSERT_EQ(Poke(0x4, 0xF), nullptr);  // MODE 7: the 127-character enumerator
    // Size 1 leaves room for the terminator alone, and the other sizes cut the text at different
    // places. The call must still return true when the output does not fit.
    for (std::size_t size : {1u, 40u, 100u, 200u}) {
        SCOPED_TRACE(size);
        // The 16 extra bytes act as a guard zone that must keep its 0x7f fill. The same fill
        // inside the buffer means that strlen stays below size only if the call wrote a terminator
        // there.
        std::vector<char> out(size + 16, '\x7f');
        EXPECT_TRUE(bench->chip->PrcPeriphShow(size, out.data(), "GPIO", -1, 20, true, 4, true, false, false));
        EXPECT_LT(std::strlen(out.data()), size);
        for (std::size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], '\x7f') << "written past the buffer at " << i;
    }
    std::vector<char> out(64);
    // An unknown peripheral and an entry number outside the table are reported as false, unlike
    // output that is merely cut short.
    EXPECT_FALSE(bench->chip->PrcPeriphShow(out.size(), out.data(), "NOPE", -1, 0, true, 1, false, false, false));
    EXPECT_FALSE(bench->chip->PrcPeriphShow(out.size(), out.data(), "GPIO", 99, 0, true, 1, false, false, false));
}

}  // namespace

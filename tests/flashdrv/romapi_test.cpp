// The boot-ROM flash-interface images flashdrv-romapi-1 to -11 on the bench boards of
// their parts (simprobe/configs/romapi1.json, romapi2.json, romapi3.json, romapi5.json):
// headers, descriptors and segments against the image table, the twins that differ only
// in their names, then one table of behaviours through the runner library, with the ROM
// stand-in's call log and the register blocks' write logs as witnesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "flashdrv/romapi/romapi_keys.h"
#include "rom_rig.h"
#include "simprobe/target/rom_standin.h"

namespace {

using namespace romrig;
namespace rom = simtarget::rom;

struct ImageRow {
  int n;
  uint32_t load, cache;
  bool secure;
  const char* config;
};

const ImageRow kImages[] = {
    {1, 0x20000000, 0x20000948, false, "romapi1"}, {2, 0x14000000, 0x30000800, true, "romapi2"},
    {3, 0x14000000, 0x30000800, true, "romapi3"},  {4, 0x14000000, 0x30000800, true, "romapi3"},
    {5, 0x30004000, 0x30008800, true, "romapi5"},  {6, 0x30004000, 0x30008800, true, "romapi5"},
    {7, 0x14000000, 0x30000800, true, "romapi3"},  {8, 0x14000000, 0x30000800, false, "romapi3"},
    {9, 0x14000000, 0x30000800, false, "romapi3"}, {10, 0x30004000, 0x30008800, false, "romapi5"},
    {11, 0x30004000, 0x30008800, false, "romapi5"},
};

std::string img(int n) { return "romapi-" + std::to_string(n); }

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// The value of a symbol in the ELF's symbol table (0 when there is none).
uint32_t symbol(const std::string& path, const std::string& name) {
  Bytes f = file_bytes(path);
  auto u32 = [&](size_t o) { return uint32_t(f.at(o)) | f.at(o + 1) << 8 | f.at(o + 2) << 16 | uint32_t(f.at(o + 3)) << 24; };
  auto u16 = [&](size_t o) { return uint32_t(f.at(o)) | f.at(o + 1) << 8; };
  const uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + size_t(i) * shentsize;
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    const size_t strtab = shoff + size_t(u32(sh + 24)) * shentsize;
    const uint32_t str_off = u32(strtab + 16), off = u32(sh + 16), size = u32(sh + 20);
    for (uint32_t s = 0; s + 16 <= size; s += 16) {
      const char* nm = reinterpret_cast<const char*>(&f.at(str_off + u32(off + s)));
      if (name == nm) return u32(off + s + 4);
    }
  }
  return 0;
}

// ---- Layout ----

TEST(RomapiLayout, HeadersDescriptorsAndSegmentsFollowTheImageTable) {
  for (const ImageRow& row : kImages) {
    SCOPED_TRACE(img(row.n));
    drvrun::Image im;
    ASSERT_EQ(drvrun::read_image(image_path(img(row.n)), &im), "");
    const flash_driver_header_t& h = im.hdr;
    const drvrun::Descriptor& d = im.desc;
    const bool one = row.n == 1;
    EXPECT_EQ(h.load_addr, row.load);
    EXPECT_EQ(h.cache_addr, row.cache);
    EXPECT_EQ(h.stack_top, row.cache);
    EXPECT_EQ(h.cache_size, one ? 0x1000u : 0x6000u);
    EXPECT_EQ(h.stack_size, one ? 0x400u : 0x800u);
    EXPECT_EQ(h.flags, one ? 0x1840u : 0x1C50u);
    EXPECT_EQ(d.devtype, one ? 1 : 8);
    EXPECT_EQ(d.dev_addr, row.secure ? 0x10000000u : 0u);
    EXPECT_EQ(d.dev_size, one ? 0u : 0x8000u);
    EXPECT_EQ(d.page_size, one ? 0u : 0x100u);
    EXPECT_EQ(d.page_log2, one ? 0u : 9u);
    EXPECT_EQ(d.empty_val, one ? 0xFF : 0x00);
    EXPECT_EQ(d.program_timeout_ms, 3000u);
    EXPECT_EQ(d.erase_timeout_ms, 6000u);
    EXPECT_EQ(drvrun::sectors_text(d), one ? "0x0@0x0" : "0x10000@0x0");
    EXPECT_LE(uint64_t(h.load_addr) + h.image_size, uint64_t(row.cache) - h.stack_size);
    auto seg = segments(image_path(img(row.n)));
    if (one) {
      EXPECT_EQ(seg.size(), 1u);
      continue;
    }
    // Stack, buffer and mailbox: a second segment without file bytes.
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[1][0], row.cache - 0x800);
    EXPECT_EQ(seg[1][1], 0u);
    EXPECT_GE(seg[1][2], 0x800u + 0x6000u + 24u);
  }
}

TEST(RomapiLayout, TwinsDifferOnlyInTheirNames) {
  for (auto [a, b] : {std::pair{3, 4}, {5, 6}, {8, 9}, {10, 11}}) {
    SCOPED_TRACE(img(a) + " and " + img(b));
    drvrun::Image ia, ib;
    ASSERT_EQ(drvrun::read_image(image_path(img(a)), &ia), "");
    ASSERT_EQ(drvrun::read_image(image_path(img(b)), &ib), "");
    ASSERT_EQ(ia.bytes.size(), ib.bytes.size());
    const uint32_t load = ia.hdr.load_addr;
    const uint32_t info = ia.hdr.flash_info_addr - load, tmpl = symbol(image_path(img(a)), "name_template") - load;
    ASSERT_EQ(symbol(image_path(img(b)), "name_template") - load, tmpl);
    ASSERT_LT(tmpl, ia.bytes.size());
    auto in = [](size_t i, uint32_t lo, uint32_t n) { return i >= lo && i < lo + n; };
    size_t differ = 0;
    for (size_t i = 0; i < ia.bytes.size(); ++i) {
      if (in(i, info + 2, 64) || in(i, tmpl, 64)) {
        differ += ia.bytes[i] != ib.bytes[i];
        continue;
      }
      ASSERT_EQ(ia.bytes[i], ib.bytes[i]) << "at image offset " << i;
    }
    EXPECT_GT(differ, 0u);
    EXPECT_NE(ia.desc.name, ib.desc.name);
  }
}

// ---- Behaviour ----

struct Case {
  std::string name;
  int image;
  std::string config;
  std::function<void(json&)> shape;  // changes to the board
  std::function<void(Rig&)> run;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = board(c.config);
    if (c.shape) c.shape(cfg);
    Rig r(img(c.image), cfg);
    ASSERT_TRUE(r.ok) << r.start_error;
    c.run(r);
  }
}

std::function<void(json&)> rom_key(const std::string& key, json value) {
  return [=](json& c) { device(c, "rom")[key] = value; };
}

std::function<void(json&)> inject(int call, uint32_t status) {
  return [=](json& c) { device(c, "rom")["inject"] = json::array({{{"call", call}, {"status", status}}}); };
}

std::vector<uint32_t> entries(const RomLog& l) {
  std::vector<uint32_t> v;
  for (auto& c : l) v.push_back(c.entry);
  return v;
}

std::vector<uint32_t> record(Rig& r, uint32_t addr, unsigned words) {
  std::vector<uint32_t> w(words);
  EXPECT_TRUE(r.s->read(addr, reinterpret_cast<uint8_t*>(w.data()), 4 * words));
  return w;
}

// Characters 9 to 11 of the variant name as published (up to its end).
std::string digits(Rig& r) { return r.s->variant_name().size() > 9 ? r.s->variant_name().substr(9, 3) : ""; }

std::vector<Case> ecc_cases() {
  std::vector<Case> v;
  v.push_back({"romapi-2, a ROM of 1 MB: system control, 0x9D800 announced, 630 in the name, EraseChip of 0x9D800",
               2, "romapi2", nullptr, [](Rig& r) {
                 auto w = r.regs("sysctl");
                 const std::vector<std::array<uint32_t, 3>> want = {
                     {0x50000280, 4, 0}, {0x50000284, 4, 0}, {0x50000380, 4, 0}, {0x50000200, 4, 0x7FFB},
                     {0x50000E04, 4, ROMAPI_SYSCTL_WRITE_KEY << 16 | 0xFF}, {0x50000000, 1, 2}};
                 ASSERT_EQ(w.size(), want.size());
                 for (size_t i = 0; i < w.size(); ++i)
                   EXPECT_EQ((std::array<uint32_t, 3>{w[i].addr, w[i].size, w[i].value}), want[i]) << i;
                 EXPECT_EQ(r.d().dev_size, 0x9D800u);
                 EXPECT_EQ(r.d().page_size, 0x200u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x200@0x0");
                 EXPECT_EQ(r.s->variant_name(), "QM56A90 (630KB) (Secure)");
                 EXPECT_EQ(entries(r.rom()), (std::vector<uint32_t>{rom::kApiInit}));
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 1u);
                 EXPECT_EQ(l[0].entry, rom::kApiErase);
                 EXPECT_EQ((std::vector<uint32_t>(l[0].args + 1, l[0].args + 4)),
                           (std::vector<uint32_t>{0, 0x9D800, ROMAPI_ERASE_KEY}));
                 // Program at 0 with bit 28 cleared; a blank check of 2 units asks about 0x400 bytes.
                 expect(r.program(0x10000000, pattern(0x400, 10)), 0, 0);
                 expect(r.cmd(FLASH_CMD_BLANK_CHECK, 0x10004000, 0, 2), 0, 0);
                 l = r.rom();
                 ASSERT_EQ(l.size(), 2u);
                 EXPECT_EQ(l[0].entry, rom::kApiProgram);
                 EXPECT_EQ(l[0].args[1], 0u);
                 EXPECT_EQ(l[1].entry, rom::kApiVerifyErased);
                 EXPECT_EQ((std::vector<uint32_t>(l[1].args + 1, l[1].args + 3)), (std::vector<uint32_t>{0x4000, 0x400}));
               }});
  v.push_back({"romapi-2, version byte 2: erase and program at the fixed entries, init and verify_erased by the table",
               2, "romapi2", rom_key("version", 2), [](Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10004000, 0, 1), 0, 0);
                 expect(r.program(0x10004000, pattern(0x200, 1)), 0, 0);
                 expect(r.cmd(FLASH_CMD_BLANK_CHECK, 0x10004200, 0, 1), 0, 0);
                 EXPECT_EQ(entries(r.rom()), (std::vector<uint32_t>{rom::kApiInit, rom::kApiFixedErase,
                                                                    rom::kApiFixedProgram, rom::kApiVerifyErased}));
               }});
  v.push_back({"secure 0x10004000 reaches the ROM as 0x4000", 3, "romapi3", nullptr, [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10004000, 0, 3), 0, 0);
                 expect(r.program(0x10004000, pattern(0x400, 2)), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 2u);
                 EXPECT_EQ(l[0].args[1], 0x4000u);
                 EXPECT_EQ(l[0].args[2], 0x600u);
                 EXPECT_EQ(l[1].entry, rom::kApiProgram);
                 EXPECT_EQ((std::vector<uint32_t>(l[1].args + 1, l[1].args + 4)),
                           (std::vector<uint32_t>{0x4000, r.buf(), 0x400}));
                 EXPECT_EQ(r.peek(0x4000, 0x400), pattern(0x400, 2));
               }});
  v.push_back({"non-secure 0x4000 reaches the ROM unchanged; a secure address there is refused", 8, "romapi3",
               nullptr, [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x4000, 0, 1), 0, 0);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10004000, 0, 1), 1, rom::kApiSecureAddress);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 2u);
                 EXPECT_EQ(l[0].args[1], 0x4000u);
                 EXPECT_EQ(l[1].args[1], 0x10004000u);
               }});
  v.push_back({"64 KB: the digits 6 and 4 and a zero byte at character 11", 2, "romapi2", rom_key("flash_size", 0x10000),
               [](Rig& r) {
                 EXPECT_EQ(r.d().dev_size, 0x10000u);
                 EXPECT_EQ(r.s->variant_name(), "QM56A90 (64");
               }});
  v.push_back({"romapi-3, a ROM of 256 KB announces 0x3D800 (246 KB)", 3, "romapi3", nullptr, [](Rig& r) {
                 EXPECT_EQ(r.d().dev_size, 0x3D800u);
                 EXPECT_EQ(digits(r), "246");
               }});
  v.push_back({"a size of 1000 KB or more keeps the first three of its digits", 5, "romapi5",
               rom_key("flash_size", 0x100000), [](Rig& r) {
                 EXPECT_EQ(r.d().dev_size, 0x100000u);
                 EXPECT_EQ(digits(r), "102");
               }});
  v.push_back({"romapi-7 writes 0x3DC00, 0x2400, 0x200, 0, 1 into words 5-9 after init", 7, "romapi3", nullptr,
               [](Rig& r) {
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 1u);
                 auto w = record(r, l[0].args[0], 10);
                 EXPECT_EQ((std::vector<uint32_t>(w.begin() + 5, w.end())),
                           (std::vector<uint32_t>{0x3DC00, 0x2400, 0x200, 0, 1}));
                 EXPECT_EQ(w[1], 0x40000u);
                 EXPECT_EQ(w[3], 0x200u);
               }});
  v.push_back({"romapi-5: clock 12 in word 0, entry 10 after init, page 0x200 and sector 0x1000, no size limit", 5,
               "romapi5", nullptr, [](Rig& r) {
                 RomLog l = r.rom();
                 EXPECT_EQ(entries(l), (std::vector<uint32_t>{rom::kApiInit, rom::kApiEntry10}));
                 EXPECT_EQ(l[1].args[0], l[0].args[0]);
                 EXPECT_EQ(record(r, l[0].args[0], 1)[0], 12u);
                 EXPECT_EQ(r.d().page_size, 0x200u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
                 EXPECT_EQ(r.d().dev_size, 0x80000u);
                 EXPECT_EQ(digits(r), "512");
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10002000, 0, 2), 0, 0);
                 expect(r.cmd(FLASH_CMD_BLANK_CHECK, 0x10002000, 0, 2), 0, 0);
                 l = r.rom();
                 ASSERT_EQ(l.size(), 2u);
                 EXPECT_EQ(l[0].args[2], 0x2000u);
                 EXPECT_EQ(l[1].args[2], 0x2000u);
               }});
  v.push_back({"romapi-5: 0xA00 bytes hash with 0x600 zeros, one erased check per page, no read of an erased unit", 5,
               "romapi5", nullptr, [](Rig& r) {
                 Bytes d = pattern(0xA00, 3);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10000000, 0, 1), 0, 0);
                 expect(r.program(0x10000000, d), 0, 0);
                 r.rom();
                 Bytes whole = d;
                 whole.resize(0x1000, 0);
                 EXPECT_EQ(r.hash(0x10000000, 1), (std::vector<uint32_t>{0x01000001, fnv1a(whole.data(), whole.size())}));
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 8u);
                 for (uint32_t i = 0; i < 8; ++i) {
                   EXPECT_EQ(l[i].entry, rom::kApiVerifyErased);
                   EXPECT_EQ(l[i].args[1], 0x200 * i);
                   EXPECT_EQ(l[i].args[2], 0x200u);
                   EXPECT_EQ(l[i].status != 0, i < 5);
                 }
               }});
  v.push_back({"an init status of 5 answers every command with it; STATUS was never set", 2, "romapi2", inject(1, 5),
               [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 5u);
                 EXPECT_EQ(r.s->init_status(), 0u);
                 EXPECT_EQ(r.s->variant_name(), "");
                 EXPECT_EQ(r.d().dev_size, 0x8000u);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10000000, 0, 1), 0x40, 5);
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x10000000, r.buf(), 0x200), 0x40, 5);
                 EXPECT_EQ(r.rom().size(), 1u);
               }});
  v.push_back({"romapi-6: a failing entry 10 fails Init with its status", 6, "romapi5", inject(2, 7), [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 7u);
                 EXPECT_EQ(r.s->variant_name(), "");
               }});
  v.push_back({"a ProgramPage whose flash differs afterwards ends with the byte difference", 2, "romapi2",
               inject(4, 0), [](Rig& r) {
                 // Calls: init, erase, program, then a program the ROM claims without doing.
                 Bytes a = pattern(0x200, 4), b = a;
                 b[0x37] = uint8_t(a[0x37] + 5);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10004000, 0, 1), 0, 0);
                 expect(r.program(0x10004000, a), 0, 0);
                 expect(r.program(0x10004000, b), 1, uint32_t(-5));
                 expect(r.verify(0x10004000, a), 0, 0);
               }});
  v.push_back({"a sector hash asks the ROM per unit and reads only programmed units", 9, "romapi3", nullptr,
               [](Rig& r) {
                 Bytes d = pattern(0x200, 5);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1000, 0, 2), 0, 0);
                 expect(r.program(0x1200, d), 0, 0);
                 Bytes zeros(0x200, 0);
                 EXPECT_EQ(r.hash(0x1000, 2), (std::vector<uint32_t>{0x01000001, fnv1a(zeros.data(), 0x200),
                                                                     fnv1a(d.data(), 0x200)}));
               }});
  v.push_back({"an unaligned erase ends with the ROM's alignment status and erases nothing", 2, "romapi2", nullptr,
               [](Rig& r) {
                 Bytes d = pattern(0x400, 6);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10000000, 0, 2), 0, 0);
                 expect(r.program(0x10000000, d), 0, 0);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x10000100, 0, 1), 1, rom::kApiUnaligned);
                 EXPECT_EQ(r.peek(0, 0x400), d);
                 expect(r.verify(0x10000000, d), 0, 0);
               }});
  v.push_back({"Verify and the sector hash end with 12 beyond the announced flash, reading nothing", 3, "romapi3",
               nullptr, [](Rig& r) {
                 expect(r.verify(0x1003D700, pattern(0x200, 8)), 1, 12);
                 expect(r.cmd(FLASH_CMD_CHECKSUM_SECTORS, 0x1003D600, r.buf(), 2), 1, 12);
                 expect(r.verify(0x0FFFFF00, pattern(0x200, 8)), 1, 12);
               }});
  return v;
}

TEST(Romapi, EccImages) { run_cases(ecc_cases()); }

TEST(Romapi, ZeroUnitPageOrSectorFailsInitWith12) {
  struct Zero {
    int image;
    const char* config;
    const char* key;
  } zeros[] = {{2, "romapi2", "unit"}, {8, "romapi3", "unit"}, {5, "romapi5", "page"}, {11, "romapi5", "sector"}};
  for (const Zero& z : zeros) {
    SCOPED_TRACE(std::string(z.key) + " of " + img(z.image));
    json c = board(z.config);
    device(c, "rom")[z.key] = 0;
    Rig r(img(z.image), c);
    ASSERT_TRUE(r.ok) << r.start_error;
    EXPECT_EQ(r.s->init_result(), 12u);
    EXPECT_EQ(r.s->init_status(), 0u);  // nothing published
    EXPECT_EQ(r.s->variant_name(), "");
    expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0x40, 12);
  }
}

// romapi-1: sector loops on plain flash, the name's size code and the memory-access set-up.
std::vector<Case> loops_cases() {
  std::vector<Case> v;
  auto setup_writes = [](Rig& r) {
    std::vector<std::pair<uint32_t, uint32_t>> w;
    for (auto& x : r.regs("anactrl")) w.push_back({x.addr, x.value});
    for (auto& x : r.regs("memctl")) w.push_back({x.addr, x.value});
    return w;
  };
  const std::vector<std::pair<uint32_t, uint32_t>> seq = {
      {0x40091D00, 0x00060000}, {0x40091D00, 0x0002000F}, {0x40091D00, 0x0001000F}, {0x40091D04, 0x00290000},
      {0x40091D00, 0x0002000F}, {0x40091D04, 0x00280000}, {0x40091D00, 0x0000000F}, {0x4008E020, 0x7777}};
  struct Size {
    uint32_t size;
    char code;
    uint32_t cleared;
  };
  for (Size sz : {Size{0x40000, '4', 8}, Size{0x20000, '3', 2}, Size{0x50000, '?', 8}, Size{0x8000, '1', 2},
                  Size{0x400000, '9', 8}}) {
    char title[96];
    snprintf(title, sizeof title, "romapi-1, 0x%X bytes: code %c, %u block words cleared", sz.size, sz.code, sz.cleared);
    v.push_back({title, 1, "romapi1", rom_key("flash_size", sz.size), [=](Rig& r) {
                   const std::string& name = r.d().name;
                   ASSERT_GT(name.size(), 6u);
                   EXPECT_EQ(name[4], '1');
                   EXPECT_EQ(name[6], sz.code);
                   EXPECT_EQ(r.s->variant_name(), name);
                   EXPECT_EQ(r.d().dev_size, sz.size);
                   EXPECT_EQ(r.d().page_size, 0x800u);
                   EXPECT_EQ(drvrun::sectors_text(r.d()), "0x2000@0x0");
                   auto want = seq;
                   for (uint32_t i = 0; i < sz.cleared; ++i) want.push_back({0x4008E040 + 4 * i, 0});
                   EXPECT_EQ(setup_writes(r), want);
                   RomLog l = r.rom();
                   ASSERT_EQ(l.size(), 1u);
                   EXPECT_EQ(l[0].entry, rom::kLoopsInit);
                 }});
  }
  v.push_back({"romapi-1: ProgramPage of 0x1000 with page 0x800 makes two ROM programs", 1, "romapi1", nullptr,
               [](Rig& r) {
                 Bytes d = pattern(0x1000, 7);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x2000, 0, 1), 0, 0);
                 r.rom();
                 expect(r.program(0x2000, d), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 2u);
                 for (uint32_t i = 0; i < 2; ++i) {
                   EXPECT_EQ(l[i].entry, rom::kLoopsProgram);
                   EXPECT_EQ((std::vector<uint32_t>(l[i].args + 1, l[i].args + 4)),
                             (std::vector<uint32_t>{0x2000 + 0x800 * i, r.buf() + 0x800 * i, 0x800}));
                 }
                 EXPECT_EQ(r.peek(0x2000, 0x1000), d);
                 Bytes sector = d;
                 sector.resize(0x2000, 0xFF);
                 EXPECT_EQ(r.hash(0x2000, 1), (std::vector<uint32_t>{0x01000001, fnv1a(sector.data(), sector.size())}));
                 Bytes bad = d;
                 bad[0x900] = uint8_t(d[0x900] - 3);
                 expect(r.verify(0x2000, bad), 1, 3);
               }});
  v.push_back({"romapi-1: Verify beyond the flash ends with 12", 1, "romapi1", nullptr,
               [](Rig& r) { expect(r.verify(0x3FF00, pattern(0x200, 9)), 1, 12); }});
  v.push_back({"romapi-1: EraseChip of 64 KB in 8 KB units makes eight erase calls", 1, "romapi1",
               rom_key("flash_size", 0x10000), [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 8u);
                 for (uint32_t i = 0; i < 8; ++i) {
                   EXPECT_EQ(l[i].entry, rom::kLoopsErase);
                   EXPECT_EQ((std::vector<uint32_t>(l[i].args + 1, l[i].args + 4)),
                             (std::vector<uint32_t>{0x2000 * i, 0x2000, ROMAPI_ERASE_KEY}));
                 }
               }});
  v.push_back({"romapi-1: an erase stops at the first failing ROM call", 1, "romapi1", inject(3, 9), [](Rig& r) {
                 r.rom();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x4000, 0, 3), 1, 9);
                 EXPECT_EQ(r.rom().size(), 2u);
               }});
  v.push_back({"romapi-1: the record is 44 bytes cleared before init", 1, "romapi1", nullptr, [](Rig& r) {
                 RomLog l = r.rom();
                 ASSERT_EQ(l.size(), 1u);
                 auto w = record(r, l[0].args[0], 11);
                 EXPECT_EQ(w, (std::vector<uint32_t>{0, 0x40000, 0, 0, 0x2000, 0, 0, 0, 0, 0, 0}));
               }});
  v.push_back({"romapi-1: a ROM unit of 0 fails Init with 12 and publishes nothing", 1, "romapi1", rom_key("unit", 0),
               [=](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 12u);
                 EXPECT_EQ(r.s->init_status(), 0u);
                 EXPECT_EQ(r.s->variant_name(), "");
                 EXPECT_TRUE(setup_writes(r).empty());
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0x40, 12);
               }});
  return v;
}

TEST(Romapi, SectorLoopImage) { run_cases(loops_cases()); }

TEST(Romapi, BenchKeysAreChecked) {
  struct Bad {
    std::string config;
    std::function<void(json&)> shape;
    std::string key;
  };
  const Bad bad[] = {
      {"romapi2", [](json& c) { device(c, "rom")["layout"] = "size2"; }, "targets[0].devices[0].layout"},
      {"romapi2", [](json& c) { device(c, "rom")["table_words"] = json::array({"0x13001102"}); },
       "targets[0].devices[0].table_words[0]"},
      {"romapi2", [](json& c) { device(c, "rom")["table_words"] = json::array({"0x14000000"}); },
       "targets[0].devices[0].rom"},
      {"romapi2", [](json& c) { device(c, "rom")["version"] = 256; }, "targets[0].devices[0].version"},
      {"romapi1", [](json& c) { device(c, "rom")["page"] = 4; }, "targets[0].devices[0].page"},
      {"romapi2", [](json& c) { region(c, "flash_s")["of"] = "sram"; }, "targets[0].memory[1].of"},
      {"romapi2", [](json& c) { region(c, "flash_s")["size"] = "1M"; }, "targets[0].memory[1].size"},
      {"romapi2", [](json& c) { region(c, "flash_s")["base"] = "0x0"; }, "targets[0].memory[1].base"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.key);
    json c = board(b.config);
    b.shape(c);
    drvrun::Board out;
    std::string err = drvrun::make_board(c, "", "", &out);
    EXPECT_EQ(err.rfind(b.key + ":", 0), 0u) << err;
  }
}

TEST(Romapi, AliasIsReadOnlyWithTheRegionsEccRules) {
  json c = board("romapi2");
  drvrun::Board b;
  ASSERT_EQ(drvrun::make_board(c, "", "", &b), "");
  uint8_t v[4] = {1, 2, 3, 4};
  uint8_t out[4];
  EXPECT_TRUE(b.target->peek(0x10000000, out, 4));  // side-band reads see the array
  EXPECT_FALSE(b.target->poke(0x10000000, v, 4));
  ASSERT_TRUE(b.target->poke(0x200, v, 4));
  ASSERT_TRUE(b.target->peek(0x10000200, out, 4));
  EXPECT_EQ(Bytes(out, out + 4), Bytes(v, v + 4));
}

}  // namespace

// Config handling of the board model: the shipped default board, ROM-table fixtures,
// and bad input that must give an error naming the key instead of a crash.
#include <stdlib.h>

#include <filesystem>

#include "sim_helpers.h"

using namespace simtest;

namespace {

// Joins the four ID words at base + 0xFF0 to 0xFFC, keeping the low byte of each, first word least
// significant: bytes 0x0D, 0x10, 0x05, 0xB1 give 0xB105100D.
uint32_t cid(Dbg& d, uint32_t base) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= (d.read32(base + 0xFF0 + 4 * i) & 0xFF) << (8 * i);
  return v;
}

TEST(SimTargetConfig, DefaultBoard) {
  char dir[] = "/tmp/simcfgXXXXXX";
  // mkdtemp replaces the X's in place, so dir has to be a writable array and not a pointer to a
  // literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = getenv("TMPDIR");
  // Copied because the later setenv may invalidate the string getenv returned.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir, 1);
  auto b = Bench::from_file(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/cm4.json");
  // Restored as soon as the board is loaded, so a failing ASSERT below cannot leave TMPDIR changed
  // for later tests. A variable that was unset is unset again, not left empty.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_NE(b->find("cm4"), nullptr);
  EXPECT_EQ(b->find("nope"), nullptr);
  Target& t = *b->find("cm4");
  Dbg d{t};
  uint32_t v = 0;
  // DP register 0 is read before power_up, since identifying the debug port needs no powered debug
  // domain.
  ASSERT_EQ(t.dp_read(0, 0, &v), simtarget::kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  EXPECT_EQ(t.tap_idcode(0), 0x4BA00477u);
  d.power_up();
  EXPECT_EQ(d.read32(0xE000ED00), 0x410FC241u);
  uint32_t fp = d.read32(0xE0002000);
  EXPECT_EQ(fp >> 28, 1u) << "FPB REV field";
  // The comparator count is split over FP_CTRL: bits 12-14 are its upper part and bits 4-7 its
  // lower four bits. With 6 in bits 4-7 and the upper part zero this gives 6.
  EXPECT_EQ(((fp >> 8) & 0x70) | ((fp >> 4) & 0xF), 6u) << "code comparators";
  EXPECT_EQ(d.read32(0xE0001000) >> 28, 4u) << "DWT comparators";
  auto flash = t.flash_arrays();
  ASSERT_EQ(flash.size(), 1u);
  EXPECT_EQ(flash[0]->base(), 0u);
  EXPECT_EQ(flash[0]->size(), 512u * 1024);
  uint8_t byte;
  // The last mapped byte and the first unmapped one together pin the end of RAM at 0x20020000.
  EXPECT_TRUE(t.peek(0x2001FFFF, &byte, 1));
  EXPECT_FALSE(t.peek(0x20020000, &byte, 1));
  // The default ROM table lists the debug units.
  EXPECT_EQ(cid(d, 0xE00FF000), 0xB105100Du);
  // The upper 20 bits of an entry are an offset from the table's own base, and a negative one
  // works through 32-bit wraparound: 0xE00FF000 + 0xFFF0F000 = 0xE000E000.
  uint32_t scs = 0xE00FF000 + (d.read32(0xE00FF000) & ~0xFFFu);
  EXPECT_EQ(scs, 0xE000E000u);
  EXPECT_EQ(cid(d, scs), 0xB105E00Du);
  b.reset();
  std::filesystem::remove_all(dir);
}

TEST(SimTargetConfig, RomTableFixtures) {
  auto b = Bench::from_file(std::string(PELLOW_SOURCE_DIR) + "/tests/fixtures/simtarget/rom_tables.json");
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  const uint32_t rom = 0xE00FF000;
  EXPECT_EQ(cid(d, rom), 0xB105100Du);
  // Offset 0 with the two low flag bits set, so following the entry leads back to rom itself.
  EXPECT_EQ(d.read32(rom + 8), 3u) << "an entry pointing back at its own table";
  uint32_t rom9 = rom + (d.read32(rom + 4) & ~0xFFFu);
  EXPECT_EQ(cid(d, rom9), 0xB105900Du);
  EXPECT_EQ(d.read32(rom9 + 0xFBC), 0x47700AF7u);
  // Counts entries up to the first word with bit 0 (present) clear; the last valid index is
  // therefore n - 1, the 69 used below.
  int n = 0;
  while (d.read32(rom9 + 4 * n) & 1) ++n;
  EXPECT_EQ(n, 70);
  EXPECT_EQ(cid(d, rom9 + (d.read32(rom9 + 4 * 69) & ~0xFFFu)), 0xB105900Du);
  EXPECT_EQ(cid(d, rom + (d.read32(rom + 16) & ~0xFFFu)), 0x12345678u) << "bad CID";
  uint32_t faulting = rom + (d.read32(rom + 12) & ~0xFFFu);
  uint32_t ctrl = 0;
  // Goes through TAR (0x4) and DRW (0xC) directly: the AP read itself is still acknowledged with
  // OK, and the fault shows only in the sticky error bit, 0x20 of CTRL/STAT, read afterwards.
  ASSERT_EQ(t.ap_write(0, 0x4, faulting + 0xFF0), simtarget::kAckOk);
  ASSERT_EQ(t.ap_read(0, 0xC, &ctrl), simtarget::kAckOk);
  ASSERT_EQ(t.dp_read(0, 4, &ctrl), simtarget::kAckOk);
  EXPECT_TRUE(ctrl & 0x20) << "faulting entry";
}

TEST(SimTargetConfig, BadInputNamesTheKey) {
  struct Case {
    const char* what;
    // The edit gets the target's object alone, while key is the full path from the document root.
    std::function<void(json&)> edit;
    const char* key;
  };
  // Gives n placeholder APs; 257 is one more than an 8-bit AP number can select.
  auto aps = [](size_t n) {
    json a = json::array();
    for (size_t i = 0; i < n; ++i) a.push_back({{"kind", "empty"}});
    return a;
  };
  // Each entry makes one mistake in an otherwise valid board. Where two values are involved, the
  // key shows which is blamed: a region of 8K at 0xFFFFF000 would end at 0x100001000, and its size
  // is named, while an overlap names the base.
  const Case cases[] = {
      {"wrong type", [](json& t) { t["memory"][1]["size"] = true; }, "targets[0].memory[1].size"},
      {"negative", [](json& t) { t["memory"][1]["base"] = -4; }, "targets[0].memory[1].base"},
      {"garbage number", [](json& t) { t["memory"][1]["size"] = "12Q"; }, "targets[0].memory[1].size"},
      {"overlap", [](json& t) { t["memory"][1]["base"] = "0x1000"; }, "targets[0].memory[1].base"},
      {"overlap with the core's units", [](json& t) { t["memory"][1]["base"] = "0xE0000000"; }, "targets[0].memory[1].base"},
      {"unaligned", [](json& t) { t["memory"][1]["base"] = "0x20000010"; }, "targets[0].memory[1].base"},
      {"past 4 GB", [](json& t) { t["memory"][1]["base"] = "0xFFFFF000"; t["memory"][1]["size"] = "8K"; }, "targets[0].memory[1].size"},
      {"unknown AP kind", [](json& t) { t["aps"][0]["kind"] = "xyz-ap"; }, "targets[0].aps[0].kind"},
      {"too many APs", [&](json& t) { t["aps"] = aps(257); }, "targets[0].aps"},
      {"unknown key", [](json& t) { t["core"]["fbp"] = 1; }, "targets[0].core.fbp"},
      {"FPB revision", [](json& t) { t["core"]["fpb"] = {{"rev", 3}}; }, "targets[0].core.fpb.rev"},
      {"unknown model", [](json& t) { t["core"]["model"] = "cortex-a9"; }, "targets[0].core.model"},
      {"flash sectors", [](json& t) { t["memory"][0]["sector_size"] = "3K"; }, "targets[0].memory[0].sector_size"},
      {"erase value", [](json& t) { t["memory"][0]["erase_value"] = 7; }, "targets[0].memory[0].erase_value"},
      {"missing name", [](json& t) { t.erase("name"); }, "targets[0].name"},
      {"AP wrap", [](json& t) { t["aps"][0]["wrap"] = 2048; }, "targets[0].aps[0].wrap"},
      {"JTAG IR length", [](json& t) { t["jtag"] = json::array({{{"kind", "arm"}, {"ir_length", 5}}}); }, "targets[0].jtag[0].ir_length"},
      {"fault plan", [](json& t) { t["faults"] = {{"unpowered", "yes"}}; }, "targets[0].faults.unpowered"},
      {"L1 caches on an M4", [](json& t) { t["core"]["l1"] = {{"dcache_kb", 32}, {"dcache_ways", 4}}; }, "targets[0].core.l1"},
      {"L1 geometry", [](json& t) { t["core"] = {{"model", "cortex-m7"}, {"l1", {{"dcache_kb", 48}, {"dcache_ways", 4}}}}; }, "targets[0].core.l1.dcache_kb"},
      {"unwritable backing file", [](json& t) { t["memory"][0]["backing_file"] = "/nonexistent/dir/f.bin"; }, "targets[0].memory[0].backing_file"},
      {"missing image file", [](json& t) { t["memory"][0]["image_file"] = "/nonexistent/dir/f.bin"; }, "targets[0].memory[0].image_file"},
      {"image file and backing file", [](json& t) { t["memory"][0]["image_file"] = "/dev/null"; t["memory"][0]["backing_file"] = "none"; }, "targets[0].memory[0].image_file"},
      {"image file of RAM", [](json& t) { t["memory"][1]["image_file"] = "/dev/null"; }, "targets[0].memory[1].image_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh board for every case, so edits do not add up.
    json t = board();
    c.edit(t);
    try {
      bench_of(t);
      // Reached only if the bad board was accepted, as the expected path leaves bench_of by the
      // exception.
      ADD_FAILURE() << "accepted";
    } catch (const simtarget::ConfigError& e) {
      EXPECT_EQ(e.key(), c.key) << e.what();
    }
  }
  // Faults of the document as a whole. "$" stands for the root, both for text that does not parse
  // and for a root of the wrong type; a repeated name is blamed on the later target.
  const std::pair<const char*, const char*> docs[] = {
      {"[]", "$"},
      {"{\"probes\": []}", "targets"},
      {"{\"targets\": {}}", "targets"},
      {"{\"targets\": [{\"name\": \"a\"}, {\"name\": \"a\"}]}", "targets[1].name"},
      {"{\"targets\": [", "$"},
  };
  for (auto [text, key] : docs) {
    try {
      Bench::from_text(text);
      ADD_FAILURE() << text;
    } catch (const simtarget::ConfigError& e) {
      EXPECT_EQ(e.key(), key) << text;
    }
  }
  // Keys of the probe side are left alone.
  json root = {{"targets", json::array({board()})}, {"probes", json::array({{{"target", "t"}}})}, {"usb_timing", {{"x", 1}}}};
  EXPECT_EQ(Bench::from_json(root)->size(), 1u);
}

TEST(SimTargetConfig, BootRomStallsBeforeTheResetVector) {
  json cfg = board();
  // A nonzero word at stall_address keeps the core in the boot ROM; once it is zero, the ROM goes
  // on to the handler in the vector table.
  cfg["core"]["boot_rom"] = {{"base", "0x1FFF0000"}, {"stall_address", "0x20000100"}};
  auto b = bench_of(cfg);
  Target& t = b->at(0);
  // vectors: SP, reset handler = a "b ." at 0x40
  const uint8_t vec[8] = {0x00, 0x10, 0x00, 0x20, 0x41, 0x00, 0x00, 0x00};
  // 0xE7FE branches to itself, so the PC stays at 0x40 however many instructions are run after the
  // ROM is left.
  const uint8_t loop[2] = {0xfe, 0xe7};
  ASSERT_TRUE(t.poke(0, vec, 8));
  ASSERT_TRUE(t.poke(0x40, loop, 2));
  Dbg d{t};
  d.power_up();
  // Set before the reset, so that the ROM already finds the word nonzero when it first runs.
  d.write32(0x20000100, 1);
  d.dhcsr(1);
  // VC_CORERESET, armed before the reset request below; with debug enabled it halts the core on
  // its first instruction. The AIRCR write needs the 0x05FA key in its upper half to take effect.
  d.write32(0xE000EDFC, 1);
  d.write32(0xE000ED0C, 0x05FA0004);
  ASSERT_TRUE(d.halted());
  EXPECT_EQ(d.reg(15), 0x1FFF0000u) << "reset catch lands in the boot ROM";
  // Debug enable without the halt bit lets the core run again.
  d.dhcsr(1);
  t.run_instructions(100);
  // The subtraction is unsigned, so a PC below the ROM base wraps to a huge value and fails too;
  // one comparison checks both bounds.
  EXPECT_LT(d.reg(15) - 0x1FFF0000u, 0x20u) << "stalled while the word is set";
  d.write32(0x20000100, 0);
  t.run_instructions(100);
  // The vector holds 0x41; bit 0 only selects Thumb state and is not part of the PC.
  EXPECT_EQ(d.reg(15), 0x40u);
  EXPECT_EQ(d.reg(13), 0x20001000u);
}

}  // namespace

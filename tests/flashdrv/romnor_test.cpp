// The boot-ROM serial-NOR images (flashdrv-romnor-1 to -8) on the bench boards of their
// builds (simprobe/configs/romnor-b1.json to -b6.json): headers and descriptors against
// the image table, then one table of behaviours through the runner library, with the
// serial-NOR stand-in's call log, the controller's transaction log and the register
// blocks' write logs as witnesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "drv_data.h"
#include "flashdrv/romnor/romnor_keys.h"
#include "simprobe/drvrun/drvrun.h"
#include "simprobe/target/nor_chip.h"
#include "simprobe/target/rom_standin_nor.h"

namespace {

using nlohmann::json;
using RomLog = std::vector<simtarget::Target::RomCall>;
using RegLog = std::vector<simtarget::Target::RegWrite>;
using Bytes = std::vector<uint8_t>;
using drvdata::pattern;
namespace rom = simtarget::rom;

std::string image_path(int n) { return std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-romnor-" + std::to_string(n) + ".elf"; }

json board(const std::string& config) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + config + ".json");
  json c = json::parse(in);
  for (auto& d : c["targets"][0]["devices"])
    if (d["kind"] == "corvane-xspi")
      for (auto& [port, chip] : d["ports"].items()) chip["backing_file"] = "none";
  return c;
}

json& device(json& c, const std::string& name) {
  for (auto& d : c["targets"][0]["devices"])
    if (d["name"] == name) return d;
  throw std::runtime_error("no device " + name);
}

json& region(json& c, const std::string& name) {
  for (auto& m : c["targets"][0]["memory"])
    if (m["name"] == name) return m;
  throw std::runtime_error("no region " + name);
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// An SFDP file in TMPDIR: the chip's generated tables with other erase types.
std::string sfdp_file(const std::string& name, uint32_t dword8, uint32_t dword9) {
  Bytes s = simtarget::NorChip::generated_sfdp(0x1000000, 4);
  for (int i = 0; i < 4; ++i) {
    s[0x30 + 28 + i] = uint8_t(dword8 >> (8 * i));
    s[0x30 + 32 + i] = uint8_t(dword9 >> (8 * i));
  }
  const char* t = getenv("TMPDIR");
  const std::string path = std::string(t && *t ? t : "/tmp") + "/romnor-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size()));
  return path;
}

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  std::string start_error;

  Rig(int image, const json& config, const std::string& cpu = "", uint32_t msplim = 0) {
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(image_path(image), &img), "");
    std::string err = drvrun::make_board(config, "", cpu, &board);
    EXPECT_EQ(err, "");
    if (!err.empty()) {
      start_error = err;
      return;
    }
    if (msplim) {  // a stack limit left behind by code that ran before
      for (auto [a, v] : {std::pair<uint32_t, uint32_t>{0xE000EDF0, 0xA05F0003}, {0xE000EDF8, msplim}, {0xE000EDF4, 0x1001C}})
        core_write(a, v);
    }
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 20000000;
    start_error = s->start(img);
    EXPECT_EQ(start_error, "");
  }
  void core_write(uint32_t a, uint32_t v) {
    simtarget::Target& t = *board.target;
    t.dp_write(0, 0x4, 0x50000000);
    t.dp_write(0, 0x8, 0);
    t.ap_write(0, 0x0, 0x23000002);
    t.ap_write(0, 0x4, a);
    t.ap_write(0, 0xC, v);
  }
  const drvrun::Descriptor& d() const { return s->descriptor(); }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "");
    return r;
  }
  drvrun::Reply program(uint32_t addr, const Bytes& data) {
    EXPECT_TRUE(s->write(buf(), data.data(), data.size()));
    return cmd(FLASH_CMD_PROGRAM_PAGE, addr, buf(), uint32_t(data.size()));
  }
  Bytes read(uint32_t addr, uint32_t n) {
    Bytes v(n);
    EXPECT_TRUE(s->read(addr, v.data(), n));
    return v;
  }
  RomLog rom_log() { return board.target->take_rom_log("rom"); }
  RegLog regs(const std::string& block) { return board.target->take_reg_log(block); }
  std::vector<uint32_t> chip_commands() {
    std::vector<uint32_t> v;
    for (auto& e : board.target->take_device_log("xspi")) v.push_back(e.word0 & 0xFF);
    return v;
  }
};

void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.result, result);
}

// The calls of one entry offset (any table).
RomLog calls(const RomLog& log, uint32_t offset) {
  RomLog v;
  for (auto& c : log)
    if (c.entry % rom::kNorEntries == offset / 4) v.push_back(c);
  return v;
}

bool wrote(const RegLog& log, uint32_t addr, uint32_t value) {
  return std::any_of(log.begin(), log.end(), [&](auto& w) { return w.addr == addr && w.value == value; });
}

size_t index_of(const RegLog& log, uint32_t addr, uint32_t value) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].addr == addr && log[i].value == value) return i;
  return SIZE_MAX;
}

// ---- Layout ----

struct Row {
  int image;
  uint32_t load, cache, dev_addr, dev_size;
};

const Row kRows[] = {
    {1, 0x10080000, 0x10082770, 0x18000000, 0x400000}, {2, 0x10080000, 0x10082760, 0x08000000, 0x400000},
    {3, 0x20000000, 0x20002758, 0x70000000, 0x400000}, {4, 0x20000000, 0x20002750, 0, 0x1000000},
    {5, 0x20000000, 0x20002738, 0, 0x1000000},         {6, 0x20000000, 0x20002720, 0, 0x1000000},
    {7, 0x10020000, 0x100226C8, 0x18000000, 0x400000}, {8, 0x10020000, 0x100226C8, 0x18000000, 0x400000},
};

TEST(RomnorLayout, HeadersAndDescriptorsFollowTheImageTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE("romnor-" + std::to_string(row.image));
    drvrun::Image img;
    ASSERT_EQ(drvrun::read_image(image_path(row.image), &img), "");
    const flash_driver_header_t& h = img.hdr;
    EXPECT_EQ(h.load_addr, row.load);
    EXPECT_EQ(h.cache_addr, row.cache);
    EXPECT_EQ(h.stack_top, row.cache);
    EXPECT_EQ(h.cache_size, 0x8000u);
    EXPECT_EQ(h.stack_size, 0x2000u);
    EXPECT_EQ(h.flags, 0x1040u);
    EXPECT_LE(uint64_t(h.load_addr) + h.image_size, row.cache - 0x2000u);  // code and data below the stack
    const drvrun::Descriptor& d = img.desc;
    EXPECT_EQ(d.devtype, 10);
    EXPECT_EQ(d.dev_addr, row.dev_addr);
    EXPECT_EQ(d.dev_size, row.dev_size);
    EXPECT_EQ(d.page_size, 0x100u);
    EXPECT_EQ(d.page_log2, 0u);
    EXPECT_EQ(d.empty_val, 0xFF);
    EXPECT_EQ(d.program_timeout_ms, 3000u);
    EXPECT_EQ(d.erase_timeout_ms, 6000u);
    EXPECT_EQ(drvrun::sectors_text(d), "0x10000@0x0");
  }
}

TEST(RomnorLayout, Romnor5LiftsTheStackLimitBeforeInit) {
  // A limit above the whole image: any push of Init would fault against it.
  Rig r(5, board("romnor-b6"), "", 0x2000FFF8);
  ASSERT_EQ(r.start_error, "");
  EXPECT_EQ(r.s->init_result(), 0u);
  r.core_write(0xE000EDF0, 0xA05F0003);
  r.core_write(0xE000EDF4, 0x1C);
  uint32_t v = 1;
  ASSERT_TRUE(r.s->read32(0xE000EDF8, &v));
  EXPECT_EQ(v, 0u);
}

// ---- Behaviour ----

struct Case {
  std::string name;
  int image;
  std::string config;
  std::function<void(json&)> shape;
  std::function<void(Rig&)> run;
  std::string cpu;
};

void pin_word(json& c, uint32_t w) { region(c, "pins")["init"]["0x184"] = hex(w); }

// The reset-line pulse of builds 1 and 2 on port/pin.
void expect_pulse(Rig& r, unsigned port, unsigned pin) {
  RegLog io = r.regs("iopctl"), pmc = r.regs("pmc"), gpio = r.regs("gpio");
  EXPECT_TRUE(wrote(io, 0x40004000 + port * 0x80 + pin * 4, 0x130));
  EXPECT_TRUE(wrote(pmc, 0x40021044, 1u << port));
  EXPECT_TRUE(wrote(pmc, 0x40020074, 1u << port));
  const size_t dir = index_of(gpio, 0x40102000 + port * 4, 1u << pin), clr = index_of(gpio, 0x40102280 + port * 4, 1u << pin),
               set = index_of(gpio, 0x40102200 + port * 4, 1u << pin);
  ASSERT_NE(set, SIZE_MAX);
  EXPECT_LT(dir, clr);
  EXPECT_LT(clr, set);
}

const uint32_t kOk = 0;

const std::vector<Case>& cases() {
  static const std::vector<Case> v = {
      {"revision 11 calls through 0x1302F01C", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), kOk);
         for (auto& c : r.rom_log()) EXPECT_EQ(c.entry / rom::kNorEntries, 1u) << c.entry;
       }},
      {"revision 10 calls through 0x1301FF1C", 2, "romnor-b1",
       [](json& c) { region(c, "syscon")["init"]["0x2064"] = "0x000A0000"; },
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), kOk);
         for (auto& c : r.rom_log()) EXPECT_EQ(c.entry / rom::kNorEntries, 0u) << c.entry;
       }},
      {"the revision is read once: the other revision's table then fails", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         r.rom_log();
         ASSERT_TRUE(r.s->write32(0x40002064, 0x000A0000));
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 1), 1, rom::kNorWrongTable);
         RomLog e = calls(r.rom_log(), 0x18);
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].entry / rom::kNorEntries, 1u);
       }},
      {"romnor-2 prepares, probes and sets up in order", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         RomLog log = r.rom_log();
         ASSERT_EQ(log.size(), 3u);
         EXPECT_EQ(log[0].entry % 16, 0x2Cu / 4);
         EXPECT_EQ(log[0].args[0], 3u);
         EXPECT_EQ(log[1].entry % 16, 0x1Cu / 4);
         EXPECT_EQ(log[1].args[0], 1u);
         EXPECT_EQ(log[1].words[0], 0xC0000000u);
         EXPECT_EQ(log[1].words[1], 0u);
         EXPECT_EQ(log[2].entry % 16, 0x04u / 4);
         EXPECT_EQ(r.d().dev_size, 0x1000000u);
         EXPECT_EQ(r.d().page_size, 0x4000u);
         EXPECT_EQ(drvrun::sectors_text(r.d()), "0x10000@0x0");
         EXPECT_EQ(r.s->variant_name(), "JEDEC_Corvane_Device");
         // 128 KB: two block erases, then 512 ROM pages from eight host pages.
         const Bytes p = pattern(0x20000, 2);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 2), 0, 0);
         for (uint32_t off = 0; off < p.size(); off += 0x4000)
           expect(r.program(0x08000000 + off, Bytes(p.begin() + off, p.begin() + off + 0x4000)), 0, 0);
         log = r.rom_log();
         ASSERT_EQ(log.size(), 514u);
         EXPECT_EQ(log[0].entry % 16, 0x18u / 4);
         EXPECT_EQ(log[0].args[2], 0u);
         EXPECT_EQ(log[1].args[2], 0x10000u);
         for (uint32_t i = 0; i < 512; ++i) EXPECT_EQ(log[2 + i].args[2], 0x100 * i);
         EXPECT_EQ(r.read(0x08000000, 0x20000), p);
       }},
      {"a chip with only 4 KB erase gets 4 KB sectors and pages", 2, "romnor-b1",
       [](json& c) { device(c, "xspi")["ports"]["A1"]["sfdp_file"] = sfdp_file("4k", 0x0000200C, 0); },
       [](Rig& r) {
         EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
         EXPECT_EQ(r.d().page_size, 0x1000u);
         const Bytes p = pattern(0x1000, 4);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08001000, 0, 1), 0, 0);
         expect(r.program(0x08001000, p), 0, 0);
         EXPECT_EQ(r.read(0x08001000, 0x1000), p);
       }},
      {"a chip with 256 KB blocks gets 16 KB pages", 2, "romnor-b1",
       [](json& c) { device(c, "xspi")["ports"]["A1"]["sfdp_file"] = sfdp_file("256k", 0xD812200C, 0); },
       [](Rig& r) {
         EXPECT_EQ(drvrun::sectors_text(r.d()), "0x40000@0x0");
         EXPECT_EQ(r.d().page_size, 0x4000u);
       }},
      {"build 5 on a Cortex-M4 publishes 0x08000000", 6, "romnor-b5", nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.d().dev_addr, 0x08000000u);
         const Bytes p = pattern(0x100, 5);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 1), 0, 0);
         expect(r.program(0x08000000, p), 0, 0);
         EXPECT_EQ(r.read(0x08000000, 0x100), p);
       },
       "cortex-m4"},
      {"build 5 on a Cortex-M7 publishes 0x30000000", 6, "romnor-b5", nullptr,
       [](Rig& r) { EXPECT_EQ(r.d().dev_addr, 0x30000000u); }},
      {"0x1000 bytes make 16 page programs from consecutive buffer pieces", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         r.rom_log();
         const Bytes p = pattern(0x1000, 6);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 1), 0, 0);
         expect(r.program(0x08000000, p), 0, 0);
         RomLog prog = calls(r.rom_log(), 0x08);
         ASSERT_EQ(prog.size(), 16u);
         for (uint32_t i = 0; i < 16; ++i) {
           EXPECT_EQ(prog[i].args[0], 1u);
           EXPECT_EQ(prog[i].args[2], 0x100 * i);
           EXPECT_EQ(prog[i].args[3], r.buf() + 0x100 * i);
         }
         EXPECT_EQ(r.read(0x08000000, 0x1000), p);
       }},
      {"build 1 pulses port 4 pin 5 by default", 1, "romnor-b1", nullptr, [](Rig& r) { expect_pulse(r, 4, 5); }},
      {"build 1 pulses the pin the pin word names", 1, "romnor-b1", [](json& c) { pin_word(c, 0x0014C000); },
       [](Rig& r) {
         expect_pulse(r, 1, 5);
         EXPECT_TRUE(wrote(r.regs("syscon"), 0x40001110, 0x1F));
       }},
      {"build 2 pulses port 2 pin 12 and clears 0x40002380", 8, "romnor-b2", nullptr,
       [](Rig& r) {
         expect_pulse(r, 2, 12);
         RegLog sys = r.regs("syscon");
         EXPECT_TRUE(wrote(sys, 0x40002380, 0));
         EXPECT_FALSE(wrote(sys, 0x40001110, 0x1F));
         RomLog log = r.rom_log();
         ASSERT_GE(log.size(), 2u);
         EXPECT_EQ(log[1].args[0], 0u);  // instance 0
         EXPECT_EQ(log[1].words[0], 0xC0500001u);
       }},
      {"build 3 stops the watchdogs and sets up the clocks when bypassed", 3, "romnor-b3", nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), kOk);
         EXPECT_EQ(r.s->variant_name(), "CV7-QSPI-NOR");
         EXPECT_TRUE(wrote(r.regs("rtwdog"), 0x400BC004, ROMNOR_WDOG32_UNLOCK_KEY));
         RegLog an = r.regs("anadig");
         EXPECT_TRUE(wrote(an, 0x400D8000, 0x12018));
         EXPECT_TRUE(wrote(r.regs("ccm"), 0x400FC010, 1));
         RomLog log = r.rom_log();
         ASSERT_EQ(log.size(), 2u);
         EXPECT_EQ(log[0].words[0], 0xC0000004u);
       }},
      {"build 3 without the bypass bit writes no clock register", 3, "romnor-b3",
       [](json& c) { region(c, "anadig")["init"]["0x0"] = "0x00002064"; },
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), kOk);
         EXPECT_TRUE(r.regs("anadig").empty());
         EXPECT_TRUE(r.regs("ccm").empty());
       }},
      {"build 3 erases one sector by length and resets the controller before it compares", 3, "romnor-b3", nullptr,
       [](Rig& r) {
         r.rom_log();
         r.regs("xspi_reset");
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x70010000, 0, 1), 0, 0);
         RomLog e = calls(r.rom_log(), 0x10);
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].args[2], 0x10000u);
         EXPECT_EQ(e[0].args[3], 0x10000u);
         const Bytes p = pattern(0x100, 3);
         expect(r.program(0x70010000, p), 0, 0);
         EXPECT_TRUE(wrote(r.regs("xspi_reset"), 0x402A4000, 1));
         expect(r.cmd(FLASH_CMD_CLOSE), 0, 0);
         EXPECT_TRUE(wrote(r.regs("xspi_reset"), 0x402A4000, 1));
       }},
      {"builds 4-6 on M7 clear the data cache", 4, "romnor-b4",
       [](json& c) {
         c["targets"][0]["core"]["l1"] = {{"icache_kb", 16}, {"icache_ways", 2}, {"dcache_kb", 16}, {"dcache_ways", 4},
                                          {"enabled", true}};
       },
       [](Rig& r) {
         uint32_t ccr = 0;
         ASSERT_TRUE(r.s->read32(0xE000ED14, &ccr));
         EXPECT_EQ(ccr & 0x18000u, 0u);
         EXPECT_TRUE(r.regs("cache_v8").empty());
         EXPECT_TRUE(r.regs("cache_v7").empty());
       }},
      {"builds 4-6 on M33 flush and disable only enabled cache controllers", 6, "romnor-b5",
       [](json& c) { region(c, "cache_v8")["init"] = {{"0x800", "0x00000001"}}; },
       [](Rig& r) {
         RegLog log = r.regs("cache_v8");
         ASSERT_EQ(log.size(), 2u);
         EXPECT_EQ(log[0].addr, 0x54400800u);
         EXPECT_EQ(log[0].value, 0x85000001u);
         EXPECT_EQ(log[1].value, 0u);
       },
       "cortex-m33"},
      {"builds 4-6 on M4 use the cache controllers beside the SCS", 4, "romnor-b4",
       [](json& c) { region(c, "cache_v7")["init"] = {{"0x0", "0x00000001"}, {"0x800", "0x00000001"}}; },
       [](Rig& r) {
         RegLog log = r.regs("cache_v7");
         ASSERT_EQ(log.size(), 4u);
         EXPECT_EQ(log[0].addr, 0xE0082000u);
         EXPECT_EQ(log[0].value, 0x8F000001u);
         EXPECT_EQ(log[1].value, 0xCu);
         EXPECT_EQ(log[2].addr, 0xE0082800u);
         EXPECT_EQ(log[3].value, 0xCu);
       },
       "cortex-m4"},
      {"build 4 resets the flash with 0x66 then 0x99 before it probes", 4, "romnor-b4", nullptr,
       [](Rig& r) {
         std::vector<uint32_t> cmds = r.chip_commands();
         ASSERT_GE(cmds.size(), 2u);
         EXPECT_EQ(cmds[0], 0x66u);
         EXPECT_EQ(cmds[1], 0x99u);
         RomLog log = r.rom_log();
         ASSERT_EQ(log.size(), 6u);
         EXPECT_EQ(log[0].entry % 16, 0x20u / 4);
         EXPECT_EQ(log[0].args[1], 8u);
         EXPECT_EQ(log[2].entry % 16, 0x1Cu / 4);
         EXPECT_EQ(log[2].words[2], 8u);
         EXPECT_EQ(log[3].words[2], 9u);
         EXPECT_EQ(log[4].words[0], 0xC0000007u);
         EXPECT_EQ(r.d().dev_addr, 0x60000000u);
       }},
      {"romnor-7 takes the port-B size", 7, "romnor-b2",
       [](json& c) { device(c, "xspi")["ports"]["B1"]["size"] = "8M"; },
       [](Rig& r) {
         EXPECT_EQ(r.d().dev_size, 0x800000u);
         EXPECT_EQ(r.rom_log()[1].words[1], 0x20000014u);
         const Bytes p = pattern(0x100, 7);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x18000000, 0, 1), 0, 0);
         expect(r.program(0x18000000, p), 0, 0);
         EXPECT_EQ(r.read(0x08000000, 0x100), p);
       }},
      {"romnor-5 takes the port-B size and publishes 0x38000000", 5, "romnor-b6",
       [](json& c) { device(c, "xspi")["ports"]["B1"]["size"] = "8M"; },
       [](Rig& r) {
         EXPECT_EQ(r.d().dev_size, 0x800000u);
         EXPECT_EQ(r.d().dev_addr, 0x38000000u);
         EXPECT_EQ(r.s->variant_name().rfind("Corvane octal NOR port B secure", 0), 0u);
       }},
      {"builds 4-6 write 0 to 0x40C04038 at Close", 6, "romnor-b5", nullptr,
       [](Rig& r) {
         EXPECT_TRUE(r.regs("xspi_ctl").empty());
         expect(r.cmd(FLASH_CMD_CLOSE), 0, 0);
         RegLog log = r.regs("xspi_ctl");
         ASSERT_EQ(log.size(), 1u);
         EXPECT_EQ(log[0].addr, 0x40C04038u);
         EXPECT_EQ(log[0].value, 0u);
       }},
      {"a failing get_config answers every command with its status", 2, "romnor-b1",
       [](json& c) { device(c, "rom")["inject"] = {{{"call", 2}, {"status", 0x1234}}}; },
       [](Rig& r) {
         EXPECT_EQ(r.s->init_status(), 0u);
         EXPECT_EQ(r.s->init_result(), 0x1234u);
         r.rom_log();
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 1), 0x40, 0x1234);
         expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x08000000, r.buf(), 0x100), 0x40, 0x1234);
         EXPECT_TRUE(r.rom_log().empty());
       }},
      {"a failing init answers every command with its status", 4, "romnor-b4",
       [](json& c) { device(c, "rom")["inject"] = {{{"call", 6}, {"status", 0x77}}}; },
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), 0x77u);
         EXPECT_EQ(r.d().dev_addr, 0u);
         expect(r.cmd(FLASH_CMD_VERIFY, 0x60000000, r.buf(), 4), 0x40, 0x77);
       }},
      {"erase and program stop at the first failing ROM call", 2, "romnor-b1",
       [](json& c) { device(c, "rom")["inject"] = {{{"call", 5}, {"status", 0x55}}, {{"call", 8}, {"status", 0x66}}}; },
       [](Rig& r) {
         r.rom_log();
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08000000, 0, 3), 1, 0x55);  // calls 4, 5
         EXPECT_EQ(calls(r.rom_log(), 0x18).size(), 2u);
         expect(r.program(0x08000000, pattern(0x400, 8)), 1, 0x66);  // calls 6, 7, 8
         EXPECT_EQ(calls(r.rom_log(), 0x08).size(), 3u);
       }},
      {"a count that is no whole number of ROM pages is refused before any ROM call", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         r.rom_log();
         expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x08000000, r.buf(), 0x180), 1, 12);
         expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x08000000, r.buf(), 0x80), 1, 12);
         EXPECT_TRUE(r.rom_log().empty());
       }},
      {"erase and program outside the flash are refused with 3", 2, "romnor-b1", nullptr,
       [](Rig& r) {
         r.rom_log();
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x07FF0000, 0, 1), 1, 3);
         expect(r.program(0x08FFFF00, pattern(0x200, 10)), 1, 3);
         EXPECT_TRUE(r.rom_log().empty());
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x08FF0000, 0, 2), 1, 3);  // the last sector, then past the end
         EXPECT_EQ(calls(r.rom_log(), 0x18).size(), 1u);
       }},
      {"a zero ROM page size fails Init with 4", 2, "romnor-b1",
       [](json& c) { device(c, "rom")["config"] = {{"0x1C0", 0}}; },
       [](Rig& r) {
         EXPECT_EQ(r.s->init_result(), 4u);
         EXPECT_EQ(r.s->variant_name(), "");
         expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x08000000, r.buf(), 0x100), 0x40, 4);
       }},
      {"a zero block size fails Init with 4", 6, "romnor-b5",
       [](json& c) { device(c, "rom")["config"] = {{"0x1D0", 0}}; },
       [](Rig& r) { EXPECT_EQ(r.s->init_result(), 4u); }},
      {"romnor-1 works through the secure alias", 1, "romnor-b1", nullptr,
       [](Rig& r) {
         r.rom_log();
         const Bytes p = pattern(0x200, 9);
         expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x18010000, 0, 1), 0, 0);
         RomLog e = calls(r.rom_log(), 0x18);
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].args[2], 0x10000u);
         expect(r.program(0x18010000, p), 0, 0);
         EXPECT_EQ(r.read(0x08010000, 0x200), p);
         expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
         EXPECT_EQ(calls(r.rom_log(), 0x0C).size(), 1u);
         EXPECT_EQ(r.read(0x18010000, 0x200), Bytes(0x200, 0xFF));
       }},
  };
  return v;
}

class Romnor : public ::testing::TestWithParam<size_t> {};

TEST_P(Romnor, Case) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  json cfg = board(c.config);
  if (c.shape) c.shape(cfg);
  Rig r(c.image, cfg, c.cpu);
  if (!r.start_error.empty()) return;
  c.run(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, Romnor, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return "case" + std::to_string(i.param); });

}  // namespace

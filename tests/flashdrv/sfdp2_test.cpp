// flashdrv-sfdp-2 through the runner library on the boards of simprobe/configs/sfdp2.json
// (quad chip) and sfdp2-octal.json (octal chip), one table of cases: recovery from the
// mode a previous user left, the quad and octal set-ups, the refusals of Init, the
// routines at the edges of the flash and the controller's error flags. What the chip saw
// comes from the controller's transaction log, stamped with retired instructions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>

#include "drv_data.h"
#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;
using Entry = simtarget::Target::DeviceCommand;
using Log = std::vector<Entry>;
using drvdata::fnv1a;
using drvdata::pattern;

constexpr uint32_t kBase = 0x08000000;
constexpr uint32_t kWrite = 1u << 25, kRead = 1u << 26, kDdr = 1u << 24;
constexpr double kCoreHz = 260e6;

// An SFDP space: header (minor revision), one BFPT at 0x40.
struct Sfdp {
  std::vector<uint32_t> bfpt;
  unsigned minor = 6;
  bool blank = false;
  static Sfdp standard() {
    Sfdp s;
    s.bfpt = {0x00602005, 0x07FFFFFF, 0x6B08EB44, 0, 0xFFFFFFEE, 0xFFFF0000, 0xFFFF0000, 0x520F200C,
              0x0000D810, 0, 0x80, 0, 0, 0, 4u << 20, 0};
    return s;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> v(0x100, 0xFF);
    if (blank) return v;
    auto put = [&](size_t off, uint32_t w) {
      for (int i = 0; i < 4; ++i) v[off + i] = uint8_t(w >> (8 * i));
    };
    put(0, 0x50444653);
    put(4, 0xFF000100 | minor);
    put(8, 0x00010000 | minor << 8 | uint32_t(bfpt.size()) << 24);
    put(12, 0xFF000040);
    for (size_t i = 0; i < bfpt.size(); ++i) put(0x40 + 4 * i, bfpt[i]);
    return v;
  }
};

std::string scratch(const std::string& name) {
  const char* t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/sfdp2-" + std::to_string(getpid()) + "-" + name;
}

json config(const char* file) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + file);
  return json::parse(in);
}

json& xspi_of(json& c) { return c["targets"][0]["devices"][0]; }
json& chip_of(json& c) { return xspi_of(c)["ports"]["A1"]; }

unsigned cmd_pads(const Entry& e) { return e.word0 >> 30; }  // log2
uint8_t cmd_of(const Entry& e) { return uint8_t(e.word0); }
bool served(const Entry& e) { return e.status == 0; }
bool is_sfdp_read(const Entry& e) { return cmd_of(e) == 0x5A && (e.word0 & kRead) && cmd_pads(e) == 0; }

Log with_cmd(const Log& l, uint8_t cmd, uint32_t bits = 0) {
  Log v;
  for (auto& e : l)
    if (cmd_of(e) == cmd && (e.word0 & bits) == bits) v.push_back(e);
  return v;
}

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  std::string file;
  Log init_log;

  Rig(json c, const Sfdp* sfdp, const std::string& name, uint64_t budget) {
    json& chip = chip_of(c);
    chip["backing_file"] = "none";
    for (const char* k : {"page_program_us", "erase_us", "chip_erase_ms"}) chip.erase(k);
    if (sfdp) {
      file = scratch(name);
      auto b = sfdp->bytes();
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
      chip["sfdp_file"] = file;
    }
    const std::string err = drvrun::make_board(c, "", "", &board);
    EXPECT_EQ(err, "");
    if (!err.empty()) return;
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-2.elf", &img), "");
    s = std::make_unique<drvrun::Session>(board);
    s->budget = budget;
    EXPECT_EQ(s->start(img), "");
    init_log = log();
  }
  ~Rig() {
    if (!file.empty()) remove(file.c_str());
  }
  const drvrun::Descriptor& d() const { return s->descriptor(); }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  Log log() { return board.target->take_device_log("xspi"); }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "");
    return r;
  }
  static void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.result, result);
  }
  drvrun::Reply program(uint32_t addr, const std::vector<uint8_t>& data) {
    EXPECT_TRUE(s->write(buf(), data.data(), data.size()));
    return cmd(0x2, addr, buf(), uint32_t(data.size()));
  }
  std::vector<uint8_t> window(uint32_t addr, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_TRUE(s->read(addr, v.data(), n));
    return v;
  }
  // Erase two sectors, program, verify and hash them; the window shows the data.
  void round_trip(uint32_t addr) {
    const uint32_t sector = d().sectors.at(0).size, n = 2 * sector, chunk = 0x4000;
    auto data = pattern(n, addr);
    expect(cmd(0x8, addr, 0, 2), 0, 0);
    for (uint32_t off = 0; off < n; off += chunk) {
      std::vector<uint8_t> part(data.begin() + off, data.begin() + std::min(n, off + chunk));
      expect(program(addr + off, part), 0, 0);
      expect(cmd(0x40, addr + off, buf(), uint32_t(part.size())), 0, 0);
    }
    expect(cmd(0x8000, addr, buf(), 2), 0, 0);
    uint32_t h[3];
    ASSERT_TRUE(s->read(buf(), reinterpret_cast<uint8_t*>(h), sizeof h));
    EXPECT_EQ(h[0], 0x01000001u);
    EXPECT_EQ(h[1], fnv1a(data.data(), sector));
    EXPECT_EQ(h[2], fnv1a(data.data() + sector, sector));
    EXPECT_EQ(window(addr, n), data);
  }
};

void init_refused(Rig& r, uint32_t code) {
  EXPECT_EQ(r.s->init_result(), code);
  for (uint32_t c : {0x8u, 0x2u, 0x40u, 0x8000u}) Rig::expect(r.cmd(c, kBase, r.buf(), 1), 0x40, code);
}

// Modelled milliseconds between two log entries.
double ms_between(const Entry& a, const Entry& b) { return double(b.retired - a.retired) / kCoreHz * 1000.0; }

struct Case {
  std::string name;
  const char* board;
  std::function<void(json&, Sfdp&)> shape;
  std::function<void(Rig&)> run;
  bool file = false;        // the chip answers from an SFDP file built from Sfdp
  uint64_t budget = 30000000;
};

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"quad board: SFDP at once, no reset; 4 KB sectors, 1-4-4 reads", "sfdp2.json", nullptr,
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(r.d().dev_size, 0x1000000u);
                 EXPECT_EQ(r.d().page_size, 0x100u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
                 EXPECT_EQ(r.s->variant_name(), r.d().name);
                 ASSERT_FALSE(r.init_log.empty());
                 EXPECT_TRUE(is_sfdp_read(r.init_log[0]) && served(r.init_log[0]));
                 EXPECT_TRUE(with_cmd(r.init_log, 0x66).empty());
                 EXPECT_TRUE(with_cmd(r.init_log, 0x99).empty());
                 auto id = with_cmd(r.init_log, 0x9F, kRead);
                 ASSERT_EQ(id.size(), 1u);
                 EXPECT_EQ(id[0].word2, 10u);
                 r.round_trip(kBase + 0x7000);
                 Log l = r.log();
                 auto reads = with_cmd(l, 0xEB, kRead);
                 ASSERT_FALSE(reads.empty());
                 for (auto& e : reads) EXPECT_TRUE(served(e));
                 EXPECT_EQ(with_cmd(l, 0x20).size(), 2u);
               }});
  v.push_back({"octal board: double data rate with complement bytes after the switch", "sfdp2-octal.json", nullptr,
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(r.d().dev_size, 0x4000000u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
                 // The configuration write of value 2 at address 0 switches the chip.
                 size_t sw = r.init_log.size();
                 for (size_t i = 0; i < r.init_log.size(); ++i)
                   if (cmd_of(r.init_log[i]) == 0x72 && r.init_log[i].word1 == 0 && (r.init_log[i].word0 & kWrite))
                     sw = i;
                 ASSERT_LT(sw, r.init_log.size());
                 r.round_trip(kBase + 0x3FFE000);
                 Log later(r.init_log.begin() + long(sw) + 1, r.init_log.end());
                 Log after = r.log();
                 later.insert(later.end(), after.begin(), after.end());
                 ASSERT_GT(later.size(), 10u);
                 for (auto& e : later) {
                   EXPECT_EQ(cmd_pads(e), 3u) << std::hex << e.word0;
                   EXPECT_TRUE(e.word0 & kDdr) << std::hex << e.word0;
                   EXPECT_EQ(e.ext, 0x100u | uint8_t(~cmd_of(e))) << std::hex << e.word0;
                   EXPECT_TRUE(served(e)) << std::hex << e.word0;
                 }
                 EXPECT_EQ(with_cmd(after, 0x21).size(), 2u);
                 EXPECT_FALSE(with_cmd(after, 0x12, kWrite).empty());
               }});
  v.push_back({"left in octal DDR: back after the eight-pad DDR pair, 100 ms before the read", "sfdp2-octal.json",
               [](json& c, Sfdp&) { chip_of(c)["start_mode"] = "octal-ddr"; },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 const Log& l = r.init_log;
                 size_t reset = l.size();
                 for (size_t i = 0; i + 1 < l.size(); ++i)
                   if (cmd_of(l[i]) == 0x99 && served(l[i]) && cmd_pads(l[i]) == 3 && (l[i].word0 & kDdr)) reset = i;
                 ASSERT_LT(reset, l.size()) << "no eight-pad DDR reset served";
                 EXPECT_EQ(l[reset].ext, 0x166u);
                 ASSERT_TRUE(is_sfdp_read(l[reset + 1]));
                 EXPECT_TRUE(served(l[reset + 1]));
                 const double ms = ms_between(l[reset], l[reset + 1]);
                 EXPECT_GE(ms, 50.0);
                 EXPECT_LE(ms, 200.0);
                 for (size_t i = 0; i < reset; ++i)
                   if (is_sfdp_read(l[i])) EXPECT_EQ(l[i].status, 1) << "answered before the reset";
                 r.round_trip(kBase);
               },
               false, 400000000});
  v.push_back({"a chip deaf for three commands answers after attempt 3's one-pad pair", "sfdp2.json",
               [](json& c, Sfdp&) { chip_of(c)["ignore_commands"] = 3; },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 const Log& l = r.init_log;
                 ASSERT_GE(l.size(), 6u);
                 for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_sfdp_read(l[i]) && !served(l[i]));
                 EXPECT_EQ(cmd_of(l[3]), 0x66);
                 EXPECT_EQ(cmd_of(l[4]), 0x99);
                 EXPECT_EQ(cmd_pads(l[3]), 0u);
                 EXPECT_TRUE(served(l[4]));
                 EXPECT_TRUE(is_sfdp_read(l[5]) && served(l[5]));
                 for (auto& e : l) EXPECT_NE(cmd_pads(e), 3u) << "no eight-pad command";
               }});
  v.push_back({"quad-enable requirement 0: Init fails with 4", "sfdp2.json",
               [](json&, Sfdp& s) { s.bfpt[14] = 0; }, [](Rig& r) { init_refused(r, 4); }, true});
  v.push_back({"JESD216 1.0 of 0xEF: requirement 4, reads 0x05 and 0x35, one 2-byte 0x01 write", "sfdp2.json",
               [](json& c, Sfdp& s) {
                 s.minor = 0, s.bfpt.resize(9);
                 chip_of(c)["quad_enable"] = 4;
               },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 const Log& l = r.init_log;
                 EXPECT_FALSE(with_cmd(l, 0x05, kRead).empty());
                 EXPECT_FALSE(with_cmd(l, 0x35, kRead).empty());
                 auto w = with_cmd(l, 0x01, kWrite);
                 ASSERT_EQ(w.size(), 1u);
                 EXPECT_EQ(w[0].word2, 2u);
                 r.round_trip(kBase);  // the 1-4-4 reads work only with bit 9 set
               },
               true});
  v.push_back({"density 0: 14717", "sfdp2.json", [](json&, Sfdp& s) { s.bfpt[1] = 0; },
               [](Rig& r) { init_refused(r, 14717); }, true});
  v.push_back({"no SFDP at all: 14708 after six attempts", "sfdp2.json", [](json&, Sfdp& s) { s.blank = true; },
               [](Rig& r) {
                 init_refused(r, 14708);
                 unsigned reads = 0;
                 for (auto& e : r.init_log) reads += is_sfdp_read(e);
                 EXPECT_EQ(reads, 6u + 2 * 4u);
               },
               true, 400000000});
  v.push_back({"only 64 KB erase types: 64 KB sectors", "sfdp2.json",
               [](json&, Sfdp& s) { s.bfpt[0] = 0x00602004 | 0xFF00, s.bfpt[7] = 0x0000D810, s.bfpt[8] = 0; },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x10000@0x0");
                 auto data = pattern(0x100, 3);
                 Rig::expect(r.program(kBase + 0x2FF00, data), 0, 0);
                 r.log();
                 Rig::expect(r.cmd(0x8, kBase + 0x20000, 0, 1), 0, 0);
                 auto er = with_cmd(r.log(), 0xD8);
                 ASSERT_EQ(er.size(), 1u);
                 EXPECT_EQ(er[0].word1, 0x20000u);
                 EXPECT_EQ(r.window(kBase + 0x2FF00, 0x100), std::vector<uint8_t>(0x100, 0xFF));
               },
               true});
  v.push_back({"erase types of 1 MB only: 14715", "sfdp2.json",
               [](json&, Sfdp& s) { s.bfpt[0] = 0x00602004 | 0xFF00, s.bfpt[7] = 0x0000D814, s.bfpt[8] = 0; },
               [](Rig& r) { init_refused(r, 14715); }, true});
  v.push_back({"0x1F octal DDR, protected: protection cleared, round trip without complement bytes",
               "sfdp2-octal.json",
               [](json& c, Sfdp&) {
                 chip_of(c)["jedec_id"] = "1F8A1A";
                 chip_of(c)["command_extension"] = "none";
                 chip_of(c)["protection"] = 0x8C;
               },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 const Log& l = r.init_log;
                 EXPECT_EQ(with_cmd(l, 0xE8).size(), 1u);
                 auto w31 = with_cmd(l, 0x31, kWrite);
                 ASSERT_EQ(w31.size(), 1u);
                 EXPECT_EQ(cmd_pads(w31[0]), 3u);
                 EXPECT_EQ(with_cmd(l, 0x01, kWrite | kDdr).size(), 2u) << "both protection writes";
                 r.round_trip(kBase + 0x100000);
                 for (auto& e : r.log()) {
                   EXPECT_EQ(e.ext, 0u);
                   EXPECT_EQ(cmd_pads(e), 3u);
                   EXPECT_TRUE(served(e)) << std::hex << e.word0;
                   if (e.word0 & (kRead | kWrite)) {
                     EXPECT_TRUE(e.word0 & kDdr) << std::hex << e.word0;
                   }
                 }
               }});
  v.push_back({"0x1F octal without DWORD19 bit 5: 14712", "sfdp2-octal.json",
               [](json& c, Sfdp&) {
                 chip_of(c)["jedec_id"] = "1F8A1A";
                 chip_of(c)["command_extension"] = "none";
                 chip_of(c)["dword19"] = 0x40;
                 chip_of(c)["size"] = "16M";  // Init alone: a small array
               },
               [](Rig& r) { init_refused(r, 14712); }});
  v.push_back({"configuration register reads otherwise: 14713", "sfdp2-octal.json",
               [](json& c, Sfdp&) { chip_of(c)["config_register_wrong"] = true;
                 chip_of(c)["size"] = "16M";  // Init alone: a small array
               },
               [](Rig& r) { init_refused(r, 14713); }});
  v.push_back({"protection bits that stay set: 14714", "sfdp2-octal.json",
               [](json& c, Sfdp&) {
                 chip_of(c)["jedec_id"] = "1F8A1A";
                 chip_of(c)["command_extension"] = "none";
                 chip_of(c)["protection"] = 0x0C;
                 chip_of(c)["protection_stuck"] = true;
                 chip_of(c)["size"] = "16M";  // Init alone: a small array
               },
               [](Rig& r) { init_refused(r, 14714); }});
  v.push_back({"controller left enabled: reset pair 0x66, 0x99 first", "sfdp2.json",
               [](json& c, Sfdp&) { xspi_of(c)["left_enabled"] = true; },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 ASSERT_GE(r.init_log.size(), 3u);
                 EXPECT_EQ(cmd_of(r.init_log[0]), 0x66);
                 EXPECT_EQ(cmd_of(r.init_log[1]), 0x99);
                 EXPECT_TRUE(is_sfdp_read(r.init_log[2]));
               }});
  for (bool xtal40 : {true, false})
    v.push_back({xtal40 ? "crystal bit set: PLL multiplier 78" : "crystal bit clear: PLL multiplier 81", "sfdp2.json",
                 [xtal40](json& c, Sfdp&) {
                   for (auto& m : c["targets"][0]["memory"])
                     if (m["name"] == "sysctl") m["init"]["0xC80"] = xtal40 ? "0x20" : "0x0";
                 },
                 [xtal40](Rig& r) {
                   ASSERT_EQ(r.s->init_result(), 0u);
                   unsigned mult = 0;
                   for (auto& w : r.board.target->take_reg_log("pll"))
                     if (w.addr == 0x40003088 && ((w.value >> 9) & 0xFF)) mult = (w.value >> 9) & 0xFF;
                   EXPECT_EQ(mult, xtal40 ? 78u : 81u);
                 }});
  v.push_back({"program across the flash end stops at the end; verify finds a last-chunk difference", "sfdp2.json",
               nullptr,
               [](Rig& r) {
                 const uint32_t end = kBase + 0x1000000;
                 Rig::expect(r.cmd(0x8, end - 0x1000, 0, 1), 0, 0);
                 Rig::expect(r.cmd(0x8, kBase, 0, 1), 0, 0);
                 r.log();
                 auto data = pattern(0x400, 9);
                 Rig::expect(r.program(end - 0x200, data), 0, 0);
                 auto progs = with_cmd(r.log(), 0x02, kWrite);
                 ASSERT_EQ(progs.size(), 2u);
                 EXPECT_EQ(progs[1].word1, 0xFFFF00u);
                 EXPECT_EQ(r.window(end - 0x200, 0x200), std::vector<uint8_t>(data.begin(), data.begin() + 0x200));
                 EXPECT_EQ(r.window(kBase, 0x200), std::vector<uint8_t>(0x200, 0xFF)) << "nothing wrapped";
                 // A short request programs its own bytes only, not the buffer's rest.
                 Rig::expect(r.program(kBase, std::vector<uint8_t>(data.begin(), data.begin() + 0x80)), 0, 0);
                 EXPECT_EQ(r.window(kBase + 0x80, 0x80), std::vector<uint8_t>(0x80, 0xFF));
                 // 0x1F0 bytes: one full 256-byte chunk and a partial one with the difference.
                 auto check = std::vector<uint8_t>(data.begin(), data.begin() + 0x1F0);
                 check[0x1EF] ^= 1;
                 ASSERT_TRUE(r.s->write(r.buf(), check.data(), check.size()));
                 Rig::expect(r.cmd(0x40, end - 0x200, r.buf(), 0x1F0), 1, 0xFFFFFFFF);
                 check[0x1EF] ^= 1;
                 ASSERT_TRUE(r.s->write(r.buf(), check.data(), check.size()));
                 Rig::expect(r.cmd(0x40, end - 0x200, r.buf(), 0x1F0), 0, 0);
                 r.log();
                 Rig::expect(r.cmd(0x40, 0, 0, 0), 0, 0);
                 EXPECT_TRUE(r.log().empty()) << "Verify(0, 0, 0) runs no transfer";
               }});
  v.push_back({"outside the flash: 11 before any command", "sfdp2.json", nullptr,
               [](Rig& r) {
                 r.log();
                 Rig::expect(r.cmd(0x8, 0x07FFF000, 0, 1), 1, 11);
                 Rig::expect(r.cmd(0x8, kBase + 0xFFF000, 0, 2), 1, 11);
                 Rig::expect(r.cmd(0x8, kBase + 0x1000000, 0, 1), 1, 11);
                 Rig::expect(r.cmd(0x2, kBase - 0x100, r.buf(), 0x100), 1, 11);
                 Rig::expect(r.cmd(0x2, kBase + 0x1000000, r.buf(), 0x100), 1, 11);
                 EXPECT_TRUE(r.log().empty());
               }});
  struct Knob {
    const char* key;
    uint32_t code;
  };
  for (Knob k : {Knob{"sequence_timeout", 7001}, Knob{"command_error", 7002}, Knob{"grant_timeout", 7003}})
    v.push_back({std::string(k.key) + ": " + std::to_string(k.code) + ", and a hash that cannot read gives 1",
                 "sfdp2.json",
                 [k](json& c, Sfdp&) {
                   xspi_of(c)[k.key] = true;
                   xspi_of(c)["errors_from"] = 300;
                 },
                 [k](Rig& r) {
                   ASSERT_EQ(r.s->init_result(), 0u);
                   Rig::expect(r.cmd(0x8, kBase, 0, 200), 1, k.code);
                   Rig::expect(r.cmd(0x8000, kBase, r.buf(), 2), 1, 1);
                 }});
  return v;
}

TEST(FlashdrvSfdp2, Behaviours) {
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    json cfg = config(c.board);
    Sfdp s = Sfdp::standard();
    if (c.shape) c.shape(cfg, s);
    Rig r(cfg, c.file ? &s : nullptr, std::to_string(n++), c.budget);
    if (r.s) c.run(r);
  }
}

}  // namespace

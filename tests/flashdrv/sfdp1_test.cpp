// flashdrv-sfdp-1 through the runner library on the board of simprobe/configs/sfdp1.json,
// one table of cases over SFDP spaces generated here (BFPT revisions, erase types,
// densities, quad-enable requirements, 4-byte tables): what Init publishes, what the
// chip saw (the controller's transaction log) and what ends up in the flash.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "drv_data.h"
#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;
using Log = std::vector<simtarget::Target::DeviceCommand>;

constexpr uint32_t kWin = 0x60000000;

// An SFDP space: header, parameter headers, the BFPT at 0x40 and a 4BAIT at 0xC0.
struct Sfdp {
  std::vector<uint32_t> bfpt;
  bool signature = true;
  bool blank = false;  // an erased SFDP space
  bool bait = false;
  uint32_t bait1 = 0, bait2 = 0;

  // JESD216B-style table: 1-1-4 and 1-4-4 reads, erase types 4/32/64 KB, 256-byte pages.
  static Sfdp standard(uint32_t density = 0x07FFFFFF, unsigned qe = 4) {
    Sfdp s;
    s.bfpt = {0x00602005, density, 0x6B08EB44, 0, 0xFFFFFFEE, 0xFFFF0000, 0xFFFF0000, 0x520F200C,
              0x0000D810, 0, 0x80, 0, 0, 0, qe << 20, 0};
    return s;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> v(0x100, 0xFF);
    if (blank) return v;
    auto put = [&](size_t off, uint32_t w) {
      for (int i = 0; i < 4; ++i) v[off + i] = uint8_t(w >> (8 * i));
    };
    put(0, signature ? 0x50444653 : 0x50444600);
    put(4, 0xFF000106 | (bait ? 1u << 16 : 0));
    put(8, 0x00010600 | uint32_t(bfpt.size()) << 24);
    put(12, 0xFF000040);
    if (bait) {
      put(16, 0x02010084);
      put(20, 0xFF0000C0);
      put(0xC0, bait1);
      put(0xC4, bait2);
    }
    for (size_t i = 0; i < bfpt.size(); ++i) put(0x40 + 4 * i, bfpt[i]);
    return v;
  }
};

std::string scratch(const std::string& name) {
  const char* t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/sfdp1-" + std::to_string(getpid()) + "-" + name;
}

json config() {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/sfdp1.json");
  return json::parse(in);
}

json& chip_of(json& c) { return c["targets"][0]["devices"][0]["ports"]["A1"]; }
json& xspi_of(json& c) { return c["targets"][0]["devices"][0]; }

using drvdata::fnv1a;
using drvdata::pattern;

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  std::string file;
  Log all;  // every transaction since the last take

  Rig(json c, const Sfdp* sfdp, const std::string& name) {
    json& chip = chip_of(c);
    chip["backing_file"] = "none";
    chip.erase("page_program_us");
    chip.erase("erase_us");
    chip.erase("chip_erase_ms");
    if (sfdp) {
      file = scratch(name);
      auto b = sfdp->bytes();
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
      chip["sfdp_file"] = file;
      chip.erase("quad_enable");
    }
    EXPECT_EQ(drvrun::make_board(c, "", "", &board), "");
    start();
  }
  ~Rig() {
    if (!file.empty()) remove(file.c_str());
  }
  void start() {
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-1.elf", &img), "");
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 20000000;
    EXPECT_EQ(s->start(img), "");
  }
  const drvrun::Descriptor& d() const { return s->descriptor(); }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "");
    return r;
  }
  Log log() {
    Log l = board.target->take_device_log("xspi");
    all.insert(all.end(), l.begin(), l.end());
    return l;
  }
  drvrun::Reply program(uint32_t addr, const std::vector<uint8_t>& data) {
    uint32_t page = d().page_size;
    drvrun::Reply r;
    for (size_t off = 0; off < data.size(); off += page) {
      uint32_t n = uint32_t(std::min<size_t>(page, data.size() - off));
      EXPECT_TRUE(s->write(buf(), data.data() + off, n));
      r = cmd(0x2, addr + uint32_t(off), buf(), n);
      if (r.status) break;
    }
    return r;
  }
  std::vector<uint8_t> window(uint32_t addr, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_TRUE(s->read(addr, v.data(), n));
    return v;
  }
  // Erase one block, program a pattern over it, read it back and hash it.
  void round_trip(uint32_t addr) {
    const uint32_t block = d().sectors.at(0).size;
    auto data = pattern(block, addr);
    expect(cmd(0x8, addr, 0, 1), 0, 0);
    EXPECT_EQ(window(addr, block), std::vector<uint8_t>(block, 0xFF));
    expect(program(addr, data), 0, 0);
    EXPECT_EQ(window(addr, block), data);
    expect(cmd(0x8000, addr, buf(), 1), 0, 0);
    uint32_t h[2];
    ASSERT_TRUE(s->read(buf(), reinterpret_cast<uint8_t*>(h), sizeof h));
    EXPECT_EQ(h[0], 0x01000001u);
    EXPECT_EQ(h[1], fnv1a(data.data(), block));
  }
  static void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.result, result);
  }
};

// Transactions of the log with this command byte (and direction bits 25/26).
std::vector<simtarget::Target::DeviceCommand> with_cmd(const Log& l, uint8_t cmd, uint32_t dir = 0) {
  std::vector<simtarget::Target::DeviceCommand> v;
  for (auto& e : l)
    if ((e.word0 & 0xFF) == cmd && (!dir || (e.word0 & dir))) v.push_back(e);
  return v;
}
constexpr uint32_t kWrite = 1u << 25, kRead = 1u << 26;
unsigned addr_bytes(const simtarget::Target::DeviceCommand& e) { return (e.word0 >> 8) & 7; }
bool status_written(const Log& l) {
  for (uint8_t c : {0x01, 0x31, 0x3E})
    for (auto& e : with_cmd(l, c, kWrite))
      if (addr_bytes(e) == 0) return true;
  return false;
}

struct Case {
  std::string name;
  std::function<void(json&, Sfdp&)> shape;
  std::function<void(Rig&)> run;
  bool generated = false;  // the chip's own tables instead of an SFDP file
};

void init_refused(Rig& r, uint32_t code) {
  EXPECT_EQ(r.s->init_status(), 0u) << "nothing published";
  EXPECT_EQ(r.s->init_result(), code);
  for (uint32_t c : {0x8u, 0x2u, 0x10u, 0x8000u}) Rig::expect(r.cmd(c, kWin, r.buf(), 1), 0x40, code);
}

std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"config board: 16 MB, 64 KB blocks, quad reads", nullptr,
               [](Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(r.s->variant_name(), "JEDEC_SFDP_Device");
                 EXPECT_EQ(r.d().dev_size, 0x1000000u);
                 EXPECT_EQ(r.d().page_size, 0x4000u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x10000@0x0");
                 r.round_trip(kWin + 0x30000);
                 Log l = r.log();
                 EXPECT_TRUE(status_written(l)) << "quad enable set through the chip's commands";
                 auto reads = with_cmd(l, 0xEB, kRead);
                 ASSERT_FALSE(reads.empty()) << "window reads with the 1-4-4 command";
                 EXPECT_EQ(reads[0].status, 0);
               },
               true});
  v.push_back({"9-DWORD BFPT: no quad-enable write, 256-byte pages",
               [](json&, Sfdp& s) { s.bfpt.resize(9); },
               [](Rig& r) {
                 ASSERT_EQ(r.s->init_result(), 0u);
                 r.round_trip(kWin);
                 Log l = r.log();
                 EXPECT_FALSE(status_written(l));
                 auto progs = with_cmd(l, 0x02, kWrite);
                 ASSERT_EQ(progs.size(), 256u);
                 for (auto& p : progs) EXPECT_EQ(p.word2, 256u);
               }});
  v.push_back({"erase types 4K, 32K, 64K: 64 KB erases with the block command",
               [](json&, Sfdp&) {},
               [](Rig& r) {
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x10000@0x0");
                 r.log();
                 Rig::expect(r.cmd(0x8, kWin + 0x20000, 0, 2), 0, 0);
                 auto er = with_cmd(r.log(), 0xD8);
                 ASSERT_EQ(er.size(), 2u);
                 EXPECT_EQ(er[0].word1, 0x20000u);
                 EXPECT_EQ(er[1].word1, 0x30000u);
                 EXPECT_EQ(addr_bytes(er[0]), 3u);
               }});
  v.push_back({"erase types 4K and 1M: 4 KB blocks",
               [](json&, Sfdp& s) { s.bfpt[7] = 0xD814200C, s.bfpt[8] = 0; },
               [](Rig& r) {
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
                 EXPECT_EQ(r.d().page_size, 0x1000u);
                 r.log();
                 r.round_trip(kWin + 0x5000);
                 EXPECT_EQ(with_cmd(r.log(), 0x20).size(), 1u);
               }});
  v.push_back({"density 0x00FFFFFF: 2 MB", [](json&, Sfdp& s) { s.bfpt[1] = 0x00FFFFFF; },
               [](Rig& r) { EXPECT_EQ(r.d().dev_size, 0x200000u); }});
  v.push_back({"density 2^33 bits: refused with 4",
               [](json& c, Sfdp& s) { s.bfpt[1] = 0x80000021, chip_of(c)["size"] = "16M"; },
               [](Rig& r) { init_refused(r, 4); }});
  v.push_back({"density 2^35 bits: refused with 4, not a flash of size 0",
               [](json& c, Sfdp& s) { s.bfpt[1] = 0x80000023, chip_of(c)["size"] = "16M"; },
               [](Rig& r) { init_refused(r, 4); }});
  v.push_back({"no erase type: refused with 4", [](json&, Sfdp& s) { s.bfpt[7] = s.bfpt[8] = 0; },
               [](Rig& r) { init_refused(r, 4); }});
  v.push_back({"16 KB pages over 4 KB blocks: refused with 4",
               [](json&, Sfdp& s) { s.bfpt[10] = 0xE0, s.bfpt[7] = 0x0000200C, s.bfpt[8] = 0; },
               [](Rig& r) { init_refused(r, 4); }});
  v.push_back({"no SFDP signature: 20107", [](json&, Sfdp& s) { s.signature = false; },
               [](Rig& r) { init_refused(r, 20107); }});
  v.push_back({"blank SFDP space: 20107",
               [](json&, Sfdp& s) { s.blank = true; },
               [](Rig& r) { init_refused(r, 0x4E8B); }});
  v.push_back({"IP command time-out: 7000", [](json& c, Sfdp&) { xspi_of(c)["command_timeout"] = true; },
               [](Rig& r) { init_refused(r, 7000); }});
  v.push_back({"IP command error: 7001", [](json& c, Sfdp&) { xspi_of(c)["command_error"] = true; },
               [](Rig& r) { init_refused(r, 7001); }});
  // Each quad-enable requirement: the chip ends in quad mode through its own commands.
  struct Qe {
    unsigned req;
    uint8_t write;
    uint32_t bytes;
  };
  for (Qe q : {Qe{1, 0x01, 2}, Qe{2, 0x01, 1}, Qe{3, 0x3E, 2}, Qe{4, 0x01, 2}, Qe{5, 0x01, 2}, Qe{6, 0x31, 1}})
    v.push_back({"quad-enable requirement " + std::to_string(q.req),
                 [q](json&, Sfdp& s) { s.bfpt[14] = q.req << 20; },
                 [q](Rig& r) {
                   ASSERT_EQ(r.s->init_result(), 0u);
                   auto w = with_cmd(r.log(), q.write, kWrite);
                   ASSERT_EQ(w.size(), 1u);
                   EXPECT_EQ(w[0].word2, q.bytes);
                   EXPECT_EQ(w[0].status, 0);
                   r.round_trip(kWin);  // quad reads work only with the bit set
                   // A second start finds the chip in quad mode and writes no status.
                   r.log();
                   r.start();
                   EXPECT_EQ(r.s->init_result(), 0u);
                   EXPECT_FALSE(status_written(r.log()));
                 }});
  // Above 16 MB without a 4-byte table: 4-byte commands by the JESD216 rules.
  struct Wide {
    const char* mode;
    uint32_t d1;
    uint8_t read_cmd;
  };
  for (Wide w : {Wide{"1-4-4", 0x00602005, 0xEC}, Wide{"1-1-4", 0x00402005, 0x6C}, Wide{"plain", 0x00002005, 0x13}})
    v.push_back({std::string("32 MB without 4BAIT, ") + w.mode + " reads",
                 [w](json&, Sfdp& s) { s.bfpt[0] = w.d1 | 1u << 17, s.bfpt[1] = 0x0FFFFFFF, s.bfpt[14] = 0; },
                 [w](Rig& r) {
                   ASSERT_EQ(r.s->init_result(), 0u);
                   EXPECT_EQ(r.d().dev_size, 0x2000000u);
                   r.log();
                   r.round_trip(kWin + 0x1FF0000);
                   Log l = r.log();
                   auto er = with_cmd(l, 0xDC);
                   ASSERT_EQ(er.size(), 1u);
                   EXPECT_EQ(er[0].word1, 0x1FF0000u);
                   EXPECT_EQ(addr_bytes(er[0]), 4u);
                   auto pr = with_cmd(l, 0x12, kWrite);
                   ASSERT_FALSE(pr.empty());
                   EXPECT_EQ(addr_bytes(pr[0]), 4u);
                   auto rd = with_cmd(l, w.read_cmd, kRead);
                   ASSERT_FALSE(rd.empty());
                   EXPECT_EQ(addr_bytes(rd[0]), 4u);
                   EXPECT_EQ(rd[0].status, 0);
                 }});
  v.push_back({"32 MB, block erase 0x52 without 4BAIT: refused with 4",
               [](json&, Sfdp& s) { s.bfpt[1] = 0x0FFFFFFF, s.bfpt[8] = 0; },
               [](Rig& r) { init_refused(r, 4); }});
  struct Bait {
    uint32_t bait1;
    uint8_t program;
    unsigned pads;  // log2 of the program's address pads
  };
  for (Bait b : {Bait{0x00000E31 | 1u << 8, 0x3E, 2}, Bait{0x00000E31 | 1u << 7, 0x34, 0}})
    v.push_back({"32 MB with 4BAIT: program 0x" + std::to_string(b.program),
                 [b](json&, Sfdp& s) {
                   s.bfpt[0] |= 1u << 17, s.bfpt[1] = 0x0FFFFFFF;
                   s.bait = true, s.bait1 = b.bait1, s.bait2 = 0x00DC5C21;
                 },
                 [b](Rig& r) {
                   ASSERT_EQ(r.s->init_result(), 0u);
                   r.log();
                   r.round_trip(kWin + 0x1000000);
                   Log l = r.log();
                   EXPECT_EQ(with_cmd(l, 0xDC).size(), 1u);
                   auto pr = with_cmd(l, b.program, kWrite);
                   ASSERT_FALSE(pr.empty());
                   EXPECT_EQ((pr[0].word0 >> 11) & 7, b.pads);
                   EXPECT_EQ(addr_bytes(pr[0]), 4u);
                   EXPECT_FALSE(with_cmd(l, 0xEC, kRead).empty());
                 }});
  v.push_back({"read buffer: hashes see new data, erased blocks read blank",
               [](json& c, Sfdp&) { xspi_of(c)["read_buffer"] = 4096; },
               [](Rig& r) {
                 auto data = pattern(0x10000, 5);
                 Rig::expect(r.cmd(0x8, kWin, 0, 1), 0, 0);
                 EXPECT_EQ(r.window(kWin, 16), std::vector<uint8_t>(16, 0xFF));  // now in the buffer
                 Rig::expect(r.program(kWin, data), 0, 0);
                 Rig::expect(r.cmd(0x8000, kWin, r.buf(), 1), 0, 0);
                 uint32_t h[2];
                 ASSERT_TRUE(r.s->read(r.buf(), reinterpret_cast<uint8_t*>(h), sizeof h));
                 EXPECT_EQ(h[1], fnv1a(data.data(), data.size()));
                 EXPECT_EQ(r.window(kWin, 16), std::vector<uint8_t>(data.begin(), data.begin() + 16));
                 Rig::expect(r.cmd(0x8, kWin, 0, 1), 0, 0);
                 EXPECT_EQ(r.window(kWin, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
               }});
  // Bad input: nothing outside whole flash pages and the flash is touched.
  v.push_back({"bad arguments: alignment and range", [](json&, Sfdp&) {},
               [](Rig& r) {
                 r.log();
                 Rig::expect(r.cmd(0x2, kWin, r.buf(), 0x180), 1, 12);
                 EXPECT_TRUE(with_cmd(r.log(), 0x02, kWrite).empty());
                 Rig::expect(r.cmd(0x8, kWin - 0x10000, 0, 1), 1, 3);
                 Rig::expect(r.cmd(0x8, kWin + 0xFF0000, 0, 2), 1, 3);
                 Rig::expect(r.cmd(0x2, kWin + 0x1000000, r.buf(), 0x100), 1, 3);
                 Log l = r.log();
                 EXPECT_TRUE(with_cmd(l, 0xD8).empty());
                 EXPECT_TRUE(with_cmd(l, 0x02, kWrite).empty());
                 Rig::expect(r.cmd(0x40, 0, 0, 0), 0, 0);
               }});
  v.push_back({"fault plan: a failed program shows in the verify, a stuck chip spends the budget",
               [](json& c, Sfdp&) { c["targets"][0]["faults"] = {{"flash_program_fail_at", "0x60000100"}}; },
               [](Rig& r) {
                 Rig::expect(r.cmd(0x8, kWin, 0, 1), 0, 0);
                 auto data = pattern(0x200, 1);
                 ASSERT_TRUE(r.s->write(r.buf(), data.data(), 0x200));
                 auto rep = r.cmd(0x2, kWin, r.buf(), 0x200);
                 EXPECT_EQ(rep.status, 1u);
                 EXPECT_NE(rep.result, 0u);
                 EXPECT_EQ(r.window(kWin + 0x100, 4), std::vector<uint8_t>(4, 0xFF));
               }});
  return v;
}

TEST(FlashdrvSfdp1, Behaviours) {
  int n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    json cfg = config();
    Sfdp s = Sfdp::standard();
    if (!c.generated) chip_of(cfg).erase("size");  // the tables' density
    if (c.shape) c.shape(cfg, s);
    Rig r(cfg, c.generated ? nullptr : &s, std::to_string(n++));
    if (!r.s) continue;
    c.run(r);
  }
}

}  // namespace

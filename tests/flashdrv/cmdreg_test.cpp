// The twelve command-register images on bench boards shaped like their parts: header
// and descriptor against the image table, then one table of behaviours through the
// runner library (erase, program, read back, verify and hash on M0 and M4 cores, address rules,
// chip erase forms, section programming, sector sizes, Init choices and errors, a
// program over bytes that are not erased), with the controller's command log and the
// register blocks' write logs as witnesses.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "drv_data.h"
#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;
using Log = std::vector<simtarget::Target::DeviceCommand>;

std::string image_path(int n) { return std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-cmdreg-" + std::to_string(n) + ".elf"; }

json& region(json& t, const std::string& name) {
  for (auto& m : t["memory"])
    if (m["name"] == name) return m;
  throw std::runtime_error("no region " + name);
}

// The bench board for image n: its part's layout from tests/fixtures/flashdrv/cmdreg
// (register moves, array placement, sector and section units), flash kept in memory.
json board_for(int n, const std::string& model = "cortex-m4") {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/tests/fixtures/flashdrv/cmdreg/cmdreg-" + std::to_string(n) + ".json");
  json c = json::parse(in);
  json& t = c["targets"][0];
  t["core"] = {{"model", model}};
  for (auto& m : t["memory"])
    if (m["kind"] == "flash") m["backing_file"] = "none";
  return c;
}

using drvdata::fnv1a;
using drvdata::pattern;

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  bool ok = false;

  Rig(int n, const json& config) {
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(image_path(n), &img), "");
    std::string err = drvrun::make_board(config, "", "", &board);
    EXPECT_EQ(err, "");
    if (!err.empty()) return;
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 20000000;
    err = s->start(img);
    EXPECT_EQ(err, "");
    ok = err.empty();
  }
  const drvrun::Descriptor& d() const { return s->descriptor(); }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "");
    return r;
  }
  Log log() { return board.target->take_device_log("ftfx"); }
  std::vector<simtarget::Target::RegWrite> regs(const std::string& block) { return board.target->take_reg_log(block); }
  std::vector<uint8_t> flash(uint32_t a, uint32_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_TRUE(board.target->peek(a, v.data(), n));
    return v;
  }
  // ProgramPage page by page through the buffer; the first failing reply.
  drvrun::Reply program(uint32_t addr, const std::vector<uint8_t>& data) {
    uint32_t page = std::min(d().page_size ? d().page_size : 0x100, s->image().hdr.cache_size);
    drvrun::Reply r;
    for (size_t off = 0; off < data.size(); off += page) {
      uint32_t n = uint32_t(std::min<size_t>(page, data.size() - off));
      EXPECT_TRUE(s->write(buf(), data.data() + off, n));
      r = cmd(0x2, addr + uint32_t(off), buf(), n);
      if (r.status) break;
    }
    return r;
  }
};

void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.result, result);
}

std::vector<uint32_t> words0(const Log& l) {
  std::vector<uint32_t> v;
  for (auto& c : l) v.push_back(c.word0);
  return v;
}

// ---- Layout ----

struct Row {
  int n;
  uint32_t load, cache, csize, flags;
};
const Row kTable[] = {
    {1, 0x20000000, 0x20000840, 0x1000, 0x1040}, {2, 0x20000000, 0x20000810, 0x4000, 0x1040},
    {3, 0x20000000, 0x20000808, 0x4000, 0x1040}, {4, 0x20000000, 0x200007E8, 0x2000, 0x1040},
    {5, 0x20000000, 0x200007E8, 0x400, 0x1040},  {6, 0x20000000, 0x200007E8, 0x1000, 0x1040},
    {7, 0x20000000, 0x200007E0, 0x800, 0x1040},  {8, 0x20000000, 0x200007A8, 0x1000, 0x0040},
    {9, 0x20000000, 0x20000788, 0x1000, 0x0040}, {10, 0x20000000, 0x200006D8, 0x1000, 0x1040},
    {11, 0x08000000, 0x080006C8, 0x2000, 0x1040}, {12, 0x20000000, 0x200006A8, 0x800, 0x1040},
};

TEST(FlashdrvCmdregLayout, HeadersAndDescriptorsFollowTheImageTable) {
  for (const Row& row : kTable) {
    SCOPED_TRACE("cmdreg-" + std::to_string(row.n));
    drvrun::Image img;
    ASSERT_EQ(drvrun::read_image(image_path(row.n), &img), "");
    const flash_driver_header_t& h = img.hdr;
    EXPECT_EQ(h.load_addr, row.load);
    EXPECT_EQ(h.cache_addr, row.cache);
    EXPECT_EQ(h.stack_top, row.cache);
    EXPECT_EQ(h.cache_size, row.csize);
    EXPECT_EQ(h.stack_size, 0x100u);
    EXPECT_EQ(h.flags, row.flags);
    const drvrun::Descriptor& d = img.desc;
    EXPECT_EQ(d.version, 0x2101);
    EXPECT_EQ(d.devtype, 9);
    EXPECT_EQ(d.dev_addr, 0u);
    EXPECT_EQ(d.dev_size, row.n == 8 ? 0x80000u : 0u);
    EXPECT_EQ(d.page_size, row.n == 8 ? 0x200u : 0u);
    EXPECT_EQ(d.page_log2, 0u);
    EXPECT_EQ(d.empty_val, 0xFF);
    EXPECT_EQ(d.program_timeout_ms, 1000u);
    EXPECT_EQ(d.erase_timeout_ms, 3000u);
    EXPECT_EQ(drvrun::sectors_text(d), "0x0@0x0");
    // Only the images built without the sector hash refuse it.
    Rig r(row.n, board_for(row.n));
    if (!r.ok) continue;
    drvrun::Reply rep = r.cmd(0x8000, r.d().dev_addr, r.buf(), 0);
    if (row.n == 8 || row.n == 9)
      expect(rep, 3, 0x8000);
    else
      expect(rep, 0, 0);
  }
}

// ---- Behaviour ----

struct Case {
  std::string name;
  int image;
  std::function<void(json&)> shape;  // changes to the image's board
  std::function<void(Rig&)> run;
};

void set_reg(json& c, const char* block, const char* off, const char* value) {
  region(c["targets"][0], block)["init"][off] = value;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  // Every image, on both core classes: erase, program, read back, hash.
  for (int n = 1; n <= 12; ++n)
    for (const char* model : {"cortex-m0plus", "cortex-m4"})
      v.push_back({"cmdreg-" + std::to_string(n) + " round trip on " + model, n,
                   [model](json& c) { c["targets"][0]["core"]["model"] = model; },
                   [n](Rig& r) {
                     const uint32_t sec = r.d().sectors.at(0).size;
                     ASSERT_GT(sec, 0u);
                     uint32_t addr = r.d().dev_addr + 2 * sec;
                     if (n == 8) addr = 0x3F800;  // across the program and data flash
                     auto data = pattern(2 * sec, unsigned(n));
                     expect(r.cmd(0x8, addr, 0, 2), 0, 0);
                     EXPECT_EQ(r.flash(addr, 2 * sec), std::vector<uint8_t>(2 * sec, 0xFF));
                     expect(r.program(addr, data), 0, 0);
                     EXPECT_EQ(r.flash(addr, 2 * sec), data);
                     if (n != 8 && n != 9) {
                       expect(r.cmd(0x8000, addr, r.buf(), 2), 0, 0);
                       uint32_t h[3];
                       ASSERT_TRUE(r.s->read(r.buf(), reinterpret_cast<uint8_t*>(h), sizeof h));
                       EXPECT_EQ(h[0], 0x01000001u);
                       EXPECT_EQ(h[1], fnv1a(data.data(), sec));
                       EXPECT_EQ(h[2], fnv1a(data.data() + sec, sec));
                     }
                     // Other data over the programmed bytes, no erase between: the
                     // controller's MGSTAT0 fails the page.
                     expect(r.program(addr, pattern(2 * sec, unsigned(n) + 50)), 1, 1);
                   }});
  // Verify reads the flash back against the buffer: a byte changed behind the image's back
  // is found, with the difference of that byte as the result.
  for (int n : {1, 8, 12})
    v.push_back({"cmdreg-" + std::to_string(n) + " verify compares the flash with the buffer", n, nullptr,
                 [n](Rig& r) {
                   const uint32_t addr = n == 8 ? 0x40000 : r.d().dev_addr + 2 * r.d().sectors.at(0).size;
                   auto data = pattern(64, unsigned(n) + 7);
                   expect(r.cmd(0x8, addr, 0, 1), 0, 0);
                   expect(r.program(addr, data), 0, 0);
                   ASSERT_TRUE(r.s->write(r.buf(), data.data(), data.size()));
                   expect(r.cmd(0x40, addr, r.buf(), 64), 0, 0);
                   expect(r.cmd(0x40, 0, 0, 0), 0, 0);
                   const uint8_t changed = uint8_t(data[37] ^ 0x21);
                   ASSERT_TRUE(r.board.target->poke(addr + 37, &changed, 1));
                   expect(r.cmd(0x40, addr, r.buf(), 64), 1, uint32_t(int32_t(changed) - int32_t(data[37])));
                   expect(r.cmd(0x40, addr, r.buf(), 37), 0, 0);
                 }});
  v.push_back({"cmdreg-1 without data flash: program flash, no sectors, longwords, no partition", 1,
               [](json& c) { set_reg(c, "sim", "0x50", "0x20800000"); },
               [](Rig& r) {
                 EXPECT_EQ(r.d().dev_addr, 0u);
                 EXPECT_EQ(r.d().dev_size, 0x200000u);  // code 0xF without the 0xF case: 16 KB << 7
                 EXPECT_EQ(r.d().page_size, 0u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x0@0x0");
                 EXPECT_EQ(r.s->variant_name().substr(5), "FMM program flash only");
                 EXPECT_TRUE(r.log().empty());  // no partition command
                 expect(r.program(0x1000, pattern(8, 1)), 0, 0);
                 EXPECT_EQ(words0(r.log()), (std::vector<uint32_t>{0x06001000, 0x06001004}));
               }});
  v.push_back({"cmdreg-1 with data flash partitions it and publishes the data flash", 1, nullptr,
               [](Rig& r) {
                 EXPECT_EQ(r.d().dev_addr, 0x10000000u);
                 EXPECT_EQ(r.d().dev_size, 0x8000u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x800@0x0");
                 EXPECT_EQ(r.s->variant_name().substr(5), "FMM data flash 2KB sectors");
               }});
  v.push_back({"cmdreg-8 moves address bit 18 to bit 23", 8, nullptr,
               [](Rig& r) {
                 r.log();  // drop the partition command
                 expect(r.cmd(0x8, 0x3F800, 0, 2), 0, 0);
                 EXPECT_EQ(words0(r.log()), (std::vector<uint32_t>{0x0903F800, 0x09800000}));
                 expect(r.program(0x40000, pattern(8, 2)), 0, 0);
                 Log l = r.log();
                 ASSERT_EQ(l.size(), 1u);
                 EXPECT_EQ(l[0].word0 & 0xFFFFFF, 0x800000u);
               }});
  for (int n : {3, 4, 1, 8, 11})
    v.push_back({"chip erase of cmdreg-" + std::to_string(n), n, nullptr, [n](Rig& r) {
                   r.log();
                   expect(r.cmd(0x10), 0, 0);
                   const uint32_t all = (n == 8 || n == 11) ? 0x49000000 : 0x44000000;
                   std::vector<uint32_t> want{all};
                   if (n == 3) want.push_back(0x07000408);
                   if (n == 4) want.push_back(0x0600040C);
                   EXPECT_EQ(words0(r.log()), want);
                   std::vector<uint8_t> cfg = r.flash(0x408, 8);
                   if (n == 3 || n == 4)
                     EXPECT_EQ(cfg, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
                   else
                     EXPECT_EQ(cfg, std::vector<uint8_t>(8, 0xFF));
                 }});
  v.push_back({"sections of 0x200 with shift 3: 64 then 32 units; a short tail stays erased", 1, nullptr,
               [](Rig& r) {
                 r.log();
                 auto data = pattern(0x304, 3);
                 ASSERT_TRUE(r.s->write(r.buf(), data.data(), data.size()));
                 std::vector<uint8_t> junk(8, 0x00);  // what lies after the data in the buffer
                 ASSERT_TRUE(r.s->write(r.buf() + 0x304, junk.data(), junk.size()));
                 expect(r.cmd(0x2, 0x10000000, r.buf(), 0x300), 0, 0);
                 Log l = r.log();
                 ASSERT_EQ(l.size(), 2u);
                 EXPECT_EQ(l[0].word0, 0x0B800000u);
                 EXPECT_EQ(l[0].word1, 64u << 16);
                 EXPECT_EQ(l[1].word0, 0x0B800200u);
                 EXPECT_EQ(l[1].word1, 32u << 16);
                 expect(r.cmd(0x8, 0x10000000, 0, 1), 0, 0);
                 expect(r.cmd(0x2, 0x10000000, r.buf(), 0x304), 0, 0);
                 auto f = r.flash(0x10000000, 0x310);
                 EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 0x304), data);
                 EXPECT_EQ(std::vector<uint8_t>(f.begin() + 0x304, f.end()), std::vector<uint8_t>(12, 0xFF));
               }});
  v.push_back({"configuration bit 1 clear: phrases instead of sections", 3,
               [](json& c) { c["targets"][0]["devices"][0].erase("accel_ram"); },
               [](Rig& r) {
                 expect(r.program(0x4000, pattern(16, 4)), 0, 0);
                 EXPECT_EQ(words0(r.log()), (std::vector<uint32_t>{0x07004000, 0x07004008}));
               }});
  v.push_back({"cmdreg-9 announces 2 KB sectors at 256 KB", 9, nullptr,
               [](Rig& r) { EXPECT_EQ(drvrun::sectors_text(r.d()), "0x800@0x0"); }});
  v.push_back({"cmdreg-9 announces 1 KB sectors at 128 KB", 9,
               [](json& c) { set_reg(c, "sim9", "0x4C", "0x36000000"); },
               [](Rig& r) {
                 EXPECT_EQ(r.d().dev_size, 0x20000u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x400@0x0");
                 EXPECT_EQ(r.d().page_size, 0x400u);
               }});
  v.push_back({"count 0 issues no command", 4, nullptr, [](Rig& r) {
                 r.log();
                 expect(r.cmd(0x8, 0, 0, 0), 0, 0);
                 expect(r.cmd(0x2, 0, r.buf(), 0), 0, 0);
                 EXPECT_TRUE(r.log().empty());
               }});
  v.push_back({"16-bit watchdog: both keys before the control write", 3, nullptr, [](Rig& r) {
                 auto w = r.regs("wdog");
                 ASSERT_EQ(w.size(), 3u);
                 EXPECT_EQ(w[0].addr, 0x4005200Eu);
                 EXPECT_EQ(w[1].addr, 0x4005200Eu);
                 EXPECT_NE(w[0].value, w[1].value);
                 EXPECT_EQ(w[2].addr, 0x40052000u);
                 EXPECT_EQ(w[2].size, 2u);
                 EXPECT_EQ(w[2].value, 0x01D2u);
                 auto f = r.regs("fmc");  // M4 class: both bank controls
                 ASSERT_EQ(f.size(), 2u);
                 EXPECT_EQ(f[0].value, 0x00080000u);
               }});
  v.push_back({"32-bit watchdog: key and time-out before the control write", 3,
               [](json& c) { set_reg(c, "sim", "0x24", "0x12200020"); },
               [](Rig& r) {
                 auto w = r.regs("wdog");
                 ASSERT_EQ(w.size(), 3u);
                 EXPECT_EQ(w[0].addr, 0x40052004u);
                 EXPECT_EQ(w[1].addr, 0x40052008u);
                 EXPECT_EQ(w[1].value, 0xFFFFu);
                 EXPECT_EQ(w[2].addr, 0x40052000u);
                 EXPECT_EQ(w[2].value, (0x1D3u & ~0xA0u) | 0x20u);
                 EXPECT_EQ(r.s->variant_name().substr(0, 5), "FE12 ");
               }});
  v.push_back({"name: series letter and family digit when the top byte is 0", 4,
               [](json& c) { set_reg(c, "sim", "0x24", "0x00100050"); },
               [](Rig& r) { EXPECT_EQ(r.s->variant_name().substr(0, 5), "FL7x "); }});
  v.push_back({"cmdreg-11 names the core and its part", 11, nullptr,
               [](Rig& r) { EXPECT_EQ(r.s->variant_name().substr(0, 13), "F332 FMM CM-4"); }});
  for (int n : {3, 11})
    v.push_back({"unsupported series on cmdreg-" + std::to_string(n), n,
                 [n](json& c) { set_reg(c, n == 11 ? "sim11" : "sim", "0x24", "0x12400020"); },
                 [](Rig& r) {
                   EXPECT_EQ(r.s->init_result(), 1u);
                   expect(r.cmd(0x8, 0, 0, 1), 0x40, 1);
                   expect(r.cmd(0x10), 0x40, 1);
                   EXPECT_TRUE(r.log().empty());
                   EXPECT_TRUE(r.regs("wdog").empty());
                 }});
  v.push_back({"a protected sector stops the erase there", 3,
               [](json& c) { c["targets"][0]["devices"][0]["protect"] = json::array({{{"base", "0x8000"}, {"size", "0x2000"}}}); },
               [](Rig& r) {
                 std::vector<uint8_t> zero(0x8000, 0);
                 ASSERT_TRUE(r.board.target->poke(0x4000, zero.data(), zero.size()));
                 expect(r.cmd(0x8, 0x4000, 0, 4), 1, 0x10);
                 EXPECT_EQ(r.flash(0x4000, 0x4000), std::vector<uint8_t>(0x4000, 0xFF));
                 EXPECT_EQ(r.flash(0xA000, 0x2000), std::vector<uint8_t>(0x2000, 0));
                 EXPECT_EQ(words0(r.log()).back(), 0x09008000u);
               }});
  return v;
}

class FlashdrvCmdreg : public ::testing::TestWithParam<Case> {};

TEST_P(FlashdrvCmdreg, Behaves) {
  const Case& c = GetParam();
  json config = board_for(c.image);
  if (c.shape) c.shape(config);
  Rig r(c.image, config);
  if (!r.ok) return;
  c.run(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashdrvCmdreg, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

}  // namespace

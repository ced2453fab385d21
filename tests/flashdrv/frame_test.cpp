// The common driver frame, run through the bench image runner on the test flash
// controller: command dispatch order, Program-then-Verify, the generic sector hash over
// a live descriptor, the variants, and a failed Init.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

json cm4_config(const json& protect = nullptr, const std::string& model = "") {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/cm4.json");
  json c = json::parse(in);
  for (auto& m : c["targets"][0]["memory"])
    if (m["kind"] == "flash") m["backing_file"] = "none";
  if (!protect.is_null()) c["targets"][0]["devices"][0]["protect"] = protect;
  if (!model.empty()) c["targets"][0]["core"] = {{"model", model}};
  return c;
}

uint32_t fnv1a(const std::vector<uint8_t>& d) {
  uint32_t h = 0x811C9DC5;
  for (uint8_t b : d) h = (h ^ b) * 0x01000193;
  return h;
}

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  std::string start_error;

  Rig(const std::string& image, const json& config, uint32_t msplim = 0) {
    drvrun::Image img;
    std::string err = drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/tests/Flash/" + image, &img);
    EXPECT_EQ(err, "");
    EXPECT_EQ(drvrun::make_board(config, "", "", &board), "");
    if (msplim) {  // a stack limit left behind by code that ran before, through DCRDR/DCRSR
      simtarget::Target& t = *board.target;
      t.dp_write(0, 0x4, 0x50000000);
      t.dp_write(0, 0x8, 0);
      t.ap_write(0, 0x0, 0x23000002);
      for (auto [a, v] : {std::pair<uint32_t, uint32_t>{0xE000EDF0, 0xA05F0003}, {0xE000EDF8, msplim}, {0xE000EDF4, 0x1001C}}) {
        t.ap_write(0, 0x4, a);
        t.ap_write(0, 0xC, v);
      }
    }
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 5000000;
    start_error = s->start(img);
    EXPECT_EQ(start_error, "");
  }
  drvrun::Reply cmd(uint32_t c, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0) {
    drvrun::Reply r;
    EXPECT_EQ(s->command(c, p1, p2, p3, &r), "") << "command 0x" << std::hex << c;
    return r;
  }
  uint32_t buf() const { return s->image().hdr.cache_addr; }
  std::vector<uint8_t> flash(uint32_t addr, uint32_t len) {
    std::vector<uint8_t> d(len);
    EXPECT_TRUE(board.target->peek(addr, d.data(), len));
    return d;
  }
  void fill_flash(uint32_t addr, const std::vector<uint8_t>& d) { ASSERT_TRUE(board.target->poke(addr, d.data(), d.size())); }
  void put(uint32_t addr, const std::vector<uint8_t>& d) { ASSERT_TRUE(s->write(addr, d.data(), d.size())); }
  uint32_t word(uint32_t addr) {
    uint32_t v = 0;
    EXPECT_TRUE(s->read32(addr, &v));
    return v;
  }
  // Rewrites the live descriptor's sector list in target RAM.
  void sectors(const std::vector<std::pair<uint32_t, uint32_t>>& list) {
    uint32_t a = s->image().hdr.flash_info_addr + 96;
    for (auto [size, off] : list) {
      ASSERT_TRUE(s->write32(a, size) && s->write32(a + 4, off));
      a += 8;
    }
    ASSERT_TRUE(s->write32(a, 0xFFFFFFFF) && s->write32(a + 4, 0xFFFFFFFF));
  }
};

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> d(n);
  for (auto& b : d) b = uint8_t(g());
  return d;
}

void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.result, result);
}

struct Case {
  const char* name;
  const char* image;
  json protect;
  std::function<void(Rig&)> run;
  const char* model = "";
  uint32_t msplim = 0;
};

const Case kCases[] = {
    {"several bits run the first routine: 0x18 erases a sector, not the chip", "simtest.elf", nullptr,
     [](Rig& r) {
       r.fill_flash(0, std::vector<uint8_t>(0x2000, 0));
       expect(r.cmd(0x18, 0, 0, 1), 0, 0);
       EXPECT_EQ(r.flash(0, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
       EXPECT_EQ(r.flash(0x1000, 0x1000), std::vector<uint8_t>(0x1000, 0));
     }},
    {"0x42 programs, then verifies what it wrote", "simtest.elf", nullptr,
     [](Rig& r) {
       auto a = pattern(0x100, 1), b = pattern(0x100, 2);
       r.put(r.buf(), a);
       expect(r.cmd(0x42, 0x2000, r.buf(), 0x100), 0, 0);
       EXPECT_EQ(r.flash(0x2000, 0x100), a);
       r.put(r.buf(), b);  // programming over a: the AND of both, which Verify catches
       expect(r.cmd(0x42, 0x2000, r.buf(), 0x100), 1, 10);
     }},
    {"0x40 alone only verifies", "simtest.elf", nullptr,
     [](Rig& r) {
       r.put(r.buf(), pattern(0x100, 3));
       expect(r.cmd(0x40, 0x3000, r.buf(), 0x100), 1, 10);
       EXPECT_EQ(r.flash(0x3000, 0x100), std::vector<uint8_t>(0x100, 0xFF));
     }},
    {"ProgramPage into a protected sector returns 5 and skips Verify", "simtest.elf",
     json{{"base", "0x4000"}, {"size", "0x1000"}},
     [](Rig& r) {
       r.put(r.buf(), pattern(0x100, 4));
       expect(r.cmd(0x42, 0x4000, r.buf(), 0x100), 1, 5);  // Verify would have said 10
       EXPECT_EQ(r.flash(0x4000, 0x100), std::vector<uint8_t>(0x100, 0xFF));
       expect(r.cmd(0x08, 0x4000, 0, 1), 1, 5);
     }},
    {"out of the device is code 11", "simtest.elf", nullptr,
     [](Rig& r) {
       expect(r.cmd(0x08, 0x80000, 0, 1), 1, 11);
       expect(r.cmd(0x02, 0x7FF80, r.buf(), 0x100), 1, 11);
     }},
    {"Init, ProgramSectors and BlankCheck are not supported; 0x180 closes and keeps serving", "simtest.elf",
     nullptr,
     [](Rig& r) {
       expect(r.cmd(0x0001), 3, 0x0001);
       expect(r.cmd(0x4000), 3, 0x4000);
       expect(r.cmd(0x0020, 0, 0, 1), 3, 0x0020);
       expect(r.cmd(0x0200), 3, 0x0200);
       expect(r.cmd(0x0180), 0, 0);
       expect(r.cmd(0x0008, 0, 0, 1), 0, 0);
     }},
    {"ChecksumSectors with PARAM3 0 writes only the kind word", "simtest.elf", nullptr,
     [](Rig& r) {
       r.put(r.buf(), std::vector<uint8_t>(16, 0xAA));
       expect(r.cmd(0x8000, 0, r.buf(), 0), 0, 0);
       EXPECT_EQ(r.word(r.buf()), 0x01000001u);
       EXPECT_EQ(r.word(r.buf() + 4), 0xAAAAAAAAu);
     }},
    {"the hash follows the live descriptor: 0x1000 at 0xF000, then 0x8000 at 0x10000", "simtest.elf", nullptr,
     [](Rig& r) {
       auto d = pattern(0x9000, 5);
       r.fill_flash(0xF000, d);
       r.sectors({{0x1000, 0}, {0x8000, 0x10000}});
       expect(r.cmd(0x8000, 0xF000, r.buf(), 2), 0, 0);
       EXPECT_EQ(r.word(r.buf()), 0x01000001u);
       EXPECT_EQ(r.word(r.buf() + 4), fnv1a(std::vector<uint8_t>(d.begin(), d.begin() + 0x1000)));
       EXPECT_EQ(r.word(r.buf() + 8), fnv1a(std::vector<uint8_t>(d.begin() + 0x1000, d.end())));
     }},
    {"a gap sector hashes nothing and does not advance", "simtest.elf", nullptr,
     [](Rig& r) {
       auto d = pattern(0x1000, 6);
       r.fill_flash(0x7000, d);
       r.sectors({{0x1000, 0}, {0, 0x8000}, {0x1000, 0x10000}});
       expect(r.cmd(0x8000, 0x7000, r.buf(), 3), 0, 0);
       EXPECT_EQ(r.word(r.buf() + 4), fnv1a(d));
       EXPECT_EQ(r.word(r.buf() + 8), 0x811C9DC5u);
       EXPECT_EQ(r.word(r.buf() + 12), 0x811C9DC5u);
     }},
    {"the frame without ChecksumSectors does not know 0x8000", "simtest-nohash.elf", nullptr,
     [](Rig& r) { expect(r.cmd(0x8000, 0, r.buf(), 1), 3, 0x8000); }},
    {"the BlankCheck frame sends 0x20 to the driver", "simtest-blank.elf", nullptr,
     [](Rig& r) {
       expect(r.cmd(0x0020, 0x5000, 0, 2), 0, 0);
       r.fill_flash(0x6010, {0x12});
       expect(r.cmd(0x0020, 0x5000, 0, 2), 1, 8);
       expect(r.cmd(0x0028, 0x6000, 0, 1), 0, 0);  // EraseSector comes first
       expect(r.cmd(0x0020, 0x5000, 0, 2), 0, 0);
     }},
    {"a failed Init answers every command with 0x40 and its code, then Terminate ends serving",
     "simtest-initfail.elf", nullptr,
     [](Rig& r) {
       EXPECT_EQ(r.s->init_result(), 7u);
       r.fill_flash(0, {0});
       expect(r.cmd(0x0008, 0, 0, 1), 0x40, 7);
       expect(r.cmd(0x8000, 0, r.buf(), 1), 0x40, 7);
       expect(r.cmd(0x0180), 0x40, 7);
       EXPECT_EQ(r.flash(0, 1), std::vector<uint8_t>(1, 0));
       expect(r.cmd(0x0100), 0x40, 7);
       r.s->budget = 100000;
       drvrun::Reply rep;
       std::string err = r.s->command(0x0008, 0, 0, 1, &rep);
       EXPECT_NE(err.find("budget"), std::string::npos) << err;
     }},
    {"an ARMv8-M image lifts a stack limit left below its stack before Init", "simtest-msplim.elf", nullptr,
     [](Rig& r) {
       expect(r.cmd(0x8, 0, 0, 1), 0, 0);
       auto d = pattern(0x100, 7);
       r.put(r.buf(), d);
       expect(r.cmd(0x42, 0x100, r.buf(), 0x100), 0, 0);
     },
     "cortex-m33", 0x2001F000},
    {"Terminate stops serving", "simtest.elf", nullptr,
     [](Rig& r) {
       expect(r.cmd(0x0100), 0, 0);
       r.s->budget = 100000;
       drvrun::Reply rep;
       EXPECT_NE(r.s->command(0x0180, 0, 0, 0, &rep).find("budget"), std::string::npos);
     }},
};

class FlashdrvFrame : public ::testing::TestWithParam<Case> {};

TEST_P(FlashdrvFrame, Behaves) {
  const Case& c = GetParam();
  Rig r(c.image, cm4_config(c.protect, c.model), c.msplim);
  if (!r.start_error.empty()) return;
  c.run(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashdrvFrame, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

}  // namespace

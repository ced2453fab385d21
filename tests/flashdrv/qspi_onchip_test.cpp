// flashdrv-ctl-1 (serial NOR behind a quad-SPI controller with byte FIFOs, identified in
// a part table) and flashdrv-ctl-2 (on-chip flash that keeps its configuration page)
// through the runner library on simprobe/configs/ctl1.json and ctl2.json: their rows of
// the image table, then one table of behaviours per image with the controllers' logs
// as witnesses. Every case runs on cortex-m4 and cortex-m0plus.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "drv_data.h"
#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;
using Log = std::vector<simtarget::Target::DeviceCommand>;
using Bytes = std::vector<uint8_t>;
using drvdata::fnv1a;
using drvdata::pattern;

constexpr uint32_t kWin = 0x1F000000;
constexpr uint32_t kWrite = 1u << 25, kRead = 1u << 26;

json board(const std::string& name) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + name + ".json");
  json c = json::parse(in);
  for (auto& m : c["targets"][0]["memory"])
    if (m["kind"] == "flash") m["backing_file"] = "none";
  for (auto& d : c["targets"][0]["devices"])
    if (d.contains("chip")) d["chip"]["backing_file"] = "none";
  return c;
}

json& device(json& c, const std::string& name) {
  for (auto& d : c["targets"][0]["devices"])
    if (d["name"] == name) return d;
  throw std::runtime_error("no device " + name);
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

struct Rig {
  drvrun::Board board;
  std::unique_ptr<drvrun::Session> s;
  bool ok = false;

  // prep runs on the board before the image starts (fixtures in the flash).
  Rig(const std::string& image, const json& config, const std::string& cpu,
      const std::function<void(simtarget::Target&)>& prep = nullptr) {
    drvrun::Image img;
    EXPECT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-" + image + ".elf", &img), "");
    std::string err = drvrun::make_board(config, "", cpu, &board);
    EXPECT_EQ(err, "");
    if (!err.empty()) return;
    if (prep) prep(*board.target);
    s = std::make_unique<drvrun::Session>(board);
    s->budget = 30000000;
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
  Log log(const std::string& dev) { return board.target->take_device_log(dev); }
  Bytes peek(uint32_t a, uint32_t n) {
    Bytes v(n);
    EXPECT_TRUE(board.target->peek(a, v.data(), n));
    return v;
  }
  // ProgramPage of data in commands of at most `chunk` bytes from the buffer's start.
  drvrun::Reply program(uint32_t addr, const Bytes& data, uint32_t chunk = 0x800) {
    drvrun::Reply r;
    for (size_t off = 0; off < data.size(); off += chunk) {
      const uint32_t n = uint32_t(std::min<size_t>(chunk, data.size() - off));
      EXPECT_TRUE(s->write(buf(), data.data() + off, n));
      r = cmd(FLASH_CMD_PROGRAM_PAGE, addr + uint32_t(off), buf(), n);
      if (r.status) break;
    }
    return r;
  }
  drvrun::Reply verify(uint32_t addr, const Bytes& data) {
    EXPECT_TRUE(s->write(buf(), data.data(), data.size()));
    return cmd(FLASH_CMD_VERIFY, addr, buf(), uint32_t(data.size()));
  }
  std::vector<uint32_t> hash(uint32_t addr, uint32_t n) {
    drvrun::Reply r = cmd(FLASH_CMD_CHECKSUM_SECTORS, addr, buf(), n);
    EXPECT_EQ(r.status, 0u);
    std::vector<uint32_t> h(n + 1);
    EXPECT_TRUE(s->read(buf(), reinterpret_cast<uint8_t*>(h.data()), 4 * (n + 1)));
    return h;
  }
  uint64_t counter(const std::string& name) {
    json j = json::parse(board.target->flash_counters_json(false));
    return j.value(name, uint64_t(0));
  }
};

void expect(const drvrun::Reply& r, uint32_t status, uint32_t result) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.result, result);
}

template <typename C>
void run_cases(const std::vector<C>& cases) {
  for (const C& c : cases)
    for (const char* cpu : {"cortex-m4", "cortex-m0plus"}) {
      SCOPED_TRACE(c.name + " on " + cpu);
      c.run(cpu);
    }
}

// ---- Layout: both rows, all but image_size ----

TEST(CtlRowLayout, HeadersAndDescriptorsFollowTheImageTable) {
  struct Row {
    std::string image;
    uint32_t load, cache, csize, stack, flags, devtype, dev_addr, dev_size, page;
    std::string sectors;
  };
  const Row rows[] = {
      {"ctl-1", 0x00100000, 0x00103200, 0x4800, 0x2000, 0x1840, 5, 0x1F000000, 0, 0, "0x0@0x0"},
      {"ctl-2", 0x04000400, 0x040021C0, 0x8000, 0x800, 0x1800, 1, 0, 0x80000, 0x800, "0x800@0x0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    drvrun::Image img;
    ASSERT_EQ(drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-" + row.image + ".elf", &img), "");
    const flash_driver_header_t& h = img.hdr;
    EXPECT_EQ(h.version, 0x0020);
    EXPECT_EQ(h.load_addr, row.load);
    EXPECT_EQ(h.cache_addr, row.cache);
    EXPECT_EQ(h.stack_top, row.cache);
    EXPECT_EQ(h.cache_size, row.csize);
    EXPECT_EQ(h.stack_size, row.stack);
    EXPECT_EQ(h.flags, row.flags);
    EXPECT_LE(h.load_addr + h.image_size, h.cache_addr - h.stack_size) << "code and data fit below the stack";
    const drvrun::Descriptor& d = img.desc;
    EXPECT_EQ(d.version, 0x2101);
    EXPECT_EQ(d.devtype, row.devtype);
    EXPECT_EQ(d.dev_addr, row.dev_addr);
    EXPECT_EQ(d.dev_size, row.dev_size);
    EXPECT_EQ(d.page_size, row.page);
    EXPECT_EQ(d.page_log2, 0u);
    EXPECT_EQ(d.empty_val, 0xFF);
    EXPECT_EQ(d.program_timeout_ms, 1000u);
    EXPECT_EQ(d.erase_timeout_ms, 3000u);
    EXPECT_EQ(drvrun::sectors_text(d), row.sectors);
    EXPECT_EQ(h.load_addr + h.image_size, h.flash_info_addr + d.bytes) << "the descriptor ends the image";
  }
}

// ---- ctl-1 ----

// Transactions with this command byte (and direction bits).
Log with_cmd(const Log& l, uint8_t cmd, uint32_t dir = 0) {
  Log v;
  for (auto& e : l)
    if ((e.word0 & 0xFF) == cmd && (!dir || (e.word0 & dir))) v.push_back(e);
  return v;
}
// The command bytes of the log in order, status reads left out.
std::vector<uint8_t> sequence(const Log& l) {
  std::vector<uint8_t> v;
  for (auto& e : l)
    if ((e.word0 & 0xFF) != 0x05 && (e.word0 & 0xFF) != 0x35) v.push_back(uint8_t(e.word0));
  return v;
}
unsigned addr_pads_log2(const simtarget::Target::DeviceCommand& e) { return (e.word0 >> 11) & 7; }
unsigned data_pads_log2(const simtarget::Target::DeviceCommand& e) { return (e.word0 >> 14) & 7; }

struct Ctl1Rig : Rig {
  using Rig::Rig;
  Log qlog() { return log("qspi"); }
  bool mapped() { return le32(peek(0x44003000, 4).data()) & 0x80000000u; }
};

struct Ctl1Case {
  std::string name;
  std::function<void(json&)> shape;
  std::function<void(Ctl1Rig&)> body;
  void run(const std::string& cpu) const {
    json c = board("ctl1");
    if (shape) shape(c);
    Ctl1Rig r("ctl-1", c, cpu);
    ASSERT_TRUE(r.ok);
    body(r);
    EXPECT_EQ(r.counter("unmapped_window_reads"), 0u) << "the image read the window with memory-mapped mode off";
  }
};

json& chip(json& c) { return device(c, "qspi")["chip"]; }

std::vector<Ctl1Case> ctl1_cases() {
  std::vector<Ctl1Case> v;
  v.push_back({"W25Q32BV: descriptor, pages of 16, 256 and 28 bytes in quad mode, verify, hash, Close", nullptr,
               [](Ctl1Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 EXPECT_EQ(r.s->variant_name(), "W25Q32BV") << "the first record with ID 0xEF4016";
                 EXPECT_EQ(r.d().dev_addr, kWin);
                 EXPECT_EQ(r.d().dev_size, 0x400000u);
                 EXPECT_EQ(r.d().page_size, 0x100u);
                 EXPECT_EQ(drvrun::sectors_text(r.d()), "0x1000@0x0");
                 auto sys = r.board.target->take_reg_log("sys");
                 ASSERT_FALSE(sys.empty());
                 EXPECT_EQ(sys.back().addr, 0x480A007Cu);
                 EXPECT_EQ(sys.back().value & 2u, 0u);
                 EXPECT_TRUE(r.mapped()) << "Init ends in memory-mapped mode";
                 r.qlog();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin + 0x3000, 0, 1), 0, 0);
                 Bytes data = pattern(300, 7);
                 expect(r.program(kWin + 0x30F0, data, 0x2400), 0, 0);
                 Log l = r.qlog();
                 Log pp = with_cmd(l, 0x32, kWrite);
                 ASSERT_EQ(pp.size(), 3u);
                 EXPECT_EQ(pp[0].word1, 0x30F0u);
                 EXPECT_EQ(pp[0].word2, 16u);
                 EXPECT_EQ(pp[1].word2, 256u);
                 EXPECT_EQ(pp[2].word1, 0x3200u);
                 EXPECT_EQ(pp[2].word2, 28u);
                 for (auto& e : pp) {
                   EXPECT_EQ(e.status, 0) << "the chip took the quad program";
                   EXPECT_EQ(data_pads_log2(e), 2u);
                   EXPECT_EQ(addr_pads_log2(e), 0u);
                 }
                 Log wrsr = with_cmd(l, 0x01, kWrite);
                 ASSERT_EQ(wrsr.size(), 3u) << "a status write before every page";
                 for (auto& e : wrsr) EXPECT_EQ(e.word2, 2u);
                 EXPECT_EQ(with_cmd(l, 0x50).size(), 3u);
                 EXPECT_EQ(r.peek(kWin + 0x30F0, 300), data);
                 expect(r.verify(kWin + 0x30F0, data), 0, 0);
                 Bytes bad = data;
                 bad[10] ^= 0x01;
                 EXPECT_NE(r.verify(kWin + 0x30F0, bad).result, 0u);
                 auto h = r.hash(kWin + 0x3000, 1);
                 EXPECT_EQ(h[0], 0x01000001u);
                 Bytes sector = r.peek(kWin + 0x3000, 0x1000);
                 EXPECT_EQ(h[1], fnv1a(sector.data(), sector.size()));
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin + 0x3000, 0, 1), 0, 0);
                 EXPECT_FALSE(r.mapped());
                 expect(r.cmd(FLASH_CMD_CLOSE), 0, 0);
                 EXPECT_TRUE(r.mapped()) << "Close returns to memory-mapped mode";
                 EXPECT_EQ(r.peek(kWin + 0x30F0, 300), Bytes(300, 0xFF));
               }});
  v.push_back({"an ID outside the table fails Init with 1", [](json& c) { chip(c)["jedec_id"] = "EF4099"; },
               [](Ctl1Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 1u);
                 for (uint32_t c : {0x8u, 0x2u, 0x10u, 0x40u, 0x8000u}) expect(r.cmd(c, kWin, r.buf(), 1), 0x40, 1);
               }});
  v.push_back({"128 KB from a 64 KB boundary: two 64 KB block erases", nullptr, [](Ctl1Rig& r) {
                 r.qlog();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin + 0x10000, 0, 32), 0, 0);
                 Log l = r.qlog();
                 Log be = with_cmd(l, 0xD8);
                 ASSERT_EQ(be.size(), 2u);
                 EXPECT_EQ(be[0].word1, 0x10000u);
                 EXPECT_EQ(be[1].word1, 0x20000u);
                 EXPECT_TRUE(with_cmd(l, 0x52).empty());
                 EXPECT_TRUE(with_cmd(l, 0x20).empty());
               }});
  v.push_back({"36 KB from a 32 KB boundary: one 32 KB block, then one sector", nullptr, [](Ctl1Rig& r) {
                 r.qlog();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin + 0x8000, 0, 9), 0, 0);
                 Log l = r.qlog();
                 std::vector<std::pair<uint8_t, uint32_t>> erases;
                 for (auto& e : l)
                   if ((e.word0 & 0xFF) == 0x52 || (e.word0 & 0xFF) == 0x20 || (e.word0 & 0xFF) == 0xD8)
                     erases.push_back({uint8_t(e.word0), e.word1});
                 const std::vector<std::pair<uint8_t, uint32_t>> want = {{0x52, 0x8000}, {0x20, 0x10000}};
                 EXPECT_EQ(erases, want);
               }});
  v.push_back({"a 0xC2 part: write enable and a one-byte status write only while bit 6 is clear; 0x38",
               [](json& c) {
                 chip(c)["jedec_id"] = "C22016";
                 chip(c)["quad_enable"] = 2;
               },
               [](Ctl1Rig& r) {
                 EXPECT_EQ(r.s->variant_name(), "MX25L3233F");
                 r.qlog();
                 Bytes data = pattern(512, 3);
                 expect(r.program(kWin + 0x1000, data), 0, 0);
                 Log l = r.qlog();
                 const std::vector<uint8_t> want = {0x06, 0x01, 0x06, 0x38, 0x06, 0x38};
                 EXPECT_EQ(sequence(l), want);
                 Log wrsr = with_cmd(l, 0x01, kWrite);
                 ASSERT_EQ(wrsr.size(), 1u);
                 EXPECT_EQ(wrsr[0].word2, 1u);
                 for (auto& e : with_cmd(l, 0x38)) {
                   EXPECT_EQ(addr_pads_log2(e), 2u);
                   EXPECT_EQ(data_pads_log2(e), 2u);
                   EXPECT_EQ(e.status, 0);
                 }
                 EXPECT_EQ(r.peek(kWin + 0x1000, 512), data);
               }});
  for (const char* id : {"C84016", "C84018"})
    v.push_back({std::string("0x") + id + ": 0x50 and a one-byte 0x01, then 0x50 and 0x31",
                 [id](json& c) {
                   chip(c)["jedec_id"] = id;
                   chip(c)["size"] = std::string(id) == "C84016" ? "4M" : "16M";
                 },
                 [](Ctl1Rig& r) {
                   r.qlog();
                   Bytes data = pattern(256, 4);
                   expect(r.program(kWin + 0x2000, data), 0, 0);
                   Log l = r.qlog();
                   const std::vector<uint8_t> want = {0x50, 0x01, 0x50, 0x31, 0x06, 0x32};
                   EXPECT_EQ(sequence(l), want);
                   for (uint8_t c : {0x01, 0x31}) {
                     Log w = with_cmd(l, c, kWrite);
                     ASSERT_EQ(w.size(), 1u);
                     EXPECT_EQ(w[0].word2, 1u);
                   }
                   EXPECT_EQ(r.peek(kWin + 0x2000, 256), data);
                 }});
  v.push_back({"a busy bit that never clears gives 1",
               [](json& c) { c["targets"][0]["faults"] = {{"flash_never_complete", true}}; },
               [](Ctl1Rig& r) {
                 // The page program's full poll count runs out (status writes still finish).
                 r.s->budget = 400000000;
                 expect(r.program(kWin, pattern(16, 1)), 1, 1);
               }});
  v.push_back({"a write-enable latch still set after an erase gives 1",
               [](json& c) { device(c, "qspi")["latch_stuck"] = true; },
               [](Ctl1Rig& r) { expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin, 0, 1), 1, 1); }});
  v.push_back({"ProgramPage outside the flash: 1 without a chip command", nullptr, [](Ctl1Rig& r) {
                 r.qlog();
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, kWin + 0x400000, r.buf(), 0x100), 1, 1);
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, kWin - 0x100, r.buf(), 0x100), 1, 1);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kWin + 0x3FF000, 0, 2), 1, 1);
                 EXPECT_TRUE(r.qlog().empty());
               }});
  return v;
}

TEST(Ctl1, PartTableRangesAndStatusRules) { run_cases(ctl1_cases()); }

// ---- ctl-2 ----

constexpr uint32_t kCfg = 0x7F800, kBlock = 0x7E000, kBlockLen = 64;
constexpr uint32_t kLogStore = 1;

// The configuration page's 48 bytes: word 8 = 1 (what Init writes), word 9 = the block.
Bytes config_page(uint32_t block_addr = 0x21000000 + kBlock, uint32_t block_len = kBlockLen) {
  Bytes p = pattern(48, 11);
  put_le32(&p[32], 1);
  put_le32(&p[36], block_addr);
  put_le32(&p[40], block_len);
  return p;
}

struct Ctl2Rig : Rig {
  using Rig::Rig;
  Log flog() { return log("fmc"); }
};

// The fixture: the configuration page and its block written into the flash.
std::function<void(simtarget::Target&)> fixture(const Bytes& page) {
  return [page](simtarget::Target& t) {
    Bytes block = pattern(kBlockLen, 12);
    EXPECT_TRUE(t.poke(kCfg, page.data(), page.size()));
    EXPECT_TRUE(t.poke(kBlock, block.data(), block.size()));
  };
}

struct Ctl2Case {
  std::string name;
  std::function<void(json&)> shape;
  Bytes page;
  std::function<void(Ctl2Rig&)> body;
  void run(const std::string& cpu) const {
    json c = board("ctl2");
    if (shape) shape(c);
    Ctl2Rig r("ctl-2", c, cpu, fixture(page));
    ASSERT_TRUE(r.ok);
    body(r);
  }
};

Log stores(const Log& l) {
  Log v;
  for (auto& e : l)
    if (e.word0 == kLogStore) v.push_back(e);
  return v;
}
Log erases(const Log& l) {
  Log v;
  for (auto& e : l)
    if (e.word0 != kLogStore) v.push_back(e);
  return v;
}

// A 2 KB vector table whose word 7 is wrong.
Bytes vectors() {
  Bytes v = pattern(0x800, 21);
  put_le32(&v[28], 0x12345678);
  return v;
}

std::vector<Ctl2Case> ctl2_cases() {
  std::vector<Ctl2Case> v;
  v.push_back({"chip erase and a vector table: checksum and marker written, page and block restored at Close",
               nullptr, config_page(), [](Ctl2Rig& r) {
                 EXPECT_EQ(r.s->init_result(), 0u);
                 Bytes block = r.peek(kBlock, kBlockLen);
                 EXPECT_EQ(r.peek(kCfg + 32, 4), Bytes({1, 0, 0, 0})) << "Init writes word 8";
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 Bytes vt = vectors();
                 expect(r.program(0, vt), 0, 0);
                 expect(r.verify(0, vt), 0, 0);
                 auto h = r.hash(0, 4);
                 EXPECT_EQ(h[0], 0x01000010u);
                 for (uint32_t i = 0; i < 4; ++i) {
                   Bytes s = r.peek(i * 0x800, 0x800);
                   EXPECT_EQ(h[1 + i], crc32(s.data(), s.size())) << "sector " << i;
                 }
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 Bytes f = r.peek(0, 0x80000);
                 uint32_t sum = 0;
                 for (int i = 0; i < 7; ++i) sum += le32(&f[4 * i]);
                 EXPECT_EQ(le32(&f[28]), 0u - sum);
                 EXPECT_EQ(le32(&f[32]), 0x000AA8FFu);
                 EXPECT_TRUE(std::equal(vt.begin(), vt.begin() + 28, f.begin()));
                 EXPECT_TRUE(std::equal(vt.begin() + 36, vt.end(), f.begin() + 36));
                 EXPECT_EQ(Bytes(f.begin() + kCfg, f.begin() + kCfg + 48), config_page());
                 EXPECT_EQ(Bytes(f.begin() + kBlock, f.begin() + kBlock + kBlockLen), block);
                 Bytes rest = f;
                 std::fill(rest.begin(), rest.begin() + 0x800, 0xFF);
                 std::fill(rest.begin() + kCfg, rest.begin() + kCfg + 48, 0xFF);
                 std::fill(rest.begin() + kBlock, rest.begin() + kBlock + kBlockLen, 0xFF);
                 EXPECT_EQ(rest, Bytes(0x80000, 0xFF)) << "everything else is erased";
               }});
  v.push_back({"a blank page gets no erase command", nullptr, config_page(), [](Ctl2Rig& r) {
                 Bytes one = pattern(8, 2);
                 EXPECT_TRUE(r.board.target->poke(0x2000, one.data(), one.size()));
                 r.flog();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x1800, 0, 2), 0, 0);
                 Log l = erases(r.flog());
                 ASSERT_EQ(l.size(), 1u);
                 EXPECT_EQ(l[0].word0, 0x40000004u);
                 EXPECT_EQ(r.peek(0x2000, 8), Bytes(8, 0xFF));
               }});
  v.push_back({"erasing only the configuration page clears both flags: Close writes nothing", nullptr,
               config_page(), [](Ctl2Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, kCfg, 0, 1), 0, 0);
                 r.flog();
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 EXPECT_TRUE(stores(r.flog()).empty());
                 EXPECT_EQ(r.peek(0, 0x80000), Bytes(0x80000, 0xFF));
               }});
  v.push_back({"a download that writes its own configuration page keeps it", nullptr, config_page(),
               [](Ctl2Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 Bytes own = pattern(0x800, 30);
                 expect(r.program(kCfg, own), 0, 0);
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 EXPECT_EQ(r.peek(kCfg, 0x800), own);
                 EXPECT_EQ(r.peek(kBlock, kBlockLen), Bytes(kBlockLen, 0xFF)) << "its word 9 names no saved block";
               }});
  v.push_back({"Verify of 6 bytes: a sixth byte that differs gives 5, the first 1", nullptr, config_page(),
               [](Ctl2Rig& r) {
                 Bytes d = pattern(6, 5);
                 expect(r.program(0x1000, d), 0, 0);
                 expect(r.verify(0x1000, d), 0, 0);
                 Bytes b = d;
                 b[5] ^= 0x40;
                 expect(r.verify(0x1000, b), 1, 5);
                 b = d;
                 b[0] ^= 0x40;
                 expect(r.verify(0x1000, b), 1, 1);
                 b = d;
                 b[2] ^= 0x40;
                 expect(r.verify(0x1000, b), 1, 1);
               }});
  v.push_back({"a write that never reads back: three attempts, then 1",
               [](json& c) { c["targets"][0]["faults"] = {{"flash_program_fail_at", "0x1004"}}; }, config_page(),
               [](Ctl2Rig& r) {
                 r.flog();
                 expect(r.program(0x1000, pattern(8, 6)), 1, 1);
                 EXPECT_EQ(stores(r.flog()).size(), 6u) << "two words, three attempts";
               }});
  for (auto [flags, code] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x4040, 101}, {0x2020, 102}, {0x202, 103}, {0x101, 104}, {0x8, 0}})
    v.push_back({"error flags " + std::to_string(flags) + " give " + std::to_string(code),
                 [flags = flags](json& c) {
                   device(c, "fmc")["error_flags"] = flags;
                   device(c, "fmc")["error_at"] = "0x2004";
                 },
                 config_page(), [code = code](Ctl2Rig& r) {
                   const uint32_t st = code ? 1 : 0;
                   expect(r.program(0x2000, pattern(8, 8)), st, code);
                   expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x2000, 0, 1), st, code);
                 }});
  v.push_back({"a wrapping word 9 + word 10 saves no block", nullptr, config_page(0x21000000 + kBlock, 0xFFFFF000),
               [](Ctl2Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 r.flog();
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 for (auto& e : stores(r.flog())) EXPECT_GE(e.word1, kCfg) << "only the page is written back";
                 EXPECT_EQ(r.peek(kBlock, 0x800), Bytes(0x800, 0xFF));
                 EXPECT_EQ(r.peek(kCfg, 48), config_page(0x21000000 + kBlock, 0xFFFFF000));
               }});
  v.push_back({"a 2 KB page written over the block's page after a chip erase survives Close", nullptr,
               config_page(), [](Ctl2Rig& r) {
                 expect(r.cmd(FLASH_CMD_ERASE_CHIP), 0, 0);
                 Bytes own = pattern(0x800, 40);
                 expect(r.program(kBlock, own), 0, 0);
                 expect(r.cmd(FLASH_CMD_TERMINATE), 0, 0);
                 EXPECT_EQ(r.peek(kBlock, 0x800), own);
                 EXPECT_EQ(r.peek(kCfg, 48), config_page());
               }});
  v.push_back({"EraseSector at or past the end: 100 before any erase", nullptr, config_page(), [](Ctl2Rig& r) {
                 Bytes p0 = pattern(0x800, 50);
                 EXPECT_TRUE(r.board.target->poke(0, p0.data(), p0.size()));
                 r.flog();
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x80000, 0, 1), 1, 100);
                 expect(r.cmd(FLASH_CMD_ERASE_SECTOR, 0x7F800, 0, 2), 1, 100);
                 expect(r.cmd(FLASH_CMD_PROGRAM_PAGE, 0x7FFFC, r.buf(), 8), 1, 100);
                 EXPECT_TRUE(r.flog().empty());
                 EXPECT_EQ(r.peek(0, 0x800), p0);
               }});
  return v;
}

TEST(Ctl2, ConfigurationPageVectorTableAndErrors) { run_cases(ctl2_cases()); }

}  // namespace

// The serial NOR chip alone (every command form the serial-NOR images send, wrapping,
// quad gating, busy, the fault-plan keys, tables it follows) and the octal/quad SPI
// controller alone through the DAP (instruction forms, FIFO watermarks, the keyed
// table lock, stale prefetch, error knobs), and the forced bits of register blocks.
#include "simprobe/target/nor_chip.h"
#include "simtarget/sim_helpers.h"

namespace {

using namespace simtest;
using simtarget::NorChip;
using simtarget::NorChipConfig;
using simtarget::SpiTransaction;
using Tx = SpiTransaction;

// ---- The chip alone ----

struct ChipRig {
  uint64_t now = 0;
  simtarget::FaultPlanConfig plan;
  simtarget::DeviceHost host;
  std::unique_ptr<NorChip> chip;

  explicit ChipRig(NorChipConfig c = {}) {
    if (!c.size) c.size = 0x100000;
    c.backing_file = "none";
    c.key = "chip";
    host.now_ns = [this] { return now; };
    host.plan = &plan;
    chip = std::make_unique<NorChip>(c, host, 0);
  }
  static Tx tx(uint8_t cmd, Tx::Dir dir = Tx::None, unsigned abits = 0, uint32_t addr = 0, unsigned apads = 1,
               unsigned dpads = 1, unsigned cycles = 0) {
    Tx t;
    t.has_cmd = true, t.cmd = cmd, t.dir = dir, t.addr_bits = abits, t.addr = addr, t.addr_pads = apads;
    t.data_pads = dpads, t.dummy_cycles = cycles;
    return t;
  }
  uint8_t op(const Tx& t, std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> none;
    std::vector<uint8_t>& d = data ? *data : none;
    return chip->transfer(t, d.data(), d.size());
  }
  std::vector<uint8_t> read(const Tx& t, size_t n) {
    std::vector<uint8_t> d(n);
    chip->transfer(t, d.data(), n);
    return d;
  }
  uint8_t sr1() { return read(tx(0x05, Tx::Read), 1)[0]; }
  void wren() { ASSERT_EQ(op(tx(0x06)), simtarget::kNorServed); }
  std::vector<uint8_t> flash(uint32_t a, size_t n) {
    std::vector<uint8_t> d(n);
    chip->array().read(a, d.data(), n);
    return d;
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

TEST(SimSpiNor, ChipServesTheCommandFormsItsTablesDescribe) {
  ChipRig r;
  EXPECT_EQ(r.read(r.tx(0x9F, Tx::Read), 4), (std::vector<uint8_t>{0xEF, 0x40, 0x18, 0xEF}));
  EXPECT_EQ(r.read(r.tx(0x5A, Tx::Read, 24, 0, 1, 1, 8), 4), (std::vector<uint8_t>{'S', 'F', 'D', 'P'}));
  EXPECT_EQ(r.op(r.tx(0x5A, Tx::Read, 24, 0, 1, 1, 4)), simtarget::kNorIgnored) << "wrong dummy count";
  // Program needs the write-enable latch, which the program clears.
  auto data = bytes(256, 3);
  EXPECT_EQ(r.op(r.tx(0x02, Tx::Write, 24, 0x1000), &data), simtarget::kNorIgnored);
  r.wren();
  EXPECT_EQ(r.sr1() & 2, 2);
  EXPECT_EQ(r.op(r.tx(0x02, Tx::Write, 24, 0x1000), &data), simtarget::kNorServed);
  EXPECT_EQ(r.sr1() & 2, 0);
  EXPECT_EQ(r.read(r.tx(0x03, Tx::Read, 24, 0x1000), 256), data);
  EXPECT_EQ(r.read(r.tx(0x0B, Tx::Read, 24, 0x1000, 1, 1, 8), 256), data);
  EXPECT_EQ(r.read(r.tx(0x13, Tx::Read, 32, 0x1000), 256), data);
  // Quad reads only once quad enable is set (requirement 4: bit 1 of status register 2).
  const Tx q114 = r.tx(0x6B, Tx::Read, 24, 0x1000, 1, 4, 8), q144 = r.tx(0xEB, Tx::Read, 24, 0x1000, 4, 4, 6);
  EXPECT_EQ(r.op(q114), simtarget::kNorIgnored);
  EXPECT_EQ(r.read(q114, 4), std::vector<uint8_t>(4, 0xFF));
  std::vector<uint8_t> sr = {0x00, 0x02};
  r.wren();
  EXPECT_EQ(r.op(r.tx(0x01, Tx::Write), &sr), simtarget::kNorServed);
  EXPECT_EQ(r.read(r.tx(0x35, Tx::Read), 1)[0], 0x02);
  EXPECT_EQ(r.read(q114, 256), data);
  EXPECT_EQ(r.read(q144, 256), data);
  EXPECT_EQ(r.read(r.tx(0xEC, Tx::Read, 32, 0x1000, 4, 4, 6), 256), data);
  // Phases the chip does not expect.
  Tx ddr = q144;
  ddr.ddr = true;
  for (const Tx& bad : {r.tx(0xEB, Tx::Read, 24, 0x1000, 4, 4, 5), r.tx(0xEB, Tx::Read, 32, 0x1000, 4, 4, 6),
                        r.tx(0xEB, Tx::Read, 24, 0x1000, 2, 2, 6), r.tx(0x03, Tx::Read, 24, 0x1000, 1, 8), ddr})
    EXPECT_EQ(r.op(bad), simtarget::kNorIgnored);
  // Erase types 4, 32 and 64 KB with their 3- and 4-byte commands, and chip erase.
  struct E {
    uint8_t cmd;
    unsigned bits;
    uint32_t size;
  };
  for (E e : {E{0x20, 24, 0x1000}, E{0x52, 24, 0x8000}, E{0xD8, 24, 0x10000}, E{0x21, 32, 0x1000},
              E{0x5C, 32, 0x8000}, E{0xDC, 32, 0x10000}}) {
    SCOPED_TRACE(e.cmd);
    auto fill = std::vector<uint8_t>(256, 0);
    for (uint32_t a = 0x20000 - 0x100; a < 0x20000 + e.size + 0x100; a += 0x100) {
      r.wren();
      r.op(r.tx(0x02, Tx::Write, 24, a), &fill);
    }
    r.wren();
    EXPECT_EQ(r.op(r.tx(e.cmd, Tx::None, e.bits, 0x20000 + e.size / 2)), simtarget::kNorServed);
    EXPECT_EQ(r.flash(0x20000, e.size), std::vector<uint8_t>(e.size, 0xFF));
    EXPECT_EQ(r.flash(0x20000 - 1, 1)[0], 0);
    EXPECT_EQ(r.flash(0x20000 + e.size, 1)[0], 0);
  }
  r.wren();
  EXPECT_EQ(r.op(r.tx(0x60)), simtarget::kNorServed);
  EXPECT_EQ(r.flash(0x1000, 256), std::vector<uint8_t>(256, 0xFF));
  // Reset takes its enable first and drops the latch.
  r.wren();
  EXPECT_EQ(r.op(r.tx(0x99)), simtarget::kNorServed);
  EXPECT_EQ(r.sr1() & 2, 2);
  r.op(r.tx(0x66));
  r.op(r.tx(0x99));
  EXPECT_EQ(r.sr1() & 2, 0);
}

TEST(SimSpiNor, ChipWrapsAddressesAndPages) {
  ChipRig r;
  auto d = bytes(8, 1);
  r.wren();
  r.op(r.tx(0x02, Tx::Write, 24, 0x100000 - 4), &d);  // the page wraps onto its start
  EXPECT_EQ(r.flash(0x100000 - 4, 4), std::vector<uint8_t>(d.begin(), d.begin() + 4));
  EXPECT_EQ(r.flash(0x100000 - 256, 4), std::vector<uint8_t>(d.begin() + 4, d.end()));
  // Reads wrap at the chip's size; so does an address beyond it.
  auto rd = r.read(r.tx(0x03, Tx::Read, 24, 0x100000 - 4), 8);
  EXPECT_EQ(std::vector<uint8_t>(rd.begin(), rd.begin() + 4), std::vector<uint8_t>(d.begin(), d.begin() + 4));
  EXPECT_EQ(r.read(r.tx(0x03, Tx::Read, 24, 0x200000 - 256), 4), std::vector<uint8_t>(d.begin() + 4, d.end()));
}

TEST(SimSpiNor, ChipBusyTimesAndFaultPlan) {
  NorChipConfig c;
  c.page_program_us = 100;
  c.erase_us = 1000;
  ChipRig r(c);
  auto d = bytes(16, 9);
  r.wren();
  r.op(r.tx(0x02, Tx::Write, 24, 0), &d);
  EXPECT_EQ(r.sr1() & 1, 1);
  EXPECT_EQ(r.op(r.tx(0x06)), simtarget::kNorBusy);
  r.now += 100000;
  EXPECT_EQ(r.sr1() & 1, 0);
  // A program or erase over the fail address fails and changes nothing.
  r.chip->set_map_base(0x60000000);
  r.plan.flash_program_fail_at_set = true;
  r.plan.flash_program_fail_at = 0x60000010;
  r.wren();
  EXPECT_EQ(r.op(r.tx(0x20, Tx::None, 24, 0)), simtarget::kNorFailed);
  EXPECT_EQ(r.flash(0, 16), d);
  r.plan.flash_program_fail_at_set = false;
  r.plan.flash_never_complete = true;
  r.wren();
  EXPECT_EQ(r.op(r.tx(0x20, Tx::None, 24, 0)), simtarget::kNorServed);
  r.now += 1000000000;
  EXPECT_EQ(r.sr1() & 1, 1) << "never completes";
  EXPECT_EQ(r.flash(0, 16), d);
}

TEST(SimSpiNor, ChipQuadEnableFollowsItsRequirement) {
  struct Q {
    unsigned req;
    uint8_t write_cmd;
    std::vector<uint8_t> value;
    uint8_t read_cmd;
    uint8_t bit;
  };
  for (const Q& q : {Q{1, 0x01, {0x00, 0x02}, 0x35, 0x02}, Q{2, 0x01, {0x40}, 0x05, 0x40}, Q{3, 0x3E, {0x80}, 0x3F, 0x80},
                     Q{4, 0x31, {0x02}, 0x35, 0x02}, Q{5, 0x01, {0x00, 0x02}, 0x35, 0x02}, Q{6, 0x31, {0x02}, 0x35, 0x02}}) {
    SCOPED_TRACE(q.req);
    NorChipConfig c;
    c.quad_enable = q.req;
    ChipRig r(c);
    const Tx quad = r.tx(0x6B, Tx::Read, 24, 0, 1, 4, 8);
    EXPECT_EQ(r.op(quad), simtarget::kNorIgnored);
    auto v = q.value;
    r.wren();
    EXPECT_EQ(r.op(r.tx(q.write_cmd, Tx::Write), &v), simtarget::kNorServed);
    EXPECT_EQ(r.read(r.tx(q.read_cmd, Tx::Read), 1)[0] & q.bit, q.bit);
    EXPECT_EQ(r.op(quad), simtarget::kNorServed);
  }
}

// ---- The controller through the DAP ----

constexpr uint32_t kX = 0x402A8000, kWin = 0x60000000, kKey = 0x5AF05AF0;

json xspi_board(const json& extra = json::object()) {
  json t = board("cortex-m7");
  json chip = {{"size", "1M"}, {"backing_file", "none"}};
  json d = {{"kind", "corvane-xspi"}, {"name", "xspi"}, {"base", "0x402A8000"},
            {"windows", json::array({{{"base", "0x60000000"}, {"size", "16M"}}})}, {"ports", {{"A1", chip}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  t["devices"] = json::array({d});
  return t;
}

struct Ctl {
  std::unique_ptr<Bench> b;
  Target& t;
  Dbg dbg;
  explicit Ctl(const json& target) : b(bench_of(target)), t(b->at(0)), dbg{t} {
    dbg.power_up();
    dbg.write32(kX + 0x000, 0xFFFF80C0);  // enabled
    dbg.write32(kX + 0x060, 1024);        // A1: 1 MB
    dbg.write32(kX + 0x080, 0);           // read sequence 0
  }
  void seq(unsigned n, std::vector<uint32_t> words) {
    words.resize(4);
    for (unsigned i = 0; i < 4; ++i) dbg.write32(kX + 0x200 + 16 * n + 4 * i, words[i]);
  }
  void ip(unsigned seq, uint32_t addr, uint32_t size) {
    dbg.write32(kX + 0x0B8, 0x1D);
    dbg.write32(kX + 0x0BC, 0x1D);
    dbg.write32(kX + 0x014, 0x1E);  // not the FIFO flags: clearing those moves data
    dbg.write32(kX + 0x0A0, addr);
    dbg.write32(kX + 0x0A4, size | (seq << 16));
    dbg.write32(kX + 0x0B0, 1);
  }
  std::vector<simtarget::Target::DeviceCommand> log() { return t.take_device_log("xspi"); }
  uint32_t reg(uint32_t off) { return dbg.read32(kX + off); }
};

TEST(SimSpiNor, ControllerTurnsEachInstructionFormIntoTransactions) {
  struct F {
    const char* name;
    std::vector<uint32_t> seq;
    uint32_t size;
    uint32_t word0;  // the chip log's transaction word
    uint8_t outcome;
  };
  const F forms[] = {
      {"command, read", {0x24040405}, 4, 0x05 | 1u << 26, 0},
      {"address and dummy", {0x0818045A, 0x24FF3008}, 8, 0x5A | 3u << 8 | 8u << 17 | 1u << 26, 0},
      {"address and data on 4 pads, dummy", {0x0A1804EB, 0x26063206}, 8,
       0xEB | 3u << 8 | 2u << 11 | 2u << 14 | 6u << 17 | 1u << 26, 1},
      {"mode byte on 4 pads", {0x0A1804EB, 0x32041E00, 0x00002604}, 8,
       0xEB | 3u << 8 | 2u << 11 | 2u << 14 | 6u << 17 | 1u << 26, 1},
      {"two pads", {0x091804BB, 0x00002504}, 8, 0xBB | 3u << 8 | 1u << 11 | 1u << 14 | 1u << 26, 1},
      {"eight pads", {0x0B180403, 0x00002704}, 8, 0x03 | 3u << 8 | 3u << 11 | 3u << 14 | 1u << 26, 1},
      {"DDR command and read", {0xA604840D}, 8, 0x0D | 2u << 14 | 1u << 24 | 1u << 26, 1},
      {"DDR dummy and read", {0x08180403, 0xA604B202}, 8, 0x03 | 3u << 8 | 2u << 14 | 2u << 17 | 1u << 24 | 1u << 26, 1},
      {"command only", {0x00000406}, 0, 0x06, 0},
  };
  for (const F& f : forms) {
    SCOPED_TRACE(f.name);
    Ctl c(xspi_board());
    c.seq(2, f.seq);
    c.ip(2, 0, f.size);
    auto log = c.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].word0, f.word0) << std::hex << log[0].word0;
    EXPECT_EQ(log[0].status, f.outcome);
    EXPECT_EQ(c.reg(0x0E0) & 3, 3u);
  }
  // An opcode the controller lacks is a command error, not a transaction.
  Ctl c(xspi_board());
  c.seq(2, {0x00003C00});
  c.ip(2, 0, 0);
  EXPECT_TRUE(c.log().empty());
  EXPECT_EQ(c.reg(0x014) & 8, 8u);
}

TEST(SimSpiNor, ControllerFifoWatermarksAndWrites) {
  Ctl c(xspi_board());
  c.seq(1, {0x0818045A, 0x24FF3008});
  c.ip(1, 0, 0x70);
  EXPECT_EQ(c.reg(0x014) & 0x20, 0x20u) << "64 bytes at the watermark";
  EXPECT_EQ(c.reg(0x0F0) & 0xFF, 8u);
  EXPECT_EQ(c.reg(0x0E0) & 3, 0u) << "data still waiting behind the FIFO";
  EXPECT_EQ(c.reg(0x100), 0x50444653u);
  c.dbg.write32(kX + 0x014, 0x20);
  EXPECT_EQ(c.reg(0x014) & 0x20, 0u) << "48 bytes left: below the watermark";
  EXPECT_EQ(c.reg(0x0F0) & 0xFF, 6u);
  EXPECT_EQ(c.reg(0x0E0) & 3, 3u);
  // A write takes its data from the transmit FIFO once the flag is cleared.
  c.seq(3, {0x00000406});
  c.ip(3, 0, 0);
  c.seq(4, {0x08180402, 0x00002004});
  c.ip(4, 0x100, 8);
  EXPECT_EQ(c.reg(0x0E0) & 3, 0u) << "waiting for data";
  c.dbg.write32(kX + 0x180, 0x44332211);
  c.dbg.write32(kX + 0x184, 0x88776655);
  c.dbg.write32(kX + 0x014, 0x40);
  EXPECT_EQ(c.reg(0x0E0) & 3, 3u);
  c.seq(0, {0x08180403, 0x00002404});
  uint8_t got[8];
  ASSERT_TRUE(c.t.peek(kWin + 0x100, got, 8));
  EXPECT_EQ(got[0], 0x11);
  EXPECT_EQ(got[7], 0x88);
}

TEST(SimSpiNor, ControllerTableKeyAndLock) {
  Ctl c(xspi_board());
  c.seq(5, {0x11111111});
  EXPECT_EQ(c.reg(0x250), 0x11111111u);
  c.dbg.write32(kX + 0x01C, 1);  // no key: stays unlocked
  c.seq(5, {0x22222222});
  EXPECT_EQ(c.reg(0x250), 0x22222222u);
  c.dbg.write32(kX + 0x018, kKey);
  c.dbg.write32(kX + 0x01C, 1);
  c.seq(5, {0x33333333});
  EXPECT_EQ(c.reg(0x250), 0x22222222u) << "locked";
  c.dbg.write32(kX + 0x018, kKey);
  c.dbg.write32(kX + 0x01C, 2);
  c.seq(5, {0x44444444});
  EXPECT_EQ(c.reg(0x250), 0x44444444u);
}

TEST(SimSpiNor, ControllerWindowPrefetchStaysStaleUntilReset) {
  Ctl c(xspi_board({{"read_buffer", 256}}));
  c.seq(0, {0x08180403, 0x00002404});
  EXPECT_EQ(c.dbg.read32(kWin + 0x10), 0xFFFFFFFFu);
  c.seq(3, {0x00000406});
  c.ip(3, 0, 0);
  c.seq(4, {0x08180402, 0x00002004});
  c.ip(4, 0x10, 4);
  c.dbg.write32(kX + 0x180, 0x12345678);
  c.dbg.write32(kX + 0x014, 0x40);
  EXPECT_EQ(c.dbg.read32(kWin + 0x10), 0xFFFFFFFFu) << "prefetched before the program";
  c.dbg.write32(kX + 0x000, 0xFFFF80C1);  // software reset
  EXPECT_EQ(c.dbg.read32(kWin + 0x10), 0x12345678u);
  // Disabling the module drops the buffer too; a disabled module serves no window reads.
  c.dbg.write32(kX + 0x000, 0xFFFF80C2);
  uint32_t v = 0;
  EXPECT_EQ(c.t.ap_write(0, 0x4, kWin), simtarget::kAckOk);
  c.t.ap_read(0, 0xC, &v);
  c.t.dp_read(0, 0x4, &v);
  EXPECT_TRUE(v & 0x20) << "sticky error";
}

TEST(SimSpiNor, ControllerErrorKnobs) {
  for (auto [knob, code] : {std::pair{"command_timeout", 0xEu}, std::pair{"command_error", 0x1u}}) {
    Ctl c(xspi_board({{knob, true}}));
    c.seq(1, {0x24040405});
    c.ip(1, 0, 4);
    EXPECT_EQ(c.reg(0x014) & 8, 8u);
    EXPECT_EQ((c.reg(0x0E4) >> 24) & 0xF, code);
    EXPECT_TRUE(c.log().empty());
  }
}

TEST(SimSpiNor, ConfigChecksTheNewKeys) {
  struct Bad {
    json dev;
    const char* key;
  };
  auto chip = [](json extra) {
    json c = {{"size", "1M"}, {"backing_file", "none"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  };
  const Bad bad[] = {
      {{{"ports", {{"C1", chip({})}}}}, "ports.C1"},
      {{{"ports", {{"A1", chip({{"jedec_id", "EF4"}})}}}}, "ports.A1.jedec_id"},
      {{{"ports", {{"A1", chip({{"jedec_id", "zz"}})}}}}, "ports.A1.jedec_id"},
      {{{"ports", {{"A1", chip({{"quad_enable", 7}})}}}}, "ports.A1.quad_enable"},
      {{{"ports", {{"A1", chip({{"sfdp_file", "/nonexistent/sfdp.bin"}})}}}}, "ports.A1.sfdp_file"},
      {{{"ports", {{"A1", chip({{"speed", 1}})}}}}, "ports.A1.speed"},
      {{{"read_buffer", 100}}, "read_buffer"},
      {{{"windows", json::array({{{"base", "0x20000000"}, {"size", "4K"}}})}}, "windows[0].base"},
      {{{"windows", json::array()}}, "windows"},
      {{{"prefetch", 1}}, "prefetch"},
  };
  for (const Bad& b : bad) {
    try {
      bench_of(xspi_board(b.dev));
      ADD_FAILURE() << "accepted " << b.dev.dump();
    } catch (const simtarget::ConfigError& e) {
      EXPECT_EQ(e.key(), std::string("targets[0].devices[0].") + b.key) << e.what();
    }
  }
}

// ---- Forced bits of register blocks ----

TEST(SimSpiNor, RegisterBlocksReadForcedBits) {
  json t = board("cortex-m7");
  t["memory"].push_back({{"kind", "regs"}, {"name", "clk"}, {"base", "0x400D8000"}, {"size", "0x100"},
                         {"init", {{"0x10", "0x1234"}}},
                         {"read_ones", {{"0x10", "0x80000000"}}},
                         {"read_zeros", {{"0x10", "0x1"}, {"0x20", "0xFFFF0000"}}}});
  auto b = bench_of(t);
  Dbg d{b->at(0)};
  d.power_up();
  EXPECT_EQ(d.read32(0x400D8010), 0x80001234u);
  d.write32(0x400D8010, 0x00000007);
  EXPECT_EQ(d.read32(0x400D8010), 0x80000006u);
  d.write32(0x400D8020, 0xFFFFFFFF);
  EXPECT_EQ(d.read32(0x400D8020), 0x0000FFFFu);
  auto log = b->at(0).take_reg_log("clk");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].value, 7u) << "the log keeps what was written";
  uint8_t hi = 0;
  ASSERT_TRUE(b->at(0).peek(0x400D8013, &hi, 1));
  EXPECT_EQ(hi, 0x80);
  json both = t;
  both["memory"].back()["read_ones"] = {{"0x20", "0x10000"}};
  EXPECT_THROW(bench_of(both), simtarget::ConfigError);
}

}  // namespace

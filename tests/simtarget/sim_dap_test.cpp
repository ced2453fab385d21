// DAP-level behaviour of the board model: DP power and sticky errors, MEM-AP lanes,
// auto-increment wrap, posted reads, the other AP kinds and every fault-plan entry.
#include "sim_helpers.h"

using namespace simtest;
using simtarget::kAckFault;
using simtarget::kAckNone;
using simtarget::kAckOk;
using simtarget::kAckWait;

namespace {

TEST(SimTargetDap, PowerUpAndPostedReads) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  uint32_t v = 0;
  ASSERT_EQ(t.dp_read(0, 0x0, &v), kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(t.dp_write(0, 0x4, 0x50000F00), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_EQ(v, 0xF0000F00u);  // both power-up ACKs set by the same write
  ASSERT_EQ(t.dp_write(0, 0x4, 0x54000000), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_EQ(v & 0x0C000000u, 0x0C000000u);  // CDBGRSTREQ acknowledged at once

  // IDR and BASE through bank 0xF; the first AP read returns the stale RDBUFF.
  ASSERT_EQ(t.dp_write(0, 0x8, 0x000000F0), kAckOk);
  uint32_t stale = 0x1234, idr = 0, base = 0;
  ASSERT_EQ(t.ap_read(0, 0xC, &stale), kAckOk);  // posts IDR
  ASSERT_EQ(t.ap_read(0, 0x8, &idr), kAckOk);    // returns IDR, posts BASE
  ASSERT_EQ(t.dp_read(0, 0xC, &base), kAckOk);   // RDBUFF: BASE
  EXPECT_EQ(idr, 0x24770011u);
  EXPECT_EQ(base, 0xE00FF003u);
  ASSERT_EQ(t.dp_read(0, 0xC, &v), kAckOk);
  EXPECT_EQ(v, 0xE00FF003u);  // RDBUFF does not start another access

  Dbg d{t};
  d.power_up();
  d.write32(0x20000010, 0xCAFEF00D);
  EXPECT_EQ(d.read32(0x20000010), 0xCAFEF00Du);
  EXPECT_EQ(d.read32(0xE000ED00), 0x410FC241u);  // CPUID
  EXPECT_EQ(d.read32(0xE000EFF0) | d.read32(0xE000EFF4) << 8 | d.read32(0xE000EFF8) << 16 | d.read32(0xE000EFFC) << 24,
            0xB105E00Du);
}

TEST(SimTargetDap, ByteLanesAndWrap) {
  struct Case {
    const char* what;
    uint32_t csw;  // Size + AddrInc
    uint32_t tar;
    uint32_t data;
    uint32_t expect_word;  // word at 0x20000000 after the write
  };
  const Case cases[] = {
      {"halfword on bits 16-31", 0x01, 0x20000002, 0xBEEF0000, 0xBEEF1111},
      {"halfword on bits 0-15", 0x01, 0x20000000, 0x0000BEEF, 0x1111BEEF},
      {"byte lane 1", 0x00, 0x20000001, 0x0000AB00, 0x1111AB11},
      {"byte lane 3", 0x00, 0x20000003, 0xCD000000, 0xCD111111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = bench_of(board());
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    d.write32(0x20000000, 0x11111111);
    ASSERT_EQ(t.ap_write(0, 0x0, 0x23000000 | c.csw), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0x4, c.tar), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0xC, c.data), kAckOk);
    uint32_t v = 0;
    ASSERT_EQ(t.ap_read(0, 0xC, &v), kAckOk);
    ASSERT_EQ(t.dp_read(0, 0xC, &v), kAckOk);
    EXPECT_EQ(v & c.data, c.data) << "read back on the same lanes";
    ASSERT_EQ(t.ap_write(0, 0x0, 0x23000002), kAckOk);
    EXPECT_EQ(d.read32(0x20000000), c.expect_word);
  }

  for (uint32_t wrap : {1024u, 4096u}) {
    SCOPED_TRACE(wrap);
    json cfg = board();
    cfg["aps"][0]["wrap"] = wrap;
    auto b = bench_of(cfg);
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    uint32_t last = 0x20000000 + wrap - 4;
    ASSERT_EQ(t.ap_write(0, 0x0, 0x23000012), kAckOk);  // word, single increment
    ASSERT_EQ(t.ap_write(0, 0x4, last), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0xC, 0xAAAAAAAA), kAckOk);
    uint32_t tar = 0;
    ASSERT_EQ(t.ap_read(0, 0x4, &tar), kAckOk);
    ASSERT_EQ(t.dp_read(0, 0xC, &tar), kAckOk);
    EXPECT_EQ(tar, 0x20000000u) << "increment stays inside the block";
    ASSERT_EQ(t.ap_write(0, 0xC, 0xBBBBBBBB), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0x0, 0x23000002), kAckOk);
    EXPECT_EQ(d.read32(0x20000000), 0xBBBBBBBBu);
    EXPECT_EQ(d.read32(last), 0xAAAAAAAAu);
  }
}

TEST(SimTargetDap, PackedAndWordOnly) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  ASSERT_EQ(t.ap_write(0, 0x0, 0x23000021), kAckOk);  // halfword, packed
  ASSERT_EQ(t.ap_write(0, 0x4, 0x20000100), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0xC, 0x22221111), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x0, 0x23000002), kAckOk);
  EXPECT_EQ(d.read32(0x20000100), 0x22221111u);
  uint32_t tar = 0;
  ASSERT_EQ(t.ap_read(0, 0x4, &tar), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0xC, &tar), kAckOk);
  EXPECT_EQ(tar, 0x20000100u) << "word access without increment leaves TAR";
  // Banked data registers: TAR[31:4] plus the bank offset, TAR unchanged.
  ASSERT_EQ(t.ap_write(0, 0x4, 0x20000108), kAckOk);
  ASSERT_EQ(t.dp_write(0, 0x8, 0x10), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0xC, 0x0BD30BD3), kAckOk);  // BD3
  uint32_t bd0 = 0;
  ASSERT_EQ(t.ap_read(0, 0x0, &bd0), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0xC, &bd0), kAckOk);
  EXPECT_EQ(bd0, 0x22221111u);
  ASSERT_EQ(t.dp_write(0, 0x8, 0), kAckOk);
  EXPECT_EQ(d.read32(0x2000010C), 0x0BD30BD3u);

  auto b0 = bench_of(board("cortex-m0"));
  Target& m0 = b0->at(0);
  Dbg d0{m0};
  d0.power_up();
  ASSERT_EQ(m0.ap_write(0, 0x0, 0x23000000), kAckOk);  // asks for bytes
  uint32_t csw = 0;
  ASSERT_EQ(m0.ap_read(0, 0x0, &csw), kAckOk);
  ASSERT_EQ(m0.dp_read(0, 0xC, &csw), kAckOk);
  EXPECT_EQ(csw & 7u, 2u) << "word-only AP keeps Size at 32 bits";
}

// A packed run that starts inside a word carries each item on its own address's lanes:
// halfwords from 0x..2 come as DRW[31:16] then DRW[15:0], bytes from 0x..1 in lanes 1, 2,
// 3 and then 0; writes take them from the same lanes.
TEST(SimTargetDap, PackedRunStartingInsideAWord) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  d.write32(0x20000200, 0x44332211);
  d.write32(0x20000204, 0x88776655);
  struct Case {
    uint32_t csw, tar, read;
  } const cases[] = {
      {0x23000021, 0x20000202, 0x44336655},  // halfwords at 0x202 (upper lanes) and 0x204 (lower)
      {0x23000020, 0x20000201, 0x44332255},  // bytes at 0x201..0x203 (lanes 1-3) and 0x204 (lane 0)
      {0x23000020, 0x20000203, 0x44776655},  // bytes at 0x203 (lane 3), then 0x204..0x206
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tar);
    uint32_t v = 0;
    ASSERT_EQ(t.ap_write(0, 0x0, c.csw), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0x4, c.tar), kAckOk);
    ASSERT_EQ(t.ap_read(0, 0xC, &v), kAckOk);  // posts the read
    ASSERT_EQ(t.dp_read(0, 0xC, &v), kAckOk);
    EXPECT_EQ(v, c.read);
    // The same word written back to the same place leaves memory as it was.
    ASSERT_EQ(t.ap_write(0, 0x4, c.tar), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0xC, c.read), kAckOk);
    ASSERT_EQ(t.ap_write(0, 0x0, 0x23000002), kAckOk);
    EXPECT_EQ(d.read32(0x20000200), 0x44332211u);
    EXPECT_EQ(d.read32(0x20000204), 0x88776655u);
  }
  // A halfword write from 0x202: DRW[31:16] lands at 0x202, DRW[15:0] at 0x204.
  ASSERT_EQ(t.ap_write(0, 0x0, 0x23000021), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x4, 0x20000202), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0xC, 0xAAAABBBB), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x0, 0x23000002), kAckOk);
  EXPECT_EQ(d.read32(0x20000200), 0xAAAA2211u);
  EXPECT_EQ(d.read32(0x20000204), 0x8877BBBBu);
}

TEST(SimTargetDap, BusFaultIsStickyUntilAbort) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  ASSERT_EQ(t.ap_write(0, 0x0, 0x23000012), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x4, 0x3FFFFFF0), kAckOk);
  uint32_t v = 0;
  EXPECT_EQ(t.ap_read(0, 0xC, &v), kAckOk);  // the faulting access itself is accepted
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_TRUE(v & 0x20) << "STICKYERR";
  EXPECT_EQ(t.ap_read(0, 0x4, &v), kAckFault);
  EXPECT_EQ(t.dp_read(0, 0xC, &v), kAckFault);
  EXPECT_EQ(t.dp_write(0, 0x8, 0), kAckFault);
  EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckOk);
  EXPECT_EQ(t.dp_write(0, 0x0, 0x1E), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_FALSE(v & 0x20);
  ASSERT_EQ(t.ap_read(0, 0x4, &v), kAckOk);
  ASSERT_EQ(t.dp_read(0, 0xC, &v), kAckOk);
  EXPECT_EQ(v, 0x3FFFFFF0u) << "TAR stays at the fault";

  // Writes into flash through the AP are bus errors too.
  d.write32(0x100, 0);
  ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
  EXPECT_TRUE(v & 0x20);
}

TEST(SimTargetDap, OtherApSlots) {
  json cfg = board();
  cfg["aps"] = json::array({{{"kind", "ahb-ap"}, {"device_en", false}},
                            {{"kind", "dm-ap"}, {"busy_polls", 2}, {"return", json::array({0, "wait", 3})}},
                            {{"kind", "apb-ap"}},
                            {{"kind", "empty"}},
                            {{"kind", "mem-ap"}, {"base", 0}},
                            {{"kind", "invalid"}}});
  auto b = bench_of(cfg);
  Target& t = b->at(0);
  ASSERT_EQ(t.dp_write(0, 0x4, 0x50000000), kAckOk);
  auto ap_reg = [&](unsigned ap, uint8_t reg, uint32_t* out) {
    EXPECT_EQ(t.dp_write(0, 0x8, (ap << 24) | (reg & 0xF0)), kAckOk);
    uint8_t ack = t.ap_read(0, reg & 0xC, out);
    if (ack == kAckOk) EXPECT_EQ(t.dp_read(0, 0xC, out), kAckOk);
    return ack;
  };
  uint32_t v = 0;
  const std::pair<unsigned, uint32_t> idrs[] = {{0, 0x24770011}, {1, 0x002A0000}, {2, 0x04770002},
                                                {3, 0}, {5, 0x0FFFFFFF}, {9, 0}};
  for (auto [ap, idr] : idrs) {
    ASSERT_EQ(ap_reg(ap, 0xFC, &v), kAckOk);
    EXPECT_EQ(v, idr) << "AP " << ap;
  }
  ASSERT_EQ(ap_reg(4, 0xF8, &v), kAckOk);
  EXPECT_EQ(v, 0u);

  // MEM-AP with DeviceEn clear: data accesses fail.
  ASSERT_EQ(ap_reg(0, 0x00, &v), kAckOk);
  EXPECT_FALSE(v & 0x40);
  ASSERT_EQ(t.dp_write(0, 0x8, 0), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x4, 0x20000000), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0xC, 1), kAckOk);
  EXPECT_EQ(t.ap_write(0, 0xC, 1), kAckFault);
  ASSERT_EQ(t.dp_write(0, 0x0, 0x1E), kAckOk);

  // DM-AP: CSW 0x21 busy for two polls; request 7 opens the MEM-AP; RETURN scripted.
  ASSERT_EQ(t.dp_write(0, 0x8, 1u << 24), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x0, 0x21), kAckOk);
  for (uint32_t want : {0x21u, 0x21u, 0u}) {
    ASSERT_EQ(ap_reg(1, 0x00, &v), kAckOk);
    EXPECT_EQ(v, want);
  }
  ASSERT_EQ(t.dp_write(0, 0x8, 1u << 24), kAckOk);
  ASSERT_EQ(t.ap_write(0, 0x4, 7), kAckOk);
  ASSERT_EQ(ap_reg(0, 0x00, &v), kAckOk);
  EXPECT_TRUE(v & 0x40) << "DeviceEn after request 7";
  ASSERT_EQ(ap_reg(1, 0x08, &v), kAckOk);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ap_reg(1, 0x08, &v), kAckWait);
  ASSERT_EQ(ap_reg(1, 0x08, &v), kAckOk);
  EXPECT_EQ(v, 3u);
}

TEST(SimTargetDap, AfterLineResetOnlyDpidrAnswers) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  const uint8_t ones[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t to_swd[2] = {0x9E, 0xE7};
  t.swj_sequence(ones, 56);
  t.swj_sequence(to_swd, 16);
  t.swj_sequence(ones, 56);
  uint32_t v = 0;
  EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckNone);
  EXPECT_EQ(t.dp_write(0, 0x4, 0x50000000), kAckNone);
  EXPECT_EQ(t.ap_read(0, 0x0, &v), kAckNone);
  ASSERT_EQ(t.dp_read(0, 0x0, &v), kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
}

struct PlanCase {
  const char* name;
  json plan;
};

TEST(SimTargetDap, FaultPlanEntries) {
  // Transfers counted from the moment the plan is set, 1-based.
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"wait_after", 2}, {"wait_count", 3}});
    std::vector<uint8_t> acks;
    uint32_t v;
    for (int i = 0; i < 7; ++i) acks.push_back(t.dp_read(0, 0x0, &v));
    EXPECT_EQ(acks, (std::vector<uint8_t>{kAckOk, kAckOk, kAckWait, kAckWait, kAckWait, kAckOk, kAckOk}));
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"fault_on_transfer", 2}});
    uint32_t v;
    EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckFault);
    EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_TRUE(v & 0x20) << "STICKYERR";
    EXPECT_EQ(t.dp_write(0, 0x8, 0), kAckFault);
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"stickyorun_on_transfer", 1}});
    uint32_t v;
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckFault);
    EXPECT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_TRUE(v & 0x2) << "STICKYORUN";
    EXPECT_EQ(t.dp_write(0, 0x0, 0x10), kAckOk);
    EXPECT_EQ(t.dp_write(0, 0x8, 0), kAckOk);
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    t.set_fault_plan(json{{"fault_address", "0x20000040"}});
    d.write32(0x2000003C, 1);
    uint32_t v;
    ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_FALSE(v & 0x20);
    d.write32(0x20000040, 1);
    ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_TRUE(v & 0x20);
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"powerup_never_ack", true}});
    uint32_t v;
    ASSERT_EQ(t.dp_write(0, 0x4, 0x50000000), kAckOk);
    ASSERT_EQ(t.dp_read(0, 0x4, &v), kAckOk);
    EXPECT_EQ(v, 0x50000000u);
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"unpowered", true}});
    uint32_t v;
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckNone);
    EXPECT_EQ(t.ap_write(0, 0x4, 0), kAckNone);
    EXPECT_EQ(t.set_fault_plan_text("{}"), "");
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckOk);
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    d.dhcsr(1 | 2);
    t.set_fault_plan(json{{"regrdy_never", true}});
    d.write32(0xE000EDF4, 15);
    EXPECT_FALSE(d.read32(0xE000EDF0) & (1u << 16)) << "S_REGRDY withheld";
  }
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    Dbg d{t};
    d.power_up();
    t.set_fault_plan(json{{"silent_after_reset_ms", 600000}});
    d.write32(0xE000ED0C, 0x05FA0004);  // SYSRESETREQ
    uint32_t v;
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckNone);
    t.set_fault_plan(json::object());
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckOk);
  }
  // The text form reports errors by key and keeps the old plan.
  {
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.set_fault_plan(json{{"unpowered", true}});
    EXPECT_NE(t.set_fault_plan_text("{\"wait_count\": true}").find("faults.wait_count"), std::string::npos);
    EXPECT_NE(t.set_fault_plan_text("{\"bogus\": 1}").find("faults.bogus"), std::string::npos);
    EXPECT_NE(t.set_fault_plan_text("{").find("faults"), std::string::npos);
    uint32_t v;
    EXPECT_EQ(t.dp_read(0, 0x0, &v), kAckNone);
  }
}

}  // namespace

namespace {

// A peripheral with one register and a hole that is a bus error.
struct Uart : simtarget::MmioDevice {
  uint32_t data = 0;
  int resets = 0;
  bool read(uint32_t off, unsigned size, uint32_t* v) override {
    if (off >= 0x10) return false;
    *v = data >> (8 * (off & 3));
    return true;
  }
  bool write(uint32_t off, unsigned size, uint32_t v) override {
    if (off >= 0x10) return false;
    data = v;
    return true;
  }
  void reset() override { ++resets; }
};

TEST(SimTargetDap, PeripheralsAndRegisterBlocks) {
  json cfg = board();
  cfg["memory"].push_back({{"kind", "regs"}, {"name", "rcc"}, {"base", "0x40021000"}, {"size", "0x400"},
                           {"init", {{"0x0", "0x83"}}}});
  auto b = bench_of(cfg);
  Target& t = b->at(0);
  auto uart = std::make_shared<Uart>();
  t.map_device(0x40013800, 0x400, uart);
  EXPECT_THROW(t.map_device(0x40021200, 0x10, uart), simtarget::ConfigError) << "overlaps rcc";
  Dbg d{t};
  d.power_up();
  d.write32(0x40013800, 0x41);
  EXPECT_EQ(uart->data, 0x41u);
  EXPECT_EQ(d.read32(0x40013800), 0x41u);
  uint32_t ctrl = 0;
  ASSERT_EQ(t.ap_write(0, 0x4, 0x40013810), simtarget::kAckOk);
  ASSERT_EQ(t.ap_read(0, 0xC, &ctrl), simtarget::kAckOk);
  ASSERT_EQ(t.dp_read(0, 4, &ctrl), simtarget::kAckOk);
  EXPECT_TRUE(ctrl & 0x20) << "the device refused";
  ASSERT_EQ(t.dp_write(0, 0, 0x1E), simtarget::kAckOk);

  EXPECT_EQ(d.read32(0x40021000), 0x83u) << "reset value";
  d.write32(0x40021004, 5);
  d.write32(0x40021000, 1);
  auto log = t.take_reg_log("rcc");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].addr, 0x40021004u);
  EXPECT_EQ(log[1].value, 1u);
  EXPECT_TRUE(t.take_reg_log("rcc").empty());
  d.write32(0xE000ED0C, 0x05FA0004);  // system reset: peripherals and blocks too
  EXPECT_EQ(uart->resets, 1);
  EXPECT_EQ(d.read32(0x40021000), 0x83u);
}

}  // namespace

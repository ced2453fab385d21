// Pin-level behaviour of the board model: SWD connect sequence and packets, JTAG chain
// scans through JTAG-DPs and plain TAPs, and the SWO FIFO.
#include "sim_helpers.h"

using namespace simtest;
using simtarget::kAckFault;
using simtarget::kAckNone;
using simtarget::kAckOk;

namespace {

uint8_t request(bool ap, bool read, uint8_t addr) {
  uint8_t r = 0x81 | (ap ? 2 : 0) | (read ? 4 : 0) | ((addr & 0xC) << 1);
  if (__builtin_parity(r & 0x1E)) r |= 0x20;
  return r;
}

const uint8_t kOnes[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kToSwd[2] = {0x9E, 0xE7};
const uint8_t kIdle[1] = {0x00};

// JTAG-to-SWD switch, line reset, idle cycles: the DP answers a DPIDR read next.
void select_swd(Target& t) {
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kToSwd, 16);
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kIdle, 8);
}

TEST(SimTargetWire, SwdConnectSequence) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  uint32_t v = 0;
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckNone) << "still in JTAG mode";
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kToSwd, 16);
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckNone) << "no line reset after the switch";
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kIdle, 8);
  EXPECT_EQ(t.swd_transfer(request(false, true, 4), &v), kAckNone) << "lockout: CTRL/STAT before DPIDR";
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kIdle, 8);
  bool parity_ok = false;
  ASSERT_EQ(t.swd_transfer(request(false, true, 0), &v, &parity_ok), kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  EXPECT_TRUE(parity_ok);
  uint32_t w = 0x50000000;
  ASSERT_EQ(t.swd_transfer(request(false, false, 4), &w), kAckOk);
  ASSERT_EQ(t.swd_transfer(request(false, true, 4), &v), kAckOk);
  EXPECT_EQ(v, 0xF0000000u);

  // Posted AP read of IDR, then RDBUFF.
  w = 0xF0;
  ASSERT_EQ(t.swd_transfer(request(false, false, 8), &w), kAckOk);
  ASSERT_EQ(t.swd_transfer(request(true, true, 0xC), &v), kAckOk);
  ASSERT_EQ(t.swd_transfer(request(false, true, 0xC), &v), kAckOk);
  EXPECT_EQ(v, 0x24770011u);

  // A write with a bad parity bit is dropped and flags WDATAERR; then FAULT until ABORT.
  w = 0;
  ASSERT_EQ(t.swd_transfer(request(false, false, 8), &w, nullptr, true), kAckOk);
  ASSERT_EQ(t.swd_transfer(request(false, true, 4), &v), kAckOk);
  EXPECT_TRUE(v & 0x80);
  EXPECT_EQ(t.swd_transfer(request(true, true, 0xC), &v), kAckFault);
  w = 0x08;
  ASSERT_EQ(t.swd_transfer(request(false, false, 0), &w), kAckOk);
  ASSERT_EQ(t.swd_transfer(request(true, true, 0xC), &v), kAckOk);

  // A malformed request (bad parity) gets no answer, and nothing does until a line reset.
  EXPECT_EQ(t.swd_transfer(request(false, true, 0) ^ 0x20, &v), kAckNone);
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckNone);
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kIdle, 8);
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckOk);
}

TEST(SimTargetWire, SwdSequenceCaptureAndBitLevelPacket) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(kToSwd, 16);
  t.swd_sequence_out(kOnes, 52);
  t.swd_sequence_out(kIdle, 2);
  std::vector<bool> cap = t.take_swd_capture();
  ASSERT_EQ(cap.size(), 54u);
  EXPECT_TRUE(cap[0] && cap[51]);
  EXPECT_FALSE(cap[52] || cap[53]);
  EXPECT_TRUE(t.take_swd_capture().empty());

  // A DPIDR read assembled from raw sequences: request out, turnaround+ACK+data+parity in.
  uint8_t req = request(false, true, 0);
  t.swd_sequence_out(&req, 8);
  uint8_t in[5] = {};
  t.swd_sequence_in(in, 1 + 3 + 33);
  uint32_t ack = (in[0] >> 1) & 7;
  EXPECT_EQ(ack, 1u);
  uint64_t bits = 0;
  for (int i = 0; i < 5; ++i) bits |= uint64_t(in[i]) << (8 * i);
  EXPECT_EQ(uint32_t(bits >> 4), 0x2BA01477u);
}

// A bit-level probe lets go of SWDIO for some cycles: the pull-up's ones count toward a
// line reset like driven ones, through swd_cycle and through an input sequence alike.
TEST(SimTargetWire, ReleasedCyclesCountTowardALineReset) {
  struct Case {
    const char* name;
    int driven, released;
    bool sequence_in;  // released cycles as one input sequence instead of swd_cycle
    bool reset;
  };
  const Case cases[] = {
      {"50 released", 0, 50, false, true},
      {"49 released", 0, 49, false, false},
      {"25 driven then 25 released", 25, 25, false, true},
      {"24 driven then 25 released", 24, 25, false, false},
      {"50 released through an input sequence", 0, 50, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bench_of(board());
    Target& t = b->at(0);
    t.swj_sequence(kOnes, 56);
    t.swj_sequence(kToSwd, 16);
    t.swd_cycle(true, false);  // the switch code ends in ones: start the count from zero
    for (int i = 0; i < c.driven; ++i) EXPECT_TRUE(t.swd_cycle(true, true));
    if (c.sequence_in) {
      uint8_t in[8] = {};
      t.swd_sequence_in(in, size_t(c.released));
      EXPECT_EQ(in[0], 0xFF) << "nobody drives: the pull-up";
    } else {
      for (int i = 0; i < c.released; ++i) EXPECT_TRUE(t.swd_cycle(false, false));
    }
    t.swd_cycle(true, false);
    t.swd_cycle(true, false);
    uint32_t v = 0;
    EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), c.reset ? kAckOk : kAckNone);
  }
}

// Cycle by cycle: the target owns the turnaround, ACK and read data (the host's level is
// ignored there); a released idle line is no start bit, a driven one inside a packet is
// framed as usual.
TEST(SimTargetWire, BitLevelReadCycleOwnership) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  select_swd(t);
  auto read_dpidr = [&](uint32_t* value) {
    uint8_t req = request(false, true, 0);
    for (int i = 0; i < 8; ++i) {
      EXPECT_FALSE(t.swd_target_drives());
      t.swd_cycle(true, (req >> i) & 1);
    }
    uint64_t in = 0;
    for (int i = 0; i < 1 + 3 + 33; ++i) {
      EXPECT_TRUE(t.swd_target_drives()) << "cycle " << i;
      if (t.swd_cycle(true, false)) in |= 1ull << i;  // host contention loses
    }
    EXPECT_FALSE(t.swd_target_drives()) << "turnaround back to the host";
    *value = uint32_t(in >> 4);
    return unsigned((in >> 1) & 7);
  };
  uint32_t v = 0;
  EXPECT_EQ(read_dpidr(&v), kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.swd_cycle(false, false));  // turnaround, idle
  v = 0;
  EXPECT_EQ(read_dpidr(&v), kAckOk);
  EXPECT_EQ(v, 0x2BA01477u);
  // A driven 1 in idle starts a request; without its stop and park bits it is a protocol
  // error, and the target stays silent until a line reset.
  t.swd_cycle(true, false);
  t.swd_cycle(true, true);
  for (int i = 0; i < 15; ++i) t.swd_cycle(true, false);
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckNone);
}

// Drives a TAP chain bit by bit.
struct Jtag {
  Target& t;
  void tms(std::initializer_list<int> seq) {
    for (int s : seq) t.jtag_clock(s, true);
  }
  void reset() { tms({1, 1, 1, 1, 1, 0}); }  // to Run-Test/Idle through Test-Logic-Reset
  // From Idle: shift n bits through IR or DR (LSB first), back to Idle.
  uint64_t shift(bool ir, uint64_t out, unsigned n) {
    tms(ir ? std::initializer_list<int>{1, 1, 0, 0} : std::initializer_list<int>{1, 0, 0});
    uint64_t in = 0;
    for (unsigned i = 0; i < n; ++i) {
      bool last = i + 1 == n;
      if (t.jtag_clock(last, (out >> i) & 1)) in |= 1ull << i;
    }
    tms({1, 0});
    return in;
  }
};

TEST(SimTargetWire, JtagChainIdcodesAndDpAccess) {
  json cfg = board();
  cfg["jtag"] = json::array({{{"kind", "arm"}, {"idcode", "0x4BA00477"}}, {{"kind", "arm"}, {"idcode", "0x0BA01477"}},
                             {{"kind", "tap"}, {"idcode", "0x06413041"}, {"ir_length", 5}}});
  auto b = bench_of(cfg);
  Target& t = b->at(0);
  ASSERT_EQ(t.tap_count(), 3u);
  Jtag j{t};
  j.reset();
  uint64_t lo = j.shift(false, ~0ull, 64);
  EXPECT_EQ(uint32_t(lo), 0x4BA00477u) << "TAP 0 is nearest TDO";
  EXPECT_EQ(uint32_t(lo >> 32), 0x0BA01477u);
  j.reset();
  // All in BYPASS: the chain is three bits long.
  j.shift(true, ~0ull, 4 + 4 + 5);
  uint64_t bypass = j.shift(false, 0x5, 3 + 3);
  EXPECT_EQ(bypass >> 3, 0x5u);

  // TAP 0 gets DPACC, the others BYPASS. IR bits of TAP 0 are shifted last.
  j.reset();
  uint64_t ir = 0xA | 0xF << 4 | 0x1F << 8;  // first bits shifted end in TAP 0
  j.shift(true, ir, 13);
  auto dpacc = [&](bool read, uint8_t addr, uint32_t data) {
    // TAP 0 is nearest TDO: its 35 bits come out first; the two bypass bits go last.
    uint64_t out = (uint64_t(data) << 3) | (uint64_t(addr >> 2) << 1) | (read ? 1 : 0);
    uint64_t in = j.shift(false, out, 35 + 2);
    return in & ((1ull << 35) - 1);
  };
  uint64_t r = dpacc(false, 0x4, 0x50000000);
  EXPECT_EQ(r & 7, 2u) << "ACK OK/FAULT";
  dpacc(true, 0x4, 0);
  r = dpacc(true, 0xC, 0);
  EXPECT_EQ(r & 7, 2u);
  EXPECT_EQ(uint32_t(r >> 3), 0xF0000000u) << "CTRL/STAT result arrives in the next scan";

  // IDCODE of TAP 1 through the DAP view of the chain.
  EXPECT_EQ(t.tap_idcode(1), 0x0BA01477u);
  EXPECT_FALSE(t.tap_is_arm(2));
  uint32_t v;
  EXPECT_EQ(t.dp_read(2, 0, &v), kAckNone);
  EXPECT_EQ(t.dp_read(1, 0, &v), kAckOk);
}

// The line-reset lockout is the SW-DP's: leaving SWD through the JTAG-select sequence
// lifts it, so JTAG-DP scans and DAP calls reach the DP without a DPIDR read first. A
// line reset after coming back to SWD sets it again.
TEST(SimTargetWire, SwitchToJtagLiftsTheSwdLockout) {
  const uint8_t to_jtag[2] = {0x3C, 0xE7};
  auto b = bench_of(board());
  Target& t = b->at(0);
  select_swd(t);
  uint32_t v = 0;
  ASSERT_EQ(t.dp_read(0, 4, &v), kAckNone) << "locked out after the line reset";
  t.swj_sequence(kOnes, 56);
  t.swj_sequence(to_jtag, 16);
  Jtag j{t};
  j.reset();
  j.shift(true, 0xA, 4);  // DPACC
  uint64_t out = (uint64_t(0x50000000) << 3) | (1 << 1);  // write CTRL/STAT
  EXPECT_EQ(j.shift(false, out, 35) & 7, 2u);
  j.shift(false, (1 << 1) | 1, 35);                   // read CTRL/STAT
  uint64_t r = j.shift(false, (3 << 1) | 1, 35);      // RDBUFF returns it
  EXPECT_EQ(r & 7, 2u);
  EXPECT_EQ(uint32_t(r >> 3) & 0xF0000000u, 0xF0000000u) << "the power-up write took effect";
  EXPECT_EQ(t.dp_read(0, 4, &v), kAckOk);

  select_swd(t);
  EXPECT_EQ(t.swd_transfer(request(false, true, 4), &v), kAckNone);
  EXPECT_EQ(t.swd_transfer(request(false, true, 0), &v), kAckOk);
  EXPECT_EQ(t.swd_transfer(request(false, true, 4), &v), kAckOk);
}

TEST(SimTargetWire, ItmToSwoWithOverrun) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  Dbg d{t};
  d.power_up();
  d.write32(0xE000EDFC, 1u << 24);  // TRCENA
  d.write32(0xE0000E80, 1);         // ITMENA
  d.write32(0xE0000E00, 1);         // port 0
  d.write32(0xE0000000, 0x64636261);
  uint8_t buf[16];
  bool overrun = true;
  ASSERT_EQ(t.swo_read(buf, sizeof buf, &overrun), 5u);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(buf[0], 0x03);
  EXPECT_EQ(memcmp(buf + 1, "abcd", 4), 0);
  for (int i = 0; i < 20000; ++i) d.write32(0xE0000000, i);
  EXPECT_GT(t.swo_pending(), 0u);
  std::vector<uint8_t> all(200000);
  t.swo_read(all.data(), all.size(), &overrun);
  EXPECT_TRUE(overrun);
  t.swo_read(buf, sizeof buf, &overrun);
  EXPECT_FALSE(overrun) << "overrun reported once";
}

TEST(SimTargetWire, NresetHoldsTheCore) {
  auto b = bench_of(board());
  Target& t = b->at(0);
  EXPECT_TRUE(t.nreset());
  t.set_nreset(false);
  EXPECT_FALSE(t.nreset());
  Dbg d{t};
  d.power_up();
  EXPECT_TRUE(d.read32(0xE000EDF0) & (1u << 25)) << "S_RESET_ST";
  EXPECT_FALSE(d.read32(0xE000EDF0) & (1u << 25)) << "cleared on read";
  t.set_nreset(true);
  EXPECT_TRUE(d.read32(0xE000EDF0) & (1u << 25));
}

}  // namespace

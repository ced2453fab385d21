// The bench's MPSSE emulator: golden replies for every data-shift form (through the
// internal loopback, where TDO is the TDI pin), TMS shifting, pins, clock divisor and the
// bad-command reply; then SWD and JTAG against a board, framed the way the FTDI probe
// code frames them (request, ACK right after it, parity first of the trailing bits).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "simprobe/d2xx/mpsse.h"
#include "simprobe/target/sim_target.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simd2xx::Mpsse;
using simd2xx::TargetWire;

Bytes run(Mpsse& m, const Bytes& cmd) {
  m.write(cmd.data(), cmd.size());
  Bytes out(m.available());
  m.read(out.data(), out.size());
  return out;
}

// An MPSSE in MPSSE mode with the probe code's low-byte directions (TCK, TDI, TMS out).
std::unique_ptr<Mpsse> engine(uint32_t type, std::shared_ptr<TargetWire> wire = nullptr) {
  auto m = std::make_unique<Mpsse>(type, std::move(wire));
  m->set_mode(true, 0x6B);
  return m;
}

// ---------------------------------------------------------------------------------------
// Command set

// Write-and-read forms in loopback. A read on the other edge than the write, or on the
// falling edge with a -ve writer, gets the bits as written; with both on the rising edge
// each bit is sampled before the writer changes it, so the read lags one bit behind and
// starts with the level TDI had (here high, from the pin command).
TEST(MpsseEmulator, LoopbackByteShiftsEveryEdgeAndOrder) {
  struct Case {
    uint8_t op;
    Bytes expect;
  } cases[] = {
      {0x31, {0x81, 0x3C}},  // -ve out, +ve in, MSB
      {0x34, {0x81, 0x3C}},  // +ve out, -ve in, MSB
      {0x35, {0x81, 0x3C}},  // -ve out, -ve in, MSB
      {0x30, {0xC0, 0x9E}},  // +ve both, MSB: 1, then 0x813C shifted right by one
      {0x39, {0x81, 0x3C}},  // -ve out, +ve in, LSB
      {0x3C, {0x81, 0x3C}},
      {0x3D, {0x81, 0x3C}},
      {0x38, {0x03, 0x79}},  // +ve both, LSB: 1, then 0x3C81 shifted up by one (LSB first)
  };
  for (const Case& c : cases) {
    auto m = engine(6);
    Bytes r = run(*m, {0x80, 0x02, 0x6B, 0x84, c.op, 0x01, 0x00, 0x81, 0x3C});
    EXPECT_EQ(r, c.expect) << "op " << std::hex << int(c.op);
  }
}

// Bit forms: LSB-first reads fill the byte from the top, MSB-first ones from the bottom;
// write-only forms answer nothing and leave the last bit on TDI.
TEST(MpsseEmulator, BitShiftsAndReadOnlyForms) {
  auto m = engine(6);
  EXPECT_EQ(run(*m, {0x84, 0x3B, 0x02, 0x05}), Bytes{0xA0});        // 3 bits 1,0,1 -> bits 5-7
  EXPECT_EQ(run(*m, {0x33, 0x02, 0xA0}), Bytes{0x05});              // MSB: bits 7,6,5 -> 2,1,0
  EXPECT_EQ(run(*m, {0x3F, 0x07, 0x5A}), Bytes{0x5A});              // all 8 bits, -ve/-ve
  EXPECT_TRUE(run(*m, {0x1B, 0x00, 0x01}).empty());                 // one bit out: TDI = 1
  EXPECT_EQ(run(*m, {0x81}), Bytes{0x96});  // TDI high, other outputs low, inputs pulled up
  EXPECT_EQ(run(*m, {0x28, 0x01, 0x00, 0x2A, 0x03}), (Bytes{0xFF, 0xFF, 0xF0}));
  EXPECT_TRUE(run(*m, {0x19, 0x00, 0x00, 0x00}).empty());           // byte out ends on a 0
  EXPECT_EQ(run(*m, {0x2C, 0x00, 0x00, 0x26, 0x01, 0x22, 0x07}), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(m->cycles(), 3u + 3 + 8 + 1 + 16 + 4 + 8 + 8 + 2 + 8);
}

// TMS shifting: bit 7 holds TDI for the whole command, the TMS pin ends on the last bit,
// and a read captures TDO (here TDI through the loopback) LSB first into the top bits.
TEST(MpsseEmulator, TmsShiftWithRead) {
  auto m = engine(6);
  EXPECT_EQ(run(*m, {0x84, 0x6B, 0x02, 0x87}), Bytes{0xE0});  // TDI 1, three samples
  EXPECT_EQ(m->low_value() & 0x0A, 0x0A);                     // TDI 1, TMS 1 (bit 2 of 0x87)
  EXPECT_EQ(run(*m, {0x6F, 0x04, 0x0F}), Bytes{0x00});        // TDI 0 for five samples
  EXPECT_EQ(m->low_value() & 0x0A, 0x00);                     // TMS ends on bit 4 = 0
  EXPECT_TRUE(run(*m, {0x4A, 0x00, 0x01}).empty());
  EXPECT_EQ(m->low_value() & 0x08, 0x08);
}

TEST(MpsseEmulator, PinsAndSelectLine) {
  auto m6 = engine(6);
  EXPECT_TRUE(run(*m6, {0x80, 0xF2, 0x6B, 0x82, 0x02, 0x03}).empty());
  EXPECT_EQ(m6->low_value(), 0xF2);
  EXPECT_EQ(m6->low_dir(), 0x6B);
  EXPECT_EQ(m6->high_value(), 0x02);
  EXPECT_FALSE(m6->select_jtag());  // ACBUS0 low: SWD
  // Inputs read high, outputs their value (ADBUS2 with no board: pulled up).
  EXPECT_EQ(run(*m6, {0x81, 0x83}), (Bytes{0xF6, 0xFE}));
  run(*m6, {0x82, 0x03, 0x03});
  EXPECT_TRUE(m6->select_jtag());
  ASSERT_EQ(m6->pin_log().size(), 3u);
  EXPECT_EQ(m6->pin_log()[2].cmd, 0x82);

  auto m4 = engine(4);  // the other types select with GPIOL3
  run(*m4, {0x80, 0x72, 0xEB});
  EXPECT_FALSE(m4->select_jtag());
  run(*m4, {0x80, 0xF2, 0xEB});
  EXPECT_TRUE(m4->select_jtag());
}

TEST(MpsseEmulator, ClockDivisorAndDivideBy5) {
  auto m6 = engine(6);
  EXPECT_TRUE(m6->divide_by_5());  // high-speed parts start on the 12 MHz clock
  EXPECT_TRUE(run(*m6, {0x8A, 0x86, 0x1D, 0x00}).empty());
  EXPECT_EQ(m6->divisor(), 29);
  EXPECT_FALSE(m6->divide_by_5());
  EXPECT_EQ(m6->clock_hz(), 1000000u);
  run(*m6, {0x8B, 0x86, 0x3B, 0x00});
  EXPECT_EQ(m6->clock_hz(), 100000u);

  auto m4 = engine(4);
  EXPECT_TRUE(run(*m4, {0x86, 0x01, 0x00}).empty());
  EXPECT_EQ(m4->clock_hz(), 3000000u);
  // The full-speed part has no clock-mode or clock-only commands.
  EXPECT_EQ(run(*m4, {0x8A, 0x8F, 0x8E}), (Bytes{0xFA, 0x8A, 0xFA, 0x8F, 0xFA, 0x8E}));
}

TEST(MpsseEmulator, BadCommandsAndSplitCommands) {
  auto m = engine(8);
  EXPECT_EQ(run(*m, {0xAA, 0x88, 0x00, 0x97, 0x81}), (Bytes{0xFA, 0xAA, 0xFA, 0x88, 0xFA, 0x00, 0xFA, 0x97, 0x94}));
  // A command split over writes waits for its last byte.
  EXPECT_TRUE(run(*m, {0x84, 0x39, 0x01}).empty());
  EXPECT_TRUE(run(*m, {0x00, 0x55}).empty());
  EXPECT_EQ(m->pending_tx(), 4u);
  EXPECT_EQ(run(*m, {0xAA}), (Bytes{0x55, 0xAA}));
  EXPECT_EQ(run(*m, {0x8F, 0x01, 0x00, 0x8E, 0x02}), Bytes{});
  EXPECT_EQ(m->cycles(), 16u + 16 + 3);
  // Outside MPSSE mode nothing is executed.
  m->set_mode(false, 0);
  EXPECT_TRUE(run(*m, {0xAA}).empty());
}

// ---------------------------------------------------------------------------------------
// On a board

nlohmann::json board_json() {
  return nlohmann::json::parse(R"({"targets": [{
    "name": "b",
    "jtag": [{"kind": "arm", "idcode": "0x4BA00477"}, {"kind": "tap", "idcode": "0x10000001"}],
    "aps": [{"kind": "ahb-ap", "idr": "0x24770011", "base": "0xE00FF003"}],
    "memory": [{"kind": "flash", "base": 0, "size": "64K", "backing_file": "none"},
               {"kind": "ram", "base": "0x20000000", "size": "64K"}]}]})");
}

// The probe side of the SWD framing, as byte sequences on a type-6 device.
struct SwdHost {
  Mpsse& m;
  Bytes tms(bool high) { return {0x80, uint8_t(high ? 0xFA : 0xF2), 0x6B}; }
  static uint8_t request(bool ap, bool read, uint8_t a) {
    bool a2 = a & 4, a3 = a & 8;
    bool par = ap ^ read ^ a2 ^ a3;
    return uint8_t(0x81 | (ap << 6) | (read << 5) | (a2 << 4) | (a3 << 3) | (par << 2));
  }
  void connect() {
    Bytes c = {0x82, 0x02, 0x03};  // select low (SWD), GPIOH1 high
    Bytes t = tms(false);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x19, 0x08, 0x00});
    c.insert(c.end(), 9, 0xFF);  // released line: the pull-up's ones
    t = tms(true);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x19, 0x01, 0x00, 0x9E, 0xE7, 0x19, 0x06, 0x00});
    c.insert(c.end(), 7, 0xFF);
    c.insert(c.end(), {0x13, 0x07, 0x00});
    EXPECT_TRUE(run(m, c).empty());
  }
  // Returns the six reply bytes: ACK, four data bytes, parity.
  Bytes read(bool ap, uint8_t a) {
    Bytes c = tms(true);
    c.insert(c.end(), {0x13, 0x07, request(ap, true, a)});
    Bytes t = tms(false);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x26, 0x02, 0x2C, 0x03, 0x00, 0x26, 0x02, 0x87});
    t = tms(true);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x19, 0x03, 0x00, 0, 0, 0, 0});
    return run(m, c);
  }
  // DP register 0 the way the probe code reads it: three clocks in place of the ACK.
  Bytes read_dpidr_without_ack() {
    Bytes c = tms(true);
    c.insert(c.end(), {0x13, 0x07, request(false, true, 0)});
    Bytes t = tms(false);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x13, 0x02, 0x00, 0x2C, 0x03, 0x00, 0x26, 0x02, 0x87});
    t = tms(true);
    c.insert(c.end(), t.begin(), t.end());
    c.insert(c.end(), {0x19, 0x03, 0x00, 0, 0, 0, 0});
    return run(m, c);
  }
  uint32_t value(const Bytes& r) { return r[1] | r[2] << 8 | r[3] << 16 | uint32_t(r[4]) << 24; }
  void write(bool ap, uint8_t a, uint32_t v) {
    Bytes c = tms(true);
    if (!ap && a == 4) c.insert(c.end(), {0x13, 0x07, 0x00});
    c.insert(c.end(), {0x13, 0x07, request(ap, false, a), 0x4B, 0x04, 0x10, 0x19, 0x07, 0x00});
    c.insert(c.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24),
                       uint8_t(__builtin_parity(v)), 0, 0, 0});
    EXPECT_TRUE(run(m, c).empty());
  }
};

class MpsseOnBoard : public ::testing::Test {
 protected:
  std::unique_ptr<simtarget::Bench> bench = simtarget::Bench::from_json(board_json());
  simtarget::Target& t = bench->at(0);
  std::unique_ptr<Mpsse> m = engine(6, std::make_shared<TargetWire>(&t));
  SwdHost swd{*m};
};

TEST_F(MpsseOnBoard, SwdDpidrAndRamWordThroughThePins) {
  swd.connect();
  EXPECT_EQ(swd.read_dpidr_without_ack(), (Bytes{0x77, 0x14, 0xA0, 0x2B, 0x03}));
  Bytes r = swd.read(false, 0);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0] & 7, 4);  // OK, first ACK bit in bit 2
  EXPECT_EQ(swd.value(r), 0x2BA01477u);
  EXPECT_EQ(r[5], 0x03);  // parity 0 in bit 2, then turnaround and the released cycle

  swd.write(false, 4, 0x50000F00);  // power-up
  r = swd.read(false, 4);
  EXPECT_EQ(swd.value(r) & 0xF0000000u, 0xF0000000u);
  swd.write(false, 8, 0);
  swd.write(true, 0, 0x23000012);
  swd.write(true, 4, 0x20000100);
  swd.write(true, 0xC, 0xCAFEF00D);
  uint8_t mem[4] = {};
  ASSERT_TRUE(t.peek(0x20000100, mem, 4));
  EXPECT_EQ(mem[0] | mem[1] << 8 | mem[2] << 16 | uint32_t(mem[3]) << 24, 0xCAFEF00Du);

  ASSERT_TRUE(t.poke(0x20000104, (const uint8_t*)"\x78\x56\x34\x12", 4));
  swd.write(true, 4, 0x20000104);
  r = swd.read(true, 0xC);  // posted: the AP read starts here
  EXPECT_EQ(r[0] & 7, 4);
  r = swd.read(false, 0xC);  // RDBUFF
  EXPECT_EQ(swd.value(r), 0x12345678u);
  EXPECT_EQ((r[5] >> 2) & 1, __builtin_parity(0x12345678u));
}

// A request with bad parity and a target that does not answer both leave the line to
// the pull-up: the ACK reads 0b111. The first keeps the target deaf until a line reset.
TEST_F(MpsseOnBoard, SwdNoAckForBadParityOrSilentTarget) {
  swd.connect();
  EXPECT_EQ(swd.read(false, 0)[0] & 7, 4);
  Bytes c = swd.tms(true);
  c.insert(c.end(), {0x13, 0x07, uint8_t(SwdHost::request(false, true, 0) ^ 0x04)});
  Bytes low = swd.tms(false);
  c.insert(c.end(), low.begin(), low.end());
  c.insert(c.end(), {0x26, 0x02, 0x2C, 0x03, 0x00, 0x26, 0x02});
  Bytes r = run(*m, c);
  EXPECT_EQ(r, (Bytes{0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}));
  EXPECT_EQ(swd.read(false, 0)[0] & 7, 7);  // still deaf
  swd.connect();
  EXPECT_EQ(swd.read(false, 0)[0] & 7, 4);

  t.set_fault_plan(nlohmann::json{{"unpowered", true}});
  r = swd.read(false, 0);
  EXPECT_EQ(r[0] & 7, 7);
  EXPECT_EQ(swd.value(r), 0xFFFFFFFFu);
}

// The JTAG chain through TCK/TMS/TDI/TDO: Test-Logic-Reset, Shift-DR, and the two IDCODEs
// come out LSB first (the TAP nearest TDO first), then the ones shifted in.
TEST_F(MpsseOnBoard, JtagIdcodeScanOfTwoTaps) {
  Bytes c = {0x82, 0x03, 0x03, 0x80, 0xFA, 0x6B, 0x4B, 0x04, 0x1F, 0x4B, 0x03, 0x02,
             0x39, 0x0B, 0x00};
  c.insert(c.end(), 12, 0xFF);
  Bytes r = run(*m, c);
  EXPECT_EQ(r, (Bytes{0x77, 0x04, 0xA0, 0x4B, 0x01, 0x00, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The same read on the +ve edge commands (read-only 0x28, then a closing 0x6B).
  r = run(*m, {0x4B, 0x04, 0x1F, 0x4B, 0x03, 0x02, 0x28, 0x02, 0x00, 0x2A, 0x06, 0x6B, 0x00, 0x01});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0] | r[1] << 8 | r[2] << 16 | uint32_t((r[3] >> 1) | (r[4] & 0x80)) << 24, 0x4BA00477u);
}

// From SWD to JTAG the way the probe code switches (released line, then the switch
// sequence, then the select line high): DPACC scans then reach the same DP, powered up
// over SWD, through the two-TAP chain. The first scan posts the CTRL/STAT read, the
// second returns it.
TEST_F(MpsseOnBoard, SwdThenJtagDpaccReadsTheSameDp) {
  swd.connect();
  ASSERT_EQ(swd.read(false, 0)[0] & 7, 4);
  swd.write(false, 4, 0x50000F00);
  Bytes c = swd.tms(false);
  c.insert(c.end(), {0x19, 0x08, 0x00});
  c.insert(c.end(), 9, 0xFF);
  Bytes high = swd.tms(true);
  c.insert(c.end(), high.begin(), high.end());
  c.insert(c.end(), {0x19, 0x01, 0x00, 0x3C, 0xE7, 0x82, 0x03, 0x03, 0x4B, 0x04, 0x1F,
                     0x4B, 0x04, 0x06, 0x1B, 0x07, 0xFA, 0x4B, 0x02, 0x83});  // DPACC, BYPASS
  EXPECT_TRUE(run(*m, c).empty());
  EXPECT_TRUE(m->select_jtag());
  // RnW 1, A 0x4, 32 bits, the bypass bit of the other TAP with the move to Idle.
  const Bytes scan = {0x4B, 0x02, 0x01, 0x3B, 0x02, 0x03, 0x39, 0x02, 0x00, 0, 0, 0,
                      0x3B, 0x07, 0x00, 0x6B, 0x02, 0x03};
  run(*m, scan);
  Bytes r = run(*m, scan);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0] >> 5, 2);  // OK/FAULT response of a JTAG-DP
  uint32_t v = r[1] | r[2] << 8 | r[3] << 16 | uint32_t(r[4]) << 24;
  EXPECT_EQ(v & 0xF0000F00u, 0xF0000F00u);
}

}  // namespace

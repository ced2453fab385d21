// The bench's MPSSE: the command processor of an FTDI-style high-speed USB bridge as FTDI
// publishes it, clocked edge by edge onto a simulated board. Hosts write command bytes
// (D2XX Write) and read back what the read commands captured (D2XX Read); the pins reach
// the board's JTAG chain or its SWD line through TargetWire.
//
// Pins (low byte ADBUS0-7, high byte ACBUS0-7):
//   ADBUS0 TCK/SWCLK, ADBUS1 TDI and SWDIO out, ADBUS2 TDO and SWDIO in, ADBUS3 TMS;
//   in SWD the probe drives SWDIO (with the ADBUS1 level) while ADBUS3 is high and
//   releases it (the line is pulled up) while ADBUS3 is low. ADBUS6 GPIOL2.
//   Select line: ACBUS0 on device type 6, else ADBUS7 (GPIOL3); high selects JTAG (TCK
//   clocks the TAP chain), low selects SWD (TCK clocks the SWD line). ACBUS1 GPIOH1.
//   Pins configured as inputs read as pulled up, except ADBUS2, which reads the board.
//
// Edges. A clock cycle is a rising edge followed by a falling edge (TCK idles low). At
// each edge everything that samples sees the levels from before the edge, then whatever
// changes on that edge changes. The host's -ve writers present their first bit when the
// command starts and the next one on each falling edge; +ve writers change on rising
// edges. The board samples TMS/TDI/SWDIO on rising edges; a TAP changes TDO on falling
// edges; an SWD target changes SWDIO on rising edges.
//
// SWD framing that follows from this (one turnaround cycle, host reads on -ve edges):
//   read:  8 request bits (0x13 0x07 req, SWDIO driven), then ADBUS3 low; the first three
//          bits captured after the request are ACK[0..2] (0x26 0x02, the turnaround is
//          the half cycle before the first falling edge); 32 data bits (0x2C 0x03 0x00);
//          the first of the next three captured bits is the parity, the other two are the
//          turnaround and a released idle cycle, after which the host drives again.
//   write: 8 request bits, then five TMS clocks (0x4B 0x04 0x10): four with ADBUS3 low
//          (turnaround and ACK, driven by the target) and one with ADBUS3 high
//          (turnaround back to the host); then 32 data bits and the parity (0x19 ...).
// A request with bad parity, stop or park bits, or a target that does not answer, gives
// no ACK: the line stays pulled up and reads 1s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace simtarget {
class Target;
}

namespace simd2xx {

// The wires between one board and the probes clocking it: its TAP chain and its SWD line.
// The board's SWD line model is clocked one cycle per rising edge (a released line
// reaches it as the pull-up's 1); a host sample on a falling edge sees what the target
// put on the line at the rising edge before it, so a cycle the target owns is clocked
// ahead at that falling edge and handed to the next rising edge. Shared by every probe
// wired to the same board.
class TargetWire {
 public:
  explicit TargetWire(simtarget::Target* t) : target_(t) {}
  simtarget::Target* target() const { return target_; }
  // A rising edge in JTAG: returns TDO as it was before the edge.
  bool jtag_rise(bool tms, bool tdi);
  // A rising edge in SWD: drives is whether the probe drives SWDIO (with bit). Returns the
  // line level before the edge (what a +ve sampler sees).
  bool swd_rise(bool drives, bool bit);
  // The line level after the latest rising edge (what a -ve sampler sees).
  bool swd_fall_sample(bool drives, bool bit);
  // Forget a cycle clocked ahead for a falling-edge sample (the probe left SWD).
  void drop_lookahead() {
    std::lock_guard<std::mutex> g(mu_);
    lookahead_valid_ = false;
  }

 private:
  simtarget::Target* target_;
  std::mutex mu_;
  bool lookahead_valid_ = false;
  bool lookahead_level_ = true;
};

class Mpsse {
 public:
  // device_type: the D2XX node type (4, 6 or 8); 6 and 8 are the high-speed parts with
  // the 60 MHz clock and the 0x8A/0x8B/0x8E/0x8F commands. wire may be null (no board).
  Mpsse(uint32_t device_type, std::shared_ptr<TargetWire> wire);

  // Leaves or enters MPSSE mode (D2XX SetBitMode 2 or 0); entering resets the engine,
  // with mask as the low-byte direction.
  void set_mode(bool mpsse, uint8_t mask);
  bool mpsse_mode() const { return mpsse_; }
  // Command bytes from the host. An incomplete command waits for the rest.
  void write(const uint8_t* data, size_t len);
  // Reply bytes captured so far.
  size_t available() const { return rx_.size(); }
  size_t read(uint8_t* buf, size_t max);
  void purge_rx() { rx_.clear(); }
  void purge_tx() { in_.clear(); }
  size_t pending_tx() const { return in_.size(); }

  // ---- recorded state ----
  uint8_t low_value() const { return low_value_; }
  uint8_t low_dir() const { return low_dir_; }
  uint8_t high_value() const { return high_value_; }
  uint8_t high_dir() const { return high_dir_; }
  bool select_jtag() const;  // select line high
  uint16_t divisor() const { return divisor_; }
  bool divide_by_5() const { return div5_; }
  bool loopback() const { return loopback_; }
  uint32_t clock_hz() const;
  uint64_t cycles() const { return cycles_; }
  // Pin commands in the order executed (command byte, value, direction), newest 1024.
  struct PinWrite {
    uint8_t cmd, value, dir;
  };
  const std::deque<PinWrite>& pin_log() const { return pin_log_; }

 private:
  size_t command_length(const uint8_t* p, size_t avail) const;
  void execute(const uint8_t* p);
  void shift(uint8_t op, size_t nbits, const uint8_t* out);
  void tms_shift(uint8_t op, unsigned nbits, uint8_t data);
  void clocks(uint64_t n);
  void set_pins(uint8_t cmd, uint8_t value, uint8_t dir);
  bool rise();
  bool fall_sample();
  bool tdi() const { return (low_dir_ & 2) ? (low_value_ & 2) : true; }
  bool tms() const { return (low_dir_ & 8) ? (low_value_ & 8) : true; }
  bool drives_swdio() const { return (low_dir_ & 8) && (low_value_ & 8) && (low_dir_ & 2); }
  bool tck_out() const { return low_dir_ & 1; }
  void set_bit(uint8_t mask, bool v) { low_value_ = v ? (low_value_ | mask) : (low_value_ & ~mask); }
  bool high_speed() const { return type_ == 6 || type_ == 8; }

  uint32_t type_;
  std::shared_ptr<TargetWire> wire_;
  bool mpsse_ = false;
  std::vector<uint8_t> in_;
  std::deque<uint8_t> rx_;
  uint8_t low_value_ = 0, low_dir_ = 0, high_value_ = 0, high_dir_ = 0;
  bool line_ = true;  // ADBUS2 as the board drives it
  uint16_t divisor_ = 0;
  bool div5_ = false;
  bool loopback_ = false;
  uint64_t cycles_ = 0;
  std::deque<PinWrite> pin_log_;
};

}  // namespace simd2xx

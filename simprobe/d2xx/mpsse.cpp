// The MPSSE command processor and its clock: every command byte decoded as FTDI publishes
// it, every clock cycle split into its two edges and carried to the board (see mpsse.h
// for the pins, the edge rules and the SWD framing they give).
#include "simprobe/d2xx/mpsse.h"

#include "simprobe/target/sim_target.h"

namespace simd2xx {

namespace {
constexpr uint8_t kBadCommand = 0xFA;
}  // namespace

// ---------------------------------------------------------------------------------------
// The wires of one board

bool TargetWire::jtag_rise(bool tms, bool tdi) {
  std::lock_guard<std::mutex> g(mu_);
  lookahead_valid_ = false;
  return target_->jtag_clock(tms, tdi);
}

bool TargetWire::swd_rise(bool drives, bool bit) {
  std::lock_guard<std::mutex> g(mu_);
  if (lookahead_valid_) {
    lookahead_valid_ = false;
    return lookahead_level_;
  }
  return target_->swd_cycle(drives, bit);
}

bool TargetWire::swd_fall_sample(bool drives, bool bit) {
  std::lock_guard<std::mutex> g(mu_);
  if (lookahead_valid_) return lookahead_level_;
  if (!target_->swd_target_drives()) return drives ? bit : true;
  // The target changed the line at the rising edge just passed: that is the board's next
  // cycle, which no host input can change, so it is clocked now and kept for that edge.
  lookahead_level_ = target_->swd_cycle(false, false);
  lookahead_valid_ = true;
  return lookahead_level_;
}

// ---------------------------------------------------------------------------------------
// The command processor

Mpsse::Mpsse(uint32_t device_type, std::shared_ptr<TargetWire> wire)
    : type_(device_type), wire_(std::move(wire)) {}

void Mpsse::set_mode(bool mpsse, uint8_t mask) {
  mpsse_ = mpsse;
  in_.clear();
  if (!mpsse) return;
  low_value_ = 0;
  low_dir_ = mask;
  high_value_ = 0;
  high_dir_ = 0;
  divisor_ = 0;
  div5_ = high_speed();  // the high-speed parts start on the 12 MHz compatible clock
  loopback_ = false;
  if (wire_) wire_->drop_lookahead();
}

bool Mpsse::select_jtag() const {
  if (type_ == 6) return (high_dir_ & 1) ? (high_value_ & 1) : true;
  return (low_dir_ & 0x80) ? (low_value_ & 0x80) : true;
}

uint32_t Mpsse::clock_hz() const {
  uint32_t base = (high_speed() && !div5_) ? 60000000u : 12000000u;
  return base / ((1u + divisor_) * 2u);
}

size_t Mpsse::read(uint8_t* buf, size_t max) {
  size_t n = 0;
  while (n < max && !rx_.empty()) {
    buf[n++] = rx_.front();
    rx_.pop_front();
  }
  return n;
}

void Mpsse::write(const uint8_t* data, size_t len) {
  if (!mpsse_) return;  // outside MPSSE mode the bytes leave on the serial line
  in_.insert(in_.end(), data, data + len);
  size_t pos = 0;
  while (pos < in_.size()) {
    size_t n = command_length(in_.data() + pos, in_.size() - pos);
    if (n == 0) break;
    execute(in_.data() + pos);
    pos += n;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
}

// Bytes of the whole command at p, or 0 while it is incomplete.
size_t Mpsse::command_length(const uint8_t* p, size_t avail) const {
  uint8_t op = p[0];
  size_t n = 1;
  if (op >= 0x10 && op <= 0x3F) {
    bool write = op & 0x10;
    if (op & 2) {
      n = write ? 3 : 2;
    } else {
      if (avail < 3) return 0;
      size_t count = size_t(p[1] | (p[2] << 8)) + 1;
      n = 3 + (write ? count : 0);
    }
  } else {
    switch (op) {
      case 0x4A: case 0x4B: case 0x6A: case 0x6B: case 0x6E: case 0x6F:
      case 0x80: case 0x82: case 0x86:
        n = 3;
        break;
      case 0x8E:
        n = high_speed() ? 2 : 1;
        break;
      case 0x8F:
        n = high_speed() ? 3 : 1;
        break;
      default:
        n = 1;
        break;
    }
  }
  return avail >= n ? n : 0;
}

void Mpsse::execute(const uint8_t* p) {
  uint8_t op = p[0];
  if (op >= 0x10 && op <= 0x3F) {
    if (op & 2)
      shift(op, size_t(p[1] & 7) + 1, (op & 0x10) ? p + 2 : nullptr);
    else
      shift(op, (size_t(p[1] | (p[2] << 8)) + 1) * 8, (op & 0x10) ? p + 3 : nullptr);
    return;
  }
  switch (op) {
    case 0x4A: case 0x4B: case 0x6A: case 0x6B: case 0x6E: case 0x6F:
      tms_shift(op, (p[1] & 7) + 1u, p[2]);
      return;
    case 0x80:
    case 0x82:
      set_pins(op, p[1], p[2]);
      return;
    case 0x81: {
      uint8_t v = low_value_ & low_dir_;
      uint8_t in = uint8_t(~low_dir_);
      uint8_t ext = uint8_t(0xFB | (line_ ? 4 : 0));
      rx_.push_back(uint8_t(v | (ext & in)));
      return;
    }
    case 0x83:
      rx_.push_back(uint8_t((high_value_ & high_dir_) | uint8_t(~high_dir_)));
      return;
    case 0x84:
      loopback_ = true;
      return;
    case 0x85:
      loopback_ = false;
      return;
    case 0x86:
      divisor_ = uint16_t(p[1] | (p[2] << 8));
      return;
    case 0x87:  // send immediate: replies are always passed on at once here
      return;
    default:
      break;
  }
  if (high_speed()) {
    switch (op) {
      case 0x8A: div5_ = false; return;
      case 0x8B: div5_ = true; return;
      case 0x8E: clocks(uint64_t(p[1] & 7) + 1); return;
      case 0x8F: clocks((uint64_t(p[1] | (p[2] << 8)) + 1) * 8); return;
      default: break;
    }
  }
  rx_.push_back(kBadCommand);
  rx_.push_back(op);
}

void Mpsse::set_pins(uint8_t cmd, uint8_t value, uint8_t dir) {
  bool was_jtag = select_jtag();
  if (cmd == 0x80) {
    low_value_ = value;
    low_dir_ = dir;
  } else {
    high_value_ = value;
    high_dir_ = dir;
  }
  if (wire_ && was_jtag != select_jtag()) wire_->drop_lookahead();
  pin_log_.push_back({cmd, value, dir});
  if (pin_log_.size() > 1024) pin_log_.pop_front();
}

// Rising edge: the board samples the pins; returns what a +ve sampler sees on ADBUS2.
bool Mpsse::rise() {
  ++cycles_;
  if (wire_ && tck_out()) {
    line_ = select_jtag() ? wire_->jtag_rise(tms(), tdi()) : wire_->swd_rise(drives_swdio(), tdi());
  } else if (!wire_) {
    line_ = true;
  }
  if (loopback_) return tdi();
  return (low_dir_ & 4) ? (low_value_ & 4) : line_;
}

// Falling edge: what a -ve sampler sees on ADBUS2.
bool Mpsse::fall_sample() {
  if (loopback_) return tdi();
  if (low_dir_ & 4) return low_value_ & 4;
  if (wire_ && tck_out() && !select_jtag()) line_ = wire_->swd_fall_sample(drives_swdio(), tdi());
  return line_;  // a TAP changes TDO only as this edge passes
}

// Data shifting, ops 0x10-0x3F: bit 0 -ve write, bit 1 bit mode, bit 2 -ve read, bit 3
// LSB first, bit 4 write TDI, bit 5 read TDO. Reads shift into a byte register: LSB
// first from the top (after n bits the first one is bit 8-n), MSB first from the bottom.
void Mpsse::shift(uint8_t op, size_t nbits, const uint8_t* out) {
  const bool lsb = op & 8, wneg = op & 1, rneg = op & 4, rd = op & 0x20, bitmode = op & 2;
  auto out_bit = [&](size_t i) {
    uint8_t byte = out[bitmode ? 0 : i / 8];
    unsigned k = unsigned(i % 8);
    return bool((byte >> (lsb ? k : 7 - k)) & 1);
  };
  uint8_t acc = 0;
  size_t in_byte = 0;
  auto capture = [&](bool b) {
    acc = lsb ? uint8_t((acc >> 1) | (b ? 0x80 : 0)) : uint8_t((acc << 1) | (b ? 1 : 0));
    if (!bitmode && ++in_byte == 8) {
      rx_.push_back(acc);
      acc = 0;
      in_byte = 0;
    }
  };
  if (out && wneg) set_bit(2, out_bit(0));
  for (size_t i = 0; i < nbits; ++i) {
    bool s = rise();
    if (rd && !rneg) capture(s);
    if (out && !wneg) set_bit(2, out_bit(i));
    if (rd && rneg) capture(fall_sample());
    if (out && wneg && i + 1 < nbits) set_bit(2, out_bit(i + 1));
  }
  if (rd && bitmode) rx_.push_back(acc);
}

// TMS shifting: bits 0-6 of data go out on TMS, LSB first; bit 7 is put on TDI before
// the first clock and held. With a read, TDO is captured as in an LSB-first bit read.
void Mpsse::tms_shift(uint8_t op, unsigned nbits, uint8_t data) {
  const bool wneg = op & 1, rneg = op & 4, rd = op & 0x20;
  uint8_t acc = 0;
  auto capture = [&](bool b) { acc = uint8_t((acc >> 1) | (b ? 0x80 : 0)); };
  set_bit(2, data & 0x80);
  if (wneg) set_bit(8, data & 1);
  for (unsigned i = 0; i < nbits; ++i) {
    bool s = rise();
    if (rd && !rneg) capture(s);
    if (!wneg) set_bit(8, (data >> i) & 1);
    if (rd && rneg) capture(fall_sample());
    if (wneg && i + 1 < nbits) set_bit(8, (data >> (i + 1)) & 1);
  }
  if (rd) rx_.push_back(acc);
}

// Clocks without data (0x8E, 0x8F): the data pins hold their levels.
void Mpsse::clocks(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) rise();
}

}  // namespace simd2xx

// A CRC engine ("kind": "crc-engine"): 0x0 mode (bits 1:0 polynomial 0 CCITT-16, 1
// CRC-16, 2 CRC-32; bit 2 input bit reversal, 3 input complement, 4 output bit
// reversal, 5 output complement), 0x4 seed (a write restarts the sum), 0x8 data (byte,
// halfword and word writes feed their bytes in memory order) and sum. It computes only
// while its clock is on: bit 16 of the system register at 0x4000000C. Mode 0x36 with seed
// 0xFFFFFFFF gives the CRC-32 of IEEE 802.3.
#include "devices.h"

namespace simtarget {

namespace {

constexpr uint32_t kClockReg = 0x4000000C, kClockBit = 1u << 16;

uint32_t reflect(uint32_t v, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i)
    if (v & (1u << i)) r |= 1u << (bits - 1 - i);
  return r;
}

class CrcEngine : public BoardDevice {
 public:
  CrcEngine(const DeviceConfig& cfg, const DeviceHost& host) : cfg_(cfg), host_(host) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return device_span(cfg_.kind); }

  void reset() override { mode_ = seed_ = sum_ = 0; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    switch (off) {
      case 0x0: *value = mode_; break;
      case 0x4: *value = seed_; break;
      case 0x8: *value = result(); break;
      default: *value = 0;
    }
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (off == 0x0) {
      mode_ = value & 0x3F;
    } else if (off == 0x4) {
      seed_ = value;
      sum_ = value & mask();
    } else if (off == 0x8 && clock_on()) {
      for (unsigned i = 0; i < size; ++i) feed(uint8_t(value >> (8 * i)));
    }
    return true;
  }

 private:
  unsigned width() const { return (mode_ & 3) == 2 ? 32 : 16; }
  uint32_t mask() const { return width() == 32 ? 0xFFFFFFFFu : 0xFFFFu; }
  uint32_t poly() const { return (mode_ & 3) == 2 ? 0x04C11DB7u : (mode_ & 3) == 1 ? 0x8005u : 0x1021u; }

  bool clock_on() const {
    uint8_t b[4];
    if (!host_.read_mem || !host_.read_mem(kClockReg, b, 4)) return false;
    return (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) & kClockBit;
  }

  void feed(uint8_t b) {
    if (mode_ & 8) b = uint8_t(~b);
    if (mode_ & 4) b = uint8_t(reflect(b, 8));
    const unsigned w = width();
    const uint32_t top = 1u << (w - 1);
    sum_ ^= uint32_t(b) << (w - 8);
    for (int i = 0; i < 8; ++i) sum_ = ((sum_ & top) ? (sum_ << 1) ^ poly() : sum_ << 1) & mask();
  }

  uint32_t result() const {
    uint32_t v = sum_;
    if (mode_ & 0x10) v = reflect(v, width());
    if (mode_ & 0x20) v ^= mask();
    return v;
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  uint32_t mode_ = 0, seed_ = 0, sum_ = 0;
};

}  // namespace

std::shared_ptr<BoardDevice> make_crc_engine(const DeviceConfig& cfg, const DeviceHost& host) {
  return std::make_shared<CrcEngine>(cfg, host);
}

}  // namespace simtarget

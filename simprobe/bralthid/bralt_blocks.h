// Encoders of the analog sample blocks a trace and power probe sends: one function per
// layout, each giving the payload (without type and length) of one block. The bench probe
// builds its replies with them, and decoder tests build their blocks with the same code,
// so that a block on the wire and a block in a test are made alike.
//
// Layouts (little-endian; t32 = probe time in microseconds, low 32 bits):
//   DATA12       t32, [4] source << 4 | low nibble of sample 0, 12-bit samples packed
//   AVEDATA12    source, records {t32, sum u24, min/max as 12-bit pair in 3 bytes}
//   XDATA16      t32, source, u16 samples
//   XDATA16PAIR  t32, source A, source B, u16 pairs (A, B)
//   XAVEDATA16   source, records {t32, W = sum | count bits 8-9 << 30, count low, min, max}
//   XAVEDATA16PAIR  source A, source B, records {t32, W, count low, min A, max A,
//                sum B u32, min B, max B}
//   XTRIGGEREV   records {t32, event u32}
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simbralthid {

enum BlockType : uint8_t {
  NODATA = 30, XNODATA = 32, AVEDATA12 = 94, XAVEDATA16 = 96, XAVEDATA16PAIR = 97,
  DATA12 = 158, XDATA16 = 160, XDATA16PAIR = 161, XTRIGGEREV = 162,
};

// One averaged record: `count` samples summed, with their minimum and maximum.
struct Average {
  uint32_t t32 = 0;
  uint32_t count = 0;
  uint64_t sum = 0;
  uint32_t min = 0, max = 0;
};

struct TriggerEvent {
  uint32_t t32 = 0;
  uint32_t event = 0;
};

// Samples that a DATA12 payload of `payload_len` bytes carries wholly inside itself.
size_t data12_capacity(size_t payload_len);

// DATA12 of exactly data12_capacity(payload_len) samples (12 bits each used); bytes left
// over stay 0. `samples` must hold at least that many.
std::vector<uint8_t> data12(uint32_t t32, uint8_t source, const uint32_t* samples, size_t payload_len);
// AVEDATA12: as many records as `records` holds (sums 24 bits, min/max 12 bits).
std::vector<uint8_t> avedata12(uint8_t source, const std::vector<Average>& records);
std::vector<uint8_t> xdata16(uint32_t t32, uint8_t source, const std::vector<uint16_t>& samples);
std::vector<uint8_t> xdata16pair(uint32_t t32, uint8_t a, uint8_t b, const std::vector<uint16_t>& sa,
                                 const std::vector<uint16_t>& sb);
std::vector<uint8_t> xavedata16(uint8_t source, const std::vector<Average>& records);
std::vector<uint8_t> xavedata16pair(uint8_t a, uint8_t b, const std::vector<Average>& ra,
                                    const std::vector<Average>& rb);
std::vector<uint8_t> xtriggerev(const std::vector<TriggerEvent>& events);

// Appends one framed block (type, u16 length, payload) to `out`.
void append_block(std::vector<uint8_t>* out, uint8_t type, const std::vector<uint8_t>& payload);

}  // namespace simbralthid

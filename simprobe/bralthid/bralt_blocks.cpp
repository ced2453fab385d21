// The sample-block encoders (layouts in bralt_blocks.h).
#include "simprobe/bralthid/bralt_blocks.h"

namespace simbralthid {
namespace {

// The three put helpers write the low byte first and silently drop bits beyond their width. put24
// and put32 build on put16, which keeps just the two low bytes of a wider value: put16 of 0x12345
// appends 45 23.
void put16(std::vector<uint8_t>* v, uint32_t x) {
  v->push_back(static_cast<uint8_t>(x));
  v->push_back(static_cast<uint8_t>(x >> 8));
}
void put24(std::vector<uint8_t>* v, uint32_t x) {
  put16(v, x);
  v->push_back(static_cast<uint8_t>(x >> 16));
}
void put32(std::vector<uint8_t>* v, uint32_t x) {
  put16(v, x);
  put16(v, x >> 16);
}

// t32, W (30-bit sum, count bits 8-9 on top), count low; the fields both averaged layouts
// open their records with.
void put_average_head(std::vector<uint8_t>* v, const Average& r) {
  put32(v, r.t32);
  // The count is split over ten bits, so a count up to 1023 survives. For 300 (0x12C), bits 8-9
  // hold 1 and set 0x40000000 here, and the byte below carries 2C.
  put32(v, static_cast<uint32_t>(r.sum & 0x3FFFFFFF) | ((r.count >> 8) & 3) << 30);
  v->push_back(static_cast<uint8_t>(r.count));
}

}  // namespace

size_t data12_capacity(size_t payload_len) {
  // The 36 bits are the time and the source nibble; the test keeps the unsigned subtraction from
  // wrapping. 63 bytes give (504 - 36) / 12 = 39 samples.
  return payload_len * 8 < 36 ? 0 : (payload_len * 8 - 36) / 12;
}

std::vector<uint8_t> data12(uint32_t t32, uint8_t source, const uint32_t* samples, size_t payload_len) {
  // At least 4 bytes, so that the time always fits, even if the result is then longer than
  // payload_len.
  std::vector<uint8_t> p(payload_len < 4 ? 4 : payload_len, 0);
  p[0] = static_cast<uint8_t>(t32);
  p[1] = static_cast<uint8_t>(t32 >> 8);
  p[2] = static_cast<uint8_t>(t32 >> 16);
  p[3] = static_cast<uint8_t>(t32 >> 24);
  const size_t n = data12_capacity(payload_len);
  if (payload_len > 4) p[4] = static_cast<uint8_t>(source << 4);
  // A capacity of one or more implies at least 6 bytes, so the writes to p[4] and p[5] below stay
  // inside.
  if (n == 0) return p;
  p[4] = static_cast<uint8_t>(source << 4 | (samples[0] & 0x0F));
  p[5] = static_cast<uint8_t>(samples[0] >> 4);
  for (size_t i = 1; i < n; i++) {
    // From sample 1 on, two samples share three bytes and meet in the middle one, so each write
    // there masks in its own nibble and keeps the other's.
    const size_t k = (i - 1) / 2;
    const uint32_t s = samples[i] & 0xFFF;
    if (i % 2 == 1) {  // sample 2k+1: low byte in [6+3k], high nibble in the top of [7+3k]
      p[6 + 3 * k] = static_cast<uint8_t>(s);
      p[7 + 3 * k] = static_cast<uint8_t>((p[7 + 3 * k] & 0x0F) | ((s >> 4) & 0xF0));
    } else {  // sample 2k+2: low nibble in the bottom of [7+3k], the rest in [8+3k]
      p[7 + 3 * k] = static_cast<uint8_t>((p[7 + 3 * k] & 0xF0) | (s & 0x0F));
      p[8 + 3 * k] = static_cast<uint8_t>(s >> 4);
    }
  }
  return p;
}

std::vector<uint8_t> avedata12(uint8_t source, const std::vector<Average>& records) {
  std::vector<uint8_t> p{source};
  for (const Average& r : records) {
    put32(&p, r.t32);
    put24(&p, static_cast<uint32_t>(r.sum));
    const uint32_t mn = r.min & 0xFFF, mx = r.max & 0xFFF;
    p.push_back(static_cast<uint8_t>(mn));
    // Minimum 0x123 and maximum 0x456 become 23 16 45. With time and sum, a record takes 10 bytes.
    p.push_back(static_cast<uint8_t>(((mn >> 4) & 0xF0) | (mx & 0x0F)));
    p.push_back(static_cast<uint8_t>(mx >> 4));
  }
  return p;
}

std::vector<uint8_t> xdata16(uint32_t t32, uint8_t source, const std::vector<uint16_t>& samples) {
  std::vector<uint8_t> p;
  put32(&p, t32);
  p.push_back(source);
  for (uint16_t s : samples) put16(&p, s);
  return p;
}

std::vector<uint8_t> xdata16pair(uint32_t t32, uint8_t a, uint8_t b, const std::vector<uint16_t>& sa,
                                 const std::vector<uint16_t>& sb) {
  std::vector<uint8_t> p;
  put32(&p, t32);
  p.push_back(a);
  p.push_back(b);
  // The shorter list sets the number of pairs; a surplus on either side is dropped.
  for (size_t i = 0; i < sa.size() && i < sb.size(); i++) {
    put16(&p, sa[i]);
    put16(&p, sb[i]);
  }
  return p;
}

std::vector<uint8_t> xavedata16(uint8_t source, const std::vector<Average>& records) {
  std::vector<uint8_t> p{source};
  for (const Average& r : records) {
    put_average_head(&p, r);
    put16(&p, r.min);
    put16(&p, r.max);
  }
  return p;
}

std::vector<uint8_t> xavedata16pair(uint8_t a, uint8_t b, const std::vector<Average>& ra,
                                    const std::vector<Average>& rb) {
  std::vector<uint8_t> p{a, b};
  for (size_t i = 0; i < ra.size() && i < rb.size(); i++) {
    // Time and count are taken from ra alone, so rb[i] must describe the same span of samples.
    put_average_head(&p, ra[i]);
    put16(&p, ra[i].min);
    put16(&p, ra[i].max);
    put32(&p, static_cast<uint32_t>(rb[i].sum));
    put16(&p, rb[i].min);
    put16(&p, rb[i].max);
  }
  return p;
}

std::vector<uint8_t> xtriggerev(const std::vector<TriggerEvent>& events) {
  std::vector<uint8_t> p;
  for (const TriggerEvent& e : events) {
    put32(&p, e.t32);
    put32(&p, e.event);
  }
  return p;
}

void append_block(std::vector<uint8_t>* out, uint8_t type, const std::vector<uint8_t>& payload) {
  out->push_back(type);
  // The length field holds 16 bits, so a payload must not exceed 65535 bytes.
  put16(out, static_cast<uint32_t>(payload.size()));
  out->insert(out->end(), payload.begin(), payload.end());
}

}  // namespace simbralthid

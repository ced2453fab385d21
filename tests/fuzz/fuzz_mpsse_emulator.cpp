// Fuzzes the bench's MPSSE emulator with host command bytes, the outside input it parses.
// Input: a selector byte (bits 0-1: device type 4, 6 or 8; bit 2: pins wired to a board),
// then chunks, each a length byte (1-16) and that many command bytes, written as one
// D2XX Write each so that commands split across writes are exercised too.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "simprobe/d2xx/mpsse.h"
#include "simprobe/target/sim_target.h"

static simtarget::Target* board() {
  static std::unique_ptr<simtarget::Bench> bench = simtarget::Bench::from_text(R"({"targets": [{
    "name": "b", "jtag": [{"kind": "arm"}, {"kind": "tap", "idcode": "0x10000001"}],
    "memory": [{"kind": "ram", "base": "0x20000000", "size": "4K"}]}]})");
  return &bench->at(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t types[4] = {4, 6, 8, 6};
  std::shared_ptr<simd2xx::TargetWire> wire;
  if (data[0] & 4) wire = std::make_shared<simd2xx::TargetWire>(board());
  simd2xx::Mpsse m(types[data[0] & 3], wire);
  m.set_mode(true, 0x6B);
  size_t pos = 1;
  uint8_t sink[64];
  while (pos < size && m.cycles() < (wire ? 100000u : 1000000u)) {
    size_t len = (data[pos++] & 15) + 1;
    if (len > size - pos) len = size - pos;
    m.write(data + pos, len);
    pos += len;
    while (m.available() > 0) m.read(sink, sizeof sink);
  }
  return 0;
}

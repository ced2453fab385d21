// Fuzzes the virtual CMSIS-DAP firmware with host packets, the outside input it parses.
// Input: one selector byte (bit 0: 64-byte HID probe instead of 512-byte bulk; bit 1:
// vendor commands on), then packets, each a length byte followed by that many bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simprobe/cmsisdap/dap_firmware.h"
#include "simprobe/target/sim_target.h"

static simtarget::Target* board() {
  static std::unique_ptr<simtarget::Bench> bench =
      simtarget::Bench::from_file(PELLOW_SOURCE_DIR "/simprobe/configs/cm4.json");
  return &bench->at(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  simcmsisdap::ProbeConfig cfg;
  cfg.v2 = !(data[0] & 1);
  cfg.packet_size = cfg.v2 ? 512 : 64;
  cfg.vendor_commands = data[0] & 2;
  cfg.realtime = false;
  simcmsisdap::DapFirmware fw(cfg, board());
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 1;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    // The packet in a buffer of its own size, so any read past it is caught.
    std::vector<uint8_t> packet(data + pos, data + pos + len);
    fw.receive(packet.data(), packet.size(), &out);
    for (const auto& r : out) {
      if (r.size() > cfg.packet_size) __builtin_trap();  // a response never exceeds a packet
    }
    out.clear();
    pos += len;
  }
  return 0;
}

// Fuzzes flashdrv-ctl-1 and flashdrv-ctl-2 against the state they read from the flash:
// the serial NOR chip's JEDEC ID and status bytes, or the on-chip flash's configuration
// page with its block address and size and the block itself. Whatever they say, Init, a
// program and Close must stay inside the image's RAM, the aliases and the modelled
// registers, and end within the budget; the page and block copy never exceeds 2048 bytes
// (a store beyond the image's variables would hit the run watch).
// Input: byte 0 (bit 0 image, bit 1 core, bit 2 chip erase first); ctl-1: ID (3 bytes),
// then status answers; ctl-2: the 48-byte page, then the block's bytes at 0x7E000.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

json config(const std::string& name) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + name + ".json");
  json c = json::parse(in);
  for (auto& m : c["targets"][0]["memory"])
    if (m["kind"] == "flash") m["backing_file"] = "none";
  for (auto& d : c["targets"][0]["devices"])
    if (d.contains("chip")) d["chip"]["backing_file"] = "none";
  return c;
}

std::string hex3(const uint8_t* p) {
  char b[8];
  snprintf(b, sizeof b, "%02X%02X%02X", p[0], p[1], p[2]);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool ctl2 = data[0] & 1, m0 = data[0] & 2, chip_erase = data[0] & 4;
  static drvrun::Image images[2];
  drvrun::Image& img = images[ctl2];
  if (img.bytes.empty()) {
    std::string path = std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-ctl-" + (ctl2 ? "2" : "1") + ".elf";
    if (!drvrun::read_image(path, &img).empty()) __builtin_trap();
  }
  json c = config(ctl2 ? "ctl2" : "ctl1");
  if (!ctl2) {
    json& q = c["targets"][0]["devices"][0];
    q["chip"]["jedec_id"] = hex3(data + 1);
    json answers = json::array();
    for (size_t i = 4; i < size && i < 4 + 256; ++i) answers.push_back(data[i]);
    q["status_answers"] = answers;
  }
  drvrun::Board b;
  if (!drvrun::make_board(c, "", m0 ? "cortex-m0plus" : "cortex-m4", &b).empty()) __builtin_trap();
  if (ctl2) {
    uint8_t page[48] = {};
    for (size_t i = 0; i < 48 && 1 + i < size; ++i) page[i] = data[1 + i];
    if (!b.target->poke(0x7F800, page, sizeof page)) __builtin_trap();
    if (size > 49 && !b.target->poke(0x7E000, data + 49, std::min<size_t>(size - 49, 0x1000))) __builtin_trap();
  }
  drvrun::Session s(b);
  s.budget = 20000000;
  if (!s.start(img).empty()) __builtin_trap();
  if (s.init_result() != 0) return 0;
  const uint32_t base = s.descriptor().dev_addr, buf = img.hdr.cache_addr;
  drvrun::Reply r;
  if (chip_erase && !s.command(FLASH_CMD_ERASE_CHIP, 0, 0, 0, &r).empty()) __builtin_trap();
  uint8_t page[256];
  for (int i = 0; i < 256; ++i) page[i] = uint8_t(i * 7);
  if (!s.write(buf, page, sizeof page)) __builtin_trap();
  if (!s.command(FLASH_CMD_PROGRAM_PAGE, ctl2 ? 0x7E000 : base, buf, sizeof page, &r).empty()) __builtin_trap();
  if (!s.command(FLASH_CMD_CLOSE, 0, 0, 0, &r).empty()) __builtin_trap();
  return 0;
}

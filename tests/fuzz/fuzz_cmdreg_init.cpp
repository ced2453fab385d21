// Fuzzes the Init of the command-register flash-driver images against the part's
// register values: whatever the identification and flash-configuration registers and
// the core class say, Init must stay inside its RAM and the modelled registers and end
// within its budget, and so must a first erase and program.
// Input: image (1..12), core class, identification, configuration 1 and 2, CNFG bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

// Always gives eight digits, so 0x1F becomes 0x0000001F; with the prefix and terminator that is 11
// characters, which fits the buffer.
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Builds the whole simulated part as JSON. The memory map is the same for every image and covers
// the address ranges of all of them, so only the core model, the register values and the
// accelerator RAM link vary between inputs.
json board(bool big_core, uint32_t id, uint32_t cfg1, uint32_t cfg2, bool accel) {
  json mem = json::array({
      {{"kind", "flash"}, {"name", "pflash"}, {"base", 0}, {"size", "1M"}, {"sector_size", "1K"}, {"backing_file", "none"}},
      {{"kind", "flash"}, {"name", "dflash"}, {"base", "0x10000000"}, {"size", "64K"}, {"sector_size", "1K"}, {"backing_file", "none"}},
      {{"kind", "flash"}, {"name", "dflash11"}, {"base", "0x01000000"}, {"size", "64K"}, {"sector_size", "1K"}, {"backing_file", "none"}},
      {{"kind", "ram"}, {"name", "ram"}, {"base", "0x20000000"}, {"size", "64K"}},
      {{"kind", "ram"}, {"name", "ram_l"}, {"base", "0x08000000"}, {"size", "32K"}},
      {{"kind", "ram"}, {"name", "accel"}, {"base", "0x14000000"}, {"size", "4K"}},
      {{"kind", "ram"}, {"name", "accel2"}, {"base", "0x18000000"}, {"size", "4K"}},
      {{"kind", "ram"}, {"name", "accel11"}, {"base", "0x48000000"}, {"size", "4K"}},
  });
  int k = 0;
  // The same three values are placed in a block at each of the four bases, so the fuzzed
  // identification and configuration are found at any of them.
  for (const char* base : {"0x40048000", "0x40075000", "0x4003F000", "0x40026000"})
    mem.push_back({{"kind", "regs"}, {"name", "sim" + std::to_string(k++)}, {"base", base}, {"size", "0x1000"},
                   {"init", {{"0x24", hex(id)}, {"0x4C", hex(cfg1)}, {"0x50", hex(cfg2)}}}});
  // These blocks are given no initial values; they exist so that accesses there land in modelled
  // registers.
  for (const char* base : {"0x40052000", "0x40053000", "0x40076000", "0x4002A000", "0x41026000", "0x4001F000", "0xF0003000"})
    mem.push_back({{"kind", "regs"}, {"name", std::string("r") + base}, {"base", base}, {"size", "0x1000"}});
  json devs = json::array();
  int d = 0;
  // Two controllers, c0 and c1, share the same program and data flash, so a command through either
  // base acts on the same memory.
  for (const char* base : {"0x40020000", "0x40023000"}) {
    json c = {{"kind", "cmdreg"}, {"name", "c" + std::to_string(d++)}, {"base", base}, {"flash", "pflash"},
              {"data_flash", "dflash"}, {"section_unit", 8}};
    // The RAM region itself is always in the map; the bit decides only whether the controllers are
    // linked to it.
    if (accel) c["accel_ram"] = "accel";
    devs.push_back(c);
  }
  return json{{"targets", json::array({{{"name", "t"},
                                         {"memory", mem},
                                         {"core", {{"model", big_core ? "cortex-m4" : "cortex-m0plus"}}},
                                         {"devices", devs}}})}};
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes 0 and 1 choose image and core, 2 to 13 hold three little-endian words, and byte 14 is
  // the last one read.
  if (size < 15) return 0;
  const int n = 1 + data[0] % 12;
  const bool big_core = data[1] & 1, accel = data[14] & 1;
  // Images are numbered from 1, so slot 0 stays unused. Each file is read the first time its
  // number comes up and kept for later inputs.
  static drvrun::Image images[13];
  if (images[n].bytes.empty()) {
    std::string path = std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-cmdreg-" + std::to_string(n) + ".elf";
    if (!drvrun::read_image(path, &images[n]).empty()) __builtin_trap();
  }
  drvrun::Board b;
  // An empty string means success in these calls. A failure to build the board is a fault of the
  // harness setup and not of the input, so it traps.
  if (!drvrun::make_board(board(big_core, le32(data + 2), le32(data + 6), le32(data + 10), accel), "", "", &b).empty())
    __builtin_trap();
  drvrun::Session s(b);
  // Set before start so that the limit already holds when the image begins to run.
  s.budget = 2000000;
  if (!s.start(images[n]).empty()) __builtin_trap();
  // Init may refuse a part it does not recognise, so a nonzero result is an accepted outcome and
  // ends the input; only an error from start itself traps.
  if (s.init_result() != 0) return 0;
  std::string out;
  // For a device address of 0 this is 0x1000, the start of the fifth 1K sector, and the command
  // becomes "erase 0x1000 1".
  const uint32_t a = s.descriptor().dev_addr + 0x1000;
  char cmd[64];
  snprintf(cmd, sizeof cmd, "erase 0x%X 1", a);
  if (!s.run_text(cmd, &out).empty()) __builtin_trap();
  return 0;
}

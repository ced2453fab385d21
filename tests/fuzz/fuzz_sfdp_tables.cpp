// Fuzzes the Init of flashdrv-sfdp-1 and flashdrv-sfdp-2 against what the flash answers:
// whatever its SFDP space (headers, lengths, pointers, DWORDs of every table kind), ID,
// registers and mode say, Init must stay inside its RAM and the modelled registers and
// end within its budget, with 0 and a plausible descriptor or with one of its codes;
// then a first erase must behave likewise.
// flashdrv-sfdp-2 runs only on a space with the signature and a chip in single-line mode,
// and a set-up that spends its budget on waits counts as done.
// Input: three ID bytes, then the SFDP space from address 0. For flashdrv-sfdp-2 the last
// byte also chooses the chip's start mode (bits 1:0), its command extension (bit 2) and
// whether it is an octal chip at double data rate (bit 3).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

const std::string& sfdp_path() {
  static const std::string p = [] {
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/fuzz-sfdp-" + std::to_string(getpid()) + ".bin";
  }();
  return p;
}

void run_sfdp1(const uint8_t* data, size_t size);

json board(const uint8_t* id) {
  char hex[8];
  snprintf(hex, sizeof hex, "%02X%02X%02X", id[0], id[1], id[2]);
  json chip = {{"size", "1M"}, {"backing_file", "none"}, {"jedec_id", hex}, {"sfdp_file", sfdp_path()}};
  json mem = json::array({{{"kind", "ram"}, {"name", "ram"}, {"base", "0x20000000"}, {"size", "128K"}}});
  const char* blocks[][2] = {{"0x400B8000", "0x10"}, {"0x400BC000", "0x10"}, {"0x400D0000", "0x10"},
                             {"0x400D8000", "0x200"}, {"0x400FC000", "0x100"}, {"0x401F8000", "0x400"}};
  for (auto& b : blocks) mem.push_back({{"kind", "regs"}, {"base", b[0]}, {"size", b[1]}});
  mem[4]["read_ones"] = {{"0x10", "0x80000000"}, {"0x30", "0x80000000"}};
  json dev = {{"kind", "corvane-xspi"}, {"name", "xspi"}, {"base", "0x402A8000"}, {"read_buffer", 1024},
              {"windows", json::array({{{"base", "0x60000000"}, {"size", "256M"}}})}, {"ports", {{"A1", chip}}}};
  return json{{"targets", json::array({{{"name", "t"}, {"memory", mem}, {"core", {{"model", "cortex-m7"}}},
                                        {"devices", json::array({dev})}}})}};
}

// flashdrv-sfdp-2 on its octal board with the same ID and SFDP space.
void run_sfdp2(const uint8_t* id, uint8_t knobs) {
  static drvrun::Image image;
  if (image.bytes.empty() &&
      !drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-2.elf", &image).empty())
    __builtin_trap();
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/sfdp2-octal.json");
  json c = json::parse(in, nullptr, false);
  if (c.is_discarded()) __builtin_trap();
  char hex[8];
  snprintf(hex, sizeof hex, "%02X%02X%02X", id[0], id[1], id[2]);
  static const char* modes[4] = {"spi", "octal-str", "octal-ddr", "spi"};
  json& chip = c["targets"][0]["devices"][0]["ports"]["A1"];
  chip = {{"size", "1M"}, {"backing_file", "none"}, {"jedec_id", hex}, {"sfdp_file", sfdp_path()},
          {"start_mode", modes[knobs & 3]}, {"command_extension", (knobs & 4) ? "complement" : "none"},
          {"octal", (knobs & 8) ? "ddr" : "str"}};
  drvrun::Board b;
  if (!drvrun::make_board(c, "", "", &b).empty()) __builtin_trap();
  drvrun::Session s(b);
  // A set-up that waits out its delays (100 ms each, counted in instructions) ends on the
  // budget: that is time, not a fault, and too slow to fuzz.
  s.budget = 30000000;
  const std::string started = s.start(image);
  if (started.find("budget of") != std::string::npos) return;
  if (!started.empty()) __builtin_trap();
  const uint32_t rc = s.init_result();
  if (rc != 0) {
    static const uint32_t codes[] = {4, 7001, 7002, 7003, 14708, 14712, 14713, 14714, 14715, 14717};
    for (uint32_t k : codes)
      if (rc == k) return;
    __builtin_trap();
  }
  const drvrun::Descriptor& d = s.descriptor();
  if (d.dev_size == 0 || d.page_size == 0 || d.sectors.empty() || d.sectors[0].size == 0 ||
      d.sectors[0].size > d.dev_size)
    __builtin_trap();
  std::string out;
  s.budget = 20000000;
  if (!s.run_text("erase 0x08000000 1", &out).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 3 + 0x1000) return 0;
  run_sfdp1(data, size);
  // flashdrv-sfdp-2 meets a missing signature or a chip left in another mode with its
  // recovery attempts, each after waits of 100 ms counted in instructions: far too slow
  // for fuzzing (the driver checks run those paths). Its table parsing is fuzzed here.
  if (size >= 7 && std::memcmp(data + 3, "SFDP", 4) == 0 && (data[size - 1] & 3) == 0) run_sfdp2(data, data[size - 1]);
  return 0;
}

namespace {

void run_sfdp1(const uint8_t* data, size_t size) {
  static drvrun::Image image;
  if (image.bytes.empty() &&
      !drvrun::read_image(std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-sfdp-1.elf", &image).empty())
    __builtin_trap();
  FILE* f = fopen(sfdp_path().c_str(), "wb");
  if (!f) __builtin_trap();
  fwrite(data + 3, 1, size - 3, f);
  fclose(f);
  drvrun::Board b;
  if (!drvrun::make_board(board(data), "", "", &b).empty()) __builtin_trap();
  drvrun::Session s(b);
  s.budget = 5000000;
  if (!s.start(image).empty()) __builtin_trap();
  const uint32_t rc = s.init_result();
  if (rc != 0) {
    if (rc != 4 && rc != 20107 && rc != 7000 && rc != 7001) __builtin_trap();
    return;
  }
  const drvrun::Descriptor& d = s.descriptor();
  if (d.dev_size == 0 || d.dev_size > 0x20000000 || d.page_size == 0 || d.sectors.empty() || d.sectors[0].size == 0)
    __builtin_trap();
  std::string out;
  if (!s.run_text("erase 0x60000000 1", &out).empty()) __builtin_trap();
}

}  // namespace

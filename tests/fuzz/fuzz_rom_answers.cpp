// Fuzzes the images that take answers from a boot ROM or an ECC controller: whatever
// the ROM stand-ins answer (ctl-3's flash base and size, the controller's and the ROM
// routines' statuses, IAP statuses and blank-check words), Init, one erase and one
// program must stay inside the image's RAM and the modelled registers and end within
// the budget; only the answers reported back may change.
// The boot-ROM flash-interface images (romapi-1 to -11, Cortex-M33 only) take the sizes
// their ROM reports (flash size, unit, page, sector) and the version byte from the
// input; their injected statuses are never 0, since a ROM that reports work it did not
// do is nothing an image can see.
// The serial-NOR images take the silicon revision, the reset-pin word, the core and what
// the ROM fills into its configuration block (device size, page, erase block) from the
// input as well.
// Input: image (26), core class (for romapi images: page and sector shifts and the
// version), then for ctl-3 the base and size, for romapi images the flash size and
// unit; then up to eight injected answers of 11 bytes (call number, status, two result
// words). Serial-NOR images: revision nibble, pin word, size, page and block words at
// bytes 2-18, the answers from byte 22.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

const char* const kImages[] = {"ctl-3",     "ctl-4",     "ctl-5",     "iap-1",     "iap-2",     "iap-3",
                               "iap-4",     "romapi-1",  "romapi-2",  "romapi-3",  "romapi-4",  "romapi-5",
                               "romapi-6",  "romapi-7",  "romapi-8",  "romapi-9",  "romapi-10", "romapi-11",
                               "romnor-1",  "romnor-2",  "romnor-3",  "romnor-4",  "romnor-5",  "romnor-6",
                               "romnor-7",  "romnor-8"};
const char* const kConfigs[] = {"ctl3",      "ctl45",     "ctl45",     "iap1",      "iap2",      "iap2",
                                "iap2",      "romapi1",   "romapi2",   "romapi3",   "romapi3",   "romapi5",
                                "romapi5",   "romapi3",   "romapi3",   "romapi3",   "romapi5",   "romapi5",
                                "romnor-b1", "romnor-b1", "romnor-b3", "romnor-b4", "romnor-b6", "romnor-b5",
                                "romnor-b2", "romnor-b2"};
constexpr int kCount = sizeof kImages / sizeof kImages[0];
constexpr int kFirstRomApi = 7;
constexpr int kFirstNor = 18;

// The cores a serial-NOR image may run on: the one it is built for, and for the builds
// that choose their cache handling by CPUID all three.
const char* nor_core(int n, uint8_t pick) {
  static const char* const any[] = {"cortex-m7", "cortex-m33", "cortex-m4"};
  const std::string img = kImages[n];
  if (img == "romnor-4" || img == "romnor-6") return any[pick % 3];
  return img == "romnor-3" ? "cortex-m7" : "cortex-m33";
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

json config(int n) {
  static json cache[kCount];
  if (cache[n].is_null()) {
    std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + kConfigs[n] + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    cache[n] = json::parse(ss.str());
    for (auto& m : cache[n]["targets"][0]["memory"])
      if (m["kind"] == "flash") m["backing_file"] = "none";
    for (auto& d : cache[n]["targets"][0]["devices"])
      if (d["kind"] == "corvane-xspi")
        for (auto& [port, chip] : d["ports"].items()) chip["backing_file"] = "none";
  }
  return cache[n];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const int n = data[0] % kCount;
  const bool nor = n >= kFirstNor;
  const bool romapi = n >= kFirstRomApi && !nor;
  if (nor && size < 22) return 0;
  const bool big_core = data[1] & 1;
  static drvrun::Image images[kCount];
  if (images[n].bytes.empty()) {
    std::string path = std::string(PELLOW_BUILD_DIR) + "/bin/Flash/flashdrv-" + kImages[n] + ".elf";
    if (!drvrun::read_image(path, &images[n]).empty()) __builtin_trap();
  }
  json c = config(n);
  json& devs = c["targets"][0]["devices"];
  json& rom = devs[devs.size() - 1];
  if (nor) {
    for (auto& m : c["targets"][0]["memory"]) {
      if (m["name"] == "syscon") m["init"]["0x2064"] = uint32_t(data[2] & 0xF) << 16;
      if (m["name"] == "pins") m["init"]["0x184"] = le32(data + 3);
    }
    rom["config"] = {{data[19] & 1 ? "0x58" : "0x50", le32(data + 7)}, {"0x1C0", le32(data + 11)}, {"0x1D0", le32(data + 15)}};
  } else if (n == 0) {
    rom["flash_base"] = le32(data + 2);
    rom["flash_size"] = le32(data + 6);
  }
  if (romapi) {
    const uint32_t unit = le32(data + 6);
    rom["flash_size"] = le32(data + 2);
    rom["unit"] = unit;
    if (n != kFirstRomApi) {
      rom["page"] = unit >> ((data[1] >> 1) & 7);
      rom["sector"] = unit << ((data[1] >> 4) & 3);
    }
    if (rom.contains("version")) rom["version"] = 1 + (data[1] >> 6);
  }
  json inject = json::array(), fmc = json::array();
  for (size_t off = nor ? 22 : 10; off + 11 <= size && inject.size() + fmc.size() < 8; off += 11) {
    const uint8_t* p = data + off;
    json e = {{"call", 1 + p[0] % 64}, {"status", romapi ? le32(p + 1) | 1u : le32(p + 1)}};
    if (n >= 3 && !romapi && !nor) e["words"] = {le32(p + 5), uint32_t(p[9]) | uint32_t(p[10]) << 8};
    // ctl-3's answers come from its controller; the geometry routine's are its keys.
    if (n == 0)
      fmc.push_back(e);
    else
      inject.push_back(e);
  }
  if (!inject.empty()) rom["inject"] = inject;
  if (!fmc.empty()) devs[0]["inject"] = fmc;
  drvrun::Board b;
  const char* cpu = nor ? nor_core(n, data[1]) : romapi ? "cortex-m33" : big_core ? "cortex-m4" : "cortex-m0plus";
  if (!drvrun::make_board(c, "", cpu, &b).empty()) __builtin_trap();
  drvrun::Session s(b);
  s.budget = nor ? 20000000 : 3000000;
  if (!s.start(images[n]).empty()) __builtin_trap();
  const drvrun::Descriptor& d = s.descriptor();
  const uint32_t page = d.page_size ? d.page_size : 0x200;
  drvrun::Reply r;
  if (!s.command(FLASH_CMD_ERASE_SECTOR, d.dev_addr, 0, 1, &r).empty()) __builtin_trap();
  const uint32_t buf = s.image().hdr.cache_addr;
  const uint32_t len = page < s.image().hdr.cache_size ? page : s.image().hdr.cache_size;
  if (!s.command(FLASH_CMD_PROGRAM_PAGE, d.dev_addr, buf, len, &r).empty()) __builtin_trap();
  return 0;
}

// Fuzzes the bench's board config reader: any text must either build boards or give a
// ConfigError naming a key, never crash, hang or exhaust memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "simprobe/target/config.h"
#include "simprobe/target/sim_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(data, data + size);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    std::vector<simtarget::TargetConfig> cfgs = simtarget::parse_targets(root);
    // Building allocates every region; keep that to small boards, and keep flash off
    // the disk.
    uint64_t total = 0;
    for (auto& c : cfgs)
      for (auto& r : c.regions) total += r.size;
    if (total > (64u << 20) || cfgs.size() > 4) return 0;
    for (auto& t : root["targets"]) {
      if (t.is_object() && t.contains("memory") && t["memory"].is_array())
        for (auto& m : t["memory"])
          if (m.is_object()) m["backing_file"] = "none";
      // Nor a write log of the cache registers.
      if (t.is_object() && t.contains("core") && t["core"].is_object() && t["core"].contains("l1") &&
          t["core"]["l1"].is_object())
        t["core"]["l1"].erase("write_log");
    }
    auto bench = simtarget::Bench::from_json(root);
    // A few DAP accesses on each board built.
    for (size_t i = 0; i < bench->size(); ++i) {
      simtarget::Target& t = bench->at(i);
      uint32_t v = 0;
      t.dp_read(0, 0, &v);
      t.dp_write(0, 4, 0x50000000);
      t.dp_write(0, 8, 0xF0);
      t.ap_read(0, 0xC, &v);
      t.run_instructions(64);
    }
  } catch (const simtarget::ConfigError& e) {
    if (e.key().empty()) __builtin_trap();
  }
  return 0;
}

// The Cortex-M7's L1 cache and TCM registers as a debugger sees them: cache level and
// geometry identification, the CCR enable bits, the maintenance registers (write-only,
// accepted, optionally logged) and the TCM control registers with their size fields. The
// caches themselves are not modelled: memory is always coherent on the bench.
#pragma once
#include <cstdint>
#include <string>

namespace simtarget {

struct L1Config {
  bool present = false;
  unsigned icache_kb = 0, icache_ways = 0;
  unsigned dcache_kb = 0, dcache_ways = 0;
  unsigned line_bytes = 32;
  unsigned itcm_kb = 0, dtcm_kb = 0;
  bool enabled = false;  // IC and DC set at reset
  // When set, a file that receives one line "ADDRESS VALUE" (hex) for every write to the
  // maintenance and TCM control block 0xE000EF50-0xE000EFFF, so a check can see where a
  // debugger's cache maintenance landed.
  std::string write_log;
};

// Checks the geometry; throws ConfigError naming key.
void check_l1(const L1Config& c, const std::string& key);

class L1Registers {
public:
  static constexpr uint32_t kCcrIc = 1u << 17, kCcrDc = 1u << 16;

  explicit L1Registers(const L1Config& c) : c_(c) {}
  // SCS offsets: true when the register is one of these.
  bool read(uint32_t offset, uint32_t* value) const;
  bool write(uint32_t offset, uint32_t value);
  uint32_t ccr_reset_bits() const { return c_.enabled ? (has_i() ? kCcrIc : 0) | (has_d() ? kCcrDc : 0) : 0; }
  uint32_t ccr_writable() const { return kCcrIc | kCcrDc; }

private:
  bool has_i() const { return c_.icache_kb != 0; }
  bool has_d() const { return c_.dcache_kb != 0; }
  uint32_t ccsidr(bool instruction) const;
  static uint32_t tcm(unsigned kb);

  L1Config c_;
  uint32_t csselr_ = 0;
};

}  // namespace simtarget

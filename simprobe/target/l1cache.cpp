#include "l1cache.h"

#include <cstdio>

#include "config.h"

namespace simtarget {

namespace {

bool pow2(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

unsigned log2u(unsigned v) {
  unsigned n = 0;
  while (v > 1) v >>= 1, ++n;
  return n;
}

}  // namespace

void check_l1(const L1Config& c, const std::string& key) {
  if (!pow2(c.line_bytes) || c.line_bytes < 16 || c.line_bytes > 2048)
    throw ConfigError(key + ".line_bytes", "must be a power of two from 16 to 2048");
  struct Cache { const char* name; unsigned kb, ways; };
  for (Cache k : {Cache{"icache", c.icache_kb, c.icache_ways}, Cache{"dcache", c.dcache_kb, c.dcache_ways}}) {
    if (k.kb == 0) continue;
    std::string n = key + "." + k.name;
    if (!pow2(k.kb) || !pow2(k.ways) || k.ways > 1024) throw ConfigError(n + "_kb", "size and ways must be powers of two, at most 1024 ways");
    unsigned long sets = (unsigned long)k.kb * 1024 / ((unsigned long)k.ways * c.line_bytes);
    if (sets == 0 || sets > 32768) throw ConfigError(n + "_kb", "geometry gives " + std::to_string(sets) + " sets");
  }
  for (unsigned kb : {c.itcm_kb, c.dtcm_kb})
    if (kb != 0 && (!pow2(kb) || kb > (1u << 14))) throw ConfigError(key, "TCM sizes must be powers of two up to 16384 KB");
}

uint32_t L1Registers::ccsidr(bool instruction) const {
  unsigned kb = instruction ? c_.icache_kb : c_.dcache_kb;
  unsigned ways = instruction ? c_.icache_ways : c_.dcache_ways;
  if (kb == 0) return 0;
  unsigned sets = kb * 1024 / (ways * c_.line_bytes);
  // Instruction cache: read-allocate; data cache: write-back, read and write allocate.
  uint32_t policy = instruction ? 0x20000000u : 0x70000000u;
  return policy | (sets - 1) << 13 | (ways - 1) << 3 | (log2u(c_.line_bytes) - 4);
}

uint32_t L1Registers::tcm(unsigned kb) { return kb ? ((log2u(kb) + 1) << 3) | 1 : 0; }

bool L1Registers::read(uint32_t offset, uint32_t* value) const {
  switch (offset) {
    case 0xD78: *value = (has_i() ? 1 : 0) | (has_d() ? 2 : 0); if (*value) *value |= 0x09000000; return true;  // CLIDR
    case 0xD7C: *value = 0x8303C003; return true;  // CTR
    case 0xD80: *value = ccsidr(csselr_ & 1); return true;
    case 0xD84: *value = csselr_; return true;
    case 0xF50: case 0xF74: *value = 0; return true;  // ICIALLU, DCCISW: write-only
    case 0xF90: *value = tcm(c_.itcm_kb); return true;
    case 0xF94: *value = tcm(c_.dtcm_kb); return true;
    default: return false;
  }
}

bool L1Registers::write(uint32_t offset, uint32_t value) {
  if (!c_.write_log.empty() && offset >= 0xF50 && offset <= 0xFFC) {
    if (FILE* f = std::fopen(c_.write_log.c_str(), "a")) {
      std::fprintf(f, "%08X %08X\n", 0xE000E000u + offset, value);
      std::fclose(f);
    }
  }
  switch (offset) {
    case 0xD84: csselr_ = value & 1; return true;
    case 0xF50: case 0xF74: return true;  // maintenance: accepted, nothing to do
    case 0xD78: case 0xD7C: case 0xD80: case 0xF90: case 0xF94: return true;  // read-only here
    default: return false;
  }
}

}  // namespace simtarget

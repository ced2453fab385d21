// Shared helpers for the board model's tests: building a board from inline JSON, a
// tiny debugger that drives the DAP calls the way a probe would, and an ELF loader
// for the ARM fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simprobe/target/sim_target.h"

namespace simtest {

using nlohmann::json;
using simtarget::Bench;
using simtarget::Target;

// The default board with an anonymous flash, adjustable per test.
inline json board(const std::string& model = "cortex-m4") {
  json t = {
      {"name", "t"},
      {"aps", json::array({{{"kind", "ahb-ap"}, {"idr", "0x24770011"}, {"base", "0xE00FF003"}}})},
      {"memory", json::array({{{"kind", "flash"}, {"base", 0}, {"size", "512K"}, {"backing_file", "none"}},
                              {{"kind", "ram"}, {"base", "0x20000000"}, {"size", "128K"}}})},
      {"core", {{"model", model}}},
  };
  return t;
}

inline std::unique_ptr<Bench> bench_of(const json& target) { return Bench::from_json(json{{"targets", json::array({target})}}); }

// Minimal debugger on the DAP calls: word accesses through AP 0.
struct Dbg {
  Target& t;
  size_t tap = 0;

  void power_up() {
    ASSERT_EQ(t.dp_write(tap, 0x4, 0x50000F00), simtarget::kAckOk);
    uint32_t v = 0;
    ASSERT_EQ(t.dp_read(tap, 0x4, &v), simtarget::kAckOk);
    ASSERT_EQ(v & 0xF0000000u, 0xF0000000u);
    ASSERT_EQ(t.dp_write(tap, 0x8, 0), simtarget::kAckOk);
    ASSERT_EQ(t.ap_write(tap, 0x0, 0x23000002), simtarget::kAckOk);
  }
  uint32_t read32(uint32_t addr) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(t.ap_write(tap, 0x4, addr), simtarget::kAckOk);
    EXPECT_EQ(t.ap_read(tap, 0xC, &v), simtarget::kAckOk);
    EXPECT_EQ(t.dp_read(tap, 0xC, &v), simtarget::kAckOk);
    return v;
  }
  void write32(uint32_t addr, uint32_t v) {
    EXPECT_EQ(t.ap_write(tap, 0x4, addr), simtarget::kAckOk);
    EXPECT_EQ(t.ap_write(tap, 0xC, v), simtarget::kAckOk);
  }
  // Core registers through DCRSR/DCRDR.
  uint32_t reg(unsigned sel) {
    write32(0xE000EDF4, sel);
    EXPECT_TRUE(read32(0xE000EDF0) & (1u << 16));
    return read32(0xE000EDF8);
  }
  void set_reg(unsigned sel, uint32_t v) {
    write32(0xE000EDF8, v);
    write32(0xE000EDF4, sel | (1u << 16));
  }
  void dhcsr(uint32_t bits) { write32(0xE000EDF0, 0xA05F0000u | bits); }
  bool halted() { return read32(0xE000EDF0) & (1u << 17); }
};

struct Elf {
  std::map<std::string, uint32_t> symbols;
  bool ok = false;
};

// Loads the PT_LOAD segments of a little-endian ELF32 into the board and returns its
// symbols.
inline Elf load_elf(const std::string& path, Target& t) {
  Elf out;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t o) { return o + 2 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8) : 0u; };
  auto u32 = [&](size_t o) { return o + 4 <= f.size() ? uint32_t(f[o] | f[o + 1] << 8 | f[o + 2] << 16 | uint32_t(f[o + 3]) << 24) : 0u; };
  if (f.size() < 52 || memcmp(f.data(), "\x7f" "ELF\x01\x01", 6) != 0) return out;
  uint32_t phoff = u32(28), shoff = u32(32);
  unsigned phnum = u16(44), shnum = u16(48), phentsize = u16(42), shentsize = u16(46);
  for (unsigned i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t(i) * phentsize;
    if (u32(ph) != 1) continue;
    uint32_t off = u32(ph + 4), paddr = u32(ph + 12), filesz = u32(ph + 16);
    if (filesz && off + size_t(filesz) <= f.size() && !t.poke(paddr, &f[off], filesz)) return out;
  }
  for (unsigned i = 0; i < shnum; ++i) {
    size_t sh = shoff + size_t(i) * shentsize;
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24);
    size_t strsh = shoff + size_t(link) * shentsize;
    uint32_t stroff = u32(strsh + 16);
    for (uint32_t s = 0; s + 16 <= size; s += 16) {
      uint32_t name = u32(off + s), value = u32(off + s + 4);
      if (!name || stroff + name >= f.size()) continue;
      out.symbols[reinterpret_cast<const char*>(&f[stroff + name])] = value;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace simtest

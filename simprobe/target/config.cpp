// Reads and checks the "targets" part of a bench config: types, sizes, alignment and
// limits of every value, so a bad file gives one error naming its key instead of a
// half-built board.
#include "config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include <sys/stat.h>

namespace simtarget {

using nlohmann::json;

namespace {

// Turns the JSON tree into TargetConfig values and stops at the first bad value with a
// ConfigError. parse_targets() walks the targets and hands their parts to separate parsers, which
// typically reject unknown keys with only_keys() and then let the opt_ helpers overwrite defaults
// where a key is present. The order matters: the core comes before the access ports, whose
// word_only default depends on it, and memory regions are complete, aliases included, before
// devices refer to them by name. Key paths are passed down and extended with child() and index(),
// so an error points at its exact place.
constexpr size_t kMaxAps = 256;
constexpr size_t kMaxTaps = 32;
constexpr size_t kMaxRegions = 64;
constexpr size_t kMaxComponents = 1024;
constexpr size_t kMaxSectors = 65536;
// Limit for the sum of one target's regions, on top of the limit parse_region() sets for a single
// region.
constexpr uint64_t kMaxMemory = 1ull << 30;

// Being noreturn, it can end a branch that has no value to give, such as the last else of
// number(), and code after a failed check may rely on the check.
[[noreturn]] void fail(const std::string& key, const std::string& why) { throw ConfigError(key, why); }

// The two path helpers nest: child(index("targets", 0), "core") gives "targets[0].core", the form
// in which errors name their key.
std::string child(const std::string& key, const std::string& name) { return key + "." + name; }
std::string index(const std::string& key, size_t i) { return key + "[" + std::to_string(i) + "]"; }

// Also establishes that j is an object, which the lookups after it rely on. It says nothing about
// absent keys; a parser that requires one tests for it separately.
void only_keys(const json& j, const std::string& key, std::initializer_list<const char*> allowed) {
  if (!j.is_object()) fail(key, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || it.key() == a;
    if (!ok) fail(child(key, it.key()), "unknown key");
  }
}

// Reads a whole number from 0 to max, given as a JSON integer or as text. Text may be decimal, 0x
// hex or, with a leading 0, octal, and may end in K or M: "64K" gives 65536. Fractional JSON
// numbers are refused along with the other types.
uint64_t number(const json& v, const std::string& key, uint64_t max) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < 0) fail(key, "must not be negative");
    n = uint64_t(s);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s.empty() || s.size() > 24) fail(key, "not a number: \"" + s + "\"");
    uint64_t mult = 1;
    char last = s.back();
    // K and M are not hex digits, so the suffix is unambiguous after a hex number as well: "0x10K"
    // is 16 * 1024.
    if (last == 'K' || last == 'k') mult = 1024;
    if (last == 'M' || last == 'm') mult = 1024 * 1024;
    if (mult != 1) s.pop_back();
    // strtoull would accept a sign and turn "-1" into a huge positive value, so signs are refused
    // before it runs. The empty test catches a lone "K", which has just lost its only character.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') fail(key, "not a number: \"" + v.get<std::string>() + "\"");
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for this number's.
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    // A nonzero character at end means trailing text, as in "12abc"; end equal to the start means
    // no digit was read.
    if (errno || *end || end == s.c_str()) fail(key, "not a number: \"" + v.get<std::string>() + "\"");
    // Dividing the limit avoids overflow in x * mult. For a max of 0xFFFFFFFF and the suffix M the
    // quotient is 4095, so "4095M" passes and "4096M", which is exactly 2^32, fails.
    if (x > max / mult) fail(key, "out of range");
    n = x * mult;
  } else {
    fail(key, "must be a number or a numeric string");
  }
  if (n > max) fail(key, "out of range (max " + std::to_string(max) + ")");
  return n;
}

// An absent key leaves out untouched, so the value already there acts as the default. The cast to
// T does not check anything: max has to be small enough for T, or high bits would be lost.
template <typename T>
void opt_num(const json& j, const char* name, const std::string& key, T& out, uint64_t max) {
  if (j.contains(name)) out = T(number(j.at(name), child(key, name), max));
}

// Accepts the JSON literals alone; 0, 1 and "true" are errors rather than being converted.
void opt_bool(const json& j, const char* name, const std::string& key, bool& out) {
  if (!j.contains(name)) return;
  const json& v = j.at(name);
  if (!v.is_boolean()) fail(child(key, name), "must be true or false");
  out = v.get<bool>();
}

void opt_str(const json& j, const char* name, const std::string& key, std::string& out, size_t max = 4096) {
  if (!j.contains(name)) return;
  const json& v = j.at(name);
  if (!v.is_string()) fail(child(key, name), "must be a string");
  out = v.get<std::string>();
  if (out.size() > max) fail(child(key, name), "too long");
}

// Callers test contains() first, because at() on an absent key throws the JSON library's own
// exception, without the key path of a ConfigError. The result refers into j and lives only as
// long as j does.
const json& array(const json& j, const char* name, const std::string& key, size_t max) {
  const json& v = j.at(name);
  if (!v.is_array()) fail(child(key, name), "must be an array");
  if (v.size() > max) fail(child(key, name), "more than " + std::to_string(max) + " entries");
  return v;
}

// The kind selects a set of identity values and the explicit keys are applied afterwards, so a
// config can take a preset and change one register of it. "mem-ap" and "ahb-ap" are the same kind
// and keep the defaults of ApConfig.
ApConfig parse_ap(const json& j, const std::string& key) {
  only_keys(j, key, {"kind", "idr", "base", "csw", "prot_mask", "device_en", "wrap", "word_only", "packed",
                     "busy_polls", "return"});
  ApConfig ap;
  std::string kind = "mem-ap";
  opt_str(j, "kind", key, kind, 64);
  if (kind == "mem-ap" || kind == "ahb-ap") {
    ap.kind = ApKind::MemAp;
  } else if (kind == "dm-ap") {
    ap.kind = ApKind::DmAp;
    ap.idr = 0x002A0000;
    ap.base = 0;
  } else if (kind == "apb-ap") {
    ap.kind = ApKind::ApbAp;
    ap.idr = 0x04770002;
    ap.base = 0x80000003;
    ap.csw_reset = 0x80000042;
  } else if (kind == "empty") {
    ap.kind = ApKind::Empty;
    ap.idr = 0;
    ap.base = 0;
  } else if (kind == "invalid") {
    ap.kind = ApKind::Invalid;
    ap.idr = 0x0FFFFFFF;
    ap.base = 0x0FFFFFFF;
  } else {
    fail(child(key, "kind"), "unknown AP kind \"" + kind + "\"");
  }
  opt_num(j, "idr", key, ap.idr, 0xFFFFFFFF);
  opt_num(j, "base", key, ap.base, 0xFFFFFFFF);
  opt_num(j, "csw", key, ap.csw_reset, 0xFFFFFFFF);
  opt_num(j, "prot_mask", key, ap.prot_mask, 0xFFFFFFFF);
  opt_bool(j, "device_en", key, ap.device_en);
  opt_num(j, "wrap", key, ap.wrap, 0x100000);
  // The limit passed to opt_num only bounds the number; the two permitted values are enforced
  // here, and the check covers the default as well.
  if (ap.wrap != 1024 && ap.wrap != 4096) fail(child(key, "wrap"), "must be 1024 or 4096");
  opt_bool(j, "word_only", key, ap.word_only);
  opt_bool(j, "packed", key, ap.packed);
  opt_num(j, "busy_polls", key, ap.dm_busy_polls, 1000000);
  if (j.contains("return")) {
    const json& r = array(j, "return", key, 1024);
    for (size_t i = 0; i < r.size(); ++i) {
      // A "wait" entry is stored as -1. The list holds 64-bit signed values, so the data word
      // 0xFFFFFFFF stays 4294967295 and cannot be confused with it.
      if (r[i].is_string() && r[i].get<std::string>() == "wait") {
        ap.dm_return.push_back(-1);
      } else {
        ap.dm_return.push_back(int64_t(number(r[i], index(child(key, "return"), i), 0xFFFFFFFF)));
      }
    }
  }
  return ap;
}

// A second address range of a flash region; its size is the region's, set once every
// region is known (resolve_aliases).
RegionConfig parse_alias(const json& j, const std::string& key, size_t i) {
  // An alias has its own key list: giving it a "size" is an unknown-key error, since the size
  // follows from the region it names.
  only_keys(j, key, {"kind", "name", "base", "of"});
  RegionConfig r;
  r.key = key;
  r.kind = RegionKind::Alias;
  r.name = "alias" + std::to_string(i);
  opt_str(j, "name", key, r.name, 128);
  if (!j.contains("base")) fail(child(key, "base"), "missing");
  if (!j.contains("of")) fail(child(key, "of"), "missing");
  opt_num(j, "base", key, r.base, 0xFFFFFFFF);
  if (r.base & 0xFFF) fail(child(key, "base"), "must be a multiple of 4K");
  opt_str(j, "of", key, r.of, 128);
  return r;
}

// Runs after the last region is parsed, so an alias may stand before its flash in the list. Only
// flash regions are candidates, which means an alias of an alias is refused. The vector does not
// grow here, so the pointer into it stays valid.
void resolve_aliases(std::vector<RegionConfig>& regions) {
  for (RegionConfig& a : regions) {
    if (a.kind != RegionKind::Alias) continue;
    const RegionConfig* of = nullptr;
    for (const RegionConfig& r : regions)
      if (r.kind == RegionKind::Flash && r.name == a.of) of = &r;
    if (!of) fail(child(a.key, "of"), "no flash region named \"" + a.of + "\"");
    // The sum is taken in 64 bits: base 0xFFFFF000 with a size of 0x2000 gives 0x100001000 and
    // fails, where 32 bits would wrap to 0x1000 and pass.
    if (uint64_t(a.base) + of->size > 0x100000000ull) fail(child(a.key, "base"), "alias runs past 0xFFFFFFFF");
    a.size = of->size;
  }
}

RegionConfig parse_region(const json& j, const std::string& key, size_t i) {
  RegionConfig r;
  r.key = key;
  std::string kind;
  // The kind is read before the keys are checked because it decides which keys are allowed.
  if (!j.contains("kind")) fail(child(key, "kind"), "missing");
  opt_str(j, "kind", key, kind, 64);
  if (kind == "alias") return parse_alias(j, key, i);
  only_keys(j, key, {"kind", "name", "base", "size", "sector_size", "sectors", "erase_value",
                     "fault_erased_reads", "read_unit", "ecc", "backing_file", "image_file", "init", "read_ones", "read_zeros"});
  if (kind == "ram") r.kind = RegionKind::Ram;
  else if (kind == "flash") r.kind = RegionKind::Flash;
  else if (kind == "regs") r.kind = RegionKind::Regs;
  else fail(child(key, "kind"), "unknown region kind \"" + kind + "\"");
  // The default name joins the kind and the position in the whole memory list, so a flash in
  // second place is "flash1" even if it is the only flash.
  r.name = kind + std::to_string(i);
  opt_str(j, "name", key, r.name, 128);
  if (!j.contains("base")) fail(child(key, "base"), "missing");
  if (!j.contains("size")) fail(child(key, "size"), "missing");
  opt_num(j, "base", key, r.base, 0xFFFFFFFF);
  // Read in 64 bits with a limit of 4G, so that oversized values reach the specific messages
  // below. The narrowing to 32 bits further down is exact because those checks cap the size at
  // 256M.
  uint64_t size = number(j.at("size"), child(key, "size"), 0x100000000ull);
  if (size == 0) fail(child(key, "size"), "must not be 0");
  // The end is exclusive: base 0xFFFFF000 with size 0x1000 reaches exactly 4G and is accepted.
  if (uint64_t(r.base) + size > 0x100000000ull) fail(child(key, "size"), "region runs past 0xFFFFFFFF");
  if (r.kind == RegionKind::Regs) {
    if (size > 0x100000 || (r.base & 3) || (size & 3)) fail(child(key, "size"), "register blocks are word aligned and at most 1M");
  } else {
    if (size > 0x10000000) fail(child(key, "size"), "at most 256M");
    // Both values need 4K alignment; the error names the base when that is misaligned and the size
    // otherwise.
    if ((r.base & 0xFFF) || (size & 0xFFF)) fail(child(key, (r.base & 0xFFF) ? "base" : "size"), "must be a multiple of 4K");
  }
  r.size = uint32_t(size);
  if (r.kind == RegionKind::Flash) {
    uint32_t sector = 0;
    opt_num(j, "sector_size", key, sector, 0x10000000);
    // An explicit list takes precedence over sector_size and allows sectors of mixed sizes, such
    // as 16K, 16K and 32K in a 64K region.
    if (j.contains("sectors")) {
      const json& s = array(j, "sectors", key, kMaxSectors);
      // 65536 sectors of up to 256M each can add up to 2^44, so a 32-bit sum could wrap round to
      // the region's size and hide a wrong list.
      uint64_t sum = 0;
      for (size_t k = 0; k < s.size(); ++k) {
        uint32_t v = uint32_t(number(s[k], index(child(key, "sectors"), k), 0x10000000));
        if (v == 0) fail(index(child(key, "sectors"), k), "must not be 0");
        r.sector_sizes.push_back(v);
        sum += v;
      }
      if (sum != r.size) fail(child(key, "sectors"), "sector sizes do not add up to the size");
    } else {
      // Zero stands for "not given" and must be replaced before the division below. With 2K
      // sectors the limit of 65536 is reached at 128M, so a 256M flash has to name a sector_size
      // of 4K or more.
      if (sector == 0) sector = 2048 <= r.size ? 2048 : r.size;
      if (r.size % sector) fail(child(key, "sector_size"), "must divide the size");
      if (r.size / sector > kMaxSectors) fail(child(key, "sector_size"), "too many sectors");
      r.sector_sizes.assign(r.size / sector, sector);
    }
    opt_bool(j, "ecc", key, r.ecc);
    // The default erased byte depends on ecc, which is why ecc is read first. An explicit value is
    // then accepted only if it agrees with the kind of flash.
    uint32_t ev = r.ecc ? 0 : 0xFF;
    opt_num(j, "erase_value", key, ev, 0xFF);
    if (ev != 0xFF && ev != 0) fail(child(key, "erase_value"), "must be 0xFF or 0x00");
    if (r.ecc && ev != 0) fail(child(key, "erase_value"), "an ECC flash reads 0x00 when erased");
    r.erase_value = uint8_t(ev);
    opt_bool(j, "fault_erased_reads", key, r.fault_erased_reads);
    if (r.ecc && r.fault_erased_reads) fail(child(key, "fault_erased_reads"), "an ECC flash keeps its own erased state");
    opt_num(j, "read_unit", key, r.read_unit, 4096);
    // x & (x - 1) is 0 for a power of two, but also for 0 itself, hence the separate test. A unit
    // of 24 fails: 24 & 23 is 16.
    if (r.read_unit == 0 || (r.read_unit & (r.read_unit - 1))) fail(child(key, "read_unit"), "must be a power of two");
    // Dividing the region evenly means no ECC unit is cut off at the end of the flash.
    if (r.ecc && (r.read_unit < 4 || r.size % r.read_unit))
      fail(child(key, "read_unit"), "an ECC unit is 4 bytes or more and divides the size");
    opt_str(j, "backing_file", key, r.backing_file);
    opt_str(j, "image_file", key, r.image_file);
    if (!r.image_file.empty() && !r.backing_file.empty())
      fail(child(key, "image_file"), "a flash region has a backing_file or an image_file, not both");
  } else if (j.contains("image_file")) {
    fail(child(key, "image_file"), "only flash regions have this key");
  }
  // Reads a map of register offsets to values for the three keys below. JSON object keys are text,
  // so the offset is wrapped in a json string and goes through number(), which lets "16" and
  // "0x10" name the same register.
  auto offsets = [&](const char* name, std::map<uint32_t, uint32_t>& out) {
    if (!j.contains(name)) return;
    if (r.kind != RegionKind::Regs) fail(child(key, name), "only register blocks have this key");
    const json& m = j.at(name);
    if (!m.is_object()) fail(child(key, name), "must be an object of offset: value");
    for (auto it = m.begin(); it != m.end(); ++it) {
      std::string k = child(child(key, name), it.key());
      uint32_t off = uint32_t(number(json(it.key()), k, 0xFFFFFFFF));
      // Offsets step in words. In a block of 0x100 bytes the last valid one is 0xFC.
      if ((off & 3) || off >= r.size) fail(k, "offset outside the block or not word aligned");
      out[off] = uint32_t(number(it.value(), k, 0xFFFFFFFF));
    }
  };
  offsets("init", r.init);
  offsets("read_ones", r.read_ones);
  offsets("read_zeros", r.read_zeros);
  // A bit cannot be forced both ways: ones 0x3 with zeros 0x2 at the same offset share bit 1 and
  // fail. Testing count() first keeps operator[] from adding an empty entry to read_zeros.
  for (auto& [off, ones] : r.read_ones)
    if (r.read_zeros.count(off) && (r.read_zeros[off] & ones))
      fail(child(child(key, "read_zeros"), std::to_string(off)), "bits forced to both 1 and 0");
  return r;
}

// The model fills in a full set of core values from the table, and the keys after it replace
// single ones, so the table lookup has to stay first.
CoreConfig parse_core(const json& j, const std::string& key) {
  only_keys(j, key, {"model", "cpuid", "fpb", "dwt", "boot_rom", "l1", "core_hz"});
  CoreConfig c;
  std::string model = "cortex-m4";
  opt_str(j, "model", key, model, 64);
  // One row per supported model; a new model needs a complete row here, since the lookup copies
  // the columns without further checks.
  struct M { const char* name; CoreModel m; uint32_t cpuid; unsigned fpb_rev, code, lit, dwt, dwtv; };
  static const M models[] = {
      {"cortex-m0", CoreModel::M0, 0x410CC200, 0, 4, 0, 2, 6},
      {"cortex-m0plus", CoreModel::M0Plus, 0x410CC601, 0, 4, 0, 2, 6},
      {"cortex-m3", CoreModel::M3, 0x412FC231, 0, 6, 2, 4, 7},
      {"cortex-m4", CoreModel::M4, 0x410FC241, 1, 6, 2, 4, 7},
      {"cortex-m7", CoreModel::M7, 0x411FC272, 1, 8, 0, 4, 7},
      {"cortex-m33", CoreModel::M33, 0x410FD214, 2, 8, 0, 4, 8},
  };
  bool found = false;
  for (const M& m : models) {
    if (model == m.name) {
      c.model = m.m; c.cpuid = m.cpuid; c.fpb_rev = m.fpb_rev; c.fpb_code = m.code; c.fpb_literal = m.lit;
      // A table version of 6 is stored as 7, so a core ends up with 7 or 8, the same two values
      // that the "version" key accepts.
      c.dwt_comparators = m.dwt; c.dwt_version = m.dwtv == 6 ? 7 : m.dwtv;
      found = true;
    }
  }
  if (!found) fail(child(key, "model"), "unknown core model \"" + model + "\"");
  opt_num(j, "cpuid", key, c.cpuid, 0xFFFFFFFF);
  opt_num(j, "core_hz", key, c.core_hz, 4000000000ull);
  // Tested outside any contains() check, so the value is nonzero for whatever uses the clock rate
  // later.
  if (c.core_hz == 0) fail(child(key, "core_hz"), "must not be 0");
  // Each nested block gets its own key path, so a wrong revision is reported as, for example,
  // targets[0].core.fpb.rev.
  if (j.contains("fpb")) {
    std::string k = child(key, "fpb");
    const json& f = j.at("fpb");
    only_keys(f, k, {"rev", "code_comparators", "literal_comparators"});
    opt_num(f, "rev", k, c.fpb_rev, 2);
    opt_num(f, "code_comparators", k, c.fpb_code, 127);
    opt_num(f, "literal_comparators", k, c.fpb_literal, 15);
  }
  if (j.contains("dwt")) {
    std::string k = child(key, "dwt");
    const json& d = j.at("dwt");
    only_keys(d, k, {"comparators", "version", "no_cycle_counter", "no_trace_packets", "mask_bits"});
    opt_num(d, "comparators", k, c.dwt_comparators, 15);
    opt_num(d, "mask_bits", k, c.dwt_mask_bits, 31);
    opt_num(d, "version", k, c.dwt_version, 8);
    opt_bool(d, "no_cycle_counter", k, c.dwt_no_cycle_counter);
    opt_bool(d, "no_trace_packets", k, c.dwt_no_trace_packets);
    // The limit of 8 in opt_num still lets 0 to 6 through; this test refuses them.
    if (c.dwt_version != 7 && c.dwt_version != 8) fail(child(k, "version"), "must be 7 or 8");
  }
  if (j.contains("l1")) {
    std::string k = child(key, "l1");
    const json& l = j.at("l1");
    // The model is already settled at this point, so the block can be refused for other cores
    // before its keys are looked at.
    if (c.model != CoreModel::M7) fail(k, "only a cortex-m7 has L1 caches and TCMs here");
    only_keys(l, k, {"icache_kb", "icache_ways", "dcache_kb", "dcache_ways", "line_bytes", "itcm_kb", "dtcm_kb",
                     "enabled", "write_log"});
    L1Config& l1 = c.l1;
    // The presence of the block turns the feature on, even when it is an empty object and the
    // sizes all come from the defaults.
    l1.present = true;
    opt_num(l, "icache_kb", k, l1.icache_kb, 1024);
    opt_num(l, "icache_ways", k, l1.icache_ways, 1024);
    opt_num(l, "dcache_kb", k, l1.dcache_kb, 1024);
    opt_num(l, "dcache_ways", k, l1.dcache_ways, 1024);
    opt_num(l, "line_bytes", k, l1.line_bytes, 2048);
    opt_num(l, "itcm_kb", k, l1.itcm_kb, 16384);
    opt_num(l, "dtcm_kb", k, l1.dtcm_kb, 16384);
    opt_bool(l, "enabled", k, l1.enabled);
    opt_str(l, "write_log", k, l1.write_log);
    // Called after the last key, because the values have to be judged together and not one at a
    // time.
    check_l1(l1, k);
  }
  if (j.contains("boot_rom")) {
    std::string k = child(key, "boot_rom");
    const json& b = j.at("boot_rom");
    only_keys(b, k, {"base", "stall_address"});
    c.boot_rom = true;
    // The default base applies when the block is there without a "base" key. stall_address has no
    // default and must be given.
    c.boot_rom_base = 0x1FFF0000;
    opt_num(b, "base", k, c.boot_rom_base, 0xFFFFFFFF);
    if (c.boot_rom_base & 0xFFF) fail(child(k, "base"), "must be a multiple of 4K");
    if (!b.contains("stall_address")) fail(child(k, "stall_address"), "missing");
    opt_num(b, "stall_address", k, c.stall_address, 0xFFFFFFFF);
    if (c.stall_address & 3) fail(child(k, "stall_address"), "must be word aligned");
  }
  return c;
}

// Both ROM table kinds preset their identity words; "cidr" and "devarch" are read later and can
// replace them, for instance to describe a damaged table.
ComponentConfig parse_component(const json& j, const std::string& key) {
  only_keys(j, key, {"kind", "base", "cidr", "pidr", "devarch", "devtype", "entries"});
  ComponentConfig c;
  std::string kind = "component";
  opt_str(j, "kind", key, kind, 64);
  if (kind == "rom1") { c.kind = ComponentConfig::Rom1; c.cidr = 0xB105100D; }
  else if (kind == "rom9") { c.kind = ComponentConfig::Rom9; c.cidr = 0xB105900D; c.devarch = 0x47700AF7; }
  else if (kind == "component") c.kind = ComponentConfig::Component;
  else fail(child(key, "kind"), "unknown component kind \"" + kind + "\"");
  if (!j.contains("base")) fail(child(key, "base"), "missing");
  opt_num(j, "base", key, c.base, 0xFFFFFFFF);
  if (c.base & 0xFFF) fail(child(key, "base"), "must be a multiple of 4K");
  opt_num(j, "cidr", key, c.cidr, 0xFFFFFFFF);
  // Five bytes, a 40-bit limit, unlike the 32-bit registers around it.
  opt_num(j, "pidr", key, c.pidr, 0xFFFFFFFFFFull);
  opt_num(j, "devarch", key, c.devarch, 0xFFFFFFFF);
  opt_num(j, "devtype", key, c.devtype, 0xFF);
  if (j.contains("entries")) {
    if (c.kind == ComponentConfig::Component) fail(child(key, "entries"), "only ROM tables have entries");
    // At four bytes an entry, 960 entries fill offsets 0x000 to 0xEFC and 512 fill 0x000 to 0x7FC
    // of the table.
    const json& e = array(j, "entries", key, c.kind == ComponentConfig::Rom1 ? 960 : 512);
    for (size_t i = 0; i < e.size(); ++i) c.entries.push_back(uint32_t(number(e[i], index(child(key, "entries"), i), 0xFFFFFFFF)));
  }
  return c;
}

TapConfig parse_tap(const json& j, const std::string& key) {
  only_keys(j, key, {"kind", "idcode", "ir_length"});
  TapConfig t;
  std::string kind = "arm";
  opt_str(j, "kind", key, kind, 64);
  if (kind == "arm") t.arm = true;
  else if (kind == "tap") t.arm = false;
  else fail(child(key, "kind"), "unknown TAP kind \"" + kind + "\"");
  // A plain TAP starts from a 5-bit instruction register, set before the key is read so that
  // "ir_length" can still change it. For an ARM TAP the key is accepted only with the value 4.
  if (!t.arm) t.ir_length = 5;
  opt_num(j, "idcode", key, t.idcode, 0xFFFFFFFF);
  // JTAG fixes bit 0 of an IDCODE at 1, which is how a scan tells it from the single 0 bit of a
  // device in bypass.
  if (!(t.idcode & 1)) fail(child(key, "idcode"), "an IDCODE has bit 0 set");
  opt_num(j, "ir_length", key, t.ir_length, 32);
  if (t.arm && t.ir_length != 4) fail(child(key, "ir_length"), "an ARM JTAG-DP has a 4-bit IR");
  if (t.ir_length < 2) fail(child(key, "ir_length"), "must be 2 to 32");
  return t;
}

// The keys of the boot-ROM flash-interface stand-ins. Sizes may be 0 (a ROM that
// reports nonsense); whether the words lie in the ROM is checked when it is built.
void parse_flash_api(const json& j, const std::string& key, DeviceConfig& d) {
  // table_words is required and holds one to four addresses. They are checked only for word
  // alignment at this stage.
  if (!j.contains("table_words")) fail(child(key, "table_words"), "missing");
  const json& w = array(j, "table_words", key, 4);
  if (w.empty()) fail(child(key, "table_words"), "must name at least one word");
  for (size_t i = 0; i < w.size(); ++i) {
    const uint32_t a = uint32_t(number(w[i], index(child(key, "table_words"), i), 0xFFFFFFFF));
    if (a & 3) fail(index(child(key, "table_words"), i), "must be word aligned");
    d.table_words.push_back(a);
  }
  if (j.contains("layout")) {
    std::string layout;
    // "size1-unit3" is the layout in force without the key, so naming it passes the check and sets
    // nothing; the other name switches clock_layout on.
    opt_str(j, "layout", key, layout, 64);
    if (layout == "clock0-size2-page4-sector5") d.clock_layout = true;
    else if (layout != "size1-unit3") fail(child(key, "layout"), "must be \"size1-unit3\" or \"clock0-size2-page4-sector5\"");
  }
  if (j.contains("version")) {
    opt_num(j, "version", key, d.version, 0xFF);
    // A separate flag, because 0 is a valid version and could not be told from an absent key.
    d.version_set = true;
  }
  opt_num(j, "flash_size", key, d.api_flash_size, 0xFFFFFFFF);
  opt_num(j, "unit", key, d.api_unit, 0xFFFFFFFF);
  opt_num(j, "page", key, d.api_page, 0xFFFFFFFF);
  opt_num(j, "sector", key, d.api_sector, 0xFFFFFFFF);
}

// The keys of the boot-ROM stand-ins and of the marker controller.
void parse_rom_device(const json& j, const std::string& key, const std::vector<RegionConfig>& regions, DeviceConfig& d) {
  // Stays null when the device names no flash, as the serial-NOR interface does, so the ecc test
  // below has to check the pointer first.
  const RegionConfig* flash = nullptr;
  for (auto& r : regions)
    if (r.kind == RegionKind::Flash && r.name == d.flash) flash = &r;
  if (d.kind == DeviceKind::EccMarkerFlash && flash && !flash->ecc)
    fail(child(key, "flash"), "flash region \"" + d.flash + "\" has no ecc");
  // The marker controller works through registers alone. The other kinds handled here must also
  // place a ROM, in a range clear of memory and of their own registers.
  if (d.kind != DeviceKind::EccMarkerFlash) {
    const std::string k = child(key, "rom");
    if (!j.contains("rom")) fail(k, "missing");
    const json& r = j.at("rom");
    only_keys(r, k, {"base", "size"});
    if (!r.contains("base")) fail(child(k, "base"), "missing");
    if (!r.contains("size")) fail(child(k, "size"), "missing");
    opt_num(r, "base", k, d.rom_base, 0xFFFFFFFF);
    opt_num(r, "size", k, d.rom_size, 0x1000000);
    if (d.rom_base & 0xFFF) fail(child(k, "base"), "must be a multiple of 4K");
    if (d.rom_size == 0 || (d.rom_size & 0xFFF)) fail(child(k, "size"), "must be a non-zero multiple of 4K");
    if (uint64_t(d.rom_base) + d.rom_size > 0x100000000ull) fail(child(k, "size"), "ROM runs past 0xFFFFFFFF");
    // Two ranges overlap when each begins before the other ends. A ROM at 0x10000 of 0x1000 bytes
    // may sit right below a region at 0x11000, because the ends are exclusive.
    for (auto& g : regions)
      if (d.rom_base < uint64_t(g.base) + g.size && g.base < uint64_t(d.rom_base) + d.rom_size)
        fail(child(k, "base"), "ROM of \"" + d.name + "\" overlaps \"" + g.name + "\"");
    if (d.rom_base < uint64_t(d.base) + device_span(d.kind) && d.base < uint64_t(d.rom_base) + d.rom_size)
      fail(child(k, "base"), "ROM of \"" + d.name + "\" overlaps its registers");
  }
  if (d.kind == DeviceKind::EccGeometry) {
    opt_num(j, "flash_base", key, d.flash_base, 0xFFFFFFFF);
    opt_num(j, "flash_size", key, d.flash_size, 0xFFFFFFFF);
  }
  if (d.kind == DeviceKind::FlashApi || d.kind == DeviceKind::FlashApiLoops) parse_flash_api(j, key, d);
  // The second bank must be an existing flash region other than the first; the duplicate test
  // compares names.
  if (d.kind == DeviceKind::Iap && j.contains("flash_b")) {
    opt_str(j, "flash_b", key, d.flash_b, 128);
    bool found = false;
    for (auto& r : regions) found = found || (r.kind == RegionKind::Flash && r.name == d.flash_b);
    if (!found) fail(child(key, "flash_b"), "no flash region named \"" + d.flash_b + "\"");
    if (d.flash_b == d.flash) fail(child(key, "flash_b"), "names bank A");
  }
  // Describes prepared answers for chosen calls. "call" and "status" are both required, and calls
  // count from 1, so 0 is refused as it would match none.
  if (j.contains("inject")) {
    const json& a = array(j, "inject", key, 256);
    for (size_t k = 0; k < a.size(); ++k) {
      const std::string ik = index(child(key, "inject"), k);
      only_keys(a[k], ik, {"call", "status", "words"});
      InjectConfig in;
      if (!a[k].contains("call")) fail(child(ik, "call"), "missing");
      if (!a[k].contains("status")) fail(child(ik, "status"), "missing");
      opt_num(a[k], "call", ik, in.call, 1ull << 32);
      if (in.call == 0) fail(child(ik, "call"), "calls count from 1");
      opt_num(a[k], "status", ik, in.status, 0xFFFFFFFF);
      if (a[k].contains("words")) {
        // Result words, two at most, go with the iap kind; the other kinds take a status alone.
        if (d.kind != DeviceKind::Iap) fail(child(ik, "words"), "only IAP answers carry result words");
        const json& w = array(a[k], "words", ik, 2);
        for (size_t n = 0; n < w.size(); ++n)
          in.words.push_back(uint32_t(number(w[n], index(child(ik, "words"), n), 0xFFFFFFFF)));
      }
      d.inject.push_back(in);
    }
  }
}

// A chip on a port of the octal/quad SPI controller.
NorChipConfig parse_nor_chip(const json& j, const std::string& key) {
  // Shared by the ports of parse_xspi() and the single chip of parse_qspi_fifo(), so a key added
  // here becomes valid in both.
  only_keys(j, key, {"size", "backing_file", "jedec_id", "sfdp_file", "quad_enable", "page_program_us", "erase_us",
                     "chip_erase_ms", "status_write_us", "octal", "command_extension", "dword19", "protection",
                     "protection_stuck", "config_register_wrong", "start_mode", "ignore_commands"});
  NorChipConfig c;
  c.key = key;
  opt_num(j, "size", key, c.size, 0x10000000);
  // Guarded by contains() so that an absent size does not fail; parse_qspi_fifo() treats a size of
  // 0 as one that was not given.
  if (j.contains("size") && (c.size < 0x1000 || (c.size & 0xFFF)))
    fail(child(key, "size"), "must be a multiple of 4K, at least 4K");
  opt_str(j, "backing_file", key, c.backing_file);
  if (j.contains("jedec_id")) {
    std::string hex;
    opt_str(j, "jedec_id", key, hex, 64);
    // An optional 0x is dropped and the rest is read in pairs: "0x010203" becomes the bytes 01,
    // 02, 03 in that order. An odd number of digits cannot form whole bytes and is refused.
    if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) hex = hex.substr(2);
    if (hex.empty() || hex.size() % 2) fail(child(key, "jedec_id"), "must be hex text of whole bytes");
    // The given ID replaces the default entirely, whatever its length.
    c.jedec_id.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
      char* end = nullptr;
      std::string b = hex.substr(i, 2);
      unsigned long v = strtoul(b.c_str(), &end, 16);
      // strtoul tolerates a sign or a leading space, so "+5" would pass as 5; requiring two hex
      // digits stops that. The casts matter because isxdigit is undefined for negative char
      // values.
      if (*end || !isxdigit((unsigned char)b[0]) || !isxdigit((unsigned char)b[1]))
        fail(child(key, "jedec_id"), "must be hex text of whole bytes");
      c.jedec_id.push_back(uint8_t(v));
    }
  }
  opt_str(j, "sfdp_file", key, c.sfdp_file);
  if (!c.sfdp_file.empty()) {
    // Checking the file type before opening keeps out directories, and also named pipes, whose
    // open could block until a writer appears.
    struct stat st {};
    if (stat(c.sfdp_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      fail(child(key, "sfdp_file"), "not a readable file: " + c.sfdp_file);
    FILE* f = fopen(c.sfdp_file.c_str(), "rb");
    if (!f) fail(child(key, "sfdp_file"), "cannot read " + c.sfdp_file);
    uint8_t buf[4096];
    // The loop stops once more than 64K has been collected, so a huge file is not read to its end.
    // At most one 4096-byte block too much is held, which is enough for the size test after fclose
    // to see it.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && c.sfdp.size() <= 0x10000) c.sfdp.insert(c.sfdp.end(), buf, buf + n);
    fclose(f);
    if (c.sfdp.size() > 0x10000) fail(child(key, "sfdp_file"), "more than 64K of SFDP space");
  }
  opt_num(j, "quad_enable", key, c.quad_enable, 6);
  // Zero is refused only when written in the config; an absent key keeps its default without this
  // check.
  if (j.contains("quad_enable") && c.quad_enable == 0) fail(child(key, "quad_enable"), "must be 1 to 6");
  opt_num(j, "page_program_us", key, c.page_program_us, 10000000);
  opt_num(j, "erase_us", key, c.erase_us, 600000000);
  opt_num(j, "chip_erase_ms", key, c.chip_erase_ms, 600000);
  opt_num(j, "status_write_us", key, c.status_write_us, 10000000);
  // Stores the position of the matching name in the list. The lists below must therefore keep the
  // order of the enums they are cast to: "ddr" in third place gives 2. An absent key leaves out
  // unchanged.
  auto choice = [&](const char* name, std::initializer_list<const char*> names, int* out) {
    if (!j.contains(name)) return;
    std::string v;
    opt_str(j, name, key, v, 64);
    int i = 0;
    for (const char* n : names) {
      if (v == n) {
        *out = i;
        return;
      }
      ++i;
    }
    // No name matched, so the message lists the accepted ones, quoted and separated by commas.
    std::string all;
    for (const char* n : names) all += std::string(all.empty() ? "" : ", ") + "\"" + n + "\"";
    fail(child(key, name), "must be one of " + all);
  };
  int v = 0;
  choice("octal", {"none", "str", "ddr"}, &v);
  c.octal = NorChipConfig::Octal(v);
  // v has to return to 0 before each call because choice() does not write it for an absent key.
  // Otherwise "octal": "str" would leave 1 behind and turn on complement_ext.
  v = 0;
  choice("command_extension", {"none", "complement"}, &v);
  c.complement_ext = v == 1;
  v = 0;
  choice("start_mode", {"spi", "octal-str", "octal-ddr"}, &v);
  c.start_mode = NorChipConfig::Mode(v);
  if (j.contains("dword19")) {
    c.dword19_set = true;
    opt_num(j, "dword19", key, c.dword19, 0xFFFFFFFF);
  }
  // Read through a 32-bit variable and narrowed; the limit of 0xFF makes the narrowing exact.
  uint32_t prot = 0;
  opt_num(j, "protection", key, prot, 0xFF);
  c.protection = uint8_t(prot);
  opt_bool(j, "protection_stuck", key, c.protection_stuck);
  opt_bool(j, "config_register_wrong", key, c.config_register_wrong);
  opt_num(j, "ignore_commands", key, c.ignore_commands, 1000000);
  return c;
}

// The serial-NOR interface keys (the ROM and injected answers are parse_rom_device's).
void parse_nor_api(const json& j, const std::string& key, DeviceConfig& d) {
  // Must run after parse_rom_device(), since the table words are checked against the ROM range
  // which that call fills in.
  NorApiConfig& n = d.nor;
  if (!j.contains("build")) fail(child(key, "build"), "missing");
  opt_num(j, "build", key, n.build, 6);
  if (n.build == 0) fail(child(key, "build"), "must be 1 to 6");
  if (!j.contains("table_words")) fail(child(key, "table_words"), "missing");
  const json& w = array(j, "table_words", key, 4);
  if (w.empty()) fail(child(key, "table_words"), "must name at least one word");
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string k = index(child(key, "table_words"), i);
    const uint32_t a = uint32_t(number(w[i], k, 0xFFFFFFFF));
    // The entire word has to fit: in a ROM at 0x20000 of 0x1000 bytes the last valid address is
    // 0x20FFC.
    if ((a & 3) || a < d.rom_base || uint64_t(a) + 4 > uint64_t(d.rom_base) + d.rom_size)
      fail(k, "must be a word of the ROM");
    n.table_words.push_back(a);
  }
  // Build 1 needs exactly two words, while the other builds take one to four.
  if (n.build == 1 && n.table_words.size() != 2) fail(child(key, "table_words"), "build 1 reads two words");
  opt_num(j, "instance", key, n.instance, 255);
  if (j.contains("config")) {
    const std::string k = child(key, "config");
    const json& c = j.at("config");
    if (!c.is_object()) fail(k, "must be an object of offsets");
    for (auto it = c.begin(); it != c.end(); ++it) {
      // The offset is an object key, so it is text and passes through number(). The limit 0x1FC is
      // the last word offset below 0x200.
      const uint32_t off = uint32_t(number(json(it.key()), child(k, it.key()), 0x1FC));
      if (off & 3) fail(child(k, it.key()), "must be a word offset below 0x200");
      n.config[off] = uint32_t(number(it.value(), child(k, it.key()), 0xFFFFFFFF));
    }
  }
}

// Windows are checked against the memory regions and against the windows before them in the list,
// so each pair of windows is compared once.
void parse_xspi(const json& j, const std::string& key, const std::vector<RegionConfig>& regions, XspiConfig& x) {
  if (!j.contains("windows")) fail(child(key, "windows"), "missing");
  const json& w = array(j, "windows", key, 4);
  if (w.empty()) fail(child(key, "windows"), "must hold at least one window");
  for (size_t i = 0; i < w.size(); ++i) {
    std::string k = index(child(key, "windows"), i);
    only_keys(w[i], k, {"base", "size"});
    if (!w[i].contains("base")) fail(child(k, "base"), "missing");
    if (!w[i].contains("size")) fail(child(k, "size"), "missing");
    XspiConfig::Window win;
    opt_num(w[i], "base", k, win.base, 0xFFFFFFFF);
    uint64_t size = number(w[i].at("size"), child(k, "size"), 0x10000000);
    // Size 0 is a multiple of 4K too and needs its own test.
    if ((win.base & 0xFFF) || (size & 0xFFF) || size == 0) fail(k, "base and size must be multiples of 4K");
    if (uint64_t(win.base) + size > 0x100000000ull) fail(child(k, "size"), "window runs past 0xFFFFFFFF");
    win.size = uint32_t(size);
    for (auto& r : regions)
      if (win.base < uint64_t(r.base) + r.size && r.base < uint64_t(win.base) + win.size)
        fail(child(k, "base"), "window overlaps \"" + r.name + "\"");
    for (auto& o : x.windows)
      if (win.base < uint64_t(o.base) + o.size && o.base < uint64_t(win.base) + win.size)
        fail(child(k, "base"), "windows overlap");
    x.windows.push_back(win);
  }
  if (!j.contains("ports")) fail(child(key, "ports"), "missing");
  const json& p = j.at("ports");
  only_keys(p, child(key, "ports"), {"A1", "A2", "B1", "B2"});
  // A port's place in this array is its index in x.ports and x.port_present: "B1" is entry 2.
  static const char* names[4] = {"A1", "A2", "B1", "B2"};
  bool any = false;
  for (int i = 0; i < 4; ++i)
    if (p.contains(names[i])) {
      x.ports[i] = parse_nor_chip(p.at(names[i]), child(child(key, "ports"), names[i]));
      // Marks the port as fitted and also remembers that at least one chip exists, which the check
      // after the loop demands.
      x.port_present[i] = any = true;
    }
  if (!any) fail(child(key, "ports"), "must hold at least one chip");
  opt_num(j, "instance", key, x.instance, 255);
  opt_num(j, "read_buffer", key, x.read_buffer, 0x10000);
  // 0 passes this test and is a permitted size; the next line then removes 1 and 2, leaving 0 or
  // powers of two from 4 up.
  if (x.read_buffer & (x.read_buffer - 1)) fail(child(key, "read_buffer"), "must be 0 or a power of two");
  if (x.read_buffer && x.read_buffer < 4) fail(child(key, "read_buffer"), "must be 0 or 4 and more");
  opt_bool(j, "command_error", key, x.command_error);
  opt_bool(j, "command_timeout", key, x.command_timeout);
  if (j.contains("variant")) {
    std::string v;
    opt_str(j, "variant", key, v, 64);
    if (v != "classic" && v != "eight-buffer") fail(child(key, "variant"), "must be \"classic\" or \"eight-buffer\"");
    x.eight_buffer = v == "eight-buffer";
  }
  opt_bool(j, "grant_timeout", key, x.grant_timeout);
  opt_bool(j, "sequence_timeout", key, x.sequence_timeout);
  opt_num(j, "errors_from", key, x.errors_from, 0xFFFFFFFFull);
  if (x.errors_from == 0) fail(child(key, "errors_from"), "counts from 1");
  opt_bool(j, "left_enabled", key, x.left_enabled);
}

// The quad-SPI controller with byte FIFOs, its flash-cache controller and window.
void parse_qspi_fifo(const json& j, const std::string& key, QspiFifoConfig& q) {
  // The three required keys are checked together up front, so the code below can use at("chip")
  // directly.
  for (const char* k : {"cache_base", "window", "chip"})
    if (!j.contains(k)) fail(child(key, k), "missing");
  // The limit 0xFFFFF000 is the last 4K page, so the 4K block at cache_base cannot run past 4G.
  opt_num(j, "cache_base", key, q.cache_base, 0xFFFFF000);
  opt_num(j, "window", key, q.window, 0xFFFFF000);
  if (q.cache_base & 0xFFF) fail(child(key, "cache_base"), "must be a multiple of 4K");
  if (q.window & 0xFFF) fail(child(key, "window"), "must be a multiple of 4K");
  q.chip = parse_nor_chip(j.at("chip"), child(key, "chip"));
  // A chip without a size is taken as 16M for the two range checks. The chip must be parsed before
  // this line.
  const uint64_t size = q.chip.size ? q.chip.size : 0x1000000;
  if (q.window + size > 0x100000000ull) fail(child(key, "window"), "the chip's window runs past 0xFFFFFFFF");
  // The cache controller takes 0x1000 bytes and may touch the window but not share an address with
  // it.
  if (q.cache_base < q.window + size && q.window < uint64_t(q.cache_base) + 0x1000)
    fail(child(key, "cache_base"), "overlaps the window");
  if (j.contains("status_answers")) {
    const json& a = array(j, "status_answers", key, 4096);
    for (size_t i = 0; i < a.size(); ++i)
      q.status_answers.push_back(uint8_t(number(a[i], index(child(key, "status_answers"), i), 0xFF)));
  }
  opt_bool(j, "latch_stuck", key, q.latch_stuck);
}

// Works in three stages: the kind selects the allowed keys, the name and base shared by all kinds
// are checked, and the rest depends on the kind. A new kind needs its branch in the first stage
// and, if it has no "flash" key, an early return in the last.
DeviceConfig parse_device(const json& j, const std::string& key, size_t i, const std::vector<RegionConfig>& regions) {
  if (!j.is_object()) fail(key, "must be an object");
  if (!j.contains("kind")) fail(child(key, "kind"), "missing");
  std::string kind;
  opt_str(j, "kind", key, kind, 64);
  DeviceConfig d;
  d.key = key;
  if (kind == "flashctl") {
    d.kind = DeviceKind::FlashCtl;
    only_keys(j, key, {"kind", "name", "base", "flash", "page_program_us", "sector_erase_ms", "chip_erase_ms",
                       "protect", "vector_checksum"});
  } else if (kind == "cmdreg") {
    d.kind = DeviceKind::CmdReg;
    only_keys(j, key, {"kind", "name", "base", "flash", "data_flash", "accel_ram", "section_unit", "command_us",
                       "sector_erase_ms", "erase_all_ms", "protect"});
  } else if (kind == "ecc-marker-flash") {
    d.kind = DeviceKind::EccMarkerFlash;
    only_keys(j, key, {"kind", "name", "base", "flash", "inject"});
  } else if (kind == "ecc-geometry") {
    d.kind = DeviceKind::EccGeometry;
    only_keys(j, key, {"kind", "name", "base", "rom", "flash_base", "flash_size", "inject"});
  } else if (kind == "page-routines") {
    d.kind = DeviceKind::PageRoutines;
    only_keys(j, key, {"kind", "name", "base", "rom", "flash", "inject"});
  } else if (kind == "iap") {
    d.kind = DeviceKind::Iap;
    only_keys(j, key, {"kind", "name", "base", "rom", "flash", "flash_b", "inject", "page_program_us",
                       "sector_erase_ms"});
  } else if (kind == "flash-api") {
    d.kind = DeviceKind::FlashApi;
    only_keys(j, key, {"kind", "name", "base", "rom", "flash", "inject", "table_words", "layout", "version",
                       "flash_size", "unit", "page", "sector", "page_program_us", "sector_erase_ms"});
  } else if (kind == "flash-api-loops") {
    d.kind = DeviceKind::FlashApiLoops;
    only_keys(j, key, {"kind", "name", "base", "rom", "flash", "inject", "table_words", "flash_size", "unit"});
  } else if (kind == "nor-api") {
    d.kind = DeviceKind::NorApi;
    only_keys(j, key, {"kind", "name", "base", "rom", "build", "table_words", "instance", "config", "inject"});
  } else if (kind == "corvane-xspi") {
    d.kind = DeviceKind::Xspi;
    only_keys(j, key, {"kind", "name", "base", "windows", "ports", "instance", "read_buffer", "command_error",
                       "command_timeout", "variant", "grant_timeout", "sequence_timeout", "errors_from",
                       "left_enabled"});
  } else if (kind == "qspi-fifo") {
    d.kind = DeviceKind::QspiFifo;
    only_keys(j, key, {"kind", "name", "base", "cache_base", "window", "chip", "status_answers", "latch_stuck"});
  } else if (kind == "ctl2-flash") {
    d.kind = DeviceKind::Ctl2Flash;
    only_keys(j, key, {"kind", "name", "base", "flash", "word_program_us", "sector_erase_ms", "chip_erase_ms",
                       "error_flags", "error_at"});
  } else if (kind == "crc-engine") {
    d.kind = DeviceKind::CrcEngine;
    only_keys(j, key, {"kind", "name", "base"});
  } else {
    fail(child(key, "kind"), "unknown device kind \"" + kind + "\"");
  }
  d.name = kind + std::to_string(i);
  opt_str(j, "name", key, d.name, 128);
  if (!j.contains("base")) fail(child(key, "base"), "missing");
  opt_num(j, "base", key, d.base, 0xFFFFFFFF);
  if (d.base & 0xFFF) fail(child(key, "base"), "must be a multiple of 4K");
  const uint32_t span = device_span(d.kind);
  if (uint64_t(d.base) + span > 0x100000000ull) fail(child(key, "base"), "device runs past 0xFFFFFFFF");
  // Aliases have their final sizes by now, so registers are kept clear of them as well. Devices
  // are compared with each other in parse_targets().
  for (auto& r : regions)
    if (d.base < uint64_t(r.base) + r.size && r.base < uint64_t(d.base) + span)
      fail(child(key, "base"), "device \"" + d.name + "\" overlaps \"" + r.name + "\"");
  // Checks that a named region exists and is of the wanted kind, so a RAM name under "flash"
  // fails. Only the name is stored; no pointer into the region list is kept.
  auto region = [&](const char* name, RegionKind want, std::string& out, bool required) {
    if (!j.contains(name)) {
      if (required) fail(child(key, name), "missing");
      return;
    }
    opt_str(j, name, key, out, 128);
    bool found = false;
    for (auto& r : regions) found = found || (r.kind == want && r.name == out);
    if (!found)
      fail(child(key, name), std::string("no ") + (want == RegionKind::Flash ? "flash" : "ram") + " region named \"" + out + "\"");
  };
  // These kinds return early because they have no "flash" key, and the required lookup further
  // down would report it as missing.
  if (d.kind == DeviceKind::Xspi) {
    parse_xspi(j, key, regions, d.xspi);
    return d;
  }
  if (d.kind == DeviceKind::QspiFifo) {
    parse_qspi_fifo(j, key, d.qspi);
    return d;
  }
  if (d.kind == DeviceKind::CrcEngine) return d;
  if (d.kind == DeviceKind::NorApi) {
    parse_rom_device(j, key, regions, d);
    parse_nor_api(j, key, d);
    return d;
  }
  // The flash is optional for ecc-geometry alone; the kinds still left at this point must name
  // one.
  region("flash", RegionKind::Flash, d.flash, d.kind != DeviceKind::EccGeometry);
  auto one_range = [&](const json& p, const std::string& k) {
    only_keys(p, k, {"base", "size"});
    if (!p.contains("base")) fail(child(k, "base"), "missing");
    if (!p.contains("size")) fail(child(k, "size"), "missing");
    uint32_t b = 0, z = 0;
    opt_num(p, "base", k, b, 0xFFFFFFFF);
    // The limit depends on the base, which is therefore read first: with a base of 0xFFFFFF00 the
    // size may be at most 0xFF, so the sum stays within 32 bits.
    opt_num(p, "size", k, z, 0xFFFFFFFFull - b);
    return std::make_pair(b, z);
  };
  if (d.kind == DeviceKind::FlashCtl) {
    opt_num(j, "page_program_us", key, d.page_program_us, 10000000);
    opt_num(j, "sector_erase_ms", key, d.sector_erase_ms, 600000);
    opt_num(j, "chip_erase_ms", key, d.chip_erase_ms, 600000);
    // For this kind "protect" is one object; the command-register controller takes a list of such
    // ranges under the same key.
    if (j.contains("protect")) {
      auto pr = one_range(j.at("protect"), child(key, "protect"));
      d.protect_base = pr.first;
      d.protect_size = pr.second;
      d.protect_set = true;
    }
    opt_bool(j, "vector_checksum", key, d.vector_checksum);
  } else if (d.kind == DeviceKind::Ctl2Flash) {
    opt_num(j, "word_program_us", key, d.word_program_us, 10000000);
    opt_num(j, "sector_erase_ms", key, d.sector_erase_ms, 600000);
    opt_num(j, "chip_erase_ms", key, d.chip_erase_ms, 600000);
    opt_num(j, "error_flags", key, d.error_flags, 0xFFFFFFFF);
    if (j.contains("error_at")) {
      // The flag separates an error at address 0 from no address at all.
      d.error_at_set = true;
      opt_num(j, "error_at", key, d.error_at, 0xFFFFFFFF);
    }
  } else if (d.kind != DeviceKind::CmdReg) {
    parse_rom_device(j, key, regions, d);
    if (d.kind == DeviceKind::Iap || d.kind == DeviceKind::FlashApi) {
      opt_num(j, "page_program_us", key, d.page_program_us, 10000000);
      opt_num(j, "sector_erase_ms", key, d.sector_erase_ms, 600000);
    }
  } else {
    region("data_flash", RegionKind::Flash, d.data_flash, false);
    region("accel_ram", RegionKind::Ram, d.accel_ram, false);
    // Each array is selected by an address bit, so naming the same region twice would give its
    // bytes two command addresses.
    if (!d.data_flash.empty() && d.data_flash == d.flash) fail(child(key, "data_flash"), "names the program flash");
    opt_num(j, "section_unit", key, d.section_unit, 4096);
    if (d.section_unit == 0 || (d.section_unit & (d.section_unit - 1)) || d.section_unit < 4)
      fail(child(key, "section_unit"), "must be a power of two, 4 or more");
    opt_num(j, "command_us", key, d.command_us, 10000000);
    opt_num(j, "sector_erase_ms", key, d.sector_erase_ms, 600000);
    opt_num(j, "erase_all_ms", key, d.erase_all_ms, 600000);
    if (j.contains("protect")) {
      const json& a = array(j, "protect", key, 64);
      for (size_t k = 0; k < a.size(); ++k) d.protect_list.push_back(one_range(a[k], index(child(key, "protect"), k)));
    }
  }
  return d;
}

}  // namespace

// The size of a device's register block, used for the overlap checks. The 0x400 has to agree with
// spans the models report, such as CMDREG_SPAN.
uint32_t device_span(DeviceKind kind) { return kind == DeviceKind::EccMarkerFlash ? 0x1000 : 0x400; }

// Keys with a separate _set flag are addresses, where 0 is a valid value and cannot stand for "no
// fault planned".
FaultPlanConfig parse_fault_plan(const json& j, const std::string& key) {
  only_keys(j, key, {"wait_after", "wait_count", "fault_on_transfer", "fault_address", "stickyorun_on_transfer",
                     "powerup_never_ack", "regrdy_never", "unpowered", "silent_after_reset_ms",
                     "ignore_halt_after_resume", "fpb_survives_reset", "dwt_survives_reset",
                     "flash_program_fail_at", "flash_never_complete", "steps_per_transfer"});
  FaultPlanConfig f;
  // Counts are limited to 2^48, which leaves plenty of headroom before 64-bit arithmetic on them
  // could overflow.
  const uint64_t big = 1ull << 48;
  opt_num(j, "wait_after", key, f.wait_after, big);
  opt_num(j, "wait_count", key, f.wait_count, big);
  opt_num(j, "fault_on_transfer", key, f.fault_on_transfer, big);
  if (j.contains("fault_address")) {
    f.fault_address_set = true;
    opt_num(j, "fault_address", key, f.fault_address, 0xFFFFFFFF);
  }
  opt_num(j, "stickyorun_on_transfer", key, f.stickyorun_on_transfer, big);
  opt_bool(j, "powerup_never_ack", key, f.powerup_never_ack);
  opt_bool(j, "regrdy_never", key, f.regrdy_never);
  opt_bool(j, "unpowered", key, f.unpowered);
  opt_num(j, "silent_after_reset_ms", key, f.silent_after_reset_ms, 600000);
  // true stands for 1: halts are ignored from the first resume on.
  if (j.contains("ignore_halt_after_resume") && j.at("ignore_halt_after_resume").is_boolean())
    f.ignore_halt_after_resume = j.at("ignore_halt_after_resume").get<bool>() ? 1 : 0;
  else
    opt_num(j, "ignore_halt_after_resume", key, f.ignore_halt_after_resume, 1u << 20);
  opt_bool(j, "fpb_survives_reset", key, f.fpb_survives_reset);
  opt_bool(j, "dwt_survives_reset", key, f.dwt_survives_reset);
  if (j.contains("flash_program_fail_at")) {
    f.flash_program_fail_at_set = true;
    opt_num(j, "flash_program_fail_at", key, f.flash_program_fail_at, 0xFFFFFFFF);
  }
  opt_bool(j, "flash_never_complete", key, f.flash_never_complete);
  opt_num(j, "steps_per_transfer", key, f.steps_per_transfer, 1000000);
  return f;
}

std::vector<TargetConfig> parse_targets(const json& root) {
  if (!root.is_object()) fail("$", "the config must be a JSON object");
  if (!root.contains("targets")) fail("targets", "missing");
  const json& arr = root.at("targets");
  if (!arr.is_array()) fail("targets", "must be an array");
  if (arr.empty()) fail("targets", "must hold at least one target");
  if (arr.size() > 64) fail("targets", "more than 64 targets");
  std::vector<TargetConfig> out;
  std::set<std::string> names;
  for (size_t t = 0; t < arr.size(); ++t) {
    const json& j = arr[t];
    std::string key = index("targets", t);
    only_keys(j, key, {"name", "dpidr", "targetid", "jtag", "aps", "memory", "core", "coresight", "faults", "devices"});
    TargetConfig c;
    c.key = key;
    // The target's whole JSON as text, so a change to any of its keys or values gives a different
    // identity.
    c.identity = j.dump();
    if (!j.contains("name")) fail(child(key, "name"), "missing");
    opt_str(j, "name", key, c.name, 128);
    if (c.name.empty()) fail(child(key, "name"), "must not be empty");
    // insert() reports false in second when the name is already in the set, so the lookup and the
    // registration are one step.
    if (!names.insert(c.name).second) fail(child(key, "name"), "duplicate target name \"" + c.name + "\"");
    opt_num(j, "dpidr", key, c.dpidr, 0xFFFFFFFF);
    opt_num(j, "targetid", key, c.targetid, 0xFFFFFFFF);
    if (j.contains("core")) c.core = parse_core(j.at("core"), child(key, "core"));
    if (j.contains("jtag")) {
      const json& a = array(j, "jtag", key, kMaxTaps);
      if (a.empty()) fail(child(key, "jtag"), "must hold at least one TAP");
      for (size_t i = 0; i < a.size(); ++i) c.taps.push_back(parse_tap(a[i], index(child(key, "jtag"), i)));
    } else {
      // Without a "jtag" key the chain is one default TAP. The ARM check below runs for this case
      // too.
      c.taps.push_back(TapConfig{});
    }
    bool any_arm = false;
    for (auto& tap : c.taps) any_arm = any_arm || tap.arm;
    if (!any_arm) fail(child(key, "jtag"), "needs at least one ARM TAP");
    if (j.contains("aps")) {
      const json& a = array(j, "aps", key, kMaxAps);
      for (size_t i = 0; i < a.size(); ++i) {
        ApConfig ap = parse_ap(a[i], index(child(key, "aps"), i));
        // For a v6-M core a memory access port defaults to word accesses. Testing for the key in
        // the JSON lets an explicit "word_only": false win over that default.
        if (ap.kind == ApKind::MemAp && c.core.v6m() && !a[i].contains("word_only")) ap.word_only = true;
        c.aps.push_back(ap);
      }
    } else {
      c.aps.push_back(ApConfig{});
      if (c.core.v6m()) c.aps.back().word_only = true;
    }
    if (j.contains("memory")) {
      const json& a = array(j, "memory", key, kMaxRegions);
      // 64 regions of 256M come to 16G, more than 32 bits hold. Alias sizes are filled in after
      // the sum, so a second view of a flash is not charged against the limit.
      uint64_t total = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        c.regions.push_back(parse_region(a[i], index(child(key, "memory"), i), i));
        total += c.regions.back().size;
      }
      // Has to come before the overlap check, which needs the size of each alias.
      resolve_aliases(c.regions);
      if (total > kMaxMemory) fail(child(key, "memory"), "more than 1G of memory in total");
      // Compares each region with the ones before it, so every pair is seen once: 2016 pairs at
      // the limit of 64 regions.
      for (size_t i = 0; i < c.regions.size(); ++i)
        for (size_t k = 0; k < i; ++k) {
          auto& a1 = c.regions[i];
          auto& b1 = c.regions[k];
          if (uint64_t(a1.base) < uint64_t(b1.base) + b1.size && uint64_t(b1.base) < uint64_t(a1.base) + a1.size)
            fail(child(a1.key, "base"), "region \"" + a1.name + "\" overlaps \"" + b1.name + "\"");
          // Devices and aliases find regions by name, so a name has to be unique within the
          // target.
          if (a1.name == b1.name) fail(child(a1.key, "name"), "duplicate region name");
        }
    }
    if (j.contains("coresight")) {
      const json& a = array(j, "coresight", key, kMaxComponents);
      for (size_t i = 0; i < a.size(); ++i)
        c.components.push_back(parse_component(a[i], index(child(key, "coresight"), i)));
      // Giving the key replaces the default ROM table, even if the list is empty.
      c.default_rom = false;
    }
    if (j.contains("faults")) c.faults = parse_fault_plan(j.at("faults"), child(key, "faults"));
    if (j.contains("devices")) {
      const json& a = array(j, "devices", key, 64);
      for (size_t i = 0; i < a.size(); ++i) {
        c.devices.push_back(parse_device(a[i], index(child(key, "devices"), i), i, c.regions));
        // Compares the new device, now last in the vector, with the earlier ones; k + 1 < size()
        // leaves out the device itself.
        for (size_t k = 0; k + 1 < c.devices.size(); ++k) {
          const DeviceConfig& o = c.devices[k];
          if (o.name == c.devices.back().name) fail(child(c.devices.back().key, "name"), "duplicate device name");
          // Comparing bases is enough for the register blocks: bases are multiples of 4K and no
          // block is longer than 4K, so two different bases cannot overlap.
          if (o.base == c.devices.back().base) fail(child(c.devices.back().key, "base"), "device \"" + c.devices.back().name + "\" overlaps \"" + o.name + "\"");
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace simtarget

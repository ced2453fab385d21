// The boot-ROM stand-ins of a target's "devices" list (see rom_standin.h): the ROM
// builder shared by every kind, and the routines of the three kinds: ecc-geometry (the
// ECC part's flash base and size), page-routines (program and read of 512-byte-page
// ECC flash) and iap (the in-application-programming command interface, one bank or
// two). The work happens at the call, under the target lock; the caller then polls
// the busy word until the routine's modelled time has passed on the board clock.
#include <algorithm>
#include <cstring>
#include <set>

#include "devices.h"
#include "rom_standin.h"

namespace simtarget {

namespace {

using namespace rom;

// Thumb code of the trampoline (ARMv6-M), then the literal word with the service base.
constexpr uint16_t kTrampoline[] = {
    0xB460,  // push {r5, r6}
    0x4D06,  // ldr r5, [pc, #24]   (the literal below)
    0x6028,  // str r0, [r5, #0]
    0x6069,  // str r1, [r5, #4]
    0x60AA,  // str r2, [r5, #8]
    0x60EB,  // str r3, [r5, #12]
    0x612C,  // str r4, [r5, #16]   starts the call
    0x696E,  // 1: ldr r6, [r5, #20]
    0x2E00,  // cmp r6, #0
    0xD1FC,  // bne 1b
    0x69A8,  // ldr r0, [r5, #24]
    0xBC60,  // pop {r5, r6}
    0xBC10,  // pop {r4}
    0x4770,  // bx lr
};
constexpr uint32_t kTrampolineBytes = sizeof kTrampoline + 4;

using Place = RomPlace;

class RomStandIn : public BoardDevice {
 public:
  RomStandIn(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), links_(links), rom_(cfg.rom_size, 0xFF) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return device_span(cfg_.kind); }
  const std::vector<uint8_t>* rom_bytes() const override { return &rom_; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    *value = 0;
    if (size != 4) return off < span();
    if (off < kCall) *value = args_[off / 4];
    if (off == kBusy) *value = busy() ? 1 : 0;
    if (off == kResult) *value = result_;
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (size != 4) return off < span();
    if (off < kCall) args_[off / 4] = value;
    if (off == kCall && !busy()) call(value);
    return true;
  }

  void reset() override {
    busy_until_ = 0;
    never_done_ = false;
  }

  std::vector<Target::RomCall> take_rom_log() override {
    std::vector<Target::RomCall> out;
    out.swap(log_);
    return out;
  }

  // Lays out the ROM: pointer words, one stub per routine, the trampoline after the
  // highest stub and, for a ROM at address 0, a vector table whose handlers idle.
  void build(const std::vector<Place>& places, const std::vector<std::pair<uint32_t, uint32_t>>& words) {
    const std::string key = cfg_.key + ".rom";
    auto holds = [&](uint32_t addr, uint32_t len) {
      return addr >= cfg_.rom_base && uint64_t(addr) + len <= uint64_t(cfg_.rom_base) + cfg_.rom_size;
    };
    auto hex = [](uint32_t v) {
      char b[16];
      snprintf(b, sizeof b, "0x%08X", v);
      return std::string(b);
    };
    uint32_t top = 0;
    for (const Place& p : places) {
      if (!holds(p.addr & ~1u, 8)) throw ConfigError(key, "must hold the routine at " + hex(p.addr));
      top = std::max(top, (p.addr & ~1u) + 8);
    }
    for (auto& [addr, value] : words)
      if (!holds(addr, 4)) throw ConfigError(key, "must hold the word at " + hex(addr));
    const uint32_t tramp = (top + 3) & ~3u;
    const uint32_t idle = tramp + kTrampolineBytes;
    if (!holds(tramp, kTrampolineBytes + 4)) throw ConfigError(key, "has no room for the trampoline after " + hex(top));
    for (const Place& p : places) {
      const uint32_t at = p.addr & ~1u;
      const int32_t imm = (int32_t(tramp) - int32_t(at + 4) - 4) / 2;
      if (imm < -1024 || imm > 1023) throw ConfigError(key, "routine " + hex(p.addr) + " lies too far from the others");
      put16(at, 0xB410);                              // push {r4}
      put16(at + 2, uint16_t(0x2400 | p.number));     // movs r4, #number
      put16(at + 4, uint16_t(0xE000 | (imm & 0x7FF)));  // b trampoline
      put16(at + 6, 0x46C0);                          // nop
    }
    for (size_t i = 0; i < sizeof kTrampoline / 2; ++i) put16(tramp + 2 * uint32_t(i), kTrampoline[i]);
    put32(tramp + sizeof kTrampoline, cfg_.base);
    put16(idle, 0xE7FE);  // b .
    put16(idle + 2, 0x46C0);
    if (cfg_.rom_base == 0) {
      put32(0, 0);  // initial SP: nothing runs on a stack here
      for (uint32_t v = 1; v < 16; ++v) put32(4 * v, idle | 1);
    }
    for (auto& [addr, value] : words) put32(addr, value);
  }

 protected:
  // The routine's work; returns r0 and sets *ns to its modelled time. rec.words may be
  // filled for the log.
  virtual uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) = 0;
  // Answers an injected status (the work is not done).
  virtual void injected(const InjectConfig& in, const uint32_t* args, Target::RomCall& rec) {}

  bool ram_read(uint32_t addr, void* data, size_t len) {
    return uint64_t(addr) + len <= 0x100000000ull && host_.read_mem(addr, static_cast<uint8_t*>(data), len);
  }
  bool ram_write(uint32_t addr, const void* data, size_t len) {
    return host_.write_mem(addr, static_cast<const uint8_t*>(data), len);
  }
  bool ram_write32(uint32_t addr, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return ram_write(addr, b, 4);
  }
  // Whether flash_program_fail_at lies in [addr, addr + len) of the absolute map.
  bool fails_at(uint32_t addr, uint32_t len) const {
    const FaultPlanConfig& plan = *host_.plan;
    return plan.flash_program_fail_at_set && plan.flash_program_fail_at >= addr &&
           uint64_t(plan.flash_program_fail_at) < uint64_t(addr) + len;
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  DeviceLinks links_;
  uint32_t boot_bank_ = 0;

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  void call(uint32_t number) {
    ++calls_;
    Target::RomCall rec{};
    rec.entry = number;
    std::copy(args_, args_ + 4, rec.args);
    rec.retired = host_.retired();
    uint64_t ns = 1000;
    const InjectConfig* in = nullptr;
    for (const InjectConfig& c : cfg_.inject)
      if (c.call == calls_) in = &c;
    if (in) {
      result_ = in->status;
      injected(*in, args_, rec);
    } else {
      result_ = serve(number, args_, rec, &ns);
    }
    rec.status = result_;
    rec.boot_bank = boot_bank_;
    if (host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = host_.now_ns() + ns;
    if (log_.size() < 100000) log_.push_back(rec);
  }

  void put16(uint32_t addr, uint16_t v) {
    rom_[addr - cfg_.rom_base] = uint8_t(v);
    rom_[addr - cfg_.rom_base + 1] = uint8_t(v >> 8);
  }
  void put32(uint32_t addr, uint32_t v) {
    put16(addr, uint16_t(v));
    put16(addr + 2, uint16_t(v >> 16));
  }

  std::vector<uint8_t> rom_;
  uint32_t args_[4] = {0, 0, 0, 0};
  uint32_t result_ = 0;
  uint64_t calls_ = 0;
  uint64_t busy_until_ = 0;
  bool never_done_ = false;
  std::vector<Target::RomCall> log_;
};

// The ECC part's geometry routine: (base result address, size result address, 0).
class EccGeometry : public RomStandIn {
 public:
  using RomStandIn::RomStandIn;

 protected:
  uint32_t serve(uint32_t, const uint32_t* args, Target::RomCall&, uint64_t* ns) override {
    *ns = 5000;
    // Outside RAM the stores go nowhere, as a bus error inside a ROM routine would not
    // be reported either; the image reads back what its RAM holds.
    ram_write32(args[0], cfg_.flash_base);
    ram_write32(args[1], cfg_.flash_size);
    return 0;
  }
};

// Program and read of (RAM, flash, 16-bit count) for two related parts' ROMs.
class PageRoutines : public RomStandIn {
 public:
  using RomStandIn::RomStandIn;

 protected:
  uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall&, uint64_t* ns) override {
    const bool program = number == kProgram4 || number == kProgram5;
    const uint32_t ram = args[0], flash = args[1], count = args[2] & 0xFFFF;
    FlashArray* a = links_.flash;
    *ns = program ? 100000ull * std::max<uint32_t>(1, (count + 511) / 512) : 5000;
    if (flash < a->base() || uint64_t(flash) + count > uint64_t(a->base()) + a->size()) return kPageBadFlash;
    std::vector<uint8_t> buf(count);
    const uint32_t off = flash - a->base();
    if (program) {
      if (!ram_read(ram, buf.data(), count)) return kPageBadRam;
      if (fails_at(flash, count)) return kPageFailed;
      // The ROM erases and re-writes every unit the range touches.
      return a->rewrite(off, buf.data(), count) ? 0 : kPageBadFlash;
    }
    a->read(off, buf.data(), count);  // erased units read as the erased value
    return ram_write(ram, buf.data(), count) || count == 0 ? 0 : kPageBadRam;
  }
};

// The IAP command interface: command block at r0, result block at r1.
class Iap : public RomStandIn {
 public:
  using RomStandIn::RomStandIn;

 protected:
  bool two_bank() const { return links_.flash_b != nullptr; }

  uint32_t serve(uint32_t, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) override {
    uint32_t w[6] = {};
    uint32_t st = kIapInvalidCommand;
    uint32_t extra[2] = {0, 0};
    bool has_extra = false;
    *ns = 2000;
    if (ram_read(args[0], w, sizeof w)) {
      std::copy(w, w + 6, rec.words);
      st = command(w, extra, &has_extra, ns);
    } else {
      st = kIapDstNotMapped;
    }
    ram_write32(args[1], st);
    if (has_extra) {
      ram_write32(args[1] + 4, extra[0]);
      ram_write32(args[1] + 8, extra[1]);
    }
    return st;
  }

  void injected(const InjectConfig& in, const uint32_t* args, Target::RomCall& rec) override {
    uint32_t w[6] = {};
    if (ram_read(args[0], w, sizeof w)) std::copy(w, w + 6, rec.words);
    ram_write32(args[1], in.status);
    for (size_t i = 0; i < in.words.size(); ++i) ram_write32(args[1] + 4 * uint32_t(i + 1), in.words[i]);
  }

 private:
  FlashArray* bank(uint32_t b) const { return b == 0 ? links_.flash : b == 1 ? links_.flash_b : nullptr; }

  bool sectors_ok(FlashArray* a, uint32_t s, uint32_t e) const { return a && s <= e && e < a->sector_count(); }

  bool prepared(uint32_t b, uint32_t s, uint32_t e) const {
    for (uint32_t k = s; k <= e; ++k)
      if (!prepared_.count({b, k})) return false;
    return true;
  }

  uint32_t command(const uint32_t* w, uint32_t* extra, bool* has_extra, uint64_t* ns) {
    const uint32_t code = w[0];
    // The bank word follows the command's own parameters in the two-bank form.
    auto bank_word = [&](unsigned n) { return two_bank() ? w[1 + n] : 0u; };
    switch (code) {
      case 49:
        return kIapOk;
      case 50: {
        const uint32_t b = bank_word(2);
        if (!sectors_ok(bank(b), w[1], w[2])) return kIapInvalidSector;
        for (uint32_t k = w[1]; k <= w[2]; ++k) prepared_.insert({b, k});
        return kIapOk;
      }
      case 51: {
        const uint32_t dst = w[1], src = w[2], count = w[3], b = bank_word(4);
        FlashArray* a = bank(b);
        if (!a) return kIapInvalidSector;
        if (count < 64 || count > 4096 || (count & (count - 1))) return kIapCountError;
        if (dst & (count - 1)) return kIapDstAddrError;
        if (dst < a->base() || uint64_t(dst) + count > uint64_t(a->base()) + a->size()) return kIapDstNotMapped;
        std::vector<uint8_t> data(count);
        if (!ram_read(src, data.data(), count)) return kIapDstNotMapped;
        const uint32_t off = dst - a->base();
        const uint32_t s = sector_of(a, off), e = sector_of(a, off + count - 1);
        if (!prepared(b, s, e)) return kIapNotPrepared;
        prepared_.clear();
        *ns = 50000 + uint64_t(count) * 40;
        if (fails_at(dst, count)) return kIapProgramFailed;
        a->program(off, data.data(), count);
        return kIapOk;
      }
      case 52: {
        const uint32_t b = bank_word(3);
        FlashArray* a = bank(b);
        if (!sectors_ok(a, w[1], w[2])) return kIapInvalidSector;
        if (!prepared(b, w[1], w[2])) return kIapNotPrepared;
        prepared_.clear();
        for (uint32_t k = w[1]; k <= w[2]; ++k) a->erase_sector(a->sector_offset(k));
        *ns = 2000000ull * (w[2] - w[1] + 1);
        return kIapOk;
      }
      case 53: {
        FlashArray* a = bank(bank_word(2));
        if (!sectors_ok(a, w[1], w[2])) return kIapInvalidSector;
        *ns = 20000ull * (w[2] - w[1] + 1);
        const uint32_t lo = a->sector_offset(w[1]), hi = a->sector_offset(w[2]) + a->sector_size(w[2]);
        std::vector<uint8_t> d(hi - lo);
        a->read(lo, d.data(), d.size());
        for (uint32_t i = 0; i < d.size(); ++i)
          if (d[i] != a->erase_value()) {
            const uint32_t at = i & ~3u;
            extra[0] = lo + at;
            extra[1] = uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
            *has_extra = true;
            return kIapNotBlank;
          }
        return kIapOk;
      }
      case 60:
        if (!two_bank() || w[1] > 1) return kIapInvalidCommand;
        boot_bank_ = w[1];
        return kIapOk;
      default:
        return kIapInvalidCommand;
    }
  }

  static uint32_t sector_of(FlashArray* a, uint32_t off) {
    for (size_t k = 0; k < a->sector_count(); ++k)
      if (off >= a->sector_offset(k) && off - a->sector_offset(k) < a->sector_size(k)) return uint32_t(k);
    return uint32_t(a->sector_count());
  }

  std::set<std::pair<uint32_t, uint32_t>> prepared_;  // {bank, sector}
};

// Routines of another file behind this file's ROM.
class Delegated : public RomStandIn {
 public:
  Delegated(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links, std::shared_ptr<RomRoutines> r)
      : RomStandIn(cfg, host, links), routines_(std::move(r)) {}

 protected:
  uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) override {
    return routines_->serve(number, args, rec, ns);
  }
  void injected(const InjectConfig& in, const uint32_t* args, Target::RomCall& rec) override {
    routines_->injected(in, args, rec);
  }

 private:
  std::shared_ptr<RomRoutines> routines_;
};

}  // namespace

std::shared_ptr<BoardDevice> make_rom_standin_for(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links,
                                                  std::shared_ptr<RomRoutines> routines, const std::vector<RomPlace>& places,
                                                  const std::vector<std::pair<uint32_t, uint32_t>>& words) {
  auto d = std::make_shared<Delegated>(cfg, host, links, std::move(routines));
  d->build(places, words);
  return d;
}

std::shared_ptr<BoardDevice> make_rom_standin(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  std::shared_ptr<RomStandIn> d;
  switch (cfg.kind) {
    case DeviceKind::EccGeometry:
      d = std::make_shared<EccGeometry>(cfg, host, links);
      d->build({{0x03000E0D, kGeometry}}, {});
      break;
    case DeviceKind::PageRoutines:
      d = std::make_shared<PageRoutines>(cfg, host, links);
      d->build({{0x0001D001, kRead4}, {0x0001D009, kProgram4}, {0x0001D021, kRead5}, {0x0001D029, kProgram5}}, {});
      break;
    default:
      d = std::make_shared<Iap>(cfg, host, links);
      if (cfg.flash_b.empty())
        d->build({{0x0F001D91, kIap}}, {});
      else  // the entry is the word at 0x10400100
        d->build({{0x10400201, kIap}}, {{0x10400100, 0x10400201}});
      break;
  }
  return d;
}

}  // namespace simtarget

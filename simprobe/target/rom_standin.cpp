// The boot-ROM stand-ins of a target's "devices" list (see rom_standin.h; the ROM
// builder shared by every kind is in rom_standin_base.h), and the routines of three kinds: ecc-geometry (the
// ECC part's flash base and size), page-routines (program and read of 512-byte-page
// ECC flash) and iap (the in-application-programming command interface, one bank or
// two). The work happens at the call, under the target lock; the caller then polls
// the busy word until the routine's modelled time has passed on the board clock.
#include <algorithm>
#include <cstring>
#include <set>

#include "rom_standin_base.h"

namespace simtarget {

namespace {

using namespace rom;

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

  nlohmann::json flash_counters(bool reset) override { return busy_counters(reset); }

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
        *ns = cfg_.page_program_us != 0 ? uint64_t(cfg_.page_program_us) * 1000ull * (count / 256 ? count / 256 : 1) : 50000 + uint64_t(count) * 40;
        if (fails_at(dst, count)) return kIapProgramFailed;
        a->program(off, data.data(), count);
        flash_busy_ns_ += *ns;
        return kIapOk;
      }
      case 52: {
        const uint32_t b = bank_word(3);
        FlashArray* a = bank(b);
        if (!sectors_ok(a, w[1], w[2])) return kIapInvalidSector;
        if (!prepared(b, w[1], w[2])) return kIapNotPrepared;
        prepared_.clear();
        for (uint32_t k = w[1]; k <= w[2]; ++k) a->erase_sector(a->sector_offset(k));
        *ns = (cfg_.sector_erase_ms != 0 ? uint64_t(cfg_.sector_erase_ms) * 1000000ull : 2000000ull) * (w[2] - w[1] + 1);
        flash_busy_ns_ += *ns;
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
  if (cfg.kind == DeviceKind::FlashApi || cfg.kind == DeviceKind::FlashApiLoops)
    return make_flash_api_standin(cfg, host, links);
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

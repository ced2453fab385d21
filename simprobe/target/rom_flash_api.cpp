// Boot-ROM flash-interface stand-ins: a table of routine addresses in ROM whose address
// the ROM keeps in one or more fixed words, serving init (fills the caller's flash
// configuration record), erase (with the family's erase key), program and, in the
// flash-api kind, verify_erased and the entry 10 that follows init in the clock layout.
// flash-api takes non-secure flash addresses (bit 28 set is refused: the secure alias
// must not reach the ROM) on a plain or ECC array; flash-api-loops takes offsets from
// the array's base on a plain array. What init reports (size, unit, page, sector) is the
// config's, 0 included, so images can be fed nonsense.
#include "flashdrv/romapi/romapi_keys.h"
#include "rom_standin_base.h"

namespace simtarget {

namespace {

using namespace rom;

class FlashApi : public RomStandIn {
 public:
  FlashApi(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : RomStandIn(cfg, host, links), loops_(cfg.kind == DeviceKind::FlashApiLoops) {
    FlashArray* a = links_.flash;
    size_ = cfg.api_flash_size != 0xFFFFFFFF ? cfg.api_flash_size : a->size();
    unit_ = cfg.api_unit != 0xFFFFFFFF ? cfg.api_unit : a->sector_size(0);
    page_ = cfg.api_page != 0xFFFFFFFF ? cfg.api_page : unit_;
    sector_ = cfg.api_sector != 0xFFFFFFFF ? cfg.api_sector : unit_;
  }

  void lay_out() {
    std::vector<uint32_t> entries = loops_ ? std::vector<uint32_t>{kLoopsInit, kLoopsErase, kLoopsProgram}
                                           : std::vector<uint32_t>{kApiInit, kApiErase, kApiProgram, kApiVerifyErased,
                                                                   kApiEntry10};
    std::vector<Place> places;
    std::vector<std::pair<uint32_t, uint32_t>> words;
    const uint32_t table = cfg_.rom_base + kApiTable;
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint32_t stub = cfg_.rom_base + kApiStubs + 8 * uint32_t(i);
      places.push_back({stub | 1, entries[i]});
      words.push_back({table + 4 * entries[i], stub | 1});
    }
    if (cfg_.version_set) {
      places.push_back({0x1300413B, kApiFixedErase});
      places.push_back({0x1300419D, kApiFixedProgram});
      // The version byte in an otherwise erased ROM word.
      words.push_back({kApiVersionByte & ~3u, 0xFF00FFFFu | cfg_.version << 16});
    }
    for (uint32_t w : cfg_.table_words) words.push_back({w, table});
    build(places, words);
  }

 nlohmann::json flash_counters(bool reset) override { return busy_counters(reset); }

 protected:
  uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall&, uint64_t* ns) override {
    *ns = 2000;
    if (loops_) {
      switch (number) {
        case kLoopsInit: return init(args[0]);
        case kLoopsErase: return erase(args[1], args[2], args[3], ns);
        case kLoopsProgram: return program(args[1], args[2], args[3], ns);
      }
      return kApiBadParam;
    }
    switch (number) {
      case kApiInit: return init(args[0]);
      case kApiErase:
      case kApiFixedErase: return erase(args[1], args[2], args[3], ns);
      case kApiProgram:
      case kApiFixedProgram: return program(args[1], args[2], args[3], ns);
      case kApiVerifyErased: return verify_erased(args[1], args[2], ns);
      case kApiEntry10: return ready_ ? kApiOk : kApiBadParam;
    }
    return kApiBadParam;
  }

 private:
  bool put(uint32_t record, unsigned word, uint32_t v) { return ram_write32(record + 4 * word, v); }

  uint32_t init(uint32_t record) {
    ready_ = false;
    bool ok;
    if (loops_) {
      ok = put(record, 1, size_) && put(record, 4, unit_);
    } else if (cfg_.clock_layout) {
      uint32_t mhz = 0;
      if (!ram_read(record, &mhz, 4) || mhz != 12) return kApiBadParam;
      ok = put(record, 2, size_) && put(record, 4, page_) && put(record, 5, sector_);
    } else {
      ok = put(record, 1, size_) && put(record, 3, unit_);
    }
    ready_ = ok;
    return ok ? kApiOk : kApiBadParam;
  }

  // The array offset of a ROM address, or a status.
  uint32_t locate(uint32_t addr, uint32_t len, uint32_t* off) const {
    if (!loops_ && (addr & 0x10000000u)) return kApiSecureAddress;
    const FlashArray* a = links_.flash;
    const uint64_t o = loops_ ? uint64_t(addr) : uint64_t(addr) - a->base();
    if ((!loops_ && addr < a->base()) || o + len > a->size()) return kApiOutOfRange;
    *off = uint32_t(o);
    return kApiOk;
  }

  uint32_t erase_unit() const { return cfg_.clock_layout ? sector_ : unit_; }
  // The sector-loop ROM programs from any word; the others from a unit (page) start.
  uint32_t program_unit() const { return loops_ ? 4 : cfg_.clock_layout ? page_ : unit_; }

  uint32_t erase(uint32_t addr, uint32_t len, uint32_t key, uint64_t* ns) {
    if (key != ROMAPI_ERASE_KEY) return kApiBadKey;
    const uint32_t u = erase_unit();
    if (u == 0) return kApiBadParam;
    uint32_t off = 0;
    if (uint32_t st = locate(addr, len, &off)) return st;
    if (off % u || len % u) return kApiUnaligned;
    FlashArray* a = links_.flash;
    // The range must cover whole sectors of the array.
    uint32_t s = 0;
    size_t k = 0;
    for (; k < a->sector_count() && s < off; ++k) s += a->sector_size(k);
    if (s != off) return kApiUnaligned;
    uint64_t end = s;
    for (size_t e = k; e < a->sector_count() && end < uint64_t(off) + len; ++e) end += a->sector_size(e);
    if (end != uint64_t(off) + len) return kApiUnaligned;
    for (uint64_t at = off; at < end;) {
      a->erase_sector(uint32_t(at));
      at += a->sector_size(k++);
    }
    *ns = cfg_.sector_erase_ms != 0 ? uint64_t(cfg_.sector_erase_ms) * 1000000ull * (len / u) : 2000 + 20000ull * (len / u);
    flash_busy_ns_ += *ns;
    return kApiOk;
  }

  uint32_t program(uint32_t addr, uint32_t src, uint32_t len, uint64_t* ns) {
    const uint32_t u = program_unit();
    if (u == 0) return kApiBadParam;
    uint32_t off = 0;
    if (uint32_t st = locate(addr, len, &off)) return st;
    if (off % u) return kApiUnaligned;
    if (len == 0) return kApiOk;
    FlashArray* a = links_.flash;
    if (a->ecc())
      for (uint64_t at = off / a->unit_size() * a->unit_size(); at < uint64_t(off) + len; at += a->unit_size())
        if (!a->unit_erased(uint32_t(at))) return kApiNotBlank;
    std::vector<uint8_t> data(len);
    if (!ram_read(src, data.data(), len)) return kApiSourceNotMapped;
    if (fails_at(a->base() + off, len)) return kApiProgramFailed;
    if (!a->program(off, data.data(), len)) return kApiNotBlank;
    const uint64_t units = (uint64_t(len) + u - 1) / u;
    *ns = cfg_.page_program_us != 0 ? uint64_t(cfg_.page_program_us) * 1000ull * units : 2000 + 20000ull * units;
    flash_busy_ns_ += *ns;
    return kApiOk;
  }

  uint32_t verify_erased(uint32_t addr, uint32_t len, uint64_t* ns) {
    uint32_t off = 0;
    if (uint32_t st = locate(addr, len, &off)) return st;
    FlashArray* a = links_.flash;
    *ns = 1000 + len / 64;
    if (a->ecc()) {
      const uint32_t step = a->unit_size();
      for (uint64_t at = off / step * step; at < uint64_t(off) + len; at += step)
        if (!a->unit_erased(uint32_t(at))) return kApiNotBlank;
      return kApiOk;
    }
    std::vector<uint8_t> d(len);
    a->read(off, d.data(), len);
    for (uint8_t b : d)
      if (b != a->erase_value()) return kApiNotBlank;
    return kApiOk;
  }

  bool loops_;
  bool ready_ = false;
  uint32_t size_, unit_, page_, sector_;
};

}  // namespace

std::shared_ptr<BoardDevice> make_flash_api_standin(const DeviceConfig& cfg, const DeviceHost& host,
                                                    const DeviceLinks& links) {
  auto d = std::make_shared<FlashApi>(cfg, host, links);
  d->lay_out();
  return d;
}

}  // namespace simtarget

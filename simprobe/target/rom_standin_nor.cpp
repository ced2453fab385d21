// The serial-NOR interface stand-in (rom_standin_nor.h): table layout per build, and
// the routines. get_config reads the chip's own tables (density, page, erase types)
// into the configuration block as the probe of the SFDP driver lays it out; every
// later routine works from the block the image hands in, running its sequences on the
// controller, so a block the image changed or lost shows in what the chip sees.
#include "rom_standin_nor.h"

#include <algorithm>
#include <cstring>

#include "devices.h"
#include "nor_chip.h"
#include "rom_standin.h"

namespace simtarget {

namespace {

using namespace rom;

constexpr uint32_t kTag = 0x5A47574B;  // "KWGZ"
constexpr uint32_t kVersion = 0x56010400;
constexpr uint32_t kMb16 = 0x1000000;
constexpr uint32_t kBlockLimit = 0x100000;  // blocks are erase sizes below 1 MB
constexpr uint32_t kRevisionReg = 0x40002064;
constexpr uint32_t kWordOldRev = 0x1301FF1C, kWordNewRev = 0x1302F01C;
constexpr uint32_t kAreaStart = 0x100, kAreaStep = 0x100;  // per table: tree, table, stubs
constexpr uint32_t kTreeBytes = 0x20, kTableBytes = kNorEntries * 4;

// Sequences of the block, numbered as the SFDP driver lays them out.
enum : unsigned { SEQ_READ = 0, SEQ_STATUS = 1, SEQ_WREN = 3, SEQ_SECTOR = 5, SEQ_BLOCK = 8, SEQ_PROGRAM = 9, SEQ_CHIP = 11 };

enum class Role { None, Init, Program, EraseAll, Erase, GetConfig, Prepare, UpdateLut, Transfer };

Role role_of(uint32_t build, uint32_t offset) {
  switch (offset) {
    case 0x04: return Role::Init;
    case 0x08: return Role::Program;
    case 0x0C: return Role::EraseAll;
    case 0x10: return build == 3 ? Role::Erase : Role::None;
    case 0x18: return build <= 2 ? Role::Erase : Role::None;
    case 0x1C: return build <= 2 ? Role::GetConfig : build == 4 ? Role::Transfer : Role::None;
    case 0x20: return build == 4 ? Role::UpdateLut : Role::None;
    case 0x24: return build >= 3 ? Role::GetConfig : Role::None;
    case 0x2C: return build <= 2 ? Role::Prepare : build >= 4 ? Role::Erase : Role::None;
  }
  return Role::None;
}

uint32_t word_at(const uint8_t* b, uint32_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

void put_word(uint8_t* b, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

class NorApi : public RomRoutines {
 public:
  NorApi(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), links_(links) {}

  uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) override {
    *ns = 2000;
    const uint32_t table = number / kNorEntries, offset = (number % kNorEntries) * 4;
    if (cfg_.nor.build == 1 && table != revision_table()) return kNorWrongTable;
    const Role r = role_of(cfg_.nor.build, offset);
    if (r == Role::None) return kNorNoEntry;
    if (r == Role::Prepare) return args[0] == 3 ? 0 : kNorBadArgument;
    if (args[0] != cfg_.nor.instance) return kNorBadInstance;
    NorHost* x = links_.xspi ? links_.xspi(args[0]) : nullptr;
    if (!x) return kNorBadInstance;
    switch (r) {
      case Role::GetConfig: return get_config(x, args[1], args[2], rec, ns);
      case Role::UpdateLut: return update_lut(x, args[1], args[2], args[3]);
      case Role::Transfer: return transfer(x, args[1], rec);
      default: break;
    }
    // The rest work from the block handed in.
    uint8_t blk[512];
    if (!ram_read(args[1], blk, sizeof blk)) return kNorBadArgument;
    if (r == Role::Init) return init(x, blk);
    if (!ready_) return kNorOutOfOrder;
    unsigned port;
    uint32_t size;
    if (!device_of(blk, &port, &size)) return kNorBadConfig;
    if (r == Role::EraseAll) {
      uint32_t st = run(x, port, blk, SEQ_WREN, 0, nullptr, 0, ns);
      return st ? st : run(x, port, blk, SEQ_CHIP, 0, nullptr, 0, ns);
    }
    if (r == Role::Program) return program(x, port, size, blk, args[2], args[3], ns);
    return erase(x, port, size, blk, args[2], cfg_.nor.build == 3 ? args[3] : 0, ns);
  }

  void injected(const InjectConfig&, const uint32_t* args, Target::RomCall& rec) override {}

  // The interface tables behind the table words, one stub per entry slot.
  void layout(std::vector<RomPlace>* places, std::vector<std::pair<uint32_t, uint32_t>>* words) const {
    const bool tree = cfg_.nor.build >= 3;
    const uint32_t at = cfg_.nor.build == 3 ? 0x10 : 0x0C;
    for (uint32_t k = 0; k < cfg_.nor.table_words.size(); ++k) {
      const uint32_t base = cfg_.rom_base + kAreaStart + k * kAreaStep;
      const uint32_t tbl = base + kTreeBytes, stubs = tbl + kTableBytes;
      const uint32_t w = cfg_.nor.table_words[k];
      if (w >= cfg_.rom_base + kAreaStart && w < base + kAreaStep)
        throw ConfigError(cfg_.key + ".table_words", "a table word lies where the ROM keeps its tables");
      words->push_back({w, tree ? base : tbl});
      if (tree) words->push_back({base + at, tbl});
      for (uint32_t e = 0; e < kNorEntries; ++e) {
        places->push_back({(stubs + 8 * e) | 1, nor_number(k, 4 * e)});
        words->push_back({tbl + 4 * e, (stubs + 8 * e) | 1});
      }
    }
  }

 private:
  bool ram_read(uint32_t addr, void* data, size_t len) {
    return uint64_t(addr) + len <= 0x100000000ull && host_.read_mem(addr, static_cast<uint8_t*>(data), len);
  }
  bool ram_write(uint32_t addr, const void* data, size_t len) {
    return host_.write_mem(addr, static_cast<const uint8_t*>(data), len);
  }

  // Build 1: the table of the board's silicon revision.
  uint32_t revision_table() {
    uint8_t b[4] = {0, 0, 0, 0};
    host_.read_mem(kRevisionReg, b, 4);
    const uint32_t rev = (word_at(b, 0) >> 16) & 0xF, want = rev <= 10 ? kWordOldRev : kWordNewRev;
    const auto& w = cfg_.nor.table_words;
    const auto it = std::find(w.begin(), w.end(), want);
    return it == w.end() ? kNorEntries : uint32_t(it - w.begin());
  }

  // The device a block describes: the first port with a size.
  static bool device_of(const uint8_t* blk, unsigned* port, uint32_t* size) {
    if (word_at(blk, kNorCfgTag) != kTag) return false;
    for (unsigned p = 0; p < 4; ++p)
      if (uint32_t s = word_at(blk, kNorCfgSizes + 4 * p)) {
        *port = p;
        *size = s;
        return true;
      }
    return false;
  }

  // Runs sequence seq of the block; the chip's busy time adds to the routine's.
  uint32_t run(NorHost* x, unsigned port, const uint8_t* blk, unsigned seq, uint32_t addr, uint8_t* data, size_t len,
               uint64_t* ns) {
    uint32_t words[4];
    for (unsigned i = 0; i < 4; ++i) words[i] = word_at(blk, kNorCfgSeqs + 16 * seq + 4 * i);
    const int o = x->run_sequence(port, words, addr, data, len);
    if (NorChip* c = x->chip(port)) *ns += std::min<uint64_t>(c->busy_left_ns(), 3600ull * 1000000000ull);
    return o == kNorServed ? 0 : kNorFlashFailed;
  }

  uint32_t get_config(NorHost* x, uint32_t cfg_addr, uint32_t opt_addr, Target::RomCall& rec, uint64_t* ns) {
    uint32_t opt[2];
    configured_ = ready_ = false;
    if (!ram_read(opt_addr, opt, sizeof opt)) return kNorBadArgument;
    rec.words[0] = opt[0];
    rec.words[1] = opt[1];
    if (opt[0] >> 28 != 0xC) return kNorBadOption;
    // A second option word (bits 27:24 non-zero) with 2 in its top bits asks for port B.
    const unsigned port = ((opt[0] >> 24) & 0xF) && (opt[1] >> 28) == 2 ? 2 : 0;
    NorChip* chip = x->chip(port);
    if (!chip) return kNorNoFlash;
    uint8_t blk[512] = {};
    const uint32_t size = chip->size();
    const bool wide = size > kMb16;
    const uint32_t bits = wide ? 0x20 : 0x18;
    put_word(blk, kNorCfgTag, kTag);
    put_word(blk, 0x004, kVersion);
    blk[0x00C] = 1;
    blk[0x00D] = blk[0x00E] = 3;
    blk[0x044] = 1;
    blk[0x045] = 4;
    blk[0x046] = 4;
    put_word(blk, kNorCfgSizes + 4 * port, size);
    // Erase types: the smallest is the sector, the largest below 1 MB the block.
    uint32_t sector = 0, block = 0;
    uint8_t sector_cmd = 0, block_cmd = 0;
    for (auto [cmd, sz] : chip->erase_types(wide)) {
      if (sector == 0 || sz < sector) sector = sz, sector_cmd = cmd;
      if (sz < kBlockLimit && sz > block) block = sz, block_cmd = cmd;
    }
    auto seq = [&](unsigned n, uint32_t w0, uint32_t w1) {
      put_word(blk, kNorCfgSeqs + 16 * n, w0);
      put_word(blk, kNorCfgSeqs + 16 * n + 4, w1);
    };
    seq(SEQ_READ, 0x08000400 | bits << 16 | (wide ? 0x13 : 0x03), 0x00002404);
    seq(SEQ_STATUS, 0x24040405, 0);
    seq(SEQ_WREN, 0x00000406, 0);
    if (sector) seq(SEQ_SECTOR, 0x08000400 | bits << 16 | sector_cmd, 0);
    if (block) seq(SEQ_BLOCK, 0x08000400 | bits << 16 | block_cmd, 0);
    seq(SEQ_PROGRAM, 0x08000400 | bits << 16 | (wide ? 0x12 : 0x02), 0x00002004);
    seq(SEQ_CHIP, 0x00000460, 0);
    put_word(blk, kNorCfgPage, chip->page());
    put_word(blk, kNorCfgSector, sector);
    blk[0x1C8] = 1;
    blk[0x1C9] = sector == block;
    put_word(blk, kNorCfgBlock, block);
    for (auto& [off, v] : cfg_.nor.config) put_word(blk, off, v);
    if (!ram_write(cfg_addr, blk, sizeof blk)) return kNorBadArgument;
    *ns = 200000;  // the probe reads the chip's tables at the slow clock
    configured_ = true;
    return 0;
  }

  uint32_t init(NorHost* x, const uint8_t* blk) {
    if (!configured_) return kNorOutOfOrder;
    unsigned port;
    uint32_t size;
    if (!device_of(blk, &port, &size)) return kNorBadConfig;
    uint32_t sizes[4], read[4];
    for (unsigned i = 0; i < 4; ++i) {
      sizes[i] = word_at(blk, kNorCfgSizes + 4 * i);
      read[i] = word_at(blk, kNorCfgSeqs + 4 * i);
    }
    x->map_reads(sizes, read);
    ready_ = true;
    return 0;
  }

  uint32_t program(NorHost* x, unsigned port, uint32_t size, const uint8_t* blk, uint32_t off, uint32_t src, uint64_t* ns) {
    const uint32_t page = word_at(blk, kNorCfgPage);
    if (page == 0 || page > 0x10000) return kNorBadConfig;
    if (off >= size || page > size - off) return kNorBadArgument;
    std::vector<uint8_t> data(page);
    if (!ram_read(src, data.data(), page)) return kNorBadArgument;
    const uint32_t st = run(x, port, blk, SEQ_WREN, 0, nullptr, 0, ns);
    return st ? st : run(x, port, blk, SEQ_PROGRAM, off, data.data(), page, ns);
  }

  // One block at offset, or (build 3) every block that [offset, offset + length) touches.
  uint32_t erase(NorHost* x, unsigned port, uint32_t size, const uint8_t* blk, uint32_t off, uint32_t len, uint64_t* ns) {
    const uint32_t block = word_at(blk, kNorCfgBlock);
    if (block == 0 || (block & (block - 1))) return kNorBadConfig;
    if (off >= size) return kNorBadArgument;
    const uint64_t end = std::min<uint64_t>(uint64_t(off) + std::max<uint32_t>(len, 1), size);
    for (uint64_t a = off & ~(block - 1); a < end; a += block) {
      uint32_t st = run(x, port, blk, SEQ_WREN, 0, nullptr, 0, ns);
      if (!st) st = run(x, port, blk, SEQ_BLOCK, uint32_t(a), nullptr, 0, ns);
      if (st) return st;
    }
    return 0;
  }

  uint32_t update_lut(NorHost* x, uint32_t index, uint32_t words_addr, uint32_t count) {
    if (count == 0 || index >= 16 || count > 16 - index) return kNorBadArgument;
    std::vector<uint32_t> w(4 * count);
    if (!ram_read(words_addr, w.data(), 16 * count)) return kNorBadArgument;
    x->store_sequences(index, w.data(), count);
    return 0;
  }

  // Transfer record: device address, port, sequence index, sequence count, then words
  // the ROM keeps for data transfers (a command transfer leaves them 0).
  uint32_t transfer(NorHost* x, uint32_t rec_addr, Target::RomCall& rec) {
    uint32_t t[9];
    if (!ram_read(rec_addr, t, sizeof t)) return kNorBadArgument;
    std::copy(t, t + 6, rec.words);
    if (t[1] > 3 || t[2] >= 16 || t[3] == 0 || t[3] > 16 - t[2]) return kNorBadArgument;
    for (uint32_t i = 0; i < t[3]; ++i) {
      uint32_t words[4];
      std::copy(x->stored_sequence(t[2] + i), x->stored_sequence(t[2] + i) + 4, words);
      if (x->run_sequence(t[1], words, t[0], nullptr, 0) != kNorServed) return kNorFlashFailed;
    }
    return 0;
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  DeviceLinks links_;
  bool configured_ = false, ready_ = false;
};

}  // namespace

std::shared_ptr<BoardDevice> make_nor_api(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  auto api = std::make_shared<NorApi>(cfg, host, links);
  std::vector<RomPlace> places;
  std::vector<std::pair<uint32_t, uint32_t>> words;
  api->layout(&places, &words);
  return make_rom_standin_for(cfg, host, links, api, places, words);
}

}  // namespace simtarget

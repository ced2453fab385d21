// The quad serial NOR chip of the octal/quad SPI controller model (see nor_chip.h):
// its SFDP space (a file, or tables generated from the config), the commands it serves
// as those tables describe them, status registers with write-enable latch, busy bit
// and quad-enable bit, and busy times on the board's device clock; octal chips add the
// switch into octal single or double data rate, their configuration register and, on
// 0x1F/0x43 parts, block protection.
#include "nor_chip.h"

#include <algorithm>
#include <cstring>

namespace simtarget {

namespace {

constexpr uint32_t kSignature = 0x50444653;  // "SFDP"
constexpr uint32_t kMaxChip = 0x10000000;

// Bytes past the end read as 0xFF, so a short or empty table yields 0xFFFFFFFF words instead of an
// out-of-range access.
uint32_t le32(const std::vector<uint8_t>& v, size_t off) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= uint32_t(off + i < v.size() ? v[off + i] : 0xFF) << (8 * i);
  return w;
}

// Any other count, 0 included, maps to 0, so a logged 0 can mean one pad or no such phase.
unsigned log2pads(unsigned pads) { return pads == 8 ? 3 : pads == 4 ? 2 : pads == 2 ? 1 : 0; }

}  // namespace

std::vector<uint8_t> NorChip::generated_sfdp(uint32_t size, unsigned quad_enable) {
  // 0x70 is the table's start 0x30 plus 16 DWORDs of 4 bytes; the gap after the header stays 0xFF.
  std::vector<uint8_t> s(0x70, 0xFF);
  auto put = [&](size_t off, uint32_t w) {
    for (int i = 0; i < 4; ++i) s[off + i] = uint8_t(w >> (8 * i));
  };
  put(0, kSignature);
  put(4, 0xFF000106);      // JESD216 1.6, one parameter header
  put(8, 0x10010600);      // BFPT, 16 DWORDs...
  put(12, 0xFF000030);     // ...at 0x30
  const uint64_t bits = uint64_t(size) * 8;
  uint32_t density = uint32_t(bits - 1);
  // Up to 2^31 bits the field holds bits - 1 with the top bit clear. Above that it holds the
  // exponent with the top bit set: 0x20000000 bytes are 2^32 bits, stored as 0x80000020.
  if (bits > 0x80000000ull) {
    unsigned n = 0;
    while ((1ull << n) < bits) ++n;
    density = 0x80000000u | n;
  }
  // These words are what decode_tables() reads back: DWORD 1 has the two quad read bits 21 and 22,
  // DWORD 3 gives 0xEB with 6 cycles and 0x6B with 8, DWORDs 8 and 9 the erases 0x20, 0x52 and
  // 0xD8, and DWORD 11 the page exponent 8.
  const uint32_t d[16] = {0x00602005u | (size > 0x1000000 ? 1u << 17 : 0),
                          density,
                          0x6B08EB44u,
                          0,
                          0xFFFFFFEEu,
                          0xFFFF0000u,
                          0xFFFF0000u,
                          0x520F200Cu,
                          0x0000D810u,
                          0,
                          0x00000080u,
                          0,
                          0,
                          0,
                          uint32_t(quad_enable & 7) << 20,
                          0};
  for (int i = 0; i < 16; ++i) put(0x30 + 4 * i, d[i]);
  return s;
}

// 0x7F is the JEDEC continuation code, so the first other byte is the manufacturer: 7F 7F 1F gives
// 0x1F. An id with no such byte gives 0.
uint8_t NorChip::manufacturer_of(const std::vector<uint8_t>& id) {
  for (uint8_t b : id)
    if (b != 0x7F) return b;
  return 0;
}

// An octal chip's space: a JESD216 1.8 header, the BFPT with DWORDs 18 and 19, a 4-byte
// address table and the xSPI profile (byte 1 the octal read, byte 5 the configuration
// write, byte 7 the configuration read), register map, multi-chip and octal DDR tables.
std::vector<uint8_t> NorChip::generated_sfdp(const NorChipConfig& cfg, uint32_t size, uint8_t mfr) {
  const unsigned qe = cfg.quad_enable ? cfg.quad_enable : 4;
  if (cfg.octal == NorChipConfig::OctalNone) return generated_sfdp(size, qe);
  // Just the 16 BFPT words are taken from this plain space; its header is replaced below.
  std::vector<uint8_t> base = generated_sfdp(size, 0);
  std::vector<uint8_t> s(0x200, 0xFF);
  auto put = [&](size_t off, uint32_t w) {
    for (int i = 0; i < 4; ++i) s[off + i] = uint8_t(w >> (8 * i));
  };
  const bool adesto = mfr == 0x1F || mfr == 0x43;
  put(0, kSignature);
  // The count byte 5 means six headers, as the field holds the number less one.
  put(4, 0xFF050108);
  // In each pair the first word carries the length in DWORDs in its top byte and the low id byte
  // at the bottom; the second carries the high id byte and the table's address. The first pair is
  // 0x14 = 20 DWORDs at 0x80, id 0xFF00.
  const uint32_t headers[6][2] = {{0x14010800, 0xFF000080}, {0x02010084, 0xFF000100}, {0x05010005, 0xFF000110},
                                  {0x0D010009, 0xFF000130}, {0x0801000A, 0xFF000170}, {0x05010087, 0xFF000190}};
  for (int i = 0; i < 6; ++i) put(8 + 8 * i, headers[i][0]), put(12 + 8 * i, headers[i][1]);
  for (int i = 0; i < 16; ++i) put(0x80 + 4 * i, le32(base, 0x30 + 4 * i));
  // Replaces the DWORD 1 just copied, adding bit 19 when the chip can run at double data rate.
  uint32_t d1 = le32(base, 0x30) | (cfg.octal == NorChipConfig::OctalDdr ? 1u << 19 : 0);
  put(0x80, d1);
  put(0x80 + 4 * 16, 0);
  put(0x80 + 4 * 17, cfg.complement_ext ? 1u << 29 : 0);
  // The separate dword19_set flag lets a config ask for the value 0, which a test of the value
  // itself could not tell from unset.
  put(0x80 + 4 * 18, cfg.dword19_set ? cfg.dword19 : adesto ? 0x20 : mfr == 0xC2 ? 0x40 : 0x10);
  put(0x80 + 4 * 19, 0);
  put(0x100, 0x00000E71);  // 0x13, 0x6C, 0xEC, 0x12 and the three erase types with 4-byte addresses
  // Byte t is the 4-byte-address command of erase type t: 0x21, 0x5C and 0xDC pair with the 4, 32
  // and 64 KiB types, and 0xFF fills the unused fourth.
  put(0x104, 0xFFDC5C21);
  const uint8_t read = cfg.complement_ext ? 0xEE : 0x0B, reg = adesto ? 0x65 : 0x71;
  put(0x110, uint32_t(read) << 8);
  put(0x114, uint32_t(reg) << 24 | 0x72u << 8);
  for (int i = 2; i < 5; ++i) put(0x110 + 4 * i, 0);
  // Word i holds i in each of its bytes, for example 0x02020202 for i = 2. decode_tables() takes
  // nothing from these tables.
  for (int i = 0; i < 13 + 8 + 5; ++i) put(0x130 + 4 * i, 0x01010101u * uint32_t(i));
  return s;
}

// The order matters: the manufacturer feeds the generated tables, decode_tables() needs sfdp_ and
// sets size_, and the array is created from size_.
NorChip::NorChip(const NorChipConfig& cfg, const DeviceHost& host, unsigned port)
    : cfg_(cfg), host_(host), port_(port) {
  mfr_ = manufacturer_of(cfg_.jedec_id);
  sfdp_ = cfg_.sfdp_file.empty() ? generated_sfdp(cfg_, cfg_.size ? cfg_.size : 0x1000000, mfr_) : cfg_.sfdp;
  mode_ = cfg_.start_mode;
  ignore_left_ = cfg_.ignore_commands;
  prot_ = cfg_.protection;
  decode_tables();
  FlashOptions o;
  // Sectors are 4 KiB whatever erase types the tables list; larger erases are done as runs of
  // these.
  o.sector_sizes.assign(size_ / 0x1000, 0x1000);
  o.backing_file = cfg_.backing_file;
  // An empty name asks the host for a storage name, if it offers that, while "none" forces memory
  // that is not kept in a file.
  if (o.backing_file.empty())
    o.backing_file = host_.storage_name ? host_.storage_name("nor" + std::to_string(port)) : "";
  else if (o.backing_file == "none")
    o.backing_file.clear();
  array_ = std::make_unique<FlashRegion>("nor", 0, size_, o, cfg_.key);
}

// DWORDs are numbered from 1 as in the standard, hence n - 1.
uint32_t NorChip::dword(size_t table_off, unsigned n) const { return le32(sfdp_, table_off + 4 * (n - 1)); }

// Turns the SFDP space into the chip's size, page size, quad-enable rule and command lists, which
// transfer() then matches against. Without a valid signature the fixed defaults below apply.
void NorChip::decode_tables() {
  size_t bfpt = 0, bfpt_len = 0, bait = 0;
  bool has_bfpt = false, has_bait = false;
  if (le32(sfdp_, 0) == kSignature) {
    unsigned n = std::min<unsigned>(((le32(sfdp_, 4) >> 16) & 0xFF) + 1, 256);
    for (unsigned i = 0; i < n; ++i) {
      uint32_t w0 = le32(sfdp_, 8 + 8 * i), w1 = le32(sfdp_, 12 + 8 * i);
      // The id's low byte sits in the first header word and its high byte at the top of the
      // second. If an id occurs twice, the later header wins.
      uint32_t id = (w0 & 0xFF) | ((w1 >> 24) << 8);
      if (id == 0xFF00) has_bfpt = true, bfpt = w1 & 0xFFFFFF, bfpt_len = (w0 >> 24) * 4;
      if (id == 0xFF84) has_bait = true, bait = w1 & 0xFFFFFF;
      if (id == 0xFF05) {
        const size_t x = w1 & 0xFFFFFF;
        xspi_read_ = uint8_t(le32(sfdp_, x) >> 8);
        xspi_cfg_write_ = uint8_t(le32(sfdp_, x + 4) >> 8);
        xspi_reg_read_ = uint8_t(le32(sfdp_, x + 4) >> 24);
      }
    }
  }
  // DWORDs beyond the table's stated length read as 0, so features a short table does not describe
  // count as absent.
  auto d = [&](unsigned n) { return n * 4 <= bfpt_len ? dword(bfpt, n) : 0u; };
  // Size: the config's, else the density.
  uint64_t density = 0;
  if (has_bfpt && bfpt_len >= 8) {
    uint32_t v = d(2);
    // The exponent form counts bits, so bytes are 2^(n - 3). In the other form 0x07FFFFFF gives
    // 0x08000000 bits, or 0x1000000 bytes.
    if (v & 0x80000000u) {
      uint32_t n = v & 0x7FFFFFFF;
      density = n >= 3 && n < 40 ? 1ull << (n - 3) : 0;
    } else {
      density = (uint64_t(v) + 1) >> 3;
    }
  }
  if (cfg_.size) {
    size_ = cfg_.size;
  } else if (!has_bfpt) {
    size_ = 0x1000000;
  } else {
    // The size must be a multiple of 4 KiB because the array is built from sectors of that size. A
    // size in the config skips this check.
    if (density < 0x1000 || density > kMaxChip || (density & 0xFFF))
      throw ConfigError(cfg_.key + ".size", "the SFDP density gives no size the bench can hold: give size");
    size_ = uint32_t(density);
  }
  page_ = 256;
  if (bfpt_len > 63) {
    unsigned e = (d(11) >> 4) & 0xF;
    // The field is a power-of-two exponent: 8 gives 256 bytes. The value 15 leaves the default of
    // 256.
    if (e != 15) page_ = 1u << e;
  }
  page_ = std::min(page_, size_);
  // Erase types, and their 4-byte forms.
  const uint32_t bait1 = has_bait ? dword(bait, 1) : 0, bait2 = has_bait ? dword(bait, 2) : 0;
  if (has_bfpt && bfpt_len >= 36) {
    for (unsigned t = 0; t < 4; ++t) {
      // Each DWORD packs two types, size exponent in the low byte and command above it: 0x520F200C
      // gives 0x20 for 2^12 bytes and 0x52 for 2^15. An exponent of 0 marks an unused type.
      uint32_t pair = (t < 2 ? d(8) : d(9)) >> (16 * (t & 1));
      unsigned exp = pair & 0xFF;
      uint8_t cmd = uint8_t(pair >> 8);
      if (exp == 0 || exp > 28) continue;
      erases_.push_back({cmd, 1u << exp, false});
      if (has_bait) {
        if (bait1 & (1u << (9 + t))) erases_.push_back({uint8_t(bait2 >> (8 * t)), 1u << exp, true});
      } else {
        // Without a 4-byte address table the usual counterparts of the three common erases are
        // assumed; other commands get no 4-byte form.
        uint8_t c4 = cmd == 0x20 ? 0x21 : cmd == 0x52 ? 0x5C : cmd == 0xD8 ? 0xDC : 0;
        if (c4) erases_.push_back({c4, 1u << exp, true});
      }
    }
  } else {
    erases_ = {{0x20, 0x1000, false}, {0xD8, 0x10000, false}, {0x21, 0x1000, true}, {0xDC, 0x10000, true}};
  }
  // Reads.
  const uint32_t d1 = d(1), d3 = d(3);
  // Adds the dummy count in the low five bits and the mode count in the next three: 0x44 gives 4 +
  // 2 = 6. Commands are matched on this sum, so how a controller splits the cycles does not
  // matter.
  auto cycles = [](uint32_t b) { return (b & 0x1F) + ((b >> 5) & 7); };
  reads_ = {{0x03, 24, 1, 1, 0}, {0x0B, 24, 1, 1, 8}};
  bool q114 = d1 & (1u << 22), q144 = d1 & (1u << 21);
  unsigned c114 = cycles(d3 >> 16), c144 = cycles(d3);
  if (q114) reads_.push_back({uint8_t(d3 >> 24), 24, 1, 4, c114});
  if (q144) reads_.push_back({uint8_t(d3 >> 8), 24, 4, 4, c144});
  // Quad page programs: data on four lines (0x32), address and data on four lines (0x38);
  // both need quad enable like every four-line phase.
  programs_ = {{0x02, 24, 1, 1}, {0x32, 24, 1, 4}, {0x38, 24, 4, 4}};
  // With the table, a 4-byte command exists just when its bit is set. Without it, the common ones
  // are added and the quad reads follow their 3-byte forms.
  if (has_bait) {
    if (bait1 & 1) reads_.push_back({0x13, 32, 1, 1, 0});
    if (bait1 & 2) reads_.push_back({0x0C, 32, 1, 1, 8});
    if (bait1 & (1u << 4)) reads_.push_back({0x6C, 32, 1, 4, q114 ? c114 : 8});
    if (bait1 & (1u << 5)) reads_.push_back({0xEC, 32, 4, 4, q144 ? c144 : 6});
    if (bait1 & (1u << 6)) programs_.push_back({0x12, 32, 1, 1});
    if (bait1 & (1u << 7)) programs_.push_back({0x34, 32, 1, 4});
    if (bait1 & (1u << 8)) programs_.push_back({0x3E, 32, 4, 4});
  } else {
    reads_.push_back({0x13, 32, 1, 1, 0});
    reads_.push_back({0x0C, 32, 1, 1, 8});
    if (q114) reads_.push_back({0x6C, 32, 1, 4, c114});
    if (q144) reads_.push_back({0xEC, 32, 4, 4, c144});
    programs_.push_back({0x12, 32, 1, 1});
  }
  // The config's rule beats DWORD 15, which is used when the table is long enough to hold it (15 *
  // 4 = 60 bytes). Rule 7 is treated as no requirement.
  qe_req_ = cfg_.quad_enable ? cfg_.quad_enable : bfpt_len >= 60 ? (d(15) >> 20) & 7 : 0;
  if (qe_req_ == 7) qe_req_ = 0;
}

// The rule number picks where the bit lives: 2 is bit 6 of the first status register, 3 is bit 7
// of the second, the rest bit 1 of the second. Rule 0 needs no bit.
bool NorChip::quad_enabled() const {
  switch (qe_req_) {
    case 0: return true;
    case 2: return sr1_ & 0x40;
    case 3: return sr2_ & 0x80;
    default: return sr2_ & 0x02;
  }
}

bool NorChip::busy() const { return never_done_ || host_.now_ns() < busy_until_; }

uint64_t NorChip::busy_left_ns() const {
  // An operation that does not complete reports one hour, a finite number for code that adds it to
  // a clock.
  if (never_done_) return 3600ull * 1000000000ull;
  const uint64_t now = host_.now_ns();
  return now < busy_until_ ? busy_until_ - now : 0;
}

// array_op is false for register writes, so the plan's never-complete fault hits programs and
// erases but leaves status writes working.
void NorChip::set_busy_us(uint64_t us, bool array_op) {
  busy_ns_ += us * 1000;
  if (array_op && host_.plan && host_.plan->flash_never_complete) never_done_ = true;
  busy_until_ = host_.now_ns() + us * 1000;
}

bool NorChip::fails_at(uint32_t off, uint32_t len) const {
  if (!host_.plan || !host_.plan->flash_program_fail_at_set) return false;
  // The planned address is compared in the bus view: with map_base_ 0x60000000, offset 0x1000 and
  // len 0x1000 match 0x60001000 through 0x60001FFF.
  uint64_t lo = uint64_t(map_base_) + off;
  return host_.plan->flash_program_fail_at >= lo && host_.plan->flash_program_fail_at < lo + len;
}

// Two-pad and eight-pad phases are refused in SPI mode, and four-pad ones need the quad-enable
// bit.
bool NorChip::quad_ok(const SpiTransaction& t) const {
  for (unsigned p : {t.addr_pads, t.data_pads}) {
    if (p == 2 || p == 8) return false;
    if (p == 4 && !quad_enabled()) return false;
  }
  return true;
}

uint32_t NorChip::log_word(const SpiTransaction& t, unsigned port) {
  // The cap keeps the count inside its seven bits, so it cannot spill into the ddr flag at bit 24.
  // A 0xEB read with 3 address bytes, four pads and 6 cycles on port 0 logs as 0x040C93EB.
  unsigned cyc = std::min(t.mode_cycles + t.dummy_cycles, 127u);
  return uint32_t(t.cmd) | ((t.addr_bits / 8) << 8) | (log2pads(t.addr_pads) << 11) | (log2pads(t.data_pads) << 14) |
         (cyc << 17) | (t.ddr ? 1u << 24 : 0) | (t.dir == SpiTransaction::Write ? 1u << 25 : 0) |
         (t.dir == SpiTransaction::Read ? 1u << 26 : 0) | ((port & 3) << 28);
}

// Each byte's address goes through wrap() on its own. The array call is the host-side read, so no
// erased-unit fault applies.
NorOutcome NorChip::do_read(const SpiTransaction& t, uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = 0xFF;
    array_->read(wrap(t.addr + uint32_t(i)), &b, 1);
    data[i] = b;
  }
  return kNorServed;
}

NorOutcome NorChip::do_program(const SpiTransaction& t, const uint8_t* data, size_t len) {
  if (!wel_) return kNorIgnored;
  // The latch is used up even when the planned failure follows, so a retry needs a new write
  // enable.
  wel_ = false;
  // The address wraps inside the page, as on real parts: with 256-byte pages, 4 bytes at 0x1FE
  // land at 0x1FE, 0x1FF, 0x100 and 0x101. Data longer than a page combines with bytes already
  // programmed.
  const uint32_t a = wrap(t.addr), page_base = a - a % page_;
  if (fails_at(page_base, page_)) return kNorFailed;
  // A program that is never to complete leaves the array unchanged, yet it is counted and keeps
  // the chip busy.
  if (!(host_.plan && host_.plan->flash_never_complete))
    for (size_t i = 0; i < len; ++i) array_->program(page_base + (a - page_base + uint32_t(i)) % page_, &data[i], 1);
  program_bytes_ += len;
  set_busy_us(cfg_.page_program_us);
  return kNorServed;
}

NorOutcome NorChip::do_erase(uint32_t size, uint32_t addr) {
  if (!wel_) return kNorIgnored;
  wel_ = false;
  // Rounds down to the erase block, which relies on size being a power of two: 0x12345 with size
  // 0x1000 gives 0x12000.
  const uint32_t off = wrap(addr) & ~(size - 1);
  if (fails_at(off, size)) return kNorFailed;
  if (!(host_.plan && host_.plan->flash_never_complete))
    for (uint32_t o = off; o < off + size && o < size_; o += 0x1000) array_->erase_sector(o);
  ++erase_count_;
  set_busy_us(cfg_.erase_us);
  return kNorServed;
}

NorOutcome NorChip::do_chip_erase() {
  if (!wel_) return kNorIgnored;
  wel_ = false;
  if (fails_at(0, size_)) return kNorFailed;
  if (!(host_.plan && host_.plan->flash_never_complete))
    for (uint32_t off = 0; off < size_; off += 0x1000) array_->erase_sector(off);
  ++chip_erases_;
  // Widened before the multiplication so that a long erase time in milliseconds does not overflow
  // 32 bits.
  set_busy_us(uint64_t(cfg_.chip_erase_ms) * 1000);
  return kNorServed;
}

// What the configuration register says of the current mode.
uint8_t NorChip::mode_byte() const {
  uint8_t m = 0;
  if (adesto())
    m = mode_ == NorChipConfig::ModeOctalDdr ? 0x88 : mode_ == NorChipConfig::ModeOctalStr ? 0x08 : 0x00;
  else
    m = mode_ == NorChipConfig::ModeOctalDdr ? 2 : mode_ == NorChipConfig::ModeOctalStr ? 1 : 0;
  // Flipping bit 6 makes the readback disagree with the actual mode, which itself stays as set.
  return cfg_.config_register_wrong ? uint8_t(m ^ 0x40) : m;
}

// The order of the tests is the chip's behaviour: ignored commands first, then the octal mode,
// then what works while busy, then the busy check, and last the commands that need an idle chip.
NorOutcome NorChip::transfer(const SpiTransaction& t, uint8_t* data, size_t len) {
  ++commands_;
  const bool read = t.dir == SpiTransaction::Read, write = t.dir == SpiTransaction::Write;
  // Prefilled so that a read the chip ignores returns 0xFF, like lines nobody drives.
  if (read) memset(data, 0xFF, len);
  if (ignore_left_) {
    --ignore_left_;
    return kNorIgnored;
  }
  if (mode_ != NorChipConfig::ModeSpi) return octal_transfer(t, data, len);
  if (!t.has_cmd || t.has_ext || t.ddr || t.cmd_pads != 1 || !quad_ok(t)) return kNorIgnored;
  const bool plain = t.addr_bits == 0 && t.mode_cycles + t.dummy_cycles == 0 && t.data_pads == 1;
  const uint8_t c = t.cmd;
  const bool octal = cfg_.octal != NorChipConfig::OctalNone;
  // Repeats the register for as long as the host clocks. n must not be 0 when len is not, since it
  // is the divisor.
  auto fill_repeat = [&](const uint8_t* v, size_t n) {
    for (size_t i = 0; i < len; ++i) data[i] = v[i % n];
  };
  // Status reads and reset work while busy.
  if (plain && read && (c == 0x05 || c == 0x35 || (c == 0x3F && qe_req_ == 3))) {
    // Bits 0 and 1 are computed at each read from busy() and the write-enable latch; the stored
    // register supplies the upper six.
    uint8_t sr = c == 0x05 ? uint8_t((sr1_ & 0xFC) | (wel_ ? 2 : 0) | (busy() ? 1 : 0)) : sr2_;
    fill_repeat(&sr, 1);
    return kNorServed;
  }
  if (plain && t.dir == SpiTransaction::None && (c == 0x66 || c == 0x99)) {
    // 0x99 acts just after 0x66 has armed it. The reset drops both write-enable latches but does
    // not end a busy time or change the status registers.
    if (c == 0x66) {
      reset_enabled_ = true;
    } else if (reset_enabled_) {
      reset_enabled_ = false;
      wel_ = volatile_wel_ = false;
    }
    return kNorServed;
  }
  // Commands that get this far disarm the reset. The status reads above return earlier and leave
  // it armed.
  reset_enabled_ = false;
  // The configuration register of an octal chip, at a 32-bit address.
  if (octal && read && c == xspi_reg_read_ && t.addr_bits == 32 && t.data_pads == 1 && t.addr_pads == 1) {
    const uint8_t r[4] = {uint8_t((prot_ & 0xFC) | (wel_ ? 2 : 0) | (busy() ? 1 : 0)), prot_, mode_byte(), 0};
    for (size_t i = 0; i < len; ++i) data[i] = adesto() ? r[i % 4] : mode_byte();
    return kNorServed;
  }
  if (busy()) return kNorBusy;
  if (plain && t.dir == SpiTransaction::None) {
    switch (c) {
      case 0x06: wel_ = true; return kNorServed;
      case 0x04: wel_ = false; return kNorServed;
      // This latch serves the status register write below; programs and erases test wel_ and are
      // not enabled by it.
      case 0x50: volatile_wel_ = true; return kNorServed;
      case 0x60:
      case 0xC7: return do_chip_erase();
      case 0xE8:
        if (!octal || !wel_) return kNorIgnored;
        wel_ = false;
        mode_ = NorChipConfig::ModeOctalStr;
        return kNorServed;
    }
  }
  if (plain && read && c == 0x9F) {
    fill_repeat(cfg_.jedec_id.data(), cfg_.jedec_id.size());
    return kNorServed;
  }
  if (octal && write && len >= 1 && c == xspi_cfg_write_ && t.addr_bits == 32 && t.addr_pads == 1 && t.data_pads == 1 &&
      t.mode_cycles + t.dummy_cycles == 0) {
    if (!wel_) return kNorIgnored;
    wel_ = false;
    // Changing mode needs the low 16 address bits at 0 and a known value: 1 for single rate, 2 for
    // double rate if the chip has it. Other writes leave the mode alone but still use up the latch
    // and start the busy time.
    if ((t.addr & 0xFFFF) == 0 && data[0] == 1) mode_ = NorChipConfig::ModeOctalStr;
    if ((t.addr & 0xFFFF) == 0 && data[0] == 2 && cfg_.octal == NorChipConfig::OctalDdr) mode_ = NorChipConfig::ModeOctalDdr;
    set_busy_us(cfg_.status_write_us, false);
    return kNorServed;
  }
  if (plain && write && len >= 1 && (c == 0x01 || c == 0x31 || (c == 0x3E && qe_req_ == 3))) {
    if (!wel_ && !volatile_wel_) return kNorIgnored;
    if (c == 0x01) {
      // The two low bits are masked as they are live flags. A one-byte 0x01 write leaves sr2_ as
      // it was, so a quad-enable bit kept there survives.
      sr1_ = data[0] & 0xFC;
      if (len >= 2) sr2_ = data[1];
    } else {
      sr2_ = data[0];
    }
    wel_ = volatile_wel_ = false;
    set_busy_us(cfg_.status_write_us, false);
    return kNorServed;
  }
  if (c == 0x5A && read && t.addr_bits == 24 && t.addr_pads == 1 && t.data_pads == 1 &&
      t.mode_cycles + t.dummy_cycles == 8) {
    for (size_t i = 0; i < len; ++i) {
      // Computed in 64 bits so that a read past the table's end yields 0xFF and does not wrap to
      // its start.
      uint64_t a = uint64_t(t.addr & 0xFFFFFF) + i;
      data[i] = a < sfdp_.size() ? sfdp_[a] : 0xFF;
    }
    return kNorServed;
  }
  const unsigned cyc = t.mode_cycles + t.dummy_cycles;
  if (read) {
    // Command, address width, pads and cycle count must all match, so a controller set up with the
    // wrong dummy cycles gets 0xFF bytes rather than shifted data.
    for (const Read& r : reads_)
      if (r.cmd == c && r.addr_bits == t.addr_bits && r.addr_pads == t.addr_pads && r.data_pads == t.data_pads &&
          r.cycles == cyc)
        return do_read(t, data, len);
    return kNorIgnored;
  }
  if (write) {
    for (const Program& p : programs_)
      if (p.cmd == c && p.addr_bits == t.addr_bits && p.addr_pads == t.addr_pads && p.data_pads == t.data_pads &&
          cyc == 0)
        return do_program(t, data, len);
    return kNorIgnored;
  }
  if (t.dir == SpiTransaction::None && t.addr_pads == 1 && cyc == 0 && t.addr_bits != 0) {
    for (const Erase& e : erases_)
      if (e.cmd == c && t.addr_bits == (e.four_byte ? 32u : 24u)) return do_erase(e.size, t.addr);
  }
  return kNorIgnored;
}

// Octal single or double data rate: every phase on eight pads, 32-bit addresses; at
// single data rate nothing runs at double rate; at double data rate a chip with the
// complement extension takes its command bytes at double rate too, one without takes
// them at either rate. Reset 0x66, 0x99 (with or without the complement) ends the mode
// when its command phase runs at the mode's rate.
NorOutcome NorChip::octal_transfer(const SpiTransaction& t, uint8_t* data, size_t len) {
  const bool ddr = mode_ == NorChipConfig::ModeOctalDdr;
  const bool read = t.dir == SpiTransaction::Read, write = t.dir == SpiTransaction::Write;
  if (!t.has_cmd || t.cmd_pads != 8) return kNorIgnored;
  if (!ddr && t.ddr) return kNorIgnored;
  const bool reset = t.dir == SpiTransaction::None && t.addr_bits == 0 && (t.cmd == 0x66 || t.cmd == 0x99);
  if (ddr && (reset || cfg_.complement_ext) && !t.cmd_ddr) return kNorIgnored;
  // The extension must be the inverted command, for example 0xFA after 0x05. The cast is needed
  // because ~ works on an int.
  if (t.has_ext && t.ext != uint8_t(~t.cmd)) return kNorIgnored;
  if ((t.addr_bits && (t.addr_pads != 8 || t.addr_bits != 32)) || (t.dir != SpiTransaction::None && t.data_pads != 8))
    return kNorIgnored;
  const uint8_t c = t.cmd;
  const unsigned cyc = t.mode_cycles + t.dummy_cycles;
  if (reset) {
    if (c == 0x66) {
      reset_enabled_ = true;
    } else if (reset_enabled_) {
      reset_enabled_ = false;
      wel_ = volatile_wel_ = false;
      mode_ = NorChipConfig::ModeSpi;
    }
    return kNorServed;
  }
  // Checked after the reset pair, which is accepted in either form; the other commands must carry
  // the extension exactly when the chip is configured for it.
  if (t.has_ext != cfg_.complement_ext) return kNorIgnored;
  reset_enabled_ = false;
  if (read && c == 0x05) {
    const uint8_t sr = uint8_t((sr1_ & 0xFC) | (wel_ ? 2 : 0) | (busy() ? 1 : 0));
    memset(data, sr, len);
    return kNorServed;
  }
  if (read && c == xspi_reg_read_ && t.addr_bits == 32) {
    const uint8_t r[4] = {uint8_t((prot_ & 0xFC) | (wel_ ? 2 : 0) | (busy() ? 1 : 0)), prot_, mode_byte(), 0};
    for (size_t i = 0; i < len; ++i) data[i] = adesto() ? r[i % 4] : mode_byte();
    return kNorServed;
  }
  if (busy()) return kNorBusy;
  if (t.dir == SpiTransaction::None && t.addr_bits == 0) {
    switch (c) {
      case 0x06: wel_ = true; return kNorServed;
      case 0x04: wel_ = false; return kNorServed;
      case 0x60:
      case 0xC7: return do_chip_erase();
    }
    return kNorIgnored;
  }
  if (write && t.addr_bits == 0 && len >= 1 && adesto() && (c == 0x01 || c == 0x31)) {
    if (!wel_) return kNorIgnored;
    wel_ = false;
    // With protection_stuck, the bits of 0x8C that are already set cannot be cleared: 0x8C written
    // with 0x00 stays 0x8C. Command 0x31 with 0x88 switches to double rate instead, if the chip
    // supports it.
    if (c == 0x01)
      prot_ = cfg_.protection_stuck ? uint8_t(data[0] | (prot_ & 0x8C)) : data[0];
    else if (data[0] == 0x88 && cfg_.octal == NorChipConfig::OctalDdr)
      mode_ = NorChipConfig::ModeOctalDdr;
    set_busy_us(cfg_.status_write_us, false);
    return kNorServed;
  }
  if (t.addr_bits != 32) return kNorIgnored;
  // The cycle count is fixed per chip kind, 10 with the complement extension and 8 without, and
  // does not come from the tables.
  if (read && (c == xspi_read_ || c == 0xEC) && cyc == (cfg_.complement_ext ? 10u : 8u)) return do_read(t, data, len);
  if (write && (c == 0x02 || c == 0x12) && cyc == 0) return do_program(t, data, len);
  // Matches on the command alone, since addresses are 32 bits wide here: 0x20 and 0x21 both erase
  // 4 KiB when listed.
  if (t.dir == SpiTransaction::None && cyc == 0)
    for (const Erase& e : erases_)
      if (e.cmd == c) return do_erase(e.size, t.addr);
  return kNorIgnored;
}

nlohmann::json NorChip::counters(bool reset) {
  nlohmann::json j{{"erase_sectors", erase_count_}, {"chip_erases", chip_erases_}, {"program_bytes", program_bytes_},
                   {"commands", commands_}, {"busy_ms", double(busy_ns_) / 1e6}};
  // The result is built before this line, so the caller gets the totals up to now. Clearing
  // busy_ns_ resets the statistic, not a running busy time.
  if (reset) erase_count_ = chip_erases_ = program_bytes_ = commands_ = busy_ns_ = 0;
  return j;
}

}  // namespace simtarget

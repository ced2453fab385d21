// The octal/quad SPI controller ("kind": "corvane-xspi"): module control, the keyed
// instruction table, IP commands that turn instruction sequences into SPI transactions
// on the chip of one port (A1, A2, B1, B2) through 16-word receive and transmit FIFOs
// with watermark flags, and memory-mapped windows whose reads run the port's read
// sequence through a prefetch buffer that only a software reset or a module disable
// drops, so data programmed over IP stay stale in the window as on the part.
//
// Log entries (take_log): word0 = the transaction (bits 7:0 command, 10:8 address bytes,
// 13:11 and 16:14 log2 of the address and data pads, 23:17 mode + dummy cycles, 24 DDR,
// 25 write, 26 read, 29:28 port, 31:30 log2 of the command pads), word1 = chip address,
// word2 = data bytes, status = NorOutcome, ext = 0x100 | a second command byte, retired =
// the core's retired instructions. Window reads are logged when their shape changes.
//
// The "eight-buffer" variant adds status 2 (delay line locked) and the grant and
// sequence time-out flags; a command may run several sequences in turn (command
// control bits 26:24), each its own transaction.
#include <algorithm>
#include <cstring>

#include "flashdrv/sfdp/sfdp_keys.h"
#include "nor_chip.h"

namespace simtarget {

namespace {

constexpr uint32_t kSpan = 0x400;
constexpr uint32_t kMcr0Reset = 0xFFFF80C2;
constexpr uint32_t kFifoBytes = 64;

enum : uint32_t {
  MCR0 = 0x000, INTR = 0x014, LUTKEY = 0x018, LUTCR = 0x01C, FLSHCR0 = 0x060, FLSHCR2 = 0x080, IPCR0 = 0x0A0,
  IPCR1 = 0x0A4, IPCMD = 0x0B0, IPRXFCR = 0x0B8, IPTXFCR = 0x0BC, STS0 = 0x0E0, STS1 = 0x0E4, STS2 = 0x0E8,
  IPRXFSTS = 0x0F0,
  RFDR = 0x100, TFDR = 0x180, LUT = 0x200,
};
enum : uint32_t { INT_DONE = 0x01, INT_GRANT = 0x02, INT_ERR = 0x08, INT_RX = 0x20, INT_TX = 0x40, INT_SEQ = 0x800 };
// Error codes in status 1 bits 27:24.
enum : uint32_t { ERR_GENERIC = 0x1, ERR_OPCODE = 0x2, ERR_PARALLEL = 0x3, ERR_ADDRESS = 0x4, ERR_TIMEOUT = 0xE };

class Xspi;

class WindowPort : public MmioDevice {
 public:
  WindowPort(Xspi* x, unsigned index) : x_(x), index_(index) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t, unsigned, uint32_t) override { return false; }

 private:
  Xspi* x_;
  unsigned index_;
};

class Xspi : public BoardDevice, public NorHost {
 public:
  Xspi(const DeviceConfig& cfg, const DeviceHost& host) : cfg_(cfg), host_(host) {
    const XspiConfig& x = cfg_.xspi;
    for (unsigned p = 0; p < 4; ++p)
      if (x.port_present[p]) chips_[p] = std::make_unique<NorChip>(x.ports[p], host_, p);
    reset();
  }

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return kSpan; }

  std::vector<BoardDevice::Window> windows() override {
    std::vector<BoardDevice::Window> v;
    for (size_t i = 0; i < cfg_.xspi.windows.size(); ++i)
      v.push_back({cfg_.xspi.windows[i].base, cfg_.xspi.windows[i].size, std::make_shared<WindowPort>(this, unsigned(i))});
    return v;
  }

  void reset() override {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    regs_[MCR0 / 4] = kMcr0Reset;
    if (cfg_.xspi.left_enabled) {
      regs_[MCR0 / 4] &= ~2u;
      if (chips_[0]) regs_[FLSHCR0 / 4] = chips_[0]->size() / 1024;
    }
    locked_ = false;
    extra_flags_ = 0;
    key_ok_ = false;
    drop_buffers();
    err_ = false;
    err_code_ = 0;
    done_ = false;
  }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    if (size != 4 || off >= kSpan) return false;
    const uint32_t w = off / 4;
    switch (off) {
      case MCR0: *value = regs_[w] & ~1u; return true;
      case INTR: *value = flags(); return true;
      case LUTCR: *value = locked_ ? 1 : 2; return true;
      case IPRXFCR: case IPTXFCR: *value = regs_[w] & ~1u; return true;
      case STS0: *value = idle() ? 3 : 0; return true;
      case STS1: *value = err_code_ << 24; return true;
      case STS2:
        if (!cfg_.xspi.eight_buffer) break;
        *value = 3;
        return true;
      case IPRXFSTS: *value = (fifo_fill() + 7) / 8; return true;
      case IPCMD: *value = 0; return true;
    }
    if (off >= FLSHCR2 && off < FLSHCR2 + 16) {
      *value = regs_[w] & ~0x80000000u;
      return true;
    }
    if (off >= RFDR && off < RFDR + kFifoBytes) {
      uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) {
        size_t p = rx_pos_ + (off - RFDR) + i;
        v |= uint32_t(p < rx_.size() ? rx_[p] : 0) << (8 * i);
      }
      *value = v;
      return true;
    }
    *value = regs_[w];
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (size != 4 || off >= kSpan) return false;
    const uint32_t w = off / 4;
    switch (off) {
      case MCR0:
        regs_[w] = value & ~1u;
        if (value & 1) software_reset();
        if (value & 2) prefetch_valid_ = false;
        return true;
      case INTR:
        if (value & INT_ERR) err_ = false;
        extra_flags_ &= ~(value & (INT_GRANT | INT_SEQ));
        if (value & INT_DONE) done_ = false;
        if ((value & INT_RX) && fifo_fill() >= watermark(IPRXFCR)) rx_pos_ = std::min(rx_.size(), rx_pos_ + watermark(IPRXFCR));
        if (value & INT_TX) push_tx();
        return true;
      case LUTKEY: key_ok_ = value == SFDP_XSPI_TABLE_KEY; return true;
      case LUTCR:
        if (key_ok_ && (value == 1 || value == 2)) locked_ = value == 1;
        key_ok_ = false;
        return true;
      case IPCMD:
        if (value & 1) start();
        return true;
      case IPRXFCR:
        regs_[w] = value & ~1u;
        if (value & 1) rx_.clear(), rx_pos_ = 0;
        return true;
      case IPTXFCR:
        regs_[w] = value & ~1u;
        if (value & 1) tx_.clear();
        return true;
    }
    if (off >= LUT && off < LUT + 0x100 && locked_) return true;
    if (off >= RFDR && off < RFDR + kFifoBytes) return true;
    regs_[w] = value;
    return true;
  }

  nlohmann::json flash_counters(bool reset) override {
    nlohmann::json sum = nullptr;
    for (auto& c : chips_) {
      if (!c) continue;
      nlohmann::json j = c->counters(reset);
      if (sum.is_null()) {
        sum = j;
        continue;
      }
      for (auto it = j.begin(); it != j.end(); ++it)
        sum[it.key()] = it.value().is_number_float() ? nlohmann::json(sum[it.key()].get<double>() + it.value().get<double>())
                                                    : nlohmann::json(sum[it.key()].get<uint64_t>() + it.value().get<uint64_t>());
    }
    return sum;
  }

  std::vector<Target::DeviceCommand> take_log() override {
    std::vector<Target::DeviceCommand> out;
    out.swap(log_);
    return out;
  }

  // ---- What the boot ROM's serial-NOR routines do with the controller ----
  NorHost* nor_host() override { return this; }
  uint32_t instance() const override { return cfg_.xspi.instance; }
  NorChip* chip(unsigned port) override { return port < 4 ? chips_[port].get() : nullptr; }

  int run_sequence(unsigned port, const uint32_t* words, uint32_t addr, uint8_t* buf, size_t len) override {
    if (port >= 4 || !chips_[port]) return kNorIgnored;
    SpiTransaction t;
    uint32_t operand;
    if (!build_from(words, addr, &t, &operand)) return -1;
    uint32_t start = 0;
    for (unsigned p = 0; p < port; ++p) start += (regs_[FLSHCR0 / 4 + p] & 0x7FFFFF) * 1024;
    NorChip& c = *chips_[port];
    c.set_map_base((cfg_.xspi.windows.empty() ? 0 : cfg_.xspi.windows[0].base) + start);
    const NorOutcome o = c.transfer(t, t.dir == SpiTransaction::None ? nullptr : buf, t.dir == SpiTransaction::None ? 0 : len);
    last_window_ = 0;
    if (log_.size() < 100000)
      log_.push_back({NorChip::log_word(t, port), t.addr, uint32_t(t.dir == SpiTransaction::None ? 0 : len), uint8_t(o)});
    return o;
  }

  void store_sequences(unsigned index, const uint32_t* words, unsigned count) override {
    for (unsigned i = 0; i < 4 * count && 4 * index + i < 64; ++i) regs_[LUT / 4 + 4 * index + i] = words[i];
  }

  const uint32_t* stored_sequence(unsigned index) const override { return &regs_[LUT / 4 + 4 * (index & 15)]; }

  void map_reads(const uint32_t* port_sizes, const uint32_t* read_words) override {
    store_sequences(0, read_words, 1);
    for (unsigned p = 0; p < 4; ++p) {
      regs_[FLSHCR0 / 4 + p] = std::min<uint32_t>(port_sizes[p] / 1024, 0x7FFFFF);
      regs_[FLSHCR2 / 4 + p] = 0;
    }
    regs_[MCR0 / 4] &= ~2u;
    prefetch_valid_ = false;
  }

  // A window read of size bytes at off (flash address off from the first port).
  bool window_read(unsigned index, uint32_t off, unsigned size, uint32_t* value) {
    if (regs_[MCR0 / 4] & 2) return false;  // module disabled
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint32_t rb = cfg_.xspi.read_buffer;
    if (rb) {
      if (!prefetch_valid_ || off < prefetch_addr_ || off + size > prefetch_addr_ + rb) {
        prefetch_addr_ = off & ~(rb - 1);
        prefetch_.assign(rb, 0xFF);
        if (!window_fetch(index, prefetch_addr_, prefetch_.data(), rb)) return false;
        prefetch_valid_ = true;
      }
      memcpy(b, &prefetch_[off - prefetch_addr_], size);
    } else if (!window_fetch(index, off, b, size)) {
      return false;
    }
    *value = 0;
    for (unsigned i = 0; i < size; ++i) *value |= uint32_t(b[i]) << (8 * i);
    return true;
  }

 private:
  uint32_t watermark(uint32_t reg) const { return (((regs_[reg / 4] >> 2) & 0x3F) + 1) * 8; }
  uint32_t fifo_fill() const { return uint32_t(std::min<size_t>(kFifoBytes, rx_.size() - rx_pos_)); }
  bool idle() const { return !wait_tx_ && rx_.size() - rx_pos_ <= kFifoBytes; }
  uint32_t flags() const {
    uint32_t f = INT_TX;
    if (err_) f |= INT_ERR;
    f |= extra_flags_;
    if (done_) f |= INT_DONE;
    if (fifo_fill() >= watermark(IPRXFCR)) f |= INT_RX;
    return f;
  }

  void drop_buffers() {
    rx_.clear();
    rx_pos_ = 0;
    tx_.clear();
    wait_tx_ = false;
    prefetch_valid_ = false;
  }

  void software_reset() { drop_buffers(); }

  // Flash address -> port and chip address; false when no port holds it.
  bool route(uint32_t addr, unsigned* port, uint32_t* chip_addr, uint32_t* port_start) const {
    uint64_t start = 0;
    for (unsigned p = 0; p < 4; ++p) {
      uint64_t size = uint64_t(regs_[FLSHCR0 / 4 + p] & 0x7FFFFF) * 1024;
      if (addr >= start && addr < start + size) {
        if (!chips_[p]) return false;
        *port = p;
        *chip_addr = uint32_t(addr - start);
        *port_start = uint32_t(start);
        return true;
      }
      start += size;
    }
    return false;
  }

  // Builds the transaction of sequence seq; false for an opcode the controller lacks.
  bool build(unsigned seq, uint32_t addr, SpiTransaction* t, uint32_t* write_operand) const {
    return build_from(&regs_[LUT / 4 + 4 * seq], addr, t, write_operand);
  }

  // Builds the transaction of the four instruction words at seq.
  static bool build_from(const uint32_t* seq, uint32_t addr, SpiTransaction* t, uint32_t* write_operand) {
    *t = SpiTransaction{};
    *write_operand = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const uint32_t word = seq[i / 2];
      const uint32_t insn = (i & 1) ? word >> 16 : word & 0xFFFF;
      const uint32_t op = (insn >> 10) & 0x3F, pads = 1u << ((insn >> 8) & 3), operand = insn & 0xFF;
      const bool ddr = op >= 0x20;
      switch (op) {
        case 0x00: return true;
        case 0x01: case 0x21:
          if (t->has_cmd) {
            t->has_ext = true, t->ext = uint8_t(operand);
          } else {
            t->has_cmd = true, t->cmd = uint8_t(operand), t->cmd_pads = pads, t->cmd_ddr = op == 0x21;
          }
          break;
        case 0x02: case 0x22:
          t->addr_bits = operand, t->addr_pads = pads;
          t->addr = operand >= 32 ? addr : addr & ((1u << operand) - 1);
          break;
        case 0x07: t->mode_cycles += 8 / pads; break;
        case 0x08: case 0x28: t->dir = SpiTransaction::Write, t->data_pads = pads, *write_operand = operand; break;
        case 0x09: case 0x29: t->dir = SpiTransaction::Read, t->data_pads = pads; break;
        case 0x0C: case 0x2C: t->dummy_cycles += operand; break;
        default: return false;
      }
      if (ddr) t->ddr = true;
    }
    return true;
  }

  void fail(uint32_t code) {
    err_ = true;
    err_code_ = code;
    done_ = true;
  }

  void transfer(unsigned port, uint32_t port_start, const SpiTransaction& t, uint8_t* data, size_t len, bool window) {
    NorChip& chip = *chips_[port];
    chip.set_map_base((cfg_.xspi.windows.empty() ? 0 : cfg_.xspi.windows[0].base) + port_start);
    const NorOutcome o = chip.transfer(t, data, len);
    // Double-data-rate data sampled other than on the data strobe arrive a byte late.
    if (t.ddr && t.dir == SpiTransaction::Read && len && ((regs_[MCR0 / 4] >> 4) & 3) != 3) {
      memmove(data, data + 1, len - 1);
      data[len - 1] = 0xFF;
    }
    const uint32_t w0 = NorChip::log_word(t, port) | (uint32_t(t.cmd_pads == 8 ? 3 : t.cmd_pads == 4 ? 2 : t.cmd_pads == 2 ? 1 : 0) << 30);
    if (window) {
      if (w0 == last_window_) return;
      last_window_ = w0;
    } else {
      last_window_ = 0;
    }
    if (log_.size() < 100000)
      log_.push_back({w0, t.addr, uint32_t(len), uint8_t(o), t.has_ext ? 0x100u | t.ext : 0u,
                      host_.retired ? host_.retired() : 0});
  }

  bool window_fetch(unsigned, uint32_t off, uint8_t* data, size_t len) {
    unsigned port;
    uint32_t chip_addr, start;
    if (!route(off, &port, &chip_addr, &start)) return false;
    const unsigned seq = regs_[FLSHCR2 / 4 + port] & 0xF;
    SpiTransaction t;
    uint32_t operand;
    if (!build(seq, chip_addr, &t, &operand) || t.dir != SpiTransaction::Read) {
      memset(data, 0xFF, len);
      return true;
    }
    transfer(port, start, t, data, len, true);
    return true;
  }

  void start() {
    if (!idle()) return;
    err_ = false;
    err_code_ = 0;
    done_ = false;
    rx_.clear();
    rx_pos_ = 0;
    const uint32_t ipcr1 = regs_[IPCR1 / 4];
    const uint32_t size = ipcr1 & 0xFFFF, seq = (ipcr1 >> 16) & 0xF, count = ((ipcr1 >> 24) & 7) + 1;
    const bool errors = ++commands_ >= cfg_.xspi.errors_from;
    if (errors && cfg_.xspi.sequence_timeout) return extra_flags_ |= INT_SEQ, void(done_ = true);
    if (errors && cfg_.xspi.grant_timeout) return extra_flags_ |= INT_GRANT, void(done_ = true);
    if (errors && cfg_.xspi.command_timeout) return fail(ERR_TIMEOUT);
    if (errors && cfg_.xspi.command_error) return fail(ERR_GENERIC);
    if (ipcr1 & 0x80000000u) return fail(ERR_PARALLEL);
    if (!route(regs_[IPCR0 / 4], &cmd_port_, &cmd_addr_, &cmd_start_)) return fail(ERR_ADDRESS);
    uint32_t operand;
    // Leading sequences of a multi-sequence command carry no data.
    for (uint32_t k = 0; k + 1 < count; ++k) {
      if (!build((seq + k) & 0xF, cmd_addr_, &cmd_, &operand) || cmd_.dir != SpiTransaction::None)
        return fail(ERR_OPCODE);
      transfer(cmd_port_, cmd_start_, cmd_, nullptr, 0, false);
    }
    if (!build((seq + count - 1) & 0xF, cmd_addr_, &cmd_, &operand)) return fail(ERR_OPCODE);
    if (cmd_.dir == SpiTransaction::Write) {
      cmd_len_ = size ? size : operand;
      wait_tx_ = true;
      finish_write();
    } else if (cmd_.dir == SpiTransaction::Read) {
      rx_.assign(size, 0xFF);
      transfer(cmd_port_, cmd_start_, cmd_, rx_.data(), size, false);
      done_ = true;
    } else {
      transfer(cmd_port_, cmd_start_, cmd_, nullptr, 0, false);
      done_ = true;
    }
  }

  void push_tx() {
    const uint32_t n = watermark(IPTXFCR);
    for (uint32_t i = 0; i < n && i < kFifoBytes; ++i) tx_.push_back(uint8_t(regs_[TFDR / 4 + i / 4] >> (8 * (i & 3))));
    finish_write();
  }

  void finish_write() {
    if (!wait_tx_ || tx_.size() < cmd_len_) return;
    wait_tx_ = false;
    transfer(cmd_port_, cmd_start_, cmd_, tx_.data(), cmd_len_, false);
    tx_.erase(tx_.begin(), tx_.begin() + cmd_len_);
    done_ = true;
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  std::unique_ptr<NorChip> chips_[4];
  uint32_t regs_[kSpan / 4] = {};
  bool locked_ = false, key_ok_ = false;
  bool err_ = false, done_ = false;
  uint32_t err_code_ = 0;
  uint32_t extra_flags_ = 0;
  uint64_t commands_ = 0;
  std::vector<uint8_t> rx_, tx_;
  size_t rx_pos_ = 0;
  bool wait_tx_ = false;
  SpiTransaction cmd_;
  unsigned cmd_port_ = 0;
  uint32_t cmd_addr_ = 0, cmd_start_ = 0, cmd_len_ = 0;
  std::vector<uint8_t> prefetch_;
  uint32_t prefetch_addr_ = 0;
  bool prefetch_valid_ = false;
  uint32_t last_window_ = 0;
  std::vector<Target::DeviceCommand> log_;
};

bool WindowPort::read(uint32_t off, unsigned size, uint32_t* value) { return x_->window_read(index_, off, size, value); }

}  // namespace

std::shared_ptr<BoardDevice> make_xspi(const DeviceConfig& cfg, const DeviceHost& host) {
  return std::make_shared<Xspi>(cfg, host);
}

}  // namespace simtarget

// The quad-SPI controller with one-byte FIFOs ("kind": "qspi-fifo"): the driver loads
// instruction, address and header counts, opens a transfer with chip select and start,
// and moves data through byte-wide transmit and receive registers; each transfer becomes
// one transaction of the serial NOR chip. In front of the chip's window sits a
// flash-cache controller whose memory-mapped mode decides what a window read sees: the
// chip's data while the mode is on, zeros (counted) while it is off.
//
// Controller registers: 0x00 control (bit 0 chip select, 1 ready, 4 receive empty, 6
// transmit empty, 7 transmit full), 0x04 configuration (4:0 prescaler, 5 address on four
// lines, 9 flush, 11:10 data lines 0 single 1 dual 2 quad, 12 address on four lines, 13
// write direction, 14 stop, 15 start), 0x08 transmit byte, 0x0C receive byte, 0x10
// instruction, 0x14 address, 0x1C header counts (1:0 instruction, 6:4 address, 9:8 mode,
// 13:12 dummy bytes), 0x20 read count. Cache controller: word 0 (31 memory-mapped, 30
// kept, 29 flush, 3:0 read mode; a change to mode 0xC or 0xD sets word 2 bit 0), word 2
// (write one to clear), word 3.
//
// Log entries (take_log): word0 = the transaction as NorChip::log_word encodes it, word1
// = chip address, word2 = data bytes, status = NorOutcome. Window reads are not logged.
#include <algorithm>
#include <vector>

#include "nor_chip.h"

namespace simtarget {

namespace {

constexpr uint32_t kSpan = 0x400, kCacheSpan = 0x1000;
enum : uint32_t { CTRL = 0x00, CFG = 0x04, TXD = 0x08, RXD = 0x0C, INSN = 0x10, ADDR = 0x14, HDR = 0x1C, RCNT = 0x20 };
constexpr uint32_t CTRL_CS = 0x01, CTRL_READY = 0x02, CTRL_RX_EMPTY = 0x10, CTRL_TX_EMPTY = 0x40;
constexpr uint32_t CFG_ADDR_QUAD = 0x20, CFG_FLUSH = 0x200, CFG_QUAD_HDR = 0x1000, CFG_WRITE = 0x2000,
                   CFG_STOP = 0x4000, CFG_START = 0x8000;
constexpr uint32_t kMapped = 0x80000000u, kCacheFlush = 0x20000000u;
constexpr uint32_t kCacheReset = 0xC0000006u;  // mapped, bit 30 set, read mode 6
constexpr size_t kMaxTransfer = 0x10000;

class QspiFifo;

class CachePort : public MmioDevice {
 public:
  explicit CachePort(QspiFifo* q) : q_(q) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t off, unsigned size, uint32_t value) override;

 private:
  QspiFifo* q_;
};

class WindowPort : public MmioDevice {
 public:
  explicit WindowPort(QspiFifo* q) : q_(q) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t, unsigned, uint32_t) override { return false; }

 private:
  QspiFifo* q_;
};

class QspiFifo : public BoardDevice {
 public:
  QspiFifo(const DeviceConfig& cfg, const DeviceHost& host) : cfg_(cfg), host_(host) {
    chip_ = std::make_unique<NorChip>(cfg_.qspi.chip, host_, 0);
    chip_->set_map_base(cfg_.qspi.window);
    reset();
  }

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return kSpan; }

  std::vector<BoardDevice::Window> windows() override {
    return {{cfg_.qspi.cache_base, kCacheSpan, std::make_shared<CachePort>(this)},
            {cfg_.qspi.window, chip_->size(), std::make_shared<WindowPort>(this)}};
  }

  void reset() override {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    std::fill(std::begin(cache_), std::end(cache_), 0);
    cache_[0] = kCacheReset;
    cache_[3] = 0x8;
    cs_ = open_ = false;
    rx_.clear();
    rx_pos_ = 0;
    tx_.clear();
  }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    if (size != 4 || off >= kSpan) return false;
    switch (off) {
      case CTRL: *value = (cs_ ? CTRL_CS : 0) | CTRL_READY | (rx_pos_ == rx_.size() ? CTRL_RX_EMPTY : 0) | CTRL_TX_EMPTY; return true;
      case CFG: *value = regs_[CFG / 4] | (open_ ? CFG_START : 0); return true;
      case RXD:
        *value = rx_pos_ < rx_.size() ? rx_[rx_pos_++] : 0;
        if (rx_pos_ == rx_.size()) rx_.clear(), rx_pos_ = 0;
        return true;
      case TXD: *value = 0; return true;
    }
    *value = regs_[off / 4];
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (size != 4 || off >= kSpan) return false;
    switch (off) {
      case CTRL: cs_ = value & CTRL_CS; return true;
      case CFG: {
        if (value & CFG_FLUSH) rx_.clear(), rx_pos_ = 0, tx_.clear();
        const bool start = (value & CFG_START) && !open_;
        regs_[CFG / 4] = value & ~(CFG_FLUSH | CFG_STOP | CFG_START);
        if (start) begin();
        if ((value & CFG_STOP) && open_) end_write();
        return true;
      }
      case TXD:
        if (tx_.size() < kMaxTransfer) tx_.push_back(uint8_t(value));
        return true;
      case RXD: return true;
    }
    regs_[off / 4] = value;
    return true;
  }

  nlohmann::json flash_counters(bool reset) override {
    nlohmann::json j = chip_->counters(reset);
    j["unmapped_window_reads"] = unmapped_reads_;
    if (reset) unmapped_reads_ = 0;
    return j;
  }

  std::vector<Target::DeviceCommand> take_log() override {
    std::vector<Target::DeviceCommand> out;
    out.swap(log_);
    return out;
  }

  // Word registers; narrower reads (the debugger's side-band peeks) take their bytes.
  bool cache_read(uint32_t off, unsigned size, uint32_t* value) {
    const uint32_t w = cache_[off / 4] >> (8 * (off & 3));
    *value = size == 4 ? w : w & ((1u << (8 * size)) - 1);
    return true;
  }

  bool cache_write(uint32_t off, unsigned size, uint32_t value) {
    if (size != 4) return false;
    if (off == 0) {
      const uint32_t old_mode = cache_[0] & 0xF, mode = value & 0xF;
      cache_[0] = value & ~kCacheFlush;  // the flush is over at once
      if (mode != old_mode && (mode == 0xC || mode == 0xD)) cache_[2] |= 1;
    } else if (off == 8) {
      cache_[2] &= ~value;
    } else {
      cache_[off / 4] = value;
    }
    return true;
  }

  bool window_read(uint32_t off, unsigned size, uint32_t* value) {
    *value = 0;
    if (!(cache_[0] & kMapped)) {
      ++unmapped_reads_;
      return true;
    }
    SpiTransaction t;
    t.has_cmd = true;
    t.cmd = 0x03;
    t.addr_bits = 24;
    t.addr = off;
    t.dir = SpiTransaction::Read;
    uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    chip_->transfer(t, b, size);
    for (unsigned i = 0; i < size; ++i) *value |= uint32_t(b[i]) << (8 * i);
    return true;
  }

 private:
  // The transaction the registers describe, with dir and no data yet.
  SpiTransaction build(SpiTransaction::Dir dir) const {
    const uint32_t hdr = regs_[HDR / 4], c = regs_[CFG / 4];
    const unsigned lines = (c >> 10) & 3;
    const unsigned data_pads = lines == 2 ? 4 : lines == 1 ? 2 : lines == 3 ? 8 : 1;
    const unsigned addr_pads = (c & (CFG_ADDR_QUAD | CFG_QUAD_HDR)) ? 4 : 1;
    const unsigned addr_bytes = (hdr >> 4) & 7, mode_bytes = (hdr >> 8) & 3, dummy_bytes = (hdr >> 12) & 3;
    SpiTransaction t;
    t.has_cmd = (hdr & 3) != 0;
    t.cmd = uint8_t(regs_[INSN / 4]);
    if (addr_bytes) {
      t.addr_bits = 8 * addr_bytes;
      t.addr_pads = addr_pads;
      t.addr = addr_bytes >= 4 ? regs_[ADDR / 4] : regs_[ADDR / 4] & ((1u << t.addr_bits) - 1);
    }
    t.mode_cycles = mode_bytes * 8 / addr_pads;
    t.dummy_cycles = dummy_bytes * 8 / data_pads;
    t.data_pads = data_pads;
    t.dir = dir;
    return t;
  }

  void run(const SpiTransaction& t, uint8_t* data, size_t len) {
    NorOutcome o = chip_->transfer(t, data, len);
    const bool status_read = t.dir == SpiTransaction::Read && t.addr_bits == 0 && (t.cmd == 0x05 || t.cmd == 0x35);
    if (status_read) {
      for (size_t i = 0; i < len && answer_ < cfg_.qspi.status_answers.size(); ++i)
        data[i] = cfg_.qspi.status_answers[answer_++];
      if (t.cmd == 0x05 && cfg_.qspi.latch_stuck)
        for (size_t i = 0; i < len; ++i) data[i] |= 0x02;
    }
    if (log_.size() < 100000) log_.push_back({NorChip::log_word(t, 0), t.addr, uint32_t(len), uint8_t(o)});
  }

  // Start: a read runs at once into the receive FIFO; a write collects its data until
  // stop. Without chip select nothing reaches the chip.
  void begin() {
    if (!cs_) return;
    if (regs_[CFG / 4] & CFG_WRITE) {
      open_ = true;
      tx_.clear();
      return;
    }
    const uint32_t n = std::min<uint32_t>(regs_[RCNT / 4], kMaxTransfer);
    data_.assign(n, 0xFF);
    const SpiTransaction t = build(n ? SpiTransaction::Read : SpiTransaction::None);
    run(t, data_.data(), n);
    rx_.insert(rx_.end(), data_.begin(), data_.end());
  }

  void end_write() {
    open_ = false;
    data_.assign(tx_.begin(), tx_.end());
    tx_.clear();
    if (!cs_) return;
    const SpiTransaction t = build(data_.empty() ? SpiTransaction::None : SpiTransaction::Write);
    run(t, data_.data(), data_.size());
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  std::unique_ptr<NorChip> chip_;
  uint32_t regs_[kSpan / 4] = {};
  uint32_t cache_[kCacheSpan / 4] = {};
  bool cs_ = false, open_ = false;
  // The receive FIFO is rx_ from rx_pos_ on; emptied, it starts over at 0. Vectors keep
  // their storage: a driver polling the status runs a transfer a million times.
  std::vector<uint8_t> rx_, tx_;
  size_t rx_pos_ = 0;
  std::vector<uint8_t> data_;  // the transfer being run
  size_t answer_ = 0;
  uint64_t unmapped_reads_ = 0;
  std::vector<Target::DeviceCommand> log_;
};

bool CachePort::read(uint32_t off, unsigned size, uint32_t* value) { return q_->cache_read(off, size, value); }
bool CachePort::write(uint32_t off, unsigned size, uint32_t value) { return q_->cache_write(off, size, value); }
bool WindowPort::read(uint32_t off, unsigned size, uint32_t* value) { return q_->window_read(off, size, value); }

}  // namespace

std::shared_ptr<BoardDevice> make_qspi_fifo(const DeviceConfig& cfg, const DeviceHost& host) {
  return std::make_shared<QspiFifo>(cfg, host);
}

}  // namespace simtarget

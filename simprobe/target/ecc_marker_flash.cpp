// An ECC flash controller that takes its addresses through the flash window: a read or
// an erase marks its first byte with a write of 0xBB, an erase marks its last byte
// with 0xAA, and while program enable is 2 the window takes page data, a 512-byte page
// being programmed when its last byte arrives.
//
// Registers: 0x000 command (0 initialise, 3 read 16 bytes, 4 erase the marked range),
// 0x00C program enable, 0x080-0x08C read data (0x080 also takes the read argument),
// 0xFE0 status (bit 2 done, bit 0 failure, bit 3 always set), 0xFE8 status clear
// (writing 15 clears done and failure). The log holds every command as {command, first
// marked address, last marked address, status} and every page program as {0x100,
// address, byte count, status}.
#include <algorithm>
#include <cstring>

#include "devices.h"

namespace simtarget {

namespace {

constexpr uint32_t kCmd = 0x000, kProgEnable = 0x00C, kData = 0x080, kStatus = 0xFE0, kClear = 0xFE8;
constexpr uint32_t kDone = 4, kFail = 1, kStatusFixed = 8;
constexpr uint32_t kPage = 512;
constexpr uint32_t kLogProgram = 0x100;

class EccMarkerFlash : public BoardDevice {
 public:
  EccMarkerFlash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), flash_(links.flash) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return device_span(cfg_.kind); }
  bool takes_window_writes() const override { return true; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    *value = 0;
    if (size == 4 && off >= kData && off < kData + 16) *value = data_[(off - kData) / 4];
    if (size == 4 && off == kProgEnable) *value = prog_enable_;
    if (off == kStatus) *value = kStatusFixed | fail_ | (armed_ && !busy() ? kDone : 0);
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (off == kClear) {
      if (value & kDone) armed_ = false;
      if (value & kFail) fail_ = 0;
    } else if (off == kProgEnable) {
      prog_enable_ = value;
      if (value != 2) latch_len_ = 0;
    } else if (off == kData) {
      read_arg_ = value;
    } else if (off == kCmd && !busy()) {
      launch(value);
    }
    return true;
  }

  void reset() override {
    armed_ = false;
    fail_ = 0;
    prog_enable_ = 0;
    latch_len_ = 0;
    first_set_ = last_set_ = false;
    busy_until_ = 0;
    never_done_ = false;
  }

  bool window_write(uint32_t off, unsigned size, uint32_t value) override {
    if (prog_enable_ == 2) {
      for (unsigned i = 0; i < size; ++i) latch(off + i, uint8_t(value >> (8 * i)));
      return true;
    }
    if (size == 1 && value == 0xBB) first_ = off, first_set_ = true;
    if (size == 1 && value == 0xAA) last_ = off, last_set_ = true;
    return true;
  }

  nlohmann::json flash_counters(bool reset) override {
    nlohmann::json j{{"erase_sectors", erase_sectors_}, {"chip_erases", 0}, {"program_bytes", program_bytes_},
                     {"commands", commands_}, {"busy_ms", double(busy_ns_) / 1e6}};
    if (reset) erase_sectors_ = program_bytes_ = commands_ = busy_ns_ = 0;
    return j;
  }

  std::vector<Target::DeviceCommand> take_log() override {
    std::vector<Target::DeviceCommand> out;
    out.swap(log_);
    return out;
  }

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  void finish(uint64_t ns) {
    busy_ns_ += ns;
    if (host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = host_.now_ns() + ns;
    armed_ = true;
  }

  void log(uint32_t w0, uint32_t w1, uint32_t w2) {
    if (log_.size() < 100000) log_.push_back({w0, w1, w2, uint8_t(kDone | fail_)});
  }

  // Page data: bytes collect in the page latch; the page's last byte programs it.
  void latch(uint32_t off, uint8_t v) {
    const uint32_t page = off / kPage * kPage;
    if (latch_len_ && page != latch_page_) latch_len_ = 0;  // a page left unfinished is dropped
    if (!latch_len_) {
      latch_page_ = page;
      latch_from_ = off - page;
    }
    latch_len_ = std::max(latch_len_, off - page + 1);
    latch_from_ = std::min(latch_from_, off - page);
    page_[off - page] = v;
    if (off - page == kPage - 1) {
      const uint32_t from = latch_page_ + latch_from_, n = kPage - latch_from_;
      if (uint64_t(from) + n > flash_->size() || fails_at(flash_->base() + from, n) ||
          !flash_->program(from, page_ + latch_from_, n))
        fail_ = kFail;
      else
        program_bytes_ += n;
      latch_len_ = 0;
      log(kLogProgram, flash_->base() + from, n);
      finish(50000);
    }
  }

  bool fails_at(uint32_t addr, uint32_t len) const {
    const FaultPlanConfig& plan = *host_.plan;
    return plan.flash_program_fail_at_set && plan.flash_program_fail_at >= addr &&
           uint64_t(plan.flash_program_fail_at) < uint64_t(addr) + len;
  }

  void launch(uint32_t cmd) {
    ++commands_;
    fail_ = 0;
    const uint32_t first = flash_->base() + first_, last = flash_->base() + last_;
    const bool have_first = first_set_, have_last = last_set_;
    first_set_ = last_set_ = false;
    for (const InjectConfig& c : cfg_.inject)
      if (c.call == commands_) {
        fail_ = c.status & kFail;
        log(cmd, have_first ? first : 0, have_last ? last : 0);
        finish(1000);
        return;
      }
    uint64_t ns = 1000;
    switch (cmd) {
      case 0:
        ns = 10000;
        break;
      case 3:
        if (!have_first || uint64_t(first_) + 16 > flash_->size()) {
          fail_ = kFail;
          break;
        }
        {
          uint8_t b[16];
          flash_->read(first_, b, 16);  // the controller reads erased units as the erased value
          for (int i = 0; i < 4; ++i) memcpy(&data_[i], b + 4 * i, 4);
        }
        break;
      case 4: {
        if (!have_first || !have_last || last_ < first_) {
          fail_ = kFail;
          break;
        }
        size_t k = 0;
        for (; k < flash_->sector_count(); ++k) {
          const uint32_t so = flash_->sector_offset(k), sz = flash_->sector_size(k);
          if (so > last_) break;
          if (so + sz > first_) {
            flash_->erase_sector(so);
            ++erase_sectors_;
            ns += 20000;
          }
        }
        break;
      }
      default:
        fail_ = kFail;
        break;
    }
    log(cmd, have_first ? first : 0, have_last ? last : 0);
    finish(ns);
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  FlashArray* flash_;
  bool armed_ = false;
  uint32_t fail_ = 0;
  uint32_t prog_enable_ = 0;
  uint32_t read_arg_ = 0;
  uint32_t data_[4] = {0, 0, 0, 0};
  uint32_t first_ = 0, last_ = 0;
  bool first_set_ = false, last_set_ = false;
  uint8_t page_[kPage] = {};
  uint32_t latch_page_ = 0, latch_from_ = 0, latch_len_ = 0;
  uint64_t busy_until_ = 0;
  bool never_done_ = false;
  std::vector<Target::DeviceCommand> log_;
  uint64_t erase_sectors_ = 0, program_bytes_ = 0, commands_ = 0, busy_ns_ = 0;
};

}  // namespace

std::shared_ptr<BoardDevice> make_ecc_marker_flash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  return std::make_shared<EccMarkerFlash>(cfg, host, links);
}

}  // namespace simtarget

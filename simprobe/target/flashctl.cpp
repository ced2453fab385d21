// The bench's test flash controller: unlock key, address, source and length registers,
// three commands on one flash array and a status word with busy and error bits. Target
// programs (the flash-driver test images) program flash through it exactly as they
// would through a part's controller; its layout is in flashctl_regs.h.
#include <algorithm>
#include <vector>

#include "devices.h"
#include "flashctl_regs.h"

namespace simtarget {

namespace {

class FlashCtl : public BoardDevice {
 public:
  FlashCtl(const DeviceConfig& cfg, const DeviceHost& host, FlashArray* flash)
      : cfg_(cfg), host_(host), flash_(flash) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return FLASHCTL_SPAN; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    if (size != 4) return false;
    switch (off) {
      case FLASHCTL_KEY: *value = unlocked_ ? 1 : 0; return true;
      case FLASHCTL_ADDR: *value = addr_; return true;
      case FLASHCTL_SRC: *value = src_; return true;
      case FLASHCTL_LEN: *value = len_; return true;
      case FLASHCTL_CMD: *value = cmd_; return true;
      case FLASHCTL_STATUS:
        *value = errors_ | (busy() ? FLASHCTL_ST_BUSY : 0);
        if ((*value & FLASHCTL_ST_BUSY) && !never_done_ && host_.busy_until) host_.busy_until(busy_until_);
        return true;
      case FLASHCTL_GEOMETRY: *value = geometry(); return true;
      default: *value = 0; return off < FLASHCTL_SPAN;
    }
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (size != 4) return false;
    switch (off) {
      case FLASHCTL_KEY: unlocked_ = value == FLASHCTL_KEY_UNLOCK; return true;
      case FLASHCTL_ADDR: addr_ = value; return true;
      case FLASHCTL_SRC: src_ = value; return true;
      case FLASHCTL_LEN: len_ = value; return true;
      case FLASHCTL_CMD: start(value); return true;
      case FLASHCTL_STATUS: errors_ &= ~(value & FLASHCTL_ST_ERRORS); return true;
      case FLASHCTL_GEOMETRY: return true;  // read only
      default: return off < FLASHCTL_SPAN;
    }
  }

  void reset() override {
    unlocked_ = false;
    addr_ = src_ = len_ = cmd_ = 0;
    errors_ = 0;
    busy_until_ = 0;
    never_done_ = false;
  }

  nlohmann::json flash_counters(bool reset) override {
    nlohmann::json j{{"erase_sectors", erase_sectors_}, {"chip_erases", chip_erases_},
                     {"program_bytes", program_bytes_}, {"commands", commands_},
                     {"busy_ms", double(busy_ns_) / 1e6}};
    if (reset) erase_sectors_ = chip_erases_ = program_bytes_ = commands_ = busy_ns_ = 0;
    return j;
  }

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  uint32_t geometry() const {
    unsigned log2 = 0;
    uint32_t first = flash_->sector_count() ? flash_->sector_size(0) : 0;
    while (log2 < 31 && (1u << log2) < first) ++log2;
    return ((flash_->size() / 1024) & 0xFFFFFF) | (log2 << 24);
  }

  bool protected_range(uint64_t lo, uint64_t hi) const {  // bus addresses [lo, hi)
    if (!cfg_.protect_set || cfg_.protect_size == 0) return false;
    uint64_t plo = cfg_.protect_base, phi = plo + cfg_.protect_size;
    return lo < phi && plo < hi;
  }

  void set_busy(uint64_t ns) {
    busy_ns_ += ns;
    if (host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = host_.now_ns() + ns;
  }

  void start(uint32_t cmd) {
    if (busy()) {
      errors_ |= FLASHCTL_ST_ERR_BUSY;
      return;
    }
    cmd_ = cmd;
    ++commands_;
    if (!unlocked_) {
      errors_ |= FLASHCTL_ST_ERR_LOCKED;
      return;
    }
    const uint64_t base = flash_->base(), end = base + flash_->size();
    switch (cmd) {
      case FLASHCTL_CMD_ERASE_SECTOR: {
        if (addr_ < base || addr_ >= end) {
          errors_ |= FLASHCTL_ST_ERR_RANGE;
          return;
        }
        uint32_t off = uint32_t(addr_ - base), s_off = 0, s_size = 0;
        for (size_t i = 0; i < flash_->sector_count(); ++i) {
          uint32_t o = flash_->sector_offset(i), z = flash_->sector_size(i);
          if (off >= o && off - o < z) s_off = o, s_size = z;
        }
        if (protected_range(base + s_off, base + s_off + s_size)) {
          errors_ |= FLASHCTL_ST_ERR_PROTECT;
          return;
        }
        if (!host_.plan->flash_never_complete) flash_->erase_sector(off);
        ++erase_sectors_;
        set_busy(uint64_t(cfg_.sector_erase_ms) * 1000000);
        return;
      }
      case FLASHCTL_CMD_ERASE_CHIP: {
        if (protected_range(base, end)) {
          errors_ |= FLASHCTL_ST_ERR_PROTECT;
          return;
        }
        if (!host_.plan->flash_never_complete)
          for (size_t i = 0; i < flash_->sector_count(); ++i) flash_->erase_sector(flash_->sector_offset(i));
        ++chip_erases_;
        set_busy(uint64_t(cfg_.chip_erase_ms) * 1000000);
        return;
      }
      case FLASHCTL_CMD_PROGRAM: {
        uint64_t lo = addr_, hi = lo + len_;
        if (len_ == 0 || len_ > FLASHCTL_MAX_LEN || lo < base || hi > end) {
          errors_ |= FLASHCTL_ST_ERR_RANGE;
          return;
        }
        if (protected_range(lo, hi)) {
          errors_ |= FLASHCTL_ST_ERR_PROTECT;
          return;
        }
        std::vector<uint8_t> data(len_);
        if (!host_.read_mem(src_, data.data(), data.size())) {
          errors_ |= FLASHCTL_ST_ERR_RANGE;
          return;
        }
        const FaultPlanConfig& plan = *host_.plan;
        if (plan.flash_program_fail_at_set && plan.flash_program_fail_at >= lo && plan.flash_program_fail_at < hi) {
          errors_ |= FLASHCTL_ST_ERR_PROGRAM;
          return;
        }
        uint32_t off = uint32_t(lo - base);
        if (cfg_.vector_checksum && off == 0 && len_ >= 32) {
          // The boot ROM of such parts accepts an image only when words 0-7 sum to 0.
          uint32_t sum = 0;
          for (int w = 0; w < 7; ++w)
            sum += uint32_t(data[4 * w]) | uint32_t(data[4 * w + 1]) << 8 | uint32_t(data[4 * w + 2]) << 16 |
                   uint32_t(data[4 * w + 3]) << 24;
          uint32_t check = 0u - sum;
          for (int b = 0; b < 4; ++b) data[28 + b] = uint8_t(check >> (8 * b));
        }
        if (!plan.flash_never_complete) flash_->program(off, data.data(), data.size());
        program_bytes_ += len_;
        set_busy(uint64_t((len_ + FLASHCTL_PAGE - 1) / FLASHCTL_PAGE) * cfg_.page_program_us * 1000);
        return;
      }
      default:
        errors_ |= FLASHCTL_ST_ERR_RANGE;
        return;
    }
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  FlashArray* flash_;
  bool unlocked_ = false;
  uint32_t addr_ = 0, src_ = 0, len_ = 0, cmd_ = 0;
  uint32_t errors_ = 0;
  uint64_t busy_until_ = 0;
  bool never_done_ = false;
  uint64_t erase_sectors_ = 0, chip_erases_ = 0, program_bytes_ = 0, commands_ = 0, busy_ns_ = 0;
};

}  // namespace

std::shared_ptr<BoardDevice> make_flashctl(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  return std::make_shared<FlashCtl>(cfg, host, links.flash);
}

}  // namespace simtarget

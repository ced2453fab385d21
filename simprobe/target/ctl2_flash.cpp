// An on-chip flash controller whose flash is read at its region's base, written word by
// word through an alias at 0x21000000 and read back through an alias at 0x31000000
// ("kind": "ctl2-flash"). Erases take a key first; word stores program only in write
// mode 3, any other store into the write alias is a bus error.
//
// Registers: 0x000 start (1: set-up; done bit afterwards), 0x004 command (0x40000000 + p
// erases page p < 128, 0x80000000 + ((p AND 0x7F) << 8) page 128 + that, 0x30000000 the
// chip), 0x008 wait count, 0x00C timing, 0x010 mode (a write starts a new operation and
// clears the status), 0x018 status and error flags (write one to clear), 0x048 busy
// flags (0x3600 while the modelled time runs, 0x8000 once set up), 0x0AC erase key.
// The log holds each erase command as {command, flash offset, bytes, refused} and each
// word store as {1, flash offset, value, failed}.
#include <algorithm>

#include "devices.h"
#include "flashdrv/ctl/ctl2_keys.h"

namespace simtarget {

namespace {

constexpr uint32_t kWriteAlias = 0x21000000, kReadAlias = 0x31000000;
constexpr uint32_t kPage = 0x800;
enum : uint32_t { START = 0x000, CMD = 0x004, WAIT = 0x008, TIMING = 0x00C, MODE = 0x010, STATUS = 0x018,
                  BUSY = 0x048, KEY = 0x0AC };
constexpr uint32_t kBusy = 0x3600, kSetupDone = 0x8000;
constexpr uint32_t kRefused = 0x1;  // an erase without the key, an unknown command, a failed operation
constexpr uint32_t kLogStore = 1;

class Ctl2Flash;

class AliasPort : public MmioDevice {
 public:
  AliasPort(Ctl2Flash* f, bool writable) : f_(f), writable_(writable) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t off, unsigned size, uint32_t value) override;

 private:
  Ctl2Flash* f_;
  bool writable_;
};

class Ctl2Flash : public BoardDevice {
 public:
  Ctl2Flash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), flash_(links.flash) {
    reset();
  }

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return device_span(cfg_.kind); }

  std::vector<BoardDevice::Window> windows() override {
    return {{kWriteAlias, flash_->size(), std::make_shared<AliasPort>(this, true)},
            {kReadAlias, flash_->size(), std::make_shared<AliasPort>(this, false)}};
  }

  void reset() override {
    setup_done_ = key_ok_ = false;
    cmd_ = wait_ = timing_ = mode_ = status_ = 0;
  }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    switch (off) {
      case CMD: *value = cmd_; break;
      case WAIT: *value = wait_; break;
      case TIMING: *value = timing_; break;
      case MODE: *value = mode_; break;
      case STATUS: *value = status_; break;
      case BUSY: *value = (busy() ? kBusy : 0) | (setup_done_ ? kSetupDone : 0); break;
      default: *value = 0;
    }
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    switch (off) {
      case START:
        if (value & 1) setup_done_ = true;
        break;
      case CMD: command(value); break;
      case WAIT: wait_ = value; break;
      case TIMING: timing_ = value; break;
      case MODE:
        mode_ = value;
        status_ = 0;
        break;
      case STATUS: status_ &= ~value; break;
      case KEY: key_ok_ = key_ok_ || value == CTL2_ERASE_KEY; break;
    }
    return true;
  }

  nlohmann::json flash_counters(bool reset) override {
    nlohmann::json j{{"erase_sectors", erase_sectors_}, {"chip_erases", chip_erases_}, {"program_bytes", program_bytes_},
                     {"commands", commands_}, {"busy_ms", double(busy_ns_) / 1e6}};
    if (reset) erase_sectors_ = chip_erases_ = program_bytes_ = commands_ = busy_ns_ = 0;
    return j;
  }

  std::vector<Target::DeviceCommand> take_log() override {
    std::vector<Target::DeviceCommand> out;
    out.swap(log_);
    return out;
  }

  bool alias_read(uint32_t off, unsigned size, uint32_t* value) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (!flash_->read(off, b, size)) return false;
    *value = 0;
    for (unsigned i = 0; i < size; ++i) *value |= uint32_t(b[i]) << (8 * i);
    return true;
  }

  // A word store through the write alias.
  bool alias_write(uint32_t off, unsigned size, uint32_t value) {
    if (size != 4 || (off & 3) || (mode_ & 3) != 3) return false;
    ++commands_;
    uint32_t flags = error_flags(off, 4);
    if (fails_at(off, 4)) {
      flags |= kRefused;
    } else {
      uint8_t b[4];
      for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
      flash_->program(off, b, 4);
      program_bytes_ += 4;
    }
    status_ |= flags;
    busy_for(uint64_t(cfg_.word_program_us) * 1000);
    log(kLogStore, off, value, flags != 0);
    return true;
  }

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  // Operations queue behind the one in progress: a word stored while the controller is
  // busy starts when the previous one ends.
  void busy_for(uint64_t ns) {
    busy_ns_ += ns;
    if (host_.plan && host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = std::max(busy_until_, host_.now_ns()) + ns;
  }

  bool fails_at(uint32_t off, uint32_t len) const {
    if (!host_.plan || !host_.plan->flash_program_fail_at_set) return false;
    const uint64_t lo = uint64_t(flash_->base()) + off;
    return host_.plan->flash_program_fail_at >= lo && host_.plan->flash_program_fail_at < lo + len;
  }

  // The knob's error flags for an operation on [off, off + len).
  uint32_t error_flags(uint32_t off, uint32_t len) const {
    if (cfg_.error_at_set && !(cfg_.error_at >= off && cfg_.error_at - off < len)) return 0;
    return cfg_.error_flags;
  }

  void log(uint32_t w0, uint32_t w1, uint32_t w2, bool failed) {
    if (log_.size() < 100000) log_.push_back({w0, w1, w2, uint8_t(failed ? 1 : 0)});
  }

  void command(uint32_t v) {
    cmd_ = v;
    ++commands_;
    status_ = 0;
    uint32_t off = 0, len = 0;
    if (v == 0x30000000u) {
      len = flash_->size();
    } else if ((v & 0xFFFFFF00u) == 0x40000000u && (v & 0xFF) < 128) {
      off = (v & 0xFF) * kPage;
      len = kPage;
    } else if ((v & 0xFFFF80FFu) == 0x80000000u) {
      off = (128 + ((v >> 8) & 0x7F)) * kPage;
      len = kPage;
    }
    if (!key_ok_ || len == 0 || uint64_t(off) + len > flash_->size() || busy()) {
      status_ = kRefused;
      log(v, off, len, true);
      return;
    }
    if (fails_at(off, len)) {
      status_ = kRefused;
    } else {
      for (uint32_t o = off; o < off + len; o += kPage) flash_->erase_sector(o);
      status_ = error_flags(off, len);
      if (len == kPage) ++erase_sectors_;
      else ++chip_erases_;
    }
    busy_for(len == kPage ? uint64_t(cfg_.sector_erase_ms) * 1000000 : uint64_t(cfg_.chip_erase_ms) * 1000000);
    log(v, off, len, status_ != 0);
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  FlashArray* flash_;
  bool setup_done_ = false, key_ok_ = false, never_done_ = false;
  uint32_t cmd_ = 0, wait_ = 0, timing_ = 0, mode_ = 0, status_ = 0;
  uint64_t busy_until_ = 0;
  std::vector<Target::DeviceCommand> log_;
  uint64_t erase_sectors_ = 0, chip_erases_ = 0, program_bytes_ = 0, commands_ = 0, busy_ns_ = 0;
};

bool AliasPort::read(uint32_t off, unsigned size, uint32_t* value) { return f_->alias_read(off, size, value); }
bool AliasPort::write(uint32_t off, unsigned size, uint32_t value) {
  return writable_ && f_->alias_write(off, size, value);
}

}  // namespace

std::shared_ptr<BoardDevice> make_ctl2_flash(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  return std::make_shared<Ctl2Flash>(cfg, host, links);
}

}  // namespace simtarget

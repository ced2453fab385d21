// The bench's command-register flash controller: command words, a launch bit in the
// status byte and error bits, over a program-flash array and an optional data-flash
// array, with an acceleration RAM for section programming. Layout in cmdreg_regs.h.
// Every launch goes into a command log so that tests can check what a driver sent.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cmdreg_regs.h"
#include "devices.h"

namespace simtarget {

// Simulates a flash controller that a driver works through registers: it loads the command words,
// writes the launch bit to the status byte and polls that byte until it reads idle. write() guards
// the launch, launch() decodes the words and goes through target(), is_protected() and program()
// or the erase calls, and the outcome lands as error bits in status_. The array changes at the
// launch itself; busy time is just a deadline compared with the host's clock. make_device() at the
// end picks the model for a configured device kind.
std::shared_ptr<BoardDevice> make_flashctl(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links);

namespace {

class CmdReg : public BoardDevice {
 public:
  CmdReg(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), links_(links) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return CMDREG_SPAN; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    // CCIF is not stored in status_; it is derived from the clock on each read, so completion
    // needs no event.
    if (off == CMDREG_STAT && size == 1) {
      const bool b = busy();
      *value = status_ | (b ? 0 : CMDREG_ST_CCIF);
      // A polling driver's host learns the end time here. With never_done_ set there is no end to
      // report, so the call is skipped.
      if (b && !never_done_ && host_.busy_until) host_.busy_until(busy_until_);
      return true;
    }
    if (off == CMDREG_CNFG && size == 1) {
      *value = links_.accel ? CMDREG_CNFG_RAMRDY : 0;
      return true;
    }
    if (size == 4 && off >= CMDREG_FCCOB0 && off <= CMDREG_FCCOB2) {
      *value = fccob_[(off - CMDREG_FCCOB0) / 4];
      return true;
    }
    *value = 0;
    return off < CMDREG_SPAN;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (off == CMDREG_STAT && size == 1) {
      // Error bits are write-one-to-clear and are cleared before the launch test below, so a
      // single write of 0xB0 clears both errors and launches.
      status_ &= ~(value & (CMDREG_ST_ACCERR | CMDREG_ST_FPVIOL));
      if ((value & CMDREG_ST_CCIF) && !busy() && !(status_ & (CMDREG_ST_ACCERR | CMDREG_ST_FPVIOL))) launch();
      return true;
    }
    if (size == 4 && off >= CMDREG_FCCOB0 && off <= CMDREG_FCCOB2) {
      // Command words written while busy are dropped, yet the access still succeeds on the bus.
      if (!busy()) fccob_[(off - CMDREG_FCCOB0) / 4] = value;
      return true;
    }
    return off < CMDREG_SPAN;
  }

  // Clears registers and ends a never-completing command. The counters and the log stay, since
  // flash_counters() and take_log() are what empty them.
  void reset() override {
    status_ = 0;
    fccob_[0] = fccob_[1] = fccob_[2] = 0;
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

  std::vector<Target::DeviceCommand> take_log() override {
    std::vector<Target::DeviceCommand> out;
    out.swap(log_);
    return out;
  }

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  void set_busy(uint64_t ns) {
    busy_ns_ += ns;
    // Latched until reset(): once set, busy() stays true whatever the clock says.
    if (host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = host_.now_ns() + ns;
  }

  // The array and offset a 24-bit command address selects; nullptr when none.
  FlashArray* target(uint32_t addr, uint32_t* off) const {
    // With a data flash, 0x800010 means its offset 0x10. Without one, bit 23 is an ordinary
    // address bit and the whole value must lie inside the program flash.
    if ((addr & CMDREG_DATA_FLASH_BIT) && links_.data_flash) {
      *off = addr & ~CMDREG_DATA_FLASH_BIT;
      return *off < links_.data_flash->size() ? links_.data_flash : nullptr;
    }
    *off = addr;
    return addr < links_.flash->size() ? links_.flash : nullptr;
  }

  bool is_protected(FlashArray* a, uint32_t off, uint32_t len) const {
    // Protected ranges hold absolute addresses, so the array's base is added to the offset. The
    // 64-bit sums keep a range that ends at 4G from wrapping to 0.
    uint64_t lo = uint64_t(a->base()) + off, hi = lo + len;
    for (auto [b, z] : cfg_.protect_list)
      if (lo < uint64_t(b) + z && b < hi) return true;
    return false;
  }

  // Programs len bytes at a 24-bit address; the status bits it ends with.
  uint8_t program(uint32_t addr, const uint8_t* data, uint32_t len, uint32_t align) {
    uint32_t off = 0;
    FlashArray* a = target(addr, &off);
    // align must be a power of two for this mask. Alignment and range are tested before
    // protection, so a command that breaks both rules reports ACCERR.
    if (!a || (off & (align - 1)) || uint64_t(off) + len > a->size()) return CMDREG_ST_ACCERR;
    if (is_protected(a, off, len)) return CMDREG_ST_FPVIOL;
    const FaultPlanConfig& plan = *host_.plan;
    uint64_t lo = uint64_t(a->base()) + off;
    // The planned failure hits when its address lies anywhere in the unit; it returns before bytes
    // are counted, busy time starts or the array changes.
    if (plan.flash_program_fail_at_set && plan.flash_program_fail_at >= lo && plan.flash_program_fail_at < lo + len)
      return CMDREG_ST_MGSTAT0;
    program_bytes_ += len;
    set_busy(uint64_t(cfg_.command_us) * 1000);
    // A program that never completes leaves the array as it was, though its bytes and busy time
    // are already counted.
    if (plan.flash_never_complete) return 0;
    // The controller reads the unit back after programming: bits that were not erased
    // leave the AND of old and new data there, and MGSTAT0 reports it.
    a->program(off, data, len);
    std::vector<uint8_t> now(len);
    if (!a->read(off, now.data(), len) || memcmp(now.data(), data, len) != 0) return CMDREG_ST_MGSTAT0;
    return 0;
  }

  void launch() {
    // A first word of 0x06001000 splits into code 0x06 and address 0x001000.
    const uint32_t w0 = fccob_[0], code = w0 >> 24, addr = w0 & 0xFFFFFF;
    status_ &= ~CMDREG_ST_MGSTAT0;
    ++commands_;
    uint8_t st = 0;
    // Puts the low byte first: 0x11223344 becomes 44 33 22 11.
    auto le = [](uint32_t w, uint8_t* p) {
      for (int i = 0; i < 4; ++i) p[i] = uint8_t(w >> (8 * i));
    };
    switch (code) {
      case 0x06: {
        uint8_t d[4];
        le(fccob_[1], d);
        st = program(addr, d, 4, 4);
        break;
      }
      case 0x07: {
        uint8_t d[8];
        le(fccob_[1], d);
        le(fccob_[2], d + 4);
        st = program(addr, d, 8, 8);
        break;
      }
      case 0x0B: {
        // A second word of 0x00100000 asks for 16 units; with a section_unit of 16 that is 256
        // bytes. The largest product, 65535 * 4096, still fits 32 bits.
        const uint32_t units = fccob_[1] >> 16, len = units * cfg_.section_unit;
        std::vector<uint8_t> d(len);
        if (!links_.accel || units == 0 || len > links_.accel_size || !host_.read_mem(links_.accel_base, d.data(), len))
          st = CMDREG_ST_ACCERR;
        else
          st = program(addr, d.data(), len, 8);
        break;
      }
      case 0x09: {
        uint32_t off = 0;
        FlashArray* a = target(addr, &off);
        size_t k = 0;
        if (a)
          for (; k < a->sector_count(); ++k)
            if (a->sector_offset(k) == off) break;
        // k reaches sector_count() when no sector starts exactly at the offset, so an address in
        // the middle of a sector is refused.
        if (!a || k == a->sector_count()) {
          st = CMDREG_ST_ACCERR;
        } else if (is_protected(a, off, a->sector_size(k))) {
          st = CMDREG_ST_FPVIOL;
        } else {
          if (!host_.plan->flash_never_complete) a->erase_sector(off);
          ++erase_sectors_;
          set_busy(uint64_t(cfg_.sector_erase_ms) * 1000000);
        }
        break;
      }
      case 0x44:
      case 0x49: {
        // Both arrays are checked before either is erased: one protected range anywhere refuses
        // the whole command and nothing is half done.
        bool prot = is_protected(links_.flash, 0, links_.flash->size()) ||
                    (links_.data_flash && is_protected(links_.data_flash, 0, links_.data_flash->size()));
        if (prot) {
          st = CMDREG_ST_FPVIOL;
          break;
        }
        if (!host_.plan->flash_never_complete)
          for (FlashArray* a : {links_.flash, links_.data_flash})
            if (a)
              for (size_t k = 0; k < a->sector_count(); ++k) a->erase_sector(a->sector_offset(k));
        ++chip_erases_;
        set_busy(uint64_t(cfg_.erase_all_ms) * 1000000);
        break;
      }
      case 0x80:
        set_busy(uint64_t(cfg_.command_us) * 1000);
        break;
      default:
        st = CMDREG_ST_ACCERR;
        break;
    }
    status_ |= st;
    // Refused commands are logged too, with their status bits. The cap bounds memory; beyond it,
    // launches still run but are not recorded until take_log() empties the log.
    if (log_.size() < 100000) log_.push_back({fccob_[0], fccob_[1], fccob_[2], st});
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  DeviceLinks links_;
  uint8_t status_ = 0;
  uint32_t fccob_[3] = {0, 0, 0};
  uint64_t busy_until_ = 0;
  bool never_done_ = false;
  std::vector<Target::DeviceCommand> log_;
  uint64_t erase_sectors_ = 0, chip_erases_ = 0, program_bytes_ = 0, commands_ = 0, busy_ns_ = 0;
};

}  // namespace

std::shared_ptr<BoardDevice> make_device(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links) {
  switch (cfg.kind) {
    case DeviceKind::FlashCtl: return make_flashctl(cfg, host, links);
    case DeviceKind::CmdReg: return std::make_shared<CmdReg>(cfg, host, links);
    case DeviceKind::EccMarkerFlash: return make_ecc_marker_flash(cfg, host, links);
    case DeviceKind::EccGeometry:
    case DeviceKind::PageRoutines:
    case DeviceKind::Iap:
    case DeviceKind::FlashApi:
    case DeviceKind::FlashApiLoops: return make_rom_standin(cfg, host, links);
    case DeviceKind::Xspi: return make_xspi(cfg, host);
    case DeviceKind::QspiFifo: return make_qspi_fifo(cfg, host);
    case DeviceKind::Ctl2Flash: return make_ctl2_flash(cfg, host, links);
    case DeviceKind::CrcEngine: return make_crc_engine(cfg, host);
    case DeviceKind::NorApi: return make_nor_api(cfg, host, links);
  }
  // Reached only by a value that matches no case; the caller then gets a null pointer.
  return nullptr;
}

}  // namespace simtarget

// The common part of every boot-ROM stand-in (see rom_standin.h): the ROM image with
// its pointer words, routine stubs and trampoline, the service registers and the call
// log. A kind derives from RomStandIn and supplies serve(); make_rom_standin builds it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "devices.h"
#include "rom_standin.h"

namespace simtarget::rom {
// Thumb code of the trampoline (ARMv6-M), then the literal word with the service base.
constexpr uint16_t kTrampoline[] = {
    0xB460,  // push {r5, r6}
    0x4D06,  // ldr r5, [pc, #24]   (the literal below)
    0x6028,  // str r0, [r5, #0]
    0x6069,  // str r1, [r5, #4]
    0x60AA,  // str r2, [r5, #8]
    0x60EB,  // str r3, [r5, #12]
    0x612C,  // str r4, [r5, #16]   starts the call
    0x696E,  // 1: ldr r6, [r5, #20]
    0x2E00,  // cmp r6, #0
    0xD1FC,  // bne 1b
    0x69A8,  // ldr r0, [r5, #24]
    0xBC60,  // pop {r5, r6}
    0xBC10,  // pop {r4}
    0x4770,  // bx lr
};
constexpr uint32_t kTrampolineBytes = sizeof kTrampoline + 4;

using Place = RomPlace;

class RomStandIn : public BoardDevice {
 public:
  RomStandIn(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links)
      : cfg_(cfg), host_(host), links_(links), rom_(cfg.rom_size, 0xFF) {}

  const std::string& name() const override { return cfg_.name; }
  uint32_t span() const override { return device_span(cfg_.kind); }
  const std::vector<uint8_t>* rom_bytes() const override { return &rom_; }

  bool read(uint32_t off, unsigned size, uint32_t* value) override {
    *value = 0;
    if (size != 4) return off < span();
    if (off < kCall) *value = args_[off / 4];
    if (off == kBusy) {
      *value = busy() ? 1 : 0;
      if (*value && !never_done_ && host_.busy_until) host_.busy_until(busy_until_);
    }
    if (off == kResult) *value = result_;
    return true;
  }

  bool write(uint32_t off, unsigned size, uint32_t value) override {
    if (size != 4) return off < span();
    if (off < kCall) args_[off / 4] = value;
    if (off == kCall && !busy()) call(value);
    return true;
  }

  void reset() override {
    busy_until_ = 0;
    never_done_ = false;
  }

  std::vector<Target::RomCall> take_rom_log() override {
    std::vector<Target::RomCall> out;
    out.swap(log_);
    return out;
  }

  // Lays out the ROM: pointer words, one stub per routine, the trampoline after the
  // highest stub and, for a ROM at address 0, a vector table whose handlers idle.
  void build(const std::vector<Place>& places, const std::vector<std::pair<uint32_t, uint32_t>>& words) {
    const std::string key = cfg_.key + ".rom";
    auto holds = [&](uint32_t addr, uint32_t len) {
      return addr >= cfg_.rom_base && uint64_t(addr) + len <= uint64_t(cfg_.rom_base) + cfg_.rom_size;
    };
    auto hex = [](uint32_t v) {
      char b[16];
      snprintf(b, sizeof b, "0x%08X", v);
      return std::string(b);
    };
    uint32_t top = 0;
    for (const Place& p : places) {
      if (!holds(p.addr & ~1u, 8)) throw ConfigError(key, "must hold the routine at " + hex(p.addr));
      top = std::max(top, (p.addr & ~1u) + 8);
    }
    for (auto& [addr, value] : words)
      if (!holds(addr, 4)) throw ConfigError(key, "must hold the word at " + hex(addr));
    const uint32_t tramp = (top + 3) & ~3u;
    const uint32_t idle = tramp + kTrampolineBytes;
    if (!holds(tramp, kTrampolineBytes + 4)) throw ConfigError(key, "has no room for the trampoline after " + hex(top));
    for (const Place& p : places) {
      const uint32_t at = p.addr & ~1u;
      const int32_t imm = (int32_t(tramp) - int32_t(at + 4) - 4) / 2;
      if (imm < -1024 || imm > 1023) throw ConfigError(key, "routine " + hex(p.addr) + " lies too far from the others");
      put16(at, 0xB410);                              // push {r4}
      put16(at + 2, uint16_t(0x2400 | p.number));     // movs r4, #number
      put16(at + 4, uint16_t(0xE000 | (imm & 0x7FF)));  // b trampoline
      put16(at + 6, 0x46C0);                          // nop
    }
    for (size_t i = 0; i < sizeof kTrampoline / 2; ++i) put16(tramp + 2 * uint32_t(i), kTrampoline[i]);
    put32(tramp + sizeof kTrampoline, cfg_.base);
    put16(idle, 0xE7FE);  // b .
    put16(idle + 2, 0x46C0);
    if (cfg_.rom_base == 0) {
      put32(0, 0);  // initial SP: nothing runs on a stack here
      for (uint32_t v = 1; v < 16; ++v) put32(4 * v, idle | 1);
    }
    for (auto& [addr, value] : words) put32(addr, value);
  }

 protected:
  // The routine's work; returns r0 and sets *ns to its modelled time. rec.words may be
  // filled for the log.
  virtual uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) = 0;
  // Answers an injected status (the work is not done).
  virtual void injected(const InjectConfig& in, const uint32_t* args, Target::RomCall& rec) {}

  bool ram_read(uint32_t addr, void* data, size_t len) {
    return uint64_t(addr) + len <= 0x100000000ull && host_.read_mem(addr, static_cast<uint8_t*>(data), len);
  }
  bool ram_write(uint32_t addr, const void* data, size_t len) {
    return host_.write_mem(addr, static_cast<const uint8_t*>(data), len);
  }
  bool ram_write32(uint32_t addr, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return ram_write(addr, b, 4);
  }
  // Whether flash_program_fail_at lies in [addr, addr + len) of the absolute map.
  bool fails_at(uint32_t addr, uint32_t len) const {
    const FaultPlanConfig& plan = *host_.plan;
    return plan.flash_program_fail_at_set && plan.flash_program_fail_at >= addr &&
           uint64_t(plan.flash_program_fail_at) < uint64_t(addr) + len;
  }

  // The modelled busy time of the flash work done (erase and program), for kinds that
  // report it through flash_counters.
  nlohmann::json busy_counters(bool reset) {
    nlohmann::json j{{"busy_ms", double(flash_busy_ns_) / 1e6}};
    if (reset) flash_busy_ns_ = 0;
    return j;
  }

  DeviceConfig cfg_;
  DeviceHost host_;
  DeviceLinks links_;
  uint32_t boot_bank_ = 0;
  uint64_t flash_busy_ns_ = 0;

 private:
  bool busy() const { return never_done_ || host_.now_ns() < busy_until_; }

  void call(uint32_t number) {
    ++calls_;
    Target::RomCall rec{};
    rec.entry = number;
    std::copy(args_, args_ + 4, rec.args);
    rec.retired = host_.retired();
    uint64_t ns = 1000;
    const InjectConfig* in = nullptr;
    for (const InjectConfig& c : cfg_.inject)
      if (c.call == calls_) in = &c;
    if (in) {
      result_ = in->status;
      injected(*in, args_, rec);
    } else {
      result_ = serve(number, args_, rec, &ns);
    }
    rec.status = result_;
    rec.boot_bank = boot_bank_;
    if (host_.plan->flash_never_complete) never_done_ = true;
    busy_until_ = host_.now_ns() + ns;
    if (log_.size() < 100000) log_.push_back(rec);
  }

  void put16(uint32_t addr, uint16_t v) {
    rom_[addr - cfg_.rom_base] = uint8_t(v);
    rom_[addr - cfg_.rom_base + 1] = uint8_t(v >> 8);
  }
  void put32(uint32_t addr, uint32_t v) {
    put16(addr, uint16_t(v));
    put16(addr + 2, uint16_t(v >> 16));
  }

  std::vector<uint8_t> rom_;
  uint32_t args_[4] = {0, 0, 0, 0};
  uint32_t result_ = 0;
  uint64_t calls_ = 0;
  uint64_t busy_until_ = 0;
  bool never_done_ = false;
  std::vector<Target::RomCall> log_;
};

}  // namespace simtarget::rom

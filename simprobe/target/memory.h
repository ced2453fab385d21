// The system bus of a simulated board: RAM, file-backed flash arrays, plain register
// blocks with a write log and plug-in peripherals, reached by both the core and the APs.
// Every access is size-checked here, so callers only see "ok" or "bus error".
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_target.h"

namespace simtarget {

// The addresses changed since the last clear, as a few ranges [lo, hi): changes far apart
// (a flash page programmed, a result stored into RAM) stay apart, since dropping the
// translations of every page between them costs a walk over each of those pages. A range
// takes in a change within a page of it; with every range in use, the nearest one widens.
struct CodeSpan {
  static constexpr int kRanges = 4;
  static constexpr uint64_t kNear = 0x1000;
  uint64_t lo[kRanges] = {}, hi[kRanges] = {};
  int count = 0;

  bool empty() const { return count == 0; }
  void add(uint64_t a, uint64_t b) {
    if (a >= b) return;
    int best = 0;
    uint64_t best_gap = UINT64_MAX;
    for (int i = 0; i < count; ++i) {
      const uint64_t gap = a > hi[i] ? a - hi[i] : lo[i] > b ? lo[i] - b : 0;
      if (gap < best_gap) best = i, best_gap = gap;
    }
    if (count < kRanges && best_gap > kNear) {
      lo[count] = a, hi[count] = b;
      ++count;
      return;
    }
    lo[best] = std::min(lo[best], a), hi[best] = std::max(hi[best], b);
  }
};

class Region {
 public:
  Region(std::string name, uint32_t base, uint32_t size) : name_(std::move(name)), base_(base), size_(size) {}
  virtual ~Region() = default;
  const std::string& name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  uint64_t end() const { return uint64_t(base_) + size_; }
  // off is relative to base, size 1/2/4, off+size <= size(). False = bus error.
  virtual bool read(uint32_t off, unsigned size, uint32_t* value) = 0;
  virtual bool write(uint32_t off, unsigned size, uint32_t value) = 0;
  // Host memory the core can map directly (RAM, flash without faulting reads).
  virtual uint8_t* direct() { return nullptr; }
  // Whether the core (and AP) may store into it directly.
  virtual bool writable() const { return true; }
  // System reset.
  virtual void reset() {}
  // Side-band byte access, ignoring bus semantics.
  virtual bool peek(uint32_t off, uint8_t* out) { uint32_t v; if (!read(off, 1, &v)) return false; *out = uint8_t(v); return true; }
  virtual bool poke(uint32_t off, uint8_t v) { return write(off, 1, v); }
  // Counter bumped whenever bytes the core may have translated change, and the span of
  // addresses changed since the owner last cleared it (so it drops only those pages).
  void set_generation(uint64_t* gen, CodeSpan* span = nullptr) { gen_ = gen, span_ = span; }

 protected:
  void bump() { bump(0, size_); }
  void bump(uint32_t off, size_t len) {
    if (gen_) ++*gen_;
    if (span_) span_->add(uint64_t(base_) + off, uint64_t(base_) + off + len);
  }

 private:
  uint64_t* gen_ = nullptr;
  CodeSpan* span_ = nullptr;
  std::string name_;
  uint32_t base_;
  uint32_t size_;
};

class RamRegion : public Region {
 public:
  RamRegion(std::string name, uint32_t base, uint32_t size);
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t off, unsigned size, uint32_t value) override;
  uint8_t* direct() override { return mem_.data(); }

 private:
  std::vector<uint8_t> mem_;
};

struct FlashOptions {
  std::vector<uint32_t> sector_sizes;  // one per sector, summing to the size
  uint8_t erase_value = 0xFF;
  bool fault_erased_reads = false;     // reading a fully erased unit is a bus error
  uint32_t read_unit = 16;             // unit checked by fault_erased_reads and ecc
  bool ecc = false;                    // erased state per read unit (erase value 0)
  std::string backing_file;            // "" = anonymous memory
  std::string image_file;              // anonymous memory's first contents ("" = erased)
};

class FlashRegion : public Region, public FlashArray {
 public:
  // Throws ConfigError(key, ...) when the backing file cannot be used.
  FlashRegion(std::string name, uint32_t base, uint32_t size, FlashOptions opts, const std::string& key);
  ~FlashRegion() override;
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t off, unsigned size, uint32_t value) override { return window_ && window_(off, size, value); }
  uint8_t* direct() override { return opts_.fault_erased_reads || opts_.ecc ? nullptr : mem_; }
  bool writable() const override { return bool(window_); }
  // A controller that takes address markers and page data written into the flash
  // window; without one, a store into the flash is a bus error.
  using WindowSink = std::function<bool(uint32_t off, unsigned size, uint32_t value)>;
  void set_window_sink(WindowSink sink) { window_ = std::move(sink); }
  bool peek(uint32_t off, uint8_t* out) override;
  bool poke(uint32_t off, uint8_t v) override;

  uint32_t base() const override { return Region::base(); }
  uint32_t size() const override { return Region::size(); }
  uint8_t erase_value() const override { return opts_.erase_value; }
  size_t sector_count() const override { return opts_.sector_sizes.size(); }
  uint32_t sector_offset(size_t index) const override;
  uint32_t sector_size(size_t index) const override;
  bool erase_sector(uint32_t offset) override;
  bool program(uint32_t offset, const uint8_t* data, size_t len) override;
  bool read(uint32_t offset, uint8_t* data, size_t len) const override;
  bool ecc() const override { return opts_.ecc; }
  uint32_t unit_size() const override { return opts_.ecc ? opts_.read_unit : 0; }
  bool unit_erased(uint32_t offset) const override;
  bool rewrite(uint32_t offset, const uint8_t* data, size_t len) override;

 private:
  uint8_t* map_file(const std::string& path, size_t size, uint8_t fill, const std::string& key, bool* mapped);
  void load_image(const std::string& key);
  void mark_blank_units();
  void set_units(uint32_t offset, size_t len, uint8_t erased);

  FlashOptions opts_;
  uint8_t* mem_ = nullptr;
  bool mapped_file_ = false;
  std::vector<uint8_t> anon_;
  // ECC: one byte per read unit, 1 = erased; in a file beside the backing file.
  uint8_t* units_ = nullptr;
  size_t unit_count_ = 0;
  bool mapped_units_ = false;
  std::vector<uint8_t> anon_units_;
  WindowSink window_;
};

// A second address range of a flash region (a secure alias): reads as the region with
// its ECC rules, stores are bus errors.
class AliasRegion : public Region {
 public:
  AliasRegion(std::string name, uint32_t base, FlashRegion* of) : Region(std::move(name), base, of->Region::size()), of_(of) {}
  FlashRegion* of() const { return of_; }
  bool read(uint32_t off, unsigned size, uint32_t* value) override { return of_->read(off, size, value); }
  bool write(uint32_t, unsigned, uint32_t) override { return false; }
  bool writable() const override { return false; }
  bool peek(uint32_t off, uint8_t* out) override { return of_->peek(off, out); }
  bool poke(uint32_t, uint8_t) override { return false; }

 private:
  FlashRegion* of_;
};

// A block of 32-bit registers that read back what was written (or their reset value),
// keeping a log of the writes for tests of drivers. Bits named in read_ones/read_zeros
// read as 1/0 whatever was written (lock flags, self-clearing bits).
class RegsRegion : public Region {
 public:
  RegsRegion(std::string name, uint32_t base, uint32_t size, std::map<uint32_t, uint32_t> init,
             std::map<uint32_t, uint32_t> read_ones = {}, std::map<uint32_t, uint32_t> read_zeros = {});
  bool read(uint32_t off, unsigned size, uint32_t* value) override;
  bool write(uint32_t off, unsigned size, uint32_t value) override;
  void reset() override;
  std::vector<Target::RegWrite> take_log();

 private:
  std::map<uint32_t, uint32_t> init_, ones_, zeros_;
  std::vector<uint8_t> mem_;
  std::vector<Target::RegWrite> log_;
};

class DeviceRegion : public Region {
 public:
  DeviceRegion(std::string name, uint32_t base, uint32_t size, std::shared_ptr<MmioDevice> dev)
      : Region(std::move(name), base, size), dev_(std::move(dev)) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override { return dev_->read(off, size, value); }
  bool write(uint32_t off, unsigned size, uint32_t value) override { return dev_->write(off, size, value); }
  void reset() override { dev_->reset(); }

 private:
  std::shared_ptr<MmioDevice> dev_;
};

// A region whose accesses are served by callbacks of the owner (the core's system
// control space, debug units and ROM tables).
class CallbackRegion : public Region {
 public:
  using ReadFn = bool (*)(void* ctx, uint32_t off, unsigned size, uint32_t* value);
  using WriteFn = bool (*)(void* ctx, uint32_t off, unsigned size, uint32_t value);
  CallbackRegion(std::string name, uint32_t base, uint32_t size, void* ctx, ReadFn r, WriteFn w)
      : Region(std::move(name), base, size), ctx_(ctx), r_(r), w_(w) {}
  bool read(uint32_t off, unsigned size, uint32_t* value) override { return r_(ctx_, off, size, value); }
  bool write(uint32_t off, unsigned size, uint32_t value) override { return w_(ctx_, off, size, value); }

 private:
  void* ctx_;
  ReadFn r_;
  WriteFn w_;
};

class Bus {
 public:
  // Throws ConfigError(key, ...) when the region overlaps another.
  Region* add(std::unique_ptr<Region> r, const std::string& key);
  // The region holding addr, or nullptr.
  Region* find(uint32_t addr);
  // Natural-size access; misaligned or cross-region accesses are bus errors.
  bool read(uint32_t addr, unsigned size, uint32_t* value);
  bool write(uint32_t addr, unsigned size, uint32_t value);
  bool peek(uint32_t addr, uint8_t* data, size_t len);
  bool poke(uint32_t addr, const uint8_t* data, size_t len);
  void reset();
  const std::vector<std::unique_ptr<Region>>& regions() const { return regions_; }

 private:
  std::vector<std::unique_ptr<Region>> regions_;  // sorted by base
};

}  // namespace simtarget

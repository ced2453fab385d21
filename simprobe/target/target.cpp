// Builds simulated boards from a parsed config and holds the entries that do not
// belong to one subsystem: memory side-band access, peripherals, the fault plan.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devices.h"
#include "target_impl.h"

namespace simtarget {

namespace {

// Turns a parsed config into a wired board and serves the calls that reach its memory, logs, clock
// and fault plan from outside the core. Construction follows dependencies: flash regions exist
// before the aliases and devices that point at them, and the core is built once the bus is filled.
// The bus owns the regions, while `flashes_` and `reg_blocks_` hold plain pointers into it.
// Entries called from outside take a `Guard`, whereas the callbacks given to devices use `bus_`
// directly. `Bench` goes from file to text to JSON, then makes one target per config.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Where flash without a "backing_file" keeps its contents: the folder SIMPROBE_FLASH_DIR
// names (the caller's own, so runs that program in one process and read in another
// share it on purpose), else nowhere: the process's memory, seen by no other process.
std::string flash_dir() {
  // An unset variable and an empty one both give "", which callers treat as no folder.
  const char* d = getenv("SIMPROBE_FLASH_DIR");
  return d && *d ? d : "";
}

}  // namespace

// `plan_` is read from `cfg_.faults`, not from the moved-from parameter, so `cfg_` must stay
// declared before `plan_` in the class. No lock is taken here because the CPU thread does not run
// yet.
TargetImpl::TargetImpl(TargetConfig cfg) : cfg_(std::move(cfg)), plan_(cfg_.faults) {
  if (cfg_.core.l1.present) {
    l1_ = std::make_unique<L1Registers>(cfg_.core.l1);
    // OR keeps the bits that `ccr_` starts with (0x200).
    ccr_ |= l1_->ccr_reset_bits();
  }
  add_units();
  for (size_t i = 0; i < cfg_.regions.size(); ++i) {
    const RegionConfig& rc = cfg_.regions[i];
    std::unique_ptr<Region> r;
    switch (rc.kind) {
      case RegionKind::Alias:
        continue;  // below, once every flash region exists
      case RegionKind::Ram:
        r = std::make_unique<RamRegion>(rc.name, rc.base, rc.size);
        break;
      case RegionKind::Flash: {
        FlashOptions o;
        o.sector_sizes = rc.sector_sizes;
        o.erase_value = rc.erase_value;
        o.fault_erased_reads = rc.fault_erased_reads;
        o.read_unit = rc.read_unit;
        o.ecc = rc.ecc;
        o.backing_file = rc.backing_file;
        o.image_file = rc.image_file;
        if (o.backing_file.empty() && o.image_file.empty() && !flash_dir().empty()) {
          // Same config, same file in that folder: a second process sees the contents.
          char name[64];
          // The region's index is part of the hashed text, so two flash regions of one board get
          // different files. Reordering the regions in the config therefore changes which file
          // each one opens.
          snprintf(name, sizeof name, "%016llx", (unsigned long long)fnv1a(cfg_.identity + "#" + std::to_string(i)));
          o.backing_file = flash_dir() + "/simprobe-flash-" + name + ".bin";
        } else if (o.backing_file == "none") {
          // "none" is a keyword, not a path: this region stays in process memory even when the
          // shared folder is set.
          o.backing_file.clear();
        }
        auto f = std::make_unique<FlashRegion>(rc.name, rc.base, rc.size, o, rc.key);
        // The plain pointer stays valid after the moves below, since only ownership passes to the
        // bus and the region itself does not move.
        flashes_.push_back(f.get());
        r = std::move(f);
        break;
      }
      case RegionKind::Regs: {
        auto g = std::make_unique<RegsRegion>(rc.name, rc.base, rc.size, rc.init, rc.read_ones, rc.read_zeros);
        reg_blocks_[rc.name] = g.get();
        r = std::move(g);
        break;
      }
    }
    r->set_generation(&code_gen_, &code_span_);
    bus_.add(std::move(r), rc.key);
  }
  for (const RegionConfig& rc : cfg_.regions) {
    if (rc.kind != RegionKind::Alias) continue;
    for (FlashRegion* f : flashes_)
      if (f->name() == rc.of) bus_.add(std::make_unique<AliasRegion>(rc.name, rc.base, f), rc.key);
  }
  if (cfg_.core.boot_rom) {
    // Boot ROM: waits while the stall word is non-zero, then starts the application
    // from the vector table at 0 as the core itself would.
    static const uint8_t stub[] = {0x04, 0x48, 0x01, 0x68, 0x00, 0x29, 0xfc, 0xd1, 0x00, 0x20, 0x01, 0x68,
                                   0x81, 0xf3, 0x08, 0x88, 0x41, 0x68, 0x08, 0x47, 0, 0, 0, 0};
    FlashOptions o;
    o.sector_sizes = {0x1000};
    auto rom = std::make_unique<FlashRegion>("bootrom", cfg_.core.boot_rom_base, 0x1000, o, cfg_.key + ".core.boot_rom");
    for (size_t i = 0; i < sizeof stub; ++i) {
      // The last four bytes are a slot for the stall address, lowest byte first: 0x20001234 puts
      // 34 12 00 20 at offsets 20 to 23. Changing the length of the code before the slot means
      // changing the 20 here too.
      uint8_t byte = i >= 20 ? uint8_t(cfg_.core.stall_address >> (8 * (i - 20))) : stub[i];
      rom->poke(uint32_t(i), byte);
    }
    bus_.add(std::move(rom), cfg_.key + ".core.boot_rom.base");
  }
  for (const DeviceConfig& dc : cfg_.devices) {
    DeviceLinks links;
    FlashRegion* window = nullptr;
    for (FlashRegion* f : flashes_) {
      // `window` remembers the main flash, because a device that takes window writes is hooked to
      // that region further down.
      if (f->name() == dc.flash) links.flash = window = f;
      if (!dc.data_flash.empty() && f->name() == dc.data_flash) links.data_flash = f;
      if (!dc.flash_b.empty() && f->name() == dc.flash_b) links.flash_b = f;
    }
    // These kinds may go without a flash region, and for them an unmatched name is not reported.
    // `EccGeometry` may also go without, but only if its config names none.
    const bool flashless = dc.kind == DeviceKind::Xspi || dc.kind == DeviceKind::QspiFifo || dc.kind == DeviceKind::CrcEngine ||
                           dc.kind == DeviceKind::NorApi;
    if (!links.flash && !flashless && (dc.kind != DeviceKind::EccGeometry || !dc.flash.empty()))
      throw ConfigError(dc.key + ".flash", "no flash region named \"" + dc.flash + "\"");
    for (const RegionConfig& rc : cfg_.regions)
      if (!dc.accel_ram.empty() && rc.kind == RegionKind::Ram && rc.name == dc.accel_ram)
        links.accel = true, links.accel_base = rc.base, links.accel_size = rc.size;
    // The search runs when the function is called, not now, so a device can reach a host that is
    // configured after it. Until that host has been built the answer is null.
    links.xspi = [this](uint32_t instance) -> NorHost* {
      for (auto& d : devices_)
        if (NorHost* h = d->nor_host(); h && h->instance() == instance) return h;
      return nullptr;
    };
    DeviceHost host;
    // The sum is taken in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 gives 0x100000010 and
    // is refused, while a range ending exactly at 0x100000000 passes. `peek()` is not used because
    // its `Guard` would lock the non-recursive `mu_` again when a device is called with the lock
    // held.
    host.read_mem = [this](uint32_t addr, uint8_t* data, size_t len) {
      return uint64_t(addr) + len <= 0x100000000ull && bus_.peek(addr, data, len);
    };
    // Each byte must lie in RAM before anything is written, so a range that runs out of RAM fails
    // without a partial write. An unmapped address fails the cast as well.
    host.write_mem = [this](uint32_t addr, const uint8_t* data, size_t len) {
      if (uint64_t(addr) + len > 0x100000000ull) return false;
      for (size_t i = 0; i < len; ++i)
        if (!dynamic_cast<RamRegion*>(bus_.find(uint32_t(addr + i)))) return false;
      return bus_.poke(addr, data, len);
    };
    host.retired = [this] { return retired_; };
    host.now_ns = [this] { return board_ns(); };
    host.busy_until = [this](uint64_t until) { poll_busy_until_ = until; };
    // Devices get a pointer, so a plan assigned later by `set_fault_plan()` reaches them without
    // rewiring.
    host.plan = &plan_;
    host.storage_name = [this, &dc](const std::string& part) -> std::string {
      if (flash_dir().empty()) return "";
      char name[64];
      snprintf(name, sizeof name, "%016llx", (unsigned long long)fnv1a(cfg_.identity + "#" + dc.key + "#" + part));
      return flash_dir() + "/simprobe-" + part + "-" + name + ".bin";
    };
    std::shared_ptr<BoardDevice> dev = make_device(dc, host, links);
    bus_.add(std::make_unique<DeviceRegion>(dc.name, dc.base, dev->span(), dev), dc.key);
    if (const std::vector<uint8_t>* rom = dev->rom_bytes()) {
      // The stand-in's ROM: read-only memory the core executes from directly.
      FlashOptions o;
      o.sector_sizes = {dc.rom_size};
      auto r = std::make_unique<FlashRegion>(dc.name + ".rom", dc.rom_base, dc.rom_size, o, dc.key + ".rom");
      // Bytes beyond `rom_size` are dropped, and a shorter image leaves the rest of the region as
      // it was created.
      for (size_t k = 0; k < rom->size() && k < dc.rom_size; ++k) r->poke(uint32_t(k), (*rom)[k]);
      r->set_generation(&code_gen_, &code_span_);
      bus_.add(std::move(r), dc.key + ".rom.base");
    }
    if (dev->takes_window_writes() && window) {
      BoardDevice* d = dev.get();
      // The sink keeps a plain pointer; `devices_` and the device's bus region hold the shared
      // ownership that keeps it valid.
      window->set_window_sink([d](uint32_t off, unsigned size, uint32_t value) { return d->window_write(off, size, value); });
    }
    for (const BoardDevice::Window& w : dev->windows())
      bus_.add(std::make_unique<DeviceRegion>(dc.name + ".window", w.base, w.size, w.dev), dc.key + ".windows");
    devices_.push_back(std::move(dev));
  }
  for (auto& tc : cfg_.taps) {
    Tap t;
    t.cfg = tc;
    if (tc.arm) {
      // An index is stored because `daps_` may reallocate as it grows. It is taken before the
      // push, so it names the entry added below, and each ARM TAP gets its own copy of the AP
      // states.
      t.dap = daps_.size();
      DpState dp;
      for (auto& ac : cfg_.aps) {
        ApState ap;
        ap.cfg = ac;
        // Bits 6 and 7 are status bits in the ADIv5 CSW, so they are not taken from the configured
        // value. For a word-only AP the size field is then forced to 2 (32 bits): 0x23000040
        // becomes 0x23000000, then 0x23000002.
        ap.csw = ac.csw_reset & ~((1u << 6) | (1u << 7));
        if (ac.word_only) ap.csw = (ap.csw & ~7u) | 2;
        dp.aps.push_back(ap);
      }
      daps_.push_back(std::move(dp));
    }
    taps_.push_back(t);
  }
  jtag_enter(TapState::Reset);
  build_core();
  core_reset(true);
  // Set last, so that power-on shows as a reset whatever `core_reset()` left in the flag.
  reset_st_ = true;
}

TargetImpl::~TargetImpl() {
  // The CPU thread has to end before the engine it runs is closed, and destroying a `std::thread`
  // that is still joinable would terminate the process.
  stop();
  if (uc_) uc_close(uc_);
}

void TargetImpl::map_device(uint32_t base, uint32_t size, std::shared_ptr<MmioDevice> dev) {
  Guard g(this);
  if (!dev) throw ConfigError("mmio", "no device");
  if (size == 0 || uint64_t(base) + size > 0x100000000ull) throw ConfigError("mmio", "bad range");
  char name[32];
  snprintf(name, sizeof name, "mmio@%08x", base);
  bus_.add(std::make_unique<DeviceRegion>(name, base, size, std::move(dev)), "mmio");
  // The core has its own memory map, which must be brought up to date after the bus gains a
  // region.
  map_core_memory();
}

std::vector<FlashArray*> TargetImpl::flash_arrays() {
  Guard g(this);
  // The lock covers only the copying of the list. The arrays still belong to the target and must
  // not be used after it is gone.
  return std::vector<FlashArray*>(flashes_.begin(), flashes_.end());
}

bool TargetImpl::peek(uint32_t addr, uint8_t* data, size_t len) {
  Guard g(this);
  if (uint64_t(addr) + len > 0x100000000ull) return false;
  return bus_.peek(addr, data, len);
}

bool TargetImpl::poke(uint32_t addr, const uint8_t* data, size_t len) {
  Guard g(this);
  if (uint64_t(addr) + len > 0x100000000ull) return false;
  return bus_.poke(addr, data, len);
}

std::vector<Target::RegWrite> TargetImpl::take_reg_log(const std::string& block) {
  Guard g(this);
  auto it = reg_blocks_.find(block);
  if (it == reg_blocks_.end()) return {};
  return it->second->take_log();
}

// Adds up the counters of the devices by key: {"reads":3} and {"reads":2,"ns":1.5} give
// {"ns":1.5,"reads":5}. A sum is floating point if either side is, otherwise a 64-bit integer.
// Devices that return null are skipped, and the text is "null" if none has counters.
std::string TargetImpl::flash_counters_json(bool reset) {
  Guard g(this);
  nlohmann::json sum = nullptr;
  for (auto& d : devices_) {
    nlohmann::json c = d->flash_counters(reset);
    if (c.is_null()) continue;
    if (sum.is_null()) {
      sum = c;
      continue;
    }
    for (auto it = c.begin(); it != c.end(); ++it)
      if (!sum.contains(it.key()))
        sum[it.key()] = it.value();  // a counter only this device keeps
      else
        sum[it.key()] = it.value().is_number_float() || sum[it.key()].is_number_float()
                          ? nlohmann::json(sum[it.key()].get<double>() + it.value().get<double>())
                          : nlohmann::json(sum[it.key()].get<uint64_t>() + it.value().get<uint64_t>());
  }
  return sum.dump();
}

std::vector<Target::DeviceCommand> TargetImpl::take_device_log(const std::string& device) {
  Guard g(this);
  for (auto& d : devices_)
    if (d->name() == device) return d->take_log();
  return {};
}

std::vector<Target::RomCall> TargetImpl::take_rom_log(const std::string& device) {
  Guard g(this);
  for (auto& d : devices_)
    if (d->name() == device) return d->take_rom_log();
  return {};
}

// With the CPU thread running, time is the host's steady clock; otherwise it follows retired
// instructions at one per core cycle, so 6400 instructions at 64 MHz are 100000 ns. The two have
// different origins, so times from one mode cannot be compared with the other. The 128-bit product
// matters because 64 bits would overflow after about 18 billion instructions. `core_hz` must not
// be zero.
uint64_t TargetImpl::board_ns() const {
  if (thread_.joinable())
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  return uint64_t((unsigned __int128)retired_ * 1000000000u / cfg_.core.core_hz);
}

void TargetImpl::set_fault_plan(const nlohmann::json& plan) {
  // Parsing comes before the lock and the assignment, so a plan that throws leaves the old one in
  // force.
  FaultPlanConfig p = parse_fault_plan(plan, "faults");
  Guard g(this);
  plan_ = p;
  // Transfers are counted from the moment the new plan is installed.
  transfers_ = 0;
  // A silence already under way ends at once if the new plan has none; otherwise its end time is
  // kept.
  if (!plan_.silent_after_reset_ms) silent_until_ = {};
  if (plan_.regrdy_never) regrdy_ = false;
  if (!plan_.regrdy_never) regrdy_ = true;
}

// Reports errors as text instead of throwing, with "" for success. A `ConfigError` message is
// passed on as it is, while others, such as a JSON syntax error, get the "faults: " prefix.
std::string TargetImpl::set_fault_plan_text(const std::string& json_text) {
  try {
    set_fault_plan(nlohmann::json::parse(json_text));
    return "";
  } catch (const ConfigError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("faults: ") + e.what();
  }
}

// All configs are parsed before the first target is built, and if building one throws, `b` frees
// those already made. The CPU threads are left for `start()`.
std::unique_ptr<Bench> Bench::from_json(const nlohmann::json& root) {
  std::vector<TargetConfig> cfgs = parse_targets(root);
  std::unique_ptr<Bench> b(new Bench());
  for (auto& c : cfgs) b->targets_.push_back(std::make_unique<TargetImpl>(std::move(c)));
  return b;
}

std::unique_ptr<Bench> Bench::from_text(const std::string& json_text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const std::exception& e) {
    throw ConfigError("$", e.what());
  }
  // Outside the try block, so a `ConfigError` about a particular key is not rewrapped under "$".
  return from_json(j);
}

std::unique_ptr<Bench> Bench::from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ConfigError("$", "cannot read " + path);
  std::stringstream ss;
  // An empty file leaves an empty string, which `from_text()` then reports as a parse error.
  ss << in.rdbuf();
  return from_text(ss.str());
}

// Stops all targets before the first one is destroyed.
Bench::~Bench() { stop(); }

// Returns the first match or null; the bench keeps ownership.
Target* Bench::find(const std::string& name) {
  for (auto& t : targets_)
    if (t->name() == name) return t.get();
  return nullptr;
}

void Bench::start() {
  for (auto& t : targets_) t->start();
}

void Bench::stop() {
  for (auto& t : targets_) t->stop();
}

}  // namespace simtarget

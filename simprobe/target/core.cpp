// The Cortex-M core of a simulated board: Unicorn runs the instructions in slices,
// and this file supplies what it lacks for M-profile debugging: exception entry and
// return, fault status, lockup, halting before an instruction, stepping, breakpoint
// units, vector catch and resets.
#include <sys/prctl.h>

#include <cstring>

#include "target_impl.h"

namespace simtarget {

namespace {

enum FaultKind {
  kBusPrecise, kBusImprecise, kBusFetch, kUndef, kInvState, kNoCp, kUnaligned, kDivZero, kStackOverflow,
  kInvPc, kDebugEvent
};

// CFSR bits.
constexpr uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kImpreciseErr = 1u << 10, kBfarValid = 1u << 15;
constexpr uint32_t kUndefInstr = 1u << 16, kInvStateBit = 1u << 17, kInvPcBit = 1u << 18, kNoCpBit = 1u << 19,
                   kStkOf = 1u << 20, kUnalignedBit = 1u << 24, kDivZeroBit = 1u << 25;
constexpr uint32_t kHfsrVectTbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;


void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user);
void on_intr(uc_engine* uc, uint32_t intno, void* user);
bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
void on_mem(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);

struct MmioCtx {
  TargetImpl* t;
  uint32_t base;
};

}  // namespace

// Everything the hooks need is reached through these small trampolines.
struct CoreHooks {
  static void code(TargetImpl* t, uint32_t address) {
    if (t->internal_run_) return;
    if (t->watch_notify_pending_) {
      t->watch_notify_pending_ = false;
      t->watch_notified_ = true;
      uc_emu_stop(t->uc_);
      t->stop_before_ = true;
      return;
    }
    // The time limit is looked at every 32 instructions: a clock read per instruction
    // would cost more than the instruction. A timed slice (the core thread's) also ends
    // there when a debug access or a probe command waits for the core.
    if (t->slice_done_ >= t->slice_budget_ ||
        ((t->slice_done_ & 31) == 31 && (std::chrono::steady_clock::now() >= t->slice_deadline_ ||
                                         (t->slice_deadline_ != std::chrono::steady_clock::time_point::max() &&
                                          (t->waiters_.load(std::memory_order_relaxed) > 0 ||
                                           t->core_holds_.load(std::memory_order_relaxed) > 0))))) {
      uc_emu_stop(t->uc_);
      t->stop_before_ = true;
      return;
    }
    if (t->stepping_ && t->since_resume_ >= 1) {
      t->halt(kDfsrHalted);
      uc_emu_stop(t->uc_);
      t->stop_before_ = true;
      return;
    }
    if ((t->fpb_.ctrl_enable & 1) && t->fpb_.armed != 0 && t->fpb_match(address)) {
      t->halt(kDfsrBkpt);
      uc_emu_stop(t->uc_);
      t->stop_before_ = true;
      return;
    }
    if ((t->dwt_armed_ & TargetImpl::kDwtArmPc) && t->dwt_pc_match(address)) {
      uc_emu_stop(t->uc_);
      t->stop_before_ = true;
      return;
    }
    ++t->slice_done_;
    ++t->since_resume_;
    ++t->retired_;
    t->retire_st_ = true;
    if (t->dwt_ctrl_ & 1) {
      ++t->cyccnt_;
      if (t->dwt_armed_ & TargetImpl::kDwtArmCycle) t->dwt_cycle_match();
    }
  }
};

namespace {

void on_code(uc_engine*, uint64_t address, uint32_t, void* user) {
  CoreHooks::code(static_cast<TargetImpl*>(user), uint32_t(address));
}

void on_intr(uc_engine* uc, uint32_t intno, void* user) {
  auto* t = static_cast<TargetImpl*>(user);
  t->pending_intr_ = int(intno);
  uc_emu_stop(uc);
}

bool on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  auto* t = static_cast<TargetImpl*>(user);
  t->mem_fault_ = true;
  t->mem_fault_precise_ = true;
  t->mem_fault_fetch_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  t->mem_fault_addr_ = uint32_t(address);
  return false;
}

void on_watch(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  static_cast<TargetImpl*>(user)->watch_store(uint32_t(address));
}

void on_mem(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  auto* t = static_cast<TargetImpl*>(user);
  t->check_dwt_data(uint32_t(address), unsigned(size), type == UC_MEM_WRITE);
}

uint64_t mmio_read(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
  auto* c = static_cast<MmioCtx*>(user);
  uint32_t v = 0;
  uint32_t addr = uint32_t(c->base + offset);
  c->t->poll_busy_until_ = 0;
  if (!c->t->bus_read_cpu(addr, size, &v)) {
    c->t->mem_fault_ = true;
    c->t->mem_fault_precise_ = false;
    c->t->mem_fault_fetch_ = false;
    c->t->mem_fault_addr_ = addr;
    uc_emu_stop(uc);
    return 0;
  }
  c->t->check_dwt_data(addr, size, false);
  c->t->note_poll(addr);
  return v;
}

void mmio_write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* c = static_cast<MmioCtx*>(user);
  uint32_t addr = uint32_t(c->base + offset);
  c->t->poll_streak_ = 0;
  Region* r = c->t->bus_.find(addr);
  if (!r || !r->writable() || !c->t->bus_.write(addr, size, uint32_t(value))) {
    c->t->mem_fault_ = true;
    c->t->mem_fault_precise_ = false;
    c->t->mem_fault_fetch_ = false;
    c->t->mem_fault_addr_ = addr;
    uc_emu_stop(uc);
    return;
  }
  c->t->check_dwt_data(addr, size, true);
}

uc_cpu_arm cpu_model(CoreModel m) {
  switch (m) {
    case CoreModel::M0: case CoreModel::M0Plus: return UC_CPU_ARM_CORTEX_M0;
    case CoreModel::M3: return UC_CPU_ARM_CORTEX_M3;
    case CoreModel::M4: return UC_CPU_ARM_CORTEX_M4;
    case CoreModel::M7: return UC_CPU_ARM_CORTEX_M7;
    case CoreModel::M33: return UC_CPU_ARM_CORTEX_M33;
  }
  return UC_CPU_ARM_CORTEX_M4;
}

}  // namespace

bool TargetImpl::bus_read_cpu(uint32_t addr, unsigned size, uint32_t* v) { return bus_.read(addr, size, v); }

namespace {
constexpr uint64_t kPollLoop = 16;  // instructions from one status read to the next of a spin
constexpr unsigned kPollStreak = 3;
constexpr uint64_t kParkMinNs = 1500000;  // worth a wait: on a loaded host a wake-up can be 100s of us late
constexpr auto kParkMargin = std::chrono::microseconds(400);  // woken this early, the core spins the rest
constexpr auto kParkMax = std::chrono::milliseconds(2);
}  // namespace

// Only the core thread's timed slices park: run_instructions() runs what it is asked to.
void TargetImpl::note_poll(uint32_t addr) {
  const uint64_t until = poll_busy_until_;
  poll_busy_until_ = 0;
  if (until == 0 || internal_run_ || slice_deadline_ == std::chrono::steady_clock::time_point::max()) {
    poll_streak_ = 0;
    return;
  }
  poll_streak_ = poll_streak_ && addr == poll_addr_ && retired_ - poll_at_ <= kPollLoop ? poll_streak_ + 1 : 1;
  poll_addr_ = addr;
  poll_at_ = retired_;
  if (poll_streak_ >= kPollStreak && until > board_ns() + kParkMinNs) {
    park_until_ = until;
    slice_budget_ = slice_done_;  // the slice ends before the next instruction
  }
}

// The wait of a parked core, lock held on entry and exit (released while waiting).
void TargetImpl::park(std::unique_lock<std::mutex>& lock) {
  using namespace std::chrono;
  const uint64_t until = park_until_;
  park_until_ = 0;
  poll_streak_ = 0;
  if (!until) return;
  const steady_clock::time_point now = steady_clock::now();
  steady_clock::time_point wake = steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(until))) - kParkMargin;
  wake = std::min(wake, now + kParkMax);
  if (wake <= now) return;
  unpark_ = false;
  cv_.wait_until(lock, wake, [this] { return unpark_ || quit_.load(); });
}

uint32_t TargetImpl::reg_read(int id) {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void TargetImpl::reg_write(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

void TargetImpl::build_core() {
  if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK)
    throw ConfigError(cfg_.key + ".core", "cannot create the CPU emulator");
  uc_ctl_set_cpu_model(uc_, cpu_model(cfg_.core.model));
  uc_hook_add(uc_, &hook_code_, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
  uc_hook_add(uc_, &hook_intr_, UC_HOOK_INTR, reinterpret_cast<void*>(on_intr), this, 1, 0);
  uc_hook_add(uc_, &hook_unmapped_, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(on_unmapped),
              this, 1, 0);
  if (cfg_.core.v8m()) {
    // A page for MRS/MSR stubs (v8-M stack limits have no register id), in executable
    // address space: the top free page of the external RAM range.
    for (uint32_t page = 0x9FFFF000; page >= 0x60000000; page -= 0x1000) {
      if (bus_.find(page) || bus_.find(page + 0xFFF)) continue;
      auto r = std::make_unique<RamRegion>("debug-stub", page, 0x1000);
      stub_page_ = page;
      bus_.add(std::move(r), cfg_.key + ".core");
      break;
    }
  }
  map_core_memory();
}

// Direct regions become host-memory mappings; every other 4 KB page that holds a
// region is an MMIO page dispatching to the bus.
void TargetImpl::map_core_memory() {
  for (auto& r : bus_.regions()) {
    if (mapped_regions_.count(r.get())) continue;
    mapped_regions_.insert(r.get());
    if (r->direct() && (r->base() & 0xFFF) == 0 && (r->size() & 0xFFF) == 0) {
      uint32_t perms = r->writable() ? UC_PROT_ALL : (UC_PROT_READ | UC_PROT_EXEC);
      uc_mem_map_ptr(uc_, r->base(), r->size(), perms, r->direct());
      direct_maps_.emplace_back(r->base(), r->end());
      continue;
    }
    if ((r->base() & 0xFFF) == 0 && (r->size() & 0xFFF) == 0 && r->size() > 0x1000) {
      // A large page-aligned region (a memory-mapped window) is one mapping.
      auto ctx = std::make_unique<MmioCtx>(MmioCtx{this, r->base()});
      uc_mmio_map(uc_, r->base(), r->size(), mmio_read, ctx.get(), mmio_write, ctx.get());
      mmio_ctx_.push_back(std::shared_ptr<void>(ctx.release(), [](void* p) { delete static_cast<MmioCtx*>(p); }));
      continue;
    }
    uint64_t first = r->base() & ~0xFFFull;
    for (uint64_t page = first; page < r->end(); page += 0x1000) {
      if (mmio_pages_.count(uint32_t(page))) continue;
      mmio_pages_.insert(uint32_t(page));
      auto ctx = std::make_unique<MmioCtx>(MmioCtx{this, uint32_t(page)});
      uc_mmio_map(uc_, page, 0x1000, mmio_read, ctx.get(), mmio_write, ctx.get());
      mmio_ctx_.push_back(std::shared_ptr<void>(ctx.release(), [](void* p) { delete static_cast<MmioCtx*>(p); }));
    }
  }
}

void TargetImpl::flush_code_cache() {
  if (code_gen_seen_ == code_gen_) return;
  code_gen_seen_ = code_gen_;
  // Only what changed: dropping every translation costs far more than a program of a
  // flash page or a ROM routine's store into RAM, and the translations that overlap the
  // changed bytes go, not the whole pages (a routine's result stored beside the code that
  // called it leaves that code translated).
  if (code_span_.empty()) {
    drop_translations();
  } else {
    for (int i = 0; i < code_span_.count; ++i) drop_translations(code_span_.lo[i], code_span_.hi[i]);
  }
  code_span_ = CodeSpan{};
}

// Only host-mapped memory holds translated code (a fetch through an MMIO page is a bus
// error on this bench), and the emulator looks a range up page by page, mapped or not: a
// range is cut to those mappings first (ranges merged across 1 GB cost 6 ms a drop).
void TargetImpl::drop_translations(uint64_t lo, uint64_t hi) {
  for (auto& [base, end] : direct_maps_) {
    uint64_t a = std::max(lo, base), b = std::min(hi, end);
    if (a < b) uc_ctl_remove_cache(uc_, a, std::min<uint64_t>(b, 0xFFFFFFFFull));
  }
}

bool TargetImpl::fpb_match(uint32_t pc) const {
  for (uint32_t c : fpb_.comp) {
    if (!(c & 1)) continue;
    if (cfg_.core.fpb_rev == 0) {
      if (pc >= 0x20000000) continue;
      uint32_t replace = c >> 30;
      if ((pc & 0x1FFFFFFC) != (c & 0x1FFFFFFC)) continue;
      if (replace == 3 || (replace == 1 && !(pc & 2)) || (replace == 2 && (pc & 2))) return true;
    } else {
      if ((c & ~1u) == (pc & ~1u)) return true;
    }
  }
  return false;
}

void TargetImpl::halt(uint32_t dfsr_bits) {
  if (!halted_) dfsr_ |= dfsr_bits;
  halted_ = true;
  lockup_ = false;  // entering Debug state ends lockup (it returns on resume if nothing changed)
  sleeping_ = false;
  stepping_ = false;
  dhcsr_ |= kCHalt;
}

void TargetImpl::resume() {
  halted_ = false;
  unpark_ = true;
  since_resume_ = 0;
  stepping_ = (dhcsr_ & kCStep) != 0;
  ++resume_count_;
  cv_.notify_all();
}

bool TargetImpl::core_can_run() const { return !halted_ && !lockup_ && !sleeping_ && nreset_level_ && uc_; }

void TargetImpl::enter_lockup() {
  if (watch_on_ && watch_hit_.kind == WatchKind::None) {
    watch_hit_.kind = WatchKind::Lockup;
    watch_hit_.pc = reg_read(UC_ARM_REG_PC);
    watch_hit_.sp = reg_read(UC_ARM_REG_SP);
    watch_hit_.what = "lockup";
  }
  lockup_ = true;
  reg_write(UC_ARM_REG_PC, 0xEFFFFFFE);
}

// Pushes the basic frame and enters the handler. Failure to stack or to fetch a
// usable vector locks the core up.
void TargetImpl::take_exception(unsigned exc, uint32_t return_pc) {
  uint32_t xpsr = reg_read(UC_ARM_REG_XPSR);
  uint32_t control = reg_read(UC_ARM_REG_CONTROL);
  unsigned ipsr = xpsr & 0x1FF;
  bool on_psp = ipsr == 0 && (control & 2);
  uint32_t sp = on_psp ? reg_read(UC_ARM_REG_PSP) : reg_read(UC_ARM_REG_MSP);
  uint32_t frame_xpsr = (xpsr & ~(1u << 9)) | (1u << 24);
  if (sp & 4) {
    sp -= 4;
    frame_xpsr |= 1u << 9;
  }
  sp -= 32;
  uint32_t frame[8];
  for (int i = 0; i < 4; ++i) frame[i] = reg_read(UC_ARM_REG_R0 + i);
  frame[4] = reg_read(UC_ARM_REG_R12);
  frame[5] = reg_read(UC_ARM_REG_LR);
  frame[6] = return_pc & ~1u;
  frame[7] = frame_xpsr;
  for (int i = 0; i < 8; ++i) {
    Region* r = bus_.find(sp + 4 * i);
    if (!r || !r->writable() || !bus_.write(sp + 4 * i, 4, frame[i])) {
      cfsr_ |= 1u << 12;  // STKERR
      enter_lockup();
      return;
    }
  }
  uint32_t vector = 0;
  if (!bus_.read(vtor_ + 4 * exc, 4, &vector) || !(vector & 1)) {
    hfsr_ |= kHfsrVectTbl;
    enter_lockup();
    return;
  }
  uint32_t exc_return = ipsr ? 0xFFFFFFF1 : (on_psp ? 0xFFFFFFFD : 0xFFFFFFF9);
  if (on_psp) {
    reg_write(UC_ARM_REG_PSP, sp);
    reg_write(UC_ARM_REG_CONTROL, control & ~2u);  // thread mode: switches SP to MSP
  } else {
    reg_write(UC_ARM_REG_MSP, sp);
  }
  reg_write(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u & ~0x0600FC00u) | (1u << 24) | exc);
  reg_write(UC_ARM_REG_LR, exc_return);
  reg_write(UC_ARM_REG_PC, vector & ~1u);
}

void TargetImpl::exception_return(uint32_t exc_return) {
  uint32_t xpsr_now = reg_read(UC_ARM_REG_XPSR);
  if ((xpsr_now & 0x1FF) == 0 || (exc_return & 0xF) == 0 || (exc_return & 0xF) == 5) {
    fault(kInvPc, 0, reg_read(UC_ARM_REG_PC));
    return;
  }
  bool to_thread = exc_return & 8;
  bool use_psp = exc_return & 4;
  uint32_t sp = use_psp ? reg_read(UC_ARM_REG_PSP) : reg_read(UC_ARM_REG_MSP);
  uint32_t frame[8];
  for (int i = 0; i < 8; ++i) {
    if (!bus_.read(sp + 4 * i, 4, &frame[i])) {
      cfsr_ |= 1u << 11;  // UNSTKERR
      enter_lockup();
      return;
    }
  }
  sp += 32;
  if (frame[7] & (1u << 9)) sp += 4;
  if (use_psp)
    reg_write(UC_ARM_REG_PSP, sp);
  else
    reg_write(UC_ARM_REG_MSP, sp);
  unsigned ipsr = frame[7] & 0x1FF;
  if (to_thread && ipsr != 0) ipsr = 0;
  reg_write(UC_ARM_REG_XPSR, (frame[7] & ~0x3FFu) | ipsr | (1u << 24));
  if (to_thread) {
    uint32_t control = reg_read(UC_ARM_REG_CONTROL);
    if (use_psp) reg_write(UC_ARM_REG_CONTROL, control | 2u);
  }
  for (int i = 0; i < 4; ++i) reg_write(UC_ARM_REG_R0 + i, frame[i]);
  reg_write(UC_ARM_REG_R12, frame[4]);
  reg_write(UC_ARM_REG_LR, frame[5]);
  reg_write(UC_ARM_REG_PC, frame[6] & ~1u);
}

void TargetImpl::fault(unsigned kind, uint32_t addr, uint32_t return_pc) {
  if (watch_on_) {
    static const char* const names[] = {"bus error", "bus error", "bus error on instruction fetch",
                                        "undefined instruction", "invalid state", "no coprocessor",
                                        "unaligned access", "division by zero", "stack overflow",
                                        "invalid exception return", "breakpoint without a debugger"};
    bool bus = kind == kBusPrecise || kind == kBusImprecise || kind == kBusFetch;
    const char* what = kind <= kDebugEvent ? names[kind] : "fault";
    if (bus) {
      Region* r = bus_.find(addr);
      auto* f = dynamic_cast<FlashRegion*>(r);
      uint32_t off = f ? addr - f->Region::base() : 0;
      if (auto* alias = dynamic_cast<AliasRegion*>(r)) f = alias->of(), off = addr - alias->base();
      if (f && f->unit_erased(off)) what = "read of an erased ECC unit";
    }
    if (watch_fault(what, bus, addr, return_pc)) return;
  }
  uint32_t ipsr = reg_read(UC_ARM_REG_XPSR) & 0x1FF;
  if (ipsr == 2 || ipsr == 3) {  // a fault in the NMI or HardFault handler
    enter_lockup();
    return;
  }
  unsigned exc = 3;
  uint32_t vc = kVcHardErr;
  bool v6 = cfg_.core.v6m();
  switch (kind) {
    case kBusPrecise:
      if (!v6) cfsr_ |= kPreciseErr | kBfarValid, bfar_ = addr;
      exc = 5, vc = kVcBusErr;
      break;
    case kBusImprecise: if (!v6) cfsr_ |= kImpreciseErr; exc = 5, vc = kVcBusErr; break;
    case kBusFetch: if (!v6) cfsr_ |= kIbusErr; exc = 5, vc = kVcBusErr; break;
    case kUndef: if (!v6) cfsr_ |= kUndefInstr; exc = 6, vc = kVcStatErr; break;
    case kInvState: if (!v6) cfsr_ |= kInvStateBit; exc = 6, vc = kVcStatErr; break;
    case kInvPc: if (!v6) cfsr_ |= kInvPcBit; exc = 6, vc = kVcStatErr; break;
    case kNoCp: if (!v6) cfsr_ |= kNoCpBit; exc = 6, vc = kVcNoCpErr; break;
    case kUnaligned: if (!v6) cfsr_ |= kUnalignedBit; exc = 6, vc = kVcChkErr; break;
    case kDivZero: if (!v6) cfsr_ |= kDivZeroBit; exc = 6, vc = kVcChkErr; break;
    case kStackOverflow: if (!v6) cfsr_ |= kStkOf; exc = 6, vc = kVcStatErr; break;
    case kDebugEvent: hfsr_ |= kHfsrDebugEvt; exc = 3; break;
  }
  if (exc != 3) {
    bool enabled = !v6 && (shcsr_ & (exc == 5 ? (1u << 17) : (1u << 18)));
    if (!enabled || ipsr != 0) {
      if (!v6) hfsr_ |= kHfsrForced;
      exc = 3;
      vc = kVcHardErr;
    }
  }
  take_exception(exc, return_pc);
  if (!lockup_ && (dhcsr_ & kDebugEn) && (demcr_ & vc)) halt(kDfsrVcatch);
}

// The registers a reset loads: SP and PC from the vector table (or the boot stub),
// a cleared xPSR with the Thumb bit, and the fault and control state.
void TargetImpl::core_reset(bool system) {
  lockup_ = false;
  sleeping_ = false;
  halted_ = false;
  stepping_ = false;
  reset_st_ = true;
  vtor_ = 0;
  cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
  shcsr_ = 0;
  scr_ = 0;
  shpr_[0] = shpr_[1] = shpr_[2] = 0;
  memset(nvic_enable_, 0, sizeof nvic_enable_);
  memset(nvic_pending_, 0, sizeof nvic_pending_);
  dhcsr_ &= ~(kCHalt | kCStep);
  if (uc_) {
    // Thread mode on MSP first, so that the SP bank switch happens in the emulator.
    uint32_t xpsr = reg_read(UC_ARM_REG_XPSR);
    reg_write(UC_ARM_REG_XPSR, (xpsr & ~0x1FFu) | (1u << 24));
    reg_write(UC_ARM_REG_CONTROL, 0);
    reg_write(UC_ARM_REG_PRIMASK, 0);
    if (!cfg_.core.v6m()) {
      reg_write(UC_ARM_REG_FAULTMASK, 0);
      reg_write(UC_ARM_REG_BASEPRI, 0);
    }
    for (int i = 0; i < 13; ++i) reg_write(UC_ARM_REG_R0 + i, 0);
    reg_write(UC_ARM_REG_LR, 0xFFFFFFFF);
    uint32_t sp = 0, pc = 0;
    bool ok = bus_.read(0, 4, &sp) && bus_.read(4, 4, &pc);
    reg_write(UC_ARM_REG_PSP, 0);
    reg_write(UC_ARM_REG_MSP, sp & ~3u);
    if (cfg_.core.boot_rom) pc = cfg_.core.boot_rom_base | 1;
    reg_write(UC_ARM_REG_PC, pc & ~1u);
    reg_write(UC_ARM_REG_XPSR, 1u << 24);
    // Erased or broken vectors fault on the first instruction and, the HardFault vector
    // being no better, lock the core up; a reset catch still halts first.
    invalid_thumb_ = !(pc & 1);
    if (!ok) enter_lockup();
  }
  if (system) {
    if (!plan_.fpb_survives_reset) fpb_.ctrl_enable = 0;
    if (!plan_.dwt_survives_reset) {
      dwt_ctrl_ &= ~1u;
      cyccnt_ = 0;
      for (auto& c : dwt_) c = DwtComp{};
      dwt_rearm();
    }
    mem_hook_wanted_ = false;
    itm_tcr_ = 0;
    itm_ter_ = 0;
  }
  if ((dhcsr_ & kDebugEn) && (demcr_ & kVcCoreReset) && !lockup_) halt(kDfsrVcatch);
  unpark_ = true;
  cv_.notify_all();
}

void TargetImpl::system_reset() {
  bus_.reset();
  ++code_gen_;
  code_span_.add(0, 0x100000000ull);
  core_reset(true);
  if (plan_.silent_after_reset_ms)
    silent_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan_.silent_after_reset_ms);
}

bool TargetImpl::dwt_pc_match(uint32_t pc) {
  if (!(dhcsr_ & kDebugEn)) return false;
  for (auto& c : dwt_) {
    if (!dwt_function_matches_pc(c.function)) continue;
    uint32_t mask = cfg_.core.dwt_version == 8 ? 1u : ((1u << (c.mask & 31)) - 1) | 1u;
    if ((pc & ~mask) == (c.comp & ~mask)) {
      c.function |= 1u << 24;
      halt(kDfsrDwtTrap);
      return true;
    }
  }
  return false;
}

void TargetImpl::dwt_cycle_match() {
  if (dwt_.empty()) return;
  DwtComp& c = dwt_[0];
  if (dwt_function_matches_cycles(c.function) && cyccnt_ == c.comp) {
    c.function |= 1u << 24;
    if (dhcsr_ & kDebugEn) {
      dwt_hit_ = true;
      uc_emu_stop(uc_);
    }
  }
}

// Which comparators the per-instruction hook must look at: any set to match the PC, and
// comparator 0 set to match the cycle counter. Recomputed whenever a FUNCTION changes.
void TargetImpl::dwt_rearm() {
  unsigned armed = 0;
  for (const DwtComp& c : dwt_)
    if (dwt_function_matches_pc(c.function)) armed |= kDwtArmPc;
  if (!dwt_.empty() && dwt_function_matches_cycles(dwt_[0].function)) armed |= kDwtArmCycle;
  dwt_armed_ = armed;
}

bool TargetImpl::dwt_function_matches_pc(uint32_t function) const {
  unsigned f = function & 0xF;
  return cfg_.core.dwt_version == 8 ? (f == 2 && ((function >> 4) & 3) == 1)
                                    : (f == 4 && !(function & kDwtCycMatch));
}

// Armv7-M: a cycle match raises the watchpoint debug event for FUNCTION 0b0100; this core
// model does the same for 0b0101..0b0111, whose access kinds mean nothing for a cycle count.
bool TargetImpl::dwt_function_matches_cycles(uint32_t function) const {
  return cfg_.core.dwt_version == 8 ? ((function & 0xF) == 1 && ((function >> 4) & 3) == 1)
                                    : ((function & kDwtCycMatch) && (function & 0xC) == 4);
}

void TargetImpl::check_dwt_data(uint32_t addr, unsigned size, bool write) {
  if (internal_run_) return;
  for (auto& c : dwt_) {
    unsigned f = c.function & 0xF;
    bool want;
    uint32_t mask;
    if (cfg_.core.dwt_version == 8) {
      if (((c.function >> 4) & 3) != 1) continue;
      want = (f == 4) || (f == 5 && write) || (f == 6 && !write);
      unsigned dsize = 1u << ((c.function >> 10) & 3);
      if (!want) continue;
      if (addr < c.comp + dsize && c.comp < addr + size) {
        c.function |= 1u << 24;
        if (dhcsr_ & kDebugEn) dwt_hit_ = true, uc_emu_stop(uc_);
      }
      continue;
    }
    want = (f == 7) || (f == 6 && write) || (f == 5 && !write);
    if (!want || (c.function & kDwtCycMatch)) continue;
    mask = (1u << (c.mask & 31)) - 1;
    uint32_t lo = c.comp & ~mask, hi = lo + mask;
    if (addr <= hi && lo <= addr + size - 1) {
      c.function |= 1u << 24;
      if (dhcsr_ & kDebugEn) dwt_hit_ = true, uc_emu_stop(uc_);
    }
  }
}

void TargetImpl::update_mem_hook() {
  bool want = false;
  for (auto& c : dwt_) {
    unsigned f = c.function & 0xF;
    if (cfg_.core.dwt_version == 8 ? (f >= 4 && f <= 6) : (f >= 5 && f <= 7 && !(c.function & kDwtCycMatch)))
      want = true;
  }
  if (want && !mem_hook_on_) {
    uc_hook_add(uc_, &hook_mem_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_mem), this, 1, 0);
    mem_hook_on_ = true;
  } else if (!want && mem_hook_on_) {
    uc_hook_del(uc_, hook_mem_);
    mem_hook_on_ = false;
  }
}

uint64_t TargetImpl::run_slice(uint64_t budget) {
  if (pending_reset_) {
    bool sys = pending_reset_ == 2;
    pending_reset_ = 0;
    if (sys) system_reset(); else core_reset(false);
  }
  if (!core_can_run() || budget == 0) return 0;
  if (invalid_thumb_) {
    invalid_thumb_ = false;
    fault(kInvState, 0, reg_read(UC_ARM_REG_PC));
    return 0;
  }
  flush_code_cache();
  update_mem_hook();
  slice_budget_ = budget;
  slice_done_ = 0;
  stop_before_ = false;
  mem_fault_ = false;
  pending_intr_ = -1;
  dwt_hit_ = false;
  uint32_t pc = reg_read(UC_ARM_REG_PC);
  // Unicorn cannot stop between the instructions of an IT block, so a step there is
  // done by hand: the IT instruction only sets ITSTATE, and a conditional instruction
  // runs as if it were the last of its block, after which ITSTATE is advanced.
  int it_restore = -1;
  uint64_t until = 0xFFFFFFFFull;
  if (stepping_ && since_resume_ == 0) {
    uint32_t xpsr = reg_read(UC_ARM_REG_XPSR);
    uint32_t it = ((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3);
    uint16_t op = 0;
    bool have_op = uc_mem_read(uc_, pc, &op, 2) == UC_ERR_OK;
    auto set_it = [&](uint32_t v) {
      uint32_t x = reg_read(UC_ARM_REG_XPSR) & ~((0x3Fu << 10) | (3u << 25));
      reg_write(UC_ARM_REG_XPSR, x | ((v & 0xFC) << 8) | ((v & 3) << 25));
    };
    if (it == 0 && have_op && (op & 0xFF00) == 0xBF00 && (op & 0xF) != 0 && !cfg_.core.v6m() &&
        !((fpb_.ctrl_enable & 1) && fpb_match(pc))) {
      set_it(op & 0xFF);
      reg_write(UC_ARM_REG_PC, pc + 2);
      ++since_resume_;
      ++retired_;
      retire_st_ = true;
      halt(kDfsrHalted);
      return 1;
    }
    if (it != 0 && have_op) {
      it_restore = int((it & 7) == 0 ? 0 : ((it & 0xE0) | ((it << 1) & 0x1F)));
      set_it((it & 0xF0) | 0x08);
      // A failed condition runs no hook: stop at the next address instead.
      until = pc + (((op & 0xE000) == 0xE000 && (op & 0x1800) != 0) ? 4 : 2);
    }
  }
  in_emu_ = true;
  uc_err err = uc_emu_start(uc_, pc | 1, until, 0, 0);
  in_emu_ = false;
  if (it_restore >= 0 && since_resume_ == 0 && err == UC_ERR_OK && reg_read(UC_ARM_REG_PC) == until) {
    ++since_resume_;  // skipped by its condition, yet retired
    ++retired_;
    ++slice_done_;
    retire_st_ = true;
    halt(kDfsrHalted);
  }
  if (it_restore >= 0 && since_resume_ >= 1 && reg_read(UC_ARM_REG_PC) != pc) {
    uint32_t x = reg_read(UC_ARM_REG_XPSR) & ~((0x3Fu << 10) | (3u << 25));
    if ((x & 0x1FF) == (reg_read(UC_ARM_REG_XPSR) & 0x1FF))
      reg_write(UC_ARM_REG_XPSR, x | ((uint32_t(it_restore) & 0xFC) << 8) | ((uint32_t(it_restore) & 3) << 25));
  }
  uint32_t now = reg_read(UC_ARM_REG_PC);
  if (mem_fault_ || err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_FETCH_UNMAPPED ||
      err == UC_ERR_WRITE_PROT || err == UC_ERR_READ_PROT || err == UC_ERR_FETCH_PROT) {
    if (mem_fault_fetch_ || err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT)
      fault(kBusFetch, mem_fault_addr_, now);
    else if (mem_fault_precise_)
      fault(kBusPrecise, mem_fault_addr_, now);
    else
      fault(kBusImprecise, mem_fault_addr_, now);
  } else if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
    fault(kUndef, 0, now);
  } else if (pending_intr_ >= 0) {
    switch (pending_intr_) {
      case 7:  // BKPT: the PC stays on it
        if (dhcsr_ & kDebugEn)
          halt(kDfsrBkpt);
        else
          fault(kDebugEvent, 0, now);
        break;
      case 8: exception_return(now | 1); break;
      case 2: take_exception(11, now); break;  // SVC: PC already past it
      case 1: fault(kUndef, 0, now); break;
      case 17: fault(kNoCp, 0, now); break;
      case 18: fault(kInvState, 0, now); break;
      case 19: fault(kStackOverflow, 0, now); break;
      case 22: fault(kUnaligned, 0, now); break;
      case 23: fault(kDivZero, 0, now); break;
      default: fault(kUndef, 0, now); break;
    }
  } else if (dwt_hit_) {
    halt(kDfsrDwtTrap);
  } else if (!stop_before_ && !halted_ && now >= 2) {
    // Unicorn leaves the run loop after WFI/WFE: the core sleeps.
    uint8_t op[2] = {0, 0};
    if (uc_mem_read(uc_, now - 2, op, 2) == UC_ERR_OK && op[1] == 0xBF && (op[0] == 0x30 || op[0] == 0x20))
      sleeping_ = true;
  }
  if (stepping_ && !halted_ && since_resume_ >= 1 && (lockup_ || sleeping_ || pending_intr_ >= 0 || mem_fault_)) {
    halt(kDfsrHalted);
  }
  if (pending_reset_) {
    bool sys = pending_reset_ == 2;
    pending_reset_ = 0;
    if (sys) system_reset(); else core_reset(false);
  }
  return slice_done_;
}

// Run watch: the write hook covers the watched RAM only, so other stores cost nothing.
void TargetImpl::watch_store(uint32_t addr) {
  if (!watch_on_ || watch_hit_.kind != WatchKind::None) return;
  // Stopping inside the store would replay it on the next run: stop before the next
  // instruction instead.
  if (watch_.notify && (addr & ~3u) == watch_.notify_addr) watch_notify_pending_ = true;
  uint32_t sp = reg_read(UC_ARM_REG_SP);
  WatchKind k = WatchKind::None;
  if (addr < watch_.allow_lo || addr >= watch_.allow_hi)
    k = WatchKind::Store;
  else if (sp < watch_.sp_min)
    k = WatchKind::StackOverflow;
  if (k == WatchKind::None) return;
  watch_hit_.kind = k;
  watch_hit_.addr = addr;
  watch_hit_.pc = reg_read(UC_ARM_REG_PC);
  watch_hit_.sp = sp;
  halt(kDfsrHalted);
  uc_emu_stop(uc_);
}

// A fault under the run watch halts the core where it happened instead of entering
// the handler, so the runner can name it.
bool TargetImpl::watch_fault(const char* what, bool bus, uint32_t addr, uint32_t pc) {
  if (watch_hit_.kind == WatchKind::None) {
    watch_hit_.kind = bus ? WatchKind::BusError : WatchKind::Fault;
    watch_hit_.addr = addr;
    watch_hit_.pc = pc;
    watch_hit_.sp = reg_read(UC_ARM_REG_SP);
    watch_hit_.what = what;
  }
  reg_write(UC_ARM_REG_PC, pc & ~1u);
  halt(kDfsrVcatch);
  return true;
}

void TargetImpl::set_run_watch(const RunWatch* w) {
  Guard g(this);
  if (watch_on_) {
    uc_hook_del(uc_, hook_watch_);
    watch_on_ = false;
  }
  watch_hit_ = WatchHit{};
  if (!w) return;
  watch_ = *w;
  watch_on_ = true;
  uint64_t hi = watch_.ram_hi > watch_.ram_lo ? uint64_t(watch_.ram_hi) - 1 : watch_.ram_lo;
  uc_hook_add(uc_, &hook_watch_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watch), this, watch_.ram_lo, hi);
  drop_translations();  // the hook is compiled into the blocks
}

Target::WatchHit TargetImpl::take_watch_hit() {
  Guard g(this);
  WatchHit h = watch_hit_;
  watch_hit_ = WatchHit{};
  return h;
}

uint64_t TargetImpl::run_instructions(uint64_t n) {
  Guard g(this);
  return run_locked(n);
}

uint64_t TargetImpl::run_locked(uint64_t n) {
  uint64_t done = 0;
  int idle = 0;
  watch_notified_ = false;
  while (done < n && core_can_run() && idle < 64 && !watch_notified_) {
    uint64_t k = run_slice(n - done);
    done += k;
    idle = k ? 0 : idle + 1;
  }
  return done;
}

CoreState TargetImpl::core_state() const {
  Guard g(this);
  CoreState s;
  s.halted = halted_;
  s.sleeping = sleeping_;
  s.lockup = lockup_;
  s.pc = uc_ ? const_cast<TargetImpl*>(this)->reg_read(UC_ARM_REG_PC) : 0;
  s.dfsr = dfsr_;
  s.retired = retired_;
  return s;
}

uint32_t TargetImpl::msplim_access(bool write, uint32_t value, bool psp) {
  if (!cfg_.core.v8m() || !stub_page_) return 0;
  const uint32_t kStubPage = stub_page_;
  uint16_t sysm = psp ? 0x0B : 0x0A;
  uint16_t code[2];
  if (write) {
    code[0] = 0xF380;  // MSR <special register>, r0
    code[1] = uint16_t(0x8800 | sysm);
  } else {
    code[0] = 0xF3EF;  // MRS r0, <special register>
    code[1] = uint16_t(0x8000 | sysm);
  }
  uint32_t r0 = reg_read(UC_ARM_REG_R0), pc = reg_read(UC_ARM_REG_PC), xpsr = reg_read(UC_ARM_REG_XPSR);
  bus_.write(kStubPage, 2, code[0]);
  bus_.write(kStubPage + 2, 2, code[1]);
  uc_ctl_remove_cache(uc_, kStubPage, kStubPage + 0x1000);
  if (write) reg_write(UC_ARM_REG_R0, value);
  internal_run_ = true;
  uc_emu_start(uc_, kStubPage | 1, 0xFFFFFFFFull, 0, 1);
  internal_run_ = false;
  uint32_t out = reg_read(UC_ARM_REG_R0);
  reg_write(UC_ARM_REG_R0, r0);
  reg_write(UC_ARM_REG_PC, pc);
  reg_write(UC_ARM_REG_XPSR, xpsr);
  return out;
}

// DCRSR: the transfer completes at once; S_REGRDY follows unless the fault plan
// withholds it.
bool TargetImpl::dcrsr_transfer(uint32_t dcrsr) {
  unsigned sel = dcrsr & 0x7F;
  bool write = dcrsr & (1u << 16);
  regrdy_ = !plan_.regrdy_never;
  int id = -1;
  if (sel <= 12) id = UC_ARM_REG_R0 + int(sel);
  else if (sel == 13) id = UC_ARM_REG_SP;
  else if (sel == 14) id = UC_ARM_REG_LR;
  else if (sel == 15) id = UC_ARM_REG_PC;
  else if (sel == 16) id = UC_ARM_REG_XPSR;
  else if (sel == 17) id = UC_ARM_REG_MSP;
  else if (sel == 18) id = UC_ARM_REG_PSP;
  else if (sel == 0x21 && !cfg_.core.v6m()) id = UC_ARM_REG_FPSCR;
  else if (sel >= 0x40 && sel <= 0x5F && !cfg_.core.v6m()) id = UC_ARM_REG_S0 + int(sel - 0x40);
  if (id >= 0) {
    if (write) {
      uint32_t v = dcrdr_;
      if (sel == 15) {
        v &= ~1u;
        lockup_ = false;
        invalid_thumb_ = false;
      }
      if (sel == 16) {
        // The exception number and the Thumb bit keep the emulator's idea of the mode.
        v = (v & ~0x1FFu) | (reg_read(UC_ARM_REG_XPSR) & 0x1FF) | (1u << 24);
      }
      reg_write(id, v);
    } else {
      dcrdr_ = reg_read(id);
      if (sel == 15) dcrdr_ &= ~1u;
    }
    return true;
  }
  if (sel == 20) {
    if (write) {
      uint32_t v = dcrdr_;
      reg_write(UC_ARM_REG_PRIMASK, v & 1);
      if (!cfg_.core.v6m()) {
        reg_write(UC_ARM_REG_BASEPRI, (v >> 8) & 0xFF);
        reg_write(UC_ARM_REG_FAULTMASK, (v >> 16) & 1);
      }
      reg_write(UC_ARM_REG_CONTROL, (v >> 24) & (cfg_.core.v6m() ? 3 : 7));
    } else {
      uint32_t v = reg_read(UC_ARM_REG_PRIMASK) & 1;
      if (!cfg_.core.v6m()) v |= (reg_read(UC_ARM_REG_BASEPRI) & 0xFF) << 8 | (reg_read(UC_ARM_REG_FAULTMASK) & 1) << 16;
      v |= (reg_read(UC_ARM_REG_CONTROL) & 7) << 24;
      dcrdr_ = v;
    }
    return true;
  }
  if (cfg_.core.v8m() && (sel == 0x1C || sel == 0x1D)) {
    if (write)
      msplim_access(true, dcrdr_, sel == 0x1D);
    else
      dcrdr_ = msplim_access(false, 0, sel == 0x1D);
    return true;
  }
  if (!write) dcrdr_ = 0;
  return true;
}

void TargetImpl::cpu_thread() {
  // A running core holds the lock for at most about a millisecond at a time, so a debug
  // access waits for the host's time, not for a long slice of simulated instructions.
  constexpr uint64_t kSlice = 4000;
  constexpr auto kSliceTime = std::chrono::microseconds(1000);
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  // A parked core wakes shortly before the device it polls is done: the default slack
  // of a timed wait (50 us) would be most of that margin.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  while (!quit_.load()) {
    // A probe command in progress goes on without the core's slices between its transfers.
    while (core_holds_.load() > 0 && !quit_.load()) std::this_thread::yield();
    lock.lock();
    if (plan_.steps_per_transfer == 0 && (core_can_run() || pending_reset_)) {  // else see transfer_gate()
      slice_deadline_ = std::chrono::steady_clock::now() + kSliceTime;
      run_slice(kSlice);
      slice_deadline_ = std::chrono::steady_clock::time_point::max();
      if (park_until_) park(lock);
      lock.unlock();
    } else {
      cv_.wait_for(lock, std::chrono::milliseconds(5));
      lock.unlock();
    }
    // Debug accesses waiting for the lock go first.
    for (int spins = 0; waiters_.load() > 0 && spins < 10000; ++spins) std::this_thread::yield();
  }
}

void TargetImpl::start() {
  Guard g(this);
  if (thread_.joinable()) return;
  quit_ = false;
  thread_ = std::thread([this] { cpu_thread(); });
}

void TargetImpl::stop() {
  {
    Guard g(this);
    if (!thread_.joinable()) return;
    quit_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

}  // namespace simtarget

// The board model behind the Target interface: one lock guards the DAP state, the bus
// and the core, which the CPU thread gives up between slices so that debug accesses
// are served while a program runs. Split over dap.cpp, core.cpp, units.cpp and wire.cpp.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "config.h"
#include "memory.h"
#include "sim_target.h"

namespace simtarget {

// DP CTRL/STAT bits.
enum : uint32_t {
  kOrunDetect = 1u << 0,
  kStickyOrun = 1u << 1,
  kStickyCmp = 1u << 4,
  kStickyErr = 1u << 5,
  kReadOk = 1u << 6,
  kWdataErr = 1u << 7,
  kCdbgRstReq = 1u << 26,
  kCdbgRstAck = 1u << 27,
  kCdbgPwrUpReq = 1u << 28,
  kCdbgPwrUpAck = 1u << 29,
  kCsysPwrUpReq = 1u << 30,
  kCsysPwrUpAck = 1u << 31,
};

// DHCSR / DFSR / DEMCR bits used by the core model.
enum : uint32_t {
  kDebugEn = 1u << 0,
  kCHalt = 1u << 1,
  kCStep = 1u << 2,
  kMaskInts = 1u << 3,
  kSnapStall = 1u << 5,
  kSRegRdy = 1u << 16,
  kSHalt = 1u << 17,
  kSSleep = 1u << 18,
  kSLockup = 1u << 19,
  kSRetire = 1u << 24,
  kSReset = 1u << 25,
  kDfsrHalted = 1u << 0,
  kDfsrBkpt = 1u << 1,
  kDfsrDwtTrap = 1u << 2,
  kDfsrVcatch = 1u << 3,
  kDfsrExternal = 1u << 4,
  kDwtCycMatch = 1u << 7,  // DWT_FUNCTION (Armv7-M): comparator 0 matches the cycle counter
  kVcCoreReset = 1u << 0,
  kVcMmErr = 1u << 4,
  kVcNoCpErr = 1u << 5,
  kVcChkErr = 1u << 6,
  kVcStatErr = 1u << 7,
  kVcBusErr = 1u << 8,
  kVcIntErr = 1u << 9,
  kVcHardErr = 1u << 10,
  kTrcEna = 1u << 24,
};

struct ApState {
  ApConfig cfg;
  uint32_t csw = 0;
  uint32_t tar = 0;
  // DM-AP
  uint32_t dm_csw = 0;
  unsigned dm_busy = 0;
  uint32_t dm_request = 0;
  size_t dm_ret_index = 0;
};

struct DpState {
  uint32_t ctrl = 0;
  uint32_t select = 0;
  uint32_t rdbuff = 0;
  bool lockout = false;  // SWD line reset seen, DPIDR not yet read
  std::vector<ApState> aps;
};

// IEEE 1149.1 TAP controller states.
enum class TapState {
  Reset, Idle, SelectDr, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
  SelectIr, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr
};

struct Tap {
  TapConfig cfg;
  size_t dap = SIZE_MAX;  // index into daps_ for ARM TAPs
  uint32_t ir = 0;
  uint64_t ir_shift = 0;
  uint64_t dr_shift = 0;
  unsigned dr_len = 1;
  // JTAG-DP: result and ACK captured by the next DPACC/APACC scan.
  uint32_t last_result = 0;
  uint8_t last_ack = 2;  // 0b010 OK/FAULT
  bool accepted = false; // the scan in progress will be carried out at Update-DR
};

struct FpbState {
  uint32_t ctrl_enable = 0;
  std::vector<uint32_t> comp;
  uint32_t remap = 0;
  unsigned armed = 0;  // comparators with their enable bit set (the per-instruction check skips none)
};

struct DwtComp {
  uint32_t comp = 0, mask = 0, function = 0;
};

class TargetImpl : public Target {
 public:
  explicit TargetImpl(TargetConfig cfg);
  ~TargetImpl() override;

  const std::string& name() const override { return cfg_.name; }
  size_t tap_count() const override { return taps_.size(); }
  uint32_t tap_idcode(size_t tap) const override { return tap < taps_.size() ? taps_[tap].cfg.idcode : 0; }
  unsigned tap_ir_length(size_t tap) const override { return tap < taps_.size() ? taps_[tap].cfg.ir_length : 0; }
  bool tap_is_arm(size_t tap) const override { return tap < taps_.size() && taps_[tap].cfg.arm; }

  uint8_t dp_read(size_t tap, uint8_t addr, uint32_t* value) override;
  uint8_t dp_write(size_t tap, uint8_t addr, uint32_t value) override;
  uint8_t ap_read(size_t tap, uint8_t addr, uint32_t* value) override;
  uint8_t ap_write(size_t tap, uint8_t addr, uint32_t value) override;

  void swj_sequence(const uint8_t* bits, size_t count) override;
  void swd_sequence_out(const uint8_t* bits, size_t count) override;
  void swd_sequence_in(uint8_t* bits, size_t count) override;
  bool swd_cycle(bool host_drives, bool bit) override;
  bool swd_target_drives() const override;
  std::vector<bool> take_swd_capture() override;
  void swd_configure(unsigned turnaround) override;
  uint8_t swd_transfer(uint8_t request, uint32_t* data, bool* parity_ok, bool bad_write_parity) override;
  bool jtag_clock(bool tms, bool tdi) override;
  void set_nreset(bool level) override;
  bool nreset() const override;
  void set_ntrst(bool level) override;
  size_t swo_read(uint8_t* buf, size_t max, bool* overrun) override;
  size_t swo_pending() const override;

  void set_fault_plan(const nlohmann::json& plan) override;
  std::string set_fault_plan_text(const std::string& json_text) override;

  void start() override;
  void stop() override;
  bool running_thread() const override { return thread_.joinable(); }
  void hold_core(bool on) override { core_holds_.fetch_add(on ? 1 : -1); }
  uint64_t run_instructions(uint64_t n) override;
  uint64_t run_locked(uint64_t n);  // run_instructions() with the lock held
  CoreState core_state() const override;

  void map_device(uint32_t base, uint32_t size, std::shared_ptr<MmioDevice> dev) override;
  std::vector<FlashArray*> flash_arrays() override;
  bool peek(uint32_t addr, uint8_t* data, size_t len) override;
  bool poke(uint32_t addr, const uint8_t* data, size_t len) override;
  std::vector<RegWrite> take_reg_log(const std::string& block) override;
  std::string flash_counters_json(bool reset) override;
  std::vector<DeviceCommand> take_device_log(const std::string& device) override;
  std::vector<RomCall> take_rom_log(const std::string& device) override;
  void set_run_watch(const RunWatch* watch) override;
  WatchHit take_watch_hit() override;

  // ---- internals shared by the .cpp files (lock held) ----
  // Lock taken by every public entry; DAP callers get priority over the CPU thread.
  class Guard {
   public:
    explicit Guard(const TargetImpl* t) : t_(const_cast<TargetImpl*>(t)) {
      t_->waiters_.fetch_add(1);
      t_->mu_.lock();
      t_->waiters_.fetch_sub(1);
    }
    ~Guard() { t_->mu_.unlock(); }

   private:
    TargetImpl* t_;
  };

  // DAP
  uint8_t transfer_gate();  // fault plan and power; kAckOk to go on
  bool dp_sticky(const DpState& dp) const { return dp.ctrl & (kStickyErr | kStickyOrun | kWdataErr); }
  uint8_t dp_read_locked(DpState& dp, uint8_t addr, uint32_t* value, bool jtag);
  uint8_t dp_write_locked(DpState& dp, uint8_t addr, uint32_t value, bool jtag);
  // Performs one AP access; *value gets the real (not posted) result of a read.
  uint8_t ap_access(DpState& dp, uint8_t addr, bool read, uint32_t* value);
  bool mem_ap_read(DpState& dp, ApState& ap, uint8_t reg, uint32_t* value);
  bool mem_ap_write(DpState& dp, ApState& ap, uint8_t reg, uint32_t value);
  bool mem_ap_data(DpState& dp, ApState& ap, uint32_t addr, bool read, uint32_t* value, unsigned size);
  void dm_ap_access(ApState& ap, uint8_t reg, bool read, uint32_t* value, uint8_t* ack);
  DpState* dap_for_tap(size_t tap);

  // Core
  void build_core();
  void map_core_memory();
  void system_reset();
  void core_reset(bool system);
  void halt(uint32_t dfsr_bits);
  void resume();
  bool core_can_run() const;
  uint64_t run_slice(uint64_t budget);
  void take_exception(unsigned exc, uint32_t return_pc);
  void exception_return(uint32_t exc_return);
  void fault(unsigned kind, uint32_t addr, uint32_t return_pc);  // kind: see core.cpp
  void enter_lockup();
  uint32_t reg_read(int id);
  void reg_write(int id, uint32_t v);
  bool dcrsr_transfer(uint32_t dcrsr);
  void cpu_thread();
  bool bus_read_cpu(uint32_t addr, unsigned size, uint32_t* v);
  void check_dwt_data(uint32_t addr, unsigned size, bool write);
  bool fpb_match(uint32_t pc) const;
  void flush_code_cache();
  void drop_translations(uint64_t lo = 0, uint64_t hi = 0x100000000ull);
  uint32_t msplim_access(bool write, uint32_t value, bool psp);
  bool dwt_pc_match(uint32_t pc);
  void dwt_cycle_match();
  void dwt_rearm();
  // A comparator FUNCTION value set to match the PC, or the cycle counter (comparator 0).
  bool dwt_function_matches_pc(uint32_t function) const;
  bool dwt_function_matches_cycles(uint32_t function) const;
  void update_mem_hook();
  uint64_t board_ns() const;  // the devices' clock
  void note_poll(uint32_t addr);  // after a core read through an MMIO page
  void park(std::unique_lock<std::mutex>& lock);
  void watch_store(uint32_t addr);
  bool watch_fault(const char* what, bool bus, uint32_t addr, uint32_t pc);

  // System control space and debug units (units.cpp)
  bool scs_read(uint32_t off, unsigned size, uint32_t* v);
  bool scs_write(uint32_t off, unsigned size, uint32_t v);
  bool fpb_read(uint32_t off, uint32_t* v);
  bool fpb_write(uint32_t off, uint32_t v);
  bool dwt_read(uint32_t off, uint32_t* v);
  bool dwt_write(uint32_t off, uint32_t v);
  bool itm_read(uint32_t off, uint32_t* v);
  bool itm_write(uint32_t off, unsigned size, uint32_t v);
  bool tpiu_read(uint32_t off, uint32_t* v);
  bool tpiu_write(uint32_t off, uint32_t v);
  void add_units();
  void swo_push(const uint8_t* data, size_t len);

  // Wire
  void jtag_tap_update_dr(Tap& tap);
  void jtag_tap_capture_dr(Tap& tap);
  void jtag_enter(TapState s);
  void swj_bit(bool bit);

  TargetConfig cfg_;
  FaultPlanConfig plan_;
  mutable std::mutex mu_;
  std::atomic<int> waiters_{0};
  std::atomic<int> core_holds_{0};
  std::condition_variable_any cv_;
  std::thread thread_;
  std::atomic<bool> quit_{false};

  Bus bus_;
  std::vector<Tap> taps_;
  std::vector<DpState> daps_;
  std::vector<FlashRegion*> flashes_;
  std::map<std::string, RegsRegion*> reg_blocks_;
  std::vector<std::shared_ptr<class BoardDevice>> devices_;
  // Run watch
  bool watch_on_ = false;
  RunWatch watch_;
  WatchHit watch_hit_;
  bool watch_notified_ = false;
  bool watch_notify_pending_ = false;
  uc_hook hook_watch_ = 0;

  // Fault plan state
  uint64_t transfers_ = 0;
  std::chrono::steady_clock::time_point silent_until_{};
  uint64_t resume_count_ = 0;  // resumes since power-on, for ignore_halt_after_resume

  // Pins
  bool nreset_level_ = true;

  // Core
  uc_engine* uc_ = nullptr;
  uc_hook hook_code_ = 0, hook_intr_ = 0, hook_unmapped_ = 0, hook_mem_ = 0;
  bool mem_hook_on_ = false;
  bool core_mapped_ = false;
  uint32_t dhcsr_ = 0;  // C_* bits
  bool halted_ = false, sleeping_ = false, lockup_ = false;
  bool retire_st_ = false, reset_st_ = false;
  bool regrdy_ = true;
  uint32_t dcrdr_ = 0;
  uint32_t demcr_ = 0;
  uint32_t dfsr_ = 0;
  uint32_t vtor_ = 0, aircr_prigroup_ = 0, scr_ = 0, ccr_ = 0x200, shcsr_ = 0;
  std::unique_ptr<L1Registers> l1_;  // a Cortex-M7's cache and TCM registers, when configured
  uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
  uint32_t shpr_[3] = {0, 0, 0};
  uint32_t nvic_enable_[16] = {}, nvic_pending_[16] = {};
  uint8_t nvic_prio_[496] = {};
  uint32_t fpccr_ = 0xC0000000, fpcar_ = 0, fpdscr_ = 0;
  uint32_t systick_[4] = {0, 0, 0, 0};
  uint64_t retired_ = 0;
  // Per-slice run control
  uint64_t slice_budget_ = 0, slice_done_ = 0;
  // The running thread's slice also ends here (checked every 32 instructions).
  std::chrono::steady_clock::time_point slice_deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t since_resume_ = 0;
  bool stepping_ = false;
  bool stop_reason_halt_ = false;
  uint32_t slice_start_pc_ = 0;
  bool first_in_slice_ = true;
  // Pending bus error seen by a hook
  bool mem_fault_ = false;
  bool mem_fault_precise_ = true;
  bool mem_fault_fetch_ = false;
  uint32_t mem_fault_addr_ = 0;
  // Exception return requested by the interrupt hook
  bool exc_return_pending_ = false;
  uint32_t exc_return_value_ = 0;
  bool bkpt_pending_ = false;
  bool dwt_hit_ = false;
  bool internal_run_ = false;
  bool invalid_thumb_ = false;  // reset loaded a vector without the Thumb bit
  uint32_t stub_page_ = 0;
  // A core spinning on a busy device's status: the device names the board time its answer
  // changes (DeviceHost::busy_until) during the read; a run of such reads of one address
  // in a short loop ends the core thread's slice, and the thread waits until shortly
  // before that time instead of spinning (park()). resume() and resets cut the wait.
  uint64_t poll_busy_until_ = 0;
  uint32_t poll_addr_ = 0;
  uint64_t poll_at_ = 0;
  unsigned poll_streak_ = 0;
  uint64_t park_until_ = 0;
  bool unpark_ = false;
  bool in_emu_ = false;
  bool stop_before_ = false;
  int pending_intr_ = -1;
  int pending_reset_ = 0;  // 1 core (VECTRESET), 2 system
  bool mem_hook_wanted_ = false;
  uint64_t code_gen_ = 0, code_gen_seen_ = 0;  // bumped when code memory changes behind the emulator
  CodeSpan code_span_;                          // where it changed (empty: everywhere)
  std::set<const Region*> mapped_regions_;
  std::set<uint32_t> mmio_pages_;
  std::vector<std::pair<uint64_t, uint64_t>> direct_maps_;  // regions mapped as host memory
  std::vector<std::shared_ptr<void>> mmio_ctx_;

  FpbState fpb_;
  uint32_t dwt_ctrl_ = 0;
  uint32_t cyccnt_ = 0;
  std::vector<DwtComp> dwt_;
  enum : unsigned { kDwtArmPc = 1, kDwtArmCycle = 2 };
  unsigned dwt_armed_ = 0;  // what the per-instruction hook checks (see dwt_rearm)
  // ITM / TPIU / SWO
  uint32_t itm_ter_ = 0, itm_tpr_ = 0, itm_tcr_ = 0;
  bool itm_locked_ = true;  // software lock; debugger writes pass it, LSR reports it
  uint32_t tpiu_sppr_ = 1, tpiu_acpr_ = 0, tpiu_ffcr_ = 0x102, tpiu_cspsr_ = 1;
  std::deque<uint8_t> swo_;
  bool swo_overrun_ = false;

  // SWD line, clocked one bit at a time
  bool swd_clock(bool host_drives, bool bit);
  bool swd_target_cycle() const;  // turnaround, ACK or read data: the target owns SWDIO
  void swd_request_done();
  enum class Wire { Jtag, Swd } wire_ = Wire::Jtag;
  enum class Phase { Idle, Request, TurnToTarget, Ack, ReadData, TurnToHost, TurnBeforeWrite, WriteData };
  Phase phase_ = Phase::Idle;
  unsigned phase_bits_ = 0;
  unsigned ones_ = 0;             // consecutive ones on the host's cycles (driven or pulled up)
  uint64_t hist_ = 0;             // last 64 levels of the host's cycles, newest in bit 63
  unsigned hist_len_ = 0;
  bool swd_reset_seen_ = false;   // line reset after selecting SWD
  bool need_idle_ = false;        // after a line reset, a 0 comes before a request
  bool protocol_error_ = false;   // bad request: silent until the next line reset
  uint8_t req_ = 0;
  uint8_t reply_ack_ = kAckNone;
  uint64_t reply_data_ = 0;       // read data + parity, or collected write data
  unsigned turnaround_ = 1;
  std::deque<bool> swd_capture_;  // newest bits, bounded

  // JTAG
  TapState tap_state_ = TapState::Reset;
};

}  // namespace simtarget

// Simulated Cortex-M boards for the bench: debug ports, access ports, memory, core.
// Virtual probes drive these through the wire entries (SWJ/SWD/JTAG bits, nRESET, SWO)
// or through the transport-neutral DAP calls; every call here is thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace simtarget {

// ACK values of a DAP transfer, SWD encoding (JTAG wire scans map them to 0b010/0b001).
enum Ack : uint8_t {
  kAckOk = 1,
  kAckWait = 2,
  kAckFault = 4,
  kAckNone = 7,  // nobody drove the line: unpowered, locked out, silent, or bad request
};

// A config value that cannot be used. key() is the JSON path of the offending value,
// e.g. "targets[0].aps[2].kind"; what() is "<key>: <reason>".
class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::string key, const std::string& reason)
      : std::runtime_error(key + ": " + reason), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Plug-in for memory-mapped peripherals (flash controllers, UARTs...). Offsets are
// relative to the mapped base; size is 1, 2 or 4 and the offset is size-aligned.
// Returning false is a bus error (BusFault for the core, STICKYERR for the AP).
// Called with the target lock held, from the CPU thread or a DAP caller, so a device
// must not call back into its Target (FlashArray calls are fine).
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual bool read(uint32_t offset, unsigned size, uint32_t* value) = 0;
  virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
  // A system reset (SYSRESETREQ, nRESET) resets peripherals; the core-only
  // VECTRESET does not.
  virtual void reset() {}
};

// A flash array as seen by a flash controller model: the bus reads it directly,
// writes only go through program() (which can only clear bits, or set them when the
// erase value is 0x00) and erase_sector(). Offsets are relative to the array base.
// Not locked: call it from an MmioDevice, or while the CPU thread is stopped.
class FlashArray {
 public:
  virtual ~FlashArray() = default;
  virtual uint32_t base() const = 0;
  virtual uint32_t size() const = 0;
  virtual uint8_t erase_value() const = 0;
  virtual size_t sector_count() const = 0;
  virtual uint32_t sector_offset(size_t index) const = 0;
  virtual uint32_t sector_size(size_t index) const = 0;
  // Erases the sector containing offset. False if offset is outside the array.
  virtual bool erase_sector(uint32_t offset) = 0;
  // Programs bytes: each byte becomes old AND new (erase value 0xFF) or old OR new
  // (erase value 0x00). False if the range leaves the array.
  virtual bool program(uint32_t offset, const uint8_t* data, size_t len) = 0;
  virtual bool read(uint32_t offset, uint8_t* data, size_t len) const = 0;
  // ECC arrays keep an erased state per read unit: erasing sets it, programming clears
  // it, and program() refuses a unit that is not erased. Others answer false / 0.
  virtual bool ecc() const { return false; }
  virtual uint32_t unit_size() const { return 0; }
  virtual bool unit_erased(uint32_t offset) const { return false; }
  // Writes bytes over whatever the array holds, whole units at a time (the units keep
  // their other bytes), as a boot-ROM routine that erases and re-writes units does.
  // False if the range leaves the array.
  virtual bool rewrite(uint32_t offset, const uint8_t* data, size_t len) { return false; }
};

// Why the core is stopped (mirrors the DFSR bits plus non-debug states).
struct CoreState {
  bool halted = false;    // DHCSR.S_HALT
  bool sleeping = false;  // DHCSR.S_SLEEP (WFI/WFE)
  bool lockup = false;    // DHCSR.S_LOCKUP
  uint32_t pc = 0;
  uint32_t dfsr = 0;
  uint64_t retired = 0;  // instructions retired since the board was built
};

// One simulated board: a JTAG chain of TAPs (the ARM ones are JTAG-DPs; the first ARM
// TAP is also the SW-DP when the wire is in SWD mode), its APs, memory and one core.
class Target {
 public:
  virtual ~Target() = default;

  virtual const std::string& name() const = 0;
  // Number of TAPs in the JTAG chain; index 0 is the TAP nearest TDO (its IDCODE is
  // shifted out first after Test-Logic-Reset), matching CMSIS-DAP device indexes.
  virtual size_t tap_count() const = 0;
  virtual uint32_t tap_idcode(size_t tap) const = 0;
  virtual unsigned tap_ir_length(size_t tap) const = 0;
  virtual bool tap_is_arm(size_t tap) const = 0;

  // ---- Transport-neutral DAP access (one register transfer, as DAP_Transfer does) ----
  // addr is A[3:2] as a byte address: 0x0, 0x4, 0x8 or 0xC. DP banks and AP banks come
  // from SELECT, as on the wire. DP: 0x0 read DPIDR / write ABORT; 0x4 CTRL/STAT (bank 0)
  // or DLCR/TARGETID/DLPIDR/EVENTSTAT (banks 1-4); 0x8 write SELECT / read RESEND;
  // 0xC read RDBUFF. AP reads are posted: the value returned is that of the previous AP
  // read, and RDBUFF returns the last one without starting an access.
  // Returns an Ack. A bad tap index, a non-ARM TAP or an unpowered target gives kAckNone.
  // After an SWD line reset only a DPIDR read is answered (others: kAckNone).
  virtual uint8_t dp_read(size_t tap, uint8_t addr, uint32_t* value) = 0;
  virtual uint8_t dp_write(size_t tap, uint8_t addr, uint32_t value) = 0;
  virtual uint8_t ap_read(size_t tap, uint8_t addr, uint32_t* value) = 0;
  virtual uint8_t ap_write(size_t tap, uint8_t addr, uint32_t value) = 0;

  // ---- Wire entries (what a CMSIS-DAP firmware drives) ----
  // DAP_SWJ_Sequence: count bits on SWDIO/TMS, LSB first of each byte, one SWCLK/TCK
  // each (TDI held high). Feeds both the SWD line model (line reset = 50+ ones,
  // JTAG-to-SWD 0xE79E, SWD-to-JTAG 0xE73C) and the TAP state machines.
  virtual void swj_sequence(const uint8_t* bits, size_t count) = 0;
  // DAP_SWD_Sequence, one output phase: the host drives count bits (LSB first), which
  // are clocked into the line model and kept in the capture log.
  virtual void swd_sequence_out(const uint8_t* bits, size_t count) = 0;
  // DAP_SWD_Sequence, one input phase: the host lets go of the line and samples count
  // bits (LSB first into bits); undriven bits read 1 (pull-up) and reach the line model
  // as ones, as on a real wire.
  virtual void swd_sequence_in(uint8_t* bits, size_t count) = 0;
  // One SWCLK for a bit-level probe: host_drives says whether the host drives SWDIO
  // (with bit) or lets go of it. A released cycle reads the pull-up's 1 and counts like
  // a driven 1 toward a line reset or a selection sequence, and as a 1 inside a packet;
  // a request only starts with a start bit the host drives. In the cycles the target
  // owns (turnaround, ACK, read data) the host's level is ignored.
  // Returns the level on the line in this cycle. Not kept in the capture log.
  virtual bool swd_cycle(bool host_drives, bool bit) = 0;
  // Whether the target owns the next SWD cycle (see swd_cycle): a probe that samples
  // SWDIO between edges sees the target's level only in such a cycle.
  virtual bool swd_target_drives() const = 0;
  // Bits the host drove through swd_sequence_out since the last call (LSB first; the
  // newest 65536 are kept), for probes and tests that check what a host put on the
  // line. Clears the log.
  virtual std::vector<bool> take_swd_capture() = 0;
  // Sets the turnaround period (1-4 cycles, DAP_SWD_Configure) the line model expects.
  virtual void swd_configure(unsigned turnaround) = 0;
  // One SWD packet, clocked bit by bit through the line model: request byte (start,
  // APnDP, RnW, A2, A3, parity, stop, park), turnaround, 3-bit ACK, then 32 data bits
  // and parity. For a read *data receives the value and *parity_ok whether the target's
  // parity bit matched; for a write *data is sent with correct parity unless
  // bad_write_parity is set (the DP then flags WDATAERR). Returns the ACK the host
  // sampled: kAckNone unless the line was switched to SWD, reset, and the DPIDR read
  // (lockout), or if the request byte is malformed.
  virtual uint8_t swd_transfer(uint8_t request, uint32_t* data, bool* parity_ok = nullptr,
                               bool bad_write_parity = false) = 0;
  // One TCK through the JTAG chain: TMS and TDI in, TDO out (sampled before the edge).
  virtual bool jtag_clock(bool tms, bool tdi) = 0;
  // nRESET pin: true = released (high), false = asserted. Asserting holds the board in
  // system reset (core, FPB/DWT enables, peripherals; not C_DEBUGEN, not DEMCR).
  virtual void set_nreset(bool level) = 0;
  // Level seen on nRESET (low while the host drives it low).
  virtual bool nreset() const = 0;
  // nTRST pin: low resets every TAP to Test-Logic-Reset.
  virtual void set_ntrst(bool level) = 0;
  // SWO: bytes the ITM/TPIU emitted. Takes up to max bytes; *overrun (if given) is set
  // when bytes were lost because the FIFO was full since the previous call.
  virtual size_t swo_read(uint8_t* buf, size_t max, bool* overrun = nullptr) = 0;
  virtual size_t swo_pending() const = 0;

  // ---- Fault plan ----
  // Replaces the fault plan with a JSON object (same form as a target's "faults" key).
  // Throws ConfigError naming the key on bad input (the old plan stays in force).
  // Keys (transfers are counted from 1 when the plan is set; every DP/AP transfer on
  // any path counts): wait_after + wait_count (WAIT storm), fault_on_transfer,
  // stickyorun_on_transfer, fault_address (MEM-AP accesses there are bus errors),
  // powerup_never_ack, regrdy_never, unpowered (no ACK, JTAG TDO high),
  // silent_after_reset_ms (no ACK after a system reset), ignore_halt_after_resume,
  // fpb_survives_reset, dwt_survives_reset. {} clears the plan.
  virtual void set_fault_plan(const nlohmann::json& plan) = 0;
  // Same, from JSON text; returns "" on success or the error text.
  virtual std::string set_fault_plan_text(const std::string& json_text) = 0;

  // ---- Core ----
  // Starts/stops the CPU thread, which runs the core in slices and serves DAP calls
  // between them. Safe to call twice; the destructor stops it.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running_thread() const = 0;
  // A probe executes one command's transfers back to back: while a hold is taken the
  // running core starts no new slice, so the accesses of one command do not each wait
  // for a slice of simulated instructions (on a real part the core runs beside the
  // probe's accesses and never delays them by more than a bus cycle). Holds nest.
  virtual void hold_core(bool on) { (void)on; }
  // Deterministic run for tests (only while the thread is stopped): executes up to n
  // instructions unless the core halts, sleeps or locks up first. Returns the count run.
  virtual uint64_t run_instructions(uint64_t n) = 0;
  virtual CoreState core_state() const = 0;

  // ---- Memory and peripherals ----
  // Maps a peripheral at [base, base+size); the range must not overlap a region.
  // Must be called before start(). Throws ConfigError("mmio", ...) on overlap.
  virtual void map_device(uint32_t base, uint32_t size, std::shared_ptr<MmioDevice> dev) = 0;
  // Flash arrays from the config, in config order.
  virtual std::vector<FlashArray*> flash_arrays() = 0;
  // Side-band memory access (no bus error semantics, no debug state); for tests and
  // loaders. False if a byte falls outside every region.
  virtual bool peek(uint32_t addr, uint8_t* data, size_t len) = 0;
  virtual bool poke(uint32_t addr, const uint8_t* data, size_t len) = 0;
  // Writes seen by a "regs" block (name from config), oldest first: address, size,
  // value. Clears the log.
  struct RegWrite {
    uint32_t addr;
    unsigned size;
    uint32_t value;
  };
  virtual std::vector<RegWrite> take_reg_log(const std::string& block) = 0;
  // Activity counters of the flash controllers among the config's "devices", summed:
  // a JSON object {erase_sectors, chip_erases, program_bytes, commands, busy_ms}, or
  // "null" when the target has none. reset clears them after reading.
  virtual std::string flash_counters_json(bool reset) = 0;
  // The command log of a device of the config's "devices" list (by name): the command
  // registers of every launch, oldest first (at most 100000 kept). Clears the log.
  struct DeviceCommand {
    uint32_t word0, word1, word2;
    uint8_t status;  // the status bits the command ended with
    uint32_t ext = 0;      // serial NOR: 0x100 | the byte that followed the command byte
    uint64_t retired = 0;  // serial NOR: the core's retired instructions at the command
  };
  virtual std::vector<DeviceCommand> take_device_log(const std::string& device) = 0;
  // The call log of a boot-ROM stand-in of the "devices" list (by name), oldest first
  // (at most 100000 kept); clears it. words: an IAP call's command block (code and five
  // parameters); boot_bank: the boot bank after the call (IAP).
  struct RomCall {
    uint32_t entry;    // routine number (see rom_standin.h)
    uint32_t args[4];  // r0-r3
    uint32_t words[6];
    uint32_t status;   // what the routine returned
    uint64_t retired;  // the core's retired instructions when the call came
    uint32_t boot_bank;
  };
  virtual std::vector<RomCall> take_rom_log(const std::string& device) { return {}; }

  // ---- Run watch (for runners of target programs) ----
  // While set, the core stops at the first of: a store into [ram_lo, ram_hi) outside
  // [allow_lo, allow_hi); a store made while SP is below sp_min; a fault (the core halts
  // instead of entering the handler); a lockup. take_watch_hit() says which. A store
  // to the word at notify_addr (when notify is set) ends run_instructions() right after
  // the storing instruction, so a runner counts exactly how long a command took.
  struct RunWatch {
    uint32_t ram_lo = 0, ram_hi = 0;
    uint32_t allow_lo = 0, allow_hi = 0;
    uint32_t sp_min = 0;
    bool notify = false;
    uint32_t notify_addr = 0;
  };
  enum class WatchKind { None, Store, StackOverflow, BusError, Fault, Lockup };
  struct WatchHit {
    WatchKind kind = WatchKind::None;
    uint32_t addr = 0;  // store or bus-error address
    uint32_t pc = 0;    // the instruction at fault
    uint32_t sp = 0;
    std::string what;   // fault name, e.g. "undefined instruction"
  };
  // nullptr removes the watch. Only while the CPU thread is stopped.
  virtual void set_run_watch(const RunWatch* watch) = 0;
  virtual WatchHit take_watch_hit() = 0;
};

// Every target of one config file. The keys of a target are described in config.h.
class Bench {
 public:
  // Builds the targets from a parsed config: the "targets" array (other top-level keys,
  // such as "probes" and "usb_timing", are ignored). Throws ConfigError naming the key.
  static std::unique_ptr<Bench> from_json(const nlohmann::json& root);
  // Parses text (a syntax error throws ConfigError with key "$").
  static std::unique_ptr<Bench> from_text(const std::string& json_text);
  // Reads and parses a file (unreadable file: ConfigError with key "$").
  static std::unique_ptr<Bench> from_file(const std::string& path);

  ~Bench();
  size_t size() const { return targets_.size(); }
  Target& at(size_t i) { return *targets_.at(i); }
  // nullptr when no target has that name.
  Target* find(const std::string& name);
  // Starts/stops every target's CPU thread.
  void start();
  void stop();

 private:
  Bench() = default;
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace simtarget

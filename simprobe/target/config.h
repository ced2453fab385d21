// The "targets" part of a bench config file, checked value by value into plain structs
// before anything is built. Numbers may be JSON integers or strings ("0x2000", "512K").
// Every error names the JSON path of the value at fault; unknown keys are errors.
//
// A target object:
//   name        (required, unique) probes refer to the target by it
//   dpidr       DPIDR of every DP (default 0x2BA01477); targetid: DPv2 TARGETID
//   jtag        [{kind: "arm"|"tap", idcode, ir_length}], index 0 nearest TDO; default
//               one ARM TAP 0x4BA00477. Each ARM TAP is a JTAG-DP with its own DP state;
//               the first is the SW-DP.
//   aps         [{kind: "ahb-ap"|"mem-ap"|"apb-ap"|"dm-ap"|"empty"|"invalid", idr, base,
//               csw (reset value), prot_mask, device_en, wrap (1024|4096), word_only,
//               packed, busy_polls and return (DM-AP script: numbers or "wait")}], <= 256
//   memory      [{kind: "ram"|"flash"|"regs"|"alias", name, base, size, ...}]; ram and flash are
//               4K aligned. flash: sector_size or sectors [sizes], erase_value (0xFF|0),
//               fault_erased_reads, read_unit, ecc (erased state per read_unit, erase
//               value 0; kept in the backing file's name + ".ecc"), backing_file (default:
//               $TMPDIR file named after the config; "none" keeps it in memory), image_file
//               (instead of backing_file: the first contents, read from that file and kept
//               in the process's memory, so what the target writes stays in this process).
//               regs: init {offset: value}, read_ones and read_zeros {offset: bits that
//               read 1 / 0 whatever was written (lock and self-clearing bits)}
//   core        {model: cortex-m0|m0plus|m3|m4|m7|m33, cpuid, fpb {rev, code_comparators,
//               literal_comparators}, dwt {comparators, version 7|8},
//               boot_rom {base, stall_address}}
//   coresight   [{kind: "rom1"|"rom9"|"component", base, cidr, pidr, devarch, devtype,
//               entries [raw words]}]; replaces the default ROM table at the AP's BASE
//   faults      the fault plan (see FaultPlanConfig), also settable at run time
//   devices     [{kind, name, base, ...}] memory-mapped device models (see DeviceConfig)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "l1cache.h"
#include "sim_target.h"

namespace simtarget {

enum class ApKind { MemAp, DmAp, ApbAp, Empty, Invalid };

struct ApConfig {
  ApKind kind = ApKind::MemAp;
  uint32_t idr = 0x24770011;
  uint32_t base = 0xE00FF003;
  uint32_t csw_reset = 0x23000040;   // Prot 0x23, DeviceEn
  uint32_t prot_mask = 0x7F000000;   // writable bits of CSW.Prot
  bool device_en = true;             // DeviceEn (CSW bit 6) reads as set
  uint32_t wrap = 1024;              // auto-increment stays inside this block
  bool word_only = false;            // M0/M0+ style: Size is fixed at 32 bits
  bool packed = true;                // packed auto-increment supported
  // DM-AP
  unsigned dm_busy_polls = 2;
  std::vector<int64_t> dm_return;    // scripted RETURN values; -1 = WAIT
};

enum class RegionKind { Ram, Flash, Regs, Alias };

struct RegionConfig {
  RegionKind kind = RegionKind::Ram;
  std::string name;
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<uint32_t> sector_sizes;
  uint8_t erase_value = 0xFF;
  bool fault_erased_reads = false;
  uint32_t read_unit = 16;
  bool ecc = false;  // erased state per read_unit; erased units are bus errors
  std::string backing_file;
  std::string image_file;  // flash: first contents, not written back
  std::map<uint32_t, uint32_t> init;  // regs: offset -> reset value
  std::map<uint32_t, uint32_t> read_ones, read_zeros;  // regs: offset -> forced bits
  std::string of;  // alias: the flash region it shows
  std::string key;
};

struct TapConfig {
  bool arm = true;
  uint32_t idcode = 0x4BA00477;
  unsigned ir_length = 4;
};

enum class CoreModel { M0, M0Plus, M3, M4, M7, M33 };

struct CoreConfig {
  CoreModel model = CoreModel::M4;
  uint32_t cpuid = 0x410FC241;
  unsigned fpb_rev = 1;
  unsigned fpb_code = 6;
  unsigned fpb_literal = 2;
  unsigned dwt_comparators = 4;
  unsigned dwt_version = 7;  // 7 (ARMv7-M) or 8 (ARMv8-M)
  // Widest DWT_MASK value a comparator keeps (ARMv7-M): a larger write reads back as this.
  unsigned dwt_mask_bits = 31;
  // DWT_CTRL.NOCYCCNT (bit 25) and NOTRCPKT (bit 27) read as set: a DWT built without the
  // cycle counter or without trace packets ("dwt" keys no_cycle_counter, no_trace_packets).
  bool dwt_no_cycle_counter = false;
  bool dwt_no_trace_packets = false;
  bool boot_rom = false;
  uint32_t boot_rom_base = 0;
  uint32_t stall_address = 0;
  L1Config l1;  // Cortex-M7 caches and TCMs ("l1" object)
  // Clock of the devices in deterministic runs: retired instructions at this rate.
  uint64_t core_hz = 48000000;
  bool v8m() const { return model == CoreModel::M33; }
  bool v6m() const { return model == CoreModel::M0 || model == CoreModel::M0Plus; }
};

// One CoreSight component or ROM table placed on the bus (fixtures for ROM walkers).
struct ComponentConfig {
  enum Kind { Rom1, Rom9, Component } kind = Component;
  uint32_t base = 0;
  uint32_t cidr = 0xB105900D;
  uint64_t pidr = 0x4BB000000ull;
  uint32_t devarch = 0;
  uint32_t devtype = 0;
  std::vector<uint32_t> entries;  // ROM tables: raw entry words
};

struct FaultPlanConfig {
  uint64_t wait_after = 0;     // WAIT storm: after this many transfers...
  uint64_t wait_count = 0;     // ...this many transfers answer WAIT
  uint64_t fault_on_transfer = 0;  // 1-based transfer number answering FAULT (0 = off)
  bool fault_address_set = false;
  uint32_t fault_address = 0;  // MEM-AP access there is a bus error
  uint64_t stickyorun_on_transfer = 0;
  bool powerup_never_ack = false;
  bool regrdy_never = false;
  bool unpowered = false;
  uint32_t silent_after_reset_ms = 0;
  // A core that ignores halt requests once it has been resumed this many times (a step
  // counts as a resume); 0: halts always work. The JSON takes a count or true (= 1), so
  // a config can let the debugger's own set-up halt and resume the core first.
  uint32_t ignore_halt_after_resume = 0;
  // 0: a running core runs on its own thread, as fast as the host lets it. N: it runs in
  // step with the probe instead, N instructions before each debug transfer and none in
  // between, so where a running program stands at each transfer is the same every run.
  uint32_t steps_per_transfer = 0;
  bool fpb_survives_reset = false;
  // The DWT comparators and CYCCNTENA keep their settings through a system reset (as
  // on cores whose DWT only a power-on reset clears).
  bool dwt_survives_reset = false;
  // Flash controllers: programming a range holding this address fails.
  bool flash_program_fail_at_set = false;
  uint32_t flash_program_fail_at = 0;
  // Flash controllers: commands never leave busy.
  bool flash_never_complete = false;
};

enum class DeviceKind { FlashCtl, CmdReg, EccMarkerFlash, EccGeometry, PageRoutines, Iap, Xspi, FlashApi, FlashApiLoops,
                        QspiFifo, Ctl2Flash, CrcEngine, NorApi };

// An answer a device gives in place of doing the work: the call-th command or ROM call
// (counted from 1 over every command or call of the device) ends with status, and an
// IAP call also with the result words.
struct InjectConfig {
  uint64_t call = 0;
  uint32_t status = 0;
  std::vector<uint32_t> words;
};

// A serial NOR chip on one port of a corvane-xspi controller.
//   size         bytes (default: the SFDP density); addresses wrap at it
//   backing_file as for flash regions (default a $TMPDIR file named after the config,
//                "none" in memory)
//   jedec_id     hex text of the 0x9F answer, continuation codes 0x7F included
//   sfdp_file    the raw SFDP space from address 0 (default: tables generated from the
//                chip's keys: 16 MB, erase types 4, 32 and 64 KB, 1-1-4 and 1-4-4 reads)
//   quad_enable  JESD216 quad-enable requirement 1-6 (default: DWORD15's)
//   page_program_us, erase_us (any erase type), chip_erase_ms, status_write_us: busy times
// Octal chips (generated tables gain DWORDs 18-19, 0xFF05, 0xFF09, 0xFF0A, 0xFF87 and a
// 4-byte address table; the switch into octal operation follows the manufacturer, the
// first ID byte that is not 0x7F: 0x1F/0x43 through 0xE8 and 0x31 0x88, 0xC2 through
// the configuration write):
//   octal        "none" (default), "str" or "ddr" (DWORD1 bit 19: double data rate)
//   command_extension  "none" or "complement" (DWORD18 bits 30:29 = 00 or 01)
//   dword19      the generated DWORD19 in place of the manufacturer's
//   protection   the 0x1F/0x43 protection byte at power-up (bits 7 and 3:2)
//   protection_stuck  the protection bits stay set whatever is written
//   config_register_wrong  the configuration register reads back a wrong mode
// Any chip:
//   start_mode   "spi" (default), "octal-str" or "octal-ddr": the mode a previous user
//                left; only that mode's reset pair (0x66, 0x99 on eight pads, each
//                byte followed by its complement) brings the chip back to one pad
//   ignore_commands  the chip ignores its first n transactions
struct NorChipConfig {
  std::string key;
  uint32_t size = 0;
  std::string backing_file;
  std::vector<uint8_t> jedec_id{0xEF, 0x40, 0x18};
  std::string sfdp_file;
  std::vector<uint8_t> sfdp;  // the file's bytes, read while the config is checked
  unsigned quad_enable = 0;   // 0: as the tables say
  uint32_t page_program_us = 0, erase_us = 0, chip_erase_ms = 0, status_write_us = 0;
  enum Octal { OctalNone, OctalStr, OctalDdr } octal = OctalNone;
  bool complement_ext = false;
  bool dword19_set = false;
  uint32_t dword19 = 0;
  uint8_t protection = 0;
  bool protection_stuck = false;
  bool config_register_wrong = false;
  enum Mode { ModeSpi, ModeOctalStr, ModeOctalDdr } start_mode = ModeSpi;
  uint32_t ignore_commands = 0;
};

// corvane-xspi: the octal/quad SPI controller (registers at base, span 0x400).
//   windows      [{base, size}] memory-mapped read ranges (ports A1, A2, B1, B2 in turn)
//   ports        {A1|A2|B1|B2: chip object}
//   instance     number by which boot-ROM stand-ins find it (default 0)
//   read_buffer  bytes of read prefetch (0: none) that only a software reset or a module
//                disable drops
//   command_error, command_timeout: every IP command ends with an error (code 0xE for
//                the time-out)
//   variant      "classic" (default) or "eight-buffer": eight read-buffer controls,
//                flash control 4 at 0x094, status 2 at 0x0E8 (bits 1:0: delay line
//                locked), interrupt flags 0x002 (grant time-out) and 0x800 (sequence
//                time-out)
//   grant_timeout, sequence_timeout: every IP command ends with that flag
//   errors_from  the error knobs act from this IP command on (counted from 1)
//   left_enabled the module comes out of reset enabled, port A1 mapped over its chip (as
//                boot code may leave it)
// Double-data-rate reads return the data shifted by a byte unless module control 0
// bits 5:4 select read-sample source 3 (the data strobe).
struct XspiConfig {
  struct Window {
    uint32_t base = 0, size = 0;
  };
  std::vector<Window> windows;
  bool port_present[4] = {false, false, false, false};
  NorChipConfig ports[4];
  uint32_t instance = 0;
  uint32_t read_buffer = 0;
  bool command_error = false, command_timeout = false;
  bool eight_buffer = false;
  bool grant_timeout = false, sequence_timeout = false;
  uint64_t errors_from = 1;
  bool left_enabled = false;
};

// qspi-fifo: a quad-SPI controller that sends instruction, address and data through
// one-byte FIFOs (registers at base), a flash-cache controller in front of the chip's
// memory-mapped window (registers at cache_base) and the window itself.
//   cache_base, window  4K-aligned bases; the window spans the chip
//   chip            a serial NOR chip object as on a corvane-xspi port
//   status_answers  bytes that status reads (0x05, 0x35) answer in turn, one per read,
//                   before the chip's own status takes over
//   latch_stuck     status 1 reads keep the write-enable latch set
struct QspiFifoConfig {
  uint32_t cache_base = 0, window = 0;
  NorChipConfig chip;
  std::vector<uint8_t> status_answers;
  bool latch_stuck = false;
};

// nor-api: the boot ROM's serial-NOR interface on a corvane-xspi controller, a stand-in
// like iap (base, rom, inject) with
//   build        1-6: the entry offsets of that build's interface table
//   table_words  [addresses] the words the build reads: each leads to one interface
//                table (builds 1, 2) or to a table tree holding the interface pointer at
//                +0x10 (build 3) or +0x0C (builds 4-6). Build 1 reads 0x1301FF1C on
//                silicon revision 10 or lower (bits 19..16 of 0x40002064) and 0x1302F01C
//                above; a call through the other revision's table fails.
//   instance     the controller it serves; calls for another instance fail
//   config       {offset: value} words that get_config writes over what it filled
struct NorApiConfig {
  uint32_t build = 1;
  std::vector<uint32_t> table_words;
  uint32_t instance = 0;
  std::map<uint32_t, uint32_t> config;
};

// One memory-mapped device model of a target's "devices" list.
//   flashctl  the bench's test flash controller (register layout in flashctl_regs.h):
//             flash (name of a flash region), page_program_us, sector_erase_ms,
//             chip_erase_ms, protect {base, size}, vector_checksum
//   cmdreg    a command-register flash controller (layout in cmdreg_regs.h): flash
//             (program-flash region), data_flash (region, optional), accel_ram (RAM
//             region, optional; configuration bit 1 says it is there), section_unit
//             (bytes per unit of the section command), command_us, sector_erase_ms,
//             erase_all_ms, protect [{base, size}]
//   ctl2-flash  an on-chip flash controller with write and read-back aliases at
//             0x21000000 and 0x31000000 (layout in ctl2_flash.cpp): flash, word_program_us,
//             sector_erase_ms, chip_erase_ms, error_flags (status bits that every erase
//             and word store ends with, or with error_at only those covering that flash
//             offset)
//   crc-engine  a CRC engine (layout in crc_engine.cpp)
//   qspi-fifo   see QspiFifoConfig
//   ecc-marker-flash  an ECC flash controller that takes addresses as marker writes into
//             the flash window (layout in ecc_marker_flash.cpp): flash (an ecc region),
//             inject
//   ecc-geometry, page-routines, iap  boot-ROM stand-ins (rom_standin.h): base (the
//             service registers), rom {base, size} (the read-only ROM, 4K aligned),
//             inject; ecc-geometry: flash_base, flash_size (what the routine answers,
//             default 0 and 0xA0000); page-routines: flash; iap: flash (bank A or the
//             only bank), flash_b (bank B: the two-bank form)
//   flash-api, flash-api-loops  boot-ROM flash-interface stand-ins (rom_standin.h): base,
//             rom, inject, flash, table_words [ROM words that hold the table address],
//             flash_size (what init reports, default the array's size), unit (default the
//             array's first sector); flash-api also layout ("size1-unit3" or
//             "clock0-size2-page4-sector5"), page and sector (default the unit), version
//             (the ROM version byte; with it the fixed erase and program entries exist)
//   iap, flash-api also: page_program_us (per programmed page: 256 bytes of the IAP's
//             write count, or the ROM's program unit) and sector_erase_ms (per erased sector or unit);
//             0 or absent: the stand-in's own short times
struct DeviceConfig {
  DeviceKind kind = DeviceKind::FlashCtl;
  std::string name;
  std::string key;  // "targets[i].devices[k]"
  uint32_t base = 0;
  std::string flash;
  uint32_t page_program_us = 0;
  uint32_t sector_erase_ms = 0;
  uint32_t chip_erase_ms = 0;
  bool protect_set = false;
  uint32_t protect_base = 0;
  uint32_t protect_size = 0;
  bool vector_checksum = false;
  // cmdreg
  std::string data_flash;
  std::string accel_ram;
  uint32_t section_unit = 8;
  uint32_t command_us = 0;
  uint32_t erase_all_ms = 0;
  std::vector<std::pair<uint32_t, uint32_t>> protect_list;  // {base, size}
  // boot-ROM stand-ins and the marker controller
  uint32_t rom_base = 0, rom_size = 0;
  uint32_t flash_base = 0, flash_size = 0xA0000;
  std::string flash_b;
  std::vector<InjectConfig> inject;
  // flash-api, flash-api-loops (sizes 0xFFFFFFFF = not given: from the array)
  std::vector<uint32_t> table_words;
  bool clock_layout = false;
  bool version_set = false;
  uint32_t version = 0;
  uint32_t api_flash_size = 0xFFFFFFFF, api_unit = 0xFFFFFFFF, api_page = 0xFFFFFFFF, api_sector = 0xFFFFFFFF;
  // corvane-xspi
  XspiConfig xspi;
  // qspi-fifo
  QspiFifoConfig qspi;
  // ctl2-flash
  uint32_t word_program_us = 0;
  uint32_t error_flags = 0;
  bool error_at_set = false;
  uint32_t error_at = 0;
  // nor-api
  NorApiConfig nor;
};

// Bytes of address space a device's registers take.
uint32_t device_span(DeviceKind kind);

struct TargetConfig {
  std::string name;
  std::string key;  // "targets[i]"
  std::string identity;  // stable text for naming backing files
  uint32_t dpidr = 0x2BA01477;
  uint32_t targetid = 0;
  std::vector<TapConfig> taps;
  std::vector<ApConfig> aps;
  std::vector<RegionConfig> regions;
  std::vector<ComponentConfig> components;
  bool default_rom = true;
  CoreConfig core;
  FaultPlanConfig faults;
  std::vector<DeviceConfig> devices;
};

// Parses the "targets" array of root. Throws ConfigError.
std::vector<TargetConfig> parse_targets(const nlohmann::json& root);
// Parses one fault plan object; key names it in errors.
FaultPlanConfig parse_fault_plan(const nlohmann::json& j, const std::string& key);

}  // namespace simtarget

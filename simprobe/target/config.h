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
//   memory      [{kind: "ram"|"flash"|"regs", name, base, size, ...}]; ram and flash are
//               4K aligned. flash: sector_size or sectors [sizes], erase_value (0xFF|0),
//               fault_erased_reads, read_unit, ecc (erased state per read_unit, erase
//               value 0; kept in the backing file's name + ".ecc"), backing_file (default:
//               $TMPDIR file named after the config; "none" keeps it in memory).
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

enum class RegionKind { Ram, Flash, Regs };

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
  std::map<uint32_t, uint32_t> init;  // regs: offset -> reset value
  std::map<uint32_t, uint32_t> read_ones, read_zeros;  // regs: offset -> forced bits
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

enum class DeviceKind { FlashCtl, CmdReg, EccMarkerFlash, EccGeometry, PageRoutines, Iap, Xspi, NorApi };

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
struct NorChipConfig {
  std::string key;
  uint32_t size = 0;
  std::string backing_file;
  std::vector<uint8_t> jedec_id{0xEF, 0x40, 0x18};
  std::string sfdp_file;
  std::vector<uint8_t> sfdp;  // the file's bytes, read while the config is checked
  unsigned quad_enable = 0;   // 0: as the tables say
  uint32_t page_program_us = 0, erase_us = 0, chip_erase_ms = 0, status_write_us = 0;
};

// corvane-xspi: the octal/quad SPI controller (registers at base, span 0x400).
//   windows      [{base, size}] memory-mapped read ranges (ports A1, A2, B1, B2 in turn)
//   ports        {A1|A2|B1|B2: chip object}
//   instance     number by which boot-ROM stand-ins find it (default 0)
//   read_buffer  bytes of read prefetch (0: none) that only a software reset or a module
//                disable drops
//   command_error, command_timeout: every IP command ends with an error (code 0xE for
//                the time-out)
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
//   ecc-marker-flash  an ECC flash controller that takes addresses as marker writes into
//             the flash window (layout in ecc_marker_flash.cpp): flash (an ecc region),
//             inject
//   ecc-geometry, page-routines, iap  boot-ROM stand-ins (rom_standin.h): base (the
//             service registers), rom {base, size} (the read-only ROM, 4K aligned),
//             inject; ecc-geometry: flash_base, flash_size (what the routine answers,
//             default 0 and 0xA0000); page-routines: flash; iap: flash (bank A or the
//             only bank), flash_b (bank B: the two-bank form)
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
  // corvane-xspi
  XspiConfig xspi;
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

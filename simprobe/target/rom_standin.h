// Boot-ROM stand-ins: a read-only ROM that the bench fills with a part's pointer words
// and a short stub at every routine address, and a service device that does the
// routines' work in C++ on the flash models and target RAM. Each stub pushes r4, puts
// its routine number in r4 and branches to one trampoline, which hands r0-r3 and the
// number to the service registers, polls the busy word, loads r0 from the result word
// and returns through LR with every other register and the stack as they were. So the
// image's real call runs on the emulated core (pointer loads, veneers, the Thumb bit,
// the return), and a halt during a call shows a PC in the ROM as on the part.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "devices.h"

namespace simtarget::rom {

// Service registers, from the device's base.
constexpr uint32_t kArg0 = 0x00;    // r0..r3 at 0x00, 0x04, 0x08, 0x0C
constexpr uint32_t kCall = 0x10;    // write: the routine number; the call starts
constexpr uint32_t kBusy = 0x14;    // 1 while the routine runs (modelled time)
constexpr uint32_t kResult = 0x18;  // r0 on return

// Routine numbers, as the call log shows them.
constexpr uint32_t kGeometry = 0;       // ecc-geometry: 0x03000E0D
constexpr uint32_t kRead4 = 0;          // page-routines: read 0x0001D001
constexpr uint32_t kProgram4 = 1;       //                program 0x0001D009
constexpr uint32_t kRead5 = 2;          //                read 0x0001D021
constexpr uint32_t kProgram5 = 3;       //                program 0x0001D029
constexpr uint32_t kIap = 0;            // iap: the IAP entry (0x0F001D91, or the word at 0x10400100)

// IAP statuses the stand-in answers.
constexpr uint32_t kIapOk = 0;
constexpr uint32_t kIapInvalidCommand = 1;
constexpr uint32_t kIapDstAddrError = 3;     // destination not aligned to the count
constexpr uint32_t kIapDstNotMapped = 5;     // destination or source not in the bank / RAM
constexpr uint32_t kIapCountError = 6;       // count not permitted
constexpr uint32_t kIapInvalidSector = 7;
constexpr uint32_t kIapNotBlank = 8;         // result words 1-2: offset and word
constexpr uint32_t kIapNotPrepared = 9;
constexpr uint32_t kIapProgramFailed = 10;   // flash_program_fail_at in the range

// page-routines statuses (16 bits).
constexpr uint32_t kPageBadFlash = 1;   // the flash range leaves the array
constexpr uint32_t kPageBadRam = 2;     // the RAM range is not RAM
constexpr uint32_t kPageFailed = 3;     // flash_program_fail_at in the range

// flash-api (the boot ROM's flash interface table): routine number = table entry, the
// fixed erase and program entries of version-tested ROMs apart. The table lies at
// kApiTable from the ROM's base, its routine stubs at kApiStubs.
constexpr uint32_t kApiInit = 1;
constexpr uint32_t kApiErase = 2;
constexpr uint32_t kApiProgram = 3;
constexpr uint32_t kApiVerifyErased = 4;
constexpr uint32_t kApiEntry10 = 10;
constexpr uint32_t kApiFixedErase = 18;     // 0x1300413B
constexpr uint32_t kApiFixedProgram = 19;   // 0x1300419D
constexpr uint32_t kApiVersionByte = 0x130010F6;
// flash-api-loops: entries 0, 1 and 3.
constexpr uint32_t kLoopsInit = 0;
constexpr uint32_t kLoopsErase = 1;
constexpr uint32_t kLoopsProgram = 3;
constexpr uint32_t kApiTable = 0x3B00;
constexpr uint32_t kApiStubs = 0x3C00;

// Statuses of the flash interface (numbered as the part's IAP texts).
constexpr uint32_t kApiOk = 0;
constexpr uint32_t kApiUnaligned = 3;       // start or length off the erase / program unit
constexpr uint32_t kApiSourceNotMapped = 4; // program source not RAM
constexpr uint32_t kApiOutOfRange = 5;      // the range leaves the flash
constexpr uint32_t kApiNotBlank = 8;        // program into a unit that is not erased; verify_erased
constexpr uint32_t kApiProgramFailed = 10;  // flash_program_fail_at in the range
constexpr uint32_t kApiBadParam = 12;       // record not in RAM, clock word not 12, zero unit
constexpr uint32_t kApiSecureAddress = 14;  // bit 28 set: the secure alias reached the ROM
constexpr uint32_t kApiBadKey = 16;         // erase without the erase key

}  // namespace simtarget::rom

namespace simtarget {

// Routines of a stand-in kind kept in a file of their own: the ROM, its stubs and the
// service registers are this file's, the work is theirs.
class RomRoutines {
 public:
  virtual ~RomRoutines() = default;
  // The routine's work; returns r0 and sets *ns to its modelled time.
  virtual uint32_t serve(uint32_t number, const uint32_t* args, Target::RomCall& rec, uint64_t* ns) = 0;
  // An injected status answers the call (the work is not done).
  virtual void injected(const InjectConfig& in, const uint32_t* args, Target::RomCall& rec) {}
};

struct RomPlace {
  uint32_t addr;    // routine address (Thumb bit set)
  uint32_t number;  // routine number, at most 255
};

// A stand-in around routines: a stub at every place, the words written last. Throws
// ConfigError when the ROM cannot hold them.
std::shared_ptr<BoardDevice> make_rom_standin_for(const DeviceConfig& cfg, const DeviceHost& host, const DeviceLinks& links,
                                                  std::shared_ptr<RomRoutines> routines, const std::vector<RomPlace>& places,
                                                  const std::vector<std::pair<uint32_t, uint32_t>>& words);

}  // namespace simtarget

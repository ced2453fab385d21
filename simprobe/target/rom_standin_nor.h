// The boot ROM's serial-NOR interface on the bench ("kind": "nor-api", see config.h):
// interface tables of Thumb routine addresses, reached through the words a build reads,
// whose routines probe the chip of a corvane-xspi controller into the ROM's 512-byte
// configuration block and then set the controller up, program, erase and send stored
// command sequences through it. Routine numbers in the call log: table index x 16 +
// the entry's offset / 4 (so entry 0x2C of the first table is 11).
#pragma once

#include <cstdint>

namespace simtarget::rom {

constexpr uint32_t kNorEntries = 16;  // entry slots per table (offsets 0x00-0x3C)

inline uint32_t nor_number(uint32_t table, uint32_t offset) { return table * kNorEntries + offset / 4; }

// Statuses of the serial-NOR routines (0 = success).
constexpr uint32_t kNorWrongTable = 0x4E0001;   // the table of the other silicon revision
constexpr uint32_t kNorBadInstance = 0x4E0002;  // not the controller this ROM serves
constexpr uint32_t kNorOutOfOrder = 0x4E0003;   // before get_config or init
constexpr uint32_t kNorBadOption = 0x4E0004;    // option block without the 0xC tag
constexpr uint32_t kNorNoFlash = 0x4E0005;      // no chip where the option points
constexpr uint32_t kNorBadArgument = 0x4E0006;  // offset, length, RAM or argument out of range
constexpr uint32_t kNorBadConfig = 0x4E0007;    // the configuration block handed in is unusable
constexpr uint32_t kNorFlashFailed = 0x4E0008;  // the chip did not carry out a command
constexpr uint32_t kNorNoEntry = 0x4E0009;      // not an entry of this build's interface

// Configuration-block words the routines fill and read (byte offsets).
constexpr uint32_t kNorCfgTag = 0x000;       // "KWGZ"
constexpr uint32_t kNorCfgSizes = 0x050;     // A1, A2, B1, B2
constexpr uint32_t kNorCfgSeqs = 0x080;      // 16 sequences of 4 words
constexpr uint32_t kNorCfgPage = 0x1C0;
constexpr uint32_t kNorCfgSector = 0x1C4;
constexpr uint32_t kNorCfgBlock = 0x1D0;

}  // namespace simtarget::rom

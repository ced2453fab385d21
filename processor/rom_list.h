// The connect-time listing of the target's CoreSight components: one "Nc:" line per
// component on the error stream, and with ROM ends a closing line per ROM table.
#pragma once
#include <cstdint>

#include "common/rom_walk.h"

class Chip_supp;

// From the MEM-AP's base ROM address; false when it is unknown or a component could not
// be read.
bool rom_table_list(Chip_supp* chip, bool list_ends);
bool rom_list_from(Chip_supp* chip, std::uint32_t base, bool list_ends);

// The same listing over any read function (processor is its context): from the base ROM
// address as the MEM-AP reports it (bits 1:0 are flags), or from a given base.
bool rom_list_base(rom_read_fn_t read, void* processor, std::uint32_t ap_base, bool list_ends);
bool rom_list_walk(rom_read_fn_t read, void* processor, std::uint32_t base, bool list_ends);

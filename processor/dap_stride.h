// The DAP auto-increment stride: how far TAR is guaranteed to advance before it wraps (1 KB
// or 4 KB), chosen once per session by setting, by debug-port identity, or by measuring it
// on target RAM. Block transfers never let one repeated transfer cross it.
#pragma once
#include <cstdint>

#include "expat_xml/part_data.h"
#include "processor/mem_ap.h"

// The text of a measurement that found no usable memory.
extern const char DAP_STRIDE_NO_MEMORY[];  // "Nc: failed to find a target memory area to use to test the Debug Access Port"

// Stride by debug-port identity: 1024 for the identities known to wrap at 1 KB on their
// wire, else 4096.
std::uint32_t dap_stride_by_identity(int wire, std::uint32_t dp_id);

// Measures the stride at a 4 KB-aligned, readable address and stores it in mem->stride.
errmsg_t detect_dap_stride(Mem_ap* mem, std::uint32_t address);

// Chooses mem->stride by the probe interface's dap_stride_mode; in auto mode it measures at
// the start of each RAM region of the list in turn, then at address 0.
errmsg_t dap_stride_setup(Mem_ap* mem, const mem_region_t* regions);

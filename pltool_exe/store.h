// Read-completion store callbacks for queued reads, and the clock shared by the DAP layer
// and the streaming code (taken once at start-up).
#pragma once

#include <cstdint>

#include "mox/host_clock.h"

// When rc is 0, store the first word into dst as 32, 16 or 8 bits (truncated); otherwise
// leave dst alone. A completion without words stores nothing.
void store_u32(void* dst, const std::uint32_t* words, int count, int rc);
void store_u16(void* dst, const std::uint32_t* words, int count, int rc);
void store_u8(void* dst, const std::uint32_t* words, int count, int rc);

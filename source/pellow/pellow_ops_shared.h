// Helpers shared by the probe-API operation files: the check-and-map step, guarded DP/AP
// accesses addressed to a TAP, and the MEM-AP single access and DP/AP set-up that work on a
// (TAP, AP) pair directly, so that AP slots outside the core table can be reached safely.
#pragma once
#include <cstdint>

#include "source/pellow/pellow_frame.h"

namespace pellow_ops {

// SelectedDAP value when the AP written into DP SELECT belongs to no core index.
constexpr std::uint16_t kNoCore = 0xFFFF;

// Frame checks, then the addressing rule with the core-table bounds.
pellow_status_t CheckMap(std::uint32_t probe, unsigned checks, std::uint32_t core, t_pellow_ProbeDescriptor** d,
                         std::uint32_t* tap, std::uint32_t* ap);

// True when cores are addressed as APs of TAP 0 (SWD, or a single TAP).
inline bool SingleTap(const t_pellow_ProbeDescriptor* d) { return d->WireProtocol == 2 || d->NumTAPs == 1; }

// Core index whose sticky-error clear reaches TAP `tap`.
inline std::uint32_t ClearCore(const t_pellow_ProbeDescriptor* d, std::uint32_t tap) {
    return SingleTap(d) ? 0 : tap;
}

// Core index that (TAP, AP) stands for, or kNoCore.
inline std::uint16_t CoreOf(const t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap) {
    if (SingleTap(d)) return tap == 0 && ap < kNoCore ? static_cast<std::uint16_t>(ap) : kNoCore;
    return ap == 0 && tap < kNoCore ? static_cast<std::uint16_t>(tap) : kNoCore;
}

// Guarded single register accesses addressed to TAP `tap`.
pellow_status_t Read(std::uint32_t probe, const t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                     std::uint32_t* value);
pellow_status_t Write(std::uint32_t probe, const t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                      std::uint32_t value);

// One MEM-AP access of `size` bytes (1, 2 or 4) at `address` through AP `ap` of TAP `tap`:
// SELECT, CSW (csw_base with the size bits), TAR, DRW, each guarded, then the JTAG sticky
// check. Writes take the value unshifted and put it on its byte lane; reads give it shifted
// down to bit 0 and masked to the width.
pellow_status_t MemAccess(std::uint32_t probe, t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap,
                          std::uint32_t csw_base, std::uint32_t address, unsigned size, bool write,
                          std::uint32_t* value);

// DP power-up and AP preparation of (TAP, AP); `entry` is the core entry when the pair has
// one (its CSW template is used), else null. *idr receives the AP's IDR or 0.
pellow_status_t InitAPDP(std::uint32_t probe, t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap,
                         const t_pellow_CoreInfo* entry, std::uint32_t* idr);

// Reconnects the wire of the probe with the given SWD connect values (JTAG: connect, then
// the chain configuration when that succeeded). The status of the reconnect.
pellow_status_t Reconnect(std::uint32_t probe, std::int32_t swj, std::int32_t swv, std::int32_t swv_baud);

}  // namespace pellow_ops

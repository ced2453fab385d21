// Choosing the DAP stride: the fixed settings, the debug-port identities that wrap at 1 KB,
// and the measurement that reads the last word of a 1 KB block and looks where TAR went.
#include "processor/dap_stride.h"

#include <cstdio>

#include "stub_base/stub_log.h"
#include "processor/mem_regions.h"

// Settles mem->stride, the limit that keeps a block transfer from running past the point where TAR
// wraps. A fixed mode stores its value at once, and the standard mode looks it up from wire and
// dp_id. Auto mode probes candidate addresses through the MEM-AP until one measurement succeeds.
// The wire must already be up, since dp_id and the probing depend on it.
const char DAP_STRIDE_NO_MEMORY[] = "Nc: failed to find a target memory area to use to test the Debug Access Port";

namespace {

constexpr std::uint32_t STRIDE_SHORT_BYTES = 1024;
constexpr std::uint32_t STRIDE_LONG_BYTES = 4096;
constexpr int RAM_REGIONS_MAX = 16;

}  // namespace

// Both wire and identity must match: 0x0BB11477 gives 1024 on SWD but 4096 on JTAG.
std::uint32_t dap_stride_by_identity(int wire, std::uint32_t dp_id) {
    struct identity_t {
        int wire;
        std::uint32_t dp_id;
    };
    static const identity_t short_stride[] = {
        {DpAp_types::WIRE_SWD, 0x0BB11477},
        {DpAp_types::WIRE_JTAG, 0x0BA01477},
        {DpAp_types::WIRE_SWD, 0x0BC11477},
    };
    for (const identity_t& id : short_stride)
        if (id.wire == wire && id.dp_id == dp_id) return STRIDE_SHORT_BYTES;
    return STRIDE_LONG_BYTES;
}

// Stores the stride only after every transfer has succeeded, so a failed attempt before that
// leaves the old value. The first read rejects unreadable memory before CSW is changed.
errmsg_t detect_dap_stride(Mem_ap* mem, std::uint32_t address) {
    if (address % STRIDE_LONG_BYTES != 0) return MEM_ERR_STRIDE_ALIGN;
    std::uint32_t word = 0;
    if (errmsg_t e = mem->MemReadWord(address, &word, true, nullptr)) return e;

    Emu_if* emu = mem->mEmu;
    // Read the last word of the first 1 KB: TAR then either moved on to the next 1 KB or
    // wrapped back to the start of this one.
    errmsg_t result = mem->MemSetCsw(Mem_ap::INC_SINGLE, Mem_ap::SIZE_WORD);
    if (result == nullptr) result = mem->MemSetTar(address + 0x3FC);
    if (result == nullptr) result = emu->EmuRepeatRead(1, &word);
    std::uint32_t tar = 0;
    std::uint8_t ack = DpAp_types::ACK_OK;
    // Selects bank 0 of the current AP, so that index 1 reads TAR.
    if (result == nullptr) result = emu->EmuQueueWrite(DpAp_types::PORT_DP, DpAp_types::DP_SELECT, emu->ap_index << 24);
    if (result == nullptr) result = emu->EmuQueueRead(DpAp_types::PORT_AP, DpAp_types::AP_TAR, &tar, &ack, true, 0);
    if (result == nullptr && ack != DpAp_types::ACK_OK) result = MEM_ERR_BAD_ACK;
    // With address 0x20000000 the read is at 0x200003FC: TAR back at 0x20000000 means 1024, while
    // 0x20000400 means 4096.
    if (result == nullptr) mem->stride = tar == address ? STRIDE_SHORT_BYTES : STRIDE_LONG_BYTES;

    // Runs after a failure too, so single increment is not left on; the earlier error takes
    // precedence.
    errmsg_t restore = mem->MemSetCsw(Mem_ap::INC_NONE, Mem_ap::SIZE_WORD);
    return result != nullptr ? result : restore;
}

errmsg_t dap_stride_setup(Mem_ap* mem, const mem_region_t* regions) {
    Emu_if* emu = mem->mEmu;
    switch (emu->dap_stride_mode) {
    case Emu_if::STRIDE_STANDARD:
        mem->stride = dap_stride_by_identity(emu->EmuGetWireProtocol(), emu->dp_id);
        return nullptr;
    case Emu_if::STRIDE_LONG:
        mem->stride = STRIDE_LONG_BYTES;
        return nullptr;
    case Emu_if::STRIDE_SHORT:
        mem->stride = STRIDE_SHORT_BYTES;
        return nullptr;
    case Emu_if::STRIDE_AUTO:
        break;
    default:
        return nullptr;
    }

    mem_interval_t ram[RAM_REGIONS_MAX];
    int n = mem_regions_collect(regions, MEM_KIND_MASK_RAM, ram, RAM_REGIONS_MAX, true);
    // A negative count is used by its magnitude.
    if (n < 0) n = -n;
    bool measured = false;
    // A region that fails is skipped and its error dropped.
    for (int i = 0; i < n && !measured; ++i) measured = detect_dap_stride(mem, ram[i].first) == nullptr;
    if (!measured) measured = detect_dap_stride(mem, 0) == nullptr;
    errmsg_t result = nullptr;
    if (!measured) {
        stub_log(stderr, "%s\n", DAP_STRIDE_NO_MEMORY);
        result = DAP_STRIDE_NO_MEMORY;
    }
    // Also logged when nothing could be measured, showing the stride left in place.
    stub_log(stderr, "Nc: DAP stride is %d bytes (%d words)\n", static_cast<int>(mem->stride),
             static_cast<int>(mem->stride / 4));
    return result;
}

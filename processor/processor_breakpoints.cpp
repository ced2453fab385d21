// FPB and DWT set-up and discovery, the software-break write-back around stops and starts,
// and the vector-catch table with its DEMCR programming.
#include "processor/processor_breakpoints.h"

namespace {

const vcatch_row_t kVCatchTable[Processor_breakpoints::VCATCH_ROWS] = {
    {"RESET", "Any reset which does not power-cycle device", 1u << 0, true, true},
    {"MPUERR", "MPU errors (access and alignment rules)", 1u << 4, true, false},
    {"NO_CP", "No Coprocessor present", 1u << 5, true, false},
    {"CHECK", "Checking errors (Usage: Div0/Unaligned)", 1u << 6, true, false},
    {"STATE", "State errors (Usage: invalid state)", 1u << 7, true, false},
    {"BUSERR", "Bus errors (read or write faults from system)", 1u << 8, true, false},
    {"INTERR", "Error during vectoring of interrupt/exception", 1u << 9, true, false},
    {"HARDF", "Hard fault (not caught by anything else)", 1u << 10, true, false},
};

}  // namespace

Processor_breakpoints::Processor_breakpoints(Emu_if* emu, const Gdb_remote* config)
    : Processor_registers(emu, config) {
    vcatch_mask = 1;  // the reset catch
}

Processor_breakpoints::~Processor_breakpoints() = default;

int Processor_breakpoints::PrcVCatchTable(int index, const vcatch_row_t** out) {
    if (index == -1) {
        if (out != nullptr) *out = kVCatchTable;
        return VCATCH_ROWS;
    }
    if (index < 0 || index >= VCATCH_ROWS) return 0;
    if (out != nullptr) *out = &kVCatchTable[index];
    return 1;
}

errmsg_t Processor_breakpoints::PrcVCatchSet(bool set, std::uint32_t mask) {
    if (romstall_address != 0) mask &= ~1u;
    std::uint32_t demcr = 0;
    if (errmsg_t e = MemReadWord(DEMCR, &demcr, true, nullptr)) return e;
    std::uint32_t value = demcr | DEMCR_TRCENA;
    for (int i = 0; i < VCATCH_ROWS; ++i) {
        if (!(mask & (1u << i))) continue;
        if (set)
            value |= kVCatchTable[i].demcr_bit;
        else
            value &= ~kVCatchTable[i].demcr_bit;
    }
    if (value != demcr) {
        if (errmsg_t e = MemWriteWord(DEMCR, value)) return e;
        if (errmsg_t e = MemFlush(nullptr)) return e;
    }
    std::uint32_t low = 0;
    for (int i = 0; i < VCATCH_ROWS; ++i)
        if (value & kVCatchTable[i].demcr_bit) low |= 1u << i;
    vcatch_mask = (vcatch_mask & 0xFFFF0000u) | low;
    reset_catch_armed = (value & 1u) != 0;
    return nullptr;
}

errmsg_t Processor_breakpoints::PBreakFpbInit(std::uint32_t reserved) {
    std::uint32_t ctrl = 0, remap = 0;
    if (errmsg_t e = MemReadWord(FP_CTRL, &ctrl, true, nullptr)) return e;
    fpb_rev = (ctrl >> 28) + 1;
    fpb_num_code = (ctrl >> 4) & 0xF;
    fpb_num_lit = (ctrl >> 8) & 0xF;
    if (errmsg_t e = MemReadWord(FP_REMAP, &remap, true, nullptr)) return e;
    hw_break_mask = (fpb_rev == 2 && (remap & 0x3A) == 0) ? 0xFFFFFFFEu : 0x1FFFFFFCu;
    if (errmsg_t e = MemWriteWord(FP_REMAP, 0)) return e;
    for (std::uint32_t i = 0; i < fpb_num_code + fpb_num_lit; ++i)
        if (errmsg_t e = MemWriteWord(FP_COMP0 + 4 * i, 0)) return e;
    if (errmsg_t e = MemWriteWord(FP_CTRL, 3)) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    fpb_ready = true;
    fpb_reserved = reserved;
    fpb_used = 0;
    return nullptr;
}

errmsg_t Processor_breakpoints::PWatchDwtInit(std::uint32_t reserved) {
    dwt_reserved = reserved;
    dwt_ready = false;
    dwt_used = 0;
    fpb_used = 0;
    std::uint32_t ctrl = 0;
    errmsg_t e = MemReadWord(DWT_CTRL, &ctrl, true, nullptr);
    if (e == nullptr) {
        mWatchNumComp = ctrl >> 28;
        e = MemWriteWord(DWT_CTRL, HasCycleCounter() ? 1 : 0);
    }
    if (e == nullptr) e = MemFlush(nullptr);
    dwt_ready = e == nullptr;
    return e;
}

void Processor_breakpoints::PBreakDiscover() {
    std::uint32_t fp = 0, dwt = 0;
    if (MemReadWord(FP_CTRL, &fp, true, nullptr) == nullptr) MemWriteWord(FP_CTRL, 2);
    const bool dwt_read = MemReadWord(DWT_CTRL, &dwt, true, nullptr) == nullptr;
    running_brk = running_watch = caps_c_flag = caps_count = 1;
    num_code_caps = static_cast<std::uint8_t>((fp >> 4) & 0xF);
    num_watch_caps = static_cast<std::uint8_t>(dwt >> 28);
    if (dwt_read) {
        MemWriteWord(DWT_CTRL, HasCycleCounter() ? 1 : 0);
        for (std::uint32_t i = 0; i < (dwt >> 28); ++i) MemWriteWord(DWT_FUNCTION0 + 16 * i, 0);
    }
    MemFlush(nullptr);
    PrcVCatchSet(false, ~vcatch_mask & 0xFF);
    PrcVCatchSet(true, vcatch_mask & 0xFF);
    vcatch_default = 0xFE;
}

errmsg_t Processor_breakpoints::PBreakSoftRestoreAll(bool lift) {
    for (bw_entry_t& entry : bw_table) {
        if (entry.kind != BW_SOFT_BREAK || entry.address == 0xFFFFFFFFu) continue;
        const std::uint16_t half = lift ? static_cast<std::uint16_t>(entry.saved) : BKPT_INSTRUCTION;
        if (errmsg_t e = MemWrite(entry.address, 1, 2, &half, true)) return e;
    }
    return nullptr;
}

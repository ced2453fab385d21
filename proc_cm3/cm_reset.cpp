// Resets of the Cortex-M core (VECTRESET or SYSRESETREQ) with the optional catch at the
// reset vector or a boot-ROM stall on a lent watchpoint, the vector-catch table and its
// DEMCR bits, clearing every interrupt line, and leaving the core as the user asked when
// the debug session closes.
#include "processor/processor_execution.h"

#if defined(PRC_RUN_MEMBERS) && defined(PRC_BW_TABLE)

#include <cstdio>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

constexpr std::uint32_t ICER0 = 0xE000E180;
constexpr std::uint32_t ICPR0 = 0xE000E280;
constexpr char kStallLabel[] = "Data watch for bootloader stall\n";

bool is_v8m(std::uint32_t part) { return part == 0xD20 || part == 0xD21; }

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

errmsg_t Processor_execution::PrcPostResetHandling(bool was_off, bool after_halt) {
    if (after_halt || !was_off) return nullptr;
    if (errmsg_t e = WriteDhcsr(C_DEBUGEN)) return e;
    return PrcVCatchSet(true, vcatch_mask);
}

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

errmsg_t Processor_execution::PrcResetExecution(bool system, bool halt, std::uint32_t stall_address, std::uint32_t,
                                                char* text) {
    PrcRegCacheReset(true);
    post_reset_state = 0;
    std::uint32_t dhcsr = 0, demcr = 0;
    errmsg_t error = MemReadWord(DHCSR, &dhcsr, true, nullptr);
    if (error == nullptr) error = MemReadWord(DEMCR, &demcr, true, nullptr);
    if (error == nullptr && is_v8m(cpuid) && system && (dhcsr & S_SDE)) secure_debug = true;

    if (error == nullptr) {
        if (stall_address != 0 && mRetaskedWatchId == 0 && system) {
            int id = 0;
            error = PrcBWSetRetaskingWatch(stall_address, &id, BW_WATCH_READ, kStallLabel);
            if (error == nullptr) {
                mRetaskedWatchId = id;
                error = MemWriteWord(DEMCR, (demcr | DEMCR_TRCENA) & ~VC_CORERESET);
                const bw_entry_t& entry = bw_table[id - 1];
                stub_log(stderr, "Nc: Retask %s %d at 0x%X %sto use for boot ROM stall\n",
                         PrcBWKindName(entry.kind), entry.resource_id, entry.address,
                         entry.resource_id == 0 ? "(unused) " : "");
            }
        } else if (!halt) {
            error = MemWriteWord(DEMCR, (demcr | DEMCR_TRCENA) & ~VC_CORERESET);
        } else {
            error = MemWriteWord(DEMCR, demcr | DEMCR_TRCENA | VC_CORERESET);
            if (error == nullptr && is_v8m(cpuid)) {
                const bool sde = (dhcsr & S_SDE) != 0;
                if (sde != secure_debug) stub_log(stderr, "Nc: processor is in %ssecure mode\n", sde ? "" : "non-");
                secure_debug = sde;
            }
            if (error == nullptr && !(dhcsr & C_DEBUGEN)) {
                error = WriteDhcsr(C_DEBUGEN);
                if (error == nullptr) error = PrcVCatchSet(true, vcatch_mask);
            }
            if (error == nullptr) {
                const bool now_halted = (dhcsr & S_HALT) != 0;
                const bool new_halt = now_halted && !(state_known && halted);
                state_known = true;
                halted = now_halted;
                if (new_halt && soft_break_count != 0) error = PBreakSoftRestoreAll(true);
                state_flags = halted ? FLAG_HALTED : 0;
                reset_seen = (dhcsr & S_RESET_ST) != 0;
                sleeping = (dhcsr & S_SLEEP) != 0;
                locked_up = (dhcsr & S_LOCKUP) != 0;
                debugen_was_off = !(dhcsr & C_DEBUGEN);
            }
        }
    }
    if (error == nullptr) error = MemFlush(nullptr);

    if (error == nullptr) {
        if (system) {
            std::uint8_t boot = 0;
            const bool applied = mEmu->EmuWireBootConfigGet(mEmu->probe_index, &boot) == nullptr &&
                                 mEmu->EmuWireBootConfigApply(mEmu->probe_index, true, nullptr) == nullptr;
            error = MemWriteWord(AIRCR, 0x05FA0004);
            if (error == nullptr) error = MemFlush(nullptr);
            const std::uint32_t wait_ms = stall_address != 0 ? (romstall_delay_ms != 0 ? romstall_delay_ms : 200) : 1;
            usleep(wait_ms * 1000u);
            if (applied) mEmu->EmuWireBootConfigApply(mEmu->probe_index, false, nullptr);
        } else if (core_reset_unsafe) {
            error = PRC_ERR_CORE_RESET_UNSAFE;
        } else {
            error = MemWriteWord(AIRCR, 0x05FA0001);
            if (error == nullptr) error = MemFlush(nullptr);
        }
    }

    if (error == nullptr && halt) {
        // C_HALT goes with the control bits: a core the reset-vector catch (or the stall
        // watch) has just stopped would otherwise be let go again by this write.
        error = WriteDhcsr(dhcsr | C_DEBUGEN | C_HALT);
        if (error == nullptr) error = PrcHaltWait(text);
        // The wait may have analysed the stop already (it does while a stall address is set).
        if (error == nullptr && stop_reason[0] == 0) {
            halted = true;
            error = PrcStopReason(text);
        }
    }
    run_mode = RUN_AFTER_RESET;
    if (error != nullptr) {
        last_reset = 0;
        return error;
    }
    last_reset = system ? 2 : 1;
    if (system) core_reset_unsafe = false;
    if (!halt) {
        // The reset let the core go: the halted picture is the core's own from now on
        // (a vector catch or stall watch may have stopped it again already).
        std::uint32_t now = 0;
        const bool read = MemReadWord(DHCSR, &now, true, nullptr) == nullptr;
        halted = read && (now & S_HALT) != 0;
        state_known = read;
        state_flags = halted ? FLAG_HALTED : 0;
    }
    if (halt || reset_catch_armed) PrcVCatchSet(true, vcatch_mask);
    return nullptr;
}

errmsg_t Processor_execution::PrcIrqDisableAll(bool flush) {
    const int words = (cpuid == 0xC20 || cpuid == 0xC60) ? 1 : 8;
    for (int i = 0; i < words; ++i)
        if (errmsg_t e = MemWriteWord(ICER0 + 4 * i, 0xFFFFFFFFu)) return e;
    for (int i = 0; i < words; ++i)
        if (errmsg_t e = MemWriteWord(ICPR0 + 4 * i, 0xFFFFFFFFu)) return e;
    if (!flush) return nullptr;
    if (errmsg_t e = MemFlush(nullptr)) {
        stub_log(stderr, "Nc: CMI_CPENDR programming failed - rc %s\n", e);
        return e;
    }
    return nullptr;
}

void Processor_execution::PrcCloseDebug() {
    if (!selected) return;
    std::uint32_t first = 0;
    const bool first_read = MemReadWord(DHCSR, &first, true, nullptr) == nullptr;
    if (first_read) WriteDhcsr(first & ~(C_STEP | C_MASKINTS));
    PBreakSoftRestoreAll(true);
    PrcBWClearId(0);
    PrcVCatchSet(false, 0xFF);

    errmsg_t e = nullptr;
    std::uint32_t clear = C_DEBUGEN | C_STEP | C_MASKINTS;
    switch (close_action) {
    case 1:
        e = PrcHalt(nullptr, nullptr, false);
        clear = C_STEP | C_MASKINTS;
        break;
    case 3:
        e = PrcResetExecution(false, false, 0, 0, nullptr);
        [[fallthrough]];
    case 2:
        // Called from the destructor: the run control of this layer, not an override.
        if (e == nullptr) e = Processor_execution::PrcStartExecution(false, false, 0xFFFFFFFFu, false);
        break;
    case 0:
        if (first_read && (first & S_HALT)) clear = C_STEP | C_MASKINTS;
        break;
    default: break;
    }
    std::uint32_t dhcsr = 0;
    if (e == nullptr) e = MemReadWord(DHCSR, &dhcsr, true, nullptr);
    if (e == nullptr) e = WriteDhcsr(dhcsr & ~clear);
    if (e != nullptr) stub_log(stderr, "Nc: error closing down debug session - %s\n", e);
}

#endif

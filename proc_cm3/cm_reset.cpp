// Resets of the Cortex-M core (VECTRESET or SYSRESETREQ) with the optional catch at the
// reset vector or a boot-ROM stall on a lent watchpoint, the vector-catch table and its
// DEMCR bits, clearing every interrupt line, and leaving the core as the user asked when
// the debug session closes.
#include "proc_cm3/cm_core.h"

#include <cstdio>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

// In both NVIC register banks a 1 bit acts on its interrupt line and a 0 bit leaves the line
// alone, so no read is needed before a write. Each word covers 32 lines.
constexpr std::uint32_t ICER0 = 0xE000E180;
constexpr std::uint32_t ICPR0 = 0xE000E280;
constexpr char kStallLabel[] = "Data watch for bootloader stall\n";

// Compares the bare part number, so cpuid must hold just that field and not the whole CPUID
// register.
bool is_v8m(std::uint32_t part) { return part == 0xD20 || part == 0xD21; }

// The row index is the bit number in a request mask and differs from the DEMCR bit: MPUERR is row
// 1, mask 0x2, but DEMCR bit 4. Reordering rows would change the meaning of every stored
// vcatch_mask.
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

// Does its work just once per reset, on the call made before the halt, and only if C_DEBUGEN was
// found off. Debug is enabled first because vector catches have no effect without it.
errmsg_t Cm_core::PrcPostResetHandling(Processor_execution& p, bool was_off, bool after_halt) const {
    if (after_halt || !was_off) return nullptr;
    if (errmsg_t e = p.WriteDhcsr(Processor_execution::C_DEBUGEN)) return e;
    return p.PrcVCatchSet(true, p.vcatch_mask);
}

// Index -1 yields the whole table and its row count, a valid index yields one row and 1, and any
// other index yields 0 with out left untouched. A null out asks for the count alone.
int Cm_core::PrcVCatchTable(Processor_breakpoints& p, int index, const vcatch_row_t** out) const {
    if (index == -1) {
        if (out != nullptr) *out = kVCatchTable;
        return Processor_breakpoints::VCATCH_ROWS;
    }
    if (index < 0 || index >= Processor_breakpoints::VCATCH_ROWS) return 0;
    if (out != nullptr) *out = &kVCatchTable[index];
    return 1;
}

errmsg_t Cm_core::PrcVCatchSet(Processor_breakpoints& p, bool set, std::uint32_t mask) const {
    // With a boot-ROM stall address set, the reset row is dropped from the request, so this call
    // neither sets nor clears the reset catch: mask 0x81 becomes 0x80.
    if (p.romstall_address != 0) mask &= ~1u;
    std::uint32_t demcr = 0;
    if (errmsg_t e = p.MemReadWord(Processor_breakpoints::DEMCR, &demcr, true, nullptr)) return e;
    // TRCENA is set even when catches are being cleared, so the watchpoint unit stays usable.
    std::uint32_t value = demcr | Processor_breakpoints::DEMCR_TRCENA;
    // Translates row bits to DEMCR bits. Setting mask 0x82 picks rows 1 and 7, which adds bits 4
    // and 10, or 0x410.
    for (int i = 0; i < Processor_breakpoints::VCATCH_ROWS; ++i) {
        if (!(mask & (1u << i))) continue;
        if (set)
            value |= kVCatchTable[i].demcr_bit;
        else
            value &= ~kVCatchTable[i].demcr_bit;
    }
    if (value != demcr) {
        if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::DEMCR, value)) return e;
        if (errmsg_t e = p.MemFlush(nullptr)) return e;
    }
    // The low half of vcatch_mask is rebuilt from the full DEMCR value, so it also shows catches
    // this request did not name. A value with 0x411 set gives rows 0, 1 and 7, or 0x83; the upper
    // 16 bits are kept.
    std::uint32_t low = 0;
    for (int i = 0; i < Processor_breakpoints::VCATCH_ROWS; ++i)
        if (value & kVCatchTable[i].demcr_bit) low |= 1u << i;
    p.vcatch_mask = (p.vcatch_mask & 0xFFFF0000u) | low;
    p.reset_catch_armed = (value & 1u) != 0;
    return nullptr;
}

// The first error is carried in one variable that skips the later steps, so the bookkeeping at the
// end still runs. The order matters: catch or stall watch first, then the reset request, then the
// wait for the halt.
errmsg_t Cm_core::PrcResetExecution(Processor_execution& p, bool system, bool halt, std::uint32_t stall_address,
                                    std::uint32_t, char* text) const {
    p.PrcRegCacheReset(true);
    // Lets the state decode treat the coming reset as a new one and run its post-reset handling
    // again.
    p.post_reset_state = 0;
    std::uint32_t dhcsr = 0, demcr = 0;
    errmsg_t error = p.MemReadWord(Processor_execution::DHCSR, &dhcsr, true, nullptr);
    if (error == nullptr) error = p.MemReadWord(Processor_execution::DEMCR, &demcr, true, nullptr);
    if (error == nullptr && is_v8m(p.cpuid) && system && (dhcsr & Processor_execution::S_SDE)) p.secure_debug = true;

    if (error == nullptr) {
        if (stall_address != 0 && p.mRetaskedWatchId == 0 && system) {
            int id = 0;
            error = p.PrcBWSetRetaskingWatch(stall_address, &id, BW_WATCH_READ, kStallLabel);
            if (error == nullptr) {
                p.mRetaskedWatchId = id;
                // The reset catch must be off here, or the core would stop at the reset vector and
                // never get to the boot ROM read that the watch waits for.
                error = p.MemWriteWord(Processor_execution::DEMCR, (demcr | Processor_execution::DEMCR_TRCENA) &
                                                                       ~Processor_execution::VC_CORERESET);
                // Ids count from 1, so id 1 is table slot 0.
                const bw_entry_t& entry = p.bw_table[id - 1];
                stub_log(stderr, "Nc: Retask %s %d at 0x%X %sto use for boot ROM stall\n", p.PrcBWKindName(entry.kind),
                         entry.resource_id, entry.address, entry.resource_id == 0 ? "(unused) " : "");
            }
        } else if (!halt) {
            error = p.MemWriteWord(Processor_execution::DEMCR,
                                   (demcr | Processor_execution::DEMCR_TRCENA) & ~Processor_execution::VC_CORERESET);
        } else {
            error = p.MemWriteWord(Processor_execution::DEMCR,
                                   demcr | Processor_execution::DEMCR_TRCENA | Processor_execution::VC_CORERESET);
            if (error == nullptr && is_v8m(p.cpuid)) {
                const bool sde = (dhcsr & Processor_execution::S_SDE) != 0;
                if (sde != p.secure_debug) stub_log(stderr, "Nc: processor is in %ssecure mode\n", sde ? "" : "non-");
                p.secure_debug = sde;
            }
            if (error == nullptr && !(dhcsr & Processor_execution::C_DEBUGEN)) {
                error = p.WriteDhcsr(Processor_execution::C_DEBUGEN);
                if (error == nullptr) error = p.PrcVCatchSet(true, p.vcatch_mask);
            }
            if (error == nullptr) {
                const bool now_halted = (dhcsr & Processor_execution::S_HALT) != 0;
                // Only a halt not known before takes the software breaks out of memory; doing this
                // on a core already known as halted would repeat the restore.
                const bool new_halt = now_halted && !(p.state_known && p.halted);
                p.state_known = true;
                p.halted = now_halted;
                if (new_halt && p.soft_break_count != 0) error = p.PBreakSoftRestoreAll(true);
                p.state_flags = p.halted ? Processor_execution::FLAG_HALTED : 0;
                p.reset_seen = (dhcsr & Processor_execution::S_RESET_ST) != 0;
                p.sleeping = (dhcsr & Processor_execution::S_SLEEP) != 0;
                p.locked_up = (dhcsr & Processor_execution::S_LOCKUP) != 0;
                p.debugen_was_off = !(dhcsr & Processor_execution::C_DEBUGEN);
            }
        }
    }
    // Pushes out the queued catch setup, so a failure there shows up before any reset is
    // requested.
    if (error == nullptr) error = p.MemFlush(nullptr);

    if (error == nullptr) {
        if (system) {
            std::uint8_t boot = 0;
            // The boot configuration is applied only if it could be read, and the result is kept
            // so that it is undone after the reset only where it was applied.
            const bool applied = p.mEmu->EmuWireBootConfigGet(p.mEmu->probe_index, &boot) == nullptr &&
                                 p.mEmu->EmuWireBootConfigApply(p.mEmu->probe_index, true, nullptr) == nullptr;
            // The upper half, 0x05FA, is the key without which AIRCR ignores the write; bit 2 is
            // SYSRESETREQ.
            error = p.MemWriteWord(Processor_execution::AIRCR, 0x05FA0004);
            if (error == nullptr) error = p.MemFlush(nullptr);
            // A stall address gives the boot ROM time to reach the watch: a delay of 0 means 200
            // ms, 350 means 350 ms. Without one the wait is 1 ms.
            const std::uint32_t wait_ms = stall_address != 0 ? (p.romstall_delay_ms != 0 ? p.romstall_delay_ms : 200)
                                                             : 1;
            usleep(wait_ms * 1000u);
            if (applied) p.mEmu->EmuWireBootConfigApply(p.mEmu->probe_index, false, nullptr);
        } else if (p.core_reset_unsafe) {
            error = PRC_ERR_CORE_RESET_UNSAFE;
        } else {
            // Bit 0 is VECTRESET, which resets the core but not the rest of the chip. It is
            // refused while core_reset_unsafe is set, and a successful system reset lifts that.
            error = p.MemWriteWord(Processor_execution::AIRCR, 0x05FA0001);
            if (error == nullptr) error = p.MemFlush(nullptr);
        }
    }

    if (error == nullptr && halt) {
        // C_HALT goes with the control bits: a core the reset-vector catch (or the stall
        // watch) has just stopped would otherwise be let go again by this write.
        error = p.WriteDhcsr(dhcsr | Processor_execution::C_DEBUGEN | Processor_execution::C_HALT);
        if (error == nullptr) error = p.PrcHaltWait(text);
        // The wait may have analysed the stop already (it does while a stall address is set).
        if (error == nullptr && p.stop_reason[0] == 0) {
            p.halted = true;
            error = p.PrcStopReason(text);
        }
    }
    p.run_mode = Processor_execution::RUN_AFTER_RESET;
    if (error != nullptr) {
        // last_reset is 0 after a failure, 1 after a core reset and 2 after a system reset.
        p.last_reset = 0;
        return error;
    }
    p.last_reset = system ? 2 : 1;
    if (system) p.core_reset_unsafe = false;
    if (!halt) {
        // The reset let the core go: the halted picture is the core's own from now on
        // (a vector catch or stall watch may have stopped it again already).
        std::uint32_t now = 0;
        const bool read = p.MemReadWord(Processor_execution::DHCSR, &now, true, nullptr) == nullptr;
        p.halted = read && (now & Processor_execution::S_HALT) != 0;
        // If the read fails, the state counts as unknown and the next decode starts afresh.
        p.state_known = read;
        p.state_flags = p.halted ? Processor_execution::FLAG_HALTED : 0;
    }
    // A reset without halt took the reset catch out above, while vcatch_mask still holds it; this
    // puts it back unless a stall address is set.
    if (halt || p.reset_catch_armed) p.PrcVCatchSet(true, p.vcatch_mask);
    // The break/watch table outlives the reset: units the reset cleared are armed again.
    if (errmsg_t rearm_error = BwRearmAfterReset(p))
        stub_log(stderr, "Nc: held break- and watchpoints could not be set again - %s\n", rearm_error);
    return nullptr;
}

// Disables all lines before clearing their pending bits, so a request arriving between the two
// loops cannot be taken.
errmsg_t Cm_core::PrcIrqDisableAll(Processor_execution& p, bool flush) const {
    const int words = (p.cpuid == 0xC20 || p.cpuid == 0xC60) ? 1 : 8;
    for (int i = 0; i < words; ++i)
        if (errmsg_t e = p.MemWriteWord(ICER0 + 4 * i, 0xFFFFFFFFu)) return e;
    for (int i = 0; i < words; ++i)
        if (errmsg_t e = p.MemWriteWord(ICPR0 + 4 * i, 0xFFFFFFFFu)) return e;
    // Without a flush the writes may still be queued, so success here does not yet mean they
    // reached the core.
    if (!flush) return nullptr;
    if (errmsg_t e = p.MemFlush(nullptr)) {
        stub_log(stderr, "Nc: CMI_CPENDR programming failed - rc %s\n", e);
        return e;
    }
    return nullptr;
}

// The clean-up steps run regardless of each other's errors. Breaks come out before the core is
// released, because a BKPT left in memory would hit a core with no debugger attached.
void Cm_core::PrcCloseDebug(Processor_execution& p) const {
    if (!p.selected) return;
    std::uint32_t first = 0;
    const bool first_read = p.MemReadWord(Processor_execution::DHCSR, &first, true, nullptr) == nullptr;
    if (first_read) p.WriteDhcsr(first & ~(Processor_execution::C_STEP | Processor_execution::C_MASKINTS));
    p.PBreakSoftRestoreAll(true);
    p.PrcBWClearId(0);
    p.PrcVCatchSet(false, 0xFF);

    errmsg_t e = nullptr;
    // By default C_DEBUGEN goes too, which lets a halted core run. The cases that must leave it
    // stopped take that bit out of the set.
    std::uint32_t clear = Processor_execution::C_DEBUGEN | Processor_execution::C_STEP |
                          Processor_execution::C_MASKINTS;
    switch (p.close_action) {
    case 1:
        e = p.PrcHalt(nullptr, nullptr, false);
        clear = Processor_execution::C_STEP | Processor_execution::C_MASKINTS;
        break;
    // A failed reset skips the start that follows, and its error is logged at the end.
    case 3: e = p.PrcResetExecution(false, false, 0, 0, nullptr); [[fallthrough]];
    case 2:
        // Called from the destructor: the run control of this layer, not an override.
        if (e == nullptr) e = p.Processor_execution::PrcStartExecution(false, false, 0xFFFFFFFFu, false);
        break;
    case 0:
        // A core found halted stays halted, so debug must remain enabled.
        if (first_read && (first & Processor_execution::S_HALT))
            clear = Processor_execution::C_STEP | Processor_execution::C_MASKINTS;
        break;
    default: break;
    }
    std::uint32_t dhcsr = 0;
    // Read again, because the chosen action may have changed the control bits since the first
    // read.
    if (e == nullptr) e = p.MemReadWord(Processor_execution::DHCSR, &dhcsr, true, nullptr);
    if (e == nullptr) e = p.WriteDhcsr(dhcsr & ~clear);
    if (e != nullptr) stub_log(stderr, "Nc: error closing down debug session - %s\n", e);
}

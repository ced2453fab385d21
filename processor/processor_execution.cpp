// Run control of the processor chain: the DHCSR decode that keeps the run-state picture,
// halting and waiting for a halt, starting and stepping, core and system resets with the
// reset-vector catch, the handling after a reset, the memory-work polling while the core
// runs, and the close of the debug session.
#include "processor/processor_execution.h"

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "gdb_stub_exe/stub_log.h"

namespace {

const char* const kCauseNames[] = {"VectorCatch", "Breakpoint", "Watchpoint", "EDBGRQ", "Halt", "Unknown"};
// DFSR bit of each cause, in test order.
const std::uint32_t kCauseBits[] = {1u << 3, 1u << 1, 1u << 2, 1u << 4, 1u << 0};

const char* condition_name(int condition) {
    switch (condition) {
    case 1: return "locked-up";
    case 2: return "in-reset";
    case 3: return "sleeping";
    case 4: return "stalled";
    default: return "";
    }
}

void sleep_ms(unsigned ms) { usleep(ms * 1000u); }

}  // namespace

namespace {

errmsg_t debug_entry_poll(Mem_ap* processor, void*, std::uint8_t* wants_process) {
    auto* self = static_cast<Processor_execution*>(processor);
    self->read_cache.Reset();
    if (errmsg_t e = self->MemReadWord(Processor_execution::DHCSR, &self->entry_dhcsr, false, nullptr)) {
        self->PrcStateLost(self->entry_out_halted);
        return e;
    }
    *wants_process = 1;
    return nullptr;
}

errmsg_t debug_entry_process(Mem_ap* processor, void*, bool*) {
    auto* self = static_cast<Processor_execution*>(processor);
    if (self->entry_done) return nullptr;
    self->entry_done = true;
    return self->PrcStateDecode(self->entry_dhcsr, self->entry_out_halted, self->entry_text, false,
                                self->entry_halt_if_stuck);
}

}  // namespace

Processor_execution::Processor_execution(Emu_if* emu, const Gdb_remote* config) : Processor_memory(emu, config) {
    PrcDebugEntryMonitorInit();
}

void Processor_execution::PrcDebugEntryMonitorInit() {
    monitors.Add("debug entry monitor", 10, debug_entry_poll, debug_entry_process, nullptr);
}

Processor_execution::~Processor_execution() { PrcCloseDebug(); }

errmsg_t Processor_execution::ReadDhcsr(std::uint32_t* value) { return MemReadWord(DHCSR, value, true, nullptr); }

errmsg_t Processor_execution::WriteDhcsr(std::uint32_t low) {
    if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | (low & 0xFFFF))) return e;
    return MemFlush(nullptr);
}

void Processor_execution::PrcStateLost(std::uint8_t* out_halted) {
    state_known = false;
    state_flags = FLAG_LOST;
    PrcNoteCondition(5, run_mode == RUN_STEPPING);
    if (out_halted != nullptr && stop_kind == 5) *out_halted = 1;
}

errmsg_t Processor_execution::PrcStateRead(std::uint8_t* out_halted, char* text, bool quick, bool halt_if_stuck) {
    std::uint32_t dhcsr = 0;
    errmsg_t e = MemReadWord(DHCSR, &dhcsr, false, nullptr);
    if (e == nullptr) e = MemFlush(nullptr);
    if (e != nullptr) {
        PrcStateLost(out_halted);
        return e;
    }
    return PrcStateDecode(dhcsr, out_halted, text, quick, halt_if_stuck);
}

errmsg_t Processor_execution::PrcStateDecode(std::uint32_t dhcsr, std::uint8_t* out_halted, char* text, bool quick,
                                             bool halt_if_stuck) {
    errmsg_t error = nullptr;
    int condition = 0;
    dhcsr_last = dhcsr;
    if (cpuid == 0xD20 || cpuid == 0xD21) {
        const bool sde = (dhcsr & S_SDE) != 0;
        if (sde != secure_debug) stub_log(stderr, "Nc: processor is in %ssecure mode\n", sde ? "" : "non-");
        secure_debug = sde;
    }
    if (!(dhcsr & C_DEBUGEN)) {
        error = WriteDhcsr(C_DEBUGEN);
        if (error == nullptr) error = PrcVCatchSet(true, vcatch_mask);
    }
    const bool now_halted = (dhcsr & S_HALT) != 0;
    if (error == nullptr) {
        if (!state_known || !halted) {
            const bool new_halt = now_halted && !(state_known && halted);
            state_known = true;
            halted = now_halted;
            if (new_halt && soft_break_count != 0) error = PBreakSoftRestoreAll(true);
        } else {
            halted = now_halted;
        }
        state_flags = halted ? FLAG_HALTED : 0;
        reset_seen = (dhcsr & S_RESET_ST) != 0;
        sleeping = (dhcsr & S_SLEEP) != 0;
        locked_up = (dhcsr & S_LOCKUP) != 0;
        debugen_was_off = !(dhcsr & C_DEBUGEN);
    }
    if (out_halted != nullptr) *out_halted = halted ? 1 : 0;
    if (reset_seen || !halted) {
        std::uint32_t again = dhcsr;
        if (errmsg_t e = ReadDhcsr(&again)) {
            stub_log(stderr, "Nc: state - running or following reset request - re-read of state failed - rc %s\n", e);
            again = dhcsr;
        }
        if (reset_seen) {
            state_flags |= FLAG_WAS_RESET;
            if (again & S_RESET_ST) {
                state_flags |= FLAG_IN_RESET;
                condition = 2;
            }
            if (locked_up) {
                state_flags |= FLAG_LOCKED;
                if (condition == 0) condition = 1;
            }
        } else if (locked_up) {
            state_flags |= FLAG_LOCKED;
            condition = 1;
        }
        if ((condition == 1 || condition == 2) && !halted && halt_if_stuck && error == nullptr)
            error = WriteDhcsr(C_DEBUGEN | C_HALT);
        dhcsr = again;
    }
    if (error == nullptr && !halted && !(dhcsr & S_RETIRE_ST)) {
        bool retired = false;
        for (int i = 0; i < 8 && !retired; ++i) {
            std::uint32_t v = 0;
            if (ReadDhcsr(&v) == nullptr && (v & S_RETIRE_ST)) retired = true;
        }
        if (!retired) state_flags |= FLAG_STALLED;
    }
    if (sleeping) {
        state_flags |= FLAG_SLEEPING;
        if (condition == 0) condition = 3;
    }
    if (state_flags & FLAG_STALLED) condition = 4;
    PrcNoteCondition(condition, run_mode == RUN_STEPPING);

    if (error == nullptr) {
        if (reset_seen) {
            if (post_reset_state == 0) {
                error = PrcPostResetHandling(debugen_was_off, false);
                post_reset_state = halted ? 2 : 1;
            } else if (post_reset_state == 1 && halted) {
                error = PrcPostResetHandling(debugen_was_off, true);
                post_reset_state = 2;
            }
        } else if (post_reset_state == 1 && halted) {
            error = PrcPostResetHandling(debugen_was_off, true);
            post_reset_state = 2;
        } else {
            post_reset_state = 0;
        }
    }
    if (error == nullptr && !quick && halted && stop_reason[0] == 0) error = PrcStopReason(nullptr);
    if (error == nullptr && !quick && endianness == 0) {
        std::uint32_t aircr = 0;
        errmsg_t e = MemReadWord(AIRCR, &aircr, true, nullptr);
        if (e != nullptr) e = MemReadWord(AIRCR, &aircr, true, nullptr);
        if (e != nullptr) {
            if (text != nullptr) PrcStateText(text);
            return e;
        }
        endianness = (aircr & (1u << 15)) ? 1 : 2;
    }
    if (error != nullptr) {
        if (condition >= 1 && condition <= 4)
            stub_log(stderr, "Nc: failed to use debug bus when CPU is %s - %s\n", condition_name(condition), error);
        return error;
    }
    if (text != nullptr) PrcStateText(text);
    return nullptr;
}

void Processor_execution::PrcStateText(char* text) {
    std::string s = state_known ? (halted ? "Stopped: " : "Running: ") : "Unknown: ";
    if (state_flags & FLAG_LOCKED) s += "Locked-up, ";
    if (state_flags & FLAG_STALLED) s += "Stalled, ";
    if (state_flags & FLAG_SLEEPING) s += "Sleeping, ";
    if (state_flags & FLAG_IN_RESET) s += "In-reset, ";
    s.resize(s.size() - 2);
    if (state_flags & 0xFF00) {
        s += " (Was ";
        if (state_flags & FLAG_WAS_POWER_ON)
            s += "Power-on-Reset, ";
        else if (state_flags & FLAG_WAS_RESET)
            s += "Reset, ";
        if (state_flags & FLAG_WAS_LOCKED) s += "Locked-up, ";
        if (state_flags & FLAG_WAS_STALLED) s += "Stalled, ";
        if (state_flags & FLAG_WAS_SLEEPING) s += "Sleeping, ";
        if (state_flags & FLAG_WAS_RUNNING) s += "Running, ";
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.replace(s.size() - 2, 2, ")");
    }
    if (state_flags & FLAG_WAS_RESET) {
        // The chip layer may know why the part reset; the processor's own answer is empty.
        char cause[64] = "";
        if (PrcStateGetResetCause(cause, sizeof cause) == nullptr && cause[0] != 0)
            s += std::string(" [Reset from ") + cause + "]";
    }
    std::snprintf(text, 128, "%s", s.c_str());
}

errmsg_t Processor_execution::PrcHalt(std::uint8_t* out_halted, char* text, bool snap_stall) {
    std::uint8_t h = 0;
    if (errmsg_t e = PrcStateRead(&h, nullptr, true, true)) {
        stop_kind = 5;
        return e;
    }
    if (!h) {
        const bool stalled = (state_flags & FLAG_STALLED) != 0;
        if (errmsg_t e = WriteDhcsr(C_DEBUGEN | C_HALT | (stalled && snap_stall ? C_SNAPSTALL : 0))) return e;
        std::uint32_t history = FLAG_WAS_RUNNING | ((state_flags & (FLAG_SLEEPING | FLAG_LOCKED | FLAG_IN_RESET)) << 4) |
                                (reset_seen ? FLAG_WAS_RESET : 0);
        for (int i = 0; i < HALT_READS && !h; ++i) {
            if (errmsg_t e = PrcStateRead(&h, nullptr, true, true)) return e;
            history |= ((state_flags & (FLAG_SLEEPING | FLAG_LOCKED | FLAG_IN_RESET)) << 4) |
                       (reset_seen ? FLAG_WAS_RESET : 0);
        }
        if (!h) {
            if (message_callback != nullptr) message_callback("Cannot halt processor", 0);
            return PRC_ERR_CANNOT_HALT;
        }
        state_flags |= history;
    }
    if (out_halted != nullptr) *out_halted = 1;
    if (text != nullptr) PrcStateText(text);
    return nullptr;
}

errmsg_t Processor_execution::PrcHaltWait(char* text) {
    std::uint8_t h = 0;
    errmsg_t e = nullptr;
    for (int i = 0; i < 20; ++i) {
        e = PrcStateRead(&h, text, romstall_address == 0, true);
        if (e == nullptr) break;
        sleep_ms(25);
    }
    if (e != nullptr) return e;
    if (h) return nullptr;
    std::uint32_t history = FLAG_WAS_RUNNING;
    bool reset_noted = false;
    const int limit = mRetaskedWatchId != 0 ? HALT_WAIT_LIMIT_STALL : HALT_WAIT_LIMIT;
    int sum = 0;
    for (int i = 0; !h && sum <= limit; ++i) {
        if (errmsg_t e2 = PrcStateRead(&h, nullptr, true, true)) return e2;
        history |= ((state_flags & (FLAG_SLEEPING | FLAG_LOCKED | FLAG_IN_RESET)) << 4) |
                   (reset_seen ? FLAG_WAS_RESET : 0);
        if (h) break;
        if (locked_up) {
            PrcNoteCondition(1, run_mode == RUN_STEPPING);
            WriteDhcsr(C_DEBUGEN | C_HALT);
        } else if (state_flags & FLAG_STALLED) {
            PrcNoteCondition(4, run_mode == RUN_STEPPING);
            break;
        } else if (i >= 5000 && run_mode == RUN_STEPPING) {
            WriteDhcsr(C_DEBUGEN | C_HALT);
        } else {
            if ((state_flags & FLAG_IN_RESET) && !reset_noted) {
                reset_noted = true;
                PrcNoteCondition(2, run_mode == RUN_STEPPING);
            }
            if (i < 60000) {
                sched_yield();
                sum += 2;
                if (i == 1000) stub_log(stderr, "Nc: Waiting for target to stop...\n");
            } else if (i < 600000) {
                sleep_ms(1);
                sum += 3;
            } else {
                sleep_ms(100);
                sum += 102;
            }
        }
    }
    state_flags |= history;
    if (h) {
        if (text != nullptr) PrcStateText(text);
        return nullptr;
    }
    stub_log(stderr, "Wc: Warning - processor did not halt - gave up waiting\n");
    if (text != nullptr) PrcStateText(text);
    return PRC_ERR_CANNOT_HALT;
}

errmsg_t Processor_execution::PrcStopReason(char* text) {
    last_break_id = 0;
    std::uint32_t dfsr = 0;
    if (MemReadWord(DFSR, &dfsr, true, nullptr) != nullptr) dfsr = 0;
    if (dfsr != 0) {
        if (errmsg_t e = MemWriteWord(DFSR, dfsr)) return e;
        if (errmsg_t e = MemFlush(nullptr)) return e;
    }
    int cause = 5;
    if (halt_requested) {
        if (dfsr & kCauseBits[4]) cause = 4;
    } else {
        for (int i = 0; i < 5; ++i)
            if (dfsr & kCauseBits[i]) {
                cause = i;
                break;
            }
    }
    static const int kinds[] = {1, 2, 3, 2, 5, 6};
    std::string reason = kCauseNames[cause];
    stop_kind = kinds[cause];
    if (cause == 4 && run_mode == RUN_STEPPING) {
        reason = "Step";
        stop_kind = 7;
    }
    std::string further;
    for (int i = cause + 1; i < 4; ++i)
        if (dfsr & kCauseBits[i]) further += std::string(kCauseNames[i]) + ",";
    if (!further.empty()) {
        further.back() = ')';
        reason += " (" + further;
    }
    std::snprintf(stop_reason, sizeof stop_reason, "%s", reason.c_str());
    if (text != nullptr) PrcStateText(text);
    return nullptr;
}

errmsg_t Processor_execution::PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read) {
    std::uint8_t h = halted ? 1 : 0;
    if (!state_read)
        if (errmsg_t e = PrcStateRead(&h, nullptr, true, true)) return e;
    if (!h) {
        if (step) return PrcHalt(nullptr, nullptr, false);
        last_condition = 0;
        return wait ? PrcHaltWait(nullptr) : nullptr;
    }
    if (pc != 0xFFFFFFFFu)
        if (errmsg_t e = PrcRegWrite(REG_PC, pc)) return e;
    run_mode = RUN_HALTED;
    if (soft_break_count != 0)
        if (errmsg_t e = PBreakSoftRestoreAll(false)) return e;
    const errmsg_t reg_error = PrcRegCacheReset(false);
    CacheFlush(6);
    if (reg_error == nullptr) MemWriteWord(DFSR, 0x1F);
    const char* what = step ? "step" : "start";
    const std::uint32_t first = step ? 0x000B : 0x0003;
    const std::uint32_t second = step ? 0x000D : 0x0001;
    if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | first)) {
        stub_log(stderr, "Nc: %s processor - failed to write 0x%X to DHCSR - %s\n", what, DHCSR_KEY | first, e);
        return e;
    }
    if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | second)) {
        stub_log(stderr, "Nc: %s processor - failed to rewrite DHCSR with 0x%X after 0x%X - %s\n", what,
                 DHCSR_KEY | second, DHCSR_KEY | first, e);
        return e;
    }
    if (errmsg_t e = MemFlush(nullptr)) return e;
    state_known = false;
    last_condition = 0;
    stop_reason[0] = 0;
    if (step) {
        run_mode = RUN_STEPPING;
        errmsg_t result = wait ? PrcHaltWait(nullptr) : nullptr;
        WriteDhcsr(C_DEBUGEN | C_HALT);
        return result;
    }
    run_mode = RUN_RUNNING;
    return wait ? PrcHaltWait(nullptr) : nullptr;
}

errmsg_t Processor_execution::PrcResetExecution(bool system, bool halt, std::uint32_t stall_address, std::uint32_t,
                                                char* text) {
    PrcRegCacheReset(true);
    post_reset_state = 0;
    errmsg_t error = nullptr;
    std::uint32_t dhcsr = 0, demcr = 0;
    error = MemReadWord(DHCSR, &dhcsr, true, nullptr);
    if (error == nullptr) error = MemReadWord(DEMCR, &demcr, true, nullptr);
    if (error == nullptr) {
        if ((cpuid == 0xD20 || cpuid == 0xD21) && system && (dhcsr & S_SDE)) secure_debug = true;
        if (!halt || (stall_address != 0 && system)) {
            error = MemWriteWord(DEMCR, (demcr | DEMCR_TRCENA) & ~VC_CORERESET);
        } else {
            error = MemWriteWord(DEMCR, demcr | DEMCR_TRCENA | VC_CORERESET);
            if (error == nullptr && (cpuid == 0xD20 || cpuid == 0xD21)) {
                const bool sde = (dhcsr & S_SDE) != 0;
                if (sde != secure_debug) stub_log(stderr, "Nc: processor is in %ssecure mode\n", sde ? "" : "non-");
                secure_debug = sde;
            }
            if (error == nullptr && !(dhcsr & C_DEBUGEN)) {
                error = WriteDhcsr(C_DEBUGEN);
                if (error == nullptr) error = PrcVCatchSet(true, vcatch_mask);
            }
            if (error == nullptr) {
                halted = (dhcsr & S_HALT) != 0;
                state_known = true;
                state_flags = halted ? FLAG_HALTED : 0;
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
            sleep_ms(stall_address != 0 ? (romstall_delay_ms != 0 ? romstall_delay_ms : 200) : 1);
            if (applied) mEmu->EmuWireBootConfigApply(mEmu->probe_index, false, nullptr);
        } else if (core_reset_unsafe) {
            error = PRC_ERR_CORE_RESET_UNSAFE;
        } else {
            error = MemWriteWord(AIRCR, 0x05FA0001);
            if (error == nullptr) error = MemFlush(nullptr);
        }
    }
    if (error == nullptr && halt) {
        // C_HALT goes with it: writing it clear would take a core that the reset-vector
        // catch has just stopped out of debug state again.
        error = WriteDhcsr((dhcsr & 0xFFFF) | C_DEBUGEN | C_HALT);
        if (error == nullptr) error = PrcHaltWait(text);
        if (error == nullptr) error = PrcStopReason(text);
    }
    run_mode = RUN_AFTER_RESET;
    if (error != nullptr) {
        last_reset = 0;
        return error;
    }
    last_reset = system ? 2 : 1;
    if (system) core_reset_unsafe = false;
    if (halt || reset_catch_armed) PrcVCatchSet(true, vcatch_mask);
    return nullptr;
}

errmsg_t Processor_execution::PrcPostResetHandling(bool was_off, bool after_halt) {
    if (after_halt || !was_off) return nullptr;
    if (errmsg_t e = WriteDhcsr(C_DEBUGEN)) return e;
    return PrcVCatchSet(true, vcatch_mask);
}

errmsg_t Processor_execution::PrcMemWorkPoll(std::uint8_t* out_halted, char* text, bool halt_if_stuck) {
    entry_out_halted = out_halted;
    entry_text = text;
    entry_halt_if_stuck = halt_if_stuck;
    entry_done = false;
    errmsg_t e = nullptr;
    while (selected) {
        if (fast_poll_count > 0) --fast_poll_count;
        bool finished = false;
        e = monitors.Run(this, &finished);
        if (e != nullptr || entry_done || finished) break;
        bool more = false;
        for (std::size_t i = 0; i < monitors.Size(); ++i) more = more || monitors.At(i).wants_process != 0;
        if (!more) break;
    }
    return e;
}

void Processor_execution::PrcCloseDebug() {
    if (!selected) return;
    std::uint32_t first = 0;
    const bool first_read = ReadDhcsr(&first) == nullptr;
    if (first_read) WriteDhcsr(first & ~(C_STEP | C_MASKINTS));
    if (soft_break_count != 0) PBreakSoftRestoreAll(true);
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
        if (e == nullptr) e = Processor_execution::PrcStartExecution(false, false, 0xFFFFFFFFu, false);
        break;
    case 0:
        if (first_read && (first & S_HALT)) clear = C_STEP | C_MASKINTS;
        break;
    default: break;
    }
    std::uint32_t dhcsr = 0;
    if (e == nullptr) e = ReadDhcsr(&dhcsr);
    if (e == nullptr) e = WriteDhcsr(dhcsr & 0xFFFF & ~clear);
    if (e != nullptr) stub_log(stderr, "Nc: error closing down debug session - %s\n", e);
}

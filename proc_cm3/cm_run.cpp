// The Cortex-M run state and its changes: the DHCSR decode behind every state read, the
// start and step with the step off a breakpoint that the core stopped on, the BKPT
// write-back before the core runs, and masking interrupts for code the debugger starts.
#include "processor/processor_execution.h"

#if defined(PRC_RUN_MEMBERS) && defined(PRC_BW_TABLE)

#include <cstdio>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

constexpr std::uint32_t kCurrentPc = 0xFFFFFFFFu;
constexpr char kRestoreFailed[] = "Failed to restore after step-off";

}  // namespace

namespace {

const char* condition_name(int condition) {
    switch (condition) {
    case 1: return "locked-up";
    case 2: return "in-reset";
    case 3: return "sleeping";
    case 4: return "stalled";
    default: return "";
    }
}

// The debug-entry monitor: its poll only queues the DHCSR read, so that the monitors'
// shared flush completes it; its process step decodes the value once per poll.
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

void Processor_execution::PrcStateLost(std::uint8_t* out_halted) {
    state_known = false;
    state_flags = FLAG_LOST;
    PrcNoteCondition(5, run_mode == RUN_STEPPING);
    if (out_halted != nullptr && stop_kind == 5) *out_halted = 1;
}

errmsg_t Processor_execution::PrcStateRead(std::uint8_t* out_halted, char* text, bool quick, bool halt_if_stuck) {
    std::uint32_t dhcsr = 0;
    // A read the probe link lost is read again once the link is back in step.
    errmsg_t e = emu_link_retry(mEmu, [&]() -> errmsg_t {
        if (errmsg_t e = MemReadWord(DHCSR, &dhcsr, false, nullptr)) return e;
        return MemFlush(nullptr);
    });
    if (e != nullptr) {
        PrcStateLost(out_halted);
        return e;
    }
    return PrcStateDecode(dhcsr, out_halted, text, quick, halt_if_stuck);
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
        usleep(25 * 1000);
    }
    if (e != nullptr) return e;
    if (h) return nullptr;
    std::uint32_t history = FLAG_WAS_RUNNING | ((state_flags & (FLAG_SLEEPING | FLAG_LOCKED | FLAG_IN_RESET)) << 4) |
                            (reset_seen ? FLAG_WAS_RESET : 0);
    bool reset_noted = false;
    // Each yielding round adds 2 to the weighted sum, so the wait gives up after about 2500
    // polls (1500 with a stall watch armed): the 1 ms and 100 ms sleep branches below, meant
    // for rounds 60000 and 600000, are never reached. Kept as the tools have always timed it.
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
                usleep(1000);
                sum += 3;
            } else {
                usleep(100 * 1000);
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

void Processor_execution::PrcDebugEntryMonitorInit() {
    monitors.Add("debug entry monitor", 10, debug_entry_poll, debug_entry_process, nullptr);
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
    if (error == nullptr) {
        const bool now_halted = (dhcsr & S_HALT) != 0;
        if (!state_known || !halted) {
            const bool new_halt = now_halted && !(state_known && halted);
            state_known = true;
            halted = now_halted;
            // Software breaks live in memory only while the core runs.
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
        // S_RESET_ST and S_RETIRE_ST clear on read: the second value tells what holds now.
        std::uint32_t again = dhcsr;
        if (errmsg_t e = MemReadWord(DHCSR, &again, true, nullptr)) {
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
        dhcsr = again | (dhcsr & S_RETIRE_ST);
    }
    // Stalled: running, not asleep (a sleeping core retires nothing by design), and no
    // instruction retired across up to eight more reads in two rounds.
    if (error == nullptr && !halted && !sleeping && !(dhcsr & S_RETIRE_ST)) {
        bool retired = false;
        for (int round = 0; round < 2 && !retired; ++round) {
            std::uint32_t v = 0;
            bool read_ok = false;
            for (int i = 0; i < 4 && !retired; ++i) {
                read_ok = MemReadWord(DHCSR, &v, true, nullptr) == nullptr;
                retired = read_ok && (v & S_RETIRE_ST) != 0;
            }
            if (!retired && read_ok && (v & S_HALT)) return PrcStateRead(out_halted, text, quick, halt_if_stuck);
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
    if (error == nullptr && !quick && halted && stop_reason[0] == 0) {
        error = PrcStopReason(text);
        if (error == nullptr && (!halted || !state_known)) {
            // Resumed after a semihosting request (the start leaves the state to be read
            // again): the caller sees a running core, not the stop it has just served.
            if (out_halted != nullptr) *out_halted = 0;
            return nullptr;
        }
    }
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

void Processor_execution::PrcBWForget(int id) {
    if (last_break_id == id) last_break_id = 0;
}

errmsg_t Processor_execution::PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read) {
    std::uint8_t h = halted ? 1 : 0;
    if (!state_read)
        if (errmsg_t e = PrcStateRead(&h, nullptr, true, true)) return e;
    if (!h) {
        // A running core: a step request only stops it.
        if (step) return PrcHalt(nullptr, nullptr, false);
        last_condition = 0;
        return wait ? PrcHaltWait(nullptr) : nullptr;
    }
    if (pc == kCurrentPc) {
        reg_frame_t frame{};
        if (errmsg_t e = PrcRegGetFrame(&frame)) return e;
        pc = frame.pc;
    } else if (errmsg_t e = PrcRegWrite(0, REG_PC, REG_PC, &pc, true, nullptr)) {
        return e;
    }
    run_mode = RUN_HALTED;

    // Step off the break the core stopped on: take it out, step over it, put it back.
    if (last_break_id >= 1 && last_break_id <= BW_ENTRIES) {
        bw_entry_t& entry = bw_table[last_break_id - 1];
        if ((entry.kind == BW_SOFT_BREAK || entry.kind == BW_HARD_BREAK) && entry.address == (pc & ~1u)) {
            last_break_id = 0;
            const std::uint32_t address = entry.address;
            errmsg_t e = entry.kind == BW_SOFT_BREAK
                             ? PBreakSoftClear(entry.resource_id, address, entry.saved, entry.length, false)
                             : PBreakHardClear(entry.resource_id, address);
            entry.address = kCurrentPc;
            const errmsg_t step_error = e != nullptr ? e : PrcStartExecution(true, true, pc, true);
            int id = 0;
            errmsg_t set_error = entry.kind == BW_SOFT_BREAK
                                     ? PBreakSoftSet(address, &id, entry.length, &entry.saved, false)
                                     : PBreakHardSet(address, &id);
            if (set_error == nullptr) {
                entry.address = address;
                if (id != 0) entry.resource_id = id;
            } else {
                std::snprintf(entry.label, sizeof entry.label, "%s", kRestoreFailed);
            }
            if (step_error != nullptr) return step_error;
            if (set_error != nullptr) return set_error;
            if (step) return nullptr;
            run_mode = RUN_HALTED;
        }
    }

    if (soft_break_count != 0)
        if (errmsg_t e = PBreakSoftRestoreAll(false)) return e;
    const errmsg_t reg_error = PrcRegCacheReset(false);
    CacheFlush(6);
    if (reg_error == nullptr) MemWriteWord(DFSR, 0x1F);
    const char* what = step ? "step" : "start";
    const std::uint32_t first = DHCSR_KEY | (step ? 0x000Bu : 0x0003u);
    const std::uint32_t second = DHCSR_KEY | (step ? 0x000Du : 0x0001u);
    if (errmsg_t e = MemWriteWord(DHCSR, first)) {
        stub_log(stderr, "Nc: %s processor - failed to write 0x%X to DHCSR - %s\n", what, first, e);
        return e;
    }
    if (errmsg_t e = MemWriteWord(DHCSR, second)) {
        stub_log(stderr, "Nc: %s processor - failed to rewrite DHCSR with 0x%X after 0x%X - %s\n", what, second, first,
                 e);
        return e;
    }
    // A step that is not waited for is followed at once by C_HALT, in the same batch: the
    // core has taken its one instruction long before the next transfer reaches it.
    if (step && !wait)
        if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | C_DEBUGEN | C_HALT)) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    state_known = false;
    last_condition = 0;
    stop_reason[0] = 0;
    stop_kind = 0;
    if (step) {
        run_mode = RUN_STEPPING;
        if (!wait) return nullptr;
        const errmsg_t result = PrcHaltWait(nullptr);
        WriteDhcsr(C_DEBUGEN | C_HALT);
        return result;
    }
    run_mode = RUN_RUNNING;
    return wait ? PrcHaltWait(nullptr) : nullptr;
}

errmsg_t Processor_execution::PrcMaskInterrupts(bool no_refresh) {
    constexpr std::uint32_t kPackedSpecial = 20;  // CONTROL, FAULTMASK, BASEPRI, PRIMASK
    const std::uint32_t primask_only = 1;
    if (errmsg_t e = PrcRegWrite(0, kPackedSpecial, kPackedSpecial, &primask_only, true, nullptr)) return e;
    std::uint32_t back = 0;
    if (errmsg_t e = PrcRegRead(0, kPackedSpecial, kPackedSpecial, &back, true, nullptr, false)) return e;
    if (no_refresh) return nullptr;
    std::uint8_t h = 0;
    if (errmsg_t e = PrcStateRead(&h, nullptr, false, true)) return e;
    if (h && (back & 0xFF) != 1)
        stub_log(stderr, "Nc: PRIMASK setting (to turn interrupts off) failed - wrote 0x%X read 0x%X\n", 1u, back);
    return nullptr;
}

#endif

// The Cortex-M run state and its changes: the DHCSR decode behind every state read, the
// start and step with the step off a breakpoint that the core stopped on, the BKPT
// write-back before the core runs, and masking interrupts for code the debugger starts.
#include "proc_cm3/cm_core.h"

#include <cstdio>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

// Stands for "go on from the current PC". It also marks a table entry whose break is out for a
// step: instruction addresses are even, so this odd value never matches one.
constexpr std::uint32_t kCurrentPc = 0xFFFFFFFFu;
constexpr char kRestoreFailed[] = "Failed to restore after step-off";

}  // namespace

namespace {

// Names the codes the decode passes to PrcNoteCondition. Code 5, used when the state is lost, gets
// the empty string here.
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
    // The cast relies on the monitors being run with a Processor_execution, as PrcMemWorkPoll
    // does.
    auto* self = static_cast<Processor_execution*>(processor);
    self->read_cache.Reset();
    // The target is a member and not a local, because the queued read is completed only by a later
    // flush, after this function has returned.
    if (errmsg_t e = self->MemReadWord(Processor_execution::DHCSR, &self->entry_dhcsr, false, nullptr)) {
        self->PrcStateLost(self->entry_out_halted);
        return e;
    }
    *wants_process = 1;
    return nullptr;
}

// Runs the full decode, with stop analysis. entry_done is set before the decode, so a second call
// in the same poll, even one made from inside it, returns at once.
errmsg_t debug_entry_process(Mem_ap* processor, void*, bool*) {
    auto* self = static_cast<Processor_execution*>(processor);
    if (self->entry_done) return nullptr;
    self->entry_done = true;
    return self->PrcStateDecode(self->entry_dhcsr, self->entry_out_halted, self->entry_text, false,
                                self->entry_halt_if_stuck);
}

}  // namespace

// Replaces all state flags with FLAG_LOST but leaves halted as it was, so callers must look at
// state_known first. If the stop kind is 5 afterwards, the caller is told "halted", which ends its
// wait for a stop.
void Cm_core::PrcStateLost(Processor_execution& p, std::uint8_t* out_halted) const {
    p.state_known = false;
    p.state_flags = Processor_execution::FLAG_LOST;
    p.PrcNoteCondition(5, p.run_mode == Processor_execution::RUN_STEPPING);
    if (out_halted != nullptr && p.stop_kind == 5) *out_halted = 1;
}

// With quick set, the decode skips the stop analysis and the endianness read. With halt_if_stuck
// it may ask a running core to halt if that core is locked up or held in reset.
errmsg_t Cm_core::PrcStateRead(Processor_execution& p, std::uint8_t* out_halted, char* text, bool quick,
                               bool halt_if_stuck) const {
    std::uint32_t dhcsr = 0;
    // A queued read, run by the flush with any writes still queued before it. A lost reply
    // is not asked again: the reset and retire bits clear when DHCSR is read, and the writes
    // queued before the read (a run or step request) would go out a second time. The read
    // is never a block request either, which the memory layer would send again on the queue
    // and the probe server again by itself.
    errmsg_t e = p.MemReadWord(Processor_execution::DHCSR, &dhcsr, false, nullptr);
    // dhcsr is not valid until this flush has completed the queued read.
    if (e == nullptr) e = p.MemFlush(nullptr);
    if (e != nullptr) {
        p.PrcStateLost(out_halted);
        return e;
    }
    return p.PrcStateDecode(dhcsr, out_halted, text, quick, halt_if_stuck);
}

// The text buffer must hold at least 128 bytes, the size the final copy is cut to.
void Cm_core::PrcStateText(Processor_execution& p, char* text) const {
    std::string s = p.state_known ? (p.halted ? "Stopped: " : "Running: ") : "Unknown: ";
    if (p.state_flags & Processor_execution::FLAG_LOCKED) s += "Locked-up, ";
    if (p.state_flags & Processor_execution::FLAG_STALLED) s += "Stalled, ";
    if (p.state_flags & Processor_execution::FLAG_SLEEPING) s += "Sleeping, ";
    if (p.state_flags & Processor_execution::FLAG_IN_RESET) s += "In-reset, ";
    // Every path so far ends in a two-character separator, so cutting two is enough: "Running:
    // Sleeping, " becomes "Running: Sleeping" and "Stopped: " becomes "Stopped".
    s.resize(s.size() - 2);
    // The second byte of the flags holds the past conditions. Its last separator turns into the
    // closing bracket, as in "Stopped (Was Sleeping, Running)".
    if (p.state_flags & 0xFF00) {
        s += " (Was ";
        if (p.state_flags & Processor_execution::FLAG_WAS_POWER_ON)
            s += "Power-on-Reset, ";
        else if (p.state_flags & Processor_execution::FLAG_WAS_RESET)
            s += "Reset, ";
        if (p.state_flags & Processor_execution::FLAG_WAS_LOCKED) s += "Locked-up, ";
        if (p.state_flags & Processor_execution::FLAG_WAS_STALLED) s += "Stalled, ";
        if (p.state_flags & Processor_execution::FLAG_WAS_SLEEPING) s += "Sleeping, ";
        if (p.state_flags & Processor_execution::FLAG_WAS_RUNNING) s += "Running, ";
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.replace(s.size() - 2, 2, ")");
    }
    if (p.state_flags & Processor_execution::FLAG_WAS_RESET) {
        // The chip layer may know why the part reset; the processor's own answer is empty.
        char cause[64] = "";
        if (p.PrcStateGetResetCause(cause, sizeof cause) == nullptr && cause[0] != 0)
            s += std::string(" [Reset from ") + cause + "]";
    }
    std::snprintf(text, 128, "%s", s.c_str());
}

// An already halted core gets no write and keeps its flags. Otherwise the halt is requested and
// DHCSR is read up to HALT_READS times, while the conditions seen on the way are gathered for the
// state text.
errmsg_t Cm_core::PrcHalt(Processor_execution& p, std::uint8_t* out_halted, char* text, bool snap_stall) const {
    std::uint8_t h = 0;
    if (errmsg_t e = p.PrcStateRead(&h, nullptr, true, true)) {
        p.stop_kind = 5;
        return e;
    }
    if (!h) {
        const bool stalled = (p.state_flags & Processor_execution::FLAG_STALLED) != 0;
        // C_SNAPSTALL can force a halt through a load or store that never completes, but the
        // memory access is then abandoned. It is used only for a core seen as stalled, and only if
        // the caller agrees.
        if (errmsg_t e = p.WriteDhcsr(Processor_execution::C_DEBUGEN | Processor_execution::C_HALT |
                                      (stalled && snap_stall ? Processor_execution::C_SNAPSTALL : 0)))
            return e;
        // Shifting by 4 turns each present condition into its "was" flag. They are collected here
        // because every state read builds state_flags anew and would lose them.
        std::uint32_t history = Processor_execution::FLAG_WAS_RUNNING |
                                ((p.state_flags &
                                  (Processor_execution::FLAG_SLEEPING | Processor_execution::FLAG_LOCKED |
                                   Processor_execution::FLAG_IN_RESET))
                                 << 4) |
                                (p.reset_seen ? Processor_execution::FLAG_WAS_RESET : 0);
        for (int i = 0; i < Processor_execution::HALT_READS && !h; ++i) {
            if (errmsg_t e = p.PrcStateRead(&h, nullptr, true, true)) return e;
            history |= ((p.state_flags & (Processor_execution::FLAG_SLEEPING | Processor_execution::FLAG_LOCKED |
                                          Processor_execution::FLAG_IN_RESET))
                        << 4) |
                       (p.reset_seen ? Processor_execution::FLAG_WAS_RESET : 0);
        }
        if (!h) {
            if (p.message_callback != nullptr) p.message_callback("Cannot halt processor", 0);
            return PRC_ERR_CANNOT_HALT;
        }
        p.state_flags |= history;
    }
    if (out_halted != nullptr) *out_halted = 1;
    if (text != nullptr) p.PrcStateText(text);
    return nullptr;
}

// Waits for a stop that something else brings about, such as a breakpoint, a step or a reset
// catch. It requests a halt itself only for a core that is locked up or a step that takes too
// long.
errmsg_t Cm_core::PrcHaltWait(Processor_execution& p, char* text) const {
    std::uint8_t h = 0;
    errmsg_t e = nullptr;
    // Rides out read errors, for instance while the target is not yet reachable after a reset: 20
    // tries with 25 ms after each failure, so about half a second of sleep before giving up.
    for (int i = 0; i < 20; ++i) {
        // The first read is a full one while a stall address is set, so the stop may already be
        // analysed here; PrcResetExecution checks stop_reason for that.
        e = p.PrcStateRead(&h, text, p.romstall_address == 0, true);
        if (e == nullptr) break;
        usleep(25 * 1000);
    }
    if (e != nullptr) return e;
    if (h) return nullptr;
    std::uint32_t history = Processor_execution::FLAG_WAS_RUNNING |
                            ((p.state_flags & (Processor_execution::FLAG_SLEEPING | Processor_execution::FLAG_LOCKED |
                                               Processor_execution::FLAG_IN_RESET))
                             << 4) |
                            (p.reset_seen ? Processor_execution::FLAG_WAS_RESET : 0);
    bool reset_noted = false;
    // Each yielding round adds 2 to the weighted sum, so the wait gives up after about 2500
    // polls (1500 with a stall watch armed): the 1 ms and 100 ms sleep branches below, meant
    // for rounds 60000 and 600000, are never reached. Kept as the tools have always timed it.
    const int limit = p.mRetaskedWatchId != 0 ? Processor_execution::HALT_WAIT_LIMIT_STALL
                                              : Processor_execution::HALT_WAIT_LIMIT;
    int sum = 0;
    for (int i = 0; !h && sum <= limit; ++i) {
        if (errmsg_t e2 = p.PrcStateRead(&h, nullptr, true, true)) return e2;
        history |= ((p.state_flags & (Processor_execution::FLAG_SLEEPING | Processor_execution::FLAG_LOCKED |
                                      Processor_execution::FLAG_IN_RESET))
                    << 4) |
                   (p.reset_seen ? Processor_execution::FLAG_WAS_RESET : 0);
        if (h) break;
        if (p.locked_up) {
            p.PrcNoteCondition(1, p.run_mode == Processor_execution::RUN_STEPPING);
            p.WriteDhcsr(Processor_execution::C_DEBUGEN | Processor_execution::C_HALT);
        } else if (p.state_flags & Processor_execution::FLAG_STALLED) {
            // A stalled core ends the wait at once, and the call then reports that the processor
            // did not halt.
            p.PrcNoteCondition(4, p.run_mode == Processor_execution::RUN_STEPPING);
            break;
        } else if (i >= 5000 && p.run_mode == Processor_execution::RUN_STEPPING) {
            p.WriteDhcsr(Processor_execution::C_DEBUGEN | Processor_execution::C_HALT);
        } else {
            // Being in reset is noted once per wait, not on each poll, and the polling goes on
            // because the reset may still be released.
            if ((p.state_flags & Processor_execution::FLAG_IN_RESET) && !reset_noted) {
                reset_noted = true;
                p.PrcNoteCondition(2, p.run_mode == Processor_execution::RUN_STEPPING);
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
    // Added after the loop, since each read inside it replaced the flags.
    p.state_flags |= history;
    if (h) {
        if (text != nullptr) p.PrcStateText(text);
        return nullptr;
    }
    stub_log(stderr, "Wc: Warning - processor did not halt - gave up waiting\n");
    if (text != nullptr) p.PrcStateText(text);
    return PRC_ERR_CANNOT_HALT;
}

// Runs the monitors until the debug entry has been decoded, a monitor finishes the poll, an error
// occurs or no monitor has work left.
errmsg_t Cm_core::PrcMemWorkPoll(Processor_execution& p, std::uint8_t* out_halted, char* text,
                                 bool halt_if_stuck) const {
    // The monitor callbacks receive only the processor, so the arguments travel through members.
    // These hold the caller's pointers and are meaningful only during this call.
    p.entry_out_halted = out_halted;
    p.entry_text = text;
    p.entry_halt_if_stuck = halt_if_stuck;
    p.entry_done = false;
    errmsg_t e = nullptr;
    while (p.selected) {
        if (p.fast_poll_count > 0) --p.fast_poll_count;
        bool finished = false;
        e = p.monitors.Run(&p, &finished);
        if (e != nullptr || p.entry_done || finished) break;
        bool more = false;
        // Another round is needed only if some monitor still asks for its process step; otherwise
        // the loop would poll without end.
        for (std::size_t i = 0; i < p.monitors.Size(); ++i) more = more || p.monitors.At(i).wants_process != 0;
        if (!more) break;
    }
    return e;
}

void Cm_core::PrcDebugEntryMonitorInit(Processor_execution& p) const {
    p.monitors.Add("debug entry monitor", 10, debug_entry_poll, debug_entry_process, nullptr);
}

// Turns one DHCSR value into the run state. The order matters: debug is re-enabled first, then
// come halt, reset, stall and sleep, and only then the steps that need a known state, which are
// the post-reset handling, the stop analysis and the endianness read.
errmsg_t Cm_core::PrcStateDecode(Processor_execution& p, std::uint32_t dhcsr, std::uint8_t* out_halted, char* text,
                                 bool quick, bool halt_if_stuck) const {
    errmsg_t error = nullptr;
    int condition = 0;
    p.dhcsr_last = dhcsr;
    // The security state can change while the core runs, so it is followed on each decode and
    // logged only on a change.
    if (p.cpuid == 0xD20 || p.cpuid == 0xD21) {
        const bool sde = (dhcsr & Processor_execution::S_SDE) != 0;
        if (sde != p.secure_debug) stub_log(stderr, "Nc: processor is in %ssecure mode\n", sde ? "" : "non-");
        p.secure_debug = sde;
    }
    // Debug found off means its settings were lost, for example through a power cycle, so the
    // enable bit and the vector catches are set again.
    if (!(dhcsr & Processor_execution::C_DEBUGEN)) {
        error = p.WriteDhcsr(Processor_execution::C_DEBUGEN);
        if (error == nullptr) error = p.PrcVCatchSet(true, p.vcatch_mask);
    }
    if (error == nullptr) {
        const bool now_halted = (dhcsr & Processor_execution::S_HALT) != 0;
        if (!p.state_known || !p.halted) {
            // A start clears state_known, so the first halted read after it counts as a new halt
            // and takes the software breaks out of memory.
            const bool new_halt = now_halted && !(p.state_known && p.halted);
            p.state_known = true;
            p.halted = now_halted;
            // Software breaks live in memory only while the core runs.
            if (new_halt && p.soft_break_count != 0) error = p.PBreakSoftRestoreAll(true);
        } else {
            p.halted = now_halted;
        }
        // Flags are rebuilt from nothing on each decode; earlier conditions survive only where a
        // caller gathers them.
        p.state_flags = p.halted ? Processor_execution::FLAG_HALTED : 0;
        p.reset_seen = (dhcsr & Processor_execution::S_RESET_ST) != 0;
        p.sleeping = (dhcsr & Processor_execution::S_SLEEP) != 0;
        p.locked_up = (dhcsr & Processor_execution::S_LOCKUP) != 0;
        p.debugen_was_off = !(dhcsr & Processor_execution::C_DEBUGEN);
    }
    if (out_halted != nullptr) *out_halted = p.halted ? 1 : 0;
    if (p.reset_seen || !p.halted) {
        // S_RESET_ST and S_RETIRE_ST clear on read: the second value tells what holds now.
        std::uint32_t again = dhcsr;
        if (errmsg_t e = p.MemReadWord(Processor_execution::DHCSR, &again, true, nullptr)) {
            stub_log(stderr, "Nc: state - running or following reset request - re-read of state failed - rc %s\n", e);
            again = dhcsr;
        }
        if (p.reset_seen) {
            p.state_flags |= Processor_execution::FLAG_WAS_RESET;
            // Still set on the second read means reset is being held. Set on the first read only
            // means a reset took place and is over, which leaves just FLAG_WAS_RESET.
            if (again & Processor_execution::S_RESET_ST) {
                p.state_flags |= Processor_execution::FLAG_IN_RESET;
                condition = 2;
            }
            if (p.locked_up) {
                p.state_flags |= Processor_execution::FLAG_LOCKED;
                if (condition == 0) condition = 1;
            }
        } else if (p.locked_up) {
            p.state_flags |= Processor_execution::FLAG_LOCKED;
            condition = 1;
        }
        // Neither a locked-up core nor one in reset will stop by itself, so the halt is requested
        // here if the caller allows it.
        if ((condition == 1 || condition == 2) && !p.halted && halt_if_stuck && error == nullptr)
            error = p.WriteDhcsr(Processor_execution::C_DEBUGEN | Processor_execution::C_HALT);
        // The first read has already cleared the retire bit, so it is carried over; without it a
        // core that was executing could pass for stalled.
        dhcsr = again | (dhcsr & Processor_execution::S_RETIRE_ST);
    }
    // Stalled: running, not asleep (a sleeping core retires nothing by design), and no
    // instruction retired across up to eight more reads in two rounds.
    if (error == nullptr && !p.halted && !p.sleeping && !(dhcsr & Processor_execution::S_RETIRE_ST)) {
        bool retired = false;
        for (int round = 0; round < 2 && !retired; ++round) {
            std::uint32_t v = 0;
            bool read_ok = false;
            for (int i = 0; i < 4 && !retired; ++i) {
                read_ok = p.MemReadWord(Processor_execution::DHCSR, &v, true, nullptr) == nullptr;
                retired = read_ok && (v & Processor_execution::S_RETIRE_ST) != 0;
            }
            // The core halted while it was being probed, so the value being decoded is out of
            // date. The fresh read sees it halted and does not enter this block again.
            if (!retired && read_ok && (v & Processor_execution::S_HALT))
                return p.PrcStateRead(out_halted, text, quick, halt_if_stuck);
        }
        if (!retired) p.state_flags |= Processor_execution::FLAG_STALLED;
    }
    if (p.sleeping) {
        p.state_flags |= Processor_execution::FLAG_SLEEPING;
        // Sleep is reported only if neither reset nor lock-up was found, whereas a stall below
        // replaces whatever was found.
        if (condition == 0) condition = 3;
    }
    if (p.state_flags & Processor_execution::FLAG_STALLED) condition = 4;
    p.PrcNoteCondition(condition, p.run_mode == Processor_execution::RUN_STEPPING);

    if (error == nullptr) {
        // post_reset_state follows one reset across reads. A reset seen on a running core runs the
        // first handling and gives 1; a later halted read runs the second and gives 2; the next
        // read without a reset returns it to 0.
        if (p.reset_seen) {
            if (p.post_reset_state == 0) {
                error = p.PrcPostResetHandling(p.debugen_was_off, false);
                p.post_reset_state = p.halted ? 2 : 1;
            } else if (p.post_reset_state == 1 && p.halted) {
                error = p.PrcPostResetHandling(p.debugen_was_off, true);
                p.post_reset_state = 2;
            }
        } else if (p.post_reset_state == 1 && p.halted) {
            error = p.PrcPostResetHandling(p.debugen_was_off, true);
            p.post_reset_state = 2;
        } else {
            p.post_reset_state = 0;
        }
    }
    // An empty stop_reason means this stop has not been analysed yet. A start empties it, so each
    // stop is analysed once however often the state is read.
    if (error == nullptr && !quick && p.halted && p.stop_reason[0] == 0) {
        error = p.PrcStopReason(text);
        if (error == nullptr && (!p.halted || !p.state_known)) {
            // Resumed after a semihosting request (the start leaves the state to be read
            // again): the caller sees a running core, not the stop it has just served.
            if (out_halted != nullptr) *out_halted = 0;
            return nullptr;
        }
    }
    // Read once and then kept: 0 is not yet known, 1 is big-endian (AIRCR bit 15 set) and 2 is
    // little-endian. A failed read is tried one more time.
    if (error == nullptr && !quick && p.endianness == 0) {
        std::uint32_t aircr = 0;
        errmsg_t e = p.MemReadWord(Processor_execution::AIRCR, &aircr, true, nullptr);
        if (e != nullptr) e = p.MemReadWord(Processor_execution::AIRCR, &aircr, true, nullptr);
        if (e != nullptr) {
            if (text != nullptr) p.PrcStateText(text);
            return e;
        }
        p.endianness = (aircr & (1u << 15)) ? 1 : 2;
    }
    if (error != nullptr) {
        // Logged only when the core's condition may explain the bus error; the error is returned
        // either way.
        if (condition >= 1 && condition <= 4)
            stub_log(stderr, "Nc: failed to use debug bus when CPU is %s - %s\n", condition_name(condition), error);
        return error;
    }
    if (text != nullptr) p.PrcStateText(text);
    return nullptr;
}

// Starts or steps a halted core, from the given pc or, with kCurrentPc, from where it stands. With
// wait it returns after the next stop or a failed wait; otherwise as soon as the request is
// flushed.
errmsg_t Cm_core::PrcStartExecution(Processor_execution& p, bool step, bool wait, std::uint32_t pc,
                                    bool state_read) const {
    std::uint8_t h = p.halted ? 1 : 0;
    // With state_read true the caller vouches that the halted flag is current, as the step-off
    // below does.
    if (!state_read)
        if (errmsg_t e = p.PrcStateRead(&h, nullptr, true, true)) return e;
    if (!h) {
        // A running core: a step request only stops it.
        if (step) return p.PrcHalt(nullptr, nullptr, false);
        p.last_condition = 0;
        return wait ? p.PrcHaltWait(nullptr) : nullptr;
    }
    if (pc == kCurrentPc) {
        reg_frame_t frame{};
        if (errmsg_t e = p.PrcRegGetFrame(&frame)) return e;
        pc = frame.pc;
    } else if (errmsg_t e = p.PrcRegWrite(0, Processor_execution::REG_PC, Processor_execution::REG_PC, &pc, true,
                                          nullptr)) {
        return e;
    }
    p.run_mode = Processor_execution::RUN_HALTED;

    // Step off the break the core stopped on: take it out, step over it, put it back.
    if (p.last_break_id >= 1 && p.last_break_id <= Processor_execution::BW_ENTRIES) {
        bw_entry_t& entry = p.bw_table[p.last_break_id - 1];
        // Steps off only if the core would resume exactly at the break; bit 0 of the PC is
        // ignored, so 0x8001 matches 0x8000. If the PC has been moved, the break can stay in.
        if ((entry.kind == BW_SOFT_BREAK || entry.kind == BW_HARD_BREAK) && entry.address == (pc & ~1u)) {
            // Cleared before the nested start below, which would otherwise take this same path
            // again.
            p.last_break_id = 0;
            const std::uint32_t address = entry.address;
            errmsg_t e = entry.kind == BW_SOFT_BREAK
                             ? p.PBreakSoftClear(entry.resource_id, address, entry.saved, entry.length, false)
                             : p.PBreakHardClear(entry.resource_id, address);
            entry.address = kCurrentPc;
            // Waits for the step to finish, so the break goes back in only after the core has
            // moved past it.
            const errmsg_t step_error = e != nullptr ? e : p.PrcStartExecution(true, true, pc, true);
            int id = 0;
            // The break is put back even if the step failed, so that the user does not lose it.
            errmsg_t set_error = entry.kind == BW_SOFT_BREAK
                                     ? p.PBreakSoftSet(address, &id, entry.length, &entry.saved, false)
                                     : p.PBreakHardSet(address, &id);
            if (set_error == nullptr) {
                entry.address = address;
                if (id != 0) entry.resource_id = id;
            } else {
                std::snprintf(entry.label, sizeof entry.label, "%s", kRestoreFailed);
            }
            if (step_error != nullptr) return step_error;
            if (set_error != nullptr) return set_error;
            // The step over the break was already the one the caller asked for; a second would
            // execute two instructions.
            if (step) return nullptr;
            p.run_mode = Processor_execution::RUN_HALTED;
        }
    }

    // Called with false this writes the BKPTs into memory, the reverse of the call with true made
    // on a halt. It must come before the core is let go.
    if (p.soft_break_count != 0)
        if (errmsg_t e = p.PBreakSoftRestoreAll(false)) return e;
    const errmsg_t reg_error = p.PrcRegCacheReset(false);
    p.CacheFlush(6);
    // DFSR bits are cleared by writing 1. Clearing all five keeps an old stop cause from being
    // mistaken for the next one.
    if (reg_error == nullptr) p.MemWriteWord(Processor_execution::DFSR, 0x1F);
    const char* what = step ? "step" : "start";
    // Interrupt masking must be changed while C_HALT is still set, so two writes are needed. A
    // step writes 0xB (mask, halt, enable) and then 0xD (mask, step, enable); a start writes 0x3,
    // which lifts any masking, and then 0x1.
    const std::uint32_t first = Processor_execution::DHCSR_KEY | (step ? 0x000Bu : 0x0003u);
    const std::uint32_t second = Processor_execution::DHCSR_KEY | (step ? 0x000Du : 0x0001u);
    if (errmsg_t e = p.MemWriteWord(Processor_execution::DHCSR, first)) {
        stub_log(stderr, "Nc: %s processor - failed to write 0x%X to DHCSR - %s\n", what, first, e);
        return e;
    }
    if (errmsg_t e = p.MemWriteWord(Processor_execution::DHCSR, second)) {
        stub_log(stderr, "Nc: %s processor - failed to rewrite DHCSR with 0x%X after 0x%X - %s\n", what, second, first,
                 e);
        return e;
    }
    // A step that is not waited for is followed at once by C_HALT, in the same batch: the
    // core has taken its one instruction long before the next transfer reaches it.
    if (step && !wait)
        if (errmsg_t e = p.MemWriteWord(Processor_execution::DHCSR, Processor_execution::DHCSR_KEY |
                                                                        Processor_execution::C_DEBUGEN |
                                                                        Processor_execution::C_HALT))
            return e;
    if (errmsg_t e = p.MemFlush(nullptr)) return e;
    // The next read must find out the state anew, and the emptied stop reason makes it analyse the
    // next halt.
    p.state_known = false;
    p.last_condition = 0;
    p.stop_reason[0] = 0;
    p.stop_kind = 0;
    if (step) {
        p.run_mode = Processor_execution::RUN_STEPPING;
        if (!wait) return nullptr;
        const errmsg_t result = p.PrcHaltWait(nullptr);
        // Drops the step and interrupt mask bits while keeping the core halted. The caller gets
        // the result of the wait, not of this write.
        p.WriteDhcsr(Processor_execution::C_DEBUGEN | Processor_execution::C_HALT);
        return result;
    }
    p.run_mode = Processor_execution::RUN_RUNNING;
    return wait ? p.PrcHaltWait(nullptr) : nullptr;
}

// Sets PRIMASK through the packed special register, so BASEPRI, FAULTMASK and CONTROL become 0 in
// the same write. The value is read back with refresh, to compare what the core holds.
errmsg_t Cm_core::PrcMaskInterrupts(Processor_execution& p, bool no_refresh) const {
    constexpr std::uint32_t kPackedSpecial = 20;  // CONTROL, FAULTMASK, BASEPRI, PRIMASK
    const std::uint32_t primask_only = 1;
    if (errmsg_t e = p.PrcRegWrite(0, kPackedSpecial, kPackedSpecial, &primask_only, true, nullptr)) return e;
    std::uint32_t back = 0;
    if (errmsg_t e = p.PrcRegRead(0, kPackedSpecial, kPackedSpecial, &back, true, nullptr, false)) return e;
    // With no_refresh the call ends before the state read, and so before the comparison as well.
    if (no_refresh) return nullptr;
    std::uint8_t h = 0;
    if (errmsg_t e = p.PrcStateRead(&h, nullptr, false, true)) return e;
    // PRIMASK is the low byte, so 0x01 there means the mask took effect. A mismatch on a halted
    // core is logged and does not fail the call.
    if (h && (back & 0xFF) != 1)
        stub_log(stderr, "Nc: PRIMASK setting (to turn interrupts off) failed - wrote 0x%X read 0x%X\n", 1u, back);
    return nullptr;
}

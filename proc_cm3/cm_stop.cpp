// Why the core stopped: the stop analysis run once per stop from DFSR, the break/watch
// table and the stacked exception frame, which writes the stop-reason text the GDB layer
// and the IDE show, serves semihosting BKPTs and gives back a boot-ROM stall watch.
#include "common/format_text.h"
#include "proc_cm3/cm_core.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "stub_base/stub_log.h"

namespace {

// Indexed by the cause enum below, so the orders must match. kCauseBits has no entry for
// "Unknown", which is why the loops over it stop before CAUSE_NONE. The stepping case also relies
// on "Halt" being four letters long.
const char* const kCauseNames[] = {"VectorCatch", "Breakpoint", "Watchpoint", "EDBGRQ", "Halt", "Unknown"};
// DFSR bit of each cause, in the order the causes are tested.
const std::uint32_t kCauseBits[] = {1u << 3, 1u << 1, 1u << 2, 1u << 4, 1u << 0};
// Indexed by the exception number for 0 to 15 only; the caller formats 16 and up as IRQs and must
// keep them away from this table.
const char* const kExceptionNames[] = {"Reset",  "RESET",  "NMI",    "HardF",   "MemMan", "BusF",
                                       "UsageF", "Rsrv_7", "Rsrv_8", "Rsrv_9",  "Rsrv_10", "SvCall",
                                       "DbgMon", "Rsrv_13", "PendSv", "SysTck"};
// The order carries meaning twice: a lower value wins when several DFSR bits are set, and the
// tests against CAUSE_HALTED treat all values below it as debug events that may have company.
enum { CAUSE_VCATCH, CAUSE_BKPT, CAUSE_DWT, CAUSE_EXTERNAL, CAUSE_HALTED, CAUSE_NONE };

// Builds the id part of the reason, such as " #3" or " (Temp) #3". A label starting with '!' gives
// an empty tag, so that entry's id stays out of the text.
std::string entry_tag(const bw_entry_t& entry, int id) {
    if (entry.label[0] == '!') return "";
    return format_text(" %s#%u", entry.temporary ? "(Temp) " : "", static_cast<unsigned>(id));
}

const char* watch_type_word(int kind) {
    switch (kind) {
    case BW_WATCH_WRITE: return "write";
    case BW_WATCH_READ: return "read";
    case BW_WATCH_ACCESS: return "read/write";
    default: return "no type";
    }
}

}  // namespace

// Picks one cause, lets its case set stop_kind and extend the reason, then settles a retasked
// watch and publishes the text. A failed DFSR access returns early with stop_reason untouched. A
// failed register read carries on as cause Unknown, so a reason is still published, and its error
// is returned at the end.
errmsg_t Cm_core::PrcStopReason(Processor_execution& p, char* text) const {
    errmsg_t result = nullptr;
    std::uint8_t resume = 0;
    p.last_break_id = 0;
    enum { SP, LR, PC, XPSR, MSP, PSP };
    std::uint32_t regs[6] = {};
    std::string reason;
    // DFSR rides in the register batch: read, then every cause cleared (the bits are
    // write-one-to-clear and none is set while the core is halted), so a stop costs one
    // round trip. The flush runs the pair when the registers came from the cache.
    std::uint32_t dfsr = 0;
    errmsg_t dfsr_error = p.MemReadWord(Processor_execution::DFSR, &dfsr, false, nullptr);
    if (dfsr_error == nullptr) dfsr_error = p.MemWriteWord(Processor_execution::DFSR, 0x1F);
    // Registers 13 to 18 land in the order of the local enum, from SP in slot 0 to PSP in slot 5.
    errmsg_t reg_error = p.PrcRegRead(0, 13, 18, regs, false, nullptr, false);
    if (errmsg_t e = p.MemFlush(nullptr); dfsr_error == nullptr) dfsr_error = e;
    if (reg_error != nullptr) reason = "<cannot read registers>";
    if (dfsr_error != nullptr) return dfsr_error;
    if (reg_error != nullptr) dfsr = 0;

    int cause = CAUSE_NONE;
    // After a requested halt only the HALTED bit counts; with any other bit alone the cause stays
    // Unknown. Otherwise the first match wins: DFSR 0x0A has bits 3 and 1 set, which gives
    // VectorCatch, and Breakpoint is left for the further list.
    if (p.halt_requested) {
        if (dfsr & kCauseBits[CAUSE_HALTED]) cause = CAUSE_HALTED;
    } else {
        for (int i = 0; i < CAUSE_NONE; ++i)
            if (dfsr & kCauseBits[i]) {
                cause = i;
                break;
            }
    }
    reason += kCauseNames[cause];
    bool list_further = true;
    bool stall_hit = false;
    switch (cause) {
    case CAUSE_VCATCH: {
        p.stop_kind = 1;
        // All ones marks the faulting PC as unknown until the stacked frame has been read; the
        // text below is chosen by this value.
        p.vectpc = 0xFFFFFFFFu;
        if (reg_error != nullptr) break;
        const std::uint32_t exception = regs[XPSR] & 0x3F;
        // On exception entry LR holds the EXC_RETURN code. A low nibble of 0xD means the frame was
        // pushed on the process stack; other values use the main stack.
        const std::uint32_t stack = (regs[LR] & 0xF) == 0xD ? regs[PSP] : regs[MSP];
        std::uint32_t demcr = 0;
        errmsg_t e = p.MemReadWord(Processor_execution::DEMCR, &demcr, true, nullptr);
        // Only HardFault, MemManage, BusFault and UsageFault look up the stacked PC. The frame
        // holds R0 to R3, R12, LR, PC and xPSR, so PC is the seventh word, at offset 6 * 4 = 24.
        if (exception >= 3 && exception <= 6) {
            std::uint32_t pc = 0;
            errmsg_t pe = p.MemReadWord(stack + 24, &pc, true, nullptr);
            if (pe == nullptr) p.vectpc = pc;
            if (e == nullptr) e = pe;
        }
        // External interrupts start at exception 16, so number 19 is shown as IRQ3.
        if (exception >= 16)
            reason += format_text(":IRQ%u", static_cast<unsigned>(exception - 16));
        else
            reason += format_text(":%s", kExceptionNames[exception]);
        if (p.vectpc != 0xFFFFFFFFu)
            reason += format_text(" (PC was 0x%08X)", p.vectpc);
        else
            reason += format_text(" (PC unknown: stack=0x%08X)", stack);
        result = e;
        break;
    }
    case CAUSE_BKPT: {
        p.stop_kind = 2;
        // Table indexes are zero-based while reported ids are index + 1, which leaves
        // last_break_id 0 to mean no entry.
        const int index = reg_error == nullptr ? p.PrcBWFindBreak(regs[PC]) : -1;
        if (index >= 0) {
            const bw_entry_t& entry = p.bw_table[index];
            p.last_break_id = index + 1;
            reason += entry_tag(entry, index + 1);
            if (entry.label[0] != 0 && entry.label[0] != '!') reason += format_text(" - %s", entry.label);
            list_further = false;
            break;
        }
        if (reg_error == nullptr && p.semihoster_serve != nullptr) {
            p.CacheFlush(6);
            std::uint32_t word = 0;
            // The decoder's cached parameter block and data are refreshed in the same batch.
            p.semihoster.Cache().Refresh(&p, false);
            errmsg_t insn_error = p.MemReadWord(regs[PC] & ~3u, &word, true, nullptr);
            // The failure may come from the decoder's refresh sharing the batch, so its cache is
            // dropped and the instruction word is read once more on its own.
            if (insn_error != nullptr) {
                p.semihoster.Cache().Clear();
                insn_error = p.MemReadWord(regs[PC] & ~3u, &word, true, nullptr);
            }
            // The read was word-aligned, so bit 1 of PC selects the halfword: for PC 0x08000102
            // the word at 0x08000100 is read and its upper half tested. 0xBEAB is BKPT 0xAB, the
            // Thumb semihosting call.
            if (insn_error == nullptr && static_cast<std::uint16_t>((regs[PC] & 2) ? word >> 16 : word) == 0xBEAB) {
                const char* serve_error = nullptr;
                const int served = p.semihoster_serve(&p, &serve_error);
                // The reason goes through p.stop_reason because PrcSemihostStop replaces it for an
                // exit, halt or error and leaves it alone otherwise; it is read back afterwards so
                // the common ending publishes the right text.
                std::snprintf(p.stop_reason, sizeof p.stop_reason, "%s", reason.c_str());
                result = p.PrcSemihostStop(served, serve_error, regs[SP], regs[PC], regs[XPSR], &resume, nullptr, text);
                p.halt_requested = false;
                reason = p.stop_reason;
                if (resume) list_further = false;
                break;
            }
        }
        p.halt_requested = false;
        reason += " (Unknown)";
        break;
    }
    case CAUSE_DWT: {
        p.stop_kind = 3;
        int index = -1;
        BW_TYPE kind = BW_FREE;
        std::uint32_t address = 0;
        if (errmsg_t e = p.PWatchFindNextHit(&index, &kind, &address)) result = e;
        if (index < 0) {
            stub_log(stderr, "Nc: warning - watchpoint hit but none found set\n");
            break;
        }
        const bw_entry_t& entry = p.bw_table[index];
        p.last_break_id = index + 1;
        reason += entry_tag(entry, index + 1);
        reason += format_text(" - %s at 0x%X", p.PrcBWKindName(entry.kind), entry.address);
        if (entry.label[0] != 0) reason += format_text(" %s", entry.label);
        // mRetaskedWatchId is a one-based id, hence the + 1. Only a hit at romstall_address counts
        // as the expected stall: the watch is given back here and last_break_id cleared, so the
        // stop isn't reported against that entry. On a mismatch stall_hit stays false and the
        // block after the switch does the restoring.
        if (p.mRetaskedWatchId == index + 1) {
            if (entry.address == p.romstall_address) {
                stub_log(stderr, "Nc: Boot ROM stalled accessing address 0x%X (restoring watchpoint %d)\n",
                         entry.address, p.mRetaskedWatchId);
                p.PrcBWRestoreRetaskedWatch(p.mRetaskedWatchId);
                p.last_break_id = 0;
                stall_hit = true;
                list_further = false;
            } else {
                stub_log(stderr, "Nc: Boot ROM stalled accessing address 0x%X but expected stall at 0x%X\n",
                         entry.address, p.romstall_address);
            }
        }
        break;
    }
    case CAUSE_EXTERNAL: p.stop_kind = 2; break;
    case CAUSE_HALTED:
        if (p.run_mode == Processor_execution::RUN_STEPPING) {
            // The reason ends in "Halt" here, so swapping its last four characters turns it into
            // "Step".
            reason.replace(reason.size() - 4, 4, "Step");
            p.stop_kind = 7;
        } else {
            p.stop_kind = 5;
        }
        break;
    default: p.stop_kind = 6; break;
    }

    // A retasked watch is given back at the first analysed stop, whatever caused it. stall_hit
    // guards against restoring it a second time after the watchpoint case has done so.
    if (p.mRetaskedWatchId > 0 && !stall_hit) {
        const bw_entry_t& watch = p.bw_table[p.mRetaskedWatchId - 1];
        if (cause == CAUSE_DWT) {
            stub_log(stderr, "Wc: Boot ROM stalled - at %s watch #%d address 0x%X\n", watch_type_word(watch.kind),
                     watch.resource_id, watch.address);
            std::uint32_t demcr = 0;
            if (p.MemReadWord(Processor_execution::DEMCR, &demcr, true, nullptr) == nullptr &&
                (demcr & Processor_execution::VC_CORERESET))
                p.PrcVCatchSet(false, 1);
        } else if (cause == CAUSE_BKPT || cause == CAUSE_EXTERNAL || cause == CAUSE_NONE) {
            stub_log(stderr,
                     "Wc: Boot ROM stall address was not accessed (entry caused by %s - not a Watchpoint) - %s "
                     "watch #%d address 0x%X\n",
                     kCauseNames[cause], watch_type_word(watch.kind), watch.resource_id, watch.address);
        } else {
            stub_log(stderr, "Wc: rst - Boot ROM stall address was not accessed (but we entered debug on %s anyway)\n",
                     kCauseNames[cause]);
        }
        p.PrcBWRestoreRetaskedWatch(p.mRetaskedWatchId);
    }

    // Appends the lower-priority causes that were also set. DFSR 0x0E with VectorCatch chosen adds
    // " (Breakpoint,Watchpoint)", the last comma being overwritten by the bracket. HALTED is never
    // listed.
    if (list_further && cause < CAUSE_HALTED) {
        std::string further;
        for (int i = cause + 1; i < CAUSE_HALTED; ++i)
            if (dfsr & kCauseBits[i]) further += std::string(kCauseNames[i]) + ",";
        if (!further.empty()) {
            further.back() = ')';
            reason += " (" + further;
        }
    }
    // When the core was resumed, PrcSemihostStop has already written the state text, so the stored
    // reason, the console buffer and the text are left alone.
    if (!resume) std::snprintf(p.stop_reason, sizeof p.stop_reason, "%s", reason.c_str());
    if (!resume && p.semihoster.ConsoleBuffered()) p.semihoster.FlushConsole();
    if (text != nullptr && !resume) p.PrcStateText(text);
    if (reg_error != nullptr) return reg_error;
    return result;
}

// Turns the semihosting result into a stop or a resume: 1 is an exit, 2 a halt, 3 an error, and 0
// continues past the BKPT. Other values change nothing, so the caller's breakpoint reason stands.
errmsg_t Cm_core::PrcSemihostStop(Processor_execution& p, int serve_result, const char* serve_error, std::uint32_t sp,
                                  std::uint32_t pc, std::uint32_t xpsr, std::uint8_t* resume_requested,
                                  std::uint8_t* out_halted, char* text) const {
    switch (serve_result) {
    case 1:
        std::snprintf(p.stop_reason, sizeof p.stop_reason, "Application exit");
        p.stop_kind = 8;
        p.fast_poll_count = 0;
        return nullptr;
    case 2: {
        // PC is written back unchanged, so the core stays on the BKPT and meets the same call
        // again when it next runs.
        errmsg_t e = p.PrcRegWrite(0, Processor_execution::REG_PC, Processor_execution::REG_PC, &pc, true, nullptr);
        std::snprintf(p.stop_reason, sizeof p.stop_reason, "Halt");
        if (out_halted != nullptr) *out_halted = 1;
        if (text != nullptr) p.PrcStateText(text);
        p.stop_kind = 5;
        p.run_mode = Processor_execution::RUN_HALTED;
        return e;
    }
    case 3: {
        // BKPT is a two-byte instruction, so PC + 2 steps over it and the failed call isn't
        // repeated on the next run.
        const std::uint32_t next = pc + 2;
        errmsg_t e = p.PrcRegWrite(0, Processor_execution::REG_PC, Processor_execution::REG_PC, &next, true, nullptr);
        std::snprintf(p.stop_reason, sizeof p.stop_reason, "Semihosting error: %s",
                      serve_error != nullptr ? serve_error : "");
        p.stop_kind = 9;
        return e;
    }
    case 0: break;
    default: return nullptr;
    }
    const reg_frame_t frame{pc + 2, sp, xpsr};
    errmsg_t e = p.PrcRegSetFrame(&frame, true);
    // While stepping, moving past the BKPT is the whole step, so the frame write is only flushed;
    // otherwise execution restarts from the following instruction.
    if (e == nullptr)
        e = p.run_mode == Processor_execution::RUN_STEPPING ? p.MemFlush(nullptr)
                                                            : p.PrcStartExecution(false, false, pc + 2, true);
    if (e != nullptr) {
        std::snprintf(p.stop_reason, sizeof p.stop_reason, "Failed to start after semihosting");
        p.stop_kind = 9;
        return e;
    }
    if (out_halted != nullptr) *out_halted = 0;
    if (text != nullptr) p.PrcStateText(text);
    p.fast_poll_count = 12;
    // Set only once the frame write and the start or flush have succeeded; a failure above returns
    // with the flag untouched, so the caller still reports a stop.
    if (resume_requested != nullptr) *resume_requested = 1;
    return nullptr;
}

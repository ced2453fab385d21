// Why the core stopped: the stop analysis run once per stop from DFSR, the break/watch
// table and the stacked exception frame, which writes the stop-reason text the GDB layer
// and the IDE show, serves semihosting BKPTs and gives back a boot-ROM stall watch.
#include "common/format_text.h"
#include "processor/processor_execution.h"

#if defined(PRC_RUN_MEMBERS) && defined(PRC_BW_TABLE)

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "stub_base/stub_log.h"

namespace {

const char* const kCauseNames[] = {"VectorCatch", "Breakpoint", "Watchpoint", "EDBGRQ", "Halt", "Unknown"};
// DFSR bit of each cause, in the order the causes are tested.
const std::uint32_t kCauseBits[] = {1u << 3, 1u << 1, 1u << 2, 1u << 4, 1u << 0};
const char* const kExceptionNames[] = {"Reset",  "RESET",  "NMI",    "HardF",   "MemMan", "BusF",
                                       "UsageF", "Rsrv_7", "Rsrv_8", "Rsrv_9",  "Rsrv_10", "SvCall",
                                       "DbgMon", "Rsrv_13", "PendSv", "SysTck"};
enum { CAUSE_VCATCH, CAUSE_BKPT, CAUSE_DWT, CAUSE_EXTERNAL, CAUSE_HALTED, CAUSE_NONE };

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

errmsg_t Processor_execution::PrcStopReason(char* text) {
    errmsg_t result = nullptr;
    std::uint8_t resume = 0;
    last_break_id = 0;
    enum { SP, LR, PC, XPSR, MSP, PSP };
    std::uint32_t regs[6] = {};
    std::string reason;
    // DFSR rides in the register batch: read, then every cause cleared (the bits are
    // write-one-to-clear and none is set while the core is halted), so a stop costs one
    // round trip. The flush runs the pair when the registers came from the cache.
    std::uint32_t dfsr = 0;
    errmsg_t dfsr_error = MemReadWord(DFSR, &dfsr, false, nullptr);
    if (dfsr_error == nullptr) dfsr_error = MemWriteWord(DFSR, 0x1F);
    errmsg_t reg_error = PrcRegRead(0, 13, 18, regs, false, nullptr, false);
    if (errmsg_t e = MemFlush(nullptr); dfsr_error == nullptr) dfsr_error = e;
    if (reg_error != nullptr) reason = "<cannot read registers>";
    if (dfsr_error != nullptr) return dfsr_error;
    if (reg_error != nullptr) dfsr = 0;

    int cause = CAUSE_NONE;
    if (halt_requested) {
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
        stop_kind = 1;
        vectpc = 0xFFFFFFFFu;
        if (reg_error != nullptr) break;
        const std::uint32_t exception = regs[XPSR] & 0x3F;
        const std::uint32_t stack = (regs[LR] & 0xF) == 0xD ? regs[PSP] : regs[MSP];
        std::uint32_t demcr = 0;
        errmsg_t e = MemReadWord(DEMCR, &demcr, true, nullptr);
        if (exception >= 3 && exception <= 6) {
            std::uint32_t pc = 0;
            errmsg_t pe = MemReadWord(stack + 24, &pc, true, nullptr);
            if (pe == nullptr) vectpc = pc;
            if (e == nullptr) e = pe;
        }
        if (exception >= 16)
            reason += format_text(":IRQ%u", static_cast<unsigned>(exception - 16));
        else
            reason += format_text(":%s", kExceptionNames[exception]);
        if (vectpc != 0xFFFFFFFFu)
            reason += format_text(" (PC was 0x%08X)", vectpc);
        else
            reason += format_text(" (PC unknown: stack=0x%08X)", stack);
        result = e;
        break;
    }
    case CAUSE_BKPT: {
        stop_kind = 2;
        const int index = reg_error == nullptr ? PrcBWFindBreak(regs[PC]) : -1;
        if (index >= 0) {
            const bw_entry_t& entry = bw_table[index];
            last_break_id = index + 1;
            reason += entry_tag(entry, index + 1);
            if (entry.label[0] != 0 && entry.label[0] != '!') reason += format_text(" - %s", entry.label);
            list_further = false;
            break;
        }
        if (reg_error == nullptr && semihoster_serve != nullptr) {
            CacheFlush(6);
            std::uint32_t word = 0;
            // The decoder's cached parameter block and data are refreshed in the same batch.
            semihoster.Cache().Refresh(this, false);
            errmsg_t insn_error = MemReadWord(regs[PC] & ~3u, &word, true, nullptr);
            if (insn_error != nullptr) {
                semihoster.Cache().Clear();
                insn_error = MemReadWord(regs[PC] & ~3u, &word, true, nullptr);
            }
            if (insn_error == nullptr &&
                static_cast<std::uint16_t>((regs[PC] & 2) ? word >> 16 : word) == 0xBEAB) {
                const char* serve_error = nullptr;
                const int served = semihoster_serve(this, &serve_error);
                std::snprintf(stop_reason, sizeof stop_reason, "%s", reason.c_str());
                result = PrcSemihostStop(served, serve_error, regs[SP], regs[PC], regs[XPSR], &resume, nullptr, text);
                halt_requested = false;
                reason = stop_reason;
                if (resume) list_further = false;
                break;
            }
        }
        halt_requested = false;
        reason += " (Unknown)";
        break;
    }
    case CAUSE_DWT: {
        stop_kind = 3;
        int index = -1;
        BW_TYPE kind = BW_FREE;
        std::uint32_t address = 0;
        if (errmsg_t e = PWatchFindNextHit(&index, &kind, &address)) result = e;
        if (index < 0) {
            stub_log(stderr, "Nc: warning - watchpoint hit but none found set\n");
            break;
        }
        const bw_entry_t& entry = bw_table[index];
        last_break_id = index + 1;
        reason += entry_tag(entry, index + 1);
        reason += format_text(" - %s at 0x%X", PrcBWKindName(entry.kind), entry.address);
        if (entry.label[0] != 0) reason += format_text(" %s", entry.label);
        if (mRetaskedWatchId == index + 1) {
            if (entry.address == romstall_address) {
                stub_log(stderr, "Nc: Boot ROM stalled accessing address 0x%X (restoring watchpoint %d)\n",
                         entry.address, mRetaskedWatchId);
                PrcBWRestoreRetaskedWatch(mRetaskedWatchId);
                last_break_id = 0;
                stall_hit = true;
                list_further = false;
            } else {
                stub_log(stderr, "Nc: Boot ROM stalled accessing address 0x%X but expected stall at 0x%X\n",
                         entry.address, romstall_address);
            }
        }
        break;
    }
    case CAUSE_EXTERNAL: stop_kind = 2; break;
    case CAUSE_HALTED:
        if (run_mode == RUN_STEPPING) {
            reason.replace(reason.size() - 4, 4, "Step");
            stop_kind = 7;
        } else {
            stop_kind = 5;
        }
        break;
    default: stop_kind = 6; break;
    }

    if (mRetaskedWatchId > 0 && !stall_hit) {
        const bw_entry_t& watch = bw_table[mRetaskedWatchId - 1];
        if (cause == CAUSE_DWT) {
            stub_log(stderr, "Wc: Boot ROM stalled - at %s watch #%d address 0x%X\n", watch_type_word(watch.kind),
                     watch.resource_id, watch.address);
            std::uint32_t demcr = 0;
            if (MemReadWord(DEMCR, &demcr, true, nullptr) == nullptr && (demcr & VC_CORERESET))
                PrcVCatchSet(false, 1);
        } else if (cause == CAUSE_BKPT || cause == CAUSE_EXTERNAL || cause == CAUSE_NONE) {
            stub_log(stderr,
                     "Wc: Boot ROM stall address was not accessed (entry caused by %s - not a Watchpoint) - %s "
                     "watch #%d address 0x%X\n",
                     kCauseNames[cause], watch_type_word(watch.kind), watch.resource_id, watch.address);
        } else {
            stub_log(stderr, "Wc: rst - Boot ROM stall address was not accessed (but we entered debug on %s anyway)\n",
                     kCauseNames[cause]);
        }
        PrcBWRestoreRetaskedWatch(mRetaskedWatchId);
    }

    if (list_further && cause < CAUSE_HALTED) {
        std::string further;
        for (int i = cause + 1; i < CAUSE_HALTED; ++i)
            if (dfsr & kCauseBits[i]) further += std::string(kCauseNames[i]) + ",";
        if (!further.empty()) {
            further.back() = ')';
            reason += " (" + further;
        }
    }
    if (!resume) std::snprintf(stop_reason, sizeof stop_reason, "%s", reason.c_str());
    if (!resume && semihoster.ConsoleBuffered()) semihoster.FlushConsole();
    if (text != nullptr && !resume) PrcStateText(text);
    if (reg_error != nullptr) return reg_error;
    return result;
}

errmsg_t Processor_execution::PrcSemihostStop(int serve_result, const char* serve_error, std::uint32_t sp,
                                              std::uint32_t pc, std::uint32_t xpsr, std::uint8_t* resume_requested,
                                              std::uint8_t* out_halted, char* text) {
    switch (serve_result) {
    case 1:
        std::snprintf(stop_reason, sizeof stop_reason, "Application exit");
        stop_kind = 8;
        fast_poll_count = 0;
        return nullptr;
    case 2: {
        errmsg_t e = PrcRegWrite(0, REG_PC, REG_PC, &pc, true, nullptr);
        std::snprintf(stop_reason, sizeof stop_reason, "Halt");
        if (out_halted != nullptr) *out_halted = 1;
        if (text != nullptr) PrcStateText(text);
        stop_kind = 5;
        run_mode = RUN_HALTED;
        return e;
    }
    case 3: {
        const std::uint32_t next = pc + 2;
        errmsg_t e = PrcRegWrite(0, REG_PC, REG_PC, &next, true, nullptr);
        std::snprintf(stop_reason, sizeof stop_reason, "Semihosting error: %s", serve_error != nullptr ? serve_error : "");
        stop_kind = 9;
        return e;
    }
    case 0: break;
    default: return nullptr;
    }
    const reg_frame_t frame{pc + 2, sp, xpsr};
    errmsg_t e = PrcRegSetFrame(&frame, true);
    if (e == nullptr) e = run_mode == RUN_STEPPING ? MemFlush(nullptr) : PrcStartExecution(false, false, pc + 2, true);
    if (e != nullptr) {
        std::snprintf(stop_reason, sizeof stop_reason, "Failed to start after semihosting");
        stop_kind = 9;
        return e;
    }
    if (out_halted != nullptr) *out_halted = 0;
    if (text != nullptr) PrcStateText(text);
    fast_poll_count = 12;
    if (resume_requested != nullptr) *resume_requested = 1;
    return nullptr;
}

#endif

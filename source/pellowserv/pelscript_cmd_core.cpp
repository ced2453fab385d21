// pelscript core-control commands: halt, run, step, debug status, the register file and
// single registers, DWT watchpoints, immediate and queued resets, vector catch, sticky-error
// clearing and LASTERROR. All target access goes through the probe API's 32-bit memory and
// DP/AP operations; every wait for S_REGRDY is bounded, since the caller holds the server mutex.
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_cmd_mem.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellow/xfer_queue.h"

namespace {

// Drives a Cortex-M core through its memory-mapped debug registers on behalf of script commands. A
// target command parses its selector and operands and checks the syntax before it touches the
// target. Most then chain their accesses through st, so that the first failure skips the rest and
// its status is reported. Core registers are reached by writing a selector to DCRSR, waiting for
// S_REGRDY and using DCRDR, which needs a halted core; CMREGS batches the same steps through the
// calling thread's transfer queue. Commands that yield a value to the script leave it in
// g_Script.result.
constexpr std::uint32_t DHCSR = 0xE000EDF0u;
constexpr std::uint32_t DCRSR = 0xE000EDF4u;
constexpr std::uint32_t DCRDR = 0xE000EDF8u;
constexpr std::uint32_t DEMCR = 0xE000EDFCu;
constexpr std::uint32_t AIRCR = 0xE000ED0Cu;
constexpr std::uint32_t DWT_CTRL = 0xE0001000u;
// These are the registers of comparator 0. The set repeats every 16 bytes, so COMP of comparator 2
// is at 0xE0001040.
constexpr std::uint32_t DWT_COMP0 = 0xE0001020u;
constexpr std::uint32_t DWT_MASK0 = 0xE0001024u;
constexpr std::uint32_t DWT_FUNCTION0 = 0xE0001028u;
constexpr std::uint32_t DWT_DEVARCH = 0xE0001FBCu;

// DHCSR ignores a write without 0xA05F in its upper half. From bit 0 up the control bits are
// C_DEBUGEN, C_HALT, C_STEP and C_MASKINTS, so 0x000D is debug enabled, step and interrupts
// masked, with halt clear.
constexpr std::uint32_t DHCSR_RUN = 0xA05F0001u;
constexpr std::uint32_t DHCSR_HALT = 0xA05F0003u;
constexpr std::uint32_t DHCSR_HALT_MASKINTS = 0xA05F000Bu;
constexpr std::uint32_t DHCSR_STEP_MASKINTS = 0xA05F000Du;
// AIRCR likewise takes a write only with 0x05FA in its upper half; the low bits choose the
// request.
constexpr std::uint32_t AIRCR_VECTRESET = 0x05FA0001u;
constexpr std::uint32_t AIRCR_VECTCLRACTIVE = 0x05FA0002u;
constexpr std::uint32_t AIRCR_SYSRESETREQ = 0x05FA0004u;

constexpr std::uint32_t S_REGRDY = 1u << 16;
constexpr std::uint32_t S_HALT = 1u << 17;
constexpr std::uint32_t DEMCR_VC_CORERESET = 1u << 0;
constexpr std::uint32_t DEMCR_TRCENA = 1u << 24;
constexpr std::uint32_t DEVARCH_PRESENT = 1u << 20;

// How long a wait for S_REGRDY may take before the probe counts as failed.
constexpr std::chrono::milliseconds kRegReadyBound{1000};

// Reports a bad selector itself, so a caller that gets false just returns.
bool selector(std::uint32_t* probe, std::uint32_t* core) {
    std::uint32_t st = Script_ArgsProbeCore(probe, core);
    if (st != 0) {
        Script_ReportStatus(st);
        return false;
    }
    return true;
}

// Reads the selector of a command without further operands.
bool selector_only(std::uint32_t* probe, std::uint32_t* core, const char* usage) {
    if (!selector(probe, core)) return false;
    // Script_ReportSyntax returns true when it has reported an error, hence the negation. Callers
    // rely on this check coming before their first target access.
    return !Script_ReportSyntax(usage);
}

std::uint32_t rd(std::uint32_t probe, std::uint32_t core, std::uint32_t address, std::uint32_t* value) {
    return pellow_CMMemRead32(probe, core, address, value);
}
std::uint32_t wr(std::uint32_t probe, std::uint32_t core, std::uint32_t address, std::uint32_t value) {
    return pellow_CMMemWrite32(probe, core, address, value);
}

// Polls DHCSR until S_REGRDY: a failed read ends the poll with its status; a core that does
// not show S_REGRDY within the bound gives STATUS_FAIL.
std::uint32_t wait_regrdy(std::uint32_t probe, std::uint32_t core) {
    const auto deadline = std::chrono::steady_clock::now() + kRegReadyBound;
    for (unsigned polls = 0;; ++polls) {
        std::uint32_t dhcsr = 0;
        std::uint32_t st = rd(probe, core, DHCSR, &dhcsr);
        if (st != 0) return st;
        if (dhcsr & S_REGRDY) return 0;
        // Tested after the read, so at least one poll takes place however late the thread runs.
        // The limit can be overrun by the length of one read and one sleep.
        if (std::chrono::steady_clock::now() >= deadline) return STATUS_FAIL;
        // Polls 0 to 7 follow each other directly, which suits a core that answers at once; from
        // the ninth on there is a 1 ms pause between reads.
        if (polls >= 8) usleep(1000);  // a slow core: stop hammering the wire
    }
}

// Accepts the DCRSR selectors 0 to 18 and 20. The index is unsigned, so a negative expression
// wraps to a large number and is refused too.
bool register_supported(std::uint32_t reg) {
    if (reg == 19 || reg > 20) {
        Script_Print("Error: %s\n", "Register index not supported.");
        return false;
    }
    return true;
}

// DWT kind: true for the Armv8-M DWT (DWT_DEVARCH present bit), else Armv7-M.
bool dwt_is_v8(std::uint32_t probe, std::uint32_t core) {
    std::uint32_t devarch = 0;
    // A failed read counts as Armv7-M, and the callers then also use the MASK registers.
    return rd(probe, core, DWT_DEVARCH, &devarch) == 0 && (devarch & DEVARCH_PRESENT) != 0;
}

// Sets DEMCR.TRCENA when clear; the first failing access's status, else 0.
std::uint32_t enable_trace(std::uint32_t probe, std::uint32_t core) {
    std::uint32_t demcr = 0;
    std::uint32_t st = rd(probe, core, DEMCR, &demcr);
    if (st != 0) return st;
    // Leaves DEMCR alone when tracing is already on; otherwise the OR below keeps the other bits,
    // such as the vector catch set by CMRESETVECTORCATCHSET.
    if (demcr & DEMCR_TRCENA) return 0;
    return wr(probe, core, DEMCR, demcr | DEMCR_TRCENA);
}

// Puts the AIRCR write in the queue instead of sending it directly, so the status reported is that
// of the queuing call.
void queued_reset(const char* usage, std::uint32_t value) {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, usage)) return;
    Script_ReportStatus(pellow_CMQueueMemWrite32(probe, core, AIRCR, value));
}

void vector_catch(const char* usage, bool set) {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, usage)) return;
    std::uint32_t demcr = 0;
    std::uint32_t st = rd(probe, core, DEMCR, &demcr);
    // Changes only the reset vector catch bit, so TRCENA and the other catches survive. It is
    // skipped after a failed read, since demcr would then not hold the core's value.
    if (st == 0) st = wr(probe, core, DEMCR, set ? (demcr | DEMCR_VC_CORERESET) : (demcr & ~DEMCR_VC_CORERESET));
    Script_ReportStatus(st);
}

const char* tf(std::uint32_t v, unsigned bit) { return (v >> bit) & 1u ? "True" : "False"; }

}  // namespace

void Script_CmdCMHALT() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMHALT{[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t dhcsr = 0;
    std::uint32_t st = rd(probe, core, DHCSR, &dhcsr);
    // A core that is already halted gets no further writes; the script can tell this case by a
    // result of 1.
    if (st != 0 || (dhcsr & S_HALT)) {
        g_Script.result = 1;
        Script_ReportStatus(st);
        return;
    }
    st = wr(probe, core, DHCSR, DHCSR_HALT);
    // Clears the active exception state. The architecture allows this request only in Debug state,
    // so it has to follow the halt.
    if (st == 0) st = wr(probe, core, AIRCR, AIRCR_VECTCLRACTIVE);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    // The halt is checked by a single read back, with no polling.
    st = rd(probe, core, DHCSR, &dhcsr);
    if (!(dhcsr & S_HALT)) Script_Print("Error: %s\n", "No Halt Confirmation");
    Script_ReportStatus(st);
}

void Script_CmdCMRUN() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMRUN {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    // Writes C_DEBUGEN alone, which clears halt, step and interrupt masking together, so the core
    // resumes with debug still enabled.
    Script_ReportStatus(wr(probe, core, DHCSR, DHCSR_RUN));
}

// Steps one instruction with interrupts masked, then fetches SP (selector 13) and PC (selector 15)
// from the core, which halts again after the step. It ends halted.
void Script_CmdCMSTEP() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMSTEP {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t st = wr(probe, core, DHCSR, DHCSR_HALT);
    // The mask is set by a write of its own while C_HALT stays set, because the architecture does
    // not allow C_MASKINTS to change in the same write that clears C_HALT. The sequence is 0x0003,
    // 0x000B, 0x000D in the low half.
    if (st == 0) st = wr(probe, core, DHCSR, DHCSR_HALT_MASKINTS);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    std::uint32_t sp = 0, pc = 0;
    st = wr(probe, core, DHCSR, DHCSR_STEP_MASKINTS);
    if (st == 0) st = wr(probe, core, DCRSR, 13);
    if (st == 0) st = wait_regrdy(probe, core);
    if (st == 0) st = rd(probe, core, DCRDR, &sp);
    if (st == 0) st = wr(probe, core, DCRSR, 15);
    if (st == 0) st = wait_regrdy(probe, core);
    if (st == 0) st = rd(probe, core, DCRDR, &pc);
    if (st != 0) {
        Script_ReportStatus(st);
    } else {
        Script_Print("PC = %8.8X, SP = %8.8X\n", pc, sp);
    }
    // Runs even when a register read failed, so that interrupts do not stay masked for a later
    // run. Its own status is dropped.
    wr(probe, core, DHCSR, DHCSR_HALT);
}

void Script_CmdCMDEBUGSTATUS() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMDEBUGSTATUS {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t v = 0;
    // One read serves all the lines below, so they describe the same moment. Reading DHCSR also
    // clears the sticky S_RESET_ST and S_RETIRE_ST bits, so a second read could show them
    // differently.
    std::uint32_t st = rd(probe, core, DHCSR, &v);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("C_DEBUGEN : %s\n", tf(v, 0));
    Script_Print("C_HALT : %s\n", tf(v, 1));
    Script_Print("C_STEP : %s\n", tf(v, 2));
    Script_Print("C_MASKINTS : %s\n", tf(v, 3));
    Script_Print("C_SNAPSTALL : %s\n", tf(v, 5));
    Script_Print("S_REGRDY : %s\n", tf(v, 16));
    Script_Print("S_HALT : %s\n", tf(v, 17));
    Script_Print("S_SLEEP : %s\n", tf(v, 18));
    Script_Print("S_LOCKUP : %s\n", tf(v, 19));
    Script_Print("S_RESET_ST : %s\n", tf(v, 25));
    Script_Print("S_RETIRE_ST : %s\n", tf(v, 24));
}

void Script_CmdCMREADREG() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t reg = Script_Expression();
    if (Script_ReportSyntax("Usage: CMREADREG {[THIS] | [<ProbeIndex> <CoreIndex>]} <CMRegisterNum>\n")) return;
    if (!register_supported(reg)) return;
    std::uint32_t value = 0;
    // DCRSR transfers work only on a halted core. The command does not resume it afterwards, so a
    // running core is left halted.
    std::uint32_t st = wr(probe, core, DHCSR, DHCSR_HALT);
    if (st == 0) st = wr(probe, core, DCRSR, reg);
    if (st == 0) st = wait_regrdy(probe, core);
    if (st == 0) st = rd(probe, core, DCRDR, &value);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("R%2.2d = 0x%8.8X\n", static_cast<int>(reg), value);
    // Set only on success, so the register's value can be used in an expression.
    g_Script.result = value;
}

// Sends no halt of its own, unlike CMREADREG: the core must already be halted for the transfer to
// take place.
void Script_CmdCMWRITEREG() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    std::uint32_t reg = Script_Expression();
    std::uint32_t value = Script_Expression();
    if (Script_ReportSyntax("Usage: CMWRITEREG {[THIS] | [<ProbeIndex> <CoreIndex>]} <CMRegisterNum> <Value>\n"))
        return;
    if (!register_supported(reg)) return;
    std::uint32_t st = wr(probe, core, DCRDR, value);
    // The DCRSR write starts the transfer, so DCRDR must hold the value by then. Adding 0x10000
    // sets the write direction bit: register 13 gives 0x1000D.
    if (st == 0) st = wr(probe, core, DCRSR, reg + 0x10000u);
    if (st == 0) st = wait_regrdy(probe, core);
    Script_ReportStatus(st);
}

// Dumps the register file with one batch instead of a round trip for each step. It points the AP's
// banked data registers at the debug registers, queues the accesses for every selector, runs them
// together and then prints what came back. The core is left halted.
void Script_CmdCMREGS() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMREGS {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    // A missing descriptor counts as single only to keep it from being dereferenced; the check
    // below rejects it.
    const bool single = d == nullptr || d->WireProtocol == 2 || d->NumTAPs == 1;
    // The core index picks the AP on a single-TAP or protocol 2 probe, and the TAP otherwise. Core
    // 2 thus means TAP 0, AP 2 in the first case and TAP 2, AP 0 in the second.
    const std::uint32_t tap = single ? 0 : core;
    const std::uint32_t ap = single ? core : 0;
    if (d == nullptr || tap >= PELLOW_MAX_TAPS || ap >= PELLOW_MAX_AP_SLOTS) {
        Script_ReportStatus(CORE_INVALIDINDEX);
        return;
    }
    std::uint32_t st = wr(probe, core, DHCSR, DHCSR_HALT);
    if (st != 0) {
        Script_SetLastError(st);
        Script_Print("Error: Could not read registers (0x%02X)\n", st);
        return;
    }
    const std::uint32_t tmpl = d->Cores[tap][ap].CSWTemplate;
    // A core without a template of its own uses the masked global one. Adding 2 selects 32-bit
    // accesses in the CSW size field, which needs the template's lowest three bits to be 0.
    const std::uint32_t csw = (tmpl != 0 ? tmpl : (pellow_CSWTemplate & PELLOW_CSW_TEMPLATE_MASK)) + 2u;
    st = Script_GuardedWriteDPAP(probe, core, PELLOW_REG_AP_CSW_W, csw);
    if (st == 0) st = Script_GuardedWriteDPAP(probe, core, PELLOW_REG_AP_TAR_W, DHCSR);
    // Selects the AP in the top byte and register bank 1. The CSW, TAR and 08 offsets then reach
    // TAR's 16-byte block at +0, +4 and +8, that is DHCSR, DCRSR and DCRDR. CSW and TAR must
    // therefore be written before this line.
    if (st == 0) st = Script_GuardedWriteDPAP(probe, core, PELLOW_REG_DP_SELECT_W, ap * 0x1000000u + 0x10u);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    // The batch runs on the calling thread's own queue; a session that never queued
    // anything on this probe gets one here.
    if (XferQueueStore_t* q = XferQueue_ForProbe(probe))
        if (XferQueue_FindSlot(q) < 0) XferQueue_Create(q, XFERQUEUE_DEFAULT_CAPACITY);
    // Selector 19 is queued although it is never printed, so that the results of selector sel are
    // always at words 2 * sel and 2 * sel + 1.
    for (std::uint32_t sel = 0; sel <= 20 && st == 0; ++sel) {
        st = pellow_CMQueueWriteDPAP(probe, core, PELLOW_REG_AP_TAR_W, sel);          // DCRSR (bank 1)
        if (st == 0) st = pellow_CMQueueReadDPAP(probe, core, PELLOW_REG_AP_CSW_R);   // DHCSR
        if (st == 0) st = pellow_CMQueueReadDPAP(probe, core, PELLOW_REG_AP_08_R);    // DCRDR
    }
    std::uint32_t reads = 0;
    if (st == 0) st = pellow_CMGetNumReads(probe, core, &reads);
    // The 21 selectors give two reads each, 42 words, which fits. Raising the selector limit above
    // 24 would need a larger array.
    std::uint32_t words[50] = {};
    std::uint32_t count = 0;
    if (st == 0) st = pellow_CMStartTransfers(probe, core, words, 50, &count);
    if (st != 0) {
        // Drops whatever the failed batch left queued, so that it cannot run with the thread's
        // next transfers.
        pellow_CMCancelTransfers(probe, core);
        Script_ReportStatus(st);
        return;
    }
    static const char* const kNamed[] = {"SP  : %8.8X\n", "LR  : %8.8X\n", "PC  : %8.8X\n",
                                         "PSR : %8.8X\n", "MSP : %8.8X\n", "PSP : %8.8X\n\n"};
    for (std::uint32_t sel = 0; sel <= 20; ++sel) {
        // Within the batch nothing waits for S_REGRDY; the DHCSR word read before each value tells
        // whether that value was ready. A register that was not ready, or that lies beyond the
        // words received, is left out. For PC, selector 15, the words are 30 and 31.
        if (sel == 19 || 2 * sel + 1 >= count || !(words[2 * sel] & S_REGRDY)) continue;
        const std::uint32_t v = words[2 * sel + 1];
        if (sel <= 12) {
            Script_Print("R%-3d: %8.8X\n", static_cast<int>(sel), v);
        } else if (sel <= 18) {
            // Selectors 13 to 18 map to entries 0 to 5, so the order of kNamed must follow the
            // selector numbers.
            Script_Print(kNamed[sel - 13], v);
        } else {
            Script_Print("CFBP: %8.8X\n\n", v);
        }
    }
    // Returns to bank 0 of the same AP, where the CSW and TAR offsets mean those registers again.
    Script_ReportStatus(Script_GuardedWriteDPAP(probe, core, PELLOW_REG_DP_SELECT_W, ap * 0x1000000u));
}

void Script_CmdCMWATCHLIST() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMWATCHLIST {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    const bool v8 = dwt_is_v8(probe, core);
    enable_trace(probe, core);
    std::uint32_t ctrl = 0;
    std::uint32_t st = rd(probe, core, DWT_CTRL, &ctrl);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    // The top four bits of DWT_CTRL hold the number of comparators: 0x40000000 gives 4.
    const std::uint32_t n = ctrl >> 28;
    Script_Print("\nNumber of DWTs: %d\n", static_cast<int>(n));
    for (std::uint32_t i = 0; i < n; ++i) {
        // Cleared before each read, so that a failed one does not show the value of the register
        // before it.
        std::uint32_t v = 0;
        rd(probe, core, DWT_COMP0 + 16u * i, &v);
        Script_Print("DWT:%d  COMP: 0x%08X\n", static_cast<int>(i), v);
        if (!v8) {
            v = 0;
            rd(probe, core, DWT_MASK0 + 16u * i, &v);
            Script_Print("       MASK: 0x%08X\n", v);
        }
        v = 0;
        rd(probe, core, DWT_FUNCTION0 + 16u * i, &v);
        Script_Print("       FUNC: 0x%08X\n\n", v);
    }
}

// Programs one comparator as a data watchpoint. The two DWT generations encode the access type
// differently, so both codes are chosen while parsing and the right one is picked once the core is
// known.
void Script_CmdCMWATCHSET() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    const std::uint32_t n = Script_Expression();
    const std::uint32_t address = Script_Expression();
    std::uint32_t v7 = 7, v8 = 4;  // RW or none given
    switch (Script_CurrentToken()) {
        // Read and write are swapped between the generations: a read watch is 5 on Armv7-M but 6
        // on Armv8-M, and a write watch the reverse.
        case TOK_READWATCH: v7 = 5; v8 = 6; Script_Tokenize(); break;
        case TOK_WRITEWATCH: v7 = 6; v8 = 5; Script_Tokenize(); break;
        case TOK_READWRITEWATCH: Script_Tokenize(); break;
        default: break;
    }
    if (Script_ReportSyntax(
            "Usage: CMWATCHSET {[THIS] | [<ProbeIndex> <CoreIndex>]} <DWTIndex> <Address> [<[RW]|R|W>]\n"))
        return;
    const bool is_v8 = dwt_is_v8(probe, core);
    const std::uint32_t off = 16u * n;
    std::uint32_t st = enable_trace(probe, core);
    if (st == 0) st = wr(probe, core, DWT_COMP0 + off, address);
    if (is_v8) {
        // Adding 0x10 sets the action field to a debug event, so a read watch is written as 0x16.
        // FUNCTION arms the comparator and so comes after the address.
        if (st == 0) st = wr(probe, core, DWT_FUNCTION0 + off, v8 + 0x10u);
    } else {
        // A mask of 0 ignores no address bits, so the match is on the given address alone. It is
        // in place before FUNCTION arms the comparator.
        if (st == 0) st = wr(probe, core, DWT_MASK0 + off, 0);
        if (st == 0) st = wr(probe, core, DWT_FUNCTION0 + off, v7);
    }
    Script_ReportStatus(st);
}

void Script_CmdCMWATCHCLEAR() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    const std::uint32_t n = Script_Expression();
    if (Script_ReportSyntax("Usage: CMWATCHCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]} <DWTIndex>\n")) return;
    const bool is_v8 = dwt_is_v8(probe, core);
    const std::uint32_t off = 16u * n;
    std::uint32_t st = enable_trace(probe, core);
    if (st == 0) st = wr(probe, core, DWT_COMP0 + off, 0);
    if (st == 0) st = wr(probe, core, DWT_FUNCTION0 + off, 0);
    // Only the Armv7-M DWT has a MASK register, so this write is left out for Armv8-M.
    if (st == 0 && !is_v8) st = wr(probe, core, DWT_MASK0 + off, 0);
    Script_ReportStatus(st);
}

void Script_CmdCMSYSRESETREQ() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMSYSRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t demcr = 0;
    // Read before the reset to learn whether the user asked for a halt at the reset vector; a
    // failed read counts as no.
    if (rd(probe, core, DEMCR, &demcr) != 0) demcr = 0;
    std::uint8_t stored = 0, pins = 0;
    // The boot configuration is applied before the reset request and withdrawn after the 2 ms
    // wait, so it holds across the reset. If either call fails, the reset still goes ahead without
    // the later withdrawal.
    const bool driven = pellow_WireBootConfigGet(probe, &stored) == 0 &&
                        pellow_WireBootConfigApply(probe, 1, &pins) == 0;
    std::uint32_t st = wr(probe, core, AIRCR, AIRCR_SYSRESETREQ);
    usleep(2000);
    if (driven) pellow_WireBootConfigApply(probe, 0, &pins);
    // With the vector catch set, the core is also halted explicitly. Only the reset request's own
    // status is reported.
    if (st == 0 && (demcr & DEMCR_VC_CORERESET)) wr(probe, core, DHCSR, DHCSR_HALT);
    Script_ReportStatus(st);
}

void Script_CmdQCMSYSRESETREQ() {
    queued_reset("Usage: QCMSYSRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}\n", AIRCR_SYSRESETREQ);
}

void Script_CmdCMVECTRESETREQ() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMVECTRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    Script_ReportStatus(wr(probe, core, AIRCR, AIRCR_VECTRESET));
}

// Shows CMVECTRESETREQ's usage text, as it always has.
void Script_CmdQCMVECTRESETREQ() {
    queued_reset("Usage: CMVECTRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}\n", AIRCR_VECTRESET);
}

void Script_CmdCMRESETVECTORCATCHSET() {
    vector_catch("Usage: CMRESETVECTORCATCHSET {[THIS] | [<ProbeIndex> <CoreIndex>]}\n", true);
}

void Script_CmdCMRESETVECTORCATCHCLEAR() {
    vector_catch("Usage: CMRESETVECTORCATCHCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]}\n", false);
}

void Script_CmdCMCLEARERRORS() {
    std::uint32_t probe, core;
    if (!selector_only(&probe, &core, "Usage: CMCLEARERRORS {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    std::uint32_t before = 0, after = 0;
    std::uint32_t st = pellow_CMClearErrors(probe, core, &before, &after);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("StatusBefore = %8.8X, StatusAfter = %8.8X\n", before, after);
    // The result is the status after clearing, so a script can test whether errors remain.
    g_Script.result = after;
}

void Script_CmdLASTERROR() {
    // The label is optional: only a string that follows is taken, so a bare LASTERROR inside
    // an expression leaves the tokenizer where a command without operands does.
    char label[SCRIPT_STRING_MAX + 1] = "";
    bool has_label = false;
    const char* c = g_ScriptTok.cursor;
    while (c && (*c == ' ' || *c == '\t')) ++c;
    // Looks at the raw text without advancing the tokenizer; the string is consumed only when a
    // quote comes next.
    if (c && *c == '"') {
        Script_Tokenize();
        has_label = Script_ReadStringOperand(label, sizeof label);
    }
    const std::uint32_t err = Script_LastError();
    // A label forces the line out even when there is no error: label "init" with status 0 prints
    // "init 0x0, " and the error text. Without a label, status 0 prints nothing.
    if (has_label || err != 0)
        Script_Print("%s%s0x%X, %s\n", label, has_label ? " " : "", err, Script_ErrorText(err));
    // Reading clears the stored error, so a second LASTERROR gives 0. The result takes the copy
    // saved above.
    Script_SetLastError(0);
    g_Script.result = err;
}

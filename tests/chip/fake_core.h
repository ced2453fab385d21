// An in-process probe interface with one Cortex-M core behind it: a DP with power
// handshake and sticky errors, one MEM-AP (DeviceEn switchable, banked data registers) and a word-addressed bus
// that models the debug registers the chip object touches (DHCSR, DEMCR, AIRCR, DFSR,
// CPUID, the SCS component ID, CPACR, ID_PFR1, FPB and DWT control, DCRSR/DCRDR). It
// records the probe-level calls (connects, mailbox requests) so tests see what was asked.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fake_emu_base.h"

// Plays a debug probe and its target in memory, so the chip code runs without hardware. Transfers
// collect in the pending queue until RunPending drains it; Run decodes each one as a DP register,
// an AP register or, through TAR, a bus access that BusRead or BusWrite answers with the core's
// behaviour. A bus fault leaves a sticky error in ctrl that makes later AP accesses fail until it
// is cleared. Tests set the public fields to shape the core and read them back as the record.
// ReportLog gathers report lines in one static list shared by all tests, so it needs clearing
// before a run.
class FakeCore : public FakeEmuBase {
public:
    // The core.
    std::uint32_t cpuid_word = 0x410FC241;  // Cortex-M4 r0p1
    std::uint32_t scs_cid = 0xB105E00D;
    std::uint32_t id_pfr1 = 0x00000200;
    bool has_fpu = true;
    std::uint32_t fp_ctrl = 0x00000260;     // 6 code, 2 literal comparators, revision 1
    std::uint32_t dwt_ctrl = 0x40000000;    // 4 comparators
    bool device_en = true;
    bool ignore_halt = false;  // a core that never stops
    bool halted = false;
    bool reset_st = false;
    std::uint32_t dhcsr_ctrl = 0;
    std::uint32_t demcr = 0;
    std::uint32_t dfsr = 0;
    std::uint32_t cpacr = 0;
    // Indexed by the DCRSR register selector: the tests use 13 for SP, 15 for PC and 16 for xPSR.
    std::uint32_t regs[32] = {};
    std::uint32_t dcrdr = 0;
    int resets = 0;
    std::set<std::uint32_t> faulting;  // bus addresses that fault
    // Backing store for addresses without a case of their own, such as VTOR; tests preload vector
    // tables here and check what was written.
    std::map<std::uint32_t, std::uint32_t> words;

    // Probe-level record.
    int connects = 0;
    bool connect_hard = false;
    emu_completion_fn_t connect_completion = nullptr;
    void* connect_context = nullptr;
    errmsg_t connect_result = nullptr;
    int mailbox_requests = 0;
    int mailbox_request_word = 0;
    int tap_reads = 0;
    int diagnostics_status = 0;
    const char* diagnostics_text = "ACK OK Response:     7\n";

    FakeCore() {
        core_index = 0;
        dp_id = 0x2BA01477;
    }

    // ---- the bus --------------------------------------------------------------------
    bool BusRead(std::uint32_t a, std::uint32_t* v) {
        if (faulting.count(a)) return false;
        // The component ID is spread over four words, one byte each, lowest first: 0xB105E00D
        // reads as 0x0D, 0xE0, 0x05, 0xB1.
        if (a >= 0xE000EFF0 && a <= 0xE000EFFC) {
            *v = (scs_cid >> (8 * ((a - 0xE000EFF0) / 4))) & 0xFF;
            return true;
        }
        switch (a) {
        case 0xE000ED00: *v = cpuid_word; return true;
        case 0xE000E004: *v = 1; return true;
        case 0xE000E01C: *v = 0x40002903; return true;
        case 0xE000ED0C: *v = 0xFA050000; return true;
        case 0xE000ED30: *v = dfsr; return true;
        case 0xE000ED44: *v = id_pfr1; return true;
        case 0xE000ED88: *v = cpacr; return true;
        case 0xE000EDF0:
            *v = dhcsr_ctrl | (1u << 16) | (halted ? 1u << 17 : 0) | (reset_st ? 1u << 25 : 0) |
                 (halted ? 0 : 1u << 24);
            // Reading DHCSR consumes the reset flag, so a reset is reported by one read only and
            // whoever reads first must keep it.
            reset_st = false;
            return true;
        case 0xE000EDF8: *v = dcrdr; return true;
        case 0xE000EDFC: *v = demcr; return true;
        case 0xE0002000: *v = fp_ctrl; return true;
        case 0xE0001000: *v = dwt_ctrl; return true;
        default: break;
        }
        auto it = words.find(a);
        *v = it == words.end() ? 0 : it->second;
        return true;
    }

    bool BusWrite(std::uint32_t a, std::uint32_t v) {
        if (faulting.count(a)) return false;
        switch (a) {
        case 0xE000EDF0:
            // Without the 0xA05F key the write is ignored, yet the transfer itself still succeeds.
            if ((v >> 16) != 0xA05F) return true;
            dhcsr_ctrl = v & 0x2F;
            // Halting needs C_DEBUGEN and C_HALT together. 0xA05F0003 halts and 0xA05F0001
            // resumes, while 0xA05F0000 leaves the run state as it was.
            if ((v & 1) && (v & 2)) {
                if (ignore_halt) return true;
                // The halt reason is recorded only on the change from running to halted, so a
                // repeated halt request adds no new DFSR event.
                if (!halted) dfsr |= 1;
                halted = true;
            } else if (v & 1) {
                halted = false;
            }
            return true;
        case 0xE000ED0C:
            if ((v >> 16) == 0x05FA && (v & 5)) {
                ++resets;
                reset_st = true;
                // The core stops at reset only if the reset vector catch (DEMCR bit 0) and debug
                // enable are both set beforehand; otherwise it runs, even if it was halted.
                // Registers and memory words keep their values, which lets tests recognise an
                // untouched PC.
                halted = (demcr & 1) && (dhcsr_ctrl & 1);
                if (halted) dfsr |= 8;
            }
            return true;
        // Write one to clear: writing 8 drops the vector catch bit and leaves the others.
        case 0xE000ED30: dfsr &= ~v; return true;
        // Only the CP10 and CP11 fields stick, and only with an FPU, so writing them and reading
        // back reveals whether one exists.
        case 0xE000ED88: cpacr = has_fpu ? v & 0x00F00000 : 0; return true;
        case 0xE000EDF4: {
            const unsigned r = v & 0x1F;
            // Bit 16 gives the direction. To write a register, DCRDR must be loaded before DCRSR;
            // to read one, DCRSR comes first and DCRDR then holds the value.
            if (v & 0x10000)
                regs[r] = dcrdr;
            else
                dcrdr = regs[r];
            return true;
        }
        case 0xE000EDF8: dcrdr = v; return true;
        case 0xE000EDFC: demcr = v; return true;
        // The enable bit changes only when key bit 1 is set in the same write: from 0x260, writing
        // 3 gives 0x261, but writing 1 changes nothing. The comparator counts are preserved.
        case 0xE0002000: fp_ctrl = (fp_ctrl & ~1u) | (v & 2 ? v & 1 : fp_ctrl & 1); return true;
        case 0xE0001000: return true;
        default: words[a] = v; return true;
        }
    }

    // ---- DP and AP --------------------------------------------------------------------
    std::vector<std::uint32_t> ctrl_writes;
    std::uint32_t csw = 0x23000052;
    std::uint32_t tar = 0;

    bool Run(const Op& op) {
        if (op.port == PORT_DP) {
            if (op.write) {
                if (op.index == DP_SELECT) select = op.value;
                if (op.index == DP_CTRL_STAT) ctrl_writes.push_back(op.value);
                if (op.index == DP_CTRL_STAT) WriteCtrlStat(op.value, true);
            } else if (op.dest != nullptr) {
                *op.dest = op.index == DP_CTRL_STAT ? ctrl : 0x2BA01477;
            }
            return true;
        }
        // DP accesses are handled above this check, so CTRL/STAT stays reachable while a sticky
        // error blocks the AP.
        if (ctrl & CS_ERROR_MASK) return false;
        // SELECT supplies the bank and the index the word within it: SELECT 0x10 with index 1
        // gives register 0x14.
        const std::uint32_t reg = (select & 0xF0) | ((op.index & 3) * 4);
        std::uint32_t v = op.value;
        // Only AP 0 exists; others read as zero and swallow writes without a fault.
        if ((select >> 24) != 0) {
            if (!op.write && op.dest) *op.dest = 0;
            return true;
        }
        switch (reg) {
        case 0x00:
            // The mask drops DeviceEn (bit 6), so a write cannot change it: 0x23000052 is stored
            // as 0x23000012, and the read adds the bit back if device_en is set.
            if (op.write)
                csw = (op.value & 0x7F00003F);
            else
                v = csw | (device_en ? 0x40 : 0);
            break;
        case 0x04:
            if (op.write)
                tar = op.value;
            else
                v = tar;
            break;
        case 0x0C: {
            const bool ok = op.write ? BusWrite(tar & ~3u, v) : BusRead(tar & ~3u, &v);
            if (!ok) {
                ctrl |= CS_STICKYERR;
                return false;
            }
            // TAR advances only after a successful transfer, so after a fault it still names the
            // failing address.
            if (((csw >> 4) & 3) != 0) tar += 4;
            break;
        }
        case 0x10:
        case 0x14:
        case 0x18:
        case 0x1C: {
            // Banked data: the word of the TAR's 16-byte block that the register names.
            const std::uint32_t a = (tar & ~0xFu) | (reg & 0xCu);
            // TAR does not move here: with TAR at 0xE000EDF0, registers 0x10 to 0x1C reach DHCSR,
            // DCRSR, DCRDR and DEMCR.
            const bool ok = op.write ? BusWrite(a, v) : BusRead(a, &v);
            if (!ok) {
                ctrl |= CS_STICKYERR;
                return false;
            }
            break;
        }
        case 0xF8: v = 0xE00FF003; break;
        case 0xFC: v = 0x24770011; break;
        default: v = 0; break;
        }
        if (!op.write && op.dest) *op.dest = v;
        return true;
    }

    // Runs the queue; a faulting transfer ends it with the sticky flag left set, as a
    // probe's transfer block does, and the last transfer's acknowledge tells the caller.
    errmsg_t RunPending() override {
        std::vector<Op> ops;
        // Emptying the queue first means transfers behind a fault are dropped, not replayed by the
        // next run.
        ops.swap(pending);
        for (const Op& op : ops) {
            if (!Run(op)) {
                // With an acknowledge on the last transfer, the fault is told only there and the
                // return is null, so callers must check both.
                if (!ops.empty() && ops.back().ack != nullptr) {
                    *ops.back().ack = ACK_FAULT;
                    return nullptr;
                }
                return "fake: transfer fault";
            }
        }
        return nullptr;
    }

    // ---- Emu_if -------------------------------------------------------------------------
    errmsg_t EmuConnect(int, bool hard, const char*, const char*, std::uint32_t, emu_completion_fn_t completion,
                        void* context) override {
        ++connects;
        connect_hard = hard;
        // The completion is stored, not called; a test can invoke it later with the saved context.
        connect_completion = completion;
        connect_context = context;
        return connect_result;
    }
    errmsg_t EmuDebugMailboxRequest(int, int ap, const int* request, int* response) override {
        ++mailbox_requests;
        mailbox_request_word = ap == 2 && request != nullptr ? *request : -1;
        if (response != nullptr) *response = 0;
        return nullptr;
    }
    errmsg_t EmuTAPReadIDCode(std::uint32_t* id) override {
        ++tap_reads;
        *id = 0x2BA01477;
        return nullptr;
    }
    errmsg_t EmuQueueRead(int port, int index, std::uint32_t* dest, std::uint8_t* ack, bool start_now,
                          int) override {
        // Preset when queued, before the transfer has run; dest and ack must stay valid until the
        // queue is drained.
        if (ack) *ack = ACK_OK;
        pending.push_back(Op{port, index, false, 0, dest, ack});
        return start_now ? RunPending() : nullptr;
    }
    errmsg_t EmuStartTransfers(bool) override { return RunPending(); }
    errmsg_t Repeat(bool write, unsigned count, std::uint32_t* w) override {
        // Earlier queued SELECT, CSW and TAR writes must take effect before the data moves.
        if (errmsg_t e = RunPending()) return e;
        for (unsigned i = 0; i < count; ++i)
            if (!Run(Op{PORT_AP, AP_DRW, write, write ? w[i] : 0, &w[i], nullptr})) return "fake: repeat fault";
        return nullptr;
    }
    int EmuGetWireProtocol() override { return WIRE_SWD; }
    int EmuProbeReadDiagnostics(int, char* text) override {
        // On a nonzero status the text buffer is left untouched.
        if (diagnostics_status != 0) return diagnostics_status;
        std::strcpy(text, diagnostics_text);
        return 0;
    }
    errmsg_t EmuWireBootConfigGet(int, std::uint8_t*) override { return "fake: no boot configuration"; }
    // The return is null even on failure; the outcome is in ack.
    errmsg_t EmuAccessDPorAP(int direction, int index, std::uint8_t* ack, std::uint32_t* value, int port) override {
        if (ack) *ack = ACK_OK;
        errmsg_t e = direction == 1 ? EmuQueueWrite(port, index, *value) : EmuQueueRead(port, index, value, ack, true, 0);
        if (e == nullptr && direction == 1) e = RunPending();
        if (e != nullptr) {
            ctrl &= ~CS_ERROR_MASK;
            if (ack) *ack = ACK_FAULT;
        }
        return nullptr;
    }
    errmsg_t EmuSetCoreIndex(int) override { return nullptr; }
};

// Collects report lines of the processor's message callback.
struct ReportLog {
    // Function-local static, so the plain function pointer Receive can reach it without an object.
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Receive(const char* text, int) { Lines().push_back(text); }
    // Matches whole lines exactly, including any trailing newline the text carried.
    static bool Has(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
};

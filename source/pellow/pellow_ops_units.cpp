// Probe-API operations for special target and probe features: the debug-mailbox AP request,
// DWT comparator sharing, FPB hardware breakpoints, the boot-configuration pins, SWV trace
// (CMSIS-DAP SWO commands and the capture file) and probe information and diagnostics.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/path_util.h"
#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/pellow_ops_shared.h"
#include "common/sleep.h"

namespace {
constexpr unsigned O = PELLOW_CHECK_OPEN;
constexpr unsigned OW = PELLOW_CHECK_OPEN | PELLOW_CHECK_WIRE;

}  // namespace

// ---- Probe information ------------------------------------------------------------------

// *length, when given and not 0 on entry, is the size of the caller's buffer (else it holds
// CmsisDap_InfoBufferSize bytes); the answer is cut to it. On return: the bytes delivered.
pellow_status_t pellow_ProbeInfo(std::uint32_t probe, std::uint8_t item, std::uint8_t* buffer,
                                 std::uint32_t* length) {
    // The size must be taken before the next line, which clears the same variable so that a failed
    // check reports 0 bytes.
    std::uint32_t size = (length && *length) ? std::min(*length, CmsisDap_InfoBufferSize) : CmsisDap_InfoBufferSize;
    if (length) *length = 0;
    if (buffer) std::memset(buffer, 0, std::min<std::uint32_t>(size, 10));
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    if (st != 0) return st;
    // The driver fills a buffer of the size it may fill; the caller gets what fits its own.
    std::uint8_t answer[CmsisDap_InfoBufferSize] = {};
    std::uint32_t n = 0;
    st = PELLOW_DISPATCH(d, ProbeInfo, item, answer, &n);
    // The copy below runs whatever the driver's status, since n starts at 0 and the answer buffer
    // is zeroed. With 20 bytes answered and a size of 8, n becomes 8 and the rest is dropped
    // without an error.
    n = std::min(n, size);
    if (buffer) std::memcpy(buffer, answer, n);
    if (length) *length = buffer ? n : 0;
    return st;
}

// The language does not enforce the array bound in the parameter, so the caller must provide the
// 48 bytes. Only the Pellow HID table fills this slot.
pellow_status_t pellow_ProbeReadDiagnostics(std::uint32_t probe, std::uint8_t out[48]) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeReadDiagnostics, out);
}

// ---- DM-AP mailbox ----------------------------------------------------------------------

namespace {
constexpr std::uint32_t kDmCSWStart = 0x21;  // RESYNC_REQ | CHIP_RESET_REQ
constexpr std::uint16_t kAhbOrErr = 0x8;
constexpr std::uint16_t kDbgOrErr = 0x4;
}  // namespace

// Makes up to three attempts, each of which selects the mailbox AP, starts a resynchronisation,
// writes the request and polls for the return word. The first attempt that ends with status 0 and
// a zero answer stops the loop. The return value is the status of the reconnect that follows; the
// mailbox's own answer reaches the caller through status_word.
pellow_status_t pellow_DebugMailboxRequest(std::uint32_t probe, std::uint32_t dmap, std::uint32_t request,
                                           std::uint32_t* status_word) {
    if (status_word) *status_word = 0;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st != 0) return st;
    // The DM-AP index is an AP number and, on a multi-TAP JTAG wire, a TAP of the core table.
    const std::uint32_t tap = pellow_ops::SingleTap(d) ? 0 : dmap;
    const std::uint32_t taps = d->NumTAPs > 1 ? d->NumTAPs : 1;
    // On SWD or a single TAP, tap is 0 and dmap is only an AP number, so dmap 3 passes; on a JTAG
    // chain of three TAPs it gives CORE_INVALIDINDEX. The limit of 0xFF also means the narrowing
    // to t8 loses nothing, as tap is either 0 or dmap.
    if (dmap > 0xFF || tap >= PELLOW_MAX_TAPS || tap >= taps) return CORE_INVALIDINDEX;
    const auto t8 = static_cast<std::uint8_t>(tap);
    const std::uint32_t select = pellow_SelectValue(dmap);

    std::uint32_t previous_select = 0;
    std::uint16_t answer = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        st = pellow_ops::Read(probe, d, tap, PELLOW_REG_DP_08_R, &previous_select);
        if (dmap != 2) pellow_Note("DM-AP Index: %d\n", static_cast<int>(dmap));
        if (st == 0) st = pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, select);
        if (st == 0) st = pellow_ops::Write(probe, d, tap, PELLOW_REG_AP_CSW_W, kDmCSWStart);
        if (st == 0) {
            sleep_ms(100);
            // Wait for the mailbox to take the resynchronisation.
            std::uint32_t csw = 0;
            // The poll has its own status so that a resynchronisation that fails or times out is
            // only noted; st stays 0 and the request is still sent.
            pellow_status_t wait = STATUS_OK;
            // At most 21 polls of 50 ms follow the 100 ms pause, about 1150 ms of sleeping per
            // attempt. The loop ends early once a read succeeds with the low 16 bits all zero; the
            // upper half is ignored.
            for (int i = 0; i < 21; ++i) {
                sleep_ms(50);
                wait = pellow_CMReadDPAP(probe, t8, PELLOW_REG_AP_CSW_R, &csw, 1);
                if (wait == 0 && (csw & 0xFFFF) == 0) break;
            }
            if (wait != 0 || (csw & 0xFFFF) != 0) {
                if (wait != 0) {
                    pellow_Note("DM-AP status: %s\n", pellow_ErrorText(wait));
                } else if (csw & kAhbOrErr) {
                    pellow_Note("DM-AP: AHB_OR_ERR (%8X)\n", csw & kAhbOrErr);
                } else if (csw & kDbgOrErr) {
                    pellow_Note("DM-AP: DBG_OR_ERR (%8X)\n", csw & kDbgOrErr);
                }
            }
        }
        if (st == 0) {
            // A failed REQUEST write still lets the RETURN wait below stand for the attempt.
            pellow_CMWriteDPAP(probe, t8, PELLOW_REG_AP_TAR_W, request);
            std::uint32_t ret = 0;
            for (int i = 0; i < 11; ++i) {
                // Each read replaces st, so the last one decides the attempt. Only an ACK of WAIT
                // pauses before the next try; another error or a non-zero answer is read again at
                // once, up to 11 reads in all.
                st = pellow_CMReadDPAP(probe, t8, PELLOW_REG_AP_08_R, &ret, 1);
                if (st == 0 && (ret & 0xFFFF) == 0) break;
                if (st == WIRE_ACK_WAIT) sleep_ms(100);
            }
            answer = static_cast<std::uint16_t>(ret & 0xFFFF);
        }
        if (st == 0 && answer == 0) break;
        // Before a retry the old answer must go, because an attempt that fails before its polls
        // sets no new one. If the second attempt answered 3 and the third could not write SELECT,
        // status_word would otherwise still report 3.
        if (attempt < 2) {
            pellow_Note("DM-AP request: %d %s retry...\n", static_cast<int>(request), attempt == 0 ? "1st" : "2nd");
            st = STATUS_OK;
            answer = 0;
            continue;
        }
        // Reached only after the third failure, and only the first match is printed: an answer of
        // 0xC, with both error bits set, is reported as AHB_OR_ERR alone.
        if (st != 0) {
            pellow_Note("DM-AP status: %s\n", pellow_ErrorText(st));
        } else if (answer & kAhbOrErr) {
            pellow_Note("DM-AP: AHB_OR_ERR (%04X)\n", answer & kAhbOrErr);
        } else if (answer & kDbgOrErr) {
            pellow_Note("DM-AP: DBG_OR_ERR (%04X)\n", answer & kDbgOrErr);
        } else if (answer == 2) {
            pellow_Note("DM-AP: Debug mode failure (%04X)\n", answer);
        } else if (answer == 3) {
            pellow_Note("DM-AP: Command failed     (%04X)\n", answer);
        } else if (answer == 1) {
            pellow_Note("DM-AP: Unknown command    (%04X)\n", answer);
        }
    }

    // The request may have reset the debug logic: the wire is connected again in any case.
    st = pellow_ops::Reconnect(probe, 0, 0, 0);
    // The reconnect worked from the probe number, so the descriptor is fetched again. The TAP
    // count is also read afresh below, since the earlier one may no longer hold.
    d = pellow_GetProbe(probe);
    if (d != nullptr) {
        if (select != previous_select && d->WireConnected && tap < (d->NumTAPs > 1 ? d->NumTAPs : 1u))
            pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, previous_select);
        if (request == 7) {
            // A new debug session: the APs are scanned again by the next core list.
            for (auto& row : d->Cores)
                for (auto& e : row) e.CSWTemplate = 0;
            d->APsFound = 0;
        }
    }
    if (status_word) *status_word = answer;
    return st;
}

// ---- DWT comparators --------------------------------------------------------------------

namespace {
// Maps the core index to its entry and requires at least one connection to the core. *entry is
// filled even when CORE_NOTCONNECTED is returned, but not when the mapping fails.
pellow_status_t ConnectedEntry(std::uint32_t probe, std::uint32_t core, t_pellow_CoreInfo** entry) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = pellow_ops::CheckMap(probe, PELLOW_CHECK_PROBE, core, &d, &tap, &ap);
    if (st != 0) return st;
    *entry = &d->Cores[tap][ap];
    return (*entry)->ConnectionCount == 0 ? static_cast<pellow_status_t>(CORE_NOTCONNECTED)
                                          : static_cast<pellow_status_t>(STATUS_OK);
}
}  // namespace

namespace {
// DWT_FUNCTION0; comparator n's FUNCTION register lies 16 n bytes further. 0 disarms it.
constexpr std::uint32_t kDwtFunction0 = 0xE0001028u;
// Comparator 2, for example, is disarmed through 0xE0001028 + 32 = 0xE0001048.
constexpr std::uint32_t kDwtStride = 16u;

// Writes 0 to the FUNCTION register of each comparator marked in `mask` on the entry's
// core; the marks of those written are cleared. True when none is left of `mask`.
bool Disarm(std::uint32_t probe, std::uint32_t core, t_pellow_CoreInfo* e, std::uint32_t mask) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    // With no open probe or no wire nothing can be written, so the marks stay and the result is
    // true only if none of the requested ones was pending.
    if (d == nullptr || !d->IsOpen || !d->WireConnected) return (e->DWTDisarm & mask) == 0;
    for (std::uint32_t n = 0; n < 32; ++n) {
        const std::uint32_t bit = 1u << n;
        // A comparator without a pending mark is skipped and counts as done. A mark is dropped
        // only after its write succeeded, so a failed one is tried again on a later call.
        if ((e->DWTDisarm & mask & bit) != 0 && pellow_CMMemWrite32(probe, core, kDwtFunction0 + kDwtStride * n, 0) == 0)
            e->DWTDisarm &= ~bit;
    }
    return (e->DWTDisarm & mask) == 0;
}
}  // namespace

// A comparator is granted only if it is not held and any pending disarm goes through. The bit is
// set last, so a refusal leaves DWTInUse unchanged.
pellow_status_t pellow_CMDwtRequest(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator) {
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = ConnectedEntry(probe, core, &e);
    if (st != 0) return st;
    const std::uint32_t bit = 1u << (comparator & 31u);
    if (e->DWTInUse & bit) return DWT_TAKEN;
    // A comparator left armed by a holder that is gone is granted once it is disarmed.
    if (!Disarm(probe, core, e, bit)) return DWT_TAKEN;
    e->DWTInUse |= bit;
    return STATUS_OK;
}

// Ends a holding and also disarms the hardware; unlike pellow_CMDwtRelease it does not require the
// core to be connected. The mark is set before the write is tried, so with the wire down the call
// still returns STATUS_OK, and pellow_DwtDisarmPending or the next request for that comparator
// finishes the disarm.
pellow_status_t pellow_CMDwtGiveBack(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = pellow_ops::CheckMap(probe, PELLOW_CHECK_PROBE, core, &d, &tap, &ap);
    if (st != 0) return st;
    t_pellow_CoreInfo* e = &d->Cores[tap][ap];
    const std::uint32_t bit = 1u << (comparator & 31u);
    e->DWTInUse &= ~bit;
    e->DWTDisarm |= bit;
    Disarm(probe, core, e, bit);
    return STATUS_OK;
}

// Retries the disarms that could not be written earlier. Without a connected wire the marks stay
// in place, and a mark whose write fails here waits for the next call.
void pellow_DwtDisarmPending(std::uint32_t probe) {
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr) return;
    // Every core index the addressing rule gives: APs of TAP 0 on SWD, TAPs on a JTAG chain.
    for (std::uint32_t core = 0; core < PELLOW_MAX_TAPS; ++core) {
        t_pellow_CoreInfo* e = pellow_CoreEntry(d, core);
        if (e != nullptr && e->DWTDisarm != 0) Disarm(probe, core, e, e->DWTDisarm);
    }
}

// Gives up the holding only: neither the comparator nor DWTDisarm is touched, so a holder that
// leaves the comparator armed must use pellow_CMDwtGiveBack instead.
pellow_status_t pellow_CMDwtRelease(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator) {
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = ConnectedEntry(probe, core, &e);
    if (st != 0) return st;
    e->DWTInUse &= ~(1u << (comparator & 31u));
    return STATUS_OK;
}

// ---- FPB breakpoints --------------------------------------------------------------------

namespace {
constexpr std::uint32_t kFpCtrl = 0xE0002000u;
constexpr std::uint32_t kFpRemap = 0xE0002004u;
constexpr std::uint32_t FpComp(std::uint32_t n) { return 0xE0002008u + 4u * n; }
// Both fields are four bits wide, so the count is at most 15 and fits the shifts into FPBInUse. A
// control value of 0x10000080 gives 8 comparators and revision 1.
std::uint32_t CtrlCount(std::uint32_t ctrl) { return (ctrl >> 4) & 0xFu; }
std::uint32_t CtrlRevision(std::uint32_t ctrl) { return (ctrl >> 28) & 0xFu; }

// Comparator value of a breakpoint: revision field 1 is FPB version 2 (address and enable);
// anything else is version 1 (REPLACE selects the halfword).
std::uint32_t CompValue(std::uint32_t address, std::uint32_t revision) {
    // Bit 0 is the enable bit in both layouts. Address 0x08001234 becomes 0x08001235 here and
    // 0x48001235 in the version 1 layout, where the top two bits pick the halfword.
    if (revision == 1) return address | 1u;
    return address | 1u | ((address & 2u) ? 0x80000000u : 0x40000000u);
}

// Turns a comparator value back into an address for the listing. In version 1, 0x88001235 masks to
// 0x08001234 and its top two bits are 2, so the result is 0x08001236.
std::uint32_t BreakAddress(std::uint32_t value, std::uint32_t revision) {
    if (revision == 1) return value & ~1u;
    return (value & 0x1FFFFFFCu) | ((value >> 30) == 2 ? 2u : 0u);
}

// Unlike ConnectedEntry this does not look at ConnectionCount, so a core without a connection is
// not turned away at this step.
pellow_status_t FpbEntry(std::uint32_t probe, std::uint32_t core, t_pellow_CoreInfo** entry) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = pellow_ops::CheckMap(probe, PELLOW_CHECK_PROBE, core, &d, &tap, &ap);
    if (st == 0) *entry = &d->Cores[tap][ap];
    return st;
}

void AppendText(char* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendText(char* text, const char* format, ...) {
    // The text must already be terminated and have PELLOW_BREAKLIST_TEXT_SIZE bytes. vsnprintf
    // cuts a piece that is too long to the room left, and once only the terminator fits, further
    // pieces are dropped.
    std::size_t used = std::strlen(text);
    if (used + 1 >= PELLOW_BREAKLIST_TEXT_SIZE) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, PELLOW_BREAKLIST_TEXT_SIZE - used, format, args);
    va_end(args);
}
}  // namespace

pellow_status_t pellow_CMBreakList(std::uint32_t probe, std::uint32_t core, char* text) {
    char scratch[PELLOW_BREAKLIST_TEXT_SIZE];
    if (text == nullptr) text = scratch;
    text[0] = '\0';
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = FpbEntry(probe, core, &e);
    if (st != 0) return st;
    std::uint32_t count = 0, revision = 0, mask = 0;
    // An FPB already set up uses the recorded values; otherwise the control register is read and
    // mask stays 0. The listing itself does not write to the FPB.
    if (e->FPBInitialised) {
        count = e->FPBNumComparators;
        revision = e->FPBRevision;
        mask = e->FPBInUse;
    } else {
        std::uint32_t ctrl = 0;
        st = pellow_CMMemRead32(probe, core, kFpCtrl, &ctrl);
        if (st != 0) return st;
        count = CtrlCount(ctrl);
        revision = CtrlRevision(ctrl);
    }
    AppendText(text, "\nNumber of FPBs: %d\n", static_cast<int>(count));
    if (revision > 1) AppendText(text, "WARNING: Unrecognized FPB version. Falling back to revision 1.\n");
    for (std::uint32_t n = 0; n < count && n < 16; ++n) {
        std::uint32_t value = 0;
        st = pellow_CMMemRead32(probe, core, FpComp(n), &value);
        if (st != 0) return st;
        // A comparator counts as used if it is marked here or enabled in the hardware, so one set
        // by something else is listed with its address too.
        if ((mask & (1u << n)) || (value & 1u)) {
            AppendText(text, "FPB:%d  COMP: 0x%08X  (0x%08X)\n", static_cast<int>(n), value,
                       BreakAddress(value, revision));
        } else {
            AppendText(text, "FPB:%d  COMP: 0x%08X  (not in use)\n", static_cast<int>(n), value);
        }
    }
    return STATUS_OK;
}

// Puts a breakpoint in the lowest free comparator; the same address set twice takes two of them.
// On failure *comparator is 0, which is also a valid index, so callers must test the status.
pellow_status_t pellow_CMBreakSet(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                  std::uint32_t* comparator) {
    if (comparator) *comparator = 0;
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = FpbEntry(probe, core, &e);
    if (st != 0) return st;
    std::uint32_t ctrl = 0;
    st = pellow_CMMemRead32(probe, core, kFpCtrl, &ctrl);
    if (st != 0) return st;
    const std::uint32_t count = CtrlCount(ctrl);
    const std::uint32_t revision = CtrlRevision(ctrl);
    if (!e->FPBInitialised || (ctrl & 1u) == 0) {
        // First use (or the FPB was disabled by a reset): clear it and switch it on.
        st = pellow_CMMemWrite32(probe, core, kFpRemap, 0);
        // The comparators are zeroed before the unit is enabled so that leftover values cannot
        // trigger; the first failed write ends the loop.
        for (std::uint32_t n = 0; n < count && st == 0; ++n) st = pellow_CMMemWrite32(probe, core, FpComp(n), 0);
        // The value 3 sets ENABLE together with KEY; the FPB ignores a control write that lacks
        // KEY.
        if (st == 0) st = pellow_CMMemWrite32(probe, core, kFpCtrl, 3);
        if (st != 0) return st;
        // Recorded only after all the writes went through, so a failure part way makes the next
        // call start the set-up again.
        e->FPBInitialised = 1;
        e->FPBRevision = revision;
        e->FPBNumComparators = count;
        st = pellow_CMMemRead32(probe, core, kFpCtrl, &ctrl);
        if (st != 0) return st;
    }
    // With FPBInUse at 0b1011 the search stops at comparator 2. Reaching count means none is free,
    // which also covers an FPB that reports 0 comparators.
    std::uint32_t n = 0;
    while (n < count && (e->FPBInUse & (1u << n))) ++n;
    if (n >= count) return FPB_TAKEN;
    st = pellow_CMMemWrite32(probe, core, FpComp(n), CompValue(address, revision));
    if (st != 0) return st;
    if (comparator) *comparator = n;
    e->FPBInUse |= 1u << n;
    return STATUS_OK;
}

pellow_status_t pellow_CMBreakClearByIndex(std::uint32_t probe, std::uint32_t core, std::uint32_t comparator) {
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = FpbEntry(probe, core, &e);
    if (st != 0) return st;
    // Only an existing comparator may be written: FP_COMPn lies past the FPB for larger n.
    std::uint32_t count = e->FPBNumComparators;
    if (!e->FPBInitialised) {
        std::uint32_t ctrl = 0;
        st = pellow_CMMemRead32(probe, core, kFpCtrl, &ctrl);
        if (st != 0) return st;
        count = CtrlCount(ctrl);
    }
    if (comparator >= count) return FPB_NOTCLEARED;
    st = pellow_CMMemWrite32(probe, core, FpComp(comparator), 0);
    // If the write fails the mark stays, so a comparator that may still be armed is not handed out
    // again.
    if (st == 0) e->FPBInUse &= ~(1u << comparator);
    return st;
}

// Finds the breakpoint by the value it would be programmed with, using the revision and count
// recorded by pellow_CMBreakSet. Only the first match is cleared, so an address set twice needs
// two calls.
pellow_status_t pellow_CMBreakClear(std::uint32_t probe, std::uint32_t core, std::uint32_t address) {
    t_pellow_CoreInfo* e = nullptr;
    pellow_status_t st = FpbEntry(probe, core, &e);
    if (st != 0) return st;
    const std::uint32_t wanted = CompValue(address, e->FPBRevision);
    for (std::uint32_t n = 0; n < e->FPBNumComparators && n < 16; ++n) {
        // Comparators not marked here are left alone, even if one is enabled at the same address.
        if ((e->FPBInUse & (1u << n)) == 0) continue;
        std::uint32_t value = 0;
        st = pellow_CMMemRead32(probe, core, FpComp(n), &value);
        if (st != 0) return st;
        if (value == wanted) {
            st = pellow_CMMemWrite32(probe, core, FpComp(n), 0);
            if (st == 0) e->FPBInUse &= ~(1u << n);
            return st;
        }
    }
    return FPB_NOTCLEARED;
}

// ---- Boot configuration -----------------------------------------------------------------

namespace {
// Open check, then kind 4 with boot control.
pellow_status_t BootConfigCheck(std::uint32_t probe, t_pellow_ProbeDescriptor** d) {
    pellow_status_t st = pellow_FrameCheck(probe, O, d);
    if (st != 0) return st;
    // A CMSIS-DAP probe without boot control gets the same UNSUPPORTED as another kind, before
    // anything is dispatched.
    return ((*d)->ProbeType == PROBE_KIND_CMSISDAP && (*d)->HasBOOTCTRL) ? static_cast<pellow_status_t>(STATUS_OK)
                                                                         : static_cast<pellow_status_t>(UNSUPPORTED);
}
}  // namespace

pellow_status_t pellow_WireBootConfigGet(std::uint32_t probe, std::uint8_t* data) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = BootConfigCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigGet, data);
}

pellow_status_t pellow_WireBootConfigSet(std::uint32_t probe, std::uint8_t data) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = BootConfigCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigSet, data);
}

pellow_status_t pellow_WireBootConfigRead(std::uint32_t probe, std::uint8_t* pins) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = BootConfigCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigRead, pins);
}

pellow_status_t pellow_WireBootConfigApply(std::uint32_t probe, std::uint8_t on, std::uint8_t* result) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = BootConfigCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigApply, on, result);
}

// ---- SWV --------------------------------------------------------------------------------

namespace {
constexpr const char* kSWVFile = "swvdata.bin";
std::FILE* g_SWVFile = nullptr;  // one read position for the whole server

// Probe check, then kind 4 only (PROBE_NOTFOUND otherwise).
pellow_status_t SWVCheck(std::uint32_t probe, t_pellow_ProbeDescriptor** d) {
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, d);
    if (st != 0) return st;
    return (*d)->ProbeType == PROBE_KIND_CMSISDAP ? static_cast<pellow_status_t>(STATUS_OK)
                                                  : static_cast<pellow_status_t>(PROBE_NOTFOUND);
}
}  // namespace

// Reads the capture file, not the probe, so the probe and core arguments are unnamed. All callers
// share one file position, and two readers would each get only part of the data. With a null out
// or a length of 0 the position stays.
pellow_status_t pellow_CMSWVReadStream(std::uint32_t, std::uint32_t, std::uint8_t* out, std::uint32_t length,
                                       std::uint32_t* count) {
    if (count) *count = 0;
    if (out == nullptr) length = 0;
    if (g_SWVFile == nullptr) {
        // Opened without waiting and only when it is a regular file: a FIFO nobody writes to
        // would hold the open or the read, and the server mutex with it, for ever.
        g_SWVFile = open_regular_file(kSWVFile);
        if (g_SWVFile == nullptr) {
            // The value is copied at once because later library calls may change errno.
            int err = errno;
            std::printf("Ws: pellow API - could not open swv data file '%s' to read - %s (rc %d)\n", kSWVFile,
                        std::strerror(err), err);
            std::fflush(stdout);
            return STATUS_FAIL;
        }
    }
    std::size_t got = length ? std::fread(out, 1, length, g_SWVFile) : 0;
    if (count) *count = static_cast<std::uint32_t>(got);
    // With a 128-byte file and a length of 64 the calls deliver 64, 64 and 0; the 0 closes the
    // file and the fourth call opens it anew. Each returns STATUS_OK, so the end shows only in
    // count.
    if (got < length) {
        // A short read ends the pass: the next call starts at the beginning again.
        std::fclose(g_SWVFile);
        g_SWVFile = nullptr;
    }
    return STATUS_OK;
}

// The core argument is unnamed and has no effect, here and in the SWV calls below; the setting is
// addressed to the probe alone.
pellow_status_t pellow_SWV_Transport(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Transport, value);
}

pellow_status_t pellow_SWV_Mode(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Mode, value);
}

pellow_status_t pellow_SWV_Control(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Control, value);
}

pellow_status_t pellow_SWV_Baudrate(std::uint32_t probe, std::uint32_t, std::uint32_t* baud) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Baudrate, baud);
}

pellow_status_t pellow_SWV_Status(std::uint32_t probe, std::uint32_t, std::uint8_t* trace_status,
                                  std::uint32_t* count) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Status, trace_status, count);
}

// When the check fails, count is set to 0 so that the caller does not go on with an old value;
// after a dispatch it is left to the driver.
pellow_status_t pellow_SWV_Data(std::uint32_t probe, std::uint32_t, std::uint8_t* trace_status,
                                std::uint16_t* count, std::uint8_t* out) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = SWVCheck(probe, &d);
    if (st != 0) {
        if (count) *count = 0;
        return st;
    }
    return PELLOW_DISPATCH(d, SWV_Data, trace_status, count, out);
}

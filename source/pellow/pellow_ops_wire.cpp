// Probe-API operations on the probe, the wire and single DP/AP registers: probe time,
// version and reset, connects and clock, reset lines, chain configuration, sticky-error
// clearing, single, repeated and queued register transfers, DP/AP set-up and the AP scan.
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_ops_shared.h"
#include "source/pellow/xfer_queue.h"

namespace {
// Check masks for pellow_FrameCheck. A probe-level operation passes O, so it works before the wire
// is up, while most of those that address a DP or AP pass OW.
constexpr unsigned O = PELLOW_CHECK_OPEN;
constexpr unsigned W = PELLOW_CHECK_WIRE;
constexpr unsigned OW = PELLOW_CHECK_OPEN | PELLOW_CHECK_WIRE;

constexpr std::uint32_t kPowerUp = 0x50000F00u;    // CSYSPWRUPREQ, CDBGPWRUPREQ, MASKLANE
// Both power-up request bits are dropped, while the MASKLANE bits keep the value kPowerUp gave
// them.
constexpr std::uint32_t kPowerDown = 0x00000F00u;
// Bits 24 to 27, 29 and 30 of CSW. pellow_ProbeCSWProt applies the same mask to the value it reads
// back, so the two must change together.
constexpr std::uint32_t kCSWProtMask = 0x6F000000u;
constexpr std::uint32_t kCSWDeviceEn = 0x40u;
constexpr std::uint32_t kCPUID = 0xE000ED00u;
constexpr std::uint32_t kIDPFR1 = 0xE000ED44u;

// Both requests and both acknowledges (bits 28 to 31) must be set and bits 12 to 27 clear; the low
// twelve bits are ignored. 0xF0000F40 counts as powered, while 0x50000F00, requested but not yet
// acknowledged, does not.
bool Powered(std::uint32_t ctrl) { return (ctrl & 0xFFFFF000u) == 0xF0000000u; }

// A register byte whose RnW bit (bit 1) disagrees with the request: a read request must never
// reach the probe as a write (nor a write as a read), whatever the probe kind.
pellow_status_t Direction(std::uint8_t reg, bool read) {
    // With reg 0x02 the left side is true, so a read passes and a write is refused; with reg 0x00
    // it is the other way round.
    return ((reg & 0x02u) != 0) == read ? STATUS_OK : STATUS_API_INVALID_PARAMETER;
}

// TAP of an operation that takes the TAP by the "TAP 0 on SWD or one TAP" rule.
pellow_status_t TapOf(const t_pellow_ProbeDescriptor* d, std::uint32_t index, std::uint32_t* tap) {
    std::uint32_t t = pellow_ops::SingleTap(d) ? 0 : index;
    // Before the chain is configured NumTAPs is 0, and raising it to 1 still lets TAP 0 through.
    // On a chain of 3 TAPs, index 2 passes and index 3 gives CORE_INVALIDINDEX, with *tap left as
    // it was.
    std::uint32_t taps = d->NumTAPs > 1 ? d->NumTAPs : 1;
    if (t >= PELLOW_MAX_TAPS || t >= taps) return CORE_INVALIDINDEX;
    *tap = t;
    return STATUS_OK;
}
}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------

namespace pellow_ops {

// Frame check first, then the mapping, because pellow_MapCore needs the descriptor that the check
// delivers. Callers pass nullptr for a TAP or AP number they have no use for; d itself must not be
// null, as it is dereferenced here.
pellow_status_t CheckMap(std::uint32_t probe, unsigned checks, std::uint32_t core, t_pellow_ProbeDescriptor** d,
                         std::uint32_t* tap, std::uint32_t* ap) {
    pellow_status_t st = pellow_FrameCheck(probe, checks, d);
    if (st != 0) return st;
    // The mapping also rejects a core the table does not know, so a successful return means that
    // d, tap and ap can be used as they are.
    return pellow_MapCore(*d, core, tap, ap);
}

// Reads one register for a caller that needs the value at once. The final argument 1 flushes the
// read; left queued, it would fill *value after the caller had already used it.
pellow_status_t Read(std::uint32_t probe, const t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                     std::uint32_t* value) {
    const auto t = static_cast<std::uint8_t>(tap);
    return pellow_Guarded(probe, ClearCore(d, tap), [&] { return pellow_CMReadDPAP(probe, t, reg, value, 1); });
}

pellow_status_t Write(std::uint32_t probe, const t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                      std::uint32_t value) {
    const auto t = static_cast<std::uint8_t>(tap);
    // ClearCore names the core that pellow_Guarded works with for this TAP. The lambda repeats
    // nothing itself; it is a single pellow_CMWriteDPAP, so the direction check applies here too.
    return pellow_Guarded(probe, ClearCore(d, tap), [&] { return pellow_CMWriteDPAP(probe, t, reg, value); });
}

// Brings up one DP and one AP: IDCODE, power-up, IDR, bank 0, then CSW. Each step runs only while
// st is 0, so the first failure falls through to the end and is returned. A null entry means that
// the global CSW template is used; a null idr means that the caller does not want the IDR.
pellow_status_t InitAPDP(std::uint32_t probe, t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap,
                         const t_pellow_CoreInfo* entry, std::uint32_t* idr) {
    const std::uint32_t clear_core = ClearCore(d, tap);
    std::uint32_t idcode = 0, value = 0;
    pellow_status_t st = pellow_TAPReadIDCode(probe, clear_core, &idcode);
    if (st == 0) st = Write(probe, d, tap, PELLOW_REG_DP_CTRLSTAT_W, kPowerUp);
    if (st == 0) st = Read(probe, d, tap, PELLOW_REG_DP_CTRLSTAT_R, &value);
    // The acknowledges are looked at once, without polling, so a target that has not raised them
    // by this read ends with CORE_NO_POWER.
    if (st == 0 && !Powered(value)) st = CORE_NO_POWER;
    std::uint32_t id = 0;
    // OR-ing in 0xF0 selects register bank F, where the offset that DRW has in bank 0 holds the
    // IDR instead. That is why the next line reads the IDR through PELLOW_REG_AP_DRW_R.
    if (st == 0) st = Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap) | 0xF0u);
    if (st == 0) st = Read(probe, d, tap, PELLOW_REG_AP_DRW_R, &id);
    if (idr) *idr = st == 0 ? id : 0;
    // Back to bank 0, otherwise the CSW write below would land on a bank F register. SelectedDAP
    // is updated only once this write has succeeded, so it does not name an AP that was not
    // selected.
    if (st == 0) st = Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
    if (st == 0) d->SelectedDAP = CoreOf(d, tap, ap);
    if (st == 0) {
        // A non-zero template in the core's entry wins over the global one. The 2 put in below is
        // the CSW size code for 32-bit accesses.
        std::uint32_t csw = (entry && entry->CSWTemplate) ? entry->CSWTemplate
                                                          : (pellow_CSWTemplate & PELLOW_CSW_TEMPLATE_MASK);
        st = Write(probe, d, tap, PELLOW_REG_AP_CSW_W, csw | 2u);
    }
    std::uint32_t csw_read = 0;
    if (st == 0) st = Read(probe, d, tap, PELLOW_REG_AP_CSW_R, &csw_read);
    // XOR leaves the bits that differ, and the mask keeps the protection bits among them. With a
    // template of 0x23000000 and 0x03000000 read back, the result is 0x20000000, so one bit was
    // refused and the probing starts.
    if (st == 0 && ((csw_read ^ pellow_CSWTemplate) & kCSWProtMask) != 0) {
        // The AP refused some protection bits: find the ones it takes and use those.
        st = pellow_ProbeCSWProt(probe, clear_core, csw_read & kCSWProtMask, &pellow_CSWTemplate);
        // pellow_ProbeCSWProt has overwritten the global template with the accepted bits alone and
        // has left a CSW without a transfer size, so CSW is written once more in full. The changed
        // template stays in force for later calls unless the caller restores it, as pellow_ScanAPs
        // does.
        if (st == 0)
            st = Write(probe, d, tap, PELLOW_REG_AP_CSW_W, (pellow_CSWTemplate & PELLOW_CSW_TEMPLATE_MASK) | 2u);
    }
    // Tested last and on the first read-back, so an AP reporting its device as disabled is still
    // fully set up when CORE_NO_DEVICEEN is returned.
    if (st == 0 && (csw_read & kCSWDeviceEn) == 0) st = CORE_NO_DEVICEEN;
    return st;
}

// Repeats the connect in the protocol the probe last used. Only protocol 1 takes the JTAG path;
// any other value, an unset 0 included, goes to SWD. The three swj and swv arguments matter for
// SWD alone.
pellow_status_t Reconnect(std::uint32_t probe, std::int32_t swj, std::int32_t swv, std::int32_t swv_baud) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d != nullptr && d->WireProtocol == 1) {
        pellow_status_t st = pellow_WireJTAGConnect(probe, 0);
        // The JTAG connect has just set NumTAPs to 0, so the chain must be configured again before
        // TAPs above 0 can be addressed.
        if (st == 0) st = pellow_CoreConfig(probe, nullptr);
        return st;
    }
    return pellow_WireSWDConnect(probe, swj, swv, swv_baud, nullptr);
}

}  // namespace pellow_ops

using pellow_ops::CheckMap;

// ---- Probe operations -------------------------------------------------------------------

pellow_status_t pellow_ProbeTime(std::uint32_t probe, std::uint32_t* time) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    // The descriptor pointer is uninitialised until the frame check succeeds. Testing st first
    // keeps the dispatch from using it after a failure, and the one-line operations below depend
    // on the same order.
    return st ? st : PELLOW_DISPATCH(d, ProbeTime, time);
}

// The time and date buffers are passed on without a size and must hold 16 characters each, as
// array bounds in a parameter list are not enforced. The version text travels with its own size.
pellow_status_t pellow_ProbeVersion(std::uint32_t probe, std::uint32_t* version, char time_text[16],
                                    char date_text[16], char* version_text, std::size_t version_size) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeVersion, version, time_text, date_text, version_text, version_size);
}

pellow_status_t pellow_ProbeReset(std::uint32_t probe, std::uint8_t reset_type) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    if (st != 0) return st;
    // Other probe kinds leave before the dispatch, so their WireConnected flag keeps its value.
    if (d->ProbeType != PROBE_KIND_CMSISDAP) return UNSUPPORTED;
    st = PELLOW_DISPATCH(d, ProbeReset, reset_type);
    // A probe that restarts (or may have) comes back with its wire down: the next core
    // connect brings it up again, as a first connect does.
    d->WireConnected = 0;
    return st;
}

// ---- Wire operations --------------------------------------------------------------------

pellow_status_t pellow_WireJTAGConnect(std::uint32_t probe, std::int32_t swj) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    d->CoresConfigured = 0;
    d->NumTAPs = 0;
    if (!d->IsOpen) return PROBE_NOTOPEN;
    if (!d->HasJTAG) return PROBE_UNSUPPORTEDPROTOCOL;
    return PELLOW_DISPATCH(d, WireJTAGConnect, swj);
}

// As with JTAG, the chain state is cleared before anything can fail, and the count of APs found
// goes with it. The idcode pointer is handed on unchanged; pellow_ops::Reconnect passes nullptr.
pellow_status_t pellow_WireSWDConnect(std::uint32_t probe, std::int32_t swj, std::int32_t swv,
                                      std::int32_t swv_baud, std::uint32_t* idcode) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    d->CoresConfigured = 0;
    d->NumTAPs = 0;
    d->APsFound = 0;
    if (!d->IsOpen) return PROBE_NOTOPEN;
    if (!d->HasSWD) return PROBE_UNSUPPORTEDPROTOCOL;
    // A target that does not answer is pulsed through its reset line and tried again.
    for (int attempt = 0;; ++attempt) {
        st = PELLOW_DISPATCH(d, WireSWDConnect, swj, swv, swv_baud, idcode);
        // At most three connects with two reset pulses between them: attempts 0 and 1 pulse and go
        // round again, attempt 2 returns its error. UNSUPPORTED returns at once, since a reset
        // cannot add a missing feature.
        if (st == 0 || st == UNSUPPORTED || attempt == 2) return st;
        std::uint8_t line = 0;
        // The status of the pulse is dropped on purpose of the loop: the next connect decides the
        // outcome. The line level is needed only to satisfy the call.
        pellow_WireTimedReset(probe, 50, &line);
    }
}

// Needs both an open probe and a live wire. The registry's close path dispatches the disconnect
// directly instead, so a wire that is already down does not stop a close.
pellow_status_t pellow_WireDisconnect(std::uint32_t probe) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    return st ? st : PELLOW_DISPATCH(d, WireDisconnect);
}

// Speed and idle cycles are probe settings, so an open probe is enough and they can be set before
// the first connect.
pellow_status_t pellow_WireSetSpeed(std::uint32_t probe, std::uint32_t hz) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireSetSpeed, hz);
}

pellow_status_t pellow_WireGetSpeed(std::uint32_t probe, std::uint32_t* hz) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireGetSpeed, hz);
}

pellow_status_t pellow_WireSetIdleCycles(std::uint32_t probe, std::uint32_t cycles) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireSetIdleCycles, cycles);
}

pellow_status_t pellow_WireGetIdleCycles(std::uint32_t probe, std::uint32_t* cycles) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireGetIdleCycles, cycles);
}

// Drives the line to the given level and leaves it there, in contrast to pellow_WireTimedReset,
// whose pulse has a length. No wire check, so a target can be held in reset before connecting.
pellow_status_t pellow_WireHoldReset(std::uint32_t probe, std::uint8_t level, std::uint8_t* line_level) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireHoldReset, level, line_level);
}

pellow_status_t pellow_WireTimedReset(std::uint32_t probe, std::uint32_t ms, std::uint8_t* line_level) {
    t_pellow_ProbeDescriptor* d;
    // O without the wire check is essential here: pellow_WireSWDConnect calls this exactly when
    // its connect has failed.
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    // A bad probe is reported ahead of a bad duration. The limit itself is still accepted; one
    // millisecond more is refused.
    if (st == 0 && ms > PELLOW_TIMED_RESET_MAX_MS) st = STATUS_API_INVALID_PARAMETER;
    return st ? st : PELLOW_DISPATCH(d, WireTimedReset, ms, line_level);
}

pellow_status_t pellow_WireIspReset(std::uint32_t probe) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    if (st != 0) return st;
    if (d->ProbeType != PROBE_KIND_CMSISDAP) return UNSUPPORTED;
    // Whatever the status, the wire counts as down afterwards, because the target may have
    // restarted in another mode and has to be connected afresh.
    st = PELLOW_DISPATCH(d, WireIspReset);
    d->WireConnected = 0;
    return st;
}

pellow_status_t pellow_CoreConfig(std::uint32_t probe, std::uint8_t* tap_count) {
    // Folds every index error into PROBE_INVALIDINDEX. A departed probe, which
    // pellow_CheckProbeIndex reports as PROBE_TERMINATED, therefore reads as an invalid index
    // here.
    if (pellow_CheckProbeIndex(probe) != 0) return PROBE_INVALIDINDEX;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st != 0) return st;
    // A local count lets callers pass a null tap_count, and it makes the reported count 0 when the
    // operation fails without setting it. If a check fails first, *tap_count is not written.
    std::uint8_t n = 0;
    st = PELLOW_DISPATCH(d, CoreConfig, &n);
    if (tap_count) *tap_count = n;
    return st;
}

// Here the core argument is treated as a TAP number by TapOf and is not looked up in the core
// table, so the IDCODE can be read before any core is known.
pellow_status_t pellow_TAPReadIDCode(std::uint32_t probe, std::uint32_t core, std::uint32_t* idcode) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st == 0) st = TapOf(d, core, &tap);
    return st ? st : PELLOW_DISPATCH(d, TAPReadIDCode, tap, idcode);
}

// The sticky error flags belong to the DP, which is shared by all APs of a TAP, so the AP half of
// the mapping is not asked for.
pellow_status_t pellow_CMClearErrors(std::uint32_t probe, std::uint32_t core, std::uint32_t* before,
                                     std::uint32_t* after) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = CheckMap(probe, OW, core, &d, &tap, nullptr);
    return st ? st : PELLOW_DISPATCH(d, CMClearErrors, tap, before, after);
}

// ---- DP/AP register operations ----------------------------------------------------------

pellow_status_t pellow_CMReadDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg,
                                  std::uint32_t* value, std::uint8_t flag) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st == 0) st = Direction(reg, true);
    return st ? st : PELLOW_DISPATCH(d, CMReadDPAP, tap, reg, value, flag);
}

// A write to SELECT through this function does not update SelectedDAP. pellow_ops::InitAPDP and
// pellow_ScanAPs set it themselves after such a write.
pellow_status_t pellow_CMWriteDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg, std::uint32_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st == 0) st = Direction(reg, false);
    return st ? st : PELLOW_DISPATCH(d, CMWriteDPAP, tap, reg, value);
}

// Reads the same register count times into words, which must have room for that many 32-bit
// values.
pellow_status_t pellow_CMRepeatReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                        std::uint8_t reg, std::uint32_t* words) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = CheckMap(probe, OW, core, &d, &tap, nullptr);
    if (st == 0) st = Direction(reg, true);
    return st ? st : PELLOW_DISPATCH(d, CMRepeatReadDPAP, tap, count, reg, words);
}

pellow_status_t pellow_CMRepeatWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                         std::uint8_t reg, const std::uint32_t* words) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = CheckMap(probe, OW, core, &d, &tap, nullptr);
    if (st == 0) st = Direction(reg, false);
    if (st != 0) return st;
    st = PELLOW_DISPATCH(d, CMRepeatWriteDPAP, tap, count, reg, words);
    // A SELECT write changes which AP the wire talks to, so the record follows, but only on
    // success. The words are not decoded: the caller's core is taken as the AP now selected.
    if (st == 0 && reg == PELLOW_REG_DP_SELECT_W) d->SelectedDAP = static_cast<std::uint16_t>(core);
    return st;
}

// ---- Transfer queues --------------------------------------------------------------------

pellow_status_t pellow_CMQueueReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg) {
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    if (st == 0) st = Direction(reg, true);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    // A read has no value yet, so a placeholder fills its place in the queue; the 0 marks the
    // entry as a read, where the write below passes 1. A missing queue and a refused push give the
    // same status.
    if (q == nullptr || XferQueue_Push(q, reg, 0, XFERQUEUE_READ_PLACEHOLDER) != XFERQUEUE_OK)
        return STATUS_API_INVALID_PARAMETER;
    return STATUS_OK;
}

pellow_status_t pellow_CMQueueWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                        std::uint32_t value) {
    pellow_status_t st = pellow_FrameCheck(probe, W, nullptr);
    if (st == 0) st = Direction(reg, false);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    if (q == nullptr || XferQueue_Push(q, reg, 1, value) != XFERQUEUE_OK) return STATUS_API_INVALID_PARAMETER;
    return STATUS_OK;
}

namespace {
// Probe check, the calling thread's queue (CORE_INVALIDINDEX without one), open and wire.
pellow_status_t QueueCount(std::uint32_t probe, std::uint32_t* count, bool reads) {
    if (count) *count = 0;
    pellow_status_t st = pellow_CheckProbeIndex(probe);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    t_XferQueueSlot* slot = q ? XferQueue_CurrentSlot(q) : nullptr;
    if (slot == nullptr) return CORE_INVALIDINDEX;
    st = pellow_FrameCheck(probe, OW, nullptr);
    if (st != 0) return st;
    if (count) *count = static_cast<std::uint32_t>(reads ? slot->reads : slot->writes);
    return STATUS_OK;
}
}  // namespace

pellow_status_t pellow_CMGetNumReads(std::uint32_t probe, std::uint32_t, std::uint32_t* count) {
    return QueueCount(probe, count, true);
}

pellow_status_t pellow_CMGetNumWrites(std::uint32_t probe, std::uint32_t, std::uint32_t* count) {
    return QueueCount(probe, count, false);
}

// Runs what the two queue functions collected and returns the read values in words. The count is
// zeroed before the checks, so a refused call reports no values.
pellow_status_t pellow_CMStartTransfers(std::uint32_t probe, std::uint32_t core, std::uint32_t* words,
                                        std::uint32_t capacity, std::uint32_t* count) {
    if (count) *count = 0;
    // Without a buffer the capacity is forced to 0, so the runner is not told of room that does
    // not exist.
    if (words == nullptr) capacity = 0;
    t_pellow_ProbeDescriptor* d;
    // The runner addresses this core; it must name an entry of the core table.
    pellow_status_t st = CheckMap(probe, W, core, &d, nullptr, nullptr);
    return st ? st : PELLOW_DISPATCH(d, CMStartTransfers, core, words, capacity, count);
}

// Drops queued entries without running them. Having no queue is no error: there is then nothing to
// cancel.
pellow_status_t pellow_CMCancelTransfers(std::uint32_t probe, std::uint32_t) {
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    if (st != 0) return st;
    if (XferQueueStore_t* q = XferQueue_ForProbe(probe)) XferQueue_Reset(q);
    return STATUS_OK;
}

// ---- DP and AP set-up -------------------------------------------------------------------

pellow_status_t pellow_CMInitAPDP(std::uint32_t probe, std::uint32_t core, std::uint32_t* ap_idr) {
    if (ap_idr) *ap_idr = 0;
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0, ap = 0;
    pellow_status_t st = CheckMap(probe, OW, core, &d, &tap, &ap);
    if (st != 0) return st;
    // Passing the table entry lets a template stored for this core take effect, whereas the scan
    // passes nullptr to work from the global one.
    return pellow_ops::InitAPDP(probe, d, tap, ap, &d->Cores[tap][ap], ap_idr);
}

// Withdraws the power-up requests of the DP behind this core, which affects all APs on that TAP. A
// DP that is not fully powered is left alone and the call succeeds.
pellow_status_t pellow_CMUninitAPDP(std::uint32_t probe, std::uint32_t core) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = CheckMap(probe, OW, core, &d, &tap, nullptr);
    if (st != 0) return st;
    std::uint32_t ctrl = 0;
    st = pellow_ops::Read(probe, d, tap, PELLOW_REG_DP_CTRLSTAT_R, &ctrl);
    if (st == 0 && Powered(ctrl)) {
        st = pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_CTRLSTAT_W, kPowerDown);
        // The value read back is not examined; only the status of this read can still change the
        // result.
        if (st == 0) st = pellow_ops::Read(probe, d, tap, PELLOW_REG_DP_CTRLSTAT_R, &ctrl);
    }
    return st;
}

// ---- AP scan ----------------------------------------------------------------------------

namespace {

// IDR classes (IDR AND 0x0FFFFFFF) that are counted without looking for a core: JTAG-APs,
// the debug-mailbox AP and APB-APs.
bool NonCoreAP(std::uint32_t idr) {
    // The revision in the top four bits is already masked off by the caller: 0x24770002 arrives as
    // 0x04770002 and matches.
    switch (idr) {
        case 0x001C0000u: case 0x001C0020u: case 0x001C0030u: case 0x001C0040u:
        case 0x002A0000u: case 0x04770002u:
            return true;
        default:
            return false;
    }
}

// CSW template of an AP by the part number of the core behind it.
std::uint32_t TemplateForPart(std::uint32_t probe, t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t ap,
                              std::uint32_t part, std::uint32_t tmpl) {
    switch (part) {
        case 0xC27:
            // Clears bits 29 and 30 and sets bits 26 and 27: 0x23000000 becomes 0x0F000000.
            return (tmpl & 0x9FFFFFFFu) | 0x0C000000u;
        case 0xD20:
        case 0xD21: {
            // Clears bits 26, 27, 29 and 30 before the memory read below; bit 30 may return
            // afterwards.
            tmpl &= 0x93FFFFFFu;
            std::uint32_t pfr1 = 0;
            pellow_status_t st = pellow_ops::MemAccess(probe, d, tap, ap, pellow_CSWBase(nullptr), kIDPFR1, 4, false,
                                                       &pfr1);
            // Bits 4 to 7 of the register decide. 0x00000210 gives 1 and leaves bit 30 clear;
            // 0x00000200 gives 0 and sets it, turning 0x03000000 into 0x43000000. If the read
            // fails, the bit stays clear.
            if (st == 0 && ((pfr1 >> 4) & 0xF) != 1) tmpl |= 0x40000000u;
            return tmpl;
        }
        default:
            // Clears bits 26, 27 and 30, also for a part of 0 when the core could not be
            // identified: 0x6F000000 becomes 0x23000000.
            return tmpl & 0xB3FFFFFFu;
    }
}

// Saves the global CSW template on construction and puts it back on destruction, so the scan may
// change it freely and still restore it on its early returns.
struct CSWWordKeeper {
    std::uint32_t saved = pellow_CSWTemplate;
    ~CSWWordKeeper() { pellow_CSWTemplate = saved; }
};

}  // namespace

// Walks the AP numbers of one TAP and identifies the core behind each. Records are indexed by AP
// number, not packed, so the array needs PELLOW_AP_RECORDS entries, and slots that are skipped
// keep whatever the caller had there. The count can therefore differ from the number of records
// written.
pellow_status_t pellow_ScanAPs(std::uint32_t probe, std::uint8_t t, std::uint8_t* count, pellow_APRecord_t* records) {
    if (count) *count = 0;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    CSWWordKeeper keep;

    std::uint32_t limit = d->APLimit > 0 ? static_cast<std::uint32_t>(d->APLimit) : pellow_DefaultAPLimit;
    // A limit of 0 or one beyond the record array falls back to the array size, which keeps
    // records[n] in bounds.
    if (limit == 0 || limit > PELLOW_AP_RECORDS) limit = PELLOW_AP_RECORDS;

    const std::uint32_t tap = t;
    std::uint32_t counted = 0;
    bool stopped = false;
    for (std::uint32_t n = 0; n < limit && !stopped; ++n) {
        // A reconnect in an earlier slot may have replaced the descriptor's state.
        d = pellow_GetProbe(probe);
        if (d == nullptr) break;
        std::uint32_t idr = 0, part = 0, base = 0, idcode = 0;
        std::uint32_t slot_template = PELLOW_CSW_TEMPLATE_DEFAULT;
        // Starts each slot from the default, because pellow_ops::InitAPDP may have narrowed the
        // template for the AP before.
        pellow_CSWTemplate = PELLOW_CSW_TEMPLATE_DEFAULT;
        const std::uint32_t clear_core = pellow_ops::ClearCore(d, tap);
        const auto t8 = static_cast<std::uint8_t>(tap);
        std::uint32_t before = 0, after = 0, dummy = 0;

        // Prime the AP: a first access after a SELECT may fail on some parts.
        if (pellow_CMWriteDPAP(probe, t8, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(n) | 0xF0u) != 0)
            pellow_CMClearErrors(probe, clear_core, &before, &after);
        // The values and statuses of the priming accesses are thrown away. Clearing after a
        // failure matters, since a sticky error left set would also fail the real reads below.
        if (pellow_CMReadDPAP(probe, t8, PELLOW_REG_AP_DRW_R, &dummy, 1) != 0)
            pellow_CMClearErrors(probe, clear_core, &before, &after);

        st = pellow_TAPReadIDCode(probe, tap, &idcode);
        // With bank F selected, the DRW offset yields the IDR and the 08 offset yields the debug
        // base address.
        if (st == 0) st = pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(n) | 0xF0u);
        if (st == 0) st = pellow_ops::Read(probe, d, tap, PELLOW_REG_AP_DRW_R, &idr);
        if (st == 0) st = pellow_ops::Read(probe, d, tap, PELLOW_REG_AP_08_R, &base);

        // Drops the revision, so 0x24770011 and 0x84770011 fall into the same class, 0x04770011.
        const std::uint32_t cls = idr & 0x0FFFFFFFu;
        // An IDR of 0 means an empty slot, and it is also what a failed read leaves. Slots 0 to 2
        // may be empty without ending the scan; from slot 3 on the first empty one ends it, and
        // that slot is counted but not recorded.
        if (cls == 0) {
            ++counted;
            if (n > 2) stopped = true;
        } else if (NonCoreAP(cls)) {
            ++counted;
        } else if (cls == 0x0FFFFFFFu) {
            // Not counted; recorded below.
        } else if (st == 0 && base == 0) {
            continue;  // a MEM-AP without a debug ROM: neither counted nor recorded
        } else {
            if (st == 0) {
                // Up to three CPUID reads with at most two reconnects between them. The loop ends
                // as soon as a part number is found; a CPUID that reads as 0 is retried just like
                // a failed access.
                for (int reconnects = 0;;) {
                    std::uint32_t cpuid = 0;
                    st = pellow_ops::MemAccess(probe, d, tap, n, pellow_CSWBase(nullptr), kCPUID, 4, false, &cpuid);
                    if (st == 0) {
                        // The part number sits in bits 4 to 15: 0x410FC241 gives 0xC24.
                        part = (cpuid >> 4) & 0xFFFu;
                    } else {
                        pellow_CMClearErrors(probe, clear_core, &before, &after);
                        st = pellow_ops::InitAPDP(probe, d, tap, n, nullptr, nullptr);
                    }
                    if (part != 0 || reconnects >= 2) break;
                    ++reconnects;
                    st = pellow_ops::Reconnect(probe, 1, 1, 0);
                    d = pellow_GetProbe(probe);
                    // Leaving here keeps *count at 0, although records of earlier slots may
                    // already be written.
                    if (d == nullptr) return st;
                }
            }
            // Last recovery for this slot: clear, set up again, and reconnect if that fails too.
            // Its outcome does not discard the slot, which is recorded with part 0; the aim is a
            // usable wire for the next AP.
            if (st != 0) {
                pellow_CMClearErrors(probe, clear_core, &before, &after);
                if (pellow_ops::InitAPDP(probe, d, tap, n, nullptr, nullptr) != 0) {
                    pellow_ops::Reconnect(probe, 0, 0, 0);
                    d = pellow_GetProbe(probe);
                    if (d == nullptr) return st;
                }
            }
            // Takes the global template as it stands now, with any bits the AP refused during
            // set-up already removed.
            slot_template = TemplateForPart(probe, d, tap, n, part, pellow_CSWTemplate);
            ++counted;
        }
        pellow_CSWTemplate = slot_template;
        if (!stopped && records) records[n] = {idr, idcode, part, n, slot_template, base};
    }

    // The result is 8 bits wide: without the cap, 256 counted APs would be returned as 0.
    if (count) *count = static_cast<std::uint8_t>(counted > 0xFF ? 0xFF : counted);
    d = pellow_GetProbe(probe);
    if (d != nullptr) {
        // SELECT 0 leaves AP 0 of this TAP selected; the queue runners must know that.
        pellow_ops::Write(probe, d, tap, PELLOW_REG_DP_SELECT_W, 0);
        // A link lost during the write above clears IsOpen, and the record is then left alone.
        if (d->IsOpen) d->SelectedDAP = pellow_ops::CoreOf(d, tap, 0);
    }
    // The status is that of the last slot visited, as each slot overwrites the one before; the
    // closing SELECT write does not affect it.
    return st;
}

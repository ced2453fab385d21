// Probe-API operations whose full bodies are not built yet, and the driver and script-engine
// tables. Each operation here runs the common frame (checks in order, addressing rule) and
// then dispatches by kind; where the work beyond the frame is still missing it answers the
// frame's default. Replace an operation's row here when its real body lands elsewhere.
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellowserv/xfer_queue.h"

// ======================================================================================
// Driver tables. Null entries: the kind has no implementation (UNSUPPORTED).
// ======================================================================================
const pellow_Driver_t pellow_DriverCMSISDAP = {
    .name = "CMSIS-DAP",
    .ProbeTime = nullptr,
    .ProbeVersion = ProbeCMSISDAP_ProbeVersion,
    .ProbeReadDiagnostics = nullptr,
    .ProbeReset = ProbeCMSISDAP_ProbeReset,
    .ProbeInfo = ProbeCMSISDAP_ProbeInfo,
    .WireJTAGConnect = ProbeCMSISDAP_WireJTAGConnect,
    .WireSWDConnect = ProbeCMSISDAP_WireSWDConnect,
    .WireDisconnect = ProbeCMSISDAP_WireDisconnect,
    .WireSetSpeed = ProbeCMSISDAP_WireSetSpeed,
    .WireGetSpeed = ProbeCMSISDAP_WireGetSpeed,
    .WireSetIdleCycles = ProbeCMSISDAP_WireSetIdleCycles,
    .WireGetIdleCycles = nullptr,
    .WireHoldReset = ProbeCMSISDAP_WireHoldReset,
    .WireTimedReset = ProbeCMSISDAP_WireTimedReset,
    .WireIspReset = ProbeCMSISDAP_WireIspReset,
    .CoreConfig = ProbeCMSISDAP_CoreConfig,
    .TAPReadIDCode = ProbeCMSISDAP_TAPReadIDCode,
    .TAPReadIDCodes = ProbeCMSISDAP_TAPReadIDCodes,
    .CMClearErrors = ProbeCMSISDAP_CMClearErrors,
    .CMReadDPAP = ProbeCMSISDAP_CMReadDPAP,
    .CMWriteDPAP = ProbeCMSISDAP_CMWriteDPAP,
    .CMRepeatReadDPAP = ProbeCMSISDAP_CMRepeatReadDPAP,
    .CMRepeatWriteDPAP = ProbeCMSISDAP_CMRepeatWriteDPAP,
    .CMStartTransfers = ProbeCMSISDAP_CMStartTransfers,
    .WireBootConfigGet = ProbeCMSISDAP_WireBootConfigGet,
    .WireBootConfigSet = ProbeCMSISDAP_WireBootConfigSet,
    .WireBootConfigRead = ProbeCMSISDAP_WireBootConfigRead,
    .WireBootConfigApply = ProbeCMSISDAP_WireBootConfigApply,
    .SWV_Transport = ProbeCMSISDAP_SWV_Transport,
    .SWV_Mode = ProbeCMSISDAP_SWV_Mode,
    .SWV_Control = ProbeCMSISDAP_SWV_Control,
    .SWV_Baudrate = ProbeCMSISDAP_SWV_Baudrate,
    .SWV_Status = ProbeCMSISDAP_SWV_Status,
    .SWV_Data = ProbeCMSISDAP_SWV_Data,
};
const pellow_Driver_t pellow_DriverPellowHID = {"Pellow HID"};
const pellow_Driver_t pellow_DriverFTDI = {"FTDI-API"};

// ======================================================================================
// Script engine. Null entries: no pelscript interpreter in this build (SCRIPT_FAIL).
// ======================================================================================
const pellow_ScriptEngine_t pellow_ScriptEngine = {nullptr, nullptr, nullptr};
const char* const pellow_ScriptEngineMissingText =
    "Ws: server - pelscript interpreter is not available in this build\n";

// ======================================================================================
// Pending operations: frame and dispatch only. A row marked "body pending" answers
// UNSUPPORTED once its checks pass.
// ======================================================================================
namespace {
constexpr pellow_status_t kBodyPending = UNSUPPORTED;
constexpr unsigned O = PELLOW_CHECK_OPEN;
constexpr unsigned W = PELLOW_CHECK_WIRE;
constexpr unsigned OW = PELLOW_CHECK_OPEN | PELLOW_CHECK_WIRE;

// Checks, then the addressing rule ("map").
pellow_status_t check_map(std::uint32_t probe, unsigned checks, std::uint32_t core, t_pellow_ProbeDescriptor** d,
                          std::uint32_t* tap) {
    pellow_status_t st = pellow_FrameCheck(probe, checks, d);
    if (st != 0) return st;
    return pellow_MapCore(*d, core, tap, nullptr);
}

// TAP of an operation that takes the TAP by the "TAP 0 on SWD or one TAP" rule.
pellow_status_t tap_of(const t_pellow_ProbeDescriptor* d, std::uint32_t index, std::uint32_t* tap) {
    std::uint32_t t = (d->WireProtocol == 2 || d->NumTAPs == 1) ? 0 : index;
    std::uint32_t taps = d->NumTAPs > 1 ? d->NumTAPs : 1;
    if (t >= PELLOW_MAX_TAPS || t >= taps) return CORE_INVALIDINDEX;
    *tap = t;
    return STATUS_OK;
}

// The SWV operations: probe check, then kind 4 only (PROBE_NOTFOUND otherwise).
pellow_status_t swv_check(std::uint32_t probe, t_pellow_ProbeDescriptor** d) {
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, d);
    if (st != 0) return st;
    return (*d)->ProbeType == PROBE_KIND_CMSISDAP ? static_cast<pellow_status_t>(STATUS_OK) : static_cast<pellow_status_t>(PROBE_NOTFOUND);
}

// The boot-configuration operations: open check, then kind 4 with boot control.
pellow_status_t bootcfg_check(std::uint32_t probe, t_pellow_ProbeDescriptor** d) {
    pellow_status_t st = pellow_FrameCheck(probe, O, d);
    if (st != 0) return st;
    return ((*d)->ProbeType == PROBE_KIND_CMSISDAP && (*d)->HasBOOTCTRL) ? static_cast<pellow_status_t>(STATUS_OK)
                                                                         : static_cast<pellow_status_t>(UNSUPPORTED);
}
}  // namespace

// ---- Probe operations -------------------------------------------------------------------

pellow_status_t pellow_ProbeTime(std::uint32_t probe, std::uint32_t* time) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeTime, time);
}

pellow_status_t pellow_ProbeVersion(std::uint32_t probe, std::uint32_t* version, char time_text[16],
                                    char date_text[16], char* version_text, std::size_t version_size) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeVersion, version, time_text, date_text, version_text, version_size);
}

pellow_status_t pellow_ProbeReadDiagnostics(std::uint32_t probe, std::uint8_t out[48]) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeReadDiagnostics, out);
}

pellow_status_t pellow_ProbeReset(std::uint32_t probe, std::uint8_t reset_type) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeReset, reset_type);
}

pellow_status_t pellow_ProbeInfo(std::uint32_t probe, std::uint8_t item, std::uint8_t* buffer,
                                 std::uint32_t* length) {
    if (buffer) std::memset(buffer, 0, 10);
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, ProbeInfo, item, buffer, length);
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
    for (int attempt = 0;; ++attempt) {
        st = PELLOW_DISPATCH(d, WireSWDConnect, swj, swv, swv_baud, idcode);
        if (st == 0 || st == UNSUPPORTED || attempt == 2) return st;
        std::uint8_t line = 0;
        pellow_WireTimedReset(probe, 50, &line);
    }
}

pellow_status_t pellow_WireDisconnect(std::uint32_t probe) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    return st ? st : PELLOW_DISPATCH(d, WireDisconnect);
}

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

pellow_status_t pellow_WireHoldReset(std::uint32_t probe, std::uint8_t level, std::uint8_t* line_level) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireHoldReset, level, line_level);
}

pellow_status_t pellow_WireTimedReset(std::uint32_t probe, std::uint32_t ms, std::uint8_t* line_level) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    return st ? st : PELLOW_DISPATCH(d, WireTimedReset, ms, line_level);
}

pellow_status_t pellow_WireIspReset(std::uint32_t probe) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, O, &d);
    if (st != 0) return st;
    if (d->ProbeType != PROBE_KIND_CMSISDAP) return UNSUPPORTED;
    st = PELLOW_DISPATCH(d, WireIspReset);
    d->WireConnected = 0;
    return st;
}

pellow_status_t pellow_CoreConfig(std::uint32_t probe, std::uint8_t* tap_count) {
    if (pellow_CheckProbeIndex(probe) != 0) return PROBE_INVALIDINDEX;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st != 0) return st;
    std::uint8_t n = 0;
    st = PELLOW_DISPATCH(d, CoreConfig, &n);
    if (tap_count) *tap_count = n;
    return st;
}

pellow_status_t pellow_TAPReadIDCode(std::uint32_t probe, std::uint32_t core, std::uint32_t* idcode) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    if (st == 0) st = tap_of(d, core, &tap);
    return st ? st : PELLOW_DISPATCH(d, TAPReadIDCode, tap, idcode);
}

pellow_status_t pellow_CMClearErrors(std::uint32_t probe, std::uint32_t core, std::uint32_t* before,
                                     std::uint32_t* after) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    return st ? st : PELLOW_DISPATCH(d, CMClearErrors, tap, before, after);
}

// ---- DP/AP and transfer operations ------------------------------------------------------

pellow_status_t pellow_CMReadDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg,
                                  std::uint32_t* value, std::uint8_t flag) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    return st ? st : PELLOW_DISPATCH(d, CMReadDPAP, tap, reg, value, flag);
}

pellow_status_t pellow_CMWriteDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg, std::uint32_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, OW, &d);
    return st ? st : PELLOW_DISPATCH(d, CMWriteDPAP, tap, reg, value);
}

pellow_status_t pellow_CMRepeatReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                        std::uint8_t reg, std::uint32_t* words) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    return st ? st : PELLOW_DISPATCH(d, CMRepeatReadDPAP, tap, count, reg, words);
}

pellow_status_t pellow_CMRepeatWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                         std::uint8_t reg, const std::uint32_t* words) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap = 0;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    if (st != 0) return st;
    st = PELLOW_DISPATCH(d, CMRepeatWriteDPAP, tap, count, reg, words);
    if (st == 0 && reg == PELLOW_REG_DP_SELECT_W) d->SelectedDAP = static_cast<std::uint16_t>(core);
    return st;
}

pellow_status_t pellow_CMQueueReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg) {
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    if (q == nullptr || XferQueue_Push(q, reg, 0, XFERQUEUE_READ_PLACEHOLDER) != 0) return STATUS_API_INVALID_PARAMETER;
    return STATUS_OK;
}

pellow_status_t pellow_CMQueueWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                        std::uint32_t value) {
    pellow_status_t st = pellow_FrameCheck(probe, W, nullptr);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    if (q == nullptr || XferQueue_Push(q, reg, 1, value) != 0) return STATUS_API_INVALID_PARAMETER;
    return STATUS_OK;
}

namespace {
pellow_status_t queue_count(std::uint32_t probe, std::uint32_t* count, bool reads) {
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

pellow_status_t pellow_CMGetNumReads(std::uint32_t probe, std::uint32_t core, std::uint32_t* count) {
    return queue_count(probe, count, true);
}

pellow_status_t pellow_CMGetNumWrites(std::uint32_t probe, std::uint32_t core, std::uint32_t* count) {
    return queue_count(probe, count, false);
}

pellow_status_t pellow_CMStartTransfers(std::uint32_t probe, std::uint32_t core, std::uint32_t* words,
                                        std::uint32_t capacity, std::uint32_t* count) {
    if (count) *count = 0;
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, W, &d);
    return st ? st : PELLOW_DISPATCH(d, CMStartTransfers, core, words, capacity, count);
}

pellow_status_t pellow_CMCancelTransfers(std::uint32_t probe, std::uint32_t core) {
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    if (st != 0) return st;
    XferQueueStore_t* q = XferQueue_ForProbe(probe);
    if (q) XferQueue_Reset(q);
    return STATUS_OK;
}

// Body pending: DP power-up and AP preparation through the register operations.
pellow_status_t pellow_CMInitAPDP(std::uint32_t probe, std::uint32_t core, std::uint32_t* ap_idr) {
    if (ap_idr) *ap_idr = 0;
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    return st ? st : kBodyPending;
}

// Body pending: DP power-down.
pellow_status_t pellow_CMUninitAPDP(std::uint32_t probe, std::uint32_t core) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    return st ? st : kBodyPending;
}

// Body pending: the AP scan.
pellow_status_t pellow_ScanAPs(std::uint32_t probe, std::uint8_t tap, std::uint8_t* count,
                               pellow_APRecord_t* records) {
    if (count) *count = 0;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, nullptr);
    return st ? st : kBodyPending;
}

// ---- Memory, core-list and connection operations (bodies pending) -----------------------

namespace {
pellow_status_t mem_frame(std::uint32_t probe, std::uint32_t core) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap;
    pellow_status_t st = check_map(probe, OW, core, &d, &tap);
    return st ? st : kBodyPending;
}
}  // namespace

pellow_status_t pellow_CMMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint16_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint8_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMMemRead32(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t* value) {
    if (value) *value = 0;
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMMemRead16(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint16_t* value) {
    if (value) *value = 0;
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMMemRead8(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint8_t* value) {
    if (value) *value = 0;
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMQueueMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMQueueMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint16_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMQueueMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint8_t) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMReadMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t,
                                      std::uint8_t, std::uint8_t*) {
    return mem_frame(probe, core);
}
pellow_status_t pellow_CMWriteMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t,
                                       std::uint8_t, const std::uint8_t*) {
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    return st ? st : kBodyPending;
}

pellow_status_t pellow_CoreList(std::uint32_t probe, std::uint8_t* tap_count, char* text) {
    if (text) text[0] = '\0';
    if (tap_count) *tap_count = 0;
    pellow_status_t st = pellow_FrameCheck(probe, O, nullptr);
    return st ? st : kBodyPending;
}

pellow_status_t pellow_ConnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint8_t priority,
                                        std::uint32_t, std::uint32_t) {
    if (probe > PELLOW_MAX_PROBES) return PROBE_INVALIDINDEX;
    if (probe == 0 || pellow_GetProbe(probe) == nullptr) {
        pellow_ProbeEnumerate(nullptr, nullptr);
        if (probe == 0) {
            pellow_status_t st = pellow_ProbeFindFirst(&probe);
            if (st != 0) return st;
        }
        if (pellow_GetProbe(probe) == nullptr) return pellow_CheckProbeIndex(probe);
    }
    return kBodyPending;
}

pellow_status_t pellow_DisconnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint32_t) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    if (core >= 0 && (st = pellow_MapCore(d, static_cast<std::uint32_t>(core), nullptr, nullptr)) != 0) return st;
    return kBodyPending;
}

// ---- DM-AP, DWT, FPB, boot configuration and SWV ----------------------------------------

pellow_status_t pellow_DebugMailboxRequest(std::uint32_t probe, std::uint32_t dmap, std::uint32_t request,
                                           std::uint32_t* status_word) {
    if (status_word) *status_word = 0;
    pellow_status_t st = pellow_FrameCheck(probe, OW, nullptr);
    return st ? st : kBodyPending;
}

namespace {
pellow_status_t probe_map_frame(std::uint32_t probe, std::uint32_t core) {
    t_pellow_ProbeDescriptor* d;
    std::uint32_t tap;
    pellow_status_t st = check_map(probe, PELLOW_CHECK_PROBE, core, &d, &tap);
    return st ? st : kBodyPending;
}
}  // namespace

pellow_status_t pellow_CMDwtRequest(std::uint32_t probe, std::uint32_t core, std::uint8_t) {
    return probe_map_frame(probe, core);
}
pellow_status_t pellow_CMDwtRelease(std::uint32_t probe, std::uint32_t core, std::uint8_t) {
    return probe_map_frame(probe, core);
}
pellow_status_t pellow_CMBreakList(std::uint32_t probe, std::uint32_t core, char* text) {
    if (text) text[0] = '\0';
    return probe_map_frame(probe, core);
}
pellow_status_t pellow_CMBreakSet(std::uint32_t probe, std::uint32_t core, std::uint32_t, std::uint32_t* comparator) {
    if (comparator) *comparator = 0;
    return probe_map_frame(probe, core);
}
pellow_status_t pellow_CMBreakClearByIndex(std::uint32_t probe, std::uint32_t core, std::uint32_t) {
    return probe_map_frame(probe, core);
}
pellow_status_t pellow_CMBreakClear(std::uint32_t probe, std::uint32_t core, std::uint32_t) {
    return probe_map_frame(probe, core);
}

pellow_status_t pellow_WireBootConfigGet(std::uint32_t probe, std::uint8_t* data) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = bootcfg_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigGet, data);
}
pellow_status_t pellow_WireBootConfigSet(std::uint32_t probe, std::uint8_t data) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = bootcfg_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigSet, data);
}
pellow_status_t pellow_WireBootConfigRead(std::uint32_t probe, std::uint8_t* pins) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = bootcfg_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigRead, pins);
}
pellow_status_t pellow_WireBootConfigApply(std::uint32_t probe, std::uint8_t on, std::uint8_t* result) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = bootcfg_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, WireBootConfigApply, on, result);
}

// Body pending: reading the capture file "swvdata.bin".
pellow_status_t pellow_CMSWVReadStream(std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t,
                                       std::uint32_t* count) {
    if (count) *count = 0;
    return kBodyPending;
}

pellow_status_t pellow_SWV_Transport(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Transport, value);
}
pellow_status_t pellow_SWV_Mode(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Mode, value);
}
pellow_status_t pellow_SWV_Control(std::uint32_t probe, std::uint32_t, std::uint8_t value) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Control, value);
}
pellow_status_t pellow_SWV_Baudrate(std::uint32_t probe, std::uint32_t, std::uint32_t* baud) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Baudrate, baud);
}
pellow_status_t pellow_SWV_Status(std::uint32_t probe, std::uint32_t, std::uint8_t* trace_status,
                                  std::uint32_t* count) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    return st ? st : PELLOW_DISPATCH(d, SWV_Status, trace_status, count);
}
pellow_status_t pellow_SWV_Data(std::uint32_t probe, std::uint32_t, std::uint8_t* trace_status,
                                std::uint16_t* count, std::uint8_t* out) {
    t_pellow_ProbeDescriptor* d;
    pellow_status_t st = swv_check(probe, &d);
    if (st != 0) {
        if (count) *count = 0;
        return st;
    }
    return PELLOW_DISPATCH(d, SWV_Data, trace_status, count, out);
}

// The driver tables the probe API dispatches through (kind 4, kind 5, kinds 1-3) and the
// script-engine table. The operations themselves live in pellow_ops_wire.cpp,
// pellow_ops_memory.cpp and pellow_ops_units.cpp.
#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/ftdi_ops.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellow/pellowhid_cmds.h"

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
    .CMMemBlock = ProbeCMSISDAP_CMMemBlock,
};
// The table ends after CMStartTransfers. The boot-configuration, SWV and CMMemBlock members that
// the CMSIS-DAP table fills are not named here, and a designated initialiser gives such members
// their default, which is null for a plain function pointer. Of the three tables this is the one
// that fills ProbeTime, ProbeReadDiagnostics and WireGetIdleCycles, so those calls have an
// implementation on this kind alone. Designators must follow the order in which the struct
// declares its members, so a new entry goes in at its declared place and not simply at the end.
const pellow_Driver_t pellow_DriverPellowHID = {
    .name = "Pellow HID",
    .ProbeTime = ProbePellow_ProbeTime,
    .ProbeVersion = ProbePellow_ProbeVersion,
    .ProbeReadDiagnostics = ProbePellow_ProbeReadDiagnostics,
    .ProbeReset = nullptr,
    .ProbeInfo = nullptr,
    .WireJTAGConnect = ProbePellow_WireJTAGConnect,
    .WireSWDConnect = ProbePellow_WireSWDConnect,
    .WireDisconnect = ProbePellow_WireDisconnect,
    .WireSetSpeed = ProbePellow_WireSetSpeed,
    .WireGetSpeed = ProbePellow_WireGetSpeed,
    .WireSetIdleCycles = ProbePellow_WireSetIdleCycles,
    .WireGetIdleCycles = ProbePellow_WireGetIdleCycles,
    .WireHoldReset = ProbePellow_WireHoldReset,
    .WireTimedReset = ProbePellow_WireTimedReset,
    .WireIspReset = nullptr,
    .CoreConfig = ProbePellow_CoreConfig,
    .TAPReadIDCode = ProbePellow_TAPReadIDCode,
    .TAPReadIDCodes = ProbePellow_ReadTAPIDCodes,
    .CMClearErrors = ProbePellow_CMClearErrors,
    .CMReadDPAP = ProbePellow_CMReadDPAP,
    .CMWriteDPAP = ProbePellow_CMWriteDPAP,
    .CMRepeatReadDPAP = ProbePellow_CMRepeatReadDPAP,
    .CMRepeatWriteDPAP = ProbePellow_CMRepeatWriteDPAP,
    .CMStartTransfers = ProbePellow_CMStartTransfers,
};
namespace {
// The probe API's register write always goes out at once.
pellow_status_t FtdiWriteDPAPNow(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                                 std::uint32_t value) {
    // ProbeFTDI_CMWriteDPAP takes a fifth argument that the CMWriteDPAP slot has no place for, so
    // it cannot be entered in the table directly. This wrapper has the slot's signature and fixes
    // that argument at 1, which is what sends the write without delay. The driver's status goes
    // back to the caller unchanged.
    return ProbeFTDI_CMWriteDPAP(d, tap, reg, value, 1);
}
}  // namespace

// CMWriteDPAP points at the wrapper above; the other filled slots name ProbeFTDI functions
// directly. ProbeInfo, ProbeReset and WireIspReset are filled in the CMSIS-DAP table alone, so a
// dispatch of them on this kind meets a null slot, as do the boot-configuration and SWV members
// left out below CMStartTransfers. Code that must work on all three kinds can rely only on slots
// filled in each table, for example WireSetSpeed or CMReadDPAP. A const object at namespace scope
// has internal linkage by default, so other files can link to this table only while an extern
// declaration comes before it.
const pellow_Driver_t pellow_DriverFTDI = {
    .name = "FTDI-API",
    .ProbeTime = nullptr,
    .ProbeVersion = ProbeFTDI_ProbeVersion,
    .ProbeReadDiagnostics = nullptr,
    .ProbeReset = nullptr,
    .ProbeInfo = nullptr,
    .WireJTAGConnect = ProbeFTDI_WireJTAGConnect,
    .WireSWDConnect = ProbeFTDI_WireSWDConnect,
    .WireDisconnect = ProbeFTDI_WireDisconnect,
    .WireSetSpeed = ProbeFTDI_WireSetSpeed,
    .WireGetSpeed = ProbeFTDI_WireGetSpeed,
    .WireSetIdleCycles = ProbeFTDI_WireSetIdleCycles,
    .WireGetIdleCycles = nullptr,
    .WireHoldReset = ProbeFTDI_WireHoldReset,
    .WireTimedReset = ProbeFTDI_WireTimedReset,
    .WireIspReset = nullptr,
    .CoreConfig = ProbeFTDI_CoreConfig,
    .TAPReadIDCode = ProbeFTDI_TAPReadIDCode,
    .TAPReadIDCodes = ProbeFTDI_TAPReadIDCodes,
    .CMClearErrors = ProbeFTDI_CMClearErrors,
    .CMReadDPAP = ProbeFTDI_CMReadDPAP,
    .CMWriteDPAP = FtdiWriteDPAPNow,
    .CMRepeatReadDPAP = ProbeFTDI_CMRepeatReadDPAP,
    .CMRepeatWriteDPAP = ProbeFTDI_CMRepeatWriteDPAP,
    .CMStartTransfers = ProbeFTDI_CMStartTransfers,
};

// ======================================================================================
// Script engine: the table itself is the interpreter's, registered when it starts.
// ======================================================================================
const char* const pellow_ScriptEngineMissingText =
    "Ws: server - pelscript interpreter is not available in this build\n";

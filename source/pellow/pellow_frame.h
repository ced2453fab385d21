// The frame every probe-API operation shares: the checks in their fixed order (probe index,
// open, wire, capability), the addressing rule from core index to TAP and AP, dispatch by
// probe kind to a driver table, guarded DP/AP access and the JTAG sticky check.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"

// Checks of the common frame, run in this order by pellow_FrameCheck.
enum : unsigned {
    PELLOW_CHECK_PROBE = 0,  // the probe check alone (always run)
    PELLOW_CHECK_OPEN = 1,   // "O": PROBE_NOTOPEN when the probe is not open
    PELLOW_CHECK_WIRE = 2,   // "W": PROBE_WIRENOTINITIALIZED when the wire is not connected
};

// Probe check, then the open and wire checks asked for. On success *desc (when given)
// receives the probe's descriptor.
pellow_status_t pellow_FrameCheck(std::uint32_t probe, unsigned checks, t_pellow_ProbeDescriptor** desc);

// Addressing rule with the core-table bounds: SWD or one TAP gives (TAP 0, AP core), else
// (TAP core, AP 0). CORE_INVALIDINDEX when the TAP is 8 or more or not below the TAP count
// (TAP 0 always passes), or the AP is 4 or more.
pellow_status_t pellow_MapCore(const t_pellow_ProbeDescriptor* d, std::uint32_t core, std::uint32_t* tap,
                               std::uint32_t* ap);

// The core entry a core index addresses, or null when it falls outside the core table.
t_pellow_CoreInfo* pellow_CoreEntry(t_pellow_ProbeDescriptor* d, std::uint32_t core);

// DP SELECT value of an AP index.
constexpr std::uint32_t pellow_SelectValue(std::uint32_t ap) { return ap << 24; }

// CSW value of a MEM-AP access without its size bits: the core's template when non-zero,
// else the CSW template word AND 0x7F0000C8.
std::uint32_t pellow_CSWBase(const t_pellow_CoreInfo* entry);

// Sticky bits of DP CTRL/STAT.
constexpr std::uint32_t PELLOW_STICKY_GUARD = 0x32;  // STICKYORUN, STICKYCMP, STICKYERR
constexpr std::uint32_t PELLOW_STICKY_JTAG = 0xB2;   // ... and WDATAERR

// Guarded access: runs access() up to three times, clearing sticky errors between attempts;
// gives up early when a sticky error survives the clear. Returns the access's status.
template <typename Access>
pellow_status_t pellow_Guarded(std::uint32_t probe, std::uint32_t core, Access&& access) {
    pellow_status_t st = access();
    for (int retries = 2; st != 0; --retries) {
        std::uint32_t before = 0, after = 0;
        pellow_status_t cs = pellow_CMClearErrors(probe, core, &before, &after);
        if (cs == 0 && (after & PELLOW_STICKY_GUARD) != 0) break;
        if (retries == 0) break;
        st = access();
    }
    return st;
}

// JTAG sticky check: on a JTAG wire, reads DP CTRL/STAT (guarded) and turns a sticky error
// into WIRE_ACK_FAULT after clearing it; otherwise returns `status`.
pellow_status_t pellow_JTAGStickyCheck(std::uint32_t probe, std::uint32_t core, pellow_status_t status);

// ---- Driver interface -------------------------------------------------------------------
// One table per driver family. A null entry means the kind has no implementation of the
// operation: the API answers UNSUPPORTED (PROBE_NOTFOUND for the SWV operations).
struct pellow_Driver_t {
    const char* name;
    pellow_status_t (*ProbeTime)(t_pellow_ProbeDescriptor*, std::uint32_t* time);
    pellow_status_t (*ProbeVersion)(t_pellow_ProbeDescriptor*, std::uint32_t* version, char* time_text,
                                    char* date_text, char* version_text, std::size_t version_size);
    pellow_status_t (*ProbeReadDiagnostics)(t_pellow_ProbeDescriptor*, std::uint8_t* out48);
    pellow_status_t (*ProbeReset)(t_pellow_ProbeDescriptor*, std::uint8_t type);
    pellow_status_t (*ProbeInfo)(t_pellow_ProbeDescriptor*, std::uint8_t item, std::uint8_t* out,
                                 std::uint32_t* length);
    pellow_status_t (*WireJTAGConnect)(t_pellow_ProbeDescriptor*, std::int32_t swj);
    pellow_status_t (*WireSWDConnect)(t_pellow_ProbeDescriptor*, std::int32_t swj, std::int32_t swv,
                                      std::int32_t swv_baud, std::uint32_t* idcode);
    pellow_status_t (*WireDisconnect)(t_pellow_ProbeDescriptor*);
    pellow_status_t (*WireSetSpeed)(t_pellow_ProbeDescriptor*, std::uint32_t hz);
    pellow_status_t (*WireGetSpeed)(t_pellow_ProbeDescriptor*, std::uint32_t* hz);
    pellow_status_t (*WireSetIdleCycles)(t_pellow_ProbeDescriptor*, std::uint32_t cycles);
    pellow_status_t (*WireGetIdleCycles)(t_pellow_ProbeDescriptor*, std::uint32_t* cycles);
    pellow_status_t (*WireHoldReset)(t_pellow_ProbeDescriptor*, std::uint8_t level, std::uint8_t* line);
    pellow_status_t (*WireTimedReset)(t_pellow_ProbeDescriptor*, std::uint32_t ms, std::uint8_t* line);
    pellow_status_t (*WireIspReset)(t_pellow_ProbeDescriptor*);
    pellow_status_t (*CoreConfig)(t_pellow_ProbeDescriptor*, std::uint8_t* tap_count);
    pellow_status_t (*TAPReadIDCode)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint32_t* idcode);
    pellow_status_t (*TAPReadIDCodes)(t_pellow_ProbeDescriptor*, std::uint8_t* tap_count,
                                      std::uint32_t idcodes[8]);
    pellow_status_t (*CMClearErrors)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint32_t* before,
                                     std::uint32_t* after);
    pellow_status_t (*CMReadDPAP)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint8_t reg,
                                  std::uint32_t* value, std::uint8_t flag);
    pellow_status_t (*CMWriteDPAP)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint8_t reg,
                                   std::uint32_t value);
    pellow_status_t (*CMRepeatReadDPAP)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint32_t count,
                                        std::uint8_t reg, std::uint32_t* words);
    pellow_status_t (*CMRepeatWriteDPAP)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint32_t count,
                                         std::uint8_t reg, const std::uint32_t* words);
    pellow_status_t (*CMStartTransfers)(t_pellow_ProbeDescriptor*, std::uint32_t core, std::uint32_t* words,
                                        std::uint32_t capacity, std::uint32_t* count);
    pellow_status_t (*WireBootConfigGet)(t_pellow_ProbeDescriptor*, std::uint8_t* data);
    pellow_status_t (*WireBootConfigSet)(t_pellow_ProbeDescriptor*, std::uint8_t data);
    pellow_status_t (*WireBootConfigRead)(t_pellow_ProbeDescriptor*, std::uint8_t* pins);
    pellow_status_t (*WireBootConfigApply)(t_pellow_ProbeDescriptor*, std::uint8_t on, std::uint8_t* out);
    pellow_status_t (*SWV_Transport)(t_pellow_ProbeDescriptor*, std::uint8_t value);
    pellow_status_t (*SWV_Mode)(t_pellow_ProbeDescriptor*, std::uint8_t value);
    pellow_status_t (*SWV_Control)(t_pellow_ProbeDescriptor*, std::uint8_t value);
    pellow_status_t (*SWV_Baudrate)(t_pellow_ProbeDescriptor*, std::uint32_t* baud);
    pellow_status_t (*SWV_Status)(t_pellow_ProbeDescriptor*, std::uint8_t* trace_status, std::uint32_t* count);
    pellow_status_t (*SWV_Data)(t_pellow_ProbeDescriptor*, std::uint8_t* trace_status, std::uint16_t* count,
                                std::uint8_t* out);
    // Optional: a whole auto-incrementing MEM-AP block with its SELECT/CSW/TAR writes and
    // page restarts in one queued run (null: the API issues them one by one).
    pellow_status_t (*CMMemBlock)(t_pellow_ProbeDescriptor*, std::uint32_t tap, std::uint32_t select,
                                  std::uint32_t csw, std::uint32_t address, std::uint32_t page, std::uint32_t count,
                                  std::uint32_t* read_words, const std::uint32_t* write_words, std::uint32_t* done);
};

// The three driver tables (kind 4, kind 5, every other kind).
extern const pellow_Driver_t pellow_DriverCMSISDAP;
extern const pellow_Driver_t pellow_DriverPellowHID;
extern const pellow_Driver_t pellow_DriverFTDI;

// Dispatch by kind: 4 CMSIS-DAP, 5 own-protocol HID, anything else FTDI-API.
const pellow_Driver_t* pellow_DriverFor(const t_pellow_ProbeDescriptor* d);

// Calls a driver entry, or answers `missing` (UNSUPPORTED unless stated) when it is null.
#define PELLOW_DISPATCH(desc, entry, ...)                                                   \
    (pellow_DriverFor(desc)->entry ? pellow_DriverFor(desc)->entry((desc), ##__VA_ARGS__)   \
                                   : static_cast<pellow_status_t>(UNSUPPORTED))

// ---- Script engine ----------------------------------------------------------------------
// What the script wrappers call into: the pelscript runner, which registers its table at
// start. Without a table (a server built without an interpreter), or for a null entry, the
// wrappers answer SCRIPT_FAIL.
struct pellow_ScriptEngine_t {
    // Runs a script file with THIS = (probe, core); output into out (size bytes, NUL
    // included) or to the standard output when out is null; input_file may be null.
    pellow_status_t (*RunFile)(std::uint32_t probe, std::uint32_t core, const char* input_file,
                               const char* script_file, char* out, std::size_t size);
    pellow_status_t (*SetOutputFile)(FILE* stream);
    pellow_status_t (*RunLine)(const char* line);
};
void pellow_SetScriptEngine(const pellow_ScriptEngine_t* engine);
// Text the wrappers give when no interpreter is available.
extern const char* const pellow_ScriptEngineMissingText;

// Notes an operation prints for the person at the console (a debug-mailbox request's
// retries and answer). They go to the printer the server registers (the command language's
// output, which a session may point at a file or a buffer), to the standard output while
// none is registered. Only the holder of the server mutex prints.
typedef void (*pellow_NotePrinter_t)(const char* format, va_list args);
void pellow_SetNotePrinter(pellow_NotePrinter_t printer);
void pellow_Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Calls the registered session callback, -1 when none is registered.
int pellow_CallSessionCallback(pid_t thread, std::int32_t probe, std::int32_t core, std::int32_t* vars);

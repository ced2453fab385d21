// The probe API: one operation per request kind, the only way the RPC sessions, the console
// and telnet lines and the pelscript commands reach a probe. Every operation names its probe
// by index (1-16), returns a one-byte probe status (rpc_status_t) and writes its results into
// caller-owned outputs; callers hold the server mutex for the whole call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <wchar.h>

// One byte probe status: 0 success, else a code of rpc_status_t (common/rpc_wire.h).
typedef std::uint8_t pellow_status_t;

// Register byte: CMSIS-DAP transfer-request layout (bit 0 APnDP, bit 1 RnW, bits 2-3 A[3:2]).
enum : std::uint8_t {
    PELLOW_REG_DP_ABORT_W = 0,
    PELLOW_REG_AP_CSW_W = 1,
    PELLOW_REG_DP_IDCODE_R = 2,
    PELLOW_REG_AP_CSW_R = 3,
    PELLOW_REG_DP_CTRLSTAT_W = 4,
    PELLOW_REG_AP_TAR_W = 5,
    PELLOW_REG_DP_CTRLSTAT_R = 6,
    PELLOW_REG_DP_SELECT_W = 8,
    PELLOW_REG_AP_08_W = 9,
    PELLOW_REG_DP_08_R = 10,
    PELLOW_REG_AP_08_R = 11,  // BASE in bank 0xF; DM-AP RETURN
    PELLOW_REG_AP_DRW_W = 13,
    PELLOW_REG_DP_RDBUFF_R = 14,
    PELLOW_REG_AP_DRW_R = 15,  // IDR in bank 0xF
};

// The variable block of a session: a% to z% in entries 0-25, the last error in entry 26.
constexpr unsigned PELLOW_NUM_VARS = 27;

// Session callback: (thread, probe index, core index, variable block) -> record index or -1.
typedef int (*pellow_SessionCallback_t)(pid_t thread, std::int32_t probe, std::int32_t core,
                                        std::int32_t* vars);

// The API context: which probe, core and variable block the current request or line works on.
// The three references start at static integers and the shared default variable block.
struct pellow_ApiContext_t {
    std::int32_t* probe;
    std::int32_t* core;
    std::int32_t* vars;
};
extern pellow_ApiContext_t pellow_ApiContext;

// The shared default variable block (used by the console session, never freed).
extern std::int32_t pellow_DefaultVars[PELLOW_NUM_VARS];

// CSW template word: server-wide, initially 0x63000000; a MEM-AP CSW write uses the core's
// own template when non-zero, else this word AND PELLOW_CSW_TEMPLATE_MASK.
constexpr std::uint32_t PELLOW_CSW_TEMPLATE_DEFAULT = 0x63000000u;
constexpr std::uint32_t PELLOW_CSW_TEMPLATE_MASK = 0x7F0000C8u;
extern std::uint32_t pellow_CSWTemplate;

// Default AP scan limit (--apindex; 0 = none) and the AP-list switch (--aplist, APLIST).
extern std::uint32_t pellow_DefaultAPLimit;
extern bool pellow_APListSwitch;

// ---- Frame services ---------------------------------------------------------------------

void pellow_SetSessionCallback(pellow_SessionCallback_t cb);
pellow_SessionCallback_t pellow_GetSessionCallback();

// ---- Probe operations -------------------------------------------------------------------

pellow_status_t pellow_ProbeTime(std::uint32_t probe, std::uint32_t* time);
pellow_status_t pellow_ProbeVersion(std::uint32_t probe, std::uint32_t* version, char time_text[16],
                                    char date_text[16], char* version_text, std::size_t version_size);
pellow_status_t pellow_ProbeReadDiagnostics(std::uint32_t probe, std::uint8_t out[48]);
pellow_status_t pellow_ProbeReset(std::uint32_t probe, std::uint8_t reset_type);
pellow_status_t pellow_ProbeInfo(std::uint32_t probe, std::uint8_t item, std::uint8_t* buffer,
                                 std::uint32_t* length);
pellow_status_t pellow_ProbeIsOpen(std::uint32_t probe, std::uint8_t* open);
pellow_status_t pellow_WireIsConnected(std::uint32_t probe, std::uint8_t* connected);
pellow_status_t pellow_GetConnectedWireProtocol(std::uint32_t probe, std::uint8_t* protocol);
pellow_status_t pellow_CoresConfigured(std::uint32_t probe, std::uint8_t* configured);
pellow_status_t pellow_GetWireProtocol(std::uint32_t probe, std::uint8_t* protocol);
pellow_status_t pellow_GetNumTAPs(std::uint32_t probe, std::uint8_t* count);
pellow_status_t pellow_ProbeFindFirst(std::uint32_t* index);
pellow_status_t pellow_SetAPLimit(std::uint32_t probe, std::uint32_t limit);

// ---- Wire operations --------------------------------------------------------------------

pellow_status_t pellow_WireJTAGConnect(std::uint32_t probe, std::int32_t swj);
pellow_status_t pellow_WireSWDConnect(std::uint32_t probe, std::int32_t swj, std::int32_t swv,
                                      std::int32_t swv_baud, std::uint32_t* idcode);
pellow_status_t pellow_WireDisconnect(std::uint32_t probe);
pellow_status_t pellow_WireSetSpeed(std::uint32_t probe, std::uint32_t hz);
pellow_status_t pellow_WireGetSpeed(std::uint32_t probe, std::uint32_t* hz);
pellow_status_t pellow_WireSetIdleCycles(std::uint32_t probe, std::uint32_t cycles);
pellow_status_t pellow_WireGetIdleCycles(std::uint32_t probe, std::uint32_t* cycles);
pellow_status_t pellow_WireHoldReset(std::uint32_t probe, std::uint8_t level, std::uint8_t* line_level);
// The pulse runs under the server mutex, so its length is capped: a reset pulse of a second
// is far beyond what any part needs (tens of milliseconds are usual), and every other client
// waits at most that long. A longer request answers STATUS_API_INVALID_PARAMETER untouched.
constexpr std::uint32_t PELLOW_TIMED_RESET_MAX_MS = 1000;
pellow_status_t pellow_WireTimedReset(std::uint32_t probe, std::uint32_t ms, std::uint8_t* line_level);
pellow_status_t pellow_WireIspReset(std::uint32_t probe);
pellow_status_t pellow_CoreConfig(std::uint32_t probe, std::uint8_t* tap_count);
pellow_status_t pellow_TAPReadIDCode(std::uint32_t probe, std::uint32_t core, std::uint32_t* idcode);
pellow_status_t pellow_CMClearErrors(std::uint32_t probe, std::uint32_t core, std::uint32_t* before,
                                     std::uint32_t* after);

// ---- DP/AP and transfer operations ------------------------------------------------------

pellow_status_t pellow_CMReadDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg,
                                  std::uint32_t* value, std::uint8_t flag);
pellow_status_t pellow_CMWriteDPAP(std::uint32_t probe, std::uint8_t tap, std::uint8_t reg,
                                   std::uint32_t value);
pellow_status_t pellow_CMRepeatReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                        std::uint8_t reg, std::uint32_t* words);
pellow_status_t pellow_CMRepeatWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint32_t count,
                                         std::uint8_t reg, const std::uint32_t* words);
pellow_status_t pellow_CMQueueReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg);
pellow_status_t pellow_CMQueueWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                        std::uint32_t value);
pellow_status_t pellow_CMGetNumReads(std::uint32_t probe, std::uint32_t core, std::uint32_t* count);
pellow_status_t pellow_CMGetNumWrites(std::uint32_t probe, std::uint32_t core, std::uint32_t* count);
// Runs the calling thread's queue; writes at most `capacity` read values into `words`.
pellow_status_t pellow_CMStartTransfers(std::uint32_t probe, std::uint32_t core, std::uint32_t* words,
                                        std::uint32_t capacity, std::uint32_t* count);
pellow_status_t pellow_CMCancelTransfers(std::uint32_t probe, std::uint32_t core);
pellow_status_t pellow_CMInitAPDP(std::uint32_t probe, std::uint32_t core, std::uint32_t* ap_idr);
pellow_status_t pellow_CMUninitAPDP(std::uint32_t probe, std::uint32_t core);

// One AP record of the AP scan (24 bytes).
struct pellow_APRecord_t {
    std::uint32_t IDR;
    std::uint32_t TAPIDCode;
    std::uint32_t PartNumber;
    std::uint32_t APIndex;
    std::uint32_t CSWTemplate;
    std::uint32_t ROMTableBase;
};
static_assert(sizeof(pellow_APRecord_t) == 24, "AP record size");
constexpr unsigned PELLOW_AP_RECORDS = 256;
// `records` holds PELLOW_AP_RECORDS entries.
pellow_status_t pellow_ScanAPs(std::uint32_t probe, std::uint8_t tap, std::uint8_t* count,
                               pellow_APRecord_t* records);

// ---- Memory, core-list and connection operations ----------------------------------------

pellow_status_t pellow_CMMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                    std::uint32_t value);
pellow_status_t pellow_CMMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                    std::uint16_t value);
pellow_status_t pellow_CMMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint8_t value);
pellow_status_t pellow_CMMemRead32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint32_t* value);
pellow_status_t pellow_CMMemRead16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                   std::uint16_t* value);
pellow_status_t pellow_CMMemRead8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                  std::uint8_t* value);
pellow_status_t pellow_CMQueueMemWrite32(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                         std::uint32_t value);
pellow_status_t pellow_CMQueueMemWrite16(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                         std::uint16_t value);
pellow_status_t pellow_CMQueueMemWrite8(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                        std::uint8_t value);
// The buffer holds count * size bytes.
pellow_status_t pellow_CMReadMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                      std::uint32_t count, std::uint8_t size, std::uint8_t* out);
pellow_status_t pellow_CMWriteMultiple(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                       std::uint32_t count, std::uint8_t size, const std::uint8_t* in);
// `text`, when given, holds PELLOW_CORELIST_TEXT_SIZE bytes (32 lines of 64 characters).
constexpr std::size_t PELLOW_CORELIST_TEXT_SIZE = 32 * 64 + 1;
pellow_status_t pellow_CoreList(std::uint32_t probe, std::uint8_t* tap_count, char* text);
// core -1 = the probe alone (opens it, counts no connection); arg4 and arg5 are ignored.
pellow_status_t pellow_ConnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint8_t priority,
                                        std::uint32_t arg4, std::uint32_t arg5);
// Ends one core connection (core -1, the probe alone, lowers no count: its connect raised
// none); a probe without connections is closed (PROBE_NOTOPEN). arg3 is ignored.
pellow_status_t pellow_DisconnectProbeCore(std::uint32_t probe, std::int32_t core, std::uint32_t arg3);
// The same for a caller that knows others still use the probe (keep_open): the probe is
// not closed when no connection is left on it, and the answer is then status 0.
pellow_status_t pellow_ReleaseProbeCore(std::uint32_t probe, std::int32_t core, bool keep_open);
// Sets the priority held on a core (0xFF = nobody) from what its holders still hold, on an
// open probe or one closed by a lost link with its counts kept (its core table stands for the
// reconnect); nothing for another closed probe or a core index it cannot address.
void pellow_SetCorePriority(std::uint32_t probe, std::uint32_t core, std::uint8_t priority);

// ---- DM-AP, DWT, FPB, boot configuration and SWV ----------------------------------------

pellow_status_t pellow_DebugMailboxRequest(std::uint32_t probe, std::uint32_t dmap, std::uint32_t request,
                                           std::uint32_t* status_word);
pellow_status_t pellow_CMDwtRequest(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator);
pellow_status_t pellow_CMDwtRelease(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator);
// Gives back comparator n that a connection on the core reserved and that nobody holds any
// more: its FUNCTION register is written 0 now when the wire is up, else (or when the write
// fails) it stays marked and is disarmed at the next connect that finds the wire up, or
// before pellow_CMDwtRequest grants it; until then it is granted to nobody. Needs the probe
// and the core index only, not an open probe.
pellow_status_t pellow_CMDwtGiveBack(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator);
// Disarms the comparators still marked on every core of the probe; those that cannot be
// written stay marked.
void pellow_DwtDisarmPending(std::uint32_t probe);
// `text` holds PELLOW_BREAKLIST_TEXT_SIZE bytes.
constexpr std::size_t PELLOW_BREAKLIST_TEXT_SIZE = 4096;
pellow_status_t pellow_CMBreakList(std::uint32_t probe, std::uint32_t core, char* text);
pellow_status_t pellow_CMBreakSet(std::uint32_t probe, std::uint32_t core, std::uint32_t address,
                                  std::uint32_t* comparator);
pellow_status_t pellow_CMBreakClearByIndex(std::uint32_t probe, std::uint32_t core, std::uint32_t comparator);
pellow_status_t pellow_CMBreakClear(std::uint32_t probe, std::uint32_t core, std::uint32_t address);
pellow_status_t pellow_WireBootConfigGet(std::uint32_t probe, std::uint8_t* data);
pellow_status_t pellow_WireBootConfigSet(std::uint32_t probe, std::uint8_t data);
pellow_status_t pellow_WireBootConfigRead(std::uint32_t probe, std::uint8_t* pins);
pellow_status_t pellow_WireBootConfigApply(std::uint32_t probe, std::uint8_t on, std::uint8_t* result);
pellow_status_t pellow_CMSWVReadStream(std::uint32_t probe, std::uint32_t core, std::uint8_t* out,
                                       std::uint32_t length, std::uint32_t* count);
pellow_status_t pellow_SWV_Transport(std::uint32_t probe, std::uint32_t core, std::uint8_t value);
pellow_status_t pellow_SWV_Mode(std::uint32_t probe, std::uint32_t core, std::uint8_t value);
pellow_status_t pellow_SWV_Control(std::uint32_t probe, std::uint32_t core, std::uint8_t value);
pellow_status_t pellow_SWV_Baudrate(std::uint32_t probe, std::uint32_t core, std::uint32_t* baud);
pellow_status_t pellow_SWV_Status(std::uint32_t probe, std::uint32_t core, std::uint8_t* trace_status,
                                  std::uint32_t* count);
// `out` holds 4 + *count bytes: the 4-byte SWO data response header (0x1C, trace status,
// 16-bit count) and then the trace bytes; *count becomes the number of bytes delivered.
pellow_status_t pellow_SWV_Data(std::uint32_t probe, std::uint32_t core, std::uint8_t* trace_status,
                                std::uint16_t* count, std::uint8_t* out);

// ---- Script operations ------------------------------------------------------------------

// Output buffer (when given) holds PELLOW_SCRIPT_OUT_SIZE bytes including the NUL; null
// writes to the standard output. Each variable pointer may be null.
constexpr std::size_t PELLOW_SCRIPT_OUT_SIZE = 16384;
pellow_status_t pellow_ScriptLoadRunWithVarsToStringBuffer(std::uint32_t probe, std::uint32_t core,
                                                           const char* input_file, char* out,
                                                           const char* script_file, std::int32_t* a,
                                                           std::int32_t* b, std::int32_t* c,
                                                           std::int32_t* d);
pellow_status_t pellow_ScriptSetOutputFile(FILE* stream);
pellow_status_t pellow_ScriptRunLine(const char* line);

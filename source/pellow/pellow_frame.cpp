// The probe-API frame: server-wide values of the access layer (API context, CSW template
// word, AP limit and AP-list switch, session callback, note printer), the fixed check
// order, the addressing rule, the JTAG sticky check, the state queries and the script
// wrappers.
#include "source/pellow/pellow_frame.h"

#include <cstdio>
#include <cstring>

#include "common/rpc_wire.h"

namespace {
// Initial storage behind pellow_ApiContext, which holds the addresses of these two values and not
// copies.
std::int32_t g_ContextProbe = 0;
std::int32_t g_ContextCore = 0;
pellow_SessionCallback_t g_SessionCallback = nullptr;
pellow_NotePrinter_t g_NotePrinter = nullptr;
// Only the pointer is kept, so the registered table must stay valid for as long as the script
// wrappers may run.
const pellow_ScriptEngine_t* g_ScriptEngine = nullptr;
}  // namespace

std::int32_t pellow_DefaultVars[PELLOW_NUM_VARS] = {};
pellow_ApiContext_t pellow_ApiContext = {&g_ContextProbe, &g_ContextCore, pellow_DefaultVars};
// Fallback for cores without a template of their own. It may hold bits outside the mask, since
// pellow_CSWBase applies PELLOW_CSW_TEMPLATE_MASK on each use.
std::uint32_t pellow_CSWTemplate = PELLOW_CSW_TEMPLATE_DEFAULT;
std::uint32_t pellow_DefaultAPLimit = 0;
bool pellow_APListSwitch = false;

void pellow_SetSessionCallback(pellow_SessionCallback_t cb) { g_SessionCallback = cb; }
pellow_SessionCallback_t pellow_GetSessionCallback() { return g_SessionCallback; }

void pellow_SetNotePrinter(pellow_NotePrinter_t printer) { g_NotePrinter = printer; }

// Only one branch consumes args, so the list needs no va_copy.
void pellow_Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (g_NotePrinter != nullptr)
        g_NotePrinter(format, args);
    else
        std::vprintf(format, args);
    va_end(args);
}

// A callback that itself returns -1 can't be told apart from having none registered.
int pellow_CallSessionCallback(pid_t thread, std::int32_t probe, std::int32_t core, std::int32_t* vars) {
    return g_SessionCallback ? g_SessionCallback(thread, probe, core, vars) : -1;
}

// The first failing check decides the status: with OPEN and WIRE both asked for (1 | 2 = 3), a
// closed probe gives PROBE_NOTOPEN whatever its wire state. WIRE alone doesn't test IsOpen. *desc
// is left untouched on failure, so callers must look at the status first.
pellow_status_t pellow_FrameCheck(std::uint32_t probe, unsigned checks, t_pellow_ProbeDescriptor** desc) {
    pellow_status_t st = pellow_CheckProbeIndex(probe);
    if (st != 0) return st;
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    // A passing index check doesn't prove that a descriptor exists, and the tests below
    // dereference it.
    if (d == nullptr) return PROBE_INVALIDINDEX;
    if ((checks & PELLOW_CHECK_OPEN) && !d->IsOpen) return PROBE_NOTOPEN;
    if ((checks & PELLOW_CHECK_WIRE) && !d->WireConnected) return PROBE_WIRENOTINITIALIZED;
    if (desc) *desc = d;
    return STATUS_OK;
}

// Core 2 on SWD gives TAP 0, AP 2; on a JTAG chain of three TAPs it gives TAP 2, AP 0. With
// NumTAPs still 0 on JTAG, the core index counts as a TAP, so only core 0 passes. The outputs are
// written only on success.
pellow_status_t pellow_MapCore(const t_pellow_ProbeDescriptor* d, std::uint32_t core, std::uint32_t* tap,
                               std::uint32_t* ap) {
    std::uint32_t t = 0, a = 0;
    if (d->WireProtocol == 2 || d->NumTAPs == 1) {
        a = core;
    } else {
        t = core;
    }
    // TAP 0 always exists on a connected wire, even before the chain was counted.
    std::uint32_t taps = d->NumTAPs > 1 ? d->NumTAPs : 1;
    if (t >= PELLOW_MAX_TAPS || t >= taps || a >= PELLOW_MAX_AP_SLOTS) return CORE_INVALIDINDEX;
    if (tap) *tap = t;
    if (ap) *ap = a;
    return STATUS_OK;
}

t_pellow_CoreInfo* pellow_CoreEntry(t_pellow_ProbeDescriptor* d, std::uint32_t core) {
    std::uint32_t t, a;
    // t and a need no initial value: pellow_MapCore sets both when it succeeds, and they are read
    // only then. Its bounds check also keeps the Cores index inside the table.
    if (d == nullptr || pellow_MapCore(d, core, &t, &a) != 0) return nullptr;
    return &d->Cores[t][a];
}

// A core's own template is returned unmasked; the mask applies only to the server-wide word. A
// null entry is accepted and takes that fallback.
std::uint32_t pellow_CSWBase(const t_pellow_CoreInfo* entry) {
    if (entry && entry->CSWTemplate != 0) return entry->CSWTemplate;
    return pellow_CSWTemplate & PELLOW_CSW_TEMPLATE_MASK;
}

// A sticky error replaces even a successful incoming status. When the wire isn't JTAG, the core
// can't be mapped or the CTRL/STAT read fails, the incoming status passes through unchanged.
pellow_status_t pellow_JTAGStickyCheck(std::uint32_t probe, std::uint32_t core, pellow_status_t status) {
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr || d->WireProtocol != 1) return status;
    std::uint32_t tap = 0;
    if (pellow_MapCore(d, core, &tap, nullptr) != 0) return status;
    std::uint32_t ctrl = 0;
    // The guard clears errors only after a failed attempt, so a read that succeeds at once leaves
    // the sticky bits for the test below.
    pellow_status_t st = pellow_Guarded(probe, core, [&] {
        return pellow_CMReadDPAP(probe, static_cast<std::uint8_t>(tap), PELLOW_REG_DP_CTRLSTAT_R, &ctrl, 1);
    });
    // The JTAG mask is wider than the guard's: a value of 0x80 gives 0x80 & 0xB2 = 0x80 and counts
    // as a fault, while 0x80 & 0x32 is 0.
    if (st == 0 && (ctrl & PELLOW_STICKY_JTAG) != 0) {
        std::uint32_t before = 0, after = 0;
        pellow_CMClearErrors(probe, core, &before, &after);
        return WIRE_ACK_FAULT;
    }
    return status;
}

// Never returns null, because unknown kinds fall to the default. PELLOW_DISPATCH relies on this
// and tests only the entry inside the table.
const pellow_Driver_t* pellow_DriverFor(const t_pellow_ProbeDescriptor* d) {
    switch (d->ProbeType) {
        case PROBE_KIND_CMSISDAP: return &pellow_DriverCMSISDAP;
        case PROBE_KIND_PELLOW: return &pellow_DriverPellowHID;
        default: return &pellow_DriverFTDI;
    }
}

// ---- State queries ----------------------------------------------------------------------

namespace {
// Shared shape of the four state queries: 0 and the check status when the probe check
// fails, else the flag (0 when the slot holds no descriptor) and status 0.
template <typename Field>
pellow_status_t state_query(std::uint32_t probe, std::uint8_t* out, Field field) {
    std::uint8_t v = 0;
    pellow_status_t st = pellow_CheckProbeIndex(probe);
    if (st == 0) {
        const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
        if (d) v = field(d);
    }
    // Written on failure too, so the caller's byte always has a defined value.
    if (out) *out = v;
    return st;
}
}  // namespace

pellow_status_t pellow_ProbeIsOpen(std::uint32_t probe, std::uint8_t* open) {
    return state_query(probe, open, [](const t_pellow_ProbeDescriptor* d) { return d->IsOpen; });
}

pellow_status_t pellow_WireIsConnected(std::uint32_t probe, std::uint8_t* connected) {
    return state_query(probe, connected, [](const t_pellow_ProbeDescriptor* d) { return d->WireConnected; });
}

pellow_status_t pellow_GetConnectedWireProtocol(std::uint32_t probe, std::uint8_t* protocol) {
    return state_query(probe, protocol, [](const t_pellow_ProbeDescriptor* d) {
        return static_cast<std::uint8_t>(d->WireConnected ? d->WireProtocol : 0);
    });
}

pellow_status_t pellow_CoresConfigured(std::uint32_t probe, std::uint8_t* configured) {
    return state_query(probe, configured, [](const t_pellow_ProbeDescriptor* d) { return d->CoresConfigured; });
}

// Gives the stored protocol whether or not the wire is connected, where
// pellow_GetConnectedWireProtocol gives 0 for an unconnected one.
pellow_status_t pellow_GetWireProtocol(std::uint32_t probe, std::uint8_t* protocol) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr) {
        if (protocol) *protocol = 0;
        return PROBE_NOTFOUND;
    }
    if (protocol) *protocol = static_cast<std::uint8_t>(d->WireProtocol);
    return STATUS_OK;
}

pellow_status_t pellow_GetNumTAPs(std::uint32_t probe, std::uint8_t* count) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr) {
        if (count) *count = 0;
        return PROBE_NOTFOUND;
    }
    // The raw count, which may be 0; pellow_MapCore treats that as one TAP for its bounds.
    if (count) *count = d->NumTAPs;
    return STATUS_OK;
}

// Enumerates only when the list is empty; otherwise the answer comes from the list as it stands,
// with no new scan.
pellow_status_t pellow_ProbeFindFirst(std::uint32_t* index) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    if (head == nullptr) {
        pellow_ProbeEnumerate(nullptr, nullptr);
        pellow_GetProbeList(&head);
    }
    // The list is sorted by index after a merge; take the lowest index to be sure.
    std::uint32_t best = 0;
    // Index 0 is skipped because best uses 0 for "none yet": indexes 3, 0, 2 give 2. If nothing
    // qualifies, *index receives 0 with PROBE_NOTFOUND.
    for (const t_pellow_ProbeDescriptor* d = head; d; d = d->next)
        if (d->ProbeIndex != 0 && (best == 0 || d->ProbeIndex < best)) best = d->ProbeIndex;
    if (index) *index = best;
    return best ? STATUS_OK : PROBE_NOTFOUND;
}

pellow_status_t pellow_SetAPLimit(std::uint32_t probe, std::uint32_t limit) {
    t_pellow_ProbeDescriptor* d = nullptr;
    pellow_status_t st = pellow_FrameCheck(probe, PELLOW_CHECK_PROBE, &d);
    if (st != 0) return st;
    st = STATUS_OK;
    // An out-of-range limit is replaced by 256 and can still be stored, although the call reports
    // CORE_INVALID_AP_LIMIT.
    if (limit == 0 || limit > 256) {
        limit = 256;
        st = CORE_INVALID_AP_LIMIT;
    }
    // The first stored limit wins: after 4, a call with 8 returns STATUS_OK and leaves 4 in place.
    if (d->APLimit == 0) d->APLimit = static_cast<std::int32_t>(limit);
    return st;
}

// ---- Script wrappers --------------------------------------------------------------------

void pellow_SetScriptEngine(const pellow_ScriptEngine_t* engine) { g_ScriptEngine = engine; }

pellow_status_t pellow_ScriptLoadRunWithVarsToStringBuffer(std::uint32_t probe, std::uint32_t core,
                                                           const char* input_file, char* out,
                                                           const char* script_file, std::int32_t* a,
                                                           std::int32_t* b, std::int32_t* c,
                                                           std::int32_t* d) {
    // Leaves a valid empty string if the engine writes nothing.
    if (out) out[0] = '\0';
    std::int32_t* vars = pellow_ApiContext.vars;
    // a to d travel through vars[0] to vars[3] in both directions. A null pointer skips its slot,
    // so the script sees whatever value was there before.
    std::int32_t* in_out[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        if (in_out[i] && vars) vars[i] = *in_out[i];
    pellow_status_t st;
    if (g_ScriptEngine == nullptr || g_ScriptEngine->RunFile == nullptr) {
        if (out) {
            std::snprintf(out, PELLOW_SCRIPT_OUT_SIZE, "%s", pellow_ScriptEngineMissingText);
        } else {
            std::fputs(pellow_ScriptEngineMissingText, stdout);
        }
        st = SCRIPT_FAIL;
    } else {
        st = g_ScriptEngine->RunFile(probe, core, input_file, script_file, out,
                                         out ? PELLOW_SCRIPT_OUT_SIZE : 0);
        // Writes the last byte of the full size, so a caller's buffer must hold at least
        // PELLOW_SCRIPT_OUT_SIZE bytes even for short output.
        if (out) out[PELLOW_SCRIPT_OUT_SIZE - 1] = '\0';
    }
    vars = pellow_ApiContext.vars;  // a script may give the session a block of its own
    // Runs after a failure as well; with no engine the callers get back the values they passed in.
    for (int i = 0; i < 4; ++i)
        if (in_out[i] && vars) *in_out[i] = vars[i];
    return st;
}

// Fails without printing the missing-engine text, unlike the two wrappers that run scripts.
pellow_status_t pellow_ScriptSetOutputFile(FILE* stream) {
    if (g_ScriptEngine == nullptr || g_ScriptEngine->SetOutputFile == nullptr) return SCRIPT_FAIL;
    return g_ScriptEngine->SetOutputFile(stream);
}

pellow_status_t pellow_ScriptRunLine(const char* line) {
    if (g_ScriptEngine == nullptr || g_ScriptEngine->RunLine == nullptr) {
        // There is no output buffer here, so the text goes to standard output.
        std::fputs(pellow_ScriptEngineMissingText, stdout);
        return SCRIPT_FAIL;
    }
    return g_ScriptEngine->RunLine(line);
}

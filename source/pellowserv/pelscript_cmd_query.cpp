// pelscript break-point, selection and query commands: FPB break points, the THIS probe and
// core, probe capability and state queries, the server's connections and version, and the
// debug-mailbox request. Queries answer from the probe registry; nothing here waits.
#include <unistd.h>

#include <cstdio>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellow/xfer_queue.h"

namespace {

// Query echo: shown at a command line, also inside PRINT.
void query_echo(bool flag) {
    // The result is stored in either case, so a running program can still use the answer when the
    // text is held back.
    g_Script.result = flag ? 1 : 0;
    if (!Script_ProgramRunning()) Script_Print("%s\n", flag ? "TRUE" : "FALSE");
}

// Reads the index expression of a state query; false when the command must stop.
bool index_operand(std::uint32_t* index, const char* usage) {
    // The first token is still the command word, so it has to be passed before the expression is
    // read.
    Script_Tokenize();
    *index = Script_Expression();
    // The index is written before the syntax check, so callers may use it only after a true
    // return.
    return !Script_ReportSyntax(usage);
}

// Each registry getter passed as Op gets its own instantiation. The index reaches Op unchecked, so
// range checking is left to Op, and a nonzero status is reported in place of an answer.
template <pellow_status_t (*Op)(std::uint32_t, std::uint8_t*)>
void state_query(const char* usage) {
    std::uint32_t index;
    if (!index_operand(&index, usage)) return;
    std::uint8_t flag = 0;
    std::uint32_t st = Op(index, &flag);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    query_echo(flag != 0);
}

// Answers from the descriptor list instead of a getter: Flag names the descriptor byte to test, so
// another capability needs only another member pointer.
template <std::uint8_t t_pellow_ProbeDescriptor::*Flag>
void capability_query(const char* usage) {
    std::uint32_t probe;
    std::uint32_t st = Script_ArgsProbe(&probe);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    if (Script_ReportSyntax(usage)) return;
    t_pellow_ProbeDescriptor* head = nullptr;
    st = pellow_GetProbeList(&head);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    for (const t_pellow_ProbeDescriptor* d = head; d != nullptr; d = d->next) {
        // The match is on the stored ProbeIndex, not on the position in the list.
        if (d->ProbeIndex == probe) {
            query_echo(d->*Flag != 0);
            return;
        }
    }
}

// Unlike index_operand, this leaves the syntax check to the caller, which first reads its
// remaining operands and then calls Script_ReportSyntax once for the whole line.
bool selector(std::uint32_t* probe, std::uint32_t* core) {
    std::uint32_t st = Script_ArgsProbeCore(probe, core);
    if (st != 0) {
        Script_ReportStatus(st);
        return false;
    }
    return true;
}

void break_point(const char* usage, bool set) {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    const std::uint32_t address = Script_Expression();
    // Checked before either call below, so a malformed address changes no break point.
    if (Script_ReportSyntax(usage)) return;
    // Neither command reports the operation's outcome; CMBREAKLIST shows the result.
    if (set) {
        std::uint32_t comparator = 0;
        pellow_CMBreakSet(probe, core, address, &comparator);
    } else {
        pellow_CMBreakClear(probe, core, address);
    }
}

}  // namespace

void Script_CmdCMBREAKLIST() {
    std::uint32_t probe, core;
    if (!selector(&probe, &core)) return;
    if (Script_ReportSyntax("Usage: CMBREAKLIST {[THIS] | [<ProbeIndex> <CoreIndex>]}\n")) return;
    // Starts empty so that a blank line is printed if the call writes nothing; the terminator
    // forced into the last byte keeps the %s print inside the buffer.
    char text[PELLOW_BREAKLIST_TEXT_SIZE] = "";
    pellow_CMBreakList(probe, core, text);
    text[sizeof text - 1] = '\0';
    Script_Print("%s\n", text);
}

void Script_CmdCMBREAKSET() {
    break_point("Usage: CMBREAKSET {[THIS] | [<ProbeIndex> <CoreIndex>]} <Address>\n", true);
}

void Script_CmdCMBREAKCLEAR() {
    break_point("Usage: CMBREAKCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]} <Address>\n", false);
}

void Script_CmdSELECTPROBECORE() {
    // The selection is cleared before the operands are read, so every early return below leaves
    // 0/0 and not the previous probe and core.
    Script_SetThis(0, 0);
    Script_Tokenize();
    const std::uint32_t probe = Script_Expression();
    const std::uint32_t core = Script_Expression();
    if (Script_ReportSyntax("Usage: SELECTPROBECORE <ProbeIndex> <CoreIndex>\n")) return;
    t_pellow_ProbeDescriptor* head = nullptr;
    std::uint32_t st = pellow_GetProbeList(&head);
    if (st != 0 || head == nullptr) {
        Script_Print("Error: %s\n", Script_ErrorText(st));
        Script_SetLastError(st);
        return;
    }
    // Valid indexes run from 1 to PELLOW_MAX_PROBES; zero gets a status of its own, apart from an
    // index that is too large.
    if (probe == 0 || probe > PELLOW_MAX_PROBES) {
        Script_ReportStatus(probe == 0 ? PROBE_NOTCONNECTED : PROBE_INVALIDINDEX);
        return;
    }
    // Only the low eight bits of the core are kept, so 258 (0x102) selects core 2.
    const std::uint32_t core8 = core & 0xFFu;
    Script_SetThis(probe, core8);
    // The callback is optional and runs after the new selection is stored. It gets the id of the
    // calling thread, not of the process.
    if (pellow_SessionCallback_t cb = pellow_GetSessionCallback())
        cb(static_cast<pid_t>(gettid()), static_cast<std::int32_t>(probe), static_cast<std::int32_t>(core8),
           Script_Vars());
    // A queue is created only when the lookup gives a negative slot, so selecting the same probe
    // again keeps the queue it has.
    if (XferQueueStore_t* q = XferQueue_ForProbe(probe))
        if (XferQueue_FindSlot(q) < 0) XferQueue_Create(q, XFERQUEUE_DEFAULT_CAPACITY);
}

void Script_CmdTHIS() {
    const std::uint32_t probe = Script_ThisProbe();
    // This check only reports; whether the three lines are printed depends on the protocol call
    // below.
    Script_ReportStatus(pellow_CheckProbeIndex(probe));
    std::uint8_t protocol = 0;
    if (pellow_GetConnectedWireProtocol(probe, &protocol) != 0) return;
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    // The single stored index is shown as a core or as a TAP. With SWD (2), one TAP or no
    // descriptor it is the core: index 3 prints TAP 0, core 3. On a JTAG chain of four TAPs the
    // same index prints TAP 3, core 0.
    const bool single = d == nullptr || d->WireProtocol == 2 || d->NumTAPs == 1;
    const std::uint32_t core = Script_ThisCore();
    Script_Print("This probe = %d\n", static_cast<int>(probe));
    Script_Print("This TAP = %d\n", static_cast<int>(single ? 0 : core));
    Script_Print("This core = %d\n", static_cast<int>(single ? core : 0));
}

void Script_CmdPROBEISOPEN() { state_query<pellow_ProbeIsOpen>("Usage: PROBEISOPEN <ProbeIndex>\n"); }
void Script_CmdWIREISCONNECTED() {
    state_query<pellow_WireIsConnected>("Usage: WIREISCONNECTED <ProbeIndex>\n");
}
void Script_CmdCORESCONFIGURED() {
    state_query<pellow_CoresConfigured>("Usage: CORESCONFIGURED <ProbeIndex>\n");
}

void Script_CmdPROBEHASJTAG() {
    capability_query<&t_pellow_ProbeDescriptor::HasJTAG>("Usage: PROBEHASJTAG <ProbeIndex>\n");
}
void Script_CmdPROBEHASSWD() {
    capability_query<&t_pellow_ProbeDescriptor::HasSWD>("Usage: PROBEHASSWD <ProbeIndex>\n");
}
void Script_CmdPROBEHASSWV() {
    capability_query<&t_pellow_ProbeDescriptor::HasSWV>("Usage: PROBEHASSWV <ProbeIndex>\n");
}
void Script_CmdPROBEHASETM() {
    capability_query<&t_pellow_ProbeDescriptor::HasETM>("Usage: PROBEHASETM <ProbeIndex>\n");
}

void Script_CmdWIREGETPROTOCOL() {
    std::uint32_t index;
    if (!index_operand(&index, "Usage: WIREGETPROTOCOL <ProbeIndex>\n")) return;
    std::uint8_t protocol = 0;
    std::uint32_t st = pellow_GetConnectedWireProtocol(index, &protocol);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    // The order is tied to the protocol values, 0 for no connection, 1 for JTAG and 2 for SWD; the
    // bound below keeps a larger value from indexing past the table.
    static const char* const kNames[] = {"NONE", "JTAG", "SWD"};
    Script_Print("%s\n", protocol < 3 ? kNames[protocol] : "<UNKNOWN>");
}

void Script_CmdGETNUMTAPS() {
    std::uint32_t index;
    if (!index_operand(&index, "Usage: GETNUMTAPS <ProbeIndex>\n")) return;
    std::uint8_t taps = 0;
    std::uint32_t st = pellow_GetNumTAPs(index, &taps);
    if (st != 0) {
        Script_ReportStatus(st);
        return;
    }
    Script_Print("%d\n", static_cast<int>(taps));
}

void Script_CmdCONNECTIONS() {
    char text[256];
    if (Server_ConnectionsText(text, sizeof text)) {
        Script_Print("%s\n", text);
    } else {
        Script_Print("Error: Couldn't report connection state\n");
    }
}

void Script_CmdVERSION() {
    char text[256] = "";
    const int build = Server_VersionText(text, sizeof text);
    Script_Print("%s\n", text);
    // The call gives two answers, the text for printing and the build number as the script result.
    // A negative number would wrap, -1 becoming 0xFFFFFFFF.
    g_Script.result = static_cast<std::uint32_t>(build);
}

void Script_CmdDEBUGMAILBOXREQ() {
    std::uint32_t probe, ap;
    // The probe and core selector is reused here, with its second value taken as the AP index.
    if (!selector(&probe, &ap)) return;
    const std::uint32_t request = Script_Expression();
    if (Script_ReportSyntax("Usage: DEBUGMAILBOXREQ {[THIS] | [<ProbeIndex> <APIndex>]} <Request>\n")) return;
    // The request is sent only if the probe check passes; both outcomes share st, so the one
    // report at the end covers either failure as well as success.
    std::uint32_t st = pellow_CheckProbeIndex(probe);
    if (st == 0) {
        std::uint32_t word = 0;
        st = pellow_DebugMailboxRequest(probe, ap, request, &word);
        // A zero word is not printed. The width is a minimum: 0x2 shows as 0002, while 0x12345
        // keeps all five digits.
        if (st == 0 && word != 0) Script_Print("    DM-AP return: %04X\n", word);
    }
    Script_ReportStatus(st);
}

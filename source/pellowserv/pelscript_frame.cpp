// pelscript statement dispatcher, runners, output sink and error texts: the entry points the
// console, telnet and RPC sessions call (always with the server mutex held), the command
// frame shared by every handler, and the interpreter side of the probe-API script wrappers.
#include "source/pellowserv/pelscript_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/path_util.h"
#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/pellow_status.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/server_rpc.h"

namespace {
// Time base for the output stall limit and for pauses without a session; only differences between
// two readings are used.
std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

Script_State g_Script = [] {
    Script_State s{};
    // Null is resolved to stdout at each print in Script_VPrint.
    s.sink.stream = nullptr;  // standard output
    return s;
}();

// ======================================================================================
// Output sink
// ======================================================================================

void Script_VPrint(const char* format, va_list args) {
    // One static buffer serves all output, so two calls must not overlap; holding the server mutex
    // ensures that. The text is finished here before it goes to the stream or the caller's buffer.
    static char work[SCRIPT_PRINT_BUFFER];
    int r = std::vsnprintf(work, sizeof work, format, args);
    if (r <= 0) return;
    std::size_t n = static_cast<std::size_t>(r);
    // vsnprintf returns the length the full text would have had, not what it stored. With a work
    // buffer of 8 bytes, a text of 10 characters returns 10 while only 7 are there to copy.
    if (n >= sizeof work) n = sizeof work - 1;
    Script_OutputSink& s = g_Script.sink;
    if (!s.buffer_mode) {
        std::fwrite(work, 1, n, s.stream ? s.stream : stdout);
        return;
    }
    // Keep the head: a full buffer drops what comes later, never what it already holds.
    if (s.size == 0 || s.length >= s.size - 1) return;
    // One byte stays reserved for the terminator: with size 16 and length 10 the room is 5, and
    // the terminator then lands at index 15. The subtraction cannot wrap, because a size of 0 has
    // already returned.
    std::size_t room = s.size - 1 - s.length;
    if (n > room) n = room;
    std::memcpy(s.buffer + s.length, work, n);
    s.length += n;
    s.buffer[s.length] = '\0';
}

// The probe layer's notes (a debug-mailbox request's retries) are command-language output.
const bool kNotesRegistered = (pellow_SetNotePrinter(Script_VPrint), true);

void Script_Print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    Script_VPrint(format, ap);
    va_end(ap);
}

void Script_SetOutputFile(FILE* stream) {
    Script_OutputSink& s = g_Script.sink;
    // The stream is borrowed: nothing in the sink closes it. Clearing the buffer fields below
    // makes the sink forget a caller's memory, which may be gone after the call.
    s.stream = stream;
    s.buffer_mode = false;
    s.buffer = nullptr;
    s.size = 0;
    s.length = 0;
}

void Script_SetOutputBuffer(char* buf, std::size_t size) {
    // A null buffer selects standard output instead of discarding the text.
    if (buf == nullptr) {
        Script_SetOutputFile(stdout);
        return;
    }
    Script_OutputSink& s = g_Script.sink;
    s.buffer_mode = true;
    // The sink keeps the caller's pointer, so the memory must stay valid until another output is
    // selected.
    s.buffer = buf;
    s.size = size;
    s.length = 0;
    // Makes the buffer a valid empty string even if nothing is printed. With size 0 not even the
    // terminator may be written.
    if (size > 0) buf[0] = '\0';
}

// ======================================================================================
// Files named by commands
// ======================================================================================

namespace {

// A FIFO or device a command writes into stays non-blocking: when its reader has no room, the
// write gives the other sessions the server mutex (a pause of the running line) and goes on
// as the reader takes the data. A reader that takes nothing for this long fails the write.
constexpr std::uint64_t kOutputStallUs = 5000000;
// With the stall limit of 5000000 microseconds, this allows about 1000 pauses in a row without
// progress.
constexpr std::uint32_t kOutputWaitMs = 5;  // one pause while the reader has no room

// Write callback of the stream that Script_OpenOutputFile builds with fopencookie. The cookie
// holds the descriptor number itself, not a pointer to it. The callback reports a failure by a
// short count, since fopencookie does not allow a negative result.
ssize_t paced_write(void* cookie, const char* buf, std::size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    std::size_t done = 0;
    std::uint64_t progress = monotonic_us();
    while (done < size) {
        const ssize_t n = write(fd, buf + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Every accepted part restarts the stall clock, so a slow reader that keeps taking
            // data has no limit on the total time.
            progress = monotonic_us();
            continue;
        }
        // A signal interrupted the write before any byte was taken, so it is repeated at once and
        // does not count as a full reader.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (monotonic_us() - progress >= kOutputStallUs) break;  // errno stays EAGAIN
            if (!Script_Pause(kOutputWaitMs)) {
                errno = EINTR;  // an interrupt, or the client has gone
                break;
            }
            continue;
        }
        // A write that returns 0 sets no errno, so one is supplied; for other failures the value
        // from write() stands.
        if (n == 0) errno = EIO;
        break;
    }
    // Fewer bytes than asked mark the stream as failed; errno tells why.
    return static_cast<ssize_t>(done);
}

// Called by fclose on a cookie stream; without it the descriptor would stay open.
int close_fd(void* cookie) { return close(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie))); }

}  // namespace

FILE* Script_OpenOutputFile(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        // Failures are explained through errno, so the cases that make no system call set it
        // themselves.
        errno = ENOENT;
        return nullptr;
    }
    // O_NONBLOCK makes opening a FIFO that has no reader fail at once, where a plain open would
    // wait with the server mutex held. O_TRUNC empties an existing regular file already here,
    // before anything is written. O_NOCTTY keeps a terminal device from becoming the controlling
    // terminal of the process.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    struct stat st;
    int why = 0;
    bool regular = false;
    if (fstat(fd, &st) != 0) {
        why = errno;
    } else if (S_ISREG(st.st_mode)) {
        regular = true;
        // A regular file needs no pacing and goes back to blocking mode. F_SETFL replaces the
        // whole set of status flags, so the current ones are read first and only O_NONBLOCK is
        // removed.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) why = errno;
    }
    FILE* f = nullptr;
    // An error so far skips both branches and leaves f null for the cleanup below. Regular files
    // get an ordinary stream; anything else gets the paced one.
    if (why == 0 && regular) {
        f = fdopen(fd, "wb");
    } else if (why == 0) {
        cookie_io_functions_t io{};
        io.write = paced_write;
        io.close = close_fd;
        f = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "wb", io);
    }
    // No stream took over the descriptor, so it is closed here; on success fclose does that. The
    // cause is saved first and put back last, because close() can change errno.
    if (f == nullptr) {
        if (why == 0) why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

bool Script_CloseOutputFile(FILE* f) {
    if (f == nullptr) return false;
    // Flushing now sends the remaining buffered data while errno can still tell why it failed. For
    // a paced stream this runs paced_write and may pause.
    bool ok = std::fflush(f) == 0;
    int why = ok ? 0 : errno;
    // Catches a write that failed earlier, when the flush itself had nothing left to complain
    // about. The errno of that write may have been overwritten since, so EIO is reported instead.
    if (ok && std::ferror(f)) {
        ok = false;
        why = EIO;
    }
    // fclose stands first in the condition so that it runs even after a failure; otherwise the
    // stream would leak. Its own error counts only when there was none before.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (!ok) errno = why;
    return ok;
}

// ======================================================================================
// Error texts
// ======================================================================================

namespace {
struct ErrorRow {
    std::uint32_t number;
    const char* text;
};
// Searched from the top by Script_ErrorText, so the order is free and the first row with a number
// wins. A row numbered below 256 would not be reached, since those numbers go to the probe layer.
constexpr ErrorRow kErrorTexts[] = {
    {SCRIPT_ERR_SYNTAX, "Syntax error"},
    {SCRIPT_ERR_PRINT_TOKEN, "Unexpected token in PRINT"},
    {SCRIPT_ERR_EXPECTED_INTEGER, "Unexpected token - expected an integer"},
    {SCRIPT_ERR_EXPECTED_STRING, "Unexpected token - expected a string"},
    {SCRIPT_ERR_EXPECTED_EXPRESSION, "Unexpected token - expected an integer expression"},
    {SCRIPT_ERR_NOT_COMMAND, "Token was not a command name"},
    {SCRIPT_ERR_NOT_STATEMENT, "Token was not the start of a statement"},
    {SCRIPT_ERR_TRAILING_TOKENS, "Unexpected tokens present at the end of the line"},
    {SCRIPT_ERR_DUPLICATE_LINE, "Duplicate line number used"},
    {SCRIPT_ERR_DELETE_LINE, "Bad line number in DELETE command"},
    {SCRIPT_ERR_LOAD_FILE, "Bad file given to LOAD command"},
    {SCRIPT_ERR_SAVE_FILE, "Bad file given to SAVE command"},
    {SCRIPT_ERR_MEMSAVE_FILE, "Bad file given to MEMSAVE command"},
    {SCRIPT_ERR_MEMLOAD_FILE, "Bad file given to MEMLOAD command"},
    {SCRIPT_ERR_NO_PROBES, "No probes found"},
    {SCRIPT_ERR_KEYFILE, "Bad file given to PROBEOPENBYINDEX command"},
};
}  // namespace

const char* Script_ErrorText(std::uint32_t number) {
    if (number == 0) return "OK";
    if (number < 256) return pellow_ErrorText(number);
    for (const ErrorRow& r : kErrorTexts)
        if (r.number == number) return r.text;
    // The text for an unknown number is built in a static buffer, so the returned pointer shows
    // the latest unknown number, not necessarily the one it was asked for.
    static char other[64];
    std::snprintf(other, sizeof other, "CLI error: #0x%X (report to Bralt)", number);
    return other;
}

// ======================================================================================
// Variables, last error, THIS
// ======================================================================================

std::int32_t* Script_Vars() { return pellow_ApiContext.vars; }

std::uint32_t Script_GetVar(std::uint32_t index) {
    std::int32_t* v = Script_Vars();
    // Without a variable array, or with an index past its end, reads give 0 and Script_SetVar does
    // nothing, so callers need no check of their own.
    if (v == nullptr || index >= PELLOW_NUM_VARS) return 0;
    return static_cast<std::uint32_t>(v[index]);
}

void Script_SetVar(std::uint32_t index, std::uint32_t value) {
    std::int32_t* v = Script_Vars();
    if (v == nullptr || index >= PELLOW_NUM_VARS) return;
    // The array is signed and the interpreter unsigned; the casts keep the bits, so 0xFFFFFFFF is
    // stored as -1 and read back unchanged.
    v[index] = static_cast<std::int32_t>(value);
}

// The last error sits in a slot of the variable array, so it reads as 0 while there is no array.
std::uint32_t Script_LastError() { return Script_GetVar(SCRIPT_LAST_ERROR_INDEX); }
namespace {
Script_ErrorHook g_ErrorHook = nullptr;
// Handed back to the hook unchanged on each call.
void* g_ErrorHookCtx = nullptr;
}  // namespace

// There is one hook at a time: a new one replaces the old, and null turns the reports off.
void Script_SetErrorHook(Script_ErrorHook hook, void* ctx) {
    g_ErrorHook = hook;
    g_ErrorHookCtx = ctx;
}

void Script_SetLastError(std::uint32_t number) {
    // Stored before the hook is called, so a hook that asks for the last error already sees this
    // one. Setting 0 clears the error without a report.
    Script_SetVar(SCRIPT_LAST_ERROR_INDEX, number);
    if (number == 0 || g_ErrorHook == nullptr) return;
    // The place in a file being loaded goes before the current line, since the fault then lies in
    // the text being read.
    if (g_Script.loading != nullptr) {
        g_ErrorHook(number, g_Script.loading, g_ErrorHookCtx);
    } else if (const Script_Line* line = g_Script.current) {
        // The place exists only during the call, so a hook must copy what it wants to keep. For
        // the line of an unnumbered run, the second field is false.
        const Script_ErrorPlace place{false, !g_Script.unnumbered_run, line->number, line->text, nullptr};
        g_ErrorHook(number, &place, g_ErrorHookCtx);
    } else {
        g_ErrorHook(number, nullptr, g_ErrorHookCtx);
    }
}

std::uint32_t Script_ThisProbe() {
    return pellow_ApiContext.probe ? static_cast<std::uint32_t>(*pellow_ApiContext.probe) : 0;
}
std::uint32_t Script_ThisCore() {
    return pellow_ApiContext.core ? static_cast<std::uint32_t>(*pellow_ApiContext.core) : 0;
}
// The two pointers are tested separately, so a context that has only one of them still gets that
// value.
void Script_SetThis(std::uint32_t probe, std::uint32_t core) {
    if (pellow_ApiContext.probe) *pellow_ApiContext.probe = static_cast<std::int32_t>(probe);
    if (pellow_ApiContext.core) *pellow_ApiContext.core = static_cast<std::int32_t>(core);
}

// ======================================================================================
// Command frame
// ======================================================================================

bool Script_ProgramRunning() { return g_Script.current != nullptr && !g_Script.stopped; }

std::uint32_t Script_ArgsProbeCore(std::uint32_t* probe, std::uint32_t* core) {
    // The keyword is still the current token on entry, so this step brings up the first operand.
    Script_Tokenize();
    std::uint32_t p, c;
    // A leading THIS supplies both the probe and the core. Without it two expressions are read one
    // after the other, with no separator token expected between them.
    if (Script_CurrentToken() == TOK_THIS) {
        p = Script_ThisProbe();
        c = Script_ThisCore();
        Script_Tokenize();
    } else {
        p = Script_Expression();
        c = Script_Expression();
    }
    std::uint32_t st = pellow_CheckProbeIndex(p);
    // A refused probe number is handed out as 0, while the core is passed on as read. The returned
    // status is what tells the caller whether the probe can be used.
    if (probe) *probe = st == 0 ? p : 0;
    if (core) *core = c;
    return st;
}

std::uint32_t Script_ArgsProbe(std::uint32_t* probe) {
    Script_Tokenize();
    std::uint32_t p;
    // As in Script_ArgsProbeCore, but THIS stands here for the probe alone.
    if (Script_CurrentToken() == TOK_THIS) {
        p = Script_ThisProbe();
        Script_Tokenize();
    } else {
        p = Script_Expression();
    }
    std::uint32_t st = pellow_CheckProbeIndex(p);
    if (probe) *probe = st == 0 ? p : 0;
    return st;
}

void Script_Expect(std::uint32_t token) {
    // Only sets the mark: the token is not consumed and nothing is printed, so the caller steps on
    // itself. A mismatch replaces an error recorded earlier in the line.
    if (Script_CurrentToken() != token) g_Script.pending_syntax = SCRIPT_ERR_SYNTAX;
}

// Called after the operands are read and before the command acts. True means the error is already
// reported and the command must return without doing its work.
bool Script_ReportSyntax(const char* usage) {
    std::uint32_t e = g_Script.pending_syntax;
    if (e == 0) return false;
    Script_Print("Error: %s\n", Script_ErrorText(e));
    Script_SetLastError(e);
    // Cleared once reported, so that a command around this one does not report the same error
    // again.
    g_Script.pending_syntax = 0;
    Script_Print("Error: Syntax Error - %s", usage);
    return true;
}

void Script_ReportStatus(std::uint32_t status) {
    // Success leaves the last error as it was, so an earlier failure can still be read after later
    // commands that worked.
    if (status == 0) return;
    Script_Print("Error: %s\n", Script_ErrorText(status));
    Script_SetLastError(status);
}

// True means the refusal has been printed and stored already, so the caller only has to return.
bool Script_RefusedForOtherHolder(std::uint32_t probe) {
    if (!Server_RpcOthersHoldProbe(probe)) return false;
    Script_ReportStatus(SERVER_RPC_PROBE_IN_USE);
    return true;
}

// ======================================================================================
// Command table
// ======================================================================================

namespace {
struct CommandRow {
    std::uint32_t token;
    Script_Handler handler;
};
// IF, LET, END, QUIT, EXIT and REM have no row, because Script_Dispatch handles them before it
// looks here. A new keyword needs a row to run as a line of its own.
const CommandRow kCommands[] = {
    {TOK_HELP, Script_CmdHELP},
    {TOK_LIST, Script_CmdLIST},
    {TOK_RUN, Script_CmdRUN},
    {TOK_NEW, Script_CmdNEW},
    {TOK_LOAD, Script_CmdLOAD},
    {TOK_SAVE, Script_CmdSAVE},
    {TOK_DELETELINE, Script_CmdDELETELINE},
    {TOK_RENUMBER, Script_CmdRENUMBER},
    {TOK_PRINT, Script_CmdPRINT},
    {TOK_GOTO, Script_CmdGOTO},
    {TOK_GOSUB, Script_CmdGOSUB},
    {TOK_RETURN, Script_CmdRETURN},
    {TOK_REPEAT, Script_CmdREPEAT},
    {TOK_UNTIL, Script_CmdUNTIL},
    {TOK_BREAKREPEATTO, Script_CmdBREAKREPEATTO},
    {TOK_FOR, Script_CmdFOR},
    {TOK_NEXT, Script_CmdNEXT},
    {TOK_TIME, Script_CmdTIME},
    {TOK_TIMEMS, Script_CmdTIMEMS},
    {TOK_WAIT, Script_CmdWAIT},
    {TOK_PROBELIST, Script_CmdPROBELIST},
    {TOK_PROBENUM, Script_CmdPROBENUM},
    {TOK_PROBEOPENBYINDEX, Script_CmdPROBEOPENBYINDEX},
    {TOK_PROBEOPENBYSERIAL, Script_CmdPROBEOPENBYSERIAL},
    {TOK_PROBETIME, Script_CmdPROBETIME},
    {TOK_PROBECLOSEBYINDEX, Script_CmdPROBECLOSEBYINDEX},
    {TOK_PROBECLOSEBYSERIAL, Script_CmdPROBECLOSEBYSERIAL},
    {TOK_PROBESTATUS, Script_CmdPROBESTATUS},
    {TOK_PROBEVERSION, Script_CmdPROBEVERSION},
    {TOK_PROBEDAPINFO, Script_CmdPROBEDAPINFO},
    {TOK_PROBERESET, Script_CmdPROBERESET},
    {TOK_PROBEFIRSTFOUND, Script_CmdPROBEFIRSTFOUND},
    {TOK_PROBEISOPEN, Script_CmdPROBEISOPEN},
    {TOK_PROBEHASSWD, Script_CmdPROBEHASSWD},
    {TOK_PROBEHASSWV, Script_CmdPROBEHASSWV},
    {TOK_PROBEHASJTAG, Script_CmdPROBEHASJTAG},
    {TOK_PROBEHASETM, Script_CmdPROBEHASETM},
    {TOK_CORESCONFIGURED, Script_CmdCORESCONFIGURED},
    {TOK_GETNUMTAPS, Script_CmdGETNUMTAPS},
    {TOK_WIREISCONNECTED, Script_CmdWIREISCONNECTED},
    {TOK_WIREGETPROTOCOL, Script_CmdWIREGETPROTOCOL},
    {TOK_SELECTPROBECORE, Script_CmdSELECTPROBECORE},
    {TOK_THIS, Script_CmdTHIS},
    {TOK_CMBREAKLIST, Script_CmdCMBREAKLIST},
    {TOK_CMBREAKSET, Script_CmdCMBREAKSET},
    {TOK_CMBREAKCLEAR, Script_CmdCMBREAKCLEAR},
    {TOK_CONNECTIONS, Script_CmdCONNECTIONS},
    {TOK_VERSION, Script_CmdVERSION},
    {TOK_DEBUGMAILBOXREQ, Script_CmdDEBUGMAILBOXREQ},
    {TOK_APLIMIT, Script_CmdAPLIMIT},
    {TOK_APLIST, Script_CmdAPLIST},
    {TOK_CORELIST, Script_CmdCORELIST},
    {TOK_CORECONFIG, Script_CmdCORECONFIG},
    {TOK_COREREADID, Script_CmdCOREREADID},
    {TOK_WIRESWDCONNECT, Script_CmdWIRESWDCONNECT},
    {TOK_WIREJTAGCONNECT, Script_CmdWIREJTAGCONNECT},
    {TOK_WIREDISCONNECT, Script_CmdWIREDISCONNECT},
    {TOK_WIREISPRESET, Script_CmdWIREISPRESET},
    {TOK_WIREBOOTCONFIGSET, Script_CmdWIREBOOTCONFIGSET},
    {TOK_WIREBOOTCONFIGGET, Script_CmdWIREBOOTCONFIGGET},
    {TOK_WIREBOOTCONFIGREAD, Script_CmdWIREBOOTCONFIGREAD},
    {TOK_WIREBOOTCONFIGAPPLY, Script_CmdWIREBOOTCONFIGAPPLY},
    {TOK_WIRETIMEDRESET, Script_CmdWIRETIMEDRESET},
    {TOK_WIREHOLDRESET, Script_CmdWIREHOLDRESET},
    {TOK_WIRESETSPEED, Script_CmdWIRESETSPEED},
    {TOK_WIREGETSPEED, Script_CmdWIREGETSPEED},
    {TOK_WIRESETIDLECYCLES, Script_CmdWIRESETIDLECYCLES},
    {TOK_WIREGETIDLECYCLES, Script_CmdWIREGETIDLECYCLES},
    {TOK_CMINITAPDP, Script_CmdCMINITAPDP},
    {TOK_CMUNINITAPDP, Script_CmdCMUNINITAPDP},
    {TOK_CMWRITEDP, Script_CmdCMWRITEDP},
    {TOK_CMREADDP, Script_CmdCMREADDP},
    {TOK_CMWRITEAP, Script_CmdCMWRITEAP},
    {TOK_CMREADAP, Script_CmdCMREADAP},
    {TOK_QPOKE8, Script_CmdQPOKE8},
    {TOK_QPOKE16, Script_CmdQPOKE16},
    {TOK_QPOKE32, Script_CmdQPOKE32},
    {TOK_QSTARTTRANSFERS, Script_CmdQSTARTTRANSFERS},
    {TOK_QGETNUMWRITES, Script_CmdQGETNUMWRITES},
    {TOK_PEEK32, Script_CmdPEEK32},
    {TOK_PEEK16, Script_CmdPEEK16},
    {TOK_PEEK8, Script_CmdPEEK8},
    {TOK_POKE32, Script_CmdPOKE32},
    {TOK_POKE16, Script_CmdPOKE16},
    {TOK_POKE8, Script_CmdPOKE8},
    {TOK_MEMDUMP, Script_CmdMEMDUMP},
    {TOK_MEMLOAD, Script_CmdMEMLOAD},
    {TOK_MEMSAVE, Script_CmdMEMSAVE},
    {TOK_CMCLEARERRORS, Script_CmdCMCLEARERRORS},
    {TOK_CMREADREG, Script_CmdCMREADREG},
    {TOK_CMWRITEREG, Script_CmdCMWRITEREG},
    {TOK_CMHALT, Script_CmdCMHALT},
    {TOK_CMRUN, Script_CmdCMRUN},
    {TOK_CMSTEP, Script_CmdCMSTEP},
    {TOK_CMREGS, Script_CmdCMREGS},
    {TOK_CMWATCHLIST, Script_CmdCMWATCHLIST},
    {TOK_CMWATCHSET, Script_CmdCMWATCHSET},
    {TOK_CMWATCHCLEAR, Script_CmdCMWATCHCLEAR},
    {TOK_CMSYSRESETREQ, Script_CmdCMSYSRESETREQ},
    {TOK_CMVECTRESETREQ, Script_CmdCMVECTRESETREQ},
    {TOK_CMRESETVECTORCATCHSET, Script_CmdCMRESETVECTORCATCHSET},
    {TOK_CMRESETVECTORCATCHCLEAR, Script_CmdCMRESETVECTORCATCHCLEAR},
    {TOK_CMDEBUGSTATUS, Script_CmdCMDEBUGSTATUS},
    {TOK_QCMSYSRESETREQ, Script_CmdQCMSYSRESETREQ},
    {TOK_QCMVECTRESETREQ, Script_CmdQCMVECTRESETREQ},
    {TOK_LASTERROR, Script_CmdLASTERROR},
};
}  // namespace

Script_Handler Script_FindHandler(std::uint32_t token) {
    // A linear search is enough, and the order of rows does not matter as long as each token
    // appears once. Callers must test for null.
    for (const CommandRow& r : kCommands)
        if (r.token == token) return r.handler;
    return nullptr;
}

// ======================================================================================
// Pauses of a running program
// ======================================================================================

namespace {
// Points to the caller's own structure, which must stay alive until another hook or null is set.
const Script_PauseHook* g_PauseHook = nullptr;
}  // namespace

void Script_SetPauseHook(const Script_PauseHook* hook) { g_PauseHook = hook; }

bool Script_Pause(std::uint32_t ms) {
    // The hook's answer is passed straight on: false tells the command to stop, which ends the run
    // in WAIT and fails the write in paced_write.
    if (g_PauseHook != nullptr) return g_PauseHook->pause(g_PauseHook->ctx, ms);
    // No session to pause for: sleep to the deadline rather than spinning.
    const std::uint64_t deadline = monotonic_us() + static_cast<std::uint64_t>(ms) * 1000u;
    // A signal can end nanosleep early, so the remaining time is worked out again on each pass. A
    // pause of 0 ms does not sleep at all.
    for (std::uint64_t t = monotonic_us(); t < deadline; t = monotonic_us()) {
        std::uint64_t left = deadline - t;
        // The nanosecond field must stay below one second, hence the split: 2500000 microseconds
        // left become 2 s and 500000000 ns.
        timespec ts{static_cast<time_t>(left / 1000000u), static_cast<long>((left % 1000000u) * 1000u)};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// ======================================================================================
// Dispatcher and runners
// ======================================================================================

int Script_Dispatch(const char* line) {
    // Makes the keyword the current token, which is the state every handler expects on entry.
    Script_StartLine(line);
    // A mark that an earlier line left unreported must not appear as an error of this one.
    g_Script.pending_syntax = 0;
    const std::uint32_t tok = Script_CurrentToken();
    switch (tok) {
        case TOK_EOL:
        case TOK_REM:
        case TOK_QUIT:
            return 0;
        case TOK_END:
            g_Script.stopped = true;
            return 0;
        case TOK_EXIT: {
            // Releasing the probe layer closes every probe: a script request's program may
            // not, while another client holds one.
            for (std::uint32_t p = 1; p <= PELLOW_MAX_PROBES; ++p)
                if (Script_RefusedForOtherHolder(p)) return 0;
            t_pellow_ProbeDescriptor* head = nullptr;
            pellow_GetProbeList(&head);
            // Reached only when no probe in the loop above was refused and the probe list is not
            // empty. EXIT returns 1 either way, but 0 if it was refused.
            if (head != nullptr) pellow_Cleanup();
            return 1;
        }
        case TOK_IF:
            // The result is 1 when END or QUIT ran after THEN or ELSE.
            return Script_CmdIF() ? 1 : 0;
        case TOK_VARNAME:
        case TOK_LET:
            Script_CmdLET();
            return 0;
        default:
            break;
    }
    // Handlers return nothing, so a failed command also gives 0 here; its failure shows in the
    // output and the last error.
    if (Script_Handler h = Script_FindHandler(tok)) {
        h();
        return 0;
    }
    Script_SetLastError(SCRIPT_ERR_NOT_COMMAND);
    // The line number is added only when there is a current program line; a line typed directly
    // has none.
    if (g_Script.current != nullptr) {
        Script_Print("Error: Unexpected token '%s' (%d) in line: %d\n", Script_TokenName(tok), static_cast<int>(tok),
                     static_cast<int>(g_Script.current->number));
    } else {
        Script_Print("Error: Unexpected token '%s' (%d)\n", Script_TokenName(tok), static_cast<int>(tok));
    }
    return 0;
}

int Script_RunLine(const char* line) {
    if (line == nullptr) line = "";
    // Only the very first character decides: 10 PRINT 1 is stored in the program, PRINT 1 runs at
    // once, and a number after a leading space goes to the dispatcher. The cast is needed because
    // isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(line[0]))) {
        Script_StoreNumberedLine(line);
        return 0;
    }
    return Script_Dispatch(line);
}

std::uint32_t Script_RunFile(std::uint32_t probe, std::uint32_t core, const char* input_path, char* out,
                             std::size_t out_size, const char* script_path, std::int32_t* a, std::int32_t* b,
                             std::int32_t* c, std::int32_t* d) {
    Script_SetThis(probe, core);
    g_Script.input = nullptr;
    if (input_path != nullptr) {
        // Opened with the server mutex held: a FIFO or device is refused, never waited on.
        g_Script.input = open_regular_file(input_path);
        if (g_Script.input == nullptr) {
            // Returning here leaves the loaded program in place, since it is freed only further
            // down.
            Script_SetLastError(SCRIPT_FAIL);
            Script_Print("Error: Could not open script input file '%s'\n", input_path);
            return SCRIPT_FAIL;
        }
    }
    if (out != nullptr) {
        Script_SetOutputBuffer(out, out_size);
    } else {
        Script_SetOutputFile(stdout);
    }
    Script_FreeProgram();
    bool any_numbered = false;
    const char* path = script_path ? script_path : "";
    if (Script_LoadScriptFile(path, &any_numbered) != 0) {
        // The output goes back to stdout before the message, so a caller's buffer does not receive
        // this error.
        Script_SetOutputFile(stdout);
        Script_SetLastError(SCRIPT_FAIL);
        Script_Print("Error: Could not open script file ('%s')\n", path);
        if (g_Script.input) std::fclose(g_Script.input);
        g_Script.input = nullptr;
        return SCRIPT_FAIL;
    }
    // The four pointers are both input and output: their values go into variable slots 0 to 3
    // after loading and are copied back after the run. A null pointer leaves its slot alone.
    std::int32_t* io[4] = {a, b, c, d};
    if (std::int32_t* v = Script_Vars())
        for (int i = 0; i < 4; ++i)
            if (io[i]) v[i] = *io[i];
    if (any_numbered) {
        Script_RunProgram();
    } else if (g_Script.first != nullptr) {
        g_Script.current = g_Script.first;
        // Set together with a current line, this makes Script_ProgramRunning false, so GOSUB,
        // REPEAT and FOR refuse to work in an unnumbered script while error reports still find the
        // line.
        g_Script.stopped = true;
        g_Script.unnumbered_run = true;
        Script_Dispatch(g_Script.first->text);
        // Reset right after the line, because Script_SetLastError uses it to describe later
        // errors.
        g_Script.unnumbered_run = false;
    } else {
        Script_Print("Error: %s\n", Script_ErrorText(UNSUPPORTED));
        Script_SetLastError(UNSUPPORTED);
    }
    if (std::int32_t* v = Script_Vars())
        for (int i = 0; i < 4; ++i)
            if (io[i]) *io[i] = v[i];
    if (g_Script.input) std::fclose(g_Script.input);
    g_Script.input = nullptr;
    // Drops the caller's buffer from the sink, so later output cannot write into memory that is no
    // longer lent.
    Script_SetOutputFile(stdout);
    // The result covers opening and loading only. Errors raised by the script itself are found in
    // the last error and the output.
    return 0;
}

// ======================================================================================
// Probe-API script wrappers: the interpreter they forward to
// ======================================================================================

namespace {
// Takes the script path before the output buffer, while Script_RunFile wants it after. The four
// nulls mean that no variables are passed in or out.
pellow_status_t engine_run_file(std::uint32_t probe, std::uint32_t core, const char* input_file,
                                const char* script_file, char* out, std::size_t size) {
    return static_cast<pellow_status_t>(
        Script_RunFile(probe, core, input_file, out, size, script_file, nullptr, nullptr, nullptr, nullptr));
}
pellow_status_t engine_set_output(FILE* stream) {
    Script_SetOutputFile(stream);
    return STATUS_OK;
}
pellow_status_t engine_run_line(const char* line) { return static_cast<pellow_status_t>(Script_RunLine(line)); }

// The registration below passes this table's address, so it is static and lasts as long as the
// process.
const pellow_ScriptEngine_t kEngine = {engine_run_file, engine_set_output, engine_run_line};
// The comma expression performs the registration during static initialisation; the bool exists
// only to give that call a place to run.
const bool kEngineRegistered = (pellow_SetScriptEngine(&kEngine), true);
}  // namespace

// The probe back end's set-up and connection: loading and binding the client library,
// connecting to (or having the library start) the probe server, opening probe and core,
// bringing up the wire, the connect scripts, and the teardown of a session.
#include "processor/emu_if_pellow.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/path_util.h"
#include "common/sleep.h"
#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/emu_if_pellow_text.h"
#include "processor/probe_status.h"

// Runs a debug probe session through a client library loaded at run time. The constructor loads
// the library and binds its functions into one process-wide table, client_exports, through which
// the methods here make their calls. EmuConnect connects to the server, opens probe and core,
// brings up the wire where needed, runs the scripts and reports the probe's description. The
// member handle is nonzero while something may be open on the server, and EmuDisconnect and the
// destructor go by it. Errors travel as text pointers, with null for success.
client_exports_t client_exports;

namespace {

constexpr std::size_t PATH_MAX_CHARS = 1024;  // paths are at most 1023 characters
constexpr const char* LIBRARY_NAME = "libpellowclient.so";

// Looks up "pelclient_" plus name, so "LockServer" becomes "pelclient_LockServer". A symbol that
// is not found leaves null in *entry; checked only decides whether that is logged. Callers must
// therefore test an entry before using it.
template <typename F>
void bind_entry(void* lib, const char* name, F* entry, bool checked) {
    // The prefix takes 10 characters and the terminator one, so names of up to 85 characters fit.
    char symbol[96];
    std::snprintf(symbol, sizeof symbol, "pelclient_%s", name);
    *entry = reinterpret_cast<F>(dlsym(lib, symbol));
    if (*entry == nullptr && checked) stub_log(stderr, "Could not find:%s GetLastError = %d\n", symbol, errno);
}

// Tests existence only: a directory or an unreadable file also counts.
bool file_exists(const char* path) { return access(path, F_OK) == 0; }

// The executable's directory: the /proc/<pid>/exe path cut at its last '/' or '\\', or
// after the first ':' when it has neither.
bool executable_dir(char* out, std::size_t size) {
    if (exe_path(out, size) <= 0) return false;
    char* cut = std::strrchr(out, '/');
    char* back = std::strrchr(out, '\\');
    // The later of the two separators wins, so a path that mixes both is still cut right before
    // the file name.
    if (back != nullptr && (cut == nullptr || back > cut)) cut = back;
    // "/opt/t/tool" becomes "/opt/t". A program directly in the root, "/tool", leaves an empty
    // string, and appending "/Scripts/..." to that still gives a valid absolute path.
    if (cut != nullptr) {
        *cut = '\0';
        return true;
    }
    char* colon = std::strchr(out, ':');
    if (colon == nullptr) return false;
    // Keeps the colon itself: "C:tool" becomes "C:".
    colon[1] = '\0';
    return true;
}

bool join_cwd(const char* name, char* out, std::size_t size) {
    char cwd[PATH_MAX_CHARS];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    int n = std::snprintf(out, size, "%s/%s", cwd, name);
    // snprintf returns the length it wanted to write, so a result equal to or above size means the
    // path was cut. With 1024 bytes, 1023 characters is the longest path accepted.
    return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

// ---- the process-wide entry-point table -------------------------------------------------

void client_exports_t::FreeProbes() {
    // delete[] accepts null and the fields are reset afterwards, so this can be called repeatedly,
    // also just before the destructor calls it again.
    delete[] probes;
    probes = nullptr;
    probe_count = 0;
}

client_exports_t::~client_exports_t() { FreeProbes(); }

// Returns null on success, else an error text. Each EmuInit comes through here. dlopen hands back
// the same handle for a library that is already loaded, so binding again stores the same
// addresses.
errmsg_t client_exports_load(client_exports_t* x) {
    char path[PATH_MAX_CHARS];
    int n = exe_dir(path, sizeof path);
    void* lib = nullptr;
    // Adds up directory, slash and the 18 characters of the library name; the strict comparison
    // keeps a byte for the terminator. With 1024 bytes, n may be at most 1004. A longer path skips
    // dlopen and ends in the error branch below.
    if (n >= 0 && static_cast<std::size_t>(n) + 1 + std::strlen(LIBRARY_NAME) < sizeof path) {
        std::strcat(path, "/");
        std::strcat(path, LIBRARY_NAME);
        // The slash in the path makes dlopen take exactly this file and not search the system's
        // library directories. RTLD_LAZY puts off resolving the library's own function references
        // until they are first called.
        lib = dlopen(path, RTLD_LAZY);
    }
    if (lib == nullptr) {
        // dlerror clears its state when read, so the text is fetched once and kept. It can be null
        // when dlopen was never called, and then the fixed text is returned.
        const char* reason = dlerror();
        if (reason != nullptr) {
            std::snprintf(x->load_error, sizeof x->load_error, "(%s) %s. %s", LIBRARY_NAME, EMU_ERR_LIBRARY_LOAD,
                          reason);
            // The returned text lives inside *x: it stays valid as long as the table does, and a
            // later failed load overwrites it.
            return x->load_error;
        }
        return EMU_ERR_LIBRARY_LOAD;
    }
    x->library = lib;
    // The 24 checked names first, then the rest.
    bind_entry(lib, "GetNumDevices", &x->GetNumDevices, true);
    bind_entry(lib, "IsOpened", &x->IsOpened, true);
    bind_entry(lib, "ProbeEnumerate", &x->ProbeEnumerate, true);
    bind_entry(lib, "FindProbeIndexBySerial", &x->FindProbeIndexBySerial, true);
    bind_entry(lib, "ConnectToServer", &x->ConnectToServer, true);
    bind_entry(lib, "DisconnectFromServer", &x->DisconnectFromServer, true);
    bind_entry(lib, "TAPReadIDCode", &x->TAPReadIDCode, true);
    bind_entry(lib, "SetCoreIndex", &x->SetCoreIndex, true);
    bind_entry(lib, "SetProbeIndex", &x->SetProbeIndex, true);
    bind_entry(lib, "ConnectProbeCore", &x->ConnectProbeCore, true);
    bind_entry(lib, "ProbeFindFirst", &x->ProbeFindFirst, true);
    bind_entry(lib, "GetWireProtocol", &x->GetWireProtocol, true);
    bind_entry(lib, "GetNumTAPs", &x->GetNumTAPs, true);
    bind_entry(lib, "TerminateServer", &x->TerminateServer, true);
    bind_entry(lib, "DisconnectProbeCore", &x->DisconnectProbeCore, true);
    bind_entry(lib, "WireGetSpeed", &x->WireGetSpeed, true);
    bind_entry(lib, "WireSetSpeed", &x->WireSetSpeed, true);
    bind_entry(lib, "WireTimedReset", &x->WireTimedReset, true);
    bind_entry(lib, "WireBootConfig", &x->WireBootConfig, true);
    bind_entry(lib, "DebugMailboxRequest", &x->DebugMailboxRequest, true);
    bind_entry(lib, "CMDwtRequest", &x->CMDwtRequest, true);
    bind_entry(lib, "CMDwtRelease", &x->CMDwtRelease, true);
    bind_entry(lib, "ScriptLoadRunWithVarsToStringBuffer", &x->ScriptLoadRunWithVarsToStringBuffer, true);
    bind_entry(lib, "ProbeReadDiagnostics", &x->ProbeReadDiagnostics, true);
    bind_entry(lib, "ProbeDescription", &x->ProbeDescription, true);
    bind_entry(lib, "ProbeInfo", &x->ProbeInfo, true);
    bind_entry(lib, "SWV_Transport", &x->SWV_Transport, false);
    bind_entry(lib, "SWV_Mode", &x->SWV_Mode, false);
    bind_entry(lib, "SWV_Baudrate", &x->SWV_Baudrate, false);
    bind_entry(lib, "SWV_Control", &x->SWV_Control, false);
    bind_entry(lib, "ClearErrors", &x->ClearErrors, false);
    bind_entry(lib, "RepeatReadDPAP", &x->RepeatReadDPAP, false);
    bind_entry(lib, "RepeatWriteDPAP", &x->RepeatWriteDPAP, false);
    bind_entry(lib, "QueueReadDPAP", &x->QueueReadDPAP, false);
    bind_entry(lib, "QueueWriteDPAP", &x->QueueWriteDPAP, false);
    bind_entry(lib, "GetNumReads", &x->GetNumReads, false);
    bind_entry(lib, "GetNumWrites", &x->GetNumWrites, false);
    bind_entry(lib, "CancelTransfers", &x->CancelTransfers, false);
    bind_entry(lib, "StartTransfers", &x->StartTransfers, false);
    bind_entry(lib, "CMReadMultiple", &x->CMReadMultiple, false);
    bind_entry(lib, "CMWriteMultiple", &x->CMWriteMultiple, false);
    bind_entry(lib, "SetProperty", &x->SetProperty, false);
    // The fields ending in 2 receive the address of a symbol already bound above. They are
    // unchecked because the first binding has already logged a failure. The wire protocol and TAP
    // count queries below go through their second fields, passing the handle and an output byte.
    bind_entry(lib, "WireGetSpeed", &x->WireGetSpeed2, false);
    bind_entry(lib, "WireSetSpeed", &x->WireSetSpeed2, false);
    bind_entry(lib, "WireTimedReset", &x->WireTimedReset2, false);
    bind_entry(lib, "LockServer", &x->LockServer, false);
    bind_entry(lib, "UnlockServer", &x->UnlockServer, false);
    bind_entry(lib, "GetWireProtocol", &x->GetWireProtocol2, false);
    bind_entry(lib, "GetNumTAPs", &x->GetNumTAPs2, false);
    bind_entry(lib, "WireJTAGConnect", &x->WireJTAGConnect, false);
    bind_entry(lib, "WireSWDConnect", &x->WireSWDConnect, false);
    // Set even when single names were not found. Those entries stay null and are caught at the
    // call, by NeedEntry or by a direct null test.
    x->bound = true;
    return nullptr;
}

// ---- construction and set-up --------------------------------------------------------------

Emu_if_pellow::Emu_if_pellow(const Gdb_remote* config) : Emu_if(config) {
    // A failure in EmuInit does not stop construction: it is kept in initialised, library_missing
    // and last_error, and EmuConnect returns it. With a null config the indexes and the serial
    // keep the values they had.
    ReadTraceMask();
    EmuInit();
    server_pid = 0;
    if (config != nullptr) {
        core_index = config->core_index;
        probe_index = config->probe_handle;
        probe_serial = config->probe_serial;
    }
}

Emu_if_pellow::~Emu_if_pellow() {
    // Probe and core stay open on the server while the handle is held, whatever the state.
    if (state != STATE_NOT_CONNECTED || handle != 0) EmuDisconnect();
    delete[] result_buffer;
    delete[] read_items;
}

// Base 0 lets the variable be written in decimal, hex or octal: "16", "0x10" and "020" all give
// 16. Unset, empty or non-numeric text gives 0. ServerConnect reads it again, so a change takes
// effect at the next connect.
void Emu_if_pellow::ReadTraceMask() {
    const char* t = std::getenv("FMK_DEBUG_TRACE");
    trace_mask = (t != nullptr && *t != '\0') ? static_cast<std::uint32_t>(std::strtoul(t, nullptr, 0)) : 0;
}

// Puts the object into its unconnected state, then allocates the buffers and loads the library.
// Both of those steps are tried even if the first fails.
void Emu_if_pellow::EmuInit() {
    initialised = true;
    state = STATE_NOT_CONNECTED;
    last_error = nullptr;
    last_error_code = 0;
    type_name = "pellow";
    version_text = "4.2";
    wire_name = "SWD";
    sticky = 0;
    ap_index = 0;
    queued_bytes = 0;
    pending_reads = 0;
    reads_outstanding = false;
    outstanding_words = 0;
    // Allocated only while null, so a repeated call keeps the buffers. The nothrow form gives null
    // in place of an exception, which the test below turns into an error state; the trailing
    // parentheses zero the elements.
    if (result_buffer == nullptr) result_buffer = new (std::nothrow) std::uint32_t[RESULT_BUFFER_WORDS]();
    if (read_items == nullptr) read_items = new (std::nothrow) read_item_t[READ_ITEMS]();
    if (result_buffer == nullptr || read_items == nullptr) {
        initialised = false;
        state = STATE_IN_ERROR;
        last_error = EMU_ERR_NO_MEMORY;
    }
    errmsg_t e = client_exports_load(&client_exports);
    library_missing = e != nullptr;
    if (e != nullptr) {
        // The first error is kept: when memory also ran out, that text stays and the library's is
        // dropped.
        if (last_error == nullptr) last_error = e;
        initialised = false;
        state = STATE_IN_ERROR;
    }
}

// Gate in front of a library call: null means the entry may be called. With no library the load
// error is returned whatever the argument, falling back to the general text because EmuDisconnect
// clears last_error. With a library, a null entry means the function is not supported.
errmsg_t Emu_if_pellow::NeedEntry(const void* entry) const {
    if (library_missing) return last_error != nullptr ? last_error : EMU_ERR_LIBRARY_LOAD;
    return entry != nullptr ? nullptr : EMU_STATUS_NOT_SUPPORTED;
}

// The kinds used in this code are 0 for a script failure line, 1 for a line of the probe
// description and 2 for script output. Without a callback the text is dropped.
void Emu_if_pellow::Message(const char* text, int kind) const {
    if (message_callback != nullptr) message_callback(text, kind);
}

// ---- server connect and probe/core open -----------------------------------------------------

errmsg_t Emu_if_pellow::ServerConnect(std::uint32_t ap_limit) {
    ReadTraceMask();
    if (Tracing()) stub_log(stderr, "Nc: emu ConnectToServer\n");
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.ConnectToServer))) return e;
    int pid = 0;
    const int rc = client_exports.ConnectToServer(&pid, ap_limit, server_port);
    // A new session starts with an empty queue on the server and none of the old batch.
    DropBatch();
    cancel_owed = false;
    // Only the low byte decides, while the log shows the whole value: 0x1D0 counts as 208.
    switch (rc & 0xFF) {
    case 0:
        // server_pid is left as it was. If the first pass of EmuConnect started the server (208)
        // and the second finds it running (0), the pid survives, so the wire is still brought up
        // and EmuTerminateServer can still stop that server.
        server_restarted = false;
        return nullptr;
    case 208:
        server_restarted = true;
        server_pid = pid;
        return nullptr;
    default:
        stub_log(stderr, "Nc: Could not connect to hollin - status %d\n", rc);
        return EMU_ERR_SERVER_CONNECT;
    }
}

// Turns status 255 into an error text and returns null for any other status, which the caller then
// judges itself. The why argument is errno, which the caller must save right after the library
// call, before logging or another call can change it.
errmsg_t Emu_if_pellow::LinkFailure(int status, int why) {
    if ((status & 0xFF) != 255) return nullptr;
    // Nothing was opened on what holds the port, and nothing more is asked of it: the
    // connection is dropped, so no later request of the session waits out a time-out.
    handle = 0;
    if (client_exports.DisconnectFromServer != nullptr) client_exports.DisconnectFromServer();
    // Separates a peer that closed the connection from one that did not answer. EmuConnect makes
    // its second pass only for the closed case; other link failures end the connect at once.
    link_closed = why == ECONNRESET || why == EPIPE;
    // The text is built in the member link_error, so the next link failure overwrites it.
    return server_link_text(server_port, why, link_error, sizeof link_error);
}

errmsg_t Emu_if_pellow::OpenProbeCore(int probe, int core) {
    if (Tracing()) stub_log(stderr, "Nc: emu ConnectProbeCore %d %d %d 0x%x\n", probe, core, 0, 0x8000);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.ConnectProbeCore))) return e;
    // Library calls set errno only when something fails, so it is cleared first; otherwise an old
    // value could be taken for the reason of this failure.
    errno = 0;
    int st = client_exports.ConnectProbeCore(probe, core, 0, 0x8000) & 0xFF;
    int why = errno;
    // Set before the status is looked at. Even a refused connect counts as holding something, so
    // the next EmuConnect or the destructor releases it; only LinkFailure takes it back to 0.
    handle = 1;
    if (st == 255 && why == ETIMEDOUT && client_exports.SetProperty != nullptr) {
        // A probe server answers every request, in order, also one this side gave up on: one
        // waiting out a lost USB reply answers the connect late, and may have connected the
        // core. The next request waits for that answer (a request without a handler, answered
        // at once); when it comes, what the late connect may hold is let go and the connect
        // is made again. A peer that still does not answer is no probe server.
        errno = 0;
        const int ping = client_exports.SetProperty(probe, 0, 0) & 0xFF;
        if (ping != 255) {
            if (client_exports.DisconnectProbeCore != nullptr) client_exports.DisconnectProbeCore();
            errno = 0;
            st = client_exports.ConnectProbeCore(probe, core, 0, 0x8000) & 0xFF;
        }
        // Holds the errno of whichever call came last. If the ping failed too, st is still the 255
        // of the first connect and LinkFailure reports the ping's reason. If the ping was
        // answered, both st and why belong to the second connect.
        why = errno;
    }
    if (errmsg_t e = LinkFailure(st, why)) return e;
    switch (st) {
    case 0: return nullptr;
    case 163:
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeCore given bad index (%d)\n", probe);
        return EMU_ERR_INVALID_PROBE_INDEX;
    case 176:
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeCore used core reserved by another (%d)\n", core);
        // EmuConnect compares with this very constant after a connect script and accepts it there,
        // so the case must keep its own error value.
        return EMU_ERR_CORE_TAKEN;
    case 178:
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeCore used invalid core index (%d)\n", core);
        return EMU_ERR_INVALID_CORE_INDEX;
    default:
        if (Tracing()) stub_log(stderr, "Nc: emu ProbeCore failed 0x%X\n", st);
        return EMU_ERR_CORE_CONNECT;
    }
}

// ---- the wire -----------------------------------------------------------------------------

int Emu_if_pellow::WireConnectOnce() {
    int st = 0;
    if (wanted_wire == WIRE_JTAG) {
        if (client_exports.WireJTAGConnect != nullptr) {
            if (Tracing()) stub_log(stderr, "Nc: emu ConnectJTAG %d %sable\n", handle, "en");
            st = client_exports.WireJTAGConnect(handle, 1);
        }
        if (client_exports.TAPConfigure != nullptr) {
            std::uint8_t out = 0;
            if (Tracing()) stub_log(stderr, "Nc: emu TAPConfigure %d\n", handle);
            st = client_exports.TAPConfigure(handle, &out);
        }
        if (client_exports.TAPReadID != nullptr) {
            if (Tracing()) stub_log(stderr, "Nc: emu TAPReadID %d\n", handle);
            st = client_exports.TAPReadID(handle, &dp_id);
        }
    } else if (client_exports.WireSWDConnect != nullptr) {
        if (Tracing()) stub_log(stderr, "Nc: emu ConnectSwd %d %sableSWJ %sableSWV %d\n", handle, "en", "dis", 0);
        st = client_exports.WireSWDConnect(handle, 1, 0, 0, &dp_id);
    }
    return st & 0xFF;
}

// Repeats WireConnectOnce up to the given number of attempts. The caller must have set the state
// to at least STATE_PROBE_CONNECTED, and the test relies on the order of the state constants. With
// two attempts, statuses 5 then 0 connect the wire, while 5 then 5 end in EMU_ERR_NO_LINE_RESET.
errmsg_t Emu_if_pellow::WireConnect(int attempts) {
    if (state < STATE_PROBE_CONNECTED) return EMU_ERR_NOT_CONNECTED;
    for (int i = 0; i < attempts; ++i) {
        const int st = WireConnectOnce();
        switch (st) {
        case 0:
            state = STATE_WIRE_CONNECTED;
            ForgetBatchState();
            return nullptr;
        // These statuses are worth another try once the errors are cleared. The before and after
        // values are only there because the call needs them. The break leaves the switch, not the
        // loop, so the next attempt follows.
        case 4: case 5: case 7: case 0x83: case 0xC0: {
            std::uint32_t before = 0, after = 0;
            if (client_exports.ClearErrors != nullptr) client_exports.ClearErrors(handle, &before, &after);
            break;
        }
        // These end the loop at once with their own text, however many attempts are left.
        case 0x40: case 0x41: case 0x45: case 0x4B: case 0x80: case 0x81: case 0xAD:
            return probe_status_text(st);
        default:
            return nullptr;
        }
    }
    return EMU_ERR_NO_LINE_RESET;
}

// Two attempts when both flags are set, three otherwise.
errmsg_t Emu_if_pellow::EmuWireReconnect(bool a, bool b) { return WireConnect(a && b ? 2 : 3); }

// ---- connect scripts ----------------------------------------------------------------------

bool Emu_if_pellow::ResolveConnectScript(const char* name, const char* folder, char* out, std::size_t size) const {
    // Getting the same pointer back means that name has no directory part. Such a name is looked
    // up in the current directory first, then in folder beside the executable. With "/w" as
    // current directory and the program in "/opt/t", "a.scp" gives "/w/a.scp" if that exists, else
    // "/opt/t/Scripts/a.scp".
    if (ExtractNameFromPath(name) == name) {
        if (join_cwd(name, out, size) && file_exists(out)) return true;
        char dir[PATH_MAX_CHARS];
        if (!executable_dir(dir, sizeof dir)) return false;
        int n = std::snprintf(out, size, "%s/%s/%s", dir, folder, name);
        // The fallback path is not tested for existence: true only means that a complete path fits
        // in out.
        return n > 0 && static_cast<std::size_t>(n) < size;
    }
    // A name with a directory part is tried as given, then placed under the current directory.
    // False is returned only when the name does not fit.
    int n = std::snprintf(out, size, "%s", name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) return false;
    if (file_exists(out)) return true;
    char joined[PATH_MAX_CHARS];
    if (join_cwd(name, joined, sizeof joined)) std::snprintf(out, size, "%s", joined);
    return true;
}

// Runs one script, passes its output to Message and returns the status byte, 0 for success. The
// four integers go to the library by address, but they are copies, so a script that changes them
// does not affect the caller.
std::uint8_t Emu_if_pellow::RunScript(const char* path, const char* name, int a, int b, int c, int d,
                                      bool report_failure) {
    // Output block: the name, "*", and room for the library's 16384 bytes behind it.
    const std::size_t name_len = std::strlen(name);
    // For the name "abc" the library writes from index 4 on, and the message reads "abc*" followed
    // by the output. One more byte is kept for the terminator.
    std::vector<char> block(name_len + 1 + SCRIPT_OUTPUT_BYTES + 1, '\0');
    std::memcpy(block.data(), name, name_len);
    block[name_len] = '*';
    if (Tracing()) stub_log(stderr, "Nc: emu ScriptLoadRunWithVarsToStringBuffer \"%s\" \"%s\"\n", "", path);
    // Stays in place when the library has no script function, so that case counts as a failure and
    // not as a run with status 0.
    int st = 0x42;
    if (client_exports.ScriptLoadRunWithVarsToStringBuffer != nullptr)
        st = client_exports.ScriptLoadRunWithVarsToStringBuffer(nullptr, block.data() + name_len + 1, path, &a, &b,
                                                                &c, &d);
    // Ends the text even if the library filled all of its room. Without it, Message could read
    // past the block.
    block.back() = '\0';
    Message(block.data(), 2);
    const std::uint8_t status = static_cast<std::uint8_t>(st & 0xFF);
    if (status != 0 && report_failure && (trace_mask & TRACE_SCRIPT_FAILURES)) {
        char line[96];
        std::snprintf(line, sizeof line, "EmuScriptLoadRunWithVarsToStringBuffer Error: 0x%2X", status);
        Message(line, 0);
    }
    return status;
}

// ---- connect ------------------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuConnect(int mode, bool hard, const char* preconnect_script, const char* connect_script,
                                   std::uint32_t ap_limit, emu_completion_fn_t completion, void* context) {
    (void)mode;
    // With library_missing set, NeedEntry returns the load error before it looks at the null
    // argument.
    if (library_missing) return NeedEntry(nullptr);
    if (!initialised) return last_error != nullptr ? last_error : EMU_ERR_NOT_INITIALIZED;
    // An earlier attempt of this object that opened the core and failed later still holds
    // it (at priority 0) on the server: released first, so that a retry is never refused
    // because of itself.
    if (handle != 0) EmuDisconnect();
    // pending is an error that waits until the scripts have had their turn, since a successful
    // connect script can replace it. last_failure is the error of the latest attempt to open the
    // probe. opened and find_first_failed each end the pass loop.
    errmsg_t pending = nullptr;
    errmsg_t last_failure = nullptr;
    bool opened = false;
    bool find_first_failed = false;
    // Each pass connects to the server anew. The first allows three attempts and the second one,
    // so at most four are made.
    constexpr int PASSES = 2;

    for (int pass = 0; pass < PASSES && !opened && !find_first_failed; ++pass) {
        if (errmsg_t e = ServerConnect(ap_limit)) {
            stub_log(stderr, "Nc: Failed to connect a Hollin process.\n");
            return e;
        }
        if (server_restarted)
            stub_log(stderr, "Nc: Restarted Hollin process (PID %u).\n", static_cast<unsigned>(server_pid));
        else
            stub_log(stderr, "Nc: Reconnected to existing Hollin process.\n");
        // Changes the member, so the connect script and later calls see -1 as well.
        if (hard) core_index = -1;

        const int attempts = pass == 0 ? 3 : 1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // -2 stands for any core and is sent as core 0. The member keeps -2, so later steps
            // and messages can still tell it from a chosen core 0.
            const int core = core_index == -2 ? 0 : core_index;
            errmsg_t fail = nullptr;
            if (probe_serial != nullptr) {
                // Cleared so that a failed search does not leave an old index behind. It also
                // means that a serial never found ends below with its error, without running
                // scripts.
                probe_index = 0;
                int index = 0;
                if (Tracing()) stub_log(stderr, "Nc: emu FindProbeIndexBySerial \"%s\"\n", probe_serial);
                fail = NeedEntry(reinterpret_cast<const void*>(client_exports.FindProbeIndexBySerial));
                if (fail == nullptr) {
                    errno = 0;
                    const int st = client_exports.FindProbeIndexBySerial(&index, probe_serial);
                    // The link is judged first, then the status, then the index: a good status
                    // with index 0 still means that no probe has this serial.
                    fail = LinkFailure(st, errno);
                    if (fail == nullptr)
                        fail = st & 0xFF ? probe_status_text(st) : (index == 0 ? EMU_ERR_SERIAL_NOT_FOUND : nullptr);
                }
                if (fail != nullptr)
                    stub_log(stderr, "Nc: Connecting to probe serial '%s' core %d%s - %s\n", probe_serial, core,
                             core_index == -1 ? "(UNSET)" : "", fail);
                else
                    probe_index = index;
            }
            if (fail == nullptr) fail = OpenProbeCore(probe_index, core);
            // A program that does not answer like a probe server does not serve this client:
            // trying again only waits. A server that closed the connection unanswered may
            // have been ending (its last client had left): the next pass connects again, and
            // starts a server when none answers; only the last pass reports the closed link.
            bool link_lost = false;
            if (IsLinkFailure(fail)) {
                if (!link_closed || pass == PASSES - 1) return fail;
                link_lost = true;
            }
            if (fail == nullptr) {
                // Index 0 means no probe was named. After the open, the library is asked for the
                // real index, which the scripts and the description need.
                if (probe_index == 0) {
                    if (Tracing()) stub_log(stderr, "Nc: emu ProbeFindFirst\n");
                    int index = 0;
                    errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.ProbeFindFirst));
                    if (e == nullptr) {
                        errno = 0;
                        const int st = client_exports.ProbeFindFirst(&index);
                        e = LinkFailure(st, errno);
                        if (e != nullptr) {
                            if (!link_closed || pass == PASSES - 1) return e;
                            last_failure = e;
                            break;  // the connection is gone: on to the next pass
                        }
                        e = probe_status_text(st);
                    }
                    if (e != nullptr) {
                        pending = e;
                        // Ends both loops and skips the message about a failed open below. The
                        // error waits in pending, so the scripts still run.
                        find_first_failed = true;
                        break;
                    }
                    probe_index = index;
                }
                opened = true;
                break;
            }
            last_failure = fail;
            // The long report is given once, for the first failure on a server that was already
            // running.
            if (pass == 0 && attempt == 0 && !server_restarted) {
                stub_log(stderr,
                         "Nc: Connecting to probe %d core %d%s (using server started externally) reports:\n    '%s'\n",
                         probe_index, core, core_index == -1 ? "(UNSET)" : "", fail);
                stub_log(stderr, "Nc: Retrying...\n");
            }
            // Gives the probe or server time before the next try. It also runs after a last failed
            // attempt: if all four fail, the pauses add up to two seconds.
            sleep_ms(500);
            if (link_lost) break;  // nothing more can be asked on a closed connection
        }
    }

    if (!opened && !find_first_failed) {
        stub_log(stderr, "Nc: Server OK but no connection to probe %d core %d%s (after %d attempts) - %s\n",
                 probe_index, core_index,
                 core_index == -2 ? "(ANY)" : core_index == -1 ? "(UNSET)" : "", 3, last_failure);
        // Going on without an open probe makes sense only if a script can run on a known index.
        // With index 2 and a connect script, the error is put off and the script gets its chance;
        // with index 0 it is returned here.
        if (probe_index == 0 || (preconnect_script == nullptr && connect_script == nullptr)) return last_failure;
        pending = last_failure;
    }

    // The wire, when this session started the server or a hard connect was asked for.
    if (opened && (server_pid != 0 || hard)) {
        // Must come before WireConnect, which refuses a lower state. On a server that was already
        // running and without a hard connect, this block is skipped and the state stays
        // unconnected although the handle is held, which is why the destructor tests both.
        state = STATE_PROBE_CONNECTED;
        ForgetBatchState();
        if (wanted_wire == WIRE_UNSET) wanted_wire = WIRE_SWD;
        pending = WireConnect(2);
    }

    const bool scripts_allowed = !attach || connect_only;
    // The result of this script is not used: whether it fails or cannot be found, the connect goes
    // on.
    if (preconnect_script != nullptr && scripts_allowed) {
        char path[PATH_MAX_CHARS];
        if (ResolveConnectScript(preconnect_script, "ToolScripts", path, sizeof path))
            RunScript(path, preconnect_script, probe_index, 0, 0, 0, true);
    }
    if (connect_script != nullptr) {
        if (!scripts_allowed) {
            stub_log(stderr, "Nc: not running connect script in attach mode\n");
        } else {
            char path[PATH_MAX_CHARS];
            // Stays nonzero when no path could be built, so the probe is not opened again and an
            // earlier pending error stands.
            std::uint8_t st = 0x42;
            if (ResolveConnectScript(connect_script, "Scripts", path, sizeof path))
                st = RunScript(path, connect_script, probe_index, core_index, 0, 0, true);
            // Called once the script step is over, also when the script failed or was not run for
            // want of a path, and before the probe is opened again. In attach mode without
            // connect_only it is not called.
            if (completion != nullptr) completion(context);
            if (st == 0) {
                if (Tracing()) stub_log(stderr, "Nc: emu ProbeFindFirst\n");
                int index = 0;
                errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.ProbeFindFirst));
                if (e == nullptr) e = probe_status_text(client_exports.ProbeFindFirst(&index));
                if (e != nullptr) return e;
                probe_index = index;
                // Finds and opens the probe afresh after a successful script. The outcome replaces
                // pending, so an earlier failed open or wire connect no longer counts.
                e = OpenProbeCore(probe_index, core_index == -2 ? 0 : core_index);
                // A core that is already taken is accepted here as success; in the attempts
                // further up the same error counts as a failure.
                pending = e == EMU_ERR_CORE_TAKEN ? nullptr : e;
            }
        }
    }
    if (pending != nullptr) return pending;
    return DescribeProbe();
}

// The description is optional: without the library function this succeeds silently. EmuConnect
// comes here only when no error is pending.
errmsg_t Emu_if_pellow::DescribeProbe() {
    if (client_exports.ProbeDescription == nullptr) return nullptr;
    if (Tracing()) stub_log(stderr, "Nc: emu ProbeDescription %d\n", probe_index);
    // The extra zero byte keeps the text terminated even if the library fills the whole
    // description.
    std::vector<char> text(DESCRIPTION_BYTES + 1, '\0');
    const int st = client_exports.ProbeDescription(probe_index, text.data());
    if (st & 0xFF) return EMU_ERR_NO_DESCRIPTION;
    // The lambda captures nothing so that it can serve as a plain function pointer; the object
    // travels as the context argument and is cast back inside.
    emu_split_lines(
        text.data(), DESCRIPTION_BYTES,
        [](void* self, const char* line) { static_cast<Emu_if_pellow*>(self)->Message(line, 1); }, this);
    return nullptr;
}

// ---- teardown and indexes -------------------------------------------------------------------

errmsg_t Emu_if_pellow::EmuDisconnect() {
    // With no handle nothing is touched, neither the state nor last_error, so repeated calls are
    // harmless and cost no wait.
    if (handle == 0) return nullptr;
    if (Tracing()) stub_log(stderr, "Nc: emu DisconnectProbeCore\n");
    if (client_exports.DisconnectProbeCore != nullptr) client_exports.DisconnectProbeCore();
    handle = 0;
    // Blocks the caller for a second after the release. A retry of EmuConnect with the handle
    // still held pays this before it starts.
    sleep_ms(1000);
    state = STATE_NOT_CONNECTED;
    ForgetBatchState();
    probe_number = 0;
    // Released with free, so probe_info must come from malloc or its relatives, unlike the buffers
    // that the destructor releases with delete[].
    std::free(probe_info);
    probe_info = nullptr;
    last_error = nullptr;
    last_error_code = 0;
    return nullptr;
}

// Acts only on a server whose pid ServerConnect received, so one that was already running is left
// alone.
errmsg_t Emu_if_pellow::EmuTerminateServer() {
    if (server_pid == 0) return nullptr;
    const int pid = server_pid;
    // Cleared before the request is made, so a second call does nothing even if this one fails.
    server_pid = 0;
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.TerminateServer))) return e;
    if (Tracing()) stub_log(stderr, "Nc: emu TerminateServer\n");
    const int st = client_exports.TerminateServer(pid);
    if (st & 0xFF) {
        stub_log(stderr, "Nc: Could not shutdown server - status %d\n", st);
        return EMU_ERR_SERVER_SHUTDOWN;
    }
    return nullptr;
}

errmsg_t Emu_if_pellow::EmuSetProbeIndex() {
    if (Tracing()) stub_log(stderr, "Nc: emu SetProbeIndex %d\n", probe_index);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.SetProbeIndex))) return e;
    return probe_status_text(client_exports.SetProbeIndex(probe_index));
}

errmsg_t Emu_if_pellow::EmuSetCoreIndex(int core) {
    if (core == -1) return EMU_ERR_AP_UNKNOWN;
    // "Any core" is passed on only for JTAG with a TAP count other than 1. SWD, or JTAG with one
    // TAP, gives the error; JTAG with three TAPs sends -2 to the library. The protocol is asked
    // first, so the TAP count is not requested for SWD.
    if (core == -2 && !(EmuGetWireProtocol() == WIRE_JTAG && EmuGetNumTAPs() != 1)) return EMU_ERR_AP_UNKNOWN;
    if (Tracing()) stub_log(stderr, "Nc: emu SetCoreIndex %d\n", core);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.SetCoreIndex))) return e;
    return probe_status_text(client_exports.SetCoreIndex(core));
}

errmsg_t Emu_if_pellow::EmuTAPReadIDCode(std::uint32_t* id) {
    if (Tracing()) stub_log(stderr, "Nc: emu TAPReadIDCode %d\n", handle);
    if (errmsg_t e = NeedEntry(reinterpret_cast<const void*>(client_exports.TAPReadIDCode))) return e;
    return probe_status_text(client_exports.TAPReadIDCode(id));
}

// Returns 0 both when nothing is open and when the query fails, so callers cannot tell the two
// apart.
int Emu_if_pellow::EmuGetWireProtocol() {
    if (Tracing()) stub_log(stderr, "Nc: emu GetWireProtocol %d\n", handle);
    // Nothing to ask before a probe is opened on the server: no wire is up yet.
    if (client_exports.GetWireProtocol2 == nullptr || handle == 0) return 0;
    std::uint8_t wire = 0;
    if (client_exports.GetWireProtocol2(handle, &wire) & 0xFF) return 0;
    return wire;
}

int Emu_if_pellow::EmuGetNumTAPs() {
    if (Tracing()) stub_log(stderr, "Nc: emu GetNumTAPs %d\n", handle);
    // Starts at 0, which is also the result when the library lacks the function.
    std::uint8_t count = 0;
    if (client_exports.GetNumTAPs2 != nullptr) client_exports.GetNumTAPs2(handle, &count);
    if (Tracing()) stub_log(stderr, "Nc: emu GetNumTAPs %d => %u\n", handle, static_cast<unsigned>(count));
    return count;
}

// The eight JTAG operations answer with a fixed error and ask nothing of the library, so they give
// the same result in every state, even when the wire is JTAG.
errmsg_t Emu_if_pellow::EmuJtagOp1() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp2() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp3() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp4() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp5() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp6() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp7() { return EMU_ERR_NOT_JTAG; }
errmsg_t Emu_if_pellow::EmuJtagOp8() { return EMU_ERR_NOT_JTAG; }
// The coprocessor and private register accesses are likewise refused without a library call, each
// kind with its own error text.
errmsg_t Emu_if_pellow::EmuReadCoprocessor() { return EMU_ERR_READ_COPROCESSOR; }
errmsg_t Emu_if_pellow::EmuWriteCoprocessor() { return EMU_ERR_WRITE_COPROCESSOR; }
errmsg_t Emu_if_pellow::EmuReadDPorAPPrivate() { return EMU_ERR_READ_PRIVATE; }

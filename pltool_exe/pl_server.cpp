// The probe server's start and release through the client library, and the probe
// specifications of the probe-server trace backend. The library's own connection is what
// keeps a started server alive; pltool's requests go through its own client.
#include "pltool_exe/pl_server.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/path_util.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/rpc_client.h"

namespace {

// Loads libpellowclient.so from beside the program, connects to the probe server through it, and
// turns a specification such as "/123:2" into a probe index. One g_srv record keeps the two entry
// points and whether a connection was made; starting binds first when needed, and stopping does
// nothing unless something was started. Resolving a specification also needs pltool's own client
// to connect and ping, after which the enumerated records pass through a matching callback that
// counts up to the wanted one.
const char LIBRARY[] = "libpellowclient.so";
const char CONNECT_FN[] = "pelclient_ConnectToServer";
const char DISCONNECT_FN[] = "pelclient_DisconnectFromServer";
constexpr int SERVER_STARTED = 208;
constexpr int FRESH_SERVER_WAIT_MS = 200;

typedef int (*connect_fn_t)(int* server_pid, unsigned ap_limit, int port);
typedef int (*disconnect_fn_t)();  // as libpellowclient declares it: no arguments

// bind_error doubles as the bound flag: null means bound, and the initial text makes the first
// ensure_bound try. After a failure it points into bind_error_text, and the next ensure_bound
// tries again.
struct server_state {
    const char* bind_error = "binding not previously attempted";
    char bind_error_text[512] = "";
    void* library = nullptr;
    connect_fn_t connect = nullptr;
    disconnect_fn_t disconnect = nullptr;
    bool started = false;
    int server_pid = -1;
};
server_state g_srv;

mox_value_t* bool_value(bool b) { return b ? mox_true : mox_false_value; }

// Binds when not yet bound; false when that fails, with the failure in `pl.lasterrstr`
// and, unless `quiet`, reported through the state (or on standard error without one).
bool ensure_bound(mox_state_t* state, bool quiet = false)
{
    if (!g_srv.bind_error)
        return true;
    g_srv.bind_error = pelclient_bind();
    if (!g_srv.bind_error)
        return true;
    pl_error("failed to bind to %s - %s", LIBRARY, g_srv.bind_error);
    if (quiet)
        return false;
    if (state)
        mox_report(state, "failed to bind to %s - %s\n", LIBRARY, g_srv.bind_error);
    else
        std::fprintf(stderr, "%s: failed to bind to %s - %s\n", mox_codeid(), LIBRARY, g_srv.bind_error);
    return false;
}

// pelclient_ConnectToServer with the module's AP limit and port: its status.
int library_connect()
{
    // The callers have already checked that g_srv.connect is not null.
    int rc = g_srv.connect(&g_srv.server_pid, static_cast<unsigned>(pl_ap_limit()), rpc_port());
    // Only the low byte counts: a return of 0x1D0 gives 0xD0, which is 208. Both 208 and 0 mean
    // connected and reach the caller as 0.
    int status = rc & 0xFF;
    if (status == SERVER_STARTED || status == 0) {
        g_srv.started = true;
        return 0;
    }
    pl_set_status(status);
    return status;
}

// Returns true when nothing was started, so clean-up can call it in either case. A failed
// disconnect leaves started set, and a later stop asks the library again.
bool release(mox_state_t* state)
{
    if (!g_srv.started)
        return true;
    if (!ensure_bound(state))
        return false;
    if (!g_srv.disconnect) {
        std::fprintf(stderr, "no value for %s held in library\n", DISCONNECT_FN);
        return false;
    }
    int status = g_srv.disconnect() & 0xFF;
    pl_set_status(status);
    if (status != 0)
        return false;
    g_srv.started = false;
    return true;
}

}  // namespace

void* pelclient_load()
{
    char path[1024];
    int len = exe_path(path, sizeof path);
    // Length of the folder part with its separator: in /opt/pellow/pltool the last slash is at
    // index 11, so keep is 12. A name that contains a slash makes dlopen open that path instead of
    // searching the library folders, which is why the fallback begins with "./".
    std::size_t keep = 0;
    if (len > 0) {
        for (int i = 0; i < len; ++i)
            if (path[i] == '/' || path[i] == '\\')
                keep = static_cast<std::size_t>(i) + 1;
    }
    char file[1024 + sizeof LIBRARY];
    if (keep > 0)
        std::snprintf(file, sizeof file, "%.*s%s", static_cast<int>(keep), path, LIBRARY);
    else
        std::snprintf(file, sizeof file, "./%s", LIBRARY);  // no folder known: the working directory
    return dlopen(file, RTLD_LAZY);
}

const char* pelclient_bind()
{
    void* lib = pelclient_load();
    if (!lib) {
        // dlerror clears its text once read, so the result is kept. With that text cut at 255
        // characters the message takes at most 336 of the 512 bytes.
        const char* why = dlerror();
        if (why)
            std::snprintf(g_srv.bind_error_text, sizeof g_srv.bind_error_text, "(%s) %s. %.255s", LIBRARY,
                          "Debug adaptor driver load/install libpellowclient.so error", why);
        else
            std::snprintf(g_srv.bind_error_text, sizeof g_srv.bind_error_text, "%s",
                          "Debug adaptor driver load/install libpellowclient.so error");
        return g_srv.bind_error_text;
    }
    g_srv.library = lib;
    g_srv.connect = reinterpret_cast<connect_fn_t>(dlsym(lib, CONNECT_FN));
    // A missing entry point does not fail the bind: the pointer stays null, and the connecting and
    // releasing code tests it before the call.
    if (!g_srv.connect)
        std::fprintf(stderr, "could not find %s in library %s (rc %d)\n", CONNECT_FN, "lib", errno);
    g_srv.disconnect = reinterpret_cast<disconnect_fn_t>(dlsym(lib, DISCONNECT_FN));
    if (!g_srv.disconnect)
        std::fprintf(stderr, "could not find %s in library %s (rc %d)\n", DISCONNECT_FN, "lib", errno);
    return nullptr;
}

mox_value_t* pl_cmd_bind(mox_value_t*, mox_state_t* state) { return bool_value(ensure_bound(state)); }

mox_value_t* pl_cmd_isbound(mox_value_t*, mox_state_t*) { return bool_value(g_srv.bind_error == nullptr); }

mox_value_t* pl_cmd_start(mox_value_t*, mox_state_t* state)
{
    if (g_srv.started)
        return mox_true;
    if (!ensure_bound(state))
        return mox_false_value;
    if (!g_srv.connect) {
        std::fprintf(stderr, "no value for %s held in library\n", CONNECT_FN);
        return mox_false_value;
    }
    return bool_value(library_connect() == 0);
}

mox_value_t* pl_cmd_stop(mox_value_t*, mox_state_t* state) { return bool_value(release(state)); }

void pl_server_release(mox_state_t* state) { release(state); }

void probe_spec_match(void* user, std::uint16_t vid, std::uint16_t pid, std::uint16_t usage_page, std::int32_t,
                      const std::uint32_t*, const std::uint32_t*, const std::uint32_t* serial, const char*,
                      std::uint32_t, std::uint32_t probe_index, std::uint32_t)
{
    auto* s = static_cast<probe_search_t*>(user);
    if (s->vid >= 0 && s->vid != vid)
        return;
    if (s->pid >= 0 && s->pid != pid)
        return;
    // A record with usage page 0 passes whatever page is wanted.
    if (usage_page != s->usage_page && usage_page != 0)
        return;
    if (s->has_serial) {
        int i = 0;
        for (; i < 128 && s->serial[i]; ++i)
            if (static_cast<std::uint32_t>(s->serial[i]) != serial[i])
                return;
        // The record's serial must end where the wanted one ends: "12" does not match a probe with
        // serial "123", because serial[2] is '3' and not 0.
        if (i >= 128 || serial[i] != 0)
            return;
    }
    // Only the match that brings the count to n stores its index; with n = 2 the first match is
    // just counted, and a third changes nothing.
    if (++s->matches == s->n)
        s->index = static_cast<int>(probe_index);
}

const char* probe_spec_resolve(int* index, int vid, int pid, std::uint16_t usage_page, const wchar_t* serial, int n)
{
    *index = -1;
    if (!g_srv.started) {
        // Binding is quiet here because there is no interpreter state to report to; the returned
        // text carries the failure instead.
        if (ensure_bound(nullptr, true) && g_srv.connect) {
            if (library_connect() == 0) {
                if (!connect_server(server_ping_script))
                    return "couldn't connect to pellow server";
                // A pause between a fresh connection and the first enumeration; a server already
                // started skips it.
                usleep(FRESH_SERVER_WAIT_MS * 1000);
            }
        } else if (!g_srv.bind_error) {
            std::fprintf(stderr, "no value for %s held in library\n", CONNECT_FN);
        }
        if (!g_srv.started)
            return "couldn't start pellow server";
    } else if (!connect_server(server_ping_script)) {
        return "couldn't connect to pellow server";
    }
    probe_search_t search;
    search.vid = vid;
    search.pid = pid;
    search.usage_page = usage_page;
    search.n = n;
    if (serial && serial[0]) {
        search.has_serial = true;
        // At most 1023 characters are copied, so the last element keeps the zero from
        // initialisation and the serial stays terminated.
        std::wcsncpy(search.serial, serial, 1023);
    }
    if (probe_enumerate(probe_spec_match, &search) != 0)
        return "pellow server request to enumerate probes failed\n";
    if (search.index < 0)
        return "no probe matches specification";
    *index = search.index;
    return nullptr;
}

const char* probe_spec_parse(probe_search_t* search, const char* spec)
{
    static const char SYNTAX[] = "incorrect probe specification - syntax: @<path> | /[<serial>][:<nth>]";
    *search = probe_search_t{};
    if (!spec || spec[0] != '/')
        return "unknown pellow server trace port (probe) specification";
    const char* p = spec + 1;
    int len = 0;
    while (*p && *p != ':' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
        if (len >= 1023)
            return SYNTAX;
        // Going through unsigned char keeps a byte such as 0xE9 at 0xE9 instead of a negative
        // value.
        search->serial[len++] = static_cast<wchar_t>(static_cast<unsigned char>(*p++));
    }
    search->serial[len] = 0;
    search->has_serial = len > 0;
    int64_t n = 1;
    if (*p == ':') {
        ++p;
        if (!mox_scan_int(&p, &n))
            return SYNTAX;
    }
    // The whole text must be used up, so a blank after the serial is refused here. "/123:2" gives
    // serial "123" and n = 2; "/" gives no serial and n = 1, the first match.
    if (*p != '\0' || n < 1 || n > 0x7FFFFFFF)
        return SYNTAX;
    search->n = static_cast<int>(n);
    return nullptr;
}

const char* hollinserv_port_parse(mox_value_t** out, const char* spec)
{
    *out = &mox_null;
    probe_search_t search;
    const char* err = probe_spec_parse(&search, spec);
    if (err)
        return err;
    int index = -1;
    err = probe_spec_resolve(&index, search.vid, search.pid, search.usage_page,
                             search.has_serial ? search.serial : nullptr, search.n);
    if (err)
        return err;
    // Index 0 leaves *out at the NULL value, so a caller tells success from failure by the
    // returned text and not by *out.
    if (index != 0)
        *out = mox_or_null(mox_int_new(index));
    return nullptr;
}

const char* hollinserv_open(mox_value_t** out, const char* spec) { return hollinserv_port_parse(out, spec ? spec : "/:1"); }

// The `pl` directory: registration, the status and operation tables, the connection and
// server-control commands, and the request functions the other `pl` commands share. Every
// command checks its argument types, then the server socket, then turns its integers into
// request words, makes the request and records the status; `lasterr` is sticky.
#include "pltool_exe/pl_dir.h"

#include "pltool_exe/hollinserv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/host_clock.h"
#include "pltool_exe/hollinserv.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/pl_requests.h"
#include "pltool_exe/pl_server.h"

namespace {

const char CODEID[] = "pltool";
constexpr int RESYNC_RANGE = 100000;

struct pl_module_state {
    int ap_limit = 256;
    std::uint8_t commandline = 0;
    mox_field_list_t cliarg_fields{};
    mox_dir_t* pl = nullptr;  // the error record's directory, pinned by the record
    mox_dir_t* cliarg = nullptr;
    bool cliarg_made = false;
};
pl_module_state g_pl;

// ---- argument kinds ---------------------------------------------------------------------

bool is_int(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int); }
bool is_nul(mox_value_t* v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool is_string(mox_value_t* v) { return v && mox_is_type(v, &mox_type_string); }

mox_value_t* bool_value(bool b) { return b ? mox_true : mox_false_value; }

// ---- the tables -------------------------------------------------------------------------

struct op_row {
    const char* name;
    int op;
};
const op_row OPS[] = {
    {"DONOTHING", 0},         {"CLEARERRORS", 1},
    {"REPEATREADDPAP", 2},    {"REPEATWRITEDPAP", 3},
    {"QREADDPAP", 4},         {"QWRITEDPAP", 5},
    {"GETNUMREADS", 6},       {"GETNUMWRITES", 7},
    {"CANCELTRANSFERS", 8},   {"STARTTRANSFERS", 9},
    {"READDPAP", 10},         {"WRITEDPAP", 11},
    {"TAPREADIDCODE", 12},    {"SETPROPERTY", 13},
    {"SETPROBEINDEX", 14},    {"SETCOREINDEX", 15},
    {"WIREGETSPEED", 16},     {"WIRESETSPEED", 17},
    {"WIRETIMEDRESET", 18},   {"KILLSERVER", 19},
    {"CMMEMWRITE32", 20},     {"CMMEMWRITE16", 21},
    {"CMMEMWRITE8", 22},      {"CMMEMREAD32", 23},
    {"CMMEMREAD16", 24},      {"CMMEMREAD8", 25},
    {"PROBECORECONNECT", 26}, {"PROBECOREDISCONNECT", 27},
    {"CMDWTREQUEST", 28},     {"CMDWTRELEASE", 29},
    {"CMSWVREADSTREAM", 30},  {"SCRIPTLOADRUNWITHVARS", 31},
    {"SCRIPTLOADRUNWITHVARSTOSTRING", 32}, {"PROBEFINDFIRST", 33},
    {"PROBEREADDIAGNOSTICS", 34}, {"CMFPBREQUEST", 35},
    {"CMFPBRELEASE", 36},     {"OPENPROBE", 37},
    {"CLOSEPROBE", 38},       {"CMMEMREADMULTIPLE", 39},
    {"CMMEMWRITEMULTIPLE", 40}, {"PROBEDESCRIPTION", 41},
    {"INITAPDP", 42},         {"LOCKSERVER", 43},
    {"UNLOCKSERVER", 44},     {"GETWIREPROTOCOL", 45},
    {"WIREJTAGCONNECT", 46},  {"WIRESWDCONNECT", 47},
    {"SWV_TRANSPORT", 48},    {"SWV_MODE", 49},
    {"SWV_BAUDRATE", 50},     {"SWV_CONTROL", 51},
    {"SWV_STATUS", 52},       {"SWV_DATA", 53},
    {"PROBEINFO", 54},        {"PROBEENUMERATE", 60},
    {"FINDPROBEINDEXBYSERIAL", 61}, {"EXIT", 255},
};
static_assert(sizeof OPS / sizeof OPS[0] == 58, "58 operation names");

mox_dir_t* make_op_dir()
{
    mox_dir_t* dir = mox_dir_new();
    if (!dir)
        return nullptr;
    for (const op_row& r : OPS)
        mox_dir_set(dir, r.name, mox_or_null(mox_int_new(r.op)));
    return dir;
}

mox_dir_t* make_err_vector()
{
    mox_dir_t* vec = mox_vector_new();
    if (!vec)
        return nullptr;
    static const char UNDEFINED[] = "<undefined error>";
    for (int code = 0; code <= STATUS_TEXT_MAX; ++code) {
        const char* text = status_short_text(code);
        if (!text && code > 255)
            text = UNDEFINED;  // every client status has a text; kept total all the same
        if (!text)
            text = UNDEFINED;
        mox_dir_set_index(vec, code, mox_string_new_static(text, std::strlen(text)));
    }
    return vec;
}

// ---- cliarg -----------------------------------------------------------------------------

bool set_commandline(void* data, mox_value_t* v)
{
    if (!is_int(v))
        return false;
    *static_cast<std::uint8_t*>(data) = static_cast<std::uint8_t>(mox_int_value(v));
    return true;
}

void get_commandline(void* data, mox_value_t** cell)
{
    *cell = mox_or_null(mox_int_new(*static_cast<std::uint8_t*>(data)));
}

// ---- the commands of this module --------------------------------------------------------

mox_value_t* cmd_lasterrclr(mox_value_t*, mox_state_t*)
{
    errdir_clear(pl_errdir());
    return &mox_null;
}

// NULL: the current value; an int: store it and give the previous one.
mox_value_t* get_or_set(mox_value_t* self, mox_state_t* st, int (*get)(), int (*set)(int))
{
    mox_value_t* v = mox_arg(st, 1);
    if (is_nul(v))
        return mox_or_null(mox_int_new(get()));
    if (!is_int(v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    return mox_or_null(mox_int_new(set(static_cast<int>(mox_int_value(v)))));
}

mox_value_t* cmd_pellowport(mox_value_t* self, mox_state_t* st) { return get_or_set(self, st, rpc_port, rpc_set_port); }

mox_value_t* cmd_aplimit(mox_value_t* self, mox_state_t* st)
{
    return get_or_set(
        self, st, [] { return g_pl.ap_limit; },
        [](int n) {
            int old = g_pl.ap_limit;
            g_pl.ap_limit = n;
            return old;
        });
}

mox_value_t* cmd_connect(mox_value_t*, mox_state_t*) { return bool_value(connect_server(server_ping_script)); }

mox_value_t* cmd_disconnect(mox_value_t*, mox_state_t*)
{
    rpc_disconnect();
    return &mox_null;
}

mox_value_t* cmd_sync(mox_value_t*, mox_state_t*)
{
    int status = resync_test(std::rand() % RESYNC_RANGE);
    return bool_value(pl_set_status(status));
}

mox_value_t* cmd_timeout(mox_value_t* self, mox_state_t* st)
{
    mox_value_t* v = mox_arg(st, 1);
    if (is_nul(v)) {
        int current = rpc_set_timeout(0);
        rpc_set_timeout(current);
        return mox_or_null(mox_int_new(current));
    }
    if (!is_int(v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    return mox_or_null(mox_int_new(rpc_set_timeout(pl_arg_ms(st, v, 1))));
}

mox_value_t* cmd_rpc(mox_value_t* self, mox_state_t* st)
{
    mox_value_t* data = mox_arg(st, 1);
    mox_value_t* words[6];
    for (int i = 0; i < 6; ++i)
        words[i] = mox_arg(st, i + 2);
    bool ok = is_nul(data) || is_string(data);
    for (mox_value_t* w : words)
        ok = ok && is_int(w);
    if (!ok) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!pl_require_server(st))
        return mox_false_value;
    // Arguments 2 to 6 are a4 ... a0 (w5 ... w1), argument 7 the operation.
    int args[5];
    for (int i = 0; i < 5; ++i)
        args[4 - i] = static_cast<int>(pl_arg_u32(st, words[i], i + 2));
    std::uint32_t op = pl_arg_u32(st, words[5], 7);
    const char* text = nullptr;
    std::size_t len = 0;
    if (is_string(data))
        mox_string_text(data, &text, &len);
    if (len > RPC_PAYLOAD_MAX) {
        pl_set_status(STATUS_API_INVALID_BUFFER_SIZE);
        return mox_false_value;
    }
    rpc_results_t results{};
    mox_value_t* bytes = nullptr;
    int status = rpc_call_payload(op, -1, args, len, text, &results, &bytes, nullptr);
    if (!pl_set_status(status))
        return mox_false_value;
    mox_dir_t* vec = mox_vector_new();
    if (!vec)
        return mox_false_value;
    for (int i = 0; i < 5; ++i)
        mox_dir_set_index(vec, i, mox_or_null(mox_int_new(results.r[i])));
    mox_dir_set_index(vec, 5, bytes ? bytes : mox_empty_string);
    return mox_dir_value(vec);
}

mox_value_t* cmd_packets(mox_value_t*, mox_state_t* st)
{
    rpc_set_packet_trace(mox_arg(st, 1) == mox_true);
    return &mox_null;
}

mox_value_t* cmd_calls(mox_value_t*, mox_state_t* st)
{
    rpc_set_call_trace(mox_arg(st, 1) == mox_true);
    return &mox_null;
}

// A request with all words 0 and no reply payload expected; TRUE on status 0.
bool simple_request(std::uint32_t op)
{
    const int args[5] = {0, 0, 0, 0, 0};
    rpc_results_t results{};
    std::uint8_t none[1];
    int status = rpc_call(op, -1, args, 0, nullptr, &results, 0, none, nullptr);
    if (status == SERVER_TIMEOUT)
        pl_resync_report();
    return pl_set_status(status);
}

mox_value_t* cmd_donothing(mox_value_t*, mox_state_t* st)
{
    if (!pl_require_server(st))
        return &mox_null;
    return bool_value(simple_request(RPC_DONOTHING));
}

mox_value_t* cmd_exit(mox_value_t*, mox_state_t* st)
{
    if (!pl_require_server(st))
        return mox_false_value;
    return bool_value(simple_request(RPC_EXIT));
}

mox_value_t* cmd_pingtest(mox_value_t* self, mox_state_t* st)
{
    mox_value_t* v = mox_arg(st, 1);
    if (!is_int(v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    int64_t n = mox_int_value(v);
    int64_t units = 0, start = 0, end = 0;
    clock_resolution(&units);
    clock_now_us(&start);
    int status = 0;
    for (int64_t i = 0; i < n && status == 0; ++i)
        status = server_ping_script();
    clock_now_us(&end);
    if (!pl_set_status(status))
        return &mox_null;
    return mox_or_null(mox_int_new(clock_elapsed_ms(&units, &start, &end).quotient));
}

struct command_row {
    const char* name;
    const char* help;
    mox_fn_cb fn;
    int arity;
};

// Every command of the table runs through this: its row is the function's data.
mox_value_t* guarded_command(mox_value_t* self, mox_state_t* st)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const auto* row = reinterpret_cast<const command_row*>(fn->data);
    return pl_command_end(st, row->fn(self, st));
}

// Registration order: these, then the request commands, then TRAILING_COMMANDS.
const command_row COMMANDS[] = {
    {"pellowport", "<n> - set a pellow server port to use (returning old)", cmd_pellowport, 1},
    {"connect", "- connect to a running pellow server", cmd_connect, 0},
    {"disconnect", "- disconnect from the pellow server", cmd_disconnect, 0},
    {"bind", "- bind to a server API library", pl_cmd_bind, 0},
    {"isbound", "- determine whether API library is bound", pl_cmd_isbound, 0},
    {"aplimit", "<n> - set new maximum AP no to scan (returning old)", cmd_aplimit, 1},
    {"start", "- ensure a pellow server is running", pl_cmd_start, 0},
    {"stop", "- release pellow server", pl_cmd_stop, 0},
    {"sync", "- check client requests and server responses in sync", cmd_sync, 0},
    {"timeout", "<ms> - set RPC timeout in milliseconds, return last", cmd_timeout, 1},
    {"rpc", "<data> <a4> <a3> <a2> <a1> <a0> <op> - return result of RPC", cmd_rpc, 7},
    {"packets", "<bool> - enable or disable packet display", cmd_packets, 1},
    {"calls", "<bool> - enable or disable API invocation trace", cmd_calls, 1},
};
const command_row TRAILING_COMMANDS[] = {
    {"donothing", "- send empty request and expect a reply", cmd_donothing, 0},
    {"pingtest", "<n> - time <n> server empty command executions", cmd_pingtest, 1},
    {"exit", "- request that server terminates", cmd_exit, 0},
};

}  // namespace

void pl_resync_report()
{
    int rc = resync_test(std::rand() % RESYNC_RANGE);
    switch (rc) {
    case 0:
        std::fprintf(stderr, "%s: server test OK - previous response lost\n", CODEID);
        break;
    case SERVER_NOSYNC:
        std::fprintf(stderr, "%s: server test OK - previous response lost, responses out of sync\n", CODEID);
        break;
    case SERVER_TIMEOUT:
        std::fprintf(stderr, "%s: server sync request timed out too\n", CODEID);
        break;
    default:
        std::fprintf(stderr, "%s: server responsive again but gives error %d\n", CODEID, rc);
        break;
    }
}

int rpc_call_payload(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len,
                     const void* payload, rpc_results_t* results, mox_value_t** bytes, mox_value_t** text)
{
    int status = rpc_call(op, timeout_ms, args, payload_len, payload, results, RPC_PAYLOAD_MAX, nullptr, nullptr);
    if (status == SERVER_TIMEOUT) {
        pl_resync_report();
        return status;
    }
    if (status != 0)
        return status;
    std::size_t len = 0;
    const std::uint8_t* p = rpc_reply_payload(&len);
    if (bytes)
        *bytes = mox_string_new(p, len);
    if (text) {
        const void* nul = std::memchr(p, 0, len);
        std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : len;
        *text = mox_string_new(p, n);
    }
    return 0;
}

int rpc_call_resync(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len,
                    const void* payload, rpc_results_t* results, mox_value_t** text)
{
    return rpc_call_payload(op, timeout_ms, args, payload_len, payload, results, nullptr, text);
}

void pl_dir_register(mox_state_t* state, const char* name, bool commandline)
{
    mox_dir_t* root = mox_state_root(state);
    // 1. The directory, which is also the module's error record.
    mox_dir_t* dir = errdir_bind(pl_errdir(), root, name, status_text);
    if (dir)
        mox_add_fn(dir, "lasterrclr", "- clear lasterr error variables", cmd_lasterrclr, 0);
    // 2. The client.
    rpc_client_init();
    if (!dir)
        return;
    // 3. The trace backend.
    hollinserv_register(state);
    // 4. cliarg.commandline.
    g_pl.commandline = commandline ? 1 : 0;
    mox_fielddir_init(&g_pl.cliarg_fields);
    if (mox_fielddir_add(&g_pl.cliarg_fields, 1, "commandline", set_commandline, get_commandline)) {
        g_pl.cliarg = mox_fielddir_new(&g_pl.cliarg_fields, 0, &g_pl.commandline);
        if (g_pl.cliarg)
            mox_add_dir(dir, "cliarg", g_pl.cliarg);
        g_pl.pl = dir;
    }
    g_pl.cliarg_made = true;
    // 5. The tables.
    if (mox_dir_t* op = make_op_dir())
        mox_add_dir(dir, "op", op);
    if (mox_dir_t* err = make_err_vector())
        mox_dir_set(dir, "err", mox_dir_value(err));
    // 6. The commands.
    for (const command_row& c : COMMANDS)
        mox_add_fn_data(dir, c.name, c.help, guarded_command, c.arity, reinterpret_cast<intptr_t>(&c));
    pl_requests_register(dir);
    for (const command_row& c : TRAILING_COMMANDS)
        mox_add_fn_data(dir, c.name, c.help, guarded_command, c.arity, reinterpret_cast<intptr_t>(&c));
}

int pl_ap_limit() { return g_pl.ap_limit; }

void pl_dir_cleanup(mox_state_t* state)
{
    rpc_disconnect();
    pl_server_release(state);
    if (g_pl.cliarg_made) {
        // The field directory lives off the heap: take it out of `pl` before it goes.
        if (g_pl.cliarg) {
            if (g_pl.pl && mox_dir_get(g_pl.pl, "cliarg") == mox_dir_value(g_pl.cliarg))
                mox_dir_set(g_pl.pl, "cliarg", &mox_null);
            mox_fielddir_free(g_pl.cliarg);
            g_pl.cliarg = nullptr;
        }
        mox_fielddir_clear(&g_pl.cliarg_fields);
        g_pl.cliarg_made = false;
    }
}

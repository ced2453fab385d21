// The probe-server request commands of `pl`: one table row per command (name, arguments,
// help, operation, how the arguments fill the request words, how the reply is decoded),
// one generic body for the rows, and their own bodies for the few commands whose
// arguments are not plain numbers. Every count and length a reply carries (r3 of DAP_Info,
// r5 of the trace and transfer replies, r1 of the enumeration) is held against the bytes
// that arrived before anything is copied.
#include "pltool_exe/pl_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "pltool_exe/pl_common.h"
#include "pltool_exe/pl_dir.h"

namespace {

// ---- argument kinds ---------------------------------------------------------------------

bool is_int(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int); }
bool is_nul(mox_value_t* v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool is_string(mox_value_t* v) { return v && mox_is_type(v, &mox_type_string); }
bool is_bool(mox_value_t* v) { return v == mox_true || v == mox_false_value; }

mox_dir_t* dir_of(mox_value_t* v)
{
    mox_dir_t* d = nullptr;
    if (v && mox_is_type(v, &mox_type_dir) && mox_env_of(v, &d))
        return d;
    return nullptr;
}

// The trace statuses that still carry result words and data.
bool is_trace_status(int status)
{
    return status >= static_cast<int>(TRACE_INACTIVE) && status <= static_cast<int>(TRACE_BUFFER_OVERRUN);
}

mox_value_t* int_value(std::int64_t n) { return mox_or_null(mox_int_new(n)); }

// ---- the table --------------------------------------------------------------------------

// How one argument becomes a request word.
enum word_kind : std::uint8_t {
    W_NONE,   // no argument in this place
    W_U32,    // an int through the range check
    W_BOOL,   // exactly TRUE or FALSE, sent as 1 or 0
    W_LOW8,   // the low 8 bits, not range-checked
    W_LOW16,  // the low 16 bits, not range-checked
    W_RAW,    // the low 32 bits, not range-checked
};

struct arg_word {
    std::uint8_t word;  // 1-5
    word_kind kind;
};

// What a command gives when there is no server connection (a failed request gives FALSE
// for the commands that only act and NULL for the others).
enum fail_kind : std::uint8_t { FAIL_NULL, FAIL_FALSE };

struct request_row {
    const char* name;
    int arity;
    const char* help;
    std::uint32_t op;
    arg_word args[4];
    int w2;  // a fixed second word (the DAP_Info id), or -1
    pl_reply_kind reply;
    std::int64_t param;   // result word, expected DAP_Info length
    std::uint32_t mask;   // applied to a result word
    std::size_t capacity; // reply payload bytes taken
    fail_kind fail;
    mox_fn_cb body;       // a command with its own body, or null for the generic one
};

constexpr std::uint32_t ALL = 0xFFFFFFFFu;
constexpr std::size_t FULL = RPC_PAYLOAD_MAX;
constexpr std::size_t TRANSFER_PAYLOAD_MAX = 4096;
constexpr std::uint32_t SWV_DATA_MAX = RPC_PAYLOAD_MAX - 4;
constexpr std::uint32_t REPEAT_WRITE_MAX = RPC_PAYLOAD_MAX / 4;
constexpr std::size_t SERIAL_CHARS_MAX = 128;

const request_row* row_of(mox_value_t* self)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    return reinterpret_cast<const request_row*>(fn->data);
}

mox_value_t* fail_value(const request_row& r) { return r.fail == FAIL_FALSE ? mox_false_value : &mox_null; }

// Makes the request, records its status and decodes the reply.
mox_value_t* request_and_decode(const request_row& r, int timeout_ms, const int words[5], std::size_t payload_len,
                                const void* payload, std::int64_t param, int* status_out = nullptr,
                                rpc_results_t* results_out = nullptr)
{
    rpc_results_t results{};
    int status = rpc_call(r.op, timeout_ms, words, payload_len, payload, &results, r.capacity, nullptr, nullptr);
    if (status == SERVER_TIMEOUT)
        pl_resync_report();
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    bool replied = status == 0 || is_trace_status(status);
    if (replied) {
        // The trace statuses still carry their result words and data.
        const rpc_reply_t* reply = rpc_reply_buffer();
        results.r[0] = reply->result1;
        results.r[1] = reply->result2;
        results.r[2] = reply->result3;
        results.r[3] = reply->result4;
        results.r[4] = reply->result5;
        data = rpc_reply_payload(&len);
    }
    pl_set_status(status);
    if (status_out)
        *status_out = status;
    if (results_out)
        *results_out = results;
    if (!replied)
        return r.reply == PL_REPLY_BOOL ? mox_false_value : &mox_null;
    mox_value_t* v = pl_decode_reply(r.reply, param, status, &results, data, len);
    if (r.reply == PL_REPLY_WORD && v != &mox_null)
        v = int_value(mox_int_value(v) & r.mask);
    return v;
}

// The body of every plain row: check the arguments, the socket, fill the words, request.
mox_value_t* cmd_request(mox_value_t* self, mox_state_t* st)
{
    const request_row& r = *row_of(self);
    mox_value_t* args[4] = {};
    for (int i = 0; i < r.arity; ++i) {
        args[i] = mox_arg(st, i + 1);
        bool ok = r.args[i].kind == W_BOOL ? is_bool(args[i]) : is_int(args[i]);
        if (!ok) {
            mox_report_syntax(st, self);
            return &mox_null;
        }
    }
    if (!pl_require_server(st))
        return fail_value(r);
    int words[5] = {0, 0, 0, 0, 0};
    if (r.w2 >= 0)
        words[1] = r.w2;
    std::int64_t param = r.param;
    for (int i = 0; i < r.arity; ++i) {
        std::uint32_t w = 0;
        switch (r.args[i].kind) {
        case W_U32:
            w = pl_arg_u32(st, args[i], i + 1);
            break;
        case W_BOOL:
            w = args[i] == mox_true ? 1 : 0;
            break;
        case W_LOW8:
            w = static_cast<std::uint32_t>(mox_int_value(args[i])) & 0xFF;
            break;
        case W_LOW16:
            w = static_cast<std::uint32_t>(mox_int_value(args[i])) & 0xFFFF;
            break;
        case W_RAW:
        default:
            w = static_cast<std::uint32_t>(mox_int_value(args[i]));
            break;
        }
        words[r.args[i].word - 1] = static_cast<int>(w);
    }
    if (r.reply == PL_REPLY_SWV_DATA) {
        // The data follow a 4-byte head in one payload: never ask for more than fits.
        std::uint32_t& max = reinterpret_cast<std::uint32_t&>(words[4]);
        if (static_cast<std::uint64_t>(max) + 4 > RPC_PAYLOAD_MAX)
            max = SWV_DATA_MAX;
        param = max;
        std::memset(rpc_reply_buffer()->payload, 0xAA, max);
    } else if (r.reply == PL_REPLY_SWV_STREAM) {
        param = static_cast<std::uint32_t>(words[3]);
    }
    return request_and_decode(r, -1, words, 0, nullptr, param);
}

// `probefindserial`: the serial as wide characters with their terminating 0.
mox_value_t* cmd_probefindserial(mox_value_t* self, mox_state_t* st)
{
    const request_row& r = *row_of(self);
    mox_value_t* v = mox_arg(st, 1);
    if (!is_string(v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!pl_require_server(st))
        return &mox_null;
    const char* text = nullptr;
    std::size_t len = 0;
    mox_string_text(v, &text, &len);
    std::string serial(text, strnlen(text, len));
    wchar_t wide[SERIAL_CHARS_MAX + 1] = {};
    std::mbstate_t mb{};
    const char* src = serial.c_str();
    std::size_t n = std::mbsrtowcs(wide, &src, SERIAL_CHARS_MAX, &mb);
    if (n == static_cast<std::size_t>(-1)) {
        pl_error("serial number '%s' can not be converted into wide characters", serial.c_str());
        return &mox_null;
    }
    std::uint32_t payload[SERIAL_CHARS_MAX + 1] = {};
    for (std::size_t i = 0; i < n; ++i)
        payload[i] = static_cast<std::uint32_t>(wide[i]);
    const int words[5] = {0, 0, 0, 0, 0};
    return request_and_decode(r, -1, words, 4 * (n + 1), payload, r.param);
}

// `repeatwritedpap`: the words of a vector as the payload. More words than one payload
// holds are refused before anything is sent.
mox_value_t* cmd_repeatwritedpap(mox_value_t* self, mox_state_t* st)
{
    const request_row& r = *row_of(self);
    mox_value_t* a[4];
    for (int i = 0; i < 4; ++i)
        a[i] = mox_arg(st, i + 1);
    mox_dir_t* vec = dir_of(a[3]);
    if (!is_int(a[0]) || !is_int(a[1]) || !is_int(a[2]) || !vec) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!pl_require_server(st))
        return mox_false_value;
    int count = mox_dir_count(vec);
    if (count < 0)
        count = 0;
    if (static_cast<std::uint32_t>(count) > REPEAT_WRITE_MAX) {
        pl_set_status(STATUS_API_INVALID_BUFFER_SIZE);
        return mox_false_value;
    }
    std::vector<std::uint32_t> data;
    try {
        data.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        pl_error("no memory for %u operation writes", static_cast<unsigned>(count));
        mox_report_count(st, "no memory for %u operation writes\n", static_cast<unsigned>(count));
        return mox_false_value;
    }
    for (int i = 0; i < count; ++i) {
        mox_value_t* e = mox_dir_get_index(vec, i);
        if (!is_int(e))
            return mox_false_value;
        data[static_cast<std::size_t>(i)] = pl_arg_u32(st, e, 4);
    }
    int words[5] = {0, 0, 0, 0, 0};
    words[0] = static_cast<int>(pl_arg_u32(st, a[0], 1));
    words[1] = static_cast<int>(pl_arg_u32(st, a[1], 2));
    words[2] = count;
    words[3] = static_cast<int>(pl_arg_u32(st, a[2], 3));
    return request_and_decode(r, -1, words, 4 * data.size(), data.data(), r.param);
}

// A text argument up to its first NUL.
std::string text_of(mox_value_t* v)
{
    const char* text = nullptr;
    std::size_t len = 0;
    if (is_string(v))
        mox_string_text(v, &text, &len);
    else if (v && mox_is_type(v, &mox_type_code))
        mox_code_text(v, &text, &len);
    if (!text)
        return std::string();
    return std::string(text, strnlen(text, len));
}

// The two server-script commands; `file_variant` names the script file directly, the
// text variant writes its text to a private temporary file first.
mox_value_t* run_script(mox_value_t* self, mox_state_t* st, bool file_variant)
{
    const request_row& r = *row_of(self);
    mox_value_t* timeout = mox_arg(st, 1);
    mox_value_t* infile = mox_arg(st, 2);
    mox_value_t* env = mox_arg(st, 3);
    mox_value_t* script = mox_arg(st, 4);
    mox_dir_t* env_dir = dir_of(env);
    bool ok = (is_nul(timeout) || is_int(timeout)) && (is_nul(infile) || is_string(infile)) &&
              (is_nul(env) || env_dir) &&
              (is_nul(script) || is_string(script) || (script && mox_is_type(script, &mox_type_code)));
    if (!ok) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!pl_require_server(st))
        return &mox_null;
    int timeout_ms = is_int(timeout) ? pl_arg_ms(st, timeout, 1) : -1;
    std::string input = text_of(infile);
    std::string name = text_of(script);
    char temp[1024] = "";
    bool made = false;
    if (!file_variant && !is_nul(script)) {
        make_script_file(temp, sizeof temp, name.c_str());
        made = temp[0] != '\0';
        name = temp;
    }
    std::string payload;
    try {
        payload.reserve(input.size() + name.size() + 2);
        payload.append(input).push_back('\0');
        payload.append(name).push_back('\0');
    } catch (const std::bad_alloc&) {
        if (made)
            remove_script_file(temp);
        pl_error("no memory for operation string arguments");
        mox_report_count(st, "no memory for operation string arguments\n");
        return &mox_null;
    }
    display_script_file(name.c_str());
    static const char* const VARS[4] = {"a", "b", "c", "d"};
    int words[5] = {0, 0, 0, 0, 0};
    if (env_dir)
        for (int i = 0; i < 4; ++i) {
            mox_value_t* v = mox_dir_get(env_dir, VARS[i]);
            if (is_int(v))
                words[i] = static_cast<int>(pl_arg_u32(st, v, 3));
        }
    int status = 0;
    rpc_results_t results{};
    mox_value_t* out = request_and_decode(r, timeout_ms, words, payload.size(), payload.data(), r.param, &status,
                                          &results);
    if (status == 0 && env_dir)
        for (int i = 0; i < 4; ++i)
            mox_dir_set(env_dir, VARS[i], int_value(results.r[i]));
    if (made)
        remove_script_file(temp);
    return out;
}

mox_value_t* cmd_scriptload(mox_value_t* self, mox_state_t* st) { return run_script(self, st, true); }
mox_value_t* cmd_scriptrun(mox_value_t* self, mox_state_t* st) { return run_script(self, st, false); }

// Argument layouts.
#define A1(k1) {{1, k1}, {}, {}, {}}
#define PROBE A1(W_U32)
#define PROBE_W2(k2) {{1, W_U32}, {2, k2}, {}, {}}
#define PROBE_W4(k4) {{1, W_U32}, {4, k4}, {}, {}}
#define P_C_W3(k3) {{1, W_U32}, {2, W_U32}, {3, k3}, {}}
#define P_C_W3_W4(k4) {{1, W_U32}, {2, W_U32}, {3, W_U32}, {4, k4}}

#define INFO(name, help, id, kind, expected) \
    {name, 1, help, RPC_PROBEINFO, PROBE, id, kind, expected, ALL, FULL, FAIL_NULL, nullptr}

const request_row REQUESTS[] = {
    {"probeenumerate", 0, "- return a list of available probes", RPC_PROBEENUMERATE, {}, -1, PL_REPLY_ENUMERATION,
     0, ALL, FULL, FAIL_NULL, nullptr},
    {"probefindfirst", 0, "- return first available probe", RPC_PROBEFINDFIRST, {}, -1, PL_REPLY_WORD, 1, ALL, FULL,
     FAIL_NULL, nullptr},
    {"probefindserial", 1, "<serial> - return probe with given serial string", RPC_FINDPROBEINDEXBYSERIAL, {}, -1,
     PL_REPLY_WORD, 1, ALL, FULL, FAIL_NULL, cmd_probefindserial},
    {"probedescription", 1, "<probe> - return text describing probe", RPC_PROBEDESCRIPTION, PROBE, -1, PL_REPLY_TEXT,
     0, ALL, FULL, FAIL_NULL, nullptr},
    INFO("probe_vendor", "<probe> - return probe vendor", 1, PL_REPLY_INFO_STRING, 0),
    INFO("probe_product", "<probe> - return probe product ID", 2, PL_REPLY_INFO_STRING, 0),
    INFO("probe_serial", "<probe> - return probe serial no.", 3, PL_REPLY_INFO_STRING, 0),
    INFO("probe_firmware", "<probe> - return CMSIS-DAP protocol version", 4, PL_REPLY_INFO_STRING, 0),
    INFO("probe_product_firmware", "<probe> - return probe firmware version", 9, PL_REPLY_INFO_STRING, 0),
    INFO("target_vendor", "<probe> - return target vendor", 5, PL_REPLY_INFO_STRING, 0),
    INFO("target_name", "<probe> - return target name", 6, PL_REPLY_INFO_STRING, 0),
    INFO("board_vendor", "<probe> - return board vendor", 7, PL_REPLY_INFO_STRING, 0),
    INFO("board_name", "<probe> - return board name", 8, PL_REPLY_INFO_STRING, 0),
    INFO("capabilities", "<probe> - return probe capability bitmap", 240, PL_REPLY_INFO_CAPS, 0),
    INFO("timerinfo", "<probe> - return probe timer clock", 241, PL_REPLY_INFO_FIXED, 6),
    INFO("management", "<probe> - return probe management parameters", 242, PL_REPLY_INFO_PAIR, 6),
    INFO("uart_rx_bufsize", "<probe> - return size of UART receive buffer", 251, PL_REPLY_INFO_FIXED, 6),
    INFO("uart_tx_bufsize", "<probe> - return size of UART transmit buffer", 252, PL_REPLY_INFO_FIXED, 6),
    INFO("swo_bufsize", "<probe> - return size of any SWO buffer", 253, PL_REPLY_INFO_FIXED, 6),
    INFO("pkt_maxcount", "<probe> - return max number of probe packets", 254, PL_REPLY_INFO_FIXED, 3),
    INFO("pkt_maxsize", "<probe> - return max size of a probe packet", 255, PL_REPLY_INFO_FIXED, 4),
    {"probereaddiagnostics", 1, "<probe> - return probe diagnostic text", RPC_PROBEREADDIAGNOSTICS, PROBE, -1,
     PL_REPLY_TEXT, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"getwireprotocol", 1, "<probe> - return wire protocol (0=none, 1=jtag, 2=swd) connected", RPC_GETWIREPROTOCOL,
     PROBE, -1, PL_REPLY_WORD, 2, ALL, FULL, FAIL_NULL, nullptr},
    {"wireswdconnect", 4, "<probe> <SWJ?> <SWV?> <baud> - connect to DAP over SWD returning TAP",
     RPC_WIRESWDCONNECT, {{1, W_U32}, {2, W_BOOL}, {3, W_BOOL}, {4, W_U32}}, -1, PL_REPLY_WORD, 1, ALL, FULL,
     FAIL_NULL, nullptr},
    {"wirejtagconnect", 2, "<probe> <SWJ?> - connect to DAP over JTAG returning success", RPC_WIREJTAGCONNECT,
     PROBE_W2(W_BOOL), -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"wiresetspeed", 2, "<probe> <hz> - set probe's wire speed", RPC_WIRESETSPEED, PROBE_W2(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"wiregetspeed", 1, "<probe> - return probe's wire speed in Hz", RPC_WIREGETSPEED, PROBE, -1, PL_REPLY_WORD, 1,
     ALL, FULL, FAIL_NULL, nullptr},
    {"wiretimedreset", 2, "<probe> <ms> - set wire reset to <ms>", RPC_WIRETIMEDRESET, PROBE_W2(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"lockserver", 2, "<probe> <core> - lock server for atomic access", RPC_LOCKSERVER, PROBE_W2(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"unlockserver", 2, "<probe> <core> - unlock server to release atomic access", RPC_UNLOCKSERVER,
     PROBE_W2(W_U32), -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"setprobeindex", 1, "<probe> - set default probe index", RPC_SETPROBEINDEX, PROBE, -1, PL_REPLY_BOOL, 0, ALL,
     FULL, FAIL_FALSE, nullptr},
    {"setcoreindex", 1, "<core> - set default core index", RPC_SETCOREINDEX, PROBE, -1, PL_REPLY_BOOL, 0, ALL, FULL,
     FAIL_FALSE, nullptr},
    {"tapreadidcode", 2, "<probe> <tap> - read Test Access Point's debug ID code", RPC_TAPREADIDCODE,
     PROBE_W2(W_LOW8), -1, PL_REPLY_WORD, 3, ALL, FULL, FAIL_NULL, nullptr},
    {"clearerrors", 2, "<probe> <core> - clear bus errors give status <before, after>", RPC_CLEARERRORS,
     PROBE_W2(W_U32), -1, PL_REPLY_PAIR34, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"probecoreconnect", 4, "<pri> <bufsz> <probe> <core> - connect to a core", RPC_PROBECORECONNECT,
     {{3, W_U32}, {4, W_U32}, {1, W_U32}, {2, W_U32}}, -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"probecoredisconnect", 0, "- disconnect from a probe's core", RPC_PROBECOREDISCONNECT, {}, -1, PL_REPLY_BOOL, 0,
     ALL, FULL, FAIL_FALSE, nullptr},
    {"swv_transport", 2, "<probe> <transport> - set SWO transport (0=off, 1=SWV)", RPC_SWV_TRANSPORT,
     PROBE_W4(W_LOW8), -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"swv_mode", 2, "<probe> <mode> - set SWO mode (0=off, 1=UART, 2=Mchr)", RPC_SWV_MODE, PROBE_W4(W_LOW8), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"swv_baudrate", 2, "<probe> <baud> - set SWO baudrate returning value actually set", RPC_SWV_BAUDRATE,
     PROBE_W4(W_U32), -1, PL_REPLY_WORD, 4, ALL, FULL, FAIL_NULL, nullptr},
    {"swv_control", 2, "<probe> <X-able> - SWO generation X=(0=dis, 1=en)", RPC_SWV_CONTROL, PROBE_W4(W_LOW8), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"swv_status", 1, "<probe> - return <status_bits, byte_count>", RPC_SWV_STATUS, PROBE, -1, PL_REPLY_SWV_STATUS,
     0, ALL, FULL, FAIL_NULL, nullptr},
    {"swv_data", 2, "<probe> <maxbytes> - return <status_bits, data>", RPC_SWV_DATA, {{1, W_U32}, {5, W_U32}}, -1,
     PL_REPLY_SWV_DATA, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"cmdwtrequest", 3, "<probe> <core> <dwtno> - reserve DWT", RPC_CMDWTREQUEST, P_C_W3(W_U32), -1, PL_REPLY_BOOL,
     0, ALL, FULL, FAIL_FALSE, nullptr},
    {"cmdwtrelease", 3, "<probe> <core> <dwtno> - release DWT reservation", RPC_CMDWTRELEASE, P_C_W3(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"cmswvreadstream", 3, "<probe> <core> <maxbytes> - return string of trace data", RPC_CMSWVREADSTREAM,
     {{1, W_U32}, {2, W_U32}, {4, W_U32}}, -1, PL_REPLY_SWV_STREAM, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"cmmemwrite32", 4, "<probe> <core> <addr> <val> - write 32-bit value", RPC_CMMEMWRITE32, P_C_W3_W4(W_RAW), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"cmmemwrite16", 4, "<probe> <core> <addr> <val> - write 16-bit value", RPC_CMMEMWRITE16, P_C_W3_W4(W_LOW16),
     -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"cmmemwrite8", 4, "<probe> <core> <addr> <val> - write 8-bit value", RPC_CMMEMWRITE8, P_C_W3_W4(W_LOW8), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"cmmemread32", 3, "<probe> <core> <addr> - return 32-bit value read", RPC_CMMEMREAD32, P_C_W3(W_U32), -1,
     PL_REPLY_WORD, 4, ALL, FULL, FAIL_NULL, nullptr},
    {"cmmemread16", 3, "<probe> <core> <addr> - return 16-bit value read", RPC_CMMEMREAD16, P_C_W3(W_U32), -1,
     PL_REPLY_WORD, 4, 0xFFFF, FULL, FAIL_NULL, nullptr},
    {"cmmemread8", 3, "<probe> <core> <addr> - return 8-bit value read", RPC_CMMEMREAD8, P_C_W3(W_U32), -1,
     PL_REPLY_WORD, 4, 0xFF, FULL, FAIL_NULL, nullptr},
    {"initapdp", 2, "<probe> <daptap> - initialize AP/DP interface giving AP ID", RPC_INITAPDP, PROBE_W2(W_U32), -1,
     PL_REPLY_WORD, 3, ALL, FULL, FAIL_NULL, nullptr},
    {"readdpap", 3, "<probe> <daptap> <apdp> - read int32 at DP/AP addr", RPC_READDPAP, P_C_W3(W_U32), -1,
     PL_REPLY_WORD, 4, ALL, FULL, FAIL_NULL, nullptr},
    {"writedpap", 4, "<probe> <daptap> <apdp> <n> - write n at DP/AP addr", RPC_WRITEDPAP, P_C_W3_W4(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"qreaddpap", 3, "<probe> <daptap> <apdp> - queue read int32 at DP/AP addr", RPC_QREADDPAP, P_C_W3(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"qwritedpap", 4, "<probe> <daptap> <apdp> <n> - queue write n at DP/AP addr", RPC_QWRITEDPAP,
     P_C_W3_W4(W_U32), -1, PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"getnumreads", 2, "<probe> <daptap> - return no. of queued reads outstanding", RPC_GETNUMREADS,
     PROBE_W2(W_U32), -1, PL_REPLY_WORD, 3, ALL, FULL, FAIL_NULL, nullptr},
    {"getnumwrites", 2, "<probe> <daptap> - return no. of queued writes outstanding", RPC_GETNUMWRITES,
     PROBE_W2(W_U32), -1, PL_REPLY_WORD, 3, ALL, FULL, FAIL_NULL, nullptr},
    {"repeatreaddpap", 4, "<probe> <daptap> <n> <apaddr> - get binary of <n> int32s from DP/AP", RPC_REPEATREADDPAP,
     P_C_W3_W4(W_U32), -1, PL_REPLY_BYTES, 0, ALL, FULL, FAIL_NULL, nullptr},
    {"repeatwritedpap", 4, "<probe> <daptap> <apaddr> <vec> - write int32s to DP/AP", RPC_REPEATWRITEDPAP, {}, -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, cmd_repeatwritedpap},
    {"starttransfers", 3, "<probe> <daptap> <n> - get vect of int32s read (expecting <n>)", RPC_STARTTRANSFERS,
     {{1, W_U32}, {2, W_U32}, {4, W_U32}}, -1, PL_REPLY_TRANSFERS, 0, ALL, TRANSFER_PAYLOAD_MAX, FAIL_NULL,
     nullptr},
    {"canceltransfers", 2, "<probe> <daptap> - cancel submitted transfers", RPC_CANCELTRANSFERS, PROBE_W2(W_U32), -1,
     PL_REPLY_BOOL, 0, ALL, FULL, FAIL_FALSE, nullptr},
    {"scriptloadrunwithvarstostring", 4,
     "<timeout_ms> <infile> <abcd-env> <file>  - execute server file returning output",
     RPC_SCRIPTLOADRUNWITHVARSTOSTRING, {}, -1, PL_REPLY_TEXT, 0, ALL, FULL, FAIL_NULL, cmd_scriptload},
    {"scriptrunwithvarstostring", 4, "<timeout_ms> <infile> <abcd-env> <text>  - execute server text returning output",
     RPC_SCRIPTLOADRUNWITHVARSTOSTRING, {}, -1, PL_REPLY_TEXT, 0, ALL, FULL, FAIL_NULL, cmd_scriptrun},
};
static_assert(sizeof REQUESTS / sizeof REQUESTS[0] == 64, "64 request commands");

#undef INFO
#undef A1
#undef PROBE
#undef PROBE_W2
#undef PROBE_W4
#undef P_C_W3
#undef P_C_W3_W4

// ---- decoders ---------------------------------------------------------------------------

std::uint64_t little_endian(const std::uint8_t* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

// The information bytes of a DAP_Info reply (r3 - 2 of them at offset 2) when the payload
// holds them all; otherwise the expected/received report and false.
bool info_bytes(std::uint32_t r3, std::size_t len, std::size_t* count)
{
    if (r3 > len) {
        pl_error("probe info request - expected %d bytes but %d received\n", static_cast<int>(r3),
                 static_cast<int>(len));
        return false;
    }
    *count = r3 >= 2 ? r3 - 2 : 0;
    return true;
}

mox_value_t* info_string(std::uint32_t r3, const std::uint8_t* p, std::size_t len)
{
    if (r3 <= 1) {
        pl_error("probe info request - did not return leading length byte (%d header bytes returned)\n",
                 static_cast<int>(r3));
        return &mox_null;
    }
    std::size_t n = 0;
    if (!info_bytes(r3, len, &n))
        return &mox_null;
    // CMSIS-DAP counts the string's terminating NUL in its length: the string ends there.
    const char* s = reinterpret_cast<const char*>(p + 2);
    return mox_or_null(mox_string_new(s, strnlen(s, n)));
}

mox_value_t* info_capabilities(std::uint32_t r3, const std::uint8_t* p, std::size_t len)
{
    if (r3 <= 1) {
        pl_error("probe info request - did not return leading length byte\n");
        return &mox_null;
    }
    if (r3 > 10) {
        pl_error("probe info request - integer value >8 bytes (%d) received\n", 0);
        return &mox_null;
    }
    std::size_t n = 0;
    if (!info_bytes(r3, len, &n))
        return &mox_null;
    return int_value(static_cast<std::int64_t>(little_endian(p + 2, n)));
}

// A fixed-size kind: the value, or NULL with the report.
bool info_fixed(std::uint32_t r3, std::uint32_t expected, const std::uint8_t* p, std::size_t len,
                std::uint64_t* value)
{
    if (r3 == 0) {
        pl_error("probe info request - did not return leading length byte\n");
        return false;
    }
    if (r3 != expected) {
        if (r3 < 10)
            pl_error("probe info request - expected %d bytes but %d received\n", static_cast<int>(expected),
                     static_cast<int>(r3));
        else
            pl_error("probe info request - integer value >8 bytes (%d) received\n", static_cast<int>(expected - 2));
        return false;
    }
    std::size_t n = 0;
    if (!info_bytes(r3, len, &n))
        return false;
    *value = little_endian(p + 2, n);
    return true;
}

mox_dir_t* pair(mox_value_t* a, mox_value_t* b)
{
    mox_dir_t* vec = mox_vector_new();
    if (!vec)
        return nullptr;
    mox_dir_set_index(vec, 0, a);
    mox_dir_set_index(vec, 1, b);
    return vec;
}

mox_value_t* pair_value(mox_value_t* a, mox_value_t* b)
{
    mox_dir_t* vec = pair(a, b);
    return vec ? mox_dir_value(vec) : &mox_null;
}

// A wide text of at most `max` characters as a string (NULL when it has no multibyte form).
mox_value_t* wide_string(const std::uint32_t* w, int max)
{
    wchar_t text[128];
    int n = 0;
    while (n < max && n < 128 && w[n] != 0) {
        text[n] = static_cast<wchar_t>(w[n]);
        ++n;
    }
    return mox_or_null(mox_string_new_wide(text, n));
}

void add_record(void* user, std::uint16_t vid, std::uint16_t pid, std::uint16_t usage_page,
                std::int32_t interface_number, const std::uint32_t* manufacturer, const std::uint32_t* description,
                const std::uint32_t* serial, const char* path, std::uint32_t loc_id, std::uint32_t probe_index,
                std::uint32_t probe_type)
{
    auto* vec = static_cast<mox_dir_t*>(user);
    mox_dir_t* d = mox_dir_new();
    if (!d)
        return;
    mox_dir_set(d, "VID", int_value(vid));
    mox_dir_set(d, "PID", int_value(pid));
    mox_dir_set(d, "usage_page", int_value(usage_page));
    mox_dir_set(d, "interface_number", int_value(interface_number));
    mox_dir_set(d, "Manufacturer", wide_string(manufacturer, 128));
    mox_dir_set(d, "Descriptor", wide_string(description, 128));
    mox_dir_set(d, "SerialNumber", wide_string(serial, 128));
    mox_dir_set(d, "Path", mox_or_null(mox_string_new(path, std::strlen(path))));
    mox_dir_set(d, "LocID", int_value(loc_id));
    mox_dir_set(d, "ProbeIndex", int_value(probe_index));
    mox_dir_set(d, "ProbeType", int_value(probe_type));
    mox_dir_set_index(vec, mox_dir_count(vec), mox_dir_value(d));
}

}  // namespace

mox_value_t* pl_decode_reply(pl_reply_kind kind, std::int64_t param, int status, const rpc_results_t* results,
                             const std::uint8_t* payload, std::size_t len)
{
    static const std::uint8_t NONE[1] = {0};
    if (!payload)
        payload = NONE, len = 0;
    const std::uint32_t* r = results->r;
    if (status != 0 && !((kind == PL_REPLY_SWV_STATUS || kind == PL_REPLY_SWV_DATA) && is_trace_status(status)))
        return kind == PL_REPLY_BOOL ? mox_false_value : &mox_null;
    switch (kind) {
    case PL_REPLY_BOOL:
        return mox_true;
    case PL_REPLY_WORD:
        if (param < 1 || param > 5)
            return &mox_null;
        return int_value(r[param - 1]);
    case PL_REPLY_PAIR34:
        return pair_value(int_value(r[2]), int_value(r[3]));
    case PL_REPLY_TEXT: {
        const char* s = reinterpret_cast<const char*>(payload);
        return mox_or_null(mox_string_new(s, strnlen(s, len)));
    }
    case PL_REPLY_BYTES:
        return mox_or_null(mox_string_new(payload, len));
    case PL_REPLY_ENUMERATION: {
        mox_dir_t* vec = mox_vector_new();
        if (!vec)
            return &mox_null;
        probe_records_walk(payload, len, r[0], add_record, vec);
        return mox_dir_value(vec);
    }
    case PL_REPLY_INFO_STRING:
        return info_string(r[2], payload, len);
    case PL_REPLY_INFO_CAPS:
        return info_capabilities(r[2], payload, len);
    case PL_REPLY_INFO_FIXED: {
        std::uint64_t v = 0;
        if (!info_fixed(r[2], static_cast<std::uint32_t>(param), payload, len, &v))
            return &mox_null;
        return int_value(static_cast<std::int64_t>(v));
    }
    case PL_REPLY_INFO_PAIR: {
        std::uint64_t v = 0;
        if (!info_fixed(r[2], static_cast<std::uint32_t>(param), payload, len, &v))
            return &mox_null;
        return pair_value(int_value(v & 0xFFFF), int_value((v >> 16) & 0xFFFF));
    }
    case PL_REPLY_SWV_STATUS:
        return pair_value(int_value(r[3]), status == 0 ? int_value(r[4]) : &mox_null);
    case PL_REPLY_SWV_DATA: {
        // The claimed count, but never more than arrived behind the 4-byte head nor more
        // than was asked for.
        std::size_t count = r[4] & 0xFFFF;
        std::size_t avail = len > 4 ? len - 4 : 0;
        if (count > avail)
            count = avail;
        if (param >= 0 && count > static_cast<std::uint64_t>(param))
            count = static_cast<std::size_t>(param);
        mox_value_t* data = mox_or_null(mox_string_new(payload + (count ? 4 : 0), count));
        return pair_value(int_value(r[3] & 0xFF), data);
    }
    case PL_REPLY_SWV_STREAM: {
        if (len < r[4]) {
            pl_error("cmsswvreadstream returned %d bytes of data but claimed more (%d)\n", static_cast<int>(len),
                     static_cast<int>(r[4]));
            return &mox_null;
        }
        if (param >= 0 && len > static_cast<std::uint64_t>(param))
            pl_error("cmsswvreadstream returned %d bytes of data after requesting only (%d)\n",
                     static_cast<int>(len), static_cast<int>(param));
        return mox_or_null(mox_string_new(payload, r[4]));
    }
    case PL_REPLY_TRANSFERS: {
        mox_dir_t* vec = mox_vector_new();
        if (!vec)
            return &mox_null;
        std::size_t words = std::min<std::size_t>(r[4], len / 4);
        for (std::size_t i = 0; i < words; ++i) {
            std::uint32_t w;
            std::memcpy(&w, payload + 4 * i, 4);
            mox_dir_set_index(vec, static_cast<int>(i), int_value(w));
        }
        return mox_dir_value(vec);
    }
    }
    return &mox_null;
}

namespace {
// Every request row runs through this: its body, then a signal the wait met is handled.
mox_value_t* guarded_request(mox_value_t* self, mox_state_t* st)
{
    const request_row& r = *row_of(self);
    return pl_command_end(st, (r.body ? r.body : cmd_request)(self, st));
}
}  // namespace

void pl_requests_register(mox_dir_t* dir)
{
    for (const request_row& r : REQUESTS)
        mox_add_fn_data(dir, r.name, r.help, guarded_request, r.arity, reinterpret_cast<intptr_t>(&r));
}

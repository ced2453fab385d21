// The `hid` directory: binding, enumeration, opening and closing connections, their
// strings and report size, and `rpc`, which sends a request and returns the reply (back to
// back n+1 times when a repeat count is set, so that a script can measure the rate).
#include "pltool_exe/hid_dir.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "pltool_exe/cmd_table.h"
#include "pltool_exe/hid_pool.h"

namespace {

const char CODEID[] = "pltool";
constexpr int STRING_MAX = 512;

struct hid_module_state {
    int timeout_ms = 1000;
    int repeat = 0;
};
hid_module_state g_hid;

mox_value_t *wide_value(const wchar_t *w)
{
    if (!w)
        return &mox_null;
    return mox_or_null(mox_string_new_wide(w, static_cast<int>(std::wcslen(w))));
}

// A string argument as a NUL-terminated text (null when it holds a NUL byte).
bool string_arg(mox_value_t *v, char *buf, size_t size)
{
    const char *text = nullptr;
    size_t len = 0;
    if (!mox_string_text(v, &text, &len) || len >= size || std::memchr(text, 0, len))
        return false;
    std::memcpy(buf, text, len);
    buf[len] = 0;
    return true;
}

// The open connection of an int argument; reports the unknown handle.
hid_conn_t *conn_arg(mox_state_t *st, mox_value_t *v)
{
    int64_t h = mox_int_value(v);
    hid_conn_t *c = (h > 0 && h <= 0xFFFFFFFFLL) ? hid_conn_find(static_cast<uint32_t>(h)) : nullptr;
    if (!c)
        mox_report(st, "handle (%lld) does not identify an open USB HID connection\n", static_cast<long long>(h));
    return c;
}

void report_if_full(mox_state_t *st, uint32_t handle, bool was_full)
{
    if (handle == 0 && was_full)
        mox_report(st, "%s\n", HID_POOL_FULL);
}

// ---- the table ----------------------------------------------------------------------------

struct command_row;

// One call of a row whose arguments have their shape; `conn` is the connection of the
// handle in argument 1 for the rows that name one.
struct hid_call {
    mox_state_t *st;
    const command_row &row;
    hid_conn_t *conn;
    mox_value_t *self;  // the command, for its syntax report
    mox_value_t *arg(int i) const { return mox_arg(st, i); }
};

typedef mox_value_t *(*hid_body)(const hid_call &);

enum hid_needs : uint8_t {
    NEEDS_NOTHING,  // the body binds (or unbinds) the library itself
    NEEDS_LIBRARY,  // the library bound
    NEEDS_CONN,     // the library bound and argument 1 an open connection's handle
};

struct command_row {
    const char *name;
    const char *help;
    int arity;
    const char *shape;
    hid_needs needs;
    hid_body body;
    intptr_t data;
};

// Every command: argument shapes (a syntax report), the library, the connection.
mox_value_t *run_row(mox_value_t *self, mox_state_t *st)
{
    const command_row &row = cmd_row<command_row>(self);
    if (!cmd_args_check(self, st, row.shape))
        return &mox_null;
    if (row.needs != NEEDS_NOTHING && !hid_lib_bind(st))
        return &mox_null;
    hid_conn_t *conn = nullptr;
    if (row.needs == NEEDS_CONN && !(conn = conn_arg(st, mox_arg(st, 1))))
        return &mox_null;
    return row.body(hid_call{st, row, conn, self});
}

// ---- commands -----------------------------------------------------------------------------

mox_value_t *cmd_bind(const hid_call &c) { return cmd_bool(hid_lib_bind(c.st)); }

mox_value_t *cmd_rebind(const hid_call &c)
{
    hid_lib_unbind(c.st);
    return cmd_bool(hid_lib_bind(c.st));
}

mox_value_t *cmd_enum(const hid_call &c)
{
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    hid_device_info *list = hid_enumerate(static_cast<unsigned short>(mox_int_value(c.arg(1))),
                                          static_cast<unsigned short>(mox_int_value(c.arg(2))));
    int i = 0;
    for (hid_device_info *e = list; e; e = e->next) {
        mox_dir_t *d = mox_dir_new();
        if (!d)
            break;
        uint16_t page = e->usage_page, usage = e->usage;
        if (e->path)
            hid_rdesc_usage(e->path, &page, &usage);
        mox_dir_set(d, "VID", cmd_int(e->vendor_id));
        mox_dir_set(d, "PID", cmd_int(e->product_id));
        mox_dir_set(d, "interface_number", cmd_int(e->interface_number));
        mox_dir_set(d, "Manufacturer", wide_value(e->manufacturer_string));
        mox_dir_set(d, "Descriptor", wide_value(e->product_string));
        mox_dir_set(d, "SerialNumber", wide_value(e->serial_number));
        mox_dir_set(d, "Path", e->path ? mox_or_null(mox_string_new(e->path, std::strlen(e->path))) : &mox_null);
        mox_dir_set(d, "usage_page", cmd_int(page));
        mox_dir_set(d, "usage", cmd_int(usage));
        mox_dir_set_index(vec, i++, mox_dir_value(d));
    }
    hid_free_enumeration(list);
    return mox_dir_value(vec);
}

mox_value_t *cmd_lso(const hid_call &)
{
    uint32_t handles[HID_POOL_SIZE];
    int n = hid_pool_handles(handles, HID_POOL_SIZE);
    std::printf("HID handles open:");
    for (int i = 0; i < n && i < HID_POOL_SIZE; ++i)
        std::printf(" %d", static_cast<int>(handles[i]));
    if (n == 0)
        std::printf(" (none)");
    std::printf("\n");
    std::fflush(stdout);
    return &mox_null;
}

mox_value_t *cmd_open(const hid_call &c)
{
    mox_value_t *serial = c.arg(1);
    wchar_t wide[257];
    const wchar_t *ws = nullptr;
    if (cmd_is_string(serial)) {
        const char *text = nullptr;
        size_t len = 0;
        mox_string_text(serial, &text, &len);
        size_t n = 0;
        for (; n < len && n < 256 && text[n]; ++n)
            wide[n] = static_cast<wchar_t>(static_cast<unsigned char>(text[n]));
        wide[n] = 0;
        ws = wide;
    }
    bool full = hid_pool_full();
    uint32_t h = hid_pool_open_vidpid(static_cast<uint16_t>(mox_int_value(c.arg(2))),
                                      static_cast<uint16_t>(mox_int_value(c.arg(3))), ws);
    report_if_full(c.st, h, full);
    return cmd_int(h);
}

mox_value_t *cmd_openpath(const hid_call &c)
{
    mox_value_t *path = c.arg(1);
    if (cmd_is_nul(path))
        return &mox_null;
    char buf[PATH_MAX];
    if (!string_arg(path, buf, sizeof buf))
        return cmd_int(0);
    bool full = hid_pool_full();
    uint32_t h = hid_pool_open_path(buf);
    report_if_full(c.st, h, full);
    return cmd_int(h);
}

mox_value_t *cmd_openspec(const hid_call &c)
{
    char buf[4096];
    const char *err = "unknown Bralt USB HID trace port specification";
    mox_value_t *out = &mox_null;
    if (string_arg(c.arg(2), buf, sizeof buf))
        err = hid_open_spec(&out, static_cast<uint16_t>(mox_int_value(c.arg(1))), buf);
    else
        std::snprintf(buf, sizeof buf, "%s", "");
    if (err) {
        mox_report(c.st, "couldn't open USB HID specification '%s' - %s\n", buf, err);
        return &mox_null;
    }
    return out;
}

mox_value_t *cmd_close(const hid_call &c)
{
    mox_value_t *h = c.arg(1);
    if (cmd_is_nul(h))
        return &mox_null;
    int64_t n = mox_int_value(h);
    return cmd_bool(n > 0 && n <= 0xFFFFFFFFLL && hid_pool_close(static_cast<uint32_t>(n)));
}

mox_value_t *cmd_sdusize(const hid_call &c)
{
    int64_t n = mox_int_value(c.arg(1));
    hid_conn_t *conn = (n > 0 && n <= 0xFFFFFFFFLL) ? hid_conn_find(static_cast<uint32_t>(n)) : nullptr;
    if (!conn)
        return cmd_int(0);
    int size = hid_input_report_size(conn);
    if (size != conn->insize) {
        std::printf("%s: warning - handle (%d) reported packet size (%d) has changed since original open (%d)\n",
                    CODEID, static_cast<int>(n), size, conn->insize);
        std::fflush(stdout);
    }
    return cmd_int(size);
}

// maker, product, serial, indexstr: one of the device's strings (the row's data).
enum string_kind { MAKER, PRODUCT, SERIAL, INDEXED };

mox_value_t *cmd_string(const hid_call &c)
{
    static const char *const NAMES[] = {"manufacturer", "product", "serial"};
    const auto kind = static_cast<string_kind>(c.row.data);
    const int64_t wanted = kind == INDEXED ? mox_int_value(c.arg(2)) : 0;
    // A string index the library's int cannot hold is refused, not taken as its low bits.
    if (wanted < INT_MIN || wanted > INT_MAX) {
        mox_report_syntax(c.st, c.self);
        return &mox_null;
    }
    const int index = static_cast<int>(wanted);
    wchar_t buf[STRING_MAX + 1] = {};
    int rc = kind == MAKER     ? hid_get_manufacturer_string(c.conn->device, buf, STRING_MAX)
             : kind == PRODUCT ? hid_get_product_string(c.conn->device, buf, STRING_MAX)
             : kind == SERIAL  ? hid_get_serial_number_string(c.conn->device, buf, STRING_MAX)
                               : hid_get_indexed_string(c.conn->device, index, buf, STRING_MAX);
    if (rc != 0) {
        if (kind == INDEXED)
            mox_report(c.st, "couldn't read USB HID device index %d string - rc %d\n", index, rc);
        else
            mox_report(c.st, "couldn't read USB HID device %s string - rc %d\n", NAMES[kind], rc);
        return &mox_null;
    }
    buf[STRING_MAX] = 0;
    return wide_value(buf);
}

// timeout, repeat: the setting the row's data points at; gives the previous value.
mox_value_t *cmd_setting(const hid_call &c)
{
    int *slot = reinterpret_cast<int *>(c.row.data);
    int old = *slot;
    // A value past an int keeps its sign's meaning (a long wait or many repeats, a negative
    // time-out waits without limit) instead of its low bits' (4294967295 would be -1).
    int64_t v = mox_int_value(c.arg(1));
    *slot = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return cmd_int(old);
}

// One request and its reply; the error text or null with the reply length in *got.
const char *transact(hid_conn_t *c, const char *req, size_t len, int *got)
{
    if (len > static_cast<size_t>(c->outsize) || len > HID_BUFFER_SIZE)
        return "HID transmission too large for USB connection";
    std::memcpy(c->tx, req, len);
    const char *err = hid_send(c, static_cast<int>(len));
    if (err)
        return err;
    int n = hid_read_timeout(c->device, c->rx, sizeof c->rx, g_hid.timeout_ms);
    if (n < 0)
        return "HID Error";
    if (n == 0)
        return "no HID packet received (timed out)";
    *got = n;
    hid_resp_filter_t *f = c->filter;
    if (f && f->state < f->state_count && f->handlers[f->state])
        return f->handlers[f->state](c, n, f);
    return nullptr;
}

mox_value_t *cmd_rpc(const hid_call &c)
{
    const char *text = nullptr;
    size_t len = 0;
    mox_string_text(c.arg(2), &text, &len);
    const int64_t times = static_cast<int64_t>(g_hid.repeat < 0 ? 0 : g_hid.repeat) + 1;
    const char *err = nullptr;
    int got = 0;
    for (int64_t i = 0; i < times; ++i) {
        // A signal (Ctrl-C) ends the repetitions: the command fails and the interpreter
        // handles the signal inside this line.
        if (i > 0 && mox_signal_pending()) {
            mox_signal_poll(c.st);
            return &mox_null;
        }
        err = transact(c.conn, text, len, &got);
    }
    if (err) {
        mox_report(c.st, "failed to make USB HID transaction - %s\n", err);
        return &mox_null;
    }
    return mox_or_null(mox_string_new(c.conn->rx, static_cast<size_t>(got)));
}

intptr_t setting(int *slot) { return reinterpret_cast<intptr_t>(slot); }

const command_row COMMANDS[] = {
    {"bind", "- bind HID library to client", 0, "", NEEDS_NOTHING, cmd_bind, 0},
    {"rebind", "- unbind and then rebind HID library to client", 0, "", NEEDS_NOTHING, cmd_rebind, 0},
    {"enum", "<vid> <pid> - enumerate available USB HID endpoints", 2, "ii", NEEDS_LIBRARY, cmd_enum, 0},
    {"lso", "- list the HID handles already opened", 0, "", NEEDS_LIBRARY, cmd_lso, 0},
    {"open", "<serial> <vid> <pid> - open HID connection to vid:pid returning handle", 3, "Sii", NEEDS_LIBRARY,
     cmd_open, 0},
    {"openpath", "<path> - open HID connection to USB path name returning handle", 1, "S", NEEDS_LIBRARY,
     cmd_openpath, 0},
    {"openspec", "<dfltusage> <portspec> - open HID connection with spec returning handle ", 2, "is",
     NEEDS_LIBRARY, cmd_openspec, 0},
    {"close", "<handle> - close an open HID connection given its handle", 1, "I", NEEDS_LIBRARY, cmd_close, 0},
    {"sdusize", "<handle> - the packet size used for an open HID connection", 1, "i", NEEDS_LIBRARY, cmd_sdusize,
     0},
    {"maker", "<handle> - retrieve HID connection's manufacturer string", 1, "i", NEEDS_CONN, cmd_string, MAKER},
    {"product", "<handle> - retrieve HID connection's product string", 1, "i", NEEDS_CONN, cmd_string, PRODUCT},
    {"serial", "<handle> - retrieve HID connection's serial number string", 1, "i", NEEDS_CONN, cmd_string,
     SERIAL},
    {"indexstr", "<handle> <n> - retrieve HID connection's <n>th info string", 2, "ii", NEEDS_CONN, cmd_string,
     INDEXED},
    {"timeout", "<ms> - set HID rcp timeout to <ms> milliseconds (-ve infinite)", 1, "i", NEEDS_LIBRARY,
     cmd_setting, setting(&g_hid.timeout_ms)},
    {"repeat", "<n> - set every RPC to repeat as fast as possible <n+1> times", 1, "i", NEEDS_LIBRARY, cmd_setting,
     setting(&g_hid.repeat)},
    {"rpc", "<handle> <req> - return response to sending req string", 2, "is", NEEDS_CONN, cmd_rpc, 0},
};

// FMK_DEBUG_HID_TO_MS: a number, optionally a comma and a second number (read and
// ignored); a value that starts with the comma, or no number, keeps the default.
int timeout_from_env(int dflt)
{
    const char *v = std::getenv("FMK_DEBUG_HID_TO_MS");
    if (!v || !*v || *v == ',')
        return dflt;
    char *end = nullptr;
    long ms = std::strtol(v, &end, 0);
    if (end == v)
        return dflt;
    if (*end == ',')
        std::strtol(end + 1, nullptr, 0);
    return static_cast<int>(ms);
}

}  // namespace

int hid_request_timeout() { return g_hid.timeout_ms; }

void hid_dir_register(mox_state_t *state, const char *name)
{
    hid_lib_reset();
    hid_pool_init();
    g_hid.timeout_ms = timeout_from_env(1000);
    g_hid.repeat = 0;
    mox_dir_t *dir = mox_dir_new();
    if (!dir)
        return;
    mox_add_dir(mox_state_root(state), name, dir);
    for (const command_row &c : COMMANDS)
        cmd_add_row(dir, c, run_row);
}

void hid_dir_cleanup(mox_state_t *state) { hid_lib_unbind(state); }

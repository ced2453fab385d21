// The `hid` directory: binding, enumeration, opening and closing connections, their
// strings and report size, and `rpc`, which sends a request and returns the reply (back to
// back n+1 times when a repeat count is set, so that a script can measure the rate).
#include "pltool_exe/hid_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "pltool_exe/hid_pool.h"

namespace {

const char CODEID[] = "pltool";
constexpr int STRING_MAX = 512;

struct hid_module_state {
    int timeout_ms = 1000;
    int repeat = 0;
};
hid_module_state g_hid;

bool is_int(mox_value_t *v) { return v && mox_is_type(v, &mox_type_int); }
bool is_nul(mox_value_t *v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool is_string(mox_value_t *v) { return v && mox_is_type(v, &mox_type_string); }
mox_value_t *bool_value(bool b) { return b ? mox_true : mox_false_value; }
mox_value_t *int_value(int64_t n) { return mox_or_null(mox_int_new(n)); }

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
        mox_report(st, "handle (%d) does not identify an open USB HID connection\n", static_cast<int>(h));
    return c;
}

void report_if_full(mox_state_t *st, uint32_t handle, bool was_full)
{
    if (handle == 0 && was_full)
        mox_report(st, "%s\n", HID_POOL_FULL);
}

mox_value_t *cmd_bind(mox_value_t *, mox_state_t *st) { return bool_value(hid_lib_bind(st)); }

mox_value_t *cmd_rebind(mox_value_t *, mox_state_t *st)
{
    hid_lib_unbind(st);
    return bool_value(hid_lib_bind(st));
}

mox_value_t *cmd_enum(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *vid = mox_arg(st, 1), *pid = mox_arg(st, 2);
    if (!is_int(vid) || !is_int(pid)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    hid_device_info *list = hid_enumerate(static_cast<unsigned short>(mox_int_value(vid)),
                                          static_cast<unsigned short>(mox_int_value(pid)));
    int i = 0;
    for (hid_device_info *e = list; e; e = e->next) {
        mox_dir_t *d = mox_dir_new();
        if (!d)
            break;
        uint16_t page = e->usage_page, usage = e->usage;
        if (e->path)
            hid_rdesc_usage(e->path, &page, &usage);
        mox_dir_set(d, "VID", int_value(e->vendor_id));
        mox_dir_set(d, "PID", int_value(e->product_id));
        mox_dir_set(d, "interface_number", int_value(e->interface_number));
        mox_dir_set(d, "Manufacturer", wide_value(e->manufacturer_string));
        mox_dir_set(d, "Descriptor", wide_value(e->product_string));
        mox_dir_set(d, "SerialNumber", wide_value(e->serial_number));
        mox_dir_set(d, "Path", e->path ? mox_or_null(mox_string_new(e->path, std::strlen(e->path))) : &mox_null);
        mox_dir_set(d, "usage_page", int_value(page));
        mox_dir_set(d, "usage", int_value(usage));
        mox_dir_set_index(vec, i++, mox_dir_value(d));
    }
    hid_free_enumeration(list);
    return mox_dir_value(vec);
}

mox_value_t *cmd_lso(mox_value_t *, mox_state_t *st)
{
    if (!hid_lib_bind(st))
        return &mox_null;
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

mox_value_t *cmd_open(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *serial = mox_arg(st, 1), *vid = mox_arg(st, 2), *pid = mox_arg(st, 3);
    if (!(is_nul(serial) || is_string(serial)) || !is_int(vid) || !is_int(pid)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    wchar_t wide[257];
    const wchar_t *ws = nullptr;
    if (is_string(serial)) {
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
    uint32_t h = hid_pool_open_vidpid(static_cast<uint16_t>(mox_int_value(vid)),
                                      static_cast<uint16_t>(mox_int_value(pid)), ws);
    report_if_full(st, h, full);
    return int_value(h);
}

mox_value_t *cmd_openpath(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *path = mox_arg(st, 1);
    if (!is_nul(path) && !is_string(path)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st) || is_nul(path))
        return &mox_null;
    char buf[PATH_MAX];
    if (!string_arg(path, buf, sizeof buf))
        return int_value(0);
    bool full = hid_pool_full();
    uint32_t h = hid_pool_open_path(buf);
    report_if_full(st, h, full);
    return int_value(h);
}

mox_value_t *cmd_openspec(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *page = mox_arg(st, 1), *spec = mox_arg(st, 2);
    if (!is_int(page) || !is_string(spec)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    char buf[4096];
    const char *err = "unknown Bralt USB HID trace port specification";
    mox_value_t *out = &mox_null;
    if (string_arg(spec, buf, sizeof buf))
        err = hid_open_spec(&out, static_cast<uint16_t>(mox_int_value(page)), buf);
    else
        std::snprintf(buf, sizeof buf, "%s", "");
    if (err) {
        mox_report(st, "couldn't open USB HID specification '%s' - %s\n", buf, err);
        return &mox_null;
    }
    return out;
}

mox_value_t *cmd_close(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *h = mox_arg(st, 1);
    if (!is_nul(h) && !is_int(h)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st) || is_nul(h))
        return &mox_null;
    int64_t n = mox_int_value(h);
    return bool_value(n > 0 && n <= 0xFFFFFFFFLL && hid_pool_close(static_cast<uint32_t>(n)));
}

mox_value_t *cmd_sdusize(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *h = mox_arg(st, 1);
    if (!is_int(h)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    int64_t n = mox_int_value(h);
    hid_conn_t *c = (n > 0 && n <= 0xFFFFFFFFLL) ? hid_conn_find(static_cast<uint32_t>(n)) : nullptr;
    if (!c)
        return int_value(0);
    int size = hid_input_report_size(c);
    if (size != c->insize) {
        std::printf("%s: warning - handle (%d) reported packet size (%d) has changed since original open (%d)\n",
                    CODEID, static_cast<int>(n), size, c->insize);
        std::fflush(stdout);
    }
    return int_value(size);
}

// maker, product, serial: one of the device's strings.
enum string_kind { MAKER, PRODUCT, SERIAL };

mox_value_t *device_string(mox_value_t *self, mox_state_t *st, string_kind kind)
{
    static const char *const NAMES[] = {"manufacturer", "product", "serial"};
    mox_value_t *h = mox_arg(st, 1);
    if (!is_int(h)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    hid_conn_t *c = conn_arg(st, h);
    if (!c)
        return &mox_null;
    wchar_t buf[STRING_MAX + 1] = {};
    int rc = kind == MAKER     ? hid_get_manufacturer_string(c->device, buf, STRING_MAX)
             : kind == PRODUCT ? hid_get_product_string(c->device, buf, STRING_MAX)
                               : hid_get_serial_number_string(c->device, buf, STRING_MAX);
    if (rc != 0) {
        mox_report(st, "couldn't read USB HID device %s string - rc %d\n", NAMES[kind], rc);
        return &mox_null;
    }
    buf[STRING_MAX] = 0;
    return wide_value(buf);
}

mox_value_t *cmd_maker(mox_value_t *self, mox_state_t *st) { return device_string(self, st, MAKER); }
mox_value_t *cmd_product(mox_value_t *self, mox_state_t *st) { return device_string(self, st, PRODUCT); }
mox_value_t *cmd_serial(mox_value_t *self, mox_state_t *st) { return device_string(self, st, SERIAL); }

mox_value_t *cmd_indexstr(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *h = mox_arg(st, 1), *idx = mox_arg(st, 2);
    if (!is_int(h) || !is_int(idx)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    hid_conn_t *c = conn_arg(st, h);
    if (!c)
        return &mox_null;
    wchar_t buf[STRING_MAX + 1] = {};
    int index = static_cast<int>(mox_int_value(idx));
    int rc = hid_get_indexed_string(c->device, index, buf, STRING_MAX);
    if (rc != 0) {
        mox_report(st, "couldn't read USB HID device index %d string - rc %d\n", index, rc);
        return &mox_null;
    }
    buf[STRING_MAX] = 0;
    return wide_value(buf);
}

mox_value_t *set_int(mox_value_t *self, mox_state_t *st, int *slot)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!is_int(v)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    int old = *slot;
    *slot = static_cast<int>(mox_int_value(v));
    return int_value(old);
}

mox_value_t *cmd_timeout(mox_value_t *self, mox_state_t *st) { return set_int(self, st, &g_hid.timeout_ms); }
mox_value_t *cmd_repeat(mox_value_t *self, mox_state_t *st) { return set_int(self, st, &g_hid.repeat); }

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

mox_value_t *cmd_rpc(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *h = mox_arg(st, 1), *req = mox_arg(st, 2);
    if (!is_int(h) || !is_string(req)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (!hid_lib_bind(st))
        return &mox_null;
    hid_conn_t *c = conn_arg(st, h);
    if (!c)
        return &mox_null;
    const char *text = nullptr;
    size_t len = 0;
    mox_string_text(req, &text, &len);
    const int times = (g_hid.repeat < 0 ? 0 : g_hid.repeat) + 1;
    const char *err = nullptr;
    int got = 0;
    for (int i = 0; i < times; ++i)
        err = transact(c, text, len, &got);
    if (err) {
        mox_report(st, "failed to make USB HID transaction - %s\n", err);
        return &mox_null;
    }
    return mox_or_null(mox_string_new(c->rx, static_cast<size_t>(got)));
}

struct command_row {
    const char *name;
    const char *help;
    mox_fn_cb fn;
    int arity;
};

const command_row COMMANDS[] = {
    {"bind", "- bind HID library to client", cmd_bind, 0},
    {"rebind", "- unbind and then rebind HID library to client", cmd_rebind, 0},
    {"enum", "<vid> <pid> - enumerate available USB HID endpoints", cmd_enum, 2},
    {"lso", "- list the HID handles already opened", cmd_lso, 0},
    {"open", "<serial> <vid> <pid> - open HID connection to vid:pid returning handle", cmd_open, 3},
    {"openpath", "<path> - open HID connection to USB path name returning handle", cmd_openpath, 1},
    {"openspec", "<dfltusage> <portspec> - open HID connection with spec returning handle ", cmd_openspec, 2},
    {"close", "<handle> - close an open HID connection given its handle", cmd_close, 1},
    {"sdusize", "<handle> - the packet size used for an open HID connection", cmd_sdusize, 1},
    {"maker", "<handle> - retrieve HID connection's manufacturer string", cmd_maker, 1},
    {"product", "<handle> - retrieve HID connection's product string", cmd_product, 1},
    {"serial", "<handle> - retrieve HID connection's serial number string", cmd_serial, 1},
    {"indexstr", "<handle> <n> - retrieve HID connection's <n>th info string", cmd_indexstr, 2},
    {"timeout", "<ms> - set HID rcp timeout to <ms> milliseconds (-ve infinite)", cmd_timeout, 1},
    {"repeat", "<n> - set every RPC to repeat as fast as possible <n+1> times", cmd_repeat, 1},
    {"rpc", "<handle> <req> - return response to sending req string", cmd_rpc, 2},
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
        mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

void hid_dir_cleanup(mox_state_t *state) { hid_lib_unbind(state); }

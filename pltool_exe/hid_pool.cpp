// The HID connection pool: 64 static records moved between a free list and an open list,
// handles that count up for the whole run, the library binding with its user count, the
// probe clock's 32-bit wrap tracking, one-report send and receive (through a protocol
// state machine when one is attached), port specifications and report-descriptor reads.
#include "pltool_exe/hid_pool.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/hid_report_desc.h"

// Connections live in static records that are on either the free or the open list. An open takes a
// record, stores the device path in it, opens the device and lets finish_open read the report
// sizes through that path; if any step fails, the record goes back and the handle is 0. Other
// functions find a connection by walking the open list for its handle. A port specification is
// parsed, matched against the enumerated devices and then opened by path. The library binding and
// its user count are kept apart from the lists.
const char HID_POOL_FULL[] = "no free HID connection (all 64 in use)";

namespace {

hid_handle_t g_records[HID_POOL_SIZE];
hid_handle_t *g_free = nullptr;
hid_handle_t *g_open = nullptr;
// Starts at 1 because 0 means failure to the callers. hid_pool_init leaves it alone, so a handle
// from before a new initialisation does not match a later connection.
uint32_t g_next_handle = 1;
bool g_pool_ready = false;
bool g_bound = false;
int g_users = 0;

const char HID_ERROR[] = "HID Error";

// Drops the device pointer without closing it, so an open device must go through hid_close first.
// The state machine and filter are only detached, not freed. The path and both buffers keep their
// old contents.
void clear_conn(hid_conn_t *c)
{
    c->device = nullptr;
    c->insize = 0;
    c->outsize = 0;
    c->flags = 0;
    c->clock = hid_clock_t{0, 0, 0};
    c->cleared = 0;
    c->filter = nullptr;
    c->fsm = nullptr;
}

void ensure_pool()
{
    if (!g_pool_ready)
        hid_pool_init();
}

// Takes the first free record, numbers it and puts it at the head of the open list.
hid_handle_t *take_record()
{
    ensure_pool();
    hid_handle_t *h = g_free;
    if (!h)
        return nullptr;
    // The free and open lists share the one next field, so the free head must move on before next
    // is overwritten.
    g_free = h->next;
    h->handle = g_next_handle++;
    h->next = g_open;
    g_open = h;
    clear_conn(&h->conn);
    h->conn.path[0] = 0;
    return h;
}

// Walks the links rather than the records, so removing the head needs no special case. The record
// goes to the front of the free list and is the first to be reused. Its old handle number stays in
// it, but lookups walk only the open list and no longer see it.
void unlink_open(hid_handle_t *h)
{
    for (hid_handle_t **p = &g_open; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    h->next = g_free;
    g_free = h;
}

// Reads the report sizes of a freshly opened device; a device without an input report or
// with a report larger than the connection buffers is given back.
uint32_t finish_open(hid_handle_t *h)
{
    hid_conn_t *c = &h->conn;
    // The size reads need both the device and conn.path set, so the openers fill these in before
    // calling here.
    if (c->device) {
        c->insize = hid_input_report_size(c);
        c->outsize = hid_output_report_size(c);
    }
    // An input size of 0 also results when the descriptor cannot be read. An output size of 0 is
    // accepted, which leaves a connection that can only receive.
    if (!c->device || c->insize == 0 || c->insize > HID_BUFFER_SIZE || c->outsize > HID_BUFFER_SIZE) {
        if (c->device)
            hid_close(c->device);
        clear_conn(c);
        unlink_open(h);
        return 0;
    }
    return h->handle;
}

// An integer as scripts write them: decimal, "0x" hexadecimal or "0o" octal, optionally
// negative. False when no digit follows or the value is out of range.
bool scan_int(const char **cursor, long *out)
{
    // Works on a copy, so the caller's cursor and value stay unchanged on failure.
    const char *p = *cursor;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
        base = 8;
        p += 2;
    }
    long value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        // A digit too large for the base ends the number instead of failing it: "12ab" gives 12
        // and leaves the cursor at "ab" for the caller to judge.
        if (d >= base)
            break;
        value = value * base + d;
        // Checked after every digit, so the value cannot grow far past the limit: 0x100000000 is
        // refused at its ninth digit.
        if (value > 0xFFFFFFFFL)
            return false;
    }
    if (digits == 0)
        return false;
    *out = neg ? -value : value;
    *cursor = p;
    return true;
}

const char SPEC_SYNTAX[] = "incorrect HID spec - syntax: @<path> | /0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]";
const char SPEC_SERIAL[] = "incorrect HID spec - serial/instance number bad";
const char SPEC_INSTANCE[] = "incorrect HID spec - instance number must be > 0";

// When the number is well formed but out of range, the cursor and value have already moved, so
// callers must give up on false.
bool scan_u16(const char **p, long *v) { return scan_int(p, v) && *v >= 0 && *v <= 0xFFFF; }

}  // namespace

// ---- the library binding ----------------------------------------------------------------

bool hid_lib_bind(mox_state_t *state)
{
    if (g_bound)
        return true;
    // A failure leaves g_bound false, so the next call tries again.
    if (hid_init() == 0) {
        g_bound = true;
        return true;
    }
    if (state)
        mox_report(state, "couldn't open HID library\n");
    return false;
}

bool hid_lib_bound() { return g_bound; }

void hid_lib_reset()
{
    g_bound = false;
    g_users = 0;
}

bool hid_lib_unbind(mox_state_t *state)
{
    if (!g_bound)
        return true;
    int rc = hid_exit();
    // Cleared even when hid_exit fails, so a second unbind does nothing and returns true.
    g_bound = false;
    if (rc != 0 && state)
        mox_report(state, "unbinding HID library failed!\n");
    return rc == 0;
}

void hid_lib_addref() { ++g_users; }

int hid_lib_release(mox_state_t *state)
{
    // Keeps an unmatched release from driving the count below zero, which would stop later users
    // from reaching the unbind at zero.
    if (g_users <= 0)
        return 0;
    if (--g_users == 0)
        hid_lib_unbind(state);
    return 1;
}

// ---- the pool -----------------------------------------------------------------------------

void hid_pool_init()
{
    g_free = nullptr;
    g_open = nullptr;
    // Counts down because each record is pushed at the front; a fresh pool then hands out
    // g_records[0] first.
    for (int i = HID_POOL_SIZE - 1; i >= 0; --i) {
        hid_handle_t *h = &g_records[i];
        clear_conn(&h->conn);
        h->handle = 0;
        h->next = g_free;
        g_free = h;
    }
    g_pool_ready = true;
}

uint32_t hid_pool_open_vidpid(uint16_t vid, uint16_t pid, const wchar_t *serial)
{
    // Opened by the path of the first matching entry, so that its descriptor can be read.
    hid_handle_t *h = take_record();
    if (!h)
        return 0;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *e = list; e; e = e->next) {
        // hid_enumerate treats an id of 0 as a wildcard. Comparing again makes the match exact, so
        // 0 fits only a device that reports 0.
        if (e->vendor_id != vid || e->product_id != pid || !e->path)
            continue;
        if (serial && (!e->serial_number || std::wcscmp(serial, e->serial_number) != 0))
            continue;
        std::snprintf(h->conn.path, sizeof h->conn.path, "%s", e->path);
        h->conn.device = hid_open_path(e->path);
        // Only the first match is tried. If it does not open, the device stays null and
        // finish_open returns the record.
        break;
    }
    // The path and serial strings belong to the list, so it is freed only after the path has been
    // copied and opened.
    hid_free_enumeration(list);
    return finish_open(h);
}

uint32_t hid_pool_open_path(const char *path)
{
    if (!path)
        return 0;
    hid_handle_t *h = take_record();
    if (!h)
        return 0;
    std::snprintf(h->conn.path, sizeof h->conn.path, "%s", path);
    h->conn.device = hid_open_path(path);
    return finish_open(h);
}

bool hid_pool_close(uint32_t handle)
{
    ensure_pool();
    for (hid_handle_t *h = g_open; h; h = h->next) {
        if (h->handle != handle)
            continue;
        if (h->conn.device)
            hid_close(h->conn.device);
        clear_conn(&h->conn);
        unlink_open(h);
        // The loop must end here, since unlink_open has pointed h->next into the free list.
        return true;
    }
    return false;
}

bool hid_pool_full()
{
    // Before the first initialisation the free list is null too, which would read as a full pool.
    ensure_pool();
    return g_free == nullptr;
}

int hid_pool_handles(uint32_t *out, int max)
{
    ensure_pool();
    int n = 0;
    // Counting goes on past max: with 5 open and max 3, three handles are written and 5 is
    // returned.
    for (hid_handle_t *h = g_open; h; h = h->next, ++n)
        if (n < max)
            out[n] = h->handle;
    return n;
}

// The pointer refers to the pool record itself. After a close the same record can serve another
// connection, so look it up again by handle instead of keeping it.
hid_conn_t *hid_conn_find(uint32_t handle)
{
    ensure_pool();
    for (hid_handle_t *h = g_open; h; h = h->next)
        if (h->handle == handle)
            return &h->conn;
    return nullptr;
}

// ---- one report ---------------------------------------------------------------------------

const char *hid_send_plain(hid_conn_t *conn, int length)
{
    if (length > conn->outsize || length > HID_BUFFER_SIZE)
        return "HID packet is too long for endpoint";
    // Must come before the cast to size_t, which would turn a negative length into a huge one.
    if (length < 0)
        return HID_ERROR;
    int rc = hid_write(conn->device, conn->tx, static_cast<size_t>(length));
    if (rc < 0)
        return HID_ERROR;
    if (rc < length)
        return "HID packet sent only partially";
    return nullptr;
}

const char *hid_send(hid_conn_t *conn, int length)
{
    hid_fsm_t *m = conn->fsm;
    if (!m)
        return hid_send_plain(conn, length);
    uint32_t event = m->classify ? m->classify(conn, length) : 0;
    // Both numbers index the table, so both are checked. With 3 classes, state 1 and event 2
    // select entry 1 * 3 + 2 = 5.
    if (m->state < m->state_count && event < m->class_count) {
        uint32_t old = m->state;
        uint32_t next = m->table[old * m->class_count + event];
        // Staying in the same state runs no hooks. A next state outside the range means no
        // transition, and the report is sent under the current state.
        if (next != old && next < m->state_count) {
            if (m->ops[old].leave)
                m->ops[old].leave(conn, old, next, m);
            // The leave hook runs while m->state still holds the old state, the enter hook after
            // it holds the new one.
            m->state = next;
            if (m->ops[next].enter)
                m->ops[next].enter(conn, old, next);
        }
    }
    // Reads m->state afresh, so the send operation is that of the state just entered. It replaces
    // the plain send and gets no length.
    if (m->state < m->state_count && m->ops[m->state].send)
        return m->ops[m->state].send(conn);
    return hid_send_plain(conn, length);
}

const char *hid_recv_plain(hid_conn_t *conn, int *received, int minimum, int timeout_ms)
{
    int rc = hid_read_timeout(conn->device, conn->rx, sizeof conn->rx, timeout_ms);
    *received = rc;
    if (rc < 0)
        return HID_ERROR;
    // A time-out gives rc 0, so it is an error only when minimum is above 0; with minimum 0 the
    // caller sees success and a received count of 0.
    if (rc < minimum)
        return rc == 0 ? "no HID packet received (timed out)" : "HID packet received with less data than expected";
    return nullptr;
}

const char *hid_recv(hid_conn_t *conn, int *received, int minimum, int timeout_ms)
{
    const char *err = hid_recv_plain(conn, received, minimum, timeout_ms);
    if (err)
        return err;
    hid_fsm_t *m = conn->fsm;
    // Runs only after a good plain receive, with the report already in conn->rx. Receiving makes
    // no transition here; the handler is chosen by the current state.
    if (m && m->state < m->state_count && m->ops[m->state].receive)
        return m->ops[m->state].receive(conn);
    return nullptr;
}

// ---- opening by specification -------------------------------------------------------------

const char *hid_open_match(uint32_t *handle, uint16_t vid, uint16_t pid, uint16_t page, const wchar_t *serial,
                           int n)
{
    *handle = 0;
    if (!hid_lib_bind(nullptr))
        return "coudn't open HID library for enumeration";
    // hid_pool_open_path returns 0 both for a full pool and for a failed open, so the full pool is
    // checked first to give its own message.
    if (hid_pool_full())
        return HID_POOL_FULL;
    hid_device_info *list = hid_enumerate(vid, pid);
    const char *err = "no HID device matching specification";
    int count = 0;
    for (hid_device_info *e = list; e; e = e->next) {
        // The enumerated values are the fallback: hid_rdesc_usage overwrites them only when the
        // descriptor yields a usage.
        uint16_t usage_page = e->usage_page, usage = e->usage;
        if (e->path)
            hid_rdesc_usage(e->path, &usage_page, &usage);
        if (e->vendor_id != vid || e->product_id != pid || usage_page != page)
            continue;
        if (serial && (!e->serial_number || std::wcscmp(serial, e->serial_number) != 0))
            continue;
        // Only entries that passed all filters are counted. With n = 2 the first match is skipped
        // and the second opened; if it fails to open, the search still ends.
        if (++count != n)
            continue;
        *handle = e->path ? hid_pool_open_path(e->path) : 0;
        err = *handle ? nullptr : "couldn't open HID specification's path";
        break;
    }
    hid_free_enumeration(list);
    return err;
}

const char *hid_open_spec_handle(uint32_t *handle, uint16_t default_page, const char *spec)
{
    *handle = 0;
    if (!spec)
        return "unknown Bralt USB HID trace port specification";
    if (spec[0] == '@') {
        if (!hid_lib_bind(nullptr))
            return "coudn't open HID library for enumeration";
        if (hid_pool_full())
            return HID_POOL_FULL;
        *handle = hid_pool_open_path(spec + 1);
        return *handle ? nullptr : "couldn't open HID path given";
    }
    if (spec[0] != '/')
        return "unknown Bralt USB HID trace port specification";
    const char *p = spec + 1;
    long vid = 0, pid = 0, page = default_page;
    // At the end of the string the colon test fails and returns at once, so the step past the
    // terminator is never followed by a read.
    if (!scan_u16(&p, &vid) || *p++ != ':' || !scan_u16(&p, &pid))
        return SPEC_SYNTAX;
    if (*p == ':') {
        ++p;
        if (!scan_u16(&p, &page))
            return SPEC_SYNTAX;
    }
    wchar_t serial[1024];
    bool have_serial = false;
    long n = 1;
    if (*p != 0) {
        if (*p++ != '/')
            return SPEC_SYNTAX;
        size_t len = 0;
        while (*p && *p != ':' && !std::isspace(static_cast<unsigned char>(*p))) {
            // Keeps one element for the terminator, so a serial has at most 1023 characters.
            if (len >= sizeof serial / sizeof serial[0] - 1)
                return SPEC_SERIAL;
            // Each byte becomes one wide character without decoding. Going through unsigned char
            // keeps bytes from 0x80 up from turning negative.
            serial[len++] = static_cast<wchar_t>(static_cast<unsigned char>(*p++));
        }
        serial[len] = 0;
        // An empty serial means any serial: "/0x1234:0x5678/:2" asks for the second device with
        // these ids on the default page.
        have_serial = len > 0;
        if (*p == ':') {
            ++p;
            if (!scan_int(&p, &n))
                return SPEC_SERIAL;
        }
        // Whitespace also ends the serial, so a trailing blank or text after the instance number
        // is rejected here.
        if (*p != 0)
            return SPEC_SERIAL;
        if (n <= 0)
            return SPEC_INSTANCE;
    }
    return hid_open_match(handle, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                          static_cast<uint16_t>(page), have_serial ? serial : nullptr, static_cast<int>(n));
}

const char *hid_open_spec(mox_value_t **out, uint16_t default_page, const char *spec)
{
    uint32_t handle = 0;
    const char *err = hid_open_spec_handle(&handle, default_page, spec);
    *out = err ? &mox_null : mox_or_null(mox_int_new(handle));
    return err;
}

// ---- report descriptors -------------------------------------------------------------------

bool hid_rdesc_usage(const char *path, uint16_t *usage_page, uint16_t *usage)
{
    hidraw_report_descriptor desc;
    int size = HidDesc_ReadNode(path, &desc, false);
    if (size <= 0)
        return false;
    // Local copies keep the caller's values intact when no usage is found, which hid_open_match
    // relies on.
    uint16_t pg = *usage_page, us = *usage;
    if (!HidDesc_FindUsage(desc.value, static_cast<std::size_t>(size), &pg, &us))
        return false;
    *usage_page = pg;
    *usage = us;
    return true;
}

int hid_rdesc_report_count(const hid_conn_t *conn, bool input)
{
    // A closed connection reports size 0, the same result as an unreadable descriptor.
    if (!conn || !conn->device)
        return 0;
    hidraw_report_descriptor desc;
    int size = HidDesc_ReadNode(conn->path, &desc, true);
    if (size <= 0)
        return 0;
    return static_cast<int>(HidDesc_ReportCount(desc.value, static_cast<std::size_t>(size), input, HidDesc_End::Zero));
}

// Error records of pltool's command modules and the status vocabulary of the probe server
// and of pltool's own client: one table, each row a code, its name and its short text.
#include "pltool_exe/errdir.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The three strings are literals with static storage, so pointers handed out by the lookups below
// stay valid for the whole run and are never freed.
struct status_row {
    int code;
    const char* name;
    const char* text;
    const char* full;  // text, a blank and the name in parentheses
};

// The # operator turns the unexpanded name into a string, and adjacent literals merge at compile
// time. ROW(5, WIRE_ACK_FAULT, "Debug port ACK error") thus gets the full text "Debug port ACK
// error (WIRE_ACK_FAULT)" without any formatting at run time. The names need no declaration
// anywhere.
#define ROW(code, name, text) {code, #name, text, text " (" #name ")"}
// Code 224 is written out by hand because its full text drops the "is" of its short text, which
// ROW can't express.
const status_row STATUS_ROWS[] = {
    ROW(0, STATUS_OK, "OK"),
    ROW(5, WIRE_ACK_FAULT, "Debug port ACK error"),
    ROW(7, WIRE_ACK_WAIT, "Debug port ACK delayed response"),
    ROW(64, STATUS_API_INVALID_PARAMETER, "Invalid parameter"),
    ROW(65, STATUS_API_INVALID_BUFFER_SIZE, "Invlaid buffer size"),
    ROW(76, STATUS_API_FATAL_ERROR, "General fatal error"),
    ROW(81, STATUS_API_NO_MEMORY, "Out of memory"),
    ROW(131, STATUS_HWIF_TRANSFER_ERROR, "hardware interface transfer error"),
    ROW(144, SCRIPT_FAIL, "Script failed"),
    ROW(160, PROBE_NOTFOUND, "Probe not found"),
    ROW(161, PROBE_ALREADYOPEN, "Probe already open"),
    ROW(162, PROBE_NOTOPEN, "Probe not open"),
    ROW(163, PROBE_INVALIDINDEX, "Invalid probe index"),
    ROW(164, PROBE_UNKNOWNTYPE, "Unknown probe type"),
    ROW(165, PROBE_WIRENOTINITIALIZED, "Debug port access not initialized"),
    ROW(166, PROBE_TABLE_NOTFOUND, "Probe table not found"),
    ROW(167, PROBE_INVALID_FREQ, "Invalid frequency for probe"),
    ROW(168, PROBE_NOTCONFIGURED, "Probe not configured"),
    ROW(169, PROBE_ENUMERATED, "Probe enumerated"),
    ROW(170, PROBE_CONFIGURE_ENTRY, "Probe configure entry"),
    ROW(171, PROBE_MAX_EXCEEDED, "Maximum probe index exceeded"),
    ROW(172, PROBE_UNSUPPORTEDPROTOCOL, "Unsupported probe protocol"),
    ROW(173, PROBE_TERMINATED, "Probe's use has terminated"),
    ROW(174, PROBE_NOTCONNECTED, "Probe is not connected"),
    ROW(175, PROBE_INUSE, "Probe is already in use elsewhere"),
    ROW(176, CORE_PRIORITY0TAKEN, "Core is already claimed (priority 0)"),
    ROW(177, CORE_NOTCONNECTED, "Core not connected"),
    ROW(178, CORE_INVALIDINDEX, "Invalid core index"),
    ROW(179, CORE_NO_POWER, "No power to core"),
    ROW(180, CORE_NO_DEVICEEN, "Core debug device not enabled"),
    ROW(181, CORE_INVALID_AP_LIMIT, "Invalid AP limit"),
    ROW(192, DWT_TAKEN, "DWT already taken"),
    ROW(193, FPB_TAKEN, "FPB already taken"),
    ROW(194, FPB_NOTCLEARED, "FPB not cleared"),
    ROW(208, TRACE_INACTIVE, "trace not active"),
    ROW(209, TRACE_STREAM_ERROR, "trace stream error"),
    ROW(210, TRACE_BUFFER_OVERRUN, "trace buffer overrun"),
    {224, "CLIENT_READ_QUEUED", "client read is queued", "client read queued (CLIENT_READ_QUEUED)"},
    ROW(240, UNSUPPORTED, "Probe operation unsupported"),
    ROW(255, STATUS_FAIL, "General failure"),
    ROW(256, SERVER_ABSENT, "server not connected yet"),
    ROW(257, XS_DPAP_READS, "too many DAP accesses queued"),
    ROW(258, XS_DAPS, "too many DAPs referred to"),
    ROW(259, RX_NOMEM, "out of memory for data reception"),
    ROW(260, TX_NOMEM, "out of memory for data transmission"),
    ROW(261, BAD_ALIGNMENT, "target address badly aligned for operation"),
    ROW(262, DAP_NOPACKED, "operation requires unsupported DAP packing feature"),
    ROW(263, TRACE_WRITE_FAIL, "writing trace data to stream failed"),
    ROW(264, TRACE_READXS, "more trace data provided than requested"),
    ROW(265, AP_IXBAD, "AP index too large"),
    ROW(266, SERVER_TIMEOUT, "server did not respond to request"),
    ROW(267, SERVER_HUNG, "server present but not responding"),
    ROW(268, SERVER_NOSYNC, "server responses out of sync with requests"),
};
#undef ROW

// Searches linearly because the codes have gaps (0, 5, 7, 64, ...) and can't serve as an index.
// The first match wins, so a new row needs a code not yet in the table; its position doesn't
// matter.
const status_row* find_row(int code)
{
    for (const status_row& r : STATUS_ROWS)
        if (r.code == code)
            return &r;
    return nullptr;
}

// Tests the type as well as the pointer, since the setters write through ed->dir. A record that
// fails here stores nothing, but the setters still return their success or failure result.
bool bound(errdir_t* ed) { return ed && ed->dir && mox_is_type(&ed->dir->hdr, &mox_type_dir); }

// Expects a record that passed bound(). Writes both entries together so that code and text match;
// a null text, including one from a failed string creation, is stored as mox_null.
void set_lasterr(errdir_t* ed, int64_t code, mox_value_t* text)
{
    mox_dir_set(ed->dir, "lasterr", mox_or_null(mox_int_new(code)));
    mox_dir_set(ed->dir, "lasterrstr", text ? text : &mox_null);
}

}  // namespace

// Returns the full form, e.g. 257 gives "too many DAP accesses queued (XS_DPAP_READS)". An unknown
// code yields dflt, so a caller passing null can tell that there is no row.
const char* status_text(int code, const char* dflt)
{
    const status_row* r = find_row(code);
    return r ? r->full : dflt;
}

const char* status_short_text(int code)
{
    const status_row* r = find_row(code);
    return r ? r->text : nullptr;
}

const char* status_name(int code)
{
    const status_row* r = find_row(code);
    return r ? r->name : nullptr;
}

// Attaches the record to the directory called name under parent, creating it if absent. When that
// fails, or the name holds something other than a directory, an earlier binding stays in force and
// is what gets returned; without one the result is null.
mox_dir_t* errdir_bind(errdir_t* ed, mox_dir_t* parent, const char* name, status_text_fn fn)
{
    if (!ed || !parent || !name)
        return nullptr;
    mox_dir_t* was = ed->dir;
    mox_value_t* found = mox_dir_get(parent, name);
    // A name holding mox_null counts as absent and is replaced by a new directory. An existing
    // directory is adopted as it is, keeping its lasterr entries; only a new one starts with code
    // 0.
    if (!found || found == &mox_null) {
        mox_dir_t* dir = mox_dir_new();
        if (dir && mox_add_dir(parent, name, dir)) {
            ed->dir = dir;
            set_lasterr(ed, 0, nullptr);
        }
    } else if (mox_is_type(found, &mox_type_dir)) {
        ed->dir = reinterpret_cast<mox_dir_t*>(found);
    }
    // The record keeps its directory for as long as it is bound, whatever a script later
    // binds to the name.
    if (ed->dir != was) {
        // The new directory is pinned before the old one is released, so a failed pin can fall
        // back to the old one, whose pin is still held. Binding the same directory again skips
        // this block and adds no second pin.
        if (ed->dir && !mox_pin(mox_dir_value(ed->dir)))
            ed->dir = was;
        else if (was)
            mox_unpin(mox_dir_value(was));
    }
    // Replaced on each call that passes the argument check, even when the directory stayed the
    // same.
    ed->text_fn = fn;
    return bound(ed) ? ed->dir : nullptr;
}

// A null text means success and leaves the previous error in place. A text without a code is
// recorded under -1.
bool errdir_set_text(errdir_t* ed, const char* text)
{
    if (!text)
        return true;
    if (bound(ed))
        set_lasterr(ed, -1, mox_string_new(text, std::strlen(text)));
    return false;
}

// Like the other setters, returns true for code 0 without touching the record and false otherwise,
// so a caller can return the result directly.
bool errdir_set_code_text(errdir_t* ed, int code, mox_value_t* text)
{
    if (code == 0)
        return true;
    if (bound(ed)) {
        // Only positive codes get a generated text, e.g. "error 300 occurred"; a negative code
        // without text stores mox_null as lasterrstr.
        if (!text && code > 0) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "error %d occurred", code);
            text = mox_string_new(buf, std::strlen(buf));
        }
        set_lasterr(ed, code, text);
    }
    return false;
}

// Changes lasterr alone; lasterrstr keeps whatever was stored before.
bool errdir_set_code(errdir_t* ed, int code)
{
    if (code == 0)
        return true;
    if (bound(ed))
        mox_dir_set(ed->dir, "lasterr", mox_or_null(mox_int_new(code)));
    return false;
}

bool errdir_set_code_fmt(errdir_t* ed, char* buf, std::size_t size, int code, const char* format, ...)
{
    // Formatting comes before the test for code 0, so the caller's buffer is filled on success
    // too. vsnprintf cuts a long message to size - 1 characters and terminates it, which lets
    // strlen below measure what fitted.
    if (buf && size > 0) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(buf, size, format, ap);
        va_end(ap);
    }
    if (code == 0)
        return true;
    if (bound(ed))
        set_lasterr(ed, code, buf && size > 0 ? mox_string_new(buf, std::strlen(buf)) : nullptr);
    return false;
}

// Negative statuses bypass text_fn and are stored without text. Positive ones are looked up
// through it.
bool errdir_set_status(errdir_t* ed, int status)
{
    if (status == 0)
        return true;
    if (status < 0)
        return errdir_set_code_text(ed, status, nullptr);
    if (bound(ed)) {
        // The null default makes an unknown status come back without text, so lasterrstr becomes
        // mox_null. The numbered message below is used only when a text was found but its string
        // object couldn't be created.
        const char* text = ed->text_fn ? ed->text_fn(status, nullptr) : nullptr;
        mox_value_t* s = nullptr;
        if (text) {
            s = mox_string_new_static(text, std::strlen(text));
            if (!s) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "error %d occurred", status);
                s = mox_string_new(buf, std::strlen(buf));
            }
        }
        set_lasterr(ed, status, s);
    }
    return false;
}

// Resets to the state of a newly created directory: code 0 and mox_null as text. Success results
// from the setters don't do this, so an old error remains until it is cleared here or overwritten.
void errdir_clear(errdir_t* ed)
{
    if (bound(ed))
        set_lasterr(ed, 0, nullptr);
}

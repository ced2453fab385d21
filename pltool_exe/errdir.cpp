// errdir.cpp - error directories of the pltool command modules and the status vocabulary
// shared by the probe-server client, the `pl` commands and the streaming code.
#include "pltool_exe/errdir.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

mox_dir_t *bound(errdir_t *e)
{
    if (!e || !e->dir || !mox_is_type(mox_dir_value(e->dir), &mox_type_dir))
        return nullptr;
    return e->dir;
}

mox_value_t *text_value(const char *text)
{
    return text ? mox_string_new(text, std::strlen(text)) : &mox_null;
}

void store(mox_dir_t *d, int64_t code, mox_value_t *text)
{
    mox_dir_set(d, "lasterr", mox_int_new(code));
    mox_dir_set(d, "lasterrstr", text ? text : &mox_null);
}

} // namespace

const status_entry_t status_table[] = {
    {0, "STATUS_OK", "OK"},
    {5, "WIRE_ACK_FAULT", "Debug port ACK error"},
    {7, "WIRE_ACK_WAIT", "Debug port ACK delayed response"},
    {64, "STATUS_API_INVALID_PARAMETER", "Invalid parameter"},
    {65, "STATUS_API_INVALID_BUFFER_SIZE", "Invlaid buffer size"},
    {76, "STATUS_API_FATAL_ERROR", "General fatal error"},
    {81, "STATUS_API_NO_MEMORY", "Out of memory"},
    {131, "STATUS_HWIF_TRANSFER_ERROR", "hardware interface transfer error"},
    {144, "SCRIPT_FAIL", "Script failed"},
    {160, "PROBE_NOTFOUND", "Probe not found"},
    {161, "PROBE_ALREADYOPEN", "Probe already open"},
    {162, "PROBE_NOTOPEN", "Probe not open"},
    {163, "PROBE_INVALIDINDEX", "Invalid probe index"},
    {164, "PROBE_UNKNOWNTYPE", "Unknown probe type"},
    {165, "PROBE_WIRENOTINITIALIZED", "Debug port access not initialized"},
    {166, "PROBE_TABLE_NOTFOUND", "Probe table not found"},
    {167, "PROBE_INVALID_FREQ", "Invalid frequency for probe"},
    {168, "PROBE_NOTCONFIGURED", "Probe not configured"},
    {169, "PROBE_ENUMERATED", "Probe enumerated"},
    {170, "PROBE_CONFIGURE_ENTRY", "Probe configure entry"},
    {171, "PROBE_MAX_EXCEEDED", "Maximum probe index exceeded"},
    {172, "PROBE_UNSUPPORTEDPROTOCOL", "Unsupported probe protocol"},
    {173, "PROBE_TERMINATED", "Probe's use has terminated"},
    {174, "PROBE_NOTCONNECTED", "Probe is not connected"},
    {175, "PROBE_INUSE", "Probe is already in use elsewhere"},
    {176, "CORE_PRIORITY0TAKEN", "Core is already claimed (priority 0)"},
    {177, "CORE_NOTCONNECTED", "Core not connected"},
    {178, "CORE_INVALIDINDEX", "Invalid core index"},
    {179, "CORE_NO_POWER", "No power to core"},
    {180, "CORE_NO_DEVICEEN", "Core debug device not enabled"},
    {181, "CORE_INVALID_AP_LIMIT", "Invalid AP limit"},
    {192, "DWT_TAKEN", "DWT already taken"},
    {193, "FPB_TAKEN", "FPB already taken"},
    {194, "FPB_NOTCLEARED", "FPB not cleared"},
    {208, "TRACE_INACTIVE", "trace not active"},
    {209, "TRACE_STREAM_ERROR", "trace stream error"},
    {210, "TRACE_BUFFER_OVERRUN", "trace buffer overrun"},
    {224, "CLIENT_READ_QUEUED", "client read is queued"},
    {240, "UNSUPPORTED", "Probe operation unsupported"},
    {255, "STATUS_FAIL", "General failure"},
    {256, "SERVER_ABSENT", "server not connected yet"},
    {257, "XS_DPAP_READS", "too many DAP accesses queued"},
    {258, "XS_DAPS", "too many DAPs referred to"},
    {259, "RX_NOMEM", "out of memory for data reception"},
    {260, "TX_NOMEM", "out of memory for data transmission"},
    {261, "BAD_ALIGNMENT", "target address badly aligned for operation"},
    {262, "DAP_NOPACKED", "operation requires unsupported DAP packing feature"},
    {263, "TRACE_WRITE_FAIL", "writing trace data to stream failed"},
    {264, "TRACE_READXS", "more trace data provided than requested"},
    {265, "AP_IXBAD", "AP index too large"},
    {266, "SERVER_TIMEOUT", "server did not respond to request"},
    {267, "SERVER_HUNG", "server present but not responding"},
    {268, "SERVER_NOSYNC", "server responses out of sync with requests"},
};
const size_t status_table_size = sizeof status_table / sizeof status_table[0];

const char *status_text(int code, const char *default_text)
{
    // "<text> (<NAME>)", built once per code; code 224 reads differently from its table text.
    static char texts[sizeof status_table / sizeof status_table[0]][96];
    for (size_t i = 0; i < status_table_size; ++i) {
        if (status_table[i].code != code)
            continue;
        if (!texts[i][0]) {
            const char *text = code == 224 ? "client read queued" : status_table[i].text;
            std::snprintf(texts[i], sizeof texts[i], "%s (%s)", text, status_table[i].name);
        }
        return texts[i];
    }
    return default_text;
}

mox_dir_t *errdir_bind(errdir_t *e, mox_dir_t *parent, const char *name, status_text_fn text_fn)
{
    if (!e || !parent || !name)
        return nullptr;
    mox_value_t *found = mox_dir_get(parent, name);
    if (!found || found == &mox_null || mox_is_type(found, &mox_type_nul)) {
        mox_dir_t *d = mox_dir_new();
        if (d && mox_add_dir(parent, name, d)) {
            store(d, 0, &mox_null);
            e->dir = d;
        }
    } else if (mox_is_type(found, &mox_type_dir)) {
        e->dir = reinterpret_cast<mox_dir_t *>(found);
    }
    e->text_fn = text_fn;
    return bound(e);
}

bool errdir_set_text(errdir_t *e, const char *text)
{
    mox_dir_t *d = bound(e);
    if (d && text)
        store(d, -1, mox_string_new(text, std::strlen(text)));
    return text == nullptr;
}

bool errdir_set_code_text(errdir_t *e, int code, mox_value_t *text)
{
    mox_dir_t *d = bound(e);
    if (d && code != 0) {
        if (!text) {
            if (code < 0) {
                text = &mox_null;
            } else {
                char buf[40];
                std::snprintf(buf, sizeof buf, "error %d occurred", code);
                text = text_value(buf);
            }
        }
        store(d, code, text);
    }
    return code == 0;
}

bool errdir_set_code(errdir_t *e, int code)
{
    mox_dir_t *d = bound(e);
    if (d && code != 0)
        mox_dir_set(d, "lasterr", mox_int_new(code));
    return code == 0;
}

bool errdir_set_code_fmt(errdir_t *e, char *buf, size_t size, int code, const char *format, ...)
{
    if (buf && size) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(buf, size, format, ap);
        va_end(ap);
    }
    mox_dir_t *d = bound(e);
    if (d && code != 0)
        store(d, code, buf && size ? text_value(buf) : &mox_null);
    return code == 0;
}

bool errdir_set_status(errdir_t *e, int status)
{
    if (status == 0)
        return true;
    if (status < 0)
        return errdir_set_code_text(e, status, nullptr);
    mox_dir_t *d = bound(e);
    if (!d)
        return false;
    const char *text = e->text_fn ? e->text_fn(status, nullptr) : nullptr;
    mox_value_t *v = &mox_null;
    if (text) {
        v = mox_string_new_static(text, std::strlen(text));
        if (!v) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "error %d occurred", status);
            v = text_value(buf);
        }
    }
    store(d, status, v);
    return false;
}

void errdir_clear(errdir_t *e)
{
    mox_dir_t *d = bound(e);
    if (d)
        store(d, 0, &mox_null);
}

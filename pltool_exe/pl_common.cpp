// The `pl` module's error record and the functions its commands (and the other modules that
// talk to the probe server) share.
#include "pltool_exe/pl_common.h"

#include <cstdarg>
#include <climits>
#include <cstdio>

#include "pltool_exe/rpc_client.h"

namespace {
errdir_t g_pl_err;
}

errdir_t* pl_errdir() { return &g_pl_err; }

bool pl_error(const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (!g_pl_err.dir)
        return false;
    errdir_set_text(&g_pl_err, buf);
    return true;
}

void pl_no_server(mox_state_t* state)
{
    pl_set_status(SERVER_ABSENT);
    mox_report(state, "no server connection yet\n");
}

bool pl_require_server(mox_state_t* state)
{
    if (rpc_is_connected())
        return true;
    pl_no_server(state);
    return false;
}

bool pl_set_status(int status) { return errdir_set_status(&g_pl_err, status); }

int pl_arg_ms(mox_state_t* state, mox_value_t* value, int position)
{
    int64_t n = mox_int_value(value);
    if (n < INT_MIN)
        return -1;
    if (n > INT_MAX) {
        char name[32];
        std::snprintf(name, sizeof name, "argument %d", position);
        mox_report_count(state, "number for %s (%ld) is too large (>%ld)\n", name, static_cast<long>(n),
                         static_cast<long>(INT_MAX));
        return INT_MAX;
    }
    return static_cast<int>(n);
}

std::uint32_t pl_arg_u32(mox_state_t* state, mox_value_t* value, int position)
{
    int64_t n = mox_int_value(value);
    if (n < 0 || n > 0xFFFFFFFFLL) {
        char name[32];
        std::snprintf(name, sizeof name, "argument %d", position);
        if (n < 0)
            mox_report_count(state, "number for %s (%ld) is too small (<%ld)\n", name, static_cast<long>(n), 0L);
        else
            mox_report_count(state, "number for %s (%ld) is too large (>%ld)\n", name, static_cast<long>(n),
                             4294967295L);
    }
    return static_cast<std::uint32_t>(n);
}

mox_value_t* pl_command_end(mox_state_t* state, mox_value_t* result)
{
    if (mox_signal_pending())
        mox_signal_poll(state);
    return result;
}

// host_clock.cpp - the hosts' run-time clock (microseconds from the time of day, counted
// from a start taken once) and the root built-ins that read it: `run_ms`, the line command
// `time` that times one expression, and the program's build time as `buildtime`.
#include "mox/host_clock.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t UNITS_PER_SECOND = 1000000;
int64_t g_units = UNITS_PER_SECOND;
int64_t g_start = 0;

// The remaining text of a failed `time` line is quoted up to here.
constexpr int TRAILING_QUOTE_MAX = 40;

mox_value_t *b_run_ms(mox_value_t *, mox_state_t *)
{
    return mox_or_null(mox_int_new(host_clock_run_ms()));
}

mox_value_t *b_time(const char **cursor, mox_value_t *, mox_state_t *st)
{
    int64_t start = 0, end = 0;
    clock_now_us(&start);
    mox_value_t *value = nullptr;
    bool ok = mox_parse_opexpr(cursor, st, &value);
    mox_scan_white(cursor);
    clock_now_us(&end);
    mox_value_t *elapsed = mox_or_null(mox_int_new(clock_elapsed_ms(&g_units, &start, &end).quotient));
    if (!ok) {
        mox_report_count(st, "failed to evaluate expression\n");
    } else if (!mox_scan_end(cursor)) {
        const char *rest = *cursor;
        const char *nl = std::strchr(rest, '\n');
        int len = static_cast<int>(nl ? nl - rest : static_cast<long>(std::strlen(rest)));
        if (len > TRAILING_QUOTE_MAX)
            len = TRAILING_QUOTE_MAX;
        mox_report_count(st, "trailing text in expression - %.*s\n", len, rest);
        // The rest of the line has been reported; the command loop need not warn again.
        *cursor += std::strlen(*cursor);
    }
    return elapsed;
}

}  // namespace

void clock_resolution(int64_t *out) { *out = UNITS_PER_SECOND; }

void clock_now_us(int64_t *out)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    *out = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

clock_ms_t clock_elapsed_ms(const int64_t *units_per_second, const int64_t *start, const int64_t *end)
{
    int64_t scaled = (*end - *start) * 1000;
    int64_t units = *units_per_second > 0 ? *units_per_second : UNITS_PER_SECOND;
    return {scaled / units, scaled % units};
}

int64_t host_clock_start_us() { return g_start; }

int64_t host_clock_run_ms()
{
    int64_t now = 0;
    clock_now_us(&now);
    return clock_elapsed_ms(&g_units, &g_start, &now).quotient;
}

int64_t build_time(const char *text)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month[4] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!text || std::sscanf(text, "%3s %d %d %d:%d:%d", month, &day, &year, &hour, &minute, &second) != 6)
        return -1;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, months[i]) == 0)
            mon = i;
    if (mon < 0 || year < 0)
        return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&tm));
}

void host_clock_register(mox_dir_t *dir, const char *build_text)
{
    int64_t built = build_time(build_text);
    clock_resolution(&g_units);
    clock_now_us(&g_start);
    mox_add_fn(dir, "run_ms", "- return the runtime in milliseconds", b_run_ms, 0);
    mox_add_cmd(dir, "time", "<expr> - time evaluation of expression", b_time);
    mox_dir_set(dir, "buildtime", mox_or_null(mox_int_new(built)));
}

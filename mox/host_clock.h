// host_clock.h - the run-time clock and the timing built-ins that the hosts embedding the
// interpreter (dbgtool, pltool) add to their root directory: `run_ms`, `time` and
// `buildtime`. The clock functions are shared with the hosts' own code that measures time.
#pragma once

#include "mox/mox.h"

#include <cstdint>

// Elapsed time in milliseconds, truncated, and what the division left over.
struct clock_ms_t {
    int64_t quotient;
    int64_t remainder;
};

// Clock units per second (1000000).
void clock_resolution(int64_t *out);
// The time of day in microseconds.
void clock_now_us(int64_t *out);
// (end - start) x 1000 / units_per_second.
clock_ms_t clock_elapsed_ms(const int64_t *units_per_second, const int64_t *start, const int64_t *end);
// The clock's start time (taken by host_clock_start) and milliseconds since then.
int64_t host_clock_start_us();
int64_t host_clock_run_ms();

// A build date and time text ("Mmm dd yyyy hh:mm:ss", as the compiler's date and time
// macros give them) as local seconds since the epoch; -1 when it cannot be read.
int64_t build_time(const char *text);

// Takes the start time and adds `run_ms`, `time` and `buildtime` (from build_text) to dir.
void host_clock_register(mox_dir_t *dir, const char *build_text);

// What every `pl` command shares, and what the other modules that talk to the probe
// server use to record their outcome: the `pl` error record and the functions around it.
#pragma once

#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/errdir.h"

// The error record bound to the directory `pl`.
errdir_t* pl_errdir();

// Formats at most 1023 characters as `pl.lasterrstr` with `pl.lasterr` -1; false when the
// record is not bound.
bool pl_error(const char* format, ...) MOX_PRINTF(1, 2);
// Records status 256 and reports "no server connection yet" (not counted).
void pl_no_server(mox_state_t* state);
// True when the server socket is open, else pl_no_server.
bool pl_require_server(mox_state_t* state);
// 0: true and nothing changes; otherwise `lasterr` and its text, and false.
bool pl_set_status(int status);
// The int argument at `position` as a request word: out-of-range values are reported
// (counted) and their low 32 bits used.
std::uint32_t pl_arg_u32(mox_state_t* state, mox_value_t* value, int position);
// A time-out in milliseconds from an int argument: a negative value (no limit, or the default)
// keeps its meaning; one past the int range gets the counted "too large" report and becomes
// the longest time-out instead of wrapping round to a short or negative one.
int pl_arg_ms(mox_state_t* state, mox_value_t* value, int position);
// The end of every `pl` command: a signal (Ctrl-C) recorded while its request waited (the
// wait then ends early) or while it ran is handled here, inside the running line, as a
// pause's would be, so the line ends and `result` is never used; else gives `result`.
mox_value_t* pl_command_end(mox_state_t* state, mox_value_t* result);

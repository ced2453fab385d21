// What the directories whose commands are table rows share: the shape of a row's
// arguments, checked in one place before the row's body runs, the row a command value
// was registered with, and the values commands reply with.
#pragma once

#include <cstdint>

#include "mox/mox.h"

bool cmd_is_int(mox_value_t* v);
bool cmd_is_nul(mox_value_t* v);  // absent, NULL or of the nul type
bool cmd_is_string(mox_value_t* v);
bool cmd_is_closure(mox_value_t* v);
bool cmd_is_vector(mox_value_t* v);

// Arguments 1, 2 ... of the call against `shape`, one letter an argument:
//   i an int   s a string   c a closure   (upper case: or NULL)   b TRUE, FALSE or NULL
// An unknown letter never matches.
bool cmd_args_match(mox_state_t* state, const char* shape);
// The same, reporting the command's syntax when they do not match.
bool cmd_args_check(mox_value_t* self, mox_state_t* state, const char* shape);

// The data of the command value `self` was made with (mox_add_fn_data).
std::intptr_t cmd_data(mox_value_t* self);

// The row a command was registered with: its address as the command's data.
template <class Row>
const Row& cmd_row(mox_value_t* self)
{
    return *reinterpret_cast<const Row*>(cmd_data(self));
}
template <class Row>
mox_value_t* cmd_add_row(mox_dir_t* dir, const Row& row, mox_fn_cb run)
{
    return mox_add_fn_data(dir, row.name, row.help, run, row.arity, reinterpret_cast<std::intptr_t>(&row));
}

mox_value_t* cmd_bool(bool b);
mox_value_t* cmd_int(std::int64_t n);  // NULL when it cannot be made

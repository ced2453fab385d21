// Argument shapes, row look-up and reply values of the table-driven command directories.
#include "pltool_exe/cmd_table.h"

#include <cctype>

// Matches call arguments against a row's shape string, letter by letter, and reads back the data a
// command was registered with. A null pointer passes only 'b' and the upper-case letters, because
// every type test except the nul test answers false for it.
bool cmd_is_int(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int); }
bool cmd_is_nul(mox_value_t* v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool cmd_is_string(mox_value_t* v) { return v && mox_is_type(v, &mox_type_string); }
bool cmd_is_closure(mox_value_t* v) { return v && mox_is_type(v, &mox_type_closure); }
bool cmd_is_vector(mox_value_t* v) { return v && mox_is_type(v, &mox_type_dir_vector); }

namespace {

bool arg_matches(char kind, mox_value_t* v)
{
    switch (kind) {
    case 'b':
        return v == mox_true || v == mox_false_value || cmd_is_nul(v);
    case 'i':
        return cmd_is_int(v);
    case 's':
        return cmd_is_string(v);
    case 'c':
        return cmd_is_closure(v);
    case 'I':
    case 'S':
    case 'C':
        // Lowered and matched again, so 'I' takes NULL or whatever 'i' takes; a lower-case letter
        // never returns here.
        return cmd_is_nul(v) || arg_matches(static_cast<char>(std::tolower(static_cast<unsigned char>(kind))), v);
    default:
        return false;
    }
}

}  // namespace

bool cmd_args_match(mox_state_t* state, const char* shape)
{
    // Letters count from 0, arguments from 1; an empty shape matches without looking at the
    // arguments.
    for (int i = 0; shape[i]; ++i)
        if (!arg_matches(shape[i], mox_arg(state, i + 1)))
            return false;
    return true;
}

bool cmd_args_check(mox_value_t* self, mox_state_t* state, const char* shape)
{
    if (cmd_args_match(state, shape))
        return true;
    mox_report_syntax(state, self);
    return false;
}

std::intptr_t cmd_data(mox_value_t* self)
{
    // Neither cast is checked: self must be a closure whose code is a mox_fn_t.
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    return fn->data;
}

mox_value_t* cmd_bool(bool b) { return b ? mox_true : mox_false_value; }
mox_value_t* cmd_int(std::int64_t n) { return mox_or_null(mox_int_new(n)); }

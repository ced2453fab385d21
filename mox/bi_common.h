// bi_common.h - small helpers shared by the built-in groups of the bi_*.cpp files: argument
// access and checks in the wording every built-in uses, and pins that keep values a
// built-in holds in C++ locals alive across the script code it runs.
#pragma once

#include "mox/mox_internal.h"

#include <string>

namespace mox::bi {

inline mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }
inline int64_t int_of(mox_value_t *v) { return reinterpret_cast<mox_int_t *>(v)->value; }
inline bool is_int(mox_value_t *v) { return mox_is_type(v, &mox_type_int); }
inline bool is_str(mox_value_t *v) { return mox_is_type(v, &mox_type_string); }
inline bool is_dir(mox_value_t *v) { return mox_is_type(v, &mox_type_dir); }
inline bool is_closure(mox_value_t *v) { return mox_is_type(v, &mox_type_closure); }
inline bool is_nul(mox_value_t *v) { return v == &mox_null; }

// The text of a string argument.
inline bool str_arg(mox_value_t *v, const char **t, size_t *n) { return is_str(v) && mox_string_text(v, t, n); }

// Reports a syntax error with the running built-in's help text; gives `result`.
inline mox_value_t *syntax(mox_state_t *st, mox_value_t *self, mox_value_t *result = &mox_null)
{
    mox_report_syntax(st, self);
    return result;
}

// An "env" argument: a directory, or a closure standing for its environment (possibly
// none). Other values print the wrong-type line and fail.
inline bool env_arg(mox_value_t *v, mox_dir_t **out)
{
    if (mox_env_of(v, out))
        return true;
    fprintf(stderr, "%s: value has wrong type - type is %s, expected directory or closure\n", mox_codeid(),
            v ? mox_type_name(v) : "<NoValue>");
    return false;
}

// A value never handed to a visitor as a missing cell.
inline mox_value_t *or_null(mox_value_t *v) { return v ? v : &mox_null; }

// Keeps a value reachable from the state (its `kept` vector) for the pin's lifetime.
// Pins nest strictly, so trailing cleared cells are reused and the vector stays small.
class Pin {
public:
    Pin(mox_state_t *st, mox_value_t *v) : st_(st)
    {
        if (!st || !st->kept || !v)
            return;
        idx_ = pin_push(st->kept, v);
    }
    ~Pin()
    {
        if (idx_ >= 0)
            pin_pop(st_->kept, idx_);
    }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;

private:
    mox_state_t *st_;
    int idx_ = -1;
};

// The printed form of a value as `io.stringify` writes it.
inline std::string printed(mox_state_t *st, mox_value_t *v)
{
    mox_sink_t s;
    mox_sink_buffer_init(&s);
    mox_print_value(&s, st ? st->root : nullptr, v, 1);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&s, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&s);
    return out;
}

}  // namespace mox::bi

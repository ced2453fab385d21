// bi_closure.cpp - the closure built-ins of the root (closure, bind, prime, deprime, code,
// context, argname, argnames, cmd) and `mox_substitute`, the one-argument binding that the
// format engine and the scanners share with the evaluator. Closures are never changed:
// every built-in here that alters one gives a new closure.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

using namespace mox;
using namespace mox::bi;

namespace {

// Gives null for a value of another type, so callers test the type and get the pointer in one
// step.
mox_closure_t *closure_of(mox_value_t *v) { return is_closure(v) ? reinterpret_cast<mox_closure_t *>(v) : nullptr; }

// Closures are left out on purpose: b_closure accepts them too, but has to take them apart first.
bool is_code_part(mox_value_t *v)
{
    return mox_is_type(v, &mox_type_code) || mox_is_type(v, &mox_type_cmd) || mox_is_type(v, &mox_type_fn);
}

// Works in three steps: take an environment from `dir`, take the code, environment and primed flag
// from `code`, then join them, with the caller's view in between when `inherit` is true.
mox_value_t *b_closure(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *inherit = mox_arg(st, 1), *dir = mox_arg(st, 2), *code = mox_arg(st, 3);
    if (!mox_is_bool(inherit))
        return syntax(st, self);
    if (!is_code_part(code) && !is_closure(code)) {
        mox_report_count(st, "argument must be a command, function or code object (not a %s)\n",
                         code ? mox_type_name(code) : "<NoValue>");
        return &mox_null;
    }
    // A closure given as `dir` lends its environment, and counts as a source of unbound names only
    // while it still has some. A null `dir` leaves both pointers unset.
    mox_value_t *dir_frame = nullptr, *dir_unbound = nullptr;
    if (is_closure(dir)) {
        dir_frame = closure_of(dir)->env;
        dir_unbound = mox_closure_unbound(dir) > 0 ? dir : nullptr;
    } else if (is_dir(dir)) {
        dir_frame = dir;
    } else if (!is_nul(dir)) {
        return syntax(st, self);
    }
    mox_value_t *code_part = code, *code_env = nullptr, *code_unbound = nullptr;
    uint8_t primed = 0;
    if (mox_closure_t *c = closure_of(code)) {
        code_part = c->code;
        code_env = c->env;
        code_unbound = mox_closure_unbound(code) > 0 ? code : nullptr;
        primed = c->primed;
    }
    // closure_make takes a single source of unbound names. One open argument in `dir` and none in
    // `code` passes; one in each is refused.
    if (dir_unbound && code_unbound) {
        mox_report_count(st, "can't combine two environments with unbound variables\n");
        return &mox_null;
    }
    mox_value_t *view = nullptr;
    // The top frame goes before the view is taken, so the new closure does not capture this
    // built-in's own frame.
    if (inherit == mox_true) {
        stack_drop_frame(st);
        view = stack_view(st);
    }
    // Absent parts stay null in the array, so the count passed on is 3 in each case.
    mox_value_t *frames[] = {dir_frame, view, code_env};
    mox_value_t *r = closure_make(code_part, frames, 3, dir_unbound ? dir_unbound : code_unbound, primed);
    return mox_or_null(r);
}

mox_value_t *b_bind(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1), *arg = mox_arg(st, 2);
    mox_closure_t *c = closure_of(cl);
    if (!c || !arg)
        return syntax(st, self);
    // With nothing left to bind the argument goes unused: the result is a new closure of the same
    // code, made without frames.
    if (mox_closure_unbound(cl) == 0)
        return mox_or_null(mox_closure_new(c->code, nullptr, 0));
    mox_value_t *r = mox::raw_closure_bind(cl, arg, st, false);
    return r ? mox_closure_deprime(r) : &mox_null;
}

mox_value_t *b_prime(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    return is_closure(cl) ? mox_or_null(mox_closure_prime(cl)) : syntax(st, self);
}

mox_value_t *b_deprime(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    return is_closure(cl) ? mox_or_null(mox_closure_deprime(cl)) : syntax(st, self);
}

mox_value_t *b_code(mox_value_t *self, mox_state_t *st)
{
    mox_closure_t *c = closure_of(mox_arg(st, 1));
    return c ? or_null(c->code) : syntax(st, self);
}

mox_value_t *b_context(mox_value_t *self, mox_state_t *st)
{
    mox_closure_t *c = closure_of(mox_arg(st, 1));
    return c ? or_null(c->env) : syntax(st, self);
}

// Asks for the name at index 0; a closure with no unbound argument left gives the null value.
mox_value_t *b_argname(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    return is_closure(cl) ? or_null(closure_unbound_name(cl, 0)) : syntax(st, self);
}

mox_value_t *b_argnames(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    if (!is_closure(cl))
        return syntax(st, self);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    // The first index without a name ends the list. A cell that cannot be stored ends it too, and
    // the names gathered so far are still returned.
    for (int i = 0;; ++i) {
        mox_value_t *name = closure_unbound_name(cl, i);
        if (!name || !mox_dir_set_index(vec, i, name))
            break;
    }
    return &vec->hdr;
}

// A command made by `cmd`: its data is the vector {function closure, help string}; run
// as a line command it binds the rest of the line as a string and runs the function.
mox_value_t *run_made_cmd(const char **c, mox_value_t *carrier, mox_state_t *st)
{
    // The carrier may be the closure that b_cmd wraps around the command, so one level is taken
    // off before the type check.
    mox_value_t *v = carrier;
    if (mox_closure_t *cl = closure_of(v))
        v = cl->code;
    if (!mox_is_type(v, &mox_type_cmd))
        return nullptr;
    mox_value_t *data = reinterpret_cast<mox_cmd_t *>(v)->data;
    mox_value_t *fn = is_dir(data) ? mox_dir_get_index(as_dir(data), 0) : nullptr;
    if (!is_closure(fn))
        return nullptr;
    // The whole rest of the line is one argument, blanks included, and the cursor moves to its end
    // before the function runs, so the caller finds nothing left to parse.
    size_t n = strlen(*c);
    mox_value_t *line = mox_string_new(*c, n);
    *c += n;
    // A function with no unbound argument runs as it is, and the line is dropped.
    mox_value_t *run = fn;
    if (mox_closure_unbound(fn) > 0)
        run = line ? mox::raw_closure_bind(fn, line, st, false) : nullptr;
    return run ? mox::raw_execute(run, st) : nullptr;
}

mox_value_t *b_cmd(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *fn = mox_arg(st, 1), *help = mox_arg(st, 2);
    if (!is_closure(fn))
        return syntax(st, self);
    mox_dir_t *data = mox_vector_new();
    if (!data)
        return &mox_null;
    // run_made_cmd reads the function back from cell 0, so this index must stay in step with it.
    mox_dir_set_index(data, 0, fn);
    const char *text = nullptr;
    const char *t;
    size_t n;
    // `text` points into the copy, and cell 1 keeps that copy with the command. The text ends at
    // the first NUL: five bytes "ab\0cd" give "ab". Without a string argument `text` stays null.
    if (str_arg(help, &t, &n)) {
        mox_value_t *copy = mox_string_new(t, strnlen(t, n));  // NUL-terminated for the help line
        if (copy) {
            mox_dir_set_index(data, 1, copy);
            text = mox_string_ptr(copy);
        }
    }
    mox_value_t *cmd = mox_cmd_new(run_made_cmd, &data->hdr, text);
    if (!cmd)
        return &mox_null;
    // Wrapped as the registration functions wrap commands: {_help} and one argument.
    mox_dir_t *holder = mox_dir_new();
    // mox_add_closure needs a directory to add to. A fresh one is used, so no directory of the
    // script gains the name "cmd".
    mox_value_t *wrapped = holder ? mox_add_closure(holder, "cmd", text, cmd) : nullptr;
    return or_null(wrapped);
}

}  // namespace

extern "C" mox_value_t *mox_substitute(mox_value_t *value, mox_value_t *arg, mox_state_t *st, bool tolerant,
                                       bool *code_to_command)
{
    mox_value_t *r = mox::raw_closure_bind(value, arg, st, tolerant);
    if (code_to_command) {
        // Judged from the value and argument as given, not from the result, so the flag is set
        // even when the binding fails.
        mox_closure_t *c = closure_of(value);
        *code_to_command = c && mox_is_type(c->code, &mox_type_cmd) && mox_is_type(arg, &mox_type_code);
    }
    return r;
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::b_closure = ::b_closure;
// The leading :: is needed. Names in this initializer are looked up inside mox::body first, so a
// plain b_bind would mean the constant itself and not the function above.
const mox_fn_cb mox::body::b_bind = ::b_bind;
const mox_fn_cb mox::body::b_prime = ::b_prime;
const mox_fn_cb mox::body::b_deprime = ::b_deprime;
const mox_fn_cb mox::body::b_code = ::b_code;
const mox_fn_cb mox::body::b_context = ::b_context;
const mox_fn_cb mox::body::b_argname = ::b_argname;
const mox_fn_cb mox::body::b_argnames = ::b_argnames;
const mox_fn_cb mox::body::b_cmd = ::b_cmd;

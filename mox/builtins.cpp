// builtins.cpp - the built-in catalogue: mox_builtins_register fills a new state's root
// from one table of rows (name, kind, arity, help text, body) in registration order, with
// the sub-directories exception, parse, basetype, io, fmt and mem as tables of their own.
// The core bodies live here too: control (if, while, do, catch, throw, every, eval),
// definitions (set, func), help, input (echo, exit, source, return), values (int, ip, mac)
// and the parse and io commands; the other groups' bodies come from bi_bodies.h. Each
// body checks its arguments and reports bad ones with the syntax line of its help text.
#include "mox/bi_bodies.h"
#include "mox/mox_internal.h"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

using namespace mox;

namespace {

// The cast is sound only for a value already known to be a directory, since it relies on the value
// header standing at the start of mox_dir_t. Callers test for mox_type_dir first; going the other
// way the code takes &d->hdr.
mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }

// Moves the caller's cursor past blanks and the characters from tab to carriage return (9 to 13),
// which takes in newline, vertical tab and form feed. It stops at the terminating NUL, so it
// cannot run off the text, and unlike isspace it does not depend on the locale.
void skip_white(const char **c)
{
    while (**c == ' ' || (**c >= '\t' && **c <= '\r'))
        ++*c;
}

bool runnable(mox_value_t *v)
{
    return mox_is_type(v, &mox_type_code) || mox_is_type(v, &mox_type_closure);
}

// Prints only the reason for the refusal, with separate wording for an unset value, as that has no
// type to name. The caller adds the syntax line and picks the result, so it has to test the return
// value before it gives up its frame.
bool check_runnable(mox_state_t *st, mox_value_t *v)
{
    if (runnable(v))
        return true;
    if (!v)
        fprintf(stderr, "%s: value is unset - expected code, command or function\n", mox_codeid());
    else
        fprintf(stderr, "%s: (%s) value has wrong type - expected code, command or function\n", mox_codeid(),
                mox_type_name(v));
    (void)st;
    return false;
}

// The invocation frame of the running built-in goes, so that code runs in the caller's.
void leave_frame(mox_state_t *st) { stack_drop_frame(st); }

// ---------------------------------------------------------------------------------------
// Control

mox_value_t *b_if(mox_value_t *self, mox_state_t *st)
{
    // The arguments are read before leave_frame because they live in the invocation frame. Once
    // that frame is dropped, mox_arg would look in the caller's frame instead.
    mox_value_t *cond = mox_arg(st, 1), *then_v = mox_arg(st, 2), *else_v = mox_arg(st, 3);
    // The test is by identity with the two truth values, not by truthiness. An integer 1, an
    // integer 0 or NULL is therefore neither: the value is printed, the syntax line follows and no
    // branch runs.
    if (cond != mox_true && cond != mox_false_value) {
        mox_eprint_value(st, cond);
        fputc('\n', stderr);
        mox_report_syntax(st, self);
        return &mox_null;
    }
    mox_value_t *branch = cond == mox_true ? then_v : else_v;
    leave_frame(st);
    // A branch that was not given counts as an empty one, so the result is NULL and nothing is
    // executed.
    if (!branch)
        return &mox_null;
    return mox::raw_execute(branch, st);
}

// The result is the value of the last run of the body, or NULL when the test fails the first time.
// Both arguments are checked once, before the frame goes, because mox_report_syntax and its
// messages belong to this command and not to the caller's code.
mox_value_t *b_while(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *test = mox_arg(st, 1), *body = mox_arg(st, 2);
    if (!check_runnable(st, test) || !check_runnable(st, body)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    mox_value_t *last = &mox_null;
    for (;;) {
        // Polled at the top of each pass, so a loop whose test never turns false still gets to act
        // on pending signals.
        poll_signals(st);
        // A test stopped at text it could not read gives no value: the loop ends.
        mox_value_t *t = mox::raw_execute_body(test, st);
        if (!t)
            return last;
        // The loop goes on only for a value of closure type other than FALSE. A test that yields
        // an integer, a string or NULL ends it, even an integer such as 1; only after the type
        // check does the comparison with FALSE decide.
        if (!mox_is_type(t, &mox_type_closure) || t == mox_false_value)
            return last;
        last = mox::raw_execute_body(body, st);
        // A C null from the body means it produced no value at all, which is not the same as NULL.
        // It is passed up at once, so the test is not run again and the caller sees the same
        // condition.
        if (!last)
            return nullptr;
    }
}

// The body runs before the first test, so it runs at least once and the result is the value of its
// last run. The arguments are checked only for being set, where b_while also checks their type.
// The rules for the test value are those of b_while: a closure other than FALSE continues, and no
// value, another type or FALSE ends the loop.
mox_value_t *b_do(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *body = mox_arg(st, 1), *test = mox_arg(st, 2);
    if (!body || !test) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    mox_value_t *last;
    for (;;) {
        poll_signals(st);
        last = mox::raw_execute_body(body, st);
        // This comes before the test, so when the body gives no value the test is not evaluated
        // and the null goes up to the caller.
        if (!last)
            return nullptr;
        mox_value_t *t = mox::raw_execute_body(test, st);
        if (!t || !mox_is_type(t, &mox_type_closure) || t == mox_false_value)
            return last;
    }
}

// Runs the body under raw_execute_catch and, if an exception cut it short, binds the exception
// value to the handler's argument and runs the handler. Both are checked before anything runs, so
// a bad handler is reported at once and not only when the first exception arrives.
mox_value_t *b_catch(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *handler = mox_arg(st, 1), *body = mox_arg(st, 2);
    if (!check_runnable(st, handler) || !check_runnable(st, body)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    // Starts as 1 and is cleared through the pointer when the body does not finish. It tells the
    // two meanings of v apart: the body's own result, which may be null, or the value that was
    // thrown.
    int completed = 1;
    mox_value_t *v = mox::raw_execute_catch(st, body, &completed);
    if (completed)
        return v;
    // The handler runs after raw_execute_catch has returned, so a throw inside it goes to the next
    // catch outside this one. A missing exception value is bound as NULL, because the handler
    // needs some argument to become complete.
    mox_value_t *bound = mox::raw_closure_bind(handler, v ? v : &mox_null, st, true);
    return bound ? mox::raw_execute(bound, st) : nullptr;
}

mox_value_t *b_throw(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!v) {
        mox_report_syntax(st, self);
        return mox_false_value;
    }
    mox_throw(st, v);
    // Reached only when mox_throw comes back, which it does when no enclosing catch took the
    // exception. With a catch in place, control leaves this function inside mox_throw, so nothing
    // placed after that call can serve as cleanup.
    mox_report_count(st, "attempt to throw exception without an enclosing try block\n");
    return mox_false_value;
}

// Throws a directory with two entries: signo, the argument as given or NULL when unset, and name,
// the string "signal". A handler can tell this exception from others by looking at name. As in
// b_throw, the report and the FALSE result are reached only when nothing catches it.
mox_value_t *b_signal(mox_value_t *, mox_state_t *st)
{
    mox_dir_t *d = mox_dir_new();
    mox_value_t *signo = mox_arg(st, 1);
    mox_dir_set(d, "signo", signo ? signo : &mox_null);
    mox_dir_set(d, "name", mox_string_new("signal", 6));
    mox_throw(st, &d->hdr);
    mox_report_count(st, "exception '%s' thrown without an enclosing try block\n", "signal");
    return mox_false_value;
}

// Reads the interval, then keeps the rest of the line as text and dispatches it again on each
// pass. For "every 100 echo hi" ms becomes 100 and the repeated line is "echo hi". The loop ends
// when the line names no known command, when it leaves text over, or when its value is FALSE; the
// result of every itself is NULL.
mox_value_t *b_every(const char **c, mox_value_t *self, mox_state_t *st)
{
    // Collections between runs only when `every` is the command of a top-level line of a
    // collecting loop: nested in an expression, running frames hold values.
    bool collect = st->collecting && st->top_command == self;
    // Kept because the lines dispatched below share this state and may change the flag; it is put
    // back when the loop ends.
    uint8_t was_collecting = st->collecting;
    int64_t ms;
    if (!mox::raw_parse_int(c, st, &ms)) {
        mox_report_count(st, "failed to evaluate expression\n");
        return &mox_null;
    }
    skip_white(c);
    // The line is copied because the command may read more input or run other lines while the loop
    // lasts, and the caller's text need not survive that. The cursor is then moved to the end, so
    // the caller does not find the repeated command as leftover text.
    std::string line = *c;
    *c += strlen(*c);
    for (;;) {
        poll_signals(st);
        // The cursor starts again at the beginning of the copy on each pass, since dispatching
        // moves it along. After a failure it points at the text that is reported.
        const char *lc = line.c_str();
        mox_value_t *v = mox::raw_dispatch_line(&lc, st);
        if (!v) {
            mox_report_count(st, "(every) unknown command '%s'\n", lc);
            break;
        }
        // A command that leaves part of its line unread would do the same on each pass, so one
        // warning is given and the loop stops.
        skip_white(&lc);
        if (*lc) {
            mox_report(st, "(every) warning - trailing text '%s'\n", lc);
            break;
        }
        if (v == mox_false_value)
            break;
        // By this point v has been compared and is not used again, so it does not matter if the
        // collection reclaims it. The collection comes before the sleep, so garbage is not held
        // through the wait.
        if (collect)
            mox_gc(&st->hdr);
        // A negative interval means no sleep between passes, while 0 still calls the hook. The
        // hook takes an int, so larger values are clamped: 3000000000 ms becomes INT_MAX,
        // 2147483647 with a 32-bit int, where a plain cast would give a negative number. Without a
        // hook the loop runs on with no pause.
        if (ms >= 0 && st->sleep_hook)
            st->sleep_hook(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    }
    st->collecting = was_collecting;
    return &mox_null;
}

mox_value_t *b_eval(const char **c, mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = nullptr;
    if (!mox::raw_parse_expr(c, st, &v)) {
        mox_report_count(st, "failed to evaluate expression\n");
        return &mox_null;
    }
    skip_white(c);
    if (**c) {
        // The leftover text is reported first and then skipped. With the cursor at the end of the
        // line, the caller has nothing left to complain about a second time. The value that was
        // parsed is dropped.
        mox_report_text(st, *c, "trailing text in expression -");
        *c += strlen(*c);
        return &mox_null;
    }
    return v ? v : &mox_null;
}

// `set` and `func`: an assignable name, then an expression ending the line.
mox_value_t *assign_line(const char **c, mox_value_t *self, mox_state_t *st, bool func)
{
    skip_white(c);
    mox_dir_t *dir = nullptr;
    mox_value_t *key = nullptr;
    // Parsing works on a private cursor, and *c is moved only once the name has been accepted. If
    // the name is not assignable, the caller's cursor stays at the start of the name. The later
    // failures store p in *c first, so the text left over begins where parsing stopped.
    const char *p = *c;
    if (!parse_lvalue_at(&p, st, &dir, &key)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    skip_white(&p);
    mox_value_t *v = nullptr;
    if (func) {
        // A closure form alone: arguments after it are text left over, not applied.
        if (!mox_parse_closure(&p, st, &v, true) || !mox_is_type(v, &mox_type_closure)) {
            *c = p;
            mox_report_syntax(st, self);
            return &mox_null;
        }
        // Priming marks the closure to run by itself once its arguments are all bound. This is
        // what sets func apart from set, which stores a closure as it comes.
        v = mox_closure_prime(v);
    } else if (!mox::raw_parse_expr(&p, st, &v)) {
        // An expression that does not parse is the command's syntax report; nothing is stored.
        *c = p;
        mox_report_syntax(st, self);
        return &mox_null;
    }
    // The expression must end the line: text left over (an unclosed quote or bracket
    // among it) does not fit the command, which is its syntax report; nothing is stored,
    // and the loop names the text left.
    skip_white(&p);
    // This check has to come before the store. The expression has been evaluated by now, with any
    // effects it had, but the name keeps its old value if the line does not end here.
    if (*p) {
        *c = p;
        mox_report_syntax(st, self);
        return &mox_null;
    }
    *c = p;
    // The store can be refused, for example by a directory that takes no new names. The message is
    // written in three parts, because the key is a value and has to go through a sink over stderr
    // to be printed in Mox form. The command gives NULL whether or not the value was stored.
    if (!mox_dir_set_value(dir, key, v ? v : &mox_null)) {
        mox_sink_t *s = mox_sink_new_file(stderr);
        mox_report_count(st, "can't set a value for ");
        mox_print_value(s, nullptr, key, 1);
        mox_sink_free(&s);
        fputs(" here\n", stderr);
    }
    return &mox_null;
}

mox_value_t *b_set(const char **c, mox_value_t *self, mox_state_t *st) { return assign_line(c, self, st, false); }
mox_value_t *b_func(const char **c, mox_value_t *self, mox_state_t *st) { return assign_line(c, self, st, true); }

mox_value_t *b_int(const char **c, mox_value_t *, mox_state_t *st)
{
    // Assigned only when the parse succeeds; on failure it is not read and the result is NULL,
    // with no further report from here.
    int64_t n;
    if (!mox::raw_parse_int(c, st, &n))
        return &mox_null;
    return mox_or_null(mox_int_new(n));
}

mox_value_t *b_ip(const char **c, mox_value_t *, mox_state_t *) { return mox_ip_parse(c); }
mox_value_t *b_mac(const char **c, mox_value_t *, mox_state_t *) { return mox_mac_parse(c); }

mox_value_t *b_echo(const char **c, mox_value_t *, mox_state_t *)
{
    mox_echo_line(c);
    return &mox_null;
}

// Takes every input source off the reader rather than stopping the process. The command loop then
// finds nothing more to read and ends in its usual way, so the host keeps control.
mox_value_t *b_exit(mox_value_t *, mox_state_t *st)
{
    mox_input_drop_all(&st->reader);
    return &mox_null;
}

// Does one of two things, depending on where it runs. On a top-level line it ends the source that
// supplied the line; inside a code body it sets a flag that abandons the rest of the body and
// leaves the value in line_value. An unset argument is returned as NULL.
mox_value_t *b_return(mox_value_t *, mox_state_t *st)
{
    mox_value_t *rc = mox_arg(st, 1);
    mox_source_t *top = st->reader.input;
    // The running line is itself a source on top of the input list, and flags == 1 marks it as a
    // top-level line. The file or stream it was read from is the next entry. When a line "return
    // 5" comes from a sourced file, top is the text of that line and top->next is the file.
    if (top && top->flags == 1) {
        // A top-level line: the source the line came from ends.
        mox_source_t *from = top->next;
        // The source is freed only after it has been unlinked, otherwise the reader's list would
        // keep a pointer to freed memory. The line on top stays in the list, as it is still being
        // executed. When there is no source below it, nothing is removed.
        if (from && mox_input_remove(&st->reader.input, from))
            mox_source_free(&from);
    } else {
        // Inside a code body: the rest of the body is abandoned.
        st->returning = 1;
        st->line_value = rc;
    }
    return rc ? rc : &mox_null;
}

mox_value_t *b_source(const char **c, mox_value_t *, mox_state_t *st)
{
    // Room for 1023 characters and the terminating NUL, which is the limit the message below
    // states. Changing the size means changing that text too.
    char name[1024];
    skip_white(c);
    // The whole name or none: a name cut to fit would run another file.
    switch (mox::scan_file_name(c, name, sizeof name)) {
    case mox::FileName::taken: break;
    case mox::FileName::too_long:
        mox_report_count(st, "file name longer than 1023 characters - nothing opened\n");
        // An error here is an integer result holding an errno code, the same form a failed open
        // gives further down. A script can therefore tell a refused name from a missing one, which
        // gives NULL.
        return mox_or_null(mox_int_new(ENAMETOOLONG));
    case mox::FileName::nul_byte:
        mox_report_count(st, "file name holds a NUL byte - nothing opened\n");
        return mox_or_null(mox_int_new(EINVAL));
    case mox::FileName::none:
        mox_report_count(st, "file name expected\n");
        return &mox_null;
    }
    skip_white(c);
    // Text after the name makes the whole command invalid, so nothing is opened and nothing runs.
    if (**c) {
        mox_report_count(st, "file name expected\n");
        return &mox_null;
    }
    // The search path comes from an environment variable named after the interpreter's upper-case
    // name with _PATH added. Without it the current directory is searched. A name starting with
    // "/" skips the path altogether.
    std::string var = std::string(mox_codeid_upper()) + "_PATH";
    const char *path = getenv(var.c_str());
    // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
    // If the open fails and errno is still 0, the result is NULL rather than an integer code.
    errno = 0;
    mox_source_t *src = name[0] == '/' ? mox_source_open(name) : mox_source_file(path ? path : ".", name);
    if (!src)
        return errno ? mox_or_null(mox_int_new(errno)) : &mox_null;
    mox::raw_run_source(st, src, nullptr, nullptr, false, false, nullptr, nullptr);
    return &mox_null;
}

// Accepts anything mox_env_of can treat as an environment, a directory or a closure. A closure may
// turn out to have no directory and a directory may have no get method; both count as the name
// being absent. The name counts as present when get returns a non-null pointer, so its value is
// not looked at.
mox_value_t *b_inenv(mox_value_t *, mox_state_t *st)
{
    mox_value_t *env = mox_arg(st, 1), *name = mox_arg(st, 2);
    mox_dir_t *d = nullptr;
    if (!mox_env_of(env, &d)) {
        fprintf(stderr, "%s: value has wrong type - type is %s, expected directory or closure\n", mox_codeid(),
                mox_type_name(env));
        return mox_false_value;
    }
    return d && d->get && d->get(d, name) ? mox_true : mox_false_value;
}

// With an expression it describes that one value; without one it lists the innermost environment.
// The word "all" in front turns the short listing into the full one, which is passed to
// mox_help_print as -1 instead of 0 and as its last argument.
mox_value_t *b_help(const char **c, mox_value_t *, mox_state_t *st)
{
    skip_white(c);
    bool all = strncmp(*c, "all", 3) == 0;
    // Copied before the cursor moves, because this text is printed as the heading and parsing the
    // expression advances *c. Since "all" has not been skipped yet, the heading includes it.
    std::string whole = *c;
    if (all)
        *c += 3;
    skip_white(c);
    if (**c) {
        mox_value_t *v = nullptr;
        if (!mox::raw_parse_expr(c, st, &v))
            return &mox_null;
        mox_help_print(whole.c_str(), static_cast<int>(whole.size()), v, 0, all ? -1 : 0, all);
        return &mox_null;
    }
    mox_value_t *inner = stack_innermost(st);
    // Falls back to the root when the innermost entry is not a plain directory, so there is
    // something to walk in either case.
    mox_dir_t *d = mox_is_type(inner, &mox_type_dir) ? as_dir(inner) : st->root;
    // forall takes a plain function and a user pointer, so the lambda below cannot capture
    // anything. The flag travels in this struct, which lives on the stack for as long as the walk
    // lasts.
    struct W {
        bool all;
    } w{all};
    if (d->forall)
        d->forall(
            d,
            [](mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user) {
                auto *wp = static_cast<W *>(user);
                const char *t;
                size_t n;
                // Entries whose key is not a string, such as the integer indexes of a vector, have
                // no name to print and are passed over. The walk goes on with the next entry.
                if (!mox_is_type(key, &mox_type_string) || !mox_string_text(key, &t, &n))
                    return 0;
                mox_help_print(t, static_cast<int>(n), value, 0, wp->all ? -1 : 0, wp->all);
                return 0;
            },
            &w);
    return &mox_null;
}

// ---------------------------------------------------------------------------------------
// parse

mox_value_t *p_codeid(mox_value_t *, mox_state_t *) { return mox_string_new(mox_codeid(), strlen(mox_codeid())); }
mox_value_t *p_errors(mox_value_t *, mox_state_t *st) { return mox_int_new(st->errors); }
mox_value_t *p_errors_reset(mox_value_t *self, mox_state_t *st)
{
    // The type check guards the cast below: without an integer argument the value field would be
    // read from some other kind of object. On a bad argument the count stays as it was.
    mox_value_t *n = mox_arg(st, 1);
    if (!mox_is_type(n, &mox_type_int)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    st->errors = static_cast<int32_t>(reinterpret_cast<mox_int_t *>(n)->value);
    return &mox_null;
}
mox_value_t *p_newerror(mox_value_t *, mox_state_t *st)
{
    ++st->errors;
    return &mox_null;
}
mox_value_t *p_root(mox_value_t *, mox_state_t *st) { return &st->root->hdr; }
mox_value_t *p_line(mox_value_t *, mox_state_t *st) { return mox_int_new(st->reader.line); }
mox_value_t *p_source(mox_value_t *, mox_state_t *st)
{
    return mox_string_new(st->reader.source, strlen(st->reader.source));
}

// The frame is left first, so the view shows the environment of the code that called this command
// and not the command's own argument frame. p_local and p_stack do the same for the same reason.
mox_value_t *p_env(mox_value_t *, mox_state_t *st)
{
    leave_frame(st);
    return stack_view(st);
}

mox_value_t *p_local(mox_value_t *, mox_state_t *st)
{
    leave_frame(st);
    mox_value_t *v = stack_innermost(st);
    return v ? v : &mox_null;
}

mox_value_t *p_stack(mox_value_t *, mox_state_t *st)
{
    leave_frame(st);
    mox_dir_t *vec = mox_vector_new();
    // The size of the array is handed to stack_list as its limit. To return deeper stacks, change
    // both numbers together. The frames go into the vector in the order stack_list wrote them,
    // starting at index 0.
    mox_value_t *frames[100];
    int n = stack_list(st, frames, 100);
    for (int i = 0; i < n; ++i)
        mox_dir_set_index(vec, i, frames[i]);
    return &vec->hdr;
}

// The arguments of `parse.exec` and `parse.rdenv`: initial commands and a stream whose
// input source is taken over.
bool run_env_args(mox_value_t *self, mox_state_t *st, std::string *init, bool *has_init, mox_source_t **src)
{
    // Validates the commands before it touches the stream. Taking a source over changes the
    // stream, so a bad first argument has to be refused while the stream is still whole. Unset and
    // NULL are accepted for both arguments and leave *has_init false or *src null.
    mox_value_t *cmds = mox_arg(st, 1), *stream = mox_arg(st, 2);
    *has_init = false;
    *src = nullptr;
    if (cmds && cmds != &mox_null) {
        const char *t;
        size_t n;
        if (mox_is_type(cmds, &mox_type_code))
            mox_code_text(cmds, &t, &n);
        else if (!mox_is_type(cmds, &mox_type_string) || !mox_string_text(cmds, &t, &n)) {
            mox_report_count(st, "initial command must be NULL, a string or a code object\n");
            mox_report_syntax(st, self);
            return false;
        }
        // The length is given, so the text need not be NUL-terminated. has_init is kept apart from
        // the string because an empty command string is still an initial command, while an absent
        // one has to reach raw_run_in_env as a null pointer.
        init->assign(t, n);
        *has_init = true;
    }
    if (stream && stream != &mox_null && !mox_stream_take_source(stream, src)) {
        mox_report_syntax(st, self);
        return false;
    }
    return true;
}

// Runs commands in a new directory pushed where the built-in's own frame and its caller's
// were (both are removed while it runs).
mox_value_t *run_in_new_env(mox_state_t *st, const char *init, mox_source_t *src, mox_dir_t **env)
{
    // Saved while both frames are still in place, so that the destructor of Restore can put back
    // the stack just as it was. The struct does this on leaving the scope, after raw_run_in_env
    // has produced its result, and so covers the return without a separate step. When env is
    // given, it receives the new directory; p_exec passes null because it wants only the value.
    void *saved = stack_frames(st);
    stack_pop_frames(st, 2);
    struct Restore {
        mox_state_t *st;
        void *frames;
        ~Restore() { stack_set_frames(st, frames); }
    } restore{st, saved};
    return mox::raw_run_in_env(st, init, src, env);
}

mox_value_t *p_exec(mox_value_t *self, mox_state_t *st)
{
    std::string init;
    bool has_init;
    mox_source_t *src;
    if (!run_env_args(self, st, &init, &has_init, &src))
        return &mox_null;
    mox_value_t *r = run_in_new_env(st, has_init ? init.c_str() : nullptr, src, nullptr);
    return r ? r : &mox_null;
}

// Takes the same arguments as p_exec and runs them the same way, but returns the directory the
// commands filled and drops their value. env starts as null, so a run that yields no directory
// gives NULL.
mox_value_t *p_rdenv(mox_value_t *self, mox_state_t *st)
{
    std::string init;
    bool has_init;
    mox_source_t *src;
    if (!run_env_args(self, st, &init, &has_init, &src))
        return &mox_null;
    mox_dir_t *env = nullptr;
    run_in_new_env(st, has_init ? init.c_str() : nullptr, src, &env);
    return env ? &env->hdr : &mox_null;
}

// Finds the module as b_source finds its file, but runs it in a new directory and returns that
// directory. The names the module defines are reached through the result and do not land in the
// caller's environment.
mox_value_t *p_rdmod(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *module = mox_arg(st, 1);
    const char *mt;
    size_t mn;
    if (!mox_is_type(module, &mox_type_string) || !mox_string_text(module, &mt, &mn) || !mn) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    std::string mod(mt, mn);
    const char *name = mod.c_str();
    // Refuses a name with a NUL inside it, since opening works on C strings and would see only the
    // front part. For the four bytes a, b, NUL, c, mn is 4 while strlen gives 2, and the file "ab"
    // would be run.
    if (strlen(name) != mn) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    std::string var = std::string(mox_codeid_upper()) + "_PATH";
    const char *path = getenv(var.c_str());
    errno = 0;
    mox_source_t *src = name[0] == '/' ? mox_source_open(name) : mox_source_file(path ? path : ".", name);
    if (!src) {
        // A real error such as a permission problem gets the system's message. ENOENT, or no error
        // at all, is reported as a failed search, naming the variable and saying whether it was
        // unset, as that is the usual thing to correct.
        if (errno != 0 && errno != ENOENT)
            fprintf(stderr, "%s: can't open module \"%s\": %s\n", mox_codeid(), name, strerror(errno));
        else
            fprintf(stderr, "%s: can't find module \"%s\" on %spath %s\n", mox_codeid(), name,
                    path ? "" : "unset ", var.c_str());
        return &mox_null;
    }
    mox_dir_t *env = nullptr;
    run_in_new_env(st, nullptr, src, &env);
    return env ? &env->hdr : &mox_null;
}

// Accepts a string, code or closure and reduces it to its text, expands that with the given
// environments pushed on the stack, and returns a string, or code when the text came out of code.
// All checks come before the frame is left, so a syntax report still has the command's own
// context.
mox_value_t *p_expand(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *braced = mox_arg(st, 1), *env = mox_arg(st, 2), *val = mox_arg(st, 3);
    bool env_ok = env == &mox_null || mox_is_type(env, &mox_type_dir) || mox_is_type(env, &mox_type_closure);
    mox_value_t *closure_env = nullptr;
    mox_value_t *text = val;
    bool code = false;
    // A closure is peeled in two steps: here into its environment and its code, and below from
    // code to string. Plain code enters at the second step and a plain string skips both. The type
    // check further down then covers all three cases.
    if (mox_is_type(val, &mox_type_closure)) {
        auto *cl = reinterpret_cast<mox_closure_t *>(val);
        closure_env = cl->env;
        text = cl->code;
    }
    if (mox_is_type(text, &mox_type_code)) {
        code = true;
        text = reinterpret_cast<mox_code_t *>(text)->text;
    }
    const char *t;
    size_t n;
    if ((braced != mox_true && braced != mox_false_value) || !env_ok || !mox_is_type(text, &mox_type_string) ||
        !mox_string_text(text, &t, &n)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    // The expansion can run code, so it works on a copy of its own rather than on a pointer into a
    // value's storage.
    std::string copy(t, n);
    // Unlike run_in_new_env, the frame is dropped before the stack is saved. What Restore puts
    // back is therefore the caller's stack without this command's frame, and the expansion sees
    // the caller's names.
    leave_frame(st);
    void *saved = stack_frames(st);
    struct Restore {
        mox_state_t *st;
        void *frames;
        ~Restore() { stack_set_frames(st, frames); }
    } restore{st, saved};
    if (mox_is_type(env, &mox_type_closure))
        env = reinterpret_cast<mox_closure_t *>(env)->env;
    // env is pushed first and the closure's own environment after it, so the latter ends up
    // innermost. Swapping the two would change which one supplies a name that both define. A null
    // or NULL env adds nothing.
    if (env && env != &mox_null)
        stack_push_open(st, env);
    if (closure_env)
        stack_push_open(st, closure_env);
    mox_sink_t out;
    mox_sink_buffer_init(&out);
    // The last argument is the reverse of <do_braced>: it is true when the caller passed FALSE.
    // p_readline passes true here, so it expands as <do_braced> FALSE does.
    mox::raw_expand(st, &out, copy.data(), copy.size(), braced == mox_false_value);
    const char *x;
    size_t xn;
    mox_sink_buffer_text(&out, &x, &xn);
    // The string is made before the buffer is released, because x points into the buffer's
    // storage.
    mox_value_t *r = mox_string_new(x, xn);
    mox_sink_buffer_release(&out);
    // Text that came from code is turned back into code, so the result can be run like the
    // original. It carries "<expansion>" as its source name and the reader's current line as its
    // position. When the string could not be made this step is skipped.
    if (r && code)
        r = mox_code_new(r, "<expansion>", st->reader.line);
    return mox_or_null(r);
}

mox_value_t *p_readline(mox_value_t *, mox_state_t *st)
{
    // The running line's own text and the code bodies being evaluated are not input: they
    // step aside while the next command line is read.
    mox_source_t *top = st->reader.input, *last = nullptr;
    // Walks over the evaluation sources at the front of the list and leaves last at the final one.
    // With the list "line text, code body, file", last is the code body, so the reader is left
    // with the file alone. If the first source is already real input, last stays null and nothing
    // is detached.
    for (mox_source_t *s = top; s && source_is_evaluation(s); s = s->next)
        last = s;
    if (last) {
        st->reader.input = last->next;
        last->next = nullptr;
    }
    struct Reattach {
        mox_state_t *st;
        mox_source_t *top, *last;
        ~Reattach()
        {
            if (last) {
                // The detached part is put in front of whatever the reader holds now, not of the
                // source seen at the start, since reading may have reached the end of that one and
                // removed it. The destructor covers all the returns below, including the early
                // ones.
                last->next = st->reader.input;
                st->reader.input = top;
            }
        }
    } reattach{st, top, last};
    if (!st->reader.input)
        return &mox_null;
    leave_frame(st);  // the line expands in the caller's environment
    // Records where the command starts before reading moves the line count on. The copy takes the
    // size of reader.source, so pos.name must be at least as large.
    memcpy(st->reader.pos.name, st->reader.source, sizeof st->reader.source);
    st->reader.pos.line = st->reader.line;
    mox_sink_t line;
    mox_sink_buffer_init(&line);
    mox_read_command(&st->reader, &line);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&line, &t, &n);
    std::string raw(t, n);
    mox_sink_buffer_release(&line);
    // Checked before the text is used, so a line the reader refused is reported and not expanded.
    if (mox::report_refused_command(st))
        return &mox_null;
    // Tells the end of input from an empty line. No text and no source left gives NULL; an empty
    // line with input still to come goes on and gives an empty string, so a script can loop until
    // NULL.
    if (raw.empty() && !st->reader.input)
        return &mox_null;
    // The same sink is used again for the expanded text. It was released above, so it has to be
    // initialised afresh. raw holds its own copy of the line, which is why the first buffer could
    // go.
    mox_sink_buffer_init(&line);
    mox::raw_expand(st, &line, raw.data(), raw.size(), true);
    mox_sink_buffer_text(&line, &t, &n);
    mox_value_t *r = mox_string_new(t, n);
    mox_sink_buffer_release(&line);
    return mox_or_null(r);
}

// `scanwhite` and `scanspace`: a parse object whose entry 0 is no string is a counted
// report of its own (no syntax line) and NULL.
mox_value_t *skip_white_cmd(mox_state_t *st, bool need_white)
{
    // A parse object is a directory whose entry 0 is the text still to be read. An argument that
    // is no directory gives a null text and so ends in the same report as an entry of the wrong
    // type. need_white says whether at least some white space has to be there: scanwhite asks for
    // it, scanspace does not.
    mox_value_t *obj = mox_arg(st, 1);
    mox_value_t *text = mox_is_type(obj, &mox_type_dir) ? mox_dir_get_index(as_dir(obj), 0) : nullptr;
    if (!mox_is_type(text, &mox_type_string)) {
        mox_report_count(st, "vector must have a string (not a %s) numbered 0\n", mox_type_name(text));
        return &mox_null;
    }
    return mox_or_null(mox_parse_skip_white(obj, need_white));
}

mox_value_t *p_scanwhite(mox_value_t *, mox_state_t *st) { return skip_white_cmd(st, true); }
mox_value_t *p_scanspace(mox_value_t *, mox_state_t *st) { return skip_white_cmd(st, false); }

// ---------------------------------------------------------------------------------------
// io

mox_value_t *io_filetostring(const char **c, mox_value_t *, mox_state_t *st) { return mox_file_to_string(c, st); }

// Creates a string stream, binds it to the closure's argument and runs the result, then returns
// what was written. Only a closure will do, not bare code, as there has to be an argument to bind
// the stream to.
mox_value_t *io_outstring(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    if (!mox_is_type(cl, &mox_type_closure)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    mox_value_t *stream = mox_stream_new_string();
    mox_value_t *bound = mox::raw_closure_bind(cl, stream, st, false);
    mox_value_t *r = bound ? mox::raw_execute(bound, st) : nullptr;
    // The text is taken before the stream is closed. If binding or running gave no value, the text
    // written so far is dropped and the result is NULL, but the stream is closed all the same.
    mox_value_t *out = r ? mox_stream_string(stream) : &mox_null;
    mox_stream_close(stream);
    return out;
}

// The base may be any integer; the length has to lie in 0 to 1073741824 (1 << 30), both ends
// included. The type checks come first in the condition because the casts after them read the
// integer field. Failure gives FALSE, not NULL, both for bad arguments and when the block cannot
// be made.
mox_value_t *m_block(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *base = mox_arg(st, 1), *len = mox_arg(st, 2);
    if (!mox_is_type(base, &mox_type_int) || !mox_is_type(len, &mox_type_int) ||
        reinterpret_cast<mox_int_t *>(len)->value < 0 || reinterpret_cast<mox_int_t *>(len)->value > (int64_t{1} << 30)) {
        mox_report_syntax(st, self);
        return mox_false_value;
    }
    mox_value_t *m = mox_mem_block_new(reinterpret_cast<mox_int_t *>(base)->value,
                                       static_cast<size_t>(reinterpret_cast<mox_int_t *>(len)->value), 0, nullptr);
    return m ? m : mox_false_value;
}

// ---------------------------------------------------------------------------------------
// The catalogue: one row per entry of the root and of its sub-directories, in registration
// order. The order is what `help` shows; the help texts are the user interface and the
// syntax reports quote them, so they stand exactly as users have always read them.

enum class Kind : uint8_t {
    line,    // a line command: reads the rest of the line itself
    fn,      // a function of `arity` arguments, bound to _1 .. _N
    fn_env,  // the same, but its body leaves its own frame and runs in the caller's
    value,   // a value that is not a command
    dir,     // a sub-directory
};

// What the rows that make values and directories need.
struct Ctx {
    mox_state_t *st;
    int argc;
    // May be null when the host has no argument list. register_row then leaves out the parse
    // directory, whose argv row is the one that reads this field.
    const char **argv;
};

// Declared ahead because the two types refer to each other: a Table points at rows, and a Row for
// a sub-directory points at a Table.
struct Row;
struct Table {
    const Row *rows;
    size_t count;
};

// One shape serves all kinds of row; the fields a kind does not use are null. The helpers below
// fill it by position, so a field added, removed or moved here has to be matched in every one of
// them. register_row looks at conv before fn and at place before rows, so those decide which
// variant a row is.
struct Row {
    const char *name;
    Kind kind;
    int arity;
    const char *help;
    mox_cmd_cb cmd;                                         // line
    mox_fn_cb fn;                                           // fn, fn_env
    mox_fn_direct_cb direct;                                // fn: the operators' form
    mox_fmt_conv_fn conv;                                   // fn: a format item's conversion
    mox_value_t *(*make)(const Ctx &);                      // value
    const Table *rows;                                      // dir: its own rows
    void (*place)(const Ctx &, mox_dir_t *, const char *);  // dir made by its own registration
};

Row line(const char *name, const char *help, mox_cmd_cb cb)
{
    return {name, Kind::line, 0, help, cb, {}, {}, {}, {}, {}, {}};
}
// direct is given only for operators that have a second form of their body; for other functions it
// stays null and register_row leaves the function object as mox_add_fn made it.
Row fn(const char *name, int arity, const char *help, mox_fn_cb cb, mox_fn_direct_cb direct = nullptr)
{
    return {name, Kind::fn, arity, help, {}, cb, direct, {}, {}, {}, {}};
}
Row fn_env(const char *name, int arity, const char *help, mox_fn_cb cb)
{
    return {name, Kind::fn_env, arity, help, {}, cb, {}, {}, {}, {}, {}};
}
// A format conversion is a function row that carries conv instead of fn. The arity of 3 matches
// the <f> <p> <val> of the help texts, but register_row does not pass it on, and it uses only the
// first character of the name.
Row item(const char *name, const char *help, mox_fmt_conv_fn conv)
{
    return {name, Kind::fn, 3, help, {}, {}, {}, conv, {}, {}, {}};
}
Row value(const char *name, mox_value_t *(*make)(const Ctx &))
{
    return {name, Kind::value, 0, {}, {}, {}, {}, {}, make, {}, {}};
}
Row dir(const char *name, const Table *rows) { return {name, Kind::dir, 0, {}, {}, {}, {}, {}, {}, rows, {}}; }
// The overload for directories that build themselves: the function is given the parent and the
// name, and does the attaching. rows stays null here, just as place stays null in the overload
// above.
Row dir(const char *name, void (*place)(const Ctx &, mox_dir_t *, const char *))
{
    return {name, Kind::dir, 0, {}, {}, {}, {}, {}, {}, {}, place};
}

// Takes the row count from the array type, so rows can be added or removed without a number to
// keep in step.
template <size_t N>
constexpr Table table(const Row (&rows)[N])
{
    return {rows, N};
}

mox_value_t *v_null(const Ctx &) { return &mox_null; }
mox_value_t *v_true(const Ctx &) { return mox_true; }
mox_value_t *v_false(const Ctx &) { return mox_false_value; }

mox_value_t *v_version(const Ctx &)
{
    mox_dir_t *version = mox_vector_new();
    if (!version)
        return nullptr;
    mox_dir_set_index(version, 0, mox_int_new(1));
    mox_dir_set_index(version, 1, mox_int_new(27));
    return &version->hdr;
}

// Hands out the state's own operator table, not a new directory, so st->optable has to exist
// before the rows are registered.
mox_value_t *v_optable(const Ctx &c) { return &c.st->optable->hdr; }

// The associativity codes by name; no name can be added afterwards.
mox_value_t *v_assoc(const Ctx &)
{
    mox_dir_t *assoc = mox_dir_new();
    if (!assoc)
        return nullptr;
    static const struct {
        const char *name;
        int code;
    } codes[] = {{"yfy", 3}, {"yfx", 11}, {"xfy", 7}, {"xfx", 15}, {"xfb", 23},
                 {"xf", 5},  {"yf", 1},   {"fx", 10}, {"fy", 2},   {"fb", 18}};
    for (const auto &a : codes)
        mox_dir_set(assoc, a.name, mox_int_new(a.code));
    // This has to follow the loop: with the add method gone, the names above could not be entered
    // either.
    mox_dir_set_add(assoc, nullptr);
    return &assoc->hdr;
}

// argv is not null here, because the row that calls this stands in parse_rows and that table is
// skipped without an argument list.
mox_value_t *v_argv(const Ctx &c)
{
    mox_dir_t *d = mox_argvdir_new(c.argc, c.argv);
    return d ? &d->hdr : nullptr;
}

mox_value_t *v_err(const Ctx &) { return mox_stream_new_file(stderr, 0, "stderr", 0, 1); }
mox_value_t *v_out(const Ctx &) { return mox_stream_new_file(stdout, 0, "stdout", 0, 1); }
mox_value_t *v_in(const Ctx &) { return mox_stream_new_file(stdin, 0, "stdin", 1, 0); }

// `sys` registers its own tree.
void place_sys(const Ctx &, mox_dir_t *parent, const char *) { mox_sys_register(parent); }

// The base type records, each under its own name; hosts add theirs with mox_basetype_add.
void place_basetype(const Ctx &c, mox_dir_t *parent, const char *name)
{
    // The directory is attached to its parent before the records are added, since mox_basetype_add
    // is given the state and the record but not this directory. If it cannot be made or attached,
    // no records are added.
    mox_dir_t *types = mox_dir_new();
    if (!types || !mox_add_dir(parent, name, types))
        return;
    mox_type_t *const records[] = {&mox_type_type,   &mox_type_nul,    &mox_type_string, &mox_type_code,
                                   &mox_type_closure, &mox_type_int,   &mox_type_dir,    &mox_type_cmd,
                                   &mox_type_fn,     &mox_type_stream, &mox_type_ip,     &mox_type_mac,
                                   &mox_type_coroutine, &mox_type_mem};
    for (mox_type_t *t : records)
        mox_basetype_add(c.st, t);
}

using namespace mox::body;

const Row exception_rows[] = {
    fn("signal", 1, "signal <signo> - send signal exception", b_signal),
};
const Table exception_table = table(exception_rows);

// Names here are relative to the directory, so "scan" is reached as parse.scan. Each row's arity
// has to agree with the arguments its body reads through mox_arg, as the body trusts the
// numbering.
const Row parse_rows[] = {
    value("version", v_version),
    value("op", v_optable),
    value("assoc", v_assoc),
    value("argv", v_argv),
    value("on_badcmd", v_null),
    fn("codeid", 0, "- name of interpreter", p_codeid),
    fn("rdmod", 1, "<module> - return env made executing module file on path", p_rdmod),
    fn("exec", 2, "<cmds> <stream> - return value of executing initial <cmds> then stream", p_exec),
    fn_env("expand", 3, "<do_braced> <env> <val> - expand macros in string or code <val>", p_expand),
    fn("readline", 0, "- read and expand a line from the command input", p_readline),
    fn("rdenv", 2, "<cmds> <stream> - return env made executing initial <cmds> then stream", p_rdenv),
    fn("line", 0, "- number of the line in the character source", p_line),
    fn("source", 0, "- name of the source of chars at start of the last line", p_source),
    fn("errors", 0, "- total number of errors encountered by parser", p_errors),
    fn("errors_reset", 1, "<n> - reset total number of errors to <n>", p_errors_reset),
    fn("newerror", 0, "- register the occurrance of a new error", p_newerror),
    fn("root", 0, "- return current root environment", p_root),
    fn("env", 0, "- return current invocation environment", p_env),
    fn("local", 0, "- return local current invocation directory", p_local),
    fn("stack", 0, "- return local current invocation directory stack", p_stack),
    fn("scan", 1, "<string> - return <parseobj> for string", p_scan),
    fn("scanned", 1, "<parseobj> - return text remaining in <parseobj>", p_scanned),
    fn("scanempty", 1, "<parseobj> - TRUE if no characters remain in <parseobj>", p_scanempty),
    fn("scanwhite", 1, "<parseobj> - parse some white space in <parseobj>", p_scanwhite),
    fn("scanspace", 1, "<parseobj> - parse over optional white space in <parseobj>", p_scanspace),
    fn("scanint", 2, "<@int> <parseobj> - parse integer in <parseobj>", p_scanint),
    fn("scanintval", 2, "<@int> <parseobj> - parse signed based integer in <parseobj>", p_scanintval),
    fn("scanhex", 2, "<@int> <parseobj> - parse hex in <parseobj>", p_scanhex),
    fn("scanhexw", 3, "<width> <@int> <parseobj> - parse hex in <width> chars in <parseobj>, update string",
       p_scanhexw),
    fn("scanstr", 2, "<@string> <parseobj> - parse single or double-quoted string in <parseobj>", p_scanstr),
    fn("scanid", 2, "<@string> <parseobj> - parse identifier in <parseobj>", p_scanid),
    fn("scanitemstr", 2, "<@string> <parseobj> - parse item or string in <parseobj>", p_scanitemstr),
    fn("scancode", 2, "<@string> <parseobj> - parse {code} block in <parseobj>", p_scancode),
    fn("scanvalue", 2, "<@string> <parseobj> - parse a basic value in <parseobj>", p_scanvalue),
    fn("scanitem", 3, "<delims> <@string> <parseobj> - parse item until non-blank or delimiter in <parseobj>",
       p_scanitem),
    fn("scanmatch", 3, "<dir> <@val> <parseobj> - parse prefix in dir in <parseobj> giving matching value",
       p_scanmatch),
    fn("scantomatch", 3,
       "<dir> <@val> <parseobj> - parse up to delimiter named in dir in <parseobj> giving matching value",
       p_scantomatch),
    fn("scanopterm", 4, "<opdefs> <scanfn> <@val> <parseobj> - parse term using <opdefs> & base <scanfn>",
       p_scanopterm),
    fn("opset", 5, "<opdefs> <prec> <assoc> <name> <function> - define an operator in opdefs", p_opset),
    fn("opeval", 2, "<opdefs> <code> - execute code according to operator definitions", p_opeval),
    // scanxmlid and scanxml follow from mox_xml_register at the end of registration.
};
const Table parse_table = table(parse_rows);

const Row io_rows[] = {
    value("err", v_err),
    value("out", v_out),
    value("in", v_in),
    fn("file", 2, "<filename> <rw> - return stream for opened file", io_file),
    fn("binfile", 2, "<filename> <rw> - return stream for opened binary file", io_binfile),
    fn("pathfile", 3, "<path> <filename> <rw> - return stream for opened file on path", io_pathfile),
    fn("pathbinfile", 3, "<path> <filename> <rw> - return stream for opened binary file on path", io_pathbinfile),
    fn("instring", 2, "<string> <rw> - return stream for reading string", io_instring),
    fn("outstring", 1, "<closure> - apply string output stream to closure, return string written",
       io_outstring),
    fn("connect", 3, "<protocol> <netaddress> <rw> - return stream for remote connection", io_connect),
    fn("listen", 3, "<protocol> <netport> <rw> - return stream for local port", io_listen),
    fn("inblocked", 1, "<stream> - TRUE if reading would block", io_inblocked),
    fn("getc", 1, "<stream> - read the next character from the stream", io_getc),
    fn("read", 2, "<stream> <size> - read up to <size> bytes from stream", io_read),
    fn("write", 2, "<stream> <string> - write string to stream", io_write),
    fn("flush", 1, "<stream> - ensure unbuffered output is written", io_flush),
    fn("ready", 1, "<stream> - return whether next write may not cause wait", io_ready),
    fn("fprintf", 3, "<stream> <format> <env> - write formatted string to stream", io_fprintf),
    fn("stringify", 2, "<stream> <expr> - write Mox representation to stream", io_stringify),
    fn("close", 1, "<stream> - close stream", io_close),
    line("filetostring", "<filename> [<outfile>] - write file out as a C string", io_filetostring),
};
const Table io_table = table(io_rows);

// The names differ by case, as in "x" and "X" or "s" and "S", and are distinct entries. Only the
// first character of each is used as the key, so a longer name would be cut to one letter.
const Row fmt_rows[] = {
    item("d", "<f> <p> <val> - %d integer format", mox_fmt_conv_d),
    item("u", "<f> <p> <val> - %u unsinged format", mox_fmt_conv_u),
    item("x", "<f> <p> <val> - %x hex format", mox_fmt_conv_x),
    item("X", "<f> <p> <val> - %X hex format", mox_fmt_conv_X),
    item("s", "<f> <p> <val> - %s string format", mox_fmt_conv_s),
    item("S", "<f> <p> <val> - %s zero terminated string format", mox_fmt_conv_S),
    item("c", "<f> <p> <val> - %c character format", mox_fmt_conv_c),
    item("b", "<f> <p> <val> - %b little endian binary format", mox_fmt_conv_b),
    item("B", "<f> <p> <val> - %B big endian binary format", mox_fmt_conv_B),
    item("v", "<f> <p> <val> - %v value format", mox_fmt_conv_v),
};
const Table fmt_table = table(fmt_rows);

const Row mem_rows[] = {
    fn("write", 3, "<mem> <ix> <str> - write binary string at index to memory", m_write),
    fn("read", 3, "<mem> <ix> <len> - read <len> string at <ix> in memory", m_read),
    fn("get", 3, "<mem> <ix> <len> - force read <len> string at <ix> in memory", m_get),
    fn("len_can", 3, "<mem> [rwgc] <ix> - return length of area at <ix> that can do ops", m_len_can),
    fn("len_cant", 3, "<mem> [rwgc] <ix> - return length of area at <ix> that can not do ops", m_len_cant),
    fn("base_can", 3, "<mem> [rwgc] <ix> - return start of area ending at <ix> that can do ops", m_base_can),
    fn("base_cant", 3, "-", m_base_cant),
    fn("bin", 2, "<base> <string> - create mem with base index and read-only string", m_bin),
    fn("block", 2, "<base> <len> - create block of mem with len bytes and base index", m_block),
    fn("rebase", 2, "<mem> <base> - place <mem> at byte index <base>", m_rebase),
    fn("dump", 5, "<+char?> <ln2entryb> <mem> <ix> <len> - dump content of memory", m_dump),
};
const Table mem_table = table(mem_rows);

// The nested tables have to be defined above this one, as the dir rows take their addresses. A row
// with a name that already stands in the root replaces the earlier one in place, so a repeated
// name changes the definition but not the position in the listing.
const Row root_rows[] = {
    line("help", "[all] [<cmd>] - prints information about commands", b_help),
    line("set", "<name> <expr> - set value in environment", b_set),
    line("func", "<name> <closure> - set auto exec closure value in environment", b_func),
    fn("exit", 0, "- abandon all command inputs", b_exit),
    fn_env("for", 2, "<env> <binding> - execute <binding> <val> for every <env> value", b_for),
    fn_env("forall", 2, "<env> <binding> - execute <binding> <val> <name> for all entries in <env>", b_forall),
    fn_env("forwhile", 2, "<env> <binding> - for <binding> while it is not FALSE", b_forwhile),
    fn_env("forallwhile", 2, "<env> <binding> - forall <binding> while it is not FALSE", b_forallwhile),
    fn_env("if", 3, "<n> <then-code> <else-code> - execute <then-code> if <n>!=FALSE", b_if),
    fn_env("while", 2, "<test> <do> - while <test> evaluates non-FALSE execute <do>", b_while),
    fn_env("do", 2, "<do> <test> - execute <do> while <test> evaluates to non-FALSE", b_do),
    fn_env("catch", 2, "<excep> <do> - run <do> executing <excep> <ex> on an exception", b_catch),
    fn_env("throw", 1, "<value> - signal an exception with <value>, exit outer 'catch'", b_throw),
    // Registered a second time with the same definitions: each replaces itself in place.
    fn_env("catch", 2, "<excep> <do> - run <do> executing <excep> <ex> on an exception", b_catch),
    fn_env("throw", 1, "<value> - signal an exception with <value>, exit outer 'catch'", b_throw),
    dir("exception", &exception_table),
    dir("sys", place_sys),
    dir("parse", &parse_table),  // only when the host gives its argument list
    dir("basetype", place_basetype),
    fn("typeof", 1, "<expr> - returns the type of <expr>", b_typeof),
    fn("typename", 1, "<expr> - returns the name of the type of <expr>", b_typename),
    line("type", "<type name> - type value", b_type),
    fn("cmp", 2, "<expr> <expr> - returns integer comparing its arguments", b_cmp),
    dir("io", &io_table),
    line("source", "<filename> - read from file <filename>", b_source),
    fn_env("sourcetext", 1, "<stringexpr> - read characters from string", b_sourcetext),
    fn("return", 1, "<rc> - abandon current command input returning <rc>", b_return),
    value("NULL", v_null),
    fn("add", 2, "<n1> <n2> - return n1 with n2 added", b_add, b_add_d),
    fn("sub", 2, "<n1> <n2> - return n1 with n2 subtracted", b_sub, b_sub_d),
    fn("mul", 2, "<n1> <n2> - return n1 multiplied by n2", b_mul, b_mul_d),
    fn("div", 2, "<n1> <n2> - return n1 divided by n2", b_div, b_div_d),
    fn("mod", 2, "<n1> <n2> - return n1 modulus n2", b_mod, b_mod_d),
    fn("shiftl", 2, "<n1> <n2> - return n1 left shifted by n2 bits", b_shiftl, b_shiftl_d),
    fn("shiftr", 2, "<n1> <n2> - return n1 right shifted by n2 bits", b_shiftr, b_shiftr_d),
    fn("neg", 1, "<n> - return negated <n>", b_neg, b_neg_d),
    fn("bitand", 2, "<n1> <n2> - return bit values of <n1> anded with <n2>", b_bitand, b_bitand_d),
    fn("bitor", 2, "<n1> <n2> - return bit values of <n1> ored with <n2>", b_bitor, b_bitor_d),
    fn("bitxor", 2, "<n1> <n2> - return bit values of <n1> exclusive ored with <n2>", b_bitxor, b_bitxor_d),
    fn("bitnot", 1, "<n> - invert each bit in <n>", b_bitnot, b_bitnot_d),
    fn("rnd", 1, "<n> - return random number less than <n>", b_rnd),
    fn("rndseed", 1, "<n> | <string> - set random seed based on argument", b_rndseed),
    fn("int_fmt_hexbits", 1, "<n> - set bits that won't result in integer hex printing in hex when set", b_hexbits),
    line("int", "<integer expr> - numeric value", b_int),
    fn("equal", 2, "<val> <val> - TRUE if first <val> equal to second", b_equal, b_equal_d),
    fn("notequal", 2, "<val> <val> - TRUE if first <val> not equal to second", b_notequal, b_notequal_d),
    fn("less", 2, "<val> <val> - TRUE if first <val> less than second", b_less, b_less_d),
    fn("lesseq", 2, "<val> <val> - TRUE if first <val> less than or equal to second", b_lesseq, b_lesseq_d),
    fn("more", 2, "<val> <val> - TRUE if first <val> more than second", b_more, b_more_d),
    fn("moreeq", 2, "<val> <val> - TRUE if first <val> more than or equal to second", b_moreeq, b_moreeq_d),
    fn("invert", 1, "<val> - TRUE if <val> is FALSE, FALSE otherwise", b_invert, b_invert_d),
    fn("logand", 2, "<val1> <val2> - FALSE if <val1> is FALSE, <val2> otherwise", b_logand, b_logand_d),
    fn("logor", 2, "<val1> <val2> - TRUE if <val1> is TRUE, <val2> otherwise", b_logor, b_logor_d),
    value("TRUE", v_true),
    value("FALSE", v_false),
    dir("fmt", &fmt_table),
    fn("str", 1, "<expr> - evaluate expression and return string representation", b_str, b_str_d),
    fn("strf", 2, "<fmt> <env> - formatted string from values in env", b_strf),
    fn("collate", 2, "<str1> <str2> - compare collating sequence of chars in strings", b_collate),
    fn("toupper", 1, "<str> - upper case version of string", b_toupper),
    fn("tolower", 1, "<str> - lower case version of string", b_tolower),
    fn_env("strlen", 1, "[<string>] - number of (possibly multibyte) chars in string", b_strlen),
    fn("octet", 1, "<int> - returns single byte string containing given octet", b_octet),
    fn("chr", 1, "<int> - returns string of (multibyte) char with given ordinal", b_chr),
    fn("octetcode", 1, "<string> - returns ordinal of the first byte of string", b_octetcode),
    fn("chrcode", 1, "<string> - returns ordinal of the first character of string", b_chrcode),
    fn("split", 2, "<delim> <str> - make vector of strings separated by <delim>s", b_split),
    fn("binsplit", 4, "<le?> <signed?> <n> <str> - make vector of <signed>> <n>-byte ints with <le?> endianness",
       b_binsplit),
    fn("chop", 2, "<stride> <str> - make vector of strings each <stride> bytes or less", b_chop),
    fn("chopn", 3, "<n> <stride> <str> - make vector of <n> strings each <stride> bytes or less", b_chopn),
    fn("join", 2, "<delim> <str> - join vector of octets and strings separated by <delim>s", b_join),
    fn("joinchr", 2, "<delim> <str> - join vector of chars and strings separated by <delim>s", b_joinchr),
    line("ip", "<IP addr> - IP address value", b_ip),
    line("mac", "<MAC addr> - MAC address value", b_mac),
    fn("closure", 3, "<bool> <dir> <code> - create closure from code and dir (inherit call context if <bool>)",
       b_closure),
    fn("bind", 2, "<closure> <arg> - bind argument to unbound closure argument", b_bind),
    fn("prime", 1, "<closure> - mark closure for automatic execution when all args bound", b_prime),
    fn("deprime", 1, "<closure> - unmark closure for automatic execution", b_deprime),
    fn("code", 1, "<closure> - return code component of a closure", b_code),
    fn("context", 1, "<closure> - return environment component of a closure", b_context),
    fn("argname", 1, "<closure> - return name of 1st argument to be bound or NULL", b_argname),
    fn("argnames", 1, "<closure> - return vector of arguments to be bound", b_argnames),
    fn_env("new", 1, "<env> - copy all <env> values", b_new),
    fn_env("lock", 1, "<env> - prevent new names being added to <env>", b_lock),
    // The text reads as it always has; the body answers TRUE when the name is there.
    fn("inenv", 2, "<env> <name> - returns TRUE unless string <name> is in <env>", b_inenv),
    fn_env("enter", 1, "<env> - add commands from <env> to current environment", b_enter),
    fn_env("restrict", 1, "<env> - restrict further commands to those in <env>", b_restrict),
    fn("leave", 0, "- exit the environment last entered or restricted", b_leave),
    fn("leaving", 0, "- exit the environment last entered or restricted & return it", b_leaving),
    fn("domain", 1, "<env> - generate vector of names in <env>", b_domain),
    fn("range", 1, "<env> - generate vector of values in <env>", b_range),
    fn("dynenv", 4, "<getall> <count> <set> <get> - dynamic env built from given functions", b_dynenv),
    fn("envjoin", 2, "<env1> <env2> - composed directory indexing <env2> with <env1> values", b_envjoin),
    fn("zip", 2, "<dom> <range> - generate environment with given domain and range taken from <range>", b_zip),
    fn_env("sort", 1, "<env> - sorted vector of values in <env>", b_sort),
    fn_env("sortdom", 1, "<env> - sorted vector of names in <env>", b_sortdom),
    fn_env("sortby", 2, "<cmpfn> <env> - sorted vector of values in <env> using <cmpfn>", b_sortby),
    fn_env("sortdomby", 2, "<cmpfn> <env> - sorted vector of names in <env> using <cmpfn>", b_sortdomby),
    fn("select", 2, "<binding> <env> - subset of <env> for which <binding> returns TRUE", b_select),
    fn("intseq", 3, "<first> <inc> <last> - vector of integers incrementing by <inc>", b_intseq),
    fn("rndseq", 1, "<n> - vector of integers containing 0..<n>-1 in a random order", b_rndseq),
    dir("mem", &mem_table),
    line("every", "<n> <command> - repeat command every <n> ms", b_every),
    fn("cmd", 2, "<function> <help> - create a command from a function", b_cmd),
    line("echo", "<whole line> - prints the line out", b_echo),
    line("eval", "<expr> - evaluate expression", b_eval),
    fn_env("sleep", 1, "<n> - sleep for <n> milliseconds", b_sleep),
    fn_env("len", 1, "[<env>|<closure>|<string>] - number of elements in object", b_len),
};
const Table root_table = table(root_rows);

// Declared ahead because register_row calls it for a sub-directory, and it calls register_row for
// each row of that table.
void register_rows(const Ctx &c, mox_dir_t *into, const Table &t);

void register_row(const Ctx &c, mox_dir_t *into, const Row &r)
{
    switch (r.kind) {
    case Kind::line:
        mox_add_cmd(into, r.name, r.help, r.cmd);
        return;
    case Kind::fn:
    // Both function kinds are registered alike. Whether the frame is left is up to the body, so
    // changing a row from one kind to the other does not change how the command runs.
    case Kind::fn_env:
        if (r.conv) {
            mox_fmt_add(into, r.name[0], r.help, r.conv);
        } else if (mox_value_t *cl = mox_add_fn(into, r.name, r.help, r.fn, r.arity); cl && r.direct) {
            // mox_add_fn returns a closure whose code part is the function object, hence the two
            // casts to reach its direct field. This is done only when the function was added and
            // the row has a direct form.
            reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(cl)->code)->direct = r.direct;
        }
        return;
    case Kind::value:
        // A maker that returns null costs only its own entry: the failure is printed and
        // registration goes on with the next row.
        if (mox_value_t *v = r.make(c))
            mox_add_value(into, r.name, v);
        else
            fprintf(stderr, "%s: failed to create %s \"%s\"\n", mox_codeid(), "<NoValue>", r.name);
        return;
    case Kind::dir:
        if (r.place) {
            r.place(c, into, r.name);
            return;
        }
        // The table is recognised by its address, so the check holds only while the parse row
        // points at this very object. Without an argument list the whole directory is left out,
        // not just parse.argv.
        if (r.rows == &parse_table && !c.argv)
            return;
        // The sub-directory is attached first and filled afterwards. If attaching fails, its rows
        // are not registered; the message below is for the case where the directory itself could
        // not be made.
        if (mox_dir_t *sub = mox_dir_new(); sub && mox_add_dir(into, r.name, sub))
            register_rows(c, sub, *r.rows);
        else if (!sub)
            fprintf(stderr, "%s: failed to add command directory \"%s\"\n", mox_codeid(), r.name);
        return;
    }
}

void register_rows(const Ctx &c, mox_dir_t *into, const Table &t)
{
    for (size_t i = 0; i < t.count; ++i)
        register_row(c, into, t.rows[i]);
}

}  // namespace

// Needs a state whose root exists and does nothing without one. The order of the steps counts: the
// rows come first, because the later steps work on what they have put in place.
extern "C" void mox_builtins_register(mox_state_t *st, int argc, const char **argv)
{
    if (!st || !st->root)
        return;
    const Ctx c{st, argc, argv};
    register_rows(c, st->root, root_table);
    fn_frame_free(b_if);
    define_operators(st);
    // The parse directory is looked up again because it may be absent, which is the case when argv
    // is null. Adding the XML scanners here, after all the rows, puts them at the end of the parse
    // listing.
    if (mox_value_t *parse = mox_dir_get(st->root, "parse"); mox_is_type(parse, &mox_type_dir))
        mox_xml_register(st, as_dir(parse));
}

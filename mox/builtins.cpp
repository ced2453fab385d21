// builtins.cpp - the core built-in commands registered by mox_builtins_register: control
// (if, while, do, catch, throw, every, eval), definitions (set, func), help, input (echo,
// exit, source, return), values (int, ip, mac, NULL, TRUE, FALSE), and the exception,
// parse and io directories. Each built-in checks its arguments and reports bad ones with
// the syntax line of its help text.
#include "mox/mox_internal.h"

#include <cerrno>
#include <string>
#include <vector>

using namespace mox;

namespace {

mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }

void skip_white(const char **c)
{
    while (**c == ' ' || (**c >= '\t' && **c <= '\r'))
        ++*c;
}

bool runnable(mox_value_t *v)
{
    return mox_is_type(v, &mox_type_code) || mox_is_type(v, &mox_type_closure);
}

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
    mox_value_t *cond = mox_arg(st, 1), *then_v = mox_arg(st, 2), *else_v = mox_arg(st, 3);
    if (cond != mox_true && cond != mox_false_value) {
        mox_eprint_value(st, cond);
        fputc('\n', stderr);
        mox_report_syntax(st, self);
        return &mox_null;
    }
    mox_value_t *branch = cond == mox_true ? then_v : else_v;
    leave_frame(st);
    if (!branch)
        return &mox_null;
    return mox_execute(branch, st);
}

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
        poll_signals(st);
        mox_value_t *t = mox_execute(test, st);
        if (!t)
            return last;
        if (!mox_is_type(t, &mox_type_closure) || t == mox_false_value)
            return last;
        last = mox_execute(body, st);
        if (!last)
            return nullptr;
    }
}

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
        last = mox_execute(body, st);
        if (!last)
            return nullptr;
        mox_value_t *t = mox_execute(test, st);
        if (!t || !mox_is_type(t, &mox_type_closure) || t == mox_false_value)
            return last;
    }
}

mox_value_t *b_catch(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *handler = mox_arg(st, 1), *body = mox_arg(st, 2);
    if (!check_runnable(st, handler) || !check_runnable(st, body)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    int completed = 1;
    mox_value_t *v = mox_execute_catch(st, body, &completed);
    if (completed)
        return v;
    mox_value_t *bound = mox_closure_bind(handler, v ? v : &mox_null, st, true);
    return bound ? mox_execute(bound, st) : nullptr;
}

mox_value_t *b_throw(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!v) {
        mox_report_syntax(st, self);
        return mox_false_value;
    }
    mox_throw(st, v);
    mox_report_count(st, "attempt to throw exception without an enclosing try block\n");
    return mox_false_value;
}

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

mox_value_t *b_every(const char **c, mox_value_t *self, mox_state_t *st)
{
    // Collections between runs only when `every` is the command of a top-level line of a
    // collecting loop: nested in an expression, running frames hold values.
    bool collect = st->collecting && st->top_command == self;
    uint8_t was_collecting = st->collecting;
    int64_t ms;
    if (!mox_parse_int(c, st, &ms)) {
        mox_report_count(st, "failed to evaluate expression\n");
        return &mox_null;
    }
    skip_white(c);
    std::string line = *c;
    *c += strlen(*c);
    for (;;) {
        poll_signals(st);
        const char *lc = line.c_str();
        mox_value_t *v = mox_dispatch_line(&lc, st);
        if (!v) {
            mox_report_count(st, "(every) unknown command '%s'\n", lc);
            break;
        }
        skip_white(&lc);
        if (*lc) {
            mox_report(st, "(every) warning - trailing text '%s'\n", lc);
            break;
        }
        if (v == mox_false_value)
            break;
        if (collect)
            mox_gc(&st->hdr);
        if (ms >= 0 && st->sleep_hook)
            st->sleep_hook(st, ms);
    }
    st->collecting = was_collecting;
    return &mox_null;
}

mox_value_t *b_eval(const char **c, mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = nullptr;
    if (!mox_parse_expr(c, st, &v)) {
        mox_report_count(st, "failed to evaluate expression\n");
        return &mox_null;
    }
    skip_white(c);
    if (**c) {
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
    const char *p = *c;
    if (!parse_lvalue_at(&p, st, &dir, &key)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    skip_white(&p);
    mox_value_t *v = nullptr;
    if (func) {
        if (!mox_parse_value(&p, st, &v) || !mox_is_type(v, &mox_type_closure)) {
            *c = p;
            mox_report_syntax(st, self);
            return &mox_null;
        }
        v = mox_closure_prime(v);
    } else if (!mox_parse_expr(&p, st, &v)) {
        *c = p;
        return &mox_null;
    }
    *c = p;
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
    int64_t n;
    if (!mox_parse_int(c, st, &n))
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

mox_value_t *b_exit(mox_value_t *, mox_state_t *st)
{
    mox_input_drop_all(&st->reader);
    return &mox_null;
}

mox_value_t *b_return(mox_value_t *, mox_state_t *st)
{
    mox_value_t *rc = mox_arg(st, 1);
    mox_source_t *top = st->reader.input;
    if (top && top->flags == 1) {
        // A top-level line: the source the line came from ends.
        mox_source_t *from = top->next;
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
    char name[1024];
    skip_white(c);
    if (!mox_scan_quoted_or_item(c, name, sizeof name)) {
        mox_report_count(st, "file name expected\n");
        return &mox_null;
    }
    skip_white(c);
    if (**c) {
        mox_report_count(st, "file name expected\n");
        return &mox_null;
    }
    std::string var = std::string(mox_codeid_upper()) + "_PATH";
    const char *path = getenv(var.c_str());
    errno = 0;
    mox_source_t *src = name[0] == '/' ? mox_source_open(name) : mox_source_file(path ? path : ".", name);
    if (!src)
        return errno ? mox_or_null(mox_int_new(errno)) : &mox_null;
    mox_run_loop(st, src, nullptr, nullptr, false, false);
    return &mox_null;
}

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

mox_value_t *b_help(const char **c, mox_value_t *, mox_state_t *st)
{
    skip_white(c);
    bool all = strncmp(*c, "all", 3) == 0;
    std::string whole = *c;
    if (all)
        *c += 3;
    skip_white(c);
    if (**c) {
        mox_value_t *v = nullptr;
        if (!mox_parse_expr(c, st, &v))
            return &mox_null;
        mox_help_print(whole.c_str(), static_cast<int>(whole.size()), v, 0, all ? -1 : 0, all);
        return &mox_null;
    }
    mox_value_t *inner = stack_innermost(st);
    mox_dir_t *d = mox_is_type(inner, &mox_type_dir) ? as_dir(inner) : st->root;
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
    void *saved = stack_frames(st);
    stack_pop_frames(st, 2);
    struct Restore {
        mox_state_t *st;
        void *frames;
        ~Restore() { stack_set_frames(st, frames); }
    } restore{st, saved};
    return mox_run_in_env(st, init, src, env);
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
    if (strlen(name) != mn) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    std::string var = std::string(mox_codeid_upper()) + "_PATH";
    const char *path = getenv(var.c_str());
    mox_source_t *src = name[0] == '/' ? mox_source_open(name) : mox_source_file(path ? path : ".", name);
    if (!src) {
        fprintf(stderr, "%s: can't find module \"%s\" on %spath %s\n", mox_codeid(), name, path ? "" : "unset ",
                var.c_str());
        return &mox_null;
    }
    mox_dir_t *env = nullptr;
    run_in_new_env(st, nullptr, src, &env);
    return env ? &env->hdr : &mox_null;
}

mox_value_t *p_expand(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *braced = mox_arg(st, 1), *env = mox_arg(st, 2), *val = mox_arg(st, 3);
    bool env_ok = env == &mox_null || mox_is_type(env, &mox_type_dir) || mox_is_type(env, &mox_type_closure);
    mox_value_t *closure_env = nullptr;
    mox_value_t *text = val;
    bool code = false;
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
    std::string copy(t, n);
    leave_frame(st);
    void *saved = stack_frames(st);
    struct Restore {
        mox_state_t *st;
        void *frames;
        ~Restore() { stack_set_frames(st, frames); }
    } restore{st, saved};
    if (mox_is_type(env, &mox_type_closure))
        env = reinterpret_cast<mox_closure_t *>(env)->env;
    if (env && env != &mox_null)
        stack_push_open(st, env);
    if (closure_env)
        stack_push_open(st, closure_env);
    mox_sink_t out;
    mox_sink_buffer_init(&out);
    mox_expand(st, &out, copy.data(), copy.size(), braced == mox_false_value);
    const char *x;
    size_t xn;
    mox_sink_buffer_text(&out, &x, &xn);
    mox_value_t *r = mox_string_new(x, xn);
    mox_sink_buffer_release(&out);
    if (r && code)
        r = mox_code_new(r, "<expansion>", st->reader.line);
    return mox_or_null(r);
}

mox_value_t *p_readline(mox_value_t *, mox_state_t *st)
{
    // The running line's own text and the code bodies being evaluated are not input: they
    // step aside while the next command line is read.
    mox_source_t *top = st->reader.input, *last = nullptr;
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
                last->next = st->reader.input;
                st->reader.input = top;
            }
        }
    } reattach{st, top, last};
    if (!st->reader.input)
        return &mox_null;
    leave_frame(st);  // the line expands in the caller's environment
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
    if (raw.empty() && !st->reader.input)
        return &mox_null;
    mox_sink_buffer_init(&line);
    mox_expand(st, &line, raw.data(), raw.size(), true);
    mox_sink_buffer_text(&line, &t, &n);
    mox_value_t *r = mox_string_new(t, n);
    mox_sink_buffer_release(&line);
    return mox_or_null(r);
}

mox_value_t *p_scanwhite(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *r = mox_parse_skip_white(mox_arg(st, 1), true);
    if (!r)
        mox_report_syntax(st, self);
    return r ? r : &mox_null;
}

mox_value_t *p_scanspace(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *r = mox_parse_skip_white(mox_arg(st, 1), false);
    if (!r)
        mox_report_syntax(st, self);
    return r ? r : &mox_null;
}

// ---------------------------------------------------------------------------------------
// io

void report_io(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

mox_value_t *io_filetostring(const char **c, mox_value_t *, mox_state_t *) { return mox_file_to_string(c, report_io); }

mox_value_t *io_outstring(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *cl = mox_arg(st, 1);
    if (!mox_is_type(cl, &mox_type_closure)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    leave_frame(st);
    mox_value_t *stream = mox_stream_new_string();
    mox_value_t *bound = mox_closure_bind(cl, stream, st, false);
    mox_value_t *r = bound ? mox_execute(bound, st) : nullptr;
    mox_value_t *out = r ? mox_stream_string(stream) : &mox_null;
    mox_stream_close(stream);
    return out;
}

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

}  // namespace

extern "C" void mox_builtins_register(mox_state_t *st, int argc, const char **argv)
{
    mox_dir_t *root = st->root;
    mox_add_cmd(root, "help", "[all] [<cmd>] - prints information about commands", b_help);
    mox_add_cmd(root, "set", "<name> <expr> - set value in environment", b_set);
    mox_add_cmd(root, "func", "<name> <closure> - set auto exec closure value in environment", b_func);
    mox_add_fn(root, "exit", "- abandon all command inputs", b_exit, 0);
    register_loops(root);
    mox_add_fn(root, "if", "<n> <then-code> <else-code> - execute <then-code> if <n>!=FALSE", b_if, 3);
    mox_add_fn(root, "while", "<test> <do> - while <test> evaluates non-FALSE execute <do>", b_while, 2);
    mox_add_fn(root, "do", "<do> <test> - execute <do> while <test> evaluates to non-FALSE", b_do, 2);
    mox_add_fn(root, "catch", "<excep> <do> - run <do> executing <excep> <ex> on an exception", b_catch, 2);
    mox_add_fn(root, "throw", "<value> - signal an exception with <value>, exit outer 'catch'", b_throw, 1);
    // catch and throw are registered a second time with the same definition.
    mox_add_fn(root, "catch", "<excep> <do> - run <do> executing <excep> <ex> on an exception", b_catch, 2);
    mox_add_fn(root, "throw", "<value> - signal an exception with <value>, exit outer 'catch'", b_throw, 1);

    mox_dir_t *exc = mox_dir_new();
    mox_add_dir(root, "exception", exc);
    mox_add_fn(exc, "signal", "signal <signo> - send signal exception", b_signal, 1);
    mox_sys_register(root);

    if (argv) {
        mox_dir_t *parse = mox_dir_new();
        mox_add_dir(root, "parse", parse);
        mox_add_fn(parse, "codeid", "- name of interpreter", p_codeid, 0);
        mox_add_fn(parse, "rdmod", "<module> - return env made executing module file on path", p_rdmod, 1);
        mox_add_fn(parse, "exec", "<cmds> <stream> - return value of executing initial <cmds> then stream", p_exec, 2);
        mox_add_fn(parse, "expand", "<do_braced> <env> <val> - expand macros in string or code <val>", p_expand, 3);
        mox_add_fn(parse, "readline", "- read and expand a line from the command input", p_readline, 0);
        mox_add_fn(parse, "rdenv", "<cmds> <stream> - return env made executing initial <cmds> then stream", p_rdenv, 2);
        mox_add_fn(parse, "line", "- number of the line in the character source", p_line, 0);
        mox_add_fn(parse, "source", "- name of the source of chars at start of the last line", p_source, 0);
        mox_add_fn(parse, "errors", "- total number of errors encountered by parser", p_errors, 0);
        mox_add_fn(parse, "errors_reset", "<n> - reset total number of errors to <n>", p_errors_reset, 1);
        mox_add_fn(parse, "newerror", "- register the occurrance of a new error", p_newerror, 0);
        mox_add_fn(parse, "root", "- return current root environment", p_root, 0);
        mox_add_fn(parse, "env", "- return current invocation environment", p_env, 0);
        mox_add_fn(parse, "local", "- return local current invocation directory", p_local, 0);
        mox_add_fn(parse, "stack", "- return local current invocation directory stack", p_stack, 0);
        register_scan(parse, 0);
        mox_add_fn(parse, "scanwhite", "<parseobj> - parse some white space in <parseobj>", p_scanwhite, 1);
        mox_add_fn(parse, "scanspace", "<parseobj> - parse over optional white space in <parseobj>", p_scanspace, 1);
        register_scan(parse, 1);
        mox_dir_t *version = mox_vector_new();
        mox_dir_set_index(version, 0, mox_int_new(1));
        mox_dir_set_index(version, 1, mox_int_new(27));
        mox_dir_set(parse, "version", &version->hdr);
        mox_dir_set(parse, "argv", &mox_argvdir_new(argc, argv)->hdr);
        mox_dir_set(parse, "on_badcmd", &mox_null);
    }
    register_types(st);
    register_operators(st, argv ? as_dir(mox_dir_get(root, "parse")) : nullptr);

    mox_dir_t *mem = mox_dir_new();
    mox_add_dir(root, "mem", mem);
    register_mem(mem, 0);
    mox_add_fn(mem, "block", "<base> <len> - create block of mem with len bytes and base index", m_block, 2);
    register_mem(mem, 1);

    mox_dir_t *io = mox_dir_new();
    mox_add_dir(root, "io", io);
    mox_dir_set(io, "err", mox_stream_new_file(stderr, 0, "stderr", 0, 1));
    mox_dir_set(io, "out", mox_stream_new_file(stdout, 0, "stdout", 0, 1));
    mox_dir_set(io, "in", mox_stream_new_file(stdin, 0, "stdin", 1, 0));
    register_io(io, 0);
    mox_add_fn(io, "outstring", "<closure> - apply string output stream to closure, return string written", io_outstring, 1);
    register_io(io, 1);
    mox_add_cmd(io, "filetostring", "<filename> [<outfile>] - write file out as a C string", io_filetostring);

    mox_add_cmd(root, "source", "<filename> - read from file <filename>", b_source);
    register_sourcetext(root);
    mox_add_fn(root, "return", "<rc> - abandon current command input returning <rc>", b_return, 1);
    mox_dir_set(root, "NULL", &mox_null);
    mox_add_cmd(root, "int", "<integer expr> - numeric value", b_int);
    mox_dir_set(root, "TRUE", mox_true);
    mox_dir_set(root, "FALSE", mox_false_value);
    register_strings(root);
    mox_add_cmd(root, "ip", "<IP addr> - IP address value", b_ip);
    mox_add_cmd(root, "mac", "<MAC addr> - MAC address value", b_mac);
    register_closures(root);
    register_collections(root);
    mox_add_fn(root, "inenv", "<env> <name> - returns TRUE unless string <name> is in <env>", b_inenv, 2);
    register_envstack(root);
    mox_add_cmd(root, "every", "<n> <command> - repeat command every <n> ms", b_every);
    register_cmd(root);
    mox_add_cmd(root, "echo", "<whole line> - prints the line out", b_echo);
    mox_add_cmd(root, "eval", "<expr> - evaluate expression", b_eval);
    register_len(root);
    if (argv)
        mox_xml_register(st, as_dir(mox_dir_get(root, "parse")));
}

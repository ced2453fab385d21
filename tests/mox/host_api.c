/* A C host of libmox through mox/mox.h alone: registers functions and reads their help and
 * callbacks back, registers a closure with a context and calls it from a script, takes
 * closures apart, pushes environments onto one and makes `@` references. Exit status 0
 * when every check holds. */
#include "mox/mox.h"

#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "c_values.h"

static const char twice_help[] = "<n> - twice n";
static const char addbase_help[] = "<n> - n plus the base of the context";

static mox_value_t *twice_cb(mox_value_t *closure, mox_state_t *state)
{
    mox_value_t *n = mox_arg(state, 1);
    if (!mox_is_type(n, &mox_type_int)) {
        mox_report_syntax(state, closure);
        return &mox_null;
    }
    return mox_int_new(2 * mox_int_value(n));
}

/* Sees `base` only through the context its closure was registered with. */
static mox_value_t *addbase_cb(mox_value_t *closure, mox_state_t *state)
{
    mox_value_t *n = mox_arg(state, 1);
    mox_value_t *base = mox_dir_get(mox_state_env(state), "base");
    if (!mox_is_type(n, &mox_type_int) || !mox_is_type(base, &mox_type_int)) {
        mox_report_syntax(state, closure);
        return &mox_null;
    }
    return mox_int_new(mox_int_value(n) + mox_int_value(base));
}

static mox_value_t *line_cb(const char **cursor, mox_value_t *cmd, mox_state_t *state)
{
    (void)cmd;
    (void)state;
    *cursor += strlen(*cursor);
    return &mox_null;
}

/* Runs script lines in the state (no collection) and gives the error count they added. */
static int run(mox_state_t *state, const char *lines)
{
    int before = mox_error_count(state);
    mox_run_loop(state, NULL, lines, NULL, false, false);
    return mox_error_count(state) - before;
}

/* A host's sleep hook: records the pauses asked for instead of sleeping. */
static int slept_ms[4];
static int sleeps;
static void record_sleep(int ms)
{
    if (sleeps < 4)
        slept_ms[sleeps] = ms;
    ++sleeps;
}

static mox_value_t *code_closure(const char *text)
{
    mox_value_t *code = mox_code_new(mox_string_new(text, strlen(text)), "<host>", 1);
    return mox_closure_new(code, NULL, 0);
}

int main(void)
{
    static const char *no_words[] = {NULL};
    mox_dir_t *root, *ctx, *outer, *inner, *fence, *target, *locked;
    mox_state_t *state;
    mox_value_t *cl, *code, *env, *first, *fn, *cmd, *c, *ref, *bound, *getter, *key;

    mox_types_init();
    mox_set_codeid("hostapi");
    root = mox_dir_new();
    state = mox_state_new(root);
    CHECK(state != NULL);
    if (!state)
        return 1;
    mox_builtins_register(state, 0, no_words);

    /* A function with help: its closure's code part gives the help and the callback back. */
    cl = mox_add_fn(root, "twice", twice_help, twice_cb, 1);
    CHECK(cl != NULL);
    code = env = first = NULL;
    CHECK(mox_closure_parts(cl, &code, &env, &first));
    CHECK(mox_is_type(code, &mox_type_fn) && mox_is_type(env, &mox_type_dir));
    CHECK(string_is(first, "_1"));
    CHECK(mox_fn_help(code) != NULL && strcmp(mox_fn_help(code), twice_help) == 0);
    CHECK(mox_fn_callback(code) == twice_cb);
    CHECK(mox_closure_fn_callback(cl) == twice_cb);
    CHECK(string_is(mox_dir_get((mox_dir_t *)env, "_help"), twice_help));
    CHECK(run(state, "set t (twice 21!)") == 0 && int_of(mox_dir_get(root, "t")) == 42);
    /* The accessors check the type: a closure is no `fn`, a `fn` is no `cmd`. */
    CHECK(mox_fn_help(cl) == NULL && mox_fn_callback(cl) == NULL && mox_cmd_help(code) == NULL);

    /* Line commands: their own help, else the help of their data value. */
    cmd = mox_cmd_new(line_cb, NULL, "<text> - a line command");
    CHECK(mox_cmd_help(cmd) != NULL && strcmp(mox_cmd_help(cmd), "<text> - a line command") == 0);
    cmd = mox_cmd_new(line_cb, code, NULL);
    CHECK(mox_cmd_help(cmd) != NULL && strcmp(mox_cmd_help(cmd), twice_help) == 0);
    cl = mox_add_cmd(root, "swallow", "<text> - a line command", line_cb);
    CHECK(mox_closure_fn_callback(cl) == NULL);
    CHECK(mox_closure_parts(cl, &code, NULL, &first) && mox_is_type(code, &mox_type_cmd) && string_is(first, "_1"));

    /* Not a closure: no parts, no callback. */
    code = env = first = &mox_null;
    CHECK(!mox_closure_parts(mox_int_new(3), &code, &env, &first) && !code && !env && !first);
    CHECK(mox_closure_fn_callback(mox_int_new(3)) == NULL);

    /* A closure with a context: the function finds `base` there, the script does not. */
    ctx = mox_dir_new();
    mox_dir_set(ctx, "base", mox_int_new(40));
    fn = mox_fn_new(addbase_cb, addbase_help, 1, 0);
    cl = mox_add_closure_ctx(root, "addbase", addbase_help, fn, ctx);
    CHECK(cl != NULL && mox_closure_unbound(cl) == 1 && mox_closure_fn_callback(cl) == addbase_cb);
    CHECK(mox_help_text(cl) != NULL && strcmp(mox_help_text(cl), addbase_help) == 0);
    CHECK(run(state, "set r (addbase 2!)") == 0 && int_of(mox_dir_get(root, "r")) == 42);
    CHECK(mox_dir_get(root, "base") == NULL);
    CHECK(run(state, "set b base") > 0 && mox_dir_get(root, "b") == NULL);
    CHECK(mox_closure_parts(cl, NULL, &env, NULL));
    CHECK(int_of(mox_dir_get((mox_dir_t *)env, "base")) == 40);
    /* The invocation stack itself as the context: the stack as it stands at registration. */
    mox_dir_set(root, "base", mox_int_new(1));
    cl = mox_add_closure_ctx(root, "addroot", addbase_help, mox_fn_new(addbase_cb, addbase_help, 1, 0),
                             mox_state_env(state));
    CHECK(cl != NULL && run(state, "set r (addroot 2!)") == 0 && int_of(mox_dir_get(root, "r")) == 3);
    /* No function value: nothing is registered. */
    CHECK(mox_add_closure_ctx(root, "none", "- nothing", NULL, ctx) == NULL && mox_dir_get(root, "none") == NULL);

    /* Environments pushed onto a closure without one: the innermost frame is searched
     * first; a barrier frame ends the search. */
    c = code_closure("extra * 2");
    CHECK(mox_closure_parts(c, NULL, &env, NULL) && env == NULL);
    outer = mox_dir_new();
    mox_dir_set(outer, "extra", mox_int_new(21));
    CHECK(mox_closure_push_env(c, outer, 0));
    CHECK(mox_closure_parts(c, NULL, &env, &first) && mox_is_type(env, &mox_type_dir) && first == NULL);
    CHECK(int_of(mox_execute(c, state)) == 42);
    inner = mox_dir_new();
    mox_dir_set(inner, "extra", mox_int_new(5));
    CHECK(mox_closure_push_env(c, inner, 0));
    CHECK(int_of(mox_execute(c, state)) == 10);
    fence = mox_dir_new();
    mox_dir_set(fence, "other", mox_int_new(1));
    c = code_closure("extra");
    CHECK(mox_closure_push_env(c, outer, 0) && mox_closure_push_env(c, fence, 1));
    {
        int before = mox_error_count(state);
        CHECK(mox_execute(c, state) == NULL && mox_error_count(state) > before);
    }
    CHECK(!mox_closure_push_env(mox_int_new(1), outer, 0));

    /* `@` references: binding a value and running the reference stores it under the key;
     * the getter reads what the entry holds now. */
    target = mox_dir_new();
    key = mox_string_new("x", 1);
    ref = mox_ref_new(target, key, "_get", state);
    CHECK(ref != NULL && mox_closure_unbound(ref) == 1);
    CHECK(mox_closure_parts(ref, &code, &env, &first) && string_is(first, "_1"));
    CHECK(mox_fn_help(code) != NULL && strcmp(mox_fn_help(code), "- assign value to name") == 0);
    CHECK(mox_closure_fn_callback(ref) != NULL);
    bound = mox_closure_bind(ref, mox_int_new(7), state, false);
    CHECK(bound != NULL && int_of(mox_execute(bound, state)) == 7);
    CHECK(int_of(mox_dir_get(target, "x")) == 7);
    getter = mox_dir_get((mox_dir_t *)env, "_get");
    CHECK(mox_is_type(getter, &mox_type_closure));
    mox_dir_set(target, "x", mox_int_new(9));
    CHECK(int_of(mox_execute(getter, state)) == 9);
    /* Without a getter name there is no getter. */
    ref = mox_ref_new(target, key, NULL, state);
    CHECK(ref != NULL && mox_closure_parts(ref, NULL, &env, NULL) && mox_dir_get((mox_dir_t *)env, "_get") == NULL);
    /* A reference a script uses: the entry is set through it. */
    mox_dir_set(root, "ref", mox_ref_new(root, mox_string_new("viaref", 6), "_get", state));
    CHECK(run(state, "ref 11!") == 0 && int_of(mox_dir_get(root, "viaref")) == 11);
    /* The state's invocation stack as the target: taken as a view of the variables seen now,
     * so that storing through the reference and its getter reach them. */
    mox_dir_set(root, "onstack", mox_int_new(1));
    ref = mox_ref_new(mox_state_env(state), mox_string_new("onstack", 7), "_get", state);
    CHECK(ref != NULL && mox_closure_parts(ref, NULL, &env, NULL));
    bound = mox_closure_bind(ref, mox_int_new(5), state, false);
    CHECK(bound != NULL && int_of(mox_execute(bound, state)) == 5);
    CHECK(int_of(mox_dir_get(root, "onstack")) == 5);
    getter = mox_dir_get((mox_dir_t *)env, "_get");
    CHECK(getter != NULL && int_of(mox_execute(getter, state)) == 5);
    mox_dir_set(root, "stackref", ref);
    CHECK(run(state, "stackref 8!") == 0 && int_of(mox_dir_get(root, "onstack")) == 8);
    /* A store the directory refuses is a counted error and gives no value. */
    locked = mox_dir_new();
    mox_dir_set_add(locked, NULL);
    bound = mox_closure_bind(mox_ref_new(locked, key, "_get", state), mox_int_new(1), state, false);
    {
        int before = mox_error_count(state);
        CHECK(bound != NULL && mox_execute(bound, state) == NULL && mox_error_count(state) == before + 1);
    }

    /* The sleep hook is a function of milliseconds: the default is mox_sleep_ms, which a
     * host may call itself; a host's own hook gets the pauses of `sleep` and `every`. */
    CHECK(state->sleep_hook == mox_sleep_ms);
    mox_sleep_ms(5);
    state->sleep_hook = record_sleep;
    CHECK(run(state, "sleep 7\nset n 0\nevery 3 eval (n = n + 1) lt 3") == 0);
    CHECK(sleeps == 3 && slept_ms[0] == 7 && slept_ms[1] == 3 && slept_ms[2] == 3);
    state->sleep_hook = mox_sleep_ms;

    /* The value-holding function keeps its value through a collection while it lives. */
    fn = mox_assign_fn_new(mox_string_new("held", 4), 0);
    CHECK(fn != NULL && mox_fn_help(fn) != NULL && strcmp(mox_fn_help(fn), "- assign value to name") == 0);
    CHECK(fn != NULL && ((mox_fn_t *)fn)->arity == 1);
    mox_dir_set(root, "holder", fn);
    mox_gc(&state->hdr);
    CHECK(string_is(((mox_fn_t *)mox_dir_get(root, "holder"))->held, "held"));

    mox_free_all();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}

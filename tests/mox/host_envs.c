/* A C host of libmox through mox/mox.h alone, for the host interface's finer operations:
 * the registration shorthands by arity, environments and views built frame by frame and
 * name by name, binding a bare environment, and the state's accessors. Exit status 0 when
 * every check holds. */
#include "mox/mox.h"

#include <stdio.h>
#include <string.h>

#include "c_check.h"
#include "c_values.h"

/* 100 plus the arguments it was given (up to three). */
static mox_value_t *sum_cb(mox_value_t *closure, mox_state_t *state)
{
    int64_t sum = 100;
    int i;
    (void)closure;
    for (i = 1; i <= 3; ++i) {
        mox_value_t *a = mox_arg(state, i);
        if (a)
            sum += mox_int_value(a);
    }
    return mox_int_new(sum);
}

static int run(mox_state_t *state, const char *lines, mox_value_t **last)
{
    int before = mox_error_count(state);
    mox_value_t *v = mox_run_loop(state, NULL, lines, NULL, false, false);
    if (last)
        *last = v;
    return mox_error_count(state) - before;
}

static int slept_ms;
static void count_sleep(int ms)
{
    slept_ms += ms;
}

static mox_dir_t *dir_with(const char *name, int64_t value)
{
    mox_dir_t *d = mox_dir_new();
    mox_dir_set(d, name, mox_int_new(value));
    return d;
}

static mox_value_t *code_closure(const char *text)
{
    mox_value_t *code = mox_code_new(mox_string_new(text, strlen(text)), "<host>", 1);
    return mox_closure_new(code, NULL, 0);
}

static bool no_forall_add(mox_dir_t *d, mox_value_t *k, mox_value_t *v)
{
    (void)d;
    (void)k;
    (void)v;
    return false;
}

int main(void)
{
    static const char *no_words[] = {NULL};
    static const char *const two[] = {"a", "b"};
    mox_dir_t *root, *env, *bound, *view, *other, *outer, *inner, *d1, *opt, *root2, *no_forall;
    mox_state_t *state;
    mox_value_t *cl, *v, *code, *cenv, *first;
    mox_frame_t *frames, *saved;
    const char *format;
    int i;

    mox_types_init();
    mox_set_codeid("hostenvs");
    root = mox_dir_new();
    state = mox_state_new(root);
    CHECK(state != NULL);
    if (!state)
        return 1;
    mox_builtins_register(state, 0, no_words);

    /* The shorthands: arity 0 to 3, help text, callback; a script calls each. */
    {
        mox_value_t *(*add[4])(mox_dir_t *, const char *, const char *, mox_fn_cb) = {mox_add_fn0, mox_add_fn1,
                                                                                      mox_add_fn2, mox_add_fn3};
        static const char *const names[4] = {"sum0", "sum1", "sum2", "sum3"};
        static const char *const calls[4] = {"sum0!", "sum1 1!", "sum2 1 2!", "sum3 1 2 3!"};
        static const int64_t sums[4] = {100, 101, 103, 106};
        for (i = 0; i < 4; ++i) {
            cl = add[i](root, names[i], "- the sum plus 100", sum_cb);
            CHECK(cl != NULL && mox_closure_unbound(cl) == i && mox_dir_get(root, names[i]) == cl);
            CHECK(mox_closure_parts(cl, &code, NULL, NULL) && mox_is_type(code, &mox_type_fn) &&
                  ((mox_fn_t *)code)->arity == i);
            CHECK(mox_help_text(cl) && strcmp(mox_help_text(cl), "- the sum plus 100") == 0);
            CHECK(mox_closure_fn_callback(cl) == sum_cb);
            CHECK(run(state, calls[i], &v) == 0 && int_of(v) == sums[i]);
        }
    }

    /* A new environment with one frame and two unbound names, attached to a closure that
     * has none: binding fills a, then b; the frame is seen beneath them. */
    env = mox_env_new(dir_with("base", 10), two, 2);
    CHECK(env != NULL && mox_is_type(mox_dir_value(env), &mox_type_dir));
    cl = code_closure("a * base + b");
    CHECK(mox_closure_attach_env(cl, env));
    CHECK(mox_closure_unbound(cl) == 2);
    CHECK(mox_closure_parts(cl, NULL, &cenv, &first) && cenv == mox_dir_value(env) && string_is(first, "a"));
    v = mox_closure_bind(mox_closure_bind(cl, mox_int_new(4), state, false), mox_int_new(2), state, false);
    CHECK(int_of(mox_execute(v, state)) == 42);
    /* A closure that has an environment keeps it; TRUE and other values take none. */
    CHECK(!mox_closure_attach_env(cl, mox_dir_new()));
    CHECK(!mox_closure_attach_env(mox_true, mox_dir_new()));
    CHECK(!mox_closure_attach_env(mox_int_new(1), env));
    /* A plain directory attached is the closure's environment as it stands. */
    cl = code_closure("k + 1");
    CHECK(mox_closure_attach_env(cl, dir_with("k", 6)) && int_of(mox_execute(cl, state)) == 7);

    /* Binding a bare environment: a new one, the name bound above the old frames, the
     * rest of the names left; the environment bound is unchanged. */
    bound = mox_env_bind(env, mox_int_new(4), state, false);
    CHECK(bound != NULL && bound != env);
    CHECK(bound && int_of(mox_dir_get(bound, "a")) == 4 && int_of(mox_dir_get(bound, "base")) == 10);
    CHECK(mox_dir_get(env, "a") == NULL);
    bound = mox_env_bind(bound, mox_int_new(2), state, false);
    CHECK(bound && int_of(mox_dir_get(bound, "b")) == 2 && int_of(mox_dir_get(bound, "a")) == 4);
    /* No unbound name left: tolerant gives the environment itself, else a counted error;
     * a plain directory has no names to bind. */
    CHECK(mox_env_bind(bound, mox_int_new(1), state, true) == bound);
    {
        int before = mox_error_count(state);
        CHECK(mox_env_bind(bound, mox_int_new(1), state, false) == NULL && mox_error_count(state) == before + 1);
        CHECK(mox_env_bind(root, mox_int_new(1), state, true) == NULL && mox_error_count(state) == before + 2);
    }

    /* Unbound names pushed go in front; taken from the front. */
    env = mox_env_new(NULL, NULL, 0);
    CHECK(env != NULL && mox_env_frames(env) == NULL && mox_env_take_unbound(env) == NULL);
    CHECK(mox_env_push_unbound(env, "y") && mox_env_push_unbound(env, "x"));
    cl = code_closure("x - y");
    CHECK(mox_closure_attach_env(cl, env) && mox_closure_unbound(cl) == 2);
    v = mox_closure_bind(mox_closure_bind(cl, mox_int_new(50), state, false), mox_int_new(8), state, false);
    CHECK(int_of(mox_execute(v, state)) == 42);
    CHECK(string_is(mox_env_take_unbound(env), "x") && string_is(mox_env_take_unbound(env), "y"));
    CHECK(mox_env_take_unbound(env) == NULL && mox_closure_unbound(cl) == 0);
    CHECK(!mox_env_push_unbound(root, "z") && mox_env_take_unbound(root) == NULL);

    /* Frames pushed and popped: innermost first; a barrier frame ends the search after it. */
    view = mox_view_new();
    CHECK(view != NULL && mox_dir_get(view, "k") == NULL && mox_env_pop(view) == NULL);
    outer = dir_with("k", 1);
    mox_dir_set(outer, "j", mox_int_new(5));
    inner = dir_with("k", 2);
    CHECK(mox_env_push(view, outer, 0) && int_of(mox_dir_get(view, "k")) == 1);
    CHECK(mox_env_push(view, inner, 1));
    CHECK(int_of(mox_dir_get(view, "k")) == 2 && mox_dir_get(view, "j") == NULL);
    CHECK(mox_env_pop(view) == mox_dir_value(inner));
    CHECK(int_of(mox_dir_get(view, "j")) == 5);
    CHECK(mox_env_push(view, inner, 0) && int_of(mox_dir_get(view, "j")) == 5);
    /* The closed push refuses an environment that still has unbound names. */
    env = mox_env_new(NULL, two, 2);
    CHECK(!mox_env_push_closed(env, outer, 0) && mox_env_frames(env) == NULL);
    CHECK(mox_env_push(env, outer, 0) && int_of(mox_dir_get(env, "j")) == 5);
    CHECK(mox_env_push_closed(view, dir_with("c", 3), 0) && int_of(mox_dir_get(view, "c")) == 3);
    CHECK(mox_env_pop(view) != NULL);
    /* Neither kind of push takes a value that is not a directory, nor goes onto one. */
    CHECK(!mox_env_push(view, NULL, 0) && !mox_env_push(root, outer, 0) && mox_env_pop(root) == NULL);

    /* Frame lists: read, set and copied; a view sharing them sees the same names, and a
     * later push onto one does not show in the other. */
    frames = mox_env_frames(view);
    CHECK(frames != NULL);
    other = mox_view_new();
    CHECK(mox_env_set_frames(other, frames) && int_of(mox_dir_get(other, "k")) == 2);
    CHECK(mox_env_frames(other) == frames);
    CHECK(mox_env_set_frames(other, NULL) && mox_dir_get(other, "k") == NULL);
    CHECK(mox_env_copy_frames(other, view) && mox_env_frames(other) == frames);
    CHECK(!mox_env_copy_frames(root, view) && !mox_env_copy_frames(other, root));
    other = mox_view_share(view);
    CHECK(other != NULL && mox_env_frames(other) == frames);
    CHECK(mox_env_push(view, dir_with("k", 3), 0));
    CHECK(int_of(mox_dir_get(view, "k")) == 3 && int_of(mox_dir_get(other, "k")) == 2);
    CHECK(mox_view_share(root) == NULL);
    /* A view of one directory. */
    other = mox_view_of(outer);
    CHECK(other != NULL && int_of(mox_dir_get(other, "j")) == 5 && mox_env_pop(other) == mox_dir_value(outer));
    CHECK(mox_view_of(NULL) == NULL);

    /* The environment of TRUE is shared by every state and stays as it is. */
    CHECK(mox_closure_parts(mox_true, NULL, &cenv, NULL) && cenv != NULL);
    CHECK(mox_env_pop((mox_dir_t *)cenv) == NULL && !mox_env_push((mox_dir_t *)cenv, outer, 0));
    CHECK(mox_env_take_unbound((mox_dir_t *)cenv) == NULL && mox_closure_unbound(mox_true) == 1);
    CHECK(run(state, "set t (TRUE {6 * 7}!)", NULL) == 0 && int_of(mox_dir_get(root, "t")) == 42);

    /* A value's payload is its body past the header. */
    v = mox_int_new(42);
    CHECK(mox_value_payload(v) == (void *)&((mox_int_t *)v)->value);
    cl = code_closure("1");
    CHECK(mox_value_payload(cl) == (void *)&((mox_closure_t *)cl)->code);
    CHECK(mox_value_payload(NULL) == NULL);

    /* Enumeration: plain directories and vectors have one; a directory kind built without
     * it, and a value that is no directory, do not. */
    no_forall = mox_dir_new();
    CHECK(mox_dir_has_forall(no_forall) && mox_dir_has_forall(mox_vector_new()));
    {
        static mox_dir_t storage;
        no_forall = mox_dir_init(&storage, &mox_type_dir_plain, no_forall_add, NULL, NULL, NULL, 0);
        CHECK(!mox_dir_has_forall(no_forall));
    }
    CHECK(!mox_dir_has_forall(NULL) && !mox_dir_has_forall((mox_dir_t *)mox_int_new(1)));

    /* The state: its operator table is parse.op's; a view of the invocation stack sees the
     * root; a frame pushed onto the stack is seen by script lines until the list is set back. */
    opt = mox_state_optable(state);
    CHECK(opt != NULL && run(state, "set o parse.op", NULL) == 0 && mox_dir_get(root, "o") == mox_dir_value(opt));
    view = mox_state_view(state);
    CHECK(view != NULL && view != mox_state_env(state) && mox_dir_get(view, "sum3") != NULL);
    saved = mox_state_frames(state);
    CHECK(saved != NULL && mox_state_frames_addr(state) != NULL && *mox_state_frames_addr(state) == saved);
    d1 = dir_with("pushed", 7);
    CHECK(mox_state_push_frame(state, d1, 0));
    CHECK(mox_state_frames(state) != saved && mox_dir_get(view, "pushed") == NULL);
    /* `set` fills the innermost frame, the one pushed. */
    CHECK(run(state, "set seen (pushed * 6)", NULL) == 0 && int_of(mox_dir_get(d1, "seen")) == 42);
    CHECK(mox_state_set_frames(state, saved) && mox_state_frames(state) == saved);
    CHECK(run(state, "set seen pushed", NULL) > 0);
    /* The frame list through its field's address. */
    *mox_state_frames_addr(state) = mox_env_frames(mox_view_of(dir_with("only", 1)));
    CHECK(int_of(mox_dir_get(mox_state_env(state), "only")) == 1 && mox_dir_get(mox_state_env(state), "sum3") == NULL);
    *mox_state_frames_addr(state) = saved;
    CHECK(mox_dir_get(mox_state_env(state), "sum3") != NULL);
    CHECK(!mox_state_push_frame(state, NULL, 0) && !mox_state_push_frame(NULL, root, 0));
    /* A new root: parse.root leads there; the stack's frames stay. */
    root2 = dir_with("r2", 2);
    CHECK(mox_state_set_root(state, root2) && mox_state_root(state) == root2);
    CHECK(run(state, "parse.root!", &v) == 0 && v == mox_dir_value(root2));
    CHECK(!mox_state_set_root(state, NULL) && mox_state_root(state) == root2);
    CHECK(mox_state_set_root(state, root) && mox_state_root(state) == root);
    /* The echo stream and its format. */
    format = "x";
    CHECK(mox_state_echo(state, &format) == NULL && format == NULL);
    mox_set_echo(state, stderr, "> %s\n");
    CHECK(mox_state_echo(state, &format) == stderr && format && strcmp(format, "> %s\n") == 0);
    CHECK(mox_state_echo(state, NULL) == stderr);
    mox_set_echo(state, NULL, NULL);
    /* The sleep hook: a host's own takes the pauses of `sleep`; null puts the default back. */
    CHECK(mox_state_sleep_hook(state) == mox_sleep_ms);
    mox_state_set_sleep_hook(state, count_sleep);
    CHECK(mox_state_sleep_hook(state) == count_sleep);
    CHECK(run(state, "sleep 7", &v) == 0 && slept_ms == 7);
    mox_state_set_sleep_hook(state, NULL);
    CHECK(mox_state_sleep_hook(state) == mox_sleep_ms);

    /* A collection from the state keeps what it reaches through pushed frames. */
    d1 = dir_with("kept", 9);
    CHECK(mox_state_push_frame(state, d1, 0));
    mox_gc(&state->hdr);
    CHECK(int_of(mox_dir_get(mox_state_env(state), "kept")) == 9);
    CHECK(mox_state_set_frames(state, saved));

    mox_free_all();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}

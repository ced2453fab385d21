// host_api.cpp - the host interface's thin forms of what the evaluator does inside: the
// registration shorthands by arity, environments and views built and taken apart frame by
// frame, binding for a bare environment, and the state's accessors. Nothing here is used
// by the interpreter itself; hosts and extensions written against mox.h call it.
#include "mox/frames.h"

using namespace mox;

namespace {

Frame *as_frames(mox_frame_t *f) { return reinterpret_cast<Frame *>(f); }
mox_frame_t *as_public(Frame *f) { return reinterpret_cast<mox_frame_t *>(f); }

// The environment or view behind a directory, or null for another kind. The environments
// of TRUE and FALSE (static, shared by every state) are never changed.
Env *env_or_view(mox_dir_t *d) { return d && is_env(&d->hdr) ? as_env(d) : nullptr; }
Env *changeable(mox_dir_t *d)
{
    Env *e = env_or_view(d);
    return e && e->d.hdr.on_heap ? e : nullptr;
}

bool is_directory(mox_dir_t *d) { return d && is_type_fast(&d->hdr, &mox_type_dir); }

// What a lookup kept through the environment found may change: the frame list changed.
void frames_changed(Env *e)
{
    gc_barrier(&e->d.hdr);
    note_frames_taken();
    ++binding_epoch;
}

bool push(Env *e, mox_dir_t *dir, uint8_t barrier)
{
    if (!e || !is_directory(dir))
        return false;
    mox_value_t *item = env_frame_item(dir);
    Frame *f = item ? frame_make(item, e->frames, barrier) : nullptr;
    if (!f)
        return false;
    frames_changed(e);
    e->frames = f;
    return true;
}

mox_dir_t *new_view(Frame *frames)
{
    Env *v = env_make(&mox_type_dir_envstack, frames, nullptr);
    return v ? &v->d : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Registration shorthands

extern "C" mox_value_t *mox_add_fn0(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, 0, 0));
}
extern "C" mox_value_t *mox_add_fn1(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, 1, 0));
}
extern "C" mox_value_t *mox_add_fn2(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, 2, 0));
}
extern "C" mox_value_t *mox_add_fn3(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, 3, 0));
}

// ---------------------------------------------------------------------------------------
// Environments and views

extern "C" bool mox_env_push(mox_dir_t *env, mox_dir_t *dir, uint8_t barrier)
{
    return push(changeable(env), dir, barrier);
}

extern "C" bool mox_env_push_closed(mox_dir_t *env, mox_dir_t *dir, uint8_t barrier)
{
    Env *e = changeable(env);
    return e && !e->unbound && push(e, dir, barrier);
}

extern "C" mox_value_t *mox_env_pop(mox_dir_t *env)
{
    Env *e = changeable(env);
    if (!e || !e->frames)
        return nullptr;
    mox_value_t *item = e->frames->item;
    frames_changed(e);
    e->frames = e->frames->next;
    return item;
}

extern "C" mox_frame_t *mox_env_frames(mox_dir_t *env)
{
    Env *e = env_or_view(env);
    if (!e)
        return nullptr;
    note_frames_taken();
    return as_public(e->frames);
}

extern "C" bool mox_env_set_frames(mox_dir_t *env, mox_frame_t *frames)
{
    Env *e = changeable(env);
    if (!e)
        return false;
    frames_changed(e);
    e->frames = as_frames(frames);
    return true;
}

extern "C" bool mox_env_copy_frames(mox_dir_t *to, mox_dir_t *from)
{
    Env *src = env_or_view(from);
    return src && mox_env_set_frames(to, mox_env_frames(from));
}

extern "C" mox_dir_t *mox_view_new(void) { return new_view(nullptr); }

extern "C" mox_dir_t *mox_view_of(mox_dir_t *dir)
{
    if (!is_directory(dir))
        return nullptr;
    mox_value_t *item = env_frame_item(dir);
    Frame *f = item ? frame_make(item, nullptr, 0) : nullptr;
    return f ? new_view(f) : nullptr;
}

extern "C" mox_dir_t *mox_view_share(mox_dir_t *env)
{
    Env *e = env_or_view(env);
    if (!e)
        return nullptr;
    note_frames_taken();
    return new_view(e->frames);
}

extern "C" mox_dir_t *mox_env_new(mox_dir_t *frame, const char *const *names, int count)
{
    if ((frame && !is_directory(frame)) || count < 0 || (count > 0 && !names))
        return nullptr;
    Frame *unbound = nullptr;
    for (int i = count - 1; i >= 0; --i) {
        mox_value_t *name = names[i] ? intern_name(names[i], strlen(names[i])) : nullptr;
        if (!name || !(unbound = frame_make(name, unbound, 0)))
            return nullptr;
    }
    Frame *frames = nullptr;
    if (frame) {
        mox_value_t *item = env_frame_item(frame);
        if (!item || !(frames = frame_make(item, nullptr, 0)))
            return nullptr;
    }
    Env *e = env_make(&mox_type_dir_invocation, frames, unbound);
    return e ? &e->d : nullptr;
}

extern "C" bool mox_env_push_unbound(mox_dir_t *env, const char *name)
{
    Env *e = changeable(env);
    if (!e || !name)
        return false;
    mox_value_t *key = intern_name(name, strlen(name));
    Frame *f = key ? frame_make(key, e->unbound, 0) : nullptr;
    if (!f)
        return false;
    gc_barrier(&e->d.hdr);
    e->unbound = f;
    return true;
}

extern "C" mox_value_t *mox_env_take_unbound(mox_dir_t *env)
{
    Env *e = changeable(env);
    if (!e || !e->unbound)
        return nullptr;
    mox_value_t *name = e->unbound->item;
    e->unbound = e->unbound->next;
    return name;
}

extern "C" mox_dir_t *mox_env_bind(mox_dir_t *env, mox_value_t *value, mox_state_t *state, bool tolerant)
{
    Env *e = env_or_view(env);
    if (!e) {
        mox_report_count(state, "no unbound symbols in a %s - substitution impossible\n",
                         mox_type_name(env ? &env->hdr : nullptr));
        return nullptr;
    }
    if (!e->unbound) {
        if (tolerant)
            return env;
        mox_report_count(state, "too many arguments (no unbound symbols in closure) - missing ';'?\n");
        mox_fprint_value(stderr, nullptr, &env->hdr, 1);
        fputc('\n', stderr);
        return nullptr;
    }
    mox_dir_t *d = mox_dir_new();
    Frame *f = d && dir_bind_new(d, e->unbound->item, value) ? frame_make(&d->hdr, e->frames, 0) : nullptr;
    Env *bound = f ? env_make(&mox_type_dir_invocation, f, e->unbound->next) : nullptr;
    if (!bound) {
        mox_report_count(state, "can't bind symbol in closure\n");
        return nullptr;
    }
    note_frames_taken();
    return &bound->d;
}

// ---------------------------------------------------------------------------------------
// Closures and plain accessors

extern "C" bool mox_closure_attach_env(mox_value_t *closure, mox_dir_t *env)
{
    if (!is_type_fast(closure, &mox_type_closure) || closure == mox_true || closure == mox_false_value ||
        !is_directory(env))
        return false;
    auto *c = reinterpret_cast<mox_closure_t *>(closure);
    if (c->env)
        return false;
    gc_barrier(&c->hdr);
    c->env = env_frame_item(env);
    ++binding_epoch;
    return c->env != nullptr;
}

extern "C" void *mox_value_payload(mox_value_t *value)
{
    return value ? reinterpret_cast<char *>(value) + sizeof(mox_value_t) : nullptr;
}

extern "C" bool mox_dir_has_forall(mox_dir_t *dir) { return is_directory(dir) && dir->forall != nullptr; }

// ---------------------------------------------------------------------------------------
// State accessors

extern "C" bool mox_state_set_root(mox_state_t *state, mox_dir_t *root)
{
    if (!state || !is_directory(root))
        return false;
    state->root = root;
    return true;
}

extern "C" mox_dir_t *mox_state_view(mox_state_t *state)
{
    return state ? mox_view_share(state->stack) : nullptr;
}

extern "C" mox_dir_t *mox_state_optable(mox_state_t *state) { return state ? state->optable : nullptr; }

extern "C" bool mox_state_push_frame(mox_state_t *state, mox_dir_t *dir, uint8_t barrier)
{
    return state && mox_env_push(state->stack, dir, barrier);
}

extern "C" mox_frame_t *mox_state_frames(mox_state_t *state) { return state ? mox_env_frames(state->stack) : nullptr; }

extern "C" bool mox_state_set_frames(mox_state_t *state, mox_frame_t *frames)
{
    return state && mox_env_set_frames(state->stack, frames);
}

extern "C" mox_frame_t **mox_state_frames_addr(mox_state_t *state)
{
    Env *s = state ? changeable(state->stack) : nullptr;
    if (!s)
        return nullptr;
    // Whatever the caller does through the field is a change of the list.
    frames_changed(s);
    return reinterpret_cast<mox_frame_t **>(&s->frames);
}

extern "C" FILE *mox_state_echo(mox_state_t *state, const char **format)
{
    if (format)
        *format = state ? state->echo_format : nullptr;
    return state ? state->echo : nullptr;
}

extern "C" mox_sleep_hook_t mox_state_sleep_hook(mox_state_t *state)
{
    return state ? state->sleep_hook : nullptr;
}

extern "C" void mox_state_set_sleep_hook(mox_state_t *state, mox_sleep_hook_t hook)
{
    if (state)
        state->sleep_hook = hook ? hook : mox_sleep_ms;
}

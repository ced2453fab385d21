// bi_iter.cpp - the iteration, environment and collection built-ins of the root: the `for`
// family, domain, range, len, the sorts, select, zip, envjoin, dynenv (the directory kind
// whose operations are script closures), intseq, rndseq, new, lock, the environment stack
// (enter, restrict, leave, leaving), and `type` with the `basetype` directory it reads.
// Every walk polls the recorded signal per element, so Ctrl-C ends a walk over an endless
// range, and values held only here are pinned while script code runs.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace mox;
using namespace mox::bi;

namespace {

// The index moves on only after a successful store, so it equals the number of cells written. A
// missing value is stored as the null value.
bool set_at(mox_dir_t *vec, int64_t &i, mox_value_t *v)
{
    if (!mox_dir_set_index(vec, static_cast<int>(i), or_null(v)))
        return false;
    ++i;
    return true;
}

// Returning 1 ends the walk at the first entry. For an empty directory the caller's pointer keeps
// the null it started with.
int first_key_visit(mox_dir_t *, mox_value_t *key, mox_value_t *, void *user)
{
    *static_cast<mox_value_t **>(user) = key;
    return 1;
}

// A new directory for names like `key`: a vector for ints, else a plain directory.
mox_dir_t *dir_for_key(mox_value_t *key) { return is_int(key) ? mox_vector_new() : mox_dir_new(); }

// ---------------------------------------------------------------------------------------
// The for family

enum class Loop { For, ForAll };

// What a walk carries from element to element through the `user` pointer. `stopped` lets
// loop_common tell an early end from a walk that ran out of elements.
struct Walk {
    mox_state_t *st;
    mox_value_t *binding;
    Loop kind;
    bool stop_on_false;
    bool stopped = false;
    LoopFrame kept{};  // `for`: the element's frame, while it may serve the next
};

// Runs the binding for one entry as `forall` and `select` give it: a closure receives
// the value and then the name while it still has unbound arguments; code runs as it is.
mox_value_t *run_entry(mox_state_t *st, mox_value_t *binding, mox_value_t *key, mox_value_t *value)
{
    if (!is_closure(binding))
        return mox::raw_execute(binding, st);
    // The count is read again after each binding: a closure with one open argument gets just the
    // value, one with two gets the value and then the name, one with none runs unchanged. A failed
    // binding leaves null and nothing runs.
    mox_value_t *b = binding;
    if (b && mox_closure_unbound(b) > 0)
        b = mox::raw_closure_bind(b, or_null(value), st, false);
    if (b && mox_closure_unbound(b) > 0)
        b = mox::raw_closure_bind(b, or_null(key), st, false);
    return b ? mox::raw_execute(b, st) : nullptr;
}

// Visitor for the whole for family; returning 1 ends the directory's walk.
int walk_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<Walk *>(user);
    poll_signals(w->st);
    mox_value_t *r;
    if (w->kind == Loop::For) {
        // `kept` is passed by address so that the frame made for one element can be used again for
        // the next.
        r = loop_element(w->st, w->binding, or_null(value), &w->kept);
    } else {
        r = run_entry(w->st, w->binding, key, value);
    }
    // The comparison is by identity: only the false value itself stops the loop. The null value,
    // an integer 0 or no result at all lets it go on.
    if (w->stop_on_false && r == mox_false_value) {
        w->stopped = true;
        return 1;
    }
    return 0;
}

// Checks the arguments, pins them, replaces the built-in's frame with one for the walk, then lets
// the directory call walk_visit for its entries.
mox_value_t *loop_common(mox_value_t *self, mox_state_t *st, Loop kind, bool while_form)
{
    mox_value_t *env = mox_arg(st, 1), *binding = mox_arg(st, 2);
    mox_dir_t *d = nullptr;
    if (!env_arg(env, &d))
        return syntax(st, self);
    if (kind == Loop::For) {
        if (!is_closure(binding))
            return syntax(st, self);
        // `for` passes on the value alone, so exactly one argument must be open. `forall` has no
        // such rule, since run_entry looks at the count itself.
        int unbound = mox_closure_unbound(binding);
        if (unbound != 1) {
            mox_report_count(st, "for - closure must have one unbound value (not %d)\n", unbound);
            return &mox_null;
        }
    } else if (!is_closure(binding) && !mox_is_type(binding, &mox_type_code)) {
        return syntax(st, self);
    }
    // Pinned before the frame is dropped, so both values stay reachable while the loop body runs
    // script code.
    Pin p1(st, env), p2(st, binding);
    stack_drop_frame(st);
    // One local directory serves the whole walk, not one for each element. If it cannot be made
    // the walk still runs, without that frame.
    mox_dir_t *local = mox_dir_new();
    if (local)
        stack_push_walk_frame(st, &local->hdr);
    Walk w{st, binding, kind, while_form};
    // A closure without an environment leaves `d` null: the body does not run, and the while forms
    // answer true.
    if (d && d->forall)
        d->forall(d, walk_visit, &w);
    if (!while_form)
        return &mox_null;
    return w.stopped ? mox_false_value : mox_true;
}

mox_value_t *b_for(mox_value_t *self, mox_state_t *st) { return loop_common(self, st, Loop::For, false); }
mox_value_t *b_forwhile(mox_value_t *self, mox_state_t *st) { return loop_common(self, st, Loop::For, true); }
mox_value_t *b_forall(mox_value_t *self, mox_state_t *st) { return loop_common(self, st, Loop::ForAll, false); }
mox_value_t *b_forallwhile(mox_value_t *self, mox_state_t *st) { return loop_common(self, st, Loop::ForAll, true); }

// ---------------------------------------------------------------------------------------
// domain, range, len

struct Collect {
    mox_state_t *st;
    mox_dir_t *vec;
    int64_t i;
    bool keys;
};

// A cell that cannot be stored ends the walk, and collect_common then returns the shorter vector.
int collect_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *c = static_cast<Collect *>(user);
    poll_signals(c->st);
    return set_at(c->vec, c->i, c->keys ? key : value) ? 0 : 1;
}

mox_value_t *collect_common(mox_value_t *self, mox_state_t *st, bool keys)
{
    mox_value_t *env = mox_arg(st, 1);
    mox_dir_t *d = nullptr;
    if (!env_arg(env, &d))
        return syntax(st, self);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    // Walking a dynenv runs script code, so the vector must be reachable before the walk starts
    // and not just when it is returned.
    Pin pin(st, &vec->hdr);
    Collect c{st, vec, 0, keys};
    if (d && d->forall)
        d->forall(d, collect_visit, &c);
    return &vec->hdr;
}

mox_value_t *b_domain(mox_value_t *self, mox_state_t *st) { return collect_common(self, st, true); }
mox_value_t *b_range(mox_value_t *self, mox_state_t *st) { return collect_common(self, st, false); }

// Takes strings as well as environments, so it tests the types itself instead of calling env_arg,
// which would print the wrong-type line for a string.
mox_value_t *b_len(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    const char *t;
    size_t n;
    if (str_arg(v, &t, &n))
        return mox_or_null(mox_int_new(static_cast<int64_t>(n)));
    mox_dir_t *d = nullptr;
    // `d` stays null for a closure without an environment, which therefore has length 0.
    if (is_dir(v) || is_closure(v)) {
        mox_env_of(v, &d);
        return mox_or_null(mox_int_new(d ? mox_dir_count(d) : 0));
    }
    return syntax(st, self);
}

// ---------------------------------------------------------------------------------------
// Sorts: an index permutation sorted with a merge sort, which stays inside the array
// whatever a script comparison answers (an inconsistent order gives some order, never a
// read outside it) and unwinds cleanly when the comparison throws.

struct Entries {
    mox_state_t *st;
    mox_dir_t *keys, *values;  // pins of what the C++ arrays below point at
    std::vector<mox_value_t *> key, value;
};

// The two vectors are filled before the arrays, at the same index, so a pointer enters the arrays
// only once its value is held by a pinned vector. The arrays may hold a null pointer where the
// vectors hold the null value; later uses go through or_null where script code sees them.
int entries_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *e = static_cast<Entries *>(user);
    poll_signals(e->st);
    int n = static_cast<int>(e->key.size());
    if (!mox_dir_set_index(e->keys, n, or_null(key)) || !mox_dir_set_index(e->values, n, or_null(value)))
        return 1;
    e->key.push_back(key);
    e->value.push_back(value);
    return 0;
}

// Gathers the entries first and sorts afterwards, so the comparison closure does not run while the
// directory is being walked. The result lists names in each variant; `names` only selects what is
// compared, and `by` who compares.
mox_value_t *sort_common(mox_value_t *self, mox_state_t *st, bool by, bool names)
{
    mox_value_t *cmpfn = by ? mox_arg(st, 1) : nullptr;
    mox_value_t *env = mox_arg(st, by ? 2 : 1);
    if (by && !is_closure(cmpfn))
        return syntax(st, self);
    mox_dir_t *d = nullptr;
    if (!env_arg(env, &d))
        return syntax(st, self);
    stack_drop_frame(st);
    Pin p1(st, env), p2(st, cmpfn);
    Entries e{st, mox_vector_new(), mox_vector_new(), {}, {}};
    if (!e.keys || !e.values)
        return &mox_null;
    Pin p3(st, &e.keys->hdr), p4(st, &e.values->hdr);
    if (d && d->forall)
        d->forall(d, entries_visit, &e);
    std::vector<mox_value_t *> &items = names ? e.key : e.value;
    size_t n = items.size();
    // Only positions are sorted, while `key` and `value` stay where they are, so a name can still
    // be found from its value's position.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    // The script's closure receives the left item and then the right one, and a negative integer
    // means left comes first. Any other answer, such as 0, a non-integer or a failed binding,
    // counts as not less.
    auto less = [&](size_t a, size_t b) {
        mox_value_t *va = items[a], *vb = items[b];
        if (!by)
            return mox_compare_ref(&va, &vb) < 0;
        poll_signals(st);
        mox_value_t *c = mox::raw_closure_bind(cmpfn, or_null(va), st, false);
        c = c ? mox::raw_closure_bind(c, or_null(vb), st, false) : nullptr;
        mox_value_t *r = c ? mox::raw_execute(c, st) : nullptr;
        return is_int(r) && int_of(r) < 0;
    };
    // Items that compare equal keep the order in which the walk delivered them.
    std::stable_sort(order.begin(), order.end(), less);
    mox_dir_t *out = mox_vector_new();
    if (!out)
        return &mox_null;
    // For a=3, b=1 sorted by value, `order` becomes 1, 0 and the result is the vector b, a.
    for (size_t i = 0; i < n; ++i)
        mox_dir_set_index(out, static_cast<int>(i), or_null(e.key[order[i]]));
    return &out->hdr;
}

mox_value_t *b_sort(mox_value_t *self, mox_state_t *st) { return sort_common(self, st, false, false); }
mox_value_t *b_sortdom(mox_value_t *self, mox_state_t *st) { return sort_common(self, st, false, true); }
mox_value_t *b_sortby(mox_value_t *self, mox_state_t *st) { return sort_common(self, st, true, false); }
mox_value_t *b_sortdomby(mox_value_t *self, mox_state_t *st) { return sort_common(self, st, true, true); }

// ---------------------------------------------------------------------------------------
// select, zip, envjoin, new, lock

struct Select {
    mox_state_t *st;
    mox_value_t *binding;
    mox_dir_t *out = nullptr;
    Pin *pin = nullptr;
};

// Keeps an entry only when the binding answers the true value itself; another value drops it
// without ending the walk.
int select_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *s = static_cast<Select *>(user);
    poll_signals(s->st);
    if (run_entry(s->st, s->binding, key, value) != mox_true)
        return 0;
    // The directory is made at the first hit because its kind depends on that entry's name: an int
    // name gives a vector, another name a plain directory. With no hit there is none, and b_select
    // gives the null value.
    if (!s->out) {
        s->out = dir_for_key(key);
        if (!s->out)
            return 1;
        // On the heap because the pin has to outlive this call and cover the rest of the walk;
        // b_select deletes it.
        s->pin = new Pin(s->st, &s->out->hdr);
    }
    // The entry keeps its own name: a hit at index 3 is stored under 3, not under the next free
    // index.
    mox_dir_set_value(s->out, key, or_null(value));
    return 0;
}

mox_value_t *b_select(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *binding = mox_arg(st, 1), *env = mox_arg(st, 2);
    if (!is_closure(binding) && !mox_is_type(binding, &mox_type_code))
        return syntax(st, self);
    mox_dir_t *d = nullptr;
    if (!env_arg(env, &d))
        return syntax(st, self);
    Pin p1(st, binding), p2(st, env);
    Select s{st, binding};
    // Declared after p1 and p2, so it is destroyed before them and the pins come off in reverse
    // order, as Pin requires. Being a destructor, it also runs when script code throws out of the
    // walk.
    struct Release {
        Select &s;
        ~Release() { delete s.pin; }
    } release{s};
    if (d && d->forall)
        d->forall(d, select_visit, &s);
    return s.out ? &s.out->hdr : &mox_null;
}

struct Zip {
    mox_state_t *st;
    mox_dir_t *out = nullptr;
    mox_dir_t *range = nullptr;
    mox_value_t *value;
    int count = 0;
    int64_t i = 0;
};

// The new names are the values of the first argument, not its keys, which are ignored.
int zip_visit(mox_dir_t *, mox_value_t *, mox_value_t *name, void *user)
{
    auto *z = static_cast<Zip *>(user);
    poll_signals(z->st);
    // A null name is skipped before `i` moves, so it uses up no value: names a, null, c with the
    // range 1, 2 give a=1, c=2.
    if (!name || name == &mox_null)
        return 0;
    if (!z->out && !(z->out = dir_for_key(name)))
        return 1;
    mox_value_t *v = z->value;
    // Values are reused in turn when there are more names than values: names a, b, c with the
    // range 1, 2 give c index 2 % 2 = 0, so c=1. A range that is not a directory goes to each name
    // unchanged.
    if (z->range) {
        v = mox_dir_get_index(z->range, static_cast<int>(z->i % z->count));
        ++z->i;
    }
    mox_dir_set_value(z->out, name, or_null(v));
    return 0;
}

mox_value_t *b_zip(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *dom = mox_arg(st, 1), *range = mox_arg(st, 2);
    mox_dir_t *d = nullptr;
    if (!env_arg(dom, &d) || !range)
        return syntax(st, self);
    Zip z{st};
    z.value = range;
    // Only a directory is spread over the names; a closure given as range is treated as a single
    // value.
    if (is_dir(range)) {
        z.range = as_dir(range);
        z.count = mox_dir_count(z.range);
        // An empty range is refused here because zip_visit divides by the count.
        if (z.count <= 0)
            return syntax(st, self);
    }
    if (d && d->forall)
        d->forall(d, zip_visit, &z);
    return z.out ? &z.out->hdr : &mox_null;
}

mox_value_t *b_envjoin(mox_value_t *self, mox_state_t *st)
{
    mox_dir_t *a = nullptr, *b = nullptr;
    if (!env_arg(mox_arg(st, 1), &a) || !env_arg(mox_arg(st, 2), &b))
        return syntax(st, self);
    // A closure without an environment passes env_arg but leaves nothing to join, so the result is
    // the null value without a report.
    if (!a || !b)
        return &mox_null;
    mox_dir_t *p = mox_pairdir_new(a, b);
    return p ? &p->hdr : &mox_null;
}

struct Copy {
    mox_state_t *st;
    mox_dir_t *out;
};

// Copies one level: a directory found as a value is stored as it is, without a walk into it.
int copy_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *c = static_cast<Copy *>(user);
    poll_signals(c->st);
    mox_dir_set_value(c->out, key, or_null(value));
    return 0;
}

// Walks twice: once up to the first name, to choose between a vector and a plain directory, and
// once to copy. An empty source gives a plain directory, whatever its own kind was.
mox_dir_t *copy_dir(mox_state_t *st, mox_dir_t *d)
{
    mox_value_t *first = nullptr;
    if (d && d->forall)
        d->forall(d, first_key_visit, &first);
    mox_dir_t *out = first ? dir_for_key(first) : mox_dir_new();
    if (!out)
        return nullptr;
    Pin pin(st, &out->hdr);
    Copy c{st, out};
    // A first name was found only if `d` and its forall exist, so neither is tested again.
    if (first)
        d->forall(d, copy_visit, &c);
    // The lock is carried over last, because the copy must still accept new names while it is
    // being filled.
    if (d && mox_dir_is_locked(d))
        mox_dir_set_add(out, nullptr);
    return out;
}

mox_value_t *b_new(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *env = mox_arg(st, 1);
    mox_dir_t *d = nullptr;
    if (!env_arg(env, &d))
        return syntax(st, self);
    Pin pin(st, env);
    mox_dir_t *copy = copy_dir(st, d);
    if (!copy)
        return &mox_null;
    if (is_closure(env)) {
        // The copy stands for the closure's environment; its unbound names stay.
        auto *c = reinterpret_cast<mox_closure_t *>(env);
        mox_value_t *frame = &copy->hdr;
        // The copy becomes the only frame, while the old closure supplies the unbound names and
        // its primed flag, so the new one can be bound further just as the old one could.
        return mox_or_null(closure_make(c->code, &frame, 1, env, c->primed));
    }
    return &copy->hdr;
}

// Acts on the directory itself, not on a copy, by taking away its add routine. For a closure that
// is its environment; without one nothing happens.
mox_value_t *b_lock(mox_value_t *self, mox_state_t *st)
{
    mox_dir_t *d = nullptr;
    if (!env_arg(mox_arg(st, 1), &d))
        return syntax(st, self);
    if (d)
        mox_dir_set_add(d, nullptr);
    return &mox_null;
}

// ---------------------------------------------------------------------------------------
// The environment stack: each `enter` or `restrict` pushes a directory on the caller's
// frames and records {directory, restricting} on the state's entered list.

mox_value_t *enter_common(mox_value_t *self, mox_state_t *st, bool restricting)
{
    // Stricter than the other built-ins: a closure without an environment is a syntax error here,
    // since there would be no directory to push.
    mox_dir_t *d = nullptr;
    if (!env_arg(mox_arg(st, 1), &d) || !d)
        return syntax(st, self);
    // The record is finished before the stack or the directory changes, so a failure here leaves
    // both as they were.
    mox_dir_t *rec = mox_vector_new();
    // Cell 1 is true only if this call is the one that sets the restriction. Restricting the same
    // directory twice records true and then false, so the first leave keeps it restricted and the
    // second lifts it.
    if (!rec || !mox_dir_set_index(rec, 0, &d->hdr) ||
        !mox_dir_set_index(rec, 1, restricting && !d->restricted ? mox_true : mox_false_value))
        return &mox_null;
    // The built-in's own frame goes first, so that the directory lands directly on the caller's
    // frames.
    stack_drop_frame(st);
    if (restricting) {
        d->restricted = 1;
        // The epoch moves on wherever `restricted` is written, here and in leave_common; a new
        // place that writes the flag must do the same.
        ++binding_epoch;
    }
    stack_push_frame(st, &d->hdr, 0);
    mox_list_push(&st->entered, &rec->hdr);
    stack_keep_frames(st);
    return &mox_null;
}

mox_value_t *b_enter(mox_value_t *self, mox_state_t *st) { return enter_common(self, st, false); }
mox_value_t *b_restrict(mox_value_t *self, mox_state_t *st) { return enter_common(self, st, true); }

// Undoes the latest enter_common: checks the match, drops the frame, pops the record and lifts the
// restriction if that call had set it.
mox_value_t *leave_common(mox_state_t *st, bool give)
{
    stack_drop_frame(st);
    mox_value_t *rec = st->entered;
    mox_value_t *d = rec && is_dir(rec) ? mox_dir_get_index(as_dir(rec), 0) : nullptr;
    // The innermost frame must be the directory recorded last. An empty list, or another frame on
    // top, is reported and leaves the entered list untouched.
    if (!d || stack_innermost(st) != d) {
        mox_report_count(st, "unmatched leave and enter calls - not leaving\n");
        return &mox_null;
    }
    // The first drop removed the built-in's own frame; this one removes the entered directory.
    stack_drop_frame(st);
    mox_list_pop(&st->entered);
    if (mox_dir_get_index(as_dir(rec), 1) == mox_true) {
        as_dir(d)->restricted = 0;
        ++binding_epoch;
    }
    stack_keep_frames(st);
    return give ? d : &mox_null;
}

mox_value_t *b_leave(mox_value_t *, mox_state_t *st) { return leave_common(st, false); }
mox_value_t *b_leaving(mox_value_t *, mox_state_t *st) { return leave_common(st, true); }

// ---------------------------------------------------------------------------------------
// dynenv: a directory whose operations run script closures.

struct DynEnv {
    // Must stay the first member: as_dyn turns a pointer to this directory into a pointer to the
    // whole DynEnv.
    mox_dir_t d;
    // Directory operations receive no state, so the one that runs the closures is kept here.
    mox_state_t *st;
    mox_value_t *getall, *count, *set, *get;
};

DynEnv *as_dyn(mox_dir_t *d) { return reinterpret_cast<DynEnv *>(d); }

// Packs a call into one object, because run_dir_operation hands its callback a single pointer.
struct DynCall {
    DynEnv *e;
    mox_value_t *fn, *a, *b;
};

// Null arguments are left out, so one routine serves `getall` and `count` with none, `get` with a
// name, and `set` with a name and a value.
mox_value_t *dyn_call(void *data)
{
    auto *call = static_cast<DynCall *>(data);
    mox_state_t *st = call->e->st;
    mox_value_t *c = call->fn;
    if (c && call->a)
        c = mox::raw_closure_bind(c, call->a, st, false);
    if (c && call->b)
        c = mox::raw_closure_bind(c, call->b, st, false);
    return c ? mox::raw_execute(c, st) : nullptr;
}

mox_value_t *dyn_run(DynEnv *e, mox_value_t *fn, mox_value_t *a, mox_value_t *b)
{
    DynCall call{e, fn, a, b};
    return mox::run_dir_operation(e->st, dyn_call, &call);
}

// Runs the `getall` script anew on each call, so its result can differ between two operations. The
// script may answer with a directory or with a closure standing for one; other answers give null.
mox_dir_t *dyn_all(DynEnv *e)
{
    mox_value_t *all = dyn_run(e, e->getall, nullptr, nullptr);
    mox_dir_t *d = nullptr;
    return all && mox_env_of(all, &d) ? d : nullptr;
}

// A name handed to script code must outlive the lookup: lookups pass names that live in
// the caller's C stack frame, and a script may keep or return what it is given.
mox_value_t *durable_key(mox_value_t *key)
{
    // Names already on the heap pass unchanged. Ints and strings are made anew there, and other
    // kinds are handed on as they are.
    if (!key || key->on_heap)
        return key;
    const char *t;
    size_t n;
    if (is_int(key))
        return mox_int_new(int_of(key));
    if (is_str(key) && mox_string_text(key, &t, &n))
        return mox_string_new(t, n);
    return key;
}

// Without a `get` closure the name is looked up in what `getall` returns. That lookup takes the
// name as it came, since no script of this directory receives it.
mox_value_t *dyn_get(mox_dir_t *d, mox_value_t *key)
{
    DynEnv *e = as_dyn(d);
    if (e->get)
        return dyn_run(e, e->get, durable_key(key), nullptr);
    mox_dir_t *all = dyn_all(e);
    return all && all->get ? all->get(all, key) : nullptr;
}

bool dyn_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    DynEnv *e = as_dyn(d);
    // The entry counts as stored only when the script answers the true value itself.
    return e->set && dyn_run(e, e->set, durable_key(key), value) == mox_true;
}

struct DynWalk {
    mox_dir_t *self;
    mox_visit_fn visit;
    void *user;
};

int dyn_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<DynWalk *>(user);
    // The visitor is told it is walking the dynenv, not the directory that `getall` happened to
    // return.
    return w->visit(w->self, key, value, w->user);
}

int dyn_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    DynEnv *e = as_dyn(d);
    mox_dir_t *all = dyn_all(e);
    if (!all || !all->forall)
        return 0;
    // `getall` may have built this directory just for the walk, so the pin keeps it alive while
    // the visitor runs script code.
    Pin pin(e->st, &all->hdr);
    DynWalk w{d, visit, user};
    return all->forall(all, dyn_visit, &w);
}

int dyn_count(mox_dir_t *d)
{
    DynEnv *e = as_dyn(d);
    if (!e->count)
        return mox_dir_count_through_forall(d);
    mox_value_t *r = dyn_run(e, e->count, nullptr, nullptr);
    // The script's answer has to fit a non-negative int: -1, 3000000000 or a string each count as
    // 0.
    return is_int(r) && int_of(r) >= 0 && int_of(r) <= INT32_MAX ? static_cast<int>(int_of(r)) : 0;
}

// Keeps the four script values alive as long as the directory is; a further value member would
// have to be marked here too.
void dyn_mark(mox_value_t *v, uint32_t epoch)
{
    DynEnv *e = as_dyn(as_dir(v));
    mox_mark(e->getall, epoch);
    mox_mark(e->count, epoch);
    mox_mark(e->set, epoch);
    mox_mark(e->get, epoch);
}

// Tells whether a value can serve as an operation that takes `unbound` arguments. An optional one
// may be absent or null; for `get`, which needs one, a closure with two open arguments is refused.
bool shaped(mox_value_t *v, int unbound, bool optional)
{
    if (optional && (!v || v == &mox_null))
        return true;
    if (unbound == 0 && mox_is_type(v, &mox_type_code))
        return true;  // code runs as a closure with nothing to bind
    return is_closure(v) && mox_closure_unbound(v) == unbound;
}

// Checks the arguments in the order get, set, count, getall, and reports only the first that does
// not fit. `getall` alone is required, as the others have fallbacks or may be absent.
mox_value_t *b_dynenv(mox_value_t *, mox_state_t *st)
{
    mox_value_t *getall = mox_arg(st, 1), *count = mox_arg(st, 2), *set = mox_arg(st, 3), *get = mox_arg(st, 4);
    static const char *const pre = "dynenv - ";
    if (!shaped(get, 1, true)) {
        mox_report_count(st, "%s'get' is not a closure with one unbound variable\n", pre);
        return &mox_null;
    }
    if (!shaped(set, 2, true)) {
        mox_report_count(st, "%s'set' is not a closure with two unbound variables\n", pre);
        return &mox_null;
    }
    if (!shaped(count, 0, true)) {
        mox_report_count(st, "%s'count' is not a closure with no unbound variables\n", pre);
        return &mox_null;
    }
    if (!shaped(getall, 0, false)) {
        mox_report_count(st, "%s'getall' is not a closure with no unbound variables\n", pre);
        return &mox_null;
    }
    // The operations test their closures against a null pointer, so the script's null value has to
    // be turned into one.
    auto none = [](mox_value_t *v) { return v == &mox_null ? nullptr : v; };
    // Code runs later from inside directory operations: it keeps the context it was
    // given in, as a closure made with ':' would.
    stack_drop_frame(st);
    mox_value_t *view = stack_view(st);
    // Wraps plain code in a closure over the current view and passes other values through. Only
    // `getall` and `count` need it, since `shaped` admits code just where no argument is bound.
    auto capture = [&](mox_value_t *v) {
        return v && mox_is_type(v, &mox_type_code) ? closure_make(v, &view, 1, nullptr, 0) : v;
    };
    getall = capture(getall);
    count = capture(count);
    mox_dir_t *d = mox_dynenv_new(st, getall, none(count), none(set), none(get));
    return d ? &d->hdr : &mox_null;
}

// ---------------------------------------------------------------------------------------
// intseq, rndseq

mox_value_t *b_intseq(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *a = mox_arg(st, 1), *b = mox_arg(st, 2), *c = mox_arg(st, 3);
    for (mox_value_t *v : {a, b, c})
        if (!is_int(v) && !is_nul(v))
            return syntax(st, self);
    constexpr int64_t kLast = 134217727;  // 0x7ffffff
    // A null start means 1; the step and the end depend on which of the other two are given.
    int64_t first = is_nul(a) ? 1 : int_of(a), inc, last;
    if (is_nul(b)) {
        if (is_nul(c)) {
            last = kLast;
            inc = 1;
        } else {
            last = int_of(c);
            // Without a step the direction follows the bounds: 5 to 2 counts by -1, 2 to 5 by 1,
            // and 3 to 3 gets step 0.
            inc = last < first ? -1 : last > first ? 1 : 0;
        }
    } else {
        inc = int_of(b);
        // With a step but no end, the sign picks the limit: start 10 with step -2 runs towards
        // -134217727, while step 0 ends at 10 itself.
        last = !is_nul(c) ? int_of(c) : inc == 0 ? first : inc < 0 ? -kLast : kLast;
    }
    mox_dir_t *r = mox_range_new(first, inc, last);
    return r ? &r->hdr : &mox_null;
}

// Gives the numbers 0 to n-1 in shuffled order. The order is built in a plain array and copied
// into the script's vector at the end.
mox_value_t *b_rndseq(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *nv = mox_arg(st, 1);
    if (!is_int(nv))
        return syntax(st, self);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    int64_t n = int_of(nv);
    // Zero and negative lengths give an empty vector, without an error.
    if (n <= 0)
        return &vec->hdr;
    constexpr int64_t kMax = int64_t{1} << 27;  // the longest vector
    // Tested before the array is made: at the limit it already takes 8 * 2^27 bytes, which is 1
    // GiB.
    if (n > kMax) {
        mox_report_count(st, "can't allocate a vector of %lld elements\n", static_cast<long long>(n));
        return &mox_null;
    }
    Pin pin(st, &vec->hdr);
    std::vector<int64_t> a(static_cast<size_t>(n), 0);
    const float scale = 1.0f / 2147483648.0f;  // 2^-31
    for (int64_t i = 0; i < n; ++i) {
        // Polls once every 65536 steps, the first included, so that a long shuffle can still be
        // interrupted.
        if ((i & 0xffff) == 0)
            poll_signals(st);
        // The scale turns rand() into a fraction: if it returns 1073741824, that is 0.5, and i = 5
        // gives f = 2.5 and j = 2.
        float f = static_cast<float>(i) * static_cast<float>(rand()) * scale;
        int64_t j = static_cast<int64_t>(f);
        if (j > i)
            j = i;  // single precision can round up past i
        if (j < 0)
            j = 0;
        // Puts i at position j and moves the number found there to the new end, so a[0..i] holds 0
        // to i once each. From 1, 0 with i = 2 and j = 1 the array becomes 1, 2, 0.
        a[static_cast<size_t>(i)] = a[static_cast<size_t>(j)];
        a[static_cast<size_t>(j)] = i;
    }
    for (int64_t i = n - 1; i >= 0; --i)  // the last index first: one allocation of the cells
        if (!mox_dir_set_index(vec, static_cast<int>(i), mox_small_int(a[static_cast<size_t>(i)])))
            return &mox_null;
    return &vec->hdr;
}

// ---------------------------------------------------------------------------------------
// type

mox_value_t *b_type(const char **c, mox_value_t *, mox_state_t *st)
{
    while (**c == ' ' || **c == '\t')
        ++*c;
    std::string name = *c;
    *c += name.size();
    // Trimmed only after the cursor has moved by the full length, so trailing blanks are consumed
    // with the line although they are not part of the name.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
        name.pop_back();
    mox_value_t *types = mox_dir_get(st->root, "basetype");
    if (!is_dir(types)) {
        fprintf(stderr, "%s: value has wrong type - type is %s, expected directory or closure\n", mox_codeid(),
                types ? mox_type_name(types) : "<NoValue>");
        mox_report_count(st, "can't locate types directory '%s'\n", "basetype");
        return &mox_null;
    }
    // An unknown name gives the null value, without a report.
    return or_null(mox_dir_get(as_dir(types), name.c_str()));
}

}  // namespace

// Also callable without b_dynenv: it checks only the state and `getall`, and expects null pointers
// for the operations that are absent.
extern "C" mox_dir_t *mox_dynenv_new(mox_state_t *st, mox_value_t *getall, mox_value_t *count, mox_value_t *set,
                                     mox_value_t *get)
{
    if (!st || !(is_closure(getall) || mox_is_type(getall, &mox_type_code)))
        return nullptr;
    // Set before the allocation, so a directory of this type does not exist without its mark
    // routine. Repeated calls write the same value.
    mox_type_dir_dynenv.mark_fn = dyn_mark;
    auto *e = alloc<DynEnv>(&mox_type_dir_dynenv);
    if (!e)
        return nullptr;
    // Without a `set` closure there is no add routine, which is the same state that b_lock puts a
    // directory in.
    e->d.add = set ? dyn_add : nullptr;
    // These three are installed whatever was passed, since each can work from `getall` alone.
    e->d.get = dyn_get;
    e->d.forall = dyn_forall;
    e->d.count = dyn_count;
    e->st = st;
    e->getall = getall;
    e->count = count;
    e->set = set;
    e->get = get;
    return &e->d;
}

// Adds to the directory that b_type reads, so the type can be looked up by name from then on.
// False when the state or type is null, or `basetype` is not a directory.
extern "C" bool mox_basetype_add(mox_state_t *st, mox_type_t *type)
{
    mox_value_t *types = st ? mox_dir_get(st->root, "basetype") : nullptr;
    if (!is_dir(types) || !type)
        return false;
    // Types without a name share this one entry.
    const char *name = type->name ? type->name : "<BAD type>";
    return mox_dir_set(as_dir(types), name, &type->hdr);
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::b_for = ::b_for;
// A const at namespace scope is private to its file by default; the extern declaration in
// bi_bodies.h is what makes these visible to the catalogue.
const mox_fn_cb mox::body::b_forall = ::b_forall;
const mox_fn_cb mox::body::b_forwhile = ::b_forwhile;
const mox_fn_cb mox::body::b_forallwhile = ::b_forallwhile;
const mox_fn_cb mox::body::b_new = ::b_new;
const mox_fn_cb mox::body::b_lock = ::b_lock;
const mox_fn_cb mox::body::b_enter = ::b_enter;
const mox_fn_cb mox::body::b_restrict = ::b_restrict;
const mox_fn_cb mox::body::b_leave = ::b_leave;
const mox_fn_cb mox::body::b_leaving = ::b_leaving;
const mox_fn_cb mox::body::b_domain = ::b_domain;
const mox_fn_cb mox::body::b_range = ::b_range;
const mox_fn_cb mox::body::b_dynenv = ::b_dynenv;
const mox_fn_cb mox::body::b_envjoin = ::b_envjoin;
const mox_fn_cb mox::body::b_zip = ::b_zip;
const mox_fn_cb mox::body::b_sort = ::b_sort;
const mox_fn_cb mox::body::b_sortdom = ::b_sortdom;
const mox_fn_cb mox::body::b_sortby = ::b_sortby;
const mox_fn_cb mox::body::b_sortdomby = ::b_sortdomby;
const mox_fn_cb mox::body::b_select = ::b_select;
const mox_fn_cb mox::body::b_intseq = ::b_intseq;
const mox_fn_cb mox::body::b_rndseq = ::b_rndseq;
const mox_fn_cb mox::body::b_len = ::b_len;
const mox_cmd_cb mox::body::b_type = ::b_type;

// eval.cpp - the interpreter core: environments and the invocation stack, closures and
// binding, the evaluator that reads and evaluates in one pass (primaries, terms, index
// paths, applications, string joins, `$` expansion), execution and command dispatch,
// exceptions, error reports, registration and the state. Evaluation never builds a tree;
// what the readers find in a code body is kept per body text and replayed on later runs
// (kept_reading.cpp, memo.cpp).
#include "mox/frames.h"
#include "mox/kept_reading.h"
#include "mox/mox_internal.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <unordered_map>
#include <algorithm>
#include <array>

using namespace mox;

namespace {

// ---------------------------------------------------------------------------------------
// Frames and environments (their layout: frames.h).

mox_type_t type_frame;

void frame_mark(mox_value_t *v, uint32_t epoch)
{
    auto *f = reinterpret_cast<Frame *>(v);
    mox_mark(f->item, epoch);
    if (f->next)
        mox_mark(&f->next->hdr, epoch);
}

Frame *frame_new(mox_value_t *item, Frame *next, uint8_t barrier)
{
    auto *f = alloc<Frame>(&type_frame);
    if (!f)
        return nullptr;
    f->item = item;
    f->next = next;
    f->barrier = barrier;
    return f;
}

}  // namespace

mox_value_t *mox::env_get(mox_dir_t *d, mox_value_t *key)
{
    for (Frame *f = as_env(d)->frames; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (fd->get)
            if (mox_value_t *v = fd->get(fd, key))
                return v;
        if (f->barrier || fd->restricted)
            break;
    }
    return nullptr;
}

bool mox::env_get_plain(mox_dir_t *d, mox_value_t *key, mox_value_t **out)
{
    return frames_get_plain(as_env(d)->frames, key, out);
}

bool mox::frames_get_plain(Frame *f, mox_value_t *key, mox_value_t **out)
{
    for (; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (fd->get) {
            mox_value_t *v;
            if (dir_is_plain(fd))
                v = fd->get(fd, key);
            else if (is_env(f->item) && fd->get == env_get) {
                if (!env_get_plain(fd, key, &v))
                    return false;
            } else {
                return false;
            }
            if (v) {
                *out = v;
                return true;
            }
        }
        if (f->barrier || fd->restricted)
            break;
    }
    *out = nullptr;
    return true;
}

mox_value_t **mox::env_slot(mox_dir_t *d, mox_value_t *key)
{
    Frame *f = as_env(d)->frames;
    // The innermost frame is always searched, and so is the frame beneath a joining one.
    for (bool always = true; f; always = f->joins, f = f->next) {
        if (!always && f->barrier)
            break;
        mox_dir_t *fd = as_dir(f->item);
        if (fd->slot)
            if (mox_value_t **cell = fd->slot(fd, key))
                return cell;
        if (fd->restricted)
            break;
    }
    return nullptr;
}

namespace {

bool env_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    Env *e = as_env(d);
    if (!e->frames) {
        mox_dir_t *nd = mox_dir_new();
        if (!nd || !(e->frames = frame_new(&nd->hdr, nullptr, 0)))
            return false;
    }
    mox_dir_t *fd = as_dir(e->frames->item);
    return mox_dir_set_value(fd, key, value);
}

struct EnvWalk {
    mox_dir_t *env;
    mox_visit_fn visit;
    void *user;
};

int env_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<EnvWalk *>(user);
    if (env_get(w->env, key) != value)
        return 0;  // shadowed by an inner frame
    return w->visit(w->env, key, value, w->user);
}

int env_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    EnvWalk w{d, visit, user};
    for (Frame *f = as_env(d)->frames; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (fd->forall)
            if (int r = fd->forall(fd, env_visit, &w))
                return r;
        if (f->barrier || fd->restricted)
            break;
    }
    return 0;
}

void env_mark(mox_value_t *v, uint32_t epoch)
{
    Env *e = as_env(as_dir(v));
    if (e->frames)
        mox_mark(&e->frames->hdr, epoch);
    if (e->unbound)
        mox_mark(&e->unbound->hdr, epoch);
}

Env *env_new(mox_type_t *kind, Frame *frames, Frame *unbound)
{
    auto *e = alloc<Env>(kind);
    if (!e)
        return nullptr;
    e->d.add = env_add;
    e->d.slot = env_slot;
    e->d.get = env_get;
    e->d.forall = env_forall;
    e->d.count = mox_dir_count_through_forall;
    e->frames = frames;
    e->unbound = unbound;
    return e;
}

}  // namespace

bool mox::is_env(mox_value_t *v)
{
    return v && (v->type == &mox_type_dir_invocation || v->type == &mox_type_dir_envstack);
}

namespace {

int print_env_kind(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    return mox_print_env(s, env, as_dir(v), 0, quoted, nullptr);
}

// ---------------------------------------------------------------------------------------
// State

mox_state_t *g_signal_state;
volatile sig_atomic_t g_signal;
bool g_ctrl_c;
int g_interactive_loops;  // interactive command loops now running

struct Abandon {};  // nesting too deep: ends the running top-level line

// Collections while code runs (see collect_point): allowed inside loops that collect.
std::vector<mox_value_t *> g_held;
int g_collecting_loops;
// The next collection comes once the heap has grown by half the live count, and by at
// least kCollectStep values: a small live set is collected often, so that dropped values
// are reused while their storage is still in the cache, and a large one leaves at most
// half its size again in garbage, so the resident size stays near the live size.
constexpr size_t kCollectStep = size_t{1} << 12;
size_t g_collect_at = 0;  // the first point collects, and sets the first bound

struct Thrown {
    mox_value_t *value;
};

void state_mark(mox_value_t *v, uint32_t epoch)
{
    auto *st = reinterpret_cast<mox_state_t *>(v);
    mox_mark(mox_dir_value(st->stack), epoch);
    for (mox_value_t *e = st->entered; e; e = e->chain)
        mox_mark(e, epoch);
    mox_mark(mox_dir_value(st->root), epoch);
    mox_mark(mox_dir_value(st->optable), epoch);
    mox_mark(mox_dir_value(st->kept), epoch);
    mox_mark(st->thrown, epoch);
    mox_mark(st->line_value, epoch);
    gc_mark_pinned(epoch);
}

int print_state(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!is_type_fast(v, &mox_type_coroutine))
        return 0;
    auto *st = reinterpret_cast<mox_state_t *>(v);
    mox_source_t *top = st->reader.input;
    return mox_sink_printf(s, "$coroutine.{in=%s:%d}", mox_source_name(top), top ? mox_source_line(top) : -1);
}

void push_frame(mox_state_t *st, mox_value_t *dir, uint8_t barrier)
{
    Frame *f = frame_new(dir, stack_of(st)->frames, barrier);
    if (f)
        stack_of(st)->frames = f;
}

// Removes the built-in's own invocation frame so code it runs sees the caller's names.
void drop_own_frame(mox_state_t *st)
{
    Env *s = stack_of(st);
    if (s->frames && s->frames->next)
        s->frames = s->frames->next;
}

// Restores the invocation stack on every way out of a scope.
// A built-in that changes its caller's frames on purpose (`enter`, `leave`) asks the
// guard of its own call to leave them as they are.
bool g_keep_frames;

struct StackGuard {
    mox_state_t *st;
    Frame *saved;
    explicit StackGuard(mox_state_t *s) : st(s), saved(stack_of(s)->frames) {}
    ~StackGuard()
    {
        if (g_keep_frames)
            g_keep_frames = false;
        else
            stack_of(st)->frames = saved;
    }
};

// ---------------------------------------------------------------------------------------
// The remaining C stack: deep recursion ends the line instead of the process.

// The guard keeps a margin free for the C code that runs between two checks (built-ins,
// formatting, the library): a quarter of the thread's stack, at least 24 KiB and at most
// 256 KiB, so a small stack gives a smaller depth rather than no room at all. The limit is
// the address below which the check fires, taken per thread from its own stack.
// Initial-exec: read straight from the thread block, no lookup call on every check.
thread_local char *g_stack_limit __attribute__((tls_model("initial-exec"))) = nullptr;

constexpr size_t kMarginLeast = 24 * 1024, kMarginMost = 256 * 1024;

__attribute__((noinline)) char *stack_limit()
{
    char *low = nullptr;
    size_t size = 0;
    thread_stack(&low, &size);
    if (!low || !size)
        return nullptr;
    size_t margin = std::clamp(size / 4, kMarginLeast, kMarginMost);
    g_stack_limit = low + std::min(margin, size);
    return g_stack_limit;
}

[[noreturn]] __attribute__((noinline)) void too_deep(mox_state_t *st)
{
    if (st->unwind)
        resume_unwinding(st);
    mox_report_count(st, "nesting too deep - execution abandoned\n");
    throw Abandon{};
}

inline void check_stack(mox_state_t *st)
{
    char *limit = g_stack_limit;
    if (__builtin_expect(!limit, 0) && !(limit = stack_limit()))
        limit = nullptr;
    char here;
    if (__builtin_expect(MOX_STACK_HERE(here) < limit || st->unwind, 0))
        too_deep(st);
}

// ---------------------------------------------------------------------------------------
// Small text helpers

bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_name_char(int c)
{
    // ASCII by a range test; other bytes as the locale classifies them.
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return isalnum(c) != 0;
}
void skip_white(const char **c)
{
    const char *p = *c;
    if (static_cast<unsigned char>(*p) > ' ')
        return;  // the common case: already at a token
    while (is_white(static_cast<unsigned char>(*p)))
        ++p;
    *c = p;
}

std::string read_name(const char **c, size_t limit)
{
    const char *p = *c;
    while (is_name_char(static_cast<unsigned char>(*p)))
        ++p;
    std::string name(*c, static_cast<size_t>(p - *c));
    if (name.size() > limit)
        name.resize(limit);
    *c = p;
    return name;
}

std::string printed(mox_value_t *v, uint8_t quoted = 1)
{
    mox_sink_t s;
    mox_sink_buffer_init(&s);
    mox_print_value(&s, nullptr, v, quoted);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&s, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&s);
    return out;
}

mox_value_t *make_string(const std::string &s) { return mox_string_new(s.data(), s.size()); }

mox_closure_t *as_closure(mox_value_t *v)
{
    return is_type_fast(v, &mox_type_closure) ? reinterpret_cast<mox_closure_t *>(v) : nullptr;
}

Env *closure_env(mox_value_t *v)
{
    mox_closure_t *c = as_closure(v);
    return c && is_env(c->env) ? as_env(as_dir(c->env)) : nullptr;
}

int count_unbound(Env *e)
{
    int n = 0;
    for (Frame *f = e ? e->unbound : nullptr; f; f = f->next)
        ++n;
    return n;
}

mox_value_t *new_closure(mox_value_t *code, mox_value_t *env, uint8_t primed)
{
    auto *c = alloc<mox_closure_t>(&mox_type_closure);
    if (!c)
        return nullptr;
    c->code = code;
    c->env = env;
    c->primed = primed;
    return &c->hdr;
}

// ---------------------------------------------------------------------------------------
// Calls that keep nothing. A closure of code that an argument list binds and runs at once
// makes a directory, a frame, an environment and the closure, and its run pushes a frame.
// These are made off the heap list (the collector marks them where it reaches them and
// never frees them). When the run returns and nothing can have kept any of them, the next
// call reuses them; otherwise they join the heap list as ordinary values. Everything that
// can keep a frame list or a frame's directory (a view of the stack, a closure or a
// reference over it, the stack built-ins, `enter` and `leave`, a `.` target) moves
// g_frames_taken, and a call during which it moved keeps what it made; so does a call
// during which values joined the older generation (one of them may refer to what the
// call made, and is looked inside until the next full collection).
uint64_t g_frames_taken;
inline void frames_taken() { ++g_frames_taken; }

// Values made for a call and reused, by kind (linked through `chain`).
mox_value_t *g_spare_frames, *g_spare_envs, *g_spare_closures, *g_spare_dirs;

mox_value_t *take_spare(mox_value_t **list)
{
    mox_value_t *v = *list;
    if (v) {
        *list = v->chain;
        v->chain = nullptr;
    }
    return v;
}

struct CallScope {
    mox_value_t *made[5];  // its directory, frame, environment and closure, and the frame of its run
    int n = 0;
    mox_value_t *closure = nullptr;  // the closure bound, until it runs
    uint64_t taken = 0;
    uint64_t promotions = 0;
    size_t held_at = 0;

    CallScope() = default;
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    ~CallScope() { adopt(); }

    // Opens the scope for a closure about to be made. What it makes is held until the
    // scope ends (while the closure waits to run nothing else reaches it).
    void open()
    {
        taken = g_frames_taken;
        promotions = gc_promotions;
        held_at = held_mark();
    }
    void add(mox_value_t *v)
    {
        made[n++] = v;
        if (v->type == &mox_type_closure)
            hold(v);  // what it reaches (no collection comes between the making of them)
    }
    bool has(mox_value_t *v) const
    {
        for (int i = 0; i < n; ++i)
            if (made[i] == v)
                return true;
        return false;
    }
    // What it made stays: onto the heap list.
    void adopt()
    {
        if (!n)
            return;
        held_release(held_at);
        for (int i = 0; i < n; ++i)
            value_adopt(made[i]);
        n = 0;
        closure = nullptr;
    }
    void recycle();
};

// The scope whose closure execute_closure is about to run (its frame is made there).
CallScope *g_running_scope;

Frame *call_frame(CallScope *scope, mox_value_t *item, Frame *next, uint8_t barrier)
{
    if (!scope || scope->n >= 5)
        return frame_new(item, next, barrier);
    Frame *f = reinterpret_cast<Frame *>(take_spare(&g_spare_frames));
    if (!f) {
        f = alloc<Frame>(&type_frame);
        if (!f)
            return nullptr;
        unlink_newest(&f->hdr);
    }
    f->item = item;
    f->next = next;
    f->barrier = barrier;
    scope->add(&f->hdr);
    return f;
}

void CallScope::recycle()
{
    held_release(held_at);
    for (int i = 0; i < n; ++i) {
        mox_value_t *v = made[i];
        v->mark = 0;
        mox_value_t **list;
        if (v->type == &type_frame) {
            auto *f = reinterpret_cast<Frame *>(v);
            if (f->keyed)
                ++binding_epoch;  // a lookup kept for it must not match its next use
            f->item = nullptr;
            f->next = nullptr;
            f->barrier = f->joins = f->keyed = f->reused = 0;
            list = &g_spare_frames;
        } else if (v->type == &mox_type_dir_plain) {
            dir_bind_clear(as_dir(v));
            list = &g_spare_dirs;
        } else if (v->type == &mox_type_closure) {
            auto *c = reinterpret_cast<mox_closure_t *>(v);
            c->code = c->env = nullptr;
            c->primed = 0;
            list = &g_spare_closures;
        } else {
            Env *e = as_env(as_dir(v));
            e->frames = e->unbound = nullptr;
            e->d.restricted = 0;
            list = &g_spare_envs;
        }
        v->chain = *list;
        *list = v;
    }
    n = 0;
    closure = nullptr;
}

mox_value_t *view_of(mox_state_t *st)
{
    frames_taken();
    Env *v = env_new(&mox_type_dir_envstack, stack_of(st)->frames, nullptr);
    return v ? &v->d.hdr : nullptr;
}

mox_value_t *run_code_text(mox_state_t *st, mox_value_t *code, const char *failure);

}  // namespace

// ---------------------------------------------------------------------------------------
// Reports

static int vreport(mox_state_t *st, bool count, const char *format, va_list ap)
{
    int n = st ? mox_vreport_position(&st->reader.pos, format, ap) : vfprintf(stderr, format, ap);
    if (st && count)
        ++st->errors;
    return n;
}

extern "C" int mox_report(mox_state_t *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vreport(st, false, format, ap);
    va_end(ap);
    return n;
}

extern "C" int mox_report_count(mox_state_t *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vreport(st, true, format, ap);
    va_end(ap);
    return n;
}

extern "C" int mox_report_syntax(mox_state_t *st, mox_value_t *command)
{
    const char *help = mox_help_text(command);
    return mox_report_count(st, "syntax - %s\n", help ? help : "<unknown>");
}

extern "C" int mox_report_text(mox_state_t *st, const char *text, const char *message)
{
    const char *nl = strchr(text, '\n');
    if (!nl)
        return mox_report_count(st, "%s '%s'\n", message, text);
    int n = mox_report_count(st, "%s '%.*s\n", message, static_cast<int>(nl - text), text);
    const char *p = nl + 1;
    for (int line = 2; *p; ++line) {
        const char *e = strchr(p, '\n');
        if (!e) {
            n += fprintf(stderr, "%s'\n", p);
            break;
        }
        // The fifth line ends the quote; "..." after it tells that more text follows.
        const char *suffix = line == 5 && e[1] ? "..." : "";
        n += fprintf(stderr, "%.*s%s\n", static_cast<int>(e - p), p, suffix);
        p = e + 1;
        if (line == 5)
            break;
    }
    return n;
}

extern "C" int mox_warn_trailing(mox_state_t *st, const char *text)
{
    const char *nl = strchr(text, '\n');
    int len = nl ? static_cast<int>(nl - text) : static_cast<int>(strlen(text));
    int n = mox_report(st, "%s%.*s\n", "warning - trailing text ...", len, text);
    for (int i = 0; nl && i < 4; ++i) {
        const char *p = nl + 1;
        nl = strchr(p, '\n');
        len = nl ? static_cast<int>(nl - p) : static_cast<int>(strlen(p));
        if (!*p)
            break;
        n += mox_report(st, "%.*s\n", len, p);
    }
    return n;
}

extern "C" mox_value_t *mox_error_value(mox_state_t *st, const char *format, ...)
{
    mox_sink_t s;
    mox_sink_buffer_init(&s);
    va_list ap;
    va_start(ap, format);
    mox_sink_vreport_position(&s, st ? &st->reader.pos : nullptr, format, ap);
    va_end(ap);
    if (st)
        ++st->errors;
    const char *t;
    size_t n;
    mox_sink_buffer_text(&s, &t, &n);
    mox_value_t *v = mox_string_new(t, n);
    mox_sink_buffer_release(&s);
    return v;
}

extern "C" int mox_report_at(mox_position_t *pos, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (!pos)
        return fprintf(stderr, "%s", buf);
    return mox_sink_putpos(nullptr, pos->name, pos->line, (std::string(": ") + buf).c_str());
}

extern "C" int mox_error_count(mox_state_t *st) { return st ? st->errors : 0; }

extern "C" bool mox_scan_expect(const char **c, mox_state_t *st, const char *literal)
{
    if (mox_scan_match(c, literal))
        return true;
    mox_report_count(st, "expected '%s'\n", literal);
    return false;
}

// ---------------------------------------------------------------------------------------
// State

extern "C" mox_state_t *mox_state_new(mox_dir_t *root)
{
    if (!root)
        return nullptr;
    auto *st = alloc<mox_state_t>(&mox_type_coroutine);
    if (!st)
        return nullptr;
    mox_reader_init(&st->reader);
    st->reader.line = -1;
    st->root = root;
    st->optable = mox_vector_new();
    st->kept = mox_vector_new();
    Frame *rootf = frame_new(&root->hdr, nullptr, 0);
    Env *stack = env_new(&mox_type_dir_envstack, rootf, nullptr);
    if (!st->optable || !rootf || !stack)
        return nullptr;
    stack->live = true;
    st->stack = &stack->d;
    st->sleep_hook = mox_sleep_ms;
    return st;
}

extern "C" mox_dir_t *mox_state_root(mox_state_t *st) { return st ? st->root : nullptr; }
extern "C" mox_dir_t *mox_state_env(mox_state_t *st) { return st ? st->stack : nullptr; }
extern "C" void mox_set_echo(mox_state_t *st, FILE *stream, const char *format)
{
    if (!st)
        return;
    st->echo = stream;
    st->echo_format = format;
}
extern "C" void mox_finish(void) {}
extern "C" void mox_version(int *major, int *minor, int *patch)
{
    if (major)
        *major = 1;
    if (minor)
        *minor = 27;
    if (patch)
        *patch = 0;
}

// Wakes early once a signal is recorded: the evaluator handles it when the hook returns.
extern "C" void mox_sleep_ms(int ms)
{
    while (ms > 0 && !g_signal) {
        int step = ms < 20 ? ms : 20;
        timespec ts{static_cast<time_t>(step / 1000), static_cast<long>((step % 1000) * 1000000)};
        nanosleep(&ts, nullptr);
        ms -= step;
    }
}

// ---------------------------------------------------------------------------------------
// Closures

extern "C" mox_value_t *mox_closure_new(mox_value_t *code, mox_value_t *env, uint8_t primed)
{
    if (code && !is_type_fast(code, &mox_type_code) && !is_type_fast(code, &mox_type_cmd) &&
        !is_type_fast(code, &mox_type_fn)) {
        fprintf(stderr, "%s: closure code has wrong type - type is %s, expected code or builtin\n", mox_codeid(),
                mox_type_name(code));
        return nullptr;
    }
    return new_closure(code, env, primed);
}

extern "C" int mox_closure_unbound(mox_value_t *v) { return count_unbound(closure_env(v)); }

extern "C" bool mox_closure_parts(mox_value_t *v, mox_value_t **code, mox_value_t **env, mox_value_t **first_unbound)
{
    mox_closure_t *c = as_closure(v);
    Env *e = closure_env(v);
    if (code)
        *code = c ? c->code : nullptr;
    if (env)
        *env = c ? c->env : nullptr;
    if (first_unbound)
        *first_unbound = e && e->unbound ? e->unbound->item : nullptr;
    return c != nullptr;
}

namespace {
// A directory as a frame of an environment: a state's invocation stack (which changes as
// code runs, and holds the closures that run) is taken as it stands now, as a view.
mox_value_t *frame_item(mox_dir_t *d)
{
    if (is_env(&d->hdr) && as_env(d)->live) {
        frames_taken();
        Env *v = env_new(&mox_type_dir_envstack, as_env(d)->frames, nullptr);
        return v ? &v->d.hdr : nullptr;
    }
    return &d->hdr;
}
}  // namespace

extern "C" bool mox_closure_push_env(mox_value_t *closure, mox_dir_t *dir, uint8_t barrier)
{
    mox_closure_t *c = as_closure(closure);
    // TRUE and FALSE are shared by every state: their environment stays as it is.
    if (!c || !dir || closure == mox_true || closure == mox_false_value)
        return false;
    mox_value_t *item = frame_item(dir);
    if (!item)
        return false;
    if (c->env && is_env(c->env)) {
        Env *e = as_env(as_dir(c->env));
        Frame *f = frame_new(item, e->frames, barrier);
        if (!f)
            return false;
        gc_barrier(&e->d.hdr);
        e->frames = f;
    } else {
        // No environment yet (or a plain directory in its place, which becomes the frame
        // beneath): a new one with the frame.
        Frame *below = c->env ? frame_new(c->env, nullptr, 0) : nullptr;
        if (c->env && !below)
            return false;
        Frame *f = frame_new(item, below, barrier);
        Env *e = f ? env_new(&mox_type_dir_invocation, f, nullptr) : nullptr;
        if (!e)
            return false;
        gc_barrier(&c->hdr);
        c->env = &e->d.hdr;
    }
    ++binding_epoch;  // names found through the environment before may be found here now
    return true;
}

namespace {
// `scope`: an argument list's (raw_apply_args): a closure of code bound anew is made for a
// call that may keep nothing.
mox_value_t *bind_one(mox_value_t *closure, mox_value_t *value, mox_state_t *st, bool tolerant, bool in_place,
                      CallScope *scope = nullptr)
{
    mox_closure_t *c = as_closure(closure);
    if (!c) {
        mox_report_count(st, "no unbound symbols in a %s - substitution impossible\n", mox_type_name(closure));
        return nullptr;
    }
    Env *e = closure_env(closure);
    if (!e || !e->unbound) {
        if (tolerant)
            return closure;
        mox_report_count(st, "too many arguments (no unbound symbols in closure) - missing ';'?\n");
        eprint_bounded(st, c->env, kEnvPrintLimit);
        fputc('\n', stderr);
        return nullptr;
    }
    if (in_place && e->frames && !e->frames->barrier &&
        dir_bind_front(as_dir(e->frames->item), e->unbound->item, value)) {
        // The closure a bind of the same argument list just made, seen by nothing else:
        // its innermost directory, made by that bind, takes the name too (in front, as a
        // frame of its own would show it).
        e->unbound = e->unbound->next;
        return closure;
    }
    if (scope && (in_place || scope->n || !is_type_fast(c->code, &mox_type_code)))
        scope = nullptr;
    // A new directory holds no name yet: the name is added without looking for it first.
    mox_dir_t *d = nullptr;
    if (scope) {
        scope->open();
        if (mox_value_t *spare = take_spare(&g_spare_dirs)) {
            d = as_dir(spare);
        } else if ((d = mox_dir_new())) {
            unlink_newest(&d->hdr);
        }
        if (d)
            scope->add(&d->hdr);
    } else {
        d = mox_dir_new();
    }
    if (!d || !dir_bind_new(d, e->unbound->item, value)) {
        mox_report_count(st, "can't bind symbol in closure\n");
        return nullptr;
    }
    Frame *f = call_frame(scope, &d->hdr, e->frames, 0);
    if (f && in_place) {
        // The closure a bind of the same argument list just made, seen by nothing else:
        // it takes the new frame itself instead of a copy of it being made.
        e->frames = f;
        e->unbound = e->unbound->next;
        return closure;
    }
    Env *ne = nullptr;
    mox_value_t *r = nullptr;
    if (scope && f) {
        ne = reinterpret_cast<Env *>(take_spare(&g_spare_envs));
        if (ne) {
            ne->frames = f;
            ne->unbound = e->unbound->next;
        } else if ((ne = f ? env_new(&mox_type_dir_invocation, f, e->unbound->next) : nullptr)) {
            unlink_newest(&ne->d.hdr);
        }
        if (ne)
            scope->add(&ne->d.hdr);
        auto *nc = ne ? reinterpret_cast<mox_closure_t *>(take_spare(&g_spare_closures)) : nullptr;
        if (nc) {
            nc->code = c->code;
            nc->env = &ne->d.hdr;
            nc->primed = c->primed;
            r = &nc->hdr;
        } else if ((r = ne ? new_closure(c->code, &ne->d.hdr, c->primed) : nullptr)) {
            unlink_newest(r);
        }
        if (r) {
            scope->add(r);
            scope->closure = r;
        }
    } else {
        ne = f ? env_new(&mox_type_dir_invocation, f, e->unbound->next) : nullptr;
        r = ne ? new_closure(c->code, &ne->d.hdr, c->primed) : nullptr;
    }
    if (!r)
        mox_report_count(st, "can't bind symbol in closure\n");
    return r;
}

}  // namespace

mox_value_t *mox::raw_closure_bind(mox_value_t *closure, mox_value_t *value, mox_state_t *st, bool tolerant)
{
    return bind_one(closure, value, st, tolerant, false);
}

extern "C" mox_value_t *mox_closure_prime(mox_value_t *v)
{
    mox_closure_t *c = as_closure(v);
    if (!c || c->primed || v == mox_true || v == mox_false_value)
        return v;
    return new_closure(c->code, c->env, 1);
}

extern "C" mox_value_t *mox_closure_deprime(mox_value_t *v)
{
    mox_closure_t *c = as_closure(v);
    if (!c || !c->primed)
        return v;
    return new_closure(c->code, c->env, 0);
}

extern "C" mox_value_t *mox_arg(mox_state_t *st, int n)
{
    static const char *const names[] = {"_0", "_1", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
    static mox_value_t *keys[10];
    if (n >= 0 && n < 10) {
        if (!keys[n])
            keys[n] = intern_name(names[n], 2);
        return keys[n] ? mox_dir_get_value(st->stack, keys[n]) : mox_dir_get(st->stack, names[n]);
    }
    char name[16];
    snprintf(name, sizeof name, "_%d", n);
    return mox_dir_get(st->stack, name);
}

extern "C" bool mox_env_of(mox_value_t *v, mox_dir_t **out)
{
    if (is_type_fast(v, &mox_type_dir)) {
        *out = as_dir(v);
        return true;
    }
    if (mox_closure_t *c = as_closure(v)) {
        *out = c->env ? as_dir(c->env) : nullptr;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Registration and help

extern "C" mox_value_t *mox_add_closure(mox_dir_t *dir, const char *name, const char *help, mox_value_t *fn)
{
    return mox_add_closure_ctx(dir, name, help, fn, nullptr);
}

// The closure's environment: the directory holding `_help` innermost, the context beneath
// it (when one is given), and the unbound names _1 to _N.
extern "C" mox_value_t *mox_add_closure_ctx(mox_dir_t *dir, const char *name, const char *help, mox_value_t *fn,
                                            mox_dir_t *context)
{
    if (!fn) {
        fprintf(stderr, "%s: failed to create %s \"%s\"\n", mox_codeid(), "<NoValue>", name);
        return nullptr;
    }
    mox_dir_t *h = mox_dir_new();
    if (h && help)
        mox_dir_set_static(h, "_help", mox_string_new_static(help, strlen(help)));
    int arity = is_type_fast(fn, &mox_type_fn) ? reinterpret_cast<mox_fn_t *>(fn)->arity : 1;
    Frame *names = nullptr;
    for (int i = arity; i >= 1; --i)
    {
        std::string arg = "_" + std::to_string(i);
        names = frame_new(intern_name(arg.data(), arg.size()), names, 0);
    }
    mox_value_t *ctx = context ? frame_item(context) : nullptr;
    Frame *below = ctx ? frame_new(ctx, nullptr, 0) : nullptr;
    Frame *frames = h && (below || !context) ? frame_new(&h->hdr, below, 0) : nullptr;
    Env *e = frames ? env_new(&mox_type_dir_invocation, frames, names) : nullptr;
    mox_value_t *c = e ? new_closure(fn, &e->d.hdr, 0) : nullptr;
    // Filed under the shared name, so that a lookup of it may be kept (see lookup_cached).
    mox_value_t *key = c && name ? intern_name(name, strlen(name)) : nullptr;
    if (!key || !mox_dir_set_value(dir, key, c)) {
        fprintf(stderr, "%s: failed to add %s \"%s\"\n", mox_codeid(), mox_type_name(fn), name);
        return nullptr;
    }
    return c;
}

extern "C" mox_value_t *mox_add_cmd(mox_dir_t *dir, const char *name, const char *help, mox_cmd_cb cb)
{
    return mox_add_closure(dir, name, help, mox_cmd_new(cb, nullptr, help));
}

extern "C" mox_value_t *mox_add_fn(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb, int arity)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, arity, 0));
}

extern "C" mox_value_t *mox_add_fn_data(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb,
                                        int arity, intptr_t data)
{
    return mox_add_closure(dir, name, help, mox_fn_new(cb, help, arity, data));
}

extern "C" int mox_add_dir(mox_dir_t *dir, const char *name, mox_dir_t *sub)
{
    if (!mox_dir_set(dir, name, mox_dir_value(sub))) {
        fprintf(stderr, "%s: failed to add command directory \"%s\"\n", mox_codeid(), name);
        return 0;
    }
    return 1;
}

extern "C" void mox_add_value(mox_dir_t *dir, const char *name, mox_value_t *value) { mox_dir_set(dir, name, value); }

extern "C" const char *mox_help_text(mox_value_t *v)
{
    if (is_type_fast(v, &mox_type_cmd))
        return mox_cmd_help(v);
    if (is_type_fast(v, &mox_type_fn))
        return mox_fn_help(v);
    if (mox_closure_t *c = as_closure(v)) {
        if (!c->env || !is_type_fast(c->env, &mox_type_dir))
            return nullptr;
        mox_value_t *h = mox_dir_get(as_dir(c->env), "_help");
        return is_type_fast(h, &mox_type_string) ? mox_string_ptr(h) : nullptr;
    }
    return nullptr;
}

namespace {
struct HelpWalk {
    int level, depth;
    bool show;
};
int help_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<HelpWalk *>(user);
    const char *t;
    size_t n;
    if (!is_type_fast(key, &mox_type_string) || !mox_string_text(key, &t, &n))
        return 0;
    mox_help_print(t, static_cast<int>(n), value, w->level, w->depth, w->show);
    return 0;
}
}  // namespace

extern "C" void mox_help_print(const char *name, int len, mox_value_t *v, int level, int depth, bool show)
{
    std::string pad(static_cast<size_t>(4 * level), ' ');
    if (is_type_fast(v, &mox_type_dir) && as_dir(v)->forall) {
        if (depth < 0 || level < depth) {
            printf("%s%.*s <subcommand> - commands:\n", pad.c_str(), len, name);
            HelpWalk w{level + 1, depth, show};
            as_dir(v)->forall(as_dir(v), help_visit, &w);
        } else {
            printf("%s%.*s help - show subcommands\n", pad.c_str(), len, name);
        }
        return;
    }
    if (const char *h = mox_help_text(v)) {
        // A built-in with some arguments already bound: its help names only the ones left.
        mox_closure_t *cl = as_closure(v);
        if (cl && is_type_fast(cl->code, &mox_type_fn)) {
            int bound = reinterpret_cast<mox_fn_t *>(cl->code)->arity - count_unbound(closure_env(v));
            for (const char *p = h; bound > 0 && *p == '<';) {
                const char *end = strchr(p, '>');
                if (!end || end[1] != ' ')
                    break;
                h = p = end + 2;
                --bound;
            }
        }
        printf("%s%.*s %s\n", pad.c_str(), len, name, h);
        return;
    }
    if (show)
        printf("%s%.*s - %s value\n", pad.c_str(), len, name, mox_type_name(v));
}

// ---------------------------------------------------------------------------------------
// Printing environments and closures

namespace {
struct EnvPrint {
    mox_sink_t *sink;
    mox_dir_t *env;
    uint8_t quoted;
    int mode;
    bool any;
    bool reached;
    int count;
};
int env_print_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<EnvPrint *>(user);
    if (w->mode == 1)
        return 0;
    if (w->any)
        w->count += mox_sink_putc(w->sink, ',');
    w->any = true;
    if (is_type_fast(key, &mox_type_string))
        w->count += mox_print_name(w->sink, key);
    else
        w->count += mox_print_value(w->sink, w->env, key, 1);
    w->count += mox_sink_putc(w->sink, '=');
    w->count += mox_print_value(w->sink, w->env, value, w->quoted);
    return 0;
}
}  // namespace

extern "C" int mox_print_env(mox_sink_t *s, mox_dir_t *env, mox_dir_t *dir, int mode, uint8_t quoted, bool *reached_root)
{
    if (!dir || !is_env(&dir->hdr))
        return 0;
    EnvPrint w{s, env, quoted, mode, false, false, 0};
    w.count += mox_sink_putc(s, '[');
    for (Frame *f = as_env(dir)->frames; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (env && (fd == env || (is_env(&fd->hdr) && as_env(fd)->frames && as_dir(as_env(fd)->frames->item) == env &&
                                  !as_env(fd)->frames->next))) {
            w.reached = true;
            break;
        }
        if (fd->forall)
            fd->forall(fd, env_print_visit, &w);
        if (f->barrier)
            break;
    }
    for (Frame *u = as_env(dir)->unbound; u; u = u->next) {
        if (w.any)
            w.count += static_cast<int>(mox_sink_write(s, ", ", 2));
        w.any = true;
        w.count += mox_print_name(s, u->item);
    }
    w.count += mox_sink_putc(s, ']');
    if (reached_root)
        *reached_root = w.reached;
    else if (w.reached)
        w.count += static_cast<int>(mox_sink_write(s, ":$root", 6));
    return w.count;
}

extern "C" int mox_print_closure(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    mox_closure_t *c = as_closure(v);
    if (!c)
        return 0;
    int n = 0;
    bool reached = false;
    if (c->env) {
        if (is_env(c->env))
            n += mox_print_env(s, env, as_dir(c->env), c->code && !quoted ? 1 : 0, quoted, &reached);
        else
            n += mox_print_value(s, env, c->env, quoted);
    }
    if (c->code) {
        n += static_cast<int>(mox_sink_write(s, reached ? ":" : "::", reached ? 1 : 2));
        n += mox_print_value(s, env, c->code, quoted);
    } else if (reached) {
        n += static_cast<int>(mox_sink_write(s, ":$root", 6));
    }
    return n;
}

// ---------------------------------------------------------------------------------------
// Evaluator

namespace {

bool at_term_end(const char *c)
{
    switch (*c) {
    case '\0':
    case ';':
    case ')':
    case ']':
    case '>':
    case '}':
    case ',':
    case '=':
    case '!':
        return true;
    default:
        return false;
    }
}

bool expect(const char **c, mox_state_t *st, const char *text)
{
    skip_white(c);
    return mox_scan_expect(c, st, text);
}

// A code value of the block at the cursor.
bool scan_code(const char **c, mox_state_t *st, mox_value_t **out)
{
    if (**c != '{')
        return false;
    // A block of a body read before: where it ends is known, and the code value made last.
    if (KeptTerm kept = kept_code(c, st, out); kept != KeptTerm::none)
        return kept == KeptTerm::done;
    mox_value_t *text = nullptr;
    const char *src = nullptr;
    int line = -1;
    if (!mox_scan_code(c, st, &text, &src, &line))
        return false;
    *out = mox_code_new(text, src, line);
    return *out != nullptr;
}

}  // namespace

// Code block: the text between the braces, with the name and line of the top source.
bool mox_scan_code(const char **c, mox_state_t *st, mox_value_t **text, const char **source, int *line)
{
    const char *p = *c;
    if (*p != '{')
        return false;
    const long n = block_length(p);
    if (n < 0)
        return false;
    mox_source_t *top = st->reader.input;
    mox_value_t *t = mox_string_new(p + 1, static_cast<size_t>(n - 2));
    if (!t)
        return false;
    *text = t;
    if (source)
        *source = mox_source_name(top);
    if (line)
        *line = top ? mox_source_line(top) : -1;
    *c = p + n;
    return true;
}

bool mox_parse_vector(const char **c, mox_state_t *st, int separator, mox_value_t **out)
{
    mox_dir_t *v = mox_vector_new();
    if (!v)
        return false;
    int64_t idx = 0;
    int count = 0;
    mox_value_t *elems[3] = {};
    bool range = false, have[3] = {};
    for (;;) {
        skip_white(c);
        if (!**c || **c == '>')
            break;
        if (count < 3 && (*c)[0] == '.' && (*c)[1] == '.') {
            // range: what was read so far gives start (and second), then the end
            range = true;
            *c += 2;
            skip_white(c);
            mox_value_t *end = nullptr;
            if (**c && **c != '>' && !mox::raw_parse_value(c, st, &end))
                return false;
            int64_t a = 1, b = 0, e = 0, step;
            auto int_of = [&](mox_value_t *x, int64_t *o) {
                if (!mox_type_check(x, &mox_type_int))
                    return false;
                *o = reinterpret_cast<mox_int_t *>(x)->value;
                return true;
            };
            if (have[0] && !int_of(elems[0], &a))
                return false;
            bool has_b = have[1];
            if (has_b && !int_of(elems[1], &b))
                return false;
            bool has_e = end != nullptr;
            if (has_e && !int_of(end, &e))
                return false;
            if (has_b)
                step = static_cast<int64_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
            else
                step = !has_e ? 1 : e > a ? 1 : e < a ? -1 : 0;
            if (!has_e)
                e = step > 0 ? 134217727 : step < 0 ? -134217727 : a;
            mox_dir_t *r = mox_range_new(a, step, e);
            if (!r)
                return false;
            skip_white(c);
            *out = &r->hdr;
            return true;
        }
        mox_value_t *val = nullptr;
        const char *save = *c;
        if (!mox::raw_parse_value(c, st, &val))
            return false;
        skip_white(c);
        if (**c == '=' && (*c)[1] != '=') {
            ++*c;
            if (!is_type_fast(val, &mox_type_int)) {
                printf("%s: names in a vector must be an integer not a %s\n", mox_codeid(),
                       val ? mox_type_name(val) : "absent");
                (void)save;
                skip_white(c);
                if (**c == '>')
                    break;
                return false;
            }
            idx = reinterpret_cast<mox_int_t *>(val)->value;
            skip_white(c);
            if (!mox::raw_parse_value(c, st, &val))
                return false;
            skip_white(c);
        }
        if (count < 3) {
            elems[count] = val;
            have[count] = true;
        }
        ++count;
        mox_int_t key;
        init_temp(&key, &mox_type_int);
        key.value = idx++;
        mox_dir_set_value(v, &key.hdr, val);
        if (**c == '.' && (*c)[1] == '.')
            continue;
        if (**c != separator)
            break;
        ++*c;
    }
    (void)range;
    *out = &v->hdr;
    return true;
}

bool mox_parse_bracket(const char **c, mox_state_t *st, mox_value_t **out)
{
    mox_dir_t *assigned = nullptr;
    std::vector<mox_value_t *> names;
    Held held;
    for (;;) {
        skip_white(c);
        if (!**c || **c == ']')
            break;
        mox_value_t *key = nullptr;
        const char *p = *c;
        int64_t n;
        char buf[128];
        size_t len;
        if (*p == '(') {
            ++*c;
            if (!mox::raw_parse_expr(c, st, &key) || !expect(c, st, ")"))
                return false;
        } else if (mox_scan_int(&p, &n) && !is_name_char(static_cast<unsigned char>(*p))) {
            key = mox_int_new(n);
            *c = p;
        } else if ((*p == '"' || *p == '\'') && mox_scan_quoted(&p, buf, sizeof buf, &len)) {
            key = mox_string_new(buf, len);
            *c = p;
        } else if (is_name_char(static_cast<unsigned char>(*p))) {
            const char *e = p;
            while (is_name_char(static_cast<unsigned char>(*e)))
                ++e;
            key = intern_name(p, std::min<size_t>(static_cast<size_t>(e - p), 127));
            *c = e;
        } else {
            return false;
        }
        skip_white(c);
        if (**c == '=' && (*c)[1] != '=') {
            if (!names.empty())
                break;  // an assignment after a bare name ends the list
            ++*c;
            mox_value_t *val = nullptr;
            if (!mox::raw_parse_value(c, st, &val))
                return false;
            if (!assigned && !(assigned = mox_dir_new()))
                return false;
            mox_dir_set_value(assigned, key, val);
            skip_white(c);
        } else {
            names.push_back(key);
            hold(key);
        }
        if (**c != ',')
            break;
        ++*c;
    }
    Frame *unbound = nullptr;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        unbound = frame_new(*it, unbound, 0);
    Frame *frames = assigned ? frame_new(&assigned->hdr, nullptr, 0) : nullptr;
    Env *e = env_new(&mox_type_dir_invocation, frames, unbound);
    if (!e)
        return false;
    *out = &e->d.hdr;
    return true;
}

namespace {

bool string_join(const char **c, mox_state_t *st, mox_value_t **out)
{
    std::string text;
    const size_t limit = 4096;
    auto add = [&](const char *t, size_t n) {
        size_t room = limit - 1 - text.size();
        if (n > room) {
            mox_report_count(st, "sorry - string value truncated from %d to %d characters - use 'joinchr NULL'?\n",
                             static_cast<int>(n), static_cast<int>(room));
            n = room;
        }
        text.append(t, n);
    };
    // Each quoted part is copied out before anything else is read, so one buffer serves
    // every nesting level.
    static thread_local std::array<char, limit> buf;
    size_t len;
    if (!mox_scan_quoted(c, buf.data(), buf.size(), &len))
        return false;
    add(buf.data(), len);
    bool ok = true;
    for (;;) {
        const char *p = *c;
        skip_white(&p);
        if (*p != '+')
            break;
        ++p;
        skip_white(&p);
        if (*p == '"' || *p == '\'') {
            if (!mox_scan_quoted(&p, buf.data(), buf.size(), &len)) {
                ok = false;
                break;
            }
            add(buf.data(), len);
            *c = p;
        } else if (*p == '(') {
            ++p;
            mox_value_t *v = nullptr;
            const char *t;
            size_t n;
            if (!mox::raw_parse_expr(&p, st, &v) || !expect(&p, st, ")") || !is_type_fast(v, &mox_type_string) ||
                !mox_string_text(v, &t, &n)) {
                *c = p;
                mox_report_count(st, "string expected after '+'\n");
                ok = false;
                break;
            }
            add(t, n);
            *c = p;
        } else {
            *c = p;
            mox_report_count(st, "string expected after '+'\n");
            ok = false;
            break;
        }
    }
    if (text.size() == limit - 1)
        mox_report_count(st, "internal limit - string may be truncated to %d bytes\n", static_cast<int>(limit - 1));
    *out = make_string(text);
    return ok && *out;
}

}  // namespace

bool mox_parse_primary(const char **c, mox_state_t *st, mox_value_t **out, bool *bracket)
{
    check_stack(st);
    skip_white(c);
    if (bracket)
        *bracket = false;
    const char *p = *c;
    switch (*p) {
    case '(':
        ++*c;
        return mox::raw_parse_expr(c, st, out) && expect(c, st, ")");
    case '<':
        ++*c;
        return mox_parse_vector(c, st, ',', out) && expect(c, st, ">");
    case '[':
        ++*c;
        if (bracket)
            *bracket = true;
        return mox_parse_bracket(c, st, out) && expect(c, st, "]");
    case '{':
        return scan_code(c, st, out);
    case '"':
    case '\'':
        return string_join(c, st, out);
    default:
        break;
    }
    int64_t n;
    if (mox_scan_int(&p, &n) && !is_name_char(static_cast<unsigned char>(*p))) {
        *c = p;
        *out = literal_int(n);
        return *out != nullptr;
    }
    if (is_name_char(static_cast<unsigned char>(**c))) {
        const char *e = *c;
        while (is_name_char(static_cast<unsigned char>(*e)))
            ++e;
        size_t n = std::min<size_t>(static_cast<size_t>(e - *c), 4095);
        mox_value_t *key = intern_name(*c, n);
        mox_value_t *v = key ? mox_dir_get_value(st->stack, key) : nullptr;
        if (!v) {
            mox_report_count(st, "undefined symbol '%.*s'\n", static_cast<int>(n), *c);
            *c = e;
            *out = &mox_null;
            return false;
        }
        *c = e;
        *out = v;
        return true;
    }
    return false;
}

// Splits a composed part into code and environment.
bool mox_parse_closure(const char **c, mox_state_t *st, mox_value_t **out, bool primed)
{
    mox_value_t *first = nullptr;
    bool bracket;
    if (!mox_parse_primary(c, st, &first, &bracket))
        return false;
    const char *p = *c;
    skip_white(&p);
    if (*p != ':') {
        *out = first;
        return true;
    }
    mox_value_t *code = nullptr;
    std::vector<mox_value_t *> envs;  // outermost first
    Held held;
    hold(first);
    auto classify = [&](mox_value_t *v, const char *op) {
        if (is_type_fast(v, &mox_type_code) || is_type_fast(v, &mox_type_cmd) || is_type_fast(v, &mox_type_fn)) {
            if (code) {
                mox_report_count(st, "can't create a closure with two code values with '%s'\n", op);
                return false;
            }
            code = v;
            return true;
        }
        if (mox_closure_t *cl = as_closure(v)) {
            if (cl->code) {
                if (code) {
                    mox_report_count(st, "can't create a closure with two code values with '%s'\n", op);
                    return false;
                }
                code = cl->code;
            }
            if (cl->env)
                envs.push_back(cl->env);
            return true;
        }
        if (is_type_fast(v, &mox_type_dir)) {
            envs.push_back(v);
            return true;
        }
        mox_report_count(st, "right of '%s' must be code or environment\n", op);
        return false;
    };
    if (!classify(first, ":"))
        return false;
    bool capture = false;
    while (true) {
        p = *c;
        skip_white(&p);
        if (*p != ':')
            break;
        bool dbl = p[1] == ':';
        const char *op = dbl ? "::" : ":";
        *c = p + (dbl ? 2 : 1);
        if (!dbl)
            capture = true;
        skip_white(c);
        mox_value_t *q = nullptr;
        if (at_term_end(*c)) {
            mox_report_count(st, "right of '%s' is undefined\n", op);
            return false;
        }
        if (!mox_parse_primary(c, st, &q, &bracket)) {
            mox_report_count(st, "right of '%s' could not be parsed\n", op);
            return false;
        }
        if (!q) {
            mox_report_count(st, "right of '%s' is undefined\n", op);
            return false;
        }
        hold(q);
        if (!classify(q, op))
            return false;
    }
    // Frames innermost first: the later parts, then the earlier, then the captured view.
    Frame *frames = nullptr;
    Frame *unbound = nullptr;
    if (capture)
        frames = frame_new(view_of(st), nullptr, 0);
    int with_names = 0;
    for (mox_value_t *e : envs) {
        if (is_env(e)) {
            Env *en = as_env(as_dir(e));
            if (en->unbound) {
                ++with_names;
                unbound = en->unbound;
            }
            // copy its frames in front of what we have
            std::vector<Frame *> fs;
            for (Frame *f = en->frames; f; f = f->next)
                fs.push_back(f);
            for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
                frames = frame_new((*it)->item, frames, (*it)->barrier);
                if (frames)
                    frames->joins = (*it)->joins;
            }
        } else {
            frames = frame_new(e, frames, 0);
        }
    }
    if (with_names > 1) {
        mox_report_count(st, "can't join two environments with unbound variables - not yet supported\n");
        return false;
    }
    Env *env = env_new(&mox_type_dir_invocation, frames, unbound);
    if (!env) {
        mox_report_count(st, "failed to create a closure - internal error\n");
        return false;
    }
    if (!code && !unbound) {
        *out = &env->d.hdr;
        return true;
    }
    *out = new_closure(code, &env->d.hdr, primed ? 1 : 0);
    return *out != nullptr;
}

bool mox_parse_index(const char **c, mox_state_t *st, mox_value_t **key)
{
    const char *p = *c;
    int64_t n;
    char buf[128];
    size_t len;
    if (*p == '(') {
        ++*c;
        return mox::raw_parse_expr(c, st, key) && expect(c, st, ")");
    }
    if (*p == '<') {
        ++*c;
        return mox_parse_vector(c, st, ',', key) && expect(c, st, ">");
    }
    if (*p == '[') {
        ++*c;
        return mox_parse_bracket(c, st, key) && expect(c, st, "]");
    }
    if ((isdigit(static_cast<unsigned char>(*p)) || *p == '-') && mox_scan_int(&p, &n)) {
        *c = p;
        *key = mox_small_int(n);
        return true;
    }
    if ((*p == '"' || *p == '\'') && mox_scan_quoted(&p, buf, sizeof buf, &len)) {
        *c = p;
        *key = mox_string_new(buf, len);
        return true;
    }
    if (is_name_char(static_cast<unsigned char>(*p))) {
        const char *e = p;
        while (is_name_char(static_cast<unsigned char>(*e)))
            ++e;
        *key = intern_name(p, std::min<size_t>(static_cast<size_t>(e - p), 127));
        *c = e;
        return *key != nullptr;
    }
    return false;
}

bool mox::dir_of(mox_value_t *v, mox_dir_t **out)
{
    if (is_type_fast(v, &mox_type_dir)) {
        *out = as_dir(v);
        return true;
    }
    if (mox_closure_t *cl = as_closure(v)) {
        if (!cl->env) {
            mox_dir_t *d = mox_dir_new();
            Frame *f = d ? frame_new(&d->hdr, nullptr, 0) : nullptr;
            Env *e = f ? env_new(&mox_type_dir_invocation, f, nullptr) : nullptr;
            if (!e)
                return false;
            cl->env = &e->d.hdr;
        }
        *out = as_dir(cl->env);
        return true;
    }
    return false;
}

// Reads an index path from `start`: the directory and key of its last index, and the
// number of `.` steps before it in *steps (when asked).
bool mox_index_chain(const char **c, mox_state_t *st, mox_dir_t *start, mox_dir_t **dir, mox_value_t **key,
                     int *steps)
{
    mox_dir_t *d = start;
    mox_value_t *k = nullptr;
    int n = 0;
    if (!mox_parse_index(c, st, &k))
        return false;
    while ((*c)[0] == '.' && (*c)[1] != '.') {
        ++n;
        mox_value_t *v = mox_index_value(st, d, k);
        if (!v) {
            mox_report_count(st, "undefined index symbol '%s'\n", printed(k, 0).c_str());
            return false;
        }
        if (!dir_of(v, &d)) {
            mox_report_count(st, "can't lookup values in a %s\n", mox_type_name(v));
            return false;
        }
        ++*c;
        if (!mox_parse_index(c, st, &k))
            return false;
    }
    if (steps)
        *steps = n;
    *dir = d;
    *key = k;
    return true;
}

namespace {

struct Select {
    mox_state_t *st;
    mox_dir_t *src;
    mox_dir_t *result;
    mox_dir_t *env;  // an environment key: names it shadows itself are left out
};

int select_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *s = static_cast<Select *>(user);
    if (s->env && env_get(s->env, key) != value)
        return 0;
    if (!s->result)
        s->result = is_type_fast(key, &mox_type_int) ? mox_vector_new() : mox_dir_new();
    mox_value_t *v = mox_index_value(s->st, s->src, value);
    if (s->result && v)
        mox_dir_set_value(s->result, key, v);
    return 0;
}

// The names an environment selects with, as its enumeration gives them (innermost frame
// first, up to a barrier, each name once), except those of the views of an invocation stack
// it holds: the context a `:` captured is there for running code, not part of the key.
void select_env(Select *s, Env *e)
{
    for (Frame *f = e->frames; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (f->item->type != &mox_type_dir_envstack && fd->forall)
            fd->forall(fd, select_visit, s);
        if (f->barrier || fd->restricted)
            break;
    }
}

}  // namespace

mox_value_t *mox_index_value(mox_state_t *st, mox_dir_t *d, mox_value_t *key)
{
    if (is_type_fast(key, &mox_type_dir)) {
        // Keys nested in keys select recursively: a key that holds itself ends the line.
        check_stack(st);
        Select s{st, d, nullptr, nullptr};
        if (is_env(key)) {
            s.env = as_dir(key);
            select_env(&s, as_env(as_dir(key)));
        } else if (as_dir(key)->forall) {
            as_dir(key)->forall(as_dir(key), select_visit, &s);
        }
        return s.result ? &s.result->hdr : &mox_vector_new()->hdr;
    }
    if (mox_closure_t *cl = as_closure(key))
        return cl->env ? mox_index_value(st, d, cl->env) : key;
    return mox_dir_get_value(d, key);
}

// An assignable index path (the `.` steps in *steps when asked).
bool mox_parse_lvalue(const char **c, mox_state_t *st, mox_dir_t **dir, mox_value_t **key, int *steps)
{
    skip_white(c);
    mox_dir_t *start = st->stack;
    if ((*c)[0] == '.' && (*c)[1] != '.') {
        Env *s = stack_of(st);
        if (!s->frames)
            return false;
        start = as_dir(s->frames->item);
        frames_taken();
        ++*c;
    }
    if (**c != '(' && !is_name_char(static_cast<unsigned char>(**c)))
        return false;
    if (isdigit(static_cast<unsigned char>(**c)))
        return false;
    return mox_index_chain(c, st, start, dir, key, steps);
}

// The code-block reader and the stack-room check, for the parse-object scanners and the
// operator parser.
bool mox::scan_code_block(const char **c, mox_state_t *st, mox_value_t **out) { return scan_code(c, st, out); }

void mox::stack_check(mox_state_t *st) { check_stack(st); }

bool mox::raw_parse_term(const char **c, mox_state_t *st, mox_value_t **out)
{
    skip_white(c);
    // A plain literal or name in a body read before: what the primary reader would do.
    if (KeptTerm kept = kept_term(c, st, out); kept != KeptTerm::none)
        return kept == KeptTerm::done;
    if ((*c)[0] == '.' && (*c)[1] != '.') {
        Env *s = stack_of(st);
        if (!s->frames) {
            mox_report_count(st, "left of '.' must be a directory or a closure\n");
            return false;
        }
        ++*c;
        mox_dir_t *d;
        mox_value_t *k;
        if (!mox_index_chain(c, st, as_dir(s->frames->item), &d, &k))
            return false;
        *out = mox_index_value(st, d, k);
        if (!*out) {
            mox_report_count(st, "index symbol undefined in parent '%s'\n", printed(k, 0).c_str());
            return false;
        }
        return true;
    }
    if (**c == '@') {
        ++*c;
        mox_dir_t *d;
        mox_value_t *k;
        mox_value_t *view = view_of(st);
        if (!view || !mox_index_chain(c, st, as_dir(view), &d, &k))
            return false;
        *out = mox_ref_new(d, k, "_get", st);
        return *out != nullptr;
    }
    mox_value_t *v = nullptr;
    if (!mox_parse_closure(c, st, &v, false)) {
        *out = v ? v : &mox_null;
        return false;
    }
    if ((*c)[0] == '.' && (*c)[1] != '.') {
        mox_dir_t *d;
        if (!dir_of(v, &d)) {
            mox_report_count(st, "left of '.' must be a directory or a closure\n");
            return false;
        }
        ++*c;
        mox_value_t *k;
        if (!mox_index_chain(c, st, d, &d, &k))
            return false;
        v = mox_index_value(st, d, k);
        if (!v) {
            mox_report_count(st, "index symbol undefined in parent '%s'\n", printed(k, 0).c_str());
            return false;
        }
    }
    *out = v;
    return true;
}

// Operator expressions arrive with the operator table; until then a term is the head.
static bool parse_opexpr(const char **c, mox_state_t *st, mox_value_t **out)
{
    return mox::raw_parse_opexpr(c, st, out);
}

namespace {
// ---------------------------------------------------------------------------------------
// Built-ins whose body reads its arguments (mox_arg) and leaves its own frame before it
// runs anything, keeping nothing of the frame, and uses the closure it is given only for
// its help text (`if`). An argument list that gives one all its arguments and runs it at
// once calls it over a frame and a directory of the arguments in its own storage,
// instead of binding them one by one into new values.
constexpr int kFrameFreeArgs = 4;
mox_fn_cb g_frame_free[4];
int g_frame_free_count;

// The arguments as a directory: their names (the closure's unbound names, in order) and
// values.
struct ArgDir {
    mox_dir_t d;
    int n;
    mox_value_t *keys[kFrameFreeArgs];
    mox_value_t *values[kFrameFreeArgs];
};
mox_type_t type_dir_args;

mox_value_t **args_slot(mox_dir_t *d, mox_value_t *key)
{
    auto *a = reinterpret_cast<ArgDir *>(d);
    for (int i = 0; i < a->n; ++i)
        if (a->keys[i] == key)
            return &a->values[i];
    const char *t;
    size_t n;
    if (!text_of(key, &t, &n))
        return nullptr;
    for (int i = 0; i < a->n; ++i) {
        const char *kt;
        size_t kn;
        if (text_of(a->keys[i], &kt, &kn) && kn == n && memcmp(kt, t, n) == 0)
            return &a->values[i];
    }
    return nullptr;
}

mox_value_t *args_get(mox_dir_t *d, mox_value_t *key)
{
    mox_value_t **cell = args_slot(d, key);
    return cell ? *cell : nullptr;
}

// The last bound first, as the bound closure's directory holds them.
int args_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *a = reinterpret_cast<ArgDir *>(d);
    for (int i = a->n - 1; i >= 0; --i)
        if (int r = visit(d, a->keys[i], a->values[i], user))
            return r;
    return 0;
}

int args_count(mox_dir_t *d) { return reinterpret_cast<ArgDir *>(d)->n; }

void args_mark(mox_value_t *v, uint32_t epoch)
{
    auto *a = reinterpret_cast<ArgDir *>(v);
    for (int i = 0; i < a->n; ++i) {
        mark_cell(a->keys[i], epoch);
        mark_cell(a->values[i], epoch);
    }
}

// The frame-free built-in a closure runs when it is given all its arguments, or null.
mox_fn_t *frame_free_fn(mox_value_t *v)
{
    mox_closure_t *cl = as_closure(v);
    if (!cl || cl->primed || !is_type_fast(cl->code, &mox_type_fn))
        return nullptr;
    auto *fn = reinterpret_cast<mox_fn_t *>(cl->code);
    bool listed = false;
    for (int i = 0; i < g_frame_free_count; ++i)
        listed |= g_frame_free[i] == fn->callback;
    if (!listed || fn->arity < 1 || fn->arity > kFrameFreeArgs)
        return nullptr;
    Env *e = closure_env(v);
    return e && count_unbound(e) == fn->arity ? fn : nullptr;
}

// Runs it as raw_execute runs the closure bound with `args`.
mox_value_t *run_frame_free(mox_state_t *st, mox_value_t *closure, mox_fn_t *fn, mox_value_t *const *args)
{
    check_stack(st);
    plan_note_code();
    collect_point(st);
    ArgDir a;
    init_temp(&a, &type_dir_args);
    a.d.restricted = 0;
    a.d.add = nullptr;
    a.d.slot = args_slot;
    a.d.get = args_get;
    a.d.forall = args_forall;
    a.d.count = args_count;
    a.n = fn->arity;
    Frame *u = closure_env(closure)->unbound;
    for (int i = 0; i < a.n; ++i, u = u->next) {
        a.keys[i] = u->item;
        a.values[i] = args[i];
    }
    Frame f;
    init_temp(&f, &type_frame);
    f.item = &a.d.hdr;
    f.barrier = 1;
    f.joins = f.keyed = f.reused = 0;
    StackGuard guard(st);
    f.next = stack_of(st)->frames;
    stack_of(st)->frames = &f;
    mox_value_t *r = fn->callback ? fn->callback(closure, st) : nullptr;
    resume(st);
    return r;
}

// The arguments of a frame-free built-in after its first, read as the binds would read
// them: it runs at once (*ran) when they are all there and `!` follows, else they are bound
// as they came (*failed: reading one failed, and the reader reported).
__attribute__((noinline)) mox_value_t *apply_frame_free(const char **c, mox_state_t *st, mox_value_t *v, mox_fn_t *fn,
                                                        mox_value_t *first, bool *ran, bool *failed)
{
    mox_value_t *args[kFrameFreeArgs] = {first};
    int n = 1;
    *ran = *failed = false;
    while (n < fn->arity) {
        skip_white(c);
        if (at_term_end(*c) || (**c == '!' && (*c)[1] != '='))
            break;
        if (!parse_opexpr(c, st, &args[n])) {
            *failed = true;
            break;
        }
        ++n;
    }
    skip_white(c);
    if (!*failed && n == fn->arity && **c == '!' && (*c)[1] != '=') {
        ++*c;
        skip_white(c);
        *ran = true;
        return run_frame_free(st, v, fn, args);
    }
    for (int i = 0; i < n; ++i)
        v = bind_one(v, args[i], st, false, i > 0);
    return v;
}

// Runs a closure an argument list has bound, with what the list made for it (see
// CallScope): reused afterwards when nothing can have kept it.
__attribute__((always_inline)) inline mox_value_t *run_scoped(mox_state_t *st, CallScope *scope, mox_value_t *closure)
{
    if (closure != scope->closure) {
        scope->adopt();
        return mox::raw_execute(closure, st);
    }
    struct Running {
        CallScope *saved;
        explicit Running(CallScope *s) : saved(g_running_scope) { g_running_scope = s; }
        ~Running() { g_running_scope = saved; }
    } running(scope);
    mox_value_t *r = mox::raw_execute(closure, st);
    // An older value made during the call may refer to what it made: kept too.
    if (g_frames_taken == scope->taken && gc_promotions == scope->promotions && !scope->has(r))
        scope->recycle();
    else
        scope->adopt();
    return r;
}

// `fn arg!` where fn is an unprimed built-in of one argument with a direct body: the
// body is called on the argument (as running the bound closure would, which only hands
// the argument to the same body) and the `!` is taken.
// The closure's code is a plain built-in with a direct body (its closure type checked).
inline bool direct_body(mox_value_t *v)
{
    mox_value_t *code = reinterpret_cast<mox_closure_t *>(v)->code;
    return code && code->type == &mox_type_fn && reinterpret_cast<mox_fn_t *>(code)->direct;
}

__attribute__((noinline)) bool direct_then_run(const char **c, mox_state_t *st, mox_value_t *fn, mox_value_t *arg,
                                             mox_value_t **out)
{
    mox_closure_t *cl = as_closure(fn);
    if (!cl || cl->primed || !arg || !is_type_fast(cl->code, &mox_type_fn))
        return false;
    auto *f = reinterpret_cast<mox_fn_t *>(cl->code);
    if (!f->direct || f->arity != 1)
        return false;
    const char *p = *c;
    skip_white(&p);
    if (p[0] != '!' || p[1] == '=' || mox_closure_unbound(fn) != 1)
        return false;
    *c = p + 1;
    skip_white(c);
    check_stack(st);
    plan_note_code();
    collect_point(st);
    *out = f->direct(st, fn, arg, nullptr);
    resume(st);
    return true;
}
}  // namespace

bool mox::raw_apply_args(const char **c, mox_state_t *st, int counter, mox_value_t **inout)
{
    mox_value_t *v = *inout;
    // The closure the last bind of this list made while nothing but `v` has seen it (it
    // has not run): the next bind may extend it in place.
    mox_value_t *fresh = nullptr;
    // What a bind of this list made for a closure that runs at once (see CallScope).
    CallScope scope;
    auto run = [&](mox_value_t *closure) {
        if (!scope.n)
            return mox::raw_execute(closure, st);
        return run_scoped(st, &scope, closure);
    };
    auto step = [&]() __attribute__((always_inline)) {
        for (;;) {
            if (!v)
                return false;
            mox_closure_t *cl = as_closure(v);
            if (cl && cl->primed && count_unbound(closure_env(v)) == 0) {
                fresh = nullptr;
                if (counter <= 0) {
                    v = run(v);
                    --counter;
                    if (!v)
                        return false;
                } else {
                    --counter;
                }
            }
            skip_white(c);
            if (**c == '!' && (*c)[1] != '=') {
                ++*c;
                skip_white(c);
                fresh = nullptr;
                v = run(v);
                continue;
            }
            return true;
        }
    };
    if (!step()) {
        *inout = &mox_null;
        return false;
    }
    for (;;) {
        skip_white(c);
        if (at_term_end(*c))
            break;
        const char *save = *c;
        mox_value_t *arg = nullptr;
        if (!parse_opexpr(c, st, &arg)) {
            if (*c == save)
                break;
            break;  // the failing reader reported; what was bound so far stands
        }
        bool in_place = v && v == fresh;
        if (mox_fn_t *fn = in_place ? nullptr : frame_free_fn(v)) {
            bool ran, failed;
            scope.adopt();
            v = apply_frame_free(c, st, v, fn, arg, &ran, &failed);
            fresh = ran ? nullptr : v;
            if (failed)
                break;  // the failing reader reported; what was bound so far stands
            if (!step()) {
                *inout = &mox_null;
                return false;
            }
            continue;
        }
        mox_value_t *r = nullptr;
        if (!in_place && v && v->type == &mox_type_closure && direct_body(v)) {
            scope.adopt();
            if (direct_then_run(c, st, v, arg, &r)) {
                // A one-argument built-in with a direct body, run at once by the `!` after
                // its argument: called on the argument without a bound closure.
                v = r;
                fresh = nullptr;
                if (!step()) {
                    *inout = &mox_null;
                    return false;
                }
                continue;
            }
        }
        if (scope.n && !(in_place && v == scope.closure))
            scope.adopt();
        v = bind_one(v, arg, st, false, in_place, &scope);
        fresh = v;
        if (!step()) {
            *inout = &mox_null;
            return false;
        }
    }
    *inout = v;
    return true;
}

bool mox::raw_parse_value(const char **c, mox_state_t *st, mox_value_t **out)
{
    skip_white(c);
    int counter = 0;
    if (**c == '&' && is_white(static_cast<unsigned char>((*c)[1]))) {
        counter = 1;
        ++*c;
    }
    mox_value_t *v = nullptr;
    if (!parse_opexpr(c, st, &v)) {
        *out = &mox_null;
        return false;
    }
    skip_white(c);
    // An integer or a truth value (whose `_1` is never bound here) at the end of its
    // statement or group: nothing to apply or run.
    if (v && (v->type == &mox_type_int || v == mox_true || v == mox_false_value)) {
        char next = **c;
        if (!next || next == ';' || next == '}' || next == ')' || next == ']' || next == ',') {
            *out = v;
            return true;
        }
    }
    bool ok = mox::raw_apply_args(c, st, counter, &v);
    *out = v;
    return ok;
}

bool mox::raw_parse_expr(const char **c, mox_state_t *st, mox_value_t **out)
{
    skip_white(c);
    if (**c == '(')
        return mox::raw_parse_value(c, st, out);
    const char *start = *c;
    bool assigned = false;
    mox_value_t *last = nullptr;
    for (;;) {
        const char *p = *c;
        const char *at = p;
        mox_dir_t *d;
        mox_value_t *k;
        StmtKind kind;
        StmtStart start_is = kept_stmt(at, st, &kind, &d, &k, &p);
        if (start_is == StmtStart::no_assignment)
            break;
        if (start_is == StmtStart::read) {
            // Trial parse: an lvalue reading may report (undefined index); keep the count.
            int32_t errors = st->errors;
            int steps = 0;
            if (!mox_parse_lvalue(&p, st, &d, &k, &steps)) {
                st->errors = errors;
                break;
            }
            skip_white(&p);
            if (*p != '=' || p[1] == '=') {
                st->errors = errors;
                break;
            }
            ++p;
            note_stmt_read(at, steps, p);
        }
        *c = p;
        mox_value_t *v = nullptr;
        if (!mox::raw_parse_value(c, st, &v)) {
            *out = &mox_null;
            return false;
        }
        // A plain `name =` read before: the cell it assigned last, while it holds.
        if (!assign_kept(st, at, kind, d, k, v) && !mox_dir_set_value(d, k, v)) {
            mox_report_count(st, "failed to assign value to '%s'\n", printed(k, 0).c_str());
            *out = &mox_null;
            return false;
        }
        assigned = true;
        last = v;
        skip_white(c);
    }
    if (assigned) {
        *out = last;
        return true;
    }
    *c = start;
    return mox::raw_parse_value(c, st, out);
}

bool mox::raw_parse_int(const char **c, mox_state_t *st, int64_t *out)
{
    skip_white(c);
    if (**c == '(') {
        const char *p = *c + 1;
        mox_value_t *v = nullptr;
        if (!mox::raw_parse_expr(&p, st, &v) || !expect(&p, st, ")") || !is_type_fast(v, &mox_type_int))
            return false;
        *c = p;
        *out = reinterpret_cast<mox_int_t *>(v)->value;
        return true;
    }
    return mox_scan_int(c, out);
}

static void poll_signal(mox_state_t *st);

// The last statement sequence to end stopped with text left over (reported "error in"):
// a loop whose body ended so ends too, instead of running the body's first part again.
static thread_local bool g_body_stopped;
mox_value_t *mox::raw_execute_body(mox_value_t *body, mox_state_t *st)
{
    // Only code (or a closure over code) has a statement sequence of its own, and it is the
    // last to end: what a built-in body ran inside says nothing of the body itself.
    mox_closure_t *cl = body ? as_closure(body) : nullptr;
    bool own = body && (is_type_fast(body, &mox_type_code) || (cl && is_type_fast(cl->code, &mox_type_code)));
    g_body_stopped = false;
    mox_value_t *r = mox::raw_execute(body, st);
    bool stopped = own && g_body_stopped;
    g_body_stopped = false;
    return stopped ? nullptr : r;
}

bool mox::raw_eval_body(const char **c, mox_state_t *st, mox_value_t **inout)
{
    skip_white(c);
    mox_value_t *v = &mox_null;
    bool ok = true;
    auto stmt_end = [&]() { return !**c || **c == '}' || **c == ';'; };
    if (!stmt_end())
        ok = mox::raw_parse_expr(c, st, &v);
    skip_white(c);
    while (ok && **c == ';' && !st->returning) {
        ++*c;
        skip_white(c);
        poll_signal(st);
        v = &mox_null;
        if (!stmt_end())
            ok = mox::raw_parse_expr(c, st, &v);
        skip_white(c);
    }
    g_body_stopped = ok && **c && !st->returning;
    if (g_body_stopped)
        mox_report_text(st, *c, "error in");
    *inout = ok ? v : nullptr;
    return ok;
}

// ---------------------------------------------------------------------------------------
// `$` expansion

mox_sink_t *mox::raw_expand(mox_state_t *st, mox_sink_t *out, const char *text, size_t len, bool protect)
{
    struct Src {
        std::string text;
        size_t pos;
    };
    std::vector<Src> stack;
    stack.push_back({std::string(text, len), 0});
    int inserted = 0;
    bool failed_limit = false;
    bool quoted = false;
    long depth = 0;
    int prev = 0;
    // Exhausted sources are popped only when the next character is wanted, so the
    // source a character came from is still on top when it is put back.
    auto getc = [&]() -> int {
        while (!stack.empty()) {
            Src &s = stack.back();
            if (s.pos < s.text.size())
                return static_cast<unsigned char>(s.text[s.pos++]);
            if (stack.size() == 1)
                return -1;
            stack.pop_back();
        }
        return -1;
    };
    auto unget = [&](int ch) {
        if (ch >= 0 && !stack.empty() && stack.back().pos > 0)
            --stack.back().pos;
    };
    for (int ch; (ch = getc()) >= 0;) {
        if (ch == '"')
            quoted = !quoted;
        if (!quoted) {
            if (ch == '{')
                ++depth;
            else if (ch == '}' && depth > 0)
                --depth;
        }
        if (protect && depth > 0 && !(ch == '{' && depth == 1 && false)) {
            mox_sink_putc(out, ch);
            prev = ch;
            continue;
        }
        if (ch == '\\') {
            int d = getc();
            mox_sink_putc(out, ch);
            if (d < 0)
                break;
            mox_sink_putc(out, d);
            prev = d == '\\' ? 0 : d;
            continue;
        }
        if (ch != '$') {
            mox_sink_putc(out, ch);
            prev = ch;
            continue;
        }
        int d = getc();
        std::string expr;
        if (d == '$') {
            mox_sink_putc(out, '$');
            prev = '$';
            continue;
        }
        if (d == '{') {
            for (int e; (e = getc()) >= 0 && e != '}';)
                if (expr.size() < 130)
                    expr += static_cast<char>(e);
        } else if (d >= 0 && is_name_char(d)) {
            int e = d;
            do {
                if (expr.size() < 130)
                    expr += static_cast<char>(e);
            } while ((e = getc()) >= 0 && is_name_char(e));
            unget(e);
        } else if (d == '@') {
            expr = "@";
            int e;
            while ((e = getc()) >= 0 && isdigit(e))
                expr += static_cast<char>(e);
            unget(e);
        } else {
            fprintf(stderr, "%s: syntax error in $ expansion - \"%s\"\n", mox_codeid(), "");
            continue;
        }
        if (failed_limit)
            continue;
        const char *p = expr.c_str();
        mox_value_t *v = nullptr;
        bool ok = mox::raw_eval_body(&p, st, &v) && !*p;
        if (!ok || !v) {
            fprintf(stderr, "%s: syntax error in $ expansion - \"%s\"\n", mox_codeid(), expr.c_str());
            continue;
        }
        if (is_type_fast(v, &mox_type_string)) {
            if (stack.size() > 64 || ++inserted > 10000) {
                fprintf(stderr, "%s: syntax error in $ expansion - \"%s\" nested too deep\n", mox_codeid(),
                        expr.c_str());
                failed_limit = true;
                // drop every inserted text: only the original line goes on
                while (stack.size() > 1)
                    stack.pop_back();
                continue;
            }
            const char *t;
            size_t n;
            mox_string_text(v, &t, &n);
            stack.push_back({std::string(t, n), 0});
        } else {
            mox_print_value(out, st->root, v, 1);
        }
        (void)prev;
    }
    return out;
}

bool mox::expand_line(mox_state_t *st, const char *text, size_t len, std::string &out)
{
    struct Buffer {
        mox_sink_t sink;
        Buffer() { mox_sink_buffer_init(&sink); }
        ~Buffer() { mox_sink_buffer_release(&sink); }
    } buffer;
    raw_expand(st, &buffer.sink, text, len, true);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&buffer.sink, &t, &n);
    out.assign(t, n);
    if (!memchr(t, '\0', n))
        return true;
    mox_report_count(st, "command line holds a NUL byte - command not run\n");
    return false;
}

// ---------------------------------------------------------------------------------------
// Execution

namespace {

// Evaluates code text as a statement sequence with a source over it on the input stack.
mox_value_t *run_code_text(mox_state_t *st, mox_value_t *code, const char *failure)
{
    auto *cd = reinterpret_cast<mox_code_t *>(code);
    const char *t;
    size_t n;
    if (cd->text && cd->text->type == &type_string_heap) {
        // A heap string always has its text in place.
        auto *s = reinterpret_cast<mox_string_t *>(cd->text);
        t = s->text;
        n = s->length;
    } else if (!mox_string_text(cd->text, &t, &n)) {
        return nullptr;
    }
    Held held;
    hold(code);
    // A heap string carries a NUL after its text and never changes: read it in place.
    std::string copy;
    const char *text = t;
    if (cd->text->type != &type_string_heap) {
        copy.assign(t, n);
        text = copy.c_str();
    }
    // The body's kept readings; its flat form, while it holds, runs each statement in turn.
    BodyReadings kept(text, n);
    size_t read_from;
    if (mox_value_t *v; kept.run_flat(st, &read_from, &v)) {
        g_body_stopped = false;
        return v;
    }
    mox_source_t record;
    mox_source_t *src = source_body_init(&record, cd->source, cd->line, text, n);
    src->flags = 2;  // a code body being evaluated
    mox_input_push(&st->reader.input, src);
    uint8_t ended = st->reader.ended;
    st->reader.ended = 0;
    // The source's cursor follows the evaluation so that messages carry the right line.
    const char *c = text + read_from;
    struct Pop {
        mox_state_t *st;
        mox_source_t *src;
        uint8_t ended;
        ~Pop()
        {
            // Also when `exit` has dropped the record already: it is only unlinked here.
            if (mox_input_remove(&st->reader.input, src))
                mox_source_free(&src);
            st->reader.ended = ended;
        }
    } pop{st, src, ended};
    mox_value_t *v = nullptr;
    bool ok = mox::raw_eval_body(&c, st, &v);
    if (st->returning) {
        st->returning = 0;
        return st->line_value ? st->line_value : &mox_null;
    }
    if (!ok && failure)
        mox_report_count(st, "%s", failure);
    return ok ? v : nullptr;
}

__attribute__((noinline)) mox_value_t *execute_closure(mox_state_t *st, mox_value_t *value)
{
    CallScope *scope = g_running_scope;
    g_running_scope = nullptr;
    if (scope && scope->closure != value)
        scope = nullptr;
    mox_closure_t *cl = as_closure(value);
    Env *e = closure_env(value);
    if (e && e->unbound) {
        mox_report_count(st, "can't invoke closure - no argument for %s\n", printed(e->unbound->item, 0).c_str());
        return nullptr;
    }
    mox_value_t *code = cl->code;
    if (is_type_fast(code, &mox_type_cmd)) {
        mox_value_t *arg = cl->env ? mox_dir_get(as_dir(cl->env), "_1") : nullptr;
        const char *t;
        size_t n;
        if (is_type_fast(arg, &mox_type_code))
            arg = reinterpret_cast<mox_code_t *>(arg)->text;
        if (!is_type_fast(arg, &mox_type_string) || !mox_string_text(arg, &t, &n))
            return nullptr;
        std::string line;
        if (!mox::expand_line(st, t, n, line))
            return &mox_null;  // refused and reported, as a built-in's wrong argument
        const char *c = line.c_str();
        auto *cmd = reinterpret_cast<mox_cmd_t *>(code);
        mox_value_t *r = cmd->callback ? cmd->callback(&c, value, st) : nullptr;
        resume(st);
        return r;
    }
    StackGuard guard(st);
    if (is_type_fast(code, &mox_type_fn)) {
        push_frame(st, cl->env ? cl->env : &mox_dir_new()->hdr, 1);
        auto *fn = reinterpret_cast<mox_fn_t *>(code);
        mox_value_t *r = fn->callback ? fn->callback(value, st) : nullptr;
        resume(st);
        return r;
    }
    if (is_type_fast(code, &mox_type_code)) {
        mox_value_t *entered = st->entered;
        if (scope && cl->env) {
            if (Frame *f = call_frame(scope, cl->env, stack_of(st)->frames, 1))
                stack_of(st)->frames = f;
        } else {
            push_frame(st, cl->env ? cl->env : &mox_dir_new()->hdr, 1);
        }
        mox_value_t *r = run_code_text(st, code, "error in closure code body\n");
        st->entered = entered;
        return r;
    }
    mox_report_count(st, "unexpected closure body - %s not executable\n", mox_type_name(code));
    return nullptr;
}

}  // namespace

// One element of `for`: the binding bound to the element and run. The closure that binding
// made, its directory holding the one name and the invocation frame pushed to run it are
// kept and serve the next element (the name's value replaced) while nothing could have
// kept any of them: the body handed out no frame or frame directory (no view, no closure
// capturing its context, no `local`), the directory still holds that name alone, and the
// frames beneath are the same. Otherwise the next element binds afresh, as each did.
mox_value_t *mox::loop_element(mox_state_t *st, mox_value_t *binding, mox_value_t *value, LoopFrame *lf)
{
    Env *s = stack_of(st);
    auto *kept = static_cast<Frame *>(lf->frame);
    if (kept && lf->handed_out == g_frames_taken && kept->next == s->frames && dir_count(lf->dir) == 1 &&
        mox_dir_get_value(lf->dir, lf->name) && mox_dir_set_value(lf->dir, lf->name, value)) {
        check_stack(st);
        plan_note_code();
        collect_point(st);
        StackGuard guard(st);
        mox_value_t *entered = st->entered;
        s->frames = kept;
        mox_value_t *r = run_code_text(st, as_closure(lf->bound)->code, "error in closure code body\n");
        st->entered = entered;
        if (lf->handed_out != g_frames_taken)
            lf->frame = nullptr;
        return r;
    }
    lf->frame = nullptr;
    Env *be = closure_env(binding);
    mox_value_t *name = be && be->unbound ? be->unbound->item : nullptr;
    mox_value_t *b = mox::raw_closure_bind(binding, value, st, false);
    mox_closure_t *cl = b ? as_closure(b) : nullptr;
    Env *e = cl ? closure_env(b) : nullptr;
    if (!cl || !name || !is_type_fast(cl->code, &mox_type_code) || !e || e->unbound || !e->frames ||
        !dir_is_plain(as_dir(e->frames->item)))
        return b ? mox::raw_execute(b, st) : nullptr;
    // raw_execute and execute_closure for a code closure, the pushed frame noted.
    check_stack(st);
    plan_note_code();
    collect_point(st);
    StackGuard guard(st);
    mox_value_t *entered = st->entered;
    uint64_t before = g_frames_taken;
    push_frame(st, cl->env, 1);
    Frame *pushed = s->frames;
    mox_value_t *r = run_code_text(st, cl->code, "error in closure code body\n");
    st->entered = entered;
    if (g_frames_taken == before && pushed && pushed->item == cl->env) {
        pushed->reused = 1;
        lf->bound = b;
        lf->frame = pushed;
        lf->dir = as_dir(e->frames->item);
        lf->name = name;
        lf->handed_out = before;
    }
    return r;
}

mox_value_t *mox::raw_execute(mox_value_t *value, mox_state_t *st)
{
    if (!value)
        return nullptr;
    check_stack(st);
    plan_note_code();
    collect_point(st);
    if (is_type_fast(value, &mox_type_code))
        return run_code_text(st, value, "badly formed code\n");
    if (as_closure(value))
        return execute_closure(st, value);
    mox_report_count(st, "a %s value is not executable:\n", mox_type_name(value));
    mox_eprint_value(st, value);
    fputc('\n', stderr);
    return nullptr;
}

extern "C" int mox_throw(mox_state_t *st, mox_value_t *value)
{
    if (!st || st->handlers <= 0)
        return 0;
    st->thrown = value;
    throw Thrown{value};
}

namespace {
// What a handler puts back when a value is thrown through it.
struct Saved {
    mox_state_t *st;
    Frame *frames;
    mox_value_t *entered;
    mox_value_t *thrown;
    mox_source_t *input;
    uint8_t ended;
    explicit Saved(mox_state_t *s)
        : st(s), frames(stack_of(s)->frames), entered(s->entered), thrown(s->thrown), input(s->reader.input),
          ended(s->reader.ended)
    {
    }
    void restore()
    {
        stack_of(st)->frames = frames;
        st->entered = entered;
        // Sources pushed since go; the ones that were there stay.
        bool present = false;
        for (mox_source_t *s = st->reader.input; s; s = s->next)
            present |= s == input;
        if (present)
            while (st->reader.input && st->reader.input != input)
                mox_input_drop(&st->reader.input);
        st->reader.ended = ended;
    }
};
}  // namespace

template <typename F>
static mox_value_t *protect(mox_state_t *st, int *completed, F body)
{
    Saved saved(st);
    st->thrown = nullptr;
    ++st->handlers;
    // The handler goes on every way out, also when a line is abandoned through it.
    struct Uninstall {
        mox_state_t *st;
        ~Uninstall() { --st->handlers; }
    } uninstall{st};
    try {
        mox_value_t *v = body();
        st->thrown = saved.thrown;
        if (completed)
            *completed = 1;
        return v;
    } catch (Thrown &t) {
        saved.restore();
        st->thrown = saved.thrown;
        if (completed)
            *completed = 0;
        return t.value;
    }
}

mox_value_t *mox::raw_execute_catch(mox_state_t *st, mox_value_t *value, int *completed)
{
    return protect(st, completed, [&] { return mox::raw_execute(value, st); });
}

mox_value_t *mox::raw_dispatch_catch(mox_state_t *st, const char **cursor, int *completed)
{
    return protect(st, completed, [&] { return mox::raw_dispatch_line(cursor, st); });
}

mox_value_t *mox::raw_call_protected(mox_state_t *st, mox_value_t *(*fn)(mox_state_t *, void *), void *data,
                                           int *completed)
{
    return protect(st, completed, [&] {
        mox_value_t *r = fn(st, data);
        resume(st);
        return r;
    });
}

mox_value_t *mox::raw_invoke_line(const char **c, mox_value_t *v, mox_state_t *st)
{
    check_stack(st);
    mox_closure_t *cl = as_closure(v);
    if (cl && is_type_fast(cl->code, &mox_type_cmd))
        v = cl->code;
    if (is_type_fast(v, &mox_type_cmd)) {
        auto *cmd = reinterpret_cast<mox_cmd_t *>(v);
        mox_value_t *carrier = cl ? &cl->hdr : v;
        mox_value_t *r = cmd->callback ? cmd->callback(c, carrier, st) : nullptr;
        resume(st);
        return r;
    }
    if (cl || is_type_fast(v, &mox_type_fn)) {
        if (cl && !cl->code) {
            mox_report_count(st, "closure has no code part to execute:");
            mox_eprint_value(st, v);
            fputc('\n', stderr);
            return &mox_null;
        }
        mox_value_t *r = v;
        if (is_type_fast(v, &mox_type_fn)) {
            r = new_closure(v, nullptr, 0);
        }
        if (!mox::raw_apply_args(c, st, 0, &r)) {
            mox_report_count(st, "error in parsing closure arguments\n");
            return &mox_null;
        }
        mox_closure_t *rc = as_closure(r);
        if (cl && cl->primed)
            return r;
        // Only a closure with nothing left unbound, or code, runs; other results stand.
        if (rc && rc->code && count_unbound(closure_env(r)) == 0 && r != mox_true && r != mox_false_value &&
            r != v)
            return mox::raw_execute(r, st);
        if (rc && rc->code && count_unbound(closure_env(r)) == 0 && r == v)
            return mox::raw_execute(r, st);
        if (is_type_fast(r, &mox_type_code))
            return mox::raw_execute(r, st);
        return r;
    }
    if (is_type_fast(v, &mox_type_code)) {
        const char *p = *c;
        skip_white(&p);
        if (*p) {
            mox_report_count(st, "code value can have no arguments\n");
            return nullptr;
        }
        mox_value_t *r = run_code_text(st, v, nullptr);
        if (!r)
            mox_report_count(st, "code execution failed - %s\n", *c);
        return r;
    }
    if (is_type_fast(v, &mox_type_dir)) {
        StackGuard guard(st);
        push_frame(st, v, 0);
        const char *start = *c;
        if (**c == '.')
            ++*c;
        std::string name = read_name(c, 128);
        mox_value_t *found = name.empty() ? nullptr : mox_dir_get(st->stack, name.c_str());
        if (found) {
            skip_white(c);
            return mox::raw_invoke_line(c, found, st);
        }
        *c = start;
        if (**c == '.')
            ++*c;
        mox_value_t *parse = mox_dir_get(st->stack, "parse");
        mox_value_t *bad = is_type_fast(parse, &mox_type_dir) ? mox_dir_get(as_dir(parse), "on_badcmd") : nullptr;
        if (bad && bad != &mox_null)
            return mox::raw_invoke_line(c, bad, st);
        return nullptr;
    }
    return v;
}

mox_value_t *mox::raw_dispatch_line(const char **c, mox_state_t *st)
{
    if (st->echo) {
        fprintf(st->echo, st->echo_format ? st->echo_format : "%s\n", *c);
        fflush(st->echo);
    }
    const char *start = *c;
    bool top = st->top_line;
    st->top_line = 0;
    std::string name = read_name(c, 128);
    mox_value_t *v = name.empty() ? nullptr : mox_dir_get(st->stack, name.c_str());
    if (top)
        st->top_command = v;
    if (v) {
        skip_white(c);
        return mox::raw_invoke_line(c, v, st);
    }
    *c = start;
    mox_value_t *parse = mox_dir_get(st->stack, "parse");
    mox_value_t *bad = is_type_fast(parse, &mox_type_dir) ? mox_dir_get(as_dir(parse), "on_badcmd") : nullptr;
    if (bad && bad != &mox_null)
        return mox::raw_invoke_line(c, bad, st);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Signals

extern "C" void mox_on_signal(int signo) { g_signal = signo; }

extern "C" bool mox_signal_pending(void) { return g_signal != 0; }

void mox::poll_signals(mox_state_t *st) { poll_signal(st); }

extern "C" void mox_signal_poll(mox_state_t *state) { poll_signal(state); }

static void poll_signal(mox_state_t *st)
{
    collect_point(st);
    int signo = g_signal;
    if (!signo || !st)
        return;
    g_signal = 0;
    mox_value_t *ex = mox_dir_get(st->root, "exception");
    mox_value_t *handler = is_type_fast(ex, &mox_type_dir) ? mox_dir_get(as_dir(ex), "signal") : nullptr;
    if (as_closure(handler)) {
        mox_value_t *bound = mox::raw_closure_bind(handler, mox_int_new(signo), st, false);
        if (bound)
            mox::raw_execute(bound, st);
        return;
    }
    fprintf(stderr, "%s: no registered Mox signal handler\n", mox_codeid());
    g_ctrl_c = true;
}

// ---------------------------------------------------------------------------------------
// Interned names

mox_value_t *mox::intern_name_kept(const char *text, size_t len, bool *kept)
{
    // Never destroyed: the names stay reachable for the whole run.
    static auto &table = *new std::unordered_map<std::string, mox_value_t *>();
    constexpr size_t kMaxNames = 65536, kMaxLength = 64;
    *kept = false;
    if (len > kMaxLength)
        return mox_string_new(text, len);
    std::string key(text, len);
    auto it = table.find(key);
    if (it != table.end()) {
        *kept = true;
        return it->second;
    }
    if (table.size() >= kMaxNames)
        return mox_string_new(text, len);
    char *copy = strdup(key.c_str());
    mox_value_t *v = copy ? static_name(copy, len) : nullptr;
    if (!v) {
        free(copy);
        return mox_string_new(text, len);
    }
    table.emplace(std::move(key), v);
    *kept = true;
    return v;
}

mox_value_t *mox::intern_name(const char *text, size_t len)
{
    bool kept;
    return intern_name_kept(text, len, &kept);
}

// ---------------------------------------------------------------------------------------
// Collection points

void mox::hold(mox_value_t *v)
{
    if (v)
        g_held.push_back(v);
}
size_t mox::held_mark() { return g_held.size(); }
void mox::held_release(size_t mark)
{
    while (g_held.size() > mark)
        g_held.pop_back();  // mostly one value: no call into the vector's resizing
}

// Inside a loop that collects, a long-running line collects too once the heap has grown enough
// since the last collection: values of running frames are roots (the C stack is scanned,
// and what the evaluator holds elsewhere is listed), so nothing in use is freed.
void mox::collect_point(mox_state_t *st)
{
    if (heap_count < g_collect_at || g_collecting_loops <= 0 || !st)
        return;
    gc_running(&st->hdr, g_held.data(), g_held.size());
    g_collect_at = heap_count + std::max(kCollectStep, heap_count / 2);
}

// ---------------------------------------------------------------------------------------
// References

namespace {
// The directory a reference stores into: the frame of its environment that is the target
// its function names (a reference's data word; other assignment functions name none).
// Compared only with the frames of the closure being run, which keep it alive.
mox_dir_t *ref_target(mox_value_t *closure, mox_fn_t *fn)
{
    auto *want = reinterpret_cast<mox_value_t *>(fn->data);
    Env *e = closure_env(closure);
    for (Frame *f = e ? e->frames : nullptr; f && want; f = f->next)
        if (f->item == want)
            return as_dir(want);
    return nullptr;
}

mox_value_t *assign_cb(mox_value_t *closure, mox_state_t *st)
{
    auto *cl = as_closure(closure);
    auto *fn = reinterpret_cast<mox_fn_t *>(cl->code);
    mox_dir_t *target = ref_target(closure, fn);
    mox_value_t *v = mox_arg(st, 1);
    if (!target || !mox_dir_set_value(target, fn->held, v ? v : &mox_null)) {
        mox_report_count(st, "failed to set value of %s'\n", printed(fn->held).c_str());
        return nullptr;
    }
    return v;
}

}  // namespace

// The value-holding function: the evaluator's assignment (its callback stores the bound
// value under the held key); the variant is kept in the data word.
extern "C" mox_value_t *mox_assign_fn_new(mox_value_t *value, uint8_t variant)
{
    auto *fn = alloc<mox_fn_t>(&type_fn_held);
    if (!fn)
        return nullptr;
    fn->help = "- assign value to name";
    fn->callback = assign_cb;
    fn->arity = 1;
    fn->data = variant;
    fn->held = value;
    return &fn->hdr;
}

// The reference of `@`: the assignment function over the key, an environment whose
// outermost frame is the target directory (so the reference reads and indexes as the
// target does) with a directory holding the getter (a closure over the code "." and the
// key, run in the target) in front of it when a getter name is given, and the one unbound
// name `_1`. The function names the target frame in its data word.
extern "C" mox_value_t *mox_ref_new(mox_dir_t *dir, mox_value_t *key, const char *getter, mox_state_t *st)
{
    if (!dir || !key || !st)
        return nullptr;
    frames_taken();
    // A state's invocation stack is taken as a view of it as it stands now: the live stack
    // as a frame of its own would hold the reference's environment inside itself.
    mox_value_t *target = frame_item(dir);
    mox_value_t *fn = target ? mox_assign_fn_new(key, 0) : nullptr;
    Frame *frames = fn ? frame_new(target, nullptr, 0) : nullptr;
    if (!frames)
        return nullptr;
    reinterpret_cast<mox_fn_t *>(fn)->data = reinterpret_cast<intptr_t>(target);
    if (getter) {
        mox_dir_t *holder = mox_dir_new();
        std::string get_text = "." + printed(key, 0);
        mox_value_t *gcode = mox_code_new(make_string(get_text), "<lhv>", st->reader.line);
        Frame *gf = frame_new(target, nullptr, 0);
        Env *genv = gf ? env_new(&mox_type_dir_invocation, gf, nullptr) : nullptr;
        if (!holder || !mox_dir_set(holder, getter, new_closure(gcode, genv ? &genv->d.hdr : nullptr, 0)) ||
            !(frames = frame_new(&holder->hdr, frames, 0)))
            return nullptr;
    }
    Frame *names = frame_new(make_string("_1"), nullptr, 0);
    Env *e = names ? env_new(&mox_type_dir_invocation, frames, names) : nullptr;
    return e ? new_closure(fn, &e->d.hdr, 0) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Command loops

namespace {

struct InputSave {
    mox_state_t *st;
    mox_reader_t saved;
    explicit InputSave(mox_state_t *s) : st(s), saved(s->reader) {}
    ~InputSave()
    {
        mox_input_drop_all(&st->reader);
        st->reader = saved;
        st->reader.pos.input = &st->reader.input;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The host boundary. A host's call into the evaluator (every mox_* entry that can run
// code) stops whatever unwinds out of it: the abandonment of a nested line, a `throw`
// aimed at a handler outside the host's call, an exception of a built-in. The host gets
// its failure value; the state remembers what was unwinding, a further call from the
// same host frame fails at once, and when the host returns into the evaluator the
// unwinding goes on from there (resume). A host call that is not nested in an evaluation
// starts afresh.

namespace {
enum : uint8_t { kUnwindNone, kUnwindAbandon, kUnwindThrow };

void stop_unwinding(mox_state_t *st)
{
    st->unwind = kUnwindNone;
    st->unwind_value = nullptr;
}

// An exception that is not the evaluator's own: a counted error, and the line is abandoned.
void abandon_for(mox_state_t *st, const char *what)
{
    mox_report_count(st, "%s - execution abandoned\n", what);
    st->unwind = kUnwindAbandon;
}
}  // namespace

template <typename R, typename F>
static R at_boundary(mox_state_t *st, R failed, F body)
{
    if (!st)
        return body();
    if (st->unwind) {
        if (st->host_entries > 0)
            return failed;  // the host frame is being unwound: nothing more runs in it
        stop_unwinding(st);
    }
    ++st->host_entries;
    struct Leave {
        mox_state_t *st;
        ~Leave() { --st->host_entries; }
    } leave{st};
    try {
        return body();
    } catch (Abandon &) {
        st->unwind = kUnwindAbandon;
    } catch (Thrown &t) {
        st->unwind = kUnwindThrow;
        st->unwind_value = t.value;
    } catch (std::bad_alloc &) {
        abandon_for(st, "out of memory");
    } catch (std::exception &e) {
        abandon_for(st, e.what());
    } catch (...) {
        abandon_for(st, "unexpected failure");
    }
    return failed;
}

mox_value_t *mox::run_dir_operation(mox_state_t *st, mox_value_t *(*fn)(void *), void *data)
{
    bool host = host_dir_call;
    host_dir_call = false;
    struct Restore {
        bool host;
        ~Restore() { host_dir_call = host; }
    } restore{host};
    if (!host)
        return fn(data);
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] { return fn(data); });
}

void mox::resume_unwinding(mox_state_t *st)
{
    uint8_t kind = st->unwind;
    mox_value_t *value = st->unwind_value;
    stop_unwinding(st);
    if (kind == kUnwindThrow && st->handlers > 0) {
        st->thrown = value;
        throw Thrown{value};
    }
    throw Abandon{};
}

extern "C" mox_value_t *mox_execute(mox_value_t *value, mox_state_t *st)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] { return raw_execute(value, st); });
}
extern "C" mox_value_t *mox_closure_bind(mox_value_t *closure, mox_value_t *value, mox_state_t *st, bool tolerant)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr),
                       [&] { return raw_closure_bind(closure, value, st, tolerant); });
}
extern "C" bool mox_parse_term(const char **c, mox_state_t *st, mox_value_t **out)
{
    return at_boundary(st, false, [&] { return raw_parse_term(c, st, out); });
}
extern "C" bool mox_apply_args(const char **c, mox_state_t *st, int counter, mox_value_t **inout)
{
    return at_boundary(st, false, [&] { return raw_apply_args(c, st, counter, inout); });
}
extern "C" bool mox_parse_value(const char **c, mox_state_t *st, mox_value_t **out)
{
    return at_boundary(st, false, [&] { return raw_parse_value(c, st, out); });
}
extern "C" bool mox_parse_expr(const char **c, mox_state_t *st, mox_value_t **out)
{
    return at_boundary(st, false, [&] { return raw_parse_expr(c, st, out); });
}
extern "C" bool mox_parse_int(const char **c, mox_state_t *st, int64_t *out)
{
    return at_boundary(st, false, [&] { return raw_parse_int(c, st, out); });
}
extern "C" bool mox_eval_body(const char **c, mox_state_t *st, mox_value_t **inout)
{
    return at_boundary(st, false, [&] { return raw_eval_body(c, st, inout); });
}
extern "C" mox_sink_t *mox_expand(mox_state_t *st, mox_sink_t *out, const char *text, size_t len, bool protect)
{
    return at_boundary(st, out, [&] { return raw_expand(st, out, text, len, protect); });
}
extern "C" mox_value_t *mox_invoke_line(const char **c, mox_value_t *v, mox_state_t *st)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] { return raw_invoke_line(c, v, st); });
}
extern "C" mox_value_t *mox_dispatch_line(const char **c, mox_state_t *st)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] { return raw_dispatch_line(c, st); });
}
extern "C" bool mox_opparse(const char **c, mox_opctx_t *ctx, int level, mox_value_t **out)
{
    return at_boundary(ctx ? ctx->state : nullptr, false, [&] { return raw_opparse(c, ctx, level, out); });
}
extern "C" bool mox_parse_opexpr(const char **c, mox_state_t *st, mox_value_t **out)
{
    return at_boundary(st, false, [&] { return raw_parse_opexpr(c, st, out); });
}
extern "C" mox_value_t *mox_run_value_args(mox_state_t *st, mox_value_t *v, const char *name, const char **words,
                                           int n, bool option_mode)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr),
                       [&] { return raw_run_value_args(st, v, name, words, n, option_mode); });
}
extern "C" mox_value_t *mox_execute_catch(mox_state_t *st, mox_value_t *value, int *completed)
{
    if (completed)
        *completed = 1;
    return at_boundary(st, static_cast<mox_value_t *>(nullptr),
                       [&] { return raw_execute_catch(st, value, completed); });
}
extern "C" mox_value_t *mox_dispatch_catch(mox_state_t *st, const char **cursor, int *completed)
{
    if (completed)
        *completed = 1;
    return at_boundary(st, static_cast<mox_value_t *>(nullptr),
                       [&] { return raw_dispatch_catch(st, cursor, completed); });
}
extern "C" mox_value_t *mox_call_protected(mox_state_t *st, mox_value_t *(*fn)(mox_state_t *, void *), void *data,
                                           int *completed)
{
    if (completed)
        *completed = 1;
    return at_boundary(st, static_cast<mox_value_t *>(nullptr),
                       [&] { return raw_call_protected(st, fn, data, completed); });
}
extern "C" mox_value_t *mox_run_source(mox_state_t *st, mox_source_t *source, const char *init, const char *rc_name,
                                       bool collect, bool interactive, void (*hook)(mox_state_t *, bool, void *),
                                       void *hook_data)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] {
        return raw_run_source(st, source, init, rc_name, collect, interactive, hook, hook_data);
    });
}

extern "C" mox_source_t *mox_rc_source(mox_state_t *, const char *program, FILE **out)
{
    if (!program)
        return nullptr;
    std::string upper;
    for (const char *p = program; *p && upper.size() < 64; ++p)
        upper += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    const char *env = getenv((upper + "_RC").c_str());
    std::string path = env ? env : "." + std::string(program) + "/" + program + ".rc";
    std::string home_path;
    FILE *f = nullptr;
    if (!env) {
        // A start-up file in the working directory runs only when it and its folder are the
        // user's own and not writable by others. Both are opened first and the checks made
        // on what was opened, so a name swapped after the check is never the one read.
        std::string folder = "." + std::string(program);
        std::string leaf = std::string(program) + ".rc";
        int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fd = dfd >= 0 ? openat(dfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        bool present = fd >= 0 || (dfd >= 0 && errno == ELOOP);
        struct stat sf, sd;
        if (fd >= 0 && fstat(fd, &sf) == 0 && fstat(dfd, &sd) == 0 && S_ISREG(sf.st_mode) &&
            sf.st_uid == getuid() && sd.st_uid == getuid() && !(sf.st_mode & 022) && !(sd.st_mode & 022)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            f = fdopen(fd, "r");
            if (f)
                fd = -1;
        } else if (present) {
            fprintf(stderr, "%s: warning - ignoring RC file '%s' - not owned by you or writable by others\n",
                    mox_codeid(), path.c_str());
        }
        if (fd >= 0)
            close(fd);
        if (dfd >= 0)
            close(dfd);
    } else {
        f = fopen(path.c_str(), "r");
    }
    const int first_why = f ? 0 : errno;
    if (!f) {
        const char *home = getenv("HOME");
        if (!home)
            return nullptr;
        home_path = std::string(home) + "/" + path;
        f = fopen(home_path.c_str(), "r");
        if (!f) {
            // A named file that is there but unreadable is the one reported, with its reason.
            if (env && first_why != ENOENT)
                printf("%s: can't open RC file '%s': %s\n", mox_codeid(), path.c_str(), strerror(first_why));
            else if (env)
                printf("%s: can't open RC file '%s': %s\n", mox_codeid(), home_path.c_str(), strerror(errno));
            return nullptr;
        }
    }
    if (out)
        *out = f;
    return mox_source_from_file(f, 1, path.c_str());
}

bool mox::report_refused_command(mox_state_t *st)
{
    const char why = st->reader.open_char;
    if (why != kOverlongCommand && why != kCutCommand)
        return false;
    // The source may be gone already: the report names the line where the command began.
    st->reader.open_char = 0;
    ++st->cut_sources;
    mox_source_t *os = source_line_text(st->reader.source, st->reader.line, "", 0);
    mox_input_push(&st->reader.input, os);
    if (why == kOverlongCommand)
        mox_report_count(st, "command longer than %zu characters - rest of the input from '%s' not read\n",
                         kCommandLimit, st->reader.source);
    else
        mox_report_count(st, "input line cut short - command not run\n");
    if (os && mox_input_remove(&st->reader.input, os))
        mox_source_free(&os);
    return true;
}

mox_value_t *mox::raw_run_source(mox_state_t *st, mox_source_t *source, const char *init, const char *rc_name,
                                  bool collect, bool interactive, void (*hook)(mox_state_t *, bool, void *),
                                       void *hook_data)
{
    InputSave save(st);
    mox_reader_init(&st->reader);
    st->reader.line = -1;
    if (source)
        mox_input_push(&st->reader.input, source);
    mox_source_t *own = source;
    if (init) {
        mox_source_t *t = mox_source_text_copy("<INIT>", init, strlen(init));
        mox_input_push(&st->reader.input, t);
    }
    if (rc_name)
        mox_input_push(&st->reader.input, mox_rc_source(st, rc_name, nullptr));
    // The handlers, the registered state and the Ctrl-C flag are put back however the
    // loop ends (a throw out of a nested loop unwinds through here).
    struct SignalScope {
        struct sigaction old_fpe {}, old_int {};
        mox_state_t *old_state;
        bool interactive, keep_request;
        SignalScope(mox_state_t *s, bool inter) : old_state(g_signal_state), interactive(inter)
        {
            struct sigaction sa {};
            sa.sa_handler = mox_on_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGFPE, &sa, &old_fpe);
            if (interactive)
                sigaction(SIGINT, &sa, &old_int);
            g_signal_state = s;
            // A loop nested in an interactive one (a sourced file) leaves a Ctrl-C request
            // standing for the interactive loop, which reports it and returns to its prompt.
            keep_request = !interactive && g_interactive_loops > 0;
            if (!keep_request)
                g_ctrl_c = false;
            g_interactive_loops += interactive;
        }
        ~SignalScope()
        {
            g_interactive_loops -= interactive;
            sigaction(SIGFPE, &old_fpe, nullptr);
            if (interactive)
                sigaction(SIGINT, &old_int, nullptr);
            g_signal_state = old_state;
            if (!keep_request)
                g_ctrl_c = false;
        }
    } signal_scope(st, interactive);
    struct CollectingLoop {
        bool on;
        explicit CollectingLoop(bool c) : on(c) { g_collecting_loops += on; }
        ~CollectingLoop() { g_collecting_loops -= on; }
    } collecting_loop(collect);
    mox_value_t *result = &mox_null;
    while (!st->reader.ended) {
        if (hook)
            hook(st, interactive, hook_data);
        poll_signal(st);
        if (g_ctrl_c) {
            if (signal_scope.keep_request)
                break;  // the rest of this source is abandoned
            if (interactive) {
                printf("%s: Ctrl-C exit request detected\n", mox_codeid());
                fflush(stdout);
                mox_source_t *top = st->reader.input;
                if (top && top == own && !top->next) {
                    fprintf(stderr, "%s: still reading initial source\n", mox_codeid());
                } else {
                    fprintf(stderr, "%s: popping input stack\n", mox_codeid());
                    while (st->reader.input && !(st->reader.input == own && !st->reader.input->next))
                        mox_input_drop(&st->reader.input);
                    fprintf(stderr, "%s: linesource %s\n", mox_codeid(), "back to original");
                }
                g_ctrl_c = false;
                if (!st->reader.input)
                    break;
                continue;
            }
        }
        mox_sink_t line;
        mox_sink_buffer_init(&line);
        mox_read_command(&st->reader, &line);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&line, &t, &n);
        std::string raw(t, n);
        mox_sink_buffer_release(&line);
        memcpy(st->reader.pos.name, st->reader.source, sizeof st->reader.source);
        st->reader.pos.line = st->reader.line;
        if (report_refused_command(st))
            continue;
        if (st->reader.open_char) {
            // The input ended inside a quote or bracket: the half-read command does not
            // run; the report names the line where the construct opened.
            mox_source_t *os = source_line_text(st->reader.source, st->reader.open_line, "", 0);
            mox_input_push(&st->reader.input, os);
            mox_report_count(st, "end of input inside '%c' opened here - command not run\n", st->reader.open_char);
            if (os && mox_input_remove(&st->reader.input, os))
                mox_source_free(&os);
            st->reader.open_char = 0;
            continue;
        }
        std::string text;
        bool empty = false;
        mox_source_t *rs = nullptr, *ls = nullptr;
        uint8_t ended = st->reader.ended;
        mox_value_t *v = nullptr;
        // A line ends however its evaluation is left: the abandonment of a nested line,
        // an exception of a built-in, or an error inside its `$` expansion.
        try {
            // Messages of the expansion carry the line's own position.
            rs = source_line_text(st->reader.source, st->reader.line, "", 0);
            mox_input_push(&st->reader.input, rs);
            const bool whole = expand_line(st, raw.data(), raw.size(), text);
            if (rs && mox_input_remove(&st->reader.input, rs))
                mox_source_free(&rs);
            rs = nullptr;
            const char *c = text.c_str();
            skip_white(&c);
            empty = whole && !*c;
            if (!whole)
                v = &mox_null;  // refused and reported: nothing of it runs
            else if (!empty) {
                ended = st->reader.ended;
                ls = source_line_text(st->reader.source, st->reader.line, c, strlen(c));
                if (ls)
                    ls->flags = 1;  // the loop's own line source
                mox_input_push(&st->reader.input, ls);
                st->reader.ended = 0;
                const char *lc = c;  // the line's text lives here; `exit` may free its source
                st->top_line = 1;
                st->collecting = collect;
                if (interactive) {
                    int completed = 1;
                    v = raw_dispatch_catch(st, &lc, &completed);
                    if (!completed) {
                        fprintf(stderr, "%s: exception - ", mox_codeid());
                        mox_eprint_value(st, v);
                        fputc('\n', stderr);
                        v = &mox_null;
                    }
                } else {
                    v = raw_dispatch_line(&lc, st);
                }
                if (!v) {
                    // A single word read to its end (a directory named alone) is named.
                    std::string word(*lc ? "" : c);
                    while (!word.empty() && isspace(static_cast<unsigned char>(word.back())))
                        word.pop_back();
                    bool single = word.find_first_of(" \t\r\n") == std::string::npos;
                    mox_report_count(st, "unknown command '%s'\n", *lc || !single ? lc : word.c_str());
                } else {
                    skip_white(&lc);
                    if (*lc)
                        mox_warn_trailing(st, lc);
                    if (interactive)
                        mox_print_result(st, v);
                }
            }
        } catch (Abandon &) {
            v = &mox_null;
        } catch (std::bad_alloc &) {
            mox_report_count(st, "out of memory - execution abandoned\n");
            v = &mox_null;
        } catch (std::exception &e) {
            mox_report_count(st, "%s - execution abandoned\n", e.what());
            v = &mox_null;
        }
        stop_unwinding(st);
        if (rs && mox_input_remove(&st->reader.input, rs))
            mox_source_free(&rs);
        if (empty)
            continue;
        st->top_command = nullptr;
        st->top_line = 0;
        result = v ? v : &mox_null;
        if (ls && mox_input_remove(&st->reader.input, ls))
            mox_source_free(&ls);
        if (!st->reader.input)
            st->reader.ended = 1;
        else
            st->reader.ended = ended && !st->reader.input;
        if (collect) {
            st->line_value = nullptr;
            result = &mox_null;
            mox_gc(&st->hdr);
        }
    }
    return result;
}

extern "C" mox_value_t *mox_run_loop(mox_state_t *st, mox_source_t *source, const char *init, const char *rc_name,
                                     bool collect, bool interactive)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] {
        return raw_run_source(st, source, init, rc_name, collect, interactive, nullptr, nullptr);
    });
}

namespace {
// The value a command-line word names in the invocation stack: the word itself, or a
// dotted path ("stream.swvparse") whose first name is looked up in the stack and each
// further name in the directory before it. Null when nothing answers.
mox_value_t *word_value(mox_state_t *st, const char *word)
{
    if (mox_value_t *v = mox_dir_get(st->stack, word))
        return v;
    const char *dot = strchr(word, '.');
    if (!dot || dot == word)
        return nullptr;
    mox_value_t *v = mox_dir_get(st->stack, std::string(word, dot).c_str());
    while (v && *dot == '.') {
        const char *name = dot + 1;
        dot = name + strcspn(name, ".");
        if (dot == name || !is_type_fast(v, &mox_type_dir))
            return nullptr;
        v = mox_dir_get(as_dir(v), std::string(name, dot).c_str());
    }
    return v;
}
}  // namespace

// Binds command-line words to a closure or a function, as arguments one by one (item mode:
// each word an expression, read whole; option mode: each word a string), runs what is bound
// so far at a word "!" or "^", and runs the result once every name is bound.
mox_value_t *mox_bind_argv(mox_state_t *st, mox_value_t *v, const char *name, const char **words, int n,
                           bool option_mode)
{
    mox_closure_t *cl = as_closure(v);
    if (!st || (!cl && !is_type_fast(v, &mox_type_fn)))
        return nullptr;
    mox_value_t *r = cl ? v : new_closure(v, nullptr, 0);
    for (int i = 0; i < n; ++i) {
        if (!strcmp(words[i], "!") || !strcmp(words[i], "^")) {
            r = mox::raw_execute(r, st);
            if (!r)
                return nullptr;
            continue;
        }
        mox_value_t *arg = nullptr;
        if (option_mode) {
            arg = mox_string_new(words[i], strlen(words[i]));
        } else {
            const char *c = words[i];
            if (!mox::raw_parse_value(&c, st, &arg) || *c) {
                mox_report_count(st, "can't parse %s argument - '%s'\n", name ? name : "the", words[i]);
                return nullptr;
            }
        }
        r = mox::raw_closure_bind(r, arg, st, false);
        if (!r) {
            fprintf(stderr, "%s: error in parsing %s arguments\n", mox_codeid(), cl ? "closure" : "function");
            return nullptr;
        }
        mox_closure_t *rc = as_closure(r);
        if (rc && rc->primed && count_unbound(closure_env(r)) == 0 && i + 1 < n)
            r = mox::raw_execute(r, st);
        if (!r)
            return nullptr;
    }
    if (count_unbound(closure_env(r))) {
        mox_report_count(st, "insufficient arguments provided for '%s'\n", name ? name : "function");
        return nullptr;
    }
    return as_closure(r) ? mox::raw_execute(r, st) : r;
}

// Runs one value with command-line words: a line command gets them joined into one line,
// a function gets each word as an argument (parsed in item mode, a string in option mode).
mox_value_t *mox::raw_run_value_args(mox_state_t *st, mox_value_t *v, const char *name, const char **words,
                                           int n, bool option_mode)
{
    if (!st || !v)
        return nullptr;
    mox_closure_t *cl = as_closure(v);
    if (cl && !cl->code) {
        mox_report_count(st, "closure has no code part to execute:");
        mox_eprint_value(st, v);
        fputc('\n', stderr);
        return nullptr;
    }
    if ((cl && is_type_fast(cl->code, &mox_type_cmd)) || is_type_fast(v, &mox_type_cmd)) {
        std::string line;
        for (int i = 0; i < n; ++i) {
            bool q = strpbrk(words[i], " \n\t") != nullptr;
            line += q ? "\"" + std::string(words[i]) + "\"" : words[i];
            line += " ";
        }
        const char *c = line.c_str();
        return mox::raw_invoke_line(&c, v, st);
    }
    if (is_type_fast(v, &mox_type_code)) {
        mox_value_t *r = mox::raw_execute(v, st);
        if (!r)
            mox_report_text(st, mox_string_ptr(reinterpret_cast<mox_code_t *>(v)->text), "code execution failed -");
        return r;
    }
    if (cl || is_type_fast(v, &mox_type_fn))
        return mox_bind_argv(st, v, name, words, n, option_mode);
    if (is_type_fast(v, &mox_type_dir) && n > 0) {
        // A directory word: the next word is run as an item looked up with the directory
        // as the innermost frame, so its entries come before the outer ones.
        StackGuard guard(st);
        push_frame(st, v, 0);
        mox_value_t *inner = word_value(st, words[0]);
        return inner ? mox::raw_run_value_args(st, inner, words[0], words + 1, n - 1, option_mode) : nullptr;
    }
    return v;
}

static bool run_options(mox_state_t *st, const char *, const char *, const char ***words, int *count,
                                mox_dir_t *options, mox_option_cb callback, void *data)
{
    if (!st || !words || !count)
        return false;
    const char **w = *words;
    int n = *count;
    auto is_option = [](const char *word) { return word[0] == '-' && word[1] && strcmp(word, "--"); };
    bool ok = true;
    while (n > 0) {
        if (!strcmp(w[0], "--")) {
            ++w;
            --n;
            break;
        }
        if (!is_option(w[0]))
            break;
        const char *word = w[0];
        const char *opt = word + (word[1] == '-' ? 2 : 1);
        mox_value_t *v = options ? mox_dir_get(options, opt) : nullptr;
        if (!v || v == &mox_null) {
            mox_report_count(st, "%s ignored '%s'\n", "option", word);
            ok = false;
            break;
        }
        ++w;
        --n;
        int end = 0;
        while (end < n && !is_option(w[end]) && strcmp(w[end], ",") && strcmp(w[end], "--"))
            ++end;
        mox_value_t *r = nullptr;
        try {
            r = mox::raw_run_value_args(st, v, opt, w, end, true);
        } catch (Abandon &) {
        }
        w += end;
        n -= end;
        if (!r) {
            ok = false;
            break;
        }
        if (callback && !callback(st, word, r, data))
            break;
        if (n > 0 && !strcmp(w[0], ",")) {
            ++w;
            --n;
        }
    }
    *words = w;
    *count = n;
    return ok;
}

mox_value_t *mox::raw_run_in_env(mox_state_t *st, const char *init, mox_source_t *source, mox_dir_t **env)
{
    if (env)
        *env = nullptr;
    if (!st)
        return nullptr;
    mox_dir_t *d = mox_dir_new();
    if (!d)
        return nullptr;
    if (env)
        *env = d;
    StackGuard guard(st);
    push_frame(st, &d->hdr, 0);
    mox_value_t *r = raw_run_source(st, source, init, nullptr, false, false, nullptr, nullptr);
    return r ? r : &mox_null;
}

static bool run_args(mox_state_t *st, const char *program, const char *path_list, const char **words,
                             int count, bool *console)
{
    bool ok = true;
    int i = 0;
    if (console)
        *console = false;
    while (i < count) {
        if (!strcmp(words[i], "--")) {
            ++i;
            if (console)
                *console = false;
            break;
        }
        if (!strcmp(words[i], ",")) {
            ++i;
            continue;
        }
        int end = i + 1;
        while (end < count && strcmp(words[end], ",") && strcmp(words[end], "--"))
            ++end;
        mox_value_t *v = word_value(st, words[i]);
        if (v) {
            if (v == &mox_null) {
                mox_report_count(st, "%s ignored '%s'\n", "function", words[i]);
            } else {
                mox_value_t *r = nullptr;
                try {
                    r = mox::raw_run_value_args(st, v, words[i], words + i + 1, end - i - 1, false);
                } catch (Abandon &) {
                }
                if (!r) {
                    mox_report_count(st, "unknown command '%s'\n", words[i]);
                    ok = false;
                } else {
                    mox_print_result(st, r);
                }
            }
        } else if (path_list) {
            mox_value_t *parse = mox_dir_get(st->root, "parse");
            mox_value_t *old_argv = nullptr;
            if (is_type_fast(parse, &mox_type_dir)) {
                old_argv = mox_dir_get(as_dir(parse), "argv");
                mox_dir_set_index(st->kept, mox_dir_count(st->kept), old_argv);
                mox_dir_set(as_dir(parse), "argv", &mox_argvdir_new(end - i, words + i)->hdr);
            } else {
                printf("%s: no 'parse' directory\n", mox_codeid());
            }
            errno = 0;
            mox_source_t *src = words[i][0] == '/' ? mox_source_open(words[i]) : mox_source_file(path_list, words[i]);
            const int why = errno;
            mox_value_t *r = nullptr;
            if (src)
                r = mox_run_loop(st, src, nullptr, nullptr, true, false);
            if (!src) {
                // Not run at all: the system's reason (not found, no permission, a folder).
                ++st->missing_scripts;
                fprintf(stderr, "%s: attempted execution of file \"%s\" failed: %s\n", mox_codeid(), words[i],
                        strerror(why ? why : ENOENT));
                ok = false;
            } else if (!r) {
                fprintf(stderr, "%s: attempted execution of file \"%s\" failed\n", mox_codeid(), words[i]);
                ok = false;
            }
            if (is_type_fast(parse, &mox_type_dir)) {
                mox_dir_set(as_dir(parse), "argv", old_argv ? old_argv : &mox_null);
                mox_dir_set_index(st->kept, mox_dir_count(st->kept) - 1, &mox_null);
            }
        } else {
            break;
        }
        i = end;
        if (console)
            *console = false;
        if (i < count && !strcmp(words[i], ",")) {
            ++i;
            if (console)
                *console = true;
        }
    }
    if (i < count) {
        int left = count - i;
        mox_report_count(st, "%d command line argument%s unused - %s%s\n", left, left == 1 ? "" : "s", words[i],
                         left > 1 ? " ..." : "");
        ok = false;
    }
    (void)program;
    mox_gc(&st->hdr);
    return ok;
}

// ---------------------------------------------------------------------------------------

namespace {
mox_dir_t *state_env(mox_state_t *st) { return st ? st->root : nullptr; }

mox_value_t *true_body(mox_value_t *, mox_state_t *st)
{
    mox_value_t *arg = mox_arg(st, 1);
    drop_own_frame(st);
    if (!arg)
        return mox_false_value;
    mox_value_t *r = mox::raw_execute(arg, st);
    return r ? r : mox_false_value;
}
}  // namespace

void mox::stack_drop_frame(mox_state_t *st) { drop_own_frame(st); }
bool mox::stack_room_for(size_t bytes)
{
    char *limit = g_stack_limit;
    if (!limit && !(limit = stack_limit()))
        return true;
    char here;
    char *at = MOX_STACK_HERE(here);
    return at > limit && static_cast<size_t>(at - limit) >= bytes;
}
void mox::stack_push_frame(mox_state_t *st, mox_value_t *dir, uint8_t barrier) { push_frame(st, dir, barrier); }
void mox::stack_push_walk_frame(mox_state_t *st, mox_value_t *dir)
{
    push_frame(st, dir, 0);
    if (Frame *f = stack_of(st)->frames; f && f->item == dir)
        f->joins = 1;
}
void mox::fn_frame_free(mox_fn_cb cb)
{
    if (g_frame_free_count < static_cast<int>(sizeof g_frame_free / sizeof g_frame_free[0]))
        g_frame_free[g_frame_free_count++] = cb;
}
void mox::stack_keep_frames(mox_state_t *)
{
    frames_taken();
    g_keep_frames = true;
}
bool mox::signal_recorded() { return g_signal != 0; }
void mox::signal_consume()
{
    g_signal = 0;
    g_ctrl_c = false;
}
mox_value_t *mox::closure_make(mox_value_t *code, mox_value_t *const *frames, int nframes, mox_value_t *unbound_from,
                               uint8_t primed)
{
    frames_taken();
    Frame *list = nullptr;
    for (int i = nframes - 1; i >= 0; --i)
        if (frames[i] && !(list = frame_new(frames[i], list, 0)))
            return nullptr;
    Env *from = closure_env(unbound_from);
    Env *e = env_new(&mox_type_dir_invocation, list, from ? from->unbound : nullptr);
    return e ? new_closure(code, &e->d.hdr, primed) : nullptr;
}
mox_value_t *mox::closure_unbound_name(mox_value_t *closure, int i)
{
    Env *e = closure_env(closure);
    Frame *f = e ? e->unbound : nullptr;
    for (; f && i > 0; --i)
        f = f->next;
    return f ? f->item : nullptr;
}
bool mox::parse_lvalue_at(const char **c, mox_state_t *st, mox_dir_t **dir, mox_value_t **key)
{
    frames_taken();
    return mox_parse_lvalue(c, st, dir, key);
}
mox_value_t *mox::stack_innermost(mox_state_t *st)
{
    frames_taken();
    Frame *f = stack_of(st)->frames;
    return f ? f->item : nullptr;
}
mox_value_t *mox::stack_view(mox_state_t *st) { return view_of(st); }
void *mox::stack_frames(mox_state_t *st)
{
    frames_taken();
    return stack_of(st)->frames;
}
void mox::stack_set_frames(mox_state_t *st, void *frames) { stack_of(st)->frames = static_cast<Frame *>(frames); }
void mox::stack_only_frame(mox_state_t *st, mox_value_t *dir) { stack_of(st)->frames = frame_new(dir, nullptr, 0); }
int mox::stack_list(mox_state_t *st, mox_value_t **out, int max)
{
    frames_taken();
    int n = 0;
    for (Frame *f = stack_of(st)->frames; f && n < max; f = f->next)
        out[n++] = f->item;
    return n;
}

// The constructors as the public environment operations use them (host_api.cpp).
Frame *mox::frame_make(mox_value_t *item, Frame *next, uint8_t barrier) { return frame_new(item, next, barrier); }
Env *mox::env_make(mox_type_t *kind, Frame *frames, Frame *unbound) { return env_new(kind, frames, unbound); }
mox_value_t *mox::env_frame_item(mox_dir_t *d) { return frame_item(d); }
void mox::note_frames_taken() { frames_taken(); }

void mox::init_env_types()
{
    mox_type_init(&type_frame, 0, 0, "frame", nullptr, nullptr, nullptr, [](mox_value_t *v) { release_value(v); }, frame_mark);
    gc_promote_kind(&type_frame, nullptr);  // a frame's item and next never change
    mox_type_init(&type_dir_args, 0, MOX_ID_DIR, "dir",
                  [](mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted) {
                      return mox_print_dir(s, env, as_dir(v), quoted);
                  },
                  nullptr,
                  [](mox_value_t *, mox_value_t *, mox_type_t *) { return -1; }, nullptr, args_mark);
    for (mox_type_t *t : {&mox_type_dir_envstack, &mox_type_dir_invocation})
        mox_type_init(t, 0, MOX_ID_DIR, "dir", print_env_kind, nullptr, [](mox_value_t *, mox_value_t *, mox_type_t *) { return -1; },
                      [](mox_value_t *v) { release_value(v); }, env_mark);
    mox_type_init(&mox_type_coroutine, 0, MOX_ID_COROUTINE, "coroutine", print_state, nullptr, nullptr,
                  [](mox_value_t *v) {
                      auto *st = reinterpret_cast<mox_state_t *>(v);
                      mox_input_drop_all(&st->reader);
                      release_value(v);
                  },
                  state_mark);
    mox_state_env_hook = state_env;
    mox_closure_printer = mox_print_closure;
    mox_true_body = true_body;
    // TRUE and FALSE get their unbound `_1` now that environments exist: off the heap list.
    for (mox_value_t *b : {mox_true, mox_false_value}) {
        auto *cl = reinterpret_cast<mox_closure_t *>(b);
        auto *f = static_cast<Frame *>(calloc(1, sizeof(Frame)));
        auto *u = static_cast<Frame *>(calloc(1, sizeof(Frame)));
        auto *e = static_cast<Env *>(calloc(1, sizeof(Env)));
        mox_value_init(f, &type_frame, 0);
        mox_value_init(u, &type_frame, 0);
        mox_value_init(e, &mox_type_dir_invocation, 0);
        f->item = cl->env;
        u->item = static_string("_1");
        e->d.add = env_add;
        e->d.slot = env_slot;
        e->d.get = env_get;
        e->d.forall = env_forall;
        e->d.count = mox_dir_count_through_forall;
        e->frames = f;
        e->unbound = u;
        cl->env = &e->d.hdr;
    }
}

// Frame and input helpers of the built-ins that run further sources.
void mox::stack_pop_frames(mox_state_t *st, int n)
{
    Env *s = stack_of(st);
    for (; n > 0 && s->frames; --n)
        s->frames = s->frames->next;
}
void mox::stack_push_open(mox_state_t *st, mox_value_t *dir) { push_frame(st, dir, 0); }
bool mox::source_is_evaluation(mox_source_t *s) { return s && (s->flags == 1 || s->flags == 2); }

extern "C" mox_value_t *mox_run_in_env(mox_state_t *st, const char *init, mox_source_t *source, mox_dir_t **env)
{
    return at_boundary(st, static_cast<mox_value_t *>(nullptr), [&] { return raw_run_in_env(st, init, source, env); });
}
extern "C" bool mox_run_options(mox_state_t *st, const char *program, const char *path_list, const char ***words,
                                int *count, mox_dir_t *options, mox_option_cb callback, void *data)
{
    return at_boundary(st, false,
                       [&] { return run_options(st, program, path_list, words, count, options, callback, data); });
}
extern "C" bool mox_run_args(mox_state_t *st, const char *program, const char *path_list, const char **words,
                             int count, bool *console)
{
    return at_boundary(st, false, [&] { return run_args(st, program, path_list, words, count, console); });
}

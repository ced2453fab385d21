// kept_reading.cpp - the kept readings of code bodies, as the evaluator replays them: plain
// terms, statement starts (`name =`, `name.(key) =`, none), the flat form of a body, and
// the kept lookups that find a replayed name or assignment's cell again. Each replay does
// what reading the text would do, or gives the text back to the reader with nothing done.
// Built with MOX_PLAIN_READING, nothing is kept: each entry gives "read it as it stands".
#include "mox/kept_reading.h"

#include "mox/frames.h"

#include <cstring>

using namespace mox;

namespace {

void skip_white(const char **c)
{
    const char *p = *c;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    *c = p;
}


// ---------------------------------------------------------------------------------------
// Kept lookups

// lookup_cached's walk through plain directories and the environments made of them (not a
// state's stack, whose frames change): 1 found (*cell), 0 not found, -1 a directory of
// another kind met. `keep` goes false when the name was found filed under another key value
// or an entry for it without a value came first.
int walk_plain(Frame *f, const HashedName *name, bool *keep, mox_value_t ***cell)
{
    for (; f; f = f->next) {
        mox_dir_t *fd = as_dir(f->item);
        if (dir_is_plain(fd)) {
            mox_value_t **c;
            if (int found = plain_probe(fd, name, &c)) {
                if (*c) {
                    if (found != 1)
                        *keep = false;
                    *cell = c;
                    return 1;
                }
                *keep = false;
            }
        } else if (is_env(f->item) && fd->get == env_get && !as_env(fd)->live) {
            if (int r = walk_plain(as_env(fd)->frames, name, keep, cell))
                return r;
        } else {
            return -1;
        }
        if (f->barrier || fd->restricted)
            break;
    }
    return 0;
}

// env_get_plain's lookup from `head`, with the cell kept for `head` when the name was found
// filed under its own shared key value and no directory before held an entry for it. (A
// kept cell stays right for the frame list and epoch it was kept with: frame lists never
// change, nor do the frames of an environment other than a state's stack once it has been
// seen.)
__attribute__((noinline)) bool lookup_keep(Frame *head, mox_value_t *key, NameCache *cache, mox_value_t **out)
{
    const HashedName *name = as_hashed(key);
    if (!name)
        return frames_get_plain(head, key, out);
    bool keep = true;
    mox_value_t **cell = nullptr;
    int r = walk_plain(head, name, &keep, &cell);
    if (r < 0)
        return frames_get_plain(head, key, out);
    if (r == 0) {
        *out = nullptr;
        return true;
    }
    if (keep) {
        *cache = NameCache{head, binding_epoch, cell};
        head->keyed = 1;
    }
    *out = *cell;
    return true;
}

// lookup_keep beneath the arguments of a `for` element's frame, which serves the next
// element too: a lookup kept there is kept for that frame (a name bound in its arguments'
// directory later moves binding_epoch).
__attribute__((noinline)) bool lookup_keep_reused(Frame *head, Frame *rest, mox_value_t *key, NameCache *cache,
                                                  mox_value_t **out)
{
    if (!lookup_keep(rest, key, cache, out))
        return false;
    if (cache->frames == rest && cache->epoch == binding_epoch) {
        cache->frames = head;
        head->keyed = 1;
    }
    return true;
}

// A called closure's frame (execute_closure): a barrier over the closure's environment,
// whose first directory holds what this call bound, in front of frames that stay the same
// from one call to the next. The frame of that directory, or null for another shape.
Frame *call_arguments(Frame *head)
{
    if (!head || !head->barrier || head->item->type != &mox_type_dir_invocation)
        return nullptr;
    Env *e = as_env(as_dir(head->item));
    Frame *f0 = e->frames;
    if (e->d.get != env_get || !f0 || f0->barrier || !f0->next)
        return nullptr;
    mox_dir_t *d0 = as_dir(f0->item);
    return dir_is_plain(d0) && !d0->restricted ? f0 : nullptr;
}
// lookup_cached past its kept cell. Inside a call the head is new on every call: a name
// that the call's own arguments do not hold is looked up (and kept) from the frames
// beneath them, which stay.
inline bool lookup_call(Frame *head, mox_value_t *key, NameCache *cache, mox_value_t **out)
{
    const HashedName *name;
    if (Frame *args = call_arguments(head); args && (name = as_hashed(key))) {
        mox_value_t **cell;
        if (plain_probe(as_dir(args->item), name, &cell) && *cell) {
            *out = *cell;
            return true;
        }
        Frame *rest = args->next;
        if (cache->frames == rest && cache->epoch == binding_epoch && cache->cell)
            if (mox_value_t *v = *cache->cell) {
                *out = v;
                return true;
            }
        return head->reused ? lookup_keep_reused(head, rest, key, cache, out) : lookup_keep(rest, key, cache, out);
    }
    return lookup_keep(head, key, cache, out);
}

inline __attribute__((always_inline)) bool lookup_cached_body(mox_state_t *st, mox_value_t *key, NameCache *cache,
                                                              mox_value_t **out)
{
    mox_dir_t *d = st->stack;
    if (!d || d->get != env_get)
        return false;
    Frame *head = as_env(d)->frames;
    if (cache->frames == head && cache->epoch == binding_epoch && cache->cell)
        if (mox_value_t *v = *cache->cell) {
            *out = v;
            return true;
        }
    return lookup_call(head, key, cache, out);
}

#ifndef MOX_PLAIN_READING
// lookup_cached for the statement reader, out of line (the expression replay keeps its own
// in line).
__attribute__((noinline)) bool lookup_cached_stmt(mox_state_t *st, mox_value_t *key, NameCache *cache,
                                                  mox_value_t **out)
{
    return lookup_cached_body(st, key, cache, out);
}
#endif

}  // namespace

long mox::block_length(const char *c)
{
    const char *p = c;
    char closers[256];
    long depth = 0;
    bool quoted = false;
    for (; *p; ++p) {
        char ch = *p;
        if (ch == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted || (p > c && p[-1] == '\\'))
            continue;
        if (ch == '{' || ch == '<' || ch == '(' || ch == '[') {
            if (depth < 256)
                closers[depth] = ch == '{' ? '}' : ch == '<' ? '>' : ch == '(' ? ')' : ']';
            ++depth;
        } else if (ch == '}' || ch == '>' || ch == ')' || ch == ']') {
            if (depth > 256)
                --depth;
            else if (depth > 0 && ch == closers[depth - 1]) {
                if (depth == 1 && ch == '}')
                    return static_cast<long>(p + 1 - c);
                --depth;
            }
        }
    }
    return -1;
}

bool mox::lookup_cached(mox_state_t *st, mox_value_t *key, NameCache *cache, mox_value_t **out)
{
    return lookup_cached_body(st, key, cache, out);
}

bool mox::lookup_plain(mox_state_t *st, mox_value_t *key, mox_value_t **out)
{
    mox_dir_t *d = st->stack;
    if (!d || d->get != env_get)
        return false;
    return env_get_plain(d, key, out);
}

bool mox::assign_cached(mox_state_t *st, mox_value_t *key, NameCache *cache, mox_value_t *value)
{
    mox_dir_t *d = st->stack;
    if (!d || d->slot != env_slot)
        return false;
    Frame *head = as_env(d)->frames;
    if (cache->frames == head && cache->epoch == binding_epoch && cache->cell) {
        *cache->cell = value;
        return true;
    }
    // env_slot's walk, through plain directories only.
    Frame *f = head;
    for (bool always = true; f; always = f->joins, f = f->next) {
        if (!always && f->barrier)
            break;
        mox_dir_t *fd = as_dir(f->item);
        if (!dir_is_plain(fd))
            return false;
        if (mox_value_t **cell = fd->slot(fd, key)) {
            *cell = value;
            *cache = NameCache{head, binding_epoch, cell};
            head->keyed = 1;
            return true;
        }
        if (fd->restricted)
            break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// A body's readings and its flat form

#ifndef MOX_PLAIN_READING
BodyReadings::BodyReadings(const char *text, size_t len) : memo_(text, len), text_(text) {}

bool BodyReadings::run_flat(mox_state_t *st, size_t *read_from, mox_value_t **out)
{
    *read_from = 0;
    FlatBody flat;
    if (!memo_flat_body(&flat))
        return false;
    plan_note_code();  // as reading the first expression would
    // A `return` ends the body with the line's value.
    auto returned = [st]() {
        st->returning = 0;
        return st->line_value ? st->line_value : &mox_null;
    };
    mox_value_t *v = &mox_null;
    for (int i = 0; i < flat.n; ++i) {
        const FlatStmt &fs = flat.stmts[i];
        if (i) {
            if (st->returning) {
                *out = returned();
                return true;
            }
            collect_point(st);
            if (signal_recorded()) {
                *read_from = fs.sep;
                return false;
            }
        }
        mox_value_t *r;
        if (!plan_run_flat(memo_slot_plan(fs.plan_slot), st, &r) || !r ||
            !(r->type == &mox_type_int || r == mox_true || r == mox_false_value) ||
            (fs.key && !assign_cached(st, fs.key, memo_slot_cell(fs.stmt_slot), r))) {
            *read_from = fs.start;
            return false;
        }
        v = r;
    }
    if (flat.ends_empty && !st->returning) {
        collect_point(st);
        v = &mox_null;
        if (signal_recorded()) {
            *read_from = static_cast<size_t>(strrchr(text_, ';') - text_);
            return false;
        }
    }
    *out = st->returning ? returned() : v;
    return true;
}
#else
BodyReadings::BodyReadings(const char *, size_t) {}

bool BodyReadings::run_flat(mox_state_t *, size_t *read_from, mox_value_t **)
{
    *read_from = 0;
    return false;
}
#endif

// ---------------------------------------------------------------------------------------
// Terms, code blocks and statement starts

KeptTerm mox::kept_term(const char **c, mox_state_t *st, mox_value_t **out)
{
#ifndef MOX_PLAIN_READING
    TermReading tr;
    if (!memo_term(*c, &tr) || tr.kind == TermKind::as_it_stands)
        return KeptTerm::none;
    stack_check(st);
    const char *end = memo_base() + tr.end;
    if (tr.kind == TermKind::integer) {
        *c = end;
        *out = literal_int(tr.n);
        if (!*out) {
            *out = &mox_null;
            return KeptTerm::failed;
        }
        return KeptTerm::done;
    }
    mox_value_t *v = mox_dir_get_value(st->stack, tr.key);
    if (!v) {
        mox_report_count(st, "undefined symbol '%.*s'\n", static_cast<int>(tr.name_len), *c);
        *c = end;
        *out = &mox_null;
        return KeptTerm::failed;
    }
    *c = end;
    *out = v;
    return KeptTerm::done;
#else
    (void)c, (void)st, (void)out;
    return KeptTerm::none;
#endif
}

KeptTerm mox::kept_code(const char **c, mox_state_t *st, mox_value_t **out)
{
#ifndef MOX_PLAIN_READING
    const char *p = *c;
    long len;
    if (!memo_block(p, &len, block_length))
        return KeptTerm::none;
    if (len < 0)
        return KeptTerm::failed;
    mox_source_t *top = st->reader.input;
    const char *name = mox_source_name(top);
    int line = top ? mox_source_line(top) : -1;
    size_t n = static_cast<size_t>(len - 2);
    // Code values are never changed: the one made last time at this offset serves while it
    // stands for the same text, source and line.
    if (mox_value_t *kept = memo_code(p)) {
        auto *cd = reinterpret_cast<mox_code_t *>(kept);
        auto *ts = reinterpret_cast<mox_string_t *>(cd->text);
        if (cd->line == line && ts && ts->hdr.type == &type_string_heap && ts->length == n &&
            memcmp(ts->text, p + 1, n) == 0 && strcmp(cd->source, name) == 0) {
            *out = kept;
            *c = p + len;
            return KeptTerm::done;
        }
    }
    mox_value_t *text = mox_string_new(p + 1, n);
    *out = text ? mox_code_new(text, name, line) : nullptr;
    *c = p + len;
    if (*out && strlen(name) <= 62)
        memo_keep_code(p, *out);
    return *out ? KeptTerm::done : KeptTerm::failed;
#else
    (void)c, (void)st, (void)out;
    return KeptTerm::none;
#endif
}

const char *mox::code_term_end(const char *c)
{
    long len;
    if (*c != '{' || !memo_block(c, &len, block_length) || len < 0)
        return nullptr;
    // Nothing after it that makes the term more: no `:` part, no `.` path.
    const char *e = c + len, *p = e;
    skip_white(&p);
    if (*p == ':' || (e[0] == '.' && e[1] != '.'))
        return nullptr;
    return e;
}

StmtStart mox::kept_stmt(const char *at, mox_state_t *st, StmtKind *kind, mox_dir_t **dir, mox_value_t **key,
                         const char **value)
{
#ifndef MOX_PLAIN_READING
    StmtReading sr{};
    memo_stmt(at, &sr);
    *kind = sr.kind;
    switch (sr.kind) {
    case StmtKind::as_it_stands:
        break;
    case StmtKind::no_assignment:
        return StmtStart::no_assignment;
    case StmtKind::assignment: {
        mox_dir_t *d = st->stack;
        if (sr.local) {
            Env *s = stack_of(st);
            if (!s->frames)
                return StmtStart::no_assignment;
            d = as_dir(s->frames->item);
        }
        *dir = d;
        *key = sr.key;
        *value = memo_base() + sr.value_at;
        return StmtStart::assignment;
    }
    case StmtKind::index_assignment: {
        // The name found where it was last (nothing that could run code consulted), then
        // the key evaluated as the index reader does. Else read as it stands.
        NameCache *nc = memo_stmt_cell(at);
        mox_value_t *named;
        mox_dir_t *d;
        if (!nc || !lookup_cached_stmt(st, sr.key, nc, &named) || !named || !dir_of(named, &d))
            break;
        int32_t errors = st->errors;
        const char *q = memo_base() + sr.index_at;
        mox_value_t *k;
        if (!mox::raw_parse_expr(&q, st, &k)) {
            st->errors = errors;
            return StmtStart::no_assignment;
        }
        skip_white(&q);
        if (!mox_scan_expect(&q, st, ")")) {
            st->errors = errors;
            return StmtStart::no_assignment;
        }
        *dir = d;
        *key = k;
        *value = memo_base() + sr.value_at;
        return StmtStart::assignment;
    }
    }
#else
    (void)at, (void)st, (void)dir, (void)key, (void)value;
    *kind = StmtKind::as_it_stands;
#endif
    return StmtStart::read;
}

void mox::note_stmt_read(const char *at, int steps, const char *value)
{
#ifndef MOX_PLAIN_READING
    // One `.` step: memo_stmt_index keeps it when it is `name.(key) =`.
    if (steps == 1 && memo_base())
        memo_stmt_index(at, static_cast<uint32_t>(value - memo_base()));
#else
    (void)at, (void)steps, (void)value;
#endif
}

bool mox::assign_kept(mox_state_t *st, const char *at, StmtKind kind, mox_dir_t *dir, mox_value_t *key,
                      mox_value_t *value)
{
    if (kind != StmtKind::assignment || dir != st->stack)
        return false;
    // Found again: reading the value may have moved the body's slots.
    NameCache *kept = memo_stmt_cell(at);
    return kept && assign_cached(st, key, kept, value);
}

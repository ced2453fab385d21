// ops.cpp - operators: the table of definitions by precedence level (`parse.op`), the
// precedence-climbing parser that evaluates as it reads, `parse.opeval`, and the root
// built-ins the default operators call: comparison, logic, integer arithmetic (computed
// on uint64 so that wrap-around is defined), bit operations, random numbers and sleep.
#include "mox/bi_bodies.h"
#include "mox/kept_reading.h"
#include "mox/mox_internal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <iterator>
#include <memory>
#include <new>
#include <string>

using namespace mox;

namespace {

mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }

void skip_white(const char **c)
{
    const char *p = *c;
    if (static_cast<unsigned char>(*p) > ' ')
        return;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    *c = p;
}

bool is_letter(int c) { return isalpha(c) != 0; }

struct Match {
    const char *text;
    mox_value_t *fn;
    int64_t code;
    size_t len;
    int status;  // 0 none yet, 1 matched, -1 failed
};

int match_visit(mox_dir_t *, mox_value_t *key, mox_value_t *def, void *user)
{
    auto *m = static_cast<Match *>(user);
    const char *name;
    size_t n;
    if (!mox_string_text(key, &name, &n) || n == 0 || strncmp(m->text, name, n) != 0)
        return 0;
    if (is_letter(static_cast<unsigned char>(name[n - 1])) &&
        (is_letter(static_cast<unsigned char>(m->text[n])) || m->text[n] == '_')) {
        m->status = -1;  // the walk is not resumed
        return 1;
    }
    if (!is_type_fast(def, &mox_type_dir)) {
        printf("%s: operator definition not a directory", mox_codeid());
        m->status = -1;
        return 1;
    }
    mox_value_t *assoc = mox_dir_get(as_dir(def), "assoc");
    if (!is_type_fast(assoc, &mox_type_int)) {
        printf("%s: operator definition assoc is a %s not an integer\n", mox_codeid(), mox_type_name(assoc));
        m->status = -1;
        return 1;
    }
    m->fn = mox_dir_get(as_dir(def), "fn");
    m->code = reinterpret_cast<mox_int_t *>(assoc)->value;
    m->len = n;
    m->status = 1;
    return 1;
}

mox_dir_t *level_dir(mox_dir_t *table, int level)
{
    mox_value_t *d = dir_index(table, level);
    // Levels are plain directories unless a script made them otherwise.
    if (d && d->type == &mox_type_dir_plain)
        return as_dir(d);
    return is_type_fast(d, &mox_type_dir) ? as_dir(d) : nullptr;
}

// A summary of a vector table: its leading directory levels and, per character, a bit for
// each level that may hold an operator starting with it (always set for a level that is
// not a plain directory). Valid while the table epoch stays; two tables are kept, the
// state's and one of a script's own.
constexpr int kMapLevels = 64;

// A copy of a run of operator levels that stays on the stack while the reader recurses:
// tables of a few levels (the default has twelve) are copied in place, longer runs in the
// heap, so that each nesting level keeps a small frame.
class LevelCopy {
public:
    static constexpr int kInline = 16;
    LevelCopy(mox_dir_t *const *from, int n)
    {
        if (n > kInline) {
            large_.reset(new (std::nothrow) mox_dir_t *[static_cast<size_t>(n)]);
            at_ = large_.get();
        }
        if (at_)
            std::copy(from, from + n, at_);
    }
    LevelCopy(const LevelCopy &) = delete;
    LevelCopy &operator=(const LevelCopy &) = delete;
    mox_dir_t **data() { return at_; }

private:
    mox_dir_t *small_[kInline];
    std::unique_ptr<mox_dir_t *[]> large_;
    mox_dir_t **at_ = small_;
};

struct LevelMap {
    mox_dir_t *table;
    uint64_t epoch;
    int count;  // levels 0 .. count-1 are directories
    mox_dir_t *levels[kMapLevels];
    uint64_t starts[256];
};

LevelMap g_maps[2];
int g_map_next;

const LevelMap *level_map(mox_dir_t *table)
{
    if (!table || table->hdr.type != &mox_type_dir_vector)
        return nullptr;
    for (LevelMap &m : g_maps)
        if (m.table == table && m.epoch == optable_epoch)
            return &m;
    LevelMap &m = g_maps[g_map_next];
    g_map_next ^= 1;
    m.table = nullptr;
    dir_watch(table);
    int count = 0;
    memset(m.starts, 0, sizeof m.starts);
    for (mox_dir_t *d; count < kMapLevels && (d = level_dir(table, count)); ++count) {
        m.levels[count] = d;
        uint64_t bit = uint64_t{1} << count;
        bool plain = d->hdr.type == &mox_type_dir_plain;
        if (plain)
            dir_watch(d);
        for (int ch = 0; ch < 256; ++ch)
            if (!plain || dir_may_start_with(d, static_cast<unsigned char>(ch)))
                m.starts[ch] |= bit;
    }
    if (count == kMapLevels && level_dir(table, kMapLevels))
        return nullptr;  // deeper than a summary holds: read level by level
    m.count = count;
    m.table = table;
    m.epoch = optable_epoch;
    return &m;
}

// The first character after white space at the cursor.
unsigned char next_char(const char *c)
{
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;
    return static_cast<unsigned char>(*c);
}

bool is_prefix(int64_t code) { return (code & 3) == 2; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Plans. An expression whose terms are plain literals and names and whose operators all
// call built-ins directly is read the same way each time while the table stays as it was:
// the first reading records, in evaluation order, its terms and the operators applied
// (a plan), and the entries it matched with what decided the reading (an entry's
// definition and code, the function applied). Later runs check those entries and replay
// the plan without reading. A replay runs no code and reports nothing: whatever would
// (a name not found or found through a directory that runs code, an operand that is not
// an integer, a zero divisor) gives the expression back to the reader, untouched.

namespace mox {

constexpr int kPlanSteps = 32, kPlanGuards = 8;

struct PlanStep {
    uint8_t kind;  // kTermInt, kTermName, kTermLead, kTermRead, kUnary, kBinary, kTermGroup, kTermCode
    uint32_t end;  // kTermRead: the offset after the term
    // An integer; a group: its expression's offset, and its end's above bit 32; kTermRead:
    // the offset of the term.
    int64_t n;
    union {
        mox_value_t *key;       // a name
        const ExprPlan *inner;  // a group: its expression's plan (kept with this one)
    };
    mox_value_t *fn;
    mox_fn_direct_cb direct;
    mutable NameCache found;  // a name: where it was found last
    uint8_t op;               // a binary step on two integers done in line (kOpCall: none)
};

// A matched entry: still the same definition with the same code.
struct PlanGuard {
    mox_value_t **def_cell;
    mox_value_t *def;
    mox_value_t **assoc_cell;
    int64_t code;
};

// A function applied: its cell still holds it.
struct PlanFn {
    mox_value_t **cell;
    mox_value_t *fn;
};

struct ExprPlan {
    mox_dir_t *table;
    uint64_t epoch;
    bool usable;  // false: read as it stands while the epoch stays
    bool codes;   // makes code values (their source and line are the reader's)
    // The last term is read as it stands (kTermRead): past it only operators matched
    // before it are applied, so nothing after it reads the table.
    bool reads_last;
    bool flat;  // usable, with steps, and none of them reads (see plan_is_flat)
    uint8_t nsteps, nguards, nfns;
    uint32_t end;       // offset of the cursor after the expression
    uint32_t lead_end;  // after a leading term that is read as it stands
    PlanStep steps[kPlanSteps];
    PlanGuard guards[kPlanGuards];
    PlanFn fns[kPlanSteps];
};

void expr_plan_free(ExprPlan *plan) { delete plan; }

}  // namespace mox

namespace {

enum : uint8_t { kTermInt, kTermName, kTermLead, kTermRead, kUnary, kBinary, kTermGroup, kTermCode };
enum : uint8_t { kOpCall, kOpAdd, kOpSub, kOpMul, kOpLess, kOpLessEq, kOpMore, kOpMoreEq, kOpEqual, kOpNotEqual };
uint8_t inline_op(mox_fn_direct_cb direct);

struct Recorder {
    mox_opctx_t *ctx;
    const char *base;
    bool ok, structural;
    // The expression's first character starts no operator of any level: its first term is
    // read straight from level 0, and may be any term (it runs as it stands each time).
    bool lead_ok;
    uint64_t epoch;
    uint32_t term_end;  // where a group or code term being read ends
    ExprPlan plan;
};

// The recording under way (null when none, or once it gave up).
Recorder *g_rec;

void rec_drop(bool structural)
{
    g_rec->ok = false;
    g_rec->structural = structural;
    g_rec = nullptr;
}

bool pure_direct(mox_fn_direct_cb f, bool *divides);
bool plan_reads_nothing(const ExprPlan *p);

bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A group `(expression)` at c is read the same way each time when its expression is read
// as a value with nothing applied to it (no assignment, no `&`), that expression has a
// plan reading nothing, and nothing after the `)` makes the term more (a `:` part, a `.`
// path). 1: so, with the expression's offset and the group's end; 2: its expression has
// no plan yet; 0: not so.
__attribute__((noinline)) int group_reading(const char *c, const char *base, uint32_t *inner, uint32_t *end, const ExprPlan **plan)
{
    if (*c != '(')
        return 0;
    const char *in = c + 1;
    skip_white(&in);
    if (*in == '&' && is_white(static_cast<unsigned char>(in[1])))
        return 0;
    if (*in != '(' && !memo_no_assignment(in))
        return 0;
    ExprPlan **slot = memo_plan(in);
    if (!slot)
        return 0;
    const ExprPlan *ip = *slot;
    if (!ip)
        return 2;
    if (!plan_reads_nothing(ip) || ip->codes)
        return 0;
    const char *e = base + ip->end;
    skip_white(&e);
    if (*e != ')')
        return 0;
    ++e;
    const char *q = e;
    skip_white(&q);
    if (*q == ':' || (e[0] == '.' && e[1] != '.'))
        return 0;
    *inner = static_cast<uint32_t>(in - base);
    *end = static_cast<uint32_t>(e - base);
    *plan = ip;
    return 1;
}

// Records the term at c; a leading term that is not plain suspends the recording while
// it is read and gives the recorder to resume with rec_lead_done.
__attribute__((noinline)) Recorder *rec_term(mox_opctx_t *ctx, const char *c)
{
    Recorder *r = g_rec;
    TermReading tr;
    skip_white(&c);
    if (ctx != r->ctx || memo_base() != r->base || r->plan.nsteps == kPlanSteps || r->plan.reads_last) {
        rec_drop(true);
        return nullptr;
    }
    if (!memo_term(c, &tr) || tr.kind == TermKind::as_it_stands) {
        // A code block, or a group whose expression replays: a term of the plan, read as
        // it stands this time (the recording waits while it is read).
        uint32_t in = 0, end = 0;
        const ExprPlan *ip = nullptr;
        int group = 0;
        if (const char *e = *c == '{' ? code_term_end(c) : nullptr) {
            r->plan.codes = true;
            PlanStep &s = r->plan.steps[r->plan.nsteps++];
            s = PlanStep{};
            s.kind = kTermCode;
            s.n = c - r->base;
            r->term_end = static_cast<uint32_t>(e - r->base);
            g_rec = nullptr;
            return r;
        }
        if (*c == '(' && (group = group_reading(c, r->base, &in, &end, &ip)) == 1) {
            int64_t n = static_cast<int64_t>(in | (static_cast<uint64_t>(end) << 32));
            PlanStep &s = r->plan.steps[r->plan.nsteps++];
            s = PlanStep{};
            s.kind = kTermGroup;
            s.n = n;
            s.inner = ip;
            r->term_end = end;
            g_rec = nullptr;
            return r;
        }
        if (group == 2 && r->plan.nsteps) {
            rec_drop(false);  // its expression is read the first time: try again next time
            return nullptr;
        }
        // Else the first term: read as it stands from level 0. A later one: read as it
        // stands where it was found, provided no term and no operator follows it.
        if (!r->plan.nsteps && !r->lead_ok) {
            rec_drop(true);
            return nullptr;
        }
        PlanStep &s = r->plan.steps[r->plan.nsteps++];
        s = PlanStep{};
        s.kind = r->plan.nsteps == 1 ? kTermLead : kTermRead;
        s.n = c - r->base;
        r->plan.reads_last = s.kind == kTermRead;
        g_rec = nullptr;
        return r;
    }
    PlanStep &s = r->plan.steps[r->plan.nsteps++];
    s = PlanStep{};
    s.kind = tr.kind == TermKind::integer ? kTermInt : kTermName;
    s.n = tr.n;
    s.key = tr.key;
    return nullptr;
}

// The term read as it stands has been read: the recording goes on unless the table
// changed (or a group or code term did not end where it was found to).
void rec_lead_done(Recorder *r, bool ok, const char *c)
{
    PlanStep &s = r->plan.steps[r->plan.nsteps - 1];
    bool fixed_end = s.kind == kTermGroup || s.kind == kTermCode;
    if (!ok || optable_epoch != r->epoch || memo_base() != r->base || (fixed_end && c != r->base + r->term_end)) {
        r->ok = false;
        r->structural = false;
        return;
    }
    if (s.kind == kTermLead)
        r->plan.lead_end = static_cast<uint32_t>(c - r->base);
    else if (s.kind == kTermRead)
        s.end = static_cast<uint32_t>(c - r->base);
    g_rec = r;
}

void rec_guard(const OpReading &rd, int64_t code)
{
    Recorder *r = g_rec;
    if (r->plan.reads_last)
        return rec_drop(true);  // an operator after the last term
    for (int i = 0; i < r->plan.nguards; ++i) {
        const PlanGuard &g = r->plan.guards[i];
        if (g.def_cell == rd.def_cell) {
            if (g.def != rd.def || g.code != code)
                rec_drop(false);  // changed while being read
            return;
        }
    }
    if (r->plan.nguards == kPlanGuards)
        return rec_drop(true);
    r->plan.guards[r->plan.nguards++] = PlanGuard{rd.def_cell, rd.def, rd.assoc_cell, code};
}

void rec_op(mox_value_t **fn_cell, mox_value_t *fn, mox_fn_direct_cb direct, mox_value_t *b)
{
    Recorder *r = g_rec;
    bool divides = false;
    if (!fn_cell || !pure_direct(direct, &divides) || r->plan.nsteps == kPlanSteps)
        return rec_drop(true);
    if (divides && (!is_type_fast(b, &mox_type_int) || reinterpret_cast<mox_int_t *>(b)->value == 0))
        return rec_drop(false);  // the signal exception runs code
    bool known = false;
    for (int i = 0; i < r->plan.nfns && !known; ++i)
        known = r->plan.fns[i].cell == fn_cell && r->plan.fns[i].fn == fn;
    if (!known)
        r->plan.fns[r->plan.nfns++] = PlanFn{fn_cell, fn};
    PlanStep &s = r->plan.steps[r->plan.nsteps++];
    s = PlanStep{};
    s.kind = b ? kBinary : kUnary;
    s.fn = fn;
    s.direct = direct;
    s.op = b ? inline_op(direct) : static_cast<uint8_t>(kOpCall);
}

mox_value_t *apply(mox_state_t *st, mox_value_t *fn, mox_value_t **fn_cell, mox_value_t *a, mox_value_t *b)
{
    // A registered built-in with all its arguments open is called directly.
    if (is_type_fast(fn, &mox_type_closure)) {
        mox_value_t *code = reinterpret_cast<mox_closure_t *>(fn)->code;
        if (is_type_fast(code, &mox_type_fn)) {
            auto *f = reinterpret_cast<mox_fn_t *>(code);
            if (f->direct && mox_closure_unbound(fn) == f->arity && f->arity == (b ? 2 : 1)) {
                if (g_rec)
                    rec_op(fn_cell, fn, f->direct, b);
                mox_value_t *r = f->direct(st, fn, a ? a : &mox_null, b);
                resume(st);
                return r;
            }
        }
    }
    if (g_rec)
        rec_drop(true);
    mox_value_t *cl = fn;
    if (is_type_fast(fn, &mox_type_fn) || is_type_fast(fn, &mox_type_cmd))
        return nullptr;  // registered functions arrive as closures
    cl = mox::raw_closure_bind(cl, a ? a : &mox_null, st, false);
    if (cl && b)
        cl = mox::raw_closure_bind(cl, b, st, false);
    return cl ? mox::raw_execute(cl, st) : nullptr;
}

}  // namespace

namespace {

// The first entry of a level whose name starts the text, without its checks.
struct Find {
    const char *text;
    mox_value_t *key, *def;
    size_t len;
    bool found, word_follows;
};

int find_visit(mox_dir_t *, mox_value_t *key, mox_value_t *def, void *user)
{
    auto *f = static_cast<Find *>(user);
    const char *name;
    size_t n;
    if (!mox_string_text(key, &name, &n) || n == 0 || strncmp(f->text, name, n) != 0)
        return 0;
    f->found = true;
    f->word_follows = is_letter(static_cast<unsigned char>(name[n - 1])) &&
                      (is_letter(static_cast<unsigned char>(f->text[n])) || f->text[n] == '_');
    f->key = key;
    f->def = def;
    f->len = n;
    return 1;
}

// Reads the operator of a plain level at a body offset for keeping. A definition that the
// matcher would complain about is not kept, so that it complains each time it is met.
bool read_op(const char *at, mox_dir_t *level, OpReading *r)
{
    if (level->hdr.type != &mox_type_dir_plain)
        return false;
    Find f{at, nullptr, nullptr, 0, false, false};
    level->forall(level, find_visit, &f);
    dir_watch(level);
    if (!f.found || f.word_follows) {
        r->matched = false;
        return true;
    }
    mox_value_t *def = f.def;
    if (!def || def->type != &mox_type_dir_plain)
        return false;
    mox_dir_t *dd = as_dir(def);
    static mox_value_t *const fn_key = intern_name("fn", 2), *const assoc_key = intern_name("assoc", 5);
    mox_value_t **assoc = dd->slot(dd, assoc_key);
    mox_value_t **def_cell = level->slot(level, f.key);
    if (!assoc || !is_type_fast(*assoc, &mox_type_int) || !def_cell || *def_cell != def)
        return false;
    dir_watch(dd);
    r->matched = true;
    r->len = static_cast<uint32_t>(f.len);
    r->def_cell = def_cell;
    r->def = def;
    r->fn_cell = dd->slot(dd, fn_key);
    r->assoc_cell = assoc;
    return true;
}

}  // namespace

namespace {

// mox_op_match that also gives the cell the function was read from (null when the level
// was searched as it stands).
bool op_match(const char **c, mox_dir_t *level, mox_value_t **fn, int64_t *code, mox_value_t ***fn_cell)
{
    *fn_cell = nullptr;
    if (!level || !level->forall)
        return false;
    if (!dir_may_start_with(level, static_cast<unsigned char>(**c)))
        return false;
    OpReading r;
    if (memo_op(*c, level, &r, read_op)) {
        if (!r.matched)
            return false;
        mox_value_t *assoc = *r.assoc_cell;
        // The entry and its code as they were read: their cells give the current function.
        if (*r.def_cell == r.def && is_type_fast(assoc, &mox_type_int)) {
            *c += r.len;
            *fn = r.fn_cell ? *r.fn_cell : nullptr;
            *code = reinterpret_cast<mox_int_t *>(assoc)->value;
            *fn_cell = r.fn_cell;
            if (g_rec)
                rec_guard(r, *code);
            return true;
        }
    }
    if (g_rec)
        rec_drop(true);
    Match m{*c, nullptr, 0, 0, 0};
    level->forall(level, match_visit, &m);
    if (m.status != 1)
        return false;
    *c += m.len;
    *fn = m.fn;
    *code = m.code;
    return true;
}

}  // namespace

extern "C" bool mox_op_match(const char **c, mox_state_t *, mox_dir_t *level, mox_value_t **fn, int64_t *code)
{
    mox_value_t *f = nullptr, **cell;
    int64_t k = 0;
    if (!op_match(c, level, &f, &k, &cell))
        return false;
    if (fn)
        *fn = f;
    if (code)
        *code = k;
    return true;
}

namespace {

// The operators of one level after its left operand, applied as they are read.
bool infix_level(const char **c, mox_opctx_t *ctx, int level, mox_dir_t *ld, mox_value_t *left, mox_value_t **out)
{
    mox_state_t *st = ctx->state;
    const char *p;
    mox_value_t *fn, **cell;
    int64_t code;
    bool first = true;
    for (;;) {
        p = *c;
        skip_white(&p);
        if (!*p)
            break;
        if (!op_match(&p, ld, &fn, &code, &cell))
            break;
        skip_white(&p);
        mox_value_t *right = nullptr;
        switch (code) {
        case 1:  // yf
            left = apply(st, fn, cell, left, nullptr);
            break;
        case 5:  // xf
            if (!first)
                return false;
            left = apply(st, fn, cell, left, nullptr);
            break;
        case 3:  // yfy
            if (!first || !mox::raw_opparse(&p, ctx, level, &right))
                return false;
            left = apply(st, fn, cell, left, right);
            break;
        case 23:  // xfb: never complete
            return false;
        case 7:   // xfy
        case 15:  // xfx
            if (!mox::raw_opparse(&p, ctx, level + 1, &right))
                return false;
            left = apply(st, fn, cell, left, right);
            break;
        case 11:  // yfx
            if (!mox::raw_opparse(&p, ctx, level, &right))
                return false;
            left = apply(st, fn, cell, left, right);
            break;
        default:
            if (is_prefix(code)) {
                *c = p;
                *out = left;
                return true;
            }
            *out = left;
            return true;
        }
        if (!left)
            return false;
        *c = p;
        first = false;
    }
    *out = left;
    return true;
}

// After the left operand read below the passed levels: the operators of the passed
// levels (deepest first) and then of `level` itself, as the descent through each would
// apply them. `map` and `epoch` are the summary and the epoch the descent started with.
bool levels_after(const char **c, mox_opctx_t *ctx, int level, mox_dir_t *ld, mox_dir_t *const *passed, int n,
                  const LevelMap *map, uint64_t epoch, mox_value_t *left, mox_value_t **out)
{
    for (int k = n - 1; k >= 0; --k) {
        // A level none of whose names starts with the next character applies nothing.
        unsigned char nc = next_char(*c);
        if (map && map->table == ctx->table && map->epoch == epoch && optable_epoch == epoch) {
            // Unchanged table: jump to the deepest passed level that may start here.
            uint64_t may = (map->starts[nc] >> (level + 1)) & (k >= 63 ? ~uint64_t{0} : (uint64_t{1} << (k + 1)) - 1);
            if (!may)
                break;
            k = 63 - __builtin_clzll(may);
        } else if (!dir_may_start_with(passed[k], nc)) {
            continue;
        }
        if (!infix_level(c, ctx, level + 1 + k, passed[k], left, &left)) {
            *out = left;
            return false;
        }
    }
    if (!dir_may_start_with(ld, next_char(*c))) {
        *out = left;
        return true;
    }
    return infix_level(c, ctx, level, ld, left, out);
}

}  // namespace

bool mox::raw_opparse(const char **c, mox_opctx_t *ctx, int level, mox_value_t **out)
{
    // Each prefix operator and each right operand is one level deeper: outside text (a
    // scanned reply of many "-") must not exhaust the C stack.
    stack_check(ctx->state);
    if (g_rec && ctx != g_rec->ctx)
        rec_drop(true);  // code ran and reads with a table of its own
    skip_white(c);
    const LevelMap *map = level_map(ctx->table);
    mox_dir_t *ld = !map ? level_dir(ctx->table, level) : level < map->count ? map->levels[level] : nullptr;
    if (g_rec && !map)
        rec_drop(true);  // a table that is not watched
    if (!ld) {
        Recorder *lead = g_rec ? rec_term(ctx, *c) : nullptr;
        bool ok = ctx->term(c, ctx, out);
        if (lead)
            rec_lead_done(lead, ok, *c);
        return ok;
    }
    mox_state_t *st = ctx->state;
    const char *p = *c;
    mox_value_t *fn, **cell;
    int64_t code;
    // A "-" directly followed by a digit is the sign of an integer literal, so that
    // (-9223372036854775807 - 1) reads as written.
    bool literal = p[0] == '-' && isdigit(static_cast<unsigned char>(p[1]));
    if (!literal && op_match(&p, ld, &fn, &code, &cell) && is_prefix(code)) {
        skip_white(&p);
        mox_value_t *operand = nullptr;
        bool ok;
        if (code == 10)
            ok = mox::raw_opparse(&p, ctx, level + 1, &operand);
        else if (code == 2)
            ok = mox::raw_opparse(&p, ctx, level, &operand);
        else
            ok = false;  // fb: no closing text exists in a definition
        if (!ok)
            return false;
        mox_value_t *v = apply(st, fn, cell, operand, nullptr);
        if (!v)
            return false;
        *c = p;
        *out = v;
        return true;
    }
    // Deeper levels none of whose names starts with the next character have no prefix
    // operator here: go straight to the first level that may, then apply the operators of
    // the levels passed on the way back, as the descent through each would.
    constexpr int kMaxPassed = 64;
    mox_dir_t *small[LevelCopy::kInline];
    std::unique_ptr<mox_dir_t *[]> large;
    mox_dir_t **passed = small;
    int n = 0;
    unsigned char ch = static_cast<unsigned char>(**c);
    uint64_t epoch = optable_epoch;
    if (map) {
        // The summary gives the run of levels that cannot start here in one step. The
        // prefix match above ran no code, so the summary still holds.
        int first = level + 1;
        if (first < map->count) {
            uint64_t may = map->starts[ch] >> first;
            n = std::min(may ? __builtin_ctzll(may) : kMapLevels, map->count - first);
            n = std::min(n, kMaxPassed);
            if (n > LevelCopy::kInline) {
                large.reset(new (std::nothrow) mox_dir_t *[static_cast<size_t>(n)]);
                if (!large)
                    return false;
                passed = large.get();
            }
            for (int k = 0; k < n; ++k)
                passed[k] = map->levels[first + k];
        }
    } else {
        for (mox_dir_t *d; n < kMaxPassed && (d = level_dir(ctx->table, level + 1 + n)) &&
                           d->hdr.type == &mox_type_dir_plain && !dir_may_start_with(d, ch);) {
            if (n == LevelCopy::kInline) {
                large.reset(new (std::nothrow) mox_dir_t *[kMaxPassed]);
                if (!large)
                    return false;
                std::copy(small, small + n, large.get());
                passed = large.get();
            }
            passed[n++] = d;
        }
    }
    mox_value_t *left = nullptr;
    if (!mox::raw_opparse(c, ctx, level + 1 + n, &left)) {
        *out = left;
        return false;
    }
    return levels_after(c, ctx, level, ld, passed, n, map, epoch, left, out);
}

extern "C" bool mox_op_define(mox_dir_t *table, int level, int code, const char *name, mox_value_t *fn)
{
    mox_value_t *entry = mox_dir_get_index(table, level);
    if (!entry) {
        mox_dir_t *d = mox_dir_new();
        if (!d || !mox_dir_set_index(table, level, &d->hdr)) {
            fprintf(stderr, "%s: can't create operator definitions at precidence %d (for op %s)\n", mox_codeid(),
                    level, name);
            return false;
        }
        entry = &d->hdr;
    }
    if (!is_type_fast(entry, &mox_type_dir)) {
        fprintf(stderr, "%s: invalid operator definitions at precidence %d (op %s)\n", mox_codeid(), level, name);
        return false;
    }
    mox_dir_t *def = mox_dir_new();
    if (!def)
        return false;
    mox_dir_set(def, "fn", fn);
    mox_dir_set(def, "assoc", mox_int_new(code));
    return mox_dir_set(as_dir(entry), name, &def->hdr);
}

extern "C" bool mox_op_define_xfx(mox_dir_t *table, int level, const char *name, mox_value_t *fn)
{
    if (!fn) {
        fprintf(stderr, "%s: no function for operator %s\n", mox_codeid(), name);
        return false;
    }
    return mox_op_define(table, level, 15, name, fn);
}

extern "C" bool mox_op_define_xfy(mox_dir_t *table, int level, const char *name, mox_value_t *fn)
{
    if (!fn) {
        fprintf(stderr, "%s: no function for operator %s\n", mox_codeid(), name);
        return false;
    }
    return mox_op_define(table, level, 7, name, fn);
}

namespace {

// The base term of the state's table: the evaluator's term parser.
bool state_term(const char **c, mox_opctx_t *ctx, mox_value_t **out) { return mox::raw_parse_term(c, ctx->state, out); }

// The base term of a script's own table: `(` expression `)` with that table, or a primary.
bool table_term(const char **c, mox_opctx_t *ctx, mox_value_t **out)
{
    skip_white(c);
    if (**c == '(') {
        const char *p = *c + 1;
        if (!mox::raw_opparse(&p, ctx, 0, out))
            return false;
        skip_white(&p);
        if (*p != ')') {
            mox_report_count(ctx->state, "expected '%s'\n", ")");
            return false;
        }
        *c = p + 1;
        return true;
    }
    return mox::raw_parse_term(c, ctx->state, out);
}

// ---------------------------------------------------------------------------------------
// Built-ins

bool ints(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *y, int n, int64_t *a, int64_t *b)
{
    if (!is_type_fast(x, &mox_type_int) || (n > 1 && !is_type_fast(y, &mox_type_int))) {
        mox_report_syntax(st, self);
        return false;
    }
    *a = reinterpret_cast<mox_int_t *>(x)->value;
    if (n > 1)
        *b = reinterpret_cast<mox_int_t *>(y)->value;
    return true;
}

bool int_args(mox_state_t *st, mox_value_t *self, int n, int64_t *a, int64_t *b)
{
    return ints(st, self, mox_arg(st, 1), n > 1 ? mox_arg(st, 2) : nullptr, n, a, b);
}

mox_value_t *num(int64_t v) { return mox_or_null(mox_small_int(v)); }
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

// Each built-in has a direct body on its operands and the bound form that reads _1, _2.
#define DIRECT2(name)                                                   \
    mox_value_t *name(mox_value_t *self, mox_state_t *st)               \
    {                                                                   \
        return name##_d(st, self, mox_arg(st, 1), mox_arg(st, 2));      \
    }
#define DIRECT1(name)                                                   \
    mox_value_t *name(mox_value_t *self, mox_state_t *st)               \
    {                                                                   \
        return name##_d(st, self, mox_arg(st, 1), nullptr);             \
    }

#define BINOP(name, expr)                                                                     \
    mox_value_t *name##_d(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *y) \
    {                                                                                         \
        int64_t a, b;                                                                         \
        if (!ints(st, self, x, y, 2, &a, &b))                                                 \
            return &mox_null;                                                                 \
        uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);                \
        (void)ua;                                                                             \
        (void)ub;                                                                             \
        return num(expr);                                                                     \
    }                                                                                         \
    DIRECT2(name)

BINOP(b_add, wrap(ua + ub))
BINOP(b_sub, wrap(ua - ub))
BINOP(b_mul, wrap(ua * ub))
BINOP(b_bitand, a & b)
BINOP(b_bitor, a | b)
BINOP(b_bitxor, a ^ b)
BINOP(b_shiftl, b <= 0 ? a : b >= 64 ? 0 : wrap(ua << b))
BINOP(b_shiftr, b <= 0 ? a : b >= 64 ? 0 : wrap(ua >> b))

// A zero divisor raises the signal exception at once, as SIGFPE would, without dividing.
mox_value_t *divide_by_zero(mox_state_t *st)
{
    mox_value_t *ex = mox_dir_get(st->root, "exception");
    mox_value_t *sig = is_type_fast(ex, &mox_type_dir) ? mox_dir_get(as_dir(ex), "signal") : nullptr;
    if (is_type_fast(sig, &mox_type_closure)) {
        mox_value_t *bound = mox::raw_closure_bind(sig, mox_int_new(SIGFPE), st, false);
        if (bound)
            mox::raw_execute(bound, st);
    } else {
        fprintf(stderr, "%s: no registered Mox signal handler\n", mox_codeid());
    }
    return &mox_null;
}

mox_value_t *b_div_d(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *y)
{
    int64_t a, b;
    if (!ints(st, self, x, y, 2, &a, &b))
        return &mox_null;
    if (b == 0)
        return divide_by_zero(st);
    if (b == -1)
        return num(wrap(0 - static_cast<uint64_t>(a)));
    return num(a / b);
}
DIRECT2(b_div)

mox_value_t *b_mod_d(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *y)
{
    int64_t a, b;
    if (!ints(st, self, x, y, 2, &a, &b))
        return &mox_null;
    if (b == 0)
        return divide_by_zero(st);
    if (b == -1)
        return num(0);
    return num(a % b);
}
DIRECT2(b_mod)

mox_value_t *b_neg_d(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *)
{
    int64_t a, b;
    if (!ints(st, self, x, nullptr, 1, &a, &b))
        return &mox_null;
    return num(wrap(0 - static_cast<uint64_t>(a)));
}
DIRECT1(b_neg)

mox_value_t *b_bitnot_d(mox_state_t *st, mox_value_t *self, mox_value_t *x, mox_value_t *)
{
    int64_t a, b;
    if (!ints(st, self, x, nullptr, 1, &a, &b))
        return &mox_null;
    return num(~a);
}
DIRECT1(b_bitnot)

mox_value_t *b_rnd(mox_value_t *self, mox_state_t *st)
{
    int64_t n, b;
    if (!int_args(st, self, 1, &n, &b))
        return &mox_null;
    float prod = static_cast<float>(n) * static_cast<float>(rand());
    double x = std::ldexp(static_cast<double>(prod), -31);
    // Through int64 (clamped, so the conversion is defined), keeping the low 32 bits.
    int64_t whole = x >= 9.2233720368547748e18 ? INT64_MAX : x <= -9.2233720368547748e18 ? INT64_MIN
                                                                                         : static_cast<int64_t>(x);
    return num(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole))));
}

mox_value_t *b_rndseed(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    uint32_t seed = 0;
    const char *t;
    size_t n;
    if (is_type_fast(v, &mox_type_int)) {
        uint64_t u = static_cast<uint64_t>(reinterpret_cast<mox_int_t *>(v)->value);
        seed = static_cast<uint32_t>(u) ^ static_cast<uint32_t>(u >> 32);
    } else if (is_type_fast(v, &mox_type_string) && mox_string_text(v, &t, &n)) {
        for (size_t i = 0; i < n; ++i)
            seed ^= static_cast<uint32_t>(static_cast<unsigned char>(t[i])) << (8 * (i % 4));
    } else {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    srand(seed);
    return &mox_null;
}

mox_value_t *b_hexbits(mox_value_t *self, mox_state_t *st)
{
    int64_t n, b;
    if (!int_args(st, self, 1, &n, &b))
        return &mox_null;
    return mox_int_new(mox_int_set_print_mask(n));
}

mox_value_t *b_sleep(mox_value_t *self, mox_state_t *st)
{
    int64_t n, b;
    if (!int_args(st, self, 1, &n, &b))
        return &mox_null;
    stack_drop_frame(st);
    if (st->sleep_hook)
        st->sleep_hook(n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n));
    // A signal recorded during the pause is handled here, inside the running line (and
    // its handler), not only at the next statement, which may come after the line.
    poll_signals(st);
    return &mox_null;
}

int cmp_vals(mox_value_t *a, mox_value_t *b)
{
    if (!a || !b)
        return (a != nullptr) - (b != nullptr);
    int c = mox_compare(a, b);
    return (c > 0) - (c < 0);
}
int cmp_args(mox_state_t *st) { return cmp_vals(mox_arg(st, 1), mox_arg(st, 2)); }

mox_value_t *truth(bool b) { return b ? mox_true : mox_false_value; }
#define CMPOP(name, test)                                                                    \
    mox_value_t *name##_d(mox_state_t *, mox_value_t *, mox_value_t *a, mox_value_t *b)      \
    {                                                                                        \
        int c = cmp_vals(a, b);                                                              \
        return truth(test);                                                                  \
    }                                                                                        \
    DIRECT2(name)
CMPOP(b_equal, c == 0)
CMPOP(b_notequal, c != 0)
CMPOP(b_less, c < 0)
CMPOP(b_moreeq, c >= 0)
CMPOP(b_more, c > 0)
CMPOP(b_lesseq, c <= 0)

bool is_false(mox_value_t *v) { return v && mox_compare(v, mox_false_value) == 0; }

mox_value_t *b_invert_d(mox_state_t *, mox_value_t *, mox_value_t *v, mox_value_t *)
{
    return v && is_false(v) ? mox_true : mox_false_value;
}
DIRECT1(b_invert)
mox_value_t *b_logand_d(mox_state_t *, mox_value_t *, mox_value_t *a, mox_value_t *b)
{
    return is_false(a) ? mox_false_value : mox_or_null(b);
}
DIRECT2(b_logand)
mox_value_t *b_logor_d(mox_state_t *, mox_value_t *, mox_value_t *a, mox_value_t *b)
{
    return is_false(a) ? mox_or_null(b) : mox_true;
}
DIRECT2(b_logor)

mox_value_t *b_typeof(mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    return v && v->type ? &v->type->hdr : &mox_null;
}
mox_value_t *b_typename(mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!v)
        return &mox_null;
    const char *n = mox_type_name(v);
    return mox_string_new(n, strlen(n));
}
mox_value_t *b_cmp(mox_value_t *, mox_state_t *st) { return num(cmp_args(st)); }

mox_value_t *p_opeval(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *defs = mox_arg(st, 1), *code = mox_arg(st, 2);
    const char *t;
    size_t n;
    bool text = false;
    if (is_type_fast(code, &mox_type_code))
        text = mox_code_text(code, &t, &n);
    else if (is_type_fast(code, &mox_type_string))
        text = mox_string_text(code, &t, &n);
    if (!is_type_fast(defs, &mox_type_dir) || !text) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    stack_drop_frame(st);
    std::string s(t, n);
    const char *c = s.c_str();
    mox_opctx_t ctx{st, as_dir(defs), table_term};
    mox_value_t *v = nullptr;
    if (!mox::raw_opparse(&c, &ctx, 0, &v))
        return &mox_null;
    skip_white(&c);
    if (*c) {
        mox_report_text(st, c, "code has trailing text -");
        return &mox_null;
    }
    return v ? v : &mox_null;
}

}  // namespace

namespace {

// The direct bodies that, on integer operands, compute a value and nothing else (a zero
// divisor aside).
bool pure_direct(mox_fn_direct_cb f, bool *divides)
{
    static const mox_fn_direct_cb pure[] = {
        b_add_d,    b_sub_d,      b_mul_d,  b_shiftl_d,   b_shiftr_d, b_neg_d,  b_bitand_d,
        b_bitor_d,  b_bitxor_d,   b_bitnot_d, b_equal_d,  b_notequal_d, b_less_d, b_lesseq_d,
        b_more_d,   b_moreeq_d,   b_invert_d, b_logand_d, b_logor_d,
    };
    *divides = f == b_div_d || f == b_mod_d;
    return *divides || std::find(std::begin(pure), std::end(pure), f) != std::end(pure);
}

bool is_int(mox_value_t *v) { return v->type == &mox_type_int; }

// The direct bodies whose result on two integers run_steps works out itself: the same
// value the body would give (wrapping arithmetic, comparison by value).
uint8_t inline_op(mox_fn_direct_cb direct)
{
    static const struct {
        mox_fn_direct_cb direct;
        uint8_t op;
    } ops[] = {
        {b_add_d, kOpAdd},     {b_sub_d, kOpSub},       {b_mul_d, kOpMul},        {b_less_d, kOpLess},
        {b_lesseq_d, kOpLessEq}, {b_more_d, kOpMore},     {b_moreeq_d, kOpMoreEq}, {b_equal_d, kOpEqual},
        {b_notequal_d, kOpNotEqual},
    };
    for (const auto &o : ops)
        if (o.direct == direct)
            return o.op;
    return kOpCall;
}

enum class Replay { done, read, record };

// The plan's entries and functions are as it recorded them.
inline __attribute__((always_inline)) bool plan_holds(const ExprPlan &p)
{
    for (int i = 0; i < p.nguards; ++i) {
        const PlanGuard &g = p.guards[i];
        mox_value_t *assoc = *g.assoc_cell;
        if (*g.def_cell != g.def || !assoc || !is_int(assoc) || reinterpret_cast<mox_int_t *>(assoc)->value != g.code)
            return false;
    }
    for (int i = 0; i < p.nfns; ++i)
        if (*p.fns[i].cell != p.fns[i].fn)
            return false;
    return true;
}

// How run_steps ended: the reader must read (nothing has been done that shows), done
// without reading, or done reading a last term kept as it stands (its result or a failure).
enum StepsRun { kStepsRead, kStepsDone, kStepsFailed, kStepsReadDone };

StepsRun run_steps(const ExprPlan &p, int from, mox_value_t *first, mox_state_t *st, mox_value_t **out);

// The value of a group term: its expression's plan replayed, while it reads nothing and
// ends where the group did when the term was recorded. An integer or truth value only
// (anything else the reader may apply or run at the `)`).
__attribute__((noinline)) bool run_group(const PlanStep &s, mox_state_t *st, mox_value_t **out)
{
    const char *base = memo_base();
    const ExprPlan *ip = s.inner;
    if (!plan_reads_nothing(ip) || ip->codes || ip->table != st->optable || ip->epoch != optable_epoch ||
        !plan_holds(*ip) || !stack_room_for(64 * 1024))
        return false;
    const char *e = base + ip->end;
    skip_white(&e);
    if (*e != ')' || static_cast<uint64_t>(e + 1 - base) != static_cast<uint64_t>(s.n) >> 32)
        return false;
    mox_value_t *v;
    if (run_steps(*ip, 0, nullptr, st, &v) != kStepsDone || !(is_int(v) || v == mox_true || v == mox_false_value))
        return false;
    *out = v;
    return true;
}

const char *g_read_end;  // where the term a replay read as it stands ended

// A replay reaches its last term, kept as it stands (step `i`), with `n` values in `vals`:
// the term is read where it was found and the operators that follow in the plan, all
// matched before it, are applied as the reader applies them. Nothing can be given back to
// the reader any more: the result is the reading's, and g_read_end the cursor after it.
__attribute__((noinline)) StepsRun read_last_term(const ExprPlan &p, int i, mox_value_t **vals, int n,
                                                  mox_state_t *st, mox_value_t **out)
{
    mox_opctx_t ctx{st, p.table, state_term};
    const char *t = memo_base() + p.steps[i].n;
    mox_value_t *v = nullptr;
    bool ok = ctx.term(&t, &ctx, &v);
    if (!ok) {
        g_read_end = t;
        *out = v;
        return kStepsFailed;
    }
    StepsRun r = kStepsFailed;
    vals[n++] = v;
    for (++i; i < p.nsteps; ++i) {
        const PlanStep &s = p.steps[i];
        mox_value_t *b = s.kind == kBinary && n >= 2 ? vals[--n] : nullptr;
        if ((s.kind != kBinary && s.kind != kUnary) || n < 1)
            return kStepsFailed;
        mox_value_t *a = vals[--n];
        if (b && is_int(a) && is_int(b) && s.op != kOpCall) {
            int64_t x = reinterpret_cast<mox_int_t *>(a)->value, y = reinterpret_cast<mox_int_t *>(b)->value;
            uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
            switch (s.op) {
            case kOpAdd: v = num(wrap(ux + uy)); break;
            case kOpSub: v = num(wrap(ux - uy)); break;
            case kOpMul: v = num(wrap(ux * uy)); break;
            case kOpLess: v = truth(x < y); break;
            case kOpLessEq: v = truth(x <= y); break;
            case kOpMore: v = truth(x > y); break;
            case kOpMoreEq: v = truth(x >= y); break;
            case kOpEqual: v = truth(x == y); break;
            default: v = truth(x != y); break;
            }
        } else if (!(v = apply(st, s.fn, nullptr, a, b))) {
            *out = v;
            n = 0;
            break;
        }
        vals[n++] = v;
    }
    if (n == 1) {
        *out = vals[0];
        r = kStepsReadDone;
    }
    g_read_end = t;  // set last: applying an operator may replay other expressions
    return r;
}

// Runs the plan's steps from `from` (with `first` as the value of a leading term) without
// reading (but for a last term kept as it stands: read_last_term); kStepsRead when the
// reader must do it (nothing has been done that shows). Out of line: its operand stack is
// not kept on the C stack while a leading term recurses.
__attribute__((noinline)) StepsRun run_steps(const ExprPlan &p, int from, mox_value_t *first, mox_state_t *st,
                                             mox_value_t **out)
{
    // An integer computed in line stays unboxed (a null value, the integer in `raw`) until
    // a step hands it on as a value or it is the result.
    mox_value_t *vals[kPlanSteps];
    int64_t raw[kPlanSteps];
    int n = 0;
    auto is_num = [&](int k) { return !vals[k] || is_int(vals[k]); };
    auto int_of = [&](int k) { return vals[k] ? reinterpret_cast<mox_int_t *>(vals[k])->value : raw[k]; };
    auto boxed = [&](int k) { return vals[k] ? vals[k] : num(raw[k]); };
    if (from)
        vals[n++] = first;
    for (int i = from; i < p.nsteps; ++i) {
        const PlanStep &s = p.steps[i];
        mox_value_t *v;
        switch (s.kind) {
        case kTermInt:
            if (!(v = literal_int(s.n)))
                return kStepsRead;
            break;
        case kTermName:
            if (!lookup_cached(st, s.key, &s.found, &v) || !v)
                return kStepsRead;
            break;
        case kTermGroup:
            if (!run_group(s, st, &v))
                return kStepsRead;
            break;
        case kTermCode: {
            const char *at = memo_base() + s.n;
            if (!scan_code_block(&at, st, &v) || !v)
                return kStepsRead;
            break;
        }
        case kTermRead:
            // Read where it was found, with every pending value boxed as the reader has them.
            for (int k = 0; k < n; ++k)
                vals[k] = boxed(k);
            return read_last_term(p, i, vals, n, st, out);
        case kUnary:
            if (n < 1 || !is_num(n - 1))
                return kStepsRead;
            --n;
            v = s.direct(st, s.fn, boxed(n), nullptr);
            break;
        case kBinary: {
            if (n < 2 || !is_num(n - 1) || !is_num(n - 2))
                return kStepsRead;
            n -= 2;
            int64_t x = int_of(n), y = int_of(n + 1);
            uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
            switch (s.op) {
            case kOpAdd:
                raw[n] = wrap(ux + uy);
                vals[n++] = nullptr;
                continue;
            case kOpSub:
                raw[n] = wrap(ux - uy);
                vals[n++] = nullptr;
                continue;
            case kOpMul:
                raw[n] = wrap(ux * uy);
                vals[n++] = nullptr;
                continue;
            case kOpLess:
                v = truth(x < y);
                break;
            case kOpLessEq:
                v = truth(x <= y);
                break;
            case kOpMore:
                v = truth(x > y);
                break;
            case kOpMoreEq:
                v = truth(x >= y);
                break;
            case kOpEqual:
                v = truth(x == y);
                break;
            case kOpNotEqual:
                v = truth(x != y);
                break;
            default:
                if ((s.direct == b_div_d || s.direct == b_mod_d) && y == 0)
                    return kStepsRead;
                mox_value_t *a = boxed(n), *b = boxed(n + 1);
                v = s.direct(st, s.fn, a, b);
                break;
            }
            break;
        }
        default:
            return kStepsRead;
        }
        vals[n++] = v;
    }
    if (n != 1)
        return kStepsRead;
    *out = boxed(0);
    return kStepsDone;
}

// A replay that read its last term as it stands (kStepsReadDone: `done`, or kStepsFailed):
// the cursor after it is the expression's recorded end, or where that term ended when that
// was elsewhere.
__attribute__((noinline)) Replay replay_read_last(const ExprPlan &p, const char *base, bool done, const char **c,
                                                  bool *ok)
{
    *c = g_read_end != base + p.steps[p.nsteps - 1].end ? g_read_end : base + p.end;
    *ok = done;
    return Replay::done;
}

// Replays a plan: `read` when the expression must be read instead (nothing has been
// done that shows), `record` when an entry it matched has changed; `done` with the
// reading's result in *ok.
Replay replay(const ExprPlan &p, mox_opctx_t *ctx, const char **c, mox_value_t **out, bool *ok)
{
    if (!plan_holds(p))
        return Replay::record;
    // The reader would nest deeper than a replay: where it could run out of stack, read.
    if (!stack_room_for(128 * 1024))
        return Replay::read;
    mox_state_t *st = ctx->state;
    const char *base = memo_base();
    if (p.nsteps == 0 || p.steps[0].kind != kTermLead) {
        StepsRun r = run_steps(p, 0, nullptr, st, out);
        if (r != kStepsDone)
            return r == kStepsRead ? Replay::read : replay_read_last(p, base, r == kStepsReadDone, c, ok);
        *c = base + p.end;
        *ok = true;
        return Replay::done;
    }
    // A leading term read as it stands, straight from level 0 past every other level (the
    // descent a reading makes here), then the rest replayed while all stays as recorded,
    // or else read on from the term as the descent would.
    const LevelMap *map = level_map(ctx->table);
    if (!map || map->table != p.table || map->epoch != p.epoch || map->count < 1)
        return Replay::read;
    // The levels as they stand now (the term may run code that changes the table): a
    // small copy on the stack, a larger one in the heap.
    int count = map->count;
    LevelCopy levels(map->levels, count);
    if (!levels.data())
        return Replay::read;
    skip_white(c);
    mox_value_t *left = nullptr;
    if (!ctx->term(c, ctx, &left)) {
        *out = left;
        *ok = false;
        return Replay::done;
    }
    if (optable_epoch == p.epoch && *c == base + p.lead_end && memo_base() == base && plan_holds(p)) {
        StepsRun r = run_steps(p, 1, left, st, out);
        if (r == kStepsDone) {
            *c = base + p.end;
            *ok = true;
            return Replay::done;
        }
        if (r != kStepsRead)
            return replay_read_last(p, base, r == kStepsReadDone, c, ok);
    }
    *ok = levels_after(c, ctx, 0, levels.data()[0], levels.data() + 1, count - 1, map, p.epoch, left, out);
    return Replay::done;
}

// Reads the expression with a recording under way and keeps what it found at `start`.
// Recorders live in the heap, not in the reader's frame (a recording runs at every level
// of a recursion met for the first time); a few are kept for the next recordings.
Recorder *g_spare_recs[8];
int g_spare_rec_count;

struct RecorderHold {
    Recorder *r;
    RecorderHold() : r(g_spare_rec_count ? g_spare_recs[--g_spare_rec_count] : new (std::nothrow) Recorder) {}
    ~RecorderHold()
    {
        if (r && g_spare_rec_count < 8)
            g_spare_recs[g_spare_rec_count++] = r;
        else
            delete r;
    }
    RecorderHold(const RecorderHold &) = delete;
    RecorderHold &operator=(const RecorderHold &) = delete;
};

bool read_recording(const char **c, mox_opctx_t *ctx, mox_value_t **out)
{
    const char *start = *c;
    RecorderHold hold;
    if (!hold.r)
        return mox::raw_opparse(c, ctx, 0, out);
    Recorder &rec = *hold.r;
    rec.ctx = ctx;
    rec.base = memo_base();
    rec.ok = true;
    rec.structural = false;
    rec.plan.nsteps = rec.plan.nguards = rec.plan.nfns = 0;
    rec.plan.codes = false;
    rec.plan.reads_last = false;
    rec.term_end = 0;
    uint64_t epoch = optable_epoch;
    rec.epoch = epoch;
    const LevelMap *map = level_map(ctx->table);
    unsigned char ch = next_char(*c);
    rec.lead_ok = map && map->count >= 1 && !dir_may_start_with(map->levels[0], ch) &&
                  !((map->starts[ch] >> 1) & ((uint64_t{1} << (map->count - 1)) - 1));
    struct Restore {
        Recorder *saved;
        ~Restore() { g_rec = saved; }
    } restore{g_rec};
    g_rec = &rec;
    bool ok = mox::raw_opparse(c, ctx, 0, out);
    g_rec = restore.saved;
    // Kept only when the table stayed as it was throughout and the reading belongs to
    // this body's text.
    if (optable_epoch != epoch || memo_base() != rec.base || !(rec.ok ? ok : rec.structural))
        return ok;
    ExprPlan **slot = memo_plan(start);
    if (!slot)
        return ok;
    if (!*slot) {
        *slot = new (std::nothrow) ExprPlan;
        if (!*slot)
            return ok;
        memo_account(sizeof(ExprPlan));
    }
    // A leading group whose expression has a plan now (it was read for the first time
    // inside): a term of the plan like any other.
    if (rec.ok && rec.plan.nsteps && rec.plan.steps[0].kind == kTermLead) {
        const char *lead = start;
        skip_white(&lead);
        uint32_t in, end;
        const ExprPlan *ip;
        if (group_reading(lead, rec.base, &in, &end, &ip) == 1 && end == rec.plan.lead_end) {
            rec.plan.steps[0].inner = ip;
            rec.plan.steps[0].n = static_cast<int64_t>(in | (static_cast<uint64_t>(end) << 32));
            rec.plan.steps[0].kind = kTermGroup;
        }
    }
    ExprPlan &p = **slot;
    p = rec.plan;
    p.table = ctx->table;
    p.epoch = epoch;
    p.usable = rec.ok;
    p.flat = p.usable && p.nsteps != 0 && p.steps[0].kind != kTermLead && !p.reads_last;
    p.end = static_cast<uint32_t>(*c - rec.base);
    return ok;
}

}  // namespace

namespace {
// A plan that replays without reading anything: no leading term.
bool plan_reads_nothing(const ExprPlan *p) { return p && p->flat; }
}  // namespace

bool mox::plan_is_flat(const ExprPlan *p, uint32_t *end)
{
    if (!plan_reads_nothing(p) || p->codes)
        return false;
    *end = p->end;
    return true;
}

bool mox::plan_run_flat(const ExprPlan *p, mox_state_t *st, mox_value_t **out)
{
    // raw_parse_opexpr's replay, for a plan that reads nothing (the checks of replay, in
    // line: this runs once per statement of a flat body).
    if (!plan_reads_nothing(p) || p->table != st->optable || p->epoch != optable_epoch || !plan_holds(*p) ||
        !stack_room_for(128 * 1024))
        return false;
    return run_steps(*p, 0, nullptr, st, out) == kStepsDone;
}

void mox::plan_note_code()
{
    if (g_rec)
        rec_drop(true);
}

bool mox::raw_parse_opexpr(const char **c, mox_state_t *st, mox_value_t **out)
{
    mox_opctx_t ctx{st, st->optable, state_term};
    plan_note_code();  // an expression inside one being recorded: code has run
    ExprPlan **slot = memo_plan(*c);
    if (!slot)
        return mox::raw_opparse(c, &ctx, 0, out);
    const ExprPlan *p = *slot;
    if (p && p->table == ctx.table && p->epoch == optable_epoch) {
        if (!p->usable)
            return mox::raw_opparse(c, &ctx, 0, out);
        bool ok;
        switch (replay(*p, &ctx, c, out, &ok)) {
        case Replay::done:
            return ok;
        case Replay::read:
            return mox::raw_opparse(c, &ctx, 0, out);
        case Replay::record:
            break;
        }
    }
    return read_recording(c, &ctx, out);
}

// The default operators, defined on the root's arithmetic, comparison and logic built-ins
// once the catalogue has registered them.
void mox::define_operators(mox_state_t *st)
{
    mox_dir_t *root = st->root;
    mox_dir_t *t = st->optable;
    auto fn = [&](const char *name) { return mox_dir_get(root, name); };
    struct Op {
        int level, code;
        const char *name, *fn;
    };
    static const Op ops[] = {
        {11, 7, "*", "mul"},       {11, 7, "/", "div"},         {11, 7, "rem", "mod"},     {11, 7, "_rem_", "mod"},
        {10, 7, "+", "add"},       {10, 7, "-", "sub"},         {9, 2, "-", "neg"},        {8, 7, "shl", "shiftl"},
        {8, 7, "_shl_", "shiftl"}, {8, 7, "shr", "shiftr"},     {8, 7, "_shr_", "shiftr"}, {7, 15, "==", "equal"},
        {7, 15, "!=", "notequal"}, {7, 15, "lt", "less"},       {7, 15, "_lt_", "less"},   {7, 15, "le", "lesseq"},
        {7, 15, "_le_", "lesseq"}, {7, 15, "gt", "more"},       {7, 15, "_gt_", "more"},   {7, 15, "ge", "moreeq"},
        {7, 15, "_ge_", "moreeq"}, {6, 2, "_bitnot_", "bitnot"}, {5, 7, "_bitand_", "bitand"},
        {4, 7, "_bitxor_", "bitxor"}, {3, 7, "_bitor_", "bitor"}, {2, 2, "not", "invert"}, {2, 2, "_not_", "invert"},
        {1, 7, "and", "logand"},   {1, 7, "_and_", "logand"},   {0, 7, "or", "logor"},     {0, 7, "_or_", "logor"},
    };
    for (const Op &o : ops)
        mox_op_define(t, o.level, o.code, o.name, fn(o.fn));
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::b_typeof = ::b_typeof;
const mox_fn_cb mox::body::b_typename = ::b_typename;
const mox_fn_cb mox::body::b_cmp = ::b_cmp;
const mox_fn_cb mox::body::b_add = ::b_add;
const mox_fn_cb mox::body::b_sub = ::b_sub;
const mox_fn_cb mox::body::b_mul = ::b_mul;
const mox_fn_cb mox::body::b_div = ::b_div;
const mox_fn_cb mox::body::b_mod = ::b_mod;
const mox_fn_cb mox::body::b_shiftl = ::b_shiftl;
const mox_fn_cb mox::body::b_shiftr = ::b_shiftr;
const mox_fn_cb mox::body::b_neg = ::b_neg;
const mox_fn_cb mox::body::b_bitand = ::b_bitand;
const mox_fn_cb mox::body::b_bitor = ::b_bitor;
const mox_fn_cb mox::body::b_bitxor = ::b_bitxor;
const mox_fn_cb mox::body::b_bitnot = ::b_bitnot;
const mox_fn_cb mox::body::b_rnd = ::b_rnd;
const mox_fn_cb mox::body::b_rndseed = ::b_rndseed;
const mox_fn_cb mox::body::b_hexbits = ::b_hexbits;
const mox_fn_cb mox::body::b_equal = ::b_equal;
const mox_fn_cb mox::body::b_notequal = ::b_notequal;
const mox_fn_cb mox::body::b_less = ::b_less;
const mox_fn_cb mox::body::b_lesseq = ::b_lesseq;
const mox_fn_cb mox::body::b_more = ::b_more;
const mox_fn_cb mox::body::b_moreeq = ::b_moreeq;
const mox_fn_cb mox::body::b_invert = ::b_invert;
const mox_fn_cb mox::body::b_logand = ::b_logand;
const mox_fn_cb mox::body::b_logor = ::b_logor;
const mox_fn_cb mox::body::b_sleep = ::b_sleep;
const mox_fn_cb mox::body::p_opeval = ::p_opeval;
const mox_fn_direct_cb mox::body::b_add_d = ::b_add_d;
const mox_fn_direct_cb mox::body::b_sub_d = ::b_sub_d;
const mox_fn_direct_cb mox::body::b_mul_d = ::b_mul_d;
const mox_fn_direct_cb mox::body::b_div_d = ::b_div_d;
const mox_fn_direct_cb mox::body::b_mod_d = ::b_mod_d;
const mox_fn_direct_cb mox::body::b_shiftl_d = ::b_shiftl_d;
const mox_fn_direct_cb mox::body::b_shiftr_d = ::b_shiftr_d;
const mox_fn_direct_cb mox::body::b_neg_d = ::b_neg_d;
const mox_fn_direct_cb mox::body::b_bitand_d = ::b_bitand_d;
const mox_fn_direct_cb mox::body::b_bitor_d = ::b_bitor_d;
const mox_fn_direct_cb mox::body::b_bitxor_d = ::b_bitxor_d;
const mox_fn_direct_cb mox::body::b_bitnot_d = ::b_bitnot_d;
const mox_fn_direct_cb mox::body::b_equal_d = ::b_equal_d;
const mox_fn_direct_cb mox::body::b_notequal_d = ::b_notequal_d;
const mox_fn_direct_cb mox::body::b_less_d = ::b_less_d;
const mox_fn_direct_cb mox::body::b_lesseq_d = ::b_lesseq_d;
const mox_fn_direct_cb mox::body::b_more_d = ::b_more_d;
const mox_fn_direct_cb mox::body::b_moreeq_d = ::b_moreeq_d;
const mox_fn_direct_cb mox::body::b_invert_d = ::b_invert_d;
const mox_fn_direct_cb mox::body::b_logand_d = ::b_logand_d;
const mox_fn_direct_cb mox::body::b_logor_d = ::b_logor_d;

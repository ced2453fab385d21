// memo.cpp - remembered readings of code bodies. A loop body or a function body is read
// again on every run; what the readers find at each offset (literals, plain names, the
// shape of a statement, operators, where a block ends) is kept per body text, so later
// runs evaluate without scanning the same characters again. Evaluation order, values and
// messages stay those of reading as it goes: only the scanning is skipped.
#include "mox/kept_reading.h"
#include "mox/mox_internal.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using namespace mox;

namespace {

constexpr size_t kMaxText = 256u << 10;  // longer bodies are read as they stand
constexpr size_t kMaxMemos = 4096;       // distinct body texts kept at once
constexpr size_t kMaxBytes = 64u << 20;  // and the storage of all they hold
constexpr int kOpsPerSlot = 2;

struct Slot {
    TermReading term{};
    StmtReading stmt{};
    NameCache assigned{};  // the cell a plain `name =` here assigned last
    bool term_known = false, stmt_known = false, block_known = false;
    long block_len = -1;
    OpReading ops[kOpsPerSlot]{};
    int next_op = 0;
    ExprPlan *plan = nullptr;  // owned: freed with the memo
    mox_value_t *code = nullptr;  // the block's code value (not owned: see memo_code)
};

struct Memo {
    size_t bytes = 0;  // counted in g_bytes
    std::string text;
    std::vector<uint32_t> index;  // offset -> slot number + 1 (0: none yet)
    std::vector<Slot> slots;      // found again after each addition (it may move)
    int active = 0;
    // The flat form (see memo_flat_body): 0 not made yet, 1 made, 2 none.
    uint8_t flat_state = 0;
    uint8_t flat_tries = 0;
    bool flat_ends_empty = false;
    std::vector<FlatStmt> flat;
    ~Memo();
};

struct Active {
    Memo *memo;
    const char *base;
    size_t len;
};

Active g_active;
std::unordered_map<std::string_view, Memo *> *g_memos;
size_t g_bytes;

// Where each kept code value is recorded: its memo and slot number. A code value freed by
// the collector clears its slot; a memo dropped first makes its values plain code again.
struct CodeHome {
    Memo *memo;
    uint32_t slot;
};
std::unordered_map<mox_value_t *, CodeHome> &kept_codes()
{
    static auto &map = *new std::unordered_map<mox_value_t *, CodeHome>();
    return map;
}

void unkeep(mox_value_t *code)
{
    kept_codes().erase(code);
    code->type = &mox_type_code;
}

Memo::~Memo()
{
    for (Slot &s : slots) {
        if (s.plan)
            expr_plan_free(s.plan);
        if (s.code)
            unkeep(s.code);
    }
}

// The memos last used by the text at an address: a body run again from the same string
// is found without hashing its text (the text is still compared: storage is reused).
struct Recent {
    const char *text;
    Memo *memo;
};
constexpr size_t kRecent = 64;
Recent g_recent[kRecent];

Recent &recent_for(const char *text)
{
    return g_recent[(reinterpret_cast<uintptr_t>(text) >> 4) % kRecent];
}

void evict()
{
    for (Recent &r : g_recent)
        r = Recent{};
    for (auto it = g_memos->begin(); it != g_memos->end();) {
        Memo *m = it->second;
        if (m->active) {
            ++it;
            continue;
        }
        g_bytes -= m->bytes;
        it = g_memos->erase(it);
        delete m;
    }
}

Memo *memo_for(const char *text, size_t len)
{
    Recent &r = recent_for(text);
    if (r.text == text && r.memo->text.size() == len && memcmp(r.memo->text.data(), text, len) == 0)
        return r.memo;
    if (!g_memos)
        g_memos = new std::unordered_map<std::string_view, Memo *>();
    auto it = g_memos->find(std::string_view(text, len));
    if (it != g_memos->end()) {
        r = Recent{text, it->second};
        return it->second;
    }
    if (g_memos->size() >= kMaxMemos || g_bytes + len > kMaxBytes)
        evict();
    auto *m = new Memo;
    m->text.assign(text, len);
    m->index.assign(len + 1, 0);
    m->bytes = len + (len + 1) * sizeof(uint32_t);
    g_bytes += m->bytes;
    g_memos->emplace(std::string_view(m->text), m);
    recent_for(text) = Recent{text, m};
    return m;
}

// A new slot for an offset seen for the first time (kept out of line: the lookup of a
// known offset is the hot path).
__attribute__((noinline)) Slot *slot_new(Memo *m, uint32_t &ix)
{
    m->slots.emplace_back();
    ix = static_cast<uint32_t>(m->slots.size());
    m->bytes += sizeof(Slot);
    g_bytes += sizeof(Slot);
    return &m->slots[ix - 1];
}

Slot *slot_at(const char *at)
{
    const Active &a = g_active;
    if (!a.memo || at < a.base || at > a.base + a.len)
        return nullptr;
    size_t off = static_cast<size_t>(at - a.base);
    uint32_t &ix = a.memo->index[off];
    if (!ix)
        return slot_new(a.memo, ix);
    return &a.memo->slots[ix - 1];
}

bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_name_char(int c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return isalnum(c) != 0;
}
const char *skip(const char *p)
{
    while (is_white(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}
const char *name_end(const char *p)
{
    while (is_name_char(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}
bool path_follows(const char *p) { return p[0] == '.' && p[1] != '.'; }

// The term reader's view: `.`/`@` starts, bracketed and quoted forms, and terms followed by
// a `:` part or a `.` path are not plain.
TermReading read_term(const char *at)
{
    TermReading r{};
    const char *p = skip(at);
    switch (*p) {
    case '.':
    case '@':
    case '(':
    case '<':
    case '[':
    case '{':
    case '"':
    case '\'':
        return r;
    default:
        break;
    }
    const char *q = p;
    int64_t n;
    const char *end;
    if (mox_scan_int(&q, &n) && !is_name_char(static_cast<unsigned char>(*q))) {
        r.kind = TermKind::integer;
        r.n = n;
        end = q;
    } else if (is_name_char(static_cast<unsigned char>(*p))) {
        end = name_end(p);
        size_t len = std::min<size_t>(static_cast<size_t>(end - p), 4095);
        bool kept = false;
        r.key = intern_name_kept(p, len, &kept);
        if (!r.key || !kept)
            return TermReading{};
        r.kind = TermKind::name;
        r.name_len = static_cast<uint32_t>(len);
    } else {
        return r;
    }
    if (*skip(end) == ':' || path_follows(end))
        return TermReading{};
    r.end = static_cast<uint32_t>(end - g_active.base);
    return r;
}

// The statement reader's view of `lvalue =`: only a plain name (or `.name`) counts.
StmtReading read_stmt(const char *at)
{
    StmtReading r{};
    const char *p = skip(at);
    if (path_follows(p)) {
        r.local = true;
        ++p;
    }
    if (*p == '(')
        return r;  // an evaluated key: read as it stands
    if (!is_name_char(static_cast<unsigned char>(*p)) || isdigit(static_cast<unsigned char>(*p))) {
        r.kind = StmtKind::no_assignment;
        return r;
    }
    const char *e = name_end(p);
    if (path_follows(e))
        return StmtReading{};
    bool kept = false;
    r.key = intern_name_kept(p, std::min<size_t>(static_cast<size_t>(e - p), 127), &kept);
    if (!r.key || !kept)
        return StmtReading{};
    const char *q = skip(e);
    if (*q == '=' && q[1] != '=') {
        r.kind = StmtKind::assignment;
        r.value_at = static_cast<uint32_t>(q + 1 - g_active.base);
    } else {
        r.kind = StmtKind::no_assignment;
    }
    return r;
}

}  // namespace

MemoScope::MemoScope(const char *text, size_t len)
    : saved_memo_(g_active.memo), saved_base_(g_active.base), saved_len_(g_active.len), memo_(nullptr)
{
    Memo *m = len <= kMaxText ? memo_for(text, len) : nullptr;
    if (m)
        ++m->active;
    memo_ = m;
    g_active = Active{m, text, len};
}

MemoScope::~MemoScope()
{
    if (memo_)
        --static_cast<Memo *>(memo_)->active;
    g_active = Active{static_cast<Memo *>(saved_memo_), saved_base_, saved_len_};
}

const char *mox::memo_base() { return g_active.memo ? g_active.base : nullptr; }

namespace {

// The slot already made for an offset of the active body, or -1.
long known_slot(Memo *m, size_t off)
{
    uint32_t ix = m->index[off];
    return ix ? static_cast<long>(ix) - 1 : -1;
}

// Makes the flat form from the readings: 1 made, 2 the body has none, 0 a reading is
// missing (a later run may have it).
uint8_t make_flat(Memo *m, const char *base, size_t len)
{
    std::vector<FlatStmt> out;
    size_t at = static_cast<size_t>(skip(base) - base), sep = 0;
    if (at >= len)
        return 2;
    for (;;) {
        FlatStmt f{};
        f.sep = static_cast<uint32_t>(sep);
        f.start = static_cast<uint32_t>(at);
        size_t e = at;
        if (base[at] != '(') {
            // As raw_parse_expr reads it: a plain `name =`, or no assignment at all.
            long si = known_slot(m, at);
            if (si < 0 || !m->slots[si].stmt_known)
                return 0;
            const StmtReading &sr = m->slots[si].stmt;
            if (sr.kind == StmtKind::assignment && !sr.local) {
                f.key = sr.key;
                f.stmt_slot = static_cast<uint32_t>(si);
                e = static_cast<size_t>(skip(base + sr.value_at) - base);
            } else if (sr.kind != StmtKind::no_assignment) {
                return 2;
            }
        }
        if (base[e] == '&' && is_white(static_cast<unsigned char>(base[e + 1])))
            return 2;  // a counter application
        long pi = known_slot(m, e);
        if (pi < 0)
            return 0;
        uint32_t end;
        if (!m->slots[pi].plan)
            return 0;
        if (!plan_is_flat(m->slots[pi].plan, &end))
            return 2;
        f.plan_slot = static_cast<uint32_t>(pi);
        out.push_back(f);
        size_t after = static_cast<size_t>(skip(base + end) - base);
        if (after == len)
            break;
        if (base[after] != ';')
            return 2;
        sep = after;
        at = static_cast<size_t>(skip(base + after + 1) - base);
        if (at == len) {
            m->flat_ends_empty = true;
            break;
        }
        if (base[at] == ';' || at > len)
            return 2;
    }
    size_t bytes = out.size() * sizeof(FlatStmt);
    m->flat = std::move(out);
    m->bytes += bytes;
    g_bytes += bytes;
    return 1;
}

}  // namespace

bool mox::memo_flat_body(FlatBody *out)
{
    Memo *m = g_active.memo;
    if (!m || m->flat_state == 2)
        return false;
    if (m->flat_state == 0) {
        m->flat_ends_empty = false;
        uint8_t r = make_flat(m, g_active.base, g_active.len);
        if (r == 0 && ++m->flat_tries >= 8)
            r = 2;
        m->flat_state = r;
        if (r != 1)
            return false;
    }
    *out = FlatBody{m->flat.data(), static_cast<int>(m->flat.size()), m->flat_ends_empty};
    return true;
}

ExprPlan *mox::memo_slot_plan(uint32_t slot) { return g_active.memo->slots[slot].plan; }
NameCache *mox::memo_slot_cell(uint32_t slot) { return &g_active.memo->slots[slot].assigned; }

bool mox::memo_term(const char *at, TermReading *out)
{
    Slot *s = slot_at(at);
    if (!s)
        return false;
    if (!s->term_known) {
        s->term = read_term(at);
        s->term_known = true;
    }
    *out = s->term;
    return true;
}

namespace {
inline bool stmt_at(const char *at, StmtReading *out)
{
    Slot *s = slot_at(at);
    if (!s)
        return false;
    if (!s->stmt_known) {
        s->stmt = read_stmt(at);
        s->stmt_known = true;
    }
    *out = s->stmt;
    return true;
}
}  // namespace

bool mox::memo_stmt(const char *at, StmtReading *out) { return stmt_at(at, out); }

__attribute__((noinline)) bool mox::memo_no_assignment(const char *at)
{
    StmtReading sr;
    return stmt_at(at, &sr) && sr.kind == StmtKind::no_assignment;
}

void mox::memo_stmt_index(const char *at, uint32_t value_at)
{
    Slot *s = slot_at(at);
    if (!s || !s->stmt_known || s->stmt.kind != StmtKind::as_it_stands)
        return;
    const char *p = skip(at);
    if (!is_name_char(static_cast<unsigned char>(*p)) || isdigit(static_cast<unsigned char>(*p)))
        return;
    const char *e = name_end(p);
    if (e[0] != '.' || e[1] != '(')
        return;
    bool kept = false;
    mox_value_t *key = intern_name_kept(p, std::min<size_t>(static_cast<size_t>(e - p), 127), &kept);
    if (!key || !kept)
        return;
    // Found again: interning may have moved the slots.
    if (!(s = slot_at(at)))
        return;
    s->stmt = StmtReading{};
    s->stmt.kind = StmtKind::index_assignment;
    s->stmt.key = key;
    s->stmt.index_at = static_cast<uint32_t>(e + 2 - g_active.base);
    s->stmt.value_at = value_at;
}

NameCache *mox::memo_stmt_cell(const char *at)
{
    Slot *s = slot_at(at);
    return s ? &s->assigned : nullptr;
}

bool mox::memo_op(const char *at, mox_dir_t *level, OpReading *out, bool (*fill)(const char *, mox_dir_t *, OpReading *))
{
    Slot *s = slot_at(at);
    if (!s)
        return false;
    for (OpReading &r : s->ops)
        if (r.level == level && r.epoch == optable_epoch) {
            *out = r;
            return true;
        }
    OpReading r{};
    if (!fill(at, level, &r))
        return false;
    r.level = level;
    r.epoch = optable_epoch;
    // Reading may have added slots elsewhere: look this one up again.
    s = slot_at(at);
    if (!s)
        return false;
    s->ops[s->next_op] = r;
    s->next_op = (s->next_op + 1) % kOpsPerSlot;
    *out = r;
    return true;
}

bool mox::memo_block(const char *at, long *len, long (*fill)(const char *))
{
    Slot *s = slot_at(at);
    if (!s)
        return false;
    if (!s->block_known) {
        s->block_len = fill(at);
        s->block_known = true;
    }
    *len = s->block_len;
    return true;
}

mox_value_t *mox::memo_code(const char *at)
{
    Slot *s = slot_at(at);
    return s ? s->code : nullptr;
}

void mox::memo_keep_code(const char *at, mox_value_t *code)
{
    Slot *s = slot_at(at);
    if (!s || !code || code->type != &mox_type_code)
        return;
    if (s->code)
        unkeep(s->code);
    s->code = nullptr;
    uint32_t ix = g_active.memo->index[static_cast<size_t>(at - g_active.base)];
    try {
        kept_codes()[code] = CodeHome{g_active.memo, ix - 1};
    } catch (...) {
        return;
    }
    code->type = &type_code_kept;
    s->code = code;
}

void mox::memo_code_freed(mox_value_t *code)
{
    auto &map = kept_codes();
    auto it = map.find(code);
    if (it == map.end())
        return;
    Slot &s = it->second.memo->slots[it->second.slot];
    if (s.code == code)
        s.code = nullptr;
    map.erase(it);
}

ExprPlan **mox::memo_plan(const char *at)
{
    Slot *s = slot_at(at);
    return s ? &s->plan : nullptr;
}

void mox::memo_account(size_t bytes)
{
    if (g_active.memo) {
        g_active.memo->bytes += bytes;
        g_bytes += bytes;
    }
}

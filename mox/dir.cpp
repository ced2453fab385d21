// dir.cpp - directories, the language's only container: the operation contract, the
// primitives everything reads and writes through, the kinds hosts and built-ins create
// (plain, vector, range, field, argument vector, environment variables, library symbols,
// pair, memory array and memory vector) and their printers. Every key and index a script
// or host data supplies is checked before memory is touched.
#include "mox/mox_internal.h"

#include <climits>
#include <dlfcn.h>
#include <string>

using namespace mox;

// Implements a family of directory kinds behind one record of function pointers (add, slot, get,
// forall, count), so that callers set, look up, enumerate and print without knowing the kind. A
// write asks slot for an existing cell first and falls back on add; a read goes through get, which
// for kinds with cells is slot plus a dereference. Plain directories and vectors own their
// storage, while ranges, argument vectors, environment variables and memory kinds compute members
// on demand, and pairs forward to two other directories. The global counters optable_epoch and
// binding_epoch advance as watched tables and name bindings change. init_dir_types fills the type
// records that carry printing, marking and freeing, so it has to run before directories are used.
mox_type_t mox_type_dir_plain, mox_type_dir_vector, mox_type_dir_range, mox_type_dir_field,
    mox_type_dir_argv, mox_type_dir_envvar, mox_type_dir_lib, mox_type_dir_pair,
    mox_type_dir_memarray, mox_type_dir_envstack, mox_type_dir_invocation, mox_type_dir_dynenv;

namespace {

// Largest vector a script can make: beyond it `add` fails and leaves the vector as it was.
constexpr size_t kVectorMax = size_t{1} << 27;

mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }

// On failure *out is left as it was; print_element relies on that by setting its index to 0
// beforehand.
bool key_int(mox_value_t *key, int64_t *out)
{
    if (!mox_is_type(key, &mox_type_int))
        return false;
    *out = reinterpret_cast<mox_int_t *>(key)->value;
    return true;
}

// A temporary int key in local storage, never on the heap list.
struct TempInt {
    mox_int_t v;
    explicit TempInt(int64_t n)
    {
        init_temp(&v, &mox_type_int);
        v.value = n;
    }
    mox_value_t *key() { return &v.hdr; }
};

// Carries its hash, computed with the same function as the stored entry hashes, so a lookup need
// not hash the text again. The text is borrowed, so the key is good for a lookup but not for
// filing in a directory.
struct TempStr {
    mox::HashedName h;
    explicit TempStr(const char *text)
    {
        mox_string_t &s = h.s;
        init_temp(&s, &mox::type_string_static);
        s.text_fn = mox::hashed_text;
        s.trim_fn = nullptr;
        s.text = text;
        s.length = strlen(text);
        h.hash = mox::name_hash(text, s.length);
    }
    mox_value_t *key() { return &h.s.hdr; }
};

// Folds in one byte at a time by xor and then multiply, wrapping modulo 2^64. Stored entry hashes
// and the hashes inside hashed names both come from here, and lookups compare them directly, so
// the two have to stay the same function.
uint64_t hash_text(const char *t, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended, which would disturb the
        // upper bits where char is signed.
        h ^= static_cast<unsigned char>(t[i]);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

uint64_t mox::name_hash(const char *text, size_t len) { return hash_text(text, len); }

namespace {

// ---------------------------------------------------------------------------------------
// Plain directories: an entry list in insertion order, with a hash index beside it once
// the directory grows past a handful of names.

struct Entry {
    Entry *next;
    mox_value_t *key;
    mox_value_t *value;
    // Kept so that a rebuild of the index need not fetch or hash the text again.
    uint64_t hash;
};

// The directory record comes first, so pointers to the two convert by a plain cast. FieldDir and
// LibDir put a Plain first for the same reason, which lets plain_mark work on them too.
struct Plain {
    mox_dir_t d;
    Entry *first;
    // The link the next entry is written to: &first while the list is empty, else the next field
    // of the last entry. It may point into the record itself, so a Plain cannot be moved by
    // copying its bytes.
    Entry **tail;
    size_t n;
    Entry **table;  // open addressing, capacity a power of two, at most half full
    size_t tcap;
    // A bitmap of 256 bits, one for each possible first byte. For 'a' (97) the word is 97 >> 6 = 1
    // and the bit 97 & 63 = 33.
    uint64_t starts[4];  // the first bytes of the names ever added (operator matching)
    bool watched;        // a level of an operator table: changes move the table epoch
    bool spare_used;
    // Being part of the record, this entry must not be passed to free; the loops that empty a
    // directory skip it.
    Entry spare;  // the first entry lives in the directory: most hold one name (bindings)
};

// The ninth entry brings the index into being; up to eight are searched by walking the list.
constexpr size_t kIndexFrom = 8;

// Linear probing from the hash's home position to the first empty one. It does not look for
// duplicates, and it ends because the table is kept with room to spare.
bool index_insert(Plain *p, Entry *e)
{
    size_t mask = p->tcap - 1;
    for (size_t i = e->hash & mask;; i = (i + 1) & mask)
        if (!p->table[i]) {
            p->table[i] = e;
            return true;
        }
}

// Sizes a new table for the current entries and files them again. With n = 9 the need is 2 x 10 =
// 20, so the capacity becomes 32; it is next outgrown at n = 16, where 2 x 17 = 34 exceeds 32.
// Only pointers move: the entries stay where they are, so cell addresses handed out earlier remain
// valid.
void index_rebuild(Plain *p)
{
    size_t cap = 16;
    while (cap < 2 * (p->n + 1))
        cap *= 2;
    auto **t = static_cast<Entry **>(calloc(cap, sizeof(Entry *)));
    if (!t)
        return;  // lookups stay linear
    free(p->table);
    p->table = t;
    p->tcap = cap;
    for (Entry *e = p->first; e; e = e->next)
        index_insert(p, e);
}

// Compares by length and bytes, so names may contain zero bytes.
bool entry_matches(Entry *e, const char *t, size_t n)
{
    const char *et;
    size_t en;
    text_of(e->key, &et, &en);
    return en == n && memcmp(et, t, n) == 0;
}

// The stored hash rules out most entries before their text is fetched; the same key
// value (an interned name) needs no text comparison at all.
Entry *plain_find(Plain *p, const char *t, size_t n, mox_value_t *key = nullptr)
{
    uint64_t h = hash_text(t, n);
    if (p->table) {
        size_t mask = p->tcap - 1;
        // An empty position proves the name absent. That holds because entries are not removed one
        // by one, so no gap can open in the middle of a probe run.
        for (size_t i = h & mask; p->table[i]; i = (i + 1) & mask) {
            Entry *e = p->table[i];
            if (e->hash == h && (e->key == key || entry_matches(e, t, n)))
                return e;
        }
        return nullptr;
    }
    for (Entry *e = p->first; e; e = e->next)
        if (e->hash == h && (e->key == key || entry_matches(e, t, n)))
            return e;
    return nullptr;
}

// A hashed name: its hash is kept, and its text is needed only for a different key value
// with the same hash.
inline __attribute__((always_inline)) Entry *plain_find_hashed(Plain *p, const mox::HashedName *name)
{
    // The const is dropped only to compare the address with the stored key; nothing is written
    // through it.
    mox_value_t *key = const_cast<mox_value_t *>(&name->s.hdr);
    uint64_t h = name->hash;
    if (p->table) {
        size_t mask = p->tcap - 1;
        for (size_t i = h & mask; p->table[i]; i = (i + 1) & mask) {
            Entry *e = p->table[i];
            if (e->hash == h && (e->key == key || entry_matches(e, name->s.text, name->s.length)))
                return e;
        }
        return nullptr;
    }
    for (Entry *e = p->first; e; e = e->next)
        if (e->hash == h && (e->key == key || entry_matches(e, name->s.text, name->s.length)))
            return e;
    return nullptr;
}

// The cell of a name, for reading.
mox_value_t **plain_cell(mox_dir_t *d, mox_value_t *key)
{
    // A hashed name takes the shorter path with its stored hash; other text is hashed by
    // plain_find. A key without text finds nothing.
    if (const mox::HashedName *name = mox::as_hashed(key)) {
        Entry *e = plain_find_hashed(reinterpret_cast<Plain *>(d), name);
        return e ? &e->value : nullptr;
    }
    const char *t;
    size_t n;
    if (!text_of(key, &t, &n))
        return nullptr;
    Entry *e = plain_find(reinterpret_cast<Plain *>(d), t, n, key);
    return e ? &e->value : nullptr;
}

// The cell of a name, which the caller may write: an old directory is remembered.
mox_value_t **plain_slot(mox_dir_t *d, mox_value_t *key)
{
    // The barrier has to run here because the caller stores through the returned cell later, when
    // this code no longer has control.
    gc_barrier(&d->hdr);
    return plain_cell(d, key);
}

// `unseen`: the directory is in no frame list a kept lookup went through (nothing but its
// maker has seen it), so the new name cannot hide one a kept lookup found.
bool plain_append(Plain *p, mox_value_t *key, mox_value_t *value, bool unseen = false)
{
    // There is no search for an existing entry: callers that may meet a name twice look it up
    // first. Keys that are not strings are refused before anything changes.
    if (!mox_type_check(key, &mox_type_string))
        return false;
    const char *t;
    size_t n;
    text_of(key, &t, &n);
    // A slice can be trimmed in place later; names must not change under the index.
    if (key->type == &mox::type_string_slice) {
        key = mox_string_new(t, n);
        if (!key)
            return false;
        // The text is fetched again so that the hash and first byte below come from the key that
        // is really filed.
        text_of(key, &t, &n);
    }
    // The first entry uses the space in the record, later ones come from malloc. Nothing in the
    // directory has been touched yet if this fails.
    Entry *e = p->spare_used ? static_cast<Entry *>(malloc(sizeof(Entry))) : &p->spare;
    if (!e)
        return false;
    gc_barrier(&p->d.hdr);
    p->spare_used = true;
    e->next = nullptr;
    e->key = key;
    e->value = value;
    const mox::HashedName *name = mox::as_hashed(key);
    e->hash = name ? name->hash : hash_text(t, n);
    // An empty name is filed under byte 0, so the bitmap still has a bit for it.
    unsigned char f = n ? static_cast<unsigned char>(t[0]) : 0;
    p->starts[f >> 6] |= uint64_t{1} << (f & 63);
    if (p->watched)
        ++optable_epoch;
    // A new name may hide one that an earlier lookup found in another directory, so lookups kept
    // under the old count no longer hold.
    if (!unseen)
        ++binding_epoch;
    *p->tail = e;
    p->tail = &e->next;
    ++p->n;
    // The new entry is already linked and counted here, so a rebuild picks it up from the list.
    // Inserting it as well would put it in the table twice, hence the either-or.
    if (p->table) {
        if (2 * (p->n + 1) > p->tcap)
            index_rebuild(p);
        else
            index_insert(p, e);
    } else if (p->n > kIndexFrom) {
        index_rebuild(p);
    }
    return true;
}

// Adds without looking first. dir_set_value tries slot before add, which is what keeps names
// unique; a direct call with a name already present makes a second entry that lookups do not
// reach, since they stop at the earlier one.
bool plain_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    return plain_append(reinterpret_cast<Plain *>(d), key, value);
}

}  // namespace

// Skips the binding_epoch step, so it suits a directory that nobody but its maker has seen. It
// fails for null and for directories that are not plain, and it does not check whether the name is
// already there.
bool mox::dir_bind_new(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    return dir_is_plain(d) && plain_append(reinterpret_cast<Plain *>(d), key, value, true);
}

namespace {
void plain_setup(Plain *p);
}  // namespace

// Empties a plain directory for reuse. Unlike plain_clear it leaves binding_epoch alone, so it
// belongs to directories that no kept lookup went through. The caller must pass a record that
// really is a Plain: the type is not tested.
void mox::dir_bind_clear(mox_dir_t *d)
{
    auto *p = reinterpret_cast<Plain *>(d);
    for (Entry *e = p->first; e;) {
        Entry *next = e->next;
        if (e != &p->spare)
            free(e);
        e = next;
    }
    if (p->table) {
        free(p->table);
        p->table = nullptr;
        p->tcap = 0;
    }
    p->n = 0;
    p->d.restricted = 0;
    // If the operations were replaced or the directory was watched, the full set is put back by
    // plain_setup. In the ordinary case only the list fields below need resetting.
    if (p->d.slot != plain_slot || p->d.add != plain_add || p->d.get != mox_dir_get_through_slot || p->watched) {
        p->watched = false;
        plain_setup(p);
        return;
    }
    p->first = nullptr;
    p->tail = &p->first;
    p->spare_used = false;
    // Clears the first bytes of the old names, so that dir_may_start_with answers for the new ones
    // alone.
    memset(p->starts, 0, sizeof p->starts);
}

bool mox::dir_bind_front(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    if (!dir_is_plain(d))
        return false;
    auto *p = reinterpret_cast<Plain *>(d);
    // A name already present is refused. The lookup must come before the append, which would not
    // notice a duplicate.
    if (plain_slot(d, key) || !plain_append(p, key, value, true))
        return false;
    // Moves the entry just appended (the last) to the front of the list.
    if (p->first->next) {
        // The list is singly linked, so the link to the last entry is found by walking. With a, b,
        // c and the new x, link ends as &c->next; x is cut off there, tail is set to that link,
        // and the list becomes x, a, b, c. The hash index needs no change because the entry itself
        // has not moved.
        Entry **link = &p->first;
        while ((*link)->next)
            link = &(*link)->next;
        Entry *e = *link;
        *link = nullptr;
        p->tail = link;
        e->next = p->first;
        p->first = e;
    }
    return true;
}

namespace {

// A non-zero result from the visitor ends the walk and is returned. The next pointer is read after
// the visit, so names appended by the visitor are visited too, while clearing the directory from
// inside it would leave e dangling.
int plain_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    for (Entry *e = reinterpret_cast<Plain *>(d)->first; e; e = e->next)
        if (int r = visit(d, e->key, e->value, user))
            return r;
    return 0;
}

int plain_count(mox_dir_t *d) { return static_cast<int>(reinterpret_cast<Plain *>(d)->n); }

// The cast needs only that a Plain begins the record, so field and library directories call this
// for their embedded entries.
void plain_mark(mox_value_t *v, uint32_t epoch)
{
    for (Entry *e = reinterpret_cast<Plain *>(v)->first; e; e = e->next) {
        mark_cell(e->key, epoch);
        mark_cell(e->value, epoch);
    }
}

// Frees the entries and the index and leaves an empty list. The operations and the watched flag
// are kept. Both counters advance because cells that lookups may have kept are about to disappear.
void plain_clear(Plain *p)
{
    if (p->watched)
        ++optable_epoch;
    ++binding_epoch;
    for (Entry *e = p->first; e;) {
        // The successor is read before the entry is freed.
        Entry *next = e->next;
        if (e != &p->spare)
            free(e);
        e = next;
    }
    p->spare_used = false;
    free(p->table);
    p->first = nullptr;
    p->tail = &p->first;
    p->table = nullptr;
    p->tcap = p->n = 0;
    memset(p->starts, 0, sizeof p->starts);
}

void plain_free(mox_value_t *v)
{
    plain_clear(reinterpret_cast<Plain *>(v));
    release_value(v);
}

// Installs the operations and an empty list. It does not touch n, table, tcap or watched, so those
// must already be zero: they are in a fresh record, and dir_bind_clear resets them before it calls
// this.
void plain_setup(Plain *p)
{
    p->d.add = plain_add;
    p->d.slot = plain_slot;
    p->d.get = mox_dir_get_through_slot;
    p->d.forall = plain_forall;
    p->d.count = plain_count;
    p->first = nullptr;
    p->tail = &p->first;
    p->spare_used = false;
    memset(p->starts, 0, sizeof p->starts);
}

// ---------------------------------------------------------------------------------------
// Vectors

struct Vector {
    mox_dir_t d;
    // A null cell is an index that was never given a value. Cells from count up to cap are kept
    // null, so count can jump over a gap without showing stale pointers.
    mox_value_t **cells;
    // One more than the highest index in use, not the number of filled cells.
    size_t count;
    size_t cap;
    bool watched;  // an operator table: changes move the table epoch
};

// Stores at an index, growing the vector as needed. Writing index 5 into an empty vector gives
// count 6 with cells 0 to 4 null.
bool vector_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    auto *v = reinterpret_cast<Vector *>(d);
    if (!mox_type_check(key, &mox_type_int))
        return false;
    int64_t idx = reinterpret_cast<mox_int_t *>(key)->value;
    // The sign is tested before the cast: a negative index would otherwise turn into a huge
    // unsigned one. The limit also keeps the size computation below from overflowing.
    if (idx < 0 || static_cast<uint64_t>(idx) >= kVectorMax)
        return false;
    size_t i = static_cast<size_t>(idx);
    if (i >= v->cap) {
        // Capacity starts at 10 and doubles, but goes straight to the wanted size when doubling is
        // too little: with cap 10 and index 25, 20 is less than 26, so the new capacity is 26.
        size_t ncap = v->cap ? 2 * v->cap : 10;
        if (ncap < i + 1)
            ncap = i + 1;
        if (ncap > kVectorMax)
            ncap = kVectorMax;
        // The result goes to a separate variable, so when realloc fails the old cells still belong
        // to the vector and nothing has changed.
        auto **nc = static_cast<mox_value_t **>(realloc(v->cells, ncap * sizeof(mox_value_t *)));
        if (!nc)
            return false;
        // realloc leaves the added part uninitialised; marking and enumeration would otherwise
        // read garbage pointers from the gaps.
        memset(nc + v->cap, 0, (ncap - v->cap) * sizeof(mox_value_t *));
        v->cells = nc;
        v->cap = ncap;
    }
    v->cells[i] = value;
    if (v->watched)
        ++optable_epoch;
    if (i + 1 > v->count)
        v->count = i + 1;
    return true;
}

// An index from count upwards has no cell, which sends dir_set_value on to vector_add to grow the
// vector. The returned address lasts only until the next growth, because realloc may move the
// cells.
mox_value_t **vector_slot(mox_dir_t *d, mox_value_t *key)
{
    auto *v = reinterpret_cast<Vector *>(d);
    int64_t idx;
    if (!key_int(key, &idx) || idx < 0 || static_cast<uint64_t>(idx) >= v->count)
        return nullptr;
    // Reads that come through mox_dir_get_through_slot pass here too, so they also advance the
    // counter for a watched vector; dir_index reads the cell directly and does not.
    if (v->watched)
        ++optable_epoch;  // the cell may be written through
    return &v->cells[idx];
}

// Empty cells are visited too, with a null value, and each visitor decides what to do with them. A
// key that cannot be made ends the walk early with 0.
int vector_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *v = reinterpret_cast<Vector *>(d);
    for (size_t i = 0; i < v->count; ++i) {
        mox_value_t *k = mox_small_int(static_cast<int64_t>(i));
        if (!k)
            return 0;
        if (int r = visit(d, k, v->cells[i], user))
            return r;
    }
    return 0;
}

int vector_count(mox_dir_t *d) { return static_cast<int>(reinterpret_cast<Vector *>(d)->count); }

void vector_mark(mox_value_t *val, uint32_t epoch)
{
    auto *v = reinterpret_cast<Vector *>(val);
    for (size_t i = 0; i < v->count; ++i)
        mark_cell(v->cells[i], epoch);
}

// Freeing a watched vector counts as a change, since results kept from the table refer to its
// contents.
void vector_free(mox_value_t *val)
{
    if (reinterpret_cast<Vector *>(val)->watched)
        ++optable_epoch;
    free(reinterpret_cast<Vector *>(val)->cells);
    release_value(val);
}

// ---------------------------------------------------------------------------------------
// Integer ranges: member k is start + k x step while it does not pass the end; a member
// that would overflow does not exist.

struct Range {
    mox_dir_t d;
    int64_t start, step, end;
};

// Computes member k directly, so no earlier members need to be produced. With start 10, step -3
// and end 1, k = 0 to 3 give 10, 7, 4, 1, and k = 4 gives -2, which passes the end.
bool range_member(Range *r, int64_t k, int64_t *out)
{
    if (k < 0)
        return false;
    // A step of 0 has a single member, at k = 0. Without this case the same value would come back
    // for each k without end.
    if (r->step == 0) {
        if (k != 0)
            return false;
        *out = r->start;
        return true;
    }
    int64_t off, m;
    // Both the product and the sum are checked, because either can leave the 64-bit range when k
    // comes from a script.
    if (__builtin_mul_overflow(k, r->step, &off) || __builtin_add_overflow(r->start, off, &m))
        return false;
    // Which side counts as past the end depends on the direction of the step; a member equal to
    // the end is included.
    if (r->step > 0 ? m > r->end : m < r->end)
        return false;
    *out = m;
    return true;
}

mox_value_t *range_get(mox_dir_t *d, mox_value_t *key)
{
    int64_t k, m;
    if (!key_int(key, &k) || !range_member(reinterpret_cast<Range *>(d), k, &m))
        return nullptr;
    return mox_small_int(m);
}

// The member count by arithmetic: counting by enumeration would visit every member.
int range_count(mox_dir_t *d)
{
    auto *r = reinterpret_cast<Range *>(d);
    if (r->step == 0)
        return 1;
    // The difference of two 64-bit values may need 65 bits: from INT64_MIN to INT64_MAX, for
    // example. The wider type holds it.
    __int128 span = static_cast<__int128>(r->end) - r->start;
    // When the end lies on the wrong side of the start there are no members, just as range_member
    // refuses k = 0.
    if ((r->step > 0 && span < 0) || (r->step < 0 && span > 0))
        return 0;
    // Span and step have the same sign here, so the division rounds down to the last member
    // reached: 1 to 10 by 4 gives 9 / 4 + 1 = 3, for 1, 5 and 9. Counts that an int cannot hold
    // are reported as INT32_MAX.
    __int128 n = span / r->step + 1;
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

int range_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *r = reinterpret_cast<Range *>(d);
    int64_t m;
    for (int64_t k = 0; range_member(r, k, &m); ++k) {
        if (int res = visit(d, mox_small_int(k), mox_small_int(m), user))
            return res;
        // Leaving at INT64_MAX avoids the increment that would overflow k.
        if (r->step == 0 || k == INT64_MAX)
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Field directories

struct FieldDir {
    // Holds the last value read for each field, which also keeps that value reachable through
    // field_mark. It comes first so that the record can be used as a Plain.
    Plain cache;  // name=value entries the getters fill
    // The head of the host's list, not a copy: the list has to outlive the directory.
    mox_field_t *fields;
    void *host;
    mox_value_t *extra;
    // When set, there is no add operation, and directories read out of fields lose theirs as well.
    uint8_t fixed;
};

// Finds a field by length and bytes, walking the list from its head. If two fields share a name
// the first one added wins. A key without text matches nothing.
mox_field_t *field_find(FieldDir *f, mox_value_t *key)
{
    const char *t;
    size_t n;
    if (!text_of(key, &t, &n))
        return nullptr;
    for (mox_field_t *fl = f->fields; fl; fl = fl->next) {
        const char *ft;
        size_t fn;
        text_of(fl->name, &ft, &fn);
        if (fn == n && memcmp(ft, t, n) == 0)
            return fl;
    }
    return nullptr;
}

// Removes the add operation from a directory, or from the directory a closure keeps as its
// environment, so that new names can't be added through a fixed parent. Slot is left in place, so
// existing cells can still be replaced. The change is made to the value itself and is therefore
// seen by everyone who holds it.
void lock_handed_out(mox_value_t *v)
{
    if (mox_is_type(v, &mox_type_dir)) {
        as_dir(v)->add = nullptr;
    } else if (mox_is_type(v, &mox_type_closure)) {
        mox_value_t *env = reinterpret_cast<mox_closure_t *>(v)->env;
        if (mox_is_type(env, &mox_type_dir))
            as_dir(env)->add = nullptr;
    }
}

// Returns the cache cell of a field, creating it with mox_null on first use. It goes through
// plain_slot and not plain_cell because the getter is about to write to the cell, so the barrier
// must have run.
mox_value_t **field_cell(FieldDir *f, mox_field_t *fl)
{
    mox_value_t **cell = plain_slot(&f->cache.d, fl->name);
    if (!cell) {
        if (!plain_append(&f->cache, fl->name, &mox_null))
            return nullptr;
        cell = plain_slot(&f->cache.d, fl->name);
    }
    return cell;
}

mox_value_t *field_read(FieldDir *f, mox_field_t *fl)
{
    mox_value_t **cell = field_cell(f, fl);
    if (!cell)
        return nullptr;
    // The getter runs on each read, so the cache does not save host calls; it gives the getter a
    // place to write its result. A field without a getter yields what the cell holds, which starts
    // as mox_null.
    if (fl->get)
        fl->get(f->host, cell);
    if (f->fixed)
        lock_handed_out(*cell);
    return *cell;
}

mox_value_t *field_get(mox_dir_t *d, mox_value_t *key)
{
    auto *f = reinterpret_cast<FieldDir *>(d);
    mox_field_t *fl = field_find(f, key);
    return fl ? field_read(f, fl) : nullptr;
}

void print_constant(mox_value_t *key);

// Installed as add, and reached for each write because field directories have no slot. The value
// goes to the host's setter and the cache is not updated: the next read asks the getter again. An
// unknown name is reported and refused, so scripts cannot create fields.
bool field_assign(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    auto *f = reinterpret_cast<FieldDir *>(d);
    mox_field_t *fl = field_find(f, key);
    if (!fl) {
        print_constant(key);
        return false;
    }
    return fl->set ? fl->set(f->host, value) : false;
}

// Walks the field list and not the cache, so fields that were never read appear as well, each with
// a value fetched just now.
int field_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *f = reinterpret_cast<FieldDir *>(d);
    for (mox_field_t *fl = f->fields; fl; fl = fl->next) {
        mox_value_t *v = field_read(f, fl);
        if (int r = visit(d, fl->name, v, user))
            return r;
    }
    return 0;
}

void field_mark(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<FieldDir *>(v)->extra, epoch);
    plain_mark(v, epoch);
}

// Releases the cache and the record. The field list belongs to the host and is left alone.
void field_free(mox_value_t *v)
{
    plain_clear(&reinterpret_cast<FieldDir *>(v)->cache);
    release_value(v);
}

// Takes the place of a missing setter, so a write to such a field is reported instead of calling a
// null pointer.
bool field_read_only(void *, mox_value_t *value)
{
    fprintf(stderr, "%s: write of %s OMITd - read only field\n", mox_codeid(), mox_type_name(value));
    return false;
}

// ---------------------------------------------------------------------------------------
// Argument vectors

struct ArgvDir {
    mox_dir_t d;
    int argc;
    // Borrowed from the caller: the strings are read when an element is fetched, so the array has
    // to outlive the directory.
    const char *const *argv;
};

// Makes a new string on each read. A null entry within the range gives mox_null, while an index
// outside it gives nullptr, so the two can be told apart.
mox_value_t *argv_elem(ArgvDir *a, int64_t i)
{
    if (i < 0 || i >= a->argc)
        return nullptr;
    const char *t = a->argv[i];
    return t ? mox_string_new(t, strlen(t)) : &mox_null;
}

mox_value_t *argv_get(mox_dir_t *d, mox_value_t *key)
{
    int64_t i;
    return key_int(key, &i) ? argv_elem(reinterpret_cast<ArgvDir *>(d), i) : nullptr;
}

int argv_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *a = reinterpret_cast<ArgvDir *>(d);
    for (int i = 0; i < a->argc; ++i)
        if (int r = visit(d, mox_small_int(i), argv_elem(a, i), user))
            return r;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Environment variables

std::string key_name(mox_value_t *key)
{
    const char *t;
    size_t n;
    // Strings give their own bytes; other values are printed into a buffer and their printed form
    // is used, so a number can serve as a name or a value.
    if (text_of(key, &t, &n))
        return std::string(t, n);
    mox_sink_t s;
    mox_sink_buffer_init(&s);
    mox_print_value(&s, nullptr, key, 0);
    mox_sink_buffer_text(&s, &t, &n);
    // The text is copied out before the buffer it points into is released.
    std::string out(t, n);
    mox_sink_buffer_release(&s);
    return out;
}

bool envvar_add(mox_dir_t *, mox_value_t *key, mox_value_t *value)
{
    std::string name = key_name(key);
    // Names that setenv cannot represent are refused: empty ones, ones with '=', and ones with a
    // zero byte, which c_str() would cut short so that a different variable would be written.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    // Storing the null value removes the variable. unsetenv also succeeds when it was not set.
    if (value == &mox_null || !value)
        return unsetenv(name.c_str()) == 0;
    std::string text = key_name(value);
    if (text.find('\0') != std::string::npos)
        return false;
    return setenv(name.c_str(), text.c_str(), 1) == 0;
}

mox_value_t *envvar_get(mox_dir_t *, mox_value_t *key)
{
    std::string name = key_name(key);
    if (name.find('\0') != std::string::npos)
        return nullptr;
    const char *v = getenv(name.c_str());
    // A new string is made because the text getenv returns may change or vanish with a later
    // setenv or unsetenv.
    return v ? mox_string_new(v, strlen(v)) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Library symbols

struct LibDir {
    // Symbols already looked up, filed by name with their address as an integer.
    Plain entries;
    void *handle;
    // When set, the library stays loaded after the directory is freed.
    uint8_t keep;
    mox_value_t *path;
};

void lib_mark(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<LibDir *>(v)->path, epoch);
    plain_mark(v, epoch);
}

// Closes the library unless it is to be kept. If that was the last reference to it, the addresses
// given out as integers no longer point at anything usable, since nothing ties an integer to this
// directory's lifetime.
void lib_free(mox_value_t *v)
{
    auto *l = reinterpret_cast<LibDir *>(v);
    if (l->handle && !l->keep)
        dlclose(l->handle);
    plain_clear(&l->entries);
    release_value(v);
}

// ---------------------------------------------------------------------------------------
// Pairs: the first directory maps a key to a name, the second the name to a value.

struct PairDir {
    mox_dir_t d;
    mox_dir_t *first, *second;
};

// The value found in the first directory serves as the key into the second. With first mapping 0
// to "x" and second mapping "x" to 7, key 0 of the pair reads 7.
mox_value_t *pair_name(PairDir *p, mox_value_t *key)
{
    return p->first && p->first->get ? p->first->get(p->first, key) : nullptr;
}

// Writes go to the second directory alone and may create the name there. A key the first does not
// know is refused, so the mapping itself is not extended.
bool pair_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    auto *p = reinterpret_cast<PairDir *>(d);
    mox_value_t *name = pair_name(p, key);
    return name && mox_dir_set_value(p->second, name, value);
}

mox_value_t **pair_slot(mox_dir_t *d, mox_value_t *key)
{
    auto *p = reinterpret_cast<PairDir *>(d);
    mox_value_t *name = pair_name(p, key);
    return name && p->second && p->second->slot ? p->second->slot(p->second, name) : nullptr;
}

struct PairWalk {
    PairDir *p;
    mox_visit_fn visit;
    void *user;
};

// Turns a step over the first directory into one over the pair: the caller's visitor gets the
// first's key, the second's value and the pair itself as the directory. A name the second lacks is
// still visited, with a null value.
int pair_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<PairWalk *>(user);
    if (!value)
        return 0;  // an empty cell of the first (a sparse vector) names nothing
    mox_value_t *v = w->p->second && w->p->second->get ? w->p->second->get(w->p->second, value) : nullptr;
    return w->visit(&w->p->d, key, v, w->user);
}

int pair_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *p = reinterpret_cast<PairDir *>(d);
    if (!p->first || !p->first->forall)
        return 0;
    PairWalk w{p, visit, user};
    return p->first->forall(p->first, pair_visit, &w);
}

void pair_mark(mox_value_t *v, uint32_t epoch)
{
    auto *p = reinterpret_cast<PairDir *>(v);
    mox_mark(reinterpret_cast<mox_value_t *>(p->first), epoch);
    mox_mark(reinterpret_cast<mox_value_t *>(p->second), epoch);
}

// ---------------------------------------------------------------------------------------
// Memory arrays and memory vectors

struct MemArray {
    mox_dir_t d;
    mox_mem_reader_fn reader;
    void *data;
    int64_t start, end, stride;
    mox_elem_reader_fn elem;
    mox_value_t *held;  // the value the reader reads from, or null
};

// The offset of element k when 0 <= k and the element lies wholly in [start, end).
bool memarray_offset(MemArray *m, int64_t k, int64_t *off)
{
    // With start 16, end 30 and stride 4, k = 0, 1, 2 give 16, 20, 24. k = 3 would cover 28 to 32
    // and is refused, so a partial element at the end is not read. Multiplication and both
    // additions are checked, as k may come from a script.
    int64_t rel, o, last;
    if (k < 0 || m->stride <= 0 || __builtin_mul_overflow(k, m->stride, &rel) ||
        __builtin_add_overflow(m->start, rel, &o) || __builtin_add_overflow(o, m->stride, &last))
        return false;
    if (o < m->start || last > m->end)
        return false;
    *off = o;
    return true;
}

// Elements are fetched through the reader into a local buffer, so the described memory is not
// dereferenced here. Up to 64 bytes fit on the stack and larger strides use a string. A missing or
// failing reader gives null.
mox_value_t *memarray_read(MemArray *m, int64_t off)
{
    unsigned char buf[64];
    std::string big;
    void *dst = buf;
    size_t n = static_cast<size_t>(m->stride);
    if (n > sizeof buf) {
        big.resize(n);
        dst = big.data();
    }
    if (!m->reader || !m->reader(m->data, off, dst, n))
        return nullptr;
    return m->elem ? m->elem(dst, n) : mox_elem_read_le(dst, n);
}

mox_value_t *memarray_get(mox_dir_t *d, mox_value_t *key)
{
    auto *m = reinterpret_cast<MemArray *>(d);
    int64_t k, off;
    if (!key_int(key, &k) || !memarray_offset(m, k, &off))
        return nullptr;
    return memarray_read(m, off);
}

// The end is found by asking for offsets until one is refused. An element that cannot be read is
// visited with a null value and does not stop the walk.
int memarray_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *m = reinterpret_cast<MemArray *>(d);
    int64_t off;
    for (int64_t k = 0; memarray_offset(m, k, &off); ++k)
        if (int r = visit(d, mox_small_int(k), memarray_read(m, off), user))
            return r;
    return 0;
}

// Memory vectors share the record: only arrays hold a value.
void memarray_mark(mox_value_t *v, uint32_t epoch)
{
    // Both memory kinds carry the same type record, so the get function tells them apart. Reading
    // held from a MemVector would take unrelated bytes for a value pointer.
    if (reinterpret_cast<mox_dir_t *>(v)->get == memarray_get)
        mox_mark(reinterpret_cast<MemArray *>(v)->held, epoch);
}

// Shares a type record with MemArray but not its layout; only the leading directory record is
// common to both.
struct MemVector {
    mox_dir_t d;
    char *base;
    size_t count, stride;
    mox_elem_get_fn get;
    mox_elem_set_fn set;
};

// Checks a key against count before an address is formed from it. The getter and the setter both
// go through here.
bool memvector_index(MemVector *m, mox_value_t *key, size_t *i)
{
    int64_t k;
    if (!key_int(key, &k) || k < 0 || static_cast<uint64_t>(k) >= m->count)
        return false;
    *i = static_cast<size_t>(k);
    return true;
}

mox_value_t *memvector_get(mox_dir_t *d, mox_value_t *key)
{
    auto *m = reinterpret_cast<MemVector *>(d);
    size_t i;
    if (!memvector_index(m, key, &i) || !m->get)
        return nullptr;
    return m->get(m->base + i * m->stride);
}

// There is no slot for this kind, so replacing an element arrives here as an add. An index from
// count upwards is refused: the memory belongs to the host and cannot grow. Without a setter the
// vector is read-only.
bool memvector_add(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    auto *m = reinterpret_cast<MemVector *>(d);
    size_t i;
    if (!memvector_index(m, key, &i) || !m->set)
        return false;
    return m->set(m->base + i * m->stride, value);
}

int memvector_forall(mox_dir_t *d, mox_visit_fn visit, void *user)
{
    auto *m = reinterpret_cast<MemVector *>(d);
    for (size_t i = 0; i < m->count; ++i)
        if (int r = visit(d, mox_small_int(static_cast<int64_t>(i)),
                          m->get ? m->get(m->base + i * m->stride) : nullptr, user))
            return r;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Printing

struct PrintWalk {
    mox_sink_t *sink;
    mox_dir_t *env;
    uint8_t quoted;
    bool opened;
    int count;
    // The index of the last element printed, starting at -1 so that index 0 follows on and needs
    // no label.
    int64_t prev;
};

int print_entry(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<PrintWalk *>(user);
    // An entry whose value is the environment being printed against is written as a mark instead
    // of being entered again. The list is closed first, as in "[a=1]::(_env)", or the mark stands
    // alone when nothing came before it. Returning 1 ends the walk, so later entries are not
    // printed and mox_print_dir knows not to add another bracket.
    if (w->env && value == &w->env->hdr) {
        if (w->opened)
            w->count += static_cast<int>(mox_sink_write(w->sink, "]::", 3));
        w->count += static_cast<int>(mox_sink_write(w->sink, "(_env)", 6));
        return 1;
    }
    w->count += static_cast<int>(mox_sink_write(w->sink, w->opened ? ", " : "[", w->opened ? 2 : 1));
    w->opened = true;
    if (mox_is_type(key, &mox_type_string))
        w->count += mox_print_name(w->sink, key);
    else
        w->count += mox_print_value(w->sink, w->env, key, 1);
    w->count += mox_sink_putc(w->sink, '=');
    w->count += mox_print_value(w->sink, w->env, value, w->quoted);
    return 0;
}

// Leaves out empty cells and writes an index only after a gap: values 10, 20 and 30 at 0, 1 and 5
// come out as "10, 20, 5=30".
int print_element(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *w = static_cast<PrintWalk *>(user);
    if (!value)
        return 0;
    int64_t idx = 0;
    key_int(key, &idx);
    if (w->opened)
        w->count += static_cast<int>(mox_sink_write(w->sink, ", ", 2));
    w->opened = true;
    if (idx != w->prev + 1) {
        w->count += mox_print_value(w->sink, w->env, key, 1);
        w->count += mox_sink_putc(w->sink, '=');
    }
    w->prev = idx;
    w->count += mox_print_value(w->sink, w->env, value, w->quoted);
    return 0;
}

int print_dir_kind(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    return mox_print_dir(s, env, as_dir(v), quoted);
}
int print_vector_kind(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    return mox_print_vector(s, env, as_dir(v), quoted);
}
int print_range_kind(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t)
{
    return mox_print_range(s, env, as_dir(v));
}

// Gives the same answer for whatever it is handed; contents are not compared and no order between
// directories is implied.
int compare_dir(mox_value_t *, mox_value_t *, mox_type_t *) { return -1; }

void free_value(mox_value_t *v) { release_value(v); }

// The report for a refused write, used for a name a field directory does not know and for
// directories with neither slot nor add.
void print_constant(mox_value_t *key)
{
    mox_sink_t *s = mox_sink_new_file(stderr);
    fprintf(stderr, "%s: name ", mox_codeid());
    mox_print_value(s, nullptr, key, 1);
    mox_sink_free(&s);
    fputs(" has a constant value\n", stderr);
}

// Makes a record for any kind that starts with mox_dir_t. Heap records come from alloc, the others
// from calloc and are marked as not on the heap. Constructors set only the operations their kind
// supports; the rest are null, which callers test for. Count falls back on enumeration unless the
// constructor installs something quicker.
template <typename T>
T *new_dir(mox_type_t *type, uint8_t on_heap = 1)
{
    T *d;
    if (on_heap) {
        d = alloc<T>(type);
    } else {
        d = static_cast<T *>(calloc(1, sizeof(T)));
        if (d)
            mox_value_init(d, type, 0);
    }
    if (d)
        reinterpret_cast<mox_dir_t *>(d)->count = mox_dir_count_through_forall;
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Primitives

bool mox::dir_set_value(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    if (!d)
        return false;
    // Slot comes first, so an existing member is replaced in place; add is reached only when there
    // is no cell. That order keeps plain directories free of duplicate names.
    if (d->slot) {
        if (mox_value_t **cell = d->slot(d, key)) {
            *cell = value;
            return true;
        }
    }
    if (d->add)
        return d->add(d, key, value);
    // With neither operation the directory is constant, which is reported. One that has a slot but
    // lost its add refuses a new name without a message.
    if (!d->slot)
        print_constant(key);
    return false;
}

namespace {
// dir_set and dir_set_static: a name already present is replaced without a new key; a new
// one is filed under a copy of the text, or under the text itself when it lasts the run.
// In line in both, as each was written out before (one body called by both shifted what
// the whole-library optimisation inlines elsewhere, and the format figure with it).
inline __attribute__((always_inline)) bool set_by_name(mox_dir_t *d, const char *name, mox_value_t *value,
                                                        bool lasting)
{
    if (!d || !name)
        return false;
    // The lookup uses a key in local storage, so replacing an existing value allocates nothing.
    // Only a new name needs a real string, because the directory keeps the key it is given.
    TempStr k(name);
    if (d->slot) {
        if (mox_value_t **cell = d->slot(d, k.key())) {
            *cell = value;
            return true;
        }
    }
    size_t n = strlen(name);
    mox_value_t *key = lasting ? mox_string_new_static(name, n) : mox_string_new(name, n);
    return key && mox_dir_set_value(d, key, value);
}
}  // namespace

bool mox::dir_set(mox_dir_t *d, const char *name, mox_value_t *value)
{
    return set_by_name(d, name, value, false);
}

// The text itself becomes part of the key when the name is new, so it must stay in place and
// unchanged for the rest of the run.
bool mox::dir_set_static(mox_dir_t *d, const char *name, mox_value_t *value)
{
    return set_by_name(d, name, value, true);
}

bool mox::dir_set_index(mox_dir_t *d, int n, mox_value_t *value)
{
    if (!d)
        return false;
    // The key is temporary: kinds that keep keys (none keeps an int) would copy it.
    TempInt k(n);
    return mox_dir_set_value(d, k.key(), value);
}

mox_value_t *mox::dir_get(mox_dir_t *d, const char *name)
{
    if (!d || !d->get || !name)
        return nullptr;
    TempStr k(name);
    return d->get(d, k.key());
}

mox_value_t *mox::dir_index(mox_dir_t *d, int n)
{
    // For vectors the cell is read directly, without an integer key and without slot, so a watched
    // vector's counter does not move. Other kinds take the general path.
    if (d && d->hdr.type == &mox_type_dir_vector) {
        auto *v = reinterpret_cast<Vector *>(d);
        return n >= 0 && static_cast<size_t>(n) < v->count ? v->cells[n] : nullptr;
    }
    return mox_dir_get_index(d, n);
}

// Stores a value just after the last cell in use and returns its index for pin_pop, or -1 on
// failure. With cells a, null, b, mox_null it picks index 3: holes in the middle are left alone. A
// null or mox_null value stored this way counts as a free cell for the next call.
int mox::pin_push(mox_dir_t *d, mox_value_t *value)
{
    // Other kinds and watched vectors go through the ordinary operations; a direct store would
    // bypass the counter that a watched table has to advance.
    if (!d || d->hdr.type != &mox_type_dir_vector || reinterpret_cast<Vector *>(d)->watched) {
        int n = mox_dir_count(d);
        while (n > 0) {
            mox_value_t *c = mox_dir_get_index(d, n - 1);
            if (c && c != &mox_null)
                break;
            --n;
        }
        return mox_dir_set_index(d, n, value) ? n : -1;
    }
    auto *v = reinterpret_cast<Vector *>(d);
    size_t n = v->count;
    while (n > 0 && (!v->cells[n - 1] || v->cells[n - 1] == &mox_null))
        --n;
    // Within the capacity the store needs no key and no growth. Beyond it the ordinary path below
    // lets vector_add enlarge the vector.
    if (n < v->cap) {
        v->cells[n] = value;
        if (n + 1 > v->count)
            v->count = n + 1;
        return static_cast<int>(n);
    }
    return mox_dir_set_index(d, static_cast<int>(n), value) ? static_cast<int>(n) : -1;
}

void mox::pin_pop(mox_dir_t *d, int n)
{
    if (d && d->hdr.type == &mox_type_dir_vector && !reinterpret_cast<Vector *>(d)->watched) {
        auto *v = reinterpret_cast<Vector *>(d);
        // The test also turns away -1, the result of a failed pin_push.
        if (n >= 0 && static_cast<size_t>(n) < v->count)
            v->cells[n] = &mox_null;
        // Cleared cells at the end are dropped, so the next pin finds its cell at once.
        while (v->count > 0 && (!v->cells[v->count - 1] || v->cells[v->count - 1] == &mox_null))
            v->cells[--v->count] = nullptr;
        // Pins may be dropped in any order. With 0, 1 and 2 in use, dropping 1 leaves a hole and
        // count 3; dropping 2 then trims both, leaving count 1.
        return;
    }
    mox_dir_set_index(d, n, &mox_null);
}

mox_value_t *mox::dir_get_index(mox_dir_t *d, int n)
{
    if (!d || !d->get)
        return nullptr;
    TempInt k(n);
    return d->get(d, k.key());
}

mox_value_t *mox::dir_get_value(mox_dir_t *d, mox_value_t *key)
{
    return d && d->get ? d->get(d, key) : nullptr;
}

int mox::dir_count(mox_dir_t *d) { return d && d->count ? d->count(d) : 0; }
extern "C" mox_value_t *mox_dir_value(mox_dir_t *d) { return d ? &d->hdr : nullptr; }

extern "C" mox_value_t *mox_dir_get_through_slot(mox_dir_t *d, mox_value_t *key)
{
    if (!d || !d->slot)
        return nullptr;
    // A read: a plain directory's cell is found without the write barrier.
    mox_value_t **cell = d->slot == plain_slot ? plain_cell(d, key) : d->slot(d, key);
    // An empty cell and a missing member both come out as null.
    return cell ? *cell : nullptr;
}

static int count_visit(mox_dir_t *, mox_value_t *, mox_value_t *, void *user)
{
    ++*static_cast<int *>(user);
    return 0;
}

// Counts by visiting, so it takes as long as the enumeration and includes members visited with a
// null value. A directory without forall counts as empty.
extern "C" int mox_dir_count_through_forall(mox_dir_t *d)
{
    int n = 0;
    if (d && d->forall)
        d->forall(d, count_visit, &n);
    return n;
}

// Prepares a directory in storage the host provides, for kinds of its own. Any operation may be
// null, meaning unsupported. A null type stands for the general directory type.
extern "C" mox_dir_t *mox_dir_init(void *storage, mox_type_t *type, mox_dir_add_fn add,
                                   mox_dir_slot_fn slot, mox_dir_get_fn get,
                                   mox_dir_forall_fn forall, uint8_t on_heap)
{
    if (!storage)
        return nullptr;
    auto *d = static_cast<mox_dir_t *>(storage);
    ++binding_epoch;  // the storage may have been a directory a lookup went through
    mox_value_init(d, type ? type : &mox_type_dir, on_heap);
    d->restricted = 0;
    d->add = add;
    d->slot = slot;
    d->get = get;
    d->forall = forall;
    d->count = mox_dir_count_through_forall;
    return d;
}

// Returns the previous operation so that a caller can pass null to lock the directory and put the
// old one back later.
extern "C" mox_dir_add_fn mox_dir_set_add(mox_dir_t *d, mox_dir_add_fn add)
{
    if (!d)
        return nullptr;
    mox_dir_add_fn old = d->add;
    d->add = add;
    return old;
}

extern "C" bool mox_dir_is_locked(mox_dir_t *d) { return !d || !d->add; }

// Reads the arguments that go with op: key and value for ADD, key for SLOT and GET, visitor and
// user pointer for FORALL, none for COUNT. An unsupported or unknown operation gives 0. ADD calls
// the add function directly, without the slot lookup that dir_set_value makes first.
static intptr_t dir_vcall(mox_dir_t *d, int op, va_list ap)
{
    if (!d)
        return 0;
    intptr_t r = 0;
    switch (op) {
    case MOX_DIR_OP_ADD: {
        // The arguments are read in separate statements because the order in which a call's
        // arguments are evaluated is not fixed, and va_arg must take them in sequence.
        auto *k = va_arg(ap, mox_value_t *);
        auto *v = va_arg(ap, mox_value_t *);
        r = d->add ? d->add(d, k, v) : 0;
        break;
    }
    case MOX_DIR_OP_SLOT: {
        auto *k = va_arg(ap, mox_value_t *);
        r = d->slot ? reinterpret_cast<intptr_t>(d->slot(d, k)) : 0;
        break;
    }
    case MOX_DIR_OP_GET: {
        auto *k = va_arg(ap, mox_value_t *);
        r = d->get ? reinterpret_cast<intptr_t>(d->get(d, k)) : 0;
        break;
    }
    case MOX_DIR_OP_FORALL: {
        auto visit = va_arg(ap, mox_visit_fn);
        auto *user = va_arg(ap, void *);
        r = d->forall ? d->forall(d, visit, user) : 0;
        break;
    }
    case MOX_DIR_OP_COUNT:
        r = d->count ? d->count(d) : 0;
        break;
    }
    return r;
}

intptr_t mox::dir_call(mox_dir_t *d, int op, ...)
{
    va_list ap;
    va_start(ap, op);
    intptr_t r = dir_vcall(d, op, ap);
    va_end(ap);
    return r;
}

// Each visit takes the next index, even when the value is null, so positions in the result match
// the order of the walk. mox_collect_values skips null values and gives a result without gaps.
extern "C" int mox_collect_flagged(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *c = static_cast<mox_collect_t *>(user);
    mox_dir_set_index(c->vector, c->index++, c->keys ? key : value);
    return 0;
}

extern "C" int mox_collect_values(mox_dir_t *, mox_value_t *, mox_value_t *value, void *user)
{
    auto *c = static_cast<mox_collect_t *>(user);
    if (value)
        mox_dir_set_index(c->vector, c->index++, value);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Constructors

uint64_t mox::optable_epoch = 1;
// Moved on by plain_append, unless the directory is unseen, and by plain_clear and mox_dir_init. A
// lookup kept from an older count may no longer be right.
uint64_t mox::binding_epoch = 1;

void mox::dir_watch(mox_dir_t *d)
{
    if (d && d->hdr.type == &mox_type_dir_plain)
        reinterpret_cast<Plain *>(d)->watched = true;
    else if (d && d->hdr.type == &mox_type_dir_vector)
        reinterpret_cast<Vector *>(d)->watched = true;
}

bool mox::dir_is_plain(mox_dir_t *d)
{
    // The operations are tested as well as the type, because they can be replaced on a single
    // directory, and code that then reaches into the entry list would bypass the replacements.
    return d && d->hdr.type == &mox_type_dir_plain && d->slot == plain_slot && d->get == mox_dir_get_through_slot;
}

// Returns 0 when the name is absent, leaving *cell alone, 1 when the entry holds this very key,
// and 2 when a different key has the same text. The caller must have established that d is a plain
// directory, and no write barrier runs here, unlike in plain_slot.
int mox::plain_probe(mox_dir_t *d, const HashedName *name, mox_value_t ***cell)
{
    Entry *e = plain_find_hashed(reinterpret_cast<Plain *>(d), name);
    if (!e)
        return 0;
    *cell = &e->value;
    return e->key == &name->s.hdr ? 1 : 2;
}

// False is certain: no name in this plain directory begins with c. True means perhaps, and is the
// answer for null and for the other kinds, which keep no such record.
bool mox::dir_may_start_with(mox_dir_t *d, unsigned char c)
{
    if (!d || d->hdr.type != &mox_type_dir_plain)
        return true;
    return (reinterpret_cast<Plain *>(d)->starts[c >> 6] >> (c & 63)) & 1;
}

extern "C" mox_dir_t *mox_dir_new(void)
{
    auto *p = new_dir<Plain>(&mox_type_dir_plain);
    if (!p)
        return nullptr;
    plain_setup(p);
    return &p->d;
}

// Made outside the collected heap, so it lasts until something frees it explicitly.
mox_dir_t *mox::static_dir_new()
{
    auto *p = new_dir<Plain>(&mox_type_dir_plain, 0);
    if (!p)
        return nullptr;
    plain_setup(p);
    return &p->d;
}

bool mox::static_dir_set(mox_dir_t *d, const char *name, mox_value_t *value)
{
    mox_value_t *key = static_string(name);
    return key && mox_dir_set_value(d, key, value);
}

// Starts without cells; the first vector_add allocates them.
extern "C" mox_dir_t *mox_vector_new(void)
{
    auto *v = new_dir<Vector>(&mox_type_dir_vector);
    if (!v)
        return nullptr;
    v->d.add = vector_add;
    v->d.slot = vector_slot;
    v->d.get = mox_dir_get_through_slot;
    v->d.forall = vector_forall;
    v->d.count = vector_count;
    return &v->d;
}

extern "C" mox_dir_t *mox_range_new(int64_t start, int64_t step, int64_t end)
{
    // A zero step is accepted only for a range of one value, since it could not move towards a
    // different end.
    if (step == 0 && end != start)
        return nullptr;
    auto *r = new_dir<Range>(&mox_type_dir_range);
    if (!r)
        return nullptr;
    // Neither add nor slot is set, so a range cannot be written to.
    r->d.get = range_get;
    r->d.forall = range_forall;
    r->d.count = range_count;
    r->start = start;
    r->step = step;
    r->end = end;
    return &r->d;
}

extern "C" mox_dir_t *mox_argvdir_new(int argc, const char *const *argv)
{
    auto *a = new_dir<ArgvDir>(&mox_type_dir_argv);
    if (!a)
        return nullptr;
    a->d.get = argv_get;
    a->d.forall = argv_forall;
    // A missing array or a negative count is treated as empty here, so the element functions need
    // check only the index.
    a->argc = argv && argc > 0 ? argc : 0;
    a->argv = argv;
    return &a->d;
}

extern "C" mox_dir_t *mox_envdir_new(void)
{
    auto *d = new_dir<mox_dir_t>(&mox_type_dir_envvar);
    if (!d)
        return nullptr;
    // There is no forall, so this directory counts as empty and prints as one that cannot be
    // enumerated, while single names can be read and set.
    d->add = envvar_add;
    d->get = envvar_get;
    return d;
}

// Holds on to both directories without copying them; pair_mark keeps them reachable. Changes made
// to either one later show through the pair. Either may be null, in which case lookups find
// nothing.
extern "C" mox_dir_t *mox_pairdir_new(mox_dir_t *first, mox_dir_t *second)
{
    auto *p = new_dir<PairDir>(&mox_type_dir_pair);
    if (!p)
        return nullptr;
    p->d.add = pair_add;
    p->d.slot = pair_slot;
    p->d.get = mox_dir_get_through_slot;
    p->d.forall = pair_forall;
    p->first = first;
    p->second = second;
    return &p->d;
}

extern "C" void mox_fielddir_init(mox_field_list_t *list)
{
    if (list)
        list->head = list->tail = nullptr;
}

// Appends a field, so enumeration follows the order of these calls. A missing setter is replaced
// by one that refuses, while a missing getter stays null and is tested at each read.
extern "C" bool mox_fielddir_add(mox_field_list_t *list, int flags, const char *name,
                                 mox_field_set_fn set, mox_field_get_fn get)
{
    if (!list || !name)
        return false;
    auto *f = static_cast<mox_field_t *>(calloc(1, sizeof(mox_field_t)));
    if (!f)
        return false;
    f->name = static_string(name);
    // The record is not linked into the list yet, so releasing it is all the undoing needed.
    if (!f->name) {
        free(f);
        return false;
    }
    f->flags = flags;
    f->set = set ? set : field_read_only;
    f->get = get;
    if (list->tail)
        list->tail->next = f;
    else
        list->head = f;
    list->tail = f;
    return true;
}

extern "C" void mox_fielddir_clear(mox_field_list_t *list)
{
    if (!list)
        return;
    // Field names are off-heap strings: directories made from the list must be gone.
    for (mox_field_t *f = list->head; f;) {
        mox_field_t *next = f->next;
        free(f->name);
        free(f);
        f = next;
    }
    list->head = list->tail = nullptr;
}

static mox_dir_t *fielddir_make(mox_field_list_t *list, uint8_t fixed, void *host,
                                mox_value_t *extra, uint8_t on_heap)
{
    auto *f = new_dir<FieldDir>(&mox_type_dir_field, on_heap);
    if (!f)
        return nullptr;
    // The cache's list is set up by hand because plain_setup would also install the plain
    // operations. Tail has to point at first before field_cell appends anything through it.
    f->cache.first = nullptr;
    f->cache.tail = &f->cache.first;
    // Slot is deliberately not set: with one, dir_set_value would store into the cached cell and
    // the host's setter would not run.
    f->cache.d.add = fixed ? nullptr : field_assign;
    f->cache.d.get = field_get;
    f->cache.d.forall = field_forall;
    // Takes the head as it is now. Fields appended later show up through the shared links, but a
    // directory made from an empty list stays empty.
    f->fields = list ? list->head : nullptr;
    f->host = host;
    f->extra = extra;
    f->fixed = fixed;
    return &f->cache.d;
}

// Creates the directory outside the collected heap; mox_fielddir_free is its counterpart.
extern "C" mox_dir_t *mox_fielddir_new(mox_field_list_t *list, uint8_t fixed, void *host_data)
{
    return fielddir_make(list, fixed, host_data, nullptr, 0);
}

extern "C" mox_dir_t *mox_fielddir_new_collected(mox_field_list_t *list, uint8_t fixed, void *host_data)
{
    return fielddir_make(list, fixed, host_data, nullptr, 1);
}

// The extra value is kept reachable for as long as the directory is, by field_mark, and comes back
// from mox_fielddir_extra.
extern "C" mox_dir_t *mox_fielddir_new_extra(mox_field_list_t *list, uint8_t fixed, void *host_data,
                                             mox_value_t *extra)
{
    return fielddir_make(list, fixed, host_data, extra, 1);
}

extern "C" mox_dir_t *mox_fielddir_get_or_new(mox_dir_t **where, mox_field_list_t *list,
                                              uint8_t fixed, void *host_data)
{
    if (!where)
        return nullptr;
    // Created on the first call only; later calls return the same directory and ignore the other
    // arguments. After a failed creation *where is still null, so the next call tries again.
    if (!*where)
        *where = mox_fielddir_new(list, fixed, host_data);
    return *where;
}

extern "C" void mox_fielddir_free(mox_dir_t *d)
{
    // Directories on the heap belong to the collector, and freeing one here would release it
    // twice.
    if (!d || d->hdr.type != &mox_type_dir_field || d->hdr.on_heap)
        return;
    field_free(&d->hdr);
}

extern "C" mox_value_t *mox_fielddir_extra(mox_dir_t *d)
{
    if (!d || d->hdr.type != &mox_type_dir_field)
        return nullptr;
    return reinterpret_cast<FieldDir *>(d)->extra;
}

static bool simple_field_refuse(void *, mox_value_t *)
{
    fprintf(stderr, "%s: can't set a value for this field\n", mox_codeid());
    return false;
}

extern "C" mox_simple_field_t *mox_field_init(mox_simple_field_t *f, int flags,
                                              mox_simple_set_fn set, void *data)
{
    if (!f)
        return nullptr;
    f->flags = flags;
    f->set = set ? set : simple_field_refuse;
    f->data = data;
    return f;
}

extern "C" mox_simple_field_t *mox_field_new(int flags, mox_simple_set_fn set, void *data)
{
    auto *f = static_cast<mox_simple_field_t *>(malloc(sizeof(mox_simple_field_t)));
    // A failed malloc passes through as null, because mox_field_init returns null for a null
    // record.
    return mox_field_init(f, flags, set, data);
}

extern "C" void mox_field_pair_clear(mox_field_pair_t *p)
{
    if (p) {
        p->ptr = nullptr;
        p->len = 0;
    }
}

extern "C" void mox_field_pair_free(mox_field_pair_t *p)
{
    if (p) {
        free(p->ptr);
        // Clearing the pointer after the free means that a second call frees nothing.
        mox_field_pair_clear(p);
    }
}

extern "C" mox_dir_t *mox_libdir_new(void *handle, const char *path, uint8_t keep_loaded)
{
    auto *l = new_dir<LibDir>(&mox_type_dir_lib);
    if (!l)
        return nullptr;
    plain_setup(&l->entries);
    // Scripts cannot add names of their own. mox_libdir_lookup files symbols through plain_append,
    // which does not need this operation.
    l->entries.d.add = nullptr;
    l->handle = handle;
    l->keep = keep_loaded;
    l->path = path ? mox_string_new(path, strlen(path)) : nullptr;
    return &l->entries.d;
}

extern "C" void *mox_libdir_handle(mox_dir_t *d)
{
    if (!d || d->hdr.type != &mox_type_dir_lib)
        return nullptr;
    return reinterpret_cast<LibDir *>(d)->handle;
}

extern "C" mox_value_t *mox_libdir_lookup(mox_dir_t *d, const char *symbol)
{
    if (!d || d->hdr.type != &mox_type_dir_lib || !symbol)
        return nullptr;
    auto *l = reinterpret_cast<LibDir *>(d);
    // A symbol found before is answered from the entries, without another dlsym call.
    if (mox_value_t *v = mox_dir_get(d, symbol))
        return v;
    // dlsym takes certain special handle values, null among them on some platforms, as a request
    // to search the whole program, so a directory without a library stops here.
    if (!l->handle)
        return nullptr;
    void *addr = dlsym(l->handle, symbol);
    if (!addr)
        return nullptr;
    mox_value_t *v = mox_int_new(static_cast<int64_t>(reinterpret_cast<intptr_t>(addr)));
    mox_value_t *key = mox_string_new(symbol, strlen(symbol));
    // Filing the address makes the symbol appear when the directory is enumerated; only symbols
    // that have been looked up are listed.
    if (!v || !key || !plain_append(&l->entries, key, v))
        return nullptr;
    return v;
}

extern "C" mox_dir_t *mox_memarray_new(mox_mem_reader_fn reader, void *data, int64_t start,
                                       int64_t end, int64_t stride, mox_elem_reader_fn elem)
{
    // A stride of zero or less could not advance through the memory, so no directory is made.
    if (stride <= 0)
        return nullptr;
    auto *m = new_dir<MemArray>(&mox_type_dir_memarray);
    if (!m)
        return nullptr;
    m->d.get = memarray_get;
    m->d.forall = memarray_forall;
    m->reader = reader;
    m->data = data;
    m->start = start;
    m->end = end;
    m->stride = stride;
    m->elem = elem;
    return &m->d;
}

void mox::memarray_hold(mox_dir_t *d, mox_value_t *held)
{
    if (d && d->hdr.type == &mox_type_dir_memarray && d->get == memarray_get)
        reinterpret_cast<MemArray *>(d)->held = held;
}

extern "C" mox_dir_t *mox_memvector_new(void *base, size_t count, size_t stride,
                                        mox_elem_get_fn get, mox_elem_set_fn set)
{
    auto *m = new_dir<MemVector>(&mox_type_dir_memarray);
    if (!m)
        return nullptr;
    m->d.add = memvector_add;
    m->d.get = memvector_get;
    m->d.forall = memvector_forall;
    m->base = static_cast<char *>(base);
    // Without a base the vector is empty, so no address is ever computed from the null pointer.
    m->count = base ? count : 0;
    m->stride = stride;
    m->get = get;
    m->set = set;
    return &m->d;
}

// Builds the number from the lowest byte up, whatever the machine's byte order: 01 02 gives 1 + 2
// x 256 = 513. Short elements are not sign-extended, so a single FF is 255, while eight of them
// give -1. Beyond eight bytes only the first eight count.
extern "C" mox_value_t *mox_elem_read_le(const void *bytes, size_t stride)
{
    const auto *b = static_cast<const unsigned char *>(bytes);
    uint64_t v = 0;
    size_t n = stride < 8 ? stride : 8;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return mox_small_int(static_cast<int64_t>(v));
}

// ---------------------------------------------------------------------------------------
// Printers

extern "C" int mox_print_dir(mox_sink_t *s, mox_dir_t *env, mox_dir_t *d, uint8_t quoted)
{
    if (!d)
        return 0;
    if (!d->forall)
        return static_cast<int>(mox_sink_write(s, "<unenumerable-dir>", 18));
    PrintWalk w{s, env, quoted, false, 0, -1};
    // The closing bracket is written only if one was opened and the walk ran to its end. An empty
    // directory therefore prints nothing at all.
    if (d->forall(d, print_entry, &w) == 0 && w.opened)
        w.count += mox_sink_putc(s, ']');
    return w.count;
}

// The angle brackets are written even for an empty vector, which prints as "<>".
extern "C" int mox_print_vector(mox_sink_t *s, mox_dir_t *env, mox_dir_t *d, uint8_t quoted)
{
    if (!d)
        return 0;
    int n = mox_sink_putc(s, '<');
    if (!d->forall) {
        n += static_cast<int>(mox_sink_write(s, "<unenumerable-dir>", 18));
    } else {
        PrintWalk w{s, env, quoted, false, 0, -1};
        d->forall(d, print_element, &w);
        n += w.count;
    }
    return n + mox_sink_putc(s, '>');
}

extern "C" int mox_print_range(mox_sink_t *s, mox_dir_t *, mox_dir_t *d)
{
    if (!d || d->hdr.type != &mox_type_dir_range)
        return 0;
    auto *r = reinterpret_cast<Range *>(d);
    int n = mox_sink_printf(s, "<%ld", static_cast<long>(r->start));
    if (r->end != r->start) {
        // The second member is shown only when the step is not the obvious one: 0 to 5 by 1 prints
        // "<0 .. 5>", and 0 to 10 by 2 prints "<0, 2 .. 10>".
        bool plain_step = r->end > r->start ? r->step == 1 : r->step == -1;
        if (!plain_step)
            n += mox_sink_printf(s, ", %ld",
                                 static_cast<long>(static_cast<uint64_t>(r->start) + static_cast<uint64_t>(r->step)));
    }
    return n + mox_sink_printf(s, " .. %ld>", static_cast<long>(r->end));
}

static int fprint_name(mox_dir_t *, mox_value_t *key, mox_value_t *, void *user)
{
    auto *w = static_cast<PrintWalk *>(user);
    if (w->opened)
        mox_sink_write(w->sink, ", ", 2);
    w->opened = true;
    if (mox_is_type(key, &mox_type_string))
        mox_print_name(w->sink, key);
    else
        mox_print_value(w->sink, nullptr, key, 1);
    return 0;
}

// Lists the names without their values, as in "[a, b]". Null and values that are not directories
// get a short note instead.
extern "C" void mox_dir_fprint(FILE *file, mox_dir_t *env, mox_value_t *dir)
{
    if (!dir) {
        fputs("<NULL dir>", file);
        return;
    }
    if (!mox_is_type(dir, &mox_type_dir)) {
        fprintf(file, "<not dir - %s>", mox_type_name(dir));
        return;
    }
    mox_sink_t *s = mox_sink_new_file(file);
    if (!s)
        return;
    mox_sink_putc(s, '[');
    mox_dir_t *d = as_dir(dir);
    if (d->forall) {
        PrintWalk w{s, env, 0, false, 0, -1};
        d->forall(d, fprint_name, &w);
    }
    mox_sink_putc(s, ']');
    mox_sink_free(&s);
}

// ---------------------------------------------------------------------------------------
// Directory scanners

namespace {
struct AnyOf {
    const char **cursor;
    bool to;
    mox_value_t *key;
};

// Tries the directory's strings in the order of the walk and stops at the first that fits, so an
// earlier short string beats a later longer one. Values that are not strings are passed over.
int any_of_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *a = static_cast<AnyOf *>(user);
    const char *t;
    size_t n;
    if (!mox_is_type(value, &mox_type_string) || !text_of(value, &t, &n))
        return 0;
    if (!a->to) {
        if (!mox_scan_bytes(a->cursor, t, n))
            return 0;
    } else {
        // The search wants a terminated string, which the value's own text need not be, so a
        // terminated copy is made. A value containing a zero byte is refused, since only its first
        // part would have been searched for.
        const char *at = mox_find_counted(*a->cursor, strlen(*a->cursor), std::string(t, n).c_str());
        if (!at || memchr(t, '\0', n))
            return 0;
        *a->cursor = at;
    }
    a->key = key;
    return 1;
}
}  // namespace

extern "C" mox_value_t *mox_scan_any_of(const char **cursor, mox_value_t *, mox_dir_t *dir)
{
    if (!cursor || !*cursor || !dir || !dir->forall)
        return nullptr;
    AnyOf a{cursor, false, nullptr};
    dir->forall(dir, any_of_visit, &a);
    return a.key;
}

// Leaves the cursor at the start of the match, not past it, and returns the key of the string
// found. The first string in the directory that occurs anywhere ahead wins, even if another occurs
// sooner in the text. With no match the result is null and the cursor stays.
extern "C" mox_value_t *mox_scan_to_any_of(const char **cursor, mox_value_t *, mox_dir_t *dir)
{
    if (!cursor || !*cursor || !dir || !dir->forall)
        return nullptr;
    AnyOf a{cursor, true, nullptr};
    dir->forall(dir, any_of_visit, &a);
    return a.key;
}

// Works on a directory whose element 0 is the text still to be parsed, and removes leading white
// space from it. Null reports an error; a false value means white space was required and none was
// there. White space is the space character and the codes from tab to carriage return.
extern "C" mox_value_t *mox_parse_skip_white(mox_value_t *parseobj, bool need_white)
{
    mox_value_t *text = mox_is_type(parseobj, &mox_type_dir) ? mox_dir_get_index(as_dir(parseobj), 0) : nullptr;
    if (!mox_is_type(text, &mox_type_string)) {
        fprintf(stderr, "%s: vector must have a string (not a %s) numbered 0\n", mox_codeid(),
                mox_type_name(text));
        return nullptr;
    }
    const char *t;
    size_t n;
    text_of(text, &t, &n);
    size_t skip = 0;
    while (skip < n && (t[skip] == ' ' || (t[skip] >= '\t' && t[skip] <= '\r')))
        ++skip;
    if (skip == 0)
        return need_white ? mox_false_value : mox_true;
    auto *s = reinterpret_cast<mox_string_t *>(text);
    // A string that can be trimmed gives up its front in place, so the directory need not change.
    // Others are replaced by a new substring: for two spaces and "ab", skip is 2 and the rest is 2
    // bytes long.
    if (s->trim_fn) {
        s->trim_fn(text, skip, n - skip);
    } else {
        mox_value_t *rest = mox_string_new_sub(text, skip, n - skip);
        if (!rest)
            return nullptr;
        mox_dir_set_index(as_dir(parseobj), 0, rest);
    }
    return mox_true;
}

// ---------------------------------------------------------------------------------------

void mox::init_dir_types()
{
    mox_type_init(&mox_type_dir, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_plain, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, plain_free, plain_mark);
    // Any new code that writes a plain directory's cells has to run gc_barrier first, or this
    // promise to the collector breaks.
    gc_promote_kind(&mox_type_dir_plain, nullptr);  // every change of its cells passes plain_slot or plain_append
    mox_type_init(&mox_type_dir_vector, 0, MOX_ID_DIR, "dir", print_vector_kind, nullptr, compare_dir, vector_free, vector_mark);
    mox_type_init(&mox_type_dir_range, 0, MOX_ID_DIR, "dir", print_range_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_field, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, field_free, field_mark);
    mox_type_init(&mox_type_dir_argv, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_envvar, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_lib, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, lib_free, lib_mark);
    mox_type_init(&mox_type_dir_pair, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, pair_mark);
    // One record serves memory arrays and memory vectors alike, so both print in the vector form
    // and share the mark function set below.
    mox_type_init(&mox_type_dir_memarray, 0, MOX_ID_DIR, "dir", print_vector_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_dir_memarray.mark_fn = memarray_mark;
    // The environment kinds and the dynamic environment get their operations from the
    // evaluator; their records exist from the start so that ids and type tests hold.
    mox_type_init(&mox_type_dir_envstack, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_invocation, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
    mox_type_init(&mox_type_dir_dynenv, 0, MOX_ID_DIR, "dir", print_dir_kind, nullptr, compare_dir, free_value, nullptr);
}

// ---------------------------------------------------------------------------------------
// The host's entries. A directory's operations may run script code (dynenv, or an
// environment with such a directory among its frames); a `throw` or an abandonment in it
// stops at the host's call, as at every other entry of mox.h that runs code.

bool mox::host_dir_call;

namespace {
// Sets the flag for the length of one host call and puts the earlier value back at the end, so a
// host call made from within another does not clear it too soon. Copying is ruled out because a
// copy would restore the value a second time.
struct HostCall {
    bool saved;
    HostCall() : saved(host_dir_call) { host_dir_call = true; }
    ~HostCall() { host_dir_call = saved; }
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
};
}  // namespace

#undef mox_dir_set_value
#undef mox_dir_set
#undef mox_dir_set_static
#undef mox_dir_set_index
#undef mox_dir_get
#undef mox_dir_get_index
#undef mox_dir_get_value
#undef mox_dir_count
#undef mox_dir_call

// The names were undefined as macros just above so that the real exported functions can be
// defined. Each one sets the host-call flag and then passes its arguments to the internal function
// of the same purpose.
extern "C" bool mox_dir_set_value(mox_dir_t *d, mox_value_t *key, mox_value_t *value)
{
    HostCall h;
    return mox::dir_set_value(d, key, value);
}

extern "C" bool mox_dir_set(mox_dir_t *d, const char *name, mox_value_t *value)
{
    HostCall h;
    return mox::dir_set(d, name, value);
}

extern "C" bool mox_dir_set_static(mox_dir_t *d, const char *name, mox_value_t *value)
{
    HostCall h;
    return mox::dir_set_static(d, name, value);
}

extern "C" bool mox_dir_set_index(mox_dir_t *d, int n, mox_value_t *value)
{
    HostCall h;
    return mox::dir_set_index(d, n, value);
}

extern "C" mox_value_t *mox_dir_get(mox_dir_t *d, const char *name)
{
    HostCall h;
    return mox::dir_get(d, name);
}

extern "C" mox_value_t *mox_dir_get_index(mox_dir_t *d, int n)
{
    HostCall h;
    return mox::dir_get_index(d, n);
}

extern "C" mox_value_t *mox_dir_get_value(mox_dir_t *d, mox_value_t *key)
{
    HostCall h;
    return mox::dir_get_value(d, key);
}

extern "C" int mox_dir_count(mox_dir_t *d)
{
    HostCall h;
    return mox::dir_count(d);
}

extern "C" intptr_t mox_dir_call(mox_dir_t *d, int op, ...)
{
    HostCall h;
    va_list ap;
    va_start(ap, op);
    // Goes straight to dir_vcall, since a variadic function such as mox::dir_call cannot be handed
    // an argument list that is already open.
    intptr_t r = dir_vcall(d, op, ap);
    va_end(ap);
    return r;
}

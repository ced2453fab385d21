// value.cpp - the value header, the type records of the base types, the static values,
// type tests, comparison and printing of any value, the program name, and the
// mark-and-sweep collector that owns every heap value.
#include "mox/mox_internal.h"

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <algorithm>
#include <pthread.h>
#include <vector>
#include <unordered_set>
#include <cstdint>

using namespace mox;

// ---------------------------------------------------------------------------------------
// Program name

namespace {
const char *g_codeid = "mox";
char g_codeid_upper[64] = "MOX";
}  // namespace

extern "C" void mox_set_codeid(const char *name)
{
    g_codeid = name;
    if (!name)
        return;
    size_t i = 0;
    for (; name[i] && i < sizeof g_codeid_upper - 1; ++i)
        g_codeid_upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
    g_codeid_upper[i] = '\0';
}

extern "C" const char *mox_codeid(void) { return g_codeid ? g_codeid : ""; }
extern "C" const char *mox_codeid_upper(void) { return g_codeid_upper; }

// ---------------------------------------------------------------------------------------
// Heap list and collector

namespace {
mox_value_t *g_heap;             // newest heap value
uint32_t g_epoch = 1;
size_t g_offheap;                // values made in caller storage (bound for the mark stack)
mox_value_t **g_mark_stack;      // lives between collections
size_t g_mark_cap, g_mark_top;
bool g_marking;

// The older generation (see gc_promote_kind): its own list, the old values that may refer
// to newer ones, and the kinds that may join it.
mox_value_t *g_old;
std::vector<mox_value_t *> g_remembered;
bool g_promoted;  // since the last full collection
bool g_probing;   // finding which new old values refer to newer ones
bool g_probe_hit;
// Values hosts keep in their own variables (mox_pin): marked with every state.
std::vector<mox_value_t *> g_pinned;
// Whether the type records are set up. A host that makes a value (or a type id) first has
// them set up then: a value of a record still empty would have no free function, so a
// collection would only unlink it, and a later set-up would empty the heap list under it;
// either way it would never be freed.
bool g_types_ready;
struct OldKind {
    mox_type_t *kind;
    bool (*kept_as_old)(mox_value_t *);
};
OldKind g_old_kinds[8];
int g_old_kind_count;
}  // namespace

size_t mox::heap_count;

// ---------------------------------------------------------------------------------------
// Value pools: values of up to 256 bytes come from free lists by size class (8-byte
// steps), carved from 64 KB chunks whose first bytes name the class. Every interpreter
// step makes values, and a pool hands one out in a few instructions. A pooled value has
// on_heap 2. Sanitizer builds take every value from malloc, so a use after free shows.

#if defined(__SANITIZE_ADDRESS__)
#define MOX_POOLS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define MOX_POOLS 0
#endif
#endif
#ifndef MOX_POOLS
#define MOX_POOLS 1
#endif

// AddressSanitizer builds: the stack scan also reads the fake frames of its use-after-return
// check (see mark_stack_words).
#if MOX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

#if MOX_POOLS
constexpr size_t kChunk = 64 * 1024, kStep = 8, kClasses = 32, kChunkHead = 64;
constexpr size_t kSlab = 2 * 1024 * 1024;  // chunks come from 2 MB slabs (huge-page friendly)
constexpr uint32_t kChunkMagic = 0x6d6f7870;

struct FreeCell {
    FreeCell *next;
};
struct ChunkHead {
    uint32_t magic;
    uint32_t cls;
};
struct Pool {
    FreeCell *free;
    char *bump, *end;
};
Pool g_pools[kClasses];
// The slabs and which of their chunks are carved (the stack scan's membership test): a
// word is looked up by its slab's address, and most words lie in none.
struct Slab {
    uintptr_t base;
    uint32_t carved;  // bit i: chunk i of the slab
};
static_assert(kSlab / kChunk <= 32, "a slab's chunks fit the mask");
std::vector<Slab> g_slabs;
uintptr_t g_slabs_lo = UINTPTR_MAX, g_slabs_hi = 0;
// Heap values not in a pool (large ones, host storage): the stack scan's other test.
std::unordered_set<uintptr_t> &unpooled()
{
    static auto &set = *new std::unordered_set<uintptr_t>();
    return set;
}

// The span every unpooled value has lain in (it never shrinks): the stack scan looks a
// word up in the set only when it falls inside.
uintptr_t g_unpooled_lo = UINTPTR_MAX, g_unpooled_hi = 0;

void note_unpooled(mox_value_t *v)
{
    auto at = reinterpret_cast<uintptr_t>(v);
    unpooled().insert(at);
    g_unpooled_lo = std::min(g_unpooled_lo, at);
    g_unpooled_hi = std::max(g_unpooled_hi, at);
}

void *pool_take(size_t cls)
{
    Pool &p = g_pools[cls];
    size_t size = (cls + 1) * kStep;
    if (FreeCell *c = p.free) {
        p.free = c->next;
        // The free list runs in sweep order, scattered over the chunks: the next cell is
        // fetched now so that the next allocation does not wait for it.
        __builtin_prefetch(p.free, 1);
        memset(c, 0, size);
        return c;
    }
    if (p.bump + size > p.end || !p.bump) {
        static char *slab, *slab_end;
        if (slab == slab_end) {
            slab = static_cast<char *>(aligned_alloc(kSlab, kSlab));
            if (!slab)
                return nullptr;
            slab_end = slab + kSlab;
        }
        char *chunk = slab;
        slab += kChunk;
        auto *h = reinterpret_cast<ChunkHead *>(chunk);
        h->magic = kChunkMagic;
        h->cls = static_cast<uint32_t>(cls);
        auto at = reinterpret_cast<uintptr_t>(chunk);
        uintptr_t base = at & ~(kSlab - 1);
        if (g_slabs.empty() || g_slabs.back().base != base) {
            g_slabs.push_back(Slab{base, 0});
            g_slabs_lo = std::min(g_slabs_lo, base);
            g_slabs_hi = std::max(g_slabs_hi, base);
        }
        g_slabs.back().carved |= uint32_t{1} << ((at - base) / kChunk);
        p.bump = chunk + kChunkHead;
        p.end = chunk + kChunk;
    }
    void *c = p.bump;
    p.bump += size;
    memset(c, 0, size);
    return c;
}
#endif

// The value whose storage starts at w, when w is a live pooled cell; else null.
mox_value_t *pooled_value_at(uintptr_t w)
{
#if MOX_POOLS
    uintptr_t base = w & ~(kSlab - 1);
    if (base < g_slabs_lo || base > g_slabs_hi)
        return nullptr;
    const Slab *slab = nullptr;
    for (const Slab &sl : g_slabs)
        if (sl.base == base) {
            slab = &sl;
            break;
        }
    if (!slab || !((slab->carved >> ((w - base) / kChunk)) & 1))
        return nullptr;
    uintptr_t chunk = w & ~(kChunk - 1);
    auto *h = reinterpret_cast<ChunkHead *>(chunk);
    size_t size = (h->cls + 1) * kStep, off = w - chunk;
    if (off < kChunkHead || (off - kChunkHead) % size)
        return nullptr;
    auto *v = reinterpret_cast<mox_value_t *>(w);
    // Cells past the bump pointer of the class's newest chunk were never handed out;
    // they are zero, like free cells, whose type is cleared.
    return v->type && v->on_heap == 2 ? v : nullptr;
#else
    (void)w;
    return nullptr;
#endif
}

}  // namespace

void mox::release_value(mox_value_t *v)
{
#if MOX_POOLS
    if (v && v->on_heap == 2) {
        auto *h = reinterpret_cast<ChunkHead *>(reinterpret_cast<uintptr_t>(v) & ~(kChunk - 1));
        if (h->magic == kChunkMagic && h->cls < kClasses) {
            v->type = nullptr;  // a free cell: no value for the stack scan
            auto *c = reinterpret_cast<FreeCell *>(v);
            c->next = g_pools[h->cls].free;
            g_pools[h->cls].free = c;
            return;
        }
    }
#endif
    free(v);
}

namespace {

// Values the pools do not serve in line: a class whose free list is empty, large values.
__attribute__((noinline)) mox_value_t *alloc_slow(size_t size, mox_type_t *type)
{
    // Every first value of a size class comes through here, so no value is made before
    // the records are set up.
    if (__builtin_expect(!g_types_ready, 0))
        mox_types_init();
    mox_value_t *v;
    uint8_t on_heap = 1;
#if MOX_POOLS
    if (size && size <= kClasses * kStep) {
        v = static_cast<mox_value_t *>(pool_take((size - 1) / kStep));
        on_heap = 2;
    } else {
        v = static_cast<mox_value_t *>(calloc(1, size));
        if (v)
            note_unpooled(v);
    }
#else
    v = static_cast<mox_value_t *>(calloc(1, size));
#endif
    if (!v)
        return nullptr;
    v->type = type;
    v->on_heap = on_heap;
    v->heap_next = g_heap;
    g_heap = v;
    ++heap_count;
    return v;
}

}  // namespace

mox_value_t *mox::alloc_value(size_t size, mox_type_t *type)
{
#if MOX_POOLS
    size_t cls = (size - 1) / kStep;  // a size of 0 wraps past every class
    if (__builtin_expect(cls < kClasses, 1)) {
        Pool &p = g_pools[cls];
        if (FreeCell *c = p.free) {
            // The common case: a free cell, its body cleared by word stores and its
            // header filled.
            p.free = c->next;
            __builtin_prefetch(p.free, 1);
            auto *w = reinterpret_cast<volatile uint64_t *>(c);
            constexpr size_t kHeaderWords = sizeof(mox_value_t) / sizeof(uint64_t);
            static_assert(sizeof(mox_value_t) % sizeof(uint64_t) == 0, "the header is whole words");
            for (size_t i = kHeaderWords; i <= cls; ++i)
                w[i] = 0;
            auto *v = reinterpret_cast<mox_value_t *>(c);
            v->chain = nullptr;
            v->mark = 0;
            v->on_heap = 2;
            v->type = type;
            v->heap_next = g_heap;
            g_heap = v;
            ++heap_count;
            return v;
        }
    }
#endif
    return alloc_slow(size, type);
}

void mox::unlink_newest(mox_value_t *v)
{
    if (v && g_heap == v) {
        g_heap = v->heap_next;
        v->heap_next = nullptr;
        --heap_count;
    }
}

void mox::value_adopt(mox_value_t *v)
{
    v->chain = nullptr;
    v->mark = 0;
    v->heap_next = g_heap;
    g_heap = v;
    ++heap_count;
}

mox_value_t *mox::init_temp(void *storage, mox_type_t *type)
{
    auto *v = static_cast<mox_value_t *>(storage);
    v->chain = nullptr;
    v->heap_next = nullptr;
    v->mark = 0;
    v->on_heap = 0;
    v->type = type;
    return v;
}

extern "C" mox_value_t *mox_value_init(void *storage, mox_type_t *type, uint8_t on_heap)
{
    if (!storage)
        return nullptr;
    if (on_heap && !g_types_ready)
        mox_types_init();
    auto *v = init_temp(storage, type);
    if (on_heap) {
        v->on_heap = 1;
        v->heap_next = g_heap;
        g_heap = v;
        ++heap_count;
#if MOX_POOLS
        note_unpooled(v);
#endif
    } else {
        ++g_offheap;
    }
    return v;
}

extern "C" size_t mox_heap_count(void) { return heap_count; }

// Runs a collection's mark phase over what v refers to, on a stack sized for the whole heap
// (v itself is left as it is: a marked value, or an old one that is not marked).
static void mark_inside(mox_value_t *v, uint32_t epoch)
{
    g_marking = true;
    size_t need = heap_count + g_offheap + 1;
    if (need > g_mark_cap) {
        auto *grown = static_cast<mox_value_t **>(realloc(g_mark_stack, need * sizeof(mox_value_t *)));
        if (grown) {
            g_mark_stack = grown;
            g_mark_cap = need;
        }
    }
    g_mark_top = 0;
    v->type->mark_fn(v, epoch);
    while (g_mark_top) {
        mox_value_t *m = g_mark_stack[--g_mark_top];
        m->type->mark_fn(m, epoch);
    }
    g_marking = false;
}

extern "C" void mox_mark(mox_value_t *value, uint32_t epoch)
{
    if (!value || value->mark == epoch || value->mark >= kMarkOldSeen)
        return;
    if (__builtin_expect(g_probing, 0)) {
        g_probe_hit = true;  // a newer value: its old referrer is remembered
        return;
    }
    value->mark = epoch;
    if (!value->type || !value->type->mark_fn)
        return;
    if (!g_marking) {
        // Called outside a collection: behave as a collection's mark phase would.
        mark_inside(value, epoch);
        return;
    }
    if (g_mark_top == g_mark_cap) {
        // Only values made behind the interpreter's back (storage reused without
        // mox_value_init) can exceed the bound; descend directly for them.
        value->type->mark_fn(value, epoch);
        return;
    }
    g_mark_stack[g_mark_top++] = value;
}

static void sweep(uint32_t epoch)
{
    ++mox::binding_epoch;  // storage a kept lookup went through may be freed and reused
    mox_value_t **link = &g_heap;
    while (mox_value_t *v = *link) {
        __builtin_prefetch(v->heap_next);  // the list is in allocation order, not address order
        if (v->mark == epoch) {
            link = &v->heap_next;
            continue;
        }
        *link = v->heap_next;
        v->heap_next = nullptr;
        --heap_count;
#if MOX_POOLS
        if (v->on_heap != 2)
            unpooled().erase(reinterpret_cast<uintptr_t>(v));
#endif
        if (v->on_heap && v->type && v->type->free_fn)
            v->type->free_fn(v);
    }
}

static uint32_t next_epoch()
{
    if (++g_epoch >= kMarkOldSeen)
        g_epoch = 1;
    return g_epoch;
}

// A full collection: the old values become ordinary ones again (the next collection while
// code runs takes the survivors anew).
static void demote_old()
{
    while (mox_value_t *v = g_old) {
        g_old = v->heap_next;
        v->mark = 0;
        v->heap_next = g_heap;
        g_heap = v;
    }
    g_remembered.clear();
    g_promoted = false;
}

void mox::gc_promote_kind(mox_type_t *kind, bool (*kept_as_old)(mox_value_t *))
{
    for (int i = 0; i < g_old_kind_count; ++i)
        if (g_old_kinds[i].kind == kind)
            return;
    if (g_old_kind_count < static_cast<int>(sizeof g_old_kinds / sizeof g_old_kinds[0]))
        g_old_kinds[g_old_kind_count++] = OldKind{kind, kept_as_old};
}

void mox::gc_remember(mox_value_t *v)
{
    v->mark = kMarkOldSeen;
    g_remembered.push_back(v);
}

static bool may_be_old(mox_value_t *v)
{
    if (!v->type || !v->type->mark_fn)
        return true;
    for (int i = 0; i < g_old_kind_count; ++i)
        if (g_old_kinds[i].kind == v->type)
            return !g_old_kinds[i].kept_as_old || g_old_kinds[i].kept_as_old(v);
    return false;
}

// After the marking of a collection while code runs: the kept values of the kinds that may
// be old leave the heap list for the old one; those that refer to a value left behind are
// remembered.
uint64_t mox::gc_promotions;

static void promote(uint32_t epoch)
{
    g_promoted = true;
    ++mox::gc_promotions;
    mox_value_t *fresh = nullptr;  // the values promoted now, through their heap links
    mox_value_t **link = &g_heap;
    while (mox_value_t *v = *link) {
        if (v->mark != epoch || !may_be_old(v)) {
            link = &v->heap_next;
            continue;
        }
        *link = v->heap_next;
        v->mark = kMarkOld;
        v->heap_next = fresh;
        fresh = v;
    }
    // What each refers to is now old, or else it is remembered. A new epoch: values left
    // behind carry the collection's mark and must still be seen as newer.
    uint32_t probe = next_epoch();
    g_probing = true;
    for (mox_value_t *v = fresh; v; v = v->heap_next) {
        if (!v->type || !v->type->mark_fn)
            continue;
        g_probe_hit = false;
        v->type->mark_fn(v, probe);
        if (g_probe_hit)
            gc_remember(v);
    }
    g_probing = false;
    while (mox_value_t *v = fresh) {
        fresh = v->heap_next;
        v->heap_next = g_old;
        g_old = v;
    }
}

extern "C" void mox_gc(mox_value_t *root)
{
    demote_old();
    uint32_t epoch = next_epoch();
    if (root && root->mark != epoch)
        mox_mark(root, epoch);
    else if (!root)
        g_pinned.clear();  // everything goes, pinned values too
    sweep(epoch);
}

extern "C" void mox_free_all(void)
{
    demote_old();
    g_pinned.clear();
    sweep(next_epoch());
}

extern "C" bool mox_pin(mox_value_t *value)
{
    if (!value)
        return false;
    try {
        g_pinned.push_back(value);
    } catch (...) {
        return false;
    }
    return true;
}

extern "C" void mox_unpin(mox_value_t *value)
{
    // The newest pin first: hosts mostly release what they pinned last.
    for (size_t i = g_pinned.size(); i-- > 0;)
        if (g_pinned[i] == value) {
            g_pinned.erase(g_pinned.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void mox::gc_mark_pinned(uint32_t epoch)
{
    for (mox_value_t *v : g_pinned)
        mox_mark(v, epoch);
}

// ---------------------------------------------------------------------------------------
// Collection while code runs: besides the root and the values the evaluator lists, every
// word of the C stack that holds the address of a heap value is a root, so a value a
// running frame keeps in a local survives (a conservative scan of the stack).

void mox::thread_stack(char **low, size_t *size)
{
    pthread_attr_t attr;
    void *addr = nullptr;
    *size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, size);
        pthread_attr_destroy(&attr);
    }
    *low = static_cast<char *>(addr);
}

namespace {

// Per thread: a host may run the interpreter on a thread of its own.
uintptr_t stack_top()
{
    static thread_local uintptr_t top = 0;
    if (!top) {
        char *low;
        size_t size;
        thread_stack(&low, &size);
        top = reinterpret_cast<uintptr_t>(low) + size;
    }
    return top;
}

// Marks the heap value whose address a stack word holds.
__attribute__((no_sanitize_address)) void mark_word(uintptr_t w, const std::vector<uintptr_t> &heap, uint32_t epoch)
{
    if (w < 4096 || (w & (alignof(mox_value_t) - 1)))
        return;  // no value's address
    if (mox_value_t *v = pooled_value_at(w)) {
        mox_mark(v, epoch);
        return;
    }
#if MOX_POOLS
    (void)heap;
    if (w >= g_unpooled_lo && w <= g_unpooled_hi && unpooled().count(w))
        mox_mark(reinterpret_cast<mox_value_t *>(w), epoch);
#else
    if (heap.empty() || w < heap.front() || w > heap.back())
        return;
    auto it = std::lower_bound(heap.begin(), heap.end(), w);
    if (it != heap.end() && *it == w)
        mox_mark(reinterpret_cast<mox_value_t *>(w), epoch);
#endif
}

__attribute__((no_sanitize_address)) void mark_words(uintptr_t lo, uintptr_t hi, const std::vector<uintptr_t> &heap,
                                                     uint32_t epoch)
{
    lo = (lo + sizeof(void *) - 1) & ~static_cast<uintptr_t>(sizeof(void *) - 1);
    for (uintptr_t p = lo; p + sizeof(void *) <= hi; p += sizeof(void *))
        mark_word(*reinterpret_cast<volatile uintptr_t *>(p), heap, epoch);
}

// Reads the stack words from this frame up to `hi`, redzones of instrumented frames
// included. Built with AddressSanitizer and its use-after-return check on, the locals of
// instrumented frames live in fake frames off the stack: a stack word that points into a
// live fake frame (the frame's base, kept by its function) has that frame scanned too.
__attribute__((no_sanitize_address, noinline)) void mark_stack_words(uintptr_t hi, const std::vector<uintptr_t> &heap,
                                                                     uint32_t epoch)
{
    // This function is not instrumented, so its own frame is on the real stack.
    auto lo = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#if MOX_ASAN
    void *fake = __asan_get_current_fake_stack();
#endif
    lo &= ~static_cast<uintptr_t>(sizeof(void *) - 1);
    for (uintptr_t p = lo; p + sizeof(void *) <= hi; p += sizeof(void *)) {
        uintptr_t w = *reinterpret_cast<volatile uintptr_t *>(p);
#if MOX_ASAN
        void *beg = nullptr, *end = nullptr;
        if (fake && w && __asan_addr_is_in_fake_stack(fake, reinterpret_cast<void *>(w), &beg, &end) && beg && end) {
            mark_words(reinterpret_cast<uintptr_t>(beg), reinterpret_cast<uintptr_t>(end), heap, epoch);
            continue;
        }
#endif
        mark_word(w, heap, epoch);
    }
}

__attribute__((noinline)) void collect_with_stack(mox_value_t *root, mox_value_t *const *extra, size_t n_extra)
{
    // Values a caller keeps in callee-saved registers are spilled into this frame.
    __builtin_unwind_init();
    std::vector<uintptr_t> heap;
    // Pooled values are recognised by their chunk and the others by their set; without
    // pools every heap value is looked up in a sorted list.
#if !MOX_POOLS
    for (mox_value_t *v = g_heap; v; v = v->heap_next)
        heap.push_back(reinterpret_cast<uintptr_t>(v));
    std::sort(heap.begin(), heap.end());
#endif
    uint32_t epoch = next_epoch();
    mark_stack_words(stack_top(), heap, epoch);
    if (root)
        mox_mark(root, epoch);
    for (size_t i = 0; i < n_extra; ++i)
        mox_mark(extra[i], epoch);
    // Index loop: marking never remembers, but keep to what was listed when it began.
    for (size_t i = 0, n = g_remembered.size(); i < n; ++i)
        mark_inside(g_remembered[i], epoch);
    if (!g_promoted)
        promote(epoch);
    sweep(epoch);
}

}  // namespace

void mox::gc_running(mox_value_t *root, mox_value_t *const *extra, size_t n_extra)
{
    collect_with_stack(root, extra, n_extra);
}

// ---------------------------------------------------------------------------------------
// Type records

#define MOX_STATIC_TYPE {nullptr, nullptr, 0, 0, &mox_type_type}

mox_type_t mox_type_type, mox_type_nul, mox_type_int, mox_type_ip, mox_type_mac, mox_type_string,
    mox_type_code, mox_type_stream, mox_type_dir, mox_type_closure, mox_type_coroutine,
    mox_type_cmd, mox_type_fn, mox_type_mem;
mox_type_t mox::type_closure_bool, mox::type_fn_held, mox::type_mem_block, mox::type_mem_view,
    mox::type_mem_view2;

mox_value_t mox_null;

namespace {
mox_closure_t g_true, g_false;
mox_fn_t g_true_fn, g_false_fn;
// Ints are immutable, so the small ones are shared statics.
constexpr int kSmallMin = -128, kSmallEnd = 1024;
mox_int_t g_small_ints[kSmallEnd - kSmallMin];
}  // namespace

mox_value_t *const mox_true = &g_true.hdr;
mox_value_t *const mox_false_value = &g_false.hdr;

extern "C" mox_type_t *mox_type_init(mox_type_t *t, uint8_t on_heap, int id, const char *name,
                                     mox_print_fn print_fn, mox_parse_fn parse_fn,
                                     mox_compare_fn compare_fn, mox_free_fn free_fn,
                                     mox_mark_fn mark_fn)
{
    if (!t)
        return nullptr;
    mox_value_init(t, &mox_type_type, on_heap);
    t->id = static_cast<uint32_t>(id);
    t->name = name;
    t->print_fn = print_fn;
    t->parse_fn = parse_fn;
    t->compare_fn = compare_fn;
    t->free_fn = free_fn;
    t->mark_fn = mark_fn;
    t->next_id = 0;
    return t;
}

static void free_plain(mox_value_t *v) { mox::release_value(v); }

extern "C" mox_type_t *mox_type_new(uint8_t on_heap, int id, const char *name,
                                    mox_print_fn print_fn, mox_parse_fn parse_fn,
                                    mox_compare_fn compare_fn, mox_free_fn free_fn,
                                    mox_mark_fn mark_fn)
{
    auto *t = static_cast<mox_type_t *>(calloc(1, sizeof(mox_type_t)));
    if (!t)
        return nullptr;
    return mox_type_init(t, on_heap, id, name, print_fn, parse_fn, compare_fn, free_fn, mark_fn);
}

extern "C" mox_type_t *mox_type_new_auto(uint8_t on_heap, const char *name, mox_print_fn print_fn,
                                         mox_parse_fn parse_fn, mox_compare_fn compare_fn,
                                         mox_free_fn free_fn, mox_mark_fn mark_fn)
{
    return mox_type_new(on_heap, mox_type_new_id(), name, print_fn, parse_fn, compare_fn, free_fn,
                        mark_fn);
}

extern "C" int mox_type_new_id(void)
{
    if (!g_types_ready)
        mox_types_init();  // else the set-up would hand the ids out again
    return ++mox_type_type.next_id;
}

extern "C" const char *mox_type_record_name(const mox_type_t *t)
{
    return t ? t->name : "<BAD type>";
}
extern "C" int mox_type_record_id(const mox_type_t *t) { return t ? static_cast<int>(t->id) : -1; }
extern "C" bool mox_type_has_no_mark(const mox_type_t *t) { return !t || !t->mark_fn; }

extern "C" mox_value_t *mox_or_null(mox_value_t *v) { return v ? v : &mox_null; }

extern "C" bool mox_is_type(const mox_value_t *v, const mox_type_t *t)
{
    if (!v || !t || !v->type)
        return false;
    return v->type == t || v->type->id == t->id;
}

extern "C" bool mox_type_check(const mox_value_t *v, const mox_type_t *t)
{
    if (!v) {
        fprintf(stderr, "%s: value is unset - expected %s\n", mox_codeid(), mox_type_record_name(t));
        return false;
    }
    if (mox_is_type(v, t))
        return true;
    fprintf(stderr, "%s: value has wrong type - type is %s, expected %s\n", mox_codeid(),
            mox_type_name(v), mox_type_record_name(t));
    return false;
}

extern "C" const char *mox_type_name(const mox_value_t *v)
{
    if (!v)
        return "<NoValue>";
    if (!v->type)
        return "<BAD type>";
    return v->type->name;
}

extern "C" bool mox_type_scan(const char **cursor, mox_type_t **out)
{
    static mox_type_t *const order[] = {&mox_type_nul, &mox_type_type, &mox_type_string,
                                        &mox_type_code, &mox_type_closure, &mox_type_int,
                                        &mox_type_dir, &mox_type_cmd, &mox_type_fn,
                                        &mox_type_stream, &mox_type_ip, &mox_type_mac,
                                        &mox_type_coroutine, &mox_type_mem};
    if (!cursor || !*cursor)
        return false;
    for (mox_type_t *t : order) {
        size_t n = strlen(t->name);
        if (strncmp(*cursor, t->name, n) == 0) {
            *cursor += n;
            if (out)
                *out = t;
            return true;
        }
    }
    return false;
}

extern "C" int mox_compare(mox_value_t *a, mox_value_t *b)
{
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    mox_type_t *ta = a->type, *tb = b->type;
    if (ta != tb && (!ta || !tb || ta->id != tb->id)) {
        uint32_t ia = ta ? ta->id : 0, ib = tb ? tb->id : 0;
        if (ia != ib)
            return ia < ib ? -1 : 1;
        return reinterpret_cast<uintptr_t>(ta) < reinterpret_cast<uintptr_t>(tb) ? -1 : 1;
    }
    if (!ta->compare_fn)
        return -1;
    return ta->compare_fn(a, b, tb);
}

extern "C" int mox_compare_ref(mox_value_t **a, mox_value_t **b)
{
    mox_value_t *va = a ? *a : nullptr, *vb = b ? *b : nullptr;
    if (!va || !vb)
        return (va != nullptr) - (vb != nullptr);
    return mox_compare(va, vb);
}

extern "C" bool mox_is_bool(mox_value_t *v)
{
    if (!v) {
        fprintf(stderr, "%s: value is unset - expected TRUE or FALSE\n", mox_codeid());
        return false;
    }
    if (v == mox_true || v == mox_false_value)
        return true;
    if (mox_is_type(v, &mox_type_closure))
        fprintf(stderr, "%s: value is not TRUE or FALSE as expected\n", mox_codeid());
    else
        fprintf(stderr, "%s: (%s) value has wrong type - expected TRUE or FALSE\n", mox_codeid(),
                mox_type_name(v));
    return false;
}

extern "C" mox_value_t *mox_false(void) { return mox_false_value; }

// ---------------------------------------------------------------------------------------
// Printing

namespace {
mox_value_t *g_print_stack[32];
int g_print_depth;
// A bounded print (eprint_bounded): the buffer it fills and the length past which no
// further value is printed.
mox_sink_t *g_bound_sink;
size_t g_bound;
}  // namespace

extern "C" int mox_print_value(mox_sink_t *sink, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    if (!v || !v->type || !v->type->print_fn)
        return 0;
    if (g_bound_sink && g_bound_sink->len > g_bound)
        return 0;
    bool seen = false;
    for (int i = 0; i < g_print_depth; ++i)
        if (g_print_stack[i] == v)
            seen = true;
    if (seen || g_print_depth >= 32)
        return mox_sink_write(sink, "...", 3);
    g_print_stack[g_print_depth++] = v;
    int n = v->type->print_fn(sink, env, v, quoted);
    --g_print_depth;
    return n;
}

extern "C" void mox_print_to(mox_sink_t *sink, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    if (sink && v)
        mox_print_value(sink, env, v, quoted);
}

extern "C" void mox_fprint_value(FILE *file, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    mox_sink_t *fs = mox_sink_new_file(file);
    if (!fs)
        return;
    mox_print_to(fs, env, v, quoted);
    mox_sink_free(&fs);
}

// The state's root directory, once the state exists; results print relative to it.
mox_dir_t *(*mox::mox_state_env_hook)(mox_state_t *state) = nullptr;

extern "C" void mox_print_result(mox_state_t *state, mox_value_t *v)
{
    if (v == &mox_null)
        return;
    mox_dir_t *env = state && mox_state_env_hook ? mox_state_env_hook(state) : nullptr;
    if (v)
        mox_fprint_value(stdout, env, v, 1);
    fputc('\n', stdout);
}

extern "C" void mox_eprint_value(mox_state_t *state, mox_value_t *v)
{
    mox_dir_t *env = state && mox_state_env_hook ? mox_state_env_hook(state) : nullptr;
    mox_fprint_value(stderr, env, v, 1);
}

// The printed form cut after `limit` bytes, "..." marking the cut. Printing stops once the
// limit is passed: a value whose parts share large subtrees (an environment reaching the
// root through several captured views) would otherwise print for a very long time.
void mox::eprint_bounded(mox_state_t *state, mox_value_t *v, size_t limit)
{
    mox_dir_t *env = state && mox_state_env_hook ? mox_state_env_hook(state) : nullptr;
    mox_sink_t s;
    if (!mox_sink_buffer_init(&s))
        return;
    mox_sink_t *outer_sink = g_bound_sink;
    size_t outer_bound = g_bound;
    g_bound_sink = &s;
    g_bound = limit;
    mox_print_to(&s, env, v, 1);
    g_bound_sink = outer_sink;
    g_bound = outer_bound;
    const char *t;
    size_t n;
    mox_sink_buffer_text(&s, &t, &n);
    fwrite(t, 1, n > limit ? limit : n, stderr);
    if (n > limit)
        fputs("...", stderr);
    mox_sink_buffer_release(&s);
}

// ---------------------------------------------------------------------------------------
// Operations of the kinds defined here

static int print_type(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_type))
        return 0;
    return mox_sink_printf(s, "$basetype.%s", reinterpret_cast<mox_type_t *>(v)->name);
}

static int compare_type(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    if (a == b)
        return 0;
    if (!mox_is_type(a, &mox_type_type))
        return -1;
    if (mox_is_type(b, &mox_type_type))
        return static_cast<int>(reinterpret_cast<mox_type_t *>(a)->id) -
               static_cast<int>(reinterpret_cast<mox_type_t *>(b)->id);
    return 1;
}

static int print_nul(mox_sink_t *s, mox_dir_t *, mox_value_t *, uint8_t)
{
    return mox_sink_write(s, "NULL", 4);
}

static int compare_zero(mox_value_t *, mox_value_t *, mox_type_t *) { return 0; }
static int compare_minus(mox_value_t *, mox_value_t *, mox_type_t *) { return -1; }

static int print_closure(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted);
static void mark_closure(mox_value_t *v, uint32_t epoch)
{
    auto *c = reinterpret_cast<mox_closure_t *>(v);
    mox_mark(c->code, epoch);
    mox_mark(c->env, epoch);
}

static int compare_bool(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    return (a == mox_false_value) - (b == mox_false_value);
}

// Printing of general closures belongs to the environment code; until a printer is
// installed, a closure prints its code part.
int (*mox::mox_closure_printer)(mox_sink_t *, mox_dir_t *, mox_value_t *, uint8_t) = nullptr;

static int print_closure(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    if (v == mox_true)
        return mox_sink_write(s, "TRUE", 4);
    if (v == mox_false_value)
        return mox_sink_write(s, "FALSE", 5);
    if (!mox_is_type(v, &mox_type_closure))
        return 0;
    if (mox_closure_printer)
        return mox_closure_printer(s, env, v, quoted);
    auto *c = reinterpret_cast<mox_closure_t *>(v);
    int n = mox_sink_write(s, "::", 2);
    return n + mox_print_value(s, env, c->code, quoted);
}

static int print_cmd(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_cmd))
        return 0;
    return mox_sink_printf(s, "<cmd:%p,1>",
                           reinterpret_cast<void *>(reinterpret_cast<mox_cmd_t *>(v)->callback));
}

static void mark_cmd(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<mox_cmd_t *>(v)->data, epoch);
}

static int print_fn(mox_sink_t *s, mox_dir_t *env, mox_value_t *v, uint8_t quoted)
{
    if (!mox_is_type(v, &mox_type_fn))
        return 0;
    auto *f = reinterpret_cast<mox_fn_t *>(v);
    if (v->type == &type_fn_held) {
        int n = mox_sink_write(s, "{.", 2);
        n += mox_print_value(s, env, f->held, quoted);
        return n + mox_sink_write(s, "=_1}", 4);
    }
    return mox_sink_printf(s, "<func:%p,%d>", reinterpret_cast<void *>(f->callback), f->arity);
}

static void mark_fn_held(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<mox_fn_t *>(v)->held, epoch);
}

static int print_mem(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_mem))
        return 0;
    return mox_sink_write(s, "<:memory:>", 10);
}

// Memory objects keep their backing value right after the four operations and the
// kind data's first word; the mem code knows the layout, the collector only marks it.
void (*mox::mox_mem_mark_fn)(mox_value_t *, uint32_t) = nullptr;
static void mark_mem(mox_value_t *v, uint32_t epoch)
{
    if (mox_mem_mark_fn)
        mox_mem_mark_fn(v, epoch);
}

static int print_coroutine(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_coroutine))
        return 0;
    return mox_sink_printf(s, "$coroutine.{in=%s:%d}", "NULL", -1);
}

extern "C" mox_value_t *mox_fn_new(mox_fn_cb callback, const char *help, int arity, intptr_t data)
{
    auto *f = alloc<mox_fn_t>(&mox_type_fn);
    if (!f)
        return nullptr;
    f->help = help;
    f->callback = callback;
    f->arity = arity;
    f->data = data;
    return &f->hdr;
}

extern "C" mox_value_t *mox_cmd_new(mox_cmd_cb callback, mox_value_t *data, const char *help)
{
    auto *c = alloc<mox_cmd_t>(&mox_type_cmd);
    if (!c)
        return nullptr;
    c->help = help;
    c->callback = callback;
    c->data = data;
    return &c->hdr;
}

// Accessors of built-ins for hosts; a value of another type prints the type message.
extern "C" const char *mox_fn_help(mox_value_t *fn)
{
    return mox_type_check(fn, &mox_type_fn) ? reinterpret_cast<mox_fn_t *>(fn)->help : nullptr;
}

extern "C" mox_fn_cb mox_fn_callback(mox_value_t *fn)
{
    return mox_type_check(fn, &mox_type_fn) ? reinterpret_cast<mox_fn_t *>(fn)->callback : nullptr;
}

extern "C" const char *mox_cmd_help(mox_value_t *cmd)
{
    if (!mox_type_check(cmd, &mox_type_cmd))
        return nullptr;
    auto *c = reinterpret_cast<mox_cmd_t *>(cmd);
    return c->help ? c->help : mox_help_text(c->data);
}

extern "C" mox_fn_cb mox_closure_fn_callback(mox_value_t *closure)
{
    if (!mox_type_check(closure, &mox_type_closure))
        return nullptr;
    mox_value_t *code = reinterpret_cast<mox_closure_t *>(closure)->code;
    return mox_is_type(code, &mox_type_fn) ? reinterpret_cast<mox_fn_t *>(code)->callback : nullptr;
}

// TRUE applied to an argument executes it; execution is the evaluator's, which installs
// the body. FALSE ignores its argument.
mox_value_t *(*mox::mox_true_body)(mox_value_t *, mox_state_t *state) = nullptr;
static mox_value_t *true_cb(mox_value_t *fn, mox_state_t *state)
{
    if (mox_true_body)
        return mox_true_body(fn, state);
    return mox_false_value;
}
static mox_value_t *false_cb(mox_value_t *, mox_state_t *) { return mox_false(); }

static void static_fn(mox_fn_t *f, mox_fn_cb cb, const char *help)
{
    mox_value_init(f, &mox_type_fn, 0);
    f->help = help;
    f->callback = cb;
    f->arity = 1;
}

static void make_bool(mox_closure_t *c, mox_fn_t *f, mox_fn_cb cb, const char *help)
{
    static_fn(f, cb, help);
    mox_value_init(c, &type_closure_bool, 0);
    c->code = &f->hdr;
    mox_dir_t *d = static_dir_new();
    static_dir_set(d, "_help", static_string(help));
    c->env = &d->hdr;
    c->primed = 0;
}

extern "C" void mox_types_init(void)
{
    if (g_types_ready)
        return;  // one set of records per process; a second call changes nothing
    g_types_ready = true;
    g_heap = nullptr;
    heap_count = 0;
    g_epoch = 1;
    mox_type_init(&mox_type_type, 0, MOX_ID_TYPE, "type", print_type, nullptr, compare_type,
                  free_plain, nullptr);
    mox_type_type.next_id = 2;
    mox_type_init(&mox_type_nul, 0, MOX_ID_NUL, "nul", print_nul, nullptr, compare_zero,
                  free_plain, nullptr);
    mox_value_init(&mox_null, &mox_type_nul, 0);
    init_string_types();  // int, ip, mac, the string kinds and code (ids 3 to 7)
    for (int i = kSmallMin; i < kSmallEnd; ++i) {
        mox_value_init(&g_small_ints[i - kSmallMin], &mox_type_int, 0);
        g_small_ints[i - kSmallMin].value = i;
    }
    init_stream_records();
    init_dir_types();
    mox_type_init(&mox_type_closure, 0, MOX_ID_CLOSURE, "closure", print_closure, nullptr,
                  compare_minus, free_plain, mark_closure);
    // A closure's code and environment never change once it has an environment.
    gc_promote_kind(&mox_type_closure, [](mox_value_t *v) { return reinterpret_cast<mox_closure_t *>(v)->env != nullptr; });
    mox_type_init(&mox_type_coroutine, 0, MOX_ID_COROUTINE, "coroutine", print_coroutine, nullptr,
                  nullptr, free_plain, nullptr);
    mox_type_init(&mox_type_cmd, 0, MOX_ID_CMD, "cmd", print_cmd, nullptr, nullptr, free_plain,
                  mark_cmd);
    mox_type_init(&mox_type_fn, 0, MOX_ID_FN, "fn", print_fn, nullptr, nullptr, free_plain,
                  nullptr);
    mox_type_init(&type_fn_held, 0, MOX_ID_FN, "fn", print_fn, nullptr, nullptr, free_plain,
                  mark_fn_held);
    mox_type_init(&type_closure_bool, 0, MOX_ID_CLOSURE, "closure", print_closure, nullptr,
                  compare_bool, free_plain, mark_closure);
    make_bool(&g_true, &g_true_fn, true_cb, "TRUE value");
    make_bool(&g_false, &g_false_fn, false_cb, "FALSE value");
    for (mox_type_t *t : {&mox_type_mem, &type_mem_block, &type_mem_view, &type_mem_view2})
        mox_type_init(t, 0, MOX_ID_MEM, "mem", print_mem, nullptr, nullptr, free_plain, mark_mem);
    mox_type_type.next_id = MOX_ID_MEM;
    init_sink_statics();
    init_mem_records();
    init_env_types();
}

extern "C" mox_value_t *mox_small_int(int64_t n)
{
    if (n >= kSmallMin && n < kSmallEnd)
        return &g_small_ints[n - kSmallMin].hdr;
    return mox_int_new(n);
}

// Integer literals of code text: ints are immutable, so each literal value past the
// static range is made once and shared by every reading of it. The table is bounded;
// literals past its bound are new heap ints.
mox_value_t *mox::literal_int(int64_t n)
{
    if (n >= kSmallMin && n < kSmallEnd)
        return &g_small_ints[n - kSmallMin].hdr;
    constexpr size_t kSlots = 8192, kMaxShared = kSlots / 2;
    static mox_int_t **slots;
    static size_t used;
    if (!slots) {
        slots = static_cast<mox_int_t **>(calloc(kSlots, sizeof(mox_int_t *)));
        if (!slots)
            return mox_int_new(n);
    }
    size_t h = static_cast<size_t>((static_cast<uint64_t>(n) * 0x9e3779b97f4a7c15ull) >> 51) & (kSlots - 1);
    for (;; h = (h + 1) & (kSlots - 1)) {
        mox_int_t *e = slots[h];
        if (!e)
            break;
        if (e->value == n)
            return &e->hdr;
    }
    if (used >= kMaxShared)
        return mox_int_new(n);
    auto *e = static_cast<mox_int_t *>(malloc(sizeof(mox_int_t)));
    if (!e)
        return mox_int_new(n);
    mox_value_init(e, &mox_type_int, 0);
    e->value = n;
    slots[h] = e;
    ++used;
    return &e->hdr;
}

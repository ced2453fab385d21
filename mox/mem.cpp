// mem.cpp - host handles (a value around a host pointer and its close function) and the
// memory objects over strings: windows, blocks and offset views. Every index a script
// gives is checked against the backing bytes with overflow-safe arithmetic.
#include "mox/mox_internal.h"

using namespace mox;

namespace {

int print_handle(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    // A value whose type record is null has no name to print, so it is caught before v->type->name
    // is read below.
    if (!v->type)
        return mox_sink_printf(s, "<BAD type>");
    auto *h = reinterpret_cast<mox_handle_t *>(v);
    if (h->closed)
        return mox_sink_printf(s, "$%s.CLOSED", v->type->name);
    return mox_sink_printf(s, "$%s.{%p}", v->type->name, h->host_ptr);
}

// Closing comes before release_value because the close function is handed the address of a field
// inside this record. A handle that was closed earlier is not closed again, since mox_handle_close
// returns early on its closed flag.
void free_handle(mox_value_t *v)
{
    auto *h = reinterpret_cast<mox_handle_t *>(v);
    if (h->auto_close)
        mox_handle_close(v);
    release_value(v);
}

mox_mem_t *as_mem(mox_value_t *v) { return reinterpret_cast<mox_mem_t *>(v); }

bool string_bytes(mox_mem_t *m, const char **t, size_t *n) { return mox_string_text(m->backing, t, n); }

// base <= index and index + len <= base + n, without overflow.
bool inside(mox_mem_t *m, int64_t index, size_t len, size_t *at)
{
    const char *t;
    size_t n;
    if (!string_bytes(m, &t, &n))
        return false;
    int64_t rel;
    // An index far below a large base could wrap the subtraction, so both overflow and a negative
    // distance are refused before the cast to unsigned.
    if (__builtin_sub_overflow(index, m->offset, &rel) || rel < 0)
        return false;
    uint64_t r = static_cast<uint64_t>(rel);
    // Testing r > n first keeps n - r from wrapping. With base 100 and 16 bytes, index 112 gives r
    // = 12: a length of 4 fits, 5 does not. Index 116 passes only with length 0.
    if (r > n || len > n - r)
        return false;
    *at = static_cast<size_t>(r);
    return true;
}

bool window_read(mox_mem_t *m, int64_t index, void *dst, size_t len)
{
    size_t at;
    const char *t;
    size_t n;
    if (!inside(m, index, len, &at) || !string_bytes(m, &t, &n))
        return false;
    memcpy(dst, t + at, len);
    return true;
}

bool window_write(mox_mem_t *m, int64_t index, const void *src, size_t len)
{
    size_t at;
    const char *t;
    size_t n;
    // Nothing is copied unless the whole range fits, so a refused write leaves the bytes
    // unchanged.
    if (m->read_only || !inside(m, index, len, &at) || !string_bytes(m, &t, &n))
        return false;
    memcpy(const_cast<char *>(t) + at, src, len);
    return true;
}

// Counts the bytes from index to the end of its area. With cant set, the area is the stretch that
// cannot be accessed instead. A result of 0 means no such area, or one without a reported length.
int64_t window_len(mox_mem_t *m, int64_t index, uint8_t cant, int access)
{
    const char *t;
    size_t n;
    if (!string_bytes(m, &t, &n) || ((access & MOX_MEM_W) && m->read_only))
        return 0;
    int64_t end;
    if (__builtin_add_overflow(m->offset, static_cast<int64_t>(n), &end))
        return 0;
    // With base 100 and 16 bytes, index 104 gives 12, while 99 and 116 give 0.
    if (!cant)
        return index >= m->offset && index < end ? end - index : 0;
    int64_t below;
    if (index >= m->offset)
        return 0;
    // The gap below the window runs up to its base: base 100 and index 90 give 10. A gap too large
    // for int64_t is capped at INT64_MAX.
    return __builtin_sub_overflow(m->offset, index, &below) ? INT64_MAX : below;
}

int64_t window_base(mox_mem_t *m, int64_t index, uint8_t cant, int access)
{
    const char *t;
    size_t n;
    if ((access & MOX_MEM_W) || !string_bytes(m, &t, &n))
        return 0;
    int64_t end;
    if (__builtin_add_overflow(m->offset, static_cast<int64_t>(n), &end))
        return 0;
    if (!cant)
        return index >= m->offset && index < end ? m->offset : 0;
    // The inaccessible area above the window starts at end. Below the window it starts at the
    // bottom of the index space, which is also 0.
    return index >= end ? end : 0;
}

// Valid only for views, whose backing is a memory object; a window's backing is a string.
mox_mem_t *under(mox_mem_t *m) { return as_mem(m->backing); }

bool shifted(mox_mem_t *m, int64_t index, int64_t *out) { return !__builtin_sub_overflow(index, m->offset, out); }

bool view_read(mox_mem_t *m, int64_t index, void *dst, size_t len)
{
    int64_t i;
    // Views can stack, each taking off its own offset: index 1110 through offsets 1000 and 100
    // reaches the lowest object as 10.
    return shifted(m, index, &i) && under(m)->read && under(m)->read(under(m), i, dst, len);
}
bool view_write(mox_mem_t *m, int64_t index, const void *src, size_t len)
{
    int64_t i;
    return !m->read_only && shifted(m, index, &i) && under(m)->write && under(m)->write(under(m), i, src, len);
}
int64_t view_len(mox_mem_t *m, int64_t index, uint8_t cant, int access)
{
    int64_t i;
    // A length is the same in both coordinate systems, so unlike a base it is returned without
    // shifting back.
    return shifted(m, index, &i) && under(m)->len ? under(m)->len(under(m), i, cant, access) : 0;
}
// The underlying object answers in its own coordinates: its area's start is moved back by
// the offset. Its 0 says "no such area" unless the area really starts at its index 0 (the
// bytes from there through the index can be accessed); a `cant` area that runs from the
// start of its space runs from the start of the view's space too (0).
int64_t view_base(mox_mem_t *m, int64_t index, uint8_t cant, int access)
{
    int64_t i, out;
    mox_mem_t *u = under(m);
    if (!shifted(m, index, &i) || !u->base)
        return 0;
    int64_t b = u->base(u, i, cant, access);
    if (b == 0) {
        // Take a window of 16 bytes at base 0 under a view with offset 1000. Index 1004 becomes i
        // = 4, the base is 0, and the length from 0 is 16, which exceeds 4, so the area is real
        // and the answer is 1000. Index 1016 gives i = 16, which 16 does not exceed, so the answer
        // stays 0.
        if (cant || i < 0 || !u->len || u->len(u, 0, 0, access) <= i)
            return 0;
        return m->offset;
    }
    return __builtin_add_overflow(b, m->offset, &out) ? 0 : out;
}

// Marking the backing keeps the string or underlying object alive as long as the memory object is
// reachable; chains of views are followed through mox_mark.
void mark_mem(mox_value_t *v, uint32_t epoch) { mox_mark(as_mem(v)->backing, epoch); }

}  // namespace

// No mark function is given, so a handle keeps no other mox value alive through host_ptr.
extern "C" mox_type_t *mox_handle_type_init(mox_type_t *storage, int id, const char *name)
{
    return mox_type_init(storage, 0, id, name, print_handle, nullptr, nullptr, free_handle, nullptr);
}

extern "C" mox_value_t *mox_handle_init(void *storage, mox_type_t *type, void (*close)(void **), void *host_ptr,
                                        uint8_t on_heap)
{
    if (!storage)
        return nullptr;
    auto *h = static_cast<mox_handle_t *>(storage);
    mox_value_init(h, type, on_heap);
    h->host_ptr = host_ptr;
    h->auto_close = 1;
    h->closed = 0;
    h->close = close;
    return &h->hdr;
}

extern "C" mox_value_t *mox_handle_new(void *host_ptr, mox_type_t *type, void (*close)(void **))
{
    auto *h = alloc<mox_handle_t>(type);
    if (!h)
        return nullptr;
    h->host_ptr = host_ptr;
    h->auto_close = 1;
    h->close = close;
    return &h->hdr;
}

// The pointer is returned even for a closed handle, holding whatever the close function left in
// it; callers must look at open to tell the difference.
extern "C" void *mox_handle_get(mox_value_t *v, uint8_t *open)
{
    auto *h = reinterpret_cast<mox_handle_t *>(v);
    if (!h) {
        if (open)
            *open = 0;
        return nullptr;
    }
    if (open)
        *open = !h->closed;
    return h->host_ptr;
}

extern "C" bool mox_handle_is_open(mox_value_t *v) { return v && !reinterpret_cast<mox_handle_t *>(v)->closed; }

extern "C" void mox_handle_close(mox_value_t *v)
{
    auto *h = reinterpret_cast<mox_handle_t *>(v);
    if (!h || h->closed)
        return;
    // The flag is set before the callback runs, so a close function that comes back to this handle
    // finds it closed and does not run twice.
    h->closed = 1;
    if (h->close)
        h->close(&h->host_ptr);
}

extern "C" mox_value_t *mox_mem_init(void *storage, mox_type_t *type,
                                     bool (*read)(mox_mem_t *, int64_t, void *, size_t),
                                     bool (*write)(mox_mem_t *, int64_t, const void *, size_t),
                                     int64_t (*len)(mox_mem_t *, int64_t, uint8_t, int),
                                     int64_t (*base)(mox_mem_t *, int64_t, uint8_t, int), uint8_t on_heap)
{
    if (!storage)
        return nullptr;
    auto *m = static_cast<mox_mem_t *>(storage);
    mox_value_init(m, type ? type : &mox_type_mem, on_heap);
    m->read = read;
    m->write = write;
    m->len = len;
    m->base = base;
    m->offset = 0;
    m->backing = nullptr;
    // A kind without a write function is marked read-only, so the flag and the null pointer agree.
    m->read_only = write == nullptr;
    return &m->hdr;
}

extern "C" bool mox_mem_check(mox_value_t *v, mox_mem_t **out)
{
    if (v == &mox_null) {
        fprintf(stderr, "%s: memory object is NULL\n", mox_codeid());
        return false;
    }
    if (!mox_type_check(v, &mox_type_mem))
        return false;
    // The out pointer is written only on success.
    if (out)
        *out = as_mem(v);
    return true;
}

extern "C" mox_value_t *mox_mem_window_new(mox_value_t *string, int64_t base, uint8_t public_kind, uint8_t read_only)
{
    if (!mox_is_type(string, &mox_type_string))
        return nullptr;
    auto *m = alloc<mox_mem_t>(public_kind ? &mox_type_mem : &type_mem_block);
    if (!m)
        return nullptr;
    m->read = window_read;
    // Read-only is recorded twice: views over this window test the null write pointer, while
    // window_len tests the flag.
    m->write = read_only ? nullptr : window_write;
    m->len = window_len;
    m->base = window_base;
    m->offset = base;
    m->backing = string;
    m->read_only = read_only;
    return &m->hdr;
}

extern "C" mox_value_t *mox_mem_block_new(int64_t base, size_t len, int fill, char **bytes)
{
    char *buf;
    mox_value_t *s = mox_string_new_buffer(len, &buf);
    if (!s)
        return nullptr;
    // A fill of -1 stands for zero bytes; passed straight to memset it would give 0xFF.
    memset(buf, fill == -1 ? 0 : fill, len);
    if (bytes)
        *bytes = buf;
    return mox_mem_window_new(s, base, 0, 0);
}

extern "C" mox_value_t *mox_mem_view_new(mox_value_t *mem, int64_t offset, uint8_t read_only, uint8_t variant)
{
    if (!mox_is_type(mem, &mox_type_mem))
        return nullptr;
    auto *m = alloc<mox_mem_t>(variant ? &type_mem_view2 : &type_mem_view);
    if (!m)
        return nullptr;
    m->read = view_read;
    // The write function is set even for a read-only view; view_write refuses by the flag.
    m->write = view_write;
    m->len = view_len;
    m->base = view_base;
    m->offset = offset;
    m->backing = mem;
    m->read_only = read_only;
    return &m->hdr;
}

void mox::init_mem_records() { mox_mem_mark_fn = mark_mem; }

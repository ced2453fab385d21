// bi_memobj.cpp - the commands of the `mem` directory over memory objects (read, get,
// write, the length and base queries, bin, rebase, dump) and the hex dump printers that
// the hosts share. Indexes and lengths come from scripts: negative lengths are refused,
// every range is checked against the object's own length before a byte moves, and a
// window over text the program does not own is read-only.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <cctype>
#include <memory>
#include <new>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr int64_t kMaxBuffer = int64_t{256} << 20;  // the largest read a command makes

// A missing argument (null pointer) is refused before the type check. On false, *out must not be
// used, so callers test this first in their condition.
bool mem_arg(mox_value_t *v, mox_mem_t **out) { return v && mox_mem_check(v, out); }

// Access letters, either case: r 8, w 4, c 2, g 16.
bool access_bits(mox_value_t *v, int *out)
{
    const char *t;
    size_t n;
    if (!str_arg(v, &t, &n))
        return false;
    // Bits are OR-ed, so order and repeats do not matter: "rw" and "WRr" both give 8 | 4 = 12. An
    // empty string is accepted and gives 0. *out is written only once every letter has been
    // recognised.
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        // The cast is needed because tolower takes the value of an unsigned char; a negative char
        // would be undefined behaviour.
        switch (tolower(static_cast<unsigned char>(t[i]))) {
        case 'r': bits |= MOX_MEM_R; break;
        case 'w': bits |= MOX_MEM_W; break;
        case 'c': bits |= MOX_MEM_C; break;
        case 'g': bits |= MOX_MEM_G; break;
        default: return false;
        }
    }
    *out = bits;
    return true;
}

int64_t length_of(mox_mem_t *m, int64_t ix, uint8_t cant, int access)
{
    // An object without a length callback counts as having no bytes, so any read of one or more
    // bytes from it fails the range check.
    return m->len ? m->len(m, ix, cant, access) : 0;
}

// Reads len bytes at ix when all of them can be read with `access`; null otherwise.
mox_value_t *read_bytes(mox_state_t *st, mox_mem_t *m, int64_t ix, int64_t len, int access)
{
    // The caller must already have refused a negative len; it would pass the avail < len test
    // below.
    if (!m->read)
        return &mox_null;
    int64_t avail = length_of(m, ix, 0, access);
    // A read of nothing still needs a readable byte at ix. At the end of the object, where avail
    // is 0, the result is null and not the empty string.
    if (len == 0)
        return avail > 0 ? mox_or_null(mox_string_new("", 0)) : &mox_null;
    if (avail < len)
        return &mox_null;
    // This comes after the range check, so the message appears only for ranges that do exist but
    // exceed 268435456 bytes. An oversized request beyond the object's end gives null without a
    // report.
    if (len > kMaxBuffer) {
        mox_report_count(st, "can't allocate a buffer of size %lld\n", static_cast<long long>(len));
        return &mox_null;
    }
    char *buf;
    // The new string's own buffer is filled directly, which saves a second copy. The string is
    // returned only if the read succeeds, so a script never sees a half-filled one.
    mox_value_t *s = mox_string_new_buffer(static_cast<size_t>(len), &buf);
    if (!s || !m->read(m, ix, buf, static_cast<size_t>(len)))
        return &mox_null;
    return s;
}

// Shared by read and get, which differ only in the access bit. That bit goes to the length query
// alone, since the read callback takes no access argument; the range check is therefore what
// enforces it.
mox_value_t *read_common(mox_value_t *self, mox_state_t *st, int access)
{
    mox_mem_t *m;
    mox_value_t *ix = mox_arg(st, 2), *len = mox_arg(st, 3);
    if (!mem_arg(mox_arg(st, 1), &m) || !is_int(ix) || !is_int(len) || int_of(len) < 0)
        return syntax(st, self);
    return read_bytes(st, m, int_of(ix), int_of(len), access);
}

mox_value_t *m_read(mox_value_t *self, mox_state_t *st) { return read_common(self, st, MOX_MEM_R); }
mox_value_t *m_get(mox_value_t *self, mox_state_t *st) { return read_common(self, st, MOX_MEM_G); }

mox_value_t *m_write(mox_value_t *self, mox_state_t *st)
{
    mox_mem_t *m;
    mox_value_t *ix = mox_arg(st, 2);
    const char *t;
    size_t n;
    if (!mem_arg(mox_arg(st, 1), &m) || !is_int(ix) || !str_arg(mox_arg(st, 3), &t, &n))
        return syntax(st, self, mox_false_value);
    // Both conditions are needed: a window made by bin over text it does not own has to refuse
    // writes by its read_only mark.
    if (!m->write || m->read_only)
        return mox_false_value;
    int64_t avail = length_of(m, int_of(ix), 0, MOX_MEM_W);
    // The sign is tested before the cast, because -1 as uint64_t would be a huge length and let
    // any write through. Data that does not fit is refused whole: 10 bytes where 8 are available
    // write nothing and give false.
    if (avail < 0 || static_cast<uint64_t>(avail) < n)
        return mox_false_value;
    return m->write(m, int_of(ix), t, n) ? mox_true : mox_false_value;
}

// One body for four queries: base picks the callback, and cant is passed to it unchanged. The
// index is the third argument here, after the access letters, whereas read and write take it
// second.
mox_value_t *query_common(mox_value_t *self, mox_state_t *st, bool base, uint8_t cant)
{
    mox_mem_t *m;
    mox_value_t *ix = mox_arg(st, 3);
    int access = 0;
    // The two families answer wrong arguments differently: base queries with false, length queries
    // with null. Scripts can see this, so keep them apart.
    mox_value_t *bad = base ? mox_false_value : &mox_null;
    if (!mem_arg(mox_arg(st, 1), &m) || !access_bits(mox_arg(st, 2), &access) || !is_int(ix))
        return syntax(st, self, bad);
    // A missing base callback gives 0, just as length_of does for a missing length callback.
    int64_t r = base ? (m->base ? m->base(m, int_of(ix), cant, access) : 0) : length_of(m, int_of(ix), cant, access);
    return mox_or_null(mox_int_new(r));
}

mox_value_t *m_len_can(mox_value_t *self, mox_state_t *st) { return query_common(self, st, false, 0); }
mox_value_t *m_len_cant(mox_value_t *self, mox_state_t *st) { return query_common(self, st, false, 1); }
mox_value_t *m_base_can(mox_value_t *self, mox_state_t *st) { return query_common(self, st, true, 0); }
mox_value_t *m_base_cant(mox_value_t *self, mox_state_t *st) { return query_common(self, st, true, 1); }

mox_value_t *m_bin(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *base = mox_arg(st, 1), *str = mox_arg(st, 2);
    if (!is_int(base) || !is_str(str))
        return syntax(st, self, mox_false_value);
    // Bytes the string does not own (program text) can be looked at, not changed.
    uint8_t read_only = string_owns_bytes(str) ? 0 : 1;
    mox_value_t *m = mox_mem_window_new(str, int_of(base), 1, read_only);
    return m ? m : mox_false_value;
}

mox_value_t *m_rebase(mox_value_t *self, mox_state_t *st)
{
    mox_mem_t *m;
    mox_value_t *base = mox_arg(st, 2);
    if (!mem_arg(mox_arg(st, 1), &m) || !is_int(base))
        return syntax(st, self, mox_false_value);
    // The view is built on the object's header, not on a copy of its bytes, with base as the index
    // it is given. Failure to make it gives false.
    mox_value_t *v = mox_mem_view_new(&m->hdr, int_of(base), 0, 0);
    return v ? v : mox_false_value;
}

mox_value_t *m_dump(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *chars = mox_arg(st, 1), *ln2 = mox_arg(st, 2), *ix = mox_arg(st, 4), *len = mox_arg(st, 5);
    mox_mem_t *m;
    // chars must be present, but its type is not checked: below, any value other than false turns
    // the character column on. Type checks stand before each int_of, so short-circuit order
    // matters.
    if (!chars || !is_int(ln2) || int_of(ln2) < 0 || !mem_arg(mox_arg(st, 3), &m) || !is_int(ix) || !is_int(len) ||
        int_of(len) < 0)
        return syntax(st, self);
    if (int_of(ln2) >= 4) {
        // The value is clamped before it is narrowed for %u. Without that, 4294967297 would be
        // printed as 1, which contradicts the message.
        mox_report_count(st, "ln2 entry size byte length must be less than 4 - but is %u\n",
                         static_cast<unsigned>(int_of(ln2) > UINT32_MAX ? UINT32_MAX : int_of(ln2)));
        return &mox_null;
    }
    int64_t n = int_of(len);
    // The whole range must be readable, otherwise nothing is printed; a dump is never cut down to
    // the part that exists.
    if (n == 0 || !m->read || length_of(m, int_of(ix), 0, MOX_MEM_R) < n)
        return &mox_null;
    if (n > kMaxBuffer) {
        mox_report_count(st, "can't allocate a buffer of size %lld\n", static_cast<long long>(n));
        return &mox_null;
    }
    // The nothrow form turns a failed allocation into a null result instead of an exception, and
    // unique_ptr frees the buffer on every return. All bytes are read before the first line is
    // printed, so a failed read leaves no partial dump.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[static_cast<size_t>(n)]);
    if (!buf || !m->read(m, int_of(ix), buf.get(), static_cast<size_t>(n)))
        return &mox_null;
    int shift = static_cast<int>(int_of(ln2));
    fflush(stdout);
    // The printer counts items, not bytes, so the length is shifted down and leftover bytes are
    // not shown: 10 bytes with ln2 2 print as 10 >> 2 = 2 items, or 8 bytes. Divisor 1 keeps the
    // addresses in bytes.
    mox_hexdump(buf.get(), int_of(ix), n >> shift, shift, "%08X: ", 1, chars != mox_false_value);
    return &mox_null;
}

// ---------------------------------------------------------------------------------------
// Dump lines

void print_address(const char *format, int64_t index, int64_t divisor)
{
    // Turns a byte index into larger units: index 32 with divisor 4 prints as 8. A divisor of zero
    // or less leaves the index as it is, which also avoids dividing by zero.
    int64_t a = divisor > 0 ? index / divisor : index;
    // A format with a long conversion takes 64 bits; the usual "%08X: " takes 32.
    if (strstr(format, "l"))
        printf(format, static_cast<unsigned long long>(a));
    else
        printf(format, static_cast<unsigned>(a));
}

// Assembles the item with its lowest byte first, whatever the host's byte order or the alignment
// of b: bytes 34 12 give 1234 in hex. Size may be at most 8, and each byte is widened before the
// shift, since shifting an int by 32 or more is undefined.
uint64_t item_at(const unsigned char *b, int size)
{
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v |= uint64_t{b[i]} << (8 * i);
    return v;
}

// The items [first, first + count) of one line (at most a line's worth), blank places
// after them, and with `chars` the character column of the line's 16 byte places.
void print_items(const unsigned char *bytes, int64_t first, int64_t count, int size, bool chars)
{
    int per_line = 16 / size;
    // Each place takes 2 * size digits and a space, filled or blank, so the character column
    // starts at the same position on a short last line as on a full one.
    for (int64_t i = 0; i < per_line; ++i) {
        if (i < count)
            printf("%0*llx ", 2 * size, static_cast<unsigned long long>(item_at(bytes + (first + i) * size, size)));
        else
            printf("%*s ", 2 * size, "");
    }
    if (!chars)
        return;
    fputs("   ", stdout);
    // Characters follow memory order while the hex items show their highest byte first: the bytes
    // "AB" as one 2-byte item appear as 4241 and then AB. No newline is written here, because the
    // diff puts two such blocks on one line.
    int64_t nbytes = count * size;
    for (int64_t i = 0; i < 16; ++i) {
        if (i < nbytes) {
            unsigned char c = bytes[first * size + i];
            putchar(isprint(c) ? c : '.');
        } else {
            putchar(' ');
        }
    }
}

}  // namespace

// data points at the first byte to print; start only sets the address shown for it and is never
// used to index data. The count is in items of 1 << ln2 bytes.
extern "C" void mox_hexdump(const void *data, int64_t start, int64_t items, int ln2, const char *addr_format,
                            int64_t divisor, bool with_chars)
{
    // Limiting ln2 to 0..3 keeps the item size at 1 to 8 bytes, which item_at and the 16-byte line
    // layout rely on.
    if (!data || items <= 0 || ln2 < 0 || ln2 > 3)
        return;
    const auto *bytes = static_cast<const unsigned char *>(data);
    int size = 1 << ln2;
    int64_t per_line = 16 / size;
    for (int64_t first = 0; first < items; first += per_line) {
        // The last line takes what is left: 20 one-byte items give lines of 16 and 4, at start and
        // start + 16.
        int64_t count = items - first < per_line ? items - first : per_line;
        print_address(addr_format ? addr_format : "%08X: ", start + first * size, divisor);
        print_items(bytes, first, count, size, with_chars);
        putchar('\n');
    }
}

// Prints only the items that differ, data on the left and ref on the right, and returns how many
// there were. Equal blocks and refused arguments both return 0.
extern "C" int64_t mox_hexdump_diff(const void *data, const void *ref, int64_t start, int64_t items, int ln2,
                                    const char *addr_format, int64_t divisor, bool with_chars)
{
    if (!data || !ref || items <= 0 || ln2 < 0 || ln2 > 3)
        return 0;
    const auto *a = static_cast<const unsigned char *>(data);
    const auto *b = static_cast<const unsigned char *>(ref);
    int size = 1 << ln2;
    int64_t per_line = 16 / size, printed = 0;
    // Whole items are compared, so one changed byte prints and counts its entire item.
    auto differs = [&](int64_t i) { return memcmp(a + i * size, b + i * size, static_cast<size_t>(size)) != 0; };
    for (int64_t i = 0; i < items;) {
        if (!differs(i)) {
            ++i;
            continue;
        }
        // Finds the run [i, end) of neighbouring differing items. The bound is tested before
        // differs, which would otherwise read past both blocks.
        int64_t end = i;
        while (end < items && differs(end))
            ++end;
        // Lines begin at the run's first item, not at a multiple of 16. If only bytes 3 to 5
        // differ, one line is printed at start + 3 and the result is 3.
        for (int64_t first = i; first < end; first += per_line) {
            int64_t count = end - first < per_line ? end - first : per_line;
            print_address(addr_format ? addr_format : "%08X: ", start + first * size, divisor);
            print_items(a, first, count, size, with_chars);
            fputs(" | ", stdout);
            print_items(b, first, count, size, with_chars);
            putchar('\n');
            printed += count;
        }
        i = end;
    }
    return printed;
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::m_write = ::m_write;
// The leading :: is required: inside this initializer a plain m_read would find the mox::body
// constant being defined, not the function above.
const mox_fn_cb mox::body::m_read = ::m_read;
const mox_fn_cb mox::body::m_get = ::m_get;
const mox_fn_cb mox::body::m_len_can = ::m_len_can;
const mox_fn_cb mox::body::m_len_cant = ::m_len_cant;
const mox_fn_cb mox::body::m_base_can = ::m_base_can;
const mox_fn_cb mox::body::m_base_cant = ::m_base_cant;
const mox_fn_cb mox::body::m_bin = ::m_bin;
const mox_fn_cb mox::body::m_rebase = ::m_rebase;
const mox_fn_cb mox::body::m_dump = ::m_dump;

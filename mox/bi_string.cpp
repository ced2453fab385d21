// bi_string.cpp - the string built-ins of the root: cutting strings into vectors (split,
// chop, chopn, binsplit), joining vectors into strings (join, joinchr), converting between
// bytes, characters and ints, changing case, collating, and the printed form (str).
// Pieces are slices of the argument string, never copies; character functions use the
// multibyte encoding of the process locale, and an invalid byte never stops a count.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <string>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr int kTemplateDepth = 32;  // nesting of record templates (a template may hold itself)
constexpr int kJoinDepth = 64;      // nesting of vectors that join flattens

bool push(mox_dir_t *vec, int64_t &i, mox_value_t *v)
{
    if (!v || !mox_dir_set_index(vec, static_cast<int>(i), v))
        return false;
    ++i;
    return true;
}

// ---------------------------------------------------------------------------------------
// split

mox_value_t *b_split(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *delim = mox_arg(st, 1), *str = mox_arg(st, 2);
    const char *t, *d = nullptr;
    size_t n, dn = 0;
    if (!str_arg(str, &t, &n) || !(is_nul(delim) || str_arg(delim, &d, &dn)))
        return syntax(st, self);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    Pin pin(st, &vec->hdr);
    int64_t k = 0;
    if (n == 0)
        return &vec->hdr;
    if (is_nul(delim)) {
        for (size_t i = 0; i < n; ++i) {
            poll_signals(st);
            if (!push(vec, k, mox_string_new_sub(str, i, 1)))
                break;
        }
    } else if (dn == 0) {
        mblen(nullptr, 0);
        for (size_t i = 0; i < n;) {
            poll_signals(st);
            int len = t[i] ? mblen(t + i, n - i) : 1;
            mox_value_t *piece;
            if (len <= 0) {
                mblen(nullptr, 0);
                piece = &mox_null;
                len = 1;
            } else {
                piece = mox_string_new_sub(str, i, static_cast<size_t>(len));
            }
            if (!push(vec, k, piece))
                break;
            i += static_cast<size_t>(len);
        }
    } else if (d[0] == '\0') {
        for (size_t i = 0; i < n;) {
            poll_signals(st);
            const void *z = memchr(t + i, '\0', n - i);
            size_t end = z ? static_cast<size_t>(static_cast<const char *>(z) - t) : n;
            if (!push(vec, k, mox_string_new_sub(str, i, end - i)))
                break;
            i = end + 1;
        }
    } else {
        size_t i = 0;
        for (;;) {
            poll_signals(st);
            const void *hit = n - i >= dn ? memmem(t + i, n - i, d, dn) : nullptr;
            size_t end = hit ? static_cast<size_t>(static_cast<const char *>(hit) - t) : n;
            if (!push(vec, k, mox_string_new_sub(str, i, end - i)))
                break;
            if (!hit)
                break;
            i = end + dn;
        }
    }
    return &vec->hdr;
}

// ---------------------------------------------------------------------------------------
// join, joinchr

struct Joiner {
    mox_state_t *st;
    bool chars;
    const char *delim;
    size_t delim_len;
    int64_t delim_code;
    bool delim_int;
    bool first = true;
    bool stopped = false;
    int depth = 0;
    std::string out;

    // One int as a byte (join) or as the encoding of a character (joinchr).
    bool put_code(int64_t code)
    {
        if (!chars) {
            out.push_back(static_cast<char>(code & 0xff));
            return true;
        }
        char buf[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
        if (code < 0 || code > WCHAR_MAX)
            return false;
        int len = wctomb(buf, static_cast<wchar_t>(code));
        if (len < 0) {
            wctomb(nullptr, 0);
            return false;
        }
        out.append(buf, static_cast<size_t>(len));
        return true;
    }

    bool put_delim()
    {
        if (first) {
            first = false;
            return true;
        }
        if (delim)
            out.append(delim, delim_len);
        else if (delim_int)
            return put_code(delim_code);
        return true;
    }

    static int visit(mox_dir_t *, mox_value_t *, mox_value_t *value, void *user)
    {
        auto *j = static_cast<Joiner *>(user);
        poll_signals(j->st);
        return j->element(value) ? 0 : 1;
    }

    bool walk(mox_dir_t *d)
    {
        if (!d || !d->forall)
            return true;
        if (depth >= kJoinDepth)
            return true;  // deeper nesting (a vector inside itself) writes nothing more
        ++depth;
        int r = d->forall(d, visit, this);
        --depth;
        return r == 0;
    }

    bool element(mox_value_t *v)
    {
        const char *t;
        size_t n;
        if (str_arg(v, &t, &n)) {
            if (!put_delim()) {
                stopped = true;
                return false;
            }
            out.append(t, n);
            return true;
        }
        if (is_int(v)) {
            if (!put_delim() || !put_code(int_of(v))) {
                stopped = true;
                return false;
            }
            return true;
        }
        mox_dir_t *d = nullptr;
        if (is_dir(v) && mox_env_of(v, &d))
            return walk(d);
        return true;
    }
};

mox_value_t *join_common(mox_value_t *self, mox_state_t *st, bool chars)
{
    mox_value_t *delim = mox_arg(st, 1), *vec = mox_arg(st, 2);
    Joiner j{st, chars, nullptr, 0, 0, false};
    if (is_int(delim)) {
        j.delim_int = true;
        j.delim_code = int_of(delim);
    } else if (!is_nul(delim) && !str_arg(delim, &j.delim, &j.delim_len)) {
        return syntax(st, self);
    }
    mox_dir_t *d = nullptr;
    if (!env_arg(vec, &d))
        return syntax(st, self);
    wctomb(nullptr, 0);
    j.walk(d);
    return mox_or_null(mox_string_new(j.out.data(), j.out.size()));
}

mox_value_t *b_join(mox_value_t *self, mox_state_t *st) { return join_common(self, st, false); }
mox_value_t *b_joinchr(mox_value_t *self, mox_state_t *st) { return join_common(self, st, true); }

// ---------------------------------------------------------------------------------------
// chop, chopn

// Cuts `stride` bytes off the window [lo, hi): from the front when positive, from the
// back when negative. A stride of 0 (or one longer than the window) takes all of it.
mox_value_t *cut(mox_value_t *str, size_t &lo, size_t &hi, int64_t stride)
{
    size_t avail = hi - lo;
    uint64_t want = stride < 0 ? (stride == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-stride))
                               : static_cast<uint64_t>(stride);
    size_t take = want == 0 || want > avail ? avail : static_cast<size_t>(want);
    size_t at;
    if (stride < 0) {
        hi -= take;
        at = hi;
    } else {
        at = lo;
        lo += take;
    }
    return mox_string_new_sub(str, at, take);
}

struct Chopper {
    mox_state_t *st;
    mox_value_t *self;
    mox_value_t *str;
    size_t lo, hi;
    bool failed = false;

    struct Field {
        Chopper *c;
        mox_dir_t *record;
        int depth;
    };

    static int visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
    {
        auto *f = static_cast<Field *>(user);
        Chopper *c = f->c;
        mox_value_t *piece = &mox_null;
        if (is_int(value)) {
            piece = cut(c->str, c->lo, c->hi, int_of(value));
        } else if (is_dir(value)) {
            mox_dir_t *sub = nullptr;
            mox_env_of(value, &sub);
            piece = c->record_of(sub, f->depth + 1);
        }
        if (c->failed || !piece || !mox_dir_set_value(f->record, key, piece)) {
            c->failed = true;
            return 1;
        }
        return 0;
    }

    static int first_key(mox_dir_t *, mox_value_t *key, mox_value_t *, void *user)
    {
        *static_cast<bool *>(user) = is_int(key);
        return 1;
    }

    mox_value_t *record_of(mox_dir_t *tmpl, int depth)
    {
        if (depth > kTemplateDepth) {
            mox_report_count(st, "record template nested more than %d deep\n", kTemplateDepth);
            failed = true;
            return nullptr;
        }
        bool ints = false;
        if (tmpl && tmpl->forall)
            tmpl->forall(tmpl, first_key, &ints);
        mox_dir_t *rec = ints ? mox_vector_new() : mox_dir_new();
        if (!rec)
            return nullptr;
        Field f{this, rec, depth};
        if (tmpl && tmpl->forall)
            tmpl->forall(tmpl, visit, &f);
        return failed ? nullptr : &rec->hdr;
    }
};

mox_value_t *chop_common(mox_value_t *self, mox_state_t *st, bool counted, int64_t count, mox_value_t *stride,
                         mox_value_t *str)
{
    const char *t;
    size_t n;
    if (!str_arg(str, &t, &n) || !(is_int(stride) || is_dir(stride)))
        return syntax(st, self);
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return &mox_null;
    Pin pin(st, &vec->hdr);
    int64_t k = 0;
    size_t lo = 0, hi = n;
    if (is_dir(stride)) {
        Chopper c{st, self, str, 0, n};
        while (c.lo < c.hi && (!counted || count < 0 || k < count)) {
            poll_signals(st);
            size_t before = c.hi - c.lo;
            mox_value_t *rec = c.record_of(as_dir(stride), 0);
            if (!rec || !push(vec, k, rec))
                break;
            if (c.hi - c.lo == before)
                break;  // a template that takes nothing would cut for ever
        }
        return &vec->hdr;
    }
    int64_t s = int_of(stride);
    if (counted && count == 0)
        return push(vec, k, str) ? &vec->hdr : &mox_null;
    bool limited = counted && count > 0;
    while (lo < hi && (!limited || k < count)) {
        poll_signals(st);
        if (!push(vec, k, cut(str, lo, hi, s)))
            return &vec->hdr;
    }
    if (limited)
        push(vec, k, mox_string_new_sub(str, lo, hi - lo));
    return &vec->hdr;
}

mox_value_t *b_chop(mox_value_t *self, mox_state_t *st)
{
    return chop_common(self, st, false, 0, mox_arg(st, 1), mox_arg(st, 2));
}

mox_value_t *b_chopn(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *n = mox_arg(st, 1);
    if (!is_int(n))
        return syntax(st, self);
    return chop_common(self, st, true, int_of(n), mox_arg(st, 2), mox_arg(st, 3));
}

// ---------------------------------------------------------------------------------------
// binsplit: a read-only vector view over the string's bytes, decoded on access.

bool string_reader(void *data, int64_t offset, void *dst, size_t len)
{
    const char *t;
    size_t n;
    if (offset < 0 || !mox_string_text(static_cast<mox_value_t *>(data), &t, &n))
        return false;
    uint64_t off = static_cast<uint64_t>(offset);
    if (off > n || len > n - off)
        return false;
    memcpy(dst, t + off, len);
    return true;
}

template <bool LE, bool SIGNED>
mox_value_t *decode(const void *bytes, size_t stride)
{
    const auto *b = static_cast<const unsigned char *>(bytes);
    uint64_t v = 0;
    for (size_t i = 0; i < stride; ++i)
        v |= uint64_t{LE ? b[i] : b[stride - 1 - i]} << (8 * i);
    if (SIGNED && stride < 8 && (v >> (8 * stride - 1)) & 1)
        v |= ~uint64_t{0} << (8 * stride);
    return mox_int_new(static_cast<int64_t>(v));
}

mox_value_t *b_binsplit(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *le = mox_arg(st, 1), *sgn = mox_arg(st, 2), *size = mox_arg(st, 3), *str = mox_arg(st, 4);
    if (!mox_is_bool(le) || !mox_is_bool(sgn))
        return syntax(st, self);
    const char *t;
    size_t n;
    if (!is_int(size) || !str_arg(str, &t, &n))
        return syntax(st, self);
    int64_t w = int_of(size);
    if (w != 1 && w != 2 && w != 4) {
        // The size as given: a wide one is not shown as its low bits.
        mox_report_count(st, "%s-endian %lld-byte integers not available for casting\n", le == mox_true ? "little" : "big",
                          static_cast<long long>(w));
        return &mox_null;
    }
    mox_elem_reader_fn elem = le == mox_true ? (sgn == mox_true ? decode<true, true> : decode<true, false>)
                                             : (sgn == mox_true ? decode<false, true> : decode<false, false>);
    int64_t end = static_cast<int64_t>(n - n % static_cast<size_t>(w));
    mox_dir_t *d = mox_memarray_new(string_reader, str, 0, end, w, elem);
    if (!d)
        return &mox_null;
    memarray_hold(d, str);
    return &d->hdr;
}

// ---------------------------------------------------------------------------------------
// Bytes, characters and case

mox_value_t *b_octet(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!is_int(v) || int_of(v) < -128 || int_of(v) > 255)
        return syntax(st, self);
    char c = static_cast<char>(int_of(v) & 0xff);
    return mox_or_null(mox_string_new(&c, 1));
}

mox_value_t *b_chr(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    char buf[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    if (!is_int(v) || int_of(v) < 0 || int_of(v) > WCHAR_MAX)
        return syntax(st, self);
    wctomb(nullptr, 0);
    int len = wctomb(buf, static_cast<wchar_t>(int_of(v)));
    if (len < 0 || len > 16)
        return syntax(st, self);
    return mox_or_null(mox_string_new(buf, static_cast<size_t>(len)));
}

mox_value_t *b_octetcode(mox_value_t *self, mox_state_t *st)
{
    const char *t;
    size_t n;
    if (!str_arg(mox_arg(st, 1), &t, &n) || n == 0)
        return syntax(st, self);
    return mox_or_null(mox_int_new(static_cast<unsigned char>(t[0])));
}

mox_value_t *b_chrcode(mox_value_t *self, mox_state_t *st)
{
    const char *t;
    size_t n;
    if (!str_arg(mox_arg(st, 1), &t, &n) || n == 0 || t[0] == '\0')
        return syntax(st, self);
    wchar_t wc;
    mbtowc(nullptr, nullptr, 0);
    int len = mbtowc(&wc, t, n);
    if (len <= 0) {
        mbtowc(nullptr, nullptr, 0);
        return mox_small_int(0);
    }
    return mox_or_null(mox_int_new(static_cast<int64_t>(wc)));
}

mox_value_t *b_strlen(mox_value_t *self, mox_state_t *st)
{
    const char *t;
    size_t n;
    if (!str_arg(mox_arg(st, 1), &t, &n))
        return syntax(st, self);
    int64_t count = 0;
    mblen(nullptr, 0);
    for (size_t i = 0; i < n;) {
        if (t[i] == '\0') {
            ++i;
            continue;
        }
        int len = mblen(t + i, n - i);
        if (len <= 0) {
            mblen(nullptr, 0);
            len = 1;
        }
        ++count;
        i += static_cast<size_t>(len);
    }
    return mox_or_null(mox_int_new(count));
}

mox_value_t *case_common(mox_value_t *self, mox_state_t *st, bool upper)
{
    const char *t;
    size_t n;
    if (!str_arg(mox_arg(st, 1), &t, &n))
        return syntax(st, self);
    std::string out;
    out.reserve(n);
    mbtowc(nullptr, nullptr, 0);
    wctomb(nullptr, 0);
    char buf[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    for (size_t i = 0; i < n;) {
        if (t[i] == '\0') {
            out.push_back('\0');
            ++i;
            continue;
        }
        wchar_t wc;
        int len = mbtowc(&wc, t + i, n - i);
        if (len <= 0)
            break;  // an invalid byte ends the conversion
        wint_t m = upper ? towupper(static_cast<wint_t>(wc)) : towlower(static_cast<wint_t>(wc));
        int olen = wctomb(buf, static_cast<wchar_t>(m));
        if (olen < 0)
            break;
        out.append(buf, static_cast<size_t>(olen));
        i += static_cast<size_t>(len);
    }
    return mox_or_null(mox_string_new(out.data(), out.size()));
}

mox_value_t *b_toupper(mox_value_t *self, mox_state_t *st) { return case_common(self, st, true); }
mox_value_t *b_tolower(mox_value_t *self, mox_state_t *st) { return case_common(self, st, false); }

mox_value_t *b_collate(mox_value_t *self, mox_state_t *st)
{
    const char *a, *b;
    size_t an, bn;
    if (!str_arg(mox_arg(st, 1), &a, &an) || !str_arg(mox_arg(st, 2), &b, &bn))
        return syntax(st, self);
    std::string sa(a, strnlen(a, an)), sb(b, strnlen(b, bn));
    return mox_or_null(mox_int_new(strcoll(sa.c_str(), sb.c_str())));
}

mox_value_t *b_str_d(mox_state_t *st, mox_value_t *self, mox_value_t *v, mox_value_t *)
{
    if (!v)
        return syntax(st, self);
    if (mox_value_t *s = int_printed_string(v))
        return s;
    std::string s = printed(st, v);
    return mox_or_null(mox_string_new(s.data(), s.size()));
}

mox_value_t *b_str(mox_value_t *self, mox_state_t *st) { return b_str_d(st, self, mox_arg(st, 1), nullptr); }

}  // namespace

// The entry points the catalogue registers.
const mox_fn_cb mox::body::b_str = ::b_str;
const mox_fn_direct_cb mox::body::b_str_d = ::b_str_d;
const mox_fn_cb mox::body::b_collate = ::b_collate;
const mox_fn_cb mox::body::b_toupper = ::b_toupper;
const mox_fn_cb mox::body::b_tolower = ::b_tolower;
const mox_fn_cb mox::body::b_strlen = ::b_strlen;
const mox_fn_cb mox::body::b_octet = ::b_octet;
const mox_fn_cb mox::body::b_chr = ::b_chr;
const mox_fn_cb mox::body::b_octetcode = ::b_octetcode;
const mox_fn_cb mox::body::b_chrcode = ::b_chrcode;
const mox_fn_cb mox::body::b_split = ::b_split;
const mox_fn_cb mox::body::b_binsplit = ::b_binsplit;
const mox_fn_cb mox::body::b_chop = ::b_chop;
const mox_fn_cb mox::body::b_chopn = ::b_chopn;
const mox_fn_cb mox::body::b_join = ::b_join;
const mox_fn_cb mox::body::b_joinchr = ::b_joinchr;

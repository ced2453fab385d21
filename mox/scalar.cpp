// scalar.cpp - the kinds that hold no other values, or only text: int, ip, mac, the four
// string kinds and code; their literal readers and printers, the quoted writer, the text
// scanners every reader of the interpreter is built from, and the bodies of the format
// conversions. Every scanner stays inside its text and its output buffer.
#include "mox/mox_internal.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <string>

using namespace mox;

mox_type_t mox::type_string_heap, mox::type_string_static, mox::type_string_slice, mox::type_code_kept;

namespace {

struct Slice {
    mox_value_t hdr;
    mox_text_fn text_fn;
    mox_trim_fn trim_fn;
    mox_value_t *base;
    size_t length;
    size_t offset;
};

mox_string_t g_empty_string;
int64_t g_print_mask = -1;

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_name_char(int c)
{
    // ASCII by a range test; other bytes as the locale classifies them.
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return isalnum(c) != 0;
}
int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
int digit_in(int c, int base)
{
    int d = hex_digit(c);
    return d >= 0 && d < base ? d : -1;
}

}  // namespace

mox_value_t *const mox_empty_string = &g_empty_string.hdr;

// ---------------------------------------------------------------------------------------
// Integers

// "0x%lx" or "%ld" of n, written from the end of buf without printf; the first character.
static char *int_digits(int64_t n, char (&buf)[24])
{
    uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    char *p = buf + sizeof buf;
    if (mag & ~static_cast<uint64_t>(g_print_mask)) {
        uint64_t u = static_cast<uint64_t>(n);
        do {
            *--p = "0123456789abcdef"[u & 15];
            u >>= 4;
        } while (u);
        *--p = 'x';
        *--p = '0';
    } else {
        do {
            *--p = static_cast<char>('0' + mag % 10);
            mag /= 10;
        } while (mag);
        if (n < 0)
            *--p = '-';
    }
    return p;
}

static int print_int(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_int))
        return 0;
    char buf[24];
    char *p = int_digits(reinterpret_cast<mox_int_t *>(v)->value, buf);
    return static_cast<int>(mox_sink_write(s, p, static_cast<size_t>(buf + sizeof buf - p)));
}

mox_value_t *mox::int_printed_string(mox_value_t *v)
{
    if (!v || v->type != &mox_type_int || mox_type_int.print_fn != print_int)
        return nullptr;
    char buf[24];
    char *p = int_digits(reinterpret_cast<mox_int_t *>(v)->value, buf);
    return mox_string_new(p, static_cast<size_t>(buf + sizeof buf - p));
}

static int compare_int(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    int64_t x = reinterpret_cast<mox_int_t *>(a)->value, y = reinterpret_cast<mox_int_t *>(b)->value;
    return (x > y) - (x < y);
}

extern "C" int64_t mox_int_print_mask(void) { return g_print_mask; }
extern "C" int64_t mox_int_set_print_mask(int64_t mask)
{
    int64_t old = g_print_mask;
    g_print_mask = mask;
    return old;
}

extern "C" mox_value_t *mox_int_new(int64_t n)
{
    auto *v = alloc<mox_int_t>(&mox_type_int);
    if (v)
        v->value = n;
    return v ? &v->hdr : nullptr;
}

extern "C" int64_t mox_int_value(mox_value_t *v)
{
    if (!mox_type_check(v, &mox_type_int))
        return 0;
    return reinterpret_cast<mox_int_t *>(v)->value;
}

// Ints are shared (static small ints, values copied between variables), so a variable
// gets a new int rather than having the one it holds changed under every other holder.
extern "C" void mox_int_set(mox_value_t **var, int64_t n)
{
    if (var)
        *var = mox_int_new(n);
}

bool mox::read_magnitude(const char **cursor, int base, uint64_t limit, uint64_t *out)
{
    const char *p = *cursor;
    uint64_t v = 0;
    int d = digit_in(static_cast<unsigned char>(*p), base);
    if (d < 0)
        return false;
    for (; (d = digit_in(static_cast<unsigned char>(*p), base)) >= 0; ++p) {
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *cursor = p;
    *out = v;
    return true;
}

static void skip_space(const char **p)
{
    while (is_space(static_cast<unsigned char>(**p)))
        ++*p;
}

// The scanf-style readers: white space, an optional sign, digits.
static bool scan_signed(const char **cursor, int base, int64_t *out)
{
    if (!cursor || !*cursor)
        return false;
    const char *p = *cursor;
    skip_space(&p);
    bool neg = false;
    if (*p == '-' || *p == '+')
        neg = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(static_cast<unsigned char>(p[2])) >= 0)
        p += 2;
    uint64_t limit = base == 10 ? (neg ? UINT64_C(1) << 63 : INT64_MAX) : UINT64_MAX;
    uint64_t mag;
    if (!read_magnitude(&p, base, limit, &mag))
        return false;
    if (out)
        *out = static_cast<int64_t>(neg ? 0 - mag : mag);
    *cursor = p;
    return true;
}

extern "C" bool mox_scan_decimal(const char **c, int64_t *out) { return scan_signed(c, 10, out); }
extern "C" bool mox_scan_hex(const char **c, int64_t *out) { return scan_signed(c, 16, out); }
extern "C" bool mox_scan_octal(const char **c, int64_t *out) { return scan_signed(c, 8, out); }

extern "C" bool mox_scan_int(const char **cursor, int64_t *out)
{
    if (!cursor || !*cursor)
        return false;
    const char *p = *cursor;
    skip_space(&p);
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
        skip_space(&p);
    }
    uint64_t mag;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (!read_magnitude(&p, 16, UINT64_MAX, &mag))
            return false;
    } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
        p += 2;
        if (!read_magnitude(&p, 8, UINT64_MAX, &mag))
            return false;
    } else {
        bool inner_neg = false;
        if (!neg && (*p == '+' || *p == '-'))
            inner_neg = *p++ == '-';
        bool n = neg || inner_neg;
        if (!read_magnitude(&p, 10, n ? UINT64_C(1) << 63 : INT64_MAX, &mag))
            return false;
        neg = n;
    }
    if (out)
        *out = static_cast<int64_t>(neg ? 0 - mag : mag);
    *cursor = p;
    return true;
}

extern "C" bool mox_scan_hexdigits(const char **cursor, unsigned n, int64_t *out)
{
    if (!cursor || !*cursor)
        return false;
    const char *p = *cursor;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        int d = hex_digit(static_cast<unsigned char>(p[i]));
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *cursor = p + n;
    if (out)
        *out = static_cast<int64_t>(v);
    return true;
}

extern "C" mox_value_t *mox_int_parse(const char **cursor)
{
    int64_t n;
    if (!mox_scan_int(cursor, &n))
        return &mox_null;
    return mox_or_null(mox_int_new(n));
}

// ---------------------------------------------------------------------------------------
// ip and mac

static int print_ip(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_ip))
        return 0;
    const uint8_t *b = reinterpret_cast<mox_ip_t *>(v)->bytes;
    return mox_sink_printf(s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

static int compare_ip(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    return memcmp(reinterpret_cast<mox_ip_t *>(a)->bytes, reinterpret_cast<mox_ip_t *>(b)->bytes, 4);
}

extern "C" mox_value_t *mox_ip_from_bytes(const uint8_t bytes[4])
{
    auto *v = alloc<mox_ip_t>(&mox_type_ip);
    if (!v)
        return nullptr;
    memcpy(v->bytes, bytes, 4);
    return &v->hdr;
}

extern "C" mox_value_t *mox_ip_new(int b0, int b1, int b2, int b3)
{
    uint8_t b[4] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2),
                    static_cast<uint8_t>(b3)};
    return mox_ip_from_bytes(b);
}

extern "C" bool mox_ip_value(mox_value_t *v, uint32_t *out)
{
    if (!mox_type_check(v, &mox_type_ip))
        return false;
    if (out)
        memcpy(out, reinterpret_cast<mox_ip_t *>(v)->bytes, 4);
    return true;
}

extern "C" void mox_ip_fprint(FILE *f, const uint8_t b[4])
{
    fprintf(f, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

extern "C" bool mox_scan_ip(const char **cursor, uint32_t *out)
{
    if (!cursor || !*cursor)
        return false;
    const char *p = *cursor;
    skip_space(&p);
    uint8_t b[4];
    if (isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+') {
        for (int i = 0; i < 4; ++i) {
            int64_t n;
            if (i > 0 && *p++ != '.')
                return false;
            if (!mox_scan_decimal(&p, &n))
                return false;
            b[i] = static_cast<uint8_t>(n);
        }
    } else {
        char host[128];
        size_t n = 0;
        while (*p && !is_space(static_cast<unsigned char>(*p)) && *p != ':' && *p != '@' && *p != '/') {
            if (n >= sizeof host - 1)
                return false;
            host[n++] = *p++;
        }
        if (n == 0)
            return false;
        host[n] = '\0';
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res)
            return false;
        bool ok = false;
        if (res->ai_family == AF_INET && res->ai_addrlen >= sizeof(sockaddr_in)) {
            auto *sin = reinterpret_cast<sockaddr_in *>(res->ai_addr);
            memcpy(b, &sin->sin_addr, 4);
            ok = true;
        }
        freeaddrinfo(res);
        if (!ok)
            return false;
    }
    if (out)
        memcpy(out, b, 4);
    *cursor = p;
    return true;
}

extern "C" mox_value_t *mox_ip_parse(const char **cursor)
{
    uint32_t a;
    if (!mox_scan_ip(cursor, &a))
        return &mox_null;
    return mox_or_null(mox_ip_from_bytes(reinterpret_cast<uint8_t *>(&a)));
}

static int print_mac(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_mac))
        return 0;
    const uint8_t *b = reinterpret_cast<mox_mac_t *>(v)->bytes;
    return mox_sink_printf(s, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

static int compare_mac(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    return memcmp(reinterpret_cast<mox_mac_t *>(a)->bytes, reinterpret_cast<mox_mac_t *>(b)->bytes, 6);
}

extern "C" mox_value_t *mox_mac_from_bytes(const uint8_t bytes[6])
{
    auto *v = alloc<mox_mac_t>(&mox_type_mac);
    if (!v)
        return nullptr;
    memcpy(v->bytes, bytes, 6);
    return &v->hdr;
}

extern "C" mox_value_t *mox_mac_new(int b0, int b1, int b2, int b3, int b4, int b5)
{
    uint8_t b[6] = {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2),
                    static_cast<uint8_t>(b3), static_cast<uint8_t>(b4), static_cast<uint8_t>(b5)};
    return mox_mac_from_bytes(b);
}

extern "C" bool mox_mac_value(mox_value_t *v, uint8_t out[6])
{
    if (!mox_type_check(v, &mox_type_mac))
        return false;
    if (out)
        memcpy(out, reinterpret_cast<mox_mac_t *>(v)->bytes, 6);
    return true;
}

extern "C" void mox_mac_fprint(FILE *f, const uint8_t b[6])
{
    fprintf(f, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

extern "C" bool mox_scan_mac(const char **cursor, uint8_t out[6])
{
    if (!cursor || !*cursor)
        return false;
    const char *p = *cursor;
    uint8_t b[6];
    for (int i = 0; i < 6; ++i) {
        int64_t n;
        if (i > 0 && *p++ != ':')
            return false;
        if (!mox_scan_hex(&p, &n))
            return false;
        b[i] = static_cast<uint8_t>(n);
    }
    if (out)
        memcpy(out, b, 6);
    *cursor = p;
    return true;
}

extern "C" mox_value_t *mox_mac_parse(const char **cursor)
{
    uint8_t b[6];
    if (!mox_scan_mac(cursor, b))
        return &mox_null;
    return mox_or_null(mox_mac_from_bytes(b));
}

// ---------------------------------------------------------------------------------------
// Strings

static bool text_plain(mox_value_t *v, const char **text, size_t *len)
{
    auto *s = reinterpret_cast<mox_string_t *>(v);
    *text = s->text;
    *len = s->length;
    return true;
}

static bool text_slice(mox_value_t *v, const char **text, size_t *len)
{
    auto *s = reinterpret_cast<Slice *>(v);
    const char *bt;
    size_t bl;
    if (!text_of(s->base, &bt, &bl))
        return false;
    if (s->offset > bl) {
        *text = bt + bl;
        *len = 0;
        return true;
    }
    *text = bt + s->offset;
    *len = s->length < bl - s->offset ? s->length : bl - s->offset;
    return true;
}

static bool trim_slice(mox_value_t *v, size_t skip, size_t len)
{
    auto *s = reinterpret_cast<Slice *>(v);
    if (skip > s->length) {
        s->offset += s->length;
        s->length = 0;
        return false;
    }
    s->offset += skip;
    s->length = s->length - skip >= len ? len : 0;
    return true;
}

static void mark_slice(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<Slice *>(v)->base, epoch);
}

bool mox::string_owns_bytes(mox_value_t *v)
{
    for (int depth = 0; v && depth < 64; ++depth) {
        if (v->type == &type_string_heap)
            return true;
        if (v->type != &type_string_slice)
            return false;
        v = reinterpret_cast<Slice *>(v)->base;
    }
    return false;
}

bool mox::text_of(mox_value_t *v, const char **text, size_t *len)
{
    *text = "";
    *len = 0;
    if (!mox_is_type(v, &mox_type_string))
        return false;
    auto *s = reinterpret_cast<mox_string_t *>(v);
    if (!s->text_fn)
        return false;
    if (!s->text_fn(v, text, len) || !*text) {
        *text = "";
        *len = 0;
        return false;
    }
    return true;
}

extern "C" bool mox_string_text(mox_value_t *v, const char **text, size_t *len)
{
    const char *t = nullptr;
    size_t n = 0;
    if (text)
        *text = nullptr;
    if (len)
        *len = 0;
    if (!mox_type_check(v, &mox_type_string))
        return false;
    auto *s = reinterpret_cast<mox_string_t *>(v);
    if (!s->text_fn || !s->text_fn(v, &t, &n))
        return false;
    if (text)
        *text = t;
    if (len)
        *len = n;
    return true;
}

extern "C" const char *mox_string_ptr(mox_value_t *v)
{
    const char *t;
    size_t n;
    if (!mox_is_type(v, &mox_type_string) || !text_of(v, &t, &n))
        return nullptr;
    return t;
}

static int print_string(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t quoted)
{
    const char *t;
    size_t n;
    if (!mox_is_type(v, &mox_type_string))
        return mox_sink_write(s, "NOSTR", 5);
    text_of(v, &t, &n);
    if (!quoted)
        return static_cast<int>(mox_sink_write(s, t, n));
    int c = mox_sink_putc(s, '"');
    c += mox_write_quoted(s, t, n);
    return c + mox_sink_putc(s, '"');
}

static int compare_string(mox_value_t *a, mox_value_t *b, mox_type_t *)
{
    const char *ta, *tb;
    size_t na, nb;
    bool ha = text_of(a, &ta, &na), hb = text_of(b, &tb, &nb);
    if (!ha || !hb)
        return ha - hb;
    int c = memcmp(ta, tb, na < nb ? na : nb);
    if (c)
        return c;
    return (na > nb) - (na < nb);
}

extern "C" mox_value_t *mox_string_new_buffer(size_t len, char **buf)
{
    if (len > SIZE_MAX - sizeof(mox_string_t) - 1)
        return nullptr;
    auto *s = reinterpret_cast<mox_string_t *>(alloc_value(sizeof(mox_string_t) + len + 1, &type_string_heap));
    if (!s)
        return nullptr;
    char *text = reinterpret_cast<char *>(s + 1);
    text[len] = '\0';
    s->text_fn = text_plain;
    s->text = text;
    s->length = len;
    if (buf)
        *buf = text;
    return &s->hdr;
}

extern "C" mox_value_t *mox_string_new(const void *bytes, size_t len)
{
    if (!bytes)
        return nullptr;
    char *buf;
    mox_value_t *v = mox_string_new_buffer(len, &buf);
    if (v && len)
        memcpy(buf, bytes, len);
    return v;
}

extern "C" mox_value_t *mox_string_new_static(const char *text, size_t len)
{
    auto *s = alloc<mox_string_t>(&type_string_static);
    if (!s)
        return nullptr;
    s->text_fn = text_plain;
    s->text = text ? text : "";
    s->length = text ? len : 0;
    return &s->hdr;
}

mox_value_t *mox::static_name(const char *text, size_t len)
{
    auto *h = static_cast<HashedName *>(calloc(1, sizeof(HashedName)));
    if (!h)
        return nullptr;
    mox_value_init(&h->s, &type_string_static, 0);
    h->s.text_fn = hashed_text;
    h->s.text = text;
    h->s.length = len;
    h->hash = name_hash(text, len);
    return &h->s.hdr;
}

bool mox::hashed_text(mox_value_t *v, const char **text, size_t *len)
{
    auto *s = reinterpret_cast<mox_string_t *>(v);
    *text = s->text;
    *len = s->length;
    return true;
}

mox_value_t *mox::static_string(const char *text)
{
    auto *s = static_cast<mox_string_t *>(calloc(1, sizeof(mox_string_t)));
    if (!s)
        return nullptr;
    mox_value_init(s, &type_string_static, 0);
    s->text_fn = text_plain;
    s->text = text;
    s->length = strlen(text);
    return &s->hdr;
}

extern "C" mox_value_t *mox_string_new_wide(const wchar_t *text, int nchars)
{
    if (!text || nchars < 0)
        return nullptr;
    std::wstring w(text, static_cast<size_t>(nchars));
    size_t need = wcstombs(nullptr, w.c_str(), 0);
    if (need == static_cast<size_t>(-1)) {
        fprintf(stderr, "%s: can't read unicode (%d chars to %d multibyte string) not converted - error %d\n",
                mox_codeid(), nchars, 0, errno);
        return nullptr;
    }
    char *buf;
    mox_value_t *v = mox_string_new_buffer(need, &buf);
    if (!v)
        return nullptr;
    wcstombs(buf, w.c_str(), need + 1);
    return v;
}

extern "C" mox_value_t *mox_string_new_sub(mox_value_t *base, size_t offset, size_t len)
{
    if (!mox_is_type(base, &mox_type_string))
        return nullptr;
    if (base->type == &type_string_slice) {
        // A slice of a slice refers to the bytes' owner: chains of slices (a parse object
        // scanned token by token) would make every read walk the whole chain.
        auto *b = reinterpret_cast<Slice *>(base);
        size_t skip = offset < b->length ? offset : b->length;
        size_t room = b->length - skip;
        offset = b->offset + skip;
        len = len < room ? len : room;
        base = b->base;
    }
    auto *s = alloc<Slice>(&type_string_slice);
    if (!s)
        return nullptr;
    s->text_fn = text_slice;
    s->trim_fn = trim_slice;
    s->base = base;
    s->offset = offset;
    s->length = len;
    return &s->hdr;
}

extern "C" void mox_string_set(mox_value_t **out, const char *text)
{
    if (!out)
        return;
    *out = text ? mox_string_new(text, strlen(text)) : &mox_null;
}

extern "C" mox_value_t *mox_string_cstr(mox_value_t *v, const char **text, size_t *len)
{
    const char *t;
    size_t n;
    if (text)
        *text = nullptr;
    if (len)
        *len = 0;
    if (!mox_string_text(v, &t, &n) || !t)
        return nullptr;
    mox_value_t *out = v;
    if (n == 0) {
        t = "";
    } else if (!(v->type == &type_string_heap && t[n - 1] == '\n')) {
        // Only a heap copy is known to carry a NUL after its text; copy anything else.
        out = mox_string_new(t, n);
        if (!out)
            return nullptr;
        text_of(out, &t, &n);
    }
    if (text)
        *text = t;
    if (len)
        *len = n;
    return out;
}

extern "C" int mox_write_quoted(mox_sink_t *sink, const char *text, size_t len)
{
    int count = 0;
    char tmp[8];
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        const char *out = nullptr;
        size_t n = 0;
        static const char ctrl[] = "0......abtnvfr";
        if (c == 0 || (c >= 7 && c <= 13)) {
            tmp[0] = '\\';
            tmp[1] = ctrl[c];
            out = tmp;
            n = 2;
        } else if (c == '"' || c == '$' || c == '\'' || c == '\\') {
            tmp[0] = '\\';
            tmp[1] = static_cast<char>(c);
            out = tmp;
            n = 2;
        } else if (c < 32 || c > 126) {
            snprintf(tmp, sizeof tmp, "\\x%02x", c);
            out = tmp;
            n = 4;
        } else {
            tmp[0] = static_cast<char>(c);
            out = tmp;
            n = 1;
        }
        count += static_cast<int>(n);
        if (sink)
            mox_sink_write(sink, out, n);
    }
    return count;
}

extern "C" int mox_print_name(mox_sink_t *sink, mox_value_t *name)
{
    const char *t;
    size_t n;
    if (!text_of(name, &t, &n))
        return mox_print_value(sink, nullptr, name, 1);
    bool bare = n > 0 && (isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
    for (size_t i = 1; bare && i < n; ++i)
        bare = is_name_char(static_cast<unsigned char>(t[i]));
    if (bare)
        return static_cast<int>(mox_sink_write(sink, t, n));
    return mox_print_value(sink, nullptr, name, 1);
}

// ---------------------------------------------------------------------------------------
// Code

static int compare_minus_code(mox_value_t *, mox_value_t *, mox_type_t *) { return -1; }

static int print_code(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    const char *t;
    size_t n;
    if (!mox_is_type(v, &mox_type_code))
        return mox_sink_write(s, "NOCODE", 6);
    text_of(reinterpret_cast<mox_code_t *>(v)->text, &t, &n);
    int c = mox_sink_putc(s, '{');
    c += static_cast<int>(mox_sink_write(s, t, n));
    return c + mox_sink_putc(s, '}');
}

static void mark_code(mox_value_t *v, uint32_t epoch)
{
    mox_mark(reinterpret_cast<mox_code_t *>(v)->text, epoch);
}

extern "C" mox_value_t *mox_code_new(mox_value_t *text, const char *source_name, int line)
{
    if (!mox_is_type(text, &mox_type_string)) {
        fprintf(stderr, "%s: new code object should be made from a string - not %s\n", mox_codeid(),
                mox_type_name(text));
        return nullptr;
    }
    auto *c = alloc<mox_code_t>(&mox_type_code);
    if (!c)
        return nullptr;
    c->text = text;
    c->line = line;
    const char *name = source_name ? source_name : "";
    size_t n = strlen(name);
    if (n <= 62)
        memcpy(c->source, name, n + 1);
    else
        snprintf(c->source, sizeof c->source, "...%s", name + n - 60);
    return &c->hdr;
}

extern "C" bool mox_code_text(mox_value_t *code, const char **text, size_t *len)
{
    if (text)
        *text = nullptr;
    if (len)
        *len = 0;
    if (!mox_type_check(code, &mox_type_code))
        return false;
    return mox_string_text(reinterpret_cast<mox_code_t *>(code)->text, text, len);
}

// ---------------------------------------------------------------------------------------
// Scanners

extern "C" bool mox_scan_end(const char **c) { return c && *c && **c == '\0'; }

extern "C" bool mox_scan_space(const char **c)
{
    if (!c || !*c)
        return false;
    const char *start = *c;
    skip_space(c);
    return *c != start;
}

extern "C" bool mox_scan_white(const char **c)
{
    if (c && *c)
        skip_space(c);
    return true;
}

extern "C" bool mox_scan_match(const char **c, const char *literal)
{
    if (!c || !*c || !literal)
        return false;
    size_t n = strlen(literal);
    if (strncmp(*c, literal, n) != 0)
        return false;
    *c += n;
    return true;
}

extern "C" bool mox_scan_bytes(const char **c, const void *data, size_t len)
{
    if (!c || !*c || (!data && len))
        return false;
    // Compare without reading past the text's NUL.
    const char *p = *c;
    const auto *d = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) {
        if (static_cast<unsigned char>(p[i]) != d[i])
            return false;
        if (p[i] == '\0' && i + 1 < len)
            return false;
    }
    *c += len;
    return true;
}

extern "C" bool mox_scan_find(const char **c, const char *pattern)
{
    if (!c || !*c || !pattern)
        return false;
    const char *at = strstr(*c, pattern);
    if (!at)
        return false;
    *c = at;
    return true;
}

template <typename Stop>
static bool scan_run(const char **c, char *buf, size_t size, Stop stop)
{
    if (!c || !*c || size == 0 || !buf)
        return false;
    const char *p = *c;
    size_t n = 0;
    while (*p && !stop(static_cast<unsigned char>(*p))) {
        if (n < size - 1)
            buf[n++] = *p;
        ++p;
    }
    if (p == *c)
        return false;
    buf[n] = '\0';
    *c = p;
    return true;
}

extern "C" bool mox_scan_item(const char **c, const char *delims, size_t ndelims, char *buf, size_t size)
{
    return scan_run(c, buf, size, [&](int ch) {
        return is_space(ch) || (delims && memchr(delims, ch, ndelims) != nullptr);
    });
}

extern "C" bool mox_scan_name(const char **c, char *buf, size_t size)
{
    return scan_run(c, buf, size, [](int ch) { return !is_name_char(ch); });
}

extern "C" bool mox_scan_quoted(const char **c, char *buf, size_t size, size_t *len)
{
    if (len)
        *len = 0;
    if (!c || !*c)
        return false;
    const char *p = *c;
    char q = *p;
    if (q != '"' && q != '\'')
        return false;
    ++p;
    size_t n = 0;
    size_t room = size ? size - 1 : 0;
    auto put = [&](char ch) {
        if (n < room && buf)
            buf[n++] = ch;
    };
    while (*p && *p != q) {
        char ch = *p++;
        if (ch != '\\') {
            put(ch);
            continue;
        }
        char e = *p;
        if (e == '\0')
            break;
        ++p;
        switch (e) {
        case '0': put('\0'); break;
        case 'a': put(7); break;
        case 'b': put(8); break;
        case 'd': put(127); break;
        case 'f': put(12); break;
        case 'n': put(10); break;
        case 'r': put(13); break;
        case 't': put(9); break;
        case 'v': put(11); break;
        case 'x': {
            int v = 0, digits = 0;
            for (int d; digits < 2 && (d = hex_digit(static_cast<unsigned char>(*p))) >= 0; ++digits, ++p)
                v = v * 16 + d;
            put(digits ? static_cast<char>(v) : 'x');
            break;
        }
        case 'u': {
            int64_t cp;
            const char *q2 = p;
            if (!mox_scan_hexdigits(&q2, 4, &cp)) {
                put('u');
                break;
            }
            p = q2;
            char mb[MB_LEN_MAX];
            int m = wctomb(mb, static_cast<wchar_t>(cp));
            if (m > 0 && n + static_cast<size_t>(m) <= room && buf) {
                memcpy(buf + n, mb, static_cast<size_t>(m));
                n += static_cast<size_t>(m);
            }
            break;
        }
        default: put(e); break;
        }
    }
    if (*p != q)
        return false;
    if (buf && size)
        buf[n] = '\0';
    if (len)
        *len = n;
    *c = p + 1;
    return true;
}

extern "C" bool mox_scan_quoted_or_item(const char **c, char *buf, size_t size)
{
    if (mox_scan_quoted(c, buf, size, nullptr))
        return true;
    return mox_scan_item(c, nullptr, 0, buf, size);
}

extern "C" bool mox_scan_value(const char **c, mox_value_t **out)
{
    if (!c || !*c)
        return false;
    const char *p = *c;
    int64_t n;
    mox_value_t *v = nullptr;
    if (mox_scan_int(&p, &n)) {
        v = mox_int_new(n);
    } else {
        char buf[128];
        size_t len;
        skip_space(&p);
        if (mox_scan_quoted(&p, buf, sizeof buf, &len))
            v = mox_string_new(buf, len);
        else if (mox_scan_name(&p, buf, sizeof buf))
            v = mox_string_new(buf, strlen(buf));
        else
            return false;
    }
    if (!v)
        return false;
    *c = p;
    if (out)
        *out = v;
    return true;
}

extern "C" const char *mox_find_counted(const char *text, size_t n, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
    size_t m = strlen(pattern);
    if (m == 0)
        return text;
    if (m > n)
        return nullptr;
    return static_cast<const char *>(memmem(text, n, pattern, m));
}

// Value-giving scanner bodies.
extern "C" mox_value_t *mox_scanv_decimal(const char **c)
{
    int64_t n;
    return mox_scan_decimal(c, &n) ? mox_int_new(n) : nullptr;
}
extern "C" mox_value_t *mox_scanv_hex(const char **c)
{
    int64_t n;
    return mox_scan_hex(c, &n) ? mox_int_new(n) : nullptr;
}
extern "C" mox_value_t *mox_scanv_int(const char **c)
{
    int64_t n;
    return mox_scan_int(c, &n) ? mox_int_new(n) : nullptr;
}
extern "C" mox_value_t *mox_scanv_hexdigits(const char **c, int64_t count)
{
    int64_t n = 0;
    if (count < 0 || count > 16)
        return nullptr;
    if (count == 0)
        return mox_int_new(0);
    return mox_scan_hexdigits(c, static_cast<unsigned>(count), &n) ? mox_int_new(n) : nullptr;
}
extern "C" mox_value_t *mox_scanv_name(const char **c)
{
    if (!c || !*c)
        return nullptr;
    const char *p = *c;
    while (is_name_char(static_cast<unsigned char>(*p)))
        ++p;
    if (p == *c)
        return nullptr;
    mox_value_t *v = mox_string_new(*c, static_cast<size_t>(p - *c));
    if (v)
        *c = p;
    return v;
}
extern "C" mox_value_t *mox_scanv_quoted(const char **c)
{
    char buf[4096];
    size_t len;
    return mox_scan_quoted(c, buf, sizeof buf, &len) ? mox_string_new(buf, len) : nullptr;
}
extern "C" mox_value_t *mox_scanv_quoted_or_item(const char **c)
{
    char buf[128];
    size_t len;
    if (mox_scan_quoted(c, buf, sizeof buf, &len))
        return mox_string_new(buf, len);
    return mox_scan_item(c, nullptr, 0, buf, sizeof buf) ? mox_string_new(buf, strlen(buf)) : nullptr;
}
extern "C" mox_value_t *mox_scanv_item(const char **c, mox_value_t *delims)
{
    char buf[128];
    const char *d = "";
    size_t nd = 0;
    if (delims)
        text_of(delims, &d, &nd);
    return mox_scan_item(c, d, nd, buf, sizeof buf) ? mox_string_new(buf, strlen(buf)) : nullptr;
}
extern "C" mox_value_t *mox_scanv_match(const char **c, mox_value_t *literal)
{
    const char *t;
    size_t n;
    if (!text_of(literal, &t, &n) || !mox_scan_bytes(c, t, n))
        return nullptr;
    return literal;
}
extern "C" mox_value_t *mox_scanv_find(const char **c, mox_value_t *pattern)
{
    const char *t;
    size_t n;
    if (!c || !*c || !text_of(pattern, &t, &n))
        return nullptr;
    const char *at = mox_find_counted(*c, strlen(*c), std::string(t, n).c_str());
    if (!at)
        return nullptr;
    *c = at;
    return pattern;
}

// ---------------------------------------------------------------------------------------
// Format conversions

// printf's "%.*ld", "%.*lu", "%.*lx" and "%.*lX" (with "+" for the sign flag, which only
// the signed conversion shows), written directly: at least `precision` digits, none for a
// zero with precision 0, and no result when it would not fit an int.
static mox_value_t *fmt_int(const char *conv, unsigned flags, int precision, mox_value_t *arg)
{
    if (!mox_is_type(arg, &mox_type_int))
        return &mox_null;
    int64_t v = reinterpret_cast<mox_int_t *>(arg)->value;
    bool is_signed = *conv == 'd';
    const char *digit_set = *conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = *conv == 'x' || *conv == 'X' ? 16 : 10;
    uint64_t mag = static_cast<uint64_t>(v);
    char sign = 0;
    if (is_signed) {
        if (v < 0) {
            sign = '-';
            mag = 0 - mag;
        } else if (flags & MOX_FMT_SIGN) {
            sign = '+';
        }
    }
    char digits[24];
    size_t nd = 0;
    if (mag || precision != 0) {
        do {
            digits[nd++] = digit_set[mag % base];
            mag /= base;
        } while (mag);
    }
    size_t zeros = precision > 0 && static_cast<size_t>(precision) > nd ? static_cast<size_t>(precision) - nd : 0;
    size_t need = (sign ? 1 : 0) + zeros + nd;
    if (need > INT_MAX)
        return &mox_null;
    char *buf;
    mox_value_t *out = mox_string_new_buffer(need, &buf);
    if (!out)
        return &mox_null;
    if (sign)
        *buf++ = sign;
    memset(buf, '0', zeros);
    buf += zeros;
    while (nd)
        *buf++ = digits[--nd];
    return out;
}

extern "C" mox_value_t *mox_fmt_conv_d(char *, size_t, unsigned f, int p, mox_value_t *a) { return fmt_int("d", f, p, a); }
extern "C" mox_value_t *mox_fmt_conv_u(char *, size_t, unsigned f, int p, mox_value_t *a) { return fmt_int("u", f, p, a); }
extern "C" mox_value_t *mox_fmt_conv_x(char *, size_t, unsigned f, int p, mox_value_t *a) { return fmt_int("x", f, p, a); }
extern "C" mox_value_t *mox_fmt_conv_X(char *, size_t, unsigned f, int p, mox_value_t *a) { return fmt_int("X", f, p, a); }

static mox_value_t *cut(const char *t, size_t n, int precision)
{
    if (precision > 0 && static_cast<size_t>(precision) < n)
        n = static_cast<size_t>(precision);
    return mox_or_null(mox_string_new(t, n));
}

extern "C" mox_value_t *mox_fmt_conv_s(char *, size_t, unsigned, int precision, mox_value_t *arg)
{
    const char *t;
    size_t n;
    if (!text_of(arg, &t, &n))
        return &mox_null;
    return cut(t, n, precision);
}

extern "C" mox_value_t *mox_fmt_conv_S(char *, size_t, unsigned, int precision, mox_value_t *arg)
{
    const char *t;
    size_t n;
    if (!text_of(arg, &t, &n))
        return &mox_null;
    const void *nul = memchr(t, '\0', n);
    if (nul)
        n = static_cast<size_t>(static_cast<const char *>(nul) - t);
    return cut(t, n, precision);
}

extern "C" mox_value_t *mox_fmt_conv_c(char *, size_t, unsigned, int, mox_value_t *arg)
{
    if (!mox_is_type(arg, &mox_type_int))
        return &mox_null;
    char mb[16 > MB_LEN_MAX ? 16 : MB_LEN_MAX];
    int n = wctomb(mb, static_cast<wchar_t>(static_cast<uint32_t>(reinterpret_cast<mox_int_t *>(arg)->value)));
    if (n < 0 || n > 16)
        n = 0;
    return mox_or_null(mox_string_new(mb, static_cast<size_t>(n)));
}

static mox_value_t *fmt_bytes(size_t size, int precision, mox_value_t *arg, bool msb_first)
{
    if (!mox_is_type(arg, &mox_type_int))
        return &mox_null;
    uint64_t v = static_cast<uint64_t>(reinterpret_cast<mox_int_t *>(arg)->value);
    size_t n = precision < 0 ? 8 : static_cast<size_t>(precision);
    if (n > 8)
        n = 8;
    if (size && n > size)
        n = size;
    char out[8];
    for (size_t i = 0; i < n; ++i) {
        // b: least significant first; B: the last n of the most-significant-first bytes.
        size_t shift = msb_first ? 8 * (n - 1 - i) : 8 * i;
        out[i] = static_cast<char>(v >> shift);
    }
    return mox_or_null(mox_string_new(out, n));
}

extern "C" mox_value_t *mox_fmt_conv_b(char *, size_t size, unsigned, int p, mox_value_t *a) { return fmt_bytes(size, p, a, false); }
extern "C" mox_value_t *mox_fmt_conv_B(char *, size_t size, unsigned, int p, mox_value_t *a) { return fmt_bytes(size, p, a, true); }

extern "C" mox_value_t *mox_fmt_conv_v(char *, size_t, unsigned, int precision, mox_value_t *arg)
{
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    mox_print_value(&sink, nullptr, arg, 0);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&sink, &t, &n);
    mox_value_t *v = cut(t, n, precision);
    mox_sink_buffer_release(&sink);
    return v;
}

// ---------------------------------------------------------------------------------------

void mox::init_string_types()
{
    mox_type_init(&mox_type_int, 0, MOX_ID_INT, "int", print_int, mox_int_parse, compare_int,
                  [](mox_value_t *v) { release_value(v); }, nullptr);
    mox_type_init(&mox_type_ip, 0, MOX_ID_IP, "ip", print_ip, mox_ip_parse, compare_ip,
                  [](mox_value_t *v) { release_value(v); }, nullptr);
    mox_type_init(&mox_type_mac, 0, MOX_ID_MAC, "mac", print_mac, mox_mac_parse, compare_mac,
                  [](mox_value_t *v) { release_value(v); }, nullptr);
    auto fr = [](mox_value_t *v) { release_value(v); };
    mox_type_init(&mox_type_string, 0, MOX_ID_STRING, "string", print_string, nullptr, compare_string, fr, nullptr);
    mox_type_init(&type_string_heap, 0, MOX_ID_STRING, "string", print_string, nullptr, compare_string, fr, nullptr);
    mox_type_init(&type_string_static, 0, MOX_ID_STRING, "string", print_string, nullptr, compare_string, fr, nullptr);
    mox_type_init(&type_string_slice, 0, MOX_ID_STRING, "string", print_string, nullptr, compare_string, fr, mark_slice);
    mox_value_init(&g_empty_string, &type_string_static, 0);
    g_empty_string.text_fn = text_plain;
    g_empty_string.text = "";
    g_empty_string.length = 0;
    mox_type_init(&mox_type_code, 0, MOX_ID_CODE, "code", print_code, nullptr, compare_minus_code, fr, mark_code);
    mox_type_init(&type_code_kept, 0, MOX_ID_CODE, "code", print_code, nullptr, compare_minus_code,
                  [](mox_value_t *v) {
                      memo_code_freed(v);
                      release_value(v);
                  },
                  mark_code);
    // Code values and slices refer to their text and base for good.
    gc_promote_kind(&mox_type_code, nullptr);
    gc_promote_kind(&type_code_kept, nullptr);
    gc_promote_kind(&type_string_slice, nullptr);
}

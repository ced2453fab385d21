// scan.cpp - parse objects and the scan commands of `parse`. A parse object is a vector of
// the text still to be scanned, the whole text and NULL; each scan command consumes what
// it recognises from the front of the remaining text and hands the value to a target
// closure (normally an `@name` assignment), so a parser is a chain of conditions. Scanned
// text comes from probe-server replies, monitor output, files and sockets: nothing here
// trusts its lengths or runs it as code.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <cinttypes>
#include <climits>
#include <string>

using namespace mox;
using namespace mox::bi;

namespace {

// Entry 0 of a parse object, when it is a string.
mox_value_t *remaining(mox_value_t *parseobj)
{
    mox_value_t *v = is_dir(parseobj) ? mox_dir_get_index(as_dir(parseobj), 0) : nullptr;
    return is_str(v) ? v : nullptr;
}

mox_value_t *b_scan(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (mox_is_type(v, &mox_type_code))
        v = reinterpret_cast<mox_code_t *>(v)->text;
    if (!is_str(v))
        return syntax(st, self);
    // The text still to scan is a value of the object's own: the scanners trim a slice in
    // place, and the text given may be a slice the caller still holds (a `split` element).
    mox_value_t *rest = v;
    if (reinterpret_cast<mox_string_t *>(v)->trim_fn) {
        const char *t;
        size_t n;
        mox_string_text(v, &t, &n);
        rest = mox_string_new_sub(v, 0, n);
    }
    mox_dir_t *obj = rest ? mox_vector_new() : nullptr;
    if (!obj || !mox_dir_set_index(obj, 0, rest) || !mox_dir_set_index(obj, 1, v) ||
        !mox_dir_set_index(obj, 2, &mox_null))
        return &mox_null;
    return &obj->hdr;
}

mox_value_t *b_scanned(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *obj = mox_arg(st, 1);
    if (!is_dir(obj))
        return syntax(st, self);
    mox_value_t *text = remaining(obj);
    if (!text)
        return or_null(mox_dir_get_index(as_dir(obj), 0));
    // A value of its own: `scanspace` trims entry 0 in place when it is a slice.
    const char *t;
    size_t n;
    mox_string_text(text, &t, &n);
    return mox_or_null(mox_string_new_sub(text, 0, n));
}

mox_value_t *b_scanempty(mox_value_t *, mox_state_t *st)
{
    mox_value_t *obj = mox_arg(st, 1);
    if (!is_dir(obj))
        return &mox_null;
    mox_value_t *text = remaining(obj);
    if (!text) {
        mox_report_count(st, "vector must have a string (not a %s) numbered 0\n",
                         mox_type_name(mox_dir_get_index(as_dir(obj), 0)));
        return &mox_null;
    }
    const char *t;
    size_t n;
    mox_string_text(text, &t, &n);
    return n == 0 ? mox_true : mox_false_value;
}

// ---------------------------------------------------------------------------------------
// Scanners for mox_scan_command

mox_value_t *sc_decimal(const char **c, mox_state_t *, void *) { return mox_scanv_decimal(c); }
mox_value_t *sc_int(const char **c, mox_state_t *, void *) { return mox_scanv_int(c); }
mox_value_t *sc_hex(const char **c, mox_state_t *, void *) { return mox_scanv_hex(c); }
mox_value_t *sc_quoted(const char **c, mox_state_t *, void *) { return mox_scanv_quoted(c); }
mox_value_t *sc_item_or_quoted(const char **c, mox_state_t *, void *) { return mox_scanv_quoted_or_item(c); }

mox_value_t *sc_hexw(const char **c, mox_state_t *, void *data)
{
    int64_t width = *static_cast<int64_t *>(data);
    return width <= 0 ? mox_int_new(0) : mox_scanv_hexdigits(c, width);
}

// A name: the whole run is consumed, the value keeps its first 127 characters.
mox_value_t *sc_id(const char **c, mox_state_t *, void *)
{
    char buf[128];
    return mox_scan_name(c, buf, sizeof buf) ? mox_string_new(buf, strlen(buf)) : nullptr;
}

mox_value_t *sc_code(const char **c, mox_state_t *st, void *)
{
    mox_value_t *v = nullptr;
    return scan_code_block(c, st, &v) ? v : nullptr;
}

mox_value_t *sc_value(const char **c, mox_state_t *, void *)
{
    mox_value_t *v = nullptr;
    return mox_scan_value(c, &v) ? v : nullptr;
}

mox_value_t *sc_item(const char **c, mox_state_t *, void *data)
{
    return mox_scanv_item(c, static_cast<mox_value_t *>(data));
}

// scanmatch and scantomatch try the names of a directory in its own order (names that are
// not strings, and the empty name, are passed over) and give the value stored under the
// name that was found.
struct NameMatch {
    const char **cursor;
    bool to;  // scantomatch: the name may occur anywhere; the cursor stops at it
    mox_value_t *value;
};

int name_match_visit(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *m = static_cast<NameMatch *>(user);
    const char *t;
    size_t n;
    if (!is_str(key) || !mox_string_text(key, &t, &n) || n == 0)
        return 0;
    if (!m->to) {
        if (!mox_scan_bytes(m->cursor, t, n))
            return 0;
    } else {
        if (memchr(t, '\0', n))
            return 0;
        const char *at = mox_find_counted(*m->cursor, strlen(*m->cursor), std::string(t, n).c_str());
        if (!at)
            return 0;
        *m->cursor = at;
    }
    m->value = or_null(value);
    return 1;
}

mox_value_t *match_names(const char **c, mox_dir_t *dir, bool to)
{
    if (!c || !*c || !dir || !dir->forall)
        return nullptr;
    NameMatch m{c, to, nullptr};
    dir->forall(dir, name_match_visit, &m);
    return m.value;
}

mox_value_t *sc_match(const char **c, mox_state_t *, void *data)
{
    return match_names(c, static_cast<mox_dir_t *>(data), false);
}

mox_value_t *sc_tomatch(const char **c, mox_state_t *, void *data)
{
    return match_names(c, static_cast<mox_dir_t *>(data), true);
}

// ---------------------------------------------------------------------------------------
// Operator terms

struct OpTerm {
    mox_opctx_t ctx;        // first: the term callback gets the context back
    mox_value_t *scanfn;    // a scan command's closure, or null for the value scanner
    mox_value_t *whole;     // a string holding the text being parsed
    const char *base;       // its bytes
    size_t len;
};

// The assignment target handed to a script scanner: stores its value as `value` of the
// directory named by the function's data.
mox_value_t *assign_term(mox_value_t *self, mox_state_t *st)
{
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto *into = reinterpret_cast<mox_dir_t *>(fn->data);
    mox_value_t *v = mox_arg(st, 1);
    if (!mox_dir_set(into, "value", or_null(v))) {
        mox_report_count(st, "failed to set value of %s'\n", "value");
        return mox_false_value;
    }
    return mox_true;
}

// One operand: through the script's scanner on a parse object of its own over the rest
// of the text, or through the value scanner.
bool op_term(const char **c, mox_opctx_t *ctx, mox_value_t **out)
{
    auto *t = reinterpret_cast<OpTerm *>(ctx);
    mox_state_t *st = ctx->state;
    stack_check(st);
    if (!t->scanfn)
        return mox_scan_value(c, out);
    size_t off = static_cast<size_t>(*c - t->base);
    if (off > t->len)
        return false;
    mox_dir_t *into = mox_dir_new();
    mox_dir_t *obj = mox_vector_new();
    mox_value_t *rest = mox_string_new_sub(t->whole, off, t->len - off);
    if (!into || !obj || !rest)
        return false;
    Pin p1(st, &into->hdr), p2(st, &obj->hdr);
    mox_dir_set_index(obj, 0, rest);
    mox_dir_set_index(obj, 1, t->whole);
    mox_dir_set_index(obj, 2, &mox_null);
    mox_dir_t *holder = mox_dir_new();
    Pin p3(st, holder ? &holder->hdr : nullptr);
    mox_value_t *assign = holder ? mox_add_fn_data(holder, "assign", "- assign value to name", assign_term, 1,
                                                   reinterpret_cast<intptr_t>(into))
                                 : nullptr;
    mox_value_t *call = assign ? mox_substitute(t->scanfn, assign, st, true, nullptr) : nullptr;
    call = call ? mox_substitute(call, &obj->hdr, st, true, nullptr) : nullptr;
    mox_value_t *r = call ? mox::raw_execute(call, st) : nullptr;
    if (r != mox_true)
        return false;
    // The scanner must have left a tail of the text it was given.
    mox_value_t *after = remaining(&obj->hdr);
    const char *at;
    size_t n;
    if (!after || !mox_string_text(after, &at, &n) || n > t->len - off ||
        memcmp(at, t->base + t->len - n, n) != 0)
        return false;
    mox_value_t *v = mox_dir_get(into, "value");
    if (!v)
        return false;
    *c = t->base + t->len - n;
    *out = v;
    return true;
}

mox_value_t *sc_opterm(const char **c, mox_state_t *st, void *data)
{
    auto *t = static_cast<OpTerm *>(data);
    // One copy of the text for the whole term: the operands' parse objects slice it.
    size_t len = strlen(*c);
    t->whole = mox_string_new(*c, len);
    if (!t->whole)
        return nullptr;
    Pin pin(st, t->whole);
    mox_string_text(t->whole, &t->base, &t->len);
    const char *p = t->base;
    mox_value_t *v = nullptr;
    if (!mox::raw_opparse(&p, &t->ctx, 0, &v))
        return nullptr;
    *c += p - t->base;
    return or_null(v);
}

// ---------------------------------------------------------------------------------------
// The commands

// Target and parse object are the last two arguments.
mox_value_t *scan_last_two(mox_state_t *st, int first, mox_scanner_fn scanner, void *data)
{
    return mox_scan_command(st, mox_arg(st, first + 1), mox_arg(st, first), scanner, data);
}

mox_value_t *b_scanint(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_decimal, nullptr); }
mox_value_t *b_scanintval(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_int, nullptr); }
mox_value_t *b_scanhex(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_hex, nullptr); }
mox_value_t *b_scanstr(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_quoted, nullptr); }
mox_value_t *b_scanid(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_id, nullptr); }
mox_value_t *b_scanitemstr(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_item_or_quoted, nullptr); }
mox_value_t *b_scancode(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_code, nullptr); }
mox_value_t *b_scanvalue(mox_value_t *, mox_state_t *st) { return scan_last_two(st, 1, sc_value, nullptr); }

mox_value_t *b_scanhexw(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *w = mox_arg(st, 1);
    if (!is_int(w))
        return syntax(st, self);
    int64_t width = int_of(w);
    return scan_last_two(st, 2, sc_hexw, &width);
}

mox_value_t *b_scanitem(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *delims = mox_arg(st, 1);
    if (!delims || (!is_nul(delims) && !is_str(delims)))
        return syntax(st, self);
    return scan_last_two(st, 2, sc_item, is_nul(delims) ? nullptr : delims);
}

mox_value_t *match_common(mox_value_t *self, mox_state_t *st, mox_scanner_fn scanner)
{
    mox_value_t *dir = mox_arg(st, 1);
    if (!is_dir(dir))
        return syntax(st, self);
    Pin pin(st, dir);
    return scan_last_two(st, 2, scanner, as_dir(dir));
}

mox_value_t *b_scanmatch(mox_value_t *self, mox_state_t *st) { return match_common(self, st, sc_match); }
mox_value_t *b_scantomatch(mox_value_t *self, mox_state_t *st) { return match_common(self, st, sc_tomatch); }

mox_value_t *b_scanopterm(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *defs = mox_arg(st, 1), *scanfn = mox_arg(st, 2);
    if (!is_dir(defs) || !scanfn || (!is_nul(scanfn) && !is_closure(scanfn)))
        return syntax(st, self);
    Pin p1(st, defs), p2(st, scanfn);
    OpTerm t{{st, as_dir(defs), op_term}, is_nul(scanfn) ? nullptr : scanfn, nullptr, nullptr, 0};
    return scan_last_two(st, 3, sc_opterm, &t);
}

mox_value_t *b_opset(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *defs = mox_arg(st, 1), *prec = mox_arg(st, 2), *assoc = mox_arg(st, 3), *name = mox_arg(st, 4),
                *fn = mox_arg(st, 5);
    const char *t;
    size_t n;
    if (!is_dir(defs) || !is_int(prec) || !is_int(assoc) || !str_arg(name, &t, &n) || !fn)
        return syntax(st, self);
    int64_t code = int_of(assoc), level = int_of(prec);
    if ((code & 3) == 0 || code < 0 || code > 15) {
        mox_report(st, "invalid associativity value %" PRId64 "\n", code);
        return &mox_null;
    }
    mox_dir_t *table = as_dir(defs);
    mox_value_t *entry = level >= 0 && level <= INT_MAX ? mox_dir_get_index(table, static_cast<int>(level)) : nullptr;
    if (!entry) {
        mox_dir_t *d = level >= 0 && level <= INT_MAX ? mox_dir_new() : nullptr;
        if (!d || !mox_dir_set_index(table, static_cast<int>(level), &d->hdr)) {
            mox_report(st, "can't create operator definitions at precidence %" PRId64 "\n", level);
            return &mox_null;
        }
        entry = &d->hdr;
    }
    if (!is_dir(entry)) {
        mox_report(st, "invalid operator definitions at precidence %" PRId64 "\n", level);
        return &mox_null;
    }
    mox_dir_t *def = mox_dir_new();
    mox_value_t *key = mox_string_new(t, n);
    if (def && key) {
        mox_dir_set(def, "fn", fn);
        mox_dir_set(def, "assoc", assoc);
        mox_dir_set_value(as_dir(entry), key, &def->hdr);
    }
    return &mox_null;
}

}  // namespace

extern "C" mox_value_t *mox_scan_command(mox_state_t *st, mox_value_t *parseobj, mox_value_t *target,
                                         mox_scanner_fn scanner, void *data)
{
    if (!is_dir(parseobj) || (target && !is_nul(target) && !is_closure(target)) || !scanner)
        return &mox_null;
    mox_value_t *text = remaining(parseobj);
    if (!text) {
        mox_report_count(st, "parse object must have a string (not a %s) named 0\n",
                         mox_type_name(mox_dir_get_index(as_dir(parseobj), 0)));
        return &mox_null;
    }
    Pin p1(st, parseobj), p2(st, text), p3(st, target);
    const char *t;
    size_t n;
    mox_string_text(text, &t, &n);
    // The scanners read up to a NUL: a copy unless the text is the end of a heap string.
    std::string copy;
    const char *start = t;
    if (!string_owns_bytes(text) || t[n] != '\0') {
        copy.assign(t, n);
        start = copy.c_str();
    }
    const char *c = start;
    mox_value_t *v = scanner(&c, st, data);
    if (!v)
        return mox_false_value;
    size_t used = static_cast<size_t>(c - start);
    if (used > n)
        used = n;
    Pin p4(st, v);
    mox_value_t *rest = mox_string_new_sub(text, used, n - used);
    if (!rest || !mox_dir_set_index(as_dir(parseobj), 0, rest))
        return mox_false_value;
    if (is_closure(target)) {
        mox_value_t *bound = mox::raw_closure_bind(target, v, st, true);
        if (bound)
            mox::raw_execute(bound, st);
    }
    return mox_true;
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::p_scan = ::b_scan;
const mox_fn_cb mox::body::p_scanned = ::b_scanned;
const mox_fn_cb mox::body::p_scanempty = ::b_scanempty;
const mox_fn_cb mox::body::p_scanint = ::b_scanint;
const mox_fn_cb mox::body::p_scanintval = ::b_scanintval;
const mox_fn_cb mox::body::p_scanhex = ::b_scanhex;
const mox_fn_cb mox::body::p_scanhexw = ::b_scanhexw;
const mox_fn_cb mox::body::p_scanstr = ::b_scanstr;
const mox_fn_cb mox::body::p_scanid = ::b_scanid;
const mox_fn_cb mox::body::p_scanitemstr = ::b_scanitemstr;
const mox_fn_cb mox::body::p_scancode = ::b_scancode;
const mox_fn_cb mox::body::p_scanvalue = ::b_scanvalue;
const mox_fn_cb mox::body::p_scanitem = ::b_scanitem;
const mox_fn_cb mox::body::p_scanmatch = ::b_scanmatch;
const mox_fn_cb mox::body::p_scantomatch = ::b_scantomatch;
const mox_fn_cb mox::body::p_scanopterm = ::b_scanopterm;
const mox_fn_cb mox::body::p_opset = ::b_opset;

// json.cpp - the JSON extension: values written as JSON text (with Mox's own printed forms
// for ints and strings) and JSON text read back into values (Mox integer and string
// literals accepted). A host registers the functions in a directory of its own; the
// extension also adds the %j and %J format items. JSON text arrives from files, sockets
// and probe replies: every string is bounded and the nesting depth is limited.
#include "mox/bi_common.h"

#include <string>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr size_t kStringMax = 8196; // bytes of a string value
constexpr size_t kNameMax = 256;    // bytes of an object member name
constexpr int kDepthMax = 1000;     // nesting of arrays and objects

// ---------------------------------------------------------------------------------------
// Writer

struct Writer {
    mox_sink_t *sink;
    bool pretty;
    int depth;
};

void write_value(Writer &w, mox_value_t *v);

struct Walk {
    Writer *w;
    bool object;
    bool first;
};

int write_entry(mox_dir_t *, mox_value_t *key, mox_value_t *value, void *user)
{
    auto *k = static_cast<Walk *>(user);
    Writer &w = *k->w;
    if (k->first)
        k->object = is_str(key);
    else
        mox_sink_write(w.sink, w.pretty ? ", " : ",", w.pretty ? 2 : 1);
    k->first = false;
    if (k->object) {
        if (w.pretty) {
            mox_sink_putc(w.sink, '\n');
            for (int i = 0; i < w.depth + 1; ++i)
                mox_sink_write(w.sink, "    ", 4);
        }
        write_value(w, key);
        mox_sink_write(w.sink, w.pretty ? " : " : ":", w.pretty ? 3 : 1);
    }
    ++w.depth;
    write_value(w, value);
    --w.depth;
    return 0;
}

void write_dir(Writer &w, mox_dir_t *d)
{
    if (!d->forall) {
        mox_sink_write(w.sink, "[]", 2);
        return;
    }
    // The bracket depends on the first entry: open a buffer for the body first.
    mox_sink_t body;
    mox_sink_buffer_init(&body);
    Writer inner{&body, w.pretty, w.depth};
    Walk k{&inner, false, true};
    d->forall(d, write_entry, &k);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&body, &t, &n);
    if (k.first) {
        mox_sink_write(w.sink, "[]", 2);
    } else if (k.object) {
        mox_sink_putc(w.sink, '{');
        mox_sink_write(w.sink, t, n);
        if (w.pretty) {
            mox_sink_putc(w.sink, '\n');
            for (int i = 0; i < w.depth; ++i)
                mox_sink_write(w.sink, "    ", 4);
        }
        mox_sink_putc(w.sink, '}');
    } else {
        mox_sink_putc(w.sink, '[');
        mox_sink_write(w.sink, t, n);
        mox_sink_putc(w.sink, ']');
    }
    mox_sink_buffer_release(&body);
}

void write_value(Writer &w, mox_value_t *v)
{
    // What has no JSON form (a stream, a type, a closure, no value at all) is written as
    // null, so the text always reads back; so is what lies below the nesting limit (a
    // directory may hold itself).
    if (!v || w.depth > kDepthMax || is_nul(v))
        mox_sink_write(w.sink, "null", 4);
    else if (v == mox_true)
        mox_sink_write(w.sink, "true", 4);
    else if (v == mox_false_value)
        mox_sink_write(w.sink, "false", 5);
    else if (is_int(v) || is_str(v))
        mox_print_value(w.sink, nullptr, v, 1);
    else if (is_dir(v))
        write_dir(w, as_dir(v));
    else
        mox_sink_write(w.sink, "null", 4);
}

std::string json_text(mox_value_t *v, bool pretty)
{
    mox_sink_t s;
    mox_sink_buffer_init(&s);
    Writer w{&s, pretty, 0};
    write_value(w, v);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&s, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&s);
    return out;
}

// ---------------------------------------------------------------------------------------
// Reader

struct Reader {
    mox_state_t *st;
    int depth = 0;
    bool reported = false; // a failure below has been reported already
};

// A counted report of a failure that abandons the value being read.
#define JSON_FAIL(r, ...) (mox_report_count((r).st, __VA_ARGS__), (r).reported = true)

void skip_white(const char **c)
{
    while (**c == ' ' || **c == '\t' || **c == '\n' || **c == '\r' || **c == '\f' || **c == '\v')
        ++*c;
}

// A quoted string of at most `limit` bytes; longer is a failure.
mox_value_t *read_string(const char **c, size_t limit)
{
    std::string buf(limit + 2, '\0');
    size_t len = 0;
    const char *p = *c;
    if (!mox_scan_quoted(&p, buf.data(), buf.size(), &len) || len > limit)
        return nullptr;
    *c = p;
    return mox_string_new(buf.data(), len);
}

mox_value_t *read_value(Reader &r, const char **c);

// Members up to (not including) the closing brace.
mox_dir_t *read_members(Reader &r, const char **c)
{
    mox_dir_t *d = mox_dir_new();
    if (!d)
        return nullptr;
    Pin pin(r.st, &d->hdr);
    bool after_comma = false;
    for (;;) {
        skip_white(c);
        const char *at = *c;
        mox_value_t *name = read_string(c, kNameMax);
        if (!name) {
            if (after_comma) {
                *c = at;
                JSON_FAIL(r, "expected string in JSON object after ','\n");
                return nullptr;
            }
            return d;
        }
        Pin pn(r.st, name);
        skip_white(c);
        if (**c != ':') {
            JSON_FAIL(r, "expected ':' after JSON name string\n");
            return nullptr;
        }
        ++*c;
        mox_value_t *v = read_value(r, c);
        if (!v)
            return nullptr;
        if (!mox_dir_set_value(d, name, v)) {
            const char *t;
            size_t n;
            mox_string_text(name, &t, &n);
            mox_report_count(r.st, "failed to set value of JSON object field \"%.*s\"\n", static_cast<int>(n), t);
        }
        skip_white(c);
        if (**c != ',')
            return d;
        ++*c;
        after_comma = true;
    }
}

mox_value_t *read_array(Reader &r, const char **c)
{
    mox_dir_t *vec = mox_vector_new();
    if (!vec)
        return nullptr;
    Pin pin(r.st, &vec->hdr);
    skip_white(c);
    if (**c == ']') {
        ++*c;
        return &vec->hdr;
    }
    for (int i = 0;; ++i) {
        mox_value_t *v = read_value(r, c);
        if (!v) {
            if (i > 0 && !r.reported)
                JSON_FAIL(r, "expected value in JSON array after ','\n");
            return nullptr;
        }
        if (!mox_dir_set_index(vec, i, v))
            mox_report_count(r.st, "failed to set index [%d] of JSON array\n", i);
        skip_white(c);
        if (**c == ',') {
            ++*c;
            continue;
        }
        if (**c != ']') {
            JSON_FAIL(r, "expected ']' at end of JSON array\n");
            return nullptr;
        }
        ++*c;
        return &vec->hdr;
    }
}

bool word(const char **c, const char *w)
{
    size_t n = strlen(w);
    if (strncmp(*c, w, n) != 0)
        return false;
    *c += n;
    return true;
}

mox_value_t *read_value(Reader &r, const char **c)
{
    skip_white(c);
    if (**c == '{' || **c == '[') {
        if (r.depth >= kDepthMax) {
            if (!r.reported)
                JSON_FAIL(r, "JSON value nested too deep\n");
            return nullptr;
        }
        ++r.depth;
        mox_value_t *v;
        if (**c == '[') {
            ++*c;
            v = read_array(r, c);
        } else {
            ++*c;
            mox_dir_t *d = read_members(r, c);
            v = d ? &d->hdr : nullptr;
            if (d) {
                skip_white(c);
                if (**c != '}') {
                    JSON_FAIL(r, "expected '}' at end of JSON object\n");
                    v = nullptr;
                } else {
                    ++*c;
                }
            }
        }
        --r.depth;
        return v;
    }
    int64_t n;
    const char *p = *c;
    if (mox_scan_int(&p, &n)) {
        *c = p;
        return mox_int_new(n);
    }
    if (**c == '"' || **c == '\'')
        return read_string(c, kStringMax);
    if (word(c, "null"))
        return &mox_null;
    if (word(c, "true"))
        return mox_true;
    if (word(c, "false"))
        return mox_false_value;
    return nullptr;
}

// The text of a string or code argument, NUL-terminated.
bool text_arg(mox_value_t *v, std::string *out)
{
    if (mox_is_type(v, &mox_type_code))
        v = reinterpret_cast<mox_code_t *>(v)->text;
    const char *t;
    size_t n;
    if (!str_arg(v, &t, &n))
        return false;
    out->assign(t, n);
    return true;
}

// Reads the whole text (a value, or an object body) and requires its end.
mox_value_t *read_whole(mox_value_t *self, mox_state_t *st, bool body)
{
    std::string text;
    if (!text_arg(mox_arg(st, 1), &text))
        return syntax(st, self);
    Reader r{st};
    const char *c = text.c_str();
    mox_value_t *v;
    if (body) {
        mox_dir_t *d = read_members(r, &c);
        v = d ? &d->hdr : nullptr;
    } else {
        v = read_value(r, &c);
    }
    Pin pin(st, v);
    if (v) {
        skip_white(&c);
        if (static_cast<size_t>(c - text.c_str()) == text.size())
            return v;
    }
    mox_report_count(st, "syntax error in JSON value text: '%.*s'\n", 30, c);
    return &mox_null;
}

mox_value_t *sc_value(const char **c, mox_state_t *st, void *)
{
    Reader r{st};
    return read_value(r, c);
}

mox_value_t *sc_members(const char **c, mox_state_t *st, void *)
{
    Reader r{st};
    mox_dir_t *d = read_members(r, c);
    return d ? &d->hdr : nullptr;
}

mox_value_t *b_str(mox_value_t *, mox_state_t *st, bool pretty)
{
    std::string t = json_text(mox_arg(st, 1), pretty);
    return mox_or_null(mox_string_new(t.data(), t.size()));
}

mox_value_t *b_print(mox_value_t *, mox_state_t *st, bool pretty)
{
    std::string t = json_text(mox_arg(st, 1), pretty);
    t += '\n';
    fwrite(t.data(), 1, t.size(), stdout);
    return &mox_null;
}

mox_value_t *conv(int precision, mox_value_t *arg, bool pretty)
{
    std::string t = json_text(arg, pretty);
    if (precision > 0 && static_cast<size_t>(precision) < t.size())
        t.resize(static_cast<size_t>(precision));
    return mox_or_null(mox_string_new(t.data(), t.size()));
}

mox_value_t *conv_j(char *, size_t, unsigned, int precision, mox_value_t *arg) { return conv(precision, arg, false); }
mox_value_t *conv_J(char *, size_t, unsigned, int precision, mox_value_t *arg) { return conv(precision, arg, true); }

}  // namespace

extern "C" int mox_json_register(mox_state_t *st, mox_dir_t *dir)
{
    struct Row {
        const char *name, *help;
        mox_fn_cb cb;
        int arity;
    };
    static const Row rows[] = {
        {"print", "<val> - print value as JSON (as %j format)",
         [](mox_value_t *s, mox_state_t *t) { return b_print(s, t, false); }, 1},
        {"printp", "<val> - pretty print value as JSON (as %J format)",
         [](mox_value_t *s, mox_state_t *t) { return b_print(s, t, true); }, 1},
        {"str", "<val> - return value as JSON string (as %j format)",
         [](mox_value_t *s, mox_state_t *t) { return b_str(s, t, false); }, 1},
        {"strp", "<val> - return value as pretty JSON string (as %J format)",
         [](mox_value_t *s, mox_state_t *t) { return b_str(s, t, true); }, 1},
        {"obj", "<code> - return Mox value from JSON object",
         [](mox_value_t *s, mox_state_t *t) { return read_whole(s, t, true); }, 1},
        {"val", "<string> - return Mox value from JSON string",
         [](mox_value_t *s, mox_state_t *t) { return read_whole(s, t, false); }, 1},
        {"scanjson", "<@value> <parseobj> - parse value from JSON parse object",
         [](mox_value_t *, mox_state_t *t) { return mox_scan_command(t, mox_arg(t, 2), mox_arg(t, 1), sc_value, nullptr); },
         2},
        {"scanjsonobj", "<@value> <parseobj> - parse object body from JSON parse object",
         [](mox_value_t *, mox_state_t *t) { return mox_scan_command(t, mox_arg(t, 2), mox_arg(t, 1), sc_members, nullptr); },
         2},
    };
    if (dir)
        for (const Row &r : rows)
            mox_add_fn(dir, r.name, r.help, r.cb, r.arity);
    mox_value_t *fmt = st && st->root ? mox_dir_get(st->root, "fmt") : nullptr;
    if (is_dir(fmt)) {
        mox_fmt_add(as_dir(fmt), 'j', "<f> <p> <val> - %j (JSON) value format", conv_j);
        mox_fmt_add(as_dir(fmt), 'J', "<f> <p> <val> - %J (pretty JSON) value format", conv_J);
    }
    return 1;
}

extern "C" void mox_json_end(mox_state_t *) {}

// fmt.cpp - the format engine behind `strf` and `io.fprintf`. Items are printf-like, but
// their values come from a directory (by position or by name) and every conversion is a
// script-visible function of (flags, precision, value) in the `fmt` directory, so scripts
// and extensions add conversions or name any closure as a one-off conversion. The engine
// parses the item, finds the value, runs the conversion and does the padding itself.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <climits>
#include <string>

using namespace mox;
using namespace mox::bi;

namespace {

// The flag word a conversion receives: zero padding without left justification.
constexpr int64_t kFlagZero = 4;

struct Item {
    bool minus = false, zero = false;
    int width = 0;
    int precision = -1;
    const char *name = nullptr; // the bracketed name, when given
    size_t name_len = 0;
    mox_value_t *conv = nullptr;
};

// A decimal number that must fit an int; the cursor moves past all its digits.
bool read_count(const char *text, size_t len, size_t *i, int *out)
{
    int64_t v = 0;
    bool fits = true;
    size_t p = *i;
    while (p < len && text[p] >= '0' && text[p] <= '9') {
        if (fits) {
            v = v * 10 + (text[p] - '0');
            fits = v <= INT_MAX;
        }
        ++p;
    }
    *i = p;
    *out = fits ? static_cast<int>(v) : 0;
    return fits;
}

// Writes bytes while the sink takes them; the count of those taken.
size_t put(mox_sink_t *sink, const char *bytes, size_t n) { return sink ? mox_sink_write(sink, bytes, n) : 0; }

size_t pad(mox_sink_t *sink, char ch, size_t n)
{
    char block[64];
    memset(block, ch, sizeof block);
    size_t done = 0;
    while (done < n) {
        size_t step = n - done < sizeof block ? n - done : sizeof block;
        size_t w = put(sink, block, step);
        done += w;
        if (w < step)
            break;
    }
    return done;
}

mox_value_t *run_conv(mox_value_t *self, mox_state_t *st);

// The C conversion behind a closure that mox_fmt_add made, when none of its three
// arguments is bound yet; else null.
mox_fmt_conv_fn builtin_conv(mox_value_t *conv)
{
    if (!is_closure(conv) || mox_closure_unbound(conv) != 3)
        return nullptr;
    mox_value_t *code = reinterpret_cast<mox_closure_t *>(conv)->code;
    if (!mox_is_type(code, &mox_type_fn))
        return nullptr;
    auto *fn = reinterpret_cast<mox_fn_t *>(code);
    return fn->callback == run_conv ? reinterpret_cast<mox_fmt_conv_fn>(fn->data) : nullptr;
}

class Engine {
public:
    Engine(mox_state_t *st, mox_sink_t *sink, const char *format, size_t len, mox_dir_t *env)
        : st_(st), sink_(sink), text_(format ? std::string(format, len) : std::string()), env_(env)
    {
        mox_value_t *f = st ? mox_dir_get(st->root, "fmt") : nullptr;
        fmt_ = is_dir(f) ? as_dir(f) : nullptr;
    }

    size_t run()
    {
        const char *t = text_.c_str();
        size_t len = text_.size(), i = 0;
        while (i < len) {
            size_t j = i;
            while (j < len && t[j] != '%')
                ++j;
            if (j > i)
                count_ += mox_sink_write(sink_, t + i, j - i); // reports a missing sink itself
            if (j >= len)
                break;
            i = item(j);
        }
        return count_;
    }

private:
    // One item at the "%" at `at`; gives the index where scanning goes on.
    size_t item(size_t at)
    {
        const char *t = text_.c_str();
        size_t len = text_.size(), p = at + 1;
        if (p >= len || t[p] == '%') {
            // "%%", and a lone "%" that ends the format, write a "%".
            count_ += put(sink_, "%", 1);
            return p >= len ? len : p + 1;
        }
        Item it;
        size_t resume = p;
        if (t[p] == '[') {
            const char *close = static_cast<const char *>(memchr(t + p + 1, ']', len - p - 1));
            if (!close)
                return invalid(at, resume);
            it.name = t + p + 1;
            it.name_len = static_cast<size_t>(close - it.name);
            p = static_cast<size_t>(close - t) + 1;
            resume = p;
        }
        if (!flags(&p, &it) || !read_count(t, len, &p, &it.width))
            return invalid(at, resume);
        if (p < len && t[p] == '.') {
            ++p;
            if (p >= len || t[p] < '0' || t[p] > '9' || !read_count(t, len, &p, &it.precision))
                return invalid(at, resume);
        }
        if (!conversion(&p, &it))
            return invalid(at, resume);
        mox_value_t *val = value(it);
        if (!val) {
            mox_report(st_, "no value found to format - '%s'\n", t + at);
            return p;
        }
        emit(it, val);
        return p;
    }

    bool flags(size_t *p, Item *it)
    {
        const char *t = text_.c_str();
        bool hash = false;
        for (; *p < text_.size(); ++*p) {
            char c = t[*p];
            if (c == '-')
                it->minus = true;
            else if (c == '+' || c == ' ')
                continue;
            else if (c == '0' && !it->zero)
                it->zero = true;
            else if (c == '#' && !hash)
                hash = true;
            else
                break; // a second "0" begins the width, a second "#" is the conversion
        }
        return true;
    }

    bool conversion(size_t *p, Item *it)
    {
        const char *t = text_.c_str();
        if (*p >= text_.size())
            return false;
        if (t[*p] != '{') {
            char name[2] = {t[*p], '\0'};
            mox_value_t *conv = fmt_ && name[0] ? mox_dir_get(fmt_, name) : nullptr;
            if (!conv || is_nul(conv))
                return false;
            it->conv = conv;
            ++*p;
            return true;
        }
        const char *c = t + *p + 1;
        mox_value_t *v = nullptr;
        if (!mox::raw_parse_expr(&c, st_, &v) || !v || is_nul(v))
            return false;
        while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
            ++c;
        if (*c != '}' || static_cast<size_t>(c - t) >= text_.size())
            return false;
        it->conv = v;
        *p = static_cast<size_t>(c - t) + 1;
        return true;
    }

    mox_value_t *value(const Item &it)
    {
        if (it.name) {
            mox_value_t *key = mox_string_new(it.name, it.name_len);
            return env_ && key ? mox_dir_get_value(env_, key) : nullptr;
        }
        int n = position_++; // positional items advance whether or not the lookup succeeds
        return env_ ? mox_dir_get_index(env_, n) : nullptr;
    }

    void emit(const Item &it, mox_value_t *val)
    {
        Pin pin_conv(st_, it.conv), pin_val(st_, val);
        int64_t flags = it.zero && !it.minus ? kFlagZero : 0;
        mox_value_t *r = nullptr;
        if (mox_fmt_conv_fn conv = builtin_conv(it.conv)) {
            // An item registered from C, still unbound: the same call its function makes.
            char buf[64];
            r = conv(buf, sizeof buf, static_cast<unsigned>(flags), it.precision, val);
            if (!r)
                r = &mox_null;
        } else if (is_closure(it.conv)) {
            mox_value_t *c = mox_substitute(it.conv, mox_int_new(flags), st_, true, nullptr);
            c = c ? mox_substitute(c, mox_int_new(it.precision), st_, true, nullptr) : nullptr;
            c = c ? mox_substitute(c, val, st_, true, nullptr) : nullptr;
            r = c ? mox::raw_execute(c, st_) : nullptr;
        }
        if (!r) {
            mox_report(st_, "failed to execute format item\n");
            return;
        }
        const char *s;
        size_t n;
        if (!str_arg(r, &s, &n)) {
            mox_report(st_, "format item returned a %s, not a string\n", mox_type_name(r));
            return;
        }
        Pin pin_r(st_, r);
        size_t w = static_cast<size_t>(it.width);
        if (w <= n) {
            count_ += put(sink_, s, n);
        } else if (it.minus) {
            size_t done = put(sink_, s, n);
            count_ += done;
            if (done == n)
                count_ += pad(sink_, ' ', w - n);
        } else {
            size_t done = pad(sink_, it.zero ? '0' : ' ', w - n);
            count_ += done;
            if (done == w - n)
                count_ += put(sink_, s, n);
        }
    }

    // Reports the item from its "%" on; scanning goes on at `resume` and so copies the
    // item's characters as literal text.
    size_t invalid(size_t at, size_t resume)
    {
        mox_report(st_, "invalid format item syntax - '%s'\n", text_.c_str() + at);
        return resume;
    }

    mox_state_t *st_;
    mox_sink_t *sink_;
    std::string text_; // NUL-terminated for the expression parser and the reports
    mox_dir_t *env_;
    mox_dir_t *fmt_ = nullptr;
    size_t count_ = 0;
    int position_ = 0;
};

// A sink that writes through a stream's current sink, looked up on every write: a format
// item may close the stream while the format runs.
struct StreamSink {
    mox_sink_t sink;
    mox_value_t *stream;
};

mox_sink_t *current(mox_sink_t *s)
{
    mox_sink_t *real = nullptr;
    mox_stream_sink(reinterpret_cast<StreamSink *>(s)->stream, &real);
    return real;
}

bool stream_putc(mox_sink_t *s, int ch)
{
    mox_sink_t *real = current(s);
    return real && mox_sink_putc(real, ch) == 1;
}

size_t stream_write(mox_sink_t *s, const char *bytes, size_t n)
{
    mox_sink_t *real = current(s);
    return real ? mox_sink_write(real, bytes, n) : 0;
}

// The conversions of the interpreter, each a function of (flags, precision, value).
mox_value_t *run_conv(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *f = mox_arg(st, 1), *p = mox_arg(st, 2), *v = mox_arg(st, 3);
    // Flags are a set of bits of an unsigned int: a negative or wider value is none.
    if (!is_int(f) || !is_int(p) || !v || int_of(f) < 0 || int_of(f) > UINT_MAX)
        return &mox_null;
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto conv = reinterpret_cast<mox_fmt_conv_fn>(fn->data);
    int64_t prec = int_of(p) < 0 ? -1 : int_of(p);
    if (prec > INT_MAX)
        return &mox_null;
    char buf[64];
    mox_value_t *r = conv(buf, sizeof buf, static_cast<unsigned>(int_of(f)), static_cast<int>(prec), v);
    return r ? r : &mox_null;
}

mox_value_t *b_strf(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *fmt = mox_arg(st, 1), *env = mox_arg(st, 2);
    const char *t;
    size_t n;
    mox_dir_t *d = nullptr;
    if (!str_arg(fmt, &t, &n) || !env || !env_arg(env, &d))
        return syntax(st, self);
    Pin pin_fmt(st, fmt), pin_env(st, env);
    stack_drop_frame(st); // braced items are evaluated where strf was called
    mox_sink_t out;
    mox_sink_buffer_init(&out);
    struct Release {
        mox_sink_t *s;
        ~Release() { mox_sink_buffer_release(s); }
    } release{&out};
    mox_format(st, &out, t, n, d);
    const char *x;
    size_t xn;
    mox_sink_buffer_text(&out, &x, &xn);
    return mox_or_null(mox_string_new(x ? x : "", xn));
}

}  // namespace

extern "C" size_t mox_format(mox_state_t *st, mox_sink_t *sink, const char *format, size_t len, mox_dir_t *env)
{
    if (!format)
        return 0;
    return Engine(st, sink, format, len, env).run();
}

extern "C" mox_value_t *mox_fmt_add(mox_dir_t *fmt, char letter, const char *help, mox_fmt_conv_fn conv)
{
    if (!fmt || !conv || !letter)
        return nullptr;
    char name[2] = {letter, '\0'};
    return mox_add_fn_data(fmt, name, help, run_conv, 3, reinterpret_cast<intptr_t>(conv));
}

mox_value_t *mox::fmt_fprintf(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *stream = mox_arg(st, 1), *fmt = mox_arg(st, 2), *env = mox_arg(st, 3);
    mox_sink_t *real = nullptr;
    const char *t;
    size_t n;
    mox_dir_t *d = nullptr;
    if (!mox_stream_sink(stream, &real) || !str_arg(fmt, &t, &n) || !env)
        return syntax(st, self);
    if (!is_nul(env) && !env_arg(env, &d))
        return syntax(st, self);
    Pin pin_stream(st, stream), pin_fmt(st, fmt), pin_env(st, env);
    stack_drop_frame(st); // braced items are evaluated where fprintf was called
    StreamSink proxy;
    mox_sink_init(&proxy.sink, stream_putc, nullptr, nullptr);
    proxy.sink.write = stream_write;
    proxy.stream = stream;
    size_t count = mox_format(st, real ? &proxy.sink : nullptr, t, n, d);
    return mox_or_null(mox_int_new(static_cast<int64_t>(count)));
}

// The entry points the catalogue registers.
const mox_fn_cb mox::body::b_strf = ::b_strf;
const mox_fn_cb mox::body::io_fprintf = mox::fmt_fprintf;

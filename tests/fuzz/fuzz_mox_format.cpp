// Random format texts through the Mox format engine into a buffer sink, over a random
// vector or directory of values, on the sandbox state (mox_sandbox.h). The input is the
// format text, then after a 0x01 byte the bytes that build the values. The engine runs
// from a host command, so braced items run as script code with the same interrupt path
// as any script.
#include "fuzz/mox_sandbox.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Input {
    std::string format;
};

// Widths and precisions that fit an int are honoured, so a long one is only memory: the
// ones that do not fit (which the engine must refuse) are kept.
bool fits_memory(const std::string &f)
{
    for (size_t i = 0; i < f.size();) {
        if (f[i] < '0' || f[i] > '9') {
            ++i;
            continue;
        }
        int64_t v = 0;
        for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
            v = v > INT64_MAX / 20 ? v : v * 10 + (f[i] - '0');
        if (v > 100000 && v <= INT_MAX)
            return false;
    }
    return true;
}

mox_value_t *make_value(const uint8_t *&p, const uint8_t *end)
{
    uint8_t kind = *p++;
    auto take = [&](size_t n) {
        size_t k = static_cast<size_t>(end - p) < n ? static_cast<size_t>(end - p) : n;
        std::string s(reinterpret_cast<const char *>(p), k);
        p += k;
        return s;
    };
    switch (kind % 7) {
    case 0: {
        std::string b = take(2);
        int64_t v = b.size() == 2 ? static_cast<int16_t>((b[0] & 0xff) | (b[1] << 8)) : 0;
        return mox_int_new(kind & 0x80 ? (kind & 0x40 ? INT64_MIN : INT64_MAX) : v);
    }
    case 1: {
        std::string s = take(p < end ? *p++ % 12 : 0);
        return mox_string_new(s.data(), s.size());
    }
    case 2:
        return &mox_null;
    case 3: {
        mox_dir_t *v = mox_vector_new();
        mox_dir_set_index(v, 0, mox_int_new(kind));
        mox_dir_set_index(v, 1, mox_string_new("in", 2));
        return mox_dir_value(v);
    }
    case 4:
        return mox_code_new(mox_string_new("c", 1), "fuzz", 1);
    case 5:
        return mox_ip_new(10, 0, 0, kind);
    default:
        return mox_int_new(kind);
    }
}

mox_value_t *run_format(mox_value_t *self, mox_state_t *st)
{
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto *in = reinterpret_cast<Input *>(fn->data);
    mox_value_t *env = mox_dir_get(st->root, "fuzzenv");
    mox_dir_t *d = nullptr;
    if (!mox_env_of(env, &d))
        d = nullptr;
    mox_sink_t out;
    mox_sink_buffer_init(&out);
    size_t n = mox_format(st, &out, in->format.data(), in->format.size(), d);
    const char *t;
    size_t len;
    mox_sink_buffer_text(&out, &t, &len);
    if (n != len) // the count is what the sink took
        abort();
    mox_sink_buffer_release(&out);
    return &mox_null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 1, size));
    const uint8_t *end = data + size;
    Input in{std::string(reinterpret_cast<const char *>(data), split ? static_cast<size_t>(split - data) : size)};
    if (!fits_memory(in.format))
        return 0;
    mox_state_t *st = mox_sandbox::new_state();
    // The values: a vector, or a directory holding each under its position and a name.
    const uint8_t *p = split ? split + 1 : end;
    bool named = p < end && (*p++ & 1);
    mox_dir_t *env = named ? mox_dir_new() : mox_vector_new();
    for (int i = 0; i < 8 && p < end; ++i) {
        mox_value_t *v = make_value(p, end);
        mox_dir_set_index(env, i, v);
        if (named) {
            char name[2] = {static_cast<char>('a' + i), '\0'};
            mox_dir_set(env, name, v);
        }
    }
    mox_dir_set(st->root, "fuzzenv", mox_dir_value(env));
    mox_add_fn_data(st->root, "fuzzformat", "- format the input", run_format, 0, reinterpret_cast<intptr_t>(&in));
    mox_sandbox::run(st, "fuzzformat", 10);
    return 0;
}

// Random text as a Mox parse object driven through every scan command, in an order and
// with arguments taken from the input, on the sandbox state (mox_sandbox.h). The first
// byte gives the number of steps that follow it; the rest is the text. After every step
// the remaining text must still be a tail of the text scanned.
#include "fuzz/mox_sandbox.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Input {
    std::string steps;
    std::string text;
};

const char *const kCommands[] = {"scanint",  "scanintval", "scanhex",   "scanhexw",    "scanstr",   "scanid",
                                 "scanitemstr", "scancode", "scanvalue", "scanitem",   "scanmatch", "scantomatch",
                                 "scanopterm", "scanspace", "scanwhite", "scanned",    "scanempty"};
constexpr size_t kCount = sizeof kCommands / sizeof kCommands[0];

// The target of the scans: it must receive a value.
mox_value_t *take_value(mox_value_t *, mox_state_t *st)
{
    if (!mox_arg(st, 1))
        abort();
    return mox_true;
}

bool is_tail(mox_value_t *obj, const std::string &text)
{
    const char *t;
    size_t n;
    mox_value_t *rest = mox_dir_get_index(reinterpret_cast<mox_dir_t *>(obj), 0);
    return mox_string_text(rest, &t, &n) && n <= text.size() && memcmp(t, text.data() + text.size() - n, n) == 0;
}

mox_value_t *run_scans(mox_value_t *self, mox_state_t *st)
{
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto *in = reinterpret_cast<Input *>(fn->data);
    mox_dir_t *root = st->root;
    auto *parse = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "parse"));
    mox_value_t *text = mox_string_new(in->text.data(), in->text.size());
    mox_dir_t *obj = mox_vector_new();
    mox_dir_set_index(obj, 0, text);
    mox_dir_set_index(obj, 1, text);
    mox_dir_set_index(obj, 2, &mox_null);
    mox_dir_set(root, "fuzzobj", mox_dir_value(obj));
    mox_dir_t *alts = mox_vector_new();
    const char *const words[] = {",", ";", "ab", "\n", " = ", "0x", "}"};
    for (int i = 0; i < 7; ++i)
        mox_dir_set_index(alts, i, mox_string_new(words[i], strlen(words[i])));
    mox_dir_set(root, "fuzzalts", mox_dir_value(alts));
    mox_value_t *target = mox_dir_get(root, "fuzztake");
    for (unsigned char step : in->steps) {
        const char *name = kCommands[step % kCount];
        unsigned arg = step / kCount;
        mox_value_t *c = mox_dir_get(parse, name);
        auto bind = [&](mox_value_t *v) { c = c ? mox_closure_bind(c, v, st, false) : nullptr; };
        if (!strcmp(name, "scanhexw"))
            bind(mox_int_new(static_cast<int64_t>(arg % 20) - 2));
        else if (!strcmp(name, "scanitem"))
            bind(arg & 1 ? &mox_null : mox_string_new(",;=", arg % 4));
        else if (!strcmp(name, "scanmatch") || !strcmp(name, "scantomatch"))
            bind(mox_dir_get(root, "fuzzalts"));
        else if (!strcmp(name, "scanopterm")) {
            bind(mox_dir_get(parse, "op"));
            bind(arg & 2 ? mox_dir_get(parse, "scanintval") : &mox_null);
        }
        bool takes_target = strcmp(name, "scanspace") && strcmp(name, "scanwhite") && strcmp(name, "scanned") &&
                            strcmp(name, "scanempty");
        if (takes_target)
            bind(arg & 1 ? target : &mox_null);
        bind(mox_dir_value(obj));
        if (c)
            mox_execute(c, st);
        if (!is_tail(mox_dir_value(obj), in->text))
            abort();
    }
    return &mox_null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    size_t steps = data[0] % 48;
    if (steps > size - 1)
        steps = size - 1;
    Input in{std::string(reinterpret_cast<const char *>(data + 1), steps),
             std::string(reinterpret_cast<const char *>(data + 1 + steps), size - 1 - steps)};
    mox_state_t *st = mox_sandbox::new_state();
    mox_add_fn(st->root, "fuzztake", "<v> - take a scanned value", take_value, 1);
    mox_add_fn_data(st->root, "fuzzscan", "- scan the input", run_scans, 0, reinterpret_cast<intptr_t>(&in));
    mox_sandbox::run(st, "fuzzscan", 8);
    return 0;
}

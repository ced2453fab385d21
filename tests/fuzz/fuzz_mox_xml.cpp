// Random text through parse.scanxml to the end of the text, once with a handler for every
// item kind (each handler run with the item's parts) and once with none, on the sandbox
// state (mox_sandbox.h). The remaining text must always be a tail of the text scanned.
#include "fuzz/mox_sandbox.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool is_tail(mox_value_t *obj, const std::string &text)
{
    const char *t;
    size_t n;
    mox_value_t *rest = mox_dir_get_index(reinterpret_cast<mox_dir_t *>(obj), 0);
    return mox_string_text(rest, &t, &n) && n <= text.size() && memcmp(t, text.data() + text.size() - n, n) == 0;
}

mox_value_t *run_xml(mox_value_t *self, mox_state_t *st)
{
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto *text = reinterpret_cast<std::string *>(fn->data);
    auto *parse = reinterpret_cast<mox_dir_t *>(mox_dir_get(st->root, "parse"));
    mox_value_t *handlers = mox_dir_get(st->root, "fuzzhandlers");
    mox_value_t *none = mox_dir_value(mox_dir_new());
    mox_dir_set(st->root, "fuzznone", none);
    for (mox_value_t *d : {handlers, none}) {
        mox_value_t *s = mox_string_new(text->data(), text->size());
        mox_dir_t *obj = mox_vector_new();
        mox_dir_set_index(obj, 0, s);
        mox_dir_set_index(obj, 1, s);
        mox_dir_set_index(obj, 2, &mox_null);
        mox_dir_set(st->root, "fuzzobj", mox_dir_value(obj));
        for (size_t i = 0; i <= text->size(); ++i) {
            mox_value_t *c = mox_dir_get(parse, i & 1 ? "scanxmlid" : "scanxml");
            if (!(i & 1))
                c = c ? mox_closure_bind(c, d, st, false) : nullptr;
            c = c ? mox_closure_bind(c, mox_dir_get(st->root, "fuzzrun"), st, false) : nullptr;
            c = c ? mox_closure_bind(c, mox_dir_value(obj), st, false) : nullptr;
            mox_value_t *r = c ? mox_execute(c, st) : nullptr;
            if (!is_tail(mox_dir_value(obj), *text))
                abort();
            if (r != mox_true && !(i & 1))
                break;
        }
    }
    return &mox_null;
}

// The target of scanxml: runs the bound handler (scanxmlid hands it a string).
mox_value_t *run_handler(mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!v)
        abort();
    if (mox_is_type(v, &mox_type_closure))
        mox_execute(v, st);
    return mox_true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    mox_state_t *st = mox_sandbox::new_state();
    mox_add_fn(st->root, "fuzzrun", "<fn> - run a bound handler", run_handler, 1);
    mox_add_fn_data(st->root, "fuzzxml", "- scan the input", run_xml, 0, reinterpret_cast<intptr_t>(&text));
    static const char setup[] =
        "set fuzzhandlers [pi = [t]:{len t!}, cmt = [t]:{len t!}, decl = [i, r]:{len r!}, "
        "mttag = [n, a]:{len a!}, stag = [n, a]:{len a!}, etag = [n]:{len n!}, text = [t]:{len t!}]\n"
        "fuzzxml\n";
    mox_sandbox::run(st, setup, sizeof setup - 1);
    return 0;
}

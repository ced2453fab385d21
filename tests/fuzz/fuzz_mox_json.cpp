// Random text through the JSON reader (json.val on the whole text, json.scanjson from the
// front of a parse object), every value read written back with json.str and json.strp,
// on the sandbox state (mox_sandbox.h) with the JSON directory added as `json`.
#include "fuzz/mox_sandbox.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

mox_value_t *call(mox_state_t *st, mox_dir_t *dir, const char *name, std::initializer_list<mox_value_t *> args)
{
    mox_value_t *c = mox_dir_get(dir, name);
    for (mox_value_t *a : args)
        c = c ? mox_closure_bind(c, a, st, false) : nullptr;
    return c ? mox_execute(c, st) : nullptr;
}

void write_back(mox_state_t *st, mox_dir_t *json, mox_value_t *v)
{
    if (!v)
        return;
    call(st, json, "str", {v});
    call(st, json, "strp", {v});
}

mox_value_t *run_json(mox_value_t *self, mox_state_t *st)
{
    auto *fn = reinterpret_cast<mox_fn_t *>(reinterpret_cast<mox_closure_t *>(self)->code);
    auto *text = reinterpret_cast<std::string *>(fn->data);
    auto *json = reinterpret_cast<mox_dir_t *>(mox_dir_get(st->root, "json"));
    auto *parse = reinterpret_cast<mox_dir_t *>(mox_dir_get(st->root, "parse"));
    mox_value_t *s = mox_string_new(text->data(), text->size());
    mox_dir_set(st->root, "fuzztext", s);
    write_back(st, json, call(st, json, "val", {s}));
    write_back(st, json, call(st, json, "obj", {s}));
    mox_value_t *obj = call(st, parse, "scan", {s});
    mox_dir_set(st->root, "fuzzobj", obj);
    for (int i = 0; i < 4 && call(st, json, i & 1 ? "scanjsonobj" : "scanjson", {mox_dir_get(st->root, "fuzztake"), obj}) == mox_true; ++i)
        write_back(st, json, mox_dir_get(st->root, "fuzzgot"));
    return &mox_null;
}

// The target of the scans: keeps the value for writing back.
mox_value_t *take_value(mox_value_t *, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1);
    if (!v)
        abort();
    mox_dir_set(st->root, "fuzzgot", v);
    return mox_true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    mox_state_t *st = mox_sandbox::new_state();
    mox_dir_t *json = mox_dir_new();
    mox_json_register(st, json);
    mox_add_dir(st->root, "json", json);
    mox_add_fn(st->root, "fuzztake", "<v> - take a scanned value", take_value, 1);
    mox_add_fn_data(st->root, "fuzzjson", "- read and write the input", run_json, 0, reinterpret_cast<intptr_t>(&text));
    mox_sandbox::run(st, "fuzzjson", 8);
    return 0;
}

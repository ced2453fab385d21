// JSON throughput of libmox: a document of about 1 MB (an array of small objects) is read
// with json.val and written back with json.str; prints MB/s each way.
#include "mox/mox.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

mox_value_t *call(mox_state_t *st, mox_dir_t *dir, const char *name, mox_value_t *arg)
{
    mox_value_t *c = mox_dir_get(dir, name);
    c = c ? mox_closure_bind(c, arg, st, false) : nullptr;
    return c ? mox_execute(c, st) : nullptr;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main()
{
    mox_types_init();
    mox_dir_t *root = mox_dir_new();
    mox_state_t *st = mox_state_new(root);
    const char *argv[] = {"mox_json_bench", nullptr};
    mox_builtins_register(st, 1, argv);
    mox_dir_t *json = mox_dir_new();
    mox_json_register(st, json);
    mox_add_dir(root, "json", json);

    std::string doc = "[";
    for (int i = 0; doc.size() < 1000000; ++i) {
        if (i)
            doc += ", ";
        doc += "{\"id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i) +
               "\", \"on\": true, \"tags\": [1, 2, 3], \"note\": null}";
    }
    doc += "]";
    mox_value_t *text = mox_string_new(doc.data(), doc.size());
    mox_dir_set(root, "benchtext", text);
    double mb = static_cast<double>(doc.size()) / 1e6;

    auto t0 = std::chrono::steady_clock::now();
    mox_value_t *v = call(st, json, "val", text);
    double read_s = seconds_since(t0);
    if (!v || v == &mox_null) {
        fprintf(stderr, "mox-bench json: the document did not read\n");
        return 1;
    }
    mox_dir_set(root, "benchvalue", v);
    t0 = std::chrono::steady_clock::now();
    mox_value_t *out = call(st, json, "str", v);
    double write_s = seconds_since(t0);
    const char *t;
    size_t n = 0;
    if (!out || !mox_string_text(out, &t, &n))
        return 1;
    printf("mox-bench json: read %.1f MB/s, write %.1f MB/s (%.2f MB document, %zu bytes written)\n",
           mb / read_s, static_cast<double>(n) / 1e6 / write_s, mb, n);
    mox_free_all();
    return 0;
}

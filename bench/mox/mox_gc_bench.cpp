// Memory per value and collection time of libmox, through the public API: the resident
// size of a million ints and of a million 16-byte strings, one collection with a million
// live values, and the sweep of a million dead ones.
#include "mox/mox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

struct Node {
    mox_value_t hdr;
    mox_value_t *next;
};
mox_type_t *node_type;

void node_mark(mox_value_t *v, uint32_t epoch) { mox_mark(reinterpret_cast<Node *>(v)->next, epoch); }
void node_free(mox_value_t *v) { free(v); }

mox_value_t *node_new(mox_value_t *next)
{
    auto *n = static_cast<Node *>(malloc(sizeof(Node)));
    mox_value_init(n, node_type, 1);
    n->next = next;
    return &n->hdr;
}

long rss_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

constexpr int kN = 1000000;

}  // namespace

int main()
{
    mox_types_init();
    node_type = mox_type_new(0, mox_type_new_id(), "node", nullptr, nullptr, nullptr, node_free, node_mark);

    long r0 = rss_bytes();
    for (int i = 0; i < kN; ++i)
        mox_int_new(i + 1000);
    long per_int = (rss_bytes() - r0) / kN;
    mox_gc(nullptr);

    r0 = rss_bytes();
    for (int i = 0; i < kN; ++i)
        mox_string_new("0123456789abcdef", 16);
    long per_str = (rss_bytes() - r0) / kN;
    mox_gc(nullptr);

    // A million live values: ints and host nodes in a vector, a quarter in one chain.
    mox_dir_t *root = mox_vector_new();
    int idx = 0;
    for (int i = 0; i < kN * 3 / 8; ++i) {
        mox_dir_set_index(root, idx++, mox_int_new(i + 1000));
        mox_dir_set_index(root, idx++, node_new(nullptr));
    }
    mox_value_t *chain = nullptr;
    for (int i = 0; i < kN / 4; ++i)
        chain = node_new(chain);
    mox_dir_set_index(root, idx++, chain);
    auto t0 = std::chrono::steady_clock::now();
    mox_gc(mox_dir_value(root));
    double collect = ms_since(t0);
    mox_gc(nullptr);

    for (int i = 0; i < kN; ++i)
        mox_int_new(i + 1000);
    t0 = std::chrono::steady_clock::now();
    mox_gc(nullptr);
    double sweep = ms_since(t0);

    printf("mox-bench gc: int %ld B/value, string16 %ld B/value, collect %.1f ms per 1M live values, "
           "free %.1f ms per 1M dead values\n",
           per_int, per_str, collect, sweep);
    return 0;
}

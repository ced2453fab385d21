// The floor of the HID request benchmark: N GLOBAL PROBETIME requests on one bench probe by
// bare hid_write/hid_read_timeout, then the same through pltool's pool (hid_send and
// hid_recv on a pooled connection, the per-report path of `hid.rpc`). Prints the bare
// loop's time and the allocations per report of both loops (counted with the sanitizer's
// allocation hooks when the program has them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pltool_exe/hid_pool.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

volatile long g_allocs = 0;
void on_malloc(const volatile void*, size_t) { g_allocs = g_allocs + 1; }
void on_free(const volatile void*) {}

}  // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "/dev/simprobe-hidraw-KHID0001";
    const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    const bool counting = __sanitizer_install_malloc_and_free_hooks != nullptr;
    if (counting)
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    hid_init();
    hid_device* dev = hid_open_path(path);
    if (!dev) {
        std::fprintf(stderr, "hid_rpc_floor: cannot open %s\n", path);
        return 1;
    }
    unsigned char req[2] = {0, 64}, rep[1024];
    long before = g_allocs;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (hid_write(dev, req, sizeof req) != 2 || hid_read_timeout(dev, rep, sizeof rep, 1000) <= 0 || rep[0] != 64) {
            std::fprintf(stderr, "hid_rpc_floor: request %d failed\n", i);
            return 1;
        }
    auto t1 = std::chrono::steady_clock::now();
    long bare_allocs = g_allocs - before;
    hid_close(dev);

    uint32_t h = hid_pool_open_path(path);
    hid_conn_t* c = hid_conn_find(h);
    if (!c) {
        std::fprintf(stderr, "hid_rpc_floor: the pool cannot open %s\n", path);
        return 1;
    }
    before = g_allocs;
    for (int i = 0; i < n; ++i) {
        std::memcpy(hid_conn_txbuf(c), req, sizeof req);
        int got = 0;
        if (hid_send(c, 2) || hid_recv(c, &got, 9, 1000)) {
            std::fprintf(stderr, "hid_rpc_floor: pooled request %d failed\n", i);
            return 1;
        }
    }
    long pool_allocs = g_allocs - before;
    hid_pool_close(h);
    hid_exit();
    double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    std::printf("bare_us %.0f\nrequests %d\n", us, n);
    if (counting)
        std::printf("bare_allocs_per_report %.3f\npool_allocs_per_report %.3f\n", double(bare_allocs) / n,
                    double(pool_allocs) / n);
    return 0;
}

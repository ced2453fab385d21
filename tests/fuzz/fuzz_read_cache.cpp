// Fuzzes the GDB server's memory read cache: a random region layout over a modelled core's
// memory, then random reads, writes, stops and drops. Every read through the cache must
// equal a direct read of the same bytes, and nothing outside the caller's buffer may be
// touched (the buffers are exactly the request's size, so the sanitizer sees any overrun).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/mem_read_cache.h"
#include "processor/chip_supp.h"

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t Take(unsigned bytes) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            v = v << 8 | (n > 0 ? *p : 0);
            if (n > 0) {
                ++p;
                --n;
            }
        }
        return v;
    }
};

// Address windows away from the system space, whose registers change when read.
constexpr std::uint32_t WINDOWS[] = {0x00000000, 0x1FFFC000, 0x20000000, 0xFFFF8000};
constexpr std::uint32_t KINDS[] = {0, 1, 2, 3, 4, 8, 9, 16};

struct Target {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Target() {
        core->halted = true;
        chip.PrcConnect(false, true, nullptr, nullptr, -1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target* target = new Target;
    Input in{data, size};
    // Up to four regions in one window.
    const std::uint32_t window = WINDOWS[in.Take(1) & 3];
    mem_region_t regions[4] = {};
    mem_region_t* head = nullptr;
    const unsigned count = in.Take(1) & 3;
    for (unsigned i = 0; i <= count; ++i) {
        mem_region_t& r = regions[i];
        r.kind = KINDS[in.Take(1) & 7];
        r.base = window + (in.Take(2) & 0x7FFF);
        r.size = in.Take(2) & 0x7FFF;
        if (std::uint64_t{r.base} + r.size > 0x100000000ull) r.size = static_cast<std::uint32_t>(0 - r.base);
        r.next = head;
        head = &r;
    }
    target->chip.region_list = &head;
    target->core->words.clear();
    MemReadCache cache(4);
    cache.SetProcessor(&target->chip);

    while (in.n > 0) {
        const std::uint32_t op = in.Take(1);
        const std::uint32_t address = window + (in.Take(2) & 0x7FFF);
        switch (op & 3) {
        case 0:
        case 1: {
            std::uint8_t item = static_cast<std::uint8_t>(1u << (in.Take(1) % 3));
            std::uint32_t count = (in.Take(2) % (16384 / item)) + 1;
            // Items as the memory handler picks them: no wider than the alignment.
            while (item > 1 && ((address | count * item) & (item - 1u)) != 0) {
                count *= 2;
                item = static_cast<std::uint8_t>(item / 2);
            }
            std::vector<std::uint8_t> cached(std::size_t(count) * item), direct(cached.size() + 4);
            const errmsg_t e1 = cache.Read(address, count, item, cached.data(), true);
            // The reference read goes into a buffer of the address's alignment.
            std::uint8_t* ref = direct.data() + (address & 3);
            const errmsg_t e2 = target->chip.MemRead(address, static_cast<std::uint16_t>(count), item, ref);
            if ((e1 == nullptr) != (e2 == nullptr)) std::abort();
            if (e1 == nullptr && std::memcmp(cached.data(), ref, cached.size()) != 0) std::abort();
            break;
        }
        case 2: {
            const std::uint32_t value = in.Take(4);
            if (cache.Write(address & ~3u, 1, 4, &value, true) != nullptr) std::abort();
            break;
        }
        default:
            if (op & 4) cache.DropAll();
            else cache.InvalidateAll();
            break;
        }
    }
    target->chip.region_list = nullptr;
    return 0;
}

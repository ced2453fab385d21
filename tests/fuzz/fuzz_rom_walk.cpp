// Fuzz target of the CoreSight ROM-table walker: target memory is made of the input's
// words (an address picks a word by its index), some 4 KB pages fault, and the walk runs
// from a fuzzer-chosen base with callbacks that build every name the listing shows. The
// visited list bounds the walk's depth and time on any graph.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/rom_walk.h"

namespace {

struct Memory {
    std::vector<std::uint32_t> words;
    std::uint8_t fault_mask = 0;
};

bool Read(void* ctx, std::uint32_t address, unsigned count, std::uint32_t* dest) {
    auto* m = static_cast<Memory*>(ctx);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t a = address + 4 * i;
        if ((((a >> 12) * 0x9E3779B1u) >> 29) & m->fault_mask) return false;
        dest[i] = m->words.empty() ? 0 : m->words[(a / 4) % m->words.size()];
    }
    return true;
}

bool Display(rom_walk_t*, int, std::uint32_t, const rom_ident_t& id, const char* type_text,
             const rom_entry_ctx_t*) {
    char buf[64];
    volatile std::size_t sink = std::strlen(type_text);
    if (const char* n = rom_class_name(buf, sizeof buf, id)) sink = sink + std::strlen(n);
    if (const char* n = rom_arch_name(buf, sizeof buf, id.devarch)) sink = sink + std::strlen(n);
    if (const char* n = rom_component_name(rom_pid(id), id.devtype)) sink = sink + std::strlen(n);
    return (id.devid & 1) == 0;  // sometimes skip a subtree
}

void End(rom_walk_t*, unsigned, int, std::uint32_t, int, const std::uint32_t* entries, unsigned count) {
    volatile std::uint32_t sum = 0;
    for (unsigned i = 0; i < count; ++i) sum = sum + entries[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    Memory m;
    std::uint32_t base;
    std::memcpy(&base, data, 4);
    m.fault_mask = data[4];
    for (std::size_t i = 5; i + 4 <= size; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, data + i, 4);
        m.words.push_back(w);
    }
    rom_walk_t walk;
    rom_walk_init(&walk, Display, End, nullptr, nullptr);
    rom_device_show(Read, &m, 0, base & ~0xFFFu, ~0ull, nullptr, &walk);
    if (walk.visited_count > ROM_VISITED_MAX) __builtin_trap();
    return 0;
}

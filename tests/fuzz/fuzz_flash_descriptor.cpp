// Fuzz target of the descriptor parse and the sector map: the input is descriptor bytes
// (first byte: forced layout), parsed, turned into sector rules, then looked up at
// addresses taken from the input, counted over ranges and described as a layout text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "flash_bralt/flash_params.h"
#include "flash_bralt/flash_sectors.h"

namespace {

std::uint32_t word_at(const uint8_t* data, size_t size, size_t at) {
    std::uint32_t w = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i) w |= std::uint32_t(data[at + i]) << (8 * i);
    return w;
}

void ignore(void*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int force = data[0] % 3;
    const uint8_t* bytes = data + 1;
    const size_t len = size - 1;
    flash_desc_t desc;
    if (!flash_desc_parse(bytes, len, force, &desc)) return 0;
    sector_entry_t entries[40];
    const std::uint32_t n = flash_desc_entries(bytes, len, desc, entries, 40);
    sector_map_t map;
    std::uint32_t total = 0;
    sector_rules_build(&map, desc.dev_addr, desc.dev_size, entries, n, &total);
    if (data[0] & 0x80) map.uniform_sector_size = 1u << (data[0] & 31);

    char text[SECTOR_LAYOUT_TEXT_SIZE];
    sector_layout_text(map, desc.dev_addr, text);
    if (std::strlen(text) >= sizeof text) __builtin_trap();
    for (size_t at = 0; at + 8 <= len && at < 256; at += 8) {
        const std::uint32_t address = word_at(bytes, len, at);
        const std::uint32_t length = word_at(bytes, len, at + 4);
        std::uint32_t s = 0, st = 0, idx = 0, next = 0, first = 0, count = 0;
        std::uint8_t flag = 0;
        map.SectorAt(address, &s, &st, &idx, &next, &flag);
        count_sectors(map, address, length & 0xFFFFF, &first, &next, &count, ignore, nullptr);
    }
    map.ForEachSector([](void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) { return true; }, nullptr);
    return 0;
}

/*
 * Lists the components found from a ROM table base by handing a set of printing callbacks to the
 * shared ROM walker. The entry points all end in rom_list_walk, which owns the walk state for one
 * listing; they differ in where the base address and the read function come from. The callbacks
 * keep no state of their own, and the result tells whether everything could be read.
 */
#include "processor/rom_list.h"

#include <cstdio>

#include "common/rom_walk.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

// The context pointer must be a Chip_supp, as rom_table_list and rom_list_from pass it. A count
// over 0xFFFF is refused because the cast would cut it: 0x10000 words would become 0.
bool read_words(void* processor, std::uint32_t address, unsigned count, std::uint32_t* dest) {
    auto* chip = static_cast<Chip_supp*>(processor);
    return count <= 0xFFFF && chip->MemRead(address, static_cast<std::uint16_t>(count), 4, dest) == nullptr;
}

// An ARM architecture name stands for the component's name in this listing.
bool show_component(rom_walk_t*, int rom, std::uint32_t address, const rom_ident_t& id, const char* type_text,
                    const rom_entry_ctx_t* entry) {
    char text[480];
    rom_component_text(text, sizeof text, id, type_text, entry, true);
    if (rom == 0)
        msg_print(stderr, "Nc: RBASE %08X: %s\n", address, text);
    else
        msg_print(stderr, "Nc: ROM %d %08X: %s\n", rom, address, text);
    return true;
}

void show_seen(rom_walk_t*, int rom, std::uint32_t address, unsigned position) {
    msg_print(stderr, "Nc: ROM %d %08X: device %u (already displayed)\n", rom, address, position);
}

void show_failure(rom_walk_t*, unsigned visited, int rom, std::uint32_t address, const rom_ident_t*,
                  rom_failure_t, const char* reason) {
    // Every failure, a full visited list included, goes through the one failure line.
    msg_print(stderr, "Nc: ROM %d 0x%08X: (dev #%u) %s - powered down?\n", rom, address, visited, reason);
}

void show_end(rom_walk_t*, unsigned visited, int rom, std::uint32_t address, int cls, const std::uint32_t*,
              unsigned count) {
    msg_print(stderr, "Nc: ROM %u %08X: ROM end (class %d, %u entries 1st ref ROM %d)\n", visited, address, cls,
              count, rom);
}

}  // namespace

// Without list_ends the walker gets a null end callback, so no closing lines are printed. The walk
// starts as ROM 0, which show_component prints as RBASE.
bool rom_list_walk(rom_read_fn_t read, void* processor, std::uint32_t base, bool list_ends) {
    rom_walk_t walk;
    rom_walk_init(&walk, show_component, list_ends ? show_end : nullptr, show_failure, show_seen);
    rom_device_show(read, processor, 0, base, ~0ull, nullptr, &walk);
    return walk.all_read;
}

bool rom_list_from(Chip_supp* chip, std::uint32_t base, bool list_ends) {
    return rom_list_walk(read_words, chip, base, list_ends);
}

bool rom_table_list(Chip_supp* chip, bool list_ends) {
    return rom_list_base(read_words, chip, chip->ap_base, list_ends);
}

bool rom_list_base(rom_read_fn_t read, void* processor, std::uint32_t ap_base, bool list_ends) {
    // Clears the two flag bits: 0xE00FF003 gives 0xE00FF000, while a value of 3 gives 0 and counts
    // as unknown.
    const std::uint32_t base = ap_base & ~3u;
    if (base == 0) {
        msg_print(stderr, "Nc: Base ROM address uknown\n");
        return false;
    }
    return rom_list_walk(read, processor, base, list_ends);
}

#include "processor/rom_list.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/rom_walk.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t ARM_ARCHITECT = 0x23B;

bool read_words(void* processor, std::uint32_t address, unsigned count, std::uint32_t* dest) {
    auto* chip = static_cast<Chip_supp*>(processor);
    return count <= 0xFFFF && chip->MemRead(address, static_cast<std::uint16_t>(count), 4, dest) == nullptr;
}

// Appends to a line buffer, never past its end.
struct line_t {
    char text[512];
    std::size_t used = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (used >= sizeof text - 1) return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(text + used, sizeof text - used, format, ap);
        va_end(ap);
        if (n > 0) used = std::min(sizeof text - 1, used + std::size_t(n));
    }
};

bool show_component(rom_walk_t*, int rom, std::uint32_t address, const rom_ident_t& id, const char* type_text,
                    const rom_entry_ctx_t* entry) {
    line_t line;
    if (rom == 0)
        line.add("Nc: RBASE");
    else
        line.add("Nc: ROM %d", rom);
    line.add(" %08X: %sCID %08X PID %010llX", address, "", rom_cid(id),
             static_cast<unsigned long long>(rom_pid(id)));
    char cls[32];
    const char* cls_name = rom_class_name(cls, sizeof cls, id);
    line.add(" %s", cls_name ? cls_name : "class <fail>");
    bool arch_named = false;
    if (rom_component_class(id) == 9 && ((id.devarch >> 20) & 1)) {
        const std::uint32_t architect = id.devarch >> 21;
        char arch[48];
        const char* name = rom_arch_name(arch, sizeof arch, id.devarch);
        if (architect == ARM_ARCHITECT) {
            if (name) {
                line.add(" ARM %s", name);
                arch_named = true;
            } else {
                line.add(" ARCH ARM");
            }
        } else {
            line.add(" ARCH %X", architect);
        }
        if (!name)
            line.add(":%03Xv%ur%u", id.devarch & 0xFFF, ((id.devarch >> 12) & 0xF) + 1, (id.devarch >> 16) & 0xF);
    }
    if (!arch_named) {
        if (const char* name = rom_component_name(rom_pid(id), id.devtype)) line.add(" %s", name);
    }
    line.add(" %s", type_text);
    if (entry && entry->power_id != 0) line.add(" power 0x%X", entry->power_id);
    msg_print(stderr, "%s\n", line.text);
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
    const std::uint32_t base = ap_base & ~3u;
    if (base == 0) {
        msg_print(stderr, "Nc: Base ROM address uknown\n");
        return false;
    }
    return rom_list_walk(read, processor, base, list_ends);
}

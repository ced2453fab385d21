// Fuzz target of the dynamic-descriptor load: the input scripts target RAM at 0x20000000
// (the record, the name, the descriptor and the part ID all come from it, pointers
// included) plus the record's offset and one word that faults. After the load the
// programmer's name is terminated, its part ID within bounds and its sector map walkable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chip/fake_core.h"
#include "flash_bralt/flash_program.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t kRam = 0x20000000;
constexpr std::size_t kRamMax = 8192;

void quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Bytes 0-1: record offset (any alignment); bytes 2-3: index of a faulting word (0: none).
    const std::uint32_t offset = (data[0] | (data[1] << 8)) % kRamMax;
    const std::uint32_t fault_word = data[2] | (data[3] << 8);
    const uint8_t* ram = data + 4;
    const std::size_t ram_len = std::min(size - 4, kRamMax);

    auto* core = new FakeCore;
    Chip_supp chip(core, nullptr);
    chip.PrcSetMessageCallback(quiet);
    for (std::size_t at = 0; at < ram_len; at += 4) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < 4 && at + i < ram_len; ++i) w |= std::uint32_t(ram[at + i]) << (8 * i);
        core->words[kRam + static_cast<std::uint32_t>(at)] = w;
    }
    if (fault_word != 0) core->faulting.insert(kRam + 4 * fault_word);

    Flash_bralt flash(0, 0x80000, 4096);
    flash.message_cb = quiet;
    flash.LoadDynamicInfo(&chip, kRam + offset);

    if (std::memchr(flash.device_name, 0, sizeof flash.device_name) == nullptr) __builtin_trap();
    if (flash.part_id_len > Flash_bralt::PART_ID_SIZE) __builtin_trap();
    flash_params_t params;
    if (flash.GetParams(&params) == nullptr) {
        char text[SECTOR_LAYOUT_TEXT_SIZE];
        sector_layout_text(flash, params.dev_addr, text);
        if (std::strlen(text) >= sizeof text) __builtin_trap();
    }
    flash.ForEachSector([](void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) { return true; }, nullptr);
    return 0;
}

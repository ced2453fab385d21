// Register texts from monitor commands into the register view of the bench part's GPIO
// file: name look-up, value parsing and condition evaluation must answer without reading
// or writing past any buffer, and a found entry must lie inside its table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "expat_xml/part_search.h"
#include "stub_base/dir_path.h"
#include "stub_base/options.h"
#include "processor/chip_supp.h"
#include "processor/emu_if_pellow.h"
#include "processor/periph_view.h"

namespace {

Chip_supp* view() {
    static Chip_supp* chip = [] {
        static Gdb_remote config;
        auto* c = new Chip_supp(new Emu_if_pellow(&config), &config);
        DirPath* dirs = new_dir_path('/', ':', 4);
        dirs->AddDir(PELLOW_SOURCE_DIR "/tests/fixtures/parts");
        c->part.part_dirs = dirs;
        chip_part_data_set_vendor(&c->part, "Bralt");
        chip_part_data_set_part(&c->part, "SIMCM4");
        c->part.part_file = strdup("simcm4_part.xml");
        c->part.periph_file = strdup("simcm4_periph.xml");
        if (!load_part_info(&c->part)) std::abort();
        return c;
    }();
    return chip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 4096) return 0;
    Chip_supp* chip = view();
    const std::uint8_t op = data[0], arg = data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    static const char* const periphs[] = {nullptr, "GPIO", "CORE", "gpio", "NONE"};
    const char* periph = periphs[arg % 5];
    switch (op % 3) {
    case 0: {
        int index = -1, group = -1, kind = 0;
        periph_t* found = nullptr;
        if (chip->PrcRegLookup(text.c_str(), &index, &group, &kind, periph, &found) && group == 1) {
            if (found == nullptr || index < 0 || index >= periph_table(found)) std::abort();
        }
        break;
    }
    case 1: {
        std::uint32_t value = 0;
        chip->PrcRegParseValue(periph, static_cast<int>(arg) - 8, text.c_str(), &value);
        break;
    }
    default:
        periph_eval(periph_find(chip, "GPIO"), text.c_str());
        break;
    }
    return 0;
}

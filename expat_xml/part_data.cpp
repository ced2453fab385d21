// Set-up and release of the chip's part-description record.
#include "expat_xml/part_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expat_xml/xml_parse_info.h"
#include "expat_xml/xml_reg.h"

// Handles the lifetime of the chip's record, from zeroed start to release. Release frees what the
// record owns and zeroes it again, hooks and directory pointer included, so a second release finds
// only null pointers.
void chip_part_data_init(chip_part_data_t* chip) { std::memset(chip, 0, sizeof *chip); }

void mem_region_list_free(mem_region_t* list) {
    while (list != nullptr) {
        // Read before the free, as the link lies inside the freed block.
        mem_region_t* next = list->next;
        std::free(list);
        list = next;
    }
}

void chip_part_data_release(chip_part_data_t* chip) {
    std::free(chip->part);
    std::free(chip->part_file);
    std::free(chip->periph_file);
    std::free(chip->flash_driver_copy);
    mem_region_list_free(chip->regions);
    // The register view has released its records first; the readers go last.
    if (chip->kept_regs != nullptr) {
        chip->kept_regs->Reset();
        delete chip->kept_regs;
    }
    delete chip->kept_info;
    chip_part_data_init(chip);
}

void chip_part_data_set_part(chip_part_data_t* chip, const char* part) {
    // Copied before the old text is freed, so part may point to chip->part itself.
    char* copy = part != nullptr ? strdup(part) : nullptr;
    std::free(chip->part);
    chip->part = copy;
}

void chip_part_data_set_vendor(chip_part_data_t* chip, const char* vendor) {
    std::snprintf(chip->vendor, sizeof chip->vendor, "%s", vendor != nullptr ? vendor : "");
}

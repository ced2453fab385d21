// The flash layer's part of starting a loaded image: the chip object's start-after-load
// takes SP and PC from what the default area's driver-image programmer wrote first, when
// the image itself gives no vector table address.
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "processor/chip_supp.h"

bool Chip_supp::DefaultFlashVectors(std::uint32_t* sp, std::uint32_t* pc) {
    Flash_program* program = nullptr;
    if (!flash_areas.GetDefault(&program, nullptr, nullptr, nullptr)) return false;
    // Only a driver-image programmer remembers what it wrote first.
    const auto* bralt = dynamic_cast<const Flash_bralt*>(program);
    if (bralt == nullptr) return false;
    *sp = bralt->first_words[0];
    *pc = bralt->first_words[1];
    return true;
}

// The flash layer as the chip object reaches it (processor/prc_flash.h): it makes, clears
// and frees the chip's flash-area list, gives it the default driver, and tells the start of
// a loaded image the vectors the default area's driver-image programmer wrote first. It is
// registered when the program starts.
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "processor/chip_supp.h"
#include "processor/prc_flash.h"

namespace {

class Flash_chip_link final : public Prc_flash {
public:
    FlashAreaCache* NewAreaList() const override { return new FlashAreaCache(); }
    void DeleteAreaList(FlashAreaCache* list) const override { delete list; }
    void ClearAreaList(FlashAreaCache& list) const override { list.Clear(); }
    void SetDefaultDriver(FlashAreaCache& list, const char* driver) const override { list.SetDefaultDriver(driver); }

    bool DefaultFlashVectors(Chip_supp& chip, std::uint32_t* sp, std::uint32_t* pc) const override {
        Flash_program* program = nullptr;
        if (!chip.flash_areas.GetDefault(&program, nullptr, nullptr, nullptr)) return false;
        // Only a driver-image programmer remembers what it wrote first.
        const auto* bralt = dynamic_cast<const Flash_bralt*>(program);
        if (bralt == nullptr) return false;
        *sp = bralt->first_words[0];
        *pc = bralt->first_words[1];
        return true;
    }
};

const Flash_chip_link kLink;
const bool kRegistered = (prc_flash_register(&kLink), true);

}  // namespace

// Named on every link line of the debug server's library (see flash_bralt/CMakeLists.txt):
// nothing else refers to this file, and its registration must run in every program.
extern "C" void flash_chip_link_anchor() {}

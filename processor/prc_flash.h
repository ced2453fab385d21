// What the chip object needs of the flash layer, which implements this interface and
// registers it at start (flash_bralt/): the chip's flash-area list is the flash layer's
// (made, cleared, given its default driver and freed through it), and starting a loaded
// image may take SP and PC from what the default area's programmer wrote first.
#pragma once
#include <cstdint>

class Chip_supp;
class FlashAreaCache;

class Prc_flash {
public:
    virtual ~Prc_flash();
    virtual FlashAreaCache* NewAreaList() const = 0;
    virtual void DeleteAreaList(FlashAreaCache* list) const = 0;
    // Deletes every area and programmer; the default driver stays.
    virtual void ClearAreaList(FlashAreaCache& list) const = 0;
    virtual void SetDefaultDriver(FlashAreaCache& list, const char* driver) const = 0;
    // The initial SP and reset vector the default area's programmer wrote first; false when
    // there is none.
    virtual bool DefaultFlashVectors(Chip_supp& chip, std::uint32_t* sp, std::uint32_t* pc) const = 0;
};

// The flash layer registers itself once at start, before the first chip object is made.
void prc_flash_register(const Prc_flash* flash);
// The registered flash layer, or null when none registered.
const Prc_flash* prc_flash_registered();

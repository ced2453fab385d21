// The registration of the flash layer the chip object reaches through (see prc_flash.h).
#include "processor/prc_flash.h"

namespace {
const Prc_flash* g_flash = nullptr;
}  // namespace

Prc_flash::~Prc_flash() = default;

void prc_flash_register(const Prc_flash* flash) { g_flash = flash; }

const Prc_flash* prc_flash_registered() { return g_flash; }

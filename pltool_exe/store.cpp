// The store callbacks that queued reads complete through.
#include "pltool_exe/store.h"

void store_u32(void* dst, const std::uint32_t* words, int count, int rc)
{
    if (rc == 0 && dst && words && count > 0)
        *static_cast<std::uint32_t*>(dst) = words[0];
}

void store_u16(void* dst, const std::uint32_t* words, int count, int rc)
{
    if (rc == 0 && dst && words && count > 0)
        *static_cast<std::uint16_t*>(dst) = static_cast<std::uint16_t>(words[0]);
}

void store_u8(void* dst, const std::uint32_t* words, int count, int rc)
{
    if (rc == 0 && dst && words && count > 0)
        *static_cast<std::uint8_t*>(dst) = static_cast<std::uint8_t>(words[0]);
}

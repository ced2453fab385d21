// The probe clock's 64-bit extension: each connection watches the low words of the
// probe's microsecond stamps for a wrap and gives every stamp the high word of its epoch.
#include "pltool_exe/hid_pool.h"

void clock_observe(hid_clock_t *clock, uint32_t low)
{
    if (low < clock->last && clock->last - low > 0xF0000000u)
        clock->wrapped = 1;
    else if (low > clock->last && low - clock->last <= 0xEFFFFFFFu)
        clock->last = low;
}

void clock_extend(const hid_clock_t *clock, uint64_t *stamp)
{
    const uint32_t low = static_cast<uint32_t>(*stamp);
    uint32_t high = clock->epoch;
    if (low > clock->last && low - clock->last > 0xF0000000u)
        high = clock->epoch - 1;  // from before the last wrap
    else if (low < clock->last && clock->last - low > 0xF0000000u)
        high = clock->epoch + 1;
    *stamp = static_cast<uint64_t>(high) << 32 | low;
}

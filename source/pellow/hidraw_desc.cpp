// Report-descriptor walks for hidraw CMSIS-DAP probes: the node's descriptor is read with
// HIDIOCGRDESCSIZE/HIDIOCGRDESC, then walked item by item, never past its end.
#include "source/pellow/hidraw_desc.h"

#include <linux/hidraw.h>

bool Hidraw_GetUsage(const char* path, std::uint16_t* usage_page, std::uint16_t* usage)
{
    if (usage_page)
        *usage_page = 0xFFFF;
    if (usage)
        *usage = 0xFFFF;
    hidraw_report_descriptor desc;
    int size = HidDesc_ReadNode(path, &desc, false);
    if (size <= 0)
        return false;
    return HidDesc_FindUsage(desc.value, static_cast<std::size_t>(size), usage_page, usage);
}

std::uint32_t Hidraw_InputReportSize(const char* path)
{
    hidraw_report_descriptor desc;
    int size = HidDesc_ReadNode(path, &desc, true);
    if (size <= 0)
        return 0;
    return HidDesc_InputReportSize(desc.value, static_cast<std::size_t>(size));
}

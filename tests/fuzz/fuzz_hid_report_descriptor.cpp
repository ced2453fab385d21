// Arbitrary bytes as a HID report descriptor, through both walks (usage and input size).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "source/pellow/hidraw_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Hidraw_MaxDescriptorSize)
        size = Hidraw_MaxDescriptorSize;
    auto exact = std::make_unique<std::uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(exact.get(), data, size);
    std::uint16_t page = 0xFFFF, usage = 0xFFFF;
    HidDesc_FindUsage(exact.get(), size, &page, &usage);
    std::uint32_t n = HidDesc_InputReportSize(exact.get(), size);
    if (n > 65535)
        __builtin_trap();  // counts are one or two bytes
    return 0;
}

// Arbitrary bytes as a HID report descriptor, through the usage walk and the report-count
// walks (input and output, with either end rule).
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
    for (bool input : {true, false}) {
        std::uint32_t last = HidDesc_ReportCount(exact.get(), size, input, HidDesc_End::LastCount);
        std::uint32_t zero = HidDesc_ReportCount(exact.get(), size, input, HidDesc_End::Zero);
        if (last > 65535 || (zero != 0 && zero != last))
            __builtin_trap();  // the rules differ only when no count and item pair was found
    }
    return 0;
}

// Arbitrary bytes as a USB string descriptor answer, and the tail as a locale name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "source/pellow/usb_bulk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t split = size ? data[0] : 0;
    if (size)
        ++data, --size;
    if (split > size)
        split = size;
    auto exact = std::make_unique<std::uint8_t[]>(split ? split : 1);
    if (split)
        std::memcpy(exact.get(), data, split);
    if (wchar_t* w = UsbBulk_DecodeStringDescriptor(exact.get(), split)) {
        std::size_t n = std::wcslen(w);
        if (n > 127 || n * 2 + 2 > split)
            __builtin_trap();  // never more characters than the descriptor holds
        std::free(w);
    }
    std::string locale(reinterpret_cast<const char*>(data + split), size - split);
    UsbBulk_LanguageIdForLocale(locale.c_str());
    return 0;
}

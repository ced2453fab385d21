// Fuzz target of the mailbox STATUS decoding: arbitrary command, parameters, STATUS,
// RESULT and device type. Every result is null or one of the decoder's numbered texts,
// and every line is a tagged, bounded text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "flash_bralt/flash_protocol.h"

namespace {
std::uint32_t word(const uint8_t* data, size_t size, size_t at) {
    std::uint32_t w = 0;
    for (size_t i = 0; i < 4 && at + i < size; ++i) w |= std::uint32_t(data[at + i]) << (8 * i);
    return w;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::uint32_t command = word(data, size, 0), status = word(data, size, 4), result = word(data, size, 8);
    const std::uint32_t p1 = word(data, size, 12), p2 = word(data, size, 16), p3 = word(data, size, 20);
    const std::uint8_t flags = size > 24 ? data[24] : 0;
    const int devtype = size > 25 ? static_cast<int>(data[25]) - 1 : 0;
    flash_decode_t d = flash_status_decode(command, p1, p2, p3, status, (flags & 1) != 0, result, devtype, (flags & 2) != 0);
    const errmsg_t allowed[] = {nullptr, FLASH_ERR_DRIVER_ERROR, FLASH_ERR_AFTER_INIT_FAILED, FLASH_ERR_NOT_SUPPORTED,
                                FLASH_ERR_OP_ERROR};
    bool ok = false;
    for (errmsg_t a : allowed) ok = ok || d.result == a;
    if (!ok) __builtin_trap();
    for (const flash_decode_line_t& l : d.lines)
        if (l.text.size() < 4 || l.text.size() > 512 || l.text[2] != ':') __builtin_trap();
    return 0;
}

// Fuzz target: the probe back end's text handling of outside input. The bytes go through the
// monitor-line parser (SWO sub-commands, baud and transport numbers) as one NUL-terminated
// line, and through the line splitting of probe descriptions and script output as a buffer
// of exactly their length with no terminator, so any read past the bound is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "processor/emu_if_pellow_text.h"

namespace {

void count_line(void* context, const char* line) {
    auto* total = static_cast<std::size_t*>(context);
    *total += std::strlen(line) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A monitor line ends at its first NUL.
    std::string line(reinterpret_cast<const char*>(data), size);
    line.resize(strnlen(line.c_str(), line.size()));
    emu_monitor_request_t r = emu_monitor_parse(line.c_str());
    if (r.kind == EMU_MON_NONE && r.error != nullptr) __builtin_trap();
    if (r.error != nullptr && r.error != EMU_MON_BAD_BAUD && r.error != EMU_MON_BAD_TRANSPORT) __builtin_trap();

    // Description or script output: split within the bound only.
    std::vector<char> text(data, data + size);
    std::size_t total = 0;
    emu_split_lines(text.data(), text.size(), count_line, &total);
    if (total > size + 1) __builtin_trap();

    char reply[513];
    if (size > 0) emu_format_capabilities(data[0], reply, sizeof reply);
    return 0;
}

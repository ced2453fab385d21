// Fuzzes the relay of probe, script and part-description messages: the first byte picks
// the kind, the rest is the text (script names, '*', '%' and empty lines included). Every
// line is captured in a memory stream; a script block's footer must match its header.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gdb_stub_exe/chip_service.h"
#include "stub_base/stub_log.h"

namespace {

std::string captured;

int capture(FILE*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, args);
    va_end(args);
    if (n >= 0) {
        char* mem = nullptr;
        std::size_t len = 0;
        FILE* f = open_memstream(&mem, &len);
        if (f != nullptr) {
            std::fwrite(text, 1, static_cast<std::size_t>(n), f);
            std::fclose(f);
            captured.append(mem, len);
            std::free(mem);
        }
        std::free(text);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int kind = static_cast<int8_t>(data[0]) % 4;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = std::string(text.c_str());  // the relay takes a terminated text
    msg_hook = capture;
    captured.clear();
    chip_message_relay(text.c_str(), kind);
    msg_hook = nullptr;

    const bool tagged = text.size() >= 3 && text[2] == ':' && std::strchr("PNWE", text[0]) != nullptr;
    if (kind == 2 && !tagged) {
        std::size_t star = text.find('*');
        std::string name = star == std::string::npos ? std::string() : text.substr(0, star);
        if (name.size() > 982) name.resize(982);  // the header holds at most 1023 characters
        const std::string header = "Wc: ============= SCRIPT: " + name + " =============";
        if (captured.compare(0, header.size() + 1, header + "\n") != 0) std::abort();
        std::size_t last = captured.rfind('\n', captured.size() - 2);
        if (captured.back() != '\n' || captured.size() - last - 2 != header.size()) std::abort();
    }
    return 0;
}

// Line formatters of the register view: the name, "=", the value (or its unreadable form)
// and the separator that follows, written into a caller's bounded buffer.
#include "processor/periph_format.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace {

// snprintf that reports what it really wrote (never more than size - 1).
std::size_t put(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the full text would have had. Twelve characters into a buffer of 8
// give 12, and 7 is reported. The result is thus below size, and a caller can add it to out and
// still have room for a terminator.
std::size_t put(char* out, std::size_t size, const char* format, ...) {
    if (size == 0) return 0;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(out, size, format, ap);
    va_end(ap);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// The second put gets what the first left over, at least one byte when size was not 0. A name
// longer than width is not cut, it only pushes the value to the right.
std::size_t item(char* out, std::size_t size, const char* name, int width, const char* value, int trailing) {
    std::size_t n = width > 0 ? put(out, size, "%-*s=%s", width, name, value) : put(out, size, "%s=%s", name, value);
    if (trailing <= 0) return n + put(out + n, size - n, "\n");
    return n + put(out + n, size - n, "%*s", trailing, "");
}

}  // namespace

std::size_t periph_fmt_word(char* out, std::size_t size, const char* name, int width, std::uint32_t value,
                            bool readable, int trailing_spaces) {
    // The unreadable form is padded to ten characters, the length of "0x" plus eight digits, so
    // that following items stay in their columns.
    char text[24];
    if (readable)
        std::snprintf(text, sizeof text, "0x%08X", value);
    else
        std::snprintf(text, sizeof text, "<error>   ");
    return item(out, size, name, width, text, trailing_spaces);
}

std::size_t periph_fmt_dword(char* out, std::size_t size, const char* name, int width, std::uint64_t value,
                             bool readable, int trailing_spaces) {
    char text[24];
    if (readable)
        std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    else
        std::snprintf(text, sizeof text, "<error>   ");
    return item(out, size, name, width, text, trailing_spaces);
}

std::size_t periph_fmt_text(char* out, std::size_t size, const char* name, int width, const char* value,
                            bool readable, int trailing_spaces) {
    // value is not looked at when readable is false.
    return item(out, size, name, width, readable ? value : "<error>   ", trailing_spaces);
}

std::size_t periph_fmt_flag(char* out, std::size_t size, const char* name, int width, bool value, bool readable,
                            int trailing_spaces) {
    // All three texts are five characters long, which keeps a row of flags aligned.
    return item(out, size, name, width, !readable ? "error" : value ? "true " : "false", trailing_spaces);
}

std::size_t periph_fmt_flag_prefix(char* out, std::size_t size, bool uncertain, char kind, const char* name) {
    char lower[64];
    std::size_t i = 0;
    // Stops at 63 characters to leave room for the terminator. A null name gives empty braces. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    for (; name != nullptr && name[i] != '\0' && i < sizeof lower - 1; ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    lower[i] = '\0';
    return put(out, size, "%s%c{%s}", uncertain ? "?" : "", kind, lower);
}

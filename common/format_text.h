// printf-style formatting into a std::string, for report and log lines built in pieces.
// Header-only: the debug server's folders and the tests use it alike.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format_text(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (n < static_cast<int>(sizeof text)) return n < 0 ? std::string() : std::string(text, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(args, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    va_end(args);
    out.resize(static_cast<size_t>(n));
    return out;
}

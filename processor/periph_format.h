// Line formatters shared by the register dumps: one "name=value" item at a time, with the
// unreadable forms and the marked-view flag prefix, so the core dump and the peripheral
// view print registers the same way.
#pragma once
#include <cstddef>
#include <cstdint>

// Each formatter appends one item at out (size bytes of room, at least 1) and returns the
// number of characters written; the text is always terminated and never overruns size.
// width 0 writes "name=" without padding, otherwise "%-*s=". trailing_spaces 0 ends the
// item with a newline, otherwise with that many spaces.
std::size_t periph_fmt_word(char* out, std::size_t size, const char* name, int width, std::uint32_t value,
                            bool readable, int trailing_spaces);
std::size_t periph_fmt_dword(char* out, std::size_t size, const char* name, int width, std::uint64_t value,
                             bool readable, int trailing_spaces);
// The value already formatted by the caller (enumerator names, "0x%02X" ...).
std::size_t periph_fmt_text(char* out, std::size_t size, const char* name, int width, const char* value,
                            bool readable, int trailing_spaces);
// "true " or "false", "error" when unreadable.
std::size_t periph_fmt_flag(char* out, std::size_t size, const char* name, int width, bool value, bool readable,
                            int trailing_spaces);
// "?" for an uncertain value, then '+', '!' or '-' by kind, then "{name}" in lower case
// (at most 63 characters of the name).
std::size_t periph_fmt_flag_prefix(char* out, std::size_t size, bool uncertain, char kind, const char* name);

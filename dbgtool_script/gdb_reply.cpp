// The reply cursor of the in-process GDB client: every operation checks what is left of
// the reply before it reads and what the caller's buffer holds before it writes.
#include "dbgtool_script/gdb_reply.h"

#include <cstring>

const char* reply_rewind(GdbReply& r, const char* text, std::size_t length) {
    r.text = text;
    r.length = text != nullptr ? length : 0;
    r.pos = 0;
    return text;
}

bool reply_take_rest(GdbReply& r, char* buffer, std::size_t size, std::size_t* n) {
    const std::size_t rest = reply_left(r);
    if (rest > size) return false;
    if (rest > 0) std::memcpy(buffer, r.text + r.pos, rest);
    r.pos += rest;
    *n = rest;
    return true;
}

bool reply_match(GdbReply& r, const char* literal) {
    const std::size_t n = std::strlen(literal);
    if (reply_left(r) < n || std::memcmp(r.text + r.pos, literal, n) != 0) return false;
    r.pos += n;
    return true;
}

bool reply_take(GdbReply& r, char* buffer, std::size_t n) {
    if (reply_left(r) < n) return false;
    if (n > 0) std::memcpy(buffer, r.text + r.pos, n);
    r.pos += n;
    return true;
}

bool reply_take_binary(GdbReply& r, std::uint8_t* buffer, std::size_t size, std::size_t* n) {
    const std::size_t rest = reply_left(r);
    if (rest > size) return false;
    std::size_t out = 0;
    for (std::size_t i = r.pos; i < r.length; ++i) {
        char c = r.text[i];
        if (c == '}') {
            if (++i >= r.length) return false;
            c = static_cast<char>(r.text[i] ^ 0x20);
        }
        buffer[out++] = static_cast<std::uint8_t>(c);  // never more than rest <= size
    }
    r.pos = r.length;
    *n = out;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hex_byte(const char* two) {
    const int hi = hex_digit(two[0]);
    const int lo = hi < 0 ? -1 : hex_digit(two[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

namespace {

// pairs bytes from the cursor on into buffer; false at the first non-hex character.
bool decode_pairs(const GdbReply& r, std::uint8_t* buffer, std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i) {
        const int b = hex_byte(r.text + r.pos + 2 * i);
        if (b < 0) return false;
        buffer[i] = static_cast<std::uint8_t>(b);
    }
    return true;
}

}  // namespace

bool reply_hex_exact(GdbReply& r, std::uint8_t* buffer, std::size_t n) {
    if (n > reply_left(r) / 2) return false;
    if (!decode_pairs(r, buffer, n)) return false;
    r.pos += 2 * n;
    return true;
}

bool reply_hex_all(GdbReply& r, std::uint8_t* buffer, std::size_t n, std::size_t* count) {
    const std::size_t rest = reply_left(r);
    if (rest % 2 != 0 || rest / 2 > n) return false;
    if (!decode_pairs(r, buffer, rest / 2)) return false;
    r.pos += rest;
    *count = rest / 2;
    return true;
}

bool reply_skip(GdbReply& r, std::size_t n) {
    if (n > reply_left(r) / 2) return false;
    r.pos += 2 * n;
    return true;
}

// A cursor over one reply of the GDB server's packet handlers, as the in-process GDB client
// decodes it: hex pairs, escaped binary and plain text. Replies can hold NUL bytes (the
// register block's gap, binary data), so the cursor is bounded by the reply's length, and
// every copy by the size of the caller's buffer.
#pragma once
#include <cstddef>
#include <cstdint>

struct GdbReply {
    const char* text = nullptr;
    std::size_t length = 0;
    std::size_t pos = 0;
};

// Starts the cursor over length bytes of text; gives the text.
const char* reply_rewind(GdbReply& r, const char* text, std::size_t length);
// The characters after the cursor.
inline std::size_t reply_left(const GdbReply& r) { return r.pos < r.length ? r.length - r.pos : 0; }
inline bool reply_at_end(const GdbReply& r) { return reply_left(r) == 0; }
// The rest (when it fits in size bytes) into buffer, without a NUL; n := its length.
bool reply_take_rest(GdbReply& r, char* buffer, std::size_t size, std::size_t* n);
// True (and past it) when the rest begins with the literal.
bool reply_match(GdbReply& r, const char* literal);
// Exactly n characters, when at least n remain.
bool reply_take(GdbReply& r, char* buffer, std::size_t n);
// The rest (when it is at most size characters) with escapes undone: the character after
// a '}' is XORed with 0x20. n := bytes written. A '}' that ends the reply is refused.
bool reply_take_binary(GdbReply& r, std::uint8_t* buffer, std::size_t size, std::size_t* n);
// One hex digit, either case (-1 when c is none) and two digits, high first (-1: not hex).
int hex_digit(char c);
int hex_byte(const char* two);
// n bytes from 2n hex characters, when at least that many remain; the cursor does not
// move when a character is not hex.
bool reply_hex_exact(GdbReply& r, std::uint8_t* buffer, std::size_t n);
// All pairs of the rest, when it is at most 2n characters and all hex in whole pairs;
// count := bytes decoded. The cursor does not move on failure.
bool reply_hex_all(GdbReply& r, std::uint8_t* buffer, std::size_t n, std::size_t* count);
// Moves 2n characters on, when that many remain.
bool reply_skip(GdbReply& r, std::size_t n);

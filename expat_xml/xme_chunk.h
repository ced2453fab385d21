// Chunked reading of part files, deciphering those shipped enciphered (".xme"): the
// chunk reader, the part-file key setting, and the give-back that lets the file reader
// read bytes again without ever starting inside a cipher block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "expat_xml/blowfish.h"

// The environment variable that holds the part-file key: 16 hexadecimal digits, the
// 8 key bytes in order. There is no built-in key.
constexpr const char XME_KEY_VARIABLE[] = "FMK_XME_KEY";
constexpr std::size_t XME_KEY_SIZE = 8;

// Reader error for an unset or malformed key; it names the variable, never its value.
constexpr const char XME_KEY_ERROR[] =
    "Cannot decipher XME file: FMK_XME_KEY must hold the part-file key as 16 hexadecimal digits.";

// Reads the key from FMK_XME_KEY into key; false when it is unset or not 16 hex digits.
bool xme_key_from_env(uint8_t key[XME_KEY_SIZE]);

// Sets up ctx from FMK_XME_KEY; false (ctx untouched) when the key is missing or malformed.
bool xme_setup(blowfish_ctx_t* ctx);

// Reads up to size bytes of f into buf. With a context, and when bytes were read, zero
// bytes are appended up to the next multiple of 8 and every block is deciphered in
// place: buf must have room for size rounded up to 8. Returns the count read; only
// that many bytes are meaningful.
std::size_t read_chunk(void* buf, std::size_t size, FILE* f, const blowfish_ctx_t* ctx);

// One open part file read chunk by chunk: the file, the decipher context (none for
// plain files) and the bytes still to drop from the front of the next chunk, which
// re-reading from a block boundary brings along.
struct xme_source_t {
    FILE* file;
    const blowfish_ctx_t* ctx;
    std::size_t skip;
};

// Reads the next chunk of up to size bytes (buf has room for size + 1 bytes). full
// becomes true when the file may hold more: a short chunk after a give-back is not the
// end of the file. Returns the count of bytes in buf.
std::size_t xme_read(xme_source_t* src, char* buf, std::size_t size, bool* full);

// Moves the file back by count bytes from the end of the last chunk, so that they are
// read again. An enciphered file moves to the block boundary at or before that
// position and drops the bytes in front of it on the next read. False when it fails.
bool xme_give_back(xme_source_t* src, std::size_t count);

// The decipher context of one file read, set up from FMK_XME_KEY and wiped when the
// read is over.
struct xme_cipher_t {
    blowfish_ctx_t ctx;
    bool ready = false;
    bool Setup() { return ready = xme_setup(&ctx); }
    ~xme_cipher_t() {
        if (ready) blowfish_wipe(&ctx);
    }
};

// Chunk reading of plain and enciphered part files. The cipher works on 8-byte blocks,
// so an enciphered file can only be deciphered from a block boundary: re-reading after
// a give-back starts at the enclosing boundary and drops the bytes before the position.
#include "expat_xml/xme_chunk.h"

#include <cstdlib>
#include <cstring>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each byte is stored as soon as its two digits are read, so a bad digit in the middle leaves a
// partial key, which is wiped before failure is returned.
bool xme_key_from_env(uint8_t key[XME_KEY_SIZE]) {
    const char* text = std::getenv(XME_KEY_VARIABLE);
    if (text == nullptr || std::strlen(text) != 2 * XME_KEY_SIZE) return false;
    for (std::size_t i = 0; i < XME_KEY_SIZE; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            explicit_bzero(key, XME_KEY_SIZE);
            return false;
        }
        // The high digit comes first: "1f" gives hi 1 and lo 15, hence 0x1F.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool xme_setup(blowfish_ctx_t* ctx) {
    uint8_t key[XME_KEY_SIZE];
    if (!xme_key_from_env(key)) return false;
    blowfish_key_schedule(ctx, key, sizeof key);
    // Only the schedule in ctx is needed from here on. A plain memset of a dying local may be
    // optimised away; explicit_bzero is not.
    explicit_bzero(key, sizeof key);
    return true;
}

std::size_t read_chunk(void* buf, std::size_t size, FILE* f, const blowfish_ctx_t* ctx) {
    auto* bytes = static_cast<uint8_t*>(buf);
    std::size_t n = std::fread(bytes, 1, size, f);
    if (n > 0 && ctx != nullptr) {
        // Rounds up to whole blocks: 13 bytes read give 2 blocks, with 3 zero bytes appended.
        std::size_t blocks = (n + BLOWFISH_BLOCK - 1) / BLOWFISH_BLOCK;
        std::memset(bytes + n, 0, blocks * BLOWFISH_BLOCK - n);
        blowfish_decrypt_ecb(ctx, bytes, blocks);
    }
    return n;
}

std::size_t xme_read(xme_source_t* src, char* buf, std::size_t size, bool* full) {
    std::size_t n = read_chunk(buf, size, src->file, src->ctx);
    *full = n == size;
    // full was taken from the raw count, before the skipped bytes are dropped. The skip is cleared
    // first so that it applies to one chunk only.
    std::size_t skip = src->skip;
    src->skip = 0;
    if (skip == 0) return n;
    if (skip >= n) return 0;
    std::memmove(buf, buf + skip, n - skip);
    return n - skip;
}

bool xme_give_back(xme_source_t* src, std::size_t count) {
    if (count == 0) return true;
    if (src->ctx == nullptr) return std::fseek(src->file, -static_cast<long>(count), SEEK_CUR) == 0;
    long at = std::ftell(src->file);
    if (at < 0 || static_cast<unsigned long>(at) < count) return false;
    long pos = at - static_cast<long>(count);
    // With the file at 100 and count 30, pos is 70 and block 64, so the next read drops 6 bytes.
    long block = pos - pos % static_cast<long>(BLOWFISH_BLOCK);
    if (std::fseek(src->file, block, SEEK_SET) != 0) return false;
    src->skip = static_cast<std::size_t>(pos - block);
    return true;
}

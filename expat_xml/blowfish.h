// The Blowfish block cipher (64-bit blocks, 16 rounds, the published key schedule and
// initial tables) in electronic-codebook mode, used to read part files shipped enciphered.
// Blocks are held as two little-endian 32-bit halves, the layout of those files.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int BLOWFISH_ROUNDS = 16;
constexpr std::size_t BLOWFISH_BLOCK = 8;

// Four S-boxes of 256 words, then the P-array of 18 words.
struct blowfish_ctx_t {
    uint32_t S[4][256];
    uint32_t P[BLOWFISH_ROUNDS + 2];
};

// The published key schedule over key_len bytes (1 to 56; the key is taken cyclically).
void blowfish_key_schedule(blowfish_ctx_t* ctx, const uint8_t* key, std::size_t key_len);

// Deciphers count consecutive 8-byte blocks in place, each on its own.
void blowfish_decrypt_ecb(const blowfish_ctx_t* ctx, uint8_t* blocks, std::size_t count);

// Enciphers count consecutive 8-byte blocks in place, each on its own.
void blowfish_encrypt_ecb(const blowfish_ctx_t* ctx, uint8_t* blocks, std::size_t count);

// Overwrites the context so that no key material stays in memory.
void blowfish_wipe(blowfish_ctx_t* ctx);

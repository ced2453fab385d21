// The cipher against the published ECB test vectors, whose halves are big-endian: each
// 4-byte half is byte-swapped into the little-endian layout of part files and back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "expat_xml/blowfish.h"

namespace {

// Each string is 16 hex digits, which is 8 bytes in the published byte order.
struct vector_t {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The published variable-key ECB vectors (8-byte keys).
const vector_t kVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
};

// Takes two digits per byte, so "4EF997456198DD78" gives 0x4E, 0xF9 and so on. The string must
// hold at least 16 hex digits, as nothing here checks the conversion.
void from_hex(const char* hex, uint8_t out[8]) {
    for (int i = 0; i < 8; i++) std::sscanf(hex + 2 * i, "%2hhx", &out[i]);
}

// Big-endian halves of the published layout <-> little-endian halves of part files.
void swap_halves(uint8_t b[8]) {
    // Turns 4E F9 97 45 61 98 DD 78 into 45 97 F9 4E 78 DD 98 61. The swap is its own inverse, so
    // the same call serves before and after the cipher.
    std::swap(b[0], b[3]);
    std::swap(b[1], b[2]);
    std::swap(b[4], b[7]);
    std::swap(b[5], b[6]);
}

// Checks both directions against the published bytes, as a round trip alone would not notice an
// error that encryption and decryption share.
TEST(Blowfish, PublishedVectors) {
    for (const vector_t& v : kVectors) {
        SCOPED_TRACE(std::string(v.key) + " " + v.plain);
        uint8_t key[8], plain[8], cipher[8];
        from_hex(v.key, key);
        from_hex(v.plain, plain);
        from_hex(v.cipher, cipher);
        blowfish_ctx_t ctx;
        // The key goes in as published; only the data blocks are swapped.
        blowfish_key_schedule(&ctx, key, sizeof key);

        uint8_t block[8];
        // The cipher works in place, so it gets a copy and the expected bytes stay whole for the
        // comparisons.
        std::memcpy(block, cipher, 8);
        swap_halves(block);
        blowfish_decrypt_ecb(&ctx, block, 1);
        swap_halves(block);
        EXPECT_EQ(std::memcmp(block, plain, 8), 0);

        std::memcpy(block, plain, 8);
        swap_halves(block);
        blowfish_encrypt_ecb(&ctx, block, 1);
        swap_halves(block);
        EXPECT_EQ(std::memcmp(block, cipher, 8), 0);
    }
}

// Electronic codebook: blocks are deciphered each on its own, so equal enciphered blocks
// give equal bytes wherever they stand, and a run of blocks round-trips.
TEST(Blowfish, BlocksAreIndependent) {
    const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    blowfish_ctx_t ctx;
    blowfish_key_schedule(&ctx, key, sizeof key);
    uint8_t buf[32];
    const uint8_t same[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
    for (int i = 0; i < 4; i++) std::memcpy(buf + 8 * i, same, 8);
    buf[8] ^= 1;  // block 1 differs
    // The last argument counts blocks, not bytes: 4 blocks are the 32 bytes of buf.
    blowfish_decrypt_ecb(&ctx, buf, 4);
    // Blocks 2 and 3 stand behind the changed block 1, so a mode that chained blocks would make
    // one of them differ from block 0.
    EXPECT_EQ(std::memcmp(buf, buf + 16, 8), 0);
    EXPECT_EQ(std::memcmp(buf, buf + 24, 8), 0);
    // Under one key, different enciphered blocks cannot decipher to the same bytes.
    EXPECT_NE(std::memcmp(buf, buf + 8, 8), 0);

    uint8_t text[64];
    // The product is cut to a byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, the 64 values are
    // all different and no two blocks are alike.
    for (int i = 0; i < 64; i++) text[i] = static_cast<uint8_t>(i * 7);
    uint8_t work[64];
    std::memcpy(work, text, sizeof work);
    blowfish_encrypt_ecb(&ctx, work, 8);
    // Without this check, two functions that leave the buffer alone would pass the round trip.
    EXPECT_NE(std::memcmp(work, text, sizeof work), 0);
    blowfish_decrypt_ecb(&ctx, work, 8);
    EXPECT_EQ(std::memcmp(work, text, sizeof work), 0);
}

}  // namespace

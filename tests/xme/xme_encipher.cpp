// xme_encipher: makes enciphered part files for the tests from plain ones, with the key
// in FMK_XME_KEY. The plain text is padded with blanks to whole cipher blocks, and
// "from=to" arguments replace text first (so that a part file can name .xme files).
// Usage: xme_encipher <plain file> <enciphered file> [from=to ...]
#include <cstdio>
#include <string>

#include "expat_xml/xme_chunk.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: xme_encipher <plain file> <enciphered file> [from=to ...]\n");
        return 2;
    }
    blowfish_ctx_t ctx;
    if (!xme_setup(&ctx)) {
        std::fprintf(stderr, "xme_encipher: %s\n", XME_KEY_ERROR);
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    std::fclose(in);

    for (int i = 3; i < argc; i++) {
        std::string arg = argv[i];
        std::size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "xme_encipher: bad replacement '%s'\n", argv[i]);
            return 2;
        }
        std::string from = arg.substr(0, eq), to = arg.substr(eq + 1);
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    text.resize((text.size() + BLOWFISH_BLOCK - 1) / BLOWFISH_BLOCK * BLOWFISH_BLOCK, ' ');
    blowfish_encrypt_ecb(&ctx, reinterpret_cast<uint8_t*>(&text[0]), text.size() / BLOWFISH_BLOCK);
    blowfish_wipe(&ctx);

    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}

// elfsegs: prints what the ELF reader hands out for an image, for the tests and for
// looking at a linker's output by hand: one line per segment of each kind, or the
// reader's message and its read flag.
#include <cstdio>
#include <cstring>

#include "stub_base/elf_file.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: elfsegs <file>\n");
        return 2;
    }
    Elf_file elf;
    bool read = false;
    char msg[ELF_MSG_SIZE];
    if (!elf.Open(argv[1], &read, msg)) {
        std::printf("%s\nread flag %d\n", msg, read ? 1 : 0);
        elf.Close();
        return 1;
    }
    for (int kind = 0; kind < 2; kind++) {
        uint32_t addr = 0, filesz = 0;
        const uint8_t* data = nullptr;
        for (uint32_t n = 0;; n++) {
            uint32_t memsz = elf.Segment(kind, n, &addr, &data, &filesz);
            if (memsz == 0) break;
            std::printf("kind %d segment %u: address 0x%08x file 0x%x memory 0x%x", kind, n, addr, filesz, memsz);
            if (filesz >= 4) {
                uint32_t first;
                std::memcpy(&first, data, sizeof first);
                std::printf(" first 0x%08x", first);
            }
            std::printf("\n");
        }
    }
    elf.Close();
    return 0;
}

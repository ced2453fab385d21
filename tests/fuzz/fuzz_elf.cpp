// Fuzz target of the ELF image reader: the input is an image file, opened with
// Elf_file::Open and walked segment by segment of both kinds; every byte handed out is
// read, so a segment reaching past the image shows up at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "stub_base/elf_file.h"

namespace {

std::string g_path;

void remove_file() { unlink(g_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzzelfXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    g_path = tmpl;
    std::atexit(remove_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    static Elf_file elf;  // reused, as the flash programmer reuses its object
    bool read = false;
    char msg[ELF_MSG_SIZE];
    if (elf.Open(g_path.c_str(), &read, msg)) {
        volatile uint8_t sink = 0;
        for (int kind = 0; kind < 2; kind++) {
            for (uint32_t n = 0; n < 65536; n++) {
                uint32_t addr = 0, filesz = 0;
                const uint8_t* bytes = nullptr;
                if (elf.Segment(kind, n, &addr, &bytes, &filesz) == 0) break;
                for (uint32_t i = 0; i < filesz; i++) sink = sink + bytes[i];
            }
        }
    }
    elf.Close();
    return 0;
}

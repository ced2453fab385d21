// Fuzz target of the image readers of the command-line flash operations: the input is an
// image file, read as ELF (merged runs and single segments) and as a raw binary. Every byte
// of every run is read, so a run reaching past its buffer shows up at once; the binary run
// holds exactly the file's bytes, or nothing when the file is another image format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "stub_base/flash_image_runs.h"
#include "stub_base/stub_log.h"

namespace {

std::string g_path;

void remove_file() { unlink(g_path.c_str()); }

int quiet(FILE*, const char*, ...) { return 0; }

bool visit(const image_run_t* run, void* context) {
    auto* total = static_cast<std::uint64_t*>(context);
    volatile std::uint8_t sink = 0;
    for (std::uint32_t i = 0; i < run->length; i++) sink = sink + run->data[i];
    *total += run->length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzzrunsXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    g_path = tmpl;
    std::atexit(remove_file);
    msg_hook = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);

    std::uint64_t total = 0;
    elf_for_each_run(nullptr, g_path.c_str(), visit, &total);
    total = 0;
    elf_for_each_segment(nullptr, g_path.c_str(), visit, &total);
    total = 0;
    binary_image_run(nullptr, g_path.c_str(), 0x1000, visit, &total);
    // Raw bytes are one run of exactly the file; a file that is another image format is
    // refused before any byte is handed on.
    const bool foreign = binary_image_foreign_format(data, size) != nullptr;
    if (total != (foreign ? 0 : size)) std::abort();
    return 0;
}

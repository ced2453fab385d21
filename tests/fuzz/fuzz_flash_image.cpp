// Fuzz target of the flash-driver image loader: the input is a driver file, loaded by
// VendorFlashInit into a programmer of a chip object whose probe is not connected, then
// its parameters derived and its sector map walked as the start-up messages do.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chip/fake_core.h"
#include "flash_bralt/flash_program.h"
#include "processor/chip_supp.h"

namespace {

std::string g_path;

void remove_file() { unlink(g_path.c_str()); }
void quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/fuzzflashXXXXXX";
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

    static Chip_supp* chip = [] {
        auto* c = new Chip_supp(new FakeCore, nullptr);
        c->PrcSetMessageCallback(quiet);
        return c;
    }();
    Flash_bralt flash(0, 0x80000, 4096);
    flash.message_cb = quiet;
    std::uint32_t load = 0, total = 0;
    std::uint64_t footprint = 0;
    VendorFlashInit(chip, &flash, "fuzz.elf", g_path.c_str(), &load, &footprint, &total);
    flash_params_t params;
    flash.GetParams(&params);
    char text[SECTOR_LAYOUT_TEXT_SIZE];
    sector_layout_text(flash, params.dev_addr, text);
    // Every byte of the host copy is read.
    unsigned sum = 0;
    for (std::uint8_t b : flash.image) sum += b;
    flash_desc_t desc;
    if (flash.Descriptor(&desc)) sum += desc.entry_count;
    return sum == 0xFFFFFFFFu ? 1 : 0;
}

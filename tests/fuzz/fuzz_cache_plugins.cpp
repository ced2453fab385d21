// Fuzz target of the four cache plug-ins: a fake host whose reads return fuzzer words and
// whose callbacks fail at fuzzer-chosen calls drives the six entry points of a
// fuzzer-chosen plug-in in a fuzzer-chosen order. Every written address must be one of
// that plug-in's registers.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "processor/cache_host_record.h"

namespace {

// The name and register list are fixed at compile time, while the function pointers stay null
// until LLVMFuzzerInitialize has loaded the library, so nothing may call through them before that.
struct Plugin {
    const char* name;
    std::initializer_list<std::uint32_t> registers;  // every register it may write
    void (*Setup)(CacheHostRecord*);
    const char* (*Discover)(char*);
    int (*Entry[4])(unsigned);  // IsEnabled, Flush, Disable, Enable
};

// The order here matters: LLVMFuzzerTestOneInput uses the position of the chosen plug-in as an
// index into its parts array, so a row added or moved here needs the same change there, and the
// modulus that picks a plug-in has to follow the row count.
Plugin g_plugins[] = {
    {"tesmar", {0xE000ED14, 0xE000ED84, 0xE000EF50, 0xE000EF74}, nullptr, nullptr, {}},
    {"quorrel", {0x44400000, 0x44400800, 0x40034000, 0x40033000}, nullptr, nullptr, {}},
    {"dravint", {0xE0082000, 0xE0082800}, nullptr, nullptr, {}},
    {"solvenk", {0xE0080034}, nullptr, nullptr, {}},
};

struct Input {
    const std::uint8_t* data;
    std::size_t size, pos = 0;
    // Reads little-endian and takes missing bytes as zero, so a word can always be had: with only
    // 01 02 left it returns 0x00000201, and after that 0.
    std::uint32_t Word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= std::uint32_t(pos < size ? data[pos++] : 0) << (8 * i);
        return w;
    }
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
};

Input* g_in = nullptr;
const Plugin* g_plugin = nullptr;
std::uint32_t g_fail_mask = 0;  // call n fails when bit (n % 32) is set
unsigned g_calls = 0;
int g_features = 0;

// One counter serves the read, write, block and flush callbacks together, so a mask of 0x5 fails
// calls 0 and 2, then 32 and 34, whichever callbacks those happen to be.
const char* Fail() { return ((g_fail_mask >> (g_calls++ % 32)) & 1) ? "fuzz: access failed" : nullptr; }

void CheckAddress(std::uint32_t a) {
    for (std::uint32_t r : g_plugin->registers)
        if (r == a) return;
    std::fprintf(stderr, "lib%s wrote 0x%08X\n", g_plugin->name, a);
    std::abort();
}

// The word is stored even when the call then reports failure, so a failed read still consumes four
// input bytes.
const char* ReadWord(std::uint32_t, std::uint32_t* v, std::uint8_t, std::uint8_t*) {
    *v = g_in->Word();
    return Fail();
}
const char* WriteWord(std::uint32_t a, std::uint32_t) {
    CheckAddress(a);
    return Fail();
}
const char* WriteBlock(std::uint32_t a, std::uint16_t n, std::uint8_t size, const void* data, std::uint8_t,
                       std::uint8_t) {
    CheckAddress(a);
    volatile std::uint8_t sink = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // For n = 4 and size = 4 this touches bytes 0 and 15. The volatile sink keeps the reads from
    // being optimised away, and the test on n avoids computing an index below zero for an empty
    // block.
    if (n) sink = sink + bytes[0] + bytes[std::size_t(n) * size - 1];  // the whole block is readable
    return Fail();
}
const char* Flush(std::uint8_t*) { return Fail(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (Plugin& p : g_plugins) {
        std::string path = std::string(PELLOW_BUILD_DIR) + "/bin/lib" + p.name + ".so";
        // The libraries export the same symbol names, so RTLD_LOCAL and a lookup through each
        // handle keep them apart. The handles stay open because the stored pointers lead into the
        // loaded code.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            std::abort();
        }
        p.Setup = reinterpret_cast<decltype(p.Setup)>(dlsym(h, "PrcCacheSetup"));
        p.Discover = reinterpret_cast<decltype(p.Discover)>(dlsym(h, "PrcCacheDiscoverFeatures"));
        const char* names[4] = {"PrcCacheIsCacheEnabled", "PrcCacheFlushCache", "PrcCacheDisableCache",
                                "PrcCacheEnableCache"};
        for (int i = 0; i < 4; ++i) p.Entry[i] = reinterpret_cast<int (*)(unsigned)>(dlsym(h, names[i]));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    g_in = &in;
    // Must be set before the first Setup call, since CheckAddress looks up the allowed registers
    // through it.
    g_plugin = &g_plugins[in.Byte() % 4];
    g_fail_mask = in.Word();
    g_calls = 0;
    static const int parts[4] = {0xC27, 0xD21, 0xC24, 0xC24};
    CacheHostRecord host{};
    host.features = &g_features;
    // One byte value in eight gives a part number that differs from the one listed for the
    // plug-in.
    host.cpu_part = (in.Byte() & 7) ? parts[g_plugin - g_plugins] : 0xC60;
    const char* chips[] = {"HALDRN310A", "HALDRN320AB", "SIMCM4"};
    std::snprintf(host.chip_name, sizeof host.chip_name, "%s", chips[in.Byte() % 3]);
    std::snprintf(host.processor_name, sizeof host.processor_name, "Cortex-M");
    host.read_word = ReadWord;
    host.write_word = WriteWord;
    host.write_block = WriteBlock;
    host.flush_queue = Flush;
    g_plugin->Setup(&host);
    static char text[CACHE_HOST_TEXT_SIZE];
    // The callbacks draw their words from the same input, so a step that reads a lot can end the
    // loop before six steps are done.
    for (int step = 0; step < 6 && in.pos < in.size; ++step) {
        const std::uint8_t op = in.Byte();
        // The remainder picks the entry point and the high four bits are the argument: op 0x2C is
        // 44, 44 % 6 is 2, so Entry[0] is called with 2.
        if (op % 6 == 0)
            g_plugin->Setup(&host);
        else if (op % 6 == 1)
            g_plugin->Discover(text);
        else
            g_plugin->Entry[op % 6 - 2](op >> 4);
    }
    g_in = nullptr;
    return 0;
}

// Host wrappers of the target-cache plug-in entry points and the stride set-up. A session
// without a cache plug-in sees every wrapper succeed without touching the target.
#include "processor/processor_memory.h"

#include <dlfcn.h>

#include "processor/dap_stride.h"

Processor_memory::Processor_memory(Emu_if* emu, const Gdb_remote* config) : Processor_breakpoints(emu, config) {}

Processor_memory::~Processor_memory() {
    if (cache_library != nullptr) dlclose(cache_library);
}

errmsg_t Processor_memory::CacheDiscoverFeatures() {
    if (cache_library == nullptr || cache_discover == nullptr) return nullptr;
    char text[CACHE_TEXT_SIZE];
    text[0] = 0;
    return cache_discover(text);
}

int Processor_memory::CacheDisable(unsigned flags) {
    return cache_library != nullptr && cache_disable != nullptr ? cache_disable(flags) : 0;
}

int Processor_memory::CacheFlush(unsigned flags) {
    return cache_library != nullptr && cache_flush != nullptr ? cache_flush(flags) : 0;
}

int Processor_memory::CacheIsEnabled(unsigned flags) {
    return cache_library != nullptr && cache_is_enabled != nullptr ? cache_is_enabled(flags) : 0;
}

errmsg_t Processor_memory::DapStrideSetup() { return dap_stride_setup(this, Regions()); }

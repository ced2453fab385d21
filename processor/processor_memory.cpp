// The host side of a target-cache plug-in (choosing, loading and binding it, the host
// record and its callbacks, the wrappers) and the stride set-up. A session without a cache
// plug-in sees every wrapper succeed without touching the target.
#include "processor/processor_memory.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/path_util.h"
#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/dap_stride.h"
#include "processor/processor.h"

namespace {

// The processor whose plug-in the callbacks serve: one loaded plug-in at a time.
Processor_memory* g_cache_target = nullptr;

const char kNoCacheSupport[] = "Wc(03). No cache support.";
const char kCacheLibraryNotFound[] = "Ec(03). Cache library not found.";
const char kNoCacheTarget[] = "Ec(03). No cache host.";

// Default plug-ins by part-name prefix (case as written).
struct default_plugin_t {
    const char* prefix;
    const char* library;
};
const default_plugin_t kDefaults[] = {
    {"TRV40Q", "libtesmar.so"},
    {"ZB7Q1", "libsolvenk.so"},
};

const char* host_read_word(std::uint32_t address, std::uint32_t* value, std::uint8_t complete_now,
                           std::uint8_t* fault) {
    if (g_cache_target == nullptr) return kNoCacheTarget;
    return g_cache_target->MemReadWord(address, value, complete_now != 0, fault);
}

const char* host_write_word(std::uint32_t address, std::uint32_t value) {
    if (g_cache_target == nullptr) return kNoCacheTarget;
    return g_cache_target->MemWriteWord(address, value);
}

const char* host_write_block(std::uint32_t address, std::uint16_t count, std::uint8_t size, const void* data,
                             std::uint8_t increment, std::uint8_t) {
    if (g_cache_target == nullptr) return kNoCacheTarget;
    return g_cache_target->MemWrite(address, count, size, data, increment != 0);
}

const char* host_flush(std::uint8_t* fault) {
    if (g_cache_target == nullptr) return kNoCacheTarget;
    return g_cache_target->MemFlush(fault);
}

// The executable's directory followed by name; false when the executable's path cannot
// be read or the result does not fit.
bool beside_executable(const char* name, char* path, std::size_t size) {
    char dir[Processor_memory::CACHE_PATH_SIZE];
    if (exe_dir(dir, sizeof dir) < 0) return false;
    const int n = std::snprintf(path, size, "%s/%s", dir, name);
    return n > 0 && std::size_t(n) < size;
}

}  // namespace

Processor_memory::Processor_memory(Emu_if* emu, const Gdb_remote* config) : Processor_breakpoints(emu, config) {
    cache_host.features = &cache_features;
    cache_host.read_word = host_read_word;
    cache_host.write_word = host_write_word;
    cache_host.write_block = host_write_block;
    cache_host.flush_queue = host_flush;
    CacheLoad(config);
}

Processor_memory::~Processor_memory() {
    if (g_cache_target == this) g_cache_target = nullptr;
    if (cache_library != nullptr) dlclose(cache_library);
}

bool Processor_memory::CachePluginPath(const Gdb_remote* config, char* path, std::size_t size) {
    const char* chosen = config != nullptr ? config->cachelib : nullptr;
    bool beside = false;
    if (chosen != nullptr && chosen[0] != 0) {
        const char* name = ExtractNameFromPath(chosen);
        beside = name == chosen;
    } else {
        chosen = nullptr;
        const char* part = config != nullptr ? config->package : nullptr;
        for (const default_plugin_t& d : kDefaults) {
            if (part != nullptr && std::strncmp(part, d.prefix, std::strlen(d.prefix)) == 0) {
                chosen = d.library;
                beside = true;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        stub_log(stderr, "%s\n", kNoCacheSupport);
        return false;
    }
    bool found = false;
    if (beside) {
        found = beside_executable(chosen, path, size);
    } else {
        const int n = std::snprintf(path, size, "%s", chosen);
        found = n > 0 && std::size_t(n) < size;
    }
    struct stat st;
    if (!found || stat(path, &st) != 0) {
        stub_log(stderr, "%s\n", kCacheLibraryNotFound);
        return false;
    }
    return true;
}

void Processor_memory::CacheLoad(const Gdb_remote* config) {
    char path[CACHE_PATH_SIZE];
    if (!CachePluginPath(config, path, sizeof path)) return;
    // Only a regular file can be a library: dlopen would wait in its open for a FIFO's
    // writer, and fails anyway on a directory or device, silently as for any failed load.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    cache_library = dlopen(path, RTLD_LAZY);
    if (cache_library == nullptr) return;
    cache_setup = reinterpret_cast<cache_setup_fn>(dlsym(cache_library, "PrcCacheSetup"));
    cache_disable = reinterpret_cast<cache_flags_fn>(dlsym(cache_library, "PrcCacheDisableCache"));
    cache_is_enabled = reinterpret_cast<cache_flags_fn>(dlsym(cache_library, "PrcCacheIsCacheEnabled"));
    cache_flush = reinterpret_cast<cache_flags_fn>(dlsym(cache_library, "PrcCacheFlushCache"));
    cache_discover = reinterpret_cast<cache_discover_fn>(dlsym(cache_library, "PrcCacheDiscoverFeatures"));
    if (cache_setup != nullptr) CacheSetupAgain();
}

void Processor_memory::CacheSetupAgain() {
    if (cache_library == nullptr || cache_setup == nullptr) return;
    CacheHostRefresh();
    g_cache_target = this;
    cache_setup(&cache_host);
}

void Processor_memory::CacheHostRefresh() {
    // cpuid holds the CPUID part number once the core is connected.
    cache_host.cpu_part = static_cast<int>(cpuid & 0xFFF);
    std::snprintf(cache_host.processor_name, sizeof cache_host.processor_name, "%s",
                  cpuid != 0 ? Processor::PartName(cpuid) : "");
    std::snprintf(cache_host.family_name, sizeof cache_host.family_name, "%s", cpufamily);
    std::snprintf(cache_host.chip_name, sizeof cache_host.chip_name, "%s", chipname);
    cache_host.revision = rev;
    cache_host.patch = revmin;
    cache_host.message = message_callback;
}

errmsg_t Processor_memory::CacheDiscoverFeatures() {
    if (cache_library == nullptr || cache_discover == nullptr) return nullptr;
    CacheHostRefresh();
    char text[CACHE_TEXT_SIZE];
    text[0] = 0;
    return cache_discover(text);
}

int Processor_memory::CacheDisable(unsigned flags) {
    if (cache_library == nullptr || cache_disable == nullptr) return 0;
    CacheHostRefresh();
    return cache_disable(flags);
}

int Processor_memory::CacheFlush(unsigned flags) {
    if (cache_library == nullptr || cache_flush == nullptr) return 0;
    CacheHostRefresh();
    return cache_flush(flags);
}

int Processor_memory::CacheIsEnabled(unsigned flags) {
    if (cache_library == nullptr || cache_is_enabled == nullptr) return 0;
    CacheHostRefresh();
    return cache_is_enabled(flags);
}

errmsg_t Processor_memory::DapStrideSetup() { return dap_stride_setup(this, Regions()); }

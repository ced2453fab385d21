// A fake debug-server host for the cache plug-ins: a register map behind the four
// callbacks that records every write (block writes element by element at the address
// each element reaches, with the size of each block) and can fail any read, the n-th write or the n-th flush. Each plug-in is
// loaded from the build's bin/ with its own dlopen.
#pragma once
#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "processor/cache_host_record.h"

struct CachePlugin {
    void* handle = nullptr;
    void (*Setup)(CacheHostRecord*) = nullptr;
    const char* (*Discover)(char*) = nullptr;
    int (*IsEnabled)(unsigned) = nullptr;
    int (*Flush)(unsigned) = nullptr;
    int (*Disable)(unsigned) = nullptr;
    int (*Enable)(unsigned) = nullptr;

    bool Open(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        Setup = reinterpret_cast<decltype(Setup)>(dlsym(handle, "PrcCacheSetup"));
        Discover = reinterpret_cast<decltype(Discover)>(dlsym(handle, "PrcCacheDiscoverFeatures"));
        IsEnabled = reinterpret_cast<decltype(IsEnabled)>(dlsym(handle, "PrcCacheIsCacheEnabled"));
        Flush = reinterpret_cast<decltype(Flush)>(dlsym(handle, "PrcCacheFlushCache"));
        Disable = reinterpret_cast<decltype(Disable)>(dlsym(handle, "PrcCacheDisableCache"));
        Enable = reinterpret_cast<decltype(Enable)>(dlsym(handle, "PrcCacheEnableCache"));
        return Setup && Discover && IsEnabled && Flush && Disable && Enable;
    }
};

class FakeCacheHost {
public:
    static constexpr const char* kFail = "fake host: access failed";

    std::map<std::uint32_t, std::uint32_t> regs;
    std::set<std::uint32_t> failing_reads;
    long fail_write_at = -1;  // index of the write (word or block) that fails
    long fail_flush_at = -1;
    long writes_seen = 0, flushes_seen = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // every element written
    std::vector<unsigned> blocks;                                  // size of each block write
    bool keep_block_elements = true;                               // off for huge walks
    std::map<std::uint32_t, unsigned> reads;
    std::vector<std::string> messages;
    std::vector<int> features_at_message;
    int features = -1;
    CacheHostRecord record{};

    FakeCacheHost(int cpu_part, const char* chip = "CHIP") {
        current = this;
        record.features = &features;
        record.cpu_part = cpu_part;
        snprintf(record.processor_name, sizeof record.processor_name, "Cortex-Mx");
        snprintf(record.family_name, sizeof record.family_name, "Cortex-M");
        snprintf(record.chip_name, sizeof record.chip_name, "%s", chip);
        record.revision = 1;
        record.patch = 2;
        record.message = [](const char* text, int) {
            current->messages.push_back(text);
            current->features_at_message.push_back(current->features);
        };
        record.read_word = [](std::uint32_t a, std::uint32_t* v, std::uint8_t, std::uint8_t*) -> const char* {
            current->reads[a]++;
            if (current->failing_reads.count(a)) return kFail;
            *v = current->regs.count(a) ? current->regs[a] : 0;
            return nullptr;
        };
        record.write_word = [](std::uint32_t a, std::uint32_t v) -> const char* {
            if (current->writes_seen++ == current->fail_write_at) return kFail;
            current->writes.push_back({a, v});
            current->regs[a] = v;
            return nullptr;
        };
        // Element i goes where the host's block write puts it: a + 4 i with the increment,
        // a itself without.
        record.write_block = [](std::uint32_t a, std::uint16_t n, std::uint8_t size, const void* data,
                                std::uint8_t increment, std::uint8_t) -> const char* {
            if (current->writes_seen++ == current->fail_write_at) return kFail;
            current->blocks.push_back(n);
            const auto* w = static_cast<const std::uint32_t*>(data);
            for (unsigned i = 0; i < n && size == 4 && current->keep_block_elements; ++i) {
                const std::uint32_t at = increment != 0 ? a + 4 * i : a;
                current->writes.push_back({at, w[i]});
                current->regs[at] = w[i];
            }
            return nullptr;
        };
        record.flush_queue = [](std::uint8_t*) -> const char* {
            return current->flushes_seen++ == current->fail_flush_at ? kFail : nullptr;
        };
    }
    ~FakeCacheHost() {
        if (current == this) current = nullptr;
    }
    std::set<std::uint32_t> WrittenAddresses() const {
        std::set<std::uint32_t> s;
        for (auto& w : writes) s.insert(w.first);
        return s;
    }

    static inline FakeCacheHost* current = nullptr;
};

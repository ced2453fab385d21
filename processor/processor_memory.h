// The memory layer of the processor chain: the host side of a target-cache plug-in (its
// wrappers do nothing while no plug-in is loaded) and the session's DAP stride set-up over
// the chip's memory regions.
#pragma once
#include <cstdint>

#include "processor/cache_host_record.h"
#include "processor/processor_breakpoints.h"

class Processor_memory : public Processor_breakpoints {
public:
    static constexpr std::size_t CACHE_TEXT_SIZE = CACHE_HOST_TEXT_SIZE;
    static constexpr std::size_t CACHE_PATH_SIZE = 1024;

    typedef void (*cache_setup_fn)(CacheHostRecord* host);
    typedef errmsg_t (*cache_discover_fn)(char* text);
    typedef int (*cache_flags_fn)(unsigned flags);

    Processor_memory(Emu_if* emu, const Gdb_remote* config);
    ~Processor_memory() override;

    bool CachePluginLoaded() const { return cache_library != nullptr; }
    // Hands the plug-in this host again and makes this processor the callbacks' target.
    void CacheSetupAgain();
    errmsg_t CacheDiscoverFeatures();
    int CacheDisable(unsigned flags);
    int CacheFlush(unsigned flags);
    int CacheIsEnabled(unsigned flags);
    int CacheEnable(unsigned flags) { return (void)flags, 0; }

    // Chooses the DAP stride for this session (measured on the chip's RAM in auto mode).
    errmsg_t DapStrideSetup();

    void* cache_library = nullptr;
    int cache_features = 0;
    CacheHostRecord cache_host = {};
    cache_setup_fn cache_setup = nullptr;
    cache_discover_fn cache_discover = nullptr;
    cache_flags_fn cache_disable = nullptr;
    cache_flags_fn cache_flush = nullptr;
    cache_flags_fn cache_is_enabled = nullptr;
    cache_flags_fn cache_enable = nullptr;  // never looked up: the host never enables caches

private:
    // Chooses the plug-in file for the part name and --cachelib; false (with its message
    // written) when there is none.
    bool CachePluginPath(const Gdb_remote* config, char* path, std::size_t size);
    void CacheLoad(const Gdb_remote* config);
    // Copies the connected core's identity into the host record before an entry call.
    void CacheHostRefresh();
};

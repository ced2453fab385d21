// Three small facilities of the processor object: queries over the chip's memory-region
// list, the memory-work monitors polled while the target runs (one shared batch of reads
// per poll), and the four-entry read-word cache those monitors fill for the register code.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "expat_xml/part_data.h"
#include "processor/mem_ap.h"

// Kind masks: bit n selects region kind n.
enum : std::uint32_t {
    MEM_KIND_MASK_ROM = 0x2,
    MEM_KIND_MASK_RAM = 0x100,
    MEM_KIND_MASK_ANY_RAM = 0x300,
    MEM_KIND_MASK_NONVOLATILE = 0x16,
};

// An address interval, first and last address inclusive.
struct mem_interval_t {
    std::uint32_t first;
    std::uint32_t last;
};

// Collects the regions of the selected kinds (size not 0) as intervals, at most capacity of
// them, optionally sorted by first address, with touching intervals merged. Returns the
// count, or its negation when the array was filled to capacity (more regions may exist).
int mem_regions_collect(const mem_region_t* list, std::uint32_t kind_mask, mem_interval_t* out, int capacity,
                        bool sort);

// True when a region of a selected kind with non-zero size holds the address.
bool mem_regions_hold(const mem_region_t* list, std::uint32_t kind_mask, std::uint32_t address);

// Monitor callbacks. poll may queue target reads and sets *wants_process when it needs its
// process step; process works on the completed reads and may set *done.
typedef errmsg_t (*mem_work_poll_fn)(Mem_ap* processor, void* data, std::uint8_t* wants_process);
typedef errmsg_t (*mem_work_process_fn)(Mem_ap* processor, void* data, bool* done);

class MemWorkMonitor {
public:
    struct record_t {
        const char* message;
        int priority;
        mem_work_poll_fn poll;
        mem_work_process_fn process;
        void* data;
        std::uint8_t wants_process;
    };

    // Inserts before the first record whose priority is not smaller: equal priorities run
    // newest first. Returns 0.
    int Add(const char* message, int priority, mem_work_poll_fn poll, mem_work_process_fn process, void* data);
    // One poll round, one flush when any monitor wants processing, one process round.
    errmsg_t Run(Mem_ap* processor, bool* done);

    std::size_t Size() const { return records_.size(); }
    const record_t& At(std::size_t i) const { return *records_[i]; }

private:
    std::vector<std::unique_ptr<record_t>> records_;
};

extern const char MEM_CACHE_FULL[];       // "Ec: out of cache entries"
extern const char MEM_CACHE_NO_MEMORY[];  // "Ec: internal error - no memory for read word cache"

// Word reads queued by the monitors and served to the register code without a second
// probe round trip. Entries are used from the first up and reused only after Reset.
class ReadWordCache {
public:
    static constexpr unsigned ENTRIES = 4;
    struct entry_t {
        std::uint32_t address;
        std::uint32_t value;
        std::uint8_t valid;
        std::uint8_t pending;
    };

    explicit ReadWordCache(Mem_ap* processor = nullptr) : processor_(processor) {}
    void SetProcessor(Mem_ap* processor) { processor_ = processor; }

    void Reset() { count_ = 0; }
    // Queues a word read of address into its entry (taking a free entry when it has none).
    errmsg_t QueueRead(std::uint32_t address);
    // After the flush: every pending entry becomes valid.
    errmsg_t Complete();
    // The cached word, or a word read at once (kept in a new entry when one is free).
    errmsg_t Read(std::uint32_t address, std::uint32_t* value);
    // Queues the write; an entry of the address takes the value.
    errmsg_t Write(std::uint32_t address, std::uint32_t value);

    unsigned Count() const { return count_; }
    const entry_t& Entry(unsigned i) const { return entries_[i]; }

private:
    entry_t* Find(std::uint32_t address);

    Mem_ap* processor_;
    entry_t entries_[ENTRIES] = {};
    unsigned count_ = 0;
};

// Region queries, memory-work monitors and the read-word cache: what the memory map, the
// stride measurement and the break table ask of the region list, and how several watchers
// of a running target share one batch of queued reads per poll.
#include "processor/mem_regions.h"

#include <algorithm>

// Selects memory regions by kind, runs the monitor rounds and keeps the words that monitors read.
// The region queries walk a linked list and work on inclusive or 64-bit ends, so a region that
// reaches the top of the address space does not wrap. A monitor round goes poll, one shared flush,
// then process. The cache follows the same rhythm: QueueRead while polling, Complete after the
// flush, Read while processing, and Reset before its entries can serve other addresses.
const char MEM_CACHE_FULL[] = "Ec: out of cache entries";
const char MEM_CACHE_NO_MEMORY[] = "Ec: internal error - no memory for read word cache";

namespace {

// The test against 32 comes first because shifting by the full width or more is undefined. A
// region of size 0 holds no address and would make base + size - 1 fall below its base.
bool kind_selected(const mem_region_t* r, std::uint32_t kind_mask) {
    return r->kind < 32 && (kind_mask & (1u << r->kind)) != 0 && r->size != 0;
}

}  // namespace

// ---- region queries ---------------------------------------------------------------------------------

int mem_regions_collect(const mem_region_t* list, std::uint32_t kind_mask, mem_interval_t* out, int capacity,
                        bool sort) {
    if (out == nullptr || capacity <= 0) return 0;
    int n = 0;
    for (const mem_region_t* r = list; r != nullptr && n < capacity; r = r->next) {
        if (!kind_selected(r, kind_mask)) continue;
        // Computed in 64 bits and then clamped: base 0xFFFFF000 with size 0x2000 gives
        // 0x100000FFF, stored as 0xFFFFFFFF.
        const std::uint64_t last = static_cast<std::uint64_t>(r->base) + r->size - 1;
        out[n++] = mem_interval_t{r->base, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFu))};
    }
    // Taken before merging, which can lower the count: four regions in an array of four, two of
    // them touching, return -3. A list that fits exactly is reported as full too.
    const bool full = n == capacity;
    if (sort)
        std::stable_sort(out, out + n, [](const mem_interval_t& a, const mem_interval_t& b) { return a.first < b.first; });
    // Touching intervals merge; overlapping ones stay apart.
    int m = 0;
    // Compacts in place; m never passes i, so no unread interval is overwritten. Only neighbours
    // in the array are compared, so unsorted input merges just where list order happens to line
    // up. The sum is 64-bit so that a last of 0xFFFFFFFF does not match a first of 0.
    for (int i = 0; i < n; ++i) {
        if (m > 0 && static_cast<std::uint64_t>(out[m - 1].last) + 1 == out[i].first) {
            out[m - 1].last = out[i].last;
            continue;
        }
        out[m++] = out[i];
    }
    // A full array says so; the magnitude is always the number of valid intervals.
    return full ? -m : m;
}

bool mem_regions_hold(const mem_region_t* list, std::uint32_t kind_mask, std::uint32_t address) {
    for (const mem_region_t* r = list; r != nullptr; r = r->next) {
        if (!kind_selected(r, kind_mask)) continue;
        if (address >= r->base && static_cast<std::uint64_t>(address) < static_cast<std::uint64_t>(r->base) + r->size)
            return true;
    }
    return false;
}

// ---- memory-work monitors -------------------------------------------------------------------------------

int MemWorkMonitor::Add(const char* message, int priority, mem_work_poll_fn poll, mem_work_process_fn process,
                        void* data) {
    // Finds the first record with a priority at or above the new one, which keeps the list
    // ascending; the smallest number is polled and processed first.
    auto at = std::find_if(records_.begin(), records_.end(),
                           [priority](const std::unique_ptr<record_t>& r) { return r->priority >= priority; });
    records_.insert(at, std::make_unique<record_t>(record_t{message, priority, poll, process, data, 0}));
    return 0;
}

// The first error from a poll, the flush or a process step ends the round and is returned. done is
// written on every path, also after an error.
errmsg_t MemWorkMonitor::Run(Mem_ap* processor, bool* done) {
    bool finished = false;
    errmsg_t result = nullptr;
    bool any = false;
    for (auto& r : records_) {
        r->wants_process = 0;
        if (r->poll == nullptr) continue;
        result = r->poll(processor, r->data, &r->wants_process);
        any = any || r->wants_process != 0;
        if (result != nullptr) break;
    }
    // The process steps work on words that the polls only queued, so the flush has to come between
    // the two loops. With no record asking for processing it is skipped.
    if (result == nullptr && any) result = processor->MemFlush(nullptr);
    if (result == nullptr) {
        for (auto& r : records_) {
            if (finished) break;
            if (r->wants_process == 0 || r->process == nullptr) continue;
            result = r->process(processor, r->data, &finished);
            if (result != nullptr) break;
        }
    }
    if (done != nullptr) *done = finished;
    return result;
}

// ---- read-word cache -------------------------------------------------------------------------------------

ReadWordCache::entry_t* ReadWordCache::Find(std::uint32_t address) {
    for (unsigned i = 0; i < count_; ++i)
        if (entries_[i].address == address) return &entries_[i];
    return nullptr;
}

errmsg_t ReadWordCache::QueueRead(std::uint32_t address) {
    if (processor_ == nullptr) return MEM_CACHE_NO_MEMORY;
    entry_t* e = Find(address);
    if (e == nullptr) {
        if (count_ == ENTRIES) return MEM_CACHE_FULL;
        e = &entries_[count_++];
        *e = entry_t{address, 0, 0, 0};
    }
    // The read is aimed at the entry's own value field, so the old word stops being valid before
    // the new one is requested. If the request fails, the entry stays neither valid nor pending.
    e->valid = 0;
    e->pending = 0;
    errmsg_t r = processor_->MemReadWord(address, &e->value, false, nullptr);
    if (r == nullptr) e->pending = 1;
    return r;
}

// Touches no target memory; it only turns pending into valid, so it must follow a successful
// flush.
errmsg_t ReadWordCache::Complete() {
    if (processor_ == nullptr) return MEM_CACHE_NO_MEMORY;
    for (unsigned i = 0; i < count_; ++i) {
        if (!entries_[i].pending) continue;
        entries_[i].pending = 0;
        entries_[i].valid = 1;
    }
    return nullptr;
}

errmsg_t ReadWordCache::Read(std::uint32_t address, std::uint32_t* value) {
    if (processor_ == nullptr) return MEM_CACHE_NO_MEMORY;
    entry_t* e = Find(address);
    if (e != nullptr && e->valid) {
        *value = e->value;
        return nullptr;
    }
    std::uint32_t word = 0;
    if (errmsg_t r = processor_->MemReadWord(address, &word, true, nullptr)) return r;
    *value = word;
    if (e == nullptr) {
        if (count_ == ENTRIES) return MEM_CACHE_FULL;
        e = &entries_[count_++];
        e->address = address;
    }
    e->value = word;
    e->valid = 1;
    e->pending = 0;
    return nullptr;
}

errmsg_t ReadWordCache::Write(std::uint32_t address, std::uint32_t value) {
    if (processor_ == nullptr) return MEM_CACHE_NO_MEMORY;
    if (errmsg_t r = processor_->MemWriteWord(address, value)) return r;
    // Only an address that already has an entry is updated; a write takes no new entry.
    if (entry_t* e = Find(address)) {
        e->value = value;
        e->valid = 1;
    }
    return nullptr;
}

// The break/watch table of the processor object: 64 entries shared by software breaks,
// FPB hardware breaks and DWT watches, the set/clear requests of the GDB layer and the
// monitor commands, and the loan of a watchpoint to the boot-ROM stall.
#include "processor/processor_breakpoints.h"

#ifdef PRC_BW_TABLE

#include <cstdio>
#include <cstring>

namespace {

// Keeps one table of 64 entries for breaks and watches and ties each used entry to a unit resource
// of the core. Setting looks for a free entry first, then asks the unit, and fills the entry only
// once the unit has agreed. Removal goes through BwRemove, which releases the unit by kind and
// wipes the entry. Callers see ids of index + 1, which leaves 0 for "none" or "all". A watch
// displaced by a temporary one waits in retask_saved until PrcBWRestoreRetaskedWatch sets it
// again.
const char* const kKindNames[] = {"<NONE>",          "software breakpoint", "hardware breakpoint",
                                  "write watchpoint", "read watchpoint",     "read/write watchpoint",
                                  "cycle counting watchpoint"};

bool is_break(int kind) { return kind == BW_SOFT_BREAK || kind == BW_HARD_BREAK; }
// Both watch tests rely on the order of BW_TYPE: cycle counting comes last, so the data test
// leaves it out by stopping at BW_WATCH_ACCESS.
bool is_watch(int kind) { return kind >= BW_WATCH_WRITE && kind <= BW_WATCH_CYCLES; }
bool is_data_watch(int kind) { return kind >= BW_WATCH_WRITE && kind <= BW_WATCH_ACCESS; }

void set_label(bw_entry_t& entry, const char* label) {
    std::snprintf(entry.label, sizeof entry.label, "%s", label != nullptr ? label : "");
}

int first_free(const bw_entry_t* table) {
    for (int i = 0; i < Processor_breakpoints::BW_ENTRIES; ++i)
        if (table[i].kind == BW_FREE) return i;
    return -1;
}

}  // namespace

const char* Processor_breakpoints::PrcBWKindName(int kind) {
    if (kind < 0 || kind > BW_WATCH_CYCLES) return "<UNKNONW>";
    return kKindNames[kind];
}

void Processor_breakpoints::PrcBWForget(int) {}

int Processor_breakpoints::PrcBWFindBreak(std::uint32_t address) const {
    for (int i = 0; i < BW_ENTRIES; ++i)
        if (is_break(bw_table[i].kind) && bw_table[i].address == address) return i;
    return -1;
}

errmsg_t Processor_breakpoints::PrcBWSetBreak(std::uint32_t address, int* out_id, std::uint32_t length,
                                              bool software_allowed, const char* label) {
    // A break already at the address is shared: the caller gets its id, and the length, label and
    // software choice of this request are ignored.
    const int existing = PrcBWFindBreak(address);
    if (existing >= 0) {
        if (out_id != nullptr) *out_id = existing + 1;
        return nullptr;
    }
    const int index = first_free(bw_table);
    if (index < 0) return ERR_NO_BREAK_RESOURCE;
    int resource = 0;
    std::uint32_t saved = 0;
    int kind = BW_HARD_BREAK;
    // Starting from a non-null error makes the hardware path below run when software is ruled out
    // as well as when PBreakSoftSet fails.
    errmsg_t e = ERR_BW_ARGUMENT;
    // A software break has to write BKPT into memory, so an address in a nonvolatile region goes
    // straight to a hardware break.
    if (software_allowed && !mem_regions_hold(Regions(), MEM_KIND_MASK_NONVOLATILE, address)) {
        e = PBreakSoftSet(address, &resource, length, &saved, false);
        if (e == nullptr) kind = BW_SOFT_BREAK;
    }
    if (e != nullptr) {
        resource = 0;
        if (errmsg_t hard = PBreakHardSet(address, &resource)) return hard;
    }
    bw_entry_t& entry = bw_table[index];
    entry = bw_entry_t{};
    entry.kind = kind;
    entry.resource_id = resource != 0 ? resource : index;
    entry.address = address;
    entry.length = length;
    entry.saved = saved;
    set_label(entry, label);
    entry.temporary = false;
    if (out_id != nullptr) *out_id = index + 1;
    return nullptr;
}

errmsg_t Processor_breakpoints::PrcBWSetWatch(std::uint32_t address, int* out_id, std::uint32_t mask, int kind,
                                              const char* label) {
    if (!is_watch(kind)) return ERR_BW_ARGUMENT;
    const int index = first_free(bw_table);
    if (index < 0) return ERR_NO_BREAK_RESOURCE;
    int resource = 0;
    if (errmsg_t e = PWatchSet(kind, address, &resource, mask)) return e;
    bw_entry_t& entry = bw_table[index];
    entry = bw_entry_t{};
    entry.kind = kind;
    entry.resource_id = resource != 0 ? resource : index + 1;
    entry.address = address;
    // For a watch the length field holds the mask, which PrcBWRestoreRetaskedWatch later passes
    // back as such.
    entry.length = mask;
    set_label(entry, label);
    if (out_id != nullptr) *out_id = index + 1;
    return nullptr;
}

errmsg_t Processor_breakpoints::BwRemove(int index) {
    bw_entry_t& entry = bw_table[index];
    errmsg_t e = nullptr;
    if (entry.kind == BW_SOFT_BREAK)
        e = PBreakSoftClear(entry.resource_id, entry.address, entry.saved, entry.length, false);
    else if (entry.kind == BW_HARD_BREAK)
        e = PBreakHardClear(entry.resource_id, entry.address);
    else if (is_watch(entry.kind))
        e = PWatchClear(entry.resource_id, entry.address);
    // The entry is freed even when the unit reported an error; the caller still gets that error.
    entry = bw_entry_t{};
    PrcBWForget(index + 1);
    return e;
}

errmsg_t Processor_breakpoints::PrcBWClearId(int id) {
    // Id 0 clears the whole table and returns null whatever the units report; otherwise id 1 is
    // entry 0 and id 64 the last entry.
    if (id == 0) {
        for (int i = 0; i < BW_ENTRIES; ++i)
            if (bw_table[i].kind != BW_FREE) BwRemove(i);
        return nullptr;
    }
    if (id < 0 || id > BW_ENTRIES || bw_table[id - 1].kind == BW_FREE) return ERR_NO_MATCH;
    return BwRemove(id - 1);
}

errmsg_t Processor_breakpoints::PrcBWClearMatching(std::uint32_t address, int kind) {
    bool matched = false;
    for (int i = 0; i < BW_ENTRIES; ++i) {
        const bw_entry_t& entry = bw_table[i];
        if (entry.kind == BW_FREE) continue;
        if (address != 0xFFFFFFFFu && entry.address != address) continue;
        // A request for a software break also takes hardware ones, since PrcBWSetBreak may have
        // fallen back to hardware. BW_WATCH_ACCESS takes write, read and access watches but not
        // cycle counting.
        const bool kind_matches = entry.kind == kind || (kind == BW_WATCH_ACCESS && is_data_watch(entry.kind)) ||
                                  (kind == BW_SOFT_BREAK && entry.kind == BW_HARD_BREAK);
        if (!kind_matches) continue;
        matched = true;
        // The first failing removal ends the loop, so later matches stay set.
        if (errmsg_t e = BwRemove(i)) return e;
    }
    return matched ? nullptr : ERR_NO_MATCH;
}

errmsg_t Processor_breakpoints::PrcBWSetRetaskingWatch(std::uint32_t address, int* out_id, int kind,
                                                       const char* label) {
    if (out_id != nullptr) *out_id = 0;
    if (!is_watch(kind)) return ERR_BW_ARGUMENT;
    int index = first_free(bw_table);
    if (index < 0) return ERR_NO_BREAK_RESOURCE;
    int resource = 0;
    errmsg_t e = PWatchSet(kind, address, &resource, 0);
    int freed = -1;
    // With no unit left, the first data watch in the table gives way: if entry 0 is a hardware
    // break and entry 1 a read watch, entry 1 is the victim. Cycle-counting watches are not taken.
    if (e == ERR_NO_WATCH_RESOURCE) {
        int victim = -1;
        for (int i = 0; i < BW_ENTRIES && victim < 0; ++i)
            if (is_data_watch(bw_table[i].kind)) victim = i;
        if (victim < 0) return ERR_NO_WATCH_RESOURCE;
        // The copy has to come first, because PrcBWClearId wipes the entry.
        retask_saved = bw_table[victim];
        PrcBWClearId(victim + 1);
        freed = victim;
        // The search is repeated because the victim may lie lower than the entry found before:
        // with 5 found and victim 1, the new watch goes into 1.
        index = first_free(bw_table);
        e = PWatchSet(kind, address, &resource, 0);
    }
    if (e != nullptr) return e;
    bw_entry_t& entry = bw_table[index];
    entry = bw_entry_t{};
    entry.kind = kind;
    entry.resource_id = resource != 0 ? resource : index + 1;
    entry.address = address;
    set_label(entry, label);
    entry.temporary = true;
    if (freed >= 0 && bw_table[freed].kind == BW_FREE) bw_table[freed].temporary = true;
    mRetaskedWatchId = index + 1;
    if (out_id != nullptr) *out_id = index + 1;
    return nullptr;
}

bool Processor_breakpoints::PrcBWRestoreRetaskedWatch(int id) {
    if (id == 0) return false;
    // The temporary watch must be removed first so that its unit is free for the old one. A
    // retask_saved kind of BW_FREE means no watch was displaced, and nothing is set again.
    if (id <= BW_ENTRIES && bw_table[id - 1].kind != BW_FREE && BwRemove(id - 1) == nullptr &&
        is_data_watch(retask_saved.kind)) {
        int new_id = 0;
        if (PrcBWSetWatch(retask_saved.address, &new_id, retask_saved.length, retask_saved.kind,
                          retask_saved.label) == nullptr) {
            bw_table[new_id - 1].temporary = false;
        }
    }
    mRetaskedWatchId = 0;
    retask_saved = bw_entry_t{};
    return true;
}

#endif

// Per-probe, per-thread rings of queued DP/AP accesses. The store grows one slot record
// the first time a further thread needs one and keeps released records (and their rings)
// for reuse, so pushing and popping never allocate.
#include "xfer_queue.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../pellow/pellow_registry.h"

namespace {

// Ties each thread to a slot record and its ring through a thread map, with one store per probe.
// Queue operations start by looking up the caller's own slot; push and pop create one on a miss,
// while reset, release and the current-slot look-up do not. A released record stays allocated for
// the next thread that needs one. Nothing here locks, so the caller's mutex has to cover every
// call. These stores have static storage and start zeroed, the same state XferQueue_Init produces.
XferQueueStore_t g_stores[PELLOW_MAX_PROBES];

pid_t self_tid() { return gettid(); }

}  // namespace

void XferQueue_Init(XferQueueStore_t* store) { std::memset(store, 0, sizeof(*store)); }

// Scanning min(allocated, 96) map entries is enough: mapped threads never outnumber the allocated
// records, and a new mapping takes the lowest free entry.
int XferQueue_FindSlot(XferQueueStore_t* store) {
    if (store->in_use == 0) return -1;
    const pid_t me = self_tid();
    int n = store->allocated < XFERQUEUE_MAP_ENTRIES ? store->allocated : XFERQUEUE_MAP_ENTRIES;
    for (int i = 0; i < n; ++i) {
        const t_XferQueueMapEntry& e = store->map[i];
        if (e.thread != 0 && e.thread == me) {
            int slot = e.slot_plus_1 - 1;
            if (slot >= 0 && slot < store->allocated) return slot;
        }
    }
    return -1;
}

// A non-zero slot_plus_1 binds the caller to the first free entry, zero unbinds it. Slot 0 is
// stored as 1, so that 0 can mean no slot.
void XferQueue_MapThread(XferQueueStore_t* store, int slot_plus_1) {
    if (store->in_use == 0) return;
    const pid_t me = self_tid();
    int n = store->allocated < XFERQUEUE_MAP_ENTRIES ? store->allocated : XFERQUEUE_MAP_ENTRIES;
    for (int i = 0; i < n; ++i) {
        t_XferQueueMapEntry& e = store->map[i];
        if (slot_plus_1 != 0) {
            if (e.thread == 0) {
                e.thread = me;
                e.slot_plus_1 = static_cast<std::uint8_t>(slot_plus_1);
                return;
            }
        } else if (e.thread == me) {
            e.thread = 0;
            e.slot_plus_1 = 0;
            return;
        }
    }
}

int XferQueue_Reset(XferQueueStore_t* store) {
    int slot = XferQueue_FindSlot(store);
    if (slot < 0) return XFERQUEUE_NO_SLOT;
    t_XferQueueSlot& s = store->slots[slot];
    s.head = s.tail = s.entries = 0;
    s.writes = s.reads = 0;
    return XFERQUEUE_OK;
}

// Refuses a caller that already holds a slot. The capacity sizes only a newly made record; a
// reused one keeps its ring and capacity.
int XferQueue_Create(XferQueueStore_t* store, std::uint32_t capacity) {
    if (XferQueue_FindSlot(store) >= 0) return XFERQUEUE_NO_SLOT;
    // Every slot is reachable only through the thread map, so a store holds at most as
    // many records as the map has entries.
    if (store->in_use >= XFERQUEUE_MAP_ENTRIES) return XFERQUEUE_NO_MEMORY;
    if (capacity == 0) return XFERQUEUE_NO_MEMORY;
    // Counted up front, so allocated < in_use means no released record is left: with 2 records,
    // both taken, in_use becomes 3 and the array grows to 3. Each failure path below has to take
    // the count back.
    store->in_use += 1;
    int slot = -1;
    if (store->allocated < store->in_use) {
        auto* grown = static_cast<t_XferQueueSlot*>(
            std::realloc(store->slots, sizeof(t_XferQueueSlot) * static_cast<std::size_t>(store->in_use)));
        if (!grown) {
            store->in_use -= 1;
            return XFERQUEUE_NO_MEMORY;
        }
        // Stored at once because realloc may have freed the old array. If the ring allocation then
        // fails, allocated is still unchanged and the extra record is not visited.
        store->slots = grown;
        t_XferQueueSlot& s = store->slots[store->allocated];
        std::memset(&s, 0, sizeof(s));
        s.ring = static_cast<t_XferQueueEntry*>(std::calloc(capacity, sizeof(t_XferQueueEntry)));
        if (!s.ring) {
            store->in_use -= 1;
            return XFERQUEUE_NO_MEMORY;
        }
        s.capacity = capacity;
        slot = store->allocated;
        store->allocated += 1;
    } else {
        for (int i = 0; i < store->allocated; ++i) {
            if (!store->slots[i].in_use) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {  // counts disagree with the records: refuse rather than guess
            store->in_use -= 1;
            return XFERQUEUE_NO_MEMORY;
        }
    }
    store->slots[slot].in_use = 1;
    XferQueue_MapThread(store, slot + 1);
    XferQueue_Reset(store);
    return XFERQUEUE_OK;
}

int XferQueue_Release(XferQueueStore_t* store) {
    int slot = XferQueue_FindSlot(store);
    if (slot < 0) return XFERQUEUE_NO_SLOT;
    // The order matters: Reset finds the slot through the map, so it precedes the unmapping, and
    // MapThread ignores a store whose in_use is 0, so the count drops last.
    XferQueue_Reset(store);
    XferQueue_MapThread(store, 0);
    store->slots[slot].in_use = 0;
    store->in_use -= 1;
    return XFERQUEUE_OK;
}

void XferQueue_Destroy(XferQueueStore_t* store) {
    for (int i = 0; i < store->allocated; ++i) std::free(store->slots[i].ring);
    std::free(store->slots);
    std::memset(store, 0, sizeof(*store));
}

// Finds the calling thread's slot, giving it one of the default size on first use.
static int slot_for_caller(XferQueueStore_t* store) {
    int slot = XferQueue_FindSlot(store);
    if (slot < 0) {
        XferQueue_Create(store, XFERQUEUE_DEFAULT_CAPACITY);
        // Create returns a status, not a slot, so the map is searched again; after a failed
        // creation this stays -1.
        slot = XferQueue_FindSlot(store);
    }
    return slot;
}

int XferQueue_Push(XferQueueStore_t* store, std::uint8_t reg, std::uint32_t write, std::uint32_t value) {
    int slot = slot_for_caller(store);
    if (slot < 0) return XFERQUEUE_NO_SLOT;
    t_XferQueueSlot& s = store->slots[slot];
    // One place is kept free, so a ring of 8192 holds at most 8191 entries.
    if (s.entries + 1 >= s.capacity) return XFERQUEUE_FULL;
    s.ring[s.head] = t_XferQueueEntry{reg, value, write};
    // Wraps at the end of the ring: with capacity 8192, head 8191 goes to 0.
    s.head = (s.head + 1) % s.capacity;
    s.entries += 1;
    if (write) s.writes += 1;
    else s.reads += 1;
    return XFERQUEUE_OK;
}

int XferQueue_Pop(XferQueueStore_t* store, std::uint8_t* reg, std::uint32_t* write, std::uint32_t* value) {
    int slot = slot_for_caller(store);
    if (slot < 0) return XFERQUEUE_NO_SLOT;
    t_XferQueueSlot& s = store->slots[slot];
    if (s.entries == 0) return XFERQUEUE_EMPTY;
    const t_XferQueueEntry& e = s.ring[s.tail];
    if (reg) *reg = e.reg;
    if (write) *write = e.write;
    if (value) *value = e.value;
    if (e.write) s.writes -= 1;
    else s.reads -= 1;
    s.tail = (s.tail + 1) % s.capacity;
    s.entries -= 1;
    return XFERQUEUE_OK;
}

// The pointer is good only until a Create on the same store grows the array, since realloc may
// move the records.
t_XferQueueSlot* XferQueue_CurrentSlot(XferQueueStore_t* store) {
    int slot = XferQueue_FindSlot(store);
    return slot < 0 ? nullptr : &store->slots[slot];
}

XferQueueStore_t* XferQueue_ForProbe(std::uint32_t probeIndex) {
    if (probeIndex < 1 || probeIndex > PELLOW_MAX_PROBES) return nullptr;
    return &g_stores[probeIndex - 1];
}

void XferQueue_ReleaseAllProbes() {
    // Must run on the ending session's own thread, as the look-up goes by thread ID. Stores where
    // it holds no slot return XFERQUEUE_NO_SLOT, which is ignored.
    for (auto& store : g_stores) XferQueue_Release(&store);
}

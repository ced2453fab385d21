// Per-probe, per-thread queues of DP/AP register accesses. Clients batch accesses and run
// them at once; each session thread owns its own ring on each probe so two sessions
// sharing a probe never see each other's entries. Callers hold the server mutex.
#pragma once
#include <cstdint>
#include <sys/types.h>

constexpr std::uint32_t XFERQUEUE_DEFAULT_CAPACITY = 8192;
constexpr int XFERQUEUE_MAP_ENTRIES = 96;
constexpr std::uint32_t XFERQUEUE_READ_PLACEHOLDER = 0xFEEDABBA;

// Results of the queue operations.
enum : int {
    XFERQUEUE_OK = 0,
    XFERQUEUE_FULL = 1,
    XFERQUEUE_EMPTY = 2,
    XFERQUEUE_NO_SLOT = 3,
    XFERQUEUE_NO_MEMORY = 4,
};

struct t_XferQueueEntry {
    std::uint8_t reg;       // CMSIS-DAP transfer request byte (bit0 APnDP, bit1 RnW, bits2-3 A[3:2])
    std::uint32_t value;    // value to write; XFERQUEUE_READ_PLACEHOLDER for a read
    std::uint32_t write;    // 1 write, 0 read
};

struct t_XferQueueSlot {
    t_XferQueueEntry* ring;
    std::uint32_t capacity;
    std::uint8_t in_use;
    std::uint32_t head;     // next entry written here
    std::uint32_t tail;     // next entry taken from here
    std::uint32_t entries;
    std::int32_t writes;
    std::int32_t reads;
};

struct t_XferQueueMapEntry {
    pid_t thread;           // kernel thread ID (gettid); 0 = free entry
    std::uint8_t slot_plus_1;
};

struct XferQueueStore_t {
    t_XferQueueSlot* slots;
    std::int32_t in_use;
    std::int32_t allocated;
    t_XferQueueMapEntry map[XFERQUEUE_MAP_ENTRIES];
};

void XferQueue_Init(XferQueueStore_t* store);
int XferQueue_FindSlot(XferQueueStore_t* store);
int XferQueue_Create(XferQueueStore_t* store, std::uint32_t capacity);
int XferQueue_Release(XferQueueStore_t* store);
void XferQueue_Destroy(XferQueueStore_t* store);
int XferQueue_Reset(XferQueueStore_t* store);
int XferQueue_Push(XferQueueStore_t* store, std::uint8_t reg, std::uint32_t write, std::uint32_t value);
int XferQueue_Pop(XferQueueStore_t* store, std::uint8_t* reg, std::uint32_t* write, std::uint32_t* value);
void XferQueue_MapThread(XferQueueStore_t* store, int slot_plus_1);

// The calling thread's slot record, or null when it holds none (for entry and read/write counts).
t_XferQueueSlot* XferQueue_CurrentSlot(XferQueueStore_t* store);

// The store of probe index 1-16, null for any other index.
XferQueueStore_t* XferQueue_ForProbe(std::uint32_t probeIndex);

// Releases the calling thread's slot on every probe's store (a session is ending).
void XferQueue_ReleaseAllProbes();

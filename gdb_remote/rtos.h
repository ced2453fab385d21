// RTOS thread awareness: the interface the thread and register handlers call, the symbol
// lists that GDB's qSymbol dialogue fills in, the choice of one RTOS kind from what was
// found, and the register-frame tables that describe a context saved on a thread's stack.
// Everything an RTOS object reads from the target is outside input: every walk is bounded
// and every text it writes is cut to the capacity its caller gave.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

class Gdb_sp_rem;
typedef const char* errmsg_t;

extern const char RTOS_ERR_NO_SYMBOL[];   // "Eg(11). Symbol not found."
extern const char RTOS_ERR_NO_CONTEXT[];  // "Eg(12). No stored thread context."

// RTOS kinds as the server keeps them in rtos_kind.
enum : std::uint32_t {
    RTOS_NONE = 0,
    RTOS_FREERTOS = 1,
    RTOS_RTX = 2,
    RTOS_UCOSII = 3,
    RTOS_THREADX = 4,
    RTOS_ZEPHYR = 5,
    RTOS_ULMO = 6,
};

// "none", "FreeRTOS", ... ; "<unknown>" for a kind without a name.
const char* rtos_kind_name(std::uint32_t kind);

// One entry of a symbol list; entry 0 of every list is unused.
struct rtos_symbol_t {
    const char* name;
    std::uint32_t address;     // as GDB answered it; 0 while unknown or not found
    std::uint32_t reserved;
    std::uint8_t required;     // the kind is not selected without it (or its alternative)
    const char* alternative;   // another entry of the same list that may stand in, or null
};

struct RtosSymbolList {
    rtos_symbol_t* entries = nullptr;
    int count = 0;             // entries, entry 0 included
    int next = 1;              // the entry to ask GDB for next
    std::uint32_t kind = RTOS_NONE;
};

// How an RTOS declares one entry of its symbol list; row 0 stands for the unused entry.
struct RtosSymbolRow {
    const char* name;
    std::uint8_t required;
    const char* alternative;
};
// The list of kind over entries (count of them), filled from rows with no address known.
RtosSymbolList rtos_symbol_list(rtos_symbol_t* entries, const RtosSymbolRow* rows, int count, std::uint32_t kind);

// A list is found when an entry from 1 on has an address; complete when every required
// entry (or its alternative) has one.
bool rtos_list_found(const RtosSymbolList* list);
bool rtos_list_complete(const RtosSymbolList* list);
// The kind of the last complete found list, in the order given; RTOS_NONE when none.
std::uint32_t rtos_select_kind(RtosSymbolList* const* lists, int n);

// A register-frame table: entry i is the word index (from the saved stack pointer) of
// frame register i, or -1 (0xFF) when the context does not hold it.
typedef std::int8_t rtos_frame_t;
// 4 x (largest entry among the first min(entries, 60), plus 1) bytes; computed once per
// table and kept for the life of the process. No table: 0.
std::uint32_t rtos_frame_size(const rtos_frame_t* table, std::size_t entries);
// How many tables the process-wide cache holds.
std::size_t rtos_frame_size_cached();

// Every walk over target data stops after this many threads.
constexpr std::uint32_t RTOS_WALK_LIMIT = 1024;
// The one warning per stop of a walk cut at RTOS_WALK_LIMIT:
// "Wc: <what> walk stopped after <limit> <items>".
struct RtosWalkLimit {
    const char* what;
    const char* items;
    bool warned = false;
    void Warn();
};
// Capacities of the texts the thread handlers hand to the RTOS objects.
constexpr std::size_t RTOS_EXTRA_INFO_SIZE = 64;   // 63 characters and the NUL
constexpr std::size_t RTOS_THREAD_LIST_SIZE = 512;
constexpr std::size_t RTOS_NAME_MAX = 63;

// A NUL-terminated text with the capacity of its buffer; appends are cut to it.
struct RtosText {
    char* data;
    std::size_t capacity;  // bytes, the terminating NUL included
    std::size_t Length() const;
    void Clear();
    void Append(const char* s);
    // All of s or nothing; false when it does not fit whole.
    bool AppendWhole(const char* s);
    void Set(const char* s) {
        Clear();
        Append(s);
    }
};

class IRTOS {
public:
    IRTOS() = default;
    virtual ~IRTOS() = default;
    IRTOS(const IRTOS&) = delete;
    IRTOS& operator=(const IRTOS&) = delete;

    // The running thread's control block and id.
    virtual errmsg_t GetCurrentThread(std::uint32_t* tcb, std::uint64_t* thread_id) = 0;
    // The control block of a thread and the list (symbol index) it was found in; both 0
    // when not found.
    virtual errmsg_t FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) = 0;
    virtual errmsg_t FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t process, std::uint32_t thread) = 0;
    // Appends "%X," per thread of one list; an id that does not fit whole ends the list.
    virtual errmsg_t AppendThreadList(int list, RtosText* text) = 0;
    // The layout of the context saved at sp; false when none is known.
    virtual bool GetStackFrame(std::uint32_t tcb, std::uint32_t sp, bool* extended, bool* fp_capable,
                               std::uint32_t* exc_return, const rtos_frame_t** table) = 0;
    virtual bool IsRegStacked(std::uint32_t tcb, int reg) = 0;
    // "\"<name>\" : " into text, or text unchanged when the thread has no name.
    virtual errmsg_t GetThreadName(std::uint32_t process, std::uint32_t thread, RtosText* text) = 0;
    virtual errmsg_t GetThreadState(std::uint32_t process, std::uint32_t thread, RtosText* text) = 0;
    // The name, then the state appended.
    virtual errmsg_t GetThreadExtraInfo(std::uint32_t process, std::uint32_t thread, RtosText* text);
    virtual std::uint32_t GetThreadCount() = 0;
    // Registers first..last (one word each in values) of a thread that is not running.
    virtual errmsg_t AccessThreadRegs(std::uint32_t tcb, int write, int first, int last, std::uint32_t* values) = 0;
    virtual errmsg_t RemoveListItem(std::uint32_t item) = 0;
    virtual bool IsReady() = 0;
    virtual errmsg_t ResetState() = 0;
    virtual RtosSymbolList* GetSymbolList() = 0;
    // Called before every stop report.
    virtual errmsg_t LoadDebugConfig() = 0;

    // tcb is the running thread's control block.
    bool IsCurrentThread(std::uint32_t tcb);
};

// Target access shared by the RTOS objects, through the server's chip object.
namespace rtos_target {
errmsg_t ReadWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t* value);
// Bytes in one block read (words when address and length allow); a range past the end
// of the address space is refused.
errmsg_t Read(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, void* dest);
errmsg_t Write(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, const void* src);
errmsg_t WriteWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t value);
// The CPUID part number (0xC24 ...), 0 when unknown.
std::uint32_t CpuPart(Gdb_sp_rem* server);
bool CoreHalted(Gdb_sp_rem* server);
// Target RAM is about to change: the flash programmer resident there is ended and forgotten.
errmsg_t EndFlashProgram(Gdb_sp_rem* server);
// The restart of the RTOS of kind, when it is the server's: no longer ready, and where its
// marker symbol is known (address not 0), the resident flash programmer ended and the
// marker's size bytes (1 or 4) set to value.
errmsg_t ResetMarker(Gdb_sp_rem* server, std::uint32_t kind, std::uint32_t address, std::uint32_t value,
                     std::uint32_t size);
// count words (at most 64) into values, which are left alone when the read fails.
errmsg_t ReadWords(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t count, std::uint32_t* values);
// count words (at most 128) from values in one write.
errmsg_t WriteWords(Gdb_sp_rem* server, std::uint32_t address, const std::uint32_t* values, int count);
// A thread name of at most length bytes (cut to RTOS_NAME_MAX) at address; when it is not
// empty text becomes "\"<name>\" : ", else text is left as it was.
errmsg_t ReadName(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, RtosText* text);
// The little-endian word at p.
inline std::uint32_t LoadWord(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// How many registers from reg on (at most available) a saved context holds side by side
// and one write may set: r0-r3 and r4-r11 are groups, every other register stands alone.
inline int RegisterRun(int reg, int available) {
    const int group_end = reg <= 3 ? 3 : reg <= 11 ? 11 : reg;
    return group_end - reg + 1 < available ? group_end - reg + 1 : available;
}
// A control-block, list-item or name pointer that a walk may follow.
inline bool UsablePointer(std::uint32_t p) { return p != 0 && (p & 3) == 0; }

// Follows blocks linked through the word at next_offset of each, from first, calling
// visit(block) on each; it stops at a block that is not a usable pointer or is end, back
// at first, at a failed read, after most blocks, or when visit answers false. Past
// RTOS_WALK_LIMIT blocks the walk ends with limit's warning.
template <class F>
void WalkRing(Gdb_sp_rem* server, std::uint32_t first, std::uint32_t next_offset, RtosWalkLimit* limit, F&& visit,
              std::uint32_t most = 0xFFFFFFFFu, std::uint32_t end = 0) {
    std::uint32_t block = first;
    for (std::uint32_t n = 0; n < most && UsablePointer(block) && block != end; ++n) {
        if (n == RTOS_WALK_LIMIT) {
            limit->Warn();
            return;
        }
        if (!visit(block)) return;
        if (ReadWord(server, block + next_offset, &block) != nullptr) return;
        if (block == first) return;
    }
}
}  // namespace rtos_target

// An RTOS whose threads are one ring of blocks, a thread's id its block's address:
// finding and listing threads are walks of that ring, its list number ring_list.
class RtosBlockRing : public IRTOS {
public:
    errmsg_t FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) override;
    errmsg_t FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t process, std::uint32_t thread) override;
    errmsg_t AppendThreadList(int list, RtosText* text) override;

protected:
    RtosBlockRing(Gdb_sp_rem* server, int ring_list, RtosWalkLimit limit)
        : server(server), ring_list(ring_list), walk_limit(limit) {}
    // Where the pointer to the ring's first block is, and the offset of a block's link.
    virtual errmsg_t RingHead(std::uint32_t* head_at, std::uint32_t* next_offset) = 0;
    // The ring from its first block; visit answers false to stop.
    errmsg_t Walk(const std::function<bool(std::uint32_t)>& visit);

    Gdb_sp_rem* const server;
    const int ring_list;
    RtosWalkLimit walk_limit;
};

IRTOS* rtos_new_freertos(Gdb_sp_rem* server);
IRTOS* rtos_new_threadx(Gdb_sp_rem* server);
IRTOS* rtos_new_zephyr(Gdb_sp_rem* server);
IRTOS* rtos_new_ulmo(Gdb_sp_rem* server);

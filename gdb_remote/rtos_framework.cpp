// What the four RTOS awareness classes share: kind names, the rule that picks one kind
// from the symbol lists GDB answered, the frame-size cache of the register-frame tables,
// bounded texts and walks, the ring of thread blocks that ThreadX and Zephyr keep, and
// target access through the server's chip object.
#include "gdb_remote/rtos.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "gdb_remote/gdb_sp_rem.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

const char RTOS_ERR_NO_SYMBOL[] = "Eg(11). Symbol not found.";
const char RTOS_ERR_NO_CONTEXT[] = "Eg(12). No stored thread context.";

// The array position is the kind's numeric value, so a new RTOS_ constant needs its name at the
// same index. Kind 4 gives "Azure RTOS ThreadX"; 7 is one past the end and gives "<unknown>".
const char* rtos_kind_name(std::uint32_t kind) {
    static const char* const names[] = {"none", "FreeRTOS", "RTX", "uCOSII", "Azure RTOS ThreadX", "Zephyr", "Ulmo"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "<unknown>";
}

// The returned list only points at entries, so that storage must hold at least count elements and
// outlive the list. The address of a filled entry starts at 0, which the two list tests below read
// as not answered yet.
RtosSymbolList rtos_symbol_list(rtos_symbol_t* entries, const RtosSymbolRow* rows, int count, std::uint32_t kind) {
    for (int i = 0; i < count; ++i) entries[i] = rtos_symbol_t{rows[i].name, 0, 0, rows[i].required, rows[i].alternative};
    RtosSymbolList list;
    list.entries = entries;
    list.count = count;
    list.next = 1;
    list.kind = kind;
    return list;
}

bool rtos_list_found(const RtosSymbolList* list) {
    for (int i = 1; i < list->count; ++i)
        if (list->entries[i].address != 0) return true;
    return false;
}

// The alternative counts only by its own address and is not followed further, so two entries that
// name each other cannot loop. With pxCurrentTCB answered and pxCurrentTCBs not, the second is
// covered by the first; with both at 0 the list is incomplete.
bool rtos_list_complete(const RtosSymbolList* list) {
    for (int i = 1; i < list->count; ++i) {
        const rtos_symbol_t& e = list->entries[i];
        if (!e.required || e.address != 0) continue;
        if (e.alternative == nullptr) return false;
        bool stands_in = false;
        for (int j = 1; j < list->count; ++j) {
            // Entry names may be null, and strcmp must not be given one.
            if (j == i || list->entries[j].name == nullptr) continue;
            if (std::strcmp(list->entries[j].name, e.alternative) == 0 && list->entries[j].address != 0)
                stands_in = true;
        }
        if (!stands_in) return false;
    }
    return true;
}

// Both tests are needed: a list without required entries would count as complete although GDB
// answered nothing for it. Because a later match overwrites an earlier one, the order of lists is
// also their precedence, lowest first.
std::uint32_t rtos_select_kind(RtosSymbolList* const* lists, int n) {
    std::uint32_t kind = RTOS_NONE;
    for (int i = 0; i < n; ++i)
        if (rtos_list_found(lists[i]) && rtos_list_complete(lists[i])) kind = lists[i]->kind;
    return kind;
}

namespace {
std::map<const rtos_frame_t*, std::uint32_t>& frame_sizes() {
    static std::map<const rtos_frame_t*, std::uint32_t> sizes;
    return sizes;
}
}  // namespace

// The cache key is the table's address alone, so the entries value of the first call decides the
// size for later calls too. A table must therefore keep its contents and its address once it has
// been measured.
std::uint32_t rtos_frame_size(const rtos_frame_t* table, std::size_t entries) {
    if (table == nullptr) return 0;
    auto& sizes = frame_sizes();
    auto it = sizes.find(table);
    if (it != sizes.end()) return it->second;
    // Starting at -1 makes a table without a saved register come out as 0 bytes. A table whose
    // largest index is 16 gives 4 * 17 = 68.
    int largest = -1;
    const std::size_t n = entries < 60 ? entries : 60;
    for (std::size_t i = 0; i < n; ++i)
        if (table[i] > largest) largest = table[i];
    const std::uint32_t size = 4u * static_cast<std::uint32_t>(largest + 1);
    sizes.emplace(table, size);
    return size;
}

std::size_t rtos_frame_size_cached() { return frame_sizes().size(); }

// The flag stays set until the owner of the limit clears it, as FreeRTOS::LoadDebugConfig does, so
// repeated walks over the same endless list print one line.
void RtosWalkLimit::Warn() {
    if (warned) return;
    warned = true;
    msg_print(stderr, "Wc: %s walk stopped after %u %s\n", what, static_cast<unsigned>(RTOS_WALK_LIMIT), items);
}

// The scan ends one byte before the capacity, so a buffer that lost its NUL still gives a position
// where one can be written.
std::size_t RtosText::Length() const { return capacity == 0 ? 0 : strnlen(data, capacity - 1); }

void RtosText::Clear() {
    if (capacity != 0) data[0] = 0;
}

// The last byte is kept for the NUL: a 64-byte buffer takes 63 characters and drops the rest
// without telling the caller. With capacity 0, data is not touched.
void RtosText::Append(const char* s) {
    if (capacity == 0 || s == nullptr) return;
    std::size_t at = Length();
    while (*s != 0 && at + 1 < capacity) data[at++] = *s++;
    data[at] = 0;
}

// The "+ 1" counts the NUL. In a 512-byte list the 9 characters of "20000A10," still fit at
// position 502 (502 + 9 + 1 = 512) but not at 503, where the text stays as it was.
bool RtosText::AppendWhole(const char* s) {
    if (capacity == 0 || s == nullptr) return false;
    const std::size_t at = Length();
    const std::size_t n = std::strlen(s);
    if (at + n + 1 > capacity) return false;
    std::memcpy(data + at, s, n + 1);
    return true;
}

// The state goes through a buffer of its own because GetThreadState may replace the text it is
// given, as the FreeRTOS one does with Set, and would wipe out the name. The joined result looks
// like "IDLE" : Ready. An error in the state leaves the name in text.
errmsg_t IRTOS::GetThreadExtraInfo(std::uint32_t process, std::uint32_t thread, RtosText* text) {
    if (errmsg_t e = GetThreadName(process, thread, text)) return e;
    char state[RTOS_EXTRA_INFO_SIZE] = "";
    RtosText st{state, sizeof state};
    if (errmsg_t e = GetThreadState(process, thread, &st)) return e;
    text->Append(state);
    return nullptr;
}

// Implementations of GetCurrentThread must accept a null thread_id because of this call. If the
// running thread can't be determined, the answer is false.
bool IRTOS::IsCurrentThread(std::uint32_t tcb) {
    std::uint32_t current = 0;
    return GetCurrentThread(&current, nullptr) == nullptr && current == tcb;
}

// An unknown thread is no error: the call succeeds with a block and list of 0, so callers must
// test the block. On an error *tcb is not written here.
errmsg_t RtosBlockRing::FindThread(std::uint32_t* tcb, int* list, std::uint32_t process, std::uint32_t thread) {
    std::uint32_t block = 0;
    if (list != nullptr) *list = 0;
    if (errmsg_t e = FindThreadInList(&block, ring_list, process, thread)) return e;
    if (tcb != nullptr) *tcb = block;
    if (block != 0 && list != nullptr) *list = ring_list;
    return nullptr;
}

// A ring's thread id is the block address itself, so the search compares addresses, and a hit
// proves that the block is really linked in the ring. A foreign list number gives 0 with success.
errmsg_t RtosBlockRing::FindThreadInList(std::uint32_t* tcb, int list, std::uint32_t, std::uint32_t thread) {
    if (tcb != nullptr) *tcb = 0;
    if (list != ring_list) return nullptr;
    return Walk([&](std::uint32_t block) {
        if (block != thread) return true;
        if (tcb != nullptr) *tcb = block;
        return false;
    });
}

// AppendWhole answering false stops the walk, so a full buffer ends in a complete id and the call
// still succeeds.
errmsg_t RtosBlockRing::AppendThreadList(int list, RtosText* text) {
    if (list != ring_list) return nullptr;
    return Walk([&](std::uint32_t block) {
        char id[16];
        std::snprintf(id, sizeof id, "%X,", block);
        return text->AppendWhole(id);
    });
}

// RingHead gives the address of the head pointer, not the first block, hence the extra read. Only
// errors up to that read are returned; a link that can't be read later just ends the ring early.
errmsg_t RtosBlockRing::Walk(const std::function<bool(std::uint32_t)>& visit) {
    std::uint32_t head_at = 0, next_offset = 0, first = 0;
    if (errmsg_t e = RingHead(&head_at, &next_offset)) return e;
    if (errmsg_t e = rtos_target::ReadWord(server, head_at, &first)) return e;
    rtos_target::WalkRing(server, first, next_offset, &walk_limit, visit);
    return nullptr;
}

namespace rtos_target {

errmsg_t ReadWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t* value) {
    std::uint8_t b[4];
    if (errmsg_t e = Read(server, address, 4, b)) return e;
    *value = LoadWord(b);
    return nullptr;
}

// Reading is done in whole words and trimmed afterwards. For 5 bytes at 0x20000002 the loop reads
// 0x20000000 to 0x20000007 and copies 5 bytes starting at bounce + 2. Larger ranges go in pieces
// of 1024 bytes, so dest may be partly filled when a later piece fails.
errmsg_t Read(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, void* dest) {
    if (server->processor == nullptr) return RTOS_ERR_NO_CONTEXT;
    // The sum is taken in 64 bits so that it can't wrap: 4 bytes at 0xFFFFFFFC end exactly at the
    // limit and are accepted, 5 are refused.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    if (end > 0x100000000ull) return RTOS_ERR_NO_CONTEXT;
    // Whole words from a word boundary into a word-aligned buffer of its own; the bytes
    // asked for are copied out of it.
    alignas(4) std::uint8_t bounce[1024];
    auto* out = static_cast<std::uint8_t*>(dest);
    std::uint64_t at = address & ~3u;
    const std::uint64_t stop = (end + 3) & ~std::uint64_t{3};
    while (at < stop) {
        std::uint64_t n = stop - at;
        if (n > sizeof bounce) n = sizeof bounce;
        if (errmsg_t e = server->processor->MemRead(static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(n / 4),
                                                    4, bounce))
            return e;
        const std::uint64_t from = at < address ? address : at;
        const std::uint64_t to = at + n < end ? at + n : end;
        if (to > from) std::memcpy(out + (from - address), bounce + (from - at), static_cast<std::size_t>(to - from));
        at += n;
    }
    return nullptr;
}

errmsg_t Write(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, const void* src) {
    if (server->processor == nullptr) return RTOS_ERR_NO_CONTEXT;
    if (static_cast<std::uint64_t>(address) + length > 0x100000000ull || length > 0xFFFF)
        return RTOS_ERR_NO_CONTEXT;
    // One misaligned bit in either the address or the length selects byte access: 8 bytes at
    // 0x20000000 go out as 2 words, 6 bytes there as 6 single bytes. The 0xFFFF limit above keeps
    // the byte count within 16 bits.
    const std::uint8_t size = ((address | length) & 3) == 0 ? 4 : 1;
    return server->processor->MemWrite(address, static_cast<std::uint16_t>(length / size), size, src, true);
}

errmsg_t ReadWords(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t count, std::uint32_t* values) {
    std::uint8_t bytes[64 * 4];
    if (count > 64) return RTOS_ERR_NO_CONTEXT;
    if (errmsg_t e = Read(server, address, 4 * count, bytes)) return e;
    for (std::uint32_t i = 0; i < count; ++i) values[i] = LoadWord(bytes + 4 * i);
    return nullptr;
}

// Values are split into little-endian bytes by shifting, so the result doesn't depend on the
// host's byte order.
errmsg_t WriteWords(Gdb_sp_rem* server, std::uint32_t address, const std::uint32_t* values, int count) {
    std::uint8_t bytes[128 * 4];
    if (count < 0 || count > 128) return RTOS_ERR_NO_CONTEXT;
    for (int k = 0; k < count; ++k)
        for (int b = 0; b < 4; ++b) bytes[4 * k + b] = static_cast<std::uint8_t>(values[k] >> (8 * b));
    return Write(server, address, 4u * static_cast<std::uint32_t>(count), bytes);
}

// The name is collected locally first, so a failed read or an empty name leaves text untouched.
// The terminator is set at length because a target name may fill its field without one.
errmsg_t ReadName(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, RtosText* text) {
    if (length > RTOS_NAME_MAX) length = RTOS_NAME_MAX;
    char name[RTOS_NAME_MAX + 1] = {};
    if (length != 0)
        if (errmsg_t e = Read(server, address, length, name)) return e;
    name[length] = 0;
    if (name[0] == 0) return nullptr;
    text->Set("\"");
    text->Append(name);
    text->Append("\" : ");
    return nullptr;
}

errmsg_t WriteWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t value) {
    return WriteWords(server, address, &value, 1);
}

std::uint32_t CpuPart(Gdb_sp_rem* server) {
    const Chip_supp* chip = server->processor;
    if (chip == nullptr) return 0;
    // A full CPUID value such as 0x410FC241 is reduced to bits 4 to 15, here 0xC24; a value that
    // fits 12 bits is taken as the part number already.
    return chip->cpuid > 0xFFF ? (chip->cpuid >> 4) & 0xFFF : chip->cpuid;
}

bool CoreHalted(Gdb_sp_rem* server) { return server->processor != nullptr && server->processor->halted; }

errmsg_t EndFlashProgram(Gdb_sp_rem* server) { return server->EndFlashProgram(); }

// Readiness is dropped before the steps that can fail, so an error in the write still leaves the
// RTOS marked as not ready. A server set to another kind is left alone, and that counts as
// success.
errmsg_t ResetMarker(Gdb_sp_rem* server, std::uint32_t kind, std::uint32_t address, std::uint32_t value,
                     std::uint32_t size) {
    if (server->rtos_kind != kind) return nullptr;
    server->rtos_ready = 0;
    if (address == 0) return nullptr;
    if (errmsg_t e = EndFlashProgram(server)) return e;
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return Write(server, address, size < 4 ? size : 4, bytes);
}

}  // namespace rtos_target


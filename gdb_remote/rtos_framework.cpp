// What the four RTOS awareness classes share: kind names, the rule that picks one kind
// from the symbol lists GDB answered, the frame-size cache of the register-frame tables,
// bounded texts, and target access through the server's chip object.
#include "gdb_remote/rtos.h"

#include <cstring>
#include <map>

#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

const char RTOS_ERR_NO_SYMBOL[] = "Eg(11). Symbol not found.";
const char RTOS_ERR_NO_CONTEXT[] = "Eg(12). No stored thread context.";

const char* rtos_kind_name(std::uint32_t kind) {
    static const char* const names[] = {"none", "FreeRTOS", "RTX", "uCOSII", "Azure RTOS ThreadX", "Zephyr", "Ulmo"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "<unknown>";
}

bool rtos_list_found(const RtosSymbolList* list) {
    for (int i = 1; i < list->count; ++i)
        if (list->entries[i].address != 0) return true;
    return false;
}

bool rtos_list_complete(const RtosSymbolList* list) {
    for (int i = 1; i < list->count; ++i) {
        const rtos_symbol_t& e = list->entries[i];
        if (!e.required || e.address != 0) continue;
        if (e.alternative == nullptr) return false;
        bool stands_in = false;
        for (int j = 1; j < list->count; ++j) {
            if (j == i || list->entries[j].name == nullptr) continue;
            if (std::strcmp(list->entries[j].name, e.alternative) == 0 && list->entries[j].address != 0)
                stands_in = true;
        }
        if (!stands_in) return false;
    }
    return true;
}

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

std::uint32_t rtos_frame_size(const rtos_frame_t* table, std::size_t entries) {
    if (table == nullptr) return 0;
    auto& sizes = frame_sizes();
    auto it = sizes.find(table);
    if (it != sizes.end()) return it->second;
    int largest = -1;
    const std::size_t n = entries < 60 ? entries : 60;
    for (std::size_t i = 0; i < n; ++i)
        if (table[i] > largest) largest = table[i];
    const std::uint32_t size = 4u * static_cast<std::uint32_t>(largest + 1);
    sizes.emplace(table, size);
    return size;
}

std::size_t rtos_frame_size_cached() { return frame_sizes().size(); }

std::size_t RtosText::Length() const { return capacity == 0 ? 0 : strnlen(data, capacity - 1); }

void RtosText::Clear() {
    if (capacity != 0) data[0] = 0;
}

void RtosText::Append(const char* s) {
    if (capacity == 0 || s == nullptr) return;
    std::size_t at = Length();
    while (*s != 0 && at + 1 < capacity) data[at++] = *s++;
    data[at] = 0;
}

bool RtosText::AppendWhole(const char* s) {
    if (capacity == 0 || s == nullptr) return false;
    const std::size_t at = Length();
    const std::size_t n = std::strlen(s);
    if (at + n + 1 > capacity) return false;
    std::memcpy(data + at, s, n + 1);
    return true;
}

errmsg_t IRTOS::GetThreadExtraInfo(std::uint32_t process, std::uint32_t thread, RtosText* text) {
    if (errmsg_t e = GetThreadName(process, thread, text)) return e;
    char state[RTOS_EXTRA_INFO_SIZE] = "";
    RtosText st{state, sizeof state};
    if (errmsg_t e = GetThreadState(process, thread, &st)) return e;
    text->Append(state);
    return nullptr;
}

namespace rtos_target {

errmsg_t ReadWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t* value) {
    std::uint8_t b[4];
    if (errmsg_t e = Read(server, address, 4, b)) return e;
    *value = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
             static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return nullptr;
}

errmsg_t Read(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t length, void* dest) {
    if (server->processor == nullptr) return RTOS_ERR_NO_CONTEXT;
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
    const std::uint8_t size = ((address | length) & 3) == 0 ? 4 : 1;
    return server->processor->MemWrite(address, static_cast<std::uint16_t>(length / size), size, src, true);
}

errmsg_t WriteWord(Gdb_sp_rem* server, std::uint32_t address, std::uint32_t value) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return Write(server, address, 4, b);
}

std::uint32_t CpuPart(Gdb_sp_rem* server) {
    const Chip_supp* chip = server->processor;
    if (chip == nullptr) return 0;
    return chip->cpuid > 0xFFF ? (chip->cpuid >> 4) & 0xFFF : chip->cpuid;
}

bool CoreHalted(Gdb_sp_rem* server) { return server->processor != nullptr && server->processor->halted; }

errmsg_t EndFlashProgram(Gdb_sp_rem* server) { return server->EndFlashProgram(); }

}  // namespace rtos_target


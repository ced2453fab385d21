// Fuzzes the RTOS awareness walkers over target memory they must not believe: an 8 KiB
// window of RAM, the symbol addresses and the core's part number all come from the
// input, then thread lists, extra-info texts, thread searches and saved-context register
// accesses run for ids and registers from the input. Every call must end (walks are
// bounded) and stay inside the buffers it was given, which are exactly their capacity.
//
// Input: part selector and kind (1: bits 0-2 the part, bits 3-4 the list: FreeRTOS,
// ThreadX, Zephyr, Ulmo), per symbol of that list a 16-bit word offset into the window
// (0xFFFF: not found), 8 bytes of ids and registers, then the window's bytes. Records the
// awareness reads once per process (FreeRTOS's configuration is re-read per input; Zephyr's
// offsets stay those of the first input that had them, as in the server).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "gdb_remote/rtos_freertos.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t WINDOW = 0x20000000;
constexpr std::uint32_t WINDOW_SIZE = 0x2000;
constexpr std::uint32_t PARTS[] = {0xC20, 0xC23, 0xC24, 0xC27, 0xD20, 0xD21, 0xC60, 0xC21};

struct Target {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    Target() {
        core->halted = true;
        chip.PrcConnect(false, true, nullptr, nullptr, -1);
        gdb.SetProcessor(&chip);
        gdb.log_comms = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target* t = new Target;
    if (size == 0) return 0;
    const int which = (data[0] >> 3) & 3;
    if (which >= t->gdb.symbol_list_count) return 0;
    RtosSymbolList* list = t->gdb.symbol_lists[which];
    for (int l = 0; l < t->gdb.symbol_list_count; ++l)
        for (int i = 1; i < t->gdb.symbol_lists[l]->count; ++i) t->gdb.symbol_lists[l]->entries[i].address = 0;
    const std::size_t header = 1 + 2 * static_cast<std::size_t>(list->count - 1) + 8;
    if (size < header) return 0;
    t->chip.cpuid = PARTS[data[0] & 7];
    for (int i = 1; i < list->count; ++i) {
        const unsigned w = data[1 + 2 * (i - 1)] | data[2 + 2 * (i - 1)] << 8;
        list->entries[i].address = w == 0xFFFF ? 0 : WINDOW + ((w * 4u) % WINDOW_SIZE);
    }
    const std::uint8_t* ops = data + 1 + 2 * (list->count - 1);
    t->core->words.clear();
    for (std::size_t i = header; i < size && i - header < WINDOW_SIZE; ++i) {
        const std::uint32_t a = WINDOW + static_cast<std::uint32_t>(i - header);
        std::uint32_t& w = t->core->words[a & ~3u];
        w |= static_cast<std::uint32_t>(data[i]) << (8 * (a & 3));
    }
    // The configuration record is read once per process, as in the server; every input
    // brings its own record to the first read.
    std::memset(FreeRTOS::config, 0xFF, sizeof FreeRTOS::config);
    FreeRTOS::port_name_read = false;
    t->gdb.rtos_kind = list->kind;
    t->gdb.rtos_ready = 1;
    IRTOS* r = t->gdb.RtosObject(list->kind);
    if (r == nullptr) return 0;
    r->LoadDebugConfig();
    t->gdb.rtos_ready = 1;

    // The thread list in a buffer of exactly its capacity.
    std::unique_ptr<char[]> text(new char[RTOS_THREAD_LIST_SIZE]);
    text[0] = 0;
    RtosText list_text{text.get(), RTOS_THREAD_LIST_SIZE};
    for (int l : {1, 3, 4, 5, 7, 2})
        if (r->AppendThreadList(l, &list_text) != nullptr) break;
    if (std::strlen(text.get()) >= RTOS_THREAD_LIST_SIZE) std::abort();
    for (int l : {2, 3})
        if (r->AppendThreadList(l, &list_text) != nullptr) break;
    if (std::strlen(text.get()) >= RTOS_THREAD_LIST_SIZE) std::abort();

    for (int k = 0; k < 2; ++k) {
        std::uint32_t id = ops[4 * k] | ops[4 * k + 1] << 8;
        // ThreadX and Zephyr ids are control-block addresses in the window; Ulmo's carry
        // a processor number in their high half.
        if (list->kind == RTOS_THREADX || list->kind == RTOS_ZEPHYR) id = WINDOW + ((id * 4u) % WINDOW_SIZE);
        else if (list->kind == RTOS_ULMO) id |= (ops[4 * k + 3] & 0x80) ? 0x80000000u : 0x00010000u;
        const int reg = ops[4 * k + 2] % 90;
        std::unique_ptr<char[]> info(new char[RTOS_EXTRA_INFO_SIZE]);
        info[0] = 0;
        RtosText info_text{info.get(), RTOS_EXTRA_INFO_SIZE};
        r->GetThreadExtraInfo(0, id, &info_text);
        if (std::strlen(info.get()) >= RTOS_EXTRA_INFO_SIZE) std::abort();
        std::uint32_t tcb = 0;
        int found = 0;
        r->FindThread(&tcb, &found, 0, id);
        t->gdb.selected_thread = id;
        const std::uint32_t block = tcb != 0 ? tcb : WINDOW + ((ops[4 * k + 3] * 4u) % WINDOW_SIZE);
        r->IsRegStacked(block, reg);
        std::uint32_t values[17] = {};
        r->AccessThreadRegs(block, 0, 0, 16, values);
        std::uint32_t pair[2] = {};
        r->AccessThreadRegs(block, 0, reg, reg >= 50 && reg < 82 ? reg + 1 : reg, pair);
        if (ops[4 * k + 3] & 1) r->AccessThreadRegs(block, 1, reg, reg, pair);
        r->GetThreadCount();
        std::uint64_t current = 0;
        r->GetCurrentThread(nullptr, &current);
    }
    return 0;
}

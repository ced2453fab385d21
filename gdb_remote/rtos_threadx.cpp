// ThreadX symbol list: the names the qSymbol dialogue asks GDB for, so the kind can be
// recognised; its thread awareness is not part of this build (the target stays one thread).
#include "gdb_remote/rtos.h"

namespace {
rtos_symbol_t entries[8];
RtosSymbolList symbols;
struct SymbolsInit {
    SymbolsInit() {
        static const char* const names[] = {
            "_tx_thread_current_ptr",
            "_tx_thread_execute_ptr",
            "_tx_thread_created_ptr",
            "_tx_thread_created_count",
            "_tx_thread_system_state",
            "_tx_thread_priority_list",
            "_tx_build_options",
        };
        entries[0] = rtos_symbol_t{nullptr, 0, 0, 0, nullptr};
        for (int i = 1; i < 8; ++i) entries[i] = rtos_symbol_t{names[i - 1], 0, 0, 1, nullptr};
        symbols.entries = entries;
        symbols.count = 8;
        symbols.next = 1;
        symbols.kind = RTOS_THREADX;
    }
} symbols_init;
}  // namespace

IRTOS* rtos_new_threadx(Gdb_sp_rem* server) { return new RtosNotAware(server, &symbols); }

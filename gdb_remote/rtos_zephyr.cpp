// Zephyr symbol list: the names the qSymbol dialogue asks GDB for, so the kind can be
// recognised; its thread awareness is not part of this build (the target stays one thread).
#include "gdb_remote/rtos.h"

namespace {
rtos_symbol_t entries[6];
RtosSymbolList symbols;
struct SymbolsInit {
    SymbolsInit() {
        static const char* const names[] = {
            "_kernel",
            "_kernel_thread_info_offsets",
            "_kernel_thread_info_num_offsets",
            "_kernel_thread_info_size_t_size",
            "z_sys_post_kernel",
        };
        entries[0] = rtos_symbol_t{nullptr, 0, 0, 0, nullptr};
        for (int i = 1; i < 6; ++i) entries[i] = rtos_symbol_t{names[i - 1], 0, 0, 1, nullptr};
        symbols.entries = entries;
        symbols.count = 6;
        symbols.next = 1;
        symbols.kind = RTOS_ZEPHYR;
    }
} symbols_init;
}  // namespace

IRTOS* rtos_new_zephyr(Gdb_sp_rem* server) { return new RtosNotAware(server, &symbols); }

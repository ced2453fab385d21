// Ulmo symbol list: the names the qSymbol dialogue asks GDB for, so the kind can be
// recognised; its thread awareness is not part of this build (the target stays one thread).
#include "gdb_remote/rtos.h"

namespace {
rtos_symbol_t entries[6];
RtosSymbolList symbols;
struct SymbolsInit {
    SymbolsInit() {
        static const char* const names[] = {
            "_ulmo_version_number",
            "_ulmo_vendor",
            "_ulmo_kernel_data",
            "ULMO_init_struct",
            "_ulmo_debug_config",
        };
        entries[0] = rtos_symbol_t{nullptr, 0, 0, 0, nullptr};
        for (int i = 1; i < 6; ++i) entries[i] = rtos_symbol_t{names[i - 1], 0, 0, static_cast<std::uint8_t>(i < 5), nullptr};
        symbols.entries = entries;
        symbols.count = 6;
        symbols.next = 1;
        symbols.kind = RTOS_ULMO;
    }
} symbols_init;
}  // namespace

IRTOS* rtos_new_ulmo(Gdb_sp_rem* server) { return new RtosNotAware(server, &symbols); }

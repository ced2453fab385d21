// The `rom` directory: finds a MEM-AP's ROM base address and walks the CoreSight ROM tables
// below it with the shared walker, printing one line per component or collecting records.
#pragma once

#include <cstdint>

#include "common/rom_walk.h"
#include "mox/mox.h"
#include "pltool_exe/dap.h"

void rom_dir_register(mox_state_t* state, const char* name);
int rom_dir_cleanup(mox_state_t* state);

// What a walk reads through: the DAP state and the AP number.
struct rom_read_ctx_t {
    dap_state_t* state;
    int apbus;
};

// The walker's read function over the DAP layer (a rom_read_ctx_t context); the status
// goes to `pl.lasterr`.
bool rom_read_words(void* context, std::uint32_t address, unsigned count, std::uint32_t* dest);

// The display and collection callbacks, for walks set up by the commands (and the fuzz
// target). A collection walk's `user` is a rom_collect_t.
struct rom_collect_t {
    mox_dir_t* vector;
    int next;
};
bool rom_print_device(rom_walk_t* walk, int rom, std::uint32_t address, const rom_ident_t& id, const char* type_text,
                      const rom_entry_ctx_t* entry);
void rom_print_end(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address, int cls,
                   const std::uint32_t* entries, unsigned count);
void rom_print_powered_down(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address, const rom_ident_t* id,
                            rom_failure_t kind, const char* reason);
void rom_print_seen(rom_walk_t* walk, int rom, std::uint32_t address, unsigned position);
bool rom_collect_device(rom_walk_t* walk, int rom, std::uint32_t address, const rom_ident_t& id,
                        const char* type_text, const rom_entry_ctx_t* entry);
void rom_collect_failure(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address, const rom_ident_t* id,
                         rom_failure_t kind, const char* reason);

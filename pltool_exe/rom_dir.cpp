// The `rom` commands: the walk is the shared ROM-table walker; this file gives it a read
// function over the DAP layer and the callbacks that print a line per component or build
// a record per component. Target memory is outside input: the walker bounds every table
// and its visited list, and each line here is built in a fixed buffer that never overflows.
#include "pltool_exe/rom_dir.h"

#include <cstdio>
#include <cstring>

#include "pltool_exe/pl_common.h"
#include "pltool_exe/rpc_client.h"

namespace {

// Reads a ROM base address from an access port and lets the shared walker descend from it, either
// printing what it meets or gathering records in a vector. Commands first check their arguments
// and the server, then fetch the DAP state; those starting from the BASE register also hold the
// DAP lock until the walk ends. The walker calls back into this code for two things: target words
// through the read context, and the handling of each component. A collecting walk carries its
// vector and next index in the walk's user pointer.
const char CODEID[] = "pltool";

bool is_int(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int); }
// True and false are single shared objects, so comparing pointers is enough.
bool is_bool(mox_value_t* v) { return v == mox_true || v == mox_false_value; }
mox_value_t* bool_value(bool b) { return b ? mox_true : mox_false_value; }

void set_int(mox_dir_t* rec, const char* name, std::int64_t n) { mox_dir_set(rec, name, mox_or_null(mox_int_new(n))); }
void set_text(mox_dir_t* rec, const char* name, const char* text)
{
    mox_dir_set(rec, name, mox_or_null(mox_string_new(text, std::strlen(text))));
}

// The index moves on only after a successful store, so a record that could not be stored leaves no
// gap in the vector.
void collect(rom_walk_t* walk, mox_dir_t* rec)
{
    auto* c = static_cast<rom_collect_t*>(walk->user);
    if (c && c->vector && rec && mox_dir_set_index(c->vector, c->next, mox_dir_value(rec)))
        ++c->next;
}

// Probe, apbus (and further) arguments: ints, then the socket, then request words.
enum { ARGS_OK, ARGS_SYNTAX, ARGS_NO_SERVER };
// Checks every type before asking for the server, so a syntax error is reported even without one,
// and nothing is converted until both pass. For `info`, first = 3 and count = 3 put arguments 3, 4
// and 5 into out[0], out[1] and out[2].
int int_args(mox_state_t* st, int first, int count, std::uint32_t* out)
{
    for (int i = first; i < first + count; ++i)
        if (!is_int(mox_arg(st, i)))
            return ARGS_SYNTAX;
    if (!pl_require_server(st))
        return ARGS_NO_SERVER;
    for (int i = 0; i < count; ++i)
        out[i] = pl_arg_u32(st, mox_arg(st, first + i), first + i);
    return ARGS_OK;
}

bool walk_from(dap_state_t* state, int apbus, std::uint32_t address, bool collecting, bool ends,
               rom_collect_t* records)
{
    // The context and the walk live on this stack frame, so they are valid only while
    // rom_device_show runs.
    rom_read_ctx_t ctx{state, apbus};
    rom_walk_t walk;
    if (collecting)
        rom_walk_init(&walk, rom_collect_device, nullptr, rom_collect_failure, nullptr);
    else
        rom_walk_init(&walk, rom_print_device, ends ? rom_print_end : nullptr, rom_print_powered_down,
                      rom_print_seen);
    walk.user = records;
    rom_device_show(rom_read_words, &ctx, 0, address, ~0ull, nullptr, &walk);
    // Flushes the lines printed by the callbacks before the command returns.
    std::fflush(stdout);
    return walk.all_read;
}

enum base_use { BASE_ONLY, BASE_SHOW, BASE_DEVS };

// `base`, `show` and `devs`: the lock is held from the BASE read to the end of the walk.
mox_value_t* from_base(mox_value_t* self, mox_state_t* st, base_use use)
{
    // What a failure returns after the syntax check: false for `show`, the NULL value for the
    // others. A syntax error gives the NULL value for all three.
    mox_value_t* fail = use == BASE_SHOW ? mox_false_value : &mox_null;
    std::uint32_t w[2];
    switch (int_args(st, 1, 2, w)) {
    case ARGS_SYNTAX:
        mox_report_syntax(st, self);
        return &mox_null;
    case ARGS_NO_SERVER:
        return fail;
    }
    const int probe = static_cast<int>(w[0]);
    const int apbus = static_cast<int>(w[1]);
    dap_state_t* state = nullptr;
    if (!pl_set_status(dap_state_get(&state, probe, apbus)))
        return fail;
    int rc = dap_lock(state, apbus);
    if (!pl_set_status(rc))
        return fail;
    std::uint32_t base = 0;
    rc = dap_ap_read(state, apbus, DAP_AP_REG_BASE, &base);
    if (rc != 0) {
        pl_set_status(rc);
        // The lock is already held here, so this early exit has to release it; the read's status
        // is recorded first.
        pl_set_status(dap_unlock(state, apbus));
        return fail;
    }
    // Drops the low 12 bits, leaving a 4 KB aligned address: 0xE00FF003 becomes 0xE00FF000.
    base &= ~0xFFFu;
    mox_value_t* result = fail;
    // Tested before the zero check, so `base` returns 0 as an integer, while `show` and `devs`
    // print a message and return their failure value.
    if (use == BASE_ONLY) {
        result = mox_or_null(mox_int_new(base));
    } else if (base == 0) {
        std::printf("%s: probe %d apbus %d base ROM address uknown\n", CODEID, probe, apbus);
        std::fflush(stdout);
    } else if (use == BASE_SHOW) {
        result = bool_value(walk_from(state, apbus, base, false, false, nullptr));
    } else {
        rom_collect_t records{mox_vector_new(), 0};
        if (records.vector) {
            walk_from(state, apbus, base, true, false, &records);
            result = mox_dir_value(records.vector);
        }
    }
    // A failed unlock turns the result of `base` into the NULL value; `show` and `devs` keep what
    // the walk produced and only the status is recorded.
    if (!pl_set_status(dap_unlock(state, apbus)) && use == BASE_ONLY)
        result = &mox_null;
    return result;
}

mox_value_t* cmd_base(mox_value_t* self, mox_state_t* st) { return from_base(self, st, BASE_ONLY); }
mox_value_t* cmd_show(mox_value_t* self, mox_state_t* st) { return from_base(self, st, BASE_SHOW); }
mox_value_t* cmd_devs(mox_value_t* self, mox_state_t* st) { return from_base(self, st, BASE_DEVS); }

// `recurse?` is accepted as a boolean only: the walk always descends into every table.
mox_value_t* cmd_info(mox_value_t* self, mox_state_t* st)
{
    if (!is_bool(mox_arg(st, 1)) || !is_bool(mox_arg(st, 2))) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    const bool detail = mox_arg(st, 2) == mox_true;
    std::uint32_t w[3];
    switch (int_args(st, 3, 3, w)) {
    case ARGS_SYNTAX:
        mox_report_syntax(st, self);
        return &mox_null;
    case ARGS_NO_SERVER:
        return &mox_null;
    }
    const int probe = static_cast<int>(w[0]);
    const int apbus = static_cast<int>(w[1]);
    const std::uint32_t address = w[2];
    // The address must be 4 KB aligned. Unlike a BASE value it is refused and not rounded:
    // 0xE00FF004 is an error here.
    if (address & 0xFFFu) {
        mox_report(st, "ROM device address is invalid 0x%X\n", address);
        return &mox_null;
    }
    dap_state_t* state = nullptr;
    int rc = dap_state_get(&state, probe, apbus);
    if (rc != 0) {
        pl_set_status(rc);
        mox_report(st, "couldn't find AP bus at probe %d bus 0x%X\n", probe, static_cast<unsigned>(apbus));
        return &mox_null;
    }
    return bool_value(walk_from(state, apbus, address, false, detail, nullptr));
}

struct command_row {
    const char* name;
    const char* help;
    mox_fn_cb fn;
    int arity;
};

// The last number is the argument count, and it has to agree with the positions the function
// reads: `info` takes two booleans at 1 and 2 and three integers at 3 to 5.
const command_row COMMANDS[] = {
    {"base", "<probe> <apbus> - ROM base address", cmd_base, 2},
    {"show", "<probe> <apbus> - show ROM information", cmd_show, 2},
    {"info", "<recurse?> <detail?> <probe> <apbus> <romaddr> - show ROM device info", cmd_info, 5},
    {"devs", "<probe> <apbus> - return ROM device information", cmd_devs, 2},
};

}  // namespace

bool rom_read_words(void* context, std::uint32_t address, unsigned count, std::uint32_t* dest)
{
    auto* ctx = static_cast<rom_read_ctx_t*>(context);
    int rc = dap_mem_read_block(ctx->state, ctx->apbus, 2, count, address, dest);
    pl_set_status(rc);
    return rc == 0;
}

bool rom_print_device(rom_walk_t*, int rom, std::uint32_t address, const rom_ident_t& id, const char* type_text,
                      const rom_entry_ctx_t* entry)
{
    // The component's name stays beside an ARM architecture name.
    char text[480];
    rom_component_text(text, sizeof text, id, type_text, entry, false);
    // The walk begins with rom 0, which is why the component at the starting address is labelled
    // BASE and those below it carry a number.
    if (rom == 0)
        std::printf("BASE  0x%08X: %s\n", address, text);
    else
        std::printf("ROM %d 0x%08X: %s\n", rom, address, text);
    return true;
}

void rom_print_end(rom_walk_t*, unsigned visited, int rom, std::uint32_t address, int cls, const std::uint32_t*,
                   unsigned count)
{
    // The first number is the table's own position in the walk, the last is the ROM that first
    // referred to it.
    std::printf("ROM %u 0x%08X: ROM end (class %d, %u entries 1st ref ROM %d)\n", visited, address, cls, count, rom);
}

void rom_print_powered_down(rom_walk_t*, unsigned visited, int rom, std::uint32_t address, const rom_ident_t*,
                            rom_failure_t, const char* reason)
{
    std::printf("ROM %d 0x%08X: (dev #%u) %s - powered down?\n", rom, address, visited, reason);
}

void rom_print_seen(rom_walk_t*, int rom, std::uint32_t address, unsigned position)
{
    std::printf("ROM %d %08X: device %u (already displayed)\n", rom, address, position);
}

bool rom_collect_device(rom_walk_t* walk, int rom, std::uint32_t address, const rom_ident_t& id, const char*,
                        const rom_entry_ctx_t*)
{
    mox_dir_t* rec = mox_dir_new();
    if (!rec)
        return true;
    set_int(rec, "addr", address);
    set_int(rec, "pid", static_cast<std::int64_t>(rom_pid(id)));
    // "pidname" is present only for a known component, so a reader of the record has to allow for
    // its absence; "classname" is set either way, with a fallback text.
    if (const char* known = rom_component_name(rom_pid(id), id.devtype))
        set_text(rec, "pidname", known);
    set_int(rec, "class", rom_component_class(id));
    char cls[32];
    const char* cls_name = rom_class_name(cls, sizeof cls, id);
    set_text(rec, "classname", cls_name ? cls_name : "class <fail>");
    set_int(rec, "devno", rom);
    collect(walk, rec);
    return true;
}

void rom_collect_failure(rom_walk_t* walk, unsigned visited, int rom, std::uint32_t address, const rom_ident_t*,
                         rom_failure_t, const char*)
{
    mox_dir_t* rec = mox_dir_new();
    if (!rec)
        return;
    set_int(rec, "addr", address);
    // A record for an unreadable component has "in_devno", the ROM that refers to it, and no "pid"
    // or "class"; this is how it differs from a normal record.
    set_int(rec, "devno", visited);
    set_int(rec, "in_devno", rom);
    collect(walk, rec);
}

void rom_dir_register(mox_state_t* state, const char* name)
{
    mox_dir_t* dir = mox_dir_new();
    // Without a directory, or when it cannot be attached to the root, no command is registered.
    if (!dir || !mox_add_dir(mox_state_root(state), name, dir))
        return;
    for (const command_row& c : COMMANDS)
        mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

int rom_dir_cleanup(mox_state_t*) { return 0; }

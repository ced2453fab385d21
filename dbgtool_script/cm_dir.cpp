// The `cm` directory: scripts reach the chip object, the probe, the connection options and
// the flash areas through it. Commands report a failed operation by their result and keep
// its text in `cm.lasterr`; wrong argument types get the interpreter's syntax report.
#include "dbgtool_script/cm_dir.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "dbgtool_script/cm_flash.h"
#include "dbgtool_script/cm_gdb.h"
#include "dbgtool_script/cm_mem.h"
#include "dbgtool_script/cm_target.h"
#include "dbgtool_script/cm_values.h"
#include "stub_base/options.h"

cm_context_t cm_context = {nullptr, nullptr, nullptr, nullptr};

const char CM_ERR_NO_FLASH[] = "Ef(11). No flash configured at the specified address.";

namespace {

// The directory, for the operations that reach `lasterr` and `atend` from outside a
// command.
mox_dir_t* g_cm = nullptr;

using namespace cm_values;

// An int argument, or NULL standing for `nul_value`; false for anything else.
bool int_or_nul(mox_value_t* v, std::int64_t nul_value, std::int64_t* out) {
    if (is_int(v)) {
        *out = mox_int_value(v);
        return true;
    }
    if (is_nul(v)) {
        *out = nul_value;
        return true;
    }
    return false;
}

// As int_or_nul, for an address or length used as 32 bits: an int that fits neither signed
// nor unsigned 32 bits is reported as too big or too small and counts as a wrong argument
// (2^32 would otherwise stand for address 0).
bool int32_or_nul(mox_state_t* st, mox_value_t* v, std::int64_t nul_value, const char* what, std::int64_t* out) {
    if (!int_or_nul(v, nul_value, out)) return false;
    if (is_int(v) && (*out < -0x80000000ll || *out > 0xFFFFFFFFll)) {
        mox_report(st, "value invalid for a %s - %lld (too %s)\n", what, static_cast<long long>(*out),
                   *out < 0 ? "small" : "big");
        return false;
    }
    return true;
}

std::uint32_t address_arg(std::int64_t address) {
    return address < 0 ? CM_DEFAULT_AREA : static_cast<std::uint32_t>(address);
}

std::uint32_t length_arg(std::int64_t length) {
    return length < 0 ? 0u : length > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
}

// ---- records ---------------------------------------------------------------------------------

mox_value_t* driver_record(Flash_program* program) {
    if (program == nullptr || cm_context.gdb_remote == nullptr) return &mox_null;
    cm_driver_view_t view{};
    cm_target_driver_view(program, &view);
    Record r;
    r.Text("name", view.name);
    r.Int("flash_addr", view.flash_addr);
    r.Int("flash_len", view.flash_len);
    flash_params_t p{};
    if (cm_target_driver_params(program, &p) == nullptr) {
        r.Int("cache_addr", p.cache_addr);
        r.Int("cache_size", p.cache_size);
        r.Int("page_size", p.page_size);
        r.Int("erase_timeout_ms", p.erase_timeout_ms);
        r.Int("program_timeout_ms", p.program_timeout_ms);
        r.Int("erase_quantum", p.erase_quantum);
        r.Int("empty_val", p.empty_val);
        r.Int("devtype", p.devtype);
        r.Bool("has_erase_chip", p.has_erase_chip);
        r.Bool("has_erase_sector", p.has_erase_sector);
        r.Bool("has_erase_sectors", p.has_erase_sectors);
        r.Bool("has_fast_erase", p.has_fast_erase);
        r.Bool("has_verify", p.has_verify);
        r.Bool("has_blankcheck", p.has_blankcheck);
        r.Bool("program_verifies", p.program_verifies);
        r.Bool("transfer_in_program_ok", p.transfer_in_program_ok);
        r.Bool("has_program_pages", p.has_program_pages);
        r.Bool("has_checksum_sectors", p.has_checksum_sectors);
    }
    return r.Value();
}

// An area record; with id, the progareas form that names the area first.
Record area_record(const cm_area_t& area, Flash_program* default_program, const char* id) {
    Record r;
    if (id != nullptr) r.Text("id", id);
    r.Int("base", area.base);
    r.Int("len", area.size);
    r.Text("driver", area.driver);
    r.Bool("is_default", default_program != nullptr && area.program == default_program);
    return r;
}

// ---- commands --------------------------------------------------------------------------------

mox_value_t* cm_clocks(mox_value_t*, mox_state_t*) {
    if (cm_context.chip != nullptr) {
        std::string text = cm_target_xtal_pll(cm_context.chip);
        std::fprintf(stdout, "%s\n", text.c_str());
    }
    return &mox_null;
}

mox_value_t* probe_list(bool swv) {
    if (cm_context.chip == nullptr) return &mox_null;
    int count = 0;
    std::string text;
    if (cm_target_probe_list(cm_context.chip, swv, &count, &text) == nullptr)
        std::fprintf(stdout, "%d %sEmulators available:\n%s\n", count, swv ? "SWV " : "", text.c_str());
    return &mox_null;
}

mox_value_t* cm_emu(mox_value_t*, mox_state_t*) { return probe_list(false); }
mox_value_t* cm_swv(mox_value_t*, mox_state_t*) { return probe_list(true); }

mox_value_t* cm_connect(mox_value_t*, mox_state_t*) {
    const chip_params_t* cp = cm_context.chip_params;
    if (cp == nullptr) return &mox_null;
    Record r;
    r.Text("emu_match", cp->emu_match);
    r.Int("emu_idx", cp->emu_idx);
    r.Int("swv_port", cp->swv_port);
    r.Bool("is_mi", cp->is_mi);
    r.Int("clock_khz", cp->clock_khz);
    r.Int("clock_pllkhz", cp->clock_pllkhz);
    r.Int("reset_hold", cp->reset_hold);
    r.Int("reset_delay", cp->reset_delay);
    r.Bool("connect_reset", cp->connect_reset);
    return r.Value();
}

mox_value_t* cm_chip(mox_value_t*, mox_state_t*) {
    const Gdb_remote* gr = cm_context.gdb_remote;
    if (gr == nullptr) return &mox_null;
    Record r;
    r.Text("name", gr->package);
    r.Text("vendor", gr->vendor);
    if (!r.Ok()) return &mox_null;
    if (cm_context.chip == nullptr) return r.Value();
    cm_chip_view_t v{};
    cm_target_chip_view(cm_context.chip, &v);
    r.Text("family", v.family);
    r.Text("version", v.version);
    r.Text("name", v.name);  // the chip's own name, in the first entry's place
    r.Text("target", v.target);
    r.Text("cpufamily", v.cpufamily);
    r.Text("cpuname", v.cpuname);
    r.Int("cpuid", v.cpuid);
    r.Int("rev", v.rev);
    r.Int("revmin", v.revmin);
    r.Int("irqs", v.irqs);
    r.Int("cpuno", v.cpuno);
    r.Bool("is_le", v.is_le);
    r.Bool("running_mem", v.running_mem);
    r.Bool("running_brk", v.running_brk);
    r.Bool("running_watch", v.running_watch);
    r.Bool("has_flash", v.has_flash);
    r.Bool("has_fp", v.has_fp);
    r.Int("systick_cal", v.systick_cal);
    r.Text("fpuname", v.fpuname);
    r.Text("xml_chip_file", v.xml_chip_file);
    r.Text("xml_periph_file", v.xml_periph_file);
    return r.Value();
}

mox_value_t* cm_driver(mox_value_t*, mox_state_t*) { return driver_record(cm_program_for(-1, 0)); }

struct areas_walk_t {
    mox_dir_t* dir;
    Flash_program* default_program;
    int next_number;
    bool ok;
};

bool add_area(const cm_area_t& area, void* context) {
    auto* walk = static_cast<areas_walk_t*>(context);
    char id[16];
    if (area.is_default) {
        std::snprintf(id, sizeof id, "flash");
    } else {
        std::snprintf(id, sizeof id, "flash%d", walk->next_number++);
    }
    Record r = area_record(area, walk->default_program, id);
    const char* key = area.name != nullptr && area.name[0] != '\0' ? area.name : "(DEFAULT)";
    if (!r.Ok() || !mox_dir_set(walk->dir, key, mox_dir_value(r.Dir()))) walk->ok = false;
    return true;  // every area is listed, whatever happened to one
}

mox_value_t* cm_progareas(mox_value_t*, mox_state_t*) {
    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return &mox_null;
    if (cm_context.chip != nullptr) {
        cm_area_t def{};
        areas_walk_t walk{dir, nullptr, 2, true};
        if (cm_target_default_area(cm_context.chip, &def)) walk.default_program = def.program;
        cm_target_areas(cm_context.chip, add_area, &walk);
    }
    return mox_dir_value(dir);
}

mox_value_t* cm_progarea(mox_value_t* self, mox_state_t* st) {
    std::int64_t address = 0;
    mox_value_t* arg = mox_arg(st, 1);
    if (!int32_or_nul(st, arg, -1, "flash address", &address)) return syntax(st, self);
    if (cm_context.chip == nullptr) return &mox_null;
    cm_area_t def{}, area{};
    bool have_default = cm_target_default_area(cm_context.chip, &def);
    if (is_nul(arg)) {
        if (!have_default) return &mox_null;
        area = def;
    } else if (!cm_target_find_area(cm_context.chip, static_cast<std::uint32_t>(address), 1, &area)) {
        return &mox_null;
    }
    Record r = area_record(area, have_default ? def.program : nullptr, nullptr);
    return r.Value();
}

mox_value_t* cm_driverat(mox_value_t* self, mox_state_t* st) {
    mox_value_t* len = mox_arg(st, 1);
    std::int64_t address = 0, length = 0;
    if (!is_int(len) || !int32_or_nul(st, len, 0, "flash length", &length) ||
        !int32_or_nul(st, mox_arg(st, 2), -1, "flash address", &address))
        return syntax(st, self);
    return driver_record(cm_program_for(address, length));
}

mox_value_t* cm_open(mox_value_t* self, mox_state_t* st) {
    std::int64_t address = 0;
    if (!int32_or_nul(st, mox_arg(st, 1), -1, "flash address", &address)) return syntax(st, self);
    Flash_program* program = nullptr;
    return boolean(cm_open_program(address, 0, &program));
}

mox_value_t* cm_close(mox_value_t*, mox_state_t*) { return boolean(cm_close_programs()); }

mox_value_t* cm_is_open(mox_value_t* self, mox_state_t* st) {
    std::int64_t address = 0;
    if (!int32_or_nul(st, mox_arg(st, 1), -1, "flash address", &address)) return syntax(st, self);
    return boolean(cm_is_open_at(address));
}

mox_value_t* cm_attach_only(mox_value_t*, mox_state_t*) {
    return boolean(cm_context.chip != nullptr && cm_target_attach_only(cm_context.chip));
}

mox_value_t* cm_is_stopped(mox_value_t*, mox_state_t*) {
    if (cm_context.chip == nullptr) return &mox_null;
    return boolean(cm_target_is_stopped(cm_context.chip));
}

mox_value_t* cm_seginfo(mox_value_t* self, mox_state_t* st) {
    std::int64_t address = 0;
    if (!int32_or_nul(st, mox_arg(st, 1), -1, "flash address", &address)) return syntax(st, self);
    Flash_program* program = cm_program_for(address, 0);
    if (program == nullptr) return &mox_null;
    std::uint32_t size = 0, start = 0, index = 0;
    bool locked = false;
    if (!cm_target_sector_at(program, address_arg(address), &size, &start, &index, &locked)) return &mox_null;
    mox_dir_t* v = mox_vector_new();
    if (v == nullptr) return &mox_null;
    mox_value_t* items[4] = {mox_int_new(index), mox_int_new(start), mox_int_new(size), boolean(locked)};
    for (int i = 0; i < 4; ++i)
        if (items[i] == nullptr || !mox_dir_set_index(v, i, items[i])) return &mox_null;
    return mox_dir_value(v);
}

mox_value_t* reset_command(bool halt) {
    if (cm_context.chip == nullptr) return boolean(cm_set_lasterr(nullptr));
    return boolean(cm_set_lasterr(cm_target_reset(cm_context.chip, halt)));
}

mox_value_t* cm_reset(mox_value_t*, mox_state_t*) { return reset_command(false); }
mox_value_t* cm_stop(mox_value_t*, mox_state_t*) { return reset_command(true); }

struct command_t {
    const char* name;
    int arity;
    const char* help;
    mox_fn_cb fn;
};

// In the order `help cm` lists them. The memory objects of the chip follow `is_stopped`,
// the flash-programming commands follow `stop` and the ELF walks come last; each group
// registers itself.
const command_t INFO_COMMANDS[] = {
    {"clocks", 0, "- list the clock frequencies available", cm_clocks},
    {"emu", 0, "- list emulators available", cm_emu},
    {"swv", 0, "- list swv interfaces available", cm_swv},
    {"connect", 0, "- provide information about connection", cm_connect},
    {"chip", 0, "- provide information about chip", cm_chip},
    {"driver", 0, "- provide information about default programmable memory driver", cm_driver},
    {"progareas", 0, "- information about all the programmable memory areas", cm_progareas},
    {"progarea", 1, "<addr> - information about the programmable memory area serving <addr>", cm_progarea},
    {"driverat", 2, "<len> <addr> - info about driver for programmable memory region", cm_driverat},
    {"open", 1, "NULL|<flashaddr> - ensure that the driver for flash has started", cm_open},
    {"close", 0, "- ensure that all flash drivers have ended", cm_close},
    {"is_open", 1, "NULL|<flashaddr> - TRUE if flash driver is currently open", cm_is_open},
    {"attach_only", 0, "- TRUE iff session is attach only (no initial download)", cm_attach_only},
    {"is_stopped", 0, "- TRUE if the cpu is known to be stopped", cm_is_stopped},
};

const command_t CONTROL_COMMANDS[] = {
    {"seginfo", 1, "<addr> - give flash no, base and length of segment containing address", cm_seginfo},
    {"reset", 0, "- reset the chip", cm_reset},
    {"stop", 0, "- reset and halt the chip", cm_stop},
};

template <std::size_t N>
void add_commands(mox_dir_t* dir, const command_t (&table)[N]) {
    for (const command_t& c : table) mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

}  // namespace

// ---- shared operations -----------------------------------------------------------------------

bool cm_set_lasterr(const char* text) {
    if (g_cm != nullptr && mox_is_type(mox_dir_value(g_cm), &mox_type_dir)) {
        mox_value_t* v = text != nullptr ? mox_string_new(text, std::strlen(text)) : &mox_null;
        mox_dir_set(g_cm, "lasterr", v != nullptr ? v : &mox_null);
    }
    return text == nullptr;
}

Flash_program* cm_program_for(std::int64_t address, std::int64_t length) {
    if (cm_context.chip == nullptr) return nullptr;
    return cm_target_program_for(cm_context.chip, address_arg(address), length_arg(length));
}

bool cm_open_program(std::int64_t address, std::int64_t length, Flash_program** program) {
    *program = cm_program_for(address, length);
    if (*program == nullptr) {
        cm_set_lasterr(CM_ERR_NO_FLASH);
        return false;
    }
    errmsg_t error = cm_target_open(cm_context.chip, *program);
    if (error != nullptr) {
        cm_set_lasterr(error);
        *program = nullptr;
        return false;
    }
    return true;
}

bool cm_close_programs() {
    if (cm_context.chip == nullptr) {
        cm_set_lasterr(CM_ERR_NO_FLASH);
        return false;
    }
    errmsg_t error = cm_target_end_current(cm_context.chip);
    if (error != nullptr) {
        cm_set_lasterr(error);
        return false;
    }
    return true;
}

bool cm_is_open_at(std::int64_t address) {
    return cm_context.chip != nullptr && cm_target_is_open_at(cm_context.chip, address_arg(address));
}

bool cm_allow_mem_access() {
    if (cm_context.chip != nullptr && cm_target_running_mem(cm_context.chip)) return true;
    return cm_close_programs();
}

int cm_atend_run(mox_state_t* state, Chip_supp** chip) {
    int result = 0;
    mox_value_t* atend = g_cm != nullptr ? mox_dir_get(g_cm, "atend") : nullptr;
    if (!is_nul(atend)) {
        mox_value_t* r = nullptr;
        try {
            r = mox_execute(atend, state);
        } catch (...) {
            // A run the interpreter abandoned (nesting too deep) gives no value.
            r = nullptr;
        }
        if (is_int(r)) {
            // An exit status is 0-255: values outside it end as 255, never as a wrapped 0.
            int64_t v = mox_int_value(r);
            result = v < 0 || v > 255 ? 255 : static_cast<int>(v);
        } else if (!is_nul(r)) {
            std::fputs("atend - expected integer return not ", stdout);
            mox_fprint_value(stdout, mox_state_root(state), r, 1);
            std::fputc('\n', stdout);
        }
    }
    // Input the session left unread after a command past the length limit (a script, or
    // the console's standard input without line ends) never ends in success.
    if (result == 0 && state != nullptr && state->cut_sources > 0) result = 1;
    cm_close_programs();
    if (chip != nullptr) *chip = cm_context.chip;
    return result;
}

mox_dir_t* register_cm_dir(mox_state_t* state, Chip_supp* chip, chip_params_t* chip_params,
                           Gdb_remote* gdb_remote) {
    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return nullptr;
    cm_context.chip = chip;
    cm_context.chip_params = chip_params;
    cm_context.gdb_remote = gdb_remote;
    // The module keeps its own directory (`cm.atend`, `cm.lasterr`), whatever a script
    // later binds to the name.
    if (!mox_pin(mox_dir_value(dir))) return nullptr;
    g_cm = dir;
    cm_set_lasterr(nullptr);
    mox_add_dir(mox_state_root(state), "cm", dir);
    mox_dir_set(dir, "atend", &mox_null);
    debugmem_type_init();
    add_commands(dir, INFO_COMMANDS);
    cm_add_mem_commands(dir);
    add_commands(dir, CONTROL_COMMANDS);
    cm_add_flash_commands(dir);
    cm_add_elf_commands(dir);
    return dir;
}

void cm_set_gdb_server(Gdb_sp_rem* server) {
    cm_context.gdb_server = server;
    register_gdb_dir(g_cm, server);
}

void cm_dir_forget() {
    gdb_dir_cleanup();
    if (g_cm != nullptr) mox_unpin(mox_dir_value(g_cm));
    g_cm = nullptr;
    cm_context = {nullptr, nullptr, nullptr, nullptr};
}

// The commands of `cm.gdb`: each checks its arguments, makes sure a flash driver does not
// stand in the way, issues one packet through the in-process GDB client and turns the
// decoded reply into a value. Failures of the server leave their text in `cm.lasterr`;
// bad arguments get the interpreter's syntax report.
#include "dbgtool_script/cm_gdb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dbgtool_script/cm_dir.h"
#include "dbgtool_script/cm_values.h"
#include "dbgtool_script/gdb_client.h"

namespace {

using namespace cm_values;

constexpr std::int64_t U32_MAX = 0xFFFFFFFFll;
constexpr std::uint64_t ADDRESS_SPACE = 0x100000000ull;
// The longest read the server serves; longer ones go to it unallocated and it refuses them.
constexpr std::int64_t READ_MAX = 16384;
constexpr std::size_t TARGET_INFO_SIZE = 8192;

// The process's client (the server object is process-wide too), the text buffer behind
// string results, and the `ctrl` fields.
gdb_client_t g_client;
std::unique_ptr<char[]> g_result;
mox_field_list_t g_ctrl_fields;
bool g_ctrl_made = false;
mox_type_t g_gdbmem_type;

void client_message(void* context, const char* text) {
    if (context != nullptr) mox_report(static_cast<mox_state_t*>(context), "%s", text);
}

void client_error(const char* text) { cm_set_lasterr(text); }

// The client reports through the interpreter running the command.
gdb_client_t& client(mox_state_t* st) {
    g_client.message_context = st;
    return g_client;
}

bool ok_value(bool ok) {
    if (ok) cm_set_lasterr(nullptr);
    return ok;
}

mox_value_t* result(bool ok) { return boolean(ok_value(ok)); }

// A string result from bytes, or NULL when it cannot be made.
mox_value_t* string_value(const char* bytes, std::size_t n) { return mox_or_null(mox_string_new(bytes, n)); }

bool starts_with_vowel(const char* text) { return text[0] != '\0' && std::strchr("aeiouAEIOU", text[0]) != nullptr; }

bool check_range(mox_state_t* st, std::int64_t value, std::int64_t low, std::int64_t high, const char* what) {
    if (value >= low && value <= high) return true;
    mox_report(st, "value invalid for a%s %s - %ld (too %s)\n", starts_with_vowel(what) ? "n" : "", what,
               static_cast<long>(value), value < low ? "small" : "big");
    return false;
}

bool check_pow2(mox_state_t* st, std::int64_t value, const char* what) {
    if (value > 0 && (value & (value - 1)) == 0) return true;
    mox_report(st, "value invalid for a%s %s - %ld (not a power of two)\n", starts_with_vowel(what) ? "n" : "", what,
               static_cast<long>(value));
    return false;
}

// The syntax report and the command's failure value.
mox_value_t* syntax_false(mox_state_t* st, mox_value_t* self) {
    mox_report_syntax(st, self);
    return mox_false_value;
}

bool string_arg(mox_value_t* v, const char** text, std::size_t* n) {
    return v != nullptr && mox_string_text(v, text, n);
}

// An int argument inside [0, 0xFFFFFFFF] described as what; false after the message.
bool u32_arg(mox_state_t* st, mox_value_t* v, const char* what, std::uint32_t* out) {
    const std::int64_t n = mox_int_value(v);
    if (!check_range(st, n, 0, U32_MAX, what)) return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
}

// Memory access needs the flash driver out of the way (unless the chip allows both).
bool mem_access_allowed(mox_state_t* st, const char* command) {
    if (cm_allow_mem_access()) return true;
    mox_report(st, "couldn't close flash driver for gdb.%s\n", command);
    return false;
}

// Register access needs the flash drivers ended; the call is made whatever happens.
void end_flash_drivers(mox_state_t* st) {
    if (!cm_close_programs()) mox_report(st, "warning - couldn't close flash drivers\n");
}

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// ---- documents and features ------------------------------------------------------------------

mox_value_t* gdb_qSupported(mox_value_t*, mox_state_t* st) {
    std::size_t n = 0;
    if (!ok_value(gdbc_supported(client(st), g_result.get(), GDBC_RESULT_SIZE, &n))) return &mox_null;
    return string_value(g_result.get(), n);
}

mox_value_t* transfer_result(bool ok, std::size_t n) {
    if (!ok_value(ok)) return &mox_null;
    return string_value(g_result.get(), n);
}

mox_value_t* gdb_qXferMr(mox_value_t*, mox_state_t* st) {
    std::size_t n = 0;
    const bool ok = gdbc_memory_map(client(st), g_result.get(), &n);
    return transfer_result(ok, n);
}

mox_value_t* gdb_qXferFr(mox_value_t*, mox_state_t* st) {
    std::size_t n = 0;
    const bool ok = gdbc_target_xml(client(st), g_result.get(), &n);
    return transfer_result(ok, n);
}

// ---- memory ------------------------------------------------------------------------------------

mox_value_t* gdb_m(mox_value_t* self, mox_state_t* st) {
    mox_value_t* a = mox_arg(st, 1);
    mox_value_t* l = mox_arg(st, 2);
    if (!is_int(a) || !is_int(l)) return syntax(st, self);
    std::uint32_t address = 0, length = 0;
    if (!u32_arg(st, a, "target address", &address) || !u32_arg(st, l, "target datasize", &length))
        return syntax(st, self);
    if (!mem_access_allowed(st, "m")) return &mox_null;
    // Only a length the server can serve gets a buffer; a longer one fails in the server.
    std::vector<std::uint8_t> bytes;
    if (length <= READ_MAX) bytes.resize(length);
    const bool ok = gdbc_read_mem(client(st), address, length <= READ_MAX ? bytes.data() : nullptr, length);
    if (!ok_value(ok)) return &mox_null;
    return string_value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

mox_value_t* memory_write(mox_value_t* self, mox_state_t* st, const char* command, bool binary) {
    mox_value_t* a = mox_arg(st, 1);
    const char* data = nullptr;
    std::size_t n = 0;
    if (!is_int(a) || !string_arg(mox_arg(st, 2), &data, &n)) return syntax_false(st, self);
    std::uint32_t address = 0;
    if (!u32_arg(st, a, "target address", &address)) return syntax_false(st, self);
    if (n > static_cast<std::size_t>(U32_MAX)) return syntax_false(st, self);
    if (!mem_access_allowed(st, command)) return mox_false_value;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const auto length = static_cast<std::uint32_t>(n);
    gdb_client_t& c = client(st);
    return result(binary ? gdbc_write_bin(c, address, bytes, length) : gdbc_write_mem(c, address, bytes, length));
}

mox_value_t* gdb_M(mox_value_t* self, mox_state_t* st) { return memory_write(self, st, "M", false); }
mox_value_t* gdb_X(mox_value_t* self, mox_state_t* st) { return memory_write(self, st, "X", true); }

mox_value_t* gdb_rw(mox_value_t* self, mox_state_t* st) {
    mox_value_t* a = mox_arg(st, 1);
    if (!is_int(a)) return syntax(st, self);
    std::uint32_t address = 0;
    if (!u32_arg(st, a, "target address", &address)) return syntax(st, self);
    if (!mem_access_allowed(st, "rw")) return &mox_null;
    std::uint8_t bytes[4] = {};
    if (!ok_value(gdbc_read_mem(client(st), address, bytes, 4))) return &mox_null;
    return int_value(static_cast<std::int64_t>(get_le(bytes, 4)));
}

mox_value_t* gdb_ww(mox_value_t* self, mox_state_t* st) {
    mox_value_t* a = mox_arg(st, 1);
    mox_value_t* w = mox_arg(st, 2);
    if (!is_int(a) || !is_int(w)) return syntax_false(st, self);
    std::uint32_t address = 0;
    if (!u32_arg(st, a, "target address", &address)) return syntax_false(st, self);
    if (!mem_access_allowed(st, "ww")) return mox_false_value;
    std::uint8_t bytes[4];
    put_le(bytes, static_cast<std::uint64_t>(mox_int_value(w)), 4);
    return result(gdbc_write_mem(client(st), address, bytes, 4));
}

// ---- registers ---------------------------------------------------------------------------------

mox_value_t* gdb_p(mox_value_t* self, mox_state_t* st) {
    mox_value_t* id = mox_arg(st, 1);
    if (!is_int(id)) return syntax(st, self);
    end_flash_drivers(st);
    std::uint8_t bytes[8] = {};
    if (!ok_value(gdbc_read_reg(client(st), mox_int_value(id), bytes, 8))) return &mox_null;
    return int_value(static_cast<std::int64_t>(get_le(bytes, 8)));
}

mox_value_t* gdb_P(mox_value_t* self, mox_state_t* st) {
    mox_value_t* id = mox_arg(st, 1);
    mox_value_t* v = mox_arg(st, 2);
    if (!is_int(id) || !is_int(v)) return syntax_false(st, self);
    end_flash_drivers(st);
    std::uint8_t bytes[8];
    put_le(bytes, static_cast<std::uint64_t>(mox_int_value(v)), 8);
    return result(gdbc_write_reg(client(st), mox_int_value(id), bytes, 8));
}

mox_value_t* gdb_g(mox_value_t*, mox_state_t* st) {
    end_flash_drivers(st);
    std::uint32_t block[GDBC_REG_WORDS] = {};
    if (!ok_value(gdbc_read_regs(client(st), block))) return &mox_null;
    mox_dir_t* v = mox_vector_new();
    if (v == nullptr) return &mox_null;
    for (int i = 0; i <= 16; ++i) {
        mox_value_t* item = mox_int_new(block[i < 16 ? i : GDBC_XPSR_WORD]);
        if (item == nullptr || !mox_dir_set_index(v, i, item)) return &mox_null;
    }
    return mox_dir_value(v);
}

mox_value_t* gdb_G(mox_value_t* self, mox_state_t* st) {
    mox_value_t* regs = mox_arg(st, 1);
    if (regs == nullptr || !mox_is_type(regs, &mox_type_dir)) return syntax_false(st, self);
    auto* dir = reinterpret_cast<mox_dir_t*>(regs);
    std::uint32_t block[GDBC_REG_WORDS] = {};
    int got = 0;
    for (; got <= 16; ++got) {
        mox_value_t* item = mox_dir_get_index(dir, got);
        if (item == nullptr || is_nul(item)) break;
        if (!is_int(item)) return mox_false_value;
        block[got < 16 ? got : GDBC_XPSR_WORD] = static_cast<std::uint32_t>(mox_int_value(item));
    }
    if (got == 0)
        mox_report_count(st, "no register values to write obtained from vector\n");
    else if (got < 17)
        mox_report_count(st, "need %d register values to write (only %d obtained)\n", 17, got);
    end_flash_drivers(st);
    return result(gdbc_write_regs(client(st), block));
}

mox_value_t* register_table(bool sizes) {
    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return &mox_null;
    for (const regtab_entry_t* r = gdbc_regtab(g_client); r->id >= 0; ++r) {
        mox_value_t* v = mox_int_new(sizes ? r->size : r->id);
        if (v == nullptr || !mox_dir_set(dir, r->name, v)) return &mox_null;
    }
    return mox_dir_value(dir);
}

mox_value_t* gdb_regid(mox_value_t*, mox_state_t*) { return register_table(false); }
mox_value_t* gdb_regsize(mox_value_t*, mox_state_t*) { return register_table(true); }

// ---- flash -------------------------------------------------------------------------------------

mox_value_t* gdb_vFlashErase(mox_value_t* self, mox_state_t* st) {
    mox_value_t* a = mox_arg(st, 1);
    mox_value_t* l = mox_arg(st, 2);
    if (!is_int(a) || !is_int(l)) return syntax_false(st, self);
    std::uint32_t address = 0, size = 0;
    if (!u32_arg(st, a, "target address", &address) || !u32_arg(st, l, "target datasize", &size))
        return syntax_false(st, self);
    return result(gdbc_flash_erase(client(st), address, size));
}

mox_value_t* gdb_vFlashWrite(mox_value_t* self, mox_state_t* st) {
    mox_value_t* a = mox_arg(st, 1);
    const char* data = nullptr;
    std::size_t n = 0;
    if (!is_int(a) || !string_arg(mox_arg(st, 2), &data, &n)) return syntax_false(st, self);
    std::uint32_t address = 0;
    if (!u32_arg(st, a, "target address", &address) || n > static_cast<std::size_t>(U32_MAX))
        return syntax_false(st, self);
    return result(gdbc_flash_write(client(st), address, reinterpret_cast<const std::uint8_t*>(data),
                                   static_cast<std::uint32_t>(n)));
}

mox_value_t* gdb_vFlashDone(mox_value_t*, mox_state_t* st) { return result(gdbc_flash_done(client(st))); }

// ---- break- and watchpoints --------------------------------------------------------------------

mox_value_t* break_watch(mox_value_t* self, mox_state_t* st, char code) {
    mox_value_t* t = mox_arg(st, 1);
    mox_value_t* l = mox_arg(st, 2);
    mox_value_t* a = mox_arg(st, 3);
    if (!is_int(t) || !is_int(l) || !is_int(a)) return syntax(st, self);
    const std::int64_t type = mox_int_value(t), length = mox_int_value(l);
    std::uint32_t address = 0;
    if (!check_range(st, type, 0, 21, "break/watch-point type") || !check_range(st, length, 1, 4, "byte length") ||
        !check_pow2(st, length, "byte length") || !u32_arg(st, a, "address", &address))
        return syntax(st, self);
    return result(gdbc_break_watch(client(st), code, static_cast<std::uint32_t>(type), address,
                                   static_cast<std::uint32_t>(length)));
}

mox_value_t* gdb_Z(mox_value_t* self, mox_state_t* st) { return break_watch(self, st, 'Z'); }
mox_value_t* gdb_z(mox_value_t* self, mox_state_t* st) { return break_watch(self, st, 'z'); }

// ---- run control -------------------------------------------------------------------------------

mox_value_t* run_at(mox_value_t* self, mox_state_t* st, char code, const char* name) {
    mox_value_t* a = mox_arg(st, 1);
    std::int64_t address = -1;
    if (is_int(a)) {
        std::uint32_t at = 0;
        if (!u32_arg(st, a, "target address", &at)) return syntax(st, self);
        address = at;
    } else if (!is_nul(a)) {
        return syntax(st, self);
    }
    return result(gdbc_run(client(st), code, name, address));
}

mox_value_t* gdb_c(mox_value_t* self, mox_state_t* st) { return run_at(self, st, 'c', "Continue"); }
mox_value_t* gdb_s(mox_value_t* self, mox_state_t* st) { return run_at(self, st, 's', "Stepi"); }
mox_value_t* gdb_R(mox_value_t*, mox_state_t* st) { return result(gdbc_run(client(st), 'R', "Restart", -1)); }
mox_value_t* gdb_vCont(mox_value_t*, mox_state_t* st) { return result(gdbc_run(client(st), 'C', "Continue", -1)); }
mox_value_t* gdb_vStopped(mox_value_t*, mox_state_t* st) {
    return result(gdbc_run(client(st), 'S', "Stopped", -1));
}

mox_value_t* gdb_why(mox_value_t*, mox_state_t* st) {
    std::size_t n = 0;
    if (!ok_value(gdbc_stop_reason(client(st), g_result.get(), GDBC_RESULT_SIZE, &n))) return &mox_null;
    return string_value(g_result.get(), n);
}

// ---- monitor, modes, symbols, sessions -----------------------------------------------------

mox_value_t* gdb_qRcmd(mox_value_t* self, mox_state_t* st) {
    const char* text = nullptr;
    std::size_t n = 0;
    if (!string_arg(mox_arg(st, 1), &text, &n)) return syntax(st, self);
    std::size_t out = 0;
    if (!ok_value(gdbc_monitor(client(st), text, n, g_result.get(), GDBC_RESULT_SIZE, &out))) return &mox_null;
    return string_value(g_result.get(), out);
}

mox_value_t* gdb_extend(mox_value_t*, mox_state_t* st) { return result(gdbc_extended(client(st))); }

mox_value_t* gdb_QNonStop(mox_value_t* self, mox_state_t* st) {
    mox_value_t* on = mox_arg(st, 1);
    if (on != mox_true && on != mox_false_value) return syntax(st, self);
    return result(gdbc_non_stop(client(st), on == mox_true));
}

mox_value_t* gdb_qSymbol(mox_value_t*, mox_state_t* st) {
    return ok_value(gdbc_symbol(client(st), nullptr, nullptr, 0)) ? &mox_null : mox_false_value;
}

mox_value_t* gdb_qSym(mox_value_t* self, mox_state_t* st) {
    mox_value_t* v = mox_arg(st, 1);
    const char* name = nullptr;
    std::size_t n = 0;
    if (!is_int(v) || !string_arg(mox_arg(st, 2), &name, &n)) return syntax_false(st, self);
    const std::int64_t value = mox_int_value(v);
    return ok_value(gdbc_symbol(client(st), &value, name, n)) ? &mox_null : mox_false_value;
}

mox_value_t* gdb_k(mox_value_t*, mox_state_t* st) { return result(gdbc_terminate(client(st), 'k', 0)); }
mox_value_t* gdb_D(mox_value_t*, mox_state_t* st) { return result(gdbc_terminate(client(st), 'D', 0)); }

mox_value_t* gdb_vKill(mox_value_t* self, mox_state_t* st) {
    mox_value_t* id = mox_arg(st, 1);
    if (!is_int(id)) return syntax_false(st, self);
    return result(gdbc_terminate(client(st), 'K', static_cast<std::uint64_t>(mox_int_value(id))));
}

mox_value_t* gdb_vAttach(mox_value_t* self, mox_state_t* st) {
    mox_value_t* id = mox_arg(st, 1);
    if (!is_int(id)) return syntax_false(st, self);
    return result(gdbc_attach(client(st), static_cast<std::uint64_t>(mox_int_value(id))));
}

// ---- memory object ------------------------------------------------------------------------------

// A memory object over GDB's view of target memory; it keeps the interpreter that made it
// for the client's messages.
struct gdbmem_t {
    mox_mem_t mem;
    mox_state_t* state;
};

const char ERR_MEM_ACCESS[] = "couldn't close flash driver (to allow memory access)";

bool gdbmem_range(std::int64_t index, std::size_t len) {
    return index >= 0 && static_cast<std::uint64_t>(index) < ADDRESS_SPACE && len <= U32_MAX &&
           len <= ADDRESS_SPACE - static_cast<std::uint64_t>(index);
}

bool gdbmem_read(mox_mem_t* m, std::int64_t index, void* dst, std::size_t len) {
    if (!gdbmem_range(index, len)) return false;
    gdb_client_t& c = client(reinterpret_cast<gdbmem_t*>(m)->state);
    if (!cm_allow_mem_access()) {
        cm_set_lasterr(ERR_MEM_ACCESS);
        return false;
    }
    return ok_value(gdbc_read_mem_paged(c, static_cast<std::uint32_t>(index), static_cast<std::uint8_t*>(dst),
                                        static_cast<std::uint32_t>(len)));
}

bool gdbmem_write(mox_mem_t* m, std::int64_t index, const void* src, std::size_t len) {
    if (!gdbmem_range(index, len)) return false;
    gdb_client_t& c = client(reinterpret_cast<gdbmem_t*>(m)->state);
    if (!cm_allow_mem_access()) {
        cm_set_lasterr(ERR_MEM_ACCESS);
        return false;
    }
    return ok_value(gdbc_write_mem_paged(c, static_cast<std::uint32_t>(index),
                                         static_cast<const std::uint8_t*>(src), static_cast<std::uint32_t>(len)));
}

// The bytes from index to the top of the address space; 0x80000000 for index 0, whose
// 2^32 bytes the 32-bit count does not hold.
std::int64_t gdbmem_len(mox_mem_t*, std::int64_t index, std::uint8_t cant, int) {
    if (cant != 0 || index < 0 || static_cast<std::uint64_t>(index) >= ADDRESS_SPACE) return 0;
    const auto n = static_cast<std::uint32_t>(ADDRESS_SPACE - static_cast<std::uint64_t>(index));
    return n != 0 ? n : 0x80000000;
}

std::int64_t gdbmem_base(mox_mem_t*, std::int64_t, std::uint8_t, int) { return 0; }

void gdbmem_free(mox_value_t* v) { std::free(v); }

void gdbmem_type_init() {
    mox_type_init(&g_gdbmem_type, 0, mox_type_record_id(&mox_type_mem), "mem", mox_type_mem.print_fn, nullptr,
                  nullptr, gdbmem_free, nullptr);
}

mox_value_t* gdb_mem(mox_value_t*, mox_state_t* st) {
    auto* d = static_cast<gdbmem_t*>(std::calloc(1, sizeof(gdbmem_t)));
    if (d == nullptr) return &mox_null;
    d->state = st;
    return mox_mem_init(&d->mem, &g_gdbmem_type, gdbmem_read, gdbmem_write, gdbmem_len, gdbmem_base, 1);
}

// ---- information -------------------------------------------------------------------------------

mox_value_t* gdb_target(mox_value_t*, mox_state_t* st) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[TARGET_INFO_SIZE]);
    if (text == nullptr) return &mox_null;
    const int r = gdbc_target_info(client(st), text.get(), TARGET_INFO_SIZE);
    if (r > 0) {
        std::fprintf(stdout, "Board/Chip/Proc/Emu and Periph information:\n%s\n", text.get());
        std::fflush(stdout);
    } else {
        mox_report(st, r < 0 ? "target information function unsupported\n" : "target information call failed\n");
    }
    return &mox_null;
}

mox_value_t* gdb_state(mox_value_t*, mox_state_t*) {
    gdbc_state_t s{};
    if (!gdbc_state(g_client, &s)) return &mox_null;
    Record r;
    r.Bool("gdb_thinks_run", s.gdb_thinks_run);
    r.Bool("stopped", s.stopped);
    r.Bool("kill_req", s.kill_req);
    r.Bool("in_fake_stop", s.in_fake_stop);
    r.Bool("caching", s.caching);
    return r.Value();
}

// ---- registration ------------------------------------------------------------------------------

template <int Byte>
bool ctrl_set(void* host, mox_value_t* v) {
    if (!is_int(v)) return false;
    static_cast<std::uint8_t*>(host)[Byte] = mox_int_value(v) != 0 ? 1 : 0;
    return true;
}

template <int Byte>
void ctrl_get(void* host, mox_value_t** cell) {
    *cell = int_value(static_cast<std::uint8_t*>(host)[Byte]);
}

mox_dir_t* gdb_ctrl_register() {
    if (!g_ctrl_made) {
        mox_fielddir_init(&g_ctrl_fields);
        if (!mox_fielddir_add(&g_ctrl_fields, 0, "log_issue", ctrl_set<GDBC_LOG_ISSUE>, ctrl_get<GDBC_LOG_ISSUE>) ||
            !mox_fielddir_add(&g_ctrl_fields, 0, "log_msgs", ctrl_set<GDBC_LOG_MSGS>, ctrl_get<GDBC_LOG_MSGS>) ||
            !mox_fielddir_add(&g_ctrl_fields, 0, "log_errors", ctrl_set<GDBC_LOG_ERRORS>,
                              ctrl_get<GDBC_LOG_ERRORS>)) {
            mox_fielddir_clear(&g_ctrl_fields);
            return nullptr;
        }
        g_ctrl_made = true;
    }
    std::memset(g_client.ctrl, 0, sizeof g_client.ctrl);
    return mox_fielddir_new_collected(&g_ctrl_fields, 0, g_client.ctrl);
}

mox_dir_t* brk_dir() {
    static const struct {
        const char* name;
        int kind;
    } KINDS[] = {{"SOFT", 0},     {"EXEC", 1},  {"WATCH_R", 2},    {"WATCH_W", 3}, {"WATCH_RW", 4},
                 {"EVLIST", 10}, {"EVUSE", 12}, {"TICKMATCH", 20}, {"TICKSET", 21}};
    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return nullptr;
    for (const auto& k : KINDS) {
        mox_value_t* v = mox_int_new(k.kind);
        if (v == nullptr || !mox_dir_set(dir, k.name, v)) return nullptr;
    }
    return dir;
}

struct command_t {
    const char* name;
    int arity;
    const char* help;
    mox_fn_cb fn;
};

const command_t GDB_COMMANDS[] = {
    {"qSupported", 0, "- return string describing features supported", gdb_qSupported},
    {"qXferMr", 0, "- return XML string describing target memory map", gdb_qXferMr},
    {"qXferFr", 0, "- return XML string describing target features", gdb_qXferFr},
    {"m", 2, "<addr> <len> - read block of <len> bytes as string", gdb_m},
    {"M", 2, "<addr> <binary> - write block of <len> bytes as string", gdb_M},
    {"X", 2, "<addr> <binary> - download block of <len> bytes as string", gdb_X},
    {"p", 1, "<regid> - read register <regid>", gdb_p},
    {"P", 2, "<regid> <n> - write register <regid>", gdb_P},
    {"g", 0, "- read all registers as a vector", gdb_g},
    {"G", 1, "<regs> - write all registers", gdb_G},
    {"vFlashErase", 2, "<addr> <bytes> - erase area of flash on target", gdb_vFlashErase},
    {"vFlashWrite", 2, "<addr> <data> - write data to flash on target", gdb_vFlashWrite},
    {"vFlashDone", 0, "- commit previous vFlashWrite/Erase ops", gdb_vFlashDone},
    {"Z", 3, "<type> <len> <addr> - set breakpoint kind at addresses", gdb_Z},
    {"z", 3, "<type> <len> <addr> - unset breakpoint kind at addresses", gdb_z},
    {"c", 1, "NULL|<addr> - continue execution (at <addr>)", gdb_c},
    {"s", 1, "NULL|<addr> - single step execution (at <addr>)", gdb_s},
    {"R", 0, "- reset execution", gdb_R},
    {"why", 0, "- return string describing the reason for the last stop", gdb_why},
    {"vCont", 0, "- continue thread execution", gdb_vCont},
    {"vStopped", 0, "- execution has stopped", gdb_vStopped},
    {"vRun", 0, "- reset thread execution", gdb_R},
    {"qRcmd", 1, "<cmd> - execute monitor command - result in string", gdb_qRcmd},
    {"extend", 0, "- allow extended mode (msg '!')", gdb_extend},
    {"QNonStop", 1, "<enabled> - enter non-stop/all-stop mode", gdb_QNonStop},
    {"qSymbol", 0, "- signal symbol lookup availability", gdb_qSymbol},
    {"qSym", 2, "<val> <symname> - provide value and allow further", gdb_qSym},
    {"k", 0, "- terminate/kill (gdb client is exiting)", gdb_k},
    {"D", 0, "- detach (gdb client is exiting)", gdb_D},
    {"vKill", 1, "<threadid> - kill thread (gdb client is exiting)", gdb_vKill},
    {"vAttach", 1, "<threadid> - attach to thread", gdb_vAttach},
    {"mem", 0, "- return object giving gdb-visible memory access", gdb_mem},
    {"rw", 1, "<addr> - read word at address", gdb_rw},
    {"ww", 2, "<addr> <word> - write word at address", gdb_ww},
    {"regid", 0, "- return table giving reg ID for each register", gdb_regid},
    {"regsize", 0, "- return table giving byte size for each register", gdb_regsize},
    {"target", 0, "- list information about the target", gdb_target},
    {"state", 0, "- return object gdb server internal state", gdb_state},
};

}  // namespace

void register_gdb_dir(mox_dir_t* cm, Gdb_sp_rem* server) {
    if (cm == nullptr || server == nullptr) return;
    if (g_result == nullptr) g_result.reset(new (std::nothrow) char[GDBC_RESULT_SIZE]);
    if (g_result == nullptr || !gdbc_init(g_client, server)) return;
    g_client.message = client_message;
    g_client.message_context = nullptr;
    g_client.set_error = client_error;
    gdbmem_type_init();
    gdbc_set_chip(g_client, cm_context.chip);

    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return;
    if (mox_dir_t* ctrl = gdb_ctrl_register()) mox_add_dir(dir, "ctrl", ctrl);
    mox_add_dir(cm, "gdb", dir);
    if (mox_dir_t* brk = brk_dir()) mox_add_dir(dir, "brk", brk);
    for (const command_t& c : GDB_COMMANDS) mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
}

void gdb_dir_cleanup() {
    if (g_ctrl_made) mox_fielddir_clear(&g_ctrl_fields);
    g_ctrl_made = false;
    g_client.message_context = nullptr;
}

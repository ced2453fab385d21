// Memory objects over the target's address space as the debugger sees it, so that the
// interpreter's `mem.read`, `mem.write` and `mem.dump` work on the chip, and the `forelf*`
// commands that hand a script each chunk or segment of an ELF file. Accesses report their
// failure through `cm.lasterr`; block accesses go to the MEM-AP layer in large pieces so
// each piece is one run of repeated transfers.
#include "dbgtool_script/cm_mem.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbgtool_script/cm_dir.h"
#include "dbgtool_script/cm_target.h"
#include "dbgtool_script/cm_values.h"

namespace {

using namespace cm_values;

// Items per MEM-AP block call: 32768 fits its 16-bit count.
constexpr std::uint64_t PIECE_ITEMS = 32768;
constexpr std::uint64_t ADDRESS_SPACE = 0x100000000ull;

// The `debugmem` type record, and the memunit setting (-1: unset, words).
mox_type_t g_debugmem_type;
int g_memunit = -1;

// One memory object: the interpreter's layout first, then its access width (0: the
// memunit setting at each access).
struct debugmem_t {
    mox_mem_t mem;
    unsigned unit;
};

unsigned memunit_bytes() { return g_memunit < 0 ? 4u : 1u << g_memunit; }

unsigned unit_of(mox_mem_t* m) {
    unsigned unit = reinterpret_cast<debugmem_t*>(m)->unit;
    return unit != 0 ? unit : memunit_bytes();
}

// The access lies inside the 32-bit address space.
bool in_space(std::int64_t index, std::size_t len) {
    return index >= 0 && static_cast<std::uint64_t>(index) <= ADDRESS_SPACE &&
           len <= ADDRESS_SPACE - static_cast<std::uint64_t>(index);
}

bool debugmem_read(mox_mem_t* m, std::int64_t index, void* dst, std::size_t len) {
    if (cm_context.chip == nullptr || !in_space(index, len)) return false;
    return cm_set_lasterr(chip_read_units(cm_context.chip, unit_of(m), static_cast<std::uint64_t>(index),
                                          static_cast<std::uint8_t*>(dst), len));
}

bool debugmem_write(mox_mem_t* m, std::int64_t index, const void* src, std::size_t len) {
    if (cm_context.chip == nullptr || !in_space(index, len)) return false;
    return cm_set_lasterr(chip_write_units(cm_context.chip, unit_of(m), static_cast<std::uint64_t>(index),
                                           static_cast<const std::uint8_t*>(src), len));
}

// The bytes from index to the top of the address space; an index of 0 (2^32 bytes, which
// the 32-bit count does not hold) gives 0x80000000.
std::int64_t debugmem_len(mox_mem_t*, std::int64_t index, std::uint8_t cant, int) {
    if (cm_context.chip == nullptr || cant != 0) return 0;
    if (index < 0 || static_cast<std::uint64_t>(index) >= ADDRESS_SPACE) return 0;
    const std::uint32_t n = static_cast<std::uint32_t>(ADDRESS_SPACE - static_cast<std::uint64_t>(index));
    return n != 0 ? n : 0x80000000;
}

std::int64_t debugmem_base(mox_mem_t*, std::int64_t, std::uint8_t, int) { return 0; }

void debugmem_free(mox_value_t* v) { std::free(v); }

mox_value_t* debugmem_new(unsigned unit) {
    auto* d = static_cast<debugmem_t*>(std::calloc(1, sizeof(debugmem_t)));
    if (d == nullptr) return &mox_null;
    d->unit = unit;
    return mox_mem_init(&d->mem, &g_debugmem_type, debugmem_read, debugmem_write, debugmem_len, debugmem_base, 1);
}

mox_value_t* cm_debugmem8(mox_value_t*, mox_state_t*) { return debugmem_new(1); }
mox_value_t* cm_debugmem16(mox_value_t*, mox_state_t*) { return debugmem_new(2); }
mox_value_t* cm_debugmem32(mox_value_t*, mox_state_t*) { return debugmem_new(4); }
mox_value_t* cm_debugmem(mox_value_t*, mox_state_t*) { return debugmem_new(0); }

mox_value_t* cm_memunit(mox_value_t* self, mox_state_t* st) {
    mox_value_t* arg = mox_arg(st, 1);
    const int old = g_memunit;
    if (is_int(arg)) {
        const std::int64_t n = mox_int_value(arg);
        if (n >= -1 && n <= 2) {
            g_memunit = static_cast<int>(n);
        } else {
            mox_report_count(st, "memunit must be one of -1, 0, 1, 2 - not %lld\n", static_cast<long long>(n));
        }
    } else if (!is_nul(arg)) {
        return syntax(st, self);
    }
    return int_value(old);
}

// Runs pieces of at most unit x 32768 bytes of [address, address + length) as unit-sized
// items through op; the first error text stops it.
template <typename Op>
errmsg_t run_pieces(unsigned unit, std::uint64_t address, std::uint64_t length, Op op) {
    const std::uint64_t limit = unit * PIECE_ITEMS;
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t piece = length - done < limit ? length - done : limit;
        if (errmsg_t e = op(address + done, static_cast<std::uint16_t>(piece / unit), done)) return e;
        done += piece;
    }
    return nullptr;
}

// The split both directions share: op (address, count, size, offset into the caller's
// bytes) is called for the head, the middle pieces and the tail.
template <typename Op>
errmsg_t split_units(unsigned unit, std::uint64_t b, std::uint64_t n, Op op) {
    if (unit != 1 && unit != 2 && unit != 4) unit = 4;
    const std::uint64_t f = (b + unit - 1) / unit * unit;
    const std::uint64_t g = b + n;
    const std::uint64_t h = g / unit * unit;
    auto items = [&](std::uint64_t at, std::uint16_t count, std::uint64_t offset) {
        return op(at, count, static_cast<std::uint8_t>(unit), offset);
    };
    if (b == f && g == h)
        return run_pieces(unit, b, n, [&](std::uint64_t at, std::uint16_t count, std::uint64_t done) {
            return items(at, count, done);
        });
    if (b < f) {
        const std::uint64_t head = f - b < n ? f - b : n;
        if (errmsg_t e = op(b, static_cast<std::uint16_t>(head), 1, 0)) return e;
    }
    if (f < h) {
        if (errmsg_t e = run_pieces(unit, f, h - f, [&](std::uint64_t at, std::uint16_t count, std::uint64_t done) {
                return items(at, count, f - b + done);
            }))
            return e;
    }
    if (f <= h && h < g) return op(h, static_cast<std::uint16_t>(g - h), 1, h - b);
    return nullptr;
}

// ---- ELF walks -------------------------------------------------------------------------------

struct elf_walk_t {
    mox_state_t* st;
    mox_value_t* fn;
    bool data;
};

// Binds isdata, ix, base and len (or a copy of the bytes) and runs the closure; a FALSE
// result stops the walk.
bool elf_chunk(const image_run_t* run, void* context) {
    auto* w = static_cast<elf_walk_t*>(context);
    mox_value_t* last = w->data ? mox_string_new(run->data, run->length) : mox_int_new(run->length);
    mox_value_t* args[] = {boolean(run->is_data), mox_int_new(run->index), mox_int_new(run->base), last};
    mox_value_t* c = w->fn;
    for (mox_value_t* a : args) {
        if (a == nullptr || c == nullptr) return false;
        c = mox_closure_bind(c, a, w->st, false);
    }
    if (c == nullptr) return false;
    return mox_execute(c, w->st) != mox_false_value;
}

mox_value_t* forelf(mox_value_t* self, mox_state_t* st) {
    const auto* fnv = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const bool segments = (fnv->data & 2) != 0;
    const bool data = (fnv->data & 1) != 0;
    mox_value_t* fn = mox_arg(st, 1);
    const char* raw = nullptr;
    std::size_t raw_len = 0;
    if (fn == nullptr || !mox_is_type(fn, &mox_type_closure) || !mox_string_text(mox_arg(st, 2), &raw, &raw_len))
        return syntax(st, self);
    const int unbound = mox_closure_unbound(fn);
    if (unbound != 4) {
        mox_report_count(st, "function must take 4 arguments (isdata, ix, base and %s) - it takes %d\n",
                         data ? "data" : "len", unbound);
        return &mox_null;
    }
    if (cm_context.chip == nullptr) return &mox_null;
    // A name with a NUL inside names no file.
    const std::string path(raw, raw_len);
    if (path.size() != std::strlen(path.c_str())) return mox_false_value;
    elf_walk_t walk{st, fn, data};
    const bool whole = segments ? cm_target_elf_segments(cm_context.chip, path.c_str(), elf_chunk, &walk)
                                : cm_target_elf_chunks(cm_context.chip, path.c_str(), elf_chunk, &walk);
    return boolean(whole);
}

struct command_t {
    const char* name;
    int arity;
    const char* help;
    mox_fn_cb fn;
    intptr_t data;
};

const command_t MEM_COMMANDS[] = {
    {"debugmem8", 0, "- provide byte-wise access to (debugger visible) chip memory", cm_debugmem8, 0},
    {"debugmem16", 0, "- provide short-wise access to (debugger visible) chip memory", cm_debugmem16, 0},
    {"debugmem32", 0, "- provide word-wise access to (debugger visible) chip memory", cm_debugmem32, 0},
    {"memunit", 1, "<-1|n> - force debugmem to use 2^n-byte access (-1 unsets)", cm_memunit, 0},
    {"debugmem", 0, "- provide memunit-wise access to (debugger visible) chip memory", cm_debugmem, 0},
};

// data: bit 0 hands the bytes, bit 1 walks segment by segment.
const command_t ELF_COMMANDS[] = {
    {"forelfinfo", 2, "<fn> <file> - <fn> <isdata> <ix> <base> <len>! for every chunk in <file> ordered", forelf, 0},
    {"forelfdata", 2, "<fn> <file> - <fn> <isdata> <ix> <base> <data>! for every chunk in <file> ordered", forelf, 1},
    {"forelfseginfo", 2, "<fn> <file> - <fn> <isdata> <ix> <base> <len>! for every data segment in <file>", forelf,
     2},
    {"forelfsegdata", 2, "<fn> <file> - <fn> <isdata> <ix> <base> <data>! for every data segment in <file>", forelf,
     3},
};

template <std::size_t N>
void add_commands(mox_dir_t* dir, const command_t (&table)[N]) {
    for (const command_t& c : table) mox_add_fn_data(dir, c.name, c.help, c.fn, c.arity, c.data);
}

}  // namespace

void debugmem_type_init() {
    mox_type_init(&g_debugmem_type, 0, mox_type_record_id(&mox_type_mem), "mem", mox_type_mem.print_fn, nullptr,
                  nullptr, debugmem_free, nullptr);
}

errmsg_t chip_read_units(Chip_supp* chip, unsigned unit, std::uint64_t address, std::uint8_t* buffer,
                         std::uint64_t length) {
    return split_units(unit, address, length,
                       [&](std::uint64_t at, std::uint16_t count, std::uint8_t size, std::uint64_t offset) {
                           return cm_target_mem_read(chip, static_cast<std::uint32_t>(at), count, size,
                                                     buffer + offset);
                       });
}

errmsg_t chip_write_units(Chip_supp* chip, unsigned unit, std::uint64_t address, const std::uint8_t* data,
                          std::uint64_t length) {
    return split_units(unit, address, length,
                       [&](std::uint64_t at, std::uint16_t count, std::uint8_t size, std::uint64_t offset) {
                           return cm_target_mem_write(chip, static_cast<std::uint32_t>(at), count, size,
                                                      data + offset);
                       });
}

void cm_add_mem_commands(mox_dir_t* dir) {
    g_memunit = -1;
    add_commands(dir, MEM_COMMANDS);
}

void cm_add_elf_commands(mox_dir_t* dir) { add_commands(dir, ELF_COMMANDS); }

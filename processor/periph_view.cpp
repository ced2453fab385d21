// The peripheral and register view over the records the register-file reader left behind:
// building the flat table, resolving names and values, moving register values between the
// target and the caller, and printing a peripheral into a bounded buffer.
#include "processor/periph_view.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "stub_base/stub_log.h"
#include "processor/processor_registers.h"

// Turns a peripheral's groups, registers and fields into one flat table, and reads, writes, looks
// up and prints by index into it. The table is built on first use and puts each register directly
// before its fields, an order that reading, writing and printing rely on. Accesses go through a
// range check, then the base address, then a split into memory blocks, remembered values and
// coprocessor registers. Values that should not or cannot be read from the target live in a
// per-peripheral shadow list, which reads and writes keep up to date. The lookup and parsing
// methods translate user text into those indexes and values.
const char PRC_ERR_PERIPH_BASE[] = "Ep(11). Base pointer register name for peripheral is invalid.";
const char PRC_ERR_PERIPH_PARENT[] = "Ep(40). Internal: no parent for peripheral specification.";
const char PRC_ERR_REG_NOT_FOUND[] = "Register not found.";

namespace {

// Compared with last - first, so 8192 entries may be read at once, which is also the print limit.
// The write path subtracts one from its own limit and so accepts 256 entries.
constexpr int MAX_READ_RANGE = 8191;
constexpr int MAX_WRITE_RANGE = 256;
constexpr int MAX_PRINT_ENTRIES = 8192;
// Coprocessor registers travel through the register layer as their own group.
constexpr int COPROCESSOR_GROUP = 2;

char* dup(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// A width of 32 needs its own case because shifting a 32-bit value by 32 is undefined. Width 5
// gives 0x1F.
std::uint32_t width_mask(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// Bits a register's value holds: 8 for size code 1, all for 4, else 16.
std::uint32_t reg_mask(const reg_def_t* r) {
    if (r->size == 1) return 0xFF;
    if (r->size == 4) return 0xFFFFFFFFu;
    return 0xFFFF;
}

// Bytes per item on the target. It must agree with reg_mask: codes 1 and 4 are taken as they are,
// and any other code counts as two bytes.
std::uint8_t item_size(const reg_def_t* r) { return r->size == 1 ? 1 : r->size == 4 ? 4 : 2; }

// offset[0] is the lowest bit and offset[1] the highest, both included: 4 and 6 give a width of 3.
// A high bit below the low one counts as a single bit.
unsigned field_width(const reg_field_t* f) {
    return f->offset[1] >= f->offset[0] ? f->offset[1] - f->offset[0] + 1u : 1u;
}

bool is_coprocessor(const reg_def_t* r) { return r->opcode[0] != 0 || r->opcode[1] != 0; }

// Gives the name to print. Lookups go by full_name and short_name of the table instead, so the
// printed name need not be the short name that finds the register.
const char* entry_name(const periph_entry_t& e) {
    if (e.is_field) return e.field->id;
    return e.reg->displayName != nullptr && e.reg->displayName[0] ? e.reg->displayName : e.reg->id;
}

// A freed slot holds index -1. Callers pass the table index of a register, which is never
// negative, so freed slots do not match.
periph_shadow_t* shadow_find(periph_t* p, int index) {
    for (int i = 0; i < p->shadow_count; ++i)
        if (p->shadows[i].index == index) return &p->shadows[i];
    return nullptr;
}

// Uses the register's present slot, else a freed one, else a new one at the end. Looking for the
// present slot first keeps at most one slot per register. Capacity goes 64, 96, 128 and so on.
void shadow_set(periph_t* p, int index, std::uint32_t value) {
    if (periph_shadow_t* s = shadow_find(p, index)) {
        s->value = value;
        return;
    }
    for (int i = 0; i < p->shadow_count; ++i)
        if (p->shadows[i].index == -1) {
            p->shadows[i] = {index, value};
            return;
        }
    if (p->shadow_count == p->shadow_capacity) {
        const int cap = p->shadow_capacity == 0 ? 64 : p->shadow_capacity + 32;
        auto* grown = static_cast<periph_shadow_t*>(std::realloc(p->shadows, sizeof(periph_shadow_t) * cap));
        // realloc leaves the old array valid when it fails, so the pointer is replaced only after
        // this test. The new value is then not remembered.
        if (grown == nullptr) return;
        p->shadows = grown;
        p->shadow_capacity = cap;
    }
    p->shadows[p->shadow_count++] = {index, value};
}

// The last slot is removed by lowering the count; one further in is marked -1 for shadow_set to
// reuse. Dropping the first of three leaves the count at 3, so the other two keep their places.
void shadow_drop(periph_t* p, int index) {
    periph_shadow_t* s = shadow_find(p, index);
    if (s == nullptr) return;
    if (s == &p->shadows[p->shadow_count - 1])
        --p->shadow_count;
    else
        s->index = -1;
}

// A null name matches nothing, not even another null, so absent ids and aliases can be passed in
// without a check.
bool name_is(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// The base address of the record's registers.
errmsg_t resolve_base(periph_t* p, std::uint32_t* base) {
    // Without a base register the fixed address is the base. With one, p->base acts as an offset
    // added to the register's value, wrapping at 32 bits.
    if (p->base_reg == nullptr) {
        *base = p->base;
        return nullptr;
    }
    // A failed lookup or read is remembered, so later calls return the error at once instead of
    // asking the target again.
    if (p->base_invalid) return PRC_ERR_PERIPH_BASE;
    // An index of -1, set by periph_init, means the register has not been looked up. Once it has
    // been read, base_value serves later calls without another read.
    if (p->base_index < 0) {
        int index = -1, group = 0, kind = 0;
        // Only a core register, group 0, may hold a base; a name that resolves to a peripheral
        // register is refused.
        if (!p->processor->PrcRegLookup(p->base_reg, &index, &group, &kind, nullptr) || group != 0) {
            p->base_invalid = true;
            return PRC_ERR_PERIPH_BASE;
        }
        p->base_index = index;
        p->base_group = group;
        std::uint32_t v = 0;
        if (errmsg_t e = p->processor->PrcRegRead(group, index, index, &v, false, nullptr, false)) {
            p->base_invalid = true;
            return e;
        }
        p->base_value = v;
    }
    *base = p->base_value + p->base;
    return nullptr;
}

// Builds the table as a side effect, so callers may index p->table and use p->processor after
// success. An empty table refuses every range, since last >= 0 already fails against a count of 0.
errmsg_t check_range(periph_t* p, int first, int last, int max) {
    const int n = periph_table(p);
    if (last < first || first < 0 || last >= n || last - first > max) return PRC_ERR_REG_INDEX;
    if (p->processor == nullptr) return PRC_ERR_PERIPH_PARENT;
    return nullptr;
}

// Where a read gets its value: a target access, the remembered value, the coprocessor group of the
// register layer, or plain 0 for what cannot be read.
enum class Source { Memory, Shadow, Coprocessor, Zero };

// The coprocessor test comes first, so such registers never reach the memory plan. force lets a
// volatile register be read from the target, but a write-only one still comes from the shadow
// list.
Source source_of(const periph_entry_t& e, bool force) {
    const reg_def_t* r = e.reg;
    if (is_coprocessor(r)) return r->opcode[1] != 0 || r->writeOnly ? Source::Zero : Source::Coprocessor;
    if (r->writeOnly || (r->readVolatile && !force)) return Source::Shadow;
    return Source::Memory;
}

// Where each memory-read entry finds its value: block number and item within it.
struct slot_t {
    int block = -1;
    int item = 0;
};

// Groups the memory entries of a range into as few consecutive reads as their order allows. A
// 32-bit register at offset 0 with two fields, followed by one at offset 4, gives a single block
// of count 2, and the four slots name items 0, 0, 0 and 1.
void plan(periph_t* p, int first, int last, std::uint32_t base, bool force, std::vector<periph_block_t>& blocks,
          std::vector<slot_t>& slots) {
    slots.assign(static_cast<std::size_t>(last - first + 1), slot_t{});
    std::uint32_t prev_addr = 0;
    bool open = false;
    for (int i = first; i <= last; ++i) {
        const periph_entry_t& e = p->table[i];
        // Skipped entries keep block -1 and do not move prev_addr. With 32-bit registers at 0, 4
        // and 8 where the middle one is volatile, 8 does not follow 0, so a new block starts and
        // the read does not run across the volatile register.
        if (source_of(e, force) != Source::Memory) continue;
        const std::uint32_t addr = base + e.offset;
        const std::uint8_t size = item_size(e.reg);
        slot_t& s = slots[static_cast<std::size_t>(i - first)];
        // Fetched anew in each pass because push_back may move the blocks.
        periph_block_t* b = open ? &blocks.back() : nullptr;
        // A field has the offset of its register, so it lands here and shares the item already
        // planned instead of causing a second read.
        if (b != nullptr && addr == prev_addr && size == b->size) {
            s = {static_cast<int>(blocks.size() - 1), b->count - 1};
        } else if (b != nullptr && size == b->size && addr == prev_addr + size && b->count < 0x4000) {
            ++b->count;
            s = {static_cast<int>(blocks.size() - 1), b->count - 1};
        } else {
            blocks.push_back({addr, 1, size});
            s = {static_cast<int>(blocks.size() - 1), 0};
            open = true;
        }
        prev_addr = addr;
    }
}

// A bounded text builder: appends never pass the end; full once something was cut.
struct Out {
    char* buf;
    std::size_t size;
    std::size_t used = 0;
    bool full = false;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (full || size == 0) return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(buf + used, size - used, format, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf has already written what fits and terminated it. Setting full makes later
        // calls do nothing, so a short item cannot slip in after a cut one.
        if (static_cast<std::size_t>(n) >= size - used) {
            used = size - 1;
            full = true;
        } else {
            used += static_cast<std::size_t>(n);
        }
    }
};

void format_value(const periph_t* p, std::uint32_t value, unsigned bits, std::uint32_t format, std::uint32_t enum_ref,
                  char* text, std::size_t size) {
    // Rounds up to whole bytes: 5 bits print as two digits and 12 bits as four. A width of 0 means
    // unknown and prints eight.
    const int digits = bits == 0 ? 8 : static_cast<int>((bits + 7) / 8 * 2);
    switch (format) {
    case FMT_HEX0X:
        std::snprintf(text, size, "0x%0*X", digits, value);
        break;
    case FMT_DECIMAL:
        // The sign comes from bit 31 alone: 0xFFFFFFFF prints as -1, while an 8-bit field holding
        // 0xFF prints as 255.
        std::snprintf(text, size, "%d", static_cast<std::int32_t>(value));
        break;
    case FMT_BINARY: {
        const unsigned n = bits == 0 || bits > 32 ? 32 : bits;
        // Room for "0b", n digits and the terminator, so 32 bits need 35 bytes. A smaller buffer
        // gets an empty text instead of a number with digits missing.
        if (size < n + 3) {
            if (size) text[0] = 0;
            break;
        }
        text[0] = '0';
        text[1] = 'b';
        for (unsigned i = 0; i < n; ++i) text[2 + i] = (value >> (n - 1 - i)) & 1u ? '1' : '0';
        text[2 + n] = 0;
        break;
    }
    case FMT_ENUM:
        enum_value_name(p, value, text, size, enum_ref);
        break;
    default:
        std::snprintf(text, size, "%0*X", digits, value);
        break;
    }
}

// An explicit bitSize wins over the size code. The result sets only the number of printed digits;
// reading masks by reg_mask.
unsigned reg_bits(const reg_def_t* r) { return r->bitSize != 0 ? r->bitSize : r->size == 4 ? 32 : r->size * 8u; }

}  // namespace

// Must run before periph_from_instance and periph_release: the zeroed pointers are what lets
// release free members that were never filled in.
void periph_init(periph_t* p, Processor_registers* processor) {
    std::memset(p, 0, sizeof *p);
    p->base_index = -1;
    p->base_value = 0xFFFFFFFFu;
    p->separator = '.';
    p->processor = processor;
}

// Strings are duplicated, so the record does not depend on the text of the instance or its
// definition. The groups are moved rather than copied, and the enumeration list is shared by
// counting its users.
void periph_from_instance(periph_t* p, const periph_def_t* def, periph_instance_t* inst, enum_def_t* enums) {
    if (inst->id != nullptr && inst->id[0]) {
        p->name = dup(inst->id);
    } else if (def->id != nullptr) {
        p->name = dup(def->id);
    } else {
        msg_print(stderr, "Nc: periph '%s' name of a periph instance missing\n",
                     def->description != nullptr ? def->description : "");
        p->name = dup(def->description != nullptr ? def->description : "");
    }
    if (def->id == nullptr) msg_print(stderr, "Nc: periph group name absent for instance\n");
    if (def->description == nullptr)
        msg_print(stderr, "Nc: periph group '%s' desciption absent\n", def->id != nullptr ? def->id : "");
    p->group_name = dup(def->id);
    p->description = dup(def->description);
    p->base = inst->base;
    if (inst->location != nullptr && inst->location[0]) p->base_reg = dup(inst->location);
    // The instance's own condition replaces the one of the definition; the two are not combined.
    const char* cond = inst->enable != nullptr ? inst->enable : def->enable;
    p->condition = dup(cond);
    p->groups = inst->groups;
    p->own_groups = inst->own_groups != 0;
    // Clearing both members hands the groups to the record, so that freeing the instance later
    // does not free them as well.
    inst->groups = nullptr;
    inst->own_groups = 0;
    p->enums = enums;
    if (enums != nullptr) ++enums->users;
}

// Frees what the record holds but not the record itself, which PrcPeriphClear deletes. Groups go
// only when the record owns them, and the enumeration list goes with its last user.
void periph_release(periph_t* p) {
    std::free(p->name);
    std::free(p->group_name);
    std::free(p->description);
    std::free(p->base_reg);
    std::free(p->condition);
    if (p->own_groups) reg_group_copies_free(p->groups);
    p->groups = nullptr;
    if (p->enums != nullptr && --p->enums->users == 0) enum_list_free(p->enums);
    p->enums = nullptr;
    std::free(p->table);
    p->table = nullptr;
    std::free(p->shadows);
    p->shadows = nullptr;
    p->count = p->shadow_count = p->shadow_capacity = 0;
}

int periph_table(periph_t* p) {
    if (p->table_built) return p->count;
    // Set before the work, so a peripheral without registers or a failed allocation is not tried
    // again; the count stays 0 and range checks refuse all access.
    p->table_built = true;
    // First pass: entries and text bytes; second: fill the table and the text behind it.
    const std::size_t plen = std::strlen(p->name != nullptr ? p->name : "");
    std::size_t entries = 0, text = 0;
    for (const reg_group_t* g = p->groups; g; g = g->next) {
        // Group id plus one separator. Peripheral "TIM", group "G" and register "CR" need 3 + 1 +
        // 2 + 2 = 8 characters for "TIM.G.CR", and one more for the terminator. Both passes must
        // choose names alike, because the sprintf calls below rely on this sum.
        const std::size_t glen = g->id != nullptr && g->id[0] ? std::strlen(g->id) + 1 : 0;
        for (const reg_def_t* r = g->registers; r; r = r->next) {
            const char* rn = r->displayName != nullptr && r->displayName[0] ? r->displayName : r->id;
            const std::size_t rfull = plen + 1 + glen + std::strlen(rn ? rn : "");
            ++entries;
            text += rfull + 1;
            for (const reg_field_t* f = r->fields; f; f = f->next) {
                ++entries;
                text += rfull + 1 + std::strlen(f->id ? f->id : "") + 1;
            }
        }
    }
    if (entries == 0) return 0;
    // One extra entry for the end mark. Table and names share one allocation, so freeing the table
    // also ends the life of every full_name.
    const std::size_t table_bytes = sizeof(periph_entry_t) * (entries + 1);
    char* mem = static_cast<char*>(std::calloc(1, table_bytes + text));
    if (mem == nullptr) return 0;
    p->table = reinterpret_cast<periph_entry_t*>(mem);
    char* t = mem + table_bytes;
    int index = 0;
    for (const reg_group_t* g = p->groups; g; g = g->next) {
        const bool named = g->id != nullptr && g->id[0];
        for (const reg_def_t* r = g->registers; r; r = r->next) {
            const char* rn = r->displayName != nullptr && r->displayName[0] ? r->displayName : r->id;
            periph_entry_t& e = p->table[index];
            const int reg_index = index;
            e.index = index++;
            e.full_name = t;
            if (named)
                t += std::sprintf(t, "%s%c%s%c%s", p->name ? p->name : "", p->separator, g->id, p->separator,
                                  rn ? rn : "") + 1;
            else
                t += std::sprintf(t, "%s%c%s", p->name ? p->name : "", p->separator, rn ? rn : "") + 1;
            e.short_name = r->id ? r->id : "";
            e.description = r->description;
            e.group = g;
            e.kind = r->size;
            e.read_only = r->readOnly;
            e.write_only = r->writeOnly;
            e.read_volatile = r->readVolatile;
            e.reg = r;
            e.reg_index = reg_index;
            // Relative to the peripheral; the base is added only when reading or writing, because
            // it may depend on a register of the target.
            e.offset = g->offset + r->offset;
            for (const reg_field_t* f = r->fields; f; f = f->next) {
                periph_entry_t& fe = p->table[index];
                // The field starts as a copy of its register's entry, which gives it the same
                // group, offset, access flags, reg and reg_index. Reads and writes use these to
                // reach the whole register.
                fe = e;
                fe.index = index++;
                fe.full_name = t;
                t += std::sprintf(t, "%s%c%s", e.full_name, p->separator, f->id ? f->id : "") + 1;
                // A field marked makeRegister can be found by its bare id. Other fields get the
                // full name here too, so a short search for their id does not find them.
                fe.short_name = f->makeRegister ? (f->id ? f->id : "") : fe.full_name;
                fe.description = f->description;
                fe.kind = 0;
                fe.is_field = 1;
                fe.field = f;
            }
        }
    }
    p->table[index].index = -1;
    p->count = index;
    return index;
}

// The first match wins. PrcPeriphAdd puts records at the head, so of two with the same name the
// one added last is found.
periph_t* periph_find(Processor_registers* processor, const char* name) {
    if (name == nullptr) return nullptr;
    for (periph_t* p = processor->periphs; p; p = p->next)
        if (name_is(p->name, name)) return p;
    return nullptr;
}

namespace {

int find_full(periph_t* p, const char* text) {
    const int n = periph_table(p);
    for (int i = 0; i < n; ++i)
        if (name_is(p->table[i].full_name, text)) return i;
    return -1;
}

int find_short(periph_t* p, const char* text) {
    const int n = periph_table(p);
    for (int i = 0; i < n; ++i)
        if (name_is(p->table[i].short_name, text)) return i;
    return -1;
}

// rows: the register file's name table, ended by a row with a negative number.
bool core_lookup(const core_reg_row_t* rows, const char* text, int* index, int* kind) {
    // The index handed out is the row's register number, not its position in the table.
    for (int i = 0; rows[i].number >= 0; ++i) {
        const core_reg_row_t& row = rows[i];
        if (name_is(row.name, text) || name_is(row.alias, text)) {
            *index = row.number;
            *kind = row.size;
            return true;
        }
    }
    return false;
}

// Leaves the outputs alone when i is negative, so a caller can try one search after another. Group
// 1 stands for a peripheral register, whose index counts within that peripheral's table.
bool found_in(periph_t* p, int i, int* index, int* group, int* kind, periph_t** found) {
    if (i < 0) return false;
    *index = i;
    if (group) *group = 1;
    if (kind) *kind = p->table[i].kind;
    if (found) *found = p;
    return true;
}

// A name inside one peripheral: "<periph><sep><text>" by full name, then text by short name.
bool lookup_in(periph_t* p, const char* text, int* index, int* group, int* kind, periph_t** found) {
    char full[512];
    // Text "G.CR" within peripheral "TIM" becomes "TIM.G.CR" and matches the full name. A
    // combination too long for the buffer skips this step and is tried as a short name only.
    const int n = std::snprintf(full, sizeof full, "%s%c%s", p->name ? p->name : "", p->separator, text);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof full && found_in(p, find_full(p, full), index, group, kind, found))
        return true;
    return found_in(p, find_short(p, text), index, group, kind, found);
}

}  // namespace

// Names are tried from the most specific reading to the least: the given peripheral, then a
// peripheral named by the prefix, then the core table, then every peripheral in list order. The
// first two are final, so a known peripheral without such a register does not fall back to the
// core.
bool Processor_registers::PrcRegLookup(const char* text, int* index, int* group, int* kind, const char* periph_name,
                                       periph_t** found) {
    if (text == nullptr || index == nullptr) return false;
    int dummy_kind = 0;
    if (kind == nullptr) kind = &dummy_kind;
    if (found) *found = nullptr;
    if (periph_name != nullptr && !name_is(periph_name, "CORE")) {
        periph_t* p = periph_find(this, periph_name);
        return p != nullptr && lookup_in(p, text, index, group, kind, found);
    }
    const char* core_text = text;
    if (periph_name == nullptr) {
        // The first dot splits the text, or the first underscore when there is no dot. A prefix
        // that is neither "CORE" nor a peripheral is ignored, and the whole text goes to the core
        // table.
        const char* sep = std::strchr(text, '.');
        if (sep == nullptr) sep = std::strchr(text, '_');
        if (sep != nullptr) {
            const std::size_t len = static_cast<std::size_t>(sep - text);
            if (len > 63) return false;
            char first[64];
            std::memcpy(first, text, len);
            first[len] = 0;
            if (name_is(first, "CORE")) {
                core_text = sep + 1;
            } else if (periph_t* p = periph_find(this, first)) {
                if (found_in(p, find_full(p, text), index, group, kind, found)) return true;
                // Serves the underscore form: "TIM_CR" does not equal the full name "TIM.CR", but
                // the rest, "CR", matches the short name.
                return found_in(p, find_short(p, sep + 1), index, group, kind, found);
            }
        }
    } else {
        core_text = text;  // "CORE" named
    }
    if (core_lookup(regs->NameTable(), core_text, index, kind)) {
        if (group) *group = 0;
        return true;
    }
    // Without group the caller could not tell a peripheral index from a core register number, so
    // this last search is left out.
    if (group != nullptr)
        for (periph_t* p = periphs; p; p = p->next)
            if (lookup_in(p, text, index, group, kind, found)) return true;
    return false;
}

// Accepts one word with blanks around it: an enumerator name, a number with a point, a 0b binary,
// or an integer. value is written only on success.
bool Processor_registers::PrcRegParseValue(const char* periph_name, int index, const char* text, std::uint32_t* value) {
    if (text == nullptr || value == nullptr) return false;
    const char* s = text;
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
        if (*s == '-') return false;
    }
    const char* end = s;
    while (*end && *end != ' ' && *end != '\t') ++end;
    const std::size_t len = static_cast<std::size_t>(end - s);
    if (len == 0 || len > 127) return false;
    char word[128];
    std::memcpy(word, s, len);
    word[len] = 0;
    std::uint64_t v = 0;
    // A word that starts with neither a digit nor a point can only be an enumerator. That needs a
    // peripheral, a valid index and an entry whose format is FMT_ENUM.
    if (!std::isdigit(static_cast<unsigned char>(word[0])) && word[0] != '.') {
        if (periph_name == nullptr) return false;
        periph_t* p = periph_find(this, periph_name);
        if (p == nullptr || index < 0 || index >= periph_table(p)) return false;
        const periph_entry_t& e = p->table[index];
        const std::uint32_t format = e.is_field ? e.field->format : e.reg->format;
        const std::uint32_t ref = e.is_field ? e.field->enum_ref : e.reg->enum_ref;
        if (format != FMT_ENUM) return false;
        const enum_def_t* en = p->enums;
        // enum_ref is a position in the list, 0 being the first enumeration.
        for (std::uint32_t k = 0; en && k < ref; ++k) en = en->next;
        if (en == nullptr) return false;
        bool hit = false;
        for (std::uint32_t k = 0; k < en->count; ++k)
            if (!en->entries[k].display && name_is(en->entries[k].name, word)) {
                v = en->entries[k].value;
                hit = true;
                break;
            }
        if (!hit) return false;
    } else if (std::strchr(word, '.') != nullptr) {
        char* stop = nullptr;
        const double d = std::strtod(word, &stop);
        if (stop != word + len || !std::isfinite(d)) return false;
        // A word with a nonzero digit that still converts to zero, such as 1.0e-999, is refused
        // instead of being taken as 0.
        if (d == 0.0 && std::strpbrk(word, "123456789") != nullptr) return false;
        if (d >= 4294967296.0 || d <= -4294967296.0) return false;
        // The fraction is cut off, so 2.9 gives 2. The range test above keeps the conversion
        // within 32 bits.
        v = static_cast<std::uint64_t>(d < 0 ? -d : d);
    } else if (word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
        if (word[2] == 0) return false;
        for (const char* c = word + 2; *c; ++c) {
            if (*c != '0' && *c != '1') return false;
            if (v > 0xFFFFFFFFu) return false;  // stop before the shift can lose bits
            v = v << 1 | static_cast<std::uint64_t>(*c - '0');
        }
    } else {
        char* stop = nullptr;
        errno = 0;
        // Base 0 lets the prefix decide: 0x10 is 16, 010 is octal 8 and 10 is ten.
        v = std::strtoull(word, &stop, 0);
        if (stop != word + len || errno == ERANGE) return false;
    }
    // Registers hold 32 bits: a wider value is not one the register can take, and cutting it
    // would write something the user never asked for.
    if (v > 0xFFFFFFFFu) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != 0) return false;
    const std::uint32_t u = static_cast<std::uint32_t>(v);
    *value = negative ? 0u - u : u;
    return true;
}

bool Processor_registers::PrcPeriphShow(std::size_t size, char* buffer, const char* periph_name, int entry,
                                        int name_width, bool field_shift, int columns, bool fields_under,
                                        bool fields_only, bool force) {
    periph_t* p = periph_find(this, periph_name);
    if (p == nullptr) return false;
    return periph_print(p, size, buffer, entry, name_width, field_shift, columns, fields_under, fields_only, force);
}

// The list takes over the record; PrcPeriphClear ends it with delete, so it must come from new.
void Processor_registers::PrcPeriphAdd(periph_t* record) {
    record->next = periphs;
    periphs = record;
    ++periph_count;
    reg_view_changed = true;
}

void Processor_registers::PrcPeriphClear() {
    while (periphs != nullptr) {
        periph_t* p = periphs;
        // The next pointer is taken before the record is deleted.
        periphs = p->next;
        periph_release(p);
        delete p;
    }
    periph_count = 0;
}

// One bit per register in four words: number 37 is bit 5 of word 1. Numbers from 128 up are
// ignored. In the clear and test methods 0xFFFFFFFF stands for all registers at once.
void Processor_registers::RegChangedSet(std::uint32_t n) {
    if (n < 128) changed_regs[n >> 5] |= 1u << (n & 31);
}

void Processor_registers::RegChangedClear(std::uint32_t n) {
    if (n == 0xFFFFFFFFu) {
        for (auto& w : changed_regs) w = 0;
    } else if (n < 128) {
        changed_regs[n >> 5] &= ~(1u << (n & 31));
    }
}

bool Processor_registers::RegChangedTest(std::uint32_t n) const {
    if (n == 0xFFFFFFFFu) return (changed_regs[0] | changed_regs[1] | changed_regs[2] | changed_regs[3]) != 0;
    return n < 128 && ((changed_regs[n >> 5] >> (n & 31)) & 1u);
}

errmsg_t periph_reg_access(Processor_registers* processor, const char* text, bool write, std::uint32_t* value,
                           const char* periph_name) {
    int index = -1, group = 0, kind = 0;
    periph_t* found = nullptr;
    if (!processor->PrcRegLookup(text, &index, &group, &kind, periph_name, &found)) return PRC_ERR_REG_NOT_FOUND;
    // A peripheral index has meaning only together with its peripheral, so the name goes along; a
    // core register passes null.
    const char* name = group == 1 && found != nullptr ? found->name : nullptr;
    const auto i = static_cast<std::uint32_t>(index);
    return write ? processor->PrcRegWrite(group, i, i, value, true, name)
                 : processor->PrcRegRead(group, i, i, value, false, name, false);
}

bool periph_regref_parse(periph_t* p, const char* expression) { return periph_eval(p, expression); }

// Evaluates a register name, an optional "& mask" and an optional comparison. With the register at
// 6, "CR & 3 == 2" masks it to 2 and is true. An empty expression is true, meaning no condition; a
// register that cannot be found or read makes it false.
bool periph_eval(periph_t* p, const char* expr) {
    if (expr == nullptr) return true;
    const char* s = expr;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == 0) return true;
    const char* start = s;
    while (std::isalnum(static_cast<unsigned char>(*s)) || *s == '$' || *s == '.' || *s == '_') ++s;
    const std::size_t len = static_cast<std::size_t>(s - start);
    if (len == 0 || len > 255) return false;
    char name[256];
    std::memcpy(name, start, len);
    name[len] = 0;
    std::uint32_t v = 0;
    // The name is first tried as it stands and then inside this peripheral, so a condition may
    // name a sibling register without its prefix.
    if (periph_reg_access(p->processor, name, false, &v, nullptr) != nullptr &&
        periph_reg_access(p->processor, name, false, &v, p->name) != nullptr)
        return false;
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == '&') {
        char* stop = nullptr;
        v &= static_cast<std::uint32_t>(std::strtoul(s + 1, &stop, 0));
        s = stop;
        while (*s == ' ' || *s == '\t') ++s;
    }
    bool not_equal = false;
    if (s[0] == '!' && s[1] == '=') {
        not_equal = true;
        s += 2;
    } else if (s[0] == '=') {
        // One equals sign means the same as two.
        s += s[1] == '=' ? 2 : 1;
    } else {
        // Without a comparison, any bit left after masking counts as true.
        return v != 0;
    }
    const auto want = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0));
    return not_equal ? v != want : v == want;
}

void enum_value_name(const periph_t* p, std::uint32_t value, char* buffer, std::size_t size, std::uint32_t number) {
    if (size == 0) return;
    const enum_def_t* en = p->enums;
    for (std::uint32_t k = 0; en && k < number; ++k) en = en->next;
    if (en != nullptr)
        for (std::uint32_t k = 0; k < en->count; ++k)
            if (en->entries[k].value == value) {
                std::snprintf(buffer, size, "%s", en->entries[k].name);
                return;
            }
    std::snprintf(buffer, size, "UNKNOWN(0x%X)", value);
}

// Shows the blocks a read would use without touching the target; the caller supplies the base. A
// bad range or more than max blocks gives -1, and out is then not written.
int periph_read_plan(periph_t* p, int first, int last, std::uint32_t base, bool force, periph_block_t* out, int max) {
    if (check_range(p, first, last, MAX_READ_RANGE) != nullptr) return -1;
    std::vector<periph_block_t> blocks;
    std::vector<slot_t> slots;
    plan(p, first, last, base, force, blocks, slots);
    if (static_cast<int>(blocks.size()) > max) return -1;
    for (std::size_t i = 0; i < blocks.size(); ++i) out[i] = blocks[i];
    return static_cast<int>(blocks.size());
}

// All memory blocks are fetched before the first value is stored, so a failed memory read leaves
// values untouched. A coprocessor read happens in the second loop, and its failure can leave
// earlier values filled in.
errmsg_t periph_read(periph_t* p, int first, int last, std::uint32_t* values, bool force) {
    if (errmsg_t e = check_range(p, first, last, MAX_READ_RANGE)) return e;
    std::uint32_t base = 0;
    if (errmsg_t e = resolve_base(p, &base)) return e;
    std::vector<periph_block_t> blocks;
    std::vector<slot_t> slots;
    plan(p, first, last, base, force, blocks, slots);
    std::vector<std::vector<std::uint32_t>> data(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const periph_block_t& k = blocks[b];
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(k.count) * k.size);
        if (errmsg_t e = p->processor->MemRead(k.address, k.count, k.size, raw.data())) return e;
        data[b].resize(k.count);
        for (int i = 0; i < k.count; ++i) {
            std::uint32_t v = 0;
            // Copies one, two or four bytes into the low end of v, which relies on a little-endian
            // host.
            std::memcpy(&v, &raw[static_cast<std::size_t>(i) * k.size], k.size);
            data[b][static_cast<std::size_t>(i)] = v;
        }
    }
    for (int i = first; i <= last; ++i) {
        const periph_entry_t& e = p->table[i];
        std::uint32_t v = 0;
        switch (source_of(e, force)) {
        case Source::Memory: {
            const slot_t& s = slots[static_cast<std::size_t>(i - first)];
            v = data[static_cast<std::size_t>(s.block)][static_cast<std::size_t>(s.item)];
            // Reached for a volatile register only when force is set. Remembering the word lets a
            // later read without force show it without disturbing the target.
            if (e.reg->readVolatile) shadow_set(p, e.reg_index, v);
            break;
        }
        case Source::Shadow:
            // A register with nothing remembered reads as 0.
            if (const periph_shadow_t* s = shadow_find(p, e.reg_index)) v = s->value;
            break;
        case Source::Coprocessor: {
            // The adjusted opcode serves as both first and last index in the coprocessor group;
            // periph_write forms it the same way, so both reach the same register.
            const std::uint32_t op = (e.reg->opcode[0] & 0xEF0FEFu) | 0x10u;
            if (errmsg_t err = p->processor->PrcRegRead(COPROCESSOR_GROUP, op, op, &v, false, nullptr, false))
                return err;
            break;
        }
        case Source::Zero:
            break;
        }
        v &= reg_mask(e.reg);
        // With the register at 0x1234, a field on bits 4 to 7 gives 0x3.
        if (e.is_field) v = (v >> e.field->offset[0]) & width_mask(field_width(e.field));
        values[i - first] = v;
    }
    return nullptr;
}

// Works in two passes: first every entry is turned into a whole-register value, then neighbouring
// registers are written as blocks. A range that holds a register and its fields writes that
// register once, with the field values laid over the register value.
errmsg_t periph_write(periph_t* p, int first, int last, const std::uint32_t* values, int flags) {
    (void)flags;
    if (errmsg_t e = check_range(p, first, last, MAX_WRITE_RANGE - 1)) return e;
    std::uint32_t base = 0;
    if (errmsg_t e = resolve_base(p, &base)) return e;
    // Registers to write, in order: (entry of the register, value).
    struct pending_t {
        int reg_index;
        std::uint32_t value;
    };
    std::vector<pending_t> out;
    for (int i = first; i <= last; ++i) {
        const periph_entry_t& e = p->table[i];
        std::uint32_t v = values[i - first];
        if (e.is_field) {
            std::uint32_t cur = 0;
            bool have = false;
            // A value already waiting for this register must be the starting point, or the second
            // of two fields would undo the first.
            for (pending_t& q : out)
                if (q.reg_index == e.reg_index) {
                    cur = q.value;
                    have = true;
                }
            // Read without force, so a volatile or write-only register starts from its remembered
            // value, or 0, and the target is not read for it.
            if (!have)
                if (errmsg_t err = periph_read(p, e.reg_index, e.reg_index, &cur, false)) return err;
            const unsigned lsb = e.field->offset[0];
            const std::uint32_t m = width_mask(field_width(e.field));
            // With the register at 0xF0, writing 5 to bits 0 to 3 gives 0xF5. Bits of the value
            // beyond the field's width are dropped.
            v = (cur & ~(m << lsb)) | ((v & m) << lsb);
        }
        if (!out.empty() && out.back().reg_index == e.reg_index)
            out.back().value = v;
        else
            out.push_back({e.reg_index, v});
    }
    std::size_t k = 0;
    while (k < out.size()) {
        const periph_entry_t& e = p->table[out[k].reg_index];
        const reg_def_t* r = e.reg;
        if (is_coprocessor(r)) {
            // A coprocessor register that is read-only or has a second opcode word is passed over
            // without an error.
            if (!r->readOnly && r->opcode[1] == 0) {
                const std::uint32_t op = (r->opcode[0] & 0xEF0FEFu) | 0x10u;
                if (errmsg_t err = p->processor->PrcRegWrite(COPROCESSOR_GROUP, op, op, &out[k].value, true, nullptr))
                    return err;
            }
            ++k;
            continue;
        }
        // One block for registers that follow each other with the same item size.
        const std::uint8_t size = item_size(r);
        std::size_t end = k + 1;
        // Extends the block while offsets follow on: 32-bit registers at 0, 4 and 8 become one
        // write of three items. A gap, another item size or a coprocessor register ends it, which
        // keeps the writes in table order.
        while (end < out.size()) {
            const periph_entry_t& n = p->table[out[end].reg_index];
            if (is_coprocessor(n.reg) || item_size(n.reg) != size ||
                n.offset != e.offset + static_cast<std::uint32_t>(end - k) * size)
                break;
            ++end;
        }
        std::vector<std::uint8_t> raw((end - k) * size);
        for (std::size_t j = k; j < end; ++j) std::memcpy(&raw[(j - k) * size], &out[j].value, size);
        if (errmsg_t err = p->processor->MemWrite(base + e.offset, static_cast<std::uint16_t>(end - k), size,
                                                  raw.data(), true))
            return err;
        for (std::size_t j = k; j < end; ++j) {
            const periph_entry_t& w = p->table[out[j].reg_index];
            // After a write the remembered value of a volatile register no longer holds and is
            // dropped. A write-only register cannot be read back, so what was written is kept for
            // later reads and field changes.
            if (w.reg->readVolatile) shadow_drop(p, w.reg_index);
            else if (w.reg->writeOnly) shadow_set(p, w.reg_index, out[j].value & reg_mask(w.reg));
        }
        k = end;
    }
    // Completes the writes queued above; an error that shows only now becomes the result.
    return p->processor->MemFlush(nullptr);
}

bool periph_print(periph_t* p, std::size_t size, char* buffer, int entry, int name_width, bool field_shift,
                  int columns, bool fields_under, bool fields_only, bool force) {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = 0;
    const int n = periph_table(p);
    int first = 0, last = n - 1;
    if (entry < 0) {
        // A peripheral without registers succeeds with empty text; one above the print limit
        // fails.
        if (n > MAX_PRINT_ENTRIES || n == 0) return n == 0;
    } else {
        if (entry >= n) return false;
        first = last = entry;
    }
    // A column count of -1 asks for the marked view, which prints one item per line and puts
    // access marks before the values.
    const bool marked = columns == -1;
    if (columns == 0 || marked) columns = 1;
    if (columns > 4) columns = 4;
    std::vector<std::uint32_t> values(static_cast<std::size_t>(last - first + 1));
    std::vector<std::uint8_t> ok(values.size(), 1);
    Out out{buffer, size};
    // One read for the whole range is tried first. If it fails and field_shift is set, registers
    // are read one by one, so a single unreadable register shows "error" while the others keep
    // their values.
    if (errmsg_t e = periph_read(p, first, last, values.data(), force)) {
        if (!field_shift) return false;
        if (marked) out.add("#%s\n", e);
        for (int i = first; i <= last; ++i)
            if (!p->table[i].is_field)
                ok[static_cast<std::size_t>(i - first)] = periph_read(p, i, i, &values[static_cast<std::size_t>(i - first)], force) == nullptr;
        // Runs after the registers because a field is tried only when its register could be read.
        // When a lone field was asked for, its register lies before first and the field stays
        // unreadable, its own read having just failed.
        for (int i = first; i <= last; ++i)
            if (p->table[i].is_field) {
                const std::size_t at = static_cast<std::size_t>(i - first);
                const int r = p->table[i].reg_index;
                ok[at] = r >= first ? ok[static_cast<std::size_t>(r - first)] : 0;
                if (ok[at]) ok[at] = periph_read(p, i, i, &values[at], force) == nullptr;
            }
    }
    const reg_group_t* group = nullptr;
    bool group_hidden = false;
    int on_line = 0;
    auto end_item = [&] {
        if (++on_line >= columns) {
            out.add("\n");
            on_line = 0;
        } else {
            out.add("  ");
        }
    };
    for (int i = first; i <= last && !out.full; ++i) {
        const periph_entry_t& e = p->table[i];
        const std::size_t at = static_cast<std::size_t>(i - first);
        if (e.group != group) {
            group = e.group;
            group_hidden = false;
            if (group->id != nullptr && group->id[0]) {
                // Evaluating the condition may read registers of the target. A group whose
                // condition is false prints only its header with '+'; a shown one has '-'. Groups
                // without an id get no header and are not tested.
                group_hidden = !periph_eval(p, group->enable);
                if (on_line) out.add("\n");
                on_line = 0;
                out.add("\n[%c%s]\n", group_hidden ? '+' : '-', group->id);
            }
        }
        if (group_hidden) continue;
        const reg_def_t* r = e.reg;
        if (e.is_field) {
            // The fields are then printed along with their register further down, so their own
            // entries are skipped.
            if (fields_under) continue;
        } else if (fields_only) {
            continue;
        }
        char value[160];
        char mark[4] = "";
        if (marked) {
            // '?' marks a volatile register, '!' a field without makeRegister, '-' read-only and
            // '+' write-only. At most two marks are set, and a field with no access mark stores a
            // 0, which simply ends the text.
            std::size_t m = 0;
            if (r->readVolatile) mark[m++] = '?';
            if (e.is_field)
                mark[m++] = !e.field->makeRegister ? '!' : r->readOnly ? '-' : r->writeOnly ? '+' : 0;
            else if (r->readOnly || r->writeOnly)
                mark[m++] = r->readOnly ? '-' : '+';
            mark[m] = 0;
        }
        if (!ok[at]) {
            std::snprintf(value, sizeof value, "error");
        } else if (e.is_field) {
            format_value(p, values[at], field_width(e.field), e.field->format, e.field->enum_ref, value, sizeof value);
        } else {
            format_value(p, values[at], reg_bits(r), r->format, r->enum_ref, value, sizeof value);
        }
        // A colon instead of the equals sign shows that the register is read-only.
        const char eq = !e.is_field && r->readOnly ? ':' : '=';
        if (name_width > 0)
            out.add("%-*s%c%s%s", name_width, entry_name(e), eq, mark, value);
        else
            out.add("%s%c%s%s", entry_name(e), eq, mark, value);
        if (!e.is_field && fields_under) {
            for (const reg_field_t* f = r->fields; f && !out.full; f = f->next) {
                std::uint32_t v = ok[at] ? values[at] : 0;
                const std::uint32_t m = width_mask(field_width(f));
                // With the register at 0x30 and a field on bits 4 and 5, field_shift gives 3;
                // without it the bits stay in place as 0x30 and are printed at the register's
                // width.
                v = field_shift ? (v >> f->offset[0]) & m : v & (m << f->offset[0]);
                char fv[160];
                if (!ok[at])
                    std::snprintf(fv, sizeof fv, "error");
                else
                    format_value(p, v, field_shift ? field_width(f) : reg_bits(r), f->format, f->enum_ref, fv, sizeof fv);
                char fm[4] = "";
                if (marked) {
                    std::size_t k = 0;
                    if (r->readVolatile) fm[k++] = '?';
                    fm[k++] = !f->makeRegister ? '!' : r->readOnly ? '-' : r->writeOnly ? '+' : 0;
                    fm[k] = 0;
                }
                out.add("  %s=%s%s", f->id ? f->id : "", fm, fv);
            }
        }
        end_item();
    }
    // Ends a line that has fewer items than columns. The result is true even when the text was cut
    // to fit the buffer.
    if (on_line && !out.full) out.add("\n");
    return true;
}

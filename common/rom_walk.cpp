/*
 * Walks the tree of debug components that a target's ROM tables describe and turns their
 * identification registers into text. Target memory is reached through the caller's read function,
 * and results go out through the callbacks held in rom_walk_t. rom_walk_init must run before
 * rom_device_show, which checks and displays one component and calls itself for the entries of a
 * table. The visited list and the all_read flag are shared by the whole recursion. The other
 * functions decode identification values without touching the target, and rom_component_text joins
 * their results into one line.
 */
#include "common/rom_walk.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One known component, matched on device type, part number and designer together. Rows that differ
// only in revision carry the same name, so taking the first match is enough.
struct name_row_t {
    std::uint8_t devtype;
    std::uint16_t part;
    std::uint8_t designer;
    std::uint8_t revision, continuation;  // kept for reference, not compared
    const char* name;
};

// The seven-bit JEP106 identity code of ARM, without its parity bit.
constexpr std::uint8_t ARM_JEP106 = 0x3B;

const name_row_t kNames[31] = {
    {0x00, 0x001, ARM_JEP106, 2, 4, "ITM"},      {0x00, 0x001, ARM_JEP106, 3, 4, "ITM"},
    {0x00, 0x002, ARM_JEP106, 2, 4, "DWT"},      {0x00, 0x002, ARM_JEP106, 3, 4, "DWT"},
    {0x00, 0x003, ARM_JEP106, 2, 4, "FPB"},      {0x00, 0x000, ARM_JEP106, 0, 4, "SCS"},
    {0x00, 0x000, ARM_JEP106, 2, 4, "SCS"},      {0x00, 0x00C, ARM_JEP106, 0, 4, "SCS"},
    {0x00, 0x925, ARM_JEP106, 0, 4, "ETM"},      {0x00, 0x9A1, ARM_JEP106, 0, 4, "TPIU"},
    {0x00, 0x907, ARM_JEP106, 2, 4, "ETB"},      {0x11, 0x9A1, ARM_JEP106, 0, 4, "TPIU"},
    {0x11, 0x923, ARM_JEP106, 2, 4, "TPIU-Lite"}, {0x11, 0x923, ARM_JEP106, 3, 4, "TPIU-Lite"},
    {0x11, 0x912, ARM_JEP106, 3, 4, "TPIU"},     {0x11, 0x914, ARM_JEP106, 1, 4, "SWO"},
    {0x12, 0x908, ARM_JEP106, 1, 4, "CSTF"},     {0x13, 0x924, ARM_JEP106, 2, 4, "ETM-M3"},
    {0x13, 0x924, ARM_JEP106, 3, 4, "ETM-M3"},   {0x43, 0x914, ARM_JEP106, 1, 4, "ITM"},
    {0x00, 0x003, ARM_JEP106, 2, 4, "FPB"},      {0x00, 0x008, ARM_JEP106, 0, 4, "SCS"},
    {0x00, 0x00A, ARM_JEP106, 0, 4, "DWT"},      {0x00, 0x00B, ARM_JEP106, 0, 4, "FPB"},
    {0x00, 0x9A1, ARM_JEP106, 0, 4, "TPIU"},     {0x00, 0x001, ARM_JEP106, 3, 4, "ITM"},
    {0x04, 0x000, 0x0E, 0, 0, "MTBDWT"},         {0x13, 0x925, ARM_JEP106, 0, 4, "ETM"},
    {0x21, 0x907, ARM_JEP106, 3, 4, "ETB"},      {0x31, 0x932, ARM_JEP106, 0, 4, "MTB-M0+"},
    {0x31, 0x932, ARM_JEP106, 1, 4, "MTB-M0+"},
};

// Cannot equal a real revision, which is a four-bit value from 0 to 15.
constexpr int ANY_REVISION = -1;
struct arch_row_t {
    int revision;
    std::uint16_t archid;
    const char* name;
};
// Order matters because the first matching row wins: the three exact 0x4A13 rows must stay ahead
// of the ANY_REVISION one. Revision 1 gives "ETMv4.1", while revision 3 falls through to "ETM" and
// becomes "ETMr3".
const arch_row_t kArchs[] = {
    {ANY_REVISION, 0x2A03, "FPBv3"},     {0, 0x4A13, "ETMv4.0"},
    {1, 0x4A13, "ETMv4.1"},              {2, 0x4A13, "ETMv4.2"},
    {ANY_REVISION, 0x0A00, "RAS"},       {ANY_REVISION, 0x1A01, "ITMv2"},
    {ANY_REVISION, 0x1A02, "DWTv2"},     {ANY_REVISION, 0x1A03, "FPBv2"},
    {ANY_REVISION, 0x2A04, "ARMv8-M"},   {ANY_REVISION, 0x6A05, "ARMv8-R"},
    {ANY_REVISION, 0x0A10, "PCsampler"}, {ANY_REVISION, 0x4A13, "ETM"},
    {ANY_REVISION, 0x1A14, "CTIv2"},     {ANY_REVISION, 0x6A15, "ARMv8.0-A"},
    {ANY_REVISION, 0x7A15, "ARMv8.1-A"}, {ANY_REVISION, 0x8A15, "ARMv8.2-A"},
    {ANY_REVISION, 0x2A16, "PMU"},       {ANY_REVISION, 0x0A17, "Memv2"},
    {ANY_REVISION, 0x0A27, "JTAGv2"},    {ANY_REVISION, 0x0A31, "MTB"},
    {ANY_REVISION, 0x0A37, "PowerReq"},  {ANY_REVISION, 0x0A47, "UnknownAccessPortv2"},
    {ANY_REVISION, 0x0A50, "HSSTP"},     {ANY_REVISION, 0x0A63, "STM"},
    {ANY_REVISION, 0x0A75, "ELA"},       {ANY_REVISION, 0x0AF7, "ROM"},
};

// Indexed by the low four bits of the device type; values above 6 have no entry and must be caught
// before indexing.
const char* const kMajorNames[7] = {"Misc", "Trace Sink", "Trace Link", "Trace Source",
                                    "Debug Control", "Debug Logic", "Performance monitor"};
// Sub-type names by major; null where the type has no name.
const char* const kSubNames[7][7] = {
    {"Undefined", nullptr, nullptr, nullptr, "Validation component", nullptr, nullptr},
    {"Other", "TPIU", "ETB", "Basic trace router", nullptr, nullptr, nullptr},
    {"Other", "Trace funnel/router", "Filter", "FIFO large buffer", nullptr, nullptr, nullptr},
    {"Other", "Core", "DSP", "Data engine/coprocessor", "Bus", nullptr, "Software"},
    {"Other", "Trigger, e.g. ECT", "Debug authentication", "Power requestor", nullptr, nullptr, nullptr},
    {"Other", "Core", "DSP", "Data engine/coprocessor", "Bus", "Memory, e.g. BIST", nullptr},
    {"Other", "Core", "DSP", "Data engine/coprocessor", "Bus", "MMU", nullptr},
};

// The 11-bit architect field: JEP106 continuation count 4 in the upper four bits and identity code
// 0x3B in the lower seven, so 4 * 128 + 0x3B = 0x23B.
constexpr std::uint32_t ARM_ARCHITECT = 0x23B;
// Sizes in words for successive attempts at reading a table. The last must stay equal to
// ROM_ENTRIES_MAX, the length of the array being filled.
constexpr unsigned kEntryReads[] = {32, 64, 128, 256, 512, ROM_ENTRIES_MAX};

// A text built piece by piece in the caller's buffer, never past its end.
struct text_t {
    char* buf;
    std::size_t size;
    // Characters written so far, without the terminator; it stays at or below size - 1.
    std::size_t used = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // Size 0 is tested first because size - 1 would wrap around to a huge value.
        if (size == 0 || used >= size - 1) return;
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(buf + used, size - used, format, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it stored, hence the clamp. With size
        // 10, used 6 and a piece of 8 characters, used becomes 9 and later pieces are dropped.
        if (n > 0) used = std::min(size - 1, used + std::size_t(n));
    }
};

}  // namespace

// Each register contributes its low byte, cidr0 lowest. A valid component of class 1 gives
// 0xB105100D.
std::uint32_t rom_cid(const rom_ident_t& id) {
    return (id.cidr0 & 0xFF) | (id.cidr1 & 0xFF) << 8 | (id.cidr2 & 0xFF) << 16 | (id.cidr3 & 0xFF) << 24;
}

// Builds a 40-bit value. The bytes are widened before shifting, since a shift by 32 does not fit a
// 32-bit operand.
std::uint64_t rom_pid(const rom_ident_t& id) {
    return std::uint64_t(id.pidr0 & 0xFF) | std::uint64_t(id.pidr1 & 0xFF) << 8 |
           std::uint64_t(id.pidr2 & 0xFF) << 16 | std::uint64_t(id.pidr3 & 0xFF) << 24 |
           std::uint64_t(id.pidr4 & 0xFF) << 32;
}

// The upper half of cidr1 is left out of the comparison because it holds the component class,
// which varies between valid components.
bool rom_cid_valid(const rom_ident_t& id) {
    return (id.cidr0 & 0xFF) == 0x0D && (id.cidr1 & 0x0F) == 0 && (id.cidr2 & 0xFF) == 0x05 &&
           (id.cidr3 & 0xFF) == 0xB1;
}

int rom_component_class(const rom_ident_t& id) { return int((id.cidr1 >> 4) & 0xF); }

// Classes without a short name are written as a number, such as "Class 5". A null return means
// there was no buffer or the text did not fit.
const char* rom_class_name(char* buf, std::size_t size, const rom_ident_t& id) {
    const int cls = rom_component_class(id);
    const char* fixed = nullptr;
    switch (cls) {
        case 0: fixed = "Vfy"; break;
        case 1: fixed = "ROM"; break;
        case 9: fixed = "CSt"; break;
        case 11: fixed = "Tst"; break;
        case 14: fixed = "Gen"; break;
        case 15: fixed = "Sys"; break;
        default: break;
    }
    if (buf == nullptr || size == 0) return nullptr;
    const int n = fixed ? std::snprintf(buf, size, "%s", fixed) : std::snprintf(buf, size, "Class %d", cls);
    return n >= 0 && std::size_t(n) < size ? buf : nullptr;
}

// Two kinds of table exist: class 1, and class 9 whose architecture ID is 0x0AF7, the "ROM" row of
// kArchs.
bool rom_is_table(const rom_ident_t& id) {
    const int cls = rom_component_class(id);
    return cls == 1 || (cls == 9 && (id.devarch & 0xFFFF) == 0x0AF7);
}

// Splits the PID into part number (bits 0-11), designer (bits 12-18) and the JEP106 flag (bit 19).
// For 0x4000BB00C these are 0x00C, 0x3B and 1, which with device type 0 finds "SCS". The returned
// name is a string constant, so the caller need not keep or free anything.
const char* rom_component_name(std::uint64_t pid, std::uint32_t devtype) {
    const unsigned part = unsigned(pid & 0xFFF);
    const bool jep106 = (pid >> 19) & 1;
    const unsigned designer = unsigned((pid >> 12) & 0x7F);
    for (const name_row_t& r : kNames) {
        // Every row names a designer, so a PID without a JEP106 code matches none.
        if (r.devtype == (devtype & 0xFF) && r.part == part && jep106 && r.designer == designer) return r.name;
    }
    return nullptr;
}

const char* rom_arch_name(char* buf, std::size_t size, std::uint32_t devarch) {
    // Bit 20 says the register is present, and bits 21-31 name the architect. 0x47701A02 passes
    // both tests and goes on to find "DWTv2".
    if (!((devarch >> 20) & 1) || (devarch >> 21) != ARM_ARCHITECT) return nullptr;
    const unsigned archid = devarch & 0xFFFF;
    const int revision = int((devarch >> 16) & 0xF);
    for (const arch_row_t& r : kArchs) {
        if (r.archid != archid) continue;
        if (r.revision != ANY_REVISION && r.revision != revision) continue;
        if (buf == nullptr || size == 0) return nullptr;
        // A non-zero revision is appended only for rows that accept any revision: 0x47711A02 gives
        // "DWTv2r1". Rows with a fixed revision already have it in their name.
        const int n = (r.revision == ANY_REVISION && revision != 0)
                          ? std::snprintf(buf, size, "%sr%d", r.name, revision)
                          : std::snprintf(buf, size, "%s", r.name);
        return n >= 0 && std::size_t(n) < size ? buf : nullptr;
    }
    return nullptr;
}

// Class 9 gets a description built from the two halves of the device type: 0x13 is major 3, sub 1
// and reads "type 0x13 Trace Source - Core". Other classes get the bare number, except class 1
// with type 0, which has its own wording.
void rom_type_text(char* buf, std::size_t size, const rom_ident_t& id) {
    if (buf == nullptr || size == 0) return;
    const int cls = rom_component_class(id);
    const unsigned devtype = id.devtype & 0xFF;
    const unsigned major = devtype & 0xF, sub = (devtype >> 4) & 0xF;
    // Text is held to ROM_TYPE_TEXT even when the caller's buffer is larger.
    const std::size_t limit = size < ROM_TYPE_TEXT ? size : ROM_TYPE_TEXT;
    if (cls == 1 && devtype == 0) {
        std::snprintf(buf, limit, "type 0x%X %s", devtype, "(debug bus only)");
        return;
    }
    if (cls == 9) {
        char desc[96];
        // Both halves can reach 15 but the tables have seven rows and columns, so major and sub
        // are each checked before indexing.
        if (major <= 6) {
            const char* subname = sub < 7 ? kSubNames[major][sub] : nullptr;
            if (subname)
                std::snprintf(desc, sizeof desc, "%s - %s", kMajorNames[major], subname);
            else
                std::snprintf(desc, sizeof desc, "%s - sub %u", kMajorNames[major], sub);
        } else {
            std::snprintf(desc, sizeof desc, "maj %u - sub %u", major, sub);
        }
        // A description that does not fit is not left cut off: control falls through and the short
        // form overwrites it.
        const int n = std::snprintf(buf, limit, "type 0x%X %s", devtype, desc);
        if (n >= 0 && std::size_t(n) < limit) return;
    }
    std::snprintf(buf, limit, "(type 0x%X)", devtype);
}

// Starts a fresh walk, so a rom_walk_t can be used again after another call. all_read starts true
// and is only ever cleared during the walk.
void rom_walk_init(rom_walk_t* walk, rom_display_fn_t display, rom_end_fn_t end, rom_failure_fn_t failure,
                   rom_seen_fn_t seen) {
    walk->display = display;
    walk->end = end;
    walk->failure = failure;
    walk->seen = seen;
    walk->all_read = true;
    walk->visited_count = 0;
    std::memset(walk->visited, 0, sizeof walk->visited);
}

namespace {

// Records and reports a problem without stopping the walk: the caller returns and its parent table
// goes on with the next entry. id is null when the registers could not be read.
void fail(rom_walk_t* walk, int rom, std::uint32_t address, const rom_ident_t* id, rom_failure_t kind,
          const char* reason) {
    walk->all_read = false;
    if (walk->failure) walk->failure(walk, walk->visited_count, rom, address, id, kind, reason);
}

// Reads a ROM table's entry words, growing the read until an end marker shows; the count
// never passes the words actually read.
unsigned read_entries(rom_read_fn_t read, void* processor, std::uint32_t address, std::uint32_t* entries) {
    // Every pass reads again from the start of the table, with more words. If the first zero word
    // is at index 40, the 32-word pass finds none and the 64-word pass returns 40. Small tables
    // thus cost one short read.
    for (unsigned words : kEntryReads) {
        if (!read(processor, address, words, entries)) return 0;
        for (unsigned i = 0; i < words; ++i)
            if (entries[i] == 0) return i;
    }
    return ROM_ENTRIES_MAX;
}

}  // namespace

// Handles the component at address and, for a table, everything below it. The return value is
// all_read for the walk so far, so it may be false because of an earlier component rather than
// this one.
bool rom_device_show(rom_read_fn_t read, void* processor, int rom, std::uint32_t address,
                     std::uint64_t parent_pid, const rom_entry_ctx_t* entry, rom_walk_t* walk) {
    (void)parent_pid;
    // Stops loops and repeats: a component reached through a second table is passed to seen with
    // the index of its first visit, and is not read again.
    for (unsigned i = 0; i < walk->visited_count; ++i) {
        if (walk->visited[i] == address) {
            if (walk->seen) walk->seen(walk, rom, address, i);
            return walk->all_read;
        }
    }
    // A full visited list still lets an unreadable or invalid component be reported as
    // such; a valid one that cannot be recorded is neither shown nor descended into, which
    // bounds the walk on any target-supplied graph.
    const bool recorded = walk->visited_count < ROM_VISITED_MAX;
    // Recorded before anything is read, so a table that points back to itself or to a parent is
    // caught by the search above. Unreadable and invalid components take a place in the list as
    // well.
    if (recorded) walk->visited[walk->visited_count++] = address;

    rom_ident_t id;
    // Seventeen consecutive words are read straight over the structure, so the order and size of
    // rom_ident_t's fields must match the register layout.
    if (!read(processor, address + ROM_IDENT_OFFSET, 17, reinterpret_cast<std::uint32_t*>(&id))) {
        fail(walk, rom, address, nullptr, ROM_FAIL_READ, "couldn't read device/ROM content");
        return walk->all_read;
    }
    if (!rom_cid_valid(id)) {
        fail(walk, rom, address, &id, ROM_FAIL_INVALID_CID, "no valid device here");
        return walk->all_read;
    }
    if (!recorded) {
        static_assert(ROM_VISITED_MAX == 64, "the reason names the visited list's size");
        fail(walk, rom, address, &id, ROM_FAIL_VISITED_FULL, "too many components (at most 64), not walked");
        return walk->all_read;
    }
    char type[ROM_TYPE_TEXT];
    rom_type_text(type, sizeof type, id);
    // A false return from display skips the descent into this component; its siblings are still
    // walked and all_read is unchanged.
    if (walk->display && !walk->display(walk, rom, address, id, type, entry)) return walk->all_read;
    if (!rom_is_table(id)) return walk->all_read;

    static_assert(ROM_ENTRIES_MAX * 4 <= 4096, "entry area");
    // Each level of nesting has its own array on the stack, up to 4096 bytes. Depth is bounded
    // because a component must have a place in the visited list to get this far.
    std::uint32_t entries[ROM_ENTRIES_MAX];
    const unsigned count = read_entries(read, processor, address, entries);
    const int cls = rom_component_class(id);
    const std::uint64_t pid = rom_pid(id);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t e = entries[i];
        // Bit 0 marks an entry as present. An absent entry is skipped and does not end the table;
        // only a zero word does that.
        if (!(e & 1)) continue;
        // The power ID in bits 4-8 counts only when bit 2 is set: an entry ending in 0x037 gives
        // 3, one ending in 0x033 gives 0, meaning none.
        const rom_entry_ctx_t child{cls, i, (e & 4) ? (e >> 4) & 0x1F : 0u, !(e & 2)};
        // The offset is relative to the table and may be negative, relying on 32-bit wraparound:
        // table 0xE00FF000 with entry 0xFFF0F003 gives 0xE000E000. The count passed as rom is the
        // index the child will take if it is new and there is room.
        rom_device_show(read, processor, int(walk->visited_count), address + (e & 0xFFFFF000u), pid, &child, walk);
    }
    // Called for tables only, after all their children, so the count it receives includes
    // everything found below.
    if (walk->end) walk->end(walk, walk->visited_count, rom, address, cls, entries, count);
    return walk->all_read;
}

// Joins the pieces through text_t, so a short buffer yields a cut but terminated line. type_text
// is expected ready-made, as rom_type_text produces it.
void rom_component_text(char* buf, std::size_t size, const rom_ident_t& id, const char* type_text,
                        const rom_entry_ctx_t* entry, bool arch_replaces_name) {
    if (buf == nullptr || size == 0) return;
    buf[0] = 0;
    text_t text{buf, size};
    text.add("%sCID %08X PID %010llX", "", rom_cid(id), static_cast<unsigned long long>(rom_pid(id)));
    char cls[32];
    const char* cls_name = rom_class_name(cls, sizeof cls, id);
    text.add(" %s", cls_name ? cls_name : "class <fail>");
    bool arch_named = false;
    // The architecture part is written for class 9 only, and only when bit 20 marks the register
    // as present.
    if (rom_component_class(id) == 9 && ((id.devarch >> 20) & 1)) {
        const std::uint32_t architect = id.devarch >> 21;
        char arch[48];
        // The architecture table is ARM's: another architect's parts have no name.
        const char* name = rom_arch_name(arch, sizeof arch, id.devarch);
        if (name) {
            text.add(" ARM %s", name);
            arch_named = true;
        } else {
            if (architect == ARM_ARCHITECT)
                text.add(" ARCH ARM");
            else
                text.add(" ARCH %X", architect);
            // The upper four bits of the architecture ID are shown plus one: an unnamed ID 0x1ABC
            // at revision 0 reads ":ABCv2r0".
            text.add(":%03Xv%ur%u", id.devarch & 0xFFF, ((id.devarch >> 12) & 0xF) + 1, (id.devarch >> 16) & 0xF);
        }
    }
    // With arch_replaces_name set, the part name is dropped only if an architecture name was
    // really written; otherwise the table lookup still gets its chance.
    if (!(arch_named && arch_replaces_name))
        if (const char* known = rom_component_name(rom_pid(id), id.devtype)) text.add(" %s", known);
    text.add(" %s", type_text);
    // Zero stands for an entry without a valid power ID, and entry may be null when no table led
    // here.
    if (entry && entry->power_id != 0) text.add(" power 0x%X", entry->power_id);
}

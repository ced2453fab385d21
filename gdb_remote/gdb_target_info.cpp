// What GDB learns about the target: the target description (target.xml, chosen by CPU
// family and part number from seven fragments), the memory map, and the empty answers to
// qOffsets and qTStatus. Both documents are served in the window GDB asks for, so a long
// map or description never comes back larger than the reply GDB is prepared to take.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"
#include "processor/mem_regions.h"

namespace {

// One register line of a fragment. regnum 0 means "follows the previous register".
struct reg_row_t {
    const char* name;
    int bits;
    const char* type;   // null: no type attribute
    int regnum;
    const char* group;  // null: no group attribute
};

// Where a description goes: its text, and the width of every register number it declares
// (the p and P packets take each register in exactly that width).
struct desc_t {
    std::string* out;
    std::uint8_t* widths;  // GDB_DESC_REGNUMS entries, or null
    int next;              // the number the next register without a regnum takes
};

void put_regs(desc_t* d, const reg_row_t* rows, std::size_t n) {
    char line[160];
    for (std::size_t i = 0; i < n; ++i) {
        const reg_row_t& r = rows[i];
        int used = std::snprintf(line, sizeof line, "    <reg name=\"%s\" bitsize=\"%d\"", r.name, r.bits);
        if (r.type != nullptr) used += std::snprintf(line + used, sizeof line - used, " type=\"%s\"", r.type);
        if (r.regnum != 0) used += std::snprintf(line + used, sizeof line - used, " regnum=\"%d\"", r.regnum);
        if (r.group != nullptr) used += std::snprintf(line + used, sizeof line - used, " group=\"%s\"", r.group);
        std::snprintf(line + used, sizeof line - used, "/>\n");
        d->out->append(line);
        const int number = r.regnum != 0 ? r.regnum : d->next;
        if (d->widths != nullptr && number >= 0 && number < GDB_DESC_REGNUMS)
            d->widths[number] = static_cast<std::uint8_t>(r.bits / 8);
        d->next = number + 1;
    }
}

// r0-r12 uint32, sp data_ptr, lr and pc code_ptr. Every other register (msp and psp and
// their banked copies included) carries no type: GDB shows it as a plain integer.
const reg_row_t kGeneral[] = {
    {"r0", 32, "uint32", 0, nullptr},  {"r1", 32, "uint32", 0, nullptr},  {"r2", 32, "uint32", 0, nullptr},
    {"r3", 32, "uint32", 0, nullptr},  {"r4", 32, "uint32", 0, nullptr},  {"r5", 32, "uint32", 0, nullptr},
    {"r6", 32, "uint32", 0, nullptr},  {"r7", 32, "uint32", 0, nullptr},  {"r8", 32, "uint32", 0, nullptr},
    {"r9", 32, "uint32", 0, nullptr},  {"r10", 32, "uint32", 0, nullptr}, {"r11", 32, "uint32", 0, nullptr},
    {"r12", 32, "uint32", 0, nullptr}, {"sp", 32, "data_ptr", 0, nullptr}, {"lr", 32, "code_ptr", 0, nullptr},
    {"pc", 32, "code_ptr", 0, nullptr},
};

const reg_row_t kCoreStatus[] = {{"cpsr", 32, nullptr, 25, nullptr}};

const reg_row_t kMProfileHead[] = {
    {"xpsr", 32, nullptr, 25, nullptr},
    {"msp", 32, nullptr, 17, nullptr},
    {"psp", 32, nullptr, 18, nullptr},
};

const reg_row_t kBaselineSpecial[] = {
    {"control", 8, nullptr, 39, nullptr},
    {"primask", 8, nullptr, 36, nullptr},
    {"cycles", 32, nullptr, 40, "system"},
};

const reg_row_t kMainSpecial[] = {
    {"control", 8, nullptr, 39, nullptr},
    {"faultmask", 8, nullptr, 38, nullptr},
    {"basepri", 8, nullptr, 37, nullptr},
    {"primask", 8, nullptr, 36, nullptr},
    {"cycles", 32, nullptr, 40, "system"},
};

const reg_row_t kSecureSpecial[] = {
    {"cycles", 32, nullptr, 40, "system"},
    {"msp_ns", 32, nullptr, 26, nullptr},
    {"psp_ns", 32, nullptr, 27, nullptr},
    {"msplim_ns", 32, nullptr, 28, nullptr},
    {"psplim_ns", 32, nullptr, 29, nullptr},
    {"control_ns", 8, nullptr, 45, nullptr},
    {"faultmask_ns", 8, nullptr, 44, nullptr},
    {"basepri_ns", 8, nullptr, 43, nullptr},
    {"primask_ns", 8, nullptr, 42, nullptr},
    {"msp_s", 32, nullptr, 31, nullptr},
    {"psp_s", 32, nullptr, 32, nullptr},
    {"msplim_s", 32, nullptr, 33, nullptr},
    {"psplim_s", 32, nullptr, 34, nullptr},
    {"control_s", 8, nullptr, 49, nullptr},
    {"faultmask_s", 8, nullptr, 48, nullptr},
    {"basepri_s", 8, nullptr, 47, nullptr},
    {"primask_s", 8, nullptr, 46, nullptr},
};

const reg_row_t kMFpuTail[] = {
    {"fpscr", 32, nullptr, 82, "float"}, {"fpccr", 32, nullptr, 83, "float"}, {"fpcar", 32, nullptr, 84, "float"},
    {"fpdscr", 32, nullptr, 85, "float"}, {"mvfr0", 32, nullptr, 86, "float"}, {"mvfr1", 32, nullptr, 87, "float"},
};

const reg_row_t kVfp9Tail[] = {
    {"fpsid", 32, nullptr, 77, nullptr},
    {"fpscr", 32, nullptr, 0, "float"},
    {"fpexc", 32, nullptr, 0, "float"},
    {"fpinst", 32, "code_ptr", 0, "float"},
    {"fpinst2", 32, "code_ptr", 0, "float"},
};

// d0-d15 as 64-bit doubles at first, first + 2, ...
void put_doubles(desc_t* out, int first, const char* group) {
    for (int i = 0; i < 16; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "d%d", i);
        const reg_row_t row{name, 64, "ieee_double", first + 2 * i, group};
        put_regs(out, &row, 1);
    }
}

#define ROWS(a) a, sizeof(a) / sizeof((a)[0])

void open_feature(desc_t* d, const char* name) {
    d->out->append("  <feature name=\"").append(name).append("\">\n");
}
void close_feature(desc_t* d) { d->out->append("  </feature>\n"); }

void frag_core(desc_t* out) {
    open_feature(out, "org.gnu.gdb.arm.core");
    put_regs(out, ROWS(kGeneral));
    put_regs(out, ROWS(kCoreStatus));
    close_feature(out);
}

void frag_vfp9(desc_t* out) {
    open_feature(out, "org.gnu.gdb.arm.vfp");
    put_doubles(out, 45, nullptr);
    put_regs(out, ROWS(kVfp9Tail));
    close_feature(out);
}

void frag_m(desc_t* out, const reg_row_t* special, std::size_t n) {
    open_feature(out, "org.gnu.gdb.arm.m-profile");
    put_regs(out, ROWS(kGeneral));
    put_regs(out, ROWS(kMProfileHead));
    put_regs(out, special, n);
    close_feature(out);
}

void frag_m_fpu(desc_t* out) {
    open_feature(out, "org.gnu.gdb.arm.vfp");
    put_doubles(out, 50, "float");
    put_regs(out, ROWS(kMFpuTail));
    close_feature(out);
}

std::uint32_t part_number(const Chip_supp* chip) {
    return chip->cpuid > 0xFFF ? (chip->cpuid >> 4) & 0xFFF : chip->cpuid;
}

}  // namespace

namespace {

bool build_description(const Chip_supp* chip, std::string* text, std::uint8_t* widths) {
    text->clear();
    if (widths != nullptr) std::memset(widths, 0, GDB_DESC_REGNUMS);
    if (chip == nullptr) return false;
    const bool cortex_m = strcasecmp(chip->cpufamily, "Cortex-M") == 0;
    const bool arm9 = strcasecmp(chip->cpufamily, "ARM9") == 0;
    if (!cortex_m && !arm9) return false;
    desc_t d{text, widths, 0};
    desc_t* out = &d;
    text->append("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n");
    text->append("<target version=\"1.0\">\n");
    if (arm9) {
        text->append(" <architecture>armv5te</architecture>\n");
        frag_core(out);
        if (std::strcmp(chip->coprocessor, "VFP9") == 0) frag_vfp9(out);
    } else {
        switch (part_number(chip)) {
        case 0xC20:
        case 0xC60:
            frag_m(out, ROWS(kBaselineSpecial));
            break;
        case 0xD20:
        case 0xD21:
            frag_m(out, ROWS(kSecureSpecial));
            if (chip->has_fp) frag_m_fpu(out);
            break;
        case 0xC24:
        case 0xC27:
            frag_m(out, ROWS(kMainSpecial));
            if (chip->has_fp) frag_m_fpu(out);
            break;
        default:
            frag_m(out, ROWS(kMainSpecial));
            break;
        }
    }
    text->append("</target>");
    return true;
}

}  // namespace

bool gdb_target_xml(const Chip_supp* chip, std::string* out) { return build_description(chip, out, nullptr); }

bool gdb_register_widths(const Chip_supp* chip, std::uint8_t widths[GDB_DESC_REGNUMS]) {
    std::string text;
    return build_description(chip, &text, widths);
}

bool Gdb_sp_rem::ReplyWindow(const std::string& document, std::uint32_t offset, std::uint64_t length) {
    // Escaping may double every byte: a window never takes more than half the reply buffer.
    const std::uint64_t room = (REPLY_SIZE - 16) / 2;
    if (length > room) length = room;
    const std::uint64_t size = document.size();
    if (offset >= size) return ReplyAppend(5, 0, "l");
    std::uint64_t n = size - offset;
    const bool more = n > length;
    if (more) n = length;
    ReplyAppend(5, 0, more ? "m" : "l");
    return ReplyAppend(2, n, document.data() + offset);
}

bool Gdb_sp_rem::CmdTargetXml(char, int32_t a, uint64_t v, uint32_t, const uint8_t*) {
    std::string doc;
    if (!gdb_target_xml(processor, &doc)) return true;  // empty reply: GDB uses its default
    return ReplyWindow(doc, static_cast<std::uint32_t>(a), v);
}

bool Gdb_sp_rem::CmdOffsets(char, int32_t, uint64_t, uint32_t, const uint8_t*) { return true; }

bool Gdb_sp_rem::CmdTraceStatus(char, int32_t, uint64_t, uint32_t, const uint8_t*) { return true; }

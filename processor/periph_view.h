// The peripheral and register view: one record per peripheral instance of the part's
// register file, the flat register table built from it on first use, name look-up, value
// parsing, reads and writes with address coalescing and write-only shadows, and the printed
// form used by the register dump and the monitor commands.
#pragma once
#include <cstddef>
#include <cstdint>

#include "expat_xml/periph_records.h"
#include "expat_xml/xml_base.h"
#include "processor/mem_ap.h"

class Processor_registers;

extern const char PRC_ERR_PERIPH_BASE[];    // "Ep(11). Base pointer register name for peripheral is invalid."
extern const char PRC_ERR_PERIPH_PARENT[];  // "Ep(40). Internal: no parent for peripheral specification."
extern const char PRC_ERR_REG_NOT_FOUND[];  // "Register not found."

// One entry of the flat table: a register, or one of its fields.
struct periph_entry_t {
    int index;  // -1 ends the table
    const char* full_name;
    const char* short_name;
    const char* description;
    const reg_group_t* group;
    int kind;  // size code of the register (1, 2, 4), or 0 for a field
    std::uint8_t read_only, write_only, read_volatile;
    std::uint8_t is_field;
    const reg_def_t* reg;      // the register (of a field: its register)
    const reg_field_t* field;  // or null
    int reg_index;             // table index of the register (of a field: its register)
    std::uint32_t offset;      // group offset + register offset
};

struct periph_shadow_t {
    int index;  // table index of the register, -1 for a free pair
    std::uint32_t value;
};

struct periph_t {
    periph_t* next;
    char* name;
    char* group_name;
    char* description;
    std::uint32_t base;
    char* base_reg;  // register whose value is added to base, or null
    int base_index;  // resolved look-up of base_reg (-1 unresolved)
    int base_group;
    std::uint32_t base_value;  // cached, 0xFFFFFFFF until read
    bool base_invalid;
    char* condition;
    reg_group_t* groups;  // the instance's enabled groups
    bool own_groups;      // groups are copies owned here
    enum_def_t* enums;    // shared enumeration list (users counted on its head)
    char separator;
    periph_entry_t* table;  // built on first use, with the text buffer behind it
    int count;
    bool table_built;
    periph_shadow_t* shadows;
    int shadow_count, shadow_capacity;
    Processor_registers* processor;
};

void periph_init(periph_t* record, Processor_registers* processor);
// Fills record from one instance of def; the record takes the instance's group list.
void periph_from_instance(periph_t* record, const periph_def_t* def, periph_instance_t* inst, enum_def_t* enums);
// Frees what the record owns (not the record itself).
void periph_release(periph_t* record);
// Builds the table when not built yet; the entry count.
int periph_table(periph_t* record);

periph_t* periph_find(Processor_registers* processor, const char* name);
bool periph_eval(periph_t* record, const char* expression);
bool periph_regref_parse(periph_t* record, const char* expression);
errmsg_t periph_read(periph_t* record, int first, int last, std::uint32_t* values, bool force);
errmsg_t periph_write(periph_t* record, int first, int last, const std::uint32_t* values, int flags);
bool periph_print(periph_t* record, std::size_t size, char* buffer, int entry, int name_width, bool field_shift,
                  int columns, bool fields_under, bool fields_only, bool force);
errmsg_t periph_reg_access(Processor_registers* processor, const char* text, bool write, std::uint32_t* value,
                           const char* periph_name);
// The enumerator name of value in enumeration number, or "UNKNOWN(0x%X)".
void enum_value_name(const periph_t* record, std::uint32_t value, char* buffer, std::size_t size, std::uint32_t number);

// One block read of the memory-mapped registers of a range: count items of size bytes.
struct periph_block_t {
    std::uint32_t address;
    std::uint16_t count;
    std::uint8_t size;
};
// The block reads periph_read makes for first..last (entries taking shadows, coprocessor
// registers and fields sharing their register's address need none): returns the number of
// blocks written to out (at most max), or -1 when the plan has more.
int periph_read_plan(periph_t* record, int first, int last, std::uint32_t base, bool force, periph_block_t* out,
                     int max);

// The register view's hooks of the part loaders (part_view_hooks_t); ctx is the processor.
struct enum_def_t;
class XML_RegParse;
typedef void (*part_report_fn)(const char* text, int level);
bool periph_xml_load(void* ctx, const char* path, part_report_fn report, XML_RegParse* reader,
                     periph_instance_t* instances, char* msg, std::size_t msg_size);
bool periph_add(void* ctx, periph_def_t* def, periph_instance_t* inst, enum_def_t* enums, bool from_part);

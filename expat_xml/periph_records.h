// Records of the peripheral register tree and of peripheral instances. Instances are made
// by both the part-information and the register grammar, so the records live here, apart
// from either reader.
#pragma once
#include <cstdint>

struct reg_field_t {
    reg_field_t* next;
    char* id;
    char* description;
    uint8_t offset[2];  // low bit, high bit
    uint32_t format;    // display format; must stand directly before enum_ref
    uint32_t enum_ref;  // enumeration position (format 4)
    uint8_t makeRegister;
    char* enableFor;
};

struct reg_group_t;

struct reg_def_t {
    reg_def_t* next;
    char* id;
    char* description;
    uint32_t offset;
    uint32_t opcode[2];
    uint8_t size;
    uint8_t bitSize;
    uint8_t readOnly;
    uint8_t readVolatile;
    uint8_t writeOnly;
    uint32_t format;    // must stand directly before enum_ref
    uint32_t enum_ref;
    char* displayName;
    reg_field_t* fields;  // document order
    reg_group_t* group;   // owning group
    char* enableFor;
    char* affects;
    reg_field_t* last_field;
};

struct reg_group_t {
    reg_group_t* next;
    char* id;  // none for the group of registers placed directly in a peripheral
    char* description;
    uint32_t offset;
    uint32_t size;
    char* enable;
    uint32_t users;        // register-view records using it; 0 when read
    reg_def_t* registers;  // document order
    char* enableFor;
    reg_def_t* last_reg;
};

// Who frees an instance: the part description's record list, or the register reader
// (until the register view takes the instance off its definition).
enum : uint8_t { PERIPH_INST_FROM_FILE = 0, PERIPH_INST_FROM_PART = 1 };

struct periph_instance_t {
    periph_instance_t* next;  // the owner's list (part description), or none
    char* id;
    uint32_t base;
    char* location;
    char* enable;
    char* derived_from;
    // Link in the definition's instance list (set by LinkInstance).
    periph_instance_t* def_next;
    uint8_t owner;
    // The groups, registers and fields enabled for this instance. When nothing of the
    // definition is excluded this is the definition's own list (own_groups 0); otherwise
    // copied list nodes that share the definition's texts (own_groups 1), released with
    // reg_group_copies_free. The register view shows an instance through this list.
    uint8_t own_groups;
    reg_group_t* groups;
};

struct periph_def_t {
    periph_def_t* next;
    char* id;
    char* description;
    char* partOf;
    char* enable;
    uint32_t size;
    uint8_t stride;      // 1, 2 or 4
    uint8_t defRegSize;  // 1, 2 or 4
    uint8_t readRegSize;
    reg_group_t* groups;           // document order; the unnamed head group first
    periph_instance_t* instances;  // newest first, linked through def_next
    reg_group_t* last_group;
};

// Frees an instance, its texts and its own group copies.
void periph_instance_free(periph_instance_t* inst);
// Frees copied group, register and field nodes (not the shared texts).
void reg_group_copies_free(reg_group_t* groups);
// Frees a definition with its groups, registers, fields and texts (not its instances).
void periph_def_free(periph_def_t* def);

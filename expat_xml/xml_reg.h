// Reader of peripheral register files: peripheral definitions with their groups,
// registers, fields and enumerations, and the linking of peripheral instances (of the
// register file and of the part description) to their definitions.
//
// Default positions: a register without an offset attribute sits at the previous
// register's offset (in its group) plus the peripheral's stride, the first one at 0; a
// field without an offset attribute is one bit wide, at the bit above the previous field's
// high bit, the first one at bit 0.
//
// Instances never change the shared definition: each linked instance gets its own list of
// the groups, registers and fields enabled for its name suffix (periph_instance_t::groups).
#pragma once
#include <cstdint>

#include "expat_xml/periph_records.h"
#include "expat_xml/xml_base.h"

class XML_RegParse : public XML_BaseParse {
public:
    XML_RegParse();
    // As the base: the definitions stay for the register view (Reset releases them).
    ~XML_RegParse() override = default;
    // Releases the definitions, and the register file's own instances that the register
    // view has not taken off their definitions; the part description's instances are
    // released with its records.
    void Reset() override;
    bool InstallHandlers() override;

    // Attaches inst to the definition named by its derived_from: null, or a new error text
    // (free with free()).
    char* LinkInstance(periph_instance_t* inst);

    static void XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs);
    static void XEndElCB(void* user, const XML_Char* name);
    static void XCharDataCB(void* user, const XML_Char* data, int len);

    periph_def_t* peripherals;  // newest first
    uint32_t kind;
    periph_def_t* periph;
    reg_group_t* group;
    reg_def_t* reg;
    enum_def_t* enumeration;
    periph_instance_t* instance;
};

// True when the comma-separated enableFor list does not enable suffix. Items: "<v", ">v",
// "=v", "!=v" or "v", compared as text without regard to case.
bool enable_list_excludes(const char* list, const char* suffix);

// Reads a location text the way LinkInstance does: "APB+0x400" keeps "APB" and sets base
// 0x400; a text starting with a digit becomes the base and the location is released.
void periph_location_parse(periph_instance_t* inst);

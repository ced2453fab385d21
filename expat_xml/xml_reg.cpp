// Peripheral-register grammar and instance linking. The definition tree is shared by all
// instances of a peripheral; what an instance's name suffix disables is left out of that
// instance's own list, never cut from the definition.
#include "expat_xml/xml_reg.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Turns expat callbacks into a tree of peripheral definitions, groups, registers and fields, and
// hangs peripheral instances on the definitions they derive from. The start handler checks an
// element's parent, links a new record and lets DecodeAttrs fill it from a table; the end handler
// steps kind back to the enclosing element. An instance is held aside until its end tag, when
// LinkInstance searches the definitions read so far, so a definition has to come before its
// instances. InstallHandlers must run before parsing because it prepares the tables. Linked
// instances share the definition's groups or own shallow copies, and own_groups tells the freeing
// code which.
enum { K_SYSTEM = 1, K_ENUMERATION, K_ENUM, K_PERIPHERAL, K_INSTANCE, K_GROUP, K_REGISTER, K_FIELD };

// Indexed by the K_ values, so the order must follow the enum; CheckElement's result is used
// directly as a kind. Index 0 stands for no open element and has no name.
const char* const kNames[] = {nullptr,    "system",             "enumeration", "enum",
                              "peripheral", "peripheralInstance", "group",     "register",
                              "field",      nullptr};
// A kind as one bit of a parent mask. A register may sit in a peripheral (4) or a group (6), so
// its entry in kParents is 0x10 | 0x40 = 0x50. Bit 0 is the document level, which is why it is the
// parent of system.
constexpr uint32_t B(int k) { return 1u << k; }
const uint32_t kParents[] = {0,
                             B(0),                          // system
                             B(K_SYSTEM),                   // enumeration
                             B(K_ENUMERATION),              // enum
                             B(K_SYSTEM),                   // peripheral
                             B(K_SYSTEM),                   // peripheralInstance
                             B(K_PERIPHERAL),               // group
                             B(K_PERIPHERAL) | B(K_GROUP),  // register
                             B(K_REGISTER)};                // field

// Bit n stands for the value n, so 1, 2 and 4 give 0x02 | 0x04 | 0x10 = 0x16.
constexpr uint32_t kSizes124 = B(1) | B(2) | B(4);

// Records are filled through byte offsets, so the type given here must be the type of the record
// passed to DecodeAttrs with that table. The shorthand macros also use the member name as the XML
// attribute name: renaming a member changes which attribute is read.
#define OFF(rec, m) static_cast<uint32_t>(offsetof(rec, m))
#define STR(rec, m) {#m, 0, OFF(rec, m), ATTR_STRING, 0, 0, 0}
#define REQ(rec, m) {#m, 0, OFF(rec, m), ATTR_STRING, 1, 0, 0}
#define U32(rec, m) {#m, 0, OFF(rec, m), ATTR_U32, 0, 0, 0}
#define BOOL(rec, m) {#m, 0, OFF(rec, m), ATTR_BOOL, 0, 0, 0}
#define END {nullptr, 0, 0, 0, 0, 0, 0}

// The attribute tables are not const because InstallHandlers passes them to HashAttrTable. They
// are shared by all parser objects.
attr_desc_t kPeriphTable[] = {
    REQ(periph_def_t, id), STR(periph_def_t, description), STR(periph_def_t, partOf),
    STR(periph_def_t, enable), U32(periph_def_t, size),
    {"stride", 0, OFF(periph_def_t, stride), ATTR_U8, kSizes124, 4, 0},
    {"defRegSize", 0, OFF(periph_def_t, defRegSize), ATTR_U8, kSizes124, 4, 0},
    BOOL(periph_def_t, readRegSize), END};

attr_desc_t kGroupTable[] = {REQ(reg_group_t, id),      STR(reg_group_t, description),
                             U32(reg_group_t, offset),  U32(reg_group_t, size),
                             STR(reg_group_t, enable),  STR(reg_group_t, enableFor),
                             END};

// The enum attribute is written out by hand here and in the field table: enum is a C++ keyword, so
// the member is called enum_ref and the macros cannot produce the name.
attr_desc_t kRegTable[] = {
    REQ(reg_def_t, id), STR(reg_def_t, description), U32(reg_def_t, offset),
    {"opcode", 0, OFF(reg_def_t, opcode), ATTR_U32_LIST, 0, 0, 2},
    {"size", 0, OFF(reg_def_t, size), ATTR_U8, 0, 0, 0},
    {"bitSize", 0, OFF(reg_def_t, bitSize), ATTR_U8, 0xFFFFFFFFu, 0, 0},
    BOOL(reg_def_t, readOnly), BOOL(reg_def_t, readVolatile), BOOL(reg_def_t, writeOnly),
    {"format", 0, OFF(reg_def_t, format), ATTR_FORMAT, 0, 0, 0},
    {"enum", 0, OFF(reg_def_t, enum_ref), ATTR_ENUM_REF, 0, 0, 0},
    STR(reg_def_t, displayName), STR(reg_def_t, enableFor), STR(reg_def_t, affects), END};

attr_desc_t kFieldTable[] = {
    REQ(reg_field_t, id), STR(reg_field_t, description),
    {"offset", 0, OFF(reg_field_t, offset), ATTR_BITS, 0, 0, 0},
    {"format", 0, OFF(reg_field_t, format), ATTR_FORMAT, 0, 0, 0},
    {"enum", 0, OFF(reg_field_t, enum_ref), ATTR_ENUM_REF, 0, 0, 0},
    BOOL(reg_field_t, makeRegister), STR(reg_field_t, enableFor), END};

attr_desc_t kEnumerationTable[] = {{"id", 0, OFF(enum_def_t, id), ATTR_CHARS, 0, 128, 0}, END};

attr_desc_t kEnumTable[] = {{"name", 0, OFF(enum_entry_t, name), ATTR_CHARS, 0, 128, 0},
                            U32(enum_entry_t, value), BOOL(enum_entry_t, display),
                            {"description", 0, OFF(enum_entry_t, description), ATTR_CHARS, 0, 1024, 0},
                            END};

attr_desc_t kInstanceTable[] = {REQ(periph_instance_t, derived_from), REQ(periph_instance_t, id),
                                STR(periph_instance_t, location), U32(periph_instance_t, base),
                                STR(periph_instance_t, enable), END};

#undef OFF
#undef STR
#undef REQ
#undef U32
#undef BOOL
#undef END

// In these pairs the inactive word comes first, at index 0, and the active one at index 1.
const char* const kDisEna[] = {"disabled", "enabled"};
const char* const kFalseTrue[] = {"false", "true"};
const char* const kOffOn[] = {"off", "on"};

// Expat passes names and values alternately, ended by a null. This lookup is needed because a
// decoded offset of 0 looks the same as a zeroed record whose attribute was absent.
bool has_attr(const char** attrs, const char* name) {
    for (int i = 0; attrs != nullptr && attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
        if (strcasecmp(attrs[i], name) == 0) return true;
    return false;
}

// For a definition's own fields, whose texts are released with them. The enumeration behind
// enum_ref is left alone, since it was handed to the base with AppendEnum. Copies made by
// copy_enabled must not come here: their texts belong to the definition.
void free_field(reg_field_t* f) {
    std::free(f->id), std::free(f->description), std::free(f->enableFor), std::free(f);
}

// Takes each field off the list before freeing it, so the next link is read while the field still
// exists.
void free_reg(reg_def_t* r) {
    while (reg_field_t* f = r->fields) {
        r->fields = f->next;
        free_field(f);
    }
    std::free(r->id), std::free(r->description), std::free(r->displayName);
    std::free(r->enableFor), std::free(r->affects), std::free(r);
}

void free_group(reg_group_t* g) {
    while (reg_def_t* r = g->registers) {
        g->registers = r->next;
        free_reg(r);
    }
    std::free(g->id), std::free(g->description), std::free(g->enable), std::free(g->enableFor);
    std::free(g);
}

// Adds binary to the bases strtoul detects by itself: "0b101" gives 5, "0x400" gives 1024 and,
// because of the leading zero, "010" gives 8. Reading stops at the first character that does not
// fit the base.
unsigned long read_number(const char* s) {
    if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) return std::strtoul(s + 2, nullptr, 2);
    return std::strtoul(s, nullptr, 0);
}

// A missing list or suffix means no restriction here, the opposite of enable_list_excludes, which
// answers true for a null argument. The null tests must therefore come first.
bool excluded(const char* list, const char* suffix) {
    return list != nullptr && suffix != nullptr && enable_list_excludes(list, suffix);
}

// True when the suffix excludes anything of the definition.
bool any_excluded(const periph_def_t* def, const char* suffix) {
    // Stops at the first exclusion found. LinkInstance uses the answer to avoid copying when the
    // whole definition applies.
    for (const reg_group_t* g = def->groups; g != nullptr; g = g->next) {
        if (excluded(g->enableFor, suffix)) return true;
        for (const reg_def_t* r = g->registers; r != nullptr; r = r->next) {
            if (excluded(r->enableFor, suffix)) return true;
            for (const reg_field_t* f = r->fields; f != nullptr; f = f->next)
                if (excluded(f->enableFor, suffix)) return true;
        }
    }
    return false;
}

// Copies of the enabled groups, registers and fields; the texts stay the definition's.
reg_group_t* copy_enabled(const periph_def_t* def, const char* suffix) {
    reg_group_t* head = nullptr;
    // Each tail pointer addresses the link to be written next, so the copies keep the definition's
    // order and the first node needs no special case.
    reg_group_t** gtail = &head;
    for (const reg_group_t* g = def->groups; g != nullptr; g = g->next) {
        // Leaving out a group also leaves out its registers and fields, whatever their own lists
        // say.
        if (excluded(g->enableFor, suffix)) continue;
        auto* gc = static_cast<reg_group_t*>(std::malloc(sizeof(reg_group_t)));
        if (gc == nullptr) break;
        *gc = *g;
        // The struct copy brought the definition's link along; it is cleared before the node is
        // linked so that the new list is properly ended at any moment.
        gc->next = nullptr;
        // These still point at the definition's registers after the struct copy. If they stayed,
        // an instance would see excluded registers and reg_group_copies_free would free the
        // definition's nodes.
        gc->registers = gc->last_reg = nullptr;
        // The copied count belongs to the definition's group, so the copy starts from zero.
        gc->users = 0;
        *gtail = gc;
        gtail = &gc->next;
        reg_def_t** rtail = &gc->registers;
        for (const reg_def_t* r = g->registers; r != nullptr; r = r->next) {
            if (excluded(r->enableFor, suffix)) continue;
            auto* rc = static_cast<reg_def_t*>(std::malloc(sizeof(reg_def_t)));
            if (rc == nullptr) break;
            *rc = *r;
            rc->next = nullptr;
            // The back pointer must lead to the copied group; otherwise going from a register to
            // its group would leave the instance's list for the shared definition.
            rc->group = gc;
            rc->fields = rc->last_field = nullptr;
            *rtail = rc;
            rtail = &rc->next;
            gc->last_reg = rc;
            reg_field_t** ftail = &rc->fields;
            for (const reg_field_t* f = r->fields; f != nullptr; f = f->next) {
                if (excluded(f->enableFor, suffix)) continue;
                auto* fc = static_cast<reg_field_t*>(std::malloc(sizeof(reg_field_t)));
                if (fc == nullptr) break;
                *fc = *f;
                fc->next = nullptr;
                *ftail = fc;
                ftail = &fc->next;
                // Kept in step with the list, like last_reg above, so that it names a copied node
                // and not one of the definition's.
                rc->last_field = fc;
            }
        }
    }
    return head;
}

}  // namespace

// Frees the nodes alone. Their id, description and other texts are shared with the definition, and
// free_group would release them a second time.
void reg_group_copies_free(reg_group_t* groups) {
    while (reg_group_t* g = groups) {
        groups = g->next;
        while (reg_def_t* r = g->registers) {
            g->registers = r->next;
            while (reg_field_t* f = r->fields) {
                r->fields = f->next;
                std::free(f);
            }
            std::free(r);
        }
        std::free(g);
    }
}

// Accepts null. Groups are released only when the instance owns copies, since a shared list
// belongs to the definition. The instance is not taken off its definition's list, so a caller must
// unlink it first, as Reset does.
void periph_instance_free(periph_instance_t* inst) {
    if (inst == nullptr) return;
    if (inst->own_groups) reg_group_copies_free(inst->groups);
    std::free(inst->id), std::free(inst->location), std::free(inst->enable);
    std::free(inst->derived_from), std::free(inst);
}

// Accepts null. Attached instances are not touched: their groups may point into this definition,
// so Reset detaches them before calling this.
void periph_def_free(periph_def_t* def) {
    if (def == nullptr) return;
    while (reg_group_t* g = def->groups) {
        def->groups = g->next;
        free_group(g);
    }
    std::free(def->id), std::free(def->description), std::free(def->partOf);
    std::free(def->enable), std::free(def);
}

// Items are alternatives, and one match enables the suffix. With the list "<3, =7", suffix "2"
// matches the first item and is enabled, while "5" matches neither and is excluded. A list without
// items excludes every suffix.
bool enable_list_excludes(const char* list, const char* suffix) {
    if (list == nullptr || suffix == nullptr) return true;
    const char* p = list;
    while (*p != 0) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        if (*p == 0) break;
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        std::string item(p, static_cast<std::size_t>(end - p));
        // Leaves p on the comma or the terminator; the separator loop at the top of the next round
        // steps over the comma.
        p = end;
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        int op = 0;  // 0 equal, 1 less, 2 greater, 3 not equal
        std::size_t skip = 0;
        if (item.compare(0, 2, "!=") == 0)
            op = 3, skip = 2;
        else if (!item.empty() && item[0] == '<')
            op = 1, skip = 1;
        else if (!item.empty() && item[0] == '>')
            op = 2, skip = 1;
        else if (!item.empty() && item[0] == '=')
            op = 0, skip = 1;
        while (skip < item.size() && (item[skip] == ' ' || item[skip] == '\t')) skip++;
        // The sign tells where the suffix stands relative to the item, so "<v" matches a suffix
        // sorting before v. Numbers are compared as text too: suffix "10" does not match ">9",
        // because '1' sorts before '9'.
        int c = strcasecmp(suffix, item.c_str() + skip);
        bool enables = (op == 0 && c == 0) || (op == 1 && c < 0) || (op == 2 && c > 0) ||
                       (op == 3 && c != 0);
        // One matching item is enough, so "!=a, !=b" enables suffix "a" as well, through its
        // second item.
        if (enables) return false;
    }
    return true;
}

void periph_location_parse(periph_instance_t* inst) {
    char* loc = inst->location;
    // Without a location the base keeps the value decoded from its own attribute.
    if (loc == nullptr) return;
    if (std::isdigit(static_cast<unsigned char>(loc[0]))) {
        inst->base = static_cast<uint32_t>(read_number(loc));
        std::free(loc);
        // Cleared after the free so that the instance's release does not free it again, and a
        // repeated call returns at once.
        inst->location = nullptr;
        return;
    }
    if (char* plus = std::strchr(loc, '+')) {
        // The offset is read before the plus sign is overwritten. Cutting in place keeps the
        // original allocation, so the location is still freed normally.
        inst->base = static_cast<uint32_t>(read_number(plus + 1));
        *plus = 0;
    }
}

// The members start in the state Reset leaves them in, with kind 0 meaning that no element is
// open.
XML_RegParse::XML_RegParse()
    : peripherals(nullptr),
      kind(0),
      periph(nullptr),
      group(nullptr),
      reg(nullptr),
      enumeration(nullptr),
      instance(nullptr) {}

void XML_RegParse::Reset() {
    XML_BaseParse::Reset();
    periph = nullptr;
    group = nullptr;
    reg = nullptr;
    enumeration = nullptr;
    kind = 0;
    // An instance whose element did not complete was never linked.
    periph_instance_free(instance);
    instance = nullptr;
    while (periph_def_t* d = peripherals) {
        peripherals = d->next;
        // Instances are detached before the definition goes, because their groups, or the texts of
        // their copies, live in it. Those from the register file are freed; others stay with their
        // owner and lose just their groups.
        while (periph_instance_t* i = d->instances) {
            d->instances = i->def_next;
            i->def_next = nullptr;
            if (i->owner == PERIPH_INST_FROM_FILE) {
                periph_instance_free(i);
            } else if (i->own_groups) {
                reg_group_copies_free(i->groups);
                i->groups = nullptr;
                i->own_groups = 0;
            } else {
                // A shared list is about to be freed with the definition, so only the pointer is
                // dropped.
                i->groups = nullptr;
            }
        }
        periph_def_free(d);
    }
}

// Run before each parse: it prepares the tables, registers the callbacks and returns to the
// document level, where system is the one element allowed. The result is false as soon as a
// built-in enumeration cannot be added.
bool XML_RegParse::InstallHandlers() {
    for (attr_desc_t* t : {kPeriphTable, kGroupTable, kRegTable, kFieldTable, kEnumerationTable,
                           kEnumTable, kInstanceTable})
        HashAttrTable(t);
    SetHandlers(XStartElCB, XEndElCB, XCharDataCB);
    kind = 0;
    return AddBuiltinEnum("disEna", kDisEna, 2) && AddBuiltinEnum("falseTrue", kFalseTrue, 2) &&
           AddBuiltinEnum("offOn", kOffOn, 2);
}

// The definition is looked up before anything changes, so after an unknown name the instance is
// still whole and still the caller's. Definitions are stored newest first, so when two share an
// id, the one read later is used.
char* XML_RegParse::LinkInstance(periph_instance_t* inst) {
    const char* from = inst->derived_from != nullptr ? inst->derived_from : "";
    periph_def_t* def = peripherals;
    while (def != nullptr && (def->id == nullptr || strcasecmp(def->id, from) != 0)) def = def->next;
    if (def == nullptr) {
        char* msg = static_cast<char*>(std::malloc(256));
        if (msg != nullptr)
            std::snprintf(msg, 256,
                          "PeripheralInstance %s is derived from Peripheral '%s' which is not defined.",
                          inst->id != nullptr ? inst->id : "", from);
        return msg;
    }
    // Released only after the lookup, because both the search and the error text read it through
    // from.
    std::free(inst->derived_from);
    inst->derived_from = nullptr;
    inst->def_next = def->instances;
    def->instances = inst;
    periph_location_parse(inst);

    const char* suffix = nullptr;
    // The suffix starts after the first underscore: "A_B_2" gives "B_2". An id without one has no
    // suffix and gets the complete definition.
    char* us = inst->id != nullptr ? std::strchr(inst->id, '_') : nullptr;
    if (us != nullptr) suffix = us + 1;
    // Copies left from an earlier link would be lost when groups is overwritten below.
    if (inst->own_groups) reg_group_copies_free(inst->groups);
    if (suffix != nullptr && any_excluded(def, suffix)) {
        inst->groups = copy_enabled(def, suffix);
        inst->own_groups = 1;
    } else {
        inst->groups = def->groups;
        inst->own_groups = 0;
    }
    if (us != nullptr) {
        // A numeric suffix is part of the name and stays, while any other was just a variant
        // selector and is cut: "UART_2" is kept and "TIMER_lp" becomes "TIMER". An empty suffix
        // counts as not numeric, so "ADC_" becomes "ADC".
        bool decimal = *suffix != 0;
        for (const char* c = suffix; *c != 0; c++)
            if (!std::isdigit(static_cast<unsigned char>(*c))) decimal = false;
        if (!decimal) *us = 0;
    }
    return nullptr;
}

void XML_RegParse::XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XML_RegParse*>(user);
    if (self->error_set) return;
    int k = self->CheckElement(name, kNames, static_cast<int>(self->kind), kParents);
    if (k < 0) return;
    self->kind = static_cast<uint32_t>(k);
    switch (k) {
    case K_ENUMERATION: {
        enum_def_t* e = enum_def_new(nullptr, 32);
        if (e == nullptr) {
            self->SetError("Out of memory when building enumeration.", nullptr);
            return;
        }
        // Linked before its attributes are decoded, so that an error during decoding leaves it
        // reachable from the list.
        self->AppendEnum(e);
        self->enumeration = e;
        // Text collected for an earlier enumeration must not run into this one.
        self->ClearText();
        self->DecodeAttrs(kEnumerationTable, e, attrs);
        break;
    }
    case K_ENUM: {
        enum_entry_t* e = self->enumeration != nullptr ? enum_def_add(self->enumeration) : nullptr;
        if (e == nullptr) {
            self->SetError("Out of memory when building enumeration.", nullptr);
            return;
        }
        self->DecodeAttrs(kEnumTable, e, attrs);
        break;
    }
    case K_PERIPHERAL: {
        auto* d = static_cast<periph_def_t*>(std::calloc(1, sizeof(periph_def_t)));
        if (d == nullptr) return;
        // Inserting at the head gives the newest-first order that decides which of two equal ids
        // LinkInstance finds.
        d->next = self->peripherals;
        self->peripherals = d;
        self->periph = d;
        self->group = nullptr;
        self->DecodeAttrs(kPeriphTable, d, attrs);
        break;
    }
    case K_INSTANCE: {
        // Does nothing after a successful link, which clears the member; it keeps an unfinished
        // instance from being lost.
        periph_instance_free(self->instance);
        auto* i = static_cast<periph_instance_t*>(std::calloc(1, sizeof(periph_instance_t)));
        self->instance = i;
        if (i == nullptr) return;
        // Tells Reset that this record is the register file's own and must be freed with its
        // definition.
        i->owner = PERIPH_INST_FROM_FILE;
        self->DecodeAttrs(kInstanceTable, i, attrs);
        break;
    }
    case K_GROUP: {
        periph_def_t* d = self->periph;
        auto* g = static_cast<reg_group_t*>(std::calloc(1, sizeof(reg_group_t)));
        if (d == nullptr || g == nullptr) {
            std::free(g);
            return;
        }
        // Groups are appended, which keeps them in document order.
        if (d->last_group != nullptr)
            d->last_group->next = g;
        else
            d->groups = g;
        d->last_group = g;
        self->group = g;
        self->DecodeAttrs(kGroupTable, g, attrs);
        break;
    }
    case K_REGISTER: {
        periph_def_t* d = self->periph;
        if (d == nullptr) return;
        if (self->group == nullptr) {
            // Registers directly in the peripheral share one unnamed group at the head.
            reg_group_t* g = d->groups;
            // A missing id marks the unnamed group. Direct registers that follow a named group
            // find it again at the head, so they continue its offsets.
            if (g == nullptr || g->id != nullptr) {
                g = static_cast<reg_group_t*>(std::calloc(1, sizeof(reg_group_t)));
                if (g == nullptr) return;
                g->next = d->groups;
                d->groups = g;
                // Inserting at the head moves the tail only when the list was empty; otherwise
                // last_group must stay on the last named group.
                if (d->last_group == nullptr) d->last_group = g;
            }
            self->group = g;
        }
        reg_group_t* g = self->group;
        auto* r = static_cast<reg_def_t*>(std::calloc(1, sizeof(reg_def_t)));
        if (r == nullptr) return;
        reg_def_t* prev = g->last_reg;
        if (prev != nullptr)
            prev->next = r;
        else
            g->registers = r;
        g->last_reg = r;
        r->group = g;
        // Set before decoding so that a size attribute can replace the peripheral's default.
        r->size = d->defRegSize;
        self->reg = r;
        self->DecodeAttrs(kRegTable, r, attrs);
        // The attribute's presence is tested, not its value, because offset="0" is a valid
        // position. With a stride of 4 and the previous register at 0x10, a register without the
        // attribute lands at 0x14.
        if (!has_attr(attrs, "offset")) r->offset = prev != nullptr ? prev->offset + d->stride : 0;
        break;
    }
    case K_FIELD: {
        reg_def_t* r = self->reg;
        if (r == nullptr) return;
        auto* f = static_cast<reg_field_t*>(std::calloc(1, sizeof(reg_field_t)));
        if (f == nullptr) return;
        reg_field_t* prev = r->last_field;
        if (prev != nullptr)
            prev->next = f;
        else
            r->fields = f;
        r->last_field = f;
        self->DecodeAttrs(kFieldTable, f, attrs);
        if (!has_attr(attrs, "offset")) {
            // After a field covering bits 4 to 7, offset[1] is 7, so this field gets bit 8 for
            // both ends.
            uint8_t bit = prev != nullptr ? static_cast<uint8_t>(prev->offset[1] + 1) : 0;
            f->offset[0] = f->offset[1] = bit;
        }
        break;
    }
    default: break;
    }
}

void XML_RegParse::XEndElCB(void* user, const XML_Char* name) {
    auto* self = static_cast<XML_RegParse*>(user);
    if (self->error_set) return;
    // No parent table is passed: at an end tag just the kind belonging to the name is needed.
    int k = self->CheckElement(name, kNames, static_cast<int>(self->kind), nullptr);
    if (k < 0) return;
    switch (k) {
    case K_SYSTEM: self->kind = K_SYSTEM; break;
    case K_ENUMERATION: self->kind = K_SYSTEM; break;
    case K_ENUM: self->kind = K_ENUMERATION; break;
    case K_PERIPHERAL:
        self->kind = K_SYSTEM;
        self->periph = nullptr;
        self->group = nullptr;
        break;
    case K_INSTANCE: {
        periph_instance_t* inst = self->instance;
        if (inst == nullptr) {
            self->kind = K_SYSTEM;
            break;
        }
        char* err = self->LinkInstance(inst);
        if (err != nullptr) {
            self->SetError("%s", err);  // the argument is copied
            std::free(err);
            return;  // the kind stays
        }
        // The definition's list holds the instance now. Keeping the pointer would make Reset free
        // it twice.
        self->instance = nullptr;
        self->kind = K_SYSTEM;
        break;
    }
    case K_GROUP:
        self->kind = K_PERIPHERAL;
        self->group = nullptr;
        break;
    case K_REGISTER:
        // The unnamed group has no element of its own, so after one of its registers the enclosing
        // element is the peripheral. The group member stays set for the next direct register.
        self->kind = self->group != nullptr && self->group->id != nullptr ? K_GROUP : K_PERIPHERAL;
        self->reg = nullptr;
        break;
    case K_FIELD: self->kind = K_REGISTER; break;
    default: break;
    }
}

void XML_RegParse::XCharDataCB(void* user, const XML_Char* data, int len) {
    auto* self = static_cast<XML_RegParse*>(user);
    if (self->error_set || len <= 0) return;
    int i = 0;
    while (i < len && std::isspace(static_cast<unsigned char>(data[i]))) i++;
    // Whitespace used for indentation is accepted inside any element.
    if (i == len) return;
    // Inside an enum child the kind is K_ENUM, so text there is an error too.
    if (self->kind != K_ENUMERATION) {
        self->SetError("Invalid text enclosed within element.", nullptr);
        return;
    }
    // Expat may deliver one text in several pieces and does not end them with a null, so the
    // length is passed and pieces are collected. Leading whitespace is dropped from each piece.
    if (!self->AppendText(data + i, static_cast<std::size_t>(len - i)))
        self->SetError("Out of memory when building enumeration.", nullptr);
}

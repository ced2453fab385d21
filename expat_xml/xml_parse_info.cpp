// Part-information grammar: selection of the vendor's infoList and the wanted info, the
// descriptor tables of every element, and the release of the collected part records.
#include "expat_xml/xml_parse_info.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Reads the part-information document into part_info_t records, each owning lists of memories,
// memory instances, flash regions and peripheral instances. XStartElCB checks nesting, pushes the
// element's kind on a stack and passes the attributes to a descriptor table; XEndElCB pops the
// stack. Two filters narrow the input: selected follows the vendor of the enclosing infoList, and
// skip suppresses a whole subtree. For vendor, name and family the start callback leaves a
// descriptor in pending, which XCharDataCB uses to store the text. InstallHandlers must run before
// each document, as it resets this shared state.
enum {
    K_INFOLIST = 1, K_INFO, K_CHIP, K_VENDOR, K_NAME, K_FAMILY, K_RESET, K_CLOCK, K_MEMORY,
    K_MEMINSTANCE, K_PROGFLASH, K_PERIPHINSTANCE, K_LINK, K_PROCESSOR
};

// The position in this array is the kind number, so the order must match the enumeration above and
// the rows of kParents.
const char* const kNames[] = {nullptr,        "infoList",   "info",       "chip",
                              "vendor",       "name",       "family",     "reset",
                              "clock",        "memory",     "memoryInstance", "prog_flash",
                              "PeripheralInstance", "link", "processor",  nullptr};

// One bit per parent kind in a 32-bit mask, so kinds must stay below 32. B(0) stands for the
// document level.
constexpr uint32_t B(int k) { return 1u << k; }
// Row k lists the parents allowed for kind k. For name that is chip (3) or processor (14), giving
// 0x8 | 0x4000 = 0x4008. The unlabelled run of six rows covers reset through PeripheralInstance,
// kinds 7 to 12.
const uint32_t kParents[] = {
    0,
    B(0),                          // infoList: document
    B(K_INFOLIST),                 // info
    B(K_INFO),                     // chip
    B(K_CHIP),                     // vendor
    B(K_CHIP) | B(K_PROCESSOR),    // name
    B(K_CHIP) | B(K_PROCESSOR),    // family
    B(K_CHIP), B(K_CHIP), B(K_CHIP), B(K_CHIP), B(K_CHIP), B(K_CHIP),
    B(K_INFO),                     // link
    B(K_INFO),                     // processor
};

#define OFF(rec, m) static_cast<uint32_t>(offsetof(rec, m))
// The attribute name is the member's own spelling, so renaming a member changes the accepted file
// format. Attributes that differ from their member are written out as full rows.
#define STR(rec, m) {#m, 0, OFF(rec, m), ATTR_STRING, 0, 0, 0}
#define U32(rec, m) {#m, 0, OFF(rec, m), ATTR_U32, 0, 0, 0}
#define BOOL(rec, m) {#m, 0, OFF(rec, m), ATTR_BOOL, 0, 0, 0}
#define END {nullptr, 0, 0, 0, 0, 0, 0}

// The final 4 in the match_ID row is the number of u32 slots the member must provide.
attr_desc_t kInfoTable[] = {
    STR(part_info_t, name), STR(part_info_t, chip), STR(part_info_t, proc),
    {"match_ID", 0, OFF(part_info_t, match_ID), ATTR_U32_LIST, 0, 0, 4},
    STR(part_info_t, stub), {"package", 0, 0, ATTR_IGNORE, 0, 0, 0},
    STR(part_info_t, flash_driver), STR(part_info_t, connectscript),
    STR(part_info_t, resetscript), END};

// Decoded into the same part record as kInfoTable, so href needs a member of its own there.
attr_desc_t kLinkTable[] = {{"href", 0, OFF(part_info_t, link_href), ATTR_STRING, 0, 0, 0},
                            {"type", 0, 0, ATTR_IGNORE, 0, 0, 0},
                            {"show", 0, 0, ATTR_IGNORE, 0, 0, 0},
                            END};

// Built-in enumeration positions.
constexpr uint32_t kMemtypeEnum = 0, kResetEnum = 1;

// Shared by the name, reset and clock elements, and searched by chip_desc to find where element
// text goes. The name attribute is stored in chip_name, because the record's name member holds the
// name of the info element.
attr_desc_t kChipTable[] = {
    STR(part_info_t, vendor),
    {"name", 0, OFF(part_info_t, chip_name), ATTR_STRING, 0, 0, 0},
    STR(part_info_t, ver), STR(part_info_t, family),
    {"board", 0, OFF(part_info_t, board), ATTR_CONST, kResetEnum, 0, 0},
    {"sys", 0, OFF(part_info_t, sys), ATTR_CONST, kResetEnum, 0, 0},
    {"core", 0, OFF(part_info_t, core), ATTR_CONST, kResetEnum, 0, 0},
    STR(part_info_t, freq), BOOL(part_info_t, is_accurate), BOOL(part_info_t, changeable), END};

// The type attribute is looked up in the enumeration at position 0, so "RAM" is stored as 5, its
// index in kMemtypeNames.
attr_desc_t kMemoryTable[] = {
    STR(mem_def_t, id), {"type", 0, OFF(mem_def_t, type), ATTR_CONST, kMemtypeEnum, 0, 0},
    U32(mem_def_t, size), BOOL(mem_def_t, is_ro), BOOL(mem_def_t, is_wo),
    BOOL(mem_def_t, is_volatile), BOOL(mem_def_t, can_program), END};

attr_desc_t kInstanceTable[] = {STR(mem_instance_t, id), STR(mem_instance_t, derived_from),
                                STR(mem_instance_t, driver), U32(mem_instance_t, location),
                                U32(mem_instance_t, size), STR(mem_instance_t, enable), END};

attr_desc_t kFlashTable[] = {
    U32(prog_flash_t, location), U32(prog_flash_t, size), U32(prog_flash_t, blocksz),
    U32(prog_flash_t, wordsz), BOOL(prog_flash_t, locked), BOOL(prog_flash_t, selferase),
    BOOL(prog_flash_t, readwhileprog), BOOL(prog_flash_t, progwithcode),
    STR(prog_flash_t, algo_name), U32(prog_flash_t, maxPrgBuff), STR(prog_flash_t, flash_driver),
    END};

// The 1 in the aux column makes derived_from and id required; the other attributes may be absent.
attr_desc_t kPeriphTable[] = {
    {"derived_from", 0, OFF(periph_instance_t, derived_from), ATTR_STRING, 1, 0, 0},
    {"id", 0, OFF(periph_instance_t, id), ATTR_STRING, 1, 0, 0},
    STR(periph_instance_t, location), U32(periph_instance_t, base),
    STR(periph_instance_t, enable), END};

#undef OFF
#undef STR
#undef U32
#undef BOOL
#undef END

// An entry's position is its stored value, so inserting a name renumbers those after it. The entry
// count passed in InstallHandlers must follow the length of this array.
const char* const kMemtypeNames[] = {"Unknown", "ROM",    "Flash",      "EEPROM",       "ExtFlash",
                                     "RAM",     "ExtRAM", "Peripheral", "ExtPeripheral"};
// Values run from 0, so board="real" is stored as 2.
const char* const kResetNames[] = {"??", "none", "real", "fake"};

// The exact comparison suffices because callers pass literals spelled as in the table. The result
// points into the static table, so it can be kept in pending without ownership.
const attr_desc_t* chip_desc(const char* name) {
    for (const attr_desc_t* d = kChipTable; d->name != nullptr; d++)
        if (std::strcmp(d->name, name) == 0) return d;
    return nullptr;
}

// A region of `size` bytes from `location` that passes 4 GB would wrap onto address 0.
bool wraps(uint32_t location, uint32_t size) { return static_cast<uint64_t>(location) + size > 0x100000000ull; }

// Whether the element carries the attribute at all (absent ones keep their defaults).
bool given(const char** attrs, const char* name) {
    // Names sit at even positions and values at odd ones, hence the step of 2; a null array counts
    // as having no attributes.
    for (int i = 0; attrs != nullptr && attrs[i] != nullptr; i += 2)
        if (std::strcmp(attrs[i], name) == 0) return true;
    return false;
}

// Prepends a zeroed record, so members that no attribute sets read as 0 or null. Linking comes
// before decoding, which lets part_info_free release a record even when its attributes are
// rejected.
template <typename T>
T* push_new(T** head) {
    T* e = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (e == nullptr) return nullptr;
    e->next = *head;
    *head = e;
    return e;
}

}  // namespace

// Releases a whole list of parts, and a null list is a no-op. The next pointer is read first
// because the record is gone by the end of the pass.
void part_info_free(part_info_t* info) {
    while (info != nullptr) {
        part_info_t* next = info->next;
        // These are all the strings that the tables and XCharDataCB store directly in a part; a
        // new ATTR_STRING row for part_info_t needs its member added here or it leaks.
        for (char* s : {info->name, info->chip, info->proc, info->stub, info->flash_driver,
                        info->connectscript, info->resetscript, info->vendor, info->chip_name,
                        info->ver, info->family, info->freq, info->link_href})
            std::free(s);
        while (mem_def_t* m = info->memories) {
            info->memories = m->next;
            std::free(m->id);
            std::free(m);
        }
        while (mem_instance_t* m = info->mem_instances) {
            info->mem_instances = m->next;
            std::free(m->id), std::free(m->derived_from), std::free(m->driver), std::free(m->enable);
            std::free(m);
        }
        while (prog_flash_t* p = info->prog_flashes) {
            info->prog_flashes = p->next;
            std::free(p->algo_name), std::free(p->flash_driver), std::free(p);
        }
        while (periph_instance_t* p = info->periph_instances) {
            info->periph_instances = p->next;
            periph_instance_free(p);
        }
        std::free(info);
        info = next;
    }
}

// Both filter strings are kept as pointers, so they must outlive the reader.
XML_InfoListParse::XML_InfoListParse(const char* vendor_, const char* part_)
    : infos(nullptr),
      vendor(vendor_),
      part(part_),
      selected(1),
      current(nullptr),
      pending(nullptr),
      kind(0),
      skip(nullptr),
      kinds{},
      el_stacklen(0),
      skip_depth_(0) {}

XML_InfoListParse::~XML_InfoListParse() {
    part_info_free(infos);
    infos = nullptr;
}

// current points into infos, so it is cleared together with the list. The stack, pending and skip
// are left for InstallHandlers to set before the next document.
void XML_InfoListParse::Reset() {
    part_info_free(infos);
    infos = nullptr;
    current = nullptr;
    XML_BaseParse::Reset();
}

bool XML_InfoListParse::InstallHandlers() {
    current = nullptr;
    pending = nullptr;
    skip = nullptr;
    skip_depth_ = 0;
    kind = 0;
    // The stack starts with one entry of kind 0 for the document, so infoList finds its allowed
    // parent and the last pop returns to kind 0.
    el_stacklen = 1;
    kinds[0] = 0;
    selected = 1;
    for (attr_desc_t* t : {kInfoTable, kLinkTable, kChipTable, kMemoryTable, kInstanceTable,
                           kFlashTable, kPeriphTable})
        HashAttrTable(t);
    SetHandlers(XStartElCB, XEndElCB, XCharDataCB);
    // The order of these two calls fixes the positions: memtype must land at 0 and reset at 1, as
    // kMemtypeEnum and kResetEnum say, so nothing may be appended to enum_list before them.
    if (!AddBuiltinEnum("memtype", kMemtypeNames, 9)) return false;
    if (!AddBuiltinEnum("reset", kResetNames, 4)) return false;
    return true;
}

void XML_InfoListParse::XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XML_InfoListParse*>(user);
    if (self->error_set) return;
    // Inside a skipped subtree names are neither checked nor pushed, so unknown elements are
    // tolerated there. Only elements named like the skipped one are counted, so that the matching
    // end tag can be told from a nested one.
    if (self->skip != nullptr) {
        if (strcasecmp(name, self->skip) == 0) self->skip_depth_++;
        return;
    }
    int k = self->CheckElement(name, kNames, self->kind, kParents);
    if (k < 0) return;
    // Tested before the push so that kinds is never written past its end; kind is still that of
    // the parent when the error is recorded.
    if (self->el_stacklen >= static_cast<int8_t>(sizeof self->kinds)) {
        self->SetError("Element enclosed in invalid element nesting: '%s'.", name);
        return;
    }
    self->kind = static_cast<uint8_t>(k);
    // Inside a chip the stack reads {0, 1, 2, 3}: document, infoList, info, chip.
    self->kinds[self->el_stacklen++] = static_cast<uint8_t>(k);
    if (k == K_INFOLIST) {
        // Only the value of the first attribute is compared, without regard to case. A null vendor
        // selects no infoList.
        self->selected = attrs != nullptr && attrs[0] != nullptr && attrs[1] != nullptr &&
                         self->vendor != nullptr && strcasecmp(attrs[1], self->vendor) == 0;
        return;
    }
    // Comes after the push, so the elements of an unselected vendor are still checked for nesting
    // and their end tags pop the stack correctly.
    if (!self->selected) return;
    part_info_t* cur = self->current;
    switch (k) {
    case K_INFO: {
        bool match = false;
        // The name attribute may stand at any place in the list, so all pairs are searched.
        // Without a wanted part the loop does not run and every info is skipped.
        for (int i = 0; self->part != nullptr && attrs != nullptr && attrs[i] != nullptr &&
                        attrs[i + 1] != nullptr;
             i += 2)
            if (strcasecmp(attrs[i], "name") == 0 && strcasecmp(attrs[i + 1], self->part) == 0)
                match = true;
        if (!match) {
            // The info itself is already on the stack, so its own end tag, met at depth 0, both
            // ends the skip and pops it.
            self->skip = "info";
            self->skip_depth_ = 0;
            self->current = nullptr;
            return;
        }
        part_info_t* info = push_new(&self->infos);
        if (info == nullptr) return;
        // Set before decoding so that the child elements which follow fill this record.
        self->current = info;
        self->DecodeAttrs(kInfoTable, info, attrs);
        return;
    }
    case K_PROCESSOR:
        // Skipping the subtree keeps the name and family of a processor from being taken for those
        // of the chip.
        self->skip = "processor";
        self->skip_depth_ = 0;
        return;
    default: break;
    }
    if (cur == nullptr) return;
    switch (k) {
    case K_VENDOR: self->pending = chip_desc("vendor"); break;
    case K_NAME:
        self->DecodeAttrs(kChipTable, cur, attrs);
        // The descriptor found here leads to chip_name. Text follows the start tag, so it replaces
        // a value that the name attribute has just stored.
        self->pending = chip_desc("name");
        break;
    case K_FAMILY: self->pending = chip_desc("family"); break;
    case K_RESET: case K_CLOCK: self->DecodeAttrs(kChipTable, cur, attrs); break;
    case K_MEMORY:
        if (mem_def_t* m = push_new(&cur->memories)) self->DecodeAttrs(kMemoryTable, m, attrs);
        break;
    case K_MEMINSTANCE:
        if (mem_instance_t* m = push_new(&cur->mem_instances)) {
            // The range is checked only after a successful decode. Location 0xFFFFF000 with size
            // 0x1000 ends exactly at 4 GB and passes; size 0x1001 is an error.
            if (self->DecodeAttrs(kInstanceTable, m, attrs) && wraps(m->location, m->size))
                self->SetError("Region wraps past the end of the 4 GB address space, attr: %s", "size");
        }
        break;
    case K_PROGFLASH:
        if (prog_flash_t* p = push_new(&cur->prog_flashes)) {
            if (!self->DecodeAttrs(kFlashTable, p, attrs)) break;
            if (wraps(p->location, p->size))
                self->SetError("Region wraps past the end of the 4 GB address space, attr: %s", "size");
            else if (p->blocksz == 0 && given(attrs, "blocksz"))
                self->SetError("Zero is not a valid value for attr: %s", "blocksz");
        }
        break;
    case K_PERIPHINSTANCE:
        if (periph_instance_t* p = push_new(&cur->periph_instances)) {
            // Marks the record as coming from a part before any attribute is decoded, so the mark
            // is present even if decoding fails.
            p->owner = PERIPH_INST_FROM_PART;
            self->DecodeAttrs(kPeriphTable, p, attrs);
        }
        break;
    case K_LINK: self->DecodeAttrs(kLinkTable, cur, attrs); break;
    default: break;
    }
}

void XML_InfoListParse::XEndElCB(void* user, const XML_Char* name) {
    auto* self = static_cast<XML_InfoListParse*>(user);
    // An element that ends without text leaves nothing pending for the next one.
    self->pending = nullptr;
    if (self->kind == 0) return;
    if (self->skip != nullptr) {
        // Start tags inside the skipped subtree were not pushed, so their end tags must not pop.
        // With skip "info", a nested info raises the depth to 1, its end lowers it to 0, and the
        // next info end finishes the skip and falls through to the pop.
        if (strcasecmp(name, self->skip) != 0) return;
        if (self->skip_depth_ > 0) {
            self->skip_depth_--;
            return;
        }
        self->skip = nullptr;
    }
    if (self->el_stacklen > 0) self->el_stacklen--;
    // The entry now on top is the parent's kind, against which the next sibling is checked.
    self->kind = self->el_stacklen > 0 ? self->kinds[self->el_stacklen - 1] : 0;
}

void XML_InfoListParse::XCharDataCB(void* user, const XML_Char* data, int len) {
    auto* self = static_cast<XML_InfoListParse*>(user);
    if (self->skip != nullptr || self->pending == nullptr || self->current == nullptr) return;
    const attr_desc_t* d = self->pending;
    // Each start tag allows one store: the first text call uses up the descriptor, and later text
    // is ignored until another element sets it.
    self->pending = nullptr;
    if (len < 0) return;
    // Text is cut to 1023 bytes, so a run of 2000 is stored as 1023 plus the terminator. Negative
    // lengths are turned away first because the cast would make them huge.
    std::size_t n = static_cast<std::size_t>(len) > 1023 ? 1023 : static_cast<std::size_t>(len);
    // member is a byte offset into the part record. Treating it as a char* is valid because
    // pending is only set to the vendor, name and family rows, which are all ATTR_STRING.
    char** slot = reinterpret_cast<char**>(reinterpret_cast<char*>(self->current) + d->member);
    // Releases a value stored earlier by an attribute or a previous element. If the allocation
    // below fails, the slot becomes null and does not keep the freed pointer.
    std::free(*slot);
    char* copy = static_cast<char*>(std::malloc(n + 1));  // data is not terminated
    if (copy != nullptr) {
        std::memcpy(copy, data, n);
        copy[n] = 0;
    }
    *slot = copy;
}

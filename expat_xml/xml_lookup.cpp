// Directory-file grammar. Only element names are checked (any element may stand at any
// depth); sections switch the wanted vendor on or off until the next section element.
#include "expat_xml/xml_lookup.h"

#include <cstddef>
#include <cstdlib>
#include <strings.h>

namespace {

// Collects a directory document into three singly linked lists of heap entries, one list each for
// boards, chips and RTOSes. InstallHandlers prepares the attribute tables and registers the
// callbacks; after that, feeding bytes drives XStartElCB, which does the collecting. A section
// element sets in_vendor, and an entry element met while it is set gets a zeroed record that
// DecodeAttrs fills from the attributes. The lists belong to the reader object until Reset or
// destruction.
enum { K_DIRECTORY = 1, K_BOARDS, K_CHIPS, K_RTOSES, K_BOARD, K_CHIP, K_RTOS };

// Indexed by the kind numbers above: CheckElement returns the position in this array, so both
// orders must change together, and kAnywhere needs a mask for each new kind.
const char* const kNames[] = {nullptr, "directory", "boards", "chips", "rtoses",
                              "board",  "chip",      "rtos",  nullptr};
// Every element is accepted at document level, which is the only parent passed.
const uint32_t kAnywhere[] = {1, 1, 1, 1, 1, 1, 1, 1};

// The member name doubles as the attribute name through #m, so renaming a record member also
// changes the attribute accepted in the files.
#define S(rec, m) \
    { #m, 0, static_cast<uint32_t>(offsetof(rec, m)), ATTR_STRING, 0, 0, 0 }
attr_desc_t kBoardTable[] = {S(dir_board_t, name), S(dir_board_t, xml_file),
                             S(dir_board_t, chip), S(dir_board_t, description),
                             {nullptr, 0, 0, 0, 0, 0, 0}};
// The last attribute is spelled out because default is a C++ keyword and cannot name a member.
attr_desc_t kChipTable[] = {S(dir_chip_t, name),
                            S(dir_chip_t, xml_file),
                            S(dir_chip_t, proc),
                            S(dir_chip_t, description),
                            {"default", 0, static_cast<uint32_t>(offsetof(dir_chip_t, dflt)),
                             ATTR_STRING, 0, 0, 0},
                            {nullptr, 0, 0, 0, 0, 0, 0}};
attr_desc_t kRtosTable[] = {S(dir_rtos_t, name),      S(dir_rtos_t, xml_file),
                            S(dir_rtos_t, chip),      S(dir_rtos_t, board),
                            S(dir_rtos_t, sym_match), S(dir_rtos_t, description),
                            {nullptr, 0, 0, 0, 0, 0, 0}};
#undef S

}  // namespace

// The vendor pointer is kept, not copied, so the string must outlive the reader. With in_vendor at
// 0, entries that precede the first section element are dropped.
XML_LookupParse::XML_LookupParse(const char* vendor_)
    : boards(nullptr), chips(nullptr), rtoses(nullptr), vendor(vendor_), in_vendor(0) {}

XML_LookupParse::~XML_LookupParse() { FreeLists(); }

// Each head is moved on before its entry is freed and ends null, so the destructor can run after
// Reset without freeing twice. Attributes that were absent are null pointers, which free accepts.
void XML_LookupParse::FreeLists() {
    while (boards != nullptr) {
        dir_board_t* b = boards;
        boards = b->next;
        free(b->name), free(b->xml_file), free(b->chip), free(b->description), free(b);
    }
    while (chips != nullptr) {
        dir_chip_t* c = chips;
        chips = c->next;
        free(c->name), free(c->xml_file), free(c->proc), free(c->description), free(c->dflt);
        free(c);
    }
    while (rtoses != nullptr) {
        dir_rtos_t* r = rtoses;
        rtoses = r->next;
        free(r->name), free(r->xml_file), free(r->chip), free(r->board), free(r->sym_match);
        free(r->description), free(r);
    }
}

void XML_LookupParse::Reset() {
    XML_BaseParse::Reset();
    FreeLists();
    in_vendor = 0;
}

bool XML_LookupParse::InstallHandlers() {
    HashAttrTable(kBoardTable);
    HashAttrTable(kChipTable);
    HashAttrTable(kRtosTable);
    SetHandlers(XStartElCB, XEndElCB, XCharDataCB);
    return true;
}

// Zeroed memory leaves absent attributes null for FreeLists. The entry is linked before it is
// decoded, so a record whose decoding fails is still owned and released by the list.
template <typename T>
static T* push_entry(T** head) {
    T* e = static_cast<T*>(calloc(1, sizeof(T)));
    if (e == nullptr) return nullptr;
    e->next = *head;
    *head = e;
    return e;
}

void XML_LookupParse::XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<XML_LookupParse*>(user);
    if (self->error_set) return;
    // The current kind is passed as 0, whose bit is 1, the value of every mask in kAnywhere;
    // nesting is therefore not tracked here.
    int kind = self->CheckElement(name, kNames, 0, kAnywhere);
    switch (kind) {
    case K_BOARDS: case K_CHIPS: case K_RTOSES:
        // attrs alternates names and values, and the first attribute's value is compared whatever
        // its name: {"vendor", "ACME"} with vendor "acme" gives 1. A section without attributes,
        // or a null vendor, gives 0.
        self->in_vendor = attrs != nullptr && attrs[0] != nullptr && attrs[1] != nullptr &&
                          self->vendor != nullptr && strcasecmp(attrs[1], self->vendor) == 0;
        break;
    case K_BOARD:
        if (self->in_vendor) {
            if (dir_board_t* e = push_entry(&self->boards)) self->DecodeAttrs(kBoardTable, e, attrs);
        }
        break;
    case K_CHIP:
        if (self->in_vendor) {
            if (dir_chip_t* e = push_entry(&self->chips)) self->DecodeAttrs(kChipTable, e, attrs);
        }
        break;
    case K_RTOS:
        if (self->in_vendor) {
            if (dir_rtos_t* e = push_entry(&self->rtoses)) self->DecodeAttrs(kRtosTable, e, attrs);
        }
        break;
    default: break;
    }
}

void XML_LookupParse::XEndElCB(void*, const XML_Char*) {}

void XML_LookupParse::XCharDataCB(void*, const XML_Char*, int) {}

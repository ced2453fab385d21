// The reading engine under every part-description grammar: one expat parser per file, the
// first error with its line, a case-blind table of element and attribute names, the
// table-driven attribute decoder and the list of enumerations attributes may refer to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "expat_xml/xml_expat.h"

// ---- name table -------------------------------------------------------------------------
// 1024 chains of upper-cased names. A name's identifier is its chain number (bits 0-9)
// plus its position in the chain shifted left by 10, so names match without regard to case
// and are compared by number once hashed.
constexpr uint32_t NAME_CHAINS = 1024;
constexpr uint32_t NAME_ID_NONE = 0xFFFFFFFFu;

struct name_entry_t {
    name_entry_t* next;
    char* name;       // upper-cased, zero-padded to a multiple of 4 bytes
    uint32_t length;  // characters, without the padding
};

struct name_table_t {
    name_entry_t* chains[NAME_CHAINS];
};

name_table_t* name_table_new();
void name_table_free(name_table_t* table);
// Chain number: XOR of the upper-cased name's little-endian 32-bit words (the word that
// holds the terminator included, zero-padded), folded to 10 bits. Names of any length are
// hashed whole. "name" 587, "chip" 788, "id" 88.
uint32_t name_hash(const char* name);
// Identifier of name, adding it when new; NAME_ID_NONE (with a note) without a table.
uint32_t name_id(name_table_t* table, const char* name);
// True when id is the identifier of name.
bool name_id_match(name_table_t* table, uint32_t id, const char* name);

// ---- enumerations -----------------------------------------------------------------------
struct enum_entry_t {
    char name[128];
    uint32_t value;
    uint8_t display;
    char description[1024];
};

struct enum_def_t {
    enum_def_t* next;
    char id[128];
    uint32_t count;         // entries in use
    enum_entry_t* entries;  // array with room for capacity entries
    uint32_t users;         // register-view records referring to it; 0 when read
    uint32_t capacity;
};

// A new enumeration with room for capacity entries (at least one); null without memory.
enum_def_t* enum_def_new(const char* id, uint32_t capacity);
// Appends a cleared entry, enlarging the array as needed; null without memory.
enum_entry_t* enum_def_add(enum_def_t* def);
void enum_def_free(enum_def_t* def);
void enum_list_free(enum_def_t* list);

// ---- attribute descriptors --------------------------------------------------------------
enum attr_kind_t : int32_t {
    ATTR_IGNORE = 0,     // accepted, ignored
    ATTR_STRING = 1,     // char* member, heap copy; aux != 0: required
    ATTR_CHARS = 2,      // char[initial] member, cut to initial - 1 characters
    ATTR_U8 = 3,         // u8 number; aux: allowed-value bit set (0 = any)
    ATTR_BITS = 4,       // two u8 (low, high) from "[n]" or "[a:b]"
    ATTR_BOOL = 5,       // u8 from true/false/0/1
    ATTR_U32 = 6,        // u32 number; aux: allowed-value bit set
    ATTR_U32_LIST = 7,   // u32[slots]; numbers past the last slot and text past 127
                         // characters are ignored
    ATTR_ENUM_REF = 8,   // u32 position of a named enumeration; the u32 before it := 4
    ATTR_FORMAT = 9,     // u32 display format
    ATTR_CONST = 10,     // u32 value of an entry of the enumeration at position aux
};

// Display formats by number.
enum : uint32_t { FMT_HEX = 0, FMT_HEX0X = 1, FMT_DECIMAL = 2, FMT_BINARY = 3, FMT_ENUM = 4 };

struct attr_desc_t {
    const char* name;  // null ends a table
    uint32_t id;       // filled by HashAttrTable
    uint32_t member;   // byte offset of the destination member in the record
    int32_t kind;
    uint32_t aux;
    uint32_t initial;  // default (kinds 3-10) or buffer size (kind 2; must not be 0)
    uint32_t slots;    // kind 7: number of u32 slots of the member
};

// ---- the reader base --------------------------------------------------------------------
class XML_BaseParse {
public:
    XML_BaseParse();
    virtual ~XML_BaseParse();
    // Clears the error and warning, frees the parser, the text buffer and the enumerations.
    virtual void Reset();
    // The base installs nothing and returns false; grammars hash their tables, install
    // their handlers and their built-in enumerations and return true.
    virtual bool InstallHandlers();

    void HashAttrTable(attr_desc_t* table);
    void SetHandlers(XML_StartElementHandler start, XML_EndElementHandler end,
                     XML_CharacterDataHandler chardata);
    // Hands bytes to expat; len 0 marks the end of the document.
    bool Feed(const char* data, int len);
    // Kind (1..n) of an element name among names[1..n] (names[0] unused, null-ended), or -1
    // after recording an error. masks[k]: allowed parent kinds as bits; null at element ends
    // (the element must then be of kind current).
    int CheckElement(const char* name, const char* const* names, int current,
                     const uint32_t* masks);
    // Stops the parser; records the error when none is recorded yet (the first one wins).
    void SetError(const char* text, const char* arg);
    bool DecodeAttrs(const attr_desc_t* table, void* record, const char** attrs);

    // Records an error without stopping a parser (set-up failures of the file reader);
    // the first error wins here too.
    void SetErrorAt(int line, const char* text, const char* arg);
    // The recorded error text formatted with its argument, cut to size; returns its length.
    int FormatError(char* buf, std::size_t size) const;
    // Current line of the parser (0 without one).
    int CurrentLine() const;
    // The enumeration at position pos of enum_list, or null.
    enum_def_t* EnumAt(uint32_t pos) const;
    // Appends an enumeration at the end of enum_list.
    void AppendEnum(enum_def_t* def);
    // Appends a built-in enumeration with the given entry names valued 0, 1, 2, ...
    bool AddBuiltinEnum(const char* id, const char* const* entry_names, uint32_t count);
    // Appends to the text buffer (kept zero-terminated); false without memory.
    bool AppendText(const char* data, std::size_t len);
    void ClearText();

    uint8_t error_set;
    int32_t error_line;
    const char* error_text;
    const char* error_arg;  // "" initially, null after Reset, else a copy owned here
    uint8_t warned;
    char warning[39];
    enum_def_t* enum_list;
    name_table_t* names;
    XML_Parser xml;
    uint32_t text_len;  // size of the text buffer, 0 without one
    char* text;

protected:
    void ResetBase();

private:
    void RecordError(int line, const char* text, const char* arg);
    std::size_t text_used_;
    // Identifiers of the last element-name array checked, so that each element met costs
    // one hash.
    const char* const* checked_names_ = nullptr;
    std::vector<uint32_t> checked_ids_;
    std::string arg_store_;
    char number_text_[48];  // "Invalid value for attr: <n>" once formatted
};

// The reading engine under the part-description grammars: name table, enumeration lists,
// element checks and the attribute decoder. Every grammar reader derives from
// XML_BaseParse, so error recording and attribute decoding behave alike in all of them.
#include "expat_xml/xml_base.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "stub_base/stub_log.h"

// ---- name table -------------------------------------------------------------------------

name_table_t* name_table_new() {
    return static_cast<name_table_t*>(std::calloc(1, sizeof(name_table_t)));
}

// Each entry owns its upper-cased name, so both are freed, and next is read before the entry goes.
void name_table_free(name_table_t* table) {
    if (table == nullptr) return;
    for (uint32_t i = 0; i < NAME_CHAINS; i++) {
        name_entry_t* e = table->chains[i];
        while (e != nullptr) {
            name_entry_t* next = e->next;
            std::free(e->name);
            std::free(e);
            e = next;
        }
    }
    std::free(table);
}

// Folds the name to upper case four bytes at a time, so names that differ only in case share a
// chain. "id" gives the word 0x4449; folding XORs in 0x11, and the low ten bits are 0x058, chain
// 88.
uint32_t name_hash(const char* name) {
    // Same words as a zero-padded upper-cased copy read little-endian, for any length.
    uint32_t a = 0, word = 0;
    unsigned shift = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    for (; *p != 0; p++) {
        word |= static_cast<uint32_t>(std::toupper(*p) & 0xFF) << shift;
        shift += 8;
        if (shift == 32) {
            a ^= word;
            word = 0;
            shift = 0;
        }
    }
    a ^= word;  // the word that holds the terminator
    // The result stays within 0 to 1023. name_id and name_id_match rely on that: the low ten bits
    // of an id are the chain, the rest the position in it.
    return (a ^ (a >> 10) ^ (a >> 20) ^ (a >> 30)) & 0x3FF;
}

static bool name_equal_upper(const name_entry_t* e, const char* name, std::size_t len) {
    if (e->length != len) return false;
    for (std::size_t i = 0; i < len; i++)
        if (e->name[i] != static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))))
            return false;
    return true;
}

// Finds the name or adds it, so asking for an unknown name makes the table grow. The third name in
// chain 88 gets the id 88 + (2 << 10) = 2136.
uint32_t name_id(name_table_t* table, const char* name) {
    if (table == nullptr) {
        msg_print(stderr, "Nx: can't find the hash of '%s' - no hash table allocated\n", name);
        return NAME_ID_NONE;
    }
    uint32_t chain = name_hash(name);
    std::size_t len = std::strlen(name);
    uint32_t pos = 0;
    // When nothing matches, link ends on the null pointer that closes the chain and the new entry
    // is hooked in there. Adding at the end keeps existing positions, and with them all ids
    // already handed out.
    name_entry_t** link = &table->chains[chain];
    for (; *link != nullptr; link = &(*link)->next, pos++)
        if (name_equal_upper(*link, name, len)) return chain + (pos << 10);
    name_entry_t* e = static_cast<name_entry_t*>(std::calloc(1, sizeof(name_entry_t)));
    // Rounds up to a multiple of four that leaves at least one zero byte: length 3 takes 4 bytes,
    // length 4 takes 8.
    std::size_t padded = (len + 4) & ~static_cast<std::size_t>(3);
    char* copy = static_cast<char*>(std::calloc(1, padded));
    // Nothing has been linked yet, so a failed allocation leaves the table as it was; freeing the
    // null one of the two is harmless.
    if (e == nullptr || copy == nullptr) {
        std::free(e);
        std::free(copy);
        return NAME_ID_NONE;
    }
    for (std::size_t i = 0; i < len; i++)
        copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    e->name = copy;
    e->length = static_cast<uint32_t>(len);
    *link = e;
    return chain + (pos << 10);
}

// Compares a name with an id without adding the name to the table, unlike name_id.
bool name_id_match(name_table_t* table, uint32_t id, const char* name) {
    if (table == nullptr || id == NAME_ID_NONE) return false;
    uint32_t chain = id & 0x3FF;
    if (name_hash(name) != chain) return false;
    name_entry_t* e = table->chains[chain];
    // Walks to the position kept above the low ten bits; an id beyond the end of the chain yields
    // null and so no match.
    for (uint32_t pos = id >> 10; e != nullptr && pos > 0; pos--) e = e->next;
    return e != nullptr && name_equal_upper(e, name, std::strlen(name));
}

// ---- enumerations -----------------------------------------------------------------------

enum_def_t* enum_def_new(const char* id, uint32_t capacity) {
    // enum_def_add grows by doubling, which would never get away from a capacity of zero.
    if (capacity == 0) capacity = 1;
    enum_def_t* def = static_cast<enum_def_t*>(std::calloc(1, sizeof(enum_def_t)));
    if (def == nullptr) return nullptr;
    def->entries = static_cast<enum_entry_t*>(std::calloc(capacity, sizeof(enum_entry_t)));
    if (def->entries == nullptr) {
        std::free(def);
        return nullptr;
    }
    def->capacity = capacity;
    if (id != nullptr) std::snprintf(def->id, sizeof def->id, "%s", id);
    return def;
}

// Growing may move the array, so entry pointers from earlier calls must not be used after another
// add.
enum_entry_t* enum_def_add(enum_def_t* def) {
    if (def->count >= def->capacity) {
        uint32_t cap = def->capacity * 2;
        auto* grown = static_cast<enum_entry_t*>(
            std::realloc(def->entries, static_cast<std::size_t>(cap) * sizeof(enum_entry_t)));
        if (grown == nullptr) return nullptr;
        def->entries = grown;
        def->capacity = cap;
    }
    enum_entry_t* e = &def->entries[def->count++];
    // Memory gained through realloc is not zeroed, so the entry is cleared before it is handed
    // out.
    std::memset(e, 0, sizeof *e);
    return e;
}

void enum_def_free(enum_def_t* def) {
    if (def == nullptr) return;
    std::free(def->entries);
    std::free(def);
}

void enum_list_free(enum_def_t* list) {
    while (list != nullptr) {
        enum_def_t* next = list->next;
        enum_def_free(list);
        list = next;
    }
}

// ---- reader base ------------------------------------------------------------------------

XML_BaseParse::XML_BaseParse()
    : error_set(0),
      error_line(0),
      error_text("(unset error)"),
      error_arg(""),
      warned(0),
      warning{},
      enum_list(nullptr),
      names(name_table_new()),
      xml(nullptr),
      text_len(0),
      text(nullptr),
      text_used_(0),
      number_text_{} {}

// ResetBase keeps the name table, so it is released here, after everything else.
XML_BaseParse::~XML_BaseParse() {
    ResetBase();
    name_table_free(names);
}

// Brings the reader back to an empty state but keeps the name table, so ids stored in attribute
// tables and in the element cache stay valid. Enumerations are dropped and have to be added again
// before the next document needs them.
void XML_BaseParse::ResetBase() {
    warned = 0;
    error_set = 0;
    error_arg = nullptr;
    arg_store_.clear();
    if (xml != nullptr) {
        xml_expat.ParserFree(xml);
        xml = nullptr;
    }
    std::free(text);
    text = nullptr;
    text_len = 0;
    text_used_ = 0;
    enum_list_free(enum_list);
    enum_list = nullptr;
}

void XML_BaseParse::Reset() { ResetBase(); }

bool XML_BaseParse::InstallHandlers() { return false; }

// DecodeAttrs finds attributes by id, so a table must pass through here, with this reader's name
// table, before it is used. A null name ends the table.
void XML_BaseParse::HashAttrTable(attr_desc_t* table) {
    for (; table->name != nullptr; table++) table->id = name_id(names, table->name);
}

void XML_BaseParse::SetHandlers(XML_StartElementHandler start, XML_EndElementHandler end,
                                XML_CharacterDataHandler chardata) {
    if (xml == nullptr) return;
    xml_expat.SetElementHandler(xml, start, end);
    // A null chardata leaves any character handler set earlier in place.
    if (chardata != nullptr) xml_expat.SetCharacterDataHandler(xml, chardata);
}

int XML_BaseParse::CurrentLine() const {
    if (xml == nullptr) return 0;
    return static_cast<int>(xml_expat.GetCurrentLineNumber(xml));
}

// Only the pointer to the message is kept, so the message must outlive the error. The argument is
// copied, since it is often an attribute or element name that expat provides only for the duration
// of a callback.
void XML_BaseParse::RecordError(int line, const char* text_, const char* arg) {
    error_set = 1;
    error_line = line;
    error_text = text_;
    arg_store_ = arg != nullptr ? arg : "";
    error_arg = arg_store_.c_str();
}

// Keeps the first error and, unlike SetError, lets the parser run on.
void XML_BaseParse::SetErrorAt(int line, const char* text_, const char* arg) {
    if (!error_set) RecordError(line, text_, arg);
}

// A length of zero tells expat that the document is complete, so an empty chunk must not be fed
// before the end.
bool XML_BaseParse::Feed(const char* data, int len) {
    if (xml == nullptr) {
        if (!error_set) RecordError(-1, "Parser not initialized.", nullptr);
        return false;
    }
    if (xml_expat.Parse(xml, data, len, len == 0) == XML_STATUS_ERROR) {
        // SetError stops the parser, which makes Parse fail too. The error recorded first is kept
        // here instead of expat's message about the abort.
        if (!error_set) {
            const char* msg = xml_expat.ErrorString(xml_expat.GetErrorCode(xml));
            RecordError(CurrentLine(), msg != nullptr ? msg : "XML error", nullptr);
        }
        return false;
    }
    // An error recorded through SetErrorAt does not stop expat, so a successful Parse alone does
    // not mean success.
    return !error_set;
}

void XML_BaseParse::SetError(const char* text_, const char* arg) {
    // XML_FALSE makes the stop final, so parsing cannot be resumed. It happens even when an
    // earlier error is already recorded.
    if (xml != nullptr) xml_expat.StopParser(xml, XML_FALSE);
    if (!error_set) RecordError(CurrentLine(), text_, arg);
}

int XML_BaseParse::FormatError(char* buf, std::size_t size) const {
    if (size == 0) return 0;
    const char* fmt = error_text != nullptr ? error_text : "";
    const char* arg = error_arg != nullptr ? error_arg : "";
    // The texts are the engine's own (at most one %s) or expat's messages (none).
    const char* pct = std::strstr(fmt, "%s");
    int n;
    // The message is split around its %s and printed as data, so other percent signs in the
    // message or the argument come out unchanged.
    if (pct != nullptr)
        n = std::snprintf(buf, size, "%.*s%s%s", static_cast<int>(pct - fmt), fmt, arg, pct + 2);
    else
        n = std::snprintf(buf, size, "%s", fmt);
    if (n < 0) n = 0;
    // snprintf returns the length the whole text would need. For a 40-character text and size 16
    // the result is cut to 15, the characters really in buf.
    if (static_cast<std::size_t>(n) >= size) n = static_cast<int>(size - 1);
    return n;
}

// Returns the index of the element in names_, or -1 with an error set. With masks it checks an
// opening element against its parent current; without masks it checks that a closing element is
// the one now open. Index 0 of names_ is not looked at, which frees 0 to mean "not found", and a
// null ends the list.
int XML_BaseParse::CheckElement(const char* name, const char* const* names_, int current,
                                const uint32_t* masks) {
    // The ids are cached for one name list, recognised by its address. Passing another list
    // rebuilds them; changing the contents of the same array would go unnoticed.
    if (checked_names_ != names_) {
        checked_ids_.assign(1, NAME_ID_NONE);
        for (int i = 1; names_[i] != nullptr; i++) checked_ids_.push_back(name_id(names, names_[i]));
        checked_names_ = names_;
    }
    uint32_t id = name_id(names, name);
    int k = 0;
    for (std::size_t i = 1; id != NAME_ID_NONE && i < checked_ids_.size(); i++) {
        if (checked_ids_[i] == id) {
            k = static_cast<int>(i);
            break;
        }
    }
    if (k == 0) {
        SetError("Invalid top level element name '%s' - not known.", name);
        return -1;
    }
    if (masks != nullptr) {
        // masks[k] holds one bit per permitted parent: 0x6 admits element k inside elements 1 and
        // 2. The range test comes first because shifting a 32-bit value by more than 31 is
        // undefined.
        if (current < 0 || current > 31 || (masks[k] & (1u << current)) == 0) {
            SetError("Element enclosed in invalid element nesting: '%s'.", name);
            return -1;
        }
    } else if (k != current) {
        SetError("Not ending same type as nested within: '%s'.", name);
        return -1;
    }
    return k;
}

// Positions count from 0; one past the end of the list gives null.
enum_def_t* XML_BaseParse::EnumAt(uint32_t pos) const {
    enum_def_t* e = enum_list;
    while (e != nullptr && pos > 0) {
        e = e->next;
        pos--;
    }
    return e;
}

// Takes over def, which ResetBase later frees. It goes to the end because records refer to
// enumerations by position, and inserting earlier would shift those references.
void XML_BaseParse::AppendEnum(enum_def_t* def) {
    enum_def_t** link = &enum_list;
    while (*link != nullptr) link = &(*link)->next;
    def->next = nullptr;
    *link = def;
}

bool XML_BaseParse::AddBuiltinEnum(const char* id, const char* const* entry_names,
                                   uint32_t count) {
    // The capacity equals count, so the adds below never have to grow the array and cannot return
    // null.
    enum_def_t* def = enum_def_new(id, count);
    if (def == nullptr) return false;
    for (uint32_t i = 0; i < count; i++) {
        enum_entry_t* e = enum_def_add(def);
        std::snprintf(e->name, sizeof e->name, "%s", entry_names[i]);
        e->value = i;
    }
    AppendEnum(def);
    return true;
}

bool XML_BaseParse::AppendText(const char* data, std::size_t len) {
    // The extra byte is for the terminator. Starting from no buffer, 300 characters need 301
    // bytes, so want goes from 256 to 512.
    if (text_used_ + len + 1 > text_len) {
        std::size_t want = text_len == 0 ? 256 : text_len;
        while (want < text_used_ + len + 1) want *= 2;
        // text_len has 32 bits, so a larger buffer could not be recorded. On this and on a failed
        // realloc the text gathered so far stays intact.
        if (want > 0xFFFFFFFFu) return false;
        char* grown = static_cast<char*>(std::realloc(text, want));
        if (grown == nullptr) return false;
        text = grown;
        text_len = static_cast<uint32_t>(want);
    }
    std::memcpy(text + text_used_, data, len);
    text_used_ += len;
    text[text_used_] = 0;
    return true;
}

// Keeps the buffer, so the next element's text reuses it without allocating.
void XML_BaseParse::ClearText() {
    text_used_ = 0;
    if (text != nullptr) text[0] = 0;
}

// ---- attribute decoding -----------------------------------------------------------------

namespace {

// member is a byte offset into the record, and copying bytes works whatever the alignment of that
// place.
void put_u32(void* record, uint32_t member, uint32_t v) {
    std::memcpy(static_cast<char*>(record) + member, &v, sizeof v);
}

void put_u8(void* record, uint32_t member, uint8_t v) {
    static_cast<unsigned char*>(record)[member] = v;
}

// A number as the part files write it: "0b"/"0B" binary, else C prefixes (0x, leading 0).
uint32_t parse_number(const char* s, const char** end) {
    // The binary prefix is skipped by hand and the rest read in base 2: "0b101" gives 5. With base
    // 0, "0x10" gives 16 and "010" gives 8.
    if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B'))
        return static_cast<uint32_t>(std::strtoul(s + 2, const_cast<char**>(end), 2));
    return static_cast<uint32_t>(std::strtoul(s, const_cast<char**>(end), 0));
}

// Whether a number text fits a field whose largest value is max: no sign, and a value that
// neither overflows nor passes max (the field would keep only its low bits).
bool fits_field(const char* s, unsigned long long max) {
    while (*s == ' ' || *s == '\t') s++;
    // strtoull accepts a sign and negates in unsigned arithmetic, so a negative text could come
    // back as a small positive value.
    if (*s == '-' || *s == '+') return false;
    const bool binary = s[0] == '0' && (s[1] == 'b' || s[1] == 'B');
    // strtoull sets errno on overflow but does not clear it on success, so a value left from
    // before would be misread. For max 255, "0xFF" fits and "256" does not.
    errno = 0;
    unsigned long long n = std::strtoull(binary ? s + 2 : s, nullptr, binary ? 2 : 0);
    return errno == 0 && n <= max;
}

// A whole decimal number of value 0 or 1.
bool decimal_bit(const char* v, uint8_t* out) {
    // Leading zeros are accepted, so "01" gives 1, while "2", "0x1" and an empty text are refused.
    if (*v == 0) return false;
    for (const char* p = v; *p != 0; p++)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    unsigned long n = std::strtoul(v, nullptr, 10);
    if (errno != 0 || n > 1) return false;
    *out = n != 0;
    return true;
}

// set has one bit per permitted value, and 0 permits all. A set of 0x16 admits 1, 2 and 4 and
// refuses 3; values above 31 cannot be listed.
bool allowed(uint32_t set, uint32_t v) { return set == 0 || (v <= 31 && (set & (1u << v)) != 0); }

// The index is the number stored in the record, so the order matters; "enum" at 4 is the format
// the register records use with an enumeration position. The search in DecodeAttrs has the length
// 5 written out.
const char* const kFormats[] = {"hex", "hex0x", "decimal", "binary", "enum"};

}  // namespace

// Fills a record from expat's name/value pairs in three passes: defaults, attributes, then
// required strings. String members must be null or heap pointers on entry, because a new value
// frees the old one. On failure the record keeps what was already decoded, and its owner still has
// to free it.
bool XML_BaseParse::DecodeAttrs(const attr_desc_t* table, void* record, const char** attrs) {
    // Defaults.
    for (const attr_desc_t* d = table; d->name != nullptr; d++) {
        // A default of zero is not written; the member keeps what the record held, so the record
        // should come in zeroed.
        if (d->initial == 0) continue;
        switch (d->kind) {
        case ATTR_U8: put_u8(record, d->member, static_cast<uint8_t>(d->initial)); break;
        case ATTR_BOOL: put_u8(record, d->member, 1); break;
        case ATTR_BITS:
            // Both bit numbers are packed in one default: 0x0700 means low bit 0 and high bit 7.
            put_u8(record, d->member, static_cast<uint8_t>(d->initial & 0xFF));
            put_u8(record, d->member + 1, static_cast<uint8_t>((d->initial >> 8) & 0xFF));
            break;
        case ATTR_U32: case ATTR_U32_LIST: case ATTR_ENUM_REF: case ATTR_FORMAT: case ATTR_CONST:
            put_u32(record, d->member, d->initial);
            break;
        default: break;
        }
    }

    const char* err = nullptr;     // pending error: text
    const char* err_arg = nullptr;  // and its argument
    bool err_number = false;        // text is the formatted number text
    uint32_t bad_number = 0;

    // The first bad attribute ends the loop, but its error is only held back, since a missing
    // required string may still replace it.
    for (int i = 0; attrs != nullptr && attrs[i] != nullptr && attrs[i + 1] != nullptr && !err;
         i += 2) {
        const char* an = attrs[i];
        const char* v = attrs[i + 1];
        uint32_t id = name_id(names, an);
        const attr_desc_t* d = table;
        while (d->name != nullptr && d->id != id) d++;
        if (d->name == nullptr) {
            // Unknown attributes are skipped without an error. Only the first is noted, until
            // ResetBase clears warned.
            if (!warned) {
                warned = 1;
                std::snprintf(warning, sizeof warning, "Unknown attribute %s", an);
            }
            continue;
        }
        char* at = static_cast<char*>(record) + d->member;
        switch (d->kind) {
        case ATTR_IGNORE: break;
        case ATTR_STRING: {
            char** slot = reinterpret_cast<char**>(at);
            // Frees a value already in the slot, so setting the member again does not leak.
            std::free(*slot);
            *slot = strdup(v);
            break;
        }
        case ATTR_CHARS: {
            // For this kind initial is the size of the array, not a default: 16 keeps at most 15
            // characters and the terminator.
            std::size_t size = d->initial;
            std::size_t len = std::strlen(v);
            if (size != 0 && len >= size) len = size - 1;
            std::memcpy(at, v, len);
            at[len] = 0;
            break;
        }
        case ATTR_U8:
        case ATTR_U32: {
            // Checked before parse_number, whose cast to 32 bits would hide an overflow.
            if (!fits_field(v, d->kind == ATTR_U8 ? 0xFFu : 0xFFFFFFFFu)) {
                err = "Value out of range for attr: %s";
                err_arg = d->name;
                break;
            }
            uint32_t n = parse_number(v, nullptr);
            if (!allowed(d->aux, n)) {
                err_number = true;
                bad_number = n;
                err = "Invalid value for attr: %u";
                break;
            }
            if (d->kind == ATTR_U8)
                put_u8(record, d->member, static_cast<uint8_t>(n));
            else
                put_u32(record, d->member, n);
            break;
        }
        case ATTR_BITS: {
            const char* p = v;
            const char* end = nullptr;
            bool ok = false;
            uint32_t lo = 0, hi = 0;
            // Demanding a digit here and after the colon keeps out the blanks and signs that
            // strtoul would accept.
            if (*p == '[' && std::isdigit(static_cast<unsigned char>(p[1]))) {
                lo = hi = parse_number(p + 1, &end);
                if (*end == ':' && std::isdigit(static_cast<unsigned char>(end[1]))) {
                    uint32_t second = parse_number(end + 1, &end);
                    // Either order works: "[7:4]" starts with both at 7, then 4 becomes lo;
                    // "[4:7]" also ends as 4 and 7. "[3]" leaves both at 3.
                    if (second < lo)
                        lo = second;
                    else
                        hi = second;
                }
                ok = end[0] == ']' && end[1] == 0;
            }
            if (!ok) {
                err = "Invalid bit attr value: must be [0] or [2:1] form: %s";
                err_arg = v;
                break;
            }
            put_u8(record, d->member, static_cast<uint8_t>(lo));
            put_u8(record, d->member + 1, static_cast<uint8_t>(hi));
            break;
        }
        case ATTR_BOOL: {
            // Whichever test accepts the text sets b; the decimal_bit branch is empty because the
            // call has already stored it.
            uint8_t b;
            if (strcasecmp(v, "true") == 0)
                b = 1;
            else if (strcasecmp(v, "false") == 0)
                b = 0;
            else if (decimal_bit(v, &b)) {
            } else {
                err = "Invalid true/false value for attr: %s.";
                err_arg = v;
                break;
            }
            put_u8(record, d->member, b);
            break;
        }
        case ATTR_U32_LIST: {
            // A list text is at most 127 characters; the rest is not read.
            char cut[128];
            std::snprintf(cut, sizeof cut, "%s", v);
            const char* p = cut;
            uint32_t slot = 0;
            while (*p != 0 && !err) {
                while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
                if (*p == 0) break;
                const char* end = nullptr;
                uint32_t n = parse_number(p, &end);
                // A piece without a number takes up no slot: "0x10, foo, 4" stores 16 in slot 0
                // and 4 in slot 1.
                if (end == p) {  // not a number: skip the piece
                    while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t') p++;
                    continue;
                }
                p = end;
                while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
                    p++;
                if (!allowed(d->aux, n)) {
                    err_number = true;
                    bad_number = n;
                    err = "Invalid value for attr: %u";
                    break;
                }
                // Numbers beyond the member's slots are still checked against the permitted set
                // but not stored, which keeps the write inside the array.
                if (slot < d->slots) put_u32(record, d->member + 4 * slot, n);
                slot++;
            }
            break;
        }
        case ATTR_ENUM_REF: {
            uint32_t pos = 0;
            enum_def_t* e = enum_list;
            while (e != nullptr && strcasecmp(e->id, v) != 0) {
                e = e->next;
                pos++;
            }
            if (e == nullptr) {
                err = "Unknown enum name - not built-in or defined locally: %s";
                err_arg = v;
                break;
            }
            put_u32(record, d->member, pos);
            // Naming an enumeration also switches the format member, four bytes before this one,
            // to enum. The test avoids writing in front of the record when the reference is its
            // first member. A format attribute that follows overwrites this.
            if (d->member >= 4) put_u32(record, d->member - 4, FMT_ENUM);
            break;
        }
        case ATTR_FORMAT: {
            uint32_t f = 0;
            while (f < 5 && strcasecmp(kFormats[f], v) != 0) f++;
            if (f == 5) {
                err = "Invalid format value. Must be one of hex,hex0x,decimal,binary,enum: %s";
                err_arg = v;
                break;
            }
            put_u32(record, d->member, f);
            break;
        }
        case ATTR_CONST: {
            // aux is a position in enum_list, so the predefined lists must be added in the order
            // the attribute tables expect, ahead of any others.
            enum_def_t* e = EnumAt(d->aux);
            const enum_entry_t* hit = nullptr;
            for (uint32_t k = 0; e != nullptr && k < e->count; k++)
                if (strcasecmp(e->entries[k].name, v) == 0) {
                    hit = &e->entries[k];
                    break;
                }
            if (hit == nullptr) {
                err = "Unknown enum constant, not found in predefined list: %s";
                err_arg = v;
                break;
            }
            put_u32(record, d->member, hit->value);
            break;
        }
        default: break;
        }
    }

    // Required strings decide over an attribute error.
    for (const attr_desc_t* d = table; d->name != nullptr; d++) {
        // A nonzero aux marks a string as required. It counts as present when its pointer is set,
        // whether by this element or before the call.
        if (d->kind != ATTR_STRING || d->aux == 0) continue;
        char* value;
        std::memcpy(&value, static_cast<char*>(record) + d->member, sizeof value);
        if (value == nullptr) {
            err = "Missing required attr for element: '%s'";
            err_arg = d->name;
            // The missing string replaces a pending number error, so the number text must not be
            // used for it.
            err_number = false;
            break;
        }
    }
    if (err == nullptr) return true;
    if (err_number) {
        // The recorded error may point at number_text_ itself, since only the pointer is kept. The
        // buffer is therefore rewritten only while no error is set; otherwise SetError just stops
        // the parser and the first message stays.
        if (!error_set) {
            std::snprintf(number_text_, sizeof number_text_, "Invalid value for attr: %u",
                          bad_number);
            SetError(number_text_, nullptr);
        } else {
            SetError(err, nullptr);
        }
    } else {
        SetError(err, err_arg);
    }
    return false;
}

// The reading engine: attribute decoding of every kind, the name table, element checks and
// the first-error rule, driven directly without a file.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "expat_xml/xml_base.h"

namespace {

// Decodes attribute lists through a descriptor table into a plain record, and checks element
// nesting, the name table and error handling without reading a file. Engine joins the parts: it
// derives from XML_BaseParse, holds the table and one rec_t, and registers two enumerations that
// the table's rows can refer to. Decode passes name and value pairs to the base class, which
// writes each value at the offset given by its row. A recorded error stays until Reset, so the
// table-driven tests build a new object for each case.
struct rec_t {
    char* str;
    char* req;
    // The size must agree with the 128 in the "chars" row of the table, which is the limit the
    // decoder works to.
    char chars[128];
    uint8_t u8;
    uint8_t bits[2];
    uint8_t flag;
    uint8_t u8_any32;
    uint32_t u32;
    uint32_t u32_set;
    // fmt follows directly on purpose for the test: a fourth list value written past the three
    // slots would land there and be noticed.
    uint32_t list[3];
    uint32_t fmt;
    uint32_t eref;  // the u32 before it is fmt
    uint32_t konst;
};

// offsetof needs a standard-layout type, so rec_t has to stay a plain struct.
#define OFF(m) static_cast<uint32_t>(offsetof(rec_t, m))

class Engine : public XML_BaseParse {
public:
    Engine() {
        // Static, so the name arrays outlive the constructor.
        static const char* const colours[] = {"red", "green", "blue"};
        // Registered first to occupy position 0. "colour" then becomes 1, and a stored reference
        // to it can be told from a field that was never written.
        AddBuiltinEnum("first", colours, 3);
        AddBuiltinEnum("colour", colours, 3);
        // Prepares the table before the first Decode. Both table and rec already have their
        // initial values here, as member initialisers run before the constructor body.
        HashAttrTable(table);
    }
    // The two decoded strings are heap copies owned by the record. One that was never set is still
    // null from rec{}, which free accepts.
    ~Engine() override { std::free(rec.str), std::free(rec.req); }

    // The vector is taken by value because a null pointer has to be appended to mark the end of
    // the pairs. The texts themselves are borrowed and must live through the call.
    bool Decode(std::vector<const char*> attrs) {
        attrs.push_back(nullptr);
        return DecodeAttrs(table, &rec, attrs.data());
    }
    std::string Error() const {
        char buf[256];
        FormatError(buf, sizeof buf);
        return buf;
    }

    // A row gives name, target offset, kind, a limit, a default and a slot count. How the limit is
    // read depends on the kind: for numbers it is a bit set of permitted values with 0 meaning
    // unrestricted, so "size" takes 1, 2 and 4 and refuses 3, and the full set of "any32" still
    // refuses 32 because it has no bit for it. On "req" the 1 makes the string required. For
    // "chars" the sixth value is the buffer size instead of a default. The row with a null name
    // ends the table.
    attr_desc_t table[16] = {
        {"str", 0, OFF(str), ATTR_STRING, 0, 0, 0},
        {"chars", 0, OFF(chars), ATTR_CHARS, 0, 128, 0},
        {"u8", 0, OFF(u8), ATTR_U8, 0, 7, 0},
        {"bits", 0, OFF(bits), ATTR_BITS, 0, 0x0302, 0},
        {"flag", 0, OFF(flag), ATTR_BOOL, 0, 0, 0},
        {"any32", 0, OFF(u8_any32), ATTR_U8, 0xFFFFFFFFu, 0, 0},
        {"u32", 0, OFF(u32), ATTR_U32, 0, 0, 0},
        {"size", 0, OFF(u32_set), ATTR_U32, (1u << 1) | (1u << 2) | (1u << 4), 4, 0},
        {"list", 0, OFF(list), ATTR_U32_LIST, 0, 0, 3},
        {"format", 0, OFF(fmt), ATTR_FORMAT, 0, 0, 0},
        {"enum", 0, OFF(eref), ATTR_ENUM_REF, 0, 0, 0},
        {"const", 0, OFF(konst), ATTR_CONST, 1, 0, 0},
        {"skip", 0, 0, ATTR_IGNORE, 0, 0, 0},
        {"req", 0, OFF(req), ATTR_STRING, 1, 0, 0},
        {nullptr, 0, 0, 0, 0, 0, 0},
    };
    rec_t rec{};
};

// Unlike a null error, a null check is allowed on a successful case and means that decoding
// without an error is all that is tested.
struct decode_case_t {
    const char* name;
    std::vector<const char*> attrs;  // after the required "req"
    const char* error;               // null: success
    std::function<void(const rec_t&)> check;
};

TEST(XmlEngine, DecodeAttrsTable) {
    // Declared before the table because one case keeps its c_str pointer, which must stay valid
    // while the cases run.
    const std::string long_text(300, 'x');
    // Numbers may be hex, octal or binary, so "010" reads as 8 and "0b101" as 5. A bit pair may
    // come in either order and is stored low end first. Five values for the three-slot list fill
    // it with 4, 5 and 6, and fmt must remain 0.
    const decode_case_t cases[] = {
        {"defaults", {}, nullptr,
         [](const rec_t& r) {
             EXPECT_EQ(r.u8, 7);
             // The default 0x0302 is split into its bytes, low byte first: 2 goes to bits[0] and 3
             // to bits[1].
             EXPECT_EQ(r.bits[0], 2);
             EXPECT_EQ(r.bits[1], 3);
             // The default is stored although the attribute is absent, and 4 is itself in the
             // row's permitted set.
             EXPECT_EQ(r.u32_set, 4u);
             EXPECT_EQ(r.flag, 0);
         }},
        {"string copy", {"str", "hello"}, nullptr, [](const rec_t& r) { EXPECT_STREQ(r.str, "hello"); }},
        {"chars cut to 127", {"chars", long_text.c_str()}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(std::strlen(r.chars), 127u); }},
        {"u8 hex", {"u8", "0x1f"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.u8, 0x1f); }},
        {"u32 octal", {"u32", "010"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.u32, 8u); }},
        {"u32 binary", {"u32", "0b101"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.u32, 5u); }},
        {"bits pair reversed", {"bits", "[2:1]"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.bits[0], 1); EXPECT_EQ(r.bits[1], 2); }},
        {"bits pair", {"bits", "[1:2]"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.bits[0], 1); EXPECT_EQ(r.bits[1], 2); }},
        {"bits single", {"bits", "[5]"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.bits[0], 5); EXPECT_EQ(r.bits[1], 5); }},
        {"bits bad", {"bits", "5"}, "Invalid bit attr value: must be [0] or [2:1] form: 5", nullptr},
        {"bits unclosed", {"bits", "[1:2"}, "Invalid bit attr value: must be [0] or [2:1] form: [1:2", nullptr},
        {"bool TRUE", {"flag", "TRUE"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.flag, 1); }},
        {"bool 1", {"flag", "1"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.flag, 1); }},
        {"bool 2", {"flag", "2"}, "Invalid true/false value for attr: 2.", nullptr},
        {"bool 1x", {"flag", "1x"}, "Invalid true/false value for attr: 1x.", nullptr},
        {"full set takes 31", {"any32", "31"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.u8_any32, 31); }},
        {"full set refuses 32", {"any32", "32"}, "Invalid value for attr: 32", nullptr},
        {"allowed set", {"size", "2"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.u32_set, 2u); }},
        {"outside allowed set", {"size", "3"}, "Invalid value for attr: 3", nullptr},
        {"list", {"list", "1, 2,3"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.list[0], 1u); EXPECT_EQ(r.list[1], 2u); EXPECT_EQ(r.list[2], 3u); }},
        {"list past its slots", {"list", "4 5 6 7 8"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.list[2], 6u); EXPECT_EQ(r.fmt, 0u); }},
        {"format", {"format", "Binary"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.fmt, FMT_BINARY); }},
        {"format bad", {"format", "octal"},
         "Invalid format value. Must be one of hex,hex0x,decimal,binary,enum: octal", nullptr},
        {"enum ref sets format", {"format", "hex", "enum", "COLOUR"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.eref, 1u); EXPECT_EQ(r.fmt, FMT_ENUM); }},
        {"later format wins", {"enum", "colour", "format", "decimal"}, nullptr,
         [](const rec_t& r) { EXPECT_EQ(r.eref, 1u); EXPECT_EQ(r.fmt, FMT_DECIMAL); }},
        {"enum ref unknown", {"enum", "shade"},
         "Unknown enum name - not built-in or defined locally: shade", nullptr},
        {"const", {"const", "BLUE"}, nullptr, [](const rec_t& r) { EXPECT_EQ(r.konst, 2u); }},
        {"const unknown", {"const", "pink"},
         "Unknown enum constant, not found in predefined list: pink", nullptr},
        {"ignored", {"skip", "anything"}, nullptr, nullptr},
    };
    for (const decode_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        // The required string is supplied up front; otherwise its absence would replace the error
        // a case is looking for.
        std::vector<const char*> attrs = {"req", "r"};
        attrs.insert(attrs.end(), c.attrs.begin(), c.attrs.end());
        bool ok = e.Decode(attrs);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << e.Error();
            EXPECT_FALSE(e.error_set);
            if (c.check) c.check(e.rec);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(e.Error(), c.error);
        }
    }
}

TEST(XmlEngine, RequiredStringAndErrorOrder) {
    Engine e;
    // A missing required string replaces the attribute error of the same element.
    EXPECT_FALSE(e.Decode({"flag", "maybe"}));
    EXPECT_EQ(e.Error(), "Missing required attr for element: 'req'");
    // Once recorded, the first error stays.
    e.SetError("Invalid text enclosed within element.", nullptr);
    // The size value is invalid too, yet the message must remain the one recorded earlier. Reset
    // is what makes the reader usable for a new error.
    EXPECT_FALSE(e.Decode({"req", "r", "size", "3"}));
    EXPECT_EQ(e.Error(), "Missing required attr for element: 'req'");
    e.Reset();
    EXPECT_FALSE(e.error_set);
}

TEST(XmlEngine, UnknownAttributeWarnsOnce) {
    Engine e;
    const std::string long_name = "a_very_long_attribute_name_that_does_not_fit";
    // Two unknown attributes do not fail the decode. The warning kept is the one for the first of
    // them.
    EXPECT_TRUE(e.Decode({long_name.c_str(), "1", "other", "2", "req", "r"}));
    EXPECT_TRUE(e.warned);
    // The text is cut to 38 characters: "Unknown attribute " takes 18, which leaves 20 for the
    // name.
    EXPECT_EQ(std::string(e.warning), ("Unknown attribute " + long_name).substr(0, 38));
}

TEST(XmlEngine, NameTable) {
    name_table_t* t = name_table_new();
    // Pins exact hash values, so a change to the hash function shows up here even if lookups still
    // agree with each other.
    EXPECT_EQ(name_hash("name"), 587u);
    EXPECT_EQ(name_hash("chip"), 788u);
    EXPECT_EQ(name_hash("id"), 88u);
    uint32_t id = name_id(t, "Name");
    // Asking again in another letter case returns the existing id instead of adding a second
    // entry.
    EXPECT_EQ(name_id(t, "NAME"), id);
    EXPECT_EQ(name_id(t, "name"), id);
    EXPECT_TRUE(name_id_match(t, id, "nAmE"));
    EXPECT_FALSE(name_id_match(t, id, "chip"));

    // Two names of one chain: positions 0 and 1.
    std::string first, second;
    std::vector<std::string> seen(NAME_CHAINS);
    // Tries n0, n1 and so on until two names share a hash. There are NAME_CHAINS slots, so a
    // repeat must come after at most NAME_CHAINS + 1 names.
    for (int i = 0; second.empty(); i++) {
        std::string n = "n" + std::to_string(i);
        uint32_t h = name_hash(n.c_str());
        if (seen[h].empty())
            seen[h] = n;
        else
            first = seen[h], second = n;
    }
    // A new table, because t already holds names that could sit in the same chain and shift the
    // positions.
    name_table_t* t2 = name_table_new();
    uint32_t a = name_id(t2, first.c_str());
    uint32_t b = name_id(t2, second.c_str());
    // An id carries the chain in its low 10 bits and the position within that chain above them, so
    // the two names differ in the upper part and agree in the lower.
    EXPECT_EQ(a >> 10, 0u);
    EXPECT_EQ(b >> 10, 1u);
    EXPECT_EQ(a & 0x3FF, b & 0x3FF);
    // Sharing a chain is not enough for a match; the position decides which name is compared.
    EXPECT_FALSE(name_id_match(t2, a, second.c_str()));
    EXPECT_TRUE(name_id_match(t2, b, second.c_str()));

    // Names longer than any fixed buffer hash whole and stay case-blind.
    std::string lower(200, 'q'), upper(200, 'Q');
    // The names differ from a run of 200 q's in the last character alone, so hashing or comparing
    // a shortened copy would wrongly match that run further down.
    lower[199] = 'z';
    upper[199] = 'Z';
    uint32_t long_id = name_id(t, lower.c_str());
    EXPECT_NE(long_id, NAME_ID_NONE);
    EXPECT_EQ(name_id(t, upper.c_str()), long_id);
    EXPECT_TRUE(name_id_match(t, long_id, upper.c_str()));
    EXPECT_FALSE(name_id_match(t, long_id, std::string(200, 'q').c_str()));
    // A null table yields the no-id value instead of a crash.
    EXPECT_EQ(name_id(nullptr, "x"), NAME_ID_NONE);
    name_table_free(t);
    name_table_free(t2);
}

TEST(XmlEngine, CheckElement) {
    XML_BaseParse e;
    // Index 0 stands for being outside the root element, so real names start at 1, and a null ends
    // the list.
    const char* const names[] = {nullptr, "root", "item", nullptr};
    // Bit p of an element's mask permits it inside parent p: root has bit 0 and may open at the
    // top, item has bit 1 and may open inside root. "item" at the top tests bit 0 of its mask,
    // finds it clear and is refused.
    const uint32_t masks[] = {0, 1u << 0, 1u << 1};
    EXPECT_EQ(e.CheckElement("ROOT", names, 0, masks), 1);
    EXPECT_EQ(e.CheckElement("item", names, 1, masks), 2);
    // Without masks the call checks an end tag: the name must be the element currently open, and
    // its index is returned.
    EXPECT_EQ(e.CheckElement("item", names, 2, nullptr), 2);

    struct {
        const char* name;
        int current;
        const uint32_t* masks;
        const char* error;
    } bad[] = {
        {"other", 0, masks, "Invalid top level element name 'other' - not known."},
        {"item", 0, masks, "Element enclosed in invalid element nesting: 'item'."},
        {"root", 2, nullptr, "Not ending same type as nested within: 'root'."},
    };
    for (const auto& c : bad) {
        // A separate reader for each row, since the first error recorded would otherwise be
        // reported for the rest.
        XML_BaseParse r;
        EXPECT_EQ(r.CheckElement(c.name, names, c.current, c.masks), -1);
        char buf[128];
        r.FormatError(buf, sizeof buf);
        EXPECT_STREQ(buf, c.error);
    }
}

TEST(XmlEngine, FeedWithoutParser) {
    XML_BaseParse e;
    EXPECT_STREQ(e.error_text, "(unset error)");
    // Without a parser there is nothing to attach handlers to, so this fails, and so does the feed
    // after it.
    EXPECT_FALSE(e.InstallHandlers());
    EXPECT_FALSE(e.Feed("<a/>", 4));
    // No parser means no position in a document, which is shown as line -1.
    EXPECT_EQ(e.error_line, -1);
    EXPECT_STREQ(e.error_text, "Parser not initialized.");
}

}  // namespace

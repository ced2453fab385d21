// Peripheral-register grammar: element nesting, groups, default positions, enumerations,
// attribute limits, and the linking of instances (location, suffix filtering, id).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_reg.h"

namespace {

// Reads one register document from memory.
struct Doc {
    explicit Doc(const std::string& body) {
        // A null path prepares the parser without opening a file; without that step Feed fails.
        // The body then goes in as one piece and the zero-length feed ends the document. The &&
        // chain stops at the first failure, so ok tells whether the whole read succeeded.
        ok = parse_xml_file(&r, nullptr) && r.Feed(body.data(), static_cast<int>(body.size())) && r.Feed("", 0);
    }
    // The pointers returned by Def and Inst lead into r's records, so the Doc must outlive their
    // use.
    ~Doc() { r.Reset(); }
    std::string Error() const {
        char buf[PART_MSG_SIZE];
        r.FormatError(buf, sizeof buf);
        return buf;
    }
    periph_def_t* Def(const char* id) const {
        for (periph_def_t* d = r.peripherals; d != nullptr; d = d->next)
            if (std::string(d->id) == id) return d;
        return nullptr;
    }
    // Searches through the definitions, so an instance is found only after it has been linked to
    // one. The id compared is the one left after linking, which may be shorter than the id in the
    // file.
    periph_instance_t* Inst(const char* id) const {
        for (periph_def_t* d = r.peripherals; d != nullptr; d = d->next)
            for (periph_instance_t* i = d->instances; i != nullptr; i = i->def_next)
                if (std::string(i->id) == id) return i;
        return nullptr;
    }
    XML_RegParse r;
    bool ok = false;
};

// "group:reg,reg;group:reg" for a group list; the head group is shown as "-".
std::string Layout(const reg_group_t* g) {
    std::string s;
    for (; g != nullptr; g = g->next) {
        // Registers placed directly under a peripheral live in a group without an id, hence the
        // dash for a null id.
        s += std::string(g->id != nullptr ? g->id : "-") + ":";
        for (const reg_def_t* r = g->registers; r != nullptr; r = r->next)
            s += std::string(r->id) + (r->next != nullptr ? "," : "");
        s += g->next != nullptr ? ";" : "";
    }
    return s;
}

std::string Sys(const std::string& body) { return "<system>" + body + "</system>"; }

// Exactly one of the last two members is set in each row: a null error means check is called
// without a test for empty, and a failing document never reaches check.
struct reg_case_t {
    const char* what;
    std::string doc;
    const char* error;  // null: the read succeeds and check runs
    std::function<void(const Doc&)> check;
};

// Covers what the reader accepts and the exact text of each refusal. In the first case D follows a
// closed group and goes back to the head group after A and B, giving "-:A,B,D;G:C". Groups and
// registers may not contain their own kind.
TEST(RegisterFile, Grammar) {
    const reg_case_t cases[] = {
        {"head group, then a group",
         Sys("<peripheral id='P'><register id='A'/><register id='B'/>"
             "<group id='G'><register id='C'/></group><register id='D'/></peripheral>"),
         nullptr, [](const Doc& d) { EXPECT_EQ(Layout(d.Def("P")->groups), "-:A,B,D;G:C"); }},
        {"nested group", Sys("<peripheral id='P'><group id='G'><group id='H'/></group></peripheral>"),
         "Element enclosed in invalid element nesting: 'group'.", nullptr},
        {"register in register", Sys("<peripheral id='P'><register id='A'><register id='B'/></register></peripheral>"),
         "Element enclosed in invalid element nesting: 'register'.", nullptr},
        {"enum reference after a format",
         Sys("<peripheral id='P'><register id='A' format='hex' enum='offOn'/>"
             "<register id='B' enum='offOn' format='binary'/></peripheral>"),
         nullptr,
         [](const Doc& d) {
             reg_def_t* a = d.Def("P")->groups->registers;
             // References are positions in the enumeration list, counted from 0, and offOn is at
             // 2.
             EXPECT_EQ(a->enum_ref, 2u);
             // Attributes take effect in the order they are written. On A the enum comes after
             // format='hex' and replaces it; on B the later format='binary' replaces the one set
             // by the enum, while the reference is a separate field.
             EXPECT_EQ(a->format, FMT_ENUM);
             EXPECT_EQ(a->next->format, FMT_BINARY);
         }},
        {"file enumeration after the built-ins",
         Sys("<enumeration id='mode'>  Modes of operation <enum name='slow' value='0'/>"
             "<enum name='fast' value='1' display='true' description='quick'/></enumeration>"
             "<peripheral id='P'><register id='A'><field id='F' enum='MODE'/></register></peripheral>"),
         nullptr,
         [](const Doc& d) {
             // The built-ins take positions 0 to 2, so the first enumeration from the file gets 3.
             // It is defined as 'mode' and referred to as 'MODE'.
             EXPECT_EQ(d.Def("P")->groups->registers->fields->enum_ref, 3u);
             enum_def_t* e = d.r.EnumAt(3);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->count, 2u);
             EXPECT_STREQ(e->entries[1].description, "quick");
             // Leading blanks of the enumeration's text are dropped and the trailing one is kept.
             EXPECT_STREQ(d.r.text, "Modes of operation ");
         }},
        {"stride 2 and default positions",
         Sys("<peripheral id='P' stride='2' defRegSize='2'><register id='A'/><register id='B'>"
             "<field id='X' offset='[3:1]'/><field id='Y'/></register><register id='C' offset='0x10'/>"
             "<register id='D'/></peripheral>"),
         nullptr,
         [](const Doc& d) {
             // Without an offset a register starts where the previous one ended. At 2 bytes each,
             // A is at 0 and B at 2; C is placed at 0x10, so D lands at 0x10 + 2 = 0x12.
             periph_def_t* p = d.Def("P");
             EXPECT_EQ(p->stride, 2);
             reg_def_t* a = p->groups->registers;
             EXPECT_EQ(a->size, 2);
             EXPECT_EQ(a->offset, 0u);
             EXPECT_EQ(a->next->offset, 2u);
             EXPECT_EQ(a->next->next->next->offset, 0x12u);
             reg_field_t* y = a->next->fields->next;
             // The same rule holds for bits: X covers 1 to 3, so Y starts at bit 4, and with no
             // width given it is one bit, with both ends at 4.
             EXPECT_EQ(y->offset[0], 4);
             EXPECT_EQ(y->offset[1], 4);
         }},
        {"stride 3", Sys("<peripheral id='P' stride='3'/>"), "Invalid value for attr: 3", nullptr},
        {"bitSize 32", Sys("<peripheral id='P'><register id='A' bitSize='32'/></peripheral>"),
         "Invalid value for attr: 32", nullptr},
        {"text outside enumeration", Sys("<peripheral id='P'>stray</peripheral>"),
         "Invalid text enclosed within element.", nullptr},
        {"register without id", Sys("<peripheral id='P'><register offset='4'/></peripheral>"),
         "Missing required attr for element: 'id'", nullptr},
        {"undefined definition",
         Sys("<peripheralInstance id='X_1' derived_from='Y'/><peripheral id='Y'/>"),
         "PeripheralInstance X_1 is derived from Peripheral 'Y' which is not defined.", nullptr},
        {"end of another kind", "<system><peripheral id='P'></system>", "mismatched tag", nullptr},
    };
    for (const reg_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        Doc d(c.doc);
        if (c.error == nullptr) {
            // Fatal, so that check does not follow null pointers into a document that failed to
            // read.
            ASSERT_TRUE(d.ok) << d.Error();
            c.check(d);
        } else {
            // The undefined-definition case does contain Y, but after the instance that derives
            // from it. Linking happens as the instance is read, so a definition has to come first.
            EXPECT_FALSE(d.ok);
            EXPECT_EQ(d.Error(), c.error);
        }
    }
}

TEST(RegisterFile, Instances) {
    // The part of an instance id after "_" is tested against each enableFor. For 2, lt2 fails
    // "<2", ne23 matches neither "!=2" nor "3", F3 fails ">2" and G3 fails "= 3", so all four are
    // left out. For 3, lt2 alone is left out.
    Doc d(Sys("<peripheral id='GPIO'>"
              "<group id='G1'><register id='lt2' enableFor='&lt;2'/><register id='R1'/></group>"
              "<group id='G2'><register id='ne23' enableFor='!=2, 3'/><register id='R2'/>"
              "<register id='R3'><field id='F3' enableFor='>2'/><field id='F4'/></register></group>"
              "<group id='G3' enableFor='= 3'><register id='R4'/></group></peripheral>"
              "<peripheralInstance id='GPIO_2' derived_from='gpio' location='APB+0x400'/>"
              "<peripheralInstance id='GPIO_3' derived_from='GPIO' location='0x4000'/>"
              "<peripheralInstance id='GPIO_A' derived_from='GPIO' location='AHB'/>"));
    ASSERT_TRUE(d.ok) << d.Error();
    periph_instance_t* g2 = d.Inst("GPIO_2");
    periph_instance_t* g3 = d.Inst("GPIO_3");
    periph_instance_t* ga = d.Inst("GPIO");  // non-decimal suffix: cut before "_"
    // Each of the three must be found before the lines below look inside it.
    ASSERT_TRUE(g2 && g3 && ga);
    EXPECT_EQ(Layout(g2->groups), "G1:R1;G2:R2,R3");
    // In the instance for 2 the second group holds R2 and R3, and R3's field list is F4 alone.
    EXPECT_EQ(g2->groups->next->registers->next->fields->next, nullptr);  // F3 dropped for 2
    EXPECT_EQ(Layout(g3->groups), "G1:R1;G2:ne23,R2,R3;G3:R4");
    EXPECT_NE(g3->groups->next->registers->next->next->fields->next, nullptr);  // F3 kept for 3
    // A location is split at the plus sign into a bus name and a base: "APB+0x400" gives both. A
    // bare number gives a base and a null name, and a bare word gives just the name.
    EXPECT_STREQ(g2->location, "APB");
    EXPECT_EQ(g2->base, 0x400u);
    EXPECT_EQ(g3->location, nullptr);
    EXPECT_EQ(g3->base, 0x4000u);
    EXPECT_STREQ(ga->location, "AHB");
    // Linking clears the name of the definition, as the instance now hangs on the definition
    // itself.
    EXPECT_EQ(g2->derived_from, nullptr);
    // The shared definition stays whole for every instance.
    EXPECT_EQ(Layout(d.Def("GPIO")->groups), "G1:lt2,R1;G2:ne23,R2,R3;G3:R4");
}

// The result is true when no item of the list admits the suffix. An operator belongs to its own
// item: in "!=2,3" the suffix 3 passes, while 2 fails the first item and does not equal the
// second. An empty list or an empty item admits nothing, blanks around items are ignored, and
// letters compare without regard to case.
TEST(RegisterFile, EnableLists) {
    struct {
        const char* list;
        const char* suffix;
        bool excluded;
    } cases[] = {
        {"<2", "2", true},       {"<2", "1", false},    {">2", "3", false},
        {"!=2,3", "2", true},    {"!=2,3", "3", false}, {"=a", "A", false},
        {"0, 1 ,  2", "2", false}, {"", "0", true},      {"x,,y", "z", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(enable_list_excludes(c.list, c.suffix), c.excluded) << c.list << " / " << c.suffix;
}

}  // namespace

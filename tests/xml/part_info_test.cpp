// Part-information grammar and the part data applied to the chip: selection of vendor and
// part, records, the texts and levels of every failure, cut texts, memory regions, and the
// loaders' path through the register view's hooks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "expat_xml/part_apply.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xml_parse_info.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/dir_path.h"

namespace {

// Runs the part-information reader and the functions that copy its records into a chip against XML
// files written to a temporary folder. A document is built with List and Info, stored by Write or
// Part, then read either directly by an XML_InfoListParse or through apply_part_info on the
// fixture's chip. Messages from the chip arrive in capture, which appends them to g_reports; that
// vector is shared by the tests, so it has to be cleared before a test counts reports. The later
// tests plug in their own callbacks: accept_flash for memory regions, and view_load with view_add
// for the register view.
std::vector<std::pair<std::string, int>> g_reports;
// The report hook receives just a text and a level, with no context pointer, so the sink has to be
// a global. The text is copied into a std::string and stays readable after the call returns.
void capture(const char* text, int level) { g_reports.emplace_back(text, level); }

// Gives each test its own folder, search path and chip. The fixture owns dirs_ and lends it to the
// chip through part_dirs, so the two have to be torn down in the right order.
class PartInfo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/partinfoXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dirs_ = new_dir_path('/', ':', 16);
        dirs_->AddDir(dir_.c_str());
        // The init call comes before the field assignments, since they fill in the chip it has set
        // up.
        chip_part_data_init(&chip_);
        chip_.part_dirs = dirs_;
        chip_.report = capture;
        // The same vendor name that the matching documents pass to List; a list for another vendor
        // would contribute nothing.
        chip_part_data_set_vendor(&chip_, "Bralt");
        g_reports.clear();
    }
    void TearDown() override {
        // The chip is released while the search path it points to still exists; dirs_ is deleted
        // after it.
        chip_part_data_release(&chip_);
        delete dirs_;
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Returns the full path, for tests that hand the file straight to parse_xml_file. Mode "wb"
    // truncates, so a table-driven test can reuse one file name and each case sees just its own
    // document.
    std::string Write(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        return path;
    }
    // Writes part.xml and points the chip at it for the given part name.
    void Part(const std::string& body, const char* part) {
        Write("part.xml", body);
        // The name is a malloc'd string held by the chip, so the old one is freed before a strdup
        // copy takes its place. The bare file name is enough because the test folder is on
        // part_dirs.
        std::free(chip_.part_file);
        chip_.part_file = strdup("part.xml");
        chip_part_data_set_part(&chip_, part);
    }
    static std::string Error(XML_BaseParse& r) {
        char buf[PART_MSG_SIZE];
        r.FormatError(buf, sizeof buf);
        return buf;
    }

    std::string dir_;
    DirPath* dirs_ = nullptr;
    chip_part_data_t chip_;
};

// Attribute values are set in single quotes, so attrs goes in as ready-made text and no argument
// may hold an apostrophe that would end a value early.
std::string Info(const std::string& name, const std::string& attrs, const std::string& chip_body) {
    return "<info name='" + name + "' " + attrs + "><chip>" + chip_body + "</chip></info>";
}
std::string List(const std::string& vendor, const std::string& body) {
    return "<infoList vendor='" + vendor + "'>" + body + "</infoList>";
}

// The reader is told the vendor and part, and keeps the matching info elements in a list linked by
// next, newest at the head. In the second case FIRST, an unrelated VCHIP2 and SECOND are read, so
// the count is 2 and the head is SECOND. Vendor and part both match without regard to case.
TEST_F(PartInfo, Selection) {
    struct {
        const char* what;
        std::string doc;
        const char* chip_name;  // of the selected info; null: none selected
        int count;
    } cases[] = {
        {"other vendor's list is inert",
         List("Other", Info("VCHIP1", "", "<name>OTHER</name>")), nullptr, 0},
        {"later of two matching infos first",
         List("Bralt", Info("VCHIP1", "", "<name>FIRST</name>") + Info("VCHIP2", "", "") +
                           Info("VCHIP1", "", "<name>SECOND</name>")),
         "SECOND", 2},
        {"name without regard to case", List("bralt", Info("vchip1", "", "<name>LOWER</name>")), "LOWER", 1},
        {"vendor text untrimmed, processor unchecked",
         List("Bralt", "<info name='VCHIP1'><chip><vendor>  Spaced </vendor></chip>"
                       "<processor><anything odd='1'><name>P</name></anything></processor></info>"),
         nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("sel.xml", c.doc);
        XML_InfoListParse r("Bralt", "VCHIP1");
        // A document in which nothing matches still parses successfully; the first case gets true
        // here and a count of 0.
        ASSERT_TRUE(parse_xml_file(&r, path.c_str())) << Error(r);
        int n = 0;
        for (part_info_t* i = r.infos; i != nullptr; i = i->next) n++;
        EXPECT_EQ(n, c.count);
        if (c.chip_name != nullptr) {
            // The fatal assert guards the dereference on the next line, which would crash on an
            // empty list.
            ASSERT_NE(r.infos, nullptr);
            EXPECT_STREQ(r.infos->chip_name, c.chip_name);
        }
        // One case checks the vendor text as well: both leading spaces and the trailing one must
        // survive. Its nonsense processor content must not fail the read either.
        if (std::string(c.what).find("untrimmed") != std::string::npos) {
            EXPECT_STREQ(r.infos->vendor, "  Spaced ");
        }
    }
}

TEST_F(PartInfo, Records) {
    std::string path = Write("rec.xml", List("Bralt", Info("VCHIP1", "match_ID='1 2 3 4 5 6'",
        "<memory id='F' type='flash' size='0x100'/><memory id='R' type='RAM'/>"
        "<memoryInstance id='A' derived_from='F'/><memoryInstance id='B' derived_from='R'/>"
        "<PeripheralInstance id='UART_0' derived_from='UART' location='APB+4'/>")));
    XML_InfoListParse r("Bralt", "VCHIP1");
    ASSERT_TRUE(parse_xml_file(&r, path.c_str())) << Error(r);
    part_info_t* i = r.infos;
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->match_ID[0], 1u);
    EXPECT_EQ(i->match_ID[3], 4u);  // numbers past the four slots are dropped
    // Records are pushed at the head, so R, declared second, comes first and F follows it. The
    // type words are matched without regard to case: 'flash' here and 'Flash' in other tests are
    // both accepted.
    EXPECT_EQ(i->memories->next->type, MEMTYPE_FLASH);
    EXPECT_EQ(i->memories->type, MEMTYPE_RAM);
    EXPECT_STREQ(i->mem_instances->id, "B");  // reverse document order until applied
    EXPECT_STREQ(i->periph_instances->derived_from, "UART");
    // The owner mark tells an instance declared by the part information from one that came out of
    // a peripheral file.
    EXPECT_EQ(i->periph_instances->owner, PERIPH_INST_FROM_PART);

    // Each body is placed inside an otherwise valid chip element, so the error can come from that
    // body alone. The last one puts an info inside a chip, which is a known element under the
    // wrong parent.
    struct {
        const char* what;
        std::string chip_body;
        const char* error;
    } bad[] = {
        {"instance without derived_from", "<PeripheralInstance id='X' base='1'/>",
         "Missing required attr for element: 'derived_from'"},
        {"unknown reset name", "<reset sys='warm'/>", "Unknown enum constant, not found in predefined list: warm"},
        {"unknown memory type", "<memory id='M' type='Disk'/>",
         "Unknown enum constant, not found in predefined list: Disk"},
        {"wrong parent", "<info name='VCHIP1'/>", "Element enclosed in invalid element nesting: 'info'."},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        std::string p = Write("bad.xml", List("Bralt", Info("VCHIP1", "", c.chip_body)));
        // A new reader for each case, because the first recorded error stays in a reader and would
        // hide the next one.
        XML_InfoListParse b("Bralt", "VCHIP1");
        EXPECT_FALSE(parse_xml_file(&b, p.c_str()));
        EXPECT_EQ(Error(b), c.error);
    }
}

TEST_F(PartInfo, AppliedToChip) {
    // Longer than both destination fields, so one name shows two different cuts: 31 characters in
    // part_name and 255 in full_name.
    const std::string long_name(300, 'N');
    // The instances M1 and M2 are declared before the memory D they derive from. This works
    // because the derivation is resolved after the whole document has been read, not while the
    // instance element is being handled.
    Part(List("Bralt", Info("VCHIP1", "match_ID='0x11,0x22,0x33,0x44,0x55,0x66'",
                            "<name ver='" + std::string(40, 'v') + "' family='" + std::string(80, 'f') +
                                "'>" + long_name + "</name><reset sys='none' core='real'/>"
                                "<prog_flash size='0x1000'/><memoryInstance id='M1' derived_from='D'/>"
                                "<memoryInstance id='M2' derived_from='D'/><memory id='D' type='ROM'/>")),
         "VCHIP1");
    XML_InfoListParse r("Bralt", "VCHIP1");
    // Success is a null pointer; a failure returns one of the PART_ERR_ texts instead.
    ASSERT_EQ(apply_part_info(&chip_, &r, "Bralt"), nullptr);
    // The part number is the first match_ID value.
    EXPECT_EQ(chip_.part_number, 0x11u);
    EXPECT_EQ(std::string(chip_.part_name), long_name.substr(0, 31));
    // The vendor, a space and the name are joined before the cut: "Bralt " takes 6 characters,
    // which leaves room for 249 of the 300 N's.
    EXPECT_EQ(std::string(chip_.full_name), ("Bralt " + long_name).substr(0, 255));
    EXPECT_EQ(std::string(chip_.version), std::string(33, 'v'));
    EXPECT_EQ(std::string(chip_.family), std::string(63, 'f'));
    EXPECT_EQ(chip_.sys_reset_kind, RESET_KIND_NONE);
    EXPECT_EQ(chip_.core_reset_kind, RESET_KIND_REAL);
    EXPECT_EQ(chip_.flash_driver, nullptr);
    EXPECT_EQ(chip_.has_flash, 1);  // set by the prog_flash record alone
    EXPECT_STREQ(r.infos->mem_instances->id, "M1");  // document order once applied
    // Runs after apply_part_info, which has put the instances in document order. A null callback
    // is accepted, and the regions are still built.
    ASSERT_EQ(enumerate_memory_regions(&chip_, &r, nullptr, nullptr), nullptr);
    // A region takes its name from the instance, not from the memory D, while its kind follows
    // from D being ROM.
    EXPECT_STREQ(chip_.regions->name, "M1");
    EXPECT_EQ(chip_.regions->kind, 1u);
}

TEST_F(PartInfo, Failures) {
    // No matching info: the message and the result text.
    Part(List("Bralt", Info("VCHIP1", "", "")), "VCHIP9");
    {
        // Built with the same part name as the chip, VCHIP9, for which the document has no info.
        XML_InfoListParse r("Bralt", "VCHIP9");
        EXPECT_EQ(apply_part_info(&chip_, &r, "Bralt"), PART_ERR_INFO_MISSING);
        // Fatal, because the following lines index the first report.
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].first, "XML Error in part info file " + dir_ + "/part.xml: no matching info 'VCHIP9'");
        EXPECT_EQ(g_reports[0].second, 0);
    }
    // Unknown attribute: a warning, the read goes on.
    g_reports.clear();
    // The attribute sits on the matching info element. The result is still a success, and the
    // warning is the single report.
    Part(List("Bralt", Info("VCHIP1", "colour='red'", "")), "VCHIP1");
    {
        XML_InfoListParse r("Bralt", "VCHIP1");
        EXPECT_EQ(apply_part_info(&chip_, &r, "Bralt"), nullptr);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].first, "XML Warning from file " + dir_ + "/part.xml: Unknown attribute colour");
    }
    // Part file missing, not on the path, unreadable; one that is there but cannot be opened
    // (a folder in its place, a path through a file) says why instead of "not on path".
    ASSERT_EQ(mkdir((dir_ + "/folder.xml").c_str(), 0755), 0);
    // Relies on part.xml having been written as a regular file above: using it as a folder in a
    // path is what makes the open fail with "Not a directory".
    const std::string through_file = dir_ + "/part.xml/inner.xml";
    struct {
        std::string file;
        const char* body;
        std::string message;
    } load[] = {
        {"", nullptr, "XML Error - no chip/processor XML file available."},
        {"gone.xml", nullptr, "XML Error - no chip/processor XML file 'gone.xml' on path."},
        {"folder.xml", nullptr, "XML Error - can't open chip/processor XML file 'folder.xml': Is a directory."},
        {through_file, nullptr, "XML Error - can't open chip/processor XML file '" + through_file + "': Not a directory."},
        {"cut.xml", "<infoList vendor='Bralt'>",
         "XML Error in directory file " + dir_ + "/cut.xml on line 1: no element found"},
    };
    for (const auto& c : load) {
        SCOPED_TRACE(c.message);
        g_reports.clear();
        std::free(chip_.part_file);
        // An empty name in the table stands for a null part_file, which has its own message,
        // distinct from a name that was searched for and not found.
        chip_.part_file = c.file.empty() ? nullptr : strdup(c.file.c_str());
        // Cases without a body leave the disk alone, so gone.xml stays absent and folder.xml stays
        // a folder.
        if (c.body != nullptr) Write(c.file, c.body);
        XML_InfoListParse r("Bralt", "VCHIP1");
        // The five causes share one result code, so the reported text is what tells them apart.
        EXPECT_EQ(apply_part_info(&chip_, &r, "Bralt"), PART_ERR_PARSE);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].first, c.message);
    }
}

TEST_F(PartInfo, ValuesThatDoNotFitOrWrapAreRefusedNamingTheAttribute) {
    // Sizes and locations are 32-bit. 0x100000000 is one more than the largest value, and the
    // 23-digit number is too large even for 64 bits. For wrapping, 0xFFFFF000 + 0x2000 gives
    // 0x100001000, past the 4 GB end, and is refused; 0xFFFFF000 + 0x1000 gives exactly
    // 0x100000000, so the region ends flush with the address space and is accepted. A minus sign
    // is refused rather than turned into a large unsigned value.
    const struct {
        const char* chip_body;
        const char* error;  // "" for a part that reads
    } cases[] = {
        {"<memory id='F' type='Flash' size='0x100000000'/>", "Value out of range for attr: size"},
        {"<memory id='F' type='Flash' size='99999999999999999999999'/>", "Value out of range for attr: size"},
        {"<prog_flash location='0' size='0x1000' blocksz='0x400' wordsz='-4'/>", "Value out of range for attr: wordsz"},
        {"<prog_flash location='0' size='0x1000' blocksz='0'/>", "Zero is not a valid value for attr: blocksz"},
        {"<prog_flash location='0xFFFFF000' size='0x2000'/>",
         "Region wraps past the end of the 4 GB address space, attr: size"},
        {"<memoryInstance id='I' location='0xFFFFFF00' size='0x200'/>",
         "Region wraps past the end of the 4 GB address space, attr: size"},
        {"<prog_flash location='0xFFFFF000' size='0x1000' blocksz='0x400' wordsz='4'/>", ""},
        {"<memory id='F' type='Flash' size='0xFFFFFFFF'/>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip_body);
        Part(List("Bralt", Info("VCHIP1", "", c.chip_body)), "VCHIP1");
        g_reports.clear();
        XML_InfoListParse r("Bralt", "VCHIP1");
        const char* st = apply_part_info(&chip_, &r, "Bralt");
        if (*c.error == '\0') {
            EXPECT_EQ(st, nullptr);
            continue;
        }
        EXPECT_EQ(st, PART_ERR_PARSE);
        // A substring search pins the reason and the attribute name while leaving the surrounding
        // text free.
        EXPECT_NE(Error(r).find(c.error), std::string::npos) << Error(r);
    }
}

TEST_F(PartInfo, AFifoNamedAsThePartFileIsRefusedWithoutBlocking) {
    // The setup is done by hand because Part would open the name for writing, and opening a FIFO
    // that way waits for a reader. In the same way a plain blocking open for reading would wait
    // for a writer, and none exists here, so a loader that did so would hang the test.
    ASSERT_EQ(mkfifo((dir_ + "/part.xml").c_str(), 0600), 0);
    std::free(chip_.part_file);
    chip_.part_file = strdup("part.xml");
    chip_part_data_set_part(&chip_, "VCHIP1");
    XML_InfoListParse r("Bralt", "VCHIP1");
    EXPECT_EQ(apply_part_info(&chip_, &r, "Bralt"), PART_ERR_PARSE);
}

// Holds one "name:driver" entry for each call of accept_flash. It is global, so a test clears it
// before each enumeration it wants to count.
std::vector<std::string> g_flash;
// With a null ctx it accepts every region; otherwise ctx is the name of the region to refuse. The
// call is recorded before the decision, so a refused region shows up in g_flash too.
bool accept_flash(void* ctx, const char* name, uint32_t, uint32_t, const char* driver) {
    g_flash.push_back(std::string(name) + ":" + driver);
    return ctx == nullptr || std::string(name) != static_cast<const char*>(ctx);
}

TEST_F(PartInfo, MemoryRegionFailures) {
    const std::string long_driver(300, 'd');
    Part(List("Bralt", Info("VCHIP1", "",
                            "<memory id='F' type='Flash' size='0x100'/>"
                            "<memoryInstance id='A' derived_from='F'/>"
                            "<memoryInstance id='B' derived_from='F' driver='" + long_driver + "'/>"
                            "<memoryInstance id='C' derived_from='F'/>")),
         "VCHIP1");
    XML_InfoListParse r("Bralt", "VCHIP1");
    ASSERT_EQ(apply_part_info(&chip_, &r, "Bralt"), nullptr);
    g_flash.clear();
    // An over-long driver: its region is kept without a driver, then the enumeration fails.
    EXPECT_EQ(enumerate_memory_regions(&chip_, &r, accept_flash, nullptr), PART_ERR_ENUMERATION);
    // Just A reached the callback. B was stopped by its driver text before the callback ran, and C
    // was never looked at.
    EXPECT_EQ(g_flash, std::vector<std::string>{"A:"});
    ASSERT_NE(chip_.regions->next, nullptr);
    EXPECT_STREQ(chip_.regions->next->driver, "");
    EXPECT_EQ(chip_.regions->next->next, nullptr);
    // A refusing callback stops the enumeration.
    g_flash.clear();
    // The context parameter is a non-const void pointer, so the name is kept in a writable array.
    char refuse[] = "A";
    // The second run uses the same chip and reader. A is refused on its first call, so the single
    // entry in g_flash is A itself and B's driver is never reached.
    EXPECT_EQ(enumerate_memory_regions(&chip_, &r, accept_flash, refuse), PART_ERR_ENUMERATION);
    EXPECT_EQ(g_flash.size(), 1u);
}

TEST_F(PartInfo, DefaultChipMessages) {
    // The directory file is found by its name, the vendor followed by "_directory.xml". It lists a
    // chip A and no default, which the second half of the test depends on.
    Write("Bralt_directory.xml", "<directory><chips vendor='Bralt'><chip name='A' xml_file='a.xml'/></chips></directory>");
    // find_directory_xml fills this buffer, and find_part_xml is then given the same path to read.
    char path[PART_PATH_SIZE];
    // A chip file that is there but cannot be read is said so, with the reason, and the
    // search goes on to the vendor's directory file.
    chip_part_data_set_part(&chip_, "VCHIP1");
    // The part name plus ".xml" is tried first, and a folder of that name exists but cannot be
    // read as a file.
    ASSERT_EQ(mkdir((dir_ + "/VCHIP1.xml").c_str(), 0755), 0);
    ASSERT_TRUE(find_directory_xml(&chip_, path, sizeof path, "Bralt"));
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].first, "XML Error - can't open part file 'VCHIP1.xml': Is a directory");
    EXPECT_EQ(g_reports[1].first, "Found vendor directory XML file in " + std::string(path));
    // With no part name the lookup asks for the vendor's default chip instead of a named one.
    chip_part_data_set_part(&chip_, nullptr);
    // The flag changes the second message and its level, 0 when detection will follow and 1 when
    // it cannot. The lookup result is null either way.
    for (bool auto_detect : {true, false}) {
        g_reports.clear();
        XML_LookupParse lookup("Bralt");
        EXPECT_EQ(find_part_xml(&chip_, &lookup, path, "Bralt", auto_detect), nullptr);
        ASSERT_EQ(g_reports.size(), 2u);
        EXPECT_EQ(g_reports[0].first, "Cannot find 'default chip' in " + std::string(path));
        EXPECT_EQ(g_reports[1].first, auto_detect ? "Will try to auto-detect chip."
                                                  : "Using minimal processor - cannot detect chip.");
        EXPECT_EQ(g_reports[1].second, auto_detect ? 0 : 1);
    }
}

// A register view that keeps what it is given, as the chip object's view does.
struct view_t {
    std::vector<std::string> added;
    // Pointers as handed over, in the same order as added, so the test can free the right ones at
    // the end.
    std::vector<periph_instance_t*> taken;
    enum_def_t* enums = nullptr;
};

bool view_load(void*, const char* path, part_report_fn, XML_RegParse* reader, periph_instance_t* list,
               char*, std::size_t) {
    // The file has to be read first, because linking looks up the peripheral definitions it
    // contains.
    if (!parse_xml_file(reader, path)) return false;
    // Walks the part's own instances through next; the list inside a definition uses def_next
    // instead. LinkInstance returns null on success or a malloc'd error text, which is freed here,
    // and the instance that failed is skipped.
    for (periph_instance_t* i = list; i != nullptr; i = i->next) {
        if (char* err = reader->LinkInstance(i)) {
            std::free(err);
            continue;
        }
        i->derived_from = strdup("");
    }
    return true;
}

bool view_add(void* ctx, periph_def_t* def, periph_instance_t* inst, enum_def_t* enums, bool from_part) {
    auto* v = static_cast<view_t*>(ctx);
    // Takes inst out of the definition's list, so the definition no longer holds what the view
    // keeps. Working on the address of the link treats the head like a later entry: in X, inst, Y
    // the walk stops at X's def_next, which then points to Y. The instance must be on that list,
    // as the loop has no end test.
    periph_instance_t** link = &def->instances;
    while (*link != inst) link = &(*link)->def_next;
    *link = inst->def_next;
    v->added.push_back(std::string(inst->id) + (from_part ? " part" : " file"));
    v->taken.push_back(inst);
    // The latest pointer replaces the previous one, so the list is freed once, however many
    // instances were added.
    v->enums = enums;
    return true;
}

TEST_F(PartInfo, LoadPartInfoThroughTheView) {
    // Provides the definition that both instances derive from. The part writes it as 'uart' and
    // the file as 'UART', so the link has to ignore case.
    Write("periph.xml",
          "<system><peripheral id='UART'><register id='DR'/></peripheral>"
          "<peripheralInstance id='UART_9' derived_from='UART' location='0x4000'/></system>");
    Part(List("Bralt", "<info name='VCHIP1'><chip><PeripheralInstance id='UART_0' derived_from='uart'/>"
                       "</chip><link href='periph.xml'/></info>"),
         "VCHIP1");
    chip_.periph_file = strdup("periph.xml");
    view_t view;
    // The view is the context passed back to the hooks; the two null slots are hooks this test
    // does without.
    chip_.hooks = {&view, nullptr, nullptr, view_load, view_add};
    EXPECT_TRUE(load_part_info(&chip_));
    EXPECT_FALSE(load_part_info(&chip_));  // once per chip
    // The instance from the part information is added before the one found in the peripheral file.
    EXPECT_EQ(view.added, (std::vector<std::string>{"UART_0 part", "UART_9 file"}));
    ASSERT_NE(view.enums, nullptr);
    // The list handed to the view begins with a built-in enumeration, even though the file defines
    // none.
    EXPECT_STREQ(view.enums->id, "disEna");
    // The view owns what it took: the file's instance and the enumeration list.
    enum_list_free(view.enums);
    // Index 1 is UART_9, which came from the file. UART_0 at index 0 belongs to the part
    // information and must not be freed here.
    periph_instance_free(view.taken[1]);
}

}  // namespace

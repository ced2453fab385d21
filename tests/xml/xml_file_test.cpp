// The chunked file reader: chunk boundaries, include elements cut by them, include paths,
// the end-of-document mark and the set-up failures, on files generated per test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"

namespace {

// Gives each test a private directory and turns parser state into strings, so a case can be
// compared with one literal. GoogleTest builds a fresh fixture per test, hence files written by
// one test are not seen by another.
class FileReader : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array, not a pointer to a literal.
        char tmpl[] = "/tmp/xmlfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Opening with "wb" truncates, so the case loops can reuse "main.xml" without leftovers from a
    // longer earlier body. The body is written byte for byte, which the exact-size cases depend
    // on.
    std::string Write(const std::string& name, const std::string& body) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        return path;
    }
    // A directory document of exactly size bytes: padding goes into a comment.
    static std::string Padded(const std::string& head, const std::string& tail, std::size_t size) {
        std::string open = head + "<!--", close = "-->" + tail;
        // The fill is what remains after both ends: for the 70000-byte include, open is 39 bytes
        // and close 3, leaving 69958 'p'. The subtraction is unsigned, so size must be at least
        // open plus close. The filler has no hyphen, since "--" may not occur inside an XML
        // comment, and no newline, so reported line numbers stay put.
        return open + std::string(size - open.size() - close.size(), 'p') + close;
    }
    std::string Error(XML_BaseParse& r) {
        char buf[PART_MSG_SIZE];
        r.FormatError(buf, sizeof buf);
        return std::to_string(r.error_line) + ": " + buf;
    }
    std::string Chips(XML_LookupParse& r) {
        std::string s;
        // Each name is put in front of the text so far, which reverses the list: a list holding C9
        // then C1 gives "C1 C9 ". Expected strings are therefore in document order and end with a
        // space.
        for (dir_chip_t* c = r.chips; c != nullptr; c = c->next) s = std::string(c->name) + " " + s;
        return s;
    }

    std::string dir_;
};

// Leaves directory and chips open for kTail to close. C1 before the middle part and C9 after it
// show that parsing both reached that part and carried on beyond it.
const char kHead[] = "<directory><chips vendor='Bralt'><chip name='C1' xml_file='c1.xml'/>";
const char kTail[] = "<chip name='C9' xml_file='c9.xml'/></chips></directory>";

TEST_F(FileReader, ChunkBoundaries) {
    // XML allows a declaration only at the very start of a document, yet this one follows two
    // newlines and is pulled into the middle of another document. C5 must still come through.
    Write("inc.xml", "\n\n<?xml version='1.0'?>\n<chip name='C5' xml_file='c5.xml'/>");
    // The chip stands first and the closing "-->" last. If the later part of the include were
    // lost, the comment would stay open and swallow kTail, so C9 would be missing.
    std::string big_inc = "<?xml version='1.0'?>" + Padded("<chip name='C6' xml_file='c6.xml'/>", "", 70000);
    Write("big_inc.xml", big_inc);
    const std::string inc = "<xi:include href=\"inc.xml\"/>";
    // The include element is 28 bytes long. Starting 5 bytes before the boundary leaves "<xi:i" in
    // the first chunk; starting 14 before leaves "<xi:include hr".
    struct {
        const char* what;
        std::string body;
        const char* chips;
    } cases[] = {
        {"exactly one chunk", Padded(kHead, kTail, XML_CHUNK_SIZE), "C1 C9 "},
        {"one byte past a chunk", Padded(kHead, kTail, XML_CHUNK_SIZE + 1), "C1 C9 "},
        // The include tag starts 5 bytes before the chunk boundary.
        {"include across the boundary",
         Padded(kHead, "", XML_CHUNK_SIZE - 5) + inc + kTail, "C1 C5 C9 "},
        // The tag's name fits the chunk, its ">" does not.
        {"include element cut after its name",
         Padded(kHead, "", XML_CHUNK_SIZE - 14) + inc + kTail, "C1 C5 C9 "},
        {"included file of two chunks",
         std::string(kHead) + "<xi:include href='big_inc.xml'/>" + kTail, "C1 C6 C9 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("main.xml", c.body);
        XML_LookupParse r("Bralt");
        ASSERT_TRUE(parse_xml_file(&r, path.c_str())) << Error(r);
        EXPECT_EQ(Chips(r), c.chips);
    }
}

TEST_F(FileReader, EndOfDocumentAndSetup) {
    // The expected line is one more than the newlines read: two newlines give 3, while the padded
    // body has none and gives 1.
    struct {
        const char* what;
        std::string body;
        const char* error;
    } cases[] = {
        {"empty file", "", "1: no element found"},
        {"cut after a complete element", "<directory>\n<chips vendor='Bralt'>\n", "3: no element found"},
        {"cut on a chunk boundary", Padded(kHead, "", XML_CHUNK_SIZE), "1: no element found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = Write("main.xml", c.body);
        XML_LookupParse r("Bralt");
        EXPECT_FALSE(parse_xml_file(&r, path.c_str()));
        EXPECT_EQ(Error(r), c.error);
    }
    // Set-up failures carry no real line number: -1 goes with a file that cannot be opened, 0 with
    // absent handlers. The wording of the open error follows the file's extension.
    XML_LookupParse missing("Bralt");
    EXPECT_FALSE(parse_xml_file(&missing, (dir_ + "/none.xml").c_str()));
    EXPECT_EQ(Error(missing), "-1: Cannot open XML file for reading.");
    XML_LookupParse missing_xme("Bralt");
    EXPECT_FALSE(parse_xml_file(&missing_xme, (dir_ + "/none.XME").c_str()));
    EXPECT_EQ(Error(missing_xme), "-1: Cannot open XME file for reading.");
    // The file exists and is well formed, so the base class without handlers is the only cause
    // left for the failure.
    XML_BaseParse bare;
    EXPECT_FALSE(parse_xml_file(&bare, Write("ok.xml", "<directory/>").c_str()));
    EXPECT_EQ(Error(bare), "0: No handlers to install for XML parsing.");
    // Without a path the reader is made ready to be fed.
    XML_LookupParse fed("Bralt");
    ASSERT_TRUE(parse_xml_file(&fed, nullptr));
    const std::string doc = std::string(kHead) + kTail;
    EXPECT_TRUE(fed.Feed(doc.data(), static_cast<int>(doc.size())));
    // The zero-length call comes last, after the complete document, and must succeed without
    // disturbing the chips already collected.
    EXPECT_TRUE(fed.Feed("", 0));
    EXPECT_EQ(Chips(fed), "C1 C9 ");
}

TEST_F(FileReader, IncludePaths) {
    Write("x.xml", "<chip name='C7' xml_file='c7.xml'/>");
    // At 1100 characters this exceeds the 1023 limit by itself. The full error text is 1126
    // characters, so PART_MSG_SIZE has to leave room for that or the comparison fails.
    const std::string long_value(1100, 'd');
    struct {
        const char* what;
        std::string include;
        // Null marks the case whose error text contains long_value and is put together in the
        // check below.
        const char* result;  // chips, or the error
        bool ok;
    } cases[] = {
        {"absolute path", "<xi:include href=\"" + dir_ + "/x.xml\"/>", "C1 C7 C9 ", true},
        {"single quotes", "<xi:include href='x.xml' />", "C1 C7 C9 ", true},
        {"optional and missing", "<xi:include href=\"?gone.xml\"/>", "C1 C9 ", true},
        {"no href", "<xi:include parse=\"xml\"/>", "1: Missing href in Xinclude", false},
        {"path over 1023 characters", "<xi:include href=\"" + long_value + "\"/>",
         nullptr, false},
        {"optional path over 1023 characters", "<xi:include href=\"?" + long_value + "\"/>",
         "C1 C9 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // main.xml is opened by its full path while the working directory is elsewhere, so a bare
        // "x.xml" is found only if it is resolved against the including file's directory.
        std::string path = Write("main.xml", kHead + c.include + kTail);
        XML_LookupParse r("Bralt");
        bool ok = parse_xml_file(&r, path.c_str());
        EXPECT_EQ(ok, c.ok);
        if (c.ok)
            EXPECT_EQ(Chips(r), c.result);
        else if (c.result != nullptr)
            EXPECT_EQ(Error(r), c.result);
        else  // the long value is reported, never a cut path that opens something else
            EXPECT_EQ(Error(r), "1: Cannot open Xinclude file " + long_value);
    }
    // "file:" values are taken relative to the working directory.
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::string path = Write("main.xml", kHead + std::string("<xi:include href=\"FILE:x.xml\"/>") + kTail);
    XML_LookupParse r("Bralt");
    // Not an ASSERT, because a fatal failure would return before the working directory is
    // restored, and TearDown would then delete the directory the process is in.
    EXPECT_TRUE(parse_xml_file(&r, "main.xml")) << Error(r);
    EXPECT_EQ(Chips(r), "C1 C7 C9 ");
    ASSERT_EQ(chdir(cwd), 0);
}

// A section's start tag decides whether the chips after it count, and its end tag does not undo
// that: A is found after the closed 'BRALT' section, while B is hidden by the later boards section
// for 'x'. Vendor names match regardless of case.
TEST_F(FileReader, LookupSections) {
    struct {
        const char* what;
        const char* doc;
        const char* chips;
    } cases[] = {
        {"chip before any section", "<directory><chip name='T'/><chips vendor='Bralt'><chip name='A'/></chips></directory>",
         "A "},
        {"section without attribute hides", "<directory><chips><chip name='A'/></chips></directory>", ""},
        {"other vendor hides", "<directory><chips vendor='Other'><chip name='A'/></chips></directory>", ""},
        {"after a section's end", "<directory><chips vendor='BRALT'/><chip name='A'/><boards vendor='x'/><chip name='B'/></directory>",
         "A "},
        {"any depth", "<directory><chips vendor='Bralt'><board name='X'><chip name='A'/></board></chips></directory>", "A "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XML_LookupParse r("Bralt");
        ASSERT_TRUE(parse_xml_file(&r, Write("dir.xml", c.doc).c_str())) << Error(r);
        EXPECT_EQ(Chips(r), c.chips);
    }
}

}  // namespace

// Enciphered part files: the chunk reader, .xme files (any case of the suffix) through the
// part-file reader, includes inside them, and the part-file key setting. The key comes
// from FMK_XME_KEY, which the test environment sets to the fixtures' key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "expat_xml/part_search.h"
#include "expat_xml/xme_chunk.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xml_parse_info.h"

namespace {

// Sets or clears FMK_XME_KEY for one scope and puts the test environment's value back.
class KeyScope {
public:
    explicit KeyScope(const char* value) {
        const char* old = std::getenv(XME_KEY_VARIABLE);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(XME_KEY_VARIABLE, value, 1);
        else
            unsetenv(XME_KEY_VARIABLE);
    }
    ~KeyScope() {
        if (had_)
            setenv(XME_KEY_VARIABLE, old_.c_str(), 1);
        else
            unsetenv(XME_KEY_VARIABLE);
    }

private:
    bool had_ = false;
    std::string old_;
};

class XmeFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xme_setup(&ctx_)) << "FMK_XME_KEY must hold the test key";
        char tmpl[] = "/tmp/xmefilesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }

    // The text padded with blanks to whole blocks and enciphered with ctx (default: the key).
    std::string encipher(std::string text, const blowfish_ctx_t* ctx = nullptr) {
        text.resize((text.size() + 7) / 8 * 8, ' ');
        blowfish_encrypt_ecb(ctx != nullptr ? ctx : &ctx_, reinterpret_cast<uint8_t*>(&text[0]), text.size() / 8);
        return text;
    }

    // Chunk sizes read_chunk gives for a file, and the bytes it gives back.
    std::vector<std::size_t> read_all(const std::string& path, const blowfish_ctx_t* ctx, std::string* out) {
        std::vector<std::size_t> sizes;
        FILE* f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return sizes;
        std::vector<char> buf(XML_CHUNK_SIZE + 1);
        for (;;) {
            std::size_t n = read_chunk(buf.data(), XML_CHUNK_SIZE, f, ctx);
            if (n == 0) break;
            sizes.push_back(n);
            out->append(buf.data(), n);
        }
        std::fclose(f);
        return sizes;
    }

    blowfish_ctx_t ctx_;
    std::string dir_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A 13-byte file is one chunk deciphered as two blocks (the missing three bytes taken as
// zeros); a file of 65536 + 8 bytes is a chunk of 65536 and one of 8.
TEST_F(XmeFiles, ChunksGiveBackThePlainBytes) {
    std::string cipher13 = random_bytes(13, 1);
    std::string block = cipher13 + std::string(3, '\0');
    blowfish_decrypt_ecb(&ctx_, reinterpret_cast<uint8_t*>(&block[0]), 2);
    std::string plain_big = random_bytes(65544, 2);

    struct case_t {
        const char* name;
        std::string file;
        std::string plain;
        std::vector<std::size_t> chunks;
    };
    const case_t cases[] = {
        {"13", cipher13, block.substr(0, 13), {13}},
        {"65544", encipher(plain_big), plain_big, {65536, 8}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write("chunks.xme", c.file);
        std::string got;
        EXPECT_EQ(read_all(path, &ctx_, &got), c.chunks);
        EXPECT_EQ(got, c.plain);
        std::string raw;  // without a context the bytes come as they are
        EXPECT_EQ(read_all(path, nullptr, &raw), c.chunks);
        EXPECT_EQ(raw, c.file);
    }
}

const char kDirectory[] =
    "<?xml version=\"1.0\"?>\n<directory><chips vendor='Bralt'>\n"
    "<chip name='VCHIP1' xml_file='vchip1.xml'/></chips></directory>\n";

bool has_chip(const XML_LookupParse& r, const char* name, const char* file) {
    for (const dir_chip_t* c = r.chips; c != nullptr; c = c->next)
        if (c->name != nullptr && std::strcmp(c->name, name) == 0)
            return c->xml_file != nullptr && std::strcmp(c->xml_file, file) == 0;
    return false;
}

std::string error_of(const XML_BaseParse& r) {
    char buf[PART_MSG_SIZE];
    r.FormatError(buf, sizeof buf);
    return buf;
}

// The suffix decides, in any case; plain .xml files are never deciphered.
TEST_F(XmeFiles, SuffixSelectsDeciphering) {
    struct case_t {
        const char* name;
        bool enciphered;
        bool parses;
    };
    const case_t cases[] = {
        {"dir.xme", true, true},   {"dir.XME", true, true},   {"dir.Xme", true, true},
        {"dir.xml", false, true},  {"dir.xme", false, false}, {"dir.xml", true, false},
        {"dir.xme.xml", true, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.enciphered ? " enciphered" : " plain"));
        std::string path = write(c.name, c.enciphered ? encipher(kDirectory) : kDirectory);
        XML_LookupParse r("Bralt");
        EXPECT_EQ(parse_xml_file(&r, path.c_str()), c.parses) << error_of(r);
        EXPECT_EQ(has_chip(r, "VCHIP1", "vchip1.xml"), c.parses);
        if (!c.parses) {
            EXPECT_GT(r.error_line, 0);
        }
        unlink(path.c_str());
    }
}

// After an include the main file is read again from the element's end, wherever that
// falls in a cipher block, also when the include tag is cut by the 64 KiB chunk boundary.
// The included file, whatever its name, is deciphered with the main file's key.
TEST_F(XmeFiles, IncludeResumesInsideABlock) {
    const std::string head = "<directory><chips vendor='Bralt'><chip name='C1' xml_file='c1.xml'/><!--";
    const std::string tail = "--><chip name='C9' xml_file='c9.xml'/></chips></directory>\n";
    const std::string inc = "<xi:include href='inc.xml'/>";
    write("inc.xml", encipher("\n<?xml version='1.0'?>\n<chip name='C5' xml_file='c5.xml'/>\n"));

    std::vector<std::size_t> pads;
    for (std::size_t p = 0; p < 8; p++) pads.push_back(p);
    const std::size_t at_boundary = XML_CHUNK_SIZE - head.size() - 3;  // "-->" ends at 65536
    // The tag whole but its ">" in the next chunk; the tag itself cut; the tag just after.
    for (std::size_t p : {at_boundary - 16, at_boundary - 9, at_boundary - 5, at_boundary, at_boundary + 3})
        pads.push_back(p);
    for (std::size_t pad : pads) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        std::string path = write("main.xme", encipher(head + std::string(pad, 'p') + tail.substr(0, 3) + inc +
                                                      tail.substr(3)));
        XML_LookupParse r("Bralt");
        EXPECT_TRUE(parse_xml_file(&r, path.c_str())) << "line " << r.error_line << ": " << error_of(r);
        EXPECT_TRUE(has_chip(r, "C1", "c1.xml"));
        EXPECT_TRUE(has_chip(r, "C5", "c5.xml"));
        EXPECT_TRUE(has_chip(r, "C9", "c9.xml"));
    }
}

// An include element inside an enciphered include file is still refused.
TEST_F(XmeFiles, IncludeWithinIncludeIsRefused) {
    write("nested.xml", encipher("<chip name='N' xml_file='n.xml'/><xi:include href='inc.xml'/>"));
    std::string path = write("main.xme", encipher("<directory><chips vendor='Bralt'>\n"
                                                  "<xi:include href='nested.xml'/></chips></directory>"));
    XML_LookupParse r("Bralt");
    EXPECT_FALSE(parse_xml_file(&r, path.c_str()));
    EXPECT_EQ(error_of(r), "Attempt to Xinclude within Xinclude " + dir_ + "/nested.xml.");
}

// Without a usable key an .xme file is not read: reader error line -1 naming the variable
// (never a key value). Plain files do not need it.
TEST_F(XmeFiles, KeySetting) {
    std::string xme = write("dir.xme", encipher(kDirectory));
    std::string xml = write("dir.xml", kDirectory);
    const char* bad_keys[] = {nullptr, "", "6B1E0D5CA3F2904", "6B1E0D5CA3F290471", "6B1E0D5CA3F2904G",
                              " 6B1E0D5CA3F2904", "0x6B1E0D5CA3F290"};
    for (const char* key : bad_keys) {
        SCOPED_TRACE(key != nullptr ? key : "(unset)");
        KeyScope scope(key);
        XML_LookupParse r("Bralt");
        EXPECT_FALSE(parse_xml_file(&r, xme.c_str()));
        EXPECT_EQ(r.error_line, -1);
        std::string err = error_of(r);
        EXPECT_NE(err.find("FMK_XME_KEY"), std::string::npos) << err;
        if (key != nullptr && key[0] != 0) {
            EXPECT_EQ(err.find(key), std::string::npos);
        }
        XML_LookupParse plain("Bralt");
        EXPECT_TRUE(parse_xml_file(&plain, xml.c_str())) << error_of(plain);
    }
    {
        KeyScope scope("6b1e0d5ca3f29047");  // lower-case digits are the same key
        XML_LookupParse r("Bralt");
        EXPECT_TRUE(parse_xml_file(&r, xme.c_str())) << error_of(r);
    }
    // A wrong key yields bytes the XML reader rejects, with a line.
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    blowfish_ctx_t wrong;
    blowfish_key_schedule(&wrong, other, sizeof other);
    std::string path = write("wrong.xme", encipher(kDirectory, &wrong));
    XML_LookupParse r("Bralt");
    EXPECT_FALSE(parse_xml_file(&r, path.c_str()));
    EXPECT_GE(r.error_line, 1);
}

// The enciphered copies of the part fixtures read like the plain ones.
TEST_F(XmeFiles, PartFixtures) {
    const std::string fix = std::string(PELLOW_BUILD_DIR) + "/tests/fixtures/xme/";
    XML_InfoListParse r("Bralt", "VCHIP1");
    ASSERT_TRUE(parse_xml_file(&r, (fix + "vchip1_part.xme").c_str())) << error_of(r);
    XML_InfoListParse plain("Bralt", "VCHIP1");
    ASSERT_TRUE(parse_xml_file(&plain, PELLOW_SOURCE_DIR "/tests/fixtures/parts/vchip1_part.xml"));
    ASSERT_NE(r.infos, nullptr);
    ASSERT_NE(plain.infos, nullptr);
    EXPECT_STREQ(r.infos->name, plain.infos->name);
    EXPECT_STREQ(r.infos->flash_driver, plain.infos->flash_driver);
    EXPECT_EQ(std::memcmp(r.infos->match_ID, plain.infos->match_ID, sizeof r.infos->match_ID), 0);
}

}  // namespace

// Fuzz target of the part-description reader: bytes through parse_xml_file with each of
// the three grammars (include elements may point at files of a scratch fixture directory),
// plus the attribute decoder of every kind, enableFor lists and location texts.
// The first byte picks the reader; the rest is the input. With bit 7 of the first byte
// set, the input is enciphered with the test part-file key and read as an .xme file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "expat_xml/part_search.h"
#include "expat_xml/xme_chunk.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xml_parse_info.h"
#include "expat_xml/xml_reg.h"

namespace {

// Path of the scratch directory without a trailing slash, set once by LLVMFuzzerInitialize. Inputs
// share it, and each parsed one overwrites main.xml or main.xme there.
std::string g_dir;

// Opening with "wb" truncates, so no tail of a longer earlier input survives. A failed open is
// silent and leaves any older file in place.
void write_file(const std::string& name, const std::string& body) {
    FILE* f = std::fopen((g_dir + "/" + name).c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
}

// Registered with atexit after g_dir is constructed, so it runs before that string is destroyed.
void remove_dir() { std::system(("rm -rf '" + g_dir + "'").c_str()); }

// Destination record for kAll. The sizes of chars and list must agree with the 16 and 2 in their
// rows, and str is heap memory the caller frees.
struct rec_t {
    char* str;
    char chars[16];
    uint8_t u8;
    uint8_t bits[2];
    uint8_t flag;
    uint32_t u32;
    uint32_t list[2];
    uint32_t fmt;
    uint32_t eref;
    uint32_t konst;
};
#define OFF(m) static_cast<uint32_t>(offsetof(rec_t, m))
// The row with a null name ends the table, as no count is passed along with it.
attr_desc_t kAll[] = {
    {"ignore", 0, 0, ATTR_IGNORE, 0, 0, 0},
    {"str", 0, OFF(str), ATTR_STRING, 1, 0, 0},
    {"chars", 0, OFF(chars), ATTR_CHARS, 0, 16, 0},
    {"u8", 0, OFF(u8), ATTR_U8, 0x16, 4, 0},
    {"bits", 0, OFF(bits), ATTR_BITS, 0, 0, 0},
    {"flag", 0, OFF(flag), ATTR_BOOL, 0, 0, 0},
    {"u32", 0, OFF(u32), ATTR_U32, 0, 0, 0},
    {"list", 0, OFF(list), ATTR_U32_LIST, 0xFFFFFFFFu, 0, 2},
    {"format", 0, OFF(fmt), ATTR_FORMAT, 0, 0, 0},
    {"enum", 0, OFF(eref), ATTR_ENUM_REF, 0, 0, 0},
    {"const", 0, OFF(konst), ATTR_CONST, 0, 0, 0},
    {nullptr, 0, 0, 0, 0, 0, 0},
};
#undef OFF

class AttrReader : public XML_BaseParse {
public:
    // Runs for every attribute input, so the global kAll is hashed repeatedly. The names array is
    // static and outlives the constructor.
    AttrReader() {
        static const char* const names[] = {"off", "on"};
        AddBuiltinEnum("offOn", names, 2);
        HashAttrTable(kAll);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/fuzzxmlXXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    g_dir = tmpl;
    std::atexit(remove_dir);
    // The leading newline puts the XML declaration where the standard forbids it; nest.xml
    // includes this file to give a second include level.
    write_file("inc.xml", "\n<?xml version='1.0'?>\n<chip name='I' xml_file='i.xml'/>");
    write_file("nest.xml", "<chip name='N'/><xi:include href='inc.xml'/>");
    write_file("info.xml", "<chip><name>X</name><memory id='M' type='RAM'/></chip>");
    write_file("regs.xml", "<register id='R'><field id='F' offset='[1:0]'/></register>");
    setenv(XME_KEY_VARIABLE, "6B1E0D5CA3F29047", 1);  // the test key of the .xme fixtures
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* body = reinterpret_cast<const char*>(data + 1);
    std::size_t len = size - 1;
    // Bit 7 also shifts the remainder: 0x02 picks XML_RegParse, while 0x82 (130) picks
    // XML_LookupParse on an enciphered file.
    switch (data[0] % 5) {
    case 0: case 1: case 2: {
        std::string text(body, len);
        std::string path = g_dir + "/main.xml";
        if (data[0] & 0x80) {
            blowfish_ctx_t ctx;
            if (!xme_setup(&ctx)) std::abort();
            // Blowfish works on 8-byte blocks, so 13 bytes become 16 and an empty text stays
            // empty. The padding is spaces, which XML allows after the root element.
            text.resize((text.size() + 7) / 8 * 8, ' ');
            blowfish_encrypt_ecb(&ctx, reinterpret_cast<uint8_t*>(&text[0]), text.size() / 8);
            write_file("main.xme", text);
            path = g_dir + "/main.xme";
        } else {
            write_file("main.xml", text);
        }
        if (data[0] % 5 == 0) {
            XML_LookupParse r("Bralt");
            parse_xml_file(&r, path.c_str());
        } else if (data[0] % 5 == 1) {
            XML_InfoListParse r("Bralt", "VCHIP1");
            parse_xml_file(&r, path.c_str());
        } else {
            XML_RegParse r;
            parse_xml_file(&r, path.c_str());
            r.Reset();
        }
        break;
    }
    case 3: {
        // Attribute pairs separated by zero bytes, decoded with one descriptor per kind.
        std::string text(body, len);
        // Room for 32 pointers and the closing null.
        const char* attrs[33] = {};
        std::size_t n = 0, pos = 0;
        // Allowing pos to equal the size yields an empty last string after a trailing zero byte:
        // "u8", 0, "5", 0 gives three strings.
        while (n < 32 && pos <= text.size()) {
            attrs[n++] = text.c_str() + pos;
            std::size_t z = text.find('\0', pos);
            if (z == std::string::npos) break;
            pos = z + 1;
        }
        // Drops a name left without a value, so three strings become two; the null then overwrites
        // the dropped pointer.
        n &= ~static_cast<std::size_t>(1);
        attrs[n] = nullptr;
        AttrReader r;
        // Zeroed so that str is null, and harmless to free, when no attribute sets it.
        rec_t rec{};
        r.DecodeAttrs(kAll, &rec, attrs);
        char buf[PART_MSG_SIZE];
        r.FormatError(buf, sizeof buf);
        std::free(rec.str);
        break;
    }
    default: {
        // "list\0suffix\0location"
        std::string text(body, len);
        std::string list = text.substr(0, text.find('\0'));
        // The size test holds only if a zero byte was found; without it, substr would start past
        // the end and throw.
        std::string rest = list.size() < text.size() ? text.substr(list.size() + 1) : "";
        std::string suffix = rest.substr(0, rest.find('\0'));
        std::string loc = suffix.size() < rest.size() ? rest.substr(suffix.size() + 1) : "";
        enable_list_excludes(list.c_str(), suffix.c_str());
        periph_instance_t inst{};
        // The parser gets its own heap copy of the text, released below.
        inst.location = strdup(loc.c_str());
        periph_location_parse(&inst);
        std::free(inst.location);
        break;
    }
    }
    return 0;
}

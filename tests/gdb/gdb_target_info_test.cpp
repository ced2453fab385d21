// Target information for GDB over a modelled core: the target description chosen by CPU
// family and part, the qSupported answer that goes with it, the windows of both qXfer
// documents, and the empty answers of qOffsets and qTStatus.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

// Collects everything the server under test sends. It is shared by the whole file, so a test that
// reads it has to clear it before each packet.
std::string sent;
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    // True tells the server that the bytes went out. A sender that returns false makes it mark the
    // link as lost.
    return true;
}

// A connected server over one modelled core. The members are destroyed in reverse order, so gdb
// goes before the chip object it points to.
struct Server {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;

    Server() {
        // The core is stopped before the connection is made, so each test begins with a halted
        // target.
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
    }
    // The payload a handler answers, or "E" and the error text.
    std::string Call(Gdb_sp_rem::handler_t h, char c, std::int32_t a, std::uint64_t v, const char* data = nullptr) {
        // One reply buffer serves every call and every Server. The return statement copies the
        // text out, up to the first NUL, so a later call cannot change an earlier result.
        static std::vector<char> out(Gdb_sp_rem::REPLY_SIZE);
        const char* error = nullptr;
        const std::uint32_t count = data != nullptr ? 1 : 0;
        // CallHandler runs the handler without framing or a checksum. A refusal comes back
        // starting with "E", which cannot be confused with the "m" or "l" that starts a document
        // window.
        if (!gdb.CallHandler(h, c, a, v, count, reinterpret_cast<const std::uint8_t*>(data), out.data(), out.size(),
                             &error))
            return std::string("E") + (error != nullptr ? error : "");
        return out.data();
    }
    // The offset travels in the handler's signed argument, so 0xFFFFFFF0 is passed as -16 and has
    // to be read back as unsigned. The default length is meant to fetch the whole description in
    // one window.
    std::string TargetXml(std::uint32_t offset = 0, std::uint64_t length = 0x40000) {
        return Call(&Gdb_sp_rem::CmdTargetXml, 'F', static_cast<std::int32_t>(offset), length);
    }
    std::string Supported() { return Call(&Gdb_sp_rem::CmdSupported, 'S', -1, 0, "multiprocess+"); }
    // Reads a document window by window; false when a reply is longer than its window.
    bool ReadAll(Gdb_sp_rem::handler_t h, char c, std::uint32_t window, std::string* doc) {
        doc->clear();
        // The bound ends the loop if a handler keeps answering "m" without making progress.
        for (int guard = 0; guard < 100000; ++guard) {
            // The next offset is the number of characters collected so far, so a dropped or
            // repeated character shows up in the joined text.
            const std::string r = Call(h, c, static_cast<std::int32_t>(doc->size()), window);
            if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return false;
            if (r.size() - 1 > window) return false;
            doc->append(r, 1, std::string::npos);
            if (r[0] == 'l') return true;
        }
        return false;
    }
};

// Each row overwrites the family, part, FPU flag and coprocessor found by the connection, then
// checks the description and the qSupported answer together. The two can differ: part 0xC21 still
// gets the main description, but qSupported does not offer it.
TEST(GdbTargetInfo, SelectionTable) {
    struct Case {
        const char* family;
        std::uint32_t part;
        bool fpu;
        const char* coprocessor;
        const char* expect;         // fragment markers: b baseline, M main, F m-fpu vfp, S secure, 9 arm9 core, V vfp9
        bool full_supported;        // qXfer:features and QNonStop offered
    } cases[] = {
        {"Cortex-M", 0xC20, false, "", "b", true},  {"Cortex-M", 0xC60, false, "", "b", true},
        {"Cortex-M", 0xC23, false, "", "M", true},  {"Cortex-M", 0xC23, true, "", "M", true},
        {"Cortex-M", 0xC24, true, "", "MF", true},  {"Cortex-M", 0xC24, false, "", "M", true},
        {"Cortex-M", 0xC27, true, "", "MF", true},  {"Cortex-M", 0xC27, false, "", "M", true},
        {"Cortex-M", 0xD20, true, "", "SF", true},  {"Cortex-M", 0xD20, false, "", "S", true},
        {"cortex-m", 0xD21, true, "", "SF", true},  {"Cortex-M", 0xD21, false, "", "S", true},
        {"Cortex-M", 0xC21, false, "", "M", false}, {"ARM9", 0x926, false, "VFP9", "9V", false},
        {"arm9", 0x926, false, "", "9", false},     {"Cortex-A", 0xC07, false, "", "", false},
    };
    for (const Case& c : cases) {
        Server s;
        std::snprintf(s.chip.cpufamily, sizeof s.chip.cpufamily, "%s", c.family);
        std::snprintf(s.chip.coprocessor, sizeof s.chip.coprocessor, "%s", c.coprocessor);
        s.chip.cpuid = c.part;
        s.chip.has_fp = c.fpu;
        const std::string what = std::string(c.family) + " " + std::to_string(c.part) + (c.fpu ? " fpu" : "");
        const std::string x = s.TargetXml();
        const std::string want = c.expect;
        // An empty marker string means that no description exists, and the reply then lacks even
        // the "l".
        if (want.empty()) {
            EXPECT_EQ(x, "") << what;
        } else {
            ASSERT_EQ(x.substr(0, 1), "l") << what;
            // The 63 characters are the XML declaration (21), the DOCTYPE (41) and the newline,
            // after the one-character window marker.
            EXPECT_EQ(x.substr(1, 63), "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n") << what;
            EXPECT_EQ(x.substr(x.size() - 9), "</target>") << what;
            const bool m = want.find_first_of("bMS") != std::string::npos;
            EXPECT_EQ(x.find("org.gnu.gdb.arm.m-profile") != std::string::npos, m) << what;
            EXPECT_EQ(x.find("org.gnu.gdb.arm.core") != std::string::npos, want.find('9') != std::string::npos) << what;
            EXPECT_EQ(x.find("armv5te") != std::string::npos, want.find('9') != std::string::npos) << what;
            // Both floating-point fragments use this feature name. The fpscr and fpsid checks
            // below tell them apart.
            EXPECT_EQ(x.find("org.gnu.gdb.arm.vfp") != std::string::npos,
                      want.find_first_of("FV") != std::string::npos)
                << what;
            // The quotes are part of the search text, so a longer register name that merely
            // contains this one does not count.
            EXPECT_EQ(x.find("\"faultmask\"") != std::string::npos, want.find('M') != std::string::npos) << what;
            EXPECT_EQ(x.find("\"msp_ns\"") != std::string::npos, want.find('S') != std::string::npos) << what;
            // Only sp is a data pointer: msp, psp and their secure and non-secure copies are
            // plain registers.
            if (m) {
                std::size_t pointers = 0;
                // The search result is assigned inside the condition, and ++at steps past the
                // start of each match so that it is counted once.
                for (std::size_t at = 0; (at = x.find("data_ptr", at)) != std::string::npos; ++at) ++pointers;
                EXPECT_EQ(pointers, 1u) << what;
                EXPECT_NE(x.find("name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"), std::string::npos) << what;
            }
            EXPECT_EQ(x.find("name=\"fpscr\" bitsize=\"32\" regnum=\"82\"") != std::string::npos,
                      want.find('F') != std::string::npos)
                << what;
            EXPECT_EQ(x.find("name=\"fpsid\" bitsize=\"32\" regnum=\"77\"") != std::string::npos,
                      want.find('V') != std::string::npos)
                << what;
        }
        // The memory map is offered for every row, even those without a description. PacketSize is
        // hexadecimal, so 4000 means 16384 bytes.
        const std::string base = "PacketSize=4000;qXfer:memory-map:read+";
        EXPECT_EQ(s.Supported(), c.full_supported ? base + ";qXfer:features:read+;QNonStop+" : base) << what;
    }
}

TEST(GdbTargetInfo, MainFpuRegisterNumbers) {
    Server s;  // the modelled Cortex-M4 with FPU
    // The description gives numbers in decimal while the p packet carries them in hex, so fpscr at
    // 82 is read with p52. Entries without a regnum continue from the register before them; xpsr
    // needs its explicit 25 because counting on from pc would give 16.
    const std::string x = s.TargetXml();
    // Registers GDB must find by number: the p packet uses these.
    for (const char* reg : {"name=\"xpsr\" bitsize=\"32\" regnum=\"25\"", "name=\"msp\" bitsize=\"32\" regnum=\"17\"/>",
                            "name=\"psp\" bitsize=\"32\" regnum=\"18\"/>",
                            "name=\"control\" bitsize=\"8\" regnum=\"39\"", "name=\"primask\" bitsize=\"8\" regnum=\"36\"",
                            "name=\"cycles\" bitsize=\"32\" regnum=\"40\" group=\"system\"",
                            "name=\"d0\" bitsize=\"64\" type=\"ieee_double\" regnum=\"50\" group=\"float\"",
                            "name=\"d15\" bitsize=\"64\" type=\"ieee_double\" regnum=\"80\"",
                            "name=\"mvfr1\" bitsize=\"32\" regnum=\"87\" group=\"float\"",
                            "name=\"r0\" bitsize=\"32\" type=\"uint32\"/>", "name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"})
        EXPECT_NE(x.find(reg), std::string::npos) << reg;
    // The order GDB reads the special registers in.
    EXPECT_LT(x.find("\"control\""), x.find("\"faultmask\""));
    EXPECT_LT(x.find("\"faultmask\""), x.find("\"basepri\""));
    // A missing name makes find return npos, the largest value, so a missing primask would pass
    // here. The list above has already required it.
    EXPECT_LT(x.find("\"basepri\""), x.find("\"primask\""));
}

TEST(GdbTargetInfo, WindowsConcatenateToTheDocument) {
    Server s;
    const std::string whole = s.TargetXml().substr(1);
    // Makes sure the document is long enough for the small windows to split it many times.
    ASSERT_GT(whole.size(), 1000u);
    // 0x3FFB leaves room in a 0x4000 packet for the marker, "$", "#" and two checksum digits.
    // 0x40000 covers the case where one window takes everything.
    for (std::uint32_t window : {7u, 16u, 255u, 4096u, 0x3FFBu, 0x40000u}) {
        std::string doc;
        EXPECT_TRUE(s.ReadAll(&Gdb_sp_rem::CmdTargetXml, 'F', window, &doc)) << window;
        EXPECT_EQ(doc, whole) << window;
        EXPECT_TRUE(s.ReadAll(&Gdb_sp_rem::CmdMemoryMap, 'M', window, &doc)) << window;
        EXPECT_EQ(doc, s.Call(&Gdb_sp_rem::CmdMemoryMap, 'M', 0, 0x40000).substr(1)) << window;
    }
    // Every offset and length over a short document with the characters that need escaping.
    const std::string text = "<a>#$}*</a>0123456789";
    // Calls ReplyWindow directly on the server's own reply buffer. The cursor is set to the start
    // first, and both cursor and buffer are cleared afterwards so that later handler calls find no
    // leftovers.
    auto window = [&](std::uint32_t off, std::uint64_t len) {
        s.gdb.reply_cursor = s.gdb.reply_buffer;
        s.gdb.ReplyWindow(text, off, len);
        std::string r(s.gdb.reply_buffer, s.gdb.reply_cursor);
        s.gdb.reply_cursor = s.gdb.reply_buffer;
        s.gdb.reply_buffer[0] = 0;
        return r;
    };
    auto escaped = [](const std::string& t) {
        std::string e;
        for (char ch : t) {
            if (ch == '#' || ch == '$' || ch == '}' || ch == '*') {
                e += '}';
                e += static_cast<char>(ch ^ 0x20);
            } else {
                e += ch;
            }
        }
        return e;
    };
    for (std::uint32_t off = 0; off <= text.size() + 2; ++off) {
        for (std::uint64_t len = 0; len <= text.size() + 2; ++len) {
            // substr throws when the offset lies past the end, so those offsets are given an empty
            // slice here.
            const std::string slice = off < text.size() ? text.substr(off, len) : "";
            // Lengths count document characters before escaping. Offset 3 with length 4 covers
            // "#$}*" and ends at 7 of 21, so the reply is "m" and eight characters; offset 11 with
            // length 10 ends exactly at 21 and gives "l".
            const bool more = off < text.size() && off + len < text.size();
            ASSERT_EQ(window(off, len), (more ? "m" : "l") + escaped(slice)) << off << "," << len;
        }
    }
    // Past the end and near 2^32: "l" and nothing.
    EXPECT_EQ(s.TargetXml(0xFFFFFFF0u, 0x1000), "l");
    EXPECT_EQ(s.TargetXml(0x7FFFFFFFu, 0xFFFFFFFFFFFFFFFFull), "l");
    // In 64 bits this offset plus this length wraps to two below the document size, so an end
    // computed by plain addition would wrongly report more data. The expected answer is the last
    // character, marked "l".
    EXPECT_EQ(s.TargetXml(static_cast<std::uint32_t>(whole.size()) - 1, 0xFFFFFFFFFFFFFFFFull),
              "l" + whole.substr(whole.size() - 1));
}

TEST(GdbTargetInfo, OnTheWire) {
    Server s;
    // Sends one framed packet through the full packet processor and returns the raw bytes of the
    // answer, acknowledgement and checksum included.
    auto ask = [&](const std::string& payload) {
        unsigned sum = 0;
        for (unsigned char ch : payload) sum += ch;
        char cs[4];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        std::string in = "$" + payload + "#" + cs;
        std::vector<char> buf(Gdb_sp_rem::REPLY_SIZE);
        std::memcpy(buf.data(), in.data(), in.size());
        std::size_t fill = in.size();
        sent.clear();
        s.gdb.MsgProcessCmd(buf.data(), &fill);
        return sent;
    };
    // The length is hexadecimal: 10 asks for 16 characters, which end just after the "1" of the
    // version.
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,10"), "+$m<?xml version=\"1#EF");
    EXPECT_EQ(ask("qOffsets"), "+$#00");
    EXPECT_EQ(ask("qTStatus"), "+$#00");
    EXPECT_EQ(ask("qSupported:multiprocess+;swbreak+"),
              "+$PacketSize=4000;qXfer:memory-map:read+;qXfer:features:read+;QNonStop+#D7");
    // The offset is 2^32, one more than 32 bits can hold. Cut to 32 bits it would become 0 and
    // return the start of the document, so an error is expected instead.
    EXPECT_EQ(ask("qXfer:features:read:target.xml:100000000,10"), "+$E22#A9");
}

}  // namespace

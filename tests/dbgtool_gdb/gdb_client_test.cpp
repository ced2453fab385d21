// The in-process GDB client over the GDB server and a chip object with one modelled core:
// paged memory calls, the register-table kinds, the data-abort text, the running-target
// refusal, the logging switches, and the decoders fed with replies the server never gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "dbgtool_script/gdb_client.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

// The client's hooks are plain function pointers, so what they report has to land in variables of
// the file. Constructing a Client clears all three; a test therefore builds its client before it
// produces any text it wants to check.
std::string g_messages;
std::string g_error;
int g_errors = 0;

// Appends, so messages of several calls pile up in order until a test clears g_messages itself.
void collect(void*, const char* text) { g_messages += text; }
// Keeps the latest text only, while g_errors counts all calls. A null text becomes an empty
// string, because assigning a null pointer to std::string is undefined.
void fail(const char* text) {
    g_error = text != nullptr ? text : "";
    g_errors++;
}

struct Client {
    // Must stay declared before chip: members are initialised in declaration order, and chip's
    // constructor takes this pointer.
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    gdb_client_t c;

    // Brings up the whole chain: a halted core, the chip connected to it, the server bound to the
    // chip, the client bound to the server. EXPECT is used because the ASSERT macros return from
    // the function, which a constructor does not allow. The globals are cleared last, so nothing
    // reported during the setup leaks into a test's counts.
    Client() {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        EXPECT_TRUE(gdbc_init(c, &gdb));
        c.message = collect;
        c.set_error = fail;
        g_messages.clear();
        g_error.clear();
        g_errors = 0;
    }
    // Sets the three switches together, so Log(false) also undoes a single switch that a test
    // turned on by hand.
    void Log(bool on) { c.ctrl[GDBC_LOG_ISSUE] = c.ctrl[GDBC_LOG_MSGS] = c.ctrl[GDBC_LOG_ERRORS] = on; }
};

// A cursor over a copy of text that lives to the end of the test program.
GdbReply Over(const std::string& text) {
    // A list leaves its elements in place when it grows. In a vector, growth would move the
    // strings, and a short string's characters may live inside the string object, so earlier
    // cursors would dangle.
    static std::list<std::string> kept;
    kept.push_back(text);
    GdbReply r;
    // The length is passed along with the pointer, so a reply with NUL bytes inside is seen whole.
    reply_rewind(r, kept.back().data(), kept.back().size());
    return r;
}

// The transfer of 0x20 bytes starts 0x10 bytes below the boundary at 0x20001000, so it has to
// become two requests of 16 bytes.
TEST(GdbClient, PagedMemoryStopsAtEachPageBoundary) {
    Client t;
    std::vector<std::uint8_t> data(0x20);
    // The bytes run from 0xA0 to 0xBF without a repeat, so a swapped or doubled half would show in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(gdbc_write_mem_paged(t.c, 0x20000FF0, data.data(), 0x20));
    // Switched on after the write, so the expected text holds the two read requests and no write
    // lines.
    t.c.ctrl[GDBC_LOG_ISSUE] = 1;
    std::vector<std::uint8_t> back(0x20);
    ASSERT_TRUE(gdbc_read_mem_paged(t.c, 0x20000FF0, back.data(), 0x20));
    EXPECT_EQ(back, data);
    EXPECT_EQ(g_messages,
              "command 'm' (read 16 bytes at 0x20000FF0)\n"
              "command 'm' (read 16 bytes at 0x20001000)\n");
    g_messages.clear();
    // The same split at 0x1000 also shows that addresses are printed without leading zeros: 0x0FF0
    // appears as 0xFF0.
    ASSERT_TRUE(gdbc_read_mem_paged(t.c, 0x0FF0, back.data(), 0x20));
    EXPECT_EQ(g_messages,
              "command 'm' (read 16 bytes at 0xFF0)\n"
              "command 'm' (read 16 bytes at 0x1000)\n");
}

// The rows fix the order in which the facts count. Without an identified core the answer is 4;
// then certain core words give 2, even for a part and FPU flag that would otherwise give 4; then
// part 0xC21 gives 1 although the FPU flag is set; last, the FPU flag chooses between 3 and 4.
TEST(GdbClient, RegisterKindFollowsTheCore) {
    struct Case {
        bool identified;
        std::uint32_t core_word, part;
        bool fp;
        int kind;
    } cases[] = {
        {false, 0x2BA01477, 0xC24, true, 4},   // no Cortex-M core identified
        {true, 0x0792600F, 0xC24, true, 2},    // core identification word
        {true, 0x1096800B, 0xC24, true, 2},
        {true, 0x00900F0F, 0xC24, true, 2},
        {true, 0x2BA01477, 0xC21, true, 1},    // a part without the double registers
        {true, 0x2BA01477, 0xC24, false, 3},   // Cortex-M4 without FPU
        {true, 0x2BA01477, 0xC24, true, 4},    // Cortex-M4F
        {true, 0x2BA01477, 0xC27, true, 4},
    };
    Client t;
    for (const Case& k : cases) {
        t.chip.identified = k.identified;
        t.core->dp_id = k.core_word;
        t.chip.cpuid = k.part;
        t.chip.has_fp = k.fp;
        EXPECT_EQ(gdbc_reg_kind(&t.chip), k.kind) << std::hex << k.core_word << " " << k.part;
    }
    // No chip at all gives the same kind as a chip whose core is not identified.
    EXPECT_EQ(gdbc_reg_kind(nullptr), 4);
    // Indexed by kind, so element 0 stays unused. A table ends at its first negative id, and that
    // closing entry is not counted.
    int rows[5] = {};
    for (int kind = 1; kind <= 4; ++kind)
        for (const regtab_entry_t* r = gdbc_reg_table(kind); r->id >= 0; ++r) rows[kind]++;
    EXPECT_EQ(rows[1], 26);
    EXPECT_EQ(rows[2], 42);
    EXPECT_EQ(rows[3], 26);
    EXPECT_EQ(rows[4], 42);
    // Register numbers depend on the kind: D3 is number 56 in table 4 but 51 in table 2. A number
    // must be looked up in the table of the connected core's kind.
    const regtab_entry_t* d3 = gdbc_reg_find(gdbc_reg_table(4), 56);
    ASSERT_NE(d3, nullptr);
    EXPECT_STREQ(d3->name, "D3");
    EXPECT_EQ(d3->size, 8);
    EXPECT_EQ(gdbc_reg_find(gdbc_reg_table(2), 51)->size, 8);  // D3 of kind 2
}

TEST(GdbClient, RegistersThroughTheHandlers) {
    Client t;
    std::uint32_t block[GDBC_REG_WORDS] = {};
    for (int i = 0; i < 16; ++i) block[i] = 0x100u + static_cast<std::uint32_t>(i);
    block[15] = 0x20000200;
    // xPSR is set through its own index, because it does not follow r15 directly and the loop over
    // 16 words does not reach it.
    block[GDBC_XPSR_WORD] = 0x01000000;
    ASSERT_TRUE(gdbc_write_regs(t.c, block)) << g_error;
    std::uint32_t back[GDBC_REG_WORDS] = {};
    // The reply carries a NUL gap between r15 and xPSR: its length, not its text, counts.
    ASSERT_TRUE(gdbc_read_regs(t.c, back)) << g_error << g_messages;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], block[i]) << i;
    EXPECT_EQ(back[GDBC_XPSR_WORD], 0x01000000u);

    std::uint8_t d3[8] = {};
    ASSERT_EQ(gdbc_reg_kind(&t.chip), 4);
    EXPECT_TRUE(gdbc_read_reg(t.c, 56, d3, 8)) << g_error << g_messages;
    // Has to stand before the refusals below, which raise the error count on purpose.
    EXPECT_EQ(g_errors, 0);
    // A buffer smaller than the register is refused instead of being given half a value: D3 needs
    // 8 bytes and 4 are offered.
    EXPECT_FALSE(gdbc_read_reg(t.c, 56, d3, 4));
    EXPECT_EQ(g_error, GDBC_ERR_REG_TOO_LARGE);
    // No log switch is on in this test, so complaints about a bad register request are printed
    // whatever the switches say.
    EXPECT_EQ(g_messages, "command 'p' register 56 data too large (8 > 4)\n");
    g_messages.clear();
    EXPECT_FALSE(gdbc_read_reg(t.c, 99, d3, 8));
    EXPECT_EQ(g_error, GDBC_ERR_REG_UNKNOWN);
    EXPECT_EQ(g_messages, "command 'p' register ID (#99) is unknown\n");

    // The value 0x1234 in little-endian order. The size argument is the room in the buffer, and 8
    // bytes are accepted for r0 on both the write and the read.
    const std::uint8_t value[8] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(gdbc_write_reg(t.c, 0, value, 8));
    std::uint8_t r0[8] = {};
    ASSERT_TRUE(gdbc_read_reg(t.c, 0, r0, 8));
    EXPECT_EQ(r0[0], 0x34);
    EXPECT_EQ(r0[1], 0x12);
}

// Four cases of the translation: the abort mark gives the chip's fault text if there is one, the
// mark gives a general text if the chip's is empty, another error passes through unchanged, and
// null, meaning no error, stays null.
TEST(GdbClient, DataAbortGetsAReadableText) {
    Client t;
    // The server answers a data abort with the bare mark "!!".
    std::snprintf(t.chip.fault_text, sizeof t.chip.fault_text, "Em(12). Target rejected debug access at location 0x60000000");
    EXPECT_EQ(gdbc_memory_error(t.c, GDB_DATA_ABORT), t.chip.fault_text);
    t.chip.fault_text[0] = '\0';
    EXPECT_EQ(gdbc_memory_error(t.c, "!!"), GDBC_ERR_DATA_ABORT);
    EXPECT_EQ(gdbc_memory_error(t.c, GDB_ERR_READ_LENGTH), GDB_ERR_READ_LENGTH);
    EXPECT_EQ(gdbc_memory_error(t.c, nullptr), nullptr);

    // A faulting access fails with a text of its own, and the log shows no mark.
    t.core->faulting.insert(0x60000000);
    std::uint8_t b[4];
    EXPECT_FALSE(gdbc_read_mem(t.c, 0x60000000, b, 4));
    EXPECT_NE(g_error, "!!");
    EXPECT_EQ(g_messages, "");  // switches off: nothing printed
    // With the switches on, the failed write must be logged with its reason, and that reason must
    // be the translated text, not the bare mark.
    t.Log(true);
    EXPECT_FALSE(gdbc_write_mem(t.c, 0x60000000, b, 4));
    EXPECT_NE(g_error, "!!");
    EXPECT_NE(g_messages.find("command 'M' (write 4 bytes at 0x60000000) failed - "), std::string::npos)
        << g_messages;
    EXPECT_EQ(g_messages.find("!!"), std::string::npos) << g_messages;
}

TEST(GdbClient, ServerRefusalsReachTheErrorText) {
    Client t;
    std::vector<std::uint8_t> big(1);
    // The null destination works because an over-long request is refused before a byte is stored.
    EXPECT_FALSE(gdbc_read_mem(t.c, 0x20000000, nullptr, 20000));
    EXPECT_EQ(g_error, GDB_ERR_READ_LENGTH);
    // A running target refuses what the packet table marks so, and serves the rest.
    t.chip.halted = false;
    // The chip holds a halted flag of its own beside the core's, so both are cleared to describe
    // one running target.
    t.core->halted = false;
    std::uint32_t block[GDBC_REG_WORDS] = {};
    EXPECT_FALSE(gdbc_read_regs(t.c, block));
    EXPECT_EQ(g_error, GDB_ERR_RUNNING);
    // Cleared so that a failure of the next read prints its own error and not the refusal above.
    g_error.clear();
    std::uint8_t b[4];
    EXPECT_TRUE(gdbc_read_mem(t.c, 0x20000000, b, 4)) << g_error;
    t.gdb.fake_stopped = 1;  // a faked stop serves GDB's packets
    EXPECT_TRUE(gdbc_read_regs(t.c, block)) << g_error;
}

TEST(GdbClient, LogLinesFollowTheSwitches) {
    Client t;
    std::uint8_t b[4];
    t.c.ctrl[GDBC_LOG_ISSUE] = 1;
    ASSERT_TRUE(gdbc_read_mem(t.c, 0x20000100, b, 4));
    EXPECT_EQ(g_messages, "command 'm' (read 4 bytes at 0x20000100)\n");
    // Also turns off the issue switch set above. The failing read still returns false; the
    // switches govern what is printed, not the result.
    t.Log(false);
    g_messages.clear();
    EXPECT_FALSE(gdbc_read_mem(t.c, 0x20000000, b, 20000));
    EXPECT_TRUE(gdbc_run(t.c, 's', "Stepi", -1));
    EXPECT_EQ(g_messages, "");
    // With the error switch alone, the same read prints its failure line and no line announcing
    // the request.
    t.c.ctrl[GDBC_LOG_ERRORS] = 1;
    EXPECT_FALSE(gdbc_read_mem(t.c, 0x20000000, b, 20000));
    EXPECT_EQ(g_messages, std::string("command 'm' (read 20000 bytes at 0x20000000) failed - ") +
                              GDB_ERR_READ_LENGTH + "\n");
}

TEST(GdbClient, DecodersOfRepliesTheServerNeverGives) {
    Client t;
    char buf[64];
    std::size_t n = 99;
    // Transfer: 'l' then escaped binary.
    GdbReply r = Over("l<a}]b}\x03#");
    // The byte after '}' is XORed with 0x20: ']' (0x5D) becomes '}' (0x7D) and 0x03 becomes '#'
    // (0x23). The last '#' is not escaped and passes through as data.
    ASSERT_TRUE(gdbc_decode_transfer(t.c, "qXfer:features:read", r, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "<a}b##");
    r = Over("m<more");
    // In the remote protocol 'm' means that more data follows. This decoder accepts an object that
    // arrives complete in one 'l' reply, so 'm' is an error.
    EXPECT_FALSE(gdbc_decode_transfer(t.c, "qXfer:memory-map:read", r, buf, sizeof buf, &n));
    EXPECT_EQ(g_messages, "command 'qXfer:memory-map:read' reply string type 'm' - but 'l' expected\n");
    g_messages.clear();
    r = Over("l" + std::string(64, 'x'));  // one byte more than fits with the NUL
    EXPECT_FALSE(gdbc_decode_transfer(t.c, "qXfer:features:read", r, buf, sizeof buf, &n));
    EXPECT_NE(g_messages.find("too long (63 chars allowed)"), std::string::npos) << g_messages;
    g_messages.clear();

    // Monitor: "OK" alone is empty output; text after it is ignored; else hex.
    struct Mon {
        std::string reply;
        bool ok;
        std::string out, message;
    } mons[] = {
        {"OK", true, "", ""},
        {"OKjunk", true, "", "command 'qRcmd' ignored response 'junk' after OK\n"},
        {"68690a", true, "hi\n", ""},
        {"6869z0", false, "", "command 'qRcmd' reply too long (>63 decoded chars) or non-hex return - '6869z0' "
                              "(3 decoded bytes)\n"},
        {"686", false, "", "command 'qRcmd' reply too long (>63 decoded chars) or non-hex return - '686' "
                           "(1 decoded bytes)\n"},
    };
    for (const Mon& m : mons) {
        g_messages.clear();
        r = Over(m.reply);
        EXPECT_EQ(gdbc_decode_monitor(t.c, r, buf, sizeof buf, &n), m.ok) << m.reply;
        // A refused reply must leave n at 0 even though the message names decoded bytes. That
        // number is half the reply's length, rounded down: '6869z0' gives 3 although only two
        // pairs are valid hex, and '686' gives 1.
        EXPECT_EQ(std::string(buf, n), m.out) << m.reply;
        EXPECT_EQ(g_messages, m.message) << m.reply;
    }

    // Registers: a non-hex first block and a short tail.
    std::uint32_t block[GDBC_REG_WORDS] = {};
    g_messages.clear();
    // The length is right, 128 digits for 16 registers of 4 bytes, so the two bad digits alone
    // cause the failure.
    r = Over("zz" + std::string(126, '0'));
    EXPECT_FALSE(gdbc_decode_regs(t.c, r, block));
    EXPECT_NE(g_messages.find("command 'g' non-hex initial return - 'zz"), std::string::npos);
    EXPECT_NE(g_messages.find("(needed 64 bytes)\n"), std::string::npos);
    g_messages.clear();
    // The first 64 bytes decode and the NUL gap is stepped over, but "12" is one byte where the
    // xPSR word needs four.
    r = Over(std::string(128, '1') + std::string(200, '\0') + "12");
    EXPECT_FALSE(gdbc_decode_regs(t.c, r, block));
    EXPECT_NE(g_messages.find("non-hex final return"), std::string::npos);

    // Text: the rest when it fits.
    g_messages.clear();
    r = Over("T05thread:1;");
    ASSERT_TRUE(gdbc_decode_text(t.c, "?", "get stop reason", r, buf, sizeof buf, &n));
    EXPECT_STREQ(buf, "T05thread:1;");
    // 64 characters need 65 bytes with the closing NUL, one more than buf has.
    r = Over(std::string(64, 'S'));
    EXPECT_FALSE(gdbc_decode_text(t.c, "?", "get stop reason", r, buf, sizeof buf, &n));
    EXPECT_NE(g_messages.find("command '?' (get stop reason) return too long - '"), std::string::npos);
}

TEST(GdbClient, ReplyCursorStaysInsideItsBounds) {
    std::uint8_t out[4];
    std::size_t n = 0;
    GdbReply r = Over("12345");
    EXPECT_FALSE(reply_hex_all(r, out, 4, &n));   // odd count
    // Decodes four digits, so the refused call before it cannot have used up the reply.
    EXPECT_TRUE(reply_hex_exact(r, out, 2));
    EXPECT_FALSE(reply_hex_exact(r, out, 1));     // one character left
    EXPECT_FALSE(reply_skip(r, 1));
    r = Over("ab}");
    EXPECT_FALSE(reply_take_binary(r, out, 4, &n));  // escape without its byte
    r = Over("abcdef");
    EXPECT_FALSE(reply_take_binary(r, out, 4, &n));  // does not fit
    // Matches from the first character, which shows that the binary read that did not fit left the
    // cursor where it was.
    EXPECT_TRUE(reply_match(r, "ab"));
    char text[4];
    // Four characters fill the four bytes exactly, so no NUL is counted here, unlike in
    // gdbc_decode_text. The result must be read with its length n.
    EXPECT_TRUE(reply_take_rest(r, text, 4, &n));
    EXPECT_EQ(std::string(text, n), "cdef");
    EXPECT_TRUE(reply_at_end(r));
}

}  // namespace

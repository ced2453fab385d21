// The GDB packet processor over a chip object with one modelled core: framing and
// checksums, the table look-up and argument templates, the replies of the register and
// memory handlers, and the bad inputs that must end in "-", "E22" or an empty reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

std::string sent;
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    return true;
}
bool refuse(const char*, std::size_t) { return false; }

// "$payload#cs" with the right checksum.
std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

std::string Reply(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "+$" + payload + "#" + cs;
}

struct Server {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    std::vector<char> buf = std::vector<char>(Gdb_sp_rem::REPLY_SIZE);
    std::size_t fill = 0;

    Server() {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
        sent.clear();
    }
    // Appends bytes as a read would and runs the processor; the buffer empties on true.
    bool Feed(const std::string& bytes) {
        std::memcpy(buf.data() + fill, bytes.data(), bytes.size());
        fill += bytes.size();
        const bool done = gdb.MsgProcessCmd(buf.data(), &fill);
        if (done) fill = 0;
        return done;
    }
    std::string Ask(const std::string& bytes) {
        sent.clear();
        Feed(bytes);
        return sent;
    }
};

TEST(GdbPackets, RepliesOnTheWire) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"$m0,4#00", "-"},                                   // bad checksum
        {"+" + Pkt("qAttached"), "+$#00"},                   // unknown packet
        {Pkt("vCont?"), "+$vCont;c;C;S;s;r#0F"},
        {Pkt("vAttach?"), "+$#00"},                          // '?' at a separator: empty reply
        {Pkt("vAttach;?"), Reply("E22")},                    // '?' where the process id goes
        {"xy" + Pkt("?"), Reply("S05")},                     // junk before '$' dropped
        {Pkt("k") + Pkt("?"), "+" + Reply("X09")},           // k acknowledges only
        {Pkt("!x"), Reply("E22")},                           // text left after the template
        {Pkt("!"), Reply("OK")},
        {Pkt("QNonStop:7"), Reply("E22")},
        {Pkt("P19=00"), Reply("E22")},                       // data shorter than the register
        {Pkt("G00"), Reply("E22")},                          // G shorter than 168 bytes
        {Pkt("p100000019"), Reply("E22")},                   // number beyond 32 bits
        {Pkt("p58"), Reply("E22")},                          // above 87
        {Pkt("m0,100000000"), Reply("E22")},
        {Pkt("m0,4001"), Reply("E22")},
        {Pkt("mFFFFFFFF,10"), Reply(std::string(32, '0'))},  // pseudo-addresses to 4 GB: zeros
        {Pkt("mfffffff0,20"), Reply(std::string(64, '0'))},  // ... also past it, never wrapped
        {Pkt("MFFFFFFFE,4:00000000"), Reply("E22")},
        {Pkt("XFFFFFFFF,2:ab"), Reply("E22")},
        {Pkt("G" + std::string(100000, '0')), Reply("E22")},  // longer than the register file
        {Pkt("mfffffff0,4"), Reply("00000000")},             // pseudo-address: zeros
        {Pkt("m0,0"), Reply("")},
        {Pkt("M20000000,4:1234"), Reply("E22")},             // length and data differ
        {Pkt("M20000000,2:12zz"), Reply("E22")},             // non-hex data
        {Pkt("X20000000,1:}"), Reply("E22")},                // escape at the packet's end
        {Pkt("X20000000,0:"), Reply("OK")},
        {Pkt("qOffsets"), "+$#00"},                          // an empty reply
        {Pkt("vFlashErase:"), Reply("OK")},                  // no range: nothing to hold
        {Pkt("vFlashErase:0,0"), Reply("OK")},               // an empty one
        {Pkt("F-1"), Reply("E22")},                          // File-I/O replies, none asked for
        {Pkt("F1,2,C"), Reply("E22")},
        {Pkt("F"), Reply("E22")},
        {"\r\n", ""},
        {"abc", "-"},
    };
    for (const Case& c : cases) {
        Server s;
        EXPECT_EQ(s.Ask(c.in), c.out) << c.in;
        EXPECT_FALSE(s.gdb.comm_lost) << c.in;
    }
}

TEST(GdbPackets, IncompletePacketWaitsForMoreBytes) {
    Server s;
    EXPECT_FALSE(s.Feed("$g#6"));
    EXPECT_EQ(sent, "");
    EXPECT_TRUE(s.Feed("7"));
    // r0-r15, the 200 NUL gap, xPSR, OK.
    ASSERT_GT(sent.size(), 2u + 128 + 200 + 8 + 2);
    EXPECT_EQ(sent.substr(0, 2), "+$");
    EXPECT_EQ(sent.substr(2 + 128, 200), std::string(200, '\0'));
    EXPECT_EQ(sent.substr(2 + 128 + 200 + 8, 2), "OK");
    // A short buffer starting with '$' stays with the caller.
    EXPECT_FALSE(s.Feed("")); // nothing new
}

TEST(GdbPackets, MemoryRoundTripAndItemSizes) {
    Server s;
    EXPECT_EQ(s.Ask(Pkt("M20000000,8:0102030405060708")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("m20000000,8")), Reply("0102030405060708"));
    EXPECT_EQ(s.Ask(Pkt("m20000001,3")), Reply("020304"));
    EXPECT_EQ(s.Ask(Pkt("m20000002,2")), Reply("0304"));
    // Binary write with escapes: '#', '$', '}' and '*' arrive as '}' + byte ^ 0x20.
    std::string x = "X20000000,4:";
    x += "}\x03}\x04}]}\x0a";
    EXPECT_EQ(s.Ask(Pkt(x)), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("m20000000,4")), Reply("23247d2a"));
}

// Reads that reach the pseudo-addresses are answered with zeros by the server itself: the
// bus faults everywhere at the top of the space and just past it, and only the read that
// stays below them sees that.
TEST(GdbPackets, PseudoAddressReadsNeverReachTheTarget) {
    Server s;
    for (std::uint32_t a = 0xFFFFFF00u; a != 0; a += 4) s.core->faulting.insert(a);
    for (std::uint32_t a = 0; a < 0x40; a += 4) s.core->faulting.insert(a);
    EXPECT_EQ(s.Ask(Pkt("mfffffff0,20")), Reply(std::string(64, '0')));
    EXPECT_EQ(s.Ask(Pkt("mffffffe0,4")), Reply(std::string(8, '0')));
    EXPECT_EQ(s.Ask(Pkt("mffffffd0,14")), Reply(std::string(40, '0')));  // its last byte is one
    EXPECT_EQ(s.Ask(Pkt("mffffffd0,10")), Reply("E22"));                 // all below them
}

// qSupported: the largest packet, then the features whose packets have handlers; the
// description and non-stop features only for Cortex-M parts the server knows.
TEST(GdbPackets, SupportedFeatures) {
    EXPECT_TRUE(gdb_packet_has_handler('Q', "NonStop"));
    EXPECT_FALSE(gdb_packet_has_handler('q', "NoSuchPacket"));
    struct Case {
        const char* family;
        std::uint32_t cpuid;
    } cases[] = {{"Cortex-M", 0x410FC241}, {"cortex-m", 0xD21}, {"Cortex-M", 0x410FC251}, {"ARM9", 0x410FC241}};
    for (const Case& c : cases) {
        Server s;
        std::snprintf(s.chip.cpufamily, sizeof s.chip.cpufamily, "%s", c.family);
        s.chip.cpuid = c.cpuid;
        std::string want = "PacketSize=4000";
        const bool known = std::string(c.family) != "ARM9" && c.cpuid != 0x410FC251;
        for (const GdbFeature* f = gdb_feature_table; f->text != nullptr; ++f)
            if ((known || !f->known_core_only) && gdb_packet_has_handler(f->letter, f->long_name))
                want += std::string(";") + f->text;
        if (known) EXPECT_NE(want.find(";QNonStop+"), std::string::npos);
        EXPECT_EQ(s.Ask(Pkt("qSupported:multiprocess+;swbreak+;xmlRegisters=arm")), Reply(want)) << c.family;
        EXPECT_EQ(s.gdb.multiprocess, 0);
    }
}

// Binary data as an X packet carries it: '#', '$', '}' and '*' escaped.
std::string Escaped(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == '#' || b == '$' || b == '}' || b == '*') {
            out += '}';
            out += static_cast<char>(b ^ 0x20);
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

TEST(GdbPackets, PacketSizedWritesAndReads) {
    Server s;
    std::vector<std::uint8_t> data(0x3000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    EXPECT_EQ(s.Ask(Pkt("X20000000,3000:" + Escaped(data))), Reply("OK"));
    std::string hex;
    for (std::uint8_t b : data) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(s.Ask(Pkt("m20000000,3000")), Reply(hex));
    EXPECT_EQ(s.Ask(Pkt("m20000000,4001")), Reply("E22"));  // beyond the read limit

    // A length field that does not match the data is refused and writes nothing.
    s.core->words.clear();
    EXPECT_EQ(s.Ask(Pkt("X20010000,3001:" + Escaped(data))), Reply("E22"));
    EXPECT_TRUE(s.core->words.empty());

    // A write running into a faulting word fails, and nothing after the fault is written.
    s.core->faulting.insert(0x20021000);
    EXPECT_EQ(s.Ask(Pkt("X20020000,3000:" + Escaped(data))), Reply("E22"));
    for (std::uint32_t a = 0x20021000; a < 0x20023000; a += 4) ASSERT_EQ(s.core->words.count(a), 0u) << std::hex << a;
    EXPECT_EQ(s.Ask(Pkt("m20020000,3000")), Reply("E22"));
}

TEST(GdbPackets, RegistersAndTheLoadEntry) {
    Server s;
    EXPECT_EQ(s.Ask(Pkt("Pd=00100020")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("pd")), Reply("00100020"));
    EXPECT_EQ(s.Ask(Pkt("p52")), Reply("00000000"));             // FPSCR: 4 bytes
    EXPECT_EQ(s.Ask(Pkt("p50")).size(), Reply("0000000000000000").size());  // d0: 8 bytes
    EXPECT_EQ(s.Ask(Pkt("p51")).size(), Reply("0000000000000000").size());
    EXPECT_EQ(s.Ask(Pkt("P52=0000000000000000")), Reply("E22"));
    // Register 24 is the DWT cycle counter, not a core register.
    EXPECT_EQ(s.Ask(Pkt("P18=78563412")), Reply("OK"));
    EXPECT_EQ(s.core->words[0xE0001004], 0x12345678u);
    s.core->words[0xE0001004] = 0x01020304;
    EXPECT_EQ(s.Ask(Pkt("p18")), Reply("04030201"));
    // A zero-length X is no download: the next PC write is an ordinary write.
    s.Ask(Pkt("X20000000,0:"));
    EXPECT_EQ(s.gdb.load_kind, 0u);
    EXPECT_EQ(s.gdb.load_lowest, Gdb_sp_rem::NO_ADDRESS);
    s.Ask(Pkt("X20000100,1:a"));
    s.Ask(Pkt("X20000040,1:b"));
    EXPECT_EQ(s.gdb.load_kind, 2u);
    EXPECT_EQ(s.gdb.load_lowest, 0x20000040u);
}

TEST(GdbPackets, ReplyAppendStopsAtTheBufferEnd) {
    Gdb_sp_rem g;
    std::vector<char> big(Gdb_sp_rem::REPLY_SIZE, '#');
    g.reply_cursor = g.reply_buffer;
    g.ReplyAppend(1, big.size(), big.data());
    g.ReplyAppend(2, big.size(), big.data());
    g.ReplyAppend(5, 0, "more");
    EXPECT_LE(g.reply_cursor, g.reply_buffer + Gdb_sp_rem::REPLY_SIZE - 4);
    g.reply_cursor = g.reply_buffer;
    g.ReplyAppend(2, 5, "a*#$}");
    EXPECT_STREQ(g.reply_buffer, "a}\x0a}\x03}\x04}]");
    g.reply_cursor = g.reply_buffer;
    g.ReplyAppend(0, 0x1A2, nullptr);
    g.ReplyAppend(6, 1, "hi");
    EXPECT_STREQ(g.reply_buffer, "1A2O6869");
}

// p and P take each register in the width the target description declares: one byte for
// the four special registers, which live in bytes of one combined register.
TEST(GdbPackets, RegistersInTheirDescribedWidths) {
    Server s;
    s.core->regs[20] = 0x00000000;
    struct Case {
        std::string in, out;
    } cases[] = {
        {Pkt("P24=01"), Reply("OK")},    // primask
        {Pkt("P25=20"), Reply("OK")},    // basepri
        {Pkt("P26=01"), Reply("OK")},    // faultmask
        {Pkt("P27=02"), Reply("OK")},    // control
        {Pkt("p25"), Reply("20")},
        {Pkt("p27"), Reply("02")},
        {Pkt("P27=0200"), Reply("E22")},  // longer than declared
        {Pkt("P24=01000000"), Reply("E22")},
        {Pkt("P1=0100"), Reply("E22")},   // shorter than declared
        {Pkt("P58=00000000"), Reply("E22")},  // beyond every register of the core
        {Pkt("p80"), Reply("E22")},
        {Pkt("P1=78563412"), Reply("OK")},
        {Pkt("p1"), Reply("78563412")},
    };
    for (const Case& c : cases) EXPECT_EQ(s.Ask(c.in), c.out) << c.in;
    // Each byte went into its place of the combined register, the others kept; the refused
    // writes changed nothing.
    std::uint32_t cfbp = 0;
    ASSERT_EQ(s.chip.PrcRegRead(0, 20, 20, &cfbp, true, nullptr, false), nullptr);
    EXPECT_EQ(cfbp, 0x02012001u);
    EXPECT_EQ(s.core->regs[20], 0x02012001u);
    EXPECT_EQ(s.core->regs[1], 0x12345678u);
}

TEST(GdbPackets, SendingWithoutAndWithAFailingSender) {
    Gdb_sp_rem g;
    g.comm_lost = 0;
    g.SendPacket("OK", true);  // no sender: nothing sent, link state unchanged
    EXPECT_FALSE(g.comm_lost);

    Server s;
    s.gdb.SetSender(refuse);
    s.Feed(Pkt("?"));
    EXPECT_TRUE(s.gdb.comm_lost);
    std::size_t n = 5;
    char b[8] = "$?#3f";
    EXPECT_FALSE(s.gdb.MsgProcessCmd(b, &n));
    EXPECT_EQ(n, 0u);
}

TEST(GdbPackets, InProcessCallKeepsTheSessionState) {
    Server s;
    s.Ask(Pkt("?"));
    const std::string last = sent;
    s.gdb.error_text = "kept";
    char out[600];
    const char* err = "x";
    ASSERT_TRUE(s.gdb.CallHandler(&Gdb_sp_rem::CmdRegisters, 'g', -1, 0, 0, nullptr, out, sizeof out, &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(std::strlen(out), 128u);  // the NUL gap ends the text
    // The payload's length counts past it: r0-r15, the gap, xPSR and "OK".
    std::size_t length = 0;
    ASSERT_TRUE(s.gdb.CallHandler(&Gdb_sp_rem::CmdRegisters, 'g', -1, 0, 0, nullptr, out, sizeof out, &err, &length));
    EXPECT_EQ(length, 128u + 200 + 8 + 2);
    EXPECT_EQ(std::string(out + 128 + 200 + 8, 2), "OK");
    // A refused packet leaves no payload; the handler is not run.
    const GdbPacketEntry* g = gdb_packet_find('g', nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gdb_packet_find('q', "Symbol")->handler, &Gdb_sp_rem::CmdSymbol);
    s.chip.halted = false;
    s.core->halted = false;
    EXPECT_FALSE(s.gdb.CallPacket(g, 'g', -1, 0, 0, nullptr, out, sizeof out, &length, &err));
    EXPECT_EQ(err, GDB_ERR_RUNNING);
    EXPECT_EQ(length, 0u);
    s.chip.halted = true;
    s.core->halted = true;
    EXPECT_FALSE(s.gdb.CallHandler(&Gdb_sp_rem::CmdRegister, 'p', 99, 0, 0, nullptr, out, sizeof out, &err));
    EXPECT_EQ(err, GDB_ERR_NO_REGISTER);
    EXPECT_STREQ(s.gdb.error_text, "kept");
    // The last reply is still there for a resend.
    sent.clear();
    s.gdb.error_text = nullptr;
    s.Feed("-");
    EXPECT_EQ(sent, last.substr(1));
}

}  // namespace

namespace {

// Polls as the session loop does until the stop is reported (or the give-up).
int PollUntilStop(Server& s, int limit) {
    for (int i = 0; i < limit; ++i)
        if (!s.gdb.PollStatus(nullptr) || s.gdb.kill_requested) return i;
    return limit;
}

TEST(GdbRunControl, InterruptStopsWithSigint) {
    Server s;
    EXPECT_EQ(s.Ask(Pkt("c")), "+");  // the stop reply comes later
    EXPECT_TRUE(s.gdb.running);
    EXPECT_FALSE(s.core->halted);
    EXPECT_EQ(s.Ask(Pkt("g")), Reply("E22"));  // refused while running
    sent.clear();
    s.Feed("\x03");
    PollUntilStop(s, 100);
    EXPECT_EQ(sent, "$S02#B5");
    EXPECT_FALSE(s.gdb.running);
    EXPECT_FALSE(s.chip.halt_requested);
}

TEST(GdbRunControl, FakeStopLeavesTheTargetRunning) {
    Server s;
    s.gdb.fakestop = 1;
    s.Ask(Pkt("c"));
    sent.clear();
    s.Feed("\x03");
    EXPECT_EQ(sent, "$S01#B4");
    EXPECT_FALSE(s.core->halted);
    EXPECT_TRUE(s.gdb.fake_stopped);
    EXPECT_EQ(s.Ask(Pkt("c")), "+");
    EXPECT_TRUE(s.gdb.running);
    EXPECT_FALSE(s.gdb.fake_stopped);
}

TEST(GdbRunControl, HaltIgnoredIsGivenUpAfterFiftyPolls) {
    Server s;
    s.core->ignore_halt = true;
    s.Ask(Pkt("c"));
    s.Feed("\x03");
    EXPECT_LE(PollUntilStop(s, 200), Gdb_sp_rem::GIVE_UP_POLLS + 1);
    EXPECT_TRUE(s.gdb.kill_requested);
    EXPECT_TRUE(s.chip.halt_requested);
    s.core->ignore_halt = false;
}

// A ^C is over once its stop is reported, also when the stop came with a poll error (S01)
// or before the ^C (the stop reply and the ^C crossed): no halt request is left behind.
TEST(GdbRunControl, FinishedStopLeavesNoHaltRequest) {
    {
        Server s;
        s.Ask(Pkt("c"));
        // The ^C's halt request is out and the core stops, but its stop cannot be analysed.
        s.chip.halt_requested = true;
        s.chip.endianness = 0;
        s.core->faulting.insert(0xE000ED0C);  // AIRCR, read at the stop for the byte order
        s.core->halted = true;
        sent.clear();
        PollUntilStop(s, 100);
        s.core->faulting.clear();
        EXPECT_EQ(sent, "$S01#B4");
        EXPECT_FALSE(s.gdb.running);
        EXPECT_FALSE(s.chip.halt_requested);
    }
    {
        Server s;
        s.Ask(Pkt("c"));
        s.core->halted = true;  // stops by itself
        s.core->dfsr |= 2;
        sent.clear();
        PollUntilStop(s, 100);
        EXPECT_EQ(sent.substr(0, 2), "$S");
        EXPECT_FALSE(s.gdb.running);
        s.Feed("\x03");
        EXPECT_FALSE(s.chip.halt_requested);
    }
}

TEST(GdbRunControl, StopActionAndNonStopAnswers) {
    Server s;
    EXPECT_EQ(s.Ask(Pkt("QNonStop:1")), Reply("OK"));
    EXPECT_EQ(s.Ask(Pkt("vCont?")), Reply("vCont;c;C;S;s;r;t"));
    EXPECT_EQ(s.Ask(Pkt("vCont;c")), "+$OK#9A");
    EXPECT_EQ(s.Ask(Pkt("vCont;t")), "+$OK#9A");
    PollUntilStop(s, 100);
    EXPECT_EQ(sent.substr(0, 21), "+$OK#9A%Stop:T02threa");
    EXPECT_EQ(s.Ask(Pkt("vKill;7")), Reply("OK"));
    EXPECT_FALSE(s.gdb.nonstop);
    EXPECT_EQ(s.Ask(Pkt("?")), Reply("X09"));
    EXPECT_TRUE(s.gdb.nonstop);  // back with the X reply
}

}  // namespace

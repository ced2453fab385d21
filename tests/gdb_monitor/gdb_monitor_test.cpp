// The monitor commands (qRcmd) over a chip object with one modelled core: one table of
// command lines and the text GDB would print, the raw replies of the test commands, the
// --mi form, a report larger than one packet reaching the sender whole as "O" packets,
// and a chip without a cycle counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_monitor.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

namespace {

// Server::Raw empties both before each command, so they hold one command's output: sent as a
// single run of bytes, packets split by sender call.
std::string sent;
std::vector<std::string> packets;
// The sender installed in the server. Each call becomes one entry in packets, which is why the
// tests can count calls as packets and check each one's framing.
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    packets.emplace_back(bytes, length);
    return true;
}

// The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes of 0x80 and above; a
// signed char would give a negative index. "OK" becomes "4f4b".
std::string Hex(const std::string& text) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes two digits at a time, so "4f4b" gives "OK". The bound i + 1 < size drops an odd last
// digit, and stoi throws if a pair has no digit to read.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Frames a command as GDB does: the checksum is the byte sum of the payload modulo 256. For "OK"
// it is 0x4F + 0x4B = 0x9A, giving "$OK#9a".
std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

// The payload of one sent packet ("+$...#xx" or "$...#xx"), its checksum checked.
std::string Payload(const std::string& packet) {
    // A reply may begin with the '+' acknowledgement; the payload then starts after "+$",
    // otherwise after "$" alone.
    std::size_t start = packet[0] == '+' ? 2 : 1;
    const std::size_t hash = packet.rfind('#');
    EXPECT_NE(hash, std::string::npos);
    // Exactly two checksum digits must follow the last '#', so two packets run together or bytes
    // left at the end are noticed.
    EXPECT_EQ(hash + 3, packet.size());
    const std::string payload = packet.substr(start, hash - start);
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    // The digits are compared as a number, so upper and lower case both pass; the exact spelling
    // is checked in RawRepliesAndMi.
    EXPECT_EQ(std::stoi(packet.substr(hash + 1), nullptr, 16), static_cast<int>(sum & 0xFF));
    return payload;
}

// Counts newline characters, so text after the last newline does not count as a line.
int Lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// While this is not empty, FakeReport returns it in place of its short text. It is shared by all
// tests in the process, so a test that fills it must empty it again.
std::string big_report;
// The arguments of the latest FakeReport call, in the order a, b, c, emu, periph. A command
// refused before the report is made leaves them as they were.
bool report_flags[5];
// Takes the place of the target report behind "info", so the tests see which sections were asked
// for and control the length of the text.
std::size_t FakeReport(Chip_supp*, bool mi, char* buffer, std::size_t size, bool a, bool b, bool c, bool emu,
                       bool periph) {
    const bool flags[5] = {a, b, c, emu, periph};
    std::memcpy(report_flags, flags, sizeof flags);
    if (!big_report.empty()) {
        // One byte is kept for the terminating null, which the returned length leaves out; size
        // must be at least 1. A report of size bytes or more is cut to size - 1.
        const std::size_t n = std::min(big_report.size(), size - 1);
        std::memcpy(buffer, big_report.data(), n);
        buffer[n] = 0;
        return n;
    }
    return static_cast<std::size_t>(std::snprintf(buffer, size, "%s report\n", mi ? "xml" : "text"));
}

// A monitor server on one modelled core. The core member stands before chip because members are
// initialised in order of declaration and chip is built from the pointer.
struct Server {
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;

    Server() {
        // The core is halted before the connect, and a null result from PrcConnect is what counts
        // as success here; the server is given the chip only after that.
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
        gdb.target_report = FakeReport;
    }
    // The raw bytes sent for one monitor line.
    std::string Raw(const std::string& line) {
        sent.clear();
        packets.clear();
        const std::string packet = Pkt("qRcmd," + Hex(line));
        std::vector<char> buf(packet.begin(), packet.end());
        // Adds one zero byte behind the packet, while n still gives the packet's own length
        // without it.
        buf.resize(packet.size() + 1);
        std::size_t n = packet.size();
        gdb.MsgProcessCmd(buf.data(), &n);
        return sent;
    }
    // What GDB prints: the hex payload decoded ("OK", "E22" and empty kept as they are).
    std::string Say(const std::string& line) {
        Raw(line);
        // Only for replies that fit one packet. Output split into several would fail here, so the
        // large report test works from Raw instead.
        EXPECT_EQ(packets.size(), 1u) << line;
        const std::string payload = Payload(sent);
        // These payloads are not hex text. Unhex would throw on "OK", and would turn "E22" into
        // the single byte 0xE2 with the last digit dropped.
        if (payload == "OK" || payload == "E22" || payload.empty()) return payload;
        return Unhex(payload);
    }
};

TEST(GdbMonitor, CommandTable) {
    // One server runs the whole table, so the rows depend on their order: "console" answers
    // enabled only because the row before it switched it on, and "counter clear" succeeds only
    // after "counter watch".
    Server s;
    struct Case {
        const char* line;
        const char* reply;  // exact, or a prefix when prefix is set
        bool prefix;
    };
    // Some rows rest on numbers. The option "default" is not the starting state: it turns the
    // second mass erase off, which was on at first. The register value 0x155667788 needs 33 bits
    // and 18446744073709551617 is 2^64 + 1, so cutting either to 32 bits would store 0x55667788 or
    // 1 unnoticed. For the counter, 0x100000000 is one more than 32 bits can hold.
    const Case cases[] = {
        {"console", "Console disabled.\n", false},
        {"CONSOLE ena", "Console enabled.\n", false},
        {"console", "Console enabled.\n", false},
        {"console,dis", "Console disabled.\n", false},
        {"console foo", "Et:81: Invalid console argument. Expected 'ena' or 'dis'.\n", false},
        {"capabilities", "FMKv00.1/a", true},
        {"breakmodel", "Software breakpoints built-in and always supported.\n", false},
        {"breakmodel allow_swbrk", "Nt: Command ignored: software breaks are builtin.\n", false},
        {"BREAKMODEL", "", false},  // case matters: reaches the processor, which does not know it
        {"stdout", "No semihosting I/O configured", false},
        {"semihosting", "Semihosting disabled.\n", false},
        {"semihost ena", "Semihosting enabled.\n", false},
        {"SemiHostIng", "Semihosting enabled.\n", false},
        {"semihosting dis", "Semihosting disabled.\n", false},
        {"semihosting x", "Et:80: Invalid semihosting argument. Expected 'ena' or 'dis'.\n", false},
        {"flash_load_option", "Mass erase load at 0, Mass erase load at not 0, Vector check load not at 0.\n", false},
        {"flash_load_option no_mass_at_0", "OK", false},
        {"flash_load_option no_check_0", "OK", false},
        {"flash_load_option", "No Mass erase load at 0, Mass erase load at not 0, No Vector check load not at 0.\n",
         false},
        {"flash_load_option default", "OK", false},
        {"flash_load_option", "Mass erase load at 0, No Mass erase load at not 0, Vector check load not at 0.\n", false},
        {"flash_load_option mass", "Et:78: Error: invalid argument for flash_load_option. Must be one of mass_always, "
                                   "[no_]mass_at_0, [no_]mass_not_0, [no_]check_0, default.\n", false},
        {"ondisconnect", "Current on disconnect action is: nochange\n", false},
        {"ondisconnect run_cont", "OK", false},
        {"ondisconnect", "Current on disconnect action is: run_cont\n", false},
        {"ondisconnect halt", "Et:70: Error: invalid argument for ondisconnect. Must be one of: nochange, stop, "
                              "cont, run_cont.\n", false},
        {"targetclock =12x", "Et:69: Error: invalid argument for targetclock. Must be =xtal and/or ,pll as KHz.\n",
         false},
        {"targetclock ,", "Et:69: ", true},
        {"targetclock =99999999999", "Et:69: ", true},
        {"targetclock ?", "unknown\n", false},
        {"info foo", "Et:71: Invalid argument for info. Must be: all, emu, or periph\n", false},
        {"info", "text report\n", false},
        {"fakestop x", "Et:77: Unknown fakestop argument. Expected 'ena' or 'dis'.\n", false},
        {"FakeStop ena", "Fakestop activated. On next start (c or s),\n^C will fake a stop of the target to allow "
                         "access.\n", false},
        {"fakestop dis", "Fakestop de-activated.\n", false},
        {"help stdout", "Error: unknown monitor command to show help on.\n", false},
        {"help nosuch", "Error: unknown monitor command to show help on.\n", false},
        {"help reset", "Issues a processor connection reset.\n", true},
        {"help counter", "Watch or Clear, (re)Set, or show the state of the cycle counter. Watch\n", true},
        {"register_modify x", "Et:72: Invalid register modify request, missing '=' assignment.\n", false},
        {"register_modify  = 5", "Et:73: Invalid register modify request, missing register name.\n", false},
        {"register_modify r0=", "Et:74: Invalid register modify request, missing value to assign.\n", false},
        {"register_modify nosuch=1", "Et:33: Unknown register in register modify nosuch\n", false},
        {"register_modify r0=12q", "Et:75: Invalid value string in register modify: '12q'\n", false},
        {"register_modify $r0 = 0x1234", "OK", false},
        // too wide for a 32-bit register: refused, r0 keeps 0x1234 (checked below)
        {"register_modify r0=0x155667788", "Et:75: Invalid value string in register modify: '0x155667788'\n", false},
        {"register_modify r0=18446744073709551617",
         "Et:75: Invalid value string in register modify: '18446744073709551617'\n", false},
        {"register_display r0", "r0=0x00001234\n", false},
        {"Peripheral_Modify r1=true", "OK", false},
        {"peripheral_display R1", "R1=0x00000001\n", false},
        {"register_display core-bogus", "Et:34: Invalid core register extension name: -bogus\n", false},
        {"register_display core", "[Core Registers]\n", true},
        {"register_display nosuch", "Et:37: Unknown peripheral name: 'nosuch'\n", false},
        {"register_display -", "0 peripherals:\n", false},
        {"register_display *", "", false},
        {"counter foo", "Et:63: Unknown counter argument. Expecting watch=VALUE, clear, set=VALUE, or no argument to "
                        "displat current.\n", false},
        {"counter set=", "Et:63: ", true},
        {"counter set=0x100000000", "Et:63: ", true},
        {"counter set=0x10", "Counter was 0x", true},
        {"counter", "Counter is 0x", true},
        {"counter clear", "Error: Unable to clear cycle counter watchpoint: ", true},
        {"counter watch=100000", "Set cycle counter watchpoint for ", true},
        {"counter clear", "OK", false},
        {"catch", "There are ", true},
        {"catch set", "Et:65: Invalid catch argument. Expecting set=list, clear=list, or no argument to display "
                      "current. List is comma separated list of events or 'all'\n", false},
        {"catch bogus", "Et:65: ", true},
        {"catch set=bogus", "Error: Unknown event name: bogus\n", false},
        {"catch set=all", "OK", false},
        {"kill_server", "Server will now quit when GDB does\n", false},
        {"SUCCESS", "This is a success\n", false},
        {"quiet", "OK", false},
        {"fail", "", false},
        {"error", "E22", false},
        {"bogus", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const std::string got = s.Say(c.line);
        // A reply shorter than the expected prefix fails as a plain mismatch, since substr from 0
        // just returns what there is. An exact row with "" demands an empty payload.
        if (c.prefix)
            EXPECT_EQ(got.substr(0, std::strlen(c.reply)), c.reply) << "monitor " << c.line << " -> " << got;
        else
            EXPECT_EQ(got, c.reply) << "monitor " << c.line;
    }
    EXPECT_EQ(s.gdb.kill_server, 1);
    // Left by "ondisconnect run_cont": counted from 0, run_cont is number 3 in the list the error
    // text prints. The refused "halt" after it must not change the action.
    EXPECT_EQ(s.chip.close_action, 3);
    EXPECT_EQ(s.core->regs[0], 0x1234u);
    // These flags come from the plain "info" row, the only one in the table that got as far as the
    // report: everything but the emu section is requested.
    EXPECT_EQ(report_flags[0] && report_flags[1] && report_flags[2] && !report_flags[3] && report_flags[4], true);
    // With "emu" the first flag goes off and emu comes on, while periph stays on; "all" then turns
    // on the first flag and emu together.
    s.Say("info emu");
    EXPECT_TRUE(!report_flags[0] && report_flags[3] && report_flags[4]);
    s.Say("info all");
    EXPECT_TRUE(report_flags[0] && report_flags[3] && report_flags[4]);
}

TEST(GdbMonitor, HelpAndCapabilities) {
    Server s;
    const std::string help = s.Say("help");
    // The line counts in this test are tied to the help texts, so adding a command or rewording
    // its help means changing the number here.
    EXPECT_EQ(Lines(help), 28) << help;
    // rfind with position 0 can match only at the start, so this checks that the help begins with
    // the breakmodel line.
    EXPECT_EQ(help.rfind("breakmodel [no_swbrk | allow_swbrk] -- set breakpoint model\n", 0), 0u) << help;
    EXPECT_EQ(s.Say("HELP"), help);
    // Descriptions stand at column 37; a long usage continues on the next line.
    EXPECT_NE(help.find("catch [set=, | clear=] [event-list | all]\n" + std::string(36, ' ') +
                        "-- set or clear event-catches\n"),
              std::string::npos);
    EXPECT_EQ(Lines(s.Say("help counter")), 6);
    EXPECT_EQ(Lines(s.Say("help breakmodel")), 8);
    EXPECT_EQ(Lines(s.Say("help flashbreak")), 9);
    EXPECT_EQ(Lines(s.Say("help info")), 1);
    // The help names commands the server leaves to the processor layer.
    EXPECT_EQ(s.Say("flashbreak set=0x100"), "");

    // On an untouched chip the command table expects a lower-case 'a' after the version. With a
    // name, part information and flash set, the letter is upper-case and the whole text can be
    // compared.
    s.chip.chipname[0] = 'X';
    s.chip.part_info_read = true;
    s.chip.has_flash = true;
    EXPECT_EQ(s.Say("capabilities"), "FMKv00.1/APFe/MB06W04C1S/rt/Lf\n");
}

TEST(GdbMonitor, RawRepliesAndMi) {
    Server s;
    // The checksum covers the hex digits that are sent, not the decoded text, and the server
    // writes it in upper case.
    EXPECT_EQ(s.Raw("console"), "+$" + Hex("Console disabled.\n") + "#B2");
    // The error reply goes out as it is, not in hex: 0x45 + 0x32 + 0x32 = 0xA9.
    EXPECT_EQ(s.Raw("error"), "+$E22#A9");
    // An empty payload sums to 0 and is the reply GDB takes to mean that the command is not
    // supported.
    EXPECT_EQ(s.Raw("fail"), "+$#00");
    EXPECT_EQ(s.Raw("quiet"), "+$OK#9A");

    // In this mode the text goes to stderr and the packet says only OK, so each command needs both
    // places checked.
    s.gdb.mi_mode = 1;
    testing::internal::CaptureStderr();
    const std::string reply = s.Raw("console");
    const std::string counter = s.Raw("counter");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, "+$OK#9A");
    EXPECT_EQ(counter, "+$OK#9A");
    const std::size_t text = err.find("Console disabled.\n");
    ASSERT_NE(text, std::string::npos) << err;
    // The search starts at the console text, so the completion note must come after it, not merely
    // appear somewhere.
    EXPECT_NE(err.find("Ni: monitor command completed.", text), std::string::npos) << err;
    EXPECT_NE(err.find("Counter is 0x"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    s.Raw("info");
    err = testing::internal::GetCapturedStderr();
    // "xml" shows that mi mode was passed on to the report function as its mi argument.
    EXPECT_NE(err.find("xml report"), std::string::npos) << err;

    // Any command character but 'C' is not a monitor request.
    char out[64];
    // Starts as null, so the text found after the refused call must have been put there by the
    // handler.
    const char* error = nullptr;
    EXPECT_FALSE(s.gdb.CallHandler(&Gdb_sp_rem::CmdMonitor, 'X', 0, 0, 5,
                                   reinterpret_cast<const std::uint8_t*>("quiet"), out, sizeof out, &error));
    EXPECT_STREQ(error, "Ep:02: Unknown q request");
}

// A report larger than a packet reaches the sender whole, as console packets each within
// the reply buffer and then "OK"; an in-process caller gets it cut at its buffer's end.
TEST(GdbMonitor, LargeReplyGoesOutAsConsolePackets) {
    Server s;
    big_report.clear();
    // Each line carries its own number, so a lost, repeated or swapped piece shows up in the
    // comparison. The loop runs until the report is too long for the buffer FakeReport gets.
    for (std::size_t i = 0; big_report.size() < Gdb_sp_rem::REPLY_SIZE; ++i)
        big_report += "line " + std::to_string(i) + " of a long target report\n";
    s.Raw("info");
    // At least two "O" packets and the closing "OK"; with fewer, the report would not have been
    // split.
    ASSERT_GE(packets.size(), 3u);
    std::string got;
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        EXPECT_LE(packets[i].size(), Gdb_sp_rem::REPLY_SIZE);
        // The command is acknowledged once, so only the first packet carries the '+'.
        EXPECT_EQ(packets[i][0], i == 0 ? '+' : '$');
        const std::string payload = Payload(packets[i]);
        // The payload is the letter 'O' and then hex. The final "OK" also starts with that letter,
        // which is why the loop stops before the last packet.
        ASSERT_EQ(payload[0], 'O');
        got += Unhex(payload.substr(1));
    }
    EXPECT_EQ(Payload(packets.back()), "OK");
    // FakeReport gives up one byte to the null, so REPLY_SIZE - 1 bytes of the report are what
    // must arrive.
    EXPECT_EQ(got, big_report.substr(0, Gdb_sp_rem::REPLY_SIZE - 1));

    // The next packet is served as usual.
    EXPECT_EQ(s.Raw("quiet"), "+$OK#9A");

    std::vector<char> out(Gdb_sp_rem::REPLY_SIZE);
    const char* error = nullptr;
    ASSERT_TRUE(s.gdb.CallHandler(&Gdb_sp_rem::CmdMonitor, 'C', 0, 0, 4, reinterpret_cast<const std::uint8_t*>("info"),
                                  out.data(), out.size(), &error));
    // The output is read as a null-terminated string. Hex takes two characters per byte, so the
    // buffer holds less than half its size in report text.
    const std::string cut = Unhex(std::string(out.data()));
    // Without a lower bound, an empty or very short result would also pass the prefix comparison
    // that follows.
    EXPECT_GT(cut.size(), 60000u);
    EXPECT_EQ(cut, big_report.substr(0, cut.size()));
    // Gives later "info" commands the short report again.
    big_report.clear();
}

TEST(GdbMonitor, ChipWithoutCycleCounter) {
    Server s;
    // Cleared after the connect, so the commands must look at the flag when they run. The help
    // answers in plain words, the command itself with an Et:32 error.
    s.chip.caps_c_flag = 0;
    EXPECT_EQ(s.Say("help counter"), "Counters not available on this processor.\n");
    EXPECT_EQ(s.Say("counter"), "Et:32: Watch counter is not available on this processor.\n");
    EXPECT_EQ(s.Say("counter set=5"), "Et:32: Watch counter is not available on this processor.\n");
}

TEST(GdbMonitor, CrystalPrintsHundredsDigit) {
    Server s;
    // 11059 kHz is 11 MHz and 59 kHz over; the one decimal is the hundreds digit of the remainder,
    // 0, so it prints 11.0 where rounding would give 11.1. 12500 gives 12.5.
    s.chip.xtal_khz = 11059;
    EXPECT_EQ(s.Say("targetclock"), "Clock rate is 0.000MHz(imprecise), Crystal is 11.0MHz\n");
    EXPECT_EQ(s.Say("targetclock ?"), "xtal\n");
    s.chip.xtal_khz = 12500;
    EXPECT_EQ(s.Say("targetclock"), "Clock rate is 0.000MHz(imprecise), Crystal is 12.5MHz\n");
    // Without a chip-support plug-in the setting is kept by the chip object.
    EXPECT_EQ(s.Say("targetclock =16000,72000"), "OK");
    EXPECT_EQ(s.chip.xtal_khz, 16000);
    EXPECT_EQ(s.chip.pll_khz, 72000);
    // A setting that starts with the comma changes the pll value alone, so the crystal keeps its
    // 16000.
    EXPECT_EQ(s.Say("targetclock ,48000"), "OK");
    EXPECT_EQ(s.chip.xtal_khz, 16000);
    EXPECT_EQ(s.chip.pll_khz, 48000);
}

TEST(GdbMonitor, HelpLookupOutsideTheServer) {
    // The name matches without regard to case, and a second argument of 0 gives the same text as a
    // chip without the counter.
    EXPECT_STREQ(monitor_help("Counter", 0), "Counters not available on this processor.\n");
    // A command can work and still have no help entry: the command table runs register_modify with
    // success.
    EXPECT_STREQ(monitor_help("register_modify", 1), "Error: unknown monitor command to show help on.\n");
    // A null name and an empty one give the same text; both are compared by content, as the
    // pointers may differ.
    EXPECT_EQ(std::string(monitor_help(nullptr, 1)), std::string(monitor_help("", 1)));
}

}  // namespace

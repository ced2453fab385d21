// Command-line options of the probe server: prefix recognition, value forms, the
// invalid-argument rules, telnet port lists with the default ports, and the version text.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "source/pellowserv/server.h"

namespace {

// Each test passes a list of words to parse(), which runs the real option parser on an argv built
// from them and returns what can be observed in one Parse: return code, options, both output
// streams, script value and telnet ports. The ports live in globals of the server, so parse()
// resets them before it calls the parser. A test that reads g_Server_RpcPort or calls
// Server_AddDefaultTelnetPorts() therefore works on what the latest parse() left behind.
struct Parse {
    int rc;
    Server_Options opts;
    std::string out, err, script;  // script: copy of the value (argv dies with parse)
    std::vector<std::string> ports;
};

// Takes the words by value because it puts the program name in front and hands the parser writable
// char pointers into the strings.
Parse parse(std::vector<std::string> args) {
    // Without this reset, ports from an earlier parse would still be counted and show up in the
    // next result.
    std::memset(g_Server_TelnetPorts, 0, sizeof g_Server_TelnetPorts);
    g_Server_NumTelnetPorts = 0;
    std::strcpy(g_Server_RpcPort, "3490");
    args.insert(args.begin(), "pellowserv");
    std::vector<char*> argv;
    // The pointers are taken after the insert above, which may move the strings; args must not
    // change again before the parser has run.
    for (auto& a : args) argv.push_back(a.data());
    Parse p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.rc = Server_ParseOptions(static_cast<int>(argv.size()), argv.data(), &p.opts);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < g_Server_NumTelnetPorts; ++i) p.ports.push_back(g_Server_TelnetPorts[i]);
    if (p.opts.script) p.script = p.opts.script;
    // Cleared so that no test follows a pointer into args, whose strings end with this call.
    p.opts.script = nullptr;
    return p;
}

TEST(Options, RunForms) {
    Parse p = parse({"--aplist"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN);
    EXPECT_TRUE(p.opts.aplist);

    // The third form is a single argv word with one dash and a blank inside it. The same shape
    // with two dashes, "--telnetport 3050", is refused in InvalidArguments.
    for (auto args : std::vector<std::vector<std::string>>{{"--port", "45020"}, {"--port=45020"}, {"-port 45020"}}) {
        p = parse(args);
        EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN) << args[0];
        EXPECT_STREQ(g_Server_RpcPort, "45020") << args[0];
    }
    // Both ends of the port range are accepted; their neighbours 0 and 65536 are refused in
    // InvalidArguments.
    for (const char* edge : {"1", "65535"}) {
        p = parse({"--port", edge});
        EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN) << edge;
        EXPECT_STREQ(g_Server_RpcPort, edge);
    }

    // The 0x prefix selects hexadecimal, so 0x10 gives 16.
    p = parse({"--apindex=0x10", "--script", "a.pel", "--commandline", "--no-telnet-defaults"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN);
    EXPECT_EQ(p.opts.apindex, 16u);
    EXPECT_EQ(p.script, "a.pel");
    EXPECT_TRUE(p.opts.commandline);
    EXPECT_TRUE(p.opts.no_telnet_defaults);

    p = parse({"--apindex", "zz", "--connectscript=b.pel"});
    EXPECT_EQ(p.opts.apindex, 0u) << "an unreadable limit counts as 0";
    // --connectscript fills the same field as --script.
    EXPECT_EQ(p.script, "b.pel");

    // What stands beside the unknown word decides: "--bogus" alone and "--portx 1" are refused in
    // InvalidArguments.
    p = parse({"--bogus", "--port", "45021"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN) << "an unknown option that is not last is ignored";
    p = parse({"--port", "45021", "--bogus"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN) << "an unknown option after a known one is ignored";
}

// Code 1 names the offending word on stderr and prints the help on stdout. A missing value names
// the option ("port"), a bad value names the value ("99999"). Code 255 is the answer to a bad
// telnet port, and one bad item refuses the whole list, as in "3050,x1".
TEST(Options, InvalidArguments) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* err;
    } cases[] = {
        {{"--bogus"}, 1, "Invalid argument:    bogus\n\n"},
        {{"-bogus"}, 1, "Invalid argument:    bogus\n\n"},
        {{"plain"}, 1, "Invalid argument:    plain\n\n"},
        {{"--port"}, 1, "Invalid argument:    port\n\n"},
        {{"--port", "123456"}, 1, "Invalid argument:    123456\n\n"},
        {{"--port", "99999"}, 1, "Invalid argument:    99999\n\n"},
        {{"--port", "65536"}, 1, "Invalid argument:    65536\n\n"},
        {{"--port", "0"}, 1, "Invalid argument:    0\n\n"},
        {{"--port", "00000"}, 1, "Invalid argument:    00000\n\n"},
        {{"--port", ""}, 1, "Invalid argument:    \n\n"},
        {{"--port="}, 1, "Invalid argument:    \n\n"},
        {{"--port", "abc"}, 1, "Invalid argument:    abc\n\n"},
        {{"--port", "-1"}, 1, "Invalid argument:    -1\n\n"},
        {{"--portx", "1"}, 1, "Invalid argument:    portx\n\n"},
        {{"--telnetport 3050"}, 1, "Invalid argument:    telnetport 3050\n\n"},
        {{"--aplistx"}, 1, "Invalid argument:    aplistx\n\n"},
        {{"--telnetport", "3050,x1"}, 255, "Ws: server - invalid telnet port number 'x1'\n"},
        {{"--telnetport", "0"}, 255, "Ws: server - invalid telnet port number '0'\n"},
        {{"--telnetport", "3050,99999"}, 255, "Ws: server - invalid telnet port number '99999'\n"},
        {{"--telnetport=65536"}, 255, "Ws: server - invalid telnet port number '65536'\n"},
        {{"--telnetport", "000000"}, 255, "Ws: server - invalid telnet port number '000000'\n"},
    };
    for (const Case& c : cases) {
        Parse p = parse(c.args);
        EXPECT_EQ(p.rc, c.rc) << c.args[0];
        EXPECT_EQ(p.err, c.err) << c.args[0];
        if (c.rc == 1) EXPECT_EQ(p.out, Server_HelpText) << c.args[0];
    }
}

TEST(Options, HelpAndVersion) {
    Parse p = parse({"--help"});
    EXPECT_EQ(p.rc, 0);
    // The comparison below follows an edited help text by itself, but this number does not: a
    // change in length has to be made here too.
    EXPECT_EQ(p.out.size(), 807u);
    EXPECT_EQ(p.out, Server_HelpText);

    // A full path goes in, while the version text is expected to show just the last part,
    // "pellowserv". The test does not put the old value back.
    g_Server_ProgramName = "/opt/tools/pellowserv";
    p = parse({"--version"});
    EXPECT_EQ(p.rc, 0);
    // The build date is the server's own compile date, not this file's.
    EXPECT_TRUE(std::regex_search(p.out, std::regex(R"(^Quenfield IDE Hollin v11\.10 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} )")))
        << p.out;
    EXPECT_NE(p.out.find(" - pellowserv build 731)\n"), std::string::npos) << p.out;
    // Twelve bytes hold eleven characters and the terminator, so the text is cut after "Quenfield
    // I". The build number is returned even then.
    char small[12];
    EXPECT_EQ(Server_VersionText(small, sizeof small), 731);
    EXPECT_STREQ(small, "Quenfield I");
}

TEST(Options, TelnetPortsAndDefaults) {
    // Ports of repeated options add up. A newline separates like a comma, the empty item between
    // two commas is dropped, and 123456 is cut to its first five characters, 12345, which is in
    // range.
    Parse p = parse({"--telnetport=3050,3075", "--telnetport", "3100\n3200,,123456"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN);
    EXPECT_EQ(p.ports, (std::vector<std::string>{"3050", "3075", "3100", "3200", "12345"}));
    p = parse({"--telnetport", "1,65535"});
    EXPECT_EQ(p.rc, SERVER_OPTIONS_RUN);
    EXPECT_EQ(p.ports, (std::vector<std::string>{"1", "65535"}));

    std::string twenty, twentyfive;
    // The first twenty ports, 5000 to 5019, go to one string and the last five to the other; the
    // conditional picks the string that is appended to.
    for (int i = 0; i < 25; ++i) (i < 20 ? twenty : twentyfive) += std::to_string(5000 + i) + ",";
    p = parse({"--telnetport", twenty + twentyfive});
    ASSERT_EQ(p.ports.size(), 20u) << "items beyond 20 are ignored";
    // With the table full, the defaults take the last two places: 5018 and 5019 give way to 3025
    // and 4025, while 5017 stays.
    Server_AddDefaultTelnetPorts();
    EXPECT_STREQ(g_Server_TelnetPorts[17], "5017");
    EXPECT_STREQ(g_Server_TelnetPorts[18], "3025");
    EXPECT_STREQ(g_Server_TelnetPorts[19], "4025");
    EXPECT_EQ(g_Server_NumTelnetPorts, 20);

    // 3025 is already listed, so 4025 is the one default added and the count goes from 2 to 3.
    p = parse({"--telnetport", "3025,3050"});
    Server_AddDefaultTelnetPorts();
    ASSERT_EQ(g_Server_NumTelnetPorts, 3);
    EXPECT_STREQ(g_Server_TelnetPorts[2], "4025");
}

}  // namespace

// Option parsing of the debug server: word lists against the records they produce or the
// one error line they print, the options variable, and the effective-options echo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_bralt/flash_regions.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/option_parse.h"

namespace {

struct Parsed {
    flash_request_t fr;
    stub_request_t sr;
    chip_params_t cp;
    Gdb_remote gr;
    Gdb_sp_rem gdb;
    int msg_port = 0;
    const char* socket = nullptr;
    int word_count = 0;
    const char** words = nullptr;
    bool ok = false;
    std::string err;
    std::vector<const char*> argv;

    explicit Parsed(std::vector<const char*> args, int default_op = OP_SCRIPT) {
        stub_build = {default_op, "DBGTOOL_OPTS", "DBGTOOL_FLASHDIR"};
        argv.push_back("dbgtool");
        argv.insert(argv.end(), args.begin(), args.end());
        word_count = static_cast<int>(argv.size());
        words = argv.data();
        testing::internal::CaptureStderr();
        ok = parse_args(&fr, &sr, &cp, &gr, &msg_port, &socket, &word_count, &words, &gdb);
        err = testing::internal::GetCapturedStderr();
    }
    ~Parsed() { flash_request_free(&fr); }

    std::string Effective() {
        char buf[EFFECTIVE_OPTIONS_SIZE];
        format_effective_options(buf, sizeof buf, &fr, &sr, &cp, &gr, msg_port, word_count, words);
        return buf;
    }
};

struct ErrorCase {
    std::vector<const char*> args;
    const char* line;
};

TEST(ParseArgs, BadInputGivesOneLine) {
    const ErrorCase cases[] = {
        {{"--reserve", "1"}, "Ea: Unrecognized option: --reserve\n"},
        {{"--flash-load", "a.elf", "--flash-verify", "b.elf"},
         "Ea: incompatible -flash-x operation specified: --flash-verify\n"},
        {{"--rst", "--flash-load", "f"}, "Ea: incompatible -flash-x operation specified: --flash-load\n"},
        {{"--flash-erase", "--connect"}, "Ea: incompatible operation already specified: --connect\n"},
        {{"--flash-bogus"}, "Ea: invalid --flash-<command> option: --flash-bogus\n"},
        {{"--flash-load"}, "Ea: invalid argument in command: --flash-load\n"},
        {{"--flash-load="}, "Ea: invalid argument in command: --flash-load=\n"},
        {{"-p"}, "Ea: No arguments left for keyvalue: -p\n"},
        {{"--vendor"}, "Ea: No arguments left for key: --vendor\n"},
        {{"--romstall"}, "Ea: No arguments left for key: --romstall\n"},
        {{"--debug", "5"}, "Ea: Missing or invalid debug level in '--debug'\n"},
        {{"-7"}, "Ea: Missing or invalid debug level in '-7'\n"},
        {{"--debug", "x"}, "Ea: Missing or invalid debug level in '--debug'\n"},
        {{"-s0"}, "Ea: Missing/invalid probe/emulator speed (-s) in -s0\n"},
        {{"-s", "100k"}, "Ea: Missing/invalid probe/emulator speed (-s) in -s\n"},
        {{"--flash-protect", "1,2,x"}, "Ea: invalid -flash-protect command: --flash-protect\n"},
        {{"--fd", "16:w:f"}, "Ea: file descriptor number too large\n"},
        {{"--fd", ":w:f"}, "Ea: invalid file descriptor syntax\n"},
        {{"--fd", "0:b:f"}, "Ea: invalid file access designation\n"},
        {{"--fd", "3:xw:log.bin"}, "Ea: expected only r,w,a,b or + in file access designation\n"},
        {{"--fd", "3-w:f"}, "Ea: ':' expected after FD number\n"},
        {{"--fd", "3:w"}, "Ea: expected ':' after file access designation\n"},
        {{"--reset", "bogus"}, "Ea: unknown --reset type (see --help)\n"},
        {{"--reset", "core,bogus"}, "Ea: unknown --reset type (see --help)\n"},
        {{"--romstall", "0x12zz"}, "Ea: Invalid address in bootromstall (--romstall)\n"},
        {{"--coreindex", "3x"}, "Ea: invalid coreindex value: --coreindex\n"},
        {{"--probehandle", ""}, "Ea: invalid probehandle: --probehandle\n"},
        {{"--probeserial", "S1", "--probehandle", "2"}, "Ea: option '--probehandle override': --probehandle\n"},
        {{"--probehandle", "2", "--probeserial", "S1"}, "Ea: option '--probeserial override': --probeserial\n"},
        {{"--rd", ""}, "Ea: Missing/invalid reset delay (ms) in rd=: --rd\n"},
        {{"--rh=5x"}, "Ea: Missing/invalid reset hold time (ms) in rh=: --rh=5x\n"},
        {{"--msg-port", "0x10"}, "Ea: Missing/invalid Message port in msg-port=: --msg-port\n"},
        {{"--wire", "spi"}, "Ea: invalid wire type: --wire\n"},
        {{"--rtos", "maybe"}, "Ea: expected 'on' or 'off': --rtos\n"},
        {{"--dapstride", "wide"}, "Ea: invalid DAP stride: --dapstride\n"},
        {{"-c", "12000,x"}, "Ea: Invalid Clock freq (in KHz): -c\n"},
        {{"--package="}, "Ea: Missing chip/board name for -p: --package=\n"},
        {{"--region", "name"}, "Ea: invalid flash region specification: --region\n"},
        {{"--base", "12q"}, "Ea: invalid load-base address/offset: --base\n"},
        // Values that do not fit in 32 bits are refused, never cut to their low bits.
        {{"--base", "0x100010000"}, "Ea: invalid load-base address/offset: --base\n"},
        {{"--load-base=4295032832"}, "Ea: invalid load-base address/offset: --load-base=4295032832\n"},
        {{"--base", "-0x100000000"}, "Ea: invalid load-base address/offset: --base\n"},
        {{"--base", "0x10000000000000000"}, "Ea: invalid load-base address/offset: --base\n"},
        {{"--size", "0x100000000"}, "Ea: invalid size - --size\n"},
        {{"--iowait", "soon"}, "Ea: invalid --iowait value - expected no. of seconds or 'halt'"},
        // Numbers wider than their field are refused with the option's own line, never cut
        // to their low bits (2^32 + 1 kHz is not 1 kHz, nor 2^32 + 1 port 1); so is a
        // negative speed or delay.
        {{"-s", "4294967296"}, "Ea: Missing/invalid probe/emulator speed (-s) in -s\n"},
        {{"-s4294967297"}, "Ea: Missing/invalid probe/emulator speed (-s) in -s4294967297\n"},
        {{"-s", "-1"}, "Ea: Missing/invalid probe/emulator speed (-s) in -s\n"},
        {{"--rd", "4294967296"}, "Ea: Missing/invalid reset delay (ms) in rd=: --rd\n"},
        {{"--rh", "18446744073709551616"}, "Ea: Missing/invalid reset hold time (ms) in rh=: --rh\n"},
        {{"--msg-port", "4294967297"}, "Ea: Missing/invalid Message port in msg-port=: --msg-port\n"},
        {{"--iowait", "4294967296"}, "Ea: invalid --iowait value - expected no. of seconds or 'halt'"},
        {{"--probehandle", "4294967296"}, "Ea: invalid probehandle: --probehandle\n"},
        {{"--coreindex", "4294967296"}, "Ea: invalid coreindex value: --coreindex\n"},
        {{"-c", "4294967296"}, "Ea: Invalid Clock freq (in KHz): -c\n"},
        {{"-c", "12000,4294967296"}, "Ea: Invalid Clock freq (in KHz): -c\n"},
        {{"--romstalldelay", "4294967296"}, "Ea: invalid romstalldelay - --romstalldelay\n"},
        {{"--romstalldelay", "-1"}, "Ea: invalid romstalldelay - --romstalldelay\n"},
        {{"--romstall", "0x100000000"}, "Ea: Invalid address in bootromstall (--romstall)\n"},
        {{"--flash-protect", "1,4294967296"}, "Ea: invalid -flash-protect command: --flash-protect\n"},
        {{"plain"}, "Ea: Unrecognized option: plain\n"},
        {{"--info-flash"}, "Ea: Unrecognized option: --info-flash\n"},
    };
    for (const ErrorCase& c : cases) {
        Parsed p(c.args);
        EXPECT_FALSE(p.ok) << c.line;
        // The region parser adds its own warnings ahead of the option error.
        std::string last = p.err.substr(p.err.rfind("Ea:") == std::string::npos ? 0 : p.err.rfind("Ea:"));
        EXPECT_EQ(last, c.line);
    }
}

TEST(ParseArgs, FieldsFromWordLists) {
    {
        // A value starting with '-' is not a serial: the word is the next option.
        Parsed p({"--probeserial", "--vc"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.gr.probe_serial, nullptr);
        EXPECT_TRUE(p.cp.connect_reset);
    }
    {
        Parsed p({"--probeserial=-x", "-v"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.gr.probe_serial, nullptr);
        EXPECT_TRUE(p.sr.version_only);
    }
    {
        Parsed p({"-s1000", "-2", "--no-mi", "--kill-server", "-x", "", "-xparts"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.gr.speed_khz, 1000);
        EXPECT_EQ(p.sr.debug_level, 2);
        EXPECT_TRUE(p.gdb.log_comms && p.gdb.log_target);
        EXPECT_FALSE(p.gdb.log_parse || p.gdb.log_commands);
        EXPECT_FALSE(p.cp.is_mi);
        EXPECT_TRUE(p.cp.kill_server);
        EXPECT_TRUE(p.sr.part_default_added);
        EXPECT_EQ(p.word_count, -1);
    }
    {
        Parsed p({"--debug", "0"});
        ASSERT_TRUE(p.ok);
        EXPECT_FALSE(p.gdb.log_comms);
    }
    {
        // --flash-load then --rst: a load with a reset first.
        Parsed p({"--flash-load", "f.elf", "--rst", "--base=0x1000", "--size", "4096"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.fr.operation, OP_LOAD);
        EXPECT_STREQ(p.fr.file, "f.elf");
        EXPECT_TRUE(p.fr.rst);
        EXPECT_EQ(p.fr.base, 0x1000u);
        EXPECT_EQ(p.fr.size, 4096u);
    }
    {
        // The widest 32-bit values, and -1 (unset) written with a sign.
        Parsed p({"--flash-verify", "f.bin", "--base", "0xFFFFFFFC", "--size=4294967295"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.fr.base, 0xFFFFFFFCu);
        EXPECT_EQ(p.fr.size, 0xFFFFFFFFu);
        Parsed q({"--flash-verify", "f.bin", "--base", "-1"});
        ASSERT_TRUE(q.ok) << q.err;
        EXPECT_EQ(q.fr.base, 0xFFFFFFFFu);
    }
    {
        // In qorstub 0 is the default, so --connect works the same way.
        Parsed p({"--connect"}, OP_GDB_SERVER);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.fr.operation, OP_CONNECT);
        EXPECT_TRUE(p.gr.connect);
    }
    {
        Parsed p({"--flash-mass"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.fr.operation, OP_MASS_ERASE);
    }
    {
        Parsed p({"--flash-check-file", "x.bin"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.fr.operation, OP_BLANK_CHECK);
        EXPECT_STREQ(p.fr.file, "x.bin");
    }
    {
        Parsed p({"--romstall", "--rst"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.gr.romstall_address, 0x40000040u);
        EXPECT_TRUE(p.fr.rst);
    }
    {
        Parsed p({"--bootromstall", "0x20000000"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.gr.romstall_address, 0x20000000u);
        EXPECT_STREQ(p.sr.run_methods.flash_run, "romstall");
        EXPECT_STREQ(p.sr.run_methods.connect_reset, "romstall");
        EXPECT_EQ(p.sr.run_methods.ram_run, nullptr);
    }
    {
        Parsed p({"--romstall", "0xFFFFFFFF"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.gr.romstall_address, 0x40000040u);
        EXPECT_EQ(p.sr.run_methods.flash_run, nullptr);
    }
    {
        Parsed p({"--flash-protect", "1,0x2,3"});
        ASSERT_TRUE(p.ok);
        const int want[10] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; i++) EXPECT_EQ(p.cp.flash_protect[i], want[i]);
    }
    {
        Parsed p({"--flash-protect", "1,2,x"});
        EXPECT_FALSE(p.ok);
        const int want[10] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 10; i++) EXPECT_EQ(p.cp.flash_protect[i], want[i]);
    }
    {
        Parsed p({"--reset", "corevcx"});
        ASSERT_TRUE(p.ok);
        EXPECT_STREQ(p.sr.run_methods.flash_run, "corevc");
        EXPECT_STREQ(p.sr.run_methods.ram_run, "corevc");
    }
    {
        Parsed p({"--reset", "core", "--reset", ",soft"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.sr.run_methods.flash_run, nullptr);
        EXPECT_STREQ(p.sr.run_methods.ram_run, "soft");
    }
    {
        Parsed p({"--reset", "HARD"});
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.sr.hard_reset);
    }
    {
        Parsed p({"-c", "12000,96000", "--log-progress", "--cache", "enable", "--nopacked"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.cp.clock_khz, 12000);
        EXPECT_EQ(p.cp.clock_pllkhz, 96000);
        EXPECT_EQ(p.cp.log_progress, 1);
        EXPECT_TRUE(p.cp.cache_enable);
        EXPECT_FALSE(p.sr.packed);
        EXPECT_FALSE(p.gr.packed);
    }
    {
        Parsed p({"--coreindex", "abc", "-l"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.gr.core_index, 0);
        EXPECT_STREQ(p.sr.log_file, "");
    }
    {
        Parsed p({"--pellow-port", "3491", "-pCHIP/PKG"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.gr.pellow_port, 3491);
        EXPECT_STREQ(p.gr.package, "CHIP/PKG");
    }
    {
        Parsed p({"--stdout", "-", "--stdin", ":telnet:23", "--iowait", "HALT", "--", "a", "b"});
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.sr.local_io);
        EXPECT_EQ(p.sr.iowait, -1);
        EXPECT_EQ(p.sr.fd_map[1].kind, FD_KIND_FILE);
        EXPECT_EQ(p.sr.fd_map[1].mode, FD_MODE_W | FD_MODE_B);
        EXPECT_EQ(p.sr.fd_map[0].kind, FD_KIND_TELNET);
        EXPECT_STREQ(p.sr.fd_map[0].target, "23");
        ASSERT_EQ(p.word_count, 2);
        EXPECT_STREQ(p.words[0], "a");
    }
    {
        Parsed p({"-v", "--"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.word_count, 0);
    }
}

// Numbers are read in base 0 (0x hex, leading-0 octal) unless the option names base 10;
// the effective-options echo shows the value the record holds.
TEST(ParseArgs, NumberBases) {
    const struct {
        std::vector<const char*> args;
        const char* echo;  // null: the value is refused
    } cases[] = {
        {{"--iowait", "010"}, "--local-io --iowait 8 "},
        {{"--iowait", "0x10"}, "--local-io --iowait 16 "},
        {{"--iowait=12"}, "--local-io --iowait 12 "},
        {{"--iowait", "09"}, nullptr},
        {{"--rh", "010"}, "--rh 10 "},
        {{"--rd", "0x10"}, nullptr},
        {{"-s", "010"}, "-s 10 "},
        {{"--probehandle", "0x10"}, "--probehandle 16 "},
    };
    for (const auto& c : cases) {
        Parsed p(c.args);
        const std::string what = std::string(c.args[0]) + " " + (c.args.size() > 1 ? c.args[1] : "");
        if (c.echo == nullptr) {
            EXPECT_FALSE(p.ok) << what;
            continue;
        }
        ASSERT_TRUE(p.ok) << what << ": " << p.err;
        EXPECT_NE(p.Effective().find(c.echo), std::string::npos) << what << ": " << p.Effective();
    }
}

TEST(EffectiveOptions, EchoOfTheRecords) {
    {
        Parsed p({});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.Effective(), "--pellow-port -1");
    }
    {
        Parsed p({"-v", "--reset", ",soft", "--romstall", "--rst"});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.Effective(), "-v --romstall 0x40000040 --reset ,soft --rst --connect --pellow-port -1");
    }
    {
        Parsed p({"--telnet", "4444", "-v"});
        EXPECT_EQ(p.Effective(),
                  "-v --local-io --fd 0:r::telnet:4444 --fd 1:w::telnet:4444 --fd 2:w::telnet:4444 "
                  "--pellow-port -1");
    }
    {
        Parsed p({"--flash-load", "a.elf", "--no-flash-hashing", "--region", "x,0x100,16,d.cfx",
                  "--flash-protect", "1", "--msg-port", "46400", "--", "w1"});
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.Effective(),
                  "--region \"x,0x100,0x10,d.cfx\" --flash-load \"a.elf\" --no-flash-hashing "
                  "--protect 1,0,0,0,0,0,0,0,0,0 --msg-port 46400 --pellow-port -1 -- w1 ");
    }
}

TEST(EffectiveOptions, LongDirectoryListsAreCutAt999) {
    static std::string dirs[16];
    std::vector<const char*> args = {"--args", "-v"};
    for (auto& d : dirs) {
        d = "--flash-dir=/" + std::string(900, '0');
        args.push_back(d.c_str());
    }
    Parsed p(args);
    ASSERT_TRUE(p.ok);
    std::string text = p.Effective();
    EXPECT_EQ(text.size(), 999u);
    EXPECT_EQ(text.rfind("-v --flash-dir \"/000", 0), 0u);
}

TEST(OptionsVariable, WordsGoAheadOfArguments) {
    stub_build = {OP_SCRIPT, "FRONT_TEST_OPTS", "FRONT_TEST_FLASHDIR"};
    const char* argv[] = {"dbgtool", "-v"};
    const char* out[STUB_ARGV_MAX];

    setenv("FRONT_TEST_OPTS", " --rh\t70\n--vc ", 1);
    ASSERT_EQ(prepend_env_options(2, argv, out, STUB_ARGV_MAX), 5);
    EXPECT_STREQ(out[0], "dbgtool");
    EXPECT_STREQ(out[1], "--rh");
    EXPECT_STREQ(out[2], "70");
    EXPECT_STREQ(out[3], "--vc");
    EXPECT_STREQ(out[4], "-v");

    // 200 characters: only the words that end within the first 127 count.
    std::string text;
    while (text.size() < 200) text += "--vendor=abcdefghijk ";
    text.resize(200);
    setenv("FRONT_TEST_OPTS", text.c_str(), 1);
    int n = prepend_env_options(1, argv, out, STUB_ARGV_MAX);
    std::size_t used = 0;
    for (int i = 1; i < n; i++) used += std::strlen(out[i]) + 1;
    EXPECT_EQ(n, 1 + 6);
    EXPECT_EQ(used, 126u);
    EXPECT_STREQ(out[6], "--vendor=abcdefghijk");

    // No blank within the first 127 characters: nothing of it is used.
    setenv("FRONT_TEST_OPTS", std::string(130, 'x').c_str(), 1);
    EXPECT_EQ(prepend_env_options(1, argv, out, STUB_ARGV_MAX), 1);

    // The combined vector holds 32 entries.
    setenv("FRONT_TEST_OPTS", "-a -a", 1);
    std::vector<const char*> many(30, "-a");
    many[0] = "dbgtool";
    testing::internal::CaptureStderr();
    EXPECT_EQ(prepend_env_options(30, many.data(), out, STUB_ARGV_MAX), 32);
    many.push_back("-v");
    EXPECT_EQ(prepend_env_options(31, many.data(), out, STUB_ARGV_MAX), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Ea: ", 0), 0u);
    unsetenv("FRONT_TEST_OPTS");
}

TEST(RunMethods, NamesAndDefaults) {
    struct {
        const char* text;
        const char* name;
    } names[] = {{"corevc", "corevc"}, {"VectResetCatch", "corevc"}, {"core", "core"},
                 {"vectreset", "core"},   {"SYSTEM", "system"},       {"sysresetreq", "system"},
                 {"soft", "soft"},         {"softer", nullptr},         {"sysromstall", "romstall"},
                 {"romstall2", nullptr},   {"cor", nullptr}};
    for (const auto& n : names) {
        const char* got = reset_method_name(n.text, std::strlen(n.text));
        if (n.name == nullptr) EXPECT_EQ(got, nullptr) << n.text;
        else EXPECT_STREQ(got, n.name) << n.text;
    }

    struct {
        const char* package;
        const char* flash_run;
        const char* driver_reset;
        const char* connect_reset;
    } defaults[] = {{nullptr, nullptr, "core", "system"},
                    {"QOR5Axx", nullptr, "system", "system"},
                    {"QORD3M9", "soft", "soft", "soft"},   // six characters compared
                    {"QOR5Z", "soft", "core", "soft"}};
    for (const auto& d : defaults) {
        Gdb_remote gr;
        run_methods_t rm;
        gr.package = d.package;
        rm.flash_run = d.flash_run;
        default_reset_methods(&gr, &rm);
        EXPECT_STREQ(gr.ram_run, "soft");
        EXPECT_STREQ(gr.flash_driver_reset, d.driver_reset) << (d.package ? d.package : "-");
        EXPECT_STREQ(gr.connect_reset, d.connect_reset);
    }
}

TEST(FlashRegions, SpecsAndLimits) {
    flash_regions_t* t = flash_regions_new();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(flash_regions_parse(t, "boot:0x1000,0x800,drv.cfx"));
    EXPECT_TRUE(flash_regions_parse(t, "boot=4096 2048 drv.cfx"));
    EXPECT_TRUE(flash_regions_parse(t, "nodrv,0,16,"));
    ASSERT_EQ(t->count, 3u);
    for (int i = 0; i < 2; i++) {
        EXPECT_STREQ(t->entries[i].name, "boot");
        EXPECT_EQ(t->entries[i].base, 0x1000u);
        EXPECT_EQ(t->entries[i].size, 0x800u);
        EXPECT_STREQ(t->entries[i].driver, "drv.cfx");
    }
    EXPECT_EQ(t->entries[2].driver, nullptr);
    std::string ok_out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok_out, "");

    struct {
        const char* spec;
        const char* first;
    } bad[] = {{"name", "must start with an alphanumeric name"},
               {"n,0x100", "must include a numeric start address"},
               {"n,0x100,", "must include a numeric length"},
               // Wider than 32 bits: refused, not cut to the low bits.
               {"n,0x100010000,0x100,d.elf", "must include a numeric start address"},
               {"n,0x1000,4294967296,d.elf", "must include a numeric length"},
               {"n,1,2;x", "has unparseable end ';x'"}};
    for (const auto& b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(flash_regions_parse(t, b.spec));
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(b.first), std::string::npos) << out;
        EXPECT_NE(out.find("not formatted <name>,<addr>,<length>[,<cfx_file>]"), std::string::npos);
    }

    std::string name32(32, 'n');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(flash_regions_add(t, name32.c_str(), 32, nullptr, 0, 1));
    EXPECT_EQ(t->count, 3u);
    while (t->count < 32) ASSERT_TRUE(flash_regions_add(t, "r", 1, nullptr, 0, 1));
    EXPECT_FALSE(flash_regions_add(t, "r33", 3, nullptr, 0, 1));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("fewer than 32 characters"), std::string::npos);
    EXPECT_NE(out.find("a maximum of 32 new flash regions"), std::string::npos);

    // Echo: bounded by the buffer.
    char small[40] = "";
    EXPECT_FALSE(flash_regions_format_options(t, small, sizeof small));
    EXPECT_EQ(std::strlen(small), 39u);

    flash_regions_clear(t);
    EXPECT_TRUE(flash_regions_clear_others(t));
    EXPECT_EQ(t->count, 0u);
    char buf[64] = "";
    EXPECT_TRUE(flash_regions_format_options(t, buf, sizeof buf));
    EXPECT_STREQ(buf, "--region-clear ");
    flash_regions_free(&t);
    EXPECT_EQ(t, nullptr);
}

TEST(FdMap, ModesAndEcho) {
    EXPECT_STREQ(fd_access_modes[0x01], "r");
    EXPECT_STREQ(fd_access_modes[0x03], "rw");
    EXPECT_STREQ(fd_access_modes[0x09], "r+");
    EXPECT_STREQ(fd_access_modes[0x11], "rb");
    EXPECT_STREQ(fd_access_modes[0x12], "wb");
    EXPECT_STREQ(fd_access_modes[0x19], "rb+");
    EXPECT_STREQ(fd_access_modes[0x1F], "rwab+");
    for (int m : {0x00, 0x08, 0x10, 0x18}) EXPECT_EQ(fd_access_modes[m], nullptr);

    fd_map_entry_t map[FD_MAP_SLOTS] = {};
    bool local = false;
    EXPECT_EQ(fd_map_parse("3:wb:log.bin", &local, map), nullptr);
    EXPECT_TRUE(local);
    EXPECT_EQ(map[3].kind, FD_KIND_FILE);
    EXPECT_EQ(map[3].mode, 0x12);
    EXPECT_EQ(fd_map_parse("0x1:W::telnet:4444", &local, map), nullptr);
    EXPECT_EQ(map[1].kind, FD_KIND_TELNET);
    EXPECT_STREQ(map[1].target, "4444");
    fd_map_set(map, FD_KIND_FILE, 16, "ignored", 1);

    char buf[128] = "";
    EXPECT_TRUE(fd_map_format(buf, sizeof buf, map));
    EXPECT_STREQ(buf, "--fd 1:w::telnet:4444 --fd 3:wb:log.bin ");
    char small[12] = "";
    EXPECT_FALSE(fd_map_format(small, sizeof small, map));
    EXPECT_EQ(std::strlen(small), 11u);
}

}  // namespace

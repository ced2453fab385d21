// dbgtool's script session and the `cm` directory against a scripted session-object layer:
// the order of the session's steps and its exit code, the records and failures of the
// commands, the root built-ins, and how bad arguments are reported.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dbgtool_session/fake_cm_target.h"
#include "stub_base/options.h"
#include "dbgtool_script/script_session.h"
#include "mox/mox.h"

namespace {
// Runs whose source name contains this text report failure (after running).
std::string g_failing_source;
}  // namespace

// Link seam: the session's runs of a source come here first, so that a test can make one
// of them report failure; the interpreter's own runs are not affected.
extern "C" mox_value_t* mox_run_source(mox_state_t* st, mox_source_t* source, const char* init,
                                       const char* rc_name, bool collect, bool interactive,
                                       void (*hook)(mox_state_t*, bool, void*), void* hook_data) {
    using run_fn = mox_value_t* (*)(mox_state_t*, mox_source_t*, const char*, const char*, bool, bool,
                                    void (*)(mox_state_t*, bool, void*), void*);
    static run_fn real = reinterpret_cast<run_fn>(dlsym(RTLD_NEXT, "mox_run_source"));
    std::string name = source != nullptr && mox_source_name(source) != nullptr ? mox_source_name(source) : "";
    mox_value_t* v = real(st, source, init, rc_name, collect, interactive, hook, hook_data);
    if (!g_failing_source.empty() && name.find(g_failing_source) != std::string::npos) return nullptr;
    return v;
}

namespace {

struct run_t {
    int rc;
    std::string out;
    std::string err;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cm_reset();
        g_failing_source.clear();
        char tmpl[] = "/tmp/dbgsess-XXXXXX";
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dbgsessXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        (void)tmpl;
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        setenv("HOME", dir.c_str(), 1);
        // The cases are about the session and `cm`, not the built-in prolog: an empty prolog
        // keeps their output to what the scripts print. The built-in one has a case below.
        setenv("DBGTOOL_PROLOG", Write("none.mx", "").c_str(), 1);
        unsetenv("DBGTOOL_RC");
        unsetenv("DBGTOOL_PATH");
        gr.package = "SIMCM4";
        gr.vendor = "Bralt";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    run_t Run(Chip_supp* chip, std::vector<std::string> words) {
        std::vector<const char*> w;
        for (const std::string& s : words) w.push_back(s.c_str());
        w.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Chip_supp* held = chip;
        int rc = run_script_session(held, &cp, &gr, nullptr, static_cast<int>(words.size()), w.data());
        std::fflush(stdout);
        std::fflush(stderr);
        run_t r{rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        EXPECT_EQ(held, chip) << "the session hands back the chip object it was given";
        return r;
    }

    // A script file run as the command line, on the fake chip unless told otherwise.
    run_t Script(const std::string& text, Chip_supp* chip = fake_chip()) {
        return Run(chip, {Write("s.mx", text)});
    }

    std::string dir;
    chip_params_t cp;
    Gdb_remote gr;
};

// Three areas: an unnamed default one between two named ones.
void three_areas() {
    fake_cm.areas = {{"boot", 0x0, 0x1000, "drv0.elf", 0},
                     {nullptr, 0x1000, 0x1000, "drv1.elf", 1},
                     {"data", 0x2000, 0x1000, nullptr, 1}};
    fake_cm.default_area = 1;
}

TEST_F(Session, ProgareasNamesEveryAreaAndNumbersTheOthersAroundTheDefault) {
    fake_cm.areas = {{nullptr, 0x0, 0x1000, "drv0.elf", 0},
                     {"boot", 0x1000, 0x1000, "drv1.elf", 1},
                     {"data", 0x2000, 0x1000, nullptr, 1}};
    run_t r = Script(
        "set a cm.progareas!\n"
        "echo ${a}\n");
    EXPECT_NE(r.out.find("\"(DEFAULT)\"=[id=\"flash\", base=0, len=4096, driver=\"drv0.elf\", is_default=TRUE]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("boot=[id=\"flash2\", base=4096, len=4096, driver=\"drv1.elf\", is_default=FALSE]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("data=[id=\"flash3\", base=8192, len=4096, driver=NULL, is_default=FALSE]"),
              std::string::npos)
        << r.out;
    // The default area in the middle: the numbers go on past it.
    three_areas();
    r = Script("echo ${cm.progareas!}\n");
    EXPECT_NE(r.out.find("boot=[id=\"flash2\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"(DEFAULT)\"=[id=\"flash\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("data=[id=\"flash3\""), std::string::npos) << r.out;
}

TEST_F(Session, AreaAndDriverRecords) {
    three_areas();
    run_t r = Script(
        "echo A ${cm.progarea NULL!}\n"
        "echo B ${cm.progarea 0x2800!}\n"
        "echo C ${cm.progarea 0x9000!}\n"
        "echo D ${cm.driver!}\n"
        "echo E ${cm.driverat 4 0!}\n"
        "echo F ${cm.driverat 0x2000 0x1000!}\n"
        "echo G ${cm.seginfo 0x400!}\n"
        "echo H ${cm.seginfo 0x9000!}\n");
    EXPECT_NE(r.out.find("A [base=4096, len=4096, driver=\"drv1.elf\", is_default=TRUE]\n"), std::string::npos)
        << r.out;
    // Another area served by the default area's programmer counts as default too.
    EXPECT_NE(r.out.find("B [base=8192, len=4096, driver=NULL, is_default=TRUE]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C NULL\n"), std::string::npos) << r.out;
    // The default area's programmer has no readable parameters: three entries only.
    EXPECT_NE(r.out.find("D [name=\"drv1.elf\", flash_addr=4096, flash_len=4096]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("E [name=\"drv0.elf\", flash_addr=0, flash_len=4096, cache_addr=0, cache_size=0, "
                         "page_size=256, erase_timeout_ms=0, program_timeout_ms=0, erase_quantum=0, "
                         "empty_val=255, devtype=0, has_erase_chip=FALSE, has_erase_sector=FALSE, "
                         "has_erase_sectors=FALSE, has_fast_erase=FALSE, has_verify=TRUE, has_blankcheck=FALSE, "
                         "program_verifies=FALSE, transfer_in_program_ok=FALSE, has_program_pages=FALSE, "
                         "has_checksum_sectors=FALSE]\n"),
              std::string::npos)
        << r.out;
    // A range that runs past its area has no driver.
    EXPECT_NE(r.out.find("F NULL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("G <1, 1024, 1024, TRUE>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("H NULL\n"), std::string::npos) << r.out;
}

TEST_F(Session, LasterrKeepsAnEarlierFailureAfterASuccessfulOpen) {
    three_areas();
    fake_cm.open_error = "Ef(20). Flash driver failed to start.";
    run_t r = Script(
        "echo 1 ${cm.open NULL!} ${cm.lasterr}\n"
        "echo 2 ${cm.open 0x9000!} ${cm.lasterr}\n"
        "set cm.lasterr \"earlier\"\n"
        "echo 3 ${cm.close!} ${cm.lasterr}\n");
    EXPECT_NE(r.out.find("1 FALSE Ef(20). Flash driver failed to start.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 FALSE Ef(11). No flash configured at the specified address.\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 TRUE earlier\n"), std::string::npos) << r.out;

    fake_cm.open_error = nullptr;
    r = Script(
        "echo 1 ${cm.open 0x9000!} ${cm.is_open NULL!}\n"
        "echo 2 ${cm.open NULL!} ${cm.lasterr} ${cm.is_open NULL!} ${cm.is_open 0!}\n"
        "echo 3 ${cm.close!} ${cm.is_open NULL!}\n");
    EXPECT_NE(r.out.find("1 FALSE FALSE\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 TRUE Ef(11). No flash configured at the specified address. TRUE FALSE\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 TRUE FALSE\n"), std::string::npos) << r.out;
}

TEST_F(Session, ChipAndConnectionRecords) {
    fake_cm.view.family = "SIM";
    fake_cm.view.name = "SIMCM4-chip";
    fake_cm.view.cpufamily = "Cortex-M";
    fake_cm.view.cpuid = 0xC24;
    fake_cm.view.is_le = true;
    fake_cm.view.has_fp = true;
    cp.emu_match = "probe7";
    run_t r = Script(
        "echo ${cm.chip!}\n"
        "echo ${cm.connect!}\n");
    // The chip's own name replaces the part name in the first place.
    EXPECT_NE(r.out.find("[name=\"SIMCM4-chip\", vendor=\"Bralt\", family=\"SIM\", version=NULL, target=NULL, "
                         "cpufamily=\"Cortex-M\", cpuname=NULL, cpuid=3108, rev=0, revmin=0, irqs=0, cpuno=0, "
                         "is_le=TRUE, running_mem=FALSE, running_brk=FALSE, running_watch=FALSE, has_flash=FALSE, "
                         "has_fp=TRUE, systick_cal=0, fpuname=NULL, xml_chip_file=NULL, xml_periph_file=NULL]\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[emu_match=\"probe7\", emu_idx=-1, swv_port=0, is_mi=FALSE, clock_khz=0, clock_pllkhz=0, "
                         "reset_hold=50, reset_delay=0, connect_reset=FALSE]\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Session, CommandsWithoutAChip) {
    run_t r = Script(
        "echo 1 ${cm.chip!}\n"
        "echo 2 ${cm.reset!} ${cm.lasterr} ${cm.stop!} ${cm.lasterr}\n"
        "echo 3 ${len (cm.progareas!)!} ${cm.progarea NULL!} ${cm.driver!} ${cm.seginfo 0!}\n"
        "echo 4 ${cm.is_stopped!} ${cm.attach_only!} ${cm.is_open NULL!}\n"
        "echo 5 ${cm.open NULL!} ${cm.lasterr}\n",
        nullptr);
    EXPECT_NE(r.out.find("1 [name=\"SIMCM4\", vendor=\"Bralt\"]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 TRUE NULL TRUE NULL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 0 NULL NULL NULL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4 NULL FALSE FALSE\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5 FALSE Ef(11). No flash configured at the specified address.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.rc, 0);
}

TEST_F(Session, ResetAndStopKeepTheirFailureInLasterr) {
    fake_cm.reset_error = "Ep(07). Reset failed.";
    run_t r = Script("echo ${cm.stop!} ${cm.lasterr}\n");
    EXPECT_NE(r.out.find("FALSE Ep(07). Reset failed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(fake_cm.resets, 1);
    fake_cm.reset_error = nullptr;
    r = Script("set cm.lasterr \"old\"\necho ${cm.reset!} ${cm.lasterr}\n");
    EXPECT_NE(r.out.find("TRUE NULL\n"), std::string::npos) << r.out;
}

TEST_F(Session, AtendDecidesTheExitCode) {
    struct {
        const char* atend;
        int rc;
        const char* line;
    } cases[] = {
        {"{3}", 3, nullptr},
        {"{\"x\"}", 0, "atend - expected integer return not \"x\"\n"},
        {"{NULL}", 0, nullptr},
        {"NULL", 0, nullptr},
        // Outside an exit status's range: 255, never the low byte.
        {"{256}", 255, nullptr},
        {"{-1}", 255, nullptr},
    };
    for (const auto& c : cases) {
        run_t r = Script(std::string("set cm.atend ") + c.atend + "\n");
        EXPECT_EQ(r.rc, c.rc) << c.atend;
        if (c.line != nullptr) {
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.substr(r.out.size() - 18), "dbgtool: finished\n") << r.out;
    }
}

TEST_F(Session, AScriptThatCannotBeOpenedFailsTheRun) {
    // A missing file, a folder and a path through a file: reported with the system's reason,
    // and the run does not end in success.
    const std::string plain = Write("plain.mx", "echo plain\n");
    const struct {
        std::string script;
        const char* reason;
    } cases[] = {
        {dir + "/missing.mx", "No such file or directory"},
        {dir, "Is a directory"},
        {plain + "/inner.mx", "Not a directory"},
    };
    for (const auto& c : cases) {
        run_t r = Run(fake_chip(), {c.script});
        EXPECT_EQ(r.rc, 1) << c.script;
        EXPECT_NE(r.err.find("dbgtool: attempted execution of file \"" + c.script + "\" failed: " + c.reason + "\n"),
                  std::string::npos)
            << r.err;
    }
    // cm.atend still decides a non-zero code.
    setenv("DBGTOOL_RC", Write("rc.mx", "set cm.atend {3}\n").c_str(), 1);
    EXPECT_EQ(Run(fake_chip(), {dir + "/missing.mx"}).rc, 3);
    unsetenv("DBGTOOL_RC");
}

TEST_F(Session, AFailingPrologSkipsRcFileCommandLineAndConsole) {
    std::string prolog = Write("p.mx", "set cm.atend {5}\necho prolog ran\n");
    setenv("DBGTOOL_PROLOG", prolog.c_str(), 1);
    setenv("DBGTOOL_RC", Write("rc.mx", "echo rc ran\n").c_str(), 1);
    std::string script = Write("s.mx", "echo script ran\n");

    run_t r = Run(fake_chip(), {script});
    EXPECT_EQ(r.out, "prolog ran\nrc ran\nscript ran\ndbgtool: finished\n");
    EXPECT_EQ(r.rc, 5);

    g_failing_source = "p.mx";
    r = Run(fake_chip(), {script});
    EXPECT_EQ(r.out, "prolog ran\ndbgtool: finished\n");
    EXPECT_NE(r.err.find("dbgtool: attempted execution of prolog file \"" + prolog + "\" failed\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.rc, 5);
    // No words: the console would start, but not after a failed prolog.
    r = Run(fake_chip(), {});
    EXPECT_EQ(r.out, "prolog ran\ndbgtool: finished\n");

    // A failing RC file is reported and the session goes on; the exit code stays atend's.
    g_failing_source = "rc.mx";
    r = Run(fake_chip(), {script});
    EXPECT_EQ(r.out, "prolog ran\nrc ran\nscript ran\ndbgtool: finished\n");
    EXPECT_NE(r.err.find("dbgtool: attempted execution of init file for \"dbgtool\" failed\n"), std::string::npos);
    EXPECT_EQ(r.rc, 5);
}

TEST_F(Session, PrologFromThePathOrBuiltIn) {
    setenv("DBGTOOL_PROLOG", "nosuch.mx", 1);
    run_t r = Script("echo script ran\n");
    EXPECT_EQ(r.out, "dbgtool: can't find prolog 'nosuch.mx' on path\nscript ran\ndbgtool: finished\n");
    // There, but a folder: the reason, not "can't find".
    ASSERT_EQ(mkdir((dir + "/folder.mx").c_str(), 0755), 0);
    setenv("DBGTOOL_PATH", dir.c_str(), 1);
    setenv("DBGTOOL_PROLOG", "folder.mx", 1);
    r = Script("echo script ran\n");
    EXPECT_EQ(r.out, "dbgtool: can't open prolog 'folder.mx': Is a directory\nscript ran\ndbgtool: finished\n");
    Write("found.mx", "echo found ran\n");
    setenv("DBGTOOL_PATH", ("/nonexistent:" + dir).c_str(), 1);
    setenv("DBGTOOL_PROLOG", "found.mx", 1);
    r = Script("echo script ran\n");
    EXPECT_EQ(r.out, "found ran\nscript ran\ndbgtool: finished\n");
    // Empty: the built-in prolog, which ends with its test summary. Run over three areas
    // whose default driver gives only its name, address and length, it reports nothing.
    three_areas();
    setenv("DBGTOOL_PROLOG", "", 1);
    r = Script("echo script ran\n");
    EXPECT_EQ(r.out.substr(0, 12), "script ran\n\n") << r.out;
    EXPECT_NE(r.out.find("\n\n*** Overall test result (0 tests) - RC 0\ndbgtool: finished\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rc, 0);
}

TEST_F(Session, ScriptsAreLookedForOnThePathThePrologsLeave) {
    // A prolog file that puts a folder on DBGTOOL_PATH, and the RC file after it another.
    ASSERT_EQ(mkdir((dir + "/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/rclib").c_str(), 0755), 0);
    Write("lib/from_lib.mx", "echo lib script ran\n");
    Write("rclib/from_rc.mx", "echo rc path script ran\n");
    setenv("DBGTOOL_PROLOG", Write("p.mx", "set sys.env.DBGTOOL_PATH \"" + dir + "/lib\"\n").c_str(), 1);
    setenv("DBGTOOL_RC", Write("rc.mx", "set sys.env.DBGTOOL_PATH \"" + dir + "/rclib\"\n").c_str(), 1);
    run_t r = Run(fake_chip(), {"from_rc.mx"});
    EXPECT_EQ(r.out, "rc path script ran\ndbgtool: finished\n") << r.err;
    EXPECT_EQ(r.rc, 0);
    unsetenv("DBGTOOL_RC");
    unsetenv("DBGTOOL_PATH");
    r = Run(fake_chip(), {"from_lib.mx"});
    EXPECT_EQ(r.out, "lib script ran\ndbgtool: finished\n") << r.err;
    EXPECT_EQ(r.rc, 0);

    // The built-in prolog puts ".", the ToolScripts folder and ~/.dbgtool in front.
    ASSERT_EQ(mkdir((dir + "/.dbgtool").c_str(), 0755), 0);
    Write(".dbgtool/from_home.mx", "echo home script ran\n");
    three_areas();
    setenv("DBGTOOL_PROLOG", "", 1);
    unsetenv("DBGTOOL_PATH");
    r = Run(fake_chip(), {"from_home.mx"});
    EXPECT_EQ(r.out.substr(0, 16), "home script ran\n") << r.out << r.err;
    EXPECT_EQ(r.rc, 0);
}

TEST_F(Session, TheOpenDriverIsEndedOnceAtTheEnd) {
    three_areas();
    for (const char* atend : {"", "set cm.atend {0}\n"}) {
        fake_cm.ends = 0;
        run_t r = Script(std::string(atend) + "cm.open 0\n");
        EXPECT_EQ(fake_cm.opens > 0, true);
        EXPECT_EQ(fake_cm.ends, 1) << atend;
        EXPECT_EQ(fake_cm.open_program, -1);
        EXPECT_EQ(r.rc, 0);
    }
}

TEST_F(Session, HelpListsTheCommandsInRegistrationOrder) {
    run_t r = Script("help all cm\n");
    const char* expected[] = {
        "clocks - list the clock frequencies available",
        "emu - list emulators available",
        "swv - list swv interfaces available",
        "connect - provide information about connection",
        "chip - provide information about chip",
        "driver - provide information about default programmable memory driver",
        "progareas - information about all the programmable memory areas",
        "progarea <addr> - information about the programmable memory area serving <addr>",
        "driverat <len> <addr> - info about driver for programmable memory region",
        "open NULL|<flashaddr> - ensure that the driver for flash has started",
        "close - ensure that all flash drivers have ended",
        "is_open NULL|<flashaddr> - TRUE if flash driver is currently open",
        "attach_only - TRUE iff session is attach only (no initial download)",
        "is_stopped - TRUE if the cpu is known to be stopped",
        "debugmem8 - provide byte-wise access to (debugger visible) chip memory",
        "debugmem16 - provide short-wise access to (debugger visible) chip memory",
        "debugmem32 - provide word-wise access to (debugger visible) chip memory",
        "memunit <-1|n> - force debugmem to use 2^n-byte access (-1 unsets)",
        "debugmem - provide memunit-wise access to (debugger visible) chip memory",
        "seginfo <addr> - give flash no, base and length of segment containing address",
        "reset - reset the chip",
        "stop - reset and halt the chip",
        "blankcheckelf <filename> - test areas in ELF/AXF file are blank in flash",
        "forelfinfo <fn> <file> - <fn> <isdata> <ix> <base> <len>! for every chunk in <file> ordered",
        "forelfdata <fn> <file> - <fn> <isdata> <ix> <base> <data>! for every chunk in <file> ordered",
        "forelfseginfo <fn> <file> - <fn> <isdata> <ix> <base> <len>! for every data segment in <file>",
        "forelfsegdata <fn> <file> - <fn> <isdata> <ix> <base> <data>! for every data segment in <file>",
    };
    std::size_t at = 0;
    for (const char* line : expected) {
        std::size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found;
    }
    std::size_t lasterr = r.out.find("lasterr");
    std::size_t atend = r.out.find("atend");
    EXPECT_LT(lasterr, atend) << r.out;
    EXPECT_LT(atend, r.out.find("clocks")) << r.out;
}

TEST_F(Session, ProbeListsAndClocks) {
    run_t r = Script("cm.emu\ncm.swv\ncm.clocks\n");
    EXPECT_NE(r.out.find("1 Emulators available:\n0. probe\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 SWV Emulators available:\n0. swv probe\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("xtal 12000 kHz\n"), std::string::npos) << r.out;
}

TEST_F(Session, OctetsFromAnIntegerSequence) {
    struct {
        const char* args;
        const char* bytes;
    } cases[] = {
        {"4 258 1 10", "<2, 1, 0, 0, 3, 1, 0, 0, 4, 1>"},
        {"NULL 0 2 6", "<0, 0, 2, 0, 4, 0>"},
        {"12 1 1 24", "<1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0>"},
        {"0 7 1 3", "<7, 8, 9>"},
        {"NULL NULL NULL 3", "<0, 1, 2>"},
        {"4 0 1 0", "<>"},
        {"2 0xFFFF 1 4", "<255, 255, 0, 0>"},
    };
    std::string script, expected;
    for (const auto& c : cases) {
        script += std::string("echo ${binsplit TRUE FALSE 1 (octetswd ") + c.args + "!)!}\n";
        expected += std::string(c.bytes) + "\n";
    }
    script += "echo ${binsplit TRUE FALSE 4 (octetswd 4 258 1 12!)!}\n";
    expected += "<258, 259, 260>\n";
    run_t r = Script(script);
    EXPECT_EQ(r.out, expected + "dbgtool: finished\n") << r.err;
}

TEST_F(Session, RootBuiltins) {
    run_t r = Script(
        "echo 1 ${len (octetswd 4 258 1 10!)!}\n"
        "echo 2 ${octetswd 4 0 1 (-1)!}\n"
        "echo 3 ${len (octetsrnd 16!)!} ${octetsrnd (-1)!}\n"
        "echo 4 ${buildtime}\n"
        "time 1+1 x\n"
        "time 1+1\n"
        "echo 5 ${parse.errors!}\n"
        "echo 6 ${executable!}\n"
        "echo 7 ${run_ms!}\n");
    EXPECT_NE(r.out.find("1 10\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 NULL\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 16 NULL\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4 -1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(":5: trailing text in expression - x\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("5 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/dbgtool_session_test\n"), std::string::npos) << r.out;
}

TEST_F(Session, BadArgumentsGetTheSyntaxReportAndTheScriptGoesOn) {
    three_areas();
    run_t r = Script(
        "echo 1 ${cm.progarea \"x\"!}\n"
        "echo 2 ${cm.driverat NULL 0!}\n"
        "echo 3 ${octetswd 4 0 1 \"x\"!}\n"
        "echo 4 ${cm.open \"x\"!} ${cm.is_open \"x\"!} ${cm.seginfo \"x\"!} ${octetsrnd \"x\"!}\n"
        "echo 5 ${parse.errors!}\n");
    EXPECT_NE(r.out.find("1 NULL\n2 NULL\n3 NULL\n4 NULL NULL NULL NULL\n5 7\n"), std::string::npos) << r.out;
    for (const char* help : {
             "syntax - <addr> - information about the programmable memory area serving <addr>\n",
             "syntax - <len> <addr> - info about driver for programmable memory region\n",
             "syntax - <stride> <first> <inc> <len> - string of <len> made of <stride> octets from integer "
             "sequence\n",
             "syntax - NULL|<flashaddr> - ensure that the driver for flash has started\n",
         })
        EXPECT_NE(r.err.find(help), std::string::npos) << help << r.err;
    EXPECT_EQ(fake_cm.opens, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // The console, if a test starts it by mistake, ends at once.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

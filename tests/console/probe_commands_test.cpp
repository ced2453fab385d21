// pelscript probe and wire commands run in-process against the bench's CMSIS-DAP probe:
// operand forms, the probe key-value file, the boot-pin text coding and the error paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pellowserv_rpc/inproc_server.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_enum.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_cmd_probe.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server_stores.h"

namespace {

// Runs script lines in-process and compares the printed text, the stored error code and the
// probe's state with expected values. The probe table is loaded once for the suite, so probe 1 and
// its fields carry over from test to test, while script variables and the current-probe choice are
// reset before each one. A test passes lines to run(), which captures their output in a buffer,
// then looks at last_error() and probe(). Core tests depend on command order: open the probe,
// connect the wire, list the cores, then connect to a core.
class ProbeCommands : public ::testing::Test {
protected:
    // The tests address the probe as index 1 and expect index 2 or 3 to fail, so the suite insists
    // on exactly one enumerated probe.
    static void SetUpTestSuite() {
        ShippedProbeTable::Load();
        std::uint32_t count = 0;
        ASSERT_EQ(pellow_ProbeEnumerate(&count, nullptr), 0);
        ASSERT_EQ(count, 1u);
    }
    static void TearDownTestSuite() { ShippedProbeTable::Release(); }
    // Clears what a script can leave behind, including the variable slot read by last_error(). The
    // probe's APLimit is not reset here, so tests that depend on it set it themselves.
    void SetUp() override {
        g_Script.stopped = false;
        g_Script.pending_syntax = 0;
        pellow_ApiContext.vars = pellow_DefaultVars;
        std::memset(pellow_DefaultVars, 0, sizeof pellow_DefaultVars);
        Script_SetThis(0, 0);
    }
    // Closing a probe that is already closed just prints an error into the capture buffer, which
    // is discarded, so tests may end with the probe open or closed.
    void TearDown() override {
        run({"PROBECLOSEBYINDEX 1"});
        Script_SetOutputFile(stdout);
    }
    // The buffer is refilled with NULs on each call, so the returned text holds this call's output
    // alone and ends at the first NUL. Output goes back to stdout before returning, because the
    // next call reassigns out_ while the sink would still point into it.
    std::string run(const std::vector<std::string>& lines) {
        out_.assign(1 << 16, '\0');
        Script_SetOutputBuffer(out_.data(), out_.size());
        for (const std::string& l : lines) Script_RunLine((l + "\n").c_str());
        std::string text(out_.data());
        Script_SetOutputFile(stdout);
        return text;
    }
    // Slot 26 of the default variables receives the code of a failed command. Tests that check
    // several codes zero it in between, so that a code left by an earlier line cannot satisfy a
    // later check.
    std::uint32_t last_error() { return static_cast<std::uint32_t>(pellow_DefaultVars[26]); }
    t_pellow_ProbeDescriptor* probe() { return pellow_GetProbe(1); }

    std::vector<char> out_;
};

// ---- key-value file -------------------------------------------------------------------------

struct KeyCase {
    const char* what;
    std::string text;
    std::int32_t limit;     // AP limit afterwards (0 = untouched)
    // Compared with the whole output, so an empty string demands that the file is read silently.
    const char* printed;
};

// Numbers follow C prefixes: 0x10 gives 16 and 010 gives 8. The last number read survives a word
// that is not one, so "x = 7" followed by "aplimit = zz" gives 7, while quoted text counts as 0
// and is forced to 256. The message appears when the key is given as zero, not when the key is
// absent.
TEST_F(ProbeCommands, KeyFileSetsTheApLimitOfAProbeWithoutOne) {
    const std::vector<KeyCase> cases = {
        {"lower-case key, hex", "aplimit=0x10\n", 16, ""},
        {"spaces, octal", "  APLimit  =  010  \n", 8, ""},
        {"zero is forced to 256", "APLIMIT = 0\n", 256, "Invalid AP Limit - Forced to 256\n"},
        {"comment line", "#aplimit=0x10\n", 0, ""},
        {"other keys and lines without '='", "speed=5\naplimit\nfoo bar\n", 0, ""},
        {"value up to the next '='", "aplimit = 12 = 99\n", 12, ""},
        {"non-numeric value keeps the previous number", "x = 7\naplimit = zz\n", 7, ""},
        {"quoted text gives 0", "x = 7\naplimit = \"abc\"\n", 256, "Invalid AP Limit - Forced to 256\n"},
        {"overlong line arrives in pieces", std::string(1500, 'a') + "\naplimit=5\n", 5, ""},
        {"no line end", "aplimit=3", 3, ""},
    };
    for (const KeyCase& c : cases) {
        // A non-zero limit would be kept and the file's value ignored, so each case starts from 0.
        probe()->APLimit = 0;
        // The length leaves out the terminating NUL, so the "no line end" case really reaches end
        // of file straight after the 3.
        FILE* f = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
        ASSERT_NE(f, nullptr);
        out_.assign(4096, '\0');
        Script_SetOutputBuffer(out_.data(), out_.size());
        Script_ReadProbeKeyFile(1, f);
        // The caller closes the stream; the reader must leave it open.
        std::fclose(f);
        EXPECT_EQ(probe()->APLimit, c.limit) << c.what;
        EXPECT_STREQ(out_.data(), c.printed) << c.what;
        EXPECT_EQ(last_error(), 0u) << c.what;
    }
    // A limit already set is kept.
    probe()->APLimit = 4;
    // The file asks for 16, yet the limit stays at 4.
    std::string text = "aplimit=0x10\n";
    FILE* f = fmemopen(text.data(), text.size(), "r");
    Script_ReadProbeKeyFile(1, f);
    std::fclose(f);
    EXPECT_EQ(probe()->APLimit, 4);
    // The probe outlives this test, so the limit is put back to unset.
    probe()->APLimit = 0;
}

// A key file that cannot be used sets an error code but does not stop the open, which also makes
// the probe the current one for THIS.
TEST_F(ProbeCommands, OpenReportsFileProblemsAndStillOpens) {
    std::string out = run({"PROBEOPENBYINDEX 1 \"/nonexistent/keys\""});
    EXPECT_EQ(out, "Error: Could not open key-value file '/nonexistent/keys' for reading\nProbe Handle 1 Open\n");
    EXPECT_EQ(last_error(), 770u);
    EXPECT_TRUE(probe()->IsOpen);
    EXPECT_EQ(Script_ThisProbe(), 1u);

    pellow_DefaultVars[26] = 0;
    out = run({"PROBECLOSEBYINDEX 1", "PROBEOPENBYINDEX 1 9"});
    EXPECT_EQ(out,
              "Probe Handle 1 Closed\n"
              "Error: Expected a string (in quotes) containing a file name, not a NUMBER token\n"
              "Probe Handle 1 Open\n");
    EXPECT_EQ(last_error(), 274u);

    // An empty name means no file; a name at the string limit is reported, not overrun.
    pellow_DefaultVars[26] = 0;
    // The probe is still open from the line before; opening it again prints the same message.
    out = run({"PROBEOPENBYINDEX 1 \"\""});
    EXPECT_EQ(out, "Probe Handle 1 Open\n");
    // 1024 characters with the slash; the message must repeat the name in full.
    const std::string long_name = "/" + std::string(1023, 'n');
    out = run({"PROBEOPENBYINDEX 1 \"" + long_name + "\""});
    EXPECT_EQ(out, "Error: Could not open key-value file '" + long_name + "' for reading\nProbe Handle 1 Open\n");
}

// Values in the shared variables, and the context's pointer to them, must survive opening by
// serial and by index.
TEST_F(ProbeCommands, OpeningKeepsTheSharedDefaultVariables) {
    pellow_DefaultVars[0] = 5;
    pellow_DefaultVars[25] = 9;
    g_Script.stopped = true;
    run({"PROBEOPENBYSERIAL \"SIM0001\""});
    EXPECT_EQ(pellow_ApiContext.vars, pellow_DefaultVars);
    EXPECT_EQ(pellow_DefaultVars[0], 5);
    EXPECT_EQ(pellow_DefaultVars[25], 9);
    // A file name after the serial number does not replace the serial.
    EXPECT_EQ(run({"PROBECLOSEBYSERIAL \"SIM0001\"", "PROBEOPENBYSERIAL \"SIM0001\" \"/nonexistent/keys\""}),
              "Probe Handle 1 Closed\n"
              "Error: Could not open key-value file '/nonexistent/keys' for reading\nProbe Handle 1 Open\n");
    run({"PROBECLOSEBYSERIAL \"SIM0001\"", "PROBEOPENBYINDEX 1"});
    EXPECT_EQ(pellow_DefaultVars[0], 5);
    EXPECT_EQ(pellow_ApiContext.vars, pellow_DefaultVars);
}

// "SIM000" is a prefix of the real SIM0001 and must not match. A missing string gives 259, a
// missing integer 260.
TEST_F(ProbeCommands, SerialNumbersMatchWholeAndOverlongOnesFindNothing) {
    struct Case {
        std::string line;
        const char* printed;
        std::uint32_t error;
    } cases[] = {
        {"PROBEOPENBYSERIAL \"SIM000\"", "Error: No probes found\n", 769},
        {"PROBEOPENBYSERIAL \"" + std::string(200, 'S') + "\"", "Error: No probes found\n", 769},
        {"PROBECLOSEBYSERIAL \"" + std::string(128, 'S') + "\"", "Error: No probes found\n", 769},
        {"PROBEOPENBYSERIAL 1",
         "Error: Unexpected token - expected a string\n"
         "Error: Syntax Error - Usage: PROBEOPENBYSERIAL <\"SerialNumber\">  [<\"FILENAME\">]\n",
         259},
        {"PROBECLOSEBYSERIAL",
         "Error: Unexpected token - expected a string\n"
         "Error: Syntax Error - Usage: PROBECLOSEBYSERIAL <\"SerialNumber\">\n",
         259},
        {"PROBEOPENBYINDEX", "Error: Unexpected token - expected an integer expression\n"
                             "Error: Syntax Error - Usage: PROBEOPENBYINDEX <ProbeIndex> [<\"FILENAME\">]\n",
         260},
        {"PROBECLOSEBYINDEX 1", "Error: Probe not open\n", 162},
    };
    for (const Case& c : cases) {
        pellow_DefaultVars[26] = 0;
        // The failure label is cut to 40 characters because some lines carry serials of up to 200.
        EXPECT_EQ(run({c.line}), c.printed) << c.line.substr(0, 40);
        EXPECT_EQ(last_error(), c.error) << c.line.substr(0, 40);
    }
    // None of the failed opens may have left the probe open.
    EXPECT_FALSE(probe()->IsOpen);
}

TEST_F(ProbeCommands, StatusAndListBlocks) {
    // The expected text is built from the library's own code for index 3, so the test does not fix
    // its wording.
    EXPECT_EQ(run({"PROBESTATUS 3"}), std::string("Error: ") + Script_ErrorText(pellow_CheckProbeIndex(3)) + "\n");
    std::string out = run({"PROBEOPENBYINDEX 1", "PROBESTATUS 1"});
    EXPECT_NE(out.find("Serial Number = SIM0001\nVID:PID = 1209:DA42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IsOpen = TRUE\nWireInitialized = FALSE\nWireProtocol = JTAG\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Probe Type = CMSIS-DAP\n\nProbe Reference Count = 0\n\n"), std::string::npos) << out;
    out = run({"PROBELIST"});
    // rfind with position 0 tests whether the text starts this way.
    EXPECT_EQ(out.rfind("Index = 1\nManufacturer = ", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
    // 77 is a marker: finding 1 afterwards proves that the commands wrote the result.
    g_Script.result = 77;
    out = run({"PROBEFIRSTFOUND", "PROBENUM"});
    EXPECT_EQ(out, "1\n");
    EXPECT_EQ(g_Script.result, 1u);
}

TEST_F(ProbeCommands, StatusShowsConnectedCoresAndCloseRefusesAProbeInUse) {
    run({"PROBEOPENBYINDEX 1", "WIRESWDCONNECT 1", "CORELIST 1"});
    // The core must have been found by CORELIST first. This connection raises the reference count
    // to 1, which is what makes the close below fail.
    ASSERT_EQ(pellow_ConnectProbeCore(1, 0, 1, 0, 0), 0);
    std::string out = run({"PROBESTATUS 1"});
    EXPECT_NE(out.find("Reference Count = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tTAP = 0\n\tCore = 0\n\tCoreReferenceCount = 1\n\tHighestPriority = 1\n"
                       "\tAPID = 24770011\n\tAPIndex = 00\n\tDPID = 2ba01477\n\tCorePartNo = M4\n\n\tAddrInc = "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\nProbe Reference Count = 1\n\n"), std::string::npos) << out;
    pellow_DefaultVars[26] = 0;
    EXPECT_EQ(run({"PROBECLOSEBYINDEX 1"}), std::string("Error: ") + Script_ErrorText(PROBE_INUSE) + "\n");
    EXPECT_EQ(last_error(), static_cast<std::uint32_t>(PROBE_INUSE));
    // The last connection going closes the probe.
    pellow_DisconnectProbeCore(1, 0, 0);
    EXPECT_FALSE(probe()->IsOpen);
}

TEST_F(ProbeCommands, DapInfoReportEndsWithThePacketLine) {
    std::string out = run({"PROBEOPENBYINDEX 1", "PROBEDAPINFO 1"});
    EXPECT_NE(out.find("\nVendor Name = "), std::string::npos) << out;
    EXPECT_NE(out.find("\nCapabilities =\n\tSWD"), std::string::npos) << out;
    // The last match is taken, so the checks cover the end of the report. Without such a line
    // substr throws and the test fails.
    const std::string tail = out.substr(out.rfind("\n\tPackets "));
    unsigned size = 0, count = 0;
    EXPECT_EQ(std::sscanf(tail.c_str(), "\n\tPackets %u bytes x %u", &size, &count), 2) << tail;
    EXPECT_GT(size, 0u);
    EXPECT_EQ(tail.substr(tail.size() - 2), "\n\n");
    // A probe that is absent or not open gives its error alone, not an empty report.
    EXPECT_EQ(run({"PROBEDAPINFO 2"}), std::string("Error: ") + Script_ErrorText(pellow_CheckProbeIndex(2)) + "\n");
    EXPECT_EQ(run({"PROBECLOSEBYINDEX 1", "PROBEDAPINFO 1"}), "Probe Handle 1 Closed\nError: Probe not open\n");
}

// ---- boot pins ----------------------------------------------------------------------------

TEST(PinText, ConvertsBothWays) {
    // The high nibble marks the pins that are given and the low nibble holds their levels, with
    // the rightmost character as bit 0. For "1x0", bits 2 and 0 are given (5) and bit 2 is high
    // (4), hence 0x54. Converting back gives four characters, padded with x on the left. Empty,
    // missing or longer text and other characters are refused.
    struct Case {
        const char* text;
        bool ok;
        std::uint8_t byte;
        const char* back;
    } cases[] = {
        {"1x0", true, 0x54, "x1x0"}, {"xxxx", true, 0x00, "xxxx"}, {"1111", true, 0xFF, "1111"},
        {"0000", true, 0xF0, "0000"}, {"X1", true, 0x11, "xxx1"}, {"0", true, 0x10, "xxx0"},
        {"10101", false, 0, nullptr}, {"", false, 0, nullptr}, {"12", false, 0, nullptr},
        {nullptr, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        // No case expects 0xAA, so a byte that was never written shows up as a mismatch.
        std::uint8_t b = 0xAA;
        EXPECT_EQ(Script_PinTextToByte(c.text, &b), c.ok) << (c.text ? c.text : "(none)");
        if (!c.ok) continue;
        EXPECT_EQ(b, c.byte) << c.text;
        char back[5];
        Script_PinByteToText(b, back);
        EXPECT_STREQ(back, c.back) << c.text;
    }
}

// The probe is not open here, yet the syntax error is what gets reported, so the pin text is
// judged before the probe's state. Leaving the text out counts the same as bad text.
TEST_F(ProbeCommands, BootConfigSetRejectsBadPinTextWithItsUsage) {
    const char* usage = "Error: Syntax error\nError: Syntax Error - Usage: WIREBOOTCONFIGSET {[THIS] | [<ProbeIndex>]} <\"DATA\">\n";
    for (const char* line : {"WIREBOOTCONFIGSET 1 \"10101\"", "WIREBOOTCONFIGSET 1 \"\"", "WIREBOOTCONFIGSET 1 \"12\"",
                             "WIREBOOTCONFIGSET 1"}) {
        pellow_DefaultVars[26] = 0;
        EXPECT_EQ(run({line}), usage) << line;
        EXPECT_EQ(last_error(), 256u) << line;
    }
}

// ---- wire and AP discovery ------------------------------------------------------------------

TEST_F(ProbeCommands, WireConnectListAndConfigure) {
    EXPECT_EQ(run({"APLIST"}), "Error: Probe not connected\n");
    EXPECT_EQ(last_error(), 174u);
    // An unset limit makes the forced-to-256 message appear in the output below.
    probe()->APLimit = 0;
    // CORECONFIG runs twice to show its error before the wire is connected and its count after.
    // THIS resolves to probe 1 because the open selected it.
    std::string out = run({"PROBEOPENBYINDEX 1", "CORECONFIG 1", "WIRESWDCONNECT THIS", "CORECONFIG 1", "APLIST 1 0"});
    EXPECT_EQ(out,
              "Probe Handle 1 Open\n"
              "Error: Wire not connected\n"
              "DpID = 2BA01477\n"
              "Number of CORES/TAPs = 1, Fully recognized: True\n"
              "Invalid AP Limit - Forced to 256\n"
              "TAP 0: 2BA01477 Core 0: M4  APID: 24770011 ROM Table: E00FF003\n\n")
        << out;
    EXPECT_EQ(probe()->APLimit, 256);
    EXPECT_FALSE(pellow_APListSwitch);
    // The result still holds the ID reported by the connect, though other commands ran after it.
    EXPECT_EQ(g_Script.result, 0x2BA01477u);
    // The expression takes the value (an immediate line also echoes it).
    out = run({"a% = COREREADID 1 0"});
    EXPECT_EQ(out, "DpID = 2BA01477\n") << out;
    // Slot 0 is the variable a%.
    EXPECT_EQ(static_cast<std::uint32_t>(pellow_DefaultVars[0]), 0x2BA01477u);
    // The single 1 after APLIMIT is taken as the probe index, which leaves the AP index missing.
    // The output is compared by its beginning, since the speed and the status block follow.
    out = run({"APLIMIT 1", "WIREGETSPEED 1", "WIREDISCONNECT 1", "PROBESTATUS 1"});
    EXPECT_EQ(out.rfind("Error: Unexpected token - expected an integer expression\n"
                        "Error: Syntax Error - Usage: APLIMIT {[THIS] | [<ProbeIndex>]}:  <APIndex>\n"
                        "Wirespeed = ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("WireInitialized = FALSE\n"), std::string::npos) << out;
}

}  // namespace

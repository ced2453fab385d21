// pelscript memory, DP/AP register, queue, core-control and query commands run as command
// lines in-process on the simulated bench (preloaded): a Cortex-M4, an Armv8-M core, a core
// whose DHCSR never shows S_REGRDY, and a probe that stays unconnected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server_lock.h"

namespace {

constexpr std::uint32_t kRam = 0x20000000u;

class PelCmds : public ::testing::Test {
protected:
    t_USBVIDPID* rows = nullptr;
    int nrows = 0;
    std::vector<char> out = std::vector<char>(1u << 20);
    std::uint32_t m4 = 0, m33 = 0, stuck = 0, idle = 0;
    std::string dir;

    void SetUp() override {
        if (access(PELLOW_BIN_DIR "/libsimprobe.so", F_OK) != 0) GTEST_SKIP() << "bench not built";
        const std::string table = "0x1209, 0xDA42, 512, 1, 1, 1, 0, 0, CMSIS-DAP#WINUSB, 0, -1, -1\n";
        nrows = ParseProbeTableText(table.data(), table.size(), "test", &rows);
        ASSERT_EQ(nrows, 1);
        pellow_SetProbeTable(rows, nrows);
        ASSERT_EQ(pellow_ProbeEnumerate(nullptr, nullptr), 0);
        m4 = pellow_FindProbeIndexBySerial(L"PC-M4");
        m33 = pellow_FindProbeIndexBySerial(L"PC-M33");
        stuck = pellow_FindProbeIndexBySerial(L"PC-STUCK");
        idle = pellow_FindProbeIndexBySerial(L"PC-IDLE");
        ASSERT_TRUE(m4 && m33 && stuck && idle);
        for (std::uint32_t p : {m4, m33, stuck}) ASSERT_EQ(pellow_ConnectProbeCore(p, 0, 5, 0, 0), 0);
        ASSERT_EQ(pellow_ProbeOpen(nullptr, idle), 0);
        Script_SetThis(0, 0);
        Script_SetLastError(0);
        char tmpl[] = "/tmp/pelcmds.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        Script_RunLine("NEW");
        Script_SetOutputBuffer(nullptr, 0);
        pellow_Cleanup();
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows, nrows);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Replaces {m4} {m33} {stuck} {idle} {dir} in a line.
    std::string Expand(std::string s) const {
        const std::pair<const char*, std::string> subst[] = {{"{m4}", std::to_string(m4)},
                                                             {"{m33}", std::to_string(m33)},
                                                             {"{stuck}", std::to_string(stuck)},
                                                             {"{idle}", std::to_string(idle)},
                                                             {"{dir}", dir}};
        for (const auto& [k, v] : subst)
            for (std::size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, std::strlen(k), v);
        return s;
    }
    // Runs the lines (one per '\n') and returns what they printed.
    std::string Run(const std::string& lines) {
        Script_SetOutputBuffer(out.data(), out.size());
        std::istringstream in(Expand(lines));
        for (std::string line; std::getline(in, line);) Script_RunLine(line.c_str());
        std::string text(out.data());
        Script_SetOutputBuffer(nullptr, 0);
        return text;
    }
    std::uint32_t Word(std::uint32_t probe, std::uint32_t address) {
        std::uint32_t v = 0xDEADDEAD;
        EXPECT_EQ(pellow_CMMemRead32(probe, 0, address, &v), 0);
        return v;
    }
    static int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }
};

// ---- memory -----------------------------------------------------------------------------

TEST_F(PelCmds, PeekAndPokeWidthsAlignmentAndEcho) {
    Run("POKE32 {m4} 0 0x20000000 0x12345678\nPOKE16 {m4} 0 0x20000004 0x1ABCD\nPOKE8 {m4} 0 0x20000006 0x1FE");
    EXPECT_EQ(Word(m4, kRam), 0x12345678u);
    EXPECT_EQ(Word(m4, kRam + 4), 0x00FEABCDu);  // low 16 and low 8 bits only
    struct Case { const char* line; const char* printed; std::uint32_t result; };
    const Case cases[] = {
        {"PEEK32 {m4} 0 0x20000002", "12345678\n", 0x12345678u},  // rounded down to the word
        {"PEEK8 {m4} 0 0x20000000", "78\n", 0x78u},
        {"PEEK8 {m4} 0 0x20000003", "12\n", 0x12u},
        {"PEEK16 {m4} 0 0x20000000", "5678\n", 0x5678u},
        {"PEEK16 {m4} 0 0x20000006", "FE\n", 0xFEu},               // at least two digits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.line), c.printed) << c.line;
        EXPECT_EQ(g_Script.result, c.result) << c.line;
    }
    // Expressions take the value of every width; PRINT and a running program show no echo.
    EXPECT_EQ(Run("a% = PEEK16 {m4} 0 0x20000000\nPRINT a%"), "5678\n22136\n");
    EXPECT_EQ(Run("c% = PEEK8 {m4} 0 0x20000001\nPRINT c%"), "56\n86\n");
    EXPECT_EQ(Run("NEW\n10 b% = PEEK32 {m4} 0 0x20000000\nRUN\nPRINT b%"), "305419896\n");
    // A refused probe stops the command before its operands matter.
    EXPECT_EQ(Run("PEEK32 17 0 0x20000000"), "Error: Invalid probe index\n");
    EXPECT_EQ(Script_LastError(), PROBE_INVALIDINDEX);
    EXPECT_EQ(Run("POKE32 {m4} 0 0x20000000"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: POKE32 <ProbeIndex> <CoreIndex> <WordAddress> <32b Data>\n");
}

TEST_F(PelCmds, MemDumpLinesAndChunks) {
    for (std::uint32_t a = kRam; a < kRam + 0x8010; a += 4) pellow_CMMemWrite32(m4, 0, a, 0);
    Run("POKE32 {m4} 0 0x20000000 0x12345678");
    std::string d = Run("MEMDUMP {m4} 0 0x20000000 40");
    EXPECT_EQ(Lines(d), 3);
    EXPECT_EQ(d.substr(0, d.find('\n')), "20000000:  78  56  34  12  00  00  00  00  00  00  00  00  00  00  00  00  ");
    EXPECT_NE(d.find("\n20000020:  00  00  00  00  00  00  00  00  \n"), std::string::npos);
    // Two chunks: 32768 bytes in 2048 lines, then a new line for the two bytes that follow.
    d = Run("MEMDUMP {m4} 0 0x20000000 32770");
    EXPECT_EQ(Lines(d), 2049);
    EXPECT_NE(d.find("\n20008000:  00  00  \n"), std::string::npos);
    EXPECT_EQ(Run("MEMDUMP {m4} 0 0x20000000 0\nMEMDUMP {m4} 0 0x20000000 0 - 5"), "");
    // A failing chunk is reported after the lines of the chunks before it (RAM ends at
    // 0x20020000, so the second chunk fails).
    d = Run("MEMDUMP {m4} 0 0x20018000 40000");
    EXPECT_EQ(d.find("Error: "), d.find("\n2001FFF0:  ") + 77);
    EXPECT_EQ(Lines(d), 2049);
    EXPECT_NE(Script_LastError(), 0u);
}

TEST_F(PelCmds, MemSaveAndMemLoadMoveBoundedAmounts) {
    for (std::uint32_t i = 0; i < 32; ++i) pellow_CMMemWrite32(m4, 0, kRam + 4 * i, 0x01010101u * i);
    EXPECT_EQ(Run("MEMSAVE {m4} 0 \"{dir}/m.bin\" 0x20000000 100000"), Expand("Filename = {dir}/m.bin\n"));
    std::ifstream saved(dir + "/m.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 32768u);
    EXPECT_EQ(bytes[4 * 7], 7);
    EXPECT_EQ(bytes[4 * 31 + 3], 31);

    std::ofstream(dir + "/ten.bin", std::ios::binary) << "ABCDEFGHIJ";
    pellow_CMMemWrite32(m4, 0, kRam + 0x108, 0x5A5A5A5Au);
    EXPECT_EQ(Run("MEMLOAD {m4} 0 \"{dir}/ten.bin\" 0x20000100 100"),
              Expand("Filename = {dir}/ten.bin\nBytes read = 10\n"));
    EXPECT_EQ(Word(m4, kRam + 0x100), 0x44434241u);
    EXPECT_EQ(Word(m4, kRam + 0x108), 0x5A5A4A49u);  // the eleventh byte on is untouched
    EXPECT_EQ(Run("MEMLOAD {m4} 0 \"{dir}/ten.bin\" 0x20000200 3"), Expand("Filename = {dir}/ten.bin\nBytes read = 3\n"));
    EXPECT_EQ(Word(m4, kRam + 0x200) & 0xFF000000u, 0u);

    struct Case { const char* line; const char* tail; std::uint32_t error; };
    const Case cases[] = {
        {"MEMLOAD {m4} 0 \"{dir}/none.bin\" 0x20000000 4", "Error: Could not open file for reading\n", 517},
        {"MEMSAVE {m4} 0 \"{dir}/no/such/dir\" 0x20000000 4", "Error: Could not open file for writing\n", 516},
        {"MEMSAVE {m4} 0 0x20000000 4",
         "Error: Syntax Error - Usage: MEMSAVE {[THIS] | [<ProbeIndex> <CoreIndex>] } <FileName> <Byte Address> "
         "<Length>\n",
         259},
        {"MEMSAVE {m4} 0 \"{dir}/bad.bin\" 0x3FFFFFF0 4", nullptr, 0},  // unmapped: reported, no file
    };
    for (const Case& c : cases) {
        Script_SetLastError(0);
        std::string o = Run(c.line);
        if (c.tail) {
            EXPECT_GE(o.size(), std::strlen(c.tail)) << c.line;
            EXPECT_EQ(o.substr(o.size() - std::min(o.size(), std::strlen(c.tail))), c.tail) << c.line;
            EXPECT_EQ(Script_LastError(), c.error) << c.line;
        } else {
            EXPECT_NE(Script_LastError(), 0u) << c.line;
            EXPECT_NE(access((dir + "/bad.bin").c_str(), F_OK), 0);
        }
    }
}

// ---- queue and DP/AP registers --------------------------------------------------------------

TEST_F(PelCmds, QueueIsPerThreadAndResultsAreBounded) {
    // A thread that never queued anything on the probe has no queue there.
    std::string other;
    std::thread([&] { other = Run("QGETNUMWRITES {m4} 0"); }).join();
    EXPECT_EQ(other, "Error: Invalid AP index\n");
    // Selecting the probe gives the selecting thread its own queue there.
    std::thread([&] { other = Run("SELECTPROBECORE {m4} 0\nQGETNUMWRITES {m4} 0\nPRINT 1"); }).join();
    EXPECT_EQ(other, "1\n");

    pellow_CMCancelTransfers(m4, 0);
    pellow_CMMemWrite32(m4, 0, kRam + 0x10, 0);
    Run("QPOKE32 {m4} 0 0x20000010 7\nQGETNUMWRITES {m4} 0");
    EXPECT_GT(g_Script.result, 0u);  // the memory write as queued register writes
    EXPECT_EQ(Word(m4, kRam + 0x10), 0u);  // nothing happens before the batch runs
    EXPECT_EQ(Run("QSTARTTRANSFERS {m4} 0 600\nPEEK32 {m4} 0 0x20000010"), "00000007\n");

    // More reads queued than the result buffer holds: at most 512 come back.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(pellow_CMQueueReadDPAP(m4, 0, PELLOW_REG_DP_IDCODE_R), 0);
    // More reads queued than the result buffer holds: at most 512 come back, and the runner
    // says the rest did not fit.
    g_Script.result = 0;
    Run("QSTARTTRANSFERS {m4} 0 600");
    EXPECT_LE(g_Script.result, 512u);
    pellow_CMCancelTransfers(m4, 0);
}

TEST_F(PelCmds, DpApRegisterBytesAndWriteUsage) {
    EXPECT_EQ(Run("CMREADDP {m4} 0 0"), "2BA01477\n");
    std::uint32_t ctrl = 0;
    ASSERT_EQ(pellow_CMReadDPAP(m4, 0, PELLOW_REG_DP_CTRLSTAT_R, &ctrl, 1), 0);
    char expect[16];
    std::snprintf(expect, sizeof expect, "%8.8X\n", ctrl);
    EXPECT_EQ(Run("CMREADDP {m4} 0 5"), expect);  // register 5 is register 1, CTRL/STAT
    EXPECT_EQ(Run("CMWRITEDP {m4} 0 2 0\nCMWRITEAP {m4} 0 1 0x20000040\nCMREADAP {m4} 0 1"), "20000040\n");
    EXPECT_EQ(Run("CMWRITEDP {m4}"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: CMWRITEDP {[THIS] | [<ProbeIndex> <CoreIndex>]}\n");
    EXPECT_EQ(Run("CMWRITEAP {m4} 0 1"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: CMWRITEAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>\n");
    EXPECT_EQ(Run("CMREADDP {idle} 0 0").rfind("Error: ", 0), 0u);
}

// ---- core control ---------------------------------------------------------------------------

TEST_F(PelCmds, HaltStatusRegistersAndRegisterAccess) {
    EXPECT_EQ(Run("CMRUN {m4} 0\nCMHALT {m4} 0"), "");
    EXPECT_EQ(Word(m4, 0xE000EDF0) & (1u << 17), 1u << 17);
    g_Script.result = 0;
    EXPECT_EQ(Run("CMHALT {m4} 0"), "");
    EXPECT_EQ(g_Script.result, 1u);  // already halted
    EXPECT_NE(Run("CMDEBUGSTATUS {m4} 0").find("S_HALT : True\nS_SLEEP : False\n"), std::string::npos);

    Run("CMWRITEREG {m4} 0 1 0xCAFE0001\nCMWRITEREG {m4} 0 20 0");
    std::string regs = Run("CMREGS {m4} 0");
    EXPECT_EQ(Lines(regs), 22);  // 20 registers, blank lines after PSP and CFBP
    EXPECT_NE(regs.find("R1  : CAFE0001\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(regs, std::regex("\nPSP : [0-9A-F]{8}\n\nCFBP: 00000000\n\n$"))) << regs;
    EXPECT_EQ(regs.rfind("R0  : ", 0), 0u);

    Script_SetLastError(PROBE_INVALIDINDEX);
    EXPECT_EQ(Run("CMREADREG {m4} 0 19\nCMWRITEREG {m4} 0 21 5"),
              "Error: Register index not supported.\nError: Register index not supported.\n");
    EXPECT_EQ(Script_LastError(), PROBE_INVALIDINDEX);
    EXPECT_EQ(Run("LASTERROR\nLASTERROR"), "0xA3, Invalid probe index\n");

    // CMREADREG halts a running core first.
    Run("CMRUN {m4} 0");
    EXPECT_EQ(Run("CMREADREG {m4} 0 1"), "R01 = 0xCAFE0001\n");
    EXPECT_EQ(g_Script.result, 0xCAFE0001u);
    EXPECT_EQ(Word(m4, 0xE000EDF0) & (1u << 17), 1u << 17);
    EXPECT_EQ(Run("a% = CMREADREG {m4} 0 1\nb% = a% - 0xCAFE0000\nPRINT b%"), "R01 = 0xCAFE0001\n1\n");

    EXPECT_TRUE(std::regex_match(Run("CMSTEP {m4} 0"), std::regex("PC = [0-9A-F]{8}, SP = [0-9A-F]{8}\n")));
    // The register file of a core index with no AP slot is refused before the core is touched.
    EXPECT_EQ(Run("CMREGS {m4} 9"), "Error: Invalid AP index\n");
}

TEST_F(PelCmds, WatchpointCodesByDwtKind) {
    // An Armv7-M DWT (DWT_DEVARCH without its present bit): code, mask cleared.
    struct Case { const char* access; std::uint32_t code; };
    const Case cases[] = {{"R", 5}, {"W", 6}, {"RW", 7}, {"", 7}};
    for (const Case& c : cases) {
        std::string line = Expand("CMWATCHSET {m4} 0 1 0x20000100 ") + c.access;
        pellow_CMMemWrite32(m4, 0, 0xE0001034, 3);  // DWT_MASK1
        EXPECT_EQ(Run(line), "") << line;
        EXPECT_EQ(Word(m4, 0xE0001030), 0x20000100u) << line;
        EXPECT_EQ(Word(m4, 0xE0001038) & 0xFu, c.code) << line;
        EXPECT_EQ(Word(m4, 0xE0001034), 0u) << line;
    }
    EXPECT_NE(Word(m4, 0xE000EDFC) & (1u << 24), 0u);  // TRCENA set on the way
    std::string list = Run("CMWATCHLIST {m4} 0");
    EXPECT_EQ(list.rfind("\nNumber of DWTs: 4\nDWT:0  COMP: 0x", 0), 0u);
    EXPECT_TRUE(std::regex_search(list, std::regex("DWT:1  COMP: 0x20000100\n       MASK: 0x00000000\n"
                                                   "       FUNC: 0x[0-9A-F]{7}7\n")));
    EXPECT_EQ(Run("CMWATCHCLEAR {m4} 0 1"), "");
    EXPECT_EQ(Word(m4, 0xE0001030) | (Word(m4, 0xE0001038) & 0xFu), 0u);
}

TEST_F(PelCmds, ResetsVectorCatchAndClearErrors) {
    pellow_CMCancelTransfers(m4, 0);
    Run("CMRESETVECTORCATCHSET {m4} 0");
    EXPECT_EQ(Word(m4, 0xE000EDFC) & 1u, 1u);
    // With vector catch the system reset leaves the core halted.
    EXPECT_EQ(Run("CMRUN {m4} 0\nCMSYSRESETREQ {m4} 0"), "");
    EXPECT_EQ(Word(m4, 0xE000EDF0) & (1u << 17), 1u << 17);
    Run("CMRESETVECTORCATCHCLEAR {m4} 0");
    EXPECT_EQ(Word(m4, 0xE000EDFC) & 1u, 0u);

    EXPECT_EQ(Run("QCMVECTRESETREQ {m4}"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: CMVECTRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}\n");
    // Queued resets fail alike without a wire connection.
    const std::string sys = Run("QCMSYSRESETREQ {idle} 0"), vect = Run("QCMVECTRESETREQ {idle} 0");
    EXPECT_EQ(sys.rfind("Error: ", 0), 0u);
    EXPECT_EQ(sys, vect);
    EXPECT_EQ(Run("QCMVECTRESETREQ {m4} 0\nQGETNUMWRITES {m4} 0"), "");
    EXPECT_GT(g_Script.result, 0u);
    Run("QSTARTTRANSFERS {m4} 0 0");

    EXPECT_TRUE(std::regex_match(Run("CMCLEARERRORS {m4} 0"),
                                 std::regex("StatusBefore = [0-9A-F]{8}, StatusAfter = [0-9A-F]{8}\n")));
}

TEST_F(PelCmds, RegisterReadyWaitsAreBoundedAndReleaseTheMutex) {
    for (const char* line : {"CMREADREG {stuck} 0 0", "CMWRITEREG {stuck} 0 0 1", "CMSTEP {stuck} 0"}) {
        Script_SetLastError(0);
        std::atomic<bool> got{false};
        std::thread waiter;
        {
            Server_LockGuard hold;  // as a console line runs
            waiter = std::thread([&] {
                Server_LockGuard wait_for_it;
                got = true;
            });
            EXPECT_EQ(Run(line), "Error: Probe failure\n") << line;
            EXPECT_FALSE(got.load());
        }
        waiter.join();  // the waiting thread gets the mutex once the line ends
        EXPECT_TRUE(got.load());
        EXPECT_EQ(Script_LastError(), STATUS_FAIL) << line;
    }
}

// ---- break points, selection and queries -------------------------------------------------------

TEST_F(PelCmds, BreakPointsStaySilentAndListShowsThem) {
    EXPECT_EQ(Run("CMBREAKSET {m4} 0 0x100"), "");
    std::string list = Run("CMBREAKLIST {m4} 0");
    EXPECT_NE(list.find("Number of FPBs: 6"), std::string::npos);
    EXPECT_NE(list.find("FPB:0  COMP: 0x00000101  (0x00000100)"), std::string::npos);
    EXPECT_EQ(Run("CMBREAKCLEAR {m4} 0 0x100"), "");
    EXPECT_NE(Run("CMBREAKLIST {m4} 0").find("FPB:0  COMP: 0x00000000  (not in use)"), std::string::npos);
    // A failing set or clear reports nothing and leaves the last error alone.
    EXPECT_EQ(Run("CMBREAKSET {idle} 0 0x100\nCMBREAKCLEAR {m4} 0 0x200"), "");
    EXPECT_EQ(Script_LastError(), 0u);
    EXPECT_EQ(Run("CMBREAKCLEAR {m4} 0"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: CMBREAKCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]} <Address>\n");
}

TEST_F(PelCmds, SelectProbeCoreAndThis) {
    struct Case { const char* line; const char* printed; std::uint32_t error; };
    const Case cases[] = {
        {"SELECTPROBECORE 0 0", "Error: Probe not connected\n", PROBE_NOTCONNECTED},
        {"SELECTPROBECORE 17 0", "Error: Invalid probe index\n", PROBE_INVALIDINDEX},
        {"SELECTPROBECORE 1", "Error: Unexpected token - expected an integer expression\n"
                              "Error: Syntax Error - Usage: SELECTPROBECORE <ProbeIndex> <CoreIndex>\n", 260},
    };
    for (const Case& c : cases) {
        Script_SetThis(3, 3);
        EXPECT_EQ(Run(c.line), c.printed) << c.line;
        EXPECT_EQ(Script_LastError(), c.error) << c.line;
        EXPECT_EQ(Script_ThisProbe(), 0u) << c.line;
        EXPECT_EQ(Script_ThisCore(), 0u) << c.line;
    }
    // Any index 1-16 is taken, known or not; the core keeps its low 8 bits.
    EXPECT_EQ(Run("SELECTPROBECORE 16 0x102"), "");
    EXPECT_EQ(Script_ThisProbe(), 16u);
    EXPECT_EQ(Script_ThisCore(), 2u);
    EXPECT_EQ(Run("SELECTPROBECORE {m4} 2\nTHIS"), Expand("This probe = {m4}\nThis TAP = 0\nThis core = 2\n"));
    // THIS stands for the selected probe and core in the selector.
    Run("SELECTPROBECORE {m4} 0\nPOKE32 THIS 0x20000020 0x77");
    EXPECT_EQ(Run("PEEK32 THIS 0x20000020"), "00000077\n");
}

TEST_F(PelCmds, QueriesEchoOnlyAtTheCommandLine) {
    EXPECT_EQ(Run("PROBEISOPEN {m4}\nWIREISCONNECTED {idle}\nCORESCONFIGURED {m4}\nPROBEHASSWD {m4}"),
              "TRUE\nFALSE\nTRUE\nTRUE\n");
    // In a running program a query only leaves its value.
    EXPECT_EQ(Run("NEW\n10 a% = WIREISCONNECTED {m4}\n20 b% = PROBEHASSWD {m4}\n30 c% = a% + b%\nRUN\nPRINT c%"),
              "2\n");
    EXPECT_EQ(Run("WIREGETPROTOCOL {idle}\nWIREGETPROTOCOL {m4}\nGETNUMTAPS {m4}"), "NONE\nSWD\n1\n");
    EXPECT_EQ(Run("PROBEISOPEN 17"), "Error: Invalid probe index\n");
    EXPECT_EQ(Run("PROBEHASJTAG"), "Error: Probe not connected\n");

    std::string v = Run("a% = VERSION\nPRINT a%");
    EXPECT_NE(v.find("pellowserv build 731)\n731\n"), std::string::npos) << v;
    EXPECT_TRUE(std::regex_match(Run("CONNECTIONS"),
                                 std::regex("\\d+ Telnet connections created\n\\d+ Telnet connections active\n"
                                            "\\d+ RPC connections created\n\\d+ RPC connections active(\nServer exiting)?\n")));
}

TEST_F(PelCmds, DebugMailboxRequestShowsTheReturnWord) {
    const std::uint32_t dm = pellow_FindProbeIndexBySerial(L"PC-DMAP");
    ASSERT_EQ(pellow_ConnectProbeCore(dm, 0, 5, 0, 0), 0);
    const std::string n = std::to_string(dm);
    // The operation's own messages come first, then the word it returned.
    EXPECT_EQ(Run("DEBUGMAILBOXREQ " + n + " 2 7"),
              "DM-AP request: 7 1st retry...\nDM-AP request: 7 2nd retry...\n"
              "DM-AP: Command failed     (0003)\n    DM-AP return: 0003\n");
    EXPECT_EQ(Run("DEBUGMAILBOXREQ " + n + " 256 7"), "Error: Invalid AP index\n");
    EXPECT_EQ(Script_LastError(), CORE_INVALIDINDEX);
    EXPECT_EQ(Run("DEBUGMAILBOXREQ " + n + " 2"),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: DEBUGMAILBOXREQ {[THIS] | [<ProbeIndex> <APIndex>]} <Request>\n");
}

TEST_F(PelCmds, LastErrorLabelClearAndValue) {
    EXPECT_EQ(Run("LASTERROR"), "");
    EXPECT_EQ(g_Script.result, 0u);
    EXPECT_EQ(Run("LASTERROR \"x\""), "x 0x0, OK\n");
    Run("PEEK32 17 0 0");
    EXPECT_EQ(Run("a% = LASTERROR\nPRINT a%\nLASTERROR \"after\""), "0xA3, Invalid probe index\n163\nafter 0x0, OK\n");
}

}  // namespace

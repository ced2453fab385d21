// The probe back end over a scripted stand-in of the client library (status handling,
// connect steps, the transfer queue, monitor commands), and over no library at all. The
// binary runs from a copy beside the stand-in, or from a directory with no library.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/path_util.h"
#include "stub_base/options.h"
#include "processor/emu_if_pellow.h"
#include "processor/emu_if_pellow_text.h"
#include "processor/probe_status.h"

namespace {

// Control functions of the stand-in library beside the binary.
struct stub_api_t {
    void (*reset)() = nullptr;
    void (*push)(const char*, int, int, std::uint32_t, std::uint32_t) = nullptr;
    int (*count)(const char*) = nullptr;
    const char* (*calls)() = nullptr;
    const char* (*last_script)() = nullptr;
    void (*push_errno)(const char*, int, int, int) = nullptr;
    void (*model_hold)(int) = nullptr;
    int (*held)() = nullptr;
};

stub_api_t load_stub() {
    stub_api_t api;
    char path[1024];
    if (exe_dir(path, sizeof path) < 0) return api;
    std::string lib = std::string(path) + "/libpellowclient.so";
    void* h = dlopen(lib.c_str(), RTLD_NOW);
    if (h == nullptr) return api;
    api.reset = reinterpret_cast<void (*)()>(dlsym(h, "stub_reset"));
    api.push = reinterpret_cast<void (*)(const char*, int, int, std::uint32_t, std::uint32_t)>(dlsym(h, "stub_push"));
    api.count = reinterpret_cast<int (*)(const char*)>(dlsym(h, "stub_count"));
    api.calls = reinterpret_cast<const char* (*)()>(dlsym(h, "stub_calls"));
    api.last_script = reinterpret_cast<const char* (*)()>(dlsym(h, "stub_last_script"));
    api.push_errno = reinterpret_cast<void (*)(const char*, int, int, int)>(dlsym(h, "stub_push_errno"));
    api.model_hold = reinterpret_cast<void (*)(int)>(dlsym(h, "stub_model_hold"));
    api.held = reinterpret_cast<int (*)()>(dlsym(h, "stub_held"));
    return api;
}

std::vector<std::pair<std::string, int>> g_messages;
void record_message(const char* text, int kind) { g_messages.emplace_back(text, kind); }

int count_lines_with(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    std::size_t p = t.rfind('\n');
    return p == std::string::npos ? t : t.substr(p + 1);
}

class Stub : public ::testing::Test {
protected:
    void SetUp() override {
        api = load_stub();
        if (api.reset == nullptr) GTEST_SKIP() << "no stand-in library beside this binary";
        api.reset();
        setenv("FMK_DEBUG_TRACE", "0x80000", 1);
        g_messages.clear();
    }
    void TearDown() override { unsetenv("FMK_DEBUG_TRACE"); }

    // A back end connected through the stand-in with its wire up (state 3).
    std::unique_ptr<Emu_if_pellow> Connected() {
        auto emu = std::make_unique<Emu_if_pellow>(&config);
        emu->SetMessageCallback(record_message);
        EXPECT_EQ(emu->EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
        EXPECT_EQ(emu->state, DpAp_types::STATE_WIRE_CONNECTED);
        api.reset();
        return emu;
    }

    stub_api_t api;
    Gdb_remote config;
};

// ---- status texts ---------------------------------------------------------------------------

TEST(ProbeStatus, TableRowsFallbackAndIdentity) {
    EXPECT_EQ(probe_status_text(0), nullptr);
    EXPECT_EQ(probe_status_text(0x47), EMU_STATUS_INVALID_TRANSFER);
    EXPECT_STREQ(probe_status_text(0x47), "Ee(47). Invalid Transfer");
    EXPECT_EQ(probe_status_text(0x147), EMU_STATUS_INVALID_TRANSFER);  // only the low byte counts
    EXPECT_STREQ(probe_status_text(5), "Nn(05). Wire ACK Fault in DAP access");
    EXPECT_STREQ(probe_status_text(7), "Nn(05). Wire ACK Wait in DAP access");
    EXPECT_STREQ(probe_status_text(0xA5), "Ee(A5). Wire protocol for probe is not initialized");
    EXPECT_STREQ(probe_status_text(0x99), "Ee(99). Pellow interface error 153.");
    EXPECT_STREQ(probe_status_text(-1), "Ee(FF). Pellow interface error 255.");
    // One buffer for every status without a row: the next such call overwrites it.
    errmsg_t a = probe_status_text(0x99);
    errmsg_t b = probe_status_text(0x9A);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "Ee(9A). Pellow interface error 154.");
}

// ---- connect ----------------------------------------------------------------------------------

TEST_F(Stub, SerialThatMatchesNothingIsTriedFourTimesAndReportedAsThree) {
    config.probe_serial = "NOPE42";
    for (int i = 0; i < 4; ++i) api.push("FindProbeIndexBySerial", 0, 1, 0, 0);
    Emu_if_pellow emu(&config);
    testing::internal::CaptureStderr();
    errmsg_t e = emu.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, EMU_ERR_SERIAL_NOT_FOUND);
    EXPECT_EQ(count_lines_with(err, "Nc: Connecting to probe serial 'NOPE42' core 0 - Ee(E1). Probe serial number not found\n"), 4)
        << err;
    EXPECT_EQ(api.count("ConnectToServer"), 2);
    EXPECT_EQ(api.count("ConnectProbeCore"), 0);
    EXPECT_EQ(last_line(err),
              "Nc: Server OK but no connection to probe 0 core -2(ANY) (after 3 attempts) - Ee(E1). Probe serial number not found");
}

// No probe on the server: every open answers 0xA0 (probe not found). The open is tried 4
// times (3, then 1 after a second server connect), the final line says 3 attempts and gives
// the last failure's text, which is returned.
TEST_F(Stub, NoProbeMakesTheAttemptsAndReportsTheLastFailure) {
    for (int i = 0; i < 4; ++i) api.push("ConnectProbeCore", 0xA0, 0, 0, 0);
    api.push("ProbeFindFirst", 0xA0, 1, 0, 0);
    Emu_if_pellow emu(&config);
    testing::internal::CaptureStderr();
    errmsg_t e = emu.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, EMU_ERR_CORE_CONNECT);
    EXPECT_EQ(api.count("ConnectToServer"), 2);
    EXPECT_EQ(api.count("ConnectProbeCore"), 4);
    EXPECT_EQ(api.count("ProbeFindFirst"), 0);
    EXPECT_EQ(last_line(err),
              "Nc: Server OK but no connection to probe 0 core -2(ANY) (after 3 attempts) - Ee(42). Could not connect to core.")
        << err;
    EXPECT_STREQ(probe_status_text(0xA0), "Ee(A0). Requested probe number was not found.");
}

// The server connection fails under the probe/core open. A server that closes it without
// answering may have been ending: the second pass connects again (here the library starts a
// server) and the connect goes on; the closed-link text comes only when that pass fails too.
// A peer that does not answer like a probe server ends the connect at once.
TEST_F(Stub, ConnectionLostUnderTheOpen) {
    struct row_t {
        const char* name;
        std::vector<int> open_errors;  // errno of each failing open (status 255), in order
        bool ping_fails;                // the late-answer check after a time-out is not answered
        bool connected;
        int server_connects;
        const char* text;               // start of the returned text when not connected
    } rows[] = {
        {"closed, then a started server", {ECONNRESET}, false, true, 2, nullptr},
        {"closed in both passes", {ECONNRESET, ECONNRESET}, false, false, 2,
         "Ee(D4). The server on port 3490 closed the connection without answering"},
        {"no answer", {ETIMEDOUT}, true, false, 1, "Ee(D3). The program on port 3490 did not answer like a probe server"},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        api.reset();
        api.push("ConnectToServer", 0, 0, 0, 0);
        api.push("ConnectToServer", 208, 1, 4321, 0);
        for (int err : r.open_errors) api.push_errno("ConnectProbeCore", 255, err, 0);
        if (r.ping_fails) api.push_errno("SetProperty", 255, ETIMEDOUT, 0);
        Emu_if_pellow emu(&config);
        testing::internal::CaptureStderr();
        errmsg_t e = emu.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(api.count("ConnectToServer"), r.server_connects) << err;
        if (r.connected) {
            EXPECT_EQ(e, nullptr) << e << "\n" << err;
            EXPECT_NE(err.find("Nc: Restarted Hollin process (PID 4321).\n"), std::string::npos) << err;
            EXPECT_EQ(emu.state, DpAp_types::STATE_WIRE_CONNECTED);
        } else {
            ASSERT_NE(e, nullptr) << err;
            EXPECT_EQ(std::string(e).rfind(r.text, 0), 0u) << e;
            EXPECT_EQ(err.find("Server OK but no connection"), std::string::npos) << err;
        }
    }
}

// A connect whose open the server performed holds the core on the server until it is let go.
// The back end lets go of what an earlier attempt of the same object holds before it opens
// again: after a reply lost to a time-out (the server answers late, so the open was made),
// and when a connect that opened the core failed later and is made again.
TEST_F(Stub, AnEarlierAttemptsHoldIsLetGo) {
    {
        SCOPED_TRACE("open answered late");
        api.model_hold(1);
        api.push_errno("ConnectProbeCore", 255, ETIMEDOUT, 1);
        Emu_if_pellow emu(&config);
        testing::internal::CaptureStderr();
        errmsg_t e = emu.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, nullptr) << e << "\n" << err;
        EXPECT_EQ(api.count("ConnectProbeCore"), 2) << api.calls();
        EXPECT_EQ(api.count("ConnectToServer"), 1) << api.calls();
    }
    {
        SCOPED_TRACE("connect made again after a failed wire");
        api.reset();
        api.model_hold(1);
        api.push("ConnectToServer", 208, 1, 4321, 0);
        api.push("WireSWDConnect", 0x40, 0, 0, 0);
        Emu_if_pellow emu(&config);
        testing::internal::CaptureStderr();
        EXPECT_STREQ(emu.EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr), "Ee(40). Invalid Parameter");
        EXPECT_EQ(api.held(), 1);
        api.push("ConnectToServer", 208, 1, 4321, 0);
        errmsg_t e = emu.EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, nullptr) << e << "\n" << err;
        EXPECT_EQ(api.count("ConnectProbeCore"), 2) << api.calls();
        EXPECT_EQ(emu.state, DpAp_types::STATE_WIRE_CONNECTED);
    }
}

TEST_F(Stub, WireConnectStatuses) {
    struct row_t {
        std::vector<int> wire;  // answers of the SWD connect
        errmsg_t text;
        int state;
        int clears;
    };
    const row_t rows[] = {
        {{4, 4}, EMU_ERR_NO_LINE_RESET, 2, 2},
        {{5, 0}, nullptr, 3, 1},
        {{0x40}, "Ee(40). Invalid Parameter", 2, 0},
        {{0x99}, nullptr, 2, 0},  // any other status: success without a state change
    };
    for (const row_t& r : rows) {
        api.reset();
        api.push("ConnectToServer", 208, 1, 4321, 0);
        for (int st : r.wire) api.push("WireSWDConnect", st, 0, 0, 0);
        Emu_if_pellow emu(&config);
        testing::internal::CaptureStderr();
        errmsg_t e = emu.EmuConnect(0, false, nullptr, nullptr, 0, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.text == nullptr) EXPECT_EQ(e, nullptr) << r.wire[0];
        else EXPECT_STREQ(e, r.text) << r.wire[0];
        EXPECT_EQ(emu.state, r.state) << r.wire[0];
        EXPECT_EQ(api.count("ClearErrors"), r.clears) << r.wire[0];
        EXPECT_NE(err.find("Nc: Restarted Hollin process (PID 4321).\n"), std::string::npos);
        EXPECT_EQ(emu.server_pid, 4321);
        EXPECT_EQ(emu.EmuTerminateServer(), nullptr);
        EXPECT_EQ(emu.server_pid, 0);
    }
}

TEST_F(Stub, ReopenAfterConnectScript) {
    char dir[] = "/tmp/emu_scriptXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/connect.pel";
    std::ofstream(script) << "print 1\n";
    struct row_t {
        int reopen;
        errmsg_t text;
    };
    const row_t rows[] = {{176, nullptr}, {163, EMU_ERR_INVALID_PROBE_INDEX}};
    for (const row_t& r : rows) {
        api.reset();
        g_messages.clear();
        api.push("ConnectProbeCore", 0, 0, 0, 0);
        api.push("ConnectProbeCore", r.reopen, 0, 0, 0);
        Emu_if_pellow emu(&config);
        emu.SetMessageCallback(record_message);
        int completions = 0;
        testing::internal::CaptureStderr();
        errmsg_t e = emu.EmuConnect(
            0, false, nullptr, script.c_str(), 0, [](void* c) { return ++*static_cast<int*>(c), 0; }, &completions);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, r.text) << r.reopen;
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(api.last_script(), script);
        ASSERT_FALSE(g_messages.empty());
        EXPECT_EQ(g_messages[0], std::make_pair(script + "*ran " + script + "\n", 2));
        if (r.text == nullptr) {
            // Success ends with the probe description, one note per line.
            ASSERT_EQ(g_messages.size(), 3u);
            EXPECT_EQ(g_messages[1], std::make_pair(std::string("Probe line one"), 1));
            EXPECT_EQ(g_messages[2], std::make_pair(std::string("Probe line two"), 1));
        }
    }
    unlink(script.c_str());
    rmdir(dir);
}

TEST_F(Stub, ConnectScriptsInAttachModeAndTheirFolders) {
    char exe[1024];
    ASSERT_GT(exe_dir(exe, sizeof exe), 0);
    struct row_t {
        bool connect_only;
        int scripts_run;
    };
    for (const row_t& r : {row_t{false, 0}, row_t{true, 2}}) {
        api.reset();
        g_messages.clear();
        setenv("FMK_DEBUG_TRACE", "0x90000", 1);
        config.attach = true;
        config.connect = r.connect_only;
        api.push("ScriptLoadRunWithVarsToStringBuffer", 0x90, 0, 0, 0);  // the pre-connect script fails
        Emu_if_pellow emu(&config);
        emu.SetMessageCallback(record_message);
        testing::internal::CaptureStderr();
        errmsg_t e = emu.EmuConnect(0, false, "pre_none.pel", "connect_none.pel", 0, nullptr, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(e, nullptr) << r.connect_only;
        EXPECT_EQ(api.count("ScriptLoadRunWithVarsToStringBuffer"), r.scripts_run) << r.connect_only;
        if (!r.connect_only) {
            EXPECT_NE(err.find("Nc: not running connect script in attach mode\n"), std::string::npos) << err;
            continue;
        }
        // Names without a directory fall back to their folders beside the executable.
        EXPECT_NE(err.find(std::string("\"") + exe + "/ToolScripts/pre_none.pel\"\n"), std::string::npos) << err;
        EXPECT_EQ(api.last_script(), std::string(exe) + "/Scripts/connect_none.pel");
        bool error_line = false;
        for (const auto& m : g_messages)
            error_line = error_line || m == std::make_pair(std::string("EmuScriptLoadRunWithVarsToStringBuffer Error: 0x90"), 0);
        EXPECT_TRUE(error_line);
        EXPECT_EQ(api.count("ConnectProbeCore"), 2);  // opened, and again after the connect script
    }
}

TEST_F(Stub, ScriptNameWithoutDirectoryFallsBackToFolderBesideExecutable) {
    Emu_if_pellow emu(&config);
    int a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(emu.EmuScriptLoadRunWithVarsToStringBuffer("no_such_script.pel", nullptr, nullptr, &a, &b, &c, &d), 0);
    char exe[1024];
    ASSERT_GT(exe_dir(exe, sizeof exe), 0);
    EXPECT_EQ(std::string(api.last_script()), std::string(exe) + "/Scripts/no_such_script.pel");
}

// ---- transfers ----------------------------------------------------------------------------------

// Statuses meaning the server or the wire is gone never come back as success, nor as data.
TEST_F(Stub, DeadServerOrWireIsNeverSuccess) {
    auto emu = Connected();
    for (int st : {0xFF, 0xA5}) {
        SCOPED_TRACE(st);
        std::uint32_t word = 0x5A5A5A5A;
        api.reset();
        ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &word, nullptr, false, 0), nullptr);
        api.push("StartTransfers", st, 0, 0, 0);
        EXPECT_EQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), probe_status_text(st));
        EXPECT_EQ(word, 0x5A5A5A5Au);
        EXPECT_FALSE(emu->EmuTransfersPending());

        api.reset();
        ASSERT_EQ(emu->EmuQueueWrite(DpAp_types::PORT_AP, 1, 0x20000000), nullptr);
        api.push("StartTransfers", st, 0, 0, 0);
        EXPECT_EQ(emu->EmuStartTransfers(true), probe_status_text(st));

        for (bool write : {false, true}) {
            api.reset();
            std::uint32_t words[4] = {1, 2, 3, 4};
            api.push(write ? "RepeatWriteDPAP" : "RepeatReadDPAP", st, 0, 0, 0);
            EXPECT_EQ(write ? emu->EmuRepeatWrite(4, words) : emu->EmuRepeatRead(4, words), probe_status_text(st))
                << write;
            // With nothing pending the repeated transfer is the only request.
            EXPECT_EQ(std::string(api.calls()), write ? "RepeatWriteDPAP\n" : "RepeatReadDPAP\n");
        }
    }
    // Other statuses outside the classes keep counting as success.
    api.reset();
    ASSERT_EQ(emu->EmuQueueWrite(DpAp_types::PORT_AP, 1, 0), nullptr);
    api.push("StartTransfers", 0x02, 0, 0, 0);
    EXPECT_EQ(emu->EmuStartTransfers(true), nullptr);
}

// The failed start's leftovers are cancelled while the lock still keeps other clients out.
TEST_F(Stub, LockIsReleasedWhenThePendingStartFails) {
    auto emu = Connected();
    std::uint32_t word = 0;
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &word, nullptr, false, 0), nullptr);
    api.push("StartTransfers", 0x47, 0, 0, 0);
    std::uint32_t words[2];
    EXPECT_EQ(emu->EmuRepeatRead(2, words), EMU_STATUS_INVALID_TRANSFER);
    EXPECT_EQ(api.count("RepeatReadDPAP"), 0);
    EXPECT_EQ(std::string(api.calls()).substr(std::string(api.calls()).rfind("LockServer")),
              "LockServer\nStartTransfers\nCancelTransfers\nUnlockServer\n");
}

TEST_F(Stub, StickyCheckOfStartAndRepeat) {
    auto emu = Connected();
    struct row_t {
        int status;
        std::uint32_t before;
        errmsg_t text;
    };
    const row_t rows[] = {
        {5, DpAp_types::CS_STICKYERR, EMU_STATUS_WIRE_ERROR},
        {5, 0, "Nn(05). Wire ACK Fault in DAP access"},
        {7, 0, "Nn(05). Wire ACK Wait in DAP access"},
    };
    for (const row_t& r : rows) {
        api.reset();
        ASSERT_EQ(emu->EmuQueueWrite(DpAp_types::PORT_AP, 1, 0), nullptr);
        api.push("StartTransfers", r.status, 0, 0, 0);
        api.push("ClearErrors", 0, 1, r.before, 0);
        EXPECT_STREQ(emu->EmuStartTransfers(true), r.text) << r.status;
        api.reset();
        std::uint32_t words[1];
        api.push("RepeatReadDPAP", r.status, 0, 0, 0);
        api.push("ClearErrors", 0, 1, r.before, 0);
        EXPECT_STREQ(emu->EmuRepeatRead(1, words), r.text) << r.status;
    }
    // Without the check the status text comes straight back.
    api.reset();
    ASSERT_EQ(emu->EmuQueueWrite(DpAp_types::PORT_AP, 1, 0), nullptr);
    api.push("StartTransfers", 5, 0, 0, 0);
    EXPECT_STREQ(emu->EmuStartTransfers(false), "Nn(05). Wire ACK Fault in DAP access");
    EXPECT_EQ(api.count("ClearErrors"), 0);
}

TEST_F(Stub, ClearErrorsSummary) {
    auto emu = Connected();
    std::uint8_t summary = 0xEE;
    api.push("ClearErrors", 0, 1, DpAp_types::CS_STICKYERR | DpAp_types::CS_CDBGPWRUPACK, DpAp_types::CS_CDBGPWRUPACK);
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_EQ(summary, DpAp_types::STICKY_FAULT | DpAp_types::STICKY_POWER);
    // The word after clearing still shows an error: its summary and the wire-error text.
    api.push("ClearErrors", 0, 1, 0, DpAp_types::CS_STICKYORUN);
    EXPECT_EQ(emu->EmuClearErrors(&summary), EMU_ERR_BAD_ACK);
    EXPECT_EQ(summary, DpAp_types::STICKY_OVERRUN);
    // A first answer of 4 is asked again and the second one used.
    api.push("ClearErrors", 4, 0, 0, 0);
    api.push("ClearErrors", 0, 1, 0, 0);
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_EQ(summary, 0);
    // A FAULT acknowledge met by a start counts even when the clear reports a clean word;
    // once cleared it is gone.
    std::uint32_t w = 0;
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &w, nullptr, false, 0), nullptr);
    api.push("StartTransfers", 5, 1, 0, 0);
    EXPECT_STREQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), "Nn(05). Wire ACK Fault in DAP access");
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_EQ(summary, DpAp_types::STICKY_FAULT);
    EXPECT_EQ(emu->EmuClearErrors(&summary), nullptr);
    EXPECT_EQ(summary, 0);
}

TEST_F(Stub, MoreReadsThanTheTableHoldsAreRefused) {
    auto emu = Connected();
    std::vector<std::uint32_t> dest(Emu_if_pellow::READ_ITEMS + 1, 0);
    for (std::size_t i = 0; i < Emu_if_pellow::READ_ITEMS; ++i)
        ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &dest[i], nullptr, false, 0), nullptr) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &dest.back(), nullptr, false, 0), EMU_STATUS_INVALID_TRANSFER);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(api.count("QueueReadDPAP"), static_cast<int>(Emu_if_pellow::READ_ITEMS));
    EXPECT_EQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), nullptr);
    for (std::size_t i = 0; i < Emu_if_pellow::READ_ITEMS; ++i) ASSERT_EQ(dest[i], 0xA0000000u + i) << i;
    EXPECT_EQ(dest.back(), 0u);
}

TEST_F(Stub, ReadsQueuedBehindOutstandingWordsGetTheirOwn) {
    auto emu = Connected();
    std::uint32_t d[3] = {0, 0, 0};
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &d[0], nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_DP, 1, &d[1], nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuStartTransfers(true), nullptr);  // words come back, not yet delivered
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1], 0u);
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &d[2], nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), nullptr);
    EXPECT_EQ(d[0], 0xA0000000u);
    EXPECT_EQ(d[1], 0xA0000001u);
    EXPECT_EQ(d[2], 0xA0000002u);
    EXPECT_FALSE(emu->EmuTransfersPending());
    // A later delivery touches none of them again.
    std::uint32_t e = 0;
    ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &e, nullptr, true, 0), nullptr);
    EXPECT_EQ(e, 0xA0000003u);
    EXPECT_EQ(d[2], 0xA0000002u);
}

// The reads this side queued are the count the server holds: no count request per read
// or per start, and a server holding another count is found by the start.
TEST_F(Stub, ReadCountIsKeptHereAndCheckedByTheStart) {
    auto emu = Connected();
    std::uint32_t d[3] = {0, 0, 0};
    api.reset();
    for (std::uint32_t& w : d) ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &w, nullptr, false, 0), nullptr);
    ASSERT_EQ(emu->EmuStartTransfersWithReads(true, 0, nullptr), nullptr);
    EXPECT_EQ(std::string(api.calls()), "QueueReadDPAP\nQueueReadDPAP\nQueueReadDPAP\nStartTransfers\n");
    EXPECT_EQ(d[2], 0xA0000002u);

    struct row_t {
        int status, words;
        errmsg_t text;
        const char* note;
    };
    const row_t rows[] = {
        // Fewer words than reads with a clean status: the server lost reads.
        {0, 1, EMU_STATUS_INVALID_TRANSFER, "Nc: invalid server read transfer - expect: 2, actual: 1\n"},
        // More reads on the server than asked for: it answers that the buffer is too small.
        {0x41, 2, probe_status_text(0x41), ""},
    };
    for (const row_t& r : rows) {
        for (bool deliver : {false, true}) {
            SCOPED_TRACE(r.status);
            std::uint32_t w[2] = {7, 7};
            ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &w[0], nullptr, false, 0), nullptr);
            ASSERT_EQ(emu->EmuQueueRead(DpAp_types::PORT_AP, 3, &w[1], nullptr, false, 0), nullptr);
            api.push("StartTransfers", r.status, 1, static_cast<std::uint32_t>(r.words), 0);
            testing::internal::CaptureStderr();
            errmsg_t e = deliver ? emu->EmuStartTransfersWithReads(true, 0, nullptr) : emu->EmuStartTransfers(true);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(e, r.text) << deliver;
            if (r.note[0] != '\0') EXPECT_NE(err.find(r.note), std::string::npos) << err;
            if (r.status == 0) EXPECT_FALSE(emu->EmuTransfersPending()) << deliver;
            emu->EmuStartTransfersWithReads(true, 0, nullptr);
        }
    }
}

// A SELECT write of the value the unstarted batch already selects is not sent; after a
// start (another client may have run on the probe) the batch's first SELECT is sent again.
TEST_F(Stub, RepeatedSelectInOneBatchIsNotSent) {
    auto emu = Connected();
    api.reset();
    const int DP = DpAp_types::PORT_DP, AP = DpAp_types::PORT_AP;
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x0), nullptr);
    ASSERT_EQ(emu->EmuQueueWrite(AP, 1, 0xE000EDF0), nullptr);
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x0), nullptr);        // same: not sent
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x10), nullptr);       // another bank: sent
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x0), nullptr);        // back to bank 0: sent
    EXPECT_EQ(api.count("QueueWriteDPAP"), 4);
    ASSERT_EQ(emu->EmuStartTransfers(true), nullptr);
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x0), nullptr);        // a new batch: sent
    EXPECT_EQ(api.count("QueueWriteDPAP"), 5);
    // A refused SELECT leaves the probe's SELECT unknown: the next one is sent.
    api.push("QueueWriteDPAP", 0x40, 0, 0, 0);
    EXPECT_NE(emu->EmuQueueWrite(DP, 2, 0x20), nullptr);
    ASSERT_EQ(emu->EmuQueueWrite(DP, 2, 0x20), nullptr);
    EXPECT_EQ(api.count("QueueWriteDPAP"), 7);
}

TEST_F(Stub, RequestBytesAndAbortWrite) {
    struct row_t {
        int port, index;
        bool read;
        int byte;
    };
    const row_t rows[] = {
        {1, 1, false, 0x04}, {1, 2, false, 0x08}, {1, 0, false, -1},  {0, 0, false, 0x01}, {0, 9, false, 0x05},
        {0, 2, false, 0x09}, {0, 11, false, 0x0D}, {1, 1, true, 0x06}, {1, 3, true, 0x0E},  {1, 0, true, 0x02},
        {1, 2, true, 0x02},  {0, 8, true, 0x03},   {0, 1, true, 0x07}, {0, 10, true, 0x0B}, {0, 3, true, 0x0F},
    };
    for (const row_t& r : rows)
        EXPECT_EQ(DpAp_types::RequestByte(r.port, r.index, r.read), r.byte) << r.port << " " << r.index << " " << r.read;

    auto emu = Connected();
    api.push("ClearErrors", 0x04, 0, 0, 0);  // reported as success whatever it answers
    testing::internal::CaptureStderr();
    EXPECT_EQ(emu->EmuQueueWrite(DpAp_types::PORT_DP, 0, 0x1E), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Nc: emu ClearErrors 1\n");
    EXPECT_EQ(api.count("QueueWriteDPAP"), 0);
    EXPECT_FALSE(emu->EmuTransfersPending());
}

TEST_F(Stub, AccessAtOnceReportsFaultThroughAck) {
    auto emu = Connected();
    struct row_t {
        int start;               // status of the start
        std::uint32_t before;    // CTRL/STAT the queued read's clear reports
        std::uint32_t after;     // CTRL/STAT after the access's own clear
        std::uint8_t ack;
    };
    const row_t rows[] = {
        {0, 0, 0, DpAp_types::ACK_OK},
        {5, DpAp_types::CS_STICKYERR, DpAp_types::CS_STICKYERR, DpAp_types::ACK_FAULT},
        // The clear found nothing left: the failed access is still a fault, never a good read.
        {5, 0, 0, DpAp_types::ACK_FAULT},
    };
    for (const row_t& r : rows) {
        api.reset();
        std::uint32_t value = 0x12345678;
        std::uint8_t ack = 0;
        // A clean start returns the read's word; a failed one none.
        api.push("StartTransfers", r.start, r.start != 0, 0, 0);
        api.push("ClearErrors", 0, 1, r.before, 0);
        api.push("ClearErrors", 0, 1, 0, r.after);
        EXPECT_EQ(emu->EmuAccessDPorAP(0, 3, &ack, &value, DpAp_types::PORT_AP), nullptr) << r.start;
        EXPECT_EQ(ack, r.ack) << r.start << " " << r.before;
        EXPECT_EQ(api.count("ClearErrors"), r.start == 0 ? 0 : 2);
        if (r.start != 0) {
            EXPECT_EQ(value, 0x12345678u);
        }
    }
}

TEST_F(Stub, CoreIndexChoices) {
    auto emu = Connected();
    struct row_t {
        int core;
        int wire, taps;
        errmsg_t text;
    };
    const row_t rows[] = {
        {-1, 1, 2, EMU_ERR_AP_UNKNOWN}, {-2, 2, 2, EMU_ERR_AP_UNKNOWN}, {-2, 1, 1, EMU_ERR_AP_UNKNOWN},
        {-2, 1, 2, nullptr},            {3, 2, 1, nullptr},
    };
    for (const row_t& r : rows) {
        api.reset();
        api.push("GetWireProtocol", 0, 1, static_cast<std::uint32_t>(r.wire), 0);
        api.push("GetNumTAPs", 0, 1, static_cast<std::uint32_t>(r.taps), 0);
        EXPECT_EQ(emu->EmuSetCoreIndex(r.core), r.text) << r.core << " " << r.wire << " " << r.taps;
        EXPECT_EQ(api.count("SetCoreIndex"), r.text == nullptr ? 1 : 0);
    }
}

// ---- probe services -------------------------------------------------------------------------------

std::string g_reply;
int capture_reply(void*, const char* text, int length) {
    g_reply.assign(text, static_cast<std::size_t>(length));
    return 7;
}

TEST_F(Stub, MonitorCommands) {
    auto emu = Connected();
    struct row_t {
        const char* line;
        std::uint32_t caps;
        int probe;
        const char* reply;  // null: not handled
    };
    const row_t rows[] = {
        {"probetype", 0x77, 1, "Hollin\n"},
        {"probetype x", 0x77, 1, nullptr},
        {"SWO bogus", 0x77, 1, nullptr},
        {"SWO capabilities", 0x00, 1,
         "probe SWO absent manchester unavailable\nprobe SWD inaccessible JTAG inaccessible\n"
         "probe ops atomic unavailable\nprobe timer unavailable\n"},
        {"swo capabilities", 0x0F, 1,
         "probe SWO present manchester available\nprobe SWD accessible JTAG accessible\n"
         "probe ops atomic unavailable\nprobe timer unavailable\n"},
        {"SWO capabilities", 0x77, 0, "error - Ee(38). Invalid probe index.\n"},
        {"SWO datasource", 0x77, 0, "unknown\n"},
        {"SWO datasource", 0x77, 1, "cmsisdap2.0/usb\n"},
        {"SWO datasource", 0x07, 1, "cmsisdap1.1/usb\n"},
        {"SWO datasource", 0x03, 1, "bralthid/usb\n"},
        {"SWO enable 115200 x", 0x77, 1, "error - expected a numeric transport ID\n\n"},
        {"SWO enable fast", 0x77, 1, "error - expected a numeric baud rate\n\n"},
        {"SWO enable 0x1C200", 0x77, 1, "CMSIS-DAP SWO trace enabled at baudrate: 115200\n"},
        {"SWO  enable 115200 256", 0x77, 1, "CMSIS-DAP SWO trace enabled at baudrate: 0\n"},
        {"SWO enable 115200", 0x03, 1, "error - probe does not support CMSIS-DAP SWO operations\n"},
        {"SWO disable", 0x77, 1, "CMSIS-DAP SWO trace disabled\n"},
        {"SWO start", 0x77, 1, "CMSIS-DAP SWO trace data collection started\n"},
        {"SWO stop", 0x77, 1, "CMSIS-DAP SWO trace data collection stopped\n"},
    };
    for (const row_t& r : rows) {
        api.reset();
        api.push("ProbeInfo", 0, 1, r.caps, 0);
        emu->probe_index = r.probe;
        g_reply = "<none>";
        std::uint8_t result = 0;
        testing::internal::CaptureStderr();
        bool handled = emu->EmuMonitorCommand(r.line, 0, capture_reply, nullptr, &result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(handled, r.reply != nullptr) << r.line;
        if (r.reply != nullptr) {
            EXPECT_EQ(g_reply, r.reply) << r.line;
            EXPECT_EQ(result, 7);
        }
    }
    // An enable with transport 0 runs the disable sequence, not the enable one.
    api.reset();
    emu->probe_index = 1;
    std::uint8_t result = 0;
    emu->EmuMonitorCommand("SWO enable 9600 0", 0, capture_reply, nullptr, &result);
    EXPECT_EQ(api.count("SWV_Mode"), 1);
    EXPECT_EQ(api.count("SWV_Baudrate"), 0);
    // A failing baud-rate step undoes transport and mode, and its text is the reply.
    api.reset();
    api.push("SWV_Baudrate", 0x40, 0, 0, 0);
    emu->EmuMonitorCommand("SWO enable 9600", 0, capture_reply, nullptr, &result);
    EXPECT_EQ(g_reply, "error - Ee(40). Invalid Parameter\n");
    EXPECT_EQ(std::string(api.calls()), "ProbeInfo\nSWV_Mode\nSWV_Transport\nSWV_Baudrate\nSWV_Transport\nSWV_Mode\n");
}

TEST_F(Stub, ListingDiagnosticsAndMissingEntryDefaults) {
    auto emu = Connected();
    int count = -1;
    char text[512];
    EXPECT_EQ(emu->EmuProbeList(&count, nullptr, text, false, false), nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(text, "0. Pellow: 300567\tPellow (Felmark Technologies)\n");
    EXPECT_EQ(emu->EmuProbeList(&count, nullptr, text, true, false), nullptr);
    EXPECT_STREQ(text,
                 " <emu index=\"0\" is_connected=\"false\" shortname=\"Pellow: 300567\" manu=\"Felmark "
                 "Technologies\">Pellow</emu>\n");

    char diag[512] = "old";
    EXPECT_EQ(emu->EmuProbeReadDiagnostics(1, diag), 0);
    EXPECT_STREQ(diag,
                 "ACK OK Response:     7\nACK FAULT Response:  1\nACK WAIT Response:   2\nACK Protocol Errors: 0\n"
                 "Fault Address:       00000020\nLast Address:        00000010\n");
    api.push("ProbeReadDiagnostics", 0x82, 0, 0, 0);
    std::strcpy(diag, "untouched");
    EXPECT_EQ(emu->EmuProbeReadDiagnostics(1, diag), 0x82);
    EXPECT_STREQ(diag, "untouched");

    api.push("DebugMailboxRequest", 3, 0, 0, 0);
    int req = 1, resp = 0;
    EXPECT_EQ(emu->EmuDebugMailboxRequest(1, 2, &req, &resp), EMU_ERR_MAILBOX);
    api.push("WireBootConfig", 3, 0, 0, 0);
    std::uint8_t v = 0;
    EXPECT_EQ(emu->EmuWireBootConfigGet(1, &v), EMU_ERR_BOOT_CONFIG);
    api.push("CMDwtRequest", 0x1C0, 0, 0, 0);
    EXPECT_EQ(emu->EmuCMDwtRequest(2), 0xC0);
    EXPECT_EQ(emu->EmuJtagOp5(), EMU_ERR_NOT_JTAG);
}

// ---- no library -----------------------------------------------------------------------------------

TEST(NoLibrary, BackEndReportsTheLoadFailure) {
    Gdb_remote config;
    Emu_if_pellow emu(&config);
    EXPECT_FALSE(emu.initialised);
    EXPECT_TRUE(emu.library_missing);
    EXPECT_EQ(emu.state, DpAp_types::STATE_IN_ERROR);
    ASSERT_NE(emu.last_error, nullptr);
    EXPECT_NE(std::strstr(emu.last_error, "E(xx). Debug adaptor driver load/install libpellowclient.so error"), nullptr)
        << emu.last_error;
    int count = -1;
    char text[64] = "stale";
    EXPECT_EQ(emu.EmuProbeList(&count, nullptr, text, false, false), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(emu.EmuConnect(0, true, nullptr, nullptr, 0, nullptr, nullptr), emu.last_error);
    std::uint32_t w = 0;
    EXPECT_EQ(emu.EmuQueueRead(DpAp_types::PORT_AP, 3, &w, nullptr, true, 0), EMU_ERR_NOT_CONNECTED);
}

// ---- pure text functions ------------------------------------------------------------------------

TEST(MonitorParse, NumbersAndLineSplitting) {
    struct row_t {
        const char* line;
        emu_monitor_kind_t kind;
        std::uint32_t baud, transport;
        const char* error;
    };
    const row_t rows[] = {
        {"SWO enable 010", EMU_MON_SWO_ENABLE, 8, 1, nullptr},
        {"SWO enable 0x10\t2", EMU_MON_SWO_ENABLE, 16, 2, nullptr},
        {"SWO enable 4294967296", EMU_MON_SWO_ENABLE, 0, 1, EMU_MON_BAD_BAUD},
        {"SWO enable 09", EMU_MON_SWO_ENABLE, 0, 1, EMU_MON_BAD_BAUD},
        {"SWO enable 0x", EMU_MON_SWO_ENABLE, 0, 1, EMU_MON_BAD_BAUD},
        {"SWO enable", EMU_MON_SWO_ENABLE, 0, 1, EMU_MON_BAD_BAUD},
        {"SWO enable 100 1 2", EMU_MON_SWO_ENABLE, 100, 1, EMU_MON_BAD_TRANSPORT},
        {"SWO enabled 100", EMU_MON_NONE, 0, 1, nullptr},
        {"SWOcapabilities", EMU_MON_NONE, 0, 1, nullptr},
        {"", EMU_MON_NONE, 0, 1, nullptr},
    };
    for (const row_t& r : rows) {
        emu_monitor_request_t q = emu_monitor_parse(r.line);
        EXPECT_EQ(q.kind, r.kind) << r.line;
        EXPECT_EQ(q.error, r.error) << r.line;
        if (r.error == nullptr && r.kind == EMU_MON_SWO_ENABLE) {
            EXPECT_EQ(q.baud, r.baud) << r.line;
            EXPECT_EQ(q.transport, r.transport) << r.line;
        }
    }

    std::vector<std::string> lines;
    auto collect = [](void* c, const char* line) { static_cast<std::vector<std::string>*>(c)->emplace_back(line); };
    const char text[] = {'a', '\n', '\n', 'b', 'c', 'd'};  // no terminator within the bound
    emu_split_lines(text, 5, collect, &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bc"}));
}

}  // namespace

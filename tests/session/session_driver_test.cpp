// The session driver against a scripted target layer: connect reports, set-up failures,
// the attach refusal, file-name handling, the dispatch table, the message relay and the
// restart of a GDB server session on a new connection.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "common/free_port.h"
#include "fake_target.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_early.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/chip_service.h"
#include "stub_base/stub_log.h"
#include "gdb_stub_exe/stub_signals.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Session {
    flash_request_t fr;
    stub_request_t sr;
    chip_params_t cp;
    Gdb_remote gr;
    const char* socket = nullptr;
    bool restart = false;
    int rc = -1;
    std::string out;

    Session() {
        fake_reset();
        fr.regions = flash_regions_new();
        fr.operation = OP_CONNECT;
        sr.info_romdevs = false;
        gdb_server.progress = 0;
    }
    ~Session() { flash_request_free(&fr); }

    Session& run() {
        gdb_server.progress = cp.progress;
        CaptureStderr();
        rc = chip_service(&restart, "qorstub", &fr, &sr, &cp, &gr, 0, &gdb_server, socket, -1, nullptr);
        out = GetCapturedStderr();
        return *this;
    }
    bool called(const char* what) const {
        for (auto& c : fake.calls)
            if (c == what) return true;
        return false;
    }
};

std::string relay(const char* text, int kind) {
    CaptureStderr();
    chip_message_relay(text, kind);
    return GetCapturedStderr();
}

TEST(SessionDriver, ProbeInitialisationFailureEndsTheSession) {
    Session s;
    fake.view = {};
    fake.view.last_error = "library missing";
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Et: Failed probe initialization - library missing\n"));
    EXPECT_FALSE(s.called("connect"));
    EXPECT_TRUE(s.called("close"));
}

TEST(SessionDriver, UnknownPartNamesTheLookupThatFailed) {
    struct Case {
        const char* package;
        const char* line;
    } cases[] = {
        {"NOSUCH", "Et:51: This MCU is not supported by the product (Failed on -p named Package (chip/board) lookup).\n"},
        {nullptr, "Et:52: Fatal error: no XML chip information available, cannot continue.\n"},
    };
    for (const Case& c : cases) {
        Session s;
        s.gr.package = c.package;
        s.cp.progress = true;
        fake.load_support = false;
        s.run();
        EXPECT_EQ(s.rc, 1);
        EXPECT_THAT(s.out, HasSubstr(c.line));
        EXPECT_THAT(s.out, HasSubstr("Pc: (  5) Remote configuration failed - exit code 1\n"));
        EXPECT_FALSE(s.called("connect"));
    }
}

TEST(SessionDriver, ConnectSuccessReportsProbeAndProtocol) {
    Session s;
    s.cp.progress = true;
    fake.view.info = "SIM probe";
    s.run();
    EXPECT_EQ(s.rc, 0);
    EXPECT_THAT(s.out, HasSubstr("Pc: (  5) Remote configuration complete\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc: Probe(0): Connected. DpID: 2BA01477. CpuID: 00000C24. Info: SIM probe\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc: Debug protocol: SWD. RTCK: Disabled. Vector catch: Disabled.\n"));
    EXPECT_THAT(s.out, HasSubstr("Pc: ( 65) Chip Setup Complete\n"));
    EXPECT_EQ(s.out.find("Pc: (100)"), std::string::npos);
}

TEST(SessionDriver, ConnectFailureInStateZeroSkipsTheDiagnosticBlock) {
    Session s;
    s.cp.emu_idx = 3;
    fake.view.state = 0;
    fake.connect_error = "Ee(D0). Could not connect to server";
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Ed:02: Failed on connect: Ee(D0). Could not connect to server\n"));
    EXPECT_THAT(s.out, HasSubstr("Et:31: No connection to chip's debug port\nEt: (using probe index 3)\n"));
    EXPECT_EQ(s.out.find("Nc: Debug protocol"), std::string::npos);
    EXPECT_EQ(s.out.find("Last sticky"), std::string::npos);
    EXPECT_FALSE(s.called("setup"));
}

TEST(SessionDriver, ConnectFailureInLaterStatePrintsDiagnostics) {
    Session s;
    s.cp.connect_reset = true;
    fake.view.state = 2;
    fake.view.prev_state = 0x1E;
    fake.view.sticky = 0x88;
    fake.view.last_error_code = 7;
    fake.view.last_error = "Ee(07). Wire fault";
    fake.view.ap_selected = true;
    fake.view.selected_ap = 1;
    fake.view.speed_tested = true;
    fake.view.speed_adjustments = 2;
    fake.view.chip_error = "bus fault";
    fake.view.wire_protocol = 1;
    fake.view.rtck = true;
    fake.connect_error = "Ee(07). Wire fault";
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Et: Probe(0): Connected. Was: 1A. DpID: 2BA01477. CpuID: 00000C24. Info: <None>\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc:   Last stub error 7: Ee(07). Wire fault\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc:   Last sticky error: 0x88 WIRERR PROTCOL AIndex: 0\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc:   Debug bus selected: MemAp 1\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc:   DAP Speed test succeeded after adjusting speed 2 times\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc:   (Chip indicated error - bus fault)\n"));
    EXPECT_THAT(s.out, HasSubstr("Nc: Debug protocol: JTAG. RTCK: Enabled. Vector catch: Enabled.\n"));
}

TEST(SessionDriver, StateNames) {
    char buf[4];
    EXPECT_STREQ(probe_state_name(3, buf), "Connected&Reset");
    EXPECT_STREQ(probe_state_name(1, buf), "InError");
    EXPECT_STREQ(probe_state_name(4, buf), "00");
    EXPECT_STREQ(probe_state_name(30, buf), "1A");
}

TEST(SessionDriver, AttachRefusesFlashOperationsOnly) {
    struct Case {
        int op;
        bool refused;
    } cases[] = {{OP_ERASE, true}, {OP_DUMP, true}, {OP_MASS_ERASE, true},
                 {OP_CONNECT, false}, {OP_REGIONS, false}, {OP_SCRIPT, false}};
    for (const Case& c : cases) {
        Session s;
        s.fr.operation = c.op;
        s.cp.progress = true;
        fake.view.attach = true;
        s.run();
        SCOPED_TRACE(c.op);
        if (c.refused) {
            EXPECT_EQ(s.rc, 1);
            EXPECT_THAT(s.out, HasSubstr("Et:83: '-attach' (hot attach) is incompatible with flash operation.\n"));
            EXPECT_THAT(s.out, HasSubstr("Pc: (100) Target Operation Failed\n"));
        } else {
            EXPECT_EQ(s.rc, 0);
            EXPECT_EQ(s.out.find("Et:83"), std::string::npos);
        }
    }
    Session s;
    s.fr.operation = OP_SCRIPT;
    fake.view.attach = true;
    s.run();
    EXPECT_TRUE(s.called("script"));
}

TEST(SessionDriver, FileNamesLoseQuotesAndEndingsPickElf) {
    struct Case {
        const char* given;
        const char* used;
        bool elf;
    } cases[] = {
        {"\"a.ELF\"", "a.ELF", true}, {"img.axf", "img.axf", true}, {".elf", ".elf", false},
        {"\"x.elf", "\"x.elf", true}, {"\"", "", false},            {"fw.bin", "fw.bin", false},
    };
    for (const Case& c : cases) {
        Session s;
        s.fr.operation = OP_LOAD;
        s.fr.file = c.given;
        s.run();
        SCOPED_TRACE(c.given);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(fake.file, c.used);
        EXPECT_EQ(fake.elf, c.elf);
    }
}

TEST(SessionDriver, DispatchAndServerStop) {
    struct Case {
        int op;
        const char* call;
        const char* line;
    } cases[] = {
        {OP_MASS_ERASE, "mass_erase", nullptr},
        {OP_ERASE, "erase", nullptr},
        {OP_LOAD_EXEC, "local_io_session", nullptr},
        {OP_BLANK_CHECK, "blank_check", "Nt: Blank check all successful\n"},
        {OP_VERIFY, "verify", nullptr},
        {OP_DUMP, "dump", nullptr},
        {OP_REGIONS, "print_regions", nullptr},
    };
    for (const Case& c : cases) {
        Session s;
        s.fr.operation = c.op;
        s.run();
        SCOPED_TRACE(c.op);
        EXPECT_EQ(s.rc, 0);
        EXPECT_TRUE(s.called(c.call));
        EXPECT_GE(fake.terminates, 1);
        if (c.line != nullptr) {
            EXPECT_THAT(s.out, HasSubstr(c.line));
        }
    }
    Session failed;
    failed.fr.operation = OP_BLANK_CHECK;
    failed.fr.size = 0x100;
    fake.op_result = false;
    failed.run();
    EXPECT_EQ(failed.rc, 1);
    EXPECT_THAT(failed.out, HasSubstr("Nt: Blank check failed - not blank\n"));
}

TEST(SessionDriver, GdbOperationWithoutConnectionFails) {
    ASSERT_EQ(gdb_channel, nullptr);
    Session s;
    s.fr.operation = OP_GDB_SERVER;
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Ec: can't run GDB server - connection not open\n"));
}

TEST(SessionDriver, RefusedRegistrationFailsTheStep) {
    Session s;
    s.cp.progress = true;
    fake.register_ok = false;
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Pc: (100) Target Operation Failed\n"));
}

TEST(SessionDriver, SetupFailureIsFatalAndMissingChipNameToo) {
    Session a;
    fake.setup_error = "Ec(01). Bad flash driver initialization, Invalid part, XML, or configuration.";
    a.run();
    EXPECT_EQ(a.rc, 1);
    EXPECT_THAT(a.out, HasSubstr("Ed:03: Failed on chip setup: Ec(01)."));
    EXPECT_FALSE(a.called("enumerate"));

    Session b;
    b.cp.progress = true;
    fake.chip_name = false;
    b.run();
    EXPECT_EQ(b.rc, 1);
    EXPECT_THAT(b.out, HasSubstr("Pc: ( 65) Chip Setup Failed - no chip name\n"
                                 "Et:52: Fatal error: no XML chip information available, cannot continue.\n"));
}

TEST(SessionDriver, PartDataFailuresAreShownAndTheOperationRuns) {
    struct Case {
        const char* enumerate;
        const char* periph;
        const char* text;
    } cases[] = {
        {"Nc: enumeration of memory regions in XML informatoin failed", nullptr,
         "Nc: enumeration of memory regions in XML informatoin failed\n"},
        {nullptr, "Ec(05). DAP stride", "Ec(05). DAP stride\n"},
    };
    for (const Case& c : cases) {
        Session s;
        s.cp.progress = true;
        s.fr.operation = OP_REGIONS;
        fake.enumerate_error = c.enumerate;
        fake.periph_error = c.periph;
        fake.chip_name = false;
        s.run();
        EXPECT_EQ(s.rc, 0);
        EXPECT_THAT(s.out, HasSubstr(c.text));
        EXPECT_THAT(s.out, HasSubstr("Pc: ( 65) Chip Setup Complete\n"));
        EXPECT_FALSE(s.called("register"));
        EXPECT_TRUE(s.called("print_regions"));
    }
}

TEST(SessionDriver, PartMemoriesJoinTheRegionTableUnlessCleared) {
    Session s;
    fake.memories = {{"MFlash512", 0}};
    s.run();
    ASSERT_EQ(s.fr.regions->count, 1u);
    EXPECT_STREQ(s.fr.regions->entries[0].name, "MFlash512");

    Session c;
    flash_regions_clear(c.fr.regions);
    fake.memories = {{"MFlash512", 0}};
    c.run();
    EXPECT_EQ(c.fr.regions->count, 0u);
}

TEST(SessionDriver, ResetFailureAndHardReset) {
    Session s;
    s.fr.rst = true;
    fake.reset_error = "no reset";
    s.run();
    EXPECT_EQ(s.rc, 1);
    EXPECT_THAT(s.out, HasSubstr("Nt: error on reset - no reset\n"));

    Session h;
    h.sr.hard_reset = true;
    h.run();
    EXPECT_EQ(h.rc, 3);
    EXPECT_FALSE(h.called("connect"));
}

TEST(SessionDriver, RelayKindsAndTaggedTexts) {
    struct Case {
        const char* text;
        int kind;
        const char* out;
    } cases[] = {
        {"Nc: ready", 0, "Nc: ready\n"},
        {"Pc: ( 30) step\n", 1, "Pc: ( 30) step\n"},
        {"Ee: bad", 1, "Ee: bad\n"},
        {"plain", 1, "Nc: plain\n"},
        {"plain", 0, "Wc: plain\n"},
        {"plain", 7, ""},
        {"%s%n", 1, "Nc: %s%n\n"},
        {"%s%n", 0, "Wc: %s%n\n"},
        {"Wc: 100%s%n", 0, "Wc: 100%s%n\n"},
        {"Ex: %n%s", 2, "Ex: %n%s\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(relay(c.text, c.kind), c.out) << c.text;
}

TEST(SessionDriver, ScriptBlockIsFramed) {
    const std::string header = "Wc: ============= SCRIPT: boot =============";
    std::string footer = "Wc: ============= END SCRIPT ";
    footer.append(header.size() - footer.size(), '=');
    EXPECT_EQ(relay("boot*l1\n\nl2", 2), header + "\nWc: l1\nWc: l2\n" + footer + "\n");

    std::string unnamed = relay("only %s body\n", 2);
    EXPECT_THAT(unnamed, HasSubstr("SCRIPT:  ====="));
    EXPECT_THAT(unnamed, HasSubstr("\nWc: only %s body\n"));

    std::string name(3000, 'n');
    std::string big = relay((name + "*x").c_str(), 2);
    std::size_t first = big.find('\n');
    EXPECT_EQ(first + 1, 1023u);
    std::size_t last = big.rfind('\n', big.size() - 2);
    EXPECT_EQ(big.size() - last - 2, first);
}

TEST(SessionDriver, RunStateMarkersAndSwvState) {
    std::string all;
    CaptureStderr();
    for (int i = 0; i <= 6; i++) run_state_marker(i, true);
    all = GetCapturedStderr();
    EXPECT_EQ(all, "Xc:\nXl:\nXr:\nXs:\nXw:\nXe:\n");
    swv_client_state_t st{1, 1, 1};
    swv_state_clear(&st);
    EXPECT_EQ(st.enabled + st.started + st.overflow, 0);
}

TEST(SessionDriver, SenderLogsRepliesWhenTraced) {
    ASSERT_EQ(gdb_channel, nullptr);
    const uint32_t saved = startup_trace_mask;
    startup_trace_mask |= TRACE_GDB_TOLD;
    gdb_server.error_text = "E22 %s";
    CaptureStderr();
    EXPECT_TRUE(gdb_send_bytes("$OK#9a", 0));    // nothing to write
    EXPECT_FALSE(gdb_send_bytes("$OK#9a", 6));   // no connection to write to
    std::string out = GetCapturedStderr();
    EXPECT_EQ(out, "Na: GDB told '' (had error E22 %s)\nNa: GDB told '$OK#9a' (had error E22 %s)\n");
    gdb_server.error_text = nullptr;
    startup_trace_mask = saved;
    CaptureStderr();
    EXPECT_TRUE(gdb_send_bytes("x", 0));
    EXPECT_EQ(GetCapturedStderr(), "");
}

// A GDB client that connects to port and sends nothing.
int gdb_client_silent(uint16_t port) {
    for (int attempt = 0; attempt < 500; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// A GDB client that connects to port, sends one byte and then holds the connection open.
int gdb_client(uint16_t port) {
    const int fd = gdb_client_silent(port);
    if (fd >= 0) (void)!write(fd, "+", 1);
    return fd;
}

TEST(SessionDriver, ServerModeRestartsOnlyAfterGdbSessionWithSocket) {
    const uint16_t port = static_cast<uint16_t>(pellow_test::free_port());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    int first = -1;
    std::thread t([&] { first = gdb_client(port); });
    gdb_channel = new GdbChannel();
    gdb_channel->Open(where.c_str());
    t.join();
    ASSERT_FALSE(gdb_channel->failed);

    {
        Session s;  // --kill-server: one session only
        s.fr.operation = OP_GDB_SERVER;
        s.socket = where.c_str();
        s.cp.kill_server = true;
        s.run();
        EXPECT_EQ(s.rc, 0);
        EXPECT_FALSE(s.restart);
        EXPECT_TRUE(s.called("gdb_session"));
        EXPECT_EQ(s.out.find("Waiting for new GDB"), std::string::npos);
    }
    {
        Session s;  // connect-only over a socket never restarts
        s.fr.operation = OP_CONNECT;
        s.socket = where.c_str();
        s.run();
        EXPECT_EQ(s.rc, 0);
        EXPECT_FALSE(s.restart);
    }
    int second = -1;
    {
        Session s;
        s.fr.operation = OP_GDB_SERVER;
        s.socket = where.c_str();
        std::thread c([&] { second = gdb_client(port); });
        s.run();
        c.join();
        EXPECT_EQ(s.rc, 0);
        EXPECT_TRUE(s.restart);
        EXPECT_THAT(s.out, HasSubstr("Nc: (qorstub) Waiting for new GDB session to start...\n"));
        EXPECT_EQ(fake.terminates, 1);
    }
    // The next GDB's start-up packets were being answered while a new session would connect.
    gdb_early.Stop();
    if (first >= 0) close(first);
    if (second >= 0) close(second);
    delete gdb_channel;
    gdb_channel = nullptr;
}

TEST(SessionDriver, NewConnectionThatEndsBeforeItsFirstByteEndsTheProgram) {
    // After a session the next GDB connects and goes away without a byte: no new session is
    // started, the driver names the early end and fails.
    const uint16_t port = static_cast<uint16_t>(pellow_test::free_port());
    const std::string where = "127.0.0.1:" + std::to_string(port);
    int first = -1;
    std::thread t([&] { first = gdb_client(port); });
    gdb_channel = new GdbChannel();
    gdb_channel->Open(where.c_str());
    t.join();
    ASSERT_FALSE(gdb_channel->failed);
    {
        Session s;
        s.fr.operation = OP_GDB_SERVER;
        s.socket = where.c_str();
        std::thread c([&] {
            const int fd = gdb_client_silent(port);
            if (fd >= 0) close(fd);
        });
        s.run();
        c.join();
        EXPECT_EQ(s.rc, 1);
        EXPECT_FALSE(s.restart);
        EXPECT_THAT(s.out, HasSubstr("Nc: (qorstub) Waiting for new GDB session to start...\n"
                                     "Ec: (qorstub) exiting before 1st message: Pipe has been closed by GDB.\n"))
            << s.out;
    }
    gdb_early.Stop();
    if (first >= 0) close(first);
    delete gdb_channel;
    gdb_channel = nullptr;
}

}  // namespace

// The message writer: time stamps, routing between message port, log file and stream,
// a port whose peer has gone, and the elapsed-time arithmetic. The tests set the writer's
// state directly.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "stub_base/socket_lib.h"
#include "stub_base/stub_log.h"

namespace {

// A stream backed by a temporary file, read back as text.
struct TempStream {
    FILE* f = std::tmpfile();
    ~TempStream() { std::fclose(f); }
    // Flushing comes first so that buffered text reaches the file before the rewind. Reading to
    // the end leaves the position there, so a later write to the same stream appends and the next
    // call returns old and new text together.
    std::string Text() {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
};

struct WriterState : testing::Test {
    // Copied while the fixture is constructed, before SetUp changes anything, so TearDown can put
    // the whole struct back.
    stub_log_state_t saved = stub_log_state;
    void SetUp() override {
        stub_log_init();
        // Set after stub_log_init, so whatever that call leaves in these fields, each test starts
        // with no port, no log file and no trace bits.
        stub_log_state.msg_port_fd = -1;
        stub_log_state.log_file = nullptr;
        stub_log_state.trace_mask = 0;
    }
    // Copies fields only and closes nothing: tests close their own sockets, and a TempStream used
    // as log_file has already been closed when the test body ended.
    void TearDown() override { stub_log_state = saved; }
};

TEST_F(WriterState, StampsOnlyNotesWarningsAndErrorsOutsideAreaI) {
    stub_log_state.trace_mask = TRACE_STAMP;
    int64_t now = time_now_us(nullptr);
    stub_log_state.start_stamp = now - 12345000;  // 12.345 s ago
    // The stamped rows start with N, E or W, have the colon in third place and at least one
    // character after it: "Nc:\n" qualifies, the bare "Nc:" does not. "Ei:" is excluded by its
    // second letter, "N c:" by its colon coming one place late.
    struct {
        const char* line;
        bool stamped;
    } cases[] = {{"Nc: Connected\n", true}, {"Ea: bad\n", true},       {"Wx: warn\n", true},
                 {"Ei: internal\n", false}, {"Pc: (  0) x\n", false},  {"Nc:\n", true},
                 {"Nc:", false},            {"Lg: log\n", false},      {"N c: x\n", false}};
    for (const auto& c : cases) {
        TempStream s;
        stub_log(s.f, "%s", c.line);
        std::string out = s.Text();
        if (c.stamped) {
            EXPECT_EQ(out.substr(0, 3), std::string(c.line, 3)) << c.line;
            // The stamp is seconds since the start, five digits, a point and milliseconds; a
            // loaded machine may take a while between setting the start and writing the line.
            std::string stamp = out.substr(3, 9);
            // Fatal on failure, because the checks below index and parse the stamp.
            ASSERT_EQ(stamp.size(), 9u) << out;
            EXPECT_EQ(stamp[5], '.') << out;
            double secs = std::stod(stamp);
            EXPECT_GE(secs, 12.345) << out;
            EXPECT_LT(secs, 72.345) << out;
            // The stamp goes in after the three-character prefix and nothing is overwritten: "Nc:
            // Connected" becomes "Nc:00012.345 Connected", so the original text resumes at 3 + 9 =
            // 12.
            EXPECT_EQ(out.substr(12), std::string(c.line + 3)) << out;
        } else {
            EXPECT_EQ(out, c.line);
        }
    }
}

TEST_F(WriterState, StampAfter100000SecondsKeepsEveryDigitAndTheText) {
    stub_log_state.trace_mask = TRACE_STAMP;
    // Backdated by 100000.25 s, so the first decimal stays 2 if the line is written within 50 ms.
    stub_log_state.start_stamp = time_now_us(nullptr) - 100000LL * 1000000 - 250000;
    TempStream s;
    stub_log(s.f, "Nc: %s\n", "late");
    std::string out = s.Text();
    EXPECT_EQ(out.rfind("Nc:100000.2", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 6), " late\n");

    char stamp[32];
    // The argument is in milliseconds and the result is the text length. Five digits is a minimum
    // width for the seconds, not a limit, as the ten-digit case below shows.
    EXPECT_EQ(stub_log_format_stamp(stamp, sizeof stamp, 12345), 9);
    EXPECT_STREQ(stamp, "00012.345");
    stub_log_format_stamp(stamp, sizeof stamp, 1234567890123LL);
    EXPECT_STREQ(stamp, "1234567890.123");
}

TEST_F(WriterState, LongTextIsCutAt131070) {
    std::string big(200000, 'x');
    TempStream s;
    // The return value counts the bytes left after the cut, not the 200000 passed in.
    EXPECT_EQ(stub_log(s.f, "%s", big.c_str()), 131070);
    EXPECT_EQ(s.Text().size(), 131070u);
}

TEST_F(WriterState, LogFileAndStreamWithoutPort) {
    TempStream log, err;
    stub_log_state.log_file = log.f;
    stub_log(err.f, "Nc: one\n");
    EXPECT_EQ(log.Text(), "Nc: one\n");
    EXPECT_EQ(err.Text(), "Nc: one\n");
    // The log file is the stream itself: the line lands there twice.
    stub_log(log.f, "Nc: two\n");
    EXPECT_EQ(log.Text(), "Nc: one\nNc: two\nNc: two\n");
}

TEST_F(WriterState, PortTakesTheLineInsteadOfTheStream) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TempStream log, err;
    stub_log_state.msg_port_fd = sv[0];
    stub_log_state.log_file = log.f;
    EXPECT_EQ(stub_log(err.f, "Nc: to port\n"), 12);
    char buf[64] = {};
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "Nc: to port\n");
    EXPECT_EQ(log.Text(), "Nc: to port\n");
    EXPECT_EQ(err.Text(), "");
    close(sv[0]);
    close(sv[1]);
}

TEST_F(WriterState, ClosedPortIsReportedOnTheStreamWithoutSigpipe) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // The default SIGPIPE disposition would end the test process.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    // Set explicitly because an inherited "ignore" would hide a raised signal and let the test
    // pass anyway.
    sigaction(SIGPIPE, &dfl, &old);
    TempStream err;
    stub_log_state.msg_port_fd = sv[0];
    EXPECT_EQ(stub_log(err.f, "Ns: lost\n"), -1);
    // "Ns: lost\n" is 9 bytes and none were taken, hence 0/9. Only the prefix is compared; the
    // reason after the dash is left open.
    EXPECT_EQ(err.Text().rfind("Nc: GDB pipe took only 0/9 bytes - ", 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find("Ns: lost"), std::string::npos);
    sigaction(SIGPIPE, &old, nullptr);
    close(sv[0]);
}

TEST(ElapsedTime, MillisecondsAndRemainder) {
    int64_t ticks = 0;
    EXPECT_EQ(ticks_per_second(&ticks), 1000000);
    EXPECT_EQ(ticks, 1000000);
    int64_t start = 5000000, end = 5001500, rem = -1;
    // 1500 ticks at 1000000 per second are 1.5 ms. The remainder is scaled by the tick rate: 1500
    // * 1000 = 1 * 1000000 + 500000.
    EXPECT_EQ(elapsed_ms(&ticks, &start, &end, &rem), 1);
    EXPECT_EQ(rem, 500000);
}

TEST(TraceMask, TextsReadInBaseZero) {
    // Base zero lets the prefix choose the radix: 0x is hexadecimal, a leading 0 octal, so "010"
    // gives 8. Empty and null texts both give 0.
    EXPECT_EQ(trace_mask_from_text("0x40000000"), 0x40000000u);
    EXPECT_EQ(trace_mask_from_text("1073741824"), 0x40000000u);
    EXPECT_EQ(trace_mask_from_text("010"), 8u);
    EXPECT_EQ(trace_mask_from_text(""), 0u);
    EXPECT_EQ(trace_mask_from_text(nullptr), 0u);
}

TEST(MessagePort, RefusedConnectLeavesNothingBehind) {
    // This test does not use the fixture, so it saves and restores the writer's state itself.
    stub_log_state_t saved = stub_log_state;
    print_fn_t hook = msg_hook;
    int refs = socket_library_refs();
    char err[128];
    // Port 1 on the loopback: nothing listens there.
    EXPECT_FALSE(msg_port_open("localhost", 1, err, sizeof err));
    // 111 is ECONNREFUSED on Linux.
    EXPECT_STREQ(err, "connect failed - rc 111");
    EXPECT_EQ(stub_log_state.msg_port_fd, -1);
    EXPECT_EQ(msg_hook, hook);
    EXPECT_EQ(socket_library_refs(), refs);
    // Ports end at 65535, so 70000 is rejected with its own message, and the library reference
    // count must again be unchanged.
    EXPECT_FALSE(msg_port_open("localhost", 70000, err, sizeof err));
    EXPECT_STREQ(err, "invalid port number - 70000");
    EXPECT_EQ(socket_library_refs(), refs);
    // The .invalid top-level domain is reserved, so the name cannot belong to a real host.
    EXPECT_FALSE(msg_port_open("no.such.host.invalid", 1, err, sizeof err));
    EXPECT_STREQ(err, "no such host - no.such.host.invalid");
    stub_log_state = saved;
}

}  // namespace

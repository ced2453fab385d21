// Signal handling around GDB sessions: while installed, SIGINT, SIGTERM and SIGPIPE are
// only recorded; afterwards the dispositions from before are back.
#include <gtest/gtest.h>

#include <csignal>

#include "gdb_stub_exe/stub_signals.h"

namespace {

void (*disposition(int sig))(int) {
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

TEST(StubSignals, RecordedWhileInstalledAndRestoredAfter) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_IGN);
    gdb_signals_install();
    pipe_signal_install();
    gdb_stop_signal = 0;
    pipe_signal_seen = 0;
    raise(SIGINT);
    EXPECT_EQ(gdb_stop_signal, SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(gdb_stop_signal, SIGTERM);
    raise(SIGPIPE);
    EXPECT_EQ(pipe_signal_seen, 1);
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_RESTART), SA_SIGINFO);
    pipe_signal_restore();
    gdb_signals_restore();
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGTERM), SIG_IGN);
    signal(SIGTERM, SIG_DFL);
}

}  // namespace

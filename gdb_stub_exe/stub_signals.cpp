// The signal handlers installed while a GDB session is wanted (see stub_signals.h).
#include "gdb_stub_exe/stub_signals.h"

#include <cerrno>
#include <cstring>

#include "stub_base/stub_log.h"

// Each install function points a signal at a handler that only stores into one of these two flags,
// an assignment the language allows inside a handler. The flags stay set until other code clears
// them. A restore acts only on signals whose install succeeded, as the saved flags record. Pair
// each install with a restore: a second install would save this file's own handler as the previous
// one.
volatile sig_atomic_t gdb_stop_signal = 0;
volatile sig_atomic_t pipe_signal_seen = 0;

static struct sigaction old_term, old_int, old_pipe;
static bool term_saved = false, int_saved = false, pipe_saved = false;

static void on_stop_signal(int sig, siginfo_t*, void*) { gdb_stop_signal = sig; }
static void on_pipe_signal(int, siginfo_t*, void*) { pipe_signal_seen = 1; }

bool signal_handler_install(int sig, void (*handler)(int, siginfo_t*, void*),
                            struct sigaction* old) {
    struct sigaction sa;
    // Zeroing gives the fields not set below a defined value.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, old) != 0) {
        // The error number is taken before printing, which could change it.
        int e = last_errno();
        msg_print(stderr, "Ec: Unable to setup signal handling for signal %d - %s (rc %d)\n", sig,
                  std::strerror(e), e);
        return false;
    }
    return true;
}

void gdb_signals_install() {
    term_saved = signal_handler_install(SIGTERM, on_stop_signal, &old_term);
    int_saved = signal_handler_install(SIGINT, on_stop_signal, &old_int);
}

void gdb_signals_restore() {
    if (term_saved) sigaction(SIGTERM, &old_term, nullptr);
    if (int_saved) sigaction(SIGINT, &old_int, nullptr);
    term_saved = int_saved = false;
}

void pipe_signal_install() { pipe_saved = signal_handler_install(SIGPIPE, on_pipe_signal, &old_pipe); }

void pipe_signal_restore() {
    if (pipe_saved) sigaction(SIGPIPE, &old_pipe, nullptr);
    pipe_saved = false;
}

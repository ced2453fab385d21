// Signal handling around GDB sessions: SIGTERM/SIGINT and SIGPIPE only record that they
// arrived, so the process is not ended by them while a GDB session is wanted; the previous
// dispositions are kept and put back afterwards.
#pragma once
#include <csignal>

extern volatile sig_atomic_t gdb_stop_signal;  // last SIGTERM/SIGINT seen, 0 = none
extern volatile sig_atomic_t pipe_signal_seen; // a SIGPIPE arrived

// Installs handler for sig (SA_SIGINFO only: interrupted calls are not restarted),
// saving the previous disposition in *old. Prints the "Ec: Unable to setup signal
// handling" line and returns false when sigaction fails.
bool signal_handler_install(int sig, void (*handler)(int, siginfo_t*, void*),
                            struct sigaction* old);
void gdb_signals_install();
void gdb_signals_restore();
void pipe_signal_install();
void pipe_signal_restore();

// mox_sandbox.h - the sandbox interpreter state the Mox fuzz targets run scripts on: the
// built-ins without the commands that reach files, sockets or the process (source, exit,
// io.filetostring, the io commands that open files and sockets, standard input), a sleep
// hook that does not sleep, and a 50 ms timer that raises SIGINT. The interpreter records
// the signal and, at its next safe point, runs `exception.signal`, which here abandons the
// input, so every run ends.
#pragma once

#include "mox/mox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace mox_sandbox {

inline timer_t g_timer;

inline mox_value_t *stop_run(mox_value_t *, mox_state_t *st)
{
    while (st->reader.input) {
        mox_source_t *s = st->reader.input;
        st->reader.input = s->next;
        s->next = nullptr;
        mox_source_free(&s);
    }
    mox_dir_t *d = mox_dir_new();
    mox_dir_set(d, "name", mox_string_new("signal", 6));
    mox_throw(st, mox_dir_value(d));
    return mox_false();
}

inline void no_sleep(int) {}

// Once per process: the type records, the interrupt timer, standard output discarded.
inline void init()
{
    static bool done = [] {
        mox_types_init();
        sigevent sev{};
        sev.sigev_notify = SIGEV_SIGNAL;
        sev.sigev_signo = SIGINT;
        timer_create(CLOCK_MONOTONIC, &sev, &g_timer);
        signal(SIGINT, SIG_IGN);
        if (!freopen("/dev/null", "w", stdout))
            abort();
        return true;
    }();
    (void)done;
}

inline mox_state_t *new_state()
{
    init();
    mox_dir_t *root = mox_dir_new();
    mox_state_t *st = mox_state_new(root);
    // The interpreter keeps the argument vector for the life of the state.
    static const char *argv[] = {"fuzz", nullptr};
    mox_builtins_register(st, 1, argv);
    st->sleep_hook = no_sleep;
    // Modules are files found on the path: not in the sandbox either.
    if (auto *parse = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "parse")))
        mox_dir_set(parse, "rdmod", &mox_null);
    mox_dir_set(root, "source", &mox_null);
    mox_dir_set(root, "exit", &mox_null);
    mox_dir_t *io = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "io"));
    if (io) {
        // Nothing that opens files or sockets (a listen would wait for a peer), and
        // standard input is an empty text.
        for (const char *name : {"filetostring", "file", "binfile", "pathfile", "pathbinfile", "listen", "connect"})
            mox_dir_set(io, name, &mox_null);
        mox_dir_set(io, "in", mox_stream_new_text("stdin", "", 0));
    }
    mox_dir_t *exc = reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "exception"));
    mox_add_fn(exc, "signal", "<signo> - end the run", stop_run, 1);
    return st;
}

// Runs a script on the state as the interpreter's command loop does, for at most 50 ms,
// then collects everything.
inline void run(mox_state_t *st, const char *text, size_t len)
{
    itimerspec its{};
    its.it_value.tv_nsec = 50 * 1000 * 1000;
    timer_settime(g_timer, 0, &its, nullptr);
    mox_source_t *src = mox_source_text_copy("fuzz", text, len);
    mox_run_loop(st, src, nullptr, nullptr, true, true);
    itimerspec off{};
    timer_settime(g_timer, 0, &off, nullptr);
    mox_gc(nullptr);
}

}  // namespace mox_sandbox

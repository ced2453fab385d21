// pltool's frame around the interpreter: start-up (state, echo, built-ins, clock, signal
// handling, root additions, command directories, prologs, option handlers, init file),
// exactly one piece of work, and the clean-up that takes every directory down again in
// reverse order and yields the exit status.
#pragma once

#include "mox/mox.h"
#include "pltool_exe/options.h"

// Start codes: what still runs after start-up. Never an exit status by itself.
enum pltool_start_code {
    PLTOOL_START_OK = 0,
    PLTOOL_START_NO_JSON = 3,
    PLTOOL_START_PROLOG_FILE = 4,
    PLTOOL_START_PROLOG_TEXT = 5,
    PLTOOL_START_OPTIONS = 6,
};

// One command directory of pltool: registered at start-up in table order and cleaned up
// in the clean-up order. A module whose clean-up yields the exit code sets `exit_code`.
struct pltool_module_t {
    const char* name;
    void (*register_fn)(mox_state_t* state, const pltool_options_t* opts);
    int (*cleanup_fn)(mox_state_t* state);
    bool exit_code;
};

// The modules in registration order, and the clean-up order as indexes into that table.
const pltool_module_t* pltool_modules(int* count);
const int* pltool_cleanup_order(int* count);

// Runs the clean-up of every module in the clean-up order; the result is the exit code
// of the module that yields one (0 when none does).
int pltool_modules_cleanup(mox_state_t* state, const pltool_module_t* modules, const int* order, int count);

// Runs one prolog: the file named by the environment (on the search path, an absolute
// name directly) or else the built-in text. 0, or 4 (file failed) or 5 (text failed).
int run_prolog(mox_state_t* state, const char* name, const char* env_file, const char* text, unsigned long len,
               const char* path_list);

// Runs the three prologs in order; the first non-zero result stops the chain.
struct pltool_prolog_t {
    const char* name;
    const char* env_var;
    const char* text;
    unsigned long len;
};
int run_prolog_chain(mox_state_t* state, const pltool_prolog_t* prologs, int count, const char* path_list);

// The exit status from the clean-up's code and the start code: a failed start never
// exits 0, and codes that do not fit an exit status (negative, above 255) give 255.
int pltool_exit_status(int cleanup_code, int start_code);

// The whole program after the option scan. `new_state` makes the interpreter state.
int pltool_run(const pltool_options_t* opts, mox_state_t* (*new_state)(mox_dir_t* root));

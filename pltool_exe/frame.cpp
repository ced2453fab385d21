// pltool's start-up, work and clean-up around one Mox interpreter. Everything the tool does
// for the user happens inside the interpreter; this file only builds it, feeds it the
// prologs, the init file and then one piece of work, and takes it down again.
#include "pltool_exe/frame.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox/host_clock.h"
#include "pltool_exe/analog_dir.h"
#include "pltool_exe/braltswo_dir.h"
#include "pltool_exe/bus_dir.h"
#include "pltool_exe/hid_dir.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/rom_dir.h"
#include "pltool_exe/stream_dir.h"

extern const char pltool_prolog[];
extern const unsigned long pltool_prolog_size;
extern const char pltool_traceprolog[];
extern const unsigned long pltool_traceprolog_size;
extern const char pltool_cliprolog[];
extern const unsigned long pltool_cliprolog_size;

namespace {

const char CODEID[] = "pltool";

// The stream module records its failures in `pl`'s error directory, which it makes first.
void register_stream(mox_state_t* state, const pltool_options_t* opts)
{
    stream_dir_register(state, "stream", "pl", opts->quiet, opts->verbose);
}

void register_pl(mox_state_t* state, const pltool_options_t* opts) { pl_dir_register(state, "pl", opts->commandline); }

int cleanup_pl(mox_state_t* state)
{
    pl_dir_cleanup(state);
    return 0;
}

void register_bus(mox_state_t* state, const pltool_options_t*) { bus_dir_register(state, "bus"); }
void register_rom(mox_state_t* state, const pltool_options_t*) { rom_dir_register(state, "rom"); }
void register_hid(mox_state_t* state, const pltool_options_t*) { hid_dir_register(state, "hid"); }

int cleanup_hid(mox_state_t* state)
{
    hid_dir_cleanup(state);
    return 0;
}

void register_braltswo(mox_state_t* state, const pltool_options_t*) { braltswo_dir_register(state, "braltswo"); }
void register_analog(mox_state_t* state, const pltool_options_t*) { analog_dir_register(state, "analog"); }

// Registration order. Modules whose code is not part of the program yet keep their place
// with no functions, so that the order stays the documented one as they arrive.
const pltool_module_t MODULES[] = {
    {"stream", register_stream, stream_dir_cleanup, true},
    {"pl", register_pl, cleanup_pl, false},
    {"bus", register_bus, bus_dir_cleanup, false},
    {"rom", register_rom, rom_dir_cleanup, false},
    {"hid", register_hid, cleanup_hid, false},
    {"braltswo", register_braltswo, braltswo_dir_cleanup, false},
    {"analog", register_analog, analog_dir_cleanup, false},
};
constexpr int MODULE_COUNT = sizeof MODULES / sizeof MODULES[0];

// hid, analog, braltswo, rom, bus, pl, then stream, whose clean-up yields the exit code.
const int CLEANUP_ORDER[MODULE_COUNT] = {4, 6, 5, 3, 2, 1, 0};

void on_sigpipe(int, siginfo_t*, void*) {}

// A run fails only when the interpreter reports failure (the loop gives no value): counted
// errors of single lines leave the rest of the source to run.
bool run_ok(mox_state_t* state, mox_source_t* source)
{
    return mox_run_source(state, source, nullptr, nullptr, true, false, nullptr, nullptr) != nullptr;
}

// Without a source, errno says why (ENOENT: not there).
mox_source_t* open_on_path(const char* path_list, const char* name)
{
    errno = ENOENT;
    return name[0] == '/' ? mox_source_open(name) : mox_source_file(path_list, name);
}

// A search path for the interpreter: null when there is none.
const char* path_or_null(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

int optparse_result_cb(mox_state_t*, const char*, mox_value_t* value, void* data)
{
    if (value == mox_false_value)
        *static_cast<bool*>(data) = true;
    return 1;
}

}  // namespace

const pltool_module_t* pltool_modules(int* count)
{
    *count = MODULE_COUNT;
    return MODULES;
}

const int* pltool_cleanup_order(int* count)
{
    *count = MODULE_COUNT;
    return CLEANUP_ORDER;
}

int pltool_modules_cleanup(mox_state_t* state, const pltool_module_t* modules, const int* order, int count)
{
    int code = 0;
    for (int i = 0; i < count; ++i) {
        const pltool_module_t& m = modules[order[i]];
        if (!m.cleanup_fn)
            continue;
        int rc = m.cleanup_fn(state);
        if (m.exit_code)
            code = rc;
    }
    return code;
}

int run_prolog(mox_state_t* state, const char* name, const char* env_file, const char* text, unsigned long len,
               const char* path_list)
{
    if (env_file && env_file[0]) {
        mox_source_t* source = open_on_path(path_list, env_file);
        if (!source) {
            // Not there: reported and skipped. There but not to be read (a folder, no
            // permission): the prolog failed, which stops the chain.
            if (errno == ENOENT) {
                std::printf("%s: can't find file '%s' for %s on path\n", CODEID, env_file, name);
                std::fflush(stdout);
                return 0;
            }
            std::printf("%s: can't open file '%s' for %s: %s\n", CODEID, env_file, name, std::strerror(errno));
            std::fflush(stdout);
            std::fprintf(stderr, "%s: attempted execution of file \"%s\" for %s failed\n", CODEID, env_file, name);
            return PLTOOL_START_PROLOG_FILE;
        }
        if (!run_ok(state, source)) {
            std::fprintf(stderr, "%s: attempted execution of file \"%s\" for %s failed\n", CODEID, env_file, name);
            return PLTOOL_START_PROLOG_FILE;
        }
        return 0;
    }
    mox_source_t* source = mox_source_text(name, text, len);
    if (!source) {
        std::printf("%s: couldn't open text prolog\n", CODEID);
        std::fflush(stdout);
        return 0;
    }
    if (!run_ok(state, source)) {
        std::fprintf(stderr, "%s: attempted execution of text prolog '%s' failed\n", CODEID, name);
        return PLTOOL_START_PROLOG_TEXT;
    }
    return 0;
}

int run_prolog_chain(mox_state_t* state, const pltool_prolog_t* prologs, int count, const char* path_list)
{
    for (int i = 0; i < count; ++i) {
        int rc = run_prolog(state, prologs[i].name, std::getenv(prologs[i].env_var), prologs[i].text, prologs[i].len,
                            path_list);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int pltool_exit_status(int cleanup_code, int start_code)
{
    if (cleanup_code == 0)
        return start_code != 0 ? 1 : 0;
    if (cleanup_code < 0 || cleanup_code > 255)
        return 255;
    return cleanup_code;
}

int pltool_run(const pltool_options_t* opts, mox_state_t* (*new_state)(mox_dir_t* root))
{
    // 1. The interpreter.
    mox_types_init();
    mox_set_codeid(CODEID);
    mox_dir_t* root = mox_dir_new();
    mox_state_t* state = root ? new_state(root) : nullptr;
    if (!state) {
        mox_free_all();
        return 2;
    }
    bool quiet = opts->quiet;
    int start_code = PLTOOL_START_OK;

    // 2. Echo of every command line read, the prologs' included.
    mox_set_echo(state, opts->echo ? stdout : nullptr, "> %s\n");

    // 3. Built-ins, with the words left after the options (element 0 the program path).
    std::vector<const char*> words(opts->remaining, opts->remaining + opts->remaining_count);
    words.push_back(nullptr);
    mox_builtins_register(state, opts->remaining_count, words.data());

    // 4-5 and the first part of 7: build time, clock, `run_ms`, `time`, `buildtime`.
    mox_dir_t* env_root = mox_state_root(state);
    host_clock_register(env_root, PLTOOL_BUILD_TEXT);

    // 6. SIGPIPE must not end the program when a peer goes away.
    struct sigaction pipe_action {}, old_pipe_action {};
    pipe_action.sa_sigaction = on_sigpipe;
    pipe_action.sa_flags = SA_SIGINFO;
    sigemptyset(&pipe_action.sa_mask);
    bool pipe_saved = sigaction(SIGPIPE, &pipe_action, &old_pipe_action) == 0;
    if (!pipe_saved) {
        int err = errno;
        std::fprintf(stderr, "Unable to setup signal handling for signal %d - %s (rc %d)\n", SIGPIPE,
                     std::strerror(err), err);
    }

    // 7. The command directories.
    for (const pltool_module_t& m : MODULES)
        if (m.register_fn)
            m.register_fn(state, opts);

    // 8. JSON.
    mox_dir_t* json = mox_dir_new();
    if (!json || !mox_json_register(state, json) || !mox_add_dir(env_root, "json", json)) {
        std::fprintf(stderr, "%s: failed to load SJON commands\n", CODEID);
        start_code = PLTOOL_START_NO_JSON;
    }

    // The prolog files are looked for on PLTOOL_PATH as the program found it.
    const char* path_env = std::getenv("PLTOOL_PATH");
    const std::string prolog_path = path_env && path_env[0] ? path_env : "";
    const char** args = words.data() + 1;
    int arg_count = opts->remaining_count - 1;

    // 9. The prologs.
    if (start_code == PLTOOL_START_OK && opts->run_prologs) {
        const pltool_prolog_t prologs[] = {
            {"prolog", "PLTOOL_PROLOG", pltool_prolog, pltool_prolog_size},
            {"traceprolog", "PLTOOL_TRACE_PROLOG", pltool_traceprolog, pltool_traceprolog_size},
            {"cliprolog", "PLTOOL_CLI_PROLOG", pltool_cliprolog, pltool_cliprolog_size},
        };
        start_code = run_prolog_chain(state, prologs, 3, path_or_null(prolog_path));

        // 10. The leading option words, run against the prologs' `optparse`.
        if (start_code == PLTOOL_START_OK && arg_count > 0) {
            mox_value_t* optparse = mox_dir_get(mox_state_env(state), "optparse");
            mox_dir_t* options = nullptr;
            if (optparse && optparse != &mox_null && mox_env_of(optparse, &options) && options) {
                bool handler_failed = false;
                bool ok = mox_run_options(state, CODEID, path_or_null(prolog_path), &args, &arg_count, options,
                                          optparse_result_cb, &handler_failed);
                if (!ok || handler_failed)
                    start_code = PLTOOL_START_OPTIONS;
            }
        }
    }

    // 11. The init file.
    if (start_code == PLTOOL_START_OK) {
        FILE* rc_file = nullptr;
        mox_source_t* rc = mox_rc_source(state, CODEID, &rc_file);
        if (rc && !run_ok(state, rc))
            std::fprintf(stderr, "%s: attempted execution of init file for \"%s\" failed\n", CODEID, CODEID);
    }

    // The work: a command file, the remaining words, `main` or the console. Scripts are
    // looked for on PLTOOL_PATH as the prologs and the init file left it (the built-in
    // prolog puts ".", the tool's ToolScripts folder and ~/.pltool in front).
    path_env = std::getenv("PLTOOL_PATH");
    const std::string work_path = path_env && path_env[0] ? path_env : "";
    const char* path_list = path_or_null(work_path);
    bool refused = false, script_missing = false;
    if (opts->command_file) {
        mox_source_t* source = open_on_path(path_list, opts->command_file);
        if (!source) {
            script_missing = true;
            if (errno != ENOENT)
                std::printf("%s: can't open '%s': %s\n", CODEID, opts->command_file, std::strerror(errno));
            else
                std::printf("%s: can't find '%s' on path\n", CODEID, opts->command_file);
        } else if (!run_ok(state, source)) {
            std::fprintf(stderr, "%s: attempted execution of file \"%s\" failed\n", CODEID, opts->command_file);
        }
    } else {
        bool console = arg_count <= 0;
        if (arg_count > 0) {
            if (!mox_run_args(state, CODEID, path_list, args, arg_count, &console)) {
                refused = true;
                console = false;
            }
        } else if (!quiet) {
            pltool_print_version(stdout);
        }
        if (start_code != PLTOOL_START_OK || refused) {
            quiet = true;
        } else {
            if (arg_count <= 0 && opts->run_prologs) {
                mox_value_t* main_fn = mox_dir_get(mox_state_env(state), "main");
                if (main_fn && main_fn != &mox_null) {
                    mox_value_t* r = mox_execute(main_fn, state);
                    if (r == mox_false_value)
                        console = false;
                }
            }
            if (console) {
                std::fflush(stdout);
                mox_console(state, opts->initial_commands, nullptr);
            } else {
                quiet = true;
            }
        }
    }
    std::fflush(stdout);
    if (refused)
        pltool_usage(stderr, nullptr);

    // Clean-up.
    mox_json_end(state);
    mox_json_end(state);
    int code = pltool_modules_cleanup(state, MODULES, CLEANUP_ORDER, MODULE_COUNT);
    if (pipe_saved)
        sigaction(SIGPIPE, &old_pipe_action, nullptr);
    if (!quiet)
        std::printf("%s: finished\n", CODEID);
    std::fflush(stdout);
    // Input left unread after a command past the length limit (a script or the console's
    // standard input without line ends) is a failed run too.
    const bool input_cut = state->cut_sources > 0;
    mox_finish();
    mox_free_all();
    if (refused)
        return 1;
    // A command file that could not be opened is a failed run whatever the clean-up says.
    int status = pltool_exit_status(code, start_code);
    return status == 0 && (script_missing || input_cut) ? 1 : status;
}

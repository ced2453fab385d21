// dbgtool's script session: after the session driver has connected the probe and the chip,
// an interpreter with the debug server's commands runs the prolog, the user's RC file and
// then a command line or the console. The exit code is what `cm.atend` returns, so a
// script decides the program's result itself; failures of the prolog, the RC file or the
// command line are reported but leave the exit code alone, apart from a script file that
// can't be opened, which makes a zero result 1.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbgtool_script/cm_dir.h"
#include "dbgtool_script/memap_dir.h"
#include "dbgtool_script/root_builtins.h"
#include "dbgtool_script/script_session.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/session_script.h"
#include "mox/mox.h"

extern const char dbgtool_prolog[];
extern const unsigned long dbgtool_prolog_size;

namespace {

const char CODEID[] = "dbgtool";
// The version of the script commands shown in the console banner.
const char SCRIPT_VERSION[] = "1.1";

// The prolog named by DBGTOOL_PROLOG, or the built-in text; false when its run failed.
bool run_prolog(mox_state_t* state, const char* path_list) {
    const char* file = std::getenv("DBGTOOL_PROLOG");
    if (file != nullptr && file[0] != '\0') {
        errno = 0;
        mox_source_t* source = file[0] == '/' ? mox_source_open(file) : mox_source_file(path_list, file);
        if (source == nullptr) {
            // "Not found" only when it is not there; otherwise the system's reason.
            if (errno != 0 && errno != ENOENT)
                std::printf("%s: can't open prolog '%s': %s\n", CODEID, file, std::strerror(errno));
            else
                std::printf("%s: can't find prolog '%s' on path\n", CODEID, file);
            return true;
        }
        if (mox_run_source(state, source, nullptr, nullptr, true, false, nullptr, nullptr) == nullptr) {
            std::fprintf(stderr, "%s: attempted execution of prolog file \"%s\" failed\n", CODEID, file);
            return false;
        }
        return true;
    }
    mox_source_t* source = mox_source_text("prolog", dbgtool_prolog, dbgtool_prolog_size);
    if (source == nullptr) {
        std::printf("%s: couldn't open text prolog\n", CODEID);
        return true;
    }
    if (mox_run_source(state, source, nullptr, nullptr, true, false, nullptr, nullptr) == nullptr) {
        std::fprintf(stderr, "%s: attempted execution of text prolog failed\n", CODEID);
        return false;
    }
    return true;
}

// DBGTOOL_PATH as it stands now, "." when unset or empty.
std::string search_path() {
    const char* path = std::getenv("DBGTOOL_PATH");
    return path != nullptr && path[0] != '\0' ? path : ".";
}

// The RC file (when there is one), then the command-line words or the console.
void run_user_code(mox_state_t* state, int word_count, const char** words) {
    FILE* rc_file = nullptr;
    mox_source_t* rc = mox_rc_source(state, CODEID, &rc_file);
    if (rc != nullptr && mox_run_source(state, rc, nullptr, nullptr, true, false, nullptr, nullptr) == nullptr)
        std::fprintf(stderr, "%s: attempted execution of init file for \"%s\" failed\n", CODEID, CODEID);

    mox_set_echo(state, nullptr, "> %s\n");

    bool console = word_count <= 0;
    if (word_count > 0) {
        // Scripts are looked for on the path as the prolog and the RC file left it (the
        // built-in prolog puts ".", ToolScripts and ~/.dbgtool in front). The console flag
        // mox_run_args leaves is honoured also when the run failed.
        const std::string path_list = search_path();
        mox_run_args(state, CODEID, path_list.c_str(), words, word_count, &console);
    }
    if (console) {
        int major = 0, minor = 0, patch = 0;
        mox_version(&major, &minor, &patch);
        std::printf("%s: v%s:%d.%d%s\n", CODEID, SCRIPT_VERSION, major, minor, " (debug)");
        std::fflush(stdout);
        mox_console(state, nullptr, nullptr);
    }
}

}  // namespace

int run_script_session(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb, int word_count,
                       const char** words) {
    // Set-up.
    mox_types_init();
    mox_set_codeid(CODEID);
    mox_dir_t* root = mox_dir_new();
    mox_state_t* state = root != nullptr ? mox_state_new(root) : nullptr;
    int result = 2;
    if (state != nullptr) {
        // The interpreter's argument vector ends with a null word.
        int count = word_count > 0 ? word_count : 0;
        std::vector<const char*> argv(words != nullptr ? words : nullptr,
                                      words != nullptr ? words + count : nullptr);
        argv.push_back(nullptr);
        mox_builtins_register(state, count, argv.data());
        register_root_builtins(root);
        register_octet_builtins(root);
        register_memap_dir(state);
        register_cm_dir(state, chip, cp, gr);
        cm_set_gdb_server(gdb);

        // A Ctrl-C the interpreter recorded (on the console) ends a flash operation of the
        // line at its next driver step; the line then ends as at any Ctrl-C.
        flash_interrupt_requested = mox_signal_pending;

        // The prolog file is looked for on the path as the session found it.
        if (run_prolog(state, search_path().c_str())) run_user_code(state, count, argv.data());
        flash_interrupt_requested = nullptr;

        // End: `cm.atend` decides the exit code, except that a script named on the command
        // line that could not be opened never ends in success.
        result = cm_atend_run(state, &chip);
        if (result == 0 && state->missing_scripts > 0) result = 1;
        std::printf("%s: finished\n", CODEID);
        std::fflush(stdout);
    }
    mox_finish();
    mox_free_all();
    cm_dir_forget();
    return result;
}

namespace {
// Linked into dbgtool only: the session driver runs this session once the chip is connected.
const bool kRegistered = (session_script_register(run_script_session), true);
}  // namespace

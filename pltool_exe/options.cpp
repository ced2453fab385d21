// The option scan, usage text and version banner of pltool. The scan runs before anything
// else and touches only the option record, so it can be exercised on its own.
#include "pltool_exe/options.h"

#include <cstring>
#include <initializer_list>

#include "mox/mox.h"

const char PLTOOL_BUILD_TEXT[] = __DATE__ " " __TIME__;

namespace {

const char PROGRAM[] = "pltool";
const char TOOL_VERSION[] = "3.1";
constexpr int BANNER_MAJOR = 11;
constexpr int BANNER_MINOR = 10;
constexpr int BANNER_BUILD = 731;

bool is_any(const char* word, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (std::strcmp(word, n) == 0)
            return true;
    return false;
}

}  // namespace

void pltool_options_scan(int argc, const char* const* argv, pltool_options_t* opts)
{
    opts->remaining[0] = argc > 0 && argv[0] ? argv[0] : PROGRAM;
    opts->remaining_count = 1;
    bool option_mode = true;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (!word)
            break;
        if (option_mode) {
            if (is_any(word, {"-h", "--help"})) {
                opts->help = true;
                continue;
            }
            if (is_any(word, {"--version"})) {
                opts->version = true;
                continue;
            }
            if (is_any(word, {"-q", "--quiet"})) {
                opts->quiet = true;
                continue;
            }
            if (is_any(word, {"-v", "--verbose"})) {
                opts->verbose = true;
                continue;
            }
            // The last of -e and -ne wins.
            if (is_any(word, {"-e", "--echo"})) {
                opts->echo = true;
                continue;
            }
            if (is_any(word, {"-ne", "--ne", "--noecho"})) {
                opts->echo = false;
                continue;
            }
            if (is_any(word, {"-np", "--np", "--noprolog"})) {
                opts->run_prologs = false;
                continue;
            }
            if (is_any(word, {"-c", "--commandline"})) {
                opts->commandline = true;
                continue;
            }
            if (is_any(word, {"-f", "--file", "--cmd"})) {
                bool file = word[2] != 'c';
                if (i + 1 < argc && argv[i + 1]) {
                    ++i;
                    (file ? opts->command_file : opts->initial_commands) = argv[i];
                } else {
                    opts->error = "ran out of arguments";
                }
                continue;
            }
            option_mode = false;
            if (std::strcmp(word, "--") == 0)
                continue;
        }
        if (opts->remaining_count < PLTOOL_MAX_REMAINING)
            opts->remaining[opts->remaining_count++] = word;
        else
            opts->error = "too many options";
    }
}

void pltool_usage(FILE* out, const char* reason)
{
    if (reason)
        std::fprintf(out, "error: %s\n", reason);
    std::fputs("Usage:\n"
               "  pltool [-e|-ne] [--np] [--cmd <cmds>] [-c|--commandline]\n"
               "          [[--] <SWOopt>... [[--] <cmd> [, <cmd>]]]\n"
               "       -c | --commandline - emulate pellowserver command line mode\n"
               "       -f <cmdfile>             - read commands from file instead of the console\n"
               "       --cmd \"cmd;...\"    - execute initial commands\n"
               "       -[n]e | --[no]echo - [don't] echo executed commands\n"
               "       --np | --noprolog   - don't execute the in-built prolog\n"
               "       -q | --quiet             - don't report unnecessary info\n"
               "       -v | --verbose     - explain progress during operations\n"
               "       <SWOopt>...             - SWO trace options, see pltool --swohelp\n",
               out);
}

void pltool_print_version(FILE* out)
{
    int major = 0, minor = 0, patch = 0;
    mox_version(&major, &minor, &patch);
    std::fprintf(out, "%s: v%s:%d.%d (%s v%d.%d build %d)%s\n", PROGRAM, TOOL_VERSION, major, minor,
                 PLTOOL_BUILD_TEXT, BANNER_MAJOR, BANNER_MINOR, BANNER_BUILD, "");
}

int pltool_options_early_exit(const pltool_options_t* opts, FILE* out, FILE* err)
{
    if (opts->error) {
        pltool_usage(err, opts->error);
        return 1;
    }
    if (opts->help) {
        pltool_usage(err, nullptr);
        return 1;
    }
    if (opts->version) {
        pltool_print_version(out);
        return 0;
    }
    return -1;
}

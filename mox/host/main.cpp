// mox - the test host and reference embedding of libmox: sets the interpreter up in the
// order hosts use, runs the RC file, then the command-line words (functions, commands and
// script files) or, without words (or with words ending in ","), the console.
#include "mox/mox.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    mox_types_init();
    mox_set_codeid("mox");
    mox_dir_t *root = mox_dir_new();
    mox_state_t *state = mox_state_new(root);
    if (!state) {
        fprintf(stderr, "mox: out of memory\n");
        return 1;
    }
    mox_set_echo(state, nullptr, "> %s\n");
    std::vector<const char *> words(argv + 1, argv + argc);
    words.push_back(nullptr);
    mox_builtins_register(state, argc - 1, words.data());
    mox_dir_t *json = mox_dir_new();
    if (!json || !mox_json_register(state, json) || !mox_add_dir(root, "json", json)) {
        fprintf(stderr, "mox: failed to load JSON commands\n");
        return 1;
    }

    mox_run_source(state, nullptr, nullptr, "mox", true, false, nullptr, nullptr);

    bool ok = true, console = argc < 2;
    if (argc >= 2) {
        const char *path = getenv("MOX_PATH");
        ok = mox_run_args(state, "mox", path && *path ? path : ".", words.data(), argc - 1, &console);
    }
    if (console)
        mox_console(state, nullptr, nullptr);
    int status = ok && mox_error_count(state) == 0 ? 0 : 1;
    fflush(stdout);
    mox_free_all();
    return status;
}

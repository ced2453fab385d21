// stream_host - a small host that embeds the interpreter with the `stream` directory the
// way pltool does (error directory "pl"), so the stream commands and the exit status from
// `stream.atend` can be checked from a shell: stream_host [-q] [-f file] [--] words...
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mox/host_clock.h"
#include "mox/mox.h"
#include "pltool_exe/stream_dir.h"

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    bool quiet = false;
    const char *file = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-q")) {
            quiet = true;
        } else if (!std::strcmp(argv[i], "-f") && i + 1 < argc) {
            file = argv[++i];
        } else if (!std::strcmp(argv[i], "--")) {
            ++i;
            break;
        } else {
            break;
        }
    }
    mox_types_init();
    mox_set_codeid("stream_host");
    mox_dir_t *root = mox_dir_new();
    mox_state_t *state = root ? mox_state_new(root) : nullptr;
    if (!state) {
        std::fprintf(stderr, "stream_host: out of memory\n");
        return 2;
    }
    std::vector<const char *> words(argv + i, argv + argc);
    words.push_back(nullptr);
    int count = argc - i;
    mox_builtins_register(state, count, words.data());
    host_clock_register(root, __DATE__ " " __TIME__);
    stream_dir_register(state, "stream", "pl", quiet, !quiet);

    if (file) {
        mox_source_t *src = mox_source_open(file);
        if (!src || !mox_run_source(state, src, nullptr, nullptr, true, false, nullptr, nullptr))
            std::fprintf(stderr, "stream_host: attempted execution of file \"%s\" failed\n", file);
    }
    if (count > 0) {
        // Words run as pltool's do: "stream.swvparse TRUE file" names a command inside a
        // directory, and its value is printed.
        bool console = false;
        mox_run_args(state, "stream_host", ".", words.data(), count, &console);
    }
    int status = stream_dir_cleanup(state);
    std::fflush(stdout);
    mox_free_all();
    return status;
}

// pelscript-run: drives the command language the way the console does, for checks from a
// shell. Each standard-input line goes through Script_RunLine with output on standard
// output; --script runs the script runner into a buffer and prints its status, a%-d%
// and the collected text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server_lock.h"

namespace {

int usage() {
    std::fputs("usage: pelscript-run            (lines from standard input)\n"
               "       pelscript-run --script FILE a b c d [--buffer N]\n",
               stderr);
    return 2;
}

int run_script(int argc, char** argv) {
    if (argc < 7) return usage();
    const char* file = argv[2];
    std::int32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<std::int32_t>(std::strtol(argv[3 + i], nullptr, 0));
    std::size_t size = PELLOW_SCRIPT_OUT_SIZE;
    if (argc >= 9 && std::strcmp(argv[7], "--buffer") == 0) size = std::strtoul(argv[8], nullptr, 0);
    else if (argc != 7) return usage();
    std::vector<char> out(size + 1, '\0');
    std::uint32_t st;
    {
        Server_LockGuard hold;
        st = Script_RunFile(0, 0, nullptr, out.data(), size, file, &v[0], &v[1], &v[2], &v[3]);
        Script_FreeProgram();
    }
    std::fflush(stdout);
    std::printf("status %u\na%% %d\nb%% %d\nc%% %d\nd%% %d\n", st, v[0], v[1], v[2], v[3]);
    std::fputs(out.data(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--script") == 0) return run_script(argc, argv);
    if (argc != 1) return usage();
    char line[2048];
    int rc = 0;
    while (std::fgets(line, sizeof line, stdin)) {
        Server_LockGuard hold;
        Script_SetOutputFile(stdout);
        if (Script_RunLine(line) != 0) break;
        std::fflush(stdout);
    }
    {
        Server_LockGuard hold;
        Script_FreeProgram();
    }
    return rc;
}

// Fuzz target: a program file of arbitrary bytes read by LOAD and by the script runner's
// loading, each followed by RENUMBER and LIST, with the output collected in a buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char out[PELLOW_SCRIPT_OUT_SIZE];
    int fd = memfd_create("pelscript_file", 0);
    if (fd < 0) return 0;
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char line[128];
    std::snprintf(line, sizeof line, "LOAD \"%s\"\n", path);

    pellow_ApiContext.vars = pellow_DefaultVars;
    Script_SetOutputBuffer(out, sizeof out);
    Script_FreeProgram();
    Script_RunLine(line);
    Script_RunLine("RENUMBER\n");
    Script_RunLine("LIST\n");

    Script_FreeProgram();
    bool any = false;
    Script_LoadScriptFile(path, &any);
    Script_RunLine("RENUMBER 7\n");
    Script_RunLine("LIST\n");

    Script_FreeProgram();
    Script_SetOutputFile(stdout);
    close(fd);
    return 0;
}

// Fuzzes the debug server's command line: the input is split at newlines into the options
// variable (first line) and the argument words, which go through prepend_env_options,
// parse_args and format_effective_options; each word is also tried as a --server text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/option_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= input.size() && lines.size() < 64) {
        std::size_t nl = input.find('\n', start);
        if (nl == std::string::npos) nl = input.size();
        lines.push_back(input.substr(start, nl - start));
        start = nl + 1;
    }
    for (auto& l : lines) l = std::string(l.c_str());  // words end at a NUL
    for (const auto& l : lines) {
        // --msgbox waits for a debugger; it is the one option left out.
        if (strcasestr(l.c_str(), "msgbox") != nullptr) return 0;
    }

    char host[GDB_SOCKET_TEXT_MAX + 1];
    uint16_t port = 0;
    for (const auto& l : lines) gdb_socket_split(l.c_str(), host, sizeof host, &port);

    stub_build = {OP_SCRIPT, "FUZZ_PARSE_ARGS_OPTS", "FUZZ_PARSE_ARGS_FLASHDIR"};
    setenv("FUZZ_PARSE_ARGS_OPTS", lines.empty() ? "" : lines[0].c_str(), 1);
    std::vector<const char*> argv = {"dbgtool"};
    for (std::size_t i = 1; i < lines.size(); i++) argv.push_back(lines[i].c_str());

    const char* args[STUB_ARGV_MAX];
    int n = prepend_env_options(static_cast<int>(argv.size()), argv.data(), args, STUB_ARGV_MAX);
    if (n < 0) return 0;

    static flash_request_t fr;
    static stub_request_t sr;
    static chip_params_t cp;
    static Gdb_remote gr;
    static Gdb_sp_rem gdb;
    int msg_port = 0;
    const char* socket_text = nullptr;
    int count = n;
    const char** words = args;
    if (parse_args(&fr, &sr, &cp, &gr, &msg_port, &socket_text, &count, &words, &gdb)) {
        char text[EFFECTIVE_OPTIONS_SIZE];
        format_effective_options(text, sizeof text, &fr, &sr, &cp, &gr, msg_port, count, words);
        if (std::strlen(text) >= sizeof text) std::abort();
        if (socket_text != nullptr) gdb_socket_split(socket_text, host, sizeof host, &port);
    }
    flash_request_free(&fr);
    gdb_remote_init(&gr);
    return 0;
}

// Fuzz target: command lines of arbitrary bytes through Script_RunLine, one input's lines in
// order, with no probes and an empty program store per input. Lines that would start a run,
// wait, or touch files are left out: endless programs and waits are part of the language.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {

void reset() {
    Script_FreeProgram();
    g_Script.repeat_count = g_Script.gosub_count = g_Script.for_count = 0;
    g_Script.jump_pending = false;
    g_Script.jump_target = nullptr;
    g_Script.stopped = false;
    g_Script.in_print = false;
    std::memset(pellow_DefaultVars, 0, sizeof pellow_DefaultVars);
    pellow_ApiContext.vars = pellow_DefaultVars;
}

bool left_out(const char* line) {
    Script_StartLine(line);
    for (int guard = 0; guard < 4096; ++guard) {
        const std::uint32_t t = Script_CurrentToken();
        if (t == TOK_RUN || t == TOK_WAIT || t == TOK_SAVE || t == TOK_LOAD) return true;
        if (t == TOK_EOL || t == TOK_ERROR) return false;
        Script_Tokenize();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char out[PELLOW_SCRIPT_OUT_SIZE];
    reset();
    Script_SetOutputBuffer(out, sizeof out);
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos) + "\n";
        pos = end + 1;
        if (!left_out(line.c_str())) {
            Script_SetOutputBuffer(out, sizeof out);
            Script_RunLine(line.c_str());
        }
    }
    reset();
    Script_SetOutputFile(stdout);
    return 0;
}

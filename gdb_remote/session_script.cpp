// The registered script session (see session_script.h): one entry, set by the front that
// has a script interpreter before its session driver runs.
#include "gdb_remote/session_script.h"

#include <cstdio>

#include "stub_base/stub_log.h"

namespace {
session_script_fn g_session = nullptr;
}  // namespace

void session_script_register(session_script_fn session) { g_session = session; }

int session_script_run(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb, int word_count,
                       const char** words) {
    if (g_session != nullptr) return g_session(chip, cp, gr, gdb, word_count, words);
    msg_print(stderr, "Et: the script session is not available in this build\n");
    return 1;
}

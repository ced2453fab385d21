// Command handlers whose commands are not built into this server yet. Each follows the
// command frame as a command whose probe operation is unsupported: "Error: %s" with the
// UNSUPPORTED text, stored as the last error. Replace a row here when its handler lands.
#include "common/rpc_wire.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {
void unsupported() {
    g_Script.result = 0;
    Script_ReportStatus(UNSUPPORTED);
}
}  // namespace


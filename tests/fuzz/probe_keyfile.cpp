// Fuzz target: probe key-value files of arbitrary bytes through Script_ReadProbeKeyFile, read
// from memory as the open commands read a file. There is no probe, so an APLIMIT key goes
// through the AP-limit operation's index check and its error report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_cmd_probe.h"
#include "source/pellowserv/pelscript_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char out[PELLOW_SCRIPT_OUT_SIZE];
    if (size == 0) return 0;
    std::memset(pellow_DefaultVars, 0, sizeof pellow_DefaultVars);
    pellow_ApiContext.vars = pellow_DefaultVars;
    FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (f == nullptr) return 0;
    Script_SetOutputBuffer(out, sizeof out);
    Script_ReadProbeKeyFile(static_cast<std::uint8_t>(data[0] % 3), f);
    std::fclose(f);
    Script_SetOutputFile(stdout);
    return 0;
}

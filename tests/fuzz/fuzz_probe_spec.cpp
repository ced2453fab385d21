// Fuzz target of the probe specifications "/[<serial>][:<nth>]": the text is parsed and,
// when accepted, matched over a fixed enumeration of four probes as the server would list
// them (usage pages 0xFF00, 0 and another vendor's; serials that share a prefix), so that
// every parsed serial and instance count meets the match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pltool_exe/pl_server.h"

namespace {

struct fake_probe {
    std::uint16_t usage_page;
    const char* serial;
    std::uint32_t index;
};

const fake_probe PROBES[] = {
    {0xFF00, "SIM0001", 1},
    {0, "SIM0001", 2},
    {0xFFEB, "SIM0001", 3},
    {0, "SIM00012", 4},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    std::string spec(reinterpret_cast<const char*>(data), size);  // cut at a NUL like a C text
    static probe_search_t search;
    if (probe_spec_parse(&search, spec.c_str()) != nullptr)
        return 0;
    if (search.n < 1)
        std::abort();
    for (const fake_probe& p : PROBES) {
        std::uint32_t serial[128] = {};
        for (int i = 0; p.serial[i]; ++i)
            serial[i] = static_cast<unsigned char>(p.serial[i]);
        std::uint32_t none[128] = {};
        probe_spec_match(&search, 0x1209, 0xDA42, p.usage_page, 0, none, none, serial, "", 0, p.index, 4);
    }
    // A match is always one of the probes a probe-server specification may take.
    if (search.index == 3 || search.index > 4)
        std::abort();
    return 0;
}

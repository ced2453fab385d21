// Probe specifications of the probe-server trace backend: the match over an enumeration
// (usage page, serial, nth) and the refusals of the probe-specification syntax, which come
// before any server is started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pltool_exe/pl_server.h"

namespace {

struct fake_probe {
    std::uint16_t usage_page;
    const char* serial;
    std::uint32_t index;
};

// Runs the match over the fake enumeration, in order, as probe_enumerate would.
int resolve(const std::vector<fake_probe>& probes, const char* serial, int n)
{
    probe_search_t s;
    s.n = n;
    if (serial) {
        s.has_serial = true;
        for (int i = 0; serial[i]; ++i)
            s.serial[i] = static_cast<wchar_t>(serial[i]);
    }
    for (const fake_probe& p : probes) {
        std::uint32_t wide[128] = {};
        for (int i = 0; p.serial[i] && i < 127; ++i)
            wide[i] = static_cast<unsigned char>(p.serial[i]);
        std::uint32_t none[128] = {};
        probe_spec_match(&s, 0x1209, 0xDA42, p.usage_page, 0, none, none, wide, "", 0, p.index, 4);
    }
    return s.index;
}

TEST(PltoolProbeSpec, MatchTable)
{
    const std::vector<fake_probe> probes = {
        {0xFFEB, "SER", 1},  // a trace-firmware HID probe: never a probe-server probe
        {0xFF00, "SER", 2},
        {0, "OTHER", 3},
        {0, "SER", 4},
        {0xFF00, "SERX", 5},
    };
    struct Case {
        const char* serial;
        int n;
        int index;
    };
    const Case cases[] = {
        {nullptr, 1, 2},  // "/": the first with usage page 0xFF00 or 0
        {nullptr, 2, 3},  // "/:2"
        {nullptr, 4, 5},
        {nullptr, 5, -1},
        {"SER", 1, 2},
        {"SER", 2, 4},    // "/SER:2": the second with that serial
        {"SER", 3, -1},
        {"SERX", 1, 5},   // a serial is compared whole
        {"SE", 1, -1},
        {"NONE", 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve(probes, c.serial, c.n), c.index) << (c.serial ? c.serial : "(none)") << ":" << c.n;
}

TEST(PltoolProbeSpec, SyntaxIsRefusedBeforeAnyServer)
{
    const std::string syntax = "incorrect probe specification - syntax: @<path> | /[<serial>][:<nth>]";
    const std::string unknown = "unknown pellow server trace port (probe) specification";
    struct Case {
        const char* spec;
        std::string error;
    };
    const Case cases[] = {
        {"/:0", syntax}, {"/:x", syntax}, {"/SER:", syntax}, {"/SER:2 extra", syntax}, {"/:-1", syntax},
        {"SER", unknown}, {"", unknown}, {"@/dev/hidraw0", unknown},
    };
    for (const Case& c : cases) {
        mox_value_t* out = nullptr;
        const char* err = hollinserv_port_parse(&out, c.spec);
        EXPECT_EQ(err ? std::string(err) : std::string("(none)"), c.error) << c.spec;
        EXPECT_EQ(out, &mox_null) << c.spec;
    }
    std::string long_serial = "/" + std::string(1024, 'S');
    mox_value_t* out = nullptr;
    const char* err = hollinserv_port_parse(&out, long_serial.c_str());
    EXPECT_EQ(err ? std::string(err) : std::string(), syntax);
}

}  // namespace

// Command-control lines from outside: the first 8 bytes choose the fake backend's answers
// (the baud it sets, whether its range query fails and what it gives, its trigger mask,
// the sources it reports) and the next 32 x 8 bytes are those sources (units, range
// shares, point shares and exclusion sets from -128 to 127). The rest is command lines
// through `cmdctrl_command`, and the source set also goes straight into
// `analog_sources_refresh`.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pltool_exe/cmdctrl.h"

namespace {

// Filled afresh from the header of each input. The backend callbacks below read it as a global,
// because their handle arguments are passed as null.
struct Answers {
    uint32_t baud_cap;
    bool range_fails;
    uint32_t base;
    uint32_t range_max;
    uint32_t trigger_mask;
    int source_count;
    analog_source_info_t sources[CMDCTRL_SOURCES];
    analog_trigger_info_t trigger;
};
Answers g;

// The result is the lower of the request and the cap: 115200 under a cap of 1000 sets 1000. A
// negative request becomes a huge unsigned number and so yields the cap. The cap of 7 doubles as
// the refusal case, which still stores a rate.
const char *set_baud(mox_value_t *, int baud, uint32_t *set)
{
    *set = static_cast<uint32_t>(baud) < g.baud_cap ? static_cast<uint32_t>(baud) : g.baud_cap;
    return g.baud_cap == 7 ? "baud refused" : nullptr;
}
// Both outputs are written even when the query reports failure.
const char *baud_range(mox_value_t *, uint32_t *base, uint32_t *max)
{
    *base = g.base;
    *max = g.range_max;
    return g.range_fails ? "no range" : nullptr;
}
const char *source_info(mox_state_t *, mox_value_t *, stream_source_cb cb, void *user)
{
    for (int i = 0; i < g.source_count; ++i)
        cb(user, i, &g.sources[i]);
    cb(user, 40, &g.sources[0]);  // past the table: ignored
    return nullptr;
}
const char *source_set(mox_state_t *, mox_value_t *, int, int) { return nullptr; }
const char *sources_stop(mox_state_t *, mox_value_t *) { return nullptr; }
const char *trigger_info(mox_state_t *, mox_value_t *, stream_trigger_cb cb, void *user)
{
    cb(user, 3, &g.trigger);
    return nullptr;
}
// Serves as both trigger_set and trigger_clear. It refuses when the low four bits are all set, so
// a mask of 0x1F is refused and 0x2E is accepted, and the result is stored either way.
const char *trigger_set(mox_state_t *, mox_value_t *, uint32_t, uint32_t *result)
{
    *result = g.trigger_mask;
    return (g.trigger_mask & 0xF) == 0xF ? "trigger refused" : nullptr;
}

// The top byte is widened to unsigned before the shift, because shifting a byte of 0x80 or more by
// 24 as an int would overflow into the sign bit.
uint32_t word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

const char *marker_write(void *, const void *, size_t len, uint64_t *written)
{
    *written = len;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kHead = 8, kSource = 8;
    if (size < kHead + kSource * CMDCTRL_SOURCES)
        return 0;
    // Answers left over from an earlier input would make a crash depend on run order, so
    // everything is cleared first.
    std::memset(&g, 0, sizeof g);
    static const uint32_t CAPS[] = {0, 7, 1000, 2000000, 9000000, 0xFFFFFFFF};
    g.baud_cap = CAPS[data[0] % 6];
    g.range_fails = data[1] & 1;
    // Header bytes do double duty: bytes 2 to 5 feed both the base and the range maximum, and
    // bytes 4 to 7 form the trigger mask while byte 6 is also the shift and byte 7 the source
    // count.
    g.base = (data[1] & 2) ? word(data + 2) : 0;
    g.range_max = (data[1] & 4) ? word(data + 2) >> (data[6] & 31) : 0;
    g.trigger_mask = word(data + 4);
    g.source_count = data[7] % (CMDCTRL_SOURCES + 1);
    static const char UNITS[] = {'A', 'V', 'W', 0};
    for (int i = 0; i < CMDCTRL_SOURCES; ++i) {
        const uint8_t *b = data + kHead + kSource * i;
        analog_source_info_t &s = g.sources[i];
        s.unit = UNITS[b[0] & 3];
        // A zero byte selects an extreme multiplier, either 0 or all ones, according to bit 2 of
        // the first byte.
        s.unit_mul = b[1] ? b[1] : (b[0] & 4 ? 0 : ~0ull);
        s.unit_div = b[2];
        s.cal_mul = b[3];
        // Setting the low bit keeps this divisor nonzero, whereas unit_div above may be zero.
        s.cal_div = b[4] | 1;
        s.cal_offset = static_cast<int8_t>(b[5]);
        s.range_share = static_cast<int8_t>(b[6]);
        // Built from the same byte as point_share but mixed with the first one, so the two can
        // differ: b[7] = 5 and b[0] = 3 give an exclusion set of 6 and a point share of 5.
        s.exclusion_set = static_cast<int8_t>(b[7] ^ b[0]);
        s.point_share = static_cast<int8_t>(b[7]);
        if (b[0] & 8)
            std::memset(s.description, '[', sizeof s.description);  // no terminator
        else
            std::memcpy(s.description, "I [x", 5);
    }
    std::memset(g.trigger.description, 'd', sizeof g.trigger.description);

    stream_backend_t be{};
    be.set_baud = set_baud;
    // Without this bit the pointer stays null, which exercises a backend that has no range query.
    if (data[1] & 8)
        be.get_baud_range = baud_range;
    be.source_info = source_info;
    be.source_set = source_set;
    be.sources_stop = sources_stop;
    be.trigger_info = trigger_info;
    be.trigger_set = trigger_set;
    be.trigger_clear = trigger_set;

    analog_source_table_t table;
    // Runs before any command line is read, so the source set is tried even when the command text
    // is empty.
    analog_sources_refresh(&table, &be, nullptr, nullptr);

    size_t head = kHead + kSource * CMDCTRL_SOURCES;
    mox_source_t *input =
        mox_source_text("ctl", reinterpret_cast<const char *>(data + head), size - head);
    mox_sink_t *reply = mox_sink_new_buffer();
    cmdctrl_state_t cc;
    cmdctrl_state_init(&cc, input, cmdctrl_command, &reply);
    spool_ports_t ports{&be, nullptr, &be, nullptr};
    outformat_hook_t marker{marker_write, nullptr};
    cmdctrl_poll(&cc, &ports, nullptr, nullptr, &marker);
    for (int i = 0; i < 64 && !cc.exit; ++i) {
        uint8_t at_end = 0, ready = 0;
        // Polling comes first so that no command is run once the text has ended or the source
        // reports that it cannot go on.
        if (!mox_source_poll(input, &at_end, &ready) || at_end)
            break;
        cmdctrl_command(&cc, nullptr, nullptr, &reply);
        // The round number supplies the remaining arguments, so the stream name alternates each
        // round and the flag from i & 2 is set in rounds 2 and 3 of every four.
        cmdctrl_pause(&cc, &be, (i & 1) ? "trace" : "analog", i, i, i & 2, i, i);
    }
    // Both are released only after the loop, since the command state was set up with the input and
    // with the address of the reply sink.
    mox_sink_free(&reply);
    mox_source_free(&input);
    return 0;
}

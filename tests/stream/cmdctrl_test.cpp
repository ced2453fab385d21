// The command-control protocol over a fake backend: the SWO link-speed search in its
// branches, the trace rows' conditions, the on-pause marker, the analog source table
// (power pairs, range shares from the probe), long lines, and taps that each answer on
// their own reply sink.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/mox.h"
#include "pltool_exe/cmdctrl.h"
#include "pltool_exe/outformat.h"
#include "pltool_exe/stream_dir.h"
#include "pltool_exe/stream_tap.h"

namespace {

// What the fake backend answers.
struct Fake {
    uint32_t max_baud = 0xFFFFFFFF;      // set_baud clamps to this
    const char *range_error = nullptr;   // get_baud_range's answer
    uint32_t base = 0, range_max = 0;
    std::vector<analog_source_info_t> sources;
    std::vector<int> set_calls;
};
Fake fake;

const char *fake_set_baud(mox_value_t *, int baud, uint32_t *set)
{
    *set = static_cast<uint32_t>(baud) < fake.max_baud ? static_cast<uint32_t>(baud) : fake.max_baud;
    return nullptr;
}
const char *fake_range(mox_value_t *, uint32_t *base, uint32_t *max)
{
    *base = fake.base;
    *max = fake.range_max;
    return fake.range_error;
}
const char *fake_sources(mox_state_t *, mox_value_t *, stream_source_cb cb, void *user)
{
    for (size_t i = 0; i < fake.sources.size(); ++i)
        cb(user, static_cast<int>(i), &fake.sources[i]);
    return nullptr;
}
const char *fake_source_set(mox_state_t *, mox_value_t *, int id, int)
{
    fake.set_calls.push_back(id);
    return nullptr;
}
const char *fake_stop(mox_state_t *, mox_value_t *) { return nullptr; }

analog_source_info_t source(char unit, int range_share, int exclusion, int point, const char *desc = "src")
{
    analog_source_info_t s{};
    s.unit = unit;
    s.unit_mul = 1;
    s.unit_div = 1000;
    s.cal_mul = 1;
    s.cal_div = 1;
    s.range_share = range_share;
    s.exclusion_set = exclusion;
    s.point_share = point;
    std::snprintf(s.description, sizeof s.description, "%s", desc);
    return s;
}

std::vector<uint32_t> markers;
const char *record_marker(void *, const void *bytes, size_t len, uint64_t *written)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes, len < 4 ? len : 4);
    markers.push_back(v);
    *written = len;
    return nullptr;
}

class Cmdctrl : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        fake = Fake{};
        markers.clear();
        backend = stream_backend_t{};
        backend.set_baud = fake_set_baud;
        backend.source_info = fake_sources;
        backend.source_set = fake_source_set;
        backend.sources_stop = fake_stop;
        cmdctrl_state_init(&cc, nullptr, cmdctrl_command, nullptr);
        spool_ports_t ports{&backend, nullptr, &backend, nullptr};
        outformat_hook_t marker{record_marker, nullptr};
        cc.input = mox_source_text("ctl", "", 0);
        cmdctrl_poll(&cc, &ports, nullptr, nullptr, &marker);
        cc.exit = false;
    }
    void TearDown() override { mox_source_free(&cc.input); }
    std::string ask(const char *line)
    {
        mox_sink_t storage;
        mox_sink_t *sink = mox_sink_buffer_init(&storage);
        cmdctrl_answer(&cc, nullptr, line, sink);
        const char *text = nullptr;
        size_t len = 0;
        mox_sink_buffer_text(sink, &text, &len);
        std::string out(text ? text : "", len);
        mox_sink_buffer_release(sink);
        return out;
    }
    std::string line_of(const std::string &list, int id)
    {
        std::string key = "id=" + std::to_string(id);
        size_t at = list.find(key + ",");
        if (at == std::string::npos)
            at = list.find(key + "\n");
        return at == std::string::npos ? "" : list.substr(at, list.find('\n', at) - at);
    }
    stream_backend_t backend{};
    cmdctrl_state_t cc{};
};

TEST_F(Cmdctrl, LinkSpeedSearch)
{
    struct Case {
        const char *what;
        const char *range_error;
        uint32_t base, range_max, max_baud;
        bool with_range;
        const char *line;
        const char *reply;
    } const cases[] = {
        {"failing base query: 9 MHz generator, prescaler 8", "no range", 0, 0, 0xFFFFFFFF, true,
         "trace connect 72000000 9000000", "9000000\n9000000\nOK\n"},
        {"no range query: prescalers until within 3 % of the probe's 2 MBd", nullptr, 0, 0, 2000000, false,
         "trace connect 72000000 9000000", "2057142\n2000000\nOK\n"},
        {"target clock 0", nullptr, 0, 0, 0xFFFFFFFF, false, "trace connect 0 9000000",
         "ERROR: Cannot establish SWO link speed (rc = OK)\n"},
        {"maximum 0 without range query", nullptr, 0, 0, 0xFFFFFFFF, false, "trace connect 72000000 0",
         "ERROR: Cannot establish SWO link speed (Invalid max_target_baudate)\n"},
        {"base 0 and maximum 0", nullptr, 0, 0, 0xFFFFFFFF, true, "trace connect 72000000 9000000",
         "ERROR: Cannot establish SWO link speed (Invalid max_target_baudate)\n"},
        {"base 0 uses the probe's maximum", nullptr, 0, 4000000, 0xFFFFFFFF, true, "trace connect 72000000 9000000",
         "4000000\n4000000\nOK\n"},
        {"base 96 MHz: generator 6 MHz / n", nullptr, 96000000, 0, 0xFFFFFFFF, true, "trace connect 72000000 1",
         "6000000\n6000000\nOK\n"},
        {"a probe that never lands within 3 %", nullptr, 0, 0, 1000, false, "trace connect 72000000 9000000",
         "ERROR: Cannot establish SWO link speed (Link speed cannot be established)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake.range_error = c.range_error;
        fake.base = c.base;
        fake.range_max = c.range_max;
        fake.max_baud = c.max_baud;
        backend.get_baud_range = c.with_range ? fake_range : nullptr;
        EXPECT_EQ(ask(c.line), c.reply);
    }
}

TEST_F(Cmdctrl, TraceRowsAndStatus)
{
    EXPECT_EQ(ask("trace start"), "ERROR: Not connected\n");
    EXPECT_EQ(ask("trace connect 72000000 9000000"), "9000000\n9000000\nOK\n");
    EXPECT_EQ(ask("trace start"), "OK\n");
    EXPECT_EQ(ask("trace connect 72000000 9000000"), "ERROR: Not paused\n");
    EXPECT_EQ(ask("trace start"), "(Already started)\nOK\n");
    EXPECT_EQ(ask("trace stop"), "OK\n");
    EXPECT_EQ(ask("trace stop"), "(Already stopped)\nOK\n");
    EXPECT_EQ(ask(""), "");
    EXPECT_EQ(ask("exit"), "OK\n");
    std::string status = ask("status");
    EXPECT_EQ(status.rfind("Exiting\nTrace: Connection established\nTrace: Paused - not requesting SWO data\n", 0), 0u)
        << status;
    EXPECT_NE(status.find("Polling for commands every 1ms\n"), std::string::npos);
}

TEST_F(Cmdctrl, OnPauseMarkerFiresOnce)
{
    EXPECT_EQ(ask("trace onpause 7"), "OK\n");
    EXPECT_EQ(ask("sync 9"), "OK\n");
    // Bytes flowing: only the pending sync goes out.
    cmdctrl_pause(&cc, &backend, "trace", 1, 0, true, 10, 5);
    EXPECT_EQ(markers, (std::vector<uint32_t>{9}));
    // Flow stopped after bytes: the on-pause marker, once.
    cmdctrl_pause(&cc, &backend, "trace", 1, 0, false, 10, 6);
    cmdctrl_pause(&cc, &backend, "trace", 1, 0, false, 10, 7);
    EXPECT_EQ(markers, (std::vector<uint32_t>{9, 7}));
}

TEST_F(Cmdctrl, PowerPairsAndRangeShares)
{
    // A current and a voltage source sharing point set 0 (each source its own range head).
    fake.sources = {source('A', 0, 0, 0, "Current [shunt 1]"), source('V', 1, 1, 0)};
    auto list_afresh = [&] {
        cc.sources.loaded = false;  // the sources changed under the table
        return ask("analog list");
    };
    std::string list = list_afresh();
    EXPECT_EQ(line_of(list, 2),
              "id=2,unit=W,unitmul=1,unitdiv=1000000,trans=combined,rangeset=-1,exclusionset=-1,pointset=0,"
              "desc=Target power [I: shunt 1]");
    EXPECT_EQ(line_of(list, 0), "id=0,unit=A,unitmul=1,unitdiv=1000,trans=raw,rangeset=0,exclusionset=0,pointset=0,"
                             "desc=Current [shunt 1]");
    // Two pairs: the second takes the entry after the first.
    fake.sources = {source('A', 0, 0, 0), source('V', 1, 1, 0), source('A', 2, 0, 2), source('V', 3, 1, 2)};
    list = list_afresh();
    EXPECT_NE(line_of(list, 4).find("pointset=0,desc=Target power"), std::string::npos) << list;
    EXPECT_NE(line_of(list, 5).find("pointset=2,desc=Target power"), std::string::npos) << list;
    // A range share past the table from the probe: ratio 1.
    fake.sources = {source('A', 0, 0, 0), source('V', 99, 1, 0)};
    list = list_afresh();
    EXPECT_NE(line_of(list, 2).find("unitmul=1,unitdiv=1000000,"), std::string::npos) << list;
    // A real range: source 1 converts to head 0 at ten times the scale.
    fake.sources = {source('A', 0, 0, 0), source('A', 0, 0, 0), source('V', 2, 1, 0)};
    fake.sources[1].unit_mul = 10;
    list = list_afresh();
    EXPECT_EQ(line_of(list, 1), "") << "a member range is not listed";
    EXPECT_NE(line_of(list, 3).find("unitmul=10,"), std::string::npos) << list;
}

TEST_F(Cmdctrl, AnalogSelection)
{
    fake.sources = {source('A', 0, 0, 0), source('V', 1, 1, 0), source('V', 2, 2, -1), source('V', 3, 3, -1),
                    source('V', 4, 4, -1), source('V', 5, 5, -1)};
    EXPECT_EQ(ask("analog start"), "ERROR: No source selected\n");
    EXPECT_EQ(ask("analog add 5 1000"), "OK\n");
    EXPECT_EQ(ask("analog active"), "5,1000\nOK\n");
    EXPECT_EQ(ask("analog remove 3"), "ERROR: Invalid source id\n");
    EXPECT_EQ(ask("analog add 40 1000"), "ERROR: Invalid source\n");
    EXPECT_EQ(ask("analog calibration 0"), "cal=none\nOK\n");
    fake.set_calls.clear();
    EXPECT_EQ(ask("analog add 6 100"), "OK\n") << "the derived source sets both of its members";
    EXPECT_EQ(fake.set_calls, (std::vector<int>{0, 1}));
    EXPECT_EQ(fake.sources[0].point_share, 6);
    EXPECT_EQ(ask("analog remove 6"), "OK\n");
}

// A number with a sign or past 32 bits is no number: the line is no command, and the
// source whose id is its low bits stays.
TEST_F(Cmdctrl, SignedOrWideNumbersAreNoCommand)
{
    fake.sources = {source('A', 0, 0, 0), source('V', 1, 1, 0), source('V', 2, 2, -1), source('V', 3, 3, -1),
                    source('V', 4, 4, -1), source('V', 5, 5, -1)};
    EXPECT_EQ(ask("analog add 5 1000"), "OK\n");
    for (const char *line : {"analog remove 4294967301", "analog remove -5", "analog add 4294967300 1000",
                             "analog add 4 4294968296", "sync -1", "sync 4294967296", "trace onpause 18446744073709551621",
                             "analog trig_set -1"}) {
        std::string reply = ask(line);
        EXPECT_EQ(reply.rfind(std::string("Unknown command: '") + line + "'", 0), 0u) << line << ": " << reply;
    }
    EXPECT_EQ(ask("analog active"), "5,1000\nOK\n");
    EXPECT_EQ(ask("sync 4294967295"), "OK\n");
    EXPECT_EQ(ask("analog remove 5"), "OK\n");
}

TEST_F(Cmdctrl, LinesFromTheInput)
{
    std::string text = "help\n" + std::string(300, 'x') + "\nversion\n";
    mox_source_free(&cc.input);
    cc.input = mox_source_text_copy("ctl", text.data(), text.size());
    cc.analog.enabled = false;
    mox_sink_t storage;
    mox_sink_t *sink = mox_sink_buffer_init(&storage);
    for (int i = 0; i < 3; ++i)
        cmdctrl_command(&cc, nullptr, nullptr, &sink);
    const char *out = nullptr;
    size_t len = 0;
    mox_sink_buffer_text(sink, &out, &len);
    std::string replies(out, len);
    mox_sink_buffer_release(sink);
    EXPECT_EQ(replies.rfind("Commands: help, version, sync <n>, pdusize <n>, status, exit\ntrace start,", 0), 0u);
    EXPECT_EQ(replies.find("analog start"), std::string::npos);
    EXPECT_NE(replies.find("Unknown command: '" + std::string(99, 'x') + "' try help,"), std::string::npos);
    EXPECT_NE(replies.find("\n1.0\nOK\n"), std::string::npos) << "the rest of the long line is not a command";
}

// Taps made through `stream.tap.cmdctrl`: each answers on its own socket after another
// tap has been collected.
const char *spool_polls(mox_state_t *state, mox_value_t *, tap_t *tap, outformat_inst_t *inst, mox_sink_t *)
{
    stream_progress_t p;
    stream_progress_init(&p);
    p.name = "trace";
    for (int i = 0; i < 200 && !tap_check_done(tap, &p); ++i)
        tap_poll(tap, state, &inst->marker);
    return nullptr;
}

TEST(CmdctrlTaps, EachTapAnswersOnItsOwnSink)
{
    mox_types_init();
    mox_dir_t *root = mox_dir_new();
    mox_state_t *state = mox_state_new(root);
    const char *argv[] = {nullptr};
    mox_builtins_register(state, 0, argv);
    ASSERT_TRUE(stream_dir_register(state, "stream", "pl", true, false));
    stream_backend_t be{};
    be.trace_spool = spool_polls;
    ASSERT_TRUE(spooler_add_backend(state, "fake", &be, nullptr));
    auto *tapdir = reinterpret_cast<mox_dir_t *>(mox_dir_get(reinterpret_cast<mox_dir_t *>(mox_dir_get(root, "stream")), "tap"));
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    auto make_tap = [&](int fd) {
        mox_value_t *f = mox_closure_bind(mox_dir_get(tapdir, "cmdctrl"), mox_stream_new_socket(fd, 1, "ctl", 1, 1),
                                          state, false);
        return mox_execute(f, state);
    };
    mox_value_t *first = make_tap(a[0]);
    mox_dir_set(root, "first", first);
    mox_value_t *second = make_tap(b[0]);
    ASSERT_NE(second, &mox_null);
    mox_handle_close(second);
    mox_gc(&state->hdr);

    ASSERT_EQ(write(a[1], "version\nexit\n", 13), 13);
    tap_t *tap = nullptr;
    ASSERT_TRUE(tap_from_value(first, &tap));
    outformat_inst_t *inst = nullptr;
    mox_value_t *pcol = outformat_find(state, "null");
    ASSERT_TRUE(outformat_create(pcol, &inst));
    spool_ports_t ports{&be, mox_int_new(0), nullptr, nullptr};
    tap_set_ports(tap, &ports);
    spool_polls(state, nullptr, tap, inst, nullptr);
    outformat_destroy(pcol, inst, nullptr);
    char buf[64] = {};
    ssize_t n = read(a[1], buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "1.0\nOK\nOK\n");
    close(a[1]);
    close(b[1]);
    stream_dir_cleanup(state);
    mox_gc(nullptr);
}

}  // namespace

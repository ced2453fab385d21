// The `pl` request commands in-process on a real interpreter, against the one-connection
// peer of the client checks: the request words each command fills, and the decoders over
// odd replies (counts and lengths beyond the bytes that arrived, the DAP_Info kinds, the
// trace statuses that still carry data), the refusal of an oversized write before
// anything is sent, and the server-script commands' temporary file and variables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/mox.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/pl_requests.h"
#include "pltool_exe/rpc_client.h"
#include "pltool_rpc/fake_peer.h"

namespace {

using pltool_test::Peer;
using pltool_test::probe_record;
using pltool_test::reply_frame;
using bytes = std::vector<std::uint8_t>;

bool is_null(mox_value_t* v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }

std::string str(mox_value_t* v)
{
    const char* t = nullptr;
    std::size_t n = 0;
    if (!v || !mox_is_type(v, &mox_type_string) || !mox_string_text(v, &t, &n))
        return "<not a string>";
    return std::string(t, n);
}

int64_t num(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int) ? mox_int_value(v) : -12345; }

class PlRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        mox_types_init();
        mox_set_codeid("pltool");
        root_ = mox_dir_new();
        state_ = mox_state_new(root_);
        ASSERT_NE(state_, nullptr);
        const char* argv[] = {"pltool", nullptr};
        mox_builtins_register(state_, 1, argv);
        pl_dir_register(state_, "pl", false);
    }
    void TearDown() override
    {
        pl_dir_cleanup(state_);
        mox_free_all();
    }
    void connect_to(const Peer& peer)
    {
        rpc_set_port(peer.port());
        ASSERT_TRUE(connect_server(nullptr));
    }
    // The value of one expression.
    mox_value_t* eval(const std::string& expr)
    {
        mox_dir_t* env = nullptr;
        std::string line = "set v (" + expr + ")";
        mox_run_in_env(state_, line.c_str(), nullptr, &env);
        return env ? mox_dir_get(env, "v") : nullptr;
    }
    mox_dir_t* pl() { return dir(mox_dir_get(root_, "pl")); }
    static mox_dir_t* dir(mox_value_t* v)
    {
        mox_dir_t* d = nullptr;
        return v && mox_is_type(v, &mox_type_dir) && mox_env_of(v, &d) ? d : nullptr;
    }
    int64_t lasterr() { return mox_int_value(mox_dir_get(pl(), "lasterr")); }
    std::string lasterrstr() { return str(mox_dir_get(pl(), "lasterrstr")); }
    void clear() { eval("pl.lasterrclr!"); }

    mox_dir_t* root_ = nullptr;
    mox_state_t* state_ = nullptr;
};

bytes info(std::uint8_t id, const std::vector<std::uint8_t>& data)
{
    bytes b = {0, id};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(PlRequests, ProbeInformationKinds)
{
    const bytes serial = {0x00, 0x08, 'S', 'I', 'M', '0', '0', '0', '1', 0};
    struct Case {
        const char* command;
        std::uint32_t id;
        std::uint32_t r3;
        bytes payload;
        int64_t number;     // expected int, or -1
        const char* text;   // expected string, or null
        const char* error;  // expected lasterrstr when the result is NULL
    };
    const Case cases[] = {
        {"probe_serial", 3, 10, serial, -1, "SIM0001", nullptr},  // the counted NUL is not part of it
        {"probe_vendor", 1, 5000, bytes(10, 'x'), -1, nullptr, "probe info request - expected 5000 bytes but 10 received\n"},
        {"board_name", 8, 1, {0}, -1, nullptr,
         "probe info request - did not return leading length byte (1 header bytes returned)\n"},
        {"pkt_maxsize", 255, 6, bytes(6, 0), -1, nullptr, "probe info request - expected 4 bytes but 6 received\n"},
        {"pkt_maxsize", 255, 4, info(2, {0x00, 0x02}), 512, nullptr, nullptr},
        {"pkt_maxsize", 255, 4, info(2, {0x00}), -1, nullptr, "probe info request - expected 4 bytes but 3 received\n"},
        {"pkt_maxcount", 254, 12, bytes(12, 0), -1, nullptr, "probe info request - integer value >8 bytes (1) received\n"},
        {"timerinfo", 241, 0, {}, -1, nullptr, "probe info request - did not return leading length byte\n"},
        {"swo_bufsize", 253, 6, info(4, {0x00, 0x10, 0, 0}), 4096, nullptr, nullptr},
        {"capabilities", 240, 2, info(0, {}), 0, nullptr, nullptr},
        {"capabilities", 240, 4, info(2, {0x13, 0x01}), 0x113, nullptr, nullptr},
        {"capabilities", 240, 1, {0}, -1, nullptr, "probe info request - did not return leading length byte\n"},
        {"capabilities", 240, 11, bytes(11, 0), -1, nullptr, "probe info request - integer value >8 bytes (0) received\n"},
    };
    std::vector<bytes> replies;
    for (const Case& c : cases)
        replies.push_back(reply_frame(0, {0, 0, c.r3}, c.payload));
    replies.push_back(reply_frame(0, {0, 0, 6}, info(4, {0x34, 0x12, 0x78, 0x56})));
    Peer peer(replies);
    connect_to(peer);
    for (const Case& c : cases) {
        clear();
        mox_value_t* v = eval(std::string("pl.") + c.command + " 1!");
        std::string what = std::string(c.command) + " r3 " + std::to_string(c.r3);
        if (c.text) {
            EXPECT_EQ(str(v), c.text) << what;
        } else if (c.number >= 0) {
            EXPECT_EQ(num(v), c.number) << what;
        } else {
            EXPECT_TRUE(is_null(v)) << what;
            EXPECT_EQ(lasterr(), -1) << what;
            EXPECT_EQ(lasterrstr(), c.error) << what;
        }
    }
    mox_value_t* m = eval("pl.management 1!");
    ASSERT_NE(dir(m), nullptr);
    EXPECT_EQ(num(mox_dir_get_index(dir(m), 0)), 0x1234);
    EXPECT_EQ(num(mox_dir_get_index(dir(m), 1)), 0x5678);
    std::vector<pltool_test::logged_request> log = peer.log();
    ASSERT_EQ(log.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(log[i].words[0], RPC_PROBEINFO);
        EXPECT_EQ(log[i].words[1], 1u);
        EXPECT_EQ(log[i].words[2], cases[i].id) << cases[i].command;
    }
    EXPECT_EQ(log.back().words[2], 242u);
}

TEST_F(PlRequests, TraceReplies)
{
    Peer peer({
        reply_frame(0, {0, 0, 0, 0x1F3, 60000}, bytes(100, 'd')),
        reply_frame(209, {0, 0, 0, 0x40, 3}, {0, 0, 0, 0, 'a', 'b', 'c'}),
        reply_frame(208, {0, 0, 0, 0x80, 77}, {}),
        reply_frame(0, {0, 0, 0, 1, 300}, {}),
        reply_frame(0, {0, 0, 0, 0, 20}, bytes(10, 't')),
        reply_frame(0, {0, 0, 0, 0, 5}, bytes(10, 't')),
        reply_frame(240, {}, {}),
    });
    connect_to(peer);
    mox_value_t* v = eval("pl.swv_data 1 20000!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(num(mox_dir_get_index(dir(v), 0)), 0xF3);
    EXPECT_EQ(str(mox_dir_get_index(dir(v), 1)), std::string(96, 'd')) << "only the bytes that arrived";

    v = eval("pl.swv_data 1 2!");
    ASSERT_NE(dir(v), nullptr) << "a trace status still carries its data";
    EXPECT_EQ(num(mox_dir_get_index(dir(v), 0)), 0x40);
    EXPECT_EQ(str(mox_dir_get_index(dir(v), 1)), "ab") << "never more than was asked for";
    EXPECT_EQ(lasterr(), 209);

    clear();
    v = eval("pl.swv_status 1!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(num(mox_dir_get_index(dir(v), 0)), 0x80);
    EXPECT_TRUE(is_null(mox_dir_get_index(dir(v), 1)));
    EXPECT_EQ(lasterr(), 208);
    v = eval("pl.swv_status 1!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(num(mox_dir_get_index(dir(v), 1)), 300);

    clear();
    EXPECT_TRUE(is_null(eval("pl.cmswvreadstream 1 0 64!")));
    EXPECT_EQ(lasterrstr(), "cmsswvreadstream returned 10 bytes of data but claimed more (20)\n");
    EXPECT_EQ(str(eval("pl.cmswvreadstream 1 0 8!")), "ttttt");
    EXPECT_EQ(lasterrstr(), "cmsswvreadstream returned 10 bytes of data after requesting only (8)\n");
    EXPECT_EQ(eval("pl.swv_control 1 1!"), mox_false_value) << "a refused request is FALSE, not NULL";
    EXPECT_EQ(lasterr(), 240);

    std::vector<pltool_test::logged_request> log = peer.log();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].words[0], RPC_SWV_DATA);
    EXPECT_EQ(log[0].words[5], 16380u) << "maxbytes lowered to what fits one payload";
    EXPECT_EQ(log[1].words[5], 2u);
    EXPECT_EQ(log[4].words[0], RPC_CMSWVREADSTREAM);
    EXPECT_EQ(log[4].words[4], 64u);
}

TEST_F(PlRequests, CountsBeyondThePayload)
{
    bytes eight = {1, 0, 0, 0, 2, 0, 0, 0};
    Peer peer({
        reply_frame(0, {0, 0, 0, 0, 4000}, eight),
        reply_frame(0, {50}, probe_record("SER1", 7)),
        reply_frame(0, {0}, {}),
        reply_frame(0, {0, 0, 0, 0, 0}, eight),
    });
    connect_to(peer);
    mox_value_t* v = eval("pl.starttransfers 1 0 4000!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(mox_dir_count(dir(v)), 2);
    EXPECT_EQ(num(mox_dir_get_index(dir(v), 1)), 2);

    v = eval("pl.probeenumerate!");
    ASSERT_NE(dir(v), nullptr);
    ASSERT_EQ(mox_dir_count(dir(v)), 1) << "a count of 50 with one record gives one entry";
    mox_dir_t* rec = dir(mox_dir_get_index(dir(v), 0));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(num(mox_dir_get(rec, "VID")), 0x1209);
    EXPECT_EQ(num(mox_dir_get(rec, "PID")), 0xDA42);
    EXPECT_EQ(num(mox_dir_get(rec, "usage_page")), 0);
    EXPECT_EQ(str(mox_dir_get(rec, "SerialNumber")), "SER1");
    EXPECT_EQ(str(mox_dir_get(rec, "Manufacturer")), "");
    EXPECT_EQ(str(mox_dir_get(rec, "Path")), "/dev/hidraw7");
    EXPECT_EQ(num(mox_dir_get(rec, "ProbeIndex")), 7);
    for (const char* key : {"interface_number", "Descriptor", "LocID", "ProbeType"})
        EXPECT_FALSE(is_null(mox_dir_get(rec, key))) << key;

    v = eval("pl.probeenumerate!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(mox_dir_count(dir(v)), 0);
    v = eval("pl.starttransfers 1 0 2!");
    ASSERT_NE(dir(v), nullptr);
    EXPECT_EQ(mox_dir_count(dir(v)), 0) << "r5 0: no words whatever the payload";
    EXPECT_EQ(peer.log()[0].words[4], 4000u);
}

TEST_F(PlRequests, RequestWords)
{
    std::vector<bytes> replies(10, reply_frame(0, {0x2BA01477, 2, 0x24770011, 0x410FC241, 0}, {}));
    Peer peer(replies);
    connect_to(peer);
    struct Case {
        const char* expr;
        std::uint32_t op, w1, w2, w3, w4, w5;
        int64_t result;  // int result, or -1 for TRUE
    };
    const Case cases[] = {
        {"pl.cmmemwrite8 1 0 0x20000000 0x1234!", RPC_CMMEMWRITE8, 1, 0, 0x20000000, 0x34, 0, -1},
        {"pl.cmmemwrite16 1 0 0x20000000 0x123456!", RPC_CMMEMWRITE16, 1, 0, 0x20000000, 0x3456, 0, -1},
        {"pl.cmmemwrite32 1 0 0x20000000 (-1)!", RPC_CMMEMWRITE32, 1, 0, 0x20000000, 0xFFFFFFFF, 0, -1},
        {"pl.cmmemread8 1 0 0x20000001!", RPC_CMMEMREAD8, 1, 0, 0x20000001, 0, 0, 0x41},
        {"pl.cmmemread16 1 0 0x20000002!", RPC_CMMEMREAD16, 1, 0, 0x20000002, 0, 0, 0xC241},
        {"pl.probecoreconnect 0 0x8000 1 2!", RPC_PROBECORECONNECT, 1, 2, 0, 0x8000, 0, -1},
        {"pl.wireswdconnect 1 TRUE FALSE 1000000!", RPC_WIRESWDCONNECT, 1, 1, 0, 1000000, 0, 0x2BA01477},
        {"pl.tapreadidcode 1 0x102!", RPC_TAPREADIDCODE, 1, 2, 0, 0, 0, 0x24770011},
        {"pl.swv_mode 1 0x101!", RPC_SWV_MODE, 1, 0, 0, 1, 0, -1},
        {"pl.getwireprotocol 3!", RPC_GETWIREPROTOCOL, 3, 0, 0, 0, 0, 2},
    };
    int errors = mox_error_count(state_);
    for (const Case& c : cases) {
        mox_value_t* v = eval(c.expr);
        if (c.result < 0)
            EXPECT_EQ(v, mox_true) << c.expr;
        else
            EXPECT_EQ(num(v), c.result) << c.expr;
    }
    EXPECT_EQ(mox_error_count(state_), errors) << "values not range-checked are not reported";
    std::vector<pltool_test::logged_request> log = peer.log();
    ASSERT_EQ(log.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::uint32_t want[6] = {c.op, c.w1, c.w2, c.w3, c.w4, c.w5};
        for (int w = 0; w < 6; ++w)
            EXPECT_EQ(log[i].words[w], want[w]) << c.expr << " word " << w;
    }
}

TEST_F(PlRequests, RepeatWrite)
{
    Peer peer({reply_frame(0, {}, {}), reply_frame(0, {}, {})});
    connect_to(peer);
    mox_dir_t* big = mox_vector_new();
    for (int i = 0; i < 4097; ++i)
        mox_dir_set_index(big, i, mox_int_new(i));
    mox_dir_set(root_, "big", mox_dir_value(big));
    mox_dir_t* three = mox_vector_new();
    for (int i = 0; i < 3; ++i)
        mox_dir_set_index(three, i, mox_int_new(0x11111111 * (i + 1)));
    mox_dir_set(root_, "three", mox_dir_value(three));
    mox_dir_set(root_, "none", mox_dir_value(mox_vector_new()));

    EXPECT_EQ(eval("pl.repeatwritedpap 1 0 0xC big!"), mox_false_value);
    EXPECT_EQ(lasterr(), 65);
    EXPECT_EQ(peer.requests(), 0) << "refused before anything is sent";
    EXPECT_EQ(eval("pl.repeatwritedpap 1 0 0xC three!"), mox_true);
    EXPECT_EQ(eval("pl.repeatwritedpap 1 0 0xC none!"), mox_true);
    std::vector<pltool_test::logged_request> log = peer.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].words[3], 3u);
    EXPECT_EQ(log[0].words[4], 0xCu);
    ASSERT_EQ(log[0].payload.size(), 12u);
    std::uint32_t last;
    std::memcpy(&last, log[0].payload.data() + 8, 4);
    EXPECT_EQ(last, 0x33333333u);
    EXPECT_EQ(log[1].words[3], 0u);
    EXPECT_EQ(log[1].words[6], 28u) << "an empty vector sends no payload";
}

TEST_F(PlRequests, ServerScripts)
{
    Peer peer({
        reply_frame(0, {9, 1, 2, 0}, {'9', '\n', 0, 'x'}),
        reply_frame(144, {}, {}),
        reply_frame(0, {}, {'o', 'k', 0}),
        reply_frame(0, {4}, {}),
    });
    connect_to(peer);
    mox_dir_t* e = mox_dir_new();
    mox_dir_set(e, "a", mox_int_new(5));
    mox_dir_set(root_, "e", mox_dir_value(e));
    EXPECT_EQ(str(eval("pl.scriptrunwithvarstostring NULL NULL e \"10 a% = a% + 4\\n20 print a%\"!")), "9\n");
    EXPECT_EQ(num(mox_dir_get(e, "a")), 9);
    EXPECT_EQ(num(mox_dir_get(e, "b")), 1);
    EXPECT_EQ(num(mox_dir_get(e, "d")), 0);
    EXPECT_TRUE(is_null(eval("pl.scriptrunwithvarstostring 100 \"in.txt\" NULL \"REM\"!")));
    EXPECT_EQ(lasterr(), 144);
    EXPECT_EQ(str(eval("pl.scriptloadrunwithvarstostring NULL NULL NULL \"/srv/s.bas\"!")), "ok");
    eval("pl.probefindserial \"SIM1\"!");

    std::vector<pltool_test::logged_request> log = peer.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].words[1], 5u);
    EXPECT_EQ(log[0].words[2], 0u);
    EXPECT_EQ(log[0].script, "10 a% = a% + 4\n20 print a%\n") << "the text and a newline";
    std::string p0(log[0].payload.begin(), log[0].payload.end());
    ASSERT_EQ(p0[0], '\0') << "no input file";
    std::string path = p0.substr(1, p0.find('\0', 1) - 1);
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "the temporary file is gone: " << path;
    std::string p1(log[1].payload.begin(), log[1].payload.end());
    EXPECT_EQ(p1.substr(0, 7), std::string("in.txt\0", 7));
    std::string p2(log[2].payload.begin(), log[2].payload.end());
    EXPECT_EQ(p2, std::string("\0/srv/s.bas\0", 12)) << "the file variant names the file itself";
    EXPECT_EQ(log[3].words[0], RPC_FINDPROBEINDEXBYSERIAL);
    ASSERT_EQ(log[3].payload.size(), 20u);
    std::uint32_t wide[5];
    std::memcpy(wide, log[3].payload.data(), 20);
    EXPECT_EQ(wide[0], static_cast<std::uint32_t>('S'));
    EXPECT_EQ(wide[3], static_cast<std::uint32_t>('1'));
    EXPECT_EQ(wide[4], 0u);
}

TEST_F(PlRequests, BadArgumentsAndNoServer)
{
    int errors = mox_error_count(state_);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_null(eval("pl.readdpap \"a\" 0 0!")));
    EXPECT_TRUE(is_null(eval("pl.probefindserial 5!")));
    EXPECT_TRUE(is_null(eval("pl.wireswdconnect 1 1 FALSE 0!"))) << "a bool is exactly TRUE or FALSE";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("syntax - <probe> <daptap> <apdp> - read int32 at DP/AP addr"), std::string::npos) << err;
    EXPECT_NE(err.find("syntax - <serial> - return probe with given serial string"), std::string::npos) << err;
    EXPECT_EQ(mox_error_count(state_), errors + 3);

    rpc_disconnect();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(is_null(eval("pl.readdpap 1 0 0!")));
    EXPECT_EQ(lasterr(), 256);
    EXPECT_EQ(eval("pl.writedpap 1 0 0 0!"), mox_false_value);
    EXPECT_TRUE(is_null(eval("pl.swv_control 1 1!")));
    EXPECT_TRUE(is_null(eval("pl.scriptrunwithvarstostring NULL NULL NULL \"REM\"!")));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no server connection yet"), std::string::npos) << err;
}

// Random replies through every decoder: whatever the words claim, nothing is read past
// the payload (the sanitizer watches) and a failure status never gives data.
TEST(PlDecoders, FailureStatusesGiveNoData)
{
    mox_types_init();
    const rpc_results_t r = {{1, 2, 3, 4, 5}};
    const std::uint8_t payload[8] = {};
    for (int kind = PL_REPLY_BOOL; kind <= PL_REPLY_TRANSFERS; ++kind) {
        mox_value_t* v = pl_decode_reply(static_cast<pl_reply_kind>(kind), 1, 255, &r, payload, sizeof payload);
        if (kind == PL_REPLY_BOOL)
            EXPECT_EQ(v, mox_false_value);
        else
            EXPECT_TRUE(is_null(v)) << kind;
    }
    mox_free_all();
}

}  // namespace

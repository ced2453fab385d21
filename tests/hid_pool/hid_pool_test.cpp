// pltool's HID connection pool over a scripted HID library: handle numbering and the full
// pool, the state machine's call order, the send and receive texts, the library's user
// count, the clock's wrap handling and port specifications. Report descriptors are read
// from the bench's hidraw nodes (bralthid.json), as pltool reads them from real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hid_pool/fake_hidapi.h"
#include "pltool_exe/hid_pool.h"

namespace {

const char P1[] = "/dev/simprobe-hidraw-KHID0001";  // 64-byte reports
const char P2[] = "/dev/simprobe-hidraw-KHID0002";  // 512-byte reports

class HidPool : public ::testing::Test {
 protected:
    void SetUp() override
    {
        // Counters, scripts and the library's user count start afresh for each test, so the tests
        // can compare exact call numbers.
        fakehid::reset();
        hid_lib_reset();
        hid_pool_init();
        // Three nodes share one vendor and product id. The middle one has no serial, another usage
        // page and no report descriptor, so it can be found but not opened into the pool.
        fakehid::lib().entries = {
            {P1, 0x1FC9, 0x0143, L"KHID0001", 0, 0},
            {"/dev/simprobe-hidraw-none", 0x1FC9, 0x0143, L"", 0xFF00, 1, false},
            {P2, 0x1FC9, 0x0143, L"KHID0002", 0, 0},
        };
    }
    void TearDown() override
    {
        // The handles are listed first and closed afterwards, so the pool does not change while it
        // is being read. Tests may therefore leave connections open.
        uint32_t open[HID_POOL_SIZE];
        int n = hid_pool_handles(open, HID_POOL_SIZE);
        for (int i = 0; i < n; ++i)
            hid_pool_close(open[i]);
    }
};

TEST_F(HidPool, HandlesCountUpAndAreNeverReused)
{
    uint32_t a = hid_pool_open_path(P1);
    ASSERT_NE(a, 0u);
    uint32_t b = hid_pool_open_path(P2);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(hid_conn_insize(hid_conn_find(a)), 64);
    EXPECT_EQ(hid_conn_outsize(hid_conn_find(b)), 512);
    EXPECT_TRUE(hid_pool_close(a));
    // A second close of the same handle is refused rather than hitting another connection.
    EXPECT_FALSE(hid_pool_close(a));
    EXPECT_EQ(hid_conn_find(a), nullptr);
    uint32_t c = hid_pool_open_path(P1);
    // Closing a frees room in the pool but not its number: if a is 1 and b is 2, the next handle
    // is 3. A stale handle thus cannot reach a newer connection.
    EXPECT_EQ(c, b + 1);
    uint32_t list[4];
    ASSERT_EQ(hid_pool_handles(list, 4), 2);
    EXPECT_EQ(list[0], c);  // most recent first
    EXPECT_EQ(list[1], b);
    // A node without a report descriptor is given back at once.
    int closes = fakehid::lib().close_calls;
    EXPECT_EQ(hid_pool_open_path("/dev/simprobe-hidraw-none"), 0u);
    // The device was opened before the missing descriptor was noticed, so the failed call must
    // also close it.
    EXPECT_EQ(fakehid::lib().close_calls, closes + 1);
    EXPECT_EQ(hid_pool_handles(list, 4), 2);
}

TEST_F(HidPool, SixtyFifthOpenFails)
{
    // The same path may be opened many times, each open taking a place of its own in the pool.
    for (int i = 0; i < HID_POOL_SIZE; ++i)
        ASSERT_NE(hid_pool_open_path(P1), 0u) << i;
    EXPECT_TRUE(hid_pool_full());
    int opens = fakehid::lib().open_calls;
    EXPECT_EQ(hid_pool_open_path(P1), 0u);
    EXPECT_EQ(fakehid::lib().open_calls, opens);  // nothing is opened beyond the pool
    // This specification would normally open the first node, so the full pool is the only reason
    // to fail. The text must be the HID_POOL_FULL one, and the handle stays 0.
    uint32_t h = 0;
    EXPECT_STREQ(hid_open_spec_handle(&h, 0xFFEB, "/0x1fc9:0x143/"), HID_POOL_FULL);
    EXPECT_EQ(h, 0u);
}

// A two-state machine that logs every call.
std::vector<std::string> g_log;

// Length 2 is class 0 and any other length class 1. With the table below, a send of 2 leads to
// state 1 and a send of 3 to state 0, whichever state comes before.
uint32_t classify(hid_conn_t*, int length)
{
    g_log.push_back("classify " + std::to_string(length));
    return length == 2 ? 0 : 1;
}
void enter(hid_conn_t*, uint32_t o, uint32_t n) { g_log.push_back("enter " + std::to_string(o) + ">" + std::to_string(n)); }
void leave(hid_conn_t*, uint32_t o, uint32_t n, hid_fsm_t*)
{
    g_log.push_back("leave " + std::to_string(o) + ">" + std::to_string(n));
}
const char* send1(hid_conn_t*)
{
    g_log.push_back("send 1");
    return nullptr;
}
// Returns a text found nowhere else, so the test can tell that hid_recv passes on the result of
// the state's own receive.
const char* recv1(hid_conn_t*)
{
    g_log.push_back("receive 1");
    return "from receive";
}

TEST_F(HidPool, StateMachineRunsLeaveEnterThenSend)
{
    uint32_t h = hid_pool_open_path(P1);
    hid_conn_t* c = hid_conn_find(h);
    ASSERT_NE(c, nullptr);
    static const uint32_t table[] = {1, 0,   // state 0: class 0 -> 1, class 1 -> 0
                                     1, 0};  // state 1: class 0 -> 1, class 1 -> 0
    // State 0 has no send or receive of its own, so the plain transfer is used; state 1 supplies
    // both.
    static const hid_state_ops_t ops[] = {{enter, leave, nullptr, nullptr}, {enter, leave, send1, recv1}};
    hid_fsm_t m{0, table, ops, classify, 2, 2};
    hid_conn_set_fsm(c, &m);
    g_log.clear();
    EXPECT_EQ(hid_send(c, 2), nullptr);
    EXPECT_EQ(g_log, (std::vector<std::string>{"classify 2", "leave 0>1", "enter 0>1", "send 1"}));
    EXPECT_TRUE(fakehid::lib().written.empty());  // the state's send replaced the write
    g_log.clear();
    EXPECT_EQ(hid_send(c, 2), nullptr);  // no change of state: only the send
    EXPECT_EQ(g_log, (std::vector<std::string>{"classify 2", "send 1"}));
    int got = 0;
    // Four bytes satisfy the minimum of 1, so the text returned cannot come from a short read or a
    // timeout.
    fakehid::lib().reads.push_back({4, {1, 2, 3, 4}});
    EXPECT_STREQ(hid_recv(c, &got, 1, 10), "from receive");
    g_log.clear();
    EXPECT_EQ(hid_send(c, 3), nullptr);  // back to state 0, which writes plainly
    EXPECT_EQ(g_log, (std::vector<std::string>{"classify 3", "leave 1>0", "enter 1>0"}));
    // Of the three sends only the last was made in a state without its own send, so just one write
    // reached the library.
    EXPECT_EQ(fakehid::lib().written.size(), 1u);
    // The machine is a local variable and TearDown closes the connection after this function has
    // returned, so the connection must let go of it here.
    hid_conn_set_fsm(c, nullptr);
}

TEST_F(HidPool, SendAndReceiveTexts)
{
    hid_conn_t* c = hid_conn_find(hid_pool_open_path(P1));
    ASSERT_NE(c, nullptr);
    auto& l = fakehid::lib();
    int got = 0;
    // One byte more than the node's 64-byte report. The length is checked before the library is
    // called, so nothing is written.
    EXPECT_STREQ(hid_send_plain(c, 65), "HID packet is too long for endpoint");
    EXPECT_TRUE(l.written.empty());
    // The library claims 3 of 5 bytes, which must count as an error although the result is
    // positive.
    l.write_result = 3;
    EXPECT_STREQ(hid_send_plain(c, 5), "HID packet sent only partially");
    l.write_result = -1;
    EXPECT_STREQ(hid_send_plain(c, 5), "HID Error");
    // Back to accepting the whole length; 64 is the longest packet this node takes.
    l.write_result = -2;
    EXPECT_EQ(hid_send_plain(c, 64), nullptr);
    struct {
        int result;
        int minimum;
        const char* text;
    } reads[] = {
        {0, 1, "no HID packet received (timed out)"},
        {3, 5, "HID packet received with less data than expected"},
        {-1, 1, "HID Error"},
        {5, 5, nullptr},
    };
    for (auto& r : reads) {
        // Bytes are made up only for positive results; a negative one used as a vector size would
        // turn into a huge count.
        l.reads.push_back({r.result, std::vector<unsigned char>(r.result > 0 ? r.result : 0, 0x40)});
        const char* err = hid_recv_plain(c, &got, r.minimum, 10);
        if (r.text)
            EXPECT_STREQ(err, r.text) << r.result;
        else
            EXPECT_EQ(err, nullptr);
        // The count is handed back on failure too: 0 after a timeout, 3 for a short packet and -1
        // for a library error.
        EXPECT_EQ(got, r.result);
    }
}

TEST_F(HidPool, LibraryCountsItsUsers)
{
    // A release without users returns 0 and must not take the count below zero.
    EXPECT_EQ(hid_lib_release(nullptr), 0);
    hid_lib_addref();
    hid_lib_addref();
    EXPECT_TRUE(hid_lib_bind(nullptr));
    // The second bind finds the library already bound, so hid_init has run once for both users.
    EXPECT_TRUE(hid_lib_bind(nullptr));
    EXPECT_EQ(fakehid::lib().init_calls, 1);
    EXPECT_EQ(hid_lib_release(nullptr), 1);
    EXPECT_EQ(fakehid::lib().exit_calls, 0);
    // The last user's release runs hid_exit and unbinds the library. It still returns 1, as did
    // the first; only a release with no user left returns 0.
    EXPECT_EQ(hid_lib_release(nullptr), 1);
    EXPECT_EQ(fakehid::lib().exit_calls, 1);
    EXPECT_FALSE(hid_lib_bound());
    EXPECT_EQ(hid_lib_release(nullptr), 0);
    EXPECT_EQ(fakehid::lib().exit_calls, 1);
    // A failing hid_init must come back as a failed bind.
    fakehid::lib().init_result = -1;
    EXPECT_FALSE(hid_lib_bind(nullptr));
}

TEST(HidClock, WrapsExtendAcrossTheEpoch)
{
    const uint32_t epoch = 7;
    // Epoch 7 with 0xFFFFFE00 as the last reading. The second step falls from 0xFFFFFF00 to 0x100,
    // which is taken as a wrap, so it extends to 0x800000100. The third, 0xFFFFFF80, is then read
    // as a late stamp of epoch 7 and gives 0x7FFFFFF80, with the wrap still marked.
    hid_clock_t c{epoch, 0xFFFFFE00u, 0};  // as after a probe-time read
    struct {
        uint32_t t;
        uint64_t extended;
        bool wrapped;
    } steps[] = {
        {0xFFFFFF00u, uint64_t(epoch) << 32 | 0xFFFFFF00u, false},
        {0x00000100u, uint64_t(epoch + 1) << 32 | 0x100u, true},    // the wrap
        {0xFFFFFF80u, uint64_t(epoch) << 32 | 0xFFFFFF80u, true},   // late stamp, before the wrap
    };
    for (auto& s : steps) {
        // The reading is observed before it is extended, since the extension relies on the wrap
        // that the observation records.
        clock_observe(&c, s.t);
        uint64_t stamp = s.t;
        clock_extend(&c, &stamp);
        EXPECT_EQ(stamp, s.extended) << std::hex << s.t;
        EXPECT_EQ(c.wrapped != 0, s.wrapped) << std::hex << s.t;
    }
    // Once the wrap is resolved (epoch up, last 0), a stamp from before it is epoch - 1.
    c = hid_clock_t{epoch + 1, 0x100, 0};
    uint64_t old = 0xFFFFFF00u;
    clock_extend(&c, &old);
    EXPECT_EQ(old, uint64_t(epoch) << 32 | 0xFFFFFF00u);
}

TEST_F(HidPool, PortSpecifications)
{
    // With 0xFFEB as the page, only the first and third nodes count, so ":2" is the KHID0002 node
    // and ":3" finds nothing. Page 0xff00 picks the middle node, whose open then fails. Ids may be
    // decimal: 8137 is 0x1FC9 and 323 is 0x143. 0x11fc9 does not fit 16 bits and is a syntax
    // error.
    struct {
        const char* spec;
        const char* path;  // the node opened, or null
        const char* error;
    } cases[] = {
        {"/0x1fc9:0x143", P1, nullptr},
        {"/0x1fc9:0x143/", P1, nullptr},
        {"/0x1fc9:0x143/KHID0002", P2, nullptr},
        {"/0x1fc9:0x143/KHID0002:1", P2, nullptr},
        {"/8137:323/:2", P2, nullptr},
        {"/0x1fc9:0x143:0xffeb/:1", P1, nullptr},
        {"@/dev/simprobe-hidraw-KHID0002", P2, nullptr},
        {"/0x1fc9:0x143/:3", nullptr, "no HID device matching specification"},
        {"/0x1fc9:0x143:0xff00/", nullptr, "couldn't open HID specification's path"},
        {"/0x1fc9:0x143/KHID0009", nullptr, "no HID device matching specification"},
        {"/0x1fc9:0x143/:0", nullptr, "incorrect HID spec - instance number must be > 0"},
        {"/0x1fc9:0x143/:-2", nullptr, "incorrect HID spec - instance number must be > 0"},
        {"/0x1fc9:0x143/:x", nullptr, "incorrect HID spec - serial/instance number bad"},
        {"/0x1fc9:0x143/KHID0001 more", nullptr, "incorrect HID spec - serial/instance number bad"},
        {"/0x1fc9", nullptr, "incorrect HID spec - syntax: @<path> | /0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]"},
        {"/0x1fc9:0x143x", nullptr, "incorrect HID spec - syntax: @<path> | /0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]"},
        {"/0x11fc9:0x143/", nullptr, "incorrect HID spec - syntax: @<path> | /0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]"},
        {"@/dev/simprobe-hidraw-none", nullptr, "couldn't open HID path given"},
        {"x", nullptr, "unknown Bralt USB HID trace port specification"},
        {"", nullptr, "unknown Bralt USB HID trace port specification"},
    };
    for (auto& t : cases) {
        // Starts at a value that is not 0, so a failed call must be seen to clear the handle.
        uint32_t h = 99;
        const char* err = hid_open_spec_handle(&h, 0xFFEB, t.spec);
        if (t.error) {
            EXPECT_STREQ(err, t.error) << t.spec;
            EXPECT_EQ(h, 0u) << t.spec;
            continue;
        }
        ASSERT_EQ(err, nullptr) << t.spec;
        hid_conn_t* c = hid_conn_find(h);
        ASSERT_NE(c, nullptr) << t.spec;
        EXPECT_STREQ(c->path, t.path) << t.spec;
        // Closed in each round, so the cases do not fill the pool and each starts alike.
        hid_pool_close(h);
    }
    // A serial longer than the 1023 characters a port text may hold is refused, not truncated.
    std::string longspec = "/0x1fc9:0x143/" + std::string(1100, 'K');
    uint32_t h = 0;
    EXPECT_STREQ(hid_open_spec_handle(&h, 0xFFEB, longspec.c_str()), "incorrect HID spec - serial/instance number bad");
}

}  // namespace

// The ITM/DWT decoder on hand-made packet streams (one table row per packet form), its
// resumption inside a packet, and the lines `stream.swvparse` prints for each packet.
#include <gtest/gtest.h>

#include <string>

#include "pltool_exe/swvparse.h"
#include "stream/itm_helpers.h"

using itmtest::decode;

namespace {

struct Expect {
    int kind;
    uint64_t value;
    int a, b;       // -1: not checked
    int64_t ext;    // -1: not checked (EXTENSN only)
};

struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::vector<Expect> packets;
    bool all_bad;
};

const std::vector<Case> kCases = {
    {"sync after five zeros", {0, 0, 0, 0, 0, 0x80}, {{ITM_SYNC, 0, -1, -1, -1}}, false},
    {"sync after more zeros", {0, 0, 0, 0, 0, 0, 0, 0x80, 0x70}, {{ITM_SYNC, 0, -1, -1, -1}, {ITM_OVRFLOW, 0, -1, -1, -1}}, false},
    {"four zeros then 0x80 is reserved with a continued payload",
     {0, 0, 0, 0, 0x80, 0x81, 0x82, 0x03, 0x70},
     {{ITM_PROTBAD, 0, -1, -1, -1}, {ITM_OVRFLOW, 0, -1, -1, -1}}, false},
    {"reserved payload stops at seven bytes",
     {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x70},
     {{ITM_PROTBAD, 0, -1, -1, -1}, {ITM_OVRFLOW, 0, -1, -1, -1}}, false},
    {"software source, one byte", {0x01, 0x41}, {{ITM_SOFTSRC, 0x41, 0, 1, -1}}, false},
    {"software source, two bytes on port 2", {0x12, 0x34, 0x12}, {{ITM_SOFTSRC, 0x1234, 2, 2, -1}}, false},
    {"software source, four bytes", {0x0B, 0x11, 0x22, 0x33, 0x44}, {{ITM_SOFTSRC, 0x44332211, 1, 4, -1}}, false},
    {"zero and 0x80 bytes in a payload are data",
     {0xFB, 0x00, 0x80, 0x00, 0x00}, {{ITM_SOFTSRC, 0x8000, 31, 4, -1}}, false},
    {"hardware source", {0x17, 0x00, 0x10, 0x00, 0x20}, {{ITM_HARDSRC, 0x20001000, 2, 4, -1}}, false},
    {"overflow", {0x70}, {{ITM_OVRFLOW, 0, -1, -1, -1}}, false},
    {"short local timestamp", {0x20}, {{ITM_LOCALTS, 2, 0, 0, -1}}, false},
    {"continued local timestamp", {0xD0, 0x81, 0x01}, {{ITM_LOCALTS, 0x81, 1, 0, -1}}, false},
    {"local timestamp keeps 32 bits", {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
     {{ITM_LOCALTS, 0xFFFFFFFF, 0, 1, -1}}, false},
    {"global timestamp low", {0x94, 0x81, 0x61}, {{ITM_GLOBLLO, 0x81, 1, 1, -1}}, false},
    {"global timestamp high", {0xB4, 0x81, 0x01}, {{ITM_GLOBLHI, uint64_t{0x81} << 26, -1, -1, -1}}, false},
    {"global timestamp high keeps 64 bits",
     {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {{ITM_GLOBLHI, ~uint64_t{0} << 26, -1, -1, -1}}, false},
    {"reserved timestamp header with bit 7", {0x84, 0x05}, {{ITM_PROTBAD, 0, -1, -1, -1}}, false},
    {"reserved header without payload", {0x04, 0x70}, {{ITM_PROTBAD, 0, -1, -1, -1}, {ITM_OVRFLOW, 0, -1, -1, -1}}, false},
    {"short extension", {0x7C}, {{ITM_EXTENSN, 1, -1, -1, 7}}, false},
    {"extension with payload", {0x88, 0x81, 0x01}, {{ITM_EXTENSN, 0, -1, -1, 0x408}}, false},
    {"extension with four payload bytes", {0x98, 0x80, 0x80, 0x80, 0xFF},
     {{ITM_EXTENSN, 0, -1, -1, 0xFF000001}}, false},
    {"all-BAD mode", {0x01, 0x41, 0, 0, 0, 0, 0, 0x80, 0x70},
     {{ITM_BAD, 0, -1, -1, -1}, {ITM_BAD, 0, -1, -1, -1}, {ITM_SYNC, 0, -1, -1, -1}, {ITM_BAD, 0, -1, -1, -1}}, true},
};

TEST(StreamItmDecode, PacketForms)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        auto got = decode(c.bytes, SIZE_MAX, c.all_bad);
        ASSERT_EQ(got.size(), c.packets.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const Expect &e = c.packets[i];
            EXPECT_EQ(got[i].kind, e.kind) << i;
            EXPECT_EQ(got[i].value, e.value) << i;
            if (e.a >= 0) {
                EXPECT_EQ(got[i].a, e.a) << i;
            }
            if (e.b >= 0) {
                EXPECT_EQ(got[i].b, e.b) << i;
            }
            if (e.ext >= 0) {
                EXPECT_EQ(got[i].ext, static_cast<uint32_t>(e.ext)) << i;
            }
        }
        // Cut anywhere, in two reads, the list is the same.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_TRUE(itmtest::same(decode(c.bytes, cut, c.all_bad), got)) << "cut at " << cut;
    }
}

TEST(StreamItmDecode, ResumesInsideAPacketAndResets)
{
    std::vector<uint8_t> data = {0x0B, 0x11, 0x22};
    itmtest::Bytes b{&data, 0, data.size()};
    itm_decoder_t *d = itm_decoder_new(itmtest::next_byte, &b, false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(itm_decoder_user(d), &b);
    itm_packet_t p;
    EXPECT_EQ(itm_decoder_next(d, &p), 0);
    data.insert(data.end(), {0x33, 0x44});
    b.end = data.size();
    ASSERT_EQ(itm_decoder_next(d, &p), 1);
    EXPECT_EQ(p.kind, ITM_SOFTSRC);
    EXPECT_EQ(p.value, 0x44332211u);

    // A reset drops the packet begun: its payload bytes are then read as headers.
    data.insert(data.end(), {0x0B, 0x11});
    b.end = data.size();
    EXPECT_EQ(itm_decoder_next(d, &p), 0);
    itm_decoder_reset(d);
    data.push_back(0x70);
    b.end = data.size();
    ASSERT_EQ(itm_decoder_next(d, &p), 1);
    EXPECT_EQ(p.kind, ITM_OVRFLOW);

    itm_decoder_free(&d);
    EXPECT_EQ(d, nullptr);
    itm_decoder_free(&d);
    itm_decoder_free(nullptr);
}

// The lines of `stream.swvparse` for a byte stream.
std::string swvparse_lines(const std::vector<uint8_t> &data, bool showdata)
{
    itmtest::Bytes b{&data, 0, data.size()};
    swvparse_input_t in{};
    in.next = itmtest::next_byte;
    in.ctx = &b;
    itm_decoder_t *d = itm_decoder_new(swvparse_getc, &in, false);
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    itm_packet_t p;
    for (;;) {
        swvparse_packet_begin(&in);
        if (!itm_decoder_next(d, &p))
            break;
        swvparse_print(&sink, &p, &in, showdata);
    }
    itm_decoder_free(&d);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&sink, &t, &n);
    std::string out(t, n);
    mox_sink_buffer_release(&sink);
    return out;
}

TEST(StreamSwvparse, PacketLines)
{
    const std::vector<uint8_t> hand = {0, 0, 0, 0, 0, 0x80, 0x01, 0x41, 0x0b, 0x11, 0x22, 0x33, 0x44,
                                       0x70, 0x20, 0x94, 0x81, 0x61, 0x04};
    EXPECT_EQ(swvparse_lines(hand, false), "SYNC   \n"
                                           "SOFTSRC 0 0x41 (A)\n"
                                           "SOFTSRC 1 0x44332211 (\\x11\"3D)\n"
                                           "OVRFLOW\n"
                                           "LOCALTS 0x2\n"
                                           "GLOBLLO 0x0000081 wrap force\n"
                                           "PROTBAD\n");

    struct Row {
        std::vector<uint8_t> bytes;
        const char *line;
    };
    const Row rows[] = {
        {{0x17, 0x00, 0x10, 0x00, 0x20}, "HARDSRC 2 (pcsample) 0x20001000\n"},
        {{0x15, 0x00}, "HARDSRC 2 (pcsleep) 0x00\n"},
        {{0x15, 0x01}, "HARDSRC 2 (pcsample) 0x01\n"},
        {{0x0D, 0x12}, "HARDSRC 1 (exception) 0x12\n"},
        {{0xC5, 0x01}, "HARDSRC 24 (undef8) 0x01\n"},
        {{0x02, 0x0D, 0x5C}, "SOFTSRC 0 0x5C0D (\\r\\\\)\n"},
        {{0x01, 0x0A}, "SOFTSRC 0 0x0A (\\n)\n"},
        {{0xD0, 0x05}, "LOCALTS 0x5 src\n"},
        {{0xB4, 0x01}, "GLOBLHI 0x4000000\n"},
        {{0x7C}, "EXTENSN sh1 0x7\n"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(swvparse_lines(r.bytes, false), r.line);
}

TEST(StreamSwvparse, ShowDataPrefix)
{
    EXPECT_EQ(swvparse_lines({0x70, 0x84, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x07}, true),
              "       0: 70 " + std::string(15, ' ') + " OVRFLOW\n"
              "       1: 84 81 82 83 84 85 !PROTBAD\n");
}

} // namespace

// Analog sample blocks: layouts, sample counts at the edges of a block, time stamps and
// their 64-bit extension, calibration, range shares and point-share products, source
// checks and the framings' texts, and blocks made by the bench probe's own encoders (and
// by its firmware) decoding to the samples that made them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pltool_exe/analog_blocks.h"
#include "simprobe/bralthid/bralt_blocks.h"
#include "simprobe/bralthid/bralt_firmware.h"

namespace {

namespace sb = simbralthid;

struct Rec {
    std::string kind;  // "s", "a", "t", "end"
    uint32_t source;
    uint64_t time;
    uint64_t v1;  // value, or sum, or event
    uint32_t count, min, max;
    std::string err;
};

struct Recorder {
    std::vector<Rec> recs;
    const char* fail_at_sample = nullptr;  // returned by every sample call
    outformat_inst_t inst{};
    Recorder()
    {
        inst.sample = [](mox_sink_t*, void* u, const analog_source_slot_t* s, uint64_t t, uint32_t v) -> const char* {
            auto* r = static_cast<Recorder*>(u);
            r->recs.push_back({"s", s->id, t, v, 0, 0, 0, ""});
            return r->fail_at_sample;
        };
        inst.average = [](mox_sink_t*, void* u, const analog_source_slot_t* s, uint64_t t, uint32_t c, uint64_t sum,
                          uint32_t mn, uint32_t mx) -> const char* {
            static_cast<Recorder*>(u)->recs.push_back({"a", s->id, t, sum, c, mn, mx, ""});
            return nullptr;
        };
        inst.trigger = [](mox_sink_t*, void* u, uint64_t t, uint32_t e) -> const char* {
            static_cast<Recorder*>(u)->recs.push_back({"t", 0, t, e, 0, 0, 0, ""});
            return nullptr;
        };
        inst.block_end = [](mox_sink_t*, void* u, const analog_source_slot_t* s, const char* err) -> const char* {
            static_cast<Recorder*>(u)->recs.push_back({"end", s->id, 0, 0, 0, 0, 0, err ? err : ""});
            return nullptr;
        };
        inst.sample_user = inst.average_user = inst.trigger_user = inst.block_end_user = this;
    }
    std::vector<Rec> of(const std::string& kind) const
    {
        std::vector<Rec> out;
        for (const Rec& r : recs)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
};

class AnalogBlocks : public ::testing::Test {
 protected:
    analog_handle_state_t state{};
    hid_clock_t clock{0, 0, 0};
    analog_decode_ctx_t ctx{};
    Recorder rec;

    void SetUp() override
    {
        analog_handle_state_reset(&state);
        ctx.state = &state;
        ctx.clock = &clock;
    }
    void activate(unsigned id, uint32_t rate)
    {
        state.slots[id].active = true;
        state.slots[id].rate = rate;
    }
    analog_source_info_t& info(unsigned id)
    {
        state.slots[id].info_valid = true;
        return state.slots[id].info;
    }
    const char* decode(uint8_t type, const std::vector<uint8_t>& p)
    {
        return analog_block_to_outformat(&rec.inst, type, p.data(), p.size(), &ctx);
    }
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST_F(AnalogBlocks, SampleCountsStayInsideTheBlock)
{
    activate(2, 1000);
    struct {
        uint8_t type;
        std::vector<uint8_t> payload;
        std::vector<uint64_t> values;
    } cases[] = {
        // DATA12, L 8: sample 0 from [4] and [5], sample 1 from [6] and the top of [7].
        {ANALOG_DATA12, {1, 0, 0, 0, 0x2A, 0xBC, 0x34, 0x5F}, {0xBCA, 0x534}},
        {ANALOG_DATA12, {1, 0, 0, 0, 0x2A, 0xBC, 0x34}, {0xBCA}},
        {ANALOG_DATA12, {1, 0, 0, 0, 0x2A}, {}},
        {ANALOG_XDATA16, {1, 0, 0, 0, 2, 0x34, 0x12, 0x78}, {0x1234}},
        // XDATA16PAIR, L 9: a pair needs bytes 6 to 9, so none.
        {ANALOG_XDATA16PAIR, {1, 0, 0, 0, 2, 2, 1, 0, 2}, {}},
        {ANALOG_XDATA16PAIR, {1, 0, 0, 0, 2, 2, 1, 0, 2, 0}, {1, 2}},
        // Averaging layouts shorter than one record read nothing.
        {ANALOG_AVEDATA12, {2, 1, 0, 0, 0, 5, 0, 0, 0}, {}},
        {ANALOG_XAVEDATA16, {2, 1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0}, {}},
        {ANALOG_XAVEDATA16PAIR, {2, 2, 1, 0, 0, 0, 5, 0, 0, 0, 1}, {}},
    };
    for (auto& c : cases) {
        rec.recs.clear();
        ASSERT_EQ(decode(c.type, c.payload), nullptr) << int(c.type) << " L " << c.payload.size();
        std::vector<uint64_t> got;
        for (const Rec& r : rec.recs)
            if (r.kind == "s" || r.kind == "a")
                got.push_back(r.v1);
        EXPECT_EQ(got, c.values) << int(c.type) << " L " << c.payload.size();
    }
}

TEST_F(AnalogBlocks, SampleTimesComeFromTheFirstStampAndTheRate)
{
    activate(1, 3);
    std::vector<uint8_t> p = le32(10);
    p.insert(p.end(), {0x10, 0, 0, 0, 0, 0, 0});  // L 11: 4 samples of source 1
    ASSERT_EQ(decode(ANALOG_DATA12, p), nullptr);
    auto s = rec.of("s");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].time, 10u);
    EXPECT_EQ(s[1].time, (30u + 1000000u) / 3);
    EXPECT_EQ(s[2].time, (30u + 2000000u) / 3);
    EXPECT_EQ(s[0].source, 1u);
}

TEST_F(AnalogBlocks, StampsExtendAcrossAWrap)
{
    activate(0, 1000);
    clock.epoch = 5;
    clock.last = 0xFFFFFE00u;  // as after a probe-time read
    auto block = [](uint32_t t32) {
        std::vector<uint8_t> p = le32(t32);
        p.insert(p.end(), {0, 7, 0});
        return p;
    };
    ASSERT_EQ(decode(ANALOG_XDATA16, block(0xFFFFFF00u)), nullptr);
    ASSERT_EQ(decode(ANALOG_XDATA16, block(0x100u)), nullptr);
    auto s = rec.of("s");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].time, (uint64_t(5) << 32) + 0xFFFFFF00u);
    EXPECT_EQ(s[1].time, (uint64_t(6) << 32) + 0x100u);
    EXPECT_TRUE(clock.wrapped);
}

TEST_F(AnalogBlocks, CalibrationRangeSharesAndProducts)
{
    activate(0, 100);
    activate(1, 100);
    activate(3, 100);
    info(0).cal_mul = 2;
    info(0).cal_offset = -100;
    std::vector<uint8_t> p = le32(1);
    p.insert(p.end(), {0, 30, 0, 60, 0});
    ASSERT_EQ(decode(ANALOG_XDATA16, p), nullptr);
    auto s = rec.of("s");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].v1, 0u);   // 2 * 30 - 100 clamps to 0
    EXPECT_EQ(s[1].v1, 20u);  // 2 * 60 - 100

    // A range share outside 0..15 counts as none: the sample stays with its own source.
    rec.recs.clear();
    info(1).range_share = 99;
    p = le32(1);
    p.insert(p.end(), {1, 9, 0});
    ASSERT_EQ(decode(ANALOG_XDATA16, p), nullptr);
    ASSERT_EQ(rec.of("s").size(), 1u);
    EXPECT_EQ(rec.of("s")[0].source, 1u);
    EXPECT_EQ(rec.of("s")[0].v1, 9u);

    // Source 1 in mA shared into source 3 in uA.
    rec.recs.clear();
    info(1).range_share = 3;
    info(1).unit_div = 1000;
    info(3).unit_div = 1000000;
    ASSERT_EQ(decode(ANALOG_XDATA16, p), nullptr);
    EXPECT_EQ(rec.of("s")[0].source, 3u);
    EXPECT_EQ(rec.of("s")[0].v1, 9000u);

    // Sources 0 and 1 in point set 4, range ratio 2: one product A * B / d.
    rec.recs.clear();
    info(0) = analog_source_info_t{};
    analog_source_info_default(&info(0));
    info(1) = info(0);
    info(0).point_share = info(1).point_share = 4;
    info(0).range_ratio = 2;
    p = le32(1);
    p.insert(p.end(), {0, 1, 3, 0, 7, 0});
    ASSERT_EQ(decode(ANALOG_XDATA16PAIR, p), nullptr);
    ASSERT_EQ(rec.of("s").size(), 1u);
    EXPECT_EQ(rec.of("s")[0].source, 4u);
    EXPECT_EQ(rec.of("s")[0].v1, 11u);  // round(21 / 2)
    ASSERT_EQ(rec.of("end").size(), 1u);
}

TEST_F(AnalogBlocks, AveragedRecords)
{
    activate(0, 10);
    // XAVEDATA16: both top bits of W and 16 below them, count low 5: sum 16, count 773.
    std::vector<uint8_t> p{0};
    for (auto b : le32(50))
        p.push_back(b);
    for (auto b : le32(0xC0000010u))
        p.push_back(b);
    p.insert(p.end(), {5, 1, 0, 9, 0});
    ASSERT_EQ(decode(ANALOG_XAVEDATA16, p), nullptr);
    auto a = rec.of("a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].v1, 16u);
    EXPECT_EQ(a[0].count, 773u);
    EXPECT_EQ(a[0].min, 1u);
    EXPECT_EQ(a[0].max, 9u);

    // AVEDATA12: a record stamped 0 is skipped with the one after it (20 bytes).
    rec.recs.clear();
    std::vector<uint8_t> q{0};
    q.insert(q.end(), 10, 0);  // t32 0
    std::vector<uint8_t> skipped = le32(77);
    skipped.insert(skipped.end(), {1, 0, 0, 0x23, 0x41, 0x56});
    q.insert(q.end(), skipped.begin(), skipped.end());
    std::vector<uint8_t> kept = le32(99);
    kept.insert(kept.end(), {40, 0, 0, 0x23, 0x41, 0x56});
    q.insert(q.end(), kept.begin(), kept.end());
    ASSERT_EQ(decode(ANALOG_AVEDATA12, q), nullptr);
    a = rec.of("a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].time, 99u);
    EXPECT_EQ(a[0].v1, 40u);
    EXPECT_EQ(a[0].min, 0x423u);
    EXPECT_EQ(a[0].max, 0x561u);
    EXPECT_EQ(a[0].count, (31u * 8 - 32) / 12);

    // XTRIGGEREV, L 12: one event, the last four bytes ignored.
    rec.recs.clear();
    std::vector<uint8_t> t = le32(5);
    for (auto b : le32(0x80))
        t.push_back(b);
    t.insert(t.end(), {1, 2, 3, 4});
    ASSERT_EQ(decode(ANALOG_XTRIGGEREV, t), nullptr);
    ASSERT_EQ(rec.of("t").size(), 1u);
    EXPECT_EQ(rec.of("t")[0].v1, 0x80u);
}

TEST_F(AnalogBlocks, SourceChecksAndFramingTexts)
{
    activate(1, 0);  // configured at rate 0: refused like an inactive source
    std::vector<uint8_t> d12 = le32(1);
    d12.insert(d12.end(), {0x10, 0, 0, 0});
    EXPECT_EQ(decode(ANALOG_DATA12, d12), ANALOG_DATA12_INACTIVE);
    EXPECT_STREQ(ANALOG_DATA12_INACTIVE, "data from inactive 12-bit sample source");
    EXPECT_EQ(decode(ANALOG_AVEDATA12, {1}), ANALOG_AVE12_INACTIVE);
    EXPECT_EQ(decode(ANALOG_AVEDATA12, {16}), ANALOG_AVE12_UNKNOWN);
    EXPECT_TRUE(rec.recs.empty());

    struct {
        bool blocks;
        std::vector<uint8_t> reply;
        const char* text;
    } cases[] = {
        {false, {0x12, 0}, ANALOG_GETBUFFER_BAD_HEADER},
        {false, {30 | 0xC0, 0}, ANALOG_GETBUFFER_UNKNOWN},
        {false, {ANALOG_DATA12, 1, 0, 0, 0, 0x10, 0, 0}, ANALOG_DATA12_INACTIVE},
        {true, {ANALOG_XDATA16, 6, 0, 1, 0, 0, 0, 1, 5}, ANALOG_GET_BAD_HEADER},  // rate 0
        {true, {ANALOG_XDATA16, 6, 0, 1, 0, 0, 0, 9, 5}, ANALOG_GET_BAD_HEADER},  // inactive
        {true, {0x55, 0, 0}, ANALOG_GET_BAD_HEADER},
        {true, {ANALOG_XDATA16, 60, 0, 1}, ANALOG_GET_BAD_HEADER},  // runs past the reply
        {true, {ANALOG_XNODATA, 0, 0, 0x55}, nullptr},
    };
    for (auto& c : cases) {
        size_t bytes = 99;
        const char* err = analog_reply_decode(analog_block_to_outformat, &rec.inst, &ctx, c.blocks, c.reply.data(),
                                              static_cast<int>(c.reply.size()), 64, &bytes);
        EXPECT_EQ(err, c.text) << (err ? err : "null");
    }
    EXPECT_TRUE(rec.recs.empty());
    std::vector<uint8_t> big(1100, ANALOG_XNODATA);
    size_t bytes = 0;
    EXPECT_EQ(analog_reply_decode(analog_block_to_outformat, &rec.inst, &ctx, true, big.data(), 1025, 1024, &bytes),
              ANALOG_TOO_MANY_BYTES);

    // An output operation's error ends the block with that text, through block_end.
    activate(0, 100);
    rec.fail_at_sample = "sink full";
    std::vector<uint8_t> x{ANALOG_XDATA16, 9, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, ANALOG_XNODATA, 0, 0};
    EXPECT_STREQ(analog_reply_decode(analog_block_to_outformat, &rec.inst, &ctx, true, x.data(),
                                     static_cast<int>(x.size()), 64, &bytes),
                 "sink full");
    ASSERT_EQ(rec.of("s").size(), 1u);
    ASSERT_EQ(rec.of("end").size(), 1u);
    EXPECT_EQ(rec.of("end")[0].err, "sink full");
}

TEST_F(AnalogBlocks, BenchEncodersRoundTrip)
{
    activate(0, 1000);
    activate(5, 1000);
    for (size_t l : {63u, 511u}) {  // DATA12 filling 64- and 512-byte legacy reports
        rec.recs.clear();
        const size_t n = sb::data12_capacity(l);
        std::vector<uint32_t> s(n);
        for (size_t i = 0; i < n; i++)
            s[i] = static_cast<uint32_t>((i * 37) & 0xFFF);
        ASSERT_EQ(decode(ANALOG_DATA12, sb::data12(1000, 5, s.data(), l)), nullptr);
        auto got = rec.of("s");
        ASSERT_EQ(got.size(), n) << l;
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(got[i].v1, s[i]) << l << " " << i;
            EXPECT_EQ(got[i].source, 5u);
        }
    }
    rec.recs.clear();
    ASSERT_EQ(decode(ANALOG_XDATA16, sb::xdata16(7, 0, {1, 65535, 3})), nullptr);
    ASSERT_EQ(decode(ANALOG_XDATA16PAIR, sb::xdata16pair(7, 0, 5, {4, 5}, {6, 7})), nullptr);
    std::vector<uint64_t> got;
    for (const Rec& r : rec.of("s"))
        got.push_back(r.v1);
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 65535, 3, 4, 6, 5, 7}));

    rec.recs.clear();
    sb::Average r1{100, 773, 16, 1, 9}, r2{200, 2, 0x3FFFFFFF, 0, 65535};
    ASSERT_EQ(decode(ANALOG_XAVEDATA16, sb::xavedata16(0, {r1, r2})), nullptr);
    ASSERT_EQ(decode(ANALOG_XAVEDATA16PAIR, sb::xavedata16pair(0, 5, {r1}, {r2})), nullptr);
    sb::Average r3{300, 39, 4000, 0xABC, 0x123};
    ASSERT_EQ(decode(ANALOG_AVEDATA12, sb::avedata12(5, {r3})), nullptr);
    auto a = rec.of("a");
    ASSERT_EQ(a.size(), 5u);
    const sb::Average* want[] = {&r1, &r2, &r1, &r2, &r3};
    const uint32_t times[] = {100, 200, 100, 100};  // a pair's records carry A's stamp
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(a[i].time, times[i]);
        EXPECT_EQ(a[i].v1, want[i]->sum) << i;
        EXPECT_EQ(a[i].min, want[i]->min) << i;
        EXPECT_EQ(a[i].max, want[i]->max) << i;
    }
    EXPECT_EQ(a[0].count, 773u);
    EXPECT_EQ(a[4].v1, 4000u);
    EXPECT_EQ(a[4].min, 0xABCu);
    EXPECT_EQ(a[4].max, 0x123u);
    ASSERT_EQ(decode(ANALOG_XTRIGGEREV, sb::xtriggerev({{11, 1}, {12, 4}})), nullptr);
    EXPECT_EQ(rec.of("t").size(), 2u);
}

// The bench firmware's VOLTAGE GET reply: a ramp source sampled on the probe clock decodes
// to consecutive raw values from 0, in order, across replies.
TEST_F(AnalogBlocks, BenchFirmwareRepliesDecode)
{
    sb::Config cfg;
    cfg.report_size = 64;
    sb::SourceConfig src;
    src.id = 2;
    cfg.sources.push_back(src);
    sb::Firmware fw(cfg, nullptr);
    const uint8_t config[] = {31, 2, 0xE8, 0x03, 0, 0};  // source 2 at 1000 Hz
    ASSERT_EQ(fw.receive(config, sizeof config)[0], 31);
    activate(2, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 0; i < 4; i++) {
        const uint8_t get[] = {32};
        std::vector<uint8_t> reply = fw.receive(get, 1);
        ASSERT_EQ(reply.size(), 64u);
        size_t bytes = 0;
        ASSERT_EQ(analog_reply_decode(analog_block_to_outformat, &rec.inst, &ctx, true, reply.data(), 64, 64, &bytes),
                  nullptr);
    }
    auto s = rec.of("s");
    ASSERT_GE(s.size(), 40u);
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(s[i].v1, i);
    for (size_t i = 1; i < s.size(); i++)
        EXPECT_GE(s[i].time, s[i - 1].time);
}

TEST_F(AnalogBlocks, ValuesAndRawNames)
{
    activate(0, 10);
    mox_dir_t* result = mox_vector_new();
    ASSERT_NE(result, nullptr);
    std::vector<uint8_t> p = le32(1);
    p.insert(p.end(), {0x00, 0x12, 0x34, 0x56, 0x78});
    ASSERT_EQ(analog_block_to_values(result, ANALOG_DATA12, p.data(), p.size(), &ctx), nullptr);
    ASSERT_EQ(analog_block_to_values_x(result, ANALOG_DATA12, p.data(), p.size(), &ctx), nullptr);
    ASSERT_EQ(analog_block_to_values(result, ANALOG_NODATA, p.data(), 0, &ctx), nullptr);
    ASSERT_EQ(analog_block_raw(result, ANALOG_XTRIGGEREV, p.data(), 3, &ctx), nullptr);
    ASSERT_EQ(mox_dir_count(result), 4);
    const char* names[] = {"DATA12", "XDATA12", "NODATA", "XTRIGGEREV"};
    for (int i = 0; i < 4; i++) {
        mox_value_t* block = mox_dir_get_index(result, i);
        ASSERT_TRUE(block && mox_is_type(block, &mox_type_dir_plain));
        mox_value_t* entry = mox_dir_get(reinterpret_cast<mox_dir_t*>(block), names[i]);
        ASSERT_NE(entry, nullptr) << names[i];
        if (i < 2) {  // [source, three [time, value] entries]
            ASSERT_TRUE(mox_is_type(entry, &mox_type_dir_vector));
            EXPECT_EQ(mox_dir_count(reinterpret_cast<mox_dir_t*>(entry)), 4);
        } else {
            EXPECT_TRUE(i == 2 ? entry == &mox_null || mox_is_type(entry, &mox_type_nul)
                               : mox_is_type(entry, &mox_type_string));
        }
    }
}

}  // namespace

// The ITM fixture program on the bench's target model: the debugger enables trace
// (DEMCR.TRCENA, ITM_TCR, ITM_TER), the program writes stimulus packets, and the SWO bytes
// the model emitted decode to exactly the packets written, in order, also when the bytes
// arrive in two reads cut at any offset.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "simtarget/sim_helpers.h"
#include "stream/itm_helpers.h"

using namespace simtest;

namespace {

constexpr uint32_t kDemcr = 0xE000EDFC, kAircr = 0xE000ED0C;
constexpr uint32_t kItmTer = 0xE0000E00, kItmTcr = 0xE0000E80;
constexpr uint32_t kTrcEna = 1u << 24, kVcCoreReset = 1;

std::string fixture() { return std::string(PELLOW_BUILD_DIR) + "/tests/fixtures/itm/itm.elf"; }

using Packet = std::tuple<int, int, uint32_t>; // port, size, value

// What the program writes in turn i with ports 0-2 enabled.
void turn(std::vector<Packet> &out, uint32_t i)
{
    out.emplace_back(0, 4, 0xA5000000u | i);
    if ((i & 7) == 7)
        out.emplace_back(1, 1, 'a' + (i >> 3) % 26);
    out.emplace_back(2, 2, i & 0xFFFF);
}

TEST(StreamItmBench, FixtureTraceDecodesToWhatItWrote)
{
    auto b = bench_of(board("cortex-m4"));
    Target &t = b->at(0);
    Elf elf = load_elf(fixture(), t);
    ASSERT_TRUE(elf.ok) << fixture();
    ASSERT_TRUE(elf.symbols.count("turns"));
    uint32_t turns_addr = elf.symbols["turns"];
    Dbg d{t};
    d.power_up();
    d.dhcsr(1);
    d.write32(kDemcr, kTrcEna | kVcCoreReset);
    d.write32(kAircr, 0x05FA0004);
    ASSERT_TRUE(d.halted());
    d.write32(kItmTcr, 1);

    // Port 0 still disabled: the program waits and writes nothing.
    d.dhcsr(1);
    t.run_instructions(2000);
    EXPECT_EQ(t.swo_pending(), 0u);
    EXPECT_EQ(d.read32(turns_addr), 0u);

    d.write32(kItmTer, 7);
    t.run_instructions(30000);
    d.dhcsr(3);
    ASSERT_TRUE(d.halted());
    uint32_t turns = d.read32(turns_addr);
    ASSERT_GT(turns, 16u);

    std::vector<uint8_t> swo(t.swo_pending());
    bool overrun = false;
    swo.resize(t.swo_read(swo.data(), swo.size(), &overrun));
    ASSERT_FALSE(overrun);

    auto packets = itmtest::decode(swo);
    std::vector<Packet> got;
    for (const itm_packet_t &p : packets) {
        ASSERT_EQ(p.kind, ITM_SOFTSRC);
        got.emplace_back(p.a, p.b, static_cast<uint32_t>(p.value));
    }
    // Every finished turn, then possibly the first packets of the one under way.
    std::vector<Packet> want;
    for (uint32_t i = 0; i < turns; ++i)
        turn(want, i);
    size_t finished = want.size();
    turn(want, turns);
    ASSERT_GE(got.size(), finished);
    ASSERT_LE(got.size(), want.size());
    EXPECT_EQ(got.front(), Packet(0, 4, 0xA5000000u));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));

    for (size_t cut = 0; cut <= swo.size(); ++cut)
        ASSERT_TRUE(itmtest::same(itmtest::decode(swo, cut), packets)) << "cut at " << cut;
}

} // namespace

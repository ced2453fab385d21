// The JTAG scan chain against the simulated bench's two-TAP target (cm4-jtag2.json):
// counting, identification, IR-length configuration, and a transport failure mid-scan.
#include <gtest/gtest.h>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "tests/cmsisdap/bench_util.h"

namespace {

TEST(JtagBench, TwoTapChainIsFoundAndConfigured)
{
    bench::Probe probe;
    ASSERT_TRUE(probe.OpenBulk());
    ASSERT_EQ(ProbeCMSISDAP_WireJTAGConnect(probe.d, 0), STATUS_OK);
    std::uint8_t ntaps = 0;
    ASSERT_EQ(ProbeCMSISDAP_CoreConfig(probe.d, &ntaps), STATUS_OK);
    EXPECT_EQ(ntaps, 2);
    EXPECT_EQ(probe.d->NumTAPs, 2);
    std::size_t mark = bench::LogSize();
    std::uint32_t ids[CmsisDap_MaxTaps];
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCodes(probe.d, &ntaps, ids), STATUS_OK);
    ASSERT_EQ(ntaps, 2);
    EXPECT_TRUE((ids[0] == 0x4BA00477u && ids[1] == 0x0BA01477u) || (ids[0] == 0x0BA01477u && ids[1] == 0x4BA00477u))
        << std::hex << ids[0] << " " << ids[1];
    auto out = bench::LogPackets(mark, "OUT");
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(bench::Starts(out.back(), {0x15, 0x02, 0x04, 0x04}));

    // The TAPs are left idle: the probe's own JTAG commands work on each of them.
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCode(probe.d, 1, &id), STATUS_OK);
    EXPECT_EQ(id, ids[1]);
    std::uint32_t ctrlstat = 0;
    EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(probe.d, 0, 0x06, &ctrlstat), STATUS_OK);
    EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(probe.d, 1, 0x06, &ctrlstat), STATUS_OK);

    // A lost answer during the scan: transfer error, chain left as it was.
    probe.d->CoresConfigured = 0;
    ASSERT_EQ(bench::Ctl(R"(fault {"serial":"SIM0003","fault":"no_reply","cmd":20,"skip":2})"), "ok\n");
    ntaps = 9;
    EXPECT_EQ(ProbeCMSISDAP_CoreConfig(probe.d, &ntaps), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(probe.d->NumTAPs, 2);
    EXPECT_EQ(probe.d->CoresConfigured, 0);
    ASSERT_EQ(ProbeCMSISDAP_CoreConfig(probe.d, &ntaps), STATUS_OK);
    EXPECT_EQ(ntaps, 2);
}

}  // namespace

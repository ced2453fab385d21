// The CMSIS-DAP driver over hidraw against the simulated bench's v1 probe (cm4-v1.json):
// usage and report size from the node's descriptor, and packet-sized block transfers.
#include <gtest/gtest.h>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "tests/cmsisdap/bench_util.h"

namespace {

// Enumerates by vendor and product id and queries the node through list->path. That string belongs
// to the enumeration, so both queries must finish before the list is freed.
TEST(HidBench, DescriptorGivesVendorUsageAnd64ByteReports)
{
    hid_device_info* list = hid_enumerate(0x1209, 0xDA42);
    ASSERT_NE(list, nullptr);
    std::uint16_t page = 0, usage = 0;
    EXPECT_TRUE(Hidraw_GetUsage(list->path, &page, &usage));
    EXPECT_EQ(page, 0xFF00);
    EXPECT_EQ(Hidraw_InputReportSize(list->path), 64u);
    hid_free_enumeration(list);
    // The HID probe is no vendor-class bulk device.
    EXPECT_EQ(UsbBulk_Enumerate(0, 0), nullptr);
}

TEST(HidBench, ThirtyTwoWordReadGoesAsFifteenFifteenAndTwo)
{
    bench::Probe probe;
    ASSERT_TRUE(probe.OpenHid());
    ASSERT_EQ(probe.d->PacketSize, 64u);
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireSWDConnect(probe.d, 0, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0x2BA01477u);
    // Register setup goes in order: power-up requests, bank select, access size with
    // auto-increment, then the start address. The block read names only the data register, so it
    // depends on all four.
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x04, 0x50000000), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x08, 0), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x01, 0x23000012), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x05, 0x20000000), STATUS_OK);
    // Marks the log after connect and setup, so the packets examined below come from the block
    // read alone.
    std::size_t mark = bench::LogSize();
    std::uint32_t words[32];
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(probe.d, 0, 32, 0x0F, words), STATUS_OK);
    auto out = bench::LogPackets(mark, "OUT");
    ASSERT_EQ(out.size(), 3u);
    // A 64-byte report leaves (64 - 4) / 4 = 15 words for each answer, so 32 words split as 15 +
    // 15 + 2.
    EXPECT_TRUE(bench::Starts(out[0], {0x06, 0x00, 15, 0x00, 0x0F}));
    EXPECT_TRUE(bench::Starts(out[1], {0x06, 0x00, 15, 0x00, 0x0F}));
    EXPECT_TRUE(bench::Starts(out[2], {0x06, 0x00, 2, 0x00, 0x0F}));
}

}  // namespace

// The USB bulk layer against a bench probe whose interface is held by a kernel driver and
// whose serial is not ASCII, on a target with two APs (bench_two_aps.json); also the
// re-selection of a core's AP by the queue runner.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/xfer_queue.h"
#include "tests/cmsisdap/bench_util.h"

namespace {

TEST(UsbBulkBench, EnumerationRecordsDescribeTheVendorInterface)
{
    t_UsbBulkDeviceInfo* list = UsbBulk_Enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->vendor_id, 0x1209);
    EXPECT_EQ(list->product_id, 0xDA42);
    EXPECT_EQ(list->interface_number, 0);
    EXPECT_EQ(list->usage_page, 0);
    std::string path = list->path;
    ASSERT_EQ(path.size(), 12u);
    EXPECT_EQ(path.substr(9), ":00");
    ASSERT_NE(list->serial_number, nullptr);
    EXPECT_EQ(std::wstring(list->serial_number), L"SIM??04");  // the two UTF-8 bytes of the accent
    ASSERT_NE(list->product_string, nullptr);
    std::wstring product = list->product_string;
    EXPECT_EQ(product.size(), 100u);  // a 100-character product string comes back whole
    EXPECT_EQ(product.substr(0, 10), L"CMSIS-DAP ");
    UsbBulk_FreeEnumeration(list);
    EXPECT_EQ(UsbBulk_Enumerate(0x1209, 0x0001), nullptr);
}

TEST(UsbBulkBench, RefusedDetachFailsTheOpen)
{
    t_UsbBulkDeviceInfo* list = UsbBulk_Enumerate(0x1209, 0xDA42);
    ASSERT_NE(list, nullptr);
    std::string path = list->path;
    UsbBulk_FreeEnumeration(list);
    ASSERT_EQ(bench::Ctl(R"(fault {"fault":"detach_refused"})"), "ok\n");
    EXPECT_EQ(UsbBulk_Open(path.c_str()), nullptr);
    t_UsbBulkDevice* dev = UsbBulk_Open(path.c_str());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ep_in, 0x81u);
    EXPECT_EQ(dev->ep_out, 0x01u);
    EXPECT_EQ(UsbBulk_InPacketSize(dev), 512u);
    UsbBulk_Close(dev);
}

TEST(UsbBulkBench, QueuedApReadForAnotherCoreReadsItsAp)
{
    bench::Probe probe;
    ASSERT_TRUE(probe.OpenBulk());
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireSWDConnect(probe.d, 0, 0, 0, &id), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x04, 0x50000000), STATUS_OK);
    probe.d->NumTAPs = 1;
    // Core 1's AP was selected (ID bank) earlier; then core 0's.
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x08, 0x010000F0), STATUS_OK);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x08, 0x000000F0), STATUS_OK);
    probe.d->SelectedDAP = 0;
    XferQueueStore_t* store = XferQueue_ForProbe(1);
    XferQueue_Init(store);
    ASSERT_EQ(XferQueue_Push(store, 0x0F, 0, XFERQUEUE_READ_PLACEHOLDER), 0);  // IDR
    std::uint32_t idr = 0, n = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(probe.d, 1, &idr, 1, &n), STATUS_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(idr, 0x44770002u);
    ASSERT_EQ(XferQueue_Push(store, 0x0F, 0, XFERQUEUE_READ_PLACEHOLDER), 0);
    probe.d->SelectedDAP = 1;
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(probe.d, 0, 0x08, 0x000000F0), STATUS_OK);
    probe.d->SelectedDAP = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMStartTransfers(probe.d, 0, &idr, 1, &n), STATUS_OK);
    EXPECT_EQ(idr, 0x24770011u);
    XferQueue_Destroy(store);
}

}  // namespace

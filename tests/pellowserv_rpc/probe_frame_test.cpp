// The probe-API frame: the addressing rule and its bounds, the fixed check order, the state
// queries and the guarded-access retry loop, on a registered probe with no device behind it.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellow/xfer_queue.h"

namespace {

struct MapCase {
    std::int32_t protocol;
    std::uint8_t taps;
    std::uint32_t core;
    std::uint32_t status, tap, ap;
};

TEST(ProbeFrame, AddressingRuleAndCoreBounds) {
    auto d = std::make_unique<t_pellow_ProbeDescriptor>();
    std::memset(d.get(), 0, sizeof *d);
    const MapCase cases[] = {
        {2, 1, 2, 0, 0, 2},                        // SWD: AP 2 of TAP 0
        {1, 3, 2, 0, 2, 0},                        // JTAG, three TAPs: TAP 2, AP 0
        {1, 1, 2, 0, 0, 2},                        // JTAG, one TAP: AP 2 of TAP 0
        {2, 1, 3, 0, 0, 3},                        // last AP slot
        {2, 1, 4, CORE_INVALIDINDEX, 0, 0},        // AP 4
        {2, 1, 0x80000000u, CORE_INVALIDINDEX, 0, 0},
        {1, 3, 3, CORE_INVALIDINDEX, 0, 0},        // TAP not below the TAP count
        {1, 8, 7, 0, 7, 0},                        // last TAP row
        {1, 8, 8, CORE_INVALIDINDEX, 0, 0},        // TAP 8
        {1, 0, 0, 0, 0, 0},                        // chain not counted yet: TAP 0 only
        {1, 0, 1, CORE_INVALIDINDEX, 0, 0},
    };
    for (const MapCase& c : cases) {
        d->WireProtocol = c.protocol;
        d->NumTAPs = c.taps;
        std::uint32_t tap = 99, ap = 99;
        EXPECT_EQ(pellow_MapCore(d.get(), c.core, &tap, &ap), c.status)
            << "protocol " << c.protocol << " taps " << int(c.taps) << " core " << c.core;
        if (c.status == 0) {
            EXPECT_EQ(tap, c.tap) << c.core;
            EXPECT_EQ(ap, c.ap) << c.core;
            EXPECT_EQ(pellow_CoreEntry(d.get(), c.core), &d->Cores[c.tap][c.ap]);
        } else {
            EXPECT_EQ(pellow_CoreEntry(d.get(), c.core), nullptr);
        }
    }
    // The CSW value of a core without its own template comes from the template word.
    d->Cores[0][0].CSWTemplate = 0;
    EXPECT_EQ(pellow_CSWBase(&d->Cores[0][0]), PELLOW_CSW_TEMPLATE_DEFAULT & PELLOW_CSW_TEMPLATE_MASK);
    d->Cores[0][0].CSWTemplate = 0x23000052;
    EXPECT_EQ(pellow_CSWBase(&d->Cores[0][0]), 0x23000052u);
}

// A registered probe of the own-protocol kind; the tests set its flags by hand.
class RegisteredProbe : public ::testing::Test {
protected:
    void SetUp() override {
        static wchar_t desc[] = L"PELLOW probe";
        row.VID = 0x1FC9;
        row.PID = 0x0144;
        row.Description = desc;
        row.InterfaceNumber = -1;
        row.ReleaseNumber = 0xFFFF;
        auto* dev = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        dev->path = strdup("/dev/null-frame");
        dev->vendor_id = row.VID;
        dev->product_id = row.PID;
        dev->product_string = wcsdup(L"PELLOW Link");
        dev->interface_number = -1;
        ASSERT_EQ(pellow_AddProbe(dev, &row), 0);
        t_pellow_ProbeDescriptor* head = nullptr;
        pellow_GetProbeList(&head);
        ASSERT_NE(head, nullptr);
        d = head;
        p = d->ProbeIndex;
        XferQueue_Init(XferQueue_ForProbe(p));
    }
    void TearDown() override {
        if (d) {
            d->IsOpen = 0;
            d->WireConnected = 0;
            XferQueue_Destroy(XferQueue_ForProbe(p));
        }
        pellow_Cleanup();
    }
    t_USBVIDPID row{};
    t_pellow_ProbeDescriptor* d = nullptr;
    std::uint32_t p = 0;
};

TEST_F(RegisteredProbe, ChecksRunInOrder) {
    std::uint32_t v = 0;
    EXPECT_EQ(pellow_CMMemRead32(0, 0, 0, &v), PROBE_NOTCONNECTED);
    EXPECT_EQ(pellow_CMMemRead32(17, 0, 0, &v), PROBE_INVALIDINDEX);
    EXPECT_EQ(pellow_CMMemRead32(p, 9, 0, &v), PROBE_NOTOPEN) << "open check before the core bounds";
    d->IsOpen = 1;
    EXPECT_EQ(pellow_CMMemRead32(p, 0, 0, &v), PROBE_WIRENOTINITIALIZED);
    EXPECT_EQ(pellow_CMQueueWriteDPAP(p, 0, 8, 0), PROBE_WIRENOTINITIALIZED);
    d->WireConnected = 1;
    d->WireProtocol = 2;
    d->NumTAPs = 1;
    EXPECT_EQ(pellow_CMMemRead32(p, 4, 0, &v), CORE_INVALIDINDEX);
    // Kind checks: SWV is for CMSIS-DAP probes only; boot configuration needs kind 4 too.
    EXPECT_EQ(pellow_SWV_Mode(p, 0, 1), PROBE_NOTFOUND);
    std::uint8_t b = 0;
    EXPECT_EQ(pellow_WireBootConfigGet(p, &b), UNSUPPORTED);
    // CoreConfig reports every failing probe check as an invalid index.
    EXPECT_EQ(pellow_CoreConfig(0, &b), PROBE_INVALIDINDEX);
    // Queue counts: no queue for this thread yet, then one queued write.
    EXPECT_EQ(pellow_CMGetNumWrites(p, 0, &v), CORE_INVALIDINDEX);
    EXPECT_EQ(pellow_CMQueueWriteDPAP(p, 0, 8, 0), 0);
    EXPECT_EQ(pellow_CMGetNumWrites(p, 0, &v), 0);
    EXPECT_EQ(v, 1u);
}

TEST_F(RegisteredProbe, JTAGConnectOnAClosedProbeStillForgetsTheChain) {
    d->CoresConfigured = 1;
    d->NumTAPs = 3;
    EXPECT_EQ(pellow_WireJTAGConnect(p, 0), PROBE_NOTOPEN);
    EXPECT_EQ(d->CoresConfigured, 0);
    EXPECT_EQ(d->NumTAPs, 0);
    d->IsOpen = 1;
    EXPECT_EQ(pellow_WireJTAGConnect(p, 0), PROBE_UNSUPPORTEDPROTOCOL);
}

TEST_F(RegisteredProbe, StateQueries) {
    std::uint8_t v = 7;
    EXPECT_EQ(pellow_ProbeIsOpen(0, &v), PROBE_NOTCONNECTED);
    EXPECT_EQ(v, 0);
    v = 7;
    EXPECT_EQ(pellow_WireIsConnected(17, &v), PROBE_INVALIDINDEX);
    EXPECT_EQ(v, 0);
    d->IsOpen = 1;
    d->WireProtocol = 2;
    d->CoresConfigured = 1;
    d->NumTAPs = 1;
    EXPECT_EQ(pellow_ProbeIsOpen(p, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(pellow_GetConnectedWireProtocol(p, &v), 0);
    EXPECT_EQ(v, 0) << "protocol only while connected";
    EXPECT_EQ(pellow_GetWireProtocol(p, &v), 0);
    EXPECT_EQ(v, 2) << "stored protocol even when not connected";
    d->WireConnected = 1;
    EXPECT_EQ(pellow_GetConnectedWireProtocol(p, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(pellow_CoresConfigured(p, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(pellow_GetNumTAPs(p, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(pellow_GetNumTAPs(p + 1, &v), PROBE_NOTFOUND);
    EXPECT_EQ(pellow_GetWireProtocol(0, &v), PROBE_NOTFOUND);
    std::uint32_t first = 0;
    EXPECT_EQ(pellow_ProbeFindFirst(&first), 0);
    EXPECT_EQ(first, p);
}

TEST_F(RegisteredProbe, GuardedAccessTriesThreeTimesAtMost) {
    d->IsOpen = 1;
    d->WireConnected = 1;
    d->WireProtocol = 2;
    d->NumTAPs = 1;
    int calls = 0;
    EXPECT_EQ(pellow_Guarded(p, 0, [&] { ++calls; return static_cast<pellow_status_t>(WIRE_ACK_FAULT); }),
              WIRE_ACK_FAULT);
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(pellow_Guarded(p, 0, [&] { return static_cast<pellow_status_t>(++calls < 2 ? WIRE_ACK_WAIT : 0); }), 0);
    EXPECT_EQ(calls, 2);
    // Off a JTAG wire the sticky check leaves the status alone.
    EXPECT_EQ(pellow_JTAGStickyCheck(p, 0, WIRE_ACK_WAIT), WIRE_ACK_WAIT);
}

}  // namespace

// Enumeration on the simulated bench: the probe table's rows find the bench's bulk and
// hidraw probes, a device matched by two rows is registered once, a device of no probe
// kind is skipped, and open and close take the packet size from the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "source/pellow/pellow_registry.h"

namespace {

// Each test gets a freshly parsed probe table in the registry and leaves the registry empty again.
// The registry is shared state, so a probe left over from one test would change the counts and
// indices of the next.
class SimEnumeration : public ::testing::Test {
protected:
    // They stay null and 0 when SetUp skips, because TearDown runs in that case as well and passes
    // them on.
    t_USBVIDPID* rows = nullptr;
    int n = 0;
    void SetUp() override {
        if (access(PELLOW_BIN_DIR "/libsimprobe.so", F_OK) != 0) GTEST_SKIP() << "bench not built";
        const std::string table =
            "0x1209, 0xDA42, 512, 1, 1, 1, 0, 0, CMSIS-DAP#WINUSB, 0, -1, -1\n"
            "0x1209, 0xDA42, 64, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n"
            "0x1209, 0xDA42, 64, 1, 0, 0, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n"  // same devices again
            "0x1209, 0xDA42, 64, 1, 0, 0, 0, 0, \"\", 0, -1, -1\n";          // every hidraw device
        n = ParseProbeTableText(table.data(), table.size(), "test", &rows);
        ASSERT_EQ(n, 4);
        pellow_SetProbeTable(rows, n);
    }
    void TearDown() override {
        // The clean-up comes first, as a test may end with a probe still open. The table is then
        // detached before its rows are freed, which leaves the registry no pointer into released
        // memory.
        pellow_Cleanup();
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows, n);
    }
    // Walks the registry's own list, so the descriptor found still belongs to the registry and
    // must not be freed here.
    static t_pellow_ProbeDescriptor* by_serial(const wchar_t* serial) {
        t_pellow_ProbeDescriptor* head = nullptr;
        pellow_GetProbeList(&head);
        for (auto* d = head; d; d = d->next)
            if (std::wcscmp(d->SerialNumber, serial) == 0) return d;
        return nullptr;
    }
};

TEST_F(SimEnumeration, FindsEachProbeOnceWithItsTransport) {
    std::uint32_t count = 0;
    t_pellow_ProbeDescriptor* head = nullptr;
    ASSERT_EQ(pellow_ProbeEnumerate(&count, &head), 0);
    // Four rows match the two probes several times over, yet the count is per device.
    EXPECT_EQ(count, 2u) << "SIM0003 (hidraw, product \"Other gadget\") names no probe kind";
    t_pellow_ProbeDescriptor* v2 = by_serial(L"SIM0001");
    t_pellow_ProbeDescriptor* v1 = by_serial(L"SIM0002");
    ASSERT_NE(v2, nullptr);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v2->ProbeType, PELLOW_KIND_CMSISDAP);
    EXPECT_EQ(v2->Transport, 1u);
    EXPECT_NE(v2->TransportOps, nullptr);
    EXPECT_EQ(v1->ProbeType, PELLOW_KIND_CMSISDAP);
    EXPECT_EQ(v1->Transport, 0u);
    // The two CMSIS-DAP hidraw rows disagree on the JTAG flag, so the value 1 shows that a later
    // match does not overwrite the first.
    EXPECT_EQ(v1->HasJTAG, 1) << "the first row that found it";
    EXPECT_EQ(pellow_FindProbeIndexBySerial(L"SIM0002"), v1->ProbeIndex);

    // Again: same indices.
    std::uint32_t i1 = v1->ProbeIndex, i2 = v2->ProbeIndex;
    ASSERT_EQ(pellow_ProbeEnumerate(&count, nullptr), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(by_serial(L"SIM0002")->ProbeIndex, i1);
    EXPECT_EQ(by_serial(L"SIM0001")->ProbeIndex, i2);
}

TEST_F(SimEnumeration, OpenTakesThePacketSizeAndSurvivesReenumeration) {
    ASSERT_EQ(pellow_ProbeEnumerate(nullptr, nullptr), 0);
    std::uint32_t v2 = pellow_FindProbeIndexBySerial(L"SIM0001");
    std::uint32_t v1 = pellow_FindProbeIndexBySerial(L"SIM0002");
    // An index of 0 stands for a serial that was not found.
    ASSERT_NE(v2, 0u);
    ASSERT_NE(v1, 0u);
    ASSERT_EQ(pellow_ProbeOpen(nullptr, v2), 0);
    // The bulk probe gives 512 and the hidraw probe 64, and chunking in the driver depends on this
    // value being right after open.
    EXPECT_EQ(pellow_GetProbe(v2)->PacketSize, 512u);
    ASSERT_EQ(pellow_ProbeOpen(nullptr, v1), 0);
    EXPECT_EQ(pellow_GetProbe(v1)->PacketSize, 64u);
    EXPECT_EQ(pellow_GetProbe(v1)->Cores[3][2].Priority, 0xFF);
    EXPECT_EQ(pellow_ProbeOpen(nullptr, v1), PROBE_ALREADYOPEN);

    // Enumerating with both probes open must keep the open state and the handle of a known device,
    // or the caller would lose its connection.
    ASSERT_EQ(pellow_ProbeEnumerate(nullptr, nullptr), 0);
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(v2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->IsOpen, 1);
    EXPECT_NE(d->DeviceHandle, nullptr);

    EXPECT_EQ(pellow_ProbeClose(v2), 0);
    // A second close is refused with its own code, and the descriptor remains in the registry with
    // its handle cleared.
    EXPECT_EQ(pellow_ProbeClose(v2), PROBE_NOTOPEN);
    EXPECT_EQ(pellow_GetProbe(v2)->DeviceHandle, nullptr);
    // v1 stays open; the clean-up closes it.
}

}  // namespace

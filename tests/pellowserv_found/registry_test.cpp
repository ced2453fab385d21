// Probe registry on synthetic device records: index checks, the sixteen-probe limit,
// re-enumeration that keeps indices and open state, departed probes, open and close
// refusals, serial look-up, and the status and core-name texts.
#include <gtest/gtest.h>
#include <hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "source/pellow/pellow_registry.h"

namespace {

// These tests run the probe registry without hardware. A Dev describes a device, make_record()
// turns it into a HID record, and pass() feeds a list of them through one enumeration; the tests
// then ask by index or by path what became of each. The registry outlives a pass, so consecutive
// passes with different lists play the part of plugging, unplugging and reordering. Indices run
// from 1 to 16, and 0 stands for no probe.
struct Dev {
    std::string path;
    std::wstring serial;
    std::wstring product = L"Bench CMSIS-DAP";
};

// Builds the record from malloc-family blocks, because hid_free_enumeration() releases the strings
// and the record with free(). The zeroed next pointer makes it a list of one, so freeing a record
// touches no other.
hid_device_info* make_record(const Dev& d) {
    auto* r = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    r->path = strdup(d.path.c_str());
    r->vendor_id = 0x1209;
    r->product_id = 0xDA42;
    // An empty serial becomes a null pointer, which is how FindBySerialIsExact gets a device
    // without a serial.
    r->serial_number = d.serial.empty() ? nullptr : wcsdup(d.serial.c_str());
    r->product_string = wcsdup(d.product.c_str());
    r->manufacturer_string = wcsdup(L"Bench");
    r->usage_page = 0xFF00;
    r->interface_number = 0;
    return r;
}

t_USBVIDPID hid_row() {
    t_USBVIDPID row{};
    row.VID = 0x1209;
    row.PID = 0xDA42;
    row.PacketSize = 64;
    row.HasSWD = row.HasJTAG = row.HasSWV = 1;
    row.UsagePage = 0xFF00;
    // The records made above have interface 0 and release 0 and are still accepted with -1 and
    // 0xFFFF in the row.
    row.InterfaceNumber = -1;
    row.ReleaseNumber = 0xFFFF;
    return row;
}

// One enumeration pass over the given devices, with the registry operations the real pass
// uses: detach, add in discovery order, merge with the previous list, departed merge.
std::uint8_t pass(const std::vector<Dev>& devs) {
    // Static because its address goes to the registry, whose descriptors live on after this
    // function returns.
    static t_USBVIDPID row = hid_row();
    std::uint16_t present = 0;
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    // The present set comes back with the detached list and is needed again by
    // pellow_MergePrevious() below.
    t_pellow_ProbeDescriptor* prev = head ? pellow_DetachCurrent(&present) : nullptr;
    std::uint8_t result = 0;
    for (const Dev& d : devs) {
        hid_device_info* rec = make_record(d);
        std::uint8_t st = pellow_AddProbe(rec, &row);
        // A non-zero status leaves the record with the caller, who frees it; an accepted one must
        // not be freed here. The loop carries on after a refusal, and the last refusal is what the
        // pass returns.
        if (st) {
            hid_free_enumeration(rec);
            result = st;
        }
    }
    if (prev) {
        // Counted before the merge, which is handed the same list. With three probes before and
        // two after, a probe has left and the departed merge runs.
        std::uint32_t before = pellow_CountProbeList(prev);
        pellow_MergePrevious(prev, present);
        // Fetched again because head still points to the list from before this pass.
        pellow_GetProbeList(&head);
        if (pellow_CountProbeList(head) < before) pellow_MergeDeparted(&prev);
        pellow_FreeProbeList(prev);
    }
    return result;
}

// Returns 0 for a path that is not registered, which cannot be mistaken for a probe since indices
// start at 1.
std::uint32_t index_of_path(const std::string& path) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    for (auto* d = head; d; d = d->next)
        if (path == d->Path) return d->ProbeIndex;
    return 0;
}

class Registry : public ::testing::Test {
protected:
    // The registry is shared by the whole process; without this the next test would inherit probes
    // and not start at index 1.
    void TearDown() override { pellow_Cleanup(); }
};

TEST_F(Registry, IndexChecks) {
    EXPECT_EQ(pellow_CheckProbeIndex(0), PROBE_NOTCONNECTED);
    EXPECT_EQ(pellow_CheckProbeIndex(17), PROBE_INVALIDINDEX);
    EXPECT_EQ(pellow_CheckProbeIndex(3), PROBE_NOTCONNECTED) << "never assigned, nothing departed";
    ASSERT_EQ(pass({{"a", L"S1"}, {"b", L"S2"}}), 0);
    EXPECT_EQ(pellow_CheckProbeIndex(1), 0);
    EXPECT_EQ(pellow_CheckProbeIndex(2), 0);
    EXPECT_EQ(pellow_GetProbe(17), nullptr);
    // Device a held index 1 and is gone, so 1 now answers terminated. The departed record also
    // changes the answer for an index never used: 3 was not connected above, 5 is invalid now.
    ASSERT_EQ(pass({{"b", L"S2"}}), 0);
    EXPECT_EQ(pellow_CheckProbeIndex(1), PROBE_TERMINATED);
    EXPECT_EQ(pellow_CheckProbeIndex(5), PROBE_INVALIDINDEX) << "never assigned, something departed";
}

TEST_F(Registry, SeventeenthProbeIsRefused) {
    std::vector<Dev> devs;
    for (int i = 0; i < 17; ++i) devs.push_back({"p" + std::to_string(i), L"S" + std::to_wstring(i)});
    EXPECT_EQ(pass(devs), PROBE_MAX_EXCEEDED);
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    EXPECT_EQ(pellow_CountProbeList(head), 16u);
    // One bit stands for each index, so sixteen probes fill the 16-bit set.
    EXPECT_EQ(pellow_GetPresentSet(), 0xFFFF);
    for (std::uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(pellow_GetProbe(i)->ProbeIndex, i);
    EXPECT_EQ(index_of_path("p16"), 0u);
}

TEST_F(Registry, ReorderedEnumerationKeepsIndicesAndOpenState) {
    ASSERT_EQ(pass({{"a", L"S1"}, {"b", L"S2"}, {"c", L"S3"}}), 0);
    // After the next pass this pointer serves for an address comparison only; the state has to be
    // read through a newly fetched descriptor.
    t_pellow_ProbeDescriptor* b = pellow_GetProbe(2);
    // Give probe 2 the state of an open, connected probe (no real device behind it).
    b->IsOpen = 1;
    b->WireConnected = 1;
    b->WireProtocol = 2;
    b->NumTAPs = 1;
    b->ReferenceCount = 2;
    b->APsFound = 3;
    b->Cores[0][1].PartNumber = 0xC24;
    b->TxPacket[5] = 0x5A;

    // In discovery order c, a and b would get 1, 2 and 3. The merge with the previous list gives
    // them back 3, 1 and 2.
    ASSERT_EQ(pass({{"c", L"S3"}, {"a", L"S1"}, {"b", L"S2"}}), 0);
    EXPECT_EQ(index_of_path("a"), 1u);
    EXPECT_EQ(index_of_path("b"), 2u);
    EXPECT_EQ(index_of_path("c"), 3u);
    t_pellow_ProbeDescriptor* nb = pellow_GetProbe(2);
    ASSERT_NE(nb, b) << "every pass builds new descriptors";
    EXPECT_EQ(nb->IsOpen, 1);
    EXPECT_EQ(nb->WireProtocol, 2);
    EXPECT_EQ(nb->ReferenceCount, 2u);
    EXPECT_EQ(nb->Cores[0][1].PartNumber, 0xC24u);
    EXPECT_EQ(nb->TxPacket[5], 0x5A);
    // Set to 3 above and the one value not carried over; the core entry itself is kept.
    EXPECT_EQ(nb->APsFound, 0) << "the next core list scans again";
    EXPECT_EQ(pellow_GetProbe(1)->IsOpen, 0);
    // The list is in index order.
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->ProbeIndex, 1u);
    EXPECT_EQ(head->next->ProbeIndex, 2u);
    nb->IsOpen = 0;  // nothing real to close
    nb->ReferenceCount = 0;
}

TEST_F(Registry, UnpluggedProbeAnswersTerminatedUntilReplaced) {
    ASSERT_EQ(pass({{"a", L"S1"}, {"b", L"S2"}, {"c", L"S3"}}), 0);
    ASSERT_EQ(pass({{"b", L"S2"}, {"c", L"S3"}}), 0);
    // The remaining probes do not move down into the free index.
    EXPECT_EQ(index_of_path("b"), 2u);
    EXPECT_EQ(index_of_path("c"), 3u);
    EXPECT_EQ(pellow_CheckProbeIndex(1), PROBE_TERMINATED);
    ASSERT_NE(pellow_GetDepartedList(), nullptr);

    // A newly plugged probe takes the free index 1.
    ASSERT_EQ(pass({{"b", L"S2"}, {"c", L"S3"}, {"d", L"S4"}}), 0);
    // Index 1 is valid again through d, although the departed record of a still exists.
    EXPECT_EQ(index_of_path("d"), 1u);
    EXPECT_EQ(pellow_CheckProbeIndex(1), 0);
    EXPECT_NE(pellow_GetDepartedList(), nullptr) << "a different probe does not clear the departed record";

    // The departed probe itself coming back clears its departed record.
    ASSERT_EQ(pass({{"b", L"S2"}, {"c", L"S3"}, {"d", L"S4"}, {"a", L"S1"}}), 0);
    EXPECT_EQ(pellow_GetDepartedList(), nullptr);
    // Its old index 1 now belongs to d, so the returning probe takes the next free one.
    EXPECT_EQ(index_of_path("a"), 4u);
}

TEST_F(Registry, OpenAndCloseRefusals) {
    ASSERT_EQ(pass({{"/nonexistent/hidraw99", L"S1"}}), 0);
    EXPECT_EQ(pellow_ProbeClose(1), PROBE_NOTOPEN);
    // The path does not exist, so opening fails and the probe must stay marked closed. Index 2
    // below gets a different answer because it was never assigned.
    EXPECT_EQ(pellow_ProbeOpen(nullptr, 1), PROBE_NOTOPEN) << "a device that cannot be opened";
    EXPECT_EQ(pellow_GetProbe(1)->IsOpen, 0);
    EXPECT_EQ(pellow_ProbeOpen(nullptr, 2), PROBE_NOTCONNECTED);
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(1);
    // The flags are set by hand to imitate an open probe with one user. That refuses both a second
    // open and a close, and the refused close leaves IsOpen set.
    d->IsOpen = 1;
    d->ReferenceCount = 1;
    EXPECT_EQ(pellow_ProbeOpen(nullptr, 1), PROBE_ALREADYOPEN);
    EXPECT_EQ(pellow_ProbeClose(1), PROBE_INUSE);
    EXPECT_EQ(d->IsOpen, 1);
    // Put back before TearDown() runs the cleanup, as no device stands behind the flag.
    d->IsOpen = 0;
    d->ReferenceCount = 0;
}

TEST_F(Registry, KindsAndFields) {
    static t_USBVIDPID row = hid_row();
    hid_device_info* plain = make_record({"x", L"S9", L"Some HID gadget"});
    // The product text matches no known kind. The record stays with the test, and no index is used
    // up: the next probe still gets 1.
    EXPECT_EQ(pellow_AddProbe(plain, &row), PROBE_UNKNOWNTYPE) << "no kind: not registered";
    hid_free_enumeration(plain);
    EXPECT_EQ(pellow_GetPresentSet(), 0);

    std::wstring long_serial(300, L'Z');
    hid_device_info* rec = make_record({std::string(400, 'p'), long_serial, L"Pellow probe PELLOW"});
    ASSERT_EQ(pellow_AddProbe(rec, &row), 0);
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(1);
    EXPECT_EQ(d->ProbeType, PELLOW_KIND_PELLOW);
    // Long texts are cut, not refused: 300 characters become 127 and the path's 400 become 259,
    // each leaving room for a terminator.
    EXPECT_EQ(std::wcslen(d->SerialNumber), 127u);
    EXPECT_EQ(std::strlen(d->Path), 259u);
    EXPECT_EQ(d->interface_number, 0);
    EXPECT_EQ(d->PacketSize, 64u);

    rpc_probe_record_t recs[2];
    // The second argument is the room in recs and the result is the number of records filled, so
    // no room gives 0 even with a probe present.
    EXPECT_EQ(pellow_FillProbeRecords(recs, 2), 1u);
    EXPECT_EQ(recs[0].VID, 0x1209);
    EXPECT_EQ(recs[0].ProbeIndex, 1u);
    EXPECT_EQ(recs[0].ProbeType, 5u);
    // The serial travels as one 32-bit value per character: 126 is the last kept character and 127
    // the terminator.
    EXPECT_EQ(recs[0].SerialNumber[126], static_cast<std::uint32_t>(L'Z'));
    EXPECT_EQ(recs[0].SerialNumber[127], 0u);
    EXPECT_EQ(pellow_FillProbeRecords(recs, 0), 0u);
}

TEST_F(Registry, FindBySerialIsExact) {
    ASSERT_EQ(pass({{"a", L""}, {"b", L"SIM0002"}}), 0);
    EXPECT_EQ(pellow_FindProbeIndexBySerial(L"SIM0002"), 2u);
    EXPECT_EQ(pellow_FindProbeIndexBySerial(L"sim0002"), 0u);
    // Device a has no serial, and an empty search must not find it.
    EXPECT_EQ(pellow_FindProbeIndexBySerial(L""), 0u) << "an empty serial names no probe";
    EXPECT_EQ(pellow_FindProbeIndexBySerial(nullptr), 0u);
}

TEST_F(Registry, CleanupLeavesAnEmptyRegistry) {
    ASSERT_EQ(pass({{"a", L"S1"}, {"b", L"S2"}}), 0);
    ASSERT_EQ(pass({{"b", L"S2"}}), 0);
    pellow_Cleanup();
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(pellow_GetDepartedList(), nullptr);
    EXPECT_EQ(pellow_GetPresentSet(), 0);
    // Not terminated as before the cleanup, because the departed record is gone as well.
    EXPECT_EQ(pellow_CheckProbeIndex(1), PROBE_NOTCONNECTED);
    ASSERT_EQ(pass({{"c", L"S3"}}), 0) << "the next enumeration rebuilds it";
    EXPECT_EQ(index_of_path("c"), 1u);
}

TEST(StatusTexts, ErrorTextAndCoreName) {
    // Codes without a text of their own are shown as two hex digits.
    EXPECT_STREQ(pellow_ErrorText(0xA9), "Server error: #0xA9 (report to Bralt)");
    EXPECT_STREQ(pellow_ErrorText(0x4C), "Server error: #0x4C (report to Bralt)");
    EXPECT_STREQ(pellow_ErrorText(PROBE_TERMINATED), "Probe disconnected");
    EXPECT_STREQ(pellow_ErrorText(STATUS_FAIL), "Probe failure");
    EXPECT_STREQ(pellow_CoreName(0xC60), "M0+");
    EXPECT_STREQ(pellow_CoreName(0xD21), "M33");
    // An unlisted part number gives null, so a caller has to check before printing the name.
    EXPECT_EQ(pellow_CoreName(0xC22), nullptr);
}

TEST(Enumeration, WithoutTableRowsNothingChanges) {
    pellow_SetProbeTable(nullptr, 0);
    // Starts at 99 to show that the count is written even when the call fails.
    std::uint32_t count = 99;
    EXPECT_EQ(pellow_ProbeEnumerate(&count, nullptr), PROBE_TABLE_NOTFOUND);
    EXPECT_EQ(count, 0u);
}

}  // namespace

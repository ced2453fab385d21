// The driver-library binding: loading from beside the executable (this suite runs from a
// folder whose libftd2xx.so lacks OpenEx and which has no libHidport.so), the bus scan over
// scripted node lists, the registry's open and close, the record move, and the two timed
// transfer routines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftdi/d2xx_fake.h"

namespace {

// Null becomes "<null>" because building a wstring from a null pointer is undefined; a record
// without a string then fails a comparison with readable text.
std::wstring W(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(L"<null>"); }

// The file opens here but one entry cannot be resolved, so the result is the kind text and the
// library name with no loader text after it. The object keeps the handle while loaded stays 0, so
// a stored library handle does not prove that the binding is usable.
TEST(D2xxLoad, LibraryWithoutOpenExGivesTheKindTextAlone) {
    Ftdi_driver drv;
    const char* text = D2xx_LoadLibrary(&drv, "libftd2xx.so");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "E(xx). FTDI driver load/install error: libftd2xx.so");
    EXPECT_NE(drv.library, nullptr) << "the handle stays stored when the file opened";
    EXPECT_EQ(drv.loaded, 0);
    EXPECT_EQ(drv.api.OpenEx, nullptr);
}

TEST(D2xxLoad, MissingLibraryTextCarriesTheLoaderTextAndStaysWithTheObject) {
    Ftdi_driver drv;
    // The kind word in the text follows the library name: libftd2xx gives FTDI, libHidport gives
    // HID and libUsbport gives WinUSB.
    const char* first = D2xx_LoadLibrary(&drv, "libHidport.so");
    ASSERT_NE(first, nullptr);
    const std::string prefix = "E(xx). HID driver load/install error: libHidport.so. ";
    EXPECT_EQ(std::string(first).substr(0, prefix.size()), prefix);
    // The loader's own words vary by system, so only their presence after the prefix and the total
    // length below 256 are checked.
    EXPECT_GT(std::strlen(first), prefix.size());
    EXPECT_LT(std::strlen(first), 256u);
    // The returned pointer is the object's own load_text, so it is good only until the next load
    // on the same object; first must not be read once second has been fetched.
    EXPECT_EQ(first, drv.load_text);
    // A second load replaces the text; the leak check sees the first one freed.
    const char* second = D2xx_LoadLibrary(&drv, "libUsbport.so");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second).rfind("E(xx). WinUSB driver load/install error: libUsbport.so. ", 0), 0u);
    EXPECT_EQ(drv.library, nullptr);
}

TEST(D2xxLoad, EnumerateKeepsAnObjectWithoutProbesWhenTheLoadFails) {
    Ftdi_driver* table[4] = {};
    int count = 0;
    // A failed load is not reported through the return value: Enumerate gives 0 and leaves a new
    // object in table[1]. Callers have to look at count or probe_count, and the object is theirs
    // to delete.
    EXPECT_EQ(Ftdi_driver::Enumerate(table, 1, 0x0403, 0x6010, &count, 0), 0);
    ASSERT_NE(table[1], nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(table[1]->probe_count, 0);
    EXPECT_EQ(table[1]->kind, 1u);
    delete table[1];
}

// The number in the text is 0x80 plus the status, written in hex: 19 is 0x13 and gives 93. Status
// 20 and anything tested above it share the last text, so 77 also reads 94. Status 0 gives null,
// which lets callers treat a non-null text as the failure.
TEST(D2xxStatus, TextsOfTheTable) {
    EXPECT_EQ(D2xx_StatusText(0), nullptr);
    EXPECT_STREQ(D2xx_StatusText(1), "Ee(81). Invalid handle (internal)");
    EXPECT_STREQ(D2xx_StatusText(4), "Ee(84). IO Error - cable disconnected?");
    EXPECT_STREQ(D2xx_StatusText(19), "Ee(93). Device list not ready");
    EXPECT_STREQ(D2xx_StatusText(20), "Ee(94). Unknown error");
    EXPECT_STREQ(D2xx_StatusText(77), "Ee(94). Unknown error");
}

// ---- scan ---------------------------------------------------------------------------------

struct ScanFixture : ::testing::Test {
    D2xxFake fake;
    Ftdi_driver drv;
    void SetUp() override { fake.Install(drv); }
};

// Both channels of one chip appear as separate nodes with the same ids. The node whose serial ends
// in 'B' is dropped, so FT01A and FT01B make one record.
TEST_F(ScanFixture, DualChannelDeviceGivesOnlyItsAChannel) {
    fake.nodes = {D2xxFake::Node(6, 0x0403, 0x6010, "FT01A", "Dual RS232-HS A", 0x21),
                  D2xxFake::Node(6, 0x0403, 0x6010, "FT01B", "Dual RS232-HS B", 0x22)};
    int count = 0;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6010, &count, 0), 0u);
    ASSERT_EQ(count, 1);
    const Ftdi_instance& r = drv.records[0];
    EXPECT_EQ(W(r.serial_number), L"FT01A");
    EXPECT_EQ(W(r.product_string), L"Dual RS232-HS A");
    // The node carries no manufacturer text; the record gets it from the vid and pid pair.
    // 0403:6010 gives this one, while 0403:6014 gives the C232HM text in the two-row test below.
    EXPECT_EQ(W(r.manufacturer_string), L"NGX ARM USB JTAG");
    // usage holds the index of the record's node in the node list, not a HID usage. Here the A
    // channel is node 0.
    EXPECT_EQ(r.usage, 0);
    EXPECT_EQ(r.interface_number, 0);
    EXPECT_EQ(fake.vid, 0x0403u);
    EXPECT_EQ(fake.pid, 0x6010u);
    // The identity part reads as a hidapi record.
    hid_device_info* info = drv.records[0].Identity();
    EXPECT_EQ(info->vendor_id, 0x0403);
    EXPECT_EQ(info->product_id, 0x6010);
    // This compares pointers, not text: the identity part shares the record's string, so it must
    // not be used after the record's strings are gone.
    EXPECT_EQ(info->serial_number, r.serial_number);
}

// The node matches the ids asked for, yet 0403:6011 is not a pair the scan accepts. The call still
// returns 0; the refusal shows in the count of 0 and in the node's type being overwritten.
TEST_F(ScanFixture, UnlistedVidPidIsRefusedAndMarked) {
    fake.nodes = {D2xxFake::Node(6, 0x0403, 0x6011, "FT02A", "Quad RS232-HS A")};
    int count = 0;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6011, &count, 0), 0u);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(drv.nodes[0].type, D2XX_TYPE_UNKNOWN);
    EXPECT_EQ(drv.records[0].serial_number, nullptr);
}

TEST_F(ScanFixture, NodesOfOtherTypesOrIdsAreSkipped) {
    fake.nodes = {D2xxFake::Node(5, 0x0403, 0x6010, "X1"),   // type not accepted
                  D2xxFake::Node(6, 0x0403, 0x6014, "X2"),   // other product
                  D2xxFake::Node(8, 0x0403, 0x6010, ""),     // no serial: taken
                  D2xxFake::Node(4, 0x0403, 0x6010, "Q")};
    int count = 0;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6010, &count, 0), 0u);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(drv.records[0].serial_number, nullptr);
    // Nodes 0 and 1 were skipped, so the first record points at node 2 and the second at node 3.
    // Record index and node index differ as soon as a node is passed over, and usage is the link
    // between them.
    EXPECT_EQ(drv.records[0].usage, 2);
    EXPECT_EQ(W(drv.records[1].serial_number), L"Q");
    EXPECT_EQ(drv.records[1].usage, 3);
}

// Serials of 16 and descriptions of 64 characters leave no room for a terminator in the node's
// fields. The copy has to stop at the field size and add its own terminator, which the two wcslen
// checks prove.
TEST_F(ScanFixture, FortyNodesWithUnterminatedStringsStayWithinTheLists) {
    std::string serial16(16, 'S');
    std::string desc64(64, 'D');
    for (int i = 0; i < 40; ++i) {
        // The last character runs from 'C' to 'L', so the channel rule drops no node and the only
        // limits at work are the 32 nodes and the 16 records.
        serial16[15] = static_cast<char>('C' + i % 10);  // never 'B'
        fake.nodes.push_back(D2xxFake::Node(6, 0x0403, 0x6010, serial16.c_str(), desc64.c_str()));
    }
    int count = 0;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6010, &count, 0), 0u);
    EXPECT_EQ(fake.list_room, 32u) << "asked for no more than the free nodes";
    EXPECT_EQ(drv.node_count, 32);
    EXPECT_EQ(count, 16) << "at most 16 records";
    EXPECT_EQ(std::wcslen(drv.records[0].serial_number), 16u);
    EXPECT_EQ(std::wcslen(drv.records[15].product_string), 64u);
    // A further scan finds the list full: the library is not asked to fill anything.
    fake.list_room = 99;
    // The starting 3 has no influence: the caller's count comes back as the 16 records the object
    // already holds. The info list call count stays at 1 from the first scan.
    int again = 3;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6010, &again, 0), 0u);
    EXPECT_EQ(fake.counts[D2xxFake::GetDeviceInfoList], 1);
    EXPECT_EQ(again, 16);
}

TEST_F(ScanFixture, ScanFailuresZeroTheCountsAndReturnTheStatus) {
    fake.nodes = {D2xxFake::Node(6, 0x0403, 0x6010, "FT01A")};
    // Each row makes one library call fail; the scan must hand that status back unchanged and set
    // the count to 0.
    struct Case {
        D2xxFake::Entry entry;
        d2xx_status_t status;
        std::uint32_t expect;
    } cases[] = {
        {D2xxFake::CreateDeviceInfoList, 4, 4},
        {D2xxFake::GetDeviceInfoList, 19, 19},
    };
    for (const Case& c : cases) {
        Ftdi_driver d;
        fake.Install(d);
        fake.status[c.entry] = c.status;
        int count = 0;
        EXPECT_EQ(d.Scan_Bus(0x0403, 0x6010, &count, 0), c.expect);
        EXPECT_EQ(count, 0);
        fake.status[c.entry] = 0;
    }
    // With no node at all the library calls succeed, and the scan itself supplies status 2. The
    // starting 5 shows that the count is really written.
    fake.nodes.clear();
    int count = 5;
    EXPECT_EQ(drv.Scan_Bus(0x0403, 0x6010, &count, 0), 2u) << "no device visible";
    EXPECT_EQ(count, 0);
}

TEST_F(ScanFixture, TwoRowsFillTwoRecordsAndAFailedRowRestoresTheCounts) {
    Ftdi_driver* table[4] = {};
    auto* own = new Ftdi_driver;
    fake.Install(*own);
    table[1] = own;
    fake.nodes = {D2xxFake::Node(6, 0x0403, 0x6010, "FT01A")};
    int count = 0;
    Ftdi_driver::Enumerate(table, 1, 0x0403, 0x6010, &count, 0);
    EXPECT_EQ(count, 1);
    fake.nodes = {D2xxFake::Node(8, 0x0403, 0x6014, "C232")};
    // The caller passes in the number of records found so far, and the second row adds its record
    // behind them: 1 becomes 2, and records[0] from the first row is kept.
    count = own->probe_count;
    Ftdi_driver::Enumerate(table, 1, 0x0403, 0x6014, &count, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(own->probe_count, 2);
    EXPECT_EQ(W(own->records[1].serial_number), L"C232");
    EXPECT_EQ(W(own->records[1].manufacturer_string), L"FTDI - C232HM-DDHSL-0 JTAG");
    EXPECT_EQ(own->records[1].usage, 1);
    // A row that finds nothing leaves the object as it was.
    fake.nodes.clear();
    // The failing scan zeroes the counts, as the test above shows, and Enumerate puts the object's
    // counts back. Only the caller's count stays 0, so a row without a hit cannot lose records
    // found by earlier rows.
    count = own->probe_count;
    Ftdi_driver::Enumerate(table, 1, 0x1FC9, 0x0007, &count, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(own->probe_count, 2);
    EXPECT_EQ(own->node_count, 2);
    EXPECT_EQ(table[1], own);
    delete own;
}

// ---- registry open and close ---------------------------------------------------------------

TEST(D2xxOpen, OpenRunsTheSequenceAndStoresTheHandle) {
    FtdiBench b;
    // This direction mask must turn up again as the mask handed to SetBitMode, which ties the open
    // to the record and not to a constant.
    b.rec().bitmode_dir = 0x6B;
    b.desc->DeviceHandle = nullptr;
    void* handle = nullptr;
    ASSERT_EQ(pellow_DriverOpen(b.d(), &handle), 0);
    EXPECT_EQ(handle, b.fake.handle);
    EXPECT_EQ(b.drv->nodes[0].handle, b.fake.handle);
    // The list is compared whole, so an extra or reordered call fails too. The ids are set before
    // OpenEx because the library must know them to find the device, and the purge and reset come
    // before the bit mode so that old data is gone when the mode starts.
    const std::vector<std::string> order = {"SetVIDPID", "OpenEx", "Purge", "ResetDevice", "SetBitMode", "SetTimeouts"};
    EXPECT_EQ(b.fake.calls, order);
    EXPECT_EQ(b.fake.opened_serial, "FT01A");
    EXPECT_EQ(b.fake.purge_mask, 3u);
    EXPECT_EQ(b.fake.bitmode_mask, 0x6B);
    EXPECT_EQ(b.fake.bitmode_mode, 2);
    EXPECT_EQ(b.fake.read_timeout, 1500u);
    EXPECT_EQ(b.fake.write_timeout, 2500u);

    // Open returns the handle through its argument and in the node; the caller is the one who puts
    // it in the descriptor before closing.
    b.desc->DeviceHandle = handle;
    b.fake.calls.clear();
    EXPECT_EQ(pellow_DriverClose(b.d()), 0);
    EXPECT_EQ(b.fake.calls, (std::vector<std::string>{"SetVIDPID", "Close"}));
    EXPECT_EQ(b.drv->nodes[0].handle, nullptr);
}

// Statuses 2 and 3 have probe statuses of their own, whichever call returns them here, and the
// others become STATUS_FAIL. A failure in OpenEx leaves nothing to close; a failure in any later
// step listed must close the handle exactly once.
TEST(D2xxOpen, FailuresMapToProbeStatusesAndCloseTheHandle) {
    struct Case {
        D2xxFake::Entry entry;
        d2xx_status_t status;
        std::uint8_t expect;
        bool closed;
    } cases[] = {
        {D2xxFake::OpenEx, 2, PROBE_NOTFOUND, false},
        {D2xxFake::OpenEx, 3, PROBE_NOTOPEN, false},
        {D2xxFake::Purge, 4, STATUS_FAIL, true},
        {D2xxFake::SetBitMode, 3, PROBE_NOTOPEN, true},
        {D2xxFake::SetTimeouts, 6, STATUS_FAIL, true},
    };
    for (const Case& c : cases) {
        FtdiBench b;
        b.desc->DeviceHandle = nullptr;
        b.fake.status[c.entry] = c.status;
        // The non-null start value proves that a failed open clears the caller's handle.
        void* handle = reinterpret_cast<void*>(1);
        EXPECT_EQ(pellow_DriverOpen(b.d(), &handle), c.expect) << kD2xxEntryNames[c.entry];
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(b.fake.counts[D2xxFake::Close], c.closed ? 1 : 0) << kD2xxEntryNames[c.entry];
        EXPECT_EQ(b.drv->nodes[0].handle, nullptr);
    }
    // Close maps differently from open: status 4 gives PROBE_NOTOPEN here, while the same status
    // from Purge during an open gives STATUS_FAIL.
    FtdiBench b;
    b.fake.status[D2xxFake::Close] = 4;
    EXPECT_EQ(pellow_DriverClose(b.d()), PROBE_NOTOPEN);
}

// ---- record move ---------------------------------------------------------------------------

TEST(D2xxSwap, RecordsSwapExceptTheirLinksAndTheBufferComesFromTheHeldObject) {
    D2xxFake fake;
    Ftdi_driver fresh, held;
    fake.Install(fresh);
    fake.nodes = {D2xxFake::Node(6, 0x0403, 0x6010, "P1"), D2xxFake::Node(6, 0x0403, 0x6010, "P2")};
    int count = 0;
    fresh.Scan_Bus(0x0403, 0x6010, &count, 0);
    ASSERT_EQ(count, 2);
    hid_device_info link_a{}, link_b{};
    // The links belong to the slot and not to the device in it, so after the swap each slot must
    // still hold its own link or the chain would follow the moved record.
    fresh.records[0].next = &link_a;
    fresh.records[1].next = &link_b;
    fresh.records[1].last_ctrl_stat = 0xABCD;
    Ftdi_in_entry* buf0 = fresh.records[0].in_buf;
    Ftdi_in_entry* buf1 = fresh.records[1].in_buf;
    // Three buffers rotate. Slot 0 takes the held object's buffer, the held object takes buf1 in
    // return, and buf0 travels with P1 to slot 1. Every pointer still has one holder, so none is
    // lost or shared.
    Ftdi_in_entry* held0 = held.records[0].in_buf;

    Ftdi_driver** table = pellow_DriverTable();
    // Swap_Instances finds the held object through the global table. The old entry must be put
    // back before held goes out of scope, or the table would keep a pointer to a dead local.
    Ftdi_driver* saved = table[1];
    table[1] = &held;
    EXPECT_EQ(fresh.Swap_Instances(0, 1), 0);
    table[1] = saved;

    EXPECT_EQ(W(fresh.records[0].serial_number), L"P2");
    EXPECT_EQ(W(fresh.records[1].serial_number), L"P1");
    EXPECT_EQ(fresh.records[0].last_ctrl_stat, 0xABCDu);
    EXPECT_EQ(fresh.records[0].next, &link_a);
    EXPECT_EQ(fresh.records[1].next, &link_b);
    EXPECT_EQ(fresh.records[0].in_buf, held0);
    EXPECT_EQ(held.records[0].in_buf, buf1);
    EXPECT_EQ(fresh.records[1].in_buf, buf0);
    // Records run from 0 to 15, so 16 is the first index to be refused.
    EXPECT_EQ(fresh.Swap_Instances(0, 16), STATUS_FAIL);
    EXPECT_EQ(pellow_DriverSwapInstances(nullptr, 0, 1), STATUS_FAIL);
}

// ---- timed transfers -------------------------------------------------------------------------

TEST(D2xxTransfer, WriteReadCompletesShortReadsWithSendImmediate) {
    FtdiBench b;
    // With at most 2 bytes per read, the 5 bytes arrive as 2, 2 and 1. A 0x87 follows each of the
    // two short reads and none follows the last, which explains the two extra bytes in the written
    // stream.
    b.fake.read_limit = 2;
    b.fake.Reply({1, 2, 3, 4, 5});
    const std::uint8_t out[3] = {0x80, 0xF2, 0x6B};
    std::uint8_t in[5] = {};
    EXPECT_EQ(Ftdi_driver::Write_Read(b.d(), 3, out, 5, in), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(b.fake.written, (std::vector<std::uint8_t>{0x80, 0xF2, 0x6B, 0x87, 0x87}));

    b.fake.ClearWrites();
    // One byte per call turns the 3-byte command into 3 writes; the routine carries on from where
    // the last one stopped.
    b.fake.write_limit = 1;
    EXPECT_EQ(Ftdi_driver::Write_Read(b.d(), 3, out, 0, nullptr), nullptr) << "partial writes are continued";
    EXPECT_EQ(b.fake.writes.size(), 3u);

    b.fake.status[D2xxFake::Write] = 4;
    EXPECT_STREQ(Ftdi_driver::Write_Read(b.d(), 3, out, 0, nullptr), "Ee(84). IO Error - cable disconnected?");
}

TEST(D2xxTransfer, FailedExchangesPurgeTheDevice) {
    // Whatever an exchange leaves in the device when it fails would answer the next one.
    struct Case {
        const char* what;
        D2xxFake::Entry failing;  // EntryCount: none
        std::uint32_t write_limit;
        // Selects Write_Raw, which unlike Write_Read does not continue a partial write: 2 of 3
        // bytes accepted counts as a failure and purges.
        bool raw;
        bool purged;
    } cases[] = {
        {"good exchange", D2xxFake::EntryCount, UINT32_MAX, false, false},
        {"failed Read", D2xxFake::Read, UINT32_MAX, false, true},
        {"failed Write", D2xxFake::Write, UINT32_MAX, false, true},
        {"good raw write", D2xxFake::EntryCount, UINT32_MAX, true, false},
        {"failed raw write", D2xxFake::Write, UINT32_MAX, true, true},
        {"short raw write", D2xxFake::EntryCount, 2, true, true},
    };
    for (const Case& c : cases) {
        FtdiBench b;
        // The four replies match the four bytes requested, so the good exchange can finish;
        // without them it would time out.
        b.fake.Reply({1, 2, 3, 4});
        if (c.failing != D2xxFake::EntryCount) b.fake.status[c.failing] = 4;
        b.fake.write_limit = c.write_limit;
        const std::uint8_t out[3] = {0x39, 0x03, 0x00};
        std::uint8_t in[4] = {};
        if (c.raw) {
            std::uint32_t written = 0;
            Ftdi_driver::Write_Raw(b.d(), out, 3, &written);
        } else {
            const char* text = Ftdi_driver::Write_Read(b.d(), 3, out, 4, in);
            // Write_Read must return a text exactly in the cases that purge.
            EXPECT_EQ(text == nullptr, !c.purged) << c.what;
        }
        EXPECT_EQ(b.fake.counts[D2xxFake::Purge], c.purged ? 1 : 0) << c.what;
        if (c.purged) EXPECT_EQ(b.fake.purge_mask, 3u) << c.what;
    }
}

TEST(D2xxTransfer, MissingReplyBytesTimeOut) {
    FtdiBench b;
    std::uint8_t in[4];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_STREQ(Ftdi_driver::Write_Read(b.d(), 0, nullptr, 4, in), "Ee(A0). Timed out waiting for device.");
    // The lower bound shows that the routine keeps polling and does not give up at the first empty
    // queue.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1400);
    EXPECT_LT(ms, 60000);  // ends at all: a loaded machine may run its polls late
}

TEST(D2xxTransfer, ReadAvailableTakesWholeGranules) {
    struct Case {
        std::size_t queued;
        // The amount taken is min plus as many whole granules as both the queue and max allow.
        // With min 6 and granule 5, 11 queued bytes give 6 + 5 = 11, but 10 give only 6 and leave
        // 4 for a later call.
        std::uint32_t min, max, granule;
        std::uint32_t expect;
    } cases[] = {
        {5, 6, 12, 6, 0},    // fewer than the minimum: nothing
        {14, 6, 12, 6, 12},  // capped at the maximum
        {11, 6, 30, 5, 11},  // minimum plus one granule
        {10, 6, 30, 5, 6},   // a partial granule stays queued
        {9, 4, 6, 0, 6},     // granule 0 counts as 1
        {9, 4, 4, 8, 4},     // maximum below min + granule becomes the minimum
    };
    for (const Case& c : cases) {
        FtdiBench b;
        b.fake.Reply(std::vector<std::uint8_t>(c.queued, 0x5A));
        std::uint8_t buf[64];
        // Starting from 99 makes sure that the case with too few bytes writes a 0 and does not
        // leave the variable alone.
        std::uint32_t got = 99;
        EXPECT_EQ(Ftdi_driver::Read_Available(b.d(), c.min, c.max, c.granule, buf, &got), nullptr);
        EXPECT_EQ(got, c.expect) << c.queued << " queued, min " << c.min << " max " << c.max;
        EXPECT_EQ(b.fake.rx.size(), c.queued - c.expect);
    }
    FtdiBench b;
    // A failed queue query must come back as a text, so it cannot be mistaken for an empty queue,
    // which returns null with got 0.
    b.fake.status[D2xxFake::GetQueueStatus] = 4;
    std::uint8_t buf[8];
    std::uint32_t got = 0;
    EXPECT_STREQ(Ftdi_driver::Read_Available(b.d(), 1, 8, 1, buf, &got), "Ee(84). IO Error - cable disconnected?");
}

}  // namespace

// Probe-API operations on the simulated bench (preloaded): one bench probe per target shape
// (plain Cortex-M4, odd AP layouts, other cores, power and DeviceEn faults, a DM-AP that
// refuses, a probe whose first connects fail). Checks results and the CMSIS-DAP packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bench writes the packet log the test entry names into this process's scratch folder.
const bool kPrivateLog = pellow_test::private_packet_log();

// OUT packets of one probe in the bench's packet log, from byte offset `from` on.
std::size_t LogSize() {
    // Opening at the end makes tellg the file size. A log that does not exist yet counts as 0, so
    // a mark taken then covers the log from its start. Tests take the mark just before the
    // operation they watch and pass it to OutPackets.
    std::ifstream in(std::getenv("SIMPROBE_LOG"), std::ios::ate | std::ios::binary);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// Each log line holds a time, the probe's serial, the direction and the packet's bytes in hex. The
// offset has to be the start of a line, otherwise the first line is parsed from its middle.
std::vector<Bytes> OutPackets(std::size_t from, const std::string& serial) {
    std::ifstream in(std::getenv("SIMPROBE_LOG"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<Bytes> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string time, who, dir, hex;
        s >> time >> who >> dir;
        if (who != serial || dir != "OUT") continue;
        Bytes b;
        while (s >> hex) b.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        out.push_back(b);
    }
    return out;
}

// The length test comes first, so a packet shorter than the prefix is a mismatch and is not read
// past its end.
bool Starts(const Bytes& b, const Bytes& prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Little-endian: the bytes 77 14 A0 2B give 0x2BA01477. The top byte is widened before the shift
// because shifting it as an int could reach the sign bit. The caller makes sure four bytes are
// there.
std::uint32_t Word(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Values written to one register by the DAP_Transfer commands among the packets
// (05 dap count, then per transfer a request byte and the data word of a write or of a
// read with value match), in the order they were sent.
std::vector<std::uint32_t> TransferWrites(const std::vector<Bytes>& packets, std::uint8_t reg) {
    std::vector<std::uint32_t> v;
    for (const Bytes& p : packets) {
        if (p.size() < 3 || p[0] != 0x05) continue;
        std::size_t at = 3;
        // The packet's own count decides how many transfers to parse, so padding after the last
        // one is not taken for a request. The size test stops at a packet cut short.
        for (unsigned n = 0; n < p[2] && at < p.size(); ++n) {
            const std::uint8_t request = p[at++];
            // Bit 1 marks a read and bit 4 a value match. A plain read has no data word here, so
            // skipping four bytes for it would misplace the requests that follow. In 05 00 02 05
            // 00 00 00 20 0F, the write 05 carries 0x20000000 and the read 0F carries nothing.
            const bool read = request & 0x02, has_data = !read || (request & 0x10);
            if (!has_data) continue;
            if (at + 4 > p.size()) break;
            // reg is the whole request byte of an AP write, not a register address: 0x01 for CSW,
            // 0x05 for TAR, 0x0D for DRW.
            if (!read && request == reg) v.push_back(Word(p, at));
            at += 4;
        }
    }
    return v;
}

// Gives each test a fresh enumeration of the simulated probes. The fixture owns the parsed table
// rows, and TearDown undoes the process-wide state (open probes, probe table, CSW template) so
// that no test depends on the one before.
class ProbeApi : public ::testing::Test {
protected:
    t_USBVIDPID* rows = nullptr;
    int nrows = 0;

    void SetUp() override {
        // TearDown also runs after a skip, and then passes on the initial null rows and zero
        // count.
        if (access(PELLOW_BIN_DIR "/libsimprobe.so", F_OK) != 0) GTEST_SKIP() << "bench not built";
        const std::string table =
            "0x1209, 0xDA42, 512, 1, 1, 1, 0, 0, CMSIS-DAP#WINUSB, 0, -1, -1\n"
            "0x1209, 0xDA43, 512, 1, 1, 1, 0, 1, CMSIS-DAP#WINUSB, 0, -1, -1\n";
        nrows = ParseProbeTableText(table.data(), table.size(), "test", &rows);
        ASSERT_EQ(nrows, 2);
        // The table must be in place before the enumeration, which matches probes against it.
        pellow_SetProbeTable(rows, nrows);
        ASSERT_EQ(pellow_ProbeEnumerate(nullptr, nullptr), 0);
    }
    void TearDown() override {
        pellow_Cleanup();
        // Unset before the rows are freed, in case the API still points at them.
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows, nrows);
        // A global that scans and connects work with; left changed, it would alter the CSW writes
        // of the next test.
        pellow_CSWTemplate = PELLOW_CSW_TEMPLATE_DEFAULT;
    }

    // Index 0 means no such probe. The EXPECT records the failure but still returns 0, so the
    // calls that follow fail as well.
    static std::uint32_t Index(const wchar_t* serial) {
        std::uint32_t i = pellow_FindProbeIndexBySerial(serial);
        EXPECT_NE(i, 0u);
        return i;
    }
    // Opens the probe and connects its SWD wire, without any core connection.
    static std::uint32_t OpenSwd(const wchar_t* serial) {
        std::uint32_t p = Index(serial);
        EXPECT_EQ(pellow_ProbeOpen(nullptr, p), 0);
        EXPECT_EQ(pellow_WireSWDConnect(p, 0, 0, 0, nullptr), 0);
        return p;
    }
    // A core connection as a session makes it (wire, DP power-up, core 0 at priority 5).
    static std::uint32_t Connect(const wchar_t* serial) {
        std::uint32_t p = Index(serial);
        EXPECT_EQ(pellow_ConnectProbeCore(p, 0, 5, 0, 0), 0);
        return p;
    }
};

// ---- Wire and DP/AP set-up --------------------------------------------------------------

TEST_F(ProbeApi, SwdConnectSucceedsOnTheThirdTryAfterTwoResetPulses) {
    std::uint32_t p = Index(L"API-FLAKY");
    ASSERT_EQ(pellow_ProbeOpen(nullptr, p), 0);
    // Taken after the open, so that packets sent by the open itself are not counted.
    std::size_t mark = LogSize();
    std::uint32_t idcode = 0;
    EXPECT_EQ(pellow_WireSWDConnect(p, 0, 0, 0, &idcode), 0);
    EXPECT_EQ(idcode, 0x2BA01477u);
    int connects = 0, asserts = 0;
    for (const Bytes& b : OutPackets(mark, "API-FLAKY")) {
        // 02 01 is DAP_Connect asking for the SWD port. Two failing tries and the successful one
        // make three.
        connects += Starts(b, {0x02, 0x01});
        // b[2] selects nRESET (bit 7) alone and b[1] holds the output level. Releasing the pin
        // sends the same command with bit 7 of b[1] set, so each pulse counts once.
        asserts += b.size() > 2 && b[0] == 0x10 && b[2] == 0x80 && !(b[1] & 0x80);  // SWJ_Pins: nRESET low
    }
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(asserts, 2);
}

// A limit of 0 returns CORE_INVALID_AP_LIMIT but still sets the limit, to 256. The later 16
// returns 0 and changes nothing, so a caller can't tell from the status whether its value took
// effect.
TEST_F(ProbeApi, ApLimitFirstSettingWinsAndZeroMeansAll) {
    std::uint32_t p = Index(L"API-PLAIN");
    EXPECT_EQ(pellow_SetAPLimit(p, 0), CORE_INVALID_AP_LIMIT);
    EXPECT_EQ(pellow_GetProbe(p)->APLimit, 256);
    EXPECT_EQ(pellow_SetAPLimit(p, 16), 0);
    EXPECT_EQ(pellow_GetProbe(p)->APLimit, 256);
}

// The counts are set by hand to stand for an earlier chain. The connect fails with PROBE_NOTOPEN,
// yet both are cleared, so nothing can go on using the old chain's layout.
TEST_F(ProbeApi, JtagConnectOnAClosedProbeStillForgetsTheChain) {
    std::uint32_t p = Index(L"API-PLAIN");
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(p);
    d->NumTAPs = 3;
    d->CoresConfigured = 1;
    EXPECT_EQ(pellow_WireJTAGConnect(p, 0), PROBE_NOTOPEN);
    EXPECT_EQ(d->NumTAPs, 0);
    EXPECT_EQ(d->CoresConfigured, 0);
}

// Without power there is no AP to read, and the IDR comes back as 0; with DeviceEn missing, the
// IDR is still read and returned beside the error. Presetting idr to 0xFFFFFFFF shows that the 0
// was really written.
TEST_F(ProbeApi, InitApDpReportsPowerAndDeviceEnFaults) {
    struct Case {
        const wchar_t* serial;
        pellow_status_t status;
        std::uint32_t idr;
    } cases[] = {
        {L"API-PLAIN", 0, 0x24770011},
        {L"API-NOPOWER", CORE_NO_POWER, 0},
        {L"API-NODEV", CORE_NO_DEVICEEN, 0x24770011},
    };
    for (const Case& c : cases) {
        std::uint32_t p = OpenSwd(c.serial);
        std::uint32_t idr = 0xFFFFFFFF;
        EXPECT_EQ(pellow_CMInitAPDP(p, 0, &idr), c.status) << c.idr;
        EXPECT_EQ(idr, c.idr);
        EXPECT_EQ(pellow_CMInitAPDP(p, 4, &idr), CORE_INVALIDINDEX) << "core 4 is past the table";
    }
}

// ---- AP scan and core list --------------------------------------------------------------

TEST_F(ProbeApi, ApScanClassifiesSlots) {
    static pellow_APRecord_t rec[PELLOW_AP_RECORDS];
    std::uint8_t count = 0;

    // Empty slots 0-2 go on; an empty slot 3 stops the scan without a record.
    std::uint32_t p = OpenSwd(L"API-SLOTS");
    EXPECT_EQ(pellow_CMInitAPDP(p, 0, nullptr), CORE_NO_DEVICEEN) << "AP 0 is empty; the DP is powered";
    // The fill pattern makes untouched records recognisable: an APIndex of 0xAAAAAAAA below means
    // that the scan wrote nothing there.
    std::memset(rec, 0xAA, sizeof rec);
    EXPECT_EQ(pellow_ScanAPs(p, 0, &count, rec), 0);
    // The count is 4 although three records were filled, so it is not the number of valid records.
    EXPECT_EQ(count, 4);
    for (std::uint32_t n = 0; n < 3; ++n) {
        EXPECT_EQ(rec[n].APIndex, n);
        EXPECT_EQ(rec[n].IDR, 0u);
        EXPECT_EQ(rec[n].CSWTemplate, 0x63000000u);
    }
    EXPECT_EQ(rec[3].APIndex, 0xAAAAAAAAu) << "the stopping slot gets no record";
    EXPECT_EQ(rec[4].APIndex, 0xAAAAAAAAu);

    // BASE 0 skipped; DM-AP and APB-AP counted; the core behind AP 3; an invalid slot
    // recorded, not counted; the empty slot 5 stops.
    p = OpenSwd(L"API-MIXED");
    ASSERT_EQ(pellow_CMInitAPDP(p, 0, nullptr), 0);
    // Kept to compare after the scan, which picks a template per AP on its way.
    const std::uint32_t word = pellow_CSWTemplate;
    std::memset(rec, 0xAA, sizeof rec);
    EXPECT_EQ(pellow_ScanAPs(p, 0, &count, rec), 0);
    EXPECT_EQ(count, 4);
    // Records are indexed by AP number, so the skipped AP 0 leaves a hole here and the later APs
    // do not move up.
    EXPECT_EQ(rec[0].APIndex, 0xAAAAAAAAu);
    EXPECT_EQ(rec[1].IDR, 0x002A0000u);
    EXPECT_EQ(rec[2].IDR, 0x04770002u);
    EXPECT_EQ(rec[3].PartNumber, 0xC24u);
    EXPECT_EQ(rec[3].CSWTemplate, 0x23000000u);
    EXPECT_EQ(rec[3].ROMTableBase, 0xE00FF003u);
    EXPECT_EQ(rec[3].TAPIDCode, 0x2BA01477u);
    EXPECT_EQ(rec[4].IDR, 0x0FFFFFFFu);
    EXPECT_EQ(rec[5].APIndex, 0xAAAAAAAAu);
    EXPECT_EQ(pellow_CSWTemplate, word) << "the scan restores the template word";
}

// The template follows the core's part number: 0xC27 gets 0x0F000000 and 0xD21 gets 0x43000000,
// where the M4 of the other tests gets 0x23000000.
TEST_F(ProbeApi, ApScanChoosesCswTemplatesByCore) {
    static pellow_APRecord_t rec[PELLOW_AP_RECORDS];
    struct Case {
        const wchar_t* serial;
        std::uint32_t part, csw;
    } cases[] = {
        {L"API-M7", 0xC27, 0x0F000000},   // cacheable, shareable
        {L"API-M33", 0xD21, 0x43000000},  // no security extension: non-secure access bit
    };
    for (const Case& c : cases) {
        std::uint32_t p = OpenSwd(c.serial);
        ASSERT_EQ(pellow_CMInitAPDP(p, 0, nullptr), 0);
        std::uint8_t count = 0;
        EXPECT_EQ(pellow_ScanAPs(p, 0, &count, rec), 0);
        EXPECT_EQ(rec[0].PartNumber, c.part);
        EXPECT_EQ(rec[0].CSWTemplate, c.csw) << std::hex << c.part;
    }
}

// The first list scans the APs and fills the probe's core table; the second prints from that
// table. The same line must come out both times, apart from the asterisk that the connection at
// priority 0 adds.
TEST_F(ProbeApi, CoreListPrintsScannedAndThenStoredCores) {
    std::uint32_t p = OpenSwd(L"API-PLAIN");
    static char text[PELLOW_CORELIST_TEXT_SIZE];
    std::uint8_t taps = 0;
    ASSERT_EQ(pellow_CoreList(p, &taps, text), 0);
    EXPECT_EQ(taps, 1);
    EXPECT_STREQ(text, "TAP 0: 2BA01477 Core 0: M4  APID: 24770011 ROM Table: E00FF003\n");
    const t_pellow_CoreInfo& e = pellow_GetProbe(p)->Cores[0][0];
    EXPECT_EQ(e.PartNumber, 0xC24u);
    EXPECT_EQ(e.TARPageSize, 4096u);
    EXPECT_EQ(e.CSWTemplate, 0x23000000u);

    // Stored results; a core held exclusively is marked.
    ASSERT_EQ(pellow_ConnectProbeCore(p, 0, 0, 0, 0), 0);
    ASSERT_EQ(pellow_CoreList(p, &taps, text), 0);
    EXPECT_STREQ(text, "TAP 0: 2BA01477 Core 0: M4  APID: 24770011 ROM Table: E00FF003*\n");
}

TEST_F(ProbeApi, CoreListShowsOtherApsWhenAsked) {
    std::uint32_t p = OpenSwd(L"API-MIXED");
    static char text[PELLOW_CORELIST_TEXT_SIZE];
    pellow_APListSwitch = true;
    pellow_status_t st = pellow_CoreList(p, nullptr, text);
    // The switch is global. It is turned off before the status is asserted, so a failing list
    // cannot leave it on for later tests.
    pellow_APListSwitch = false;
    ASSERT_EQ(st, 0);
    EXPECT_STREQ(text,
                 "TAP 0: 2BA01477 AP   1:     APID: 002A0000 ROM Table: 00000000\n"
                 "TAP 0: 2BA01477 AP   2:     APID: 04770002 ROM Table: 80000003\n"
                 "TAP 0: 2BA01477 Core 3: M4  APID: 24770011 ROM Table: E00FF003\n");
    ASSERT_EQ(pellow_CoreList(p, nullptr, text), 0);
    EXPECT_STREQ(text, "TAP 0: 2BA01477 Core 3: M4  APID: 24770011 ROM Table: E00FF003\n")
        << "stored results, AP lines switched off";
}

// ---- Memory -----------------------------------------------------------------------------

TEST_F(ProbeApi, SingleAccessesUseTheirByteLanes) {
    std::uint32_t p = Connect(L"API-PLAIN");
    std::size_t mark = LogSize();
    ASSERT_EQ(pellow_CMMemWrite32(p, 0, 0x20000000, 0xDEADBEEF), 0);
    ASSERT_EQ(pellow_CMMemWrite16(p, 0, 0x20000002, 0x1234), 0);
    ASSERT_EQ(pellow_CMMemWrite8(p, 0, 0x20000003, 0xAB), 0);
    std::vector<Bytes> out = OutPackets(mark, "API-PLAIN");
    // TAR gets the exact address of each access, unaligned ones included; the lane within the word
    // is chosen by the data shift checked next.
    EXPECT_EQ(TransferWrites(out, 0x05), (std::vector<std::uint32_t>{0x20000000, 0x20000002, 0x20000003}));
    // The value moves to the lane its address selects: 0x1234 at offset 2 is shifted by 16 bits to
    // 0x12340000, and 0xAB at offset 3 by 24 bits to 0xAB000000.
    EXPECT_EQ(TransferWrites(out, 0x0D), (std::vector<std::uint32_t>{0xDEADBEEF, 0x12340000, 0xAB000000}));

    std::uint32_t w = 0;
    std::uint16_t h = 0;
    std::uint8_t b = 0;
    EXPECT_EQ(pellow_CMMemRead32(p, 0, 0x20000000, &w), 0);
    // The word goes from DEADBEEF to 1234BEEF with the halfword write and to AB34BEEF with the
    // byte write. Byte 1 of it is BE, read below.
    EXPECT_EQ(w, 0xAB34BEEFu);
    EXPECT_EQ(pellow_CMMemRead16(p, 0, 0x20000002, &h), 0);
    EXPECT_EQ(h, 0xAB34);
    EXPECT_EQ(pellow_CMMemRead8(p, 0, 0x20000001, &b), 0);
    EXPECT_EQ(b, 0xBE);
    EXPECT_EQ(pellow_CMMemRead32(p, 4, 0x20000000, &w), CORE_INVALIDINDEX);
}

// The probe is open but no wire has been connected. Single and block accesses must both fail
// before a packet is sent, which the empty log after the mark shows.
TEST_F(ProbeApi, MemoryAccessWithoutAWireSendsNothing) {
    std::uint32_t p = Index(L"API-PLAIN");
    ASSERT_EQ(pellow_ProbeOpen(nullptr, p), 0);
    std::size_t mark = LogSize();
    std::uint32_t w = 0;
    std::uint8_t bytes[8];
    EXPECT_EQ(pellow_CMMemRead32(p, 0, 0x20000000, &w), PROBE_WIRENOTINITIALIZED);
    EXPECT_EQ(pellow_CMReadMultiple(p, 0, 0x20000000, 8, 1, bytes), PROBE_WIRENOTINITIALIZED);
    EXPECT_EQ(pellow_CMWriteMultiple(p, 0, 0x20000000, 8, 1, bytes), PROBE_WIRENOTINITIALIZED);
    EXPECT_TRUE(OutPackets(mark, "API-PLAIN").empty());
}

TEST_F(ProbeApi, BlockReadKeepsEachChunkInsideItsTarPage) {
    std::uint32_t p = Connect(L"API-PLAIN");
    // The connect recorded the core's AP data as the core list does.
    t_pellow_CoreInfo& core = pellow_GetProbe(p)->Cores[0][0];
    EXPECT_NE(core.APIDR, 0u);
    EXPECT_EQ(core.TARPageSize, 4096u);
    // This bench core wraps TAR at 1 KB although the table records 4 KB for its part: chunks
    // must keep inside the 1 KB page every MEM-AP guarantees.
    const std::uint32_t start = 0x20000400 - 16;
    // 2048 words from 0x200003F0 end at 0x200023F0, so the block starts 16 bytes before one 1 KB
    // boundary and crosses seven more.
    std::vector<std::uint8_t> data(2048 * 4), back(2048 * 4, 0);
    // The i >> 8 term makes bytes 1 KB apart differ by 4. With i * 7 alone the pattern would
    // repeat every 256 bytes, and data read from a wrapped address would look right.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    ASSERT_EQ(pellow_CMWriteMultiple(p, 0, start, 2048, 4, data.data()), 0);

    // Taken after the write, so just the TAR values of the read are compared.
    std::size_t mark = LogSize();
    ASSERT_EQ(pellow_CMReadMultiple(p, 0, start, 2048, 4, back.data()), 0);
    EXPECT_EQ(back, data) << "the bench wraps TAR at 1 KB: a chunk across a page reads wrong words";
    std::vector<std::uint32_t> tars = TransferWrites(OutPackets(mark, "API-PLAIN"), 0x05);
    // One TAR write at the start and one at each 1 KB boundary up to 0x20002000, nine in all. The
    // first chunk is four words long.
    std::vector<std::uint32_t> expect = {start};
    for (std::uint32_t a = 0x20000400; a < start + 8192; a += 0x400) expect.push_back(a);
    EXPECT_EQ(tars, expect);

    // Unaligned head and tail: 10 bytes from an odd address.
    std::uint8_t ten[10] = {};
    // The ten bytes run from 0x200003F1 to 0x200003FA: three before a word boundary, one whole
    // word and three after it.
    ASSERT_EQ(pellow_CMReadMultiple(p, 0, start + 1, 10, 1, ten), 0);
    EXPECT_EQ(0, std::memcmp(ten, data.data() + 1, 10));
}

// Bytes given with element size 1 go out in the widest unit that address and length allow: 6 bytes
// at 0x20000102 as three halfwords, 8 at 0x20000200 as two words, and 3 at an odd address as
// single bytes.
TEST_F(ProbeApi, BlockWritesPickTheirElementWidth) {
    std::uint32_t p = Connect(L"API-PLAIN");
    struct Case {
        std::uint32_t address, length;
        std::uint32_t csw_size;  // size bits of the CSW writes
        std::size_t drw_writes;  // one data write per element
    } cases[] = {
        {0x20000102, 6, 1, 3},  // halfwords
        {0x20000200, 8, 2, 2},  // words
        {0x20000301, 3, 0, 3},  // bytes
    };
    const std::uint8_t src[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (const Case& c : cases) {
        std::size_t mark = LogSize();
        ASSERT_EQ(pellow_CMWriteMultiple(p, 0, c.address, c.length, 1, src), 0);
        std::vector<Bytes> out = OutPackets(mark, "API-PLAIN");
        std::vector<std::uint32_t> csw = TransferWrites(out, 0x01);
        // Without this check the loop below would pass without comparing anything if no CSW write
        // was found.
        ASSERT_FALSE(csw.empty());
        // The low three bits of CSW are the access size: 0 for bytes, 1 for halfwords, 2 for
        // words.
        for (std::uint32_t v : csw) EXPECT_EQ(v & 7u, c.csw_size) << std::hex << c.address;
        // Data writes go singly in DAP_Transfer or together in DAP_TransferBlock
        // (06 dap count16 request, then the words).
        std::size_t drw = TransferWrites(out, 0x0D).size();
        for (const Bytes& b : out)
            if (b.size() >= 5 && b[0] == 0x06 && b[4] == 0x0D) drw += b[2] | (b[3] << 8);
        EXPECT_EQ(drw, c.drw_writes) << std::hex << c.address;
        std::uint8_t back[8] = {};
        ASSERT_EQ(pellow_CMReadMultiple(p, 0, c.address, c.length, 1, back), 0);
        EXPECT_EQ(0, std::memcmp(back, src, c.length));
    }
}

// ---- Connections ------------------------------------------------------------------------

TEST_F(ProbeApi, ConnectionPrioritiesAndCounts) {
    std::uint32_t p = Index(L"API-PLAIN");
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(p);
    ASSERT_EQ(pellow_ConnectProbeCore(p, 0, 5, 0, 0), 0);
    EXPECT_EQ(d->Cores[0][0].Priority, 5);
    EXPECT_EQ(pellow_ConnectProbeCore(p, 0, 0, 0, 0), 0) << "priority 0 over a core held at 5";
    EXPECT_EQ(d->Cores[0][0].Priority, 0);
    EXPECT_EQ(pellow_ConnectProbeCore(p, 0, 0, 0, 0), CORE_PRIORITY0TAKEN);
    EXPECT_EQ(d->ReferenceCount, 2u);
    EXPECT_EQ(pellow_ConnectProbeCore(p, 7, 5, 0, 0), CORE_INVALIDINDEX);
    EXPECT_EQ(pellow_ConnectProbeCore(p, -2, 5, 0, 0), CORE_INVALIDINDEX);
    EXPECT_EQ(d->ReferenceCount, 2u);

    EXPECT_EQ(pellow_DisconnectProbeCore(p, 1, 0), CORE_NOTCONNECTED);
    EXPECT_EQ(d->ReferenceCount, 2u) << "nothing was released";
    // The count falls from 2 to 1 and the probe stays open, but the core's priority is already
    // back to 0xFF, the value of a core nobody holds.
    EXPECT_EQ(pellow_DisconnectProbeCore(p, 0, 0), 0);
    EXPECT_EQ(d->Cores[0][0].Priority, 0xFF);
    // At count 0 the probe is closed, and PROBE_NOTOPEN reports that state rather than a failed
    // disconnect.
    EXPECT_EQ(pellow_DisconnectProbeCore(p, 0, 0), PROBE_NOTOPEN) << "the last connection closes the probe";
    EXPECT_EQ(d->IsOpen, 0);
}

// The probe alone (core -1) is opened without a count, so its disconnect lowers none: the
// core connections counted are other holders'. A caller that knows others still use the
// probe keeps it open when its last counted connection ends.
TEST_F(ProbeApi, TheProbeAloneCountsNothingAndSharedProbesStayOpen) {
    std::uint32_t p = Index(L"API-PLAIN");
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(p);
    // Opening the probe alone leaves the count at 0, so a zero count does not mean that the probe
    // is closed.
    ASSERT_EQ(pellow_ConnectProbeCore(p, -1, 0, 0, 0), 0);
    EXPECT_EQ(d->IsOpen, 1);
    EXPECT_EQ(d->ReferenceCount, 0u);
    ASSERT_EQ(pellow_ConnectProbeCore(p, 0, 0, 0, 0), 0);
    EXPECT_EQ(pellow_DisconnectProbeCore(p, -1, 0), 0);
    EXPECT_EQ(d->ReferenceCount, 1u) << "the core's connection is not the probe-only holder's to end";
    EXPECT_EQ(d->Cores[0][0].Priority, 0) << "nor is its priority";

    // The last argument says that others still use the probe: the count drops to 0 and the probe
    // stays open, where pellow_DisconnectProbeCore would close it.
    EXPECT_EQ(pellow_ReleaseProbeCore(p, 0, true), 0);
    EXPECT_EQ(d->ReferenceCount, 0u);
    EXPECT_EQ(d->IsOpen, 1) << "another holder still uses the probe";
    // The core was released just above, so a second release finds no connection and must not push
    // the count below 0.
    EXPECT_EQ(pellow_ReleaseProbeCore(p, 0, true), CORE_NOTCONNECTED);
    EXPECT_EQ(pellow_ReleaseProbeCore(p, -1, true), 0);
    EXPECT_EQ(d->IsOpen, 1);
    EXPECT_EQ(pellow_DisconnectProbeCore(p, -1, 0), PROBE_NOTOPEN) << "the last holder closes it";
    EXPECT_EQ(d->IsOpen, 0);
}

// ---- DM-AP, DWT, FPB, boot configuration, SWV -------------------------------------------

TEST_F(ProbeApi, MailboxRequestRetriesTwiceAndReportsTheAnswer) {
    std::uint32_t p = Connect(L"API-DMAP");
    // Set by hand as if a core list had run, so that their clearing after request 7 can be seen.
    pellow_GetProbe(p)->APsFound = 3;
    pellow_GetProbe(p)->Cores[0][0].CSWTemplate = 0x23000000;
    std::uint32_t answer = 0;
    testing::internal::CaptureStdout();
    pellow_status_t st = pellow_DebugMailboxRequest(p, 2, 7, &answer);
    std::string text = testing::internal::GetCapturedStdout();
    // The status is the reconnect's, not the mailbox's. The target's refusal shows in answer (3)
    // and in the printed 0003, so a caller has to look at both.
    EXPECT_EQ(st, 0) << "the reconnect succeeded";
    EXPECT_EQ(answer, 3u);
    EXPECT_EQ(text,
              "DM-AP request: 7 1st retry...\n"
              "DM-AP request: 7 2nd retry...\n"
              "DM-AP: Command failed     (0003)\n");
    EXPECT_EQ(pellow_GetProbe(p)->APsFound, 0) << "request 7: the next core list scans again";
    EXPECT_EQ(pellow_GetProbe(p)->Cores[0][0].CSWTemplate, 0u);
    EXPECT_EQ(pellow_DebugMailboxRequest(p, 9, 7, &answer), 0) << "index 9 is an AP number on SWD";
    // AP numbers end at 255, so 256 is the first index refused.
    EXPECT_EQ(pellow_DebugMailboxRequest(p, 256, 7, &answer), CORE_INVALIDINDEX);
}

// A second request for a comparator is refused until it is released. Core 1 is a valid slot nobody
// connected, whereas core 4 is past the table, hence the two different errors.
TEST_F(ProbeApi, DwtComparatorsAreSharedPerCore) {
    std::uint32_t p = Connect(L"API-PLAIN");
    EXPECT_EQ(pellow_CMDwtRequest(p, 0, 1), 0);
    EXPECT_EQ(pellow_CMDwtRequest(p, 0, 1), DWT_TAKEN);
    EXPECT_EQ(pellow_CMDwtRelease(p, 0, 1), 0);
    EXPECT_EQ(pellow_CMDwtRequest(p, 0, 1), 0);
    EXPECT_EQ(pellow_CMDwtRequest(p, 1, 1), CORE_NOTCONNECTED);
    EXPECT_EQ(pellow_CMDwtRequest(p, 4, 1), CORE_INVALIDINDEX);
}

// A comparator given back while the wire is down stays armed on the target: it is granted to
// nobody until its FUNCTION register is written 0, which the next connect does (also after
// the probe was closed and enumerated again), or a request once the wire is up.
TEST_F(ProbeApi, AComparatorGivenBackWithTheWireDownIsDisarmedBeforeItIsGrantedAgain) {
    // The FUNCTION registers start at 0xE0001028 and lie 16 bytes apart, so comparator 3 has
    // 0xE0001028 + 0x30.
    constexpr std::uint32_t kFunction3 = 0xE0001058;
    std::uint32_t p = Connect(L"API-PLAIN");
    auto function3 = [p] {
        std::uint32_t v = 0xFFFFFFFF;
        EXPECT_EQ(pellow_CMMemRead32(p, 0, kFunction3, &v), 0);
        // Only the low four bits, the function field, tell whether the comparator is armed; 0
        // means disabled.
        return v & 0xF;
    };
    // Leaves comparator 3 armed with function 6 while the software side has given it back. The
    // function is read back before the wire goes down, since afterwards the register can be
    // neither checked nor cleared.
    auto arm_and_give_back_with_the_wire_down = [&] {
        ASSERT_EQ(pellow_CMDwtRequest(p, 0, 3), 0);
        ASSERT_EQ(pellow_CMMemWrite32(p, 0, kFunction3, 6), 0);
        ASSERT_EQ(function3(), 6u);
        ASSERT_EQ(pellow_WireDisconnect(p), 0);
        EXPECT_EQ(pellow_CMDwtGiveBack(p, 0, 3), 0);
        EXPECT_EQ(pellow_CMDwtRequest(p, 0, 3), DWT_TAKEN) << "still armed: granted to nobody";
    };

    arm_and_give_back_with_the_wire_down();
    // Ends the last connection, which closes the probe. The memory of the armed comparator has to
    // survive both this and the new enumeration.
    EXPECT_EQ(pellow_DisconnectProbeCore(p, 0, 0), PROBE_NOTOPEN);
    ASSERT_EQ(pellow_ProbeEnumerate(nullptr, nullptr), 0);  // a new descriptor for the same probe
    ASSERT_EQ(pellow_ConnectProbeCore(p, 0, 5, 0, 0), 0);
    EXPECT_EQ(function3(), 0u) << "the connect after the close disarms it";
    EXPECT_EQ(pellow_CMDwtRequest(p, 0, 3), 0);
    EXPECT_EQ(pellow_CMDwtRelease(p, 0, 3), 0);

    arm_and_give_back_with_the_wire_down();
    // Wire and DP/AP are brought up separately, without pellow_ConnectProbeCore, so its disarming
    // step does not run and the request has to do it.
    ASSERT_EQ(pellow_WireSWDConnect(p, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(pellow_CMInitAPDP(p, 0, nullptr), 0);
    EXPECT_EQ(function3(), 6u) << "a wire brought up alone writes nothing";
    EXPECT_EQ(pellow_CMDwtRequest(p, 0, 3), 0) << "the request disarms it first";
    EXPECT_EQ(function3(), 0u);
}

// A revision 0 unit marks the halfword in the top bits: 0x102 gives 0x80000000 plus 0x102 with
// enable bit 0 set, and 0x100 gives 0x40000000 plus 0x101. Revision 1 stores just the address and
// the enable bit, 0x101.
TEST_F(ProbeApi, FpbComparatorValuesFollowTheRevision) {
    struct Case {
        const wchar_t* serial;
        std::uint32_t address, value;
    } cases[] = {
        {L"API-M3", 0x102, 0x80000103},  // revision field 0: upper halfword
        {L"API-M3", 0x100, 0x40000101},  // lower halfword
        {L"API-PLAIN", 0x100, 0x00000101},  // revision field 1: address and enable
    };
    for (const Case& c : cases) {
        std::uint32_t p = pellow_FindProbeIndexBySerial(c.serial);
        // API-M3 has two rows but is connected once, so its first breakpoint stays set and the
        // second goes into the next comparator. The list at the end relies on that.
        if (!pellow_GetProbe(p)->IsOpen) Connect(c.serial);
        // 99 is outside the valid range, so a call that succeeds without storing an index fails
        // the check below.
        std::uint32_t n = 99, value = 0;
        ASSERT_EQ(pellow_CMBreakSet(p, 0, c.address, &n), 0);
        ASSERT_LT(n, 6u);
        EXPECT_EQ(pellow_CMMemRead32(p, 0, 0xE0002008 + 4 * n, &value), 0);
        EXPECT_EQ(value, c.value) << std::hex << c.address;
    }
    std::uint32_t m3 = pellow_FindProbeIndexBySerial(L"API-M3");
    // Clearing is by address. The first call empties comparator 0; the second finds no match and
    // says so. Comparator 1 keeps its breakpoint at 0x100, as the list shows.
    EXPECT_EQ(pellow_CMBreakClear(m3, 0, 0x102), 0);
    EXPECT_EQ(pellow_CMBreakClear(m3, 0, 0x102), FPB_NOTCLEARED);
    static char text[PELLOW_BREAKLIST_TEXT_SIZE];
    ASSERT_EQ(pellow_CMBreakList(m3, 0, text), 0);
    EXPECT_NE(std::strstr(text, "FPB:0  COMP: 0x00000000  (not in use)\n"), nullptr) << text;
    EXPECT_NE(std::strstr(text, "FPB:1  COMP: 0x40000101  (0x00000100)\n"), nullptr) << text;
}

TEST_F(ProbeApi, FpbListOfAnUnknownRevisionWarns) {
    std::uint32_t p = Connect(L"API-M33");
    static char text[PELLOW_BREAKLIST_TEXT_SIZE];
    ASSERT_EQ(pellow_CMBreakList(p, 0, text), 0);
    // rfind with position 0 can match just at the very start, so this compares the beginning of
    // the text and leaves the remaining comparator lines unchecked.
    EXPECT_EQ(std::string(text).rfind("\nNumber of FPBs: 8\nWARNING: Unrecognized FPB version. "
                                      "Falling back to revision 1.\nFPB:0  COMP: 0x00000000  (not in use)\n",
                                      0),
              0u)
        << text;
}

TEST_F(ProbeApi, FpbClearByIndexPastTheComparatorsWritesNothing) {
    std::uint32_t p = Connect(L"API-PLAIN");
    // FP_COMP6 is the first literal comparator: past the six code comparators FP_CTRL counts.
    ASSERT_EQ(pellow_CMMemWrite32(p, 0, 0xE0002008 + 4 * 6, 0x20000001), 0);
    EXPECT_EQ(pellow_CMBreakClearByIndex(p, 0, 6), FPB_NOTCLEARED);
    // 4 * 0x40000000 wraps to 0 in 32 bits, so an index that went unchecked into the address sum
    // would hit comparator 0.
    EXPECT_EQ(pellow_CMBreakClearByIndex(p, 0, 0x40000000), FPB_NOTCLEARED);
    std::uint32_t value = 0;
    EXPECT_EQ(pellow_CMMemRead32(p, 0, 0xE0002008 + 4 * 6, &value), 0);
    EXPECT_EQ(value, 0x20000001u);
    // The last code comparator is accepted, which fixes the limit between 5 and 6.
    EXPECT_EQ(pellow_CMBreakClearByIndex(p, 0, 5), 0);
}

// An open probe without the capability gives UNSUPPORTED, while a capable but closed one gives
// PROBE_NOTOPEN. After the open, the value 5 is written and read back.
TEST_F(ProbeApi, BootConfigurationNeedsTheCapability) {
    std::uint32_t plain = Connect(L"API-PLAIN");
    std::uint8_t v = 0;
    EXPECT_EQ(pellow_WireBootConfigGet(plain, &v), UNSUPPORTED);
    std::uint32_t boot = Index(L"API-BOOT");
    EXPECT_EQ(pellow_WireBootConfigGet(boot, &v), PROBE_NOTOPEN);
    ASSERT_EQ(pellow_ProbeOpen(nullptr, boot), 0);
    EXPECT_EQ(pellow_WireBootConfigSet(boot, 5), 0);
    EXPECT_EQ(pellow_WireBootConfigGet(boot, &v), 0);
    EXPECT_EQ(v, 5);
}

// n is the buffer size on entry and the bytes stored on return. The first call passes 0 and still
// gets the whole reply, so 0 does not act as a limit and the buffer must be large enough.
TEST_F(ProbeApi, ProbeInfoStaysInsideTheCallersBuffer) {
    std::uint32_t p = Index(L"API-PLAIN");
    ASSERT_EQ(pellow_ProbeOpen(nullptr, p), 0);
    std::uint8_t full[256];
    std::uint32_t n = 0;
    ASSERT_EQ(pellow_ProbeInfo(p, 0x02, full, &n), 0);  // product name: echo, length, text
    ASSERT_GT(n, 4u);
    // The reply is an echo byte, a length byte and the text, so its size is the length byte plus
    // 2.
    EXPECT_EQ(full[1] + 2u, n);

    std::uint8_t small[8];
    std::memset(small, 0xEE, sizeof small);
    n = 4;
    ASSERT_EQ(pellow_ProbeInfo(p, 0x02, small, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(0, std::memcmp(small, full, 4));
    // The byte just past the stated size keeps its fill value, so the copy stopped at 4 although
    // the full reply is longer.
    EXPECT_EQ(small[4], 0xEE);
}

TEST_F(ProbeApi, SwvCaptureFileIsReadInPiecesAndRestarts) {
    char dir[] = "/tmp/probe_api_swv.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The capture file is opened by its bare name in the current folder, so the test moves to a
    // fresh one, where the first read must find no file.
    ASSERT_EQ(chdir(dir), 0);
    std::vector<std::uint8_t> buf(16384);
    std::uint32_t got = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pellow_CMSWVReadStream(0, 0, buf.data(), 16384, &got), STATUS_FAIL);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.rfind("Ws: pellow API - could not open swv data file 'swvdata.bin' to read - ", 0), 0u) << text;
    EXPECT_EQ(got, 0u);

    {
        std::ofstream f("swvdata.bin", std::ios::binary);
        // The period of 251 does not divide 16384, so the pieces begin with different bytes: 0, 69
        // and 138. A 0 at the front of the fourth read therefore proves the restart.
        for (int i = 0; i < 40000; ++i) f.put(static_cast<char>(i % 251));
    }
    // 40000 bytes are two full pieces of 16384 and a rest of 7232. That short read ends the pass,
    // and the next call starts a new one.
    std::uint32_t expect[] = {16384, 16384, 7232, 16384};
    for (std::uint32_t n : expect) {
        EXPECT_EQ(pellow_CMSWVReadStream(0, 0, buf.data(), 16384, &got), 0);
        EXPECT_EQ(got, n);
    }
    EXPECT_EQ(buf[0], 0) << "the fourth read starts at the beginning again";
    EXPECT_EQ(buf[300], 300 % 251);
    // Leave the file's pass closed for whoever reads next.
    EXPECT_EQ(pellow_CMSWVReadStream(0, 0, buf.data(), 16384, &got), 0);
    // The reading position is kept between calls. The fourth read above began a second pass; these
    // two finish it, the last with the short piece of 7232.
    EXPECT_EQ(pellow_CMSWVReadStream(0, 0, buf.data(), 16384, &got), 0);
    EXPECT_EQ(got, 40000u - 2 * 16384);
    // rmdir removes just an empty folder, so the file goes first, and the process returns to its
    // old folder before the removal.
    unlink("swvdata.bin");
    EXPECT_EQ(chdir(old), 0);
    rmdir(dir);
}

}  // namespace

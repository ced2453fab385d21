// CMSIS-DAP command encoding and answer checking, driven through a stand-in transport so
// every answer (good, short, wrong or failing) can be chosen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/pellow_frame.h"
#include "tests/cmsisdap/fake_dap.h"

namespace {

// The driver's operations fit the probe API's driver table as they are.
[[maybe_unused]] const pellow_Driver_t kDriverTableFits = {
    "CMSIS-DAP", nullptr, ProbeCMSISDAP_ProbeVersion, nullptr, ProbeCMSISDAP_ProbeReset, ProbeCMSISDAP_ProbeInfo,
    ProbeCMSISDAP_WireJTAGConnect, ProbeCMSISDAP_WireSWDConnect, ProbeCMSISDAP_WireDisconnect,
    ProbeCMSISDAP_WireSetSpeed, ProbeCMSISDAP_WireGetSpeed, ProbeCMSISDAP_WireSetIdleCycles, nullptr,
    ProbeCMSISDAP_WireHoldReset, ProbeCMSISDAP_WireTimedReset, ProbeCMSISDAP_WireIspReset, ProbeCMSISDAP_CoreConfig,
    ProbeCMSISDAP_TAPReadIDCode, ProbeCMSISDAP_TAPReadIDCodes, ProbeCMSISDAP_CMClearErrors, ProbeCMSISDAP_CMReadDPAP,
    ProbeCMSISDAP_CMWriteDPAP, ProbeCMSISDAP_CMRepeatReadDPAP, ProbeCMSISDAP_CMRepeatWriteDPAP,
    ProbeCMSISDAP_CMStartTransfers, ProbeCMSISDAP_WireBootConfigGet, ProbeCMSISDAP_WireBootConfigSet,
    ProbeCMSISDAP_WireBootConfigRead, ProbeCMSISDAP_WireBootConfigApply, ProbeCMSISDAP_SWV_Transport,
    ProbeCMSISDAP_SWV_Mode, ProbeCMSISDAP_SWV_Control, ProbeCMSISDAP_SWV_Baudrate, ProbeCMSISDAP_SWV_Status,
    ProbeCMSISDAP_SWV_Data,
};

// Runs a whole SWD connect against default answers and compares the packets in order. The queued
// value in reads is what the closing IDCODE read returns, and a non-zero one is needed for the
// wire to count as connected.
TEST(CmsisDapCmds, SwdConnectSendsTheConnectSequenceAndReadsIdcode)
{
    FakeDap f(64);
    f.reads = {0x2BA01477};
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireSWDConnect(f.d, 0, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0x2BA01477u);
    EXPECT_EQ(f.d->WireProtocol, 2);
    EXPECT_EQ(f.d->WireConnected, 1);
    // A count byte of 0 in command 0x12 means 256 bits, hence 32 bytes of ones after the two
    // header bytes. The driver sends this line reset both before and after the 16-bit switch
    // pattern.
    Bytes ones(32, 0xFF);
    Bytes seq256 = {0x12, 0x00};
    seq256.insert(seq256.end(), ones.begin(), ones.end());
    // Multi-byte fields are little-endian: 80 96 98 00 is 0x00989680, a 10 MHz clock, and 64 00 is
    // 100 WAIT retries after 16 idle cycles. The final 0x05 packet asks device 0 for one transfer
    // with request 0x02, a debug port read of address 0.
    const std::vector<Bytes> expected = {
        {0x02, 0x01}, {0x11, 0x80, 0x96, 0x98, 0x00}, {0x04, 0x10, 0x64, 0x00, 0x00, 0x00}, {0x13, 0x00},
        seq256, {0x12, 0x10, 0x9E, 0xE7}, seq256, {0x12, 0x08, 0x00}, {0x05, 0x00, 0x01, 0x02},
    };
    // Has to be a fatal assertion, because the loop below indexes the sent packets by position. It
    // also catches an extra packet after the IDCODE read.
    ASSERT_EQ(f.sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(f.starts(i, expected[i])) << "packet " << i;
    for (const Bytes& p : f.sent)
        EXPECT_EQ(p.size(), 64u);  // always whole packets
}

// An IDCODE of zero is no error status: the call returns OK and records the SWD protocol, but
// WireConnected stays 0. A caller therefore has to look at the id or that flag, not only at the
// status.
TEST(CmsisDapCmds, SwdConnectWithIdcodeZeroLeavesTheWireUnconnected)
{
    FakeDap f(64);
    f.reads = {0};
    std::uint32_t id = 1;
    EXPECT_EQ(ProbeCMSISDAP_WireSWDConnect(f.d, 0, 0, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(f.d->WireProtocol, 2);
    EXPECT_EQ(f.d->WireConnected, 0);
}

TEST(CmsisDapCmds, ConnectChecksEveryStep)
{
    struct Case {
        const char* what;
        std::uint8_t cmd;
        Bytes answer;
        std::uint8_t status;
    };
    // Each row spoils the answer to one command and leaves the others at their defaults. A
    // well-formed refusal gives STATUS_FAIL, while an answer echoing another command gives a
    // transfer error, because it may belong to a different exchange. The wrong port row answers 2
    // (JTAG) where SWD asked for 1.
    const Case cases[] = {
        {"wrong port", 0x02, {0x02, 0x02}, STATUS_FAIL},
        {"clock refused", 0x11, {0x11, 0xFF}, STATUS_FAIL},
        {"configure refused", 0x04, {0x04, 0xFF}, STATUS_FAIL},
        {"wrong echo", 0x13, {0x14, 0x00}, STATUS_HWIF_TRANSFER_ERROR},
        {"sequence refused", 0x12, {0x12, 0xFF}, STATUS_FAIL},
    };
    for (const Case& c : cases) {
        FakeDap f(64);
        // Hooks are keyed by command byte, so the chosen answer is used wherever that command
        // occurs in the sequence. Returning true delivers the answer; returning false, as later
        // tests do, means none arrives.
        f.on[c.cmd] = [&](const std::uint8_t*, Bytes& r) { r = c.answer; return true; };
        std::uint32_t id = 0;
        EXPECT_EQ(ProbeCMSISDAP_WireSWDConnect(f.d, 0, 0, 0, &id), c.status) << c.what;
        EXPECT_EQ(f.d->WireConnected, 0) << c.what;
        // No transfer may follow a failed setup step, so the IDCODE is not read over a wire that
        // was never fully configured.
        EXPECT_EQ(f.count(0x05), 0u) << c.what;
    }
}

TEST(CmsisDapCmds, CommandsLongerThanThePacketAreNeverSent)
{
    // The line reset needs 2 + 32 = 34 bytes, two more than this packet size. Both connect paths
    // use it, so both must stop with the fatal error instead of sending a truncated sequence that
    // would reset nothing.
    FakeDap f(32);
    std::uint32_t id = 0;
    EXPECT_EQ(ProbeCMSISDAP_WireSWDConnect(f.d, 0, 0, 0, &id), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(f.count(0x12), 0u);  // the 34-byte sequence did not go out cut
    EXPECT_EQ(f.d->WireConnected, 0);
    f.sent.clear();
    EXPECT_EQ(ProbeCMSISDAP_WireJTAGConnect(f.d, 0), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(f.count(0x12), 0u);
}

TEST(CmsisDapCmds, JtagConnectSwitchesTheLineToJtag)
{
    FakeDap f(64);
    ASSERT_EQ(ProbeCMSISDAP_WireJTAGConnect(f.d, 0), STATUS_OK);
    EXPECT_EQ(f.d->WireProtocol, 1);
    EXPECT_EQ(f.d->WireConnected, 1);
    EXPECT_TRUE(f.starts(0, {0x02, 0x02}));
    // The switch is packet 4, one earlier than in the SWD sequence, because JTAG connect sends no
    // 0x13 configuration. The pattern is 3C E7 here against 9E E7 for SWD.
    EXPECT_TRUE(f.starts(4, {0x12, 0x10, 0x3C, 0xE7}));
    EXPECT_EQ(f.count(0x13), 0u);
    // JTAG connect stops at the line switch and reads no id, so WireConnected becomes 1 without
    // any check that a target answers.
    EXPECT_EQ(f.count(0x05), 0u);
}

TEST(CmsisDapCmds, WireClockIsRememberedPerProbeAcrossConnects)
{
    // The second argument is the probe's index, the same 3 that is used for the clock table lookup
    // at the end of the test.
    FakeDap f(64, 3);
    ASSERT_EQ(ProbeCMSISDAP_WireSetSpeed(f.d, 1000000), STATUS_OK);
    std::uint32_t hz = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireGetSpeed(f.d, &hz), STATUS_OK);
    EXPECT_EQ(hz, 1000000u);
    f.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_WireJTAGConnect(f.d, 0), STATUS_OK);
    // The connect picks up the stored clock in place of the default 10 MHz: 1000000 is 0x000F4240,
    // sent as 40 42 0F 00.
    EXPECT_TRUE(f.starts(1, {0x11, 0x40, 0x42, 0x0F, 0x00}));
    // A closed probe reports 0 Hz, yet its table entry survives: the last check still finds
    // 1000000 after the probe is marked open again.
    f.d->IsOpen = 0;
    ProbeCMSISDAP_WireGetSpeed(f.d, &hz);
    EXPECT_EQ(hz, 0u);
    f.d->IsOpen = 1;
    f.on[0x11] = [](const std::uint8_t*, Bytes& r) { r = {0x11, 0xFF}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_WireSetSpeed(f.d, 5), STATUS_FAIL);
    EXPECT_EQ(CmsisDap_ClockTableGet(3), 1000000u);  // a refused set stores nothing
}

TEST(CmsisDapCmds, TransferResponsesBecomeWireStatuses)
{
    struct Case {
        std::uint8_t response, count, status;
    };
    // The low three bits of the response are the acknowledge: 1 OK, 2 WAIT, 4 FAULT. Bit 3 (0x08)
    // and bit 4 (0x10) are error flags that win over an OK in the low bits, so 0x09 and 0x11 both
    // report a fault. An OK with a transfer count of 0 is a failure, since nothing was carried
    // out.
    const Case cases[] = {
        {1, 1, STATUS_OK}, {2, 1, WIRE_ACK_WAIT}, {4, 1, WIRE_ACK_FAULT}, {1, 0, STATUS_FAIL},
        {0x09, 0, WIRE_ACK_FAULT},  // protocol error
        {0x11, 0, WIRE_ACK_FAULT},  // value mismatch
    };
    for (const Case& c : cases) {
        FakeDap f(64);
        // The answer is echo, count, response, then the value low byte first, so 78 56 34 12 must
        // read back as 0x12345678. The same bytes also answer the write below, where the four
        // value bytes have no meaning and must not affect the status.
        f.on[0x05] = [&](const std::uint8_t*, Bytes& r) {
            r = {0x05, c.count, c.response, 0x78, 0x56, 0x34, 0x12};
            return true;
        };
        std::uint32_t v = 0;
        EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x0F, &v), c.status) << int(c.response) << "/" << int(c.count);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(v, 0x12345678u);
        }
        // Request 0x0D is 0x0F without the read bit, the same register written instead of read.
        // Reads and writes have to map each response to the same status.
        EXPECT_EQ(ProbeCMSISDAP_CMWriteDPAP(f.d, 0, 0x0D, 1), c.status) << int(c.response);
    }
}

TEST(CmsisDapCmds, SingleTransfersEncodeIndexRequestAndValue)
{
    FakeDap f(64);
    ASSERT_EQ(ProbeCMSISDAP_CMWriteDPAP(f.d, 2, 0x05, 0xA1B2C3D4), STATUS_OK);
    // The layout is command, device index 2, transfer count 1, request, then the value low byte
    // first. The index takes its own byte and is not merged into the request.
    EXPECT_TRUE(f.starts(0, {0x05, 0x02, 0x01, 0x05, 0xD4, 0xC3, 0xB2, 0xA1}));
    f.short_packets = true;  // a bulk answer shorter than the packet is whole
    f.reads = {7};
    std::uint32_t v = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x06, &v), STATUS_OK);
    EXPECT_EQ(v, 7u);
    // ...but an OK read whose value did not arrive is not a success.
    f.on[0x05] = [](const std::uint8_t*, Bytes& r) { r = {0x05, 0x01, 0x01}; return true; };
    // The answer claims one completed transfer with an OK acknowledge but ends after three bytes.
    // The driver has to compare the arrived length with the four value bytes it needs, or it would
    // return leftover buffer contents.
    EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x06, &v), STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapCmds, BlockReadSplitsIntoPacketSizedCommands)
{
    // A read's answer holds (P - 4) / 4 words: 15 in a 64-byte packet.
    FakeDap f(64);
    std::uint32_t words[32] = {};
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 32, 0x0F, words), STATUS_OK);
    auto blocks = f.of(0x06);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(f.starts(0, {0x06, 0x00, 15, 0x00, 0x0F}));
    EXPECT_TRUE(f.starts(1, {0x06, 0x00, 15, 0x00, 0x0F}));
    EXPECT_TRUE(f.starts(2, {0x06, 0x00, 2, 0x00, 0x0F}));
    // The default answers count up from 0x1000 across commands, so a chunk stored at the wrong
    // offset shows. Word 15, the first of the second command, must be 0x100F.
    for (std::uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(words[i], 0x1000 + i);

    FakeDap big(1024);
    std::vector<std::uint32_t> many(600);
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(big.d, 0, 600, 0x0F, many.data()), STATUS_OK);
    // Here (1024 - 4) / 4 = 255 words fit, which still leaves the high count byte at 0. The 600
    // words go as 255 + 255 + 90.
    EXPECT_TRUE(big.starts(0, {0x06, 0x00, 255, 0x00}));
    EXPECT_EQ(big.count(0x06), 3u);
}

TEST(CmsisDapCmds, BlockTransferChecksAndEdges)
{
    FakeDap f(64);
    std::uint32_t w[20] = {};
    // A count of zero is treated differently by direction: the read is rejected as a bad
    // parameter, the write succeeds as a no-op. Neither puts a packet on the link.
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 0, 0x0F, w), STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatWriteDPAP(f.d, 0, 0, 0x0F, w), STATUS_OK);
    EXPECT_TRUE(f.sent.empty());

    // A write goes out with RnW cleared.
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatWriteDPAP(f.d, 0, 2, 0x0F, w), STATUS_OK);
    EXPECT_TRUE(f.starts(0, {0x06, 0x00, 0x02, 0x00, 0x0D}));

    // The first failing chunk ends the transfer.
    f.sent.clear();
    int n = 0;
    f.on[0x06] = [&](const std::uint8_t* c, Bytes& r) {
        // The answer echoes the requested count and varies only the acknowledge: OK for the first
        // command, WAIT for the second. As 20 words take 15 + 5, the total of two commands also
        // shows that the driver does not repeat the chunk that got WAIT.
        r = {0x06, c[2], c[3], static_cast<std::uint8_t>(++n == 2 ? 2 : 1)};
        for (unsigned i = 0; i < 4u * c[2]; ++i) r.push_back(0);
        return true;
    };
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 20, 0x0F, w), WIRE_ACK_WAIT);
    EXPECT_EQ(f.count(0x06), 2u);

    // One word fewer than asked, with an OK acknowledge, is STATUS_FAIL: the answer belongs to
    // this command but the transfer is incomplete. The wrong echo that follows is a transfer error
    // instead, because the answer cannot be matched to the command at all.
    f.on[0x06] = [](const std::uint8_t* c, Bytes& r) { r = {0x06, static_cast<std::uint8_t>(c[2] - 1), 0, 1}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 3, 0x0F, w), STATUS_FAIL);
    f.on[0x06] = [](const std::uint8_t* c, Bytes& r) { r = {0x07, c[2], 0, 1}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 3, 0x0F, w), STATUS_HWIF_TRANSFER_ERROR);
    // Short bulk answer claiming words that never arrived.
    f.short_packets = true;
    // The answer claims three words, which need 12 bytes after the header, and delivers two bytes.
    // The arrived length must overrule the claimed count.
    f.on[0x06] = [](const std::uint8_t* c, Bytes& r) { r = {0x06, c[2], 0, 1, 1, 2}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 3, 0x0F, w), STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapCmds, BlockTransfersKeepThePacketCountInFlight)
{
    // 100 words at 64-byte packets: 7 reads of up to 15 words, 8 writes of up to 14.
    FakeDap f(64);
    // Sets how many commands the driver may have sent but not yet seen answered. The two
    // directions fit different amounts: a write command has a 5-byte header, so (64 - 5) / 4 = 14
    // words, against 15 in a read's answer.
    f.d->PacketCount = 4;
    std::vector<std::uint32_t> in(100), out(100);
    for (std::uint32_t i = 0; i < 100; ++i)
        in[i] = 0xA5000000u + i;
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatWriteDPAP(f.d, 0, 100, 0x0F, in.data()), STATUS_OK);
    EXPECT_EQ(f.count(0x06), 8u);
    // Equality matters here: fewer than 4 would mean the queue never fills, and more would overrun
    // what the probe said it can buffer.
    EXPECT_EQ(f.max_in_flight, 4u);
    // An empty owed list means an answer was collected for each command sent. One left behind
    // would be taken as the answer to the next command.
    EXPECT_TRUE(f.owed.empty());
    std::vector<std::uint32_t> written;
    // Rebuilds the data from the packets as sent: a 16-bit count at bytes 2 and 3, and words from
    // byte 5. Comparing the joined result with the input proves that the chunks are in order with
    // no gap or repeat. The top byte is widened before the shift, since shifting it as an int
    // could reach the sign bit.
    for (const Bytes& b : f.of(0x06))
        for (unsigned i = 0; i < (b[2] | (b[3] << 8)); ++i)
            written.push_back(b[5 + 4 * i] | (b[6 + 4 * i] << 8) | (b[7 + 4 * i] << 16) |
                              (static_cast<std::uint32_t>(b[8 + 4 * i]) << 24));
    EXPECT_EQ(written, in);

    f.sent.clear();
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 100, 0x0F, out.data()), STATUS_OK);
    EXPECT_EQ(f.count(0x06), 7u);
    for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(out[i], 0x1000 + i) << i;

    // A probe that buffers one packet, or never said, gets one command at a time.
    FakeDap one(64);
    // PacketCount is left as the fake sets it here, and the driver has to fall back to sending one
    // command and waiting for its answer.
    ASSERT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(one.d, 0, 100, 0x0F, out.data()), STATUS_OK);
    EXPECT_EQ(one.max_in_flight, 1u);
}

TEST(CmsisDapCmds, AFailureInTheMiddleOfTheQueueEndsTheBlockAndLeavesTheLinkInStep)
{
    // The third of seven reads fails while the fourth to sixth are already sent: the read
    // ends with that failure, and the next command gets its own answer.
    struct Case {
        const char* name;
        std::function<bool(const std::uint8_t*, Bytes&)> third;
        std::uint8_t status;
        bool resync;  // the link is brought back in step with a marker
    };
    auto words = [](const std::uint8_t* c, Bytes& r) {
        for (unsigned i = 0; i < 4u * c[2]; ++i) r.push_back(0x77);
    };
    // What decides resync is whether answers still pair with commands. WAIT, FAULT, the abort and
    // the short answer all carry the right echo, so the driver only has to collect the remaining
    // answers. With a lost or foreign answer the pairing is in doubt, and a marker exchange is
    // needed.
    const Case cases[] = {
        {"WAIT", [&](const std::uint8_t* c, Bytes& r) { r = {0x06, c[2], c[3], 2}; return true; }, WIRE_ACK_WAIT, false},
        {"FAULT", [&](const std::uint8_t* c, Bytes& r) { r = {0x06, 0, 0, 4}; return true; }, WIRE_ACK_FAULT, false},
        // An abort part-way: fewer transfers done than asked.
        {"aborted", [&](const std::uint8_t* c, Bytes& r) { r = {0x06, 3, 0, 1}; words(c, r); return true; },
         STATUS_FAIL, false},
        {"lost", [&](const std::uint8_t*, Bytes&) { return false; }, STATUS_HWIF_TRANSFER_ERROR, true},
        {"foreign", [&](const std::uint8_t* c, Bytes& r) { r = {0x05, c[2], c[3], 1}; return true; },
         STATUS_HWIF_TRANSFER_ERROR, true},
        {"short", [&](const std::uint8_t* c, Bytes& r) { r = {0x06, c[2], c[3], 1, 1, 2}; return true; },
         STATUS_HWIF_TRANSFER_ERROR, false},
    };
    for (const Case& k : cases) {
        FakeDap f(64);
        f.d->PacketCount = 4;
        // Delivers answers at their own length, which the short row relies on: it has to arrive as
        // six bytes.
        f.short_packets = true;
        int n = 0;
        f.on[0x06] = [&](const std::uint8_t* c, Bytes& r) {
            // Counts block commands as they are answered and spoils only the third. The others go
            // through the fake's normal answer, so the commands queued behind the failure succeed
            // and their answers still have to be taken off the link.
            if (++n == 3)
                return k.third(c, r);
            return f.answer(c, r);
        };
        std::vector<std::uint32_t> out(100, 0);
        EXPECT_EQ(ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 100, 0x0F, out.data()), k.status) << k.name;
        // When the driver waits for the third answer, two commands are done and four are
        // outstanding, so six have gone out. The seventh must not follow once the failure is seen.
        EXPECT_EQ(f.count(0x06), 6u) << k.name;  // never more than four past the last answered
        EXPECT_TRUE(f.owed.empty()) << k.name;
        // The marker is a command 0x00 (DAP_Info), sent once, and only in the rows where answers
        // may no longer pair with commands.
        EXPECT_EQ(f.count(0x00), k.resync ? 1u : 0u) << k.name;
        // A distinctive value for a fresh register read: getting exactly this back shows that no
        // late block answer was taken for it.
        f.reads.assign({0xCAFEF00D});
        std::uint32_t v = 0;
        EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x06, &v), STATUS_OK) << k.name;
        EXPECT_EQ(v, 0xCAFEF00Du) << k.name;
    }

    // A reply the probe never sends, with the next ones arriving as usual: the fourth reply
    // is taken for the third, but the run is one reply short and never ends in success,
    // whether it reads or writes.
    for (bool write : {false, true}) {
        FakeDap f(64);
        f.d->PacketCount = 4;
        int n = 0;
        // Unlike a hook that returns false, this suppresses the reply while later ones still
        // arrive. The && keeps n counting block commands only, so the missing reply is always the
        // third of those.
        f.drop = [&](const Bytes& cmd) { return cmd[0] == 0x06 && ++n == 3; };
        std::vector<std::uint32_t> words(100, 0);
        const std::uint8_t st = write ? ProbeCMSISDAP_CMRepeatWriteDPAP(f.d, 0, 100, 0x0F, words.data())
                                      : ProbeCMSISDAP_CMRepeatReadDPAP(f.d, 0, 100, 0x0F, words.data());
        // Only success is ruled out. Later replies look valid one place too early, so which
        // failure the driver reports is left open, but a caller must never be told that all 100
        // words were transferred.
        EXPECT_NE(st, STATUS_OK) << (write ? "write" : "read");
        EXPECT_TRUE(f.owed.empty());
        f.drop = nullptr;
        f.reads.assign({0xCAFEF00D});
        std::uint32_t v = 0;
        EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x06, &v), STATUS_OK);
        EXPECT_EQ(v, 0xCAFEF00Du);
    }
}

// A MEM-AP behind the fake probe: SELECT, CSW, TAR and DRW with TAR auto-increment that
// wraps inside its page, as the hardware does, so a missing TAR restart lands words at the
// wrong addresses.
struct MemApModel {
    // Page comes first and has no default, so MemApModel{1024} sets just that. It must be a power
    // of two, because access builds its masks from page - 1. The registers start at values that
    // tests can tell from the ones written.
    std::uint32_t page, tar = 0, select = 0xFFFFFFFF, csw = 0;
    std::map<std::uint32_t, std::uint32_t> mem;
    std::uint32_t access(bool read, std::uint32_t value)
    {
        // Keeps the address before advancing, since the transfer uses the old TAR. With a
        // 1024-byte page, a TAR of 0x200003FC becomes 0x20000000: the upper bits stay and only the
        // offset goes from 0x3FC to 0.
        const std::uint32_t at = tar;
        tar = (tar & ~(page - 1)) | ((tar + 4) & (page - 1));
        if (!read) {
            mem[at] = value;
            return 0;
        }
        auto it = mem.find(at);
        // A word never written reads as its own address mixed with a pattern, so a read from a
        // wrong, unwritten place gives a value tied to that place instead of a plausible zero.
        return it != mem.end() ? it->second : at ^ 0xA5A5A5A5u;
    }
    void reg(std::uint8_t req, std::uint32_t value, Bytes& data)
    {
        const bool read = req & 0x02;
        // Masking with 0x0D drops the read bit, so a request and its read form reach the same
        // case: 0x0F and 0x0D are both the data register. Of the registers handled, only the data
        // register advances TAR or adds bytes to the answer.
        switch (req & 0x0D) {
        case 0x08: select = value; break;
        case 0x01: csw = value; break;
        case 0x05: tar = value; break;
        case 0x0D: {
            std::uint32_t v = access(read, value);
            if (read)
                FakeDap::put32(data, v);
            break;
        }
        }
    }
    void attach(FakeDap& f)
    {
        // The hooks capture this, so the model has to stay at its address for as long as the fake
        // may call them.
        f.on[0x05] = [this](const std::uint8_t* c, Bytes& r) {
            Bytes data;
            // Entries begin after command, index and count, and vary in size: a write takes five
            // bytes (request and value), a read one. The offset must move by the matching amount,
            // or the next value byte would be taken for a request.
            unsigned off = 3;
            for (unsigned i = 0; i < c[2]; ++i) {
                const std::uint8_t req = c[off++];
                std::uint32_t v = 0;
                if (!(req & 0x02)) {
                    v = c[off] | (c[off + 1] << 8) | (c[off + 2] << 16) | (std::uint32_t(c[off + 3]) << 24);
                    off += 4;
                }
                reg(req, v, data);
            }
            // Claims that all requested transfers were done with an OK acknowledge. Only data
            // register reads add words after it, so mixed commands with TAR writes return fewer
            // words than transfers.
            r = {0x05, c[2], 1};
            r.insert(r.end(), data.begin(), data.end());
            return true;
        };
        f.on[0x06] = [this](const std::uint8_t* c, Bytes& r) {
            const unsigned n = c[2] | (c[3] << 8);
            Bytes data;
            for (unsigned i = 0; i < n; ++i) {
                const std::uint8_t* w = c + 5 + 4 * i;
                // A block command has a single request byte at offset 4 for all its words. A read
                // command carries no values, so zero is passed instead of looking at bytes beyond
                // its header. TAR still advances for each word, so a block crossing a page without
                // a restart wraps.
                reg(c[4], (c[4] & 0x02) ? 0 : w[0] | (w[1] << 8) | (w[2] << 16) | (std::uint32_t(w[3]) << 24), data);
            }
            r = {0x06, c[2], c[3], 1};
            r.insert(r.end(), data.begin(), data.end());
            return true;
        };
    }
};

TEST(CmsisDapCmds, MemBlockRestartsTarAtEveryPageInsideTheQueuedCommands)
{
    struct Case {
        std::uint32_t packet, page, address, words;
    };
    // The rows combine packet size, page size and starting offset so that page boundaries fall at
    // different places within a command. The last row starts one word into a page, so its first
    // run is 255 words instead of 256.
    const Case cases[] = {
        {64, 1024, 0x20000000, 700},   // from a page start across two boundaries
        {64, 1024, 0x200003F0, 9},     // four words before a boundary, five after
        {64, 1024, 0x20000FF8, 1},     // one word
        {512, 4096, 0x20000F00, 3000}, // bulk packets, a 4 KB page entered mid-way
        {512, 4096, 0x20000000, 16384},
        {512, 1024, 0x20000004, 1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("packet " + std::to_string(k.packet) + " page " + std::to_string(k.page) + " words " +
                     std::to_string(k.words));
        FakeDap f(k.packet);
        f.d->PacketCount = 4;
        MemApModel ap{k.page};
        ap.attach(f);
        std::vector<std::uint32_t> in(k.words), out(k.words, 0);
        for (std::uint32_t i = 0; i < k.words; ++i)
            in[i] = 0x5A000000u ^ (i * 2654435761u);
        std::uint32_t done = 0;
        // One call sets the select, control and address registers and moves the words. The
        // direction follows from which buffer is given: the read pointer is null here, and the
        // write pointer is null in the second call below.
        ASSERT_EQ(ProbeCMSISDAP_CMMemBlock(f.d, 0, 0x01000000, 0x23000012, k.address, k.page, k.words, nullptr,
                                           in.data(), &done),
                  STATUS_OK);
        EXPECT_EQ(done, k.words);
        EXPECT_EQ(ap.select, 0x01000000u);
        EXPECT_EQ(ap.csw, 0x23000012u);
        // The model's map must hold exactly the requested number of addresses. A wrapped TAR would
        // overwrite earlier words and leave too few; a stray restart would add entries elsewhere.
        ASSERT_EQ(ap.mem.size(), k.words);
        for (std::uint32_t i = 0; i < k.words; ++i)
            ASSERT_EQ(ap.mem[k.address + 4 * i], in[i]) << "word " << i;
        // Writes: a page restart costs no command of its own; every transfer command but the
        // last is full to one register write (SELECT, CSW and the TARs ride with the words).
        std::uint32_t regs = 3;
        for (std::uint32_t i = 1; i < k.words; ++i)
            regs += (k.address + 4 * i) % k.page == 0;
        // A write inside a transfer command takes 5 bytes after a 3-byte header: (64 - 3) / 5 =
        // 12, less the one slot allowed to stay empty gives 11. For 700 words and 5 register
        // writes the limit is (705 + 10) / 11 = 65 commands.
        const std::uint32_t write_cap = (k.packet - 3) / 5 - 1;
        EXPECT_LE(f.sent.size(), (k.words + regs + write_cap - 1) / write_cap);
        EXPECT_LE(f.max_in_flight, 4u);

        f.sent.clear();
        ap.select = 0;
        ASSERT_EQ(ProbeCMSISDAP_CMMemBlock(f.d, 0, 0x01000000, 0x23000012, k.address, k.page, k.words, out.data(),
                                           nullptr, &done),
                  STATUS_OK);
        // Reads back what the first call stored in the model, so both directions have to agree on
        // addresses and order across the page boundaries.
        EXPECT_EQ(out, in);
        // Reads fill every command but the last, restarts included.
        const std::uint32_t read_cap = (k.packet - 4) / 4;
        EXPECT_EQ(f.sent.size(), (k.words + read_cap - 1) / read_cap);
        EXPECT_TRUE(f.owed.empty());
    }
}

TEST(CmsisDapCmds, MemBlockEndsWithTheFailedCommandsStatusAndCountsTheWordsBeforeIt)
{
    // 64-byte packets, 100 words read: the third of seven commands fails while later ones
    // are in flight; the run confirms no word, and the link is in step afterwards.
    struct Case {
        const char* name;
        std::function<bool(const std::uint8_t*, Bytes&)> third;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"WAIT", [](const std::uint8_t*, Bytes& r) { r = {0x05, 1, 2}; return true; }, WIRE_ACK_WAIT},
        {"FAULT", [](const std::uint8_t*, Bytes& r) { r = {0x05, 0, 4}; return true; }, WIRE_ACK_FAULT},
        {"aborted", [](const std::uint8_t*, Bytes& r) { r = {0x05, 2, 1, 0, 0, 0, 0}; return true; }, STATUS_FAIL},
        {"lost", [](const std::uint8_t*, Bytes&) { return false; }, STATUS_HWIF_TRANSFER_ERROR},
        {"foreign", [](const std::uint8_t*, Bytes& r) { r = {0x02, 0, 0, 1}; return true; },
         STATUS_HWIF_TRANSFER_ERROR},
    };
    for (const Case& k : cases) {
        FakeDap f(64);
        f.d->PacketCount = 4;
        int n = 0;
        // One hook serves both the transfer and the block command and they share n, so the third
        // command is spoiled whichever kind the driver chooses to send.
        auto hook = [&](const std::uint8_t* c, Bytes& r) { return ++n == 3 ? k.third(c, r) : f.answer(c, r); };
        f.on[0x05] = hook;
        f.on[0x06] = hook;
        std::vector<std::uint32_t> out(100, 0);
        // Preset to 99 so that the zero checked below proves the driver wrote it on failure and
        // did not leave the caller's value.
        std::uint32_t done = 99;
        // Page 64 bytes: every command is a transfer with a TAR restart.
        EXPECT_EQ(ProbeCMSISDAP_CMMemBlock(f.d, 0, 0, 0x23000012, 0x20000000, 64, 100, out.data(), nullptr, &done),
                  k.status)
            << k.name;
        EXPECT_EQ(done, 0u) << k.name;  // a failed run is done again from its start
        EXPECT_LE(f.sent.size(), 7u) << k.name;
        EXPECT_TRUE(f.owed.empty()) << k.name;
        // Removes the failing hook so that the follow-up read gets the fake's plain answer. Its
        // value then shows whether any answer from the failed run is still in the way.
        f.on.clear();
        f.reads.assign({0xCAFEF00D});
        std::uint32_t v = 0;
        EXPECT_EQ(ProbeCMSISDAP_CMReadDPAP(f.d, 0, 0x06, &v), STATUS_OK) << k.name;
        EXPECT_EQ(v, 0xCAFEF00Du) << k.name;
    }
}

TEST(CmsisDapCmds, ClearErrorsWritesBackOnlySetStickyBits)
{
    FakeDap f(64);
    // Queued in the order the driver reads: IDCODE first, then CTRL/STAT. 0xF0000000 has no sticky
    // bit set, so nothing needs clearing and the status before also serves as the status after.
    f.reads = {0x2BA01477, 0xF0000000};
    std::uint32_t before = 0, after = 0;
    ASSERT_EQ(ProbeCMSISDAP_CMClearErrors(f.d, 0, &before, &after), STATUS_OK);
    EXPECT_EQ(before, 0xF0000000u);
    EXPECT_EQ(after, before);
    // The abort write with 0x1F goes out first, before either read, because a pending error could
    // make the reads themselves fail.
    EXPECT_TRUE(f.starts(0, {0x08, 0x00, 0x1F, 0x00, 0x00, 0x00}));
    EXPECT_EQ(f.count(0x05), 2u);  // IDCODE and CTRL/STAT, no write

    FakeDap g(64);
    // The status 0x22 has bits 1 and 5 set, which triggers a write and a second status read. The
    // third queued value is that second read, and it becomes the after result.
    g.reads = {0x2BA01477, 0xF0000022, 0xF0000000};
    ASSERT_EQ(ProbeCMSISDAP_CMClearErrors(g.d, 0, &before, &after), STATUS_OK);
    EXPECT_EQ(before, 0xF0000022u);
    EXPECT_EQ(after, 0xF0000000u);
    auto transfers = g.of(0x05);
    ASSERT_EQ(transfers.size(), 4u);
    // Byte 3 is the request, 0x04 for a CTRL/STAT write, and byte 4 is the low value byte. 0xB2
    // covers bits 1, 4, 5 and 7, so set bits decide whether the write happens, but its value is
    // not limited to the 0x22 that was read.
    EXPECT_EQ(transfers[2][3], 0x04);
    EXPECT_EQ(transfers[2][4], 0xB2);
}

TEST(CmsisDapCmds, HoldResetDrivesNresetAndReportsPinFailures)
{
    FakeDap f(64);
    std::uint8_t line = 9;
    ASSERT_EQ(ProbeCMSISDAP_WireHoldReset(f.d, 0, &line), STATUS_OK);
    EXPECT_EQ(line, 0);
    ASSERT_EQ(f.count(0x10), 2u);  // read, then one drive that matched at once
    // The first exchange selects no pins, so it only samples the levels. Its wait field 88 13 00
    // 00 is 5000 microseconds. The second has select mask 0x80, so only nRESET is driven, and
    // output 0x7F puts it low.
    EXPECT_TRUE(f.starts(0, {0x10, 0x00, 0x00, 0x88, 0x13, 0x00, 0x00}));
    EXPECT_TRUE(f.starts(1, {0x10, 0x7F, 0x80}));

    // nRESET that never follows: two drives, then the level read back.
    FakeDap stuck(64);
    stuck.on[0x10] = [](const std::uint8_t*, Bytes& r) { r = {0x10, 0xFF}; return true; };
    // A line that will not move still returns STATUS_OK. The caller learns of it only through
    // line, which reads 1 here although 0 was asked for.
    ASSERT_EQ(ProbeCMSISDAP_WireHoldReset(stuck.d, 0, &line), STATUS_OK);
    EXPECT_EQ(stuck.count(0x10), 3u);
    EXPECT_EQ(line, 1);

    // A pin exchange that times out is a failure, not success.
    FakeDap lost(64);
    int n = 0;
    // The first exchange is answered and later ones are lost, since the && stops calling answer
    // once n reaches 2. The failure therefore hits after the initial sampling has worked.
    lost.on[0x10] = [&](const std::uint8_t* c, Bytes& r) { return ++n < 2 && lost.answer(c, r); };
    EXPECT_EQ(ProbeCMSISDAP_WireHoldReset(lost.d, 0, &line), STATUS_HWIF_TRANSFER_ERROR);
    FakeDap lost2(64);
    lost2.fail_write_at = 2;  // the release of a timed reset
    EXPECT_EQ(ProbeCMSISDAP_WireTimedReset(lost2.d, 1, &line), STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapCmds, HoldResetAppliesBootConfigurationOnProbesWithBootControl)
{
    FakeDap f(64);
    // Turns on the extra vendor commands around the reset. Asserting the line reads the boot
    // configuration and then applies it with subcommand 3; releasing it ends with subcommand 4.
    f.d->HasBOOTCTRL = 1;
    std::uint8_t line = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireHoldReset(f.d, 0, &line), STATUS_OK);
    auto vendor = f.of(0x80);
    ASSERT_EQ(vendor.size(), 2u);
    EXPECT_EQ(vendor[0][1], 0);  // get
    EXPECT_EQ(vendor[1][1], 3);  // apply while nRESET is low
    ASSERT_EQ(ProbeCMSISDAP_WireHoldReset(f.d, 1, &line), STATUS_OK);
    // The sent list still holds the two earlier vendor packets, so the newest one has to be taken
    // from the back.
    EXPECT_EQ(f.of(0x80).back()[1], 4);
}

TEST(CmsisDapCmds, TimedResetWaitsThreeMillisecondsLessThanAsked)
{
    EXPECT_EQ(CmsisDap_ResetWaitMs(10), 7u);
    EXPECT_EQ(CmsisDap_ResetWaitMs(4), 1u);
    // The subtraction has to stop at zero. With unsigned arithmetic, 0 - 3 would wrap to a wait of
    // over four billion milliseconds.
    EXPECT_EQ(CmsisDap_ResetWaitMs(3), 0u);
    EXPECT_EQ(CmsisDap_ResetWaitMs(0), 0u);
    FakeDap f(64);
    auto t0 = std::chrono::steady_clock::now();
    std::uint8_t line = 0;
    ASSERT_EQ(ProbeCMSISDAP_WireTimedReset(f.d, 10, &line), STATUS_OK);
    // Only a lower bound is checked, because a sleep may run longer than asked on a loaded
    // machine. The steady clock is used so that a change of system time cannot disturb the result.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(7));
    EXPECT_EQ(line, 1);
    EXPECT_EQ(f.count(0x10), 4u);
}

TEST(CmsisDapCmds, ProbeInfoCopiesNoMoreThanArrivedOrFits)
{
    FakeDap f(512);
    f.short_packets = true;
    f.on[0x00] = [](const std::uint8_t* c, Bytes& r) {
        r = {0x00, 0xFF};
        // Two header bytes and 255 characters make 257 bytes, one more than the 256 the driver
        // reports. The hook answers only for id 0x01, so a query for any other item would get no
        // reply.
        r.resize(257, 'x');  // a 255-byte answer
        return c[1] == 0x01;
    };
    auto out = std::make_unique<std::uint8_t[]>(CmsisDap_InfoBufferSize);
    std::uint32_t len = 0;
    ASSERT_EQ(ProbeCMSISDAP_ProbeInfo(f.d, 0x01, out.get(), &len), STATUS_OK);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[255], 'x');

    // A length byte beyond what arrived copies only what arrived.
    f.on[0x00] = [](const std::uint8_t*, Bytes& r) { r = {0x00, 0x40, 'a', 'b'}; return true; };
    ASSERT_EQ(ProbeCMSISDAP_ProbeInfo(f.d, 0x02, out.get(), &len), STATUS_OK);
    // The length byte says 0x40, but four bytes came in. The reported length includes the echo and
    // the length byte, so two characters give 4, not 2.
    EXPECT_EQ(len, 4u);

    struct Case {
        std::uint8_t id;
        Bytes answer;
        std::uint32_t length;
    };
    // The id also affects the length. Both 0xF2 rows report 6, even where only four bytes arrived,
    // while 0xFD reports the 3 bytes received. For 0x0A the call succeeds and leaves the caller's
    // length alone, which is why len is preset to 77 before each row.
    const Case cases[] = {
        {0xF2, {0x00, 0x04, 1, 2, 3, 4}, 6},
        {0xF2, {0x00, 0x02, 1, 2}, 6},
        {0xFD, {0x00, 0x01, 0x11}, 3},
        {0x0A, {0x00, 0x01, 0x11}, 77},  // not an item this driver copies
    };
    for (const Case& c : cases) {
        f.on[0x00] = [&](const std::uint8_t*, Bytes& r) { r = c.answer; return true; };
        len = 77;
        EXPECT_EQ(ProbeCMSISDAP_ProbeInfo(f.d, c.id, out.get(), &len), STATUS_OK);
        EXPECT_EQ(len, c.length) << std::hex << int(c.id);
    }
    // A foreign echo: the recovery's own DAP_Info gets the foreign echo too, so the probe is
    // closed as out of step.
    f.on[0x00] = [](const std::uint8_t*, Bytes& r) { r = {0x01, 0x00}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_ProbeInfo(f.d, 0x01, out.get(), &len), PROBE_TERMINATED);
}

TEST(CmsisDapCmds, ProbeVersionKeepsAtMostSixtyThreeCharacters)
{
    // A 64-character answer with its two header bytes is 66 bytes, more than a 64-byte packet
    // could deliver, so this test uses a larger one.
    FakeDap f(128);
    f.on[0x00] = [](const std::uint8_t* c, Bytes& r) {
        // Only item 0x04 claims 64 characters, one more than text can hold with its terminator.
        // The last character has to give way so that the string still ends inside the buffer.
        r = {0x00, static_cast<std::uint8_t>(c[1] == 0x04 ? 64 : 3)};
        r.resize(2 + 64, 'v');
        return true;
    };
    char text[64];
    // Both start non-empty and version starts at 9, so the checks show that the driver clears
    // these outputs instead of leaving them as they were.
    char t[16] = "x", d[16] = "y";
    std::uint32_t version = 9;
    ASSERT_EQ(ProbeCMSISDAP_ProbeVersion(f.d, &version, t, d, text, sizeof text), STATUS_OK);
    EXPECT_EQ(std::string(text), std::string(63, 'v'));
    EXPECT_EQ(version, 0u);
    EXPECT_STREQ(t, "");
    EXPECT_STREQ(d, "");
    EXPECT_EQ(f.sent.size(), 2u);
    EXPECT_TRUE(f.starts(0, {0x00, 0x04}));
    EXPECT_TRUE(f.starts(1, {0x00, 0x02}));

    // Writes are counted from 1, so with two packets already sent this makes the third fail, the
    // first one of the next call.
    f.fail_write_at = static_cast<int>(f.sent.size()) + 1;
    EXPECT_EQ(ProbeCMSISDAP_ProbeVersion(f.d, &version, t, d, text, sizeof text), STATUS_HWIF_TRANSFER_ERROR);
}

TEST(CmsisDapCmds, SwoStatusDecodesTheTraceBits)
{
    struct Case {
        std::uint8_t bits, status;
    };
    // Bit 0 means trace is active, bit 6 a stream error and bit 7 an overrun. With both error bits
    // set (0xC1) the stream error is the one reported. The raw bits are handed back in each case,
    // so a caller can still see the overrun.
    const Case cases[] = {{0x00, TRACE_INACTIVE}, {0x41, TRACE_STREAM_ERROR}, {0x81, TRACE_BUFFER_OVERRUN},
                          {0xC1, TRACE_STREAM_ERROR}, {0x01, STATUS_OK}};
    for (const Case& c : cases) {
        FakeDap f(64);
        f.on[0x1B] = [&](const std::uint8_t*, Bytes& r) { r = {0x1B, c.bits, 0x10, 0x20, 0, 0}; return true; };
        std::uint8_t bits = 0;
        std::uint32_t count = 0;
        EXPECT_EQ(ProbeCMSISDAP_SWV_Status(f.d, &bits, &count), c.status);
        EXPECT_EQ(bits, c.bits);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(count, 0x2010u);
        }
    }
}

TEST(CmsisDapCmds, SwoDataGathersPacketsAndNeverWritesPastTheBuffer)
{
    FakeDap f(64);
    std::uint8_t fill = 0;
    f.on[0x1C] = [&](const std::uint8_t* c, Bytes& r) {
        unsigned n = c[1] | (c[2] << 8);
        // Gives at most 50 bytes even when 60 are asked for, so the driver has to go by the count
        // received. For 130 bytes it asks 60, 60 and 30 and gets 50, 50 and 30.
        unsigned give = n > 50 ? 50 : n;
        r = {0x1C, 0x01, static_cast<std::uint8_t>(give), 0};
        for (unsigned i = 0; i < give; ++i) r.push_back(fill++);
        return true;
    };
    std::vector<std::uint8_t> out(4 + 130, 0xEE);
    // len works both ways: it gives the room for data on entry and the bytes delivered on return.
    // The four header bytes at the front of the buffer are not part of it, hence 4 + 130 above.
    std::uint16_t len = 130;
    std::uint8_t status = 0;
    ASSERT_EQ(ProbeCMSISDAP_SWV_Data(f.d, &status, &len, out.data()), STATUS_OK);
    EXPECT_EQ(len, 130u);
    EXPECT_EQ(out[0], 0x1C);
    // The header in the result describes the whole gathered run, 130 bytes, and not the count from
    // any one packet.
    EXPECT_EQ(out[2] | (out[3] << 8), 130);
    for (unsigned i = 0; i < 130; ++i)
        ASSERT_EQ(out[4 + i], static_cast<std::uint8_t>(i));
    auto asks = f.of(0x1C);
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[0][1], 60);  // PacketSize - 4
    EXPECT_EQ(asks[2][1], 30);

    // The probe returns more than was asked: transfer error, buffer untouched.
    FakeDap g(64);
    // Sends 20 data bytes, 24 with the header, when at most 10 were asked for. The count must be
    // checked before anything is copied, because the destination has room for just 14 bytes in
    // all.
    g.on[0x1C] = [](const std::uint8_t*, Bytes& r) { r = {0x1C, 0x01, 20, 0}; r.resize(24, 0xAB); return true; };
    auto small = std::make_unique<std::uint8_t[]>(4 + 10);
    std::memset(small.get(), 0, 14);
    len = 10;
    EXPECT_EQ(ProbeCMSISDAP_SWV_Data(g.d, &status, &len, small.get()), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(len, 0u);
    for (int i = 4; i < 14; ++i)
        EXPECT_EQ(small[i], 0);

    // A trace error ends the loop after that packet's data.
    FakeDap h(64);
    h.on[0x1C] = [](const std::uint8_t*, Bytes& r) { r = {0x1C, 0x81, 2, 0, 5, 6}; return true; };
    len = 100;
    std::vector<std::uint8_t> o(104);
    // The two bytes that came with the overrun flag are kept and counted, and the error becomes
    // the return status. With 98 bytes still wanted, the single request shows that the driver does
    // not keep asking after an error.
    EXPECT_EQ(ProbeCMSISDAP_SWV_Data(h.d, &status, &len, o.data()), TRACE_BUFFER_OVERRUN);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(status, 0x81);
    EXPECT_EQ(h.count(0x1C), 1u);
}

TEST(CmsisDapCmds, VendorCommandsCheckStatusValidAndResult)
{
    struct Case {
        std::uint8_t cmd;
        Bytes answer;
        std::uint8_t status;
    };
    // After the echo come a status byte that must be 0, a valid byte that must be 1, and the data.
    // Either byte being wrong is STATUS_FAIL, while a wrong echo is a transfer error. The same
    // answers are used for the get and the set call.
    const Case boot[] = {
        {0x80, {0x80, 0x00, 0x01, 0x5A}, STATUS_OK},
        {0x80, {0x80, 0x00, 0x00, 0x5A}, STATUS_FAIL},
        {0x80, {0x80, 0x01, 0x01, 0x5A}, STATUS_FAIL},
        {0x80, {0x81, 0x00, 0x01, 0x5A}, STATUS_HWIF_TRANSFER_ERROR},
    };
    for (const Case& c : boot) {
        FakeDap f(64);
        f.on[0x80] = [&](const std::uint8_t*, Bytes& r) { r = c.answer; return true; };
        std::uint8_t data = 0;
        EXPECT_EQ(ProbeCMSISDAP_WireBootConfigGet(f.d, &data), c.status);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(data, 0x5A);
        }
        f.d->IsOpen = 1;  // reopened after a foreign echo closed it
        EXPECT_EQ(ProbeCMSISDAP_WireBootConfigSet(f.d, 3), c.status);
        // The last vendor command (a resynchronisation may have sent DAP_Info after it).
        const Bytes* set = nullptr;
        // The loop keeps overwriting the pointer, so it ends on the latest match. It points into
        // f.sent and is only good until another packet is recorded there, so the checks follow at
        // once.
        for (const Bytes& b : f.sent)
            if (b[0] == 0x80) set = &b;
        ASSERT_NE(set, nullptr);
        EXPECT_EQ((*set)[1], 1);
        EXPECT_EQ((*set)[2], 3);
    }
    // Here the byte after the status is a result that must equal 1. The 0x80 row shows that
    // testing for non-zero would not be enough, and the last row that a bad status outweighs a
    // good result.
    const Case reset[] = {
        {0x81, {0x81, 0x00, 0x01}, STATUS_OK},
        {0x81, {0x81, 0x00, 0x00}, STATUS_FAIL},
        {0x81, {0x81, 0x00, 0x80}, STATUS_FAIL},
        {0x81, {0x81, 0x02, 0x01}, STATUS_FAIL},
    };
    for (const Case& c : reset) {
        FakeDap f(64);
        f.on[0x81] = [&](const std::uint8_t*, Bytes& r) { r = c.answer; return true; };
        EXPECT_EQ(ProbeCMSISDAP_ProbeReset(f.d, 1), c.status);
    }
}

TEST(CmsisDapCmds, DisconnectClearsTheWireOnlyOnSuccess)
{
    FakeDap f(64);
    f.d->WireConnected = 1;
    f.d->WireProtocol = 2;
    // A refused disconnect must leave WireConnected set, since the probe may still be driving the
    // wire. Once the hook is gone the default answer accepts the command, and then both the flag
    // and the protocol are reset.
    f.on[0x03] = [](const std::uint8_t*, Bytes& r) { r = {0x03, 0xFF}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_WireDisconnect(f.d), STATUS_FAIL);
    EXPECT_EQ(f.d->WireConnected, 1);
    f.on.clear();
    EXPECT_EQ(ProbeCMSISDAP_WireDisconnect(f.d), STATUS_OK);
    EXPECT_EQ(f.d->WireConnected, 0);
    EXPECT_EQ(f.d->WireProtocol, 0);
}

TEST(CmsisDapCmds, JtagIdcodeFailureZeroesTheValue)
{
    FakeDap f(64);
    f.d->WireProtocol = 1;
    // Puts one TAP on the fake's chain, so index 0 is valid and its id is what command 0x16
    // returns.
    f.chain = {0x4BA00477};
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeCMSISDAP_TAPReadIDCode(f.d, 0, &id), STATUS_OK);
    EXPECT_EQ(id, 0x4BA00477u);
    EXPECT_TRUE(f.starts(0, {0x16, 0x00}));
    // The refusal still carries four bytes in the id's place. id holds a good value from the first
    // call, so the zero afterwards proves that the driver neither copies those bytes nor leaves
    // the old id. The 0xFF status here gives a transfer error, not the STATUS_FAIL that connect
    // and disconnect return for a refusal.
    f.on[0x16] = [](const std::uint8_t*, Bytes& r) { r = {0x16, 0xFF, 1, 2, 3, 4}; return true; };
    EXPECT_EQ(ProbeCMSISDAP_TAPReadIDCode(f.d, 0, &id), STATUS_HWIF_TRANSFER_ERROR);
    EXPECT_EQ(id, 0u);
}

}  // namespace

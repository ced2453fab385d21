// The MPSSE engine and the DP/AP transfers, checked as exact Write streams through the
// recording stand-in library, with replies scripted the way an MPSSE captures them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ftdi/d2xx_fake.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Streams are compared as hex text so that a mismatch prints readable bytes. The buffer of 4 holds
// exactly two digits, the space and the terminator.
std::string Hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (std::uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

// The two vectors must be different objects: inserting a vector's own range into itself is
// undefined.
void Append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// SWD read reply: ACK (first bit at bit 2), the value, the parity bit at bit 2.
Bytes SwdReply(std::uint32_t value, std::uint8_t ack = 4, bool good_parity = true) {
    // Flipping the computed parity gives a reply that is wrong in that one bit only, whatever the
    // value.
    std::uint32_t p = Parity32(value) ^ (good_parity ? 0 : 1);
    return {ack,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24),
            static_cast<std::uint8_t>(p << 2)};
}

// JTAG reply of a 35-bit scan read as 3 ACK bits, 3 bytes, 7 bits and the closing
// three-clock TMS read: LSB-first bit reads fill a byte from the top.
Bytes JtagReply(std::uint32_t value, std::uint8_t ack = 2) {
    // The top byte arrives in two pieces. For 0xCAFEF00D it is 0xCA: the low seven bits, 0x4A, sit
    // one place up as 0x94, and the eighth bit, first of the three TMS clocks, lands at bit 5 as
    // 0x20.
    std::uint8_t b3 = static_cast<std::uint8_t>(value >> 24);
    return {static_cast<std::uint8_t>(ack << 5),
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>((b3 & 0x7F) << 1),
            static_cast<std::uint8_t>(((b3 >> 7) & 1) << 5)};
}

// The two commands differ only in bit 3 of the level byte, the TMS pin (0xFA against 0xF2); the
// direction byte 0x6B stays the same.
const Bytes kTmsHigh6 = {0x80, 0xFA, 0x6B};  // TMS high on device type 6
const Bytes kTmsLow6 = {0x80, 0xF2, 0x6B};

// ---- speed -------------------------------------------------------------------------------

TEST(FtdiSpeed, SetSpeedWritesTheDivisorOfTheChosenEntry) {
    // The divisor follows from clock / (2 * (divisor + 1)). On type 6, 0x8A selects the 60 MHz
    // clock, and 0x1D (29) gives 60 / 60 = 1 MHz; 0x8B selects 12 MHz, and 0x3B (59) gives 100
    // kHz. Type 4 gets neither selection byte, only 0x86 and the divisor, low byte first.
    struct Case {
        std::uint32_t type;
        std::uint32_t hz;
        std::int32_t index;
        std::uint32_t khz;
        Bytes written;
    } cases[] = {
        {6, 1000000, 13, 1000, {0x8A, 0x86, 0x1D, 0x00}},
        {4, 3000000, 1, 3000, {0x86, 0x01, 0x00}},
        {6, 50000000, 1, 15000, {0x8A, 0x86, 0x01, 0x00}},
        {8, 50000000, 1, 15000, {0x8A, 0x86, 0x01, 0x00}},
        {4, 10, 0, 0, {}},                                   // below 1 kHz: table only
        {4, 20000, 15, 50, {0x86, 0x75, 0x00}},              // clamped to the slowest
        {6, 100000, 22, 100, {0x8B, 0x86, 0x3B, 0x00}},      // divided clock
        {6, 50000, 23, 50, {0x8B, 0x86, 0x75, 0x00}},
        {6, 120000, 21, 150, {0x8A, 0x86, 0xC6, 0x00}},      // between the two clocks
    };
    for (const Case& c : cases) {
        FtdiBench b(c.type);
        ASSERT_EQ(ProbeFTDI_WireSetSpeed(b.d(), c.hz), 0);
        EXPECT_EQ(Hex(b.fake.written), Hex(c.written)) << c.hz << " Hz on type " << c.type;
        EXPECT_EQ(b.rec().speed_index, c.index) << c.hz;
        // Index 0 means that no speed was chosen, so there is nothing to read back. Otherwise the
        // speed reported is that of the table entry and not the request: 20 kHz on type 4 reads
        // back as 50 kHz.
        if (c.index) {
            std::uint32_t hz = 0;
            ProbeFTDI_WireGetSpeed(b.d(), &hz);
            EXPECT_EQ(hz, c.khz * 1000);
        }
    }
}

TEST(FtdiSpeed, TablesForBothClocks) {
    FtdiBench hs(6);
    // A request of 0 Hz fills the table without sending a divisor, so the table can be checked
    // with an empty write stream.
    ProbeFTDI_WireSetSpeed(hs.d(), 0);
    const std::uint32_t hs_khz[] = {30000, 15000, 10000, 7500, 6000, 5000, 3750, 3000, 2500, 2000, 1500, 1250,
                                    1200,  1000,  750,   600,  500,  400,  300,  250,  200,  150,  100,  50};
    // Listed speeds are rounded down: divisor 198 gives 60000 / 398, about 150.8, listed as 150.
    // The divisor drops from 198 to 59 near the end because the last two entries count from the 12
    // MHz clock.
    const std::uint8_t hs_div[] = {0, 1, 2, 3, 4, 5, 7, 9, 11, 14, 19, 23, 24, 29, 39, 49, 59, 74, 99, 119, 149, 198, 59, 117};
    // speed_last is the index of the last entry and not the number of entries, so 23 stands for 24
    // speeds. It is asserted before the loop relies on it.
    ASSERT_EQ(hs.drv->speed_last, 23);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(hs.drv->speed_table[i].khz, hs_khz[i]) << i;
        EXPECT_EQ(hs.drv->speed_table[i].divisor, hs_div[i]) << i;
        EXPECT_EQ(hs.drv->speed_table[i].divide, i < 22 ? 1 : 5) << i;
    }
    EXPECT_TRUE(hs.fake.written.empty());

    FtdiBench fs(4);
    ProbeFTDI_WireSetSpeed(fs.d(), 0);
    // Type 4 has only the 12 MHz clock, so its table starts at 6000 kHz and has 16 entries, ending
    // at the same 50 kHz.
    const std::uint32_t fs_khz[] = {6000, 3000, 2000, 1500, 1200, 1000, 750, 600, 500, 400, 300, 250, 200, 150, 100, 50};
    ASSERT_EQ(fs.drv->speed_last, 15);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(fs.drv->speed_table[i].khz, fs_khz[i]) << i;
}

TEST(FtdiSpeed, FailedDivisorWriteAndClosedProbe) {
    FtdiBench b(6);
    // The command has 4 bytes, so a limit of 2 makes a short write with no library error. SetSpeed
    // turns both this and a real write error into PROBE_INVALID_FREQ; only Set_Divisor gives the
    // text.
    b.fake.write_limit = 2;
    EXPECT_EQ(ProbeFTDI_WireSetSpeed(b.d(), 1000000), PROBE_INVALID_FREQ);
    EXPECT_STREQ(Ftdi_driver::Set_Divisor(b.d(), 0x1001D), "Ee(A1). Unable to write to emulator.");
    b.fake.write_limit = UINT32_MAX;
    b.fake.status[D2xxFake::Write] = 4;
    EXPECT_EQ(ProbeFTDI_WireSetSpeed(b.d(), 1000000), PROBE_INVALID_FREQ);

    FtdiBench closed(6);
    // On a closed probe both calls succeed without touching the device, and the speed reads as 0;
    // callers cannot tell this from the status.
    closed.desc->IsOpen = 0;
    EXPECT_EQ(ProbeFTDI_WireSetSpeed(closed.d(), 1000000), 0);
    EXPECT_TRUE(closed.fake.written.empty());
    std::uint32_t hz = 1;
    EXPECT_EQ(ProbeFTDI_WireGetSpeed(closed.d(), &hz), 0);
    EXPECT_EQ(hz, 0u);
}

// ---- pins and idle -----------------------------------------------------------------------

TEST(FtdiPins, AtOnceCommandsByDeviceType) {
    // The pins are active low: flag 1 clears the pin's bit. 0x82 addresses the high byte, where
    // gpioh1 is bit 1 (0xFD) and select is bit 0 (0xFE); 0x80 addresses the low byte. Type 4 has
    // its select on bit 7 of the low byte, and 0xEB adds that bit to the 0x6B directions.
    struct Case {
        std::uint32_t type;
        const char* which;
        int flag;
        Bytes written;
    } cases[] = {
        {6, "gpioh1", 1, {0x82, 0xFD, 0x03}},
        {4, "gpioh1", 1, {}},
        {6, "select", 1, {0x82, 0xFE, 0x03}},
        {6, "select", 0, {0x82, 0xFF, 0x03}},
        {4, "select", 1, {0x80, 0x72, 0xEB}},
        {8, "gpiol2", 1, {0x80, 0xB2, 0xEB}},
        {6, "gpiol2", 0, {0x80, 0xF2, 0x6B}},
    };
    for (const Case& c : cases) {
        FtdiBench b(c.type);
        std::string w = c.which;
        const char* text = w == "gpioh1"   ? Ftdi_driver::Pin_Gpioh1(b.d(), c.flag)
                           : w == "select" ? Ftdi_driver::Pin_Select(b.d(), c.flag)
                                           : Ftdi_driver::Pin_Gpiol2(b.d(), c.flag);
        // A pin the device type does not drive is no error: gpioh1 on type 4 writes nothing and
        // still returns null.
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(Hex(b.fake.written), Hex(c.written)) << c.which << " on type " << c.type;
    }
}

TEST(FtdiPins, SetIdleSteps) {
    FtdiBench b;
    // The steps share one record, so their order matters. A 0 raises the current count by 2 (6 to
    // 8, 15 to 17) but leaves 16 as it is; any other number is stored, cut to 16 at most, so 20
    // becomes 16.
    struct Step {
        std::int32_t n, expect;
    } steps[] = {{0, 6}, {0, 8}, {20, 16}, {0, 16}, {15, 15}, {0, 17}, {3, 3}};
    for (const Step& s : steps) {
        Ftdi_driver::Set_Idle(b.d(), s.n);
        EXPECT_EQ(b.rec().idle_bytes, s.expect) << "after Set_Idle(" << s.n << ")";
        EXPECT_EQ(b.rec().idle_bytes_set, s.expect);
    }
}

// ---- JTAG --------------------------------------------------------------------------------

TEST(FtdiJtag, TmsMovesBetweenTheStatesTheEngineUses) {
    // TMS bits go out lowest first. Shift-DR to Shift-IR is 0x0F over 6 clocks, that is 1 1 1 1 0
    // 0: Exit1-DR, Update-DR, Select-DR, Select-IR, Capture-IR, Shift-IR.
    struct Case {
        JTAG_STATES from, to;
        int count;
        std::uint8_t bits;
    } cases[] = {
        {JTAG_RESET, JTAG_IDLE, 1, 0x00},     {JTAG_RESET, JTAG_SHIFT_DR, 4, 0x02},
        {JTAG_RESET, JTAG_SHIFT_IR, 5, 0x06}, {JTAG_IDLE, JTAG_IDLE, 0, 0x00},
        {JTAG_IDLE, JTAG_SHIFT_DR, 3, 0x01},  {JTAG_IDLE, JTAG_SHIFT_IR, 4, 0x03},
        {JTAG_SHIFT_DR, JTAG_IDLE, 3, 0x03},  {JTAG_SHIFT_DR, JTAG_SHIFT_IR, 6, 0x0F},
        {JTAG_SHIFT_IR, JTAG_IDLE, 3, 0x03},  {JTAG_SHIFT_IR, JTAG_SHIFT_DR, 5, 0x07},
        {JTAG_PAUSE_DR, JTAG_SHIFT_DR, 2, 0x01}, {JTAG_SHIFT_DR, JTAG_RESET, 5, 0x1F},
    };
    for (const Case& c : cases) {
        // The start value 0xAA shows that the bits are written even when the path is empty, as
        // from Idle to Idle.
        std::uint8_t bits = 0xAA;
        EXPECT_EQ(Ftdi_driver::Tms_Path(c.from, c.to, &bits), c.count) << c.from << "->" << c.to;
        EXPECT_EQ(bits, c.bits) << c.from << "->" << c.to;
    }
}

TEST(FtdiJtag, BypassBitsAroundTheTargetTap) {
    FtdiBench b(6, 0x0403, 0x6010, 1);
    Ftdi_tap& t = b.rec().taps[1];
    t = {0x10000001, 1, 0, 4, 2, 0, 1};
    // The TAP state is static, shared by all objects and left over from earlier tests, so it has
    // to be set before any expected stream makes sense.
    Ftdi_driver::Set_Tap_State(JTAG_IDLE);
    const std::uint8_t data[4] = {0x78, 0x56, 0x34, 0x12};
    std::uint8_t buf[64];
    // Jtag_Process only encodes into buf and returns the byte count; the bench's library sees no
    // Write from it here.
    int n = Ftdi_driver::Jtag_Process(b.d(), 1, buf, JTAG_IDLE, 32, data, JTAG_DR_WRITE, 0, nullptr, JTAG_DR_WRITE,
                                      -1, 0);
    // Lengths are coded as count minus one: 0x02 is 3 clocks and 0x0003 is 4 bytes. In 0x83, bit 7
    // is the TDI level held during the TMS clocks, here the last bypass one, and the low bits 011
    // lead back to Idle.
    const Bytes expect = {0x4B, 0x02, 0x01,                           // Idle -> Shift-DR
                          0x1B, 0x01, 0x03,                           // two bypass ones
                          0x19, 0x03, 0x00, 0x78, 0x56, 0x34, 0x12,   // the data, whole
                          0x4B, 0x02, 0x83};                          // last bypass one with the move
    EXPECT_EQ(Hex(Bytes(buf, buf + n)), Hex(expect));
    // The stored state moves on when the scan is encoded, not when it is sent, so the next scan
    // can be encoded behind this one in the same buffer.
    EXPECT_EQ(Ftdi_driver::Tap_State(), JTAG_IDLE);
}

TEST(FtdiJtag, ReadScanRealignsAckAndValue) {
    FtdiBench b(6, 0x0403, 0x6010, 1);
    b.rec().taps[0] = {0x4BA00477, 0, 4, 0, 0, 0, 0};
    // Each idle byte becomes one 7-clock TMS command with all bits low, which is why the stream
    // ends in two 4B 06 00 groups.
    b.rec().idle_bytes = 2;
    Ftdi_driver::Set_Tap_State(JTAG_IDLE);
    const std::uint8_t req = 0x7;
    std::uint8_t buf[64];
    int n = Ftdi_driver::Jtag_Process(b.d(), 0, buf, JTAG_IDLE, 3, &req, JTAG_DR_WRITE_READ, 32, nullptr,
                                      JTAG_DR_READ, -1, 0);
    const Bytes expect = {0x4B, 0x02, 0x01, 0x3B, 0x02, 0x07, 0x28, 0x02, 0x00, 0x2A, 0x06,
                          0x6B, 0x02, 0x03, 0x4B, 0x06, 0x00, 0x4B, 0x06, 0x00};
    EXPECT_EQ(Hex(Bytes(buf, buf + n)), Hex(expect));
    Ftdi_in_entry& e = b.rec().in_buf[0];
    // The entry records how the 35 bits were cut up: 3 + 24 + 7 + 1. Each piece starts a new reply
    // byte, so they take 1 + 3 + 1 + 1 = 6 bytes, and decoding needs this list to join them again.
    EXPECT_EQ(Bytes(e.fmt, e.fmt + e.fmt_count), (Bytes{3, 24, 7, 1}));
    EXPECT_EQ(e.bytes, 6);
    EXPECT_EQ(Ftdi_driver::Entry_Bytes(b.d(), &e), 6);

    std::uint32_t value = 0;
    // The ACK may be decoded into the entry itself, so the test can look at it afterwards.
    e.data = &value;
    e.ack = &e.ack_byte;
    Bytes reply = JtagReply(0xCAFEF00D, 2);
    EXPECT_EQ(Ftdi_driver::Decode_Entry(b.d(), 0, &e, reply.data()), 0);
    EXPECT_EQ(value, 0xCAFEF00Du);
    // JTAG's good answer is captured as 2 but stored as 4, the value an OK has on SWD, so later
    // checks need only one good value.
    EXPECT_EQ(e.ack_byte, 4);

    struct Bad {
        // A captured 4 would look like that OK, so it is stored as 0x0C; WAIT and all ones keep
        // their captured values.
        std::uint8_t captured, stored;
    } bad[] = {{1, 1},      // WAIT
               {4, 0x0C},   // not a JTAG-DP answer: must not pass as the engine's OK
               {7, 7}};     // all ones: a TAP in BYPASS
    for (const Bad& c : bad) {
        reply = JtagReply(0x80000001, c.captured);
        EXPECT_EQ(Ftdi_driver::Decode_Entry(b.d(), 0, &e, reply.data()), WIRE_ACK_FAULT) << int(c.captured);
        // The value is still written when the ACK is bad; only the return status tells the caller
        // not to use it.
        EXPECT_EQ(value, 0x80000001u);
        EXPECT_EQ(e.ack_byte, c.stored);
    }
}

// ---- DP/AP on SWD --------------------------------------------------------------------------

TEST(FtdiSwd, FlushedCtrlStatReadWholeStream) {
    FtdiBench b(6);
    b.fake.Reply(SwdReply(0xF0000040));
    std::uint32_t v = 0;
    // The register number packs the address with two flags: bit 0 picks AP and bit 1 picks read.
    // So 0x06 is a DP read at address 4, and 0x0F further down is an AP read at 0xC. The last
    // argument 1 sends the queue at once.
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x06, &v, 1), 0);
    EXPECT_EQ(v, 0xF0000040u);
    Bytes expect = kTmsHigh6;
    // 0x13 shifts out bit 7 first, so 0xB1 reads from the left: start 1, DP 0, read 1, A2 1, A3 0,
    // parity 0, stop 0, park 1.
    Append(expect, {0x13, 0x07, 0xB1});
    Append(expect, kTmsLow6);
    // These reads yield the six bytes that SwdReply builds: 3 ACK bits, 4 value bytes and 3 bits
    // that start with the parity. The 0x87 makes the chip hand them over without waiting for more.
    Append(expect, {0x26, 0x02, 0x2C, 0x03, 0x00, 0x26, 0x02, 0x87});
    Append(expect, kTmsHigh6);
    Append(expect, {0x19, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x87});
    EXPECT_EQ(Hex(b.fake.written), Hex(expect));
    EXPECT_EQ(b.rec().pending_entries, 0);
    EXPECT_EQ(b.rec().pending_out, 0);
}

TEST(FtdiSwd, BadParityAndBadAckGiveStatus5) {
    struct Case {
        Bytes reply;
        // The stored ACK keeps what went wrong: 0x84 is the good ACK 4 with bit 7 added for the
        // parity error, while WAIT and FAULT are stored as captured. All three give the same
        // status.
        std::uint8_t ack;
    } cases[] = {
        {SwdReply(0x12345678, 4, false), 0x84},
        {SwdReply(0x12345678, 2), 2},  // WAIT
        {SwdReply(0x12345678, 1), 1},  // FAULT
    };
    for (const Case& c : cases) {
        FtdiBench b(6);
        b.fake.Reply(c.reply);
        std::uint32_t v = 0;
        EXPECT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x06, &v, 1), WIRE_ACK_FAULT);
        EXPECT_EQ(b.rec().in_buf[0].ack_byte, c.ack);
    }
}

TEST(FtdiSwd, FlushedApReadKeepsTheRdbuffValue) {
    FtdiBench b(4);
    Bytes reply = SwdReply(0x11111111);
    // AP reads are posted: the first reply carries an older result and the RDBUFF read fetches the
    // real one. The flushed read must therefore return the second value and not the first.
    Append(reply, SwdReply(0x22222222));
    b.fake.Reply(reply);
    std::uint32_t v = 0;
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x0F, &v, 1), 0);
    EXPECT_EQ(v, 0x22222222u);
    // AP request for A = 0xC, then the RDBUFF request.
    const Bytes& w = b.fake.written;
    // Bytes 0 to 2 are the TMS pin command and byte 4 is the length, so the request itself is at
    // index 5.
    EXPECT_EQ(w[3], 0x13);
    EXPECT_EQ(w[5], Swd_Request(0, 0, 3));
    EXPECT_EQ(Swd_Request(0, 0, 3), 0xF9);  // start, AP, RnW, A2, A3, even parity, park
    EXPECT_EQ(Swd_Request(1, 0, 3), 0xBD);
}

TEST(FtdiSwd, SelectWriteAndIdleClocksBeforeCtrlStat) {
    FtdiBench b(6);
    ASSERT_EQ(ProbeFTDI_CMWriteDPAP(b.d(), 0, 0x08, 0x12345678, 1), 0);
    Bytes expect = kTmsHigh6;
    Append(expect, {0x13, 0x07, 0x8D, 0x4B, 0x04, 0x10});
    // Eight bytes follow: the value low byte first, one byte for the parity, and three zero bytes
    // as idle clocks. 0x12345678 has 13 ones, so the parity is 1.
    Append(expect, {0x19, 0x07, 0x00, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(Hex(b.fake.written), Hex(expect));

    // Only the recorded writes are cleared. The record still knows that TMS is high, so the second
    // stream starts without the pin command.
    b.fake.ClearWrites();
    b.rec().idle_bytes = 1;
    ASSERT_EQ(ProbeFTDI_CMWriteDPAP(b.d(), 0, 0x04, 0x50000F00, 1), 0);
    // Eight low clocks go out before a CTRL/STAT write. The request is start and park (0x81), A2
    // (0x10) and parity (0x04). The value has six ones, so its parity byte is 0.
    expect = {0x13, 0x07, 0x00, 0x13, 0x07, 0x81 | 0x10 | 0x04, 0x4B, 0x04, 0x10,
              0x19, 0x04, 0x00, 0x00, 0x0F, 0x00, 0x50, 0x00};
    EXPECT_EQ(Hex(b.fake.written), Hex(expect)) << "TMS is already high; no padding with idle_bytes 1";
}

TEST(FtdiSwd, SilentDeviceDropsTheEntries) {
    FtdiBench b(6);
    std::uint32_t v = 0;
    // No reply is queued, so this call waits out the read timeout before it fails.
    EXPECT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x06, &v, 1), STATUS_HWIF_TRANSFER_ERROR);
    // Entries of the lost read must go. If they stayed, the next reply would be matched to them
    // and stored through their old pointers.
    EXPECT_EQ(b.rec().pending_entries, 0);
    EXPECT_EQ(b.rec().first_unread, 0);
    // The next read is unaffected by the lost one.
    b.fake.Reply(SwdReply(0x600D));
    EXPECT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x06, &v, 1), 0);
    EXPECT_EQ(v, 0x600Du);
}

TEST(FtdiSwd, QueuedReadsBeyondTheEntryCapacityAreAllDecoded) {
    FtdiBench b(6);
    constexpr int kReads = 2600;
    Bytes replies;
    for (int i = 0; i < kReads; ++i) Append(replies, SwdReply(0xA0000000u + static_cast<std::uint32_t>(i)));
    b.fake.Reply(replies);
    // Queued entries hold pointers into this vector until they are executed, so it gets its full
    // size up front and must not grow while reads are pending.
    std::vector<std::uint32_t> words(kReads, 0);
    for (int i = 0; i < kReads; ++i)
        ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x0F, &words[static_cast<std::size_t>(i)], 0), 0) << i;
    // The queue has to empty itself whenever it is full, so part of the words are already decoded
    // here; the explicit Execute_Pending below deals with the rest.
    EXPECT_LE(b.rec().pending_entries, FTDI_IN_BUF_ENTRIES);
    ASSERT_EQ(Ftdi_driver::Execute_Pending(b.d(), 0, 1), 0);
    for (int i = 0; i < kReads; ++i) ASSERT_EQ(words[static_cast<std::size_t>(i)], 0xA0000000u + static_cast<std::uint32_t>(i)) << i;
    // An empty queue shows that each reply was consumed once, with none skipped at the points
    // where one batch ends and the next begins.
    EXPECT_TRUE(b.fake.rx.empty());
    // Every Write stayed within one command buffer.
    for (const Bytes& w : b.fake.writes) EXPECT_LE(w.size(), static_cast<std::size_t>(FTDI_TX_LIMIT + 1));
}

TEST(FtdiSwd, NoDriverObject) {
    // No driver object stands behind this descriptor, so both calls must fail before they reach
    // any record.
    t_pellow_ProbeDescriptor d{};
    d.ProbeIndex = 1;
    d.WireProtocol = 2;
    std::uint32_t v;
    EXPECT_EQ(ProbeFTDI_CMReadDPAP(&d, 0, 0x06, &v, 1), STATUS_API_FATAL_ERROR);
    EXPECT_EQ(ProbeFTDI_CMWriteDPAP(&d, 0, 0x08, 0, 1), STATUS_API_FATAL_ERROR);
}

TEST(FtdiSwd, FailedSendIsATransferError) {
    FtdiBench b(6);
    b.fake.status[D2xxFake::Write] = 4;
    EXPECT_EQ(ProbeFTDI_CMWriteDPAP(b.d(), 0, 0x08, 1, 1), STATUS_HWIF_TRANSFER_ERROR);
    // The unsent bytes are dropped with the failure; otherwise the next transfer would send this
    // write again ahead of its own.
    EXPECT_EQ(b.rec().pending_out, 0);
}

// ---- DP/AP on JTAG -------------------------------------------------------------------------

struct JtagBench : FtdiBench {
    JtagBench() : FtdiBench(6, 0x0403, 0x6010, 1) {
        rec().taps[0] = {0x4BA00477, 0, 4, 0, 0, 0, 0};
        rec().tap_count = 1;
        // With no idle bytes the scans end at their last TMS move, so the expected streams stay
        // short.
        rec().idle_bytes = 0;
        Ftdi_driver::Set_Tap_State(JTAG_IDLE);
    }
};

TEST(FtdiJtagDpap, AbortWithoutDapabortBecomesACtrlStatWriteOfTheStickyBits) {
    JtagBench b;
    b.fake.Reply(JtagReply(0xF0000000));
    std::uint32_t cs = 0;
    // This read is needed first: it puts CTRL/STAT into last_ctrl_stat, and the abort below builds
    // its write from that copy.
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x06, &cs, 1), 0);
    EXPECT_EQ(cs, 0xF0000000u);
    EXPECT_EQ(b.rec().last_ctrl_stat, 0xF0000000u);

    b.fake.ClearWrites();
    ASSERT_EQ(ProbeFTDI_CMWriteDPAP(b.d(), 0, 0x00, 0x1E, 1), 0);
    // DPACC is in the IR already; one 35-bit write of RnW 0, A = CTRL/STAT, value.
    const std::uint64_t bits = 0x2u | (std::uint64_t{0xF0000032} << 3);
    // The 35 bits are sent as 32 in four whole bytes, then 2, then the last one as bit 7 of the
    // TMS command. The written value is the cached 0xF0000000 with 0x32 added, the sticky flags
    // that 0x1E asks to clear; its top bit is 1, hence 0x83.
    Bytes expect = {0x4B, 0x02, 0x01, 0x19, 0x03, 0x00};
    for (int i = 0; i < 4; ++i) expect.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    Append(expect, {0x1B, 0x01, static_cast<std::uint8_t>((bits >> 32) & 0x3), 0x4B, 0x02, 0x83});
    EXPECT_EQ(Hex(b.fake.written), Hex(expect));
}

TEST(FtdiJtagDpap, DapabortShiftsTheAbortInstruction) {
    JtagBench b;
    // Marking TMS as already high leaves out the pin command, so the stream starts with the scan
    // and fixed offsets can be used.
    b.rec().tms_high = 1;
    ASSERT_EQ(ProbeFTDI_CMWriteDPAP(b.d(), 0, 0x00, 0x01, 1), 0);
    const Bytes& w = b.fake.written;
    // Idle -> Shift-IR, three IR bits of 0x8, the fourth with the move to Shift-DR.
    ASSERT_GE(w.size(), 9u);
    // The lower three bits of 0x8 are zero and go out as 0x00. The fourth is 1 and sits in bit 7
    // of 0x87, whose low bits 00111 are the five clocks from Shift-IR to Shift-DR.
    EXPECT_EQ(Hex(Bytes(w.begin(), w.begin() + 9)), Hex({0x4B, 0x03, 0x03, 0x1B, 0x02, 0x00, 0x4B, 0x04, 0x87}));
    // 35 bits 0b1000: a 34-bit run then the held-back zero.
    EXPECT_EQ(Hex(Bytes(w.begin() + 9, w.begin() + 21)),
              Hex({0x19, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00, 0x1B, 0x01, 0x00, 0x4B, 0x02}));
    // After the abort the instruction register is back on DPACC, so the next DP access needs no IR
    // scan.
    EXPECT_EQ(b.rec().last_ir, FTDI_IR_DPACC);
}

TEST(FtdiJtagDpap, TwoQueuedApReadsMakeOneIrScan) {
    JtagBench b;
    b.rec().tms_high = 1;
    std::uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x0F, &v1, 0), 0);
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x0F, &v2, 0), 0);
    // Nothing is sent while the reads are queued, so the replies can be scripted after both calls.
    EXPECT_EQ(b.rec().pending_entries, 2);
    Bytes reply = JtagReply(0x1234);
    Append(reply, JtagReply(0x5678));
    b.fake.Reply(reply);
    ASSERT_EQ(Ftdi_driver::Execute_Pending(b.d(), 0, 1), 0);
    EXPECT_EQ(v1, 0x1234u);
    EXPECT_EQ(v2, 0x5678u);
    const Bytes& w = b.fake.written;
    int ir_scans = 0;
    // The second read finds the AP instruction already loaded, so only the first may move to
    // Shift-IR. The bound is written as i + 2 < size because size() - 2 would wrap on a stream
    // shorter than two bytes.
    for (std::size_t i = 0; i + 2 < w.size(); ++i)
        if (w[i] == 0x4B && w[i + 1] == 0x03 && w[i + 2] == 0x03) ++ir_scans;  // Idle -> Shift-IR
    EXPECT_EQ(ir_scans, 1) << Hex(w);
    EXPECT_EQ(w.back(), 0x87);
}

TEST(FtdiJtagDpap, IdcodeReadHasNoAck) {
    JtagBench b;
    b.rec().tms_high = 1;
    // Five bytes and no ACK: 24 bits, then 7, then 1. The top byte 0x4B appears shifted up by one,
    // and its eighth bit is 0, so the last byte is 0.
    Bytes reply = {0x77, 0x04, 0xA0, (0x4B & 0x7F) << 1, 0x00};
    b.fake.Reply(reply);
    std::uint32_t id = 0;
    ASSERT_EQ(ProbeFTDI_CMReadDPAP(b.d(), 0, 0x02, &id, 1), 0);
    EXPECT_EQ(id, 0x4BA00477u);
    EXPECT_EQ(b.rec().last_ir, FTDI_IR_IDCODE);
    // A null ack pointer marks an entry whose reply has no ACK to check, so decoding must not look
    // for one in its first bits.
    EXPECT_EQ(b.rec().in_buf[0].ack, nullptr);
}

}  // namespace

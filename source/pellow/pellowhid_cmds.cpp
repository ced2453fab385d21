// Commands of the own-protocol HID driver (kind 5). Every reply byte is device input: echo,
// status, acknowledge, counts and texts are checked against the command and against the
// report size before anything is stored.
#include "source/pellow/pellowhid_cmds.h"

#include <hidapi/hidapi.h>

#include <cstdio>
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/xfer_queue.h"

namespace {

// Builds each probe command in the descriptor's TxPacket, sends it as one full-size report and
// decodes the reply in RxPacket. A command fills its request through Request, then runs it through
// Exchange or directly through ProbePellow_Transact, which writes, reads and resynchronises when
// the two come apart. Request offsets count the report ID at byte 0, so the command sits at 1,
// while replies start with their first data byte at 0. Both buffers are reused by the next
// transaction, so results must be copied out first. Connects and the chain scan record the wire
// state that queued transfers later use to choose TAP and AP.
std::uint8_t HidWrite(t_pellow_ProbeDescriptor* desc)
{
    auto* dev = static_cast<hid_device*>(desc->DeviceHandle);
    if (!dev)
        return STATUS_HWIF_TRANSFER_ERROR;
    // The length counts the report ID byte in front of the payload, so a 64-byte packet is written
    // as 65 bytes and any shorter count is a failure.
    int n = hid_write(dev, desc->TxPacket, desc->PacketSize + 1);
    return n == static_cast<int>(desc->PacketSize + 1) ? STATUS_OK : STATUS_HWIF_TRANSFER_ERROR;
}

std::uint8_t HidReadWithin(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms)
{
    auto* dev = static_cast<hid_device*>(desc->DeviceHandle);
    *received = 0;
    if (!dev)
        return STATUS_HWIF_TRANSFER_ERROR;
    // One byte more than a report is asked for, so an oversized report shows up as a wrong length
    // instead of being cut to fit. A timeout (0) and a device error (-1) fail the same length
    // test.
    int n = hid_read_timeout(dev, desc->RxPacket, desc->PacketSize + 1, static_cast<int>(timeout_ms));
    if (n != static_cast<int>(desc->PacketSize))
        return STATUS_HWIF_TRANSFER_ERROR;
    *received = desc->PacketSize;
    return STATUS_OK;
}

std::uint8_t HidRead(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
{
    return HidReadWithin(desc, received, PellowHid_ReadTimeoutMs);
}

const t_CmsisDapTransport kHidTransport = {HidRead, HidWrite, HidReadWithin};

// The own protocol echoes the command byte too, with the same weakness as CMSIS-DAP: after a
// lost or late report the link is brought back in step with a speed query as the marker.
std::uint8_t Resync(t_pellow_ProbeDescriptor* desc, const t_CmsisDapTransport* ops)
{
    static const std::uint8_t kGetSpeed[1] = {PELLOW_CMD_GET_SPEED};
    return Link_Resync(desc, ops, {kGetSpeed, 1, PELLOW_CMD_GET_SPEED}, PellowHid_ReadTimeoutMs);
}

void Put32(std::uint8_t* p, std::uint32_t v)
{
    // Values go out low byte first, one byte at a time, so neither the host's byte order nor an
    // odd offset such as p + 3 matters.
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t Get32(const std::uint8_t* p)
{
    // The bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first, because a
    // value of 0x80 or more shifted by 24 would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Whether reply bytes [0, end) lie inside the report.
bool Fits(const t_pellow_ProbeDescriptor* desc, std::uint32_t end) { return end <= desc->PacketSize; }

// Starts a request: command byte at offset 1.
std::uint8_t* Request(t_pellow_ProbeDescriptor* desc, std::uint8_t cmd)
{
    // Only these two bytes are set here. The rest of the buffer keeps the previous request's
    // contents, so each command has to write every parameter byte that it relies on.
    desc->TxPacket[0] = 0;
    desc->TxPacket[1] = cmd;
    return desc->TxPacket;
}

// Sends the request and checks the echo (when asked) and the status byte (when asked).
std::uint8_t Exchange(t_pellow_ProbeDescriptor* desc, bool echo, bool status)
{
    std::uint8_t cmd = desc->TxPacket[1];
    std::uint8_t st = ProbePellow_Transact(desc);
    if (st != STATUS_OK)
        return st;
    if (echo && desc->RxPacket[0] != cmd) {
        const auto* ops = static_cast<const t_CmsisDapTransport*>(desc->TransportOps);
        std::uint8_t rs = Resync(desc, ops ? ops : &kHidTransport);
        return rs != STATUS_OK ? rs : STATUS_HWIF_TRANSFER_ERROR;
    }
    // The device's own status value is reduced to STATUS_FAIL here. Commands that need the raw
    // value, or whose byte 1 means something else, pass status as false or call
    // ProbePellow_Transact themselves.
    if (status && desc->RxPacket[1] != 0)
        return STATUS_FAIL;
    return STATUS_OK;
}

// A command with a u32 parameter at offset 2 and echo and status checks.
std::uint8_t Simple32(t_pellow_ProbeDescriptor* desc, std::uint8_t cmd, std::uint32_t value)
{
    Put32(Request(desc, cmd) + 2, value);
    return Exchange(desc, true, true);
}

// A command without parameters answering a u32 at offset 2 (echo and status checked).
std::uint8_t Get32Command(t_pellow_ProbeDescriptor* desc, std::uint8_t cmd, std::uint32_t* out)
{
    Request(desc, cmd);
    // The output is written only after a good exchange, so on failure the caller's variable keeps
    // its old value.
    std::uint8_t st = Exchange(desc, true, true);
    if (st == STATUS_OK && out)
        *out = Get32(desc->RxPacket + 2);
    return st;
}

// Copies at most n bytes of device text and terminates it within size bytes.
void CopyText(char* out, std::size_t size, const std::uint8_t* src, std::size_t n)
{
    if (!out || size == 0)
        return;
    // Copying stops at a NUL, after n source bytes or when only the terminator still fits, so the
    // device text need not be terminated. With n and size both 16, at most 15 characters are kept;
    // with n = 0 the result is an empty string.
    std::size_t len = 0;
    while (len < n && len + 1 < size && src[len] != 0)
        ++len;
    std::memcpy(out, src, len);
    out[len] = '\0';
}

// Decides what a core number means: with SWD, or with at most one TAP, it selects an AP behind TAP
// 0; on a longer JTAG chain it is the TAP number itself. A TAP count of 0 also counts as single.
bool SingleTap(const t_pellow_ProbeDescriptor* desc) { return desc->WireProtocol == 2 || desc->NumTAPs <= 1; }

}  // namespace

// Runs one request and reply for the command already in TxPacket. Success means that a full report
// came back and, except for time and version, that it starts with the command byte; status and
// acknowledge bytes are left to the caller.
std::uint8_t ProbePellow_Transact(t_pellow_ProbeDescriptor* desc)
{
    // Both packet arrays hold PELLOW_PACKET_MAX + 1 bytes, so this bound keeps the report ID plus
    // payload inside them for every command that comes through here.
    if (desc->PacketSize == 0 || desc->PacketSize > PELLOW_PACKET_MAX)
        return STATUS_HWIF_TRANSFER_ERROR;
    const auto* ops = static_cast<const t_CmsisDapTransport*>(desc->TransportOps);
    if (!ops)
        ops = &kHidTransport;
    desc->TxPacket[0] = 0;
    std::uint8_t st = ops->write(desc);
    std::uint32_t got = 0;
    if (st == STATUS_OK)
        st = ops->read(desc, &got);
    // Every reply but the time and version answers starts with its command byte: one that
    // starts with another is a stale reply, and its data belong to some earlier command.
    const std::uint8_t cmd = desc->TxPacket[1];
    const bool foreign = st == STATUS_OK && cmd != PELLOW_CMD_TIME && cmd != PELLOW_CMD_VERSION &&
                         desc->RxPacket[0] != cmd;
    if (st != STATUS_OK || got != desc->PacketSize || foreign) {
        std::uint8_t rs = Resync(desc, ops);
        // A successful resync only pairs requests and replies again. The reply to this command is
        // lost, so the call still fails, and nothing is sent again here; a resync failure is
        // reported in preference to the transfer error.
        return rs != STATUS_OK ? rs : STATUS_HWIF_TRANSFER_ERROR;
    }
    return STATUS_OK;
}

// ---- connects and wire -------------------------------------------------------------------

std::uint8_t ProbePellow_WireSWDConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj, std::int32_t swv,
                                        std::int32_t swv_baud, std::uint32_t* idcode)
{
    std::uint8_t* p = Request(desc, PELLOW_CMD_SWD_CONNECT);
    p[2] = static_cast<std::uint8_t>(swj);
    p[3] = static_cast<std::uint8_t>(swv);
    Put32(p + 4, static_cast<std::uint32_t>(swv_baud));
    std::uint8_t st = Exchange(desc, true, true);
    if (st != STATUS_OK)
        return st;
    // A zero status only says that the probe ran the command. The target's answer is the separate
    // acknowledge byte, where 1 is OK, and without it neither the IDCODE nor the wire state is
    // stored.
    if (desc->RxPacket[2] != 1)
        return WIRE_ACK_FAULT;
    if (idcode)
        *idcode = Get32(desc->RxPacket + 3);
    desc->WireProtocol = 2;
    desc->WireConnected = 1;
    return STATUS_OK;
}

std::uint8_t ProbePellow_WireJTAGConnect(t_pellow_ProbeDescriptor* desc, std::int32_t swj)
{
    // Unlike the SWD connect, no IDCODE is taken from this reply; the chain is read by
    // ProbePellow_CoreConfig and the IDCODE commands.
    Request(desc, PELLOW_CMD_JTAG_CONNECT)[2] = static_cast<std::uint8_t>(swj);
    std::uint8_t st = Exchange(desc, true, true);
    if (st != STATUS_OK)
        return st;
    desc->WireProtocol = 1;
    desc->WireConnected = 1;
    return STATUS_OK;
}

std::uint8_t ProbePellow_WireDisconnect(t_pellow_ProbeDescriptor* desc)
{
    Request(desc, PELLOW_CMD_DISCONNECT);
    // The status byte is not checked, so any properly echoed reply marks the wire as disconnected.
    // If the exchange itself fails, the wire fields stay as they were.
    std::uint8_t st = Exchange(desc, true, false);
    if (st != STATUS_OK)
        return st;
    desc->WireConnected = 0;
    desc->WireProtocol = 0;
    return STATUS_OK;
}

std::uint8_t ProbePellow_WireSetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t hz)
{
    return Simple32(desc, PELLOW_CMD_SET_SPEED, hz);
}

std::uint8_t ProbePellow_WireGetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t* hz)
{
    return Get32Command(desc, PELLOW_CMD_GET_SPEED, hz);
}

std::uint8_t ProbePellow_WireSetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t cycles)
{
    return Simple32(desc, PELLOW_CMD_SET_IDLE, cycles);
}

std::uint8_t ProbePellow_WireGetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t* cycles)
{
    return Get32Command(desc, PELLOW_CMD_GET_IDLE, cycles);
}

std::uint8_t ProbePellow_WireHoldReset(t_pellow_ProbeDescriptor* desc, std::uint8_t level, std::uint8_t* line)
{
    Request(desc, PELLOW_CMD_HOLD_RESET)[2] = level;
    std::uint8_t st = Exchange(desc, true, true);
    if (st == STATUS_OK && line)
        *line = desc->RxPacket[2];
    return st;
}

std::uint8_t ProbePellow_WireTimedReset(t_pellow_ProbeDescriptor* desc, std::uint32_t ms, std::uint8_t* line)
{
    std::uint8_t st = Simple32(desc, PELLOW_CMD_TIMED_RESET, ms);
    // The reply of the exchange inside Simple32 is still in RxPacket, so the reset line level can
    // be taken from it without another command.
    if (st == STATUS_OK && line)
        *line = desc->RxPacket[2];
    return st;
}

// ---- chain -------------------------------------------------------------------------------

std::uint8_t ProbePellow_CoreConfig(t_pellow_ProbeDescriptor* desc, std::uint8_t* tap_count)
{
    Request(desc, PELLOW_CMD_CORE_CONFIG);
    // The status is not checked here because the device's own code is returned at the end. The TAP
    // count and CoresConfigured are therefore stored even when that code is non-zero.
    std::uint8_t st = Exchange(desc, true, false);
    if (st != STATUS_OK)
        return st;
    std::uint8_t taps = desc->RxPacket[2];
    // Tested before anything is stored, so this function never puts a count above
    // PellowHid_MaxTaps into NumTAPs.
    if (taps > PellowHid_MaxTaps)
        return STATUS_HWIF_TRANSFER_ERROR;
    if (tap_count)
        *tap_count = taps;
    desc->NumTAPs = taps;
    desc->CoresConfigured = 1;
    return desc->RxPacket[1];
}

std::uint8_t ProbePellow_TAPReadIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* idcode)
{
    Request(desc, PELLOW_CMD_TAP_IDCODE)[2] = static_cast<std::uint8_t>(tap);
    std::uint8_t st = Exchange(desc, true, true);
    if (st == STATUS_OK && idcode)
        *idcode = Get32(desc->RxPacket + 2);
    return st;
}

std::uint8_t ProbePellow_ReadTAPIDCodes(t_pellow_ProbeDescriptor* desc, std::uint8_t* tap_count,
                                        std::uint32_t idcodes[8])
{
    Request(desc, PELLOW_CMD_TAP_IDCODES)[2] = desc->NumTAPs;
    std::uint8_t st = Exchange(desc, true, false);
    if (st != STATUS_OK)
        return st;
    std::uint32_t n = desc->RxPacket[2];
    // Eight TAPs, for example, need 3 + 4 * 8 = 35 reply bytes. The count comes from the reply and
    // not from NumTAPs, so it is bounded before it drives the copy; entries of idcodes past it are
    // left untouched.
    if (n > PellowHid_MaxTaps || !Fits(desc, 3 + 4 * n))
        return STATUS_HWIF_TRANSFER_ERROR;
    if (tap_count)
        *tap_count = static_cast<std::uint8_t>(n);
    if (idcodes)
        for (std::uint32_t i = 0; i < n; ++i)
            idcodes[i] = Get32(desc->RxPacket + 3 + 4 * i);
    return STATUS_OK;
}

// ---- DP/AP transfers ---------------------------------------------------------------------

namespace {

// Commands 3 and 18: ack at offset 1, value at 2 (stored whatever the acknowledge).
std::uint8_t ReadOne(t_pellow_ProbeDescriptor* desc, std::uint8_t cmd, std::uint32_t tap, std::uint8_t reg,
                     std::uint32_t* value)
{
    std::uint8_t* p = Request(desc, cmd);
    p[2] = static_cast<std::uint8_t>(tap);
    p[3] = reg;
    // Exchange does not suit these commands: byte 1 of their reply is the acknowledge, where 1 is
    // good, and a status check would take that for a failure.
    std::uint8_t st = ProbePellow_Transact(desc);
    if (st != STATUS_OK)
        return st;
    if (value)
        *value = Get32(desc->RxPacket + 2);
    return desc->RxPacket[1] == 1 ? STATUS_OK : WIRE_ACK_FAULT;
}

// Ack at offset 2, then status.
std::uint8_t AckThenStatus(const t_pellow_ProbeDescriptor* desc)
{
    // The acknowledge is tested first, so a reply with both a bad acknowledge and a bad status
    // reads as WIRE_ACK_FAULT.
    if (desc->RxPacket[2] != 1)
        return WIRE_ACK_FAULT;
    return desc->RxPacket[1] == 0 ? STATUS_OK : STATUS_FAIL;
}

}  // namespace

std::uint8_t ProbePellow_CMReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                    std::uint32_t* value, std::uint8_t /*flag*/)
{
    return ReadOne(desc, PELLOW_CMD_READ_DPAP, tap, reg, value);
}

std::uint8_t ProbePellow_CMReadDPAPRaw(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                       std::uint32_t* value)
{
    return ReadOne(desc, PELLOW_CMD_READ_DPAP_RAW, tap, reg, value);
}

std::uint8_t ProbePellow_CMWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint8_t reg,
                                     std::uint32_t value)
{
    std::uint8_t* p = Request(desc, PELLOW_CMD_WRITE_DPAP);
    p[2] = static_cast<std::uint8_t>(tap);
    p[3] = reg;
    Put32(p + 4, value);
    std::uint8_t st = ProbePellow_Transact(desc);
    return st != STATUS_OK ? st : AckThenStatus(desc);
}

std::uint8_t ProbePellow_CMClearErrors(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* before,
                                       std::uint32_t* after)
{
    Request(desc, PELLOW_CMD_CLEAR_ERRORS)[2] = static_cast<std::uint8_t>(tap);
    std::uint8_t st = Exchange(desc, true, true);
    if (st != STATUS_OK)
        return st;
    if (before)
        *before = Get32(desc->RxPacket + 3);
    if (after)
        *after = Get32(desc->RxPacket + 7);
    return STATUS_OK;
}

// Writes the words to one register in as many packets as needed. A count of 0 succeeds without
// traffic, and a failure part way returns at once with the earlier packets already carried out.
std::uint8_t ProbePellow_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t count,
                                           std::uint8_t reg, const std::uint32_t* words)
{
    const std::uint32_t chunk = PellowHid_ChunkWords(desc->PacketSize);
    if (count == 0)
        return STATUS_OK;
    if (chunk == 0 || desc->PacketSize > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    if (!words)
        return STATUS_API_INVALID_PARAMETER;
    for (std::uint32_t done = 0; done < count;) {
        // With a chunk of 13, for example, 30 words go out as 13, 13 and 4. Each packet has its
        // own count at offset 3 and its data from offset 9.
        std::uint32_t n = count - done < chunk ? count - done : chunk;
        std::uint8_t* p = Request(desc, PELLOW_CMD_REPEAT_WRITE);
        p[2] = static_cast<std::uint8_t>(tap);
        Put32(p + 3, n);
        p[7] = reg;
        p[8] = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            Put32(p + 9 + 4 * i, words[done + i]);
        std::uint8_t st = ProbePellow_Transact(desc);
        if (st == STATUS_OK)
            st = AckThenStatus(desc);
        if (st != STATUS_OK)
            return st;
        done += n;
    }
    return STATUS_OK;
}

// Reads one register count times. A plain register fills words straight from the repeat packets;
// an AP register needs one extra read at each end, because each AP read returns the result of the
// one before it.
std::uint8_t ProbePellow_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t count,
                                          std::uint8_t reg, std::uint32_t* words)
{
    if (count == 0)
        return STATUS_API_INVALID_PARAMETER;
    const std::uint32_t chunk = PellowHid_ChunkWords(desc->PacketSize);
    if (chunk == 0 || desc->PacketSize > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    if (!words)
        return STATUS_API_INVALID_PARAMETER;
    // Bit 0 of reg marks an AP access and bit 1 a read, so only a value with both set, such as
    // 0x0F, takes the posted path.
    const bool ap_read = (reg & 0x03) == 0x03;
    std::uint8_t st = STATUS_OK;
    std::uint32_t remaining = count;
    if (ap_read) {
        // Posted AP reads: the first read only starts the pipeline.
        st = ProbePellow_CMReadDPAPRaw(desc, tap, reg, nullptr);
        if (st != STATUS_OK)
            return st;
        // The discarded read has already started one of the count accesses. For count = 5 the
        // packets carry 4 more reads, whose results are words 0 to 3; for count = 1 the loop is
        // skipped altogether.
        remaining -= 1;
    }
    std::uint32_t out = 0;
    while (remaining > 0) {
        std::uint32_t n = remaining < chunk ? remaining : chunk;
        std::uint8_t* p = Request(desc, PELLOW_CMD_REPEAT_READ);
        p[2] = static_cast<std::uint8_t>(tap);
        Put32(p + 3, n);
        p[7] = reg;
        p[8] = 0;
        st = ProbePellow_Transact(desc);
        if (st == STATUS_OK)
            st = AckThenStatus(desc);
        if (st != STATUS_OK)
            return st;
        for (std::uint32_t i = 0; i < n; ++i)
            words[out + i] = Get32(desc->RxPacket + 4 + 4 * i);
        out += n;
        remaining -= n;
    }
    if (ap_read) {
        // 0x0E is a read of the DP's RDBUFF, which hands over the last posted result without
        // starting another AP access. For count = 5 it fills words[4].
        st = ProbePellow_CMReadDPAPRaw(desc, tap, 0x0E, &words[out]);
        if (st != STATUS_OK)
            return st;
    }
    // JTAG does not report a failed access in its acknowledge the way SWD does, so CTRL/STAT
    // (0x06) is read and its sticky error bit 0x20 tested. The words are already stored by then,
    // and the bit is not cleared here.
    if (desc->WireProtocol == 1) {
        std::uint32_t ctrl = 0;
        st = ProbePellow_CMReadDPAP(desc, tap, 0x06, &ctrl);
        if (st == STATUS_OK && (ctrl & 0x20))
            return WIRE_ACK_FAULT;
    }
    return st;
}

// Drains the probe's current queue slot, packing as many entries into each packet as the request
// and its reply can hold. Read results go to words in queue order. Entries leave the queue as they
// are packed and are not put back if the packet fails.
std::uint8_t ProbePellow_CMStartTransfers(t_pellow_ProbeDescriptor* desc, std::uint32_t core, std::uint32_t* words,
                                          std::uint32_t capacity, std::uint32_t* count)
{
    std::uint32_t delivered = 0;
    if (count)
        *count = 0;
    XferQueueStore_t* store = XferQueue_ForProbe(desc->ProbeIndex);
    t_XferQueueSlot* slot = store ? XferQueue_CurrentSlot(store) : nullptr;
    if (!slot)
        return CORE_INVALIDINDEX;
    const std::uint32_t L = desc->PacketSize;
    if (PellowHid_ChunkWords(L) == 0 || L > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    // Without a result buffer a queue of writes still runs, while the first queued read stops with
    // STATUS_API_INVALID_BUFFER_SIZE.
    if (!words)
        capacity = 0;
    // For 64-byte packets this is 13. The loop goes on while reads <= 13, so a packet can hold 14
    // reads, and their reply takes 6 + 4 * 14 = 62 bytes, which still fits.
    const std::uint32_t read_limit = (L - 10) / 4;
    const std::uint8_t tap = static_cast<std::uint8_t>(SingleTap(desc) ? 0 : core);
    // On a single TAP the core number goes into the top byte of SELECT, so core 2 gives
    // 0x02000000. On a longer chain the TAP byte picks the core and AP 0 is selected.
    const std::uint32_t select_ap = SingleTap(desc) ? core : 0;
    // Failures below leave through this too, so *count also tells how many words from earlier
    // packets are valid.
    auto finish = [&](std::uint8_t status) {
        if (count)
            *count = delivered;
        return status;
    };

    while (slot->entries > 0) {
        std::uint8_t* p = Request(desc, PELLOW_CMD_TRANSFERS);
        p[2] = tap;
        std::uint32_t offset = 5, transfers = 0, reads = 0;
        bool full = false;  // the next read would pass the capacity
        do {
            // The entry is looked at before it is popped, so a read without room for its result
            // stays queued. With capacity 2 and three queued reads, two are delivered and the
            // third remains.
            const t_XferQueueEntry& next = slot->ring[slot->tail % slot->capacity];
            if ((next.reg & 0x02) && delivered + reads >= capacity) {
                full = true;
                break;
            }
            std::uint8_t reg = 0;
            std::uint32_t write = 0, value = 0;
            if (XferQueue_Pop(store, &reg, &write, &value) != XFERQUEUE_OK)
                return finish(STATUS_API_INVALID_BUFFER_SIZE);
            // The mask drops address bits 2 and 3, leaving 0 for a DP write, 1 for an AP write, 2
            // for a DP read and 3 for an AP read. So 0x0F becomes 3, while a value with any higher
            // bit set is refused.
            const std::uint8_t kind = reg & 0xF3;
            if (kind > 3) {
                std::fputs("ProbePellow_CMStartTransfers: Fatal error\n", stderr);
                return finish(STATUS_API_FATAL_ERROR);
            }
            // An AP access reaches whichever AP was selected last, so a DP SELECT write (0x08)
            // goes in front when that was for another core. Updating SelectedDAP while packing
            // keeps later entries from repeating it.
            if ((kind & 0x01) && desc->SelectedDAP != core) {
                p[offset] = 0x08;
                Put32(p + offset + 1, select_ap << 24);
                offset += 5;
                transfers += 1;
                desc->SelectedDAP = static_cast<std::uint16_t>(core);
            }
            p[offset++] = reg;
            if (kind & 0x02) {
                reads += 1;
            } else {
                Put32(p + offset, value);
                offset += 4;
                // A queued SELECT write does the inserted one's job, so the core counts as
                // selected and the next AP entry gets no extra write.
                if (reg == 0x08)
                    desc->SelectedDAP = static_cast<std::uint16_t>(core);
            }
            // An inserted SELECT is counted as well: one AP read behind it makes 2 transfers but
            // only 1 read, and moves offset from 5 to 11. The loop starts an entry only below L -
            // 10, because the largest step, SELECT plus a write, takes 10 bytes.
            transfers += 1;
        } while (offset < L - 10 && slot->entries > 0 && reads <= read_limit);

        // Nothing has been packed when the very first entry is a read beyond the capacity, so no
        // empty packet is sent.
        if (transfers > 0) {
            p[3] = static_cast<std::uint8_t>(transfers);
            p[4] = static_cast<std::uint8_t>(transfers >> 8);
            std::uint8_t st = ProbePellow_Transact(desc);
            if (st != STATUS_OK)
                return finish(st);
            if (desc->RxPacket[2] != 1)
                return finish(WIRE_ACK_FAULT);
            // The device's own status byte is returned as it is, not reduced to STATUS_FAIL.
            if (desc->RxPacket[1] != 0)
                return finish(desc->RxPacket[1]);
            std::uint32_t got = Get16(desc->RxPacket + 4);
            // The capacity was checked against reads while packing, so an exact match is also what
            // keeps the copy within words.
            if (got != reads || !Fits(desc, 6 + 4 * got))
                return finish(STATUS_API_FATAL_ERROR);
            for (std::uint32_t i = 0; i < got; ++i)
                words[delivered + i] = Get32(desc->RxPacket + 6 + 4 * i);
            delivered += got;
        }
        // Reported only after the packet built so far has been sent, so the reads that did fit are
        // delivered and counted.
        if (full)
            return finish(STATUS_API_INVALID_BUFFER_SIZE);
    }
    return finish(STATUS_OK);
}

// ---- probe -------------------------------------------------------------------------------

std::uint8_t ProbePellow_ProbeTime(t_pellow_ProbeDescriptor* desc, std::uint32_t* time)
{
    // The reply has no echo, so the time starts at offset 1 and Exchange cannot be used.
    Request(desc, PELLOW_CMD_TIME);
    std::uint8_t st = ProbePellow_Transact(desc);
    if (st == STATUS_OK && time)
        *time = Get32(desc->RxPacket + 1);
    return st;
}

std::uint8_t ProbePellow_ProbeVersion(t_pellow_ProbeDescriptor* desc, std::uint32_t* version, char* time_text,
                                      char* date_text, char* version_text, std::size_t version_size)
{
    Request(desc, PELLOW_CMD_VERSION);
    std::uint8_t st = ProbePellow_Transact(desc);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = desc->RxPacket;
    const std::uint32_t w = Get32(r + 2);
    // The reply has two layouts, told apart by these four bytes. The characters "1.02" read as
    // 0x32302E31 and mean text, while 0x00030000 has only bits 16-19 set and is a binary version.
    const bool text = (w & 0xFFF0FFFFu) != 0;
    // The text layout ends at 2 + 9 + 16 + 16 = 43 bytes and the binary one at 2 + 4 + 16 + 16 =
    // 38, so a probe with smaller reports is refused before any output is written.
    if (!Fits(desc, text ? 43 : 38))
        return STATUS_HWIF_TRANSFER_ERROR;
    if (text) {
        if (version)
            *version = 0;
        CopyText(version_text, version_size, r + 2, 9);
        // The size is fixed at 16, so the caller's time and date buffers must hold 16 bytes each,
        // or be null to skip that text.
        CopyText(time_text, 16, r + 11, 16);
        CopyText(date_text, 16, r + 27, 16);
    } else {
        if (version)
            *version = w;
        // A length of 0 copies nothing and just leaves an empty string, since the binary layout
        // has no version text.
        CopyText(version_text, version_size, r, 0);
        CopyText(time_text, 16, r + 6, 16);
        CopyText(date_text, 16, r + 22, 16);
    }
    return STATUS_OK;
}

std::uint8_t ProbePellow_ProbeReadDiagnostics(t_pellow_ProbeDescriptor* desc, std::uint8_t* out48)
{
    Request(desc, PELLOW_CMD_DIAGNOSTICS);
    std::uint8_t st = Exchange(desc, true, true);
    if (st != STATUS_OK)
        return st;
    // Checked even when out48 is null, so the result does not depend on whether the caller wants
    // the data.
    if (!Fits(desc, 2 + PellowHid_DiagnosticsSize))
        return STATUS_HWIF_TRANSFER_ERROR;
    if (out48)
        std::memcpy(out48, desc->RxPacket + 2, PellowHid_DiagnosticsSize);
    return STATUS_OK;
}

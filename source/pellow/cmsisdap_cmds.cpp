// CMSIS-DAP commands of the probe server's kind-4 driver. Each operation builds its command
// in TxPacket, exchanges one packet and decodes the answer in RxPacket; every length and
// count in an answer is checked against what arrived and against the caller's buffer.
#include "source/pellow/cmsisdap_cmds.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/pellow_registry.h"
#include "common/sleep.h"

namespace {

// One row per command: its ID, name and the length of its fixed answer (echo included).
struct DapCommandRow {
    std::uint8_t id;
    const char* name;
    std::uint8_t min_response;
};

constexpr DapCommandRow kDapCommands[] = {
    {DAP_CMD_INFO, "DAP_Info", 2},
    {DAP_CMD_CONNECT, "DAP_Connect", 2},
    {DAP_CMD_DISCONNECT, "DAP_Disconnect", 2},
    {DAP_CMD_TRANSFER_CONFIGURE, "DAP_TransferConfigure", 2},
    {DAP_CMD_TRANSFER, "DAP_Transfer", 3},
    {DAP_CMD_TRANSFER_BLOCK, "DAP_TransferBlock", 4},
    {DAP_CMD_WRITE_ABORT, "DAP_WriteABORT", 2},
    {DAP_CMD_RESET_TARGET, "DAP_ResetTarget", 1},
    {DAP_CMD_SWJ_PINS, "DAP_SWJ_Pins", 2},
    {DAP_CMD_SWJ_CLOCK, "DAP_SWJ_Clock", 2},
    {DAP_CMD_SWJ_SEQUENCE, "DAP_SWJ_Sequence", 2},
    {DAP_CMD_SWD_CONFIGURE, "DAP_SWD_Configure", 2},
    {DAP_CMD_JTAG_SEQUENCE, "DAP_JTAG_Sequence", 2},
    {DAP_CMD_JTAG_CONFIGURE, "DAP_JTAG_Configure", 2},
    {DAP_CMD_JTAG_IDCODE, "DAP_JTAG_IDCODE", 6},
    {DAP_CMD_SWO_TRANSPORT, "DAP_SWO_Transport", 2},
    {DAP_CMD_SWO_MODE, "DAP_SWO_Mode", 2},
    {DAP_CMD_SWO_BAUDRATE, "DAP_SWO_Baudrate", 5},
    {DAP_CMD_SWO_CONTROL, "DAP_SWO_Control", 2},
    {DAP_CMD_SWO_STATUS, "DAP_SWO_Status", 6},
    {DAP_CMD_SWO_DATA, "DAP_SWO_Data", 4},
    {DAP_CMD_VENDOR_BOOTCFG, "Vendor boot configuration", 4},
    {DAP_CMD_VENDOR_PROBE_RESET, "Vendor probe reset", 3},
};

std::uint32_t MinResponse(std::uint8_t id)
{
    for (const DapCommandRow& row : kDapCommands) {
        if (row.id == id)
            return row.min_response;
    }
    return 1;
}

std::uint32_t g_ClockTable[PELLOW_MAX_PROBES] = {
    CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz,
    CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz,
    CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz,
    CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz, CmsisDap_DefaultClockHz,
};

bool HasClockSlot(const t_pellow_ProbeDescriptor* desc)
{
    return desc->ProbeIndex >= 1 && desc->ProbeIndex <= PELLOW_MAX_PROBES;
}

inline std::uint8_t* Cmd(t_pellow_ProbeDescriptor* desc) { return desc->TxPacket + 1; }
inline const std::uint8_t* Rsp(const t_pellow_ProbeDescriptor* desc) { return desc->RxPacket; }

inline void Put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t Get16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t Get32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A command whose answer is echo and status: status non-zero gives STATUS_FAIL.
std::uint8_t StatusCommand(t_pellow_ProbeDescriptor* desc, std::uint32_t len)
{
    std::uint8_t st = CmsisDap_Exchange(desc, len);
    if (st != STATUS_OK)
        return st;
    return Rsp(desc)[1] == 0 ? STATUS_OK : STATUS_FAIL;
}

// Transfer response byte of DAP_Transfer / DAP_TransferBlock to a status.
std::uint8_t AckStatus(std::uint8_t response)
{
    if (response == 1)
        return STATUS_OK;
    return response == 2 ? WIRE_ACK_WAIT : WIRE_ACK_FAULT;
}

// DAP_Connect, SWJ_Clock and TransferConfigure: the first steps of both connects.
std::uint8_t ConnectCommon(t_pellow_ProbeDescriptor* desc, std::uint8_t port)
{
    std::uint32_t clock = HasClockSlot(desc) ? g_ClockTable[desc->ProbeIndex - 1] : 0;
    if (clock == 0)
        clock = CmsisDap_DefaultClockHz;
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_CONNECT;
    c[1] = port;
    std::uint8_t st = CmsisDap_Exchange(desc, 2);
    if (st != STATUS_OK)
        return st;
    if (Rsp(desc)[1] != port)
        return STATUS_FAIL;
    st = ProbeCMSISDAP_WireSetSpeed(desc, clock);
    if (st != STATUS_OK)
        return st;
    return ProbeCMSISDAP_WireSetIdleCycles(desc, 16);
}

// 256 clocks with SWDIO/TMS high.
std::uint8_t LineReset(t_pellow_ProbeDescriptor* desc)
{
    std::uint8_t ones[32];
    std::memset(ones, 0xFF, sizeof ones);
    return ProbeCMSISDAP_SWJSequence(desc, 256, ones);
}

}  // namespace

std::uint32_t CmsisDap_ClockTableGet(std::uint32_t probe_index)
{
    if (probe_index < 1 || probe_index > PELLOW_MAX_PROBES)
        return 0;
    return g_ClockTable[probe_index - 1];
}

std::uint8_t CmsisDap_Exchange(t_pellow_ProbeDescriptor* desc, std::uint32_t cmd_len, std::uint32_t* received)
{
    if (received)
        *received = 0;
    if (desc->PacketSize == 0 || desc->PacketSize > PELLOW_PACKET_MAX || cmd_len > desc->PacketSize)
        return STATUS_API_FATAL_ERROR;  // never send a command cut short
    std::uint32_t got = 0;
    const std::uint8_t id = desc->TxPacket[1];
    std::uint8_t st = CmsisDap_Transaction(desc, &got);
    if (st == STATUS_OK && (desc->RxPacket[0] != id || got < MinResponse(id)))
        st = STATUS_HWIF_TRANSFER_ERROR;
    if (st != STATUS_OK) {
        // Lost, late, short or foreign reply: bring the link back in step before anyone
        // sends the next command, or close the probe when it will not come back.
        std::uint8_t rs = CmsisDap_Resync(desc);
        return rs != STATUS_OK ? rs : st;
    }
    if (received)
        *received = got;
    return STATUS_OK;
}

std::uint8_t CmsisDap_AskPacketCount(t_pellow_ProbeDescriptor* desc)
{
    if (desc->PacketSize < 2 || desc->PacketSize > PELLOW_PACKET_MAX)
        return 1;
    std::memset(desc->TxPacket, 0, desc->PacketSize + 1);
    desc->TxPacket[1] = DAP_CMD_INFO;
    desc->TxPacket[2] = 0xFE;
    std::uint32_t got = 0;
    if (CmsisDap_Transaction(desc, &got) != STATUS_OK || got < 3 || desc->RxPacket[0] != DAP_CMD_INFO ||
        desc->RxPacket[1] != 1 || desc->RxPacket[2] == 0)
        return 1;
    return desc->RxPacket[2];
}

namespace {

// Runs n commands with up to the probe's packet count of them in flight:
// build(i) writes command i into TxPacket from byte 1 and returns its length; take(i, got)
// judges reply i in RxPacket once its echo and fixed length were checked, and returns 0 or
// the status that ends the run. Replies come in the order of their commands. The first
// failure ends the run with its status and no later reply is taken; replies the probe
// still owes are read and dropped, and a reply lost, late, short or foreign resynchronises
// the link, so the next command meets an empty pipe either way. A reply the probe never
// sends lets the next one be read in its place, but the run is then one reply short: its
// last read times out, so such a run never ends in success.
template <typename Build, typename Take>
std::uint8_t Pipelined(t_pellow_ProbeDescriptor* desc, std::uint32_t n, Build&& build, Take&& take)
{
    const std::uint32_t window = desc->PacketCount > 1 ? desc->PacketCount : 1;
    if (window == 1 || n <= 1) {
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t got = 0;
            std::uint8_t st = CmsisDap_Exchange(desc, build(i), &got);
            if (st == STATUS_OK)
                st = take(i, got);
            if (st != STATUS_OK)
                return st;
        }
        return STATUS_OK;
    }
    if (desc->PacketSize == 0 || desc->PacketSize > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    const t_CmsisDapTransport* ops = CmsisDap_OpsOf(desc);
    std::uint32_t sent = 0, done = 0;
    std::uint8_t result = STATUS_OK;
    bool out_of_step = false;
    std::uint32_t owed = 0;  // replies still to come when the link fell out of step
    // Command IDs of the commands in flight (the window is at most 255), by index modulo 256.
    std::uint8_t ids[256] = {};
    while (done < n && result == STATUS_OK) {
        while (sent < n && sent - done < window) {
            const std::uint32_t len = build(sent);
            if (len > desc->PacketSize) {
                result = STATUS_API_FATAL_ERROR;  // never send a command cut short
                break;
            }
            ids[sent % 256] = desc->TxPacket[1];
            if (ops->write(desc) != STATUS_OK) {
                result = STATUS_HWIF_TRANSFER_ERROR;
                out_of_step = true;
                owed = sent - done;
                break;
            }
            ++sent;
        }
        if (result != STATUS_OK || done == sent)
            break;
        std::uint32_t got = 0;
        std::uint8_t st = ops->read(desc, &got);
        const std::uint8_t id = ids[done % 256];
        if (st != STATUS_OK) {
            // Late or lost: this reply is still owed, with those of the commands behind it.
            result = st;
            out_of_step = true;
            owed = sent - done;
            break;
        }
        if (got > desc->PacketSize || desc->RxPacket[0] != id || got < MinResponse(id)) {
            result = STATUS_HWIF_TRANSFER_ERROR;
            out_of_step = true;
            owed = sent - done - 1;
            break;
        }
        result = take(done++, got);
    }
    // Replies owed for commands sent after the one that failed: the probe ran them, their
    // answers only need to leave the pipe.
    while (!out_of_step && done < sent) {
        std::uint32_t got = 0;
        const std::uint8_t st = ops->read(desc, &got);
        if (st != STATUS_OK || got > desc->PacketSize || desc->RxPacket[0] != ids[done % 256]) {
            out_of_step = true;
            owed = sent - done - (st == STATUS_OK ? 1 : 0);
        }
        ++done;
    }
    if (out_of_step) {
        const std::uint8_t rs = CmsisDap_Resync(desc, owed);
        if (rs != STATUS_OK)
            return rs;
    }
    return result;
}

}  // namespace

// ---- connects and wire -------------------------------------------------------------------

std::uint8_t ProbeCMSISDAP_WireSWDConnect(t_pellow_ProbeDescriptor* desc, std::int32_t, std::int32_t, std::int32_t,
                                          std::uint32_t* idcode)
{
    CmsisDap_ForgetSelects(desc);
    std::uint8_t st = ConnectCommon(desc, 1);
    if (st != STATUS_OK)
        return st;
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_SWD_CONFIGURE;
    c[1] = 0;
    st = StatusCommand(desc, 2);
    if (st != STATUS_OK)
        return st;
    static const std::uint8_t kJtagToSwd[2] = {0x9E, 0xE7};
    static const std::uint8_t kIdle[1] = {0x00};
    st = LineReset(desc);
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_SWJSequence(desc, 16, kJtagToSwd);
    if (st == STATUS_OK)
        st = LineReset(desc);
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_SWJSequence(desc, 8, kIdle);
    desc->WireProtocol = 2;
    if (st != STATUS_OK) {
        desc->WireConnected = 0;
        return st;
    }
    std::uint32_t id = 0;
    st = ProbeCMSISDAP_CMReadDPAP(desc, 0, 0x02, &id);
    if (st != STATUS_OK)
        id = 0;
    if (idcode)
        *idcode = id;
    desc->WireConnected = id != 0 ? 1 : 0;
    return st;
}

std::uint8_t ProbeCMSISDAP_WireJTAGConnect(t_pellow_ProbeDescriptor* desc, std::int32_t)
{
    CmsisDap_ForgetSelects(desc);
    std::uint8_t st = ConnectCommon(desc, 2);
    if (st != STATUS_OK)
        return st;
    static const std::uint8_t kSwdToJtag[2] = {0x3C, 0xE7};
    st = LineReset(desc);
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_SWJSequence(desc, 16, kSwdToJtag);
    if (st == STATUS_OK)
        st = LineReset(desc);
    if (st != STATUS_OK)
        return st;
    desc->WireProtocol = 1;
    desc->WireConnected = 1;
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_WireDisconnect(t_pellow_ProbeDescriptor* desc)
{
    Cmd(desc)[0] = DAP_CMD_DISCONNECT;
    std::uint8_t st = StatusCommand(desc, 1);
    if (st == STATUS_OK) {
        desc->WireProtocol = 0;
        desc->WireConnected = 0;
    }
    return st;
}

std::uint8_t ProbeCMSISDAP_WireSetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t hz)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_SWJ_CLOCK;
    Put32(c + 1, hz);
    std::uint8_t st = StatusCommand(desc, 5);
    if (st == STATUS_OK && HasClockSlot(desc))
        g_ClockTable[desc->ProbeIndex - 1] = hz;
    return st;
}

std::uint8_t ProbeCMSISDAP_WireGetSpeed(t_pellow_ProbeDescriptor* desc, std::uint32_t* hz)
{
    if (hz)
        *hz = (HasClockSlot(desc) && desc->IsOpen) ? g_ClockTable[desc->ProbeIndex - 1] : 0;
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_WireSetIdleCycles(t_pellow_ProbeDescriptor* desc, std::uint32_t cycles)
{
    if (cycles > 0xFF)
        return STATUS_API_INVALID_PARAMETER;  // the command carries one byte
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_TRANSFER_CONFIGURE;
    c[1] = static_cast<std::uint8_t>(cycles);
    Put16(c + 2, 100);  // WAIT retries
    Put16(c + 4, 0);    // match retries
    return StatusCommand(desc, 6);
}

std::uint8_t ProbeCMSISDAP_SWJPins(t_pellow_ProbeDescriptor* desc, std::uint8_t output, std::uint8_t select,
                                   std::uint8_t* input)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_SWJ_PINS;
    c[1] = output;
    c[2] = select;
    Put32(c + 3, 5000);  // microseconds to wait for the selected pins
    std::uint8_t st = CmsisDap_Exchange(desc, 7);
    if (st == STATUS_OK && input)
        *input = Rsp(desc)[1];
    return st;
}

std::uint8_t ProbeCMSISDAP_SWJSequence(t_pellow_ProbeDescriptor* desc, std::uint32_t count, const std::uint8_t* bits)
{
    if (count == 0 || count > 256 || !bits)
        return STATUS_API_INVALID_PARAMETER;
    std::uint32_t nbytes = (count + 7) / 8;
    if (2 + nbytes > desc->PacketSize)
        return STATUS_API_FATAL_ERROR;
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_SWJ_SEQUENCE;
    c[1] = static_cast<std::uint8_t>(count == 256 ? 0 : count);
    std::memcpy(c + 2, bits, nbytes);
    return StatusCommand(desc, 2 + nbytes);
}

std::uint8_t ProbeCMSISDAP_WireHoldReset(t_pellow_ProbeDescriptor* desc, std::uint8_t level, std::uint8_t* line)
{
    level = level ? 1 : 0;
    std::uint8_t pins = 0;
    std::uint8_t st = ProbeCMSISDAP_SWJPins(desc, 0, 0, &pins);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t others = pins & 0x7F;
    for (int attempt = 0; attempt < 2; ++attempt) {
        st = ProbeCMSISDAP_SWJPins(desc, static_cast<std::uint8_t>(others | (level << 7)), 0x80, &pins);
        if (st != STATUS_OK)
            return st;
        if (((pins >> 7) & 1) == level)
            break;
    }
    const std::uint8_t read_back = (pins >> 7) & 1;
    if (desc->HasBOOTCTRL) {
        std::uint8_t data = 0;
        if (ProbeCMSISDAP_WireBootConfigGet(desc, &data) == STATUS_OK)
            ProbeCMSISDAP_WireBootConfigApply(desc, read_back == 0 ? 1 : 0, &data);
    }
    if (line)
        *line = read_back;
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_WireTimedReset(t_pellow_ProbeDescriptor* desc, std::uint32_t ms, std::uint8_t* line)
{
    std::uint8_t asserted = ProbeCMSISDAP_WireHoldReset(desc, 0, line);
    std::uint32_t wait = CmsisDap_ResetWaitMs(ms);
    if (wait == 0)
        sched_yield();
    else
        sleep_ms(wait);
    std::uint8_t released = ProbeCMSISDAP_WireHoldReset(desc, 1, line);
    return asserted != STATUS_OK ? asserted : released;
}

std::uint8_t ProbeCMSISDAP_WireIspReset(t_pellow_ProbeDescriptor* desc)
{
    Cmd(desc)[0] = DAP_CMD_RESET_TARGET;
    return CmsisDap_Exchange(desc, 1);
}

// ---- DP/AP transfers --------------------------------------------------------------------

namespace {

// One DAP_Transfer of a single DP or AP register: a read into *read_value when it is
// given, else a write of value.
std::uint8_t TransferOne(t_pellow_ProbeDescriptor* desc, std::uint8_t dap, std::uint8_t reg, std::uint32_t value,
                         std::uint32_t* read_value)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_TRANSFER;
    c[1] = dap;
    c[2] = 1;
    c[3] = reg;
    if (!read_value)
        Put32(c + 4, value);
    std::uint32_t got = 0;
    std::uint8_t st = CmsisDap_Exchange(desc, read_value ? 4 : 8, &got);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    if (r[2] != 1)
        return AckStatus(r[2]);
    if (r[1] != 1)
        return STATUS_FAIL;
    if (read_value) {
        if (got < 7)
            return STATUS_HWIF_TRANSFER_ERROR;
        *read_value = Get32(r + 3);
    }
    return STATUS_OK;
}

}  // namespace

std::uint8_t ProbeCMSISDAP_CMReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint8_t reg,
                                      std::uint32_t* value, std::uint8_t)
{
    if (dap > 0xFF)
        return STATUS_API_INVALID_PARAMETER;
    std::uint32_t got = 0;
    std::uint8_t st = TransferOne(desc, static_cast<std::uint8_t>(dap), reg, 0, &got);
    if (st == STATUS_OK && value)
        *value = got;
    return st;
}

std::uint8_t ProbeCMSISDAP_CMWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint8_t reg,
                                       std::uint32_t value)
{
    if (dap > 0xFF)
        return STATUS_API_INVALID_PARAMETER;
    std::uint8_t st = TransferOne(desc, static_cast<std::uint8_t>(dap), reg, value, nullptr);
    if (st == STATUS_OK && reg == 0x08)
        CmsisDap_RememberSelect(desc, dap, value);
    return st;
}

namespace {

// Writes a DAP_TransferBlock of n words into TxPacket (words from write_words when given)
// and returns its length.
std::uint32_t BuildBlock(t_pellow_ProbeDescriptor* desc, std::uint8_t dap, std::uint32_t n, std::uint8_t reg,
                         const std::uint32_t* write_words)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_TRANSFER_BLOCK;
    c[1] = dap;
    Put16(c + 2, n);
    c[4] = reg;
    std::uint32_t len = 5;
    if (write_words) {
        for (std::uint32_t i = 0; i < n; ++i)
            Put32(c + 5 + 4 * i, write_words[i]);
        len += 4 * n;
    }
    return len;
}

// Judges the DAP_TransferBlock reply in RxPacket for n words (got bytes arrived) and copies
// the words read into read_words when given.
std::uint8_t TakeBlock(const t_pellow_ProbeDescriptor* desc, std::uint32_t n, std::uint32_t got,
                       std::uint32_t* read_words)
{
    const std::uint8_t* r = Rsp(desc);
    if (r[3] != 1)
        return AckStatus(r[3]);
    if (Get16(r + 1) != n)
        return STATUS_FAIL;
    if (read_words) {
        if (got < 4 + 4 * n)
            return STATUS_HWIF_TRANSFER_ERROR;
        for (std::uint32_t i = 0; i < n; ++i)
            read_words[i] = Get32(r + 4 + 4 * i);
    }
    return STATUS_OK;
}

// count words in DAP_TransferBlock commands of `per` words each (the last one shorter),
// pipelined; words are read into or written from `words`.
std::uint8_t TransferBlocks(t_pellow_ProbeDescriptor* desc, std::uint8_t dap, std::uint32_t count, std::uint32_t per,
                            std::uint8_t reg, std::uint32_t* read_words, const std::uint32_t* write_words)
{
    const std::uint32_t chunks = (count + per - 1) / per;
    auto size = [&](std::uint32_t i) { return std::min(per, count - i * per); };
    return Pipelined(
        desc, chunks,
        [&](std::uint32_t i) { return BuildBlock(desc, dap, size(i), reg, write_words ? write_words + i * per : nullptr); },
        [&](std::uint32_t i, std::uint32_t got) {
            return TakeBlock(desc, size(i), got, read_words ? read_words + i * per : nullptr);
        });
}

// Words one DAP_TransferBlock carries in a packet of P bytes: a write's command holds 5
// header bytes before its words, a read's response 4 (the command then is 5 bytes alone).
std::uint32_t BlockWords(const t_pellow_ProbeDescriptor* desc, bool read)
{
    const std::uint32_t header = read ? 4 : 5;
    return desc->PacketSize >= header ? (desc->PacketSize - header) / 4 : 0;
}

// One command of a MEM-AP block run: `words` data words from word `first` on. A block
// command moves DRW alone; a transfer command also carries the register writes that must
// precede words of it (the run's SELECT/CSW/TAR before its first word, TAR again before a
// word that starts a TAR page).
struct MemCommand {
    std::uint32_t first;
    std::uint32_t words;
    bool transfer;
};

struct MemRun {
    std::uint8_t dap;
    std::uint32_t select, csw, address, page;
    bool setup;  // SELECT, CSW and TAR go before word 0
};

// True when word i of the run needs TAR written before it.
bool TarBefore(const MemRun& run, std::uint32_t i)
{
    return i == 0 || (run.address + 4u * i) % run.page == 0;
}

// Words from word i to the next TAR page boundary after it.
std::uint32_t ToBoundary(const MemRun& run, std::uint32_t i)
{
    const std::uint32_t at = run.address + 4u * i;
    return (run.page - at % run.page) / 4;
}

// Splits `count` words into commands. A stretch that needs no register write goes as a
// DAP_TransferBlock; a TAR page boundary (and the run's start) goes inside a DAP_Transfer
// together with the words around it, so a restart costs no packet of its own.
std::vector<MemCommand> PlanMemRun(const t_pellow_ProbeDescriptor* desc, const MemRun& run, std::uint32_t count,
                                   bool read)
{
    const std::uint32_t P = desc->PacketSize;
    const std::uint32_t block_cap = BlockWords(desc, read);
    std::vector<MemCommand> plan;
    std::uint32_t i = 0;
    while (i < count) {
        const std::uint32_t left = count - i;
        const std::uint32_t reach = std::min(ToBoundary(run, i), left);
        const bool tar_here = TarBefore(run, i);
        // A block when nothing is to be written first and the words up to the boundary fill
        // a whole block command, or end the run.
        if (!tar_here && (reach >= block_cap || reach == left)) {
            const std::uint32_t n = std::min(block_cap, reach);
            plan.push_back({i, n, false});
            i += n;
            continue;
        }
        // A transfer command: register writes cost 5 bytes, a written word 5, a read word 1
        // in the command and 4 in the answer; at most 255 transfers.
        std::uint32_t cmd = 3, rsp = 3, ops = 0, n = 0;
        auto fits = [&](std::uint32_t c, std::uint32_t r) { return cmd + c <= P && rsp + r <= P && ops + 1 <= 255; };
        bool full = false;
        while (i + n < count && !full) {
            const std::uint32_t j = i + n;
            if (TarBefore(run, j)) {
                const std::uint32_t regs = (j == 0 && run.setup) ? 3 : 1;
                // The writes and at least one word after them must fit.
                if (cmd + 5 * regs + (read ? 1 : 5) > P || rsp + (read ? 4 : 0) > P || ops + regs + 1 > 255)
                    break;
                cmd += 5 * regs;
                ops += regs;
            }
            if (!fits(read ? 1 : 5, read ? 4 : 0)) {
                full = true;
                break;
            }
            cmd += read ? 1 : 5;
            rsp += read ? 4 : 0;
            ++ops;
            ++n;
        }
        if (n == 0)
            return {};  // a packet too small for a single word after its register writes
        plan.push_back({i, n, true});
        i += n;
    }
    return plan;
}

// Writes command c of the run into TxPacket and returns its length.
std::uint32_t BuildMemCommand(t_pellow_ProbeDescriptor* desc, const MemRun& run, const MemCommand& c,
                              const std::uint32_t* write_words)
{
    const std::uint8_t drw = write_words ? 0x0D : 0x0F;
    if (!c.transfer)
        return BuildBlock(desc, run.dap, c.words, drw, write_words ? write_words + c.first : nullptr);
    std::uint8_t* p = Cmd(desc);
    p[0] = DAP_CMD_TRANSFER;
    p[1] = run.dap;
    std::uint32_t len = 3, ops = 0;
    auto put = [&](std::uint8_t reg, std::uint32_t value, bool with_value) {
        p[len++] = reg;
        if (with_value) {
            Put32(p + len, value);
            len += 4;
        }
        ++ops;
    };
    for (std::uint32_t k = 0; k < c.words; ++k) {
        const std::uint32_t j = c.first + k;
        if (TarBefore(run, j)) {
            if (j == 0 && run.setup) {
                put(0x08, run.select, true);  // DP SELECT
                put(0x01, run.csw, true);     // AP CSW
            }
            put(0x05, run.address + 4u * j, true);  // AP TAR
        }
        put(drw, write_words ? write_words[j] : 0, write_words != nullptr);
    }
    p[2] = static_cast<std::uint8_t>(ops);
    return len;
}

// Judges the answer to command c of the run and takes the words it read.
std::uint8_t TakeMemCommand(const t_pellow_ProbeDescriptor* desc, const MemRun& run, const MemCommand& c,
                            std::uint32_t got, std::uint32_t* read_words)
{
    if (!c.transfer)
        return TakeBlock(desc, c.words, got, read_words ? read_words + c.first : nullptr);
    std::uint32_t ops = c.words;
    for (std::uint32_t k = 0; k < c.words; ++k) {
        const std::uint32_t j = c.first + k;
        if (TarBefore(run, j))
            ops += (j == 0 && run.setup) ? 3 : 1;
    }
    const std::uint8_t* r = Rsp(desc);
    if (r[2] != 1)
        return AckStatus(r[2]);
    if (r[1] != ops)
        return STATUS_FAIL;
    if (read_words) {
        if (got < 3 + 4 * c.words)
            return STATUS_HWIF_TRANSFER_ERROR;
        for (std::uint32_t k = 0; k < c.words; ++k)
            read_words[c.first + k] = Get32(r + 3 + 4 * k);
    }
    return STATUS_OK;
}

}  // namespace

std::uint8_t ProbeCMSISDAP_CMMemBlock(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t select,
                                      std::uint32_t csw, std::uint32_t address, std::uint32_t page,
                                      std::uint32_t count, std::uint32_t* read_words,
                                      const std::uint32_t* write_words, std::uint32_t* done)
{
    if (done)
        *done = 0;
    if (count == 0)
        return STATUS_OK;
    if (dap > 0xFF || (address & 3u) != 0 || page < 4 || (page & 3u) != 0 || (!read_words == !write_words))
        return STATUS_API_INVALID_PARAMETER;
    if (desc->PacketSize == 0 || desc->PacketSize > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    const MemRun run{static_cast<std::uint8_t>(dap), select, csw, address, page, true};
    const std::vector<MemCommand> plan = PlanMemRun(desc, run, count, read_words != nullptr);
    if (plan.empty())
        return STATUS_API_FATAL_ERROR;
    std::uint32_t confirmed = 0;
    const std::uint8_t st = Pipelined(
        desc, static_cast<std::uint32_t>(plan.size()),
        [&](std::uint32_t i) { return BuildMemCommand(desc, run, plan[i], write_words); },
        [&](std::uint32_t i, std::uint32_t got) {
            const std::uint8_t s = TakeMemCommand(desc, run, plan[i], got, read_words);
            if (s == STATUS_OK) {
                if (i == 0)
                    CmsisDap_RememberSelect(desc, dap, select);
                confirmed += plan[i].words;
            }
            return s;
        });
    // A failed run confirms nothing: a reply the probe never sent lets the later ones be
    // taken in their places until the run comes up short, so no word of it is trusted.
    if (done)
        *done = st == STATUS_OK ? confirmed : 0;
    return st;
}

std::uint8_t ProbeCMSISDAP_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t count,
                                            std::uint8_t reg, std::uint32_t* words)
{
    if (count == 0 || !words || dap > 0xFF)
        return STATUS_API_INVALID_PARAMETER;
    const std::uint32_t per = BlockWords(desc, true);
    if (per == 0)
        return STATUS_API_FATAL_ERROR;
    return TransferBlocks(desc, static_cast<std::uint8_t>(dap), count, per, reg, words, nullptr);
}

std::uint8_t ProbeCMSISDAP_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t count,
                                             std::uint8_t reg, const std::uint32_t* words)
{
    if (count == 0)
        return STATUS_OK;
    if (!words || dap > 0xFF)
        return STATUS_API_INVALID_PARAMETER;
    const std::uint32_t per = BlockWords(desc, false);
    if (per == 0)
        return STATUS_API_FATAL_ERROR;
    const std::uint8_t wreg = reg & 0x0D;
    const std::uint8_t st = TransferBlocks(desc, static_cast<std::uint8_t>(dap), count, per, wreg, nullptr, words);
    if (st != STATUS_OK)
        return st;
    if (wreg == 0x08)
        CmsisDap_RememberSelect(desc, dap, words[count - 1]);
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_WriteAbort(t_pellow_ProbeDescriptor* desc, std::uint32_t dap)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_WRITE_ABORT;
    c[1] = static_cast<std::uint8_t>(dap);
    Put32(c + 2, 0x1F);
    return StatusCommand(desc, 6);
}

std::uint8_t ProbeCMSISDAP_CMClearErrors(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t* before,
                                         std::uint32_t* after)
{
    ProbeCMSISDAP_WriteAbort(desc, dap);
    std::uint32_t idcode = 0;
    ProbeCMSISDAP_CMReadDPAP(desc, 0, 0x02, &idcode);
    std::uint32_t b = 0, a = 0;
    std::uint8_t st = ProbeCMSISDAP_CMReadDPAP(desc, dap, 0x06, &b);
    if (before)
        *before = b;
    if (st != STATUS_OK)
        return st;
    if (b & 0xB2) {
        ProbeCMSISDAP_CMWriteDPAP(desc, dap, 0x04, b | 0xB2);
        st = ProbeCMSISDAP_CMReadDPAP(desc, dap, 0x06, &a);
    } else {
        a = b;
    }
    if (after)
        *after = a;
    return st;
}

std::uint8_t ProbeCMSISDAP_JTAGIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t index, std::uint32_t* idcode)
{
    if (idcode)
        *idcode = 0;
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_JTAG_IDCODE;
    c[1] = static_cast<std::uint8_t>(index);
    std::uint8_t st = CmsisDap_Exchange(desc, 2);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    if (r[1] != 0)
        return STATUS_HWIF_TRANSFER_ERROR;
    if (idcode)
        *idcode = Get32(r + 2);
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_TAPReadIDCode(t_pellow_ProbeDescriptor* desc, std::uint32_t tap, std::uint32_t* idcode)
{
    if (desc->WireProtocol == 1)
        return ProbeCMSISDAP_JTAGIDCode(desc, tap, idcode);
    return ProbeCMSISDAP_CMReadDPAP(desc, tap, 0x02, idcode);
}

// ---- vendor commands -------------------------------------------------------------------

namespace {

// Vendor 0x80 sub-command: answer 0x80, status, valid, data.
std::uint8_t BootConfig(t_pellow_ProbeDescriptor* desc, std::uint8_t sub, std::uint8_t arg, std::uint8_t* data)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_VENDOR_BOOTCFG;
    c[1] = sub;
    c[2] = arg;
    std::uint8_t st = CmsisDap_Exchange(desc, 3);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    if (r[1] != 0 || r[2] == 0)
        return STATUS_FAIL;
    if (data)
        *data = r[3];
    return STATUS_OK;
}

}  // namespace

std::uint8_t ProbeCMSISDAP_WireBootConfigGet(t_pellow_ProbeDescriptor* desc, std::uint8_t* data)
{
    return BootConfig(desc, 0, 0, data);
}

std::uint8_t ProbeCMSISDAP_WireBootConfigSet(t_pellow_ProbeDescriptor* desc, std::uint8_t data)
{
    return BootConfig(desc, 1, data, nullptr);
}

std::uint8_t ProbeCMSISDAP_WireBootConfigRead(t_pellow_ProbeDescriptor* desc, std::uint8_t* pins)
{
    return BootConfig(desc, 2, 0, pins);
}

std::uint8_t ProbeCMSISDAP_WireBootConfigApply(t_pellow_ProbeDescriptor* desc, std::uint8_t on, std::uint8_t* data)
{
    sleep_ms(2);
    std::uint8_t st = BootConfig(desc, on ? 3 : 4, 0, data);
    sleep_ms(2);
    return st;
}

std::uint8_t ProbeCMSISDAP_ProbeReset(t_pellow_ProbeDescriptor* desc, std::uint8_t type)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_VENDOR_PROBE_RESET;
    c[1] = type;
    std::uint8_t st = CmsisDap_Exchange(desc, 2);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    if (r[1] != 0 || r[2] == 0 || r[2] >= 0x80)
        return STATUS_FAIL;
    return STATUS_OK;
}

// ---- probe information -------------------------------------------------------------------

std::uint8_t ProbeCMSISDAP_ProbeInfo(t_pellow_ProbeDescriptor* desc, std::uint8_t id, std::uint8_t* out,
                                     std::uint32_t* length)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_INFO;
    c[1] = id;
    std::uint32_t got = 0;
    std::uint8_t st = CmsisDap_Exchange(desc, 2, &got);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    std::uint32_t n = 0;
    if (id == 0xF2) {
        if (length)
            *length = 6;
        if (r[1] != 4)
            return STATUS_OK;
        n = 6;
    } else if ((id >= 1 && id <= 9) || id == 0xF0 || id == 0xF1 || id >= 0xFB) {
        n = r[1] + 2u;
    } else {
        return STATUS_OK;
    }
    n = std::min({n, got, CmsisDap_InfoBufferSize});
    if (out)
        std::memcpy(out, r, n);
    if (length)
        *length = n;
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_ProbeVersion(t_pellow_ProbeDescriptor* desc, std::uint32_t* version, char* time_text,
                                        char* date_text, char* version_text, std::size_t version_size)
{
    if (version)
        *version = 0;
    if (time_text)
        time_text[0] = '\0';
    if (date_text)
        date_text[0] = '\0';
    if (version_text && version_size)
        version_text[0] = '\0';
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_INFO;
    c[1] = 0x04;  // protocol version
    std::uint32_t got = 0;
    if (CmsisDap_Exchange(desc, 2, &got) != STATUS_OK)
        return STATUS_HWIF_TRANSFER_ERROR;
    const std::uint8_t* r = Rsp(desc);
    if (r[1] != 0 && version_text && version_size) {
        std::size_t n = std::min<std::size_t>({r[1], got - 2, CmsisDap_VersionTextSize - 1, version_size - 1});
        std::memcpy(version_text, r + 2, n);
        version_text[n] = '\0';
    }
    c[0] = DAP_CMD_INFO;
    c[1] = 0x02;  // product name: asked for, not used
    if (CmsisDap_Exchange(desc, 2) != STATUS_OK)
        return STATUS_HWIF_TRANSFER_ERROR;
    return STATUS_OK;
}

// ---- SWO ---------------------------------------------------------------------------------

namespace {

std::uint8_t OneByteStatusCommand(t_pellow_ProbeDescriptor* desc, std::uint8_t id, std::uint8_t value)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = id;
    c[1] = value;
    return StatusCommand(desc, 2);
}

std::uint8_t TraceStatus(std::uint8_t status)
{
    if (!(status & 0x01))
        return TRACE_INACTIVE;
    if (status & 0x40)
        return TRACE_STREAM_ERROR;
    if (status & 0x80)
        return TRACE_BUFFER_OVERRUN;
    return STATUS_OK;
}

}  // namespace

std::uint8_t ProbeCMSISDAP_SWV_Transport(t_pellow_ProbeDescriptor* desc, std::uint8_t transport)
{
    return OneByteStatusCommand(desc, DAP_CMD_SWO_TRANSPORT, transport);
}

std::uint8_t ProbeCMSISDAP_SWV_Mode(t_pellow_ProbeDescriptor* desc, std::uint8_t mode)
{
    return OneByteStatusCommand(desc, DAP_CMD_SWO_MODE, mode);
}

std::uint8_t ProbeCMSISDAP_SWV_Control(t_pellow_ProbeDescriptor* desc, std::uint8_t control)
{
    return OneByteStatusCommand(desc, DAP_CMD_SWO_CONTROL, control);
}

std::uint8_t ProbeCMSISDAP_SWV_Baudrate(t_pellow_ProbeDescriptor* desc, std::uint32_t* baud)
{
    std::uint8_t* c = Cmd(desc);
    c[0] = DAP_CMD_SWO_BAUDRATE;
    Put32(c + 1, baud ? *baud : 0);
    std::uint8_t st = CmsisDap_Exchange(desc, 5);
    if (st == STATUS_OK && baud)
        *baud = Get32(Rsp(desc) + 1);
    return st;
}

std::uint8_t ProbeCMSISDAP_SWV_Status(t_pellow_ProbeDescriptor* desc, std::uint8_t* trace_status,
                                      std::uint32_t* count)
{
    Cmd(desc)[0] = DAP_CMD_SWO_STATUS;
    std::uint8_t st = CmsisDap_Exchange(desc, 1);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = Rsp(desc);
    if (trace_status)
        *trace_status = r[1];
    st = TraceStatus(r[1]);
    if (st == STATUS_OK && count)
        *count = Get32(r + 2);
    return st;
}

std::uint8_t ProbeCMSISDAP_SWV_Data(t_pellow_ProbeDescriptor* desc, std::uint8_t* trace_status,
                                    std::uint16_t* length, std::uint8_t* out)
{
    const std::uint32_t wanted = (length && out) ? *length : 0;
    const std::uint32_t per = desc->PacketSize > 4 ? desc->PacketSize - 4 : 0;
    std::uint32_t delivered = 0;
    std::uint8_t result = STATUS_OK;
    while (delivered < wanted && per != 0) {
        std::uint32_t n = std::min(wanted - delivered, per);
        std::uint8_t* c = Cmd(desc);
        c[0] = DAP_CMD_SWO_DATA;
        Put16(c + 1, n);
        std::uint32_t got = 0;
        if (CmsisDap_Exchange(desc, 3, &got) != STATUS_OK) {
            result = STATUS_HWIF_TRANSFER_ERROR;
            break;
        }
        const std::uint8_t* r = Rsp(desc);
        if (trace_status)
            *trace_status = r[1];
        out[1] = r[1];
        result = TraceStatus(r[1]);
        std::uint32_t cnt = Get16(r + 2);
        if (cnt > n || 4 + cnt > got) {
            result = STATUS_HWIF_TRANSFER_ERROR;  // more than asked, or more than arrived
            break;
        }
        if (cnt != 0) {
            if (delivered == 0) {
                std::memcpy(out, r, 4);
            } else {
                Put16(out + 2, Get16(out + 2) + cnt);
            }
            std::memcpy(out + 4 + delivered, r + 4, cnt);
            delivered += cnt;
        }
        if (cnt == 0 || result != STATUS_OK)
            break;
    }
    if (length)
        *length = static_cast<std::uint16_t>(delivered);
    return result;
}

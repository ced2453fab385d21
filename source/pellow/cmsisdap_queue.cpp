// Queued DP/AP transfers and JTAG chain handling of the CMSIS-DAP driver. Batches are packed
// as full as the packet allows; the TAP controller state is tracked so that each move is
// one short TMS sequence from a shortest-path table.
#include "source/pellow/cmsisdap_queue.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_cmds.h"
#include "source/pellow/pellow_ops_shared.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/xfer_queue.h"

namespace {

// ---- TAP controller ----------------------------------------------------------------------

// All sixteen IEEE 1149.1 controller states; the first ten are the tracked ones.
enum FullState : std::uint8_t {
    // The first ten values are used directly as indexes into the path table together with the
    // CMSISDAP_TAP_* numbers held in g_TapState, so their order must match those constants. The
    // six untracked states have to stay behind them.
    S_RESET, S_IDLE, S_DRSHIFT, S_DREXIT1, S_DRPAUSE, S_IRSHIFT, S_IREXIT1, S_IRPAUSE, S_DRUPDATE, S_IRUPDATE,
    S_DRSELECT, S_DRCAPTURE, S_DREXIT2, S_IRSELECT, S_IRCAPTURE, S_IREXIT2, S_COUNT
};

// Next state for TMS 0 and TMS 1.
constexpr std::uint8_t kNext[S_COUNT][2] = {
    /* RESET    */ {S_IDLE, S_RESET},
    /* IDLE     */ {S_IDLE, S_DRSELECT},
    /* DRSHIFT  */ {S_DRSHIFT, S_DREXIT1},
    /* DREXIT1  */ {S_DRPAUSE, S_DRUPDATE},
    /* DRPAUSE  */ {S_DRPAUSE, S_DREXIT2},
    /* IRSHIFT  */ {S_IRSHIFT, S_IREXIT1},
    /* IREXIT1  */ {S_IRPAUSE, S_IRUPDATE},
    /* IRPAUSE  */ {S_IRPAUSE, S_IREXIT2},
    /* DRUPDATE */ {S_IDLE, S_DRSELECT},
    /* IRUPDATE */ {S_IDLE, S_DRSELECT},
    /* DRSELECT */ {S_DRCAPTURE, S_IRSELECT},
    /* DRCAPTURE*/ {S_DRSHIFT, S_DREXIT1},
    /* DREXIT2  */ {S_DRSHIFT, S_DRUPDATE},
    /* IRSELECT */ {S_IRCAPTURE, S_RESET},
    /* IRCAPTURE*/ {S_IRSHIFT, S_IREXIT1},
    /* IREXIT2  */ {S_IRSHIFT, S_IRUPDATE},
};

using PathTable = std::array<std::array<t_CmsisDapTapPath, CmsisDap_NumTapStates>, CmsisDap_NumTapStates>;

// Breadth-first search from each tracked state (TMS 0 tried first at every step).
constexpr PathTable BuildPaths()
{
    PathTable table{};
    for (unsigned from = 0; from < CmsisDap_NumTapStates; ++from) {
        // For each state, len holds the number of clocks from the start state and tms the TMS
        // levels of those clocks, the first clock in bit 0. The search runs over all sixteen
        // states because paths between tracked states pass through untracked ones such as
        // S_DRSELECT.
        std::uint8_t len[S_COUNT] = {};
        std::uint8_t tms[S_COUNT] = {};
        bool seen[S_COUNT] = {};
        std::uint8_t queue[S_COUNT] = {};
        unsigned head = 0, tail = 0;
        queue[tail++] = static_cast<std::uint8_t>(from);
        seen[from] = true;
        while (head < tail) {
            std::uint8_t s = queue[head++];
            for (unsigned bit = 0; bit < 2; ++bit) {
                std::uint8_t n = kNext[s][bit];
                // The first visit to a state is by a shortest path, so a later arrival must not
                // overwrite it.
                if (seen[n])
                    continue;
                seen[n] = true;
                len[n] = static_cast<std::uint8_t>(len[s] + 1);
                // The new bit goes just above the bits of the path so far. From S_DRSHIFT to
                // S_IDLE the levels are 1, 1, 0, which gives 3 clocks and mask 0x03.
                tms[n] = static_cast<std::uint8_t>(tms[s] | (bit << len[s]));
                queue[tail++] = n;
            }
        }
        for (unsigned to = 0; to < CmsisDap_NumTapStates; ++to)
            table[from][to] = {len[to], tms[to]};
    }
    return table;
}

constexpr PathTable kPaths = BuildPaths();
// These checks fix the bit order as well as the lengths. Read from bit 0, 0x06 over 5 clocks is 0,
// 1, 1, 0, 0: idle, DR select, IR select, IR capture, IR shift.
static_assert(kPaths[S_IRSHIFT][S_RESET].clocks == 5 && kPaths[S_IRSHIFT][S_RESET].tms == 0x1F);
static_assert(kPaths[S_RESET][S_IRSHIFT].clocks == 5 && kPaths[S_RESET][S_IRSHIFT].tms == 0x06);
static_assert(kPaths[S_IRSHIFT][S_DRSHIFT].clocks == 5 && kPaths[S_IRSHIFT][S_DRSHIFT].tms == 0x07);
static_assert(kPaths[S_DRSHIFT][S_IDLE].clocks == 3 && kPaths[S_DRSHIFT][S_IDLE].tms == 0x03);

// This is where the driver believes the controller is, not something read back from the wire.
// TAPMove picks its path from it, so it must follow every TMS change or later moves start from the
// wrong state.
std::uint8_t g_TapState = CMSISDAP_TAP_RESET;

struct IRLengthRow {
    std::uint32_t idcode;
    std::uint8_t ir_length;
};

constexpr IRLengthRow kIRLengths[] = {
    {0x4BA00477, 4}, {0x4AA00467, 4}, {0x17900F0F, 4}, {0x07926F0F, 4}, {0x0596802B, 4}, {0x1392E02B, 5},
    {0x1B900F0F, 4}, {0x4F1F0F0F, 4}, {0x0BA01477, 4}, {0x0892801D, 4}, {0x8893801D, 8},
};

// ---- remembered DP SELECT values ---------------------------------------------------------

constexpr unsigned kSelectKeys = 256;

// A zeroed entry counts as not remembered, which lets CmsisDap_ForgetSelects clear a probe's whole
// row with memset.
struct RememberedSelect {
    std::uint32_t value;
    bool valid;
};

RememberedSelect g_Selects[PELLOW_MAX_PROBES][kSelectKeys];

// Probe indexes start at 1 and rows at 0. An index or core outside the table gives null, so
// callers must check before they read or store.
RememberedSelect* SelectSlot(const t_pellow_ProbeDescriptor* desc, std::uint32_t core)
{
    if (desc->ProbeIndex < 1 || desc->ProbeIndex > PELLOW_MAX_PROBES || core >= kSelectKeys)
        return nullptr;
    return &g_Selects[desc->ProbeIndex - 1][core];
}

inline void Put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t Get32(const std::uint8_t* p)
{
    // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
    // by 24 as a signed int would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---- transfer batches --------------------------------------------------------------------

struct Batch {
    std::uint32_t length = 0;  // bytes after the three header bytes
    std::uint32_t reads = 0;
    std::uint32_t writes = 0;
    bool empty() const { return reads + writes == 0; }
};

// The first append also writes the command header, whose count byte stays 0 until BatchFlush fills
// it in. A read adds 1 byte and a write 5, and there is no bounds check here: the caller must
// flush in time to leave room for the next entry.
void BatchAppend(t_pellow_ProbeDescriptor* desc, Batch& b, std::uint8_t dap, std::uint8_t reg, std::uint32_t value)
{
    std::uint8_t* c = desc->TxPacket + 1;
    if (b.empty()) {
        c[0] = DAP_CMD_TRANSFER;
        c[1] = dap;
        c[2] = 0;
    }
    std::uint8_t* p = c + 3 + b.length;
    p[0] = reg;
    if (reg & 0x02) {
        b.length += 1;
        ++b.reads;
    } else {
        Put32(p + 1, value);
        b.length += 5;
        ++b.writes;
    }
}

// Sends the batch and appends its read values to words[*count...].
std::uint8_t BatchFlush(t_pellow_ProbeDescriptor* desc, Batch& b, std::uint32_t* words, std::uint32_t* count)
{
    // The totals are saved before the batch is reset. The reset comes ahead of the exchange, so
    // the batch is empty afterwards even on failure and its transfers are not sent again.
    const std::uint32_t sent = b.reads + b.writes;
    const std::uint32_t reads = b.reads;
    desc->TxPacket[3] = static_cast<std::uint8_t>(sent);
    std::uint32_t len = 3 + b.length;
    b = Batch{};
    std::uint32_t got = 0;
    std::uint8_t st = CmsisDap_Exchange(desc, len, &got);
    if (st != STATUS_OK)
        return st;
    const std::uint8_t* r = desc->RxPacket;
    // The acknowledge is tested before the transfer count, so a batch that stopped early reports
    // WAIT or FAULT and not a plain failure. Values other than 1 and 2 are reported as FAULT.
    if (r[2] != 1)
        return r[2] == 2 ? WIRE_ACK_WAIT : WIRE_ACK_FAULT;
    if (r[1] != sent)
        return STATUS_FAIL;
    // The answer has three header bytes and four per read, so 14 reads need at least 59 bytes.
    // Nothing is copied from a shorter one, and *count then still covers only the earlier batches.
    if (got < 3 + 4 * reads)
        return STATUS_HWIF_TRANSFER_ERROR;
    for (std::uint32_t i = 0; i < reads; ++i)
        words[*count + i] = Get32(r + 3 + 4 * i);
    *count += reads;
    return STATUS_OK;
}

// ---- chain scan --------------------------------------------------------------------------

// Four groups of 64 clocks, TMS 0, TDO captured, TDI all ones.
constexpr std::size_t kScanGroupsLen = 4 * 9;
constexpr std::array<std::uint8_t, kScanGroupsLen> BuildScanGroups()
{
    std::array<std::uint8_t, kScanGroupsLen> g{};
    for (std::size_t i = 0; i < 4; ++i) {
        // In 0x80 the top bit asks for TDO capture and the TMS bit is 0. The clock count field is
        // 0, which stands for 64, so eight TDI bytes follow.
        g[i * 9] = 0x80;
        for (std::size_t j = 1; j < 9; ++j)
            g[i * 9 + j] = 0xFF;
    }
    return g;
}
constexpr auto kScanGroups = BuildScanGroups();

// Shifts ones through every IR, resets, and reads the IDCODEs the reset put in the DRs.
std::uint8_t ChainScan(t_pellow_ProbeDescriptor* desc, std::uint32_t words[CmsisDap_MaxTaps], std::uint32_t* ntaps)
{
    *ntaps = 0;
    g_TapState = CMSISDAP_TAP_IRSHIFT;  // five TMS-high clocks reach reset from anywhere
    std::uint8_t st = ProbeCMSISDAP_TAPMove(desc, CMSISDAP_TAP_RESET);
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_TAPMove(desc, CMSISDAP_TAP_IRSHIFT);
    // The reset target makes JTAGSequence end with a move out of Shift-IR. The move to Shift-DR
    // below then starts from reset, without loading another instruction that would replace the
    // reset selection.
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_JTAGSequence(desc, CMSISDAP_TAP_RESET, 4, kScanGroups.data(), kScanGroups.size());
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_TAPMove(desc, CMSISDAP_TAP_DRSHIFT);
    std::uint8_t tdo[4 * CmsisDap_MaxTaps] = {};
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_JTAGSequence(desc, CMSISDAP_TAP_NOMOVE, 4, kScanGroups.data(), kScanGroups.size(), tdo,
                                        sizeof tdo);
    if (st != STATUS_OK)
        return st;
    for (unsigned i = 0; i < CmsisDap_MaxTaps; ++i) {
        std::uint32_t w = Get32(tdo + 4 * i);
        // The ones fed in on TDI follow the last IDCODE out of the chain, so an all-ones word
        // marks the end. With two TAPs, words 0 and 1 are IDCODEs, word 2 is 0xFFFFFFFF and *ntaps
        // becomes 2. A zero word ends the scan too.
        if (w == 0 || w == 0xFFFFFFFF)
            break;
        words[i] = w;
        ++*ntaps;
    }
    return STATUS_OK;
}

}  // namespace

const t_CmsisDapTapPath& CmsisDap_TapPath(std::uint8_t from, std::uint8_t to)
{
    // The result is returned by reference, so the empty path needs static storage. An out-of-range
    // state gives 0 clocks.
    static const t_CmsisDapTapPath none{0, 0};
    if (from >= CmsisDap_NumTapStates || to >= CmsisDap_NumTapStates)
        return none;
    return kPaths[from][to];
}

std::uint8_t CmsisDap_TapState() { return g_TapState; }

// This changes the record only and sends no clocks. JTAGSequence does not follow the TMS bits
// inside its groups, so a caller whose groups move the controller has to report the new state
// here. Values outside the tracked states are ignored.
void CmsisDap_SetTapState(std::uint8_t state)
{
    if (state < CmsisDap_NumTapStates)
        g_TapState = state;
}

std::uint8_t CmsisDap_IRLength(std::uint32_t idcode)
{
    // The whole IDCODE must match, and an unlisted one, including 0, gets length 4. For example,
    // 0x1392E02B gives 5.
    for (const IRLengthRow& row : kIRLengths) {
        if (row.idcode == idcode)
            return row.ir_length;
    }
    return 4;
}

void CmsisDap_RememberSelect(t_pellow_ProbeDescriptor* desc, std::uint32_t dap, std::uint32_t value)
{
    // On SWD (or a single TAP) the core is the AP the value selects; else it is the TAP.
    std::uint32_t core = pellow_ops::SingleTap(desc) ? (value >> 24) : dap;
    // With a single TAP the key is the top byte of the value: 0x01000010 is stored under core 1.
    // CMStartTransfers looks the entry up by its core argument.
    if (RememberedSelect* slot = SelectSlot(desc, core))
        *slot = {value, true};
}

void CmsisDap_ForgetSelects(t_pellow_ProbeDescriptor* desc)
{
    if (desc->ProbeIndex >= 1 && desc->ProbeIndex <= PELLOW_MAX_PROBES)
        std::memset(g_Selects[desc->ProbeIndex - 1], 0, sizeof g_Selects[0]);
}

// Drains the probe's current queue slot into DAP_Transfer batches and collects the read values in
// words. *count ends as the number of values delivered, also when a later batch fails. Entries are
// popped before their batch is sent, so those of a failed batch are no longer queued.
std::uint8_t ProbeCMSISDAP_CMStartTransfers(t_pellow_ProbeDescriptor* desc, std::uint32_t core, std::uint32_t* words,
                                            std::uint32_t capacity, std::uint32_t* count)
{
    std::uint32_t delivered = 0;
    if (count)
        *count = 0;
    XferQueueStore_t* store = XferQueue_ForProbe(desc->ProbeIndex);
    t_XferQueueSlot* slot = store ? XferQueue_CurrentSlot(store) : nullptr;
    if (!slot)
        return CORE_INVALIDINDEX;
    const std::uint32_t P = desc->PacketSize;
    // The limits below subtract 10 from the packet size, which would wrap for a smaller one.
    if (P <= 10 || P > PELLOW_PACKET_MAX)
        return STATUS_API_FATAL_ERROR;
    const std::uint32_t dap32 = pellow_ops::SingleTap(desc) ? 0 : core;
    if (dap32 > 0xFF)
        return CORE_INVALIDINDEX;
    const std::uint8_t dap = static_cast<std::uint8_t>(dap32);
    // Both limits are tested after an append, so they leave room for one more entry. With P = 64 a
    // batch goes on below 54 bytes; a further write brings it to at most 58, or 61 with the
    // header. Reads stop at 14, whose answer takes 59 bytes.
    const std::uint32_t length_limit = P - 10;
    // Without a word buffer the capacity is 0, so the first queued read ends the run with
    // STATUS_API_INVALID_BUFFER_SIZE while writes ahead of it are still sent.
    const std::uint32_t read_limit = (P - 10) / 4;
    if (!words)
        capacity = 0;

    Batch batch;
    bool select_seen = false;
    std::uint8_t st = STATUS_OK;
    auto finish = [&](std::uint8_t status) {
        if (count)
            *count = delivered;
        return status;
    };
    // An empty queue also forces a flush, so the last entry popped takes the remaining batch with
    // it and the loop ends with nothing unsent. The limit of 255 comes from the one-byte transfer
    // count.
    auto flush_due = [&]() {
        return slot->entries == 0 || batch.length >= length_limit || batch.reads > read_limit ||
               batch.reads + batch.writes >= 255;
    };
    while (slot->entries > 0) {
        // The entry is only looked at here and popped further down, so it stays queued when there
        // is no room for its value or when a SELECT has to go first.
        const t_XferQueueEntry& next = slot->ring[slot->tail % slot->capacity];
        const std::uint8_t reg = next.reg;
        if ((reg & 0x02) && delivered + batch.reads >= capacity) {
            // No room for this read: send what is batched, leave the rest queued.
            if (!batch.empty()) {
                st = BatchFlush(desc, batch, words, &delivered);
                if (st != STATUS_OK)
                    return finish(st);
            }
            return finish(STATUS_API_INVALID_BUFFER_SIZE);
        }
        if ((reg & 0x01) && !(reg & 0xF0) && !select_seen && desc->SelectedDAP != core) {
            // An AP access for a core whose AP is not selected: select it again first.
            RememberedSelect* remembered = SelectSlot(desc, core);
            std::uint32_t value = (remembered && remembered->valid) ? remembered->value
                                                                    : (pellow_ops::SingleTap(desc) ? core << 24 : 0);
            // Request 0x08 is the write of DP SELECT. With nothing remembered, core 1 on a single
            // TAP gets 0x01000000.
            BatchAppend(desc, batch, dap, 0x08, value);
            desc->SelectedDAP = static_cast<std::uint16_t>(core);
            select_seen = true;
            if (batch.length >= length_limit || batch.reads > read_limit || batch.reads + batch.writes >= 255) {
                st = BatchFlush(desc, batch, words, &delivered);
                if (st != STATUS_OK)
                    return finish(st);
            }
            // The AP access itself has not been popped yet. The next pass meets it again, now with
            // select_seen set, and queues it behind the SELECT.
            continue;
        }
        std::uint8_t taken_reg = 0;
        std::uint32_t write = 0, value = 0;
        if (XferQueue_Pop(store, &taken_reg, &write, &value) != XFERQUEUE_OK)
            return finish(STATUS_FAIL);
        if (taken_reg & 0xF0) {
            std::fputs("ProbeCMSISDAP_CMStartTransfers: Fatal error\n", stderr);
            return finish(STATUS_FAIL);
        }
        // A SELECT queued by the caller takes the place of the automatic one for the rest of this
        // run, and its value is remembered for later runs on this core.
        if (taken_reg == 0x08) {
            desc->SelectedDAP = static_cast<std::uint16_t>(core);
            if (RememberedSelect* slot_sel = SelectSlot(desc, core))
                *slot_sel = {value, true};
            select_seen = true;
        }
        BatchAppend(desc, batch, dap, taken_reg, value);
        if (flush_due()) {
            st = BatchFlush(desc, batch, words, &delivered);
            if (st != STATUS_OK)
                return finish(st);
        }
    }
    return finish(STATUS_OK);
}

// Checks the groups, sends them as one command and copies out the captured TDO bytes. A target
// other than CMSISDAP_TAP_NOMOVE adds a TAPMove, which calls back here with NOMOVE, so the
// recursion ends after one level.
std::uint8_t ProbeCMSISDAP_JTAGSequence(t_pellow_ProbeDescriptor* desc, std::uint8_t target, std::uint32_t ngroups,
                                        const std::uint8_t* groups, std::size_t groups_len, std::uint8_t* tdo,
                                        std::size_t tdo_size)
{
    if (ngroups > 0xFF || (ngroups && !groups))
        return STATUS_API_INVALID_PARAMETER;
    // Walks the groups before anything is sent. Each is an info byte and its TDI bytes: 0x0A means
    // 10 clocks and needs 2 bytes. Afterwards offset is the length really used, so bytes beyond
    // the last group are not sent, and captured is the TDO size the answer must carry.
    std::size_t offset = 0, captured = 0;
    for (std::uint32_t i = 0; i < ngroups; ++i) {
        if (offset >= groups_len)
            return STATUS_API_INVALID_PARAMETER;
        std::uint8_t info = groups[offset];
        std::uint32_t clocks = (info & 0x3F) ? (info & 0x3F) : 64;
        std::size_t tdi_bytes = (clocks + 7) / 8;
        if (tdi_bytes > groups_len - offset - 1)
            return STATUS_API_INVALID_PARAMETER;
        if (info & 0x80)
            captured += tdi_bytes;
        offset += 1 + tdi_bytes;
    }
    if (2 + offset > desc->PacketSize)
        return STATUS_API_FATAL_ERROR;  // never sent cut short
    std::uint8_t* c = desc->TxPacket + 1;
    c[0] = DAP_CMD_JTAG_SEQUENCE;
    c[1] = static_cast<std::uint8_t>(ngroups);
    if (offset)
        std::memcpy(c + 2, groups, offset);
    std::uint32_t got = 0;
    std::uint8_t st = CmsisDap_Exchange(desc, static_cast<std::uint32_t>(2 + offset), &got);
    if (st != STATUS_OK)
        return st;
    if (desc->RxPacket[1] != 0)
        return STATUS_FAIL;
    if (got < 2 + captured)
        return STATUS_HWIF_TRANSFER_ERROR;
    // The copy has to come before the move below, whose own exchange reuses the response packet. A
    // small buffer gets only the first tdo_size bytes.
    if (tdo && tdo_size)
        std::memcpy(tdo, desc->RxPacket + 2, std::min(captured, tdo_size));
    if (target != CMSISDAP_TAP_NOMOVE)
        return ProbeCMSISDAP_TAPMove(desc, target);
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_TAPMove(t_pellow_ProbeDescriptor* desc, std::uint8_t target)
{
    if (target >= CmsisDap_NumTapStates)
        return STATUS_OK;  // no move
    // The longest path between tracked states has 7 clocks, for example Pause-DR to Pause-IR. Even
    // with one group per clock, at two bytes each, the buffer is large enough.
    std::uint8_t groups[2 * 7];
    std::size_t len = 0;
    std::uint32_t ngroups = 0;
    if (g_TapState != target) {
        const t_CmsisDapTapPath& path = kPaths[g_TapState][target];
        unsigned i = 0;
        while (i < path.clocks) {
            unsigned bit = (path.tms >> i) & 1;
            // Equal TMS levels in a row share one group. Reset to Shift-IR (0x06, 5 clocks)
            // becomes runs of 1, 2 and 2 clocks with info bytes 0x01, 0x42 and 0x02; the TDI byte
            // is high only on the last clock of each run.
            unsigned run = 1;
            while (i + run < path.clocks && ((path.tms >> (i + run)) & 1) == bit)
                ++run;
            groups[len++] = static_cast<std::uint8_t>((bit << 6) | run);
            groups[len++] = static_cast<std::uint8_t>(1u << (run - 1));
            ++ngroups;
            i += run;
        }
    }
    // When the controller is already at the target, a command with no groups is still exchanged,
    // so a transport failure shows up here as well.
    std::uint8_t st = ProbeCMSISDAP_JTAGSequence(desc, CMSISDAP_TAP_NOMOVE, ngroups, groups, len);
    // The record changes only after the probe accepted the sequence; after a failure it keeps the
    // old state.
    if (st == STATUS_OK)
        g_TapState = target;
    return st;
}

std::uint8_t ProbeCMSISDAP_CoreConfig(t_pellow_ProbeDescriptor* desc, std::uint8_t* ntaps)
{
    if (ntaps)
        *ntaps = 0;
    if (!desc->WireConnected)
        return PROBE_WIRENOTINITIALIZED;
    // Protocol 2 has no chain to scan and counts as one TAP. Otherwise the scan sets n, and the
    // controller is parked in Run-Test/Idle afterwards.
    std::uint32_t n = 1;
    if (desc->WireProtocol != 2) {
        std::uint32_t words[CmsisDap_MaxTaps] = {};
        std::uint8_t st = ChainScan(desc, words, &n);
        if (st == STATUS_OK)
            st = ProbeCMSISDAP_TAPMove(desc, CMSISDAP_TAP_IDLE);
        if (st != STATUS_OK)
            return st;
    }
    if (ntaps)
        *ntaps = static_cast<std::uint8_t>(n);
    // An empty chain still returns STATUS_OK with *ntaps 0, but leaves the descriptor's TAP count
    // and configured flag as they were.
    if (n != 0) {
        desc->NumTAPs = static_cast<std::uint8_t>(n);
        desc->CoresConfigured = 1;
    }
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_TAPReadIDCodes(t_pellow_ProbeDescriptor* desc, std::uint8_t* ntaps,
                                          std::uint32_t* idcodes)
{
    if (ntaps)
        *ntaps = 0;
    // The whole array is cleared whatever the chain length, so the caller must provide
    // CmsisDap_MaxTaps entries.
    if (idcodes)
        std::fill(idcodes, idcodes + CmsisDap_MaxTaps, 0u);
    std::uint8_t st = STATUS_OK;
    if (desc->WireProtocol == 2) {
        std::uint8_t n = desc->CoresConfigured ? desc->NumTAPs : 1;
        if (idcodes) {
            // Request 0x02 reads DP register 0, which holds the ID on this wire. Without an
            // idcodes buffer no transfer is made at all.
            st = ProbeCMSISDAP_CMReadDPAP(desc, 0, 0x02, &idcodes[0]);
            if (st != STATUS_OK) {
                idcodes[0] = 0;
                return st;
            }
        }
        if (ntaps)
            *ntaps = n;
        return STATUS_OK;
    }
    std::uint8_t n = desc->NumTAPs;
    // CoreConfig delivers only the count and not the IDCODEs, so the chain is scanned again below
    // even when it has just run.
    if (!desc->CoresConfigured) {
        st = ProbeCMSISDAP_CoreConfig(desc, &n);
        if (st != STATUS_OK)
            return st;
    }
    n = static_cast<std::uint8_t>(std::min<unsigned>(n, CmsisDap_MaxTaps));
    std::uint32_t words[CmsisDap_MaxTaps] = {};
    std::uint32_t found = 0;
    st = ChainScan(desc, words, &found);
    // The scan ends in Shift-DR; the probe's own JTAG transfers start from Run-Test/Idle.
    if (st == STATUS_OK)
        st = ProbeCMSISDAP_TAPMove(desc, CMSISDAP_TAP_IDLE);
    if (st != STATUS_OK)
        return st;
    // The probe needs the IR length of each TAP to address one of them in later transfers. The
    // count n comes from the configuration; a position for which the scan gave no IDCODE holds 0
    // and so gets length 4.
    std::uint8_t* c = desc->TxPacket + 1;
    c[0] = DAP_CMD_JTAG_CONFIGURE;
    c[1] = n;
    for (unsigned i = 0; i < n; ++i)
        c[2 + i] = CmsisDap_IRLength(words[i]);
    st = CmsisDap_Exchange(desc, 2 + n);
    if (st != STATUS_OK)
        return st;
    if (desc->RxPacket[1] != 0)
        return STATUS_FAIL;
    // Results go out only after the probe accepted the configuration. On an earlier failure the
    // caller sees zeros and a count of 0.
    if (idcodes)
        std::copy(words, words + n, idcodes);
    if (ntaps)
        *ntaps = n;
    return STATUS_OK;
}

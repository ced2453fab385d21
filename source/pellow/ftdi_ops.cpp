// Probe operations of the FTDI-API probes (kinds 1-3). Connects pin the board's select and
// GPIO lines and clock the line-reset and protocol-switch sequences; the chain scan shifts
// every IR to BYPASS and reads IDCODE words out of Shift-DR; the rest is built from the
// single DP/AP transfers of the MPSSE engine, batched and executed as the buffer fills.
#include "source/pellow/ftdi_ops.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "source/pellow/pellow_ops_shared.h"
#include "source/pellow/xfer_queue.h"

namespace {

constexpr std::uint32_t kPowerUp = 0x50000F00u;      // CSYSPWRUPREQ, CDBGPWRUPREQ, MASKLANE
constexpr std::uint32_t kPoweredMask = 0xFFFFF000u;
constexpr std::uint32_t kPowered = 0xF0000000u;      // both requests acknowledged, nothing else
constexpr std::uint32_t kSticky = 0xB2u;             // STICKYORUN, STICKYCMP, STICKYERR, WDATAERR
constexpr std::uint32_t kCSWDeviceEn = 0x40u;
constexpr std::uint32_t kAbortAll = 0x1Fu;

// Room for the longest sequence one operation builds before it is written.
constexpr int kSeqMax = 96;

// Pin levels: the pin operations take "drive low" as their flag.
constexpr int kLow = 1;
constexpr int kHigh = 0;

// Builds command bytes for one write.
struct Seq {
    std::uint8_t b[kSeqMax];
    int n = 0;
    void put(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t x : bytes) b[n++] = x;
    }
    void fill(std::uint8_t value, int count) {
        std::memset(b + n, value, static_cast<std::size_t>(count));
        n += count;
    }
    // 0x19 (bytes out) of `count` bytes of `value`.
    void bytes_out(std::uint8_t value, int count) {
        put({MPSSE_BYTES_OUT, static_cast<std::uint8_t>(count - 1), 0x00});
        fill(value, count);
    }
    void seq16(std::uint16_t s) {
        put({MPSSE_BYTES_OUT, 0x01, 0x00, static_cast<std::uint8_t>(s & 0xFF), static_cast<std::uint8_t>(s >> 8)});
    }
    void tms(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, bool high) {
        n += Ftdi_driver::Pin_Tms(d, b + n, high ? 1 : 0);
        rec->tms_high = high ? 1 : 0;
    }
    void select_queued(t_pellow_ProbeDescriptor* d, int flag) { n += Ftdi_driver::Pin_Select_Queued(d, b + n, flag); }
    void move(JTAG_STATES to) { n += Ftdi_driver::Move_To(b + n, to); }
    void reset_tap() { put({MPSSE_TMS_OUT, 0x04, 0x1F}); }
};

// Places `seq` after the probe's pending command bytes (sending those first when both would
// not fit one write) and hands back the whole run; pending_out is consumed.
std::uint8_t* Stage(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, const Seq& seq, std::uint32_t* total,
                    pellow_status_t* st) {
    *st = STATUS_OK;
    if (rec->pending_out < 0 || rec->pending_out + seq.n > FTDI_TX_LIMIT) {
        *st = Ftdi_driver::Send_Pending(d);
        if (*st != STATUS_OK) return nullptr;
    }
    std::uint8_t* base = d->TxPacket;
    std::memcpy(base + rec->pending_out, seq.b, static_cast<std::size_t>(seq.n));
    *total = static_cast<std::uint32_t>(rec->pending_out + seq.n);
    rec->pending_out = 0;
    return base;
}

// One library Write of the pending bytes and `seq`: 0x83 on a library status, 0xFF when
// fewer bytes were taken.
pellow_status_t WriteSeq(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, const Seq& seq) {
    std::uint32_t total = 0, written = 0;
    pellow_status_t st;
    std::uint8_t* base = Stage(d, rec, seq, &total, &st);
    if (base == nullptr) return st;
    if (Ftdi_driver::Write_Raw(d, base, total, &written) != D2XX_OK) return STATUS_HWIF_TRANSFER_ERROR;
    return written == total ? static_cast<pellow_status_t>(STATUS_OK) : static_cast<pellow_status_t>(STATUS_FAIL);
}

// The same through the timed transfer, reading exactly `rcount` reply bytes. 0 or 0x83.
pellow_status_t WriteSeqRead(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, const Seq& seq, std::uint32_t rcount,
                             std::uint8_t* reply) {
    std::uint32_t total = 0;
    pellow_status_t st;
    std::uint8_t* base = Stage(d, rec, seq, &total, &st);
    if (base == nullptr) return st;
    return Ftdi_driver::Write_Read(d, total, base, rcount, reply) == nullptr
               ? static_cast<pellow_status_t>(STATUS_OK)
               : static_cast<pellow_status_t>(STATUS_HWIF_TRANSFER_ERROR);
}

// Reads that were registered but not executed point into the caller's buffers; before an
// operation returns early they are executed (or dropped by a failing execution) so that no
// entry outlives the call.
void Settle(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, std::uint32_t tap) {
    if (rec->pending_entries > 0) Ftdi_driver::Execute_Pending(d, static_cast<int>(tap), 1);
}

std::uint32_t Word(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The IDCODE scan shared by the chain scan and the TAP-table scan: 256 ones into the IR
// chain put every TAP in BYPASS, Test-Logic-Reset loads IDCODE (or BYPASS) into each data
// register, then one 32-bit word per TAP comes out of Shift-DR until the ones shifted in
// come through. At most 8 words; ends in Shift-DR. A failed read ends the scan with 0x83:
// a word that was never read is never counted.
pellow_status_t ScanIdcodes(t_pellow_ProbeDescriptor* d, Ftdi_instance* rec, std::uint32_t words[FTDI_MAX_TAPS],
                            int* count) {
    *count = 0;
    Seq s;
    s.move(JTAG_SHIFT_IR);
    for (int i = 0; i < 2; ++i) {
        s.put({MPSSE_BYTES_INOUT, 0x0F, 0x00});
        s.fill(0xFF, 16);
    }
    pellow_status_t st = WriteSeqRead(d, rec, s, 32, d->RxPacket);
    if (st != STATUS_OK) return st;

    s = Seq{};
    s.tms(d, rec, true);
    s.reset_tap();
    Ftdi_driver::Set_Tap_State(JTAG_RESET);
    st = WriteSeq(d, rec, s);
    if (st != STATUS_OK) return st;

    std::memset(rec->taps, 0, sizeof rec->taps);
    rec->tap_count = 0;
    for (int i = 0; i < FTDI_MAX_TAPS; ++i) {
        s = Seq{};
        s.move(JTAG_SHIFT_DR);
        s.put({MPSSE_BYTES_INOUT, 0x03, 0x00});
        s.fill(0xFF, 4);
        std::uint8_t* reply = d->RxPacket + 4 * i;
        st = WriteSeqRead(d, rec, s, 4, reply);
        if (st != STATUS_OK) return st;
        const std::uint32_t w = Word(reply);
        if (w == 0xFFFFFFFFu) break;
        words[(*count)++] = w;
    }
    return STATUS_OK;
}

Ftdi_instance* Need(t_pellow_ProbeDescriptor* d) { return d ? Ftdi_driver::Instance(d) : nullptr; }

// The select, GPIOH1 and GPIOL2 lines of a connect, written at once (flags: drive low).
bool ConnectPins(t_pellow_ProbeDescriptor* d, bool check_gpiol2) {
    if (Ftdi_driver::Pin_Select(d, kLow) != nullptr) return false;
    if (Ftdi_driver::Pin_Gpioh1(d, kHigh) != nullptr) return false;
    const char* e = Ftdi_driver::Pin_Gpiol2(d, kLow);
    return !check_gpiol2 || e == nullptr;
}

}  // namespace

// ---- connects -------------------------------------------------------------------------------

pellow_status_t ProbeFTDI_WireJTAGConnect(t_pellow_ProbeDescriptor* d, std::int32_t) {
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    d->WireProtocol = 1;
    d->WireConnected = 0;
    pellow_status_t st = ProbeFTDI_WireSetSpeed(d, FTDI_CONNECT_HZ);
    if (st != STATUS_OK) return st;
    rec->bitmode_dir = Ftdi_driver::High_Speed(d) ? 0x6B : 0xEB;
    Ftdi_driver::Set_Idle(d, 4);
    // The TAP's instruction is unknown until the next IR scan.
    rec->last_ir = 0;

    if (!ConnectPins(d, false)) return STATUS_FAIL;

    // Line reset with TDI high, the SWD-to-JTAG switch on the SWD side, then JTAG selected
    // and the TAP put in Test-Logic-Reset.
    Seq s;
    s.tms(d, rec, false);
    s.bytes_out(0xFF, 9);
    s.tms(d, rec, true);
    s.seq16(FTDI_SEQ_SWD_TO_JTAG);
    s.select_queued(d, kHigh);
    s.reset_tap();
    s.bytes_out(0xFF, 7);
    s.select_queued(d, kHigh);
    s.reset_tap();
    Ftdi_driver::Set_Tap_State(JTAG_RESET);
    st = WriteSeq(d, rec, s);
    if (st != STATUS_OK) return st;
    d->WireConnected = 1;
    return STATUS_OK;
}

pellow_status_t ProbeFTDI_WireSWDConnect(t_pellow_ProbeDescriptor* d, std::int32_t, std::int32_t, std::int32_t,
                                         std::uint32_t* idcode) {
    if (idcode) *idcode = 0;
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    d->WireProtocol = 2;
    d->WireConnected = 0;
    pellow_status_t st = ProbeFTDI_WireSetSpeed(d, FTDI_CONNECT_HZ);
    if (st != STATUS_OK) return st;
    rec->bitmode_dir = (d->VID == 0x21BD && d->PID == 0x0003) ? 0x6B : 0xEB;
    rec->last_ir = 0;

    std::uint32_t id = 0;
    st = STATUS_FAIL;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!ConnectPins(d, true)) return STATUS_FAIL;
        // Line reset, JTAG-to-SWD switch (the older sequence on later attempts), line reset,
        // eight idle clocks.
        Seq s;
        s.tms(d, rec, false);
        s.bytes_out(0xFF, 9);
        s.tms(d, rec, true);
        s.seq16(attempt < 2 ? FTDI_SEQ_JTAG_TO_SWD : FTDI_SEQ_JTAG_TO_SWD_OLD);
        s.bytes_out(0xFF, 7);
        s.put({MPSSE_BITS_OUT_MSB, 0x07, 0x00});
        pellow_status_t wst = WriteSeq(d, rec, s);
        if (wst != STATUS_OK) return wst;
        Ftdi_driver::Pin_Select(d, kLow);
        st = ProbeFTDI_TAPReadIDCode(d, 0, &id);
        if (st == STATUS_OK) break;
    }
    if (st != STATUS_OK) {
        if (idcode) *idcode = 0;
        return STATUS_FAIL;
    }
    if (idcode) *idcode = id;
    d->WireConnected = 1;
    return STATUS_OK;
}

pellow_status_t ProbeFTDI_WireDisconnect(t_pellow_ProbeDescriptor* d) {
    if (d == nullptr || !d->WireConnected) return STATUS_OK;
    if (Need(d) == nullptr) return STATUS_API_FATAL_ERROR;
    if (Ftdi_driver::Pin_Gpiol2(d, kHigh) != nullptr) return STATUS_HWIF_TRANSFER_ERROR;
    Ftdi_driver::Pin_Gpioh1(d, kLow);
    Ftdi_driver::Pin_Select(d, kHigh);
    d->WireProtocol = 0;
    d->WireConnected = 0;
    return STATUS_OK;
}

// ---- chain --------------------------------------------------------------------------------

pellow_status_t ProbeFTDI_CoreConfig(t_pellow_ProbeDescriptor* d, std::uint8_t* tap_count) {
    if (tap_count) *tap_count = 0;
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) {
        std::fputs("Ws: pellow FTDI - Fatal error - FTDI library absent when configuring core\n", stderr);
        return STATUS_API_FATAL_ERROR;
    }
    if (!d->WireConnected) return PROBE_WIRENOTINITIALIZED;
    int n = 1;
    if (d->WireProtocol == 1) {
        std::uint32_t words[FTDI_MAX_TAPS];
        pellow_status_t st = ScanIdcodes(d, rec, words, &n);
        if (st != STATUS_OK) return st;
        Seq s;
        s.move(JTAG_IDLE);
        st = WriteSeq(d, rec, s);
        if (st != STATUS_OK) return st;
    }
    if (tap_count) *tap_count = static_cast<std::uint8_t>(n);
    if (n != 0) {
        d->NumTAPs = static_cast<std::uint8_t>(n);
        d->CoresConfigured = 1;
    }
    return STATUS_OK;
}

pellow_status_t ProbeFTDI_TAPReadIDCodes(t_pellow_ProbeDescriptor* d, std::uint8_t* tap_count,
                                         std::uint32_t idcodes[8]) {
    if (tap_count) *tap_count = 0;
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    std::uint32_t words[FTDI_MAX_TAPS] = {};
    int n = 0;
    for (int attempt = 0;; ++attempt) {
        pellow_status_t st = ScanIdcodes(d, rec, words, &n);
        if (st != STATUS_OK) return st;
        bool any = false;
        for (int i = 0; i < n; ++i) any = any || words[i] != 0;
        if (any) break;
        if (attempt == 2) return STATUS_FAIL;
    }
    int ir_total = 0;
    for (int j = 0; j < n; ++j) ir_total += Ftdi_driver::Ir_Length(words[j]);
    int ir_before = 0;
    for (int j = 0; j < n; ++j) {
        Ftdi_tap& t = rec->taps[j];
        t.idcode = words[j];
        t.index = j;
        t.ir_len = Ftdi_driver::Ir_Length(words[j]);
        t.ir_before = ir_before;
        t.taps_before = j;
        t.ir_after = ir_total - ir_before - t.ir_len;
        t.taps_after = n - j - 1;
        ir_before += t.ir_len;
    }
    rec->tap_count = n;
    if (idcodes) std::memcpy(idcodes, words, sizeof(std::uint32_t) * static_cast<std::size_t>(n));
    if (tap_count) *tap_count = static_cast<std::uint8_t>(n);
    return STATUS_OK;
}

pellow_status_t ProbeFTDI_TAPReadIDCode(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t* idcode) {
    return ProbeFTDI_CMReadDPAP(d, tap, PELLOW_REG_DP_IDCODE_R, idcode, 1);
}

pellow_status_t ProbeFTDI_WriteAbort(t_pellow_ProbeDescriptor* d, std::uint32_t tap) {
    return ProbeFTDI_CMWriteDPAP(d, tap, PELLOW_REG_DP_ABORT_W, kAbortAll, 1);
}

// ---- sticky errors --------------------------------------------------------------------------

pellow_status_t ProbeFTDI_CMClearErrors(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t* before,
                                        std::uint32_t* after) {
    if (before) *before = 0;
    if (after) *after = 0;
    if (Need(d) == nullptr) return STATUS_API_FATAL_ERROR;
    // The AP whose CSW is set up again after a reconnect: the one last selected on SWD or a
    // single TAP, else AP 0 of the TAP.
    const std::uint32_t ap = pellow_ops::SingleTap(d) && d->SelectedDAP <= 0xFF ? d->SelectedDAP : 0;
    auto read = [&](std::uint8_t reg, std::uint32_t* v) { return ProbeFTDI_CMReadDPAP(d, tap, reg, v, 1); };
    auto write = [&](std::uint8_t reg, std::uint32_t v) { return ProbeFTDI_CMWriteDPAP(d, tap, reg, v, 1); };

    std::uint32_t b = 0;
    pellow_status_t st = read(PELLOW_REG_DP_CTRLSTAT_R, &b);
    if (st != STATUS_OK || b == 0xFFFFFFFFu) {
        // The DP does not answer: reconnect, abort, power up and prepare the AP again.
        if (d->WireProtocol == 1) {
            st = ProbeFTDI_WireJTAGConnect(d, 0);
            std::uint32_t id = 0;
            if (st == STATUS_OK) st = ProbeFTDI_TAPReadIDCode(d, 0, &id);
        } else {
            st = ProbeFTDI_WireSWDConnect(d, 0, 0, 0, nullptr);
        }
        if (st == STATUS_OK) st = ProbeFTDI_WriteAbort(d, tap);
        if (st == STATUS_OK) st = write(PELLOW_REG_DP_CTRLSTAT_W, kPowerUp);
        std::uint32_t ctrl = 0;
        if (st == STATUS_OK) st = read(PELLOW_REG_DP_CTRLSTAT_R, &ctrl);
        if (st == STATUS_OK && (ctrl & kPoweredMask) != kPowered) st = CORE_NO_POWER;
        std::uint32_t idr = 0;
        if (st == STATUS_OK) st = write(PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap) | 0xF0u);
        if (st == STATUS_OK) st = read(PELLOW_REG_AP_DRW_R, &idr);
        if (st == STATUS_OK) st = write(PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap));
        const t_pellow_CoreInfo* entry =
            tap < PELLOW_MAX_TAPS && ap < PELLOW_MAX_AP_SLOTS ? &d->Cores[tap][ap] : nullptr;
        if (st == STATUS_OK) st = write(PELLOW_REG_AP_CSW_W, pellow_CSWBase(entry) | 2u);
        std::uint32_t csw = 0;
        if (st == STATUS_OK) st = read(PELLOW_REG_AP_CSW_R, &csw);
        if (st == STATUS_OK && (csw & kCSWDeviceEn) == 0) st = CORE_NO_DEVICEEN;
        if (st == STATUS_OK) st = read(PELLOW_REG_DP_CTRLSTAT_R, &b);
    }
    std::uint32_t a = b;
    // A value from a failed read is not a CTRL/STAT value: only a good one is cleared.
    if (st == STATUS_OK && (b & kSticky) != 0) {
        st = write(PELLOW_REG_DP_CTRLSTAT_W, kSticky);
        if (st == STATUS_OK) st = read(PELLOW_REG_DP_CTRLSTAT_R, &a);
    }
    if (before) *before = b;
    if (after) *after = a;
    return st;
}

// ---- repeated transfers -------------------------------------------------------------------

pellow_status_t ProbeFTDI_CMRepeatReadDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t count,
                                           std::uint8_t reg, std::uint32_t* words) {
    if (count == 0 || reg != PELLOW_REG_AP_DRW_R || words == nullptr) return STATUS_API_INVALID_PARAMETER;
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    // AP reads are posted: the first only starts, each later one returns the value before
    // it, and RDBUFF returns the last.
    pellow_status_t st = ProbeFTDI_CMReadDPAP(d, tap, PELLOW_REG_AP_DRW_R, nullptr, 0);
    for (std::uint32_t i = 1; i < count && st == STATUS_OK; ++i)
        st = ProbeFTDI_CMReadDPAP(d, tap, PELLOW_REG_AP_DRW_R, &words[i - 1], 0);
    if (st == STATUS_OK) return ProbeFTDI_CMReadDPAP(d, tap, PELLOW_REG_DP_RDBUFF_R, &words[count - 1], 1);
    Settle(d, rec, tap);
    return st;
}

pellow_status_t ProbeFTDI_CMRepeatWriteDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint32_t count,
                                            std::uint8_t reg, const std::uint32_t* words) {
    if (count == 0 || reg != PELLOW_REG_AP_DRW_W || words == nullptr) return STATUS_API_INVALID_PARAMETER;
    if (Need(d) == nullptr) return STATUS_API_FATAL_ERROR;
    pellow_status_t st = STATUS_OK;
    for (std::uint32_t i = 0; i < count && st == STATUS_OK; ++i)
        st = ProbeFTDI_CMWriteDPAP(d, tap, PELLOW_REG_AP_DRW_W, words[i], i + 1 == count ? 1 : 0);
    return st;
}

// ---- transfer queue -------------------------------------------------------------------------

pellow_status_t ProbeFTDI_FlushIfFull(t_pellow_ProbeDescriptor* d, std::uint32_t tap) {
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    if (rec->pending_out + FTDI_TX_MARGIN > FTDI_TX_LIMIT)
        return Ftdi_driver::Execute_Pending(d, static_cast<int>(tap), 1);
    return STATUS_OK;
}

pellow_status_t ProbeFTDI_CMStartTransfers(t_pellow_ProbeDescriptor* d, std::uint32_t core, std::uint32_t* words,
                                           std::uint32_t capacity, std::uint32_t* count) {
    std::uint32_t r = 0;
    if (count) *count = 0;
    if (words == nullptr) capacity = 0;
    Ftdi_instance* rec = Need(d);
    if (rec == nullptr) return STATUS_API_FATAL_ERROR;
    const bool single = pellow_ops::SingleTap(d);
    const std::uint32_t tap = single ? 0 : core;
    const std::uint32_t ap = single ? core : 0;

    XferQueueStore_t* store = XferQueue_ForProbe(d->ProbeIndex);
    t_XferQueueSlot* slot = store ? XferQueue_CurrentSlot(store) : nullptr;
    if (slot == nullptr) return CORE_INVALIDINDEX;

    auto finish = [&](pellow_status_t status) {
        if (count) *count = r;
        return status;
    };
    auto execute = [&] { return Ftdi_driver::Execute_Pending(d, static_cast<int>(tap), 1); };
    auto select_core = [&]() -> pellow_status_t {
        if (d->SelectedDAP == core) return STATUS_OK;
        pellow_status_t st = ProbeFTDI_CMWriteDPAP(d, tap, PELLOW_REG_DP_SELECT_W, pellow_SelectValue(ap), 0);
        d->SelectedDAP = static_cast<std::uint16_t>(core);
        pellow_status_t fst = ProbeFTDI_FlushIfFull(d, tap);
        return st != STATUS_OK ? st : fst;
    };

    // A step that failed to append is not the end of the batch; the first such status is
    // kept so that a batch with a lost access never reports success.
    pellow_status_t step_failure = STATUS_OK;
    while (slot->entries > 0) {
        const t_XferQueueEntry& next = slot->ring[slot->tail % slot->capacity];
        if ((next.reg & 0x02) != 0 && r >= capacity) {
            // No room for this read's value: run what was built, leave the rest queued.
            pellow_status_t st = execute();
            return finish(st != STATUS_OK ? st : static_cast<pellow_status_t>(STATUS_API_INVALID_BUFFER_SIZE));
        }
        std::uint8_t req = 0;
        std::uint32_t write = 0, value = 0;
        if (XferQueue_Pop(store, &req, &write, &value) != XFERQUEUE_OK) {
            Settle(d, rec, tap);
            return finish(STATUS_API_INVALID_BUFFER_SIZE);
        }
        pellow_status_t st = STATUS_OK;
        switch (req & 0xF3) {
            case 0x01:  // AP write: the core's AP selected first
                st = select_core();
                [[fallthrough]];
            case 0x00:  // DP write
                if (st == STATUS_OK) st = ProbeFTDI_CMWriteDPAP(d, tap, req, value, 0);
                if (req == PELLOW_REG_DP_SELECT_W) d->SelectedDAP = static_cast<std::uint16_t>(core);
                if (st == STATUS_OK) st = ProbeFTDI_FlushIfFull(d, tap);
                break;
            case 0x02:  // DP read
                st = ProbeFTDI_CMReadDPAP(d, tap, req, &words[r], 0);
                ++r;
                break;
            case 0x03:  // AP read: posted, its value comes from RDBUFF
                st = select_core();
                if (st == STATUS_OK) st = ProbeFTDI_CMReadDPAP(d, tap, req, nullptr, 0);
                if (st == STATUS_OK) st = ProbeFTDI_FlushIfFull(d, tap);
                if (st == STATUS_OK) st = ProbeFTDI_CMReadDPAP(d, tap, PELLOW_REG_DP_RDBUFF_R, &words[r], 0);
                if (st == STATUS_OK) st = ProbeFTDI_FlushIfFull(d, tap);
                ++r;
                break;
            default:
                std::fprintf(stderr, "ProbeFTDI_CMStartTransfers: Fatal error - queued request was 0x%X\n",
                             static_cast<unsigned>(req & 0xF3));
                Settle(d, rec, tap);
                return finish(STATUS_API_FATAL_ERROR);
        }
        if (st != STATUS_OK && step_failure == STATUS_OK) step_failure = st;
        if (rec->pending_out + FTDI_TX_MARGIN > FTDI_TX_LIMIT || slot->entries == 0) {
            st = execute();
            if (st != STATUS_OK) return finish(st);
        }
    }
    return finish(step_failure);
}

// ---- not offered --------------------------------------------------------------------------

pellow_status_t ProbeFTDI_ProbeVersion(t_pellow_ProbeDescriptor*, std::uint32_t*, char*, char*, char*, std::size_t) {
    return UNSUPPORTED;
}
pellow_status_t ProbeFTDI_WireHoldReset(t_pellow_ProbeDescriptor*, std::uint8_t, std::uint8_t*) { return UNSUPPORTED; }
pellow_status_t ProbeFTDI_WireTimedReset(t_pellow_ProbeDescriptor*, std::uint32_t, std::uint8_t*) {
    return UNSUPPORTED;
}
pellow_status_t ProbeFTDI_WireSetIdleCycles(t_pellow_ProbeDescriptor*, std::uint32_t) { return UNSUPPORTED; }

// DP and AP register accesses of FTDI-API probes: one access becomes MPSSE commands for
// the wire in use (JTAG-DP scans or the SWD packet clocked bit by bit), appended to the
// probe's pending commands; a read registers a read-back entry and either runs the batch
// at once or stays queued until the batch is executed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "source/pellow/ftdi.h"

namespace {

// Largest command run one access appends (two JTAG scans with IR shifts and the most idle
// runs the engine allows come to under this).
constexpr int kScratch = FTDI_TX_LIMIT;

// Idle bytes one access appends at most.
constexpr std::uint32_t kIdleRunsMax = 64;

struct Builder {
    t_pellow_ProbeDescriptor* d;
    Ftdi_instance* r;
    std::uint8_t s[kScratch];
    int n = 0;

    void put(std::uint8_t b) { s[n++] = b; }
    void put(std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) s[n++] = b;
    }
    void tms(int high) {
        n += Ftdi_driver::Pin_Tms(d, s + n, high);
        r->tms_high = high ? 1 : 0;
    }
};

// Starts an access: sends first when the pending bytes leave less than the margin, and
// raises TMS when it is low.
std::uint8_t start_access(Builder& b) {
    if (b.r->pending_out + FTDI_TX_MARGIN > FTDI_TX_LIMIT) {
        std::uint8_t st = Ftdi_driver::Send_Pending(b.d);
        if (st) return st;
    }
    if (!b.r->tms_high) b.tms(1);
    return 0;
}

void record(Ftdi_in_entry* e, int bits, int bytes) {
    if (e->fmt_count >= FTDI_FMT_MAX) Ftdi_Assert("fmt < 64", "ProbeFTDI");
    e->fmt[e->fmt_count++] = static_cast<std::uint8_t>(bits);
    e->bytes += bytes;
}

// One SWD read packet (request, turnaround, ACK, data, parity) into entry e.
void swd_read_packet(Builder& b, Ftdi_in_entry* e, bool is_dp, std::uint32_t a, std::uint32_t* value) {
    b.put({MPSSE_BITS_OUT_MSB, 0x07, Swd_Request(is_dp, 0, a)});
    b.tms(0);
    if (is_dp) {
        const bool want_ack = value && a != 0;
        if (!want_ack) {
            b.put({MPSSE_BITS_OUT_MSB, 0x02, 0x00});
        } else {
            b.put({MPSSE_BITS_IN_MSB, 0x02});
            record(e, 3, 1);
        }
        if (!value) {
            b.put({MPSSE_BYTES_OUT, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
            b.put({MPSSE_BITS_OUT_MSB, 0x02, 0x00});
        } else {
            b.put({MPSSE_BYTES_IN_NEG, 0x03, 0x00});
            record(e, 32, 4);
            b.put({MPSSE_BITS_IN_MSB, 0x02});
            record(e, 3, 1);
        }
        e->in_type = IN_TYPE_DP;
        e->ack = want_ack ? &e->ack_byte : nullptr;
    } else {
        b.put({MPSSE_BITS_IN_MSB, 0x02});
        record(e, 3, 1);
        b.put({MPSSE_BYTES_IN_NEG, 0x03, 0x00});
        record(e, 32, 4);
        b.put({MPSSE_BITS_IN_MSB, 0x02});
        record(e, 3, 1);
        e->in_type = IN_TYPE_AP;
        e->ack = value ? &e->ack_byte : nullptr;
    }
    e->data = value;
}

// Builds a JTAG read into the entry at pending_entries.
void jtag_read(Builder& b, Ftdi_in_entry* e, int tap, bool is_ap, std::uint32_t a, std::uint32_t* value, bool flush) {
    Ftdi_instance* r = b.r;
    static const std::uint8_t zeros[4] = {};
    if (!is_ap && a == 0) {
        // DP IDCODE: the IDCODE instruction and 32 bits read, no ACK.
        b.n += Ftdi_driver::Jtag_Process(b.d, tap, b.s + b.n, JTAG_IDLE, 32, nullptr, JTAG_DR_READ, 0, nullptr,
                                         JTAG_DR_WRITE, 0, FTDI_IR_IDCODE);
        r->last_ir = FTDI_IR_IDCODE;
        e->in_type = IN_TYPE_DP;
        e->data = value;
    } else {
        const bool want = value != nullptr;
        const std::uint8_t request = static_cast<std::uint8_t>(0x1 | (a << 1));  // RnW 1, A[3:2]
        const std::uint8_t rdbuff = 0x7;                                         // RnW 1, A = RDBUFF
        auto scan = [&](std::uint8_t req, bool capture, std::uint32_t ir) {
            int ir_flag = r->last_ir == ir ? -1 : 0;
            b.n += Ftdi_driver::Jtag_Process(b.d, tap, b.s + b.n, JTAG_IDLE, 3, &req,
                                             capture ? JTAG_DR_WRITE_READ : JTAG_DR_WRITE, 32, zeros,
                                             capture ? JTAG_DR_READ : JTAG_DR_WRITE, ir_flag, ir);
            r->last_ir = ir;
        };
        if (!is_ap && (a == 1 || a == 2)) {
            scan(request, false, FTDI_IR_DPACC);
            scan(rdbuff, want, FTDI_IR_DPACC);
        } else if (is_ap && flush) {
            scan(request, false, FTDI_IR_APACC);
            r->last_ir = 0;  // the RDBUFF scan shifts DPACC in again
            scan(rdbuff, want, FTDI_IR_DPACC);
        } else {
            std::uint32_t ir = is_ap ? FTDI_IR_APACC : FTDI_IR_DPACC;
            scan(request, want, ir);
        }
        e->in_type = is_ap ? IN_TYPE_AP : (a == 1 ? IN_TYPE_CTRL_STAT : IN_TYPE_DP);
        e->ack = want ? &e->ack_byte : nullptr;
        e->data = value;
    }
    if (flush && e->bytes > 0) b.put(MPSSE_SEND_IMMEDIATE);
}

}  // namespace

std::uint8_t Swd_Request(int is_dp, int is_write, std::uint32_t a32) {
    std::uint32_t apndp = is_dp ? 0 : 1, rnw = is_write ? 0 : 1, a2 = a32 & 1, a3 = (a32 >> 1) & 1;
    std::uint32_t parity = (apndp + rnw + a2 + a3) & 1;
    return static_cast<std::uint8_t>(0x81 | apndp << 6 | rnw << 5 | a2 << 4 | a3 << 3 | parity << 2);
}

std::uint32_t Parity32(std::uint32_t word) { return static_cast<std::uint32_t>(__builtin_parity(word)); }

pellow_status_t ProbeFTDI_CMReadDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                                     std::uint32_t* value, std::uint8_t flush) {
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!r) {
        std::fputs("Ws: pellow FTDI - Fatal error - FTDI library absent when submitting DP/AP read\n", stderr);
        return STATUS_API_FATAL_ERROR;
    }
    if (d->WireProtocol != 1 && d->WireProtocol != 2) return PROBE_WIRENOTINITIALIZED;
    // A full set of read-back entries is decoded before another read is registered (an
    // SWD AP read with flush takes two).
    if (r->pending_entries + 2 > FTDI_IN_BUF_ENTRIES) {
        std::uint8_t st = Ftdi_driver::Execute_Pending(d, static_cast<int>(tap), 1);
        if (st) return st;
    }
    Ftdi_in_entry* e = &r->in_buf[r->pending_entries];
    std::memset(e, 0, sizeof *e);
    r->flush_now = flush ? 1 : 0;

    Builder b{d, r, {}, 0};
    if (std::uint8_t st = start_access(b)) return st;
    const bool is_ap = reg & 0x1;
    const std::uint32_t a = (reg >> 2) & 0x3;
    int entries = 0;
    if (d->WireProtocol == 1) {
        jtag_read(b, e, static_cast<int>(tap), is_ap, a, value, flush);
        entries = e->bytes > 0 ? 1 : 0;
    } else {
        swd_read_packet(b, e, !is_ap, a, value);
        entries = e->bytes > 0 ? 1 : 0;
        if (is_ap && flush) {
            // The posted AP value is replaced by RDBUFF's, read at once with its own entry.
            Ftdi_in_entry* e2 = &r->in_buf[r->pending_entries + entries];
            std::memset(e2, 0, sizeof *e2);
            b.tms(1);
            swd_read_packet(b, e2, true, 3, value);
            if (e2->bytes > 0) ++entries;
        }
        if (flush) b.put(MPSSE_SEND_IMMEDIATE);
        std::uint32_t idle = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(r->idle_bytes, 0)), kIdleRunsMax);
        if (idle > 0) {
            if (!r->tms_high) b.tms(1);
            b.put({MPSSE_BYTES_OUT, static_cast<std::uint8_t>(idle - 1), 0x00});
            for (std::uint32_t i = 0; i < idle; ++i) b.put(0x00);
        } else {
            r->tms_high = 0;
        }
    }
    if (std::uint8_t st = Ftdi_driver::Append_Pending(d, b.s, b.n)) return st;
    Ftdi_in_entry* last = &r->in_buf[r->pending_entries + std::max(entries - 1, 0)];
    r->pending_entries += entries;
    if (!flush) return 0;
    std::uint8_t st = Ftdi_driver::Execute_Pending(d, static_cast<int>(tap), 1);
    if (st) return st;
    if (entries > 0 && last->ack && last->ack_byte != 4) return WIRE_ACK_FAULT;
    return 0;
}

pellow_status_t ProbeFTDI_CMWriteDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                                      std::uint32_t value, std::uint8_t flush) {
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!r) {
        std::fputs("Ws: pellow FTDI - Fatal error - FTDI library absent when submitting DP/AP write\n", stderr);
        return STATUS_API_FATAL_ERROR;
    }
    if (d->WireProtocol != 1 && d->WireProtocol != 2) return PROBE_WIRENOTINITIALIZED;
    Builder b{d, r, {}, 0};
    if (std::uint8_t st = start_access(b)) return st;
    const bool is_ap = reg & 0x1;
    std::uint32_t a = (reg >> 2) & 0x3;
    if (d->WireProtocol == 1) {
        if (!is_ap && a == 0) {
            if (value & 0x1) {
                // DAPABORT through the ABORT instruction: 0b1000 then 31 zero bits.
                static const std::uint8_t abort_bits[5] = {0x08, 0, 0, 0, 0};
                b.n += Ftdi_driver::Jtag_Process(d, static_cast<int>(tap), b.s + b.n, JTAG_IDLE, 35, abort_bits,
                                                 JTAG_DR_WRITE, 0, nullptr, JTAG_DR_WRITE, 0, FTDI_IR_ABORT);
                r->last_ir = FTDI_IR_ABORT;
            }
            // The sticky-clear requests become a CTRL/STAT write (write-one-to-clear on JTAG).
            std::uint32_t clear = ((value & 0x02) ? 0x10u : 0u) | ((value & 0x04) ? 0x20u : 0u) |
                                  ((value & 0x10) ? 0x02u : 0u);
            value = r->last_ctrl_stat | clear;
            a = 1;
        }
        const std::uint32_t ir = is_ap ? FTDI_IR_APACC : FTDI_IR_DPACC;
        const std::uint8_t request = static_cast<std::uint8_t>(a << 1);  // RnW 0
        const std::uint8_t data[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        b.n += Ftdi_driver::Jtag_Process(d, static_cast<int>(tap), b.s + b.n, JTAG_IDLE, 3, &request, JTAG_DR_WRITE,
                                         32, data, JTAG_DR_WRITE, r->last_ir == ir ? -1 : 0, ir);
        r->last_ir = ir;
    } else {
        if (!is_ap && a == 1) b.put({MPSSE_BITS_OUT_MSB, 0x07, 0x00});  // eight idle clocks before CTRL/STAT
        b.put({MPSSE_BITS_OUT_MSB, 0x07, Swd_Request(!is_ap, 1, a)});
        b.put({MPSSE_TMS_OUT, 0x04, 0x10});  // turnaround, ACK, turnaround
        r->tms_high = 1;
        std::uint32_t p = r->idle_bytes >= 2 ? std::min<std::uint32_t>(static_cast<std::uint32_t>(r->idle_bytes) - 1,
                                                                       kIdleRunsMax)
                                             : 0;
        b.put({MPSSE_BYTES_OUT, static_cast<std::uint8_t>(p + 4), 0x00});
        b.put({static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24),
               static_cast<std::uint8_t>(Parity32(value))});
        for (std::uint32_t i = 0; i < p; ++i) b.put(0x00);
    }
    if (std::uint8_t st = Ftdi_driver::Append_Pending(d, b.s, b.n)) return st;
    return flush ? Ftdi_driver::Send_Pending(d) : 0;
}

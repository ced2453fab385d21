// The MPSSE engine under every FTDI-API operation: pin commands, the clock divisor and the
// speed table, JTAG scans with their TAP-state moves, the pending command buffer with its
// read-back entries, and the execution that reads the replies back and decodes them.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "source/pellow/ftdi.h"
#include "common/sleep.h"

namespace {

// The TAP state all FTDI-API probes share (their scans run under the server mutex).
JTAG_STATES g_tap_state = JTAG_RESET;

// How long a reply may keep the device's queue empty before the exchange fails, and how
// much of that is spent yielding before the wait sleeps a millisecond at a time.
constexpr std::chrono::milliseconds kReplyWait{1250};
constexpr std::chrono::milliseconds kReplySpin{2};

// The full IEEE 1149.1 state diagram; the first ten are the JTAG_STATES values.
enum : int { ST_SELECT_DR = 10, ST_CAPTURE_DR, ST_EXIT2_DR, ST_SELECT_IR, ST_CAPTURE_IR, ST_EXIT2_IR, ST_COUNT };
// The row is the current state and the column the TMS level at the clock. Tms_Path indexes it with
// the enum values directly, so the row order must follow them.
const int kNext[ST_COUNT][2] = {
    /* RESET     */ {JTAG_IDLE, JTAG_RESET},
    /* IDLE      */ {JTAG_IDLE, ST_SELECT_DR},
    /* SHIFT_DR  */ {JTAG_SHIFT_DR, JTAG_EXIT1_DR},
    /* EXIT1_DR  */ {JTAG_PAUSE_DR, JTAG_UPDATE_DR},
    /* PAUSE_DR  */ {JTAG_PAUSE_DR, ST_EXIT2_DR},
    /* SHIFT_IR  */ {JTAG_SHIFT_IR, JTAG_EXIT1_IR},
    /* EXIT1_IR  */ {JTAG_PAUSE_IR, JTAG_UPDATE_IR},
    /* PAUSE_IR  */ {JTAG_PAUSE_IR, ST_EXIT2_IR},
    /* UPDATE_DR */ {JTAG_IDLE, ST_SELECT_DR},
    /* UPDATE_IR */ {JTAG_IDLE, ST_SELECT_DR},
    /* SELECT_DR */ {ST_CAPTURE_DR, ST_SELECT_IR},
    /* CAPTURE_DR*/ {JTAG_SHIFT_DR, JTAG_EXIT1_DR},
    /* EXIT2_DR  */ {JTAG_SHIFT_DR, JTAG_UPDATE_DR},
    /* SELECT_IR */ {ST_CAPTURE_IR, JTAG_RESET},
    /* CAPTURE_IR*/ {JTAG_SHIFT_IR, JTAG_EXIT1_IR},
    /* EXIT2_IR  */ {JTAG_SHIFT_IR, JTAG_UPDATE_IR},
};

// Sixteen bytes give 128 one bits, the largest piece Emit::ones passes to shift in one call.
const std::uint8_t kOnes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The whole word must match, version bits included. For any other IDCODE, Ir_Length gives 0 and
// Jtag_Process adds no idle clocks after a scan.
bool is_arm_dp(std::uint32_t idcode) { return idcode == 0x0BA01477 || idcode == 0x4BA00477; }

// Bit strings are LSB first: bit 10 is bit 2 of byte 1. A null string reads as zeros.
int bit_of(const std::uint8_t* data, int bit) { return data ? (data[bit / 8] >> (bit % 8)) & 1 : 0; }

// Command bytes being built, and the read-back entry their read commands report to.
struct Emit {
    std::uint8_t* buf;
    int n;
    // Null when no read-back entry is free; record then does nothing.
    Ftdi_in_entry* entry;

    void put(std::uint8_t b) { buf[n++] = b; }
    // Notes the useful bits of one read command and the bytes the device answers with; three bits
    // still arrive as one byte. Both must match the commands emitted, because Execute_Pending
    // reads by the byte total and ExtractScanInData walks the widths.
    void record(int bits, int reply_bytes) {
        if (!entry) return;
        if (entry->fmt_count == FTDI_FMT_MAX)
            Ftdi_Assert("(fmt != (int)(sizeof(in_buf[0].fmt) / sizeof(in_buf[0].fmt[0])))", "ProbeFTDI");
        // A width has one byte of room in fmt.
        if (bits > 255) Ftdi_Assert("(cnt * 8) <= 255", "ProbeFTDI");
        entry->fmt[entry->fmt_count++] = static_cast<std::uint8_t>(bits);
        entry->bytes += reply_bytes;
    }
    // Shifts nbits of an LSB-first bit string (null: zeros) the way `kind` says.
    void shift(JTAG_PROCDR kind, const std::uint8_t* data, int nbits) {
        // 35 bits become a 4-byte command and a 3-bit command; off then points at the byte holding
        // the remaining bits.
        int whole = nbits / 8, rest = nbits % 8, off = 0;
        while (whole > 0) {
            // One byte-read command records at most 31 bytes (248 bits fit its fmt place).
            int chunk = kind == JTAG_DR_WRITE ? whole : std::min(whole, 31);
            std::uint8_t op = kind == JTAG_DR_WRITE ? MPSSE_BYTES_OUT
                              : kind == JTAG_DR_READ ? MPSSE_BYTES_IN
                                                     : MPSSE_BYTES_INOUT;
            put(op);
            // MPSSE lengths are sent as count minus one, low byte first: four bytes are 03 00.
            put(static_cast<std::uint8_t>((chunk - 1) & 0xFF));
            put(static_cast<std::uint8_t>((chunk - 1) >> 8));
            // A read-only command carries no payload; extra bytes here would be taken as the next
            // opcodes.
            if (kind != JTAG_DR_READ)
                for (int i = 0; i < chunk; ++i) put(data ? data[off + i] : 0);
            if (kind != JTAG_DR_WRITE) record(chunk * 8, chunk);
            off += chunk;
            whole -= chunk;
        }
        if (rest) {
            std::uint8_t op = kind == JTAG_DR_WRITE ? MPSSE_BITS_OUT
                              : kind == JTAG_DR_READ ? MPSSE_BITS_IN
                                                     : MPSSE_BITS_INOUT;
            put(op);
            put(static_cast<std::uint8_t>(rest - 1));
            // The mask clears the bits above the ones asked for: with rest 3, just bits 0 to 2 of
            // the byte survive.
            if (kind != JTAG_DR_READ) put(data ? static_cast<std::uint8_t>(data[off] & ((1u << rest) - 1)) : 0);
            // A bit read is answered with a whole byte, so it counts one reply byte whatever its
            // width.
            if (kind != JTAG_DR_WRITE) record(rest, 1);
        }
    }
    // Goes out as plain writes, so nothing is recorded and the bits coming back are dropped. Zero
    // or less emits nothing.
    void ones(int nbits) {
        while (nbits > 0) {
            int k = std::min(nbits, 128);
            shift(JTAG_DR_WRITE, kOnes, k);
            nbits -= k;
        }
    }
};

}  // namespace

// ---- pins ----------------------------------------------------------------------------------

int Ftdi_driver::Pin_Tms(t_pellow_ProbeDescriptor* d, std::uint8_t* buf, int flag) {
    // Builds the command in buf without sending it; the caller adds the returned length to its
    // run, and 0 means there is no instance.
    Ftdi_instance* r = Instance(d);
    if (!r) return 0;
    // The command sets the whole low byte at once, so low_pins remembers the other pins' levels
    // and must be updated before it is sent.
    r->low_pins = flag ? (r->low_pins | FTDI_PIN_TMS) : (r->low_pins & ~FTDI_PIN_TMS);
    buf[0] = MPSSE_SET_LOW;
    buf[1] = r->low_pins;
    buf[2] = Low_Direction(d);
    return 3;
}

// The pin is active low: a nonzero flag clears its bit. The command goes out at once instead of
// joining the pending bytes, and null is the success value.
const char* Ftdi_driver::Pin_Gpiol2(t_pellow_ProbeDescriptor* d, int flag) {
    Ftdi_instance* r = Instance(d);
    if (!r) return D2xx_StatusText(D2XX_INVALID_HANDLE);
    r->low_pins = flag ? (r->low_pins & ~FTDI_PIN_GPIOL2) : (r->low_pins | FTDI_PIN_GPIOL2);
    const std::uint8_t cmd[3] = {MPSSE_SET_LOW, r->low_pins, Low_Direction(d)};
    return Write_Read(d, 3, cmd, 0, nullptr);
}

const char* Ftdi_driver::Pin_Gpioh1(t_pellow_ProbeDescriptor* d, int flag) {
    Ftdi_instance* r = Instance(d);
    if (!r) return D2xx_StatusText(D2XX_INVALID_HANDLE);
    // Other device types return the success value with nothing sent.
    if (Device_Type(d) != D2XX_TYPE_2232H) return nullptr;
    r->high_pins = flag ? (r->high_pins & ~FTDI_PIN_GPIOH1) : (r->high_pins | FTDI_PIN_GPIOH1);
    const std::uint8_t cmd[3] = {MPSSE_SET_HIGH, r->high_pins, FTDI_HIGH_DIRECTION};
    return Write_Read(d, 3, cmd, 0, nullptr);
}

// The 2232H has this signal on the high pin byte, other types on the low one. Either way a nonzero
// flag drives it low and the three bytes are left for the caller to send.
int Ftdi_driver::Pin_Select_Queued(t_pellow_ProbeDescriptor* d, std::uint8_t* buf, int flag) {
    Ftdi_instance* r = Instance(d);
    if (!r) return 0;
    if (Device_Type(d) == D2XX_TYPE_2232H) {
        r->high_pins = flag ? (r->high_pins & ~FTDI_PIN_GPIOH0) : (r->high_pins | FTDI_PIN_GPIOH0);
        buf[0] = MPSSE_SET_HIGH;
        buf[1] = r->high_pins;
        buf[2] = FTDI_HIGH_DIRECTION;
    } else {
        r->low_pins = flag ? (r->low_pins & ~FTDI_PIN_GPIOL3) : (r->low_pins | FTDI_PIN_GPIOL3);
        buf[0] = MPSSE_SET_LOW;
        buf[1] = r->low_pins;
        buf[2] = Low_Direction(d);
    }
    return 3;
}

const char* Ftdi_driver::Pin_Select(t_pellow_ProbeDescriptor* d, int flag) {
    std::uint8_t cmd[3];
    // A length other than 3 can come just from a missing instance.
    if (Pin_Select_Queued(d, cmd, flag) != 3) return D2xx_StatusText(D2XX_INVALID_HANDLE);
    return Write_Read(d, 3, cmd, 0, nullptr);
}

// ---- clock ---------------------------------------------------------------------------------

const char* Ftdi_driver::Set_Divisor(t_pellow_ProbeDescriptor* d, std::uint32_t word) {
    std::uint8_t cmd[4];
    std::uint32_t n = 0;
    // The word carries the divisor in its low byte and the divide flag in bits 16 to 23: 0x05003B
    // turns divide-by-5 on and sets divisor 59. Flag 0 sends no divide command, as for devices
    // that are not high speed.
    std::uint32_t flag = (word >> 16) & 0xFF;
    if (flag == 5) cmd[n++] = MPSSE_DIV5_ON;
    else if (flag != 0) cmd[n++] = MPSSE_DIV5_OFF;
    cmd[n++] = MPSSE_SET_DIVISOR;
    cmd[n++] = static_cast<std::uint8_t>(word & 0xFF);
    // The divisor's high byte is fixed at zero, so divisors stop at 255.
    cmd[n++] = 0x00;
    std::uint32_t written = 0;
    d2xx_status_t st = Write_Raw(d, cmd, n, &written);
    if (st) return D2xx_StatusText(st);
    // A short write is a failure even when the library reports success.
    return written < n ? FTDI_TEXT_NOWRITE : nullptr;
}

void Ftdi_driver::Set_Idle(t_pellow_ProbeDescriptor* d, std::int32_t n) {
    Ftdi_instance* r = Instance(d);
    if (!r) return;
    if (n == 0) {
        // A request of 0 lengthens the current setting by two per call. The test stops it at 16
        // from an even value and at 17 from an odd one.
        if (r->idle_bytes_set <= 15) r->idle_bytes_set += 2;
    } else {
        // A negative request ends up as 0, which leaves the idle run out.
        r->idle_bytes_set = std::clamp(n, 0, 16);
    }
    r->idle_bytes = r->idle_bytes_set;
}

// Fills the table from fastest to slowest with the clocks base / (2 * divisor + 2) that come out
// as multiples of 50 kHz. ProbeFTDI_FindSpeedIndex relies on this order.
void Ftdi_driver::Build_Speed_Table(bool high_speed) {
    const std::uint32_t base = high_speed ? 60000 : 12000;
    std::memset(speed_table, 0, sizeof speed_table);
    std::uint32_t k = base, last = 0;
    std::uint8_t flag = 1;
    int n = 0;
    for (int j = 0; j < 256; ++j) {
        // At 60 MHz, divisor 198 gives 60000 / 398 = 150 after truncation, so the switch comes on
        // the following turn.
        if (high_speed && last == 150) {
            // Below 150 kHz the divide-by-5 clock takes over.
            k = base / 5;
            flag = 5;
            int i = 0;
            while (i < 255 && k / (2 * i + 2) >= 150) ++i;
            // The search stops at 40, where 12000 / 82 = 146 is the first value under 150. That
            // one is no multiple of 50, so the first divided entry is 100 kHz at divisor 59.
            j = i;
            // Any value other than 150 would do here: it keeps the switch from being taken again
            // on the next turn.
            last = 140;
        }
        std::uint32_t f = k / (2 * j + 2);
        // Truncation can yield the same clock twice. Divisors 117 and 118 on the 12 MHz clock both
        // give 50, and the second one ends the table.
        if (f < 50 || f == last) break;
        // Divisor 6 on the 60 MHz clock gives 4285 kHz and is left out, so neighbouring entries
        // may be more than one divisor apart.
        if (f % 50) continue;
        if (n > 32) break;
        speed_table[n] = {static_cast<std::uint8_t>(j), flag, f};
        ++n;
        last = f;
    }
    speed_last = n - 1;
}

// Turns the wanted clock into a divisor and looks for the table interval holding it. For 4000 kHz
// at high speed, 60000 / 8000 = 7.5 becomes divisor 7, whose entry is 3750 kHz.
pellow_status_t ProbeFTDI_FindSpeedIndex(t_pellow_ProbeDescriptor* d, std::uint32_t khz, std::int32_t* index) {
    Ftdi_driver* drv = Ftdi_driver::Of(d);
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!drv || !r) return STATUS_API_FATAL_ERROR;
    const int last = drv->speed_last;
    const Ftdi_speed_entry* t = drv->speed_table;
    // With fewer than two entries there is no interval to search, so the default index 1 is
    // reported as success.
    if (last < 1 || t[0].khz == 0) {
        if (index) *index = 1;
        return 0;
    }
    // The first entry is the fastest and the last the slowest. The clamp also keeps a request of 0
    // from dividing by zero below.
    std::uint32_t w = std::clamp(khz, t[last].khz, t[0].khz);
    const bool hs = Ftdi_driver::High_Speed(d);
    const std::uint32_t base = r->base_khz ? r->base_khz : (hs ? 60000 : 12000);
    double dv = static_cast<double>(base) / (2.0 * w);
    bool divided = false;
    // A divisor byte reaches 255, a ratio of 256. 100 kHz needs 60000 / 200 = 300, so the 12 MHz
    // clock is used: 12000 / 200 = 60, divisor 59.
    if (dv > 256 && hs) {
        dv = static_cast<double>(base / 5) / (2.0 * w);
        divided = true;
    }
    // The clock is base / (2 * (divisor + 1)), hence the minus one; rounding up picks the slower
    // side of an inexact ratio.
    if (dv != 0) dv = std::ceil(dv - 1);
    // A divisor on the divided clock is compared with the divided-clock entries only; the
    // undivided one with the undivided entries.
    int lo = 0, hi = last;
    if (hs) {
        // Stays one past the end when the table holds no divided entry, which leaves the whole
        // range to the undivided case.
        int first5 = last + 1;
        for (int i = 0; i <= last; ++i)
            if (t[i].divide == 5) {
                first5 = i;
                break;
            }
        if (divided && first5 <= last) lo = first5;
        else if (!divided && first5 > 0) hi = first5 - 1;
    }
    int idx;
    int found = -1;
    // Stops before hi because the test reads the entry after i. A divisor lying between two
    // entries takes the lower one.
    for (int i = lo; i < hi; ++i)
        if (t[i].divisor <= dv && dv < t[i + 1].divisor) {
            found = i;
            break;
        }
    // Outside the range the nearest end is used: 110 kHz gives divided divisor 54, below the first
    // divided entry's 59, and so becomes 100 kHz.
    if (found >= 0) idx = found;
    else if (dv >= t[hi].divisor) idx = hi;
    else idx = lo;
    // Index 0 is kept out because ProbeFTDI_ApplySpeedIndex reads 0 as "use the stored setting". A
    // request for the top clock therefore gets entry 1.
    idx = std::clamp(idx, 1, last);
    if (index) *index = idx;
    return 0;
}

pellow_status_t ProbeFTDI_ApplySpeedIndex(t_pellow_ProbeDescriptor* d, std::int32_t index) {
    Ftdi_driver* drv = Ftdi_driver::Of(d);
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!drv || !r) return STATUS_API_FATAL_ERROR;
    if (index == 0) index = r->speed_index_set ? r->speed_index_set : 1;
    // A closed device or an index out of range returns success with nothing sent and speed_index
    // unchanged.
    if (index < 0 || index >= 32 || !d->IsOpen || !d->DeviceHandle) return 0;
    const Ftdi_speed_entry& e = drv->speed_table[index];
    std::uint32_t word = e.divisor;
    // Devices that are not high speed keep flag 0, so Set_Divisor sends them no divide-by-5
    // command.
    if (Ftdi_driver::High_Speed(d)) word |= std::uint32_t{e.divide} << 16;
    if (Ftdi_driver::Set_Divisor(d, word)) return PROBE_INVALID_FREQ;
    r->speed_index = index;
    // Makes the next DP/AP access write the TMS pin again instead of trusting the remembered
    // level.
    r->tms_high = 0;
    return 0;
}

pellow_status_t ProbeFTDI_WireSetSpeed(t_pellow_ProbeDescriptor* d, std::uint32_t hz) {
    Ftdi_driver* drv = Ftdi_driver::Of(d);
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!drv || !r) return STATUS_API_FATAL_ERROR;
    const bool hs = Ftdi_driver::High_Speed(d);
    // Set before the search below, which takes its base clock from here.
    r->base_khz = hs ? 60000 : 12000;
    r->speed_khz = hz / 1000;
    drv->Build_Speed_Table(hs);
    // Rates under 1000 Hz truncate to 0: the table is rebuilt, but the device clock stays as it
    // was.
    if (r->speed_khz == 0) return 0;
    std::int32_t idx = 1;
    ProbeFTDI_FindSpeedIndex(d, r->speed_khz, &idx);
    // Stored before the device is touched, so a later ProbeFTDI_ApplySpeedIndex with 0 uses this
    // choice even if applying it fails now.
    r->speed_index_set = idx;
    return ProbeFTDI_ApplySpeedIndex(d, idx);
}

namespace {
// Prefers the applied index, then the chosen one, then 1. The result is written back, so even a
// query leaves speed_index filled in.
std::int32_t current_index(Ftdi_instance* r) {
    std::int32_t idx = r->speed_index ? r->speed_index : (r->speed_index_set ? r->speed_index_set : 1);
    if (idx < 0 || idx >= FTDI_SPEED_ENTRIES) idx = 1;
    r->speed_index = idx;
    return idx;
}
}  // namespace

pellow_status_t ProbeFTDI_WireGetSpeed(t_pellow_ProbeDescriptor* d, std::uint32_t* hz) {
    Ftdi_driver* drv = Ftdi_driver::Of(d);
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    // Cleared first, so failures and closed devices report 0 Hz.
    if (hz) *hz = 0;
    if (!drv || !r) return STATUS_API_FATAL_ERROR;
    std::int32_t idx = current_index(r);
    if (hz && d->IsOpen) *hz = drv->speed_table[idx].khz * 1000;
    return 0;
}

// Unlike ProbeFTDI_WireGetSpeed, this reports the table's clock for a closed device too. Null
// outputs are skipped.
pellow_status_t ProbeFTDI_SpeedIndexInfo(t_pellow_ProbeDescriptor* d, std::int32_t* index, std::uint32_t* khz,
                                         std::int32_t* protocol) {
    Ftdi_driver* drv = Ftdi_driver::Of(d);
    Ftdi_instance* r = Ftdi_driver::Instance(d);
    if (!drv || !r) return STATUS_API_FATAL_ERROR;
    std::int32_t idx = current_index(r);
    if (index) *index = idx;
    if (khz) *khz = drv->speed_table[idx].khz;
    if (protocol) *protocol = d->WireProtocol;
    return 0;
}

// ---- JTAG ----------------------------------------------------------------------------------

JTAG_STATES Ftdi_driver::Tap_State() { return g_tap_state; }
// Changes the record alone and clocks nothing; the caller must know that the TAPs really are in
// this state, since later moves start from it.
void Ftdi_driver::Set_Tap_State(JTAG_STATES state) { g_tap_state = state; }

int Ftdi_driver::Ir_Length(std::uint32_t idcode) { return is_arm_dp(idcode) ? 4 : 0; }

// Returns the number of clocks and their TMS levels, first clock in bit 0. Idle to Shift-DR is
// high, low, low: 3 clocks, bits 0x01. Equal or out-of-range states give 0 clocks.
int Ftdi_driver::Tms_Path(JTAG_STATES from, JTAG_STATES to, std::uint8_t* bits) {
    if (bits) *bits = 0;
    if (from == to || from < 0 || static_cast<int>(from) >= ST_COUNT || to < 0 || to > JTAG_UPDATE_IR) return 0;
    // Five clocks with TMS high reach reset from any state, so this works even when the recorded
    // state is wrong.
    if (to == JTAG_RESET) {
        if (bits) *bits = 0x1F;
        return 5;
    }
    // Breadth-first, TMS low tried first: the shortest move.
    int prev[ST_COUNT], via[ST_COUNT];
    // -2 marks a state not reached yet, -1 the start.
    std::fill(prev, prev + ST_COUNT, -2);
    int queue[ST_COUNT], head = 0, tail = 0;
    queue[tail++] = from;
    prev[from] = -1;
    while (head < tail && prev[to] == -2) {
        int s = queue[head++];
        for (int tms = 0; tms < 2; ++tms) {
            int nx = kNext[s][tms];
            if (prev[nx] != -2) continue;
            prev[nx] = s;
            via[nx] = tms;
            queue[tail++] = nx;
        }
    }
    int path[ST_COUNT], len = 0;
    // The walk goes back from the target, so path holds the last clock first; the loop below
    // reverses it. The longest move between JTAG_STATES values takes seven clocks, which is what
    // one TMS command can carry.
    for (int s = to; s != from; s = prev[s]) path[len++] = via[s];
    std::uint8_t b = 0;
    for (int i = 0; i < len; ++i) b |= static_cast<std::uint8_t>(path[len - 1 - i] << i);
    if (bits) *bits = b;
    return len;
}

// Emits the TMS command for the move and records the new state at once, so commands must be sent
// in the order they are built. No command is needed when the state does not change.
int Ftdi_driver::Move_To(std::uint8_t* buf, JTAG_STATES to, int last_bit, bool read) {
    std::uint8_t bits = 0;
    int count = Tms_Path(g_tap_state, to, &bits);
    g_tap_state = to;
    if (count == 0) return 0;
    buf[0] = read ? MPSSE_TMS_OUT_READ : MPSSE_TMS_OUT;
    buf[1] = static_cast<std::uint8_t>(count - 1);
    // Bit 7 is the TDI level held during the TMS clocks. That lets the last data bit go out on the
    // clock that leaves the shift state.
    buf[2] = static_cast<std::uint8_t>(bits | (last_bit ? 0x80 : 0));
    return 3;
}

void Ftdi_driver::Concat_Bits(std::uint8_t* dest, int bits_a, const std::uint8_t* a, int bits_b,
                              const std::uint8_t* b) {
    int total = bits_a + bits_b;
    // Bits are only ORed in afterwards, so dest must start at zero and must not overlap a or b.
    // With 3 and 32 bits, five bytes are cleared and b starts at bit 3 of the first.
    std::memset(dest, 0, static_cast<std::size_t>((total + 7) / 8));
    for (int i = 0; i < bits_a; ++i)
        if (bit_of(a, i)) dest[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
    for (int i = 0; i < bits_b; ++i)
        if (bit_of(b, i)) dest[(bits_a + i) / 8] |= static_cast<std::uint8_t>(1 << ((bits_a + i) % 8));
}

// Appends an IR scan unless ir_flag is -1, then one DR scan of up to two segments, ending in
// end_state. Nothing is sent; the return value is the length written to buf. Reads are recorded in
// the entry at pending_entries, which the caller has to clear beforehand and count afterwards.
int Ftdi_driver::Jtag_Process(t_pellow_ProbeDescriptor* d, int tap, std::uint8_t* buf, JTAG_STATES end_state,
                              int bits1, const std::uint8_t* data1, JTAG_PROCDR kind1, int bits2,
                              const std::uint8_t* data2, JTAG_PROCDR kind2, int ir_flag, std::uint32_t ir_value) {
    Ftdi_instance* r = Instance(d);
    if (!r) return 0;
    static const Ftdi_tap kNoTap{};
    const Ftdi_tap& t = (tap >= 0 && tap < FTDI_MAX_TAPS) ? r->taps[tap] : kNoTap;
    Ftdi_in_entry* entry = r->pending_entries < FTDI_IN_BUF_ENTRIES ? &r->in_buf[r->pending_entries] : nullptr;
    Emit e{buf, 0, entry};
    const int ir_len = t.ir_len > 0 ? std::min(t.ir_len, 32) : 4;
    // With the limits here the IR string is at most 64 + 32 + 64 = 160 bits, 20 of the 24 bytes in
    // ir.
    const int ir_before = std::clamp(t.ir_before, 0, 64), ir_after = std::clamp(t.ir_after, 0, 64);
    const int taps_before = std::clamp(t.taps_before, 0, 64), taps_after = std::clamp(t.taps_after, 0, 64);

    if (ir_flag != -1) {
        e.n += Move_To(e.buf + e.n, JTAG_SHIFT_IR);
        std::uint8_t ir[24] = {};
        int total = ir_before + ir_len + ir_after;
        for (int i = 0; i < total; ++i) {
            // The other TAPs in the chain get ones, the BYPASS instruction, so each adds a single
            // bit to the DR scan.
            int v = (i < ir_before || i >= ir_before + ir_len) ? 1 : static_cast<int>((ir_value >> (i - ir_before)) & 1);
            if (v) ir[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8));
        }
        // The last bit is left for the move below, because the TAP shifts once more on the clock
        // that leaves Shift-IR.
        e.shift(JTAG_DR_WRITE, ir, total - 1);
        e.n += Move_To(e.buf + e.n, bits1 > 0 ? JTAG_SHIFT_DR : end_state, bit_of(ir, total - 1));
    }

    if (bits1 > 0) {
        struct Segment {
            int bits;
            const std::uint8_t* data;
            JTAG_PROCDR kind;
        } seg[2] = {{bits1, data1, kind1}, {bits2, data2, kind2}};
        int nseg = bits2 > 0 ? 2 : 1;
        std::uint8_t joined[8];
        // Two writes become one bit string: 3 request bits and 32 data bits go out as one 35-bit
        // segment. The bound keeps the result inside joined.
        if (nseg == 2 && kind1 == JTAG_DR_WRITE && kind2 == JTAG_DR_WRITE && bits1 + bits2 <= 63) {
            Concat_Bits(joined, bits1, data1, bits2, data2);
            seg[0] = {bits1 + bits2, joined, JTAG_DR_WRITE};
            nseg = 1;
        }
        // After an IR scan the TAP is already here and this emits nothing.
        e.n += Move_To(e.buf + e.n, JTAG_SHIFT_DR);
        // One clock per bypassed TAP ahead of the target, as a write, so those bits do not reach
        // the reply.
        e.ones(taps_before);
        // A pure read has no data to push into place, so the trailing bypass clocks are left out.
        int after = (nseg == 1 && seg[0].kind == JTAG_DR_READ) ? 0 : taps_after;
        int held_bit = 0;
        bool held_read = false;
        for (int i = 0; i < nseg; ++i) {
            bool hold = i == nseg - 1 && after == 0;
            int nbits = seg[i].bits - (hold ? 1 : 0);
            e.shift(seg[i].kind, seg[i].data, nbits);
            if (hold) {
                // The final bit travels with the TMS move; if it is read, the move must sample TDO
                // as well.
                held_bit = seg[i].kind == JTAG_DR_READ ? 0 : bit_of(seg[i].data, seg[i].bits - 1);
                held_read = seg[i].kind != JTAG_DR_WRITE;
            }
        }
        if (after > 0) {
            // With trailing bypass bits, the last of them takes the exit clock instead, and the
            // data segments are shifted whole.
            e.ones(after - 1);
            held_bit = 1;
            held_read = false;
        }
        std::uint8_t path = 0;
        // Must be taken before Move_To, which overwrites the state the path starts from.
        int clocks = Tms_Path(g_tap_state, end_state, &path);
        int moved = Move_To(e.buf + e.n, end_state, held_bit, held_read);
        e.n += moved;
        if (moved && held_read) {
            e.record(1, 1);
            // The sampled byte fills from the top, so the decoder needs the clock count to find
            // the first bit: three clocks from Shift-DR to idle put it at bit 5.
            if (entry) entry->close_clocks = static_cast<std::uint8_t>(clocks);
        }
        if (end_state == JTAG_IDLE && is_arm_dp(t.idcode)) {
            for (int i = 0; i < std::clamp(r->idle_bytes, 0, 64); ++i) {
                e.put(MPSSE_TMS_OUT);
                // Seven clocks with TMS low per command, so an idle setting of 2 adds 14 clocks in
                // Run-Test/Idle.
                e.put(0x06);
                e.put(0x00);
            }
        }
    }
    g_tap_state = end_state;
    return e.n;
}

// ---- pending commands and their replies ------------------------------------------------------

std::uint8_t Ftdi_driver::Send_Pending(t_pellow_ProbeDescriptor* d) {
    Ftdi_instance* r = Instance(d);
    if (!r) return STATUS_API_FATAL_ERROR;
    if (r->pending_out <= 0) {
        r->pending_out = 0;
        return 0;
    }
    int n = std::min<int>(r->pending_out, FTDI_TX_LIMIT);
    // While replies are outstanding the device is told to send them at once instead of holding
    // them for its latency timer.
    if (r->pending_entries > r->first_unread && d->TxPacket[n - 1] != MPSSE_SEND_IMMEDIATE)
        d->TxPacket[n++] = MPSSE_SEND_IMMEDIATE;  // TxPacket holds FTDI_TX_LIMIT + 1 bytes
    const char* text = Write_Read(d, static_cast<std::uint32_t>(n), d->TxPacket, 0, nullptr);
    // Cleared on failure too, so failed commands are not sent a second time.
    r->pending_out = 0;
    return text ? static_cast<std::uint8_t>(STATUS_HWIF_TRANSFER_ERROR) : std::uint8_t{0};
}

std::uint8_t Ftdi_driver::Append_Pending(t_pellow_ProbeDescriptor* d, const std::uint8_t* bytes, int n) {
    Ftdi_instance* r = Instance(d);
    if (!r) return STATUS_API_FATAL_ERROR;
    if (n <= 0) return 0;
    if (n > FTDI_TX_LIMIT) return STATUS_API_INVALID_BUFFER_SIZE;
    // Sends what is queued first, which keeps the command order and keeps one access whole in a
    // single buffer.
    if (r->pending_out + n > FTDI_TX_LIMIT) {
        std::uint8_t st = Send_Pending(d);
        if (st) return st;
    }
    std::memcpy(d->TxPacket + r->pending_out, bytes, static_cast<std::size_t>(n));
    r->pending_out += n;
    return 0;
}

int Ftdi_driver::Entry_Bytes(t_pellow_ProbeDescriptor*, const Ftdi_in_entry* entry) {
    if (!entry) return 0;
    int count = std::clamp(entry->fmt_count, 0, FTDI_FMT_MAX);
    int first = -1, sum = 0;
    for (int i = 0; i < count; ++i) {
        int f = entry->fmt[i];
        // Stops where the first nonzero width comes up again: widths 3, 32, 3 count 1 + 4 = 5
        // bytes.
        if (first >= 0 && i > first && f == entry->fmt[first]) break;
        if (first < 0 && f != 0) first = i;
        sum += f < 8 ? 1 : f / 8;
    }
    return sum;
}

// Packs a raw JTAG reply in place and returns its new length. A register read with no trailing
// TAPs has widths 3, 24, 7, 1 in 6 bytes; it becomes the ACK byte and four data bytes, the closing
// bit landing in bit 7 of the last.
int ExtractScanInData(t_pellow_ProbeDescriptor*, const Ftdi_in_entry* entry, std::uint8_t* reply, int length, int unit,
                      IN_TYPE) {
    if (!entry || !reply || length <= 0) return 0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>((length + 3) & ~3), 0);
    const int count = std::clamp(entry->fmt_count, 0, FTDI_FMT_MAX);
    const int clocks = std::clamp(unit, 1, 8);
    int in = 0, o = 0, partial = 8;  // partial: bits held by the last output byte
    for (int i = 0; i < count && in < length; ++i) {
        int f = entry->fmt[i];
        if (f == 0) continue;
        if (i == count - 1 && entry->close_clocks) {
            // The closing TMS read: the last data bit joins the bits before it.
            int bit = (reply[in++] >> (8 - clocks)) & 1;
            if (o > 0 && partial < 8) {
                out[o - 1] |= static_cast<std::uint8_t>(bit << partial);
                ++partial;
            } else {
                // No partly filled byte precedes the bit, so it starts one of its own.
                out[o++] = static_cast<std::uint8_t>(bit);
                partial = 1;
            }
        } else if (f >= 8) {
            // A reply shorter than the widths promise is cut at its end.
            int nb = std::min(f / 8, length - in);
            std::memcpy(out.data() + o, reply + in, static_cast<std::size_t>(nb));
            in += nb;
            o += nb;
            partial = 8;
        } else {
            // LSB-first bit reads fill the byte from the top: three bits sit in bits 7 to 5 and
            // move down by 5.
            out[o++] = static_cast<std::uint8_t>(reply[in++] >> (8 - f));
            partial = f;
        }
    }
    std::memcpy(reply, out.data(), static_cast<std::size_t>(o));
    return o;
}

// Stores results through the pointers kept in the entry, so for queued reads the caller's
// variables must stay valid until the batch has run.
std::uint8_t Ftdi_driver::Decode_Entry(t_pellow_ProbeDescriptor* d, int, Ftdi_in_entry* entry, std::uint8_t* reply) {
    Ftdi_instance* r = Instance(d);
    if (!r || !entry) return STATUS_API_FATAL_ERROR;
    const bool jtag = d->WireProtocol == 1;
    int len = entry->bytes;
    if (!reply) len = 0;
    // SWD replies are used as they arrive; JTAG ones need their split bits joined first.
    if (jtag && len > 0)
        len = ExtractScanInData(d, entry, reply, len, entry->close_clocks ? entry->close_clocks : 3,
                                static_cast<IN_TYPE>(entry->in_type));
    int pos = 0;
    std::uint8_t ack = 0;
    if (entry->ack) {
        if (pos >= len) {
            *entry->ack = 0;
            return WIRE_ACK_FAULT;
        }
        ack = reply[pos++];
        if (jtag) {
            // OK/FAULT (0b010) is the engine's OK; 0b100 is no JTAG-DP answer at all (a TAP
            // left in BYPASS shifts ones), so it must not read as OK: bit 3 marks it.
            ack = ack == 2 ? 4 : (ack == 4 ? 0x0C : ack);
        } else {
            // The bits are read MSB first, so the first one on the wire ends up in bit 2 and an OK
            // reply reads as 4.
            ack &= 7;
        }
    }
    // With fewer than four bytes left the caller's value is not touched.
    if (entry->data && pos + 4 <= len) {
        std::uint32_t v = std::uint32_t{reply[pos]} | std::uint32_t{reply[pos + 1]} << 8 |
                          std::uint32_t{reply[pos + 2]} << 16 | std::uint32_t{reply[pos + 3]} << 24;
        pos += 4;
        // ProbeFTDI_CMWriteDPAP merges this value into the CTRL/STAT write that replaces a JTAG
        // sticky-clear request.
        if (entry->in_type == IN_TYPE_CTRL_STAT) r->last_ctrl_stat = v;
        *entry->data = v;
        if (!jtag && entry->ack && pos < len) {
            // Parity is the first of the three bits read after the data, hence bit 2.
            std::uint32_t parity = ((reply[pos++] & 7) >> 2) & 1;
            // The value is already stored by now; the mark turns an OK of 4 into 0x84, so the
            // check below reports a fault.
            if (parity != Parity32(v)) ack |= 0x80;
        }
    }
    if (entry->ack) {
        *entry->ack = ack;
        if (ack != 4) return WIRE_ACK_FAULT;
    }
    return 0;
}

// Sends the batch, then reads and decodes replies in the order the entries were registered. The
// entry list is empty on return, whether or not it succeeded.
std::uint8_t Ftdi_driver::Execute_Pending(t_pellow_ProbeDescriptor* d, int tap, int) {
    Ftdi_instance* r = Instance(d);
    if (!r) return STATUS_API_FATAL_ERROR;
    if (r->pending_entries == 0) {
        return Send_Pending(d);
    }
    r->pending_entries = std::min(r->pending_entries, FTDI_IN_BUF_ENTRIES);
    std::uint8_t local[FTDI_REPLY_BUFFER];
    std::vector<std::uint8_t> large;
    std::uint8_t status = 0;
    bool discard = false;  // after a decoding error the rest is read but not decoded
    bool waiting = false;
    std::chrono::steady_clock::time_point waiting_since;
    while (r->first_unread < r->pending_entries) {
        // The first turn sends the batch; later turns find nothing pending and go straight to
        // reading.
        std::uint8_t st = Send_Pending(d);
        if (st) {
            status = st;
            break;
        }
        Ftdi_in_entry* first = &r->in_buf[r->first_unread];
        const int s = first->bytes;
        // An entry with no reply bytes has nothing to wait for and is passed over undecoded.
        if (s <= 0) {
            ++r->first_unread;
            continue;
        }
        int group = 1;
        // Neighbouring entries of equal size are fetched in one read, as far as the buffer
        // reaches.
        while (r->first_unread + group < r->pending_entries && r->in_buf[r->first_unread + group].bytes == s &&
               (group + 1) * s <= FTDI_REPLY_BUFFER)
            ++group;
        std::uint8_t* buf = local;
        // Such an entry is read alone, since the loop above cannot have grouped it.
        if (s > FTDI_REPLY_BUFFER) {
            large.resize(static_cast<std::size_t>(s));
            buf = large.data();
        }
        std::uint32_t got = 0;
        const char* text = Read_Available(d, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s * group),
                                          static_cast<std::uint32_t>(s), buf, &got);
        if (text) {
            status = STATUS_HWIF_TRANSFER_ERROR;
            break;
        }
        if (got == 0) {
            // Nothing yet: the device answers within its latency timer. The wait is
            // measured in time, not in polls, so a busy machine (where every yield hands the
            // processor to someone else for a whole slice) gives up no later than a quiet one.
            const auto now = std::chrono::steady_clock::now();
            if (!waiting) {
                waiting = true;
                waiting_since = now;
            }
            const auto waited = now - waiting_since;
            if (waited >= kReplyWait) {
                status = STATUS_HWIF_TRANSFER_ERROR;
                break;
            }
            if (waited < kReplySpin) sched_yield();
            else sleep_ms(1);
            continue;
        }
        // Any reply restarts the clock, so the limit applies to a silence and not to the whole
        // batch.
        waiting = false;
        // A library may hand over part of an entry: the rest is waited for, so that the
        // reply stream never loses its alignment with the entries.
        if (got % static_cast<std::uint32_t>(s)) {
            // With 6-byte entries and 8 bytes received, 4 more are fetched, which makes two whole
            // entries. Rounding up stays within the bytes asked for.
            std::uint32_t missing = static_cast<std::uint32_t>(s) - got % static_cast<std::uint32_t>(s);
            if (Write_Read(d, 0, nullptr, missing, buf + got)) {
                status = STATUS_HWIF_TRANSFER_ERROR;
                break;
            }
            got += missing;
        }
        for (std::uint32_t k = 0; k < got / static_cast<std::uint32_t>(s); ++k) {
            // Advanced before the discard test, so the index keeps pace with the bytes taken from
            // the device.
            Ftdi_in_entry* entry = &r->in_buf[r->first_unread++];
            if (discard) continue;
            std::uint8_t dst = Decode_Entry(d, tap, entry, buf + k * static_cast<std::uint32_t>(s));
            if (dst) {
                status = dst;
                // The first decoding error is the one kept, unless a transfer error follows and
                // replaces it.
                discard = true;
            }
        }
    }
    // Just the counters are reset: ProbeFTDI_CMReadDPAP still looks at the ACK in its entry after
    // this returns.
    r->pending_entries = 0;
    r->first_unread = 0;
    // A failed or timed-out exchange leaves the replies it did not read in the device; the
    // next exchange would take them for its own, so they are dropped with the entries.
    if (status == STATUS_HWIF_TRANSFER_ERROR) {
        Ftdi_driver* drv = Of(d);
        if (drv && drv->api.Purge) drv->api.Purge(d->DeviceHandle, D2XX_PURGE_RX_TX);
    }
    return status;
}

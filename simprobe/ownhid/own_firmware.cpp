// Command bodies of the virtual own-protocol HID probe (see own_firmware.h for the reply
// layouts). Every count in a request is measured against the report before it is used.
#include "simprobe/ownhid/own_firmware.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "simprobe/target/sim_target.h"

namespace simownhid {

namespace {

// Answers request reports of a debug probe by driving the DAP, line sequences and reset of a
// simulated target. receive() copies a request into a zero-padded buffer, picks the command by its
// first byte and fills a zeroed reply of the same size. Register accesses go through transfer(),
// which also feeds the acknowledge counters that command 17 reports. The connect commands record
// which wire is in use, and the IDCODE command later depends on it. The target may be null;
// transfers then fail as protocol errors and the other commands still reply.
uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// Bytes that would fall past the end of the reply are dropped, so a small packet size truncates a
// value instead of writing out of bounds.
void put32(std::vector<uint8_t>& r, size_t off, uint32_t v) {
    for (size_t i = 0; i < 4 && off + i < r.size(); i++) r[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& r, size_t off, uint64_t v) {
    put32(r, off, static_cast<uint32_t>(v));
    put32(r, off + 4, static_cast<uint32_t>(v >> 32));
}
// Copies at most n characters and adds no terminator; a shorter text leaves the zeros already in
// the reply behind it.
void put_text(std::vector<uint8_t>& r, size_t off, const std::string& s, size_t n) {
    for (size_t i = 0; i < n && i < s.size() && off + i < r.size(); i++) r[off + i] = static_cast<uint8_t>(s[i]);
}

// Line sequences, LSB first.
const uint8_t kLineReset[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // 56 ones
// Bytes go out low first, so these two are the ADI select value 0xE79E, and the pair below is
// 0xE73C.
const uint8_t kJtagToSwd[2] = {0x9E, 0xE7};
const uint8_t kSwdToJtag[2] = {0x3C, 0xE7};
const uint8_t kIdle[1] = {0x00};

}  // namespace

// The target is borrowed, not owned, and has to outlive this object unless it is null.
Firmware::Firmware(Config cfg, simtarget::Target* target) : cfg_(std::move(cfg)), target_(target) { reset(); }

// Restarts the attach time and clears the counters, addresses and wire state. Clock and idle
// cycles keep the values the host last set.
void Firmware::reset() {
    attached_ = std::chrono::steady_clock::now();
    wire_ = 0;
    ok_ = wait_ = fault_ = proto_ = 0;
    last_addr_ = last_fault_addr_ = unknown_ = 0;
}

// Anything other than OK, WAIT or FAULT counts as a protocol error. The fault address is the last
// TAR value written, so in an auto-incrementing block it names the start of the block, not the
// word that failed.
void Firmware::count_ack(uint8_t ack) {
    if (ack == simtarget::kAckOk) ok_++;
    else if (ack == simtarget::kAckWait) wait_++;
    else if (ack == simtarget::kAckFault) fault_++, last_fault_addr_ = last_addr_;
    else proto_++;
}

// Does one DP or AP access and counts one acknowledge for it. In reg, bit 0 selects AP, bit 1
// read, and bits 2-3 the register address: 0x06 reads DP 0x04 (CTRL/STAT), 0x05 writes AP 0x04
// (TAR).
uint8_t Firmware::transfer(size_t tap, uint8_t reg, uint32_t* value, bool resolved) {
    if (target_ == nullptr) {
        proto_++;
        return simtarget::kAckNone;
    }
    const bool ap = reg & 1, read = reg & 2;
    const uint8_t addr = reg & 0x0C;
    uint8_t ack;
    if (read) {
        ack = ap ? target_->ap_read(tap, addr, value) : target_->dp_read(tap, addr, value);
        // AP reads are posted, so the wanted value arrives only with this RDBUFF read. Its
        // acknowledge replaces the first one, and the pair counts as a single transfer.
        if (ack == simtarget::kAckOk && ap && resolved) ack = target_->dp_read(tap, 0x0C, value);
    } else {
        // Noted before the write is made, so a fault on the TAR write itself already reports the
        // new address.
        if (ap && addr == 0x04) last_addr_ = *value;
        ack = ap ? target_->ap_write(tap, addr, *value) : target_->dp_write(tap, addr, *value);
    }
    count_ack(ack);
    return ack;
}

// The reply starts as zeros with the command echoed, so a command that sets no status byte reports
// success.
std::vector<uint8_t> Firmware::receive(const uint8_t* q, size_t len) {
    const size_t L = cfg_.packet_size;
    std::vector<uint8_t> r(L, 0);
    if (len == 0) {
        proto_++;
        r[1] = 0xFF;
        return r;
    }
    // p[n] is request offset n (offset 0 stands for the report ID, 1 is the command);
    // a short request reads as zero-padded.
    std::vector<uint8_t> req(L + 2, 0);
    // Shifted by one to match offsets that count the report ID: the last request byte sits at
    // p[L]. Bytes beyond the packet size are ignored.
    std::memcpy(req.data() + 1, q, std::min(len, L));
    const uint8_t* p = req.data();
    const uint8_t cmd = p[1];
    r[0] = cmd;
    // Refuses a malformed request, wiping data already placed in the reply but keeping the echo.
    // Transfers made before the refusal are not undone.
    auto bad = [&]() {
        proto_++;
        std::fill(r.begin() + 1, r.end(), 0);
        r[1] = 0xFF;
        return r;
    };
    auto fault_count = [&](unsigned truth) {
        auto it = cfg_.count_faults.find(cmd);
        return it == cfg_.count_faults.end() ? truth : it->second;
    };
    const size_t tap = p[2];
    switch (cmd) {
    case 1: {
        if (target_ != nullptr) {
            // A nonzero p[2] asks for the switch from JTAG first; zero sends just the line reset
            // and idle clocks.
            if (p[2]) {
                target_->swj_sequence(kLineReset, 56);
                target_->swj_sequence(kJtagToSwd, 16);
            }
            target_->swj_sequence(kLineReset, 56);
            target_->swj_sequence(kIdle, 8);
        }
        uint32_t id = 0;
        // ADI requires a DPIDR read as the first access after a line reset, so this read both
        // completes the connect and proves it.
        uint8_t ack = transfer(0, 0x02, &id, true);
        r[2] = ack;
        put32(r, 3, id);
        // A failed connect leaves the earlier wire state as it was.
        if (ack == simtarget::kAckOk) wire_ = 2;
        break;
    }
    case 2:
        if (target_ != nullptr) {
            if (p[2]) {
                target_->swj_sequence(kLineReset, 56);
                target_->swj_sequence(kSwdToJtag, 16);
            }
            // Five high clocks reach Test-Logic-Reset from any TAP state, so eight suffice; the
            // single low clock moves on to Run-Test/Idle.
            target_->swj_sequence(kLineReset, 8);  // TMS high: Test-Logic-Reset
            target_->swj_sequence(kIdle, 1);
        }
        wire_ = 1;
        break;
    case 3:
    case 18: {
        uint32_t v = 0;
        r[1] = transfer(tap, p[3], &v, cmd == 3);
        put32(r, 2, v);
        break;
    }
    case 4: {
        uint32_t v = get32(p + 4);
        // The read bit is masked off, so this command writes whatever the request says: 0x07
        // becomes 0x05.
        r[2] = transfer(tap, p[3] & ~0x02, &v, true);
        break;
    }
    case 5: {
        // Sets the four ABORT bits that clear the sticky flags (bits 1-4) and leaves bit 0,
        // DAPABORT, clear.
        uint32_t before = 0, after = 0, abort = 0x1E;
        uint8_t ack = transfer(tap, 0x06, &before, true);
        // Each step runs only after an OK, so the reply carries the first failing acknowledge, and
        // after stays 0 if it was not reached.
        if (ack == simtarget::kAckOk) ack = transfer(tap, 0x00, &abort, true);
        if (ack == simtarget::kAckOk) ack = transfer(tap, 0x06, &after, true);
        r[2] = ack;
        put32(r, 3, before);
        put32(r, 7, after);
        break;
    }
    case 6:
        if (target_ != nullptr) target_->set_nreset(p[2] != 0);
        r[2] = target_ != nullptr && target_->nreset() ? 1 : 0;
        break;
    case 7: {
        // Capped because the sleep blocks the caller for its whole length.
        uint32_t ms = std::min<uint32_t>(get32(p + 2), 500);
        if (target_ != nullptr) target_->set_nreset(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (target_ != nullptr) target_->set_nreset(true);
        r[2] = target_ != nullptr && target_->nreset() ? 1 : 0;
        break;
    }
    case 8: {
        uint32_t n = get32(p + 3);
        // With 64-byte packets this allows 14 words, at offsets 9 to 64. Checking first means that
        // a refused request writes nothing.
        if (n > (L - 8) / 4) return bad();  // words at offsets 9 .. L
        uint8_t ack = simtarget::kAckOk;
        // Stops at the first acknowledge that is not OK; a count of 0 makes no transfer and
        // answers OK.
        for (uint32_t i = 0; i < n && ack == simtarget::kAckOk; i++) {
            uint32_t v = get32(p + 9 + 4 * i);
            ack = transfer(tap, p[7] & ~0x02, &v, false);
        }
        r[2] = ack;
        break;
    }
    case 9: {
        uint32_t n = get32(p + 3);
        // L is unsigned, so without the first test L - 4 would wrap for a tiny packet and admit a
        // huge count. At 64 bytes 15 words fit, offsets 4 to 63.
        if (L < 4 || n > (L - 4) / 4) return bad();
        uint8_t ack = simtarget::kAckOk;
        for (uint32_t i = 0; i < n && ack == simtarget::kAckOk; i++) {
            uint32_t v = 0;
            ack = transfer(tap, p[7] | 0x02, &v, false);
            put32(r, 4 + 4 * i, v);
        }
        r[2] = ack;
        break;
    }
    case 11:
        wire_ = 0;
        break;
    case 14: {
        uint32_t n = p[3] | (p[4] << 8);
        size_t off = 5;
        uint32_t reads = 0;
        uint8_t ack = simtarget::kAckOk;
        // Entries vary in length, one byte for a read and five for a write, so n cannot be checked
        // up front and each entry is measured as it is reached.
        for (uint32_t i = 0; i < n && ack == simtarget::kAckOk; i++) {
            if (off > L) return bad();
            uint8_t reg = p[off++];
            uint32_t v = 0;
            if (reg & 0x02) {
                // Limits the reply side: with L = 64 the 14th read ends at 62 and a 15th is
                // refused.
                if (6 + 4 * (reads + 1) > L) return bad();
                ack = transfer(tap, reg, &v, true);
                // A read that fails still stores its value and is counted, then ends the loop.
                put32(r, 6 + 4 * reads++, v);
            } else {
                // The word's last byte, at off + 3, may be p[L] at most; for L = 64, twelve writes
                // fill offsets 5 to 64 exactly.
                if (off + 3 > L) return bad();
                v = get32(p + off);
                off += 4;
                ack = transfer(tap, reg, &v, true);
            }
        }
        r[2] = ack;
        // Only the reported number is replaced; the values in the reply stay as read.
        uint32_t shown = fault_count(reads);
        r[4] = static_cast<uint8_t>(shown);
        r[5] = static_cast<uint8_t>(shown >> 8);
        break;
    }
    case 15:
        // Just stored for command 16; transfers do not look at it.
        clock_hz_ = get32(p + 2);
        break;
    case 16:
        put32(r, 2, clock_hz_);
        break;
    case 17:
        // Reading the counters makes no transfer, so it does not change them.
        put64(r, 2, ok_);
        put64(r, 10, wait_);
        put64(r, 18, fault_);
        put64(r, 26, proto_);
        put32(r, 34, last_addr_);
        put32(r, 38, last_fault_addr_);
        put32(r, 42, unknown_);
        break;
    case 21:
    case 22: {
        size_t taps = target_ != nullptr ? target_->tap_count() : 0;
        // The count goes into one byte, so a configured fault of 256 shows as 0. The loop below
        // uses the true count and fits 15 IDCODEs into 64 bytes.
        r[2] = static_cast<uint8_t>(fault_count(static_cast<unsigned>(taps)));
        if (cmd == 21)
            for (size_t i = 0; i < taps && 3 + 4 * i + 4 <= L; i++) put32(r, 3 + 4 * i, target_->tap_idcode(i));
        break;
    }
    case 25:
        // The value starts in the byte where other replies hold their status, so this reply
        // carries no status at all.
        put32(r, 1, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - attached_)
                                              .count()));
        break;
    case 26: {
        uint32_t id = 0;
        // The IDCODE comes straight from the target model, without a wire transfer or a counted
        // acknowledge. A TAP number past the chain falls through to the DP read.
        if (wire_ == 1 && target_ != nullptr && tap < target_->tap_count()) {
            id = target_->tap_idcode(tap);
        } else if (transfer(tap, 0x02, &id, true) != simtarget::kAckOk) {
            r[1] = 0xFF;
        }
        put32(r, 2, id);
        break;
    }
    case 27:
        if (cfg_.text_version) {
            // Field widths are fixed, so the time starts at 11 and the date at 27 however short
            // the version text is.
            put_text(r, 2, cfg_.version_text, 9);
            put_text(r, 11, cfg_.time_text, 16);
            put_text(r, 27, cfg_.date_text, 16);
        } else {
            put32(r, 2, cfg_.version);
            put_text(r, 6, cfg_.time_text, 16);
            put_text(r, 22, cfg_.date_text, 16);
        }
        break;
    case 28:
        idle_cycles_ = get32(p + 2);
        break;
    case 29:
        put32(r, 2, idle_cycles_);
        break;
    default:
        // Counted apart from protocol errors, which are for malformed requests and failed
        // transfers.
        unknown_++;
        r[1] = 0xFF;
        break;
    }
    return r;
}

}  // namespace simownhid

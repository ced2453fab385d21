// A small in-process probe interface for the MEM-AP layer's logic: one DP with sticky flags
// and power handshake, a row of access ports (MEM-APs over a RAM window with a TAR wrap
// block, or other kinds), queued transfers that run at start, and a log of every DP/AP
// register write and repeated transfer, so tests can see what the layer sent.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fake_emu_base.h"
#include "memap/test_mem_ap.h"

// Requests gather in pending; a start hands them to RunPending, which passes each to Run until one
// fails. Run settles DP registers itself and sends data register accesses through Drw, which
// decodes size and increment from CSW, to Bus, which touches ram. A failure sets a sticky flag in
// ctrl, and AP transfers then fail until the flags are cleared, while DP transfers still run.
// Repeat drives Run directly after emptying the queue. Tests set the public fields before a call
// and read log and ram afterwards.
class FakeEmu : public FakeEmuBase {
public:
    struct Ap {
        std::uint32_t idr = 0x24770011;
        std::uint32_t base = 0xE00FF003;
        std::uint32_t csw = 0x23000040;
        // CSW bits a write may change besides size and increment. Bits outside it read back as 0,
        // except 0x40, which keeps its old value.
        std::uint32_t prot_mask = 0x7F000000;
        std::uint32_t tar = 0;
        // Makes any CSW write store size 2, so reading CSW back shows that a byte or halfword size
        // was not accepted.
        bool word_only = false;
    };

    static constexpr std::uint32_t RAM_BASE = 0x20000000;
    static constexpr std::uint32_t RAM_SIZE = 0x10000;

    std::vector<Ap> aps{Ap{}};
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(RAM_SIZE);
    // Must be a power of two, since Bump uses wrap - 1 as a bit mask.
    std::uint32_t wrap = 4096;
    std::uint32_t rdbuff = 0;
    bool power_acks = true;
    int wire = WIRE_SWD;

    // Overrun injection: in each of the next overrun_batches batches (a start or a repeated
    // transfer), the transfer with number overrun_at (from 1) sets STICKYORUN and ends it.
    unsigned overrun_at = 0;
    // 0 turns injection off. A batch too short to reach transfer overrun_at uses up none of this
    // count.
    int overrun_batches = 0;
    unsigned batch_transfers = 0;
    unsigned long transfers = 0;

    // What the layer sent: "DP8 <value>", "AP0 <value>" (writes by register offset),
    // "RR <count>", "RW <count>", "START", "CLEAR".
    std::vector<std::string> log;

    // Matches by prefix, so "RR 1" also counts "RR 16"; end the prefix with a space to pin a
    // register name.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& s : log) n += s.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    std::vector<std::string> With(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& s : log)
            if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
        return out;
    }
    // Looks into RAM directly, without a transfer or a log entry. The address is not checked, so
    // all four bytes must lie in the window.
    std::uint32_t Word(std::uint32_t address) const {
        std::uint32_t v = 0;
        std::memcpy(&v, &ram[address - RAM_BASE], 4);
        return v;
    }

    // ---- the model -------------------------------------------------------------------
    bool Sticky() const { return (ctrl & CS_ERROR_MASK) != 0; }

    // Data travels in the byte lanes the address selects: a halfword write at 0x20000002 takes
    // bits 16 to 31 of *lanes, and a byte 0xAB read at 0x20000003 comes back as 0xAB000000 with
    // the other lanes 0.
    bool Bus(std::uint32_t address, unsigned size, bool write, std::uint32_t* lanes) {
        if (address < RAM_BASE || address + size > RAM_BASE + RAM_SIZE) return false;
        std::uint8_t* p = &ram[address - RAM_BASE];
        const unsigned shift = 8 * (address & 3);
        if (write) {
            const std::uint32_t v = *lanes >> shift;
            for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        } else {
            std::uint32_t v = 0;
            for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
            *lanes = v << shift;
        }
        return true;
    }

    // Only the offset inside the wrap block advances. With wrap 1024, 0x200003FC plus 4 gives
    // 0x20000000, not 0x20000400, so a layer that does not rewrite TAR at the border hits the
    // block's start again.
    void Bump(Ap& ap, std::uint32_t step) {
        const std::uint32_t mask = wrap - 1;
        ap.tar = (ap.tar & ~mask) | ((ap.tar + step) & mask);
    }

    // One DRW access; false = bus fault.
    bool Drw(Ap& ap, bool write, std::uint32_t* value) {
        const unsigned size = 1u << (ap.csw & 7);
        const unsigned inc = (ap.csw >> 4) & 3;
        // Size codes 0, 1 and 2 mean 1, 2 and 4 bytes. A larger code or a TAR not aligned to the
        // size, such as 0x20000002 for a word, counts as a bus fault.
        if (size > 4 || (ap.tar & (size - 1))) return false;
        // Packed mode moves 4 / size items per access. For words, increment 2 falls through and
        // acts like a single increment.
        if (inc == 2 && size < 4) {
            std::uint32_t packed = write ? *value : 0;
            for (unsigned i = 0; i < 4 / size; ++i) {
                // Item 0 sits in the low bits of the packed value and is shifted to the lane TAR
                // selects. Writing halfwords 0xBBBBAAAA at 0x20000002 puts 0xAAAA there and 0xBBBB
                // at 0x20000004. If a later item faults, the earlier ones stay written and TAR
                // stays advanced.
                std::uint32_t lanes = (packed >> (8 * size * i)) << (8 * (ap.tar & 3));
                if (write) {
                    if (!Bus(ap.tar, size, true, &lanes)) return false;
                } else {
                    if (!Bus(ap.tar, size, false, &lanes)) return false;
                    const std::uint32_t mask = size == 1 ? 0xFFu : 0xFFFFu;
                    packed |= ((lanes >> (8 * (ap.tar & 3))) & mask) << (8 * size * i);
                }
                Bump(ap, size);
            }
            if (!write) *value = packed;
            return true;
        }
        if (!Bus(ap.tar, size, write, value)) return false;
        // Reached only after a successful access, so a fault leaves TAR at the failing address.
        if (inc != 0) Bump(ap, size);
        return true;
    }

    // Runs one transfer; false ends the batch.
    bool Run(const Op& op) {
        ++transfers;
        // Tested before the transfer acts, so the overrun one changes neither RAM nor TAR. With
        // overrun_at 3, two transfers run and the third ends the batch.
        if (overrun_batches > 0 && ++batch_transfers == overrun_at) {
            --overrun_batches;
            ctrl |= CS_STICKYORUN;
            return false;
        }
        // Handled ahead of the sticky check, so CTRL/STAT stays readable and writable while an
        // error flag is up.
        if (op.port == PORT_DP) {
            if (op.write) {
                if (op.index == DP_SELECT) select = op.value;
                if (op.index == DP_CTRL_STAT) WriteCtrlStat(op.value, power_acks);
            } else if (op.dest != nullptr) {
                *op.dest = op.index == DP_CTRL_STAT ? ctrl : op.index == DP_RDBUFF ? rdbuff : 0x2BA01477;
            }
            return true;
        }
        if (Sticky()) return false;
        const unsigned apsel = select >> 24;
        // The bank comes from SELECT bits 4 to 7 and the register from the index: bank 0xF0 with
        // index 3 gives 0xFC, the IDR.
        const std::uint32_t reg = (select & 0xF0) | ((op.index & 3) * 4);
        std::uint32_t v = op.value;
        // An absent port is no fault: reads give 0 and writes vanish, so a scan sees an IDR of 0.
        if (apsel >= aps.size()) {
            if (!op.write && op.dest) *op.dest = 0;
            return true;
        }
        Ap& ap = aps[apsel];
        bool ok = true;
        switch (reg) {
        case 0x00:
            if (op.write) {
                std::uint32_t size = op.value & 7;
                if (ap.word_only) size = 2;
                // With the defaults, writing 0x63000002 stores 0x63000042. The log below keeps the
                // value as sent, not as stored.
                ap.csw = (op.value & ap.prot_mask) | size | (op.value & 0x30) | (ap.csw & 0x40);
                log.push_back("AP0 " + Hex(op.value));
            } else {
                v = ap.csw;
            }
            break;
        case 0x04:
            if (op.write) {
                ap.tar = op.value;
                log.push_back("AP4 " + Hex(op.value));
            } else {
                v = ap.tar;
            }
            break;
        case 0x0C:
            ok = Drw(ap, op.write, &v);
            // Logged even when the access faulted, so an APC entry proves the attempt and not that
            // RAM changed.
            if (op.write) log.push_back("APC " + Hex(op.value));
            break;
        case 0x14:  // BD1 (bank 1): logged
        case 0x18:  // BD2
            if (op.write) log.push_back((reg == 0x14 ? "BD1 " : "BD2 ") + Hex(op.value));
            else v = 0x1234;
            break;
        case 0xF8: v = ap.base; break;
        case 0xFC: v = ap.idr; break;
        default: v = 0; break;
        }
        if (!ok) {
            ctrl |= CS_STICKYERR;
            return false;
        }
        if (!op.write && op.dest) *op.dest = v;
        return true;
    }

    static std::string Hex(std::uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%X", v);
        return b;
    }

    errmsg_t RunPending() override {
        log.push_back("START");
        batch_transfers = 0;
        std::vector<Op> ops;
        // Emptying the queue first means that transfers behind a failed one are dropped and not
        // run by the next start.
        ops.swap(pending);
        for (const Op& op : ops) {
            // DP writes are logged before they run, AP writes inside Run, so AP writes behind a
            // failure leave no entry.
            if (op.port == PORT_DP && op.write) log.push_back("DP" + std::to_string(op.index * 4) + " " + Hex(op.value));
            if (!Run(op)) return "fake: batch failed";
        }
        return nullptr;
    }

    // Clears the sticky flags and acknowledges with what they showed.
    void ClearAndAck(std::uint8_t* ack) {
        // Kept because the acknowledge reports the flags as they were before clearing.
        const std::uint32_t before = ctrl;
        ctrl &= ~CS_ERROR_MASK;
        if (ack) *ack = (before & CS_ERROR_MASK) ? ACK_FAULT : ACK_OK;
    }

    // ---- Emu_if -------------------------------------------------------------------------
    errmsg_t EmuConnect(int, bool, const char*, const char*, std::uint32_t, emu_completion_fn_t, void*) override {
        return nullptr;
    }
    errmsg_t EmuDebugMailboxRequest(int, int, const int*, int*) override { return nullptr; }
    errmsg_t EmuTAPReadIDCode(std::uint32_t* id) override {
        *id = dp_id;
        return nullptr;
    }
    void NoteClear() override { log.push_back("CLEAR"); }
    // dest is filled when the batch runs, so it must stay valid until then. A deferred read gets
    // ACK_OK already on queuing, and a later failure does not change it here.
    errmsg_t EmuQueueRead(int port, int index, std::uint32_t* dest, std::uint8_t* ack, bool start_now,
                          int) override {
        if (ack) *ack = ACK_OK;
        pending.push_back(Op{port, index, false, 0, dest, ack});
        if (!start_now) return nullptr;
        errmsg_t e = RunPending();
        if (e != nullptr) {
            // As the back end does after a failed start: clear, and report what was seen.
            ClearAndAck(ack);
        }
        return e;
    }
    // An empty queue succeeds without a START entry, so counting START counts real batches.
    errmsg_t EmuStartTransfers(bool) override { return pending.empty() ? nullptr : RunPending(); }
    errmsg_t Repeat(bool write, unsigned count, std::uint32_t* words) override {
        // Earlier queued writes, such as those to CSW and TAR, must take effect before the
        // repeated data accesses use them.
        if (!pending.empty())
            if (errmsg_t e = RunPending()) return e;
        log.push_back((write ? "RW " : "RR ") + std::to_string(count));
        batch_transfers = 0;
        for (unsigned i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            if (write) std::memcpy(&v, words + i, 4);
            // v serves as source and destination. When a read fails, the words before it are
            // already delivered and the rest of the buffer is untouched.
            if (!Run(Op{PORT_AP, AP_DRW, write, v, &v, nullptr})) {
                // As the back end does: the failed request's sticky check clears the flags.
                ctrl &= ~CS_ERROR_MASK;
                return "fake: repeat failed";
            }
            if (!write) std::memcpy(words + i, &v, 4);
        }
        return nullptr;
    }
    int EmuGetWireProtocol() override {
        // Logged so a test can tell whether the layer asked for the protocol at all.
        log.push_back("WIRE?");
        return wire;
    }
    int EmuProbeReadDiagnostics(int, char* text) override {
        text[0] = 0;
        return 0;
    }
    errmsg_t EmuWireBootConfigGet(int, std::uint8_t*) override { return nullptr; }
    errmsg_t EmuAccessDPorAP(int direction, int index, std::uint8_t* ack, std::uint32_t* value, int port) override {
        if (ack) *ack = ACK_OK;
        errmsg_t e = nullptr;
        if (direction == 1) {
            e = EmuQueueWrite(port, index, *value);
            if (!e) e = EmuStartTransfers(true);
        } else {
            e = EmuQueueRead(port, index, value, ack, true, 0);
        }
        if (!e && (!ack || *ack == ACK_OK)) return nullptr;
        ClearAndAck(ack);
        return nullptr;
    }
    errmsg_t EmuSetCoreIndex(int core) override {
        log.push_back("CORE " + std::to_string(core));
        return nullptr;
    }
};

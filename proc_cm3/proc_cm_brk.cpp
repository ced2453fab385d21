// The Cortex-M units behind the break/watch table: BKPT instructions written over code,
// FPB comparators (revisions 1 and 2) for hardware breaks, DWT comparators (ARMv7-M and
// ARMv8-M encodings) for watches and the cycle-count watch, and their discovery at connect.
#include "proc_cm3/cm_core.h"

#include <bit>

namespace {

constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;

std::uint16_t half_of(std::uint32_t word, std::uint32_t address) {
    return static_cast<std::uint16_t>((address & 2) ? word >> 16 : word);
}

std::uint32_t with_half(std::uint32_t word, std::uint32_t address, std::uint16_t half) {
    return (address & 2) ? (word & 0x0000FFFFu) | (std::uint32_t(half) << 16) : (word & 0xFFFF0000u) | half;
}

bool is_watch(int kind) { return kind >= BW_WATCH_WRITE && kind <= BW_WATCH_CYCLES; }

// DWT comparator n from the probe, which arbitrates the comparators between its clients.
// One already granted to this session is its own (the probe would refuse a second request).
bool dwt_request(Processor_breakpoints& p, std::uint32_t n) {
    if (n >= 64) return false;
    if (p.dwt_granted & (1ull << n)) return true;
    if (p.mEmu->EmuCMDwtRequest(static_cast<int>(n)) != 0) return false;
    p.dwt_granted |= 1ull << n;
    return true;
}

// Gives comparator n back to the probe when this session was granted it: every release
// goes through here, since a release frees the comparator for every client of the core.
void dwt_release(Processor_breakpoints& p, int n) {
    if (n < 0 || n >= 64 || !(p.dwt_granted & (1ull << n))) return;
    p.dwt_granted &= ~(1ull << n);
    p.mEmu->EmuCMDwtRelease(n);
}

// DWT_CTRL with only the bit this debugger owns (CYCCNTENA) set as it needs it: sampling
// and event counters another client of the core turned on stay as they are.
std::uint32_t dwt_ctrl_armed(const Processor_breakpoints& p, std::uint32_t ctrl) {
    return (ctrl & ~1u) | (p.HasCycleCounter() ? 1u : 0u);
}

// Whether the table holds hardware breaks and watches (the units' users).
void held_units(const Processor_breakpoints& p, bool* breaks, bool* watches) {
    for (const bw_entry_t& entry : p.bw_table) {
        if (entry.kind == BW_HARD_BREAK && entry.address != kNoAddress) *breaks = true;
        if (is_watch(entry.kind)) *watches = true;
    }
}

}  // namespace

// ---- software breaks --------------------------------------------------------------

errmsg_t Cm_core::PBreakSoftSet(Processor_breakpoints& p, std::uint32_t address, int* out_id, std::uint32_t length,
                                std::uint32_t* out_saved, bool reinsert) const {
    if (length == 0) return Processor_breakpoints::ERR_BW_ARGUMENT;
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    if (errmsg_t e = p.MemReadWord(word_address, &word, true, nullptr)) return e;
    const std::uint16_t half = half_of(word, address);
    if (half == Processor_breakpoints::BKPT_INSTRUCTION) return Processor_breakpoints::ERR_BKPT_IN_MEMORY;
    if (out_saved != nullptr) *out_saved = half;
    if (errmsg_t e = p.MemWriteWord(word_address, with_half(word, address, Processor_breakpoints::BKPT_INSTRUCTION)))
        return e;
    std::uint32_t back = 0;
    if (errmsg_t e = p.MemReadWord(word_address, &back, true, nullptr)) return e;
    if (half_of(back, address) != Processor_breakpoints::BKPT_INSTRUCTION) {
        // Leave memory as it was: the break is refused, and the caller may try a comparator.
        p.MemWriteWord(word_address, word);
        p.MemFlush(nullptr);
        return Processor_breakpoints::ERR_SOFT_BREAK_FAILED;
    }
    if (!reinsert) {
        // While the core is halted the BKPT lives only in the table; the start writes it.
        if (p.halted) {
            if (errmsg_t e = p.MemWriteWord(word_address, word)) return e;
            if (errmsg_t e = p.MemFlush(nullptr)) return e;
        }
        ++p.soft_break_count;
        if (out_id != nullptr) *out_id = 0;
    }
    return nullptr;
}

errmsg_t Cm_core::PBreakSoftClear(Processor_breakpoints& p, int, std::uint32_t address, std::uint32_t saved,
                                  std::uint32_t, bool lift) const {
    if (!lift && p.halted) {
        if (p.soft_break_count > 0) --p.soft_break_count;
        return nullptr;
    }
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    errmsg_t e = p.MemReadWord(word_address, &word, true, nullptr);
    if (!lift && p.soft_break_count > 0) --p.soft_break_count;
    if (e != nullptr) return e;
    const std::uint16_t half = half_of(word, address);
    if (half == static_cast<std::uint16_t>(saved) || half != Processor_breakpoints::BKPT_INSTRUCTION) return nullptr;
    if ((e = p.MemWriteWord(word_address, with_half(word, address, static_cast<std::uint16_t>(saved))))) return e;
    return p.MemFlush(nullptr);
}

errmsg_t Cm_core::PBreakSoftRestoreAll(Processor_breakpoints& p, bool lift) const {
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : p.bw_table) {
        if (entry.kind != BW_SOFT_BREAK || entry.address == kNoAddress) continue;
        errmsg_t e = lift ? p.PBreakSoftClear(entry.resource_id, entry.address, entry.saved, entry.length, true)
                          : p.PBreakSoftSet(entry.address, nullptr, entry.length, &entry.saved, true);
        if (first == nullptr) first = e;
    }
    return first;
}

// ---- FPB ----------------------------------------------------------------------------

errmsg_t Cm_core::PBreakFpbInit(Processor_breakpoints& p, std::uint32_t reserved) const {
    std::uint32_t ctrl = 0, remap = 0;
    if (errmsg_t e = p.MemReadWord(Processor_breakpoints::FP_CTRL, &ctrl, true, nullptr)) return e;
    p.fpb_rev = (ctrl >> 28) + 1;
    p.fpb_num_code = (ctrl >> 4) & 0xF;
    p.fpb_num_lit = (ctrl >> 8) & 0xF;
    if (errmsg_t e = p.MemReadWord(Processor_breakpoints::FP_REMAP, &remap, true, nullptr)) return e;
    p.hw_break_mask = (p.fpb_rev == 2 && (remap & 0x3A) == 0) ? 0xFFFFFFFEu : 0x1FFFFFFCu;
    if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::FP_REMAP, 0)) return e;
    for (std::uint32_t i = 0; i < p.fpb_num_code + p.fpb_num_lit; ++i)
        if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::FP_COMP0 + 4 * i, 0)) return e;
    if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::FP_CTRL, 3)) return e;
    if (errmsg_t e = p.MemFlush(nullptr)) return e;
    p.fpb_ready = true;
    p.fpb_reserved = reserved;
    p.fpb_used = 0;
    return nullptr;
}

errmsg_t Cm_core::BwReprogramHardBreaks(Processor_breakpoints& p) const {
    // Forget every old comparator first, so that no entry mistakes a comparator that now
    // holds another break for its own.
    for (bw_entry_t& entry : p.bw_table)
        if (entry.kind == BW_HARD_BREAK) entry.resource_id = 0;
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : p.bw_table) {
        if (entry.kind != BW_HARD_BREAK || entry.address == kNoAddress) continue;
        int id = 0;
        errmsg_t e = p.PBreakHardSet(entry.address, &id);
        if (e == nullptr) entry.resource_id = id;
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Cm_core::PBreakHardSet(Processor_breakpoints& p, std::uint32_t address, int* out_id) const {
    if (p.fpb_ready) {
        std::uint32_t ctrl = 0;
        if (errmsg_t e = p.MemReadWord(Processor_breakpoints::FP_CTRL, &ctrl, true, nullptr)) return e;
        if (!(ctrl & 1)) {
            if (errmsg_t e = p.PBreakFpbInit(p.fpb_reserved)) return e;
            if (errmsg_t e = BwReprogramHardBreaks(p)) return e;
        }
    } else if (errmsg_t e = p.PBreakFpbInit(0)) {
        return e;
    }
    const bool rev1 = p.hw_break_mask == 0x1FFFFFFCu;
    std::uint32_t comp_address = address & ~1u;
    if (rev1) {
        comp_address = address & ~3u;
        if (comp_address > 0x1FFFFFFFu) return Processor_breakpoints::ERR_HW_BREAK_RANGE;
    }
    std::uint32_t value = comp_address | 1u;
    const auto holds = [&](std::uint32_t comp) { return rev1 ? (comp & 0x1FFFFFFDu) == value : comp == value; };
    const auto same_word = [&](std::uint32_t other) {
        return other != kNoAddress && (rev1 ? (other & ~3u) : (other & ~1u)) == comp_address;
    };
    const auto claimed_by_other = [&](int id, const bw_entry_t* self) {
        for (const bw_entry_t& entry : p.bw_table)
            if (&entry != self && entry.kind == BW_HARD_BREAK && entry.resource_id == id) return true;
        return false;
    };

    int n = -1;
    for (const bw_entry_t& entry : p.bw_table) {
        if (entry.kind != BW_HARD_BREAK || !same_word(entry.address)) continue;
        if (entry.resource_id < 1 || entry.resource_id > static_cast<int>(p.fpb_num_code)) continue;
        std::uint32_t comp = 0;
        if (errmsg_t e = p.MemReadWord(Processor_breakpoints::FP_COMP0 + 4 * (entry.resource_id - 1), &comp, true,
                                       nullptr))
            return e;
        if (holds(comp)) {
            n = entry.resource_id - 1;
            if (rev1) value |= Processor_breakpoints::FPB_REPLACE_BOTH;
            break;
        }
        // The comparator no longer holds this word: free it unless another break owns it,
        // and take a comparator as for a new break.
        if (!claimed_by_other(entry.resource_id, &entry)) p.fpb_used &= ~(1u << (entry.resource_id - 1));
    }
    if (n < 0) {
        for (std::uint32_t i = 0; i < p.fpb_num_code && i < 32; ++i)
            if (!(p.fpb_reserved & (1u << i)) && !(p.fpb_used & (1u << i))) {
                n = static_cast<int>(i);
                break;
            }
        if (n < 0) return Processor_breakpoints::ERR_NO_BREAK_RESOURCE;
        if (rev1)
            value |= (address & 2) ? Processor_breakpoints::FPB_REPLACE_UPPER
                                   : Processor_breakpoints::FPB_REPLACE_LOWER;
    }
    if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::FP_COMP0 + 4 * n, value)) return e;
    if (errmsg_t e = p.MemFlush(nullptr)) return e;
    p.fpb_used |= 1u << n;
    if (out_id != nullptr) *out_id = n + 1;
    return nullptr;
}

errmsg_t Cm_core::PBreakHardClear(Processor_breakpoints& p, int id, std::uint32_t address) const {
    const bw_entry_t* self = nullptr;
    for (const bw_entry_t& entry : p.bw_table)
        if (entry.kind == BW_HARD_BREAK && entry.address == address && entry.resource_id == id) self = &entry;
    if (self == nullptr || id < 1 || id > static_cast<int>(p.fpb_num_code) || id > 32)
        return Processor_breakpoints::ERR_NO_MATCH;
    const bool rev1 = p.hw_break_mask == 0x1FFFFFFCu;
    const std::uint32_t comp_address = rev1 ? address & ~3u : address & ~1u;
    const std::uint32_t reg = Processor_breakpoints::FP_COMP0 + 4 * (id - 1);
    std::uint32_t comp = 0;
    if (errmsg_t e = p.MemReadWord(reg, &comp, true, nullptr)) return e;
    const bool holds = rev1 ? (comp & 0x1FFFFFFDu) == (comp_address | 1u) : comp == (comp_address | 1u);
    if (holds) {
        const std::uint32_t own = (address & 2) ? Processor_breakpoints::FPB_REPLACE_UPPER
                                                : Processor_breakpoints::FPB_REPLACE_LOWER;
        const bool shared = rev1 &&
                            (comp & Processor_breakpoints::FPB_REPLACE_BOTH) == Processor_breakpoints::FPB_REPLACE_BOTH;
        if (errmsg_t e = p.MemWriteWord(reg, shared ? comp & ~own : 0)) return e;
        if (errmsg_t e = p.MemFlush(nullptr)) return e;
        if (shared) return nullptr;  // the other halfword's break keeps the comparator
    }
    bool other = false;
    for (const bw_entry_t& entry : p.bw_table)
        if (&entry != self && entry.kind == BW_HARD_BREAK && entry.resource_id == id) other = true;
    if (!other) p.fpb_used &= ~(1u << (id - 1));
    return nullptr;
}

// ---- DWT ----------------------------------------------------------------------------

errmsg_t Cm_core::PWatchDwtInit(Processor_breakpoints& p, std::uint32_t reserved) const {
    // Only the DWT's own bookkeeping: the FPB comparators in use stay marked.
    p.dwt_reserved = reserved;
    p.dwt_ready = false;
    p.dwt_used = 0;
    std::uint32_t ctrl = 0;
    errmsg_t e = p.MemReadWord(Processor_breakpoints::DWT_CTRL, &ctrl, true, nullptr);
    if (e == nullptr) {
        p.mWatchNumComp = ctrl >> 28;  // a four-bit field: never above the table's 64
        if (dwt_ctrl_armed(p, ctrl) != ctrl) e = p.MemWriteWord(Processor_breakpoints::DWT_CTRL, dwt_ctrl_armed(p, ctrl));
    }
    if (e == nullptr) e = p.MemFlush(nullptr);
    p.dwt_ready = e == nullptr;
    return e;
}

errmsg_t Cm_core::BwReprogramWatches(Processor_breakpoints& p) const {
    for (bw_entry_t& entry : p.bw_table)
        if (is_watch(entry.kind)) entry.resource_id = 0;
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : p.bw_table) {
        if (!is_watch(entry.kind) || entry.resource_id != 0) continue;
        int id = 0;
        errmsg_t e = p.PWatchSet(entry.kind, entry.address, &id, entry.length);
        if (e == nullptr) entry.resource_id = id;
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Cm_core::BwRearmWatches(Processor_breakpoints& p) const {
    // The old comparators are cleared and go back first: a comparator still granted would
    // be lost to the session, and one the program merely stopped counting on would stay
    // armed. Only those the probe still grants are cleared and go back: a watch's comparator
    // from a server connection since dropped was given back then and may be another
    // client's now.
    const std::uint32_t count = p.mWatchNumComp < 64 ? p.mWatchNumComp : 64;
    std::uint64_t held = 0;
    for (const bw_entry_t& entry : p.bw_table)
        if (is_watch(entry.kind) && entry.resource_id >= 1 && entry.resource_id <= static_cast<int>(count))
            held |= 1ull << (entry.resource_id - 1);
    held &= p.dwt_granted;
    for (std::uint32_t n = 0; n < count; ++n) {
        if (!(held & (1ull << n))) continue;
        const std::uint32_t base = Processor_breakpoints::DWT_COMP0 + 16 * n;
        p.MemWriteWord(base + 8, 0);
        p.MemWriteWord(base, 0);
        p.MemWriteWord(base + 4, 0);
    }
    const errmsg_t flushed = p.MemFlush(nullptr);
    for (int n = 0; n < 64; ++n) dwt_release(p, n);
    if (flushed != nullptr) return flushed;
    if (errmsg_t e = p.PWatchDwtInit(p.dwt_reserved)) return e;
    return BwReprogramWatches(p);
}

errmsg_t Cm_core::BwRearmAfterConnect(Processor_breakpoints& p) const {
    bool breaks = false, watches = false;
    held_units(p, &breaks, &watches);
    errmsg_t first = nullptr;
    if (breaks) {
        errmsg_t e = p.PBreakFpbInit(p.fpb_reserved);
        if (e == nullptr) e = BwReprogramHardBreaks(p);
        first = e;
    }
    if (watches) {
        errmsg_t e = BwRearmWatches(p);
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Cm_core::BwRearmAfterReset(Processor_breakpoints& p) const {
    bool breaks = false, watches = false;
    held_units(p, &breaks, &watches);
    errmsg_t first = nullptr;
    std::uint32_t ctrl = 0;
    if (breaks && p.fpb_ready) {
        errmsg_t e = p.MemReadWord(Processor_breakpoints::FP_CTRL, &ctrl, true, nullptr);
        if (e == nullptr && !(ctrl & 1)) {
            e = p.PBreakFpbInit(p.fpb_reserved);
            if (e == nullptr) e = BwReprogramHardBreaks(p);
        }
        first = e;
    }
    // CYCCNTENA is the DWT's mark of being set up: without a cycle counter a reset cannot
    // be told from here.
    if (watches && p.dwt_ready && p.HasCycleCounter()) {
        errmsg_t e = p.MemReadWord(Processor_breakpoints::DWT_CTRL, &ctrl, true, nullptr);
        if (e == nullptr && !(ctrl & 1)) e = BwRearmWatches(p);
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Cm_core::PWatchSet(Processor_breakpoints& p, int kind, std::uint32_t address, int* out_id,
                            std::uint32_t mask) const {
    std::uint32_t mask_value = 0;
    if (mask != 0 && mask != 0xFFFFFFFFu) {
        if ((mask & (mask + 1)) != 0) return Processor_breakpoints::ERR_WATCH_MASK;
        mask_value = static_cast<std::uint32_t>(std::popcount(mask));
    }
    if (!is_watch(kind)) return Processor_breakpoints::ERR_BW_ARGUMENT;
    if (p.dwt_ready && p.HasCycleCounter()) {
        std::uint32_t ctrl = 0;
        if (errmsg_t e = p.MemReadWord(Processor_breakpoints::DWT_CTRL, &ctrl, true, nullptr)) return e;
        if (!(ctrl & 1)) {
            if (++p.bw_recursion > Processor_breakpoints::BW_ENTRIES) {
                --p.bw_recursion;
                return Processor_breakpoints::ERR_BW_RECURSION;
            }
            errmsg_t e = BwRearmWatches(p);
            --p.bw_recursion;
            if (e != nullptr) return e;
        }
    } else if (!p.dwt_ready) {
        if (errmsg_t e = p.PWatchDwtInit(0)) return e;
    }
    const std::uint32_t count = p.mWatchNumComp < 64 ? p.mWatchNumComp : 64;
    // The first comparator that is free here and that the probe grants this session.
    const auto free_granted = [&]() {
        for (std::uint32_t i = 0; i < count; ++i) {
            if ((p.dwt_reserved & (1u << i)) || (p.dwt_used & (1ull << i))) continue;
            if (dwt_request(p, i)) return static_cast<int>(i);
        }
        return -1;
    };

    const bool v8m = p.cpuid == 0xD20 || p.cpuid == 0xD21;
    int n = -1;
    int displaced = -1, spare = -1;
    // A failed set keeps no comparator it was granted for it.
    const auto give_back = [&](errmsg_t e) {
        for (const int i : {n, spare})
            if (i >= 0 && !(p.dwt_used & (1ull << i))) dwt_release(p, i);
        return e;
    };
    if (kind == BW_WATCH_CYCLES) {
        // Only comparator 0 matches the cycle counter. It is this session's when one of its
        // own watches holds it (that watch moves to another comparator); otherwise the
        // probe must grant it, and one reserved here or held by another client of the core
        // is left alone.
        if (count == 0) return Processor_breakpoints::ERR_NO_WATCH_RESOURCE;
        if (p.dwt_reserved & 1u) return Processor_breakpoints::ERR_COUNTER_RESERVED;
        if (p.dwt_used & 1u) {
            for (int i = 0; i < Processor_breakpoints::BW_ENTRIES; ++i)
                if (is_watch(p.bw_table[i].kind) && p.bw_table[i].resource_id == 1) displaced = i;
            if (displaced >= 0 && p.bw_table[displaced].kind == BW_WATCH_CYCLES)
                return Processor_breakpoints::ERR_NO_WATCH_RESOURCE;
            // The displaced watch needs a comparator: the spare stays granted (and unused)
            // until that watch is set again below and takes it.
            spare = free_granted();
            if (spare < 0) return Processor_breakpoints::ERR_NO_WATCH_RESOURCE;
        } else if (!dwt_request(p, 0)) {
            return Processor_breakpoints::ERR_COUNTER_RESERVED;
        }
        n = 0;
        if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::DWT_COMP0, address)) return give_back(e);
        if (!v8m)
            if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::DWT_MASK0, mask_value)) return give_back(e);
        // Armv7-M: CYCMATCH with the watchpoint event. Armv8-M has no CYCMATCH bit: there
        // 0x87 would arm a data-value comparison that never fires, so the comparator gets
        // MATCH = cycle counter with ACTION = debug event.
        if (errmsg_t e = p.MemWriteWord(Processor_breakpoints::DWT_FUNCTION0, v8m ? 0x11 : 0x87))
            return give_back(e);
    } else {
        n = free_granted();
        if (n < 0) return Processor_breakpoints::ERR_NO_WATCH_RESOURCE;
        static const std::uint32_t v7[] = {6, 5, 7};
        static const std::uint32_t v8[] = {0x15, 0x16, 0x14};
        const int k = kind - BW_WATCH_WRITE;
        const std::uint32_t base = Processor_breakpoints::DWT_COMP0 + 16 * static_cast<std::uint32_t>(n);
        if (v8m) {
            // Armv8-M has no mask: DATAVSIZE makes one comparator watch 1, 2 or 4 bytes.
            if (mask_value > 2) return give_back(Processor_breakpoints::ERR_WATCH_RANGE);
        } else if (mask_value != 0) {
            // The comparator's mask field is only as wide as the core makes it: a mask
            // it does not keep would watch fewer bytes than asked.
            std::uint32_t kept = 0;
            errmsg_t e = p.MemWriteWord(base + 4, mask_value);
            if (e == nullptr) e = p.MemReadWord(base + 4, &kept, true, nullptr);
            if (e == nullptr && kept != mask_value) {
                p.MemWriteWord(base + 4, 0);
                e = p.MemFlush(nullptr);
                if (e == nullptr) e = Processor_breakpoints::ERR_WATCH_RANGE;
            }
            if (e != nullptr) return give_back(e);
        }
        if (errmsg_t e = p.MemWriteWord(base, address)) return give_back(e);
        if (!v8m)
            if (errmsg_t e = p.MemWriteWord(base + 4, mask_value)) return give_back(e);
        if (errmsg_t e = p.MemWriteWord(base + 8, v8m ? v8[k] | (mask_value << 10) : v7[k])) return give_back(e);
    }
    if (errmsg_t e = p.MemFlush(nullptr)) return give_back(e);
    p.dwt_used |= 1ull << n;
    if (out_id != nullptr) *out_id = n + 1;
    if (displaced < 0) return nullptr;
    bw_entry_t& moved = p.bw_table[displaced];
    int id = 0;
    errmsg_t e = p.PWatchSet(moved.kind, moved.address, &id, moved.length);
    moved.resource_id = e == nullptr ? id : 0;
    return give_back(e);
}

errmsg_t Cm_core::PWatchClear(Processor_breakpoints& p, int id, std::uint32_t address) const {
    if (id < 1 || id > 64) return Processor_breakpoints::ERR_NO_MATCH;
    bool found = false;
    for (const bw_entry_t& entry : p.bw_table)
        if (is_watch(entry.kind) && entry.address == address && entry.resource_id == id) found = true;
    if (!found) return Processor_breakpoints::ERR_NO_MATCH;
    p.dwt_used &= ~(1ull << (id - 1));
    dwt_release(p, id - 1);
    const std::uint32_t base = Processor_breakpoints::DWT_COMP0 + 16 * static_cast<std::uint32_t>(id - 1);
    std::uint32_t comp = 0;
    if (errmsg_t e = p.MemReadWord(base, &comp, true, nullptr)) return e;
    if (comp != address) return nullptr;
    if (errmsg_t e = p.MemWriteWord(base, 0)) return e;
    if (errmsg_t e = p.MemWriteWord(base + 4, 0)) return e;
    if (errmsg_t e = p.MemWriteWord(base + 8, 0)) return e;
    return p.MemFlush(nullptr);
}

errmsg_t Cm_core::PWatchFindNextHit(Processor_breakpoints& p, int* out_index, BW_TYPE* out_kind,
                                    std::uint32_t* out_address) const {
    if (!p.dwt_ready)
        if (errmsg_t e = p.PWatchDwtInit(0)) return e;
    const std::uint32_t count = p.mWatchNumComp < 64 ? p.mWatchNumComp : 64;
    std::uint32_t comp[64] = {}, function[64] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (errmsg_t e = p.MemReadWord(Processor_breakpoints::DWT_COMP0 + 16 * i, &comp[i], false, nullptr)) return e;
        if (errmsg_t e = p.MemReadWord(Processor_breakpoints::DWT_FUNCTION0 + 16 * i, &function[i], false, nullptr))
            return e;
    }
    if (errmsg_t e = p.MemFlush(nullptr)) return e;
    const bool v8m = p.cpuid == 0xD20 || p.cpuid == 0xD21;
    for (int i = 0; i < Processor_breakpoints::BW_ENTRIES; ++i) {
        const bw_entry_t& entry = p.bw_table[i];
        if (!is_watch(entry.kind)) continue;
        const int n = entry.resource_id - 1;
        if (n < 0 || n >= static_cast<int>(count)) continue;
        if (comp[n] != entry.address || !(function[n] & Processor_breakpoints::DWT_MATCHED)) continue;
        if (out_index != nullptr) *out_index = i;
        BW_TYPE kind = BW_FREE;
        switch (function[n] & 0xF) {
        case 4: kind = v8m ? BW_WATCH_ACCESS : BW_FREE; break;
        case 5: kind = v8m ? BW_WATCH_WRITE : BW_WATCH_READ; break;
        case 6: kind = v8m ? BW_WATCH_READ : BW_WATCH_WRITE; break;
        case 7: kind = BW_WATCH_ACCESS; break;
        default: break;
        }
        if (out_kind != nullptr) *out_kind = kind;
        if (out_address != nullptr) *out_address = comp[n];
        return nullptr;
    }
    return nullptr;
}

void Cm_core::PBreakDiscover(Processor_breakpoints& p) const {
    std::uint32_t fp = 0, dwt = 0;
    if (p.MemReadWord(Processor_breakpoints::FP_CTRL, &fp, true, nullptr) == nullptr)
        p.MemWriteWord(Processor_breakpoints::FP_CTRL, 2);
    const bool dwt_read = p.MemReadWord(Processor_breakpoints::DWT_CTRL, &dwt, true, nullptr) == nullptr;
    p.running_brk = p.running_watch = p.caps_c_flag = p.caps_count = 1;
    p.num_code_caps = static_cast<std::uint8_t>((fp >> 4) & 0xF);
    p.num_watch_caps = static_cast<std::uint8_t>(dwt >> 28);
    if (dwt_read) {
        if (dwt_ctrl_armed(p, dwt) != dwt) p.MemWriteWord(Processor_breakpoints::DWT_CTRL, dwt_ctrl_armed(p, dwt));
        p.MemFlush(nullptr);
        // Only the comparators this session may use are cleared: its own, and each one the
        // probe grants for the clearing (then given back). One another client of the core
        // holds keeps its watch.
        for (std::uint32_t i = 0; i < (dwt >> 28); ++i) {
            const bool own = (p.dwt_granted & (1ull << i)) != 0;
            if (!own && !dwt_request(p, i)) continue;
            p.MemWriteWord(Processor_breakpoints::DWT_FUNCTION0 + 16 * i, 0);
            p.MemFlush(nullptr);
            if (!own) dwt_release(p, static_cast<int>(i));
        }
    }
    p.MemFlush(nullptr);
    p.PrcVCatchSet(false, ~p.vcatch_mask & 0xFF);
    p.PrcVCatchSet(true, p.vcatch_mask & 0xFF);
    p.vcatch_default = 0xFE;
}

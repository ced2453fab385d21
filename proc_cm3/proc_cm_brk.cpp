// The Cortex-M units behind the break/watch table: BKPT instructions written over code,
// FPB comparators (revisions 1 and 2) for hardware breaks, DWT comparators (ARMv7-M and
// ARMv8-M encodings) for watches and the cycle-count watch, and their discovery at connect.
#include "processor/processor_breakpoints.h"

#ifdef PRC_BW_TABLE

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

}  // namespace

// ---- software breaks --------------------------------------------------------------

errmsg_t Processor_breakpoints::PBreakSoftSet(std::uint32_t address, int* out_id, std::uint32_t length,
                                              std::uint32_t* out_saved, bool reinsert) {
    if (length == 0) return ERR_BW_ARGUMENT;
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    if (errmsg_t e = MemReadWord(word_address, &word, true, nullptr)) return e;
    const std::uint16_t half = half_of(word, address);
    if (half == BKPT_INSTRUCTION) return ERR_BKPT_IN_MEMORY;
    if (out_saved != nullptr) *out_saved = half;
    if (errmsg_t e = MemWriteWord(word_address, with_half(word, address, BKPT_INSTRUCTION))) return e;
    std::uint32_t back = 0;
    if (errmsg_t e = MemReadWord(word_address, &back, true, nullptr)) return e;
    if (half_of(back, address) != BKPT_INSTRUCTION) {
        // Leave memory as it was: the break is refused, and the caller may try a comparator.
        MemWriteWord(word_address, word);
        MemFlush(nullptr);
        return ERR_SOFT_BREAK_FAILED;
    }
    if (!reinsert) {
        // While the core is halted the BKPT lives only in the table; the start writes it.
        if (halted) {
            if (errmsg_t e = MemWriteWord(word_address, word)) return e;
            if (errmsg_t e = MemFlush(nullptr)) return e;
        }
        ++soft_break_count;
        if (out_id != nullptr) *out_id = 0;
    }
    return nullptr;
}

errmsg_t Processor_breakpoints::PBreakSoftClear(int, std::uint32_t address, std::uint32_t saved, std::uint32_t,
                                                bool lift) {
    if (!lift && halted) {
        if (soft_break_count > 0) --soft_break_count;
        return nullptr;
    }
    const std::uint32_t word_address = address & ~3u;
    std::uint32_t word = 0;
    errmsg_t e = MemReadWord(word_address, &word, true, nullptr);
    if (!lift && soft_break_count > 0) --soft_break_count;
    if (e != nullptr) return e;
    const std::uint16_t half = half_of(word, address);
    if (half == static_cast<std::uint16_t>(saved) || half != BKPT_INSTRUCTION) return nullptr;
    if ((e = MemWriteWord(word_address, with_half(word, address, static_cast<std::uint16_t>(saved))))) return e;
    return MemFlush(nullptr);
}

errmsg_t Processor_breakpoints::PBreakSoftRestoreAll(bool lift) {
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : bw_table) {
        if (entry.kind != BW_SOFT_BREAK || entry.address == kNoAddress) continue;
        errmsg_t e = lift ? PBreakSoftClear(entry.resource_id, entry.address, entry.saved, entry.length, true)
                          : PBreakSoftSet(entry.address, nullptr, entry.length, &entry.saved, true);
        if (first == nullptr) first = e;
    }
    return first;
}

// ---- FPB ----------------------------------------------------------------------------

errmsg_t Processor_breakpoints::PBreakFpbInit(std::uint32_t reserved) {
    std::uint32_t ctrl = 0, remap = 0;
    if (errmsg_t e = MemReadWord(FP_CTRL, &ctrl, true, nullptr)) return e;
    fpb_rev = (ctrl >> 28) + 1;
    fpb_num_code = (ctrl >> 4) & 0xF;
    fpb_num_lit = (ctrl >> 8) & 0xF;
    if (errmsg_t e = MemReadWord(FP_REMAP, &remap, true, nullptr)) return e;
    hw_break_mask = (fpb_rev == 2 && (remap & 0x3A) == 0) ? 0xFFFFFFFEu : 0x1FFFFFFCu;
    if (errmsg_t e = MemWriteWord(FP_REMAP, 0)) return e;
    for (std::uint32_t i = 0; i < fpb_num_code + fpb_num_lit; ++i)
        if (errmsg_t e = MemWriteWord(FP_COMP0 + 4 * i, 0)) return e;
    if (errmsg_t e = MemWriteWord(FP_CTRL, 3)) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    fpb_ready = true;
    fpb_reserved = reserved;
    fpb_used = 0;
    return nullptr;
}

errmsg_t Processor_breakpoints::BwReprogramHardBreaks() {
    // Forget every old comparator first, so that no entry mistakes a comparator that now
    // holds another break for its own.
    for (bw_entry_t& entry : bw_table)
        if (entry.kind == BW_HARD_BREAK) entry.resource_id = 0;
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : bw_table) {
        if (entry.kind != BW_HARD_BREAK || entry.address == kNoAddress) continue;
        int id = 0;
        errmsg_t e = PBreakHardSet(entry.address, &id);
        if (e == nullptr) entry.resource_id = id;
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Processor_breakpoints::PBreakHardSet(std::uint32_t address, int* out_id) {
    if (fpb_ready) {
        std::uint32_t ctrl = 0;
        if (errmsg_t e = MemReadWord(FP_CTRL, &ctrl, true, nullptr)) return e;
        if (!(ctrl & 1)) {
            if (errmsg_t e = PBreakFpbInit(fpb_reserved)) return e;
            if (errmsg_t e = BwReprogramHardBreaks()) return e;
        }
    } else if (errmsg_t e = PBreakFpbInit(0)) {
        return e;
    }
    const bool rev1 = hw_break_mask == 0x1FFFFFFCu;
    std::uint32_t comp_address = address & ~1u;
    if (rev1) {
        comp_address = address & ~3u;
        if (comp_address > 0x1FFFFFFFu) return ERR_HW_BREAK_RANGE;
    }
    std::uint32_t value = comp_address | 1u;
    const auto holds = [&](std::uint32_t comp) { return rev1 ? (comp & 0x1FFFFFFDu) == value : comp == value; };
    const auto same_word = [&](std::uint32_t other) {
        return other != kNoAddress && (rev1 ? (other & ~3u) : (other & ~1u)) == comp_address;
    };
    const auto claimed_by_other = [&](int id, const bw_entry_t* self) {
        for (const bw_entry_t& entry : bw_table)
            if (&entry != self && entry.kind == BW_HARD_BREAK && entry.resource_id == id) return true;
        return false;
    };

    int n = -1;
    for (const bw_entry_t& entry : bw_table) {
        if (entry.kind != BW_HARD_BREAK || !same_word(entry.address)) continue;
        if (entry.resource_id < 1 || entry.resource_id > static_cast<int>(fpb_num_code)) continue;
        std::uint32_t comp = 0;
        if (errmsg_t e = MemReadWord(FP_COMP0 + 4 * (entry.resource_id - 1), &comp, true, nullptr)) return e;
        if (holds(comp)) {
            n = entry.resource_id - 1;
            if (rev1) value |= FPB_REPLACE_BOTH;
            break;
        }
        // The comparator no longer holds this word: free it unless another break owns it,
        // and take a comparator as for a new break.
        if (!claimed_by_other(entry.resource_id, &entry)) fpb_used &= ~(1u << (entry.resource_id - 1));
    }
    if (n < 0) {
        for (std::uint32_t i = 0; i < fpb_num_code && i < 32; ++i)
            if (!(fpb_reserved & (1u << i)) && !(fpb_used & (1u << i))) {
                n = static_cast<int>(i);
                break;
            }
        if (n < 0) return ERR_NO_BREAK_RESOURCE;
        if (rev1) value |= (address & 2) ? FPB_REPLACE_UPPER : FPB_REPLACE_LOWER;
    }
    if (errmsg_t e = MemWriteWord(FP_COMP0 + 4 * n, value)) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    fpb_used |= 1u << n;
    if (out_id != nullptr) *out_id = n + 1;
    return nullptr;
}

errmsg_t Processor_breakpoints::PBreakHardClear(int id, std::uint32_t address) {
    const bw_entry_t* self = nullptr;
    for (const bw_entry_t& entry : bw_table)
        if (entry.kind == BW_HARD_BREAK && entry.address == address && entry.resource_id == id) self = &entry;
    if (self == nullptr || id < 1 || id > static_cast<int>(fpb_num_code) || id > 32) return ERR_NO_MATCH;
    const bool rev1 = hw_break_mask == 0x1FFFFFFCu;
    const std::uint32_t comp_address = rev1 ? address & ~3u : address & ~1u;
    const std::uint32_t reg = FP_COMP0 + 4 * (id - 1);
    std::uint32_t comp = 0;
    if (errmsg_t e = MemReadWord(reg, &comp, true, nullptr)) return e;
    const bool holds = rev1 ? (comp & 0x1FFFFFFDu) == (comp_address | 1u) : comp == (comp_address | 1u);
    if (holds) {
        const std::uint32_t own = (address & 2) ? FPB_REPLACE_UPPER : FPB_REPLACE_LOWER;
        const bool shared = rev1 && (comp & FPB_REPLACE_BOTH) == FPB_REPLACE_BOTH;
        if (errmsg_t e = MemWriteWord(reg, shared ? comp & ~own : 0)) return e;
        if (errmsg_t e = MemFlush(nullptr)) return e;
        if (shared) return nullptr;  // the other halfword's break keeps the comparator
    }
    bool other = false;
    for (const bw_entry_t& entry : bw_table)
        if (&entry != self && entry.kind == BW_HARD_BREAK && entry.resource_id == id) other = true;
    if (!other) fpb_used &= ~(1u << (id - 1));
    return nullptr;
}

// ---- DWT ----------------------------------------------------------------------------

errmsg_t Processor_breakpoints::PWatchDwtInit(std::uint32_t reserved) {
    // Only the DWT's own bookkeeping: the FPB comparators in use stay marked.
    dwt_reserved = reserved;
    dwt_ready = false;
    dwt_used = 0;
    std::uint32_t ctrl = 0;
    errmsg_t e = MemReadWord(DWT_CTRL, &ctrl, true, nullptr);
    if (e == nullptr) {
        mWatchNumComp = ctrl >> 28;  // a four-bit field: never above the table's 64
        e = MemWriteWord(DWT_CTRL, HasCycleCounter() ? 1 : 0);
    }
    if (e == nullptr) e = MemFlush(nullptr);
    dwt_ready = e == nullptr;
    return e;
}

errmsg_t Processor_breakpoints::BwReprogramWatches() {
    for (bw_entry_t& entry : bw_table)
        if (is_watch(entry.kind)) entry.resource_id = 0;
    errmsg_t first = nullptr;
    for (bw_entry_t& entry : bw_table) {
        if (!is_watch(entry.kind) || entry.resource_id != 0) continue;
        int id = 0;
        errmsg_t e = PWatchSet(entry.kind, entry.address, &id, entry.length);
        if (e == nullptr) entry.resource_id = id;
        if (first == nullptr) first = e;
    }
    return first;
}

errmsg_t Processor_breakpoints::PWatchSet(int kind, std::uint32_t address, int* out_id, std::uint32_t mask) {
    std::uint32_t mask_value = 0;
    if (mask != 0 && mask != 0xFFFFFFFFu) {
        if ((mask & (mask + 1)) != 0) return ERR_WATCH_MASK;
        mask_value = static_cast<std::uint32_t>(std::popcount(mask));
    }
    if (!is_watch(kind)) return ERR_BW_ARGUMENT;
    if (dwt_ready && HasCycleCounter()) {
        std::uint32_t ctrl = 0;
        if (errmsg_t e = MemReadWord(DWT_CTRL, &ctrl, true, nullptr)) return e;
        if (!(ctrl & 1)) {
            if (++bw_recursion > BW_ENTRIES) {
                --bw_recursion;
                return ERR_BW_RECURSION;
            }
            errmsg_t e = PWatchDwtInit(dwt_reserved);
            if (e == nullptr) e = BwReprogramWatches();
            --bw_recursion;
            if (e != nullptr) return e;
        }
    } else if (!dwt_ready) {
        if (errmsg_t e = PWatchDwtInit(0)) return e;
    }
    const std::uint32_t count = mWatchNumComp < 64 ? mWatchNumComp : 64;
    int n = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        if ((dwt_reserved & (1u << i)) || (dwt_used & (1ull << i))) continue;
        if (mEmu->EmuCMDwtRequest(static_cast<int>(i)) != 0) continue;
        n = static_cast<int>(i);
        break;
    }
    if (n < 0) return ERR_NO_WATCH_RESOURCE;

    const bool v8m = cpuid == 0xD20 || cpuid == 0xD21;
    int displaced = -1;
    if (kind == BW_WATCH_CYCLES) {
        if (n != 0) {
            if (dwt_reserved & 1u) {
                mEmu->EmuCMDwtRelease(n);
                return ERR_COUNTER_RESERVED;
            }
            for (int i = 0; i < BW_ENTRIES; ++i)
                if (is_watch(bw_table[i].kind) && bw_table[i].resource_id == 1) displaced = i;
            if (displaced >= 0 && bw_table[displaced].kind == BW_WATCH_CYCLES) {
                mEmu->EmuCMDwtRelease(n);
                return ERR_NO_WATCH_RESOURCE;
            }
            mEmu->EmuCMDwtRelease(n);
            n = 0;
        }
        if (errmsg_t e = MemWriteWord(DWT_COMP0, address)) return e;
        if (!v8m)
            if (errmsg_t e = MemWriteWord(DWT_MASK0, mask_value)) return e;
        // Armv7-M: CYCMATCH with the watchpoint event. Armv8-M has no CYCMATCH bit: there
        // 0x87 would arm a data-value comparison that never fires, so the comparator gets
        // MATCH = cycle counter with ACTION = debug event.
        if (errmsg_t e = MemWriteWord(DWT_FUNCTION0, v8m ? 0x11 : 0x87)) return e;
    } else {
        static const std::uint32_t v7[] = {6, 5, 7};
        static const std::uint32_t v8[] = {0x15, 0x16, 0x14};
        const int k = kind - BW_WATCH_WRITE;
        const std::uint32_t base = DWT_COMP0 + 16 * static_cast<std::uint32_t>(n);
        if (v8m) {
            // Armv8-M has no mask: DATAVSIZE makes one comparator watch 1, 2 or 4 bytes.
            if (mask_value > 2) {
                mEmu->EmuCMDwtRelease(n);
                return ERR_WATCH_RANGE;
            }
        } else if (mask_value != 0) {
            // The comparator's mask field is only as wide as the core makes it: a mask
            // it does not keep would watch fewer bytes than asked.
            std::uint32_t kept = 0;
            errmsg_t e = MemWriteWord(base + 4, mask_value);
            if (e == nullptr) e = MemReadWord(base + 4, &kept, true, nullptr);
            if (e == nullptr && kept != mask_value) {
                MemWriteWord(base + 4, 0);
                e = MemFlush(nullptr);
                if (e == nullptr) e = ERR_WATCH_RANGE;
            }
            if (e != nullptr) {
                mEmu->EmuCMDwtRelease(n);
                return e;
            }
        }
        if (errmsg_t e = MemWriteWord(base, address)) return e;
        if (!v8m)
            if (errmsg_t e = MemWriteWord(base + 4, mask_value)) return e;
        if (errmsg_t e = MemWriteWord(base + 8, v8m ? v8[k] | (mask_value << 10) : v7[k])) return e;
    }
    if (errmsg_t e = MemFlush(nullptr)) return e;
    dwt_used |= 1ull << n;
    if (out_id != nullptr) *out_id = n + 1;
    if (displaced < 0) return nullptr;
    bw_entry_t& moved = bw_table[displaced];
    int id = 0;
    errmsg_t e = PWatchSet(moved.kind, moved.address, &id, moved.length);
    moved.resource_id = e == nullptr ? id : 0;
    return e;
}

errmsg_t Processor_breakpoints::PWatchClear(int id, std::uint32_t address) {
    if (id < 1 || id > 64) return ERR_NO_MATCH;
    bool found = false;
    for (const bw_entry_t& entry : bw_table)
        if (is_watch(entry.kind) && entry.address == address && entry.resource_id == id) found = true;
    if (!found) return ERR_NO_MATCH;
    dwt_used &= ~(1ull << (id - 1));
    mEmu->EmuCMDwtRelease(id - 1);
    const std::uint32_t base = DWT_COMP0 + 16 * static_cast<std::uint32_t>(id - 1);
    std::uint32_t comp = 0;
    if (errmsg_t e = MemReadWord(base, &comp, true, nullptr)) return e;
    if (comp != address) return nullptr;
    if (errmsg_t e = MemWriteWord(base, 0)) return e;
    if (errmsg_t e = MemWriteWord(base + 4, 0)) return e;
    if (errmsg_t e = MemWriteWord(base + 8, 0)) return e;
    return MemFlush(nullptr);
}

errmsg_t Processor_breakpoints::PWatchFindNextHit(int* out_index, BW_TYPE* out_kind, std::uint32_t* out_address) {
    if (!dwt_ready)
        if (errmsg_t e = PWatchDwtInit(0)) return e;
    const std::uint32_t count = mWatchNumComp < 64 ? mWatchNumComp : 64;
    std::uint32_t comp[64] = {}, function[64] = {};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (errmsg_t e = MemReadWord(DWT_COMP0 + 16 * i, &comp[i], false, nullptr)) return e;
        if (errmsg_t e = MemReadWord(DWT_FUNCTION0 + 16 * i, &function[i], false, nullptr)) return e;
    }
    if (errmsg_t e = MemFlush(nullptr)) return e;
    const bool v8m = cpuid == 0xD20 || cpuid == 0xD21;
    for (int i = 0; i < BW_ENTRIES; ++i) {
        const bw_entry_t& entry = bw_table[i];
        if (!is_watch(entry.kind)) continue;
        const int n = entry.resource_id - 1;
        if (n < 0 || n >= static_cast<int>(count)) continue;
        if (comp[n] != entry.address || !(function[n] & DWT_MATCHED)) continue;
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

void Processor_breakpoints::PBreakDiscover() {
    std::uint32_t fp = 0, dwt = 0;
    if (MemReadWord(FP_CTRL, &fp, true, nullptr) == nullptr) MemWriteWord(FP_CTRL, 2);
    const bool dwt_read = MemReadWord(DWT_CTRL, &dwt, true, nullptr) == nullptr;
    running_brk = running_watch = caps_c_flag = caps_count = 1;
    num_code_caps = static_cast<std::uint8_t>((fp >> 4) & 0xF);
    num_watch_caps = static_cast<std::uint8_t>(dwt >> 28);
    if (dwt_read) {
        MemWriteWord(DWT_CTRL, HasCycleCounter() ? 1 : 0);
        for (std::uint32_t i = 0; i < (dwt >> 28); ++i) MemWriteWord(DWT_FUNCTION0 + 16 * i, 0);
    }
    MemFlush(nullptr);
    PrcVCatchSet(false, ~vcatch_mask & 0xFF);
    PrcVCatchSet(true, vcatch_mask & 0xFF);
    vcatch_default = 0xFE;
}

#endif

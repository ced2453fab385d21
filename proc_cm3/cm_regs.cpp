// The core-register file of a Cortex-M processor: numbering and register table, the cache
// filled by one banked DCRSR/DCRDR transfer per halt (one more for the floating-point
// registers), reads and writes by register group, and the collected write-back.
#include "proc_cm3/cm_regs.h"

#include "processor/periph_view.h"
#include "processor/processor_registers.h"

#include <cstring>

#include "processor/processor_registers.h"

const char PRC_ERR_ACCESS_RUNNING[] = "Ep(05). Invalid access - target is running.";
const char PRC_ERR_REGS_RUNNING[] = "Ep(08). Cannot access core regs when target running.";
const char PRC_ERR_NO_GROUP[] = "Ep(09). Group not specified for special register.";
const char PRC_ERR_GROUP_NOT_FOUND[] = "Ep(10). Named group not found as peripheral name.";

const core_reg_row_t core_register_table[CORE_REGISTER_ROWS + 1] = {
    {0, "R0", nullptr, "General purpose register 0", 4, false, nullptr},
    {1, "R1", nullptr, "General purpose register 1", 4, false, nullptr},
    {2, "R2", nullptr, "General purpose register 2", 4, false, nullptr},
    {3, "R3", nullptr, "General purpose register 3", 4, false, nullptr},
    {4, "R4", nullptr, "General purpose register 4", 4, false, nullptr},
    {5, "R5", nullptr, "General purpose register 5", 4, false, nullptr},
    {6, "R6", nullptr, "General purpose register 6", 4, false, nullptr},
    {7, "R7", nullptr, "General purpose register 7", 4, false, nullptr},
    {8, "R8", nullptr, "General purpose register 8", 4, false, nullptr},
    {9, "R9", nullptr, "General purpose register 9", 4, false, nullptr},
    {10, "R10", nullptr, "General purpose register 10", 4, false, nullptr},
    {11, "R11", nullptr, "General purpose register 11", 4, false, nullptr},
    {12, "R12", nullptr, "General purpose register 12", 4, false, nullptr},
    {13, "SP", "R13", "Current stack pointer", 4, false, nullptr},
    {14, "LR", "R14", "Link register (return)", 4, false, nullptr},
    {15, "PC", "R15", "Program counter", 4, false, nullptr},
    {16, "xPSR", "PSR", "Processor Status register", 4, false, nullptr},
    {17, "MSP", "MainSP", "Main stack pointer (may be banked)", 4, false, nullptr},
    {18, "PSP", "ProcessSP", "Process stack pointer (may be banked)", 4, false, nullptr},
    {19, "ISRNUM", "IRQ", "Current ISR number (0 if in thread)", 4, false, nullptr},
    {20, "CFBP", nullptr, "Combined CONTROL/FAULTMASK/BASEPRI/PRIMASK", 4, false, nullptr},
    {21, " ", nullptr, "Reserved", 4, false, nullptr},
    {22, " ", nullptr, "Reserved", 4, false, nullptr},
    {23, " ", nullptr, "Reserved", 4, false, nullptr},
    {24, " ", nullptr, "Reserved", 4, false, nullptr},
    {25, " ", nullptr, "Reserved", 4, false, nullptr},
    {26, "MSP_NS", nullptr, "Main stack pointer (non-secure)", 4, false, nullptr},
    {27, "PSP_NS", nullptr, "Process stack pointer (non-secure)", 4, false, nullptr},
    {28, "MSPLIM_NS", nullptr, "Main stack pointer limit (non-secure)", 4, false, nullptr},
    {29, "PSPLIM_NS", nullptr, "Process stack pointer limit (non-secure)", 4, false, nullptr},
    {30, "CFBP_NS", nullptr, "Combined Non-secure CONTROL/FAULTMASK/BASEPRI/PRIMASK", 4, false, nullptr},
    {31, "MSP_S", nullptr, "Main stack pointer (secure)", 4, false, nullptr},
    {32, "PSP_S", nullptr, "Process stack pointer (secure)", 4, false, nullptr},
    {33, "MSPLIM_S", nullptr, "Main stack pointer limit (secure)", 4, false, nullptr},
    {34, "PSPLIM_S", nullptr, "Process stack pointer limit (secure)", 4, false, nullptr},
    {35, "CFBP_S", nullptr, "Combined Secure CONTROL/FAULTMASK/BASEPRI/PRIMASK", 4, false, nullptr},
    {36, "PRIMASK", nullptr, "Primask[0] register for priority boosting", 4, false, nullptr},
    {37, "BASEPRI", nullptr, "Basepri[8:0] register for priority boosting", 4, false, nullptr},
    {38, "FAULTMASK", nullptr, "Faultmask[0] register for priority boosting", 4, false, nullptr},
    {39, "CONTROL", nullptr, "Control[1:0] register for Usr/Priv and Stack", 4, false, nullptr},
    {40, "CYCLE", "CycleCount", "Cycle counter from DWT", 4, false, nullptr},
    {41, "CYCLEDELTA", "CycleDelta", "Cycle counter delta vs. last check", 4, false, nullptr},
    {42, "PRIMASK_NS", nullptr, "Primask[0] non-secure register for priority boosting", 4, false, nullptr},
    {43, "BASEPRI_NS", nullptr, "Basepri[8:0] non-secure register for priority boosting", 4, false, nullptr},
    {44, "FAULTMASK_NS", nullptr, "Faultmask[0] non-secure register for priority boosting", 4, false, nullptr},
    {45, "CONTROL_NS", nullptr, "Control[1:0] non-secure register for Usr/Priv and Stack", 4, false, nullptr},
    {46, "PRIMASK_S", nullptr, "Primask[0] secure register for priority boosting", 4, false, nullptr},
    {47, "BASEPRI_S", nullptr, "Basepri[8:0] secure register for priority boosting", 4, false, nullptr},
    {48, "FAULTMASK_S", nullptr, "Faultmask[0] secure register for priority boosting", 4, false, nullptr},
    {49, "CONTROL_S", nullptr, "Control[1:0] secure register for Usr/Priv and Stack", 4, false, nullptr},
    {50, "S0", nullptr, "Single precision register 0", 4, false, nullptr},
    {51, "S1", nullptr, "Single precision register 1", 4, false, nullptr},
    {52, "S2", nullptr, "Single precision register 2", 4, false, nullptr},
    {53, "S3", nullptr, "Single precision register 3", 4, false, nullptr},
    {54, "S4", nullptr, "Single precision register 4", 4, false, nullptr},
    {55, "S5", nullptr, "Single precision register 5", 4, false, nullptr},
    {56, "S6", nullptr, "Single precision register 6", 4, false, nullptr},
    {57, "S7", nullptr, "Single precision register 7", 4, false, nullptr},
    {58, "S8", nullptr, "Single precision register 8", 4, false, nullptr},
    {59, "S9", nullptr, "Single precision register 9", 4, false, nullptr},
    {60, "S10", nullptr, "Single precision register 10", 4, false, nullptr},
    {61, "S11", nullptr, "Single precision register 11", 4, false, nullptr},
    {62, "S12", nullptr, "Single precision register 12", 4, false, nullptr},
    {63, "S13", nullptr, "Single precision register 13", 4, false, nullptr},
    {64, "S14", nullptr, "Single precision register 14", 4, false, nullptr},
    {65, "S15", nullptr, "Single precision register 15", 4, false, nullptr},
    {66, "S16", nullptr, "Single precision register 16", 4, false, nullptr},
    {67, "S17", nullptr, "Single precision register 17", 4, false, nullptr},
    {68, "S18", nullptr, "Single precision register 18", 4, false, nullptr},
    {69, "S19", nullptr, "Single precision register 19", 4, false, nullptr},
    {70, "S20", nullptr, "Single precision register 20", 4, false, nullptr},
    {71, "S21", nullptr, "Single precision register 21", 4, false, nullptr},
    {72, "S22", nullptr, "Single precision register 22", 4, false, nullptr},
    {73, "S23", nullptr, "Single precision register 23", 4, false, nullptr},
    {74, "S24", nullptr, "Single precision register 24", 4, false, nullptr},
    {75, "S25", nullptr, "Single precision register 25", 4, false, nullptr},
    {76, "S26", nullptr, "Single precision register 26", 4, false, nullptr},
    {77, "S27", nullptr, "Single precision register 27", 4, false, nullptr},
    {78, "S28", nullptr, "Single precision register 28", 4, false, nullptr},
    {79, "S29", nullptr, "Single precision register 29", 4, false, nullptr},
    {80, "S30", nullptr, "Single precision register 30", 4, false, nullptr},
    {81, "S31", nullptr, "Single precision register 31", 4, false, nullptr},
    {50, "D0", nullptr, "Double precision register 0", 8, false, nullptr},
    {52, "D1", nullptr, "Double precision register 1", 8, false, nullptr},
    {54, "D2", nullptr, "Double precision register 2", 8, false, nullptr},
    {56, "D3", nullptr, "Double precision register 3", 8, false, nullptr},
    {58, "D4", nullptr, "Double precision register 4", 8, false, nullptr},
    {60, "D5", nullptr, "Double precision register 5", 8, false, nullptr},
    {62, "D6", nullptr, "Double precision register 6", 8, false, nullptr},
    {64, "D7", nullptr, "Double precision register 7", 8, false, nullptr},
    {66, "D8", nullptr, "Double precision register 8", 8, false, nullptr},
    {68, "D9", nullptr, "Double precision register 9", 8, false, nullptr},
    {70, "D10", nullptr, "Double precision register 10", 8, false, nullptr},
    {72, "D11", nullptr, "Double precision register 11", 8, false, nullptr},
    {74, "D12", nullptr, "Double precision register 12", 8, false, nullptr},
    {76, "D13", nullptr, "Double precision register 13", 8, false, nullptr},
    {78, "D14", nullptr, "Double precision register 14", 8, false, nullptr},
    {80, "D15", nullptr, "Double precision register 15", 8, false, nullptr},
    {82, "FPSCR", nullptr, "Floating Point Status and Control register", 4, false, nullptr},
    {83, "FPCCR", nullptr, "Floating Point Context Control register", 4, false, nullptr},
    {84, "FPCAR", nullptr, "Floating Point Context Address register", 4, false, nullptr},
    {85, "FPDSCR", nullptr, "Floating Point Default Status and Control register", 4, false, nullptr},
    {86, "MVFR0", nullptr, "Floating Point Media and Feature register 0", 4, true, nullptr},
    {87, "MVFR1", nullptr, "Floating Point Media and Feature register 1", 4, true, nullptr},
    {-1, nullptr, nullptr, nullptr, 0, false, nullptr},
};

namespace {

constexpr std::uint32_t FP_WORD_ADDRESS[5] = {0xE000EF34, 0xE000EF38, 0xE000EF3C, 0xE000EF40, 0xE000EF44};
const core_reg_row_t EMPTY_GROUP[1] = {{-1, nullptr, nullptr, nullptr, 0, false, nullptr}};

// Selectors of the banked ARMv8-M registers 26..35.
constexpr std::uint32_t V8M_SELECTOR[10] = {0x18, 0x19, 0x1E, 0x1F, 0x23, 0x1A, 0x1B, 0x1C, 0x1D, 0x22};

std::uint32_t byte_of(std::uint32_t word, int n) { return (word >> (8 * n)) & 0xFF; }
std::uint32_t with_byte(std::uint32_t word, int n, std::uint32_t value) {
    const std::uint32_t mask = 0xFFu << (8 * n);
    return (word & ~mask) | ((value & 0xFF) << (8 * n));
}

// The peripheral of a named-register access (group 1), its entry range checked.
errmsg_t named_periph(Processor_registers* p, const char* group_name, std::uint32_t first, std::uint32_t last,
                      periph_t** periph) {
    if (group_name == nullptr || group_name[0] == '\0') return PRC_ERR_NO_GROUP;
    *periph = periph_find(p, group_name);
    if (*periph == nullptr) return PRC_ERR_GROUP_NOT_FOUND;
    if (first > 0x7FFFFFFFu || last > 0x7FFFFFFFu) return PRC_ERR_REG_INDEX;
    return nullptr;
}

}  // namespace

int cm_reg_selector(int index) {
    if (index >= 0 && index <= 20 && index != CMR_ISRNUM) return index;
    if (index >= CMR_MSP_NS && index <= CMR_CFBP_S) return static_cast<int>(V8M_SELECTOR[index - CMR_MSP_NS]);
    if (index >= CMR_S0 && index <= CMR_S31) return 0x40 + (index - CMR_S0);
    if (index == CMR_FPSCR) return 0x21;
    return -1;
}

std::uint32_t Cm_regs::Part() const { return p_.cpuid > 0xFFF ? (p_.cpuid >> 4) & 0xFFF : p_.cpuid; }

int Cm_regs::GroupSize() const { return p_.has_fp ? CMR_COUNT : CMR_COUNT_NOFP; }

void Cm_regs::CacheReset() {
    std::memset(cache.word, 0, sizeof cache.word);
    cache.Clean();
    cache.reg_cache_valid = false;
    cache.fp_valid = false;
    // The feature registers keep their words across halts.
    if (cache.mvfr_known) {
        cache.word[CMR_MVFR0] = mvfr[0];
        cache.word[CMR_MVFR1] = mvfr[1];
    }
}

errmsg_t Cm_regs::OpenFp(std::uint32_t* saved, bool* changed) {
    *changed = false;
    if (errmsg_t e = p_.read_cache.Read(CPACR, saved)) return e;
    if ((*saved & CPACR_CP10_CP11) == CPACR_CP10_CP11) return nullptr;
    if (errmsg_t e = p_.read_cache.Write(CPACR, *saved | CPACR_CP10_CP11)) return e;
    if (errmsg_t e = p_.MemFlush(nullptr)) return e;
    *changed = true;
    return nullptr;
}

errmsg_t Cm_regs::CloseFp(std::uint32_t saved, bool changed) {
    if (!changed) return nullptr;
    if (errmsg_t e = p_.read_cache.Write(CPACR, saved)) return e;
    return p_.MemFlush(nullptr);
}

errmsg_t Cm_regs::ReadCycles(bool update_delta) {
    std::uint32_t now = 0;
    if (p_.HasCycleCounter())
        if (errmsg_t e = p_.MemReadWord(DWT_CYCCNT, &now, true, nullptr)) return e;
    cache.word[CMR_CYCLE] = now;
    if (now == 0 && cache.last_cyccnt == 0) {
        cache.word[CMR_CYCLEDELTA] = 0;
    } else if (update_delta) {
        cache.word[CMR_CYCLEDELTA] = now - cache.last_cyccnt;
        cache.last_cyccnt = now;
    }
    return nullptr;
}

errmsg_t Cm_regs::ReadAll(bool update_delta) {
    return emu_link_retry(p_.mEmu, [&] { return ReadAllBatch(update_delta); });
}

errmsg_t Cm_regs::ReadAllBatch(bool update_delta) {
    if (!p_.halted) return PRC_ERR_ACCESS_RUNNING;
    if (cache.AnyDirty())
        if (errmsg_t e = WriteBack(-1, true)) return e;

    // The registers the core transfers (ISRNUM comes from xPSR), each with the cache word it
    // fills.
    std::uint32_t sel[36], val[36] = {};
    int word_of[36];
    unsigned n = 0;
    auto want = [&](int word, std::uint32_t selector) {
        word_of[n] = word;
        sel[n++] = selector;
    };
    for (int i = 0; i <= 20; ++i)
        if (i != CMR_ISRNUM) want(i, static_cast<std::uint32_t>(i));
    const bool v8 = IsV8M();
    if (v8) {
        for (int i = 0; i < 5; ++i) want(CMR_MSP_NS + i, V8M_SELECTOR[i]);
        if (p_.secure_debug)
            for (int i = 5; i < 10; ++i) want(CMR_MSP_NS + i, V8M_SELECTOR[i]);
    }
    // The cycle counter (and, once a session, the floating-point feature registers) ride in
    // the same batch: the start of their reads carries the register reads before them.
    const bool follow = p_.HasCycleCounter() || (p_.has_fp && !cache.mvfr_known);
    errmsg_t error = p_.MemReadBanked(Processor_registers::DHCSR, static_cast<std::uint16_t>(n), sel, val, !follow);

    // A stop needs the core bank alone: the floating-point bank follows when one of its
    // registers is asked for, and the feature registers once per session.
    cache.fp_valid = false;
    if (error == nullptr && p_.has_fp && !cache.mvfr_known) {
        error = p_.MemReadWord(FP_WORD_ADDRESS[3], &mvfr[0], false, nullptr);
        if (error == nullptr) error = p_.MemReadWord(FP_WORD_ADDRESS[4], &mvfr[1], !p_.HasCycleCounter(), nullptr);
        if (error == nullptr) cache.mvfr_known = true;
    }
    if (error == nullptr) error = ReadCycles(update_delta);
    // No read of this batch stays queued once val is gone.
    if (follow && p_.mEmu->EmuTransfersPending())
        if (errmsg_t e = p_.mEmu->EmuStartTransfersWithReads(true, 0, nullptr); error == nullptr) error = e;
    if (error != nullptr) {
        cache.word[CMR_CYCLE] = cache.word[CMR_CYCLEDELTA] = 0;
        return error;
    }
    if (v8)
        for (int i = CMR_MSP_NS; i <= CMR_CFBP_S; ++i) cache.word[i] = 0;
    for (unsigned k = 0; k < n; ++k) cache.word[word_of[k]] = val[k];
    cache.word[CMR_ISRNUM] = cache.word[CMR_XPSR] & 0x1FF;
    if (cache.mvfr_known) {
        cache.word[CMR_MVFR0] = mvfr[0];
        cache.word[CMR_MVFR1] = mvfr[1];
    }
    cache.reg_cache_valid = true;
    return nullptr;
}

errmsg_t Cm_regs::ReadFp() {
    return emu_link_retry(p_.mEmu, [&] { return ReadFpBatch(); });
}

errmsg_t Cm_regs::ReadFpBatch() {
    std::uint32_t saved = 0;
    bool changed = false;
    errmsg_t error = OpenFp(&saved, &changed);
    for (int i = 0; i < 3 && error == nullptr; ++i)
        error = p_.MemReadWord(FP_WORD_ADDRESS[i], &cache.word[CMR_FPCCR + i], i == 2, nullptr);
    if (error == nullptr) {
        std::uint32_t fsel[33], fval[33] = {};
        for (int i = 0; i < 32; ++i) fsel[i] = 0x40 + static_cast<std::uint32_t>(i);
        fsel[32] = 0x21;
        error = p_.MemReadBanked(Processor_registers::DHCSR, 33, fsel, fval, true);
        if (error == nullptr) std::memcpy(&cache.word[CMR_S0], fval, sizeof fval);  // S0..S31, FPSCR
    }
    if (errmsg_t e = CloseFp(saved, changed); error == nullptr) error = e;
    if (error == nullptr) cache.fp_valid = true;
    return error;
}

errmsg_t Cm_regs::NeedFp(std::uint32_t first, std::uint32_t last) {
    if (!p_.has_fp || cache.fp_valid) return nullptr;
    if (last < static_cast<std::uint32_t>(CMR_S0) || first > static_cast<std::uint32_t>(CMR_FPDSCR)) return nullptr;
    // Dirty FP words are newer than the target's: they must not be overwritten.
    for (int i = CMR_S0; i <= CMR_FPDSCR; ++i)
        if (cache.IsDirty(i))
            if (errmsg_t e = WriteBack(-1, true)) return e;
    return ReadFp();
}

errmsg_t Cm_regs::Read(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst, bool refresh,
                       const char* group_name, bool update_delta) {
    if (!p_.connected) return PRC_ERR_NOT_CONNECTED;
    switch (group) {
    case 0:
    case 7: {
        const std::uint32_t size = static_cast<std::uint32_t>(GroupSize());
        if (first >= size || last >= size || first > last) return PRC_ERR_REG_INDEX;
        if (!p_.halted) {
            if (refresh) return PRC_ERR_REGS_RUNNING;
            CacheReset();
            for (std::uint32_t i = first; i <= last; ++i) dst[i - first] = 0;
            return nullptr;
        }
        if (!cache.reg_cache_valid || refresh)
            if (errmsg_t e = ReadAll(update_delta)) return e;
        if (errmsg_t e = NeedFp(first, last)) return e;
        const bool v8 = IsV8M();
        for (std::uint32_t i = first; i <= last; ++i) {
            std::uint32_t* out = &dst[i - first];
            const int x = static_cast<int>(i);
            if (x == CMR_ISRNUM) {
                *out = cache.word[CMR_XPSR] & 0x1FF;
            } else if (x >= CMR_PRIMASK && x <= CMR_CONTROL) {
                cache.word[x] = byte_of(cache.word[CMR_CFBP], x - CMR_PRIMASK);
                *out = cache.word[x];
            } else if (v8 && x >= CMR_PRIMASK_NS && x <= CMR_CONTROL_NS) {
                cache.word[x] = byte_of(cache.word[CMR_CFBP_NS], x - CMR_PRIMASK_NS);
                *out = cache.word[x];
            } else if (v8 && x >= CMR_PRIMASK_S && x <= CMR_CONTROL_S) {
                if (!p_.secure_debug) continue;
                cache.word[x] = byte_of(cache.word[CMR_CFBP_S], x - CMR_PRIMASK_S);
                *out = cache.word[x];
            } else {
                *out = cache.word[x];
            }
        }
        return nullptr;
    }
    case 1: {
        // Named peripheral registers: first..last are entries of the peripheral's table.
        periph_t* periph = nullptr;
        if (errmsg_t e = named_periph(&p_, group_name, first, last, &periph)) return e;
        return periph_read(periph, static_cast<int>(first), static_cast<int>(last), dst, refresh);
    }
    case 5:
        if (first == DWT_CTRL) return p_.MemReadWord(DWT_CTRL, dst, true, nullptr);
        if (first == DWT_CYCCNT) {
            if (last != 0 && last != 4) return PRC_ERR_REG_INDEX;
            if (errmsg_t e = ReadCycles(update_delta)) return e;
            dst[0] = cache.word[CMR_CYCLE];
            if (last == 4) dst[1] = cache.word[CMR_CYCLEDELTA];
        }
        return nullptr;
    case 4:
        return nullptr;
    default:
        return PRC_ERR_REG_INDEX;
    }
}

errmsg_t Cm_regs::Write(int group, std::uint32_t first, std::uint32_t last, const std::uint32_t* src, bool flush,
                        const char* group_name) {
    if (!p_.connected) return PRC_ERR_NOT_CONNECTED;
    switch (group) {
    case 0:
    case 7: {
        const std::uint32_t size = static_cast<std::uint32_t>(GroupSize());
        if (first >= size || last >= size || first > last) return PRC_ERR_REG_INDEX;
        if (!p_.halted) return PRC_ERR_REGS_RUNNING;
        if (!cache.reg_cache_valid)
            if (errmsg_t e = ReadAll(false)) return e;
        // A single register of a pair is written with its partner: hold the bank first.
        if (errmsg_t e = NeedFp(first, last)) return e;
        const bool v8 = IsV8M();
        const std::uint32_t* word = src;
        for (std::uint32_t i = first; i <= last; ++i) {
            const int x = static_cast<int>(i);
            // CYCLE and CYCLEDELTA written together take one source word.
            if (x == CMR_CYCLEDELTA && i > first) --word;
            const std::uint32_t v = *word++;
            if (x == CMR_ISRNUM) {
                cache.word[CMR_XPSR] = (cache.word[CMR_XPSR] & ~0x1FFu) | (v & 0x1FF);
                cache.MarkDirty(CMR_XPSR);
            } else if (x == CMR_CYCLE || x == CMR_CYCLEDELTA) {
                if (errmsg_t e = p_.MemWriteWord(DWT_CYCCNT, v)) return e;
                if (flush)
                    if (errmsg_t e = p_.MemFlush(nullptr)) return e;
                cache.word[CMR_CYCLE] = v;
                cache.last_cyccnt = v;
            } else if (x >= CMR_PRIMASK && x <= CMR_CONTROL) {
                cache.word[CMR_CFBP] = with_byte(cache.word[CMR_CFBP], x - CMR_PRIMASK, v);
                cache.MarkDirty(CMR_CFBP);
            } else if (v8 && x >= CMR_PRIMASK_NS && x <= CMR_CONTROL_NS) {
                cache.word[CMR_CFBP_NS] = with_byte(cache.word[CMR_CFBP_NS], x - CMR_PRIMASK_NS, v);
                cache.MarkDirty(CMR_CFBP_NS);
            } else if (v8 && x >= CMR_PRIMASK_S && x <= CMR_CONTROL_S) {
                cache.word[CMR_CFBP_S] = with_byte(cache.word[CMR_CFBP_S], x - CMR_PRIMASK_S, v);
                cache.MarkDirty(CMR_CFBP_S);
            } else {
                cache.word[x] = v;
            }
            cache.MarkDirty(x);
        }
        if (flush || cache.AnyDirty()) return WriteBack(-1, flush);
        return nullptr;
    }
    case 1: {
        periph_t* periph = nullptr;
        if (errmsg_t e = named_periph(&p_, group_name, first, last, &periph)) return e;
        return periph_write(periph, static_cast<int>(first), static_cast<int>(last), src, flush ? 1 : 0);
    }
    case 5:
        if (first == DWT_CTRL) {
            if (errmsg_t e = p_.MemWriteWord(DWT_CTRL, src[0])) return e;
            return flush ? p_.MemFlush(nullptr) : nullptr;
        }
        if (first == DWT_CYCCNT) {
            if (errmsg_t e = p_.MemWriteWord(DWT_CYCCNT, src[0])) return e;
            if (flush)
                if (errmsg_t e = p_.MemFlush(nullptr)) return e;
            cache.word[CMR_CYCLE] = src[0];
            cache.last_cyccnt = src[0];
            if (last != 0 && last != 4) return PRC_ERR_REG_INDEX;
        }
        return nullptr;
    case 4:
        return nullptr;
    default:
        return PRC_ERR_REG_INDEX;
    }
}

errmsg_t Cm_regs::WriteBack(int index, bool flush) {
    return emu_link_retry(p_.mEmu, [&] { return WriteBackBatch(index, flush); });
}

errmsg_t Cm_regs::WriteBackBatch(int index, bool flush) {
    if (!p_.halted) return PRC_ERR_ACCESS_RUNNING;
    auto wanted = [&](int i) { return (index < 0 || index == i) && cache.IsDirty(i); };
    std::uint32_t sel[64], val[64];
    unsigned n = 0;
    auto add = [&](int i) {
        sel[n] = static_cast<std::uint32_t>(cm_reg_selector(i)) | REGWNR;
        val[n] = cache.word[i];
        ++n;
    };
    for (int i = 0; i <= 20; ++i)
        if (i != CMR_ISRNUM && wanted(i)) add(i);
    if (IsV8M()) {
        for (int i = CMR_MSP_NS; i <= CMR_CFBP_NS; ++i)
            if (wanted(i)) add(i);
        if (p_.secure_debug)
            for (int i = CMR_MSP_S; i <= CMR_CFBP_S; ++i)
                if (wanted(i)) add(i);
    }
    bool fp_words = false;
    const unsigned core_count = n;
    if (p_.has_fp) {
        for (int i = CMR_S0; i <= CMR_S31; i += 2) {
            const bool pair = index < 0 ? (cache.IsDirty(i) || cache.IsDirty(i + 1))
                                        : ((index == i || index == i + 1) && (cache.IsDirty(i) || cache.IsDirty(i + 1)));
            if (pair) {
                add(i);
                add(i + 1);
            }
        }
        if (wanted(CMR_FPSCR)) add(CMR_FPSCR);
        for (int i = CMR_FPCCR; i <= CMR_FPDSCR; ++i) fp_words = fp_words || wanted(i);
    }
    const bool fp_selectors = n > core_count;
    std::uint32_t saved = 0;
    bool changed = false;
    if (fp_selectors)
        if (errmsg_t e = OpenFp(&saved, &changed)) return e;
    errmsg_t error = nullptr;
    if (n > 0) error = p_.MemWriteBanked(Processor_registers::DHCSR, static_cast<std::uint16_t>(n), sel, val, true);
    for (int i = CMR_FPCCR; i <= CMR_FPDSCR && error == nullptr && fp_words; ++i)
        if (wanted(i)) error = p_.MemWriteWord(FP_WORD_ADDRESS[i - CMR_FPCCR], cache.word[i]);
    if (errmsg_t e = CloseFp(saved, changed); error == nullptr) error = e;
    if (error == nullptr && flush) error = p_.MemFlush(nullptr);
    if (error != nullptr) return error;
    if (index < 0) {
        cache.Clean();
    } else {
        cache.dirty[index >> 5] &= ~(1u << (index & 31));
        if (index >= CMR_S0 && index <= CMR_S31) {
            const int other = ((index - CMR_S0) ^ 1) + CMR_S0;
            cache.dirty[other >> 5] &= ~(1u << (other & 31));
        }
    }
    return nullptr;
}

errmsg_t Cm_regs::GetFrame(reg_frame_t* out) {
    if (!p_.connected) return PRC_ERR_NOT_CONNECTED;
    if (!p_.halted) return PRC_ERR_REGS_RUNNING;
    if (!cache.reg_cache_valid)
        if (errmsg_t e = ReadAll(false)) return e;
    out->pc = cache.word[CMR_PC];
    out->sp = cache.word[CMR_SP];
    out->xpsr = cache.word[CMR_XPSR];
    return nullptr;
}

errmsg_t Cm_regs::SetFrame(const reg_frame_t* in, bool flush) {
    if (!p_.connected) return PRC_ERR_NOT_CONNECTED;
    if (!p_.halted) return PRC_ERR_REGS_RUNNING;
    if (!cache.reg_cache_valid)
        if (errmsg_t e = ReadAll(false)) return e;
    cache.word[CMR_SP] = in->sp;
    cache.word[CMR_PC] = in->pc;
    cache.word[CMR_XPSR] = in->xpsr;
    cache.MarkDirty(CMR_SP);
    cache.MarkDirty(CMR_PC);
    cache.MarkDirty(CMR_XPSR);
    return WriteBack(-1, flush);
}

const core_reg_row_t* Cm_regs::GroupInfo(int kind, int* out_count, const char* group_name) {
    (void)group_name;
    switch (kind) {
    case 0:
        *out_count = GroupSize();
        return core_register_table;
    case 2:
    case 3:  // the register view has no peripherals to list
        *out_count = 0;
        return EMPTY_GROUP;
    default:
        *out_count = 0;
        return nullptr;
    }
}

// The Cortex-M core-register file: the constant register table, the cache that holds the
// core's registers from one halt to the next start, and the register dump with its fault
// decode. It is the processor chain's register file (Prc_reg_file), made for each
// processor by the Cortex-M core family.
#pragma once
#include <cstddef>
#include <cstdint>

#include "processor/dpap_types.h"
#include "processor/prc_core.h"
#include "processor/processor_registers.h"

class Mem_ap;

// The register texts of this layer; each exists once and callers compare by identity.
// "Ep(07). Invalid register index for read/write." (PRC_ERR_REG_INDEX) is the chain's.
extern const char PRC_ERR_ACCESS_RUNNING[];   // "Ep(05). Invalid access - target is running."
extern const char PRC_ERR_REGS_RUNNING[];     // "Ep(08). Cannot access core regs when target running."
extern const char PRC_ERR_NO_GROUP[];         // "Ep(09). Group not specified for special register."
extern const char PRC_ERR_GROUP_NOT_FOUND[];  // "Ep(10). Named group not found as peripheral name."

constexpr int CORE_REGISTER_ROWS = 104;
extern const core_reg_row_t core_register_table[CORE_REGISTER_ROWS + 1];

// The DCRSR selector of a transferable index, -1 for indexes without one.
int cm_reg_selector(int index);

struct reg_cache_t {
    std::uint32_t word[CMR_COUNT] = {};
    std::uint32_t dirty[3] = {};
    std::uint32_t last_cyccnt = 0;
    bool reg_cache_valid = false;
    // The floating-point bank (indexes 50..85) is read only when one of them is asked for;
    // fp_valid says it has been since the last halt.
    bool fp_valid = false;
    // MVFR0/MVFR1 never change: read once and kept across halts.
    bool mvfr_known = false;

    bool IsDirty(int i) const { return (dirty[i >> 5] >> (i & 31)) & 1u; }
    void MarkDirty(int i) { dirty[i >> 5] |= 1u << (i & 31); }
    bool AnyDirty() const { return (dirty[0] | dirty[1] | dirty[2]) != 0; }
    void Clean() { dirty[0] = dirty[1] = dirty[2] = 0; }
};

// The configurable fault status word, read as one aligned word and split.
struct cfsr_split_t {
    std::uint32_t cfsr;
    std::uint8_t mmfsr;   // bits 7..0
    std::uint8_t bfsr;    // bits 15..8
    std::uint16_t ufsr;   // bits 31..16
};
constexpr std::uint32_t CM_CFSR = 0xE000ED28, CM_MMFAR = 0xE000ED34, CM_BFAR = 0xE000ED38;
cfsr_split_t cm_cfsr_split(std::uint32_t cfsr);
errmsg_t cm_read_fault_status(Mem_ap& mem, cfsr_split_t* out);
// The names of the set CFSR bits, each followed by a comma ("" when none has a name).
void cm_fault_names(std::uint32_t cfsr, char* out, std::size_t size);
// "Base", "NMI" ... for 0..15; null for 16 and more.
const char* cm_exception_name(unsigned ipsr);

// CPUID part numbers.
constexpr std::uint32_t CM_PART_M0 = 0xC20, CM_PART_M0P = 0xC60, CM_PART_M3 = 0xC23, CM_PART_M4 = 0xC24,
                        CM_PART_M7 = 0xC27, CM_PART_M23 = 0xD20, CM_PART_M33 = 0xD21;

// The register-format texts (core, short control, full control, banked).
extern const char CM_FORMAT_CORE[];
extern const char CM_FORMAT_CONTROL_SHORT[];
extern const char CM_FORMAT_CONTROL_FULL[];
extern const char CM_FORMAT_BANKED[];
// The text for index on a core with that CPUID part number, or null.
const char* cm_format_xml(std::uint32_t part, int index);

// The register file of one processor: its cache and the operations over it. Every call
// goes down through the processor's MEM-AP (banked DCRSR/DCRDR transfers and words).
class Cm_regs final : public Prc_reg_file {
public:
    static constexpr std::uint32_t DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004, CPACR = 0xE000ED88;
    static constexpr std::uint32_t CPACR_CP10_CP11 = 0x00F00000, REGWNR = 0x10000;

    explicit Cm_regs(Processor_registers& processor) : p_(processor) {}

    errmsg_t ReadAll(bool update_delta) override;
    errmsg_t Read(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst, bool refresh,
                  const char* group_name, bool update_delta) override;
    errmsg_t Write(int group, std::uint32_t first, std::uint32_t last, const std::uint32_t* src, bool flush,
                   const char* group_name) override;
    errmsg_t WriteBack(int index, bool flush) override;
    errmsg_t GetFrame(reg_frame_t* out) override;
    errmsg_t SetFrame(const reg_frame_t* in, bool flush) override;
    const core_reg_row_t* GroupInfo(int kind, int* out_count, const char* group_name) override;
    bool Dump(int kind, int size, char* out, bool show_unreadable, int columns, const char* group_name,
              bool headers, int view_flag, bool refresh, const reg_overlay_t* overlay = nullptr) override;
    const char* FormatXml(int index) const override { return cm_format_xml(Part(), index); }
    // Empties the cache (every start and reset); dirty words are dropped with it.
    void CacheReset() override;
    bool AnyDirty() const override { return cache.AnyDirty(); }
    const core_reg_row_t* NameTable() const override { return core_register_table; }

    // The CPUID part number (the processor keeps either the whole CPUID or the part alone).
    std::uint32_t Part() const;
    bool IsV8M() const { return Part() == CM_PART_M23 || Part() == CM_PART_M33; }
    bool IsV6M() const { return Part() == CM_PART_M0 || Part() == CM_PART_M0P; }
    // 88 registers with a floating-point unit, else 50.
    int GroupSize() const;

    reg_cache_t cache;
    // The PC pre-empted by a vector catch, when the last stop was one.
    std::uint32_t vectpc = 0;
    bool vectpc_known = false;
    // MVFR0, MVFR1 as read once per session (valid with cache.mvfr_known).
    std::uint32_t mvfr[2] = {};

private:
    errmsg_t OpenFp(std::uint32_t* saved, bool* changed);
    errmsg_t CloseFp(std::uint32_t saved, bool changed);
    errmsg_t ReadCycles(bool update_delta);
    // The floating-point bank (S0..S31, FPSCR, FPCCR, FPCAR, FPDSCR) into the cache.
    errmsg_t ReadFp();
    // One run of each register batch; the public operations run it again once when the probe
    // link lost it (register transfers give the same result when repeated).
    errmsg_t ReadAllBatch(bool update_delta);
    errmsg_t WriteBackBatch(int index, bool flush);
    errmsg_t ReadFpBatch();
    // Reads the floating-point bank first when [first, last] touches it and it is not held.
    errmsg_t NeedFp(std::uint32_t first, std::uint32_t last);
    void DumpCore(struct dump_ctx& d, bool show_unreadable, bool refresh, const reg_overlay_t* overlay);

    Processor_registers& p_;
};

// The register file of a processor of the Cortex-M core family.
inline Cm_regs& cm_regs(Processor_registers& processor) { return static_cast<Cm_regs&>(*processor.regs); }

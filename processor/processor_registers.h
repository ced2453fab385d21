// The register layer of the processor chain: the register file the core family makes for
// the processor (core registers cached from halt to start; Prc_reg_file), the read-word
// cache the memory-work monitors fill, and the frame (pc, sp, xPSR) used to report and
// start code.
#pragma once
#include <cstdint>
#include <memory>

#include "processor/mem_regions.h"
#include "processor/prc_core.h"
#include "processor/processor_base.h"

struct periph_t;

// "Ep(07). Invalid register index for read/write."
extern const char PRC_ERR_REG_INDEX[];

// Register numbers (cache indexes and group-0 indexes).
enum cm_reg_index : int {
    CMR_R0 = 0, CMR_SP = 13, CMR_LR = 14, CMR_PC = 15, CMR_XPSR = 16, CMR_MSP = 17, CMR_PSP = 18,
    CMR_ISRNUM = 19, CMR_CFBP = 20,
    CMR_MSP_NS = 26, CMR_PSP_NS = 27, CMR_MSPLIM_NS = 28, CMR_PSPLIM_NS = 29, CMR_CFBP_NS = 30,
    CMR_MSP_S = 31, CMR_PSP_S = 32, CMR_MSPLIM_S = 33, CMR_PSPLIM_S = 34, CMR_CFBP_S = 35,
    CMR_PRIMASK = 36, CMR_BASEPRI = 37, CMR_FAULTMASK = 38, CMR_CONTROL = 39,
    CMR_CYCLE = 40, CMR_CYCLEDELTA = 41,
    CMR_PRIMASK_NS = 42, CMR_CONTROL_NS = 45, CMR_PRIMASK_S = 46, CMR_CONTROL_S = 49,
    CMR_S0 = 50, CMR_S31 = 81, CMR_FPSCR = 82, CMR_FPCCR = 83, CMR_FPCAR = 84, CMR_FPDSCR = 85,
    CMR_MVFR0 = 86, CMR_MVFR1 = 87,
    CMR_COUNT = 88, CMR_COUNT_NOFP = 50,
};

// One row of the register table (also the row format of the other register groups).
struct core_reg_row_t {
    int number;
    const char* name;
    const char* alias;  // null when none
    const char* description;
    int size;
    bool read_only;
    const void* reference;  // the peripheral of a group-3 row, else null
};

// The frame used to start code.
struct reg_frame_t {
    std::uint32_t pc;
    std::uint32_t sp;
    std::uint32_t xpsr;
};

class Processor_registers : public Processor_base {
public:
    static constexpr std::uint32_t DHCSR = 0xE000EDF0;
    static constexpr std::uint32_t DCRSR = 0xE000EDF4;
    static constexpr std::uint32_t DCRDR = 0xE000EDF8;
    static constexpr int REG_SP = 13, REG_PC = 15, REG_XPSR = 16;

    Processor_registers(Emu_if* emu, const Gdb_remote* config);
    ~Processor_registers() override;

    // The group API over the register file: group 0 and 7 core registers (0..87), 1 a
    // named peripheral, 4 nothing, 5 DWT words. first..last is an inclusive range.
    errmsg_t PrcRegReadAll(bool update_delta);
    errmsg_t PrcRegRead(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst, bool refresh,
                        const char* group_name, bool update_delta);
    errmsg_t PrcRegWrite(int group, std::uint32_t first, std::uint32_t last, const std::uint32_t* src, bool flush,
                         const char* group_name);
    errmsg_t PrcRegWriteBack(int index, bool flush);
    errmsg_t PrcRegGetFrame(reg_frame_t* frame);
    errmsg_t PrcRegSetFrame(const reg_frame_t* in, bool flush);
    const core_reg_row_t* PrcRegGroupInfo(int kind, int* out_count, const char* group_name);
    // A core-register dump (kinds 0, 6, 7) shows the overlay's values where it gives them.
    bool PrcRegDump(int kind, int size, char* out, bool show_unreadable, int columns, const char* group_name,
                    bool headers, int view_flag, bool refresh, const reg_overlay_t* overlay = nullptr);
    const char* PrcRegFormatXml(int index);
    // Forgets what was read from the core before a start or reset (dirty registers are
    // written back first unless discard is set); the halted picture is assumed until the
    // state is read again.
    errmsg_t PrcRegCacheReset(bool discard);

    // The peripheral and register view (processor/periph_view.cpp): peripheral records,
    // newest first, name look-up in the core table and the peripherals, value parsing and
    // printing. A look-up answers group 0 for a core register, 1 for a peripheral entry
    // (then found names the peripheral).
    void PrcPeriphAdd(periph_t* record);
    void PrcPeriphClear();
    bool PrcRegLookup(const char* text, int* index, int* group, int* kind, const char* periph_name,
                      periph_t** found = nullptr);
    bool PrcRegParseValue(const char* periph_name, int index, const char* text, std::uint32_t* value);
    bool PrcPeriphShow(std::size_t size, char* buffer, const char* periph_name, int entry, int name_width,
                       bool field_shift, int columns, bool fields_under, bool fields_only, bool force);
    // The changed-core-register set: bit n, or every bit for n = 0xFFFFFFFF.
    void RegChangedSet(std::uint32_t n);
    void RegChangedClear(std::uint32_t n);
    bool RegChangedTest(std::uint32_t n) const;

    periph_t* periphs = nullptr;
    int periph_count = 0;
    std::uint32_t changed_regs[4] = {};

    ReadWordCache read_cache;
    bool reg_view_changed = false;
    Processor_registers* back = nullptr;
    // Made by the core family for this processor.
    std::unique_ptr<Prc_reg_file> regs;
};

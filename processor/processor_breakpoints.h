// The break/watch layer of the processor chain: the table of 64 break- and watchpoints,
// the FPB and DWT units behind them, the vector-catch table and its DEMCR bits, and the
// memory-work monitors polled while the core runs.
#pragma once
#include <cstdint>

#include "processor/mem_regions.h"
#include "processor/processor_registers.h"

// Break/watch kinds.
enum BW_TYPE : int {
    BW_FREE = 0,
    BW_SOFT_BREAK = 1,
    BW_HARD_BREAK = 2,
    BW_WATCH_WRITE = 3,
    BW_WATCH_READ = 4,
    BW_WATCH_ACCESS = 5,
    BW_WATCH_CYCLES = 6,
};

struct bw_entry_t {
    int kind;
    int resource_id;
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t saved;
    char label[64];
    bool temporary;
};

// One row of the vector-catch table.
struct vcatch_row_t {
    const char* name;
    const char* description;
    std::uint32_t demcr_bit;
    bool stops;
    bool default_on;
};

class Processor_breakpoints : public Processor_registers {
public:
    static constexpr int BW_ENTRIES = 64;
    static constexpr int VCATCH_ROWS = 8;
    static constexpr std::uint32_t FP_CTRL = 0xE0002000;
    static constexpr std::uint32_t FP_REMAP = 0xE0002004;
    static constexpr std::uint32_t FP_COMP0 = 0xE0002008;
    static constexpr std::uint32_t DWT_CTRL = 0xE0001000;
    static constexpr std::uint32_t DWT_FUNCTION0 = 0xE0001028;
    static constexpr std::uint32_t DEMCR = 0xE000EDFC;
    static constexpr std::uint32_t DEMCR_TRCENA = 1u << 24;
    static constexpr std::uint16_t BKPT_INSTRUCTION = 0xBE00;

    Processor_breakpoints(Emu_if* emu, const Gdb_remote* config);
    ~Processor_breakpoints() override;

    // index -1: the whole table and 8; 0..7: that row and 1; anything else 0.
    virtual int PrcVCatchTable(int index, const vcatch_row_t** out);
    // Sets (or clears) the DEMCR catch bits of the mask; TRCENA stays set.
    virtual errmsg_t PrcVCatchSet(bool set, std::uint32_t mask);

    errmsg_t PBreakFpbInit(std::uint32_t reserved);
    errmsg_t PWatchDwtInit(std::uint32_t reserved);
    // Connect-time discovery of the FPB and DWT capabilities; errors are not reported.
    void PBreakDiscover();
    // Writes every software break's BKPT into memory (lift false) or its saved halfword
    // back (lift true).
    errmsg_t PBreakSoftRestoreAll(bool lift);

    bw_entry_t bw_table[BW_ENTRIES] = {};
    bool fpb_ready = false;
    std::uint32_t fpb_reserved = 0;
    std::uint32_t fpb_used = 0;
    std::uint32_t fpb_rev = 0;
    std::uint32_t fpb_num_code = 0;
    std::uint32_t fpb_num_lit = 0;
    std::uint32_t hw_break_mask = 0x1FFFFFFC;
    bool dwt_ready = false;
    std::uint32_t dwt_reserved = 0;
    std::uint64_t dwt_used = 0;
    // The comparators the probe granted this session (EmuCMDwtRequest): only these are
    // ever given back, since a release frees the comparator for every client of the core.
    std::uint64_t dwt_granted = 0;
    std::uint32_t mWatchNumComp = 0;
    int soft_break_count = 0;
    int mRetaskedWatchId = 0;
    bw_entry_t retask_saved = {};

    std::uint32_t vcatch_mask = 0;
    bool reset_catch_armed = true;

    MemWorkMonitor monitors;

#include "processor/processor_brk.h"
};

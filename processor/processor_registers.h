// The register layer of the processor chain: the Cortex-M register file (core registers
// reached through banked DCRSR/DCRDR transfers, cached from halt to start), the read-word
// cache the memory-work monitors fill, and the frame (pc, sp, xPSR) used to report and
// start code.
#pragma once
#include <cstdint>

#include "processor/cm_regs.h"
#include "processor/mem_regions.h"
#include "processor/processor_base.h"

// The register layer offers the group API of the Cortex-M register file (Cm_regs).
#define PRC_REGISTERS_GROUP_API 1

struct periph_t;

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
    bool PrcRegDump(int kind, int size, char* out, bool show_unreadable, int columns, const char* group_name,
                    bool headers, int view_flag, bool refresh);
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
    Cm_regs regs{*this};
};

// The register layer of the processor chain: core registers reached through the debug
// core register selector and data registers (DCRSR/DCRDR), the read-word cache the
// memory-work monitors fill, and the frame (pc, sp, xPSR) used to report and start code.
#pragma once
#include <cstdint>

#include "processor/mem_regions.h"
#include "processor/processor_base.h"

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
    static constexpr std::uint32_t S_REGRDY = 1u << 16;
    static constexpr int REG_SP = 13, REG_PC = 15, REG_XPSR = 16;
    static constexpr int REGRDY_POLLS = 100;

    Processor_registers(Emu_if* emu, const Gdb_remote* config);
    ~Processor_registers() override;

    // One core register read from the halted core.
    errmsg_t PrcRegRead(int reg, std::uint32_t* value);
    errmsg_t PrcRegWrite(int reg, std::uint32_t value);
    errmsg_t PrcRegGetFrame(reg_frame_t* frame);
    // Forgets what was read from the core before a start or reset; the halted picture is
    // assumed until the state is read again.
    errmsg_t PrcRegCacheReset(bool discard);

    ReadWordCache read_cache;
    bool reg_view_changed = false;
    Processor_registers* back = nullptr;

private:
    errmsg_t WaitRegReady();
};

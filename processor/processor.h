// The connection layer of the processor chain: brings up the debug connection to one
// Cortex-M core after the probe is connected, identifies it (part, FPU, interrupt lines,
// breakpoint and watchpoint units) and reports what it found.
#pragma once
#include <cstdint>

#include "processor/processor_execution.h"

class Processor : public Processor_execution {
public:
    static constexpr std::uint32_t CPUID = 0xE000ED00;
    static constexpr std::uint32_t ICTR = 0xE000E004;
    static constexpr std::uint32_t SYST_CALIB = 0xE000E01C;
    static constexpr std::uint32_t ID_PFR1 = 0xE000ED44;
    static constexpr std::uint32_t CPACR = 0xE000ED88;
    static constexpr std::uint32_t SCS_BASE = 0xE000E000;
    static constexpr std::uint32_t SCS_CID = 0xB105E00D;
    static constexpr std::uint32_t SCS_CID_ALT = 0xB105900D;
    static constexpr std::uint32_t CPACR_FP_BITS = 0x00F00000;
    static constexpr std::uint32_t TRACE_CONNECT = 0x2000;
    static constexpr int MAILBOX_AP = 2;
    static constexpr int MAILBOX_REQUEST = 7;

    Processor(Emu_if* emu, const Gdb_remote* config);
    ~Processor() override;

    // The connect of the session: core connect (retried once where allowed) and report.
    virtual errmsg_t PrcConnect(bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                                int required_cpuno);
    errmsg_t PrcConnectCore(bool reset, bool system_reset, bool halt, std::uint32_t stall_address,
                            std::uint8_t* out_halted, std::uint8_t* out_reset_seen, int required_cpuno);

    // The processor-level "monitor" commands ("mcuarch", "cyclehz"); other lines go to
    // the probe interface. 1 when answered (the reply function's result in out_result).
    int PrcMonitorCommand(const char* line, int size, emu_output_fn_t reply, void* context,
                          std::uint8_t* out_result);

    // The name of a CPUID part number ("Cortex-M4" ...), "<unknown>" for others.
    static const char* PartName(std::uint32_t part);

    bool fp_prereader_added = false;
};

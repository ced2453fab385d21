// The Cortex-M core family: what the processor chain's core operations do on a Cortex-M
// core (prc_core.h). Each operation works on the processor it is given; the object holds
// nothing itself. Registered with the chain when the program starts (cm_core.cpp); the run
// control lives in cm_run.cpp, resets and vector catch in cm_reset.cpp, stop analysis in
// cm_stop.cpp, the FPB and DWT units in proc_cm_brk.cpp, the connect in proc_cm_connect.cpp.
#pragma once
#include <cstdint>

#include "processor/prc_core.h"
#include "processor/processor.h"

class Cm_core final : public Prc_core {
public:
    Prc_reg_file* NewRegisterFile(Processor_registers& p) const override;

    int PrcVCatchTable(Processor_breakpoints& p, int index, const vcatch_row_t** out) const override;
    errmsg_t PrcVCatchSet(Processor_breakpoints& p, bool set, std::uint32_t mask) const override;
    errmsg_t PBreakFpbInit(Processor_breakpoints& p, std::uint32_t reserved) const override;
    errmsg_t PWatchDwtInit(Processor_breakpoints& p, std::uint32_t reserved) const override;
    void PBreakDiscover(Processor_breakpoints& p) const override;
    errmsg_t PBreakSoftRestoreAll(Processor_breakpoints& p, bool lift) const override;
    errmsg_t PBreakSoftSet(Processor_breakpoints& p, std::uint32_t address, int* out_id, std::uint32_t length,
                           std::uint32_t* out_saved, bool reinsert) const override;
    errmsg_t PBreakSoftClear(Processor_breakpoints& p, int id, std::uint32_t address, std::uint32_t saved,
                             std::uint32_t length, bool lift) const override;
    errmsg_t PBreakHardSet(Processor_breakpoints& p, std::uint32_t address, int* out_id) const override;
    errmsg_t PBreakHardClear(Processor_breakpoints& p, int id, std::uint32_t address) const override;
    errmsg_t PWatchSet(Processor_breakpoints& p, int kind, std::uint32_t address, int* out_id,
                       std::uint32_t mask) const override;
    errmsg_t PWatchClear(Processor_breakpoints& p, int id, std::uint32_t address) const override;
    errmsg_t PWatchFindNextHit(Processor_breakpoints& p, int* out_index, BW_TYPE* out_kind,
                               std::uint32_t* out_address) const override;

    errmsg_t PrcStateRead(Processor_execution& p, std::uint8_t* out_halted, char* text, bool quick,
                          bool halt_if_stuck) const override;
    errmsg_t PrcMemWorkPoll(Processor_execution& p, std::uint8_t* out_halted, char* text,
                            bool halt_if_stuck) const override;
    errmsg_t PrcStartExecution(Processor_execution& p, bool step, bool wait, std::uint32_t pc,
                               bool state_read) const override;
    errmsg_t PrcResetExecution(Processor_execution& p, bool system, bool halt, std::uint32_t stall_address,
                               std::uint32_t start_address, char* text) const override;
    errmsg_t PrcPostResetHandling(Processor_execution& p, bool debugen_was_off, bool after_halt) const override;
    errmsg_t PrcStateDecode(Processor_execution& p, std::uint32_t dhcsr, std::uint8_t* out_halted, char* text,
                            bool quick, bool halt_if_stuck) const override;
    void PrcStateLost(Processor_execution& p, std::uint8_t* out_halted) const override;
    void PrcStateText(Processor_execution& p, char* text) const override;
    errmsg_t PrcHalt(Processor_execution& p, std::uint8_t* out_halted, char* text, bool snap_stall) const override;
    errmsg_t PrcHaltWait(Processor_execution& p, char* text) const override;
    errmsg_t PrcStopReason(Processor_execution& p, char* text) const override;
    void PrcCloseDebug(Processor_execution& p) const override;
    void PrcDebugEntryMonitorInit(Processor_execution& p) const override;
    errmsg_t PrcSemihostStop(Processor_execution& p, int serve_result, const char* serve_error, std::uint32_t sp,
                             std::uint32_t pc, std::uint32_t xpsr, std::uint8_t* resume_requested,
                             std::uint8_t* out_halted, char* text) const override;
    errmsg_t PrcMaskInterrupts(Processor_execution& p, bool no_refresh) const override;
    errmsg_t PrcIrqDisableAll(Processor_execution& p, bool flush) const override;

    errmsg_t PrcConnect(Processor& p, bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                        int required_cpuno) const override;
    errmsg_t PrcConnectCore(Processor& p, bool reset, bool system_reset, bool halt, std::uint32_t stall_address,
                            std::uint8_t* out_halted, std::uint8_t* out_reset_seen, int required_cpuno) const override;
    int PrcMonitorCommand(Processor& p, const char* line, int size, emu_output_fn_t reply, void* context,
                          std::uint8_t* out_result) const override;

private:
    // Programs every hardware-break entry again after the FPB was found reset.
    errmsg_t BwReprogramHardBreaks(Processor_breakpoints& p) const;
    errmsg_t BwReprogramWatches(Processor_breakpoints& p) const;
    // Sets the DWT up again and programs every held watch anew, after releasing each watch's
    // old comparator with the probe and clearing its registers.
    errmsg_t BwRearmWatches(Processor_breakpoints& p) const;
    // After a connect (whose discovery turns the FPB off and clears every DWT function):
    // the held hardware breaks and watches armed again.
    errmsg_t BwRearmAfterConnect(Processor_breakpoints& p) const;
    // After a reset: the units whose enable bit reads clear (the reset took their setting)
    // are set up again with what the table holds.
    errmsg_t BwRearmAfterReset(Processor_breakpoints& p) const;
};

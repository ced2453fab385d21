// The run-control layer's construction, its DHCSR write and the run-control operations,
// which go to the core family (proc_cm3/cm_run.cpp, cm_reset.cpp and cm_stop.cpp for
// Cortex-M: run state, halts, starts, resets, stop analysis and the session close).
#include "processor/processor_execution.h"

// Starts the run-control layer and passes its operations to the core family through core_ops, with
// this object as first argument so the family can work on the run-state fields. Construction
// registers the debug-entry monitor and then the semihosting mailbox monitor on sh_streams, which
// the destructor ends. The first registration already goes through core_ops, so the base layers
// must have set it by then. Only the DHCSR write and the upkeep of last_break_id are done here.
Processor_execution::Processor_execution(Emu_if* emu, const Gdb_remote* config) : Processor_memory(emu, config) {
    PrcDebugEntryMonitorInit();
    SemihostMailboxMonitor(this, &sh_streams);
}

// The debug session is closed by the final chip object (Chip_supp) while it is still whole:
// here the fault-text and plug-in overrides of the derived classes are gone already.
Processor_execution::~Processor_execution() { SemihostMailboxMonitorEnd(); }

errmsg_t Processor_execution::WriteDhcsr(std::uint32_t low) {
    // The core ignores a DHCSR write without the key in the upper half, so the mask keeps stray
    // high bits out of it: C_DEBUGEN | C_HALT is 0x3 and gives 0xA05F0003.
    if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | (low & 0xFFFF))) return e;
    // A null result means that both the write and the flush succeeded.
    return MemFlush(nullptr);
}

void Processor_execution::PrcBWForget(int id) {
    // BwRemove passes index + 1, so 0 is free to mean no entry. A freed entry can be used again
    // for another break, and a kept id would then name the wrong one.
    if (last_break_id == id) last_break_id = 0;
}

// This and the next four operations, down to PrcPostResetHandling, are virtual, so a derived class
// can add its own steps; calling core_ops directly would bypass them.
errmsg_t Processor_execution::PrcStateRead(std::uint8_t* out_halted, char* text, bool quick, bool halt_if_stuck) {
    return core_ops->PrcStateRead(*this, out_halted, text, quick, halt_if_stuck);
}

errmsg_t Processor_execution::PrcMemWorkPoll(std::uint8_t* out_halted, char* text, bool halt_if_stuck) {
    return core_ops->PrcMemWorkPoll(*this, out_halted, text, halt_if_stuck);
}

errmsg_t Processor_execution::PrcStartExecution(bool step, bool wait, std::uint32_t pc, bool state_read) {
    return core_ops->PrcStartExecution(*this, step, wait, pc, state_read);
}

errmsg_t Processor_execution::PrcResetExecution(bool system, bool halt, std::uint32_t stall_address,
                                                std::uint32_t start_address, char* text) {
    return core_ops->PrcResetExecution(*this, system, halt, stall_address, start_address, text);
}

errmsg_t Processor_execution::PrcPostResetHandling(bool debugen_was_off, bool after_halt) {
    return core_ops->PrcPostResetHandling(*this, debugen_was_off, after_halt);
}

// Takes a DHCSR value that has already been read, which lets the debug-entry monitor decode the
// word its own queued read delivered.
errmsg_t Processor_execution::PrcStateDecode(std::uint32_t dhcsr, std::uint8_t* out_halted, char* text, bool quick,
                                             bool halt_if_stuck) {
    return core_ops->PrcStateDecode(*this, dhcsr, out_halted, text, quick, halt_if_stuck);
}

void Processor_execution::PrcStateLost(std::uint8_t* out_halted) { core_ops->PrcStateLost(*this, out_halted); }

void Processor_execution::PrcStateText(char* text) { core_ops->PrcStateText(*this, text); }

errmsg_t Processor_execution::PrcHalt(std::uint8_t* out_halted, char* text, bool snap_stall) {
    return core_ops->PrcHalt(*this, out_halted, text, snap_stall);
}

errmsg_t Processor_execution::PrcHaltWait(char* text) { return core_ops->PrcHaltWait(*this, text); }

errmsg_t Processor_execution::PrcStopReason(char* text) { return core_ops->PrcStopReason(*this, text); }

void Processor_execution::PrcCloseDebug() { core_ops->PrcCloseDebug(*this); }

void Processor_execution::PrcDebugEntryMonitorInit() { core_ops->PrcDebugEntryMonitorInit(*this); }

errmsg_t Processor_execution::PrcSemihostStop(int serve_result, const char* serve_error, std::uint32_t sp,
                                              std::uint32_t pc, std::uint32_t xpsr, std::uint8_t* resume_requested,
                                              std::uint8_t* out_halted, char* text) {
    return core_ops->PrcSemihostStop(*this, serve_result, serve_error, sp, pc, xpsr, resume_requested, out_halted,
                                     text);
}

errmsg_t Processor_execution::PrcMaskInterrupts(bool no_refresh) { return core_ops->PrcMaskInterrupts(*this, no_refresh); }

errmsg_t Processor_execution::PrcIrqDisableAll(bool flush) { return core_ops->PrcIrqDisableAll(*this, flush); }

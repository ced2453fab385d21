// The run-control layer's construction and its DHCSR write; the run state, halts, starts,
// resets, stop analysis and the session close live with the Cortex-M run control in
// proc_cm3/ (cm_run.cpp, cm_reset.cpp, cm_stop.cpp).
#include "processor/processor_execution.h"

Processor_execution::Processor_execution(Emu_if* emu, const Gdb_remote* config) : Processor_memory(emu, config) {
    PrcDebugEntryMonitorInit();
    SemihostMailboxMonitor(this, &sh_streams);
}

// The debug session is closed by the final chip object (Chip_supp) while it is still whole:
// here the fault-text and plug-in overrides of the derived classes are gone already.
Processor_execution::~Processor_execution() { SemihostMailboxMonitorEnd(); }

errmsg_t Processor_execution::WriteDhcsr(std::uint32_t low) {
    if (errmsg_t e = MemWriteWord(DHCSR, DHCSR_KEY | (low & 0xFFFF))) return e;
    return MemFlush(nullptr);
}

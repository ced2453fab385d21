// Construction of the break/watch layer. The table lives in processor_brk.cpp, the FPB and
// DWT units in proc_cm3/proc_cm_brk.cpp and the vector-catch table in proc_cm3/cm_reset.cpp.
#include "processor/processor_breakpoints.h"

Processor_breakpoints::Processor_breakpoints(Emu_if* emu, const Gdb_remote* config)
    : Processor_registers(emu, config) {
    vcatch_mask = 1;  // the reset catch
}

Processor_breakpoints::~Processor_breakpoints() = default;

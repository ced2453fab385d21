// The Cortex-M core family's register file, its processor-level monitor commands, and its
// registration with the processor chain when the program starts.
#include "proc_cm3/cm_core.h"

#include "proc_cm3/cm_monitor.h"
#include "proc_cm3/cm_regs.h"

Prc_reg_file* Cm_core::NewRegisterFile(Processor_registers& p) const { return new Cm_regs(p); }

int Cm_core::PrcMonitorCommand(Processor& p, const char* line, int size, emu_output_fn_t reply, void* context,
                               std::uint8_t* out_result) const {
    return cm_monitor_command(p, line, size, reply, context, out_result);
}

namespace {

const Cm_core kCore;
const bool kRegistered = (prc_core_register(&kCore), true);

}  // namespace

// Named on every link line of the debug server's library (see proc_cm3/CMakeLists.txt):
// nothing else refers to this file, and its registration must run in every program.
extern "C" void cm_core_anchor() {}

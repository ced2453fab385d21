// Construction of the connection layer; the connect and the processor's monitor commands
// go to the core family (proc_cm3/proc_cm_connect.cpp and cm_monitor.cpp for Cortex-M).
#include "processor/processor.h"

// Hands connecting and monitor commands to the registered core family, passing this processor
// along so that the family works on its state. The forwarding calls use core_ops without a null
// check because the Processor_base constructor aborts the program when no family is registered.
// Only the part-name look-up is answered here.
Processor::Processor(Emu_if* emu, const Gdb_remote* config) : Processor_execution(emu, config) {}

Processor::~Processor() = default;

errmsg_t Processor::PrcConnect(bool reset, bool halt, std::uint8_t* out_halted, std::uint8_t* out_reset_seen,
                               int required_cpuno) {
    return core_ops->PrcConnect(*this, reset, halt, out_halted, out_reset_seen, required_cpuno);
}

errmsg_t Processor::PrcConnectCore(bool reset, bool system_reset, bool halt, std::uint32_t stall_address,
                                   std::uint8_t* out_halted, std::uint8_t* out_reset_seen, int required_cpuno) {
    return core_ops->PrcConnectCore(*this, reset, system_reset, halt, stall_address, out_halted, out_reset_seen,
                                    required_cpuno);
}

int Processor::PrcMonitorCommand(const char* line, int size, emu_output_fn_t reply, void* context,
                                 std::uint8_t* out_result) {
    return core_ops->PrcMonitorCommand(*this, line, size, reply, context, out_result);
}

// Expects the 12-bit part number already extracted from CPUID bits 15 to 4: 0x410FC241 must arrive
// as 0xC24 to give "Cortex-M4".
const char* Processor::PartName(std::uint32_t part) {
    switch (part) {
    case 0xC20: return "Cortex-M0";
    case 0xC60: return "Cortex-M0+";
    case 0xC23: return "Cortex-M3";
    case 0xC24: return "Cortex-M4";
    case 0xC27: return "Cortex-M7";
    case 0xD20: return "Cortex-M23";
    case 0xD21: return "Cortex-M33";
    default: return "<unknown>";
    }
}

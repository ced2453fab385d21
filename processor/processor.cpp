// Construction of the connection layer; the connect itself lives with the other Cortex-M
// code.
#include "processor/processor.h"

Processor::Processor(Emu_if* emu, const Gdb_remote* config) : Processor_execution(emu, config) {}

Processor::~Processor() = default;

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

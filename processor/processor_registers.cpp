// The register layer's own part of the chain: the frame read and the reset of the cached
// register picture before every start and reset. The group operations live with the
// register file in proc_cm3/.
#include "processor/processor_registers.h"

Processor_registers::Processor_registers(Emu_if* emu, const Gdb_remote* config)
    : Processor_base(emu, config), read_cache(this), back(this) {}

Processor_registers::~Processor_registers() { PrcPeriphClear(); }

errmsg_t Processor_registers::PrcRegGetFrame(reg_frame_t* frame) { return regs.GetFrame(frame); }

errmsg_t Processor_registers::PrcRegCacheReset(bool discard) {
    errmsg_t error = nullptr;
    // Dirty registers go to the core before the cache is emptied (the start runs with them).
    if (!discard && regs.cache.AnyDirty()) error = PrcRegWriteBack(-1, true);
    regs.CacheReset();
    read_cache.Reset();
    reg_view_changed = true;
    halted = true;
    state_known = true;
    state_flags = 0;
    stop_reason[0] = 0;
    stop_kind = 0;
    return error;
}

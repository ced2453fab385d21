// Construction of the break/watch layer and its unit operations, which go to the core
// family (proc_cm3/proc_cm_brk.cpp for Cortex-M: FPB and DWT units; the vector-catch table
// in proc_cm3/cm_reset.cpp). The table itself lives in processor_brk.cpp.
#include "processor/processor_breakpoints.h"

// Sets up the break/watch layer and passes its vector-catch and unit operations to the core family
// through core_ops, with the object itself as first argument so the family can work on its table
// and unit fields. The table code calls down through here when an entry is set or removed, and the
// family's error text comes back unchanged. core_ops is used without a null check, so it must be
// in place before the first call.
Processor_breakpoints::Processor_breakpoints(Emu_if* emu, const Gdb_remote* config)
    : Processor_registers(emu, config) {
    vcatch_mask = 1;  // the reset catch
}

Processor_breakpoints::~Processor_breakpoints() = default;

int Processor_breakpoints::PrcVCatchTable(int index, const vcatch_row_t** out) {
    return core_ops->PrcVCatchTable(*this, index, out);
}

errmsg_t Processor_breakpoints::PrcVCatchSet(bool set, std::uint32_t mask) {
    return core_ops->PrcVCatchSet(*this, set, mask);
}

errmsg_t Processor_breakpoints::PBreakFpbInit(std::uint32_t reserved) { return core_ops->PBreakFpbInit(*this, reserved); }

errmsg_t Processor_breakpoints::PWatchDwtInit(std::uint32_t reserved) { return core_ops->PWatchDwtInit(*this, reserved); }

void Processor_breakpoints::PBreakDiscover() { core_ops->PBreakDiscover(*this); }

errmsg_t Processor_breakpoints::PBreakSoftRestoreAll(bool lift) { return core_ops->PBreakSoftRestoreAll(*this, lift); }

// PrcBWSetBreak keeps the out_saved value in the table entry, and PBreakSoftClear is given it back
// with the same address and length to undo the break.
errmsg_t Processor_breakpoints::PBreakSoftSet(std::uint32_t address, int* out_id, std::uint32_t length,
                                              std::uint32_t* out_saved, bool reinsert) {
    return core_ops->PBreakSoftSet(*this, address, out_id, length, out_saved, reinsert);
}

errmsg_t Processor_breakpoints::PBreakSoftClear(int id, std::uint32_t address, std::uint32_t saved,
                                                std::uint32_t length, bool lift) {
    return core_ops->PBreakSoftClear(*this, id, address, saved, length, lift);
}

errmsg_t Processor_breakpoints::PBreakHardSet(std::uint32_t address, int* out_id) {
    return core_ops->PBreakHardSet(*this, address, out_id);
}

errmsg_t Processor_breakpoints::PBreakHardClear(int id, std::uint32_t address) {
    return core_ops->PBreakHardClear(*this, id, address);
}

// PrcBWSetRetaskingWatch compares the returned text by identity with ERR_NO_WATCH_RESOURCE to
// decide whether to take over another watch, so it must be passed on as it is.
errmsg_t Processor_breakpoints::PWatchSet(int kind, std::uint32_t address, int* out_id, std::uint32_t mask) {
    return core_ops->PWatchSet(*this, kind, address, out_id, mask);
}

errmsg_t Processor_breakpoints::PWatchClear(int id, std::uint32_t address) {
    return core_ops->PWatchClear(*this, id, address);
}

errmsg_t Processor_breakpoints::PWatchFindNextHit(int* out_index, BW_TYPE* out_kind, std::uint32_t* out_address) {
    return core_ops->PWatchFindNextHit(*this, out_index, out_kind, out_address);
}

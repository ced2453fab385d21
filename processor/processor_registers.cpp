// The register layer's own part of the chain: the register file the core family makes for
// the processor, the group operations that go to it, the frame read, and the reset of the
// cached register picture before every start and reset.
#include "processor/processor_registers.h"

const char PRC_ERR_REG_INDEX[] = "Ep(07). Invalid register index for read/write.";

Processor_registers::Processor_registers(Emu_if* emu, const Gdb_remote* config)
    : Processor_base(emu, config), read_cache(this), back(this), regs(core_ops->NewRegisterFile(*this)) {}

Processor_registers::~Processor_registers() { PrcPeriphClear(); }

errmsg_t Processor_registers::PrcRegReadAll(bool update_delta) { return regs->ReadAll(update_delta); }

errmsg_t Processor_registers::PrcRegRead(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst,
                                         bool refresh, const char* group_name, bool update_delta) {
    return regs->Read(group, first, last, dst, refresh, group_name, update_delta);
}

errmsg_t Processor_registers::PrcRegWrite(int group, std::uint32_t first, std::uint32_t last,
                                          const std::uint32_t* src, bool flush, const char* group_name) {
    return regs->Write(group, first, last, src, flush, group_name);
}

errmsg_t Processor_registers::PrcRegWriteBack(int index, bool flush) { return regs->WriteBack(index, flush); }

errmsg_t Processor_registers::PrcRegSetFrame(const reg_frame_t* in, bool flush) { return regs->SetFrame(in, flush); }

const core_reg_row_t* Processor_registers::PrcRegGroupInfo(int kind, int* out_count, const char* group_name) {
    return regs->GroupInfo(kind, out_count, group_name);
}

bool Processor_registers::PrcRegDump(int kind, int size, char* out, bool show_unreadable, int columns,
                                     const char* group_name, bool headers, int view_flag, bool refresh,
                                     const reg_overlay_t* overlay) {
    return regs->Dump(kind, size, out, show_unreadable, columns, group_name, headers, view_flag, refresh, overlay);
}

const char* Processor_registers::PrcRegFormatXml(int index) { return regs->FormatXml(index); }

errmsg_t Processor_registers::PrcRegGetFrame(reg_frame_t* frame) { return regs->GetFrame(frame); }

errmsg_t Processor_registers::PrcRegCacheReset(bool discard) {
    errmsg_t error = nullptr;
    // Dirty registers go to the core before the cache is emptied (the start runs with them).
    if (!discard && regs->AnyDirty()) error = PrcRegWriteBack(-1, true);
    regs->CacheReset();
    read_cache.Reset();
    reg_view_changed = true;
    halted = true;
    state_known = true;
    state_flags = 0;
    stop_reason[0] = 0;
    stop_kind = 0;
    return error;
}

// The register and monitor operations as members of the processor chain: each forwards to
// the processor's Cm_regs register file (member `regs`) or to the monitor command. Built
// once the chain's headers declare these members (PRC_REGISTERS_GROUP_API).
#include "processor/processor.h"

#if defined(PRC_REGISTERS_GROUP_API)
#include "proc_cm3/cm_monitor.h"
#include "processor/cm_regs.h"

// Adds no checks or state of its own; the register file's result goes back to the caller
// unchanged.
errmsg_t Processor_registers::PrcRegReadAll(bool update_delta) { return regs.ReadAll(update_delta); }

errmsg_t Processor_registers::PrcRegRead(int group, std::uint32_t first, std::uint32_t last, std::uint32_t* dst,
                                         bool refresh, const char* group_name, bool update_delta) {
    // Both ends of the range are inclusive: PrcMaskInterrupts reads the single register 20 by
    // passing it as first and last, so dst needs room for last - first + 1 words.
    return regs.Read(group, first, last, dst, refresh, group_name, update_delta);
}

errmsg_t Processor_registers::PrcRegWrite(int group, std::uint32_t first, std::uint32_t last,
                                          const std::uint32_t* src, bool flush, const char* group_name) {
    // Takes the same inclusive range as the read; PrcStartExecution sets the PC with REG_PC as
    // both ends and flush true before it lets the core go.
    return regs.Write(group, first, last, src, flush, group_name);
}

errmsg_t Processor_registers::PrcRegWriteBack(int index, bool flush) { return regs.WriteBack(index, flush); }

errmsg_t Processor_registers::PrcRegSetFrame(const reg_frame_t* in, bool flush) { return regs.SetFrame(in, flush); }

const core_reg_row_t* Processor_registers::PrcRegGroupInfo(int kind, int* out_count, const char* group_name) {
    return regs.GroupInfo(kind, out_count, group_name);
}

bool Processor_registers::PrcRegDump(int kind, int size, char* out, bool show_unreadable, int columns,
                                     const char* group_name, bool headers, int view_flag, bool refresh) {
    return regs.Dump(kind, size, out, show_unreadable, columns, group_name, headers, view_flag, refresh);
}

const char* Processor_registers::PrcRegFormatXml(int index) { return regs.FormatXml(index); }

// cm_monitor_command is a free function and receives the processor object itself, so a command can
// reach its other members and not just the register file.
int Processor::PrcMonitorCommand(const char* line, int size, emu_output_fn_t reply, void* context,
                                 std::uint8_t* out_result) {
    return cm_monitor_command(*this, line, size, reply, context, out_result);
}
#endif

// Core register access through DCRSR/DCRDR (select, wait for S_REGRDY, transfer) and the
// reset of the register layer's cached picture before every start and reset.
#include "processor/processor_registers.h"

Processor_registers::Processor_registers(Emu_if* emu, const Gdb_remote* config)
    : Processor_base(emu, config), read_cache(this), back(this) {}

Processor_registers::~Processor_registers() = default;

errmsg_t Processor_registers::WaitRegReady() {
    for (int i = 0; i < REGRDY_POLLS; ++i) {
        std::uint32_t dhcsr = 0;
        if (errmsg_t e = MemReadWord(DHCSR, &dhcsr, true, nullptr)) return e;
        if (dhcsr & S_REGRDY) return nullptr;
    }
    return PRC_ERR_NOT_CONNECTED;
}

errmsg_t Processor_registers::PrcRegRead(int reg, std::uint32_t* value) {
    if (!connected) return PRC_ERR_NOT_CONNECTED;
    if (errmsg_t e = MemWriteWord(DCRSR, static_cast<std::uint32_t>(reg) & 0x7F)) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    if (errmsg_t e = WaitRegReady()) return e;
    return MemReadWord(DCRDR, value, true, nullptr);
}

errmsg_t Processor_registers::PrcRegWrite(int reg, std::uint32_t value) {
    if (!connected) return PRC_ERR_NOT_CONNECTED;
    if (errmsg_t e = MemWriteWord(DCRDR, value)) return e;
    if (errmsg_t e = MemWriteWord(DCRSR, 0x10000u | (static_cast<std::uint32_t>(reg) & 0x7F))) return e;
    if (errmsg_t e = MemFlush(nullptr)) return e;
    return WaitRegReady();
}

errmsg_t Processor_registers::PrcRegGetFrame(reg_frame_t* frame) {
    if (errmsg_t e = PrcRegRead(REG_PC, &frame->pc)) return e;
    if (errmsg_t e = PrcRegRead(REG_SP, &frame->sp)) return e;
    return PrcRegRead(REG_XPSR, &frame->xpsr);
}

errmsg_t Processor_registers::PrcRegCacheReset(bool) {
    read_cache.Reset();
    halted = true;
    state_known = true;
    state_flags = 0;
    stop_reason[0] = 0;
    stop_kind = 0;
    return nullptr;
}

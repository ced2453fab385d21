// The chip object's part of a MEM-AP for the tests: the layer's own fault texts, as the chip
// object gives them when no chip-support plug-in answers.
#pragma once
#include "processor/mem_ap.h"

class TestMemAp : public Mem_ap {
public:
    explicit TestMemAp(Emu_if* emu, const Gdb_remote* config = nullptr) : Mem_ap(emu, config) {}
    errmsg_t MemBFaultErr(std::uint32_t address) override { return MemAccessFaultText(address); }
    errmsg_t MemDPFaultErr(std::uint32_t address) override { return MemDpLostText(address); }
};

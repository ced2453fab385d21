// The common part of the in-process probe interfaces the unit tests drive: queued DP/AP
// transfers (run by the derived model's RunPending and Repeat), the DP CTRL/STAT and SELECT
// registers, and the probe calls that such a fake answers the same way whatever it models.
#pragma once
#include <cstdint>
#include <vector>

#include "processor/emu_if.h"

class FakeEmuBase : public Emu_if {
public:
    struct Op {
        int port;
        int index;
        bool write;
        std::uint32_t value;
        std::uint32_t* dest;
        std::uint8_t* ack;
    };
    std::vector<Op> pending;
    std::uint32_t ctrl = 0;
    std::uint32_t select = 0;

    FakeEmuBase() : Emu_if(nullptr) {
        state = STATE_WIRE_CONNECTED;
        sticky = 0;
        wire_name = "SWD";
    }

    // Runs the queued transfers.
    virtual errmsg_t RunPending() = 0;
    // Repeated DRW transfers of count words.
    virtual errmsg_t Repeat(bool write, unsigned count, std::uint32_t* words) = 0;
    // Told when the sticky flags are cleared through ABORT or a clear request.
    virtual void NoteClear() {}

    // A CTRL/STAT write: the sticky flags stay, the request bits are taken, and the power
    // requests are acknowledged when acks is set.
    void WriteCtrlStat(std::uint32_t value, bool acks) {
        ctrl = (ctrl & CS_ERROR_MASK) | (value & ~(CS_ERROR_MASK | 0xA0000000u));
        if (acks) ctrl |= (value & 0x50000000u) << 1;
    }

    // ---- Emu_if -------------------------------------------------------------------------
    bool EmuMonitorCommand(const char*, int, emu_output_fn_t, void*, std::uint8_t*) override { return false; }
    int EmuReserved() override { return 0; }
    errmsg_t EmuJtagOp1() override { return nullptr; }
    errmsg_t EmuJtagOp2() override { return nullptr; }
    errmsg_t EmuJtagOp3() override { return nullptr; }
    errmsg_t EmuJtagOp4() override { return nullptr; }
    errmsg_t EmuJtagOp5() override { return nullptr; }
    errmsg_t EmuJtagOp6() override { return nullptr; }
    errmsg_t EmuJtagOp7() override { return nullptr; }
    errmsg_t EmuJtagOp8() override { return nullptr; }
    errmsg_t EmuProbeList(int* count, const char*, char*, bool, bool) override {
        *count = 1;
        return nullptr;
    }
    errmsg_t EmuDisconnect() override { return nullptr; }
    errmsg_t EmuTerminateServer() override { return nullptr; }
    std::uint8_t EmuScriptLoadRunWithVarsToStringBuffer(const char*, emu_completion_fn_t, void*, int*, int*, int*,
                                                        int*) override {
        return 0;
    }
    errmsg_t EmuWireReconnect(bool, bool) override { return nullptr; }
    errmsg_t EmuQueueWrite(int port, int index, std::uint32_t value) override {
        if (port == PORT_DP && index == DP_ABORT) {
            NoteClear();
            ctrl &= ~CS_ERROR_MASK;
            return nullptr;
        }
        pending.push_back(Op{port, index, true, value, nullptr, nullptr});
        return nullptr;
    }
    errmsg_t EmuReadCoprocessor() override { return nullptr; }
    errmsg_t EmuWriteCoprocessor() override { return nullptr; }
    bool EmuTransfersPending() override { return !pending.empty(); }
    errmsg_t EmuClearErrors(std::uint8_t* summary) override {
        NoteClear();
        const std::uint32_t before = ctrl;
        ctrl &= ~CS_ERROR_MASK;
        sticky = StickySummary(before);
        if (summary) *summary = sticky;
        return nullptr;
    }
    std::uint8_t EmuCMDwtRequest(int) override { return 0; }
    std::uint8_t EmuCMDwtRelease(int) override { return 0; }
    errmsg_t EmuRepeatWrite(unsigned count, const std::uint32_t* words) override {
        return Repeat(true, count, const_cast<std::uint32_t*>(words));
    }
    errmsg_t EmuRepeatRead(unsigned count, std::uint32_t* words) override { return Repeat(false, count, words); }
    errmsg_t EmuSetTransferMode() override { return nullptr; }
    errmsg_t EmuQueueRecovery() override { return nullptr; }
    errmsg_t EmuStartTransfersWithReads(bool, int, void*) override { return RunPending(); }
    errmsg_t EmuSetPropertyOff() override { return nullptr; }
    errmsg_t EmuSetPropertyOn() override { return nullptr; }
    errmsg_t EmuWireTimedReset(int) override { return nullptr; }
    void EmuSetWireType(int type) override { wanted_wire = type; }
    int EmuGetNumTAPs() override { return 1; }
    errmsg_t EmuWireBootConfigSet(int, std::uint8_t) override { return nullptr; }
    errmsg_t EmuWireBootConfigRead(int, std::uint8_t*) override { return nullptr; }
    errmsg_t EmuWireBootConfigApply(int, bool, std::uint8_t*) override { return nullptr; }
    errmsg_t EmuSetPushedValue() override { return nullptr; }
    errmsg_t EmuSetProbeIndex() override { return nullptr; }
    errmsg_t EmuReadDPorAPPrivate() override { return nullptr; }
};

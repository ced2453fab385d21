// The modelled core for the fuzz targets that reach target memory: byte lanes on its
// memory bus, so sized transfers land as on a real MEM-AP, and data words copied into
// the caller's buffer whatever its alignment.
#pragma once
#include <cstring>
#include <vector>

#include "chip/fake_core.h"

class LaneCore : public FakeCore {
public:
    // Any other transfer, its read value copied out whatever the destination's alignment.
    bool RunCopied(const Op& op) {
        if (op.write || op.dest == nullptr) return Run(op);
        Op copy = op;
        std::uint32_t v = 0;
        copy.dest = &v;
        const bool ok = Run(copy);
        std::memcpy(static_cast<void*>(op.dest), &v, 4);
        return ok;
    }
    bool MemRun(const Op& op) {
        const std::uint32_t reg = (select & 0xF0) | ((op.index & 3) * 4);
        if (op.port != PORT_AP || reg != 0x0C || (select >> 24) != 0 || tar >= 0xE0000000u ||
            (ctrl & CS_ERROR_MASK))
            return RunCopied(op);
        const unsigned size = 1u << (csw & 3);
        const std::uint32_t a = tar;
        if (faulting.count(a & ~3u)) {
            ctrl |= CS_STICKYERR;
            return false;
        }
        std::uint32_t& w = words[a & ~3u];
        const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << (8 * (a & 3u));
        if (op.write)
            w = (w & ~mask) | (op.value & mask);
        else if (op.dest != nullptr)
            std::memcpy(op.dest, &w, 4);
        if ((csw >> 4) & 3) tar += size;
        return true;
    }
    errmsg_t RunPending() override {
        std::vector<Op> ops;
        ops.swap(pending);
        for (const Op& op : ops)
            if (!MemRun(op)) {
                if (ops.back().ack != nullptr) {
                    *ops.back().ack = ACK_FAULT;
                    return nullptr;
                }
                return "fake: transfer fault";
            }
        return nullptr;
    }
    errmsg_t Repeat(bool write, unsigned count, std::uint32_t* w) override {
        if (errmsg_t e = RunPending()) return e;
        for (unsigned i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            if (write) std::memcpy(&v, &w[i], 4);
            if (!MemRun(Op{PORT_AP, AP_DRW, write, v, &v, nullptr})) return "fake: repeat fault";
            if (!write) std::memcpy(&w[i], &v, 4);
        }
        return nullptr;
    }
};


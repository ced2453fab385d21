// A chip object over the modelled core with byte-addressed target memory helpers, and a
// semihosting back end that records what it is given and answers reads from a script.
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "chip/fake_core.h"
#include "processor/chip_supp.h"
#include "processor/semihoster.h"

// The modelled core with byte lanes on its memory bus (sized accesses with CSW's size
// and increment), counting probe round trips (batches run) so tests see a request's cost.
class CountingCore : public FakeCore {
public:
    int batches = 0;

    bool MemRun(const Op& op) {
        const std::uint32_t reg = (select & 0xF0) | ((op.index & 3) * 4);
        if (op.port != PORT_AP || reg != 0x0C || (select >> 24) != 0 || tar >= 0xE0000000u ||
            (ctrl & CS_ERROR_MASK))
            return Run(op);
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
        if (!pending.empty()) ++batches;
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
        ++batches;
        for (unsigned i = 0; i < count; ++i) {
            std::uint32_t v = 0;
            if (write) std::memcpy(&v, &w[i], 4);  // the layer may hand unaligned words
            if (!MemRun(Op{PORT_AP, AP_DRW, write, v, &v, nullptr})) return "fake: repeat fault";
            if (!write) std::memcpy(&w[i], &v, 4);
        }
        return nullptr;
    }
};

struct SemihostChip {
    CountingCore* core = new CountingCore;
    Chip_supp chip{core, nullptr};
    mem_region_t ram{};
    mem_region_t* regions = &ram;

    SemihostChip() {
        EXPECT_EQ(chip.MemConnect(0, -2, nullptr), nullptr);
        chip.access_mode = Mem_ap::ACCESS_SIZED;
        core->packed = false;  // one item per transfer, on its byte lanes
        ram.kind = 8;
        ram.base = 0x20000000;
        ram.size = 0x10000;
        chip.region_list = &regions;
    }
    void Put(std::uint32_t address, const void* bytes, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            std::uint32_t& w = core->words[a & ~3u];
            const unsigned shift = 8 * (a & 3u);
            w = (w & ~(0xFFu << shift)) | (std::uint32_t(b[i]) << shift);
        }
    }
    void PutText(std::uint32_t address, const std::string& text) { Put(address, text.c_str(), text.size() + 1); }
    void PutWords(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
        for (std::uint32_t w : words) {
            core->words[address] = w;
            address += 4;
        }
    }
    std::string Get(std::uint32_t address, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            s += static_cast<char>(core->words[a & ~3u] >> (8 * (a & 3u)));
        }
        return s;
    }
    std::uint32_t Word(std::uint32_t address) { return core->words[address]; }
};

class RecordingBackend : public Semihosting_handler {
public:
    struct write_t {
        int fd;
        std::string text;
    };
    std::vector<write_t> writes;
    std::deque<std::string> inputs;  // one per read; "" reads nothing
    int read_error = 0;              // with inputs empty: the error of a failing read
    int claim_extra = 0;             // bytes a read claims beyond what it delivered

    int Write(int fd, char* buffer, int length) override {
        buffer[length] = 0;  // the decoder leaves the spare byte
        writes.push_back({fd, std::string(buffer, static_cast<std::size_t>(length))});
        return length;
    }
    int Read(int, char* buffer, int length) override {
        if (inputs.empty()) {
            error = read_error;
            if (read_error == 4 && length > 0) buffer[0] = 3;
            return -1;
        }
        std::string s = inputs.front();
        inputs.pop_front();
        const int n = std::min<int>(length, static_cast<int>(s.size()));
        std::memcpy(buffer, s.data(), static_cast<std::size_t>(n));
        return n + claim_extra;
    }
    std::string Console() const {
        std::string s;
        for (const write_t& w : writes) s += w.text;
        return s;
    }
};

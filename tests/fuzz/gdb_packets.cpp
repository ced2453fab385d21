// Fuzzes the GDB packet processor: byte streams from GDB go into MsgProcessCmd in the
// chunks a pipe might deliver, over a chip object whose probe is not connected (every
// target access fails at once) and a sender that keeps the last reply. Each reply must
// be a well-formed packet, "+" or "-". A flash area with a checking programmer takes the
// flash download: every range it is asked to program must lie inside its area.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_params.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "stub_base/options.h"
#include "processor/chip_supp.h"
#include "processor/emu_if_pellow.h"

namespace {

std::string last;

bool record(const char* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) std::abort();
    last.assign(bytes, length);
    // "+", "-", or [+]$...#XX / %...#XX
    std::size_t p = 0;
    if (last == "+" || last == "-") return true;
    if (last[p] == '+') p++;
    if (p >= last.size() || (last[p] != '$' && last[p] != '%')) std::abort();
    if (last.size() < p + 4 || last[last.size() - 3] != '#') std::abort();
    return true;
}

// 64 KB of flash at 0x8000 in 1 KB sectors, the first 48 KB of it mapped.
constexpr std::uint32_t kFlashBase = 0x8000, kFlashSize = 0x10000;

class CheckingProgram : public Flash_program {
public:
    CheckingProgram() : Flash_program(kFlashBase, 0xC000) { uniform_sector_size = 0x400; }
    bool Setup(Chip_supp*) override { return true; }
    errmsg_t FlashStart(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashEraseAll(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashErase(Chip_supp*, std::uint32_t, std::uint32_t, bool) override { return nullptr; }
    errmsg_t FlashProgram(Chip_supp*, std::uint32_t address, std::uint32_t length, const std::uint8_t* data, bool,
                          bool*, bool) override {
        if (address < kFlashBase || std::uint64_t(address) + length > std::uint64_t(kFlashBase) + kFlashSize + 3)
            std::abort();
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < length; ++i) sum += data[i];  // every byte must be readable
        return sum == 0xFFFFFFFFu ? "never" : nullptr;
    }
    errmsg_t FlashRead(Chip_supp*, std::uint32_t, std::uint32_t, std::uint8_t*) override { return nullptr; }
    errmsg_t FlashBlankCheck(Chip_supp*, std::uint32_t, std::uint32_t) override { return nullptr; }
    errmsg_t FlashVerify(Chip_supp*, const std::uint8_t*, std::uint32_t, std::uint32_t, bool*, std::uint32_t*) override {
        return nullptr;
    }
    errmsg_t FlashEnd(Chip_supp*) override { return nullptr; }
    errmsg_t GetParams(flash_params_t* out) override {
        std::memset(out, 0, sizeof *out);
        out->empty_val = 0xFF;
        return nullptr;
    }
};

struct Target {
    Emu_if_pellow* emu = new Emu_if_pellow(nullptr);
    Chip_supp chip{emu, nullptr};
    Target() {
        emu->host_verify = false;
        chip.flash_areas.Add(new CheckingProgram, "flash", kFlashBase, kFlashSize, "check.elf");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Target* target = new Target;
    static Gdb_sp_rem* gdb = new Gdb_sp_rem;
    static std::vector<char> buf(Gdb_sp_rem::REPLY_SIZE);
    gdb->log_comms = 0;
    gdb->SetProcessor(&target->chip);
    gdb->SetSender(record);
    if (size == 0) return 0;
    // The first byte picks the target's apparent run state and the chunk size.
    target->chip.halted = (data[0] & 1) != 0;
    gdb->fakestop = (data[0] & 2) != 0;
    gdb->nonstop = (data[0] & 4) != 0;
    const std::size_t chunk = 1 + (data[0] >> 3) * 7;
    data++;
    size--;
    std::size_t fill = 0;
    for (std::size_t at = 0; at < size;) {
        std::size_t n = size - at < chunk ? size - at : chunk;
        if (n > Gdb_sp_rem::REPLY_SIZE - 1 - fill) n = Gdb_sp_rem::REPLY_SIZE - 1 - fill;
        std::memcpy(buf.data() + fill, data + at, n);
        fill += n;
        at += n;
        if (gdb->MsgProcessCmd(buf.data(), &fill)) fill = 0;
        if (fill >= Gdb_sp_rem::REPLY_SIZE - 1) fill = 0;
        if (gdb->comm_lost) break;
    }
    gdb->running = 0;
    gdb->kill_requested = 0;
    return 0;
}

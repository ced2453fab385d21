// Fuzzes the GDB packet processor: byte streams from GDB go into MsgProcessCmd in the
// chunks a pipe might deliver, over a chip object whose probe is not connected (every
// target access fails at once) and a sender that keeps the last reply. Each reply must
// be a well-formed packet, "+" or "-".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/options.h"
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

struct Target {
    Emu_if_pellow* emu = new Emu_if_pellow(nullptr);
    Chip_supp chip{emu, nullptr};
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

// Fuzzes the monitor commands: random texts through MonitorDispatch over a chip object
// whose probe is not connected, with a recording sender and a report function that fills
// whatever it is given. Every reply must stay within the reply buffer and every packet
// sent must be well formed; the first byte picks --mi and the chip's counter capability.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"
#include "processor/emu_if_pellow.h"

namespace {

bool record(const char* bytes, std::size_t length) {
    if (bytes == nullptr || length < 4 || length > Gdb_sp_rem::REPLY_SIZE) std::abort();
    std::size_t p = bytes[0] == '+' ? 1 : 0;
    if (bytes[p] != '$' || bytes[length - 3] != '#') std::abort();
    return true;
}

std::size_t report(Chip_supp*, bool, char* buffer, std::size_t size, bool a, bool, bool, bool emu, bool periph) {
    // The whole buffer: the largest report a chip may produce.
    const std::size_t n = size - 1 - (a ? 0 : 1000) - (emu ? 0 : 7) - (periph ? 0 : 3);
    std::memset(buffer, 'r', n);
    buffer[n] = 0;
    return n;
}

struct Target {
    Emu_if_pellow* emu = new Emu_if_pellow(nullptr);
    Chip_supp chip{emu, nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Target* target = new Target;
    static Gdb_sp_rem* gdb = new Gdb_sp_rem;
    if (size == 0) return 0;
    gdb->log_comms = 0;
    gdb->SetProcessor(&target->chip);
    gdb->SetSender(record);
    gdb->target_report = report;
    gdb->mi_mode = (data[0] & 1) != 0;
    target->chip.caps_c_flag = (data[0] >> 1) & 1;
    target->chip.halted = (data[0] & 4) != 0;
    // As the packet processor leaves it before a handler: "+$" and the cursor behind it.
    gdb->reply_buffer[0] = '+';
    gdb->reply_buffer[1] = '$';
    gdb->reply_cursor = gdb->reply_buffer + 2;
    *gdb->reply_cursor = 0;
    gdb->error_text = nullptr;
    gdb->MonitorDispatch(reinterpret_cast<const char*>(data + 1), size - 1);
    if (gdb->reply_cursor < gdb->reply_buffer ||
        gdb->reply_cursor > gdb->reply_buffer + Gdb_sp_rem::REPLY_SIZE - 4)
        std::abort();
    if (std::strlen(gdb->reply_buffer) != static_cast<std::size_t>(gdb->reply_cursor - gdb->reply_buffer)) std::abort();
    gdb->reply_cursor = gdb->reply_buffer;
    gdb->reply_buffer[0] = 0;
    gdb->running = 0;
    gdb->kill_server = 0;
    return 0;
}

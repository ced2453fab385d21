// The register, memory, run-control and stop handlers of the GDB server, and the stop
// poll that reports a stop while the target runs. They work on the chip object only and
// report failures through error_text, which the packet processor turns into "E22".
#include <cstdarg>
#include <cstring>
#include <unistd.h>

#include "flash_bralt/flash_areas.h"
#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/mem_read_cache.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"
#include "proc_cm3/cm_regs.h"
#include "processor/chip_supp.h"

const char GDB_ERR_NO_FILEIO[] = "Eg(26). File-I/O reply without a request outstanding.";

namespace {

// GDB signal of each stop kind.
const std::uint8_t STOP_SIGNALS[] = {0, 17, 5, 5, 16, 2, 0, 5, 3, 12, 12};

constexpr std::uint32_t PSEUDO_BASE = 0xFFFFFFE0;
constexpr int RANGE_STEPS = 20;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

bool is_data_abort(Chip_supp* chip, errmsg_t e) {
    return e != nullptr && (e == chip->fault_text || std::strncmp(e, "Ee(24)", 6) == 0 ||
                            std::strncmp(e, "Em(12)", 6) == 0);
}

// The value of a register of `size` bytes (1, 4 or 8) as the words of the register file, and
// back: a 1-byte register is the low byte of its word.
void bytes_to_words(const std::uint8_t* data, int size, std::uint32_t* words) {
    words[0] = size == 1 ? data[0] : le32(data);
    words[1] = size == 8 ? le32(data + 4) : 0;
}

}  // namespace

bool Gdb_sp_rem::ReadRegs(std::uint32_t* regs) {
    if (errmsg_t e = processor->PrcRegRead(0, 0, 16, regs, false, nullptr, false)) {
        error_text = e;
        return false;
    }
    return true;
}

bool Gdb_sp_rem::CmdRegisters(char c, int32_t, uint64_t, uint32_t count, const uint8_t* data) {
    std::uint32_t regs[17] = {};
    IRTOS* rtos = nullptr;
    std::uint32_t tcb = 0;
    const bool stacked = StackedThread(&rtos, &tcb);
    if (c == 'G') {
        // r0-r15 in the first 64 bytes, xPSR at byte 164: exactly the register file.
        if (data == nullptr || count != 168) {
            error_text = GDB_ERR_BAD_DATA;
            return false;
        }
        if (stacked) {
            // Another thread's registers belong in its saved context and nowhere else: when
            // that cannot be written, the write fails rather than landing on the running thread.
            for (int r = 0; r <= 16; ++r) regs[r] = le32(data + (r < 16 ? 4 * r : 164));
            if (errmsg_t e = rtos->AccessThreadRegs(tcb, 1, 0, 16, regs)) {
                error_text = e;
                return false;
            }
            return ReplyAppend(4, 0, nullptr);
        }
        if (!ReadRegs(regs)) return false;
        const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
        for (int r = 0; r <= 16; ++r) {
            const std::uint32_t want = le32(data + (r < 16 ? 4 * r : 164));
            if (want == regs[r] || attach) continue;
            if (errmsg_t e = processor->PrcRegWrite(0, r, r, &want, true, nullptr)) {
                error_text = e;
                return false;
            }
        }
        return ReplyAppend(4, 0, nullptr);
    }
    if (stacked && rtos->AccessThreadRegs(tcb, 0, 0, 16, regs) == nullptr) {
        // the saved context of the selected thread
    } else if ((!ThreadsAllowed() && !processor->halted) || kill_requested) {
        if (kill_requested) {
            error_text = GDB_ERR_THREAD_DIED;
            return false;
        }
    } else if (!ReadRegs(regs)) {
        return false;
    }
    std::uint8_t bytes[4];
    for (int r = 0; r < 16; ++r) {
        put_le32(bytes, regs[r]);
        ReplyAppend(1, 4, reinterpret_cast<const char*>(bytes));
    }
    // The legacy floating-point block: 200 NUL characters.
    for (int i = 0; i < 200 && reply_cursor < ReplyEnd(); ++i) *reply_cursor++ = 0;
    LogIf(log_commands, "Lg: Note PC=0x%08X\n", regs[15]);
    put_le32(bytes, regs[16]);
    ReplyAppend(1, 4, reinterpret_cast<const char*>(bytes));
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::ReplyRegister(const std::uint32_t* words, int size) {
    std::uint8_t bytes[8];
    put_le32(bytes, words[0]);
    put_le32(bytes + 4, words[1]);
    return ReplyAppend(1, static_cast<std::uint64_t>(size), reinterpret_cast<const char*>(bytes));
}

bool Gdb_sp_rem::CmdRegister(char c, int32_t a, uint64_t, uint32_t count, const uint8_t* data) {
    int reg = a;
    int size = 4;
    bool cycles = false;
    if (a < 0 || a > 87 || (a > 49 && !processor->has_fp)) {
        error_text = GDB_ERR_NO_REGISTER;
        return false;
    }
    if (a == 24) cycles = true;
    else if (a == 25) reg = 16;
    else if (a >= 50 && a <= 81) size = 8;
    // A register the target description declares goes in exactly the width declared there
    // (GDB sends and expects no other); the numbers beyond it that in-process callers use
    // (the cycle counter at 24, the combined special register) keep their word.
    std::uint8_t widths[GDB_DESC_REGNUMS];
    if (gdb_register_widths(processor, widths) && widths[a] != 0) size = widths[a];

    std::uint32_t value[2] = {};
    if (c == 'P') {
        if (data == nullptr || count != static_cast<std::uint32_t>(size)) {
            error_text = GDB_ERR_BAD_DATA;
            return false;
        }
        bytes_to_words(data, size, value);
        if (reg == 15 && pc_write_pending) {
            pc_write_pending = 0;
            if (load_kind == 2) {
                entry_point = value[0];
                processor->PrcStartAfterLoad(false, true, load_lowest, nullptr);
            } else if (load_kind == 1) {
                if (value[0] == 0)
                    LogIf(log_parse, "Nt: Suppressing invalid setting of PC to 0 after load\n");
                else if ((value[0] & ~1u) == entry_point)
                    LogIf(log_parse, "Nt: Suppressing redundant PC (%X) setting after load\n", value[0]);
                else
                    LogIf(log_parse, "Wt: GDB trying to set entry point of 0x%04X, but correct entry is 0x%04X\n",
                          value[0], entry_point);
                return ReplyAppend(4, 0, nullptr);
            }
        }
    }
    const int words = size == 8 ? 2 : 1;
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;

    // A thread that is not running: its saved context, when it holds the register.
    IRTOS* rtos = nullptr;
    std::uint32_t tcb = 0;
    bool no_context = false;
    if (!cycles && SavedThreadRegister(reg, &rtos, &tcb, &no_context)) {
        const int last = reg + words - 1;
        if (c == 'p') {
            std::uint32_t saved[2] = {};
            if (rtos->AccessThreadRegs(tcb, 0, reg, last, saved) == nullptr) return ReplyRegister(saved, size);
        } else {
            if (!attach)
                if (errmsg_t e = rtos->AccessThreadRegs(tcb, 1, reg, last, value)) {
                    error_text = e;  // never written into the running thread instead
                    return false;
                }
            return ReplyAppend(4, 0, nullptr);
        }
    } else if (c == 'P' && no_context) {
        // r0-r15 and xPSR are in every saved context: one whose layout cannot be found
        // (a corrupt saved stack pointer) is not written into the running thread instead.
        error_text = RTOS_ERR_NO_CONTEXT;
        return false;
    }

    std::uint32_t now[2] = {};
    errmsg_t e = nullptr;
    if (cycles) {
        e = processor->PrcRegRead(5, Cm_regs::DWT_CYCCNT, 0, now, false, nullptr, false);
    } else {
        const std::uint32_t first = static_cast<std::uint32_t>(reg);
        e = processor->PrcRegRead(0, first, first + static_cast<std::uint32_t>(words) - 1, now, false, nullptr,
                                  false);
    }
    if (e != nullptr) {
        error_text = e;
        return false;
    }
    if (c == 'p') return ReplyRegister(now, size);
    // A 1-byte register is a byte of the combined special register: the chip writes it there
    // and keeps the other three.
    if (size == 1) now[0] &= 0xFF;
    for (int i = 0; i < words && !attach; ++i) {
        if (value[i] == now[i]) continue;
        if (cycles) {
            e = processor->PrcRegWrite(5, Cm_regs::DWT_CYCCNT, 0, &value[i], true, nullptr);
        } else {
            const std::uint32_t index = static_cast<std::uint32_t>(reg + i);
            e = processor->PrcRegWrite(0, index, index, &value[i], true, nullptr);
        }
        if (e != nullptr) {
            error_text = e;
            return false;
        }
    }
    return ReplyAppend(4, 0, nullptr);
}

errmsg_t Gdb_sp_rem::CheckPseudoAddress(std::uint32_t address, std::uint64_t length) {
    if (address >= PSEUDO_BASE) return GDB_ERR_PSEUDO_ADDRESS;
    if (length != 0 && static_cast<std::uint64_t>(address) + length - 1 >= PSEUDO_BASE) return GDB_ERR_PSEUDO_ADDRESS;
    return nullptr;
}

errmsg_t Gdb_sp_rem::MemoryWrite(std::uint32_t address, std::uint32_t length, const std::uint8_t* bytes) {
    const unsigned size = ((address | length) & 1) ? 1 : ((address | length) & 2) ? 2 : 4;
    std::uint32_t done = 0;
    while (done < length) {
        std::uint32_t n = length - done;
        if (n > MEM_READ_MAX) n = MEM_READ_MAX;
        const auto items = static_cast<std::uint16_t>(n / size);
        const auto item = static_cast<std::uint8_t>(size);
        if (errmsg_t e = cache_reads ? mem_cache->Write(address + done, items, item, bytes + done, true)
                                     : processor->MemWrite(address + done, items, item, bytes + done, true))
            return e;
        done += n;
    }
    return nullptr;
}

bool Gdb_sp_rem::CmdMemory(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t* data) {
    const std::uint32_t address = static_cast<std::uint32_t>(a);
    if (fileio_active && fileio != nullptr)
        return static_cast<Gdb_fileio*>(fileio)->ServeBufferAccess(
            c, address, v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v), data, count);
    if (v > 0xFFFFFFFFull) {
        if (trace & TRACE_MEMORY)
            stub_log(stderr, "Nc: memory access %c block size (%lX) is larger than memory\n", c,
                     static_cast<unsigned long>(v));
        error_text = c == 'm' ? GDB_ERR_READ_LENGTH : GDB_ERR_WRITE_LENGTH;
        return false;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(v);
    // A range that would pass the end of the 32-bit address space (and wrap onto address 0)
    // ends in the pseudo-addresses: both m and M meet it there before the target is touched.
    const unsigned size = ((address | length) & 1) ? 1 : ((address | length) & 2) ? 2 : 4;
    errmsg_t e = nullptr;
    if (c == 'm') {
        if (length > MEM_READ_MAX) {
            error_text = GDB_ERR_READ_LENGTH;
            return false;
        }
        if (CheckPseudoAddress(address, length) != nullptr) {
            for (std::uint32_t i = 0; i < length; ++i) ReplyAppend(5, 0, "00");
            return true;
        }
        if (length == 0) return true;
        // RAM changes while the core runs: only a stopped target's memory is cached.
        const bool cached = cache_reads && processor->halted && !running;
        if (cached)
            e = mem_cache->Read(address, length / size, static_cast<std::uint8_t>(size), mem_buffer, true);
        else
            e = processor->MemRead(address, static_cast<std::uint16_t>(length / size),
                                   static_cast<std::uint8_t>(size), mem_buffer);
        if (e == nullptr) return ReplyAppend(1, length, reinterpret_cast<const char*>(mem_buffer));
        if (trace & TRACE_MEMORY)
            stub_log(stderr, "Nc: read%s %08X[%d] (%d*%d) failed - %s\n", cached ? " (via cache)" : "", address,
                     static_cast<int>(length), static_cast<int>(length / size), static_cast<int>(size), e);
    } else {
        const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
        if (attach) return true;
        if (count != length || (length != 0 && data == nullptr)) {
            error_text = GDB_ERR_LENGTH_MISMATCH;
            return false;
        }
        if (errmsg_t p = CheckPseudoAddress(address, length)) {
            error_text = p;
            return false;
        }
        // Target RAM changes: a resident flash driver can no longer be trusted.
        processor->flash_areas.EndAndForget(processor);
        e = MemoryWrite(address, length, data);
        if (e == nullptr) return ReplyAppend(4, 0, nullptr);
        if (trace & TRACE_MEMORY)
            stub_log(stderr, "Nc: write %08X[%d] (%d*%d) failed - %s\n", address, static_cast<int>(length),
                     static_cast<int>(length / size), static_cast<int>(size), e);
    }
    if (is_data_abort(processor, e)) {
        LogIf(log_parse, "Nt: %s\n", e);
        e = GDB_DATA_ABORT;
    }
    error_text = e;
    return false;
}

bool Gdb_sp_rem::CmdWriteBinary(char, int32_t a, uint64_t v, uint32_t count, const uint8_t* data) {
    const std::uint32_t address = static_cast<std::uint32_t>(a);
    // GDB's zero-length probe for binary downloads is not a load.
    // load_lowest follows every block of a RAM download, whatever order GDB sends them in.
    if (!fileio_active && (load_kind == 0 || load_kind == 2) && v != 0) {
        load_kind = 2;
        if (load_lowest == NO_ADDRESS || load_lowest > address) load_lowest = address;
    }
    if (processor->mEmu != nullptr && processor->mEmu->attach) return true;
    return CmdMemory('M', a, v, count, data);
}

errmsg_t Gdb_sp_rem::Restart() {
    char text[256] = "";
    errmsg_t halt_error = nullptr;
    processor->flash_areas.EndAndForget(processor);
    if (!processor->halted) {
        std::uint8_t h = 0;
        halt_error = processor->PrcHalt(&h, text, false);
    }
    processor->semihoster.Reset();
    RtosResetState();
    selected_thread = 1;
    // A restart may run code that changes flash: no line is trusted after it.
    mem_cache->DropAll();
    // A soft start enters the image through the vector table at its lowest address. Nothing
    // loaded in this session (the program is already in flash), or RAM writes that hold no
    // vector table there (variables GDB set): no image to enter, so the core starts as a
    // reset starts it, from the vector table.
    const bool soft = processor->StartNeedsImageAddress(load_kind == 1);
    if (soft && (load_lowest == NO_ADDRESS ||
                 (load_kind == 2 && processor->CheckVectorTable(load_lowest, false) != nullptr))) {
        if (!vector_reset_noted)
            msg_print(stderr, "Nt: No loaded image to start: restarting through the vector table "
                              "(system reset, as --reset system)\n");
        vector_reset_noted = 1;
        // A table that would lock the core up leaves it halted, and the restart fails. The
        // reset has set SP, PC and xPSR itself: there is no frame to carry over.
        if (errmsg_t e = processor->ResetFromVectors()) return e;
        return halt_error;
    }
    const errmsg_t start_error = processor->PrcStartAfterLoad(load_kind == 1, true, load_lowest, nullptr);
    reg_frame_t frame{};
    const errmsg_t read_error = processor->PrcRegGetFrame(&frame);
    errmsg_t write_error = nullptr;
    if (read_error == nullptr) {
        if (load_kind == 2) frame.pc = entry_point;
        write_error = processor->PrcRegSetFrame(&frame, true);
    }
    if (write_error != nullptr) return write_error;
    if (read_error != nullptr) return read_error;
    if (start_error != nullptr) return start_error;
    return halt_error;
}

bool Gdb_sp_rem::StepOrContinue(char c, std::uint64_t v, std::uint32_t count) {
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
    errmsg_t e = nullptr;
    char text[256] = "";
    restarted = 0;
    processor->flash_areas.EndAndForget(processor);
    if (c == 's' || c == 'S' || c == 'r') {
        if (!processor->halted && attach) {
            error_text = GDB_ERR_RUNNING;
            return false;
        }
        if (fakestop || attach) {
            std::uint8_t h = 0;
            e = processor->PrcHalt(&h, text, false);
        } else {
            e = processor->PrcStartExecution(true, false, 0xFFFFFFFFu, false);
            const std::uint32_t start = static_cast<std::uint32_t>(v);
            if (e == nullptr && c == 'r' && start != count) {
                // The start has forgotten the last stop: each round reads the state first and
                // goes on only while that stop was the step's own.
                for (int i = 1; i < RANGE_STEPS; ++i) {
                    std::uint8_t st = 0;
                    std::uint32_t pc = 0;
                    if ((e = processor->PrcGetState(&st, text, false)) != nullptr) break;
                    if (processor->stop_kind != 7) break;
                    if ((e = processor->PrcRegRead(0, 15, 15, &pc, false, nullptr, false)) != nullptr) break;
                    if (pc < start || pc >= count || pc == start) break;
                    if ((e = processor->PrcStartExecution(true, false, pc, false)) != nullptr) break;
                }
            }
        }
    } else {
        pc_write_pending = 0;
        if (processor->halted && !fake_stopped) {
            e = processor->PrcStartExecution(false, false, 0xFFFFFFFFu, false);
            processor->halt_requested = false;
        } else if (!processor->halted && !attach && !fake_stopped) {
            error_text = GDB_ERR_RUNNING;
            return false;
        }
    }
    if (e != nullptr) {
        LogIf(log_target, "Ed:10: Could not start execution from stop: %s\n", e);
        FormatStopReply("S", "06");
        SendPacket(stop_text + 1, false);
        return true;
    }
    if (nonstop) SendPacket("OK", false);
    mem_cache->InvalidateAll();
    running = 1;
    return true;
}

bool Gdb_sp_rem::CmdRunControl(char c, int32_t a, uint64_t v, uint32_t count, const uint8_t*) {
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
    const bool was_fake_stopped = fake_stopped != 0;
    if (a != -1 && (c == 'c' || c == 's' || c == 'r')) {
        const std::uint32_t pc = static_cast<std::uint32_t>(a);
        errmsg_t e = fake_stopped ? GDB_ERR_FAKE_STOP_PC : processor->PrcRegWrite(0, 15, 15, &pc, true, nullptr);
        if (e != nullptr) {
            // The start fails: GDB gets the failed-start stop reply.
            error_text = e;
            LogIf(log_target, "Ed:10: Could not start execution from stop: %s\n", e);
            FormatStopReply("S", "06");
            SendPacket(stop_text + 1, false);
            return false;
        }
    }
    has_run = 1;
    bool ok = true;
    switch (c) {
    case 'R':
        if (!attach && !restarted) {
            if (errmsg_t e = Restart()) LogIf(log_target, "Ed:11: Target error from Reset: %s\n", e);
            restarted = 1;
        }
        kill_requested = 0;
        return true;
    case 'u':
        // GDB's run: the restart of 'R', answered with the stop it leaves the core in, or with
        // the error that kept it from starting (the core then stays halted where it was).
        kill_requested = 0;
        if (!attach && !restarted) {
            if (errmsg_t e = Restart()) {
                error_text = e;
                return false;
            }
            restarted = 1;
        }
        FormatStopReply("S", "05");
        return ReplyAppend(5, 0, stop_text + 1);
    case 't': {
        char text[256] = "";
        if (!processor->halted) {
            std::uint8_t h = 0;
            if (errmsg_t e = processor->PrcHalt(&h, text, false)) {
                LogIf(log_target, "Ed:19: Could not stop execution from running: %s\n", e);
                FormatStopReply("S", "06");
                SendPacket(stop_text + 1, false);
                return true;
            }
            processor->halt_requested = true;
            LogIf(log_commands, "Lg: ThreadStopReply: %.*s\n", 3, "$OK");
        } else {
            processor->halt_requested = true;
            LogIf(log_commands, "Lg: ThreadStopReply: %.*s (already)\n", 3, "$OK");
        }
        SendPacket("OK", false);
        return true;
    }
    default:
        ok = StepOrContinue(c, v, count);
        break;
    }
    if (ok && was_fake_stopped) {
        running = 1;
        fake_stopped = 0;
    }
    return ok;
}

void Gdb_sp_rem::Interrupt() {
    if (processor == nullptr) return;
    if (!fakestop) {
        // A ^C that crossed the stop reply on its way: the core has stopped and the stop
        // was reported, so there is nothing left to halt or to report.
        if (!running && processor->halted) return;
        processor->halt_requested = true;
        std::uint8_t h = 0;
        char text[256] = "";
        processor->PrcHalt(&h, text, false);
        return;
    }
    if (!running) return;
    fake_stopped = 1;
    running = 0;
    if (log_target) {
        reply_cursor = reply_buffer;
        ReplyAppend(6, 1, "Faked-stop. Use cont to continue, stepi to stop.\n");
        SendPacket(nullptr, false);
    }
    FormatStopReply("S", "01");
    SendPacket(stop_text + 1, false);
}

bool Gdb_sp_rem::CmdStopStatus(char, int32_t, uint64_t, uint32_t, const uint8_t*) {
    const bool attach = processor->mEmu != nullptr && processor->mEmu->attach;
    if (comm_lost) FormatStopReply("W", "00");
    else if (kill_requested) FormatStopReply("X", "09");
    else if (nonstop && !(processor->halted || attach)) return ReplyAppend(4, 0, nullptr);
    else FormatStopReply("S", "05");
    return ReplyAppend(5, 0, stop_text + 1);
}

bool Gdb_sp_rem::CmdExtended(char, int32_t, uint64_t, uint32_t, const uint8_t*) { return ReplyAppend(4, 0, nullptr); }

bool Gdb_sp_rem::CmdNonStop(char, int32_t, uint64_t, uint32_t count, const uint8_t*) {
    if (count == 1) {
        nonstop = 1;
        if (!processor->rtos_given) processor->rtos_on = false;
    } else {
        nonstop = 0;
        if (count != 0) {
            error_text = GDB_ERR_NONSTOP_DIGIT;
            return false;
        }
    }
    msg_print(stderr, "Na: GDB nonstop mode %sabled%s\n", nonstop ? "en" : "dis", nonstop ? "" : " (using allstop mode)");
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdTerminate(char c, int32_t, uint64_t v, uint32_t, const uint8_t*) {
    if (c == 'D') {
        if (processor->mEmu != nullptr) {
            if (errmsg_t e = processor->mEmu->EmuDisconnect()) {
                error_text = e;
                return false;
            }
            // The core's debug bus went with the probe's hold: nothing is left to close
            // down on it when the session ends.
            processor->selected = false;
        }
        return ReplyAppend(4, 0, nullptr);
    }
    if (c == 'K') {
        if (v != 0 && v != 1 && v != 0xFFFFFFFFull && v != ~std::uint64_t{0})
            msg_print(stderr, "Na: nonstop - GDB killing (vKill) non-existent PID 0x%X (killing anyway)\n",
                      static_cast<unsigned>(v));
        kill_requested = 1;
        if (nonstop) {
            nonstop = 0;
            nonstop_after_kill = 1;
        }
        return ReplyAppend(4, 0, nullptr);
    }
    kill_requested = 1;
    return true;
}

bool Gdb_sp_rem::CmdFileIoReply(char, int32_t a, uint64_t v, uint32_t count, const uint8_t*) {
    // The reply ends a request's nested loop, which then answers GDB. With no request
    // outstanding nothing else would answer: GDB gets an error at once.
    auto* io = static_cast<Gdb_fileio*>(fileio);
    if (io == nullptr || !io->Waiting()) {
        error_text = GDB_ERR_NO_FILEIO;
        LogIf(log_commands, "Lg: File-I/O reply without a request outstanding\n");
        SendPacket("E22", false);
        return true;
    }
    io->StoreReply(a, static_cast<int>(v), count != 0);
    return true;
}

const char* Gdb_sp_rem::FormatStopReply(const char* letter, const char* signal, const char* format, ...) {
    char extra[STOP_TEXT_SIZE] = "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(extra, sizeof extra, format, args);
        va_end(args);
    }
    stop_text[0] = 0;
    const std::uint32_t kind = ActiveRtosKind();
    IRTOS* rtos = RtosObject(kind);
    if (rtos != nullptr && letter[0] != 'X') {
        rtos->LoadDebugConfig();
        std::uint64_t id = 0;
        if (RtosIsReady() && rtos->GetCurrentThread(nullptr, &id) == nullptr) {
            selected_thread = id;
            std::snprintf(stop_text, sizeof stop_text, "$T%sthread:%llX;%s", signal, static_cast<unsigned long long>(id),
                          extra);
            return stop_text;
        }
    }
    selected_thread = 1;
    if (nonstop) {
        std::snprintf(stop_text, sizeof stop_text, "$T%sthread:1;%s", signal, extra);
    } else {
        std::snprintf(stop_text, sizeof stop_text, "$%s%s%s", letter, signal, letter[0] == 'T' ? extra : "");
        if (letter[0] == 'X' && nonstop_after_kill) {
            nonstop = 1;
            nonstop_after_kill = 0;
        }
    }
    return stop_text;
}

bool Gdb_sp_rem::PollStatus(std::uint8_t* stopped) {
    if (give_up_count >= GIVE_UP_POLLS) {
        running = 1;
        kill_requested = 1;
        return true;
    }
    std::uint8_t st = 0;
    char text[256] = "";
    const errmsg_t e = processor->PrcPollState(&st, text, true);
    if (st) give_up_count = 0;
    else if (processor->halt_requested) give_up_count++;
    if (e != last_poll_error) {
        if (e != nullptr) LogIf(log_target, "Nd:16: Target error from status-poll: %s\n", e);
        last_poll_error = e;
    }
    if (stopped != nullptr) *stopped = st;
    if (!st) {
        usleep(e != nullptr ? 100000 : 1000);
        if (processor->run_mode == Processor_execution::RUN_STEPPING) {
            if (++step_count > STEP_POLL_LIMIT && e == nullptr) {
                std::uint8_t h = 0;
                processor->PrcHalt(&h, text, false);
            }
        }
        return true;
    }
    step_count = 0;
    if (!running) return false;
    // The stop is reported now, with or without a poll error: a halt request ends with it.
    const bool halt_was_requested = processor->halt_requested;
    processor->halt_requested = false;
    if (e != nullptr) {
        char state[300];
        std::snprintf(state, sizeof state, "Unknown/broken state: %s", e);
        LogIf(log_target, "Nt: %s: %s\n", state, processor->stop_reason);
    } else {
        LogIf(log_target, "Nt: %s: %s\n", text, processor->stop_reason);
    }
    reply_cursor = reply_buffer;
    if (e != nullptr) {
        FormatStopReply("S", "01");
    } else {
        if (halt_was_requested) processor->stop_kind = 5;
        const char* name = nullptr;
        std::uint32_t address = 0;
        const int id = processor->last_break_id;
        if (processor->stop_kind == 3 && id >= 1 && id <= Processor_breakpoints::BW_ENTRIES) {
            const bw_entry_t& entry = processor->bw_table[id - 1];
            address = entry.address;
            if (entry.kind == BW_WATCH_WRITE) name = "watch";
            else if (entry.kind == BW_WATCH_READ) name = "rwatch";
            else if (entry.kind == BW_WATCH_ACCESS) name = "awatch";
        }
        if (name != nullptr) {
            FormatStopReply("T", "05", "%s:%08X;", name, address);
        } else {
            const int k = processor->stop_kind;
            char sig[4];
            std::snprintf(sig, sizeof sig, "%02X",
                          (k >= 0 && k < static_cast<int>(sizeof STOP_SIGNALS)) ? STOP_SIGNALS[k] : 0);
            FormatStopReply("S", sig);
        }
    }
    mem_cache->InvalidateAll();
    processor->CacheFlush(6);
    reply_cursor = reply_buffer;
    if (nonstop) {
        std::snprintf(reply_buffer, STOP_TEXT_SIZE + 8, "%%Stop:%s", stop_text + 1);
        reply_cursor = reply_buffer + std::strlen(reply_buffer);
        LogIf(log_commands, "Lg: Stop Notification: %.*s\n", static_cast<int>(reply_cursor - reply_buffer),
              reply_buffer);
        SendPacket(nullptr, false);
    } else {
        LogIf(log_commands, "Lg: Stop Reply: %.*s\n", static_cast<int>(std::strlen(stop_text)), stop_text);
        SendPacket(stop_text + 1, false);
    }
    running = 0;
    if (processor->mEmu != nullptr && processor->mEmu->attach) {
        processor->mEmu->attach = false;
        msg_print(stderr, "Nc: target halted - leaving attach mode\n");
        if (entry_point == NO_ADDRESS) entry_point = 0;
    }
    return false;
}

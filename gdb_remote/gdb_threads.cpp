// The thread packets of the GDB server and the qSymbol dialogue. Without a ready RTOS
// the target is one thread with id 1; with one, threads are the RTOS's tasks as its
// awareness object lists and describes them. Ids go out in upper-case hex.
#include <cstdio>
#include <cstring>

#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"

// Answers GDB's thread queries, attaches to the target with a stop reply, and runs the symbol
// dialogue that decides which RTOS is in use. SelectRtos asks GDB for one symbol per reply,
// StoreSymbol files each address, and once the lists are used up rtos_kind is settled. Handlers
// then branch on the RTOS kind, falling back to a single thread with id 1. CmdSetThread and a
// non-stop attach write selected_thread; AttachReply and StackedThread compare it with the RTOS's
// current thread to choose between live and saved registers. A handler that refuses a packet sets
// error_text and returns false.
const char GDB_ERR_UNKNOWN_THREAD[] = "Et:39: Unknown thread ID selected\n";
const char GDB_ERR_THREAD_NOT_CURRENT[] = "Et:40: Thread ID is not current\n";
const char GDB_ERR_QP_LENGTH[] = "Et:94: Bad packet length in qP packet from GDB.\n";
const char GDB_ERR_NOT_DOWNLOADED[] = "Nf: stop status requested before code downloaded";

namespace {

// Gate for the RTOS paths: any other kind, RTOS_NONE included, is handled as a single thread.
// Callers test it before calling a method on what RtosObject returns, so a new RTOS has to be
// added here as well as in CmdThreadInfo's list choice.
bool thread_aware_kind(std::uint32_t kind) {
    return kind == RTOS_FREERTOS || kind == RTOS_THREADX || kind == RTOS_ZEPHYR || kind == RTOS_ULMO;
}

// Takes either letter case. The -1 for a non-hex character lets StoreSymbol reject the whole name.
int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes as hex pairs, least significant first.
void append_le_hex(char* out, std::size_t size, std::uint64_t value, int bytes) {
    // Appends after the text already in out, so out must hold a terminated string on entry.
    std::size_t at = std::strlen(out);
    // Each pair needs two characters plus the terminator, hence at + 2 < size; when the room runs
    // out the remaining bytes are dropped silently. The value 0x08000123 in 4 bytes becomes
    // "23010008".
    for (int i = 0; i < bytes && at + 2 < size; ++i) {
        std::snprintf(out + at, size - at, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        at += 2;
    }
}

// Most significant byte first, the reverse of append_le_hex: 00 00 00 08 gives 8. With n above 8
// the leading bytes would be shifted out.
std::uint64_t be_bytes(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Prints format (one "%s": the RTOS name) once for every list that found a symbol.
void log_rtos_list(const char* format, RtosSymbolList* const* lists, int n) {
    for (int i = 0; i < n; ++i)
        if (rtos_list_found(lists[i])) msg_print(stderr, format, rtos_kind_name(lists[i]->kind));
}

bool Gdb_sp_rem::CmdCurrentThread(char, int32_t, uint64_t, uint32_t, const uint8_t*) {
    const std::uint32_t kind = ActiveRtosKind();
    if (thread_aware_kind(kind) && RtosIsReady()) {
        std::uint64_t id = 0;
        // If the RTOS reports an error or id 0, no QC text is added and the handler still returns
        // success.
        if (RtosObject(kind)->GetCurrentThread(nullptr, &id) == nullptr && id != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "QC%llX", static_cast<unsigned long long>(id));
            ReplyAppend(5, 0, text);
        }
        return ReplyAppend(4, 0, nullptr);
    }
    return ReplyAppend(5, 0, "QC1");
}

bool Gdb_sp_rem::CmdSetThread(char c, int32_t, uint64_t v, uint32_t count, const uint8_t*) {
    // count holds the operation letter ('g', 'c', ...).
    if (thread_aware_kind(ActiveRtosKind())) {
        // Id 0 is accepted but keeps the earlier selection. A nonzero id is refused for 'c' and
        // stored for the other operations without checking that such a thread exists.
        if (v != 0) {
            if (count == 'c') {
                error_text = GDB_ERR_THREAD_NOT_CURRENT;
                return false;
            }
            selected_thread = v;
        }
    } else {
        // With no thread-aware RTOS there is one thread, so whatever id GDB sent, the selection
        // becomes 1.
        selected_thread = 1;
    }
    (void)c;
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdThreadAlive(char, int32_t, uint64_t v, uint32_t, const uint8_t*) {
    const std::uint32_t kind = ActiveRtosKind();
    if (thread_aware_kind(kind) && RtosIsReady()) {
        std::uint32_t tcb = 0;
        int list = 0;
        // The 64-bit id travels as two 32-bit halves, high half first. A thread counts as alive
        // when the lookup succeeds and yields both a control block and a list.
        if (RtosObject(kind)->FindThread(&tcb, &list, static_cast<std::uint32_t>(v >> 32),
                                         static_cast<std::uint32_t>(v)) == nullptr &&
            tcb != 0 && list != 0)
            return ReplyAppend(4, 0, nullptr);
        // The id with 1 in both halves is let through even if the RTOS does not know it; it then
        // passes the plain test below.
        if (v != ((std::uint64_t{1} << 32) | 1)) {
            error_text = GDB_ERR_UNKNOWN_THREAD;
            return false;
        }
    }
    const std::uint32_t high = static_cast<std::uint32_t>(v >> 32), low = static_cast<std::uint32_t>(v);
    // Without an RTOS each half may be 0, 1 or all ones, the values GDB uses for any thread, the
    // single thread and all threads. So -1 passes, while 2 is refused because of its low half.
    const auto plain = [](std::uint32_t x) { return x == 0 || x == 1 || x == 0xFFFFFFFFu; };
    if (!plain(high) || !plain(low)) {
        error_text = GDB_ERR_UNKNOWN_THREAD;
        return false;
    }
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdThreadInfo(char c, int32_t, uint64_t, uint32_t, const uint8_t*) {
    // The first answer carries the whole list, so a continuation request ('s') has nothing left to
    // fetch and gets the end marker "l". A pending kill reports no threads in the same way.
    if (kill_requested || c == 's') {
        ReplyAppend(5, 0, "l");
        return ReplyAppend(4, 0, nullptr);
    }
    const std::uint32_t kind = ReadyRtosKind();
    if (!thread_aware_kind(kind)) {
        ReplyAppend(5, 0, "m1");
        return ReplyAppend(4, 0, nullptr);
    }
    char list[RTOS_THREAD_LIST_SIZE] = "";
    RtosText text{list, sizeof list};
    // Numbers of the lists to ask each RTOS for, in the order the threads are reported. The count
    // n has to match the length of the chosen array: 6 here, 1 for the others.
    static const int freertos_lists[] = {1, 3, 4, 5, 7, 2};
    static const int threadx_lists[] = {3};
    static const int zephyr_lists[] = {2};
    static const int ulmo_lists[] = {3};
    const int* lists = freertos_lists;
    int n = 6;
    if (kind == RTOS_THREADX) lists = threadx_lists, n = 1;
    else if (kind == RTOS_ZEPHYR) lists = zephyr_lists, n = 1;
    else if (kind == RTOS_ULMO) lists = ulmo_lists, n = 1;
    IRTOS* rtos = RtosObject(kind);
    // Nothing has been appended to the reply yet, so a failing list abandons the whole answer
    // instead of sending part of it.
    for (int i = 0; i < n; ++i)
        if (rtos->AppendThreadList(lists[i], &text) != nullptr) return true;
    std::size_t length = text.Length();
    if (length == 0) {
        ReplyAppend(5, 0, "l");
        return ReplyAppend(4, 0, nullptr);
    }
    // A trailing comma left by the list text is cut off: "1,2," goes out as "m1,2".
    if (list[length - 1] == ',') list[--length] = 0;
    ReplyAppend(5, 0, "m");
    return ReplyAppend(5, 0, list);
}

bool Gdb_sp_rem::CmdThreadExtraInfo(char, int32_t, uint64_t v, uint32_t, const uint8_t*) {
    char info[RTOS_EXTRA_INFO_SIZE] = "";
    RtosText text{info, sizeof info};
    const std::uint32_t kind = ReadyRtosKind();
    // Used when the RTOS cannot describe the thread, or when there is no RTOS and GDB asks about
    // thread 1. Without an RTOS, any other id leaves the text empty.
    const char* fallback = !ThreadsAllowed() ? "Runnable" : (processor->halted ? " " : "Running");
    if (thread_aware_kind(kind)) {
        if (RtosObject(kind)->GetThreadExtraInfo(static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v),
                                                 &text) != nullptr)
            text.Set(fallback);
    } else if (static_cast<std::uint32_t>(v) == 1) {
        text.Set(fallback);
    }
    return ReplyAppend(1, text.Length(), info);
}

bool Gdb_sp_rem::CmdThreadNames(char, int32_t, uint64_t, uint32_t count, const uint8_t* data) {
    // The data is exactly 4 bytes of mode followed by 8 bytes of thread id, both most significant
    // byte first.
    if (count != 12 || data == nullptr) {
        error_text = GDB_ERR_QP_LENGTH;
        return false;
    }
    // Only bit 3 of the requested mode survives, so mode is either 8 or 0, and the name section
    // below is sent just for 8.
    const std::uint32_t mode = static_cast<std::uint32_t>(be_bytes(data, 4)) & 8;
    const std::uint64_t id = be_bytes(data + 4, 8);
    char out[512] = "";
    // The reply repeats mode and id least significant byte first: mode 8 becomes "08000000" and id
    // 1 becomes "0100000000000000".
    append_le_hex(out, sizeof out, mode, 4);
    append_le_hex(out, sizeof out, id, 8);
    char name[RTOS_EXTRA_INFO_SIZE] = "solo";
    const std::uint32_t kind = ActiveRtosKind();
    if (thread_aware_kind(kind)) {
        IRTOS* rtos = RtosObject(kind);
        std::uint64_t current = 0;
        RtosText text{name, sizeof name};
        text.Clear();
        if (rtos->GetCurrentThread(nullptr, &current) != nullptr ||
            rtos->GetThreadName(static_cast<std::uint32_t>(current >> 32), static_cast<std::uint32_t>(current),
                                &text) != nullptr)
            text.Set("solo");
    } else if (id != 1) {
        error_text = GDB_ERR_UNKNOWN_THREAD;
        return false;
    }
    if (mode & 8) {
        // The name section is the mode again as a tag, a one-byte length, then the characters as
        // hex pairs.
        append_le_hex(out, sizeof out, mode, 4);
        const std::size_t n = std::strlen(name);
        append_le_hex(out, sizeof out, n, 1);
        for (std::size_t i = 0; i < n; ++i) append_le_hex(out, sizeof out, static_cast<std::uint8_t>(name[i]), 1);
    }
    return ReplyAppend(5, 0, out);
}

bool Gdb_sp_rem::CmdStopped(char, int32_t, uint64_t, uint32_t, const uint8_t*) {
    processor->halt_requested = false;
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdAttach(char, int32_t, uint64_t v, uint32_t, const uint8_t*) {
    // In non-stop mode an attach only selects the thread; the core is not halted and no stop reply
    // is built.
    if (nonstop) {
        selected_thread = v;
        return ReplyAppend(4, 0, nullptr);
    }
    // The core must be halted before AttachReply reads its registers. One that is already halted
    // is left as it is.
    if (!processor->halted) {
        std::uint8_t h = 0;
        char text[256] = "";
        if (errmsg_t e = processor->PrcHalt(&h, text, false)) {
            error_text = e;
            return false;
        }
    }
    // Signal 05 is SIGTRAP, GDB's usual stop reason. The text is then copied from its second
    // character on, leaving out the first.
    FormatStopReply("S", "05");
    char stop[STOP_TEXT_SIZE];
    std::snprintf(stop, sizeof stop, "%s", stop_text + 1);
    return AttachReply(stop);
}

// Gathers pc, sp and xpsr before the first ReplyAppend, so a failed read returns false with no
// partial stop reply and with running unchanged.
bool Gdb_sp_rem::AttachReply(const char* stop) {
    std::uint32_t pc = 0, sp = 0, xpsr = 0;
    errmsg_t value_error = nullptr;
    const std::uint32_t kind = ReadyRtosKind();
    // Fetched before the kind is checked, but used only once thread_aware_kind has accepted it.
    IRTOS* rtos = RtosObject(kind);
    std::uint64_t current = 0;
    if (thread_aware_kind(kind) && rtos->GetCurrentThread(nullptr, &current) == nullptr) {
        // The selected thread is the one on the core, so its registers are live ones. Only the low
        // half of the selection is compared.
        if ((selected_thread & 0xFFFFFFFFu) == current) {
            reg_frame_t frame{};
            if (errmsg_t e = processor->PrcRegGetFrame(&frame)) {
                error_text = e;
                return false;
            }
            pc = frame.pc, sp = frame.sp, xpsr = frame.xpsr;
        } else {
            std::uint32_t tcb = 0;
            int list = 0;
            std::uint32_t regs[4] = {};
            errmsg_t e = rtos->FindThread(&tcb, &list, static_cast<std::uint32_t>(selected_thread >> 32),
                                          static_cast<std::uint32_t>(selected_thread));
            // Registers 13 to 16 land in regs[0] to regs[3] as sp, lr, pc and xpsr; lr in regs[1]
            // is not reported. A lookup that succeeds without a control block counts as having no
            // context.
            if (e == nullptr) e = tcb == 0 ? RTOS_ERR_NO_CONTEXT : rtos->AccessThreadRegs(tcb, 0, 13, 16, regs);
            if (e != nullptr) {
                error_text = e;
                return false;
            }
            sp = regs[0], pc = regs[2], xpsr = regs[3];
        }
    } else if (!ThreadsAllowed()) {
        // Serves here as a flag: the stop text still goes out, just without register values.
        value_error = GDB_ERR_NOT_DOWNLOADED;
    } else {
        reg_frame_t frame{};
        if (errmsg_t e = processor->PrcRegGetFrame(&frame)) {
            error_text = e;
            return false;
        }
        pc = frame.pc, sp = frame.sp, xpsr = frame.xpsr;
    }
    ReplyAppend(5, 0, stop);
    if (value_error == nullptr) {
        // Register numbers are in hex: 0f is 15 (pc), 0d is 13 (sp) and 19 is 25, the regnum the
        // target description gives xpsr. A pc of 0x08000100 is sent as "0f:00010008;". The full
        // text is 36 characters, well within the buffer.
        char fields[96] = "0f:";
        append_le_hex(fields, sizeof fields, pc, 4);
        std::strcat(fields, ";0d:");
        append_le_hex(fields, sizeof fields, sp, 4);
        std::strcat(fields, ";19:");
        append_le_hex(fields, sizeof fields, xpsr, 4);
        std::strcat(fields, ";");
        ReplyAppend(5, 0, fields);
    }
    running = 0;
    return true;
}

void Gdb_sp_rem::StoreSymbol(std::uint32_t address, const std::uint8_t* hex_name, std::uint32_t length) {
    // Two hex digits make one character, so an odd length is malformed, and 255 characters is the
    // most that fits with the terminator.
    if (hex_name == nullptr || length == 0 || (length & 1) != 0 || length / 2 > 255) return;
    char name[256];
    for (std::uint32_t i = 0; i < length / 2; ++i) {
        const int hi = hex_digit(hex_name[2 * i]), lo = hex_digit(hex_name[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        name[i] = static_cast<char>(hi * 16 + lo);
    }
    name[length / 2] = 0;
    for (int l = 0; l < symbol_list_count; ++l) {
        RtosSymbolList* list = symbol_lists[l];
        // The search goes on after a match, because several lists may hold the same name and each
        // needs the address. Entry 0 is passed over, as in the log loop of SelectRtos.
        for (int i = 1; i < list->count; ++i)
            if (list->entries[i].name != nullptr && std::strcmp(list->entries[i].name, name) == 0)
                list->entries[i].address = address;
    }
}

bool Gdb_sp_rem::SelectRtos() {
    // Once the dialogue has finished, later qSymbol packets are acknowledged without asking or
    // selecting again.
    if (symbols_done) return ReplyAppend(4, 0, nullptr);
    for (int l = 0; l < symbol_list_count; ++l) {
        RtosSymbolList* list = symbol_lists[l];
        if (list->next >= list->count) continue;
        // next moves on as the name is sent, so a symbol GDB cannot resolve is not asked for
        // twice. Returning here leaves the rest of the lists to later packets.
        const char* name = list->entries[list->next++].name;
        ReplyAppend(5, 0, "qSymbol:");
        return ReplyAppend(1, std::strlen(name), name);
    }
    // Reached when every list has been asked through.
    symbols_done = 1;
    rtos_kind = RTOS_NONE;
    bool any = false;
    for (int l = 0; l < symbol_list_count; ++l) {
        const RtosSymbolList* list = symbol_lists[l];
        if (!rtos_list_found(list)) continue;
        any = true;
        for (int i = 1; i < list->count; ++i) {
            const rtos_symbol_t& e = list->entries[i];
            // The heading is printed once per list, ahead of its first logged entry.
            if (i == 1)
                LogIf(log_commands, rtos_list_complete(list) ? "Lg: %s symbol(s) found:\n" : "Lg: %s symbols(s) not found:\n",
                      rtos_kind_name(list->kind));
            const std::size_t n = std::strlen(e.name);
            // Longer names get fewer tabs to keep the last column roughly aligned: 12 characters
            // get two tabs, 21 get one.
            const char* tabs = n <= 10 ? "\t\t\t" : n <= 20 ? "\t\t" : "\t";
            // Address 0 stands for a symbol that was not found.
            if (e.address != 0)
                LogIf(log_commands, "Lg: - \"%s\"%s0x%08X\n", e.name, tabs, e.address);
            else
                LogIf(log_commands, "Lg: - \"%s\"%s%s\n", e.name, tabs, e.required ? "required" : "not required");
        }
    }
    rtos_kind = rtos_select_kind(symbol_lists, symbol_list_count);
    if (any) {
        if (rtos_kind != RTOS_NONE && processor->rtos_on) {
            log_rtos_list("Wc: %s stack backtrace is enabled\n", symbol_lists, symbol_list_count);
        } else if (rtos_kind != RTOS_NONE) {
            if (processor->rtos_given)
                log_rtos_list("Wc: %s stack backtrace is disabled\n", symbol_lists, symbol_list_count);
            else if (nonstop)
                log_rtos_list("Wc: %s stack backtrace is disabled in Non-stop mode (use All-stop)\n", symbol_lists,
                              symbol_list_count);
            // The detected RTOS is dropped whenever rtos_on is off, even if neither message above
            // was printed.
            rtos_kind = RTOS_NONE;
        } else {
            log_rtos_list("Wc: %s stack backtrace is disabled\n", symbol_lists, symbol_list_count);
        }
    }
    return ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdSymbol(char, int32_t a, uint64_t, uint32_t count, const uint8_t* data) {
    // Address 0, address -1 or an empty name means there is no symbol to store; the dialogue still
    // moves on to the next name.
    if (a != -1 && a != 0 && count != 0) StoreSymbol(static_cast<std::uint32_t>(a), data, count);
    return SelectRtos();
}

// True only when the selected thread is a known task other than the one on the core, so its
// registers must come from its saved context. On false, rtos and tcb are left untouched.
bool Gdb_sp_rem::StackedThread(IRTOS** rtos, std::uint32_t* tcb) {
    const std::uint32_t kind = ReadyRtosKind();
    if (!thread_aware_kind(kind)) return false;
    const std::uint64_t sel = selected_thread;
    // 0 means any thread and -1 all threads in GDB's protocol, so neither names a task to look up.
    if (sel == 0 || (sel & 0xFFFFFFFFu) == 0xFFFFFFFFu) return false;
    IRTOS* r = RtosObject(kind);
    std::uint64_t current = 0;
    if (r->GetCurrentThread(nullptr, &current) != nullptr || current == (sel & 0xFFFFFFFFu)) return false;
    std::uint32_t block = 0;
    int list = 0;
    if (r->FindThread(&block, &list, static_cast<std::uint32_t>(sel >> 32), static_cast<std::uint32_t>(sel)) !=
            nullptr ||
        block == 0)
        return false;
    *rtos = r;
    *tcb = block;
    return true;
}

// False has two meanings, told apart by no_context: it stays false when no saved task applies, and
// turns true when the task exists but a register from 0 to 16 was not stacked. For an unstacked
// register above 16 it also stays false.
bool Gdb_sp_rem::SavedThreadRegister(int reg, IRTOS** rtos, std::uint32_t* tcb, bool* no_context) {
    *no_context = false;
    IRTOS* r = nullptr;
    std::uint32_t block = 0;
    if (!StackedThread(&r, &block)) return false;
    if (!r->IsRegStacked(block, reg)) {
        *no_context = reg >= 0 && reg <= 16;
        return false;
    }
    *rtos = r;
    *tcb = block;
    return true;
}

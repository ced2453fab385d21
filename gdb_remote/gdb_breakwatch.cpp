// The Z and z handler: GDB's break- and watchpoints on the chip's break/watch table, and,
// for types GDB never sends, the monitor's vector catches and DWT cycle counter. The
// monitor forms answer with text (hex-encoded, printed by GDB) and report their own
// failures in it; the GDB forms fail the packet with the table's text.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gdb_remote/gdb_sp_rem.h"
#include "proc_cm3/cm_regs.h"
#include "processor/chip_supp.h"

const char GDB_ERR_NO_EVENT_LIST[] = "Eg(11). Vector catch packet without an event list (use the monitor command).";
const char GDB_ERR_BW_FIELDS[] = "Eg(21). Break/watch packet without its address and kind or length.";
const char GDB_ERR_BW_KIND[] = "Eg(22). Breakpoint kind must be 2, 3 or 4.";
const char GDB_ERR_BW_ADDRESS[] = "Eg(23). No break- or watchpoint can be set at this address.";
const char GDB_ERR_BW_LENGTH[] =
    "Eg(24). Watch length must be a power of two, with the address aligned to it and below 4 GB.";

namespace {

constexpr std::uint32_t TYPE_CATCH_LIST = 10;
constexpr std::uint32_t TYPE_CATCH = 11;
constexpr std::uint32_t TYPE_COUNTER_WATCH_FIRST = 12;
constexpr std::uint32_t TYPE_COUNTER_WATCH_LAST = 20;
constexpr std::uint32_t TYPE_COUNTER = 21;
constexpr std::size_t TEXT_SIZE = 2048;

// Text built for a monitor-form reply.
struct Text {
    char buf[TEXT_SIZE] = "";
    std::size_t used = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (used + 1 >= sizeof buf) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf + used, sizeof buf - used, format, args);
        va_end(args);
        if (n > 0) used = std::min(sizeof buf - 1, used + static_cast<std::size_t>(n));
    }
};

bool same_name(const char* token, std::size_t length, const char* name) {
    if (std::strlen(name) != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::toupper(static_cast<unsigned char>(token[i])) != std::toupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

}  // namespace

bool Gdb_sp_rem::CmdBreakWatch(char c, int32_t a, uint64_t v, uint32_t type, const uint8_t* data) {
    const std::uint32_t address = static_cast<std::uint32_t>(a);
    const bool set = c == 'Z';
    auto fail = [this](errmsg_t e) {
        error_text = e;
        return false;
    };
    auto text_reply = [this](const Text& t) { return ReplyAppend(1, t.used, t.buf); };

    if (type <= 4) {
        // Every field is needed; the table takes address -1 as "any address", which no
        // packet may stand for.
        if (args_missing) return fail(GDB_ERR_BW_FIELDS);
        if (address == 0xFFFFFFFFu) return fail(set ? GDB_ERR_BW_ADDRESS : Processor_breakpoints::ERR_NO_MATCH);
    }
    if (type <= 1) {
        if (!set) {
            if (errmsg_t e = processor->PrcBWClearMatching(address, BW_SOFT_BREAK)) return fail(e);
            return ReplyAppend(4, 0, nullptr);
        }
        // GDB's kind: 2 a 16-bit Thumb instruction, 3 a 32-bit one (its first halfword
        // takes the 16-bit BKPT just as well), 4 an ARM instruction (no software break).
        // Instructions lie on halfwords: an odd address is no place for a break.
        if (v < 2 || v > 4) return fail(GDB_ERR_BW_KIND);
        if (address & 1) return fail(GDB_ERR_BW_ADDRESS);
        const std::uint32_t thumb = (v == 2 || v == 3) ? 1 : 0;
        if (errmsg_t e = CheckPseudoAddress(address, thumb)) return fail(e);
        int id = 0;
        if (errmsg_t e = processor->PrcBWSetBreak(address, &id, thumb, type == 0, nullptr)) return fail(e);
        return ReplyAppend(4, 0, nullptr);
    }
    if (type <= 4) {
        errmsg_t e = nullptr;
        if (set) {
            // One comparator watches a power-of-two run of bytes aligned to its length;
            // anything else would watch less (or other bytes) than GDB asked for.
            const std::uint64_t length = v;
            if (length == 0 || length > 0x80000000ull || (length & (length - 1)) != 0 ||
                (address & (length - 1)) != 0 || address + length > 0x100000000ull)
                return fail(GDB_ERR_BW_LENGTH);
            int id = 0;
            e = processor->PrcBWSetWatch(address, &id, static_cast<std::uint32_t>(length - 1),
                                         static_cast<int>(type) + 1, nullptr);
        } else {
            e = processor->PrcBWClearMatching(address, BW_WATCH_ACCESS);
        }
        if (e != nullptr) return fail(e);
        return ReplyAppend(4, 0, nullptr);
    }

    Text t;
    if (type == TYPE_CATCH_LIST) {
        const vcatch_row_t* rows = nullptr;
        const int n = processor->PrcVCatchTable(-1, &rows);
        t.add("There are %u events for catching\n", static_cast<unsigned>(n > 0 ? n : 0));
        t.add("Name\tStops\tDefault\tCurrent\tDescription\n");
        for (int i = 0; i < n && rows != nullptr; ++i)
            t.add("%s\t%s\t%s\t%s\t%s\n", rows[i].name, rows[i].stops ? "Yes" : "no", rows[i].default_on ? "Ena" : "Dis",
                  (processor->vcatch_mask & (1u << i)) ? "Ena" : "Dis", rows[i].description);
        return text_reply(t);
    }
    if (type <= TYPE_CATCH) {
        // GDB's own Z5..Z9 carry no list: nothing is changed.
        if (data == nullptr) return fail(GDB_ERR_NO_EVENT_LIST);
        const vcatch_row_t* rows = nullptr;
        const int n = processor->PrcVCatchTable(-1, &rows);
        std::uint32_t mask = 0;
        const char* p = reinterpret_cast<const char*>(data);
        while (*p != 0) {
            while (*p == ',' || *p == ' ' || *p == '\t') ++p;
            const char* start = p;
            while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t') ++p;
            const std::size_t length = static_cast<std::size_t>(p - start);
            if (length == 0) continue;
            if (same_name(start, length, "all")) {
                mask |= (n >= 32 ? ~0u : (1u << n) - 1);
                continue;
            }
            int found = -1;
            for (int i = 0; i < n && rows != nullptr && found < 0; ++i)
                if (same_name(start, length, rows[i].name)) found = i;
            if (found < 0) {
                t.add("Error: Unknown event name: %.*s\n", static_cast<int>(length > 64 ? 64 : length), start);
                return text_reply(t);
            }
            mask |= 1u << found;
        }
        if (errmsg_t e = processor->PrcVCatchSet(set, mask)) {
            t.add("Error: Unable to set/clear events: %s\n", e);
            return text_reply(t);
        }
        return ReplyAppend(4, 0, nullptr);
    }

    auto read_counter = [this](std::uint32_t* value) {
        return processor->PrcRegRead(5, Cm_regs::DWT_CYCCNT, 0, value, false, nullptr, false);
    };
    if (type >= TYPE_COUNTER_WATCH_FIRST && type <= TYPE_COUNTER_WATCH_LAST) {
        if (!set) {
            if (errmsg_t e = processor->PrcBWClearMatching(0xFFFFFFFFu, BW_WATCH_CYCLES)) {
                t.add("Error: Unable to %s cycle counter watchpoint: %s\n", "clear", e);
                return text_reply(t);
            }
            return ReplyAppend(4, 0, nullptr);
        }
        int id = 0;
        if (errmsg_t e = processor->PrcBWSetWatch(address, &id, 0, BW_WATCH_CYCLES, nullptr)) {
            t.add("Error: Unable to %s cycle counter watchpoint: %s\n", "set", e);
            return text_reply(t);
        }
        std::uint32_t now = 0;
        if (read_counter(&now) != nullptr) now = 0;
        t.add("Set cycle counter watchpoint for %u cycles from now.\n", address - now);
        return text_reply(t);
    }
    if (type == TYPE_COUNTER) {
        std::uint32_t was = 0;
        errmsg_t e = read_counter(&was);
        if (e == nullptr && set) {
            e = processor->PrcRegWrite(5, Cm_regs::DWT_CYCCNT, 0, &address, true, nullptr);
            std::uint32_t now = 0;
            if (e == nullptr) e = read_counter(&now);
        }
        if (e != nullptr) t.add("Error: Unable to access counter: %s\n", e);
        else if (set) t.add("Counter was 0x%08X, now 0x%08X\n", was, address);
        else t.add("Counter is 0x%08X (%u)\n", was, was);
        return text_reply(t);
    }
    return ReplyAppend(4, 0, nullptr);
}

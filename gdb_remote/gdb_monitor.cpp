// GDB's "monitor" command (qRcmd): the server's own commands, then the cycle counter and
// vector catches through the break/watch handler, then the processor's commands (which
// pass what they do not know on to the probe). Replies are console text for GDB; with
// --mi they go to standard error and GDB gets "OK". A reply too large for one packet goes
// out as "O" console packets, so nothing is lost.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_monitor.h"
#include "gdb_remote/mem_read_cache.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/rtos.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"
#include "processor/periph_view.h"

// Takes the text of a monitor command and offers it in turn to MonitorCommand, to the counter and
// catch forms, and to the processor, stopping at the first that knows it. A true return from
// MonitorCommand means the text was recognised, not that it succeeded; failure is signalled
// through error_text, which MonitorDispatch clears first and checks afterwards. Most wrong
// arguments are answered with explanatory text and count as handled. Output passes through
// MonitorReply, which chooses between the reply buffer, a run of console packets and standard
// error. Register commands go to a thread's saved context when the selected thread is not the
// running one.
const char GDB_ERR_UNKNOWN_Q[] = "Ep:02: Unknown q request";
const char GDB_ERR_MONITOR_FORM[] = "Et: Invalidly formed command";

namespace {

constexpr std::size_t MONITOR_LINE_MAX = 0x2000;  // a whole qRcmd packet's worth of text
constexpr std::size_t REPORT_SIZE = 131072;
constexpr std::size_t DUMP_SIZE = 65536;

// The position of a word is the number stored in close_action, so the order is fixed: "cont"
// stores 2.
const char* const CLOSE_ACTIONS[4] = {"nochange", "stop", "cont", "run_cont"};

// The core registers (register-view numbering) that a thread's saved context can hold: the
// RTOS layer numbers its registers the same way, and has no others.
bool thread_register(int index) {
    // Indexes 19, 21 to 35 and 40 to 49 fall outside, so they are taken from the core even while
    // another thread is selected.
    return (index >= 0 && index <= 18) || index == 20 || (index >= 36 && index <= 39) || (index >= 50 && index <= 82);
}

// Tests a prefix, so longer words match too: "disabled" passes a test for "dis". A text shorter
// than n ends at its NUL and does not match.
bool starts(const char* text, const char* word, std::size_t n, bool any_case) {
    return any_case ? strncasecmp(text, word, n) == 0 : std::strncmp(text, word, n) == 0;
}

const char* skip_blanks_commas(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    return p;
}

// The text equals word (ignoring case), trailing blanks allowed.
bool is_word(const char* text, const char* word) {
    // Trailing blanks are the one thing allowed after the word: "quiet  " matches, "quietly" does
    // not.
    const std::size_t n = std::strlen(word);
    if (strncasecmp(text, word, n) != 0) return false;
    for (const char* p = text + n; *p; ++p)
        if (*p != ' ' && *p != '\t') return false;
    return true;
}

// The argument (after blanks and commas) with trailing blanks removed, into out.
std::string argument(const char* text, std::size_t skip) {
    // The caller must have matched at least skip characters, or the pointer would start past the
    // end of the text. "stdout , buffered" with a skip of 6 gives "buffered".
    const char* p = skip_blanks_commas(text + skip);
    std::string s(p);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// Unlike argument, this keeps commas. A string of nothing but blanks comes back empty.
std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Short results are formatted once, on the stack; a longer one is measured by this first pass
    // and formatted again into a string of the right size.
    char small[512];
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass needs a copy of its own, ended on each
    // way out.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string s;
    if (n < 0) {
        va_end(copy);
        return s;
    }
    // The count leaves out the closing NUL, so a result of exactly 512 characters was cut and
    // takes the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) {
        s.assign(small, static_cast<std::size_t>(n));
    } else {
        // One extra character gives vsnprintf room for its NUL, and is then dropped from the
        // string.
        s.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(&s[0], s.size(), fmt, copy);
        s.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    return s;
}

// A number read with strtoul base 0 that must fill the text up to end (or blanks); false
// when there is no digit, characters follow, or the value does not fit 32 bits.
bool parse_u32(const char* p, const char** end, std::uint32_t* out) {
    // Demanding a digit first keeps out the leading blanks and signs that strtoull would take,
    // such as "-1" turning into a huge value. Base 0 reads "0x10" as 16 and "010" as 8. On failure
    // neither output is touched.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* stop = nullptr;
    const unsigned long long v = std::strtoull(p, &stop, 0);
    if (stop == p || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(v);
    *end = stop;
    return true;
}

bool only_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return *p == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex pairs back into text; false when the run is not all hex pairs.
bool unhex(const char* from, const char* to, std::string* out) {
    // An empty run is valid and gives empty text. When a bad digit stops the loop, out holds the
    // part decoded so far, so callers must ignore or clear it.
    if ((to - from) % 2 != 0) return false;
    out->clear();
    for (const char* p = from; p < to; p += 2) {
        const int h = hex_digit(p[0]), l = hex_digit(p[1]);
        if (h < 0 || l < 0) return false;
        // "4F" gives 4 * 16 + 15 = 79, the letter O.
        out->push_back(static_cast<char>(h * 16 + l));
    }
    return true;
}

// The bytes a peripheral's registers span: the end of its last group or register.
std::uint32_t periph_span(const periph_t* p) {
    std::uint32_t end = 0;
    for (const reg_group_t* g = p->groups; g != nullptr; g = g->next) {
        // A group with a size is trusted to cover its registers. One with size 0 is measured: at
        // offset 0x10, a register at 8 with no size counts as 4 bytes and ends at 0x1C.
        std::uint32_t e = g->offset + g->size;
        if (g->size == 0)
            for (const reg_def_t* r = g->registers; r != nullptr; r = r->next)
                e = std::max(e, g->offset + r->offset + (r->size != 0 ? r->size : 4u));
        end = std::max(end, e);
    }
    return end;
}

// The register view's peripherals in the order they were added.
std::vector<periph_t*> periph_list(Chip_supp* chip) {
    std::vector<periph_t*> list;
    for (periph_t* p = chip->periphs; p != nullptr; p = p->next) list.push_back(p);
    // The chain has the newest entry at its head, hence the reversal. The pointers still belong to
    // the chip.
    std::reverse(list.begin(), list.end());
    return list;
}

}  // namespace

// The processor's command handler calls this with the server as context. It returns 0 when there
// is no server and 1 once the text has been passed on.
int monitor_output(void* server, const char* text, int length) {
    if (server == nullptr) return 0;
    // A negative length becomes 0; cast directly it would turn into an enormous size.
    static_cast<Gdb_sp_rem*>(server)->MonitorReply(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    return 1;
}

void Gdb_sp_rem::MonitorReply(const char* text, std::size_t length) {
    if (text == nullptr) length = 0;
    // The text bypasses the packet entirely, and the flush makes it visible before GDB receives
    // its answer.
    if (mi_mode) {
        if (length > 0) std::fwrite(text, 1, length, stderr);
        std::fflush(stderr);
        ReplyAppend(4, 0, nullptr);
        return;
    }
    const std::size_t room = static_cast<std::size_t>(ReplyEnd() - reply_cursor);
    // Text travels as two hex digits per byte, so 100 bytes need 202 free characters, counting the
    // two held in reserve.
    if (2 * length + 2 <= room || sender == nullptr) {
        // In-process callers have no sender: the reply stays in the buffer, cut at its end.
        ReplyAppend(1, length, text);
        return;
    }
    // Too large for one packet: console packets, each within the buffer, then "OK".
    // What the reply holds already is console text too and goes first.
    const bool ack = reply_buffer[0] == '+';
    // An acknowledgement already in the buffer has to go out with the first console packet,
    // because the buffer is rebuilt from its start for each one.
    const char* payload = reply_buffer + (ack ? 1 : 0);
    if (payload < reply_cursor && *payload == '$') ++payload;
    std::string all;
    // Earlier output was stored as hex, so it is decoded and joined with the new text before
    // slicing. If it does not decode it is dropped.
    if (payload < reply_cursor && !unhex(payload, reply_cursor, &all)) all.clear();
    all.append(text, length);
    // Half the buffer less 16 characters: each byte doubles as hex, and the margin leaves room for
    // the packet's framing.
    constexpr std::size_t CHUNK = (REPLY_SIZE - 16) / 2;
    bool first = true;
    // A lost connection ends the run early instead of sending the remaining slices into nothing.
    for (std::size_t off = 0; off < all.size() && !comm_lost; off += CHUNK) {
        reply_cursor = reply_buffer;
        if (first && ack) *reply_cursor++ = '+';
        *reply_cursor++ = '$';
        *reply_cursor = 0;
        // Opens the console packet with no text of its own; the next call adds this round's slice
        // as hex. The last slice may be shorter than the others.
        ReplyAppend(6, 1, "");
        ReplyAppend(1, std::min(CHUNK, all.size() - off), all.data() + off);
        SendPacket(nullptr, false);
        first = false;
    }
    // A fresh packet is begun for the closing answer, without a '+' since that went out with the
    // first slice. It is left in the buffer, not sent here.
    reply_cursor = reply_buffer;
    *reply_cursor++ = '$';
    *reply_cursor = 0;
    ReplyAppend(4, 0, nullptr);
}

bool Gdb_sp_rem::CmdMonitor(char c, int32_t, uint64_t, uint32_t count, const uint8_t* data) {
    if (c != 'C') {
        error_text = GDB_ERR_UNKNOWN_Q;
        return false;
    }
    // A null pointer is passed on with a length of 0, which makes an empty command line.
    const bool ok = MonitorDispatch(reinterpret_cast<const char*>(data), data != nullptr ? count : 0);
    if (mi_mode) msg_print(stderr, "Ni: monitor command completed.\n");
    return ok;
}

bool Gdb_sp_rem::MonitorDispatch(const char* text, std::size_t length) {
    char line[MONITOR_LINE_MAX + 1];
    // The incoming text has a length and no promised NUL, so it is copied into a terminated line
    // for the string functions. Anything beyond 0x2000 bytes is cut off.
    const std::size_t n = text != nullptr ? std::min(length, MONITOR_LINE_MAX) : 0;
    if (n > 0) std::memcpy(line, text, n);
    line[n] = 0;
    // A NUL inside the text ends it.
    const std::size_t len = std::strlen(line);

    // Text left from an earlier request would otherwise make the next handled command look failed.
    error_text = nullptr;
    // Recognised commands end here. The result is false when the command set error_text, as
    // "error" and a failed reset do.
    if (MonitorCommand(line)) return error_text == nullptr;
    // Without a processor nothing further can claim the text, and nothing is added to the reply.
    if (processor == nullptr) return true;

    if (std::strncmp(line, "counter", 7) == 0) {
        if (processor->caps_c_flag != 1) {
            MonitorText("Et:32: Watch counter is not available on this processor.\n");
            return true;
        }
        const char* p = skip_blanks_commas(line + 7);
        std::uint32_t value = 0;
        // Without an argument the pair 'z' and 21 asks for the current count. "set" turns it into
        // 'Z' and 21, "clear" into 'z' and 20, and "watch" into 'Z' and 20.
        char c = 'z';
        std::uint32_t type = 21;
        bool good = true;
        const char* end = p;
        // Blanks and '=' are interchangeable here, so "set=256", "set 0x100" and "set = 256" all
        // yield 256. A missing number or trailing text is refused.
        auto number_after = [&](const char* q) {
            while (*q == ' ' || *q == '\t' || *q == '=') ++q;
            return parse_u32(q, &end, &value) && only_blanks(end);
        };
        if (*p == 0) {
            type = 21;
        } else if (std::strncmp(p, "set", 3) == 0) {
            type = 21;
            c = 'Z';
            good = number_after(p + 3);
        } else if (std::strncmp(p, "clear", 5) == 0) {
            type = 20;
            good = only_blanks(p + 5);
        } else if (std::strncmp(p, "watch", 5) == 0) {
            type = 20;
            c = 'Z';
            good = number_after(p + 5);
        } else {
            good = false;
        }
        if (!good) {
            MonitorText("Et:63: Unknown counter argument. Expecting watch=VALUE, clear, set=VALUE, or no argument to "
                        "displat current.\n");
            return true;
        }
        return BreakWatchMonitor(c, value, type, nullptr);
    }
    if (std::strncmp(line, "catch", 5) == 0) {
        const char* p = skip_blanks_commas(line + 5);
        // A bare "catch" asks for the current settings with type 10; changes below use type 11 and
        // pass a list.
        if (*p == 0) return BreakWatchMonitor('z', 0, 10, nullptr);
        char c = 0;
        if (std::strncmp(p, "set", 3) == 0) {
            c = 'Z';
            p += 3;
        } else if (std::strncmp(p, "clear", 5) == 0) {
            c = 'z';
            p += 5;
        }
        const char* list = p;
        // The list pointer moves just when a separator follows the keyword. "set=all" gives "all",
        // while "setall" leaves it equal to p and "set=" leaves it at the end of the line; both
        // are refused.
        if (c != 0 && (*p == ' ' || *p == '\t' || *p == '=')) {
            while (*list == ' ' || *list == '\t' || *list == '=') ++list;
            list = skip_blanks_commas(list);
        }
        if (c == 0 || list == p || only_blanks(list)) {
            MonitorText("Et:65: Invalid catch argument. Expecting set=list, clear=list, or no argument to display "
                        "current. List is comma separated list of events or 'all'\n");
            return true;
        }
        // The list points into the local line buffer, so it is valid just for the duration of this
        // call.
        return BreakWatchMonitor(c, 0, 11, list);
    }

    std::uint8_t result = 0;
    // A nonzero return means the processor took the command, and result then holds its verdict.
    // Text nobody knows still returns true, with nothing added to the reply here.
    if (processor->PrcMonitorCommand(line, static_cast<int>(len), monitor_output, this, &result) != 0)
        return result != 0;
    return true;
}

void Gdb_sp_rem::MonitorText(const char* text) { MonitorReply(text, text != nullptr ? std::strlen(text) : 0); }

bool Gdb_sp_rem::BreakWatchMonitor(char c, std::uint32_t value, std::uint32_t type, const char* list) {
    // The handler appends to whatever the reply already holds, so its own part is found again from
    // this offset.
    const std::size_t before = static_cast<std::size_t>(reply_cursor - reply_buffer);
    const bool ok = CmdBreakWatch(c, static_cast<std::int32_t>(value), 0, type, reinterpret_cast<const std::uint8_t*>(list));
    if (!ok || !mi_mode) return ok;
    // The handler answers hex text: with --mi it goes to standard error like every reply.
    std::string text;
    char* start = reply_buffer + before;
    // A plain "OK" has no text to print and stays as the answer. Output that is not hex is left in
    // place as well.
    if (reply_cursor - start == 2 && std::memcmp(start, "OK", 2) == 0) return true;
    if (!unhex(start, reply_cursor, &text)) return true;
    // The handler's text is taken back out of the reply first; MonitorReply then prints it and
    // appends its own answer in the same place.
    reply_cursor = start;
    *reply_cursor = 0;
    MonitorReply(text.data(), text.size());
    return true;
}

// Commands are tested from top to bottom and the first match wins, many of them by prefix. False
// means unknown, or that the command needs a processor and none is present, and the dispatcher
// then carries on.
bool Gdb_sp_rem::MonitorCommand(const char* text) {
    auto say = [this](const std::string& s) { MonitorReply(s.data(), s.size()); };
    Chip_supp* const chip = processor;

    // 1. help
    if (starts(text, "help", 4, true)) {
        const std::string name = argument(text, 4);
        MonitorText(monitor_help(name.c_str(), chip != nullptr ? chip->caps_c_flag : 0));
        return true;
    }
    // 2. console
    if (starts(text, "console", 7, true)) {
        const std::string a = argument(text, 7);
        if (a.empty()) {
            say(format("Console %s.\n", console ? "enabled" : "disabled"));
        } else if (starts(a.c_str(), "dis", 3, true)) {
            console = 0;
            MonitorText("Console disabled.\n");
        } else if (starts(a.c_str(), "ena", 3, true)) {
            console = 1;
            MonitorText("Console enabled.\n");
        } else {
            MonitorText("Et:81: Invalid console argument. Expected 'ena' or 'dis'.\n");
        }
        return true;
    }
    // 3. capabilities
    if (is_word(text, "capabilities")) {
        if (chip == nullptr) return false;
        // An upper-case letter means the feature is present, a lower-case one that it is missing;
        // the last two letters are fixed. With everything present, 6 code and 4 watch units and a
        // count of 1, the text is "FMKv00.1/APFe/MB06W04C1S/rt/Lf".
        say(format("FMKv00.1/%c%c%ce/%c%c%02d%c%02d%c%u%c/rt/L%c\n", chip->chipname[0] != 0 ? 'A' : 'a',
                   chip->part_info_read ? 'P' : 'p', chip->has_flash ? 'F' : 'f', chip->running_mem ? 'M' : 'm',
                   chip->running_brk ? 'B' : 'b', chip->num_code_caps, chip->running_watch ? 'W' : 'w',
                   chip->num_watch_caps, chip->caps_c_flag ? 'C' : 'c', static_cast<unsigned>(chip->caps_count), 'S',
                   'f'));
        return true;
    }
    // 4. breakmodel: software breaks are built into every supported processor.
    if (starts(text, "break", 5, false)) {
        // The rest of the word is skipped first, so "breakmodel" and "breakpoints" are both taken,
        // and what follows counts as the argument.
        const char* p = text + 5;
        while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
        if (!argument(p, 0).empty())
            MonitorText("Nt: Command ignored: software breaks are builtin.\n");
        else
            MonitorText("Software breakpoints built-in and always supported.\n");
        return true;
    }
    // 5. stdout
    if (starts(text, "stdout", 6, false)) {
        const std::string a = argument(text, 6);
        Semihosting_handler* backend = fileio != nullptr ? static_cast<Gdb_fileio*>(fileio) : nullptr;
        if (backend == nullptr) {
            MonitorText("No semihosting I/O configured");
        } else if (a.empty()) {
            MonitorText(backend->direct_console ? "Stdout is currently unbuffered\n" : "Stdout is currently buffered\n");
        } else if (a == "buffered") {
            backend->direct_console = false;
            ReplyAppend(4, 0, nullptr);
        } else if (a == "unbuffered") {
            backend->direct_console = true;
            ReplyAppend(4, 0, nullptr);
        } else {
            MonitorText("Et:68: Error: invalid argument for stdout. Must be one of buffered or unbuffered.\n");
        }
        return true;
    }
    // 6. flash_load_option: options 0 mass erase for a load at 0, 1 elsewhere, 2 vector check.
    if (starts(text, "flash_load_option", 17, false)) {
        if (chip == nullptr) return false;
        const std::string a = argument(text, 17);
        if (a.empty()) {
            say(format("%s%s%s", chip->options[0] ? "Mass erase load at 0, " : "No Mass erase load at 0, ",
                       chip->options[1] ? "Mass erase load at not 0, " : "No Mass erase load at not 0, ",
                       chip->options[2] ? "Vector check load not at 0.\n" : "No Vector check load not at 0.\n"));
            return true;
        }
        static const struct {
            const char* word;
            int option;
            int value;
        } CHOICES[] = {{"mass_at_0", 0, 1},  {"no_mass_at_0", 0, 0},  {"mass_not_0", 1, 1},
                       {"no_mass_not_0", 1, 0}, {"check_0", 2, 1}, {"no_check_0", 2, 0}};
        // The argument must equal a table word exactly, case included. A hit changes its one
        // option and leaves the other two alone.
        for (const auto& choice : CHOICES) {
            if (a == choice.word) {
                chip->options[choice.option] = choice.value;
                ReplyAppend(4, 0, nullptr);
                return true;
            }
        }
        if (a == "default") {
            chip->options[0] = 1;
            chip->options[1] = 0;
            chip->options[2] = 1;
            ReplyAppend(4, 0, nullptr);
            return true;
        }
        MonitorText("Et:78: Error: invalid argument for flash_load_option. Must be one of mass_always, "
                    "[no_]mass_at_0, [no_]mass_not_0, [no_]check_0, default.\n");
        return true;
    }
    // 7. targetclock
    if (starts(text, "targetclock", 11, false)) {
        if (chip == nullptr) return false;
        // Blanks and tabs only: a leading comma introduces the PLL frequency.
        const std::string a = trim(std::string(text + 11));
        if (a.empty()) {
            // The clock fields are refreshed before they are printed.
            chip->GetClockFreq();
            // The rate is kept in kHz: 48500 prints as "48.500MHz". The crystal gets one decimal,
            // cut and not rounded, so 12288 prints as "12.2MHz".
            std::string s = format("Clock rate is %d.%03dMHz%s, Crystal is ", chip->clock_khz / 1000,
                                   chip->clock_khz % 1000, chip->clock_accurate ? "" : "(imprecise)");
            if (chip->xtal_khz > 0)
                s += format("%d.%dMHz\n", chip->xtal_khz / 1000, (chip->xtal_khz % 1000) / 100);
            else
                s += "UNKNOWN\n";
            say(s);
            return true;
        }
        if (a == "?") {
            chip->GetClockFreq();
            // A known crystal takes precedence; a clock rate without one is reported as imprecise.
            MonitorText(chip->xtal_khz > 0 ? "xtal\n" : chip->clock_khz > 0 ? "imprecise\n" : "unknown\n");
            return true;
        }
        const char* p = a.c_str();
        std::uint32_t xtal = 0, pll = 0;
        // Accepted forms are "=8000", "=8000,48000" and ",48000". The flags record which values
        // were given, since 0 is a number the user may enter.
        bool have_xtal = false, have_pll = false, good = true;
        if (*p == '=') {
            ++p;
            while (*p == ' ' || *p == '\t') ++p;
            // Passing p as its own end pointer moves it past the number on success. The limit is
            // there because both values are later stored as int.
            good = parse_u32(p, &p, &xtal) && xtal <= 0x7FFFFFFF;
            have_xtal = good;
            while (*p == ' ' || *p == '\t') ++p;
        }
        if (good && *p == ',') {
            ++p;
            while (*p == ' ' || *p == '\t') ++p;
            good = parse_u32(p, &p, &pll) && pll <= 0x7FFFFFFF;
            have_pll = good;
        }
        if (!good || !only_blanks(p) || (!have_xtal && !have_pll)) {
            MonitorText("Et:69: Error: invalid argument for targetclock. Must be =xtal and/or ,pll as KHz.\n");
            return true;
        }
        // A value that was not given keeps its current setting, so either one can be changed
        // alone.
        const int new_xtal = have_xtal ? static_cast<int>(xtal) : chip->xtal_khz;
        const int new_pll = have_pll ? static_cast<int>(pll) : chip->pll_khz;
        // The new pair is stored below after SetXtalPll accepts it; a refusal is reported as text
        // and skips those two assignments.
        if (errmsg_t e = chip->SetXtalPll(new_xtal, new_pll)) {
            say(format("%s\n", e));
            return true;
        }
        chip->xtal_khz = new_xtal;
        chip->pll_khz = new_pll;
        ReplyAppend(4, 0, nullptr);
        return true;
    }
    // 8. ondisconnect
    if (starts(text, "ondisconnect", 12, false)) {
        if (chip == nullptr) return false;
        const std::string a = argument(text, 12);
        if (a.empty()) {
            // A stored number outside the table is shown as "nochange" instead of indexing past
            // the four words.
            const int k = chip->close_action >= 0 && chip->close_action < 4 ? chip->close_action : 0;
            say(format("Current on disconnect action is: %s\n", CLOSE_ACTIONS[k]));
            return true;
        }
        for (int k = 0; k < 4; ++k) {
            if (a == CLOSE_ACTIONS[k]) {
                chip->close_action = k;
                ReplyAppend(4, 0, nullptr);
                return true;
            }
        }
        MonitorText("Et:70: Error: invalid argument for ondisconnect. Must be one of: nochange, stop, cont, "
                    "run_cont.\n");
        return true;
    }
    // 9. info
    if (starts(text, "info", 4, false)) {
        if (chip == nullptr) return false;
        const std::string a = argument(text, 4);
        // The periph part is on in each accepted form. No argument adds the target, "emu" adds the
        // probe, "all" adds both, and "periph" adds nothing.
        bool target = false, emu = false, periph = true;
        if (a.empty()) {
            target = true;
        } else if (a == "all") {
            target = emu = true;
        } else if (a == "emu") {
            emu = true;
        } else if (a != "periph") {
            MonitorText("Et:71: Invalid argument for info. Must be: all, emu, or periph\n");
            return true;
        }
        if (target_report == nullptr) return true;
        std::unique_ptr<char[]> report(new char[REPORT_SIZE]);
        report[0] = 0;
        std::size_t n = target_report(chip, mi_mode != 0, report.get(), REPORT_SIZE, target, target, target, emu, periph);
        // A returned count at or above the buffer size is cut back, so the reply does not read
        // beyond the buffer.
        if (n >= REPORT_SIZE) n = REPORT_SIZE - 1;
        MonitorReply(report.get(), n);
        return true;
    }
    // 10. register_modify
    if (starts(text, "register_modify", 15, true) || starts(text, "peripheral_modify", 17, true)) {
        if (chip == nullptr) return false;
        // The two spellings differ in length, 15 and 17 characters, and the skip has to follow the
        // one that matched.
        RegisterModify(skip_blanks_commas(text + (starts(text, "register", 8, true) ? 15 : 17)));
        return true;
    }
    // 11. register_display
    if (starts(text, "register_display", 16, true) || starts(text, "peripheral_display", 18, true)) {
        if (chip == nullptr) return false;
        RegisterDisplay(argument(text, starts(text, "register", 8, true) ? 16 : 18));
        return true;
    }
    // 12. fakestop
    if (starts(text, "fakestop", 8, true)) {
        // There is no query form: an empty argument matches neither word and gets the error text.
        const std::string a = argument(text, 8);
        if (starts(a.c_str(), "dis", 3, true)) {
            fakestop = 0;
            MonitorText(running ? "Fakestop de-activated.\nUse 'c' or 's' to start execution.\n"
                                : "Fakestop de-activated.\n");
        } else if (starts(a.c_str(), "ena", 3, true)) {
            fakestop = 1;
            MonitorText("Fakestop activated. On next start (c or s),\n^C will fake a stop of the target to allow "
                        "access.\n");
        } else {
            MonitorText("Et:77: Unknown fakestop argument. Expected 'ena' or 'dis'.\n");
        }
        return true;
    }
    // 13. semihosting
    if (starts(text, "semihost", 8, true)) {
        if (chip == nullptr) return false;
        // Both "semihost" and "semihosting" are taken; missing the longer form would leave "ing"
        // at the front of the argument.
        const std::size_t skip = starts(text + 8, "ing", 3, true) ? 11 : 8;
        const std::string a = argument(text, skip);
        if (a.empty()) {
            say(format("Semihosting %s.\n", chip->semihoster.Enabled() ? "enabled" : "disabled"));
        } else if (starts(a.c_str(), "dis", 3, true)) {
            chip->semihoster.SetEnabled(false);
            MonitorText("Semihosting disabled.\n");
        } else if (starts(a.c_str(), "ena", 3, true)) {
            chip->semihoster.SetEnabled(true);
            MonitorText("Semihosting enabled.\n");
        } else {
            MonitorText("Et:80: Invalid semihosting argument. Expected 'ena' or 'dis'.\n");
        }
        return true;
    }
    // 14. kill_server
    if (is_word(text, "kill_server")) {
        // Sets a flag and nothing more; the session goes on until GDB leaves.
        kill_server = 1;
        MonitorText("Server will now quit when GDB does\n");
        return true;
    }
    // 15. reset: reconnect the core (not the probe) with a halt, then restart the image.
    if (starts(text, "reset", 5, true)) {
        if (chip == nullptr) return false;
        std::uint8_t halted = 0, reset_seen = 0;
        // The qualified name calls the Processor version directly and bypasses any override in a
        // derived class, which keeps the probe connection out of it.
        errmsg_t e = chip->Processor::PrcConnect(chip->connect_option != 0, true, &halted, &reset_seen, -1);
        // The restart is attempted after a successful connect alone. When the connect fails the
        // cached memory is dropped, since the target may have changed in the attempt.
        if (e == nullptr) e = Restart();
        else mem_cache->DropAll();
        if (e == nullptr) {
            // Without a sender, or with --mi, a failure is reported as plain text and error_text
            // stays clear, so the command itself counts as done.
            MonitorText("Processor connection reset\n");
        } else if (sender == nullptr || mi_mode) {
            say(format("Failed to reset to initial execution state - %s\n", e));
        } else {
            // GDB shows the text, then fails the command on the error reply.
            const std::string text = format("Failed to reset to initial execution state - %s\n", e);
            // The text must leave in its own console packet before error_text is set, because the
            // error reply that follows cannot carry it.
            ReplyAppend(6, 1, text.c_str());
            SendPacket(nullptr, false);
            error_text = e;
        }
        return true;
    }
    // 16. test replies
    if (is_word(text, "success")) {
        MonitorText("This is a success\n");
        return true;
    }
    if (is_word(text, "quiet")) {
        ReplyAppend(4, 0, nullptr);
        return true;
    }
    // Handled, but with no reply text and no error, unlike "quiet", which appends an answer.
    if (is_word(text, "fail")) return true;
    if (is_word(text, "error")) {
        // True keeps the dispatcher from trying other handlers; the error text then turns its
        // result into a failure.
        error_text = GDB_ERR_MONITOR_FORM;
        return true;
    }
    return false;
}

void Gdb_sp_rem::RegisterModify(const char* text) {
    Chip_supp* const chip = processor;
    // The first '=' divides name and value, so "$r0 = 5" gives "r0" and "5" once blanks and the
    // '$' are gone.
    const char* eq = std::strchr(text, '=');
    if (eq == nullptr) {
        MonitorText("Et:72: Invalid register modify request, missing '=' assignment.\n");
        return;
    }
    std::string name = trim(std::string(text, static_cast<std::size_t>(eq - text)));
    if (!name.empty() && name[0] == '$') name = trim(name.substr(1));
    const std::string value_text = trim(std::string(eq + 1));
    if (name.empty()) {
        MonitorText("Et:73: Invalid register modify request, missing register name.\n");
        return;
    }
    if (value_text.empty()) {
        MonitorText("Et:74: Invalid register modify request, missing value to assign.\n");
        return;
    }
    int index = -1, group = 0, kind = 0;
    periph_t* found = nullptr;
    // A lookup can succeed and still give a negative index; both cases are refused because there
    // is no single register to write.
    if (!chip->PrcRegLookup(name.c_str(), &index, &group, &kind, nullptr, &found) || index < 0) {
        MonitorText(format("Et:33: Unknown register in register modify %s\n", name.c_str()).c_str());
        return;
    }
    const char* periph_name = group == 1 && found != nullptr ? found->name : nullptr;
    std::uint32_t value = 0;
    // The two words are tried before the register's own value parser and stand for 1 and 0 in any
    // register.
    if (strcasecmp(value_text.c_str(), "true") == 0) {
        value = 1;
    } else if (strcasecmp(value_text.c_str(), "false") == 0) {
        value = 0;
    } else if (!chip->PrcRegParseValue(periph_name, index, value_text.c_str(), &value)) {
        MonitorText(format("Et:75: Invalid value string in register modify: '%s'\n", value_text.c_str()).c_str());
        return;
    }
    // A register of a selected thread that is not running lives in its saved context.
    IRTOS* rtos = nullptr;
    std::uint32_t tcb = 0;
    bool saved = false;
    if (group == 0 && thread_register(index)) {
        bool no_context = false;
        // A false result has two meanings. With no_context set the thread's registers cannot be
        // reached, and the write is refused because it would change the running thread's register;
        // otherwise the core itself is the right place.
        saved = SavedThreadRegister(index, &rtos, &tcb, &no_context);
        if (!saved && no_context) {
            MonitorText(format("Ed:12: Failed writing register %s: %s\n", name.c_str(), RTOS_ERR_NO_CONTEXT).c_str());
            return;
        }
    }
    const auto i = static_cast<std::uint32_t>(index);
    // Writing and reading back take the same route, so the check looks at the place that was
    // written. The captured value is read when the call is made.
    auto write = [&]() -> errmsg_t {
        return saved ? rtos->AccessThreadRegs(tcb, 1, index, index, &value)
                     : chip->PrcRegWrite(group, i, i, &value, true, periph_name);
    };
    std::uint32_t back = 0;
    auto read_back = [&]() -> errmsg_t {
        return saved ? rtos->AccessThreadRegs(tcb, 0, index, index, &back)
                     : chip->PrcRegRead(group, i, i, &back, true, periph_name, false);
    };
    if (errmsg_t e = write()) {
        MonitorText(format("Ed:12: Failed writing register %s: %s\n", name.c_str(), e).c_str());
        return;
    }
    if (errmsg_t e = read_back()) {
        MonitorText(format("Ed:13: Failed reading back %s: %s\n", name.c_str(), e).c_str());
        return;
    }
    // A difference is a warning, not an error. Writing 0xFF to a register that keeps its low four
    // bits reports 0x0F against 0xFF, and the write stands.
    if (back != value) {
        MonitorText(format("Wt: %s read back as 0x%016llX (vs.0x%016llX)\n", name.c_str(),
                           static_cast<unsigned long long>(back), static_cast<unsigned long long>(value))
                        .c_str());
        return;
    }
    ReplyAppend(4, 0, nullptr);
}

void Gdb_sp_rem::RegisterDisplay(const std::string& arg) {
    Chip_supp* const chip = processor;
    std::string out;
    if (arg == "*") {
        for (periph_t* p : periph_list(chip)) {
            // A peripheral with no condition counts as enabled; otherwise its condition is
            // evaluated now, so the sign shows the present state.
            const bool enabled = p->condition == nullptr || periph_eval(p, p->condition);
            out += format("%c%s\n", enabled ? '+' : '-', p->name != nullptr ? p->name : "");
        }
        MonitorReply(out.data(), out.size());
        return;
    }
    if (arg == "-") {
        const std::vector<periph_t*> list = periph_list(chip);
        out += format("%d peripherals:\n", static_cast<int>(list.size()));
        for (periph_t* p : list) {
            std::string where;
            // Some peripherals are placed relative to a register. The name and offset are printed,
            // not a computed address, with a remark when the register is unknown.
            if (p->base_reg != nullptr) {
                int index = -1, group = 0;
                const bool known = chip->PrcRegLookup(p->base_reg, &index, &group, nullptr, nullptr);
                where = format("%s+0x%X%s", p->base_reg, p->base, known ? "" : " (pointer reg not found)");
            } else {
                where = format("0x%08X", p->base);
            }
            out += format("[%s]@%s{size=%u}. Is part of %s.\n\tIs %s\n", p->name != nullptr ? p->name : "",
                          where.c_str(), periph_span(p),
                          p->group_name != nullptr && p->group_name[0] != 0 ? p->group_name : "Core",
                          p->description != nullptr ? p->description : "");
            if (p->condition != nullptr) out += format("\tEnabled by %s\n", p->condition);
        }
        MonitorReply(out.data(), out.size());
        return;
    }
    std::unique_ptr<char[]> buffer(new char[DUMP_SIZE]);
    buffer[0] = 0;
    // The test is on the prefix, so any name beginning with "core" is treated as a core request.
    // "core-extra" selects kind 6, "core-all" kind 7, and another ending is refused.
    if (arg.empty() || strncasecmp(arg.c_str(), "core", 4) == 0) {
        const std::string ext = arg.size() > 4 ? arg.substr(4) : std::string();
        int kind = 0;
        if (ext.empty()) kind = 0;
        else if (strcasecmp(ext.c_str(), "-extra") == 0) kind = 6;
        else if (strcasecmp(ext.c_str(), "-all") == 0) kind = 7;
        else {
            MonitorText(format("Et:34: Invalid core register extension name: %s\n", ext.c_str()).c_str());
            return;
        }
        // Null when no saved context applies, and the dump then shows the core's own registers.
        const std::unique_ptr<reg_overlay_t> overlay = ThreadOverlay();
        if (!chip->PrcRegDump(kind, static_cast<int>(DUMP_SIZE), buffer.get(), true, 0, nullptr, true, 0, true,
                              overlay.get())) {
            MonitorText("Et:35: Cannot format core registers\n");
            return;
        }
        MonitorText(buffer.get());
        return;
    }
    // <name>[!][/]: '!' reads volatile registers too, '/' shows the fields under each register.
    std::string name = arg;
    bool force = false, fields_under = false;
    // The marks may come in either order: "NAME!/" and "NAME/!" both set the two flags.
    while (!name.empty() && (name.back() == '!' || name.back() == '/')) {
        (name.back() == '!' ? force : fields_under) = true;
        name.pop_back();
    }
    name = trim(name);
    int index = -1, group = 0, kind = 0;
    periph_t* found = nullptr;
    if (!name.empty() && chip->PrcRegLookup(name.c_str(), &index, &group, &kind, nullptr, &found) && index >= 0) {
        if (group == 0) {
            const auto i = static_cast<std::uint32_t>(index);
            std::uint32_t words[2] = {0, 0};
            // A double-precision name covers two consecutive registers, so two words are read in
            // one access.
            const bool wide = kind == 8 && (name[0] == 'D' || name[0] == 'd');
            // A register of a selected thread that is not running comes from its saved context.
            IRTOS* rtos = nullptr;
            std::uint32_t tcb = 0;
            bool no_context = false;
            errmsg_t e = nullptr;
            if (thread_register(index) && SavedThreadRegister(index, &rtos, &tcb, &no_context))
                e = rtos->AccessThreadRegs(tcb, 0, index, wide ? index + 1 : index, words);
            else if (no_context)
                e = RTOS_ERR_NO_CONTEXT;
            else
                e = chip->PrcRegRead(0, i, wide ? i + 1 : i, words, false, nullptr, false);
            if (e != nullptr) {
                MonitorText(format("Ed:14: Error reading register %s: %s\n", name.c_str(), e).c_str());
            } else if (wide) {
                // The second word is the upper half: 0 followed by 0x3FF00000 prints as
                // 0x3FF0000000000000, the double 1.0.
                const unsigned long long v = (static_cast<unsigned long long>(words[1]) << 32) | words[0];
                MonitorText(format("%s=0x%016llX\n", name.c_str(), v).c_str());
            } else {
                MonitorText(format("%s=0x%08X\n", name.c_str(), words[0]).c_str());
            }
            return;
        }
        // Registers outside group 0 are shown through their peripheral, so one found without a
        // peripheral cannot be read.
        if (found == nullptr || !chip->PrcPeriphShow(DUMP_SIZE, buffer.get(), found->name, index, 0, true, 1,
                                                     fields_under, false, force)) {
            MonitorText(format("Et:36: Unable to read register '%s'\n", name.c_str()).c_str());
            return;
        }
        MonitorText(buffer.get());
        return;
    }
    // A line of the one-per-line core dump (Flags, EPSR, IPSR, Cycle ...).
    const std::unique_ptr<reg_overlay_t> overlay = name.empty() ? nullptr : ThreadOverlay();
    // The whole dump is produced and searched by label, because these names are not registers the
    // lookup returns.
    if (!name.empty() &&
        chip->PrcRegDump(7, static_cast<int>(DUMP_SIZE), buffer.get(), true, -1, nullptr, false, 0, false, overlay.get())) {
        for (const char* line = buffer.get(); *line != 0;) {
            const char* end = std::strchr(line, '\n');
            const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
            // A leading '!' is stepped over for the comparison but remains in the line that is
            // sent back.
            const char* label = line[0] == '!' ? line + 1 : line;
            // The search is bounded by the rest of this line; otherwise an '=' from the next line
            // could be taken as this label's end.
            const char* eq = static_cast<const char*>(std::memchr(label, '=', n - static_cast<std::size_t>(label - line)));
            if (eq != nullptr) {
                std::string l = trim(std::string(label, static_cast<std::size_t>(eq - label)));
                if (strcasecmp(l.c_str(), name.c_str()) == 0) {
                    const std::string reply = std::string(line, n) + "\n";
                    MonitorReply(reply.data(), reply.size());
                    return;
                }
            }
            if (end == nullptr) break;
            line = end + 1;
        }
    }
    if (name.empty() || periph_find(chip, name.c_str()) == nullptr) {
        MonitorText(format("Et:37: Unknown peripheral name: '%s'\n", name.c_str()).c_str());
        return;
    }
    // The buffer may still hold the dump just searched, so it is emptied before being used again.
    buffer[0] = 0;
    if (!chip->PrcRegDump(1, static_cast<int>(DUMP_SIZE), buffer.get(), true, 1, name.c_str(), true, 0, force)) {
        MonitorText(format("Et:38: Failed to format %s registers from target\n", name.c_str()).c_str());
        return;
    }
    MonitorText(buffer.get());
}

std::unique_ptr<reg_overlay_t> Gdb_sp_rem::ThreadOverlay() {
    IRTOS* rtos = nullptr;
    std::uint32_t tcb = 0;
    // No overlay is made when the selected thread has no registers to take from a stack; callers
    // pass the null on to the dump.
    if (!StackedThread(&rtos, &tcb)) return nullptr;
    auto overlay = std::make_unique<reg_overlay_t>();
    // r0-r15 and xPSR are in every saved context, read in one go; without a context that
    // can be placed they are unreadable rather than the running thread's.
    std::uint32_t words[17] = {};
    // Register 0 answers for the whole block of 17. If the block is not stacked or its read fails,
    // the entries get state 2, unreadable, and not 1.
    const bool base = rtos->IsRegStacked(tcb, 0) && rtos->AccessThreadRegs(tcb, 0, 0, 16, words) == nullptr;
    for (int i = 0; i <= 16; ++i) {
        overlay->values[i] = words[i];
        overlay->state[i] = base ? 1 : 2;
    }
    // The stack pointers and the interrupt masks the dump shows, where the context holds
    // them, the core's own value otherwise; the floating-point bank when the context has
    // one, in one go.
    for (const int i : {17, 18, 20}) {
        // Skipped registers keep their initial state, which leaves the core's value in the dump.
        // The same happens below when the read fails.
        if (!rtos->IsRegStacked(tcb, i)) continue;
        std::uint32_t v = 0;
        if (rtos->AccessThreadRegs(tcb, 0, i, i, &v) != nullptr) continue;
        overlay->values[i] = v;
        overlay->state[i] = 1;
    }
    constexpr int fp_first = 50, fp_last = 82;
    // 82 - 50 + 1 = 33 words; fp[0] belongs to register 50, hence the shifted index in the loop.
    std::uint32_t fp[fp_last - fp_first + 1] = {};
    // The first register of the bank decides for all of it, and nothing is copied unless the
    // single read succeeds, so saved and live values do not mix within the bank.
    if (rtos->IsRegStacked(tcb, fp_first) && rtos->AccessThreadRegs(tcb, 0, fp_first, fp_last, fp) == nullptr)
        for (int i = fp_first; i <= fp_last; ++i) {
            overlay->values[i] = fp[i - fp_first];
            overlay->state[i] = 1;
        }
    return overlay;
}

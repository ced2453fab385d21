// Parsing and formatting for the probe back end's monitor commands and for the texts that
// come back from the probe server (descriptions, script output). Pure functions: they are
// fuzzed on their own, without the client library.
#include "processor/emu_if_pellow_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Turns monitor command text into a request record and capability flags into report text, and cuts
// long text into lines for a callback. emu_monitor_parse matches the keyword and hands operands to
// emu_parse_unsigned, whose stop position tells it where the next operand begins. Nothing is kept
// between calls: results leave through return values, caller pointers or the callback.
const char EMU_MON_BAD_BAUD[] = "expected a numeric baud rate\n";
const char EMU_MON_BAD_TRANSPORT[] = "expected a numeric transport ID\n";

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// The word at p equals word and ends the text or is followed by a blank.
bool word_is(const char* p, const char* word, const char** after) {
    const std::size_t n = std::strlen(word);
    // A match proves that p has at least n characters, so reading p[n] next stays inside the text.
    // "enabled" fails there because 'd' follows the word.
    if (std::strncmp(p, word, n) != 0) return false;
    if (p[n] != '\0' && !is_blank(p[n])) return false;
    *after = p + n;
    return true;
}

}  // namespace

// *end is set on every path, *value only on success, so a caller's default survives a failed
// parse.
bool emu_parse_unsigned(const char* text, std::uint32_t* value, const char** end) {
    const char* p = text;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 is not skipped: it counts as a digit, so a plain "0" is valid. "010" gives
        // 8, while "09" stops at the 9 and is refused below.
        base = 8;
    }
    std::uint64_t v = 0;
    const char* digits = p;
    for (;; ++p) {
        unsigned d;
        const char c = *p;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else break;
        if (d >= base) break;
        v = v * base + d;
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap. "4294967296" fails on its last digit.
        if (v > 0xFFFFFFFFull) {
            *end = p;
            return false;
        }
    }
    *end = p;
    if (p == digits) return false;  // no digits (a lone "0x" included)
    if (*p != '\0' && !is_blank(*p)) return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Unknown or null text yields EMU_MON_NONE. A bad "enable" keeps its kind and sets error, so the
// kind alone does not mean the numbers are usable.
emu_monitor_request_t emu_monitor_parse(const char* text) {
    emu_monitor_request_t r;
    if (text == nullptr) return r;
    if (std::strcmp(text, "probetype") == 0) {
        r.kind = EMU_MON_PROBETYPE;
        return r;
    }
    if (std::strncmp(text, "SWO ", 4) != 0 && std::strncmp(text, "swo ", 4) != 0) return r;
    const char* p = skip_blanks(text + 4);
    const char* after = nullptr;
    // These words must end the text; with a trailing blank they stay EMU_MON_NONE. Only "enable"
    // takes operands and is matched as a word.
    if (std::strcmp(p, "capabilities") == 0) {
        r.kind = EMU_MON_SWO_CAPABILITIES;
    } else if (std::strcmp(p, "datasource") == 0) {
        r.kind = EMU_MON_SWO_DATASOURCE;
    } else if (std::strcmp(p, "disable") == 0) {
        r.kind = EMU_MON_SWO_DISABLE;
    } else if (std::strcmp(p, "start") == 0) {
        r.kind = EMU_MON_SWO_START;
    } else if (std::strcmp(p, "stop") == 0) {
        r.kind = EMU_MON_SWO_STOP;
    } else if (word_is(p, "enable", &after)) {
        r.kind = EMU_MON_SWO_ENABLE;
        const char* q = skip_blanks(after);
        const char* end = nullptr;
        if (!emu_parse_unsigned(q, &r.baud, &end)) {
            r.error = EMU_MON_BAD_BAUD;
            return r;
        }
        q = skip_blanks(end);
        // The transport is optional: "enable 115200" keeps the default 1, "enable 115200 2" sets
        // 2.
        if (*q != '\0') {
            std::uint32_t t = 0;
            if (!emu_parse_unsigned(q, &t, &end) || *skip_blanks(end) != '\0' || *end != '\0') {
                r.error = EMU_MON_BAD_TRANSPORT;
                return r;
            }
            r.transport = t;
        }
    }
    return r;
}

int emu_format_capabilities(std::uint8_t flags, char* buf, std::size_t size) {
    const bool swo = flags & EMU_CAP_SWO;
    // The streaming and Manchester bits count only together with EMU_CAP_SWO: flags 0x48 report
    // "absent" and "unavailable".
    const char* swo_word = !swo ? "absent" : (flags & EMU_CAP_SWO_STREAMING) ? "streaming" : "present";
    const char* manchester = swo && (flags & EMU_CAP_MANCHESTER) ? "" : "un";
    int n = std::snprintf(buf, size,
                          "probe SWO %s manchester %savailable\n"
                          "probe SWD %saccessible JTAG %saccessible\n"
                          "probe ops atomic %savailable\n"
                          "probe timer %savailable\n",
                          swo_word, manchester, (flags & EMU_CAP_SWD) ? "" : "in", (flags & EMU_CAP_JTAG) ? "" : "in",
                          (flags & EMU_CAP_ATOMIC) ? "" : "un", (flags & EMU_CAP_TIMER) ? "" : "un");
    if (n < 0) return 0;
    // snprintf returns the untruncated length, so a cut report is given as size - 1, the
    // characters really stored.
    return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size > 0 ? size - 1 : 0);
}

const char* emu_swo_datasource(std::uint8_t flags) {
    if (!(flags & EMU_CAP_SWO)) return "bralthid";
    return (flags & EMU_CAP_SWO_STREAMING) ? "cmsisdap2.0" : "cmsisdap1.1";
}

void emu_split_lines(const char* text, std::size_t max_len, emu_line_fn_t fn, void* context) {
    if (text == nullptr || fn == nullptr) return;
    const std::size_t len = strnlen(text, max_len);
    // One buffer, large enough for the longest possible line, serves all lines; the callback must
    // copy what it wants to keep.
    std::vector<char> line(len + 1);
    std::size_t start = 0;
    while (start < len) {
        const void* nl = std::memchr(text + start, '\n', len - start);
        const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) : len;
        std::memcpy(line.data(), text + start, stop - start);
        line[stop - start] = '\0';
        fn(context, line.data());
        // Steps over the newline. "a\n\nb\n" gives "a", "" and "b"; a last line without a newline
        // puts start past len, which ends the loop.
        start = stop + 1;
    }
}

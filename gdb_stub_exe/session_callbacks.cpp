// The callbacks that the session driver installs in the session's objects: the message
// relay of the chip, processor and probe interface, the run-state marker and the part
// description's flash memories.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_stub_exe/chip_service.h"
#include "stub_base/stub_log.h"

namespace {

// Upper bound for the framed header line, newline included. relay_script shortens the script name,
// not the frame around it, to stay within it.
constexpr std::size_t SCRIPT_HEADER_MAX = 1023;  // with its newline

// A script block: "<name>*<body>" (no '*': no name), framed and one line per body line.
void relay_script(const char* text) {
    const char* star = std::strchr(text, '*');
    std::string name = star != nullptr ? std::string(text, star - text) : std::string();
    const char* body = star != nullptr ? star + 1 : text;

    static const char head[] = "Wc: ============= SCRIPT: ";
    static const char tail[] = " =============";
    // The two frame pieces take 26 and 14 characters and the newline one more, 41 in all, so a
    // name keeps at most 982 characters.
    const std::size_t fixed = (sizeof head - 1) + (sizeof tail - 1) + 1;
    if (name.size() + fixed > SCRIPT_HEADER_MAX) name.resize(SCRIPT_HEADER_MAX - fixed);
    std::string header = head + name + tail;
    msg_print(stderr, "%s\n", header.c_str());

    for (const char* line = body; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        // Blank lines are dropped. The precision argument of printf is an int, hence the cap at
        // INT_MAX.
        if (n > 0) msg_print(stderr, "Wc: %.*s\n", static_cast<int>(n > INT_MAX ? INT_MAX : n), line);
        if (end == nullptr) break;
        line = end + 1;
    }

    std::string footer = "Wc: =============" " END SCRIPT ";
    // Pads the closing line to the header's width: with the name "Reset" the header has 45
    // characters and the bare footer 29, so 16 '=' are added.
    if (footer.size() < header.size()) footer.append(header.size() - footer.size(), '=');
    msg_print(stderr, "%s\n", footer.c_str());
}

}  // namespace

void chip_message_relay(const char* text, int kind) {
    if (text == nullptr) return;
    const std::size_t n = std::strlen(text);
    // A tag is a letter pair and a colon, as in "Nc: text"; the length test keeps the read of
    // text[2] inside the string.
    const bool tagged = n >= 3 && text[2] == ':';
    if (tagged && (text[0] == 'P' || text[0] == 'N' || text[0] == 'W')) {
        msg_print(stderr, text[n - 1] == '\n' ? "%s" : "%s\n", text);
        return;
    }
    if (tagged && text[0] == 'E') {
        msg_print(stderr, "%s\n", text);
        return;
    }
    // Only text without a recognised tag gets this far, and here kind picks its prefix; an unknown
    // kind prints nothing.
    switch (kind) {
    case 1: msg_print(stderr, "Nc: %s\n", text); break;
    case 0: msg_print(stderr, "Wc: %s\n", text); break;
    case 2: relay_script(text); break;
    default: break;
    }
}

void run_state_marker(int state, bool) {
    static const char letters[] = "clrswe";
    // The range matches the six letters: state 2 prints "Xr:", while 6 would pick the terminating
    // null.
    if (state < 0 || state > 5) return;
    msg_print(stderr, "X%c:\n", letters[state]);
}

bool chip_add_flash_memory(flash_regions_t* table, const char* name, uint32_t base,
                           uint32_t size, const char* driver) {
    if (table == nullptr) return false;
    // A true result ends the call as a success, with no region added.
    if (flash_regions_clear_others(table)) return true;
    return flash_regions_add(table, name, name != nullptr ? std::strlen(name) : 0, driver, base,
                             size);
}

void swv_state_clear(swv_client_state_t* state) {
    if (state == nullptr) return;
    state->enabled = 0;
    state->started = 0;
    state->overflow = 0;
}

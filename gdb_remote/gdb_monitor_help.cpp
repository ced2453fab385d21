// Help of the GDB "monitor" commands: one row per command in the order the general help
// lists them, with its usage, its one-line description and its own longer text. The
// general help is put together from the rows once, descriptions aligned at column 37.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "gdb_remote/gdb_monitor.h"

namespace {

// One row serves two uses: general_help() prints usage and description, while monitor_help()
// searches by name and hands out own_text. The strings are literals, so a returned text stays
// valid for the whole run and must not be freed.
struct help_row_t {
    // Compared as a whole and without regard to case, so "FLASHBREAK" finds flashbreak and not
    // flashbreakmodel. Abbreviations do not match.
    const char* name;
    const char* usage;
    const char* description;  // null: the sub-items below stand in its place
    const char* own_text;     // null: no own text
};

// Sub-items of register_display, each with its description.
const char* const DISPLAY_ITEMS[][2] = {
    {"*", "display all peripheral names"},
    {"-", "display all peripheral details"},
    {"core", "display main core registers"},
    {"core-extra", "display additional core registers"},
    {"core-all", "display main+additional registers"},
    {"<name>[!][/]", "display peripheral, reg, or field"},
};

// Takes the place of the counter's own text only; the general help lists the counter command
// whatever the processor has.
const char NO_COUNTER[] = "Counters not available on this processor.\n";
// Answers two cases: a name that no row carries, and a row whose own_text is null, such as stdout
// or register_modify.
const char UNKNOWN_HELP[] = "Error: unknown monitor command to show help on.\n";

// A new row needs a name of its own, because the search stops at the first match. Leave
// description null only for register_display: general_help() prints DISPLAY_ITEMS below any row
// without one. Own texts are handed out unchanged, so each has to bring its own line breaks.
const help_row_t HELP_ROWS[] = {
    {"breakmodel", "breakmodel [no_swbrk | allow_swbrk]", "set breakpoint model",
     "Set rules for use of software breakpoints. For processors\n"
     "that support them, software breakpoints (a BKPT instruction written\n"
     "over the code) are used in RAM and hardware breakpoints (FPB\n"
     "comparators) in flash and ROM. Software breakpoints are built into\n"
     "every supported processor, so the model cannot be changed: with an\n"
     "argument the command is ignored, without one it shows whether\n"
     "software breakpoints are allowed. Use 'hbreak' in GDB to ask for a\n"
     "hardware breakpoint explicitly.\n"},
    {"capabilities", "capabilities", "display capabilities string",
     "Displays capabilities using upper/lower case letters.\n"
     "Upper case means the capability is present, lower case that it is not.\n"},
    {"catch", "catch [set=, | clear=] [event-list | all]", "set or clear event-catches",
     "Set, Clear, or Display event catches. Used without any arguments, this\n"
     "lists the events that can be caught and whether each one is enabled.\n"
     "set=list enables and clear=list disables the events named in the comma\n"
     "separated list; 'all' names every event. Example: catch set=hardf,bus\n"},
    {"counter", "counter [watch=0x1234 | clear | set=0x0]", "watch/clear/set/reset/show cycle counter",
     "Watch or Clear, (re)Set, or show the state of the cycle counter. Watch\n"
     "stops the target once the counter has advanced by the given number of\n"
     "cycles from now; clear removes that watch. set=VALUE writes the counter\n"
     "(set=0 resets it) and shows the old and new values. Without an\n"
     "argument the current count is shown. Numbers may be given in decimal\n"
     "or, with 0x, in hex.\n"},
    {"fakestop", "fakestop [ena | dis]", "enable/disable fake-stop support",
     "Enable or disable fakestop mode. The fakestop model is to allow ^C to enter\n"
     "a state where GDB believes the target has stopped while it actually\n"
     "keeps running. Memory can then be read and written (where the target\n"
     "allows access while running) without disturbing the application.\n"
     "Registers read in this state are not meaningful and the PC cannot be\n"
     "set. The next 'c' or 's' leaves the faked stop and the target simply\n"
     "goes on. 'ena' enables the mode from the next start; 'dis' disables\n"
     "it again.\n"},
    {"flashbreakmodel", "flashbreakmodel [manual | auto]", "how to set flash breakpoints",
     "Define whether flash patched breaks should be inserted\n"
     "automatically when GDB sets a breakpoint in flash and the hardware\n"
     "comparators are used up (auto), or only when asked for with the\n"
     "flashbreak command (manual). Patching rewrites the flash sector that\n"
     "holds the instruction.\n"},
    {"flashbreak", "flashbreak [set=addr | clear=addr | clearall][,now | ,onload]",
     "set or clear flash patched breakpoint",
     "Set or Clear a breakpoint in flash using patching. This sets a\n"
     "BKPT instruction into the flash image at the given address by\n"
     "rewriting the sector that holds it, so that it does not need a\n"
     "hardware comparator. set=addr adds a patched breakpoint, clear=addr\n"
     "removes one and clearall removes every patched breakpoint.\n"
     ",now patches the flash immediately; ,onload waits for the next\n"
     "load of the image into flash. Patched breakpoints wear the flash;\n"
     "use them only where hardware breakpoints do not suffice.\n"
     "Addresses are given in hex with 0x or in decimal.\n"},
    {"flash_load_option",
     "flash_load_option [mass_at_0 | no_mass_at_0 | mass_not_0 | no_mass_not_0 | check_0 | no_check_0 | default]",
     "set erase rules for load into flash.",
     "Set erase rules for load into flash.\n"
     "mass_at_0/no_mass_at_0: whether an image loaded at address 0 may mass\n"
     "erase the flash. mass_not_0/no_mass_not_0: the same for an image\n"
     "loaded elsewhere. check_0/no_check_0: whether the vector table is\n"
     "checked after a load not at 0. default restores the initial rules.\n"
     "Without an argument the current rules are shown.\n"},
    {"help", "help [command]", "show info on all or a specific mon command",
     "Show help on all commands or a named one.\n"},
    {"info", "info [,all | ,emu | ,periph ]", "display target information",
     "Show information on the target and/or emulator. Without a qualifier the target (processor, memory "
     "regions and flash areas) and its peripherals are shown; ,all adds the emulator (probe) details, ,emu "
     "shows the emulator and the peripherals, ,periph only the peripherals. When the server runs with -mi "
     "the report is XML and is written to the server's error output instead of GDB's console.\n"},
    {"ondisconnect", "ondisconnect [nochange | stop | cont | run_cont]", "behavior on disconnect/quit",
     "When disconnecting from the target (ending a debug session),\n"
     "this sets what happens to the target: nochange leaves it as it is,\n"
     "stop halts it, cont lets it run and run_cont starts it running if it\n"
     "is halted. Without an argument the current action is shown.\n"
     "The action applies when GDB detaches, kills or quits.\n"},
    {"semihosting", "semihosting [ena | dis]", "enable or disable semihosting",
     "Semihosting allows a target application to access host services\n"
     "(console output and input, host files, the time and the command\n"
     "line) through BKPT 0xAB requests that the server decodes while the\n"
     "target runs. 'ena' enables it, 'dis' disables it; without an\n"
     "argument the current state is shown.\n"},
    {"stdout", "stdout [buffered | unbuffered]", "buffer or unbuffer stdout", nullptr},
    {"targetclock", "targetclock [=xtal [,pll]]", "set crystal/osc speed into target",
     "Sets the target-clock's crystal/osc field (so it knows what the\n"
     "input clock is) and optionally the PLL frequency, both in KHz.\n"
     "Without an argument the clock rate and crystal are shown; with '?'\n"
     "only whether the crystal, a clock rate or neither is known.\n"},
    {"register_display", "register_display [* | -| core[-extra|-all] | <name>[!][/] ]", nullptr, nullptr},
    {"register_modify", "register_modify [$]<name>=<value>", "update peripheral or register", nullptr},
    {"reset", "reset", "issue a processor connection reset",
     "Issues a processor connection reset.\n"
     "The reset method (hard/system/core/soft/romstall/reset script) depends on \n"
     "the target reset configuration and/or the image type (flash/RAM).\n"},
};

// Counted from 1, so 36 characters stand in front of the dashes.
constexpr int DESCRIPTION_COLUMN = 37;  // 1-based column of the "-- "

// Appends one entry at out + *used and moves *used to the new terminator, so calls can be chained.
// Indent counts towards the column: "<name>[!][/]" with indent 4 takes 16 characters and gets 20
// blanks before its dashes.
void add_line(char* out, std::size_t size, std::size_t* used, int indent, const char* item, const char* description) {
    // With only the terminator's byte left nothing more fits, and size - *used below stays at
    // least 2.
    if (*used + 1 >= size) return;
    const int width = DESCRIPTION_COLUMN - 1;
    const int item_len = indent + static_cast<int>(std::strlen(item));
    int n = 0;
    // At least one blank must remain before the dashes. The breakmodel usage has 35 characters and
    // just fits with one blank; the counter usage has 40 and takes the other branch.
    if (item_len < width) {
        n = std::snprintf(out + *used, size - *used, "%*s%-*s-- %s\n", indent, "", width - indent, item, description);
    } else {
        // A long item gets a line to itself, and the description follows on the next line behind
        // 36 blanks, so the dashes still line up.
        n = std::snprintf(out + *used, size - *used, "%*s%s\n%*s-- %s\n", indent, "", item, width, "", description);
    }
    // snprintf returns the length the full text would have had, not what was written. When the
    // text was clipped, *used is therefore set to size - 1, the position of the terminator, and
    // later calls return at once.
    if (n > 0) *used += static_cast<std::size_t>(n) < size - *used ? static_cast<std::size_t>(n) : size - *used - 1;
}

// Builds the text on the first call and returns the same static buffer from then on. The text does
// not depend on the chip or on counter_available, which is why it can be kept.
const char* general_help() {
    static char text[4096];
    static bool built = false;
    if (built) return text;
    std::size_t used = 0;
    text[0] = 0;
    for (const help_row_t& row : HELP_ROWS) {
        if (row.description != nullptr) {
            add_line(text, sizeof text, &used, 0, row.usage, row.description);
            continue;
        }
        // A row without a description prints its usage alone, then the sub-items with an indent of
        // 4 as if they were its description.
        const int n = std::snprintf(text + used, sizeof text - used, "%s\n", row.usage);
        // If the usage did not fit, used stays where it was and the next write starts over the
        // clipped piece.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof text - used) used += static_cast<std::size_t>(n);
        for (const auto& item : DISPLAY_ITEMS) add_line(text, sizeof text, &used, 4, item[0], item[1]);
    }
    // Set only after the last row, so the early return above hands out a finished text.
    built = true;
    return text;
}

}  // namespace

// The result points to static storage in every case and is never null, so a caller may print it
// without a check but must not write to it.
const char* monitor_help(const char* name, int counter_available) {
    if (name == nullptr || name[0] == 0) return general_help();
    for (const help_row_t& row : HELP_ROWS) {
        if (strcasecmp(name, row.name) != 0) continue;
        // Tested on the row's name rather than the caller's, since the caller may have written
        // "Counter" or "COUNTER".
        if (std::strcmp(row.name, "counter") == 0 && counter_available == 0) return NO_COUNTER;
        // A row can appear in the general help and still have no text of its own; asking for it by
        // name then gives the unknown-command answer.
        return row.own_text != nullptr ? row.own_text : UNKNOWN_HELP;
    }
    return UNKNOWN_HELP;
}

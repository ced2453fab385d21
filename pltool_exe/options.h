// pltool's command line: the option record filled before the interpreter exists, the scan
// that fills it (exact matches only; the first word that is not an option ends it), the
// usage text and the version banner.
#pragma once

#include <cstdio>

// Slots of `remaining`: the program path and at most 63 words after the options.
constexpr int PLTOOL_MAX_REMAINING = 64;

struct pltool_options_t {
    bool help = false;
    bool quiet = false;
    bool verbose = false;
    bool version = false;
    bool echo = false;
    bool commandline = false;
    bool run_prologs = true;
    const char* command_file = nullptr;
    const char* initial_commands = nullptr;
    const char* error = nullptr;  // a fixed text, or null
    const char* remaining[PLTOOL_MAX_REMAINING] = {};
    int remaining_count = 0;  // including element 0, the program path
};

// Fills opts from argv[0..argc-1]; never reads past argc nor writes past the 64 slots.
void pltool_options_scan(int argc, const char* const* argv, pltool_options_t* opts);

// The usage text, preceded by "error: <reason>" when a reason is given.
void pltool_usage(FILE* out, const char* reason);

// The build's date and time ("Mmm dd yyyy hh:mm:ss"), the text `buildtime` is made from.
extern const char PLTOOL_BUILD_TEXT[];

// "pltool: v3.1:1.27 (<build date and time> v11.10 build 731)" and a newline.
void pltool_print_version(FILE* out);

// The checks after the scan, in this order: a recorded error (usage with the reason),
// help (usage), version (the banner). Returns the exit status they end with (1, 1, 0),
// or -1 when the program goes on.
int pltool_options_early_exit(const pltool_options_t* opts, FILE* out, FILE* err);

// The debug server's command-line parser: fills the option records of stub_base/options.h
// from the options variable and the arguments, and echoes the effective options.
#pragma once
#include <cstddef>

#include "stub_base/options.h"

// The parser's cursor over the argument vector.
struct argv_parse_t {
    int argc;
    const char** argv;
    int index;  // current word, starting at 1
};

class Gdb_sp_rem;

// Program name, the words of the options variable, then argv[1..]. dest has room for
// dest_size entries (STUB_ARGV_MAX); returns the new count, or -1 (with one "Ea:" line
// on stderr) when the combined list does not fit.
int prepend_env_options(int argc, const char* const* argv, const char** dest, int dest_size);
// The options-variable words alone, split from text as prepend_env_options splits the
// variable: at most the first 127 characters, cut back to the last blank.
int split_env_options(const char* text, char* storage, std::size_t storage_size,
                      const char** words, int max_words);

// Fills the four records from the arguments. On return *argc / *argv describe the words
// after "--" (count -1 when there was none). Prints the one error and returns false.
// gdb (may be null) receives the debug level's log switches.
bool parse_args(flash_request_t* fr, stub_request_t* sr, chip_params_t* cp, Gdb_remote* gr,
                int* msg_port, const char** gdb_socket, int* argc, const char*** argv,
                Gdb_sp_rem* gdb = nullptr);
void print_usage(const char* program);
// Builds the effective-options text into buf (size bytes, at most size-1 characters).
void format_effective_options(char* buf, std::size_t size, const flash_request_t* fr,
                              const stub_request_t* sr, const chip_params_t* cp,
                              const Gdb_remote* gr, int msg_port, int word_count,
                              const char* const* words);
void flash_request_free(flash_request_t* fr);
void stub_request_init(stub_request_t* sr);
void chip_params_init(chip_params_t* cp);
void flash_request_init(flash_request_t* fr);
// Resets a configuration record to its defaults (lists are dropped).
void gdb_remote_init(Gdb_remote* gr);

// Run-method names.
const char* reset_method_name(const char* text, std::size_t length);
bool set_reset_methods(run_methods_t* rm, const char* text);
bool set_flash_driver_reset(run_methods_t* rm, const char* text);
bool set_connect_reset(run_methods_t* rm, const char* text);
void default_reset_methods(Gdb_remote* gr, const run_methods_t* rm);

// Matchers on the current word of the cursor. Each returns true on a match and then
// consumes the word (and a following value word where it takes one).
bool arg_parse_prefix(argv_parse_t* ap, const char* name, const char** rest);
bool arg_parse_switch(argv_parse_t* ap, const char* name);
bool arg_parse_switchval(argv_parse_t* ap, const char* name, bool* value);
// keyval/shortval: *err is set to the error format when the key is the last word.
bool arg_parse_keyval(argv_parse_t* ap, const char* name, const char** value, const char** err);
bool arg_parse_shortval(argv_parse_t* ap, const char* name, const char** value, const char** err);
bool arg_parse_prefixkey(argv_parse_t* ap, const char* name, const char** value);
bool arg_parse_numval(argv_parse_t* ap, const char** value);

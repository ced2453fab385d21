// The debug server's command-line parser: the options variable put in front of the
// arguments, the word matchers, the option table in its fixed order, the run-method names
// and their defaults, and the effective-options echo.
#include "gdb_stub_exe/option_parse.h"

#include <memory>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "flash_bralt/flash_regions.h"
#include "gdb_remote/gdb_sp_rem.h"

// Set while --msgbox waits; a debugger attached to the process clears it.
volatile bool msgbox_wait = false;

// ---------------------------------------------------------------------------------------
// Options variable

int split_env_options(const char* text, char* storage, std::size_t storage_size,
                      const char** words, int max_words) {
    // A null or empty text gives 0 words. The result can also be -1, when there are more than
    // max_words words, so callers must tell the two apart. The entries of words point into storage
    // and live only as long as it does.
    if (text == nullptr || text[0] == '\0' || storage == nullptr || storage_size == 0) return 0;
    // Looking one character past the limit is enough to tell a text that fits from one that is too
    // long, without scanning all of a very long variable.
    std::size_t len = strnlen(text, STUB_OPTS_ENV_MAX + 1);
    // The search starts on the character just after the limit. If that one is a blank, the full
    // limit is kept. If no blank is found, cut reaches 0 and the whole text is dropped rather than
    // passed on as half a word.
    if (len > STUB_OPTS_ENV_MAX) {
        // Cut back to the last blank within the first 127 characters so no word is split.
        std::size_t cut = STUB_OPTS_ENV_MAX;
        while (cut > 0 && text[cut] != ' ' && text[cut] != '\t' && text[cut] != '\n') cut--;
        len = cut;
    }
    // This second limit protects a smaller caller buffer and, unlike the one above, may end in the
    // middle of a word. It has no effect for prepend_env_options, whose storage is
    // STUB_OPTS_ENV_MAX + 1 bytes.
    if (len >= storage_size) len = storage_size - 1;
    std::memcpy(storage, text, len);
    storage[len] = '\0';
    int n = 0;
    char* save = nullptr;
    // strtok_r writes the terminators into storage, which is why the text was copied first. Runs
    // of blanks give no empty words. Quotes have no meaning here, so a path with a blank in it
    // becomes two words.
    for (char* w = strtok_r(storage, " \t\n", &save); w != nullptr;
         w = strtok_r(nullptr, " \t\n", &save)) {
        if (n >= max_words) return -1;
        words[n++] = w;
    }
    return n;
}

// Only pointers are placed in dest, so argv has to outlive it. The variable's words sit in the
// static storage, which keeps them valid after the return, but a second call overwrites the words
// handed out by the first.
int prepend_env_options(int argc, const char* const* argv, const char** dest, int dest_size) {
    static char storage[STUB_OPTS_ENV_MAX + 1];
    const char* env_words[STUB_ARGV_MAX];
    const char* env = stub_build.opts_env != nullptr ? std::getenv(stub_build.opts_env) : nullptr;
    int nenv = split_env_options(env, storage, sizeof storage, env_words, STUB_ARGV_MAX);
    int nargs = argc > 1 ? argc - 1 : 0;
    // A split that ran out of room (-1) is counted as STUB_ARGV_MAX words. With a dest of
    // STUB_ARGV_MAX entries the sum is then at least one too many, so the case ends in the error
    // below and never reaches the copy loops.
    int total = 1 + (nenv < 0 ? STUB_ARGV_MAX : nenv) + nargs;
    if (total > dest_size) {
        std::fprintf(stderr,
                     "Ea: too many arguments - %d words given, at most %d (program name, %s "
                     "words and command-line arguments together)\n",
                     total, dest_size, stub_build.opts_env != nullptr ? stub_build.opts_env : "");
        return -1;
    }
    // The variable's words go in before the command line. Where an option simply stores a value,
    // the later word wins, so the command line overrides the variable.
    int n = 0;
    // Entry 0 is filled even without a program name, because parse_args starts reading at index 1.
    dest[n++] = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    for (int i = 0; i < nenv; i++) dest[n++] = env_words[i];
    for (int i = 1; i < argc; i++) dest[n++] = argv[i];
    return n;
}

// ---------------------------------------------------------------------------------------
// Matchers

bool arg_parse_prefix(argv_parse_t* ap, const char* name, const char** rest) {
    // The shared first step of the other matchers. It only looks at the current word and does not
    // move the index, so a caller that accepts the match has to consume the word itself.
    if (ap->index >= ap->argc) return false;
    const char* w = ap->argv[ap->index];
    if (w == nullptr || w[0] != '-') return false;
    const char* p = w + 1;
    // One dash and two are equivalent: "-size" and "--size" both leave p at "size".
    if (*p == '-') p++;
    std::size_t n = std::strlen(name);
    // Case is ignored, and only the start of the word is compared. "-LOG=x" matches "log" and rest
    // then points at "=x" inside the argument itself; for an exact match it points at the
    // terminator.
    if (strncasecmp(p, name, n) != 0) return false;
    if (rest != nullptr) *rest = p + n;
    return true;
}

// The whole word has to match, so "-g" is accepted for "g" while "-gx" is left in place for the
// matchers that follow.
bool arg_parse_switch(argv_parse_t* ap, const char* name) {
    const char* rest;
    if (!arg_parse_prefix(ap, name, &rest) || *rest != '\0') return false;
    ap->index++;
    return true;
}

// Accepts "name" as true and "no-name" as false. *value is written only on a match, so callers may
// test several names with the same variable.
bool arg_parse_switchval(argv_parse_t* ap, const char* name, bool* value) {
    if (arg_parse_switch(ap, name)) {
        *value = true;
        return true;
    }
    // Room for "no-", the name and the terminator. The check below allows names of up to 28
    // characters: 2 + 28 + 1 = 31 is under 32, and "no-" with 28 characters and the terminator
    // fills the 32 bytes exactly.
    char nokey[32];
    // A name whose "no-" form does not fit is a fault of the option table itself.
    if (!(2 + strlen(name) + 1 < sizeof(nokey))) {
        std::fprintf(stderr, "Assertion failed in %s: %s\n", __func__,
                     "2+strlen(key)+1 < sizeof(nokey)");
        std::abort();
    }
    std::snprintf(nokey, sizeof nokey, "no-%s", name);
    if (arg_parse_switch(ap, nokey)) {
        *value = false;
        return true;
    }
    return false;
}

// Finds the value once the key's name has matched. There are three results: false means the word
// is another option and the index is unchanged; true with *err set means the value is missing;
// true otherwise means *value is set. In both true cases the words are consumed.
static bool take_value(argv_parse_t* ap, const char* rest, char glue, const char** value,
                       const char** err, const char* missing) {
    // Nothing follows the name, so the next word is the value whatever it looks like, even "--" or
    // another option. Callers that don't want this have to step the index back themselves.
    if (*rest == '\0') {
        if (ap->index + 1 >= ap->argc) {
            *err = missing;
            ap->index++;
            return true;
        }
        *value = ap->argv[ap->index + 1];
        ap->index += 2;
        return true;
    }
    // With glue '=' the name has to end there: "-log=x" gives "x", while "-log-progress" is
    // refused for "log" and stays available. With no glue the remainder is taken as it is, so
    // "-s4000" gives "4000". "-size=" gives an empty value, which is not the same as a missing
    // one.
    if (glue != '\0') {
        if (*rest != glue) return false;
        rest++;
    }
    *value = rest;
    ap->index++;
    return true;
}

// Accepts "-name=value" and "-name value".
bool arg_parse_keyval(argv_parse_t* ap, const char* name, const char** value, const char** err) {
    const char* rest;
    if (!arg_parse_prefix(ap, name, &rest)) return false;
    return take_value(ap, rest, '=', value, err, "Ea: No arguments left for key: %s\n");
}

// Accepts "-nvalue" and "-n value". Since any remainder counts as the value, such a name also
// claims every longer option that starts with the same letters, and has to be tried after them.
bool arg_parse_shortval(argv_parse_t* ap, const char* name, const char** value,
                        const char** err) {
    const char* rest;
    if (!arg_parse_prefix(ap, name, &rest)) return false;
    return take_value(ap, rest, '\0', value, err, "Ea: No arguments left for keyvalue: %s\n");
}

// Takes only the glued form. The next word is never used, so a bare "-l" matches with an empty
// value.
bool arg_parse_prefixkey(argv_parse_t* ap, const char* name, const char** value) {
    const char* rest;
    if (!arg_parse_prefix(ap, name, &rest)) return false;
    *value = rest;
    ap->index++;
    return true;
}

// Matches a word that is nothing but a number after its dashes, such as "-3" or "--0x2", and hands
// back the text without the dashes. The range is left to the caller.
bool arg_parse_numval(argv_parse_t* ap, const char** value) {
    if (ap->index >= ap->argc) return false;
    const char* w = ap->argv[ap->index];
    if (w == nullptr || w[0] != '-') return false;
    const char* p = w + 1;
    if (*p == '-') p++;
    if (*p == '\0') return false;
    char* end = nullptr;
    // The number itself is thrown away; only the end pointer matters, to show that digits were
    // read and nothing trails them.
    std::strtol(p, &end, 0);
    if (end == p || *end != '\0') return false;
    *value = p;
    ap->index++;
    return true;
}

// ---------------------------------------------------------------------------------------
// Run-method names

static bool starts_nocase(const char* text, std::size_t len, const char* word) {
    std::size_t n = std::strlen(word);
    return len >= n && strncasecmp(text, word, n) == 0;
}

static bool equals_nocase(const char* text, std::size_t len, const char* word) {
    return len == std::strlen(word) && strncasecmp(text, word, len) == 0;
}

// Maps the accepted spellings to one fixed name, or null when the text is unknown. The result is a
// string literal, so the records can keep the pointer without owning it.
const char* reset_method_name(const char* text, std::size_t length) {
    if (text == nullptr) return nullptr;
    // The longer names have to be tested first: "corevc" also starts with "core", and
    // "vectresetcatch" with "vectreset", so the next test would return "core" for both.
    if (starts_nocase(text, length, "corevc") || starts_nocase(text, length, "vectresetcatch"))
        return "corevc";
    if (starts_nocase(text, length, "core") || starts_nocase(text, length, "vectreset"))
        return "core";
    if (starts_nocase(text, length, "system") || starts_nocase(text, length, "sysresetreq"))
        return "system";
    // From here on the full length has to match, whereas the names above accept trailing
    // characters.
    if (equals_nocase(text, length, "soft")) return "soft";
    if (equals_nocase(text, length, "romstall") || equals_nocase(text, length, "bootromstall") ||
        equals_nocase(text, length, "sysromstall"))
        return "romstall";
    return nullptr;
}

// Without a comma the one method applies to flash and RAM alike. With a comma each side is read by
// itself, and an empty side becomes null: "system," gives flash_run "system" and ram_run null,
// which default_reset_methods later turns into "soft".
bool set_reset_methods(run_methods_t* rm, const char* text) {
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        const char* m = reset_method_name(text, std::strlen(text));
        if (m == nullptr) return false;
        rm->flash_run = m;
        rm->ram_run = m;
        return true;
    }
    std::size_t flen = static_cast<std::size_t>(comma - text);
    const char* ram = comma + 1;
    const char* fm = nullptr;
    const char* rmm = nullptr;
    // Both sides are checked before either field is stored, so an unknown name on one side leaves
    // the record as it was.
    if (flen > 0 && (fm = reset_method_name(text, flen)) == nullptr) return false;
    if (*ram != '\0' && (rmm = reset_method_name(ram, std::strlen(ram))) == nullptr) return false;
    rm->flash_run = fm;
    rm->ram_run = rmm;
    return true;
}

// An unknown name returns false and keeps the earlier method, as set_connect_reset does too.
bool set_flash_driver_reset(run_methods_t* rm, const char* text) {
    const char* m = reset_method_name(text, std::strlen(text));
    if (m == nullptr) return false;
    rm->flash_driver_reset = m;
    return true;
}

bool set_connect_reset(run_methods_t* rm, const char* text) {
    const char* m = reset_method_name(text, std::strlen(text));
    if (m == nullptr) return false;
    rm->connect_reset = m;
    return true;
}

// Copies the methods given by the user and then fills the gaps. It reads gr->package, so it has to
// run after the options have been parsed. flash_run itself gets no default and may stay null.
void default_reset_methods(Gdb_remote* gr, const run_methods_t* rm) {
    // Package prefixes whose flash driver is not started with "core" by default. n is the number
    // of characters compared, with case, so the first two entries match on QORD3M and QORD3V
    // whatever follows.
    static const struct {
        const char* prefix;
        std::size_t n;
    } families[] = {{"QORD3M7", 6}, {"QORD3V7", 6}, {"QOR5A", 5}, {"QOR5B", 5},
                    {"QOR5C", 5},   {"QOR5D", 5},   {"QOR5K", 5}};
    gr->flash_run = rm->flash_run;
    gr->ram_run = rm->ram_run;
    gr->flash_driver_reset = rm->flash_driver_reset;
    gr->connect_reset = rm->connect_reset;
    gr->preconnect_script = rm->preconnect_script;
    gr->connect_script = rm->connect_script;
    gr->reset_script = rm->reset_script;
    if (gr->ram_run == nullptr) gr->ram_run = "soft";
    // An explicit connect method comes first, then the flash method, then "system". With only
    // "--reset core" given, the connection uses "core" too.
    if (gr->connect_reset == nullptr) gr->connect_reset = gr->flash_run;
    if (gr->connect_reset == nullptr) gr->connect_reset = "system";
    // Only a missing method is derived. An unlisted or absent package gets "core"; a listed one
    // follows the flash method, or uses "system" when there is none.
    if (gr->flash_driver_reset == nullptr) {
        const char* m = "core";
        if (gr->package != nullptr) {
            for (const auto& f : families) {
                if (std::strncmp(gr->package, f.prefix, f.n) == 0) {
                    m = gr->flash_run != nullptr ? gr->flash_run : "system";
                    break;
                }
            }
        }
        gr->flash_driver_reset = m;
    }
}

// ---------------------------------------------------------------------------------------
// Record defaults

void flash_request_init(flash_request_t* fr) {
    // The old list has to be released before the assignment overwrites its pointer. The record
    // must therefore already be constructed when it gets here; raw memory would pass a random
    // pointer to the release.
    flash_regions_free(&fr->regions);
    *fr = flash_request_t();
    // Besides being the starting value, the default operation is how the parser recognises that no
    // operation has been chosen yet.
    fr->operation = stub_build.default_operation;
    fr->regions = flash_regions_new();
}

void flash_request_free(flash_request_t* fr) { flash_regions_free(&fr->regions); }

void stub_request_init(stub_request_t* sr) { *sr = stub_request_t(); }

void chip_params_init(chip_params_t* cp) { *cp = chip_params_t(); }

void gdb_remote_init(Gdb_remote* gr) {
    // The destructor drops the lists; construction gives the zero-filled defaults.
    std::destroy_at(gr);
    std::construct_at(gr);
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

// Numbers: base 0 unless named; returns false when no digit was read, text trails or the
// value does not fit the int it is kept in (it is never cut to its low bits).
bool read_long(const char* text, int base, long* out, bool* trailing = nullptr) {
    // strtol sets errno on overflow but does not clear it on success, so it has to be reset first
    // or an older ERANGE would reject a good number.
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, base);
    if (trailing != nullptr) *trailing = end != text && *end != '\0';
    if (end == text || *end != '\0') return false;
    // Where long has 64 bits, 3000000000 is read without ERANGE but does not fit an int, so the
    // bounds are tested as well. *out is not written on failure.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = v;
    return true;
}

// Unlike read_long, it writes *out and *trailing in every case, and it does not report overflow: a
// number that is too large comes back as ULONG_MAX.
bool read_ulong(const char* text, unsigned long* out, bool* trailing) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    *trailing = *end != '\0';
    *out = v;
    return end != text;
}

// A number for a 32-bit address or size: as read_ulong, and a value that does not fit in
// 32 bits (a negative one beyond -0xFFFFFFFF) counts as invalid, as trailing text does.
bool read_u32(const char* text, std::uint32_t* out, bool* invalid) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // strtoull accepts a minus sign and returns the negated value in 64 bits, so the sign has to
    // be found in the text. It skips leading blanks, hence the same skip here.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    // The range test uses the size of the number without its sign. "-0x100" has magnitude 0x100,
    // passes, and is stored as 0xFFFFFF00, which allows negative offsets.
    const unsigned long long magnitude = negative ? 0ull - v : v;
    *invalid = *end != '\0' || errno == ERANGE || magnitude > 0xFFFFFFFFull;
    *out = static_cast<std::uint32_t>(v);
    // An empty text reads as 0 and is not marked invalid; only this result shows that there were
    // no digits.
    return end != text;
}

// State shared by the option handlers during one parse_args call. Nothing in it is owned. The
// matchers move ap, the handlers fill the records, and setting err ends the parse after the
// current option. Only gdb may be null.
struct parse_ctx_t {
    argv_parse_t ap;
    flash_request_t* fr;
    stub_request_t* sr;
    chip_params_t* cp;
    Gdb_remote* gr;
    Gdb_sp_rem* gdb;
    int* msg_port;
    const char** gdb_socket;
    const char* err;  // pending error format; the option's first word is its argument
};

// Operations selected by --flash-<name>.
struct flash_op_t {
    const char* name;
    int code;
    // Selects the matcher as well: keyval for an operation with a file, otherwise a switch that
    // has to match the whole word.
    bool takes_file;
};
// Names that share a beginning may stand in any order, because both matchers refuse leftover text:
// "flash-mass-load-exec" tried against "flash-mass-load" leaves "-exec" and is passed over.
const flash_op_t flash_ops[] = {
    {"flash-erase", OP_ERASE, false},
    {"flash-mass-erase", OP_MASS_ERASE, false},
    {"flash-mass", OP_MASS_ERASE, false},
    {"flash-check", OP_BLANK_CHECK, false},
    {"flash-regions", OP_REGIONS, false},
    {"flash-mass-load-exec", OP_MASS_LOAD_EXEC, true},
    {"flash-mass-load", OP_MASS_LOAD, true},
    {"flash-load", OP_LOAD, true},
    {"flash-load-exec", OP_LOAD_EXEC, true},
    {"flash-load-partial", OP_LOAD_PARTIAL, true},
    {"flash-verify", OP_VERIFY, true},
    {"flash-check-file", OP_BLANK_CHECK, true},
    {"flash-dump", OP_DUMP, true},
};

// Claims every word that starts with "flash-", known or not. The other options with that
// beginning, such as --flash-dir, have to be tried before it.
bool opt_flash_operation(parse_ctx_t* c) {
    const char* rest;
    if (!arg_parse_prefix(&c->ap, "flash-", &rest)) return false;
    for (const flash_op_t& op : flash_ops) {
        const char* value = nullptr;
        const char* err = nullptr;
        bool hit;
        if (!op.takes_file) {
            hit = arg_parse_switch(&c->ap, op.name);
        } else {
            hit = arg_parse_keyval(&c->ap, op.name, &value, &err);
        }
        if (!hit) continue;
        // Only one operation is allowed, and repeating the same one is refused too. An OP_CONNECT
        // set earlier by --rst or --connect counts as a choice as well, unless it is the default.
        if (c->fr->operation != stub_build.default_operation) {
            c->err = "Ea: incompatible -flash-x operation specified: %s\n";
        } else if (op.takes_file && (err != nullptr || value == nullptr || value[0] == '\0')) {
            c->err = "Ea: invalid argument in command: %s\n";
        } else {
            // The file pointer refers to the argument word itself, so the words have to stay valid
            // as long as the request is used.
            c->fr->operation = op.code;
            if (op.takes_file) c->fr->file = value;
        }
        return true;
    }
    // arg_parse_prefix did not consume the word, so that is done here before the error is set.
    c->ap.index++;
    c->err = "Ea: invalid --flash-<command> option: %s\n";
    return true;
}

// Boot-ROM stall address (--romstall, --bootromstall).
bool opt_romstall(parse_ctx_t* c) {
    // Both options set the stall address. --bootromstall with an address also selects "romstall"
    // as the start and connect method, which --romstall leaves alone.
    const char* value = nullptr;
    const char* err = nullptr;
    bool boot = false;
    // Remembered to tell "--romstall=x" (index moves by 1) from "--romstall x" (index moves by 2).
    int start = c->ap.index;
    if (arg_parse_keyval(&c->ap, "romstall", &value, &err)) {
    } else if (arg_parse_keyval(&c->ap, "bootromstall", &value, &err)) {
        boot = true;
    } else {
        return false;
    }
    if (err != nullptr) {
        c->err = err;
        return true;
    }
    // This address stays in force for an empty value, for "default", and when the next word turns
    // out to be another option.
    uint32_t address = ROMSTALL_DEFAULT_ADDRESS;
    bool number_given = false;
    if (value[0] == '\0' || strcasecmp(value, "default") == 0) {
        // the default
    } else if (value[0] == '-' || value[0] == '=') {
        // Not a value: a following word is parsed as the next option.
        if (c->ap.index == start + 2) c->ap.index--;
    } else {
        // 0x20000000 is stored as given. 0 and 0xFFFFFFFF keep the default address, and so does a
        // negative number such as -1, which wraps to a value above 32 bits. A positive number
        // above 32 bits is an error.
        number_given = true;
        unsigned long v;
        bool trailing;
        bool digits = read_ulong(value, &v, &trailing);
        if (!digits || trailing) {
            c->err = "Ea: Invalid address in bootromstall (%s)\n";
        } else if (v > 0xFFFFFFFFul && std::strchr(value, '-') == nullptr) {
            c->err = "Ea: Invalid address in bootromstall (%s)\n";
        } else if (v != 0 && v != 0xFFFFFFFFul && v <= 0xFFFFFFFFul) {
            address = static_cast<uint32_t>(v);
        }
    }
    // Clearing ram_run drops an earlier --reset choice for RAM, so default_reset_methods falls
    // back to "soft". "--bootromstall default" does not get here and changes only the address.
    if (boot && number_given) {
        c->sr->run_methods.flash_run = "romstall";
        c->sr->run_methods.connect_reset = "romstall";
        c->sr->run_methods.ram_run = nullptr;
    }
    c->gr->romstall_address = address;
    return true;
}

// Reads up to ten comma-separated numbers. "1,0x10" gives 1, 16 and eight zeros. Every slot is
// overwritten, so a second --flash-protect replaces the first list completely.
bool opt_flash_protect(parse_ctx_t* c, const char* value) {
    int* list = c->cp->flash_protect;
    for (int i = 0; i < 10; i++) list[i] = 0;
    bool ok = true;
    int slot = 0;
    const char* p = value;
    while (slot < 10) {
        const char* comma = std::strchr(p, ',');
        std::size_t len = comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        char piece[64];
        // Each piece has to start with a digit, which rules out empty pieces, signs and blanks. A
        // refused piece takes no slot; the loop goes on, but the result is already false.
        if (len == 0 || len >= sizeof piece || !std::isdigit(static_cast<unsigned char>(p[0]))) {
            ok = false;
        } else {
            std::memcpy(piece, p, len);
            piece[len] = '\0';
            errno = 0;
            const long x = std::strtol(piece, nullptr, 0);
            if (errno == ERANGE || x > INT_MAX) ok = false;
            list[slot++] = static_cast<int>(x);
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return ok;
}

// One word (or option with its value). Returns false when nothing matched.
bool parse_one(parse_ctx_t* c) {
    // The tests run from top to bottom and the first match wins, so their order is part of the
    // syntax. Names with a glued value (-p, -c, -x, -s, -l) accept any word with their first
    // letter, so longer options with that letter belong above them. A true result means only that
    // the word was recognised; c->err tells whether its value was accepted.
    argv_parse_t* ap = &c->ap;
    flash_request_t* fr = c->fr;
    stub_request_t* sr = c->sr;
    chip_params_t* cp = c->cp;
    Gdb_remote* gr = c->gr;
    const char* v = nullptr;
    const char* kerr = nullptr;
    bool b = false;
    long n = 0;

// A key's value, or the pending "no arguments left" error.
#define KEY(name) (arg_parse_keyval(ap, name, &v, &kerr) && (kerr == nullptr || (c->err = kerr, false)))
// Like KEY, it is false both when the name does not match and when the value is missing.
// KEY_MATCHED tells these two cases apart.
#define SHORT(name) (arg_parse_shortval(ap, name, &v, &kerr) && (kerr == nullptr || (c->err = kerr, false)))
// True when the last KEY or SHORT found its name but no value. The branch then has to return true,
// because returning false would make parse_args replace the pending message with "Unrecognized
// option".
#define KEY_MATCHED() (kerr != nullptr)

    // This only sets a flag and parsing goes on, so a wrong word later on the line is still
    // reported.
    if (arg_parse_switch(ap, "help") || arg_parse_switch(ap, "h")) {
        sr->help = true;
        return true;
    }
    if (arg_parse_switch(ap, "args") || arg_parse_switch(ap, "a")) {
        sr->echo_args = true;
        return true;
    }
    if (arg_parse_switch(ap, "msgbox")) {
        std::fputs("waiting for you", stdout);
        // The text has no line end, so without the flush it could stay in the buffer for the whole
        // wait.
        std::fflush(stdout);
        msgbox_wait = true;
        while (msgbox_wait) sleep(1);
        return true;
    }
    if (arg_parse_switchval(ap, "local-io", &b)) {
        sr->local_io = b;
        return true;
    }
    if (KEY("iowait")) {
        // Asking for a wait limit turns local I/O on, as the stream and telnet options below do.
        sr->local_io = true;
        // "halt" is stored as -1; a number is a count of seconds.
        if (strcasecmp(v, "halt") == 0) sr->iowait = -1;
        else if (read_long(v, 0, &n)) sr->iowait = static_cast<int>(n);
        else c->err = "Ea: invalid --iowait value - expected no. of seconds or 'halt'";
        return true;
    }
    if (KEY_MATCHED()) return true;
    static const struct {
        const char* name;
        int slot;
        uint8_t mode;
    } streams[] = {{"stdin", 0, FD_MODE_R | FD_MODE_B},
                   {"stdout", 1, FD_MODE_W | FD_MODE_B},
                   {"stderr", 2, FD_MODE_W | FD_MODE_B}};
    for (const auto& s : streams) {
        if (KEY(s.name)) {
            sr->local_io = true;
            fd_map_set_stream(sr->fd_map, s.slot, v, s.mode);
            return true;
        }
        if (KEY_MATCHED()) return true;
    }
    // One port serves all three descriptors: 0 is read from it, 1 and 2 are written to it.
    if (KEY("telnet")) {
        sr->local_io = true;
        fd_map_set(sr->fd_map, FD_KIND_TELNET, 0, v, FD_MODE_R);
        fd_map_set(sr->fd_map, FD_KIND_TELNET, 1, v, FD_MODE_W);
        fd_map_set(sr->fd_map, FD_KIND_TELNET, 2, v, FD_MODE_W);
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("fd")) {
        // The returned text is later used as the format of the error line, with the option word as
        // its argument, so it may contain at most one %s.
        const char* e = fd_map_parse(v, &sr->local_io, sr->fd_map);
        if (e != nullptr) c->err = e;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("coreindex")) {
        // Only "--coreindex=" gets here with an empty value. It puts back -2, which the options
        // echo treats as not given. Text without any digits gives 0, while digits followed by
        // other text are an error.
        if (v[0] == '\0') {
            gr->core_index = -2;
        } else {
            char* end = nullptr;
            errno = 0;
            long x = std::strtol(v, &end, 0);
            if (end == v) gr->core_index = 0;
            else if (*end != '\0' || errno == ERANGE || x < INT_MIN || x > INT_MAX)
                c->err = "Ea: invalid coreindex value: %s\n";
            else gr->core_index = static_cast<int>(x);
        }
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("probehandle")) {
        // A probe is chosen by handle or by serial number, not both, whichever comes first on the
        // line.
        if (gr->probe_serial != nullptr) c->err = "Ea: option '--probehandle override': %s\n";
        else if (!read_long(v, 0, &n)) c->err = "Ea: invalid probehandle: %s\n";
        else gr->probe_handle = static_cast<int>(n);
        return true;
    }
    if (KEY_MATCHED()) return true;
    {
        int start = ap->index;
        if (KEY("probeserial")) {
            // A handle of 0 cannot be told from no handle, so it does not conflict with a serial
            // number.
            if (gr->probe_handle != 0) {
                c->err = "Ea: option '--probeserial override': %s\n";
            } else if (v[0] == '-' || v[0] == '=') {
                // The word after the key looks like another option, so it is given back and parsed
                // next; no serial number is stored. In the glued form there is nothing to give
                // back.
                if (ap->index == start + 2) ap->index--;
            } else {
                gr->probe_serial = v;
            }
            return true;
        }
        if (KEY_MATCHED()) return true;
    }
    if (KEY("dapstride")) {
        // The codes 1 to 4 are turned back into these words by format_effective_options, so the
        // two places have to change together.
        if (strcasecmp(v, "auto") == 0) gr->dap_stride = 1;
        else if (strcasecmp(v, "standard") == 0) gr->dap_stride = 2;
        else if (strcasecmp(v, "long") == 0) gr->dap_stride = 3;
        else if (strcasecmp(v, "short") == 0) gr->dap_stride = 4;
        else c->err = "Ea: invalid DAP stride: %s\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("cachelib")) {
        gr->cachelib = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    // The spelling without the inner dash; "--no-packed" is handled by the switch below. Both set
    // the flag in two records, which have to agree.
    if (arg_parse_switch(ap, "nopacked")) {
        sr->packed = false;
        gr->packed = false;
        return true;
    }
    if (arg_parse_switchval(ap, "packed", &b)) {
        sr->packed = b;
        gr->packed = b;
        return true;
    }
    if (KEY("rtos")) {
        // Whether the option was given is kept apart from its value, so an explicit "off" differs
        // from no option at all.
        if (strcasecmp(v, "on") == 0 || strcasecmp(v, "off") == 0) {
            gr->rtos_given = true;
            gr->rtos_on = strcasecmp(v, "on") == 0;
        } else {
            gr->rtos_given = false;
            c->err = "Ea: expected 'on' or 'off': %s\n";
        }
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("preconnectscript")) {
        sr->run_methods.preconnect_script = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("connectscript")) {
        sr->run_methods.connect_script = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("resetscript")) {
        sr->run_methods.reset_script = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switchval(ap, "attach", &b)) {
        gr->attach = b;
        return true;
    }
    if (arg_parse_switchval(ap, "info-romdevs", &b)) {
        // Of the two ROM listing options the later one decides. This one always clears info_roms,
        // while --info-roms sets or clears both flags, so "--info-roms --info-romdevs" ends with
        // only info_romdevs set.
        sr->info_romdevs = b;
        sr->info_roms = false;
        return true;
    }
    if (arg_parse_switchval(ap, "info-roms", &b)) {
        sr->info_roms = b;
        sr->info_romdevs = b;
        return true;
    }
    if (arg_parse_switchval(ap, "info-paths", &b)) {
        sr->info_paths = b;
        return true;
    }
    // Two names for one field; the second is tried only when the first was not the word at hand.
    if (KEY("load-base") || (!KEY_MATCHED() && KEY("base"))) {
        std::uint32_t x;
        bool invalid;
        read_u32(v, &x, &invalid);
        if (invalid) c->err = "Ea: invalid load-base address/offset: %s\n";
        else fr->base = x;
        return true;
    }
    if (KEY_MATCHED()) return true;
    // Has to stay above -s, which would read "-size=16" as the speed "ize=16".
    if (KEY("size")) {
        std::uint32_t x;
        bool invalid;
        read_u32(v, &x, &invalid);
        if (invalid) c->err = "Ea: invalid size - %s\n";
        else fr->size = x;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("area")) {
        fr->area = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("flash-dir")) {
        // A true result from AddFlashDir is recorded as the default directory having been added;
        // -x does the same for the part directories.
        if (gr->AddFlashDir(v)) sr->flash_default_added = true;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switch(ap, "no-flash-dir-default")) {
        sr->no_flash_dir_default = true;
        return true;
    }
    if (arg_parse_switchval(ap, "flash-hashing", &b)) {
        gr->flash_hashing = b;
        return true;
    }
    if (arg_parse_switch(ap, "region-clear")) {
        // Acts on the list as it stands now: regions given earlier, also those from the options
        // variable, are dropped, and later ones are kept.
        flash_regions_clear(fr->regions);
        return true;
    }
    if (KEY("region")) {
        if (!flash_regions_parse(fr->regions, v)) c->err = "Ea: invalid flash region specification: %s\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("flash-driver-reset")) {
        if (!set_flash_driver_reset(&sr->run_methods, v))
            c->err = "Ea: unknown --flash-driver-reset type (see --help)\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("connect-reset")) {
        if (!set_connect_reset(&sr->run_methods, v))
            c->err = "Ea: unknown --connect-reset type (see --help)\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switchval(ap, "vc", &b)) {
        // A switch in the chip parameters. It is separate from the method of the same name in
        // run_methods, which --connect-reset sets.
        cp->connect_reset = b;
        return true;
    }
    if (KEY("romstalldelay")) {
        // Milliseconds in 32 bits: a wider or negative value is refused, not cut (-1 would
        // wait for weeks).
        std::uint32_t x;
        bool invalid;
        read_u32(v, &x, &invalid);
        // read_u32 would accept "-1" and store 0xFFFFFFFF, so the sign is looked for separately.
        if (invalid || std::strchr(v, '-') != nullptr) c->err = "Ea: invalid romstalldelay - %s\n";
        else gr->romstall_delay = x;
        return true;
    }
    if (KEY_MATCHED()) return true;
    // This handler stores its own error in c->err, including a missing value, so no KEY_MATCHED
    // test follows.
    if (opt_romstall(c)) return true;
    if (KEY("flash-driver")) {
        gr->flash_driver = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("flash-protect")) {
        if (!opt_flash_protect(c, v)) c->err = "Ea: invalid -flash-protect command: %s\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switch(ap, "rst")) {
        fr->rst = true;
        // An operation already chosen is kept and only gains the reset. If none was chosen, the
        // option selects OP_CONNECT.
        if (fr->operation == stub_build.default_operation) fr->operation = OP_CONNECT;
        return true;
    }
    if (arg_parse_switch(ap, "connect")) {
        // Unlike --rst, this is an operation of its own and is refused once another one has been
        // chosen.
        if (fr->operation == stub_build.default_operation) {
            gr->connect = true;
            fr->operation = OP_CONNECT;
        } else {
            c->err = "Ea: incompatible operation already specified: %s\n";
        }
        return true;
    }
    // Stays below --flash-dir, --flash-hashing, --flash-driver, --flash-driver-reset and
    // --flash-protect, which it would otherwise report as invalid operations.
    if (opt_flash_operation(c)) return true;
    if (arg_parse_switch(ap, "vtreftrack")) {
        gr->vtref_track = true;
        return true;
    }
    if (KEY("vendor")) {
        gr->vendor = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("reset")) {
        // "--reset=" is accepted and changes nothing. "hard" is not a run method known to
        // reset_method_name, so it has to be caught before set_reset_methods.
        if (v[0] == '\0') {
        } else if (strncasecmp(v, "hard", 4) == 0) {
            sr->hard_reset = true;
        } else if (!set_reset_methods(&sr->run_methods, v)) {
            c->err = "Ea: unknown --reset type (see --help)\n";
        }
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("rd")) {
        // Base 10 here and for --rh, --msg-port and -s: "010" is ten, not eight, and "0x10" or
        // "10ms" is refused for its trailing text.
        if (v[0] == '\0' || !read_long(v, 10, &n)) c->err = "Ea: Missing/invalid reset delay (ms) in rd=: %s\n";
        else cp->reset_delay = static_cast<int>(n);
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("rh")) {
        if (v[0] == '\0' || !read_long(v, 10, &n)) c->err = "Ea: Missing/invalid reset hold time (ms) in rh=: %s\n";
        else cp->reset_hold = static_cast<int>(n);
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("msg-port")) {
        if (v[0] == '\0' || !read_long(v, 10, &n)) c->err = "Ea: Missing/invalid Message port in msg-port=: %s\n";
        else *c->msg_port = static_cast<int>(n);
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switchval(ap, "mi", &b)) {
        cp->is_mi = b;
        return true;
    }
    if (arg_parse_switchval(ap, "kill-server", &b)) {
        cp->kill_server = b;
        return true;
    }
    if (KEY("server")) {
        *c->gdb_socket = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("wire")) {
        // The word is kept as typed, so "SWD" stays in capitals and whoever reads wire has to
        // allow for that.
        if (strcasecmp(v, "jtag") == 0 || strcasecmp(v, "swd") == 0) gr->wire = v;
        else c->err = "Ea: invalid wire type: %s\n";
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("driver")) {
        gr->driver = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("cache")) {
        // Only a value starting with "ena" has an effect; other text is accepted and leaves the
        // setting as it was.
        if (strncasecmp(v, "ena", 3) == 0) cp->cache_enable = true;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switch(ap, "d")) {
        std::fputs("Ea: Test output onto stderr\nFor Eclipse testing\n", stderr);
        return true;
    }
    if (arg_parse_switchval(ap, "g", &b) || arg_parse_switchval(ap, "progress", &b)) {
        cp->progress = b;
        return true;
    }
    if (arg_parse_switchval(ap, "log-progress", &b)) {
        cp->log_progress = b ? 1 : 0;
        return true;
    }
    if (arg_parse_switch(ap, "v")) {
        sr->version_only = true;
        return true;
    }
    // Tried ahead of -p, whose glued form would otherwise take this word.
    if (KEY("pellow-port")) {
        gr->pellow_port = static_cast<int>(std::strtol(v, nullptr, 0));
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("package") || (!KEY_MATCHED() && SHORT("p"))) {
        if (v[0] == '\0') c->err = "Ea: Missing chip/board name for -p: %s\n";
        else gr->package = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    // "-c 100,400" reads 100 into clock_khz, finds the comma, then reads 400 into clock_pllkhz. A
    // single number leaves the second field alone.
    if (SHORT("c")) {
        char* end = nullptr;
        errno = 0;
        long k = std::strtol(v, &end, 0);
        if (end == v || errno == ERANGE || k < INT_MIN || k > INT_MAX) {
            c->err = "Ea: Invalid Clock freq (in KHz): %s\n";
        } else {
            cp->clock_khz = static_cast<int>(k);
            if (*end == ',') {
                const char* p = end + 1;
                // Cleared again so that the range test below concerns only the second number.
                errno = 0;
                long pll = std::strtol(p, &end, 0);
                if (end == p || errno == ERANGE || pll < INT_MIN || pll > INT_MAX) c->err = "Ea: Invalid Clock freq (in KHz): %s\n";
                else cp->clock_pllkhz = static_cast<int>(pll);
            }
            // end belongs to whichever number was read last, so this one test catches trailing
            // text after either of them, as in "100x" or "100,400x".
            if (c->err == nullptr && *end != '\0') c->err = "Ea: Invalid Clock freq (in KHz): %s\n";
        }
        return true;
    }
    if (KEY_MATCHED()) return true;
    // "x!" has to come first; "x" alone would also match the word and take "!" as the start of the
    // directory.
    if (SHORT("x!") || (!KEY_MATCHED() && SHORT("x"))) {
        if (gr->AddPartDir(v)) sr->part_default_added = true;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (arg_parse_switch(ap, "no-x-bin")) {
        sr->no_x_bin = true;
        return true;
    }
    // New options starting with "s" that take part in this table belong above this line, or their
    // names will be read as a speed.
    if (SHORT("s")) {
        if (!read_long(v, 10, &n) || n <= 0) c->err = "Ea: Missing/invalid probe/emulator speed (-s) in %s\n";
        else gr->speed_khz = static_cast<int>(n);
        return true;
    }
    if (KEY_MATCHED()) return true;
    {
        // "--debug 3", "--debug=3" and "-3" are equivalent. Levels 0 to 4 are accepted.
        bool hit = false;
        if (KEY("debug")) hit = true;
        else if (KEY_MATCHED()) return true;
        else if (arg_parse_numval(ap, &v)) hit = true;
        if (hit) {
            if (!read_long(v, 0, &n) || n < 0 || n > 4) {
                c->err = "Ea: Missing or invalid debug level in '%s'\n";
            } else {
                sr->debug_level = static_cast<int>(n);
                // The level takes effect at once, while the remaining words are still waiting to
                // be parsed.
                if (c->gdb != nullptr) c->gdb->SetDebugLevel(static_cast<int>(n));
            }
            return true;
        }
    }
    if (KEY("log")) {
        sr->log_file = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    // Any word starting with "l" that no earlier test took ends up here as a log file name:
    // "-lout.txt" gives "out.txt". New options with that letter therefore go above.
    if (arg_parse_prefixkey(ap, "l", &v)) {
        sr->log_file = v;
        return true;
    }
    if (KEY("err")) {
        sr->err_file = v;
        return true;
    }
    if (KEY_MATCHED()) return true;
    if (KEY("apindex")) {
        gr->ap_index_limit = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        return true;
    }
    if (KEY_MATCHED()) return true;
#undef KEY
#undef SHORT
#undef KEY_MATCHED
    // Nothing matched, and since failed matchers do not move the index, it still points at the
    // unknown word.
    return false;
}

}  // namespace

bool parse_args(flash_request_t* fr, stub_request_t* sr, chip_params_t* cp, Gdb_remote* gr,
                int* msg_port, const char** gdb_socket, int* argc, const char*** argv,
                Gdb_sp_rem* gdb) {
    // All four records are reset first, so settings made before the call are lost. They have to be
    // constructed objects already. After a false return they hold whatever was read before the
    // error, and *argc and *argv are unchanged.
    flash_request_init(fr);
    stub_request_init(sr);
    chip_params_init(cp);
    gdb_remote_init(gr);
    // The reset of gr dropped its directory lists. They have to exist again before tracing is set
    // on them and before --flash-dir or -x adds to them.
    gr->CreateDirLists();
    if ((startup_trace_mask & TRACE_DIR_SEARCH) != 0) {
        gr->part_dirs->SetTrace(nullptr, "Ns: part dirs - ");
        gr->flash_dirs->SetTrace(nullptr, "Ns: flash dirs - ");
    }
    int dummy_port = 0;
    const char* dummy_socket = nullptr;
    if (msg_port == nullptr) msg_port = &dummy_port;
    if (gdb_socket == nullptr) gdb_socket = &dummy_socket;
    *msg_port = 0;
    *gdb_socket = nullptr;

    parse_ctx_t c;
    c.ap.argc = *argc;
    c.ap.argv = *argv;
    c.ap.index = 1;
    c.fr = fr;
    c.sr = sr;
    c.cp = cp;
    c.gr = gr;
    c.gdb = gdb;
    c.msg_port = msg_port;
    c.gdb_socket = gdb_socket;
    c.err = nullptr;

    if (c.ap.argc >= 1) {
        // Stops at the first "--", wherever it came from. If the options variable contains one,
        // the command-line arguments after it are no longer read as options and are returned as
        // plain words.
        while (c.err == nullptr && c.ap.index < c.ap.argc &&
               std::strcmp(c.ap.argv[c.ap.index], "--") != 0) {
            // The matchers move the index past the value, so the start is kept to name the option
            // itself in the error line.
            int start = c.ap.index;
            if (!parse_one(&c)) {
                c.err = "Ea: Unrecognized option: %s\n";
                c.ap.index = start + 1;
            }
            // Checked after both results, since a word that was recognised but has a bad value
            // also returns true.
            if (c.err != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
                // The format comes from the program's own error texts, and the user's word is
                // passed only as the argument, so percent signs in it are printed as they are.
                std::fprintf(stderr, c.err, c.ap.argv[start]);
#pragma GCC diagnostic pop
                std::fflush(stderr);
                return false;
            }
        }
    }
    // For "prog -p X -- a b" the loop stops at index 3; after the step, *argc is 6 - 4 = 2 and
    // *argv points at "a". A "--" at the very end gives 0, which differs from the -1 used when
    // there was none.
    if (c.ap.argc >= 1 && c.ap.index < c.ap.argc) {
        c.ap.index++;  // the "--"
        *argc = c.ap.argc - c.ap.index;
        *argv = c.ap.argv + c.ap.index;
    } else {
        *argc = -1;
        *argv = c.ap.argv + c.ap.argc;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Effective options

namespace {

// Appends to a terminated text, never past size-1 characters.
struct text_out_t {
    char* buf;
    std::size_t size;
    // Length of the text without its terminator. It has to be measured again whenever something
    // other than add writes into buf.
    std::size_t used;
    bool cut;

    // The format is argument 2 for the compiler's check because the hidden object pointer counts
    // as argument 1.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // With one byte left there is room only for the terminator, so the text counts as full.
        if (used + 1 >= size) {
            cut = true;
            return;
        }
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf + used, size - used, format, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length it needed, not what it wrote. With size 16, used 10 and 8
        // new characters, only 5 fit, and used becomes 15 instead of 18.
        if (static_cast<std::size_t>(n) >= size - used) {
            used = size - 1;
            cut = true;
        } else {
            used += static_cast<std::size_t>(n);
        }
    }

    // One switch that differs from its default: "-x ", "--name " or "--no-name ".
    void sw(const char* name, bool on, bool dflt) {
        // A value equal to its default prints nothing. Otherwise "g" gives "-g " when on and
        // "--no-g " when off.
        if (on == dflt) return;
        if (!on) add("--no-%s ", name);
        else if (name[1] == '\0') add("-%s ", name);
        else add("--%s ", name);
    }

    void dirs(DirPath* list, const char* prefix) {
        if (list == nullptr || used + 1 >= size) return;
        // Format gets the whole buffer rather than its free end, so the length is taken from the
        // text afterwards. A false result counts as a cut only when the list has entries.
        if (!list->Format(buf, size, prefix, "\" ", "")) cut = cut || !list->IsEmpty();
        used = std::strlen(buf);
    }
};

// The result is used as a printf format with the file name as its one argument, so a new entry may
// hold at most one %s. Null means that nothing is printed.
const char* op_text(int op) {
    switch (op) {
    case OP_MASS_ERASE: return "--flash-mass-erase ";
    case OP_ERASE: return "--flash-erase ";
    case OP_LOAD: return "--flash-load \"%s\" ";
    case OP_LOAD_EXEC: return "--flash-load-exec \"%s\" ";
    case OP_LOAD_PARTIAL: return "--flash-load-partial \"%s\" ";
    case OP_MASS_LOAD: return "--flash-mass-load \"%s\" ";
    case OP_MASS_LOAD_EXEC: return "--flash-mass-load-exec \"%s\" ";
    case OP_VERIFY: return "--flash-verify \"%s\" ";
    case OP_DUMP: return "--flash-dump %s ";
    case OP_CONNECT: return "--connect ";
    case OP_REGIONS: return "--flash-regions ";
    default: return nullptr;
    }
}

}  // namespace

void format_effective_options(char* buf, std::size_t size, const flash_request_t* fr,
                              const stub_request_t* sr, const chip_params_t* cp,
                              const Gdb_remote* gr, int msg_port, int word_count,
                              const char* const* words) {
    // The buffer is made an empty text first, because the helpers called below measure it with
    // strlen.
    if (buf == nullptr || size == 0) return;
    buf[0] = '\0';
    text_out_t t{buf, size, 0, false};
    // Freshly constructed records supply the defaults for the comparisons below, so a changed
    // default in options.h carries over by itself.
    static const stub_request_t sd;
    static const chip_params_t cd;

    if (sr->version_only) t.add("-v ");
    if (sr->help) t.add("--help ");
    if (sr->err_file != nullptr) t.add("--err \"%s\" ", sr->err_file);
    if (sr->log_file != nullptr) t.add("--log \"%s\" ", sr->log_file);
    if (sr->debug_level != 0) t.add("--debug %d ", sr->debug_level);
    t.sw("info-region", sr->info_paths, sd.info_paths);
    t.sw("info-romdevs", sr->info_romdevs, sd.info_romdevs);
    t.sw("info-roms", sr->info_roms, sd.info_roms);
    t.sw("local-io", sr->local_io, sd.local_io);
    if (sr->iowait > 0) t.add("--iowait %d ", sr->iowait);
    if (!sr->packed) t.add("--no-packed ");
    // fd_map_format writes to the buffer directly instead of through add, so the room is checked
    // before and the length measured after.
    if (t.used + 1 < t.size) {
        if (!fd_map_format(buf, size, sr->fd_map)) t.cut = true;
        t.used = std::strlen(buf);
    }
    if (gr->package != nullptr) t.add("-p %s ", gr->package);
    if (gr->vendor != nullptr) t.add("--vendor %s ", gr->vendor);
    if (gr->flash_driver != nullptr) t.add("--flash-driver \"%s\" ", gr->flash_driver);
    if (gr->romstall_address != 0) t.add("--romstall 0x%X ", gr->romstall_address);
    if (gr->romstall_delay != 0) t.add("--romstalldelay %d ", static_cast<int>(gr->romstall_delay));
    if (gr->driver != nullptr) t.add("--driver %s ", gr->driver);
    if (gr->attach) t.add("--attach ");
    if (gr->wire != nullptr) t.add("--wire %s ", gr->wire);
    if (gr->speed_khz != 0) t.add("-s %d ", gr->speed_khz);
    const run_methods_t& rm = sr->run_methods;
    // A hard reset hides the run methods. Otherwise both sides are printed around the comma, and a
    // null side stays empty, which set_reset_methods reads back as null.
    if (sr->hard_reset) t.add("--reset hard ");
    else if (rm.flash_run != nullptr || rm.ram_run != nullptr)
        t.add("--reset %s,%s ", rm.flash_run != nullptr ? rm.flash_run : "",
              rm.ram_run != nullptr ? rm.ram_run : "");
    if (rm.flash_driver_reset != nullptr) t.add("--flash-driver-reset %s ", rm.flash_driver_reset);
    if (rm.connect_reset != nullptr) t.add("--connect-reset %s ", rm.connect_reset);
    if (fr->rst) t.add("--rst ");
    if (fr->regions != nullptr && t.used + 1 < t.size) {
        if (!flash_regions_format_options(fr->regions, buf, size)) t.cut = true;
        t.used = std::strlen(buf);
    }
    // Serving GDB and running a script have no operation option of their own. The hashing switch
    // is printed only along with an operation.
    if (fr->operation != OP_GDB_SERVER && fr->operation != OP_SCRIPT) {
        const char* file = fr->file != nullptr ? fr->file : "";
        // Kept out of op_text because this one code has two spellings, told apart by whether a
        // file was given.
        if (fr->operation == OP_BLANK_CHECK) {
            if (fr->file != nullptr) t.add("--flash-check-file %s ", fr->file);
            else t.add("--flash-check ");
        } else if (const char* ot = op_text(fr->operation)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
            t.add(ot, file);
#pragma GCC diagnostic pop
        }
        t.sw("flash-hashing", gr->flash_hashing, true);
    }
    if (fr->area != nullptr) t.add("--area %s ", fr->area);
    // All ones marks a base or size that was not given, so that value does not appear in the echo.
    if (fr->base != 0xFFFFFFFFu) t.add("--base 0x%X ", fr->base);
    if (fr->size != 0xFFFFFFFFu) t.add("--size 0x%X ", fr->size);
    if (cp->clock_khz != 0 && cp->clock_pllkhz != 0) t.add("-c %d,%d ", cp->clock_khz, cp->clock_pllkhz);
    else if (cp->clock_khz != 0) t.add("-c %d ", cp->clock_khz);
    if (cp->reset_hold != 50) t.add("--rh %d ", cp->reset_hold);
    if (cp->reset_delay != 0) t.add("--rd %d ", cp->reset_delay);
    if (cp->connect_reset) t.add("--vc ");
    bool protect_set = false;
    // Slots hold -1 until the option is used, and the parser then overwrites all ten, so one other
    // value shows that it was given.
    for (int i = 0; i < 10; i++) protect_set = protect_set || cp->flash_protect[i] != -1;
    if (protect_set) {
        t.add("--protect %d", cp->flash_protect[0]);
        for (int i = 1; i < 10; i++) t.add(",%d", cp->flash_protect[i]);
        t.add(" ");
    }
    if (cp->cache_enable) t.add("--cache %s ", "ena");
    t.sw("g", cp->progress, cd.progress);
    // The field can hold more than on and off. Once it differs from its default, passing the
    // opposite of its state as the default makes sw print it in either case.
    if (cp->log_progress != cd.log_progress) t.sw("log-progress", cp->log_progress == 1, !(cp->log_progress == 1));
    t.sw("mi", cp->is_mi, cd.is_mi);
    t.sw("kill-server", cp->kill_server, cd.kill_server);
    t.dirs(gr->flash_dirs, "--flash-dir \"");
    if (sr->no_flash_dir_default) t.add("--no-flash-dir-default ");
    t.dirs(gr->part_dirs, "-x \"");
    if (sr->no_x_bin) t.add("--no-x-bin ");
    if (gr->core_index != -2) t.add("--coreindex %d ", gr->core_index);
    if (gr->probe_handle != 0) t.add("--probehandle %d ", gr->probe_handle);
    if (gr->probe_serial != nullptr) t.add("--probehserial %s ", gr->probe_serial);
    // The reverse of the --dapstride table in parse_one; 1 (auto) is the value left out.
    if (gr->dap_stride != 1) {
        const char* s = gr->dap_stride == 2   ? "standard"
                        : gr->dap_stride == 3 ? "long"
                        : gr->dap_stride == 4 ? "short"
                                              : "<invalid>";
        t.add("--dapstride %s ", s);
    }
    if (gr->cachelib != nullptr) t.add("--cachelib %s ", gr->cachelib);
    if (gr->rtos_given) t.add("--rtos %s ", gr->rtos_on ? "on" : "off");
    if (rm.preconnect_script != nullptr) t.add("--preconnectscript %s ", rm.preconnect_script);
    if (rm.connect_script != nullptr) t.add("--connectscript %s ", rm.connect_script);
    if (rm.reset_script != nullptr) t.add("--resetscript %s ", rm.reset_script);
    if (gr->vtref_track) t.add("--vtreftrack ");
    if (msg_port != 0) t.add("--msg-port %d ", msg_port);
    if (gr->pellow_port != 0) t.add("--pellow-port %d", gr->pellow_port);
    if (word_count > 0 && words != nullptr) {
        // The pellow-port item ends without a blank; keep "--" a word of its own.
        if (t.used > 0 && buf[t.used - 1] != ' ') t.add(" ");
        t.add("-- ");
        for (int i = 0; i < word_count; i++) t.add("%s ", words[i]);
    }
}

// ---------------------------------------------------------------------------------------
// Usage

void print_usage(const char* program) {
    FILE* e = stderr;
    std::fprintf(e, "usage: %s [-v | --flash-<op> | --reset hard] [arguments]\n",
                 program != nullptr ? program : "");
    static const char* const lines[] = {
        "  -v                      print the version banner and exit",
        "  --args                  print the effective options",
        "  --no-info-roms          do not list the CoreSight ROM tables after connecting",
        "  --[no-]info-flash       list the flash regions after connecting",
        "  --flash-<op>            one flash operation, then exit; <op> is one of:",
        "       driver <drv>         default flash driver file",
        "       load <f>             erase, then program the file",
        "       load-exec <f>        as load, then run it with local semihosted I/O",
        "       load-partial <f>     program the file without erasing first",
        "       erase                erase the flash page by page",
        "       mass-erase           erase the whole flash at once",
        "       mass-load <f>        mass erase, then program the file",
        "       mass-load-exec <f>   as mass-load, then run it with local semihosted I/O",
        "       check                blank check the flash",
        "       check-file <f>       blank check the flash the file would occupy",
        "       verify <f>           compare the flash with the file",
        "       dump <f>             write the flash (--base, --size) to the file",
        "       dir <dir>            add a flash-driver directory",
        "       regions              list the flash regions",
        "  --connect               connect and halt the core, report what was found, then exit (no reset)",
        "  --flash-dir <dir>       add a flash-driver directory (empty: the default one)",
        "  --flash-hashing         compare sector hashes while programming (default)",
        "  --no-flash-dir-default  do not add the default flash-driver directory",
        "  -x <dir>                add a part-description directory (empty: the default one)",
        "  --no-x-bin              do not add the executable's directory to the part directories",
        "  --region-clear          drop the flash regions defined outside the command line",
        "  --region <name>:<a>,<l>,<drv>  add a flash region at address a, l bytes long",
        "  --area <name>           flash area that gives --base and --size",
        "  --base <addr>           load base or offset of a binary file, start of a check or dump",
        "  --size <bytes>          byte count of a check or dump",
        "  --info-paths            list the flash-driver and part-description directories",
        "  --attach                attach to a running target without reset or halt",
        "  --rst                   reset the target before the operation",
        "  --no-packed             the probe does not support packed transfers",
        "  --dapstride [auto|standard|long|short]  DAP address-increment stride",
        "  --apindex <limit>       highest AP index to query (default 256)",
        "  --pellow-port <port>    TCP port of the probe server",
        "  --local-io              semihosted I/O through local streams",
        "  --fd <n>:<m>:<f>        redirect target descriptor n (mode m of r,w,a,b,+) to file f",
        "                          (\"-\" a standard stream, \":telnet:<port>\" a telnet port)",
        "  --iowait halt           end the local I/O session when the CPU halts",
        "  --iowait <n>            end the local I/O session after n seconds",
        "  --stdin <file>          target standard input from the file",
        "  --stdout <file>         target standard output to the file",
        "  --stderr <file>         target standard error to the file",
        "  --telnet <port>         target standard streams on a telnet port",
        "",
        "Arguments for use with GDB (in GDB 'target extended-remote |' command):",
        "  -p <chip>[/<package>]   chip and/or board name",
        "  --vendor <name>         vendor of the chip (default Bralt)",
        "  --log <file>            log file (\"-\": the standard error stream)",
        "  -l<file>                the same as --log",
        "  --err <file>            file that replaces the standard error stream",
        "  --debug <n>             log level: 0=none, 1=comms, 2=+target, 3=+parse-errs, 4=+commands",
        "                          (default comms (1))",
        "  --reserve <n>           reserve n hardware breakpoints",
        "  --reserve-wp            reserve a watchpoint",
        "  --rtck                  adaptive clocking",
        "  -s <khz>                maximum probe speed in kHz",
        "  -g                      progress lines for the IDE",
        "  --mi                    GDB talks through its machine interface",
        "  --kill-server           exit when the GDB connection closes",
        "  --reset hard            pulse the target's reset line and exit",
        "  --reset <flash-method>[,<ram-method>]  how code loaded into flash (RAM) is started",
        "  --flash-driver-reset <method>  how the flash driver is started",
        "  --vc                    reset through vector catch on the first connection",
        "  --connect-reset <method>  reset method on connection",
        "                          methods: system/sysresetreq (SYSRESETREQ), core/vectreset",
        "                          (VECTRESET), soft",
        "  --preconnectscript <f>  script run before the first connection",
        "  --connectscript <f>     script run at the first connection",
        "  --romstall [default|<address>]  stall the boot ROM with a read watch on the address",
        "                          (default SYSTCKCAL, 0x40000040)",
        "  --romstalldelay <ms>    delay between SYSRESETREQ and the next debug access",
        "  --rd <ms>               delay after releasing reset",
        "  --rh <ms>               reset hold time",
        "  --resetscript <f>       script run for resets and restarts",
        "  --wire <type>           jtag, swd (default)",
        "  --cache <ena|dis>       target memory read cache",
        "  --cachelib <f>          cache plug-in library",
        "  --rtos <on|off>         RTOS thread awareness",
        "  --server <skt>          serve GDB on [<host>]:<port> (default host 127.0.0.1;",
        "                          0.0.0.0:<port> serves every address)",
        "  --probehandle           index of the probe to use",
        "  --probeserial <USB serial>  serial number of the probe to use",
        "  --coreindex             AP index (JTAG TAP) of the core",
    };
    // The lines are passed as arguments, not as formats, so a percent sign in the help text needs
    // no doubling.
    for (const char* line : lines) std::fprintf(e, "%s\n", line);
}

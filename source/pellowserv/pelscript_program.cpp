// pelscript program store: numbered lines kept in ascending order, and the commands that
// manage and run them (LIST, NEW, LOAD, SAVE, DELETELINE, RENUMBER, RUN, HELP) plus the
// script runner's file loading. The store is process-wide and shared by every session.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/path_util.h"
#include "common/rpc_wire.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {

// A line about to be freed must not stay reachable from the jump request or a return
// stack (they outlive NEW): such references become "none", which ends a run.
void forget_line(const Script_Line* l) {
    // Works by comparing addresses, so it has to run while the line is still allocated. Once the
    // memory is freed, a new line could get the same address and be taken for the old one.
    Script_State& g = g_Script;
    if (g.jump_target == l) g.jump_target = nullptr;
    // The whole array is scanned, not just the part below repeat_count, so slots above the count
    // lose the pointer too. The counts stay as they are: an entry turns into null but is not
    // popped.
    for (unsigned i = 0; i < SCRIPT_REPEAT_DEPTH; ++i)
        if (g.repeat_stack[i] == l) g.repeat_stack[i] = nullptr;
    for (unsigned i = 0; i < SCRIPT_GOSUB_DEPTH; ++i)
        if (g.gosub_stack[i] == l) g.gosub_stack[i] = nullptr;
    // Only the line of a FOR entry is cleared. Its variable and limit stay, so the entry still
    // counts but has no line to go back to.
    for (unsigned i = 0; i < SCRIPT_FOR_DEPTH; ++i)
        if (g.for_stack[i].line == l) g.for_stack[i].line = nullptr;
    // Script_RunProgram relies on this. After each statement it compares g.current with the line
    // it just ran, and the null stored here tells it that the line is gone.
    if (g.current == l) g.current = nullptr;
}

// Owns the release of a line and its text, but does not unlink it. The caller must already have
// taken it out of the list and saved next if it still needs it.
void free_line(Script_Line* l) {
    forget_line(l);
    std::free(l->text);
    std::free(l);
}

// Reads numbered lines from a file into the store: leading white space (blank lines too)
// is skipped, then a decimal number (optional sign; 0 when the line has none), kept to 16
// bits, then the rest of the line, which may hold max_chars characters besides its line end.
// A longer rest is refused whole, with a message naming the line: stored in pieces, its
// tail would become a line of its own that LIST and SAVE run into the next line.
void load_lines(FILE* f, std::size_t max_chars, bool* any_numbered) {
    // With the largest limit of 1024 characters, the line end goes into buf[1024] and the
    // terminator into buf[1025], which fills the array exactly.
    char buf[1026];  // the longest rest, its line end and the terminator
    // Keeps two bytes back whatever the caller asks for, because the line end and the terminator
    // are written without a further bounds check.
    if (max_chars > sizeof buf - 2) max_chars = sizeof buf - 2;
    // A file that grows while it is read ends at the size a program file may have.
    long long left = kScriptTextFileMax;
    // Every read of this function goes through here and shares one budget, captured by reference.
    // When the budget is used up the callers see EOF, so they handle the size limit and a real end
    // of file in the same way.
    auto get = [f, &left]() { return left-- > 0 ? std::fgetc(f) : EOF; };
    for (;;) {
        int c;
        // The line end counts as white space, so this loop also runs over empty lines and the
        // indentation before a number.
        do c = get();
        while (c != EOF && std::isspace(c));
        // The end of the file is tested only before a line starts. A last line without a line end
        // is therefore still stored: the copy loop below ends on EOF and the line is inserted as
        // usual.
        if (c == EOF) return;
        std::size_t n = 0;  // characters of the rest in buf
        bool numbered = false;
        std::uint32_t number = 0;
        if (c == '+' || c == '-') {
            const int sign = c;
            c = get();
            if (std::isdigit(c)) {
                numbered = true;
            } else {
                // c already holds the character after the sign, so the copy loop below carries on
                // behind it in the right order.
                buf[n++] = static_cast<char>(sign);  // no number: the sign is text
            }
            if (numbered) {
                while (std::isdigit(c)) {
                    number = number * 10u + static_cast<std::uint32_t>(c - '0');
                    c = get();
                }
                if (sign == '-') number = 0u - number;
            }
        } else if (std::isdigit(c)) {
            numbered = true;
            while (std::isdigit(c)) {
                number = number * 10u + static_cast<std::uint32_t>(c - '0');
                c = get();
            }
        }
        // The rest of the line, c being its first character.
        bool too_long = false;
        // Reads to the line end even when the text no longer fits, so the next pass starts on the
        // next file line. A carriage return before the line end is ordinary text here and counts
        // towards max_chars.
        for (; c != EOF; c = get()) {
            if (c == '\n') {
                // Stored even when n has reached max_chars; the buffer keeps room for it. The line
                // end becomes part of the stored text, which is why put_line checks for one before
                // adding its own.
                buf[n++] = '\n';
                break;
            }
            if (n < max_chars) {
                buf[n++] = static_cast<char>(c);
            } else {
                // The surplus is read and dropped. buf keeps the first max_chars characters, which
                // is the text the error hook gets to see for a refused line.
                too_long = true;
            }
        }
        buf[n] = '\0';
        // Set for a refused line as well, and never set back to false here. The caller has to
        // clear the flag before the load.
        if (numbered && any_numbered) *any_numbered = true;
        char why[64];
        std::snprintf(why, sizeof why, "longer than %d characters and was not loaded", static_cast<int>(max_chars));
        // Points into buf and why, which live only for this pass of the loop. That is why
        // g_Script.loading must be null again before the pass ends.
        const Script_ErrorPlace place{true, numbered, static_cast<std::uint16_t>(number), buf,
                                      too_long ? why : nullptr};
        // Set before the insert because Script_InsertLine can itself store an error, such as a
        // duplicate number, and that error should be tied to this file line.
        g_Script.loading = &place;
        if (!too_long) {
            Script_InsertLine(static_cast<std::uint16_t>(number), buf);
        } else {
            Script_Print("Error: Line number %d is %s\n", static_cast<int>(static_cast<std::uint16_t>(number)), why);
            Script_SetLastError(SCRIPT_ERR_LOAD_FILE);
        }
        g_Script.loading = nullptr;
    }
}

// Writes one stored line as "%d%s"; a text without a line end of its own gets one, so two
// lines never run together. False when the file did not take it.
bool put_line(const Script_Line* l, FILE* f) {
    const std::size_t n = std::strlen(l->text);
    // The length is tested first, so an empty text never reads the byte before its start. A text
    // of "" under number 20 is written as "20" and a line end.
    const char* end = n == 0 || l->text[n - 1] != '\n' ? "\n" : "";
    // A file stream may buffer, so success here only means that the stream took the text. SAVE has
    // to check the close as well before it can call the program saved.
    if (f) return std::fprintf(f, "%d%s%s", static_cast<int>(l->number), l->text, end) >= 0;
    Script_Print("%d%s%s", static_cast<int>(l->number), l->text, end);
    return true;
}

// Moves to the next token and copies it when it is a non-empty string. On false, name has not been
// written, so callers must leave without using it.
bool string_operand(char* name, std::size_t size) {
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_STRING || Script_StringValue()[0] == '\0') return false;
    std::snprintf(name, size, "%s", Script_StringValue());
    return true;
}

// Used both for LOAD's operand error and for the HELP listing. The text brings its own line end,
// so neither adds one.
const char kLoadUsage[] = "LOAD <\"FILENAME\">: Loads a script from the current, absolute, or relative directory\n";
const char kSaveUsage[] = "SAVE <\"FILENAME\">: Saves a script to the current, absolute, or relative directory\n";
const char kSaveMissingUsage[] =
    "SAVE <\"FILENAME\">: Loads a script from the current, absolute, or relative directory\n";

}  // namespace

// ---- store --------------------------------------------------------------------------------

namespace {

// Stores the first len characters of text under the number.
void insert_line(std::uint16_t number, const char* text, std::size_t len) {
    // Walks the ascending list to the first higher number and links the new line in front of it.
    // With 10 and 30 stored, 20 stops at 30 with prev on 10, giving 10, 20, 30. The store owns the
    // copy of the text, so the caller may reuse its buffer.
    Script_State& g = g_Script;
    char* copy = strndup(text, len);
    auto* line = static_cast<Script_Line*>(std::malloc(sizeof(Script_Line)));
    if (copy == nullptr || line == nullptr) {
        // free accepts null, so both calls are right whichever of the two allocations failed.
        std::free(copy);
        std::free(line);
        return;
    }
    line->number = number;
    line->text = copy;
    line->next = nullptr;
    if (g.first == nullptr) {
        g.first = line;
        g.current = line;
        return;
    }
    Script_Line* prev = nullptr;
    for (Script_Line* l = g.first; l; prev = l, l = l->next) {
        if (l->number == number) {
            // The stored line wins and the new one is dropped. To replace a line, it has to be
            // deleted first.
            Script_SetLastError(SCRIPT_ERR_DUPLICATE_LINE);
            Script_Print("Error: Line number %d already exists\n", static_cast<int>(number));
            std::free(copy);
            std::free(line);
            return;
        }
        if (l->number > number) {
            line->next = l;
            if (prev) {
                prev->next = line;
            } else {
                g.first = line;
            }
            return;
        }
    }
    // Reached only when every stored number is lower, so the line goes last. prev cannot be null,
    // because an empty list was handled above.
    prev->next = line;
}

}  // namespace

// Takes the whole text, line end included if it has one. A null text is stored as an empty line.
void Script_InsertLine(std::uint16_t number, const char* text) {
    if (text == nullptr) text = "";
    insert_line(number, text, std::strlen(text));
}

Script_Line* Script_FindLine(std::uint32_t number) {
    const auto n = static_cast<std::uint16_t>(number);
    for (Script_Line* l = g_Script.first; l; l = l->next)
        if (l->number == n) return l;
    return nullptr;
}

// Expects the digits at the very start of the line; without any, the number is 0. The digits are
// reduced to 16 bits as in a file load, so the same text gets the same number either way.
void Script_StoreNumberedLine(const char* line) {
    std::uint32_t number = 0;
    std::size_t i = 0;
    while (std::isdigit(static_cast<unsigned char>(line[i]))) number = number * 10u + static_cast<std::uint32_t>(line[i++] - '0');
    // The rest of the line, up to and including its line end.
    const char* rest = line + i;
    // Text after the first line end is ignored. For "10 PRINT 1" with a line end, rest starts at
    // the space and 9 characters are stored. Keeping that space is what makes LIST show the line
    // as typed.
    const char* nl = std::strchr(rest, '\n');
    insert_line(static_cast<std::uint16_t>(number), rest, nl ? static_cast<std::size_t>(nl - rest) + 1 : std::strlen(rest));
}

// Empties the list and takes each line out of the jump request and return stacks through
// free_line. It may run in the middle of a program: the runner finds g.current changed and ends
// without touching the freed line.
void Script_FreeProgram() {
    Script_State& g = g_Script;
    Script_Line* l = g.first;
    g.first = nullptr;
    while (l) {
        // next has to be read before free_line, which releases the memory it is stored in.
        Script_Line* next = l->next;
        free_line(l);
        l = next;
    }
    g.current = nullptr;
    g.stopped = false;
}

// Adds to whatever is already stored; it does not clear the program first. The status only tells
// whether the file could be opened: duplicate or overlong lines still return 0 and show up as
// messages and the last error.
std::uint32_t Script_LoadScriptFile(const char* path, bool* any_numbered) {
    if (any_numbered) *any_numbered = false;
    FILE* f = open_regular_file(path, kScriptTextFileMax);
    if (f == nullptr) return SCRIPT_FAIL;
    load_lines(f, 1022, any_numbered);
    std::fclose(f);
    return 0;
}

// Only records the request. Script_RunProgram acts on it after the current line has returned, so
// the rest of that line's handling still sees the old current line.
void Script_SetJump(Script_Line* target) {
    g_Script.jump_pending = true;
    g_Script.jump_target = target;
}

// Can be entered again by a RUN inside a program. The inner run leaves stopped set when it ends,
// so the outer loop does not resume behind its RUN line.
void Script_RunProgram() {
    Script_State& g = g_Script;
    // Tested before the depth is raised, so this early return needs no matching decrement. Setting
    // stopped makes the enclosing runs end too.
    if (g.run_depth >= SCRIPT_RUN_DEPTH) {
        Script_Print("Error: Exceeded %d nested RUN depth\n", static_cast<int>(SCRIPT_RUN_DEPTH));
        g.stopped = true;
        return;
    }
    g.current = g.first;
    g.stopped = false;
    // The loop below does not run for an empty program, so control falls through to the normal
    // clean-up after this report.
    if (g.first == nullptr) {
        Script_Print("Error: %s\n", Script_ErrorText(UNSUPPORTED));
        Script_SetLastError(UNSUPPORTED);
    }
    ++g.run_depth;
    while (g.current != nullptr && !g.stopped) {
        // Kept apart from g.current because a statement may change that field. The comparison
        // after the dispatch needs the line as it was before.
        Script_Line* running = g.current;
        if (Script_Dispatch(running->text) != 0) break;
        // The line removed itself (DELETELINE, NEW): the run ends and it is never followed.
        if (g.current != running) break;
        if (g.jump_pending) {
            g.jump_pending = false;
            g.current = g.jump_target;
        } else {
            // running may be read here only because the check above has shown that the statement
            // did not free it.
            g.current = running->next;
        }
        // Gives waiting sessions a turn between lines, with no delay of its own. It is left out
        // when no line follows, so a finished program cannot be reported as interrupted.
        if (g.current != nullptr && !g.stopped && !Script_Pause(0)) {
            // Names the line that has just run, not the one that would have come next.
            Script_Print("\nBreak in line %d\n", static_cast<int>(running->number));
            break;
        }
    }
    // All ways out of the loop come through here, so the depth stays balanced and the program no
    // longer counts as running.
    --g.run_depth;
    g.stopped = true;
}

// ---- commands -------------------------------------------------------------------------------

void Script_CmdLIST() {
    // A long listing lets the other sessions in (and its client take the text so far) every
    // so many lines, and stops on an interrupt, ending a running program with it. No other
    // session changes the program meanwhile: the interpreter stays this one's.
    constexpr unsigned kPauseLines = 256;
    unsigned n = 0;
    for (const Script_Line* l = g_Script.first; l; l = l->next) {
        put_line(l, nullptr);
        if (++n % kPauseLines == 0 && l->next != nullptr && !Script_Pause(0)) {
            g_Script.stopped = true;
            return;
        }
    }
    Script_Print("\n");
}

// When a running program calls this, the run ends after the statement, since its current line has
// been freed.
void Script_CmdNEW() { Script_FreeProgram(); }

void Script_CmdRUN() { Script_RunProgram(); }

void Script_CmdLOAD() {
    char name[sizeof g_ScriptTok.string];
    if (!string_operand(name, sizeof name)) {
        Script_SetLastError(SCRIPT_ERR_LOAD_FILE);
        Script_Print("Error: %s", kLoadUsage);
        return;
    }
    // Only the message uses the short name; the file is opened with the path as given.
    const char* base = ExtractNameFromPath(name);
    Script_Print("Loading \"%s\"\n", base ? base : "");
    // Checked on the opened file and opened without waiting: a path that becomes a FIFO
    // between a check and the open cannot stall the server lock.
    FILE* f = open_regular_file(name, kScriptTextFileMax);
    if (f == nullptr) {
        // errno is read before anything is printed, because output calls may change it.
        const bool too_large = errno == EFBIG;
        Script_Print("Error: %s\n", Script_ErrorText(SCRIPT_ERR_LOAD_FILE));
        if (too_large)
            Script_Print("Error: the file is larger than %d MiB - no program is that large\n",
                         static_cast<int>(kScriptTextFileMax >> 20));
        Script_SetLastError(SCRIPT_ERR_LOAD_FILE);
        return;
    }
    // Lines are merged into the stored program. A number already present is refused with a message
    // and the old line stays, so NEW has to come first to load a program on its own.
    load_lines(f, 1023, nullptr);
    std::fclose(f);
}

void Script_CmdSAVE() {
    char name[sizeof g_ScriptTok.string];
    if (!string_operand(name, sizeof name)) {
        Script_SetLastError(SCRIPT_ERR_SAVE_FILE);
        Script_Print("Error: %s", kSaveMissingUsage);
        return;
    }
    Script_Print("Saving \"%s\"\n", name);
    FILE* f = Script_OpenOutputFile(name);
    if (f == nullptr) {
        Script_SetLastError(SCRIPT_ERR_SAVE_FILE);
        Script_Print("Error: Could not open file '%s' to write\n", name);
        return;
    }
    // The program is saved only when every line, the flush and the close got through (a full
    // disk, a file size limit, a reader that went away).
    bool ok = true;
    // Holds the errno of the first failure. Later calls, the close included, may overwrite errno
    // before the message is printed.
    int why = 0;
    // Stops at the first line the file does not take, since the file would be incomplete anyway.
    for (const Script_Line* l = g_Script.first; l && ok; l = l->next) {
        ok = put_line(l, f);
        if (!ok) why = errno;
    }
    // The close stands on the left of the && so that it is done even after a failed write. Its own
    // error is recorded only when nothing failed earlier.
    if (!Script_CloseOutputFile(f) && ok) {
        ok = false;
        why = errno;
    }
    if (!ok) {
        Script_SetLastError(SCRIPT_ERR_SAVE_FILE);
        // EIO stands in when the failing call left errno at 0, so the message does not give a
        // success text as its reason.
        Script_Print("Error: Could not write file '%s' - %s\n", name, std::strerror(why != 0 ? why : EIO));
    }
}

void Script_CmdDELETELINE() {
    Script_State& g = g_Script;
    Script_Tokenize();
    const std::uint32_t number = Script_Expression();
    Script_Line* prev = nullptr;
    for (Script_Line* l = g.first; l; prev = l, l = l->next) {
        if (l->number == number) {
            Script_Print("Line number %d found\n", static_cast<int>(number));
            // The line is unlinked before it is freed, so the list never holds a released line.
            // With no prev it was the first line, and the head moves on instead.
            if (prev) {
                prev->next = l->next;
            } else {
                g.first = l->next;
            }
            // If this is the line being run, g.current becomes null here and the run ends after
            // the statement.
            free_line(l);
            return;
        }
        // The list is ascending, so a higher number proves that the wanted one is not there and
        // the search can stop.
        if (l->number > number) {
            Script_SetLastError(SCRIPT_ERR_DELETE_LINE);
            Script_Print("Error: Line number %d not in program\n", static_cast<int>(number));
            return;
        }
    }
}

namespace {

// Maps one line's old number to its new one. The entries stand in list order, so entry i belongs
// to the i-th line.
struct RenumberEntry {
    std::uint32_t old_number;
    std::uint32_t new_number;
    std::uint8_t references;
    std::uint8_t reserved[43];
};
// 4 + 4 + 1 + 43 bytes add up to 52. A changed field has to be balanced in reserved or this check
// fails the build.
static_assert(sizeof(RenumberEntry) == 52, "renumber entry");

// The text upper-cased outside double quotes (quotes kept).
std::string upper_outside_quotes(const char* text) {
    // The result has the same length as the input, so a position found in it can be used directly
    // on the original text. The keyword search in rewrite_references depends on that.
    std::string s(text);
    bool inside = false;
    for (char& ch : s) {
        if (ch == '"') {
            inside = !inside;
        } else if (!inside) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
    }
    return s;
}

// Decides whether a line is worth rewriting, so that lines without a jump skip the string work.
bool has_references(const char* text) {
    const std::string up = upper_outside_quotes(text);
    const std::size_t q1 = up.find('"');
    const std::size_t q2 = q1 == std::string::npos ? std::string::npos : up.find('"', q1 + 1);
    for (const char* kw : {"GOTO", "GOSUB", "BREAKREPEATTO"}) {
        std::size_t pos = up.find(kw);
        if (pos == std::string::npos) continue;
        // In PRINT "GOTO 10" the quotes are at 6 and 14 and the keyword at 7, so it is printed
        // text and not a jump.
        if (q2 == std::string::npos || pos < q1 || pos > q2) return true;
    }
    return false;
}

void rewrite_references(Script_Line* line, const RenumberEntry* table, std::size_t count) {
    std::string text(line->text);
    std::size_t p = 0;
    while (p < text.size()) {
        // Made again on each pass because a replaced number can change the length of the text,
        // which would leave positions from an older copy wrong.
        const std::string up = upper_outside_quotes(text.c_str());
        const std::size_t g = up.find("GOTO", p), s = up.find("GOSUB", p), b = up.find("BREAKREPEATTO", p);
        std::size_t k, klen;
        if (g != std::string::npos && (s == std::string::npos || g < s)) {
            k = g;
            klen = 4;
        } else if (s != std::string::npos) {
            k = s;
            klen = 5;
        } else if (b != std::string::npos) {
            k = b;
            klen = 13;
        } else {
            break;
        }
        // Moves behind the keyword, then over white space, so q is where a line number would
        // start. Both "GOTO10" and "GOTO 10" are covered.
        std::size_t q = k + klen;
        while (q < text.size() && std::isspace(static_cast<unsigned char>(text[q]))) ++q;
        std::size_t e = q;
        std::uint64_t value = 0;
        while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) {
            // Growth stops once the value passes 32 bits, so a long run of digits cannot overflow
            // the 64-bit value. Such a value matches no table entry, since old_number has 32 bits.
            if (value <= 0xFFFFFFFFu) value = value * 10u + static_cast<std::uint64_t>(text[e] - '0');
            ++e;
        }
        // The next search starts at the number, behind the keyword just handled. Every pass
        // therefore moves forward and the loop ends.
        p = q;
        // No digits follow the keyword, as when the target is a variable, so there is nothing to
        // replace.
        if (e == q) continue;
        for (std::size_t i = 0; i < count; ++i) {
            if (table[i].old_number == value) {
                text.replace(q, e - q, std::to_string(table[i].new_number));
                break;
            }
        }
    }
    // The stored text is replaced only if something changed, and the old copy is freed only once
    // the new one exists.
    if (text != line->text) {
        char* copy = strdup(text.c_str());
        if (copy == nullptr) return;
        std::free(line->text);
        line->text = copy;
    }
}

}  // namespace

void Script_CmdRENUMBER() {
    Script_State& g = g_Script;
    Script_Tokenize();
    std::uint32_t increment = Script_Expression();
    // No usable operand means the default step of 10. The pending error is cleared so that a plain
    // RENUMBER is not reported as a syntax error.
    if (g.pending_syntax != 0) {
        g.pending_syntax = 0;
        increment = 10;
    } else if (static_cast<std::int32_t>(increment) > 1000) {
        Script_Print("Warning! %d renumber increment exceeds limit (reset to 1000)\n\n", static_cast<int>(increment));
        increment = 1000;
    } else if (static_cast<std::int32_t>(increment) < 1) {
        // Equal numbers would merge lines and send their references to the wrong one.
        Script_Print("Error: %d renumber increment is below 1 - the program was not renumbered\n",
                     static_cast<int>(increment));
        return;
    }
    // Line numbers are 16 bits: a last number past 65535 would wrap and reorder the program.
    std::size_t lines = 0;
    for (const Script_Line* l = g.first; l; l = l->next) ++lines;
    // Checked before any line is changed. Numbering starts at 100, so 66 lines by 1000 end at
    // 65100 and pass, while 67 lines would end at 66100 and are refused. The product is taken in
    // 64 bits so it cannot wrap below the limit.
    if (lines > 0 && 100u + static_cast<std::uint64_t>(lines - 1) * increment > 0xFFFFu) {
        Script_Print("Error: renumbering %zu lines by %u passes line number 65535 - the program was not renumbered\n",
                     lines, static_cast<unsigned>(increment));
        return;
    }
    // The complete table is built before any line changes, because a jump may point forward to a
    // line whose new number would not be known yet.
    RenumberEntry* table = nullptr;
    std::size_t count = 0, capacity = 0;
    for (const Script_Line* l = g.first; l; l = l->next) {
        if (count == capacity) {
            auto* grown = static_cast<RenumberEntry*>(std::realloc(table, (capacity + 100) * sizeof(RenumberEntry)));
            if (grown == nullptr) {
                // A failed realloc leaves the old block allocated, so it is freed here. The
                // program has not been touched at this point.
                std::free(table);
                return;
            }
            // realloc does not clear the memory it adds; only the 100 new entries are zeroed, the
            // filled ones stay.
            std::memset(grown + capacity, 0, 100 * sizeof(RenumberEntry));
            table = grown;
            capacity += 100;
        }
        RenumberEntry& e = table[count];
        e.old_number = l->number;
        // Gives 100, 110, 120 and so on for a step of 10. The cast loses nothing, as the last
        // number was checked against 65535 above.
        e.new_number = static_cast<std::uint16_t>(100u + static_cast<std::uint32_t>(count) * increment);
        e.references = has_references(l->text) ? 1 : 0;
        ++count;
    }
    std::size_t i = 0;
    for (Script_Line* l = g.first; l && i < count; l = l->next, ++i) {
        // References are looked up by the old numbers in the table, not in the lines, so it does
        // not matter that earlier lines already carry their new numbers.
        if (table[i].references) rewrite_references(l, table, count);
        // The new numbers rise in list order, so the list stays sorted and needs no relinking.
        l->number = static_cast<std::uint16_t>(table[i].new_number);
    }
    std::free(table);
}

void Script_CmdHELP() {
    // Each entry brings its own line end, and the loops below add nothing. An entry without one
    // would run into the next command.
    static const char* const kProbe[] = {
        "PROBELIST: Lists the probes found on the host\n",
        "PROBENUM: Returns the number of probes found\n",
        "PROBEOPENBYINDEX <ProbeIndex> [<\"FILENAME\">]: Opens a probe by its index,\n  optionally applying a key-value file\n",
        "PROBEOPENBYSERIAL <\"SerialNumber\"> [<\"FILENAME\">]: Opens a probe by its serial number\n",
        "PROBECLOSEBYINDEX <ProbeIndex>: Closes a probe by its index\n",
        "PROBECLOSEBYSERIAL <\"SerialNumber\">: Closes a probe by its serial number\n",
        "PROBEFIRSTFOUND: Returns the index of the first probe found\n",
        "PROBETIME <ProbeIndex>: Returns the probe's time count\n",
        "PROBESTATUS <ProbeIndex>: Shows the status of a probe\n",
        "PROBEVERSION <ProbeIndex>: Shows the probe's firmware version\n",
        "PROBEDAPINFO <ProbeIndex>: Shows the probe's debug-port information\n",
        "PROBEISOPEN <ProbeIndex>: TRUE when the probe is open\n",
        "PROBEHASJTAG <ProbeIndex>: TRUE when the probe supports JTAG\n",
        "PROBEHASSWD <ProbeIndex>: TRUE when the probe supports SWD\n",
        "PROBEHASSWV <ProbeIndex>: TRUE when the probe supports SWV trace\n",
        "PROBEHASETM <ProbeIndex>: TRUE when the probe supports ETM trace\n",
        "PROBERESET <ProbeIndex> <ResetType>: Resets the probe\n",
    };
    static const char* const kCore[] = {
        "CORECONFIG [THIS] [<ProbeIndex>]: Configures the cores found on the wire\n",
        "CORESCONFIGURED <ProbeIndex>: TRUE when the probe's cores are configured\n",
        "GETNUMTAPS <ProbeIndex>: Shows the number of TAPs on the JTAG chain\n",
        "APLIMIT {[THIS] | [<ProbeIndex>]} <APIndex>: Sets the highest AP index scanned\n",
        "APLIST <ProbeIndex> [<APLimit>]: Lists the access ports found\n",
        "CORELIST <ProbeIndex> [<APLimit>]: Lists the cores found\n",
        "COREREADID <ProbeIndex> <CoreIndex>: Returns the TAP ID code of a core\n",
        "DEBUGMAILBOXREQ {[THIS] | [<ProbeIndex> <APIndex>]} <Request>: Sends a debug-mailbox request\n",
    };
    static const char* const kWire[] = {
        "WIRESWDCONNECT [THIS] [<ProbeIndex>]: Connects the wire in SWD mode\n",
        "WIREJTAGCONNECT [THIS] [<ProbeIndex>]: Connects the wire in JTAG mode\n",
        "WIREDISCONNECT [THIS] [<ProbeIndex>]: Disconnects the wire\n",
        "WIREISPRESET {[THIS] | [<ProbeIndex>]}: Resets the target into its ISP mode\n",
        "WIREBOOTCONFIGSET {[THIS] | [<ProbeIndex>]} <\"DATA\">: Sets the boot-pin configuration\n",
        "WIREBOOTCONFIGGET {[THIS] | [<ProbeIndex>]}: Shows the boot-pin configuration\n",
        "WIREBOOTCONFIGREAD {[THIS] | [<ProbeIndex>]}: Reads the boot pins\n",
        "WIREBOOTCONFIGAPPLY {[THIS] | [<ProbeIndex>]} <1(=On)/0(=Off)>: Applies the boot-pin configuration\n",
        "WIRETIMEDRESET <ProbeIndex> <TimeIn_ms>: Holds the target reset for a time\n",
        "WIREHOLDRESET <ProbeIndex> <State>: Sets the target reset line\n",
        "WIRESETSPEED <ProbeIndex> <SpeedInHz>: Sets the wire speed\n",
        "WIREGETSPEED <ProbeIndex>: Returns the wire speed\n",
        "WIRESETIDLECYCLES <ProbeIndex> <IdleCycles>: Sets the idle cycles after a transfer\n",
        "WIREGETIDLECYCLES <ProbeIndex>: Shows the idle cycles after a transfer\n",
        "WIREISCONNECTED <ProbeIndex>: TRUE when the wire is connected\n",
        "WIREGETPROTOCOL <ProbeIndex>: Shows the connected wire protocol\n",
        "SELECTPROBECORE <ProbeIndex> <CoreIndex>: Selects the probe and core that THIS stands for\n",
        "THIS: Shows the probe, TAP and core that THIS stands for\n",
    };
    static const char* const kCortex[] = {
        "CMINITAPDP {[THIS] | [<ProbeIndex> <CoreIndex>]}: Powers up the debug port and prepares the AP\n",
        "CMUNINITAPDP {[THIS] | [<ProbeIndex> <CoreIndex>]}: Powers down the debug port\n",
        "CMWRITEDP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>: Writes a DP register\n",
        "CMWRITEAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register> <Data>: Writes an AP register\n",
        "CMREADDP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register>: Reads a DP register\n",
        "CMREADAP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Register>: Reads an AP register\n",
        "CMCLEARERRORS {[THIS] | [<ProbeIndex> <CoreIndex>]}: Clears the sticky errors of the DP\n",
        "CMHALT {[THIS] | [<ProbeIndex> <CoreIndex>]}: Halts the core\n",
        "CMRUN {[THIS] | [<ProbeIndex> <CoreIndex>]}: Resumes the core\n",
        "CMSTEP {[THIS] | [<ProbeIndex> <CoreIndex>]}: Steps the core one instruction\n",
        "CMREGS {[THIS] | [<ProbeIndex> <CoreIndex>]}: Shows the core registers\n",
        "CMDEBUGSTATUS {[THIS] | [<ProbeIndex> <CoreIndex>]}: Shows the core's debug status\n",
        "CMWRITEREG {[THIS] | [<ProbeIndex> <CoreIndex>]} <CMRegisterNum> <Value>: Writes a core register\n",
        "CMREADREG {[THIS] | [<ProbeIndex> <CoreIndex>]} <CMRegisterNum>: Reads a core register\n",
        "CMWATCHLIST {[THIS] | [<ProbeIndex> <CoreIndex>]}: Lists the watchpoints\n",
        "CMWATCHSET {[THIS] | [<ProbeIndex> <CoreIndex>]} <DWTIndex> <Address> [<[RW]|R|W>]: Sets a watchpoint\n",
        "CMWATCHCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]} <DWTIndex>: Clears a watchpoint\n",
        "CMBREAKLIST {[THIS] | [<ProbeIndex> <CoreIndex>]}: Lists the breakpoints\n",
        "CMBREAKSET {[THIS] | [<ProbeIndex> <CoreIndex>]} <Address>: Sets a breakpoint\n",
        "CMBREAKCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]} <Address>: Clears a breakpoint\n",
        "CMSYSRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}: Requests a system reset\n",
        "CMVECTRESETREQ {[THIS] | [<ProbeIndex> <CoreIndex>]}: Requests a core (vector) reset\n",
        "CMRESETVECTORCATCHSET {[THIS] | [<ProbeIndex> <CoreIndex>]}: Halts the core on reset\n",
        "CMRESETVECTORCATCHCLEAR {[THIS] | [<ProbeIndex> <CoreIndex>]}: Stops halting the core on reset\n",
    };
    static const char* const kBasicCommands[] = {
        "PEEK8 {[THIS] | [<ProbeIndex> <CoreIndex>]} <ByteAddress>: Reads a byte of target memory\n",
        "PEEK16 {[THIS] | [<ProbeIndex> <CoreIndex>]} <HalfWordAddress>: Reads a half-word of target memory\n",
        "PEEK32 {[THIS] | [<ProbeIndex> <CoreIndex>]} <WordAddress>: Reads a word of target memory\n",
        "POKE8 <ProbeIndex> <CoreIndex> <ByteAddress> <8b Data>: Writes a byte of target memory\n",
        "POKE16 <ProbeIndex> <CoreIndex> <HalfWordAddress> <16b Data>: Writes a half-word of target memory\n",
        "POKE32 <ProbeIndex> <CoreIndex> <WordAddress> <32b Data>: Writes a word of target memory\n",
        "QPOKE8 {[THIS] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>: Queues a byte write\n",
        "QPOKE16 {[THIS] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>: Queues a half-word write\n",
        "QPOKE32 {[THIS] | [<ProbeIndex> <CoreIndex>]} <WordAddress> <Data>: Queues a word write\n",
        "QSTARTTRANSFERS {[THIS] | [<ProbeIndex> <CoreIndex>]} <NumReads>: Runs the queued transfers\n",
        "MEMDUMP {[THIS] | [<ProbeIndex> <CoreIndex>]} <Byte Address> <Length>: Shows target memory\n",
        "MEMLOAD {[THIS] | [<ProbeIndex> <CoreIndex>]} <FileName> <Byte Address> <Length Limit>:\n  Loads a file into target memory\n",
        "MEMSAVE {[THIS] | [<ProbeIndex> <CoreIndex>]} <FileName> <Byte Address> <Length>:\n  Saves target memory to a file\n",
    };
    Script_Print("********** Probe related functions ***********\n");
    // The text is passed as an argument and not as the format, so a percent sign in an entry would
    // be printed as it is.
    for (const char* s : kProbe) Script_Print("%s", s);
    Script_Print("\n********** Core/TAP related functions ******\n");
    for (const char* s : kCore) Script_Print("%s", s);
    Script_Print("\n********** Wire related functions **********\n");
    for (const char* s : kWire) Script_Print("%s", s);
    Script_Print("\n********** Cortex-M related functions ******\n");
    for (const char* s : kCortex) Script_Print("%s", s);
    Script_Print("\n********** BASIC-like Commands *************\n");
    for (const char* s : kBasicCommands) Script_Print("%s", s);
    Script_Print("PRINT \"TEXT\"[;[~]Variable | Constant]: Print statement. Prints quoted text\n");
    // The variable names contain a percent sign, so they go in through %s; written straight into
    // the format, the sign would start a conversion.
    Script_Print("  and/or value of an internal variable (%s - %s), or constant integer\n", "a%", "z%");
    Script_Print("  expression in decimal, or hexadecimal[~] format\n");
    Script_Print("TIME : Returns an incrementing centisecond count from the host\n");
    Script_Print("TIMEMS : Returns an incrementing millisecond count from the host\n");
    Script_Print("WAIT <msec> : Wait for the number of milliseconds before proceding\n");
    Script_Print("LIST: Lists a loaded script\n");
    Script_Print("NEW: Erases a loaded script from memory\n");
    Script_Print("RENUMBER <Delta>: Renumber script lines with Delta increment (default is 10)\n");
    // The same text that LOAD prints when its file name is missing, so the two cannot drift apart.
    Script_Print("%s", kLoadUsage);
    Script_Print("%s", kSaveUsage);
    Script_Print("\n********** BASIC-like Keywords For Script Only **\n");
    Script_Print("GOTO <LineNumber>\n");
    Script_Print("IF <relation> THEN <statement> [ELSE <statement>]\n");
    Script_Print("REPEAT : Start of a repeat block\n");
    Script_Print("UNTIL <relation> : End with condition of repeat block\n");
    Script_Print("BREAKREPEATTO <LineNumber> : Premature end of a repeat loop\n");
    Script_Print("GOSUB <LineNumber>\n");
    Script_Print("RETURN\n");
}

// pelscript tokenizer and keyword table: turns one command line into tokens on demand for
// the dispatcher and the command handlers, and names every token for error messages.
// The line is read in place and never changed.
#include "source/pellowserv/pelscript_tokens.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "source/pellowserv/pelscript_frame.h"

// Scans a command line one token per call, with all progress and results kept in this single
// shared state. Script_StartLine points the cursor at a line and reads the first token; each later
// Script_Tokenize call reads one more from the cursor. The token code lands in token, and its
// value, if it has one, in number, string or var_index, where the next token of that kind
// overwrites it. Words go through Script_MatchKeyword, which also accepts dotted abbreviations.
// Starting another line drops the place in the current one, so a caller that needs both must save
// the state first.
Script_TokenizerState g_ScriptTok;

// Row order matters: on equal match counts the earlier row wins (PROBEO. is PROBEOPENBYINDEX,
// TI. is TIME). THIS appears twice.
const Script_Keyword Script_KeywordTable[] = {
    {"HELP", TOK_HELP, 1},
    {"LIST", TOK_LIST, 1},
    {"RUN", TOK_RUN, 1},
    {"NEW", TOK_NEW, 1},
    {"LOAD", TOK_LOAD, 1},
    {"SAVE", TOK_SAVE, 1},
    {"QUIT", TOK_QUIT, 1},
    {"EXIT", TOK_EXIT, 1},
    {"PROBELIST", TOK_PROBELIST, 3},
    {"PROBENUM", TOK_PROBENUM, 3},
    {"PROBEOPENBYINDEX", TOK_PROBEOPENBYINDEX, 3},
    {"PROBEOPENBYSERIAL", TOK_PROBEOPENBYSERIAL, 3},
    {"PROBECLOSE", TOK_PROBECLOSE, 3},
    {"PROBETIME", TOK_PROBETIME, 2},
    {"PROBECLOSEBYINDEX", TOK_PROBECLOSEBYINDEX, 3},
    {"PROBECLOSEBYSERIAL", TOK_PROBECLOSEBYSERIAL, 3},
    {"PROBESTATUS", TOK_PROBESTATUS, 3},
    {"PROBEVERSION", TOK_PROBEVERSION, 3},
    {"PROBEDAPINFO", TOK_PROBEDAPINFO, 3},
    {"PROBEISOPEN", TOK_PROBEISOPEN, 3},
    {"PROBEDIAGNOSTICS", TOK_PROBEDIAGNOSTICS, 3},
    {"PROBERESET", TOK_PROBERESET, 3},
    {"PROBEFIRSTFOUND", TOK_PROBEFIRSTFOUND, 3},
    {"PROBEHASSWD", TOK_PROBEHASSWD, 1},
    {"PROBEHASSWV", TOK_PROBEHASSWV, 1},
    {"PROBEHASJTAG", TOK_PROBEHASJTAG, 1},
    {"PROBEHASETM", TOK_PROBEHASETM, 1},
    {"APLIMIT", TOK_APLIMIT, 3},
    {"APLIST", TOK_APLIST, 3},
    {"CORELIST", TOK_CORELIST, 3},
    {"CORECONFIG", TOK_CORECONFIG, 3},
    {"CORESCONFIGURED", TOK_CORESCONFIGURED, 3},
    {"COREREADID", TOK_COREREADID, 2},
    {"GETNUMTAPS", TOK_GETNUMTAPS, 3},
    {"WIRESWDCONNECT", TOK_WIRESWDCONNECT, 3},
    {"WIREJTAGCONNECT", TOK_WIREJTAGCONNECT, 3},
    {"WIREDISCONNECT", TOK_WIREDISCONNECT, 3},
    {"WIREISPRESET", TOK_WIREISPRESET, 3},
    {"WIREBOOTCONFIGSET", TOK_WIREBOOTCONFIGSET, 3},
    {"WIREBOOTCONFIGGET", TOK_WIREBOOTCONFIGGET, 3},
    {"WIREBOOTCONFIGREAD", TOK_WIREBOOTCONFIGREAD, 3},
    {"WIREBOOTCONFIGAPPLY", TOK_WIREBOOTCONFIGAPPLY, 3},
    {"WIRETIMEDRESET", TOK_WIRETIMEDRESET, 3},
    {"WIREHOLDRESET", TOK_WIREHOLDRESET, 3},
    {"WIRESETSPEED", TOK_WIRESETSPEED, 3},
    {"WIREGETSPEED", TOK_WIREGETSPEED, 3},
    {"WIREISCONNECTED", TOK_WIREISCONNECTED, 3},
    {"WIREGETPROTOCOL", TOK_WIREGETPROTOCOL, 3},
    {"WIRESETIDLECYCLES", TOK_WIRESETIDLECYCLES, 3},
    {"WIREGETIDLECYCLES", TOK_WIREGETIDLECYCLES, 3},
    {"SELECTPROBECORE", TOK_SELECTPROBECORE, 3},
    {"THIS", TOK_THIS, 3},
    {"CMINITAPDP", TOK_CMINITAPDP, 3},
    {"CMUNINITAPDP", TOK_CMUNINITAPDP, 3},
    {"CMCLEARERRORS", TOK_CMCLEARERRORS, 3},
    {"CMWRITEDP", TOK_CMWRITEDP, 3},
    {"CMREADDP", TOK_CMREADDP, 3},
    {"CMWRITEAP", TOK_CMWRITEAP, 3},
    {"CMREADAP", TOK_CMREADAP, 3},
    {"CMREADREG", TOK_CMREADREG, 3},
    {"CMWRITEREG", TOK_CMWRITEREG, 3},
    {"CMHALT", TOK_CMHALT, 3},
    {"CMRUN", TOK_CMRUN, 3},
    {"CMSTEP", TOK_CMSTEP, 3},
    {"CMREGS", TOK_CMREGS, 3},
    {"CMBREAKLIST", TOK_CMBREAKLIST, 3},
    {"CMBREAKSET", TOK_CMBREAKSET, 3},
    {"CMBREAKCLEAR", TOK_CMBREAKCLEAR, 3},
    {"CMWATCHLIST", TOK_CMWATCHLIST, 3},
    {"CMWATCHSET", TOK_CMWATCHSET, 3},
    {"CMWATCHCLEAR", TOK_CMWATCHCLEAR, 3},
    {"CMSYSRESETREQ", TOK_CMSYSRESETREQ, 3},
    {"CMVECTRESETREQ", TOK_CMVECTRESETREQ, 3},
    {"CMRESETVECTORCATCHSET", TOK_CMRESETVECTORCATCHSET, 3},
    {"CMRESETVECTORCATCHCLEAR", TOK_CMRESETVECTORCATCHCLEAR, 3},
    {"CMDEBUGSTATUS", TOK_CMDEBUGSTATUS, 3},
    {"QCMSYSRESETREQ", TOK_QCMSYSRESETREQ, 3},
    {"QCMVECTRESETREQ", TOK_QCMVECTRESETREQ, 3},
    {"QPOKE8", TOK_QPOKE8, 3},
    {"QPOKE16", TOK_QPOKE16, 3},
    {"QPOKE32", TOK_QPOKE32, 3},
    {"QSTARTTRANSFERS", TOK_QSTARTTRANSFERS, 3},
    {"QGETNUMWRITES", TOK_QGETNUMWRITES, 3},
    {"NUMCORES", TOK_NUMCORES, 3},
    {"PEEK32", TOK_PEEK32, 3},
    {"PEEK16", TOK_PEEK16, 3},
    {"PEEK8", TOK_PEEK8, 3},
    {"POKE32", TOK_POKE32, 3},
    {"POKE16", TOK_POKE16, 3},
    {"POKE8", TOK_POKE8, 3},
    {"MEMDUMP", TOK_MEMDUMP, 3},
    {"MEMLOAD", TOK_MEMLOAD, 3},
    {"MEMSAVE", TOK_MEMSAVE, 3},
    {"SWOCAPTURE", TOK_SWOCAPTURE, 1},
    {"CONNECTIONS", TOK_CONNECTIONS, 3},
    {"VERSION", TOK_VERSION, 3},
    {"LASTERROR", TOK_LASTERROR, 3},
    {"DEBUGMAILBOXREQ", TOK_DEBUGMAILBOXREQ, 3},
    {"PRINT", TOK_PRINT, 3},
    {"GOTO", TOK_GOTO, 2},
    {"IF", TOK_IF, 2},
    {"THEN", TOK_THEN, 2},
    {"ELSE", TOK_ELSE, 2},
    {"LET", TOK_LET, 3},
    {"END", TOK_END, 2},
    {"REPEAT", TOK_REPEAT, 2},
    {"UNTIL", TOK_UNTIL, 2},
    {"BREAKREPEATTO", TOK_BREAKREPEATTO, 2},
    {"BREAKTO", TOK_BREAKTO, 2},
    {"FOR", TOK_FOR, 2},
    {"TO", TOK_TO, 2},
    {"NEXT", TOK_NEXT, 2},
    {"REM", TOK_REM, 2},
    {"DELETELINE", TOK_DELETELINE, 1},
    {"RENUMBER", TOK_RENUMBER, 1},
    {"GOSUB", TOK_GOSUB, 2},
    {"RETURN", TOK_RETURN, 2},
    {"TIME", TOK_TIME, 2},
    {"TIMEMS", TOK_TIMEMS, 2},
    {"WAIT", TOK_WAIT, 2},
    {"THIS", TOK_THIS, 3},
    {nullptr, 0, 0},
};
// The extra row is the null-name terminator. The keyword loops have no count and stop only there,
// so it must stay last.
static_assert(sizeof(Script_KeywordTable) / sizeof(Script_KeywordTable[0]) == SCRIPT_KEYWORD_ROWS + 1,
              "keyword table rows");

namespace {

struct TokenNameRow {
    std::uint32_t token;
    const char* name;
};

// Names of the tokens that are not keywords, and the two keywords named differently.
constexpr TokenNameRow kOtherNames[] = {
    {TOK_NOTFOUND, "NOTFOUND"},
    {TOK_ENDOFSTRING, "ENDOFSTRING"},
    {TOK_LOADTARGET, "LOADTARGET"},
    {TOK_SAVETARGET, "SAVETARGET"},
    {TOK_GETNUMPROBES, "GETNUMPROBES"},
    {TOK_TAPLIST, "TAPLIST"},
    {TOK_TAPREADCONFIGURATION, "TAPREADCONFIGURATION"},
    {TOK_CMBREAKCLEARBYINDEX, "CMBREAKCLEARBYINDEX"},
    {TOK_BREAKFORTO, "BREAKFORTO"},
    {TOK_BREAKWHILETO, "BREAKWHILETO"},
    {TOK_ENDTABLE, "ENDTABLE"},
    {TOK_ERROR, "ERROR"},
    {TOK_NUMBER, "NUMBER"},
    {TOK_STRING, "STRING"},
    {TOK_VARNAME, "VARNAME"},
    {TOK_EOL, "EOL"},
    {TOK_ADD, "ADD"},
    {TOK_SUBTRACT, "SUBTRACT"},
    {TOK_LOGICALAND, "LOGICALAND"},
    {TOK_LOGICALOR, "LOGICALOR"},
    {TOK_LOGICALNOT, "LOGICALNOT"},
    {TOK_BITWIZEAND, "BITWIZEAND"},
    {TOK_BITWIZEOR, "BITWIZEOR"},
    {TOK_MULTIPLY, "MULTIPLY"},
    {TOK_DIVIDE, "DIVIDE"},
    {TOK_MODULUS, "MODULUS"},
    {TOK_LEFTPAREN, "LEFTPAREN"},
    {TOK_RIGHTPAREN, "RIGHTPAREN"},
    {TOK_LT, "LT"},
    {TOK_LTE, "LTE"},
    {TOK_GT, "GT"},
    {TOK_GTE, "GTE"},
    {TOK_EQ, "EQ"},
    {TOK_NE, "NE"},
    {TOK_LSHIFT, "LSHIFT"},
    {TOK_RSHIFT, "RSHIFT"},
    {TOK_HEX, "HEX"},
    {TOK_COMMA, "COMMA"},
    {TOK_SEMICOLON, "SEMICOLON"},
    {TOK_ASSIGN, "ASSIGN"},
    {TOK_READWATCH, "READWATCH"},
    {TOK_WRITEWATCH, "WRITEWATCH"},
    {TOK_READWRITEWATCH, "READWRITEWATCH"},
    {TOK_TIME, "TIMEHOST"},
    {TOK_TIMEMS, "TIMEHOSTMS"},
};

// Newline and carriage return count as the end too, so a line may be passed with its line break
// still attached.
bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// Operators: a two-character operator is taken whenever its second character follows.
std::uint32_t match_operator(const char* p, std::size_t* len) {
    *len = 1;
    // Reading one character ahead is within the line because the caller has already ruled out a
    // terminator at p[0]; at worst this reads the terminator itself.
    const char next = p[1];
    switch (p[0]) {
        case '+': return TOK_ADD;
        // The sign is never part of a number: -5 comes out as TOK_SUBTRACT followed by TOK_NUMBER
        // 5, and joining them is up to the consumer.
        case '-': return TOK_SUBTRACT;
        case '*': return TOK_MULTIPLY;
        case '/': return TOK_DIVIDE;
        case '%': return TOK_MODULUS;
        case '(': return TOK_LEFTPAREN;
        case ')': return TOK_RIGHTPAREN;
        case '~': return TOK_HEX;
        case ',': return TOK_COMMA;
        case ';': return TOK_SEMICOLON;
        case '&':
            if (next == '&') { *len = 2; return TOK_LOGICALAND; }
            return TOK_BITWIZEAND;
        case '|':
            if (next == '|') { *len = 2; return TOK_LOGICALOR; }
            return TOK_BITWIZEOR;
        case '!':
            if (next == '=') { *len = 2; return TOK_NE; }
            return TOK_LOGICALNOT;
        // The longer form wins without regard to what comes after it, so <<= splits into
        // TOK_LSHIFT and TOK_ASSIGN.
        case '<':
            if (next == '=') { *len = 2; return TOK_LTE; }
            if (next == '<') { *len = 2; return TOK_LSHIFT; }
            return TOK_LT;
        case '>':
            if (next == '=') { *len = 2; return TOK_GTE; }
            if (next == '>') { *len = 2; return TOK_RSHIFT; }
            return TOK_GT;
        case '=':
            if (next == '=') { *len = 2; return TOK_EQ; }
            return TOK_ASSIGN;
        default:
            *len = 0;
            return TOK_NOTFOUND;
    }
}

}  // namespace

// Finds the row sharing the longest run of leading characters with text, ignoring case, then
// accepts it only if the whole name was typed or a dot follows the run. PROBEO. matches 6
// characters and consumes 7. No separator is needed after a full name, so GOTO10 yields GOTO with
// 4 consumed and leaves 10 for the next call. On TOK_NOTFOUND, consumed and keyword_mode are left
// untouched.
std::uint32_t Script_MatchKeyword(const char* text, std::size_t* consumed) {
    std::size_t best_count = 0;
    const Script_Keyword* best = nullptr;
    for (const Script_Keyword* row = Script_KeywordTable; row->name; ++row) {
        std::size_t n = 0;
        while (row->name[n] != '\0') {
            // The ctype functions are undefined for negative values, which a plain char can hold
            // for bytes above 127.
            const unsigned char c = static_cast<unsigned char>(text[n]);
            if (c == '\0' || c == '.' || std::isspace(c)) break;
            // Only the input is upper-cased, so table names must be written in capitals to be
            // matchable.
            if (std::toupper(c) != row->name[n]) break;
            ++n;
        }
        // The strict comparison is what gives the earlier row a tie; with >= the last row would
        // win and abbreviations would change meaning.
        if (n > best_count) {
            best_count = n;
            best = row;
        }
    }
    // No row shares even the first character, which covers empty text and a leading dot.
    if (best == nullptr) return TOK_NOTFOUND;
    if (best_count == std::strlen(best->name)) {
        *consumed = best_count;
    } else if (text[best_count] == '.') {
        *consumed = best_count + 1;
    } else {
        // There is no fallback to a shorter keyword: TIMEM matches TIMEMS for 5 characters,
        // beating TIME with 4, and is then rejected as incomplete.
        return TOK_NOTFOUND;
    }
    // Holds the mode of the latest keyword matched, not of the first on the line, and
    // Script_StartLine does not reset it. Read it before fetching further tokens.
    g_ScriptTok.keyword_mode = best->mode;
    return best->token;
}

// Tries number, operator, variable, string and keyword in that order, then the watch letters, and
// reports an error if nothing fits.
void Script_Tokenize() {
    Script_TokenizerState& t = g_ScriptTok;
    const char* p = t.cursor;
    while (*p == ' ') ++p;
    // Stored before classification, so at end of line or on an error the cursor rests on the
    // deciding character.
    t.cursor = p;

    if (is_line_end(*p)) {
        // The cursor does not move past the terminator, so further calls keep returning TOK_EOL.
        t.token = TOK_EOL;
        return;
    }
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        char* end = nullptr;
        // Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is octal 8 and 10 is ten.
        unsigned long long v = std::strtoull(p, &end, 0);
        // Keeps the low 32 bits without a range check, so 0x100000005 becomes 5.
        t.number = static_cast<std::uint32_t>(v);
        t.cursor = end > p ? end : p + 1;
        t.token = TOK_NUMBER;
        return;
    }
    std::size_t len = 0;
    std::uint32_t op = match_operator(p, &len);
    if (op != TOK_NOTFOUND) {
        t.cursor = p + len;
        t.token = op;
        return;
    }
    // The percent sign must touch the letter, and it belongs to the name: A%%5 reads as variable,
    // TOK_MODULUS, 5.
    if (((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) && p[1] == '%') {
        // Setting bit 0x20 folds capitals to lower case, giving 0 to 25: C is 0x43, becomes 0x63,
        // and minus 0x61 gives 2.
        t.var_index = static_cast<std::uint32_t>((*p | 0x20) - 'a');
        t.cursor = p + 2;
        t.token = TOK_VARNAME;
        return;
    }
    if (*p == '"') {
        // The scan may run one past SCRIPT_STRING_MAX, which is how an overlong string is told
        // apart from one of exactly that length. There are no escapes, so the next quote ends the
        // string.
        std::size_t n = 0;
        const char* s = p + 1;
        while (n <= SCRIPT_STRING_MAX && !is_line_end(s[n]) && s[n] != '"') ++n;
        if (n <= SCRIPT_STRING_MAX && s[n] == '"') {
            std::memcpy(t.string, s, n);
            // With the longest accepted string this writes index SCRIPT_STRING_MAX, so the buffer
            // needs one byte more than that.
            t.string[n] = '\0';
            t.cursor = s + n + 1;
            t.token = TOK_STRING;
            return;
        }
        // Falls through on purpose of the flow below: no keyword starts with a quote, so the call
        // ends in TOK_ERROR with a second message naming the quote.
        Script_Print("Error: End of string not found\n");
    }
    std::size_t consumed = 0;
    std::uint32_t kw = Script_MatchKeyword(p, &consumed);
    if (kw != TOK_NOTFOUND) {
        t.cursor = p + consumed;
        t.token = kw;
        // Zero means no keyword yet. Numbers and operators do not set it, so a leading line number
        // leaves the command itself as the first keyword.
        if (t.first_keyword == 0) t.first_keyword = kw;
        return;
    }
    // These letters have a meaning only on a line whose first keyword is CMWATCHSET; elsewhere
    // they are errors. Keywords are tried first, but a bare R is only a one-character match of RUN
    // with no dot, so it is rejected there and arrives here.
    if (t.first_keyword == TOK_CMWATCHSET) {
        if (*p == 'R' || *p == 'r') {
            t.cursor = p + 1;
            t.token = p[1] == 'W' ? TOK_READWRITEWATCH : TOK_READWATCH;
            return;
        }
        if (*p == 'W' || *p == 'w') {
            t.cursor = p + 1;
            t.token = TOK_WRITEWATCH;
            return;
        }
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isprint(c)) {
        Script_Print("Tokenizer error - at character '%c'\n", c);
    } else {
        Script_Print("Tokenizer error - at character '\\x%X'\n", c);
    }
    // The cursor stays on the offending character, so another call reports the same error again.
    // Callers must stop on TOK_ERROR rather than loop until TOK_EOL.
    t.token = TOK_ERROR;
}

// Keeps the pointer, not a copy, so the line must stay alive and unchanged until its last token is
// read. The first token is already available on return; a null line behaves as an empty one and
// gives TOK_EOL.
void Script_StartLine(const char* line) {
    g_ScriptTok.cursor = line ? line : "";
    // Must be cleared before tokenizing, or a CMWATCHSET from the previous line would still enable
    // the watch letters.
    g_ScriptTok.first_keyword = 0;
    g_ScriptTok.token = TOK_NOTFOUND;
    Script_Tokenize();
}

// Returns static text that the caller must not free, and never null.
const char* Script_TokenName(std::uint32_t token) {
    // Searched before the keyword table so that its entries override it: TOK_TIME gives TIMEHOST,
    // not TIME.
    for (const TokenNameRow& r : kOtherNames)
        if (r.token == token) return r.name;
    // Gives the full keyword even when an abbreviation was typed, so PROBEO. is reported as
    // PROBEOPENBYINDEX.
    for (const Script_Keyword* row = Script_KeywordTable; row->name; ++row)
        if (row->token == token) return row->name;
    return "<unknown>";
}

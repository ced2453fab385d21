// pelscript tokens: the token numbers, the keyword table and the on-demand tokenizer that
// every statement and command handler reads its operands from. One line is read in place;
// the tokenizer state lives once per process inside the interpreter state.
#pragma once
#include <cstddef>
#include <cstdint>

// Token numbers. Keywords carry their own numbers; the rest are produced by the tokenizer
// itself, by the operator characters or only on CMWATCHSET lines.
enum Script_Token : std::uint32_t {
    TOK_NOTFOUND = 0,
    TOK_END = 1,
    TOK_ENDOFSTRING = 10,
    TOK_HELP = 11,
    TOK_LIST = 12,
    TOK_RUN = 13,
    TOK_NEW = 14,
    TOK_SAVE = 15,
    TOK_QUIT = 16,
    TOK_LOAD = 17,
    TOK_LOADTARGET = 18,
    TOK_SAVETARGET = 19,
    TOK_GETNUMPROBES = 23,
    TOK_PEEK32 = 25,
    TOK_PEEK16 = 26,
    TOK_PEEK8 = 27,
    TOK_POKE32 = 28,
    TOK_POKE16 = 29,
    TOK_POKE8 = 30,
    TOK_ERROR = 31,
    TOK_NUMBER = 32,
    TOK_STRING = 33,
    TOK_VARNAME = 34,
    TOK_LET = 35,
    TOK_PRINT = 36,
    TOK_IF = 37,
    TOK_THEN = 38,
    TOK_ELSE = 39,
    TOK_FOR = 40,
    TOK_TO = 41,
    TOK_NEXT = 42,
    TOK_REPEAT = 43,
    TOK_UNTIL = 44,
    TOK_REM = 45,
    TOK_DELETELINE = 46,
    TOK_RENUMBER = 47,
    TOK_TAPLIST = 48,
    TOK_NUMCORES = 49,
    TOK_TAPREADCONFIGURATION = 51,
    TOK_COREREADID = 52,
    TOK_PROBELIST = 54,
    TOK_PROBEOPENBYINDEX = 55,
    TOK_PROBENUM = 56,
    TOK_PROBECLOSE = 57,
    TOK_PROBETIME = 58,
    TOK_PROBEOPENBYSERIAL = 59,
    TOK_PROBECLOSEBYINDEX = 60,
    TOK_PROBECLOSEBYSERIAL = 61,
    TOK_PROBESTATUS = 62,
    TOK_PROBEISOPEN = 63,
    TOK_PROBEVERSION = 64,
    TOK_PROBEDAPINFO = 65,
    TOK_PROBEDIAGNOSTICS = 66,
    TOK_PROBERESET = 67,
    TOK_PROBEFIRSTFOUND = 68,
    TOK_PROBEHASJTAG = 69,
    TOK_PROBEHASSWD = 70,
    TOK_PROBEHASSWV = 71,
    TOK_PROBEHASETM = 72,
    TOK_APLIMIT = 73,
    TOK_APLIST = 74,
    TOK_CORELIST = 75,
    TOK_CORECONFIG = 76,
    TOK_CORESCONFIGURED = 77,
    TOK_GETNUMTAPS = 78,
    TOK_WIRESWDCONNECT = 79,
    TOK_WIREJTAGCONNECT = 80,
    TOK_WIREDISCONNECT = 81,
    TOK_WIREISPRESET = 82,
    TOK_WIREBOOTCONFIGSET = 83,
    TOK_WIREBOOTCONFIGGET = 84,
    TOK_WIREBOOTCONFIGREAD = 85,
    TOK_WIREBOOTCONFIGAPPLY = 86,
    TOK_WIRETIMEDRESET = 87,
    TOK_WIREHOLDRESET = 88,
    TOK_WIRESETSPEED = 89,
    TOK_WIREGETSPEED = 90,
    TOK_WIREISCONNECTED = 91,
    TOK_WIREGETPROTOCOL = 92,
    TOK_WIRESETIDLECYCLES = 93,
    TOK_WIREGETIDLECYCLES = 94,
    TOK_SELECTPROBECORE = 95,
    TOK_THIS = 96,
    TOK_CMINITAPDP = 97,
    TOK_CMUNINITAPDP = 98,
    TOK_CMWRITEDP = 99,
    TOK_CMREADDP = 100,
    TOK_CMWRITEAP = 101,
    TOK_CMREADAP = 102,
    TOK_CMCLEARERRORS = 103,
    TOK_CMWRITEREG = 104,
    TOK_CMREADREG = 105,
    TOK_CMHALT = 106,
    TOK_CMRUN = 107,
    TOK_CMSTEP = 108,
    TOK_CMREGS = 109,
    TOK_CMBREAKLIST = 110,
    TOK_CMBREAKSET = 111,
    TOK_CMBREAKCLEAR = 112,
    TOK_CMBREAKCLEARBYINDEX = 113,
    TOK_CMWATCHLIST = 114,
    TOK_CMWATCHSET = 115,
    TOK_CMWATCHCLEAR = 116,
    TOK_CMSYSRESETREQ = 117,
    TOK_CMVECTRESETREQ = 118,
    TOK_CMRESETVECTORCATCHSET = 119,
    TOK_CMRESETVECTORCATCHCLEAR = 120,
    TOK_CMDEBUGSTATUS = 121,
    TOK_QCMSYSRESETREQ = 122,
    TOK_QCMVECTRESETREQ = 123,
    TOK_QPOKE8 = 124,
    TOK_QPOKE16 = 125,
    TOK_QPOKE32 = 126,
    TOK_QSTARTTRANSFERS = 127,
    TOK_QGETNUMWRITES = 128,
    TOK_TIMEMS = 129,
    TOK_TIME = 130,
    TOK_WAIT = 131,
    TOK_GOTO = 132,
    TOK_GOSUB = 133,
    TOK_RETURN = 134,
    TOK_BREAKREPEATTO = 135,
    TOK_BREAKFORTO = 136,
    TOK_BREAKWHILETO = 137,
    TOK_BREAKTO = 138,
    TOK_ADD = 139,
    TOK_SUBTRACT = 140,
    TOK_LOGICALAND = 141,
    TOK_LOGICALOR = 142,
    TOK_LOGICALNOT = 143,
    TOK_BITWIZEAND = 144,
    TOK_BITWIZEOR = 145,
    TOK_MULTIPLY = 146,
    TOK_DIVIDE = 147,
    TOK_MODULUS = 148,
    TOK_LEFTPAREN = 149,
    TOK_RIGHTPAREN = 150,
    TOK_LT = 151,
    TOK_LTE = 152,
    TOK_GT = 153,
    TOK_GTE = 154,
    TOK_EQ = 155,
    TOK_NE = 156,
    TOK_LSHIFT = 157,
    TOK_RSHIFT = 158,
    TOK_HEX = 160,
    TOK_COMMA = 161,
    TOK_SEMICOLON = 162,
    TOK_ASSIGN = 163,
    TOK_MEMDUMP = 164,
    TOK_MEMLOAD = 165,
    TOK_MEMSAVE = 166,
    TOK_READWATCH = 167,
    TOK_WRITEWATCH = 168,
    TOK_READWRITEWATCH = 169,
    TOK_SWOCAPTURE = 170,
    TOK_CONNECTIONS = 171,
    TOK_VERSION = 172,
    TOK_LASTERROR = 173,
    TOK_DEBUGMAILBOXREQ = 174,
    TOK_EXIT = 175,
    TOK_EOL = 176,
    TOK_ENDTABLE = 177,
};

// Where a keyword belongs: typed at a command line, in a program, or both.
enum : std::uint32_t { SCRIPT_MODE_IMMEDIATE = 1, SCRIPT_MODE_PROGRAM = 2, SCRIPT_MODE_BOTH = 3 };

// One row of the keyword table; the table ends with a row whose name is null.
struct Script_Keyword {
    const char* name;
    std::uint32_t token;
    std::uint32_t mode;
};
extern const Script_Keyword Script_KeywordTable[];
constexpr std::size_t SCRIPT_KEYWORD_ROWS = 121;

// Longest string token, in characters (the value buffer holds it and its terminator).
constexpr std::size_t SCRIPT_STRING_MAX = 1024;

// Tokenizer state (one per process).
struct Script_TokenizerState {
    const char* cursor;                    // next character of the caller's line
    std::uint32_t token;                   // current token
    std::uint32_t number;                  // value of the last NUMBER
    char string[SCRIPT_STRING_MAX + 4];    // text of the last STRING
    std::uint32_t var_index;               // 0-25 of the last VARNAME
    std::uint32_t first_keyword;           // first keyword read on the line, 0 = none yet
    std::uint32_t keyword_mode;            // mode of the keyword read last
};
extern Script_TokenizerState g_ScriptTok;

// Starts reading a line: cursor at its start, no keyword or token yet, first token read.
void Script_StartLine(const char* line);
// Reads the next token at the cursor and makes it current; EOL for ever at the line end.
void Script_Tokenize();
// Keyword matching at the cursor (full names and full-stop abbreviations); the token or
// TOK_NOTFOUND, and the number of characters it consumes.
std::uint32_t Script_MatchKeyword(const char* text, std::size_t* consumed);
// Printable name of a token number ("<unknown>" for numbers without one).
const char* Script_TokenName(std::uint32_t token);

// Readers of the tokenizer state.
inline std::uint32_t Script_CurrentToken() { return g_ScriptTok.token; }
inline std::uint32_t Script_NumberValue() { return g_ScriptTok.number; }
inline const char* Script_StringValue() { return g_ScriptTok.string; }
inline std::uint32_t Script_VarIndex() { return g_ScriptTok.var_index; }

// The command language in-process: tokenizer and keyword table, expressions, PRINT, IF and
// the loop statements, the program store and its commands, the output sink and the two
// runners. Output is collected through the sink's buffer mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {

// Drives the interpreter in-process and compares the text it prints, the variables it sets and the
// error code it stores. The interpreter keeps its program, stacks, variables and sink in globals,
// so SetUp brings them to a known state before each test and TearDown lets go of what the test
// left behind. Most tests go through run(), which feeds lines to Script_RunLine while the sink
// points at out_. State carries over from one run() to the next within a test, which is why many
// line lists begin with NEW.
class Pelscript : public ::testing::Test {
protected:
    void SetUp() override {
        Script_FreeProgram();
        // Some tests leave a run with loops or GOSUBs still open, and the depth limits count
        // whatever is left over, so the three stacks must start empty for the nesting tests to
        // give their exact numbers.
        g_Script.repeat_count = g_Script.gosub_count = g_Script.for_count = 0;
        g_Script.jump_pending = false;
        g_Script.jump_target = nullptr;
        g_Script.stopped = false;
        g_Script.result = 0;
        // A line such as PRINT (1 leaves this set after it finishes, so it would otherwise carry
        // over into the next test.
        g_Script.pending_syntax = 0;
        // One test takes the block away by setting this pointer to null. It is put back here
        // because var() and last_error() read pellow_DefaultVars directly and would miss values
        // written elsewhere.
        pellow_ApiContext.vars = pellow_DefaultVars;
        // Clears a% to z% in slots 0 to 25 and the last error code in slot 26 together.
        std::memset(pellow_DefaultVars, 0, sizeof pellow_DefaultVars);
        // mkdtemp writes the unique name over the six X characters, so the template must be a
        // writable array and not a string literal. dir_ copies the result before the array goes
        // out of scope.
        char tmpl[] = "/tmp/pelscript_testXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        Script_FreeProgram();
        // A failed ASSERT returns from a test early and can leave the sink on a buffer or stream
        // that belonged to that test. Pointing it at stdout keeps the next test from printing into
        // freed memory.
        Script_SetOutputFile(stdout);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // Runs each line as typed at a command line; returns all the text they produced.
    std::string run(const std::vector<std::string>& lines, int* last_result = nullptr) {
        // Filling 64 KiB with zeros on each call means the returned text holds only what these
        // lines printed. Interpreter state is not reset here.
        out_.assign(1 << 16, '\0');
        Script_SetOutputBuffer(out_.data(), out_.size());
        int r = 0;
        // The line end is added because stored program lines keep it: "10 PRINT 1" is stored as "
        // PRINT 1\n". Only the result of the last line survives the loop, so a test that wants a
        // result puts that line last.
        for (const std::string& l : lines) r = Script_RunLine((l + "\n").c_str());
        if (last_result) *last_result = r;
        std::string text(out_.data());
        Script_SetOutputFile(stdout);
        return text;
    }
    // The name must be a lower-case letter, since it is turned into an index: 'i' gives slot 8.
    // The unsigned cast lets tests compare wrapped values, so -1 reads as 0xFFFFFFFF.
    std::uint32_t var(char name) { return static_cast<std::uint32_t>(pellow_DefaultVars[name - 'a']); }
    std::uint32_t last_error() { return static_cast<std::uint32_t>(pellow_DefaultVars[26]); }
    std::string path(const char* name) { return dir_ + "/" + name; }
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before the interpreter opens it. An existing file is replaced.
    void write(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

    // The sink writes straight into this storage, so it is a member and outlives every line that
    // run() feeds.
    std::vector<char> out_;
    std::string dir_;
};

// ---- tokenizer -------------------------------------------------------------------------------

struct TokenCase {
    const char* line;
    const char* tokens;   // token names read up to EOL or ERROR
    const char* printed;  // tokenizer messages
};

// Turns a line into one comparable string: token names parted by blanks, with the value added for
// numbers, variables and strings. "GOTO10" gives "GOTO NUMBER=10 EOL". Messages printed by the
// tokenizer stay in buf for the caller to check.
std::string read_tokens(const char* line, std::vector<char>& buf) {
    buf.assign(4096, '\0');
    Script_SetOutputBuffer(buf.data(), buf.size());
    Script_StartLine(line);
    std::string names;
    // The bound makes a tokenizer that never reaches EOL or ERROR fail the comparison instead of
    // hanging the test.
    for (int guard = 0; guard < 64; ++guard) {
        // Script_StartLine has already read the first token, so the loop looks at the current one
        // before it asks for the next.
        std::uint32_t t = Script_CurrentToken();
        if (!names.empty()) names += ' ';
        names += Script_TokenName(t);
        if (t == TOK_NUMBER) names += "=" + std::to_string(Script_NumberValue());
        if (t == TOK_VARNAME) names += "=" + std::to_string(Script_VarIndex());
        if (t == TOK_STRING) names += "=\"" + std::string(Script_StringValue()) + "\"";
        // The check comes after the name is added, so the closing EOL or ERROR is part of the
        // result, and before the next read, so nothing is read past the end.
        if (t == TOK_EOL || t == TOK_ERROR) break;
        Script_Tokenize();
    }
    // buf belongs to the caller and may be reassigned or destroyed, so the sink must not keep
    // pointing at it.
    Script_SetOutputFile(stdout);
    return names;
}

TEST_F(Pelscript, TokenizerReadsKeywordsNumbersVariablesStringsAndOperators) {
    // A full stop shortens a keyword, and the earlier table row wins: "TI." is TIME, not TIMEMS.
    // Operators take the longest match, so "!====" splits into NE, EQ and ASSIGN. "08" is octal
    // and ends at the 8, which gives 0 and then 8. 4294967296 wraps to 0, while a far larger
    // number ends as all ones. R and RW are words only after CMWATCHSET.
    const TokenCase cases[] = {
        {"print Print PRINT", "PRINT PRINT PRINT EOL", ""},
        {"PROBEL. PROBEO. TI. TIMEMS TIME", "PROBELIST PROBEOPENBYINDEX TIMEHOST TIMEHOSTMS TIMEHOST EOL", ""},
        {"PROBEL", "ERROR", "Tokenizer error - at character 'P'\n"},
        {"CMBREAKCLEARBYINDEX", "CMBREAKCLEAR ERROR", "Tokenizer error - at character 'B'\n"},
        {"GOTO10", "GOTO NUMBER=10 EOL", ""},
        {"0x10 010 08 4294967296 0XfF", "NUMBER=16 NUMBER=8 NUMBER=0 NUMBER=8 NUMBER=0 NUMBER=255 EOL", ""},
        {"99999999999999999999999", "NUMBER=4294967295 EOL", ""},
        {"1\t2", "NUMBER=1 ERROR", "Tokenizer error - at character '\\x9'\n"},
        {"A% a% z% ab%", "VARNAME=0 VARNAME=0 VARNAME=25 ERROR", "Tokenizer error - at character 'a'\n"},
        {"CMWATCHSET RW R W rw w", "CMWATCHSET READWRITEWATCH WRITEWATCH READWATCH WRITEWATCH READWATCH WRITEWATCH "
         "WRITEWATCH EOL", ""},
        {"PRINT R", "PRINT ERROR", "Tokenizer error - at character 'R'\n"},
        {"\"\" \"Ab c\"", "STRING=\"\" STRING=\"Ab c\" EOL", ""},
        {"\"abc", "ERROR", "Error: End of string not found\nTokenizer error - at character '\"'\n"},
        {"&&||!&|!====<=>=<<>><>~,;()+-*/%",
         "LOGICALAND LOGICALOR LOGICALNOT BITWIZEAND BITWIZEOR NE EQ ASSIGN LTE GTE LSHIFT RSHIFT LT GT HEX COMMA "
         "SEMICOLON LEFTPAREN RIGHTPAREN ADD SUBTRACT MULTIPLY DIVIDE MODULUS EOL",
         ""},
        {"\x01", "ERROR", "Tokenizer error - at character '\\x1'\n"},
        {"  \r\n", "EOL", ""},
    };
    std::vector<char> buf;
    for (const TokenCase& c : cases) {
        // This must run before the next check, because read_tokens is what fills buf with the
        // messages for the case.
        EXPECT_EQ(read_tokens(c.line, buf), c.tokens) << c.line;
        EXPECT_EQ(std::string(buf.data()), c.printed) << c.line;
    }
}

// The limit counts the characters between the quotes. With 1025 of them the closing quote lies
// beyond the reach of the search, so the report is the same as for a string that is never closed.
TEST_F(Pelscript, StringsHoldUpTo1024Characters) {
    std::vector<char> buf;
    std::string ok = "\"" + std::string(1024, 'x') + "\"";
    EXPECT_EQ(read_tokens(ok.c_str(), buf), "STRING=\"" + std::string(1024, 'x') + "\" EOL");
    std::string too_long = "\"" + std::string(1025, 'x') + "\"";
    EXPECT_EQ(read_tokens(too_long.c_str(), buf), "ERROR");
    EXPECT_EQ(std::string(buf.data()), "Error: End of string not found\nTokenizer error - at character '\"'\n");
}

TEST_F(Pelscript, KeywordTableHasItsRowsInOrder) {
    // Each row reads name, token number, mode. Order matters because an abbreviation takes the
    // first row that fits: "PROBEO." means PROBEOPENBYINDEX only while that row stands before
    // PROBEOPENBYSERIAL. A full name is not cut short by an earlier, shorter one, as TIMEMS shows,
    // which follows TIME.
    const char* expected =
        "HELP 11/1; LIST 12/1; RUN 13/1; NEW 14/1; LOAD 17/1; SAVE 15/1; QUIT 16/1; EXIT 175/1; PROBELIST 54/3; "
        "PROBENUM 56/3; PROBEOPENBYINDEX 55/3; PROBEOPENBYSERIAL 59/3; PROBECLOSE 57/3; PROBETIME 58/2; "
        "PROBECLOSEBYINDEX 60/3; PROBECLOSEBYSERIAL 61/3; PROBESTATUS 62/3; PROBEVERSION 64/3; PROBEDAPINFO 65/3; "
        "PROBEISOPEN 63/3; PROBEDIAGNOSTICS 66/3; PROBERESET 67/3; PROBEFIRSTFOUND 68/3; PROBEHASSWD 70/1; "
        "PROBEHASSWV 71/1; PROBEHASJTAG 69/1; PROBEHASETM 72/1; APLIMIT 73/3; APLIST 74/3; CORELIST 75/3; "
        "CORECONFIG 76/3; CORESCONFIGURED 77/3; COREREADID 52/2; GETNUMTAPS 78/3; WIRESWDCONNECT 79/3; "
        "WIREJTAGCONNECT 80/3; WIREDISCONNECT 81/3; WIREISPRESET 82/3; WIREBOOTCONFIGSET 83/3; "
        "WIREBOOTCONFIGGET 84/3; WIREBOOTCONFIGREAD 85/3; WIREBOOTCONFIGAPPLY 86/3; WIRETIMEDRESET 87/3; "
        "WIREHOLDRESET 88/3; WIRESETSPEED 89/3; WIREGETSPEED 90/3; WIREISCONNECTED 91/3; WIREGETPROTOCOL 92/3; "
        "WIRESETIDLECYCLES 93/3; WIREGETIDLECYCLES 94/3; SELECTPROBECORE 95/3; THIS 96/3; CMINITAPDP 97/3; "
        "CMUNINITAPDP 98/3; CMCLEARERRORS 103/3; CMWRITEDP 99/3; CMREADDP 100/3; CMWRITEAP 101/3; CMREADAP 102/3; "
        "CMREADREG 105/3; CMWRITEREG 104/3; CMHALT 106/3; CMRUN 107/3; CMSTEP 108/3; CMREGS 109/3; "
        "CMBREAKLIST 110/3; CMBREAKSET 111/3; CMBREAKCLEAR 112/3; CMWATCHLIST 114/3; CMWATCHSET 115/3; "
        "CMWATCHCLEAR 116/3; CMSYSRESETREQ 117/3; CMVECTRESETREQ 118/3; CMRESETVECTORCATCHSET 119/3; "
        "CMRESETVECTORCATCHCLEAR 120/3; CMDEBUGSTATUS 121/3; QCMSYSRESETREQ 122/3; QCMVECTRESETREQ 123/3; "
        "QPOKE8 124/3; QPOKE16 125/3; QPOKE32 126/3; QSTARTTRANSFERS 127/3; QGETNUMWRITES 128/3; NUMCORES 49/3; "
        "PEEK32 25/3; PEEK16 26/3; PEEK8 27/3; POKE32 28/3; POKE16 29/3; POKE8 30/3; MEMDUMP 164/3; "
        "MEMLOAD 165/3; MEMSAVE 166/3; SWOCAPTURE 170/1; CONNECTIONS 171/3; VERSION 172/3; LASTERROR 173/3; "
        "DEBUGMAILBOXREQ 174/3; PRINT 36/3; GOTO 132/2; IF 37/2; THEN 38/2; ELSE 39/2; LET 35/3; END 1/2; "
        "REPEAT 43/2; UNTIL 44/2; BREAKREPEATTO 135/2; BREAKTO 138/2; FOR 40/2; TO 41/2; NEXT 42/2; REM 45/2; "
        "DELETELINE 46/1; RENUMBER 47/1; GOSUB 133/2; RETURN 134/2; TIME 130/2; TIMEMS 129/2; WAIT 131/2; "
        "THIS 96/3";
    std::string actual;
    std::size_t rows = 0;
    // A null name ends the table and is not counted, so 121 is the number of real rows, with THIS
    // counted twice.
    for (const Script_Keyword* k = Script_KeywordTable; k->name; ++k, ++rows) {
        if (!actual.empty()) actual += "; ";
        actual += std::string(k->name) + " " + std::to_string(k->token) + "/" + std::to_string(k->mode);
    }
    EXPECT_EQ(rows, 121u);
    EXPECT_EQ(actual, expected);
}

TEST_F(Pelscript, TokenNamesAndErrorTexts) {
    EXPECT_STREQ(Script_TokenName(TOK_TIME), "TIMEHOST");
    EXPECT_STREQ(Script_TokenName(TOK_TIMEMS), "TIMEHOSTMS");
    EXPECT_STREQ(Script_TokenName(TOK_ERROR), "ERROR");
    // This token has a name but no keyword row, which is why the tokenizer test reads the same
    // word as CMBREAKCLEAR followed by an error.
    EXPECT_STREQ(Script_TokenName(TOK_CMBREAKCLEARBYINDEX), "CMBREAKCLEARBYINDEX");
    EXPECT_STREQ(Script_TokenName(TOK_THIS), "THIS");
    // 159 lies below the highest token in the keyword table, EXIT at 175, but has no name. 100000
    // lies far beyond it. Both must give the placeholder instead of reading outside the names.
    EXPECT_STREQ(Script_TokenName(159), "<unknown>");
    EXPECT_STREQ(Script_TokenName(100000), "<unknown>");

    EXPECT_STREQ(Script_ErrorText(0), "OK");
    // A code without a text of its own is shown in hex behind a prefix that depends on the code:
    // 300 is 0x12C and counts as CLI, 144 is 0x90 and counts as server. Codes with a text, such as
    // 770, do not take this path.
    EXPECT_STREQ(Script_ErrorText(300), "CLI error: #0x12C (report to Bralt)");
    EXPECT_STREQ(Script_ErrorText(144), "Server error: #0x90 (report to Bralt)");
    EXPECT_STREQ(Script_ErrorText(240), "Unsupported with current settings");
    EXPECT_STREQ(Script_ErrorText(512), "Duplicate line number used");
    EXPECT_STREQ(Script_ErrorText(770), "Bad file given to PROBEOPENBYINDEX command");
}

// ---- expressions and statements ---------------------------------------------------------

TEST_F(Pelscript, ExpressionsWrapAndKeepTheirPrecedence) {
    // Values are 32-bit unsigned. + - & | share one level and go left to right: "6 | 1 - 2" is 7 -
    // 2 = 5, and "1 + 2 & 6" is 3 & 6 = 2. Comparisons chain the same way, so "3 < 5 < 2" is 1 < 2
    // = 1. "!" flips all bits, so !1 is 0xFFFFFFFE and still counts as true in "!1 && 1". Shift
    // counts wrap at 32: 1 << 33 is 2.
    struct Case {
        const char* expr;
        std::uint32_t value;
    } cases[] = {
        {"7 / 2", 3},           {"7 % 2", 1},          {"2 - 3", 0xFFFFFFFFu}, {"1 + 2 * 3", 7},
        {"1 << 33", 2},         {"0x80000000 >> 31", 1}, {"1 + 2 & 6", 2},    {"6 | 1 - 2", 5},
        {"3 < 5 < 2", 1},       {"!0", 0xFFFFFFFFu},   {"!!5", 5},             {"!1 && 1", 1},
        {"!1", 0xFFFFFFFEu},    {"4 && 2", 1},         {"0 || 0", 0},          {"0 || 7", 1},
        {"6 & 3", 2},           {"(1 + 2) * 3", 9},    {"0xFFFFFFFF + 1", 0},  {"0x10000 * 0x10000", 0},
        {"2 >= 2 == 1", 1},     {"3 != 3", 0},         {"b% + 1", 1},          {"THIS", 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects makes a missing assignment show up, above all in the cases
        // whose result is 0.
        pellow_DefaultVars[0] = 12345;
        std::string text = run({std::string("a% = ") + c.expr});
        EXPECT_EQ(text, "") << c.expr;
        EXPECT_EQ(var('a'), c.value) << c.expr;
    }
}

// Both lines run to their end: after the report the expression still has a value, all ones, and
// that value is assigned. A script therefore goes on after a division by zero.
TEST_F(Pelscript, DivisionAndRemainderByZeroReportAndGiveAllOnes) {
    EXPECT_EQ(run({"a% = 10 / 0", "b% = 10 % 0"}),
              "Error: Attempted division by zero\nError: Attempted division by zero\n");
    EXPECT_EQ(var('a'), 0xFFFFFFFFu);
    EXPECT_EQ(var('b'), 0xFFFFFFFFu);
}

TEST_F(Pelscript, PrintItems) {
    // Items may follow each other with nothing between them. A comma prints a tab, a semicolon
    // prints nothing, and ~ turns only the next item into hex, so "~ 255; 255" gives one hex and
    // one decimal number. Values print as signed, hence -1 for (0 - 1).
    struct Case {
        const char* line;
        const char* out;
    } cases[] = {
        {"PRINT \"A\" 1", "A1\n"},
        {"PRINT 1, 2", "1\t2\n"},
        {"PRINT ~ 255; 255", "0x000000FF255\n"},
        {"PRINT ~ 1, 1", "0x00000001\t1\n"},
        {"PRINT (0 - 1)", "-1\n"},
        {"PRINT", "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run({c.line}), c.out) << c.line;
    EXPECT_EQ(run({"PRINT (1"}), "1\n");  // a missing ")" only leaves the pending syntax error
    // PRINT takes only a bracketed calculation as an item. Here 2 is printed as a complete item
    // before the minus sign is refused, so the message follows it on the same line.
    EXPECT_EQ(run({"PRINT 2 - 3"}), "2Error: PRINT - unexpected token SUBTRACT\n");
    EXPECT_EQ(last_error(), 257u);
    // The flag has to be cleared on the error path too, or later statements would still run as if
    // inside PRINT.
    EXPECT_FALSE(g_Script.in_print);
}

TEST_F(Pelscript, AssignmentErrors) {
    EXPECT_EQ(run({"a% 5"}), "Error: No assignment operator after variable name\n");
    EXPECT_EQ(run({"LET 5"}), "Error: No variable name after LET\n");
    // These two messages are only printed. Neither stores an error code, so the slot still holds
    // the 0 from SetUp.
    EXPECT_EQ(last_error(), 0u);
    run({"LET c% = 4 * 4"});
    EXPECT_EQ(var('c'), 16u);
    pellow_ApiContext.vars = nullptr;  // no block installed: reads give 0, writes go nowhere
    EXPECT_EQ(run({"a% = 1", "PRINT a%"}), "0\n");
    pellow_ApiContext.vars = pellow_DefaultVars;
}

TEST_F(Pelscript, IfRunsOneStatementAfterThenOrElse) {
    EXPECT_EQ(run({"IF 1 THEN PRINT 1 ELSE PRINT 2"}), "1\n");
    EXPECT_EQ(run({"IF 0 THEN PRINT 1 ELSE PRINT 2"}), "2\n");
    EXPECT_EQ(run({"IF 0 THEN PRINT 1"}), "");
    EXPECT_EQ(run({"IF 1 THEN ELSE PRINT 2"}), "");
    // While looking for ELSE, the skipped part must be read as tokens. A plain text search would
    // stop at the word inside the quotes and never reach a% = 9.
    EXPECT_EQ(run({"IF 0 THEN PRINT \"ELSE\" ELSE a% = 9"}), "");
    EXPECT_EQ(var('a'), 9u);
    // FOR is not among the statements allowed after THEN. The message names the token, and the
    // code stored is 273.
    EXPECT_EQ(run({"IF 1 THEN FOR i% = 1 TO 2"}), "Error: Unexpected statement token found - FOR\n");
    EXPECT_EQ(last_error(), 273u);
    int r = 0;
    run({"IF 1 THEN END"}, &r);
    // A result of 1 tells the caller of Script_RunLine to stop. END and QUIT must pass it on
    // through THEN and ELSE, while an ordinary statement gives 0.
    EXPECT_EQ(r, 1);
    run({"IF 0 THEN PRINT 1 ELSE QUIT"}, &r);
    EXPECT_EQ(r, 1);
    run({"IF 1 THEN PRINT 1"}, &r);
    EXPECT_EQ(r, 0);
}

// The limit is tested at NEXT, after the body, so 5 TO 1 still prints 5 once. The variable is left
// at the last value used, 3 for 1 TO 3, and not one step beyond it.
TEST_F(Pelscript, ForNextCountsToItsLimitAndRunsAtLeastOnce) {
    EXPECT_EQ(run({"10 FOR i% = 1 TO 3", "20 PRINT i%", "30 NEXT i%", "RUN"}), "1\n2\n3\n");
    EXPECT_EQ(var('i'), 3u);
    EXPECT_EQ(run({"NEW", "10 FOR i% = 5 TO 1", "20 PRINT i%", "30 NEXT i%", "RUN"}), "5\n");
    EXPECT_EQ(g_Script.for_count, 0u);
}

TEST_F(Pelscript, RepeatUntilAndBreakRepeatTo) {
    EXPECT_EQ(run({"10 REPEAT", "20 a% = a% + 1", "30 UNTIL a% == 3", "40 PRINT a%", "RUN"}), "3\n");
    EXPECT_EQ(g_Script.repeat_count, 0u);
    // UNTIL 0 never ends the loop by itself, so BREAKREPEATTO is the only way out, taken when b%
    // reaches 4. It must also drop the open REPEAT, which the count of 0 afterwards shows.
    EXPECT_EQ(run({"NEW", "10 REPEAT", "20 b% = b% + 1", "30 IF b% == 4 THEN BREAKREPEATTO 50", "40 UNTIL 0",
                   "50 PRINT b%", "RUN"}),
              "4\n");
    EXPECT_EQ(g_Script.repeat_count, 0u);
}

TEST_F(Pelscript, GosubReturnsToTheLineAfterIt) {
    EXPECT_EQ(run({"10 GOSUB 100", "20 PRINT \"back\"", "30 END", "100 PRINT \"sub\"", "110 RETURN", "RUN"}),
              "sub\nback\n");
    EXPECT_EQ(g_Script.gosub_count, 0u);
}

TEST_F(Pelscript, StatementsThatNeedARunningProgramOrAnOpenBlock) {
    // Storing a first line makes the program count as running until a RUN ends, so check
    // these on an empty store.
    EXPECT_EQ(run({"GOSUB 10", "REPEAT", "FOR i% = 1 TO 2"}),
              "Error: Unsupported with current settings\nError: Unsupported with current settings\n"
              "Error: Unsupported with current settings\n");
    EXPECT_EQ(last_error(), 240u);
    // The slot is cleared so that the check after the next three lines proves they print a message
    // without storing a code.
    pellow_DefaultVars[26] = 0;
    EXPECT_EQ(run({"UNTIL 1", "NEXT i%", "BREAKREPEATTO 10"}),
              "Error: UNTIL without preceeding REPEAT\nError: Syntax error - NEXT without preceding FOR\n"
              "Syntax error: BreakRepeatUntil without preceding REPEAT\n");
    EXPECT_EQ(last_error(), 0u);
    // With lines stored, REPEAT is accepted, so the run reaches UNTIL. The missing condition gives
    // two messages, one from the expression reader and one from UNTIL, and 260 is the code left in
    // the slot.
    EXPECT_EQ(run({"10 REPEAT", "20 UNTIL", "RUN"}),
              "Error: Unexpected token - expected an integer expression\n"
              "Error: Syntax Error - Usage: UNTIL <integer expression>\n");
    EXPECT_EQ(last_error(), 260u);
}

TEST_F(Pelscript, ReturnStacksNeverOverflow) {
    // Each GOSUB below pushes; the ninth is refused and the run goes on past it.
    EXPECT_EQ(run({"10 a% = a% + 1", "20 GOSUB 10", "RUN"}), "Error: Exceeded 8 nested GOSUB depth\n");
    EXPECT_EQ(var('a'), 9u);
    EXPECT_EQ(g_Script.gosub_count, 8u);
    g_Script.gosub_count = 0;

    // a% still holds 9 from the run above, and the next count depends on starting from 0.
    pellow_DefaultVars[0] = 0;
    std::string repeat_errors;
    // The program goes through REPEAT 40 times, for a% from 1 to 40. The first 32 fill the stack
    // and the other 8 are refused, one message each.
    for (int i = 0; i < 8; ++i) repeat_errors += "Error: Exceeded 32 nested REPEAT depth\n";
    EXPECT_EQ(run({"NEW", "10 a% = a% + 1", "20 REPEAT", "30 IF a% < 40 THEN GOTO 10", "RUN"}), repeat_errors);
    EXPECT_EQ(g_Script.repeat_count, 32u);
    g_Script.repeat_count = 0;

    EXPECT_EQ(run({"NEW", "10 FOR a% = 1 TO 2", "20 FOR b% = 1 TO 2", "30 FOR c% = 1 TO 2", "40 FOR d% = 1 TO 2",
                   "50 FOR e% = 7 TO 9", "60 END", "RUN"}),
              "Error: Exceeded 4 nested FOR depth\n");
    // The fifth FOR is refused a place on the stack but has already set its variable to the start
    // value, 7.
    EXPECT_EQ(var('e'), 7u);
    EXPECT_EQ(g_Script.for_count, 4u);
    // END left four loops open, so the count is put back by hand before the next program.
    g_Script.for_count = 0;

    // RETURN with nothing to return to ends the run.
    EXPECT_EQ(run({"NEW", "10 RETURN", "20 PRINT 1", "RUN"}), "");
}

TEST_F(Pelscript, RunEndsCleanlyWhenItsLinesGoAway) {
    // DELETELINE of the running line ends the run; the freed line is never followed.
    EXPECT_EQ(run({"10 DELETELINE 10", "20 PRINT 1", "RUN", "LIST"}), "Line number 10 found\n20 PRINT 1\n\n");
    // NEW inside a run.
    EXPECT_EQ(run({"NEW", "10 NEW", "20 PRINT 1", "RUN", "LIST"}), "\n");
    // A return point of a program that NEW freed is forgotten, not followed.
    EXPECT_EQ(run({"10 GOSUB 30", "20 PRINT 2", "30 NEW", "RUN", "10 RETURN", "20 PRINT 5", "RUN"}), "");
    // The first program pushes a return point and then frees itself with NEW. The second begins
    // with RETURN, which must find an empty stack and end the run, so neither 2 nor 5 is printed.
    EXPECT_EQ(g_Script.gosub_count, 0u);
    // A pending jump to a deleted line becomes "none".
    EXPECT_EQ(run({"NEW", "10 PRINT 1", "20 PRINT 2", "GOTO 20", "DELETELINE 20", "RUN"}),
              "Line number 20 found\n1\n");
}

TEST_F(Pelscript, NestedRunIsBounded) {
    std::string text = run({"10 a% = a% + 1", "20 RUN", "RUN"});
    EXPECT_EQ(text, "Error: Exceeded 16 nested RUN depth\n");
    EXPECT_EQ(var('a'), 16u);
    EXPECT_EQ(g_Script.run_depth, 0u);
}

TEST_F(Pelscript, GotoAndPendingJumps) {
    EXPECT_EQ(run({"10 GOTO 99", "20 PRINT 1", "RUN"}), "");
    // A jump typed at the command line is taken by the next RUN after its first line.
    EXPECT_EQ(run({"NEW", "10 PRINT 1", "20 PRINT 2", "30 PRINT 3", "GOTO 30", "RUN"}), "1\n3\n");
}

TEST_F(Pelscript, TimeCommandsEchoOnlyAtTheCommandLine) {
    // The time itself cannot be predicted, so only the presence of text and its line end are
    // checked.
    std::string t = run({"TIMEMS"});
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(run({"10 a% = TIME + 0", "20 b% = TIMEMS", "30 PRINT (TIME >= 0)", "RUN"}), "1\n");
    EXPECT_EQ(run({"NEW", "10 a% = WAIT 20", "RUN"}), "");
    // WAIT also yields a value, here at least the 20 ms asked for. Only a lower bound is checked
    // because the system may wake the process later.
    EXPECT_GE(var('a'), 20u);
    EXPECT_EQ(run({"NEW", "WAIT"}),
              "Error: Unexpected token - expected an integer expression\nError: Syntax Error - Usage: WAIT <ms>\n");
}

// ---- dispatcher --------------------------------------------------------------------------

TEST_F(Pelscript, DispatcherRefusesWhatIsNotACommand) {
    // The value 77 is a marker: an empty line, blanks, REM, QUIT and END must all leave the last
    // error alone. REM also has to ignore the rest of its line, since the open quote would
    // otherwise be a tokenizer error.
    pellow_DefaultVars[26] = 77;
    EXPECT_EQ(run({"", "   ", "REM anything \"at all", "QUIT", "END"}), "");
    EXPECT_EQ(last_error(), 77u);
    EXPECT_EQ(run({"FOO"}), "Tokenizer error - at character 'F'\nError: Unexpected token 'ERROR' (31)\n");
    EXPECT_EQ(run({"  PROBEL 1"}), "Tokenizer error - at character 'P'\nError: Unexpected token 'ERROR' (31)\n");
    EXPECT_EQ(run({"\x01"}), "Tokenizer error - at character '\\x1'\nError: Unexpected token 'ERROR' (31)\n");
    EXPECT_EQ(last_error(), 272u);
    // The number in brackets is the token number from the keyword table, 38 for THEN and 57 for
    // PROBECLOSE. Having a row in that table is not enough: PROBECLOSE is still refused as a
    // statement.
    EXPECT_EQ(run({"THEN", "PROBECLOSE", "\"text\"", "+"}),
              "Error: Unexpected token 'THEN' (38)\nError: Unexpected token 'PROBECLOSE' (57)\n"
              "Error: Unexpected token 'STRING' (33)\nError: Unexpected token 'ADD' (139)\n");
    // Once a line is stored the program counts as running, so the same kind of error now also
    // names the current line.
    EXPECT_EQ(run({"10 REM", "ELSE"}), "Error: Unexpected token 'ELSE' (39) in line: 10\n");
    int r = 0;
    EXPECT_EQ(run({"EXIT"}, &r), "");
    EXPECT_EQ(r, 1);
}

TEST_F(Pelscript, CommandLineNumberStoresTheRestOfTheLine) {
    EXPECT_EQ(run({"10 PRINT 1"}), "");
    ASSERT_NE(g_Script.first, nullptr);
    EXPECT_EQ(g_Script.first->number, 10u);
    // The text begins straight after the digits, blank included, and keeps its line end. LIST and
    // SAVE rebuild the line by printing the number in front of it.
    EXPECT_STREQ(g_Script.first->text, " PRINT 1\n");
    EXPECT_EQ(g_Script.current, g_Script.first);
    // A receive holding several lines stores only the first; the number keeps 16 bits.
    EXPECT_EQ(run({"70000 REM\n20 PRINT 2"}), "");
    EXPECT_EQ(Script_FindLine(20), nullptr);
    // 70000 - 65536 = 4464.
    EXPECT_NE(Script_FindLine(4464), nullptr);
}

// ---- program store -----------------------------------------------------------------------

TEST_F(Pelscript, LinesAreKeptInOrderAndDuplicatesRefused) {
    EXPECT_EQ(run({"10 A", "30 C", "20 B", "5 Z", "10 X", "LIST"}),
              "Error: Line number 10 already exists\n5 Z\n10 A\n20 B\n30 C\n\n");
    EXPECT_EQ(last_error(), 512u);
    EXPECT_EQ(g_Script.first->number, 5u);
}

TEST_F(Pelscript, DeleteLine) {
    EXPECT_EQ(run({"10 A", "20 B", "DELETELINE 10", "LIST"}), "Line number 10 found\n20 B\n\n");
    EXPECT_EQ(g_Script.first->number, 20u);
    EXPECT_EQ(run({"DELETELINE 15"}), "Error: Line number 15 not in program\n");
    EXPECT_EQ(last_error(), 513u);
    pellow_DefaultVars[26] = 0;
    EXPECT_EQ(run({"DELETELINE 25", "LIST"}), "20 B\n\n");
    EXPECT_EQ(last_error(), 0u);
}

TEST_F(Pelscript, RenumberRewritesReferencesOutsideQuotes) {
    // Without an argument the numbers start at 100 and go up by 10, so 5, 7, 9, 11 and 13 become
    // 100 to 140 and GOTO 9 becomes GOTO 120. A reference to a missing line, 1234, stays as it is.
    // Lower-case keywords are recognised, and spacing is kept.
    EXPECT_EQ(run({"5 GOTO 9", "7 PRINT \"GOTO 9\"", "9 IF a% THEN GOSUB 7 ELSE GOTO 5", "11 GOTO 1234",
                   "13 goto  11: BREAKREPEATTO 13", "RENUMBER", "LIST"}),
              "100 GOTO 120\n110 PRINT \"GOTO 9\"\n120 IF a% THEN GOSUB 110 ELSE GOTO 100\n130 GOTO 1234\n"
              "140 goto  130: BREAKREPEATTO 140\n\n");
    // Shrinking references, and an increment above the limit.
    EXPECT_EQ(run({"NEW", "1000 GOTO 2000", "2000 GOTO 1000", "RENUMBER 1", "LIST"}),
              "100 GOTO 101\n101 GOTO 100\n\n");
    EXPECT_EQ(run({"RENUMBER 2000", "LIST"}),
              "Warning! 2000 renumber increment exceeds limit (reset to 1000)\n\n100 GOTO 1100\n1100 GOTO 100\n\n");
}

TEST_F(Pelscript, RenumberThatWouldMergeOrWrapNumbersChangesNothing) {
    run({"5 GOTO 9", "7 PRINT 7", "9 GOSUB 5"});
    const std::string listed = "5 GOTO 9\n7 PRINT 7\n9 GOSUB 5\n\n";
    // The increment is read as a signed number, so 0x80000000 counts as -2147483648 and is refused
    // with the negative ones. Each refusal must leave the numbers and the references as they were.
    const struct {
        const char* line;
        const char* report;
    } refused[] = {
        {"RENUMBER 0", "Error: 0 renumber increment is below 1 - the program was not renumbered\n"},
        {"RENUMBER (0-5)", "Error: -5 renumber increment is below 1 - the program was not renumbered\n"},
        {"RENUMBER 0x80000000", "Error: -2147483648 renumber increment is below 1 - the program was not renumbered\n"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(run({c.line}), c.report) << c.line;
        EXPECT_EQ(run({"LIST"}), listed) << c.line;
    }
    // 66 lines by 1000 end at 65100; with a 67th the last number would pass 65535 and wrap.
    std::vector<std::string> lines = {"NEW"};
    for (int i = 1; i <= 66; ++i) lines.push_back(std::to_string(i) + " GOTO " + std::to_string(i == 66 ? 1 : i + 1));
    EXPECT_EQ(run(lines), "");
    // The last of 66 lines gets 100 + 65 * 1000 = 65100, which still fits in 16 bits.
    EXPECT_EQ(run({"RENUMBER 1000"}), "");
    ASSERT_NE(Script_FindLine(65100), nullptr);
    EXPECT_STREQ(Script_FindLine(65100)->text, " GOTO 100\n");
    lines.push_back("67 GOTO 1");
    run(lines);
    const std::string before = run({"LIST"});
    EXPECT_EQ(run({"RENUMBER 1000"}),
              "Error: renumbering 67 lines by 1000 passes line number 65535 - the program was not renumbered\n");
    // The increment is cut to 1000 before the range is checked, so the warning comes first and the
    // refusal speaks of 1000.
    EXPECT_EQ(run({"RENUMBER 2000"}),
              "Warning! 2000 renumber increment exceeds limit (reset to 1000)\n\n"
              "Error: renumbering 67 lines by 1000 passes line number 65535 - the program was not renumbered\n");
    EXPECT_EQ(run({"LIST"}), before);
    EXPECT_STREQ(Script_FindLine(67)->text, " GOTO 1\n");
    // At the edge: 116 lines by 569 end at 65535 and are renumbered; 83 lines by 798 would
    // end at 65536, line 0 in 16 bits.
    const struct {
        // The last number is 100 + (lines - 1) * increment: 100 + 115 * 569 = 65535 is the highest
        // that fits, and 100 + 82 * 798 = 65536 is one too many.
        int lines;
        int increment;
        const char* report;
    } edges[] = {
        {116, 569, ""},
        {83, 798, "Error: renumbering 83 lines by 798 passes line number 65535 - the program was not renumbered\n"},
    };
    for (const auto& e : edges) {
        std::vector<std::string> prog = {"NEW"};
        for (int i = 1; i <= e.lines; ++i)
            prog.push_back(std::to_string(i) + " GOTO " + std::to_string(i == e.lines ? 1 : i + 1));
        run(prog);
        EXPECT_EQ(run({"RENUMBER " + std::to_string(e.increment)}), e.report) << e.lines << " lines";
        // An empty report means the renumbering went through, so the last line is 65535 and the
        // first is 100. Otherwise the program must still run from 1 to the line count.
        const std::uint16_t last = e.report[0] == '\0' ? 65535 : static_cast<std::uint16_t>(e.lines);
        const std::string first = e.report[0] == '\0' ? "100" : "1";
        ASSERT_NE(Script_FindLine(last), nullptr) << e.lines << " lines";
        EXPECT_EQ(Script_FindLine(last)->text, " GOTO " + first + "\n") << e.lines << " lines";
        EXPECT_EQ(g_Script.first->number, std::stoi(first)) << e.lines << " lines";
    }
}

TEST_F(Pelscript, RenumberManyLinesGrowsItsTable) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 250; ++i) lines.push_back(std::to_string(i) + " GOTO " + std::to_string(i == 250 ? 1 : i + 1));
    lines.push_back("RENUMBER 2");
    run(lines);
    EXPECT_EQ(Script_FindLine(1), nullptr);
    ASSERT_NE(Script_FindLine(100), nullptr);
    EXPECT_STREQ(Script_FindLine(100)->text, " GOTO 102\n");
    ASSERT_NE(Script_FindLine(598), nullptr);
    EXPECT_STREQ(Script_FindLine(598)->text, " GOTO 100\n");
}

TEST_F(Pelscript, SaveAndLoad) {
    const std::string f = path("p.pel");
    EXPECT_EQ(run({"10 PRINT 1", "20 REM two", "SAVE \"" + f + "\""}), "Saving \"" + f + "\"\n");
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    // SAVE writes number and text line by line, without the empty line that LIST puts at its end.
    EXPECT_EQ(ss.str(), "10 PRINT 1\n20 REM two\n");
    // LOAD does not empty the store first, so loading the same file again reports each line as a
    // duplicate. Its opening message shows only the file name, while SAVE shows the whole path.
    EXPECT_EQ(run({"LOAD \"" + f + "\""}),
              "Loading \"p.pel\"\nError: Line number 10 already exists\nError: Line number 20 already exists\n");
    // Loaded lines join the stored ones; numbers keep 16 bits; blank lines and white space
    // are skipped; a line without a number is line 0.
    write(path("q.pel"), "\n\n   70000 PRINT 1\n-1 REM minus\nno number\n15 PRINT 15\n");
    EXPECT_EQ(run({"LOAD \"" + path("q.pel") + "\"", "LIST"}),
              "Loading \"q.pel\"\n0no number\n10 PRINT 1\n15 PRINT 15\n20 REM two\n4464 PRINT 1\n65535 REM minus\n\n");
}

TEST_F(Pelscript, LoadAndSaveFailures) {
    EXPECT_EQ(run({"LOAD"}), "Error: LOAD <\"FILENAME\">: Loads a script from the current, absolute, or relative directory\n");
    EXPECT_EQ(last_error(), 514u);
    EXPECT_EQ(run({"LOAD \"\""}), "Error: LOAD <\"FILENAME\">: Loads a script from the current, absolute, or relative directory\n");
    EXPECT_EQ(run({"LOAD \"" + path("none.pel") + "\""}),
              "Loading \"none.pel\"\nError: Bad file given to LOAD command\n");
    EXPECT_EQ(last_error(), 514u);
    EXPECT_EQ(run({"SAVE 5"}), "Error: SAVE <\"FILENAME\">: Loads a script from the current, absolute, or relative directory\n");
    EXPECT_EQ(last_error(), 515u);
    const std::string bad = path("no/such/dir.pel");
    EXPECT_EQ(run({"SAVE \"" + bad + "\""}),
              "Saving \"" + bad + "\"\nError: Could not open file '" + bad + "' to write\n");
    EXPECT_EQ(last_error(), 515u);
    // A name as long as a string may be stays in bounded buffers.
    std::string longname = "/" + std::string(1023, 'n');
    std::string text = run({"LOAD \"" + longname + "\""});
    EXPECT_EQ(text, "Loading \"" + std::string(1023, 'n') + "\"\nError: Bad file given to LOAD command\n");
}

// The output stream of a LOAD whose first report of a line (made while the file is read)
// grows the file being loaded, sparse, to twice what a program file may hold, with one line
// at its end: a file that grows while it is read, as a log another program writes to.
struct GrowingFile {
    std::string path;
    std::string text;  // what the LOAD printed
    bool grown = false;

    // Called by the C library for each write to the stream, with the GrowingFile as cookie. It
    // must return n, since a smaller count would be taken as a write error.
    static ssize_t write(void* cookie, const char* buf, std::size_t n) {
        auto* g = static_cast<GrowingFile*>(cookie);
        g->text.append(buf, n);
        // The search covers all the text so far, because a message may arrive in several pieces.
        // The flag makes the growth happen once.
        if (!g->grown && g->text.find("already exists") != std::string::npos) {
            g->grown = true;
            const int fd = open(g->path.c_str(), O_WRONLY | O_CLOEXEC);
            const char tail[] = "\n20 PRINT 2\n";
            // ftruncate extends the file with zeros up to this offset and pwrite then puts the
            // tail there. The tail opens with a line end, so "20 PRINT 2" would be a line of its
            // own if the reader ever got that far.
            const off_t end = static_cast<off_t>(2 * kScriptTextFileMax);
            // The steps run in order and stop at the first failure. Clearing the flag then makes
            // the test fail at its check of grown instead of passing without having tested
            // anything.
            if (fd < 0 || ftruncate(fd, end) != 0 || pwrite(fd, tail, sizeof tail - 1, end) != sizeof tail - 1)
                g->grown = false;
            if (fd >= 0) close(fd);
        }
        return static_cast<ssize_t>(n);
    }
};

TEST_F(Pelscript, LoadOfAFileThatGrowsWhileReadStopsAtTheLargestProgramFile) {
    GrowingFile g;
    g.path = path("growing.pel");
    write(g.path, "10 PRINT 1\n10 PRINT 1\n");  // the report of the second line grows the file
    cookie_io_functions_t io{};
    io.write = &GrowingFile::write;
    FILE* out = fopencookie(&g, "w", io);
    ASSERT_NE(out, nullptr);
    // Without buffering, each message reaches the callback at once, while LOAD is still reading. A
    // buffered stream could deliver it only after the file had been read.
    setvbuf(out, nullptr, _IONBF, 0);
    Script_SetOutputFile(out);
    // run() would replace the sink with its own buffer, so the line is given to the interpreter
    // directly.
    Script_RunLine(("LOAD \"" + g.path + "\"\n").c_str());
    // The sink is moved off the stream before fclose, so that nothing can print to a closed
    // stream.
    Script_SetOutputFile(stdout);
    std::fclose(out);
    ASSERT_TRUE(g.grown);
    // The zeros after the first lines are one line without a number, cut where the read
    // stops; the line beyond the largest program file is never read.
    EXPECT_EQ(g.text, "Loading \"growing.pel\"\nError: Line number 10 already exists\n"
                      "Error: Line number 0 is longer than 1023 characters and was not loaded\n");
    EXPECT_EQ(Script_FindLine(20), nullptr);
    ASSERT_NE(Script_FindLine(10), nullptr);
    EXPECT_EQ(g_Script.first->next, nullptr);
}

TEST_F(Pelscript, OverlongFileLinesAreRefusedAndSaveKeepsEveryOtherLine) {
    // LOAD reads 1023 characters of a line: one that fits exactly is kept, a longer one is
    // refused whole and named; the lines around it survive SAVE and a second LOAD.
    const std::string fits = "20 REM " + std::string(1023 - 7 - 1, 'f') + "\n";
    ASSERT_EQ(fits.size(), 1023u);
    const std::string exact = "30 REM " + std::string(1023 - 7, 'e') + "\n";  // 1023 + line end
    write(path("long.pel"), "10 PRINT \"one\"\n" + fits + exact + "40 REM " + std::string(1100, 'L') +
                                "\n-5 PRINT \"neg\"\n50 PRINT \"last\"");
    EXPECT_EQ(run({"LOAD \"" + path("long.pel") + "\""}),
              "Loading \"long.pel\"\nError: Line number 40 is longer than 1023 characters and was not loaded\n");
    EXPECT_EQ(last_error(), 514u);
    EXPECT_EQ(Script_FindLine(40), nullptr);
    EXPECT_EQ(Script_FindLine(0), nullptr);
    const std::string listed = "10 PRINT \"one\"\n" + fits + exact + "50 PRINT \"last\"\n65531 PRINT \"neg\"\n";
    EXPECT_EQ(run({"LIST"}), listed + "\n");
    run({"SAVE \"" + path("saved.pel") + "\"", "NEW", "LOAD \"" + path("saved.pel") + "\""});
    EXPECT_EQ(run({"LIST"}), listed + "\n");
    for (unsigned n : {10u, 20u, 30u, 50u, 65531u}) EXPECT_NE(Script_FindLine(n), nullptr) << n;

    // The script runner's loading reads 1022 characters and refuses the same way.
    Script_FreeProgram();
    write(path("run.pel"), "10 REM " + std::string(1020, 'r') + "\n20 REM kept\n");
    bool numbered = false;
    // Script_LoadScriptFile is called directly and not through a typed line, so run() cannot be
    // used and the sink is set up by hand.
    out_.assign(1 << 12, '\0');
    Script_SetOutputBuffer(out_.data(), out_.size());
    EXPECT_EQ(Script_LoadScriptFile(path("run.pel").c_str(), &numbered), 0u);
    Script_SetOutputFile(stdout);
    EXPECT_STREQ(out_.data(), "Error: Line number 10 is longer than 1022 characters and was not loaded\n");
    EXPECT_TRUE(numbered);
    EXPECT_EQ(Script_FindLine(10), nullptr);
    ASSERT_NE(Script_FindLine(20), nullptr);
    EXPECT_EQ(Script_FindLine(0), nullptr);
}

TEST_F(Pelscript, LineLimitsCountTheTextAfterTheNumber) {
    // LOAD keeps up to 1023 characters after the number, the script runner up to 1022,
    // whatever the number's length, with a line end or the end of the file after them.
    auto rest = [](std::size_t n) { return " REM " + std::string(n - 5, 'x'); };
    // The numbers are 1, 5 and 2 characters long, so a limit that counted the digits as well would
    // fail for at least one of them.
    for (const char* number : {"7", "65000", "-1"}) {
        write(path("edge.pel"), std::string(number) + rest(1023) + "\n20" + rest(1024) + "\n30" + rest(1023));
        EXPECT_EQ(run({"NEW", "LOAD \"" + path("edge.pel") + "\""}),
                  "Loading \"edge.pel\"\nError: Line number 20 is longer than 1023 characters and was not loaded\n")
            << number;
        ASSERT_NE(Script_FindLine(30), nullptr);
        EXPECT_EQ(std::string(Script_FindLine(30)->text), rest(1023));
        // The cast cuts to 16 bits in the same way as LOAD does, so "-1" is looked up as 65535.
        const Script_Line* numbered = Script_FindLine(static_cast<std::uint16_t>(std::atoi(number)));
        ASSERT_NE(numbered, nullptr) << number;
        EXPECT_EQ(std::string(numbered->text), rest(1023) + "\n") << number;
        EXPECT_EQ(Script_FindLine(20), nullptr);
    }
    // Saved and loaded again, a 1023-character line comes back whole.
    run({"SAVE \"" + path("again.pel") + "\"", "NEW"});
    EXPECT_EQ(run({"LOAD \"" + path("again.pel") + "\""}), "Loading \"again.pel\"\n");
    ASSERT_NE(Script_FindLine(30), nullptr);
    EXPECT_EQ(std::string(Script_FindLine(30)->text), rest(1023) + "\n");

    write(path("run.pel"), "10" + rest(1022) + "\n20" + rest(1023) + "\n");
    Script_FreeProgram();
    bool numbered = false;
    out_.assign(1 << 12, '\0');
    Script_SetOutputBuffer(out_.data(), out_.size());
    EXPECT_EQ(Script_LoadScriptFile(path("run.pel").c_str(), &numbered), 0u);
    Script_SetOutputFile(stdout);
    EXPECT_STREQ(out_.data(), "Error: Line number 20 is longer than 1022 characters and was not loaded\n");
    ASSERT_NE(Script_FindLine(10), nullptr);
    EXPECT_EQ(std::string(Script_FindLine(10)->text), rest(1022) + "\n");
    EXPECT_EQ(Script_FindLine(20), nullptr);
}

TEST_F(Pelscript, RunOnAnEmptyProgram) {
    EXPECT_EQ(run({"RUN"}), "Error: Unsupported with current settings\n");
    EXPECT_EQ(last_error(), 240u);
    EXPECT_TRUE(g_Script.stopped);
}

TEST_F(Pelscript, HelpHasItsSixSectionsInOrder) {
    std::string text = run({"HELP"});
    const char* headings[] = {
        "********** Probe related functions ***********\n",
        "\n********** Core/TAP related functions ******\n",
        "\n********** Wire related functions **********\n",
        "\n********** Cortex-M related functions ******\n",
        "\n********** BASIC-like Commands *************\n",
        "\n********** BASIC-like Keywords For Script Only **\n",
    };
    std::size_t at = 0;
    // Each search starts just after the previous match, so a heading that is present but out of
    // place is not found.
    for (const char* h : headings) {
        std::size_t p = text.find(h, at);
        ASSERT_NE(p, std::string::npos) << h;
        at = p + 1;
    }
    EXPECT_EQ(text.find("********** Probe related functions"), 0u);
    EXPECT_NE(text.find("  and/or value of an internal variable (a% - z%), or constant integer\n"), std::string::npos);
    const std::string tail =
        "SAVE <\"FILENAME\">: Saves a script to the current, absolute, or relative directory\n"
        "\n********** BASIC-like Keywords For Script Only **\n"
        "GOTO <LineNumber>\nIF <relation> THEN <statement> [ELSE <statement>]\nREPEAT : Start of a repeat block\n"
        "UNTIL <relation> : End with condition of repeat block\n"
        "BREAKREPEATTO <LineNumber> : Premature end of a repeat loop\nGOSUB <LineNumber>\nRETURN\n";
    // The size is checked first because the subtraction below would wrap if the text were shorter
    // than the expected tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Every command of the first five sections appears, in the listed order.
    const char* order[] = {"PROBELIST", "PROBEHASETM", "PROBERESET", "CORECONFIG", "DEBUGMAILBOXREQ", "WIRESWDCONNECT",
                           "THIS:", "CMINITAPDP", "CMRESETVECTORCATCHCLEAR", "PEEK8", "MEMSAVE", "PRINT \"TEXT\"",
                           "TIME :", "WAIT <msec>", "LIST:", "NEW:", "RENUMBER <Delta>", "LOAD <", "SAVE <"};
    at = 0;
    for (const char* o : order) {
        // The line end in front ties the match to the start of a line, so a name that appears
        // inside another command's description does not count.
        std::size_t p = text.find(std::string("\n") + o, at);
        ASSERT_NE(p, std::string::npos) << o;
        at = p + 1;
    }
}

// ---- output sink ---------------------------------------------------------------------------

TEST_F(Pelscript, BufferModeKeepsTheHead) {
    char buf[8];
    Script_SetOutputBuffer(buf, sizeof buf);
    // Installing a buffer ends its text at the first byte, so it can be read as an empty string
    // before anything is printed.
    EXPECT_EQ(buf[0], '\0');
    Script_Print("abc");
    Script_Print("%s", "defghij");
    Script_Print("more");
    // Eight bytes hold seven characters and the end mark. The second piece is cut after "defg",
    // and the third finds no room and is dropped.
    EXPECT_STREQ(buf, "abcdefg");
    // A piece larger than the whole buffer.
    Script_SetOutputBuffer(buf, sizeof buf);
    Script_Print("%s", std::string(100, 'q').c_str());
    EXPECT_STREQ(buf, "qqqqqqq");
    Script_SetOutputFile(stdout);
}

TEST_F(Pelscript, StreamModeCutsAPieceAtTheWorkingBuffer) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Script_SetOutputFile(f);
    Script_Print("%s", std::string(40000, 'w').c_str());
    Script_Print("!");
    Script_SetOutputFile(stdout);
    // In stream mode each piece is cut on its own: the long one gives SCRIPT_PRINT_BUFFER - 1
    // characters and the "!" still gets through, which makes the sum exact. In buffer mode later
    // text is lost once the buffer is full.
    EXPECT_EQ(std::ftell(f), static_cast<long>(SCRIPT_PRINT_BUFFER));
    std::fclose(f);
}

// ---- script runner -----------------------------------------------------------------------

TEST_F(Pelscript, ScriptRunnerPassesVariablesAndCollectsOutput) {
    write(path("s.pel"), "10 a% = a% + 1\n20 PRINT \"d=\" d%\n");
    // Filled with 'x' and not zeros, so that the string comparison below also proves that the
    // runner ends the text itself.
    std::vector<char> out(PELLOW_SCRIPT_OUT_SIZE, 'x');
    std::int32_t a = 5, d = -7;
    // The last four arguments stand for a% to d%. Their values go in before the run and come back
    // after it; a null pointer leaves that variable out.
    EXPECT_EQ(Script_RunFile(1, 2, nullptr, out.data(), out.size(), path("s.pel").c_str(), &a, nullptr, nullptr, &d),
              0u);
    EXPECT_EQ(a, 6);
    EXPECT_EQ(d, -7);
    EXPECT_STREQ(out.data(), "d=-7\n");
    EXPECT_EQ(Script_ThisProbe(), 1u);
    EXPECT_EQ(Script_ThisCore(), 2u);
    EXPECT_FALSE(g_Script.sink.buffer_mode);
    // SetUp does not restore probe and core, so they are set back here for the tests that follow.
    Script_SetThis(0, 0);
}

TEST_F(Pelscript, ScriptWithoutNumbersRunsItsFirstLineOnly) {
    write(path("rem.pel"), "REM only\n");
    std::vector<char> out(256, 'x');
    EXPECT_EQ(Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("rem.pel").c_str(), nullptr, nullptr,
                             nullptr, nullptr),
              0u);
    EXPECT_STREQ(out.data(), "");
    write(path("plain.pel"), "PRINT 1\nPRINT 2\n");
    EXPECT_EQ(Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("plain.pel").c_str(), nullptr, nullptr,
                             nullptr, nullptr),
              0u);
    EXPECT_STREQ(out.data(), "Error: Line number 0 already exists\n1\n");
    EXPECT_EQ(last_error(), 512u);
    // The file can be read but holds no line to store, so the run itself complains about an empty
    // program, and the return value is still 0.
    write(path("empty.pel"), "\n\n");
    EXPECT_EQ(Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("empty.pel").c_str(), nullptr, nullptr,
                             nullptr, nullptr),
              0u);
    EXPECT_STREQ(out.data(), "Error: Unsupported with current settings\n");
}

// The error hook names the line each error was stored on: a file line refused while
// loading (by number, or by text when it has none), a program line, the one line of a
// script without numbers, or no line at all.
TEST_F(Pelscript, ErrorHookNamesTheLine) {
    struct Seen {
        std::uint32_t error;
        bool has_place, loading, numbered;
        unsigned number;
        std::string text;
    };
    std::vector<Seen> seen;
    // The hook is a plain function pointer, so the lambda captures nothing and reaches the list
    // through ctx. A null place means the error belongs to no line.
    auto note = [](std::uint32_t error, const Script_ErrorPlace* place, void* ctx) {
        auto* v = static_cast<std::vector<Seen>*>(ctx);
        if (place == nullptr) {
            v->push_back({error, false, false, false, 0, ""});
            return;
        }
        // The text is copied during the call, so the test does not rely on the place staying valid
        // afterwards. It is cut at the first line end to compare the same with or without one.
        std::string text = place->text;
        text = text.substr(0, text.find_first_of("\r\n"));
        v->push_back({error, true, place->loading, place->numbered, place->number, text});
    };
    Script_SetErrorHook(note, &seen);
    std::vector<char> out(512, 'x');
    write(path("n.pel"), "10 PRINT 1\n10 PRINT 2\n20 FOO\n30 PRINT 3\n");
    Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("n.pel").c_str(), nullptr, nullptr, nullptr, nullptr);
    write(path("u.pel"), "FOO\nPRINT 2\n");
    Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("u.pel").c_str(), nullptr, nullptr, nullptr, nullptr);
    Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("none.pel").c_str(), nullptr, nullptr, nullptr,
                   nullptr);
    // seen is a local variable, so the hook must be removed before the test ends or a later error
    // would write through a dangling pointer.
    Script_SetErrorHook(nullptr, nullptr);
    // This has to stop the test on a mismatch, because the checks below index the list up to 4.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].error, 512u);  // the second line 10, while loading
    EXPECT_TRUE(seen[0].loading && seen[0].numbered);
    EXPECT_EQ(seen[0].number, 10u);
    EXPECT_EQ(seen[1].error, 272u);  // line 20 running
    EXPECT_TRUE(!seen[1].loading && seen[1].numbered);
    EXPECT_EQ(seen[1].number, 20u);
    EXPECT_EQ(seen[2].error, 512u);  // PRINT 2, refused while loading: no number of its own
    EXPECT_TRUE(seen[2].loading && !seen[2].numbered);
    EXPECT_EQ(seen[2].text, "PRINT 2");
    EXPECT_EQ(seen[3].error, 272u);  // the one line run of a script without numbers
    EXPECT_TRUE(!seen[3].loading && !seen[3].numbered);
    EXPECT_EQ(seen[3].text, "FOO");
    EXPECT_EQ(seen[4].error, 144u);  // the file cannot be opened: no line
    EXPECT_FALSE(seen[4].has_place);
}

TEST_F(Pelscript, ScriptRunnerFailures) {
    std::vector<char> out(256, 'x');
    // Stores a line so that the later check can show the runner empties the store even when it
    // cannot open the script.
    run({"10 PRINT 1"});
    std::int32_t a = 3;
    EXPECT_EQ(Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("missing.pel").c_str(), &a, nullptr, nullptr,
                             nullptr),
              static_cast<std::uint32_t>(SCRIPT_FAIL));
    EXPECT_STREQ(out.data(), "");  // the message went to the standard output
    EXPECT_EQ(last_error(), 144u);
    EXPECT_EQ(g_Script.first, nullptr);  // the store was emptied first
    EXPECT_EQ(var('a'), 0u);
    EXPECT_FALSE(g_Script.sink.buffer_mode);

    // A missing input stream is reported through the sink as it was.
    std::vector<char> prev(256, '\0');
    Script_SetOutputBuffer(prev.data(), prev.size());
    // The sink is still the caller's buffer when the input stream is opened, so the message lands
    // in prev and not in out.
    EXPECT_EQ(Script_RunFile(0, 0, path("noinput").c_str(), out.data(), out.size(), path("missing.pel").c_str(),
                             nullptr, nullptr, nullptr, nullptr),
              static_cast<std::uint32_t>(SCRIPT_FAIL));
    EXPECT_EQ(std::string(prev.data()), "Error: Could not open script input file '" + path("noinput") + "'\n");
    Script_SetOutputFile(stdout);
}

TEST_F(Pelscript, LongScriptOutputKeepsItsFirst16383Characters) {
    // 2000 lines of 10 characters make 20000, more than the buffer holds, so the end of the loop's
    // output and the word "tail" are lost while the run still returns 0.
    write(path("big.pel"), "10 FOR i% = 1 TO 2000\n20 PRINT \"abcdefghi\"\n30 NEXT i%\n40 PRINT \"tail\"\n");
    std::vector<char> out(PELLOW_SCRIPT_OUT_SIZE, 'x');
    EXPECT_EQ(Script_RunFile(0, 0, nullptr, out.data(), out.size(), path("big.pel").c_str(), nullptr, nullptr, nullptr,
                             nullptr),
              0u);
    std::string text(out.data());
    EXPECT_EQ(text.size(), PELLOW_SCRIPT_OUT_SIZE - 1);
    EXPECT_EQ(text.substr(0, 20), "abcdefghi\nabcdefghi\n");
}

TEST_F(Pelscript, ProbeApiWrapperRunsTheInterpreter) {
    write(path("w.pel"), "10 b% = a% * 2\n20 PRINT \"ok\"\n");
    // The call below takes no buffer size, unlike Script_RunFile, so the buffer is made
    // PELLOW_SCRIPT_OUT_SIZE long.
    std::vector<char> out(PELLOW_SCRIPT_OUT_SIZE, 'x');
    std::int32_t a = 21, b = 0;
    EXPECT_EQ(pellow_ScriptLoadRunWithVarsToStringBuffer(0, 0, nullptr, out.data(), path("w.pel").c_str(), &a, &b,
                                                         nullptr, nullptr),
              0);
    EXPECT_EQ(b, 42);
    EXPECT_STREQ(out.data(), "ok\n");
    FILE* f = std::tmpfile();
    EXPECT_EQ(pellow_ScriptSetOutputFile(f), 0);
    EXPECT_EQ(pellow_ScriptRunLine("PRINT 7\n"), 0);
    EXPECT_EQ(pellow_ScriptRunLine("EXIT\n"), 1);
    Script_SetOutputFile(stdout);
    // The two bytes are "7" and its line end; EXIT printed nothing and only returned 1.
    EXPECT_EQ(std::ftell(f), 2);
    std::fclose(f);
}

}  // namespace

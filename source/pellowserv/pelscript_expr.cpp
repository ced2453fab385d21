// pelscript integer expressions and the statements that compute and steer a run: PRINT,
// LET and assignment, IF/THEN/ELSE, END, GOTO, GOSUB, RETURN, REPEAT, UNTIL, BREAKREPEATTO,
// FOR/NEXT and the host-clock commands TIME, TIMEMS and WAIT. Values are u32, wrapping.
#include <ctime>

#include "common/rpc_wire.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {

// ---- expressions ------------------------------------------------------------------------

bool is_value_command(std::uint32_t tok) {
    // A keyword belongs here only if its handler leaves a value in g_Script.result, because
    // primary() runs it as an operand and reads that field. Every keyword added here is also
    // accepted after THEN and ELSE through is_exec_command().
    switch (tok) {
        case TOK_PEEK32: case TOK_PEEK16: case TOK_PEEK8: case TOK_COREREADID: case TOK_PROBEOPENBYINDEX:
        case TOK_PROBENUM: case TOK_PROBETIME: case TOK_PROBEOPENBYSERIAL: case TOK_PROBESTATUS:
        case TOK_PROBEISOPEN: case TOK_PROBEFIRSTFOUND: case TOK_PROBEHASJTAG: case TOK_PROBEHASSWD:
        case TOK_PROBEHASSWV: case TOK_PROBEHASETM: case TOK_CORESCONFIGURED: case TOK_WIRESWDCONNECT:
        case TOK_WIREJTAGCONNECT: case TOK_WIREDISCONNECT: case TOK_WIREGETSPEED: case TOK_WIREISCONNECTED:
        case TOK_CMINITAPDP: case TOK_CMREADDP: case TOK_CMREADAP: case TOK_CMCLEARERRORS: case TOK_CMREADREG:
        case TOK_QGETNUMWRITES: case TOK_TIMEMS: case TOK_TIME: case TOK_WAIT: case TOK_LASTERROR: case TOK_VERSION:
            return true;
        default:
            return false;
    }
}

// Commands the statement executor runs after THEN or ELSE (besides the statements).
bool is_exec_command(std::uint32_t tok) {
    // Script_ExecStatement has its own cases for these three, so they still run after THEN; the
    // answer false only keeps them away from the table lookup.
    if (tok == TOK_TIME || tok == TOK_TIMEMS || tok == TOK_WAIT) return false;  // statements
    return is_value_command(tok) || tok == TOK_CMUNINITAPDP;
}

// Declared early because primary() calls back into it for a parenthesised operand.
std::uint32_t level7();

// Reads one operand and moves past it. Number and variable values are taken while their token is
// still current, before Script_Tokenize steps on.
std::uint32_t primary() {
    const std::uint32_t tok = Script_CurrentToken();
    switch (tok) {
        case TOK_NUMBER: {
            std::uint32_t v = Script_NumberValue();
            Script_Tokenize();
            return v;
        }
        case TOK_VARNAME: {
            std::uint32_t v = Script_GetVar(Script_VarIndex());
            Script_Tokenize();
            return v;
        }
        case TOK_THIS:
            Script_Tokenize();
            return Script_ThisProbe();
        case TOK_LEFTPAREN: {
            Script_Tokenize();
            std::uint32_t v = level7();
            Script_Expect(TOK_RIGHTPAREN);
            Script_Tokenize();
            return v;
        }
        default:
            break;
    }
    if (is_value_command(tok)) {
        Script_ExecStatement();
        // The copy matters: a later command in the same expression overwrites g_Script.result,
        // while v keeps this operand's value.
        std::uint32_t v = g_Script.result;
        Script_Tokenize();
        return v;
    }
    // The error is only recorded, with nothing printed and no token consumed. The 0 lets the
    // callers finish their loops, and the command reports the mark later through
    // Script_ReportSyntax.
    g_Script.pending_syntax = SCRIPT_ERR_EXPECTED_EXPRESSION;
    return 0;
}

// Serves both division and remainder. A zero divisor prints an error but does not stop the run: 7
// divided by 0 gives 0xFFFFFFFF, which PRINT shows as -1 in decimal.
std::uint32_t divide(std::uint32_t a, std::uint32_t b, bool remainder) {
    if (b == 0) {
        Script_Print("Error: Attempted division by zero\n");
        return 0xFFFFFFFFu;
    }
    return remainder ? a % b : a / b;
}

// Works from left to right, so 20 divided by 3 times 3 is 6 times 3, or 18. The first token that
// is not one of these operators stays current for the level above.
std::uint32_t level2() {
    std::uint32_t v = primary();
    for (;;) {
        const std::uint32_t op = Script_CurrentToken();
        if (op != TOK_MULTIPLY && op != TOK_DIVIDE && op != TOK_MODULUS) return v;
        Script_Tokenize();
        std::uint32_t r = primary();
        if (op == TOK_MULTIPLY) {
            v *= r;
        } else {
            v = divide(v, r, op == TOK_MODULUS);
        }
    }
}

// Addition, subtraction, bitwise operators and shifts share one level and run left to right,
// unlike C. 1 shifted left by 2 plus 1 is 4 plus 1, or 5, where C would shift by 3 and give 8.
std::uint32_t level3() {
    std::uint32_t v = level2();
    for (;;) {
        const std::uint32_t op = Script_CurrentToken();
        if (op != TOK_ADD && op != TOK_SUBTRACT && op != TOK_BITWIZEAND && op != TOK_BITWIZEOR &&
            op != TOK_LSHIFT && op != TOK_RSHIFT)
            return v;
        Script_Tokenize();
        std::uint32_t r = level2();
        switch (op) {
            case TOK_ADD: v += r; break;
            // Unsigned arithmetic wraps: 3 minus 5 gives 0xFFFFFFFE.
            case TOK_SUBTRACT: v -= r; break;
            case TOK_BITWIZEAND: v &= r; break;
            case TOK_BITWIZEOR: v |= r; break;
            // Shifting a 32-bit value by 32 or more is undefined in C++, so only the low five bits
            // of the count are used: a count of 33 shifts by 1.
            case TOK_LSHIFT: v <<= (r & 31u); break;
            default: v >>= (r & 31u); break;
        }
    }
}

std::uint32_t level4() {
    std::uint32_t v = level3();
    for (;;) {
        const std::uint32_t op = Script_CurrentToken();
        // This range test needs the six comparison tokens to be numbered in one run from TOK_LT to
        // TOK_NE. Another token numbered between them would be taken for an operator and end in
        // the default case as "not equal".
        if (op < TOK_LT || op > TOK_NE) return v;
        Script_Tokenize();
        std::uint32_t r = level3();
        bool b;
        switch (op) {
            // Comparisons are unsigned, so 0xFFFFFFFF, which PRINT shows as -1, is greater than 1.
            case TOK_LT: b = v < r; break;
            case TOK_LTE: b = v <= r; break;
            case TOK_GT: b = v > r; break;
            case TOK_GTE: b = v >= r; break;
            case TOK_EQ: b = v == r; break;
            default: b = v != r; break;
        }
        // The 1 or 0 becomes the left side of a further comparison: 3 < 2 < 1 is 0 < 1, which
        // gives 1.
        v = b ? 1u : 0u;
    }
}

// NOT binds more loosely than a comparison, so it applies to the whole comparison after it. The
// NOTs are counted in a loop instead of by recursion, so a long row of them uses no extra stack.
std::uint32_t level5() {
    unsigned nots = 0;
    while (Script_CurrentToken() == TOK_LOGICALNOT) {
        ++nots;
        Script_Tokenize();
    }
    std::uint32_t v = level4();
    // Pairs of NOT cancel out, so only an odd count inverts. The inversion covers all 32 bits: NOT
    // 0 gives 0xFFFFFFFF.
    return (nots & 1u) ? ~v : v;
}

std::uint32_t level6() {
    std::uint32_t v = level5();
    while (Script_CurrentToken() == TOK_LOGICALAND) {
        Script_Tokenize();
        // The right side is evaluated even when v is already 0. Its tokens have to be consumed,
        // and a command in it therefore runs whatever the left side was.
        std::uint32_t r = level5();
        // Only an actual AND reduces the value to 1 or 0; a lone 5 passes through this level as 5.
        v = (v != 0 && r != 0) ? 1u : 0u;
    }
    return v;
}

std::uint32_t level7() {
    // Parentheses and command operands nest through here; a bound keeps a hostile line
    // from exhausting the stack.
    if (g_Script.expression_depth >= SCRIPT_EXPRESSION_DEPTH) {
        // This return comes before the increment, so the depth count stays balanced; each outer
        // level undoes only its own step. For LET A=((1)) the function is entered three times, at
        // depths 0, 1 and 2.
        g_Script.pending_syntax = SCRIPT_ERR_EXPECTED_EXPRESSION;
        return 0;
    }
    ++g_Script.expression_depth;
    std::uint32_t v = level6();
    while (Script_CurrentToken() == TOK_LOGICALOR) {
        Script_Tokenize();
        // As with AND, the right side is read and its commands run even when the result is already
        // decided.
        std::uint32_t r = level6();
        v = (v != 0 || r != 0) ? 1u : 0u;
    }
    --g_Script.expression_depth;
    return v;
}

// ---- timer ------------------------------------------------------------------------------

std::uint64_t now_us() {
    // The monotonic clock is not moved by changes to the wall clock, so differences stay usable.
    // The seconds are widened to 64 bits before the multiplication: 2 s and 500000 ns become
    // 2000500.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The timer is kept outside g_Script, so all sessions share it. It starts at the first TIME,
// TIMEMS or WAIT and is not restarted afterwards.
bool g_timer_started = false;
std::uint64_t g_timer_start = 0;

std::uint32_t elapsed_ms() {
    if (!g_timer_started) {
        g_timer_started = true;
        g_timer_start = now_us();
    }
    // Fractions of a millisecond are dropped: 2500 microseconds give 2. The cast keeps 32 bits, so
    // the count starts again at 0 after about 49.7 days.
    return static_cast<std::uint32_t>((now_us() - g_timer_start) * 1000u / 1000000u);
}

// ---- helpers ----------------------------------------------------------------------------

void print_value(std::uint32_t v, bool hex) {
    // Values are unsigned inside the interpreter, but decimal output reads them as signed:
    // 0xFFFFFFFF prints as -1, or as 0xFFFFFFFF with HEX.
    if (hex) {
        Script_Print("0x%8.8X", v);
    } else {
        Script_Print("%d", static_cast<int>(static_cast<std::int32_t>(v)));
    }
}

// GOSUB, REPEAT and FOR end here outside a running program, because each of them must store the
// line to come back to.
void unsupported_here() {
    Script_Print("Error: %s\n", Script_ErrorText(UNSUPPORTED));
    Script_SetLastError(UNSUPPORTED);
}

// Gives null on the last line. The control stacks store this pointer itself, so the program lines
// must stay in place while an entry refers to them.
Script_Line* line_after_current() { return g_Script.current ? g_Script.current->next : nullptr; }

}  // namespace

// Stops with the first token that does not belong to the expression as the current one, which lets
// a command read several operands in a row. Errors are left in g_Script.pending_syntax for the
// caller to report.
std::uint32_t Script_Expression() { return level7(); }

// ---- statements -----------------------------------------------------------------------------

void Script_CmdLET() {
    if (Script_CurrentToken() == TOK_LET) Script_Tokenize();
    if (Script_CurrentToken() != TOK_VARNAME) {
        Script_Print("Error: No variable name after LET\n");
        return;
    }
    // The index is saved before the expression is read, since variables in the expression change
    // the current token.
    const std::uint32_t var = Script_VarIndex();
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_ASSIGN) {
        Script_Print("Error: No assignment operator after variable name\n");
        return;
    }
    Script_Tokenize();
    Script_SetVar(var, Script_Expression());
}

void Script_CmdPRINT() {
    // Both returns below clear this mark. A new way out must do the same, or the mark would
    // outlast the statement.
    g_Script.in_print = true;
    bool hex = false;
    Script_Tokenize();
    for (;;) {
        const std::uint32_t tok = Script_CurrentToken();
        switch (tok) {
            case TOK_EOL:
            // ELSE ends the list just as the end of the line does, so in IF 1 THEN PRINT 1 ELSE
            // PRINT 2 only the first PRINT runs.
            case TOK_ELSE:
                Script_Print("\n");
                g_Script.in_print = false;
                return;
            case TOK_NUMBER:
                // A bare number or variable is printed alone. An operator after it falls into the
                // default case as an unexpected token, so arithmetic has to stand in parentheses.
                print_value(Script_NumberValue(), hex);
                Script_Tokenize();
                break;
            case TOK_VARNAME:
                print_value(Script_GetVar(Script_VarIndex()), hex);
                Script_Tokenize();
                break;
            case TOK_STRING:
                Script_Print("%s", Script_StringValue());
                Script_Tokenize();
                break;
            case TOK_PROBETIME:
            case TOK_TIMEMS:
            case TOK_TIME:
                if (Script_Handler h = Script_FindHandler(tok)) h();
                print_value(g_Script.result, hex);
                Script_Tokenize();
                break;
            case TOK_LEFTPAREN: {
                Script_Tokenize();
                std::uint32_t v = Script_Expression();
                print_value(v, hex);
                Script_Expect(TOK_RIGHTPAREN);
                Script_Tokenize();
                break;
            }
            case TOK_HEX:
                // HEX holds for all following items until a comma or semicolon switches back to
                // decimal.
                hex = true;
                Script_Tokenize();
                break;
            case TOK_COMMA:
                hex = false;
                Script_Print("\t");
                Script_Tokenize();
                break;
            case TOK_SEMICOLON:
                hex = false;
                Script_Tokenize();
                break;
            default:
                Script_SetLastError(SCRIPT_ERR_PRINT_TOKEN);
                Script_Print("Error: PRINT - unexpected token %s\n", Script_TokenName(tok));
                g_Script.in_print = false;
                return;
        }
    }
}

// A true result goes through Script_CmdIF to Script_Dispatch, which returns it as 1. GOSUB,
// RETURN, FOR, NEXT, REPEAT, UNTIL and a nested IF are not accepted here and give
// SCRIPT_ERR_NOT_STATEMENT.
bool Script_ExecStatement() {
    const std::uint32_t tok = Script_CurrentToken();
    switch (tok) {
        case TOK_END:
            g_Script.stopped = true;
            return true;
        case TOK_QUIT:
            return true;
        case TOK_GOTO: Script_CmdGOTO(); return false;
        case TOK_BREAKREPEATTO: Script_CmdBREAKREPEATTO(); return false;
        case TOK_PRINT: Script_CmdPRINT(); return false;
        case TOK_LET:
        case TOK_VARNAME: Script_CmdLET(); return false;
        case TOK_TIME: Script_CmdTIME(); return false;
        case TOK_TIMEMS: Script_CmdTIMEMS(); return false;
        case TOK_WAIT: Script_CmdWAIT(); return false;
        default:
            break;
    }
    if (is_exec_command(tok)) {
        if (Script_Handler h = Script_FindHandler(tok)) h();
        return false;
    }
    Script_SetLastError(SCRIPT_ERR_NOT_STATEMENT);
    Script_Print("Error: Unexpected statement token found - %s\n", Script_TokenName(tok));
    return false;
}

bool Script_CmdIF() {
    Script_Tokenize();
    std::uint32_t cond = Script_Expression();
    Script_Expect(TOK_THEN);
    Script_Tokenize();
    if (cond != 0) {
        if (Script_CurrentToken() == TOK_ELSE) return false;
        return Script_ExecStatement();
    }
    // A false condition skips tokens without running them until the first ELSE. TOK_ERROR has to
    // end the search too, as the end of the line does.
    for (;;) {
        const std::uint32_t tok = Script_CurrentToken();
        if (tok == TOK_EOL || tok == TOK_ERROR) return false;
        if (tok == TOK_ELSE) {
            Script_Tokenize();
            return Script_ExecStatement();
        }
        Script_Tokenize();
    }
}

void Script_CmdGOTO() {
    Script_Tokenize();
    // The target is taken from a single number token, not from an expression.
    Script_SetJump(Script_FindLine(Script_NumberValue()));
}

void Script_CmdGOSUB() {
    if (!Script_ProgramRunning()) {
        unsupported_here();
        return;
    }
    // Tested before the jump is set, so a refused GOSUB changes neither the stack nor the flow.
    if (g_Script.gosub_count >= SCRIPT_GOSUB_DEPTH) {
        Script_Print("Error: Exceeded %d nested GOSUB depth\n", static_cast<int>(SCRIPT_GOSUB_DEPTH));
        return;
    }
    Script_Tokenize();
    Script_SetJump(Script_FindLine(Script_NumberValue()));
    g_Script.gosub_stack[g_Script.gosub_count++] = line_after_current();
}

void Script_CmdRETURN() {
    if (g_Script.gosub_count > 0) {
        Script_SetJump(g_Script.gosub_stack[--g_Script.gosub_count]);
    } else if (Script_ProgramRunning()) {
        Script_SetJump(nullptr);  // nothing to return to: the run ends
    }
}

void Script_CmdREPEAT() {
    if (!Script_ProgramRunning()) {
        unsupported_here();
        return;
    }
    if (g_Script.repeat_count >= SCRIPT_REPEAT_DEPTH) {
        Script_Print("Error: Exceeded %d nested REPEAT depth\n", static_cast<int>(SCRIPT_REPEAT_DEPTH));
        return;
    }
    // The entry is the line after REPEAT, so a further pass does not run REPEAT again and push a
    // second entry.
    g_Script.repeat_stack[g_Script.repeat_count++] = line_after_current();
}

void Script_CmdUNTIL() {
    if (g_Script.repeat_count == 0) {
        Script_Print("Error: UNTIL without preceeding REPEAT\n");
        return;
    }
    // The entry is popped first, so a true condition or a syntax error leaves the loop with the
    // stack already correct. Only a false condition pushes it back. If the body counts A up from
    // 0, UNTIL A=3 jumps back twice and the body runs three times.
    Script_Line* top = g_Script.repeat_stack[--g_Script.repeat_count];
    Script_Tokenize();
    std::uint32_t cond = Script_Expression();
    if (Script_ReportSyntax("Usage: UNTIL <integer expression>\n")) return;
    if (cond != 0) return;
    Script_SetJump(top);
    g_Script.repeat_stack[g_Script.repeat_count++] = top;
}

void Script_CmdBREAKREPEATTO() {
    Script_Tokenize();
    const std::uint32_t number = Script_NumberValue();
    if (g_Script.repeat_count == 0) {
        Script_Print("Syntax error: BreakRepeatUntil without preceding REPEAT\n");
        return;
    }
    // Drops the innermost loop only. GOTO does not touch this stack, so leaving a loop that way
    // keeps its entry.
    --g_Script.repeat_count;
    Script_SetJump(Script_FindLine(number));
}

void Script_CmdFOR() {
    if (!Script_ProgramRunning()) {
        unsupported_here();
        return;
    }
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_VARNAME) return;
    const std::uint32_t var = Script_VarIndex();
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_ASSIGN) return;
    Script_Tokenize();
    std::uint32_t start = Script_Expression();
    if (Script_ReportSyntax("Usage: FOR <var>=<integer expression> \n")) return;
    Script_SetVar(var, start);
    if (Script_CurrentToken() != TOK_TO) return;
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_NUMBER) return;
    if (g_Script.for_count >= SCRIPT_FOR_DEPTH) {
        Script_Print("Error: Exceeded %d nested FOR depth\n", static_cast<int>(SCRIPT_FOR_DEPTH));
        return;
    }
    // The limit is a literal number fixed at entry, and only NEXT tests it. The body therefore
    // runs at least once: with A=5 TO 3, NEXT computes 6, finds it above 3 and ends the loop.
    g_Script.for_stack[g_Script.for_count++] = {static_cast<std::uint8_t>(var), Script_NumberValue(),
                                                line_after_current()};
}

void Script_CmdNEXT() {
    if (g_Script.for_count == 0) {
        Script_Print("Error: Syntax error - NEXT without preceding FOR\n");
        return;
    }
    Script_Tokenize();
    if (Script_CurrentToken() != TOK_VARNAME) return;
    Script_ForEntry& e = g_Script.for_stack[g_Script.for_count - 1];
    std::uint32_t v = Script_GetVar(e.var) + 1u;
    // The limit is inclusive and the comparison unsigned. For 1 TO 3, NEXT stores 2 and then 3 and
    // jumps back each time; at 4 it drops the entry without storing, so the variable keeps 3.
    if (v > e.limit) {
        --g_Script.for_count;
        return;
    }
    Script_SetVar(e.var, v);
    Script_SetJump(e.line);
}

void Script_CmdTIMEMS() {
    // The result is set whether or not it is echoed, because PRINT and expressions read it from
    // there.
    g_Script.result = elapsed_ms();
    if (Script_EchoAllowed()) Script_Print("%d\n", static_cast<int>(g_Script.result));
}

void Script_CmdTIME() {
    // Counts in units of 10 ms, rounded to the nearest: 14 ms gives 1 and 15 ms gives 2.
    g_Script.result = (elapsed_ms() + 5u) / 10u;
    if (Script_EchoAllowed()) Script_Print("%d\n", static_cast<int>(g_Script.result));
}

void Script_CmdWAIT() {
    // Called only to start the shared timer if nothing has yet, so a TIMEMS after a first WAIT 100
    // includes the wait.
    elapsed_ms();
    Script_Tokenize();
    std::uint32_t ms = Script_Expression();
    if (Script_ReportSyntax("Usage: WAIT <ms>\n")) return;
    // A session's pause routine waits without the server mutex; an interrupt ends the run.
    const std::uint64_t start = now_us();
    if (!Script_Pause(ms)) g_Script.stopped = true;
    // Stores the milliseconds that really passed, which can differ from the number asked for.
    g_Script.result = static_cast<std::uint32_t>((now_us() - start) / 1000u);
}

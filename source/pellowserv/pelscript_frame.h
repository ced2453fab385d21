// pelscript interpreter state and command frame: what every command handler uses to read
// its operands, report errors, echo values and leave its result, plus the two runners
// (line and script file), the output sink and the error texts. All of it exists once per
// process and is only touched by the thread that holds the server-wide mutex.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "source/pellowserv/pelscript_tokens.h"

// Error numbers of the command language itself (1-255 are probe status codes).
enum : std::uint32_t {
    SCRIPT_ERR_SYNTAX = 256,
    SCRIPT_ERR_PRINT_TOKEN = 257,
    SCRIPT_ERR_EXPECTED_INTEGER = 258,
    SCRIPT_ERR_EXPECTED_STRING = 259,
    SCRIPT_ERR_EXPECTED_EXPRESSION = 260,
    SCRIPT_ERR_NOT_COMMAND = 272,
    SCRIPT_ERR_NOT_STATEMENT = 273,
    SCRIPT_ERR_TRAILING_TOKENS = 274,
    SCRIPT_ERR_DUPLICATE_LINE = 512,
    SCRIPT_ERR_DELETE_LINE = 513,
    SCRIPT_ERR_LOAD_FILE = 514,
    SCRIPT_ERR_SAVE_FILE = 515,
    SCRIPT_ERR_MEMSAVE_FILE = 516,
    SCRIPT_ERR_MEMLOAD_FILE = 517,
    SCRIPT_ERR_NO_PROBES = 769,
    SCRIPT_ERR_KEYFILE = 770,
};

// Index of the last error in a session's variable block (a% to z% are 0-25).
constexpr unsigned SCRIPT_LAST_ERROR_INDEX = 26;

// Size of the working buffer every piece of output is formatted into.
constexpr std::size_t SCRIPT_PRINT_BUFFER = 33792;

// One stored program line.
struct Script_Line {
    std::uint16_t number;
    char* text;          // what followed the number on its line (heap)
    Script_Line* next;   // next line in number order
};

// Return-stack depths.
constexpr unsigned SCRIPT_REPEAT_DEPTH = 32;
constexpr unsigned SCRIPT_GOSUB_DEPTH = 8;
constexpr unsigned SCRIPT_FOR_DEPTH = 4;
// Nesting bounds that keep hostile lines from exhausting the stack.
constexpr unsigned SCRIPT_RUN_DEPTH = 16;
constexpr unsigned SCRIPT_EXPRESSION_DEPTH = 256;

struct Script_ForEntry {
    std::uint8_t var;
    std::uint32_t limit;
    Script_Line* line;   // the line after the FOR line, or none
};

// The output sink: stream mode, or buffer mode on a caller's buffer.
struct Script_OutputSink {
    FILE* stream;
    bool buffer_mode;
    char* buffer;
    std::size_t size;
    std::size_t length;
};

// The interpreter state apart from the tokenizer (see pelscript_tokens.h).
struct Script_State {
    std::uint32_t pending_syntax;   // error left for the running command to report, 0 = none
    std::uint32_t result;           // value of the last value-producing command
    bool in_print;                  // a PRINT statement is running

    // Program store (pelscript_program.cpp).
    Script_Line* first;
    Script_Line* current;
    bool stopped;
    bool jump_pending;
    Script_Line* jump_target;
    unsigned run_depth;
    bool unnumbered_run;            // the script runner runs its file's one line without a number
    const struct Script_ErrorPlace* loading;  // the file line being stored, while a file loads

    // Return stacks (process-wide; kept by RUN and NEW).
    Script_Line* repeat_stack[SCRIPT_REPEAT_DEPTH];
    unsigned repeat_count;
    Script_Line* gosub_stack[SCRIPT_GOSUB_DEPTH];
    unsigned gosub_count;
    Script_ForEntry for_stack[SCRIPT_FOR_DEPTH];
    unsigned for_count;

    unsigned expression_depth;
    Script_OutputSink sink;
    FILE* input;                    // null = standard input
};
extern Script_State g_Script;

// ---- output sink and error texts ------------------------------------------------------

// printf-style output through the sink: the only output routine of the command language.
void Script_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Script_VPrint(const char* format, va_list args);
// Stream mode on the stream (null: standard output).
void Script_SetOutputFile(FILE* stream);
// Buffer mode on buf (emptied); a null buffer means stream mode on standard output.
void Script_SetOutputBuffer(char* buf, std::size_t size);
// Text of an error number: 0 "OK", 1-255 probe status texts, the language's own texts,
// else "CLI error: #0x%X (report to Bralt)" in one static buffer.
const char* Script_ErrorText(std::uint32_t number);

// ---- variables, last error, THIS ------------------------------------------------------

// The calling session's variable block (null when none is installed).
std::int32_t* Script_Vars();
std::uint32_t Script_GetVar(std::uint32_t index);
void Script_SetVar(std::uint32_t index, std::uint32_t value);
std::uint32_t Script_LastError();
void Script_SetLastError(std::uint32_t number);

// The line on which an error was stored: a line of a script file being stored, or the
// program line running.
struct Script_ErrorPlace {
    bool loading;          // a file line being stored
    bool numbered;         // the line has a number of its own
    std::uint16_t number;
    const char* text;      // the line's text after its number
    const char* reason;    // why the line failed when the error's own text does not say (or null)
};
// Called with every non-zero error stored as the last error, and the line it was stored on
// (null when no line is loading or running). One hook per process; null removes it.
using Script_ErrorHook = void (*)(std::uint32_t number, const Script_ErrorPlace* place, void* ctx);
void Script_SetErrorHook(Script_ErrorHook hook, void* ctx);
// THIS probe and core: the probe and core of the probe-API context.
std::uint32_t Script_ThisProbe();
std::uint32_t Script_ThisCore();
void Script_SetThis(std::uint32_t probe, std::uint32_t core);

// ---- command frame ------------------------------------------------------------------------

// ---- pauses of a running program ----------------------------------------------------------

// A program run from a console or telnet session must not hold the server mutex for its whole
// run: the session installs a pause routine for the line it runs. pause(ctx, ms) gives the
// mutex up, lets ms milliseconds pass (0: only lets waiting threads in), takes the mutex
// again and reloads the session's context; it returns false when the program must stop (an
// interrupt from the session, or its client has gone).
struct Script_PauseHook {
    bool (*pause)(void* ctx, std::uint32_t ms);
    void* ctx;
};
// Installs the hook (null: none, the interpreter sleeps with the mutex held).
void Script_SetPauseHook(const Script_PauseHook* hook);
// One pause through the hook, or a plain sleep of ms without one. False: stop the program.
bool Script_Pause(std::uint32_t ms);

// True while a program runs (a current line is set and the stopped flag is clear).
bool Script_ProgramRunning();
// The echo rule of value-producing commands: no program running and not inside PRINT.
inline bool Script_EchoAllowed() { return !Script_ProgramRunning() && !g_Script.in_print; }
// Operand readers: move on, then THIS or expressions; the probe is checked with
// pellow_CheckProbeIndex, whose status is returned (probe out 0 on failure).
std::uint32_t Script_ArgsProbeCore(std::uint32_t* probe, std::uint32_t* core);
std::uint32_t Script_ArgsProbe(std::uint32_t* probe);
// Sets the pending syntax error to 256 when the current token is not `token`.
void Script_Expect(std::uint32_t token);
// Reports a pending syntax error: "Error: %s\n", last error, cleared, then
// "Error: Syntax Error - " and the usage text. True when there was one.
bool Script_ReportSyntax(const char* usage);
// Reports a non-zero status: "Error: %s\n" with its text, stored as the last error.
void Script_ReportStatus(std::uint32_t status);
// For the commands that would undo what another client built on a probe (disconnect its
// wire or switch it to the other protocol, reset the probe or the target into its boot
// loader, power its DP down or write any DP register but ABORT, release the probe layer):
// a program run for a client's script request refuses them, as the client's own requests
// are refused, while another client holds a connection on the probe. Reports "Error: Probe
// in use" (stored as the last error) and answers true when refused. Console and telnet lines
// are not refused.
bool Script_RefusedForOtherHolder(std::uint32_t probe);

// ---- files named by commands ---------------------------------------------------------------

// Opens a file a command writes (SAVE, MEMSAVE), replacing its contents, with the server
// mutex held: the open never waits. A FIFO nobody reads is refused at once (null, errno
// ENXIO); anything that is not a regular file (a FIFO with a reader, a device) is written
// without blocking: while its reader has no room the write pauses the running line (the
// other sessions get the server mutex) and goes on as the reader takes the data, and a
// reader that takes nothing for 5 s fails the write (EAGAIN) instead of stalling the
// command. Null with errno set on failure.
FILE* Script_OpenOutputFile(const char* path);
// Flushes and closes a file opened by Script_OpenOutputFile; false when anything written to
// it, the flush or the close failed (errno set).
bool Script_CloseOutputFile(FILE* f);

// ---- expressions and statements (pelscript_expr.cpp) ----------------------------------

std::uint32_t Script_Expression();
bool Script_ExecStatement();

// ---- runners -------------------------------------------------------------------------------

// One command-line line: a leading number stores a program line, anything else is
// dispatched. 1 when the line asked its caller to stop.
int Script_RunLine(const char* line);
// One statement line (also each program line of a run).
int Script_Dispatch(const char* line);
// The script runner: status 0 or 144 (SCRIPT_FAIL).
std::uint32_t Script_RunFile(std::uint32_t probe, std::uint32_t core, const char* input_path, char* out,
                             std::size_t out_size, const char* script_path, std::int32_t* a, std::int32_t* b,
                             std::int32_t* c, std::int32_t* d);

// ---- program store (pelscript_program.cpp) ---------------------------------------------

// The largest text file read whole with the server mutex held (a program, a key file). A
// program holds at most 65536 lines of at most 1023 characters; a sparse file of gigabytes
// would otherwise keep every session waiting for minutes.
constexpr long long kScriptTextFileMax = 64ll << 20;

void Script_InsertLine(std::uint16_t number, const char* text);
Script_Line* Script_FindLine(std::uint32_t number);
void Script_StoreNumberedLine(const char* line);
void Script_FreeProgram();
// 0 or 144; *any_numbered tells whether a line began with a number.
std::uint32_t Script_LoadScriptFile(const char* path, bool* any_numbered);
void Script_RunProgram();
// Sets the jump request (target may be null: the run ends).
void Script_SetJump(Script_Line* target);

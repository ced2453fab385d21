// The debug server's message writer: every note, warning, error and progress line goes
// through stub_log, which stamps it, sends it to the IDE's message port, the log file and
// the caller's stream. Also the print hook, the trace masks and the time functions.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// A formatted-print function of the shape fprintf has; the print hook and the printers
// handed to DirPath::Print and friends have this type.
typedef int (*print_fn_t)(FILE* stream, const char* format, ...);

// The print hook: null means "print with plain fprintf on the stream". Set to stub_log
// by main once the message port is settled, and by msg_port_open when a port connects.
extern print_fn_t msg_hook;

// Size of the writer's formatting buffer and the longest text it keeps.
constexpr std::size_t STUB_LOG_BUFFER = 131072;
constexpr std::size_t STUB_LOG_MAX_TEXT = 131070;

// Trace-mask bits tested by the front end.
constexpr uint32_t TRACE_STAMP = 0x40000000u;       // time stamps in E, W and N lines
constexpr uint32_t TRACE_DIR_SEARCH = 0x400000u;    // file searches on the directory lists
constexpr uint32_t TRACE_GDB_TOLD = 0x100000u;      // every reply to GDB logged
constexpr uint32_t TRACE_GDB_CONSOLE = 0x200000u;   // monitor console on at session start

// The writer's process-wide state. Plain data: the program sets it up through the
// operations below; it is not guarded (one thread writes messages).
struct stub_log_state_t {
    int msg_port_fd = -1;        // connected message-port socket, -1 = none
    FILE* log_file = nullptr;    // the --log stream, or none
    uint32_t trace_mask = 0;     // the writer's copy of FMK_DEBUG_TRACE
    int64_t ticks = 0;           // ticks per second (1000000)
    int64_t start_stamp = 0;     // microseconds at first use
    bool started = false;        // first-use set-up done
    bool log_gone = false;       // the log file's reader has gone (see stub_log.cpp)
    bool err_gone = false;       // the standard error stream's reader has gone
};
extern stub_log_state_t stub_log_state;

// Start-up copy of FMK_DEBUG_TRACE, read by main; the option parser and the GDB server
// test their bits in it.
extern uint32_t startup_trace_mask;

// The program's timing base (separate from the writer's), set by timing_start.
struct timing_base_t {
    int64_t ticks = 0;
    int64_t start_us = 0;
};
extern timing_base_t timing_base;

// Writes one message line (see the source for the rules). Returns the bytes written to
// the stream, or with a message port the bytes sent on the port (-1 on a failed send).
int stub_log(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int stub_vlog(FILE* stream, const char* format, va_list args);

// When standard error is a pipe or FIFO and SIGPIPE has its default action: a SIGPIPE
// raised while standard error has lost its reader (and standard output has not) points
// standard error at /dev/null instead of ending the program (see stub_log.cpp).
void stderr_pipe_guard_install();

// Prints through the print hook when it is set, else with vfprintf on the stream.
int msg_print(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// First-use set-up: ticks per second, start stamp and trace mask; once only.
void stub_log_init();
// Reads FMK_DEBUG_TRACE (base 0; unset or empty = 0) into the writer's trace mask.
void trace_flags_read();
// Parses a trace-mask text as FMK_DEBUG_TRACE is read: base 0, null or empty = 0.
uint32_t trace_mask_from_text(const char* text);

// Milliseconds since the writer's start stamp.
int64_t elapsed_since_start_ms();
// Stores 1000000 in *out (when given) and returns it.
int64_t ticks_per_second(int64_t* out);
// Current time of day in microseconds, stored in *out (when given) and returned.
int64_t time_now_us(int64_t* out);
// ((end - start) * 1000) / ticks; the remainder of the division in *remainder when given.
int64_t elapsed_ms(const int64_t* ticks, const int64_t* start, const int64_t* end,
                   int64_t* remainder = nullptr);
// Sets the program's timing base to now.
void timing_start();
// The calling thread's errno.
int last_errno();

// Writes the stamp text for an elapsed time in milliseconds ("%.5ld.%03d", more digits
// when the seconds need them) into buf; returns its length.
int stub_log_format_stamp(char* buf, std::size_t size, int64_t elapsed_ms_value);

// The message-port client: connects to host:port (IPv4, TCP_NODELAY). On failure the
// reason goes into err (size errsize) and false is returned.
bool msg_port_open(const char* host, int port, char* err, std::size_t errsize);
// Closes the port when port is not 0 and the descriptor is open.
void msg_port_close(int port);

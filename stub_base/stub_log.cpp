// The message writer and its support functions: every line of the debug server is formatted here
// once, optionally stamped with the elapsed time, and then sent to the IDE's message port,
// the log file and the caller's stream by the rules below.
#include "stub_base/stub_log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "stub_base/socket_lib.h"

print_fn_t msg_hook = nullptr;
stub_log_state_t stub_log_state;
uint32_t startup_trace_mask = 0;
timing_base_t timing_base;

// Room for the longest text, the longest stamp a 64-bit count of seconds can need and
// the terminator.
static constexpr std::size_t STAMP_ROOM = 32;
static char log_buffer[STUB_LOG_BUFFER + STAMP_ROOM];

int last_errno() { return errno; }

int64_t ticks_per_second(int64_t* out) {
    if (out != nullptr) *out = 1000000;
    return 1000000;
}

int64_t time_now_us(int64_t* out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t now = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    if (out != nullptr) *out = now;
    return now;
}

int64_t elapsed_ms(const int64_t* ticks, const int64_t* start, const int64_t* end,
                   int64_t* remainder) {
    int64_t t = (ticks != nullptr && *ticks > 0) ? *ticks : 1000000;
    int64_t scaled = (*end - *start) * 1000;
    if (remainder != nullptr) *remainder = scaled % t;
    return scaled / t;
}

uint32_t trace_mask_from_text(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

void trace_flags_read() {
    stub_log_state.trace_mask = trace_mask_from_text(std::getenv("FMK_DEBUG_TRACE"));
}

void stub_log_init() {
    if (stub_log_state.started) return;
    stub_log_state.started = true;
    ticks_per_second(&stub_log_state.ticks);
    time_now_us(&stub_log_state.start_stamp);
    trace_flags_read();
}

int64_t elapsed_since_start_ms() {
    int64_t now = time_now_us(nullptr);
    return elapsed_ms(&stub_log_state.ticks, &stub_log_state.start_stamp, &now);
}

void timing_start() {
    ticks_per_second(&timing_base.ticks);
    time_now_us(&timing_base.start_us);
}

int stub_log_format_stamp(char* buf, std::size_t size, int64_t ms) {
    if (ms < 0) ms = 0;
    // Five digits at least, every digit once the seconds need more.
    int n = std::snprintf(buf, size, "%.5ld.%03d", static_cast<long>(ms / 1000),
                          static_cast<int>(ms % 1000));
    return n < 0 ? 0 : n;
}

// Sends all bytes on the port. *sent receives the count that went out; the result is -1
// when a call failed, else that count.
static int port_send(int fd, const char* text, int len, int* sent) {
    int done = 0;
    int rc = 0;
    while (done < len) {
        ssize_t n = send(fd, text + done, static_cast<std::size_t>(len - done), MSG_NOSIGNAL);
        if (n <= 0) {
            rc = -1;
            break;
        }
        done += static_cast<int>(n);
    }
    *sent = done;
    if (done < len) {
        int saved = errno;
        char notice[64];
        int m = std::snprintf(notice, sizeof notice, "error - sent %d/%d\n", len, done);
        (void)!send(fd, notice, static_cast<std::size_t>(m), MSG_NOSIGNAL);
        errno = saved;
    }
    return rc < 0 ? -1 : done;
}

// Log streams whose reader leaves.
//
// The log file and the standard error stream may be pipes or FIFOs read by another
// program (an IDE, a pager, tee). When that reader goes away, a write raises SIGPIPE, whose
// default action would end the program in the middle of whatever it was doing (a flash
// erase, say) without its result line or exit status. The process-wide disposition of
// SIGPIPE is left alone, because other outputs (standard output into `head`, the GDB
// pipe) rely on it or handle it themselves: instead, SIGPIPE is blocked around the
// writer's own writes to these two streams, and a SIGPIPE that such a write raised is
// taken off the pending set before the mask is restored, so it is never delivered. A
// stream whose write failed with EPIPE is pointed at /dev/null, which keeps every later
// write to it, the writer's or a direct one elsewhere, from raising SIGPIPE again.

// Said once on the standard error stream when the log file's reader has gone.
static const char STUB_LOG_GONE_NOTE[] =
    "Wa: The log file's reader has gone - no more lines are written to it\n";

// Writes len bytes and flushes them with SIGPIPE held back. Returns false when the
// stream's reader has gone (EPIPE); other failures are ignored as before.
static bool write_pipe_safe(FILE* f, const char* text, std::size_t len) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    // A SIGPIPE pending already (only possible while the caller's own mask holds it back)
    // belongs to someone else and stays pending.
    bool was_pending = false;
    if (sigismember(&old_mask, SIGPIPE) == 1 && sigpending(&pending) == 0)
        was_pending = sigismember(&pending, SIGPIPE) == 1;

    errno = 0;
    std::size_t n = len > 0 ? std::fwrite(text, 1, len, f) : 0;
    int rc = std::fflush(f);
    const bool failed = n < len || rc != 0;
    const bool gone = failed && errno == EPIPE;

    if (failed && !was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return !gone;
}

// Points the descriptor at /dev/null, keeping its close-on-exec flag. Only system calls
// that are safe in a signal handler.
static void retire_fd(int fd) {
    const int fd_flags = fcntl(fd, F_GETFD);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup3(null_fd, fd, fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
        close(null_fd);
    }
}

// Points the stream's descriptor at /dev/null and clears its error state, so later writes
// to it go nowhere instead of raising SIGPIPE.
static void retire_stream(FILE* f) {
    const int fd = fileno(f);
    if (fd < 0) return;
    retire_fd(fd);
    std::clearerr(f);
}

// Direct writes to a standard error stream whose reader has gone.
//
// Not every line reaches standard error through the writer: the script interpreter's own
// error texts, a script's prints to standard error and a few fallback prints write to it
// directly, and the first of them after the reader has left would raise SIGPIPE and end
// the program. When standard error is a pipe or FIFO, SIGPIPE therefore gets a handler.
// A SIGPIPE says nothing of which descriptor raised it, so the handler looks: when
// standard error has lost its reader (POLLERR on a pipe's write end) and standard output
// has not, standard error is pointed at /dev/null and the writing call just fails with
// EPIPE; in every other case (standard output into `head`, any other broken pipe) the
// previous disposition is put back and the signal raised again, so it has its default
// effect as before. The log file needs no such care: only the writer writes to it, with
// SIGPIPE held back. A GDB session installs its own SIGPIPE handler over this one for its
// duration and puts this one back afterwards.

// Set by the handler when it has retired standard error; the writer then counts that
// stream as gone (nothing is said: the lost stream is the one the note would go to).
static volatile sig_atomic_t stderr_retired = 0;
static struct sigaction pipe_previous;

// True when fd is the write end of a pipe or FIFO that no one reads any longer.
static bool reader_gone(int fd) {
    struct pollfd p = {fd, 0, 0};  // POLLERR is reported whatever the events asked for
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

static void on_pipe_signal(int) {
    const int saved = errno;
    if (reader_gone(STDERR_FILENO) && !reader_gone(STDOUT_FILENO)) {
        retire_fd(STDERR_FILENO);
        stderr_retired = 1;
    } else {
        // Delivered with the previous (default) action once this handler returns.
        sigaction(SIGPIPE, &pipe_previous, nullptr);
        raise(SIGPIPE);
    }
    errno = saved;
}

void stderr_pipe_guard_install() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    struct sigaction current;
    // A SIGPIPE that the caller ignores or handles stays theirs.
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
        return;
    pipe_previous = current;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_pipe_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

// True when both streams are one open file (the same FILE, or the same device and inode,
// as two opens of one FIFO are).
static bool same_stream(FILE* a, FILE* b) {
    if (a == b) return true;
    struct stat sa, sb;
    if (fstat(fileno(a), &sa) != 0 || fstat(fileno(b), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes to the log file or the standard error stream. A stream whose reader has gone is
// retired (with the other one when both are one file), and the log file's loss is said
// once on the standard error stream unless that stream has gone too.
static void write_log_stream(FILE* f, const char* text, std::size_t len) {
    const bool is_err = f == stderr;
    if (stderr_retired != 0) stub_log_state.err_gone = true;
    if (is_err ? stub_log_state.err_gone : stub_log_state.log_gone) return;
    if (write_pipe_safe(f, text, len)) return;
    FILE* log = stub_log_state.log_file;
    const bool err_is_log = log != nullptr && same_stream(log, stderr);
    if (is_err || err_is_log) {
        stub_log_state.err_gone = true;
        retire_stream(stderr);
    }
    if (!is_err || err_is_log) {
        stub_log_state.log_gone = true;
        if (log != stderr) retire_stream(log);
    }
    if (!stub_log_state.err_gone &&
        !write_pipe_safe(stderr, STUB_LOG_GONE_NOTE, sizeof STUB_LOG_GONE_NOTE - 1)) {
        stub_log_state.err_gone = true;
        retire_stream(stderr);
    }
}

// Writes a line to the caller's stream; the log streams go through write_log_stream.
static void write_stream(FILE* stream, const char* text, std::size_t len) {
    if (stream == stderr || stream == stub_log_state.log_file) {
        write_log_stream(stream, text, len);
    } else {
        std::fwrite(text, 1, len, stream);
        std::fflush(stream);
    }
}

int stub_vlog(FILE* stream, const char* format, va_list args) {
    if (stream == nullptr) stream = stderr;
    char* buf = log_buffer;
    int n = std::vsnprintf(buf, STUB_LOG_MAX_TEXT + 1, format, args);
    std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (len > STUB_LOG_MAX_TEXT) len = STUB_LOG_MAX_TEXT;
    buf[len] = '\0';

    stub_log_init();

    if ((stub_log_state.trace_mask & TRACE_STAMP) != 0 && len >= 4 &&
        (buf[0] == 'E' || buf[0] == 'W' || buf[0] == 'N') && buf[1] != 'i' && buf[2] == ':') {
        char stamp[STAMP_ROOM];
        int sl = stub_log_format_stamp(stamp, sizeof stamp, elapsed_since_start_ms());
        std::memmove(buf + 3 + sl, buf + 3, len - 3 + 1);
        std::memcpy(buf + 3, stamp, static_cast<std::size_t>(sl));
        len += static_cast<std::size_t>(sl);
    }

    int result = static_cast<int>(len);
    int fd = stub_log_state.msg_port_fd;
    if (fd >= 0) {
        int sent = 0;
        result = port_send(fd, buf, static_cast<int>(len), &sent);
        if (sent < static_cast<int>(len)) {
            int e = errno;
            char note[256];
            int m = std::snprintf(note, sizeof note,
                                  "Nc: GDB pipe took only %d/%d bytes - %s (rc %d)\n", sent,
                                  static_cast<int>(len), std::strerror(e), e);
            if (m > 0)
                write_stream(stream, note,
                             std::min(static_cast<std::size_t>(m), sizeof note - 1));
        }
    }
    FILE* log = stub_log_state.log_file;
    if (log != nullptr && (log != stream || fd < 0)) write_log_stream(log, buf, len);
    if (fd < 0) {
        if (stream == stderr || stream == log) {
            write_log_stream(stream, buf, len);  // the result stays the line's length
        } else {
            result = static_cast<int>(std::fwrite(buf, 1, len, stream));
            std::fflush(stream);
        }
    }
    return result;
}

int stub_log(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = stub_vlog(stream, format, args);
    va_end(args);
    return n;
}

int msg_print(FILE* stream, const char* format, ...) {
    if (stream == nullptr) stream = stderr;
    va_list args;
    va_start(args, format);
    int n;
    if (msg_hook == nullptr) {
        n = std::vfprintf(stream, format, args);
    } else if (msg_hook == stub_log) {
        n = stub_vlog(stream, format, args);
    } else {
        char* text = nullptr;
        n = vasprintf(&text, format, args);
        if (n >= 0) {
            n = msg_hook(stream, "%s", text);
            std::free(text);
        }
    }
    va_end(args);
    return n;
}

bool msg_port_open(const char* host, int port, char* err, std::size_t errsize) {
    char dummy[8];
    if (err == nullptr || errsize == 0) {
        err = dummy;
        errsize = sizeof dummy;
    }
    err[0] = '\0';
    if (!socket_library_acquire(err, errsize)) return false;
    if (port <= 0 || port > 65535) {
        std::snprintf(err, errsize, "invalid port number - %d", port);
        socket_library_release();
        return false;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        std::snprintf(err, errsize, "cannot open socket - %d", last_errno());
        socket_library_release();
        return false;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        std::snprintf(err, errsize, "no such host - %s", host != nullptr ? host : "(null)");
        close(s);
        socket_library_release();
        return false;
    }
    struct sockaddr_in addr;
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        std::snprintf(err, errsize, "connect failed - rc %d", last_errno());
        close(s);
        socket_library_release();
        return false;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stub_log_state.msg_port_fd = s;
    msg_hook = stub_log;
    return true;
}

void msg_port_close(int port) {
    bool was_open = stub_log_state.msg_port_fd >= 0;
    if (port != 0 && was_open) {
        close(stub_log_state.msg_port_fd);
        stub_log_state.msg_port_fd = -1;
    }
    if (was_open) socket_library_release();
}

// console.cpp - the interactive console: a command loop over the console source whose
// lines come from a line editor with history, and the history files kept per host under
// the user's home folder. The line editor is a small adapter over libedit's native calls
// with four operations (read a line, add to, load and save the history); history files are
// plain text, one entry a line, read and written here. Standard input that is not a
// terminal is read line by line without prompt or editing, with the same history.
#include "mox/mox_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <deque>
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace mox;

namespace {

constexpr size_t kHistoryMax = 1000;
// An entry longer than this is neither kept nor read from a file, and a history file larger
// than the other is not read (nor written larger): what the console keeps stays bounded
// whatever the file holds, and a file of gigabytes cannot hold up the prompt.
constexpr size_t kHistoryLineMax = size_t{256} << 10;
constexpr off_t kHistoryFileMax = off_t{64} << 20;

struct LineEditor {
    EditLine *el = nullptr;
    History *hist = nullptr;
    bool started = false;
    bool tty = false;
    bool interrupted = false;
    int input_error = 0;  // why standard input (not a terminal) could not be read, or 0
    bool in_pieces = false;  // the line last read goes on in the next read
    std::string prompt;
    std::deque<std::string> history;
};

LineEditor g_le;

char *prompt_fn(EditLine *) { return const_cast<char *>(g_le.prompt.c_str()); }

// The editor's character reader: a signal ends the read (the editor gives up the line)
// instead of being retried, so Ctrl-C at the prompt comes back to the console.
int read_char(EditLine *, wchar_t *wc)
{
    mbstate_t ps{};
    for (;;) {
        // Wait for input with SIGINT blocked except inside the wait itself, so that a
        // Ctrl-C arriving just before the wait still ends it.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        if (signal_recorded()) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            g_le.interrupted = true;
            return -1;
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = ppoll(&pfd, 1, nullptr, &old);
        int e = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (ready < 0) {
            if (e == EINTR)
                g_le.interrupted = true;
            errno = e;
            return -1;
        }
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;  // standard input made non-blocking by another: wait again
            if (errno == EINTR)
                g_le.interrupted = true;
            return -1;
        }
        if (n == 0)
            return 0;
        size_t r = mbrtowc(wc, &c, 1, &ps);
        if (r == static_cast<size_t>(-2))
            continue;
        if (r == static_cast<size_t>(-1))
            *wc = static_cast<unsigned char>(c);
        else if (r == 0)
            *wc = 0;
        return 1;
    }
}

// While the editor reads, the terminal is in its raw mode. SIGTERM and SIGHUP, when they
// would end the process by default, first put back the modes the terminal had before the
// read; then the signal takes its default action.
struct TermModes {
    int fd;
    termios saved;
    bool valid;
};
TermModes g_term_modes[2] = {{STDIN_FILENO, {}, false}, {STDOUT_FILENO, {}, false}};
volatile sig_atomic_t g_term_raw = 0;
constexpr int kEndSignals[] = {SIGTERM, SIGHUP};

void on_end_signal(int sig)
{
    int e = errno;
    if (g_term_raw)
        for (const TermModes &m : g_term_modes)
            if (m.valid)
                tcsetattr(m.fd, TCSANOW, &m.saved);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // delivered, with the default action, once this handler returns
    errno = e;
}

// Saves the terminal's modes and takes SIGTERM and SIGHUP where they have their default
// action (a handler or an ignore the host set stays as it is) for the time of one read.
struct EditingScope {
    struct sigaction old[2];
    bool taken[2] = {false, false};
    EditingScope()
    {
        for (TermModes &m : g_term_modes)
            m.valid = tcgetattr(m.fd, &m.saved) == 0;
        g_term_raw = 1;
        for (int i = 0; i < 2; ++i) {
            if (sigaction(kEndSignals[i], nullptr, &old[i]) != 0 || (old[i].sa_flags & SA_SIGINFO) ||
                old[i].sa_handler != SIG_DFL)
                continue;
            struct sigaction sa {};
            sa.sa_handler = on_end_signal;
            sigemptyset(&sa.sa_mask);
            taken[i] = sigaction(kEndSignals[i], &sa, nullptr) == 0;
        }
    }
    ~EditingScope()
    {
        for (int i = 0; i < 2; ++i)
            if (taken[i])
                sigaction(kEndSignals[i], &old[i], nullptr);
        g_term_raw = 0;
    }
};

void le_start()
{
    if (g_le.started)
        return;
    g_le.started = true;
    g_le.tty = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (!g_le.tty)
        return;
    g_le.el = el_init(mox_codeid(), stdin, stdout, stderr);
    g_le.hist = history_init();
    if (!g_le.el || !g_le.hist) {
        if (g_le.el)
            el_end(g_le.el);
        if (g_le.hist)
            history_end(g_le.hist);
        g_le.el = nullptr;
        g_le.hist = nullptr;
        g_le.tty = false;
        return;
    }
    HistEvent ev;
    history(g_le.hist, &ev, H_SETSIZE, static_cast<int>(kHistoryMax));
    el_set(g_le.el, EL_EDITOR, "emacs");
    el_set(g_le.el, EL_PROMPT, prompt_fn);
    el_set(g_le.el, EL_HIST, history, g_le.hist);
    el_set(g_le.el, EL_GETCFN, read_char);
    el_set(g_le.el, EL_SIGNAL, 0);
}

// --- the four line-editor operations ---------------------------------------------------

// Reads a line (malloc'd, no newline) of *len bytes or gives null: at the end of input
// (errno 0), with errno EAGAIN when Ctrl-C interrupted the read (the signal it recorded is
// consumed here), or with the reason standard input could not be read. Standard input that
// is no terminal gives its lines as they are, NUL bytes and all, and a line longer than a
// command may be in pieces (read_console_line's).
char *le_read(const char *prompt, size_t *len)
{
    le_start();
    *len = 0;
    if (!g_le.tty) {
        errno = 0;
        char *line = read_console_line(stdin, len);
        if (!line) {
            int e = errno;
            clearerr(stdin);
            if (e == EINTR) {
                signal_consume();
                e = EAGAIN;
            } else {
                // The end of the input, or an input that cannot be read (a folder): the
                // console ends, and the host is told why once the loop is done.
                g_le.input_error = e;
            }
            errno = e;
        }
        return line;
    }
    g_le.prompt = prompt ? prompt : "";
    g_le.interrupted = false;
    int count = 0;
    const char *text;
    {
        EditingScope editing;
        text = el_gets(g_le.el, &count);
    }
    if (!text || count <= 0) {
        if (g_le.interrupted) {
            el_reset(g_le.el);
            fputc('\n', stdout);
            fflush(stdout);
            signal_consume();
            errno = EAGAIN;
        } else {
            errno = 0;
        }
        return nullptr;
    }
    std::string line(text, static_cast<size_t>(count) <= strlen(text) ? static_cast<size_t>(count) : strlen(text));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    *len = line.size();
    return strdup(line.c_str());
}

// The entry the history keeps for a line, or false: empty lines, lines past
// kHistoryLineMax and a repeat of the newest entry are not kept.
bool history_takes(const std::string *newest, const char *line, size_t len)
{
    return len > 0 && len <= kHistoryLineMax && !(newest && newest->size() == len && !newest->compare(0, len, line, len));
}

void le_history_add(const char *line)
{
    if (!line || !history_takes(g_le.history.empty() ? nullptr : &g_le.history.back(), line,
                                strnlen(line, kHistoryLineMax + 1)))
        return;
    if (g_le.history.size() >= kHistoryMax)
        g_le.history.pop_front();
    g_le.history.emplace_back(line);
    if (g_le.hist) {
        HistEvent ev;
        history(g_le.hist, &ev, H_ENTER, line);
    }
}

// History files that cannot be read or written are passed over without a message: the
// console works the same without them.

// Plain text, one entry a line; NUL bytes end an entry; anything but a regular file fails
// (it is not even waited for: a FIFO without a writer is refused at once), and so does a
// file larger than kHistoryFileMax. A line longer than kHistoryLineMax is passed over.
// The file is read in blocks and its entries kept as they come, only the newest
// kHistoryMax of them, so that the time taken grows with the file's size alone (millions
// of short lines hold up the prompt no longer than one long one); the editor is given the
// entries kept once the file is read.
int le_history_load(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > kHistoryFileMax) {
        close(fd);
        return -1;
    }
    // The newest kHistoryMax entries in a ring whose oldest slot takes the next one (its
    // storage used again: nothing is allocated per line once the ring is full).
    std::vector<std::string> ring(kHistoryMax);
    size_t kept = 0, next_slot = 0;
    std::string entry;
    bool cut = false, too_long = false;
    auto keep = [&](const char *text, size_t len) {
        while (len > 0 && text[len - 1] == '\r')
            --len;
        const std::string *newest = kept ? &ring[(next_slot + kHistoryMax - 1) % kHistoryMax]
                                  : g_le.history.empty() ? nullptr : &g_le.history.back();
        if (!history_takes(newest, text, len))
            return;
        ring[next_slot].assign(text, len);
        next_slot = (next_slot + 1) % kHistoryMax;
        kept = std::min(kept + 1, kHistoryMax);
    };
    auto line_end = [&]() {
        if (!too_long)
            keep(entry.data(), entry.size());
        entry.clear();
        cut = too_long = false;
    };
    std::vector<char> block(size_t{64} << 10);
    off_t left = kHistoryFileMax;  // also for a file that grows while it is read
    while (left > 0) {
        ssize_t got = read(fd, block.data(), static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(block.size()))));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        left -= got;
        const char *p = block.data(), *end = p + got;
        const bool nul_in_block = memchr(p, '\0', static_cast<size_t>(got)) != nullptr;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = nl ? nl : end;
            const char *nul = nul_in_block ? static_cast<const char *>(memchr(p, '\0', static_cast<size_t>(stop - p)))
                                           : nullptr;
            const char *take_end = nul ? nul : stop;
            const size_t take = static_cast<size_t>(take_end - p);
            if (nl && entry.empty() && !cut && !too_long) {
                // A whole line inside the block (the common case): kept from the block.
                if (take <= kHistoryLineMax)
                    keep(p, take);
            } else if (!cut && !too_long) {
                if (entry.size() + take > kHistoryLineMax) {
                    too_long = true;
                    entry.clear();
                } else {
                    entry.append(p, take);
                    cut = nul != nullptr;
                }
                if (nl)
                    line_end();
            } else if (nl) {
                line_end();
            }
            p = nl ? nl + 1 : end;
        }
    }
    close(fd);
    if (!too_long && !entry.empty())
        line_end();
    for (size_t i = 0; i < kept; ++i)
        le_history_add(ring[(next_slot + kHistoryMax - kept + i) % kHistoryMax].c_str());
    return 0;
}

// Only a regular file is written (a FIFO or a device named as the history file is left
// alone, and never waited for); the newest entries that fit kHistoryFileMax.
int le_history_save(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat sb;
    FILE *f = nullptr;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || ftruncate(fd, 0) != 0 || !(f = fdopen(fd, "w"))) {
        close(fd);
        return -1;
    }
    fchmod(fd, S_IRUSR | S_IWUSR);
    size_t first = g_le.history.size();
    off_t size = 0;
    while (first > 0 && size + static_cast<off_t>(g_le.history[first - 1].size() + 1) <= kHistoryFileMax)
        size += static_cast<off_t>(g_le.history[--first].size() + 1);
    for (size_t i = first; i < g_le.history.size(); ++i)
        fprintf(f, "%s\n", g_le.history[i].c_str());
    return fclose(f) == 0 ? 0 : -1;
}

// --- the console ----------------------------------------------------------------------

// A line for the console source, kept in the history unless it is a piece of a longer line
// or holds a NUL byte (an entry ends at one: the history would keep another command).
char *console_readline(const char *prompt, size_t *len)
{
    const bool continued = g_le.in_pieces;
    char *line = le_read(prompt, len);
    g_le.in_pieces = line && *len > kCommandLimit;
    if (line && !continued && !g_le.in_pieces && *len > 0 && !memchr(line, '\0', *len))
        le_history_add(line);
    return line;
}

std::string host_name()
{
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0)
        return "local";
    buf[sizeof buf - 1] = '\0';
    return buf[0] ? std::string(buf) : std::string("local");
}

// The initial text runs as lines of its own before the first console line: it gets a final
// newline, and a text whose last command is left open (a bracket or quote not closed) is
// refused whole rather than left to swallow the lines typed after it.
std::string initial_lines(mox_state_t *st, const char *init)
{
    std::string text(init);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    mox_reader_t r;
    mox_reader_init(&r);
    r.chars = st->reader.chars;
    mox_input_push(&r.input, mox_source_text_copy("<INIT>", text.data(), text.size()));
    bool open = false;
    while (!r.ended && !open) {
        mox_sink_t sink;
        mox_sink_buffer_init(&sink);
        mox_read_command(&r, &sink);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&sink, &t, &n);
        open = r.ended && std::string(t, n).find_first_not_of(" \t\r\n") != std::string::npos;
        mox_sink_buffer_release(&sink);
    }
    mox_input_drop_all(&r);
    if (!open)
        return text;
    mox_report_count(st, "initial commands not run - a bracket or quote is not closed in '%s'\n", init);
    return std::string();
}

}  // namespace

extern "C" void mox_console(mox_state_t *st, const char *init, const char *rc_name)
{
    mox_source_t *src = source_console("> ", console_readline);
    const char *home = getenv("HOME");
    std::string primary, fallback;
    bool from_fallback = false;
    // The editor exists before the files are read, so what they hold is there for Up.
    le_start();
    if (home && *home) {
        std::string folder = std::string(home) + "/." + mox_codeid();
        primary = folder + "/history-" + host_name() + ".txt";
        fallback = folder + "/history.txt";
        if (le_history_load(primary.c_str()) != 0)
            from_fallback = le_history_load(fallback.c_str()) == 0;
    }
    std::string lines = init ? initial_lines(st, init) : std::string();
    g_le.input_error = 0;
    mox_run_loop(st, src, lines.empty() ? nullptr : lines.c_str(), rc_name, true, true);
    if (!primary.empty())
        le_history_save(from_fallback ? fallback.c_str() : primary.c_str());
    if (int e = g_le.input_error) {
        g_le.input_error = 0;
        mox_report_count(st, "couldn't read standard input - %s (rc %d)\n", strerror(e), e);
    }
}

// source.cpp - character sources (files, sockets, texts, an unread character, a string
// cursor, the console), the input stack they sit on, the command reader that cuts the
// stack into command lines, and the source-position prefix of messages. Any bytes are
// cut without overrun; an exhausted or failing source ends rather than stops the input.
#include "mox/mox_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <vector>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mox;

namespace {

int ready_fd(int fd)
{
    if (fd < 0 || fd >= FD_SETSIZE)
        return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{};
    return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

size_t read_by_getc(mox_source_t *s, char *buf, size_t n)
{
    size_t i = 0;
    for (int c; i < n && (c = s->getc(s)) >= 0; ++i)
        buf[i] = static_cast<char>(c);
    return i;
}

void free_record(mox_source_t *s) { free(s); }

// stdio kinds
int file_getc(mox_source_t *s)
{
    if (!s->file)
        return -1;
    int c = fgetc(s->file);
    if (c == '\n')
        ++s->lineno;
    return c == EOF ? -1 : c;
}
size_t file_read(mox_source_t *s, char *buf, size_t n)
{
    if (!s->file)
        return 0;
    size_t got = fread(buf, 1, n, s->file);
    for (size_t i = 0; i < got; ++i)
        s->lineno += buf[i] == '\n';
    return got;
}
bool file_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    int fd = s->file ? fileno(s->file) : -1;
    bool end = !s->file || feof(s->file) || fd < 0;
    if (at_end)
        *at_end = end;
    if (ready)
        *ready = !end && ready_fd(fd);
    return true;
}
int counter_line(mox_source_t *s) { return s->lineno; }
void file_close(mox_source_t *s)
{
    if (s->file && s->owns)
        fclose(s->file);
    s->file = nullptr;
}

// sockets
int sock_getc(mox_source_t *s)
{
    if (s->fd < 0)
        return -1;
    unsigned char c;
    ssize_t r = recv(s->fd, &c, 1, s->flags);
    if (r != 1)
        return -1;
    if (c == '\n')
        ++s->lineno;
    return c;
}
size_t sock_read(mox_source_t *s, char *buf, size_t n)
{
    if (s->fd < 0)
        return 0;
    ssize_t r = recv(s->fd, buf, n, s->flags);
    if (r <= 0)
        return 0;
    for (ssize_t i = 0; i < r; ++i)
        s->lineno += buf[i] == '\n';
    return static_cast<size_t>(r);
}
bool sock_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    if (at_end)
        *at_end = s->fd < 0;
    if (ready)
        *ready = s->fd >= 0 && ready_fd(s->fd);
    return true;
}
void sock_close(mox_source_t *s)
{
    if (s->fd >= 0 && s->owns)
        close(s->fd);
    s->fd = -1;
}

// texts
int text_getc(mox_source_t *s)
{
    if (s->cursor >= s->end)
        return -1;
    return static_cast<unsigned char>(*s->cursor++);
}
size_t text_read(mox_source_t *s, char *buf, size_t n)
{
    size_t left = static_cast<size_t>(s->end - s->cursor);
    if (n > left)
        n = left;
    memcpy(buf, s->cursor, n);
    s->cursor += n;
    return n;
}
bool text_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    bool end = s->cursor >= s->end;
    if (at_end)
        *at_end = end;
    if (ready)
        *ready = !end;
    return true;
}
int text_line(mox_source_t *s)
{
    int n = s->lineno;
    for (const char *p = s->start; p < s->cursor; ++p)
        n += *p == '\n';
    return n;
}
void text_copy_close(mox_source_t *s)
{
    free(s->copy);
    s->copy = nullptr;
    s->start = s->end = s->cursor = nullptr;
}

// an unread character
int unread_getc(mox_source_t *s)
{
    if (s->taken)
        return -1;
    s->taken = 1;
    return s->ch;
}
bool unread_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    if (at_end)
        *at_end = s->taken;
    if (ready)
        *ready = !s->taken;
    return true;
}
int unread_line(mox_source_t *s) { return s->ch == '\n' && !s->taken ? 1 : 0; }

// a string cursor
int cursor_getc(mox_source_t *s)
{
    if (!s->pcursor || !*s->pcursor || !**s->pcursor)
        return -1;
    unsigned char c = static_cast<unsigned char>(*(*s->pcursor)++);
    if (c == '\n')
        ++s->lineno;
    return c;
}
bool cursor_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    bool end = !s->pcursor || !*s->pcursor || !**s->pcursor;
    if (at_end)
        *at_end = end;
    if (ready)
        *ready = !end;
    return true;
}
void cursor_close(mox_source_t *s) { s->pcursor = nullptr; }

// the console: a line at a time through the line reader. A line longer than a command may
// be comes in pieces (read_console_line's): no newline is given between them, so the reader
// sees the line whole and cuts it into commands as it would a file's.
struct ConsoleRecord {
    mox_source_t src;  // first: the record is freed as a source
    ConsoleReadFn read;
    bool goes_on;  // the piece in hand is not its line's last
    bool cut;      // the character just given ends a line that could not be read to its end
};

int console_getc(mox_source_t *s)
{
    auto *cr = reinterpret_cast<ConsoleRecord *>(s);
    cr->cut = false;
    for (;;) {
        if (s->copy) {
            if (s->cursor < s->end)
                return static_cast<unsigned char>(*s->cursor++);
            if (!s->taken) {
                s->taken = 1;
                if (!cr->goes_on)
                    return '\n';
            }
            free(s->copy);
            s->copy = nullptr;
        }
        char *line = nullptr;
        size_t n = 0;
        errno = 0;
        if (cr->read) {
            line = cr->read(s->prompt ? s->prompt : "", &n);
        } else if (s->readline_fn) {
            line = s->readline_fn(s->prompt ? s->prompt : "");
            n = line ? strlen(line) : 0;  // this reader's lines end at a NUL byte
        } else {
            line = read_console_line(stdin, &n);
            if (!line && errno == EINTR) {
                clearerr(stdin);
                errno = EAGAIN;
            }
        }
        if (!line) {
            const int e = errno;
            if (cr->goes_on) {
                // The line had come in part: its end ends the command being read, but a
                // line that could not be read to its end cuts it, and the reader refuses
                // it (the rest of the line is not read as a line of its own).
                cr->goes_on = false;
                cr->cut = e != 0;
                return '\n';
            }
            if (e == EAGAIN && (cr->read || s->readline_fn))
                continue;
            if (e != EAGAIN)
                return -1;
            // A signal during the read of standard input: an empty line lets the loop
            // reach its safe point.
            line = strdup("");
            if (!line)
                return -1;
            --s->lineno;
        }
        if (!cr->goes_on)
            ++s->lineno;
        cr->goes_on = !s->readline_fn && n > kCommandLimit;
        s->copy = line;
        s->start = s->cursor = line;
        s->end = line + n;
        s->taken = 0;
    }
}
// True once when the character a console source just gave ends its line early (the command
// being read is cut).
bool take_console_cut(mox_source_t *s)
{
    if (!s || s->getc != console_getc || !reinterpret_cast<ConsoleRecord *>(s)->cut)
        return false;
    reinterpret_cast<ConsoleRecord *>(s)->cut = false;
    return true;
}
void console_close(mox_source_t *s)
{
    free(s->copy);
    free(s->prompt);
    s->copy = s->prompt = nullptr;
}

mox_source_t *new_record()
{
    return static_cast<mox_source_t *>(calloc(1, sizeof(mox_source_t)));
}

}  // namespace

extern "C" mox_source_t *mox_source_init(mox_source_t *s, mox_getc_fn getc, mox_read_fn read,
                                         mox_poll_fn poll, mox_line_fn line, mox_source_op free_op,
                                         mox_source_op close, const char *name_format, ...)
{
    if (!s)
        return nullptr;
    memset(s, 0, sizeof *s);
    s->getc = getc;
    s->read = read ? read : read_by_getc;
    s->poll = poll;
    s->line = line;
    s->free = free_op;
    s->close = close;
    s->fd = -1;
    if (name_format) {
        va_list ap;
        va_start(ap, name_format);
        va_list ap2;
        va_copy(ap2, ap);
        int n = vsnprintf(nullptr, 0, name_format, ap);
        va_end(ap);
        if (n > 0) {
            s->name = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
            if (s->name)
                vsnprintf(s->name, static_cast<size_t>(n) + 1, name_format, ap2);
        }
        va_end(ap2);
    }
    return s;
}

static mox_source_t *file_source(FILE *f, uint8_t own, const char *fmt, const char *name)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    mox_source_init(s, file_getc, file_read, file_poll, counter_line, free_record, file_close, fmt, name ? name : "");
    s->file = f;
    s->owns = own;
    s->lineno = 1;
    return s;
}

extern "C" mox_source_t *mox_source_open(const char *path)
{
    if (!path)
        return nullptr;
    FILE *f = mox::open_regular(path, "r"); // a folder is a file that can't be read
    if (!f)
        return nullptr;
    mox_source_t *s = file_source(f, 1, "%s", path);
    if (!s)
        fclose(f);
    return s;
}

extern "C" mox_source_t *mox_source_file(const char *path_list, const char *name)
{
    if (!name)
        return nullptr;
    char found[4096];
    FILE *f = mox_path_open(path_list, name, strlen(name), "r", found, sizeof found);
    if (!f)
        return nullptr;
    mox_source_t *s = file_source(f, 1, "%s", found);
    if (!s)
        fclose(f);
    return s;
}

extern "C" mox_source_t *mox_source_from_file(FILE *file, uint8_t own, const char *name)
{
    return file_source(file, own, own ? "%s" : "<%s>", name);
}

extern "C" mox_source_t *mox_source_socket(int fd, int flags, uint8_t own, const char *name)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    mox_source_init(s, sock_getc, sock_read, sock_poll, counter_line, free_record, sock_close, "inet:%s",
                    name ? name : "");
    s->fd = fd;
    s->flags = flags;
    s->owns = own;
    s->lineno = 1;
    return s;
}

extern "C" mox_source_t *mox_source_text_copy(const char *name, const char *text, size_t len)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        free(s);
        return nullptr;
    }
    if (len)
        memcpy(copy, text, len);
    copy[len] = '\0';
    mox_source_init(s, text_getc, text_read, text_poll, text_line, free_record, text_copy_close, "$%s",
                    name ? name : "");
    s->copy = copy;
    s->start = s->cursor = copy;
    s->end = copy + len;
    return s;
}

// A record that lives in the evaluator's frame while a code body runs: nothing to give
// back, and its name belongs to the code value (which the evaluator holds meanwhile).
static void body_release(mox_source_t *) {}

mox_source_t *mox::source_body_init(mox_source_t *storage, const char *name, int line, const char *text, size_t len)
{
    // Filled in place (one per body run): the record mox_source_init makes without a name.
    memset(storage, 0, sizeof *storage);
    storage->getc = text_getc;
    storage->read = text_read;
    storage->poll = text_poll;
    storage->line = text_line;
    storage->free = body_release;
    storage->fd = -1;
    storage->name = name && *name ? const_cast<char *>(name) : nullptr;
    storage->lineno = line;
    storage->start = storage->cursor = text;
    storage->end = text + len;
    return storage;
}

mox_source_t *mox::source_line_text(const char *name, int line, const char *text, size_t len)
{
    mox_source_t *s = mox_source_text_copy("", text, len);
    if (!s)
        return nullptr;
    free(s->name);
    s->name = name && *name ? strdup(name) : nullptr;
    s->lineno = line;
    return s;
}

extern "C" mox_source_t *mox_source_text(const char *name, const char *text, size_t len)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    mox_source_init(s, text_getc, text_read, text_poll, text_line, free_record, nullptr, "$%s", name ? name : "");
    s->start = s->cursor = text ? text : "";
    s->end = s->start + (text ? len : 0);
    return s;
}

extern "C" mox_source_t *mox_source_unread(int ch)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    mox_source_init(s, unread_getc, nullptr, unread_poll, unread_line, free_record, nullptr, "<%s>", "UNRDCH");
    s->ch = ch & 0xff;
    return s;
}

extern "C" mox_source_t *mox_source_cursor(const char **cursor, const char *name, int line, int form)
{
    mox_source_t *s = new_record();
    if (!s)
        return nullptr;
    const char *nm = name ? name : "";
    size_t n = strlen(nm);
    if (form == MOX_CURSOR_PLUS) {
        // The final "+" is left out unless a digit precedes it.
        int keep = static_cast<int>(n);
        if (n && nm[n - 1] == '+' && !(n > 1 && nm[n - 2] >= '0' && nm[n - 2] <= '9'))
            --keep;
        mox_source_init(s, cursor_getc, nullptr, cursor_poll, counter_line, free_record, cursor_close,
                        "%.*s%d+", keep, nm, line);
    } else if (form == MOX_CURSOR_FROM) {
        mox_source_init(s, cursor_getc, nullptr, cursor_poll, counter_line, free_record, cursor_close, "%s:+", nm);
        s->lineno = line;
    } else {
        mox_source_init(s, cursor_getc, nullptr, cursor_poll, counter_line, free_record, cursor_close, "%s:%d",
                        nm, line);
    }
    s->pcursor = cursor;
    return s;
}

namespace {

// Waits until a descriptor that would not block (O_NONBLOCK on standard input, set by
// whoever shares it) has input: 1 to read on, 0 when a signal was recorded (SIGINT is
// blocked but inside the wait itself, so one arriving just before it still ends it), -1 on
// an error with errno set.
int wait_for_input(int fd)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int r = 1;
    if (mox::signal_recorded()) {
        r = 0;
    } else {
        pollfd pfd{fd, POLLIN, 0};
        if (ppoll(&pfd, 1, nullptr, &old) < 0 && errno != EINTR)
            r = -1;
        else if (mox::signal_recorded())
            r = 0;
    }
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

}  // namespace

namespace {

// Where the console's stream stands between calls: its line was given only in part (`open`),
// or a signal cut a line whose rest is still to be skipped (`skip`).
struct ConsoleLine {
    FILE *f = nullptr;
    bool open = false, skip = false;
} g_console_line;

}  // namespace

char *mox::read_console_line(FILE *f, size_t *len)
{
    if (len)
        *len = 0;
    if (!f) {
        errno = EINVAL;
        return nullptr;
    }
    ConsoleLine &state = g_console_line;
    if (state.f != f)
        state = ConsoleLine{f, false, false};
    size_t n = 0, cap = 256, seen = 0;
    char *buf = static_cast<char *>(malloc(cap));
    if (!buf)
        return nullptr;
    int c = EOF;
    bool interrupted = false;
    flockfile(f);
    while (n <= kCommandLimit) {
        errno = 0;
        c = getc_unlocked(f);
        if (c == EOF && ferror_unlocked(f) && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking input with nothing to read yet: wait for the rest of the line,
            // keeping what came so far.
            clearerr_unlocked(f);
            int w = wait_for_input(fileno_unlocked(f));
            if (w > 0)
                continue;
            interrupted = w == 0;
            if (w < 0) {
                int e = errno;
                funlockfile(f);
                free(buf);
                errno = e;
                return nullptr;
            }
            break;
        }
        if (c == EOF && ferror_unlocked(f) && errno == EINTR) {
            interrupted = true;
            break;
        }
        if (c == '\n' && state.skip) {
            state.skip = false;  // the cut line's rest is passed over; the next line is read
            continue;
        }
        if (c == EOF || c == '\n')
            break;
        // An input that never waits (a device) would not let a signal end the read.
        if ((++seen & 0xffff) == 0 && signal_recorded()) {
            interrupted = true;
            break;
        }
        if (state.skip)
            continue;
        if (n + 1 >= cap) {
            size_t grown = std::min(cap * 2, kCommandLimit + 2);
            char *more = static_cast<char *>(realloc(buf, grown));
            if (!more) {
                funlockfile(f);
                free(buf);
                errno = ENOMEM;
                return nullptr;
            }
            buf = more;
            cap = grown;
        }
        buf[n++] = static_cast<char>(c);
    }
    const int read_errno = errno;
    const bool failed = interrupted || (c == EOF && ferror_unlocked(f));
    funlockfile(f);
    // A line cut by the end of the input is a line; an error loses what was read. A signal
    // loses the line whole: the part read, earlier pieces of it and its rest.
    if (failed || (c == EOF && n == 0)) {
        if (interrupted && (n > 0 || state.open))
            state.skip = true;
        state.open = false;
        int e = interrupted ? EINTR : failed ? read_errno : 0;
        free(buf);
        errno = e;
        return nullptr;
    }
    state.open = n > kCommandLimit;
    buf[n] = '\0';
    if (len)
        *len = n;
    return buf;
}

namespace {

mox_source_t *new_console(const char *prompt, char *(*readline_fn)(const char *), ConsoleReadFn read)
{
    auto *cr = static_cast<ConsoleRecord *>(calloc(1, sizeof(ConsoleRecord)));
    if (!cr)
        return nullptr;
    mox_source_t *s = &cr->src;
    mox_source_init(s, console_getc, nullptr, text_poll, counter_line, free_record, console_close, "$%s",
                    "*console*");
    s->readline_fn = readline_fn;
    cr->read = read;
    s->prompt = prompt ? strdup(prompt) : nullptr;
    s->taken = 1;
    return s;
}

}  // namespace

extern "C" mox_source_t *mox_source_console(const char *prompt, char *(*readline_fn)(const char *))
{
    return new_console(prompt, readline_fn, nullptr);
}

mox_source_t *mox::source_console(const char *prompt, ConsoleReadFn read)
{
    return new_console(prompt, nullptr, read);
}

extern "C" int mox_source_getc(mox_source_t *s) { return s && s->getc ? s->getc(s) : -1; }

extern "C" bool mox_source_poll(mox_source_t *s, uint8_t *at_end, uint8_t *ready)
{
    if (!s || !s->poll) {
        if (at_end)
            *at_end = 1;
        if (ready)
            *ready = 0;
        return s != nullptr;
    }
    return s->poll(s, at_end, ready);
}

extern "C" size_t mox_source_read(mox_source_t *s, char *buf, size_t n)
{
    if (!s || !buf || !n)
        return 0;
    return s->read ? s->read(s, buf, n) : read_by_getc(s, buf, n);
}

extern "C" int mox_source_line(mox_source_t *s) { return s && s->line ? s->line(s) : -1; }

extern "C" const char *mox_source_name(mox_source_t *s)
{
    if (!s)
        return "NULL";
    return s->name ? s->name : "<ERR>";
}

extern "C" void mox_source_free(mox_source_t **sp)
{
    if (!sp || !*sp)
        return;
    mox_source_t *s = *sp;
    *sp = nullptr;
    if (s->close)
        s->close(s);
    if (s->free != body_release)
        free(s->name);
    s->name = nullptr;
    if (s->free)
        s->free(s);
}

extern "C" int mox_source_readline(mox_source_t *s, char *buf, size_t size)
{
    if (!s || !buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // What a line holds past the buffer is dropped up to its end, but no more than this
    // much per call: an input without line ends (such as /dev/zero) gives one cut line at a
    // time instead of a read that never returns.
    const size_t kMaxDropped = 1u << 16;
    size_t n = 0, dropped = 0;
    for (int c; (c = mox_source_getc(s)) >= 0 && c != '\n' && c != '\r';) {
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
        else if (++dropped >= kMaxDropped)
            break;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------
// Input stack

extern "C" void mox_input_push(mox_source_t **head, mox_source_t *s)
{
    if (!head || !s)
        return;
    s->next = *head;
    *head = s;
}

extern "C" mox_source_t *mox_input_pop(mox_source_t **head)
{
    if (!head || !*head)
        return nullptr;
    mox_source_t *s = *head;
    *head = s->next;
    s->next = nullptr;
    return s;
}

extern "C" bool mox_input_drop(mox_source_t **head)
{
    mox_source_t *s = mox_input_pop(head);
    if (!s)
        return false;
    mox_source_free(&s);
    return true;
}

extern "C" bool mox_input_remove(mox_source_t **head, mox_source_t *s)
{
    if (!head || !s)
        return false;
    for (mox_source_t **link = head; *link; link = &(*link)->next)
        if (*link == s) {
            *link = s->next;
            s->next = nullptr;
            return true;
        }
    return false;
}

extern "C" int mox_input_getc(mox_source_t **head)
{
    if (!head)
        return -1;
    while (*head) {
        int c = mox_source_getc(*head);
        if (c >= 0)
            return c;
        mox_input_drop(head);
    }
    return -1;
}

extern "C" bool mox_input_poll(mox_source_t **head, uint8_t *at_end, uint8_t *ready)
{
    uint8_t end = 1, rdy = 0;
    while (head && *head) {
        mox_source_poll(*head, &end, &rdy);
        if (!end)
            break;
        mox_input_drop(head);
        end = 1;
        rdy = 0;
    }
    if (at_end)
        *at_end = end;
    if (ready)
        *ready = rdy;
    return true;
}

extern "C" int mox_input_unread(mox_source_t **head, int ch)
{
    mox_input_push(head, mox_source_unread(ch));
    return ch;
}

extern "C" void mox_list_push(mox_value_t **head, mox_value_t *v)
{
    if (!head || !v)
        return;
    v->chain = *head;
    *head = v;
}

extern "C" mox_value_t *mox_list_pop(mox_value_t **head)
{
    if (!head || !*head)
        return nullptr;
    mox_value_t *v = *head;
    *head = v->chain;
    v->chain = nullptr;
    return v;
}

extern "C" bool mox_list_remove(mox_value_t **head, mox_value_t *v)
{
    if (!head || !v)
        return false;
    for (mox_value_t **link = head; *link; link = &(*link)->chain)
        if (*link == v) {
            *link = v->chain;
            v->chain = nullptr;
            return true;
        }
    return false;
}

extern "C" mox_value_t *mox_list_take(mox_value_t **head)
{
    if (!head)
        return nullptr;
    mox_value_t *all = *head;
    *head = nullptr;
    return all;
}

// ---------------------------------------------------------------------------------------
// The command reader

static void keep_name(char *dst, const char *name)
{
    size_t n = strlen(name);
    if (n >= MOX_SOURCE_NAME_SIZE - 1)
        snprintf(dst, MOX_SOURCE_NAME_SIZE, "...%s", name + n - 60);
    else
        memcpy(dst, name, n + 1);
}

extern "C" void mox_reader_init(mox_reader_t *r)
{
    if (!r)
        return;
    memset(r, 0, sizeof *r);
    r->chars = MOX_READER_CHARS;
    r->pos.input = &r->input;
    r->pos.line = -1;
}

extern "C" bool mox_reader_poll(mox_reader_t *r, uint8_t *at_end, uint8_t *ready)
{
    uint8_t end;
    mox_input_poll(&r->input, &end, ready);
    if (end)
        r->ended = 1;
    if (at_end)
        *at_end = end;
    return true;
}

namespace {

constexpr int kNest = 256;

int closer_of(int c)
{
    switch (c) {
    case '{': return '}';
    case '<': return '>';
    case '(': return ')';
    case '[': return ']';
    default: return 0;
    }
}

bool is_closer(int c) { return c == '}' || c == '>' || c == ')' || c == ']'; }

int translate_escape(int c)
{
    switch (c) {
    case '0': return 0;
    case 'a': return 7;
    case 'b': return 8;
    case 'd': return 127;
    case 'f': return 12;
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return 11;
    default: return c;
    }
}

}  // namespace

extern "C" void mox_read_command(mox_reader_t *r, mox_sink_t *sink)
{
    if (!r)
        return;
    const int esc = static_cast<int>(r->chars & 0xff), quote = static_cast<int>((r->chars >> 8) & 0xff),
              term = static_cast<int>((r->chars >> 16) & 0xff), comment = static_cast<int>((r->chars >> 24) & 0xff);
    char closers[kNest];
    int lines[kNest];  // where each remembered bracket opened
    long depth = 0;
    int quote_line = -1;
    bool in_quote = false, first = true;
    // An endless source (a device, a line without end) must not grow the command for ever:
    // past the limit the source it comes from is dropped and the command is not run.
    size_t taken = 0;
    bool refused = false;
    r->open_char = 0;
    r->open_line = -1;
    // The input ends inside a quote or bracket: the command ends there, and the reader
    // records the innermost construct left open for the loop's report.
    auto unclosed = [&]() {
        if (refused)
            return;
        if (in_quote) {
            r->open_char = static_cast<char>(quote);
            r->open_line = quote_line;
        } else if (depth > 0) {
            long i = std::min<long>(depth, kNest) - 1;
            r->open_char = closers[i] == ')' ? '(' : closers[i] == ']' ? '[' : closers[i] == '}' ? '{' : '<';
            r->open_line = lines[i];
        }
    };
    // The limit counts the command's characters: the one after the last may still be read,
    // and is refused only when it does not end the command (a line end or terminator).
    auto next = [&]() {
        if (taken++ > mox::kCommandLimit) {
            refused = true;
            mox_input_drop(&r->input);
            r->open_char = mox::kOverlongCommand;
            r->open_line = -1;
            return -1;
        }
        int c = mox_input_getc(&r->input);
        if (c < 0)
            r->ended = 1;
        else if (first) {
            first = false;
            mox_source_t *top = r->input;
            keep_name(r->source, mox_source_name(top));
            int line = mox_source_line(top);
            r->line = c == '\n' && line > 0 ? line - 1 : line;
        }
        if (c >= 0 && take_console_cut(r->input)) {
            // The rest of the command's line could not be read: what came of it is cut.
            refused = true;
            r->open_char = mox::kCutCommand;
            return -1;
        }
        return c;
    };
    auto put = [&](int c) { mox_sink_putc(sink, c); };
    for (;;) {
        int c = next();
        if (c < 0) {
            unclosed();
            return;
        }
        if (in_quote) {
            put(c);
            if (c == esc) {
                int d = next();
                if (d < 0) {
                    unclosed();
                    return;
                }
                put(d);
            } else if (c == quote) {
                in_quote = false;
            }
            continue;
        }
        if (c == comment) {
            while ((c = next()) >= 0 && c != '\n') {
            }
            if (c < 0) {
                unclosed();
                return;
            }
            // the newline is handled as a newline
        } else if (c == esc) {
            int d = next();
            if (d < 0) {
                unclosed();
                return;
            }
            if (d != '\n')
                put(translate_escape(d));
            continue;
        } else if (c == quote) {
            in_quote = true;
            quote_line = mox_source_line(r->input);
            put(c);
            continue;
        }
        if (depth == 0 && (c == term || c == '\n'))
            return;
        if (int cl = closer_of(c)) {
            if (depth < kNest) {
                closers[depth] = static_cast<char>(cl);
                lines[depth] = mox_source_line(r->input);
            }
            ++depth;
        } else if (is_closer(c)) {
            if (depth > kNest)
                --depth;
            else if (depth > 0 && c == closers[depth - 1])
                --depth;
        }
        put(c);
    }
}

extern "C" void mox_read_command_unless_ended(mox_reader_t *r, mox_sink_t *sink)
{
    if (r && !r->ended)
        mox_read_command(r, sink);
}

extern "C" void mox_input_push_line(mox_reader_t *r, const char *name, const char *text)
{
    if (!r)
        return;
    mox_source_t *nl = mox_source_text_copy("<NL>", "\n", 1);
    mox_source_t *t = mox_source_text_copy(name, text ? text : "", text ? strlen(text) : 0);
    mox_input_push(&r->input, nl);
    mox_input_push(&r->input, t);
    r->ended = 0;
}

extern "C" void mox_input_drop_all(mox_reader_t *r)
{
    if (!r)
        return;
    while (mox_input_drop(&r->input)) {
    }
}

extern "C" void mox_echo_line(const char **cursor)
{
    if (cursor && *cursor) {
        fputs(*cursor, stdout);
        *cursor += strlen(*cursor);
    }
    fputc('\n', stdout);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Positions

namespace {

// "prog name:line" with the ":" left out for a name ending in "+" and both left out
// for a negative line.
std::string position_text(const char *name, int line)
{
    std::string out = std::string(mox_codeid()) + " " + name;
    if (line >= 0) {
        size_t n = strlen(name);
        if (!(n && name[n - 1] == '+'))
            out += ":";
        out += std::to_string(line);
    }
    return out;
}

int emit(mox_sink_t *sink, const std::string &text)
{
    if (sink)
        return static_cast<int>(mox_sink_write(sink, text.data(), text.size()));
    return static_cast<int>(fwrite(text.data(), 1, text.size(), stderr));
}

int report(mox_sink_t *sink, mox_position_t *pos, const char *format, va_list ap)
{
    char buf[4096];
    int mn = vsnprintf(buf, sizeof buf, format, ap);
    std::string msg(buf, mn < 0 ? 0 : (static_cast<size_t>(mn) < sizeof buf ? static_cast<size_t>(mn) : sizeof buf - 1));
    if (!pos)
        return emit(sink, msg);
    mox_source_t *top = pos->input ? *pos->input : nullptr;
    std::string out;
    if (!top) {
        out = position_text("<no source>", -1) + ": ";
    } else {
        const char *tname = mox_source_name(top);
        int tline = mox_source_line(top);
        char kept[MOX_SOURCE_NAME_SIZE];
        keep_name(kept, tname);
        if (strcmp(kept, pos->name) == 0 && tline == pos->line) {
            out = position_text(kept, tline) + ": ";
        } else {
            memcpy(pos->name, kept, sizeof kept);
            pos->line = tline;
            // A deep recursion nests thousands of sources: the innermost and the outermost
            // few are named, with the count of those between.
            constexpr size_t kEachEnd = 8;
            std::vector<mox_source_t *> chain;
            for (mox_source_t *s = top; s; s = s->next)
                chain.push_back(s);
            mox_source_t *bottom = chain.back();
            size_t above = chain.size() - 1;
            for (size_t i = 0; i < above; ++i) {
                if (above > 2 * kEachEnd + 1 && i == kEachEnd) {
                    out += "... " + std::to_string(above - 2 * kEachEnd) + " nested sources left out ...\n";
                    i = above - kEachEnd - 1;
                    continue;
                }
                out += position_text(mox_source_name(chain[i]), mox_source_line(chain[i])) + " in\n";
            }
            out += position_text(mox_source_name(bottom), mox_source_line(bottom)) + ": ";
        }
    }
    return emit(sink, out + msg);
}

}  // namespace

extern "C" int mox_vreport_position(mox_position_t *pos, const char *format, va_list ap)
{
    return report(nullptr, pos, format, ap);
}

extern "C" int mox_sink_vreport_position(mox_sink_t *sink, mox_position_t *pos, const char *format, va_list ap)
{
    return report(sink, pos, format, ap);
}

extern "C" void mox_position_save(mox_saved_position_t *saved, mox_position_t *pos)
{
    if (!saved || saved->frozen)
        return;
    mox_source_t *top = pos && pos->input ? *pos->input : nullptr;
    if (!top) {
        saved->line = 0;
        saved->name[0] = '\0';
        return;
    }
    keep_name(saved->name, mox_source_name(top));
    saved->line = mox_source_line(top);
}

extern "C" void mox_position_copy(mox_saved_position_t *to, const mox_saved_position_t *from)
{
    if (to && from)
        *to = *from;
}

extern "C" int mox_sink_putpos(mox_sink_t *sink, const char *source_name, int line, const char *text)
{
    std::string out = position_text(source_name ? source_name : "<no source>", line);
    if (text)
        out += text;
    return emit(sink, out);
}

extern "C" int mox_sink_report_saved(mox_sink_t *sink, mox_saved_position_t *saved, const char *format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (!saved)
        return emit(sink, buf);
    return mox_sink_putpos(sink, saved->name, saved->line, (std::string(": ") + buf).c_str());
}

// ---------------------------------------------------------------------------------------
// Name lookups for options and arguments

extern "C" bool mox_lookup_scanned(mox_dir_t *dir, const char **cursor, mox_value_t **out)
{
    if (!dir || !cursor || !*cursor)
        return false;
    const char *start = *cursor;
    char name[129];
    if (!mox_scan_name(cursor, name, sizeof name))
        return false;
    mox_value_t *v = mox_dir_get(dir, name);
    if (!v) {
        *cursor = start;
        return false;
    }
    if (out)
        *out = v;
    return true;
}

extern "C" bool mox_lookup_next_arg(mox_dir_t *dir, const char ***args, mox_value_t **out)
{
    if (!dir || !args || !*args || !**args)
        return false;
    mox_value_t *v = mox_dir_get(dir, **args);
    if (!v)
        return false;
    ++*args;
    if (out)
        *out = v;
    return true;
}

extern "C" bool mox_lookup_option(mox_dir_t *dir, const char ***args, mox_value_t **out)
{
    if (!dir || !args || !*args || !**args)
        return false;
    const char *w = **args;
    if (w[0] != '-' || !w[1])
        return false;
    const char *name = w + 1 + (w[1] == '-');
    if (!*name)
        return false;
    mox_value_t *v = mox_dir_get(dir, name);
    if (!v)
        return false;
    ++*args;
    if (out)
        *out = v;
    return true;
}

extern "C" bool mox_arg_is_end(const char *stop, const char *separator, const char *word)
{
    if (!word)
        return true;
    if (separator && strcmp(word, separator) == 0)
        return true;
    if (stop && strcmp(word, stop) == 0)
        return true;
    return word[0] == '-' && word[1] != '\0';
}

extern "C" bool mox_arg_next(const char ***args)
{
    if (!args || !*args || !**args)
        return false;
    ++*args;
    return !mox_arg_is_end(nullptr, nullptr, **args);
}

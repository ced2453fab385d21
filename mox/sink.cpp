// sink.cpp - output sinks: every print operation of the interpreter writes through one of
// these records (a stdio stream, a socket, a growable or a fixed memory buffer).
#include "mox/mox_internal.h"

#include <cerrno>
#include <climits>
#include <sys/select.h>
#include <sys/socket.h>

using namespace mox;

// Routes output through a record of function pointers. Setting up a sink zeroes the record,
// installs putc, flush and ready, adds write where the kind has a block path, and only then fills
// in the stream, descriptor or buffer. The general calls further down turn a null sink away and go
// through whichever pointers are set. The memory kinds share buf, len and size, and keep len below
// size once a byte is stored, so a closing NUL fits. Freeing a sink leaves its stream, descriptor
// or fixed buffer to the caller.
void mox::init_sink_statics() {}

int mox::sink_puts(mox_sink_t *sink, const char *text)
{
    return static_cast<int>(mox_sink_write(sink, text, strlen(text)));
}

static int ready_fd(int fd)
{
    // An fd_set has no room for a descriptor of FD_SETSIZE or above, and FD_SET would write
    // outside it; such a descriptor is reported ready without being tested.
    if (fd < 0 || fd >= FD_SETSIZE)
        return fd >= 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // A zero timeout makes select test and return at once instead of waiting.
    timeval tv{};
    return select(fd + 1, nullptr, &set, nullptr, &tv) > 0;
}

// File kind
static bool file_putc(mox_sink_t *s, int ch) { return s->file && fputc(ch, s->file) != EOF; }
// A flush fails also when an earlier write lost bytes (the stream's error indicator): the
// C library may have dropped them from its buffer, leaving nothing for fflush to fail on.
static int file_flush(mox_sink_t *s) { return s->file && fflush(s->file) == 0 && !ferror(s->file); }
static int file_ready(mox_sink_t *s) { return s->file ? ready_fd(fileno(s->file)) : 0; }
static size_t file_write(mox_sink_t *s, const char *b, size_t n)
{
    return s->file ? fwrite(b, 1, n, s->file) : 0;
}

// Socket kind: a block goes out in one send.
static bool sock_putc(mox_sink_t *s, int ch)
{
    if (s->fd < 0)
        return false;
    char c = static_cast<char>(ch);
    // MSG_NOSIGNAL turns a closed peer into a failed send; without it SIGPIPE could end the
    // process.
    return send(s->fd, &c, 1, s->flags | MSG_NOSIGNAL) == 1;
}
static int sock_ready(mox_sink_t *s) { return s->fd < 0 ? 0 : ready_fd(s->fd); }
static size_t sock_write(mox_sink_t *s, const char *b, size_t n)
{
    if (s->fd < 0)
        return 0;
    size_t done = 0;
    // send may accept only part of the block, so the rest is offered again. An error ends the
    // loop, and the caller sees it as a count below n.
    while (done < n) {
        ssize_t r = send(s->fd, b + done, n - done, s->flags | MSG_NOSIGNAL);
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Growable buffer
static bool buf_putc(mox_sink_t *s, int ch)
{
    // Grows while one byte is still spare for the NUL: with size 8 and len 7 the buffer doubles to
    // 16 before the eighth character is stored.
    if (s->len + 1 >= s->size) {
        size_t ns = s->size ? 2 * s->size : 8;
        if (ns < s->len + 2)
            ns = s->len + 2;
        char *nb = static_cast<char *>(realloc(s->buf, ns));
        if (!nb)
            return false;
        memset(nb + s->len, 0, ns - s->len);
        s->buf = nb;
        s->size = ns;
    }
    s->buf[s->len++] = static_cast<char>(ch);
    return true;
}
static size_t buf_write(mox_sink_t *s, const char *b, size_t n)
{
    // Keeps the sums below from wrapping round for a huge n, which would pass the size test and
    // let memcpy overrun.
    if (n >= SIZE_MAX - s->len - 2)
        return 0;
    if (s->len + n + 1 >= s->size) {
        size_t ns = s->size ? 2 * s->size : 64;
        // Doubling may not be enough: 100 bytes into an empty buffer need 102, not the starting
        // 64.
        if (ns < s->len + n + 2)
            ns = s->len + n + 2;
        char *nb = static_cast<char *>(realloc(s->buf, ns));
        if (!nb) {
            // When the large block can't be had, the old buffer is still valid, so bytes go in
            // singly until buf_putc fails too; the result is the count stored.
            size_t i = 0;
            while (i < n && buf_putc(s, b[i]))
                ++i;
            return i;
        }
        memset(nb + s->len, 0, ns - s->len);
        s->buf = nb;
        s->size = ns;
    }
    memcpy(s->buf + s->len, b, n);
    s->len += n;
    return n;
}

// Fixed buffer
static bool fixed_putc(mox_sink_t *s, int ch)
{
    // A size of 4 holds three characters and the NUL; a size of 0 refuses everything.
    if (s->len + 1 >= s->size)
        return false;
    s->buf[s->len++] = static_cast<char>(ch);
    s->buf[s->len] = '\0';
    return true;
}

static int always_ready(mox_sink_t *) { return 1; }

extern "C" mox_sink_t *mox_sink_init(mox_sink_t *s, bool (*putc)(mox_sink_t *, int),
                                     int (*flush)(mox_sink_t *), int (*ready)(mox_sink_t *))
{
    if (!s)
        return nullptr;
    // Earlier contents are overwritten, not freed, so a growable sink in use must be released
    // before it is set up again.
    memset(s, 0, sizeof *s);
    s->putc = putc;
    s->flush = flush;
    s->ready = ready;
    // Zero would name a real descriptor, standard input.
    s->fd = -1;
    return s;
}

// The memory is uninitialised; callers must run an init function on it before anything reads a
// field.
static mox_sink_t *new_sink()
{
    auto *s = static_cast<mox_sink_t *>(malloc(sizeof(mox_sink_t)));
    return s;
}

extern "C" mox_sink_t *mox_sink_new_file(FILE *file)
{
    mox_sink_t *s = new_sink();
    if (!s)
        return nullptr;
    mox_sink_init(s, file_putc, file_flush, file_ready);
    s->write = file_write;
    s->file = file;
    s->allocated = 1;
    return s;
}

extern "C" mox_sink_t *mox_sink_new_socket(int fd, int flags)
{
    mox_sink_t *s = new_sink();
    if (!s)
        return nullptr;
    mox_sink_init(s, sock_putc, nullptr, sock_ready);
    s->write = sock_write;
    s->fd = fd;
    s->flags = flags;
    s->allocated = 1;
    return s;
}

// For a record the caller provides: allocated stays 0, so mox_sink_free releases the text but not
// the record.
extern "C" mox_sink_t *mox_sink_buffer_init(mox_sink_t *s)
{
    if (!mox_sink_init(s, buf_putc, nullptr, always_ready))
        return nullptr;
    s->write = buf_write;
    return s;
}

extern "C" mox_sink_t *mox_sink_new_buffer(void)
{
    mox_sink_t *s = new_sink();
    if (!s)
        return nullptr;
    mox_sink_buffer_init(s);
    s->allocated = 1;
    return s;
}

extern "C" mox_sink_t *mox_sink_new_fixed(char *buf, size_t size)
{
    mox_sink_t *s = new_sink();
    if (!s)
        return nullptr;
    mox_sink_init(s, fixed_putc, nullptr, always_ready);
    s->buf = buf;
    // A null buffer gets size 0, which makes fixed_putc refuse each character before touching buf.
    s->size = buf ? size : 0;
    s->allocated = 1;
    if (buf && size)
        buf[0] = '\0';
    return s;
}

extern "C" void mox_sink_fixed_reset(mox_sink_t *s)
{
    if (!s)
        return;
    s->len = 0;
    if (s->buf && s->size)
        s->buf[0] = '\0';
}

extern "C" void mox_sink_buffer_release(mox_sink_t *s)
{
    if (!s)
        return;
    free(s->buf);
    s->buf = nullptr;
    s->len = s->size = 0;
}

// The text stays the sink's own: a later write may move it and a release frees it. Use the length
// where the output may contain NUL bytes.
extern "C" void mox_sink_buffer_text(mox_sink_t *s, const char **text, size_t *len)
{
    const char *t = "";
    size_t n = 0;
    if (s && s->buf) {
        if (s->len < s->size)
            s->buf[s->len] = '\0';
        t = s->buf;
        n = s->len;
    }
    if (text)
        *text = t;
    if (len)
        *len = n;
}

extern "C" void mox_sink_free(mox_sink_t **sp)
{
    if (!sp || !*sp)
        return;
    mox_sink_t *s = *sp;
    // The putc pointer identifies a growable sink, the one kind whose buffer belongs to the
    // record.
    if (s->putc == buf_putc)
        mox_sink_buffer_release(s);
    if (s->allocated)
        free(s);
    *sp = nullptr;
}

extern "C" size_t mox_sink_write(mox_sink_t *s, const char *bytes, size_t n)
{
    if (!s) {
        printf("%s: writing to unopened sink\n", mox_codeid());
        return 0;
    }
    if (!bytes || n == 0)
        return 0;
    if (s->write)
        return s->write(s, bytes, n);
    // Sinks without a block writer, such as the fixed buffer, stop at the first refused byte: ten
    // bytes into an empty buffer of size 4 return 3.
    size_t i = 0;
    while (i < n && s->putc && s->putc(s, static_cast<unsigned char>(bytes[i])))
        ++i;
    return i;
}

extern "C" int mox_sink_flush(mox_sink_t *s)
{
    if (!s) {
        printf("%s: flushing unopened sink\n", mox_codeid());
        return 0;
    }
    return s->flush ? s->flush(s) : 1;
}

extern "C" int mox_sink_ready(mox_sink_t *s)
{
    if (!s) {
        printf("%s: testing unopened sink for readiness\n", mox_codeid());
        return 0;
    }
    return s->ready ? s->ready(s) : 1;
}

extern "C" int mox_sink_putc(mox_sink_t *s, int ch)
{
    if (!s || !s->putc)
        return 0;
    return s->putc(s, ch & 0xff) ? 1 : 0;
}

extern "C" int mox_sink_putwc(mox_sink_t *s, int wc)
{
    if (!s)
        return -9;
    char mb[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
    // The byte count depends on the current locale; a character it can't represent gives -1, which
    // is returned with nothing written.
    int n = wctomb(mb, static_cast<wchar_t>(wc));
    if (n > 16)
        return -22;
    if (n < 0)
        return n;
    return static_cast<int>(mox_sink_write(s, mb, static_cast<size_t>(n)));
}

extern "C" int mox_sink_vprintf(mox_sink_t *s, const char *format, va_list ap)
{
    // One byte more than the 4096 text bytes a long result keeps, for vsnprintf's NUL.
    char buf[4097];
    int n = vsnprintf(buf, sizeof buf, format, ap);
    if (n <= 0)
        return n;
    if (n < 4096)
        return static_cast<int>(mox_sink_write(s, buf, static_cast<size_t>(n)));
    // vsnprintf reports the full length even when it cuts the text: a 5000-character result writes
    // 4096 bytes and the four-byte marker, returning 4100. A sink that takes less than the 4096
    // gets no marker.
    size_t w = mox_sink_write(s, buf, 4096);
    if (w == 4096 || !s)
        w += mox_sink_write(s, "...\n", 4);
    return static_cast<int>(w);
}

extern "C" int mox_sink_printf(mox_sink_t *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = mox_sink_vprintf(s, format, ap);
    va_end(ap);
    return n;
}

extern "C" int mox_eprintf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(stderr, format, ap);
    va_end(ap);
    return n;
}

// stream.cpp - the `stream` value joining a source and a sink over a file, a socket or a
// string; opening files on a path list; the socket helpers behind io.connect and
// io.listen; io.filetostring. Failures print their message and give no stream.
#include "mox/mox_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mox;

namespace {

// Each constructor below passes one of these to new_stream, so the type pointer in a record tells
// what it was made from. They share one id, one printer and one free function with
// mox_type_stream.
mox_type_t type_stream_file, type_stream_socket, type_stream_text, type_stream_string, type_stream_fixed;

// The constructors hand out &st->hdr, and this cast goes back from it, so hdr has to stay at the
// very start of mox_stream_t.
mox_stream_t *as_stream(mox_value_t *v) { return reinterpret_cast<mox_stream_t *>(v); }

// Prints by source alone: a stream that only has a sink, one that was closed and one whose source
// was taken all show as $stream.EOF. The 16 is the exact length of the literal, which is written
// without its terminator.
int print_stream(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    if (!mox_is_type(v, &mox_type_stream))
        return static_cast<int>(mox_sink_write(s, "$stream.NOSTREAM", 16));
    mox_stream_t *st = as_stream(v);
    if (!st->source)
        return mox_sink_printf(s, "$stream.EOF");
    return mox_sink_printf(s, "$stream.'%s'", mox_source_name(st->source));
}

// Lets go of the sink in one of three ways: through the stream's own sink_free if it has one,
// through mox_sink_free otherwise, or, for a sink not owned, by only forgetting the pointer.
// Clearing both fields makes a second call do nothing.
void release_sink(mox_stream_t *st)
{
    if (st->sink && st->sink_owned) {
        if (st->sink_free)
            st->sink_free(&st->sink);
        else
            mox_sink_free(&st->sink);
    }
    st->sink = nullptr;
    st->sink_owned = 0;
}

// The collector frees the records; a file or socket left open stays open.
void free_stream(mox_value_t *v)
{
    // The source and the sink go before release_value, since they are reached through the record
    // itself. close_op is not run here, so only mox_stream_close closes the handle.
    mox_stream_t *st = as_stream(v);
    mox_source_free(&st->source);
    release_sink(st);
    release_value(v);
}

// A close_op for mox_stream_close. Gives fclose's result, so an error met while writing out the
// last buffered bytes reaches the caller. Clearing the field makes mox_stream_handle answer -1
// afterwards.
int close_file(mox_stream_t *st)
{
    int r = st->file ? fclose(st->file) : 0;
    st->file = nullptr;
    return r;
}

// The socket counterpart of close_file; fd goes back to -1, the mark for no descriptor, so the
// number is not closed again after the system has given it to another file.
int close_socket(mox_stream_t *st)
{
    int r = st->fd >= 0 ? close(st->fd) : 0;
    st->fd = -1;
    return r;
}

// Makes a record of the given kind, or gives null when the allocation fails. The constructors then
// fill in only the parts they use.
mox_stream_t *new_stream(mox_type_t *kind)
{
    auto *st = alloc<mox_stream_t>(kind);
    // Zero is a valid descriptor, so a stream without a socket has to carry -1 for close_socket
    // and mox_stream_handle to tell the difference.
    if (st)
        st->fd = -1;
    return st;
}

// The guard in front of as_stream in the exported functions that take a value: without it the cast
// would read another type's record as a stream.
bool type_ok(mox_value_t *v) { return mox_type_check(v, &mox_type_stream); }

// Sets up the six types once; later calls return at the flag, so it may be called from more than
// one place.
void init_stream_types()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (mox_type_t *t : {&mox_type_stream, &type_stream_file, &type_stream_socket, &type_stream_text,
                          &type_stream_string, &type_stream_fixed})
        mox_type_init(t, 0, MOX_ID_STREAM, "stream", print_stream, nullptr, nullptr, free_stream, nullptr);
}

}  // namespace

void mox::init_stream_records() { init_stream_types(); }

// Wraps an open FILE as a stream, with a source, a sink or both over the same handle. When it
// gives null the file has not been closed, whatever own says, and still belongs to the caller;
// mox_stream_open relies on this to close it exactly once.
extern "C" mox_value_t *mox_stream_new_file(FILE *file, uint8_t own, const char *name, uint8_t read, uint8_t write)
{
    if (!file || (!read && !write))
        return nullptr;
    mox_stream_t *st = new_stream(&type_stream_file);
    if (!st)
        return nullptr;
    st->file = file;
    if (read && !(st->source = mox_source_from_file(file, 0, name)))
        return nullptr;
    if (write) {
        st->sink = mox_sink_new_file(file);
        st->sink_owned = 1;
    }
    // Ownership is only recorded here, after the steps that can fail. Without own, closing the
    // stream leaves the FILE open for its real owner.
    if (own)
        st->close_op = close_file;
    return &st->hdr;
}

// fopen with mode "r" succeeds on a directory on Linux and only the reads fail, so a directory is
// turned into an open failure here. mox_path_fopen then moves on to the next folder.
FILE *mox::open_regular(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    struct stat sb;
    if (f && fstat(fileno(f), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        fclose(f);
        // Set after fclose, which may itself change errno; callers report this value.
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

// Reads a quoted name, or else a bare item, into buf. With none the cursor stays where it was;
// with nul_byte or too_long it has already moved past the name and buf is untouched, so the caller
// can only refuse the name, not read it again.
mox::FileName mox::scan_file_name(const char **cursor, char *buf, size_t size)
{
    if (!cursor || !*cursor || !buf || size == 0)
        return FileName::none;
    // Room for the longest name that fits and one more character, or one more escape of
    // up to MB_LEN_MAX bytes: whatever does not fit is then seen, never dropped unseen.
    std::string wide(size + MB_LEN_MAX + 1, '\0');
    const char *p = *cursor;
    size_t n = 0;
    if (!mox_scan_quoted(&p, wide.data(), wide.size(), &n)) {
        if (!mox_scan_item(&p, nullptr, 0, wide.data(), wide.size()))
            return FileName::none;
        n = strlen(wide.data());
    }
    *cursor = p;
    // A quoted name comes with a length and may hold a zero byte, at which the C file calls would
    // stop and open a different, shorter name.
    if (memchr(wide.data(), '\0', n))
        return FileName::nul_byte;
    // The terminator needs one place: with a buffer of 128, a name of 127 characters is taken and
    // one of 128 is refused.
    if (n >= size)
        return FileName::too_long;
    memcpy(buf, wide.data(), n + 1);
    return FileName::taken;
}

// Opens one path with no search. Writing alone uses "w", which creates the file or empties an
// existing one. The stream owns the FILE and is named after the path.
extern "C" mox_value_t *mox_stream_open(const char *path, uint8_t binary, uint8_t read, uint8_t write)
{
    if (!path || (!read && !write))
        return nullptr;
    // Both directions: "r+" (an existing file, not truncated); "rw" would open read-only.
    const char *mode = read && write ? (binary ? "r+b" : "r+") : read ? (binary ? "rb" : "r") : (binary ? "wb" : "w");
    FILE *f = open_regular(path, mode);
    if (!f)
        return nullptr;
    mox_value_t *v = mox_stream_new_file(f, 1, path, read, write);
    if (!v)
        fclose(f);
    return v;
}

// Like mox_stream_open, but the file is looked for with mox_path_open. The stream is named after
// found, the path that really opened, so printing it shows which folder the file came from.
extern "C" mox_value_t *mox_stream_open_on_path(const char *path_list, const char *name, size_t len,
                                                uint8_t binary, uint8_t read, uint8_t write, char *found,
                                                size_t found_size)
{
    if (!name || (!read && !write))
        return nullptr;
    const char *mode = read && write ? (binary ? "r+b" : "r+") : read ? (binary ? "rb" : "r") : (binary ? "wb" : "w");
    FILE *f = mox_path_open(path_list, name, len, mode, found, found_size);
    if (!f)
        return nullptr;
    mox_value_t *v = mox_stream_new_file(f, 1, found, read, write);
    if (!v)
        fclose(f);
    return v;
}

// Wraps a socket descriptor; source and sink use the same fd. A null result leaves fd open and
// with the caller, as mox_socket_connect and mox_socket_listen expect when they close it
// themselves.
extern "C" mox_value_t *mox_stream_new_socket(int fd, uint8_t own, const char *name, uint8_t read, uint8_t write)
{
    if (fd < 0 || (!read && !write))
        return nullptr;
    mox_stream_t *st = new_stream(&type_stream_socket);
    if (!st)
        return nullptr;
    st->fd = fd;
    if (read)
        st->source = mox_source_socket(fd, 0, 0, name);
    if (write) {
        st->sink = mox_sink_new_socket(fd, 0);
        st->sink_owned = 1;
    }
    if (own)
        st->close_op = close_socket;
    return &st->hdr;
}

// A read-only stream over text in memory. A null text counts as empty and its len is ignored.
// There is no handle behind it, so closing it has nothing to close and returns 0.
extern "C" mox_value_t *mox_stream_new_text(const char *name, const char *text, size_t len)
{
    mox_stream_t *st = new_stream(&type_stream_text);
    if (!st)
        return nullptr;
    st->source = mox_source_text_copy(name, text ? text : "", text ? len : 0);
    return st->source ? &st->hdr : nullptr;
}

// A write-only stream that gathers its output in a buffer; mox_stream_string reads back what has
// been written so far.
extern "C" mox_value_t *mox_stream_new_string(void)
{
    mox_stream_t *st = new_stream(&type_stream_string);
    if (!st)
        return nullptr;
    st->sink = mox_sink_new_buffer();
    st->sink_owned = 1;
    return st->sink ? &st->hdr : nullptr;
}

// Makes a new string value from the text and length the buffer reports. It leaves the sink in
// place, so it can be called between writes. Meant for streams from mox_stream_new_string.
extern "C" mox_value_t *mox_stream_string(mox_value_t *v)
{
    if (!type_ok(v))
        return nullptr;
    const char *t;
    size_t n;
    mox_sink_buffer_text(as_stream(v)->sink, &t, &n);
    return mox_string_new(t, n);
}

// A write-only stream over storage the caller supplies, size bytes long; buf has to outlive the
// stream's use of it.
extern "C" mox_value_t *mox_stream_new_fixed(char *buf, size_t size)
{
    mox_stream_t *st = new_stream(&type_stream_fixed);
    if (!st)
        return nullptr;
    st->sink = mox_sink_new_fixed(buf, size);
    st->sink_owned = 1;
    return st->sink ? &st->hdr : nullptr;
}

// The result tells whether v is a stream, not whether it can be read: a write-only or closed
// stream gives true with a null source. mox_stream_sink works the same way.
extern "C" bool mox_stream_source(mox_value_t *v, mox_source_t **out)
{
    if (!type_ok(v))
        return false;
    if (out)
        *out = as_stream(v)->source;
    return true;
}

// Moves the source out: the caller gets the pointer and has to free it, since neither
// mox_stream_close nor free_stream can reach it any more. The handle stays with the stream, so
// closing the stream still closes the file under the taken source.
extern "C" bool mox_stream_take_source(mox_value_t *v, mox_source_t **out)
{
    if (!type_ok(v))
        return false;
    if (out)
        *out = as_stream(v)->source;
    as_stream(v)->source = nullptr;
    return true;
}

extern "C" bool mox_stream_sink(mox_value_t *v, mox_sink_t **out)
{
    if (!type_ok(v))
        return false;
    if (out)
        *out = as_stream(v)->sink;
    return true;
}

// Gives the descriptor number of a file or socket stream, and -1 for streams over memory or after
// an owned handle has been closed. A handle the stream does not own keeps its number even after
// mox_stream_close.
extern "C" bool mox_stream_handle(mox_value_t *v, int64_t *out)
{
    if (!type_ok(v))
        return false;
    mox_stream_t *st = as_stream(v);
    if (out)
        *out = st->file ? static_cast<int64_t>(fileno(st->file)) : st->fd;
    return true;
}

// Ends the stream but not the record, which is still a valid value and prints as $stream.EOF.
// Returns what fclose or close gave, or 0 if there was nothing to close, v is no stream or it was
// closed before.
extern "C" int mox_stream_close(mox_value_t *v)
{
    if (!type_ok(v))
        return 0;
    mox_stream_t *st = as_stream(v);
    // The order matters: pending output is flushed while the handle is open, then the source and
    // sink that use the handle go, and the handle itself is closed last.
    if (st->sink)
        mox_sink_flush(st->sink);
    mox_source_free(&st->source);
    release_sink(st);
    int (*op)(mox_stream_t *) = st->close_op;
    st->close_op = nullptr;  // closed once, whatever shares the handle
    return op ? op(st) : 0;
}

// Tries name in each folder of a colon-separated list and returns the first file that opens, with
// its path in found. A null or empty list means the current folder. On failure errno holds the
// first error other than ENOENT: if one folder gives EACCES and the next lacks the file, EACCES is
// reported.
extern "C" FILE *mox_path_fopen(const char *path_list, const char *name, size_t len, const char *mode,
                                char *found, size_t found_size)
{
    if (!name || !mode)
        return nullptr;
    // len is an upper limit; a terminator met earlier ends the name.
    std::string nm(name, strnlen(name, len));
    const char *list = path_list && *path_list ? path_list : ".";
    std::string elem;
    // A file that is there but cannot be opened (no permission, a path part that is not a
    // folder) is the reason given, not that nothing was found.
    int why = ENOENT;
    // The loop runs on to the terminator as well, because the last folder ends there and not at a
    // colon. For "a:b" and name "f" the candidates are "a/f" and "b/f".
    for (const char *p = list;; ++p) {
        if (*p && *p != ':') {
            elem += *p;
            continue;
        }
        // An empty element stands for the current folder, so "a::b" tries "a/f", "./f" and "b/f".
        std::string cand = (elem.empty() ? std::string(".") : elem) + "/" + nm;
        elem.clear();
        // Checked before opening: a mode such as "w" would otherwise create or empty a file whose
        // path could not be handed back. The strict comparison leaves room for the terminator.
        if (!found || cand.size() < found_size) {
            if (FILE *f = open_regular(cand.c_str(), mode)) {
                if (found)
                    memcpy(found, cand.c_str(), cand.size() + 1);
                return f;
            }
            if (why == ENOENT)
                why = errno;
        } else if (why == ENOENT) {
            why = ENAMETOOLONG;
        }
        if (!*p)
            break;
    }
    errno = why;
    return nullptr;
}

// A name that starts with a slash is opened as it stands and the list is not used; other names,
// including ones with a slash further in, are joined to each folder by mox_path_fopen.
extern "C" FILE *mox_path_open(const char *path_list, const char *name, size_t len, const char *mode,
                               char *found, size_t found_size)
{
    if (!name || !mode)
        return nullptr;
    std::string nm(name, strnlen(name, len));
    if (!nm.empty() && nm[0] == '/') {
        // As in the search, a path that does not fit found is refused before the file is touched.
        if (found && nm.size() >= found_size)
            return nullptr;
        FILE *f = open_regular(nm.c_str(), mode);
        if (f && found)
            memcpy(found, nm.c_str(), nm.size() + 1);
        return f;
    }
    return mox_path_fopen(path_list, nm.c_str(), nm.size(), mode, found, found_size);
}

// Reads access letters up to the end of the text, in either order and with repeats allowed. "rw"
// gives 1 and 1; empty text succeeds with 0 and 0, which the stream constructors then refuse. With
// another letter, as in "rx", neither the cursor nor the results change.
extern "C" bool mox_parse_access(const char **text, uint8_t *read, uint8_t *write)
{
    if (!text || !*text)
        return false;
    uint8_t r = 0, w = 0;
    const char *p = *text;
    for (; *p; ++p) {
        if (*p == 'r')
            r = 1;
        else if (*p == 'w')
            w = 1;
        else
            return false;
    }
    *text = p;
    if (read)
        *read = r;
    if (write)
        *write = w;
    return true;
}

// ---------------------------------------------------------------------------------------
// Sockets

extern "C" bool mox_socket_protocol(const char **cursor, int *family, int *type, int *protocol)
{
    // Matching is by prefix, so the longer names have to come first: if "tcp" stood before "tcp6",
    // the text "tcp6" would match it as IPv4 and leave "6" unread. Plain "tcp" and "udp" mean
    // IPv4.
    static const struct {
        const char *name;
        int family, type;
        const char *db;
    } names[] = {{"tcp4", AF_INET, SOCK_STREAM, "tcp"},  {"tcp6", AF_INET6, SOCK_STREAM, "tcp"},
                 {"tcp", AF_INET, SOCK_STREAM, "tcp"},   {"udp4", AF_INET, SOCK_DGRAM, "udp"},
                 {"udp6", AF_INET6, SOCK_DGRAM, "udp"},  {"udp", AF_INET, SOCK_DGRAM, "udp"}};
    if (!cursor || !*cursor)
        return false;
    for (auto &n : names) {
        size_t len = strlen(n.name);
        if (strncmp(*cursor, n.name, len) != 0)
            continue;
        protoent pe, *res = nullptr;
        char buf[1024];
        // The standard number serves as the fallback, so a system without a protocols database can
        // still open sockets.
        int num = n.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        if (getprotobyname_r(n.db, &pe, buf, sizeof buf, &res) == 0 && res)
            num = res->p_proto;
        *cursor += len;
        if (family)
            *family = n.family;
        if (type)
            *type = n.type;
        if (protocol)
            *protocol = num;
        return true;
    }
    return false;
}

// Splits a destination into address and port. IPv4 takes "host:port", ":port" or a bare port; IPv6
// takes its address in brackets, as in "[::1]:80". Without a host the address stays all zeros. The
// results are written only once the whole text has been accepted.
extern "C" bool mox_socket_destination(const char *address, int family, uint32_t *addr4, uint8_t addr6[16],
                                       int64_t *port)
{
    if (!address)
        return false;
    const char *p = address;
    uint32_t a4 = 0;
    uint8_t a6[16] = {};
    bool have_host = false;
    if (family == AF_INET6 && *p == '[') {
        const char *close = strchr(p, ']');
        // Without the closing bracket there is no end to the host; the limit allows at most 63
        // characters between the brackets.
        if (!close || close - p - 1 >= 64)
            return false;
        std::string host(p + 1, static_cast<size_t>(close - p - 1));
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET6;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return false;
        // Only the first address found is used. The cast holds because the hints asked for
        // AF_INET6 alone.
        memcpy(a6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
        freeaddrinfo(res);
        have_host = true;
        p = close + 1;
    } else if (*p && *p != ':') {
        // A host: an address or a name; a bare number is a port.
        const char *q = p;
        int64_t num;
        const char *r = p;
        bool only_port = mox_scan_int(&r, &num) && *r == '\0';
        if (!only_port) {
            if (!mox_scan_ip(&q, &a4))
                return false;
            have_host = true;
            p = q;
        }
    }
    int64_t pt = 0;
    if (*p == ':')
        ++p;
    else if (have_host && *p == '\0')
        return false;  // a host needs its port
    // The port has to be the last thing in the text and fit 16 bits, since the callers narrow it
    // to uint16_t: 65535 passes, 65536 does not.
    if (!mox_scan_int(&p, &pt) || *p != '\0' || pt < 0 || pt > 65535)
        return false;
    if (addr4)
        *addr4 = a4;
    if (addr6)
        memcpy(addr6, a6, 16);
    if (port)
        *port = pt;
    return true;
}

// Opens a connected socket and wraps it in a stream that owns it, named after the address as
// given. Each failure prints one line, closes what was opened and gives null.
extern "C" mox_value_t *mox_socket_connect(const char *protocol, const char *address, uint8_t read, uint8_t write)
{
    int family, type, proto;
    const char *c = protocol ? protocol : "";
    // The protocol has to be the whole text: "tcp4x" matches "tcp4" but leaves "x" and is refused.
    if (!mox_socket_protocol(&c, &family, &type, &proto) || *c) {
        fprintf(stderr, "%s: socket connect - bad protocol - '%s'\n", mox_codeid(), protocol ? protocol : "");
        return nullptr;
    }
    uint32_t a4;
    uint8_t a6[16];
    int64_t port;
    if (!mox_socket_destination(address, family, &a4, a6, &port)) {
        fprintf(stderr, "%s: socket connect - bad destination - '%s'\n", mox_codeid(), address ? address : "");
        return nullptr;
    }
    int fd = socket(family, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        // Kept at once, because the calls made for the message may change errno.
        int e = errno;
        fprintf(stderr, "%s: socket connect - couldn't create outgoing socket - %s (rc %d)\n", mox_codeid(),
                strerror(e), e);
        return nullptr;
    }
    sockaddr_storage ss{};
    socklen_t sl;
    if (family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        memcpy(&s6->sin6_addr, a6, 16);
        sl = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        // Copied without htonl, unlike the port, so mox_scan_ip has to deliver the address already
        // in network byte order.
        memcpy(&s4->sin_addr, &a4, 4);
        sl = sizeof *s4;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0) {
        int e = errno;
        fprintf(stderr, "%s: socket connect - failed - %s (rc %d)\n", mox_codeid(), strerror(e), e);
        close(fd);
        return nullptr;
    }
    mox_value_t *v = mox_stream_new_socket(fd, 1, address, read, write);
    if (!v)
        close(fd);
    return v;
}

// Binds the service and, for TCP, waits for a single connection and returns a stream on it, so the
// call blocks until a peer arrives. For UDP it returns at once with the bound socket.
extern "C" mox_value_t *mox_socket_listen(const char *protocol, const char *service, uint8_t read, uint8_t write)
{
    int family, type, proto;
    const char *c = protocol ? protocol : "";
    if (!mox_socket_protocol(&c, &family, &type, &proto) || *c) {
        fprintf(stderr, "%s: socket listen - bad protocol - '%s'\n", mox_codeid(), protocol ? protocol : "");
        return nullptr;
    }
    // "port", "address:port" or "[address]:port"; no address binds the loopback address.
    std::string svc = service ? service : "";
    std::string host = family == AF_INET6 ? "::1" : "127.0.0.1", port = svc;
    if (!svc.empty() && svc[0] == '[') {
        // For "[::1]:5000" the bracket is at 4 and a colon has to follow at 5; the host is then
        // the 3 characters from 1, "::1", and the port starts at 6.
        size_t close_br = svc.find(']');
        if (close_br == std::string::npos || close_br + 1 >= svc.size() || svc[close_br + 1] != ':') {
            fprintf(stderr, "%s: socket listen - getaddrinfo \"%s\" failed - %s\n", mox_codeid(), svc.c_str(),
                    "bad service");
            return nullptr;
        }
        host = svc.substr(1, close_br - 1);
        port = svc.substr(close_br + 2);
    } else if (size_t colon = svc.rfind(':'); colon != std::string::npos) {
        // With ":5000" the colon is at 0, so the loopback default stays as host and only the port
        // is taken.
        if (colon > 0)
            host = svc.substr(0, colon);
        port = svc.substr(colon + 1);
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = family;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "%s: socket listen - getaddrinfo \"%s\" failed - %s\n", mox_codeid(), svc.c_str(),
                gai_strerror(rc));
        return nullptr;
    }
    int lfd = -1;
    // Only a failed socket() moves on to the next address, as when the system lacks that family. A
    // failure to set the option or to bind ends the call, and the first socket that binds is used.
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            int e = errno;
            fprintf(stderr, "%s: failed to create a socket - %s (rc %d)\n", mox_codeid(), strerror(e), e);
            continue;
        }
        int one = 1;
        // Lets the port be bound again while connections from an earlier run are still in
        // TIME_WAIT; it has to be set before bind to count.
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            int e = errno;
            fprintf(stderr, "%s: socket listen - failed to make socket %d reusable - %s (rc %d)\n", mox_codeid(), fd,
                    strerror(e), e);
            close(fd);
            freeaddrinfo(res);
            return nullptr;
        }
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            int e = errno;
            fprintf(stderr, "%s: socket listen - failed to bind to port '%s' - %s (rc %d)\n", mox_codeid(),
                    port.c_str(), strerror(e), e);
            close(fd);
            freeaddrinfo(res);
            return nullptr;
        }
        lfd = fd;
        break;
    }
    freeaddrinfo(res);
    if (lfd < 0) {
        fprintf(stderr, "%s: socket listen - failed to find my own address to bind\n", mox_codeid());
        return nullptr;
    }
    if (type == SOCK_DGRAM) {
        // Datagrams have no connection to accept: the bound socket is the stream.
        mox_value_t *v = mox_stream_new_socket(lfd, 1, svc.c_str(), read, write);
        if (!v)
            close(lfd);
        return v;
    }
    if (listen(lfd, 1) != 0) {
        int e = errno;
        fprintf(stderr, "%s: socket listen - failed - %s (rc %d)\n", mox_codeid(), strerror(e), e);
        close(lfd);
        return nullptr;
    }
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &pl, SOCK_CLOEXEC);
    // Saved before close(lfd), which could replace the error accept4 left. The listening socket is
    // not needed after the one connection, whether or not accept worked.
    int e = errno;
    close(lfd);
    if (fd < 0) {
        fprintf(stderr, "%s: socket accept - failed - %s (rc %d)\n", mox_codeid(), strerror(e), e);
        return nullptr;
    }
    char name[NI_MAXHOST] = "";
    // The peer's numeric address becomes the stream's name; NI_NUMERICHOST avoids a wait for a
    // name lookup.
    getnameinfo(reinterpret_cast<sockaddr *>(&peer), pl, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
    mox_value_t *v = mox_stream_new_socket(fd, 1, name, read, write);
    if (!v)
        close(fd);
    return v;
}

// ---------------------------------------------------------------------------------------

extern "C" mox_value_t *mox_file_to_string(const char **cursor, mox_state_t *state)
{
    // Messages go through the evaluator when there is a state and to stderr otherwise. The format
    // has to take two strings and an int, in that order.
    auto say = [&](const char *fmt, const char *a, const char *b, int c) {
        if (state)
            mox_report_count(state, fmt, a, b, c);
        else
            fprintf(stderr, fmt, a, b, c);
    };
    // The names are read whole before anything is opened: a name too long for its buffer
    // is refused, never cut to the name of another file that would then be read or written.
    char in_name[128], out_name[128];
    if (!cursor || !*cursor)
        return &mox_null;
    auto refuse_name = [&](FileName why) {
        const bool too_long = why == FileName::too_long;
        const char *text = too_long ? "file name longer than 127 characters - nothing opened\n"
                                    : "file name holds a NUL byte - nothing opened\n";
        if (state)
            mox_report_count(state, "%s", text);
        else
            fputs(text, stderr);
        return mox_or_null(mox_int_new(too_long ? ENAMETOOLONG : EINVAL));
    };
    mox_scan_white(cursor);
    FileName in_scan = scan_file_name(cursor, in_name, sizeof in_name);
    if (in_scan == FileName::none) {
        if (state)
            mox_report_count(state, "file name expected\n");
        else
            fprintf(stderr, "file name expected\n");
        return &mox_null;
    }
    if (in_scan != FileName::taken)
        return refuse_name(in_scan);
    mox_scan_white(cursor);
    FileName out_scan = scan_file_name(cursor, out_name, sizeof out_name);
    if (out_scan != FileName::none && out_scan != FileName::taken)
        return refuse_name(out_scan);
    // No second name is not an error: the copy then goes to standard output.
    const bool has_out = out_scan == FileName::taken;
    // The output must not be the input file, under its own name, a link's or as standard
    // output: opening it would empty the input, and writing into a FIFO or a pipe that is
    // also the input would copy it into itself for ever. Any kind of file is compared but a
    // character device, whose reads never give back what was written to it (a terminal as
    // both, /dev/null): `io.filetostring /dev/stdin` at a terminal copies what is typed.
    struct stat in_sb, out_sb;
    auto same_file = [](const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !S_ISCHR(a.st_mode);
    };
    // Takes the input FILE if it is already open, so that it is closed on this path too, or null
    // when the check came before opening.
    auto refuse_same = [&](FILE *opened) {
        const char *shown = has_out ? out_name : "<stdout>";
        if (state)
            mox_report_count(state, "output \"%s\" is the input file \"%s\" - not copied\n", shown, in_name);
        else
            fprintf(stderr, "output \"%s\" is the input file \"%s\" - not copied\n", shown, in_name);
        if (opened)
            fclose(opened);
        return mox_or_null(mox_int_new(EINVAL));
    };
    // Compared before the input is opened as well: opening a FIFO to read waits for a writer.
    if (stat(in_name, &in_sb) == 0 &&
        (has_out ? stat(out_name, &out_sb) == 0 : fstat(STDOUT_FILENO, &out_sb) == 0) && same_file(in_sb, out_sb))
        return refuse_same(nullptr);
    FILE *in = open_regular(in_name, "r");
    if (!in) {
        int e = errno;
        say("couldn't open file \"%s\" to read - %s (rc %d)\n", in_name, strerror(e), e);
        // Failures of the files come back as an integer holding the errno value, while a finished
        // copy gives the null value.
        return e ? mox_or_null(mox_int_new(e)) : &mox_null;
    }
    // The line must end before the output is opened: a refused line empties no file.
    mox_scan_white(cursor);
    if (!mox_scan_end(cursor)) {
        fclose(in);
        return &mox_null;
    }
    // Taken again from the open file, since the name may by now lead to a different file than the
    // one first compared.
    const bool in_known = fstat(fileno(in), &in_sb) == 0;
    auto is_input = [&](const struct stat &sb) { return in_known && same_file(in_sb, sb); };
    if (has_out ? stat(out_name, &out_sb) == 0 && is_input(out_sb) : fstat(STDOUT_FILENO, &out_sb) == 0 && is_input(out_sb))
        return refuse_same(in);
    FILE *out = stdout;
    if (has_out) {
        // Opened without emptying and without waiting (a FIFO nobody reads is refused at
        // once); the file opened is checked against the input once more before it is emptied.
        int fd = open(out_name, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
        int e = errno;
        if (fd >= 0) {
            const bool known = fstat(fd, &out_sb) == 0;
            if (known && is_input(out_sb)) {
                close(fd);
                return refuse_same(in);
            }
            // O_NONBLOCK was wanted only for the open. It is cleared so that writes to a slow pipe
            // wait instead of failing with EAGAIN. Only a regular file is emptied, as ftruncate
            // fails on a FIFO or a device.
            int flags = fcntl(fd, F_GETFL);
            FILE *f = nullptr;
            if (!known || (S_ISREG(out_sb.st_mode) && ftruncate(fd, 0) != 0) || flags < 0 ||
                fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, "w"))) {
                e = errno;
                close(fd);
                // Marks the failure for the test below, which reports it together with a failed
                // open; e already holds the reason.
                fd = -1;
            }
            out = f;
        }
        if (fd < 0) {
            say("couldn't open file \"%s\" to write - %s (rc %d)\n", out_name, strerror(e), e);
            fclose(in);
            return e ? mox_or_null(mox_int_new(e)) : &mox_null;
        }
    }
    mox_sink_t *sink = mox_sink_new_file(out);
    char piece[127];
    // Cleared so that an error left by an earlier call is not taken for the cause of a failed
    // read; if it is still 0, EIO is reported.
    errno = 0;
    // An endless input (a device, a pipe that never closes) copies until a signal stops it;
    // the evaluator then handles the signal as for any other command.
    while (!mox_signal_pending()) {
        size_t n = 0;
        int ch = 0;
        // A piece ends after a newline or at 127 bytes, whichever comes first. A line of 200
        // characters and its newline makes two quoted strings, of 127 and 74 bytes. A last line
        // without a newline is still written.
        while (n < sizeof piece && (ch = fgetc(in)) != EOF) {
            piece[n++] = static_cast<char>(ch);
            if (ch == '\n')
                break;
        }
        if (n == 0)
            break;
        mox_sink_write(sink, "    \"", 5);
        mox_write_quoted(sink, piece, n);
        mox_sink_write(sink, "\"\n", 2);
        // Stops at the first failed write, such as on a full disk, instead of reading the rest of
        // the input for nothing.
        if (ferror(out))
            break;
    }
    // Goes before the FILE is closed, because the sink writes through it.
    mox_sink_free(&sink);
    // Every byte must reach the file: a failed read, write, flush or close is the failure.
    int read_err = ferror(in) ? (errno ? errno : EIO) : 0;
    fclose(in);
    int write_err = ferror(out) ? (errno ? errno : EIO) : 0;
    errno = 0;
    // Buffered bytes may fail only now, at the flush or at the close. The first write error found
    // is kept, and standard output is flushed but stays open for the rest of the program.
    if (fflush(out) != 0 && !write_err)
        write_err = errno ? errno : EIO;
    if (out != stdout && fclose(out) != 0 && !write_err)
        write_err = errno ? errno : EIO;
    // Comes after both files are closed, so nothing stays open if the poll throws, and ahead of
    // the error reports, so an interrupted copy ends as a signal.
    if (state && mox_signal_pending()) {
        mox_signal_poll(state); // thrown here, inside the line that copies
        return &mox_null;
    }
    // A read error is reported ahead of a write error, and only one of them is returned.
    if (read_err) {
        say("couldn't read file \"%s\" - %s (rc %d)\n", in_name, strerror(read_err), read_err);
        return mox_or_null(mox_int_new(read_err));
    }
    if (write_err) {
        say("couldn't write file \"%s\" - %s (rc %d)\n", has_out ? out_name : "<stdout>", strerror(write_err),
            write_err);
        return mox_or_null(mox_int_new(write_err));
    }
    return &mox_null;
}

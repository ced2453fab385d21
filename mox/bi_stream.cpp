// bi_stream.cpp - the stream commands of the `io` directory (opening files, strings and
// listening sockets, reading, writing, testing and closing streams) and the root command
// `sourcetext`, which feeds a string to the command reader. Sizes from scripts are checked
// before any buffer is made; single bytes come from a table, not the heap.
#include "mox/bi_bodies.h"
#include "mox/bi_common.h"

#include <cstring>
#include <memory>
#include <string>

using namespace mox;
using namespace mox::bi;

namespace {

constexpr int64_t kMaxRead = int64_t{256} << 20;  // the largest buffer `io.read` makes

// The access argument: letters r and w only. Another letter is reported (not counted).
bool access_arg(mox_state_t *st, mox_value_t *v, uint8_t *r, uint8_t *w)
{
    const char *t;
    size_t n;
    if (!str_arg(v, &t, &n))
        return false;
    // The copy supplies the terminating NUL the parser needs. Comparing strlen with n then catches
    // a NUL inside the argument: "r", NUL, "x" has n = 3 but strlen 1, and is reported like a
    // wrong letter.
    std::string s(t, n);
    const char *c = s.c_str();
    if (strlen(c) != n || !mox_parse_access(&c, r, w)) {
        mox_report(st, "stream access string must contain 'r' and 'w' only\n");
        return false;
    }
    return true;
}

// The text of a string argument that names a file, a path list or an address: a string
// holding a NUL byte is refused (a wrong argument), since the system would take the name
// only up to that byte and open another file.
bool cstr_arg(mox_value_t *v, std::string *out)
{
    const char *t;
    size_t n;
    // An empty string passes, as memchr finds nothing in zero bytes. *out is left alone when the
    // argument is refused.
    if (!str_arg(v, &t, &n) || memchr(t, '\0', n))
        return false;
    out->assign(t, n);
    return true;
}

// Arguments of the wrong kind go to syntax, while a string with wrong access letters gives null,
// because access_arg has already reported it. Testing is_str first keeps the two apart; the path
// and socket commands do the same.
mox_value_t *open_common(mox_value_t *self, mox_state_t *st, bool binary)
{
    std::string name;
    mox_value_t *acc = mox_arg(st, 2);
    if (!cstr_arg(mox_arg(st, 1), &name) || !is_str(acc))
        return syntax(st, self);
    uint8_t r = 0, w = 0;
    if (!access_arg(st, acc, &r, &w))
        return &mox_null;
    return mox_or_null(mox_stream_open(name.c_str(), binary, r, w));
}

mox_value_t *io_file(mox_value_t *self, mox_state_t *st) { return open_common(self, st, false); }
mox_value_t *io_binfile(mox_value_t *self, mox_state_t *st) { return open_common(self, st, true); }

mox_value_t *path_common(mox_value_t *self, mox_state_t *st, bool binary)
{
    mox_value_t *path = mox_arg(st, 1), *acc = mox_arg(st, 3);
    std::string name, list;
    // Only the path list may be null; the file name must always be a string without NUL bytes.
    if ((!is_nul(path) && !cstr_arg(path, &list)) || !cstr_arg(mox_arg(st, 2), &name) || !is_str(acc))
        return syntax(st, self);
    uint8_t r = 0, w = 0;
    if (!access_arg(st, acc, &r, &w))
        return &mox_null;
    // With no path list there is no search, and the name is opened just as open_common would open
    // it.
    if (is_nul(path))
        return mox_or_null(mox_stream_open(name.c_str(), binary, r, w));
    // Scratch space for the search call, whose content is not looked at afterwards.
    char found[4096];
    return mox_or_null(mox_stream_open_on_path(list.c_str(), name.c_str(), name.size(), binary, r, w, found,
                                               sizeof found));
}

mox_value_t *io_pathfile(mox_value_t *self, mox_state_t *st) { return path_common(self, st, false); }
mox_value_t *io_pathbinfile(mox_value_t *self, mox_state_t *st) { return path_common(self, st, true); }

mox_value_t *io_instring(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *v = mox_arg(st, 1), *acc = mox_arg(st, 2);
    const char *t;
    size_t n;
    // Code values and strings keep their text differently, so the type decides which getter fills
    // t and n. It also picks the stream's name below.
    bool code = mox_is_type(v, &mox_type_code);
    if (!(code ? mox_code_text(v, &t, &n) : str_arg(v, &t, &n)) || !is_str(acc))
        return syntax(st, self);
    const char *a;
    size_t an;
    mox_string_text(acc, &a, &an);
    std::string access(a, an);
    // This test is looser than access_arg and reports nothing: there must be a lower-case r and no
    // lower-case w, and other letters are ignored. So "rx" opens the stream, while "rw" and ""
    // give null, as the text can only be read.
    if (access.find('r') == std::string::npos || access.find('w') != std::string::npos)
        return &mox_null;
    return mox_or_null(mox_stream_new_text(code ? "<code-in>" : "<string-in>", t, n));
}

mox_value_t *socket_common(mox_value_t *self, mox_state_t *st, bool listen)
{
    std::string proto, where;
    mox_value_t *acc = mox_arg(st, 3);
    if (!cstr_arg(mox_arg(st, 1), &proto) || !cstr_arg(mox_arg(st, 2), &where) || !is_str(acc))
        return syntax(st, self);
    uint8_t r = 0, w = 0;
    if (!access_arg(st, acc, &r, &w))
        return &mox_null;
    // Both calls get the same four arguments; listen alone decides whether the socket waits for
    // connections or makes one.
    return mox_or_null(listen ? mox_socket_listen(proto.c_str(), where.c_str(), r, w)
                              : mox_socket_connect(proto.c_str(), where.c_str(), r, w));
}

mox_value_t *io_connect(mox_value_t *self, mox_state_t *st) { return socket_common(self, st, false); }
mox_value_t *io_listen(mox_value_t *self, mox_state_t *st) { return socket_common(self, st, true); }

// ---------------------------------------------------------------------------------------
// Reading

// The 256 one-byte strings `io.getc` hands out.
mox_value_t *byte_string(int b)
{
    // Built on the first call and kept for the life of the process, so the pointers handed out
    // stay valid and no call to this function allocates.
    static mox_string_t table[256];
    static char bytes[256];
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < 256; ++i) {
            bytes[i] = static_cast<char>(i);
            mox_value_init(&table[i], &type_string_static, 0);
            // The text function is borrowed from the shared empty string. This happens once only,
            // so whatever mox_empty_string holds at the first call is what the table keeps.
            table[i].text_fn = mox_empty_string ? reinterpret_cast<mox_string_t *>(mox_empty_string)->text_fn : nullptr;
            table[i].text = &bytes[i];
            // The length must go with the text, because no NUL follows each byte: bytes[i + 1] is
            // the next table entry. It also makes byte 0 a real one-byte string and not an empty
            // one.
            table[i].length = 1;
        }
        ready = true;
    }
    // The mask keeps the index within 0..255 for any int.
    return &table[b & 0xff].hdr;
}

mox_value_t *io_getc(mox_value_t *self, mox_state_t *st)
{
    mox_source_t *src = nullptr;
    if (!mox_stream_source(mox_arg(st, 1), &src))
        return syntax(st, self);
    // The argument check can succeed and still leave no source to read from, so src is tested
    // separately. That case looks the same to the script as the end of input, where getc is
    // negative: both give null.
    if (!src)
        return &mox_null;
    int ch = mox_source_getc(src);
    return ch < 0 ? &mox_null : byte_string(ch);
}

mox_value_t *io_read(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *size = mox_arg(st, 2);
    mox_source_t *src = nullptr;
    if (!mox_stream_source(mox_arg(st, 1), &src) || !is_int(size) || int_of(size) < 0)
        return syntax(st, self);
    int64_t n = int_of(size);
    // Unlike getc, a stream without a source gives the empty string here, not null, and so does a
    // request for 0 bytes.
    if (!src || n == 0)
        return mox_or_null(mox_string_new("", 0));
    // A size over the limit yields a null buffer without trying to allocate, so it shares the
    // report below with a real allocation failure.
    std::unique_ptr<char[]> buf(n <= kMaxRead ? new (std::nothrow) char[static_cast<size_t>(n)] : nullptr);
    if (!buf) {
        mox_report_count(st, "can't allocate a buffer of size %lld\n", static_cast<long long>(n));
        return &mox_null;
    }
    size_t got = mox_source_read(src, buf.get(), static_cast<size_t>(n));
    // A count above the request cannot be a real length; an error result such as -1 turned into
    // size_t would be one. It becomes 0, which keeps the string from being made with bytes beyond
    // the buffer.
    if (got > static_cast<size_t>(n))
        got = 0;
    // The string gets only the bytes that arrived: asking for 100 when 7 are read gives a string
    // of length 7.
    return mox_or_null(mox_string_new(buf.get(), got));
}

mox_value_t *io_inblocked(mox_value_t *self, mox_state_t *st)
{
    mox_source_t *src = nullptr;
    if (!mox_stream_source(mox_arg(st, 1), &src))
        return syntax(st, self);
    if (!src)
        return mox_true;
    uint8_t at_end = 0, ready = 0;
    // A failed poll gives null, which a script can tell apart from both answers.
    if (!mox_source_poll(src, &at_end, &ready))
        return &mox_null;
    // False only when input is ready and the end has not been reached. End of input counts as
    // blocked, as does a stream without a source above.
    return at_end || !ready ? mox_true : mox_false_value;
}

// ---------------------------------------------------------------------------------------
// Writing

mox_value_t *io_write(mox_value_t *self, mox_state_t *st)
{
    mox_sink_t *sink = nullptr;
    const char *t;
    size_t n;
    if (!mox_stream_sink(mox_arg(st, 1), &sink) || !str_arg(mox_arg(st, 2), &t, &n))
        return syntax(st, self);
    // The result is the count the sink reports, not a success flag, so a caller has to compare it
    // with the string's length.
    return mox_or_null(mox_int_new(static_cast<int64_t>(mox_sink_write(sink, t, n))));
}

mox_value_t *io_stringify(mox_value_t *self, mox_state_t *st)
{
    mox_sink_t *sink = nullptr;
    mox_value_t *v = mox_arg(st, 2);
    // Any value can be printed, so only its presence is checked, not its type.
    if (!mox_stream_sink(mox_arg(st, 1), &sink) || !v)
        return syntax(st, self);
    if (!sink)
        return mox_small_int(0);
    return mox_or_null(mox_int_new(mox_print_value(sink, st->root, v, 1)));
}

mox_value_t *io_flush(mox_value_t *self, mox_state_t *st)
{
    mox_sink_t *sink = nullptr;
    if (!mox_stream_sink(mox_arg(st, 1), &sink))
        return syntax(st, self);
    return mox_sink_flush(sink) ? mox_true : mox_false_value;
}

mox_value_t *io_ready(mox_value_t *self, mox_state_t *st)
{
    mox_sink_t *sink = nullptr;
    if (!mox_stream_sink(mox_arg(st, 1), &sink))
        return syntax(st, self);
    return mox_sink_ready(sink) ? mox_true : mox_false_value;
}

mox_value_t *io_close(mox_value_t *self, mox_state_t *st)
{
    mox_value_t *s = mox_arg(st, 1);
    // Used here only to check that the argument is a stream; the null pointer says that the source
    // itself is not wanted.
    if (!mox_stream_source(s, nullptr))
        return syntax(st, self);
    mox_stream_close(s);
    return &mox_null;
}

// ---------------------------------------------------------------------------------------
// sourcetext

mox_value_t *b_sourcetext(mox_value_t *self, mox_state_t *st)
{
    const char *t;
    size_t n;
    mox_value_t *v = mox_arg(st, 1);
    if (!(mox_is_type(v, &mox_type_code) ? mox_code_text(v, &t, &n) : str_arg(v, &t, &n)))
        return syntax(st, self);
    // The text's last line ends where the text ends, not in the line read after it.
    std::string text(t, n);
    // An empty text also gets a newline and so becomes one blank line.
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    // The source needs its own copy, since text is destroyed when this function returns while the
    // source is read later.
    mox_source_t *src = mox_source_text_copy("$sourcetext", text.data(), text.size());
    if (!src)
        return mox_error_value(st, "couldn't open string to read\n");
    // Below the running line's own source, so that it is read when this line is done.
    mox_source_t **at = &st->reader.input;
    // at points to the link to change, so inserting at the head and after the running line are the
    // same operation. A list of line, file becomes line, new, file. A second call from the same
    // line goes ahead of the first, so its text is read first.
    if (*at && (*at)->flags == 1)
        at = &(*at)->next;
    // The rest of the list is attached before the link is overwritten; in the other order the
    // sources below would be lost.
    src->next = *at;
    *at = src;
    // There is input again, so a reader already marked as ended must have that mark cleared.
    st->reader.ended = 0;
    return &mox_null;
}

}  // namespace

// The entry points the catalogue registers.
const mox_fn_cb mox::body::io_file = ::io_file;
// As in the other command file, :: selects the function above; without it the name would mean the
// constant itself.
const mox_fn_cb mox::body::io_binfile = ::io_binfile;
const mox_fn_cb mox::body::io_pathfile = ::io_pathfile;
const mox_fn_cb mox::body::io_pathbinfile = ::io_pathbinfile;
const mox_fn_cb mox::body::io_instring = ::io_instring;
const mox_fn_cb mox::body::io_connect = ::io_connect;
const mox_fn_cb mox::body::io_listen = ::io_listen;
const mox_fn_cb mox::body::io_inblocked = ::io_inblocked;
const mox_fn_cb mox::body::io_getc = ::io_getc;
const mox_fn_cb mox::body::io_read = ::io_read;
const mox_fn_cb mox::body::io_write = ::io_write;
const mox_fn_cb mox::body::io_flush = ::io_flush;
const mox_fn_cb mox::body::io_ready = ::io_ready;
const mox_fn_cb mox::body::io_stringify = ::io_stringify;
const mox_fn_cb mox::body::io_close = ::io_close;
const mox_fn_cb mox::body::b_sourcetext = ::b_sourcetext;

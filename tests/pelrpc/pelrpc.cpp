// pelrpc: sends hand-written wire requests to a probe server over one connection and
// prints each reply as one line, so end-to-end checks can drive the server request by
// request. With --start it first lets the client library beside it find or start a server.
#include "common/path_util.h"
#include "common/rpc_frame.h"
#include "common/rpc_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A request the server answers in a fraction of a second quietly can take many times
// that on a host running several suites at once (each USB exchange waits for its turn on
// a processor): the wait is long, and still bounded, so a lost reply is reported.
constexpr int REPLY_TIMEOUT_MS = 60000;
// Applies only to the script request, so its wait can be changed without touching the others.
constexpr int SCRIPT_TIMEOUT_MS = 60000;

// The text is itself the format string, so a percent sign added to it would have to be doubled.
void usage() {
    std::fprintf(stderr,
                 "usage: pelrpc [--port N] [--start[=APLIMIT]] [--text] OP...\n"
                 "  OP: \"op [p1..p5] [hex:BYTES|str:TEXT|wide:TEXT|file:PATH]... [len=N]\" or \"wait:MS\"\n"
                 "  numbers in any base; str: adds a NUL, wide: 4-byte characters and a zero one;\n"
                 "  TEXT takes \\\\ \\n \\t \\r \\s (space) \\xHH escapes; len=N sets the length word.\n"
                 "  each reply: op=N status=0xNN r1=0x........ .. r5=0x........ len=N payload=<hex>\n");
}

// Base 0 lets the prefix choose: 16, 0x10 and 020 all give sixteen. The output is written only on
// success.
bool parse_number(const std::string& text, unsigned long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull would accept a minus sign and wrap -1 to the largest value, so a leading one is
    // refused here. errno catches values too large for 64 bits.
    if (*end != '\0' || errno != 0 || text[0] == '-') return false;
    *out = v;
    return true;
}

// Turns the escapes of one item into bytes. On failure the output holds what was converted so far,
// and the caller must drop it.
bool unescape(const std::string& in, std::string* out, std::string* err) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= in.size()) {
            *err = "trailing backslash";
            return false;
        }
        switch (in[i]) {
        case '\\': out->push_back('\\'); break;
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case 's': out->push_back(' '); break;
        case 'x': {
            // i stands on the x, so both digits must exist at i + 1 and i + 2. For a lone \x41
            // that is 1 + 2 = 3, inside a size of 4.
            if (i + 2 >= in.size()) {
                *err = "short \\x escape";
                return false;
            }
            std::string hex = in.substr(i + 1, 2);
            char* end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() != 2 || *end != '\0') {
                *err = "bad \\x escape";
                return false;
            }
            // \x00 puts a real zero byte in the middle of the string, which std::string keeps and
            // counts.
            out->push_back(static_cast<char>(v));
            // Skips the two digits; the loop's own increment then moves past the last of them.
            i += 2;
            break;
        }
        default:
            *err = std::string("unknown escape \\") + in[i];
            return false;
        }
    }
    return true;
}

// Holds either a pause or a request. Parameters that are not given stay zero.
struct Op {
    bool is_wait = false;
    unsigned wait_ms = 0;
    std::uint32_t words[6] = {};  // op, param1..param5
    std::vector<std::uint8_t> payload;
    // A flag of its own is needed because len=0 is a valid override and must differ from no
    // override.
    bool has_len = false;
    std::uint32_t len = 0;
};

// Pieces are added in the order given, so hex:01 str:A yields 01 41 00. A len= item adds no bytes
// and only records the override.
bool append_piece(const std::string& tok, Op* op, std::string* err) {
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        op->payload.insert(op->payload.end(), b, b + n);
    };
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (tok.rfind("hex:", 0) == 0) {
        std::string h = tok.substr(4);
        if (h.size() % 2 != 0) {
            *err = "odd number of hex digits";
            return false;
        }
        for (std::size_t i = 0; i < h.size(); i += 2) {
            char* end = nullptr;
            std::string two = h.substr(i, 2);
            long v = std::strtol(two.c_str(), &end, 16);
            if (*end != '\0') {
                *err = "bad hex digits '" + two + "'";
                return false;
            }
            std::uint8_t b = static_cast<std::uint8_t>(v);
            put(&b, 1);
        }
        return true;
    }
    if (tok.rfind("str:", 0) == 0) {
        std::string s;
        if (!unescape(tok.substr(4), &s, err)) return false;
        // The extra byte is the terminator that c_str() guarantees, so str:ab sends 61 62 00.
        put(s.c_str(), s.size() + 1);
        return true;
    }
    if (tok.rfind("wide:", 0) == 0) {
        std::string s;
        if (!unescape(tok.substr(5), &s, err)) return false;
        // The conversion follows the locale that main sets; the state starts fresh for each item.
        std::mbstate_t st{};
        const char* p = s.c_str();
        std::size_t left = s.size();
        while (left > 0) {
            wchar_t wc = 0;
            std::size_t k = std::mbrtowc(&wc, p, left, &st);
            // The two values mean an invalid and an incomplete sequence. The byte then travels as
            // its own value, so a stray 0xFF becomes 0x000000FF. The state is reset because it is
            // unspecified after an error, and consuming one byte keeps the loop moving.
            if (k == static_cast<std::size_t>(-1) || k == static_cast<std::size_t>(-2)) {
                st = std::mbstate_t{};
                wc = static_cast<unsigned char>(*p);
                k = 1;
            } else if (k == 0) {
                k = 1;  // an escaped NUL travels as a zero character
            }
            std::uint32_t w = static_cast<std::uint32_t>(wc);
            // The character goes out in host byte order, so on a little-endian machine A is sent
            // as 41 00 00 00.
            put(&w, 4);
            p += k;
            left -= k;
        }
        std::uint32_t zero = 0;
        put(&zero, 4);
        return true;
    }
    if (tok.rfind("file:", 0) == 0) {
        std::ifstream f(tok.substr(5), std::ios::binary);
        if (!f) {
            *err = "cannot read " + tok.substr(5);
            return false;
        }
        // The extra parentheses keep this from being parsed as a function declaration. The file's
        // size is judged later, in parse_op.
        std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        put(data.data(), data.size());
        return true;
    }
    if (tok.rfind("len=", 0) == 0) {
        unsigned long long v;
        if (!parse_number(tok.substr(4), &v) || v > 0xFFFFFFFFull) {
            *err = "bad length '" + tok + "'";
            return false;
        }
        op->has_len = true;
        op->len = static_cast<std::uint32_t>(v);
        return true;
    }
    *err = "unknown item '" + tok + "'";
    return false;
}

// Items are split at white space, so a space inside str: or wide: text has to be written as \s.
// Returns false with a message in err at the first item that does not fit.
bool parse_op(const std::string& arg, Op* op, std::string* err) {
    if (arg.rfind("wait:", 0) == 0) {
        unsigned long long v;
        // The longest pause is 3600000 ms, one hour.
        if (!parse_number(arg.substr(5), &v) || v > 3600000) {
            *err = "bad wait '" + arg + "'";
            return false;
        }
        op->is_wait = true;
        op->wait_ms = static_cast<unsigned>(v);
        return true;
    }
    std::istringstream in(arg);
    std::string tok;
    int nwords = 0;
    while (in >> tok) {
        unsigned long long v;
        if (parse_number(tok, &v)) {
            // At most six numbers fit, the code and five parameters, and none may follow payload
            // bytes: 5 1 hex:00 2 is refused. A len= item adds no payload, so numbers may still
            // come after it.
            if (nwords >= 6 || !op->payload.empty() || v > 0xFFFFFFFFull) {
                *err = "unexpected number '" + tok + "'";
                return false;
            }
            op->words[nwords++] = static_cast<std::uint32_t>(v);
            continue;
        }
        if (nwords == 0) {
            *err = "operation code expected, got '" + tok + "'";
            return false;
        }
        if (!append_piece(tok, op, err)) return false;
    }
    if (nwords == 0) {
        *err = "empty operation";
        return false;
    }
    // Checked once all pieces are joined. run_op copies the payload into a fixed buffer without a
    // check of its own and relies on this limit.
    if (op->payload.size() > RPC_PAYLOAD_MAX) {
        *err = "payload over 16384 bytes";
        return false;
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1 with the reason in err.
int open_socket(int port, std::string* err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = std::strerror(errno);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, RPC_SERVER_ADDRESS, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *err = std::strerror(errno);
        // The message is taken before this call, because close can change errno.
        close(fd);
        return -1;
    }
    rpc_set_nodelay(fd);
    return fd;
}

// Stops at the first zero byte or after n bytes, whichever comes first. Control characters and
// bytes from 0x7F up are escaped, so a reply stays on one line.
void print_text(const std::uint8_t* p, std::size_t n) {
    std::fputs("text=\"", stdout);
    for (std::size_t i = 0; i < n && p[i] != 0; ++i) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\')
            std::printf("\\%c", c);
        else if (c == '\n')
            std::fputs("\\n", stdout);
        else if (c == '\t')
            std::fputs("\\t", stdout);
        else if (c == '\r')
            std::fputs("\\r", stdout);
        else if (c < 0x20 || c >= 0x7F)
            std::printf("\\x%02x", c);
        else
            std::putchar(c);
    }
    std::putchar('"');
}

// Sends one request and prints its reply. False on a transport failure (already printed).
bool run_op(int fd, const Op& op, bool text, rpc_reply_t* reply) {
    // Kept between calls, so bytes of an earlier, longer payload may remain in it. They are not
    // sent, because the send below covers only the current size.
    static rpc_request_t req;
    req.op = op.words[0];
    req.param1 = op.words[1];
    req.param2 = op.words[2];
    req.param3 = op.words[3];
    req.param4 = op.words[4];
    req.param5 = op.words[5];
    std::size_t bytes = RPC_HEADER_SIZE + op.payload.size();
    // The length word may differ from what is sent: with len=100 and no payload, 28 bytes go out
    // while the header claims 100. This lets a check show how the server treats a wrong length.
    req.length = op.has_len ? op.len : static_cast<std::uint32_t>(bytes);
    if (!op.payload.empty()) std::memcpy(req.payload, op.payload.data(), op.payload.size());
    if (rpc_send_all(fd, &req, bytes) != 0) {
        std::printf("op=%u error=send: %s\n", req.op, std::strerror(errno));
        return false;
    }
    std::size_t got = 0;
    int timeout = req.op == RPC_SCRIPTLOADRUNWITHVARSTOSTRING ? SCRIPT_TIMEOUT_MS : REPLY_TIMEOUT_MS;
    rpc_read_result r = rpc_read_frame(fd, reply, timeout, &got);
    switch (r) {
    case RPC_READ_OK:
        break;
    case RPC_READ_CLOSED:
        // The byte count tells a close between replies from one that cut a reply short.
        if (got == 0)
            std::printf("op=%u error=closed\n", req.op);
        else
            std::printf("op=%u error=incomplete reply (%zu bytes)\n", req.op, got);
        return false;
    case RPC_READ_TIMEOUT:
        std::printf("op=%u error=timeout after %dms\n", req.op, timeout);
        return false;
    case RPC_READ_BAD_LENGTH:
        std::printf("op=%u error=bad reply length %u\n", req.op, reply->length);
        return false;
    default:
        std::printf("op=%u error=receive: %s\n", req.op, std::strerror(errno));
        return false;
    }
    std::printf("op=%u status=0x%02x r1=0x%08x r2=0x%08x r3=0x%08x r4=0x%08x r5=0x%08x len=%u ", req.op,
                reply->status, reply->result1, reply->result2, reply->result3, reply->result4, reply->result5,
                reply->length);
    // The count read includes the header, so a 40-byte reply prints 12 payload bytes.
    std::size_t n = got - RPC_HEADER_SIZE;
    if (text) {
        print_text(reply->payload, n);
    } else {
        std::fputs("payload=", stdout);
        for (std::size_t i = 0; i < n; ++i) std::printf("%02x", reply->payload[i]);
    }
    std::putchar('\n');
    // When stdout is a pipe it is buffered, so without this a reader would not see a reply while a
    // later wait or request is still running.
    std::fflush(stdout);
    return true;
}

using connect_fn = int (*)(int*, unsigned, int);
using disconnect_fn = int (*)(void);

}  // namespace

// Every argument is parsed before anything is connected, so a mistake in the last operation means
// none is sent. The exit code is 1 for bad arguments, 2 when connecting or a transfer fails and 0
// otherwise; an error status inside a reply does not change it.
int main(int argc, char** argv) {
    // Without this the C locale stays active and wide: text would not be decoded as the user's
    // encoding.
    std::setlocale(LC_CTYPE, "");
    int port = 3490;
    bool start = false;
    unsigned long long ap_limit = 0;
    bool text = false;
    std::vector<Op> ops;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long long v;
        std::string err;
        // A --port with nothing after it falls through to the operation parser, which rejects it
        // as an argument error.
        if (a == "--port" && i + 1 < argc) {
            if (!parse_number(argv[++i], &v) || v > 65535) {
                std::fprintf(stderr, "pelrpc: bad port '%s'\n", argv[i]);
                return 1;
            }
            port = static_cast<int>(v);
        } else if (a == "--start") {
            start = true;
        } else if (a.rfind("--start=", 0) == 0) {
            if (!parse_number(a.substr(8), &ap_limit) || ap_limit > 0xFFFFFFFFull) {
                std::fprintf(stderr, "pelrpc: bad AP limit '%s'\n", a.c_str());
                return 1;
            }
            start = true;
        } else if (a == "--text") {
            text = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            Op op;
            if (!parse_op(a, &op, &err)) {
                std::fprintf(stderr, "pelrpc: %s in \"%s\"\n", err.c_str(), a.c_str());
                usage();
                return 1;
            }
            ops.push_back(std::move(op));
        }
    }

    void* lib = nullptr;
    disconnect_fn disconnect = nullptr;
    if (start) {
        char dir[1024];
        if (exe_dir(dir, sizeof dir) < 0) {
            std::printf("connect error=cannot find own directory\n");
            return 2;
        }
        // The library is looked up by full path beside the executable, so the system's search path
        // plays no part.
        std::string path = std::string(dir) + "/libpellowclient.so";
        lib = dlopen(path.c_str(), RTLD_NOW);
        if (lib == nullptr) {
            std::printf("connect error=%s\n", dlerror());
            return 2;
        }
        auto connect_to = reinterpret_cast<connect_fn>(dlsym(lib, "pelclient_ConnectToServer"));
        disconnect = reinterpret_cast<disconnect_fn>(dlsym(lib, "pelclient_DisconnectFromServer"));
        // Both entry points are needed before connecting, since a connection made without the
        // second could not be dropped.
        if (connect_to == nullptr || disconnect == nullptr) {
            std::printf("connect error=library lacks the connect entry points\n");
            dlclose(lib);
            return 2;
        }
        int pid = -1;
        int rc = connect_to(&pid, static_cast<unsigned>(ap_limit), port);
        std::printf("connect rc=%d pid=%d\n", rc, pid);
        std::fflush(stdout);
        // Besides 0, the result -48 also lets the run go on to open its own connection. Any other
        // value ends it here.
        if (rc != 0 && rc != -48) {
            dlclose(lib);
            return 2;
        }
    }

    std::string err;
    int fd = open_socket(port, &err);
    // The library's connection is dropped only once ours holds the server's session open.
    if (lib != nullptr) {
        disconnect();
        dlclose(lib);
    }
    // Tested only after the library has been released, so a failed connection does not skip that
    // step.
    if (fd < 0) {
        std::printf("connect error=%s\n", err.c_str());
        return 2;
    }

    static rpc_reply_t reply;
    int rc = 0;
    for (const Op& op : ops) {
        if (op.is_wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(op.wait_ms));
            continue;
        }
        // The first transport failure ends the run, because the connection can no longer be
        // trusted to line up replies with requests.
        if (!run_op(fd, op, text, &reply)) {
            rc = 2;
            break;
        }
    }
    close(fd);
    return rc;
}

// Character sources, the command reader, position reports, streams and sockets of libmox.
#include "mox/mox.h"

#include "common/free_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class MoxIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mox_types_init(); }
    void SetUp() override
    {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/mox_io_XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        dir = mkdtemp(buf.data());
    }
    void TearDown() override
    {
        mox_gc(nullptr);
        fs::remove_all(dir);
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

// Cuts a text into command lines.
std::vector<std::string> cut(const std::string &text)
{
    mox_reader_t r;
    mox_reader_init(&r);
    mox_input_push(&r.input, mox_source_text_copy("t", text.data(), text.size()));
    std::vector<std::string> out;
    while (!r.ended) {
        mox_sink_t sink;
        mox_sink_buffer_init(&sink);
        mox_read_command(&r, &sink);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&sink, &t, &n);
        if (n || !r.ended)
            out.emplace_back(t, n);
        mox_sink_buffer_release(&sink);
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST_F(MoxIo, CommandReaderCutsByTheReaderRules)
{
    struct {
        std::string in;
        Lines out;
    } cases[] = {
        {"set a 1; set b 2\n", {"set a 1", " set b 2"}},
        {"set s \"a;b#c\"\nnext", {"set s \"a;b#c\"", "next"}},
        {"set old_hexbits int_fmt_hexbits 0x3ff! # print n>1024 as hex\nnext",
         {"set old_hexbits int_fmt_hexbits 0x3ff! ", "next"}},
        {"set f {\n  a;\n  b\n}\nx", {"set f {\n  a;\n  b\n}", "x"}},
        {"join \\\nlines", {"join lines"}},
        {"a\\tb\\;c", {"a\tb;c"}},
        {"q \"a\\\"b;c\" d", {"q \"a\\\"b;c\" d"}},
        {"esc \\{ x; y", {"esc { x", " y"}},
        {"open \"never closed; x", {"open \"never closed; x"}},
        {"brace { never; closed", {"brace { never; closed"}},
        {"odd ) closer; y", {"odd ) closer", " y"}},
        {"nul \\0 byte", {std::string("nul \0 byte", 10)}},
        {"c { # comment } inside\n}\n", {"c { \n}"}},
    };
    for (auto &c : cases)
        EXPECT_EQ(cut(c.in), c.out) << c.in;

    std::string deep = "d " + std::string(300, '{') + ";" + std::string(300, '}') + "; next";
    EXPECT_EQ(cut(deep), (Lines{"d " + std::string(300, '{') + ";" + std::string(300, '}'), " next"}));
}

TEST_F(MoxIo, ReaderSurvivesHugeInput)
{
    std::string braces(200000, '{');
    EXPECT_EQ(cut(braces), Lines{braces});
    std::string line(1 << 20, 'x');
    EXPECT_EQ(cut(line + "\nend"), (Lines{line, "end"}));
}

TEST_F(MoxIo, SourcesCountLines)
{
    std::string path = write("lines.txt", "a\nb\r\nc");
    mox_source_t *f = mox_source_open(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mox_source_line(f), 1);
    EXPECT_EQ(mox_source_name(f), path);
    char buf[8];
    EXPECT_EQ(mox_source_readline(f, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a");
    EXPECT_EQ(mox_source_line(f), 2);
    EXPECT_EQ(mox_source_readline(f, buf, sizeof buf), 1);  // ends at the CR
    EXPECT_EQ(mox_source_readline(f, buf, sizeof buf), 0);  // the LF after it
    EXPECT_EQ(mox_source_readline(f, buf, 1), 0);           // room for the NUL only
    EXPECT_STREQ(buf, "");
    errno = 0;
    EXPECT_EQ(mox_source_readline(f, buf, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    mox_source_free(&f);
    EXPECT_EQ(f, nullptr);

    // An input without line ends gives a cut line and returns (in a child, so that a read
    // that never returns fails the check instead of the run).
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mox_source_t *zero = mox_source_open("/dev/zero");
        char line[100];
        bool ok = zero && mox_source_readline(zero, line, sizeof line) == 99 &&
                  mox_source_readline(zero, line, sizeof line) == 99;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    for (int i = 0; i < 1200 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "readline of /dev/zero did not return within 60 s";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    mox_source_t *t = mox_source_text("txt", "x\ny\nz", 5);
    EXPECT_STREQ(mox_source_name(t), "$txt");
    EXPECT_EQ(mox_source_line(t), 0);
    for (int i = 0; i < 3; ++i)
        mox_source_getc(t);
    EXPECT_EQ(mox_source_line(t), 1);
    mox_source_free(&t);

    const char *text = "ab";
    const char *cur = text;
    mox_source_t *c = mox_source_cursor(&cur, "prolog+", 4, MOX_CURSOR_PLUS);
    EXPECT_STREQ(mox_source_name(c), "prolog4+");
    EXPECT_EQ(mox_source_getc(c), 'a');
    EXPECT_EQ(cur, text + 1);
    mox_source_free(&c);
    c = mox_source_cursor(&cur, "v2+", 4, MOX_CURSOR_PLUS);
    EXPECT_STREQ(mox_source_name(c), "v2+4+");
    mox_source_free(&c);
    c = mox_source_cursor(&cur, "s", 7, MOX_CURSOR_FROM);
    EXPECT_STREQ(mox_source_name(c), "s:+");
    EXPECT_EQ(mox_source_line(c), 7);
    mox_source_free(&c);
    EXPECT_STREQ(mox_source_name(nullptr), "NULL");
}

TEST_F(MoxIo, InputStackAndPushedLines)
{
    mox_reader_t r;
    mox_reader_init(&r);
    mox_input_push(&r.input, mox_source_text_copy("below", "second\n", 7));
    mox_input_push_line(&r, "cmd", "first");
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    mox_read_command(&r, &sink);
    const char *t;
    size_t n;
    mox_sink_buffer_text(&sink, &t, &n);
    EXPECT_EQ(std::string(t, n), "first");
    EXPECT_STREQ(r.source, "$cmd");
    mox_sink_buffer_release(&sink);
    mox_read_command(&r, &sink);
    mox_sink_buffer_text(&sink, &t, &n);
    EXPECT_EQ(std::string(t, n), "second");
    mox_sink_buffer_release(&sink);

    mox_input_unread(&r.input, 'q');
    EXPECT_STREQ(mox_source_name(r.input), "<UNRDCH>");
    mox_input_drop_all(&r);
    EXPECT_EQ(r.input, nullptr);
    mox_read_command(&r, &sink);
    EXPECT_TRUE(r.ended);
    mox_sink_buffer_release(&sink);
}

void vreport(mox_position_t *pos, const char *fmt, ...)
{
    va_list a;
    va_start(a, fmt);
    mox_vreport_position(pos, fmt, a);
    va_end(a);
}

std::string report(mox_position_t *pos, const char *msg)
{
    testing::internal::CaptureStderr();
    vreport(pos, "%s\n", msg);
    return testing::internal::GetCapturedStderr();
}

TEST_F(MoxIo, PositionReports)
{
    std::string path = write("f.mox", "one\ntwo\nthree\n");
    mox_reader_t r;
    mox_reader_init(&r);
    mox_input_push(&r.input, mox_source_from_file(fopen(path.c_str(), "r"), 1, "f.mox"));
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    mox_read_command(&r, &sink);
    mox_read_command(&r, &sink);
    mox_sink_buffer_release(&sink);
    EXPECT_EQ(report(&r.pos, "bad"), "mox f.mox:3: bad\n");
    EXPECT_EQ(report(&r.pos, "again"), "mox f.mox:3: again\n");  // same source: one prefix

    mox_input_push(&r.input, mox_source_text("inner", "x\ny", 3));
    EXPECT_EQ(report(&r.pos, "deep"), "mox $inner:0 in\nmox f.mox:3: deep\n");
    mox_input_drop_all(&r);
    EXPECT_EQ(report(&r.pos, "none"), "mox <no source>: none\n");
    EXPECT_EQ(report(nullptr, "bare"), "bare\n");

    std::string long_name(70, 'a');
    long_name += "TAIL";
    mox_input_push(&r.input, mox_source_text(long_name.c_str(), "", 0));
    mox_saved_position_t saved{};
    mox_position_save(&saved, &r.pos);
    EXPECT_EQ(std::string(saved.name), "..." + ("$" + long_name).substr(long_name.size() + 1 - 60));
    mox_input_drop_all(&r);

    testing::internal::CaptureStderr();
    mox_sink_putpos(nullptr, "s+", 5, ": x\n");
    mox_saved_position_t at{"g.mox", 9, 0};
    mox_sink_report_saved(nullptr, &at, "m\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mox s+5: x\nmox g.mox:9: m\n");
}

TEST_F(MoxIo, Streams)
{
    std::string path = write("hello.txt", "hello");
    mox_value_t *rw = mox_stream_open(path.c_str(), 0, 1, 1);
    ASSERT_NE(rw, nullptr);
    mox_sink_t *sink;
    ASSERT_TRUE(mox_stream_sink(rw, &sink));
    mox_sink_write(sink, "J", 1);
    EXPECT_EQ(mox_stream_close(rw), 0);
    EXPECT_EQ(mox_stream_close(rw), 0);  // the shared FILE is closed once
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "Jello");
    EXPECT_EQ(mox_stream_open((dir + "/missing").c_str(), 0, 1, 1), nullptr);
    EXPECT_EQ(mox_stream_open(path.c_str(), 0, 0, 0), nullptr);

    mox_value_t *s = mox_stream_new_string();
    const char *t;
    size_t n;
    ASSERT_TRUE(mox_string_text(mox_stream_string(s), &t, &n));
    EXPECT_EQ(n, 0u);
    mox_stream_sink(s, &sink);
    mox_sink_write(sink, "abc", 3);
    ASSERT_TRUE(mox_string_text(mox_stream_string(s), &t, &n));
    EXPECT_EQ(std::string(t, n), "abc");

    mox_value_t *txt = mox_stream_new_text("doc", "line", 4);
    mox_sink_t fs;
    mox_sink_buffer_init(&fs);
    mox_print_value(&fs, nullptr, txt, 1);
    mox_sink_buffer_text(&fs, &t, &n);
    EXPECT_EQ(std::string(t, n), "$stream.'$doc'");
    mox_sink_buffer_release(&fs);

    struct {
        const char *text;
        bool ok;
        uint8_t r, w;
    } access[] = {{"rr", true, 1, 0}, {"wr", true, 1, 1}, {"w", true, 0, 1}, {"rx", false, 0, 0}};
    for (auto &a : access) {
        const char *c = a.text;
        uint8_t r = 9, w = 9;
        EXPECT_EQ(mox_parse_access(&c, &r, &w), a.ok) << a.text;
        if (a.ok) {
            EXPECT_EQ(r, a.r) << a.text;
            EXPECT_EQ(w, a.w) << a.text;
        }
    }

    write("y/f.txt", "found");
    char found[256];
    std::string list = dir + "/x:" + dir + "/y";
    FILE *f = mox_path_fopen(list.c_str(), "f.txt", 5, "r", found, sizeof found);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(std::string(found), dir + "/y/f.txt");
    EXPECT_EQ(mox_path_fopen(list.c_str(), "f.txt", 5, "r", found, 8), nullptr);  // does not fit

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    mox_value_t *sock = mox_stream_new_socket(sv[0], 1, "pair", 1, 1);
    EXPECT_EQ(mox_stream_close(sock), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);
    int again = dup(sv[1]);  // likely reuses the number: a second close must not touch it
    EXPECT_EQ(mox_stream_close(sock), 0);
    EXPECT_NE(fcntl(again, F_GETFD), -1);
    close(again);
    close(sv[1]);
}

TEST_F(MoxIo, FileToString)
{
    std::string src = write("in.txt", "a\"b\nc");
    std::string out = dir + "/out.c";
    std::string line = "\"" + src + "\" " + out;
    const char *c = line.c_str();
    EXPECT_EQ(mox_file_to_string(&c, nullptr), &mox_null);
    std::ifstream in(out);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "    \"a\\\"b\\n\"\n    \"c\"\n");
    testing::internal::CaptureStderr();
    std::string bad = dir + "/none";
    c = bad.c_str();
    mox_value_t *r = mox_file_to_string(&c, nullptr);
    EXPECT_EQ(mox_int_value(r), ENOENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("couldn't open file"), std::string::npos);
}

TEST_F(MoxIo, SocketAddressesAndProtocols)
{
    uint32_t a4 = 1;
    int64_t port = 0;
    EXPECT_TRUE(mox_socket_destination(":8080", AF_INET, &a4, nullptr, &port));
    EXPECT_EQ(a4, 0u);
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(mox_socket_destination("10.0.0.1:22", AF_INET, &a4, nullptr, &port));
    EXPECT_EQ(port, 22);
    EXPECT_TRUE(mox_socket_destination("99", AF_INET, &a4, nullptr, &port));
    EXPECT_EQ(port, 99);
    for (const char *bad : {"10.0.0.1", "10.0.0.1:22x", ":", "10.0.0.1:99999", ""})
        EXPECT_FALSE(mox_socket_destination(bad, AF_INET, &a4, nullptr, &port)) << bad;
    uint8_t a6[16];
    EXPECT_TRUE(mox_socket_destination("[::1]:80", AF_INET6, nullptr, a6, &port));
    EXPECT_EQ(a6[15], 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(mox_socket_connect("foo", "127.0.0.1:1", 1, 1), nullptr);
    EXPECT_EQ(mox_socket_connect("tcpx", "127.0.0.1:1", 1, 1), nullptr);
    EXPECT_EQ(mox_socket_connect("tcp", "127.0.0.1", 1, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox: socket connect - bad protocol - 'foo'\n"
              "mox: socket connect - bad protocol - 'tcpx'\n"
              "mox: socket connect - bad destination - '127.0.0.1'\n");

    mox_value_t *udp = mox_socket_connect("udp", "127.0.0.1:9", 1, 1);
    ASSERT_NE(udp, nullptr);
    int64_t fd;
    ASSERT_TRUE(mox_stream_handle(udp, &fd));
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    mox_stream_close(udp);
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

TEST_F(MoxIo, LoopbackListenAndConnect)
{
    int port = pellow_test::free_port();
    std::string ps = std::to_string(port);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mox_value_t *s = mox_socket_listen("tcp", ps.c_str(), 1, 1);
        if (!s)
            _exit(2);
        mox_source_t *src;
        mox_sink_t *sink;
        mox_stream_source(s, &src);
        mox_stream_sink(s, &sink);
        char line[64];
        mox_source_readline(src, line, sizeof line);
        mox_sink_printf(sink, "got %s\n", line);
        mox_stream_close(s);
        _exit(0);
    }
    // Wait until the child listens; ss shows where it bound.
    std::string listing;
    for (int i = 0; i < 2000 && listing.empty(); ++i) {
        listing = run("ss -ltnH 'sport = :" + ps + "'");
        if (listing.empty())
            usleep(5000);
    }
    EXPECT_NE(listing.find("127.0.0.1:" + ps), std::string::npos) << listing;
    EXPECT_EQ(listing.find("0.0.0.0:" + ps), std::string::npos) << listing;
    EXPECT_EQ(listing.find("*:" + ps), std::string::npos) << listing;

    mox_value_t *c = mox_socket_connect("tcp", ("127.0.0.1:" + ps).c_str(), 1, 1);
    ASSERT_NE(c, nullptr);
    mox_sink_t *sink;
    mox_source_t *src;
    mox_stream_sink(c, &sink);
    mox_stream_source(c, &src);
    mox_sink_printf(sink, "ping\n");
    char line[64];
    ASSERT_GE(mox_source_readline(src, line, sizeof line), 0);
    EXPECT_STREQ(line, "got ping");
    mox_stream_close(c);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

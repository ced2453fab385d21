// The semihosting back ends: local streams on socket pairs and pipes (closed peers, the
// Ctrl-C byte, unusable slots, the idle callback) and GDB File-I/O against a scripted GDB
// whose packets wait in a pipe (requests, data fetched and delivered at DEADBEEF, and the
// replies and accesses that must not be believed).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "chip/fake_core.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/local_fileio.h"
#include "processor/chip_supp.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// fd[0] goes to the back end and fd[1] plays the peer. The tests bind fd[0] without handing over
// ownership, so this destructor closes it.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // The -1 keeps the destructor from closing the same number twice, by which time it could
    // belong to another descriptor.
    void ClosePeer() {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(LocalFileio, ClosedPeerReportedOnce) {
    SocketPair sp;
    Local_fileio io;
    ASSERT_TRUE(io.BindDescriptor(0, sp.fd[0], true, true, false));
    ASSERT_EQ(write(sp.fd[1], "ok\n", 3), 3);
    char buf[16];
    EXPECT_EQ(io.Read(0, buf, sizeof buf), 3);
    sp.ClosePeer();
    CaptureStderr();
    // Data sent before the close has been read already, so this read meets the end of the stream.
    // Both reads fail with 28, but the notice is printed for the first alone.
    EXPECT_EQ(io.Read(0, buf, sizeof buf), -1);
    EXPECT_EQ(io.error, 28);
    EXPECT_EQ(io.Read(0, buf, sizeof buf), -1);
    EXPECT_EQ(io.error, 28);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(count_of(err, "Ni: stream used for remote FD 0 was closed\n"), 1) << err;
}

TEST(LocalFileio, CtrlCByteAndUnusableSlots) {
    SocketPair sp;
    Local_fileio io;
    ASSERT_TRUE(io.BindDescriptor(3, sp.fd[0], true, true, false));
    // The hex escape ends at the first z, which is no hex digit, so three bytes are sent: 3, 'z',
    // 'z'.
    ASSERT_EQ(write(sp.fd[1], "\x03zz", 3), 3);
    char buf[8] = {};
    EXPECT_EQ(io.Read(3, buf, sizeof buf), -1);
    EXPECT_EQ(io.error, 4);
    // The read fails, yet the Ctrl-C byte is still handed over in the buffer.
    EXPECT_EQ(buf[0], 3);
    // The same byte on a slot without the interrupt flag is data.
    ASSERT_TRUE(io.BindDescriptor(3, sp.fd[0], false, true, false));
    ASSERT_EQ(write(sp.fd[1], "\x03", 1), 1);
    // A count of 1 also shows that the "zz" sent after the earlier Ctrl-C does not turn up in a
    // later read.
    EXPECT_EQ(io.Read(3, buf, sizeof buf), 1);

    for (int slot : {-1, 16, 99}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(io.Read(slot, buf, sizeof buf), -1);
        EXPECT_EQ(io.error, 9);
        // Read has just left 9 here; clearing it makes Write prove that it sets the error itself.
        io.error = 0;
        EXPECT_EQ(io.Write(slot, buf, 1), -1);
        EXPECT_EQ(io.error, 9);
    }
    EXPECT_FALSE(io.BindDescriptor(16, 0, false, false, false));
    EXPECT_FALSE(io.Release(16));
    // Binding -1 to a valid slot succeeds, but the slot then answers like one out of range.
    ASSERT_TRUE(io.BindDescriptor(5, -1, false, false, false));
    EXPECT_EQ(io.Read(5, buf, sizeof buf), -1);
    EXPECT_EQ(io.error, 9);
}

int idle_calls = 0;
int idle_result = 1;
// A result of 0 tells the back end to stop waiting. The counter and the result are globals shared
// between tests, so a test that changes them has to put them back.
int count_idle(void*) {
    ++idle_calls;
    return idle_result;
}

TEST(LocalFileio, WritesAndTheIdleCallback) {
    SocketPair sp;
    Local_fileio io;
    io.SetIdleCallback(count_idle, nullptr);
    ASSERT_TRUE(io.BindDescriptor(1, sp.fd[0], true, true, false));
    idle_calls = 0;
    char text[] = "hello";
    // Nothing is touched by an empty write.
    EXPECT_EQ(io.Write(1, text, 0), 0);
    EXPECT_EQ(idle_calls, 0);
    EXPECT_EQ(io.Write(1, text, 5), 5);
    EXPECT_EQ(idle_calls, 1);
    char back[8] = {};
    EXPECT_EQ(read(sp.fd[1], back, sizeof back), 5);
    EXPECT_STREQ(back, "hello");
    // A waiting read ends when the callback gives up: the stream counts as closed.
    idle_calls = 0;
    // The peer has sent nothing, so the read has to wait and asks the callback once. Its 0 ends
    // the read with 28, the same error as for a closed peer.
    idle_result = 0;
    CaptureStderr();
    EXPECT_EQ(io.Read(1, back, sizeof back), -1);
    GetCapturedStderr();
    EXPECT_EQ(io.error, 28);
    EXPECT_EQ(idle_calls, 1);
    idle_result = 1;
}

TEST(LocalFileio, OwnedDescriptorClosedOnRelease) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        Local_fileio io;
        // The last argument hands the descriptor to the back end, so the test must not close p[1]
        // itself.
        ASSERT_TRUE(io.BindDescriptor(2, p[1], false, false, true));
        char text[] = "x";
        EXPECT_EQ(io.Write(2, text, 1), 1);
    }
    char c;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    // A pipe reports its end when no write end is left open. If the back end kept p[1] open, this
    // read would block instead of returning 0.
    EXPECT_EQ(read(p[0], &c, 1), 0);  // the writer was closed with the back end
    close(p[0]);
}

// ---- GDB File-I/O --------------------------------------------------------------------------

// GDB's answer to each File-I/O request, written into its pipe when the request goes out.
std::string sent;
// One entry is used up per File-I/O request and may hold several packets.
std::deque<std::string> answers;
int answer_fd = -1;
// Stands in for the line to GDB. A chunk that starts with "$F" is a request and releases the next
// script entry into the pipe; acknowledgements and data replies are merely logged. The write
// happens on the caller's own thread before anything reads, so an entry has to fit into the pipe's
// buffer.
bool record(const char* bytes, std::size_t length) {
    sent.append(bytes, length);
    if (length > 2 && bytes[0] == '$' && bytes[1] == 'F' && !answers.empty()) {
        const std::string a = answers.front();
        answers.pop_front();
        if (write(answer_fd, a.data(), a.size()) != static_cast<ssize_t>(a.size())) return false;
    }
    return true;
}

// The checksum is the payload's byte sum modulo 256: "F4" is 0x46 + 0x34 = 0x7a, giving "$F4#7a".
// Nothing is escaped, so a payload must not contain '$', '#' or '}'.
std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

std::string Hex(const std::string& bytes) {
    std::string s;
    char h[3];
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // print "ff" for them.
    for (unsigned char c : bytes) {
        std::snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

// A GDB whose whole script waits in a pipe before the request is made.
struct ScriptedGdb {
    // Declaration order matters: chip is initialised from core, and fileio takes the addresses of
    // gdb and channel.
    FakeCore* core = new FakeCore;
    Chip_supp chip{core, nullptr};
    Gdb_sp_rem gdb;
    GdbChannel channel;
    Gdb_fileio fileio{&gdb, &channel};
    int p[2] = {-1, -1};

    ScriptedGdb() {
        core->halted = true;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        gdb.SetProcessor(&chip);
        gdb.SetSender(record);
        gdb.SetFileIo(&fileio);
        EXPECT_EQ(pipe(p), 0);
        channel.tcp = 0;
        channel.descriptor = p[0];
        channel.failed = 0;
        // The log, the script and this descriptor are globals that record uses, so each new scene
        // points them at its own pipe and empties them. Two scenes cannot be in use at once.
        answer_fd = p[1];
        answers.clear();
        sent.clear();
    }
    ~ScriptedGdb() {
        // fileio is destroyed before gdb, so gdb has to let go of it first.
        gdb.SetFileIo(nullptr);
        if (p[1] >= 0) close(p[1]);
        close(p[0]);
        channel.descriptor = -1;
    }
    // GDB's packets after the next request.
    void Script(const std::string& bytes) { answers.push_back(bytes); }
    // Closing the sole write end makes the reader see end of file instead of waiting. Nothing can
    // be scripted afterwards, because answer_fd still holds the closed number.
    void EndScript() {
        close(p[1]);
        p[1] = -1;
    }
};

TEST(GdbFileio, ConsoleWriteFetchedByGdb) {
    ScriptedGdb s;
    s.Script("+" + Pkt("mdeadbeef,4") + Pkt("F4"));
    char text[8] = "abc\n";
    EXPECT_EQ(s.fileio.Write(1, text, 4), 4);
    // The checksum covers the 'F' too: GDB refuses the request otherwise.
    EXPECT_EQ(sent.find("$Fwrite,1,DEADBEEF,4#7A"), 0u) << sent;
    // The fetched text goes out as hex: 61 62 63 0a is "abc" and the newline.
    EXPECT_NE(sent.find("$6162630a#"), std::string::npos) << sent;
    EXPECT_FALSE(s.gdb.fileio_active);
}

TEST(GdbFileio, ConsoleReadDeliveredByGdb) {
    ScriptedGdb s;
    // GDB stores the typed line with M first; the F reply that follows carries just the count.
    s.Script(Pkt("Mdeadbeef,6:" + Hex("abcde\n")) + Pkt("F6"));
    char buf[65] = {};
    EXPECT_EQ(s.fileio.Read(0, buf, 64), 6);
    // The length is sent in hex: 64 bytes are asked for as 40.
    EXPECT_EQ(sent.find("$Fread,0,DEADBEEF,40#"), 0u) << sent;
    EXPECT_NE(sent.find("$OK#"), std::string::npos);
    EXPECT_STREQ(buf, "abcde\n");
}

TEST(GdbFileio, PartialLineIsReadOnUntilNewline) {
    ScriptedGdb s;
    s.Script(Pkt("Mdeadbeef,2:" + Hex("ab")) + Pkt("F2"));
    // This is a separate entry because the first answer has no newline and so leads to a second
    // request. That one asks for the remaining 16 - 2 = 14 bytes, sent as E, and its data lands
    // behind "ab".
    s.Script(Pkt("Mdeadbeef,2:" + Hex("c\n")) + Pkt("F2"));
    char buf[17] = {};
    EXPECT_EQ(s.fileio.Read(0, buf, 16), 4);
    EXPECT_STREQ(buf, "abc\n");
    EXPECT_NE(sent.find("$Fread,0,DEADBEEF,E#"), std::string::npos) << sent;
}

TEST(GdbFileio, BadAccessesAndReplies) {
    {
        SCOPED_TRACE("an M longer than the request stores only the request's bytes");
        ScriptedGdb s;
        // Ten bytes are offered for a six-byte read. The dots filled in below show that bytes 6
        // and 7 were left alone.
        s.Script(Pkt("Mdeadbeef,a:" + Hex("0123456789")) + Pkt("F6"));
        char buf[16];
        std::memset(buf, '.', sizeof buf);
        EXPECT_EQ(s.fileio.Read(0, buf, 6), 6);
        EXPECT_EQ(std::string(buf, 8), "012345..");
    }
    {
        SCOPED_TRACE("NUL bytes in console data arrive whole");
        ScriptedGdb s;
        s.Script(Pkt("mdeadbeef,4") + Pkt("F4"));
        char text[8] = {'a', 0, 'b', '\n'};
        EXPECT_EQ(s.fileio.Write(1, text, 4), 4);
        EXPECT_NE(sent.find("$6100620a#"), std::string::npos) << sent;
    }
    {
        SCOPED_TRACE("a write fetched in two pieces arrives whole, each piece once");
        ScriptedGdb s;
        std::string data(0x4000, 0);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 23);
        // The second fetch starts at DEADBEEF + 2000 = DEADDEEF, halfway through the 0x4000 bytes.
        // The 23-letter pattern does not divide 0x2000, so the second half starts with 'E', not
        // 'A', and a repeated first piece would be noticed.
        s.Script(Pkt("mdeadbeef,2000") + Pkt("mdeaddeef,2000") + Pkt("F4000"));
        std::string buffer = data + '\0';
        EXPECT_EQ(s.fileio.Write(1, buffer.data(), 0x4000), 0x4000);
        // Each data reply follows an acknowledgement, so "+$" marks its start. Skipping those two
        // characters leaves 0x4000 hex digits for 0x2000 bytes.
        const std::size_t first = sent.find("+$", 1);
        ASSERT_NE(first, std::string::npos);
        const std::size_t second = sent.find("+$", first + 2);
        ASSERT_NE(second, std::string::npos);
        EXPECT_TRUE(sent.substr(first + 2, 0x4000) == Hex(data.substr(0, 0x2000)));
        EXPECT_TRUE(sent.substr(second + 2, 0x4000) == Hex(data.substr(0x2000)));
    }
    {
        SCOPED_TRACE("an access outside the request is refused");
        ScriptedGdb s;
        // The request covers DEADBEEF to DEADBEF2, so the first address is one byte past its end
        // and the second is far below it. Both get E22, and the write still completes with F4.
        s.Script(Pkt("mdeadbef3,4") + Pkt("m0,4") + Pkt("F4"));
        char text[8] = "abc\n";
        EXPECT_EQ(s.fileio.Write(1, text, 4), 4);
        EXPECT_EQ(count_of(sent, "$E22#"), 2) << sent;
    }
    {
        SCOPED_TRACE("a reply claiming more bytes than asked fails with EIO");
        ScriptedGdb s;
        // Counts in replies are hex: 100 means 256 bytes, more than the 64 requested.
        s.Script(Pkt("F100"));
        char buf[65];
        EXPECT_EQ(s.fileio.Read(0, buf, 64), -1);
        EXPECT_EQ(s.fileio.error, 5);
        s.Script(Pkt("F5"));
        char text[8] = "abc\n";
        EXPECT_EQ(s.fileio.Write(1, text, 4), -1);
        EXPECT_EQ(s.fileio.error, 5);
    }
}

TEST(GdbFileio, CtrlCNonStopAndLostGdb) {
    {
        ScriptedGdb s;
        // The reply holds the result -1, the error 4 and the Ctrl-C flag. The caller sees what the
        // local back end gives: a failed read with byte 3 in the buffer.
        s.Script(Pkt("F-1,4,C"));
        char buf[8] = {};
        EXPECT_EQ(s.fileio.Read(0, buf, 8), -1);
        EXPECT_EQ(s.fileio.error, 4);
        EXPECT_EQ(buf[0], 3);
    }
    {
        ScriptedGdb s;
        s.gdb.nonstop = 1;
        char text[8] = "abc\n";
        // In non-stop mode the write returns 0 without sending any packet, so no script is needed.
        EXPECT_EQ(s.fileio.Write(1, text, 4), 0);
        EXPECT_EQ(sent, "");
        s.gdb.nonstop = 0;
    }
    {
        ScriptedGdb s;
        s.EndScript();  // GDB goes away before it answers
        char buf[8];
        // No answer is queued and the pipe is at its end, so the read fails instead of hanging,
        // and the channel is marked as failed.
        EXPECT_EQ(s.fileio.Read(0, buf, 8), -1);
        EXPECT_TRUE(s.channel.failed);
    }
}

}  // namespace

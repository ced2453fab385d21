// The semihosting decoder against modelled target memory and a recording back end: the
// handle table and its ":tt" rule, limits and error numbers, data fetch and write-back,
// the console line buffer, mailbox registration and the operation cache.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <fstream>
#include <string>

#include "semihost/semihost_fakes.h"

namespace {

constexpr std::uint32_t BLOCK = 0x20000100;
constexpr std::uint32_t DATA = 0x20000200;
constexpr std::uint32_t BUF = 0x20001000;

struct Outcome {
    int code;
    std::int32_t result;
    std::string message;
};

struct Decoder : SemihostChip {
    RecordingBackend backend;
    Decoder() {
        backend.base_dir = TmpDir();
        chip.semihoster.SetHandler(&backend);
    }
    ~Decoder() { chip.semihoster.SetHandler(nullptr); }

    static std::string TmpDir() {
        const char* t = std::getenv("TMPDIR");
        return t != nullptr && *t != 0 ? t : "/tmp";
    }
    Outcome Run(std::uint32_t op, std::initializer_list<std::uint32_t> params = {}, std::uint32_t block = BLOCK) {
        if (params.size() != 0) PutWords(block, params);
        // As at a stop: the cached parameters and data are refreshed in one batch.
        chip.semihoster.Cache().Refresh(&chip, false);
        EXPECT_EQ(chip.MemFlush(nullptr), nullptr);
        return Raw(op, block);
    }
    Outcome Raw(std::uint32_t op, std::uint32_t block = BLOCK) {
        char message[Semihoster::MESSAGE_SIZE] = "";
        std::int32_t result = 0;
        const int code = SemihostRequest(&chip.semihoster, &chip.sh_streams, &chip, op, block, message,
                                         sizeof message, &result);
        return {code, result, message};
    }
    std::int32_t Open(const std::string& name, std::uint32_t mode) {
        PutText(DATA, name);
        return Run(0x01, {DATA, mode, static_cast<std::uint32_t>(name.size())}).result;
    }
    std::int32_t Errno() { return Run(0x13).result; }
};

TEST(SemihostDecoder, ConsoleOpensThenTableLimit) {
    Decoder d;
    // The first three ":tt" opens give the standard handles whatever the mode.
    EXPECT_EQ(d.Open(":tt", 0), 0);
    EXPECT_EQ(d.Open(":tt", 4), 1);
    EXPECT_EQ(d.Open(":tt", 8), 2);
    EXPECT_EQ(d.Open(":tt", 0), 3);
    EXPECT_EQ(d.Run(0x09, {3}).result, 1);   // the new handle is a console
    EXPECT_EQ(d.Run(0x09, {30}).result, 0);  // not in use: no error either
    for (int h = 4; h < 32; ++h) ASSERT_EQ(d.Open(":tt", 0), h);
    EXPECT_EQ(d.Open(":tt", 0), -1);
    EXPECT_EQ(d.Errno(), 24);
    // A close in between frees an entry but the table stays at its limit.
    EXPECT_EQ(d.Run(0x02, {10}).result, 0);
    EXPECT_EQ(d.Open(":tt", 0), -1);
    EXPECT_EQ(d.Errno(), 24);
    // Closing the last entry lowers the count, so the next open gets it back.
    EXPECT_EQ(d.Run(0x02, {31}).result, 0);
    EXPECT_EQ(d.Open(":tt", 0), 10);
}

TEST(SemihostDecoder, ErrorsAndTheirNumbers) {
    Decoder d;
    struct Case {
        const char* what;
        std::uint32_t op;
        std::vector<std::uint32_t> params;
        std::int32_t result;
        int err;
    };
    const Case cases[] = {
        {"mode 12", 0x01, {DATA, 12, 3}, -1, 22},
        {"close of an unused handle", 0x02, {7}, -1, 9},
        {"close of a handle beyond the table", 0x02, {0xFFFFFFFF}, -1, 9},
        {"remove of an empty name", 0x0E, {DATA, 0}, 1, 0},
        {"system command refused", 0x12, {DATA, 2}, -1, 0},
        {"valid number without effect", 0x203, {}, -1, 0},
        {"is-error of a negative status", 0x08, {0x80000000}, 1, 0},
        {"tick frequency", 0x31, {}, 1000000, 0},
    };
    d.PutText(DATA, "ls");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d.PutWords(BLOCK, {0, 0, 0, 0});
        for (std::size_t i = 0; i < c.params.size(); ++i) d.PutWords(BLOCK + 4 * i, {c.params[i]});
        const Outcome o = d.Run(c.op);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(d.Errno(), c.err);
        EXPECT_EQ(d.Errno(), 0);  // reported once, then cleared
    }
    const Outcome bad = d.Run(0x100);
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(bad.message, "Invalid semi-hosting request number: 256");
    EXPECT_EQ(d.Run(0x0B).code, 3);
    EXPECT_EQ(d.Run(0x204).code, 3);
}

TEST(SemihostDecoder, HostFileRoundTripAndReadLimits) {
    Decoder d;
    // Host files go to a fresh folder of their own, so the remove below, which is relative
    // to the working folder, cannot reach the file whatever folder the test runs in.
    std::string dir = Decoder::TmpDir() + "/semihost_decoderXXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    d.backend.base_dir = dir;
    const std::string name = "semihost_decoder_" + std::to_string(getpid()) + ".txt";
    const std::string path = dir + "/" + name;
    const std::int32_t h = d.Open(name, 4);  // "w"
    ASSERT_GE(h, 3);
    d.PutText(DATA + 0x100, "file body\n");
    EXPECT_EQ(d.Run(0x05, {static_cast<std::uint32_t>(h), DATA + 0x100, 10}).result, 0);
    EXPECT_EQ(d.Run(0x02, {static_cast<std::uint32_t>(h)}).result, 0);
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "file body");

    const std::int32_t r = d.Open(name, 0);
    ASSERT_GE(r, 3);
    const std::uint32_t ru = static_cast<std::uint32_t>(r);
    EXPECT_EQ(d.Run(0x0C, {ru}).result, 10);
    // More than 16K is refused; exactly 16K is served (4 bytes left unread of 0x4000).
    const Outcome big = d.Run(0x06, {ru, BUF, 0x4001});
    EXPECT_EQ(big.code, 3);
    EXPECT_EQ(big.message, "Semi-hosting request to process >16K bytes");
    EXPECT_EQ(d.Run(0x06, {ru, BUF, 0x4000}).result, 0x4000 - 10);
    EXPECT_EQ(d.Get(BUF, 10), "file body\n");
    // At the end of the file: the whole length comes back unread and nothing is written.
    d.Put(BUF, "XXXX", 4);
    EXPECT_EQ(d.Run(0x06, {ru, BUF, 4}).result, 4);
    EXPECT_EQ(d.Get(BUF, 4), "XXXX");
    EXPECT_EQ(d.Run(0x0A, {ru, 5}).result, 0);
    EXPECT_EQ(d.Run(0x06, {ru, BUF, 4}).result, 0);
    EXPECT_EQ(d.Get(BUF, 4), "body");
    EXPECT_EQ(d.Run(0x02, {ru}).result, 0);
    d.PutText(DATA, name);
    EXPECT_EQ(d.Run(0x0E, {DATA, static_cast<std::uint32_t>(name.size())}).result, -1);  // relative to cwd
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());

    // Write data above 16K is refused before any target read.
    const Outcome w = d.Run(0x05, {1, DATA, 0x4001});
    EXPECT_EQ(w.code, 3);
    EXPECT_EQ(w.message, "Semi-hosting request to process 0x4001 (>0x4000) bytes");
}

// A target that names a FIFO nobody reads gets a failed open at once (the stub must not
// wait for a reader); one it reads from is at its end. A second thread opens the FIFO's other end
// after a few seconds, so an open that waited would come back with a handle.
TEST(SemihostDecoder, FifoWithoutPeerDoesNotHold) {
    Decoder d;
    std::string dir = Decoder::TmpDir() + "/semihost_fifoXXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    d.backend.base_dir = dir;
    const std::string path = dir + "/pipe";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (std::uint32_t mode : {4u, 8u}) {  // "w", "a"
        SCOPED_TRACE(mode);
        std::atomic<bool> done{false};
        std::thread peer([&] {
            for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (done) return;
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (fd >= 0) ::close(fd);
        });
        const std::int32_t h = d.Open("pipe", mode);
        done = true;
        peer.join();
        EXPECT_EQ(h, -1);
        EXPECT_EQ(d.backend.error, ENXIO);
        if (h >= 0) d.Run(0x02, {static_cast<std::uint32_t>(h)});
    }
    std::atomic<bool> done{false};
    std::thread peer([&] {
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    const std::int32_t r = d.Open("pipe", 0);  // "r"
    done = true;
    peer.join();
    ASSERT_GE(r, 3);
    EXPECT_EQ(d.Run(0x06, {static_cast<std::uint32_t>(r), BUF, 4}).result, 4);  // nothing read
    EXPECT_EQ(d.Run(0x02, {static_cast<std::uint32_t>(r)}).result, 0);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

TEST(SemihostDecoder, TmpnamTooShortLeavesBuffer) {
    Decoder d;
    d.Put(BUF, "keep", 4);
    EXPECT_EQ(d.Run(0x0D, {BUF, 1, 3}).result, 255);
    EXPECT_EQ(d.Errno(), 27);
    EXPECT_EQ(d.Get(BUF, 4), "keep");
    EXPECT_EQ(d.Run(0x0D, {BUF, 1, 64}).result, 0);
    const std::string name = d.Get(BUF, 64).c_str();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    // A fresh name each time, and no file left behind under it.
    EXPECT_EQ(d.Run(0x0D, {BUF, 2, 64}).result, 0);
    EXPECT_NE(std::string(d.Get(BUF, 64).c_str()), name);
    EXPECT_NE(::access((std::string(P_tmpdir) + "/" + name).c_str(), F_OK), 0);
}

TEST(SemihostDecoder, Write0StopsAtRegionEnd) {
    Decoder d;
    const std::uint32_t end = d.ram.base + d.ram.size;
    // No NUL before the region's end: the text runs up to the end.
    d.Put(end - 5, "tail!", 5);
    d.core->words[end] = 0x41414141;  // beyond the region: never read
    EXPECT_EQ(d.Run(0x04, {}, end - 5).result, 0);
    ASSERT_TRUE(d.chip.semihoster.FlushConsole());
    EXPECT_EQ(d.backend.Console(), "tail!");
    // A text spanning 1024-byte pieces arrives whole.
    const std::string long_text = std::string(1500, 'z') + "\n";
    d.PutText(DATA + 0x3F0, long_text);
    d.backend.writes.clear();
    EXPECT_EQ(d.Run(0x04, {}, DATA + 0x3F0).result, 0);
    EXPECT_EQ(d.backend.Console(), long_text);
}

TEST(SemihostDecoder, ConsoleLineBuffering) {
    Decoder d;
    d.PutText(DATA, "abc");
    EXPECT_EQ(d.Run(0x04, {}, DATA).result, 0);
    EXPECT_TRUE(d.backend.writes.empty());  // no newline yet
    d.PutText(DATA, "def\n");
    EXPECT_EQ(d.Run(0x04, {}, DATA).result, 0);
    ASSERT_EQ(d.backend.writes.size(), 1u);
    EXPECT_EQ(d.backend.writes[0].fd, 1);
    EXPECT_EQ(d.backend.writes[0].text, "abcdef\n");

    // A read flushes the prompt first.
    d.PutWords(DATA, {'>'});
    EXPECT_EQ(d.Run(0x03, {}, DATA).result, 0);
    d.backend.inputs.push_back("yes\n");
    EXPECT_EQ(d.Run(0x06, {0, BUF, 16}).result, 12);
    ASSERT_EQ(d.backend.writes.size(), 2u);
    EXPECT_EQ(d.backend.writes[1].text, ">");
    EXPECT_EQ(d.Get(BUF, 4), "yes\n");

    // A decoded stop flushes what is left.
    d.PutText(DATA, "partial");
    EXPECT_EQ(d.Run(0x04, {}, DATA).result, 0);
    EXPECT_EQ(d.backend.writes.size(), 2u);
    d.core->halted = true;
    d.core->dfsr = 1;
    char text[128];
    d.chip.PrcStopReason(text);  // the modelled core has no register file: only the flush counts here
    ASSERT_EQ(d.backend.writes.size(), 3u);
    EXPECT_EQ(d.backend.writes[2].text, "partial");

    // Direct console: straight to the back end with the handle number.
    d.backend.direct_console = true;
    d.PutText(DATA, "now");
    EXPECT_EQ(d.Run(0x05, {2, DATA, 3}).result, 0);
    ASSERT_EQ(d.backend.writes.size(), 4u);
    EXPECT_EQ(d.backend.writes[3].fd, 2);
}

TEST(SemihostDecoder, ConsoleReadInterruptsAndBadCounts) {
    Decoder d;
    // Ctrl-C: the request stops with the byte 3 as its message and a halt request.
    d.backend.read_error = 4;
    const Outcome o = d.Run(0x06, {0, BUF, 8});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.message, "\x03");
    EXPECT_TRUE(d.chip.halt_requested);
    // Every later request reports the stop until run control clears it.
    EXPECT_EQ(d.Run(0x31).code, 2);
    d.chip.halt_requested = false;
    d.Errno();
    // A back end claiming more bytes than asked is not believed: nothing is written back.
    d.Put(BUF, "....", 4);
    d.backend.inputs.push_back("abcd");
    d.backend.claim_extra = 100;
    EXPECT_EQ(d.Run(0x06, {0, BUF, 4}).result, -1);
    EXPECT_EQ(d.Errno(), 5);
    EXPECT_EQ(d.Get(BUF, 4), "....");
    // Read one character: end of input gives 255 with the back end's error.
    d.backend.claim_extra = 0;
    d.backend.read_error = 28;
    EXPECT_EQ(d.Run(0x07).result, 255);
    EXPECT_EQ(d.Errno(), 28);
    d.backend.inputs.push_back("q");
    EXPECT_EQ(d.Run(0x07).result, 'q');
}

TEST(SemihostDecoder, MailboxRegistration) {
    Decoder d;
    EXPECT_EQ(d.Run(0x201, {0x20002000}).result, 0);
    EXPECT_EQ(d.Run(0x201, {0x20002000}).result, 16);
    EXPECT_EQ(d.Run(0x200, {0x20002100}).result, 0);
    EXPECT_EQ(d.Run(0x200, {0x20002100}).result, 16);
    EXPECT_EQ(d.Run(0x202, {0x20003000}).result, 2);
    EXPECT_EQ(d.Run(0x202, {0x20002100}).result, 0);
    ASSERT_NE(d.chip.sh_streams.First(), nullptr);
    EXPECT_EQ(d.chip.sh_streams.First()->address, 0x20002000u);
    // A restart drops every stream.
    d.chip.semihoster.Reset();
    EXPECT_TRUE(d.chip.sh_streams.Empty());
    // Without a stream list the operations are not available.
    char message[64];
    std::int32_t result = 0;
    d.PutWords(BLOCK, {0x20002000});
    EXPECT_EQ(SemihostRequest(&d.chip.semihoster, nullptr, &d.chip, 0x200, BLOCK, message, sizeof message, &result), 0);
    EXPECT_EQ(result, 38);
}

TEST(SemihostDecoder, MailboxServedWhileRunning) {
    Decoder d;
    constexpr std::uint32_t BOX = 0x20002000;
    EXPECT_EQ(d.Run(0x200, {BOX}).result, 0);  // a stream with a decoder of its own
    // The target posts a write of "hi\n" to the console.
    d.PutText(DATA, "hi\n");
    d.PutWords(BLOCK, {1, DATA, 3});
    d.PutWords(BOX, {0x05, BLOCK, 0});
    d.chip.halted = false;
    bool done = false;
    ASSERT_EQ(d.chip.monitors.Run(&d.chip, &done), nullptr);
    EXPECT_EQ(d.Word(BOX), 0u);
    EXPECT_EQ(d.Word(BOX + 8), 0u);
    EXPECT_EQ(d.chip.fast_poll_count, 12);
    EXPECT_EQ(d.backend.Console(), "hi\n");  // through the chip's back end
    // An invalid request answers 255 and leaves the core as it was asked.
    d.PutWords(BOX, {0x100, BLOCK, 0});
    ASSERT_EQ(d.chip.monitors.Run(&d.chip, &done), nullptr);
    EXPECT_EQ(d.Word(BOX), 0u);
    EXPECT_EQ(d.Word(BOX + 8), 255u);
    // Without a back end in the chip the console request fails cleanly.
    d.chip.semihoster.SetHandler(nullptr);
    d.PutWords(BOX, {0x05, BLOCK, 0});
    ASSERT_EQ(d.chip.monitors.Run(&d.chip, &done), nullptr);
    EXPECT_EQ(d.Word(BOX + 8), 0xFFFFFFFFu);  // no back end: -1 with EBADF
}

TEST(SemihostDecoder, ReusedBlockCostsNoExtraRead) {
    Decoder d;
    d.PutText(DATA, "line\n");
    d.PutWords(BLOCK, {1, DATA, 5});
    EXPECT_EQ(d.Run(0x05).result, 0);
    // At the next stop the cache refresh rides in the batch that runs anyway.
    d.chip.semihoster.Cache().Refresh(&d.chip, false);
    std::uint32_t insn = 0;
    ASSERT_EQ(d.chip.MemReadWord(0x20000000, &insn, true, nullptr), nullptr);
    d.PutText(DATA, "LINE\n");  // changed after the refresh: the cache is what counts
    const int before = d.core->batches;
    EXPECT_EQ(d.Raw(0x05).result, 0);
    EXPECT_EQ(d.core->batches, before);
    EXPECT_EQ(d.backend.Console(), "line\nline\n");
}

}  // namespace

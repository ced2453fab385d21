// Semihosting requests from the target into the decoder: a random operation number, random
// parameter words and random target memory, served against a back end that answers with
// random counts and errors. Each request must end with one of the decoder's codes, and no
// host buffer may be touched beyond what was asked (the sanitizer watches). Names of host
// files come from a small fixed set inside a scratch directory, so that opens, removes and
// renames never reach anything else on the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/lane_core.h"
#include "processor/chip_supp.h"
#include "processor/semihoster.h"

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t Take(unsigned bytes) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            v = v << 8 | (n > 0 ? *p : 0);
            if (n > 0) {
                ++p;
                --n;
            }
        }
        return v;
    }
};

constexpr std::uint32_t RAM = 0x20000000;
constexpr std::uint32_t RAM_SIZE = 0x10000;
constexpr std::uint32_t BLOCK = RAM + 0x100;  // parameter block
constexpr std::uint32_t NAMES = RAM + 0x80;   // the host file name of a request
constexpr std::uint32_t NEW_NAMES = RAM + 0xC0;

// Operations the target may name, the unassigned ones among them.
constexpr std::uint32_t OPS[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                                 0x20, 0x30, 0x31, 0x32, 0x100, 0x200, 0x201, 0x202, 0x203, 0x204};
const char* const FILE_NAMES[] = {":tt", "f0", "f1", "", ":tt", "f2"};

// A back end whose every answer comes from the input: counts (even beyond what was asked),
// errors and handles.
class RandomBackend : public Semihosting_handler {
public:
    Input* in = nullptr;
    int Answer(int length) {
        const std::uint32_t pick = in->Take(1);
        if ((pick & 7) == 0) {
            error = static_cast<int>(in->Take(1));
            return -1;
        }
        if ((pick & 7) == 1) return static_cast<int>(in->Take(4));  // anything at all
        const int n = length > 0 ? static_cast<int>(in->Take(2) % (static_cast<unsigned>(length) + 2)) : 0;
        return n;
    }
    int Read(int, char* buffer, int length) override {
        const int n = Answer(length);
        // Fill only what was asked, whatever count is claimed.
        for (int i = 0; i < std::min(n, length); ++i) buffer[i] = static_cast<char>(in->Take(1));
        if (n < 0 && length > 0 && error == 4) buffer[0] = 3;
        return n;
    }
    int Write(int, char* buffer, int length) override {
        buffer[length] = 0;  // the spare byte the decoder leaves
        volatile char last = length > 0 ? buffer[length - 1] : 0;
        (void)last;
        return Answer(length);
    }
    int GetCmdline(char* buffer, int max_length) override {
        const int n = Answer(max_length);
        for (int i = 0; i < std::min(n, max_length); ++i) buffer[i] = static_cast<char>('a' + in->Take(1) % 26);
        if (n >= 0 && n < max_length) buffer[n] = 0;
        return n;
    }
    int Open(const char*, const char*) override { return Answer(64); }
    int Close(int) override { return Answer(1) > 0 ? 0 : -1; }
    int Seek(int, long, int) override { return Answer(1) > 0 ? 0 : -1; }
};

struct Target {
    LaneCore* core = new LaneCore;
    Chip_supp chip{core, nullptr};
    mem_region_t ram{};
    mem_region_t* regions = &ram;
    Target() {
        chip.MemConnect(0, -2, nullptr);
        chip.access_mode = Mem_ap::ACCESS_SIZED;
        core->packed = false;
        ram.kind = 8;
        ram.base = RAM;
        ram.size = RAM_SIZE;
        chip.region_list = &regions;
    }
    void PutByte(std::uint32_t a, std::uint8_t b) {
        std::uint32_t& w = core->words[a & ~3u];
        const unsigned shift = 8 * (a & 3u);
        w = (w & ~(0xFFu << shift)) | (std::uint32_t(b) << shift);
    }
    void PutText(std::uint32_t a, const char* text) {
        for (std::size_t i = 0; i <= std::strlen(text); ++i) PutByte(a + static_cast<std::uint32_t>(i), text[i]);
    }
};

// A parameter word: small values stay, others become an address in the RAM window or
// just outside it, where reads fail.
std::uint32_t Param(Input& in) {
    const std::uint32_t kind = in.Take(1);
    const std::uint32_t v = in.Take(2);
    switch (kind & 3) {
    case 0:
        return v & 0x3F;
    case 1:
        return RAM + (v % RAM_SIZE);
    case 2:
        return v | (in.Take(2) << 16);
    default:
        return (RAM + RAM_SIZE - 0x40) + (v & 0xFF);  // across the region's end
    }
}

}  // namespace

std::string g_scratch;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Host files the requests name live in a scratch directory of their own, removed at exit.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz_semihost.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) std::abort();
    g_scratch = dir;
    std::atexit([] {
        for (const char* name : {"f0", "f1", "f2"}) ::unlink((g_scratch + "/" + name).c_str());
        ::rmdir(g_scratch.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target* target = new Target;
    Input in{data, size};
    RandomBackend backend;
    backend.in = &in;
    backend.base_dir = ".";
    backend.cmdline_from_backend = in.Take(1) & 1;
    backend.direct_console = in.Take(1) & 1;
    target->core->words.clear();
    // The first bytes of RAM as the input gives them.
    const std::uint32_t fill = in.Take(2) & 0x3FF;
    for (std::uint32_t i = 0; i < fill; ++i) target->PutByte(RAM + 0x200 + i, static_cast<std::uint8_t>(in.Take(1)));

    Semihoster sh(&target->chip);
    SHStreams streams;
    if (in.Take(1) & 1) sh.SetHandler(&backend);
    while (in.n > 0) {
        const std::uint32_t pick = in.Take(1);
        const std::uint32_t op = pick < 0xF0 ? OPS[pick % (sizeof OPS / sizeof OPS[0])] : in.Take(4);
        std::uint32_t p[4];
        for (auto& w : p) w = Param(in);
        if (op == 0x01 || op == 0x0E || op == 0x0F || op == 0x12) {
            // Names from the fixed set, with the stated length or a shorter one.
            const char* name = FILE_NAMES[in.Take(1) % (sizeof FILE_NAMES / sizeof FILE_NAMES[0])];
            target->PutText(NAMES, name);
            p[0] = NAMES;
            const std::uint32_t len_at = op == 0x01 ? 2 : 1;
            p[len_at] = static_cast<std::uint32_t>(std::strlen(name)) - (in.Take(1) & 1 && *name ? 1 : 0);
            if (op == 0x0F) {
                const char* other = FILE_NAMES[in.Take(1) % (sizeof FILE_NAMES / sizeof FILE_NAMES[0])];
                target->PutText(NEW_NAMES, other);
                p[2] = NEW_NAMES;
                p[3] = static_cast<std::uint32_t>(std::strlen(other));
            }
        }
        for (unsigned i = 0; i < 4; ++i)
            for (unsigned b = 0; b < 4; ++b)
                target->PutByte(BLOCK + 4 * i + b, static_cast<std::uint8_t>(p[i] >> (8 * b)));
        if (in.Take(1) & 1) {
            sh.Cache().Refresh(&target->chip, in.Take(1) & 1);
            target->chip.MemFlush(nullptr);
        }
        char message[Semihoster::MESSAGE_SIZE];
        std::memset(message, 0x7f, sizeof message);
        std::int32_t result = 0;
        const int code = SemihostRequest(&sh, &streams, &target->chip, op, BLOCK, message, sizeof message, &result);
        if (code < Semihoster::CODE_CONTINUE || code > Semihoster::CODE_ERROR) std::abort();
        if (code == Semihoster::CODE_ERROR && std::memchr(message, 0, sizeof message) == nullptr) std::abort();
    }
    sh.FlushConsole();
    sh.SetHandler(nullptr);
    for (const char* name : {"f0", "f1", "f2"}) ::unlink(name);
    return 0;
}

// GDB's side of a File-I/O exchange: while a console read or write of the target waits on
// GDB, random "m", "M" and "F" packets (and stray bytes) arrive on the channel. Whatever
// they claim, the back end may touch no byte outside the request's buffer (sized exactly,
// so the sanitizer sees any overrun), must return at most the count asked for, and must
// end once GDB's bytes run out.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/lane_core.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_fileio.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "processor/chip_supp.h"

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

bool sink(const char* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) std::abort();
    return true;
}

std::string Pkt(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
}

struct Target {
    LaneCore* core = new LaneCore;
    Chip_supp chip{core, nullptr};
    Target() {
        core->halted = true;
        chip.PrcConnect(false, true, nullptr, nullptr, -1);
    }
};

// What GDB sends: a sequence of packets built from the input, at most what a pipe holds.
std::string Script(Input& in) {
    std::string s;
    while (in.n > 0 && s.size() < 60000) {
        const std::uint32_t kind = in.Take(1);
        char head[64];
        std::uint32_t offset = in.Take(2);
        if (kind & 0x10) offset |= 0xFFFF0000u;  // below DEADBEEF after the wrap
        const std::uint32_t address = Gdb_fileio::BUFFER_ADDRESS + offset;
        const std::uint32_t length = in.Take(2);
        switch (kind & 7) {
        case 0:
        case 1:
            std::snprintf(head, sizeof head, "m%x,%x", address, length);
            s += Pkt(head);
            break;
        case 2:
        case 3: {
            std::snprintf(head, sizeof head, "M%x,%x:", address, length);
            std::string p = head;
            const std::uint32_t count = in.Take(1) * 4;  // data bytes actually sent
            for (std::uint32_t i = 0; i < count && in.n > 0; ++i) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", in.Take(1));
                p += h;
            }
            s += Pkt(p);
            break;
        }
        case 4:
        case 5: {
            // F result[,errno[,C]]
            const std::int32_t result = static_cast<std::int32_t>(in.Take(2)) - 2;
            if (result < 0)
                std::snprintf(head, sizeof head, "F-%x,%x%s", -result, in.Take(1), (kind & 8) ? ",C" : "");
            else
                std::snprintf(head, sizeof head, "F%x%s", result, (kind & 8) ? ",0,C" : "");
            s += Pkt(head);
            break;
        }
        case 6:
            s += "+";
            break;
        default: {
            // Stray bytes as they come.
            const std::uint32_t count = in.Take(1) & 0x1F;
            for (std::uint32_t i = 0; i < count && in.n > 0; ++i) s += static_cast<char>(in.Take(1));
            break;
        }
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target* target = new Target;
    Input in{data, size};
    const std::uint32_t mode = in.Take(1);
    const int length = static_cast<int>(in.Take(2) % 0x4001);
    const std::string script = Script(in);

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::abort();
    if (!script.empty() && write(p[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
        std::abort();
    close(p[1]);

    Gdb_sp_rem gdb;
    gdb.log_comms = 0;
    gdb.SetProcessor(&target->chip);
    gdb.SetSender(sink);
    GdbChannel channel;
    channel.tcp = 0;
    channel.descriptor = p[0];
    channel.failed = 0;
    {
        Gdb_fileio fileio(&gdb, &channel);
        gdb.SetFileIo(&fileio);
        // The request's buffer exactly: length bytes and the spare one a write may use.
        std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(length) + 1]);
        std::memset(buffer.get(), 'x', static_cast<std::size_t>(length) + 1);
        int r;
        if (mode & 1) {
            r = fileio.Read(0, buffer.get(), length);
        } else {
            r = fileio.Write(1, buffer.get(), length);
        }
        if (r > length || r < -1) std::abort();
        if (gdb.fileio_active) std::abort();
        gdb.SetFileIo(nullptr);
    }
    close(p[0]);
    channel.descriptor = -1;
    return 0;
}

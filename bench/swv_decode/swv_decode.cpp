// swv_decode - how fast the ITM/DWT decoder turns SWO bytes into packets, as a ratio to a
// floor loop that pulls the same bytes through the same read callback and does nothing
// else (goal: at most 4), how many allocations it makes per packet (goal: 0), and how
// many sink writes binprot makes per 1000 samples against one per full frame of 128
// (goal: at most 1.05 times that floor).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mox/mox.h"
#include "pltool_exe/itm_decode.h"
#include "pltool_exe/outformat.h"

// Allocation calls from code linked into this program (the decoder, the protocol).
static uint64_t g_allocations = 0;
extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void *__wrap_malloc(size_t n)
{
    ++g_allocations;
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t m)
{
    ++g_allocations;
    return __real_calloc(n, m);
}
void *__wrap_realloc(void *p, size_t n)
{
    ++g_allocations;
    return __real_realloc(p, n);
}
}

namespace {

constexpr size_t kBytes = 10u << 20;

// Valid packets mixed as an instrumented program with timestamps and PC sampling emits
// them: each event is a stimulus write (a word on port 0, a character on port 1, a half
// word on port 2), a PC sample or an exception record, followed by a local timestamp (most
// short, some continued); a global timestamp pair every 256 events, an overflow every 4096
// and a synchronisation sequence every 8192.
std::vector<uint8_t> make_stream()
{
    std::vector<uint8_t> out;
    out.reserve(kBytes + 16);
    uint32_t x = 12345;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    auto bytes = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (uint32_t event = 0; out.size() < kBytes; ++event) {
        uint32_t r = rnd();
        unsigned pick = r % 20;
        if (pick < 10) {
            out.push_back(0x03); // port 0, word
            bytes(rnd(), 4);
        } else if (pick < 15) {
            out.push_back(0x09); // port 1, character
            out.push_back(static_cast<uint8_t>(0x20 + (r >> 8) % 95));
        } else if (pick < 17) {
            out.push_back(0x12); // port 2, half word
            bytes(r >> 8, 2);
        } else if (pick < 19) {
            out.push_back(0x17); // PC sample
            bytes(0x08000000u | (rnd() & 0xFFFFE), 4);
        } else {
            out.push_back(0x0E); // exception trace
            bytes((r >> 8) & 0x31FF, 2);
        }
        if ((r >> 16) % 10 < 7) {
            out.push_back(static_cast<uint8_t>(0x10 * (1 + (r >> 20) % 6)));
        } else {
            out.push_back(0xC0);
            out.push_back(static_cast<uint8_t>(0x80 | (r >> 20)));
            out.push_back(static_cast<uint8_t>((r >> 27) & 0x7F));
        }
        if (event % 256 == 255) {
            out.insert(out.end(), {0x94, static_cast<uint8_t>(0x80 | r), static_cast<uint8_t>(r >> 9 & 0x1F)});
            out.insert(out.end(), {0xB4, static_cast<uint8_t>(r >> 18 & 0x7F)});
        }
        if (event % 4096 == 4095)
            out.push_back(0x70);
        if (event % 8192 == 8191)
            out.insert(out.end(), {0, 0, 0, 0, 0, 0x80});
    }
    return out;
}

struct Feed {
    const uint8_t *data;
    size_t pos, size;
};

// The one read callback both loops use.
__attribute__((noinline)) int next_byte(void *user)
{
    auto *f = static_cast<Feed *>(user);
    return f->pos < f->size ? f->data[f->pos++] : -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Counting sink for binprot.
size_t g_sink_writes = 0;
size_t count_write(mox_sink_t *, const char *, size_t n)
{
    ++g_sink_writes;
    return n;
}
bool count_putc(mox_sink_t *, int)
{
    ++g_sink_writes;
    return true;
}

} // namespace

int main()
{
    std::vector<uint8_t> data = make_stream();
    const double mb = static_cast<double>(data.size()) / (1 << 20);

    // The floor (every byte through the callback, nothing else) and the decoder take turns,
    // and each keeps its best time, so that load on the machine touches both alike.
    double floor_s = 1e9, decode_s = 1e9;
    uint64_t sum = 0, packets = 0, allocations = 0;
    for (int rep = 0; rep < 7; ++rep) {
        Feed f{data.data(), 0, data.size()};
        auto t0 = std::chrono::steady_clock::now();
        for (int c; (c = next_byte(&f)) >= 0;)
            sum += static_cast<unsigned>(c);
        double s = seconds_since(t0);
        floor_s = s < floor_s ? s : floor_s;

        f = Feed{data.data(), 0, data.size()};
        itm_decoder_t *d = itm_decoder_new(next_byte, &f, false);
        if (!d)
            return 1;
        itm_packet_t p;
        uint64_t n = 0, before = g_allocations;
        t0 = std::chrono::steady_clock::now();
        while (itm_decoder_next(d, &p))
            ++n;
        s = seconds_since(t0);
        allocations = g_allocations - before;
        itm_decoder_free(&d);
        packets = n;
        decode_s = s < decode_s ? s : decode_s;
    }
    std::printf("swv_decode: %.1f MB, %llu packets: decode %.1f MB/s, floor %.1f MB/s, ratio %.2f (goal <= 4)\n", mb,
                static_cast<unsigned long long>(packets), mb / decode_s, mb / floor_s, decode_s / floor_s);
    std::printf("swv_decode: allocations per packet %.6f (goal 0)\n",
                packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0.0);

    // binprot: 100000 samples of one source, then the block end.
    mox_sink_t sink;
    mox_sink_init(&sink, count_putc, nullptr, nullptr);
    sink.write = count_write;
    outformat_inst_t *inst = outformat_binprot.create();
    if (!inst)
        return 1;
    inst->bind(inst->io_user, &sink);
    analog_source_slot_t slot{};
    slot.id = 1;
    slot.rate = 100000;
    constexpr int kSamples = 100000;
    uint64_t before = g_allocations;
    for (int i = 0; i < kSamples; ++i)
        inst->sample(&sink, inst->sample_user, &slot, static_cast<uint64_t>(i) * 10, static_cast<uint32_t>(i));
    inst->block_end(&sink, inst->block_end_user, &slot, nullptr);
    uint64_t sample_allocations = g_allocations - before;
    outformat_binprot.destroy(&sink, inst);
    double per_1000 = static_cast<double>(g_sink_writes) * 1000.0 / kSamples;
    double floor_writes = 1000.0 / 128.0;
    std::printf("swv_decode: binprot %.3f sink writes per 1000 samples, floor %.3f, ratio %.3f (goal <= 1.05), "
                "%llu allocations\n",
                per_1000, floor_writes, per_1000 / floor_writes, static_cast<unsigned long long>(sample_allocations));
    return sum == 0; // keeps the floor loop's work
}

// ITM/DWT decoder: random bytes decoded whole and in chunks of random size (drawn from a
// hash of the input, so seeds are plain trace captures); the two packet lists must be
// equal, in normal and in all-BAD mode. Every packet is also printed as `stream.swvparse`
// prints it, with the packet bytes, into a memory sink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "pltool_exe/itm_decode.h"
#include "pltool_exe/swvparse.h"

namespace {

struct Feed {
    const uint8_t *data;
    size_t pos, end;
};

int feed_next(void *user)
{
    auto *f = static_cast<Feed *>(user);
    return f->pos < f->end ? f->data[f->pos++] : -1;
}

bool same(const itm_packet_t &a, const itm_packet_t &b)
{
    return a.kind == b.kind && a.value == b.value && a.ext == b.ext;
}

// Decodes data[0, size) in chunks whose ends `next_end` picks; prints when a sink is given.
std::vector<itm_packet_t> decode(const uint8_t *data, size_t size, bool all_bad, uint64_t seed, mox_sink_t *sink)
{
    Feed feed{data, 0, 0};
    swvparse_input_t in{};
    in.next = feed_next;
    in.ctx = &feed;
    std::vector<itm_packet_t> out;
    itm_decoder_t *d = itm_decoder_new(swvparse_getc, &in, all_bad);
    if (!d)
        abort();
    itm_packet_t p;
    do {
        if (seed) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            size_t step = 1 + seed % 64;
            feed.end = size - feed.end < step ? size : feed.end + step;
        } else {
            feed.end = size;
        }
        for (;;) {
            swvparse_packet_begin(&in);
            if (!itm_decoder_next(d, &p))
                break;
            if (p.kind < ITM_BAD || p.kind > ITM_HARDSRC || (p.kind == ITM_SOFTSRC && (p.b < 1 || p.b > 4)))
                abort();
            out.push_back(p);
            if (sink)
                swvparse_print(sink, &p, &in, true);
        }
    } while (feed.end < size);
    if (static_cast<size_t>(in.count) != size)
        abort();
    itm_decoder_free(&d);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t seed = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        seed = (seed ^ data[i]) * 1099511628211ull;
    seed |= 1;
    for (bool all_bad : {false, true}) {
        mox_sink_t sink;
        mox_sink_buffer_init(&sink);
        auto whole = decode(data, size, all_bad, 0, &sink);
        mox_sink_buffer_release(&sink);
        auto chunked = decode(data, size, all_bad, seed, nullptr);
        if (whole.size() != chunked.size())
            abort();
        for (size_t i = 0; i < whole.size(); ++i)
            if (!same(whole[i], chunked[i]))
                abort();
    }
    return 0;
}

// itm_decode.cpp - the ITM/DWT packet decoder: header classification, payload collection
// (fixed length for source packets, bit-7 continuation for the others) and the field rules
// of each packet kind. Every byte sequence decodes to some packet list; the payload never
// holds more than its seven bytes.
#include "pltool_exe/itm_decode.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kZerosAtRest = 6;
constexpr int kBudgetAtRest = 100;

// The 7-bit groups of payload[from, to), first byte lowest, shifted left by `shift`; groups
// that would land beyond 64 bits are dropped.
uint64_t groups7(const itm_decoder_t *d, unsigned from, unsigned to, unsigned shift)
{
    uint64_t v = 0;
    for (unsigned i = from; i < to; ++i, shift += 7)
        if (shift < 64)
            v |= static_cast<uint64_t>(d->payload[i] & 0x7F) << shift;
    return v;
}

void clear(itm_packet_t *out, int kind)
{
    std::memset(out, 0, sizeof *out);
    out->kind = kind;
}

void emit_source(const itm_decoder_t *d, itm_packet_t *out)
{
    clear(out, (d->header & 4) ? ITM_HARDSRC : ITM_SOFTSRC);
    uint32_t v = 0;
    for (unsigned i = 0; i < d->len && i < 4; ++i)
        v |= static_cast<uint32_t>(d->payload[i]) << (8 * i);
    out->value = v;
    out->a = static_cast<uint8_t>(d->header >> 3);
    out->b = d->len;
}

void emit_localts(const itm_decoder_t *d, itm_packet_t *out)
{
    clear(out, ITM_LOCALTS);
    out->value = static_cast<uint32_t>(groups7(d, 0, d->len, 0));
    out->a = (d->header >> 4) & 1;
    out->b = (d->header >> 5) & 1;
}

void emit_globllo(const itm_decoder_t *d, itm_packet_t *out)
{
    clear(out, ITM_GLOBLLO);
    if (d->len == 0)
        return;
    unsigned last = d->len - 1u;
    uint64_t v = groups7(d, 0, last, 0);
    unsigned top = 7 * last;
    if (top < 64)
        v |= static_cast<uint64_t>(d->payload[last] & 0x1F) << top;
    out->value = static_cast<uint32_t>(v);
    out->a = (d->payload[last] >> 6) & 1;
    out->b = (d->payload[last] >> 5) & 1;
}

void emit_globlhi(const itm_decoder_t *d, itm_packet_t *out)
{
    clear(out, ITM_GLOBLHI);
    out->value = groups7(d, 0, d->len, 26);
}

void emit_extension(const itm_decoder_t *d, itm_packet_t *out)
{
    clear(out, ITM_EXTENSN);
    out->value = (d->header >> 2) & 1;
    uint32_t ext = (d->header >> 4) & 7;
    unsigned n = d->len < 3 ? d->len : 3;
    ext |= static_cast<uint32_t>(groups7(d, 0, n, 3));
    if (d->len >= 4)
        ext |= static_cast<uint32_t>(d->payload[3]) << 24;
    out->ext = ext;
}

void emit_protbad(const itm_decoder_t *, itm_packet_t *out) { clear(out, ITM_PROTBAD); }

void at_rest(itm_decoder_t *d)
{
    d->handler = nullptr;
    d->continued = false;
    d->budget = kBudgetAtRest;
    d->in_packet = false;
    d->header = 0;
    d->len = 0;
    std::memset(d->payload, 0, sizeof d->payload);
}

// Starts a packet with a payload to read.
void start(itm_decoder_t *d, itm_packet_fn handler, bool continued, int budget)
{
    d->handler = handler;
    d->continued = continued;
    d->budget = budget;
    d->in_packet = true;
}

// Classifies header h. Returns true when the packet is complete without payload (the
// record is then filled), false when a payload follows.
bool classify(itm_decoder_t *d, int h, itm_packet_t *out)
{
    d->header = static_cast<uint8_t>(h);
    if (d->all_bad) {
        clear(out, ITM_BAD);
        return true;
    }
    if (h & 3) {
        static const int kLength[4] = {0, 1, 2, 4};
        start(d, emit_source, false, kLength[h & 3]);
        return false;
    }
    if (h == 0x70) {
        clear(out, ITM_OVRFLOW);
        return true;
    }
    switch (h & 0xF) {
    case 0x0:
        if ((h & 0x70) == 0 || (h & 0x70) == 0x70) {
            start(d, emit_protbad, true, 7);
            return false;
        }
        if (h & 0x80) {
            start(d, emit_localts, true, 7);
            return false;
        }
        clear(out, ITM_LOCALTS);
        out->value = (h >> 4) & 7;
        return true;
    case 0x4:
        if ((h & 0xB0) == 0xB0) {
            start(d, emit_globlhi, true, 7);
            return false;
        }
        if ((h & 0xB0) == 0x90) {
            start(d, emit_globllo, true, 7);
            return false;
        }
        if (h & 0x80) {
            start(d, emit_protbad, true, 7);
            return false;
        }
        clear(out, ITM_PROTBAD);
        return true;
    default: // 0x8 and 0xC: extension
        if (h & 0x80) {
            start(d, emit_extension, true, 4);
            return false;
        }
        d->len = 0;
        emit_extension(d, out);
        return true;
    }
}

} // namespace

extern "C" itm_decoder_t *itm_decoder_new(itm_read_fn read, void *user, bool all_bad)
{
    auto *d = static_cast<itm_decoder_t *>(std::calloc(1, sizeof(itm_decoder_t)));
    if (!d)
        return nullptr;
    d->read = read;
    d->user = user;
    d->all_bad = all_bad;
    itm_decoder_reset(d);
    return d;
}

extern "C" void itm_decoder_reset(itm_decoder_t *d)
{
    if (!d)
        return;
    at_rest(d);
    d->zeros = kZerosAtRest;
}

extern "C" void *itm_decoder_user(const itm_decoder_t *d) { return d ? d->user : nullptr; }

extern "C" void itm_decoder_free(itm_decoder_t **d)
{
    if (!d || !*d)
        return;
    std::free(*d);
    *d = nullptr;
}

extern "C" int itm_decoder_next(itm_decoder_t *d, itm_packet_t *out)
{
    if (!d || !d->read || !out)
        return 0;
    if (!d->in_packet) {
        at_rest(d);
        // Between packets. The zero count survives the end of the input, so that a
        // synchronisation sequence split across two reads is still recognised.
        for (;;) {
            int c = d->read(d->user);
            if (c < 0)
                return 0;
            c &= 0xFF;
            if (c == 0) {
                if (d->zeros > 1)
                    --d->zeros;
                continue;
            }
            bool sync = c == 0x80 && d->zeros == 1;
            d->zeros = kZerosAtRest;
            if (sync) {
                clear(out, ITM_SYNC);
                return 1;
            }
            if (classify(d, c, out))
                return 1;
            break;
        }
    }
    // Payload bytes: zero bytes and 0x80 here are data.
    for (;;) {
        int c = d->read(d->user);
        if (c < 0)
            return 0;
        c &= 0xFF;
        if (d->len < sizeof d->payload)
            d->payload[d->len++] = static_cast<uint8_t>(c);
        --d->budget;
        if (d->budget <= 0 || (d->continued && !(c & 0x80)) || d->len >= sizeof d->payload)
            break;
    }
    itm_packet_fn handler = d->handler;
    if (handler)
        handler(d, out);
    else
        clear(out, ITM_PROTBAD);
    d->in_packet = false;
    d->handler = nullptr;
    return 1;
}

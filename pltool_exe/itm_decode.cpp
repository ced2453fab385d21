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

inline void clear(itm_packet_t *out, int kind)
{
    out->kind = kind;
    out->value = 0;
    out->ext = 0; // also A and B
}

inline void emit_source(const itm_decoder_t *d, itm_packet_t *out)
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

// The payload bytes are not cleared: only the first `len` of them are ever read.
void at_rest(itm_decoder_t *d)
{
    d->handler = nullptr;
    d->continued = false;
    d->budget = kBudgetAtRest;
    d->in_packet = false;
    d->header = 0;
    d->len = 0;
}

// What a header byte starts: a packet complete in itself (kind, value and extension value
// follow from the header alone) or a payload with its budget, mode and handler. One row per
// byte, so classifying a header is one look-up.
enum : uint8_t { kSource, kLocalTs, kGlobalHi, kGlobalLo, kExtension, kReserved };

struct HeaderRow {
    uint8_t kind; // non-zero: complete without payload
    uint8_t value;
    uint8_t ext;
    uint8_t budget;
    bool continued;
    uint8_t handler;
};

constexpr HeaderRow header_row(int h)
{
    if (h & 3)
        return {0, 0, 0, static_cast<uint8_t>((h & 3) == 3 ? 4 : (h & 3)), false, kSource};
    if (h == 0x70)
        return {ITM_OVRFLOW, 0, 0, 0, false, 0};
    switch (h & 0xF) {
    case 0x0:
        if ((h & 0x70) == 0 || (h & 0x70) == 0x70)
            return {0, 0, 0, 7, true, kReserved};
        if (h & 0x80)
            return {0, 0, 0, 7, true, kLocalTs};
        return {ITM_LOCALTS, static_cast<uint8_t>((h >> 4) & 7), 0, 0, false, 0};
    case 0x4:
        if ((h & 0xB0) == 0xB0)
            return {0, 0, 0, 7, true, kGlobalHi};
        if ((h & 0xB0) == 0x90)
            return {0, 0, 0, 7, true, kGlobalLo};
        if (h & 0x80)
            return {0, 0, 0, 7, true, kReserved};
        return {ITM_PROTBAD, 0, 0, 0, false, 0};
    default: // 0x8 and 0xC: extension
        if (h & 0x80)
            return {0, 0, 0, 4, true, kExtension};
        return {ITM_EXTENSN, static_cast<uint8_t>((h >> 2) & 1), static_cast<uint8_t>((h >> 4) & 7), 0, false, 0};
    }
}

struct HeaderTable {
    HeaderRow rows[256];
    constexpr HeaderTable() : rows()
    {
        for (int h = 0; h < 256; ++h)
            rows[h] = header_row(h);
    }
};
constexpr HeaderTable kHeaders;

const itm_packet_fn kHandlers[] = {emit_source, emit_localts, emit_globlhi, emit_globllo, emit_extension, emit_protbad};

// Classifies header h. Returns true when the packet is complete without payload (the
// record is then filled), false when a payload follows.
inline bool classify(itm_decoder_t *d, int h, itm_packet_t *out)
{
    d->header = static_cast<uint8_t>(h);
    d->len = 0;
    if (d->all_bad) {
        clear(out, ITM_BAD);
        return true;
    }
    const HeaderRow &row = kHeaders.rows[h];
    if (row.kind) {
        out->kind = row.kind;
        out->value = row.value;
        out->ext = row.ext;
        return true;
    }
    d->handler = kHandlers[row.handler];
    d->continued = row.continued;
    d->budget = row.budget;
    d->in_packet = true;
    return false;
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
        // Between packets (the fields of the last packet are replaced as the next header
        // is classified). The zero count survives the end of the input, so that a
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
    // Payload bytes: zero bytes and 0x80 here are data. Kept in locals while reading and
    // stored back when the input runs dry inside the packet.
    unsigned len = d->len;
    int budget = d->budget;
    const bool continued = d->continued;
    for (;;) {
        int c = d->read(d->user);
        if (c < 0) {
            d->len = static_cast<uint8_t>(len);
            d->budget = budget;
            return 0;
        }
        d->payload[len++] = static_cast<uint8_t>(c);
        if (--budget <= 0 || (continued && !(c & 0x80)) || len >= sizeof d->payload)
            break;
    }
    d->len = static_cast<uint8_t>(len);
    d->budget = budget;
    d->in_packet = false;
    if (d->handler == emit_source)
        emit_source(d, out); // the common case, called directly
    else if (d->handler)
        d->handler(d, out);
    else
        clear(out, ITM_PROTBAD);
    return 1;
}

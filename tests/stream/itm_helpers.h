// Decoding helpers for the ITM/DWT decoder checks: a byte buffer as the decoder's source,
// whole or as two reads cut at an offset, and packets compared field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "pltool_exe/itm_decode.h"

namespace itmtest {

struct Bytes {
    const std::vector<uint8_t> *data;
    size_t pos = 0;
    size_t end = 0;
};

inline int next_byte(void *user)
{
    auto *b = static_cast<Bytes *>(user);
    return b->pos < b->end ? (*b->data)[b->pos++] : -1;
}

// Decodes data[0, cut) and then, after the first read ran dry, data[cut, size).
inline std::vector<itm_packet_t> decode(const std::vector<uint8_t> &data, size_t cut = SIZE_MAX, bool all_bad = false)
{
    Bytes b{&data, 0, cut < data.size() ? cut : data.size()};
    std::vector<itm_packet_t> out;
    itm_decoder_t *d = itm_decoder_new(next_byte, &b, all_bad);
    if (!d)
        return out;
    itm_packet_t p;
    for (int pass = 0; pass < 2; ++pass) {
        while (itm_decoder_next(d, &p))
            out.push_back(p);
        b.end = data.size();
    }
    itm_decoder_free(&d);
    return out;
}

inline bool same(const itm_packet_t &a, const itm_packet_t &b)
{
    return a.kind == b.kind && a.value == b.value && a.ext == b.ext;
}

inline bool same(const std::vector<itm_packet_t> &a, const std::vector<itm_packet_t> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

} // namespace itmtest

// Decoding of analog sample blocks. One walk over a table of layouts reads a block in
// place, checks its sources, gives every sample or averaged record its 64-bit time and its
// calibrated (range-shared, or paired into a product) value, and hands them to one of
// three emitters: the output instance of a spool, a result vector of interpreter values,
// or nothing (the raw decoder keeps the payload whole).
#include "pltool_exe/analog_blocks.h"

#include <cstdio>
#include <cstring>

const char ANALOG_AVE12_UNKNOWN[] = "12-bit averages sample source not recognized";
const char ANALOG_AVE12_INACTIVE[] = "data from inactive 12-bit averages sample source";
const char ANALOG_DATA12_INACTIVE[] = "data from inactive 12-bit sample source";
const char ANALOG_X_UNKNOWN[] = "16-bit sample source not recognized";
const char ANALOG_X_INACTIVE[] = "data from inactive 16-bit sample source";
const char ANALOG_PAIR_RATES[] = "paired 16-bit sample sources have different rates";
const char ANALOG_GETBUFFER_BAD_HEADER[] = "Response to VOLTAGE GETBUFFER did not include valid header (not implemented?)";
const char ANALOG_GETBUFFER_UNKNOWN[] = "Unknown header type in VOLTAGE_GETBUFFER response";
const char ANALOG_GET_BAD_HEADER[] = "Response to VOLTAGE GET did not include valid header (not implemented?)";
const char ANALOG_TOO_MANY_BYTES[] = "read more analog bytes from HID than possible";

namespace {

const char CODEID[] = "pltool";

uint32_t rd16(const uint8_t *p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
uint32_t rd24(const uint8_t *p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
uint32_t rd32(const uint8_t *p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24; }

// Rounds a non-negative double (negative and NaN give 0, too large the largest value).
uint64_t round_u64(double x)
{
    if (!(x > 0))
        return 0;
    x += 0.5;
    if (x >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

uint32_t clamp_u32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// ---- emitters ---------------------------------------------------------------------------

struct emitter {
    virtual const char *sample(const analog_source_slot_t *slot, uint64_t time, uint32_t value) = 0;
    virtual const char *average(const analog_source_slot_t *slot, uint64_t time, uint32_t count, uint64_t sum,
                                uint32_t min, uint32_t max) = 0;
    virtual const char *trigger(uint64_t time, uint32_t event) = 0;
    virtual const char *block_end(const analog_source_slot_t *slot, const char *error) = 0;

 protected:
    ~emitter() = default;
};

struct outformat_emitter final : emitter {
    outformat_inst_t *inst;
    mox_sink_t *sink;
    outformat_emitter(outformat_inst_t *i, mox_sink_t *s) : inst(i), sink(s) {}
    const char *sample(const analog_source_slot_t *slot, uint64_t time, uint32_t value) override
    {
        return inst->sample ? inst->sample(sink, inst->sample_user, slot, time, value) : nullptr;
    }
    const char *average(const analog_source_slot_t *slot, uint64_t time, uint32_t count, uint64_t sum, uint32_t min,
                        uint32_t max) override
    {
        return inst->average ? inst->average(sink, inst->average_user, slot, time, count, sum, min, max) : nullptr;
    }
    const char *trigger(uint64_t time, uint32_t event) override
    {
        return inst->trigger ? inst->trigger(sink, inst->trigger_user, time, event) : nullptr;
    }
    const char *block_end(const analog_source_slot_t *slot, const char *error) override
    {
        return inst->block_end ? inst->block_end(sink, inst->block_end_user, slot, error) : nullptr;
    }
};

// Entries of one block as [source, entry, entry ...]; the vector is made at the first entry.
struct values_emitter final : emitter {
    mox_dir_t *vec = nullptr;
    int n = 0;
    void add(const analog_source_slot_t *slot, mox_dir_t *entry)
    {
        if (!entry)
            return;
        if (!vec) {
            vec = mox_vector_new();
            if (!vec)
                return;
            mox_dir_set_index(vec, n++, mox_or_null(mox_int_new(slot->id)));
        }
        mox_dir_set_index(vec, n++, mox_dir_value(entry));
    }
    static mox_value_t *num(int64_t v) { return mox_or_null(mox_int_new(v)); }
    const char *sample(const analog_source_slot_t *slot, uint64_t time, uint32_t value) override
    {
        mox_dir_t *e = mox_vector_new();
        if (e) {
            mox_dir_set_index(e, 0, num(static_cast<int64_t>(time)));
            mox_dir_set_index(e, 1, num(value));
        }
        add(slot, e);
        return nullptr;
    }
    const char *average(const analog_source_slot_t *slot, uint64_t time, uint32_t count, uint64_t sum, uint32_t min,
                        uint32_t max) override
    {
        mox_dir_t *e = mox_vector_new();
        if (e) {
            mox_dir_set_index(e, 0, num(static_cast<int64_t>(time)));
            mox_dir_set_index(e, 1, num(static_cast<int64_t>(sum)));
            mox_dir_set_index(e, 2, num(min));
            mox_dir_set_index(e, 3, num(max));
            mox_dir_set_index(e, 4, num(count));
        }
        add(slot, e);
        return nullptr;
    }
    const char *trigger(uint64_t, uint32_t) override { return nullptr; }
    const char *block_end(const analog_source_slot_t *, const char *) override { return nullptr; }
};

// ---- layouts ----------------------------------------------------------------------------

// One averaged record of a source: sample count, sum, minimum and maximum.
struct avg {
    uint32_t count;
    uint64_t sum;
    uint64_t min, max;
};

// A data block holds the records of one source, or of a pair of sources at one rate.
// Sampled layouts: a 32-bit time, the source bytes, then samples at the sources' rate,
// `sample_bits` each (both of a pair's samples together). Averaged layouts: the source
// bytes, then records of `record` bytes, each starting with its own 32-bit time; a record
// timed 0 is skipped together with the record after it.
struct layout {
    uint8_t type;
    bool averaged;
    size_t source_at;     // offset of the first source byte
    int source_shift;     // the source number is that byte shifted right by this
    size_t sources;       // 1, or 2 for a pair
    long header_bits;     // sampled: bits before the first sample
    long sample_bits;     // sampled: bits of one sample (of a pair's two)
    size_t record;        // averaged: bytes of one record
    const char *unknown;  // a source number out of range
    const char *inactive; // a source not active or without a rate
    uint32_t (*sample)(const uint8_t *p, long i, size_t which);
    avg (*average)(const uint8_t *q, size_t which, size_t len);
};

// 12-bit samples packed in three bytes a pair; the first sits in the source byte's low half.
uint32_t data12_sample(const uint8_t *p, long i, size_t)
{
    if (i == 0)
        return static_cast<uint32_t>(p[5] << 4 | (p[4] & 0x0F));
    long k = (i - 1) / 2;
    if (i % 2 == 1)
        return static_cast<uint32_t>((p[7 + 3 * k] & 0xF0) << 4 | p[6 + 3 * k]);
    return static_cast<uint32_t>(p[8 + 3 * k] << 4 | (p[7 + 3 * k] & 0x0F));
}

uint32_t xdata16_sample(const uint8_t *p, long i, size_t) { return rd16(p + 5 + 2 * i); }
uint32_t xdata16pair_sample(const uint8_t *p, long i, size_t which) { return rd16(p + 6 + 4 * i + 2 * which); }

// The 12-bit average's count is the block's, not the record's.
avg avedata12_average(const uint8_t *q, size_t, size_t len)
{
    const long count = (static_cast<long>(len) * 8 - 32) / 12;
    return avg{static_cast<uint32_t>(count > 0 ? count : 0), rd24(q + 4),
               static_cast<uint64_t>((q[8] & 0xF0) << 4 | q[7]), static_cast<uint64_t>(q[9] << 4 | (q[8] & 0x0F))};
}

// A pair's second source shares the first one's count.
avg xavedata16_average(const uint8_t *q, size_t which, size_t)
{
    uint32_t w = rd32(q + 4);
    avg a{(w >> 30) << 8 | q[8], w & 0x3FFFFFFFu, rd16(q + 9), rd16(q + 11)};
    if (which == 0)
        return a;
    return avg{a.count, rd32(q + 13), rd16(q + 17), rd16(q + 19)};
}

const layout LAYOUTS[] = {
    {ANALOG_DATA12, false, 4, 4, 1, 36, 12, 0, ANALOG_DATA12_INACTIVE, ANALOG_DATA12_INACTIVE, data12_sample,
     nullptr},
    {ANALOG_XDATA16, false, 4, 0, 1, 40, 16, 0, ANALOG_X_UNKNOWN, ANALOG_X_INACTIVE, xdata16_sample, nullptr},
    {ANALOG_XDATA16PAIR, false, 4, 0, 2, 48, 32, 0, ANALOG_X_UNKNOWN, ANALOG_X_INACTIVE, xdata16pair_sample,
     nullptr},
    {ANALOG_AVEDATA12, true, 0, 0, 1, 0, 0, 10, ANALOG_AVE12_UNKNOWN, ANALOG_AVE12_INACTIVE, nullptr,
     avedata12_average},
    {ANALOG_XAVEDATA16, true, 0, 0, 1, 0, 0, 13, ANALOG_X_UNKNOWN, ANALOG_X_INACTIVE, nullptr, xavedata16_average},
    {ANALOG_XAVEDATA16PAIR, true, 0, 0, 2, 0, 0, 21, ANALOG_X_UNKNOWN, ANALOG_X_INACTIVE, nullptr,
     xavedata16_average},
};

// ---- sources and scaling ----------------------------------------------------------------

struct decoder {
    analog_decode_ctx_t *ctx;
    emitter *out;

    analog_source_slot_t *slot(unsigned id) { return id < ANALOG_SOURCES ? &ctx->state->slots[id] : nullptr; }
    static bool usable(const analog_source_slot_t *s) { return s && s->active && s->rate != 0; }

    // The slot a source's values are reported under: its range share when that names
    // another source 0..15, else itself.
    const analog_source_slot_t *reporting(const analog_source_slot_t *s)
    {
        if (!s->info_valid)
            return s;
        int r = s->info.range_share;
        int own = static_cast<int>(s - ctx->state->slots);
        if (r < 0 || r >= ANALOG_SOURCES || r == own)
            return s;
        return &ctx->state->slots[r];
    }

    static double range_ratio(const analog_source_slot_t *own, const analog_source_slot_t *to)
    {
        uint64_t num = to->info.unit_div * own->info.unit_mul;
        uint64_t den = to->info.unit_mul * own->info.unit_div;
        return den == 0 ? 1.0 : static_cast<double>(num) / static_cast<double>(den);
    }

    static double calibrate(const analog_source_info_t &i, double s, double offset_times)
    {
        double div = i.cal_div ? static_cast<double>(i.cal_div) : 1.0;
        return s * static_cast<double>(i.cal_mul) / div + static_cast<double>(i.cal_offset) * offset_times;
    }

    // One raw count as a calibrated value in the units of its reporting source.
    uint64_t scale_sample(const analog_source_slot_t *s, uint32_t raw, const analog_source_slot_t **rep)
    {
        *rep = reporting(s);
        if (!s->info_valid)
            return raw;
        uint64_t v = round_u64(calibrate(s->info, raw, 1));
        if (*rep != s)
            v = round_u64(static_cast<double>(v) * range_ratio(s, *rep));
        return v;
    }

    // `scale_average`: min and max as samples, the sum with the offset once per sample.
    avg scale_average(const analog_source_slot_t *s, avg a, const analog_source_slot_t **rep)
    {
        *rep = reporting(s);
        if (!s->info_valid)
            return a;
        avg r = a;
        r.min = round_u64(calibrate(s->info, static_cast<double>(a.min), 1));
        r.max = round_u64(calibrate(s->info, static_cast<double>(a.max), 1));
        r.sum = round_u64(calibrate(s->info, static_cast<double>(a.sum), a.count));
        if (*rep != s) {
            double k = range_ratio(s, *rep);
            r.sum = round_u64(static_cast<double>(r.sum) * k);
            r.min = round_u64(static_cast<double>(r.min) * k);
            r.max = round_u64(static_cast<double>(r.max) * k);
        }
        return r;
    }

    // The product record of a pair whose sources share a point set, or null.
    const analog_source_slot_t *product(const analog_source_slot_t *a, const analog_source_slot_t *b)
    {
        if (!a->info_valid || !b->info_valid)
            return nullptr;
        int ps = a->info.point_share;
        if (ps < 0 || ps >= ANALOG_SOURCES || b->info.point_share != ps)
            return nullptr;
        analog_source_slot_t *p = &ctx->product;
        std::memset(p, 0, sizeof *p);
        p->id = static_cast<uint32_t>(ps);
        p->rate = a->rate;
        analog_source_info_default(&p->info);
        p->active = true;
        return p;
    }

    static double divisor(const analog_source_slot_t *a) { return a->info.range_ratio ? a->info.range_ratio : 1.0; }

    uint64_t stamp(uint32_t t32)
    {
        uint64_t s = t32;
        clock_extend(ctx->clock, &s);
        return s;
    }

    // Time of sample i of a block stamped t32 at `rate` Hz, extended.
    uint64_t sample_time(uint32_t t32, uint32_t rate, uint64_t i)
    {
        unsigned __int128 t = (static_cast<unsigned __int128>(t32) * rate + static_cast<unsigned __int128>(i) * 1000000u) / rate;
        return stamp(static_cast<uint32_t>(t));
    }

    // ---- the walk ---------------------------------------------------------------------

    // One block of a layout: source checks, then every sample or record, then the block's
    // end for each reporting record (the product's alone when a pair shares a point set).
    const char *walk(const layout &l, const uint8_t *p, size_t len)
    {
        const size_t n = l.sources;
        if (len < l.source_at + n)
            return nullptr;
        const analog_source_slot_t *src[2] = {};
        for (size_t k = 0; k < n; ++k) {
            src[k] = slot(static_cast<unsigned>(p[l.source_at + k] >> l.source_shift));
            if (!src[k])
                return l.unknown;
            if (!usable(src[k]))
                return l.inactive;
        }
        if (n == 2 && src[0]->rate != src[1]->rate)
            return ANALOG_PAIR_RATES;
        const analog_source_slot_t *prod = n == 2 ? product(src[0], src[1]) : nullptr;
        const analog_source_slot_t *rep[2] = {reporting(src[0]), n == 2 ? reporting(src[1]) : nullptr};
        const char *err = nullptr;
        if (!l.averaged) {
            const uint32_t t32 = rd32(p);
            clock_observe(ctx->clock, t32);
            const long count = (static_cast<long>(len) * 8 - l.header_bits) / l.sample_bits;
            for (long i = 0; i < count && !err; ++i) {
                uint64_t v[2] = {};
                for (size_t k = 0; k < n; ++k)
                    v[k] = scale_sample(src[k], l.sample(p, i, k), &rep[k]);
                const uint64_t t = sample_time(t32, src[0]->rate, static_cast<uint64_t>(i));
                err = emit_sample(prod, rep, n, v, divisor(src[0]), t);
            }
        } else {
            for (size_t off = l.source_at + n; off + l.record <= len && !err;) {
                const uint8_t *q = p + off;
                const uint32_t t32 = rd32(q);
                if (t32 == 0) {
                    off += 2 * l.record;
                    continue;
                }
                clock_observe(ctx->clock, t32);
                avg a[2] = {};
                for (size_t k = 0; k < n; ++k)
                    a[k] = scale_average(src[k], l.average(q, k, len), &rep[k]);
                err = emit_average(prod, rep, n, a, divisor(src[0]), stamp(t32));
                off += l.record;
            }
        }
        const analog_source_slot_t *const *ends = prod ? &prod : rep;
        const size_t end_count = prod ? 1 : n;
        const char *end = out->block_end(ends[0], err);
        for (size_t k = 1; k < end_count && !err && !end; ++k)
            end = out->block_end(ends[k], nullptr);
        return err ? err : end;
    }

    const char *emit_sample(const analog_source_slot_t *prod, const analog_source_slot_t *const *rep, size_t n,
                            const uint64_t *v, double d, uint64_t t)
    {
        if (prod)
            return out->sample(prod, t,
                               clamp_u32(round_u64(static_cast<double>(v[0]) * static_cast<double>(v[1]) / d)));
        const char *err = nullptr;
        for (size_t k = 0; k < n && !err; ++k)
            err = out->sample(rep[k], t, clamp_u32(v[k]));
        return err;
    }

    const char *emit_average(const analog_source_slot_t *prod, const analog_source_slot_t *const *rep, size_t n,
                             const avg *a, double d, uint64_t t)
    {
        if (prod) {
            const avg &x = a[0], &y = a[1];
            double c = x.count;
            uint64_t sum =
                c > 0 ? round_u64(c * (static_cast<double>(x.sum) / c) * (static_cast<double>(y.sum) / c) / d) : 0;
            return out->average(prod, t, x.count, sum,
                                clamp_u32(round_u64(static_cast<double>(x.min) * static_cast<double>(y.min) / d)),
                                clamp_u32(round_u64(static_cast<double>(x.max) * static_cast<double>(y.max) / d)));
        }
        const char *err = nullptr;
        for (size_t k = 0; k < n && !err; ++k)
            err = out->average(rep[k], t, a[k].count, a[k].sum, clamp_u32(a[k].min), clamp_u32(a[k].max));
        return err;
    }

    const char *xtriggerev(const uint8_t *p, size_t len)
    {
        const char *err = nullptr;
        for (size_t i = 0; i + 8 <= len && !err; i += 8) {
            uint32_t t32 = rd32(p + i);
            clock_observe(ctx->clock, t32);
            err = out->trigger(stamp(t32), rd32(p + i + 4));
        }
        return err;
    }

    const char *decode(uint8_t type, const uint8_t *p, size_t len)
    {
        if (type == ANALOG_XTRIGGEREV)
            return xtriggerev(p, len);
        for (const layout &l : LAYOUTS)
            if (l.type == type)
                return walk(l, p, len);
        return nullptr;
    }
};

const char *to_values(mox_dir_t *result, const char *name, uint8_t type, const uint8_t *p, size_t len,
                      analog_decode_ctx_t *ctx)
{
    values_emitter v;
    decoder d{ctx, &v};
    if (const char *err = d.decode(type, p, len))
        return err;
    if (result) {
        mox_dir_t *block = mox_dir_new();
        if (block) {
            mox_dir_set(block, name, v.vec ? mox_dir_value(v.vec) : &mox_null);
            mox_dir_set_index(result, static_cast<int>(mox_dir_count(result)), mox_dir_value(block));
        }
    }
    return nullptr;
}

}  // namespace

void analog_source_info_default(analog_source_info_t *info)
{
    std::memset(info, 0, sizeof *info);
    info->unit_mul = 1;
    info->unit_div = 1;
    info->cal_mul = 1;
    info->cal_div = 1;
    info->range_share = -1;
    info->exclusion_set = -1;
    info->point_share = -1;
}

void analog_handle_state_reset(analog_handle_state_t *state)
{
    for (int i = 0; i < ANALOG_SOURCES; ++i) {
        analog_source_slot_t &s = state->slots[i];
        s.id = static_cast<uint32_t>(i);
        s.rate = 0;
        analog_source_info_default(&s.info);
        s.info_valid = false;
        s.active = false;
    }
}

const char *analog_header_name(uint8_t type)
{
    switch (type) {
    case ANALOG_NODATA: return "NODATA";
    case ANALOG_XNODATA: return "XNODATA";
    case ANALOG_AVEDATA12: return "AVEDATA12";
    case ANALOG_XAVEDATA16: return "XAVEDATA16";
    case ANALOG_XAVEDATA16PAIR: return "XAVEDATA16PAIR";
    case ANALOG_DATA12: return "DATA12";
    case ANALOG_XDATA16: return "XDATA16";
    case ANALOG_XDATA16PAIR: return "XDATA16PAIR";
    case ANALOG_XTRIGGEREV: return "XTRIGGEREV";
    default: return nullptr;
    }
}

bool analog_is_check_error(const char *err)
{
    return err == ANALOG_AVE12_UNKNOWN || err == ANALOG_AVE12_INACTIVE || err == ANALOG_DATA12_INACTIVE ||
           err == ANALOG_X_UNKNOWN || err == ANALOG_X_INACTIVE || err == ANALOG_PAIR_RATES;
}

const char *analog_block_to_outformat(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                      analog_decode_ctx_t *ctx)
{
    outformat_emitter e(static_cast<outformat_inst_t *>(target), ctx->sink);
    decoder d{ctx, &e};
    return d.decode(type, payload, len);
}

const char *analog_block_to_values(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                   analog_decode_ctx_t *ctx)
{
    const char *name = type == ANALOG_AVEDATA12 ? "AVEDATA12"
                       : type == ANALOG_DATA12  ? "DATA12"
                       : type == ANALOG_NODATA  ? "NODATA"
                                                : "(BAD)";
    return to_values(static_cast<mox_dir_t *>(target), name, type, payload, len, ctx);
}

const char *analog_block_to_values_x(void *target, uint8_t type, const uint8_t *payload, size_t len,
                                     analog_decode_ctx_t *ctx)
{
    const char *name = type == ANALOG_AVEDATA12 ? "XAVEDATA12"
                       : type == ANALOG_DATA12  ? "XDATA12"
                       : (type == ANALOG_XAVEDATA16 || type == ANALOG_XAVEDATA16PAIR || type == ANALOG_XDATA16 ||
                          type == ANALOG_XDATA16PAIR || type == ANALOG_XTRIGGEREV)
                           ? analog_header_name(type)
                           : "(BAD)";
    return to_values(static_cast<mox_dir_t *>(target), name, type, payload, len, ctx);
}

const char *analog_block_raw(void *target, uint8_t type, const uint8_t *payload, size_t len, analog_decode_ctx_t *)
{
    mox_dir_t *result = static_cast<mox_dir_t *>(target);
    const char *name = analog_header_name(type);
    mox_dir_t *block = result ? mox_dir_new() : nullptr;
    if (block) {
        mox_dir_set(block, name ? name : "(BAD)", mox_or_null(mox_string_new(payload, len)));
        mox_dir_set_index(result, static_cast<int>(mox_dir_count(result)), mox_dir_value(block));
    }
    return nullptr;
}

const char *analog_reply_decode(analog_decoder_fn decode, void *target, analog_decode_ctx_t *ctx, bool block_framing,
                                const uint8_t *reply, int received, int insize, size_t *bytes)
{
    *bytes = 0;
    if (received > HID_BUFFER_SIZE)
        return ANALOG_TOO_MANY_BYTES;
    if (received <= 0)
        return nullptr;
    const size_t got = static_cast<size_t>(received);
    if (!block_framing) {
        const uint8_t type = reply[0];
        if ((type & 0x3F) != ANALOG_NODATA) {
            std::printf("%s: rx %lu bytes - [0] = 0x%X\n", CODEID, static_cast<unsigned long>(got), type);
            std::fflush(stdout);
            return ANALOG_GETBUFFER_BAD_HEADER;
        }
        if (type == ANALOG_NODATA)
            return decode(target, type, reply + 1, 0, ctx);
        if (type != ANALOG_AVEDATA12 && type != ANALOG_DATA12)
            return ANALOG_GETBUFFER_UNKNOWN;
        size_t report = insize > 0 && static_cast<size_t>(insize) < got ? static_cast<size_t>(insize) : got;
        *bytes = got;
        return decode(target, type, reply + 1, report - 1, ctx);
    }
    size_t pos = 0;
    while (pos < got) {
        const uint8_t type = reply[pos];
        if (type == ANALOG_XNODATA)
            break;
        if (got - pos < 3)
            return ANALOG_GET_BAD_HEADER;
        const size_t len = rd16(reply + pos + 1);
        if (len > got - pos - 3)
            return ANALOG_GET_BAD_HEADER;
        switch (type) {
        case ANALOG_AVEDATA12: case ANALOG_XAVEDATA16: case ANALOG_XAVEDATA16PAIR: case ANALOG_DATA12:
        case ANALOG_XDATA16: case ANALOG_XDATA16PAIR: case ANALOG_XTRIGGEREV:
            break;
        default:
            return ANALOG_GET_BAD_HEADER;
        }
        if (const char *err = decode(target, type, reply + pos + 3, len, ctx))
            return analog_is_check_error(err) ? ANALOG_GET_BAD_HEADER : err;
        pos += 3 + len;
    }
    *bytes = pos;
    return nullptr;
}

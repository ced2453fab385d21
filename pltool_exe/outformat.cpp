// outformat.cpp - the output protocols `null`, `swobin`, `text` and `binprot`, their
// `outformat` value type and the `protocol` directory. `binprot` packs analog records into
// frames of up to 128 samples or 512 averages, so one probe read makes a few large writes.
#include "pltool_exe/outformat.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "mox/host_clock.h"

const char OUTFORMAT_SHORT_WRITE[] = "failed to write all SWO data bytes to output";

const char *outformat_raw_write(mox_sink_t *sink, const void *bytes, size_t len, uint64_t *written)
{
    if (!sink) {
        if (written)
            *written = len;
        return nullptr;
    }
    size_t took = len ? mox_sink_write(sink, static_cast<const char *>(bytes), len) : 0;
    if (written)
        *written = took;
    return took < len ? OUTFORMAT_SHORT_WRITE : nullptr;
}

namespace {

// ---- shared pieces -------------------------------------------------------------------------

// Every instance starts with its operations and the bound sink; the protocols add their
// own state after it.
struct Base {
    outformat_inst_t ops;
    mox_sink_t *sink = nullptr;
};

Base *base_of(void *user) { return static_cast<Base *>(user); }

void bind_sink(void *user, mox_sink_t *sink) { base_of(user)->sink = sink; }
void bind_none(void *, mox_sink_t *) {}

const char *raw_write(void *user, const void *bytes, size_t len, uint64_t *written)
{
    return outformat_raw_write(base_of(user)->sink, bytes, len, written);
}

const char *accept_all(void *, const void *, size_t len, uint64_t *written)
{
    if (written)
        *written = len;
    return nullptr;
}

const char *accept_timed(void *, const void *, size_t len, uint64_t, uint32_t, uint64_t *written)
{
    if (written)
        *written = len;
    return nullptr;
}

const char *accept_marker(void *, const void *, size_t, uint64_t *written)
{
    if (written)
        *written = 4;
    return nullptr;
}

const char *finish_nothing(void *) { return nullptr; }
const char *sample_nothing(mox_sink_t *, void *, const analog_source_slot_t *, uint64_t, uint32_t) { return nullptr; }
const char *average_nothing(mox_sink_t *, void *, const analog_source_slot_t *, uint64_t, uint32_t, uint64_t, uint32_t,
                            uint32_t)
{
    return nullptr;
}
const char *trigger_nothing(mox_sink_t *, void *, uint64_t, uint32_t) { return nullptr; }
const char *block_end_nothing(mox_sink_t *, void *, const analog_source_slot_t *, const char *) { return nullptr; }

// Fills the operations every protocol has in common; each protocol then replaces its own.
void fill_defaults(Base *b)
{
    outformat_inst_t &o = b->ops;
    o.bind = bind_sink;
    o.write = raw_write;
    o.finish = finish_nothing;
    o.sample = sample_nothing;
    o.average = average_nothing;
    o.trigger = trigger_nothing;
    o.block_end = block_end_nothing;
    o.trace_write = accept_all;
    o.trace_write_timed = accept_timed;
    o.marker.write = accept_marker;
    o.io_user = o.sample_user = o.average_user = o.trigger_user = o.block_end_user = o.trace_user = b;
    o.marker.user = b;
    o.state = b;
}

template <class T> outformat_inst_t *make(void (*setup)(T *))
{
    T *t = new (std::nothrow) T();
    if (!t)
        return nullptr;
    fill_defaults(t);
    setup(t);
    return &t->ops;
}

template <class T> T *inst_of(outformat_inst_t *inst) { return static_cast<T *>(static_cast<Base *>(inst->state)); }

// ---- null ----------------------------------------------------------------------------------

void null_setup(Base *b)
{
    b->ops.bind = bind_none;
    b->ops.write = accept_all;
}
outformat_inst_t *null_create() { return make<Base>(null_setup); }
void plain_destroy(mox_sink_t *, outformat_inst_t *inst) { delete inst_of<Base>(inst); }

// ---- swobin --------------------------------------------------------------------------------

// Time-stamped reads carry the same SWO bytes as untimed ones: both reach the output, so
// a probe that reads with time stamps still gives a complete byte stream.
const char *swobin_timed(void *user, const void *bytes, size_t len, uint64_t, uint32_t, uint64_t *written)
{
    return raw_write(user, bytes, len, written);
}

void swobin_setup(Base *b)
{
    b->ops.trace_write = raw_write;
    b->ops.trace_write_timed = swobin_timed;
}
outformat_inst_t *swobin_create() { return make<Base>(swobin_setup); }

// ---- text ----------------------------------------------------------------------------------

struct Text : Base {
    uint32_t count = 0;        // single samples
    uint64_t first = 0;        // first time printed, 0 = none
    int64_t first_wall_us = 0; // wall-clock time when it was printed
    uint64_t last = 0;
    int sample_source = -1;
    int average_source = -1;
    uint64_t correction = 0;
};

// The spool's sink, else the bound one; without either the lines go nowhere.
mox_sink_t *out_sink(Text *t, mox_sink_t *sink) { return sink ? sink : t->sink; }

// One line into the sink; a line the sink takes only part of is a failed write.
const char *text_printf(mox_sink_t *sink, const char *format, ...) MOX_PRINTF(2, 3);
const char *text_printf(mox_sink_t *sink, const char *format, ...)
{
    if (!sink)
        return nullptr;
    va_list ap, size_ap;
    va_start(ap, format);
    va_copy(size_ap, ap);
    const int want = std::vsnprintf(nullptr, 0, format, size_ap);
    va_end(size_ap);
    const int n = mox_sink_vprintf(sink, format, ap);
    va_end(ap);
    return n < want ? OUTFORMAT_SHORT_WRITE : nullptr;
}

const char *text_sample(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, uint64_t time,
                        uint32_t value)
{
    auto *t = static_cast<Text *>(base_of(user));
    sink = out_sink(t, sink);
    int source = slot ? static_cast<int>(slot->id) : -1;
    if (source != t->sample_source) {
        if (const char *err = text_printf(sink, "source %d\n", source))
            return err;
        t->sample_source = source;
    }
    ++t->count;
    uint64_t at = time + t->correction;
    if (t->first == 0) {
        t->first = at;
        clock_now_us(&t->first_wall_us);
    }
    t->last = time;
    return text_printf(sink, "%5llu.%06llu: %d\n", static_cast<unsigned long long>(at / 1000000),
                       static_cast<unsigned long long>(at % 1000000), static_cast<int>(value));
}

const char *text_average(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, uint64_t time, uint32_t count,
                         uint64_t sum, uint32_t min, uint32_t max)
{
    auto *t = static_cast<Text *>(base_of(user));
    sink = out_sink(t, sink);
    int source = slot ? static_cast<int>(slot->id) : -1;
    if (source != t->average_source) {
        if (const char *err = text_printf(sink, "avg source %d\n", source))
            return err;
        t->average_source = source;
    }
    uint64_t at = time + t->correction;
    // A record of no samples has no average: it prints 0 rather than dividing by zero.
    uint64_t avg = count ? sum / count : 0;
    return text_printf(sink, "%5llu.%06llu: %d samples [%d - %d] sum %llu avg %d\n",
                       static_cast<unsigned long long>(at / 1000000), static_cast<unsigned long long>(at % 1000000),
                       static_cast<int>(count), static_cast<int>(min), static_cast<int>(max),
                       static_cast<unsigned long long>(sum), static_cast<int>(avg));
}

const char *text_trigger(mox_sink_t *sink, void *user, uint64_t time, uint32_t event)
{
    auto *t = static_cast<Text *>(base_of(user));
    uint64_t at = time + t->correction;
    return text_printf(out_sink(t, sink), "%5llu.%06llu: trigger event: %d\n",
                       static_cast<unsigned long long>(at / 1000000), static_cast<unsigned long long>(at % 1000000),
                       static_cast<int>(event));
}

const char *text_block_end(mox_sink_t *sink, void *user, const analog_source_slot_t *slot, const char *)
{
    auto *t = static_cast<Text *>(base_of(user));
    return text_printf(out_sink(t, sink), "flush %d\n", slot ? static_cast<int>(slot->id) : -1);
}

void text_setup(Text *t)
{
    t->ops.sample = text_sample;
    t->ops.average = text_average;
    t->ops.trigger = text_trigger;
    t->ops.block_end = text_block_end;
}
outformat_inst_t *text_create() { return make<Text>(text_setup); }

void text_destroy(mox_sink_t *sink, outformat_inst_t *inst)
{
    Text *t = inst_of<Text>(inst);
    if (!t)
        return;
    int64_t ms = 0;
    if (t->first != 0) {
        int64_t now = 0;
        clock_now_us(&now);
        ms = (now - t->first_wall_us) / 1000;
    }
    uint64_t from = t->first, to = t->last + t->correction;
    uint64_t per_sec = static_cast<uint64_t>(t->count) * 1000 / static_cast<uint64_t>(ms > 0 ? ms : 1);
    uint64_t x = to >= from && t->count > 0 ? ((to - from) * 1000 + 500) / t->count : 0;
    text_printf(out_sink(t, sink),
                    "summary - %u samples in %ld ms from %lu to %lu (+%lu) (%d samples/sec, %d.%03d clocks/sample)\n",
                    t->count, static_cast<long>(ms), static_cast<unsigned long>(from), static_cast<unsigned long>(to),
                    static_cast<unsigned long>(to - from), static_cast<int>(per_sec), static_cast<int>(x / 1000),
                    static_cast<int>(x % 1000));
    delete t;
}

// ---- binprot -------------------------------------------------------------------------------

constexpr size_t kHeader = 8;
constexpr size_t kSampleRecord = 12, kAverageRecord = 24;
constexpr unsigned kMaxSamples = 128, kMaxAverages = 512;
constexpr size_t kMaxTrace = 4096;
constexpr unsigned kPaddingFrames = 64;
constexpr size_t kPaddingFrame = 64;
enum : uint16_t { kStreamPadding = 0, kStreamControl = 1, kStreamTrace = 2, kStreamAnalog = 3 };
enum : uint16_t { kKindSamples = 1, kKindAverages = 2, kKindTrigger = 3, kKindTraceData = 1, kKindTraceTime = 2,
                  kKindMarker = 1 };

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put48(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 6; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_header(uint8_t *p, uint32_t length, uint16_t kind, uint16_t stream)
{
    put32(p, length);
    put16(p + 4, kind);
    put16(p + 6, stream);
}

struct Binprot : Base {
    enum { kNone, kSamples, kAverages } buffered = kNone;
    uint16_t source = 0;
    unsigned records = 0;
    // One analog frame under construction: header, source number, up to 512 averages.
    uint8_t frame[kHeader + 2 + kMaxAverages * kAverageRecord];
    // A trace frame: the time frame and the data frame are written one after the other.
    uint8_t trace[kHeader + kMaxTrace];
};

const char *frame_write(Binprot *b, const uint8_t *bytes, size_t len, uint64_t *written = nullptr)
{
    return outformat_raw_write(b->sink, bytes, len, written);
}

const char *binprot_flush(Binprot *b)
{
    if (b->buffered == Binprot::kNone || b->records == 0) {
        b->buffered = Binprot::kNone;
        b->records = 0;
        return nullptr;
    }
    bool samples = b->buffered == Binprot::kSamples;
    size_t length = kHeader + 2 + b->records * (samples ? kSampleRecord : kAverageRecord);
    put_header(b->frame, static_cast<uint32_t>(length), samples ? kKindSamples : kKindAverages, kStreamAnalog);
    put16(b->frame + kHeader, b->source);
    b->buffered = Binprot::kNone;
    b->records = 0;
    return frame_write(b, b->frame, length);
}

// Makes room for a record of `kind` for `source`: a frame of another source, of the other
// record kind, or a full one goes out first.
const char *binprot_room(Binprot *b, int kind, uint16_t source, unsigned limit)
{
    const char *err = nullptr;
    if (b->buffered != Binprot::kNone && b->source != source)
        err = binprot_flush(b);
    if (!err && b->buffered != Binprot::kNone && (b->buffered != kind || b->records >= limit))
        err = binprot_flush(b);
    if (err)
        return err;
    if (b->buffered == Binprot::kNone) {
        b->buffered = static_cast<decltype(b->buffered)>(kind);
        b->source = source;
        b->records = 0;
    }
    return nullptr;
}

const char *binprot_sample(mox_sink_t *, void *user, const analog_source_slot_t *slot, uint64_t time, uint32_t value)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    uint16_t source = slot ? static_cast<uint16_t>(slot->id) : 0;
    if (const char *err = binprot_room(b, Binprot::kSamples, source, kMaxSamples))
        return err;
    uint8_t *r = b->frame + kHeader + 2 + b->records * kSampleRecord;
    put64(r, time);
    put32(r + 8, value);
    ++b->records;
    return nullptr;
}

const char *binprot_average(mox_sink_t *, void *user, const analog_source_slot_t *slot, uint64_t time, uint32_t count,
                            uint64_t sum, uint32_t min, uint32_t max)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    uint16_t source = slot ? static_cast<uint16_t>(slot->id) : 0;
    if (const char *err = binprot_room(b, Binprot::kAverages, source, kMaxAverages))
        return err;
    uint8_t *r = b->frame + kHeader + 2 + b->records * kAverageRecord;
    put64(r, time);
    put32(r + 8, min);
    put32(r + 12, max);
    put48(r + 16, sum);
    put16(r + 22, static_cast<uint16_t>(count));
    ++b->records;
    return nullptr;
}

const char *binprot_trigger(mox_sink_t *, void *user, uint64_t time, uint32_t event)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    const char *err = binprot_flush(b);
    uint8_t f[kHeader + 12];
    put_header(f, sizeof f, kKindTrigger, kStreamAnalog);
    put64(f + kHeader, time);
    put32(f + kHeader + 8, event);
    const char *werr = frame_write(b, f, sizeof f);
    return err ? err : werr;
}

const char *binprot_block_end(mox_sink_t *, void *user, const analog_source_slot_t *, const char *)
{
    return binprot_flush(static_cast<Binprot *>(base_of(user)));
}

const char *binprot_trace(void *user, const void *bytes, size_t len, uint64_t *written)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    size_t n = len < kMaxTrace ? len : kMaxTrace;
    put_header(b->trace, static_cast<uint32_t>(kHeader + n), kKindTraceData, kStreamTrace);
    if (n)
        std::memcpy(b->trace + kHeader, bytes, n);
    uint64_t took = 0;
    const char *err = frame_write(b, b->trace, kHeader + n, &took);
    if (written)
        *written = took > kHeader ? took - kHeader : 0;
    return err;
}

const char *binprot_trace_timed(void *user, const void *bytes, size_t len, uint64_t time, uint32_t value,
                                uint64_t *written)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    uint8_t f[kHeader + 12];
    put_header(f, sizeof f, kKindTraceTime, kStreamTrace);
    put64(f + kHeader, time);
    put32(f + kHeader + 8, value);
    if (const char *err = frame_write(b, f, sizeof f)) {
        if (written)
            *written = 0;
        return err;
    }
    return binprot_trace(user, bytes, len, written);
}

const char *binprot_marker(void *user, const void *bytes, size_t len, uint64_t *written)
{
    auto *b = static_cast<Binprot *>(base_of(user));
    uint32_t value = 0;
    if (bytes && len >= 4)
        std::memcpy(&value, bytes, 4);
    uint8_t f[kHeader + 4];
    put_header(f, sizeof f, kKindMarker, kStreamControl);
    put32(f + kHeader, value);
    const char *err = frame_write(b, f, sizeof f);
    if (written)
        *written = err ? 0 : 4;
    if (!err) {
        // Padding pushes the marker through any buffering between here and the reader.
        static uint8_t padding[kPaddingFrames * kPaddingFrame];
        if (padding[0] == 0)
            for (unsigned i = 0; i < kPaddingFrames; ++i)
                put_header(padding + i * kPaddingFrame, kPaddingFrame, 0, kStreamPadding);
        frame_write(b, padding, sizeof padding);
    }
    return err;
}

void binprot_setup(Binprot *b)
{
    b->ops.sample = binprot_sample;
    b->ops.average = binprot_average;
    b->ops.trigger = binprot_trigger;
    b->ops.block_end = binprot_block_end;
    b->ops.trace_write = binprot_trace;
    b->ops.trace_write_timed = binprot_trace_timed;
    b->ops.marker.write = binprot_marker;
}
outformat_inst_t *binprot_create() { return make<Binprot>(binprot_setup); }

void binprot_destroy(mox_sink_t *, outformat_inst_t *inst)
{
    Binprot *b = inst_of<Binprot>(inst);
    if (!b)
        return;
    if (const char *err = binprot_flush(b))
        std::fprintf(stderr, "warning - final protocol write failed - %s\n", err);
    delete b;
}

// ---- the `outformat` value type --------------------------------------------------------------

mox_type_t outformat_type_record;
mox_type_t *outformat_type = nullptr;

int print_outformat(mox_sink_t *s, mox_dir_t *, mox_value_t *v, uint8_t)
{
    uint8_t open = 0;
    auto *f = static_cast<const outformat_t *>(mox_handle_get(v, &open));
    if (!open)
        return mox_sink_printf(s, "$%s.CLOSED", "protocol");
    if (f && f->name)
        return mox_sink_printf(s, "$%s.%s", "protocol", f->name);
    return mox_sink_printf(s, "$%s.{%p}", "protocol", static_cast<const void *>(f));
}

mox_dir_t *protocol_dir(mox_state_t *state)
{
    mox_value_t *v = state ? mox_dir_get(mox_state_root(state), "protocol") : nullptr;
    return v && mox_is_type(v, &mox_type_dir) ? reinterpret_cast<mox_dir_t *>(v) : nullptr;
}

} // namespace

const outformat_t outformat_null = {"null", null_create, plain_destroy};
const outformat_t outformat_swobin = {"swobin", swobin_create, plain_destroy};
const outformat_t outformat_text = {"text", text_create, text_destroy};
const outformat_t outformat_binprot = {"binprot", binprot_create, binprot_destroy};

bool outformat_register(mox_state_t *state)
{
    mox_dir_t *root = state ? mox_state_root(state) : nullptr;
    mox_dir_t *dir = root ? mox_dir_new() : nullptr;
    if (!dir || !mox_add_dir(root, "protocol", dir))
        return false;
    outformat_type = mox_handle_type_init(&outformat_type_record, mox_type_new_id(), "outformat");
    if (!outformat_type)
        return false;
    outformat_type->print_fn = print_outformat;
    mox_basetype_add(state, outformat_type);
    bool ok = true;
    for (const outformat_t *f : {&outformat_null, &outformat_swobin, &outformat_text, &outformat_binprot})
        ok = outformat_add(state, f) && ok;
    return ok;
}

bool outformat_add(mox_state_t *state, const outformat_t *format)
{
    mox_dir_t *dir = protocol_dir(state);
    if (!dir || !format || !format->name || !outformat_type)
        return false;
    mox_value_t *v = mox_handle_new(const_cast<outformat_t *>(format), outformat_type, nullptr);
    return v && mox_dir_set(dir, format->name, v);
}

mox_value_t *outformat_find(mox_state_t *state, const char *name)
{
    mox_dir_t *dir = protocol_dir(state);
    mox_value_t *v = dir && name ? mox_dir_get(dir, name) : nullptr;
    return v && outformat_type && mox_is_type(v, outformat_type) ? v : nullptr;
}

bool outformat_create(mox_value_t *protocol, outformat_inst_t **out)
{
    if (out)
        *out = nullptr;
    if (!protocol || !outformat_type || !mox_is_type(protocol, outformat_type))
        return false;
    uint8_t open = 0;
    auto *f = static_cast<const outformat_t *>(mox_handle_get(protocol, &open));
    if (!open || !f || !f->create)
        return false;
    outformat_inst_t *inst = f->create();
    if (out)
        *out = inst;
    return inst != nullptr;
}

void outformat_destroy(mox_value_t *protocol, outformat_inst_t *inst, mox_sink_t *sink)
{
    if (!inst || !protocol || !outformat_type || !mox_is_type(protocol, outformat_type))
        return;
    uint8_t open = 0;
    auto *f = static_cast<const outformat_t *>(mox_handle_get(protocol, &open));
    if (open && f && f->destroy)
        f->destroy(sink, inst);
}

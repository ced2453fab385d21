// Fuzzer bytes as successive input reports of a trace and power probe: each report goes
// through the trace read (timed and untimed), the analog read (both framings), source and
// trigger enumeration, and the SWO and key-length-value decoders that the `braltswo` and
// `analog` commands use. For the decoders, the receive buffer past the bytes received is
// poisoned, so a field read beyond the reply is caught. The interpreter is set up as pltool
// sets it up; what an input makes (values, the reports written) goes before the next.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hid_pool/fake_hidapi.h"
#include "pltool_exe/bralthid_report.h"

namespace {

hid_conn_t g_conn;
outformat_inst_t *g_text = nullptr;
outformat_inst_t *g_binprot = nullptr;
mox_sink_t *g_sink = nullptr;

void queue_reports(FuzzedDataProvider &in, int count)
{
    auto &l = fakehid::lib();
    l.reads.clear();
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        auto bytes = in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(0, g_conn.insize));
        l.reads.push_back({static_cast<int>(bytes.size()), bytes});
    }
}

// The reply alone in the receive buffer, with the rest of the buffer poisoned.
int place_reply(FuzzedDataProvider &in)
{
    auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, g_conn.insize));
    if (!bytes.empty())
        std::memcpy(g_conn.rx, bytes.data(), bytes.size());
    ASAN_POISON_MEMORY_REGION(g_conn.rx + bytes.size(), HID_BUFFER_SIZE - bytes.size());
    return static_cast<int>(bytes.size());
}

void unpoison() { ASAN_UNPOISON_MEMORY_REGION(g_conn.rx, HID_BUFFER_SIZE); }

void count_key(void *user, uint8_t, const uint8_t *value, size_t len)
{
    // Touch every value byte, as the commands copy them.
    for (size_t i = 0; i < len; ++i)
        *static_cast<unsigned *>(user) += value[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (!g_sink) {
        mox_types_init();
        mox_set_codeid("pltool");
        g_sink = mox_sink_new_buffer();
        g_text = outformat_text.create();
        g_binprot = outformat_binprot.create();
        if (!g_sink || !g_text || !g_binprot)
            return 0;
        g_text->bind(g_text->io_user, g_sink);
        g_binprot->bind(g_binprot->io_user, g_sink);
        g_conn.device = hid_open_path("fuzz");
    }
    FuzzedDataProvider in(data, size);
    static const int SIZES[] = {1, 5, 11, 64, 512, 1024};
    g_conn.insize = SIZES[in.ConsumeIntegralInRange<int>(0, 5)];
    g_conn.outsize = 64;
    g_conn.flags = in.ConsumeIntegral<uint8_t>() & 3;
    g_conn.clock = hid_clock_t{in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint32_t>(), 0};
    g_conn.fsm = nullptr;

    // Analog sources: some active, with rates and info.
    analog_handle_state_t state;
    analog_handle_state_reset(&state);
    for (int i = 0; i < ANALOG_SOURCES; ++i) {
        state.slots[i].active = in.ConsumeBool();
        state.slots[i].rate = in.ConsumeIntegralInRange<uint32_t>(0, 100000);
    }

    tap_t tap;
    tap_init(&tap, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, in.ConsumeBool(),
             in.ConsumeBool(), nullptr);
    stream_progress_t p;
    stream_progress_init(&p);
    p.last_sequence = in.ConsumeIntegralInRange<int>(-1, 255);
    p.next_offset = in.ConsumeIntegralInRange<int>(-1, 4095);

    // Trace reads, with and without a sink, timed and untimed, under the pipelines.
    bralthid_pipeline_t pipe;
    analog_pipeline_init(&pipe);
    if (in.ConsumeBool())
        bralthid_pipeline_attach(&g_conn, &pipe);
    bralthid_read_ctx_t ctx{&g_conn, 1, &tap, &state, false, 0, 1};
    queue_reports(in, 8);
    for (int i = 0; i < 4; ++i) {
        g_conn.flags = (g_conn.flags & ~BRALTHID_FLAG_TIMED_SWO) | (in.ConsumeBool() ? BRALTHID_FLAG_TIMED_SWO : 0);
        swo_trace_read(&ctx, &p, g_text, in.ConsumeBool() ? g_sink : nullptr);
    }
    // Analog reads in both framings, into both protocols.
    queue_reports(in, 6);
    for (int i = 0; i < 3; ++i) {
        g_conn.flags = (g_conn.flags & ~BRALTHID_FLAG_EXTENDED) | (in.ConsumeBool() ? BRALTHID_FLAG_EXTENDED : 0);
        analog_spool_read(&ctx, &p, in.ConsumeBool() ? g_text : g_binprot, g_sink);
    }
    bralthid_pipeline_detach(&g_conn);
    mox_sink_buffer_release(g_sink);

    // Source and trigger enumeration over a sequence of replies.
    queue_reports(in, 20);
    source_info_enum(&g_conn, 1, [](void *, int, analog_source_info_t *) {}, nullptr);
    queue_reports(in, 20);
    trigger_info_enum(&g_conn, [](void *, int, const analog_trigger_info_t *) {}, nullptr);

    // The decoders of the single commands, on a reply with nothing readable past it.
    swo_block_t blocks[SWO_MAX_BLOCKS];
    int seq = 0, count = 0;
    for (bool timed : {false, true}) {
        int n = place_reply(in);
        swo_reply_decode(&g_conn, timed, n, &seq, blocks, &count);
        unsigned sum = 0;
        for (int i = 0; i < count; ++i)
            for (size_t k = 0; k < blocks[i].len; ++k)
                sum += blocks[i].data[k];
        (void)sum;
        unpoison();
    }
    int n = place_reply(in);
    unsigned sum = 0;
    if (n > 1)
        bralthid_kv_walk(g_conn.rx + 1, static_cast<size_t>(n - 1), count_key, &sum);
    analog_source_info_t info;
    analog_source_info_default(&info);
    if (n > 1)
        analog_source_info_parse(g_conn.rx + 1, static_cast<size_t>(n - 1), &info);
    if (info.range_share < -1 || info.range_share >= ANALOG_SOURCES)
        __builtin_trap();
    unpoison();
    analog_state_clear_all();
    fakehid::lib().written.clear();
    mox_gc(nullptr);
    return 0;
}

// Random analog blocks: the first 64 bytes set up the 16 source slots (active, rate with
// 0 among the choices, range share -128..127, point share, calibration), the next picks the
// framing and the rest is the reply. It goes through the output-protocol decoder into the
// text protocol on a memory sink, and through the value and raw decoders into a vector.
// The interpreter is set up as pltool sets it up, and each input's values are collected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pltool_exe/analog_blocks.h"

namespace {

outformat_inst_t* g_inst = nullptr;
mox_sink_t* g_sink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!g_inst) {
        mox_types_init();
        mox_set_codeid("pltool");
        g_sink = mox_sink_new_buffer();
        g_inst = outformat_text.create();
        if (!g_inst || !g_sink)
            return 0;
        g_inst->bind(g_inst->io_user, g_sink);
    }
    if (size < 65)
        return 0;
    analog_handle_state_t state;
    analog_handle_state_reset(&state);
    static const uint32_t RATES[] = {0, 1, 3, 1000, 4000000000u};
    for (int i = 0; i < ANALOG_SOURCES; ++i) {
        const std::uint8_t* b = data + 4 * i;
        analog_source_slot_t& s = state.slots[i];
        s.active = b[0] & 1;
        s.info_valid = b[0] & 2;
        s.rate = RATES[(b[0] >> 2) % 5];
        s.info.range_share = static_cast<std::int8_t>(b[1]);
        s.info.point_share = (b[0] & 0x20) ? static_cast<std::int8_t>(b[2]) : -1;
        s.info.cal_mul = b[3] & 0x0F;
        s.info.cal_div = b[3] >> 4;
        s.info.cal_offset = (b[0] & 0x40) ? -static_cast<int32_t>(b[2]) * 1000 : b[2];
        s.info.unit_mul = (b[1] & 7) + 0u;
        s.info.unit_div = (b[2] & 7) + 0u;
        s.info.range_ratio = b[3] & 3;
    }
    hid_clock_t clock{data[0], static_cast<uint32_t>(data[1]) << 24, 0};
    analog_decode_ctx_t ctx{};
    ctx.state = &state;
    ctx.clock = &clock;
    ctx.sink = g_sink;
    const bool blocks = data[64] & 1;
    // The reply in a buffer of its own size, so that a read past it is caught.
    std::vector<std::uint8_t> reply(data + 65, data + size);
    const int received = static_cast<int>(reply.size());
    const int insize = (data[64] & 2) ? received : 64;
    size_t bytes = 0;
    analog_reply_decode(analog_block_to_outformat, g_inst, &ctx, blocks, reply.data(), received, insize, &bytes);
    mox_sink_buffer_release(g_sink);
    mox_dir_t* result = mox_vector_new();
    if (result) {
        analog_reply_decode(blocks ? analog_block_to_values_x : analog_block_to_values, result, &ctx, blocks,
                            reply.data(), received, insize, &bytes);
        analog_reply_decode(analog_block_raw, result, &ctx, blocks, reply.data(), received, insize, &bytes);
    }
    // Every header type directly, on the whole payload.
    if (!reply.empty())
        analog_block_to_outformat(g_inst, reply[0], reply.data() + 1, reply.size() - 1, &ctx);
    mox_sink_buffer_release(g_sink);
    mox_gc(nullptr);
    return 0;
}

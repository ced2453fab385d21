// Fuzzes the in-process GDB client's reply decoders: arbitrary reply bytes (not
// NUL-terminated, held in a buffer of exactly their length) through the hex, binary,
// transfer, monitor, text and register-block decoders into output buffers of exactly the
// size the decoder is told. The first byte picks the decoder, the second the output size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dbgtool_script/gdb_client.h"

namespace {

// Messages are formatted in full and dropped.
void drop(void*, const char*) {}
void drop_error(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static gdb_client_t* client = [] {
        auto* c = new gdb_client_t;
        c->message = drop;
        c->set_error = drop_error;
        return c;
    }();
    const int which = data[0] % 7;
    const std::size_t out_size = (data[1] & 0x80) != 0 ? GDBC_RESULT_SIZE : 1 + (data[1] & 0x3F);
    const std::size_t length = size - 2;
    std::unique_ptr<char[]> reply(new char[length > 0 ? length : 1]);
    for (std::size_t i = 0; i < length; ++i) reply[i] = static_cast<char>(data[2 + i]);
    std::unique_ptr<char[]> out(new char[out_size]);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.get());

    GdbReply r;
    reply_rewind(r, reply.get(), length);
    std::size_t n = 0;
    bool ok = false;
    switch (which) {
    case 0:
        ok = reply_hex_exact(r, bytes, out_size);
        n = ok ? out_size : 0;
        break;
    case 1: ok = reply_hex_all(r, bytes, out_size, &n); break;
    case 2:
        if (reply_match(r, "l")) ok = reply_take_binary(r, bytes, out_size, &n);
        break;
    case 3: ok = gdbc_decode_transfer(*client, "qXfer:features:read", r, out.get(), out_size, &n); break;
    case 4: ok = gdbc_decode_monitor(*client, r, out.get(), out_size, &n); break;
    case 5: ok = gdbc_decode_text(*client, "?", "get stop reason", r, out.get(), out_size, &n); break;
    default: {
        std::uint32_t block[GDBC_REG_WORDS] = {};
        ok = gdbc_decode_regs(*client, r, block);
        break;
    }
    }
    if (r.pos > r.length || n > out_size || (ok && which >= 3 && which <= 5 && n >= out_size)) std::abort();
    return 0;
}

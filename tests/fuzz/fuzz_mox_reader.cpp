// Random input through the Mox command reader. An input starting with 0x01 is instead
// split at its first NUL into an access text and a connect address, parsed without
// making a socket.
#include "mox/mox.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        mox_types_init();
        return true;
    }();
    (void)init;
    if (size && data[0] == 0x01) {
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        size_t nul = rest.find('\0');
        std::string access = rest.substr(0, nul);
        std::string address = nul == std::string::npos ? "" : rest.substr(nul + 1);
        const char *c = access.c_str();
        uint8_t r, w;
        mox_parse_access(&c, &r, &w);
        uint32_t a4;
        uint8_t a6[16];
        int64_t port;
        // Names would be host lookups: only numeric forms go through.
        if (address.find_first_not_of("0123456789.:[]abcdefABCDEF-+ x") == std::string::npos) {
            mox_socket_destination(address.c_str(), AF_INET, &a4, a6, &port);
            mox_socket_destination(address.c_str(), AF_INET6, &a4, a6, &port);
        }
        c = access.c_str();
        int fam, type, proto;
        mox_socket_protocol(&c, &fam, &type, &proto);
        return 0;
    }
    mox_reader_t r;
    mox_reader_init(&r);
    mox_input_push(&r.input, mox_source_text_copy("fuzz", reinterpret_cast<const char *>(data), size));
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    size_t total = 0;
    while (!r.ended) {
        mox_read_command(&r, &sink);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&sink, &t, &n);
        total += n;
        if (total > size)
            abort();  // the reader never makes text out of nothing
        mox_sink_buffer_release(&sink);
    }
    mox_input_drop_all(&r);
    return 0;
}

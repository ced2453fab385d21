// Fuzz target of pltool's client: the input is what the server's side of the connection
// sends (already queued, then the server's side closes), so length words below 28, past
// the frame or cut inside the header all reach the receive. The first byte picks the
// request: an exchange with a small buffer, the general request with and without a
// destination, the enumeration, or an SWV data read. A loopback listener stands in for
// the server; the client connects to it through its own connect path.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pltool_exe/rpc_client.h"
#include "pltool_fake_server.h"

namespace {

int g_listener = -1;
FILE* g_null = nullptr;

void on_record(void* user, std::uint16_t, std::uint16_t, std::uint16_t, std::int32_t, const std::uint32_t* m,
               const std::uint32_t* d, const std::uint32_t* s, const char* path, std::uint32_t, std::uint32_t,
               std::uint32_t)
{
    // Touch every handed-out text to its end.
    std::size_t n = 0;
    for (const std::uint32_t* w : {m, d, s})
        for (int i = 0; i < 128 && w[i]; ++i)
            n += w[i];
    for (const char* p = path; *p; ++p)
        n += static_cast<unsigned char>(*p);
    *static_cast<std::size_t*>(user) += n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_listener = pltool_fake::listen_for_client();
    g_null = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 3 * RPC_FRAME_MAX)
        return 0;
    std::uint8_t mode = data[0];
    ++data;
    --size;
    if (!connect_server(nullptr))
        return 0;
    int peer = accept(g_listener, nullptr, nullptr);
    if (peer < 0) {
        rpc_disconnect();
        return 0;
    }
    // The whole stream is queued before the request: the drain takes the first reply as
    // stale data, the receive the rest.
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = send(peer, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<std::size_t>(n);
    }
    shutdown(peer, SHUT_WR);

    const int args[5] = {1, 2, 3, 4, 5};
    rpc_results_t results{};
    switch (mode % 5) {
    case 0: {
        rpc_request_t* req = rpc_request_buffer();
        req->op = 0;
        req->length = RPC_HEADER_SIZE;
        std::vector<std::uint8_t> small(RPC_HEADER_SIZE + (mode >> 3));
        int got = 0;
        if (exchange_default(req, RPC_HEADER_SIZE, small.data(), small.size(), &got) == 0)
            packet_dump(g_null, small.data(), static_cast<std::size_t>(got));
        break;
    }
    case 1: {
        std::vector<std::uint8_t> dest(mode >> 2);
        std::size_t received = 0;
        rpc_call(RPC_READDPAP, -1, args, 0, nullptr, &results, dest.size(), dest.data(), &received);
        break;
    }
    case 2: {
        std::size_t received = 0;
        if (rpc_call(RPC_SCRIPTLOADRUNWITHVARSTOSTRING, -1, args, 0, nullptr, &results, RPC_PAYLOAD_MAX, nullptr,
                     &received) == 0) {
            std::size_t len = 0;
            const std::uint8_t* p = rpc_reply_payload(&len);
            packet_dump(g_null, p, len);
        }
        break;
    }
    case 3: {
        std::size_t sum = 0;
        probe_enumerate(on_record, &sum);
        break;
    }
    default: {
        std::vector<std::uint8_t> dest(static_cast<std::size_t>(mode) * 97);
        unsigned got = 0;
        int bits = 0;
        swv_data_read(1, dest.data(), static_cast<unsigned>(dest.size()), &got, &bits);
        if (got > dest.size())
            std::abort();
        break;
    }
    }
    rpc_disconnect();
    close(peer);
    return 0;
}

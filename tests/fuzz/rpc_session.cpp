// Fuzz target: one in-process RPC session on a socket pair, fed an arbitrary request
// stream, with the real dispatcher and an empty probe registry. Every request must end in
// a reply or the session's end; never a crash, a hang or a read past a frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "source/pellowserv/server.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool init = [] {
        Server_StoresInit();
        g_Server_Running = 1;
        return true;
    }();
    (void)init;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    const int client = sv[0];
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < size) {
            ssize_t n = send(client, data + off, size - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        shutdown(client, SHUT_WR);
    });
    std::thread drainer([&] {
        static thread_local std::uint8_t sink[65536];
        while (recv(client, sink, sizeof sink, 0) > 0) {
        }
    });
    Server_RpcServeConnection(sv[1]);
    writer.join();
    drainer.join();
    close(client);
    g_Server_Running = 1;
    return 0;
}

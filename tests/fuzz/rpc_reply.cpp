// Fuzz target: the client library reading replies it cannot trust. A socket-pair peer
// answers each request function in turn with arbitrary bytes and then closes; every copy
// must stay inside the reply and the caller's buffer. The head of the input (up to the
// first newline) also goes through the FMK_DEBUG_SRV_TO_MS parser.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc_frame.h"
#include "pellowclient/client_state.h"
#include "pellowclient/pellowclient.h"

namespace {

// One request function per entry, each with a destination exactly as large as the call
// allows the library to fill.
std::vector<std::function<void()>> make_calls() {
    std::vector<std::function<void()>> calls;
    calls.push_back([] {
        std::vector<std::uint32_t> dst(3);
        pelclient_RepeatReadDPAP(1, 3, 0x0F, dst.data());
    });
    calls.push_back([] {
        std::vector<std::uint8_t> dst(17);
        pelclient_CMReadMultiple(1, 0x20000000, 17, dst.data());
    });
    calls.push_back([] {
        std::vector<std::uint32_t> dst(5);
        int count = 0;
        pelclient_StartTransfers(1, dst.data(), 5, &count);
    });
    calls.push_back([] {
        std::vector<rpc_probe_record_t> dst(RPC_MAX_PROBE_RECORDS);
        unsigned count = RPC_MAX_PROBE_RECORDS;
        pelclient_ProbeEnumerate(&count, dst.data());
    });
    calls.push_back([] {
        std::vector<std::uint8_t> dst(RPC_PAYLOAD_MAX);
        pelclient_ProbeInfo(1, 0xF0, dst.data());
    });
    calls.push_back([] {
        std::vector<std::uint8_t> dst(11);
        std::uint8_t bits = 0;
        std::uint16_t len = 11;
        pelclient_SWV_Data(1, &bits, &len, dst.data());
    });
    calls.push_back([] {
        std::vector<std::uint8_t> dst(48);
        pelclient_ProbeReadDiagnostics(1, dst.data());
    });
    calls.push_back([] {
        std::vector<char> dst(RPC_PAYLOAD_MAX);
        pelclient_ProbeDescription(1, dst.data());
    });
    calls.push_back([] {
        std::vector<char> out(RPC_PAYLOAD_MAX);
        int a = 1, b = 2, c = 3, d = 4;
        pelclient_ScriptLoadRunWithVarsToStringBuffer("in", out.data(), "script", &a, &b, &c, &d);
    });
    calls.push_back([] { pelclient_QueueWriteDPAP(1, 0x0C, 5); });
    calls.push_back([] {
        int index = 0;
        pelclient_ConnectProbeCore(0, 0, 0, 0);
        pelclient_FindProbeIndexBySerial(&index, "0123456789");
    });
    calls.push_back([] {
        std::uint32_t before = 0, after = 0, id = 0;
        std::uint8_t b8 = 0;
        int hz = 0, resp = 0;
        const int req = 7;
        pelclient_ClearErrors(1, &before, &after);
        pelclient_WireSWDConnect(1, 1, 0, 0, &id);
        pelclient_WireTimedReset(1, 10, &b8);
        pelclient_WireGetSpeed(1, &hz);
        pelclient_DebugMailboxRequest(1, 2, &req, &resp);
        pelclient_GetNumTAPs(1, &b8);
    });
    return calls;
}

// A long-lived peer: for each job it answers the first request on its end of the pair
// with the job's bytes, then closes its writing side.
class Peer {
public:
    Peer() : thread_([this] { run(); }) {}
    void answer(int fd, const std::uint8_t* reply, std::size_t len) {
        std::lock_guard<std::mutex> l(mu_);
        fd_ = fd;
        reply_ = reply;
        len_ = len;
        busy_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !busy_; });
    }

private:
    void run() {
        static rpc_request_t req;
        for (;;) {
            std::unique_lock<std::mutex> l(mu_);
            cv_.wait(l, [&] { return busy_; });
            int fd = fd_;
            l.unlock();
            std::size_t got = 0;
            if (rpc_read_frame(fd, &req, -1, &got) == RPC_READ_OK) {
                rpc_send_all(fd, reply_, len_);
                shutdown(fd, SHUT_WR);
            }
            l.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    const std::uint8_t* reply_ = nullptr;
    std::size_t len_ = 0;
    bool busy_ = false;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::function<void()>> calls = make_calls();
    static Peer* peer = new Peer;  // lives as long as the process
    bSupressError = 1;  // keep the log small; the transport messages are printed anyway

    // The time-out parser on the head of the input.
    std::size_t head = 0;
    while (head < size && head < 64 && data[head] != '\n') ++head;
    std::string text(reinterpret_cast<const char*>(data), head);
    int rpc_ms = 2000, script_ms = 60000;
    pelclient_parse_timeouts(text.c_str(), &rpc_ms, &script_ms);
    std::size_t off = head < size ? head + 1 : size;

    // The rest: for each call a 2-byte length and that many reply bytes.
    g_pelclient.rpc_timeout_ms = 5000;
    g_pelclient.script_timeout_ms = 5000;
    for (std::size_t i = 0; off + 2 <= size; ++i) {
        std::size_t len = data[off] | (static_cast<std::size_t>(data[off + 1]) << 8);
        off += 2;
        if (len > size - off) len = size - off;
        const std::uint8_t* reply = data + off;
        off += len;

        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
        g_pelclient.sock = sv[0];
        g_pelclient.probe = 0;
        g_pelclient.core = 0;
        peer->answer(sv[1], reply, len);
        calls[i % calls.size()]();
        // The library closes its socket itself after a corrupt length word.
        if (g_pelclient.sock == sv[0]) shutdown(sv[0], SHUT_RDWR);
        else shutdown(sv[1], SHUT_RDWR);
        peer->wait();
        if (g_pelclient.sock == sv[0]) close(sv[0]);
        g_pelclient.sock = -1;
        close(sv[1]);
    }
    return 0;
}

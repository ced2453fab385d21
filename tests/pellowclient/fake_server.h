// A scripted probe server for the client-library tests: it listens on a loopback port,
// records every request it receives and answers each with the next scripted reply, which
// may be split, short, late, oversized or followed by a close.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rpc_wire.h"

struct FakeReply {
    std::vector<std::uint8_t> bytes;   // sent as they are
    std::vector<std::size_t> splits;   // send in pieces ending at these offsets, 20 ms apart
    int delay_ms = 0;                  // before the first byte
    bool close_after = false;          // close the connection after sending
};

struct SeenRequest {
    rpc_request_t head;                // header words (payload in `payload`)
    std::vector<std::uint8_t> payload;
};

// Builds reply bytes: header words, then the payload; length word = 28 + payload unless given.
FakeReply make_reply(std::uint32_t status, std::uint32_t r1 = 0, std::uint32_t r2 = 0, std::uint32_t r3 = 0,
                     std::uint32_t r4 = 0, std::uint32_t r5 = 0, const std::vector<std::uint8_t>& payload = {},
                     long long length_word = -1);

class FakeServer {
public:
    // Port 0 takes a port the kernel hands out; port() tells which.
    explicit FakeServer(int port = 0);
    ~FakeServer();
    int port() const { return port_; }

    // Replies are used in order; when none is queued a request gets a 28-byte status-0 reply.
    void push(FakeReply r);
    // Closes the current connection now.
    void drop_connection();
    // Waits until `n` requests were seen (at most 5 s); returns what was seen.
    std::vector<SeenRequest> requests(std::size_t n = 0);
    // Sends bytes on the current connection without any request.
    void send_now(const std::vector<std::uint8_t>& bytes);

private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    int conn_fd_ = -1;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<FakeReply> replies_;
    std::vector<SeenRequest> seen_;
    std::thread thread_;
};

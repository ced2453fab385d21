// Scripted probe server of the client-library tests; see fake_server.h.
#include "pellowclient/fake_server.h"

#include "common/rpc_frame.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Runs the scripted server on a thread of its own, serving one connection at a time. For each
// frame it reads, the thread records the request, takes the next queued reply or a default one,
// wakes waiting tests and only then sends. The test thread and the server thread share the
// connection, the queue, the history and the stop flag under mu_. While the thread runs, only it
// closes the connection.
FakeReply make_reply(std::uint32_t status, std::uint32_t r1, std::uint32_t r2, std::uint32_t r3, std::uint32_t r4,
                     std::uint32_t r5, const std::vector<std::uint8_t>& payload, long long length_word) {
    // A length word of 0 or more is used as given, so a reply can misstate its size; a negative
    // one yields the true size, 36 for an 8-byte payload.
    std::uint32_t words[7] = {status, r1, r2, r3, r4, r5,
                              length_word >= 0 ? static_cast<std::uint32_t>(length_word)
                                               : static_cast<std::uint32_t>(RPC_HEADER_SIZE + payload.size())};
    FakeReply r;
    r.bytes.resize(sizeof words);
    std::memcpy(r.bytes.data(), words, sizeof words);
    r.bytes.insert(r.bytes.end(), payload.begin(), payload.end());
    return r;
}

FakeServer::FakeServer(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 4) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    // The lock is released before joining, since run() needs it to see stop_. An idle thread
    // notices within about 20 ms.
    thread_.join();
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
}

void FakeServer::push(FakeReply r) {
    std::lock_guard<std::mutex> l(mu_);
    replies_.push_back(std::move(r));
}

// Closing here would free the descriptor number while the server thread may be polling or reading
// it without the lock.
void FakeServer::drop_connection() {
    std::lock_guard<std::mutex> l(mu_);
    // The server thread sees the end of stream and closes its side itself.
    if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
}

void FakeServer::send_now(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(mu_);
    if (conn_fd_ >= 0) rpc_send_all(conn_fd_, bytes.data(), bytes.size());
}

// Returns a copy of the history, which is shorter than n if the wait times out, so callers check
// the size before indexing.
std::vector<SeenRequest> FakeServer::requests(std::size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
    return seen_;
}

void FakeServer::run() {
    static thread_local rpc_request_t req;
    for (;;) {
        int c;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stop_) return;
            c = conn_fd_;
        }
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {c, POLLIN, 0}};
        // Without a connection only the listener is polled, and p[1].revents stays 0. The short
        // timeout lets the loop look at stop_ and conn_fd_ again.
        if (poll(p, c >= 0 ? 2 : 1, 20) <= 0) continue;
        if (p[0].revents & POLLIN) {
            // A new connection replaces the old one (the library reconnects per test).
            int n = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> l(mu_);
            if (n >= 0) {
                if (conn_fd_ >= 0) close(conn_fd_);
                conn_fd_ = n;
            }
            // c may just have been closed, so the loop starts over with the new descriptor.
            continue;
        }
        if (c < 0 || p[1].revents == 0) continue;
        std::size_t got = 0;
        rpc_read_result r = rpc_read_frame(c, &req, 1000, &got);
        std::unique_lock<std::mutex> l(mu_);
        if (r != RPC_READ_OK) {
            if (conn_fd_ == c) {
                close(conn_fd_);
                conn_fd_ = -1;
            }
            continue;
        }
        SeenRequest s;
        std::memcpy(&s.head, &req, RPC_HEADER_SIZE);
        s.payload.assign(req.payload, req.payload + (got - RPC_HEADER_SIZE));
        seen_.push_back(std::move(s));
        FakeReply reply = make_reply(0);
        if (!replies_.empty()) {
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
        // The request is recorded before its reply goes out, so a client that has its answer will
        // find the request in the history.
        cv_.notify_all();
        // Delays and sends run unlocked, so the test can still queue replies or drop the
        // connection meanwhile.
        l.unlock();
        if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        std::size_t at = 0;
        // The offsets count from the start of the reply: splits of 4 and 28 on 36 bytes send 4, 24
        // and then 8. Offsets that do not advance or lie past the end are skipped.
        for (std::size_t end : reply.splits) {
            if (end <= at || end > reply.bytes.size()) continue;
            rpc_send_all(c, reply.bytes.data() + at, end - at);
            at = end;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (at < reply.bytes.size()) rpc_send_all(c, reply.bytes.data() + at, reply.bytes.size() - at);
        if (reply.close_after) {
            l.lock();
            if (conn_fd_ == c) {
                close(conn_fd_);
                conn_fd_ = -1;
            }
        }
    }
}

// A one-connection stand-in for the probe server on a free port of 127.0.0.1, for pltool's
// client checks in-process: each request is read whole and logged (its header words, its
// payload and, for a server script request, the content of the script file it names while
// that file still exists), then answered with the next prepared reply.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc_wire.h"
#include "pltool_exe/rpc_client.h"

namespace pltool_test {

// Packs seven 32-bit words (status, five results, total length) in host byte order and appends the
// payload. Results not given stay 0 and a sixth or later one is dropped. With an 8-byte payload
// the length word is 28 + 8 = 36, since it counts the header too.
inline std::vector<std::uint8_t> reply_frame(std::uint32_t status, std::vector<std::uint32_t> results,
                                             const std::vector<std::uint8_t>& payload, long length_word = -1)
{
    std::vector<std::uint8_t> f(28 + payload.size());
    std::uint32_t words[7] = {status, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(28 + payload.size())};
    for (std::size_t i = 0; i < results.size() && i < 5; ++i)
        words[1 + i] = results[i];
    // An explicit length word changes just the announced size, not the bytes sent: reply_frame(0,
    // {}, {}, 100000) is still a 28-byte frame.
    if (length_word >= 0)
        words[6] = static_cast<std::uint32_t>(length_word);
    std::memcpy(f.data(), words, 28);
    if (!payload.empty())
        std::memcpy(f.data() + 28, payload.data(), payload.size());
    return f;
}

inline std::vector<std::uint8_t> probe_record(const char* serial, std::uint32_t index)
{
    rpc_probe_record_t rec{};
    rec.VID = 0x1209;
    rec.PID = 0xDA42;
    // At most 127 characters are stored. The terminator is not copied, because rec starts zeroed.
    for (int i = 0; serial[i] && i < 127; ++i)
        rec.SerialNumber[i] = static_cast<unsigned char>(serial[i]);
    std::snprintf(rec.Path, sizeof rec.Path, "/dev/hidraw%u", index);
    rec.ProbeIndex = index;
    std::vector<std::uint8_t> bytes(sizeof rec);
    std::memcpy(bytes.data(), &rec, sizeof rec);
    return bytes;
}

// One request as the peer received it.
struct logged_request {
    std::uint32_t words[7];  // op, w1-w5, length
    std::vector<std::uint8_t> payload;
    std::string script;  // op 32: the named script file's content at request time
};

// The constructor opens the port and starts serve() on its own thread, which handles one
// connection. log_ is shared with the test's thread and guarded by lock_. serve() first waits in
// accept, so a test connects a client before the Peer is destroyed.
class Peer {
public:
    explicit Peer(std::vector<std::vector<std::uint8_t>> replies) : replies_(std::move(replies))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t len = sizeof a;
        // Port 0 lets the system choose a free port, and getsockname then tells which. Listening
        // before the thread starts means a client can connect even if accept has not been reached
        // yet.
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer()
    {
        rpc_disconnect();  // the peer waits for the client to go away
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    int requests() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return static_cast<int>(log_.size());
    }
    // Returns a copy, so a test can inspect it without holding the lock while the thread goes on.
    std::vector<logged_request> log() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return log_;
    }

private:
    // Gives one reply per request, in order. A short read, an oversized length or a failed send
    // ends the exchange early; requests after the last reply are read away without being logged.
    void serve()
    {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        for (const auto& reply : replies_) {
            logged_request req{};
            if (!read_all(fd, reinterpret_cast<std::uint8_t*>(req.words), 28))
                break;
            // A length word of 28 or less means no payload; subtracting without the test would
            // wrap to a huge unsigned size.
            std::size_t rest = req.words[6] > 28 ? req.words[6] - 28 : 0;
            if (rest > RPC_PAYLOAD_MAX)
                break;
            req.payload.resize(rest);
            if (rest > 0 && !read_all(fd, req.payload.data(), rest))
                break;
            if (req.words[0] == RPC_SCRIPTLOADRUNWITHVARSTOSTRING)
                req.script = script_content(req.payload);
            {
                // Logged before the reply goes out, so a client that has its answer finds its
                // request already in the log.
                std::lock_guard<std::mutex> hold(lock_);
                log_.push_back(req);
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process.
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        // Wait for the client to go away.
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
    }
    static std::string script_content(const std::vector<std::uint8_t>& payload)
    {
        std::string all(payload.begin(), payload.end());
        std::size_t nul = all.find('\0');
        if (nul == std::string::npos)
            return std::string();
        // The path lies between the first and second NUL. Without a second one, substr cuts the
        // huge count down to the rest of the payload.
        std::string path = all.substr(nul + 1, all.find('\0', nul + 1) - nul - 1);
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool read_all(int fd, std::uint8_t* p, std::size_t n)
    {
        while (n > 0) {
            // recv may deliver less than asked, hence the loop. End of stream (0) and an error
            // (negative) both count as failure.
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    std::vector<std::vector<std::uint8_t>> replies_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<logged_request> log_;
    std::thread thread_;
};

}  // namespace pltool_test

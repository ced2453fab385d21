// A telnet client's output held in memory; see server_outqueue.h. The stream is unbuffered,
// so every piece written is in the queue at once and no stdio buffer waits on the socket.
#include "source/pellowserv/server_outqueue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

Server_OutQueue::Server_OutQueue(int fd) : fd_(fd) {
    cookie_io_functions_t io{};
    io.write = write_cookie;
    io.close = close_cookie;
    stream_ = fopencookie(this, "w", io);
    if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
}

Server_OutQueue::~Server_OutQueue() {
    if (stream_ != nullptr) std::fclose(stream_);
}

ssize_t Server_OutQueue::write_cookie(void* cookie, const char* buf, std::size_t size) {
    static_cast<Server_OutQueue*>(cookie)->append(buf, size);
    return static_cast<ssize_t>(size);  // never a short write: stdio would try again
}

int Server_OutQueue::close_cookie(void*) { return 0; }

void Server_OutQueue::append(const char* buf, std::size_t size) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (abandoned_) return;
    const std::size_t pending = data_.size() - head_;
    // Once full, the queue takes output again only after the client has taken half of it,
    // so the dropped stretch is one hole with one note.
    if (dropping_ && pending > kLimit / 2) return;
    dropping_ = false;
    if (pending + size > kLimit) {
        dropping_ = true;
        data_.append(kDroppedNote);
        return;
    }
    if (head_ > 0 && head_ >= data_.size() / 2) {
        data_.erase(0, head_);
        head_ = 0;
    }
    data_.append(buf, size);
}

std::size_t Server_OutQueue::Pending() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return data_.size() - head_;
}

ssize_t Server_OutQueue::SendNow() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (abandoned_) return -1;
    std::size_t sent = 0;
    while (head_ < data_.size()) {
        const ssize_t n = send(fd_, data_.data() + head_, data_.size() - head_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            head_ += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        abandoned_ = true;
        data_.clear();
        head_ = 0;
        return -1;
    }
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
    return static_cast<ssize_t>(sent);
}

void Server_OutQueue::Abandon() {
    std::lock_guard<std::mutex> hold(mutex_);
    abandoned_ = true;
    data_.clear();
    data_.shrink_to_fit();
    head_ = 0;
}

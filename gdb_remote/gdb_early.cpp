// The early answers (see gdb_early.h): a reader thread that serves GDB's start-up packets
// from the server's own state until the session takes the channel over.
#include "gdb_remote/gdb_early.h"

#include <cstdio>
#include <cstring>
#include <poll.h>

#include "gdb_remote/gdb_channel.h"

namespace {

// The packets whose answer needs no target, and that answer ("\x01": the qSupported reply,
// when it is known before the core is). Each answer is the one the packet table gives.
struct early_row_t {
    const char* name;
    bool prefix;  // the name may be followed by ':' and arguments
    const char* reply;
};
const early_row_t EARLY[] = {
    {"qSupported", true, "\x01"},
    {"vMustReplyEmpty", false, ""},
    {"QStartNoAckMode", false, ""},
    {"!", false, "OK"},
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

GdbEarlyAnswers gdb_early;

void GdbEarlyAnswers::Start(GdbChannel* channel, std::string supported) {
    Stop();
    channel_ = channel;
    supported_ = std::move(supported);
    input_.clear();
    answered_ = 0;
    stop_ = false;
    if (channel_ == nullptr || channel_->failed) return;
    thread_ = std::thread(&GdbEarlyAnswers::Run, this);
}

void GdbEarlyAnswers::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (channel_ != nullptr && !input_.empty()) channel_->Unread(input_.data(), input_.size());
    input_.clear();
    channel_ = nullptr;
}

void GdbEarlyAnswers::Send(const std::string& payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02X", sum & 0xFF);
    last_ = "$" + payload + tail;
    const std::string bytes = "+" + last_;
    channel_->Write(bytes.data(), bytes.size());
}

bool GdbEarlyAnswers::AnswerHeld() {
    for (;;) {
        // Acknowledgements of what was sent; a NAK asks for the last reply again.
        while (!input_.empty() && (input_[0] == '+' || input_[0] == '-')) {
            if (input_[0] == '-' && !last_.empty()) channel_->Write(last_.data(), last_.size());
            input_.erase(0, 1);
        }
        if (input_.empty()) return true;
        if (input_[0] != '$') return false;  // ^C or anything else: the session's
        const std::size_t hash = input_.find('#');
        if (hash == std::string::npos || input_.size() < hash + 3) return true;  // not complete yet
        const std::string payload = input_.substr(1, hash - 1);
        unsigned sum = 0;
        for (char c : payload) sum += static_cast<unsigned char>(c);
        const int hi = hex_value(input_[hash + 1]), lo = hex_value(input_[hash + 2]);
        const early_row_t* row = nullptr;
        for (const early_row_t& r : EARLY) {
            const std::size_t n = std::strlen(r.name);
            if (payload.compare(0, n, r.name) == 0 &&
                (payload.size() == n || (r.prefix && payload[n] == ':'))) {
                row = &r;
                break;
            }
        }
        if (row == nullptr || hi < 0 || lo < 0 || static_cast<unsigned>(hi * 16 + lo) != (sum & 0xFF))
            return false;  // the session answers it (a bad checksum too, with its NAK)
        if (row->reply[0] == '\x01' && supported_.empty()) return false;  // the core decides
        input_.erase(0, hash + 3);
        Send(row->reply[0] == '\x01' ? supported_ : std::string(row->reply));
        ++answered_;
    }
}

void GdbEarlyAnswers::Run() {
    char buffer[1024];
    while (!stop_) {
        const int fd = channel_->InputDescriptor();
        if (fd < 0 || channel_->failed) return;
        // The first bytes, which the program waited for, may already be held by the channel.
        if (!channel_->HasUnread()) {
            struct pollfd p = {fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 50);
            if (n <= 0) continue;
        }
        const std::size_t got = channel_->Read(buffer, sizeof buffer);
        if (got == 0) return;  // GDB went away: the session finds the channel failed
        input_.append(buffer, got);
        if (!AnswerHeld()) return;
    }
}

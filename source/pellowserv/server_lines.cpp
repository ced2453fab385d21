// Line reader of the console and telnet sessions and the HTTP-request check; see
// server_lines.h.
#include "source/pellowserv/server_lines.h"

#include <cctype>
#include <cstring>

namespace {
// Feed strips telnet commands and passes the remaining bytes to Byte, which builds line_ and calls
// EndLine at a line end. Events queue in arrival order until Next takes them. The parsing state
// lives in members, so a line, a CRLF or a telnet command may be split between two Feed calls.
constexpr unsigned char kIAC = 255, kSB = 250, kSE = 240, kIP = 244, kWILL = 251, kDONT = 254;
constexpr unsigned char kCtrlC = 3;
}  // namespace

void Server_LineReader::EndLine() {
    // Checked before too_long_, so a full telnet queue also swallows refused lines. With 4096
    // events waiting, the next line adds one Dropped event, and further lines add nothing while
    // the queue stays full.
    if (telnet_ && events_.size() >= kTelnetMaxQueued) {
        if (!dropping_) events_.push_back({Kind::Dropped, std::string()});
        dropping_ = true;
    } else if (too_long_) {
        events_.push_back({Kind::TooLong, std::string()});
    } else {
        events_.push_back({Kind::Line, line_});
    }
    line_.clear();
    too_long_ = false;
}

void Server_LineReader::Byte(unsigned char c) {
    // "ab" CR LF gives one line: CR ends it and the LF is skipped here. LF LF gives two, the
    // second empty.
    if (after_cr_) {
        after_cr_ = false;
        if (c == '\n' || c == '\0') return;  // CRLF and telnet's CR NUL end one line
    }
    if (c == '\r') {
        after_cr_ = true;
        EndLine();
        return;
    }
    if (c == '\n') {
        EndLine();
        return;
    }
    if (c == kCtrlC) {
        // An interrupt discards what was typed so far on the line.
        line_.clear();
        too_long_ = false;
        // Once the queue is full, one waiting interrupt is as good as many.
        if (!telnet_ || events_.size() < kTelnetMaxQueued || !InterruptPending())
            events_.push_back({Kind::Interrupt, std::string()});
        return;
    }
    // The rest of an over-long line is ignored until its line end, where EndLine queues a single
    // TooLong event.
    if (too_long_) return;
    // Tested before the append: with a limit of 5, five characters fit and the sixth refuses the
    // line.
    if (line_.size() >= max_) {
        too_long_ = true;
        line_.clear();
        return;
    }
    line_.push_back(static_cast<char>(c));
}

void Server_LineReader::Feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (!telnet_) {
            Byte(c);
            continue;
        }
        switch (iac_) {
            case Iac::None:
                if (c == kIAC) {
                    iac_ = Iac::Command;
                } else {
                    Byte(c);
                }
                break;
            case Iac::Command:
                // Back to plain data by default, so a command not handled below is dropped as two
                // bytes.
                iac_ = Iac::None;
                if (c == kIAC) {
                    Byte(c);  // an escaped 255 is data
                } else if (c == kIP) {
                    Byte(kCtrlC);
                } else if (c == kSB) {
                    iac_ = Iac::Sub;
                } else if (c >= kWILL && c <= kDONT) {
                    iac_ = Iac::Option;
                }
                break;
            case Iac::Option:
                iac_ = Iac::None;  // the option byte of WILL/WONT/DO/DONT
                break;
            case Iac::Sub:
                if (c == kIAC) iac_ = Iac::SubIac;
                break;
            case Iac::SubIac:
                // Only 255 240 ends a subnegotiation; an escaped 255 255 inside it returns to Sub.
                // So 255 250, any payload, 255 240 adds nothing to the line.
                iac_ = c == kSE ? Iac::None : Iac::Sub;
                break;
        }
    }
}

bool Server_LineReader::Next(Event* out) {
    if (events_.empty()) return false;
    *out = std::move(events_.front());
    events_.pop_front();
    // From here on, a new overflow queues its own Dropped event.
    if (out->kind == Kind::Dropped) dropping_ = false;
    return true;
}

bool Server_LineReader::InterruptPending() const {
    for (const Event& e : events_)
        if (e.kind == Kind::Interrupt) return true;
    return false;
}

void Server_LineReader::DropInterrupts() {
    for (auto it = events_.begin(); it != events_.end();)
        it = it->kind == Kind::Interrupt ? events_.erase(it) : it + 1;
}

// after_cr_ and iac_ are kept, because the stream goes on: the LF of a split CRLF must still be
// skipped and a half-read telnet command still finished.
void Server_LineReader::Clear() {
    events_.clear();
    dropping_ = false;
    line_.clear();
    too_long_ = false;
}

void Server_LineReader::Finish() {
    // too_long_ is tested as well because line_ was emptied when the limit was passed.
    if (!line_.empty() || too_long_) EndLine();
    after_cr_ = false;
    iac_ = Iac::None;
}

bool Server_LooksLikeHttp(const std::string& text) {
    // Browsers and scripts send the method in any case, and a line may start with blanks.
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    const std::string line = text.substr(start);
    auto starts_with = [&line](const char* word) {
        const std::size_t n = std::strlen(word);
        if (line.size() < n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(line[i])) != word[i]) return false;
        return true;
    };
    static const char* const kMethods[] = {"GET", "POST", "PUT", "HEAD", "OPTIONS", "DELETE", "CONNECT"};
    for (const char* m : kMethods) {
        const std::size_t n = std::strlen(m);
        // The blank is required, so "get /x" matches but "GETS 1" and a bare "GET" do not.
        if (starts_with(m) && line.size() > n && (line[n] == ' ' || line[n] == '\t')) return true;
    }
    return starts_with("HOST:");
}

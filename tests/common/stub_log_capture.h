// Captures the message writer's lines in a temporary file for as long as the object lives,
// so a bench test can read back what was written while a piece of it ran (the 0x80000
// probe-call trace among them).
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "stub_base/stub_log.h"

class StubLogCapture {
public:
    StubLogCapture() {
        log_ = std::tmpfile();
        stub_log_state.log_file = log_;
    }
    ~StubLogCapture() {
        stub_log_state.log_file = nullptr;
        if (log_ != nullptr) std::fclose(log_);
    }
    StubLogCapture(const StubLogCapture&) = delete;
    StubLogCapture& operator=(const StubLogCapture&) = delete;

    // The lines written while fn runs, with bits set in trace_mask meanwhile.
    std::vector<std::string> Lines(std::uint32_t& trace_mask, const std::function<void()>& fn, std::uint32_t bits) {
        std::fflush(log_);
        const long mark = std::ftell(log_);
        const std::uint32_t saved = trace_mask;
        trace_mask |= bits;
        fn();
        trace_mask = saved;
        std::fflush(log_);
        std::vector<std::string> lines;
        std::fseek(log_, mark, SEEK_SET);
        char buf[4096];
        while (std::fgets(buf, sizeof buf, log_) != nullptr) {
            std::string s(buf);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            lines.push_back(s);
        }
        std::fseek(log_, 0, SEEK_END);
        return lines;
    }

    static std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& s : lines)
            if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
        return out;
    }

private:
    std::FILE* log_ = nullptr;
};

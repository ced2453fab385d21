// "mcuarch" and "cyclehz": the line parser and the answers are pure functions, so the
// measurement (two DWT_CYCCNT reads around a sleep) is the only part that touches the core.
#include "proc_cm3/cm_monitor.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "proc_cm3/cm_regs.h"
#include "processor/processor_registers.h"

namespace {

const char ERR_TRAILING[] = "Unexpected characters after the number of milliseconds";
const char ERR_RANGE[] = "Number of milliseconds out of range";
const char ERR_HALTED[] = "Can't time target while it is halted";
const char ERR_TOO_SHORT[] = "Measuring time too short to give a rate";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

cm_monitor_request_t cm_monitor_parse(const char* line, std::size_t length) {
    cm_monitor_request_t req{CM_MON_OTHER, 0, nullptr};
    if (line == nullptr) return req;
    length = strnlen(line, length);
    if (length == 7 && std::memcmp(line, "mcuarch", 7) == 0) {
        req.kind = CM_MON_MCUARCH;
        return req;
    }
    if (length < 7 || std::memcmp(line, "cyclehz", 7) != 0) return req;
    std::size_t i = 7;
    while (i < length && blank(line[i])) ++i;
    req.kind = CM_MON_CYCLEHZ;
    req.ms = 1000;
    if (i < length && line[i] >= '0' && line[i] <= '9') {
        // A bounded copy so the number never runs past the line.
        char number[32];
        std::size_t n = 0;
        while (i + n < length && !blank(line[i + n]) && n < sizeof number - 1) {
            number[n] = line[i + n];
            ++n;
        }
        number[n] = '\0';
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(number, &end, 0);
        if (*end != '\0' || (i + n < length && !blank(line[i + n]))) {
            req.kind = CM_MON_BAD;
            req.error = ERR_TRAILING;
            return req;
        }
        if (errno == ERANGE || v > 0xFFFFFFFFull) {
            req.kind = CM_MON_BAD;
            req.error = ERR_RANGE;
            return req;
        }
        if (v <= 2) {
            // The rate divides by the measured time less 2 ms: no interval this short gives one.
            req.kind = CM_MON_BAD;
            req.error = ERR_TOO_SHORT;
            return req;
        }
        req.ms = static_cast<std::uint32_t>(v);
        i += n;
    }
    while (i < length && blank(line[i])) ++i;
    if (i < length) {
        req.kind = CM_MON_BAD;
        req.error = ERR_TRAILING;
    }
    return req;
}

bool cm_monitor_answer(const cm_monitor_request_t& req, const cm_cyclehz_sample_t& sample, char* out,
                       std::size_t size) {
    switch (req.kind) {
    case CM_MON_MCUARCH:
        std::snprintf(out, size, "Cortex\n");
        return true;
    case CM_MON_BAD:
        std::snprintf(out, size, "error %s\n", req.error);
        return true;
    case CM_MON_CYCLEHZ:
        if (!sample.has_counter) {
            std::snprintf(out, size, "not implemented\n");
        } else if (sample.halted) {
            std::snprintf(out, size, "error %s\n", ERR_HALTED);
        } else if (sample.read_error != nullptr) {
            std::snprintf(out, size, "error %s\n", sample.read_error);
        } else if (sample.elapsed_ms <= 2) {
            std::snprintf(out, size, "error %s\n", ERR_TOO_SHORT);
        } else {
            const std::uint64_t diff = static_cast<std::uint32_t>(sample.count_after - sample.count_before);
            const std::uint64_t hz = diff * 1000u / static_cast<std::uint64_t>(sample.elapsed_ms - 2);
            std::snprintf(out, size, "hz %lu\n", static_cast<unsigned long>(hz));
        }
        return true;
    default:
        return false;
    }
}

int cm_monitor_command(Processor_registers& processor, const char* line, int length, emu_output_fn_t reply,
                       void* context, std::uint8_t* out_result) {
    const std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    const cm_monitor_request_t req = cm_monitor_parse(line, size);
    if (req.kind == CM_MON_OTHER)
        return processor.mEmu->EmuMonitorCommand(line, length, reply, context, out_result) ? 1 : 0;

    cm_cyclehz_sample_t sample{processor.HasCycleCounter(), processor.halted, nullptr, 0, 0, 0};
    if (req.kind == CM_MON_CYCLEHZ && sample.has_counter && !sample.halted) {
        const std::int64_t start = now_ms();
        sample.read_error = processor.MemReadWord(Cm_regs::DWT_CYCCNT, &sample.count_before, true, nullptr);
        if (sample.read_error == nullptr) {
            if (req.ms == 0) {
                sched_yield();
            } else {
                // A signal ends the wait early (SIGINT or SIGTERM asks the server to stop, and
                // up to 2^32 ms may be asked for); the rate is then taken over the time that
                // passed, which is measured below.
                timespec ts{static_cast<time_t>(req.ms / 1000), static_cast<long>(req.ms % 1000) * 1000000L};
                nanosleep(&ts, nullptr);
            }
            sample.read_error = processor.MemReadWord(Cm_regs::DWT_CYCCNT, &sample.count_after, true, nullptr);
        }
        sample.elapsed_ms = now_ms() - start;
    }
    char text[160];
    cm_monitor_answer(req, sample, text, sizeof text);
    const int result = reply != nullptr ? reply(context, text, static_cast<int>(std::strlen(text))) : 0;
    if (out_result != nullptr) *out_result = static_cast<std::uint8_t>(result);
    return 1;
}

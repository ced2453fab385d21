// Monitor lines from GDB into the processor's command parser, and the parsed request with
// a measurement taken from the input into the answer: every answer must be one of the
// command's forms or a line beginning "error ", and always one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proc_cm3/cm_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 13 bytes pick the measurement; the rest is the line (not terminated).
    cm_cyclehz_sample_t sample{true, false, nullptr, 0, 0, 0};
    if (size >= 13) {
        sample.has_counter = data[0] & 1;
        sample.halted = data[0] & 2;
        sample.read_error = (data[0] & 4) ? "Em(12). Target rejected debug access" : nullptr;
        std::memcpy(&sample.count_before, data + 1, 4);
        std::memcpy(&sample.count_after, data + 5, 4);
        std::int32_t ms = 0;
        std::memcpy(&ms, data + 9, 4);
        sample.elapsed_ms = ms;
        data += 13;
        size -= 13;
    }
    const cm_monitor_request_t req = cm_monitor_parse(reinterpret_cast<const char*>(data), size);
    if (req.kind == CM_MON_CYCLEHZ && req.ms <= 2) std::abort();
    char out[160];
    if (!cm_monitor_answer(req, sample, out, sizeof out)) {
        if (req.kind != CM_MON_OTHER) std::abort();
        return 0;
    }
    const std::string a(out);
    if (a.empty() || a.back() != '\n' || a.find('\n') != a.size() - 1) std::abort();
    const bool known = a == "Cortex\n" || a == "not implemented\n" || a.rfind("error ", 0) == 0 ||
                       (a.rfind("hz ", 0) == 0 && a.find_first_not_of("0123456789", 3) == a.size() - 1 && a.size() > 4);
    if (!known) std::abort();
    return 0;
}

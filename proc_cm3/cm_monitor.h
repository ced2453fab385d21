// The processor-level GDB "monitor" commands of a Cortex-M chip: "mcuarch" and "cyclehz"
// (the core clock measured with the DWT cycle counter); every other line goes on to the
// probe interface.
#pragma once
#include <cstddef>
#include <cstdint>

#include "processor/emu_if.h"

class Processor_registers;

enum cm_monitor_kind : int { CM_MON_OTHER = 0, CM_MON_MCUARCH = 1, CM_MON_CYCLEHZ = 2, CM_MON_BAD = 3 };

struct cm_monitor_request_t {
    int kind;
    std::uint32_t ms;    // cyclehz: the measuring time
    const char* error;   // CM_MON_BAD: what is wrong with the line
};

// Reads one monitor line of length bytes (it need not be terminated).
cm_monitor_request_t cm_monitor_parse(const char* line, std::size_t length);

// What the processor measured for a "cyclehz" request.
struct cm_cyclehz_sample_t {
    bool has_counter;        // false on Cortex-M0 and M0+
    bool halted;
    const char* read_error;  // a failed counter read, or null
    std::uint32_t count_before, count_after;
    std::int64_t elapsed_ms;
};

// The answer line for a parsed request (CM_MON_OTHER has none: returns false). For
// "cyclehz" the sample is the measurement; the text always ends in a newline.
bool cm_monitor_answer(const cm_monitor_request_t& req, const cm_cyclehz_sample_t& sample, char* out,
                       std::size_t size);

// The whole command on a processor: 1 when answered here (the reply function's result in
// out_result), else the probe interface's answer.
int cm_monitor_command(Processor_registers& processor, const char* line, int length, emu_output_fn_t reply,
                       void* context, std::uint8_t* out_result);

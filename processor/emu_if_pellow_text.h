// Text handling of the probe back end that depends on no library: the parser of the probe's
// own "monitor" lines (probe type, SWO sub-commands with their numbers), the capability
// report lines, and the bounded line splitting of probe descriptions and script output.
#pragma once
#include <cstddef>
#include <cstdint>

enum emu_monitor_kind_t : int {
    EMU_MON_NONE = 0,          // not a probe command
    EMU_MON_PROBETYPE,
    EMU_MON_SWO_CAPABILITIES,
    EMU_MON_SWO_DATASOURCE,
    EMU_MON_SWO_ENABLE,        // baud and transport set, or error set
    EMU_MON_SWO_DISABLE,
    EMU_MON_SWO_START,
    EMU_MON_SWO_STOP,
};

struct emu_monitor_request_t {
    emu_monitor_kind_t kind = EMU_MON_NONE;
    std::uint32_t baud = 0;
    std::uint32_t transport = 1;  // only the low byte counts
    const char* error = nullptr;  // a parse failure of "enable" (its reason text)
};

extern const char EMU_MON_BAD_BAUD[];       // "expected a numeric baud rate\n"
extern const char EMU_MON_BAD_TRANSPORT[];  // "expected a numeric transport ID\n"

// Parses one monitor line (the text after "monitor", NUL-terminated).
emu_monitor_request_t emu_monitor_parse(const char* text);

// Parses an unsigned number (decimal, hex after "0x", octal after a leading 0) that starts at
// text and ends at the end of the text or at a blank. *end receives the stop position.
bool emu_parse_unsigned(const char* text, std::uint32_t* value, const char** end);

// Capability flag bits (byte 2 of the probe's capability answer).
enum : std::uint8_t {
    EMU_CAP_SWD = 0x01,
    EMU_CAP_JTAG = 0x02,
    EMU_CAP_SWO = 0x04,
    EMU_CAP_MANCHESTER = 0x08,
    EMU_CAP_ATOMIC = 0x10,
    EMU_CAP_TIMER = 0x20,
    EMU_CAP_SWO_STREAMING = 0x40,
};

// The four lines of "SWO capabilities" into buf; returns the length written.
int emu_format_capabilities(std::uint8_t flags, char* buf, std::size_t size);
// "cmsisdap2.0", "cmsisdap1.1" or "bralthid" for the data source of a probe with these flags.
const char* emu_swo_datasource(std::uint8_t flags);

// Calls fn(context, line) for each line of text (split at '\n'), looking at no more than
// max_len bytes and stopping at the first NUL. A final empty piece after the last '\n' is
// not a line. Each line is handed NUL-terminated from a copy of at most max_len bytes.
typedef void (*emu_line_fn_t)(void* context, const char* line);
void emu_split_lines(const char* text, std::size_t max_len, emu_line_fn_t fn, void* context);

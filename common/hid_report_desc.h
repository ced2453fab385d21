// Walks over a HID report descriptor held in memory, shared by the probe server (hidraw
// CMSIS-DAP probes) and pltool (its HID connection pool): the usage page and usage, and
// the report count that applies to the first Input or Output item. Every item is checked
// against the descriptor's length; a truncated item ends the walk. Also the read of a
// hidraw node's descriptor that both make.
#pragma once
#include <cstddef>
#include <cstdint>

// Largest report descriptor either program reads from a node.
constexpr std::size_t HidDesc_MaxSize = 4096;

struct hidraw_report_descriptor;
// Reads the report descriptor of the hidraw node at path into desc (HIDIOCGRDESCSIZE, then
// HIDIOCGRDESC of at most HidDesc_MaxSize bytes). Its length, or -1 when the node cannot
// be read; `loud` prints a failing request.
int HidDesc_ReadNode(const char* path, hidraw_report_descriptor* desc, bool loud);

// Usage page and usage of the first Usage Page and Usage items (short items only; a long
// item ends the walk). Outputs are written only when the item is seen; true when both were.
bool HidDesc_FindUsage(const std::uint8_t* desc, std::size_t length, std::uint16_t* usage_page,
                       std::uint16_t* usage);

// What a report-count walk gives when the descriptor ends before a non-zero count and the
// wanted main item have both been seen.
enum class HidDesc_End {
    LastCount,  // the last count seen (the probe server's rule)
    Zero,       // 0 (pltool's rule: no report of that kind)
};

// Report count in force when the first Input (input true) or Output (false) item is met,
// or the first non-zero count after it.
std::uint32_t HidDesc_ReportCount(const std::uint8_t* desc, std::size_t length, bool input, HidDesc_End end);

// The probe server's input report size: the input count, the last count at the end.
inline std::uint32_t HidDesc_InputReportSize(const std::uint8_t* desc, std::size_t length)
{
    return HidDesc_ReportCount(desc, length, true, HidDesc_End::LastCount);
}

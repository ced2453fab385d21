// HID report-descriptor knowledge the hidraw form of CMSIS-DAP needs: the usage page and
// usage of a hidraw node (enumeration filters on them) and the input report size (the
// probe's packet size). Read through the hidraw ioctls; hidapi offers no descriptor call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/hid_report_desc.h"

// Largest report descriptor read from a node.
constexpr std::size_t Hidraw_MaxDescriptorSize = HidDesc_MaxSize;

// Usage page and usage of the hidraw node at path. Both start as 0xFFFF and keep that
// value when the node cannot be read or the item is absent; true when both were found.
bool Hidraw_GetUsage(const char* path, std::uint16_t* usage_page, std::uint16_t* usage);

// Report count that applies to the first Input item of the node's descriptor; 0 when
// there is none or the descriptor cannot be read.
std::uint32_t Hidraw_InputReportSize(const char* path);

// The walks over a descriptor held in memory are in common/hid_report_desc.h.

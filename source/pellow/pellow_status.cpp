// Words for the one-byte probe status codes and names for Arm core part numbers: what the
// command language, the console and the clients show when an operation fails or a core
// is listed.
#include "pellow_status.h"

#include <cstdio>

#include "../../common/rpc_wire.h"

namespace {

// Turns numeric codes into fixed strings by a linear search over two constant tables, one for
// probe statuses and one for core part numbers. The lookups differ on a miss: an unlisted status
// still gives printable text, formatted into one shared buffer, while an unlisted part number
// gives null, which the caller must test for.
struct StatusText {
    std::uint32_t code;
    const char* text;
};

const StatusText kStatusTexts[] = {
    {WIRE_ACK_FAULT, "Wire Ack Fault - target connected?"},
    {WIRE_ACK_WAIT, "Wire Ack Wait Fault"},
    {STATUS_API_NO_MEMORY, "Out of memory error"},
    {STATUS_HWIF_TRANSFER_ERROR, "Hardware interface transfer error"},
    {PROBE_NOTFOUND, "Probe not found"},
    {PROBE_ALREADYOPEN, "Probe already open"},
    {PROBE_NOTOPEN, "Probe not open"},
    {PROBE_INVALIDINDEX, "Invalid probe index"},
    {PROBE_UNKNOWNTYPE, "Unknown probe type"},
    {PROBE_WIRENOTINITIALIZED, "Wire not connected"},
    {PROBE_TABLE_NOTFOUND, "Probe table CSV file not found"},
    {PROBE_INVALID_FREQ, "Invalid probe access frequency set"},
    {PROBE_NOTCONFIGURED, "Core not configured"},
    {PROBE_UNSUPPORTEDPROTOCOL, "Unsupported Wire Protocol"},
    {PROBE_TERMINATED, "Probe disconnected"},
    {PROBE_NOTCONNECTED, "Probe not connected"},
    {PROBE_INUSE, "Probe in use"},
    {CORE_PRIORITY0TAKEN, "Core priority 0 already taken"},
    {CORE_NOTCONNECTED, "Specified core not connected"},
    {CORE_INVALIDINDEX, "Invalid AP index"},
    {CORE_NO_POWER, "No power acknowledge on DAP bus"},
    {CORE_NO_DEVICEEN, "AP not ready"},
    {CORE_INVALID_AP_LIMIT, "Invalid AP Limit - Forced to 256"},
    {UNSUPPORTED, "Unsupported with current settings"},
    {STATUS_FAIL, "Probe failure"},
};

struct CoreNameRow {
    std::uint32_t partno;
    const char* name;
};

const CoreNameRow kCoreNames[] = {
    {0xC05, "A5"},  {0xC07, "A7"},  {0xC08, "A8"},  {0xC09, "A9"},   {0xC0E, "A17"},
    {0xC0F, "A15"}, {0xC20, "M0"},  {0xC21, "M1"},  {0xC23, "M3"},   {0xC24, "M4"},
    {0xC27, "M7"},  {0xC60, "M0+"}, {0xD03, "A53"}, {0xD07, "A57"},  {0xD08, "A72"},
    {0xD20, "M23"}, {0xD21, "M33"},
};

// Holds the last unlisted code's text, so a pointer to it shows new words after the next unlisted
// lookup.
char g_unknown_text[64];

}  // namespace

// STATUS_OK has no table row, so it is answered before the search.
const char* pellow_ErrorText(std::uint32_t code) {
    if (code == STATUS_OK) return "OK";
    for (const StatusText& row : kStatusTexts)
        if (row.code == code) return row.text;
    // The precision pads to two digits, so 0x7 prints as 07. A full 32-bit code prints eight
    // digits and makes 43 characters, which still fits the 64-byte buffer with its terminator.
    std::snprintf(g_unknown_text, sizeof g_unknown_text, "Server error: #0x%2.2X (report to Bralt)", code);
    return g_unknown_text;
}

const char* pellow_CoreName(std::uint32_t partno) {
    for (const CoreNameRow& row : kCoreNames)
        if (row.partno == partno) return row.name;
    return nullptr;
}

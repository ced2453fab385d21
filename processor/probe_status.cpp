// Probe-server status bytes to message texts, and the probe back end's fixed texts. One
// table row per status; statuses without a row are formatted with their number.
#include "processor/probe_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/rpc_wire.h"

// Turns failure codes into message texts and sorts texts back into link faults. A status byte is
// looked up in a table whose rows point at constant strings, some of them the named arrays defined
// here, and a byte without a row is formatted into one shared buffer. Failures of the server
// connection are worded from an errno into the caller's buffer instead. The link-fault test reads
// only a text's leading code, so it works on constant and formatted texts alike.
const char EMU_STATUS_WIRE_ERROR[] = "Ee(04). Wire Error";
const char EMU_STATUS_NOT_SUPPORTED[] = "Ee(42). Not Supported";
const char EMU_STATUS_INVALID_TRANSFER[] = "Ee(47). Invalid Transfer";

const char EMU_ERR_NOT_INITIALIZED[] = "Ee(01). Not initialized properly.";
const char EMU_ERR_NOT_CONNECTED[] = "Ee(02). Not connected to emulator.";
const char EMU_ERR_NO_MEMORY[] = "Ee(03). Not enough memory for operation.";
const char EMU_ERR_BAD_ACK[] = "Ee(07). Bad ACK returned from status - wire error.";
const char EMU_ERR_NO_LINE_RESET[] = "Ee(20). No response from Line reset - target may be unpowered.";
const char EMU_ERR_NOT_JTAG[] = "Ee(34). Not in JTAG mode.";
const char EMU_ERR_CORE_TAKEN[] = "Ee(37). Priority 0 connection to this core already taken.";
const char EMU_ERR_INVALID_PROBE_INDEX[] = "Ee(38). Invalid probe index.";
const char EMU_ERR_NO_DESCRIPTION[] = "Ee(39). No probe description available.";
// The code in front does not identify a text: this one and EMU_STATUS_NOT_SUPPORTED both start
// with "Ee(42)". Tell them apart by pointer, not by prefix.
const char EMU_ERR_CORE_CONNECT[] = "Ee(42). Could not connect to core.";
const char EMU_ERR_AP_UNKNOWN[] = "Ee(43). Debug bus (AP) not known.";
const char EMU_ERR_INVALID_CORE_INDEX[] = "Ee(45). Invalid coreindex.";
const char EMU_ERR_SERVER_CONNECT[] = "Ee(D0). Could not connect to server";
const char EMU_ERR_SERVER_SHUTDOWN[] = "Ee(D2). Hollin process could not shutdown";
const char EMU_ERR_SERIAL_NOT_FOUND[] = "Ee(E1). Probe serial number not found";
// The capital "EE" matters: the prefix comparison in probe_link_fault is case-sensitive, so this
// text does not match its "Ee(47)" entry.
const char EMU_ERR_MAILBOX[] = "EE(47): Debug Mailbox Request Failed.";
const char EMU_ERR_BOOT_CONFIG[] = "EE(48): Boot configuration request failed.";
const char EMU_ERR_READ_COPROCESSOR[] = "Ec: read coprocessor unimplemented   through hollin";
const char EMU_ERR_WRITE_COPROCESSOR[] = "Ec: write coprocessor unimplemented   through hollin";
const char EMU_ERR_READ_PRIVATE[] = "Ee(?). EmuReadDPorAPPrivate is not supported for CM3.";
const char EMU_ERR_LIBRARY_LOAD[] = "E(xx). Debug adaptor driver load/install libpellowclient.so error";

namespace {

struct status_row_t {
    unsigned char status;
    const char* text;
};

// Rows that name an EMU_STATUS_ array return that very object, which keeps pointer comparison
// working; a repeated literal could have another address. The printed code can differ from the
// status: 0x05 and 0x07 both give "Nn(05)".
const status_row_t kStatusTable[] = {
    {0x01, "Ee(01). Invalid Command"},
    {0x02, "Ee(02). Command Failed"},
    {0x03, "Ee(03). AP Timeout"},
    {0x04, EMU_STATUS_WIRE_ERROR},
    {0x05, "Nn(05). Wire ACK Fault in DAP access"},
    {0x06, "Ee(06). DP Not Connected"},
    {0x07, "Nn(05). Wire ACK Wait in DAP access"},
    {0x40, "Ee(40). Invalid Parameter"},
    {0x41, "Ee(41). Invalid Buffer Size"},
    {0x42, EMU_STATUS_NOT_SUPPORTED},
    {0x43, "Ee(43). Not in Bootload Mode"},
    {0x44, "Ee(44). Not in Debug Mode"},
    {0x45, "Ee(45). Not in ARM Debug Mode"},
    {0x46, "Ee(46). Failed to Enter Mode"},
    {0x47, EMU_STATUS_INVALID_TRANSFER},
    {0x48, "Ee(48). Invalid Hex Checksum"},
    {0x49, "Ee(49). Invalid Hex Record"},
    {0x4A, "Ee(4A). Invalid Hex File"},
    {0x4B, "Ee(4B). Invalid Device Object"},
    {0x4C, "Ee(4C). Fatal Error"},
    {0x4D, "Ee(4D). Aborted"},
    {0x4E, "Ee(4E). Firmware Upgrade Required"},
    {0x4F, "Ee(4F). Not Connected to Target"},
    {0x50, "Ee(50). Target must be Halted"},
    {0x80, "Ee(80). Hardware Device not Found"},
    {0x81, "Ee(81). Hardware Device not Opened"},
    {0x82, "Ee(82). Hardware Device Error"},
    {0x83, "Ee(83). Hardware Transfer Error"},
    {0x84, "Ee(84). Hardware Transfer Timeout"},
    {0xA0, "Ee(A0). Requested probe number was not found."},
    {0xA1, "Ee(A1). Probe is already open"},
    {0xA2, "Ee(A2). Probe is not open"},
    {0xA3, "Ee(A3). Index given for probe is invalid"},
    {0xA5, "Ee(A5). Wire protocol for probe is not initialized"},
    {0xA8, "Ee(A8). Probe is not configured yet"},
    {0xAD, "Ee(AD). Probe disconnected - Check connection and power"},
    {0xB0, "Ee(B0). Highest priority core is already taken"},
    {0xB1, "Ee(B1). Core is not connected"},
    {0xB2, "Ee(B2). Index given for core is invalid"},
    {0xB3, "Ee(B3). No power is supplied to the core"},
    {0xB4, "Ee(B4). Core device is not enabled"},
    {0xB5, "Ee(B5). Debug bus number (AP) limit is invalid"},
    {0xC0, "Ee(C0). Invalid Response"},
    {0xC1, "Ee(C1). Flash Write CRC Error"},
    {0xC2, "Ee(C2). Re-enumerate Device"},
};

char g_other_status_text[128];

}  // namespace

errmsg_t probe_status_text(int status) {
    // The cast to unsigned makes the mask well defined for negative values: -1 becomes 0xFF, while
    // 0x100 becomes 0 and so returns null.
    const unsigned code = static_cast<unsigned>(status) & 0xFFu;
    if (code == 0) return nullptr;
    for (const status_row_t& row : kStatusTable)
        if (row.status == code) return row.text;
    // Prints the masked byte twice, in hex and in decimal: status 0x60 gives "Ee(60). Pellow
    // interface error 96."
    std::snprintf(g_other_status_text, sizeof g_other_status_text, "Ee(%02X). Pellow interface error %d.", code,
                  static_cast<int>(code));
    return g_other_status_text;
}

errmsg_t server_link_text(int port, int why, char* buf, std::size_t size) {
    // The default port is kept as a string, hence the conversion. It must happen before the
    // switch, since every message prints the port.
    if (port < 0) port = std::atoi(RPC_DEFAULT_PORT);
    static const char kWhatToDo[] = "Stop that program, or give this tool a port of its own with --pellow-port.";
    // The errno picks the wording: a dropped connection, silence, a malformed answer, or anything
    // else. Each branch is bounded by size, so a short buffer gets a truncated text.
    switch (why) {
    // This branch carries its own advice instead of kWhatToDo, because the peer may be a genuine
    // server that belongs to another user.
    case ECONNRESET:
    case EPIPE:
        std::snprintf(buf, size,
                      "Ee(D4). The server on port %d closed the connection without answering: a probe server "
                      "started by another user serves only that user, or the server stopped. Give this tool a "
                      "port of its own with --pellow-port, or have that server stopped.",
                      port);
        break;
    case ETIMEDOUT:
        std::snprintf(buf, size,
                      "Ee(D3). The program on port %d did not answer like a probe server: it is another program, "
                      "or a server that hangs. %s",
                      port, kWhatToDo);
        break;
    case EPROTO:
        std::snprintf(buf, size,
                      "Ee(D3). The program on port %d answered, but not like a probe server: it is another "
                      "program. %s",
                      port, kWhatToDo);
        break;
    // The strerror result is copied into buf at once, so the message does not depend on the
    // library's storage afterwards.
    default:
        std::snprintf(buf, size, "Ee(D4). The connection to the server on port %d failed - %s. %s", port,
                      std::strerror(why), kWhatToDo);
        break;
    }
    return buf;
}

bool probe_link_fault(errmsg_t text) {
    if (text == nullptr) return false;
    // Each entry is exactly six characters, the length compared below, so the closing parenthesis
    // is part of the match. "Ee(FF)" has no table row: it comes from the formatted fallback, as
    // status 255 yields "Ee(FF). Pellow interface error 255."
    static const char* const kLost[] = {"Ee(47)", "Ee(83)", "Ee(84)", "Ee(C0)", "Ee(FF)"};
    for (const char* prefix : kLost)
        if (std::strncmp(text, prefix, 6) == 0) return true;
    return false;
}

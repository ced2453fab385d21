// The probe-server wire protocol: one header shared by the client library, the probe
// server and the probe tool's own client. Every word is 32-bit little-endian; a frame is a
// 28-byte header followed by 0..16384 payload bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <wchar.h>

// Fixes the byte layout that both ends of the connection must agree on. A request and its reply
// have the same shape, seven 32-bit words and then the payload, so one reader can take in either
// by its length word. Operation and status codes fill the first word of a request and of a reply,
// and probe records are the payload of operation 60. The static_asserts stop the build when a
// layout shifts.
constexpr std::uint32_t RPC_HEADER_SIZE = 28;
constexpr std::uint32_t RPC_PAYLOAD_MAX = 16384;
constexpr std::uint32_t RPC_FRAME_MAX = RPC_HEADER_SIZE + RPC_PAYLOAD_MAX;  // 16412
constexpr const char* RPC_DEFAULT_PORT = "3490";
constexpr const char* RPC_SERVER_ADDRESS = "127.0.0.1";

// The struct has room for the largest payload, but only its first `length` bytes form the frame: a
// request with 8 payload bytes has length 36, and the rest of the array is not part of it.
struct rpc_request_t {
    std::uint32_t op;
    std::uint32_t param1;
    std::uint32_t param2;
    std::uint32_t param3;
    std::uint32_t param4;
    std::uint32_t param5;
    std::uint32_t length;  // 28 + payload length
    std::uint8_t payload[RPC_PAYLOAD_MAX];
};

struct rpc_reply_t {
    std::uint32_t status;  // probe status 0..255 in the whole word
    std::uint32_t result1;
    std::uint32_t result2;
    std::uint32_t result3;
    std::uint32_t result4;
    std::uint32_t result5;
    std::uint32_t length;  // 28 + payload length
    std::uint8_t payload[RPC_PAYLOAD_MAX];
};

// Frames are sent and received as raw bytes, so the struct may hold no padding: 7 * 4 + 16384 =
// 16412.
static_assert(sizeof(rpc_request_t) == RPC_FRAME_MAX, "request frame layout");
static_assert(sizeof(rpc_reply_t) == RPC_FRAME_MAX, "reply frame layout");
// rpc_read_frame_rest takes the length from byte 24 by number, not through these structs, so
// moving the member would break the reader.
static_assert(offsetof(rpc_request_t, length) == 24 && offsetof(rpc_request_t, payload) == 28, "request header");
static_assert(offsetof(rpc_reply_t, length) == 24 && offsetof(rpc_reply_t, payload) == 28, "reply header");

// Operation codes. Codes not listed (55-59, 68-254, above 255) have no handler.
enum rpc_op_t : std::uint32_t {
    // The values are the wire format, so an existing code must keep its number. The fixed 32-bit
    // type lets the enum hold any op word, listed or not, so a switch over it still needs a
    // default.
    RPC_DONOTHING = 0,
    RPC_CLEARERRORS = 1,
    RPC_REPEATREADDPAP = 2,
    RPC_REPEATWRITEDPAP = 3,
    RPC_QREADDPAP = 4,
    RPC_QWRITEDPAP = 5,
    RPC_GETNUMREADS = 6,
    RPC_GETNUMWRITES = 7,
    RPC_CANCELTRANSFERS = 8,
    RPC_STARTTRANSFERS = 9,
    RPC_READDPAP = 10,
    RPC_WRITEDPAP = 11,
    RPC_TAPREADIDCODE = 12,
    RPC_SETPROPERTY = 13,
    RPC_SETPROBEINDEX = 14,
    RPC_SETCOREINDEX = 15,
    RPC_WIREGETSPEED = 16,
    RPC_WIRESETSPEED = 17,
    RPC_WIRETIMEDRESET = 18,
    RPC_KILLSERVER = 19,
    RPC_CMMEMWRITE32 = 20,
    RPC_CMMEMWRITE16 = 21,
    RPC_CMMEMWRITE8 = 22,
    RPC_CMMEMREAD32 = 23,
    RPC_CMMEMREAD16 = 24,
    RPC_CMMEMREAD8 = 25,
    RPC_PROBECORECONNECT = 26,
    RPC_PROBECOREDISCONNECT = 27,
    RPC_CMDWTREQUEST = 28,
    RPC_CMDWTRELEASE = 29,
    RPC_CMSWVREADSTREAM = 30,
    RPC_SCRIPTLOADRUNWITHVARS = 31,
    RPC_SCRIPTLOADRUNWITHVARSTOSTRING = 32,
    RPC_PROBEFINDFIRST = 33,
    RPC_PROBEREADDIAGNOSTICS = 34,
    RPC_CMFPBREQUEST = 35,
    RPC_CMFPBRELEASE = 36,
    RPC_OPENPROBE = 37,
    RPC_CLOSEPROBE = 38,
    RPC_CMMEMREADMULTIPLE = 39,
    RPC_CMMEMWRITEMULTIPLE = 40,
    RPC_PROBEDESCRIPTION = 41,
    RPC_INITAPDP = 42,
    RPC_LOCKSERVER = 43,
    RPC_UNLOCKSERVER = 44,
    RPC_GETWIREPROTOCOL = 45,
    RPC_WIREJTAGCONNECT = 46,
    RPC_WIRESWDCONNECT = 47,
    RPC_SWV_TRANSPORT = 48,
    RPC_SWV_MODE = 49,
    RPC_SWV_BAUDRATE = 50,
    RPC_SWV_CONTROL = 51,
    RPC_SWV_STATUS = 52,
    RPC_SWV_DATA = 53,
    RPC_PROBEINFO = 54,
    RPC_PROBEENUMERATE = 60,
    RPC_FINDPROBEINDEXBYSERIAL = 61,
    RPC_DEBUGMAILBOXREQUEST = 62,
    RPC_WIREDISCONNECT = 63,
    RPC_UNINITAPDP = 64,
    RPC_WIREBOOTCONFIG = 65,
    RPC_PROBERESET = 66,
    RPC_GETNUMTAPS = 67,
    RPC_EXIT = 255,
};

// Probe status codes: the one-byte status of every probe operation, on the wire and in the
// command language. The texts live with the probe registry (pellow_ErrorText).
enum rpc_status_t : std::uint32_t {
    // Each value fits in one byte, while the enum is as wide as the reply's status word.
    STATUS_OK = 0x00,
    WIRE_ACK_FAULT = 0x05,
    WIRE_ACK_WAIT = 0x07,
    STATUS_API_INVALID_PARAMETER = 0x40,
    STATUS_API_INVALID_BUFFER_SIZE = 0x41,
    STATUS_API_FATAL_ERROR = 0x4C,
    STATUS_API_NO_MEMORY = 0x51,
    STATUS_HWIF_TRANSFER_ERROR = 0x83,
    SCRIPT_FAIL = 0x90,
    PROBE_NOTFOUND = 0xA0,
    PROBE_ALREADYOPEN = 0xA1,
    PROBE_NOTOPEN = 0xA2,
    PROBE_INVALIDINDEX = 0xA3,
    PROBE_UNKNOWNTYPE = 0xA4,
    PROBE_WIRENOTINITIALIZED = 0xA5,
    PROBE_TABLE_NOTFOUND = 0xA6,
    PROBE_INVALID_FREQ = 0xA7,
    PROBE_NOTCONFIGURED = 0xA8,
    PROBE_ENUMERATED = 0xA9,
    PROBE_CONFIGURE_ENTRY = 0xAA,
    PROBE_MAX_EXCEEDED = 0xAB,
    PROBE_UNSUPPORTEDPROTOCOL = 0xAC,
    PROBE_TERMINATED = 0xAD,
    PROBE_NOTCONNECTED = 0xAE,
    PROBE_INUSE = 0xAF,
    CORE_PRIORITY0TAKEN = 0xB0,
    CORE_NOTCONNECTED = 0xB1,
    CORE_INVALIDINDEX = 0xB2,
    CORE_NO_POWER = 0xB3,
    CORE_NO_DEVICEEN = 0xB4,
    CORE_INVALID_AP_LIMIT = 0xB5,
    DWT_TAKEN = 0xC0,
    FPB_TAKEN = 0xC1,
    FPB_NOTCLEARED = 0xC2,
    TRACE_INACTIVE = 0xD0,
    TRACE_STREAM_ERROR = 0xD1,
    TRACE_BUFFER_OVERRUN = 0xD2,
    CLIENT_READ_QUEUED = 0xE0,
    UNSUPPORTED = 0xF0,
    STATUS_FAIL = 0xFF,
};

// Probe kinds (t_pellow_ProbeKind) as they travel in ProbeType.
enum : std::int32_t {
    PROBE_KIND_NONE = 0,
    PROBE_KIND_FTDI = 1,
    PROBE_KIND_HID = 2,
    PROBE_KIND_WINUSB = 3,
    PROBE_KIND_CMSISDAP = 4,
    PROBE_KIND_PELLOW = 5,
};

// One probe of operation 60, 1820 bytes. Strings are 4-byte wide characters.
struct rpc_probe_record_t {
    std::uint16_t VID;
    std::uint16_t PID;
    std::uint16_t usage_page;
    // Three 16-bit members end at byte 6; these two bytes spell out the gap that puts the 32-bit
    // interface_number at 8.
    std::uint8_t pad[2];
    std::int32_t interface_number;
    // Each of the three strings takes 128 * 4 = 512 bytes, so the next one starts at 12 + 512 =
    // 524 and the last ends at 1548.
    std::uint32_t Manufacturer[128];
    std::uint32_t Descriptor[128];
    std::uint32_t SerialNumber[128];
    // One byte per character, unlike the strings above. 1548 + 260 = 1808 is a multiple of 4, so
    // LocID follows without a gap.
    char Path[260];
    std::uint32_t LocID;
    std::uint32_t ProbeIndex;
    std::uint32_t ProbeType;
};
static_assert(sizeof(wchar_t) == 4, "wide characters are 4 bytes on this platform");
// Nine records take 9 * 1820 = 16380 of the 16384 payload bytes. One more 32-bit member would make
// the record 1824 bytes, and only 8 would fit in a reply.
static_assert(sizeof(rpc_probe_record_t) == 1820, "probe record size");
static_assert(offsetof(rpc_probe_record_t, usage_page) == 4, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, interface_number) == 8, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, Manufacturer) == 12, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, Descriptor) == 524, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, SerialNumber) == 1036, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, Path) == 1548, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, LocID) == 1808, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, ProbeIndex) == 1812, "probe record layout");
static_assert(offsetof(rpc_probe_record_t, ProbeType) == 1816, "probe record layout");

// Records that fit one reply of operation 60.
constexpr std::uint32_t RPC_MAX_PROBE_RECORDS = RPC_PAYLOAD_MAX / sizeof(rpc_probe_record_t);  // 9

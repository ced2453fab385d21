// The D2XX-style driver-library interface that probe kinds 1-3 are reached through.
// These are the project's own declarations of the 17 entry points it uses: 32-bit
// statuses and counts, opaque device handles and the 104-byte device-information node.
// The FTDI driver loads the entry points with dlsym (prefix "FT_" or "FM_" followed by
// the name below); the bench's stand-in libraries define them.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef std::uint32_t d2xx_status_t;  // 0 success; 1-20 the library's error codes
typedef void* d2xx_handle_t;

// Library status codes the system names.
enum : d2xx_status_t {
    D2XX_OK = 0,
    D2XX_INVALID_HANDLE = 1,
    D2XX_DEVICE_NOT_FOUND = 2,
    D2XX_DEVICE_NOT_OPENED = 3,
    D2XX_IO_ERROR = 4,
    D2XX_INSUFFICIENT_RESOURCES = 5,
    D2XX_INVALID_PARAMETER = 6,
    D2XX_OTHER_ERROR = 18,
};

// Device types the system accepts (3 marks a node the scan refused).
enum : std::uint32_t {
    D2XX_TYPE_UNKNOWN = 3,
    D2XX_TYPE_2232C = 4,
    D2XX_TYPE_2232H = 6,
    D2XX_TYPE_232H = 8,
};

// OpenEx flag: the argument is a serial-number string.
constexpr std::uint32_t D2XX_OPEN_BY_SERIAL = 1;
// Purge mask: receive and transmit buffers.
constexpr std::uint32_t D2XX_PURGE_RX_TX = 3;
// SetBitMode mode: MPSSE.
constexpr std::uint8_t D2XX_BITMODE_MPSSE = 2;

// One device-information node as the library fills it (104 bytes on LP64).
struct d2xx_node_t {
    std::uint32_t flags;
    std::uint32_t type;
    std::uint32_t id;        // vendor ID << 16 | product ID
    std::uint32_t loc_id;    // location ID
    char serial[16];         // not necessarily terminated
    char description[64];    // not necessarily terminated
    d2xx_handle_t handle;
};
static_assert(sizeof(d2xx_node_t) == 104, "device-information node is 104 bytes");

// The 17 entry points, in the order the driver object keeps them.
typedef d2xx_status_t (*d2xx_OpenEx_fn)(void* arg, std::uint32_t flags, d2xx_handle_t* out_handle);
typedef d2xx_status_t (*d2xx_Close_fn)(d2xx_handle_t handle);
typedef d2xx_status_t (*d2xx_Read_fn)(d2xx_handle_t handle, void* buffer, std::uint32_t count,
                                      std::uint32_t* out_read);
typedef d2xx_status_t (*d2xx_Write_fn)(d2xx_handle_t handle, const void* buffer, std::uint32_t count,
                                       std::uint32_t* out_written);
typedef d2xx_status_t (*d2xx_ResetDevice_fn)(d2xx_handle_t handle);
typedef d2xx_status_t (*d2xx_Purge_fn)(d2xx_handle_t handle, std::uint32_t mask);
typedef d2xx_status_t (*d2xx_SetTimeouts_fn)(d2xx_handle_t handle, std::uint32_t read_ms, std::uint32_t write_ms);
typedef d2xx_status_t (*d2xx_GetQueueStatus_fn)(d2xx_handle_t handle, std::uint32_t* out_rx_bytes);
typedef d2xx_status_t (*d2xx_GetStatus_fn)(d2xx_handle_t handle, std::uint32_t* out_rx_bytes,
                                           std::uint32_t* out_tx_bytes, std::uint32_t* out_event);
typedef d2xx_status_t (*d2xx_CreateDeviceInfoList_fn)(std::uint32_t* out_count);
// count: in, the room in nodes; out, the nodes filled.
typedef d2xx_status_t (*d2xx_GetDeviceInfoList_fn)(d2xx_node_t* nodes, std::uint32_t* count);
typedef d2xx_status_t (*d2xx_SetLatencyTimer_fn)(d2xx_handle_t handle, std::uint8_t ms);
typedef d2xx_status_t (*d2xx_SetBitMode_fn)(d2xx_handle_t handle, std::uint8_t mask, std::uint8_t mode);
typedef d2xx_status_t (*d2xx_GetBitMode_fn)(d2xx_handle_t handle, std::uint8_t* out_mode);
typedef d2xx_status_t (*d2xx_SetUSBParameters_fn)(d2xx_handle_t handle, std::uint32_t in_size,
                                                  std::uint32_t out_size);
typedef d2xx_status_t (*d2xx_SetVIDPID_fn)(std::uint32_t vid, std::uint32_t pid);
typedef d2xx_status_t (*d2xx_GetVIDPID_fn)(std::uint32_t* out_vid, std::uint32_t* out_pid);

}  // extern "C"

// The entry-point names after the prefix, in table order.
inline constexpr const char* kD2xxEntryNames[17] = {
    "OpenEx",          "Close",       "Read",          "Write",           "ResetDevice",
    "Purge",           "SetTimeouts", "GetQueueStatus", "GetStatus",      "CreateDeviceInfoList",
    "GetDeviceInfoList", "SetLatencyTimer", "SetBitMode", "GetBitMode",   "SetUSBParameters",
    "SetVIDPID",       "GetVIDPID",
};

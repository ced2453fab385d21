// Probes of kinds 1-3 (FTDI, HID and WINUSB) are driven through a D2XX-style driver library
// loaded at run time: this header declares the per-kind driver object with its library
// binding, the per-probe MPSSE engine state, and the DP/AP register transfers built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <hidapi.h>
#include <wchar.h>

#include "common/d2xx_api.h"
#include "common/rpc_wire.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/pellow_status.h"

// ---- sizes ------------------------------------------------------------------------------

constexpr int FTDI_MAX_RECORDS = 16;        // per-probe records of one driver object
constexpr int FTDI_MAX_NODES = 32;          // device-information nodes of one driver object
constexpr int FTDI_IN_BUF_ENTRIES = 1024;   // read-back entries of one probe
constexpr int FTDI_FMT_MAX = 64;            // read commands one read-back entry may record
constexpr int FTDI_SPEED_ENTRIES = 33;      // speed-table capacity
constexpr int FTDI_MAX_TAPS = 8;            // TAP records of one probe
constexpr int FTDI_REPLY_BUFFER = 5120;     // reply bytes read in one go
constexpr int FTDI_TX_LIMIT = 1024;         // command bytes sent in one Write
constexpr int FTDI_TX_MARGIN = 64;          // room kept free before a DP/AP access is appended

// Library device types (node type).
constexpr std::uint32_t FTDI_TYPE_UNKNOWN = D2XX_TYPE_UNKNOWN;
constexpr std::uint32_t FTDI_TYPE_2232C = D2XX_TYPE_2232C;
constexpr std::uint32_t FTDI_TYPE_2232H = D2XX_TYPE_2232H;
constexpr std::uint32_t FTDI_TYPE_232H = D2XX_TYPE_232H;

// JTAG instructions of an Arm JTAG-DP.
constexpr std::uint32_t FTDI_IR_ABORT = 0x8;
constexpr std::uint32_t FTDI_IR_DPACC = 0xA;
constexpr std::uint32_t FTDI_IR_APACC = 0xB;
constexpr std::uint32_t FTDI_IR_IDCODE = 0xE;

// MPSSE op codes the engine sends.
enum : std::uint8_t {
    MPSSE_BYTES_OUT = 0x19,       // bytes out, -ve, LSB first
    MPSSE_BITS_OUT = 0x1B,        // bits out, -ve, LSB first
    MPSSE_BITS_OUT_MSB = 0x13,    // bits out, -ve, MSB first
    MPSSE_BITS_IN_MSB = 0x26,     // bits in, -ve, MSB first
    MPSSE_BYTES_IN_NEG = 0x2C,    // bytes in, -ve, LSB first
    MPSSE_BYTES_IN = 0x28,        // bytes in, +ve, LSB first
    MPSSE_BITS_IN = 0x2A,         // bits in, +ve, LSB first
    MPSSE_BYTES_INOUT = 0x39,     // bytes in and out, LSB first
    MPSSE_BITS_INOUT = 0x3B,      // bits in and out, LSB first
    MPSSE_TMS_OUT = 0x4B,         // TMS out, no read
    MPSSE_TMS_OUT_READ = 0x6B,    // TMS out with read
    MPSSE_SET_LOW = 0x80,         // low-byte pins (value, direction)
    MPSSE_SET_HIGH = 0x82,        // high-byte pins (value, direction)
    MPSSE_SET_DIVISOR = 0x86,     // clock divisor (low, high)
    MPSSE_SEND_IMMEDIATE = 0x87,
    MPSSE_DIV5_OFF = 0x8A,
    MPSSE_DIV5_ON = 0x8B,
};

// Low-byte pins (ADBUS) and high-byte pins (ACBUS, device type 6 only).
enum : std::uint8_t {
    FTDI_PIN_TCK = 0x01,
    FTDI_PIN_TDI = 0x02,
    FTDI_PIN_TDO = 0x04,
    FTDI_PIN_TMS = 0x08,
    FTDI_PIN_GPIOL2 = 0x40,
    FTDI_PIN_GPIOL3 = 0x80,
    FTDI_PIN_GPIOH0 = 0x01,
    FTDI_PIN_GPIOH1 = 0x02,
};
constexpr std::uint8_t FTDI_HIGH_DIRECTION = 0x03;

// ---- JTAG ---------------------------------------------------------------------------------

enum JTAG_STATES : int {
    JTAG_RESET = 0,      // Test-Logic-Reset
    JTAG_IDLE = 1,       // Run-Test/Idle
    JTAG_SHIFT_DR = 2,
    JTAG_EXIT1_DR = 3,
    JTAG_PAUSE_DR = 4,
    JTAG_SHIFT_IR = 5,
    JTAG_EXIT1_IR = 6,
    JTAG_PAUSE_IR = 7,
    JTAG_UPDATE_DR = 8,
    JTAG_UPDATE_IR = 9,
};

// How a data-register segment is shifted.
enum JTAG_PROCDR : int {
    JTAG_DR_WRITE = 0,        // write only
    JTAG_DR_READ = 1,         // read only (nothing sent)
    JTAG_DR_WRITE_READ = 2,   // write and read
};

// What a read-back entry carries.
enum IN_TYPE : int {
    IN_TYPE_DP = 0,
    IN_TYPE_AP = 1,
    IN_TYPE_CTRL_STAT = 4,    // DP CTRL/STAT read on JTAG (kept as last_ctrl_stat)
};

// One TAP of the scan chain, in chain order from the TAP nearest TDO.
struct Ftdi_tap {
    std::uint32_t idcode;
    std::int32_t index;
    std::int32_t ir_len;       // 4 for the Arm debug-port IDCODEs, else 0
    std::int32_t ir_before;    // IR bits of the TAPs nearer TDO
    std::int32_t taps_before;
    std::int32_t ir_after;     // IR bits of the TAPs nearer TDI
    std::int32_t taps_after;
};

// Read-back entry: one DP/AP read that expects reply bytes.
struct Ftdi_in_entry {
    std::int32_t in_type;      // IN_TYPE
    std::uint8_t* ack;         // decoded ACK destination; null when no ACK is captured
    std::uint32_t* data;       // value destination; null when not wanted
    std::int32_t bytes;        // reply bytes expected
    std::int32_t fmt_count;    // used places of fmt
    std::uint8_t fmt[FTDI_FMT_MAX];  // bits captured by each read command, in order
    std::uint8_t ack_byte;     // ACK kept with the entry (queued reads point `ack` here)
    std::uint8_t close_clocks; // JTAG: clocks of a closing TMS read that ends fmt, else 0
};

// One speed-table entry.
struct Ftdi_speed_entry {
    std::uint8_t divisor;
    std::uint8_t divide;       // 1 undivided clock, 5 divide-by-5 clock
    std::uint32_t khz;
};

// The library's 17 entry points, in table order.
struct t_D2xxEntryTable {
    d2xx_OpenEx_fn OpenEx;
    d2xx_Close_fn Close;
    d2xx_Read_fn Read;
    d2xx_Write_fn Write;
    d2xx_ResetDevice_fn ResetDevice;
    d2xx_Purge_fn Purge;
    d2xx_SetTimeouts_fn SetTimeouts;
    d2xx_GetQueueStatus_fn GetQueueStatus;
    d2xx_GetStatus_fn GetStatus;
    d2xx_CreateDeviceInfoList_fn CreateDeviceInfoList;
    d2xx_GetDeviceInfoList_fn GetDeviceInfoList;
    d2xx_SetLatencyTimer_fn SetLatencyTimer;
    d2xx_SetBitMode_fn SetBitMode;
    d2xx_GetBitMode_fn GetBitMode;
    d2xx_SetUSBParameters_fn SetUSBParameters;
    d2xx_SetVIDPID_fn SetVIDPID;
    d2xx_GetVIDPID_fn GetVIDPID;
};
static_assert(sizeof(t_D2xxEntryTable) == 17 * sizeof(void*), "one pointer per entry point");

// ---- per-probe record -------------------------------------------------------------------

// The identity part comes first and is laid out like hidapi's device-information record,
// so the enumeration can hand it to the registry's add like a hidapi record.
class Ftdi_instance {
public:
    // identity
    char* path;
    unsigned short vendor_id;
    unsigned short product_id;
    wchar_t* serial_number;
    unsigned short release_number;
    wchar_t* manufacturer_string;
    wchar_t* product_string;
    unsigned short usage_page;
    unsigned short usage;        // position of the device's node in the node list
    int interface_number;
    hid_device_info* next;

    // engine
    std::int32_t idle_bytes;
    std::int32_t idle_bytes_set;
    std::uint8_t flush_now;
    std::int32_t pending_entries;
    std::int32_t first_unread;
    std::int32_t pending_out;
    std::uint32_t last_ctrl_stat;
    std::uint32_t last_ir;
    std::uint8_t bitmode_dir;
    std::uint8_t tms_high;
    std::int32_t speed_index;
    std::int32_t speed_index_set;
    std::uint32_t speed_khz;
    std::uint32_t base_khz;
    std::int32_t tap_count;
    Ftdi_tap taps[FTDI_MAX_TAPS];
    Ftdi_in_entry* in_buf;       // FTDI_IN_BUF_ENTRIES entries
    std::uint8_t low_pins;
    std::uint8_t high_pins;

    Ftdi_instance();
    ~Ftdi_instance();
    Ftdi_instance(const Ftdi_instance&) = delete;
    Ftdi_instance& operator=(const Ftdi_instance&) = delete;

    // The identity part seen as a hidapi record.
    hid_device_info* Identity() { return reinterpret_cast<hid_device_info*>(this); }
    // Frees the three strings and zeroes the identity part (next included).
    void Clear_Identity();
    // Engine fields back to the constructor's values (in_buf kept, its entries zeroed).
    void Reset_Engine();
};

// ---- driver object ------------------------------------------------------------------------

class Ftdi_driver {
public:
    Ftdi_instance records[FTDI_MAX_RECORDS];
    std::uint32_t kind;          // 1, 2 or 3
    void* library;               // dlopen handle; null when the library could not be opened
    std::uint8_t loaded;         // 1 once the library opened with OpenEx and Close
    d2xx_node_t* nodes;          // FTDI_MAX_NODES nodes, allocated by the first scan
    std::int32_t node_count;
    std::int32_t probe_count;
    Ftdi_speed_entry speed_table[FTDI_SPEED_ENTRIES];
    std::int32_t speed_last;     // index of the speed table's last entry
    t_D2xxEntryTable api;        // the resolved entry points (null when missing)
    char* load_text;             // the last load failure text that carries the loader's text

    Ftdi_driver();
    ~Ftdi_driver();
    Ftdi_driver(const Ftdi_driver&) = delete;
    Ftdi_driver& operator=(const Ftdi_driver&) = delete;

    // Finds or creates table[kind] and scans one VID:PID into it. *count in: records in
    // use; out: records in use now, or 0 when the scan added none. Returns 0.
    static int Enumerate(Ftdi_driver** table, std::uint32_t kind, std::uint16_t vid, std::uint16_t pid,
                         int* count, int channel);
    // Scans the bus for one VID:PID through the library. Library status, 2 when no device
    // is visible, 0x51 when the node list cannot be allocated.
    std::uint32_t Scan_Bus(std::uint16_t vid, std::uint16_t pid, int* count, int channel);
    // Record move of the registry's merge. 0, or 0xFF for a slot out of range.
    int Swap_Instances(int a, int b);

    // ---- descriptor helpers --------------------------------------------------------------
    // The descriptor's driver object (DriverLink), or null.
    static Ftdi_driver* Of(const t_pellow_ProbeDescriptor* d);
    // Record ProbeIndex-1 of the descriptor's driver object, or null.
    static Ftdi_instance* Instance(const t_pellow_ProbeDescriptor* d);
    // Library device type of the descriptor's node (DeviceIndex); 0 when unknown.
    static std::uint32_t Device_Type(const t_pellow_ProbeDescriptor* d);
    // Device types 6 and 8 (60 MHz clock).
    static bool High_Speed(const t_pellow_ProbeDescriptor* d);
    // Direction byte of every low-byte pin command: 0x6B on device type 6, else 0xEB.
    static std::uint8_t Low_Direction(const t_pellow_ProbeDescriptor* d);

    // ---- transfers -------------------------------------------------------------------------
    // Writes wcount bytes to the open handle, then reads exactly rcount bytes, with a
    // bounded wait (1500 passes of 1 ms). Null or a message text.
    static const char* Write_Read(t_pellow_ProbeDescriptor* d, std::uint32_t wcount, const std::uint8_t* wbytes,
                                  std::uint32_t rcount, std::uint8_t* rbuf);
    // Reads what the device has queued, between min and max bytes, in whole granules.
    static const char* Read_Available(t_pellow_ProbeDescriptor* d, std::uint32_t min, std::uint32_t max,
                                      std::uint32_t granule, std::uint8_t* buf, std::uint32_t* out_count);
    // One library Write of n bytes; *written gets the count written. The library status,
    // or D2XX_INVALID_HANDLE without a driver object or Write entry point.
    static d2xx_status_t Write_Raw(t_pellow_ProbeDescriptor* d, const std::uint8_t* bytes, std::uint32_t n,
                                   std::uint32_t* written);

    // ---- pins --------------------------------------------------------------------------------
    // Appends 0x80, low_pins, direction with TMS high (flag set) or low; returns 3.
    static int Pin_Tms(t_pellow_ProbeDescriptor* d, std::uint8_t* buf, int flag);
    // Written at once; flag set drives the pin low. Null or the Write_Read text.
    static const char* Pin_Gpiol2(t_pellow_ProbeDescriptor* d, int flag);
    static const char* Pin_Gpioh1(t_pellow_ProbeDescriptor* d, int flag);   // device type 6 only
    static const char* Pin_Select(t_pellow_ProbeDescriptor* d, int flag);
    // Appended form of Pin_Select; returns 3.
    static int Pin_Select_Queued(t_pellow_ProbeDescriptor* d, std::uint8_t* buf, int flag);

    // ---- clock --------------------------------------------------------------------------------
    // Writes [0x8B | 0x8A], 0x86, divisor, 0x00 at once (bits 16-23: the divide flag).
    static const char* Set_Divisor(t_pellow_ProbeDescriptor* d, std::uint32_t word);
    static void Set_Idle(t_pellow_ProbeDescriptor* d, std::int32_t n);
    // Rebuilds the speed table for a 60 MHz (high_speed) or 12 MHz clock.
    void Build_Speed_Table(bool high_speed);

    // ---- JTAG ---------------------------------------------------------------------------------
    // Appends one JTAG access (IR scan unless ir_flag is -1, then the data segments) to buf,
    // recording read commands in the read-back entry at pending_entries. Returns bytes
    // appended. A second segment of 0 bits is absent.
    static int Jtag_Process(t_pellow_ProbeDescriptor* d, int tap, std::uint8_t* buf, JTAG_STATES end_state,
                            int bits1, const std::uint8_t* data1, JTAG_PROCDR kind1, int bits2,
                            const std::uint8_t* data2, JTAG_PROCDR kind2, int ir_flag, std::uint32_t ir_value);
    // dest = bits_a bits of a followed by bits_b bits of b (LSB-first bit strings).
    static void Concat_Bits(std::uint8_t* dest, int bits_a, const std::uint8_t* a, int bits_b, const std::uint8_t* b);
    static int Ir_Length(std::uint32_t idcode);
    // TMS clocks from one state to another; *bits gets them LSB first. 0: no move.
    static int Tms_Path(JTAG_STATES from, JTAG_STATES to, std::uint8_t* bits);
    // Appends the move from the current TAP state to `to` (0x4B, or 0x6B with read) with
    // last_bit as bit 7 of the TMS byte, and makes `to` current. Returns bytes appended.
    static int Move_To(std::uint8_t* buf, JTAG_STATES to, int last_bit = 0, bool read = false);
    // The process-wide current TAP state.
    static JTAG_STATES Tap_State();
    static void Set_Tap_State(JTAG_STATES state);

    // ---- pending commands -------------------------------------------------------------------
    // Sends the pending_out bytes of TxPacket (0x87 added when replies are expected).
    // 0 or 0x83.
    static std::uint8_t Send_Pending(t_pellow_ProbeDescriptor* d);
    // Sends what is pending and decodes every pending read-back entry. Status.
    static std::uint8_t Execute_Pending(t_pellow_ProbeDescriptor* d, int tap, int wait);
    // Decodes one entry from its reply bytes (entry->bytes of them). 0 or 5.
    static std::uint8_t Decode_Entry(t_pellow_ProbeDescriptor* d, int tap, Ftdi_in_entry* entry,
                                     std::uint8_t* reply);
    static int Entry_Bytes(t_pellow_ProbeDescriptor* d, const Ftdi_in_entry* entry);
    // Appends n command bytes to TxPacket, sending the pending bytes first when they would
    // not fit. 0 or the Send_Pending status.
    static std::uint8_t Append_Pending(t_pellow_ProbeDescriptor* d, const std::uint8_t* bytes, int n);
};

// Realigns the captured bits of a JTAG entry in place; returns the realigned length.
// unit: clocks of the closing TMS move whose capture ends fmt (3 for Shift-DR to Idle).
int ExtractScanInData(t_pellow_ProbeDescriptor* d, const Ftdi_in_entry* entry, std::uint8_t* reply, int length,
                      int unit, IN_TYPE type);

// ---- library loading ----------------------------------------------------------------------

// Path of the running executable into buf (cut to size-1 and terminated); negative when
// the link cannot be read.
int D2xx_GetExePath(char* buf, std::size_t size);
// Opens file_name from the executable's directory (lazy binding); null on failure.
void* D2xx_OpenBesideExe(const char* file_name);
// Loads the kind's library into the driver object. Null, or the load failure text.
const char* D2xx_LoadLibrary(Ftdi_driver* driver, const char* library_name);
void D2xx_UnloadLibrary(Ftdi_driver* driver);
// Text of a library status (1-20), of 0 null, of other codes a fixed text.
const char* D2xx_StatusText(d2xx_status_t status);
// The trace switch (FMK_DEBUG_TRACE present at the last load).
bool D2xx_TraceEnabled();

constexpr const char* FTDI_TEXT_TIMEOUT = "Ee(A0). Timed out waiting for device.";
constexpr const char* FTDI_TEXT_NOWRITE = "Ee(A1). Unable to write to emulator.";

// ---- speed operations ---------------------------------------------------------------------

pellow_status_t ProbeFTDI_WireSetSpeed(t_pellow_ProbeDescriptor* d, std::uint32_t hz);
pellow_status_t ProbeFTDI_WireGetSpeed(t_pellow_ProbeDescriptor* d, std::uint32_t* hz);
pellow_status_t ProbeFTDI_FindSpeedIndex(t_pellow_ProbeDescriptor* d, std::uint32_t khz, std::int32_t* index);
pellow_status_t ProbeFTDI_ApplySpeedIndex(t_pellow_ProbeDescriptor* d, std::int32_t index);
pellow_status_t ProbeFTDI_SpeedIndexInfo(t_pellow_ProbeDescriptor* d, std::int32_t* index, std::uint32_t* khz,
                                         std::int32_t* protocol);

// ---- DP/AP register transfers -------------------------------------------------------------

// Reads one DP/AP register (code: bit 0 APnDP, bit 1 RnW, bits 2-3 A[3:2]). With flush the
// batch is executed and *value is in place; without it the read stays queued.
pellow_status_t ProbeFTDI_CMReadDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                                     std::uint32_t* value, std::uint8_t flush);
// Writes one DP/AP register; with flush the pending commands are sent.
pellow_status_t ProbeFTDI_CMWriteDPAP(t_pellow_ProbeDescriptor* d, std::uint32_t tap, std::uint8_t reg,
                                      std::uint32_t value, std::uint8_t flush);
// SWD request byte, sent MSB first.
std::uint8_t Swd_Request(int is_dp, int is_write, std::uint32_t a32);
// XOR of the 32 bits.
std::uint32_t Parity32(std::uint32_t word);

// Stops the program on a broken engine invariant: prints the expression and its source.
[[noreturn]] void Ftdi_Assert(const char* expression, const char* source);

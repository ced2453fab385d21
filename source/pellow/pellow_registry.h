// The probe registry: one descriptor per attached probe, addressed by a probe index 1-16,
// plus the list of probes that went away (so a stale index reads as "disconnected" rather
// than "invalid"). Every function here runs under the server-wide mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <wchar.h>

#include "../../common/rpc_wire.h"
#include "pellow_enum.h"
#include "pellow_status.h"

struct hid_device_info;  // hidapi's device-information record (the bulk layer uses the same layout)
class Ftdi_driver;       // driver-library binding of kinds 1-3
struct t_CmsisDapTransport;  // CMSIS-DAP transport entry {read, write}

// Probe kinds as stored in t_pellow_ProbeDescriptor::ProbeType.
enum t_pellow_ProbeKind : std::int32_t {
    PELLOW_KIND_NONE = PROBE_KIND_NONE,
    PELLOW_KIND_FTDI = PROBE_KIND_FTDI,
    PELLOW_KIND_HID = PROBE_KIND_HID,
    PELLOW_KIND_WINUSB = PROBE_KIND_WINUSB,
    PELLOW_KIND_CMSISDAP = PROBE_KIND_CMSISDAP,
    PELLOW_KIND_PELLOW = PROBE_KIND_PELLOW,
};

constexpr std::uint32_t PELLOW_MAX_PROBES = 16;
constexpr std::uint32_t PELLOW_MAX_TAPS = 8;
constexpr std::uint32_t PELLOW_MAX_AP_SLOTS = 4;
constexpr std::uint32_t PELLOW_PACKET_MAX = 1024;  // largest PacketSize the buffers hold
constexpr std::uint32_t PELLOW_PACKET_MIN = 14;    // smallest PacketSize a probe may report at open

// One core entry per (TAP, AP slot).
struct t_pellow_CoreInfo {
    std::int32_t ConnectionCount;    // core connections held on this core
    std::uint8_t Priority;           // lowest priority held; 0xFF = nobody, 0 = exclusive
    std::uint8_t APIndex;            // AP number found by the AP scan
    std::uint32_t APIDR;             // the AP's identification register
    std::uint32_t TAPIDCODE;         // DP IDCODE of the TAP
    std::uint32_t PartNumber;        // CPUID bits 4-15 (0xC20, 0xC60 ...)
    std::uint32_t TARPageSize;       // TAR auto-increment wrap (1024 or 4096); set while 0
    std::uint32_t CSWTemplate;       // MEM-AP CSW without size bits; 0 = use the template word
    std::uint32_t ROMTableBase;      // AP BASE register
    std::uint32_t DWTInUse;          // bit n = DWT comparator n reserved
    std::uint32_t FPBInitialised;    // non-zero once the FPB was set up
    std::uint32_t FPBRevision;       // FP_CTRL bits 28-31
    std::uint32_t FPBNumComparators; // FP_CTRL bits 4-7
    std::uint32_t FPBInUse;          // bit n = FPB comparator n used
    std::uint32_t DWTDisarm;         // bit n = comparator n given back while its FUNCTION register could
                                     // not be written: still armed on the target, granted to nobody
                                     // until written 0; kept while the descriptor lives
};

struct t_pellow_ProbeDescriptor {
    void* DeviceHandle;              // hid_device*, bulk device record, or library handle; null while closed
    std::uint16_t VID;
    std::uint16_t PID;
    std::uint16_t usage_page;
    std::int32_t interface_number;   // -1 when unknown
    wchar_t Manufacturer[128];
    wchar_t Descriptor[128];         // USB product string
    wchar_t SerialNumber[128];       // empty when the device has none
    char Path[260];
    std::uint32_t LocID;
    void* DriverLink;                // kinds 1-3: Ftdi_driver*; kinds 4, 5: owned hid_device_info record
    std::uint32_t PacketSize;
    std::uint8_t PacketCount;        // kind 4: command packets the probe buffers (0: not known, one at a time)
    std::uint8_t WireConnected;
    std::int32_t WireProtocol;       // 0 none, 1 JTAG, 2 SWD
    std::uint8_t CoresConfigured;
    std::uint8_t APsFound;
    std::uint8_t CoresListed;
    std::uint8_t NumTAPs;
    std::uint8_t IsOpen;
    std::uint32_t ProbeIndex;        // 1-16
    std::uint8_t DeviceIndex;        // kinds 1-3: position in the library's device list
    std::uint8_t HasSWV;
    std::uint8_t HasETM;
    std::uint8_t HasJTAG;
    std::uint8_t HasSWD;
    std::uint8_t HasBOOTCTRL;
    std::uint8_t Seen;               // enumeration mark
    std::uint32_t ReferenceCount;    // client connections using the probe
    std::int32_t APLimit;            // AP scan limit; 0 = not set
    t_pellow_CoreInfo Cores[PELLOW_MAX_TAPS][PELLOW_MAX_AP_SLOTS];
    std::uint16_t SelectedDAP;
    std::int32_t ProbeType;          // t_pellow_ProbeKind
    std::uint32_t Transport;         // kind 4: 1 = USB bulk, 0 = hidraw
    const void* TransportOps;        // kind 4: transport entry {write, read}
    std::uint8_t TxPacket[PELLOW_PACKET_MAX + 1];  // byte 0: HID report ID (0)
    std::uint8_t RxPacket[PELLOW_PACKET_MAX + 1];
    t_pellow_ProbeDescriptor* next;
};

// ---- index checks, open and close -------------------------------------------------

// 0 when the index names a present probe; else 0xAE, 0xA3 or 0xAD (see the registry).
std::uint8_t pellow_CheckProbeIndex(std::uint32_t index);

// Opens the probe's device. p_ProbeHandle is reserved: pass null.
std::uint8_t pellow_ProbeOpen(void* p_ProbeHandle, std::uint32_t index);

// Closes the probe's device (refused with 0xAF while ReferenceCount is non-zero).
std::uint8_t pellow_ProbeClose(std::uint32_t index);

// Closes a probe whose link could not be brought back in step, whatever its reference count:
// no command is sent any more (the wire is not disconnected), the device handle is closed and
// the probe reads as not open, so each later request names the closed probe until a connect
// opens it again. The core table and connection counts stay for the sessions that hold them.
void pellow_ProbeLinkLost(t_pellow_ProbeDescriptor* d);

// True when the core table holds the connections' state: the probe is open, or it was
// closed by a lost link with its connection counts kept for a reconnect.
bool pellow_CoreTableKept(const t_pellow_ProbeDescriptor* d);

// The descriptor in index-table slot index-1, or null (index out of range or empty slot).
t_pellow_ProbeDescriptor* pellow_GetProbe(std::uint32_t index);

// ---- lists ---------------------------------------------------------------------------

std::uint8_t pellow_GetProbeList(t_pellow_ProbeDescriptor** head);
// Runs a full enumeration; *count receives the number of present probes.
std::uint8_t pellow_GetNumProbes(std::uint32_t* count);
// Length of a descriptor list, capped at 16.
std::uint32_t pellow_CountProbeList(const t_pellow_ProbeDescriptor* head);
// Index of the first probe whose non-empty serial equals serial exactly; 0 when none.
// Enumerates first when the registry is empty.
std::uint32_t pellow_FindProbeIndexBySerial(const wchar_t* serial);
// Head of the departed list (probes that went away, with their old indices).
t_pellow_ProbeDescriptor* pellow_GetDepartedList();
// Bit i-1 set while probe index i is present.
std::uint16_t pellow_GetPresentSet();

// Frees every descriptor (current and departed) and shuts hidapi and the bulk layer down.
// Leaves an empty, consistent registry that the next enumeration rebuilds.
void pellow_Cleanup();

// MEM-AP protection probe used by the AP/DP initialisation; *prot receives CSW & 0x6F000000.
std::uint8_t pellow_ProbeCSWProt(std::uint32_t index, std::uint32_t dapIndex, std::uint32_t csw,
                                 std::uint32_t* prot);

// ---- registry operations of the enumeration -----------------------------------------

// Registers a discovered device found through the given table row. dev is the device
// record an enumerator produced; for kinds 4 and 5 the new descriptor takes ownership
// of it (on failure the caller keeps it). 0, 0xAB (sixteen probes present), 0xA4 (no
// kind: not registered) or 0x51.
std::uint8_t pellow_AddProbe(hid_device_info* dev, const t_USBVIDPID* row);

// Where a device record came from; decides who owns and frees it.
enum pellow_RecordSource : int {
    PELLOW_RECORD_HIDAPI = 0,   // hidapi enumeration record (descriptor owns it)
    PELLOW_RECORD_BULK = 1,     // USB bulk layer record, t_UsbBulkDeviceInfo (descriptor owns it)
    PELLOW_RECORD_DRIVER = 2,   // identity part of a driver object's per-probe record (object owns it)
};
// The add with the record's source; for PELLOW_RECORD_DRIVER, driver is the object that
// holds the record and stands in its kind's slot of the per-kind table for the add.
std::uint8_t pellow_AddProbeRecord(void* dev, pellow_RecordSource source, const t_USBVIDPID* row,
                                   Ftdi_driver* driver);
// Kind a device found through row would be registered as (PELLOW_KIND_NONE: not a probe).
std::int32_t pellow_ProbeKindOf(const wchar_t* product, const t_USBVIDPID* row);
// Unlinks a descriptor from the current list, frees its slot and bit, releases its
// driver link and frees it.
void pellow_RemoveProbe(t_pellow_ProbeDescriptor* desc);
// Restores the indices and open state of the previous list on the fresh current list.
void pellow_MergePrevious(t_pellow_ProbeDescriptor* previous, std::uint16_t previousPresent);
// Moves previous descriptors that match no current probe onto the departed list
// (force-closing open ones); *previous keeps what is left.
void pellow_MergeDeparted(t_pellow_ProbeDescriptor** previous);
// Detaches the current list for an enumeration pass: gives it (the previous list) and its
// present set, and leaves the registry's list, index table and present set empty.
t_pellow_ProbeDescriptor* pellow_DetachCurrent(std::uint16_t* present);
// Frees a detached descriptor list (no slots or bits touched).
void pellow_FreeProbeList(t_pellow_ProbeDescriptor* head);

// ---- enumeration ------------------------------------------------------------------------

// The probe table the server read at start-up (rows stay owned by the caller).
void pellow_SetProbeTable(const t_USBVIDPID* rows, int count);
int pellow_GetProbeTable(const t_USBVIDPID** rows);

// One enumeration pass; count (optional) gets the number of probes (capped at 16),
// head (optional) the current list. 0, 0xA6 (no table rows) or the last failing add.
std::uint8_t pellow_ProbeEnumerate(std::uint32_t* count, t_pellow_ProbeDescriptor** head);

// Fills op-60 probe records from the current list in list order, at most max records;
// returns the number written.
std::uint32_t pellow_FillProbeRecords(rpc_probe_record_t* records, std::uint32_t max);

// ---- services of other layers used by the registry ------------------------------------

// CMSIS-DAP transport entry for a descriptor's Transport value (0 hidraw, 1 USB bulk).
const t_CmsisDapTransport* CmsisDap_TransportFor(std::uint32_t transport);

// Driver-library binding of kinds 1-3 (one Ftdi_driver object per kind).
// Scans one VID:PID into the kind's object of table (created when missing); *count in:
// records already in use, out: records in use now, 0 when the scan added none.
int pellow_DriverEnumerate(Ftdi_driver** table, std::int32_t kind, std::uint16_t vid, std::uint16_t pid,
                           int* count);
int pellow_DriverProbeCount(Ftdi_driver* driver);
void pellow_DriverSetProbeCount(Ftdi_driver* driver, int count);
// Identity part (hidapi layout) of per-probe record i (0-15), null when out of range.
hid_device_info* pellow_DriverRecord(Ftdi_driver* driver, int i);
// Location ID and open handle of node `node` of the library's device list.
std::uint32_t pellow_DriverNodeLocID(Ftdi_driver* driver, int node);
void* pellow_DriverNodeHandle(Ftdi_driver* driver, int node);
// Unloads the library and frees the object.
void pellow_DriverDestroy(Ftdi_driver* driver);
// Moves per-probe record a to slot b (the merge's index change). 0, or 0xFF without an object.
int pellow_DriverSwapInstances(Ftdi_driver* driver, int a, int b);
// Opens the descriptor's device through the library (SetVIDPID, OpenEx by serial, Purge,
// ResetDevice, SetBitMode MPSSE, SetTimeouts); *handle receives it. Probe status.
std::uint8_t pellow_DriverOpen(t_pellow_ProbeDescriptor* desc, void** handle);
// Closes it (SetVIDPID, Close) and clears the node's handle. 0 or PROBE_NOTOPEN.
std::uint8_t pellow_DriverClose(t_pellow_ProbeDescriptor* desc);
// Per-kind table of driver objects (index = kind 1-3; slot 0 unused).
Ftdi_driver** pellow_DriverTable();

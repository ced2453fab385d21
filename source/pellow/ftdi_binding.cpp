// The driver-library binding of probe kinds 1-3: loading libftd2xx / libHidport /
// libUsbport from beside the executable, the per-kind driver object with its node list and
// per-probe records, the bus scan, the timed transfer routines, and the registry's open,
// close and record-move calls that go through the library.
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "source/pellow/ftdi.h"
#include "common/sleep.h"

namespace {

// Read from the environment by D2xx_LoadLibrary only, so setting or clearing the variable later
// has no effect until a library is loaded again.
bool g_trace = false;                 // FMK_DEBUG_TRACE present at the last load
// Write_Read returns a pointer to this buffer, so the text holds only until the next traced
// time-out overwrites it.
char g_diag_text[256];                // time-out diagnostics (callers hold the server mutex)

// Indexed by library status; the number in each text is the status plus 0x80, so status 2 reads
// Ee(82) and status 16 reads Ee(90). Entry 20 doubles as the text for codes past the table.
const char* const kStatusTexts[21] = {
    nullptr,
    "Ee(81). Invalid handle (internal)",
    "Ee(82). Device not found",
    "Ee(83). Device not opened (internal)",
    "Ee(84). IO Error - cable disconnected?",
    "Ee(85). Insufficient resources (internal)",
    "Ee(86). Invalid parameter (internal)",
    "Ee(87). Invalid baud rate (internal)",
    "Ee(88). Not opened for erase of EEPROM",
    "Ee(89). Not opened for write of EEPROM",
    "Ee(8A). Failed writing EEPROM",
    "Ee(8B). EEPROM read error",
    "Ee(8C). EEPROM write error",
    "Ee(8D). EEPROM erase error",
    "Ee(8E). EEPROM not found",
    "Ee(8F). EEPROM unprogrammed",
    "Ee(90). Invalid arguments (internal)",
    "Ee(91). Unsupported use (internal)",
    "Ee(92). Other (unknown) error",
    "Ee(93). Device list not ready",
    "Ee(94). Unknown error",
};

// The prefix is put before each plain entry-point name at load time: "FT_" and "OpenEx" give the
// symbol FT_OpenEx, so one list of names serves all the libraries.
struct LibraryKind {
    const char* file;
    const char* prefix;
    const char* fail_text;
};
// Indexed by probe kind. Row 0 repeats row 1, so the kinds 1 to 3 can be used as the index without
// subtracting one.
const LibraryKind kLibraries[4] = {
    {"libftd2xx.so", "FT_", "E(xx). FTDI driver load/install error: libftd2xx.so"},
    {"libftd2xx.so", "FT_", "E(xx). FTDI driver load/install error: libftd2xx.so"},
    {"libHidport.so", "FM_", "E(xx). HID driver load/install error: libHidport.so"},
    {"libUsbport.so", "FM_", "E(xx). WinUSB driver load/install error: libUsbport.so"},
};

// VID:PID rows the scan accepts: manufacturer string and interface number.
struct KnownDevice {
    std::uint16_t vid, pid;
    const char* manufacturer;
    int interface_number;
};
// A device the library lists is still dropped by Scan_Bus when its VID:PID has no row here, so
// supporting a new adapter needs a row as well as an accepted device type.
const KnownDevice kKnownDevices[] = {
    {0x0403, 0x6010, "NGX ARM USB JTAG", 0},
    {0x0403, 0x6014, "FTDI - C232HM-DDHSL-0 JTAG", 0},
    {0x0403, 0xAD08, "USB JTAG adapter", 0},
    {0x0403, 0xBCD8, "Luminary Micro Development Board", 0},
    {0x0403, 0xBCDB, "Luminary Micro Development Board", 0},
    {0x0403, 0xBCD9, "Luminary Micro Evaluation Board", 0},
    {0x0403, 0xBCDA, "Luminary Micro ICDI", 0},
    {0x0640, 0x0026, "USB JTAG adapter", 0},
    {0x1FC9, 0x0007, "USB debug adapter", -1},
    {0x1FC9, 0x0009, "USB debug adapter", -1},
    {0x21BD, 0x0001, "MPSSE debug probe", 0},
    {0x21BD, 0x0002, "MPSSE debug probe", 0},
    {0x21BD, 0x0003, "MPSSE debug probe", 0},
};

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const KnownDevice* known_device(std::uint16_t vid, std::uint16_t pid) {
    for (const KnownDevice& k : kKnownDevices)
        if (k.vid == vid && k.pid == pid) return &k;
    return nullptr;
}

// Widens at most max bytes of a possibly unterminated byte string; null when empty.
wchar_t* widen(const char* s, std::size_t max) {
    std::size_t n = strnlen(s, max);
    if (n == 0) return nullptr;
    auto* w = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (!w) return nullptr;
    // Each byte becomes one wide character without any UTF-8 decoding. The step through unsigned
    // char keeps high bytes positive: 0xE9 becomes 0x00E9 and is not sign-extended.
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<wchar_t>(static_cast<unsigned char>(s[i]));
    w[n] = 0;
    return w;
}

wchar_t* widen(const char* s) { return widen(s, std::strlen(s)); }

// The pointers are nulled after the free, so calling this again on the same record does nothing.
// Scan_Bus needs that when it refills a slot, and so does the destructor after Clear_Identity.
void free_strings(Ftdi_instance& r) {
    std::free(r.path);
    std::free(r.serial_number);
    std::free(r.manufacturer_string);
    std::free(r.product_string);
    r.path = nullptr;
    r.serial_number = nullptr;
    r.manufacturer_string = nullptr;
    r.product_string = nullptr;
}

bool is_accepted_type(std::uint32_t t) {
    return t == D2XX_TYPE_2232C || t == D2XX_TYPE_2232H || t == D2XX_TYPE_232H;
}

// Swaps every field of two records except their `next` links.
void swap_records(Ftdi_instance& x, Ftdi_instance& y) {
    if (&x == &y) return;
    std::swap(x.path, y.path);
    std::swap(x.vendor_id, y.vendor_id);
    std::swap(x.product_id, y.product_id);
    std::swap(x.serial_number, y.serial_number);
    std::swap(x.release_number, y.release_number);
    std::swap(x.manufacturer_string, y.manufacturer_string);
    std::swap(x.product_string, y.product_string);
    std::swap(x.usage_page, y.usage_page);
    std::swap(x.usage, y.usage);
    std::swap(x.interface_number, y.interface_number);
    std::swap(x.idle_bytes, y.idle_bytes);
    std::swap(x.idle_bytes_set, y.idle_bytes_set);
    std::swap(x.flush_now, y.flush_now);
    std::swap(x.pending_entries, y.pending_entries);
    std::swap(x.first_unread, y.first_unread);
    std::swap(x.pending_out, y.pending_out);
    std::swap(x.last_ctrl_stat, y.last_ctrl_stat);
    std::swap(x.last_ir, y.last_ir);
    std::swap(x.bitmode_dir, y.bitmode_dir);
    std::swap(x.tms_high, y.tms_high);
    std::swap(x.speed_index, y.speed_index);
    std::swap(x.speed_index_set, y.speed_index_set);
    std::swap(x.speed_khz, y.speed_khz);
    std::swap(x.base_khz, y.base_khz);
    std::swap(x.tap_count, y.tap_count);
    std::swap(x.taps, y.taps);
    std::swap(x.in_buf, y.in_buf);
    std::swap(x.low_pins, y.low_pins);
    std::swap(x.high_pins, y.high_pins);
}

}  // namespace

// The identity part must read like hidapi's record through a hid_device_info pointer.
static_assert(offsetof(Ftdi_instance, path) == offsetof(hid_device_info, path));
// Pinning each field by itself makes an inserted or reordered member above `next` fail to compile,
// where Identity() would otherwise hand out shifted fields.
static_assert(offsetof(Ftdi_instance, vendor_id) == offsetof(hid_device_info, vendor_id));
static_assert(offsetof(Ftdi_instance, product_id) == offsetof(hid_device_info, product_id));
static_assert(offsetof(Ftdi_instance, serial_number) == offsetof(hid_device_info, serial_number));
static_assert(offsetof(Ftdi_instance, release_number) == offsetof(hid_device_info, release_number));
static_assert(offsetof(Ftdi_instance, manufacturer_string) == offsetof(hid_device_info, manufacturer_string));
static_assert(offsetof(Ftdi_instance, product_string) == offsetof(hid_device_info, product_string));
static_assert(offsetof(Ftdi_instance, usage_page) == offsetof(hid_device_info, usage_page));
static_assert(offsetof(Ftdi_instance, usage) == offsetof(hid_device_info, usage));
static_assert(offsetof(Ftdi_instance, interface_number) == offsetof(hid_device_info, interface_number));
static_assert(offsetof(Ftdi_instance, next) == offsetof(hid_device_info, next));

// abort() ends the process without running destructors, so open devices are not closed on this
// path.
void Ftdi_Assert(const char* expression, const char* source) {
    std::fprintf(stderr, "Assertion failed: %s, source %s\n", expression, source);
    std::abort();
}

// ---- records ---------------------------------------------------------------------------

Ftdi_instance::Ftdi_instance()
    : path(nullptr),
      vendor_id(0),
      product_id(0),
      serial_number(nullptr),
      release_number(0),
      manufacturer_string(nullptr),
      product_string(nullptr),
      usage_page(0),
      usage(0),
      interface_number(0),
      next(nullptr),
      in_buf(nullptr) {
    // The record owns this block from here to its destructor, so in_buf is non-null in any
    // constructed record. On a 64-bit build an entry takes 104 bytes, which makes 106,496 bytes
    // per record and about 1.7 MB for the 16 records of one driver object.
    in_buf = static_cast<Ftdi_in_entry*>(std::calloc(FTDI_IN_BUF_ENTRIES, sizeof(Ftdi_in_entry)));
    if (!this->in_buf) Ftdi_Assert("this->in_buf", "ftdi");
    Reset_Engine();
}

Ftdi_instance::~Ftdi_instance() {
    free_strings(*this);
    std::free(in_buf);
}

// The engine fields, in_buf included, are left alone; Reset_Engine is the counterpart for those.
void Ftdi_instance::Clear_Identity() {
    free_strings(*this);
    vendor_id = product_id = release_number = usage_page = usage = 0;
    interface_number = 0;
    next = nullptr;
}

// Queued work is dropped, not sent: the pending counters go to zero, and clearing the entries also
// wipes the destinations of queued reads, so those values are never delivered.
void Ftdi_instance::Reset_Engine() {
    idle_bytes = 4;
    idle_bytes_set = 4;
    flush_now = 0;
    pending_entries = 0;
    first_unread = 0;
    pending_out = 0;
    last_ctrl_stat = 0;
    last_ir = 0;
    bitmode_dir = 0;
    tms_high = 0;
    speed_index = 0;
    speed_index_set = 0;
    speed_khz = 0;
    base_khz = 0;
    tap_count = 0;
    std::memset(taps, 0, sizeof taps);
    if (in_buf) std::memset(in_buf, 0, FTDI_IN_BUF_ENTRIES * sizeof(Ftdi_in_entry));
    // 0xF2 sets TDI, GPIOL2, GPIOL3 and bits 4 and 5 high, and leaves TCK, TDO and TMS low.
    low_pins = 0xF2;
    high_pins = 0xFF;
}

// ---- driver object -----------------------------------------------------------------------

Ftdi_driver::Ftdi_driver()
    : kind(0), library(nullptr), loaded(0), nodes(nullptr), node_count(0), probe_count(0), speed_last(0),
      load_text(nullptr) {
    std::memset(speed_table, 0, sizeof speed_table);
    // Null marks an entry point as missing, and callers test for it before the call, so the table
    // has to start out zeroed even if no library is ever loaded.
    std::memset(&api, 0, sizeof api);
}

// The library goes first, and no device handle is closed here, so probes have to be closed through
// pellow_DriverClose before the object is deleted. The records free their own strings and buffers
// after this body has run.
Ftdi_driver::~Ftdi_driver() {
    D2xx_UnloadLibrary(this);
    std::free(nodes);
    nodes = nullptr;
    node_count = 0;
    probe_count = 0;
    std::free(load_text);
    load_text = nullptr;
}

Ftdi_driver* Ftdi_driver::Of(const t_pellow_ProbeDescriptor* d) {
    return d ? static_cast<Ftdi_driver*>(d->DriverLink) : nullptr;
}

// ProbeIndex counts from 1: 1 selects records[0] and 16 selects records[15], while 0 yields null.
// Of() returns null for a null descriptor, which is why d can be read after the first test.
Ftdi_instance* Ftdi_driver::Instance(const t_pellow_ProbeDescriptor* d) {
    Ftdi_driver* drv = Of(d);
    if (!drv || d->ProbeIndex < 1 || d->ProbeIndex > FTDI_MAX_RECORDS) return nullptr;
    return &drv->records[d->ProbeIndex - 1];
}

// The node is picked by DeviceIndex, whereas Instance() picks the record by ProbeIndex; the two
// are separate numbers. The fallback 0 matches neither type that High_Speed tests, so an unknown
// device counts as a 12 MHz one and gets the 0xEB direction byte.
std::uint32_t Ftdi_driver::Device_Type(const t_pellow_ProbeDescriptor* d) {
    Ftdi_driver* drv = Of(d);
    if (!drv || !drv->nodes || d->DeviceIndex >= drv->node_count) return 0;
    return drv->nodes[d->DeviceIndex].type;
}

bool Ftdi_driver::High_Speed(const t_pellow_ProbeDescriptor* d) {
    std::uint32_t t = Device_Type(d);
    return t == D2XX_TYPE_2232H || t == D2XX_TYPE_232H;
}

std::uint8_t Ftdi_driver::Low_Direction(const t_pellow_ProbeDescriptor* d) {
    // The two values differ in bit 7 only, so GPIOL3 is an input on device type 6 and an output
    // elsewhere. Bit 2 is clear in both, which keeps TDO an input.
    return Device_Type(d) == D2XX_TYPE_2232H ? 0x6B : 0xEB;
}

// ---- loading -------------------------------------------------------------------------------

int D2xx_GetExePath(char* buf, std::size_t size) {
    if (!buf || size == 0) return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    // readlink does not terminate its result, so one byte is held back for the zero written below.
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    buf[n] = 0;
    return static_cast<int>(n);
}

void* D2xx_OpenBesideExe(const char* file_name) {
    if (!file_name) return nullptr;
    char path[1024];
    if (D2xx_GetExePath(path, sizeof path) < 0) return nullptr;
    char* cut = nullptr;
    for (char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') cut = p;
    // The separator is kept as part of the directory. For /opt/app/server the last slash is at
    // index 8, so dir is 9 and the file name overwrites "server" from there on.
    std::size_t dir = cut ? static_cast<std::size_t>(cut - path) + 1 : 0;
    std::size_t len = std::strlen(file_name);
    // The 1 stands for the terminator, which the memcpy below copies along with the name.
    if (dir + len + 1 > sizeof path) return nullptr;
    std::memcpy(path + dir, file_name, len + 1);
    return dlopen(path, RTLD_LAZY);
}

// Only OpenEx and Close are required; any other entry may stay null after a successful load, so
// its users test it first. A returned text is either constant or owned by the driver object, and
// the caller must not free it.
const char* D2xx_LoadLibrary(Ftdi_driver* driver, const char* library_name) {
    g_trace = std::getenv("FMK_DEBUG_TRACE") != nullptr;
    if (!driver) return kLibraries[1].fail_text;
    // The kind is derived from the library name and not from driver->kind, which Enumerate sets
    // only after the load. A null or unlisted name is treated as kind 1.
    std::uint32_t kind = 1;
    if (library_name && std::strcmp(library_name, "libHidport.so") == 0) kind = 2;
    else if (library_name && std::strcmp(library_name, "libUsbport.so") == 0) kind = 3;
    const LibraryKind& lib = kLibraries[kind];
    const char* file = library_name ? library_name : lib.file;

    // Reloading closes the earlier library and clears its entry points first, so no pointer into
    // the old library survives if the new load fails.
    if (driver->library) D2xx_UnloadLibrary(driver);
    driver->loaded = 0;
    // Empties the loader's pending error. D2xx_OpenBesideExe can fail before it reaches dlopen,
    // and without this the dlerror() below could then report the text of some older failure.
    dlerror();
    driver->library = D2xx_OpenBesideExe(file);
    const char* loader_text = driver->library ? nullptr : dlerror();

    auto find = [&](const char* name) -> void* {
        char sym[64];
        std::snprintf(sym, sizeof sym, "%s%s", lib.prefix, name);
        return dlsym(driver->library, sym);
    };
    if (driver->library) {
        driver->api.OpenEx = reinterpret_cast<d2xx_OpenEx_fn>(find("OpenEx"));
        driver->api.Close = reinterpret_cast<d2xx_Close_fn>(find("Close"));
    }
    // When the library opened but lacks one of the two functions, the handle is kept with loaded
    // at 0. The other entries are then still null, so a later Scan_Bus ends with "device not
    // found" and pellow_DriverOpen refuses to open.
    if (!driver->library || !driver->api.OpenEx || !driver->api.Close) {
        if (!driver->library && loader_text) {
            // Kept with the object (replacing an earlier one) and freed with it.
            char* text = static_cast<char*>(std::malloc(256));
            if (!text) return lib.fail_text;
            std::snprintf(text, 256, "%s. %s", lib.fail_text, loader_text);
            // The previous text is freed only after the new one is built, so a text returned by an
            // earlier failed load becomes invalid here.
            std::free(driver->load_text);
            driver->load_text = text;
            return text;
        }
        return lib.fail_text;
    }
    t_D2xxEntryTable& t = driver->api;
    t.Read = reinterpret_cast<d2xx_Read_fn>(find("Read"));
    t.Write = reinterpret_cast<d2xx_Write_fn>(find("Write"));
    t.ResetDevice = reinterpret_cast<d2xx_ResetDevice_fn>(find("ResetDevice"));
    t.Purge = reinterpret_cast<d2xx_Purge_fn>(find("Purge"));
    t.SetTimeouts = reinterpret_cast<d2xx_SetTimeouts_fn>(find("SetTimeouts"));
    t.GetQueueStatus = reinterpret_cast<d2xx_GetQueueStatus_fn>(find("GetQueueStatus"));
    t.GetStatus = reinterpret_cast<d2xx_GetStatus_fn>(find("GetStatus"));
    t.CreateDeviceInfoList = reinterpret_cast<d2xx_CreateDeviceInfoList_fn>(find("CreateDeviceInfoList"));
    t.GetDeviceInfoList = reinterpret_cast<d2xx_GetDeviceInfoList_fn>(find("GetDeviceInfoList"));
    t.SetLatencyTimer = reinterpret_cast<d2xx_SetLatencyTimer_fn>(find("SetLatencyTimer"));
    t.SetBitMode = reinterpret_cast<d2xx_SetBitMode_fn>(find("SetBitMode"));
    t.GetBitMode = reinterpret_cast<d2xx_GetBitMode_fn>(find("GetBitMode"));
    t.SetUSBParameters = reinterpret_cast<d2xx_SetUSBParameters_fn>(find("SetUSBParameters"));
    t.SetVIDPID = reinterpret_cast<d2xx_SetVIDPID_fn>(find("SetVIDPID"));
    t.GetVIDPID = reinterpret_cast<d2xx_GetVIDPID_fn>(find("GetVIDPID"));
    // Set last and only on this path: pellow_DriverOpen relies on it to call OpenEx and Close
    // without testing them.
    driver->loaded = 1;
    return nullptr;
}

void D2xx_UnloadLibrary(Ftdi_driver* driver) {
    if (!driver) return;
    if (driver->library) dlclose(driver->library);
    driver->library = nullptr;
    driver->loaded = 0;
    // Nothing may call into a library that is gone.
    std::memset(&driver->api, 0, sizeof driver->api);
}

const char* D2xx_StatusText(d2xx_status_t status) {
    if (status == 0) return nullptr;
    // The test for 0 above means that table entry 0 is never returned from here; a code such as 25
    // falls through to entry 20.
    if (status <= 20) return kStatusTexts[status];
    return kStatusTexts[20];
}

bool D2xx_TraceEnabled() { return g_trace; }

// ---- enumeration -----------------------------------------------------------------------------

std::uint32_t Ftdi_driver::Scan_Bus(std::uint16_t vid, std::uint16_t pid, int* count, int channel) {
    int start = count ? std::clamp(*count, 0, FTDI_MAX_RECORDS) : 0;
    // Has to come before the list is built, since D2XX includes a custom VID:PID only after it has
    // been told about it.
    if (api.SetVIDPID) api.SetVIDPID(vid, pid);
    std::uint32_t n = 0;
    d2xx_status_t st = api.CreateDeviceInfoList ? api.CreateDeviceInfoList(&n) : D2XX_DEVICE_NOT_FOUND;
    if (st != 0 || n == 0) {
        // Both counts are dropped even if earlier scans had found probes; Enumerate puts the saved
        // values back for an object that already existed.
        node_count = 0;
        probe_count = 0;
        if (count) *count = 0;
        if (st != 0)
            std::fprintf(stderr,
                         "Ws: pellow FTDI - error scanning USB bus (looking for a %04X:%04X probe) - %s (rc %d)\n",
                         vid, pid, D2xx_StatusText(st), static_cast<int>(st));
        return st != 0 ? st : D2XX_DEVICE_NOT_FOUND;
    }
    if (!nodes) {
        nodes = static_cast<d2xx_node_t*>(std::calloc(FTDI_MAX_NODES, sizeof(d2xx_node_t)));
        if (!nodes) return STATUS_API_NO_MEMORY;
    }
    // The library is asked for no more nodes than the list has room for.
    std::uint32_t room = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(FTDI_MAX_NODES - node_count));
    // With 30 nodes stored and 5 reported, room is 2. At 32 stored nodes nothing is fetched and
    // the loop below works on the nodes already there.
    if (room > 0) {
        std::memset(nodes + node_count, 0, room * sizeof(d2xx_node_t));
        std::uint32_t got = room;
        st = api.GetDeviceInfoList ? api.GetDeviceInfoList(nodes + node_count, &got) : D2XX_OTHER_ERROR;
        if (st != 0) {
            std::fprintf(stderr, "Ws: pellow FTDI - error getting info list for %04X:%04X probe - %s (rc %d)\n", vid,
                         pid, D2xx_StatusText(st), static_cast<int>(st));
            return st;
        }
        node_count += static_cast<std::int32_t>(std::min(got, room));
    }

    // D2XX packs the VID into the high half of the id, so 0403:6010 compares as 0x04036010. Nodes
    // kept from scans for other ids fail this comparison and are passed over.
    const std::uint32_t id = (std::uint32_t{vid} << 16) | pid;
    // D2XX ends the serial of a two-port device's ports with A and B. Channel 0 therefore skips
    // serials ending in B, and any other channel skips those ending in A, so one device does not
    // show up as two probes.
    const char excluded = channel ? 'A' : 'B';
    int c = start;
    for (int i = 0; i < node_count; ++i) {
        d2xx_node_t& node = nodes[i];
        if (!is_accepted_type(node.type) || node.id != id) continue;
        std::size_t slen = strnlen(node.serial, sizeof node.serial);
        if (slen > 0 && node.serial[slen - 1] == excluded) continue;
        const KnownDevice* known = known_device(vid, pid);
        if (!known) {
            // Marking the node makes it fail is_accepted_type from now on, and Device_Type then
            // reports it as unknown.
            node.type = D2XX_TYPE_UNKNOWN;
            continue;
        }
        if (c >= FTDI_MAX_RECORDS) break;  // every record is in use
        Ftdi_instance& r = records[c++];
        // The slot may still hold strings from an earlier scan. The engine fields and `next` are
        // not touched here.
        free_strings(r);
        r.vendor_id = vid;
        r.product_id = pid;
        r.release_number = 0;
        r.usage_page = 0;
        r.manufacturer_string = widen(known->manufacturer);
        r.interface_number = known->interface_number;
        r.serial_number = widen(node.serial, sizeof node.serial);
        r.product_string = widen(node.description, sizeof node.description);
        // This position is the only tie between the record and its node, so the node list must not
        // be reordered while records refer to it.
        r.usage = static_cast<unsigned short>(i);
    }
    // The status is 0 even when nothing matched; the caller notices that by *count not having
    // grown.
    if (count) *count = c;
    return 0;
}

int Ftdi_driver::Enumerate(Ftdi_driver** table, std::uint32_t kind, std::uint16_t vid, std::uint16_t pid,
                           int* count, int channel) {
    // The incoming count is saved before the output is zeroed, so every early return below reports
    // no probes.
    int in = count ? *count : 0;
    if (count) *count = 0;
    if (!table || kind < 1 || kind > 3) return 0;
    Ftdi_driver* drv = table[kind];
    const bool existing = drv != nullptr;
    int saved_probes = 0, saved_nodes = 0;
    if (!drv) {
        // nothrow covers only the object itself: a record that cannot get its read-back buffer
        // stops the program through Ftdi_Assert.
        drv = new (std::nothrow) Ftdi_driver;
        if (!drv) return 0;
        D2xx_LoadLibrary(drv, kLibraries[kind].file);  // a failure leaves an object without probes
    } else {
        saved_probes = drv->probe_count;
        saved_nodes = drv->node_count;
    }
    int result = 0;
    if (drv->library) {
        int c = in;
        std::uint32_t st = drv->Scan_Bus(vid, pid, &c, channel);
        if (st == 0 && c > in) {
            // The result is the total in use, not the number added: with 2 records in use and one
            // new match it is 3.
            result = c;
            drv->probe_count = c;
        }
    }
    // A scan for one VID:PID that adds nothing must not lose the probes found for another.
    // Restoring node_count also drops any nodes this scan appended.
    if (existing && result == 0) {
        drv->probe_count = saved_probes;
        drv->node_count = saved_nodes;
    }
    drv->kind = kind;
    // The object is stored even if its library failed to load. Later calls then find it, skip the
    // scan because library is null, and do not try the load again.
    table[kind] = drv;
    if (count) *count = result;
    return 0;
}

int Ftdi_driver::Swap_Instances(int a, int b) {
    if (a < 0 || a >= FTDI_MAX_RECORDS || b < 0 || b >= FTDI_MAX_RECORDS) return STATUS_FAIL;
    Ftdi_driver* held = (kind >= 1 && kind <= 3) ? pellow_DriverTable()[kind] : nullptr;
    Ftdi_driver* r = held ? held : this;
    swap_records(records[a], records[b]);
    if (r != this) std::swap(records[a].in_buf, r->records[a].in_buf);
    return 0;
}

// ---- timed transfers ---------------------------------------------------------------------------

// An exchange that failed part-way leaves bytes behind: commands the device has not taken
// yet, or replies nobody read, which the next exchange would take for its own. Both
// directions are dropped so the next exchange starts in step.
static void purge_after_failure(Ftdi_driver* drv, d2xx_handle_t h) {
    if (drv->api.Purge) drv->api.Purge(h, D2XX_PURGE_RX_TX);
}

// A short write can still return D2XX_OK, so the caller has to compare *written with n. In that
// case the queues have already been purged, and the rest cannot simply be sent as a continuation.
d2xx_status_t Ftdi_driver::Write_Raw(t_pellow_ProbeDescriptor* d, const std::uint8_t* bytes, std::uint32_t n,
                                     std::uint32_t* written) {
    if (written) *written = 0;
    Ftdi_driver* drv = Of(d);
    if (!drv || !drv->api.Write) return D2XX_INVALID_HANDLE;
    std::uint32_t w = 0;
    d2xx_status_t st = drv->api.Write(d->DeviceHandle, bytes, n, &w);
    if (st != D2XX_OK || w < n) purge_after_failure(drv, d->DeviceHandle);
    if (written) *written = std::min(w, n);
    return st;
}

// The write is finished before the first read, and partial progress in either direction carries
// over to the next pass. With rcount 0 it returns as soon as the last byte is written, and with
// wcount 0 it goes straight to reading. Every failure after the loop has started purges both
// queues.
const char* Ftdi_driver::Write_Read(t_pellow_ProbeDescriptor* d, std::uint32_t wcount, const std::uint8_t* wbytes,
                                    std::uint32_t rcount, std::uint8_t* rbuf) {
    Ftdi_driver* drv = Of(d);
    if (!drv || !drv->api.Write || (rcount > 0 && !drv->api.Read)) return D2xx_StatusText(D2XX_INVALID_HANDLE);
    d2xx_handle_t h = d->DeviceHandle;
    std::uint32_t wdone = 0, rdone = 0;
    bool short_read = false;
    d2xx_status_t st = D2XX_OK;
    for (int pass = 0; pass < 1500; ++pass) {
        if (wdone < wcount) {
            std::uint32_t n = 0;
            st = drv->api.Write(h, wbytes + wdone, wcount - wdone, &n);
            if (st) break;
            // Capping the reported count keeps wdone from passing wcount, which would make the
            // unsigned subtraction wrap; the read count below is capped for the same reason.
            wdone += std::min(n, wcount - wdone);
        }
        if (wdone == wcount) {
            if (rdone == rcount) return nullptr;
            // Set after a read that came up short. If 10 bytes are wanted and 4 arrive, the next
            // pass sends 0x87 once and then asks for the remaining 6.
            if (short_read) {
                // Ask the device to send what it holds before reading again.
                const std::uint8_t flush = MPSSE_SEND_IMMEDIATE;
                std::uint32_t n = 0;
                st = drv->api.Write(h, &flush, 1, &n);
                if (st) break;
                short_read = false;
            }
            std::uint32_t n = 0;
            st = drv->api.Read(h, rbuf + rdone, rcount - rdone, &n);
            if (st) break;
            rdone += std::min(n, rcount - rdone);
            if (rdone == rcount) return nullptr;
            short_read = true;
        }
        sleep_ms(1);
    }
    purge_after_failure(drv, h);
    // The order matters: st is nonzero only if a library call broke the loop, so what follows
    // handles running out of passes, first with commands unsent and then with replies missing.
    if (st) return D2xx_StatusText(st);
    if (wdone < wcount) return FTDI_TEXT_NOWRITE;
    if (g_trace && drv->api.GetStatus) {
        std::uint32_t rxq = 0, txq = 0, ev = 0;
        d2xx_status_t gs = drv->api.GetStatus(h, &rxq, &txq, &ev);
        if (gs) return D2xx_StatusText(gs);
        std::snprintf(g_diag_text, sizeof g_diag_text, "%s - InRxQ: %d InTxQ: %d Event: %d", FTDI_TEXT_TIMEOUT,
                      static_cast<int>(rxq), static_cast<int>(txq), static_cast<int>(ev));
        return g_diag_text;
    }
    return FTDI_TEXT_TIMEOUT;
}

// Makes one queue query and at most one read. Null with *out_count at 0 means that fewer than min
// bytes are queued yet, so the caller has to look at the count and not only at the returned text.
const char* Ftdi_driver::Read_Available(t_pellow_ProbeDescriptor* d, std::uint32_t min, std::uint32_t max,
                                        std::uint32_t granule, std::uint8_t* buf, std::uint32_t* out_count) {
    if (out_count) *out_count = 0;
    Ftdi_driver* drv = Of(d);
    if (!drv || !drv->api.GetQueueStatus || !drv->api.Read) return D2xx_StatusText(D2XX_INVALID_HANDLE);
    if (granule == 0) granule = 1;
    // When not even one granule fits above min, only exactly min bytes are read.
    if (max < min + granule) max = min;
    std::uint32_t q = 0;
    d2xx_status_t st = drv->api.GetQueueStatus(d->DeviceHandle, &q);
    if (st) return D2xx_StatusText(st);
    if (q < min) return nullptr;
    // With min 5, max 64, granule 3 and 12 bytes queued, the amount is 5 + 2 * 3 = 11, and the odd
    // byte stays queued for the next call. A queue longer than max is cut to max as given, without
    // rounding.
    std::uint32_t amount = q > max ? max : min + ((q - min) / granule) * granule;
    if (amount == 0) return nullptr;
    std::uint32_t got = 0;
    st = drv->api.Read(d->DeviceHandle, buf, amount, &got);
    if (out_count) *out_count = std::min(got, amount);
    return st ? D2xx_StatusText(st) : nullptr;
}

// ---- the registry's calls ------------------------------------------------------------------------

int pellow_DriverEnumerate(Ftdi_driver** table, std::int32_t kind, std::uint16_t vid, std::uint16_t pid,
                           int* count) {
    return Ftdi_driver::Enumerate(table, static_cast<std::uint32_t>(kind), vid, pid, count, 0);
}

int pellow_DriverProbeCount(Ftdi_driver* driver) { return driver ? driver->probe_count : 0; }

void pellow_DriverSetProbeCount(Ftdi_driver* driver, int count) {
    if (driver) driver->probe_count = count;
}

// The limit is the capacity and not probe_count, so an unused slot can be returned too. The
// pointer refers into the driver object and ends with it.
hid_device_info* pellow_DriverRecord(Ftdi_driver* driver, int i) {
    if (!driver || i < 0 || i >= FTDI_MAX_RECORDS) return nullptr;
    return driver->records[i].Identity();
}

std::uint32_t pellow_DriverNodeLocID(Ftdi_driver* driver, int node) {
    if (!driver || !driver->nodes || node < 0 || node >= driver->node_count) return 0;
    return driver->nodes[node].loc_id;
}

void* pellow_DriverNodeHandle(Ftdi_driver* driver, int node) {
    if (!driver || !driver->nodes || node < 0 || node >= driver->node_count) return nullptr;
    return driver->nodes[node].handle;
}

// Deleting null is allowed. The driver table is not touched, so the caller has to clear its entry.
void pellow_DriverDestroy(Ftdi_driver* driver) { delete driver; }

int pellow_DriverSwapInstances(Ftdi_driver* driver, int a, int b) {
    return driver ? driver->Swap_Instances(a, b) : static_cast<int>(STATUS_FAIL);
}

// *handle is set only when the device is open and fully configured; on every failure it stays null
// and nothing is left open.
std::uint8_t pellow_DriverOpen(t_pellow_ProbeDescriptor* desc, void** handle) {
    if (handle) *handle = nullptr;
    Ftdi_driver* drv = Ftdi_driver::Of(desc);
    if (!drv || !drv->loaded) return PROBE_NOTOPEN;
    if (!drv->nodes || desc->DeviceIndex >= drv->node_count) return PROBE_NOTFOUND;
    t_D2xxEntryTable& t = drv->api;
    d2xx_node_t& node = drv->nodes[desc->DeviceIndex];
    Ftdi_instance* rec = Ftdi_driver::Instance(desc);
    const std::uint8_t dir = rec ? rec->bitmode_dir : 0;

    if (t.SetVIDPID) t.SetVIDPID(desc->VID, desc->PID);
    // The node's serial may fill its whole field without a terminator, so the copy has one byte
    // more and is terminated by hand.
    char serial[sizeof node.serial + 1];
    std::size_t slen = strnlen(node.serial, sizeof node.serial);
    std::memcpy(serial, node.serial, slen);
    serial[slen] = 0;

    d2xx_handle_t h = nullptr;
    d2xx_status_t st = t.OpenEx(serial, D2XX_OPEN_BY_SERIAL, &h);
    // Turns a reported success without a handle into an error, so the setup calls below never get
    // a null handle.
    if (st == 0 && !h) st = D2XX_DEVICE_NOT_OPENED;
    if (st == 0) {
        node.handle = h;
        // A library without one of these cannot drive the device.
        st = t.Purge ? t.Purge(h, D2XX_PURGE_RX_TX) : D2XX_OTHER_ERROR;
        // Each step runs only if the one before succeeded, so st keeps the first failure. Old data
        // is purged and the device reset before MPSSE mode is switched on; the time-outs come
        // last, 1500 ms for reads and 2500 ms for writes.
        if (st == 0) st = t.ResetDevice ? t.ResetDevice(h) : D2XX_OTHER_ERROR;
        if (st == 0) st = t.SetBitMode ? t.SetBitMode(h, dir, D2XX_BITMODE_MPSSE) : D2XX_OTHER_ERROR;
        if (st == 0) st = t.SetTimeouts ? t.SetTimeouts(h, 1500, 2500) : D2XX_OTHER_ERROR;
        if (st != 0) {
            t.Close(h);
            node.handle = nullptr;
        }
    }
    // A failed setup step passes through the same mapping as OpenEx, so these results can also
    // come from a device that did open and was closed again above.
    if (st == D2XX_DEVICE_NOT_FOUND) return PROBE_NOTFOUND;
    if (st == D2XX_DEVICE_NOT_OPENED) return PROBE_NOTOPEN;
    if (st != 0) return STATUS_FAIL;
    if (handle) *handle = h;
    return 0;
}

std::uint8_t pellow_DriverClose(t_pellow_ProbeDescriptor* desc) {
    Ftdi_driver* drv = Ftdi_driver::Of(desc);
    // A descriptor without an open handle counts as already closed. Of() accepts a null
    // descriptor, so testing it after that call is enough.
    if (!desc || !desc->DeviceHandle) return 0;
    if (!drv || !drv->api.Close) return PROBE_NOTOPEN;
    if (drv->api.SetVIDPID) drv->api.SetVIDPID(desc->VID, desc->PID);
    d2xx_status_t st = drv->api.Close(desc->DeviceHandle);
    // The node forgets the handle even when Close reported an error, so pellow_DriverNodeHandle no
    // longer returns it. The descriptor's own DeviceHandle is left for the caller to clear.
    for (int i = 0; drv->nodes && i < drv->node_count; ++i)
        if (drv->nodes[i].handle == desc->DeviceHandle) drv->nodes[i].handle = nullptr;
    return st ? static_cast<std::uint8_t>(PROBE_NOTOPEN) : std::uint8_t{0};
}

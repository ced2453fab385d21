// The probe registry: descriptors of the attached probes, the 1-16 index table, the
// departed list that lets a stale index read as "disconnected", open and close of a
// probe's device, and the merge that keeps indices and open state across enumerations.
#include "pellow_registry.h"

#include <hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "source/pellow/xfer_queue.h"
#include "cmsisdap_cmds.h"
#include "hidraw_desc.h"
#include "pellow_api.h"
#include "pellow_frame.h"
#include "usb_bulk.h"

namespace {

t_pellow_ProbeDescriptor* g_current = nullptr;   // present probes
t_pellow_ProbeDescriptor* g_departed = nullptr;  // probes that went away
// Borrowed pointers into g_current, with probe index i in element i - 1. The list owns the
// descriptors, so one that is freed must leave this table first.
t_pellow_ProbeDescriptor* g_index[PELLOW_MAX_PROBES] = {};
// One bit per index in use, bit i - 1 for index i. Together with g_index it must be updated
// whenever a probe is added, removed or renumbered.
std::uint16_t g_present = 0;
// Driver objects by probe kind, shared by all probes of that kind and counted through
// pellow_DriverProbeCount.
Ftdi_driver* g_drivers[4] = {};

// A range test, so it relies on the driver-library kinds having consecutive values from
// PELLOW_KIND_FTDI to PELLOW_KIND_WINUSB.
bool is_driver_kind(std::int32_t kind) { return kind >= PELLOW_KIND_FTDI && kind <= PELLOW_KIND_WINUSB; }

// Index 1 gives 0x0001 and index 16 gives 0x8000. Callers must rule out 0 first, because the shift
// count would wrap to a huge value.
std::uint16_t bit_of(std::uint32_t index) { return static_cast<std::uint16_t>(1u << (index - 1)); }

void copy_wide(wchar_t (&dst)[128], const wchar_t* src) {
    dst[0] = L'\0';
    if (!src) return;
    std::size_t n = std::wcslen(src);
    // Cuts at 127 characters to leave room for the terminator. A null source gives an empty
    // string, so later wcscmp calls have something valid to read.
    if (n > 127) n = 127;
    std::wmemcpy(dst, src, n);
    dst[n] = L'\0';
}

bool has_text(const wchar_t* s, const wchar_t* word) { return s && std::wcsstr(s, word) != nullptr; }

// A fresh core table. Comparators still to be disarmed stay marked: they are armed on the
// target whoever connects next.
void reset_cores(t_pellow_ProbeDescriptor* d) {
    for (auto& row : d->Cores) {
        for (auto& c : row) {
            // Taken before the entry is wiped and written back after it. Priority starts at 0xFF,
            // so zeroing the table with memset would not be equivalent.
            const std::uint32_t disarm = c.DWTDisarm;
            c = {};
            c.Priority = 0xFF;
            c.DWTDisarm = disarm;
        }
    }
}

// Serial numbers of two descriptors denote the same device: equal, two empty ones included.
bool same_serial_or_both_empty(const t_pellow_ProbeDescriptor* a, const t_pellow_ProbeDescriptor* b) {
    return std::wcscmp(a->SerialNumber, b->SerialNumber) == 0;
}

// The rule by which a previous descriptor O and a new one N denote the same probe.
bool same_probe(const t_pellow_ProbeDescriptor* o, const t_pellow_ProbeDescriptor* n) {
    bool paths = o->Path[0] && std::strcmp(o->Path, n->Path) == 0;
    // For CMSIS-DAP both path and serial number must agree, so another device plugged into the
    // same port is a new probe unless its serial is equal too. For the other kinds one agreement
    // is enough, and two empty serial numbers count as one.
    if (o->ProbeType == PELLOW_KIND_CMSISDAP) return paths && same_serial_or_both_empty(o, n);
    bool serials = o->SerialNumber[0] && std::wcscmp(o->SerialNumber, n->SerialNumber) == 0;
    bool both_empty = !o->SerialNumber[0] && !n->SerialNumber[0];
    return paths || serials || both_empty;
}

// Frees a device record owned by a descriptor (kinds 4 and 5).
void free_record(void* rec, bool bulk) {
    if (!rec) return;
    if (bulk) {
        auto* r = static_cast<t_UsbBulkDeviceInfo*>(rec);
        // Cut off from its list first, because the free function releases a whole chain and the
        // neighbours belong to other descriptors.
        r->next = nullptr;
        UsbBulk_FreeEnumeration(r);
    } else {
        auto* r = static_cast<hid_device_info*>(rec);
        r->next = nullptr;
        hid_free_enumeration(r);
    }
}

// Removes a driver object from the table before it is destroyed, so that no slot is left pointing
// at freed memory.
void clear_driver_slot(Ftdi_driver* drv) {
    for (auto& slot : g_drivers)
        if (slot == drv) slot = nullptr;
}

// Releases what a descriptor links to: its device record, or its share of a driver object.
void release_link(t_pellow_ProbeDescriptor* d, bool cleanup) {
    if (is_driver_kind(d->ProbeType)) {
        auto* drv = static_cast<Ftdi_driver*>(d->DriverLink);
        if (drv) {
            int count = pellow_DriverProbeCount(drv);
            // The last probe sharing the object destroys it; the others only lower the count. With
            // three probes the count goes 3, 2, 1, and the third release destroys.
            if (cleanup ? count < 2 : count <= 1) {
                clear_driver_slot(drv);
                pellow_DriverDestroy(drv);
            } else {
                pellow_DriverSetProbeCount(drv, count - 1);
            }
        }
    } else {
        free_record(d->DriverLink, d->Transport == 1);
    }
    // Cleared so that a second release of the same descriptor finds nothing to free.
    d->DriverLink = nullptr;
}

// Closes the device handle by kind. 0 or PROBE_NOTOPEN.
std::uint8_t close_device(t_pellow_ProbeDescriptor* d) {
    std::uint8_t st = 0;
    if (d->ProbeType == PELLOW_KIND_CMSISDAP || d->ProbeType == PELLOW_KIND_PELLOW) {
        if (d->DeviceHandle) {
            // Bulk handles exist only for CMSIS-DAP probes with Transport 1; each other handle of
            // these two kinds came from hidapi and must go back to it.
            if (d->ProbeType == PELLOW_KIND_CMSISDAP && d->Transport == 1)
                UsbBulk_Close(static_cast<t_UsbBulkDevice*>(d->DeviceHandle));
            else
                hid_close(static_cast<hid_device*>(d->DeviceHandle));
        }
    } else if (is_driver_kind(d->ProbeType)) {
        st = pellow_DriverClose(d);
    }
    // Cleared for every kind, so closing twice does not hand a stale handle to the library.
    d->DeviceHandle = nullptr;
    return st;
}

// Steps shared by close and the force-close of a departed probe: wire disconnect, state
// cleared, transfer queues destroyed, device closed, core table reset.
std::uint8_t close_common(t_pellow_ProbeDescriptor* d) {
    // Has to come first, since the disconnect still needs the open handle and the wire state that
    // the next lines clear. Its status is dropped: the result of this function is that of closing
    // the device.
    PELLOW_DISPATCH(d, WireDisconnect);
    d->IsOpen = 0;
    d->CoresConfigured = 0;
    d->WireConnected = 0;
    d->WireProtocol = 0;
    d->APLimit = 0;
    if (XferQueueStore_t* q = XferQueue_ForProbe(d->ProbeIndex)) XferQueue_Destroy(q);
    std::uint8_t st = close_device(d);
    // Comes last and keeps the marks for comparators still to be disarmed, so the next connect can
    // deal with them. ReferenceCount is left to the callers.
    reset_cores(d);
    return st;
}

// Closes a probe that has gone away even while it is referenced, where pellow_ProbeClose would
// refuse with PROBE_INUSE. One reference is dropped, so a count of 2 becomes 1, and APsFound is
// carried over the close.
std::uint8_t force_close(t_pellow_ProbeDescriptor* d) {
    if (!d->IsOpen) return PROBE_NOTOPEN;
    std::uint8_t saved_aps = d->APsFound;
    std::uint8_t st = close_common(d);
    d->APsFound = saved_aps;
    if (d->ReferenceCount) d->ReferenceCount -= 1;
    return st;
}

// Does not close an open device. Callers close it beforehand or, as pellow_MergePrevious does,
// pass the handle to another descriptor.
void free_descriptor(t_pellow_ProbeDescriptor* d, bool cleanup) {
    release_link(d, cleanup);
    std::free(d);
}

// Follows the address of each next pointer, so an empty list needs no special case. It overwrites
// d->next, and the descriptor must therefore be out of its old list already.
void append(t_pellow_ProbeDescriptor** head, t_pellow_ProbeDescriptor* d) {
    d->next = nullptr;
    while (*head) head = &(*head)->next;
    *head = d;
}

// Takes d out without freeing it and returns false if it was not in the list.
bool unlink(t_pellow_ProbeDescriptor** head, t_pellow_ProbeDescriptor* d) {
    for (; *head; head = &(*head)->next) {
        if (*head == d) {
            *head = d->next;
            d->next = nullptr;
            return true;
        }
    }
    return false;
}

// Derives the table from the ProbeIndex fields, which are the authority after a merge. g_present
// is not touched.
void rebuild_index_from_list() {
    std::memset(g_index, 0, sizeof g_index);
    for (t_pellow_ProbeDescriptor* d = g_current; d; d = d->next)
        if (d->ProbeIndex >= 1 && d->ProbeIndex <= PELLOW_MAX_PROBES) g_index[d->ProbeIndex - 1] = d;
}

// Fields of an enumerator's record, read through the layout it shares with hidapi's.
template <typename Rec>
void copy_identity(t_pellow_ProbeDescriptor* d, const Rec* r) {
    d->VID = r->vendor_id;
    d->PID = r->product_id;
    // Without a path the field keeps the zeros from calloc, and same_probe then does not match on
    // paths. strncpy adds no terminator when it truncates, hence the next line.
    if (r->path) {
        std::strncpy(d->Path, r->path, sizeof d->Path - 1);
        d->Path[sizeof d->Path - 1] = '\0';
    }
    copy_wide(d->Manufacturer, r->manufacturer_string);
    copy_wide(d->Descriptor, r->product_string);
    copy_wide(d->SerialNumber, r->serial_number);
    d->usage_page = r->usage_page;
    // A value of -1 means that the interface is not known and leaves the field as it is;
    // pellow_AddProbeRecord has already set it to -1.
    if (r->interface_number != -1) d->interface_number = r->interface_number;
}

}  // namespace

// ---- kinds and add ------------------------------------------------------------------------

std::int32_t pellow_ProbeKindOf(const wchar_t* product, const t_USBVIDPID* row) {
    const wchar_t* desc = row ? row->Description : nullptr;
    // The order decides: a description such as CMSIS-DAP#WINUSB contains both words and must be
    // taken as CMSIS-DAP. The transport words further down are looked for in the table row alone,
    // not in the product string.
    if (has_text(product, L"CMSIS-DAP") || has_text(desc, L"CMSIS-DAP")) return PELLOW_KIND_CMSISDAP;
    if (has_text(product, L"PELLOW") || has_text(desc, L"PELLOW")) return PELLOW_KIND_PELLOW;
    if (has_text(desc, L"HID")) return PELLOW_KIND_HID;
    if (has_text(desc, L"WINUSB")) return PELLOW_KIND_WINUSB;
    if (has_text(desc, L"FTDI")) return PELLOW_KIND_FTDI;
    return PELLOW_KIND_NONE;
}

// Turns an enumerator's record into a listed descriptor. On success a CMSIS-DAP or PELLOW
// descriptor owns dev and frees it later; for driver kinds dev is only read. On failure dev
// remains with the caller, and the registry is unchanged.
std::uint8_t pellow_AddProbeRecord(void* dev, pellow_RecordSource source, const t_USBVIDPID* row,
                                   Ftdi_driver* driver) {
    if (!dev || !row) return STATUS_API_INVALID_PARAMETER;
    const wchar_t* product = source == PELLOW_RECORD_BULK ? static_cast<t_UsbBulkDeviceInfo*>(dev)->product_string
                                                          : static_cast<hid_device_info*>(dev)->product_string;
    std::int32_t kind = pellow_ProbeKindOf(product, row);
    // A driver object's record stays with its object whatever its strings say.
    if (source == PELLOW_RECORD_DRIVER && !is_driver_kind(kind)) {
        kind = has_text(row->Description, L"HID")      ? PELLOW_KIND_HID
               : has_text(row->Description, L"WINUSB") ? PELLOW_KIND_WINUSB
               : has_text(row->Description, L"FTDI")   ? PELLOW_KIND_FTDI
                                                       : PELLOW_KIND_NONE;
    }
    // A record that did not come from a driver object has none to link to, so a driver kind is
    // refused as unknown.
    if (source != PELLOW_RECORD_DRIVER && is_driver_kind(kind)) kind = PELLOW_KIND_NONE;
    if (kind == PELLOW_KIND_NONE) return PROBE_UNKNOWNTYPE;

    std::uint32_t index = 0;
    for (std::uint32_t i = 1; i <= PELLOW_MAX_PROBES; ++i) {
        // Picks the lowest free index: with 1, 2 and 4 in use, the new probe becomes 3.
        if (!(g_present & bit_of(i))) {
            index = i;
            break;
        }
    }
    if (!index) return PROBE_MAX_EXCEEDED;
    auto* d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
    if (!d) return STATUS_API_NO_MEMORY;
    // Claimed only after the allocation has succeeded, so running out of memory does not use up an
    // index.
    g_present |= bit_of(index);
    d->interface_number = -1;
    append(&g_current, d);
    g_index[index - 1] = d;

    if (source == PELLOW_RECORD_BULK) copy_identity(d, static_cast<t_UsbBulkDeviceInfo*>(dev));
    else copy_identity(d, static_cast<hid_device_info*>(dev));

    d->ProbeType = kind;
    if (kind == PELLOW_KIND_CMSISDAP) {
        // 1 stands for USB bulk and 0 for HID. Opening, closing and freeing the record all choose
        // their library by this value.
        d->Transport = (source == PELLOW_RECORD_BULK || has_text(row->Description, L"CMSIS-DAP#WINUSB")) ? 1 : 0;
        d->DriverLink = dev;
        d->TransportOps = CmsisDap_TransportFor(d->Transport);
    } else if (kind == PELLOW_KIND_PELLOW) {
        d->DriverLink = dev;
    } else {
        // The caller's driver object stands in the table just for the look-ups below and is
        // swapped out again at the end of the branch.
        Ftdi_driver* saved = g_drivers[kind];
        if (driver) g_drivers[kind] = driver;
        Ftdi_driver* drv = g_drivers[kind];
        d->DriverLink = drv;
        // For driver records the usage field carries the node number within the driver object.
        int node = static_cast<hid_device_info*>(dev)->usage;
        d->DeviceIndex = static_cast<std::uint8_t>(node);
        if (drv) {
            d->LocID = pellow_DriverNodeLocID(drv, node);
            d->DeviceHandle = pellow_DriverNodeHandle(drv, node);
            // A node that already has a handle counts as open and referenced once, so
            // pellow_ProbeClose answers PROBE_INUSE until that reference is gone.
            if (d->DeviceHandle) {
                d->IsOpen = 1;
                d->ReferenceCount = 1;
            }
        }
        if (driver) g_drivers[kind] = saved;
    }
    // A first value from the table row; for HID and bulk probes pellow_ProbeOpen replaces it with
    // the size the device reports.
    d->PacketSize = row->PacketSize;
    d->HasSWD = row->HasSWD;
    d->HasJTAG = row->HasJTAG;
    d->HasSWV = row->HasSWV;
    d->HasETM = row->HasETM;
    d->HasBOOTCTRL = row->HasBOOTCTRL;
    d->Seen = 1;
    d->ProbeIndex = index;

    // The same probe coming back: forget its departed record.
    for (t_pellow_ProbeDescriptor* o = g_departed; o; o = o->next) {
        if (o->VID != d->VID || o->PID != d->PID) continue;
        bool serial = std::wcscmp(o->SerialNumber, d->SerialNumber) == 0;
        bool path = o->Path[0] && std::strcmp(o->Path, d->Path) == 0;
        // Two empty serial numbers compare equal here, so for a probe without one the vendor and
        // product numbers suffice. The loop must stop after the free, because its step would read
        // o->next.
        if (serial || path) {
            unlink(&g_departed, o);
            free_descriptor(o, false);
            break;
        }
    }
    return 0;
}

std::uint8_t pellow_AddProbe(hid_device_info* dev, const t_USBVIDPID* row) {
    return pellow_AddProbeRecord(dev, PELLOW_RECORD_HIDAPI, row, nullptr);
}

// Takes the probe out of the list, the table and the present set before freeing it, so that no
// later look-up can reach the freed memory.
void pellow_RemoveProbe(t_pellow_ProbeDescriptor* d) {
    if (!d) return;
    unlink(&g_current, d);
    if (d->ProbeIndex >= 1 && d->ProbeIndex <= PELLOW_MAX_PROBES) {
        if (g_index[d->ProbeIndex - 1] == d) g_index[d->ProbeIndex - 1] = nullptr;
        g_present &= static_cast<std::uint16_t>(~bit_of(d->ProbeIndex));
    }
    free_descriptor(d, false);
}

// For lists that are no longer the current one: the index table and the present set are not
// updated. The next pointer is read before its descriptor is freed.
void pellow_FreeProbeList(t_pellow_ProbeDescriptor* head) {
    while (head) {
        t_pellow_ProbeDescriptor* next = head->next;
        free_descriptor(head, false);
        head = next;
    }
}

// ---- merges -------------------------------------------------------------------------------

void pellow_MergePrevious(t_pellow_ProbeDescriptor* previous, std::uint16_t /*previousPresent*/) {
    bool gap_left = false;
    for (t_pellow_ProbeDescriptor* n = g_current; n; n = n->next) {
        t_pellow_ProbeDescriptor* o = previous;
        while (o && !same_probe(o, n)) o = o->next;
        if (o) {
            n->IsOpen = o->IsOpen;
            if (o->IsOpen) {
                n->DeviceHandle = o->DeviceHandle;
                // The size measured at open time must survive, since the new descriptor holds just
                // the value from its table row.
                n->PacketSize = o->PacketSize;
                n->PacketCount = o->PacketCount;
                n->WireConnected = o->WireConnected;
                n->WireProtocol = o->WireProtocol;
                n->CoresConfigured = o->CoresConfigured;
                n->CoresListed = o->CoresListed;
                n->NumTAPs = o->NumTAPs;
                n->ReferenceCount = o->ReferenceCount;
                std::memcpy(n->Cores, o->Cores, sizeof n->Cores);
                n->SelectedDAP = o->SelectedDAP;
                // The packet buffers travel with the handle, so a command or reply in them is not
                // lost by the change of descriptor.
                std::memcpy(n->TxPacket, o->TxPacket, sizeof n->TxPacket);
                std::memcpy(n->RxPacket, o->RxPacket, sizeof n->RxPacket);
                // The open handle now belongs to n; o is freed without closing it.
                o->DeviceHandle = nullptr;
                // Also keeps pellow_MergeDeparted from force-closing the device through the old
                // descriptor.
                o->IsOpen = 0;
            } else {
                for (std::uint32_t t = 0; t < PELLOW_MAX_TAPS; ++t)
                    for (std::uint32_t a = 0; a < PELLOW_MAX_AP_SLOTS; ++a)
                        n->Cores[t][a].DWTDisarm = o->Cores[t][a].DWTDisarm;
            }
            if (is_driver_kind(n->ProbeType) && o->ProbeIndex >= 1) {
                // Driver instances count from 0 and probe indices from 1, hence the subtraction on
                // both sides.
                pellow_DriverSwapInstances(static_cast<Ftdi_driver*>(n->DriverLink), static_cast<int>(o->ProbeIndex) - 1,
                                           static_cast<int>(n->ProbeIndex) - 1);
                n->DeviceIndex = static_cast<std::uint8_t>(o->ProbeIndex - 1);
            }
            // Gives a returning probe its former index. If another probe holds it, the two trade
            // places: n at 2 and the holder at 5 become n at 5 and the holder at 2, and the
            // present set does not change.
            if (n->ProbeIndex != o->ProbeIndex && o->ProbeIndex >= 1 && o->ProbeIndex <= PELLOW_MAX_PROBES) {
                std::uint32_t old_n = n->ProbeIndex;
                t_pellow_ProbeDescriptor* holder = g_index[o->ProbeIndex - 1];
                n->ProbeIndex = o->ProbeIndex;
                g_index[o->ProbeIndex - 1] = n;
                if (holder && holder != n) {
                    holder->ProbeIndex = old_n;
                    g_index[old_n - 1] = holder;
                } else {
                    // Nobody held the former index, so moving n from 2 to 5 leaves 2 unused;
                    // noting the gap lets later new probes close it.
                    g_index[old_n - 1] = nullptr;
                    g_present &= static_cast<std::uint16_t>(~bit_of(old_n));
                    g_present |= bit_of(o->ProbeIndex);
                    gap_left = true;
                }
            }
        } else if (gap_left) {
            // A new probe behind a gap moves down to the lowest free index below its own: with 2
            // free, a probe at 3 becomes 2. Probes that matched an earlier one are not moved this
            // way, as their index has to stay stable.
            for (std::uint32_t i = 1; i < n->ProbeIndex; ++i) {
                if (!(g_present & bit_of(i))) {
                    g_index[n->ProbeIndex - 1] = nullptr;
                    g_present &= static_cast<std::uint16_t>(~bit_of(n->ProbeIndex));
                    n->ProbeIndex = i;
                    g_index[i - 1] = n;
                    g_present |= bit_of(i);
                    break;
                }
            }
        }
    }
    // Sort by index (insertion sort; at most sixteen entries) and rebuild the table.
    t_pellow_ProbeDescriptor* sorted = nullptr;
    // Takes descriptors off the front one at a time and inserts each before the first with an
    // equal or higher index.
    while (g_current) {
        t_pellow_ProbeDescriptor* d = g_current;
        g_current = d->next;
        t_pellow_ProbeDescriptor** at = &sorted;
        while (*at && (*at)->ProbeIndex < d->ProbeIndex) at = &(*at)->next;
        d->next = *at;
        *at = d;
    }
    g_current = sorted;
    rebuild_index_from_list();
}

// Moves each probe that the new list no longer has to the departed list, where
// pellow_CheckProbeIndex finds it by its old index. Probes still present remain in *previous.
void pellow_MergeDeparted(t_pellow_ProbeDescriptor** previous) {
    t_pellow_ProbeDescriptor** at = previous;
    while (*at) {
        t_pellow_ProbeDescriptor* o = *at;
        bool present = false;
        for (t_pellow_ProbeDescriptor* n = g_current; n && !present; n = n->next) present = same_probe(o, n);
        if (present) {
            at = &o->next;
            continue;
        }
        *at = o->next;
        // Has to follow the unlinking above, because append clears o->next and the rest of the
        // previous list would be lost.
        append(&g_departed, o);
        if (o->IsOpen) force_close(o);
    }
}

// ---- index check, open, close ------------------------------------------------------------

std::uint8_t pellow_CheckProbeIndex(std::uint32_t index) {
    if (index >= 1 && index <= PELLOW_MAX_PROBES && (g_present & bit_of(index))) return 0;
    if (index == 0) return PROBE_NOTCONNECTED;
    if (index > PELLOW_MAX_PROBES) return PROBE_INVALIDINDEX;
    if (g_index[index - 1]) return PROBE_INVALIDINDEX;
    if (!g_departed) return PROBE_NOTCONNECTED;
    for (t_pellow_ProbeDescriptor* o = g_departed; o; o = o->next)
        if (o->ProbeIndex == index) return PROBE_TERMINATED;
    return PROBE_INVALIDINDEX;
}

// Same rule as in pellow_ProbeOpen: the core table holds its content while the probe is open or
// somebody still has a reference to it.
bool pellow_CoreTableKept(const t_pellow_ProbeDescriptor* d) {
    return d != nullptr && (d->IsOpen || d->ReferenceCount != 0);
}

// Returns nullptr for an index out of range or not in use. The pointer is good until the probe is
// removed or a later enumeration replaces its descriptor, so code that may reconnect should fetch
// it again.
t_pellow_ProbeDescriptor* pellow_GetProbe(std::uint32_t index) {
    if (index < 1 || index > PELLOW_MAX_PROBES) return nullptr;
    return g_index[index - 1];
}

// Opens the device, measures its packet size and resets the per-connection state. The descriptor
// is marked open only after the handle and the size have been accepted.
std::uint8_t pellow_ProbeOpen(void* /*p_ProbeHandle*/, std::uint32_t index) {
    std::uint8_t st = pellow_CheckProbeIndex(index);
    if (st) return st;
    t_pellow_ProbeDescriptor* d = g_index[index - 1];
    if (!d) return PROBE_INVALIDINDEX;
    if (d->IsOpen) return PROBE_ALREADYOPEN;

    void* handle = nullptr;
    if (d->ProbeType == PELLOW_KIND_CMSISDAP || d->ProbeType == PELLOW_KIND_PELLOW) {
        std::uint32_t size = 0;
        bool bulk = d->ProbeType == PELLOW_KIND_CMSISDAP && d->Transport == 1;
        if (bulk) {
            t_UsbBulkDevice* dev = UsbBulk_Open(d->Path);
            if (dev) size = UsbBulk_InPacketSize(dev);
            handle = dev;
        } else {
            hid_device* dev = hid_open_path(d->Path);
            if (dev) size = Hidraw_InputReportSize(d->Path);
            handle = dev;
        }
        // The packet buffers hold 1024 bytes and the shortest command reply needs 14.
        if (handle && (size < PELLOW_PACKET_MIN || size > PELLOW_PACKET_MAX)) {
            // The handle is not in the descriptor yet, so it must be closed here or it would leak.
            if (bulk) UsbBulk_Close(static_cast<t_UsbBulkDevice*>(handle));
            else hid_close(static_cast<hid_device*>(handle));
            return STATUS_API_FATAL_ERROR;
        }
        if (handle) d->PacketSize = size;
    } else if (is_driver_kind(d->ProbeType)) {
        // The driver library may have opened the node already during enumeration; that handle is
        // then taken over.
        handle = d->DeviceHandle;
        if (!handle) {
            st = pellow_DriverOpen(d, &handle);
            if (st) return st;
        }
    } else {
        return PROBE_UNKNOWNTYPE;
    }
    if (!handle) {
        d->IsOpen = 0;
        return PROBE_NOTOPEN;
    }
    d->IsOpen = 1;
    d->DeviceHandle = handle;
    d->WireProtocol = 0;
    d->PacketCount = 0;
    // Asked after the handle, the open flag and the packet size are in place, because the query
    // talks to the probe through this descriptor.
    if (d->ProbeType == PELLOW_KIND_CMSISDAP) d->PacketCount = CmsisDap_AskPacketCount(d);
    if (XferQueueStore_t* q = XferQueue_ForProbe(index)) {
        XferQueue_Destroy(q);  // frees anything left over, then zeroes
        XferQueue_Init(q);
    }
    // With references left, the table still describes cores that somebody is using, so it is kept.
    if (d->ReferenceCount == 0) reset_cores(d);
    return 0;
}

std::uint8_t pellow_ProbeClose(std::uint32_t index) {
    std::uint8_t st = pellow_CheckProbeIndex(index);
    if (st) return st;
    t_pellow_ProbeDescriptor* d = g_index[index - 1];
    if (!d) return 0;
    if (!d->IsOpen) return PROBE_NOTOPEN;
    // The open test comes first, so a probe that is both closed and referenced reports
    // PROBE_NOTOPEN.
    if (d->ReferenceCount) return PROBE_INUSE;
    std::uint32_t taps = d->NumTAPs > PELLOW_MAX_TAPS ? PELLOW_MAX_TAPS : d->NumTAPs;
    // Powers down the debug port of each TAP while wire and handle still work. Errors are ignored,
    // so a dead target cannot keep the probe from closing; with NumTAPs 0 nothing is sent.
    for (std::uint32_t tap = 0; tap < taps; ++tap) pellow_CMUninitAPDP(index, tap);
    st = close_common(d);
    d->APsFound = 0;
    return st;
}

// Marks a probe as closed after its connection has failed. Unlike close_common it sends no wire
// disconnect, since nobody would answer, and it leaves the transfer queues and the reference count
// as they are.
void pellow_ProbeLinkLost(t_pellow_ProbeDescriptor* d) {
    if (d == nullptr) return;
    // The handle belongs to the registry only when the probe talks through the registry's own
    // transport; a transport installed in its place keeps its handle.
    const bool own = d->ProbeType == PELLOW_KIND_PELLOW ? d->TransportOps == nullptr
                                                        : d->TransportOps == CmsisDap_TransportFor(d->Transport);
    if (own) close_device(d);
    d->IsOpen = 0;
    d->WireConnected = 0;
    d->CoresConfigured = 0;
    d->APsFound = 0;
}

// ---- lists and clean-up -------------------------------------------------------------------

std::uint8_t pellow_GetProbeList(t_pellow_ProbeDescriptor** head) {
    // Hands out the registry's own list, not a copy: callers must not free it.
    if (head) *head = g_current;
    return 0;
}

std::uint32_t pellow_CountProbeList(const t_pellow_ProbeDescriptor* head) {
    std::uint32_t n = 0;
    // The cap also bounds the walk, so the result is at most PELLOW_MAX_PROBES whatever the length
    // of the list.
    for (; head && n < PELLOW_MAX_PROBES; head = head->next) ++n;
    return n;
}

// Runs a full enumeration, so the descriptors may be replaced; pointers fetched earlier should not
// be used after it.
std::uint8_t pellow_GetNumProbes(std::uint32_t* count) {
    std::uint32_t n = 0;
    std::uint8_t st = pellow_ProbeEnumerate(&n, nullptr);
    if (count) *count = n;
    return st;
}

std::uint32_t pellow_FindProbeIndexBySerial(const wchar_t* serial) {
    // Enumerates only if no probe is known yet; otherwise the list is searched as it stands.
    // Indices start at 1, so 0 can mean not found, and probes without a serial number are passed
    // over.
    if (!g_current) pellow_ProbeEnumerate(nullptr, nullptr);
    if (!serial) return 0;
    for (t_pellow_ProbeDescriptor* d = g_current; d; d = d->next)
        if (d->SerialNumber[0] && std::wcscmp(d->SerialNumber, serial) == 0) return d->ProbeIndex;
    return 0;
}

t_pellow_ProbeDescriptor* pellow_GetDepartedList() { return g_departed; }
std::uint16_t pellow_GetPresentSet() { return g_present; }
Ftdi_driver** pellow_DriverTable() { return g_drivers; }

// Detaches the current list for an enumeration pass (previous list and its present set).
t_pellow_ProbeDescriptor* pellow_DetachCurrent(std::uint16_t* present) {
    t_pellow_ProbeDescriptor* prev = g_current;
    if (present) *present = g_present;
    g_current = nullptr;
    g_present = 0;
    std::memset(g_index, 0, sizeof g_index);
    return prev;
}

void pellow_Cleanup() {
    for (t_pellow_ProbeDescriptor** list : {&g_current, &g_departed}) {
        while (t_pellow_ProbeDescriptor* d = *list) {
            *list = d->next;
            // A probe still open is closed, so no device handle outlives the registry.
            if (d->IsOpen) close_common(d);
            // Each descriptor gives back its record or its share of a driver object, which is why
            // the driver table is cleared after this loop and not before.
            free_descriptor(d, true);
        }
    }
    std::memset(g_index, 0, sizeof g_index);
    g_present = 0;
    for (auto& slot : g_drivers) slot = nullptr;
    // Also covers probes that are not in either list. Queues already destroyed by close_common
    // were zeroed then, so they hold nothing to free twice.
    for (std::uint32_t i = 1; i <= PELLOW_MAX_PROBES; ++i) XferQueue_Destroy(XferQueue_ForProbe(i));
    // The libraries shut down last, because the closes and record frees above still call into
    // them.
    hid_exit();
    UsbBulk_Exit();
}

// ---- CSW protection probe -------------------------------------------------------------------

std::uint8_t pellow_ProbeCSWProt(std::uint32_t index, std::uint32_t dapIndex, std::uint32_t csw,
                                 std::uint32_t* prot) {
    std::uint8_t st = pellow_CheckProbeIndex(index);
    if (st) return st;
    const t_pellow_ProbeDescriptor* d = g_index[index - 1];
    // On SWD, or with a single TAP, the transfers go to TAP 0 whatever index the caller passed.
    if (d && (d->WireProtocol == 2 || d->NumTAPs == 1)) dapIndex = 0;
    const auto tap = static_cast<std::uint8_t>(dapIndex);
    for (int attempt = 0; attempt < 3; ++attempt) {
        st = pellow_Guarded(index, dapIndex, [&] { return pellow_CMWriteDPAP(index, tap, PELLOW_REG_AP_CSW_W, csw); });
        if (st == 0) {
            // The read is flushed: its value is needed here, and a read left queued would
            // fill this frame's variable after the function has returned.
            std::uint32_t value = 0;
            st = pellow_Guarded(index, dapIndex, [&] { return pellow_CMReadDPAP(index, tap, PELLOW_REG_AP_CSW_R, &value, 1); });
            if (st == 0) {
                if (prot) *prot = value & 0x6F000000u;
                return 0;
            }
        }
        // A failed attempt is repeated with bits 24, 25, 29 and 30 added: 0x0F000000 becomes
        // 0x6F000000. The third attempt writes the same value as the second.
        csw |= 0x63000000u;
    }
    return st;
}

// Reader of the probe table, Scripts/probetable.csv beside the server executable. The
// file is outside input: every row is checked field by field, a bad row is reported on
// stderr and skipped, and no more rows are stored than the first pass counted.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "../../common/path_util.h"
#include "pellow_enum.h"

namespace {

// A probe table holds a few dozen rows (hot-plug takes at most 64); a larger file is not one.
constexpr long long kProbeTableFileMax = 16ll << 20;

const char* const kColumnNames[12] = {
    "VID",     "PID",          "Packet Size", "Has SWD",    "Has JTAG",         "Has SWV",
    "Has ETM", "Has BOOTCTRL", "Description", "Usage Page", "Interface Number", "Release Number",
};
constexpr int kDescriptionColumn = 8;

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// One text line [begin, end) without its terminator; false at the end of the text.
struct LineCursor {
    const char* p;
    const char* end;
    bool next(const char** b, const char** e) {
        if (p >= end) return false;
        *b = p;
        while (p < end && !is_line_end(*p)) ++p;
        *e = p;
        if (p < end) ++p;  // one CR or LF ends the line; CR LF leaves a blank line
        return true;
    }
};

// Classifies a line: 0 blank, 1 comment, 2 row.
int line_kind(const char* b, const char* e) {
    while (b < e && (std::isspace(static_cast<unsigned char>(*b)) || *b == '\0')) ++b;
    if (b == e) return 0;
    if (e - b >= 2 && b[0] == '/' && b[1] == '/') return 1;
    return 2;
}

// Field text trimmed and unquoted; empty means absent.
std::string field_text(const char* b, const char* e) {
    std::string s(b, e);
    // NUL bytes inside a field end it, as they would for a C string.
    if (auto z = s.find('\0'); z != std::string::npos) s.resize(z);
    char* start = TrimWhiteSpace(s.data());
    std::string t(start);
    if (!t.empty() && t.front() == '"') {
        t.erase(0, 1);
        if (!t.empty() && t.back() == '"') t.pop_back();
    }
    return t;
}

// Unsigned number with base prefix; false when absent or not starting with a number.
bool parse_number(const std::string& t, unsigned long long* value) {
    if (t.empty()) return false;
    std::size_t i = 0;
    if (t[0] == '-' || t[0] == '+') i = 1;
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    errno = 0;
    *value = std::strtoull(t.c_str(), nullptr, 0);
    return true;
}

wchar_t* widen_description(const std::string& t) {
    if (t.empty()) return nullptr;
    std::mbstate_t st{};
    const char* src = t.c_str();
    std::size_t n = std::mbsrtowcs(nullptr, &src, 0, &st);
    if (n == static_cast<std::size_t>(-1)) return nullptr;  // not text in this locale: absent
    std::vector<wchar_t> w(n + 1);
    st = std::mbstate_t{};
    src = t.c_str();
    std::mbsrtowcs(w.data(), &src, n + 1, &st);
    if (n > PROBETABLE_DESCRIPTION_MAX) n = PROBETABLE_DESCRIPTION_MAX;
    auto* out = static_cast<wchar_t*>(std::calloc(n + 1, sizeof(wchar_t)));
    if (!out) return nullptr;
    std::wmemcpy(out, w.data(), n);
    return out;
}

// Reads one row; on failure *bad names the first bad column.
bool parse_row(const char* b, const char* e, t_USBVIDPID* row, const char** bad) {
    std::string fields[12];
    int nf = 0;
    const char* p = b;
    while (p < e && nf < 12) {
        const char* q = p;
        while (q < e && *q != ',') ++q;
        if (q > p) fields[nf++] = field_text(p, q);  // a run of commas is one separator
        p = q < e ? q + 1 : e;
    }
    unsigned long long v[12] = {};
    *bad = nullptr;
    for (int i = 0; i < 12; ++i) {
        if (i == kDescriptionColumn) continue;
        if (!parse_number(i < nf ? fields[i] : std::string(), &v[i]) && !*bad) *bad = kColumnNames[i];
    }
    if (*bad) return false;
    *row = t_USBVIDPID{};
    row->VID = static_cast<std::uint16_t>(v[0]);
    row->PID = static_cast<std::uint16_t>(v[1]);
    row->PacketSize = static_cast<std::uint16_t>(v[2]);
    row->HasSWD = static_cast<std::uint8_t>(v[3]);
    row->HasJTAG = static_cast<std::uint8_t>(v[4]);
    row->HasSWV = static_cast<std::uint8_t>(v[5]);
    row->HasETM = static_cast<std::uint8_t>(v[6]);
    row->HasBOOTCTRL = static_cast<std::uint8_t>(v[7]);
    row->UsagePage = static_cast<std::uint16_t>(v[9]);
    row->InterfaceNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[10]));
    row->ReleaseNumber = static_cast<std::uint16_t>(v[11]);
    row->Description = widen_description(nf > kDescriptionColumn ? fields[kDescriptionColumn] : std::string());
    return true;
}

}  // namespace

char* TrimWhiteSpace(char* text) {
    if (!text) return text;
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    return text;
}

char* pellow_StrUpper(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

bool pellow_WideContainsNoCase(const wchar_t* haystack, const wchar_t* needle) {
    if (!haystack || !needle || !*haystack || !*needle) return false;
    std::wstring h(haystack), n(needle);
    for (auto& c : h) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    for (auto& c : n) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return h.find(n) != std::wstring::npos;
}

int ParseProbeTableText(const char* text, std::size_t len, const char* path, t_USBVIDPID** rows) {
    *rows = nullptr;
    const char* b;
    const char* e;
    int counted = 0;
    for (LineCursor c{text, text + len}; c.next(&b, &e);)
        if (line_kind(b, e) == 2) ++counted;
    auto* table = static_cast<t_USBVIDPID*>(std::calloc(static_cast<std::size_t>(counted) + 1, sizeof(t_USBVIDPID)));
    if (!table) return 0;
    int stored = 0, ordinal = 0;
    for (LineCursor c{text, text + len}; c.next(&b, &e) && ordinal < counted;) {
        if (line_kind(b, e) != 2) continue;
        ++ordinal;
        const char* bad = nullptr;
        t_USBVIDPID row;
        if (!parse_row(b, e, &row, &bad)) {
            std::fprintf(stderr,
                         "Ws: pellow API - Syntax error reading line %d of probe table %s - first bad field was for %s\n",
                         ordinal, path ? path : "", bad);
            continue;
        }
        table[stored++] = row;
    }
    *rows = table;
    return stored;
}

int ParseProbeTableCSV(t_USBVIDPID** rows) {
    *rows = nullptr;
    char path[1024 + 32];
    int n = exe_path(path, 1024);
    if (n < 0) return 0;
    char* slash = std::strrchr(path, '/');
    char* base = slash ? slash + 1 : path;
    std::snprintf(base, sizeof path - static_cast<std::size_t>(base - path), "Scripts/%s", "probetable.csv");
    // Read at start-up, before any client is served: the open never waits (a FIFO would hold
    // the start for ever) and only a regular file is read, at most its size (a link to an
    // endless device would be read without end). Anything else is a table that cannot be
    // opened.
    FILE* f = open_regular_file(path, kProbeTableFileMax);
    if (!f) return 0;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
        std::fclose(f);
        return 0;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const std::size_t got = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    text.resize(got);  // a file that shrank meanwhile gives what it had
    return ParseProbeTableText(text.data(), text.size(), path, rows);
}

void FreeProbeTable(t_USBVIDPID* rows, int count) {
    if (!rows) return;
    for (int i = 0; i < count; ++i) std::free(rows[i].Description);
    std::free(rows);
}

// ---- enumeration pass ---------------------------------------------------------------------
// One pass walks the probe table row by row, asks the row's enumerator for its devices,
// registers the new ones and lets the registry restore the indices and open state it had.

#include <hidapi.h>

#include <clocale>

#include "hidraw_desc.h"
#include "pellow_registry.h"
#include "usb_bulk.h"

namespace {

const t_USBVIDPID* g_table_rows = nullptr;
int g_table_count = 0;

enum RowEnumerator { ROW_HIDAPI, ROW_BULK, ROW_DRIVER };

RowEnumerator enumerator_of(const t_USBVIDPID& row, std::int32_t* kind) {
    const wchar_t* d = row.Description;
    *kind = PELLOW_KIND_NONE;
    if (pellow_WideContainsNoCase(d, L"HID")) {
        *kind = PELLOW_KIND_HID;
        return ROW_DRIVER;
    }
    if (pellow_WideContainsNoCase(d, L"WINUSB") && !pellow_WideContainsNoCase(d, L"CMSIS-DAP#WINUSB")) {
        *kind = PELLOW_KIND_WINUSB;
        return ROW_DRIVER;
    }
    if (pellow_WideContainsNoCase(d, L"FTDI")) {
        *kind = PELLOW_KIND_FTDI;
        return ROW_DRIVER;
    }
    if (d && std::wcsstr(d, L"CMSIS-DAP#WINUSB")) return ROW_BULK;
    return ROW_HIDAPI;
}

bool release_matches(const t_USBVIDPID& row, unsigned short release) {
    return row.ReleaseNumber == 0xFFFF || row.ReleaseNumber == release;
}

// A descriptor's serial matches a device's: both empty, or the descriptor's contains the
// device's, ignoring case.
bool serial_matches(const t_pellow_ProbeDescriptor* d, const wchar_t* dev_serial) {
    bool dev_empty = !dev_serial || !*dev_serial;
    if (!d->SerialNumber[0]) return dev_empty;
    if (dev_empty) return false;
    return pellow_WideContainsNoCase(d->SerialNumber, dev_serial);
}

// True when a hidapi or bulk device is already registered in this pass.
bool already_registered(const char* path, const wchar_t* serial) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    bool by_path = false;
    if (path && *path) {
        for (t_pellow_ProbeDescriptor* d = head; d; d = d->next) {
            if (std::strcmp(d->Path, path) == 0) {
                d->Seen = 1;
                by_path = true;
                break;
            }
        }
    }
    if (!by_path) return false;
    for (t_pellow_ProbeDescriptor* d = head; d; d = d->next) {
        if (serial_matches(d, serial)) {
            // A device found again keeps its descriptor: the mark is only ever raised here.
            if (serial && *serial) d->Seen = 1;
            return true;
        }
    }
    return false;
}

bool driver_record_registered(const hid_device_info* rec) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    for (t_pellow_ProbeDescriptor* d = head; d; d = d->next) {
        if (d->DriverLink == rec) return true;
        if (serial_matches(d, rec->serial_number)) {
            if (rec->serial_number && *rec->serial_number) d->Seen = 1;
            return true;
        }
    }
    return false;
}

void free_one_hid(hid_device_info* r) {
    r->next = nullptr;
    hid_free_enumeration(r);
}

void free_one_bulk(t_UsbBulkDeviceInfo* r) {
    r->next = nullptr;
    UsbBulk_FreeEnumeration(r);
}

std::uint8_t enumerate_hidapi_row(const t_USBVIDPID& row) {
    std::uint8_t result = 0;
    hid_device_info* list = hid_enumerate(row.VID, row.PID);
    while (hid_device_info* dev = list) {
        list = dev->next;
        dev->next = nullptr;
        std::uint16_t up = 0, u = 0;
        if (dev->path && Hidraw_GetUsage(dev->path, &up, &u)) {
            dev->usage_page = up;
            dev->usage = u;
        }
        bool keep = !row.Description ||
                    (dev->usage_page == row.UsagePage && release_matches(row, dev->release_number) &&
                     pellow_WideContainsNoCase(dev->product_string, row.Description));
        if (!keep || pellow_ProbeKindOf(dev->product_string, &row) == PELLOW_KIND_NONE ||
            already_registered(dev->path, dev->serial_number)) {
            free_one_hid(dev);
            continue;
        }
        std::uint8_t st = pellow_AddProbeRecord(dev, PELLOW_RECORD_HIDAPI, &row, nullptr);
        if (st) {
            free_one_hid(dev);
            result = st;
        }
    }
    return result;
}

std::uint8_t enumerate_bulk_row(const t_USBVIDPID& row) {
    std::uint8_t result = 0;
    t_UsbBulkDeviceInfo* list = UsbBulk_Enumerate(row.VID, row.PID);
    while (t_UsbBulkDeviceInfo* dev = list) {
        list = dev->next;
        dev->next = nullptr;
        bool keep = (row.InterfaceNumber == -1 || row.InterfaceNumber == dev->interface_number) &&
                    release_matches(row, dev->release_number);
        if (!keep || pellow_ProbeKindOf(dev->product_string, &row) == PELLOW_KIND_NONE ||
            already_registered(dev->path, dev->serial_number)) {
            free_one_bulk(dev);
            continue;
        }
        std::uint8_t st = pellow_AddProbeRecord(dev, PELLOW_RECORD_BULK, &row, nullptr);
        if (st) {
            free_one_bulk(dev);
            result = st;
        }
    }
    return result;
}

// Registers the records of a driver object after the last row of its run.
std::uint8_t register_driver_run(Ftdi_driver* drv, const t_USBVIDPID* rows, int first, int last) {
    std::uint8_t result = 0;
    int in_use = pellow_DriverProbeCount(drv);
    if (in_use > static_cast<int>(PELLOW_MAX_PROBES)) in_use = PELLOW_MAX_PROBES;
    for (int i = 0; i < in_use; ++i) {
        hid_device_info* rec = pellow_DriverRecord(drv, i);
        if (!rec) continue;
        const t_USBVIDPID* row = nullptr;
        for (int r = first; r <= last && !row; ++r)
            if (rows[r].VID == rec->vendor_id && rows[r].PID == rec->product_id) row = &rows[r];
        if (!row || driver_record_registered(rec)) continue;
        std::uint8_t st = pellow_AddProbeRecord(rec, PELLOW_RECORD_DRIVER, row, drv);
        if (st) result = st;
    }
    return result;
}

}  // namespace

void pellow_SetProbeTable(const t_USBVIDPID* rows, int count) {
    g_table_rows = count > 0 ? rows : nullptr;
    g_table_count = rows && count > 0 ? count : 0;
}

int pellow_GetProbeTable(const t_USBVIDPID** rows) {
    if (rows) *rows = g_table_rows;
    return g_table_count;
}

std::uint8_t pellow_ProbeEnumerate(std::uint32_t* count, t_pellow_ProbeDescriptor** head) {
    // Without rows nothing can be found; the registry is left as it is.
    if (g_table_count <= 0) {
        if (count) *count = 0;
        if (head) *head = nullptr;
        return PROBE_TABLE_NOTFOUND;
    }
    t_pellow_ProbeDescriptor* current = nullptr;
    pellow_GetProbeList(&current);
    std::uint16_t prev_present = 0;
    t_pellow_ProbeDescriptor* previous = current ? pellow_DetachCurrent(&prev_present) : nullptr;

    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    if (!ctype || std::strcmp(ctype, "C") == 0) std::setlocale(LC_CTYPE, "");
    UsbBulk_Init();

    std::uint8_t result = 0;
    Ftdi_driver* pass_drivers[4] = {};
    for (int r = 0; r < g_table_count; ++r) {
        const t_USBVIDPID& row = g_table_rows[r];
        std::int32_t kind = PELLOW_KIND_NONE;
        RowEnumerator how = enumerator_of(row, &kind);
        std::uint8_t st = 0;
        if (how == ROW_HIDAPI) {
            st = enumerate_hidapi_row(row);
        } else if (how == ROW_BULK) {
            st = enumerate_bulk_row(row);
        } else {
            // A run of consecutive rows of one driver kind shares one driver object.
            int last = r;
            while (last + 1 < g_table_count) {
                std::int32_t k2 = PELLOW_KIND_NONE;
                if (enumerator_of(g_table_rows[last + 1], &k2) != ROW_DRIVER || k2 != kind) break;
                ++last;
            }
            for (int i = r; i <= last; ++i) {
                int n = pass_drivers[kind] ? pellow_DriverProbeCount(pass_drivers[kind]) : 0;
                pellow_DriverEnumerate(pass_drivers, kind, g_table_rows[i].VID, g_table_rows[i].PID, &n);
            }
            if (Ftdi_driver* drv = pass_drivers[kind]) {
                st = register_driver_run(drv, g_table_rows, r, last);
                if (pellow_DriverProbeCount(drv) == 0) {
                    pellow_DriverDestroy(drv);
                    pass_drivers[kind] = nullptr;
                }
            }
            r = last;
        }
        if (st) result = st;
    }

    // Descriptors not seen again in this pass go; the mark is cleared for the next one.
    pellow_GetProbeList(&current);
    for (t_pellow_ProbeDescriptor* d = current; d;) {
        t_pellow_ProbeDescriptor* next = d->next;
        if (!d->Seen) pellow_RemoveProbe(d);
        d = next;
    }
    pellow_GetProbeList(&current);
    for (t_pellow_ProbeDescriptor* d = current; d; d = d->next) d->Seen = 0;

    if (previous) {
        std::uint32_t before = pellow_CountProbeList(previous);
        pellow_MergePrevious(previous, prev_present);
        pellow_GetProbeList(&current);
        if (pellow_CountProbeList(current) < before) pellow_MergeDeparted(&previous);
        pellow_FreeProbeList(previous);
    }
    Ftdi_driver** table = pellow_DriverTable();
    for (int k = PELLOW_KIND_FTDI; k <= PELLOW_KIND_WINUSB; ++k)
        if (pass_drivers[k]) table[k] = pass_drivers[k];

    pellow_GetProbeList(&current);
    if (count) *count = pellow_CountProbeList(current);
    if (head) *head = current;
    return result;
}

std::uint32_t pellow_FillProbeRecords(rpc_probe_record_t* records, std::uint32_t max) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    std::uint32_t n = 0;
    for (t_pellow_ProbeDescriptor* d = head; d && n < max; d = d->next, ++n) {
        rpc_probe_record_t& r = records[n];
        std::memset(&r, 0, sizeof r);
        r.VID = d->VID;
        r.PID = d->PID;
        r.usage_page = d->usage_page;
        r.interface_number = d->interface_number;
        static_assert(sizeof r.Manufacturer == sizeof d->Manufacturer, "wide string layout");
        std::memcpy(r.Manufacturer, d->Manufacturer, sizeof r.Manufacturer);
        std::memcpy(r.Descriptor, d->Descriptor, sizeof r.Descriptor);
        std::memcpy(r.SerialNumber, d->SerialNumber, sizeof r.SerialNumber);
        std::memcpy(r.Path, d->Path, sizeof r.Path);
        r.LocID = d->LocID;
        r.ProbeIndex = d->ProbeIndex;
        r.ProbeType = static_cast<std::uint32_t>(d->ProbeType);
    }
    return n;
}

// USB bulk transport for CMSIS-DAP v2 probes on libusb-1.0 (one process-wide context).
// Enumerates class-0xEF devices' vendor interfaces, opens and claims one by path, moves
// packets with bounded waits and reads string descriptors in the locale's language.
#include "source/pellow/usb_bulk.h"

#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// The enumeration hands bulk records to the same code as hidapi's: the layouts must agree.
#define USB_BULK_SAME_FIELD(f) \
    static_assert(offsetof(t_UsbBulkDeviceInfo, f) == offsetof(hid_device_info, f), "layout of " #f)
// The fields up to next sit at equal offsets, so shared code can walk either kind of list through
// one record type. The asserts compare offsets alone, not field types or total size, so a field
// added or moved in t_UsbBulkDeviceInfo has to keep these eleven where they are.
USB_BULK_SAME_FIELD(path);
USB_BULK_SAME_FIELD(vendor_id);
USB_BULK_SAME_FIELD(product_id);
USB_BULK_SAME_FIELD(serial_number);
USB_BULK_SAME_FIELD(release_number);
USB_BULK_SAME_FIELD(manufacturer_string);
USB_BULK_SAME_FIELD(product_string);
USB_BULK_SAME_FIELD(usage_page);
USB_BULK_SAME_FIELD(usage);
USB_BULK_SAME_FIELD(interface_number);
USB_BULK_SAME_FIELD(next);
#undef USB_BULK_SAME_FIELD

namespace {

// Set by UsbBulk_Init and cleared by UsbBulk_Exit, always together with the flag below.
// Enumeration and opening both take their device lists from this context.
libusb_context* g_UsbContext = nullptr;
bool g_UsbInitialised = false;

constexpr unsigned kStringTimeoutMs = 1000;
// A descriptor's length is a single byte, at most 255, so this buffer cannot truncate a string
// descriptor.
constexpr int kStringMax = 512;

// Enumeration and opening both build paths here, because UsbBulk_Open finds its device by
// comparing the text exactly.
void MakePath(char* out, std::size_t size, libusb_device* dev, int interface_number)
{
    UsbBulk_FormatPath(out, size, libusb_get_bus_number(dev), libusb_get_device_address(dev), interface_number);
}

char* DupString(const char* s)
{
    std::size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p)
        std::memcpy(p, s, n);
    return p;
}

// The device's language list (string descriptor 0): the locale's language when listed,
// else the first listed, 0 when the list is too short.
std::uint16_t ChooseLanguage(libusb_device_handle* handle)
{
    // This reads the current LC_CTYPE locale, so the answer depends on setlocale having run
    // earlier, as UsbBulk_Enumerate and UsbBulk_Open both do.
    std::uint16_t wanted = UsbBulk_LocaleLanguageId();
    std::uint8_t list[64];
    int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                      LIBUSB_DT_STRING << 8, 0, list, sizeof list, kStringTimeoutMs);
    if (got < 4)
        return 0;
    // Scan no further than both the bytes received and the length the descriptor states for
    // itself; bytes beyond either are not language IDs.
    std::size_t n = static_cast<std::size_t>(got);
    if (list[0] < n)
        n = list[0];
    for (std::size_t i = 2; i + 1 < n; i += 2) {
        // IDs are little-endian. A wanted value of 0 means the locale is not in the table, so it
        // must not match a zero entry in the list.
        if ((list[i] | (list[i + 1] << 8)) == wanted && wanted != 0)
            return wanted;
    }
    return static_cast<std::uint16_t>(list[2] | (list[3] << 8));
}

// Builds one record and links it at the end of the list. tail is a reference to the pointer to the
// last next field, so advancing it here also moves the caller's position and keeps records in
// discovery order. The handle must be open, since the strings are read from the device; when
// memory runs out the record is dropped and the list stays as it was.
void AppendRecord(t_UsbBulkDeviceInfo**& tail, libusb_device* dev, libusb_device_handle* handle,
                  const libusb_device_descriptor& dd, int interface_number)
{
    // Zeroed memory supplies the defaults: next ends the list, strings the device lacks stay null,
    // and usage_page and usage stay 0.
    auto* rec = static_cast<t_UsbBulkDeviceInfo*>(std::calloc(1, sizeof(t_UsbBulkDeviceInfo)));
    if (!rec)
        return;
    char path[32];
    MakePath(path, sizeof path, dev, interface_number);
    rec->path = DupString(path);
    rec->vendor_id = dd.idVendor;
    rec->product_id = dd.idProduct;
    rec->release_number = dd.bcdDevice;
    // Index 0 means the device has no such string. Asking for it would fetch the language list
    // instead.
    if (dd.iSerialNumber)
        rec->serial_number = UsbBulk_GetString(handle, dd.iSerialNumber);
    if (dd.iManufacturer)
        rec->manufacturer_string = UsbBulk_GetString(handle, dd.iManufacturer);
    if (dd.iProduct)
        rec->product_string = UsbBulk_GetString(handle, dd.iProduct);
    rec->interface_number = interface_number;
    // A record without a path could not be opened later. It is not linked yet, so freeing it as a
    // list of one leaves the others untouched.
    if (!rec->path) {
        UsbBulk_FreeEnumeration(rec);
        return;
    }
    *tail = rec;
    tail = &rec->next;
}

}  // namespace

// Searched from the top for an exact match on the lower-case locale code, so the first of several
// rows with the same code wins: az_az gives 0x042C and never 0x082C. Row order therefore matters,
// and new codes must be in lower case. The row of nulls ends the search and has to stay last.
const t_UsbLanguage g_UsbLanguages[] = {
    {"Afrikaans", "af", 0x0436},
    {"Albanian", "sq", 0x041C},
    {"Arabic - United Arab Emirates", "ar_ae", 0x3801},
    {"Arabic - Bahrain", "ar_bh", 0x3C01},
    {"Arabic - Algeria", "ar_dz", 0x1401},
    {"Arabic - Egypt", "ar_eg", 0x0C01},
    {"Arabic - Iraq", "ar_iq", 0x0801},
    {"Arabic - Jordan", "ar_jo", 0x2C01},
    {"Arabic - Kuwait", "ar_kw", 0x3401},
    {"Arabic - Lebanon", "ar_lb", 0x3001},
    {"Arabic - Libya", "ar_ly", 0x1001},
    {"Arabic - Morocco", "ar_ma", 0x1801},
    {"Arabic - Oman", "ar_om", 0x2001},
    {"Arabic - Qatar", "ar_qa", 0x4001},
    {"Arabic - Saudi Arabia", "ar_sa", 0x0401},
    {"Arabic - Syria", "ar_sy", 0x2801},
    {"Arabic - Tunisia", "ar_tn", 0x1C01},
    {"Arabic - Yemen", "ar_ye", 0x2401},
    {"Armenian", "hy", 0x042B},
    {"Azeri - Latin", "az_az", 0x042C},
    {"Azeri - Cyrillic", "az_az", 0x082C},
    {"Basque", "eu", 0x042D},
    {"Belarusian", "be", 0x0423},
    {"Bulgarian", "bg", 0x0402},
    {"Catalan", "ca", 0x0403},
    {"Chinese - China", "zh_cn", 0x0804},
    {"Chinese - Hong Kong SAR", "zh_hk", 0x0C04},
    {"Chinese - Macau SAR", "zh_mo", 0x1404},
    {"Chinese - Singapore", "zh_sg", 0x1004},
    {"Chinese - Taiwan", "zh_tw", 0x0404},
    {"Croatian", "hr", 0x041A},
    {"Czech", "cs", 0x0405},
    {"Danish", "da", 0x0406},
    {"Dutch - Netherlands", "nl_nl", 0x0413},
    {"Dutch - Belgium", "nl_be", 0x0813},
    {"English - Australia", "en_au", 0x0C09},
    {"English - Belize", "en_bz", 0x2809},
    {"English - Canada", "en_ca", 0x1009},
    {"English - Caribbean", "en_cb", 0x2409},
    {"English - Ireland", "en_ie", 0x1809},
    {"English - Jamaica", "en_jm", 0x2009},
    {"English - New Zealand", "en_nz", 0x1409},
    {"English - Philippines", "en_ph", 0x3409},
    {"English - Southern Africa", "en_za", 0x1C09},
    {"English - Trinidad", "en_tt", 0x2C09},
    {"English - Great Britain", "en_gb", 0x0809},
    {"English - United States", "en_us", 0x0409},
    {"Estonian", "et", 0x0425},
    {"Farsi", "fa", 0x0429},
    {"Finnish", "fi", 0x040B},
    {"Faroese", "fo", 0x0438},
    {"French - France", "fr_fr", 0x040C},
    {"French - Belgium", "fr_be", 0x080C},
    {"French - Canada", "fr_ca", 0x0C0C},
    {"French - Luxembourg", "fr_lu", 0x140C},
    {"French - Switzerland", "fr_ch", 0x100C},
    {"Gaelic - Ireland", "gd_ie", 0x083C},
    {"Gaelic - Scotland", "gd", 0x043C},
    {"German - Germany", "de_de", 0x0407},
    {"German - Austria", "de_at", 0x0C07},
    {"German - Liechtenstein", "de_li", 0x1407},
    {"German - Luxembourg", "de_lu", 0x1007},
    {"German - Switzerland", "de_ch", 0x0807},
    {"Greek", "el", 0x0408},
    {"Hebrew", "he", 0x040D},
    {"Hindi", "hi", 0x0439},
    {"Hungarian", "hu", 0x040E},
    {"Icelandic", "is", 0x040F},
    {"Indonesian", "id", 0x0421},
    {"Italian - Italy", "it_it", 0x0410},
    {"Italian - Switzerland", "it_ch", 0x0810},
    {"Japanese", "ja", 0x0411},
    {"Korean", "ko", 0x0412},
    {"Latvian", "lv", 0x0426},
    {"Lithuanian", "lt", 0x0427},
    {"F.Y.R.O. Macedonia", "mk", 0x042F},
    {"Malay - Malaysia", "ms_my", 0x043E},
    {"Malay - Brunei", "ms_bn", 0x083E},
    {"Maltese", "mt", 0x043A},
    {"Marathi", "mr", 0x044E},
    {"Norwegian - Bokmal", "no_no", 0x0414},
    {"Norwegian - Nynorsk", "no_no", 0x0814},
    {"Polish", "pl", 0x0415},
    {"Portuguese - Portugal", "pt_pt", 0x0816},
    {"Portuguese - Brazil", "pt_br", 0x0416},
    {"Raeto-Romance", "rm", 0x0417},
    {"Romanian - Romania", "ro", 0x0418},
    {"Romanian - Republic of Moldova", "ro_mo", 0x0818},
    {"Russian", "ru", 0x0419},
    {"Russian - Republic of Moldova", "ru_mo", 0x0819},
    {"Sanskrit", "sa", 0x044F},
    {"Serbian - Cyrillic", "sr_sp", 0x0C1A},
    {"Serbian - Latin", "sr_sp", 0x081A},
    {"Setsuana", "tn", 0x0432},
    {"Slovenian", "sl", 0x0424},
    {"Slovak", "sk", 0x041B},
    {"Sorbian", "sb", 0x042E},
    {"Spanish - Spain (Traditional)", "es_es", 0x040A},
    {"Spanish - Argentina", "es_ar", 0x2C0A},
    {"Spanish - Bolivia", "es_bo", 0x400A},
    {"Spanish - Chile", "es_cl", 0x340A},
    {"Spanish - Colombia", "es_co", 0x240A},
    {"Spanish - Costa Rica", "es_cr", 0x140A},
    {"Spanish - Dominican Republic", "es_do", 0x1C0A},
    {"Spanish - Ecuador", "es_ec", 0x300A},
    {"Spanish - Guatemala", "es_gt", 0x100A},
    {"Spanish - Honduras", "es_hn", 0x480A},
    {"Spanish - Mexico", "es_mx", 0x080A},
    {"Spanish - Nicaragua", "es_ni", 0x4C0A},
    {"Spanish - Panama", "es_pa", 0x180A},
    {"Spanish - Peru", "es_pe", 0x280A},
    {"Spanish - Puerto Rico", "es_pr", 0x500A},
    {"Spanish - Paraguay", "es_py", 0x3C0A},
    {"Spanish - El Salvador", "es_sv", 0x440A},
    {"Spanish - Uruguay", "es_uy", 0x380A},
    {"Spanish - Venezuela", "es_ve", 0x200A},
    {"Southern Sotho", "st", 0x0430},
    {"Swahili", "sw", 0x0441},
    {"Swedish - Sweden", "sv_se", 0x041D},
    {"Swedish - Finland", "sv_fi", 0x081D},
    {"Tamil", "ta", 0x0449},
    {"Tatar", "tt", 0x0444},
    {"Thai", "th", 0x041E},
    {"Turkish", "tr", 0x041F},
    {"Tsonga", "ts", 0x0431},
    {"Ukrainian", "uk", 0x0422},
    {"Urdu", "ur", 0x0420},
    {"Uzbek - Cyrillic", "uz_uz", 0x0843},
    {"Uzbek - Latin", "uz_uz", 0x0443},
    {"Vietnamese", "vi", 0x042A},
    {"Xhosa", "xh", 0x0434},
    {"Yiddish", "yi", 0x043D},
    {"Zulu", "zu", 0x0435},
    {nullptr, nullptr, 0},
};

// Collects the interface number of each vendor-class alternate setting, so an interface with two
// such settings appears twice. The result is the total found, even beyond max: with 70 matches and
// max 64, 64 numbers are stored and 70 is returned, so callers must clamp before reading the
// array. A null numbers only counts, and a null config gives 0.
std::size_t UsbBulk_VendorInterfaces(const libusb_config_descriptor* config, int* numbers, std::size_t max)
{
    std::size_t found = 0;
    if (!config)
        return 0;
    for (int f = 0; f < config->bNumInterfaces; ++f) {
        const libusb_interface& itf = config->interface[f];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (itf.altsetting[a].bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC)
                continue;
            if (found < max && numbers)
                numbers[found] = itf.altsetting[a].bInterfaceNumber;
            ++found;
        }
    }
    return found;
}

// All three parts are hexadecimal: bus 1, address 18, interface 2 gives "0001:0012:02". The
// address is assigned when the device attaches, so a path kept across a replug may no longer
// match.
void UsbBulk_FormatPath(char* out, std::size_t size, unsigned bus, unsigned address, int interface_number)
{
    std::snprintf(out, size, "%04x:%04x:%02x", bus, address, interface_number);
}

// Repeated calls succeed without creating a second context. They are not counted, so a single
// UsbBulk_Exit ends the context for every user.
int UsbBulk_Init()
{
    if (g_UsbInitialised)
        return 0;
    if (libusb_init(&g_UsbContext) != 0) {
        // Keeps the pair of globals consistent after a failure, so that a later call tries again
        // from the start.
        g_UsbContext = nullptr;
        return -1;
    }
    g_UsbInitialised = true;
    return 0;
}

// Devices opened through the context must be closed first, as libusb requires. Calling it without
// a prior successful init does nothing, and UsbBulk_Init may be called again afterwards.
void UsbBulk_Exit()
{
    if (!g_UsbInitialised)
        return;
    libusb_exit(g_UsbContext);
    g_UsbContext = nullptr;
    g_UsbInitialised = false;
}

// Lower-cases the name up to the first dot and looks the whole code up: "en_US.UTF-8" becomes
// "en_us" and gives 0x0409. Null or an unlisted name such as "C" gives 0, which ChooseLanguage
// takes as no preference.
std::uint16_t UsbBulk_LanguageIdForLocale(const char* locale_name)
{
    if (!locale_name)
        return 0;
    char code[64];
    std::size_t n = 0;
    // Stopping one short of the buffer leaves room for the terminator, so an overlong name is cut.
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (; n < sizeof code - 1 && locale_name[n] && locale_name[n] != '.'; ++n)
        code[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(locale_name[n])));
    code[n] = '\0';
    for (const t_UsbLanguage* row = g_UsbLanguages; row->locale; ++row) {
        if (std::strcmp(row->locale, code) == 0)
            return row->langid;
    }
    return 0;
}

std::uint16_t UsbBulk_LocaleLanguageId()
{
    // A null second argument only queries the locale and changes nothing.
    return UsbBulk_LanguageIdForLocale(std::setlocale(LC_CTYPE, nullptr));
}

// Turns a raw descriptor into a malloc'd wide string that the caller frees. Null means malformed
// or cut-off data or no memory, while a descriptor holding only its header gives an empty string.
wchar_t* UsbBulk_DecodeStringDescriptor(const std::uint8_t* data, std::size_t length)
{
    if (!data || length < 2 || data[1] != LIBUSB_DT_STRING)
        return nullptr;
    std::size_t blength = data[0];
    // The stated length drives the loop below, so it must not exceed the bytes actually received.
    // Extra received bytes are ignored.
    if (length < blength)
        return nullptr;
    // The header takes 2 bytes and each UTF-16 unit 2 more: a length of 10 gives 4 units, and a
    // length of 9 gives 3, dropping the odd byte. Lengths 0 and 1 are caught so that the unsigned
    // subtraction cannot wrap.
    std::size_t units = blength >= 2 ? (blength - 2) / 2 : 0;
    auto* out = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
    if (!out)
        return nullptr;
    for (std::size_t i = 0; i < units; ++i) {
        unsigned unit = data[2 + 2 * i] | (data[3 + 2 * i] << 8);
        // Only ASCII survives. Each other unit becomes one question mark, so a surrogate pair
        // yields two.
        out[i] = unit < 0x80 ? static_cast<wchar_t>(unit) : L'?';
    }
    out[units] = L'\0';
    return out;
}

// Reads one string in the language picked by ChooseLanguage, which costs an extra control transfer
// per call. The result is malloc'd for the caller to free; null covers a missing handle, a failed
// transfer and undecodable data.
wchar_t* UsbBulk_GetString(libusb_device_handle* handle, std::uint8_t index)
{
    if (!handle)
        return nullptr;
    std::uint16_t lang = ChooseLanguage(handle);
    std::uint8_t buf[kStringMax];
    int got = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                      static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), lang, buf,
                                      sizeof buf, kStringTimeoutMs);
    if (got < 0)
        return nullptr;
    return UsbBulk_DecodeStringDescriptor(buf, static_cast<std::size_t>(got));
}

// Walks all attached devices and returns one record per vendor interface setting found. The caller
// releases the list with UsbBulk_FreeEnumeration. Null stands both for a failure and for no match,
// and a device that cannot be opened is left out, because its strings are read through a handle.
t_UsbBulkDeviceInfo* UsbBulk_Enumerate(std::uint16_t vid, std::uint16_t pid)
{
    // Adopts the environment's locale for the whole process. A program starts in the "C" locale,
    // which would leave ChooseLanguage without a preference.
    std::setlocale(LC_ALL, "");
    if (UsbBulk_Init() != 0)
        return nullptr;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(g_UsbContext, &list);
    if (count < 0)
        return nullptr;
    t_UsbBulkDeviceInfo* head = nullptr;
    t_UsbBulkDeviceInfo** tail = &head;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(dev, &dd) != 0 || dd.bDeviceClass != LIBUSB_CLASS_MISCELLANEOUS)
            continue;
        // Only both IDs being zero selects every device. A zero in just one of them is compared
        // literally.
        bool selected = (vid == 0 && pid == 0) || (dd.idVendor == vid && dd.idProduct == pid);
        if (!selected)
            continue;
        libusb_config_descriptor* config = nullptr;
        // A device without an active configuration is still examined through its first one.
        if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
            libusb_get_config_descriptor(dev, 0, &config) != 0)
            continue;
        int numbers[64];
        // The count can exceed the array, so it is clamped to the entries really stored.
        std::size_t found = std::min<std::size_t>(UsbBulk_VendorInterfaces(config, numbers, 64), 64);
        // The interface numbers have been copied out, so the descriptor is no longer needed.
        libusb_free_config_descriptor(config);
        for (std::size_t k = 0; k < found; ++k) {
            libusb_device_handle* handle = nullptr;
            if (libusb_open(dev, &handle) != 0)
                continue;
            AppendRecord(tail, dev, handle, dd, numbers[k]);
            libusb_close(handle);
        }
    }
    // The 1 also drops the list's reference on each device, so no entry may be used after this.
    libusb_free_device_list(list, 1);
    return head;
}

// Releases each record with its strings. Everything comes from malloc or calloc, so free is the
// matching call, and absent strings are null, which free accepts. A null list is fine.
void UsbBulk_FreeEnumeration(t_UsbBulkDeviceInfo* list)
{
    while (list) {
        // Saved first, because the record is gone by the time the loop moves on.
        t_UsbBulkDeviceInfo* next = list->next;
        std::free(list->path);
        std::free(list->serial_number);
        std::free(list->manufacturer_string);
        std::free(list->product_string);
        std::free(list);
        list = next;
    }
}

// Rebuilds the path of each vendor interface until one equals the given text, then claims it and
// records its endpoints. A non-null rec->handle doubles as the found flag that ends all three
// search loops. The caller owns the result and gives it to UsbBulk_Close; null means no match, no
// access or no memory.
t_UsbBulkDevice* UsbBulk_Open(const char* path)
{
    if (!path)
        return nullptr;
    auto* rec = static_cast<t_UsbBulkDevice*>(std::calloc(1, sizeof(t_UsbBulkDevice)));
    if (!rec)
        return nullptr;
    std::setlocale(LC_ALL, "");
    libusb_device** list = nullptr;
    // Stays negative when the context cannot be created, so the search is skipped and the cleanup
    // below still runs.
    ssize_t count = -1;
    if (UsbBulk_Init() == 0)
        count = libusb_get_device_list(g_UsbContext, &list);
    for (ssize_t i = 0; i < count && !rec->handle; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor dd;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_device_descriptor(dev, &dd) != 0 || libusb_get_active_config_descriptor(dev, &config) != 0)
            continue;
        for (int f = 0; f < config->bNumInterfaces && !rec->handle; ++f) {
            const libusb_interface& itf = config->interface[f];
            for (int a = 0; a < itf.num_altsetting && !rec->handle; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC)
                    continue;
                char here[32];
                MakePath(here, sizeof here, dev, alt.bInterfaceNumber);
                if (std::strcmp(here, path) != 0)
                    continue;
                libusb_device_handle* handle = nullptr;
                if (libusb_open(dev, &handle) != 0)
                    continue;
                // Only an answer of 1 means that a kernel driver holds the interface. Errors, such
                // as a platform without this query, count as no driver, and the claim below then
                // decides.
                if (libusb_kernel_driver_active(handle, alt.bInterfaceNumber) == 1 &&
                    libusb_detach_kernel_driver(handle, alt.bInterfaceNumber) != 0) {
                    libusb_close(handle);
                    continue;
                }
                if (libusb_claim_interface(handle, alt.bInterfaceNumber) != 0) {
                    libusb_close(handle);
                    continue;
                }
                // Stored only after the claim succeeded, so a record with a handle always has its
                // interface claimed too. The failure paths above close the handle themselves.
                rec->handle = handle;
                rec->interface_number = alt.bInterfaceNumber;
                rec->i_manufacturer = dd.iManufacturer;
                rec->i_product = dd.iProduct;
                rec->i_serial = dd.iSerialNumber;
                // The first bulk endpoint of each direction carries the commands; a
                // further IN endpoint (SWO streaming) is not used here.
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                        continue;
                    if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                        // Zero means not found yet, which works because endpoint 0 is the control
                        // endpoint and cannot be a bulk one. If a direction has no bulk endpoint
                        // its field stays 0, and reads or writes that way return -1.
                        if (!rec->ep_in) {
                            rec->ep_in = ep.bEndpointAddress;
                            rec->in_packet_size = ep.wMaxPacketSize;
                        }
                    } else if (!rec->ep_out) {
                        rec->ep_out = ep.bEndpointAddress;
                        rec->out_packet_size = ep.wMaxPacketSize;
                    }
                }
            }
        }
        // Freed only here, since alt and its endpoints point into this descriptor.
        libusb_free_config_descriptor(config);
    }
    // An open handle keeps its own reference on the device, so dropping the list does not affect
    // the one just opened.
    if (list)
        libusb_free_device_list(list, 1);
    if (!rec->handle) {
        std::free(rec);
        return nullptr;
    }
    return rec;
}

void UsbBulk_Close(t_UsbBulkDevice* dev)
{
    if (!dev)
        return;
    if (dev->handle) {
        // The interface must be released while the handle is still open.
        libusb_release_interface(dev->handle, static_cast<int>(dev->interface_number));
        libusb_close(dev->handle);
    }
    std::free(dev);
}

// Returns the number of bytes sent, or -1. A time-out after part of the data has gone out also
// gives -1, so a failure does not prove that the probe received nothing.
int UsbBulk_Write(t_UsbBulkDevice* dev, const std::uint8_t* data, std::size_t length)
{
    // libusb takes the length as an int, so anything larger than 0x7FFFFFFF is refused before the
    // cast.
    if (!dev || !dev->handle || !dev->ep_out || length > 0x7FFFFFFF)
        return -1;
    int sent = 0;
    // The libusb call serves both directions and so wants a non-const buffer; for an OUT endpoint
    // it only reads from it.
    int rc = libusb_bulk_transfer(dev->handle, static_cast<unsigned char>(dev->ep_out),
                                  const_cast<unsigned char*>(data), static_cast<int>(length), &sent,
                                  UsbBulk_WriteTimeoutMs);
    return rc == 0 ? sent : -1;
}

// Returns the bytes received, which may be fewer than length because a short packet ends the
// transfer, or -1 on error or time-out. libusb takes a timeout_ms of 0 as waiting without limit.
// The buffer should hold at least a full packet, see UsbBulk_InPacketSize, since a packet larger
// than the space left is reported as an overflow.
int UsbBulk_Read(t_UsbBulkDevice* dev, std::uint8_t* data, std::size_t length, unsigned timeout_ms)
{
    if (!dev || !dev->handle || !dev->ep_in || length > 0x7FFFFFFF)
        return -1;
    int got = 0;
    int rc = libusb_bulk_transfer(dev->handle, static_cast<unsigned char>(dev->ep_in), data,
                                  static_cast<int>(length), &got, timeout_ms);
    return rc == 0 ? got : -1;
}

// The wMaxPacketSize of the chosen IN endpoint, or 0 for a null device or one without a bulk IN
// endpoint, so check it before dividing by it or sizing a buffer.
std::uint32_t UsbBulk_InPacketSize(const t_UsbBulkDevice* dev)
{
    return dev ? dev->in_packet_size : 0;
}

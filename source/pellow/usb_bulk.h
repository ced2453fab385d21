// USB bulk transport for CMSIS-DAP v2 probes, directly on libusb-1.0: enumeration of
// vendor-specific interfaces, open by "bus:address:interface" path, bulk packets and string
// descriptors. Its device records mirror hidapi's so the enumeration treats both alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cwchar>

struct libusb_device_handle;
struct libusb_config_descriptor;

// One matching interface. Same field order as hidapi's hid_device_info up to `next`.
struct t_UsbBulkDeviceInfo {
    char* path;                  // "%04x:%04x:%02x" bus, address, interface
    unsigned short vendor_id;
    unsigned short product_id;
    wchar_t* serial_number;      // may be null
    unsigned short release_number;
    wchar_t* manufacturer_string;  // may be null
    wchar_t* product_string;     // may be null
    unsigned short usage_page;   // always 0
    unsigned short usage;        // always 0
    int interface_number;
    t_UsbBulkDeviceInfo* next;
};

// An opened and claimed interface.
struct t_UsbBulkDevice {
    libusb_device_handle* handle;
    std::uint32_t ep_in;
    std::uint32_t ep_out;
    std::uint32_t in_packet_size;
    std::uint32_t out_packet_size;
    std::uint32_t interface_number;
    std::uint32_t i_manufacturer;
    std::uint32_t i_product;
    std::uint32_t i_serial;
};

// Time-out of a bulk OUT transfer. A write never waits without bound while the server
// mutex is held.
constexpr unsigned UsbBulk_WriteTimeoutMs = 2000;

// Creates the process-wide libusb context once. 0, or -1 when libusb cannot start.
int UsbBulk_Init();
// Releases the context (pellow_Cleanup).
void UsbBulk_Exit();

// Every class-0xEF device's vendor-specific (0xFF) interfaces; vid and pid both 0 select
// every device. Null when none or when the device list cannot be read.
t_UsbBulkDeviceInfo* UsbBulk_Enumerate(std::uint16_t vid, std::uint16_t pid);
void UsbBulk_FreeEnumeration(t_UsbBulkDeviceInfo* list);

// Opens, detaches the kernel driver from, and claims the interface named by path.
t_UsbBulkDevice* UsbBulk_Open(const char* path);
void UsbBulk_Close(t_UsbBulkDevice* dev);

// One bulk OUT transfer; bytes sent or -1.
int UsbBulk_Write(t_UsbBulkDevice* dev, const std::uint8_t* data, std::size_t length);
// One bulk IN transfer; bytes received or -1.
int UsbBulk_Read(t_UsbBulkDevice* dev, std::uint8_t* data, std::size_t length, unsigned timeout_ms);
// wMaxPacketSize of the bulk IN endpoint (0 when there is none).
std::uint32_t UsbBulk_InPacketSize(const t_UsbBulkDevice* dev);

// String descriptor `index` of an open device in the language of the character-type
// locale (or the device's first language). A new wide string (free with free()), or null.
wchar_t* UsbBulk_GetString(libusb_device_handle* handle, std::uint8_t index);

// USB language ID of the current LC_CTYPE locale, 0 when it is not in the table.
std::uint16_t UsbBulk_LocaleLanguageId();
// The same look-up for a given locale name ("de_DE.UTF-8" gives 0x0407).
std::uint16_t UsbBulk_LanguageIdForLocale(const char* locale_name);

// Decodes a string descriptor as received (length bytes): null when it is not a string
// descriptor or shorter than its bLength says; non-ASCII code units become '?'.
wchar_t* UsbBulk_DecodeStringDescriptor(const std::uint8_t* data, std::size_t length);

// Interface numbers of a configuration's vendor-specific (0xFF) alternate settings, in
// descriptor order; at most max are stored, the number found is returned.
std::size_t UsbBulk_VendorInterfaces(const libusb_config_descriptor* config, int* numbers, std::size_t max);
// A device path: bus, address and interface as "%04x:%04x:%02x".
void UsbBulk_FormatPath(char* out, std::size_t size, unsigned bus, unsigned address, int interface_number);

// Language row of the USB-IF table.
struct t_UsbLanguage {
    const char* name;
    const char* locale;  // lower-case POSIX code; null ends the table
    std::uint16_t langid;
};
extern const t_UsbLanguage g_UsbLanguages[];

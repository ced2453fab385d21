// USB bulk layer functions that need no device: the locale-to-language table and the
// decoding of string descriptors as a device sends them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <libusb-1.0/libusb.h>

#include "source/pellow/usb_bulk.h"

namespace {

TEST(UsbBulk, LocaleTableHasTheUsbIfLanguages)
{
    int rows = 0;
    while (g_UsbLanguages[rows].locale)
        ++rows;
    EXPECT_EQ(rows, 133);
    struct Case {
        const char* locale;
        std::uint16_t langid;
    };
    const Case cases[] = {
        {"en_US.UTF-8", 0x0409}, {"de_DE", 0x0407}, {"DE_de.iso88591", 0x0407}, {"af", 0x0436},
        {"fr_CA.UTF-8@euro", 0x0C0C}, {"C", 0}, {"C.UTF-8", 0}, {"POSIX", 0}, {"de", 0}, {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UsbBulk_LanguageIdForLocale(c.locale), c.langid) << c.locale;
    EXPECT_EQ(UsbBulk_LanguageIdForLocale(nullptr), 0);
    std::string longname(200, 'e');
    EXPECT_EQ(UsbBulk_LanguageIdForLocale(longname.c_str()), 0);
}

std::vector<std::uint8_t> StringDescriptor(const std::u16string& s, int extra_length = 0)
{
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * s.size() + extra_length), 0x03};
    for (char16_t u : s) {
        d.push_back(static_cast<std::uint8_t>(u));
        d.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return d;
}

std::wstring Decode(const std::vector<std::uint8_t>& d)
{
    auto exact = std::make_unique<std::uint8_t[]>(d.size() ? d.size() : 1);
    std::copy(d.begin(), d.end(), exact.get());
    wchar_t* w = UsbBulk_DecodeStringDescriptor(exact.get(), d.size());
    if (!w)
        return L"<null>";
    std::wstring out(w);
    std::free(w);
    return out;
}

TEST(UsbBulk, StringDescriptorsDecodeToAsciiWithQuestionMarks)
{
    EXPECT_EQ(Decode(StringDescriptor(u"SIM0001")), L"SIM0001");
    EXPECT_EQ(Decode(StringDescriptor(u"S\u00e9r\u4e2d1")), L"S?r?1");
    std::u16string hundred(100, u'p');
    EXPECT_EQ(Decode(StringDescriptor(hundred)), std::wstring(100, L'p'));
    EXPECT_EQ(Decode(StringDescriptor(u"")), L"");
    auto odd = StringDescriptor(u"ab");
    odd[0] = 5;  // half a code unit at the end is dropped
    EXPECT_EQ(Decode(odd), L"a");
}

TEST(UsbBulk, BrokenStringDescriptorsAreRejected)
{
    auto wrong_type = StringDescriptor(u"abc");
    wrong_type[1] = 0x02;
    EXPECT_EQ(Decode(wrong_type), L"<null>");
    EXPECT_EQ(Decode(StringDescriptor(u"abc", 10)), L"<null>");  // bLength beyond what arrived
    EXPECT_EQ(Decode({0x04}), L"<null>");
    EXPECT_EQ(Decode({}), L"<null>");
    EXPECT_EQ(Decode({0x00, 0x03, 'x', 0}), L"");  // bLength 0: nothing to convert
}

TEST(UsbBulk, ClosedOrMissingDevicesFailCleanly)
{
    EXPECT_EQ(UsbBulk_Write(nullptr, nullptr, 0), -1);
    EXPECT_EQ(UsbBulk_Read(nullptr, nullptr, 0, 10), -1);
    EXPECT_EQ(UsbBulk_InPacketSize(nullptr), 0u);
    EXPECT_EQ(UsbBulk_Open(nullptr), nullptr);
    EXPECT_EQ(UsbBulk_Open("ffff:ffff:ff"), nullptr);
    UsbBulk_Close(nullptr);
    UsbBulk_Exit();
}

}  // namespace

namespace {

libusb_interface_descriptor Alt(int number, int cls)
{
    libusb_interface_descriptor d{};
    d.bInterfaceNumber = static_cast<std::uint8_t>(number);
    d.bInterfaceClass = static_cast<std::uint8_t>(cls);
    return d;
}

TEST(UsbBulk, CompositeDeviceGivesOnePathPerVendorInterface)
{
    // A class-0xEF composite device: CDC (2), vendor 0, vendor 1 (two alternate settings
    // of which one is vendor-specific), HID.
    libusb_interface_descriptor cdc[] = {Alt(2, 0x02)};
    libusb_interface_descriptor v0[] = {Alt(0, 0xFF)};
    libusb_interface_descriptor v1[] = {Alt(1, 0x0A), Alt(1, 0xFF)};
    libusb_interface_descriptor hid[] = {Alt(3, 0x03)};
    libusb_interface itfs[4] = {{cdc, 1}, {v0, 1}, {v1, 2}, {hid, 1}};
    libusb_config_descriptor config{};
    config.bNumInterfaces = 4;
    config.interface = itfs;
    int numbers[8] = {};
    ASSERT_EQ(UsbBulk_VendorInterfaces(&config, numbers, 8), 2u);
    char path[32];
    UsbBulk_FormatPath(path, sizeof path, 3, 17, numbers[0]);
    EXPECT_STREQ(path, "0003:0011:00");
    UsbBulk_FormatPath(path, sizeof path, 3, 17, numbers[1]);
    EXPECT_STREQ(path, "0003:0011:01");
    // Only as many as there is room for are stored; all are counted.
    EXPECT_EQ(UsbBulk_VendorInterfaces(&config, numbers, 1), 2u);
    libusb_interface_descriptor other[] = {Alt(0, 0x08)};
    libusb_interface one[1] = {{other, 1}};
    config.bNumInterfaces = 1;
    config.interface = one;
    EXPECT_EQ(UsbBulk_VendorInterfaces(&config, numbers, 8), 0u);
}

}  // namespace

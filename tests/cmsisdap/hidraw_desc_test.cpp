// HID report-descriptor walks: usage page and usage, input report size, and descriptors
// that end inside an item (each case sits in a buffer of exactly its size).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "source/pellow/hidraw_desc.h"

namespace {

using Desc = std::vector<std::uint8_t>;

// A copy on the heap with nothing after it, so a read past the end is caught.
struct Exact {
    explicit Exact(const Desc& d) : n(d.size()), p(new std::uint8_t[d.size() ? d.size() : 1])
    {
        std::copy(d.begin(), d.end(), p.get());
    }
    std::size_t n;
    std::unique_ptr<std::uint8_t[]> p;
};

// A vendor CMSIS-DAP descriptor with 64-byte input and output reports.
const Desc kCmsisDap = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                        0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};

TEST(HidrawDescriptor, VendorDescriptorGivesUsageAndReportSize)
{
    Exact e(kCmsisDap);
    std::uint16_t page = 0xFFFF, usage = 0xFFFF;
    EXPECT_TRUE(HidDesc_FindUsage(e.p.get(), e.n, &page, &usage));
    EXPECT_EQ(page, 0xFF00);
    EXPECT_EQ(usage, 0x01);
    EXPECT_EQ(HidDesc_InputReportSize(e.p.get(), e.n), 64u);
}

TEST(HidrawDescriptor, WalksOverItemsOfEverySize)
{
    struct Case {
        const char* what;
        Desc desc;
        bool found;
        std::uint16_t page, usage;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"4-byte item first", {0x27, 1, 2, 3, 4, 0x05, 0x0C, 0x09, 0x05, 0x96, 0x00, 0x04, 0x81, 0x02}, true, 0x0C,
         0x05, 1024},
        {"two-byte report count up to 65535", {0x96, 0xFF, 0xFF, 0x81, 0x02}, false, 0xFFFF, 0xFFFF, 65535},
        {"count after the input item", {0x81, 0x02, 0x95, 0x20}, false, 0xFFFF, 0xFFFF, 32},
        {"no input item: last count", {0x95, 0x10, 0x95, 0x30, 0x91, 0x02}, false, 0xFFFF, 0xFFFF, 0x30},
        {"long item skipped by the size walk", {0xFE, 0x02, 0x10, 0x95, 0x95, 0x95, 0x08, 0x81, 0x02}, false,
         0xFFFF, 0xFFFF, 8},
        {"long item ends the usage walk", {0x05, 0x01, 0xFE, 0x00, 0x00, 0x09, 0x02}, false, 0x01, 0xFFFF, 0},
        {"4-byte usage stores 0", {0x05, 0x01, 0x0B, 1, 2, 3, 4}, true, 0x01, 0x00, 0},
        {"empty", {}, false, 0xFFFF, 0xFFFF, 0},
    };
    for (const Case& c : cases) {
        Exact e(c.desc);
        std::uint16_t page = 0xFFFF, usage = 0xFFFF;
        EXPECT_EQ(HidDesc_FindUsage(e.p.get(), e.n, &page, &usage), c.found) << c.what;
        EXPECT_EQ(page, c.page) << c.what;
        EXPECT_EQ(usage, c.usage) << c.what;
        EXPECT_EQ(HidDesc_InputReportSize(e.p.get(), e.n), c.size) << c.what;
    }
}

TEST(HidrawDescriptor, TruncatedItemsAreNeverReadPastTheEnd)
{
    const Desc cut[] = {
        {0x06, 0x00},                 // usage page missing a byte
        {0x05, 0x01, 0x0B, 1, 2},     // 4-byte usage cut
        {0x95},                       // report count without data
        {0x95, 0x40, 0x96, 0x01},     // two-byte count cut
        {0xFE},                       // long item prefix alone
        {0xFE, 0x40, 0x00, 0x01},     // long item longer than the rest
        {0x95, 0x40, 0x81},           // input item without its byte
    };
    for (const Desc& d : cut) {
        Exact e(d);
        std::uint16_t page = 0xFFFF, usage = 0xFFFF;
        EXPECT_FALSE(HidDesc_FindUsage(e.p.get(), e.n, &page, &usage));
        EXPECT_LE(HidDesc_InputReportSize(e.p.get(), e.n), 0x40u);
    }
    // The count before the cut is still the answer of the size walk.
    Exact e(Desc{0x95, 0x40, 0x81});
    EXPECT_EQ(HidDesc_InputReportSize(e.p.get(), e.n), 0x40u);
}

TEST(HidrawDescriptor, UnreadableNodeKeepsTheDefaults)
{
    std::uint16_t page = 1, usage = 2;
    EXPECT_FALSE(Hidraw_GetUsage("/nonexistent/hidraw99", &page, &usage));
    EXPECT_EQ(page, 0xFFFF);
    EXPECT_EQ(usage, 0xFFFF);
    EXPECT_EQ(Hidraw_InputReportSize("/nonexistent/hidraw99"), 0u);
    // A file that is not a hidraw node: the ioctl fails and says so.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Hidraw_InputReportSize("/dev/null"), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl failure: HIDIOCGRDESCSIZE"), std::string::npos);
}

}  // namespace

// Report-descriptor walks for hidraw CMSIS-DAP probes: the node is opened and its
// descriptor read with HIDIOCGRDESCSIZE/HIDIOCGRDESC, then walked item by item, never
// past its end.
#include "source/pellow/hidraw_desc.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kShortDataSize[4] = {0, 1, 2, 4};

// Reads the node's descriptor into desc (already sized 4096). Returns the byte count, or
// -1 when the node cannot be read; `loud` prints the failing ioctl.
int ReadDescriptor(const char* path, hidraw_report_descriptor& desc, bool loud)
{
    if (!path)
        return -1;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) {
        if (loud)
            std::fprintf(stderr, "ioctl failure: HIDIOCGRDESCSIZE: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (size < 0)
        size = 0;
    if (static_cast<std::size_t>(size) > Hidraw_MaxDescriptorSize)
        size = static_cast<int>(Hidraw_MaxDescriptorSize);
    std::memset(&desc, 0, sizeof desc);
    desc.size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, &desc) < 0) {
        if (loud)
            std::fprintf(stderr, "ioctl failure: HIDIOCGRDESC: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ::close(fd);
    std::size_t got = desc.size;
    if (got > static_cast<std::size_t>(size))
        got = static_cast<std::size_t>(size);
    return static_cast<int>(got);
}

}  // namespace

bool HidDesc_FindUsage(const std::uint8_t* desc, std::size_t length, std::uint16_t* usage_page,
                       std::uint16_t* usage)
{
    bool page_seen = false, usage_seen = false;
    std::size_t i = 0;
    while (desc && i < length) {
        std::uint8_t prefix = desc[i];
        if (prefix >= 0xF0)
            return false;  // long items are not walked
        std::size_t data_size = kShortDataSize[prefix & 3];
        if (data_size > length - i - 1)
            return false;  // truncated item
        const std::uint8_t* data = desc + i + 1;
        std::uint16_t value = 0;
        if (data_size == 1)
            value = data[0];
        else if (data_size == 2)
            value = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        std::uint8_t tag = prefix & 0xFC;
        if (tag == 0x04) {
            if (usage_page)
                *usage_page = value;
            page_seen = true;
        } else if (tag == 0x08) {
            if (usage)
                *usage = value;
            usage_seen = true;
        }
        if (page_seen && usage_seen)
            return true;
        i += 1 + data_size;
    }
    return false;
}

std::uint32_t HidDesc_InputReportSize(const std::uint8_t* desc, std::size_t length)
{
    std::uint32_t count = 0;
    bool input_seen = false;
    std::size_t i = 0;
    while (desc && i < length) {
        std::uint8_t prefix = desc[i];
        std::size_t advance;
        if (prefix == 0xFE) {
            // Long item: prefix, data length, tag, data.
            if (length - i < 3)
                break;
            advance = 3 + desc[i + 1];
        } else {
            advance = 1 + kShortDataSize[prefix & 3];
        }
        if (advance > length - i)
            break;  // truncated item: the walk ends here
        if (prefix == 0x95)
            count = desc[i + 1];
        else if (prefix == 0x96)
            count = static_cast<std::uint32_t>(desc[i + 1] | (desc[i + 2] << 8));
        else if (prefix == 0x81)
            input_seen = true;
        if (input_seen && count != 0)
            return count;
        i += advance;
    }
    return count;
}

bool Hidraw_GetUsage(const char* path, std::uint16_t* usage_page, std::uint16_t* usage)
{
    if (usage_page)
        *usage_page = 0xFFFF;
    if (usage)
        *usage = 0xFFFF;
    hidraw_report_descriptor desc;
    int size = ReadDescriptor(path, desc, false);
    if (size <= 0)
        return false;
    return HidDesc_FindUsage(desc.value, static_cast<std::size_t>(size), usage_page, usage);
}

std::uint32_t Hidraw_InputReportSize(const char* path)
{
    hidraw_report_descriptor desc;
    int size = ReadDescriptor(path, desc, true);
    if (size <= 0)
        return 0;
    return HidDesc_InputReportSize(desc.value, static_cast<std::size_t>(size));
}

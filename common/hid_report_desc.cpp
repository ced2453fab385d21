// The in-memory report-descriptor walks. Short items carry 0, 1, 2 or 4 data bytes (size
// code 3 means 4); a long item (prefix 0xFE) carries its own data length in its second byte.
#include "common/hid_report_desc.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The bytes land in desc->value and the length is returned. Failures give -1 after the descriptor
// is closed; a failing open prints nothing, even with loud set.
int HidDesc_ReadNode(const char* path, hidraw_report_descriptor* desc, bool loud)
{
    if (!path || !path[0])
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
    // The kernel structure holds at most 4096 descriptor bytes, so the size is cut before it
    // becomes the request's length.
    if (static_cast<std::size_t>(size) > HidDesc_MaxSize)
        size = static_cast<int>(HidDesc_MaxSize);
    std::memset(desc, 0, sizeof *desc);
    // HIDIOCGRDESC takes the wanted byte count from this field, so it must be set after the memset
    // and before the request.
    desc->size = static_cast<__u32>(size);
    if (::ioctl(fd, HIDIOCGRDESC, desc) < 0) {
        if (loud)
            std::fprintf(stderr, "ioctl failure: HIDIOCGRDESC: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ::close(fd);
    // The length asked for, or less should the request have shortened it.
    return desc->size < static_cast<__u32>(size) ? static_cast<int>(desc->size) : size;
}

namespace {

// Indexed by the low two bits of an item's prefix.
constexpr std::size_t kShortDataSize[4] = {0, 1, 2, 4};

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
        // Since i < length, the subtraction cannot wrap. The test must come before the data bytes
        // are read.
        if (data_size > length - i - 1)
            return false;  // truncated item
        const std::uint8_t* data = desc + i + 1;
        // A four-byte item leaves the value at 0. The bytes 06 00 FF give tag 0x04 and value
        // 0xFF00, low byte first.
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
        // Until a Usage item arrives, a later Usage Page overwrites an earlier one.
        if (page_seen && usage_seen)
            return true;
        i += 1 + data_size;
    }
    return false;
}

std::uint32_t HidDesc_ReportCount(const std::uint8_t* desc, std::size_t length, bool input, HidDesc_End end)
{
    const std::uint8_t main_item = input ? 0x81 : 0x91;
    std::uint32_t count = 0;
    bool found = false;
    std::size_t i = 0;
    while (desc && i < length) {
        std::uint8_t prefix = desc[i];
        std::size_t advance;
        if (prefix == 0xFE) {
            // Long item: prefix, data length, tag, data.
            if (length - i < 3)
                break;
            advance = 3 + static_cast<std::size_t>(desc[i + 1]);
        } else {
            advance = 1 + kShortDataSize[prefix & 3];
        }
        // Also guards the reads of desc[i + 1] and desc[i + 2] below.
        if (advance > length - i)
            break;  // truncated item: the walk ends here
        if (prefix == 0x95)
            count = desc[i + 1];
        else if (prefix == 0x96)
            count = static_cast<std::uint32_t>(desc[i + 1] | (desc[i + 2] << 8));
        else if (prefix == main_item)
            found = true;
        // The bytes 95 40 81 02 return 64 at the Input item. With 95 00 first, the walk goes on
        // until a non-zero count follows.
        if (found && count != 0)
            return count;
        i += advance;
    }
    return end == HidDesc_End::LastCount ? count : 0;
}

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

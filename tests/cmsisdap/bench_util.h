// Shared pieces of the CMSIS-DAP suites that run on the simulated bench (preloaded): opening
// the bench's probes through the driver's own transports, reading the bench's packet log
// and sending commands to the bench's control socket of this process.
#pragma once
#include <hidapi/hidapi.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "source/pellow/cmsisdap_transport.h"
#include "source/pellow/hidraw_desc.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/usb_bulk.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// The control socket is named per process before the bench starts (on the first USB call).
inline std::string CtlName()
{
    static const std::string name = [] {
        std::string n = "@pellow-cmsisdap-" + std::to_string(getpid());
        setenv("SIMPROBE_CTL", n.c_str(), 1);
        return n;
    }();
    return name;
}
static const std::string kCtlName = CtlName();

// The packet log the test entry names is this process's own, in its scratch folder (the
// bench opens it on the first USB call).
static const bool kPrivateLog = pellow_test::private_packet_log();

// One line to the bench's control socket; its reply.
inline std::string Ctl(const std::string& line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, kCtlName.data(), kCtlName.size());
    a.sun_path[0] = 0;
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + kCtlName.size());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        std::string msg = line + "\n";
        if (write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// Packets of the bench log (SIMPROBE_LOG) from byte offset `from` on, of one direction.
inline std::size_t LogSize()
{
    std::ifstream in(std::getenv("SIMPROBE_LOG"), std::ios::ate | std::ios::binary);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}
inline std::vector<Bytes> LogPackets(std::size_t from, const std::string& dir)
{
    std::ifstream in(std::getenv("SIMPROBE_LOG"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<Bytes> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string time, serial, d;
        s >> time >> serial >> d;
        if (d != dir)
            continue;
        Bytes b;
        std::string hex;
        while (s >> hex)
            b.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
        out.push_back(b);
    }
    return out;
}
inline bool Starts(const Bytes& b, const Bytes& prefix)
{
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// A descriptor around an open bench probe, closed with the object.
struct Probe {
    t_pellow_ProbeDescriptor* d = nullptr;
    Probe()
    {
        d = static_cast<t_pellow_ProbeDescriptor*>(std::calloc(1, sizeof(t_pellow_ProbeDescriptor)));
        d->ProbeIndex = 1;
        d->ProbeType = 4;
    }
    ~Probe()
    {
        if (d->DeviceHandle) {
            if (d->Transport == 1)
                UsbBulk_Close(static_cast<t_UsbBulkDevice*>(d->DeviceHandle));
            else
                hid_close(static_cast<hid_device*>(d->DeviceHandle));
        }
        std::free(d);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The first bulk probe 1209:DA42.
    bool OpenBulk()
    {
        t_UsbBulkDeviceInfo* list = UsbBulk_Enumerate(0x1209, 0xDA42);
        if (!list)
            return false;
        t_UsbBulkDevice* dev = UsbBulk_Open(list->path);
        std::snprintf(d->Path, sizeof d->Path, "%s", list->path);
        UsbBulk_FreeEnumeration(list);
        if (!dev)
            return false;
        d->DeviceHandle = dev;
        d->Transport = 1;
        d->TransportOps = CmsisDap_TransportFor(1);
        d->PacketSize = UsbBulk_InPacketSize(dev);
        d->IsOpen = 1;
        return d->PacketSize != 0;
    }
    // The first hidraw probe 1209:DA42.
    bool OpenHid()
    {
        hid_device_info* list = hid_enumerate(0x1209, 0xDA42);
        if (!list)
            return false;
        std::snprintf(d->Path, sizeof d->Path, "%s", list->path);
        hid_free_enumeration(list);
        hid_device* dev = hid_open_path(d->Path);
        if (!dev)
            return false;
        d->DeviceHandle = dev;
        d->Transport = 0;
        d->TransportOps = CmsisDap_TransportFor(0);
        d->PacketSize = Hidraw_InputReportSize(d->Path);
        d->IsOpen = 1;
        return d->PacketSize != 0;
    }
};

}  // namespace bench

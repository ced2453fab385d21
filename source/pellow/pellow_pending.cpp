// Stand-ins for services of layers that are not part of this server build yet: the
// driver-library binding of probe kinds 1-3. Each answers plainly: no driver-library
// probes are found, and opening one fails with a message.
#include <cstdarg>
#include <cstdio>

#include "../pellowserv/server.h"
#include "pellow_registry.h"

int pellow_DriverEnumerate(Ftdi_driver** /*table*/, std::int32_t kind, std::uint16_t vid, std::uint16_t pid,
                           int* count) {
    static bool told = false;
    if (!told) {
        told = true;
        std::fprintf(stderr, "Ws: pellow API - driver-library probes (kind %d, %04X:%04X) are not supported by this build\n",
                     kind, vid, pid);
    }
    if (count) *count = 0;
    return 0;
}
int pellow_DriverProbeCount(Ftdi_driver*) { return 0; }
void pellow_DriverSetProbeCount(Ftdi_driver*, int) {}
hid_device_info* pellow_DriverRecord(Ftdi_driver*, int) { return nullptr; }
std::uint32_t pellow_DriverNodeLocID(Ftdi_driver*, int) { return 0; }
void* pellow_DriverNodeHandle(Ftdi_driver*, int) { return nullptr; }
void pellow_DriverDestroy(Ftdi_driver*) {}
int pellow_DriverSwapInstances(Ftdi_driver* driver, int, int) { return driver ? 0 : 0xFF; }
std::uint8_t pellow_DriverOpen(t_pellow_ProbeDescriptor*, void** handle) {
    if (handle) *handle = nullptr;
    std::fputs("Ws: pellow API - driver-library probes are not supported by this build\n", stderr);
    return PROBE_NOTOPEN;
}
std::uint8_t pellow_DriverClose(t_pellow_ProbeDescriptor*) { return PROBE_NOTOPEN; }

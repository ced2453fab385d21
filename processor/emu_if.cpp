// Construction of the probe interface's shared part: the members that the configuration
// record decides (wire choice, attach and connect-only switches, transfer settings, the
// probe-server port), before the back end's own set-up runs.
#include "processor/emu_if.h"
#include "processor/probe_status.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "stub_base/options.h"

Emu_if::Emu_if(const Gdb_remote* config) {
    std::strcpy(wire_option, ":SWD");
    if (config == nullptr) return;
    if (config->wire != nullptr) {
        const std::size_t n = std::strlen(config->wire);
        if (n < sizeof wire_option) {
            char upper[sizeof wire_option];
            for (std::size_t i = 0; i <= n; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(config->wire[i])));
            if (std::strstr(upper, "JTAG") != nullptr) std::strcpy(wire_option, ":JTAG");
        }
        wanted_wire = std::strcmp(wire_option, ":JTAG") == 0 ? WIRE_JTAG : WIRE_SWD;
    }
    server_port = config->pellow_port;
    attach = config->attach;
    connect_only = config->connect;
    packed = config->packed;
    if (config->dap_stride >= STRIDE_AUTO && config->dap_stride <= STRIDE_SHORT)
        dap_stride_mode = static_cast<dap_stride_t>(config->dap_stride);
}

Emu_if::~Emu_if() { std::free(probe_info); }

errmsg_t Emu_if::EmuMemBlock(bool, std::uint32_t, std::uint32_t, void*) { return EMU_STATUS_NOT_SUPPORTED; }

errmsg_t emu_link_retry(Emu_if* emu, const std::function<errmsg_t()>& access, std::uint64_t* lost_us) {
    const auto t0 = std::chrono::steady_clock::now();
    const errmsg_t first = access();
    if (!probe_link_fault(first) || emu == nullptr) return first;
    // A request that timed out here may still be answered by the probe server, and that
    // answer would be taken as the reply to the next request: errors are cleared until an
    // answer comes back in step (at most three requests) before the access runs again.
    errmsg_t relinked = first;
    for (int i = 0; i < 3 && probe_link_fault(relinked); ++i) {
        std::uint8_t summary = 0;
        relinked = emu->EmuClearErrors(&summary);
    }
    if (lost_us != nullptr)
        *lost_us += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    if (probe_link_fault(relinked)) return first;
    return access();
}

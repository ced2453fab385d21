// Block-transfer cost through the whole chain on the simulated cm4 board: 64 KB of RAM
// written and read as words and as packed bytes. Prints requests to the probe server per
// KB (one repeated request per stride block is the floor) and USB packets per KB (two
// packets per DAP_TransferBlock of the most words a packet holds is the floor), each as
// measured / floor. Usage: memap_throughput [port]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/dap_stride.h"
#include "processor/emu_if_pellow.h"
#include "processor/mem_ap.h"
#include "tests/common/free_port.h"

namespace {

constexpr std::uint32_t RAM = 0x20000000;
constexpr std::uint32_t BYTES = 64 * 1024;
constexpr std::uint32_t CHUNK = 32 * 1024;  // counts are 16-bit: bytes go in two calls

class BenchMemAp : public Mem_ap {
public:
    BenchMemAp(Emu_if* emu, const Gdb_remote* config) : Mem_ap(emu, config) {}
    errmsg_t MemBFaultErr(std::uint32_t address) override { return MemAccessFaultText(address); }
    errmsg_t MemDPFaultErr(std::uint32_t address) override { return MemDpLostText(address); }
};

std::string ctl(const std::string& name, const std::string& line) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    a.sun_path[0] = 0;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string reply;
    if (fd < 0) return reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0) {
        const std::string msg = line + "\n";
        if (write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

std::uint64_t usb_packets(const std::string& ctl_name) {
    const nlohmann::json j = nlohmann::json::parse(ctl(ctl_name, "counters --reset"), nullptr, false);
    std::uint64_t n = 0;
    if (!j.is_object()) return 0;
    for (auto& [serial, c] : j.items()) n += c.value("out_packets", 0ull) + c.value("in_packets", 0ull);
    return n;
}

// The packet size of the board's first probe: its configured size, else the CMSIS-DAP
// default of its kind.
unsigned probe_packet_size(const std::string& config) {
    std::ifstream in(config);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object() || !j.contains("probes") || j["probes"].empty()) return 512;
    const nlohmann::json& p = j["probes"][0];
    if (p.contains("packet_size")) return p["packet_size"].get<unsigned>();
    return p.value("kind", std::string()) == "cmsis-dap-v1" ? 64 : 512;
}

errmsg_t transfer(Mem_ap& m, bool write, unsigned size, std::vector<std::uint8_t>& buf) {
    for (std::uint32_t off = 0; off < BYTES; off += CHUNK) {
        const std::uint16_t count = static_cast<std::uint16_t>(CHUNK / size);
        errmsg_t e = write ? m.MemWrite(RAM + off, count, static_cast<std::uint8_t>(size), buf.data() + off, true)
                           : m.MemRead(RAM + off, count, static_cast<std::uint8_t>(size), buf.data() + off);
        if (e != nullptr) return e;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : pellow_test::free_port();
    const std::string config = std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/cm4.json";
    const std::string preload = std::string(PELLOW_BIN_DIR) + "/libsimprobe.so";
    const std::string ctl_name = "@memap-throughput-" + std::to_string(port);
    setenv("SIMPROBE_CONFIG", config.c_str(), 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("SIMPROBE_CTL", ctl_name.c_str(), 1);

    std::FILE* log = std::tmpfile();
    stub_log_state.log_file = log;
    Gdb_remote remote;
    remote.pellow_port = port;
    Emu_if_pellow* emu = new Emu_if_pellow(&remote);
    BenchMemAp mem(emu, &remote);
    errmsg_t e = emu->EmuConnect(0, false, nullptr, nullptr, static_cast<std::uint32_t>(mem.ap_limit), nullptr, nullptr);
    if (e == nullptr) e = mem.MemConnect(0, -2, nullptr);
    mem.access_mode = Mem_ap::ACCESS_SIZED;
    mem_region_t ram{};
    ram.kind = 8;
    ram.base = RAM;
    ram.size = 0x20000;
    if (e == nullptr) e = dap_stride_setup(&mem, &ram);
    if (e != nullptr) {
        std::fprintf(stderr, "memap_throughput: %s\n", e);
        emu->EmuTerminateServer();
        return 1;
    }

    const unsigned P = probe_packet_size(config);
    const double kb = BYTES / 1024.0;
    const double request_floor = static_cast<double>(BYTES / mem.stride) / kb;
    std::printf("stride %u bytes, packet size %u\n", mem.stride, P);
    std::printf("%-18s %12s %8s %12s %8s\n", "transfer", "requests/KB", "/floor", "packets/KB", "/floor");

    std::vector<std::uint8_t> data(BYTES), back(BYTES);
    for (std::uint32_t i = 0; i < BYTES; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    int rc = 0;
    for (unsigned size : {4u, 1u})
        for (bool write : {true, false}) {
            std::vector<std::uint8_t>& buf = write ? data : back;
            // USB packets of an untraced pass.
            usb_packets(ctl_name);
            e = transfer(mem, write, size, buf);
            const std::uint64_t packets = usb_packets(ctl_name);
            // Requests of a second pass, one trace line per client-library call.
            std::fflush(log);
            const long mark = std::ftell(log);
            // The trace lines go to the log file only, not to the terminal.
            std::fflush(stderr);
            const int saved_err = dup(2);
            const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet >= 0) dup2(quiet, 2);
            emu->trace_mask |= Emu_if_pellow::TRACE_EMU_CALLS;
            if (e == nullptr) e = transfer(mem, write, size, buf);
            emu->trace_mask &= ~Emu_if_pellow::TRACE_EMU_CALLS;
            std::fflush(stderr);
            if (saved_err >= 0) {
                dup2(saved_err, 2);
                close(saved_err);
            }
            if (quiet >= 0) close(quiet);
            std::fflush(log);
            std::fseek(log, mark, SEEK_SET);
            std::uint64_t requests = 0;
            char line[512];
            while (std::fgets(line, sizeof line, log) != nullptr) requests += std::strncmp(line, "Nc: emu ", 8) == 0;
            std::fseek(log, 0, SEEK_END);
            if (e != nullptr) {
                std::fprintf(stderr, "memap_throughput: %s\n", e);
                rc = 1;
                break;
            }
            const unsigned per_block = write ? (P - 5) / 4 : (P - 4) / 4;
            const std::uint32_t words = BYTES / 4;
            const double packet_floor = 2.0 * ((words + per_block - 1) / per_block) / kb;
            char name[32];
            std::snprintf(name, sizeof name, "%s %s", size == 4 ? "word" : "packed byte", write ? "write" : "read");
            std::printf("%-18s %12.3f %8.2f %12.3f %8.2f\n", name, requests / kb, requests / kb / request_floor,
                        packets / kb, packets / kb / packet_floor);
        }
    if (rc == 0 && back != data) {
        std::fprintf(stderr, "memap_throughput: read data differ from written\n");
        rc = 1;
    }
    emu->EmuTerminateServer();
    stub_log_state.log_file = nullptr;
    std::fclose(log);
    return rc;
}

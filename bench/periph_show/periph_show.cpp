// Printing a peripheral through the register view on the simulated cm4 board: the bench
// part's GPIO block shown repeatedly with PrcPeriphShow. Prints probe requests (one per
// client-library call) per printed register against the floor of one block read per run
// of consecutive register addresses, and USB packets per show against two packets per
// floor request. Usage: periph_show [port] [rounds]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/free_port.h"

#include <nlohmann/json.hpp>

#include "expat_xml/part_search.h"
#include "stub_base/dir_path.h"
#include "stub_base/options.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"
#include "processor/emu_if_pellow.h"
#include "processor/periph_view.h"

namespace {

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

// Registers a full show prints, and runs of consecutive addresses among those read.
void floor_of(const periph_t* p, int* registers, int* runs) {
    *registers = *runs = 0;
    bool have = false;
    std::uint32_t next = 0;
    for (int i = 0; i < p->count; ++i) {
        const periph_entry_t& e = p->table[i];
        if (e.is_field) continue;
        ++*registers;
        if (e.write_only || e.read_volatile || e.reg->opcode[0] != 0) continue;
        const std::uint32_t size = e.reg->size == 1 ? 1 : e.reg->size == 4 ? 4 : 2;
        if (!have || e.offset != next) ++*runs;
        have = true;
        next = e.offset + size;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : pellow_test::free_port();
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    const std::string config = std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/cm4.json";
    const std::string preload = std::string(PELLOW_BIN_DIR) + "/libsimprobe.so";
    const std::string ctl_name = "@periph-show-" + std::to_string(port);
    setenv("SIMPROBE_CONFIG", config.c_str(), 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("SIMPROBE_CTL", ctl_name.c_str(), 1);

    std::FILE* log = std::tmpfile();
    stub_log_state.log_file = log;
    Gdb_remote remote;
    remote.pellow_port = port;
    auto* emu = new Emu_if_pellow(&remote);
    auto* chip = new Chip_supp(emu, &remote);
    std::uint8_t halted = 0, reset_seen = 0;
    errmsg_t e = chip->PrcConnect(false, true, &halted, &reset_seen, -1);
    DirPath* dirs = new_dir_path('/', ':', 4);
    dirs->AddDir(PELLOW_SOURCE_DIR "/tests/fixtures/parts");
    chip->part.part_dirs = dirs;
    chip_part_data_set_vendor(&chip->part, "Bralt");
    chip_part_data_set_part(&chip->part, "SIMCM4");
    chip->part.part_file = strdup("simcm4_part.xml");
    chip->part.periph_file = strdup("simcm4_periph.xml");
    periph_t* gpio = nullptr;
    if (e == nullptr && (!load_part_info(&chip->part) || (gpio = periph_find(chip, "GPIO")) == nullptr))
        e = "the bench part's peripheral file did not load";
    if (e != nullptr) {
        std::fprintf(stderr, "periph_show: %s\n", e);
        emu->EmuTerminateServer();
        return 1;
    }
    periph_table(gpio);
    int registers = 0, runs = 0;
    floor_of(gpio, &registers, &runs);

    std::vector<char> out(16384);
    usb_packets(ctl_name);
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r)
        ok = chip->PrcPeriphShow(out.size(), out.data(), "GPIO", -1, 0, true, 1, true, false, false);
    const std::uint64_t packets = usb_packets(ctl_name);

    // Requests of one more pass, one trace line per client-library call, kept off the terminal.
    std::fflush(log);
    const long mark = std::ftell(log);
    std::fflush(stderr);
    const int saved_err = dup(2);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, 2);
    emu->trace_mask |= Emu_if_pellow::TRACE_EMU_CALLS;
    ok = ok && chip->PrcPeriphShow(out.size(), out.data(), "GPIO", -1, 0, true, 1, true, false, false);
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
    if (!ok) {
        std::fprintf(stderr, "periph_show: the show failed\n");
        emu->EmuTerminateServer();
        return 1;
    }
    const double per_reg = static_cast<double>(requests) / registers;
    const double floor_per_reg = static_cast<double>(runs) / registers;
    const double packets_per_show = static_cast<double>(packets) / rounds;
    std::printf("GPIO: %d registers printed, %d runs of consecutive addresses read\n", registers, runs);
    std::printf("%-22s %10s %10s %8s\n", "", "measured", "floor", "/floor");
    std::printf("%-22s %10.3f %10.3f %8.2f\n", "requests per register", per_reg, floor_per_reg, per_reg / floor_per_reg);
    std::printf("%-22s %10.1f %10.1f %8.2f\n", "USB packets per show", packets_per_show, 2.0 * runs,
                packets_per_show / (2.0 * runs));
    emu->EmuTerminateServer();
    delete chip;
    delete dirs;
    stub_log_state.log_file = nullptr;
    std::fclose(log);
    return 0;
}

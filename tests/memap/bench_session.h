// One debug-server session on the simulated bench through the real chain: the probe back
// end loads the client library, which starts the probe server with the bench preloaded and
// the named board config; the MEM-AP then connects. Also captures the message writer's
// lines (the 0x80000 probe-call trace among them) and talks to the bench's control socket.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stub_base/options.h"
#include "common/free_port.h"
#include "common/stub_log_capture.h"
#include "memap/test_mem_ap.h"
#include "processor/emu_if_pellow.h"

class BenchSession : public StubLogCapture {
public:
    Gdb_remote config;
    Emu_if_pellow* emu = nullptr;  // owned by mem
    std::unique_ptr<TestMemAp> mem;
    errmsg_t connect_error = nullptr;
    std::string ctl_name;

    // Starts the session on simprobe/configs/<board>; the MEM-AP connect is left to the test.
    BenchSession(const char* board, int port, int core_index = -2) {
        const std::string cfg = std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + board;
        const std::string preload = std::string(PELLOW_BIN_DIR) + "/libsimprobe.so";
        ctl_name = "@memap-bench-" + std::to_string(port);
        setenv("SIMPROBE_CONFIG", cfg.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("SIMPROBE_CTL", ctl_name.c_str(), 1);
        setenv("FMK_DEBUG_SRV_TO_MS", "20000", 0);  // a loaded machine answers slowly
        config.pellow_port = port;
        config.core_index = core_index;
        emu = new Emu_if_pellow(&config);
        mem = std::make_unique<TestMemAp>(emu, &config);
        connect_error = emu->EmuConnect(0, false, nullptr, nullptr, static_cast<std::uint32_t>(mem->ap_limit), nullptr,
                                        nullptr);
    }

    ~BenchSession() {
        if (emu != nullptr) emu->EmuTerminateServer();
        mem.reset();
    }

    // The message-writer lines written while fn runs, with the probe-call trace on.
    std::vector<std::string> Trace(const std::function<void()>& fn, std::uint32_t bits = 0x80000) {
        return Lines(emu->trace_mask, fn, bits);
    }

    // One control-socket command line to the bench inside the probe server; its reply.
    std::string Ctl(const std::string& line) const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, ctl_name.data(), ctl_name.size());
        a.sun_path[0] = 0;
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + ctl_name.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "error: socket";
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
            const std::string msg = line + "\n";
            if (write(fd, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) {
                char buf[1024];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
            }
        } else {
            reply = "error: connect";
        }
        close(fd);
        return reply;
    }
};

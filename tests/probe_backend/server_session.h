// Shared set-up of the probe back end's end-to-end suites: the bench is preloaded into the
// probe server that the client library starts (not into the test itself), each suite has
// its own server port, and at the end the library's connection is closed and every server
// the suite started is waited for, so none is left running.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "stub_base/options.h"
#include "common/free_port.h"
#include "processor/emu_if_pellow.h"

namespace probe_backend_test {

inline std::vector<int>& started_servers() {
    static std::vector<int> pids;
    return pids;
}

inline void use_bench() {
    setenv("LD_PRELOAD", PELLOW_BIN_DIR "/libsimprobe.so", 1);
    if (std::getenv("SIMPROBE_CONFIG") == nullptr)
        setenv("SIMPROBE_CONFIG", PELLOW_SOURCE_DIR "/simprobe/configs/cm4.json", 1);
    // A loaded machine answers slowly: replies may take up to 20 s rather than the 2 s default.
    setenv("FMK_DEBUG_SRV_TO_MS", "20000", 0);
}

inline void note_server(const Emu_if_pellow& emu) {
    if (emu.server_pid > 0) started_servers().push_back(emu.server_pid);
}

// Waits up to thirty seconds for each started server to end by itself once the library's
// connection is gone; one that does not is killed and reported.
inline void stop_servers() {
    if (client_exports.DisconnectFromServer != nullptr) client_exports.DisconnectFromServer();
    for (int pid : started_servers()) {
        bool gone = false;
        for (int i = 0; i < 300 && !gone; ++i) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            gone = r == pid || (r < 0 && kill(pid, 0) != 0);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!gone) {
            ADD_FAILURE() << "probe server " << pid << " still running after its last client left";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    started_servers().clear();
}

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { use_bench(); }
    void TearDown() override { stop_servers(); }
};

inline std::string find_line(const std::string& text, const std::string& start) {
    for (std::size_t p = 0; p < text.size();) {
        std::size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(p, e - p);
        if (line.rfind(start, 0) == 0) return line;
        p = e + 1;
    }
    return "";
}

}  // namespace probe_backend_test

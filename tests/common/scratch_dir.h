// A folder of this test process's own under TMPDIR (or /tmp) for what a check writes: bench
// configs, flash backing files, packet logs. Two runs of the suite from one build tree, side
// by side, never share a file. Made on first use, removed with its contents when the process
// that made it exits (a forked child leaves it alone).
#pragma once
#include <ftw.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pellow_test {

namespace scratch_detail {

inline char g_path[PATH_MAX] = "";
inline pid_t g_owner = 0;

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

inline void remove_all() {
    if (g_path[0] != '\0' && getpid() == g_owner) nftw(g_path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace scratch_detail

inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        using namespace scratch_detail;
        const char* tmp = std::getenv("TMPDIR");
        std::snprintf(g_path, sizeof g_path, "%s/pellow-test-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (mkdtemp(g_path) == nullptr) {
            std::perror("scratch folder");
            std::abort();
        }
        g_owner = getpid();
        std::atexit(remove_all);
        return std::string(g_path);
    }();
    return dir;
}

// A packet log that the test entry names without a folder (SIMPROBE_LOG=name.log) is
// written into the scratch folder: each run starts a fresh one and no other run shares it.
// Call before the first USB call: the bench opens its log when it starts.
inline bool private_packet_log() {
    const char* name = std::getenv("SIMPROBE_LOG");
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, "-") == 0 ||
        std::strcmp(name, "stderr") == 0)
        return false;
    setenv("SIMPROBE_LOG", (scratch_dir() + "/" + name).c_str(), 1);
    return true;
}

// Names the control socket of the bench in this process (and in each program it starts,
// which inherits the name) after the process, in the abstract namespace.
inline bool private_ctl_socket(const char* name) {
    setenv("SIMPROBE_CTL", ("@" + std::string(name) + "-" + std::to_string(getpid())).c_str(), 1);
    return true;
}

}  // namespace pellow_test

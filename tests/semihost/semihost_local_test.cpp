// The local-I/O session end to end on the bench: a board whose flash holds a semihosting
// program from power-up, connected through the real probe back end, client library and
// probe server; the session resets and runs it with the console bound to a file and
// serves its requests on the breakpoint road and on the mailbox road until it exits, or
// until the wait limit for a program that never ends.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cortexm_regs/cm_bench.h"
#include "gdb_remote/gdb_session.h"
#include "stub_base/fd_map.h"
#include "gdb_remote/local_io.h"

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A scratch directory per case: the host files the program names land there.
std::string Scratch(const std::string& name) {
    const char* t = std::getenv("TMPDIR");
    std::string dir = std::string(t != nullptr && *t != 0 ? t : "/tmp") + "/semihost_local_" + name + ".XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return "";
    return dir;
}

// A copy of the cm4 board whose 512 KB flash is backed by a file holding the program's
// loadable bytes (erased elsewhere), so the core starts it at reset.
std::string BoardWithProgram(const std::string& dir, const std::string& elf_path) {
    const std::string elf = ReadFile(elf_path);
    if (elf.size() < sizeof(Elf32_Ehdr)) return "";
    std::vector<char> flash(512 * 1024, static_cast<char>(0xFF));
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0 || ph.p_paddr + ph.p_filesz > flash.size()) continue;
        std::memcpy(flash.data() + ph.p_paddr, elf.data() + ph.p_offset, ph.p_filesz);
    }
    const std::string backing = dir + "/flash.bin";
    std::ofstream(backing, std::ios::binary).write(flash.data(), static_cast<std::streamsize>(flash.size()));
    std::ifstream in(PELLOW_SOURCE_DIR "/simprobe/configs/cm4.json");
    nlohmann::json board = nlohmann::json::parse(in);
    board["targets"][0]["memory"][0]["backing_file"] = backing;
    const std::string path = dir + "/board.json";
    std::ofstream(path) << board.dump(2);
    return path;
}

// Every case starts with the session's reset of the target: a session that cannot reset
// fails the case.
#define ASSERT_RESET(o)                                               \
    ASSERT_EQ((o).log.find("Nt: error on reset"), std::string::npos) \
        << "the session could not reset the target:\n" << (o).log

struct Outcome {
    bool ok = false;
    std::string console;  // what the target wrote to its standard output
    std::string log;      // the session's stderr
};

// Runs the program of tests/fixtures/semihost/<program>_flash.elf in a local-I/O session.
Outcome RunLocal(const std::string& program, const std::string& dir, int wait_seconds) {
    Outcome o;
    const std::string board =
        BoardWithProgram(dir, PELLOW_BUILD_DIR "/tests/fixtures/semihost/" + program + "_flash.elf");
    EXPECT_FALSE(board.empty());
    char here[4096];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    {
        CmBench bench(board, pellow_test::free_port());
        EXPECT_EQ(bench.error, nullptr) << bench.error;
        if (bench.error == nullptr) {
            const std::string console = dir + "/console.txt";
            fd_map_entry_t map[FD_MAP_SLOTS] = {};
            fd_map_set(map, FD_KIND_FILE, 1, console.c_str(), FD_MODE_W);
            local_io_t lio;
            local_io_init(&lio, map);
            testing::internal::CaptureStderr();
            o.ok = local_io_session(bench.chip.get(), &lio, wait_seconds, -1);
            o.log = testing::internal::GetCapturedStderr();
            local_io_free(&lio);
            o.console = ReadFile(console);
        }
    }
    EXPECT_EQ(chdir(here), 0);
    return o;
}

TEST(SemihostLocal, BreakpointRoadConsoleAndHostFile) {
    const std::string dir = Scratch("demo");
    const Outcome o = RunLocal("semi_demo", dir, 120);
    ASSERT_RESET(o);
    EXPECT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.console, "hello from target\n") << o.log;
    EXPECT_EQ(ReadFile(dir + "/semi_demo.txt"), "written by the target\n") << o.log;
    for (const char* line : {"Ns: local I/O session started\n", "Ns: restart on reset\n",
                             "Ns: local I/O session complete\n"})
        EXPECT_NE(o.log.find(line), std::string::npos) << line << " in:\n" << o.log;
}

// The program registers its mailbox once through BKPT 0xAB and then posts every request,
// the exit included, into the mailbox while it runs.
TEST(SemihostLocal, MailboxRoadConsoleAndHostFile) {
    const std::string dir = Scratch("mailbox");
    const Outcome o = RunLocal("semi_mailbox", dir, 120);
    ASSERT_RESET(o);
    EXPECT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.console, "hello from target\n") << o.log;
    EXPECT_EQ(ReadFile(dir + "/semi_mailbox.txt"), "written through the mailbox\n") << o.log;
    EXPECT_NE(o.log.find("Ns: local I/O session complete\n"), std::string::npos) << o.log;
}

TEST(SemihostLocal, EndlessProgramEndsWhenTheWaitExpires) {
    const std::string dir = Scratch("loop");
    const Outcome o = RunLocal("semi_loop", dir, 1);
    ASSERT_RESET(o);
    EXPECT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.console, "semi_loop running\n") << o.log;
    EXPECT_NE(o.log.find("Ns: local I/O session complete - wait expired\n"), std::string::npos) << o.log;
}

}  // namespace

// The processor monitor commands: the line parser as a table, and "mcuarch", "cyclehz"
// and the fall-through to the probe on the simulated Cortex-M4 and Cortex-M0+.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <string>

#include "cortexm_regs/cm_bench.h"
#include "proc_cm3/cm_monitor.h"

namespace {

// Takes the monitor commands in stages: parsing a line, turning two counter samples into an
// answer, and running whole commands on a simulated core. The bench tests send their lines through
// Command, which joins the text handed to the collect callback into one reply. Order matters on
// the M4: the refusal for a halted target is checked before RunFrom starts the loop, and the rates
// are measured after it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

int collect(void* context, const char* text, int length) {
    static_cast<std::string*>(context)->append(text, static_cast<std::size_t>(length));
    return 7;
}

// The reply string lives in this frame and collect appends to it through the context pointer, so
// text arriving in several pieces still forms one reply.
std::string Command(CmBench& bench, const std::string& line, int* handled = nullptr) {
    std::string reply;
    std::uint8_t result = 0;
    const int h = cm_monitor_command(*bench.chip, line.c_str(), static_cast<int>(line.size()), collect, &reply, &result);
    if (handled != nullptr) *handled = h;
    return reply;
}

TEST(CortexmMonitorParse, Lines) {
    // ms is compared only in CM_MON_CYCLEHZ rows. The interval follows C prefixes, so 0x10 is 16
    // and 010 is 8. A spoiled cyclehz line is CM_MON_BAD, while mcuarch with an extra word is
    // CM_MON_OTHER.
    const struct {
        const char* line;
        int kind;
        std::uint32_t ms;
    } cases[] = {
        {"mcuarch", CM_MON_MCUARCH, 0},   {"mcuarch x", CM_MON_OTHER, 0},  {"cyclehz", CM_MON_CYCLEHZ, 1000},
        {"cyclehz  250 ", CM_MON_CYCLEHZ, 250}, {"cyclehz 0x10", CM_MON_CYCLEHZ, 16}, {"cyclehz 010", CM_MON_CYCLEHZ, 8},
        {"cyclehz 0", CM_MON_BAD, 0},     {"cyclehz 2", CM_MON_BAD, 0},    {"cyclehz 3", CM_MON_CYCLEHZ, 3}, {"cyclehz 100x", CM_MON_BAD, 0},  {"cyclehz -5", CM_MON_BAD, 0},
        {"cyclehz 5 6", CM_MON_BAD, 0},   {"cyclehzq", CM_MON_BAD, 0},     {"cyclehz 99999999999", CM_MON_BAD, 0},
        {"probetype", CM_MON_OTHER, 0},   {"", CM_MON_OTHER, 0},
    };
    for (const auto& c : cases) {
        const cm_monitor_request_t r = cm_monitor_parse(c.line, std::strlen(c.line));
        EXPECT_EQ(r.kind, c.kind) << c.line;
        if (c.kind == CM_MON_CYCLEHZ) EXPECT_EQ(r.ms, c.ms) << c.line;
    }
    // The length bounds the line even without a terminator.
    const char unterminated[7] = {'m', 'c', 'u', 'a', 'r', 'c', 'h'};
    EXPECT_EQ(cm_monitor_parse(unterminated, sizeof unterminated).kind, CM_MON_MCUARCH);
}

TEST(CortexmMonitorParse, ShortIntervalsGiveNoRate) {
    const cm_monitor_request_t req{CM_MON_CYCLEHZ, 100, nullptr};
    char out[128];
    for (std::int64_t elapsed : {-5, 0, 1, 2}) {
        cm_monitor_answer(req, {true, false, nullptr, 0, 1000, elapsed}, out, sizeof out);
        EXPECT_EQ(std::string(out).rfind("error ", 0), 0u) << elapsed << out;
    }
    // The count difference is taken modulo 2^32.
    cm_monitor_answer(req, {true, false, nullptr, 0xFFFFFF00u, 0x100u, 1002}, out, sizeof out);
    // From 0xFFFFFF00 to 0x100 is 0x200, or 512 cycles, across the wrap. A rate of 512 fits 1000
    // ms, two less than the 1002 given, just as 2 ms above still yields no rate.
    EXPECT_STREQ(out, "hz 512\n");
}

TEST(CortexmMonitor, OnTheM4) {
    CmBench bench(CMREGS_FIXTURE_DIR "../../../simprobe/configs/cm4.json", pellow_test::free_port());
    ASSERT_EQ(bench.error, nullptr) << bench.error;
    ASSERT_TRUE(bench.Load(CMREGS_PROGRAM));
    int handled = 0;
    EXPECT_EQ(Command(bench, "mcuarch", &handled), "Cortex\n");
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(Command(bench, "cyclehz 100"), "error Can't time target while it is halted\n");
    EXPECT_EQ(Command(bench, "probetype", &handled), "Hollin\n");
    EXPECT_EQ(handled, 1);

    ASSERT_TRUE(bench.RunFrom("counter_loop"));
    const std::string hz = Command(bench, "cyclehz 100");
    unsigned long rate = 0;
    ASSERT_EQ(std::sscanf(hz.c_str(), "hz %lu\n", &rate), 1) << hz;
    EXPECT_GT(rate, 0u) << hz;
    // Checked apart from sscanf, whose trailing newline in the format also matches no whitespace
    // at all.
    EXPECT_EQ(hz.back(), '\n');
    for (const char* line : {"cyclehz 0", "cyclehz 100x"})
        EXPECT_EQ(Command(bench, line).rfind("error ", 0), 0u) << line;
    // A signal (the server's SIGTERM or SIGINT, which do not restart calls) ends a long
    // measurement early with the rate over the time that passed.
    struct sigaction quiet {}, old {};
    // The default action of SIGUSR1 would end the process. sa_flags stays 0, so SA_RESTART is not
    // set and an interrupted wait can return early.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    // The signal must hit the measuring thread; one sent to the whole process could be delivered
    // to poke instead.
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pthread_kill(self, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string cut = Command(bench, "cyclehz 30000");
    const auto took = std::chrono::steady_clock::now() - start;
    // Joining before the old action is restored keeps a late signal from meeting the default
    // action.
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(took, std::chrono::seconds(20)) << cut;
    EXPECT_EQ(std::sscanf(cut.c_str(), "hz %lu\n", &rate), 1) << cut;
    ASSERT_TRUE(bench.Halt());
}

TEST(CortexmMonitor, OnTheM0Plus) {
    CmBench bench(CMREGS_FIXTURE_DIR "cm0plus.json", pellow_test::free_port());
    ASSERT_EQ(bench.error, nullptr) << bench.error;
    // ARMv6-M has no DWT_CYCCNT to measure with.
    EXPECT_EQ(Command(bench, "cyclehz"), "not implemented\n");
    EXPECT_EQ(Command(bench, "mcuarch"), "Cortex\n");
    EXPECT_EQ(bench.regs->FormatXml(1), CM_FORMAT_CONTROL_SHORT);
    EXPECT_EQ(bench.regs->FormatXml(2), nullptr);
}

}  // namespace

// Break- and watchpoints on the simulated Cortex-M4: BKPT breaks in RAM and the step off
// them, FPB comparators (sharing on revision 1, the range limit), DWT watches, masks (GDB's
// 8-byte watch among them) and the cycle-count watch, and breaks that must survive a
// system reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "cortexm_run/bench_main.h"
#include "gdb_remote/gdb_sp_rem.h"

namespace {

using namespace cmrun;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BenchEnvironment);

constexpr std::uint32_t FP_COMP0 = 0xE0002008, DWT_COMP0 = 0xE0001020, DWT_MASK0 = 0xE0001024, DWT_FUNCTION0 = 0xE0001028;
constexpr std::uint32_t kUnusedWord = 0x20000800;

// Another client of the bench's probe server: one wire request of seven words (op, probe,
// core, three arguments, length) and the status byte of its reply; 255 when the exchange
// failed.
struct WireClient {
    int fd = -1;
    explicit WireClient(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{30, 0};  // a loaded machine answers slowly, but answers
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~WireClient() {
        if (fd >= 0) close(fd);
    }
    int Call(std::uint32_t op, std::uint32_t probe, std::uint32_t core, std::uint32_t arg = 0, std::uint32_t arg2 = 0) {
        const std::uint32_t request[7] = {op, probe, core, arg, arg2, 0, 28};  // little-endian host
        if (fd < 0 || send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
            return 255;
        std::uint32_t reply[7] = {};
        std::size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = recv(fd, reinterpret_cast<char*>(reply) + got, sizeof reply - got, 0);
            if (n <= 0) return 255;
            got += static_cast<std::size_t>(n);
        }
        for (std::uint32_t left = reply[6] > 28 ? reply[6] - 28 : 0; left > 0;) {
            char sink[256];
            const ssize_t n = recv(fd, sink, left < sizeof sink ? left : sizeof sink, 0);
            if (n <= 0) return 255;
            left -= static_cast<std::uint32_t>(n);
        }
        return static_cast<int>(reply[0] & 0xFF);
    }
};

// What GDB would print for one "monitor" line: the hex text decoded, "OK" as it stands.
std::string monitor(Chip_supp& chip, const std::string& line) {
    Gdb_sp_rem gdb;
    gdb.SetProcessor(&chip);
    std::vector<char> out(Gdb_sp_rem::REPLY_SIZE, 0);
    const char* error = nullptr;
    std::size_t length = 0;
    if (!gdb.CallHandler(&Gdb_sp_rem::CmdMonitor, 'C', 0, 0, static_cast<std::uint32_t>(line.size()),
                         reinterpret_cast<const std::uint8_t*>(line.data()), out.data(), out.size(), &error, &length))
        return std::string("failed: ") + (error != nullptr ? error : "");
    const std::string reply(out.data(), length);
    if (reply == "OK" || reply.size() % 2 != 0) return reply;
    std::string text;
    for (std::size_t i = 0; i < reply.size(); i += 2)
        text += static_cast<char>(std::strtoul(reply.substr(i, 2).c_str(), nullptr, 16));
    return text;
}

// Runs the counting loop once so the RAM function is in place, then stops.
void prepare_ram_function(Bench& b) {
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    ASSERT_EQ(b.chip->PrcStartExecution(false, false, kCurrentPc, false), nullptr);
    ASSERT_EQ(b.chip->PrcHalt(nullptr, nullptr, false), nullptr);
    ASSERT_EQ(b.chip->MemWriteWord(kMode, RAM_CALL), nullptr);
}

TEST(BreakWatch, SoftwareBreakInRamAndStepOff) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    prepare_ram_function(b);
    const std::uint32_t original = b.Word(kRamFunc) & 0xFFFF;
    ASSERT_NE(original, 0xBE00u);

    int id = 0, again = 0;
    ASSERT_EQ(chip.PrcBWSetBreak(kRamFunc, &id, 2, true, ""), nullptr);
    ASSERT_EQ(chip.PrcBWSetBreak(kRamFunc, &again, 2, true, ""), nullptr);
    EXPECT_EQ(again, id);
    EXPECT_EQ(chip.bw_table[id - 1].kind, BW_SOFT_BREAK);
    EXPECT_EQ(b.Word(kRamFunc) & 0xFFFF, original);  // halted: the BKPT is not in memory

    EXPECT_EQ(b.RunToStop(), "Breakpoint #" + std::to_string(id));
    EXPECT_EQ(b.Pc(), kRamFunc);
    EXPECT_EQ(b.Word(kRamFunc) & 0xFFFF, original);  // lifted again at the stop

    // A step from the break goes over the original instruction and leaves the break set.
    ASSERT_EQ(chip.PrcStartExecution(true, true, kCurrentPc, false), nullptr);
    EXPECT_EQ(b.Pc(), kRamFunc + 2);
    EXPECT_EQ(chip.bw_table[id - 1].address, kRamFunc);
    EXPECT_EQ(b.Word(kRamFunc) & 0xFFFF, original);
    EXPECT_EQ(b.Analyse(), "Step");

    // Running on meets the re-inserted BKPT on the next pass.
    EXPECT_EQ(b.RunToStop(), "Breakpoint #" + std::to_string(id));
    EXPECT_EQ(b.Pc(), kRamFunc);
    EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
    EXPECT_EQ(chip.PrcBWClearId(id), Processor_breakpoints::ERR_NO_MATCH);
    EXPECT_EQ(chip.soft_break_count, 0);
}

TEST(BreakWatch, FlashRegionTakesComparator) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    mem_region_t flash{};
    flash.kind = 2;
    flash.size = kFlashSize;
    mem_region_t* head = &flash;
    mem_region_t* const* saved = chip.region_list;
    chip.region_list = &head;
    int id = 0;
    errmsg_t e = chip.PrcBWSetBreak(kFnB, &id, 2, true, "");
    chip.region_list = saved;
    ASSERT_EQ(e, nullptr);
    const bw_entry_t& entry = chip.bw_table[id - 1];
    EXPECT_EQ(entry.kind, BW_HARD_BREAK);
    EXPECT_EQ(b.Word(FP_COMP0 + 4 * (entry.resource_id - 1)) & 0x1FFFFFFD, kFnB | 1);
    EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
}

TEST(BreakWatch, Revision1ComparatorSharing) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    int low = 0, high = 0;
    ASSERT_EQ(chip.PrcBWSetBreak(0x100, &low, 2, false, ""), nullptr);
    ASSERT_EQ(chip.PrcBWSetBreak(0x102, &high, 2, false, ""), nullptr);
    ASSERT_EQ(chip.hw_break_mask, 0x1FFFFFFCu);
    const int comparator = chip.bw_table[low - 1].resource_id;
    EXPECT_EQ(chip.bw_table[high - 1].resource_id, comparator);
    const std::uint32_t reg = FP_COMP0 + 4 * (comparator - 1);
    EXPECT_EQ(b.Word(reg), 0xC0000101u);

    ASSERT_EQ(chip.PrcBWClearId(low), nullptr);
    EXPECT_EQ(b.Word(reg), 0x80000101u);  // still enabled for 0x102
    EXPECT_NE(chip.fpb_used & (1u << (comparator - 1)), 0u);

    int id = 0;
    EXPECT_EQ(chip.PrcBWSetBreak(0x20000000, &id, 2, false, ""), Processor_breakpoints::ERR_HW_BREAK_RANGE);
    ASSERT_EQ(chip.PrcBWClearId(high), nullptr);
    EXPECT_EQ(b.Word(reg), 0u);
    EXPECT_EQ(chip.fpb_used, 0u);
}

TEST(BreakWatch, WriteWatchOnCounter) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    int id = 0;
    ASSERT_EQ(chip.PrcBWSetWatch(kCounter, &id, 0, BW_WATCH_WRITE, ""), nullptr);
    char expected[96];
    std::snprintf(expected, sizeof expected, "Watchpoint #%d - write watchpoint at 0x%X", id, kCounter);
    EXPECT_EQ(b.RunToStop(), expected);
    EXPECT_EQ(chip.stop_kind, 3);
    EXPECT_EQ(chip.last_break_id, id);
    EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
}

// GDB's write watch over 8 bytes (Z2 with length 8) on the fixture's mode and counter
// words: the comparator watches both (DWT_MASK 3), so the program's store to the second
// word, the counter, stops the core.
TEST(BreakWatch, EightByteWatchStopsOnItsSecondWord) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    Gdb_sp_rem gdb;
    gdb.SetProcessor(&chip);
    char out[64] = "";
    const char* error = nullptr;
    ASSERT_TRUE(gdb.CallHandler(&Gdb_sp_rem::CmdBreakWatch, 'Z', static_cast<std::int32_t>(kMode), 8, 2, nullptr, out,
                                sizeof out, &error))
        << (error != nullptr ? error : "");
    int id = 0;
    for (int i = 0; i < Processor_breakpoints::BW_ENTRIES && id == 0; ++i)
        if (chip.bw_table[i].kind == BW_WATCH_WRITE) id = i + 1;
    ASSERT_NE(id, 0);
    const int n = chip.bw_table[id - 1].resource_id - 1;
    EXPECT_EQ(b.Word(DWT_COMP0 + 16 * n), kMode);
    EXPECT_EQ(b.Word(DWT_MASK0 + 16 * n), 3u);
    const std::string stop = b.RunToStop();
    EXPECT_EQ(stop.rfind("Watchpoint #" + std::to_string(id) + " - write watchpoint", 0), 0u) << stop;
    EXPECT_EQ(chip.stop_kind, 3);
    EXPECT_TRUE(gdb.CallHandler(&Gdb_sp_rem::CmdBreakWatch, 'z', static_cast<std::int32_t>(kMode), 8, 2, nullptr, out,
                                sizeof out, &error));
    EXPECT_EQ(chip.PrcHalt(nullptr, nullptr, false), nullptr);  // a core the watch did not stop
}

TEST(BreakWatch, WatchMasks) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    struct Case {
        std::uint32_t mask;
        errmsg_t error;
        std::uint32_t mask_value;
    };
    const Case cases[] = {
        {6, Processor_breakpoints::ERR_WATCH_MASK, 0},
        {0x3F, nullptr, 6},
        {0, nullptr, 0},
        {0xFFFFFFFFu, nullptr, 0},
        {1, nullptr, 1},
    };
    for (const Case& c : cases) {
        int id = 0;
        EXPECT_EQ(chip.PrcBWSetWatch(kUnusedWord, &id, c.mask, BW_WATCH_READ, ""), c.error) << c.mask;
        if (c.error != nullptr) continue;
        const int n = chip.bw_table[id - 1].resource_id - 1;
        EXPECT_EQ(b.Word(DWT_MASK0 + 16 * n), c.mask_value) << c.mask;
        EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * n) & 0xF, 5u);
        EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
    }
    int id = 0;
    EXPECT_EQ(chip.PrcBWSetWatch(kUnusedWord, &id, 0, 2, ""), Processor_breakpoints::ERR_BW_ARGUMENT);
}

// A watch range is one comparator's: on Armv7-M a mask the comparator keeps (the core
// decides how wide: 0x1F written to a free DWT_MASK reads back as the widest), on
// Armv8-M 1, 2 or 4 bytes through DATAVSIZE. A wider range fails and leaves the
// comparator free and disarmed, and given back to the probe for every client.
TEST(BreakWatch, WatchRangeFitsOneComparator) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    WireClient other(b.config.pellow_port);
    const auto probe = static_cast<std::uint32_t>(b.emu->probe_index);
    const auto core = static_cast<std::uint32_t>(b.emu->core_index);
    const bool v8m = chip.cpuid == 0xD20 || chip.cpuid == 0xD21;
    std::uint32_t widest = 2;
    if (!v8m) {
        ASSERT_EQ(chip.MemWriteWord(DWT_MASK0 + 48, 0x1F), nullptr);
        widest = b.Word(DWT_MASK0 + 48);
        ASSERT_EQ(chip.MemWriteWord(DWT_MASK0 + 48, 0), nullptr);
    }
    for (std::uint32_t k : {2u, widest}) {
        int id = 0;
        ASSERT_EQ(chip.PrcBWSetWatch(0, &id, (1u << k) - 1, BW_WATCH_WRITE, ""), nullptr) << k;
        const int n = chip.bw_table[id - 1].resource_id - 1;
        if (v8m)
            EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * n) & 0xC3F, (k << 10) | 0x15) << k;
        else
            EXPECT_EQ(b.Word(DWT_MASK0 + 16 * n), k);
        EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
    }
    if (widest < 31) {
        int id = 0;
        EXPECT_EQ(chip.PrcBWSetWatch(0, &id, (2u << widest) - 1, BW_WATCH_WRITE, ""),
                  Processor_breakpoints::ERR_WATCH_RANGE);
        EXPECT_EQ(chip.dwt_used, 0u);
        for (int n = 0; n < 4; ++n) EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * n) & 0xF, 0u) << n;
        for (std::uint32_t n = 0; n < chip.mWatchNumComp; ++n) {
            EXPECT_EQ(other.Call(28, probe, core, n), 0) << "comparator " << n << " is still held after the failed set";
            other.Call(29, probe, core, n);
        }
    }
}

// A comparator another client of the probe server reserved (op 28) and armed stays its own:
// a connect of this session leaves its function and the DWT_CTRL bits that client set,
// this session's watches go elsewhere, the cycle-count watch (which needs comparator 0) is
// refused and its clear takes nothing, and the re-arm of the watches does not give the
// comparator back. Once the client gives comparator 0 back, the cycle-count watch takes
// it from the probe and its clear returns it.
TEST(BreakWatch, AnotherClientsComparatorSurvivesConnectAndRearm) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    constexpr std::uint32_t DWT_CTRL = 0xE0001000, PCSAMPLENA = 1u << 12, kTheirs = 0x200000A0;
    constexpr int kTaken = 0xC0;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    WireClient other(b.config.pellow_port);
    const auto probe = static_cast<std::uint32_t>(b.emu->probe_index);
    const auto core = static_cast<std::uint32_t>(b.emu->core_index);
    // The other client holds a (shared) connection of the core, as a client that arms a
    // comparator does: the session's reconnect does not close the probe under it.
    ASSERT_EQ(other.Call(26, probe, core, 5, 0x8000), 0) << "the other client connects the core";
    ASSERT_EQ(other.Call(28, probe, core, 0), 0) << "the other client reserves comparator 0";
    const std::uint32_t ctrl = b.Word(DWT_CTRL);
    ASSERT_EQ(chip.MemWriteWord(DWT_COMP0, kTheirs), nullptr);
    ASSERT_EQ(chip.MemWriteWord(DWT_FUNCTION0, 6), nullptr);
    ASSERT_EQ(chip.MemWriteWord(DWT_CTRL, ctrl | PCSAMPLENA), nullptr);
    ASSERT_EQ(chip.MemFlush(nullptr), nullptr);

    std::uint8_t halted = 0, reset_seen = 0;
    ASSERT_EQ(chip.PrcConnect(false, true, &halted, &reset_seen, -1), nullptr);
    EXPECT_EQ(b.Word(DWT_COMP0), kTheirs);
    EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xF, 6u);
    EXPECT_EQ(b.Word(DWT_CTRL) & (PCSAMPLENA | 1u), PCSAMPLENA | 1u);
    int data = 0, again = 0;
    ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord, &data, 0, BW_WATCH_WRITE, ""), nullptr);
    EXPECT_GT(chip.bw_table[data - 1].resource_id, 1);
    EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xF, 6u);

    EXPECT_EQ(monitor(chip, "counter watch=0x100000"),
              "Error: Unable to set cycle counter watchpoint: Ep(28). Counter watchpoint needs a resource locked "
              "by user/app.\n");
    monitor(chip, "counter clear");
    EXPECT_EQ(b.Word(DWT_COMP0), kTheirs) << "the cycle-count watch wrote the other client's comparator";
    EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xFF, 6u);

    // A DWT that lost its setting: the next set re-arms the held watch.
    ASSERT_EQ(chip.MemWriteWord(DWT_CTRL, b.Word(DWT_CTRL) & ~1u), nullptr);
    ASSERT_EQ(chip.MemFlush(nullptr), nullptr);
    ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord + 4, &again, 0, BW_WATCH_WRITE, ""), nullptr);
    EXPECT_EQ(b.Word(DWT_CTRL) & (PCSAMPLENA | 1u), PCSAMPLENA | 1u);
    EXPECT_EQ(b.Word(DWT_COMP0), kTheirs);
    EXPECT_EQ(other.Call(28, probe, core, 0), kTaken) << "comparator 0 was given back for the other client";

    EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
    EXPECT_EQ(other.Call(28, probe, core, 0), kTaken);
    EXPECT_EQ(other.Call(29, probe, core, 0), 0);

    const std::string set = monitor(chip, "counter watch=0x100000");
    EXPECT_EQ(set.rfind("Set cycle counter watchpoint for ", 0), 0u) << set;
    EXPECT_EQ(other.Call(28, probe, core, 0), kTaken) << "the cycle-count watch took comparator 0 without asking";
    EXPECT_EQ(monitor(chip, "counter clear"), "OK");
    EXPECT_EQ(other.Call(28, probe, core, 0), 0) << "the cleared cycle-count watch kept comparator 0";
    other.Call(29, probe, core, 0);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(other.Call(28, probe, core, static_cast<std::uint32_t>(n)), 0) << n;
    for (int n = 0; n < 4; ++n) other.Call(29, probe, core, static_cast<std::uint32_t>(n));
    EXPECT_EQ(other.Call(27, probe, core), 0);
    chip.MemWriteWord(DWT_COMP0, 0);
    chip.MemWriteWord(DWT_FUNCTION0, 0);
    chip.MemWriteWord(DWT_CTRL, b.Word(DWT_CTRL) & ~PCSAMPLENA);
    chip.MemFlush(nullptr);
}

// The chip's server connection is dropped (as GDB's detach does) while it holds a watch on
// comparator 0: the server disarms and releases it, and another client reserves and arms
// it. The chip's next connect (a new GDB session in the same process) must take nothing
// from the old connection for its own: the other client's comparator keeps its function
// and its reservation, and the held watch moves to a comparator the probe grants anew.
TEST(BreakWatch, DroppedConnectionKeepsNoGrantsIntoTheNextConnect) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    constexpr std::uint32_t kTheirs = 0x200000A0;
    constexpr int kTaken = 0xC0;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    const auto probe = static_cast<std::uint32_t>(b.emu->probe_index);
    const auto core = static_cast<std::uint32_t>(b.emu->core_index);
    WireClient other(b.config.pellow_port), third(b.config.pellow_port);
    // The other client's connection keeps the probe open while the chip has none.
    ASSERT_EQ(other.Call(26, probe, core, 5, 0x8000), 0) << "the other client connects the core";
    int watch = 0;
    ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord, &watch, 0, BW_WATCH_WRITE, ""), nullptr);
    ASSERT_EQ(chip.bw_table[watch - 1].resource_id, 1);
    ASSERT_EQ(other.Call(28, probe, core, 0), kTaken) << "the chip's watch holds comparator 0";

    ASSERT_EQ(b.emu->EmuDisconnect(), nullptr);
    const auto tidy = [&] {
        other.Call(20, probe, core, DWT_FUNCTION0, 0);
        other.Call(20, probe, core, DWT_COMP0, 0);
        other.Call(29, probe, core, 0);
        other.Call(27, probe, core);
    };
    if (other.Call(28, probe, core, 0) != 0) {
        tidy();
        FAIL() << "the server kept the dropped connection's comparator 0";
    }
    EXPECT_EQ(other.Call(20, probe, core, DWT_COMP0, kTheirs), 0);
    EXPECT_EQ(other.Call(20, probe, core, DWT_FUNCTION0, 6), 0);

    std::uint8_t halted = 0, reset_seen = 0;
    testing::internal::CaptureStderr();
    const errmsg_t connected = chip.PrcConnect(false, true, &halted, &reset_seen, -1);
    const std::string log = testing::internal::GetCapturedStderr();
    if (connected != nullptr) {
        tidy();
        FAIL() << "the chip connects again: " << connected << "\n" << log;
    }
    EXPECT_EQ(b.Word(DWT_COMP0), kTheirs) << "the other client's comparator was written";
    EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xF, 6u) << "the other client's watch was disarmed";
    const int n = chip.bw_table[watch - 1].resource_id;
    EXPECT_GT(n, 1) << "the held watch went back onto the other client's comparator";
    if (n >= 1) {
        EXPECT_EQ(b.Word(DWT_COMP0 + 16 * static_cast<std::uint32_t>(n - 1)), kUnusedWord);
        EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * static_cast<std::uint32_t>(n - 1)) & 0xF, 6u);
    }
    // Clearing the chip's watch gives back only what the probe granted this connection.
    EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
    const int reserved = third.Call(28, probe, core, 0);
    EXPECT_EQ(reserved, kTaken) << "the other client's reservation of comparator 0 was lost";
    if (reserved == 0) third.Call(29, probe, core, 0);
    EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xF, 6u);
    tidy();
}

// The cycle-count watch takes comparator 0 from a data watch of this session, which moves to
// a free comparator: beside one data watch, and beside data watches on every comparator but
// the last (which the moved one then takes). A second cycle watch has nowhere to go, and
// once everything is cleared the probe grants every comparator to another client again.
TEST(BreakWatch, CycleWatchMovesDataWatchOffComparatorZero) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    const int count = static_cast<int>(chip.mWatchNumComp);
    ASSERT_GE(count, 2);
    WireClient other(b.config.pellow_port);
    const auto probe = static_cast<std::uint32_t>(b.emu->probe_index);
    const auto core = static_cast<std::uint32_t>(b.emu->core_index);
    for (const int watches : {1, count - 1}) {
        SCOPED_TRACE(std::to_string(watches) + " data watch(es) of " + std::to_string(count) + " comparators");
        std::vector<int> data(static_cast<std::size_t>(watches));
        for (int i = 0; i < watches; ++i) {
            ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord + 4 * i, &data[i], 0, BW_WATCH_WRITE, ""), nullptr) << i;
            ASSERT_EQ(chip.bw_table[data[i] - 1].resource_id, i + 1) << i;
        }
        int cycles = 0, second = 0;
        const errmsg_t set = chip.PrcBWSetWatch(100000, &cycles, 0, BW_WATCH_CYCLES, "");
        ASSERT_EQ(set, nullptr) << "the cycle-count watch beside " << watches << " data watch(es): " << set;
        EXPECT_EQ(chip.bw_table[cycles - 1].resource_id, 1);
        const int moved = chip.bw_table[data[0] - 1].resource_id;
        EXPECT_EQ(moved, watches + 1) << "the data watch moved off comparator 0 to the first free one";
        EXPECT_EQ(b.Word(DWT_FUNCTION0) & 0xFF, 0x87u);
        if (moved >= 1) EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * (moved - 1)) & 0xF, 6u);
        EXPECT_EQ(chip.PrcBWSetWatch(200000, &second, 0, BW_WATCH_CYCLES, ""),
                  Processor_breakpoints::ERR_NO_WATCH_RESOURCE);
        EXPECT_EQ(chip.PrcBWClearId(cycles), nullptr);
        for (const int id : data) EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
        EXPECT_EQ(chip.dwt_used, 0u);
        for (int n = 0; n < count; ++n) {
            EXPECT_EQ(other.Call(28, probe, core, static_cast<std::uint32_t>(n)), 0)
                << "comparator " << n << " is still held after every watch was cleared";
            other.Call(29, probe, core, static_cast<std::uint32_t>(n));
        }
    }
}

// The cycle-count watch stops the running core when the counter reaches its value; the
// stop names the comparator the way its function code reads back.
TEST(BreakWatch, CycleWatchStopsTheCore) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(COUNT), nullptr);
    constexpr std::uint32_t DWT_CYCCNT = 0xE0001004;
    int id = 0;
    ASSERT_EQ(chip.PrcBWSetWatch(b.Word(DWT_CYCCNT) + 5000, &id, 0, BW_WATCH_CYCLES, ""), nullptr);
    const std::uint32_t target = b.Word(DWT_COMP0);
    const std::string stop = b.RunToStop();
    EXPECT_EQ(stop.rfind("Watchpoint #" + std::to_string(id) + " - ", 0), 0u) << stop;
    EXPECT_EQ(chip.last_break_id, id);
    const std::uint32_t now = b.Word(DWT_CYCCNT);
    EXPECT_GE(now - target, 0u);
    EXPECT_LT(now - target, 4u) << "stopped at cycle " << now << ", watch at " << target;
    EXPECT_EQ(chip.PrcBWClearId(id), nullptr);
}

// Hardware breaks A and B, a system reset (which clears the DWT, and the FPB unless the
// board keeps it), then a new watch and a new hardware break C: every break still stops
// the core where it stands.
TEST(ResetKeepsBreaks, HardwareBreaksSurviveResetAndNewUnits) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    ASSERT_EQ(b.ResetTo(FLASH_CALLS), nullptr);
    int a = 0, bb = 0, c = 0, watch = 0;
    ASSERT_EQ(chip.PrcBWSetBreak(kFnA, &a, 2, false, "A"), nullptr);
    ASSERT_EQ(chip.PrcBWSetBreak(kFnB, &bb, 2, false, "B"), nullptr);
    ASSERT_EQ(b.ResetTo(FLASH_CALLS), nullptr);
    // Armed again by the reset itself, before a new break could set the FPB up: checked on
    // the registers, so that a disarmed unit fails here rather than letting the core run on.
    EXPECT_EQ(b.Word(0xE0002000) & 1, 1u) << "FP_CTRL.ENABLE after the reset";
    for (int id : {a, bb}) {
        const int comparator = chip.bw_table[id - 1].resource_id;
        ASSERT_GE(comparator, 1) << id;
        EXPECT_EQ(b.Word(FP_COMP0 + 4 * (comparator - 1)) & 1, 1u) << "comparator of break " << id;
    }
    if (HasFailure()) {
        chip.PrcBWClearId(0);
        return;
    }
    ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord, &watch, 0, BW_WATCH_WRITE, ""), nullptr);
    ASSERT_EQ(chip.PrcBWSetBreak(kFnC, &c, 2, false, "C"), nullptr);

    const int ids[] = {a, bb, c};
    int comparators = 0;
    for (int id : ids) {
        const int comparator = chip.bw_table[id - 1].resource_id;
        ASSERT_GE(comparator, 1) << id;
        comparators |= 1 << (comparator - 1);
    }
    EXPECT_EQ(__builtin_popcount(comparators), 3);

    const std::uint32_t stops[] = {kFnA, kFnB, kFnC, kFnA};
    const char* const labels[] = {"A", "B", "C", "A"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.RunToStop(), "Breakpoint #" + std::to_string(ids[i % 3]) + " - " + labels[i]) << i;
        EXPECT_EQ(b.Pc(), stops[i]) << i;
    }
    EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
    EXPECT_EQ(chip.fpb_used, 0u);
}

// A held watch whose DWT lost its setting (the program stopped the cycle counter, or a
// system reset) is armed again on the next watch set, and its old comparator goes back:
// once everything is cleared no comparator still watches, and all four take a watch.
TEST(ResetKeepsBreaks, WatchesSetAgainAfterTheDwtLostThemKeepNoStaleComparator) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    constexpr std::uint32_t DWT_CTRL = 0xE0001000;
    ASSERT_EQ(chip.mWatchNumComp, 4u);
    for (const bool by_reset : {false, true}) {
        SCOPED_TRACE(by_reset ? "system reset" : "program clears DWT_CTRL");
        ASSERT_EQ(b.ResetTo(COUNT), nullptr);
        int held = 0, other = 0;
        ASSERT_EQ(chip.PrcBWSetWatch(kCounter, &held, 0, BW_WATCH_WRITE, ""), nullptr);
        if (by_reset) {
            ASSERT_EQ(b.ResetTo(COUNT), nullptr);
        } else {
            ASSERT_EQ(chip.MemWriteWord(DWT_CTRL, 0), nullptr);
            ASSERT_EQ(chip.MemFlush(nullptr), nullptr);
        }
        ASSERT_EQ(chip.PrcBWSetWatch(kUnusedWord, &other, 0, BW_WATCH_WRITE, ""), nullptr);
        char expected[96];
        std::snprintf(expected, sizeof expected, "Watchpoint #%d - write watchpoint at 0x%X", held, kCounter);
        EXPECT_EQ(b.RunToStop(), expected);
        EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
        for (int n = 0; n < 4; ++n) EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * n) & 0xF, 0u) << "comparator " << n;
        int ids[4] = {};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(chip.PrcBWSetWatch(kUnusedWord + 4 * i, &ids[i], 0, BW_WATCH_WRITE, ""), nullptr) << i;
        EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
        EXPECT_EQ(chip.dwt_used, 0u);
    }
}

// A connect of the core (a reconnect, as "monitor reset" does) turns the FPB off and clears
// the DWT functions: the held hardware break and watch are armed again and stop the core.
TEST(ResetKeepsBreaks, ReconnectArmsHeldBreaksAndWatches) {
    CMRUN_REQUIRE_BENCH();
    Bench& b = bench();
    Chip_supp& chip = *b.chip;
    constexpr std::uint32_t FP_CTRL = 0xE0002000, kWordB = 0x20000014;
    ASSERT_EQ(b.ResetTo(FLASH_CALLS), nullptr);
    int brk = 0, watch = 0;
    ASSERT_EQ(chip.PrcBWSetBreak(kFnA, &brk, 2, false, "A"), nullptr);
    ASSERT_EQ(chip.PrcBWSetWatch(kWordB, &watch, 0, BW_WATCH_WRITE, ""), nullptr);
    std::uint8_t halted = 0, reset_seen = 0;
    const errmsg_t e = chip.PrcConnect(false, true, &halted, &reset_seen, -1);
    ASSERT_EQ(e, nullptr);
    // The connect may have reset the core (and its RAM): start the program afresh.
    ASSERT_EQ(chip.PrcHalt(nullptr, nullptr, false), nullptr);
    std::uint32_t sp = b.Word(0), pc = b.Word(4) & ~1u;
    ASSERT_EQ(chip.PrcRegWrite(0, 13, 13, &sp, true, nullptr), nullptr);
    ASSERT_EQ(chip.PrcRegWrite(0, 15, 15, &pc, true, nullptr), nullptr);
    ASSERT_EQ(chip.MemWriteWord(kMode, FLASH_CALLS), nullptr);
    ASSERT_EQ(chip.MemFlush(nullptr), nullptr);
    // Armed: checked on the registers first, so that a disarmed unit fails here rather than
    // letting the core run on.
    EXPECT_EQ(b.Word(FP_CTRL) & 1, 1u);
    const int comparator = chip.bw_table[brk - 1].resource_id;
    ASSERT_GE(comparator, 1);
    EXPECT_EQ(b.Word(FP_COMP0 + 4 * (comparator - 1)) & 1, 1u);
    const int dwt = chip.bw_table[watch - 1].resource_id;
    ASSERT_GE(dwt, 1);
    EXPECT_EQ(b.Word(DWT_COMP0 + 16 * (dwt - 1)), kWordB);
    EXPECT_EQ(b.Word(DWT_FUNCTION0 + 16 * (dwt - 1)) & 0xF, 6u);
    if (HasFailure()) {
        chip.PrcBWClearId(0);
        return;
    }

    EXPECT_EQ(b.RunToStop(), "Breakpoint #" + std::to_string(brk) + " - A");
    EXPECT_EQ(b.Pc(), kFnA);
    char expected[96];
    std::snprintf(expected, sizeof expected, "Watchpoint #%d - write watchpoint at 0x%X", watch, kWordB);
    EXPECT_EQ(b.RunToStop(), expected);
    EXPECT_EQ(chip.PrcBWClearId(0), nullptr);
    EXPECT_EQ(chip.fpb_used, 0u);
    EXPECT_EQ(chip.dwt_used, 0u);
}

}  // namespace

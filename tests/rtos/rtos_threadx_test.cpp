// ThreadX awareness over the fixture's bytes in a modelled core's memory: the created
// list, names and states, the saved contexts of suspended threads, the identifier check
// of each stop, the restart marker, and a ring that never closes.
#include "rtos/rtos_env.h"

using namespace rtos_env;

namespace {

// GDB's p and P packets carry a register's bytes in target memory order, lowest byte first: 0x4004
// becomes "04400000". The buffer holds eight digits and the terminator.
std::string LeHex(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

// Dialogue runs in the constructor, so the RTOS is already recognised when a test body pokes
// memory. A test that wants the start-up checks run again has to clear rtos_ready itself.
struct TxScene : Scene {
    explicit TxScene(const std::string& fixture = "threadx") : Scene(fixture) {
        Dialogue();
        EXPECT_EQ(gdb.rtos_kind, RTOS_THREADX);
    }
    // A thread's id is the address of its control block, in upper-case hex without leading zeros,
    // as the thread list replies print it.
    std::string Id(const char* block) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", Sym(block));
        return b;
    }
    std::string Info(const char* block) { return Unhex(Ask("qThreadExtraInfo," + Id(block))); }
    // p reads from the thread that Hg selected, and that selection stays after the call. The
    // register number goes out in hex, so 13 is sent as "pd".
    std::string Reg(const char* block, int reg) {
        EXPECT_EQ(Ask("Hg" + Id(block)), "OK");
        char p[16];
        std::snprintf(p, sizeof p, "p%x", reg);
        return Ask(p);
    }
};

TEST(RtosThreadX, ThreadsNamesAndStates) {
    Fresh([&] {
        TxScene s;
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m" + s.Id("main_thread") + "," + s.Id("sleeper_thread") + "," +
                                             s.Id("queue_thread") + "," + s.Id("odd_thread"));
        EXPECT_EQ(s.Ask("qC"), "QC" + s.Id("main_thread") + "OK");
        EXPECT_EQ(s.Info("main_thread"), "\"main_thread\" : STOPPED");
        EXPECT_EQ(s.Info("sleeper_thread"), "\"sleeper\" : TX_SLEEP");
        EXPECT_EQ(s.Info("queue_thread"), "\"queue_wait\" : TX_QUEUE_SUSP");
        EXPECT_EQ(s.Info("odd_thread"), "\"odd_state\" : UNKNOWN");
        EXPECT_EQ(s.gdb.rtos_threadx->GetThreadCount(), 4u);
        // The current thread's state follows the core: with both halted flags cleared, the same
        // control block reads RUNNING instead of STOPPED.
        s.core->halted = false;
        s.chip.halted = false;
        EXPECT_EQ(s.Info("main_thread"), "\"main_thread\" : RUNNING");
    });
}

TEST(RtosThreadX, KernelNotStartedAndNoCurrentThread) {
    Fresh([&] {
        Fresh([&] {
            TxScene s;
            s.Poke(s.Sym("_tx_thread_system_state"), 0xF0F0F0F0);
            // Dialogue has already seen a started kernel, so the flag is cleared along with the
            // poke. The list then shrinks to the single thread 1, and the stop reply is a plain
            // S05 that names no thread.
            s.gdb.rtos_ready = 0;
            EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK");
            EXPECT_EQ(s.Ask("?"), "S05");
        });
        Fresh([&] {
            TxScene s;
            // With a null current pointer, qC still answers main_thread, the first entry of the
            // list, and its state stays STOPPED.
            s.Poke(s.Sym("_tx_thread_current_ptr"), 0);
            EXPECT_EQ(s.Ask("qC"), "QC" + s.Id("main_thread") + "OK");
            EXPECT_EQ(s.Info("main_thread"), "\"main_thread\" : STOPPED");
        });
    });
}

TEST(RtosThreadX, SavedContexts) {
    Fresh([&] {
        TxScene s;
        // The word at offset 8 of the control block is the saved stack pointer. Register 13 must
        // equal it exactly, with no frame size added.
        const std::uint32_t sp = s.Peek(s.Sym("sleeper_thread") + 8);
        EXPECT_EQ(s.Reg("sleeper_thread", 13), LeHex(sp));
        // Code symbols may carry the Thumb bit, while pc and lr are expected with bit 0 clear,
        // hence the mask here and on the next line.
        EXPECT_EQ(s.Reg("sleeper_thread", 15), LeHex(s.Sym("sleeper_loop") & ~1u));
        EXPECT_EQ(s.Reg("sleeper_thread", 14), LeHex((s.Sym("sleeper_entry") + 4) & ~1u));
        EXPECT_EQ(s.Reg("sleeper_thread", 4), LeHex(0x4004));
        EXPECT_EQ(s.Reg("sleeper_thread", 0), LeHex(0x4000));
        EXPECT_EQ(s.Reg("sleeper_thread", 0x19), LeHex(0x01000000));
        // Registers above xPSR are never in the context: served live.
        EXPECT_EQ(s.Reg("sleeper_thread", 20), s.Reg("main_thread", 20));
        // PSP of a thread-mode context with the process stack.
        std::uint32_t v[1] = {};
        // The comparison above selects two threads in an order C++ leaves open, so the selection
        // is set explicitly before the P packets below, which write to the selected thread.
        s.gdb.selected_thread = s.Sym("sleeper_thread");
        EXPECT_EQ(s.gdb.rtos_threadx->AccessThreadRegs(s.Sym("sleeper_thread"), 0, 18, 18, v), nullptr);
        EXPECT_EQ(v[0], sp);
        EXPECT_EQ(s.gdb.rtos_threadx->AccessThreadRegs(s.Sym("sleeper_thread"), 0, 17, 17, v), RTOS_ERR_NO_CONTEXT);
        // Writes: r0 into word 9, SP as the saved stack pointer itself.
        EXPECT_EQ(s.Ask("P0=" + LeHex(0xABCD0000)), "OK");
        // Word 9 lies 36 bytes above the saved stack pointer.
        EXPECT_EQ(s.Peek(sp + 4 * 9), 0xABCD0000u);
        EXPECT_EQ(s.Ask("Pd=" + LeHex(sp + 16)), "OK");
        // This moves the whole saved context by 16 bytes, so later reads of this thread's
        // registers would no longer find the values checked above.
        EXPECT_EQ(s.Peek(s.Sym("sleeper_thread") + 8), sp + 16);
        // The running thread has no stored context.
        s.gdb.selected_thread = s.Sym("main_thread");
        EXPECT_EQ(s.gdb.rtos_threadx->AccessThreadRegs(s.Sym("main_thread"), 0, 0, 0, v), RTOS_ERR_NO_CONTEXT);
    });
}

TEST(RtosThreadX, IdentifierCheckEachStop) {
    Fresh([&] {
        TxScene s;
        // The identifier is the first word of the control block.
        s.Poke(s.Sym("queue_thread"), 0x12345678);
        testing::internal::CaptureStderr();
        s.Ask("?");
        s.Ask("?");
        const std::string err = testing::internal::GetCapturedStderr();
        char line[128];
        // %8x pads with spaces, not zeros, so the expected line has to be built with the same
        // format to match.
        std::snprintf(line, sizeof line, "Wc: Thread stored at 0x%8x does not have expected ID (0x%8x != 0x%8x)",
                      s.Sym("queue_thread"), 0x12345678u, 0x54485244u);
        ASSERT_NE(err.find(line), std::string::npos) << err;
        // Two stops must give exactly two warnings: a second match is required and a third is
        // ruled out. Capture starts after Dialogue, so its output is not counted.
        const std::size_t second = err.find(line, err.find(line) + 1);
        EXPECT_NE(second, std::string::npos);
        EXPECT_EQ(err.find(line, second + 1), std::string::npos);
        // A wrong identifier leads to a warning, not to removal from the list.
        EXPECT_NE(s.Ask("qfThreadInfo").find(s.Id("queue_thread")), std::string::npos);
    });
}

TEST(RtosThreadX, ResetStateWritesOnlyTheMarker) {
    Fresh([&] {
        TxScene s;
        EXPECT_TRUE(s.gdb.rtos_threadx->IsReady());
        const auto before = s.core->words;
        EXPECT_EQ(s.gdb.RtosResetState(), nullptr);
        const auto changed = s.Changed(before);
        ASSERT_EQ(changed.size(), 1u);
        // The symbol is compared without masking because the marker is a whole aligned word, and
        // the memory map is keyed by word address.
        EXPECT_EQ(changed.begin()->first, s.Sym("_tx_thread_system_state"));
        EXPECT_EQ(changed.begin()->second.second, 0xF0F0F0F0u);
        EXPECT_EQ(s.gdb.rtos_ready, 0);
    });
}

TEST(RtosThreadX, BadTargetData) {
    Fresh([&] {
        Fresh([&] {
            TxScene s("threadx_ring");
            testing::internal::CaptureStderr();
            // Id 4 belongs to no thread, so the search cannot end early on a match and runs into
            // the 1024 limit.
            EXPECT_EQ(s.Ask("T4"), "E22");
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("Wc: ThreadX created list walk stopped after 1024 threads"), std::string::npos) << err;
            EXPECT_LE(s.Ask("qfThreadInfo").size(), RTOS_THREAD_LIST_SIZE);
        });
        Fresh([&] {
            TxScene s("threadx_longname");
            const std::string info = s.Info("main_thread");
            EXPECT_LE(info.size(), 63u);
            EXPECT_EQ(info.substr(0, 4), "\"NNN");
        });
        Fresh([&] {
            TxScene s;
            // Offset 136 holds the link to the next created thread. The walk stops at the
            // misaligned address but keeps the two threads found before it.
            s.Poke(s.Sym("sleeper_thread") + 136, s.Sym("queue_thread") + 2);  // misaligned link
            EXPECT_EQ(s.Ask("qfThreadInfo"), "m" + s.Id("main_thread") + "," + s.Id("sleeper_thread"));
        });
    });
}

}  // namespace

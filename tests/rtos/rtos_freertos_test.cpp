// FreeRTOS awareness over the fixture's bytes in a modelled core's memory: the thread
// packets as GDB sends them, the saved-context layouts by core and kernel version, writes
// into a saved context, the restart marker, and the fixture variants whose lists, counts
// and names a debugger must not believe.
#include "rtos/rtos_env.h"

using namespace rtos_env;

namespace {

// Task numbers of the fixture.
enum : std::uint32_t { MAIN = 1, WORKER = 2, FPU = 3, SLEEPER = 4, LATE = 5, WAITER = 6, WAKEUP = 7 };

std::string Word(std::uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string LeHex(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

struct FreeScene : Scene {
    explicit FreeScene(const std::string& fixture = "freertos", std::uint32_t part = 0) : Scene(fixture) {
        if (part != 0) chip.cpuid = part;
        Dialogue();
        EXPECT_EQ(gdb.rtos_kind, RTOS_FREERTOS);
    }
    std::uint32_t SavedSp(const char* tcb) { return Peek(Sym(tcb)); }
    // The register of a thread as GDB reads it after selecting the thread.
    std::string Reg(std::uint32_t thread, int reg) {
        char h[32];
        std::snprintf(h, sizeof h, "Hg%X", thread);
        EXPECT_EQ(Ask(h), "OK");
        std::snprintf(h, sizeof h, "p%x", reg);
        return Ask(h);
    }
};

TEST(RtosFreeRTOS, ThreadPackets) {
    Fresh([&] {
        FreeScene s;
        // Ready lists highest priority first, then suspended, both delayed lists, the overflow
        // list (the kernel's pointer to the second delayed list) and pending ready.
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1,2,3,6,4,5,5,7");
        EXPECT_EQ(s.Ask("qsThreadInfo"), "lOK");
        EXPECT_EQ(s.Ask("qC"), "QC1OK");
        EXPECT_EQ(s.Ask("?"), "T05thread:1;");
        EXPECT_EQ(s.Ask("T4"), "OK");
        EXPECT_EQ(s.Ask("T63"), "E22");
        EXPECT_EQ(s.Ask("Hc2"), "E22");  // only the current thread may be continued
        EXPECT_EQ(s.Ask("Hc0"), "OK");

        const struct {
            std::uint32_t id;
            const char* text;
        } infos[] = {
            {MAIN, "\"main_task\" : Stopped"}, {WORKER, "\"worker\" : Ready"},     {FPU, "\"fpu_task\" : Ready"},
            {SLEEPER, "\"sleeper\" : Delayed"}, {LATE, "\"late\" : Delayed"},       {WAITER, "\"waiter\" : Suspended"},
            {WAKEUP, "\"wakeup\" : Pending Ready"},
        };
        for (const auto& i : infos) {
            char q[40];
            std::snprintf(q, sizeof q, "qThreadExtraInfo,%X", i.id);
            EXPECT_EQ(Unhex(s.Ask(q)), i.text) << i.id;
        }
        s.core->halted = false;
        s.chip.halted = false;
        EXPECT_EQ(Unhex(s.Ask("qThreadExtraInfo,1")), "\"main_task\" : Running");
        EXPECT_EQ(s.gdb.rtos_freertos->GetThreadCount(), 7u);
    });
}

TEST(RtosFreeRTOS, NotReadyIsOneThread) {
    Fresh([&] {
        FreeScene s;
        s.Poke(s.Sym("xSchedulerRunning"), 0);
        s.gdb.rtos_ready = 0;
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK");
        EXPECT_EQ(s.Ask("qC"), "QC1");
        EXPECT_EQ(s.Ask("?"), "S05");
    });
}

TEST(RtosFreeRTOS, RunningTaskAndMissingSymbol) {
    Fresh([&] {
        FreeScene s;
        IRTOS* r = s.gdb.rtos_freertos;
        std::uint32_t regs[17];
        s.gdb.selected_thread = MAIN;
        EXPECT_EQ(r->AccessThreadRegs(s.Sym("tcb_main"), 0, 0, 16, regs), RTOS_ERR_NO_CONTEXT);
        EXPECT_FALSE(r->IsRegStacked(s.Sym("tcb_main"), 0));
        s.gdb.symbol_lists[0]->entries[FreeRTOS::CURRENT_TCB].address = 0;
        std::uint64_t id = 0;
        EXPECT_EQ(r->GetCurrentThread(nullptr, &id), RTOS_ERR_NO_SYMBOL);
    });
}

// SP of a task that is not running = saved SP + the frame size of its layout.
TEST(RtosFreeRTOS, LayoutByCoreAndKernel) {
    Fresh([&] {
        const struct {
            const char* fixture;
            std::uint32_t part;
            const char* tcb;
            std::uint32_t thread;
            int table;
            std::uint32_t frame;
        } cases[] = {
            {"freertos", 0xC23, "tcb_worker", WORKER, 0, 64},
            {"freertos", 0xC23, "tcb_fpu", FPU, 0, 64},
            {"freertos", 0xC24, "tcb_worker", WORKER, 1, 68},
            {"freertos", 0xC24, "tcb_fpu", FPU, 3, 200},
            {"freertos_m33", 0xD21, "tcb_worker", WORKER, 5, 72},
            {"freertos_m33", 0xD21, "tcb_fpu", FPU, 6, 204},
        };
        for (const auto& c : cases) Fresh([&] {
            FreeScene s(c.fixture, c.part);
            const std::uint32_t sp = s.SavedSp(c.tcb);
            const rtos_frame_t* table = nullptr;
            EXPECT_TRUE(s.gdb.rtos_freertos->GetStackFrame(s.Sym(c.tcb), sp, nullptr, nullptr, nullptr, &table));
            EXPECT_EQ(table, FreeRTOS::FrameTable(c.table)) << c.fixture << " " << c.tcb;
            EXPECT_EQ(s.Reg(c.thread, 13), LeHex(sp + c.frame)) << c.fixture << " " << c.tcb;
        });
        // Where the saved words of the two fixture tasks are read as their own layouts.
        for (const char* fixture : {"freertos", "freertos_m33"}) Fresh([&] {
            FreeScene s(fixture, fixture[8] ? 0xD21 : 0xC24);
            EXPECT_EQ(s.Reg(WORKER, 15), LeHex(s.Sym("worker_loop") & ~1u)) << fixture;
            EXPECT_EQ(s.Reg(WORKER, 14), LeHex(s.Sym("worker_entry") + 4)) << fixture;
            EXPECT_EQ(s.Reg(WORKER, 4), LeHex(0x2004)) << fixture;
            EXPECT_EQ(s.Reg(WORKER, 0), LeHex(0x2000)) << fixture;
            EXPECT_EQ(s.Reg(FPU, 11), LeHex(0x300B)) << fixture;
            EXPECT_EQ(s.Reg(FPU, 0x19), LeHex(0x01000000)) << fixture;
            // d0 of the extended frame: s0 and s1; FPSCR.
            EXPECT_EQ(s.Reg(FPU, 50), LeHex(0x40000000) + LeHex(0)) << fixture;
            EXPECT_EQ(s.Reg(FPU, 82), LeHex(0x03000000)) << fixture;
            // The basic frame has no floating-point registers: served live.
            EXPECT_EQ(s.Reg(WORKER, 50), s.Reg(MAIN, 50)) << fixture;
        });
    });
    // Kernel 10.2 on a Cortex-M4 whose port saves one more word: no layout is known.
    Fresh([&] {
        Scene s("freertos");
        const std::uint32_t cfg = s.Sym("FreeRTOSDebugConfig");
        s.PutByte(cfg + 3, 2);
        s.PutByte(cfg + 15, 1);
        s.Dialogue();
        const rtos_frame_t* table = nullptr;
        EXPECT_FALSE(s.gdb.rtos_freertos->GetStackFrame(s.Sym("tcb_worker"), s.Peek(s.Sym("tcb_worker")), nullptr,
                                                        nullptr, nullptr, &table));
        EXPECT_FALSE(s.gdb.rtos_freertos->IsRegStacked(s.Sym("tcb_worker"), 0));
    });
}

TEST(RtosFreeRTOS, SmpWarningOnceAndCurrentFromArray) {
    Fresh([&] {
        FreeScene s("freertos_smp");
        testing::internal::CaptureStderr();
        EXPECT_EQ(s.Ask("?"), "T05thread:1;");
        EXPECT_EQ(s.Ask("?"), "T05thread:1;");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line =
            "Wc:FreeRTOSDebugConfig v1.4 (or newer) is required for correct handling of SMP-specific data structures.";
        ASSERT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
        // The run-state word names the running task.
        EXPECT_EQ(Unhex(s.Ask("qThreadExtraInfo,1")), "\"main_task\" : Stopped");
        EXPECT_EQ(Unhex(s.Ask("qThreadExtraInfo,2")), "\"worker\" : Ready");
    });
}

TEST(RtosFreeRTOS, WritesIntoSavedContext) {
    Fresh([&] {
        FreeScene s;
        const std::uint32_t tcb = s.Sym("tcb_worker");
        const std::uint32_t sp = s.Peek(tcb);
        EXPECT_EQ(s.Ask("Hg2"), "OK");
        EXPECT_EQ(s.Ask("Pd=" + LeHex(sp + 0x100)), "OK");
        EXPECT_EQ(s.Peek(tcb), sp + 0x100 - 68);
        // Writing the value it has changes nothing.
        s.Poke(tcb, sp);
        EXPECT_EQ(s.Ask("Pd=" + LeHex(sp + 68)), "OK");
        EXPECT_EQ(s.Peek(tcb), sp);
        EXPECT_EQ(s.Ask("pd"), LeHex(sp + 68));
        // r4 lands in word 0 of the context, the PC in word 15.
        EXPECT_EQ(s.Ask("P4=" + LeHex(0xCAFEF00D)), "OK");
        EXPECT_EQ(s.Peek(sp), 0xCAFEF00Du);
        EXPECT_EQ(s.Ask("p4"), LeHex(0xCAFEF00D));
        EXPECT_EQ(s.Ask("Pf=" + LeHex(0x20000100)), "OK");
        EXPECT_EQ(s.Peek(sp + 4 * 15), 0x20000100u);
        // g reads r0-r15 and xPSR of the thread; G writes them into its context, the running
        // core stays untouched.
        const std::uint32_t live_r0 = s.core->regs[0];
        const std::string g = s.Ask("g");
        ASSERT_EQ(g.size(), 128u + 200 + 8 + 2);
        EXPECT_EQ(g.substr(0, 8), LeHex(0x2000));
        EXPECT_EQ(g.substr(13 * 8, 8), LeHex(sp + 68));
        EXPECT_EQ(g.substr(128 + 200, 8), LeHex(0x01000000));
        const std::string G = "G" + LeHex(0x12345678) + g.substr(8, 120) + std::string(200, '0') + g.substr(328, 8);
        EXPECT_EQ(s.Ask(G), "OK");
        EXPECT_EQ(s.Peek(sp + 4 * 9), 0x12345678u);  // r0 of table 1
        EXPECT_EQ(s.Peek(tcb), sp);                 // SP unchanged
        EXPECT_EQ(s.core->regs[0], live_r0);
    });
}

// The register monitor commands follow the selected thread as p and P do: register_modify
// of a core register the context holds (r4, xPSR) writes the worker's saved context and
// leaves the running core alone; register_display shows that context (the stack pointers
// as the context gives them), by name and in the core dump. With the running thread
// selected again both are the core's.
TEST(RtosFreeRTOS, MonitorRegistersOfTheSelectedThread) {
    Fresh([&] {
        FreeScene s;
        const std::uint32_t sp = s.SavedSp("tcb_worker");
        for (int r = 0; r < 16; ++r) s.core->regs[r] = 0x1000u + r;
        s.core->regs[16] = 0x01000000;  // xPSR
        s.core->regs[17] = 0x20001000;  // MSP
        s.core->regs[18] = 0x20002000;  // PSP
        const auto mon = [&](const std::string& line) { return s.Monitor(line); };
        EXPECT_EQ(s.Ask("Hg2"), "OK");
        EXPECT_EQ(mon("register_display r4"), "r4=0x00002004\n");
        EXPECT_EQ(mon("register_modify r4=0x12345678"), "OK");
        EXPECT_EQ(s.Peek(sp), 0x12345678u);  // word 0 of the context
        EXPECT_EQ(s.core->regs[4], 0x1004u);
        EXPECT_EQ(mon("register_display r4"), "r4=0x12345678\n");
        EXPECT_EQ(mon("register_display sp"), "sp=" + Word(sp + 68) + "\n");
        for (const char* which : {"core", "core-all"}) {
            const std::string dump = mon(std::string("register_display ") + which);
            for (const std::string& line : {std::string("R4=0x12345678\n"), std::string("R5=0x00002005\n"),
                                            "SP=" + Word(sp + 68) + "\n", std::string("xPSR=0x01000000\n")})
                EXPECT_NE(dump.find(line), std::string::npos) << which << ": " << line << dump;
        }
        // xPSR is in the context (word 16 of table 1); of the stack pointers it gives PSP (a
        // thread-mode task on its process stack: EXC 0xFFFFFFFD) and not MSP.
        EXPECT_EQ(mon("register_modify xpsr=0x21000000"), "OK");
        EXPECT_EQ(s.Peek(sp + 4 * 16), 0x21000000u) << "xPSR written into the worker's context";
        EXPECT_EQ(s.core->regs[16], 0x01000000u) << "the core's xPSR left alone";
        EXPECT_EQ(mon("register_display xpsr"), "xpsr=0x21000000\n");
        EXPECT_EQ(mon("register_display psp"), "psp=" + Word(sp + 68) + "\n");
        EXPECT_EQ(mon("register_display msp"), "Ed:14: Error reading register msp: Eg(12). No stored thread context.\n");
        EXPECT_EQ(s.Ask("Hg1"), "OK");
        EXPECT_EQ(mon("register_display r4"), "r4=0x00001004\n");
        EXPECT_EQ(mon("register_display xpsr"), "xpsr=0x01000000\n");
        EXPECT_EQ(mon("register_display msp"), "msp=0x20001000\n");
        EXPECT_EQ(mon("register_modify r4=0x55"), "OK");
        EXPECT_EQ(s.core->regs[4], 0x55u);
        EXPECT_EQ(s.Peek(sp), 0x12345678u);
    });
}

// PRIMASK, BASEPRI, FAULTMASK and CONTROL (36-39) are in no FreeRTOS context: for a task
// with an extended frame they are the core's, by p and P and by the register monitor
// commands alike, and the task's saved s9-s12 (the frame slots those numbers would reach
// as slot numbers; none of them 0 in the fixture) are neither shown nor written for them.
TEST(RtosFreeRTOS, SpecialRegistersOfAnFpTaskAreTheCores) {
    Fresh([&] {
        FreeScene s("freertos", 0xC24);
        const std::uint32_t sp = s.SavedSp("tcb_fpu");
        const std::uint32_t s9 = sp + 4 * 42;  // table 3: s0 at word 33
        const auto saved_s9_s12 = [&] {
            return std::vector<std::uint32_t>{s.Peek(s9), s.Peek(s9 + 4), s.Peek(s9 + 8), s.Peek(s9 + 12)};
        };
        const std::vector<std::uint32_t> before = saved_s9_s12();
        ASSERT_EQ(before, (std::vector<std::uint32_t>{0x49494949, 0x4A4A4A4A, 0x4B4B4B4B, 0x4C4C4C4C}))
            << "the fixture's fpu_task keeps s9-s12 at words 42-45";
        // The core's special registers, read anew as at a stop: CONTROL 2, FAULTMASK 1,
        // BASEPRI 0x40, PRIMASK 1.
        s.core->regs[20] = 0x02014001;
        std::uint32_t cfbp = 0;
        ASSERT_EQ(s.chip.PrcRegRead(0, 20, 20, &cfbp, true, nullptr, false), nullptr);
        ASSERT_EQ(cfbp, 0x02014001u);
        const auto mon = [&](const std::string& line) { return s.Monitor(line); };
        const struct {
            int reg;
            const char* name;
            const char* live;
        } special[] = {{36, "primask", "01"}, {37, "basepri", "40"}, {38, "faultmask", "01"}, {39, "control", "02"}};
        for (const auto& r : special) {
            EXPECT_EQ(s.Reg(FPU, r.reg), r.live) << r.name << " of fpu_task is the core's";
            EXPECT_EQ(mon(std::string("register_display ") + r.name), std::string(r.name) + "=0x000000" + r.live + "\n")
                << r.name;
        }
        EXPECT_EQ(s.Ask("Hg3"), "OK");
        EXPECT_EQ(s.Ask("P25=7f"), "OK");  // BASEPRI by P
        EXPECT_EQ(s.core->regs[20], 0x02017F01u) << "P of basepri writes the core";
        EXPECT_EQ(mon("register_modify basepri=0x20"), "OK");
        EXPECT_EQ(s.core->regs[20], 0x02012001u) << "register_modify basepri writes the core";
        EXPECT_EQ(saved_s9_s12(), before) << "the task's saved s9-s12 stay";
        // s9-s12 themselves are still the task's (d4 = s8, s9; d6 = s12, s13).
        EXPECT_EQ(s.Reg(FPU, 58), LeHex(0) + LeHex(0x49494949));
        EXPECT_EQ(s.Reg(FPU, 62), LeHex(0x4C4C4C4C) + LeHex(0));
    });
}

// A register write for a thread whose saved context cannot be placed (a kernel 10.2 on a
// Cortex-M4 whose port saves one more word: no layout is known) fails and writes nothing,
// above all not into the running thread's registers; the running thread is still served.
TEST(RtosFreeRTOS, WriteToUnplaceableContextFailsAndLeavesTheCore) {
    Fresh([&] {
        Scene s("freertos");
        const std::uint32_t cfg = s.Sym("FreeRTOSDebugConfig");
        s.PutByte(cfg + 3, 2);
        s.PutByte(cfg + 15, 1);
        s.Dialogue();
        for (int r = 0; r < 16; ++r) s.core->regs[r] = 0x1000u + r;
        EXPECT_EQ(s.Ask("Hg2"), "OK");
        EXPECT_EQ(s.Ask("P4=" + LeHex(0xCAFEF00D)), "E22");
        EXPECT_EQ(s.Ask("P19=" + LeHex(0x21000000)), "E22");  // xPSR
        std::string G = "G";
        for (int r = 0; r < 16; ++r) G += LeHex(0xAB000000u + r);
        G += std::string(200, '0') + LeHex(0x01000000);
        EXPECT_EQ(s.Ask(G), "E22");
        // The monitor's register commands neither write nor show the running thread's.
        EXPECT_EQ(s.Monitor("register_modify r4=0xCAFEF00D"),
                  "Ed:12: Failed writing register r4: Eg(12). No stored thread context.\n")
            << "register_modify of a thread whose context cannot be placed fails";
        EXPECT_EQ(s.Monitor("register_display r4"),
                  "Ed:14: Error reading register r4: Eg(12). No stored thread context.\n")
            << "register_display of a thread whose context cannot be placed fails";
        for (int r = 0; r < 16; ++r) EXPECT_EQ(s.core->regs[r], 0x1000u + r) << "r" << r;
        EXPECT_EQ(s.Ask("Hg1"), "OK");
        EXPECT_EQ(s.Ask("P4=" + LeHex(0xCAFEF00D)), "OK");
        EXPECT_EQ(s.core->regs[4], 0xCAFEF00Du);
    });
}

TEST(RtosFreeRTOS, ResetStateTouchesOnlyTheMarker) {
    Fresh([&] {
        FreeScene s;
        EXPECT_TRUE(s.gdb.rtos_freertos->IsReady());
        const std::map<std::uint32_t, std::uint32_t> before = s.core->words;
        EXPECT_EQ(s.gdb.RtosResetState(), nullptr);
        EXPECT_EQ(s.gdb.rtos_ready, 0);
        const std::uint32_t marker = s.Sym("xSchedulerRunning");
        for (const auto& w : s.core->words) {
            auto it = before.find(w.first);
            const std::uint32_t old = it == before.end() ? 0 : it->second;
            if (w.first == marker) {
                EXPECT_EQ(old, 1u);
                EXPECT_EQ(w.second, 0u);
            } else {
                EXPECT_EQ(old, w.second) << std::hex << w.first;
            }
        }
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK");
    });
}

// The variants a debugger must not believe, under the sanitizers of the test build.
TEST(RtosFreeRTOS, BadTargetData) {
    Fresh([&] {
        Fresh([&] {
            // Ready list 2 loops on its second task and counts 0xFFFFFFFF.
            FreeScene s("freertos_loop");
            testing::internal::CaptureStderr();
            EXPECT_EQ(s.Ask("T63"), "E22");  // searches every list to its end
            EXPECT_EQ(s.Ask("T63"), "E22");
            const std::string err = testing::internal::GetCapturedStderr();
            const std::string warning = "Wc: FreeRTOS task list walk stopped after 1024 tasks";
            ASSERT_NE(err.find(warning), std::string::npos) << err;
            EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << "once per stop";
            const std::string list = s.Ask("qfThreadInfo");
            EXPECT_LE(list.size(), RTOS_THREAD_LIST_SIZE);
            EXPECT_EQ(list.substr(0, 5), "m1,2,");
            testing::internal::CaptureStderr();
            s.Ask("?");  // a new stop
            s.Ask("T63");
            EXPECT_NE(testing::internal::GetCapturedStderr().find(warning), std::string::npos);
        });
        Fresh([&] {
            // A count of 0xFFFFFFFF on a list that returns to its first task.
            FreeScene s("freertos_count");
            EXPECT_EQ(s.Ask("qfThreadInfo"), "m1,2,3,6,4,5,5,7");
        });
        Fresh([&] {
            // 200 suspended tasks: the list is cut before an id that does not fit whole.
            FreeScene s("freertos_many");
            const std::string list = s.Ask("qfThreadInfo");
            ASSERT_FALSE(list.empty());
            EXPECT_LE(list.size() - 1, RTOS_THREAD_LIST_SIZE - 1);
            EXPECT_NE(list.back(), ',');
            const std::size_t comma = list.rfind(',');
            const unsigned last = static_cast<unsigned>(std::stoul(list.substr(comma + 1), nullptr, 16));
            const unsigned before = static_cast<unsigned>(
                std::stoul(list.substr(list.rfind(',', comma - 1) + 1, comma - list.rfind(',', comma - 1) - 1), nullptr, 16));
            EXPECT_EQ(last, before + 1);
            EXPECT_GT(list.size(), RTOS_THREAD_LIST_SIZE - 8);
        });
        Fresh([&] {
            // A 255-byte name field without a NUL.
            FreeScene s("freertos_longname");
            const std::string info = Unhex(s.Ask("qThreadExtraInfo,1"));
            EXPECT_LE(info.size(), 63u);
            EXPECT_EQ(info.substr(0, 4), "\"NNN");
        });
        Fresh([&] {
            // GDB's registers past FPSCR lie beyond the 60-entry tables: served live.
            FreeScene s;
            EXPECT_FALSE(s.gdb.rtos_freertos->IsRegStacked(s.Sym("tcb_fpu"), 85));
            s.core->regs[0x1F] = 0;
            EXPECT_EQ(s.Reg(FPU, 85), s.Reg(MAIN, 85));
            EXPECT_NE(s.Reg(FPU, 85), "E22");
        });
        Fresh([&] {
            // Pointers of 0 or misaligned end a list.
            FreeScene s;
            const std::uint32_t ready2 = s.Sym("pxReadyTasksLists") + 2 * 20;
            s.Poke(s.Sym("tcb_main") + 4 + 4, 0x20000003);  // main's item: next misaligned
            EXPECT_EQ(s.Ask("qfThreadInfo"), "m1,3,6,4,5,5,7");
            s.Poke(ready2 + 8 + 4, 0);  // the end marker's next
            EXPECT_EQ(s.Ask("qfThreadInfo"), "m3,6,4,5,5,7");
        });
    });
}

}  // namespace

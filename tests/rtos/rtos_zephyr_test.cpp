// Zephyr awareness over the fixture's bytes in a modelled core's memory: the published
// offsets (read once per process), the thread list, state bytes, registers from the
// callee-saved area and the exception frame (basic and floating point), the restart
// marker, and a list that loops.
#include "rtos/rtos_env.h"

using namespace rtos_env;

namespace {

std::string LeHex(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

struct ZScene : Scene {
    explicit ZScene(const std::string& fixture = "zephyr") : Scene(fixture) {
        Dialogue();
        EXPECT_EQ(gdb.rtos_kind, RTOS_ZEPHYR);
    }
    std::string Id(const char* thread) {
        char b[16];
        std::snprintf(b, sizeof b, "%X", Sym(thread));
        return b;
    }
    std::string Info(const char* thread) { return Unhex(Ask("qThreadExtraInfo," + Id(thread))); }
    std::string Reg(const char* thread, int reg) {
        EXPECT_EQ(Ask("Hg" + Id(thread)), "OK");
        char p[16];
        std::snprintf(p, sizeof p, "p%x", reg);
        return Ask(p);
    }
    std::uint32_t SavedPsp(const char* thread) { return Peek(Sym(thread) + 12 + 32); }
};

TEST(RtosZephyr, ThreadsAndStates) {
    Fresh([&] {
        ZScene s;
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m" + s.Id("main_thread") + "," + s.Id("pending_thread") + "," +
                                             s.Id("sleepy_thread") + "," + s.Id("nostate_thread"));
        EXPECT_EQ(s.Ask("qC"), "QC" + s.Id("main_thread") + "OK");
        EXPECT_EQ(s.Info("main_thread"), "\"main\" : Stopped");
        EXPECT_EQ(s.Info("pending_thread"), "\"pending\" : Pending");
        EXPECT_EQ(s.Info("sleepy_thread"), "\"sleepy\" : Suspended");
        EXPECT_EQ(s.Info("nostate_thread"), "\"nostate\" : Unknown");
        EXPECT_EQ(s.gdb.rtos_zephyr->GetThreadCount(), 4u);
    });
}

TEST(RtosZephyr, OffsetsReadOncePerProcess) {
    Fresh([&] {
        {
            ZScene first("zephyr");
            EXPECT_EQ(first.Reg("pending_thread", 13), LeHex(first.SavedPsp("pending_thread") + 32));
        }
        // A rebuilt image with a floating-point context in the same process: the first
        // image's offsets stay, so its frames are still read as basic ones.
        ZScene second("zephyr_fp");
        EXPECT_EQ(second.Reg("pending_thread", 13), LeHex(second.SavedPsp("pending_thread") + 32));
    });
}

TEST(RtosZephyr, Registers) {
    Fresh([&] {
        ZScene s;
        const std::uint32_t psp = s.SavedPsp("pending_thread");
        EXPECT_EQ(s.Reg("pending_thread", 4), LeHex(0x7004));
        EXPECT_EQ(s.Reg("pending_thread", 11), LeHex(0x700B));
        EXPECT_EQ(s.Reg("pending_thread", 0), LeHex(0x7000));
        EXPECT_EQ(s.Reg("pending_thread", 15), LeHex(s.Sym("pending_pc")));
        EXPECT_EQ(s.Sym("pending_pc") & 1, 0u);
        EXPECT_EQ(s.Reg("pending_thread", 0x19), LeHex(0x01000000));
        EXPECT_EQ(s.Reg("pending_thread", 18), LeHex(psp + 32));
        std::uint32_t v[2] = {};
        s.gdb.selected_thread = s.Sym("pending_thread");
        EXPECT_EQ(s.gdb.rtos_zephyr->AccessThreadRegs(s.Sym("pending_thread"), 0, 17, 17, v), RTOS_ERR_NO_CONTEXT);
        // SP: the value minus the frame size goes into the saved PSP and reads back.
        EXPECT_EQ(s.Ask("Pd=" + LeHex(psp + 0x40)), "OK");
        EXPECT_EQ(s.SavedPsp("pending_thread"), psp + 0x40 - 32);
        EXPECT_EQ(s.Ask("pd"), LeHex(psp + 0x40));
        EXPECT_EQ(s.Ask("Pd=" + LeHex(psp + 32)), "OK");
        // r5 into the callee-saved area, r1 into the exception frame.
        EXPECT_EQ(s.Ask("P5=" + LeHex(0x55555555)), "OK");
        EXPECT_EQ(s.Peek(s.Sym("pending_thread") + 12 + 4), 0x55555555u);
        EXPECT_EQ(s.Ask("P1=" + LeHex(0x11111111)), "OK");
        EXPECT_EQ(s.Peek(psp + 4), 0x11111111u);
        // Floating-point registers of a basic frame: served live.
        EXPECT_FALSE(s.gdb.rtos_zephyr->IsRegStacked(s.Sym("pending_thread"), 56));
    });
    Fresh([&] {
        ZScene s("zephyr_fp");
        const std::uint32_t psp = s.SavedPsp("pending_thread");
        EXPECT_EQ(s.Reg("pending_thread", 13), LeHex(psp + 100));
        // d3 = s6, s7 = exception-frame words 14 and 15; FPSCR word 24.
        EXPECT_EQ(s.Reg("pending_thread", 56), LeHex(0x40400000) + LeHex(0x40800000));
        EXPECT_EQ(s.Reg("pending_thread", 82), LeHex(0x02000000));
        EXPECT_EQ(s.Reg("pending_thread", 50), LeHex(0x3F800000) + LeHex(0));
        // PRIMASK (36) is in no Zephyr context, and frame index 36 of this frame is s15:
        // the thread's PRIMASK is the core's, by p, P and the register monitor commands,
        // and its s15 stays.
        const std::uint32_t s15 = psp + 4 * 23;
        s.Poke(s15, 0x5F5F5F5F);
        s.core->regs[20] = 0x00000001;  // PRIMASK 1, read anew as at a stop
        std::uint32_t cfbp = 0;
        ASSERT_EQ(s.chip.PrcRegRead(0, 20, 20, &cfbp, true, nullptr, false), nullptr);
        EXPECT_EQ(s.Reg("pending_thread", 36), "01") << "p of primask answers the core's";
        EXPECT_EQ(s.Monitor("register_display primask"), "primask=0x00000001\n");
        EXPECT_EQ(s.Ask("P24=00"), "OK");
        EXPECT_EQ(s.core->regs[20], 0u) << "P of primask writes the core";
        EXPECT_EQ(s.Monitor("register_modify primask=1"), "OK");
        EXPECT_EQ(s.core->regs[20], 1u) << "register_modify primask writes the core";
        EXPECT_EQ(s.Peek(s15), 0x5F5F5F5Fu) << "the thread's saved s15 stays";
    });
}

TEST(RtosZephyr, ResetStateEndsFlashProgramThenClearsMarker) {
    Fresh([&] {
        ZScene s;
        EXPECT_TRUE(s.gdb.rtos_zephyr->IsReady());
        const auto before = s.core->words;
        EXPECT_EQ(s.gdb.RtosResetState(), nullptr);
        const auto changed = s.Changed(before);
        ASSERT_EQ(changed.size(), 1u);
        const std::uint32_t marker = s.Sym("z_sys_post_kernel");
        EXPECT_EQ(changed.begin()->first, marker & ~3u);
        const unsigned shift = 8 * (marker & 3);
        EXPECT_EQ((changed.begin()->second.first >> shift) & 0xFF, 1u);
        EXPECT_EQ(changed.begin()->second.second, changed.begin()->second.first & ~(0xFFu << shift));
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK");
    });
}

TEST(RtosZephyr, BadTargetData) {
    Fresh([&] {
        ZScene s("zephyr_loop");
        testing::internal::CaptureStderr();
        EXPECT_EQ(s.Ask("T4"), "E22");
        EXPECT_EQ(s.Ask("T4"), "E22");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string warning = "Wc: Zephyr thread list walk stopped after 1024 threads";
        ASSERT_NE(err.find(warning), std::string::npos) << err;
        EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << "once per stop";
        EXPECT_LE(s.Ask("qfThreadInfo").size(), RTOS_THREAD_LIST_SIZE);
    });
    Fresh([&] {
        ZScene s("zephyr_longname");
        const std::string info = s.Info("main_thread");
        EXPECT_LE(info.size(), 63u);
        EXPECT_EQ(info.substr(0, 4), "\"NNN");
    });
}

}  // namespace

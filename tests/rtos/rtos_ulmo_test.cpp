// Ulmo awareness over the fixture's bytes in a modelled core's memory: the version lines
// and assumed offsets, the offsets record, the per-stop caches, states, the three core
// tables and their mask word, and a queue that loops under a huge count.
#include "rtos/rtos_env.h"

using namespace rtos_env;

namespace {

std::string LeHex(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

struct UScene : Scene {
    explicit UScene(const std::string& fixture = "ulmo", std::uint32_t part = 0) : Scene(fixture) {
        if (part != 0) chip.cpuid = part;
        Dialogue();
        EXPECT_EQ(gdb.rtos_kind, RTOS_ULMO);
    }
    std::string Reg(std::uint32_t id, int reg) {
        char h[32];
        std::snprintf(h, sizeof h, "Hg%X", id);
        EXPECT_EQ(Ask(h), "OK");
        std::snprintf(h, sizeof h, "p%x", reg);
        return Ask(h);
    }
    std::string Info(std::uint32_t id) {
        char q[40];
        std::snprintf(q, sizeof q, "qThreadExtraInfo,%X", id);
        return Unhex(Ask(q));
    }
};

TEST(RtosUlmo, VersionLinesAndQueueOffsets) {
    Fresh([&] {
        testing::internal::CaptureStderr();
        UScene s("ulmo");
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m00010001,00010002,00010003");
        s.Ask("?");
        s.Ask("?");
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string head = "Wc: \"_ulmo_debug_config\" not found. Assumptions on kernel data structures:";
        ASSERT_NE(err.find("Wc: ULMO RTOS v5.1.3 (vendor: bench)"), std::string::npos) << err;
        ASSERT_NE(err.find(head), std::string::npos) << err;
        EXPECT_EQ(err.find(head, err.find(head) + 1), std::string::npos) << "once per object";
        EXPECT_NE(err.find("Wc: => &((struct kernel_data_struct *) 0)->TD_LIST     == 0x144"), std::string::npos);
        EXPECT_NE(err.find("Wc: => &((struct task_template_struct *) 0)->TASK_NAME == 0x10"), std::string::npos);
    });
    Fresh([&] {
        UScene s("ulmo_v52");
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m00010001,00010002,00010003");
    });
    Fresh([&] {
        // STATE from the record, every other offset kept at its default.
        testing::internal::CaptureStderr();
        UScene s("ulmo_config");
        EXPECT_EQ(s.Info(0x10002), "\"sem_wait\" : SEM_BLOCKED");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Wc: \"_ulmo_debug_config\" found at 0x"), std::string::npos) << err;
    });
}

TEST(RtosUlmo, NamesStatesAndCaches) {
    Fresh([&] {
        UScene s;
        EXPECT_EQ(s.Info(0x10001), "\"main_task\" : STOPPED");
        EXPECT_EQ(s.Info(0x10002), "\"sem_wait\" : SEM_BLOCKED");
        EXPECT_EQ(s.Info(0x10003), "\"odd\" : UNKNOWN [0x50]");
        EXPECT_EQ(s.Ask("qC"), "QC10001OK");
        EXPECT_EQ(s.Ask("?"), "T05thread:10001;");
        // The thread list is walked once per stop: a queue changed behind the cache's back
        // shows only after the next stop.
        const std::string list = s.Ask("qfThreadInfo");
        s.Poke(s.Sym("td_sem") + 116, 0);
        EXPECT_EQ(s.Ask("qfThreadInfo"), list);
        s.Ask("?");
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m00010001,00010002");
    });
    Fresh([&] {
        // While _ulmo_kernel_data holds the not-initialised value the target is one thread.
        UScene s;
        s.Poke(s.Sym("_ulmo_kernel_data"), 0xFFFFFFFF);
        s.gdb.rtos_ready = 0;
        s.Ask("?");
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK");
    });
}

TEST(RtosUlmo, CoreTablesAndMaskWord) {
    Fresh([&] {
        UScene s("ulmo", 0xC24);
        const std::uint32_t sp = s.Peek(s.Sym("td_sem") + 20);
        EXPECT_EQ(s.Reg(0x10002, 13), LeHex(sp));
        EXPECT_EQ(s.Reg(0x10002, 4), LeHex(0xA004));
        EXPECT_EQ(s.Reg(0x10002, 0), LeHex(0xA000));
        EXPECT_EQ(s.Reg(0x10002, 15), LeHex(s.Sym("sem_loop") & ~1u));
        EXPECT_EQ(s.Reg(0x10002, 20), LeHex(0x20 << 8));  // BASEPRI shifted into its byte
        EXPECT_EQ(s.Reg(0x10002, 37), "20");  // BASEPRI alone: the one byte GDB's description declares
        // Writing BASEPRI through the combined word: bits 15-8 into the mask word.
        EXPECT_EQ(s.Ask("P14=" + LeHex(0x4000)), "OK");
        EXPECT_EQ(s.Peek(sp + 4), 0x40u);
        // lr and pc go out with bit 0 set.
        EXPECT_EQ(s.Ask("Pf=" + LeHex(0x20000100)), "OK");
        EXPECT_EQ(s.Peek(sp + 4 * 17), 0x20000101u);
    });
    Fresh([&] {
        UScene s("ulmo", 0xC60);
        const std::uint32_t sp = s.Peek(s.Sym("td_sem") + 20);
        s.Poke(sp, 1);
        EXPECT_EQ(s.Reg(0x10002, 20), LeHex(1));  // PRIMASK word as it is
        EXPECT_EQ(s.Reg(0x10002, 36), "01");
        EXPECT_EQ(s.Reg(0x10002, 4), LeHex(0x20));  // r4 at word 1 on this core
    });
}

TEST(RtosUlmo, BadTargetData) {
    Fresh([&] {
        UScene s("ulmo_loop");
        testing::internal::CaptureStderr();
        EXPECT_EQ(s.Ask("T99"), "E22");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Wc: Ulmo task queue walk stopped after 1024 tasks"), std::string::npos) << err;
        EXPECT_LE(s.Ask("qfThreadInfo").size(), RTOS_THREAD_LIST_SIZE);
    });
    Fresh([&] {
        UScene s("ulmo_longname");
        const std::string info = s.Info(0x10001);
        EXPECT_LE(info.size(), 63u);
        EXPECT_EQ(info.substr(0, 4), "\"NNN");
    });
}

}  // namespace

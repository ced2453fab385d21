// The restart marker of every RTOS kind: ResetState ends the flash program resident in
// target RAM and forgets its driver before it writes, and then the kernel's not-started
// marker is the only thing in RAM that changed (for Ulmo: nothing at the variable's own
// address + TD_LIST or + ACTIVE_PTR, nothing in the kernel data).
#include "flash_bralt/flash_areas.h"
#include "flash_bralt/flash_program.h"
#include "rtos/rtos_env.h"

using namespace rtos_env;

namespace {

// A programmer that is open in the chip's flash-area list; at its end it notes whether
// the RTOS had written anything yet.
class ResidentProgram : public Flash_program {
public:
    ResidentProgram(Scene* scene, std::uint32_t marker) : Flash_program(0, 0), scene(scene), marker(marker) {}
    bool Setup(Chip_supp*) override { return true; }
    errmsg_t FlashStart(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashEraseAll(Chip_supp*, bool) override { return nullptr; }
    errmsg_t FlashErase(Chip_supp*, std::uint32_t, std::uint32_t, bool) override { return nullptr; }
    errmsg_t FlashProgram(Chip_supp*, std::uint32_t, std::uint32_t, const std::uint8_t*, bool, bool*, bool) override {
        return nullptr;
    }
    errmsg_t FlashRead(Chip_supp*, std::uint32_t, std::uint32_t, std::uint8_t*) override { return nullptr; }
    errmsg_t FlashBlankCheck(Chip_supp*, std::uint32_t, std::uint32_t) override { return nullptr; }
    errmsg_t FlashVerify(Chip_supp*, const std::uint8_t*, std::uint32_t, std::uint32_t, bool*,
                         std::uint32_t*) override {
        return nullptr;
    }
    errmsg_t FlashEnd(Chip_supp*) override {
        ++ends;
        marker_at_end = scene->Peek(marker & ~3u);
        return nullptr;
    }
    errmsg_t GetParams(flash_params_t*) override { return nullptr; }

    Scene* scene;
    std::uint32_t marker;
    int ends = 0;
    std::uint32_t marker_at_end = 0;
};

TEST(RtosRestart, EndsFlashProgramThenWritesOnlyTheMarker) {
    const struct {
        const char* fixture;
        std::uint32_t kind;
        const char* marker;
        unsigned bytes;
        std::uint32_t value;
    } cases[] = {
        {"freertos", RTOS_FREERTOS, "xSchedulerRunning", 4, 0},
        {"threadx", RTOS_THREADX, "_tx_thread_system_state", 4, 0xF0F0F0F0},
        {"zephyr", RTOS_ZEPHYR, "z_sys_post_kernel", 1, 0},
        {"ulmo", RTOS_ULMO, "_ulmo_kernel_data", 4, 0xFFFFFFFF},
    };
    for (const auto& c : cases) Fresh([&] {
        Scene s(c.fixture);
        s.Dialogue();
        ASSERT_EQ(s.gdb.rtos_kind, c.kind) << c.fixture;
        const std::uint32_t marker = s.Sym(c.marker);
        auto* program = new ResidentProgram(&s, marker);
        ASSERT_TRUE(s.chip.flash_areas.Add(program, "flash", 0, 0x80000, nullptr));
        ASSERT_EQ(s.chip.flash_areas.Open(&s.chip, program), nullptr);
        EXPECT_TRUE(s.Rtos()->IsReady()) << c.fixture;
        const auto before = s.core->words;

        EXPECT_EQ(s.gdb.RtosResetState(), nullptr) << c.fixture;
        EXPECT_EQ(program->ends, 1) << c.fixture;
        EXPECT_EQ(program->marker_at_end, before.at(marker & ~3u)) << c.fixture << ": written before the end";
        EXPECT_FALSE(s.chip.flash_areas.IsOpen());
        EXPECT_EQ(s.chip.flash_areas.LastStarted(), nullptr) << c.fixture << ": driver forgotten";
        EXPECT_EQ(s.gdb.rtos_ready, 0);

        const auto changed = s.Changed(before);
        ASSERT_EQ(changed.size(), 1u) << c.fixture;
        EXPECT_EQ(changed.begin()->first, marker & ~3u);
        const unsigned shift = 8 * (marker & 3);
        const std::uint32_t mask = c.bytes == 4 ? 0xFFFFFFFFu : 0xFFu << shift;
        EXPECT_EQ(changed.begin()->second.second & mask, (c.value << shift) & mask) << c.fixture;
        EXPECT_EQ(changed.begin()->second.second & ~mask, changed.begin()->second.first & ~mask) << c.fixture;
        // The target is one thread until the kernel starts again.
        EXPECT_EQ(s.Ask("qfThreadInfo"), "m1OK") << c.fixture;

        // Another kind's object leaves RAM alone.
        const auto after = s.core->words;
        for (IRTOS* other : {s.gdb.rtos_freertos, s.gdb.rtos_threadx, s.gdb.rtos_zephyr, s.gdb.rtos_ulmo}) {
            if (other != s.Rtos()) EXPECT_EQ(other->ResetState(), nullptr);
        }
        EXPECT_TRUE(s.Changed(after).empty()) << c.fixture;
    });
}

}  // namespace

// Starting a loaded image over one modelled core: the run method of the image's kind
// (reset with or without halt, "corevc" with SP and PC from the vector table, the soft
// start), the ARMv8-M fallback, the missing image address, cores without VTOR, the reset
// script and the reconnects of the parts that need one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chip/fake_core.h"
#include "processor/chip_supp.h"

namespace {

constexpr std::uint32_t VTOR = 0xE000ED08;

class StartCore : public FakeCore {
public:
    int scripts = 0;
    int reconnects = 0;
    // What the script does with its four variables (pc, sp, xpsr, vector table).
    int script_pc_delta = 0;
    int script_vt = -1;
    std::uint8_t EmuScriptLoadRunWithVarsToStringBuffer(const char*, emu_completion_fn_t, void*, int* pc, int*, int*,
                                                        int* vt) override {
        ++scripts;
        *pc += script_pc_delta;
        if (script_vt >= 0) *vt = script_vt;
        return 0;
    }
    errmsg_t EmuWireReconnect(bool, bool) override {
        ++reconnects;
        return nullptr;
    }
};

struct Bench {
    StartCore* core = new StartCore;
    Chip_supp chip{core, nullptr};

    explicit Bench(std::uint32_t cpuid_word = 0x410FC241) {
        core->cpuid_word = cpuid_word;
        core->halted = true;
        core->regs[15] = 0x1234;
        core->regs[13] = 0x20000800;
        core->regs[16] = 0x21000000;
        EXPECT_EQ(chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
        std::uint8_t h = 0;
        char text[256] = "";
        EXPECT_EQ(chip.PrcHalt(&h, text, false), nullptr);
        EXPECT_TRUE(core->halted);
        // A vector table at 0 and one at 0x2000.
        core->words[0x0] = 0x20001000;
        core->words[0x4] = 0x00000101;
        core->words[0x2000] = 0x20002000;
        core->words[0x2004] = 0x00002201;
    }
    void Method(int kind) { chip.reset_methods[Processor_base::RESET_FLASH_RUN].kind = kind; }
    // Values as the core holds them (the register cache of the chip may differ).
    std::uint32_t Pc() const { return core->regs[15]; }
    std::uint32_t Sp() const { return core->regs[13]; }
};

TEST(StartAfterLoad, RunMethods) {
    struct Case {
        const char* what;
        std::uint32_t cpuid;
        int method;
        bool halt;
        std::uint32_t image;
        int resets;                 // core resets seen
        bool halted;                // core halted afterwards
        std::uint32_t pc, sp;       // expected core PC and SP (0: unchanged)
        const char* error;          // expected error prefix, or null
    } cases[] = {
        {"unset, halt: core reset, stays at the vector", 0x410FC241, RESET_TYPE_UNSET, true, 0, 1, true, 0, 0, nullptr},
        {"core, run: reset lets the core go", 0x410FC241, RESET_TYPE_CORE, false, 0, 1, false, 0, 0, nullptr},
        {"corevc at 0: SP/PC from the vectors, then run", 0x410FC241, RESET_TYPE_COREVC, false, 0, 1, false, 0x100,
         0x20001000, nullptr},
        {"corevc with the caller's halt stops after SP/PC", 0x410FC241, RESET_TYPE_COREVC, true, 0, 1, true, 0x100,
         0x20001000, nullptr},
        {"corevc without image address stays at the vector", 0x410FC241, RESET_TYPE_COREVC, false, 0xFFFFFFFF, 1, true,
         0, 0, nullptr},
        {"soft with no image address", 0x410FC241, RESET_TYPE_SOFT, false, 0xFFFFFFFF, 0, true, 0, 0, "Ec(06)."},
        {"soft at 0x2000", 0x410FC241, RESET_TYPE_SOFT, true, 0x2000, 0, true, 0x2200, 0x20002000, nullptr},
        {"core on a Cortex-M33 falls back to soft", 0x410FD210, RESET_TYPE_CORE, true, 0x2000, 0, true, 0x2200,
         0x20002000, nullptr},
        {"soft on a Cortex-M0 at 0x2000 (no VTOR)", 0x410CC200, RESET_TYPE_SOFT, true, 0x2000, 0, true, 0x2200,
         0x20002000, nullptr},
    };
    for (const Case& c : cases) {
        Bench b(c.cpuid);
        b.Method(c.method);
        const errmsg_t e = b.chip.PrcStartAfterLoad(true, c.halt, c.image, nullptr);
        if (c.error != nullptr) {
            ASSERT_NE(e, nullptr) << c.what;
            EXPECT_EQ(std::string(e).substr(0, std::strlen(c.error)), c.error) << c.what;
            EXPECT_EQ(e, PRC_ERR_NO_SOFT_RESET_ADDRESS) << c.what;
        } else {
            EXPECT_EQ(e, nullptr) << c.what << ": " << e;
        }
        EXPECT_EQ(b.core->resets, c.resets) << c.what;
        EXPECT_EQ(b.core->halted, c.halted) << c.what;
        EXPECT_EQ(b.Pc(), c.pc != 0 ? c.pc : 0x1234u) << c.what;
        EXPECT_EQ(b.Sp(), c.sp != 0 ? c.sp : 0x20000800u) << c.what;
        if (c.pc != 0) EXPECT_EQ(b.core->regs[16], 0x01000000u) << c.what << ": xPSR keeps only the Thumb bit";
    }
}

TEST(StartAfterLoad, SoftStartPointsVtorAtTheImage) {
    Bench b;
    b.Method(RESET_TYPE_SOFT);
    ASSERT_EQ(b.chip.PrcStartAfterLoad(true, true, 0x2000, nullptr), nullptr);
    EXPECT_EQ(b.core->words[VTOR], 0x2000u);

    Bench m0(0x410CC200);
    m0.Method(RESET_TYPE_SOFT);
    ASSERT_EQ(m0.chip.PrcStartAfterLoad(true, true, 0x2000, nullptr), nullptr);
    EXPECT_EQ(m0.core->words.count(VTOR), 0u) << "a Cortex-M0 has no VTOR to write";
}

TEST(StartAfterLoad, RamImageUsesTheRamMethod) {
    Bench b;
    b.chip.reset_methods[Processor_base::RESET_FLASH_RUN].kind = RESET_TYPE_CORE;
    b.chip.reset_methods[Processor_base::RESET_RAM_RUN].kind = RESET_TYPE_SOFT;
    ASSERT_EQ(b.chip.PrcStartAfterLoad(false, true, 0x2000, nullptr), nullptr);
    EXPECT_EQ(b.core->resets, 0);
    EXPECT_EQ(b.Pc(), 0x2200u);
}

TEST(StartAfterLoad, AttachModeDoesNothing) {
    Bench b;
    b.core->attach = true;
    b.Method(RESET_TYPE_COREVC);
    EXPECT_EQ(b.chip.PrcStartAfterLoad(true, false, 0, nullptr), nullptr);
    EXPECT_EQ(b.core->resets, 0);
    EXPECT_EQ(b.Pc(), 0x1234u);
}

TEST(StartAfterLoad, ResetScript) {
    {
        // A script that changes nothing: the registers stay as the start left them.
        Bench b;
        b.chip.reset_script = "reset.scp";
        ASSERT_EQ(b.chip.PrcStartAfterLoad(true, true, 0, nullptr), nullptr);
        EXPECT_EQ(b.core->scripts, 1);
        EXPECT_EQ(b.core->resets, 0);
        EXPECT_EQ(b.Pc(), 0x1234u);
        EXPECT_EQ(b.Sp(), 0x20000800u);
        EXPECT_TRUE(b.chip.script_started);
        // The flag is consumed by the next start.
        b.core->halted = true;
        EXPECT_EQ(b.chip.PrcStartExecution(false, false, 0xFFFFFFFFu, false), nullptr);
        EXPECT_FALSE(b.chip.script_started);
    }
    {
        // A script that moves PC and the vector table: the core takes both.
        Bench b;
        b.chip.reset_script = "reset.scp";
        b.core->script_pc_delta = 0x10;
        b.core->script_vt = 0x2000;
        ASSERT_EQ(b.chip.PrcStartAfterLoad(true, true, 0, nullptr), nullptr);
        EXPECT_EQ(b.Pc(), 0x1244u);
        EXPECT_EQ(b.core->words[VTOR], 0x2000u);
    }
}

TEST(StartAfterLoad, PartReconnects) {
    struct Case {
        const char* part;
        int method;
        bool script;
        int reconnects;
    } cases[] = {
        {"HALDRN10", RESET_TYPE_SYSTEM, false, 1},
        {"HALDRN10", RESET_TYPE_CORE, false, 0},
        {"TRP61J", RESET_TYPE_SYSTEM, false, 1},
        {"OTHER", RESET_TYPE_SYSTEM, false, 0},
        {"HALDRN10X", RESET_TYPE_UNSET, true, 1},
        {"TRP61J", RESET_TYPE_UNSET, true, 1},
    };
    for (const Case& c : cases) {
        Bench b;
        chip_part_data_set_part(&b.chip.part, c.part);
        b.Method(c.method);
        if (c.script) b.chip.reset_script = "reset.scp";
        EXPECT_EQ(b.chip.PrcStartAfterLoad(true, true, 0, nullptr), nullptr) << c.part;
        EXPECT_EQ(b.core->reconnects, c.reconnects) << c.part << " " << c.method;
    }
    // VN517D: a start after a script start reconnects once.
    Bench b;
    chip_part_data_set_part(&b.chip.part, "VN517D-1");
    b.chip.reset_script = "reset.scp";
    ASSERT_EQ(b.chip.PrcStartAfterLoad(true, true, 0, nullptr), nullptr);
    EXPECT_EQ(b.core->reconnects, 0);
    b.core->halted = true;
    EXPECT_EQ(b.chip.PrcStartExecution(false, false, 0xFFFFFFFFu, false), nullptr);
    EXPECT_EQ(b.core->reconnects, 1);
    b.core->halted = true;
    EXPECT_EQ(b.chip.PrcStartExecution(false, false, 0xFFFFFFFFu, false), nullptr);
    EXPECT_EQ(b.core->reconnects, 1);
}

}  // namespace

// The register file on a simulated Cortex-M3 (no floating-point unit): the core group
// ends at index 49, and before the connect nothing is accessed.
#include <gtest/gtest.h>

#include "cortexm_regs/cm_bench.h"

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

TEST(CortexmRegsNoFp, GroupEndsBeforeTheFloatingPointRegisters) {
    CmBench bench(CMREGS_FIXTURE_DIR "cm3.json", pellow_test::free_port());
    ASSERT_EQ(bench.error, nullptr) << bench.error;
    // The bench's CPACR takes CP10/CP11 on every core, so the connect sees an FPU on the
    // M3 as well; the core without one is this M3 with the flag cleared.
    bench.chip->has_fp = false;
    std::uint32_t v[CMR_COUNT] = {};
    EXPECT_STREQ(bench.regs->Read(0, 50, 50, v, false, nullptr, false),
                 "Ep(07). Invalid register index for read/write.");
    EXPECT_EQ(bench.regs->Write(0, 49, 50, v, false, nullptr), PRC_ERR_REG_INDEX);
    EXPECT_EQ(bench.regs->Read(0, 0, 49, v, false, nullptr, false), nullptr);
    int count = 0;
    EXPECT_NE(bench.regs->GroupInfo(0, &count, nullptr), nullptr);
    EXPECT_EQ(count, 50);
    // A full read without FPU is the one core batch: no CPACR or FP words touched.
    bench.regs->CacheReset();
    const auto trace = bench.Trace([&] { bench.regs->ReadAll(false); });
    for (const std::string& line : trace) EXPECT_EQ(line.find("0xE000ED88"), std::string::npos) << line;

    // A processor that has not connected refuses before any transfer.
    Gdb_remote config;
    config.pellow_port = bench.config.pellow_port;
    Chip_supp idle(new Emu_if_pellow(&config), &config);
    Cm_regs idle_regs(idle);
    EXPECT_STREQ(idle_regs.Read(0, 0, 0, v, false, nullptr, false), "Ep(06). Not connected to processor.");
    EXPECT_EQ(idle_regs.Write(0, 0, 0, v, false, nullptr), PRC_ERR_NOT_CONNECTED);
    reg_frame_t frame{};
    EXPECT_EQ(idle_regs.GetFrame(&frame), PRC_ERR_NOT_CONNECTED);
    EXPECT_EQ(idle_regs.SetFrame(&frame, true), PRC_ERR_NOT_CONNECTED);
}

}  // namespace

// The register file on a simulated Cortex-M33 (ARMv8-M, secure debug off): the core batch
// grows to 31 selectors with the non-secure banked registers, the non-secure mask bytes
// come from CFBP_NS, and the dump and format texts show the banked registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cortexm_regs/cm_bench.h"

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new probe_backend_test::ServerEnvironment);

TEST(CortexmRegsV8m, BankedRegistersJoinTheCoreBatch) {
    CmBench bench(CMREGS_FIXTURE_DIR "cm33.json", pellow_test::free_port());
    ASSERT_EQ(bench.error, nullptr) << bench.error;
    ASSERT_FALSE(bench.chip->secure_debug);
    Cm_regs& r = *bench.regs;
    r.CacheReset();
    std::uint32_t v[CMR_COUNT] = {};
    errmsg_t e = nullptr;
    const auto trace = bench.Trace([&] { e = r.Read(0, 0, CMR_CONTROL_S, v, false, nullptr, false); });
    ASSERT_EQ(e, nullptr) << e;
    std::vector<int> batches;
    for (const std::string& line : CmBench::Starting(trace, "Nc: emu StartTransfers "))
        batches.push_back(std::atoi(line.substr(line.rfind(' ') + 1).c_str()));
    // The 25 registers the core transfers without secure debug (ISRNUM comes from xPSR, the
    // secure bank is not read), the floating-point feature registers (read once a session)
    // and the cycle counter share one batch.
    EXPECT_EQ(std::count(batches.begin(), batches.end(), 28), 1) << ::testing::PrintToString(batches);

    // The non-secure mask bytes are written into CFBP_NS and read back from it.
    const std::uint32_t ns_masks[4] = {1, 0x20, 0, 0};
    ASSERT_EQ(r.Write(0, CMR_PRIMASK_NS, CMR_CONTROL_NS, ns_masks, false, nullptr), nullptr);
    EXPECT_EQ(r.cache.word[CMR_CFBP_NS], 0x2001u);
    std::uint32_t back[4] = {};
    ASSERT_EQ(r.Read(0, CMR_PRIMASK_NS, CMR_CONTROL_NS, back, false, nullptr, false), nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(back, back + 4), std::vector<std::uint32_t>(ns_masks, ns_masks + 4));
    // Without secure debug the secure bytes leave the destination untouched.
    std::uint32_t secure[4] = {7, 7, 7, 7};
    ASSERT_EQ(r.Read(0, CMR_PRIMASK_S, CMR_CONTROL_S, secure, false, nullptr, false), nullptr);
    EXPECT_EQ(secure[0] & secure[1] & secure[2] & secure[3], 7u);

    char out[8192];
    ASSERT_TRUE(r.Dump(0, sizeof out, out, false, 4, nullptr, true, 0, false));
    const std::string text = out;
    EXPECT_NE(text.find("[+Non-secure Mode]"), std::string::npos) << text;
    EXPECT_NE(text.find("MSPLIM_NS=0x"), std::string::npos) << text;
    EXPECT_EQ(text.find("[+Secure Mode]"), std::string::npos) << text;
    EXPECT_EQ(r.FormatXml(2), CM_FORMAT_BANKED);
    EXPECT_EQ(r.FormatXml(1), CM_FORMAT_CONTROL_FULL);
}

}  // namespace

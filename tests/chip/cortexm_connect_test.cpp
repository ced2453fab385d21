// The Cortex-M connect over a modelled core: identity and report lines, reset and halt on
// connect, the System Control Space identity check, the required core type, and a core
// that only becomes debuggable after the probe's debug-mailbox request.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chip/fake_core.h"
#include "stub_base/options.h"
#include "processor/chip_supp.h"

namespace {

struct Connect {
    FakeCore* core = new FakeCore;
    Chip_supp chip;
    std::string log;
    errmsg_t result = nullptr;
    std::uint8_t halted = 9, reset_seen = 9;

    explicit Connect(const Gdb_remote* config = nullptr) : chip(core, config) {
        ReportLog::Lines().clear();
        chip.PrcSetMessageCallback(ReportLog::Receive);
    }
    errmsg_t Run(bool reset, bool halt, int required = -1) {
        testing::internal::CaptureStderr();
        result = chip.PrcConnect(reset, halt, &halted, &reset_seen, required);
        log = testing::internal::GetCapturedStderr();
        return result;
    }
};

TEST(CortexMConnect, ResetAndHaltIdentifiesAnM4) {
    Connect c;
    c.core->halted = false;
    ASSERT_EQ(c.Run(true, true), nullptr) << c.log;
    EXPECT_NE(c.log.find("Nc: On debug connection - reset using system reset\n"), std::string::npos) << c.log;
    EXPECT_EQ(c.core->resets, 1);
    for (const char* line : {
             "Nc: debug interface type      = CoreSight DP (DAP DP ID 2BA01477) over SWD TAP 0",
             "Nc: processor type            = Cortex-M4 (CPU ID 00000C24) on DAP AP 0",
             "Nc: number of h/w breakpoints = 6",
             "Nc: number of flash patches   = 2",
             "Nc: number of h/w watchpoints = 4",
             "Pc: ( 30) Emulator Connected",
             "Pc: ( 40) Debug Halt",
             "Pc: ( 50) CPU ID",
         })
        EXPECT_TRUE(ReportLog::Has(line)) << line;
    EXPECT_TRUE(c.core->halted);
    EXPECT_EQ(c.halted, 1);  // stopped by the reset-vector catch, not by a later halt
    EXPECT_STREQ(c.chip.stop_reason, "VectorCatch:Reset (PC unknown: stack=0x00000000)");
    EXPECT_EQ(c.chip.stop_kind, 1);
    EXPECT_EQ(c.log.find("did not halt"), std::string::npos) << c.log;
    EXPECT_TRUE(c.chip.connected);
    EXPECT_TRUE(c.chip.identified);
    EXPECT_EQ(c.chip.ident_kind, 3);
    EXPECT_STREQ(c.chip.cpuname, "CM4");
    EXPECT_STREQ(c.chip.cpufamily, "Cortex-M");
    EXPECT_STREQ(c.chip.gcc_name, "cortex-m4");
    EXPECT_EQ(c.chip.cpuno, 4);
    EXPECT_EQ(c.chip.rev, 0);
    EXPECT_EQ(c.chip.revmin, 1);
    EXPECT_TRUE(c.chip.has_fp);
    EXPECT_EQ(c.chip.irqs, 64u);
    EXPECT_EQ(c.chip.access_mode, Mem_ap::ACCESS_SIZED);
    EXPECT_EQ(c.chip.csw_prot & ((1u << 30) | (1u << 27) | (1u << 26)), 0u);
    // The FP test left CPACR as it found it; the pre-reader watches it while running.
    EXPECT_EQ(c.core->cpacr, 0u);
    c.core->cpacr = 0;
    ASSERT_EQ(c.chip.monitors.Size(), 3u);
    EXPECT_STREQ(c.chip.monitors.At(0).message, "semihosting mailbox monitor");  // priority 5
    EXPECT_STREQ(c.chip.monitors.At(1).message, "debug entry monitor");
    EXPECT_STREQ(c.chip.monitors.At(2).message, "floating point pre-reader");
    // One poll while the core runs decodes DHCSR and refreshes the cached CPACR.
    c.core->halted = false;
    c.core->cpacr = 0x00F00000;
    std::uint8_t running = 9;
    EXPECT_EQ(c.chip.PrcMemWorkPoll(&running, nullptr, true), nullptr);
    EXPECT_EQ(running, 0);
    std::uint32_t cpacr = 0;
    EXPECT_EQ(c.chip.read_cache.Read(Processor::CPACR, &cpacr), nullptr);
    EXPECT_EQ(cpacr, 0x00F00000u);
    c.core->cpacr = 0;

    // The vector catch for reset stays armed with trace enabled.
    EXPECT_EQ(c.core->demcr & 0x01000001u, 0x01000001u);
}

TEST(CortexMConnect, PlainConnectHaltsWithoutReset) {
    Connect c;
    ASSERT_EQ(c.Run(false, true), nullptr) << c.log;
    EXPECT_EQ(c.core->resets, 0);
    EXPECT_EQ(c.log.find("On debug connection"), std::string::npos);
    EXPECT_EQ(c.halted, 0);  // as found before the halt
    EXPECT_TRUE(c.core->halted);
    EXPECT_TRUE(ReportLog::Has("Pc: ( 40) Debug Halt"));
}

TEST(CortexMConnect, CoreThatWillNotHaltGetsADebugResetOfTheDap) {
    Connect c;
    c.core->ignore_halt = true;
    ASSERT_EQ(c.Run(false, true), nullptr) << c.log;
    EXPECT_NE(c.log.find("Nc: Request debug reset of DAP\n"), std::string::npos) << c.log;
    ASSERT_FALSE(c.core->ctrl_writes.empty());
    EXPECT_NE(c.core->ctrl_writes.back() & (1u << 26), 0u);  // CDBGRSTREQ, left set
    EXPECT_TRUE(ReportLog::Has("Cannot halt processor"));
    EXPECT_TRUE(ReportLog::Has("Pc: ( 40) No Halt"));
    EXPECT_TRUE(c.chip.identified);  // the connect goes on without a halt
}

TEST(CortexMConnect, AttachNeitherResetsNorHalts) {
    Connect c;
    c.core->attach = true;
    ASSERT_EQ(c.Run(true, true), nullptr) << c.log;
    EXPECT_EQ(c.core->resets, 0);
    EXPECT_FALSE(c.core->halted);
    EXPECT_TRUE(ReportLog::Has("Pc: ( 40) No Halt on Attach"));
}

TEST(CortexMConnect, ScsIdentityCheck) {
    struct Case {
        std::uint32_t cpuid_word;
        std::uint32_t scs_cid;
        errmsg_t result;
        const char* cpuname;
    } cases[] = {
        {0x410FC241, 0xB105E00D, nullptr, "CM4"},
        {0x410FC241, 0xB105900D, nullptr, "CM4"},  // accepted on the second read
        {0x410FC241, 0x12345678, PRC_ERR_INVALID_ID, ""},
        {0x410CC601, 0x12345678, nullptr, "CM0+"},  // not enforced on M0 and M0+
    };
    for (const Case& k : cases) {
        Connect c;
        c.core->cpuid_word = k.cpuid_word;
        c.core->scs_cid = k.scs_cid;
        c.core->has_fpu = false;
        EXPECT_EQ(c.Run(false, false), k.result) << std::hex << k.scs_cid << "\n" << c.log;
        EXPECT_STREQ(c.chip.cpuname, k.cpuname);
        if (k.result == nullptr && k.cpuid_word == 0x410CC601) {
            EXPECT_STREQ(c.chip.gcc_name, "cortex-m0+");
            EXPECT_EQ(c.chip.access_mode, Mem_ap::ACCESS_WORD_ONLY);
            EXPECT_FALSE(c.chip.has_fp);
        }
    }
}

TEST(CortexMConnect, RequiredCoreTypeOnAnM33) {
    Connect c;
    c.core->cpuid_word = 0x410FD214;
    c.core->id_pfr1 = 0x10;  // Security Extension present
    EXPECT_EQ(c.Run(false, false, 4), PRC_ERR_INVALID_ID);
    EXPECT_TRUE(ReportLog::Has("Nc: core attached (CM-33) is not the type required (CM-4)\n"));
    EXPECT_NE(c.log.find("Nc: failed to read identifying information - Ep(03). Invalid ID for processor.\n"),
              std::string::npos)
        << c.log;
    EXPECT_TRUE(c.chip.has_fp);  // the FP test ran first
    EXPECT_FALSE(c.chip.identified);
    EXPECT_EQ(c.chip.csw_prot & (1u << 30), 0u);

    Connect any;
    any.core->cpuid_word = 0x410FD214;
    any.core->id_pfr1 = 0;  // no Security Extension: accesses are made non-secure
    EXPECT_EQ(any.Run(false, false, 33), nullptr) << any.log;
    EXPECT_STREQ(any.chip.cpuname, "CM33");
    EXPECT_EQ(any.chip.csw_prot & (1u << 30), 1u << 30);
}

TEST(CortexMConnect, MailboxWakesAZeroCpuid) {
    // CPUID 0 with DeviceEn clear: two mailbox requests, then not debuggable (the reset
    // request rules out the connect's retry).
    Connect c;
    c.core->cpuid_word = 0;
    c.core->device_en = false;
    EXPECT_EQ(c.Run(true, false), PRC_ERR_NOT_DEBUGGABLE);
    EXPECT_EQ(c.core->mailbox_requests, 2);
    EXPECT_EQ(c.core->mailbox_request_word, 7);
    EXPECT_TRUE(ReportLog::Has("Nc: Debug bus (MemAP 0x0) connected but not set for debug found not debuggable"
                               " after reset"));
    EXPECT_FALSE(c.chip.connected);

    // With DeviceEn set a zero part number is an unknown core at once.
    Connect u;
    u.core->cpuid_word = 0;
    u.core->has_fpu = false;
    EXPECT_EQ(u.Run(false, false), nullptr) << u.log;
    EXPECT_EQ(u.core->mailbox_requests, 0);
    EXPECT_EQ(u.chip.cpuno, 255);
    EXPECT_STREQ(u.chip.cpuname, "<unknown>");
    EXPECT_TRUE(ReportLog::Has("Nc: processor type            = <unknown> (CPU ID 00000000) on DAP AP 0"));
}

TEST(CortexMConnect, DeviceEnClearReportsWhatWasAsked) {
    Connect c;
    c.core->device_en = false;
    EXPECT_EQ(c.Run(false, true), PRC_ERR_NOT_DEBUGGABLE);
    EXPECT_TRUE(ReportLog::Has("Nc: Debug bus (MemAP 0x0) connected but not set for debug found not debuggable"
                               " after stop "));
    // A retry with the reset request follows a failure without one.
    EXPECT_TRUE(ReportLog::Has("Nc: connection failed - Ep(01). Target marked as not debuggable... Retrying"));
}

TEST(CortexMConnect, FailedCpacrReadIsReturned) {
    Connect c;
    c.core->faulting.insert(0xE000ED88);
    errmsg_t e = c.Run(false, false);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "Em(12). Target rejected debug access at location 0xE000ED88");
    EXPECT_NE(c.log.find("Nc: failed to read CM4/CM7 CPACR - "), std::string::npos) << c.log;
    EXPECT_NE(c.log.find("Nc: failed to determine floating point support - "), std::string::npos) << c.log;
}

TEST(CortexMConnect, DestroyingTheChipClosesWithItsOwnFaultTexts) {
    // The close runs while the chip object is whole: a faulting DHCSR during the close
    // reaches the chip's fault text, not the MEM-AP layer's unimplemented one.
    auto c = std::make_unique<Connect>();
    ASSERT_EQ(c->Run(false, true), nullptr) << c->log;
    c->core->faulting.insert(0xE000EDF0);
    testing::internal::CaptureStderr();
    c.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Nc: error closing down debug session - Em(12). Target rejected debug access at location "
                       "0xE000EDF0"),
              std::string::npos)
        << log;
}

}  // namespace

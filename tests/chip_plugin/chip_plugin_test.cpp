// The chip-support plug-in host: finding the chip and loading its plug-in from Library/
// beside the executable, the plug-in-first rule with the decline text recognised by its
// content, the chip set-up with crystal/PLL, and plug-in names that would reach outside
// Library/ (refused before anything is opened).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "chip/fake_core.h"
#include "stub_base/dir_path.h"
#include "stub_base/options.h"
#include "processor/chip_supp.h"

namespace {

struct standin_control_t {
    int setup_mode;
    int fault_mode;
    int setup_calls;
    int xtal_calls;
    int xtal_khz;
    int pll_khz;
    int clock_calls;
};

const char kOpenFailed[] = "Nc: chip initialization failed - Ec(05). Can't open support plugin for chip.\n";

std::vector<std::pair<std::string, int>>& reports() {
    static std::vector<std::pair<std::string, int>> r;
    return r;
}
void report_receiver(const char* text, int level) { reports().emplace_back(text, level); }

struct PluginChip {
    Gdb_remote config;
    FakeCore* core = new FakeCore;
    std::unique_ptr<Chip_supp> chip;
    std::string log;

    explicit PluginChip(const char* library, bool with_dirs = true, const char* vendor = "Bralt") {
        config.vendor = vendor;
        config.package = "SIMCM4";
        config.support_library = library;
        config.part_dirs = new_dir_path('/', ':', 16);
        if (with_dirs) config.part_dirs->AddDir(PELLOW_SOURCE_DIR "/tests/fixtures/parts");
        chip = std::make_unique<Chip_supp>(core, &config);
        chip->SetReportCallback(report_receiver);
        reports().clear();
    }
    bool Load() {
        testing::internal::CaptureStderr();
        const bool ok = chip->LoadSupportPlugin();
        log = testing::internal::GetCapturedStderr();
        return ok;
    }
    // The last line of the load's log (the search notes come before it).
    std::string LastLine() const {
        const std::size_t end = log.size() > 0 && log.back() == '\n' ? log.size() - 1 : log.size();
        const std::size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
        return log.substr(start == std::string::npos ? 0 : start + 1);
    }
    standin_control_t* Control() {
        auto* c = static_cast<standin_control_t*>(dlsym(chip->plugin.library, "standin_control"));
        if (c != nullptr) *c = standin_control_t{};
        return c;
    }
};

TEST(ChipPlugin, LoadsAndBindsTheStandIn) {
    PluginChip p("libchipstandin.so");
    ASSERT_TRUE(p.Load()) << p.log;
    ASSERT_TRUE(p.chip->plugin_bound);
    EXPECT_EQ(*p.chip->plugin.chip, p.chip.get());
    EXPECT_STREQ(p.chip->chip_xml_path, "simcm4_part.xml");
    EXPECT_NE(p.chip->plugin.ChipSetup, nullptr);
    EXPECT_NE(p.chip->plugin.MemBFaultErr, nullptr);
    EXPECT_EQ(p.chip->plugin.MemDPFaultErr, nullptr);
    EXPECT_EQ(p.chip->plugin.PrcGetState, nullptr);
    ASSERT_NE(p.Control(), nullptr);

    // Entries the plug-in has answer; the others fall back on the chain.
    char cause[32] = "";
    EXPECT_EQ(p.chip->PrcStateGetResetCause(cause, sizeof cause), nullptr);
    EXPECT_STREQ(cause, "Watchdog");
    EXPECT_EQ(p.chip->ChipSwvSupport(0), 1);
    p.chip->GetClockFreq();
    EXPECT_EQ(p.chip->clock_khz, 12000);
    EXPECT_TRUE(p.chip->clock_accurate);
    char xtal[32] = "kept";
    p.chip->GetXtalPll(xtal);  // the plug-in has no ChipGetXtalPll: the text stays
    EXPECT_STREQ(xtal, "kept");
}

TEST(ChipPlugin, DecliningSetupStillGetsCrystalAndPll) {
    PluginChip p("libchipstandin.so");
    ASSERT_TRUE(p.Load()) << p.log;
    standin_control_t* ctl = p.Control();
    ASSERT_EQ(p.chip->PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    p.chip->xtal_khz = 12000;
    p.chip->pll_khz = 48000;
    EXPECT_EQ(p.chip->SetupChip(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(ctl->setup_calls, 1);
    EXPECT_EQ(ctl->xtal_calls, 1);
    EXPECT_EQ(ctl->xtal_khz, 12000);
    EXPECT_EQ(ctl->pll_khz, 48000);
    EXPECT_TRUE(p.chip->part_info_read);
    EXPECT_TRUE(p.core->halted);
    ASSERT_FALSE(reports().empty());
    EXPECT_EQ(reports().back(), std::make_pair(std::string("Bralt: SIMCM4"), 1));
}

TEST(ChipPlugin, AnyOtherSetupAnswerIsFinal) {
    struct Case {
        int mode;
        const char* result;
    } cases[] = {{1, nullptr}, {2, "Standin: chip set-up failed"}};
    for (const Case& k : cases) {
        PluginChip p("libchipstandin.so");
        ASSERT_TRUE(p.Load()) << p.log;
        standin_control_t* ctl = p.Control();
        ctl->setup_mode = k.mode;
        p.chip->xtal_khz = 12000;
        p.chip->pll_khz = 48000;
        // Not even connected: the plug-in's answer replaces the whole built-in set-up.
        errmsg_t e = p.chip->SetupChip(nullptr, 0, nullptr);
        if (k.result == nullptr)
            EXPECT_EQ(e, nullptr);
        else
            EXPECT_STREQ(e, k.result);
        EXPECT_EQ(ctl->xtal_calls, 0);
        EXPECT_FALSE(p.chip->part_info_read);
    }
}

TEST(ChipPlugin, FaultTextFromThePlugin) {
    PluginChip p("libchipstandin.so");
    ASSERT_TRUE(p.Load()) << p.log;
    standin_control_t* ctl = p.Control();
    ctl->fault_mode = 1;
    EXPECT_STREQ(p.chip->MemBFaultErr(0x100), "Standin: bus fault in protected flash");
    ctl->fault_mode = 0;  // declines by content: the chip's own text
    EXPECT_STREQ(p.chip->MemBFaultErr(0x100), "Em(12). Target rejected debug access at location 0x00000100");
    // No MemDPFaultErr in the plug-in.
    EXPECT_STREQ(p.chip->MemDPFaultErr(0x100), "Em(17). Debug port inaccessible after access at location 0x00000100");
    EXPECT_EQ(chip_plugin_answer("Ec(03). No plugin support."), CHIP_NO_PLUGIN_SUPPORT);
}

TEST(ChipPlugin, PostResetHandlingRefreshesTheClock) {
    PluginChip p("libchipstandin.so");
    ASSERT_TRUE(p.Load()) << p.log;
    standin_control_t* ctl = p.Control();
    ASSERT_EQ(p.chip->PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    p.chip->clock_khz = 0;
    EXPECT_EQ(p.chip->PrcPostResetHandling(false, true), nullptr);
    EXPECT_EQ(ctl->clock_calls, 1);
    EXPECT_EQ(p.chip->clock_khz, 12000);
}

TEST(ChipPlugin, LibraryWithoutChipSymbolIsRefused) {
    PluginChip p("libchipstandin_nochip.so");
    EXPECT_FALSE(p.Load());
    EXPECT_EQ(p.LastLine(), kOpenFailed);
    EXPECT_FALSE(p.chip->plugin_bound);
    char cause[16] = "x";
    p.chip->PrcStateGetResetCause(cause, sizeof cause);
    EXPECT_STREQ(cause, "Unknown");
}

TEST(ChipPlugin, MissingLibraryIsReported) {
    PluginChip p("libchipnothere.so");
    EXPECT_FALSE(p.Load());
    EXPECT_EQ(p.LastLine(), kOpenFailed);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], std::make_pair(std::string("Ec(03). Library plugin not found."), 0));
}

TEST(ChipPlugin, NamesWithADirectoryPartAreRefusedUnopened) {
    const std::string absolute = std::string(PELLOW_BIN_DIR) + "/libchipcanary.so";
    unsetenv("CHIP_CANARY_LOADED");
    for (const char* name : {"../libchipcanary.so", "sub/libchipcanary.so", absolute.c_str(), "..", ".",
                             "Library\\libchipstandin.so", "c:libchipstandin.so"}) {
        PluginChip p(name);
        EXPECT_FALSE(p.Load()) << name;
        EXPECT_EQ(p.LastLine(), kOpenFailed) << name;
        EXPECT_TRUE(reports().empty()) << name;
        EXPECT_FALSE(p.chip->plugin_bound);
    }
    EXPECT_EQ(std::getenv("CHIP_CANARY_LOADED"), nullptr);
    // The canary is loadable where those names point: only the names kept it out.
    EXPECT_EQ(dlopen(absolute.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(ChipPlugin, ChipLookupFailures) {
    {
        PluginChip p("libchipstandin.so", true, "");
        EXPECT_FALSE(p.Load());
        EXPECT_EQ(p.LastLine(), "Nc: chip initialization failed - Ec(03). Vendor string is empty - but one is required\n");
    }
    {
        PluginChip p("libchipstandin.so", false);
        EXPECT_FALSE(p.Load());
        EXPECT_NE(p.log.find("Nc: Didn't find chip 'SIMCM4' vendor 'Bralt' in any part information directory\n"),
                  std::string::npos)
            << p.log;
        EXPECT_NE(p.log.find("Ea: part information directories - none set\n"), std::string::npos) << p.log;
        EXPECT_NE(p.log.find("Nc: chip initialization failed - Ec(04). Chip name unknown in library.\n"),
                  std::string::npos);
    }
    {
        PluginChip p(nullptr);
        p.chip->part.part[0] = 'X';  // "XIMCM4" is not in the directory
        EXPECT_FALSE(p.Load());
        EXPECT_NE(p.log.find("Ea: part information directories:\nEa: -x \"" PELLOW_SOURCE_DIR "/tests/fixtures/parts\"\n"),
                  std::string::npos)
            << p.log;
    }
}

TEST(ChipPlugin, BuiltInSetupHaltsUnlessAttached) {
    for (bool attach : {false, true}) {
        PluginChip p(nullptr);
        ASSERT_TRUE(p.Load()) << p.log;
        ASSERT_EQ(p.chip->PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
        p.core->halted = false;
        p.chip->halted = false;
        p.core->attach = attach;
        p.chip->xtal_khz = 12000;  // no plug-in: nothing to hand it to
        EXPECT_EQ(p.chip->SetupChip(nullptr, 0, nullptr), nullptr) << attach;
        EXPECT_EQ(p.core->halted, !attach);
        EXPECT_STREQ(p.chip->chipname, "SIMCM4");
        EXPECT_TRUE(p.chip->has_flash);
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back().first, "Bralt: SIMCM4");
    }
}

TEST(ChipPlugin, PartCm3RunsWithoutAPartName) {
    PluginChip p(nullptr);
    chip_part_data_set_part(&p.chip->part, "cm3");
    EXPECT_TRUE(p.Load()) << p.log;  // the vendor's default chip is found
    PluginChip q(nullptr, false);
    chip_part_data_set_part(&q.chip->part, "cm3");
    q.Load();
    EXPECT_EQ(q.chip->part.part, nullptr);
    EXPECT_EQ(q.chip->SetupChip(nullptr, 0, nullptr), CHIP_ERR_BAD_SETUP);
}

}  // namespace

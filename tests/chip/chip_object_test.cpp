// The chip object without a chip-support plug-in: its built-in answers, the probe connect
// with the flash-run method "hard", the fault texts with probe diagnostics, the reset-type
// vocabulary and the Cortex-M part predicates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "chip/fake_core.h"
#include "stub_base/options.h"
#include "processor/chip_supp.h"

namespace {

// A chip on a fake core, with its messages sent to the shared ReportLog. The chip takes over the
// core and deletes it, so this struct must not, and core is valid only as long as chip. core is
// declared first because chip is built from it. The log is static, so it is cleared for each new
// chip.
struct Chip {
    FakeCore* core = new FakeCore;
    Chip_supp chip;
    explicit Chip(const Gdb_remote* config = nullptr) : chip(core, config) {
        ReportLog::Lines().clear();
        chip.PrcSetMessageCallback(ReportLog::Receive);
    }
};

// Outputs and fields are filled with other values beforehand, so that each expected answer must
// have been written by the call.
TEST(ChipObject, BuiltInAnswersWithoutPlugin) {
    Chip c;
    char cause[32] = "x";
    EXPECT_EQ(c.chip.PrcStateGetResetCause(cause, sizeof cause), nullptr);
    EXPECT_STREQ(cause, "Unknown");
    EXPECT_EQ(c.chip.ChipSwvSupport(0), 1);

    char xtal[16] = "stale";
    c.chip.GetXtalPll(xtal);
    EXPECT_STREQ(xtal, "");
    EXPECT_EQ(c.chip.SetXtalPll(12000, 48000), nullptr);
    // A nonzero clock marked as accurate shows that GetClockFreq resets both fields when it has no
    // plug-in to ask.
    c.chip.clock_khz = 5;
    c.chip.clock_accurate = true;
    c.chip.GetClockFreq();
    EXPECT_EQ(c.chip.clock_khz, 0);
    EXPECT_FALSE(c.chip.clock_accurate);
    EXPECT_EQ(c.chip.CheckVectorsAfterWrite(&c.chip, 0, nullptr, 0), 0);
}

// The core's state is changed behind the chip's back after the connect. An answer kept from an
// earlier call would therefore be wrong, in both directions.
TEST(ChipObject, GetStateIsTheStateRead) {
    Chip c;
    ASSERT_EQ(c.chip.PrcConnect(false, true, nullptr, nullptr, -1), nullptr);
    // The core runs: PrcGetState reads DHCSR now, as PrcStateRead does.
    c.core->halted = false;
    std::uint8_t halted = 9;
    char text[128];
    EXPECT_EQ(c.chip.PrcGetState(&halted, text, false), nullptr);
    EXPECT_EQ(halted, 0);
    EXPECT_STREQ(text, "Running");
    c.core->halted = true;
    EXPECT_EQ(c.chip.PrcGetState(&halted, text, false), nullptr);
    EXPECT_EQ(halted, 1);
    EXPECT_STREQ(text, "Stopped");
}

TEST(ChipObject, HardFlashRunSkipsTheCoreConnect) {
    Gdb_remote config;
    config.flash_run = "hard";
    Chip c(&config);
    // Neither 0 nor 1, so the zeros expected below prove that both outputs are written even when
    // the core connect is left out.
    std::uint8_t halted = 7, reset_seen = 7;
    EXPECT_EQ(c.chip.PrcConnect(true, true, &halted, &reset_seen, -1), nullptr);
    EXPECT_EQ(c.core->connects, 1);
    // The method reaches the probe connect as a flag, together with the chip as context and a
    // completion callback.
    EXPECT_TRUE(c.core->connect_hard);
    EXPECT_EQ(c.core->connect_context, &c.chip);
    EXPECT_NE(c.core->connect_completion, nullptr);
    // The fake counts TAP reads, and a core connect makes one, as the next test shows. None here
    // means that only the probe was connected.
    EXPECT_EQ(c.core->tap_reads, 0);  // no core connect
    EXPECT_FALSE(c.chip.connected);
    EXPECT_EQ(halted, 0);
    EXPECT_EQ(reset_seen, 0);
}

TEST(ChipObject, SoftFlashRunConnectsTheCore) {
    Gdb_remote config;
    config.flash_run = "system";
    Chip c(&config);
    // Both output pointers may be null.
    EXPECT_EQ(c.chip.PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    EXPECT_FALSE(c.core->connect_hard);
    EXPECT_EQ(c.core->tap_reads, 1);
    EXPECT_TRUE(c.chip.connected);

    // A probe connect failure is returned and nothing else happens.
    c.core->connect_result = "probe says no";
    // The counter still holds the read of the first connect; from zero, it shows that the failed
    // probe connect stopped before the core.
    c.core->tap_reads = 0;
    EXPECT_STREQ(c.chip.PrcConnect(false, false, nullptr, nullptr, -1), "probe says no");
    EXPECT_EQ(c.core->tap_reads, 0);
}

TEST(ChipObject, StatePollCallbackPollsTheCore) {
    Chip c;
    ASSERT_EQ(c.chip.PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    // Leftover text from an earlier stop. Polling a running core must clear it, or an old reason
    // would be shown for the next stop.
    std::snprintf(c.chip.stop_reason, sizeof c.chip.stop_reason, "%s", "old");
    c.core->halted = false;
    // The callback gets the chip as its argument. For a running core it returns 0 and leaves no
    // poll text.
    EXPECT_EQ(Chip_supp::StatePollCallback(&c.chip), 0);
    EXPECT_EQ(c.chip.poll_text, nullptr);
    EXPECT_FALSE(c.chip.halted);
    EXPECT_STREQ(c.chip.stop_reason, "");
}

TEST(ChipObject, FaultTextsWithProbeDiagnostics) {
    Chip c;
    ASSERT_EQ(c.chip.PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    struct Case {
        std::uint32_t trace;
        int diagnostics_status;
        std::string expected_tail;
    } cases[] = {
        {0, 0, ""},
        {0x10000, 0, "\n\nACK OK Response:     7\n"},
        {0x10000, 4, ""},  // the diagnostics cannot be read: the text stays as it was
    };
    // The tail needs both the trace bit 0x10000 and a diagnostics read with status 0. Both fault
    // texts follow the same rule, so each case checks the two of them.
    for (const Case& k : cases) {
        c.chip.chip_trace = k.trace;
        c.core->diagnostics_status = k.diagnostics_status;
        // Making a std::string compares the text by content and copies it before the next call.
        EXPECT_EQ(std::string(c.chip.MemBFaultErr(0x20000010)),
                  "Em(12). Target rejected debug access at location 0x20000010" + k.expected_tail);
        EXPECT_EQ(std::string(c.chip.MemDPFaultErr(0x40)),
                  "Em(17). Debug port inaccessible after access at location 0x00000040" + k.expected_tail);
    }
    // A rejected target read reaches the caller as the chip's fault text.
    c.chip.chip_trace = 0;
    // From here on the fake core rejects accesses to this address.
    c.core->faulting.insert(0x30000000);
    std::uint32_t w = 0;
    EXPECT_STREQ(c.chip.MemReadWord(0x30000000, &w, true, nullptr),
                 "Em(12). Target rejected debug access at location 0x30000000");
}

// Matching is exact and case matters. A null method quietly means system, kind 5, while an empty
// or unknown one gives the same kind but also prints a line.
TEST(ResetType, Parse) {
    struct Case {
        const char* text;
        int kind;
        bool unknown_line;
    } cases[] = {
        {nullptr, 5, false}, {"core", 2, false}, {"corevc", 3, false},  {"system", 5, false},
        {"hard", 6, false},  {"soft", 1, false}, {"romstall", 4, false}, {"Core", 5, true},
        {"", 5, true},       {"sysresetreq", 5, true},
    };
    for (const Case& k : cases) {
        reset_type_record_t r;
        // Captured anew for each case, so the expected line, or silence, belongs to this one call.
        testing::internal::CaptureStderr();
        EXPECT_EQ(reset_type_parse(&r, k.text), k.kind) << (k.text ? k.text : "null");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.kind, k.kind);
        if (k.unknown_line)
            EXPECT_EQ(log, "Nc: unknown Cortex reset method '" + std::string(k.text) +
                               "' - defaulting to 'system'\n");
        else
            EXPECT_EQ(log, "");
    }
}

// Walks the kinds 0 to 6, which index both tables. The levels group them by strength: 1 for soft,
// core and corevc, 2 for romstall and system, 3 for hard. Kind 0 is the unset state and has a name
// too.
TEST(ResetType, NamesLevelsAndPredicates) {
    const char* names[] = {"<unset reset type>", "soft", "core", "corevc", "romstall", "system", "hard"};
    const int levels[] = {0, 1, 1, 1, 2, 2, 3};
    for (int kind = 0; kind <= 6; ++kind) {
        EXPECT_STREQ(reset_type_name(kind), names[kind]);
        reset_type_record_t r{kind};
        EXPECT_EQ(reset_type_level(&r), levels[kind]);
        EXPECT_EQ(reset_type_is_soft(&r), kind == 1);
        // corevc counts as a core reset as well, so it satisfies two predicates.
        EXPECT_EQ(reset_type_is_core(&r), kind == 2 || kind == 3);
        EXPECT_EQ(reset_type_is_corevc(&r), kind == 3);
        EXPECT_EQ(reset_type_is_romstall(&r), kind == 4);
    }
    // Numbers just outside the table, on either side, give null rather than a placeholder text.
    EXPECT_EQ(reset_type_name(7), nullptr);
    EXPECT_EQ(reset_type_name(-1), nullptr);
}

TEST(ResetType, ConnectResetSelectsTheSystemReset) {
    // romstall, system and hard connect resets use SYSRESETREQ; corevc uses the core reset.
    struct Case {
        const char* method;
        const char* line;
    } cases[] = {
        {"romstall", "Nc: On debug connection - reset using system reset\n"},
        {"corevc", "Nc: On debug connection - reset using core reset\n"},
        {"core", "Nc: On debug connection - reset using core reset\n"},
    };
    for (const Case& k : cases) {
        Gdb_remote config;
        config.connect_reset = k.method;
        Chip c(&config);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.chip.PrcConnect(true, true, nullptr, nullptr, -1), nullptr) << k.method;
        const std::string log = testing::internal::GetCapturedStderr();
        // A search rather than a full comparison, as the connect may print other lines too.
        EXPECT_NE(log.find(k.line), std::string::npos) << k.method << "\n" << log;
    }
}

// 0xC20 is the Cortex-M0 and 0xC60 the Cortex-M0+. The M0+ has no cycle counter yet counts as not
// an M0, so neither predicate can stand in for the other.
TEST(ProcessorCM, PartPredicates) {
    struct Case {
        std::uint32_t part;
        bool cycle_counter;
        bool not_m0;
    } cases[] = {
        {0xC20, false, false}, {0xC60, false, true}, {0xC23, true, true}, {0xC24, true, true}, {0xD21, true, true},
    };
    Chip c;
    for (const Case& k : cases) {
        // The field is set directly to the bare part number, so no connect is needed and one chip
        // serves all the cases.
        c.chip.cpuid = k.part;
        Processor_CM* cm = &c.chip;
        EXPECT_EQ(cm->HasCycleCounter(), k.cycle_counter) << std::hex << k.part;
        EXPECT_EQ(cm->IsNotCortexM0(), k.not_m0) << std::hex << k.part;
    }
}

TEST(ProcessorCM, ComponentIdAndDestructionThroughSecondaryBases) {
    Chip* c = new Chip;
    ASSERT_EQ(c->chip.PrcConnect(false, false, nullptr, nullptr, -1), nullptr);
    std::uint32_t id = 0;
    Processor_CM* cm = &c->chip;
    EXPECT_EQ(cm->ReadComponentId(0xE000E000, &id), nullptr);
    // The word is put together from four ID registers that hold one byte each, lowest first: 0x0D,
    // 0xE0, 0x05 and 0xB1 at offsets 0xFF0 to 0xFFC.
    EXPECT_EQ(id, 0xB105E00Du);
    // The third of the four ID registers, so the read fails partway and the error must still be
    // returned.
    c->core->faulting.insert(0xE000EFF8);
    EXPECT_NE(cm->ReadComponentId(0xE000E000, &id), nullptr);
    delete c;

    // Deleting through a secondary base runs the whole chain's destruction (the probe
    // interface goes with the MEM-AP layer; the sanitizer sees any leak).
    Chip_supp* chip = new Chip_supp(new FakeCore, nullptr);
    // The conversion may move the pointer to a base part inside the object. Deleting through it is
    // valid only while Processor_A9 has a virtual destructor, so that must stay if the class chain
    // changes.
    Processor_A9* a9 = chip;
    delete a9;
}

}  // namespace

// Recovery of the probe link after an access whose request timed out: the probe server may
// still answer it late, and each late answer is taken by the next request, so the errors are
// cleared until a clear comes back in step (at most three) before the access runs again.
// A probe interface whose clears meet a given number of stale answers shows the count.
#include <gtest/gtest.h>

#include "chip/fake_core.h"
#include "processor/emu_if.h"
#include "processor/probe_status.h"
#include "processor/processor_base.h"

namespace {

class StaleAnswers : public FakeCore {
public:
    int stale = 0;   // clears still to meet a late answer of an earlier request
    int clears = 0;
    errmsg_t EmuClearErrors(std::uint8_t* summary) override {
        ++clears;
        if (stale > 0) {
            --stale;
            return probe_status_text(0xC0);  // the answer belongs to another request
        }
        return FakeCore::EmuClearErrors(summary);
    }
};

TEST(LinkRetry, ClearsUntilAnAnswerComesBackInStepThenRunsTheAccessAgain) {
    const errmsg_t timed_out = probe_status_text(0x84);
    ASSERT_TRUE(probe_link_fault(timed_out));
    struct Case {
        int stale;
        bool recovers;
        int clears;
    };
    const Case cases[] = {{0, true, 1}, {1, true, 2}, {2, true, 3}, {3, false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stale);
        StaleAnswers emu;
        emu.stale = c.stale;
        int runs = 0;
        const errmsg_t e = emu_link_retry(&emu, [&]() -> errmsg_t { return ++runs == 1 ? timed_out : nullptr; });
        EXPECT_EQ(emu.clears, c.clears);
        if (c.recovers) {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(runs, 2);
        } else {
            EXPECT_EQ(e, timed_out);  // the access's own failure, not the clear's
            EXPECT_EQ(runs, 1);
        }
    }
    // A failure that is no link fault is the access's answer: nothing is cleared or repeated.
    StaleAnswers emu;
    int runs = 0;
    EXPECT_EQ(emu_link_retry(&emu, [&]() -> errmsg_t { return ++runs, PRC_ERR_CANNOT_HALT; }), PRC_ERR_CANNOT_HALT);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(emu.clears, 0);
}

}  // namespace

// Per-thread transfer queues: capacity, FIFO order per thread, slot reuse after release,
// the empty pop and the limit of the thread map.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "source/pellow/xfer_queue.h"

namespace {

// A Store sets up a queue store for one test and destroys it at the end of the scope. The queue
// calls take no thread argument: each works on the slot that belongs to the calling thread, which
// is why the tests start threads to get further slots. Those threads run one after another,
// through join() or a phase counter, so calls on a store do not overlap.
struct Store {
    XferQueueStore_t s;
    Store() { XferQueue_Init(&s); }
    ~Store() { XferQueue_Destroy(&s); }
};

TEST(XferQueue, FullAfter8191AndEmptyPop) {
    Store st;
    std::uint8_t reg = 0xEE;
    std::uint32_t write = 7, value = 7;
    // The thread has no slot yet, so this pop makes one and answers empty, not no-slot.
    EXPECT_EQ(XferQueue_Pop(&st.s, &reg, &write, &value), XFERQUEUE_EMPTY) << "first pop creates a slot";
    EXPECT_EQ(reg, 0xEE) << "an empty pop changes nothing";
    for (int i = 0; i < 8191; ++i) ASSERT_EQ(XferQueue_Push(&st.s, 13, 1, static_cast<std::uint32_t>(i)), XFERQUEUE_OK) << i;
    EXPECT_EQ(XferQueue_Push(&st.s, 13, 1, 0), XFERQUEUE_FULL);
    t_XferQueueSlot* slot = XferQueue_CurrentSlot(&st.s);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->entries, 8191u);
    EXPECT_EQ(slot->writes, 8191);
    // Wrap-around: pop one, push one, order kept.
    ASSERT_EQ(XferQueue_Pop(&st.s, &reg, &write, &value), XFERQUEUE_OK);
    EXPECT_EQ(value, 0u);
    // The pop above freed one place in the full ring, so this push fits. The loop below then takes
    // the 8190 remaining writes, values 1 to 8190, and the read entry must come out last.
    ASSERT_EQ(XferQueue_Push(&st.s, 15, 0, XFERQUEUE_READ_PLACEHOLDER), XFERQUEUE_OK);
    for (int i = 1; i < 8191; ++i) ASSERT_EQ(XferQueue_Pop(&st.s, &reg, &write, &value), XFERQUEUE_OK);
    ASSERT_EQ(XferQueue_Pop(&st.s, &reg, &write, &value), XFERQUEUE_OK);
    EXPECT_EQ(reg, 15);
    EXPECT_EQ(write, 0u);
    EXPECT_EQ(value, XFERQUEUE_READ_PLACEHOLDER);
    // The two counters hold what is still queued, not a running total: each pop takes its entry
    // off again.
    EXPECT_EQ(slot->reads, 0);
    EXPECT_EQ(slot->writes, 0);
    EXPECT_EQ(XferQueue_Pop(&st.s, &reg, &write, &value), XFERQUEUE_EMPTY);
}

TEST(XferQueue, TwoThreadsKeepSeparateFifoRings) {
    Store st;
    // The threads take turns, as the server mutex makes callers do: A pushes, B pushes,
    // B pops, A pops, then both release.
    std::thread a, b;
    std::vector<std::uint32_t> got_a, got_b;
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;
    // Each worker waits for its phase, acts and moves the counter on: A pushes at 0, B pushes at
    // 1, B pops at 2 and A pops at 3. B popping first is the point, because a shared ring would
    // hand it A's 100 instead of 200.
    auto worker = [&](std::uint32_t base, int my_push, int my_pop, std::vector<std::uint32_t>* out) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return phase == my_push; });
        for (std::uint32_t i = 0; i < 3; ++i) XferQueue_Push(&st.s, 5, 1, base + i);
        ++phase;
        cv.notify_all();
        cv.wait(lk, [&] { return phase == my_pop; });
        std::uint8_t reg;
        std::uint32_t w, v;
        while (XferQueue_Pop(&st.s, &reg, &w, &v) == XFERQUEUE_OK) out->push_back(v);
        ++phase;
        cv.notify_all();
        // Neither thread releases before both have popped. The lock is held again after the wait,
        // so the releases follow one another.
        cv.wait(lk, [&] { return phase == 4; });
        EXPECT_EQ(XferQueue_Release(&st.s), XFERQUEUE_OK);
        EXPECT_EQ(XferQueue_Release(&st.s), XFERQUEUE_NO_SLOT);
    };
    a = std::thread(worker, 100u, 0, 3, &got_a);
    b = std::thread(worker, 200u, 1, 2, &got_b);
    a.join();
    b.join();
    EXPECT_EQ(got_a, (std::vector<std::uint32_t>{100, 101, 102}));
    EXPECT_EQ(got_b, (std::vector<std::uint32_t>{200, 201, 202}));
    EXPECT_EQ(st.s.in_use, 0);
    // Releasing lowers the number in use but not the number allocated; the slots stay for later
    // threads.
    EXPECT_EQ(st.s.allocated, 2);
}

TEST(XferQueue, ReleasedSlotIsReusedEmptyByAnotherThread) {
    Store st;
    std::thread([&] {
        XferQueue_Push(&st.s, 1, 1, 42);
        // The push already made a slot for this thread, so an explicit create is refused.
        EXPECT_EQ(XferQueue_Create(&st.s, 16), XFERQUEUE_NO_SLOT) << "already has a slot";
        XferQueue_Release(&st.s);
    }).join();
    std::thread([&] {
        ASSERT_EQ(XferQueue_Create(&st.s, 16), XFERQUEUE_OK);
        EXPECT_EQ(XferQueue_FindSlot(&st.s), 0) << "the same record";
        // The 16 asked for has no effect on a reused record, which keeps the ring made by the
        // first thread's push.
        EXPECT_EQ(XferQueue_CurrentSlot(&st.s)->capacity, XFERQUEUE_DEFAULT_CAPACITY) << "ring keeps its size";
        std::uint8_t reg;
        std::uint32_t w, v;
        // The 42 left by the first thread must not reach the next owner.
        EXPECT_EQ(XferQueue_Pop(&st.s, &reg, &w, &v), XFERQUEUE_EMPTY);
        XferQueue_Release(&st.s);
    }).join();
    EXPECT_EQ(st.s.allocated, 1);
}

TEST(XferQueue, ReleasedThreadFindsNewSlotBehindAnotherMapping) {
    Store st;
    ASSERT_EQ(XferQueue_Create(&st.s, 8), XFERQUEUE_OK);  // this thread: slot 0, map entry 0
    std::thread other([&] { ASSERT_EQ(XferQueue_Create(&st.s, 8), XFERQUEUE_OK); });  // slot 1, entry 1
    other.join();
    ASSERT_EQ(XferQueue_Release(&st.s), XFERQUEUE_OK);
    // The other thread ended without releasing, so its mapping is still there and must not be
    // taken for this thread's.
    EXPECT_EQ(XferQueue_FindSlot(&st.s), -1);
    ASSERT_EQ(XferQueue_Create(&st.s, 8), XFERQUEUE_OK);
    EXPECT_EQ(XferQueue_FindSlot(&st.s), 0);
    ASSERT_EQ(XferQueue_Push(&st.s, 2, 0, 1), XFERQUEUE_OK);
    // A write argument of 0 counts as a read.
    EXPECT_EQ(XferQueue_CurrentSlot(&st.s)->reads, 1);
}

TEST(XferQueue, NinetySeventhThreadGetsNoSlot) {
    Store st;
    for (int i = 0; i < XFERQUEUE_MAP_ENTRIES; ++i)
        std::thread([&] { ASSERT_EQ(XferQueue_Create(&st.s, 4), XFERQUEUE_OK); }).join();
    // Threads that have ended keep their slots until released, as sessions would.
    EXPECT_EQ(st.s.in_use, XFERQUEUE_MAP_ENTRIES);
    std::thread([&] {
        EXPECT_EQ(XferQueue_Create(&st.s, 4), XFERQUEUE_NO_MEMORY);
        // A push normally makes the missing slot itself; with the map full it cannot, and reports
        // no-slot where create reports no-memory.
        EXPECT_EQ(XferQueue_Push(&st.s, 1, 1, 1), XFERQUEUE_NO_SLOT);
    }).join();
    EXPECT_EQ(st.s.in_use, XFERQUEUE_MAP_ENTRIES) << "a refused create leaves the count as it was";
}

TEST(XferQueue, StoresPerProbeAndReleaseOnEveryProbe) {
    // Probe numbers run from 1 to 16 as in the registry; outside that range there is no store.
    EXPECT_EQ(XferQueue_ForProbe(0), nullptr);
    EXPECT_EQ(XferQueue_ForProbe(17), nullptr);
    XferQueueStore_t* p1 = XferQueue_ForProbe(1);
    XferQueueStore_t* p16 = XferQueue_ForProbe(16);
    ASSERT_NE(p1, p16);
    XferQueue_Push(p1, 1, 1, 1);
    XferQueue_Push(p16, 1, 1, 1);
    XferQueue_ReleaseAllProbes();
    EXPECT_EQ(XferQueue_FindSlot(p1), -1);
    EXPECT_EQ(XferQueue_FindSlot(p16), -1);
    // These stores come from XferQueue_ForProbe() and not from a Store, so no destructor cleans
    // them up.
    XferQueue_Destroy(p1);
    XferQueue_Destroy(p16);
}

}  // namespace

// Region queries, the memory-work monitors and the read-word cache: merging and capacity of
// the interval collection, the region test, monitor order and the one flush per poll
// round, and the four cache entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memap/fake_emu.h"
#include "processor/dap_stride.h"
#include "processor/mem_regions.h"

namespace {

// Builds a linked region list from {kind, base, size} triples. The next pointers refer into this
// object's own vector, so a copy would still link to the nodes of its source; use it where it was
// built.
struct Regions {
    std::vector<mem_region_t> nodes;
    Regions(std::initializer_list<std::vector<std::uint32_t>> list) {
        for (const auto& r : list) {
            mem_region_t n{};
            n.kind = r[0];
            n.base = r[1];
            n.size = r[2];
            nodes.push_back(n);
        }
        // Linked only after the last push_back, since growth of the vector moves the nodes. The
        // final node keeps the null next from its value initialisation.
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    }
    const mem_region_t* head() const { return nodes.empty() ? nullptr : &nodes[0]; }
};

// The masks select kinds by bit number: 0x16 takes kinds 1, 2 and 4, 0x100 takes 8, and 0x300
// takes 8 and 9. Intervals hold an inclusive last address, so 0x0 to 0xFFFF touches a region at
// 0x10000, and a region ending at the top of the address space gets 0xFFFFFFFF instead of wrapping
// to 0. Merging looks at neighbours in list order, which is why the backwards list needs sorting
// first.
TEST(MemRegionsCollect, MergesTouchingIntervalsOnly) {
    using V = std::vector<std::uint32_t>;
    struct Case {
        const char* what;
        Regions regions;
        std::uint32_t mask;
        int capacity;
        bool sort;
        int result;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    } cases[] = {
        {"two touching flash regions", {V{2, 0x0, 0x10000}, V{2, 0x10000, 0x10000}}, 0x16, 8, true, 1, {{0x0, 0x1FFFF}}},
        {"three touching, listed backwards", {V{8, 0x2000, 0x1000}, V{8, 0x1000, 0x1000}, V{8, 0x0, 0x1000}},
         0x100, 8, true, 1, {{0x0, 0x2FFF}}},
        {"unsorted touching stay apart", {V{8, 0x1000, 0x1000}, V{8, 0x0, 0x1000}}, 0x100, 8, false, 2,
         {{0x1000, 0x1FFF}, {0x0, 0xFFF}}},
        {"overlapping stay apart", {V{8, 0x0, 0x2000}, V{8, 0x1000, 0x2000}}, 0x100, 8, true, 2,
         {{0x0, 0x1FFF}, {0x1000, 0x2FFF}}},
        {"size 0 and other kinds left out", {V{8, 0x100, 0}, V{2, 0x0, 0x1000}, V{9, 0x3000, 0x100}}, 0x100, 8, true, 0, {}},
        {"external RAM with RAM", {V{9, 0x3000, 0x100}, V{8, 0x1000, 0x100}}, 0x300, 8, true, 2,
         {{0x1000, 0x10FF}, {0x3000, 0x30FF}}},
        {"region ending at the top", {V{8, 0xFFFFF000, 0x1000}}, 0x100, 8, true, 1, {{0xFFFFF000, 0xFFFFFFFF}}},
    };
    for (const Case& c : cases) {
        mem_interval_t out[16] = {};
        EXPECT_EQ(mem_regions_collect(c.regions.head(), c.mask, out, c.capacity, c.sort), c.result) << c.what;
        // Only the expected entries are compared; the result above already settles how many there
        // are.
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            EXPECT_EQ(out[i].first, c.intervals[i].first) << c.what << " " << i;
            EXPECT_EQ(out[i].last, c.intervals[i].second) << c.what << " " << i;
        }
    }
}

// A negative result means the array filled up, whether or not a region was left over, so a caller
// cannot tell exactly eight from nine.
TEST(MemRegionsCollect, AFullArrayAnswersTheNegatedCount) {
    std::vector<mem_region_t> nodes(9);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i] = mem_region_t{};
        nodes[i].kind = 8;
        // Regions of 0x100 bytes spaced 0x10000 apart do not touch, so nothing merges until the
        // sizes grow below.
        nodes[i].base = static_cast<std::uint32_t>(i) * 0x10000;
        nodes[i].size = 0x100;
        if (i + 1 < nodes.size()) nodes[i].next = &nodes[i + 1];
    }
    // One element more than the capacity passed in, so a write past the eighth entry would show as
    // 0x80000 in out[8].
    mem_interval_t out[9] = {};
    nodes[7].next = nullptr;  // exactly eight
    EXPECT_EQ(mem_regions_collect(&nodes[0], 0x100, out, 8, true), -8);
    nodes[7].next = &nodes[8];  // nine: the ninth is dropped
    EXPECT_EQ(mem_regions_collect(&nodes[0], 0x100, out, 8, true), -8);
    EXPECT_EQ(out[7].first, 0x70000u);
    EXPECT_EQ(out[8].first, 0u);
    // Filled, then merged: the magnitude is what the array holds.
    for (std::size_t i = 0; i < 8; ++i) nodes[i].size = 0x10000;
    // The eight regions now join into 0x0 to 0x7FFFF. The sign stays negative because the array
    // was full before merging, and the ninth region is still missing although seven places are
    // free again.
    EXPECT_EQ(mem_regions_collect(&nodes[0], 0x100, out, 8, true), -1);
    EXPECT_EQ(out[0].last, 0x7FFFFu);
    // Zero has no negative, so with capacity 0 the sign cannot report a full array.
    EXPECT_EQ(mem_regions_collect(&nodes[0], 0x100, out, 0, true), 0);
}

TEST(MemRegionsHold, SelectedKindsWithSize) {
    using V = std::vector<std::uint32_t>;
    // The kind 1 region has size 0 and so holds no address, not even its own base 0x1FFF0000. The
    // other cases probe both sides of an end: 0x7FFFF is inside the first region and 0x80000 is
    // not.
    Regions r{V{2, 0x0, 0x80000}, V{8, 0x20000000, 0x20000}, V{1, 0x1FFF0000, 0}, V{4, 0x60000000, 0x1000}};
    struct Case { std::uint32_t mask, address; bool held; } cases[] = {
        {0x16, 0x0, true}, {0x16, 0x7FFFF, true}, {0x16, 0x80000, false}, {0x16, 0x20000000, false},
        {0x16, 0x1FFF0000, false}, {0x16, 0x60000FFF, true}, {0x100, 0x2001FFFF, true}, {0x300, 0x20020000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mem_regions_hold(r.head(), c.mask, c.address), c.held) << std::hex << c.address;
}

// ---- monitors ---------------------------------------------------------------------------------

struct Probe {
    // Shared by the probes of one test, so the calls of different monitors line up in one
    // sequence.
    std::vector<std::string>* order;
    std::string name;
    bool wants;
    errmsg_t poll_error = nullptr;
    // When false, process leaves *done alone, so the value seen after Run comes from Run itself.
    bool set_done = false;
};

errmsg_t poll(Mem_ap*, void* data, std::uint8_t* wants) {
    Probe* p = static_cast<Probe*>(data);
    // Recorded before the error is returned, so a failing poll still appears in the order.
    p->order->push_back("poll " + p->name);
    *wants = p->wants;
    return p->poll_error;
}

errmsg_t process(Mem_ap*, void* data, bool* done) {
    Probe* p = static_cast<Probe*>(data);
    p->order->push_back("process " + p->name);
    if (p->set_done) *done = true;
    return nullptr;
}

struct MonitorBench {
    // Declared before mem because mem's initialiser takes this pointer.
    FakeEmu* emu = new FakeEmu;
    TestMemAp mem{emu};
    MonitorBench() {
        EXPECT_EQ(mem.MemConnect(0, -2, nullptr), nullptr);
        // Drops the entries made by connecting, so START counts cover only what the test does.
        emu->log.clear();
    }
};

TEST(MemWorkMonitor, RunsByPriorityWithOneFlushPerRound) {
    MonitorBench b;
    std::vector<std::string> order;
    Probe p20{&order, "20", true}, p5{&order, "5", true}, p10a{&order, "10a", false}, p10b{&order, "10b", true};
    MemWorkMonitor mon;
    // Added out of order on purpose. Lower numbers run first, and of two equal priorities the one
    // added later goes first, so 10b precedes 10a.
    mon.Add("p20", 20, poll, process, &p20);
    mon.Add("p5", 5, poll, process, &p5);
    mon.Add("p10a", 10, poll, process, &p10a);
    EXPECT_EQ(mon.Add("p10b", 10, poll, process, &p10b), 0);
    std::uint32_t word = 0;
    ASSERT_EQ(b.mem.MemReadWord(0x20000000, &word, false, nullptr), nullptr);  // a monitor's queued read
    // Starts true to show that Run resets it when no monitor reports done.
    bool done = true;
    ASSERT_EQ(mon.Run(&b.mem, &done), nullptr);
    EXPECT_FALSE(done);
    // 10a is polled but has no process step, because it did not ask for one.
    EXPECT_EQ(order, (std::vector<std::string>{"poll 5", "poll 10b", "poll 10a", "poll 20", "process 5", "process 10b",
                                               "process 20"}));
    EXPECT_EQ(b.emu->Count("START"), 1);

    // No monitor wants processing: no flush, no process step.
    order.clear();
    p20.wants = p5.wants = p10b.wants = false;
    // Something must be queued here, since the fake logs no START for an empty queue and the zero
    // count below would then prove nothing.
    ASSERT_EQ(b.mem.MemReadWord(0x20000000, &word, false, nullptr), nullptr);
    b.emu->log.clear();
    ASSERT_EQ(mon.Run(&b.mem, &done), nullptr);
    EXPECT_EQ(b.emu->Count("START"), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"poll 5", "poll 10b", "poll 10a", "poll 20"}));

    // A done flag ends the process round; a poll error ends the poll round.
    order.clear();
    p5.wants = p20.wants = true;
    p5.set_done = true;
    ASSERT_EQ(mon.Run(&b.mem, &done), nullptr);
    EXPECT_TRUE(done);
    // Monitor 20 asked for processing too, but done from monitor 5 ends the round before its turn.
    EXPECT_EQ(order.back(), "process 5");
    order.clear();
    p10b.poll_error = "Ep: poll failed";
    EXPECT_STREQ(mon.Run(&b.mem, &done), "Ep: poll failed");
    // Neither 10a nor 20 is polled after the error, and monitor 5 is not processed although it had
    // asked.
    EXPECT_EQ(order, (std::vector<std::string>{"poll 5", "poll 10b"}));
}

// ---- read-word cache ---------------------------------------------------------------------------

TEST(ReadWordCache, FourEntriesFilledByOneFlush) {
    MonitorBench b;
    // Five words, 0xA0 to 0xA4, for a cache of four entries, so the last address has to go without
    // one. They are placed straight into RAM and leave no log entry.
    for (std::uint32_t i = 0; i < 5; ++i) {
        const std::uint32_t v = 0xA0 + i;
        std::memcpy(&b.emu->ram[4 * i], &v, 4);
    }
    ReadWordCache cache(&b.mem);
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(cache.QueueRead(0x20000000 + 4 * i), nullptr);
    EXPECT_EQ(cache.QueueRead(0x20000010), MEM_CACHE_FULL);
    // Must come before Complete, because queued reads deliver their values only when the batch
    // runs.
    ASSERT_EQ(b.mem.MemFlush(nullptr), nullptr);
    ASSERT_EQ(cache.Complete(), nullptr);
    // Cleared so that any later entry would betray a read that went to the target.
    b.emu->log.clear();
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(cache.Read(0x20000000 + 4 * i, &v), nullptr);
        EXPECT_EQ(v, 0xA0 + i);
    }
    EXPECT_TRUE(b.emu->log.empty()) << "served without a target access";

    // A fifth address is read and delivered, but has no entry.
    v = 0;
    // The error tells that nothing was cached, not that the read failed, so the value is checked
    // as well.
    EXPECT_STREQ(cache.Read(0x20000010, &v), "Ec: out of cache entries");
    EXPECT_EQ(v, 0xA4u);

    // Writes go to the target and refresh an existing entry only.
    ASSERT_EQ(cache.Write(0x20000004, 0x55), nullptr);
    ASSERT_EQ(cache.Write(0x20000010, 0x66), nullptr);
    // Word looks at RAM itself and would miss a write that is still queued.
    ASSERT_EQ(b.mem.MemFlush(nullptr), nullptr);
    EXPECT_EQ(b.emu->Word(0x20000010), 0x66u);
    b.emu->log.clear();
    ASSERT_EQ(cache.Read(0x20000004, &v), nullptr);
    // The new value with an empty log shows that the write updated the entry, not just the target.
    EXPECT_EQ(v, 0x55u);
    EXPECT_TRUE(b.emu->log.empty());

    // Reset forgets the entries; a new address then reads at once and is kept.
    cache.Reset();
    ASSERT_EQ(cache.Read(0x20000010, &v), nullptr);
    EXPECT_EQ(v, 0x66u);
    EXPECT_EQ(cache.Count(), 1u);

    // Built without a MEM-AP, so these four calls are refused with the same error.
    ReadWordCache orphan;
    EXPECT_EQ(orphan.QueueRead(0), MEM_CACHE_NO_MEMORY);
    EXPECT_EQ(orphan.Read(0, &v), MEM_CACHE_NO_MEMORY);
    EXPECT_EQ(orphan.Write(0, 0), MEM_CACHE_NO_MEMORY);
    EXPECT_EQ(orphan.Complete(), MEM_CACHE_NO_MEMORY);
}

// ---- stride choice -------------------------------------------------------------------------------

TEST(DapStrideLogic, IdentitiesAndModes) {
    // The identity alone does not decide: 0x0BC11477 gives 1024 over SWD but 4096 over JTAG.
    struct Case { int wire; std::uint32_t id; std::uint32_t stride; } ids[] = {
        {DpAp_types::WIRE_SWD, 0x0BB11477, 1024}, {DpAp_types::WIRE_JTAG, 0x0BA01477, 1024},
        {DpAp_types::WIRE_SWD, 0x0BC11477, 1024}, {DpAp_types::WIRE_JTAG, 0x0BC11477, 4096},
        {DpAp_types::WIRE_SWD, 0x0BA01477, 4096}, {DpAp_types::WIRE_SWD, 0x2BA01477, 4096},
    };
    for (const Case& c : ids) EXPECT_EQ(dap_stride_by_identity(c.wire, c.id), c.stride) << std::hex << c.id;

    MonitorBench b;
    b.emu->wrap = 1024;
    b.emu->dp_id = 0x0BC11477;
    Regions none{};
    // Standard mode goes by wire and identity without measuring. Over JTAG it answers 4096 below
    // although the fake wraps at 1024.
    b.emu->dap_stride_mode = Emu_if::STRIDE_STANDARD;
    ASSERT_EQ(dap_stride_setup(&b.mem, none.head()), nullptr);
    EXPECT_EQ(b.mem.stride, 1024u);
    b.emu->wire = DpAp_types::WIRE_JTAG;
    ASSERT_EQ(dap_stride_setup(&b.mem, none.head()), nullptr);
    EXPECT_EQ(b.mem.stride, 4096u);

    // Measured at the first RAM region that works; the fake has no memory at 0.
    using V = std::vector<std::uint32_t>;
    // 0x30000000 lies outside the fake's window, so measuring there faults and moves on to
    // 0x20001000. An access at 0x200013FC, the last word of the first 1024 bytes, then makes TAR
    // wrap to 0x20001000 instead of reaching 0x20001400.
    Regions ram{V{8, 0x30000000, 0x1000}, V{8, 0x20001000, 0x1000}};
    b.emu->dap_stride_mode = Emu_if::STRIDE_AUTO;
    b.emu->log.clear();
    ASSERT_EQ(dap_stride_setup(&b.mem, ram.head()), nullptr);
    EXPECT_EQ(b.mem.stride, 1024u);
    // AP writes are logged when they run, so anything setup left queued has to be started before
    // the log is read.
    b.emu->EmuStartTransfers(true);
    EXPECT_EQ(b.emu->With("AP4 0x200013FC").size(), 1u);
    EXPECT_EQ(b.emu->With("AP0 ").back(), "AP0 0x63000002");  // CSW back to word, no increment

    Regions unusable{V{8, 0x30000000, 0x1000}};
    // Set to differ from the measured 1024, so the check below shows that a failed setup leaves
    // the stride alone.
    b.mem.stride = 4096;
    EXPECT_EQ(dap_stride_setup(&b.mem, unusable.head()), DAP_STRIDE_NO_MEMORY);
    EXPECT_EQ(b.mem.stride, 4096u);

    b.emu->dap_stride_mode = static_cast<Emu_if::dap_stride_t>(9);
    b.emu->log.clear();
    EXPECT_EQ(dap_stride_setup(&b.mem, ram.head()), nullptr);
    // An empty log also rules out a protocol query, which would have left a WIRE? entry.
    EXPECT_TRUE(b.emu->log.empty());
}

}  // namespace

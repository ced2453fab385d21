// What one RPC session built on a probe stays its own: another session, with or without a
// connection of its own on that probe, cannot disconnect the wire, reset the probe or power
// the DP down under it (answered "Probe in use"), nor lower a connection count it never
// raised; everything else a session may do on a shared probe (clock, timed reset, boot
// pins, reads) works, and the holder's session goes on as before. Run in-process on the bench.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellowserv_rpc/inproc_server.h"
#include "source/pellow/pellow_enum.h"
#include "source/pellow/pellow_status.h"
#include "source/pellowserv/server.h"

namespace {

constexpr std::uint32_t kAddr = 0x20000100;

using Session = PairSession;

class ProbeOwner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ShippedProbeTable::Load();
        g_Server_Running = 1;
    }
    static void TearDownTestSuite() { ShippedProbeTable::Release(); }
};

// The holder's session: a read of what it wrote still answers 0 and the value.
void ExpectHolderUntouched(Session& holder, std::uint32_t probe, std::uint32_t value, const std::string& what) {
    RpcReply r = holder.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr));
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.status, 0u) << what;
    EXPECT_EQ(r.r4, value) << what;
}

// Connects the session to the first probe at the priority and writes value at kAddr; the
// probe's index, 0 when any step failed.
std::uint32_t HoldFirstProbe(Session& holder, std::uint32_t priority, std::uint32_t value) {
    if (holder.status(rpc_frame(RPC_PROBECORECONNECT, 0, 0, priority)) != 0) return 0;
    RpcReply first = holder.call(rpc_frame(RPC_PROBEFINDFIRST));
    if (!first.ok || first.status != 0) return 0;
    if (holder.status(rpc_frame(RPC_CMMEMWRITE32, first.r1, 0, kAddr, value)) != 0) return 0;
    return first.r1;
}

struct Row {
    const char* what;
    std::vector<std::uint8_t> frame;
};

// Requests that would take the wire or the probe away from the holder.
std::vector<Row> Undoing(std::uint32_t probe) {
    return {
        {"op 63 WIREDISCONNECT", rpc_frame(RPC_WIREDISCONNECT, probe)},
        {"op 66 PROBERESET", rpc_frame(RPC_PROBERESET, probe, 0)},
        {"op 66 PROBERESET type 1", rpc_frame(RPC_PROBERESET, probe, 1)},
        {"op 64 UNINITAPDP", rpc_frame(RPC_UNINITAPDP, probe, 0)},
    };
}

// Requests a session may make on a shared probe; each answers what the probe answers.
std::vector<Row> Sharing(std::uint32_t probe) {
    return {
        {"op 17 WIRESETSPEED", rpc_frame(RPC_WIRESETSPEED, probe, 1000000)},
        {"op 16 WIREGETSPEED", rpc_frame(RPC_WIREGETSPEED, probe)},
        {"op 18 WIRETIMEDRESET", rpc_frame(RPC_WIRETIMEDRESET, probe, 10)},
        {"op 65 WIREBOOTCONFIG get", rpc_frame(RPC_WIREBOOTCONFIG, probe, 0)},
        {"op 65 WIREBOOTCONFIG set", rpc_frame(RPC_WIREBOOTCONFIG, probe, 1, 1)},
        {"op 65 WIREBOOTCONFIG apply", rpc_frame(RPC_WIREBOOTCONFIG, probe, 3)},
        {"op 65 WIREBOOTCONFIG release", rpc_frame(RPC_WIREBOOTCONFIG, probe, 4)},
        {"op 23 CMMEMREAD32", rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr)},
    };
}

// The same rows, from a session without a connection and from one that shares the probe at
// priority 5, next to a holder at priority 0 and next to one at priority 5.
TEST_F(ProbeOwner, ASecondSessionSharesTheProbeButCannotTakeItAway) {
    for (std::uint32_t holder_priority : {0u, 5u}) {
        for (bool connected : {false, true}) {
            const std::string setting = "holder at priority " + std::to_string(holder_priority) +
                                        (connected ? ", other session connected" : ", other session not connected");
            const std::uint32_t value = 0xC0FFEE00 + holder_priority * 2 + (connected ? 1 : 0);
            Session holder;
            const std::uint32_t probe = HoldFirstProbe(holder, holder_priority, value);
            ASSERT_NE(probe, 0u) << setting;
            Session other;
            if (connected) ASSERT_EQ(other.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5)), 0u) << setting;

            for (const Row& row : Undoing(probe)) {
                EXPECT_EQ(other.status(row.frame), static_cast<std::uint32_t>(PROBE_INUSE))
                    << setting << ": " << row.what;
                ExpectHolderUntouched(holder, probe, value, setting + ": " + row.what);
            }
            for (const Row& row : Sharing(probe)) {
                const std::uint32_t st = other.status(row.frame);
                EXPECT_NE(st, static_cast<std::uint32_t>(PROBE_INUSE)) << setting << ": " << row.what;
                // The bench probe answers every one of these but the boot pins.
                if (row.frame[0] != RPC_WIREBOOTCONFIG) EXPECT_EQ(st, 0u) << setting << ": " << row.what;
                ExpectHolderUntouched(holder, probe, value, setting + ": " + row.what);
            }
            if (connected) EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u) << setting;
            EXPECT_EQ(holder.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_NOTOPEN))
                << setting;
        }
    }
}

TEST_F(ProbeOwner, TheRefusalIsNamedAsAProbeInUse) {
    EXPECT_STREQ(pellow_ErrorText(PROBE_INUSE), "Probe in use");
    EXPECT_NE(static_cast<std::uint32_t>(PROBE_INUSE), static_cast<std::uint32_t>(UNSUPPORTED));
}

TEST_F(ProbeOwner, TheOnlyHolderMayEndItsOwnWire) {
    Session holder;
    const std::uint32_t probe = HoldFirstProbe(holder, 0, 0xC0FFEE10);
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(holder.status(rpc_frame(RPC_WIREDISCONNECT, probe)), 0u);
    EXPECT_EQ(holder.status(rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr)), PROBE_WIRENOTINITIALIZED);
    EXPECT_EQ(holder.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_NOTOPEN));
}

// Naming the holder's probe and core with ops 14 and 15 does not give a session a connection
// there: its op 27, and the disconnect of a failing op 26, leave the holder's count alone.
TEST_F(ProbeOwner, NamingTheProbeIsNoConnection) {
    Session holder;
    const std::uint32_t probe = HoldFirstProbe(holder, 5, 0xC0FFEE11);
    ASSERT_NE(probe, 0u);
    Session other;
    ASSERT_EQ(other.status(rpc_frame(RPC_SETPROBEINDEX, probe)), 0u);
    ASSERT_EQ(other.status(rpc_frame(RPC_SETCOREINDEX, 0)), 0u);
    EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_INUSE));
    EXPECT_NE(other.status(rpc_frame(RPC_PROBECORECONNECT, PELLOW_MAX_PROBES + 1, 0, 5)), 0u);
    EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_INUSE));
    ExpectHolderUntouched(holder, probe, 0xC0FFEE11, "ops 27 and a failing 26 after op 14");

    // Probe indices that name no probe are refused by the probe layer.
    for (std::uint32_t index : {0u, 7u, PELLOW_MAX_PROBES, PELLOW_MAX_PROBES + 1, 0xFFFFFFFFu}) {
        EXPECT_NE(other.status(rpc_frame(RPC_WIREDISCONNECT, index)), 0u) << index;
        ExpectHolderUntouched(holder, probe, 0xC0FFEE11, "op 63 of probe " + std::to_string(index));
    }
    other.end();
    EXPECT_EQ(holder.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_NOTOPEN));
}

// A session that ends gives up its share: its connection stays open on the server, but it
// protects nothing any more.
TEST_F(ProbeOwner, ASessionThatEndsLeavesItsProbeToTheOthers) {
    std::uint32_t probe = 0;
    {
        Session holder;
        probe = HoldFirstProbe(holder, 5, 0xC0FFEE12);
        ASSERT_NE(probe, 0u);
    }
    Session next;
    EXPECT_EQ(next.status(rpc_frame(RPC_WIRESETSPEED, probe, 1000000)), 0u);
    EXPECT_EQ(next.status(rpc_frame(RPC_WIREDISCONNECT, probe)), 0u);
}

// A connect refused because another session holds the core at priority 0 makes no core
// connection, also when it names the first probe by 0: the refused session cannot take the
// wire away. Named by 0, the reply carries the find-first status and the client goes on as
// connected, so the session holds the probe alone: its op 27 ends that hold and lowers
// nothing of the holder's.
TEST_F(ProbeOwner, ARefusedPriorityZeroConnectIsNoConnection) {
    Session holder;
    const std::uint32_t probe = HoldFirstProbe(holder, 0, 0xC0FFEE13);
    ASSERT_NE(probe, 0u);
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    ASSERT_TRUE(d != nullptr && d->IsOpen);
    const std::uint32_t counted = d->ReferenceCount;
    Session other;
    for (std::uint32_t named : {0u, probe}) {
        const std::uint32_t st = other.status(rpc_frame(RPC_PROBECORECONNECT, named, 0, 0));
        if (named != 0) EXPECT_EQ(st, static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN));
        EXPECT_EQ(other.status(rpc_frame(RPC_WIREDISCONNECT, probe)), static_cast<std::uint32_t>(PROBE_INUSE))
            << "probe " << named;
        EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)),
                  named == 0 ? 0u : static_cast<std::uint32_t>(PROBE_INUSE))
            << "probe " << named;
        ExpectHolderUntouched(holder, probe, 0xC0FFEE13, "after a refused connect naming probe " + std::to_string(named));
        d = pellow_GetProbe(probe);
        EXPECT_TRUE(d != nullptr && d->IsOpen && d->ReferenceCount == counted) << "probe " << named;
    }
}

}  // namespace

// ---- Priorities and probe holds across sessions ------------------------------------------

namespace {

constexpr std::uint32_t kProbeAlone = 0xFFFFFFFFu;  // core -1: the probe without a core

std::uint32_t ReferenceCount(std::uint32_t probe) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    return d != nullptr && d->IsOpen ? d->ReferenceCount : 0;
}

bool IsOpen(std::uint32_t probe) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    return d != nullptr && d->IsOpen;
}

// Ends what sessions that are gone left connected on core 0 of the probe (their connections
// stay): a session that holds nothing there names them (ops 14, 15) and ends them with op
// 27 until the probe closes.
void CloseProbe(Session& s, std::uint32_t probe) {
    for (int i = 0; i < 50 && IsOpen(probe); ++i) {
        s.status(rpc_frame(RPC_SETPROBEINDEX, probe));
        s.status(rpc_frame(RPC_SETCOREINDEX, 0));
        if (s.status(rpc_frame(RPC_PROBECOREDISCONNECT)) == static_cast<std::uint32_t>(PROBE_NOTOPEN)) break;
    }
    EXPECT_FALSE(IsOpen(probe));
}

// The first probe, closed: what earlier sessions left connected there is ended.
std::uint32_t SweptProbe() {
    Session sweeper;
    RpcReply first = sweeper.call(rpc_frame(RPC_PROBEFINDFIRST));
    EXPECT_TRUE(first.ok && first.status == 0);
    if (IsOpen(first.r1)) CloseProbe(sweeper, first.r1);
    return first.r1;
}

// A keeper session holds the first probe at priority 5 (the server keeps running), and is
// the last to leave, closing the probe.
class Priorities : public ProbeOwner {
protected:
    void SetUp() override {
        SweptProbe();
        probe = HoldFirstProbe(keeper, 5, 0xC0FFEE20);
        ASSERT_NE(probe, 0u);
    }
    void TearDown() override {
        keeper.status(rpc_frame(RPC_PROBECOREDISCONNECT));
        CloseProbe(keeper, probe);
    }
    Session keeper;
    std::uint32_t probe = 0;
};

// A session that claimed the core exclusively and ended without op 27 (a crash, a kill):
// its connection stays, its claim goes, and the next session's claim is granted.
TEST_F(Priorities, AnExclusiveClaimEndsWithItsSession) {
    {
        Session crashed;
        ASSERT_EQ(crashed.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u);
        Session refused;
        EXPECT_EQ(refused.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)),
                  static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN));
    }
    EXPECT_EQ(ReferenceCount(probe), 2u) << "the ended session's connection stays";
    Session next;
    EXPECT_EQ(next.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u);
    EXPECT_EQ(ReferenceCount(probe), 3u);
    Session third;
    EXPECT_EQ(third.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)),
              static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN))
        << "the new claim is exclusive again";
    EXPECT_EQ(next.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
}

// Priority 0 stays exclusive while its holder lasts: a second claim is refused and counts
// nothing, whether the holder's is the probe's only connection or not, and another
// session's disconnect from the same core does not lift the claim.
TEST_F(Priorities, PriorityZeroStaysWithItsHolder) {
    Session second;
    ASSERT_EQ(second.status(rpc_frame(RPC_SETCOREINDEX, 0)), 0u);  // a live session: the server stays
    // The holder's claim is the probe's only connection.
    ASSERT_EQ(keeper.status(rpc_frame(RPC_PROBECOREDISCONNECT)), static_cast<std::uint32_t>(PROBE_NOTOPEN));
    ASSERT_EQ(keeper.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u);
    ASSERT_EQ(ReferenceCount(probe), 1u);
    EXPECT_EQ(second.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)),
              static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN));
    EXPECT_EQ(ReferenceCount(probe), 1u) << "a refused claim is no connection";

    Session sharer;
    ASSERT_EQ(sharer.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5)), 0u);
    EXPECT_EQ(sharer.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
    EXPECT_EQ(second.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)),
              static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN))
        << "another session's disconnect lifted the holder's claim";
    {
        Session ended;
        ASSERT_EQ(ended.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5)), 0u);
    }
    EXPECT_EQ(second.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)),
              static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN))
        << "another session's end lifted the holder's claim";
    // The holder's own disconnect gives the core to the next claim.
    EXPECT_EQ(keeper.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
    EXPECT_EQ(second.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u);
    EXPECT_EQ(second.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
    ASSERT_EQ(keeper.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5)), 0u);
}

}  // namespace

// Three tools on one probe, as they connect: a debug session and a script session that hold
// the probe alone (core -1), and a probe tool that claims the core at priority 0. Whoever
// leaves first, with op 27 or without, the probe stays open and the script session's reads
// go on until the last holder leaves.
TEST_F(ProbeOwner, AProbeStaysOpenWhileAnySessionHoldsIt) {
    for (bool tool_says_goodbye : {true, false}) {
        SCOPED_TRACE(tool_says_goodbye ? "the probe tool ends with op 27" : "the probe tool ends without op 27");
        SweptProbe();
        Session debug, script;
        ASSERT_EQ(debug.status(rpc_frame(RPC_PROBECORECONNECT, 0, kProbeAlone, 0)), 0u);
        RpcReply first = debug.call(rpc_frame(RPC_PROBEFINDFIRST));
        ASSERT_TRUE(first.ok);
        const std::uint32_t probe = first.r1;
        ASSERT_EQ(debug.status(rpc_frame(RPC_WIRESWDCONNECT, probe)), 0u);
        ASSERT_EQ(debug.status(rpc_frame(RPC_INITAPDP, probe, 0)), 0u);
        ASSERT_EQ(script.status(rpc_frame(RPC_PROBECORECONNECT, probe, kProbeAlone, 0)), 0u);
        auto reads = [&](const char* when) {
            EXPECT_TRUE(IsOpen(probe)) << when;
            EXPECT_EQ(script.status(rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr)), 0u) << when;
        };
        {
            Session tool;
            ASSERT_EQ(tool.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u);
            ASSERT_EQ(tool.status(rpc_frame(RPC_CMMEMWRITE32, probe, 0, kAddr, 0x5EED)), 0u);
            reads("with all three");
            if (tool_says_goodbye) EXPECT_EQ(tool.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
        }
        reads("after the probe tool left");
        EXPECT_EQ(debug.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
        debug.end();
        reads("after the debug session left");
        for (int i = 0; i < 20; ++i) reads("while the script session goes on");
        // The last holder's disconnect closes the probe, unless an ended session's
        // connection is still counted there.
        const std::uint32_t st = script.status(rpc_frame(RPC_PROBECOREDISCONNECT));
        if (tool_says_goodbye) {
            EXPECT_EQ(st, static_cast<std::uint32_t>(PROBE_NOTOPEN));
            EXPECT_FALSE(IsOpen(probe));
        } else {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(ReferenceCount(probe), 1u) << "the ended probe tool's connection stays";
            EXPECT_EQ(script.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 0)), 0u)
                << "its claim did not outlive it";
            EXPECT_EQ(script.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
            CloseProbe(script, probe);
        }
    }
}

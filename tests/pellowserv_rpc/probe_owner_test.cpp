// A probe connected by one RPC session is that session's: another session that holds no
// connection on it cannot disconnect its wire, reset it, reconnect it, change its clock or
// end its connection, and the owner's session goes on as before. Run in-process on the bench.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellowserv_rpc/inproc_server.h"
#include "source/pellow/pellow_enum.h"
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

// The owner's session: a read of what it wrote still answers 0 and the value.
void ExpectOwnerUntouched(Session& owner, std::uint32_t probe, std::uint32_t value, const std::string& what) {
    RpcReply r = owner.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr));
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.status, 0u) << what;
    EXPECT_EQ(r.r4, value) << what;
}

// Connects the owner's session to the first probe at the priority and writes value at
// kAddr; the probe's index, 0 when any step failed.
std::uint32_t OwnFirstProbe(Session& owner, std::uint32_t priority, std::uint32_t value) {
    if (owner.status(rpc_frame(RPC_PROBECORECONNECT, 0, 0, priority)) != 0) return 0;
    RpcReply first = owner.call(rpc_frame(RPC_PROBEFINDFIRST));
    if (!first.ok || first.status != 0) return 0;
    if (owner.status(rpc_frame(RPC_CMMEMWRITE32, first.r1, 0, kAddr, value)) != 0) return 0;
    return first.r1;
}

TEST_F(ProbeOwner, AnotherSessionCannotChangeOrEndTheOwnersConnection) {
    Session owner;
    const std::uint32_t probe = OwnFirstProbe(owner, 5, 0xC0FFEE01);
    ASSERT_NE(probe, 0u);

    struct Row {
        const char* what;
        std::vector<std::uint8_t> frame;
    };
    const std::vector<Row> rows = {
        {"op 63 WIREDISCONNECT", rpc_frame(RPC_WIREDISCONNECT, probe)},
        {"op 66 PROBERESET", rpc_frame(RPC_PROBERESET, probe, 0)},
        {"op 66 PROBERESET type 1", rpc_frame(RPC_PROBERESET, probe, 1)},
        {"op 47 WIRESWDCONNECT", rpc_frame(RPC_WIRESWDCONNECT, probe)},
        {"op 46 WIREJTAGCONNECT", rpc_frame(RPC_WIREJTAGCONNECT, probe)},
        {"op 64 UNINITAPDP", rpc_frame(RPC_UNINITAPDP, probe, 0)},
        {"op 17 WIRESETSPEED", rpc_frame(RPC_WIRESETSPEED, probe, 1000)},
        {"op 18 WIRETIMEDRESET", rpc_frame(RPC_WIRETIMEDRESET, probe, 10)},
        {"op 65 WIREBOOTCONFIG set", rpc_frame(RPC_WIREBOOTCONFIG, probe, 1, 1)},
        {"op 65 WIREBOOTCONFIG apply", rpc_frame(RPC_WIREBOOTCONFIG, probe, 3)},
    };
    Session other;  // never connects a probe
    for (const Row& row : rows) {
        EXPECT_EQ(other.status(row.frame), SERVER_RPC_FOREIGN_PROBE) << row.what;
        ExpectOwnerUntouched(owner, probe, 0xC0FFEE01, row.what);
    }

    // Naming the owner's probe and core with ops 14 and 15 does not make them this
    // session's: its op 27, and the disconnect of a failing op 26, leave them alone.
    ASSERT_EQ(other.status(rpc_frame(RPC_SETPROBEINDEX, probe)), 0u);
    ASSERT_EQ(other.status(rpc_frame(RPC_SETCOREINDEX, 0)), 0u);
    EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), SERVER_RPC_FOREIGN_PROBE);
    EXPECT_NE(other.status(rpc_frame(RPC_PROBECORECONNECT, PELLOW_MAX_PROBES + 1, 0, 5)), 0u);
    EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), SERVER_RPC_FOREIGN_PROBE);
    ExpectOwnerUntouched(owner, probe, 0xC0FFEE01, "ops 27 and a failing 26 after op 14");

    // Probe indices that name no probe are refused by the probe layer.
    for (std::uint32_t index : {0u, 7u, PELLOW_MAX_PROBES, PELLOW_MAX_PROBES + 1, 0xFFFFFFFFu}) {
        EXPECT_NE(other.status(rpc_frame(RPC_WIREDISCONNECT, index)), 0u) << index;
        ExpectOwnerUntouched(owner, probe, 0xC0FFEE01, "op 63 of probe " + std::to_string(index));
    }

    // A session that connects the probe itself shares it, and may change it.
    Session sharer;
    ASSERT_EQ(sharer.status(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5)), 0u);
    EXPECT_EQ(sharer.status(rpc_frame(RPC_WIRESETSPEED, probe, 1000000)), 0u);
    EXPECT_EQ(sharer.status(rpc_frame(RPC_PROBECOREDISCONNECT)), 0u);
    // After its disconnect it is a stranger again.
    EXPECT_EQ(sharer.status(rpc_frame(RPC_WIREDISCONNECT, probe)), SERVER_RPC_FOREIGN_PROBE);
    ExpectOwnerUntouched(owner, probe, 0xC0FFEE01, "after the sharer left");

    // The owner itself still may end its wire.
    EXPECT_EQ(owner.status(rpc_frame(RPC_WIREDISCONNECT, probe)), 0u);
    EXPECT_EQ(owner.status(rpc_frame(RPC_CMMEMREAD32, probe, 0, kAddr)), PROBE_WIRENOTINITIALIZED);
}

TEST_F(ProbeOwner, ASessionThatEndsLeavesItsProbeToTheOthers) {
    std::uint32_t probe = 0;
    {
        Session owner;
        probe = OwnFirstProbe(owner, 5, 0xC0FFEE03);
        ASSERT_NE(probe, 0u);
    }  // leaves without op 27: the connection stays, its owner is gone
    Session next;
    EXPECT_EQ(next.status(rpc_frame(RPC_WIRESETSPEED, probe, 1000000)), 0u);
}

// A connect refused because another session holds the core at priority 0 makes no
// connection and leaves the session a stranger to the probe, also when it names the first
// probe by 0 (whose reply carries the find-first status).
TEST_F(ProbeOwner, ARefusedPriorityZeroConnectIsNoConnection) {
    Session owner;
    const std::uint32_t probe = OwnFirstProbe(owner, 0, 0xC0FFEE02);
    ASSERT_NE(probe, 0u);

    Session other;
    for (std::uint32_t named : {0u, probe}) {
        const std::uint32_t st = other.status(rpc_frame(RPC_PROBECORECONNECT, named, 0, 0));
        if (named != 0) EXPECT_EQ(st, static_cast<std::uint32_t>(CORE_PRIORITY0TAKEN));
        EXPECT_EQ(other.status(rpc_frame(RPC_WIREDISCONNECT, probe)), SERVER_RPC_FOREIGN_PROBE) << "probe " << named;
        EXPECT_EQ(other.status(rpc_frame(RPC_PROBECOREDISCONNECT)), SERVER_RPC_FOREIGN_PROBE) << "probe " << named;
        ExpectOwnerUntouched(owner, probe, 0xC0FFEE02, "after a refused connect naming probe " + std::to_string(named));
    }
}

}  // namespace

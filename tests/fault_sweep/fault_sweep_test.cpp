// Block reads and writes of the probe server (ops 39 and 40) on a CMSIS-DAP v1 (HID) and v2
// (bulk) probe while the bench injects one fault per row: DP FAULT at every transfer of the
// block, WAIT storms, lost, late, short, miscounted and foreign replies, and a detach. Every
// row must answer status 0 with exactly the data written or read, or a failure; and the next
// request on the same session must work or name the closed probe.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmsisdap/bench_util.h"
#include "pellowserv_rpc/inproc_server.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_enum.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"

namespace {

constexpr std::uint32_t kBase = 0x20001000;
constexpr std::uint8_t kTransferBlock = 0x06;

using Session = PairSession;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) ^ 0x5A);
    return v;
}

struct Fault {
    std::string name;
    std::string json;  // for simprobe-ctl "fault"; target plans go under "target"
};

class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bench::CtlName();
        ShippedProbeTable::Load();
        g_Server_Running = 1;
        std::uint32_t count = 0;
        ASSERT_EQ(pellow_ProbeEnumerate(&count, nullptr), 0);
        ASSERT_EQ(count, 2u);
    }
    static void TearDownTestSuite() { ShippedProbeTable::Release(); }

    // Index of the probe on transport 1 (bulk, v2) or 0 (hidraw, v1).
    static std::uint32_t ProbeOn(std::uint32_t transport) {
        for (std::uint32_t i = 1; i <= PELLOW_MAX_PROBES; ++i)
            if (const t_pellow_ProbeDescriptor* d = pellow_GetProbe(i); d && d->Transport == transport) return i;
        return 0;
    }

    static void Clear() {
        bench::Ctl("fault {\"clear\":true}");
        bench::Ctl("fault {\"target\":{}}");
    }

    static bool Connect(Session& s, std::uint32_t probe) {
        RpcReply r = s.call(rpc_frame(RPC_PROBECORECONNECT, probe, 0, 5));
        if (r.ok && r.status != 0 && r.status != CORE_PRIORITY0TAKEN)
            std::fprintf(stderr, "connect probe %u: status 0x%x\n", probe, r.status);
        return r.ok && (r.status == 0 || r.status == CORE_PRIORITY0TAKEN);
    }

    static RpcReply Write(Session& s, std::uint32_t probe, std::uint32_t address, const std::vector<std::uint8_t>& d) {
        return s.call(rpc_frame(RPC_CMMEMWRITEMULTIPLE, probe, 0, address, static_cast<std::uint32_t>(d.size()), 0, d));
    }
    static RpcReply Read(Session& s, std::uint32_t probe, std::uint32_t address, std::uint32_t n) {
        return s.call(rpc_frame(RPC_CMMEMREADMULTIPLE, probe, 0, address, n));
    }

    // The request after a faulty row: works, or names the closed probe.
    static void ExpectUsableOrClosed(Session& s, std::uint32_t probe, const std::string& what, bool* closed) {
        RpcReply r = s.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kBase));
        ASSERT_TRUE(r.ok) << what;
        *closed = r.status == PROBE_NOTOPEN || r.status == PROBE_TERMINATED;
        EXPECT_TRUE(r.status == 0 || *closed) << what << ": next request status 0x" << std::hex << r.status;
    }

    // One row: memory holds `before`; the fault is armed; the op runs; the result is judged.
    static void Row(Session& s, std::uint32_t probe, bool write, std::size_t size, const Fault& f, std::uint32_t seed,
                    bool* closed) {
        const std::string what = std::string(write ? "op 40 " : "op 39 ") + std::to_string(size) + " B, " + f.name;
        const std::vector<std::uint8_t> before = Pattern(size, seed);
        const std::vector<std::uint8_t> after = Pattern(size, seed + 1);
        Clear();
        RpcReply w = Write(s, probe, kBase, before);
        ASSERT_TRUE(w.ok && w.status == 0) << what << ": set-up write";
        ASSERT_EQ(bench::Ctl("fault " + f.json), "ok\n") << what;
        RpcReply r = write ? Write(s, probe, kBase, after) : Read(s, probe, kBase, static_cast<std::uint32_t>(size));
        ASSERT_TRUE(r.ok) << what << ": no reply";
        Clear();
        if (r.status == 0) {
            if (write) {
                RpcReply back = Read(s, probe, kBase, static_cast<std::uint32_t>(size));
                ASSERT_TRUE(back.ok && back.status == 0) << what << ": read-back";
                EXPECT_EQ(back.payload, after) << what << ": status 0 with other data in memory";
            } else {
                EXPECT_EQ(r.payload, before) << what << ": status 0 with other data read";
            }
        }
        ExpectUsableOrClosed(s, probe, what, closed);
    }

};

std::string TargetPlan(const std::string& body) { return "{\"target\":{" + body + "}}"; }
std::string BlockFault(const std::string& kind, unsigned skip, const std::string& extra = "") {
    return "{\"fault\":\"" + kind + "\",\"cmd\":" + std::to_string(kTransferBlock) + ",\"skip\":" +
           std::to_string(skip) + extra + "}";
}

// The faults of one (op, size) combination: a DP FAULT at every transfer of the block (every
// transfer for 64 bytes, a spread over the block for 4 KB), WAIT storms that the probe's
// retries absorb and ones they do not, and each reply fault on the first and a later block.
std::vector<Fault> FaultsFor(std::size_t size) {
    std::vector<Fault> faults;
    const unsigned words = static_cast<unsigned>(size / 4);
    const unsigned last = words + 12;  // the block and the accesses around it
    const unsigned step = size <= 64 ? 1 : 37;
    for (unsigned n = 1; n <= last; n += (n < 8 ? 1 : step))
        faults.push_back({"fault_on_transfer " + std::to_string(n), TargetPlan("\"fault_on_transfer\":" + std::to_string(n))});
    for (unsigned after : {2u, words / 2}) {
        faults.push_back({"wait storm of 40 after " + std::to_string(after),
                          TargetPlan("\"wait_after\":" + std::to_string(after) + ",\"wait_count\":40")});
        faults.push_back({"wait storm of 400 after " + std::to_string(after),
                          TargetPlan("\"wait_after\":" + std::to_string(after) + ",\"wait_count\":400")});
    }
    for (unsigned skip : {0u, 1u}) {
        const std::string at = " at block " + std::to_string(skip + 1);
        faults.push_back({"no_reply" + at, BlockFault("no_reply", skip)});
        faults.push_back({"short_reply" + at, BlockFault("short_reply", skip, ",\"bytes\":3")});
        faults.push_back({"wrong_count" + at, BlockFault("wrong_count", skip)});
        faults.push_back({"wrong_echo" + at, BlockFault("wrong_echo", skip)});
    }
    faults.push_back({"late_reply 3000 ms", BlockFault("late_reply", 0, ",\"delay_ms\":3000")});
    return faults;
}

// Every row runs on one probe (the parameter names its transport), through a session that
// has connected it, with no fault planned.
class FaultSweepProbe : public FaultSweep, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        probe = ProbeOn(GetParam());
        ASSERT_NE(probe, 0u);
        ASSERT_TRUE(Connect(s, probe));
        Clear();
    }
    // The bench serial of the probe under test.
    std::string Serial() const { return GetParam() == 1 ? "SWEEP2" : "SWEEP1"; }

    std::uint32_t probe = 0;
    Session s;
};

TEST_P(FaultSweepProbe, BlockOpsAnswerExactDataOrAFailure) {
    std::uint32_t seed = 1;
    for (std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
        for (bool write : {true, false}) {
            for (const Fault& f : FaultsFor(size)) {
                bool closed = false;
                Row(s, probe, write, size, f, seed++, &closed);
                if (HasFatalFailure()) return;
                if (closed) ASSERT_TRUE(Connect(s, probe)) << f.name << ": reconnect";
            }
        }
    }
}

TEST_P(FaultSweepProbe, ALateReplyLeavesTheLinkInStep) {
    std::vector<std::uint8_t> words(30 * 4);
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::uint32_t v = 0xC0DE0000u + i * 0x1111u;
        std::memcpy(&words[4 * i], &v, 4);
    }
    ASSERT_EQ(Write(s, probe, kBase, words).status, 0u);
    // A single read's reply arrives after the driver has given up on it.
    const std::string serial = Serial();
    ASSERT_EQ(bench::Ctl("fault {\"serial\":\"" + serial + "\",\"fault\":\"late_reply\",\"cmd\":5,\"delay_ms\":3000}"),
              "ok\n");
    RpcReply late = s.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kBase + 4));
    ASSERT_TRUE(late.ok);
    if (late.status == 0) EXPECT_EQ(late.r4, 0xC0DE1111u);
    for (std::uint32_t i = 0; i < 30; ++i) {
        RpcReply r = s.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kBase + 4 * i));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0u) << "read " << i;
        EXPECT_EQ(r.r4, 0xC0DE0000u + i * 0x1111u) << "read " << i;
    }
}

// A block reply that arrives after the driver gave up on it, while the commands behind it
// fill every request buffer of the probe: the op answers the exact data or a failure, and
// the probe stays open and in step for the next requests.
TEST_P(FaultSweepProbe, ALateReplyInTheMiddleOfABlockRunKeepsTheProbe) {
    std::uint32_t seed = 300;
    for (bool write : {true, false}) {
        const std::string what = write ? "write" : "read";
        const std::vector<std::uint8_t> before = Pattern(4096, seed++), after = Pattern(4096, seed++);
        ASSERT_EQ(Write(s, probe, kBase, before).status, 0u) << what;
        ASSERT_EQ(bench::Ctl("fault " + BlockFault("late_reply", 2, ",\"delay_ms\":3000")), "ok\n") << what;
        RpcReply r = write ? Write(s, probe, kBase, after) : Read(s, probe, kBase, 4096);
        Clear();
        ASSERT_TRUE(r.ok) << what;
        if (r.status == 0 && !write) EXPECT_EQ(r.payload, before) << what << ": status 0 with other data read";
        RpcReply back = Read(s, probe, kBase, 4096);
        ASSERT_TRUE(back.ok) << what;
        ASSERT_EQ(back.status, 0u) << what << ": the next request after the late reply";
        if (write && r.status == 0) EXPECT_EQ(back.payload, after) << what << ": status 0 with other data written";
        if (!write) EXPECT_EQ(back.payload, before) << what;
    }
}

TEST_P(FaultSweepProbe, ADetachMidBlockFailsTheOpAndClosesTheProbe) {
    const std::string serial = Serial();
    for (bool write : {true, false}) {
        const std::vector<std::uint8_t> data = Pattern(4096, 99);
        std::string fault = BlockFault("detach", 2);
        fault.insert(1, "\"serial\":\"" + serial + "\",");
        ASSERT_EQ(bench::Ctl("fault " + fault), "ok\n");
        RpcReply r = write ? Write(s, probe, kBase, data) : Read(s, probe, kBase, 4096);
        ASSERT_TRUE(r.ok);
        EXPECT_NE(r.status, 0u) << (write ? "write" : "read") << " across a detach answered 0";
        bool closed = false;
        ExpectUsableOrClosed(s, probe, write ? "after detach (write)" : "after detach (read)", &closed);
        EXPECT_TRUE(closed);
        bench::Ctl("attach " + serial);
        std::uint32_t count = 0;
        pellow_ProbeEnumerate(&count, nullptr);
        if (!Connect(s, probe)) return;  // a replugged probe may come back under another index
    }
}

// A start request carries no payload: bytes a client sends behind its header (an older
// client's habit of carrying queue entries there) are never run and are no error; the start
// runs what the session queued and answers its words.
TEST_P(FaultSweepProbe, AStartIgnoresBytesBehindItsHeader) {
    const std::vector<std::uint8_t> data = Pattern(64, 7);
    ASSERT_EQ(Write(s, probe, kBase, data).status, 0u);
    auto word_at = [&](unsigned i) {
        std::uint32_t v = 0;
        std::memcpy(&v, &data[4 * i], 4);
        return v;
    };
    auto entries = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> list) {
        std::vector<std::uint8_t> p;
        for (auto [request, value] : list)
            for (std::uint32_t w : {request, value})
                for (int b = 0; b < 4; ++b) p.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        return p;
    };
    // Queued: SELECT, TAR, DRW read. Behind the start's header: TAR, DRW write, TAR, DRW read.
    ASSERT_EQ(s.call(rpc_frame(RPC_QWRITEDPAP, probe, 0, 0x08, 0)).status, 0u);
    ASSERT_EQ(s.call(rpc_frame(RPC_QWRITEDPAP, probe, 0, 0x05, kBase + 8)).status, 0u);
    ASSERT_EQ(s.call(rpc_frame(RPC_QREADDPAP, probe, 0, 0x0F)).status, 0u);
    for (const auto& payload : {entries({{0x05, kBase}, {0x0D, 0x22222222}, {0x05, kBase + 20}, {0x0F, 0}}),
                                std::vector<std::uint8_t>{1, 2, 3}}) {
        RpcReply r = s.call(rpc_frame(RPC_STARTTRANSFERS, probe, 0, 0, 2, 0, payload));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0u);
        if (r.r5 != 0) {
            ASSERT_EQ(r.r5, 1u) << "a word for a read the session never queued";
            ASSERT_EQ(r.payload.size(), 4u);
            std::uint32_t got = 0;
            std::memcpy(&got, r.payload.data(), 4);
            EXPECT_EQ(got, word_at(2));
        }
        RpcReply back = s.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kBase));
        ASSERT_TRUE(back.ok && back.status == 0);
        EXPECT_EQ(back.r4, word_at(0)) << "a write carried behind the start's header ran";
        EXPECT_EQ(s.call(rpc_frame(RPC_GETNUMREADS, probe, 0)).r3, 0u);
    }
    bool closed = false;
    ExpectUsableOrClosed(s, probe, "after starts with bytes behind the header", &closed);
    EXPECT_FALSE(closed);
}

// A register byte whose read bit disagrees with the request (a read naming the CTRL/STAT
// write byte 0x04, a write naming a read byte), single, repeated or queued, from a session
// that does not hold the core: refused with the invalid-parameter status before anything
// goes to the probe, and the holder's reads go on working.
TEST_P(FaultSweepProbe, ARegisterByteOfTheOtherDirectionIsRefusedBeforeTheProbe) {
    const std::uint32_t word = 0x600DF00Du;
    ASSERT_EQ(s.call(rpc_frame(RPC_CMMEMWRITE32, probe, 0, kBase, word)).status, 0u);
    const std::vector<std::uint8_t> two_words(8, 0xA5);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
    } cases[] = {
        {"op 10 READDPAP 0x04", rpc_frame(RPC_READDPAP, probe, 0, 0x04)},
        {"op 10 READDPAP 0x0D", rpc_frame(RPC_READDPAP, probe, 0, 0x0D)},
        {"op 2 REPEATREADDPAP 0x04", rpc_frame(RPC_REPEATREADDPAP, probe, 0, 2, 0x04)},
        {"op 2 REPEATREADDPAP 0x0D", rpc_frame(RPC_REPEATREADDPAP, probe, 0, 2, 0x0D)},
        {"op 4 QREADDPAP 0x04", rpc_frame(RPC_QREADDPAP, probe, 0, 0x04)},
        {"op 11 WRITEDPAP 0x06", rpc_frame(RPC_WRITEDPAP, probe, 0, 0x06, 0)},
        {"op 3 REPEATWRITEDPAP 0x0F", rpc_frame(RPC_REPEATWRITEDPAP, probe, 0, 2, 0x0F, 0, two_words)},
        {"op 5 QWRITEDPAP 0x06", rpc_frame(RPC_QWRITEDPAP, probe, 0, 0x06, 0)},
    };
    Session other;
    for (const Case& c : cases) {
        const std::size_t mark = bench::LogSize();
        RpcReply r = other.call(c.frame);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.status, STATUS_API_INVALID_PARAMETER) << c.what;
        EXPECT_TRUE(bench::LogPackets(mark, "OUT").empty()) << c.what << ": packets went to the probe";
    }
    // Nothing was queued for a later start.
    for (std::uint32_t op : {RPC_GETNUMREADS, RPC_GETNUMWRITES}) {
        RpcReply n = other.call(rpc_frame(op, probe, 0));
        ASSERT_TRUE(n.ok);
        if (n.status == 0) EXPECT_EQ(n.r3, 0u) << "op " << op;
    }
    for (int i = 0; i < 1000; ++i) {
        RpcReply r = s.call(rpc_frame(RPC_CMMEMREAD32, probe, 0, kBase));
        ASSERT_TRUE(r.ok) << "read " << i;
        ASSERT_EQ(r.status, 0u) << "holder's read " << i;
        ASSERT_EQ(r.r4, word) << "holder's read " << i;
    }
}

// After a probe reset the wire is down; the next core connect brings it up again, as a
// first connect does, with or without the session's connection dropped in between.
TEST_P(FaultSweepProbe, AConnectAfterAProbeResetBringsTheWireUp) {
    for (bool disconnect_first : {true, false}) {
        const std::string what = disconnect_first ? "reset, op 27, op 26" : "reset, op 26";
        // The probe restarts: its answer to the reset itself may be lost.
        ASSERT_TRUE(s.call(rpc_frame(RPC_PROBERESET, probe, 0)).ok) << what;
        if (disconnect_first) {
            RpcReply d = s.call(rpc_frame(RPC_PROBECOREDISCONNECT));
            ASSERT_TRUE(d.ok) << what;
        }
        ASSERT_TRUE(Connect(s, probe)) << what;
        const std::vector<std::uint8_t> data = Pattern(64, 11);
        RpcReply w = Write(s, probe, kBase, data);
        ASSERT_TRUE(w.ok) << what;
        EXPECT_EQ(w.status, 0u) << what << ": write after the connect";
        RpcReply r = Read(s, probe, kBase, 64);
        ASSERT_TRUE(r.ok) << what;
        EXPECT_EQ(r.status, 0u) << what << ": read after the connect";
        EXPECT_EQ(r.payload, data) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, FaultSweepProbe, ::testing::Values(1u, 0u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                             return std::string(i.param == 1 ? "CmsisDapV2Bulk" : "CmsisDapV1Hid");
                         });

}  // namespace

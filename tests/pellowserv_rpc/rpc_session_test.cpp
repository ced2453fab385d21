// Session and dispatcher behaviour of the probe server's RPC side, driven in-process over
// socket pairs (one session per pair) and, for the listener, over loopback TCP.
#include <gtest/gtest.h>

#include <hidapi/hidapi.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "pellowserv_rpc/inproc_server.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_lock.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellow/xfer_queue.h"

namespace {

// Sends raw request frames to the RPC side and checks the status, result words and length of what
// comes back, so a change to a reply's layout shows up as readily as a wrong status. ServerEnv
// sets up the stores and the running flag once for the whole run and cleans up the registry at the
// end. Most tests talk through a PairSession, while OpenProbe adds a registry entry for tests that
// need a probe. The registry, the server mutex and the running flag are shared by the whole
// process, so a test has to release or restore what it changes before the next one starts.
class ServerEnv : public ::testing::Environment {
public:
    void SetUp() override {
        Server_StoresInit();
        g_Server_Running = 1;
    }
    void TearDown() override { pellow_Cleanup(); }
};
// Registered during static initialisation, so the environment is in place before the tests run.
// GoogleTest owns the object and deletes it, so nothing here may.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ServerEnv);

using Session = PairSession;

// The length counts the whole reply with its 28-byte header: 28 means no payload, 29 one payload
// byte, 32 one word.
struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    std::uint32_t status;
    std::uint32_t length;
};

// Runs the cases in order on one session, so each answer also shows that the request before it
// left the session usable. A failed ASSERT leaves only this helper, and the calling test carries
// on.
void expect_cases(Session& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        RpcReply r = s.call(c.frame);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.length, c.length) << c.what;
        // Compares the length word with the bytes that really arrived, as rpc_recv sizes the
        // payload from the read count.
        EXPECT_EQ(r.payload.size() + RPC_HEADER_SIZE, r.length) << c.what;
    }
}

TEST(RpcDispatch, CodesWithoutHandlerAnswerUnsupportedInTwentyEightBytes) {
    Session s;
    // The parameters are non-zero so that a reply echoing them would fail the zero check below.
    // 254 and 256 sit on either side of EXIT, which does have a handler.
    for (std::uint32_t op : {0u, 13u, 19u, 31u, 35u, 36u, 37u, 38u, 55u, 59u, 68u, 200u, 254u, 256u, 0xFFFFFFFFu}) {
        RpcReply r = s.call(rpc_frame(op, 1, 2, 3, 4, 5));
        ASSERT_TRUE(r.ok) << op;
        EXPECT_EQ(r.status, UNSUPPORTED) << op;
        EXPECT_EQ(r.length, RPC_HEADER_SIZE) << op;
        EXPECT_EQ(r.r1 | r.r2 | r.r3 | r.r4 | r.r5, 0u) << op;
    }
    // The session still serves known codes after fifteen refusals, and EXIT gets an ordinary
    // reply.
    expect_cases(s, {{"SETPROBEINDEX", rpc_frame(14, 1), 0, 28}, {"EXIT", rpc_frame(255), 0, 28}});
}

TEST(RpcDispatch, PeerCountsAreCheckedBeforeAnyCall) {
    Session s;
    std::vector<std::uint8_t> eight(8, 0);
    // The name has 1024 characters before its terminator. The second zero byte ends an empty
    // second name, so the length of the first is the only thing wrong.
    std::string long_name(1024, 'n');
    std::vector<std::uint8_t> script_long(long_name.begin(), long_name.end());
    script_long.push_back(0);
    script_long.push_back(0);
    std::vector<std::uint8_t> script_unterminated = {'a', 0, 'b'};
    // These requests name a probe that is not registered, or none, so STATUS_API_INVALID_PARAMETER
    // shows that the sizes are judged before the probe is looked up. In the first case 3 words
    // need 12 bytes and only 8 are sent; in the split terminator case, only 2 of its 4 zero bytes
    // arrive.
    expect_cases(s, {
        {"op 3 count beyond payload", rpc_frame(3, 1, 0, 3, 0x0d, 0, eight), STATUS_API_INVALID_PARAMETER, 28},
        {"op 3 no payload", rpc_frame(3, 1, 0, 10, 0x0d), STATUS_API_INVALID_PARAMETER, 28},
        {"op 3 over 4096 words", rpc_frame(3, 1, 0, 4097, 0x0d), STATUS_API_INVALID_PARAMETER, 28},
        {"op 2 over 4096 words", rpc_frame(2, 1, 0, 5000, 0x0f), STATUS_API_INVALID_PARAMETER, 28},
        {"op 40 count beyond payload", rpc_frame(40, 1, 0, 0x20000000, 9, 0, eight), STATUS_API_INVALID_PARAMETER, 28},
        {"op 61 unterminated", rpc_frame(61, 0, 0, 0, 0, 0, {0x58, 0, 0, 0}), STATUS_API_INVALID_PARAMETER, 28},
        {"op 61 terminator split", rpc_frame(61, 0, 0, 0, 0, 0, {0x58, 0, 0, 0, 0, 0}), STATUS_API_INVALID_PARAMETER, 28},
        {"op 32 one name only", rpc_frame(32, 0, 0, 0, 0, 0, script_unterminated), STATUS_API_INVALID_PARAMETER, 28},
        {"op 32 name of 1024", rpc_frame(32, 0, 0, 0, 0, 0, script_long), STATUS_API_INVALID_PARAMETER, 28},
    });
    // Asks for 20000 bytes, more than the 16384 a payload can carry. It stands apart from the
    // table because a Case has no field for r5.
    RpcReply r = s.call(rpc_frame(39, 1, 0, 0x20000000, 20000));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, STATUS_API_INVALID_PARAMETER);
    EXPECT_EQ(r.r5, 0u);
    EXPECT_EQ(r.length, 28u);
    // A serial longer than any probe can have is simply not found.
    r = s.call(rpc_frame(61, 0, 0, 0, 0, 0, wide_payload(std::wstring(200, L'S'))));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
    // A miss is reported with status 0, so a caller has to look at r1 to tell whether a probe was
    // found.
    EXPECT_EQ(r.r1, 0u);
}

TEST(RpcDispatch, NoProbeRegistered) {
    Session s;
    // A failed call does not always answer with a bare header. The repeated read of 3 words still
    // returns 28 + 3 * 4 = 40 bytes, and a client that expects that size depends on it.
    expect_cases(s, {
        {"CMMEMREAD32 on probe 1", rpc_frame(23, 1, 0, 0x20000000), PROBE_NOTCONNECTED, 28},
        {"PROBEFINDFIRST", rpc_frame(33), PROBE_NOTFOUND, 28},
        {"PROBEDESCRIPTION 1", rpc_frame(41, 1), PROBE_INVALIDINDEX, 29},
        {"PROBECORECONNECT first probe", rpc_frame(26, 0, 0, 5), PROBE_NOTFOUND, 28},
        {"PROBECOREDISCONNECT", rpc_frame(27), PROBE_NOTCONNECTED, 28},
        {"REPEATREADDPAP keeps its length on failure", rpc_frame(2, 1, 0, 3, 0x0f), PROBE_NOTCONNECTED, 28 + 12},
        {"SWV_DATA carries its header", rpc_frame(53, 1, 0, 0, 0, 100), PROBE_NOTCONNECTED, 32},
        {"GETWIREPROTOCOL", rpc_frame(45, 1), PROBE_NOTFOUND, 28},
        {"WIREBOOTCONFIG bad sub-op", rpc_frame(65, 1, 9, 7), UNSUPPORTED, 28},
    });
    RpcReply r = s.call(rpc_frame(61, 0, 0, 0, 0, 0, wide_payload(L"XYZ")));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.r1, 0u);
    r = s.call(rpc_frame(60));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.r1, 0u);
    EXPECT_EQ(r.length, 28u);
    // With no interpreter or no file, a script run fails and says why in its text.
    std::vector<std::uint8_t> names = {0, '/', 'n', 'o', 0};
    r = s.call(rpc_frame(32, 1, 2, 3, 4, 0, names));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, SCRIPT_FAIL);
    ASSERT_FALSE(r.payload.empty());
    // The text travels with its terminating zero, and the length word counts that byte too.
    EXPECT_EQ(r.payload.back(), 0);
    EXPECT_EQ(r.length, RPC_HEADER_SIZE + r.payload.size());
}

TEST(RpcSession, BadLengthEndsTheSessionWithoutReadingPastTheFrame) {
    // The first three values are below the 28-byte header and the last two above the largest
    // frame. Each gets its own session because a bad length ends the one it arrives on.
    for (std::uint32_t bad : {0u, 20u, 27u, RPC_FRAME_MAX + 1, 70000u}) {
        Session s;
        auto f = rpc_frame(14, 1);
        // The length is the seventh word, at offset 6 * 4 = 24. The frame really sent stays 28
        // bytes long.
        std::memcpy(f.data() + 24, &bad, 4);
        ASSERT_TRUE(rpc_send(s.fd, f));
        EXPECT_TRUE(rpc_peer_closed(s.fd)) << bad;
    }
    // A fresh session must still work, which shows that only the offending one was ended.
    Session next;
    RpcReply r = next.call(rpc_frame(14, 1));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0u);
}

TEST(RpcSession, RequestSplitAcrossSegmentsIsReadWhole) {
    Session s;
    auto f = rpc_frame(40, 1, 0, 0x20000000, 6, 0, {1, 2, 3, 4, 5, 6});
    // The frame has 34 bytes. The cuts fall inside the second header word, one byte before the end
    // of the header, and two bytes into the payload.
    for (std::size_t at : {std::size_t{5}, std::size_t{27}, std::size_t{30}}) {
        ASSERT_TRUE(rpc_send(s.fd, {f.begin(), f.begin() + static_cast<long>(at)}));
        // Gives the server time to read the first piece alone; sent back to back, the two could
        // arrive as one.
        usleep(1000);
        ASSERT_TRUE(rpc_send(s.fd, {f.begin() + static_cast<long>(at), f.end()}));
        RpcReply r = rpc_recv(s.fd);
        ASSERT_TRUE(r.ok) << at;
        // Getting as far as the probe check means the count of 6 matched the payload, so all of it
        // was read.
        EXPECT_EQ(r.status, PROBE_NOTCONNECTED) << at;
        EXPECT_EQ(r.length, 28u);
    }
}

// The server lock: while a session holds it, nobody else gets the mutex; UNLOCKSERVER or
// the holder's end gives it back, and the waiting request then runs.
TEST(RpcSession, LockServerHoldsOtherSessionsUntilUnlockOrClose) {
    // The first pass releases the lock with UNLOCKSERVER, the second by ending the holder's
    // session.
    for (bool by_close : {false, true}) {
        Session a, b;
        ASSERT_EQ(a.call(rpc_frame(43)).status, 0u);
        EXPECT_FALSE(Server_Mutex().try_lock());
        // The holder's own requests run without waiting; a second LOCKSERVER keeps the lock.
        ASSERT_EQ(a.call(rpc_frame(14, 3)).status, 0u);
        // The lock does not nest: after two LOCKSERVER requests, the single UNLOCKSERVER below
        // frees it.
        ASSERT_EQ(a.call(rpc_frame(43)).status, 0u);
        EXPECT_FALSE(Server_Mutex().try_lock());

        // Sent without waiting for the reply, since a full call would block here until the hang
        // guard ran out.
        ASSERT_TRUE(rpc_send(b.fd, rpc_frame(33)));
        pollfd p{b.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 50), 0) << "B answered while A held the lock";

        if (by_close) {
            a.end();
        } else {
            ASSERT_EQ(a.call(rpc_frame(44)).status, 0u);
        }
        RpcReply r = rpc_recv(b.fd);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, PROBE_NOTFOUND);
        a.end();
        b.end();
        // Taking the mutex proves that it was given back. It must be released at once, or the next
        // pass could not lock the server.
        ASSERT_TRUE(Server_Mutex().try_lock());
        Server_Mutex().unlock();
        EXPECT_EQ(g_Server_LockHolder.load(), 0);
    }
    // UNLOCKSERVER without a holder changes nothing.
    Session c;
    EXPECT_EQ(c.call(rpc_frame(44)).status, 0u);
    EXPECT_EQ(g_Server_LockHolder.load(), 0);
    c.end();
    EXPECT_TRUE(Server_Mutex().try_lock());
    Server_Mutex().unlock();
}

// A client that sends requests but never reads its replies stalls only its own session.
TEST(RpcSession, UnreadRepliesDoNotHoldTheServerMutex) {
    Session a, b;
    // Each reply is 28 + 4096 * 4 = 16412 bytes even on failure, so about 3.3 MB of replies pile
    // up unread on this socket.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(rpc_send(a.fd, rpc_frame(2, 1, 0, 4096, 0x0f)));
    RpcReply r = b.call(rpc_frame(33));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, PROBE_NOTFOUND);
}

// A registered probe of the own-protocol kind, marked open with its wire connected, so the
// queue operations pass their checks without any device.
class OpenProbe {
public:
    // Adds the probe and marks it open under the server lock, so no session sees it half prepared.
    // The result is kept in st for the test to assert, because fatal assertions cannot be used in
    // a constructor.
    OpenProbe() {
        static const wchar_t kDesc[] = L"PELLOW test probe";
        row.VID = 0x1FC9;
        row.PID = 0x0143;
        row.Description = const_cast<wchar_t*>(kDesc);
        row.InterfaceNumber = -1;
        row.ReleaseNumber = 0xFFFF;
        // Zeroed memory leaves the fields not set below null, including the link to a next device.
        auto* dev = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        dev->path = strdup("/dev/null-probe");
        dev->vendor_id = row.VID;
        dev->product_id = row.PID;
        dev->product_string = wcsdup(L"PELLOW Link");
        dev->manufacturer_string = wcsdup(L"Maker");
        dev->serial_number = wcsdup(L"SER1");
        dev->interface_number = -1;
        Server_Lock();
        st = pellow_AddProbe(dev, &row);
        t_pellow_ProbeDescriptor* head = nullptr;
        pellow_GetProbeList(&head);
        // Taking the head of the list as this probe relies on the registry having been empty
        // before.
        d = head;
        if (d) {
            index = d->ProbeIndex;
            XferQueue_Init(XferQueue_ForProbe(index));
            d->IsOpen = 1;
            d->WireConnected = 1;
            d->WireProtocol = 2;
            d->NumTAPs = 1;
        }
        Server_Unlock();
    }
    // pellow_Cleanup comes last because the steps above it still use the descriptor and the queue.
    // A Session declared after the probe is destroyed before it, so it has ended by then.
    ~OpenProbe() {
        Server_Lock();
        if (d) {
            d->IsOpen = 0;
            d->WireConnected = 0;
            XferQueue_Destroy(XferQueue_ForProbe(index));
        }
        pellow_Cleanup();
        Server_Unlock();
    }
    // A member rather than a local, so the address passed to pellow_AddProbe stays valid as long
    // as this object lives.
    t_USBVIDPID row{};
    std::uint8_t st = 0xFF;
    t_pellow_ProbeDescriptor* d = nullptr;
    std::uint32_t index = 0;
};

TEST(RpcSession, QueuedWritesOfAnEndedSessionNeverReachTheNext) {
    OpenProbe probe;
    ASSERT_EQ(probe.st, 0u);
    ASSERT_NE(probe.d, nullptr);
    const std::uint32_t p = probe.index;

    // Both sessions run on one worker thread in turn, so they share a thread ID, as a
    // recycled ID would.
    int a[2], b[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, a);
    socketpair(AF_UNIX, SOCK_STREAM, 0, b);
    // The second call starts only when the first returns, so requests on b wait until a[0] is
    // closed.
    std::thread worker([&] {
        Server_RpcServeConnection(a[1]);
        Server_RpcServeConnection(b[1]);
    });
    for (std::uint32_t v : {1u, 2u, 3u}) ASSERT_EQ(rpc_call(a[0], rpc_frame(5, p, 0, 0x0d, v)).status, 0u);
    RpcReply r = rpc_call(a[0], rpc_frame(7, p));
    EXPECT_EQ(r.status, 0u);
    // r3 is the number of queued writes, here the three sent above.
    EXPECT_EQ(r.r3, 3u);
    close(a[0]);

    r = rpc_call(b[0], rpc_frame(7, p));
    EXPECT_EQ(r.status, CORE_INVALIDINDEX) << "the next session found a queue";
    EXPECT_EQ(r.r3, 0u);
    ASSERT_EQ(rpc_call(b[0], rpc_frame(5, p, 0, 0x0d, 9)).status, 0u);
    r = rpc_call(b[0], rpc_frame(7, p));
    // The count is 1 and not 4, so the three earlier writes were not carried over.
    EXPECT_EQ(r.r3, 1u);
    close(b[0]);
    // The worker returns once b[0] is closed. It must be joined before the probe it works on is
    // destroyed.
    worker.join();
}

TEST(RpcSession, CoreBoundsAndContext) {
    OpenProbe probe;
    ASSERT_NE(probe.d, nullptr);
    const std::uint32_t p = probe.index;
    Session s;
    // SWD: the core index is the AP index, 0-3.
    expect_cases(s, {
        {"AP 4", rpc_frame(1, p, 4), CORE_INVALIDINDEX, 28},
        {"AP 0xFFFFFFFF", rpc_frame(23, p, 0xFFFFFFFF, 0x20000000), CORE_INVALIDINDEX, 28},
    });
    // JTAG with two TAPs: the core index is the TAP index, below the TAP count.
    Server_Lock();
    // Changed under the lock because the session is already being served and reads the same
    // descriptor.
    probe.d->WireProtocol = 1;
    probe.d->NumTAPs = 2;
    Server_Unlock();
    expect_cases(s, {
        {"TAP 2 of 2", rpc_frame(1, p, 2), CORE_INVALIDINDEX, 28},
        {"TAP 9", rpc_frame(2, p, 9, 1, 0x0f), CORE_INVALIDINDEX, 32},
    });
    RpcReply r = s.call(rpc_frame(67, p));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.r2, 2u);
    r = s.call(rpc_frame(45, p));
    EXPECT_EQ(r.r2, 1u);

    // A session probe index outside 1-16 or a core of 4 or more never reaches the table,
    // and the CSW template word is the same after every request.
    Server_Lock();
    probe.d->WireProtocol = 2;
    probe.d->NumTAPs = 1;
    probe.d->Cores[0][1].CSWTemplate = 0x23000052;
    Server_Unlock();
    // The pairs are a probe index out of range, a core out of range, and a valid selection of the
    // entry whose template was just set. Both selecting requests answer 0 even for values out of
    // range.
    for (auto sel : {std::pair<std::uint32_t, std::uint32_t>{99, 0}, {p, 7}, {p, 1}}) {
        ASSERT_EQ(s.call(rpc_frame(14, sel.first)).status, 0u);
        ASSERT_EQ(s.call(rpc_frame(15, sel.second)).status, 0u);
        ASSERT_TRUE(s.call(rpc_frame(67, p)).ok);
        EXPECT_EQ(pellow_CSWTemplate, PELLOW_CSW_TEMPLATE_DEFAULT);
    }
}

// The listener refuses the client that finds all twenty records taken.
TEST(RpcListener, TwentyFirstClientIsRefused) {
    const int port = pellow_test::free_port();
    // Must be written before the listener thread starts, as that is where the port reaches it.
    std::snprintf(g_Server_RpcPort, sizeof g_Server_RpcPort, "%d", port);
    g_Server_Running = 1;
    pthread_t listener;
    ASSERT_EQ(pthread_create(&listener, nullptr, Server_RpcListenThread, nullptr), 0);
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = -1;
        // The listener may not be accepting yet, so the connection is retried for up to 200 * 10
        // ms = 2 seconds.
        for (int tries = 0; fd < 0 && tries < 200; ++tries) {
            fd = rpc_connect_loopback(port);
            if (fd < 0) usleep(10000);
        }
        ASSERT_GE(fd, 0);
        // A connection can succeed while it still waits in the kernel's backlog. A full round trip
        // proves that this client holds a record.
        RpcReply r = rpc_call(fd, rpc_frame(14, 1));
        ASSERT_TRUE(r.ok) << i;
        clients.push_back(fd);
    }
    // Only the loopback address is served: another address of this host is refused.
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            // The top byte of a loopback address is 127, and those addresses are left out of this
            // check.
            if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
            a.sin_port = htons(port);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "served on " << i->ifa_name;
            close(fd);
        }
        freeifaddrs(ifs);
    }

    // Capturing starts before the extra client connects, so the refusal message cannot be missed.
    testing::internal::CaptureStdout();
    int extra = rpc_connect_loopback(port);
    // Connecting still succeeds, because the kernel completes the handshake; the refusal shows as
    // a close afterwards.
    ASSERT_GE(extra, 0);
    rpc_send(extra, rpc_frame(14, 1));
    EXPECT_TRUE(rpc_peer_closed(extra));
    close(extra);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("server: Cannot accept connection from 127.0.0.1\n"), std::string::npos) << out;

    // One session leaves; a new client is served again.
    close(clients.back());
    clients.pop_back();
    int again = -1;
    RpcReply r;
    // The record of the client that left is freed some time after its close, so early attempts may
    // still be refused.
    for (int tries = 0; tries < 200 && !r.ok; ++tries) {
        usleep(10000);
        if (again >= 0) close(again);
        again = rpc_connect_loopback(port);
        r = rpc_call(again, rpc_frame(14, 1));
    }
    EXPECT_TRUE(r.ok);
    close(again);
    for (int fd : clients) close(fd);
    // The cleared flag lets the listener finish so that the join returns. It is set again for
    // tests that run later.
    g_Server_Running = 0;
    pthread_join(listener, nullptr);
    g_Server_Running = 1;
}

}  // namespace

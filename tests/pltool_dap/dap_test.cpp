// pltool's DAP access layer in-process against a peer on a free port that logs every request
// and answers from a handler: the state table's limits, the read list's limit, block
// preconditions and runs, queued completions (short and long replies, cancel, callbacks that
// make requests of their own), nested locks, and the prot bits as the `bus` commands see them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pltool_exe/bus_dir.h"
#include "pltool_exe/dap.h"
#include "pltool_exe/pl_dir.h"
#include "pltool_exe/rpc_client.h"

namespace {

struct request_t {
    std::uint32_t op;
    std::uint32_t w[5];
    std::vector<std::uint8_t> payload;
};

struct reply_t {
    std::uint32_t status = 0;
    std::uint32_t r[5] = {};
    std::vector<std::uint8_t> payload;
};

// Accepts one connection and answers every request with the handler's reply.
class FakeServer {
public:
    using handler_t = std::function<reply_t(const request_t&)>;
    explicit FakeServer(handler_t handler) : handler_(std::move(handler))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        rpc_disconnect();
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<request_t> log()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return log_;
    }
    std::vector<std::uint32_t> ops()
    {
        std::vector<std::uint32_t> out;
        for (const request_t& r : log())
            out.push_back(r.op);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mutex_);
        log_.clear();
    }

private:
    void serve()
    {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        for (;;) {
            std::uint32_t head[7];
            if (!read_all(fd, head, sizeof head))
                break;
            request_t req{head[0], {head[1], head[2], head[3], head[4], head[5]}, {}};
            req.payload.resize(head[6] > 28 ? head[6] - 28 : 0);
            if (!req.payload.empty() && !read_all(fd, req.payload.data(), req.payload.size()))
                break;
            reply_t rep = handler_(req);
            {
                std::lock_guard<std::mutex> g(mutex_);
                log_.push_back(req);
            }
            std::vector<std::uint8_t> frame(28 + rep.payload.size());
            std::uint32_t words[7] = {rep.status, rep.r[0], rep.r[1], rep.r[2], rep.r[3], rep.r[4],
                                      static_cast<std::uint32_t>(frame.size())};
            std::memcpy(frame.data(), words, 28);
            if (!rep.payload.empty())
                std::memcpy(frame.data() + 28, rep.payload.data(), rep.payload.size());
            if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        close(fd);
    }
    static bool read_all(int fd, void* p, std::size_t n)
    {
        auto* b = static_cast<std::uint8_t*>(p);
        while (n > 0) {
            ssize_t r = recv(fd, b, n, 0);
            if (r <= 0)
                return false;
            b += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    handler_t handler_;
    std::mutex mutex_;
    std::vector<request_t> log_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::vector<std::uint8_t> words_payload(std::initializer_list<std::uint32_t> words)
{
    std::vector<std::uint8_t> p(words.size() * 4);
    std::memcpy(p.data(), words.begin(), p.size());
    return p;
}

reply_t ok() { return reply_t{}; }

// Records the completions the layer hands out.
struct completion_t {
    int user;
    bool has_words;
    std::uint32_t word;
    int count;
    int status;
};
std::vector<completion_t> g_done;
std::vector<int> g_users(DAP_READS_MAX + 1);

void note(void* user, const std::uint32_t* words, int count, int status)
{
    g_done.push_back({*static_cast<int*>(user), words != nullptr, words ? words[0] : 0, count, status});
}

class PltoolDap : public ::testing::Test {
protected:
    void SetUp() override
    {
        rpc_client_init();
        dap_init();
        g_done.clear();
        for (int i = 0; i < static_cast<int>(g_users.size()); ++i)
            g_users[i] = i;
    }
    void TearDown() override
    {
        dap_reset();
        rpc_disconnect();
    }
    void connect_to(FakeServer& server)
    {
        rpc_set_port(server.port());
        ASSERT_TRUE(connect_server(nullptr));
    }
    static std::size_t count_op(const std::vector<std::uint32_t>& ops, std::uint32_t op)
    {
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
    }
};

TEST_F(PltoolDap, StateTableAndReadListLimits)
{
    FakeServer server([](const request_t&) { return ok(); });
    connect_to(server);
    dap_state_t* st = nullptr;
    for (int ap = 0; ap < DAP_STATES_MAX; ++ap)
        ASSERT_EQ(dap_state_get(&st, 1, ap), 0);
    EXPECT_EQ(count_op(server.ops(), RPC_INITAPDP), 16u);
    server.clear();
    EXPECT_EQ(dap_state_get(&st, 1, 99), XS_DAPS);
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(dap_state_get(&st, 1, 3), 0) << "a known pair is found again";
    EXPECT_EQ(st->apbus, 3);
    EXPECT_TRUE(server.ops().empty()) << "neither the 17th pair nor a known one sends anything";
    EXPECT_EQ(dap_mem_write32(1, 77, 0x20000000, 1), XS_DAPS) << "keyed forms pass the lookup's failure on";
    EXPECT_EQ(dap_mem_write(nullptr, 0, 2, 0, 0), XS_DAPS);

    for (int i = 0; i < DAP_READS_MAX; ++i)
        ASSERT_EQ(dap_mem_qread(st, 3, 2, 0x20000000u + 4u * i, note, &g_users[i]), 0);
    server.clear();
    EXPECT_EQ(dap_mem_qread(st, 3, 2, 0x20001000, note, &g_users[DAP_READS_MAX]), XS_DPAP_READS);
    EXPECT_EQ(dap_mem_read(st, 3, 2, 0x20001000, note, &g_users[DAP_READS_MAX]), XS_DPAP_READS);
    EXPECT_TRUE(server.ops().empty()) << "the 1025th read is refused before anything is sent";
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(dap_cancel(st, 3, 9), 0);
    EXPECT_EQ(g_done.size(), static_cast<std::size_t>(DAP_READS_MAX)) << "every queued read completes once";
}

TEST_F(PltoolDap, BlockPreconditionsRunsAndCsw)
{
    FakeServer server([](const request_t& r) {
        reply_t rep;
        if (r.op == RPC_REPEATREADDPAP)
            rep.payload.assign(4u * r.w[2], 0xA5);
        return rep;
    });
    connect_to(server);
    dap_state_t* st = nullptr;
    ASSERT_EQ(dap_state_get(&st, 1, 0), 0);
    server.clear();
    std::vector<std::uint8_t> buf(1200);
    struct Case {
        int size;
        std::uint32_t address;
        const void* data;
        int want;
    };
    const Case cases[] = {
        {2, 0x20000302, buf.data(), BAD_ALIGNMENT}, {1, 0x20000301, buf.data(), BAD_ALIGNMENT},
        {1, 0x20000300, buf.data(), DAP_NOPACKED},  {0, 0x20000300, buf.data(), DAP_NOPACKED},
        {2, 0x20000300, nullptr, TX_NOMEM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dap_mem_write_block(st, 0, c.size, 4, c.address, c.data), c.want) << c.size << " " << c.address;
    for (const Case& c : cases) {
        if (c.want != TX_NOMEM) {
            EXPECT_EQ(dap_mem_read_block(st, 0, c.size, 4, c.address, buf.data()), c.want);
        }
    }
    EXPECT_EQ(dap_mem_read_block16(1, 0, 0x20000301, 4, buf.data()), BAD_ALIGNMENT);
    EXPECT_EQ(dap_mem_read_block16(1, 0, 0x20000300, 4, buf.data()), DAP_NOPACKED);
    EXPECT_EQ(dap_mem_write_block8(1, 0, 0x20000300, 4, buf.data()), DAP_NOPACKED);
    EXPECT_TRUE(server.ops().empty()) << "refused blocks send nothing";

    // Prot 0x23 reaches the block CSW; 300 words from 256 bytes below a boundary: 64 + 236.
    ASSERT_EQ(dap_prot_set(st, 0, 0x23000000), 0);
    ASSERT_EQ(dap_mem_read_block(st, 0, 2, 300, 0x20000300, buf.data()), 0);
    std::vector<std::uint32_t> csw, runs, tars;
    for (const request_t& r : server.log()) {
        if (r.op == RPC_WRITEDPAP && r.w[2] == DAP_CSW_W)
            csw.push_back(r.w[3]);
        if (r.op == RPC_WRITEDPAP && r.w[2] == DAP_TAR_W)
            tars.push_back(r.w[3]);
        if (r.op == RPC_REPEATREADDPAP)
            runs.push_back(r.w[2]);
    }
    EXPECT_EQ(csw, std::vector<std::uint32_t>{0x23000012u});
    EXPECT_EQ(runs, (std::vector<std::uint32_t>{64, 236}));
    EXPECT_EQ(tars, (std::vector<std::uint32_t>{0x20000300, 0x20000400}));
    EXPECT_EQ(buf[1199], 0xA5);

    // The write's CSW and TAR go before the data they steer, not into the queue.
    server.clear();
    ASSERT_EQ(dap_mem_write_block(st, 0, 2, 300, 0x20000300, buf.data()), 0);
    std::vector<std::uint32_t> seq;
    for (const request_t& r : server.log())
        seq.push_back(r.op == RPC_REPEATWRITEDPAP ? 1000 + r.w[2] : r.op == RPC_WRITEDPAP ? r.w[2] : 9999);
    EXPECT_EQ(seq, (std::vector<std::uint32_t>{DAP_SELECT_W, DAP_CSW_W, DAP_TAR_W, 1064, DAP_TAR_W, 1236}));
}

TEST_F(PltoolDap, ShortBlockReplyIsAFailure)
{
    FakeServer server([](const request_t& r) {
        reply_t rep;
        if (r.op == RPC_REPEATREADDPAP)
            rep.payload.assign(8, 1);  // two words, whatever was asked
        return rep;
    });
    connect_to(server);
    std::vector<std::uint8_t> buf(64, 0);
    EXPECT_NE(dap_mem_read_block32(1, 0, 0x20000000, 16, buf.data()), 0);
}

// A transfer the target refused leaves the DP's sticky errors set: the layer clears them
// (CLEARERRORS on the same probe and AP bus) right after, and keeps the failure's status.
// Other failures (a refused argument, a closed probe) and queued requests ask nothing more.
TEST_F(PltoolDap, WireFailuresClearTheStickyErrors)
{
    std::uint32_t fail_op = 0, fail_status = 0;
    FakeServer server([&](const request_t& r) {
        reply_t rep;
        if (r.op == fail_op)
            rep.status = fail_status;
        if (r.op == RPC_REPEATREADDPAP && rep.status == 0)
            rep.payload.assign(4u * r.w[2], 0);
        return rep;
    });
    connect_to(server);
    dap_state_t* st = nullptr;
    ASSERT_EQ(dap_state_get(&st, 1, 3), 0);
    std::uint32_t word = 0, buf[4] = {};
    struct Case {
        const char* what;
        std::uint32_t op, status;
        std::function<int()> access;
        bool clears;
    } cases[] = {
        {"block read FAULT", RPC_REPEATREADDPAP, WIRE_ACK_FAULT,
         [&] { return dap_mem_read_block(st, 3, 2, 4, 0xE0200000, buf); }, true},
        {"block read WAIT", RPC_REPEATREADDPAP, WIRE_ACK_WAIT,
         [&] { return dap_mem_read_block(st, 3, 2, 4, 0xE0200000, buf); }, true},
        {"block write FAULT", RPC_REPEATWRITEDPAP, WIRE_ACK_FAULT,
         [&] { return dap_mem_write_block(st, 3, 2, 4, 0xE0200000, buf); }, true},
        {"AP read FAULT", RPC_READDPAP, WIRE_ACK_FAULT, [&] { return dap_ap_read(st, 3, DAP_AP_REG_BASE, &word); },
         true},
        {"single write FAULT", RPC_WRITEDPAP, WIRE_ACK_FAULT,
         [&] { return dap_mem_write(st, 3, 2, 0x20000000, 1); }, true},
        {"good block read", 0, 0, [&] { return dap_mem_read_block(st, 3, 2, 4, 0x20000000, buf); }, false},
        {"closed probe", RPC_REPEATREADDPAP, PROBE_NOTOPEN,
         [&] { return dap_mem_read_block(st, 3, 2, 4, 0x20000000, buf); }, false},
        {"queued write FAULT", RPC_QWRITEDPAP, WIRE_ACK_FAULT,
         [&] { return dap_mem_qwrite(st, 3, 2, 0x20000000, 1); }, false},
    };
    for (const Case& c : cases) {
        fail_op = c.op;
        fail_status = c.status;
        server.clear();
        EXPECT_EQ(c.access(), static_cast<int>(c.status)) << c.what;
        std::vector<request_t> log = server.log();
        ASSERT_FALSE(log.empty()) << c.what;
        if (c.clears) {
            EXPECT_EQ(log.back().op, static_cast<std::uint32_t>(RPC_CLEARERRORS)) << c.what;
            EXPECT_EQ(log.back().w[0], 1u) << c.what;
            EXPECT_EQ(log.back().w[1], 3u) << c.what;
        }
        EXPECT_EQ(count_op(server.ops(), RPC_CLEARERRORS), c.clears ? 1u : 0u) << c.what;
    }
    fail_op = 0;
    dap_cancel(st, 3, 0);
}

TEST_F(PltoolDap, StartCompletesInQueueOrder)
{
    std::vector<std::uint8_t> start_payload;
    std::uint32_t r5 = 0;
    FakeServer server([&](const request_t& r) {
        reply_t rep;
        if (r.op == RPC_STARTTRANSFERS) {
            rep.r[4] = r5;
            rep.payload = start_payload;
        }
        if (r.op == RPC_GETNUMREADS)
            rep.r[2] = 0;
        return rep;
    });
    connect_to(server);
    dap_state_t* st = nullptr;
    ASSERT_EQ(dap_state_get(&st, 1, 0), 0);

    // Writes only: STARTTRANSFERS still goes, expecting 0.
    ASSERT_EQ(dap_mem_qwrite(st, 0, 2, 0x20000000, 5), 0);
    EXPECT_EQ(st->queued_writes, 4u);
    server.clear();
    EXPECT_EQ(dap_start(st, 0), 0);
    auto log = server.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].op, RPC_STARTTRANSFERS);
    EXPECT_EQ(log[0].w[3], 0u);
    server.clear();
    EXPECT_EQ(dap_start(st, 0), 0);
    EXPECT_TRUE(server.ops().empty()) << "nothing queued: nothing sent";

    // Three reads, r5 says 5 but the payload holds two words: two complete, one gets 255.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dap_mem_qread(st, 0, 2, 0x20000000u + 4u * i, note, &g_users[i]), 0);
    r5 = 5;
    start_payload = words_payload({0x11, 0x22});
    testing::internal::CaptureStdout();
    EXPECT_EQ(dap_start(st, 0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unexpectedly large number of DAP [1,0] read completions (5) - expected 3"), std::string::npos);
    EXPECT_NE(out.find("unexpectedly small number of DAP [1,0] read completions (2) - expected 3"), std::string::npos);
    ASSERT_EQ(g_done.size(), 3u);
    EXPECT_TRUE(g_done[0].has_words && g_done[0].word == 0x11 && g_done[0].status == 0);
    EXPECT_TRUE(g_done[1].has_words && g_done[1].word == 0x22 && g_done[1].status == 0);
    EXPECT_TRUE(!g_done[2].has_words && g_done[2].count == 0 && g_done[2].status == 255) << "no completion: 255";
    EXPECT_EQ(st->read_count, 0);
    EXPECT_EQ(st->queued_reads, 0u);

    // A payload longer than the reads queued: 81, and the list is kept for a later start.
    g_done.clear();
    ASSERT_EQ(dap_mem_qread(st, 0, 2, 0x20000000, note, &g_users[7]), 0);
    r5 = 1;
    start_payload = words_payload({1, 2});
    EXPECT_EQ(dap_start(st, 0), STATUS_API_NO_MEMORY);
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(st->read_count, 1);
    start_payload = words_payload({0x77});
    EXPECT_EQ(dap_start(st, 0), 0);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].word, 0x77u);
}

// A completion that makes requests of its own (and queues a further read) must not spoil the
// words of the reads after it.
std::vector<std::uint32_t> g_seen;
dap_state_t* g_state = nullptr;
void busy_note(void* user, const std::uint32_t* words, int, int status)
{
    g_seen.push_back(words ? words[0] : 0xDEAD0000u + static_cast<std::uint32_t>(status));
    if (user) {
        std::uint32_t v = 0;
        dap_ap_read(g_state, 0, 0, &v);
        dap_mem_qread(g_state, 0, 2, 0x20000100, busy_note, nullptr);
    }
}

TEST_F(PltoolDap, CompletionsThatMakeRequests)
{
    FakeServer server([](const request_t& r) {
        reply_t rep;
        if (r.op == RPC_STARTTRANSFERS) {
            rep.r[4] = r.w[3];
            for (std::uint32_t i = 0; i < r.w[3]; ++i)
                for (int b = 0; b < 4; ++b)
                    rep.payload.push_back(static_cast<std::uint8_t>((0xA0 + i) >> (8 * b)));
        }
        if (r.op == RPC_READDPAP)
            rep.r[3] = 0xBADBAD;
        return rep;
    });
    connect_to(server);
    ASSERT_EQ(dap_state_get(&g_state, 1, 0), 0);
    g_seen.clear();
    ASSERT_EQ(dap_mem_qread(g_state, 0, 2, 0x20000000, busy_note, &g_users[1]), 0);
    ASSERT_EQ(dap_mem_qread(g_state, 0, 2, 0x20000004, busy_note, nullptr), 0);
    ASSERT_EQ(dap_start(g_state, 0), 0);
    EXPECT_EQ(g_seen, (std::vector<std::uint32_t>{0xA0, 0xA1}));
    EXPECT_EQ(g_state->read_count, 1) << "the read queued by a completion waits for the next start";
    EXPECT_EQ(g_state->queued_reads, 1u);
    ASSERT_EQ(dap_start(g_state, 0), 0);
    EXPECT_EQ(g_seen, (std::vector<std::uint32_t>{0xA0, 0xA1, 0xA0}));
}

// A completion that leaves by an exception (a script closure that throws): the reads after
// it still complete once, with 255, and the list is left empty and usable.
void throwing_note(void* user, const std::uint32_t* words, int count, int status)
{
    note(user, words, count, status);
    if (*static_cast<int*>(user) == 1 && status == 0)
        throw 42;
}

TEST_F(PltoolDap, CompletionThatThrows)
{
    FakeServer server([](const request_t& r) {
        reply_t rep;
        if (r.op == RPC_STARTTRANSFERS) {
            rep.r[4] = r.w[3];
            rep.payload.assign(4u * r.w[3], 0x5A);
        }
        return rep;
    });
    connect_to(server);
    dap_state_t* st = nullptr;
    ASSERT_EQ(dap_state_get(&st, 1, 0), 0);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(dap_mem_qread(st, 0, 2, 0x20000000u + 4u * i, throwing_note, &g_users[i]), 0);
    EXPECT_THROW(dap_start(st, 0), int);
    ASSERT_EQ(g_done.size(), 4u);
    EXPECT_EQ(g_done[1].status, 0);
    EXPECT_EQ(g_done[2].status, 255);
    EXPECT_EQ(g_done[3].status, 255);
    EXPECT_EQ(st->read_count, 0);
    EXPECT_EQ(st->delivering, 0);
    ASSERT_EQ(dap_mem_qread(st, 0, 2, 0x20000000, note, &g_users[9]), 0);
    EXPECT_EQ(dap_start(st, 0), 0);
    EXPECT_EQ(g_done.back().user, 9);
}

TEST_F(PltoolDap, CancelAndLocks)
{
    FakeServer server([](const request_t&) { return ok(); });
    connect_to(server);
    dap_state_t* st = nullptr;
    ASSERT_EQ(dap_state_get(&st, 1, 0), 0);
    server.clear();
    EXPECT_EQ(dap_cancel(st, 0, 5), 0);
    EXPECT_TRUE(server.ops().empty()) << "an empty list cancels nothing";
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dap_mem_qread(st, 0, 2, 0x20000000u + 4u * i, note, &g_users[i]), 0);
    EXPECT_EQ(dap_cancel(st, 0, 5), 0);
    ASSERT_EQ(g_done.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_done[i].user, i);
        EXPECT_FALSE(g_done[i].has_words);
        EXPECT_EQ(g_done[i].count, 0);
        EXPECT_EQ(g_done[i].status, 5);
    }
    EXPECT_EQ(count_op(server.ops(), RPC_CANCELTRANSFERS), 1u);

    server.clear();
    EXPECT_EQ(dap_lock(st, 0), 0);
    EXPECT_EQ(dap_lock(st, 0), 0);
    EXPECT_EQ(dap_unlock(st, 0), 0);
    EXPECT_EQ(dap_unlock(st, 0), 0);
    EXPECT_EQ(dap_unlock(st, 0), 0);
    EXPECT_EQ(server.ops(), (std::vector<std::uint32_t>{RPC_LOCKSERVER, RPC_UNLOCKSERVER}));
    EXPECT_EQ(dap_lock(nullptr, 0), XS_DAPS);
}

TEST_F(PltoolDap, NoConnection)
{
    dap_state_t* st = nullptr;
    EXPECT_EQ(dap_state_get(&st, 1, 0), SERVER_ABSENT);
    EXPECT_EQ(dap_write(1, 0, DAP_SELECT_W, 0), SERVER_ABSENT);
}

// The `bus` commands on a real interpreter: prot of an AP number beyond 255.
TEST_F(PltoolDap, BusProtOfApBeyond255)
{
    FakeServer server([](const request_t&) { return ok(); });
    mox_types_init();
    mox_set_codeid("pltool");
    mox_dir_t* root = mox_dir_new();
    mox_state_t* state = mox_state_new(root);
    ASSERT_NE(state, nullptr);
    const char* argv[] = {"pltool", nullptr};
    mox_builtins_register(state, 1, argv);
    pl_dir_register(state, "pl", false);
    bus_dir_register(state, "bus");
    rpc_set_port(server.port());
    ASSERT_TRUE(connect_server(nullptr));
    const char text[] = "set a (bus.prot 1 256!)\nset b (bus.prot 1 0!)\nset c (bus.queue 1 0 NULL!)\n";
    mox_source_t* src = mox_source_text("t", text, sizeof text - 1);
    mox_run_source(state, src, nullptr, nullptr, false, false, nullptr, nullptr);
    mox_dir_t* env = mox_state_env(state);
    EXPECT_EQ(mox_dir_get(env, "a"), &mox_null);
    mox_dir_t* pl = reinterpret_cast<mox_dir_t*>(mox_dir_get(root, "pl"));
    EXPECT_EQ(mox_int_value(mox_dir_get(pl, "lasterr")), AP_IXBAD);
    EXPECT_EQ(mox_int_value(mox_dir_get(env, "b")), 0x6F000000);
    EXPECT_EQ(mox_dir_get(env, "c"), mox_false_value);
    bus_dir_cleanup(state);
    pl_dir_cleanup(state);
    mox_free_all();
}

}  // namespace

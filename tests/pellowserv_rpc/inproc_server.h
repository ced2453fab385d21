// The probe server run in-process for its tests: the probe table it ships with, loaded as
// start-up loads it, and RPC sessions served on socket pairs by worker threads (the test
// holds the client end).
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "pellowserv_rpc/rpc_client.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/server_rpc.h"
#include "source/pellowserv/server_stores.h"

// The shipped probe table for a suite: Load in SetUpTestSuite, Release in TearDownTestSuite.
struct ShippedProbeTable {
    static void Load() {
        Server_StoresInit();
        count = ParseProbeTableCSV(&rows);
        ASSERT_GT(count, 0);
        pellow_SetProbeTable(rows, count);
    }
    static void Release() {
        pellow_Cleanup();
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows, count);
        rows = nullptr;
        count = 0;
    }
    static inline t_USBVIDPID* rows = nullptr;
    static inline int count = 0;
};

// One RPC session served on a socket pair; end() (or the destructor) closes the client end
// and waits for the session to finish.
class PairSession {
public:
    PairSession() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        fd = sv[0];
        worker = std::thread([s = sv[1]] { Server_RpcServeConnection(s); });
    }
    ~PairSession() { end(); }
    PairSession(const PairSession&) = delete;
    PairSession& operator=(const PairSession&) = delete;

    void end() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (worker.joinable()) worker.join();
    }
    RpcReply call(const std::vector<std::uint8_t>& frame) { return rpc_call(fd, frame); }
    // The status of a request that must be answered.
    std::uint32_t status(const std::vector<std::uint8_t>& frame) {
        RpcReply r = call(frame);
        EXPECT_TRUE(r.ok);
        return r.ok ? r.status : 0xFFFFFFFFu;
    }

    int fd = -1;
    std::thread worker;
};

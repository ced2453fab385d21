// The server side of the wire protocol: the RPC listener, one session thread per client
// connection, frame receive and send, and the request dispatcher that turns each operation
// code into a probe-API call under the server mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <sys/types.h>

#include "common/rpc_wire.h"

struct t_SessionThreadInfo;

constexpr int SERVER_MAX_RPC_SESSIONS = 20;

// Peer-count bounds of the dispatcher (the reply payload holds 16384 bytes).
constexpr std::uint32_t SERVER_RPC_MAX_WORDS = RPC_PAYLOAD_MAX / 4;      // ops 2, 3 and 9
constexpr std::uint32_t SERVER_RPC_MAX_SWV_DATA = RPC_PAYLOAD_MAX - 4;   // op 53
constexpr std::uint32_t SERVER_RPC_MAX_SCRIPT_NAME = 1023;               // op 32
constexpr std::uint32_t SERVER_RPC_MAX_SERIAL = 127;                     // op 61

// One RPC session: its socket, its two frames and what its requests built up.
struct Server_RpcSession {
    int fd = -1;
    t_SessionThreadInfo* record = nullptr;
    std::uint32_t conn_probe = 0;   // the connection of ops 14, 15, 26; dropped by op 27
    std::uint32_t conn_core = 0;
    std::uint8_t conn_priority = 0xFF;  // the priority op 26 asked for that connection
    bool end_after_reply = false;   // op 27 closed the last probe: stop after the reply
    // Connections this session made with op 26 and has not ended with op 27, per probe
    // index (1-16): the session owns those probes.
    std::uint32_t holds[17] = {};
    // The core connections among them (op 26 with a core index, not the probe alone), per
    // probe index and core index: how many, and how many were asked for at each priority.
    // The session holds the lowest of those priorities on the core; a connection that ends
    // takes its own priority along.
    struct CoreHold {
        std::uint32_t count = 0;
        std::map<std::uint8_t, std::uint32_t> priorities;  // priority -> connections
    };
    static constexpr std::uint32_t kCoreIndices = 8;  // a core index names a TAP (JTAG) or an AP (SWD)
    CoreHold core_holds[17][kCoreIndices] = {};
    // DWT comparators this session reserved with op 28 and has not released, per probe index
    // and core index (bit n = comparator n): disarmed and given back when the session ends,
    // or when op 27 ends its last connection on that core.
    std::uint32_t dwt[17][kCoreIndices] = {};
    rpc_request_t request;
    rpc_reply_t reply;
};

// Binds 127.0.0.1 on the RPC port and listens. The listening socket, or -1 after the
// message "Ws: server - failed to bind to '%s'" (or the failing step's message).
int Server_RpcBind();

// Listener thread: starts a session per connection on the listening socket passed as
// (socket + 1) by value, or, with a null argument, on one it binds itself (Server_RpcBind).
// A connection from a socket of another user is closed at once with a log line.
void* Server_RpcListenThread(void* socket_plus_one);

// A session that holds the server lock (LOCKSERVER) and sends nothing for this long loses
// the lock and its session: nobody else can reach a probe meanwhile.
constexpr int SERVER_LOCK_IDLE_SECONDS = 30;

// Session thread of a connection the listener accepted and counted as starting
// (g_Server_SessionsStarting); the argument is the socket, passed by value (intptr_t).
void* Server_RpcSessionThread(void* socket_by_value);

// Runs one whole session on a connected socket in the calling thread: takes a session
// record, serves requests until the peer closes, then releases everything the session
// held (server lock, transfer-queue slots, variable block, record) and closes the socket.
void Server_RpcServeConnection(int fd);

// Reads one request frame: the 28-byte header, then up to its `length` word. Returns the
// bytes read, 0 when the peer closed, -1 on an error or a length outside 28..limit.
ssize_t Server_RecvRequest(int fd, rpc_request_t* request, std::size_t limit);

// Sends the reply's first `length` bytes in one go (MSG_NOSIGNAL). Bytes sent or -1.
ssize_t Server_SendReply(int fd, const rpc_reply_t* reply, std::size_t length);

// Loads the session's probe, core and variable block into the probe-API context, and on an
// SWD-connected probe puts the core's CSW template in force. Caller holds the server mutex.
void Server_RpcLoadContext(t_SessionThreadInfo* record);

// What other live sessions built on a probe stays theirs: a wire disconnect, a probe reset or
// a DP power-down of a probe on which another session holds a connection, and the end of a
// connection this session never made, answer this status and do nothing.
constexpr std::uint32_t SERVER_RPC_PROBE_IN_USE = PROBE_INUSE;

// Dispatches s->request (of `received` bytes) into s->reply; returns the reply length.
// Caller holds the server mutex and has loaded the context.
std::uint32_t Server_RpcDispatch(Server_RpcSession* s, std::size_t received);

// The check of ops 63 and 66 for a program that a script request (op 32) runs: true when
// the calling thread serves a live session and another live session holds a connection on
// the probe. False on any other thread (console, telnet). Caller holds the server mutex.
bool Server_RpcOthersHoldProbe(std::uint32_t probe);

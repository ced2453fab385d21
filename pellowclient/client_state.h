// Process-wide state and transport of the probe-server client library: the one socket,
// the request and reply frames, the current probe and core, the time-outs, and the
// exchange that every request travels through. Internal to the library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/rpc_wire.h"

struct pelclient_state_t {
    int sock = -1;
    rpc_request_t request;
    rpc_reply_t reply;
    std::size_t reply_bytes = 0;  // bytes of the last good reply (== its length word)
    int probe = 0;
    int core = 0;
    int rpc_timeout_ms = 2000;
    int script_timeout_ms = 60000;
    pid_t started_pid = -1;  // server started by the last connect, until reaped
    // The reply of a request that timed out, still owed by the server (it answers every
    // request, in order): its op and the bytes of it read so far (the header's in owed_head).
    bool owed = false;
    int owed_op = 0;
    std::size_t owed_got = 0;
    std::uint8_t owed_head[RPC_HEADER_SIZE] = {};
};

extern pelclient_state_t g_pelclient;

// Prints one client message on stderr: "Ns: pellow server client - " then the text.
void client_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Applies an FMK_DEBUG_SRV_TO_MS text ("rpc[,script]") to the two time-outs.
void pelclient_parse_timeouts(const char* text, int* rpc_ms, int* script_ms);

// Receives one reply frame. Returns the bytes received, 0 when the peer closed before
// anything arrived, -1 on an error or time-out (errno ETIMEDOUT), -2 when the length word
// is outside 28..16412 (nothing read past the header), -3 when the peer closed inside a
// frame (*got holds the bytes that arrived).
int rpc_receive(int sock, rpc_reply_t* reply, int timeout_ms, std::size_t* got);

// Prints the message for a failed rpc_receive (its result rc and byte count); a corrupt
// length word also closes the socket, and a time-out leaves the reply owed. Leaves errno
// saying why (see pellowclient.h).
void report_receive_failure(int sock, int op, int rc, std::size_t got, int timeout_ms, const rpc_reply_t* reply);

// Waits (up to timeout_ms) for the rest of a reply still owed by an earlier request that
// timed out, and drops it. False, after the message and with errno saying why, when it has
// not come whole.
bool settle_owed(int sock, int timeout_ms);

// Settles an owed reply, drains stale bytes, sends the request and receives its reply.
// Returns 0 for a whole reply (*received = its length), else 255 after the matching
// message, with errno saying why (see pellowclient.h). A corrupt length word closes the
// library's socket.
int rpc_exchange(int sock, int timeout_ms, const rpc_request_t* request, std::size_t request_len,
                 rpc_reply_t* reply, std::size_t* received);

// pltool's own client of the probe-server wire protocol: one socket, one request buffer
// and one reply buffer for the whole process; connection set-up with keep-alive and a
// liveness test; a blocking exchange with a time-out; call and packet traces; a test that
// finds replies out of step with requests; and the small requests other modules make.
// Nothing here allocates per request, and nothing is re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/rpc_wire.h"

// pltool's own statuses; they never travel on the wire.
enum pl_client_status : int {
    SERVER_ABSENT = 256,
    XS_DPAP_READS = 257,
    XS_DAPS = 258,
    RX_NOMEM = 259,
    TX_NOMEM = 260,
    BAD_ALIGNMENT = 261,
    DAP_NOPACKED = 262,
    TRACE_WRITE_FAIL = 263,
    TRACE_READXS = 264,
    AP_IXBAD = 265,
    SERVER_TIMEOUT = 266,
    SERVER_HUNG = 267,
    SERVER_NOSYNC = 268,
};

// The five result words of a reply.
struct rpc_results_t {
    std::uint32_t r[5];
};

// Connection.
void rpc_client_init();
bool connect_server(int (*ping)());
void rpc_disconnect();
bool rpc_is_connected();
int rpc_set_timeout(int ms);  // returns the previous time-out
int rpc_port();               // -1: the default port
int rpc_set_port(int port);   // returns the previous port
void rpc_set_call_trace(bool on);
void rpc_set_packet_trace(bool on);  // also the display of temporary script files

// Exchange. `limit_ms` negative means no limit. Status 0, 255 or 266.
int exchange_request(int sock, int limit_ms, const void* request, std::size_t request_len, void* reply,
                     std::size_t reply_capacity, int* received);
int exchange_default(const void* request, std::size_t request_len, void* reply, std::size_t reply_capacity,
                     int* received);
int exchange_with_timeout(int timeout_ms, const void* request, std::size_t request_len, void* reply,
                          std::size_t reply_capacity, int* received);

// The one request and reply buffers (the DAP layer builds its requests in them).
rpc_request_t* rpc_request_buffer();
rpc_reply_t* rpc_reply_buffer();
// The payload of the last reply as far as it arrived: at most its length word minus 28
// and never more than was received into the buffer.
const std::uint8_t* rpc_reply_payload(std::size_t* len);

// The general request. `timeout_ms` negative: the client's time-out. A payload over
// 16384 bytes is refused with 65 before anything is sent. With a destination, a reply
// payload longer than `capacity` gives 81 (results filled, nothing copied).
int rpc_call(std::uint32_t op, int timeout_ms, const int args[5], std::size_t payload_len, const void* payload,
             rpc_results_t* results, std::size_t capacity, void* dest, std::size_t* received);

// Requests for other modules: each gives 256 without sending when not connected.
typedef void (*probe_record_cb)(void* user, std::uint16_t vid, std::uint16_t pid, std::uint16_t usage_page,
                                std::int32_t interface_number, const std::uint32_t* manufacturer,
                                const std::uint32_t* description, const std::uint32_t* serial, const char* path,
                                std::uint32_t loc_id, std::uint32_t probe_index, std::uint32_t probe_type);
int probe_enumerate(probe_record_cb callback, void* user);
// The records of an enumeration reply payload: at most `count`, and only the whole ones.
void probe_records_walk(const std::uint8_t* payload, std::size_t len, std::uint32_t count,
                        probe_record_cb callback, void* user);
int swv_status_read(std::uint32_t probe, int* bits, int* count);
int swv_data_read(std::uint32_t probe, void* dst, unsigned max, unsigned* got, int* bits);
int rpc_request_two_results(std::uint32_t op, std::uint32_t a1, std::uint32_t a2, int* r3, int* r4);
int server_ping_script();
int resync_test(int n);

// Temporary script files for op 32: made private to this user holding `line` and a
// newline ("" in `path` when none could be made, with the report on standard error);
// shown on standard output while the packet trace is on; removed afterwards.
void make_script_file(char* path, std::size_t size, const char* line);
void display_script_file(const char* path);
void remove_script_file(const char* path);

// Names and traces.
const char* rpc_op_name(std::uint32_t op);
const char* rpc_status_name(std::int64_t status);
void packet_dump(FILE* out, const void* bytes, std::size_t count);

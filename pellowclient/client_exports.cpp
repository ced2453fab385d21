// The request functions of the client library: each fills the one request frame from its
// arguments and the current probe and core, runs the exchange, and copies results out of
// the reply. Copies never go past what the reply carried nor past what the caller asked for.
#include "pellowclient/client_state.h"
#include "pellowclient/pellowclient.h"

#include "common/rpc_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <poll.h>

namespace {

pelclient_state_t& G = g_pelclient;

constexpr unsigned MAX_WORDS = RPC_PAYLOAD_MAX / 4;  // 4096 words fit one frame
constexpr std::size_t SCRIPT_NAME_MAX = 1024;          // names this long or longer are refused
constexpr std::size_t SCRIPT_TEXT_MAX = RPC_PAYLOAD_MAX - 1;
constexpr std::size_t SERIAL_CHARS_MAX = 127;
constexpr std::size_t DIAGNOSTICS_SIZE = 48;
constexpr std::size_t PROBE_INFO_MAX = 256;  // a whole DAP_Info response, the server's buffer
// Room a description's caller holds (the text and its NUL): five lines of at most 128-byte
// strings and a 260-byte path, some 700 bytes, fit with room to spare.
constexpr std::size_t DESCRIPTION_MAX = PELCLIENT_DESCRIPTION_MAX;

std::uint32_t u(int v) { return static_cast<std::uint32_t>(v); }

rpc_request_t& begin(std::uint32_t op, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0,
                     std::uint32_t p4 = 0, std::uint32_t p5 = 0) {
    rpc_request_t& r = G.request;
    r.op = op;
    r.param1 = p1;
    r.param2 = p2;
    r.param3 = p3;
    r.param4 = p4;
    r.param5 = p5;
    r.length = RPC_HEADER_SIZE;
    return r;
}

// 0 when a whole reply arrived, else 255 (the message is already out).
int exchange(int timeout_ms) {
    return rpc_exchange(G.sock, timeout_ms, &G.request, RPC_FRAME_MAX, &G.reply, &G.reply_bytes);
}
int exchange() { return exchange(G.rpc_timeout_ms); }

std::size_t payload_len() { return G.reply_bytes > RPC_HEADER_SIZE ? G.reply_bytes - RPC_HEADER_SIZE : 0; }
int status_byte() { return static_cast<int>(G.reply.status & 0xFF); }
int status_word() { return static_cast<int>(G.reply.status); }

// The probe rule: the current probe wins; without one the argument becomes current.
std::uint32_t probe_rule(int probe) {
    if (G.probe == 0) G.probe = probe;
    return u(G.probe);
}

int simple(std::uint32_t op, std::uint32_t p1 = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0,
           std::uint32_t p4 = 0, std::uint32_t p5 = 0) {
    begin(op, p1, p2, p3, p4, p5);
    if (exchange() != 0) return 255;
    return status_byte();
}

// Converts a serial number to wide characters by the process locale; a byte that does not
// start a valid character stands for itself. Returns the characters written, or
// SERIAL_CHARS_MAX + 1 when there are more than fit.
std::size_t serial_to_wide(const char* serial, std::uint32_t* out, std::size_t cap) {
    std::mbstate_t st{};
    std::size_t n = 0;
    const char* p = serial;
    std::size_t left = std::strlen(serial);
    while (left > 0) {
        if (n == cap) return cap + 1;
        wchar_t wc = 0;
        std::size_t k = std::mbrtowc(&wc, p, left, &st);
        if (k == static_cast<std::size_t>(-1) || k == static_cast<std::size_t>(-2)) {
            st = std::mbstate_t{};
            wc = static_cast<unsigned char>(*p);
            k = 1;
        } else if (k == 0) {
            break;
        }
        out[n++] = static_cast<std::uint32_t>(wc);
        p += k;
        left -= k;
    }
    return n;
}

}  // namespace

extern "C" {

int pelclient_WireJTAGConnect(int probe, int swj) { return simple(RPC_WIREJTAGCONNECT, u(probe), u(swj)); }

int pelclient_WireSWDConnect(int probe, int swj, int swv, int baud, std::uint32_t* idcode) {
    begin(RPC_WIRESWDCONNECT, u(probe), u(swj), u(swv), u(baud));
    if (exchange() != 0) return 255;
    if (idcode != nullptr) *idcode = G.reply.result1;
    return status_byte();
}

int pelclient_WireDisconnect(int probe) { return simple(RPC_WIREDISCONNECT, u(probe)); }

int pelclient_TerminateServer(int probe) {
    // A server that has already closed this connection has ended this client's session, as
    // it does when it stops after the disconnect that released its last probe: the exit
    // request has nothing left to do there, and no reply would come.
    if (G.sock >= 0) {
        pollfd p{G.sock, POLLRDHUP, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) return 0;
    }
    return simple(RPC_EXIT, u(probe));
}

int pelclient_SetCoreIndex(int core) {
    G.core = core;
    return simple(RPC_SETCOREINDEX, u(core));
}

int pelclient_SetProbeIndex(int probe) {
    G.probe = probe;
    return simple(RPC_SETPROBEINDEX, u(probe));
}

int pelclient_TAPReadIDCode(std::uint32_t* idcode) {
    begin(RPC_TAPREADIDCODE, u(G.probe), u(G.core));
    if (exchange() != 0) return 255;
    if (idcode != nullptr) *idcode = G.reply.result3;
    return status_byte();
}

int pelclient_ClearErrors(int probe, std::uint32_t* before, std::uint32_t* after) {
    begin(RPC_CLEARERRORS, probe_rule(probe), u(G.core));
    if (exchange() != 0) return 255;
    if (before != nullptr) *before = G.reply.result3;
    if (after != nullptr) *after = G.reply.result4;
    return status_byte();
}

int pelclient_RepeatReadDPAP(int probe, unsigned count, std::uint8_t reg, void* dst) {
    if (count > MAX_WORDS) return STATUS_API_INVALID_PARAMETER;
    begin(RPC_REPEATREADDPAP, probe_rule(probe), u(G.core), count, reg);
    if (exchange() != 0) return 255;
    // The words come back whatever the status; copy no more than arrived.
    std::size_t words = std::min<std::size_t>(count, payload_len() / 4);
    if (dst != nullptr && words > 0) std::memcpy(dst, G.reply.payload, words * 4);
    return status_byte();
}

int pelclient_RepeatWriteDPAP(int probe, unsigned count, std::uint8_t reg, const void* src) {
    if (count > MAX_WORDS) return STATUS_API_INVALID_PARAMETER;
    rpc_request_t& r = begin(RPC_REPEATWRITEDPAP, probe_rule(probe), u(G.core), count, reg);
    if (count > 0 && src != nullptr) std::memcpy(r.payload, src, count * 4u);
    else if (count > 0) std::memset(r.payload, 0, count * 4u);
    r.length = RPC_HEADER_SIZE + count * 4u;
    if (exchange() != 0) return 255;
    return status_byte();
}

int pelclient_CMReadMultiple(int probe, std::uint32_t address, unsigned length, void* dst) {
    if (length > RPC_PAYLOAD_MAX) return STATUS_API_INVALID_PARAMETER;
    begin(RPC_CMMEMREADMULTIPLE, probe_rule(probe), u(G.core), address, length);
    if (exchange() != 0) return 255;
    std::size_t n = std::min<std::size_t>(length, payload_len());
    if (dst != nullptr && n > 0) std::memcpy(dst, G.reply.payload, n);
    return status_byte();
}

int pelclient_CMWriteMultiple(int probe, std::uint32_t address, unsigned length, const void* src) {
    if (length > RPC_PAYLOAD_MAX) return STATUS_API_INVALID_PARAMETER;
    rpc_request_t& r = begin(RPC_CMMEMWRITEMULTIPLE, probe_rule(probe), u(G.core), address, length);
    if (length > 0 && src != nullptr) std::memcpy(r.payload, src, length);
    else if (length > 0) std::memset(r.payload, 0, length);
    r.length = RPC_HEADER_SIZE + length;
    if (exchange() != 0) return 255;
    return status_byte();
}

int pelclient_QueueReadDPAP(int probe, std::uint8_t reg) {
    return simple(RPC_QREADDPAP, probe_rule(probe), u(G.core), reg);
}

// Queued writes skip the drain: a batch holds many of them, and a stale reply is removed
// by the next request that drains. A reply owed by a request that timed out is waited for
// all the same (its late arrival would be read as this write's).
int pelclient_QueueWriteDPAP(int probe, std::uint8_t reg, std::uint32_t value) {
    rpc_request_t& r = begin(RPC_QWRITEDPAP, probe_rule(probe), u(G.core), reg, value);
    const int op = static_cast<int>(r.op);
    G.reply_bytes = 0;
    if (G.sock < 0) {
        if (!bSupressError) client_msg("not connected to server (op %d)\n", op);
        return -1;
    }
    if (!settle_owed(G.sock, G.rpc_timeout_ms)) return -1;
    if (rpc_send_all(G.sock, &r, RPC_HEADER_SIZE) != 0) {
        int e = errno;
        client_msg("failed to send request to server - %s (rc %d)\n", std::strerror(e), e);
        return -1;
    }
    std::size_t got = 0;
    int rc = rpc_receive(G.sock, &G.reply, G.rpc_timeout_ms, &got);
    if (rc > 0) {
        G.reply_bytes = got;
        return status_byte();
    }
    report_receive_failure(G.sock, op, rc, got, G.rpc_timeout_ms, &G.reply);
    return -1;
}

// Sends a transfer start and copies out the read words it answers, never more than the
// reply holds or the caller expects.
static int exchange_transfers(std::uint32_t* dst, unsigned expected, int* count) {
    if (exchange() != 0) return 255;
    std::size_t words = std::min<std::size_t>({G.reply.result5, expected, payload_len() / 4});
    if (dst == nullptr) words = 0;
    if (words > 0) std::memcpy(dst, G.reply.payload, words * 4);
    if (count != nullptr) *count = static_cast<int>(words);
    return status_byte();
}

int pelclient_StartTransfers(int probe, std::uint32_t* dst, unsigned expected, int* count) {
    if (expected > MAX_WORDS) return STATUS_API_INVALID_PARAMETER;
    begin(RPC_STARTTRANSFERS, probe_rule(probe), u(G.core), 0, expected);
    return exchange_transfers(dst, expected, count);
}

int pelclient_CancelTransfers(int probe) { return simple(RPC_CANCELTRANSFERS, probe_rule(probe), u(G.core)); }

int pelclient_ReadDPAP(void) { return -1; }
int pelclient_WriteDPAP(void) { return -1; }

int pelclient_ProbeInfo(int probe, std::uint8_t item, void* dst) {
    begin(RPC_PROBEINFO, probe_rule(probe), item);
    if (exchange() != 0) return 255;
    // Callers hold room for one DAP_Info response; a longer answer cannot be one.
    std::size_t n = std::min<std::size_t>({G.reply.result3, payload_len(), PROBE_INFO_MAX});
    if (dst != nullptr && n > 0) std::memcpy(dst, G.reply.payload, n);
    return status_byte();
}

int pelclient_SWV_Transport(int probe, std::uint8_t transport) {
    return simple(RPC_SWV_TRANSPORT, probe_rule(probe), u(G.core), 0, transport);
}

int pelclient_SWV_Mode(int probe, std::uint8_t mode) {
    return simple(RPC_SWV_MODE, probe_rule(probe), u(G.core), 0, mode);
}

int pelclient_SWV_Baudrate(int probe, int baud, int* actual) {
    begin(RPC_SWV_BAUDRATE, probe_rule(probe), u(G.core), 0, u(baud));
    if (exchange() != 0) return 255;
    if (G.reply.status == 0 && actual != nullptr) *actual = static_cast<int>(G.reply.result4);
    return status_word();
}

int pelclient_SWV_Control(int probe, std::uint8_t enable) {
    return simple(RPC_SWV_CONTROL, probe_rule(probe), u(G.core), 0, enable);
}

int pelclient_SWV_Status(int probe, std::uint8_t* status_bits, int* count) {
    begin(RPC_SWV_STATUS, probe_rule(probe), u(G.core), 0, status_bits != nullptr ? *status_bits : 0u,
          count != nullptr ? u(*count) : 0u);
    if (exchange() != 0) return 255;
    if (status_bits != nullptr) *status_bits = static_cast<std::uint8_t>(G.reply.result4);
    if (count != nullptr) *count = static_cast<int>(G.reply.result5);
    return status_byte();
}

int pelclient_SWV_Data(int probe, std::uint8_t* status_bits, std::uint16_t* length, void* dst) {
    const std::uint16_t asked = length != nullptr ? *length : 0;
    begin(RPC_SWV_DATA, probe_rule(probe), u(G.core), 0, status_bits != nullptr ? *status_bits : 0u, asked);
    if (exchange() != 0) return 255;
    // The trace bytes follow the 4-byte SWO response header of the payload.
    std::size_t avail = payload_len() > 4 ? payload_len() - 4 : 0;
    std::size_t n = std::min<std::size_t>({G.reply.result5, avail, asked});
    if (dst == nullptr) n = 0;
    if (n > 0) std::memcpy(dst, G.reply.payload + 4, n);
    if (status_bits != nullptr) *status_bits = static_cast<std::uint8_t>(G.reply.result4);
    if (length != nullptr) *length = static_cast<std::uint16_t>(n);
    return status_byte();
}

int pelclient_SetProperty(int probe, std::uint8_t property, int value) {
    return simple(RPC_SETPROPERTY, probe_rule(probe), property, u(value));
}

int pelclient_GetNumReads(int probe, int* count) {
    begin(RPC_GETNUMREADS, u(G.probe), u(G.core));
    if (exchange() != 0) return 255;
    if (count != nullptr) *count = static_cast<int>(G.reply.result3);
    return status_byte();
}

int pelclient_GetNumWrites(int probe, int* count) {
    begin(RPC_GETNUMWRITES, probe_rule(probe), u(G.core));
    if (exchange() != 0) return 255;
    if (count != nullptr) *count = static_cast<int>(G.reply.result3);
    return status_byte();
}

int pelclient_LockServer(int probe) { return simple(RPC_LOCKSERVER, probe_rule(probe), u(G.core)); }
int pelclient_UnlockServer(int probe) { return simple(RPC_UNLOCKSERVER, probe_rule(probe), u(G.core)); }

// *count brings the number of records dst has room for (0, or more than a server ever
// lists, means that most) and takes back the number copied.
int pelclient_ProbeEnumerate(unsigned* count, rpc_probe_record_t* dst) {
    std::size_t room = PELCLIENT_ENUMERATE_MAX;
    if (count != nullptr && *count != 0 && *count < room) room = *count;
    begin(RPC_PROBEENUMERATE);
    if (exchange() != 0) return 255;
    std::size_t records = std::min<std::size_t>({G.reply.result1, payload_len() / sizeof(rpc_probe_record_t), room});
    if (dst == nullptr) records = 0;
    if (records > 0) std::memcpy(static_cast<void*>(dst), G.reply.payload, records * sizeof(rpc_probe_record_t));
    if (count != nullptr) *count = static_cast<unsigned>(records);
    return status_byte();
}

int pelclient_FindProbeIndexBySerial(int* index, const char* serial) {
    rpc_request_t& r = begin(RPC_FINDPROBEINDEXBYSERIAL);
    std::uint32_t wide[SERIAL_CHARS_MAX + 1];
    std::size_t n = serial_to_wide(serial != nullptr ? serial : "", wide, SERIAL_CHARS_MAX);
    if (n > SERIAL_CHARS_MAX) {
        // Longer than any probe's serial number: no probe has it.
        if (index != nullptr) *index = 0;
        return 0;
    }
    wide[n] = 0;
    std::memcpy(r.payload, wide, (n + 1) * 4);
    r.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + (n + 1) * 4);
    if (exchange() != 0) return 255;
    if (index != nullptr) *index = static_cast<int>(G.reply.result1);
    return status_byte();
}

int pelclient_GetNumDevices(int* count) {
    if (count != nullptr) *count = 1;
    return 0;
}

int pelclient_IsOpened(void) { return 0; }

int pelclient_DisconnectProbeCore(void) { return simple(RPC_PROBECOREDISCONNECT); }

int pelclient_ProbeFindFirst(int* index) {
    begin(RPC_PROBEFINDFIRST);
    if (exchange() != 0) return 255;
    if (index != nullptr) *index = static_cast<int>(G.reply.result1);
    return status_byte();
}

int pelclient_ConnectProbeCore(int probe, int core, std::uint8_t priority, int buffer_size) {
    G.probe = probe;
    G.core = core;
    begin(RPC_PROBECORECONNECT, u(probe), u(core), priority, u(buffer_size));
    bSupressError = 1;
    int rc = exchange();
    bSupressError = 0;
    if (rc != 0) return 255;
    if (G.reply.status != 0 || probe != 0) return status_word();
    // Connected to "the first probe": learn which one it was.
    int index = 0;
    int st = pelclient_ProbeFindFirst(&index);
    if (st == 0) G.probe = index;
    return st;
}

int pelclient_GetWireProtocol(int probe, std::uint8_t* wire) {
    begin(RPC_GETWIREPROTOCOL, u(probe));
    if (exchange() != 0) return 255;
    if (wire != nullptr) *wire = static_cast<std::uint8_t>(G.reply.result2);
    return status_byte();
}

int pelclient_WireGetSpeed(int probe, int* hz) {
    begin(RPC_WIREGETSPEED, u(probe));
    int rc = exchange();
    bool ok = rc == 0 && G.reply.status == 0;
    if (hz != nullptr) *hz = ok ? static_cast<int>(G.reply.result1) : 0;
    return rc != 0 ? 255 : status_word();
}

int pelclient_WireSetSpeed(int probe, int hz) { return simple(RPC_WIRESETSPEED, u(probe), u(hz)); }

int pelclient_WireTimedReset(int probe, int ms, std::uint8_t* result) {
    begin(RPC_WIRETIMEDRESET, u(probe), u(ms));
    int rc = exchange();
    bool ok = rc == 0 && G.reply.status == 0;
    if (result != nullptr) *result = ok ? static_cast<std::uint8_t>(G.reply.result1) : 0;
    return rc != 0 ? 255 : status_word();
}

int pelclient_DebugMailboxRequest(int probe, int ap, const int* request, int* response) {
    begin(RPC_DEBUGMAILBOXREQUEST, u(probe), u(ap), request != nullptr ? u(*request) : 0u);
    if (exchange() != 0) return 255;
    if (response != nullptr) *response = static_cast<int>(G.reply.result1);
    return status_byte();
}

int pelclient_CMDwtRequest(int probe, int core, int dwt) { return simple(RPC_CMDWTREQUEST, u(probe), u(core), u(dwt)); }
int pelclient_CMDwtRelease(int probe, int core, int dwt) { return simple(RPC_CMDWTRELEASE, u(probe), u(core), u(dwt)); }

int pelclient_ProbeReadDiagnostics(int probe, std::uint8_t* dst) {
    begin(RPC_PROBEREADDIAGNOSTICS, u(probe));
    if (exchange() != 0) return 255;
    if (G.reply.status == 0 && dst != nullptr) {
        std::size_t n = std::min(DIAGNOSTICS_SIZE, payload_len());
        std::memcpy(dst, G.reply.payload, n);
    }
    return status_word();
}

int pelclient_ProbeDescription(int probe, char* dst) {
    begin(RPC_PROBEDESCRIPTION, u(probe));
    if (exchange() != 0) return 255;
    if (G.reply.status == 0 && dst != nullptr) {
        std::size_t n = std::min(payload_len(), DESCRIPTION_MAX);
        if (n > 0) std::memcpy(dst, G.reply.payload, n);
        // A text that came without its terminator (or was cut) ends at the last byte kept.
        if (n == 0)
            dst[0] = '\0';
        else if (G.reply.payload[n - 1] != '\0')
            dst[n - 1] = '\0';
    }
    return status_word();
}

int pelclient_ScriptLoadRunWithVarsToStringBuffer(const char* input_file, char* output, const char* script_file,
                                                  int* var_a, int* var_b, int* var_c, int* var_d) {
    const char* in = input_file != nullptr ? input_file : "";
    const char* sc = script_file != nullptr ? script_file : "";
    std::size_t in_len = strnlen(in, SCRIPT_NAME_MAX);
    std::size_t sc_len = strnlen(sc, SCRIPT_NAME_MAX);
    if (in_len >= SCRIPT_NAME_MAX || sc_len >= SCRIPT_NAME_MAX) return -1;

    rpc_request_t& r = begin(RPC_SCRIPTLOADRUNWITHVARSTOSTRING, var_a != nullptr ? u(*var_a) : 0u,
                             var_b != nullptr ? u(*var_b) : 0u, var_c != nullptr ? u(*var_c) : 0u,
                             var_d != nullptr ? u(*var_d) : 0u);
    std::memcpy(r.payload, in, in_len);
    r.payload[in_len] = 0;
    std::memcpy(r.payload + in_len + 1, sc, sc_len);
    r.payload[in_len + 1 + sc_len] = 0;
    r.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + in_len + sc_len + 2);
    if (exchange(G.script_timeout_ms) != 0) return 255;

    if (output != nullptr) {
        // At most 16383 characters and the NUL: the callers' buffers hold 16384 bytes.
        std::size_t n = std::min(payload_len(), SCRIPT_TEXT_MAX);
        std::memcpy(output, G.reply.payload, n);
        output[n] = '\0';
    }
    if (var_a != nullptr) *var_a = static_cast<int>(G.reply.result1);
    if (var_b != nullptr) *var_b = static_cast<int>(G.reply.result2);
    if (var_c != nullptr) *var_c = static_cast<int>(G.reply.result3);
    if (var_d != nullptr) *var_d = static_cast<int>(G.reply.result4);
    return status_byte();
}

int pelclient_WireBootConfig(int probe, std::uint8_t subop, std::uint8_t* value) {
    begin(RPC_WIREBOOTCONFIG, u(probe), subop, value != nullptr ? *value : 0u);
    if (exchange() != 0) return 255;
    if (value != nullptr) *value = static_cast<std::uint8_t>(G.reply.result1);
    return status_byte();
}

int pelclient_GetNumTAPs(int probe, std::uint8_t* count) {
    begin(RPC_GETNUMTAPS, u(probe));
    if (exchange() != 0) return 255;
    if (count != nullptr) *count = static_cast<std::uint8_t>(G.reply.result2);
    return status_byte();
}

}  // extern "C"

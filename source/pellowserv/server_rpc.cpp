// RPC listener, session threads and request dispatcher of the probe server. Each client
// connection is one session: requests are read whole into the session's own frame, run
// under the server mutex against the probe API, and answered from the session's reply frame.
#include "source/pellowserv/server_rpc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/rpc_frame.h"
#include "source/pellow/pellow_api.h"
#include "source/pellow/pellow_frame.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellowserv/pelscript_frame.h"
#include "source/pellowserv/server.h"
#include "source/pellowserv/server_lock.h"
#include "source/pellowserv/server_peer.h"
#include "source/pellowserv/server_stores.h"
#include "source/pellow/xfer_queue.h"

namespace {

// Accepted-socket ring (written by the listener only) and the session-thread table.
int g_SocketRing[SERVER_MAX_RPC_SESSIONS];
unsigned g_SocketCounter = 0;
pthread_t g_SessionThreads[SERVER_MAX_RPC_SESSIONS];

// Op 26 connections held by live sessions, per probe index (under the server mutex). A
// session that ends gives its share back: its connections stay, but nobody owns them, and
// the priorities it held on their cores are given up.
std::uint32_t g_ProbeHolds[PELLOW_MAX_PROBES + 1];

// The live sessions (under the server mutex): whose priorities a core still holds.
Server_RpcSession* g_LiveSessions[SERVER_MAX_RPC_SESSIONS];

void add_live(Server_RpcSession* s) {
    for (Server_RpcSession*& slot : g_LiveSessions) {
        if (slot == nullptr) {
            slot = s;
            return;
        }
    }
}

void remove_live(Server_RpcSession* s) {
    for (Server_RpcSession*& slot : g_LiveSessions)
        if (slot == s) slot = nullptr;
}

bool core_index_kept(std::int32_t core) {
    return core >= 0 && static_cast<std::uint32_t>(core) < Server_RpcSession::kCoreIndices;
}

using CoreHold = Server_RpcSession::CoreHold;

// The lowest priority among the session's connections on the core; 0xFF when it has none.
std::uint8_t held_priority(const CoreHold& h) { return h.priorities.empty() ? 0xFF : h.priorities.begin()->first; }

// Takes one connection of this priority off the core's counts; a connection whose priority
// the session never counted (a connect refused for priority 0) takes the strongest one.
void drop_level(CoreHold& h, std::uint8_t priority) {
    auto at = h.priorities.find(priority);
    if (at == h.priorities.end()) at = h.priorities.begin();
    if (at != h.priorities.end() && --at->second == 0) h.priorities.erase(at);
}

// The core's priority becomes the lowest that a live session still holds on it (0xFF when
// none does): a connection that ended, or a session that ended, takes its claim along, and
// leaves the claims of the others standing. So also while a lost link keeps the probe closed
// with its counts: the reconnect finds the claims of the sessions that are left.
void restore_priority(std::uint32_t probe, std::int32_t core) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES || !core_index_kept(core)) return;
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (!pellow_CoreTableKept(d)) return;
    const t_pellow_CoreInfo* entry = pellow_CoreEntry(d, static_cast<std::uint32_t>(core));
    if (entry == nullptr) return;
    std::uint8_t best = 0xFF;
    for (const Server_RpcSession* x : g_LiveSessions) {
        if (x == nullptr) continue;
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c) {
            const CoreHold& h = x->core_holds[probe][c];
            if (h.count != 0 && pellow_CoreEntry(d, c) == entry) best = std::min(best, held_priority(h));
        }
    }
    pellow_SetCorePriority(probe, static_cast<std::uint32_t>(core), best);
}

void hold_probe(Server_RpcSession* s, std::uint32_t probe, std::int32_t core, std::uint8_t priority) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES) return;
    ++s->holds[probe];
    ++g_ProbeHolds[probe];
    if (!core_index_kept(core)) return;
    CoreHold& h = s->core_holds[probe][core];
    ++h.count;
    ++h.priorities[priority];
}

// After the probe layer ended the session's connection on (probe, core), made at `priority`:
// the core keeps the priorities of the connections that are left.
void drop_hold(Server_RpcSession* s, std::uint32_t probe, std::int32_t core, std::uint8_t priority) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES || s->holds[probe] == 0) return;
    --s->holds[probe];
    --g_ProbeHolds[probe];
    if (!core_index_kept(core)) return;
    CoreHold& h = s->core_holds[probe][core];
    if (h.count != 0) {
        if (--h.count == 0)
            h = {};
        else
            drop_level(h, priority);
    }
    restore_priority(probe, core);
}

void drop_all_holds(Server_RpcSession* s) {
    remove_live(s);
    for (std::uint32_t p = 1; p <= PELLOW_MAX_PROBES; ++p) {
        g_ProbeHolds[p] -= s->holds[p];
        s->holds[p] = 0;
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c) {
            if (s->core_holds[p][c].count == 0) continue;
            s->core_holds[p][c] = {};
            restore_priority(p, static_cast<std::int32_t>(c));
        }
    }
}

// The session that set up SWO trace on each probe last (under the server mutex). A capture
// that runs on keeps the probe's SWO mode and transport locked: no later session could set
// them up again while the probe stays open (another session holds it, or the ended one's
// connection stays counted). So a session that ends, or drops its connection, stops the
// capture it set up and hands the probe's SWO back unconfigured. Only a set-up makes a
// session the owner: a mode or transport set to non-zero, or a start that found no capture
// running. A query (the probe answers a baud-rate request 0 while a capture runs), a start
// of a running capture, or a stop or an "off" leaves the capture with whoever set it up.
const Server_RpcSession* g_SwoOwner[PELLOW_MAX_PROBES + 1];

void note_swo_setup(const Server_RpcSession* s, std::uint32_t probe, std::uint32_t value, pellow_status_t st) {
    if (st == STATUS_OK && value != 0 && probe >= 1 && probe <= PELLOW_MAX_PROBES) g_SwoOwner[probe] = s;
}

// True when the probe reports an SWO capture running (status bit 0); a probe that cannot
// tell counts as not capturing.
bool swo_capturing(std::uint32_t probe, std::uint32_t core) {
    std::uint8_t bits = 0;
    std::uint32_t count = 0;
    pellow_SWV_Status(probe, core, &bits, &count);
    return (bits & 1u) != 0;
}

void hand_back_swo(const Server_RpcSession* s, std::uint32_t probe) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES || g_SwoOwner[probe] != s) return;
    g_SwoOwner[probe] = nullptr;
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    if (d == nullptr || !d->IsOpen) return;
    pellow_SWV_Control(probe, 0, 0);
    pellow_SWV_Mode(probe, 0, 0);
    pellow_SWV_Transport(probe, 0, 0);
}

void hand_back_all_swo(const Server_RpcSession* s) {
    for (std::uint32_t p = 1; p <= PELLOW_MAX_PROBES; ++p) hand_back_swo(s, p);
}

// Gives back the DWT comparators the session reserved on (probe, core): each is disarmed
// (its FUNCTION register written 0), so a watch the session's client left armed stops no
// later session, and released for the other clients. With the wire down (a lost link, a
// wire disconnected) the probe layer disarms it when the wire is up again, before anyone
// is granted it.
void give_back_dwt(Server_RpcSession* s, std::uint32_t probe, std::uint32_t core) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES || core >= Server_RpcSession::kCoreIndices) return;
    std::uint32_t mask = s->dwt[probe][core];
    s->dwt[probe][core] = 0;
    for (std::uint32_t n = 0; n < 32; ++n)
        if ((mask & (1u << n)) != 0) pellow_CMDwtGiveBack(probe, core, static_cast<std::uint8_t>(n));
}

void give_back_all_dwt(Server_RpcSession* s) {
    for (std::uint32_t p = 1; p <= PELLOW_MAX_PROBES; ++p)
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c) give_back_dwt(s, p, c);
}

// A comparator released (op 29) is nobody's any more, whichever session had reserved it.
void forget_dwt(std::uint32_t probe, std::uint32_t core, std::uint8_t comparator) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES || core >= Server_RpcSession::kCoreIndices) return;
    t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    const t_pellow_CoreInfo* entry = d != nullptr ? pellow_CoreEntry(d, core) : nullptr;
    for (Server_RpcSession* x : g_LiveSessions) {
        if (x == nullptr) continue;
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c)
            if (c == core || (entry != nullptr && pellow_CoreEntry(d, c) == entry))
                x->dwt[probe][c] &= ~(1u << (comparator & 31u));
    }
}

// The probe was closed under its holders (unplugged, or closed with no connection counted):
// their connections, their SWO set-up and their comparators went with it. A later op 27 of
// one of those connections finds nothing of its own to end.
void forget_probe(std::uint32_t probe) {
    for (Server_RpcSession* x : g_LiveSessions) {
        if (x == nullptr) continue;
        x->holds[probe] = 0;
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c) {
            x->core_holds[probe][c] = {};
            x->dwt[probe][c] = 0;
        }
    }
    g_ProbeHolds[probe] = 0;
    g_SwoOwner[probe] = nullptr;
}

bool probe_closed_under_holders(std::uint32_t probe) {
    const t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
    // A probe whose link was lost reads as closed but keeps its counts for a reconnect.
    return d == nullptr || (!d->IsOpen && d->ReferenceCount == 0);
}

bool anything_held(std::uint32_t probe) {
    if (g_ProbeHolds[probe] != 0 || g_SwoOwner[probe] != nullptr) return true;
    for (const Server_RpcSession* x : g_LiveSessions) {
        if (x == nullptr) continue;
        for (std::uint32_t c = 0; c < Server_RpcSession::kCoreIndices; ++c)
            if (x->dwt[probe][c] != 0) return true;
    }
    return false;
}

// True when a live session other than this one holds a connection on the probe.
bool others_hold(const Server_RpcSession* s, std::uint32_t probe) {
    if (probe < 1 || probe > PELLOW_MAX_PROBES) return false;  // the probe API refuses the index
    return g_ProbeHolds[probe] > s->holds[probe];
}

// True when the session holds no connection on the probe and another live session does: a
// connection count there is not this session's to lower.
bool stranger_to(const Server_RpcSession* s, std::uint32_t probe) {
    return others_hold(s, probe) && s->holds[probe] == 0;
}

// Ends the session's connection (probe, core) in the probe layer; a probe that another
// live session still holds stays open. A session that holds the probe but no connection on
// the core (it holds the probe alone) lowers no core's count: those are other holders'. The
// connection ended is the one op 26 made last, at the session's connection priority.
pellow_status_t release_connection(Server_RpcSession* s, std::uint32_t probe, std::int32_t core) {
    if (probe >= 1 && probe <= PELLOW_MAX_PROBES && s->holds[probe] != 0 &&
        !(core_index_kept(core) && s->core_holds[probe][core].count != 0))
        core = -1;
    const pellow_status_t st = pellow_ReleaseProbeCore(probe, core, others_hold(s, probe));
    drop_hold(s, probe, core, s->conn_priority);
    return st;
}

// True when the request would undo what another live session built on the probe: its wire
// (disconnect, probe reset, DP power-down), or, for a session that holds no connection of its
// own there, a connection count it never raised (op 27 after op 14 named the probe).
bool undoes_other_session(const Server_RpcSession* s, const rpc_request_t& q) {
    switch (q.op) {
        case RPC_WIREDISCONNECT:
        case RPC_PROBERESET:
        case RPC_UNINITAPDP:
            return others_hold(s, q.param1);
        case RPC_PROBECOREDISCONNECT:
            return stranger_to(s, s->conn_probe);
        default:
            return false;
    }
}

// Loads the session's variable block and the given probe and core into the probe-API context,
// with the core's CSW template on an SWD-connected probe (as Server_RpcLoadContext does with
// the record's probe and core).
void load_context(t_SessionThreadInfo* record, std::int32_t this_probe, std::int32_t this_core) {
    *pellow_ApiContext.probe = this_probe;
    *pellow_ApiContext.core = this_core;
    // The core table has 4 AP slots on TAP 0; other indices never reach it.
    if (this_probe >= 1 && this_probe <= static_cast<std::int32_t>(PELLOW_MAX_PROBES) && this_core >= 0 &&
        this_core < static_cast<std::int32_t>(PELLOW_MAX_AP_SLOTS)) {
        auto probe = static_cast<std::uint32_t>(this_probe);
        t_pellow_ProbeDescriptor* d = pellow_GetProbe(probe);
        if (d && d->WireConnected && d->WireProtocol == 2) {
            bool scanned = true;
            if (d->Cores[0][this_core].CSWTemplate == 0) {
                bool aplist = pellow_APListSwitch;
                pellow_APListSwitch = false;
                scanned = pellow_CoreList(probe, nullptr, nullptr) == 0;
                pellow_APListSwitch = aplist;
                d = pellow_GetProbe(probe);  // the scan may have re-enumerated
                if (d == nullptr) scanned = false;
            }
            if (scanned) {
                if (record->saved_csw == 0) record->saved_csw = pellow_CSWTemplate;
                std::uint32_t tmpl = d->Cores[0][this_core].CSWTemplate;
                if (tmpl != 0) pellow_CSWTemplate = tmpl;
            }
        }
    }
    if (record->vars) pellow_ApiContext.vars = record->vars;
}

// A program run by a script request (op 32) pauses through this between its statements and
// in WAIT: it gives the server mutex to the other sessions (unless this session holds the
// server lock) and stops when its client has gone or the server stops, so a program that
// runs for ever holds up nobody and ends with its client. After the pause the program finds
// its own THIS probe and core again (those of the connection, or what SELECTPROBECORE chose),
// whatever the other sessions loaded meanwhile.
struct ScriptRunPause {
    Server_RpcSession* s = nullptr;
    std::uint64_t last_check = 0;
    bool broken = false;  // the run was stopped
};

constexpr std::uint64_t kClientCheckUs = 10000;  // how often a running program looks at its client

std::uint64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// True when the client has closed or reset its connection (waits at most timeout_ms).
bool client_gone(int fd, int timeout_ms) {
    pollfd p{fd, POLLRDHUP, 0};
    const int n = poll(&p, 1, timeout_ms);
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool script_run_stops(ScriptRunPause& p, int timeout_ms) {
    if (!p.broken && (g_Server_Running.load() != 1 || client_gone(p.s->fd, timeout_ms))) p.broken = true;
    return p.broken;
}

bool script_run_pause(void* ctx, std::uint32_t ms) {
    ScriptRunPause& p = *static_cast<ScriptRunPause*>(ctx);
    t_SessionThreadInfo* record = p.s->record;
    const bool holder = Server_IsLockHolder();
    const std::int32_t this_probe = *pellow_ApiContext.probe, this_core = *pellow_ApiContext.core;
    if (record->saved_csw != 0 && record->saved_csw != pellow_CSWTemplate) pellow_CSWTemplate = record->saved_csw;
    record->saved_csw = 0;
    // The end of a console session meanwhile sends the command-language output back to
    // standard output: the program's output goes on into the reply.
    const Script_OutputSink sink = g_Script.sink;
    if (ms == 0) {
        if (!holder) Server_YieldLock();
        const std::uint64_t t = monotonic_us();
        if (t - p.last_check >= kClientCheckUs) {
            p.last_check = t;
            script_run_stops(p, 0);
        }
    } else {
        if (!holder) Server_Unlock();
        const std::uint64_t deadline = monotonic_us() + static_cast<std::uint64_t>(ms) * 1000u;
        for (std::uint64_t t = monotonic_us(); t < deadline; t = monotonic_us()) {
            const std::uint64_t left_ms = (deadline - t + 999) / 1000;
            if (script_run_stops(p, static_cast<int>(left_ms < 50 ? left_ms : 50))) break;
        }
        if (!holder) Server_Lock();
    }
    if (!g_Script.sink.buffer_mode || g_Script.sink.buffer != sink.buffer) g_Script.sink = sink;
    load_context(record, this_probe, this_core);
    return !p.broken;
}

constexpr int kInterpreterPollMs = 2;  // how often a waiting script request tries the interpreter

// A script request that finds the command interpreter taken (a console or telnet program, or
// another request's program, paused without the server mutex) waits for it without the
// server mutex, then takes the two in the order a console line does: the interpreter first.
// A lock holder's turn comes before: the interpreter is not taken while one holds the server
// mutex. The wait ends without the interpreter when the client leaves or once the exit has
// been asked for (the server stops, or will at the disconnect that closes its probe).
// Caller holds the server mutex; holds it again on return, with the session's context loaded.
void wait_for_interpreter(Server_RpcSession* s, std::unique_lock<std::mutex>& interpreter) {
    t_SessionThreadInfo* record = s->record;
    if (record->saved_csw != 0 && record->saved_csw != pellow_CSWTemplate) pellow_CSWTemplate = record->saved_csw;
    record->saved_csw = 0;
    Server_Unlock();
    for (;;) {
        if (interpreter.try_lock()) {
            // Looked at again once taken: after an exit asked for while another program held
            // the interpreter nothing more runs, though that program gave it up only then.
            if (g_Server_LockHolder.load() == 0 && !Server_ExitAsked()) break;
            interpreter.unlock();
        }
        if (Server_ExitAsked() || client_gone(s->fd, 0)) break;
        timespec nap{0, kInterpreterPollMs * 1000000L};
        nanosleep(&nap, nullptr);
    }
    Server_Lock();
    Server_RpcLoadContext(record);
}

void print_socket_error(const char* what, int err, bool only_traced) {
    if (only_traced && (g_Server_TraceMask & SERVER_TRACE_SOCKET_ERRORS) == 0) return;
    std::fprintf(stderr, "Ws: server - %s - %s (rc %d)\n", what, std::strerror(err), err);
}

void set_status_only(rpc_reply_t* r, std::uint32_t status) {
    r->status = status;
    r->result1 = r->result2 = r->result3 = r->result4 = r->result5 = 0;
    r->length = RPC_HEADER_SIZE;
}

// Wide string of at most `cap` characters (not necessarily terminated) to multibyte text
// of at most 128 bytes.
void wide_to_text(const wchar_t* ws, std::size_t cap, char out[129]) {
    wchar_t tmp[129];
    std::size_t n = 0;
    while (n < cap && n < 128 && ws[n] != L'\0') {
        tmp[n] = ws[n];
        ++n;
    }
    tmp[n] = L'\0';
    std::size_t m = std::wcstombs(out, tmp, 128);
    if (m == static_cast<std::size_t>(-1)) m = 0;
    out[m < 128 ? m : 128] = '\0';
}

// Operation 41's description text of the probe with this index; false when none has it.
bool probe_description(std::uint32_t index, char* out, std::size_t size) {
    t_pellow_ProbeDescriptor* head = nullptr;
    pellow_GetProbeList(&head);
    for (const t_pellow_ProbeDescriptor* d = head; d; d = d->next) {
        if (d->ProbeIndex != index) continue;
        char product[129], maker[129], serial[129], path[261];
        wide_to_text(d->Descriptor, 128, product);
        wide_to_text(d->Manufacturer, 128, maker);
        wide_to_text(d->SerialNumber, 128, serial);
        std::memcpy(path, d->Path, 260);
        path[260] = '\0';
        std::snprintf(out, size,
                      "Probe Firmware: %s (%s)\nSerial Number:  %s\nVID:PID:  %4.4X:%4.4X\nUSB Path: %s\n",
                      product, maker, serial, d->VID, d->PID, path);
        return true;
    }
    return false;
}

}  // namespace

void Server_RpcForgetClosedProbes() {
    for (std::uint32_t p = 1; p <= PELLOW_MAX_PROBES; ++p)
        if (anything_held(p) && probe_closed_under_holders(p)) forget_probe(p);
}

// ---- Frame I/O --------------------------------------------------------------------------

ssize_t Server_RecvRequest(int fd, rpc_request_t* request, std::size_t limit) {
    if (limit > RPC_FRAME_MAX) limit = RPC_FRAME_MAX;
    auto* buf = reinterpret_cast<std::uint8_t*>(request);
    std::size_t got = 0, want = RPC_HEADER_SIZE;
    bool header = true;
    while (got < want) {
        ssize_t n = recv(fd, buf + got, want - got, 0);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<std::size_t>(n);
        if (header && got == RPC_HEADER_SIZE) {
            header = false;
            if (request->length < RPC_HEADER_SIZE || request->length > limit) {
                errno = EMSGSIZE;
                return -1;
            }
            want = request->length;
        }
    }
    return static_cast<ssize_t>(got);
}

ssize_t Server_SendReply(int fd, const rpc_reply_t* reply, std::size_t length) {
    if (length > RPC_FRAME_MAX) length = RPC_FRAME_MAX;
    if (rpc_send_all(fd, reply, length) != 0) return -1;
    return static_cast<ssize_t>(length);
}

// ---- Context ----------------------------------------------------------------------------

void Server_RpcLoadContext(t_SessionThreadInfo* record) { load_context(record, record->probe, record->core); }

// ---- Dispatcher -------------------------------------------------------------------------

std::uint32_t Server_RpcDispatch(Server_RpcSession* s, std::size_t received) {
    const rpc_request_t& q = s->request;
    rpc_reply_t& r = s->reply;
    set_status_only(&r, STATUS_OK);
    const std::uint32_t probe = q.param1;
    const std::uint32_t core = q.param2;
    const std::size_t plen = received > RPC_HEADER_SIZE ? received - RPC_HEADER_SIZE : 0;
    auto* words = reinterpret_cast<std::uint32_t*>(r.payload);
    pellow_status_t st = STATUS_OK;

    if (undoes_other_session(s, q)) {
        set_status_only(&r, SERVER_RPC_PROBE_IN_USE);
        return r.length;
    }

    switch (q.op) {
        case RPC_CLEARERRORS:
            st = pellow_CMClearErrors(probe, core, &r.result3, &r.result4);
            break;
        case RPC_REPEATREADDPAP: {
            std::uint32_t n = q.param3;
            if (n > SERVER_RPC_MAX_WORDS) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            std::memset(r.payload, 0, 4u * n);
            st = pellow_CMRepeatReadDPAP(probe, core, n, static_cast<std::uint8_t>(q.param4), words);
            r.length = RPC_HEADER_SIZE + 4u * n;
            break;
        }
        case RPC_REPEATWRITEDPAP: {
            std::uint32_t n = q.param3;
            if (n > SERVER_RPC_MAX_WORDS || 4u * n > plen) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            st = pellow_CMRepeatWriteDPAP(probe, core, n, static_cast<std::uint8_t>(q.param4),
                                          reinterpret_cast<const std::uint32_t*>(q.payload));
            break;
        }
        case RPC_QREADDPAP:
            st = pellow_CMQueueReadDPAP(probe, core, static_cast<std::uint8_t>(q.param3));
            break;
        case RPC_QWRITEDPAP:
            st = pellow_CMQueueWriteDPAP(probe, core, static_cast<std::uint8_t>(q.param3), q.param4);
            break;
        case RPC_GETNUMREADS:
            st = pellow_CMGetNumReads(probe, core, &r.result3);
            break;
        case RPC_GETNUMWRITES:
            st = pellow_CMGetNumWrites(probe, core, &r.result3);
            break;
        case RPC_CANCELTRANSFERS:
            st = pellow_CMCancelTransfers(probe, core);
            break;
        case RPC_STARTTRANSFERS: {
            // The request carries no payload; bytes a client sends behind the header are not
            // the queue's and are ignored.
            std::uint32_t cap = std::min(q.param4, SERVER_RPC_MAX_WORDS);
            std::uint32_t m = 0;
            st = pellow_CMStartTransfers(probe, core, words, cap, &m);
            m = std::min(m, cap);
            r.result5 = m;
            r.length = RPC_HEADER_SIZE + 4u * m;
            break;
        }
        case RPC_READDPAP:
            st = pellow_CMReadDPAP(probe, static_cast<std::uint8_t>(core), static_cast<std::uint8_t>(q.param3),
                                   &r.result4, 1);
            break;
        case RPC_WRITEDPAP:
            st = pellow_CMWriteDPAP(probe, static_cast<std::uint8_t>(core), static_cast<std::uint8_t>(q.param3),
                                    q.param4);
            break;
        case RPC_TAPREADIDCODE:
            st = pellow_TAPReadIDCode(probe, core, &r.result3);
            break;
        case RPC_SETPROBEINDEX:
            s->record->probe = static_cast<std::int32_t>(q.param1);
            s->conn_probe = q.param1;
            break;
        case RPC_SETCOREINDEX:
            s->record->core = static_cast<std::int32_t>(q.param1);
            s->conn_core = q.param1;
            break;
        case RPC_WIREGETSPEED:
            st = pellow_WireGetSpeed(probe, &r.result1);
            break;
        case RPC_WIRESETSPEED:
            st = pellow_WireSetSpeed(probe, q.param2);
            break;
        case RPC_WIRETIMEDRESET: {
            std::uint8_t level = 0;
            st = pellow_WireTimedReset(probe, q.param2, &level);
            r.result1 = level;
            break;
        }
        case RPC_CMMEMWRITE32:
            st = pellow_CMMemWrite32(probe, core, q.param3, q.param4);
            break;
        case RPC_CMMEMWRITE16:
            st = pellow_CMMemWrite16(probe, core, q.param3, static_cast<std::uint16_t>(q.param4));
            break;
        case RPC_CMMEMWRITE8:
            st = pellow_CMMemWrite8(probe, core, q.param3, static_cast<std::uint8_t>(q.param4));
            break;
        case RPC_CMMEMREAD32:
            st = pellow_CMMemRead32(probe, core, q.param3, &r.result4);
            break;
        case RPC_CMMEMREAD16: {
            std::uint16_t v = 0;
            st = pellow_CMMemRead16(probe, core, q.param3, &v);
            r.result4 = v;
            break;
        }
        case RPC_CMMEMREAD8: {
            std::uint8_t v = 0;
            st = pellow_CMMemRead8(probe, core, q.param3, &v);
            r.result4 = v;
            break;
        }
        case RPC_PROBECORECONNECT: {
            g_Server_ExitRequest = 0;
            st = pellow_ConnectProbeCore(probe, static_cast<std::int32_t>(core), static_cast<std::uint8_t>(q.param3),
                                         q.param4, 0);
            if (st != STATUS_OK && st != CORE_PRIORITY0TAKEN) {
                // A connection named by op 14 alone is not this session's to end.
                if (!stranger_to(s, s->conn_probe))
                    release_connection(s, s->conn_probe, static_cast<std::int32_t>(s->conn_core));
                break;
            }
            // Only a connection the probe layer made is this session's hold on the core: a
            // connect refused because priority 0 is taken makes none. With probe 0 its reply
            // still carries the find-first status, which a client's retry relies on: answered
            // as connected, the client goes on to use the probe, so the session holds the
            // probe alone (as a connect with core -1 does) and the probe stays open for it.
            const bool connected = st == STATUS_OK;
            std::uint32_t index = probe;
            if (probe == 0) st = pellow_ProbeFindFirst(&index);
            if (connected)
                hold_probe(s, index, static_cast<std::int32_t>(core), static_cast<std::uint8_t>(q.param3));
            else if (st == STATUS_OK)
                hold_probe(s, index, -1, static_cast<std::uint8_t>(q.param3));
            s->conn_probe = index;
            s->conn_core = core;
            s->conn_priority = static_cast<std::uint8_t>(q.param3);
            break;
        }
        case RPC_PROBECOREDISCONNECT:
            if (!stranger_to(s, s->conn_probe)) {
                hand_back_swo(s, s->conn_probe);
                // The session's last connection on the core ends: so do its comparators there.
                const std::uint32_t p = s->conn_probe, c = s->conn_core;
                if (p >= 1 && p <= PELLOW_MAX_PROBES && c < Server_RpcSession::kCoreIndices &&
                    s->core_holds[p][c].count <= 1)
                    give_back_dwt(s, p, c);
            }
            st = release_connection(s, s->conn_probe, static_cast<std::int32_t>(s->conn_core));
            if (st == PROBE_NOTOPEN &&
                (g_Server_ExitRequest != 0 || (g_RpcStore.active == 1 && g_ConsoleStore.active == 0)))
                s->end_after_reply = true;
            s->conn_probe = 0;
            s->conn_core = 0;
            s->conn_priority = 0xFF;
            break;
        case RPC_CMDWTREQUEST:
            st = pellow_CMDwtRequest(probe, core, static_cast<std::uint8_t>(q.param3));
            if (st == STATUS_OK && probe >= 1 && probe <= PELLOW_MAX_PROBES && core < Server_RpcSession::kCoreIndices)
                s->dwt[probe][core] |= 1u << (q.param3 & 31u);
            break;
        case RPC_CMDWTRELEASE:
            st = pellow_CMDwtRelease(probe, core, static_cast<std::uint8_t>(q.param3));
            if (st == STATUS_OK) forget_dwt(probe, core, static_cast<std::uint8_t>(q.param3));
            break;
        case RPC_CMSWVREADSTREAM: {
            std::uint32_t want = std::min(q.param4, RPC_PAYLOAD_MAX);
            std::uint32_t k = 0;
            st = pellow_CMSWVReadStream(probe, core, r.payload, want, &k);
            k = std::min(k, want);
            r.result5 = k;
            r.length = RPC_HEADER_SIZE + k;
            break;
        }
        case RPC_SCRIPTLOADRUNWITHVARSTOSTRING: {
            // Two NUL-terminated names, both inside the received payload.
            const char* text = reinterpret_cast<const char*>(q.payload);
            const char* end1 = static_cast<const char*>(std::memchr(text, '\0', plen));
            const char* end2 = end1 ? static_cast<const char*>(std::memchr(end1 + 1, '\0', plen - (end1 + 1 - text)))
                                    : nullptr;
            if (end2 == nullptr || static_cast<std::size_t>(end1 - text) > SERVER_RPC_MAX_SCRIPT_NAME ||
                static_cast<std::size_t>(end2 - (end1 + 1)) > SERVER_RPC_MAX_SCRIPT_NAME) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            const char* input = end1 == text ? nullptr : text;
            const char* script = end2 == end1 + 1 ? nullptr : end1 + 1;
            auto a = static_cast<std::int32_t>(q.param1), b = static_cast<std::int32_t>(q.param2),
                 c = static_cast<std::int32_t>(q.param3), d = static_cast<std::int32_t>(q.param4);
            char* out = reinterpret_cast<char*>(r.payload);
            // A console, telnet or script-request program may be paused inside the
            // interpreter: wait for it without the server mutex, unless this session holds
            // the server lock (the paused program needs the mutex to go on).
            std::unique_lock<std::mutex> interpreter(Server_InterpreterMutex(), std::try_to_lock);
            if (!interpreter.owns_lock() && !Server_IsLockHolder()) wait_for_interpreter(s, interpreter);
            if (!interpreter.owns_lock()) {
                std::snprintf(out, RPC_PAYLOAD_MAX, "%s",
                              Server_ExitAsked() && !Server_IsLockHolder()
                                  ? "Error: the probe server is stopping; the script was not run\n"
                                  : "Error: the command interpreter is busy with a console program\n");
                st = SCRIPT_FAIL;
            } else {
                ScriptRunPause pause;
                pause.s = s;
                Script_PauseHook hook{script_run_pause, &pause};
                Script_SetPauseHook(&hook);
                // The program's own probe and core from its first statement on.
                load_context(s->record, static_cast<std::int32_t>(s->conn_probe),
                             static_cast<std::int32_t>(s->conn_core));
                st = pellow_ScriptLoadRunWithVarsToStringBuffer(s->conn_probe, s->conn_core, input, out, script, &a,
                                                                &b, &c, &d);
                Script_SetPauseHook(nullptr);
                // A program stopped before its end is no success.
                if (pause.broken && st == STATUS_OK) st = SCRIPT_FAIL;
            }
            out[RPC_PAYLOAD_MAX - 1] = '\0';
            std::size_t n = std::strlen(out);
            r.result1 = static_cast<std::uint32_t>(a);
            r.result2 = static_cast<std::uint32_t>(b);
            r.result3 = static_cast<std::uint32_t>(c);
            r.result4 = static_cast<std::uint32_t>(d);
            r.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + n + 1);
            break;
        }
        case RPC_PROBEFINDFIRST:
            if (s->record->probe != 0) {
                r.result1 = static_cast<std::uint32_t>(s->record->probe);
            } else {
                st = pellow_ProbeFindFirst(&r.result1);
            }
            break;
        case RPC_PROBEREADDIAGNOSTICS:
            std::memset(r.payload, 0, 48);
            st = pellow_ProbeReadDiagnostics(probe, r.payload);
            r.length = RPC_HEADER_SIZE + 48;
            break;
        case RPC_CMMEMREADMULTIPLE: {
            std::uint32_t n = q.param4;
            if (n > RPC_PAYLOAD_MAX) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            st = pellow_CMReadMultiple(probe, core & 0xFF, q.param3, n, 1, r.payload);
            if (st == STATUS_OK) {
                r.result5 = n;
                r.length = RPC_HEADER_SIZE + n;
            }
            break;
        }
        case RPC_CMMEMWRITEMULTIPLE: {
            std::uint32_t n = q.param4;
            if (n > plen) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            st = pellow_CMWriteMultiple(probe, core, q.param3, n, 1, q.payload);
            break;
        }
        case RPC_PROBEDESCRIPTION: {
            char* out = reinterpret_cast<char*>(r.payload);
            if (!probe_description(probe, out, RPC_PAYLOAD_MAX)) {
                out[0] = '\0';
                st = PROBE_INVALIDINDEX;
            }
            r.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + std::strlen(out) + 1);
            break;
        }
        case RPC_INITAPDP:
            st = pellow_CMInitAPDP(probe, core, &r.result3);
            break;
        case RPC_LOCKSERVER:
        case RPC_UNLOCKSERVER:
            break;  // the session loop keeps or gives back the mutex
        case RPC_GETWIREPROTOCOL: {
            std::uint8_t protocol = 0;
            st = pellow_GetWireProtocol(probe, &protocol);
            r.result2 = protocol;
            break;
        }
        case RPC_WIREJTAGCONNECT:
            st = pellow_WireJTAGConnect(probe, static_cast<std::int32_t>(q.param2));
            if (st == STATUS_OK) {
                std::uint8_t taps = 0;
                st = pellow_CoreConfig(probe, &taps);
            }
            if (st == STATUS_OK) st = pellow_CoreList(probe, nullptr, nullptr);
            break;
        case RPC_WIRESWDCONNECT:
            st = pellow_WireSWDConnect(probe, static_cast<std::int32_t>(q.param2), static_cast<std::int32_t>(q.param3),
                                       static_cast<std::int32_t>(q.param4), &r.result1);
            break;
        case RPC_SWV_TRANSPORT:
            st = pellow_SWV_Transport(probe, core, static_cast<std::uint8_t>(q.param4));
            note_swo_setup(s, probe, static_cast<std::uint8_t>(q.param4), st);
            break;
        case RPC_SWV_MODE:
            st = pellow_SWV_Mode(probe, core, static_cast<std::uint8_t>(q.param4));
            note_swo_setup(s, probe, static_cast<std::uint8_t>(q.param4), st);
            break;
        case RPC_SWV_CONTROL: {
            const auto start = static_cast<std::uint8_t>(q.param4);
            const bool was_capturing = start != 0 && swo_capturing(probe, core);
            st = pellow_SWV_Control(probe, core, start);
            if (!was_capturing) note_swo_setup(s, probe, start, st);
            break;
        }
        case RPC_SWV_BAUDRATE: {
            std::uint32_t baud = q.param4;
            st = pellow_SWV_Baudrate(probe, core, &baud);
            r.result4 = baud;
            break;
        }
        case RPC_SWV_STATUS: {
            auto trace = static_cast<std::uint8_t>(q.param4);
            std::uint32_t count = q.param5 & 0xFFFF;
            st = pellow_SWV_Status(probe, core, &trace, &count);
            r.result4 = trace;
            r.result5 = count;
            break;
        }
        case RPC_SWV_DATA: {
            auto trace = static_cast<std::uint8_t>(q.param4);
            std::uint16_t max = static_cast<std::uint16_t>(std::min<std::uint32_t>(q.param5 & 0xFFFF, SERVER_RPC_MAX_SWV_DATA));
            std::uint16_t count = max;
            st = pellow_SWV_Data(probe, core, &trace, &count, r.payload);
            std::uint16_t t = std::min(count, max);
            r.payload[0] = 0x1C;
            r.payload[1] = trace;
            r.payload[2] = static_cast<std::uint8_t>(t & 0xFF);
            r.payload[3] = static_cast<std::uint8_t>(t >> 8);
            r.result4 = trace;
            r.result5 = t;
            r.length = RPC_HEADER_SIZE + 4u + t;
            break;
        }
        case RPC_PROBEINFO: {
            std::uint32_t b = 0;
            st = pellow_ProbeInfo(probe, static_cast<std::uint8_t>(q.param2), r.payload, &b);
            b = std::min(b, RPC_PAYLOAD_MAX);
            r.result3 = b;
            r.length = RPC_HEADER_SIZE + b;
            break;
        }
        case RPC_PROBEENUMERATE: {
            std::uint32_t count = 0;
            t_pellow_ProbeDescriptor* head = nullptr;
            st = pellow_ProbeEnumerate(&count, &head);
            std::uint32_t n = pellow_FillProbeRecords(reinterpret_cast<rpc_probe_record_t*>(r.payload),
                                                      std::min(count, RPC_MAX_PROBE_RECORDS));
            n = std::min(n, RPC_MAX_PROBE_RECORDS);
            r.result1 = n;
            r.length = static_cast<std::uint32_t>(RPC_HEADER_SIZE + n * sizeof(rpc_probe_record_t));
            break;
        }
        case RPC_FINDPROBEINDEXBYSERIAL: {
            // A wide string terminated inside the payload; only whole words count.
            std::size_t nwords = plen / 4, len = 0;
            std::uint32_t w = 1;
            for (; len < nwords; ++len) {
                std::memcpy(&w, q.payload + 4 * len, 4);
                if (w == 0) break;
            }
            if (len == nwords) {
                st = STATUS_API_INVALID_PARAMETER;
                break;
            }
            if (len > SERVER_RPC_MAX_SERIAL) break;  // no probe has such a serial: status 0, index 0
            wchar_t serial[SERVER_RPC_MAX_SERIAL + 1];
            std::memcpy(serial, q.payload, 4 * len);
            serial[len] = L'\0';
            r.result1 = pellow_FindProbeIndexBySerial(serial);
            break;
        }
        case RPC_DEBUGMAILBOXREQUEST:
            st = pellow_DebugMailboxRequest(probe, q.param2, q.param3, &r.result1);
            break;
        case RPC_WIREDISCONNECT:
            st = pellow_WireDisconnect(probe);
            break;
        case RPC_UNINITAPDP:
            st = pellow_CMUninitAPDP(probe, core);
            break;
        case RPC_WIREBOOTCONFIG: {
            std::uint8_t v = 0;
            switch (q.param2) {
                case 0: st = pellow_WireBootConfigGet(probe, &v); break;
                case 1: v = static_cast<std::uint8_t>(q.param3); st = pellow_WireBootConfigSet(probe, v); break;
                case 2: st = pellow_WireBootConfigRead(probe, &v); break;
                case 3: st = pellow_WireBootConfigApply(probe, 1, &v); break;
                case 4: st = pellow_WireBootConfigApply(probe, 0, &v); break;
                default: st = UNSUPPORTED; v = static_cast<std::uint8_t>(q.param3); break;
            }
            r.result1 = v;
            break;
        }
        case RPC_PROBERESET:
            st = pellow_ProbeReset(probe, static_cast<std::uint8_t>(q.param2));
            break;
        case RPC_GETNUMTAPS: {
            std::uint8_t n = 0;
            st = pellow_GetNumTAPs(probe, &n);
            r.result2 = n;
            break;
        }
        case RPC_EXIT:
            g_Server_ExitRequest = 1;
            break;
        default:  // no handler: 0, 13, 19, 31, 35-38, 55-59, 68-254, above 255
            set_status_only(&r, UNSUPPORTED);
            return r.length;
    }
    r.status = st;
    return r.length;
}

// ---- Sessions ---------------------------------------------------------------------------

namespace {

// One whole session; `counted`: the listener counted the connection as starting, and the
// count is given back once the session holds its record (or was refused one).
void serve_connection(int fd, bool counted) {
    g_Server_Running = 1;

    Server_Lock();
    t_SessionThreadInfo* record = InfoStore_Alloc(&g_RpcStore);
    Server_Unlock();
    if (counted) g_Server_SessionsStarting.fetch_sub(1);
    if (record == nullptr) {
        std::fprintf(stderr, "Ws: server - client thread exit - Maximum sessions exceeded\n");
        close(fd);
        return;
    }

    int rc = Server_StartTermWatch();
    if (rc != 0)
        std::fprintf(stderr, "Ws: server - couldn't create a termination watch thread - %s (rc %d)\n",
                     std::strerror(rc), rc);

    // The session's frames and state: allocated once, never per request.
    auto* s = new Server_RpcSession();  // frames start zeroed
    s->fd = fd;
    s->record = record;
    auto* vars = static_cast<std::int32_t*>(std::calloc(PELLOW_NUM_VARS, sizeof(std::int32_t)));
    const pid_t self = gettid();

    Server_Lock();
    record->vars = vars;
    record->thread = self;
    add_live(s);
    if (pellow_GetSessionCallback() == nullptr) Server_SetSessionCallback();
    Server_Unlock();

    // While this session holds the server lock, neither a request it does not finish nor a
    // reply it does not read may keep the lock: both wait at most the idle limit.
    bool idle_limit = false;  // the receive and send time-outs are set
    auto set_idle_limit = [fd, &idle_limit](bool on) {
        if (on == idle_limit) return;
        timeval tv{on ? SERVER_LOCK_IDLE_SECONDS : 0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        idle_limit = on;
    };
    for (;;) {
        const bool holder = g_Server_LockHolder.load() == self;
        set_idle_limit(holder);
        ssize_t got = Server_RecvRequest(fd, &s->request, RPC_FRAME_MAX);
        if (got < 0 && holder && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::fprintf(stderr,
                         "Ws: server - session %d held the server lock %d s without a request; lock released, "
                         "session closed\n",
                         static_cast<int>(self), SERVER_LOCK_IDLE_SECONDS);
            std::fflush(stderr);
        }
        if (got <= 0) break;

        const bool locked_here = g_Server_LockHolder.load() != self;
        if (locked_here) Server_Lock();

        Server_RpcForgetClosedProbes();
        Server_RpcLoadContext(record);
        std::uint32_t len = Server_RpcDispatch(s, static_cast<std::size_t>(got));
        Server_RpcForgetClosedProbes();
        if (record->saved_csw != 0 && record->saved_csw != pellow_CSWTemplate) {
            pellow_CSWTemplate = record->saved_csw;
            record->saved_csw = 0;
        }

        bool unlock = locked_here;
        if (s->request.op == RPC_LOCKSERVER && locked_here) {
            g_Server_LockHolder = self;  // keep the mutex across requests
            unlock = false;
        } else if (s->request.op == RPC_UNLOCKSERVER && g_Server_LockHolder.load() == self) {
            g_Server_LockHolder = 0;
            unlock = true;
        }

        // The reply lives in the session's own frame: it goes out after the mutex is given
        // back, so a client that stops reading cannot hold up the other sessions.
        if (unlock) Server_Unlock();
        const bool holds_lock = g_Server_LockHolder.load() == self;
        set_idle_limit(holds_lock);
        bool send_failed = Server_SendReply(fd, &s->reply, len) < 0;
        int err = errno;
        if (send_failed) {
            if (holds_lock && (err == EAGAIN || err == EWOULDBLOCK))
                std::fprintf(stderr,
                             "Ws: server - session %d held the server lock %d s without reading its reply; lock "
                             "released, session closed\n",
                             static_cast<int>(self), SERVER_LOCK_IDLE_SECONDS);
            else
                std::fprintf(stderr, "Ws: server - %s - %s (rc %d)\n", "error sending result", std::strerror(err), err);
            std::fflush(stderr);
            break;
        }
        if (s->end_after_reply) {
            g_Server_Running = 0;
            break;
        }
    }

    if (g_Server_LockHolder.load() == self) {
        g_Server_LockHolder = 0;
    } else {
        Server_Lock();
    }
    // Queues are keyed by thread, and thread IDs are reused: a later session on this
    // thread must not find this one's queued transfers.
    XferQueue_ReleaseAllProbes();
    Server_RpcForgetClosedProbes();
    hand_back_all_swo(s);
    give_back_all_dwt(s);
    drop_all_holds(s);
    if (pellow_ApiContext.vars == record->vars) pellow_ApiContext.vars = pellow_DefaultVars;
    if (record->vars && record->vars != pellow_DefaultVars) std::free(record->vars);
    record->vars = nullptr;
    InfoStore_ReleaseLocked(&g_RpcStore, record);
    Server_Unlock();

    close(fd);
    delete s;
}

}  // namespace

void Server_RpcServeConnection(int fd) { serve_connection(fd, false); }

void* Server_RpcSessionThread(void* socket_by_value) {
    serve_connection(static_cast<int>(reinterpret_cast<std::intptr_t>(socket_by_value)), true);
    return nullptr;
}

int Server_RpcBind() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* res = nullptr;
    // Every client connects to the loopback address; nothing else may reach the server.
    int rc = getaddrinfo(RPC_SERVER_ADDRESS, g_Server_RpcPort, &hints, &res);
    if (rc != 0) {
        std::fprintf(stderr, "Ws: server - getaddrinfo error - %s\n", gai_strerror(rc));
        return -1;
    }
    int ls = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            print_socket_error("error opening socket", errno, true);
            continue;
        }
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            print_socket_error("error setting setsockopt", errno, false);
            close(fd);
            freeaddrinfo(res);
            return -1;
        }
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            print_socket_error("error binding to client", errno, true);
            close(fd);
            continue;
        }
        ls = fd;
        break;
    }
    freeaddrinfo(res);
    if (ls < 0) {
        std::fprintf(stderr, "Ws: server - failed to bind to '%s'\n", g_Server_RpcPort);
        return -1;
    }
    if (listen(ls, SERVER_MAX_RPC_SESSIONS) != 0) {
        print_socket_error("error listening for request", errno, false);
        close(ls);
        return -1;
    }
    return ls;
}

void* Server_RpcListenThread(void* socket_plus_one) {
    int ls = socket_plus_one != nullptr ? static_cast<int>(reinterpret_cast<std::intptr_t>(socket_plus_one)) - 1
                                        : Server_RpcBind();
    if (ls < 0) return nullptr;

    bool short_of = false;  // accepts fail for want of descriptors or memory
    while (g_Server_Running) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(ls, &rd);
        timeval tv{1, 0};
        int n = select(ls + 1, &rd, nullptr, nullptr, &tv);
        if (n < 0) {
            if (errno != EINTR) print_socket_error("error waiting for data (select)", errno, true);
            continue;
        }
        if (n == 0) {
            usleep(500);
            continue;
        }
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int fd = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            print_socket_error("error accepting connection", err, true);
            // The connection waits in the backlog: a shortage is waited out, not spun on.
            if (!Server_AcceptFailed("RPC port", err, &short_of)) break;
            continue;
        }
        short_of = false;
        if (!Server_PeerAllowed(fd, "RPC port")) {
            close(fd);
            continue;
        }
        int index = InfoStore_FindFree(&g_RpcStore);
        if (index < 0) {
            char host[NI_MAXHOST] = "?";
            getnameinfo(reinterpret_cast<sockaddr*>(&peer), plen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
            std::printf("server: Cannot accept connection from %s\n", host);
            std::fflush(stdout);
            close(fd);
            continue;
        }
        rpc_set_nodelay(fd);
        unsigned slot = ++g_SocketCounter % SERVER_MAX_RPC_SESSIONS;
        g_SocketRing[slot] = fd;
        // Counted as starting before the watch is armed: the session thread may be slow to
        // take its record on a loaded host.
        g_Server_SessionsStarting.fetch_add(1);
        g_Server_ConnectionAccepted = 1;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // The socket travels by value: the ring entry may be reused before the thread reads it.
        int rc = pthread_create(&g_SessionThreads[index], &attr, Server_RpcSessionThread,
                            reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            print_socket_error("error creating session thread", rc, false);
            g_Server_SessionsStarting.fetch_sub(1);
            close(fd);
            continue;
        }
        sched_yield();
    }
    close(ls);
    return nullptr;
}

void* Server_RpcListenerThread(void* arg) { return Server_RpcListenThread(arg); }

// ---- Script requests --------------------------------------------------------------------

bool Server_RpcOthersHoldProbe(std::uint32_t probe) {
    const pid_t self = gettid();
    for (const Server_RpcSession* x : g_LiveSessions)
        if (x != nullptr && x->record != nullptr && x->record->thread == self) return others_hold(x, probe);
    return false;  // not a session thread: a console or telnet line
}

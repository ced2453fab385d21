// The DAP access layer over pltool's own wire-protocol client. Requests are built in the
// client's one request buffer and answered into its one reply buffer; the read list is a
// fixed array in each state, so no access allocates. Reply words are outside input: a
// completion count is never trusted beyond the payload that arrived, and every queued read
// completes exactly once, with its word or with a failure status.
#include "pltool_exe/dap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mox/mox.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/rpc_client.h"
#include "pltool_exe/store.h"

namespace {

const char CODEID[] = "pltool";
// A read whose completion word never arrived completes with this status.
constexpr int DAP_NO_COMPLETION = STATUS_FAIL;

struct dap_layer_t {
    dap_state_t states[DAP_STATES_MAX];
    int count = 0;
    bool verbose = false;
};
dap_layer_t g_dap;

// One request with the probe and the AP bus as arguments 1 and 2. Without a destination
// the reply payload stays in the client's reply buffer; *payload_len is its length word.
int request(std::uint32_t op, int probe, int apbus, std::uint32_t a3, std::uint32_t a4, const void* payload,
            std::size_t payload_len, std::size_t capacity, rpc_results_t* results, std::size_t* payload_len_out)
{
    if (payload_len_out)
        *payload_len_out = 0;
    if (!rpc_is_connected())
        return SERVER_ABSENT;
    const int args[5] = {probe, apbus, static_cast<int>(a3), static_cast<int>(a4), 0};
    rpc_results_t local{};
    return rpc_call(op, -1, args, payload_len, payload, results ? results : &local, capacity, nullptr,
                    payload_len_out);
}

// A transfer the target answered with FAULT, WAIT or no valid acknowledge leaves the DP's
// sticky error bits set, and the DP then refuses every later access: after such a failure
// the layer clears them at once (the status stays the caller's), so the next access, or
// the next ROM walk, reads again.
bool is_wire_failure(int rc) { return rc == 4 || rc == WIRE_ACK_FAULT || rc == WIRE_ACK_WAIT; }

int cleared_after(int probe, int apbus, int rc)
{
    if (!is_wire_failure(rc))
        return rc;
    rpc_results_t res{};
    const int cleared = request(RPC_CLEARERRORS, probe, apbus, 0, 0, nullptr, 0, 0, &res, nullptr);
    if (g_dap.verbose)
        std::printf("%s: clearerrors %d %d - 0x%X 0x%X (rc %d)\n", CODEID, probe, apbus, res.r[2], res.r[3],
                    cleared);
    return rc;
}

std::uint32_t prot_of(const dap_state_t* st, int apbus)
{
    std::uint32_t prot = apbus >= 0 && apbus < DAP_AP_COUNT ? st->prot[apbus] : DAP_PROT_DEFAULT;
    return prot << 24;
}

std::uint32_t select_mem(int apbus) { return static_cast<std::uint32_t>(apbus) << 24; }
std::uint32_t select_ap(int apbus, int reg)
{
    return (static_cast<std::uint32_t>(apbus) << 24) | ((static_cast<std::uint32_t>(reg) * 4) & 0xF0);
}
std::uint32_t ap_read_code(int reg) { return ((static_cast<std::uint32_t>(reg) * 4) & 0x0C) + 3; }

// How an access travels: sent and answered at once, or queued at the server until the
// next start. Both paths send the same register accesses; only the operations differ.
enum class path { immediate, queued };

bool is_queued(path how) { return how == path::queued; }

int write_register(path how, int probe, int apbus, std::uint32_t code, std::uint32_t value)
{
    const bool q = is_queued(how);
    int rc = request(q ? RPC_QWRITEDPAP : RPC_WRITEDPAP, probe, apbus, code, value, nullptr, 0, 0, nullptr, nullptr);
    if (g_dap.verbose)
        std::printf("%s: %s %d %d 0x%X 0x%X - (rc %d)\n", CODEID, q ? "qwr" : "wr", probe, apbus, code, value, rc);
    return q ? rc : cleared_after(probe, apbus, rc);
}

// An immediate read gives its word in *value; a queued one gives it at the next start.
int read_register(path how, int probe, int apbus, std::uint32_t code, std::uint32_t* value)
{
    const bool q = is_queued(how);
    rpc_results_t res{};
    int rc = request(q ? RPC_QREADDPAP : RPC_READDPAP, probe, apbus, code, 0, nullptr, 0, 0, &res, nullptr);
    if (!q)
        *value = rc == 0 ? res.r[3] : 0;
    if (g_dap.verbose)
        std::printf("%s: %s %d %d 0x%X - (rc %d)\n", CODEID, q ? "qrd" : "rd", probe, apbus, code, rc);
    return q ? rc : cleared_after(probe, apbus, rc);
}

// A write on a state; a queued one counts when the server accepted it.
int state_write(dap_state_t* st, int apbus, path how, std::uint32_t code, std::uint32_t value)
{
    int rc = write_register(how, st->probe, apbus, code, value);
    if (rc == 0 && is_queued(how))
        ++st->queued_writes;
    return rc;
}

int pending_reads(const dap_state_t* st) { return st->read_count - st->read_base; }

void append_read(dap_state_t* st, const char* kind, std::uint32_t address, dap_read_cb cb, void* user)
{
    st->reads[st->read_count++] = dap_read_t{kind, address, 1, cb, user, 0, false};
    ++st->queued_reads;
}

// SELECT, CSW and TAR for one memory access of `size` at `address`.
int mem_address(dap_state_t* st, int apbus, path how, int size, std::uint32_t address)
{
    int rc = state_write(st, apbus, how, DAP_SELECT_W, select_mem(apbus));
    if (rc == 0)
        rc = state_write(st, apbus, how, DAP_CSW_W, prot_of(st, apbus) | static_cast<std::uint32_t>(size));
    if (rc == 0)
        rc = state_write(st, apbus, how, DAP_TAR_W, address);
    return rc;
}

// The register read that ends an access whose set-up gave `rc`. Immediate: the word and
// the status go to the callback at once. Queued: the read joins the list and completes at
// the next start.
int end_read(dap_state_t* st, int apbus, path how, int rc, std::uint32_t code, const char* kind,
             std::uint32_t address, dap_read_cb cb, void* user)
{
    if (is_queued(how)) {
        if (rc == 0)
            rc = read_register(how, st->probe, apbus, code, nullptr);
        if (rc == 0)
            append_read(st, kind, address, cb, user);
        return rc;
    }
    std::uint32_t value = 0;
    if (rc == 0)
        rc = read_register(how, st->probe, apbus, code, &value);
    if (cb) {
        if (g_dap.verbose)
            std::printf("%s: immediate assign %s %d %d @0x%X: 0x%X (rc %d)\n", CODEID, kind, st->probe, apbus,
                        address, value, rc);
        cb(user, &value, 1, rc);
    }
    return rc;
}

int mem_write(dap_state_t* st, int apbus, path how, int size, std::uint32_t address, std::uint32_t value)
{
    if (!st)
        return XS_DAPS;
    int rc = mem_address(st, apbus, how, size, address);
    if (rc == 0)
        rc = state_write(st, apbus, how, DAP_DRW_W, value);
    return rc;
}

int mem_read(dap_state_t* st, int apbus, path how, int size, std::uint32_t address, dap_read_cb cb, void* user)
{
    if (!st)
        return XS_DAPS;
    if (st->read_count >= DAP_READS_MAX)
        return XS_DPAP_READS;
    int rc = mem_address(st, apbus, how, size, address);
    return end_read(st, apbus, how, rc, DAP_DRW_R, "mem", address, cb, user);
}

// An immediate AP read does not use the read list, so only a queued one needs room in it.
int ap_read(dap_state_t* st, int apbus, path how, int reg, dap_read_cb cb, void* user)
{
    if (!st)
        return XS_DAPS;
    if (is_queued(how) && st->read_count >= DAP_READS_MAX)
        return XS_DPAP_READS;
    int rc = state_write(st, apbus, how, DAP_SELECT_W, select_ap(apbus, reg));
    return end_read(st, apbus, how, rc, ap_read_code(reg), "AP", static_cast<std::uint32_t>(reg), cb, user);
}

// The completion of an immediate AP read: the word only when the read succeeded.
void store_when_read(void* user, const std::uint32_t* words, int, int status)
{
    if (status == 0)
        *static_cast<std::uint32_t*>(user) = words[0];
}

// A count the server keeps for (probe, apbus), in the second result word.
int server_count(std::uint32_t op, const char* label, int probe, int apbus, int* n)
{
    rpc_results_t res{};
    int rc = request(op, probe, apbus, 0, 0, nullptr, 0, 0, &res, nullptr);
    if (rc == 0)
        *n = static_cast<int>(res.r[2]);
    if (g_dap.verbose)
        std::printf("%s: %s %d %d - %d (rc %d)\n", CODEID, label, probe, apbus, rc == 0 ? *n : -1, rc);
    return rc;
}

// What block transfers accept: words at a word-aligned address.
int block_check(const dap_state_t* st, int size, std::uint32_t address)
{
    if (!st)
        return XS_DAPS;
    if (size < 0 || size > 2 || (address & ((1u << size) - 1)) != 0)
        return BAD_ALIGNMENT;
    if (size < 2)
        return DAP_NOPACKED;
    return 0;
}

void block_error(const char* format, int apbus)
{
    pl_error(format, apbus, "", apbus, apbus == -1 ? "(UNSET)" : "");
}

// SELECT and CSW with auto-increment for a block of `size` units, written at once; a
// failure is recorded as the `pl` error when `report` is set.
int block_setup(dap_state_t* st, int apbus, int size, bool report)
{
    int rc = write_register(path::immediate, st->probe, apbus, DAP_SELECT_W, select_mem(apbus));
    if (rc != 0) {
        if (report)
            block_error("failed to select DAP %d%s:%d%s AP reg bank 0", apbus);
        return rc;
    }
    rc = write_register(path::immediate, st->probe, apbus, DAP_CSW_W,
                        prot_of(st, apbus) | 0x10u | static_cast<std::uint32_t>(size));
    if (rc != 0 && report)
        block_error("failed to write DAP %d%s:%d%s CSW", apbus);
    return rc;
}

// Takes the pending entries out of the list (callbacks may queue new reads behind them),
// zeroes the counters, and gives the range taken.
void detach_pending(dap_state_t* st, int* first, int* end)
{
    *first = st->read_base;
    *end = st->read_count;
    st->read_base = st->read_count;
    st->queued_reads = 0;
    st->queued_writes = 0;
    ++st->delivering;
}

// After the outermost completion run: the entries queued during it move to the front.
void end_delivery(dap_state_t* st)
{
    if (--st->delivering > 0)
        return;
    int keep = st->read_count - st->read_base;
    if (keep > 0 && st->read_base > 0)
        std::memmove(st->reads, st->reads + st->read_base, static_cast<std::size_t>(keep) * sizeof(dap_read_t));
    st->read_count = keep;
    st->read_base = 0;
}

void complete_failed(dap_state_t* st, const dap_read_t& r, int rc)
{
    if (!r.callback)
        return;
    if (g_dap.verbose)
        std::printf("%s: assign %s %d %d 0x%X [0] NULL rc %d\n", CODEID, r.kind, st->probe, st->apbus, r.address, rc);
    r.callback(r.user, nullptr, 0, rc);
}

// A completion run over detached entries. A callback may leave by an exception (a script
// closure that throws): the entries not reached yet then complete with `rc_rest`, so each
// read still completes once, and the list is put back in order.
struct delivery_t {
    dap_state_t* st;
    int next;
    int end;
    int rc_rest;
    ~delivery_t()
    {
        for (; next < end; ++next)
            complete_failed(st, st->reads[next], rc_rest);
        end_delivery(st);
    }
    // The next entry to complete, or null at the end.
    const dap_read_t* take() { return next < end ? &st->reads[next++] : nullptr; }
};

// The run boundary: runs end at the next multiple of 256 << size bytes or at the end.
std::uint64_t run_end(std::uint64_t at, std::uint64_t end, int size)
{
    std::uint64_t span = 256ull << size;
    return std::min((at / span + 1) * span, end);
}

}  // namespace

// ---- the layer --------------------------------------------------------------------------

void dap_init()
{
    g_dap.count = 0;
    g_dap.verbose = false;
}

void dap_reset() { g_dap.count = 0; }

void dap_set_verbose(bool on) { g_dap.verbose = on; }
bool dap_verbose() { return g_dap.verbose; }
int dap_state_count() { return g_dap.count; }

// ---- register requests ------------------------------------------------------------------

int dap_write(int probe, int apbus, std::uint32_t code, std::uint32_t value)
{
    return write_register(path::immediate, probe, apbus, code, value);
}

int dap_qwrite(int probe, int apbus, std::uint32_t code, std::uint32_t value)
{
    return write_register(path::queued, probe, apbus, code, value);
}

int dap_get_num_reads(int probe, int apbus, int* n)
{
    return server_count(RPC_GETNUMREADS, "getnumreadsd", probe, apbus, n);
}

int dap_get_num_writes(int probe, int apbus, int* n)
{
    return server_count(RPC_GETNUMWRITES, "getnumwrites", probe, apbus, n);
}

// ---- states and settings ----------------------------------------------------------------

int dap_state_get(dap_state_t** out, int probe, int apbus)
{
    *out = nullptr;
    for (int i = 0; i < g_dap.count; ++i) {
        if (g_dap.states[i].probe == probe && g_dap.states[i].apbus == apbus) {
            *out = &g_dap.states[i];
            return 0;
        }
    }
    if (g_dap.count >= DAP_STATES_MAX)
        return XS_DAPS;
    rpc_results_t res{};
    int rc = request(RPC_INITAPDP, probe, apbus, 0, 0, nullptr, 0, 0, &res, nullptr);
    if (g_dap.verbose)
        std::printf("%s: init %d %d - 0x%X (rc %d)\n", CODEID, probe, apbus, rc == 0 ? res.r[2] : 0u, rc);
    if (rc != 0)
        return rc;
    dap_state_t& st = g_dap.states[g_dap.count];
    st.index = g_dap.count;
    st.probe = probe;
    st.apbus = apbus;
    st.read_count = 0;
    st.read_base = 0;
    st.delivering = 0;
    st.queued_reads = 0;
    st.queued_writes = 0;
    st.lock_depth = 0;
    st.queueing_allowed = false;
    std::memset(st.prot, DAP_PROT_DEFAULT, sizeof st.prot);
    ++g_dap.count;
    *out = &st;
    return 0;
}

int dap_prot_get(dap_state_t* st, int apbus, std::uint32_t* bits)
{
    if (!st)
        return XS_DAPS;
    if (apbus < 0 || apbus >= DAP_AP_COUNT)
        return AP_IXBAD;
    *bits = (static_cast<std::uint32_t>(st->prot[apbus]) << 24) & 0x7F000000u;
    return 0;
}

int dap_prot_set(dap_state_t* st, int apbus, std::uint32_t value)
{
    if (!st)
        return XS_DAPS;
    if (apbus < 0 || apbus >= DAP_AP_COUNT)
        return AP_IXBAD;
    st->prot[apbus] = static_cast<std::uint8_t>((value >> 24) & 0x7F);
    return 0;
}

bool dap_packed_supported(dap_state_t*) { return false; }

int dap_lock(dap_state_t* st, int core)
{
    if (!st)
        return XS_DAPS;
    if (st->lock_depth > 0) {
        ++st->lock_depth;
        return 0;
    }
    int rc = request(RPC_LOCKSERVER, st->probe, core, 0, 0, nullptr, 0, 0, nullptr, nullptr);
    if (g_dap.verbose)
        std::printf("%s: lockserver %d %d (rc %d)\n", CODEID, st->probe, core, rc);
    if (rc == 0)
        st->lock_depth = 1;
    return rc;
}

int dap_unlock(dap_state_t* st, int core)
{
    if (!st)
        return XS_DAPS;
    if (st->lock_depth <= 0)
        return 0;
    if (--st->lock_depth > 0)
        return 0;
    int rc = request(RPC_UNLOCKSERVER, st->probe, core, 0, 0, nullptr, 0, 0, nullptr, nullptr);
    if (g_dap.verbose)
        std::printf("%s: unlockserver %d %d (rc %d)\n", CODEID, st->probe, core, rc);
    return rc;
}

// ---- single accesses --------------------------------------------------------------------

int dap_mem_write(dap_state_t* st, int apbus, int size, std::uint32_t address, std::uint32_t value)
{
    return mem_write(st, apbus, path::immediate, size, address, value);
}

int dap_mem_qwrite(dap_state_t* st, int apbus, int size, std::uint32_t address, std::uint32_t value)
{
    return mem_write(st, apbus, path::queued, size, address, value);
}

int dap_mem_read(dap_state_t* st, int apbus, int size, std::uint32_t address, dap_read_cb cb, void* user)
{
    return mem_read(st, apbus, path::immediate, size, address, cb, user);
}

int dap_mem_qread(dap_state_t* st, int apbus, int size, std::uint32_t address, dap_read_cb cb, void* user)
{
    return mem_read(st, apbus, path::queued, size, address, cb, user);
}

int dap_ap_read(dap_state_t* st, int apbus, int reg, std::uint32_t* value)
{
    return ap_read(st, apbus, path::immediate, reg, store_when_read, value);
}

int dap_ap_qread(dap_state_t* st, int apbus, int reg, dap_read_cb cb, void* user)
{
    return ap_read(st, apbus, path::queued, reg, cb, user);
}

int dap_ap_qread_u32(dap_state_t* st, int apbus, int reg, std::uint32_t* dest)
{
    return dap_ap_qread(st, apbus, reg, store_u32, dest);
}

int dap_ap_qwrite(dap_state_t* st, int apbus, int reg, std::uint32_t value)
{
    if (!st)
        return XS_DAPS;
    int rc = state_write(st, apbus, path::queued, DAP_SELECT_W, select_ap(apbus, reg));
    if (rc == 0)
        rc = state_write(st, apbus, path::queued, ((static_cast<std::uint32_t>(reg) * 4) & 0x0C) + 1, value);
    return rc;
}

// ---- blocks -----------------------------------------------------------------------------

int dap_mem_write_block(dap_state_t* st, int apbus, int size, std::uint32_t count, std::uint32_t address,
                        const void* data)
{
    if (int rc = block_check(st, size, address))
        return rc;
    if (!data)
        return TX_NOMEM;
    int rc = dap_start(st, apbus);
    if (rc != 0)
        return rc;
    // CSW and TAR are written at once: the server performs its queue only when told to
    // start, so queued ones would take effect after the data they are meant to steer.
    rc = block_setup(st, apbus, size, false);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint64_t end = static_cast<std::uint64_t>(address) + (static_cast<std::uint64_t>(count) << size);
    for (std::uint64_t at = address; rc == 0 && at < end;) {
        std::uint64_t stop = run_end(at, end, size);
        auto words = static_cast<std::uint32_t>((stop - at) >> size);
        rc = dap_write(st->probe, apbus, DAP_TAR_W, static_cast<std::uint32_t>(at));
        if (rc != 0)
            break;
        rc = request(RPC_REPEATWRITEDPAP, st->probe, apbus, words, DAP_DRW_W, bytes, words * 4u, 0, nullptr, nullptr);
        if (g_dap.verbose)
            std::printf("%s: repeat wr %d %d %u 0x%X - (rc %d)\n", CODEID, st->probe, apbus, words, DAP_DRW_W, rc);
        cleared_after(st->probe, apbus, rc);
        bytes += words * 4u;
        at = stop;
    }
    return rc;
}

int dap_mem_read_block(dap_state_t* st, int apbus, int size, std::uint32_t count, std::uint32_t address, void* dest)
{
    if (int rc = block_check(st, size, address))
        return rc;
    auto* out = static_cast<std::uint8_t*>(dest);
    int rc = block_setup(st, apbus, size, true);
    const std::uint64_t end = static_cast<std::uint64_t>(address) + (static_cast<std::uint64_t>(count) << size);
    for (std::uint64_t at = address; rc == 0 && at < end;) {
        std::uint64_t stop = run_end(at, end, size);
        auto words = static_cast<std::uint32_t>((stop - at) >> size);
        rc = dap_write(st->probe, apbus, DAP_TAR_W, static_cast<std::uint32_t>(at));
        if (rc != 0) {
            pl_error("failed to write DAP %d%s:%d%s transfer register to 0x%X", apbus, "", apbus,
                     apbus == -1 ? "(UNSET)" : "", static_cast<std::uint32_t>(at));
            break;
        }
        std::size_t got = 0;
        rc = request(RPC_REPEATREADDPAP, st->probe, apbus, words, DAP_DRW_R, nullptr, 0, words * 4u, nullptr, &got);
        if (rc == 0) {
            std::size_t len = 0;
            const std::uint8_t* p = rpc_reply_payload(&len);
            if (got > words * 4u)
                rc = STATUS_API_NO_MEMORY;
            else if (len < words * 4u)
                rc = STATUS_API_INVALID_BUFFER_SIZE;  // fewer words than asked for: never hand out stale bytes
            else if (out)
                std::memcpy(out, p, words * 4u);
        }
        if (g_dap.verbose)
            std::printf("%s: repeat rd %d %d %u 0x%X - (rc %d)\n", CODEID, st->probe, apbus, words, DAP_DRW_R, rc);
        cleared_after(st->probe, apbus, rc);
        if (out)
            out += words * 4u;
        at = stop;
    }
    if (g_dap.verbose) {
        std::printf("%s: rdm%d %d %d %u 0x%X - (rc %d)%s\n", CODEID, 8 << size, st->probe, apbus, count, address, rc,
                    rc == 0 ? ":" : "");
        if (rc == 0 && dest) {
            std::fflush(stdout);
            mox_hexdump(dest, address, count, size, "%08X: ", 1, true);
        }
    }
    return rc;
}

// ---- starting and cancelling the queue --------------------------------------------------

int dap_start(dap_state_t* st, int apbus)
{
    if (!st)
        return XS_DAPS;
    if (st->queued_reads == 0 && st->queued_writes == 0)
        return 0;
    const std::uint32_t expected = st->queued_reads;
    rpc_results_t res{};
    std::size_t payload_len = 0;
    int rc = request(RPC_STARTTRANSFERS, st->probe, apbus, 0, expected, nullptr, 0, 4u * expected, &res,
                     &payload_len);
    if (rc == 0 && payload_len > 4u * expected)
        rc = STATUS_API_NO_MEMORY;
    const int reported = rc == 0 ? static_cast<int>(res.r[4]) : -1;
    if (g_dap.verbose)
        std::printf("%s: start %d %d %u - %d (rc %d)\n", CODEID, st->probe, apbus, expected, reported, rc);
    if (rc != 0) {
        // A start that stopped early leaves the rest of the batch on the session's queue on
        // the server: cancelled, so that no later start runs it.
        const int cancelled = request(RPC_CANCELTRANSFERS, st->probe, apbus, 0, 0, nullptr, 0, 0, nullptr, nullptr);
        if (g_dap.verbose)
            std::printf("%s: cancel %d %d - (rc %d)\n", CODEID, st->probe, apbus, cancelled);
        return cleared_after(st->probe, apbus, rc);
    }

    // Completions: what the server reports, never more than were queued nor than the
    // payload holds; the reads beyond complete with a failure status.
    std::size_t avail = 0;
    const std::uint8_t* payload = rpc_reply_payload(&avail);
    std::uint64_t usable = std::min<std::uint64_t>(res.r[4], expected);
    usable = std::min<std::uint64_t>(usable, avail / 4);
    if (res.r[4] > expected)
        std::printf("%s: unexpectedly large number of DAP [%d,%d] read completions (%u) - expected %u\n", CODEID,
                    st->probe, apbus, res.r[4], expected);
    if (usable < expected)
        std::printf("%s: unexpectedly small number of DAP [%d,%d] read completions (%u) - expected %u\n", CODEID,
                    st->probe, apbus, static_cast<unsigned>(usable), expected);

    int first = 0, end = 0;
    std::uint64_t pos = 0;
    for (int i = st->read_base; i < st->read_count; ++i) {
        dap_read_t& r = st->reads[i];
        r.completed = pos + static_cast<std::uint64_t>(r.words) <= usable;
        if (r.completed)
            std::memcpy(&r.value, payload + pos * 4, 4);
        pos += static_cast<std::uint64_t>(r.words);
    }
    detach_pending(st, &first, &end);
    delivery_t run{st, first, end, DAP_NO_COMPLETION};
    while (const dap_read_t* at = run.take()) {
        const dap_read_t r = *at;
        if (!r.completed) {
            complete_failed(st, r, DAP_NO_COMPLETION);
            continue;
        }
        if (!r.callback)
            continue;
        if (g_dap.verbose)
            std::printf("%s: assign %s %d %d @0x%X [%d]: 0x%X%s\n", CODEID, r.kind, st->probe, apbus, r.address,
                        r.words, r.value, r.words > 1 ? "..." : "");
        r.callback(r.user, &r.value, r.words, 0);
    }
    return 0;
}

int dap_cancel(dap_state_t* st, int apbus, int rc)
{
    if (!st)
        return XS_DAPS;
    if (pending_reads(st) <= 0)
        return 0;
    int status = request(RPC_CANCELTRANSFERS, st->probe, apbus, 0, 0, nullptr, 0, 0, nullptr, nullptr);
    if (g_dap.verbose)
        std::printf("%s: cancel %d %d - (rc %d)\n", CODEID, st->probe, apbus, status);
    if (status != 0)
        return status;
    int first = 0, end = 0;
    detach_pending(st, &first, &end);
    delivery_t run{st, first, end, rc};
    while (const dap_read_t* at = run.take()) {
        const dap_read_t r = *at;
        if (!r.callback)
            continue;
        if (g_dap.verbose)
            std::printf("%s: assign %s %d %d 0x%X [0] NULL rc %d\n", CODEID, r.kind, st->probe, apbus, r.address, rc);
        r.callback(r.user, nullptr, 0, rc);
    }
    return 0;
}

// ---- keyed forms ------------------------------------------------------------------------

namespace {

template <typename Fn>
int keyed(int probe, int apbus, Fn fn)
{
    dap_state_t* st = nullptr;
    int rc = dap_state_get(&st, probe, apbus);
    return rc != 0 ? rc : fn(st);
}

// Halfword blocks: an odd address is misaligned; any other is refused as packed.
int halfword_block(std::uint32_t address) { return (address & 1) ? BAD_ALIGNMENT : DAP_NOPACKED; }

}  // namespace

int dap_mem_write32(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_write(st, apbus, 2, address, value); });
}
int dap_mem_write16(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_write(st, apbus, 1, address, value); });
}
int dap_mem_write8(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_write(st, apbus, 0, address, value); });
}
int dap_mem_qwrite32(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qwrite(st, apbus, 2, address, value); });
}
int dap_mem_qwrite16(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qwrite(st, apbus, 1, address, value); });
}
int dap_mem_qwrite8(int probe, int apbus, std::uint32_t address, std::uint32_t value)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qwrite(st, apbus, 0, address, value); });
}
int dap_mem_qread32(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qread(st, apbus, 2, address, cb, user); });
}
int dap_mem_qread16(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qread(st, apbus, 1, address, cb, user); });
}
int dap_mem_qread8(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user)
{
    return keyed(probe, apbus, [&](dap_state_t* st) { return dap_mem_qread(st, apbus, 0, address, cb, user); });
}
int dap_mem_qread32_into(int probe, int apbus, std::uint32_t address, std::uint32_t* dest)
{
    return dap_mem_qread32(probe, apbus, address, store_u32, dest);
}
int dap_mem_qread16_into(int probe, int apbus, std::uint32_t address, std::uint16_t* dest)
{
    return dap_mem_qread16(probe, apbus, address, store_u16, dest);
}
int dap_mem_qread8_into(int probe, int apbus, std::uint32_t address, std::uint8_t* dest)
{
    return dap_mem_qread8(probe, apbus, address, store_u8, dest);
}
int dap_mem_write_block32(int probe, int apbus, std::uint32_t address, std::uint32_t count, const void* data)
{
    return keyed(probe, apbus,
                 [&](dap_state_t* st) { return dap_mem_write_block(st, apbus, 2, count, address, data); });
}
int dap_mem_write_block16(int probe, int apbus, std::uint32_t address, std::uint32_t, const void*)
{
    return keyed(probe, apbus, [&](dap_state_t*) { return halfword_block(address); });
}
int dap_mem_write_block8(int probe, int apbus, std::uint32_t, std::uint32_t, const void*)
{
    return keyed(probe, apbus, [&](dap_state_t*) { return static_cast<int>(DAP_NOPACKED); });
}
int dap_mem_read_block32(int probe, int apbus, std::uint32_t address, std::uint32_t count, void* dest)
{
    return keyed(probe, apbus,
                 [&](dap_state_t* st) { return dap_mem_read_block(st, apbus, 2, count, address, dest); });
}
int dap_mem_read_block16(int probe, int apbus, std::uint32_t address, std::uint32_t, void*)
{
    return keyed(probe, apbus, [&](dap_state_t*) { return halfword_block(address); });
}
int dap_mem_read_block8(int probe, int apbus, std::uint32_t, std::uint32_t, void*)
{
    return keyed(probe, apbus, [&](dap_state_t*) { return static_cast<int>(DAP_NOPACKED); });
}

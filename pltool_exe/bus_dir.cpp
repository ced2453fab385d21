// The `bus` commands over the DAP layer. Every command checks its argument types, then the
// server socket, then turns its numbers into request words and finds the (probe, apbus)
// state; statuses go to `pl.lasterr`. Queued reads carry a request record that the
// completion frees; their closures wait in `_dapstate`, and each record pins its own closure
// until it is delivered, so a `flush` or `cancel` run inside a completion cannot free the
// closures still to come.
#include "pltool_exe/bus_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pltool_exe/cmd_table.h"
#include "pltool_exe/dap.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/rpc_client.h"

namespace {

const char CODEID[] = "pltool";

// A queued-read request record: the calling state, the closure (or NULL, pinned while the
// record lives) and the links of the module's list of records still waiting, so that
// clean-up can release them.
struct qread_record_t {
    mox_state_t* state;
    mox_value_t* closure;
    qread_record_t* prev;
    qread_record_t* next;
};

struct bus_module_t {
    mox_dir_t* dir = nullptr;
    mox_dir_t* dapstate = nullptr;
    qread_record_t* waiting = nullptr;
};
bus_module_t g_bus;

qread_record_t* record_new(mox_state_t* state, mox_value_t* closure)
{
    auto* r = static_cast<qread_record_t*>(std::malloc(sizeof(qread_record_t)));
    if (!r)
        return nullptr;
    if (!mox_pin(closure)) {
        std::free(r);
        return nullptr;
    }
    *r = qread_record_t{state, closure, nullptr, g_bus.waiting};
    if (g_bus.waiting)
        g_bus.waiting->prev = r;
    g_bus.waiting = r;
    return r;
}

void record_free(qread_record_t* r)
{
    if (r->prev)
        r->prev->next = r->next;
    else
        g_bus.waiting = r->next;
    if (r->next)
        r->next->prev = r->prev;
    mox_unpin(r->closure);
    std::free(r);
}

// ---- the table --------------------------------------------------------------------------

struct command_row;

// The request words of a call: probe, apbus and up to three more.
struct bus_args_t {
    int probe = 0;
    int apbus = 0;
    std::uint32_t n[3] = {};
};

// One call of a row whose arguments have their shape: its words and, for the rows that
// look it up, the (probe, apbus) state.
struct bus_call {
    mox_state_t* st;
    const command_row& row;
    bus_args_t a;
    dap_state_t* state;
    mox_value_t* arg(int i) const { return mox_arg(st, i); }
};

typedef mox_value_t* (*bus_body)(bus_call&);

// What a row has done before its body runs.
enum bus_front : std::uint8_t {
    FRONT_NONE,        // nothing: the body takes its arguments as they come
    FRONT_WORDS,       // the server socket open, the request words read
    FRONT_STATE,       // and the state found; a failed look-up goes to `pl.lasterr`
    FRONT_STATE_QUIET, // and the state found; a failed look-up is not recorded
};

struct command_row {
    const char* name;
    const char* help;
    int arity;
    const char* shape;  // every argument's
    int words;          // arguments read as request words (probe and apbus first)
    bus_front front;
    bool fails_null;    // without a server or a state: NULL, else FALSE
    bus_body body;
    intptr_t data;
};

// Every command: argument shapes (a syntax report), then the socket, then the words
// (range reports), then the state.
mox_value_t* run_row(mox_value_t* self, mox_state_t* st)
{
    const command_row& row = cmd_row<command_row>(self);
    if (!cmd_args_check(self, st, row.shape))
        return &mox_null;
    bus_call call{st, row, {}, nullptr};
    if (row.front == FRONT_NONE)
        return row.body(call);
    mox_value_t* fail = row.fails_null ? &mox_null : mox_false_value;
    if (!pl_require_server(st))
        return fail;
    call.a.probe = static_cast<int>(pl_arg_u32(st, mox_arg(st, 1), 1));
    call.a.apbus = static_cast<int>(pl_arg_u32(st, mox_arg(st, 2), 2));
    for (int i = 3; i <= row.words; ++i)
        call.a.n[i - 3] = pl_arg_u32(st, mox_arg(st, i), i);
    if (row.front == FRONT_WORDS)
        return row.body(call);
    int rc = dap_state_get(&call.state, call.a.probe, call.a.apbus);
    if (rc != 0) {
        if (row.front == FRONT_STATE)
            pl_set_status(rc);
        return fail;
    }
    return row.body(call);
}

// ---- _dapstate --------------------------------------------------------------------------

void dapstate_append(int index, mox_value_t* closure)
{
    if (!g_bus.dapstate)
        return;
    mox_value_t* entry = mox_dir_get_index(g_bus.dapstate, index);
    if (!entry || entry == &mox_null) {
        mox_dir_t* vec = mox_vector_new();
        if (!vec)
            return;
        entry = mox_dir_value(vec);
        mox_dir_set_index(g_bus.dapstate, index, entry);
    }
    if (!cmd_is_vector(entry)) {
        std::printf("%s: internal error - _dapstate entry not a vector\n", CODEID);
        return;
    }
    auto* vec = reinterpret_cast<mox_dir_t*>(entry);
    mox_dir_set_index(vec, mox_dir_count(vec), closure);
}

// After flush and cancel: the entry is emptied once no queued read of the state remains,
// here or (when this layer still holds reads) at the server.
void dapstate_reset(dap_state_t* state)
{
    if (!g_bus.dapstate)
        return;
    if (state->read_count > 0) {
        int n = -1;
        if (dap_get_num_reads(state->probe, state->apbus, &n) != 0 || n != 0)
            return;
    }
    if (mox_dir_t* vec = mox_vector_new())
        mox_dir_set_index(g_bus.dapstate, state->index, mox_dir_value(vec));
}

// ---- commands ---------------------------------------------------------------------------

mox_value_t* cmd_trace(bus_call& c)
{
    dap_set_verbose(c.arg(1) == mox_true);
    return &mox_null;
}

mox_value_t* cmd_flush(bus_call& c)
{
    if (!c.state->queueing_allowed)
        return mox_true;
    int rc = dap_start(c.state, c.a.apbus);
    dapstate_reset(c.state);
    return cmd_bool(pl_set_status(rc));
}

mox_value_t* cmd_cancel(bus_call& c)
{
    if (!c.state->queueing_allowed)
        return mox_true;
    int rc = dap_cancel(c.state, c.a.apbus, static_cast<int>(mox_int_value(c.arg(3))));
    dapstate_reset(c.state);
    return cmd_bool(pl_set_status(rc));
}

mox_value_t* cmd_prot(bus_call& c)
{
    std::uint32_t bits = 0;
    if (!pl_set_status(dap_prot_get(c.state, c.a.apbus, &bits)))
        return &mox_null;
    return cmd_int(bits);
}

mox_value_t* cmd_protset(bus_call& c)
{
    auto bits = static_cast<std::uint32_t>(mox_int_value(c.arg(3)));
    return cmd_bool(pl_set_status(dap_prot_set(c.state, c.a.apbus, bits)));
}

mox_value_t* cmd_queue(bus_call& c)
{
    mox_value_t* flag = c.arg(3);
    bool previous = c.state->queueing_allowed;
    if (!cmd_is_nul(flag))
        c.state->queueing_allowed = flag == mox_true;
    return cmd_bool(previous);
}

mox_value_t* cmd_wrm32(bus_call& c)
{
    const char* bytes = nullptr;
    std::size_t len = 0;
    mox_string_text(c.arg(4), &bytes, &len);
    int rc = dap_mem_write_block(c.state, c.a.apbus, 2, static_cast<std::uint32_t>(len / 4), c.a.n[0], bytes);
    return cmd_bool(pl_set_status(rc));
}

// qwr32, qwr16, qwr8: the row's data is the access size.
mox_value_t* cmd_qwr(bus_call& c)
{
    const int size = static_cast<int>(c.row.data);
    auto value = static_cast<std::uint32_t>(mox_int_value(c.arg(4)));
    std::uint32_t address = c.a.n[0];
    // Narrow values go on the byte lanes their address selects.
    if (size < 2) {
        value &= size == 1 ? 0xFFFFu : 0xFFu;
        value <<= 8 * (address & (size == 1 ? 2u : 3u));
    }
    int rc = c.state->queueing_allowed ? dap_mem_qwrite(c.state, c.a.apbus, size, address, value)
                                       : dap_mem_write(c.state, c.a.apbus, size, address, value);
    return cmd_bool(pl_set_status(rc));
}

// qrd32, qrd16, qrd8: the record is made before the state is looked up.
mox_value_t* cmd_qrd(bus_call& c)
{
    const int size = static_cast<int>(c.row.data);
    mox_value_t* closure = cmd_is_nul(c.arg(4)) ? &mox_null : c.arg(4);
    qread_record_t* record = record_new(c.st, closure);
    if (!record)
        return cmd_bool(pl_set_status(RX_NOMEM));
    dap_state_t* state = nullptr;
    int rc = dap_state_get(&state, c.a.probe, c.a.apbus);
    if (rc != 0) {
        record_free(record);
        return cmd_bool(pl_set_status(rc));
    }
    if (state->queueing_allowed) {
        rc = dap_mem_qread(state, c.a.apbus, size, c.a.n[0], qread_deliver, record);
        if (rc == 0)
            dapstate_append(state->index, closure);
        else
            record_free(record);  // not queued: the completion will never come
    } else {
        rc = dap_mem_read(state, c.a.apbus, size, c.a.n[0], qread_deliver, record);
    }
    return cmd_bool(pl_set_status(rc));
}

// Reads `words` words into a new buffer: the buffer (to be freed) or null with *rc set.
std::uint8_t* read_words(dap_state_t* state, int apbus, std::uint32_t address, std::uint32_t words, int* rc)
{
    // No read passes the end of the 32-bit address space.
    if (static_cast<std::uint64_t>(words) * 4 > 0x100000000ull - address) {
        *rc = RX_NOMEM;
        return nullptr;
    }
    std::size_t bytes = static_cast<std::size_t>(words) * 4;
    auto* buf = static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
    if (!buf) {
        *rc = RX_NOMEM;
        return nullptr;
    }
    *rc = dap_mem_read_block(state, apbus, 2, words, address, buf);
    return buf;
}

mox_value_t* cmd_rdm32(bus_call& c)
{
    mox_value_t* closure = c.arg(5);
    int rc = 0;
    std::uint8_t* buf = read_words(c.state, c.a.apbus, c.a.n[0], c.a.n[1], &rc);
    if (!buf)
        return cmd_bool(pl_set_status(rc));
    bool ok = pl_set_status(rc);
    if (ok && cmd_is_closure(closure)) {
        mox_value_t* data = mox_string_new(buf, static_cast<std::size_t>(c.a.n[1]) * 4);
        mox_value_t* run = data ? mox_closure_bind(closure, data, c.st, false) : nullptr;
        if (run)
            mox_execute(run, c.st);
    }
    std::free(buf);
    return cmd_bool(ok);
}

// rmw, rmb: the row's data is the unit (4 words, 1 bytes).
mox_value_t* cmd_rm(bus_call& c)
{
    std::uint32_t words = c.row.data == 1 ? c.a.n[1] / 4 : c.a.n[1];
    int rc = 0;
    std::uint8_t* buf = read_words(c.state, c.a.apbus, c.a.n[0], words, &rc);
    if (!pl_set_status(rc)) {
        std::free(buf);
        return &mox_null;
    }
    mox_value_t* data = mox_string_new(buf, static_cast<std::size_t>(words) * 4);
    std::free(buf);
    return mox_or_null(data);
}

// dump, dumpb.
mox_value_t* cmd_dump(bus_call& c)
{
    const bool bytes = c.row.data == 1;
    std::uint32_t words = bytes ? c.a.n[1] / 4 : c.a.n[1];
    int rc = 0;
    std::uint8_t* buf = read_words(c.state, c.a.apbus, c.a.n[0], words, &rc);
    if (!buf) {
        pl_set_status(rc);
        return &mox_null;
    }
    bool ok = pl_set_status(rc);
    if (ok) {
        std::fflush(stdout);
        // Only what was read is shown: a byte count that is not a whole number of words
        // shows the whole words.
        if (bytes)
            mox_hexdump(buf, c.a.n[0], static_cast<std::int64_t>(words) * 4, 0, "%08X: ", 1, true);
        else
            mox_hexdump(buf, c.a.n[0], words, 2, "%08X: ", 1, true);
        std::fflush(stdout);
    }
    std::free(buf);
    return cmd_bool(ok);
}

constexpr bool NUL = true;  // fails with NULL
constexpr bool NOT = false; // fails with FALSE

const command_row COMMANDS[] = {
    {"trace", "<enable> - turn queued transaction tracing on/off", 1, "", 0, FRONT_NONE, NUL, cmd_trace, 0},
    {"flush", "<probe> <apbus> - force completion of outstanding queued ops", 2, "ii", 2, FRONT_STATE, NOT,
     cmd_flush, 0},
    {"cancel", "<probe> <apbus> <rc> - cancel all queued transfers with <rc>", 3, "iii", 3, FRONT_STATE, NOT,
     cmd_cancel, 0},
    {"prot", "<probe> <apbus> - return protocol bits used for transfers", 2, "ii", 2, FRONT_STATE, NUL, cmd_prot,
     0},
    {"protset", "<probe> <apbus> <CSWbits> - set protocol bits for transfers", 3, "iii", 2, FRONT_STATE, NOT,
     cmd_protset, 0},
    {"queue", "<probe> <apbus> <bool> - set whether queueing allowed, return previous state", 3, "iib", 2,
     FRONT_STATE_QUIET, NUL, cmd_queue, 0},
    {"wrm32", "<probe> <apbus> <addr> <bin> - write multiple words from binary", 4, "iiis", 3, FRONT_STATE, NOT,
     cmd_wrm32, 0},
    {"qwr32", "<probe> <apbus> <addr> <val> - write 32-bit value", 4, "iiii", 3, FRONT_STATE, NOT, cmd_qwr, 2},
    {"qwr16", "<probe> <apbus> <addr> <val> - write 16-bit value", 4, "iiii", 3, FRONT_STATE, NOT, cmd_qwr, 1},
    {"qwr8", "<probe> <apbus> <addr> <val> - write 8-bit value", 4, "iiii", 3, FRONT_STATE, NOT, cmd_qwr, 0},
    {"rdm32", "<probe> <apbus> <addr> <words> @<bin> - read binary in words", 5, "iiiiC", 4, FRONT_STATE, NOT,
     cmd_rdm32, 0},
    {"qrd32", "<probe> <apbus> <addr> @<var> - return 32-bit value read", 4, "iiiC", 3, FRONT_WORDS, NOT, cmd_qrd, 2},
    {"qrd16", "<probe> <apbus> <addr> @<var> - return 16-bit value read", 4, "iiiC", 3, FRONT_WORDS, NOT, cmd_qrd, 1},
    {"qrd8", "<probe> <apbus> <addr> @<var> - return 8-bit value read", 4, "iiiC", 3, FRONT_WORDS, NOT, cmd_qrd, 0},
    {"rmw", "<probe> <apbus> <addr> <words> - memory string on bus in words", 4, "iiii", 4, FRONT_STATE_QUIET, NUL,
     cmd_rm, 4},
    {"rmb", "<probe> <apbus> <addr> <bytes> - memory string on bus in bytes", 4, "iiii", 4, FRONT_STATE_QUIET, NUL,
     cmd_rm, 1},
    {"dump", "<probe> <apbus> <addr> <words> - show memory on bus in words", 4, "iiii", 4, FRONT_STATE, NUL,
     cmd_dump, 4},
    {"dumpb", "<probe> <apbus> <addr> <words> - show memory on bus in bytes", 4, "iiii", 4, FRONT_STATE, NUL,
     cmd_dump, 1},
};

}  // namespace

void qread_deliver(void* user, const std::uint32_t* words, int count, int status)
{
    auto* record = static_cast<qread_record_t*>(user);
    if (!record)
        return;
    mox_value_t* closure = record->closure;
    mox_state_t* state = record->state;
    // The record goes now; its closure stays pinned until it has run.
    mox_pin(closure);
    record_free(record);
    if (status == 0 && words && count > 0 && cmd_is_closure(closure)) {
        mox_value_t* value = count == 1 ? mox_int_new(words[0])
                                        : mox_string_new(words, static_cast<std::size_t>(count) * 4);
        if (mox_value_t* run = value ? mox_closure_bind(closure, value, state, false) : nullptr)
            mox_execute(run, state);
    }
    mox_unpin(closure);
}

void bus_dir_register(mox_state_t* state, const char* name)
{
    mox_dir_t* dir = mox_dir_new();
    if (!dir || !mox_add_dir(mox_state_root(state), name, dir))
        return;
    g_bus.dir = dir;
    // The module keeps its own vector: a script that replaces `bus._dapstate` only changes
    // what the name shows.
    g_bus.dapstate = mox_vector_new();
    if (g_bus.dapstate && !mox_pin(mox_dir_value(g_bus.dapstate)))
        g_bus.dapstate = nullptr;
    if (g_bus.dapstate)
        mox_dir_set(dir, "_dapstate", mox_dir_value(g_bus.dapstate));
    dap_init();
    for (const command_row& c : COMMANDS)
        cmd_add_row(dir, c, run_row);
}

int bus_dir_cleanup(mox_state_t*)
{
    dap_reset();
    // Reads never completed: their records go with the module.
    while (g_bus.waiting)
        record_free(g_bus.waiting);
    if (g_bus.dapstate)
        mox_unpin(mox_dir_value(g_bus.dapstate));
    g_bus.dir = nullptr;
    g_bus.dapstate = nullptr;
    return 0;
}

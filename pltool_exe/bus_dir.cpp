// The `bus` commands over the DAP layer. Every command checks its argument types, then the
// server socket, then turns its numbers into request words and finds the (probe, apbus)
// state; statuses go to `pl.lasterr`. Queued reads carry a request record that the
// completion frees, and their closures wait in `_dapstate` so the collector keeps them.
#include "pltool_exe/bus_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pltool_exe/dap.h"
#include "pltool_exe/pl_common.h"
#include "pltool_exe/rpc_client.h"

namespace {

const char CODEID[] = "pltool";

// A queued-read request record: the calling state, the closure (or NULL) and the links of
// the module's list of records still waiting, so that clean-up can release them.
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

bool is_int(mox_value_t* v) { return v && mox_is_type(v, &mox_type_int); }
bool is_nul(mox_value_t* v) { return !v || v == &mox_null || mox_is_type(v, &mox_type_nul); }
bool is_string(mox_value_t* v) { return v && mox_is_type(v, &mox_type_string); }
bool is_closure(mox_value_t* v) { return v && mox_is_type(v, &mox_type_closure); }
bool is_vector(mox_value_t* v) { return v && mox_is_type(v, &mox_type_dir_vector); }
mox_value_t* bool_value(bool b) { return b ? mox_true : mox_false_value; }

qread_record_t* record_new(mox_state_t* state, mox_value_t* closure)
{
    auto* r = static_cast<qread_record_t*>(std::malloc(sizeof(qread_record_t)));
    if (!r)
        return nullptr;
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
    std::free(r);
}

// The arguments every command starts with: probe, apbus and `extra` further ints, checked
// for type (syntax report), then the socket, then range. False when the command is done.
struct bus_args_t {
    int probe = 0;
    int apbus = 0;
    std::uint32_t n[3] = {};
};

enum arg_check { ARGS_OK, ARGS_SYNTAX, ARGS_NO_SERVER };

arg_check int_args(mox_state_t* st, int count, bus_args_t* a)
{
    for (int i = 1; i <= count; ++i)
        if (!is_int(mox_arg(st, i)))
            return ARGS_SYNTAX;
    if (!pl_require_server(st))
        return ARGS_NO_SERVER;
    a->probe = static_cast<int>(pl_arg_u32(st, mox_arg(st, 1), 1));
    a->apbus = static_cast<int>(pl_arg_u32(st, mox_arg(st, 2), 2));
    for (int i = 3; i <= count; ++i)
        a->n[i - 3] = pl_arg_u32(st, mox_arg(st, i), i);
    return ARGS_OK;
}

// Shared front of the commands: checked arguments and the state. On failure *result is
// what the command gives.
bool front(mox_value_t* self, mox_state_t* st, int ints, bus_args_t* a, dap_state_t** state, mox_value_t** result,
           mox_value_t* fail_value, bool record_lookup = true)
{
    switch (int_args(st, ints, a)) {
    case ARGS_SYNTAX:
        mox_report_syntax(st, self);
        *result = &mox_null;
        return false;
    case ARGS_NO_SERVER:
        *result = fail_value;
        return false;
    case ARGS_OK:
        break;
    }
    int rc = dap_state_get(state, a->probe, a->apbus);
    if (rc != 0) {
        if (record_lookup)
            pl_set_status(rc);
        *result = fail_value;
        return false;
    }
    return true;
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
    if (!is_vector(entry)) {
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

mox_value_t* cmd_trace(mox_value_t*, mox_state_t* st)
{
    dap_set_verbose(mox_arg(st, 1) == mox_true);
    return &mox_null;
}

mox_value_t* cmd_flush(mox_value_t* self, mox_state_t* st)
{
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 2, &a, &state, &result, mox_false_value))
        return result;
    if (!state->queueing_allowed)
        return mox_true;
    int rc = dap_start(state, a.apbus);
    dapstate_reset(state);
    return bool_value(pl_set_status(rc));
}

mox_value_t* cmd_cancel(mox_value_t* self, mox_state_t* st)
{
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 3, &a, &state, &result, mox_false_value))
        return result;
    if (!state->queueing_allowed)
        return mox_true;
    int rc = dap_cancel(state, a.apbus, static_cast<int>(mox_int_value(mox_arg(st, 3))));
    dapstate_reset(state);
    return bool_value(pl_set_status(rc));
}

mox_value_t* cmd_prot(mox_value_t* self, mox_state_t* st)
{
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 2, &a, &state, &result, &mox_null))
        return result;
    std::uint32_t bits = 0;
    if (!pl_set_status(dap_prot_get(state, a.apbus, &bits)))
        return &mox_null;
    return mox_or_null(mox_int_new(bits));
}

mox_value_t* cmd_protset(mox_value_t* self, mox_state_t* st)
{
    if (!is_int(mox_arg(st, 3))) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 2, &a, &state, &result, mox_false_value))
        return result;
    auto bits = static_cast<std::uint32_t>(mox_int_value(mox_arg(st, 3)));
    return bool_value(pl_set_status(dap_prot_set(state, a.apbus, bits)));
}

mox_value_t* cmd_queue(mox_value_t* self, mox_state_t* st)
{
    mox_value_t* flag = mox_arg(st, 3);
    if (!(flag == mox_true || flag == mox_false_value || is_nul(flag))) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 2, &a, &state, &result, &mox_null, false))
        return result;
    bool previous = state->queueing_allowed;
    if (!is_nul(flag))
        state->queueing_allowed = flag == mox_true;
    return bool_value(previous);
}

mox_value_t* cmd_wrm32(mox_value_t* self, mox_state_t* st)
{
    if (!is_string(mox_arg(st, 4))) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 3, &a, &state, &result, mox_false_value))
        return result;
    const char* bytes = nullptr;
    std::size_t len = 0;
    mox_string_text(mox_arg(st, 4), &bytes, &len);
    int rc = dap_mem_write_block(state, a.apbus, 2, static_cast<std::uint32_t>(len / 4), a.n[0], bytes);
    return bool_value(pl_set_status(rc));
}

// qwr32, qwr16, qwr8: the data of the fn value is the access size.
mox_value_t* cmd_qwr(mox_value_t* self, mox_state_t* st)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const int size = static_cast<int>(fn->data);
    if (!is_int(mox_arg(st, 4))) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 3, &a, &state, &result, mox_false_value))
        return result;
    auto value = static_cast<std::uint32_t>(mox_int_value(mox_arg(st, 4)));
    std::uint32_t address = a.n[0];
    // Narrow values go on the byte lanes their address selects.
    if (size < 2) {
        value &= size == 1 ? 0xFFFFu : 0xFFu;
        value <<= 8 * (address & (size == 1 ? 2u : 3u));
    }
    int rc = state->queueing_allowed ? dap_mem_qwrite(state, a.apbus, size, address, value)
                                     : dap_mem_write(state, a.apbus, size, address, value);
    return bool_value(pl_set_status(rc));
}

// qrd32, qrd16, qrd8.
mox_value_t* cmd_qrd(mox_value_t* self, mox_state_t* st)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const int size = static_cast<int>(fn->data);
    mox_value_t* closure = mox_arg(st, 4);
    if (!is_closure(closure) && !is_nul(closure)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    if (is_nul(closure))
        closure = &mox_null;
    bus_args_t a;
    switch (int_args(st, 3, &a)) {
    case ARGS_SYNTAX:
        mox_report_syntax(st, self);
        return &mox_null;
    case ARGS_NO_SERVER:
        return mox_false_value;
    case ARGS_OK:
        break;
    }
    qread_record_t* record = record_new(st, closure);
    if (!record)
        return bool_value(pl_set_status(RX_NOMEM));
    dap_state_t* state = nullptr;
    int rc = dap_state_get(&state, a.probe, a.apbus);
    if (rc != 0) {
        record_free(record);
        return bool_value(pl_set_status(rc));
    }
    if (state->queueing_allowed) {
        rc = dap_mem_qread(state, a.apbus, size, a.n[0], qread_deliver, record);
        if (rc == 0)
            dapstate_append(state->index, closure);
        else
            record_free(record);  // not queued: the completion will never come
    } else {
        rc = dap_mem_read(state, a.apbus, size, a.n[0], qread_deliver, record);
    }
    return bool_value(pl_set_status(rc));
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

mox_value_t* cmd_rdm32(mox_value_t* self, mox_state_t* st)
{
    mox_value_t* closure = mox_arg(st, 5);
    if (!is_closure(closure) && !is_nul(closure)) {
        mox_report_syntax(st, self);
        return &mox_null;
    }
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 4, &a, &state, &result, mox_false_value))
        return result;
    int rc = 0;
    std::uint8_t* buf = read_words(state, a.apbus, a.n[0], a.n[1], &rc);
    if (!buf)
        return bool_value(pl_set_status(rc));
    bool ok = pl_set_status(rc);
    if (ok && is_closure(closure)) {
        mox_value_t* data = mox_string_new(buf, static_cast<std::size_t>(a.n[1]) * 4);
        mox_value_t* run = data ? mox_closure_bind(closure, data, st, false) : nullptr;
        if (run)
            mox_execute(run, st);
    }
    std::free(buf);
    return bool_value(ok);
}

// rmw, rmb: the data of the fn value is the unit (4 words, 1 bytes).
mox_value_t* cmd_rm(mox_value_t* self, mox_state_t* st)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 4, &a, &state, &result, &mox_null, false))
        return result;
    std::uint32_t words = fn->data == 1 ? a.n[1] / 4 : a.n[1];
    int rc = 0;
    std::uint8_t* buf = read_words(state, a.apbus, a.n[0], words, &rc);
    if (!pl_set_status(rc)) {
        std::free(buf);
        return &mox_null;
    }
    mox_value_t* data = mox_string_new(buf, static_cast<std::size_t>(words) * 4);
    std::free(buf);
    return mox_or_null(data);
}

// dump, dumpb.
mox_value_t* cmd_dump(mox_value_t* self, mox_state_t* st)
{
    const auto* fn = reinterpret_cast<mox_fn_t*>(reinterpret_cast<mox_closure_t*>(self)->code);
    const bool bytes = fn->data == 1;
    bus_args_t a;
    dap_state_t* state = nullptr;
    mox_value_t* result = nullptr;
    if (!front(self, st, 4, &a, &state, &result, &mox_null))
        return result;
    std::uint32_t words = bytes ? a.n[1] / 4 : a.n[1];
    int rc = 0;
    std::uint8_t* buf = read_words(state, a.apbus, a.n[0], words, &rc);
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
            mox_hexdump(buf, a.n[0], static_cast<std::int64_t>(words) * 4, 0, "%08X: ", 1, true);
        else
            mox_hexdump(buf, a.n[0], words, 2, "%08X: ", 1, true);
        std::fflush(stdout);
    }
    std::free(buf);
    return bool_value(ok);
}

struct command_row {
    const char* name;
    const char* help;
    mox_fn_cb fn;
    int arity;
    intptr_t data;
};

const command_row COMMANDS[] = {
    {"trace", "<enable> - turn queued transaction tracing on/off", cmd_trace, 1, 0},
    {"flush", "<probe> <apbus> - force completion of outstanding queued ops", cmd_flush, 2, 0},
    {"cancel", "<probe> <apbus> <rc> - cancel all queued transfers with <rc>", cmd_cancel, 3, 0},
    {"prot", "<probe> <apbus> - return protocol bits used for transfers", cmd_prot, 2, 0},
    {"protset", "<probe> <apbus> <CSWbits> - set protocol bits for transfers", cmd_protset, 3, 0},
    {"queue", "<probe> <apbus> <bool> - set whether queueing allowed, return previous state", cmd_queue, 3, 0},
    {"wrm32", "<probe> <apbus> <addr> <bin> - write multiple words from binary", cmd_wrm32, 4, 0},
    {"qwr32", "<probe> <apbus> <addr> <val> - write 32-bit value", cmd_qwr, 4, 2},
    {"qwr16", "<probe> <apbus> <addr> <val> - write 16-bit value", cmd_qwr, 4, 1},
    {"qwr8", "<probe> <apbus> <addr> <val> - write 8-bit value", cmd_qwr, 4, 0},
    {"rdm32", "<probe> <apbus> <addr> <words> @<bin> - read binary in words", cmd_rdm32, 5, 0},
    {"qrd32", "<probe> <apbus> <addr> @<var> - return 32-bit value read", cmd_qrd, 4, 2},
    {"qrd16", "<probe> <apbus> <addr> @<var> - return 16-bit value read", cmd_qrd, 4, 1},
    {"qrd8", "<probe> <apbus> <addr> @<var> - return 8-bit value read", cmd_qrd, 4, 0},
    {"rmw", "<probe> <apbus> <addr> <words> - memory string on bus in words", cmd_rm, 4, 4},
    {"rmb", "<probe> <apbus> <addr> <bytes> - memory string on bus in bytes", cmd_rm, 4, 1},
    {"dump", "<probe> <apbus> <addr> <words> - show memory on bus in words", cmd_dump, 4, 4},
    {"dumpb", "<probe> <apbus> <addr> <words> - show memory on bus in bytes", cmd_dump, 4, 1},
};

}  // namespace

void qread_deliver(void* user, const std::uint32_t* words, int count, int status)
{
    auto* record = static_cast<qread_record_t*>(user);
    if (!record)
        return;
    mox_value_t* closure = record->closure;
    mox_state_t* state = record->state;
    record_free(record);
    if (status != 0 || !words || count <= 0 || !is_closure(closure))
        return;
    mox_value_t* value = count == 1 ? mox_int_new(words[0])
                                    : mox_string_new(words, static_cast<std::size_t>(count) * 4);
    if (!value)
        return;
    if (mox_value_t* run = mox_closure_bind(closure, value, state, false))
        mox_execute(run, state);
}

void bus_dir_register(mox_state_t* state, const char* name)
{
    mox_dir_t* dir = mox_dir_new();
    if (!dir || !mox_add_dir(mox_state_root(state), name, dir))
        return;
    g_bus.dir = dir;
    g_bus.dapstate = mox_vector_new();
    if (g_bus.dapstate)
        mox_dir_set(dir, "_dapstate", mox_dir_value(g_bus.dapstate));
    dap_init();
    for (const command_row& c : COMMANDS)
        mox_add_fn_data(dir, c.name, c.help, c.fn, c.arity, c.data);
}

int bus_dir_cleanup(mox_state_t*)
{
    dap_reset();
    // Reads never completed: their records go with the module.
    while (g_bus.waiting)
        record_free(g_bus.waiting);
    g_bus.dir = nullptr;
    g_bus.dapstate = nullptr;
    return 0;
}

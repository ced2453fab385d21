// The `memap` commands and their queued-read table. A batch begins with the first queued
// access and ends when an immediate access or `flush` runs the chip's queue; that run
// completes the rows it carried with the batch's error text and fault flag. Rows keep that
// outcome until the table is cleared: a later run (an empty flush, an immediate access)
// carried none of them.
#include "dbgtool_script/memap_dir.h"

#include <string>

#include "dbgtool_script/cm_dir.h"
#include "dbgtool_script/cm_target.h"
#include "dbgtool_script/cm_values.h"

const char MEMAP_ERR_TABLE_FULL[] = "memap: queued read table full (500 reads) - flush or forget them first";

namespace {

using namespace cm_values;

memap_entry_t g_rows[MEMAP_ROWS];
bool g_completed = false;
// The error text of the batch that completed the rows: a copy, since the chip's fault texts
// live in buffers that its next access may rewrite.
std::string g_batch_error;

// Runs the chip's queued transfers and completes the table with the outcome.
errmsg_t memap_flush() {
    bool fault = false;
    errmsg_t error = cm_target_mem_flush(cm_context.chip, &fault);
    memap_table_complete(error, fault);
    return error;
}

// The command's int arguments, the first an address (0 to 0xFFFFFFFF) and any second a
// word value (written signed or unsigned); false for any other type and for a number that
// does not fit, which is never cut to its low bits.
bool int_args(mox_state_t* st, int n, std::uint32_t* out) {
    for (int i = 0; i < n; ++i) {
        mox_value_t* v = mox_arg(st, i + 1);
        if (!is_int(v)) return false;
        const std::int64_t x = mox_int_value(v);
        const std::int64_t low = i == 0 ? 0 : -0x80000000ll;
        if (x < low || x > 0xFFFFFFFFll) return false;
        out[i] = static_cast<std::uint32_t>(x);
    }
    return true;
}

mox_value_t* write_word(mox_value_t* self, mox_state_t* st, bool now) {
    std::uint32_t a[2];
    if (!int_args(st, 2, a)) return syntax(st, self);
    if (cm_context.chip == nullptr) return &mox_null;
    errmsg_t error = cm_target_mem_queue_write_word(cm_context.chip, a[0], a[1]);
    if (error == nullptr && now) error = memap_flush();
    return boolean(cm_set_lasterr(error));
}

mox_value_t* memap_ww1(mox_value_t* self, mox_state_t* st) { return write_word(self, st, true); }
mox_value_t* memap_ww1q(mox_value_t* self, mox_state_t* st) { return write_word(self, st, false); }

mox_value_t* memap_rw1(mox_value_t* self, mox_state_t* st) {
    std::uint32_t address;
    if (!int_args(st, 1, &address)) return syntax(st, self);
    if (cm_context.chip == nullptr) return &mox_null;
    std::uint32_t value = 0xAAAAAAAAu;
    bool fault = false;
    errmsg_t error = cm_target_mem_read_word(cm_context.chip, address, &value, &fault);
    // The run also carried whatever was queued before; a bus fault fails that batch, so its
    // rows carry the fault text as after `flush`, while the word read here still comes back.
    const bool rows_faulted = error == nullptr && fault && memap_table_count() != 0;
    memap_table_complete(rows_faulted ? cm_target_mem_fault_text(cm_context.chip) : error, fault);
    if (fault) mox_report(st, "bus error signalled\n");
    if (!cm_set_lasterr(error)) return &mox_null;
    return int_value(value);
}

mox_value_t* memap_rw1q(mox_value_t* self, mox_state_t* st) {
    std::uint32_t address;
    if (!int_args(st, 1, &address)) return syntax(st, self);
    if (cm_context.chip == nullptr) return &mox_null;
    if (g_completed) memap_table_clear();
    const int row = memap_entry_new(address);
    if (row < 0) return boolean(cm_set_lasterr(MEMAP_ERR_TABLE_FULL));
    errmsg_t error = cm_target_mem_queue_read_word(cm_context.chip, address, &g_rows[row].value);
    // Only the row just taken is given back: any other row with this address may still
    // wait for its value.
    if (error != nullptr) memap_entry_free(row);
    return boolean(cm_set_lasterr(error));
}

mox_value_t* memap_rw1get(mox_value_t* self, mox_state_t* st) {
    std::uint32_t address;
    if (!int_args(st, 1, &address)) return syntax(st, self);
    if (cm_context.chip == nullptr) return &mox_null;
    const memap_entry_t* row = memap_entry_find(address);
    if (row == nullptr) {
        mox_report_count(st, "queued request for read at 0x%X not found\n", address);
        return &mox_null;
    }
    if (!g_completed) {
        mox_report_count(st, "queued request for read at 0x%X not fulfilled yet\n", address);
        return &mox_null;
    }
    if (!cm_set_lasterr(row->error)) return mox_false_value;
    return int_value(row->value);
}

mox_value_t* memap_reads(mox_value_t*, mox_state_t*) {
    if (cm_context.chip == nullptr) return &mox_null;
    return int_value(memap_table_count());
}

struct queue_walk_t {
    mox_dir_t* vector;
    int next;
};

bool add_row(bool completed, const memap_entry_t& row, void* context) {
    auto* w = static_cast<queue_walk_t*>(context);
    Record r;
    r.Int("addr", row.address);
    r.Bool("filled", completed);
    r.Int("data", row.value);
    r.Text("rc", row.error);
    if (r.Ok() && mox_dir_set_index(w->vector, w->next, r.Value())) ++w->next;
    return true;
}

mox_value_t* memap_queue(mox_value_t*, mox_state_t*) {
    if (cm_context.chip == nullptr) return &mox_null;
    mox_dir_t* v = mox_vector_new();
    if (v == nullptr) return &mox_null;
    queue_walk_t walk{v, 0};
    memap_table_forall(add_row, &walk);
    return mox_dir_value(v);
}

mox_value_t* memap_rdforget(mox_value_t*, mox_state_t*) {
    if (cm_context.chip != nullptr) memap_table_clear();
    return &mox_null;
}

mox_value_t* memap_flush_cmd(mox_value_t*, mox_state_t*) {
    if (cm_context.chip == nullptr) return &mox_null;
    return boolean(cm_set_lasterr(memap_flush()));
}

struct command_t {
    const char* name;
    int arity;
    const char* help;
    mox_fn_cb fn;
};

const command_t MEMAP_COMMANDS[] = {
    {"ww1", 2, "<addr> <val> - write 32-bit value to address immediately", memap_ww1},
    {"ww1q", 2, "<addr> <val> - queue write 32-bit value to address", memap_ww1q},
    {"rw1", 1, "<addr> - read 32-bit value from address immediately", memap_rw1},
    {"rw1q", 1, "<addr> - queue 32-bit read from address", memap_rw1q},
    {"rw1get", 1, "<addr> - collect data from queued 32-bit read from address", memap_rw1get},
    {"reads", 0, "number of queued 32-bit reads", memap_reads},
    {"queue", 0, "queue of 32-bit reads", memap_queue},
    {"rdforget", 0, "forget the queued 32-bit reads", memap_rdforget},
    {"flush", 0, "write any queued 32-bit reads or writes", memap_flush_cmd},
};

}  // namespace

void memap_table_clear() {
    for (memap_entry_t& row : g_rows) row = memap_entry_t{0, 0xFFFFFFFFu, nullptr, 0, 0};
    g_completed = false;
}

int memap_entry_new(std::uint32_t address) {
    for (int i = 0; i < MEMAP_ROWS; ++i) {
        if (g_rows[i].in_use) continue;
        g_rows[i] = memap_entry_t{address, 0xFFFFFFFFu, nullptr, 0, 1};
        return i;
    }
    return -1;
}

void memap_entry_free(int index) {
    if (index >= 0 && index < MEMAP_ROWS) g_rows[index].in_use = 0;
}

void memap_table_complete(errmsg_t error, bool fault) {
    // Once completed, the rows in use belong to a batch that has already run (the next
    // queued read starts a new batch by clearing the table): their outcome stays.
    if (g_completed) return;
    g_completed = true;
    if (error != nullptr) g_batch_error = error;
    for (memap_entry_t& row : g_rows) {
        if (!row.in_use) continue;
        row.error = error != nullptr ? g_batch_error.c_str() : nullptr;
        row.fault = fault ? 1 : 0;
    }
}

const memap_entry_t* memap_entry_find(std::uint32_t address) {
    for (const memap_entry_t& row : g_rows)
        if (row.in_use && row.address == address) return &row;
    return nullptr;
}

int memap_table_count() {
    int n = 0;
    for (const memap_entry_t& row : g_rows) n += row.in_use;
    return n;
}

void memap_table_forall(memap_row_fn fn, void* context) {
    for (const memap_entry_t& row : g_rows)
        if (row.in_use && !fn(g_completed, row, context)) return;
}

mox_dir_t* register_memap_dir(mox_state_t* state) {
    mox_dir_t* dir = mox_dir_new();
    if (dir == nullptr) return nullptr;
    memap_table_clear();
    mox_add_dir(mox_state_root(state), "memap", dir);
    for (const command_t& c : MEMAP_COMMANDS) mox_add_fn(dir, c.name, c.help, c.fn, c.arity);
    return dir;
}

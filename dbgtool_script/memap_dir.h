// The `memap` directory: 32-bit word access to target memory through the chip's MEM-AP
// layer, at once or queued so that many accesses travel to the probe in one batch. Queued
// reads deliver their values into a static table of rows that scripts inspect after the
// batch has run.
#pragma once
#include <cstdint>

#include "mox/mox.h"

typedef const char* errmsg_t;

// One queued read. The MEM-AP layer writes value when the batch runs, so a row stays in
// place (the table is static) from queuing until its batch has run.
struct memap_entry_t {
    std::uint32_t address;
    std::uint32_t value;  // 0xFFFFFFFF until the batch completes
    const char* error;    // error text of the batch that completed the row, or null
    std::uint8_t fault;   // bus-fault flag of that batch
    std::uint8_t in_use;
};

constexpr int MEMAP_ROWS = 500;

// The text `memap.rw1q` leaves in `cm.lasterr` when every row holds a queued read.
extern const char MEMAP_ERR_TABLE_FULL[];  // "memap: queued read table full (500 reads) - flush or forget them first"

// The table operations.
void memap_table_clear();
// Takes the first free row for a read of address: its index, or -1 when all are in use.
int memap_entry_new(std::uint32_t address);
// Frees the row at index (the one a failed queuing took).
void memap_entry_free(int index);
void memap_table_complete(errmsg_t error, bool fault);
// The first row in use with address; null when there is none.
const memap_entry_t* memap_entry_find(std::uint32_t address);
int memap_table_count();
// Each row in use in index order while fn answers true.
typedef bool (*memap_row_fn)(bool completed, const memap_entry_t& row, void* context);
void memap_table_forall(memap_row_fn fn, void* context);

// Creates `memap` in the root (before `cm`), with an empty table.
mox_dir_t* register_memap_dir(mox_state_t* state);

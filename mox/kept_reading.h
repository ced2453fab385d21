// kept_reading.h - the kept readings of code bodies: what a term or a statement start was
// found to be on an earlier run of the same text (kept in the body's memo), replayed on
// later runs while what decided it holds; the flat form of a body run statement by
// statement; and the kept lookups (a name's cell for a frame list) those replays use.
// Built with MOX_PLAIN_READING (the plain twin the kept readings are checked against), no
// body keeps anything and every run reads its text as it stands.
#pragma once

#include "mox/mox_internal.h"

namespace mox {

// The length of the code block opening at `c` up to and with its closing `}`, or -1 when
// it does not close: brackets nest, quoted stretches and escaped characters do not count.
long block_length(const char *c);

// ---------------------------------------------------------------------------------------
// The readings kept at an offset of a body (memo.cpp stores them).

// What the term at an offset (after white space) is: a plain integer literal or a plain
// name with nothing after it that makes it more (no `:` part, no `.` path), or anything
// else, read as it stands each time.
enum class TermKind : uint8_t { as_it_stands, integer, name };
struct TermReading {
    TermKind kind;
    uint32_t end;        // offset after the literal or name
    int64_t n;           // the integer
    mox_value_t *key;    // the interned name
    uint32_t name_len;   // the name's length as a report quotes it
};

// What a statement start is: `name =` (or `.name =`) with the value's offset, no
// assignment at all, or `name.(key) =` (one evaluated index of a plain name, found so when
// it was read as it stands). Anything else (longer index paths, `(` keys) is read as it
// stands each time.
enum class StmtKind : uint8_t { as_it_stands, no_assignment, assignment, index_assignment };
struct StmtReading {
    StmtKind kind;
    bool local;          // `.name`: the innermost frame
    mox_value_t *key;
    uint32_t value_at;   // offset after `=`
    uint32_t index_at;   // index_assignment: offset after `(`
};

// A kept lookup: the cell a name was found in (or assigned), for the frame list it was
// found through and the binding_epoch of then.
struct NameCache {
    const void *frames;
    uint64_t epoch;
    mox_value_t **cell;
};

// ---------------------------------------------------------------------------------------
// Kept lookups.

// lookup_plain with a remembered result: the cell a name was found in, for the frame
// list it was found through. Used again while the state's frame list and binding_epoch
// stay and the cell holds a value; otherwise looked up anew.
bool lookup_cached(mox_state_t *st, mox_value_t *key, NameCache *cache, mox_value_t **out);
// A name's value through the state's frames, as a term reads it, when every directory
// consulted is plain (no code runs): false, having consulted nothing that could run
// code, when another kind would be consulted. A name not found gives true and null.
bool lookup_plain(mox_state_t *st, mox_value_t *key, mox_value_t **out);
// An assignment to a name through the state's frames, as mox_dir_set_value makes it, when
// every directory it consults is plain and one holds the name, with the cell kept in
// `cache` as lookup_cached keeps it: false, having changed nothing, otherwise.
bool assign_cached(mox_state_t *st, mox_value_t *key, NameCache *cache, mox_value_t *value);

// ---------------------------------------------------------------------------------------
// The evaluator's side.

// The readings of a code body while it is evaluated: kept for its text (memo.cpp) from
// one run to the next. The flat form, when the body has one, runs its statements in turn
// without reading the text.
class BodyReadings {
public:
    BodyReadings(const char *text, size_t len);
    BodyReadings(const BodyReadings &) = delete;
    BodyReadings &operator=(const BodyReadings &) = delete;
    // Runs the flat form while it holds: the body's value when it ran to its end or
    // returned; null when reading takes over at offset *read_from (0 when there is no flat
    // form): at the statement where a replay could not go on (nothing of it has been done),
    // or at the `;` before it when a signal is to be handled there.
    bool run_flat(mox_state_t *st, size_t *read_from, mox_value_t **out);

#ifndef MOX_PLAIN_READING
private:
    MemoScope memo_;
    const char *text_;
#endif
};

// The term at *c (after white space) as a kept reading gives it: a plain literal or name
// of a body read before, as the primary reader would read it. `none`: nothing kept (read
// it as it stands); else *c is past the term, and `failed` is a name not bound (reported).
enum class KeptTerm : uint8_t { none, done, failed };
KeptTerm kept_term(const char **c, mox_state_t *st, mox_value_t **out);

// The code block `{...}` opening at *c as its kept reading gives it: where it ends, and
// the code value made there last while it stands for the same text, source and line.
// `none`: nothing kept (read it as it stands); `failed`: the block does not close (*c
// unchanged) or no value could be made.
KeptTerm kept_code(const char **c, mox_state_t *st, mox_value_t **out);
// Where the code block term opening at `c` in the body being evaluated ends, when it is a
// block and nothing after it makes the term more (a `:` part, a `.` path); else null.
const char *code_term_end(const char *c);

// A statement start, as the statement reader takes it from the kept reading at `at`:
// `read` (read it as it stands, then tell note_stmt_read what it was), `no_assignment`
// (the statement is read from its start as a value), or `assignment` with where it
// assigns (*dir, *key) and where its value starts (*value). For `name.(key) =` the key has
// been evaluated (a key that fails gives `no_assignment`, its report undone, as a trial
// reading of the index path would). *kind is the reading's kind.
enum class StmtStart : uint8_t { read, no_assignment, assignment };
StmtStart kept_stmt(const char *at, mox_state_t *st, StmtKind *kind, mox_dir_t **dir, mox_value_t **key,
                    const char **value);
// A statement start read as it stands turned out an assignment through an index path of
// `steps` `.` steps, its value starting at `value`: one evaluated index of a plain name is
// kept (kept_stmt gives it as index_assignment on later runs).
void note_stmt_read(const char *at, int steps, const char *value);
// The assignment of a statement whose reading is `kind`: a plain `name =` to the state's
// stack assigns to the cell it assigned last, while that holds. False when it did not
// assign (assign as it stands).
bool assign_kept(mox_state_t *st, const char *at, StmtKind kind, mox_dir_t *dir, mox_value_t *key,
                 mox_value_t *value);

}  // namespace mox

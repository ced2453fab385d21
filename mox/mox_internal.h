// mox_internal.h - private helpers shared by the files of libmox: heap allocation of
// values, the static records of every kind, and small C++ conveniences. Hosts never see it.
#pragma once

#include "mox/mox.h"

#include <cstdlib>
#include <cstring>
#include <string>

// AddressSanitizer builds. With its use-after-return check on, the locals of instrumented
// functions live in fake frames off the thread's stack: stack positions are taken from
// the frame address there, never from a local's address.
#if defined(__SANITIZE_ADDRESS__)
#define MOX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOX_ASAN 1
#endif
#endif
#ifndef MOX_ASAN
#define MOX_ASAN 0
#endif
#if MOX_ASAN
#define MOX_STACK_HERE(local) ((void)(local), static_cast<char *>(__builtin_frame_address(0)))
#else
#define MOX_STACK_HERE(local) (&(local))
#endif

namespace mox {

// The directory primitives of mox.h as the library itself calls them. The mox_dir_* entries
// are the host's: there a `throw` or an abandonment in script code that a directory's
// operations run stops (host_dir_call is true while one is running and no script code
// runs inside it); inside the library it unwinds on to the handler or loop that takes it.
bool dir_set_value(mox_dir_t *d, mox_value_t *key, mox_value_t *value);
bool dir_set(mox_dir_t *d, const char *name, mox_value_t *value);
bool dir_set_static(mox_dir_t *d, const char *name, mox_value_t *value);
bool dir_set_index(mox_dir_t *d, int n, mox_value_t *value);
mox_value_t *dir_get(mox_dir_t *d, const char *name);
mox_value_t *dir_get_index(mox_dir_t *d, int n);
mox_value_t *dir_get_value(mox_dir_t *d, mox_value_t *key);
int dir_count(mox_dir_t *d);
intptr_t dir_call(mox_dir_t *d, int op, ...);
extern bool host_dir_call;
// Runs fn(data) as script code for a directory operation: at a host boundary (whatever
// unwinds stops there and is handed on when the host returns into the evaluator) when a
// host's mox_dir_* call is what reached the operation.
mox_value_t *run_dir_operation(mox_state_t *st, mox_value_t *(*fn)(void *), void *data);

// fopen that refuses a folder where a file is to be read (it would open and read as empty):
// null with errno EISDIR.
FILE *open_regular(const char *path, const char *mode);

// A file name on a command line (a quoted string, else an item) into buf: the whole name or
// none. A name that would not fit buf with its NUL (`too_long`), or that holds a NUL byte
// (`nul_byte`: the system would take it only up to that byte), is refused rather than cut
// to another file's name; the cursor is past it either way. `none`: no name at the cursor
// (the cursor unchanged).
enum class FileName : uint8_t { none, taken, too_long, nul_byte };
FileName scan_file_name(const char **cursor, char *buf, size_t size);

}  // namespace mox

#define mox_dir_set_value(...) ::mox::dir_set_value(__VA_ARGS__)
#define mox_dir_set(...) ::mox::dir_set(__VA_ARGS__)
#define mox_dir_set_static(...) ::mox::dir_set_static(__VA_ARGS__)
#define mox_dir_set_index(...) ::mox::dir_set_index(__VA_ARGS__)
#define mox_dir_get(...) ::mox::dir_get(__VA_ARGS__)
#define mox_dir_get_index(...) ::mox::dir_get_index(__VA_ARGS__)
#define mox_dir_get_value(...) ::mox::dir_get_value(__VA_ARGS__)
#define mox_dir_count(...) ::mox::dir_count(__VA_ARGS__)
#define mox_dir_call(...) ::mox::dir_call(__VA_ARGS__)

// The reader's and evaluator's steps by their own names (eval.cpp). Each reads at the cursor
// and moves it past what it used; a failure has made its counted reports.
// A code block `{...}`: the text between the braces, with the name and line of the source
// on top of the input stack ("NULL" and -1 without one). The cursor stays on a failure.
bool mox_scan_code(const char **cursor, mox_state_t *state, mox_value_t **text, const char **source, int *line);
// A vector literal or integer range after its `<` (elements parted by `separator`).
bool mox_parse_vector(const char **cursor, mox_state_t *state, int separator, mox_value_t **out);
// An environment literal after its `[`.
bool mox_parse_bracket(const char **cursor, mox_state_t *state, mox_value_t **out);
// A primary value; *bracket (when asked) says it was an environment literal.
bool mox_parse_primary(const char **cursor, mox_state_t *state, mox_value_t **out, bool *bracket);
// A primary composed with further ones through `:` and `::`.
bool mox_parse_closure(const char **cursor, mox_state_t *state, mox_value_t **out, bool primed);
// One index: (expr), <...>, [...], an integer, a quoted string or a name.
bool mox_parse_index(const char **cursor, mox_state_t *state, mox_value_t **key);
// An index path from `start`: the directory and key of its last index, and the number of
// `.` steps before it in *steps (when asked).
bool mox_index_chain(const char **cursor, mox_state_t *state, mox_dir_t *start, mox_dir_t **dir,
                     mox_value_t **key, int *steps = nullptr);
// The value a key selects in a directory: a directory, vector or environment key selects
// a new collection, a closure selects through its environment, any other key is looked up.
mox_value_t *mox_index_value(mox_state_t *state, mox_dir_t *dir, mox_value_t *key);
// The assignable form: [.]name or (expr), then index steps.
bool mox_parse_lvalue(const char **cursor, mox_state_t *state, mox_dir_t **dir, mox_value_t **key,
                      int *steps = nullptr);
// Binds command-line words as arguments to a closure or function and runs it (the words
// "!" and "^" run what is bound so far); `name` names it in messages (null: "function").
mox_value_t *mox_bind_argv(mox_state_t *state, mox_value_t *value, const char *name, const char **words, int count,
                           bool option_mode);

namespace mox {

// mox_is_type decided inline: the kind's own record, or another record of the same id
// (the string, code and directory kinds).
inline bool is_type_fast(mox_value_t *v, mox_type_t *t)
{
    return v && (v->type == t || (v->type && t && v->type->id == t->id));
}

// Allocates a zeroed value of `size` bytes of the given kind and links it onto the heap
// list. Null when memory runs out.
mox_value_t *alloc_value(size_t size, mox_type_t *type);

template <typename T>
T *alloc(mox_type_t *type)
{
    return reinterpret_cast<T *>(alloc_value(sizeof(T), type));
}

// mox_mark for the cells of the collections, with the common cases in line: a value
// marked already, and a value with nothing to mark inside it (strings, ints).
// Old values (see gc_promote_kind) carry one of two marks no epoch takes: they are kept
// without being marked, and a collection does not visit what they refer to, except for
// those remembered (traversed at every collection: they may refer to newer values).
constexpr uint32_t kMarkOldSeen = 0xFFFFFFFEu;
constexpr uint32_t kMarkOld = 0xFFFFFFFFu;

inline void mark_cell(mox_value_t *v, uint32_t epoch)
{
    if (!v || v->mark == epoch || v->mark >= kMarkOldSeen)
        return;
    if (!v->type || !v->type->mark_fn)
        v->mark = epoch;
    else
        mox_mark(v, epoch);
}

// The older generation. The first collection while code runs after a full one (mox_gc,
// mox_free_all) takes every value it keeps of a kind whose references never change once
// made, or change only through a write barrier, off the heap list: later collections
// neither mark nor sweep them, and do not look inside them unless they are remembered.
// A full collection makes them ordinary values again. `kept_as_old` says whether a value
// of the kind may be taken (kinds without a mark function always may).
void gc_promote_kind(mox_type_t *kind, bool (*kept_as_old)(mox_value_t *));
// Counts the collections that took values into the older generation.
extern uint64_t gc_promotions;
// The write barrier: an old value about to refer to a value it did not refer to before
// (or handing out a cell through which it may) is remembered.
void gc_remember(mox_value_t *v);
inline void gc_barrier(mox_value_t *v)
{
    if (__builtin_expect(v->mark == kMarkOld, 0))
        gc_remember(v);
}

// Values off the heap list: unlink_newest takes the value alloc_value has just made off it
// (the collector marks such a value where it reaches it, and never frees it), value_adopt
// puts one on it as a new value.
void unlink_newest(mox_value_t *v);
void value_adopt(mox_value_t *v);

// Fills a header of a value in caller storage that is never marked (temporary keys):
// it does not count towards the mark stack bound.
mox_value_t *init_temp(void *storage, mox_type_t *type);

// Kind records that are not public.
extern mox_type_t type_string_heap, type_string_static, type_string_slice;
// A code value a body's remembered readings keep for a block `{...}` of its text (see
// memo_code): a code value in every way, whose freeing also clears the reading.
extern mox_type_t type_code_kept;
extern mox_type_t type_closure_bool, type_fn_held;
extern mox_type_t type_mem_block, type_mem_view, type_mem_view2;

void init_string_types();
void init_dir_types();
void init_sink_statics();
void init_stream_records();
void init_mem_records();

// True for a heap string or a slice of one: bytes that belong to the value (and may be
// changed in place), unlike static program text.
bool string_owns_bytes(mox_value_t *v);

// A text of a string value; empty text for none (no message).
bool text_of(mox_value_t *v, const char **text, size_t *len);

// A plain directory and strings that are never on the heap list (parts of static values).
mox_dir_t *static_dir_new();
bool static_dir_set(mox_dir_t *dir, const char *name, mox_value_t *value);
mox_value_t *static_string(const char *text);

// Hooks the later layers install: the state's root for printing results, the printer of
// general closures, the marker of memory objects, the body of TRUE.
extern mox_dir_t *(*mox_state_env_hook)(mox_state_t *state);
extern int (*mox_closure_printer)(mox_sink_t *, mox_dir_t *, mox_value_t *, uint8_t);
extern void (*mox_mem_mark_fn)(mox_value_t *, uint32_t);
extern mox_value_t *(*mox_true_body)(mox_value_t *closure, mox_state_t *state);

// Prints a value on standard error as mox_eprint_value does, cut after `limit` bytes
// ("..." marks the cut); printing stops there. Diagnostics that show an environment use
// it with kEnvPrintLimit.
void eprint_bounded(mox_state_t *state, mox_value_t *v, size_t limit);
constexpr size_t kEnvPrintLimit = 4096;

// A text-copy source named exactly `name` whose lines count from `line`.
mox_source_t *source_line_text(const char *name, int line, const char *text, size_t len);
// The invocation stack, for built-ins: drop the running built-in's frame, the innermost
// frame's directory, a new view of the stack, and a save/restore of the frame list.
void stack_drop_frame(mox_state_t *st);
// A safe point: a recorded signal runs `exception.signal`.
void poll_signals(mox_state_t *st);
// Forgets a recorded signal (the console's Ctrl-C at the prompt has been handled).
void signal_consume();
// True while a signal is recorded and not yet handled.
bool signal_recorded();
// The most characters one command line may take from the input; the reader's open_char
// is kOverlongCommand when a command ran past it (its source was dropped, nothing runs),
// and kCutCommand when the source could not give the rest of the command's line (nothing
// of the command runs; the source reads on from the next line).
constexpr size_t kCommandLimit = size_t{16} << 20;
constexpr char kOverlongCommand = '\n';
constexpr char kCutCommand = '\r';
// After the reader gave a command: when it refused it (kOverlongCommand, kCutCommand), the
// counted report at the line where the command began, the input counted as not read whole,
// and true.
bool report_refused_command(mox_state_t *st);
// One line of a stdio stream for the console, into a malloc'd buffer of *len bytes and a
// final NUL (the newline is not kept, NUL bytes are). A line longer than kCommandLimit comes
// in pieces: each call gives the next kCommandLimit + 1 bytes of it while more follow, and
// then its last piece (of at most kCommandLimit bytes, maybe none), so that a line without
// end never grows a buffer for ever. A non-blocking input with nothing to read yet is waited
// for (poll), keeping the part of the line read. Null at the end of the input or on an error,
// errno saying which (EINTR: a signal ended the read; the part of the line read is lost, and
// the next call skips the rest of that line, also when earlier pieces of it were given).
char *read_console_line(FILE *f, size_t *len);
// A console source over a line reader that gives each line's length (its NUL bytes kept):
// null with errno 0 at the end of the input, EAGAIN when a signal ended the read, another
// errno when the input failed; a line in pieces as read_console_line gives them.
using ConsoleReadFn = char *(*)(const char *prompt, size_t *len);
mox_source_t *source_console(const char *prompt, ConsoleReadFn read);
// raw_execute for a loop's body or test: no value also when the code's own statements
// stopped at text they could not read (reported "error in"), so that the loop ends.
mox_value_t *raw_execute_body(mox_value_t *body, mox_state_t *st);
// mox_parse_lvalue for a line command: what it finds may be kept past the running call.
bool parse_lvalue_at(const char **c, mox_state_t *st, mox_dir_t **dir, mox_value_t **key);
mox_value_t *stack_innermost(mox_state_t *st);
// Pushes a directory as the innermost frame (no barrier: the frame below stays visible).
void stack_push_frame(mox_state_t *st, mox_value_t *dir, uint8_t barrier);
// Pushes a walk's local directory (the `for` family): names the walk's code sets anew
// live in it, while an assignment to a name of the frame beneath still reaches that frame.
void stack_push_walk_frame(mox_state_t *st, mox_value_t *dir);
// A built-in whose body reads its arguments and leaves its own frame before it runs
// anything, keeping nothing of the frame (`if`): a call that gives all its arguments at
// once need not bind them into new values.
void fn_frame_free(mox_fn_cb cb);
// The running built-in's changes to its caller's frames outlive its return (enter, leave).
void stack_keep_frames(mox_state_t *st);
// A closure of `code` whose environment has the given frames (innermost first, null
// entries left out, no barriers) and the unbound names of `unbound_from` (a closure).
mox_value_t *closure_make(mox_value_t *code, mox_value_t *const *frames, int nframes, mox_value_t *unbound_from,
                          uint8_t primed);
// The i-th name still to be bound in a closure (from 0), or null.
mox_value_t *closure_unbound_name(mox_value_t *closure, int i);
mox_value_t *stack_view(mox_state_t *st);
// What `for` keeps from one element to the next (see loop_element); zeroed before the first.
struct LoopFrame {
    mox_value_t *bound;
    void *frame;
    mox_dir_t *dir;
    mox_value_t *name;
    uint64_t handed_out;
};
mox_value_t *loop_element(mox_state_t *st, mox_value_t *binding, mox_value_t *value, LoopFrame *lf);
void *stack_frames(mox_state_t *st);
void stack_set_frames(mox_state_t *st, void *frames);
void stack_only_frame(mox_state_t *st, mox_value_t *dir);
int stack_list(mox_state_t *st, mox_value_t **out, int max);

// A memory array keeps `held` (the value its reader reads) alive while it lives.
void memarray_hold(mox_dir_t *array, mox_value_t *held);

// io.fprintf's body (the format engine's file).
mox_value_t *fmt_fprintf(mox_value_t *self, mox_state_t *st);

// The default operator table on the root's arithmetic, comparison and logic built-ins
// (after the catalogue has registered them).
void define_operators(mox_state_t *st);

// Records of the environment kinds, set up by the evaluator.
void init_env_types();

// Writes a NUL-terminated text to a sink.
int sink_puts(mox_sink_t *sink, const char *text);

// Reads an unsigned magnitude in a base; fails on no digits or past `limit`.
bool read_magnitude(const char **cursor, int base, uint64_t limit, uint64_t *out);

// An integer literal's value: a static small int, or one int per literal value shared
// for the whole run (never freed), or past the table's bound a new heap int.
mox_value_t *literal_int(int64_t n);
// The printed form of a plain int (as its kind prints it) as a new string; null for any
// other value.
mox_value_t *int_printed_string(mox_value_t *v);

// The collector's count of values on the heap list.
extern size_t heap_count;

// ---------------------------------------------------------------------------------------
// Speed and collection while code runs, and the frame and input helpers of the built-ins
// that run further sources.

// Gives back the storage of a value: to its pool, or to malloc when it came from there.
// Every kind's free function ends with it.
void release_value(mox_value_t *v);

// A collection while code runs: the root, the listed values and every heap value whose
// address a word of the C stack holds are kept.
void gc_running(mox_value_t *root, mox_value_t *const *extra, size_t n_extra);
// Marks the values hosts pinned (mox_pin); the state's mark function calls it.
void gc_mark_pinned(uint32_t epoch);

// Values the evaluator holds outside the C stack while code runs (code texts being read,
// parts of a composition): roots of a collection made while they are listed.
void hold(mox_value_t *v);
size_t held_mark();
void held_release(size_t mark);
struct Held {
    size_t mark;
    Held() : mark(held_mark()) {}
    ~Held() { held_release(mark); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// A safe point for a collection: collects when the heap has grown enough since the last.
void collect_point(mox_state_t *st);

// False when no name ever added to a plain directory starts with byte c (a quick test
// before matching operator names at a cursor); true for every other kind.
bool dir_may_start_with(mox_dir_t *d, unsigned char c);
// Operator tables and their levels are watched: any change of a watched vector's cells or
// of a watched plain directory's names (or freeing either) moves the epoch, so a summary
// of a table taken at one epoch holds while the epoch stays.
extern uint64_t optable_epoch;
void dir_watch(mox_dir_t *d);
// A value kept in the first cell of a vector past its last set one (a null or NULL cell
// counts as clear): the cell's index, or -1. pin_pop clears that cell again.
int pin_push(mox_dir_t *d, mox_value_t *value);
void pin_pop(mox_dir_t *d, int n);
// mox_dir_get_index with a direct read of a vector's cell.
mox_value_t *dir_index(mox_dir_t *d, int n);

// A text source over a running code body in caller storage (no allocation): its name is
// borrowed and must outlive it; freeing it gives nothing back.
mox_source_t *source_body_init(mox_source_t *storage, const char *name, int line, const char *text, size_t len);
// A string that carries the hash directories file its text under: the shared names and
// the keys of lookups by C text, so that a search through many frames hashes the name
// once. Its text function marks it.
struct HashedName {
    mox_string_t s;
    uint64_t hash;
};
uint64_t name_hash(const char *text, size_t len);
bool hashed_text(mox_value_t *v, const char **text, size_t *len);
inline const HashedName *as_hashed(mox_value_t *v)
{
    return v && v->type == &type_string_static && reinterpret_cast<mox_string_t *>(v)->text_fn == hashed_text
               ? reinterpret_cast<const HashedName *>(v)
               : nullptr;
}
// A never-freed hashed string over text that outlives it.
mox_value_t *static_name(const char *text, size_t len);
// A name as a string value shared by every use (never freed; long names and names past
// the table's bound are new heap strings).
mox_value_t *intern_name(const char *text, size_t len);

// A code block `{...}` at the cursor as a code value (the cursor moves past it).
bool scan_code_block(const char **c, mox_state_t *st, mox_value_t **out);
// Deep recursion ends the running line ("nesting too deep") instead of the process.
void stack_check(mox_state_t *st);
// The calling thread's stack: its lowest address and size (null and 0 when unknown).
void thread_stack(char **low, size_t *size);

// The evaluator's own entry points. Library code calls these: they let a nested line's
// abandonment and a script's `throw` unwind to the loop or handler that takes them. The
// mox_* names of mox.h are the host's boundary: they call these, stop every exception,
// and hand the unwinding on when the host returns into the evaluator.
mox_value_t *raw_execute(mox_value_t *value, mox_state_t *st);
mox_value_t *raw_closure_bind(mox_value_t *closure, mox_value_t *value, mox_state_t *st, bool tolerant);
bool raw_parse_term(const char **c, mox_state_t *st, mox_value_t **out);
bool raw_apply_args(const char **c, mox_state_t *st, int counter, mox_value_t **inout);
bool raw_parse_value(const char **c, mox_state_t *st, mox_value_t **out);
bool raw_parse_expr(const char **c, mox_state_t *st, mox_value_t **out);
bool raw_parse_int(const char **c, mox_state_t *st, int64_t *out);
bool raw_eval_body(const char **c, mox_state_t *st, mox_value_t **inout);
mox_sink_t *raw_expand(mox_state_t *st, mox_sink_t *out, const char *text, size_t len, bool protect);
// The text a line command is handed, `$` forms expanded (braces protected) into `out`. The
// command reads it as a C string, which would end at a NUL byte and name another file or
// shell command than the one written: a text holding one is refused whole (a counted
// report, false), and nothing of it may run.
bool expand_line(mox_state_t *st, const char *text, size_t len, std::string &out);
mox_value_t *raw_invoke_line(const char **c, mox_value_t *v, mox_state_t *st);
mox_value_t *raw_dispatch_line(const char **c, mox_state_t *st);
bool raw_opparse(const char **c, mox_opctx_t *ctx, int level, mox_value_t **out);
bool raw_parse_opexpr(const char **c, mox_state_t *st, mox_value_t **out);
mox_value_t *raw_run_value_args(mox_state_t *st, mox_value_t *v, const char *name, const char **words, int n,
                                bool option_mode);
mox_value_t *raw_execute_catch(mox_state_t *st, mox_value_t *value, int *completed);
mox_value_t *raw_dispatch_catch(mox_state_t *st, const char **cursor, int *completed);
mox_value_t *raw_call_protected(mox_state_t *st, mox_value_t *(*fn)(mox_state_t *, void *), void *data,
                                int *completed);
mox_value_t *raw_run_source(mox_state_t *st, mox_source_t *source, const char *init, const char *rc_name,
                            bool collect, bool interactive, void (*hook)(mox_state_t *, bool, void *),
                            void *hook_data);
mox_value_t *raw_run_in_env(mox_state_t *st, const char *init, mox_source_t *source, mox_dir_t **env);
// Called where a callback returns into the evaluator: a nested abandonment or `throw` that a
// host boundary stopped goes on from here.
void resume_unwinding(mox_state_t *st);
inline void resume(mox_state_t *st)
{
    if (__builtin_expect(st->unwind != 0, 0))
        resume_unwinding(st);
}

// Pops n frames (the list may become empty) and pushes a frame without barrier.
void stack_pop_frames(mox_state_t *st, int n);
void stack_push_open(mox_state_t *st, mox_value_t *dir);
// A source the evaluator pushed over a running line or code body (not command input).
bool source_is_evaluation(mox_source_t *s);

}  // namespace mox

namespace mox {

// ---------------------------------------------------------------------------------------
// Remembered readings of code text. Evaluation still reads as it goes, but what the readers
// find at an offset of a code body (a literal, a plain name, whether a statement assigns,
// an operator of a level, where a block ends) depends only on the text and, for operators,
// on the table: it is worked out on the first run and looked up on later runs of the same
// text. Operator readings carry the table epoch and are read again once it moves.

// The readings of terms and statement starts and the kept lookups are the kept-reading
// unit's (kept_reading.h); the memo stores them.
struct TermReading;
struct StmtReading;
struct NameCache;
// An operator of one level at an offset: none, or the entry matched with the cells its
// function and code are read from.
struct OpReading {
    mox_dir_t *level;
    uint64_t epoch;
    bool matched;  // an entry of the level matched there (else none does)
    uint32_t len;
    mox_value_t **def_cell;
    mox_value_t *def;
    mox_value_t **fn_cell;
    mox_value_t **assoc_cell;
};

// While it lives, offsets into `text` (the body being evaluated) have remembered readings.
class MemoScope {
public:
    MemoScope(const char *text, size_t len);
    ~MemoScope();
    MemoScope(const MemoScope &) = delete;
    MemoScope &operator=(const MemoScope &) = delete;

private:
    void *saved_memo_;
    const char *saved_base_;
    size_t saved_len_;
    void *memo_;
};

// Each returns false when `at` is outside the body being evaluated (read it as usual).
bool memo_term(const char *at, TermReading *out);
bool memo_stmt(const char *at, StmtReading *out);
// The statement at `at` is read before as one without an assignment.
bool memo_no_assignment(const char *at);
// The cell a plain `name =` statement at `at` assigned last (see assign_cached), or null
// outside the body being evaluated.
NameCache *memo_stmt_cell(const char *at);
// A statement at `at` read as it stands was found to assign through one evaluated index of
// a plain name, `name.(key) = value` (`value_at` the offset after its `=`): later runs of
// memo_stmt give it as StmtKind::index_assignment (the cell of memo_stmt_cell then keeps
// where the name was found).
void memo_stmt_index(const char *at, uint32_t value_at);
// The reading of level `level` at `at`, valid for the current epoch; `fill` reads it when
// there is none (it returns false when the reading may not be kept).
bool memo_op(const char *at, mox_dir_t *level, OpReading *out, bool (*fill)(const char *, mox_dir_t *, OpReading *));
// The length of the block opening at `at` up to and with its `}`, or -1 when it does not
// close.
bool memo_block(const char *at, long *len, long (*fill)(const char *));
// The code value last made for the block opening at `at` (a type_code_kept value that the
// collector may free: the reading is cleared then), or null; memo_keep_code records one.
mox_value_t *memo_code(const char *at);
void memo_keep_code(const char *at, mox_value_t *code);
// A kept code value is being freed.
void memo_code_freed(mox_value_t *code);
// The base of the body being evaluated (offsets count from it), or null.
const char *memo_base();

// The whole reading of an operator expression at an offset (ops.cpp), kept with the other
// readings of the body: the slot for the one at `at`, or null outside the body. Storage
// a plan takes is counted with memo_account and given back by expr_plan_free.
struct ExprPlan;
ExprPlan **memo_plan(const char *at);
void memo_account(size_t bytes);
void expr_plan_free(ExprPlan *plan);
// Code is about to run: an expression reading being recorded is not kept.
void plan_note_code();
// A plan that replays without reading anything (no leading term read as it stands, every
// step kept): true, with the offset after its expression.
bool plan_is_flat(const ExprPlan *plan, uint32_t *end);
// Replays such a plan as the expression reader would, while everything it recorded holds:
// false when the expression must be read instead (nothing has been done that shows).
bool plan_run_flat(const ExprPlan *plan, mox_state_t *st, mox_value_t **out);

// The flat form of a body: when each of its statements is a plain `name = expression` or a
// plain expression whose reading is a flat plan, the statements in order, so that a later
// run replays them one after the other without reading the text. What holds for the text
// is kept with its readings; whether each plan still holds is checked as it runs.
struct FlatStmt {
    mox_value_t *key;    // the name a `name =` statement assigns; null for an expression
    uint32_t sep;        // offset of the `;` before it (0 for the first statement)
    uint32_t start;      // offset where reading it starts
    uint32_t stmt_slot;  // the slot of its statement reading (the cell an assignment keeps)
    uint32_t plan_slot;  // the slot of its expression's plan
};
struct FlatBody {
    const FlatStmt *stmts;
    int n;
    bool ends_empty;  // a `;` after the last statement: the body's value is NULL
};
// The flat form of the body being evaluated, made from its readings once they are all
// there: false when it has none (yet).
bool memo_flat_body(FlatBody *out);
ExprPlan *memo_slot_plan(uint32_t slot);
NameCache *memo_slot_cell(uint32_t slot);

// Binding an argument. Both directories are seen by nothing but the closure being bound
// (no lookup has gone through them), so adding a name moves no binding_epoch.
// dir_bind_new: the first name of a new plain directory.
// dir_bind_front: a name that a plain directory does not hold yet, in front of its others,
// so that it is visited first, as a frame of its own above the directory would be: false
// (nothing added) when the directory is of another kind or holds the name already.
bool dir_bind_new(mox_dir_t *d, mox_value_t *key, mox_value_t *value);
// Empties such a directory for its next use, once nothing can reach it any more.
void dir_bind_clear(mox_dir_t *d);
bool dir_bind_front(mox_dir_t *d, mox_value_t *key, mox_value_t *value);
// True for a plain directory with its own operations (reading it runs no code).
bool dir_is_plain(mox_dir_t *d);
// Moves whenever what a name finds through a list of plain directories may change without
// the list changing: a name added to or cleared from any plain directory, a directory's
// operations or its restriction changed, a collection (frames and directories freed and
// their storage reused). A lookup kept at one value holds while it stays.
extern uint64_t binding_epoch;
// The entry of a plain directory for a name: 0 none, 1 filed under this very key value
// (*cell its value's cell), 2 filed under another key value of the same text.
int plain_probe(mox_dir_t *d, const HashedName *name, mox_value_t ***cell);
// True while the C stack has `bytes` to spare above the depth where nesting ends a line.
bool stack_room_for(size_t bytes);

// intern_name that says whether the name is the shared one (kept for the whole run).
mox_value_t *intern_name_kept(const char *text, size_t len, bool *kept);

}  // namespace mox

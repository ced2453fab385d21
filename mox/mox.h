/* mox.h - the one public header of libmox, the embeddable Mox interpreter.
 *
 * Hosts (the debug server's script session, the probe tool, the `mox` test host) and
 * extensions written in C compile against this header alone. It is valid C11 and C++20.
 * Every datum is a value that starts with `mox_value_t` and points at a type record;
 * kinds are plain structures whose operations sit in function tables, so a host can
 * build its own kinds on the same records. */
#ifndef MOX_MOX_H
#define MOX_MOX_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#if defined(__GNUC__)
#define MOX_API __attribute__((visibility("default")))
#define MOX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define MOX_API
#define MOX_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mox_value mox_value_t;
typedef struct mox_type mox_type_t;
typedef struct mox_sink mox_sink_t;
typedef struct mox_dir mox_dir_t;
typedef struct mox_state mox_state_t;

/* ------------------------------------------------------------------------------------ */
/* Value header and type records                                                        */

struct mox_value {
    mox_value_t *chain;     /* link of an intrusive chain, null when in none */
    mox_value_t *heap_next; /* next older value on the heap list; null for static values */
    uint32_t mark;          /* collector epoch of the last mark; 0 at creation */
    uint8_t on_heap;        /* 1: freed by the collector through the kind's free_fn */
    mox_type_t *type;       /* the kind's type record */
};

typedef int (*mox_print_fn)(mox_sink_t *sink, mox_dir_t *env, mox_value_t *value, uint8_t quoted);
typedef mox_value_t *(*mox_parse_fn)(const char **cursor);
typedef void (*mox_free_fn)(mox_value_t *value);
typedef void (*mox_mark_fn)(mox_value_t *value, uint32_t epoch);
typedef int (*mox_compare_fn)(mox_value_t *a, mox_value_t *b, mox_type_t *btype);

struct mox_type {
    mox_value_t hdr;
    uint32_t id;
    const char *name;
    mox_print_fn print_fn;
    mox_parse_fn parse_fn;
    mox_free_fn free_fn;
    mox_mark_fn mark_fn;
    mox_compare_fn compare_fn;
    int32_t next_id; /* in the `type` record only: the last id handed out */
};

/* Fixed ids of the base types. Host types take ids from MOX_ID_FIRST_HOST upward. */
enum {
    MOX_ID_TYPE = 1,
    MOX_ID_NUL,
    MOX_ID_INT,
    MOX_ID_IP,
    MOX_ID_MAC,
    MOX_ID_STRING,
    MOX_ID_CODE,
    MOX_ID_STREAM,
    MOX_ID_DIR,
    MOX_ID_CLOSURE,
    MOX_ID_COROUTINE,
    MOX_ID_CMD,
    MOX_ID_FN,
    MOX_ID_MEM,
    MOX_ID_FIRST_HOST
};

/* Public type records (the records type tests name) and the static values. */
MOX_API extern mox_type_t mox_type_type, mox_type_nul, mox_type_int, mox_type_ip, mox_type_mac,
    mox_type_string, mox_type_code, mox_type_stream, mox_type_dir, mox_type_closure,
    mox_type_coroutine, mox_type_cmd, mox_type_fn, mox_type_mem;
MOX_API extern mox_value_t mox_null;
MOX_API extern mox_value_t *const mox_true;
MOX_API extern mox_value_t *const mox_false_value;
MOX_API extern mox_value_t *const mox_empty_string;

MOX_API void mox_types_init(void);
MOX_API int mox_type_new_id(void);
MOX_API mox_type_t *mox_type_init(mox_type_t *storage, uint8_t on_heap, int id, const char *name,
                                  mox_print_fn print_fn, mox_parse_fn parse_fn,
                                  mox_compare_fn compare_fn, mox_free_fn free_fn,
                                  mox_mark_fn mark_fn);
MOX_API mox_type_t *mox_type_new(uint8_t on_heap, int id, const char *name, mox_print_fn print_fn,
                                 mox_parse_fn parse_fn, mox_compare_fn compare_fn,
                                 mox_free_fn free_fn, mox_mark_fn mark_fn);
MOX_API mox_type_t *mox_type_new_auto(uint8_t on_heap, const char *name, mox_print_fn print_fn,
                                      mox_parse_fn parse_fn, mox_compare_fn compare_fn,
                                      mox_free_fn free_fn, mox_mark_fn mark_fn);
MOX_API const char *mox_type_record_name(const mox_type_t *type);
MOX_API int mox_type_record_id(const mox_type_t *type);
MOX_API bool mox_type_has_no_mark(const mox_type_t *type);
MOX_API mox_value_t *mox_or_null(mox_value_t *value);
MOX_API mox_value_t *mox_value_init(void *storage, mox_type_t *type, uint8_t on_heap);
MOX_API bool mox_is_type(const mox_value_t *value, const mox_type_t *type);
MOX_API bool mox_type_check(const mox_value_t *value, const mox_type_t *type);
MOX_API const char *mox_type_name(const mox_value_t *value);
MOX_API bool mox_type_scan(const char **cursor, mox_type_t **out);
MOX_API int mox_compare(mox_value_t *a, mox_value_t *b);
MOX_API int mox_compare_ref(mox_value_t **a, mox_value_t **b);
MOX_API bool mox_is_bool(mox_value_t *value);
MOX_API mox_value_t *mox_false(void);

MOX_API int mox_print_value(mox_sink_t *sink, mox_dir_t *env, mox_value_t *value, uint8_t quoted);
MOX_API void mox_print_to(mox_sink_t *sink, mox_dir_t *env, mox_value_t *value, uint8_t quoted);
MOX_API void mox_fprint_value(FILE *file, mox_dir_t *env, mox_value_t *value, uint8_t quoted);
MOX_API void mox_print_result(mox_state_t *state, mox_value_t *value);
MOX_API void mox_eprint_value(mox_state_t *state, mox_value_t *value);

/* Program name: the prefix of every message. */
MOX_API void mox_set_codeid(const char *name);
MOX_API const char *mox_codeid(void);
MOX_API const char *mox_codeid_upper(void);

/* ------------------------------------------------------------------------------------ */
/* Collector                                                                            */

MOX_API void mox_mark(mox_value_t *value, uint32_t epoch);
MOX_API void mox_gc(mox_value_t *root);
MOX_API void mox_free_all(void);
MOX_API size_t mox_heap_count(void);
/* A value a host keeps in its own variables (a module's directory, a closure it runs later)
 * is pinned for as long as it keeps it: pinned values are roots of every collection made
 * from a state, whatever a script does to the names that also reach them. Pins count: a
 * value pinned twice stays until it is unpinned twice. A collection without a root and
 * `mox_free_all` free pinned values too and drop every pin. */
MOX_API bool mox_pin(mox_value_t *value);
MOX_API void mox_unpin(mox_value_t *value);

/* ------------------------------------------------------------------------------------ */
/* Scalars, strings and code                                                            */

typedef struct mox_int {
    mox_value_t hdr;
    int64_t value;
} mox_int_t;

typedef struct mox_ip {
    mox_value_t hdr;
    uint8_t bytes[4];
} mox_ip_t;

typedef struct mox_mac {
    mox_value_t hdr;
    uint8_t bytes[6];
} mox_mac_t;

typedef bool (*mox_text_fn)(mox_value_t *value, const char **text, size_t *len);
typedef bool (*mox_trim_fn)(mox_value_t *value, size_t skip, size_t len);

/* Heap copy, static text and public kinds. Slices share the first two fields. */
typedef struct mox_string {
    mox_value_t hdr;
    mox_text_fn text_fn;
    mox_trim_fn trim_fn;
    const char *text;
    size_t length;
} mox_string_t;

#define MOX_SOURCE_NAME_SIZE 64

typedef struct mox_code {
    mox_value_t hdr;
    mox_value_t *text; /* a string value */
    int32_t line;
    char source[MOX_SOURCE_NAME_SIZE];
} mox_code_t;

MOX_API mox_value_t *mox_int_new(int64_t n);
/* The static ints 0 to 3 for those values, else a new heap int. */
MOX_API mox_value_t *mox_small_int(int64_t n);
MOX_API int64_t mox_int_value(mox_value_t *value);
MOX_API void mox_int_set(mox_value_t **var, int64_t n);
/* The integer print mask: an int prints in hex when its magnitude has a bit clear in it. */
MOX_API int64_t mox_int_print_mask(void);
MOX_API int64_t mox_int_set_print_mask(int64_t mask);

MOX_API mox_value_t *mox_ip_new(int b0, int b1, int b2, int b3);
MOX_API mox_value_t *mox_ip_from_bytes(const uint8_t bytes[4]);
MOX_API bool mox_ip_value(mox_value_t *value, uint32_t *out);
MOX_API void mox_ip_fprint(FILE *file, const uint8_t bytes[4]);
MOX_API bool mox_scan_ip(const char **cursor, uint32_t *out);
MOX_API mox_value_t *mox_mac_new(int b0, int b1, int b2, int b3, int b4, int b5);
MOX_API mox_value_t *mox_mac_from_bytes(const uint8_t bytes[6]);
MOX_API bool mox_mac_value(mox_value_t *value, uint8_t out[6]);
MOX_API void mox_mac_fprint(FILE *file, const uint8_t bytes[6]);
MOX_API bool mox_scan_mac(const char **cursor, uint8_t out[6]);
/* Literal readers (the parse_fn of int, ip and mac): a new value, or the NULL value. */
MOX_API mox_value_t *mox_int_parse(const char **cursor);
MOX_API mox_value_t *mox_ip_parse(const char **cursor);
MOX_API mox_value_t *mox_mac_parse(const char **cursor);

MOX_API mox_value_t *mox_string_new(const void *bytes, size_t len);
MOX_API mox_value_t *mox_string_new_static(const char *text, size_t len);
MOX_API mox_value_t *mox_string_new_buffer(size_t len, char **buf);
MOX_API mox_value_t *mox_string_new_wide(const wchar_t *text, int nchars);
MOX_API mox_value_t *mox_string_new_sub(mox_value_t *base, size_t offset, size_t len);
MOX_API void mox_string_set(mox_value_t **out, const char *text);
MOX_API bool mox_string_text(mox_value_t *value, const char **text, size_t *len);
MOX_API const char *mox_string_ptr(mox_value_t *value);
MOX_API mox_value_t *mox_string_cstr(mox_value_t *value, const char **text, size_t *len);
MOX_API int mox_print_name(mox_sink_t *sink, mox_value_t *name);
MOX_API int mox_write_quoted(mox_sink_t *sink, const char *text, size_t len);

MOX_API mox_value_t *mox_code_new(mox_value_t *text, const char *source_name, int line);
MOX_API bool mox_code_text(mox_value_t *code, const char **text, size_t *len);

/* Text scanners over a cursor into a NUL-terminated text. */
MOX_API bool mox_scan_end(const char **cursor);
MOX_API bool mox_scan_space(const char **cursor);
MOX_API bool mox_scan_white(const char **cursor);
MOX_API bool mox_scan_match(const char **cursor, const char *literal);
/* The literal, else the counted error "expected '<literal>'" (the only reporting scanner). */
MOX_API bool mox_scan_expect(const char **cursor, mox_state_t *state, const char *literal);
MOX_API bool mox_scan_bytes(const char **cursor, const void *data, size_t len);
MOX_API bool mox_scan_find(const char **cursor, const char *pattern);
MOX_API bool mox_scan_item(const char **cursor, const char *delims, size_t ndelims, char *buf,
                           size_t size);
MOX_API bool mox_scan_name(const char **cursor, char *buf, size_t size);
MOX_API bool mox_scan_decimal(const char **cursor, int64_t *out);
MOX_API bool mox_scan_hex(const char **cursor, int64_t *out);
MOX_API bool mox_scan_octal(const char **cursor, int64_t *out);
MOX_API bool mox_scan_hexdigits(const char **cursor, unsigned n, int64_t *out);
MOX_API bool mox_scan_int(const char **cursor, int64_t *out);
MOX_API bool mox_scan_quoted(const char **cursor, char *buf, size_t size, size_t *len);
MOX_API bool mox_scan_quoted_or_item(const char **cursor, char *buf, size_t size);
MOX_API bool mox_scan_value(const char **cursor, mox_value_t **out);
MOX_API const char *mox_find_counted(const char *text, size_t n, const char *pattern);
/* Directory scanners: the key of the first matching string value, or null. The state may
 * be null. */
MOX_API mox_value_t *mox_scan_any_of(const char **cursor, mox_value_t *state, mox_dir_t *dir);
MOX_API mox_value_t *mox_scan_to_any_of(const char **cursor, mox_value_t *state, mox_dir_t *dir);

/* Scanner bodies that give values (null when nothing matches). */
MOX_API mox_value_t *mox_scanv_decimal(const char **cursor);
MOX_API mox_value_t *mox_scanv_hex(const char **cursor);
MOX_API mox_value_t *mox_scanv_int(const char **cursor);
MOX_API mox_value_t *mox_scanv_hexdigits(const char **cursor, int64_t count);
MOX_API mox_value_t *mox_scanv_name(const char **cursor);
MOX_API mox_value_t *mox_scanv_quoted(const char **cursor);
MOX_API mox_value_t *mox_scanv_quoted_or_item(const char **cursor);
MOX_API mox_value_t *mox_scanv_item(const char **cursor, mox_value_t *delims);
MOX_API mox_value_t *mox_scanv_match(const char **cursor, mox_value_t *literal);
MOX_API mox_value_t *mox_scanv_find(const char **cursor, mox_value_t *pattern);

/* Skips white space at the start of element 0 of a parse object (a directory whose
 * element 0 is a string) and stores the rest back. `need_white`: fail (FALSE, nothing
 * changed) when there was none. A bad parse object gives null after printing why. */
MOX_API mox_value_t *mox_parse_skip_white(mox_value_t *parseobj, bool need_white);

/* Format item conversions: flag 8 asks for a sign. A new heap string, or the NULL value
 * when the argument has the wrong type. */
#define MOX_FMT_SIGN 8
typedef mox_value_t *(*mox_fmt_conv_fn)(char *buf, size_t size, unsigned flags, int precision,
                                        mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_d(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_u(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_x(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_X(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_s(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_S(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_c(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_b(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_B(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);
MOX_API mox_value_t *mox_fmt_conv_v(char *buf, size_t size, unsigned flags, int precision, mox_value_t *arg);

/* The format engine: copies `format` to the sink with each item replaced by its value of
 * `env` (by position, or by a bracketed name) converted through the item's function in the
 * `fmt` directory. Problems are reported (not counted) and formatting goes on. Gives the
 * number of characters the sink took. */
MOX_API size_t mox_format(mox_state_t *state, mox_sink_t *sink, const char *format, size_t len, mox_dir_t *env);
/* Registers a one-letter item in a `fmt` directory: a function of (flags, precision,
 * value) that calls `conv`. The closure registered, or null. */
MOX_API mox_value_t *mox_fmt_add(mox_dir_t *fmt, char letter, const char *help, mox_fmt_conv_fn conv);

/* The step every parse-object scan command shares: `parseobj` must be a directory and
 * `target` null, the NULL value or a closure (else the NULL value, silently); its entry 0
 * must be a string (else a counted report and the NULL value). The scanner runs at a
 * NUL-terminated copy of that text; null from it is FALSE with nothing changed. Otherwise
 * the rest of the text becomes entry 0, the value is bound to the target (tolerantly) and
 * the target runs; TRUE. */
typedef mox_value_t *(*mox_scanner_fn)(const char **cursor, mox_state_t *state, void *data);
MOX_API mox_value_t *mox_scan_command(mox_state_t *state, mox_value_t *parseobj, mox_value_t *target,
                                      mox_scanner_fn scanner, void *data);

/* The XML-style item scanner: adds `scanxmlid` and `scanxml` to a `parse` directory. 1. */
MOX_API int mox_xml_register(mox_state_t *state, mox_dir_t *dir);
/* The JSON extension: adds its functions to `dir` and the %j and %J items to `fmt`. 1. */
MOX_API int mox_json_register(mox_state_t *state, mox_dir_t *dir);
MOX_API void mox_json_end(mox_state_t *state);

/* ------------------------------------------------------------------------------------ */
/* Sinks                                                                                */

struct mox_sink {
    bool (*putc)(mox_sink_t *sink, int ch);
    int (*flush)(mox_sink_t *sink);
    int (*ready)(mox_sink_t *sink);
    /* Optional block write (bytes written); absent: byte by byte through putc. */
    size_t (*write)(mox_sink_t *sink, const char *bytes, size_t n);
    FILE *file;
    int fd;
    int flags;
    char *buf;
    size_t len;
    size_t size;
    uint8_t allocated; /* the record itself came from a mox_sink_new_* call */
};

MOX_API mox_sink_t *mox_sink_init(mox_sink_t *storage, bool (*putc)(mox_sink_t *, int),
                                  int (*flush)(mox_sink_t *), int (*ready)(mox_sink_t *));
MOX_API mox_sink_t *mox_sink_new_file(FILE *file);
MOX_API mox_sink_t *mox_sink_new_socket(int fd, int flags);
MOX_API mox_sink_t *mox_sink_buffer_init(mox_sink_t *storage);
MOX_API mox_sink_t *mox_sink_new_buffer(void);
MOX_API mox_sink_t *mox_sink_new_fixed(char *buf, size_t size);
MOX_API void mox_sink_fixed_reset(mox_sink_t *sink);
MOX_API void mox_sink_buffer_release(mox_sink_t *sink);
MOX_API void mox_sink_buffer_text(mox_sink_t *sink, const char **text, size_t *len);
MOX_API void mox_sink_free(mox_sink_t **sink);
MOX_API size_t mox_sink_write(mox_sink_t *sink, const char *bytes, size_t n);
MOX_API int mox_sink_flush(mox_sink_t *sink);
MOX_API int mox_sink_ready(mox_sink_t *sink);
MOX_API int mox_sink_putc(mox_sink_t *sink, int ch);
MOX_API int mox_sink_putwc(mox_sink_t *sink, int wc);
MOX_API int mox_sink_vprintf(mox_sink_t *sink, const char *format, va_list ap);
MOX_API int mox_sink_printf(mox_sink_t *sink, const char *format, ...) MOX_PRINTF(2, 3);
MOX_API int mox_eprintf(const char *format, ...) MOX_PRINTF(1, 2);

/* ------------------------------------------------------------------------------------ */
/* Directories                                                                          */

typedef int (*mox_visit_fn)(mox_dir_t *dir, mox_value_t *key, mox_value_t *value, void *user);
typedef bool (*mox_dir_add_fn)(mox_dir_t *dir, mox_value_t *key, mox_value_t *value);
typedef mox_value_t **(*mox_dir_slot_fn)(mox_dir_t *dir, mox_value_t *key);
typedef mox_value_t *(*mox_dir_get_fn)(mox_dir_t *dir, mox_value_t *key);
typedef int (*mox_dir_forall_fn)(mox_dir_t *dir, mox_visit_fn visit, void *user);
typedef int (*mox_dir_count_fn)(mox_dir_t *dir);

/* `restricted` is the chain stop mark (a search along a chain of directories does not go
 * past a directory whose flag is set); `restrict` itself is a C keyword. */
struct mox_dir {
    mox_value_t hdr;
    uint8_t restricted;
    mox_dir_add_fn add;
    mox_dir_slot_fn slot;
    mox_dir_get_fn get;
    mox_dir_forall_fn forall;
    mox_dir_count_fn count;
};

/* Kind type records (all named "dir", id 9). */
MOX_API extern mox_type_t mox_type_dir_plain, mox_type_dir_vector, mox_type_dir_range,
    mox_type_dir_field, mox_type_dir_argv, mox_type_dir_envvar, mox_type_dir_lib,
    mox_type_dir_pair, mox_type_dir_memarray, mox_type_dir_envstack, mox_type_dir_invocation,
    mox_type_dir_dynenv;

MOX_API bool mox_dir_set_value(mox_dir_t *dir, mox_value_t *key, mox_value_t *value);
MOX_API bool mox_dir_set(mox_dir_t *dir, const char *name, mox_value_t *value);
MOX_API bool mox_dir_set_static(mox_dir_t *dir, const char *name, mox_value_t *value);
MOX_API bool mox_dir_set_index(mox_dir_t *dir, int n, mox_value_t *value);
MOX_API mox_value_t *mox_dir_get(mox_dir_t *dir, const char *name);
MOX_API mox_value_t *mox_dir_get_index(mox_dir_t *dir, int n);
MOX_API mox_value_t *mox_dir_get_value(mox_dir_t *dir, mox_value_t *key);
MOX_API int mox_dir_count(mox_dir_t *dir);
MOX_API mox_value_t *mox_dir_value(mox_dir_t *dir);
MOX_API mox_dir_t *mox_dir_init(void *storage, mox_type_t *type, mox_dir_add_fn add,
                                mox_dir_slot_fn slot, mox_dir_get_fn get,
                                mox_dir_forall_fn forall, uint8_t on_heap);
MOX_API mox_dir_add_fn mox_dir_set_add(mox_dir_t *dir, mox_dir_add_fn add);
MOX_API bool mox_dir_is_locked(mox_dir_t *dir);
/* Calls one operation of a directory when it is present (0 otherwise). */
typedef enum { MOX_DIR_OP_ADD, MOX_DIR_OP_SLOT, MOX_DIR_OP_GET, MOX_DIR_OP_FORALL, MOX_DIR_OP_COUNT } mox_dir_op_t;
MOX_API intptr_t mox_dir_call(mox_dir_t *dir, int op, ...); /* op: a mox_dir_op_t */
/* Shared operations for kinds: get through slot, count through forall. */
MOX_API mox_value_t *mox_dir_get_through_slot(mox_dir_t *dir, mox_value_t *key);
MOX_API int mox_dir_count_through_forall(mox_dir_t *dir);

/* Collecting visitors; the user record is a mox_collect_t. `mox_collect_flagged` appends
 * the key when `keys` is set, else the value; `mox_collect_values` appends non-null values. */
typedef struct mox_collect {
    mox_dir_t *vector;
    int index;
    uint8_t keys;
} mox_collect_t;
MOX_API int mox_collect_flagged(mox_dir_t *dir, mox_value_t *key, mox_value_t *value, void *user);
MOX_API int mox_collect_values(mox_dir_t *dir, mox_value_t *key, mox_value_t *value, void *user);

MOX_API mox_dir_t *mox_dir_new(void);
MOX_API mox_dir_t *mox_vector_new(void);
/* A range from start by step up to end; null for step 0 with end != start. */
MOX_API mox_dir_t *mox_range_new(int64_t start, int64_t step, int64_t end);
MOX_API mox_dir_t *mox_argvdir_new(int argc, const char *const *argv);
MOX_API mox_dir_t *mox_envdir_new(void);
MOX_API mox_dir_t *mox_pairdir_new(mox_dir_t *first, mox_dir_t *second);

/* Field directories: views of host variables through getters and setters. */
typedef bool (*mox_field_set_fn)(void *host_data, mox_value_t *value);
typedef void (*mox_field_get_fn)(void *host_data, mox_value_t **cell);
typedef struct mox_field {
    struct mox_field *next;
    mox_value_t *name; /* static string */
    int flags;
    mox_field_set_fn set;
    mox_field_get_fn get;
} mox_field_t;
typedef struct mox_field_list {
    mox_field_t *head, *tail;
} mox_field_list_t;
MOX_API void mox_fielddir_init(mox_field_list_t *list);
MOX_API bool mox_fielddir_add(mox_field_list_t *list, int flags, const char *name,
                              mox_field_set_fn set, mox_field_get_fn get);
/* Frees the field records and their names: directories made from the list go first. */
MOX_API void mox_fielddir_clear(mox_field_list_t *list);
MOX_API mox_dir_t *mox_fielddir_new(mox_field_list_t *list, uint8_t fixed, void *host_data);
MOX_API mox_dir_t *mox_fielddir_new_collected(mox_field_list_t *list, uint8_t fixed, void *host_data);
MOX_API mox_dir_t *mox_fielddir_new_extra(mox_field_list_t *list, uint8_t fixed, void *host_data,
                                          mox_value_t *extra);
MOX_API mox_dir_t *mox_fielddir_get_or_new(mox_dir_t **where, mox_field_list_t *list,
                                           uint8_t fixed, void *host_data);
MOX_API mox_value_t *mox_fielddir_extra(mox_dir_t *dir);
/* Releases a field directory made by mox_fielddir_new (not on the heap list). */
MOX_API void mox_fielddir_free(mox_dir_t *dir);

/* The simple field form: a flag word, a setter and a data word. */
typedef bool (*mox_simple_set_fn)(void *data, mox_value_t *value);
typedef struct mox_simple_field {
    int flags;
    mox_simple_set_fn set;
    void *data;
} mox_simple_field_t;
MOX_API mox_simple_field_t *mox_field_init(mox_simple_field_t *storage, int flags,
                                           mox_simple_set_fn set, void *data);
MOX_API mox_simple_field_t *mox_field_new(int flags, mox_simple_set_fn set, void *data);
typedef struct mox_field_pair {
    void *ptr;
    size_t len;
} mox_field_pair_t;
MOX_API void mox_field_pair_clear(mox_field_pair_t *pair);
MOX_API void mox_field_pair_free(mox_field_pair_t *pair);

/* Library symbol directories (opened by extension loading). */
MOX_API mox_dir_t *mox_libdir_new(void *handle, const char *path, uint8_t keep_loaded);
MOX_API void *mox_libdir_handle(mox_dir_t *dir);
MOX_API mox_value_t *mox_libdir_lookup(mox_dir_t *dir, const char *symbol);

/* Memory arrays: elements read at start + key x stride before end. The reader copies len
 * bytes at offset into dst; the element reader turns the bytes into a value. */
typedef bool (*mox_mem_reader_fn)(void *data, int64_t offset, void *dst, size_t len);
typedef mox_value_t *(*mox_elem_reader_fn)(const void *bytes, size_t stride);
MOX_API mox_dir_t *mox_memarray_new(mox_mem_reader_fn reader, void *data, int64_t start,
                                    int64_t end, int64_t stride, mox_elem_reader_fn elem);
/* Memory vectors: elements at base + index x stride of host memory, count elements. */
typedef mox_value_t *(*mox_elem_get_fn)(const void *elem);
typedef bool (*mox_elem_set_fn)(void *elem, mox_value_t *value);
MOX_API mox_dir_t *mox_memvector_new(void *base, size_t count, size_t stride,
                                     mox_elem_get_fn get, mox_elem_set_fn set);
/* Element readers for the usual little-endian unsigned widths 1, 2, 4 and 8. */
MOX_API mox_value_t *mox_elem_read_le(const void *bytes, size_t stride);

MOX_API int mox_print_dir(mox_sink_t *sink, mox_dir_t *env, mox_dir_t *dir, uint8_t quoted);
MOX_API int mox_print_vector(mox_sink_t *sink, mox_dir_t *env, mox_dir_t *dir, uint8_t quoted);
MOX_API int mox_print_range(mox_sink_t *sink, mox_dir_t *env, mox_dir_t *dir);
MOX_API void mox_dir_fprint(FILE *file, mox_dir_t *env, mox_value_t *dir);

/* ------------------------------------------------------------------------------------ */
/* Character sources, the input stack and the command reader                           */

typedef struct mox_source mox_source_t;
struct mox_source {
    mox_source_t *next; /* the source below this one on an input stack */
    int (*getc)(mox_source_t *src);
    size_t (*read)(mox_source_t *src, char *buf, size_t n);
    bool (*poll)(mox_source_t *src, uint8_t *at_end, uint8_t *ready);
    int (*line)(mox_source_t *src);
    void (*free)(mox_source_t *src);
    void (*close)(mox_source_t *src);
    char *name; /* owned; null when the name would be empty */
    /* kind data */
    FILE *file;
    int fd;
    int flags;
    int lineno;
    uint8_t owns;
    uint8_t taken;
    int ch;
    char *copy;
    const char *start, *end, *cursor;
    const char **pcursor;
    char *(*readline_fn)(const char *prompt); /* console: returns a malloc'd line or null */
    char *prompt;
};

typedef int (*mox_getc_fn)(mox_source_t *);
typedef size_t (*mox_read_fn)(mox_source_t *, char *, size_t);
typedef bool (*mox_poll_fn)(mox_source_t *, uint8_t *, uint8_t *);
typedef int (*mox_line_fn)(mox_source_t *);
typedef void (*mox_source_op)(mox_source_t *);

MOX_API mox_source_t *mox_source_init(mox_source_t *storage, mox_getc_fn getc, mox_read_fn read,
                                      mox_poll_fn poll, mox_line_fn line, mox_source_op free,
                                      mox_source_op close, const char *name_format, ...)
    MOX_PRINTF(8, 9);
/* A file source, opened directly or found on a ':'-separated path list. Without a source,
 * errno says why: ENOENT when no candidate exists, else the first other failure (EACCES,
 * ENOTDIR, EISDIR for a folder ...). mox_path_fopen and mox_path_open set it the same way. */
MOX_API mox_source_t *mox_source_open(const char *path);
MOX_API mox_source_t *mox_source_file(const char *path_list, const char *name);
MOX_API mox_source_t *mox_source_from_file(FILE *file, uint8_t own, const char *name);
MOX_API mox_source_t *mox_source_socket(int fd, int flags, uint8_t own, const char *name);
MOX_API mox_source_t *mox_source_text_copy(const char *name, const char *text, size_t len);
MOX_API mox_source_t *mox_source_text(const char *name, const char *text, size_t len);
MOX_API mox_source_t *mox_source_unread(int ch);
/* String cursor: MOX_CURSOR_LINE names it "%s:%d" (line counter from 0), MOX_CURSOR_PLUS
 * "%.*s%d+" for a name ending in "+" (counter from 0), MOX_CURSOR_FROM "%s:+" (the counter
 * starts at `line`). */
enum { MOX_CURSOR_LINE, MOX_CURSOR_PLUS, MOX_CURSOR_FROM };
MOX_API mox_source_t *mox_source_cursor(const char **cursor, const char *name, int line, int form);
/* The console: lines come from `readline_fn` (null: read standard input with getline). */
MOX_API mox_source_t *mox_source_console(const char *prompt, char *(*readline_fn)(const char *prompt));
MOX_API int mox_source_getc(mox_source_t *src);
MOX_API bool mox_source_poll(mox_source_t *src, uint8_t *at_end, uint8_t *ready);
MOX_API size_t mox_source_read(mox_source_t *src, char *buf, size_t n);
MOX_API int mox_source_line(mox_source_t *src);
MOX_API const char *mox_source_name(mox_source_t *src);
MOX_API void mox_source_free(mox_source_t **src);
MOX_API int mox_source_readline(mox_source_t *src, char *buf, size_t size);

MOX_API void mox_input_push(mox_source_t **head, mox_source_t *src);
MOX_API mox_source_t *mox_input_pop(mox_source_t **head);
MOX_API bool mox_input_drop(mox_source_t **head);
MOX_API bool mox_input_remove(mox_source_t **head, mox_source_t *src);
MOX_API int mox_input_getc(mox_source_t **head);
MOX_API bool mox_input_poll(mox_source_t **head, uint8_t *at_end, uint8_t *ready);
MOX_API int mox_input_unread(mox_source_t **head, int ch);

/* Intrusive single-linked lists through the value header's `chain` field. */
MOX_API void mox_list_push(mox_value_t **head, mox_value_t *v);
MOX_API mox_value_t *mox_list_pop(mox_value_t **head);
MOX_API bool mox_list_remove(mox_value_t **head, mox_value_t *v);
MOX_API mox_value_t *mox_list_take(mox_value_t **head);

/* A source position for messages: the input stack and the remembered source. */
typedef struct mox_position {
    mox_source_t **input;
    char name[MOX_SOURCE_NAME_SIZE];
    int line;
} mox_position_t;

typedef struct mox_saved_position {
    char name[MOX_SOURCE_NAME_SIZE];
    int line;
    uint8_t frozen;
} mox_saved_position_t;

/* The reader part of an interpreter state: input stack, reader characters (escape,
 * quote, terminator, comment in the bytes of one word, lowest first), end flag, and the
 * source name and line at the start of the last command line. */
typedef struct mox_reader {
    mox_source_t *input;
    uint32_t chars;
    uint8_t ended;
    int line;
    char source[MOX_SOURCE_NAME_SIZE];
    mox_position_t pos;
    char open_char;   /* the last command ended with the input inside this quote or bracket, else 0 */
    int open_line;    /* the line where that quote or bracket opened */
} mox_reader_t;

#define MOX_READER_CHARS ((uint32_t)'\\' | ((uint32_t)'"' << 8) | ((uint32_t)';' << 16) | ((uint32_t)'#' << 24))

MOX_API void mox_reader_init(mox_reader_t *reader);
MOX_API void mox_read_command(mox_reader_t *reader, mox_sink_t *sink);
MOX_API void mox_read_command_unless_ended(mox_reader_t *reader, mox_sink_t *sink);
MOX_API void mox_input_push_line(mox_reader_t *reader, const char *name, const char *text);
/* Polls the reader's input; sets the end flag when it is exhausted. */
MOX_API bool mox_reader_poll(mox_reader_t *reader, uint8_t *at_end, uint8_t *ready);
/* The body of `exit`: frees every source of the input stack. */
MOX_API void mox_input_drop_all(mox_reader_t *reader);
/* The body of `echo`: writes the rest of the line and a newline to standard output. */
MOX_API void mox_echo_line(const char **cursor);

MOX_API int mox_vreport_position(mox_position_t *pos, const char *format, va_list ap);
MOX_API void mox_position_save(mox_saved_position_t *saved, mox_position_t *pos);
MOX_API void mox_position_copy(mox_saved_position_t *to, const mox_saved_position_t *from);
MOX_API int mox_sink_putpos(mox_sink_t *sink, const char *source_name, int line, const char *text);
MOX_API int mox_sink_vreport_position(mox_sink_t *sink, mox_position_t *pos, const char *format, va_list ap);
MOX_API int mox_sink_report_saved(mox_sink_t *sink, mox_saved_position_t *saved, const char *format, ...)
    MOX_PRINTF(3, 4);

/* Name lookups for option and argument running. An argument cursor walks a null-ended
 * array of words. */
MOX_API bool mox_lookup_scanned(mox_dir_t *dir, const char **cursor, mox_value_t **out);
MOX_API bool mox_lookup_next_arg(mox_dir_t *dir, const char ***args, mox_value_t **out);
MOX_API bool mox_lookup_option(mox_dir_t *dir, const char ***args, mox_value_t **out);
MOX_API bool mox_arg_is_end(const char *stop, const char *separator, const char *word);
MOX_API bool mox_arg_next(const char ***args);

/* ------------------------------------------------------------------------------------ */
/* Streams and sockets                                                                  */

typedef struct mox_stream {
    mox_value_t hdr;
    mox_source_t *source;
    mox_sink_t *sink;
    int (*close_op)(struct mox_stream *stream);
    uint8_t sink_owned;
    void (*sink_free)(mox_sink_t **sink);
    FILE *file; /* the handle: a stdio stream, a socket or nothing */
    int fd;
} mox_stream_t;

MOX_API mox_value_t *mox_stream_new_file(FILE *file, uint8_t own, const char *name, uint8_t read, uint8_t write);
MOX_API mox_value_t *mox_stream_open(const char *path, uint8_t binary, uint8_t read, uint8_t write);
MOX_API mox_value_t *mox_stream_open_on_path(const char *path_list, const char *name, size_t len,
                                             uint8_t binary, uint8_t read, uint8_t write,
                                             char *found, size_t found_size);
MOX_API mox_value_t *mox_stream_new_socket(int fd, uint8_t own, const char *name, uint8_t read, uint8_t write);
MOX_API mox_value_t *mox_stream_new_text(const char *name, const char *text, size_t len);
MOX_API mox_value_t *mox_stream_new_string(void);
MOX_API mox_value_t *mox_stream_string(mox_value_t *stream);
MOX_API mox_value_t *mox_stream_new_fixed(char *buf, size_t size);
MOX_API bool mox_stream_source(mox_value_t *stream, mox_source_t **out);
MOX_API bool mox_stream_take_source(mox_value_t *stream, mox_source_t **out);
MOX_API bool mox_stream_sink(mox_value_t *stream, mox_sink_t **out);
MOX_API bool mox_stream_handle(mox_value_t *stream, int64_t *out);
MOX_API int mox_stream_close(mox_value_t *stream);
MOX_API FILE *mox_path_fopen(const char *path_list, const char *name, size_t len, const char *mode,
                             char *found, size_t found_size);
MOX_API FILE *mox_path_open(const char *path_list, const char *name, size_t len, const char *mode,
                            char *found, size_t found_size);
MOX_API bool mox_parse_access(const char **text, uint8_t *read, uint8_t *write);
MOX_API bool mox_socket_protocol(const char **cursor, int *family, int *type, int *protocol);
/* The destination parser of mox_socket_connect, without making a socket. For IPv6
 * families it accepts "[address]:port" and fills `addr6` (16 bytes). */
MOX_API bool mox_socket_destination(const char *address, int family, uint32_t *addr4,
                                    uint8_t addr6[16], int64_t *port);
MOX_API mox_value_t *mox_socket_connect(const char *protocol, const char *address, uint8_t read, uint8_t write);
MOX_API mox_value_t *mox_socket_listen(const char *protocol, const char *service, uint8_t read, uint8_t write);
/* The body of io.filetostring; with a state its reports are counted errors at the position
 * of the running line, without one plain messages on stderr. */
MOX_API mox_value_t *mox_file_to_string(const char **cursor, mox_state_t *state);

/* ------------------------------------------------------------------------------------ */
/* Closures and built-in functions (the parts the value model needs)                    */

typedef struct mox_closure {
    mox_value_t hdr;
    mox_value_t *code; /* code, cmd or fn value, or null */
    mox_value_t *env;  /* environment directory, or null */
    uint8_t primed;
} mox_closure_t;

typedef mox_value_t *(*mox_fn_cb)(mox_value_t *closure, mox_state_t *state);
typedef mox_value_t *(*mox_cmd_cb)(const char **cursor, mox_value_t *cmd, mox_state_t *state);

/* A built-in's body taking its operands directly (operators call it without binding). */
typedef mox_value_t *(*mox_fn_direct_cb)(mox_state_t *state, mox_value_t *closure, mox_value_t *a, mox_value_t *b);

typedef struct mox_fn {
    mox_value_t hdr;
    const char *help;
    mox_fn_cb callback;
    int arity;
    intptr_t data;
    mox_value_t *held;        /* value-holding kind only */
    mox_fn_direct_cb direct;  /* optional */
} mox_fn_t;

typedef struct mox_cmd {
    mox_value_t hdr;
    const char *help;
    mox_cmd_cb callback;
    mox_value_t *data;
} mox_cmd_t;

MOX_API mox_value_t *mox_fn_new(mox_fn_cb callback, const char *help, int arity, intptr_t data);
MOX_API mox_value_t *mox_cmd_new(mox_cmd_cb callback, mox_value_t *data, const char *help);

/* ------------------------------------------------------------------------------------ */
/* Host accessors of functions, closures and references                                 */

/* A `fn` value's help text and callback; a `cmd` value's help text (without one of its own,
 * the help of its data value); the callback of a closure whose code part is a `fn` (else
 * null). A value of another type prints the type message and gives null. */
MOX_API const char *mox_fn_help(mox_value_t *fn);
MOX_API mox_fn_cb mox_fn_callback(mox_value_t *fn);
MOX_API const char *mox_cmd_help(mox_value_t *cmd);
MOX_API mox_fn_cb mox_closure_fn_callback(mox_value_t *closure);
/* The value-holding function the evaluator assigns with: help "- assign value to name",
 * arity 1, `value` held (and marked) while the function lives; `variant` in its data word. */
MOX_API mox_value_t *mox_assign_fn_new(mox_value_t *value, uint8_t variant);
/* A closure's code part, environment and first unbound name (any out pointer may be null);
 * all null, and false, for a value that is not a closure. */
MOX_API bool mox_closure_parts(mox_value_t *value, mox_value_t **code, mox_value_t **env,
                               mox_value_t **first_unbound);
/* Pushes `dir` as the innermost frame of the closure's environment (one is made when it has
 * none); with `barrier` set a name search ends after that frame. A state's invocation stack
 * is pushed as it stands (a view). False for a value that is not a closure. */
MOX_API bool mox_closure_push_env(mox_value_t *closure, mox_dir_t *dir, uint8_t barrier);
/* The reference `@` makes: a closure with the one unbound name `_1` that, run with it bound,
 * stores the value under `key` in `dir` and gives it; with a `getter` name its environment
 * also binds that name to a closure that reads the entry as it is then. */
MOX_API mox_value_t *mox_ref_new(mox_dir_t *dir, mox_value_t *key, const char *getter, mox_state_t *state);
/* mox_add_closure whose closure also sees `context` beneath its `_help` directory (the
 * directory a host's function finds further names in; a state's invocation stack is taken
 * as it stands at registration). */
MOX_API mox_value_t *mox_add_closure_ctx(mox_dir_t *dir, const char *name, const char *help, mox_value_t *fn,
                                         mox_dir_t *context);


/* ------------------------------------------------------------------------------------ */
/* Handles and memory objects                                                           */

typedef struct mox_handle {
    mox_value_t hdr;
    void *host_ptr;
    uint8_t auto_close;
    uint8_t closed;
    void (*close)(void **host_ptr_slot);
} mox_handle_t;

MOX_API mox_type_t *mox_handle_type_init(mox_type_t *storage, int id, const char *name);
MOX_API mox_value_t *mox_handle_new(void *host_ptr, mox_type_t *type, void (*close)(void **));
MOX_API mox_value_t *mox_handle_init(void *storage, mox_type_t *type, void (*close)(void **), void *host_ptr,
                                     uint8_t on_heap);
MOX_API void *mox_handle_get(mox_value_t *handle, uint8_t *open);
MOX_API bool mox_handle_is_open(mox_value_t *handle);
MOX_API void mox_handle_close(mox_value_t *handle);

/* Access letters of memory operations. */
enum { MOX_MEM_R = 8, MOX_MEM_W = 4, MOX_MEM_C = 2, MOX_MEM_G = 0x10 };

typedef struct mox_mem mox_mem_t;
struct mox_mem {
    mox_value_t hdr;
    bool (*read)(mox_mem_t *mem, int64_t index, void *dst, size_t len);
    bool (*write)(mox_mem_t *mem, int64_t index, const void *src, size_t len); /* null: read-only */
    int64_t (*len)(mox_mem_t *mem, int64_t index, uint8_t cant, int access);
    int64_t (*base)(mox_mem_t *mem, int64_t index, uint8_t cant, int access);
    /* kind data */
    int64_t offset;       /* window and block: the base index; view: the offset */
    mox_value_t *backing; /* the string, or the underlying memory object */
    uint8_t read_only;
};

MOX_API mox_value_t *mox_mem_init(void *storage, mox_type_t *type,
                                  bool (*read)(mox_mem_t *, int64_t, void *, size_t),
                                  bool (*write)(mox_mem_t *, int64_t, const void *, size_t),
                                  int64_t (*len)(mox_mem_t *, int64_t, uint8_t, int),
                                  int64_t (*base)(mox_mem_t *, int64_t, uint8_t, int), uint8_t on_heap);
MOX_API bool mox_mem_check(mox_value_t *value, mox_mem_t **out);
MOX_API mox_value_t *mox_mem_window_new(mox_value_t *string, int64_t base, uint8_t public_kind, uint8_t read_only);
MOX_API mox_value_t *mox_mem_block_new(int64_t base, size_t len, int fill, char **bytes);
MOX_API mox_value_t *mox_mem_view_new(mox_value_t *mem, int64_t offset, uint8_t read_only, uint8_t variant);

/* ------------------------------------------------------------------------------------ */
/* Interpreter state, evaluation, execution and registration                            */

struct mox_state {
    mox_value_t hdr;              /* a `coroutine` value */
    mox_reader_t reader;          /* input stack, reader characters, end flag, position */
    mox_dir_t *stack;             /* the invocation stack: a view whose last frame is the root */
    mox_value_t *entered;         /* environments added by enter and restrict */
    mox_dir_t *root;
    mox_dir_t *optable;           /* parse.op */
    void (*sleep_hook)(int ms);   /* waits ms milliseconds; mox_sleep_ms by default */
    int32_t errors;
    FILE *echo;
    const char *echo_format;
    int handlers;                 /* active exception handlers */
    mox_value_t *thrown;
    mox_value_t *line_value;      /* the running top-level line's value, kept as a root */
    uint8_t returning;            /* `return` inside a code body: the body stops */
    mox_dir_t *kept;              /* values a running host call keeps across collections */
    uint8_t collecting;           /* the running loop collects after each line */
    uint8_t top_line;             /* the next dispatch is a loop's top-level line */
    mox_value_t *top_command;     /* the command value of the running top-level line */
    uint8_t unwind;               /* internal: an abandonment or throw a host call stopped */
    mox_value_t *unwind_value;    /* internal: the value of that throw */
    int32_t host_entries;         /* internal: evaluations the host entered and not left */
    int32_t missing_scripts;      /* script files mox_run_args could not open */
    int32_t cut_sources;          /* inputs left unread after a command past the length limit, or cut */
};

MOX_API mox_state_t *mox_state_new(mox_dir_t *root);
MOX_API mox_dir_t *mox_state_root(mox_state_t *state);
MOX_API mox_dir_t *mox_state_env(mox_state_t *state);
MOX_API void mox_set_echo(mox_state_t *state, FILE *stream, const char *format);
MOX_API void mox_finish(void);
MOX_API void mox_version(int *major, int *minor, int *patch);
/* The default sleep hook: sleeps ms milliseconds (less when a signal is recorded). */
MOX_API void mox_sleep_ms(int ms);

MOX_API int mox_report(mox_state_t *state, const char *format, ...) MOX_PRINTF(2, 3);
MOX_API int mox_report_count(mox_state_t *state, const char *format, ...) MOX_PRINTF(2, 3);
MOX_API int mox_report_syntax(mox_state_t *state, mox_value_t *command);
MOX_API int mox_report_text(mox_state_t *state, const char *text, const char *message);
MOX_API int mox_warn_trailing(mox_state_t *state, const char *text);
MOX_API mox_value_t *mox_error_value(mox_state_t *state, const char *format, ...) MOX_PRINTF(2, 3);
MOX_API int mox_report_at(mox_position_t *pos, const char *format, ...) MOX_PRINTF(2, 3);
MOX_API int mox_error_count(mox_state_t *state);

MOX_API mox_value_t *mox_closure_new(mox_value_t *code, mox_value_t *env, uint8_t primed);
MOX_API mox_value_t *mox_closure_bind(mox_value_t *closure, mox_value_t *value, mox_state_t *state, bool tolerant);
MOX_API int mox_closure_unbound(mox_value_t *value);
MOX_API mox_value_t *mox_closure_prime(mox_value_t *closure);
MOX_API mox_value_t *mox_closure_deprime(mox_value_t *closure);
MOX_API mox_value_t *mox_arg(mox_state_t *state, int n);
MOX_API bool mox_env_of(mox_value_t *value, mox_dir_t **out);
MOX_API mox_value_t *mox_add_closure(mox_dir_t *dir, const char *name, const char *help, mox_value_t *fn);
MOX_API mox_value_t *mox_add_cmd(mox_dir_t *dir, const char *name, const char *help, mox_cmd_cb cb);
MOX_API mox_value_t *mox_add_fn(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb, int arity);
MOX_API mox_value_t *mox_add_fn_data(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb,
                                     int arity, intptr_t data);
MOX_API int mox_add_dir(mox_dir_t *dir, const char *name, mox_dir_t *sub);
MOX_API void mox_add_value(mox_dir_t *dir, const char *name, mox_value_t *value);
MOX_API const char *mox_help_text(mox_value_t *value);
MOX_API void mox_help_print(const char *name, int len, mox_value_t *value, int level, int depth, bool show_values);
MOX_API int mox_print_env(mox_sink_t *sink, mox_dir_t *env, mox_dir_t *dir, int mode, uint8_t quoted, bool *reached_root);
MOX_API int mox_print_closure(mox_sink_t *sink, mox_dir_t *env, mox_value_t *closure, uint8_t quoted);

MOX_API bool mox_parse_value(const char **cursor, mox_state_t *state, mox_value_t **out);
MOX_API bool mox_parse_expr(const char **cursor, mox_state_t *state, mox_value_t **out);
MOX_API bool mox_parse_int(const char **cursor, mox_state_t *state, int64_t *out);
MOX_API bool mox_eval_body(const char **cursor, mox_state_t *state, mox_value_t **inout);
MOX_API bool mox_apply_args(const char **cursor, mox_state_t *state, int counter, mox_value_t **inout);
MOX_API bool mox_parse_term(const char **cursor, mox_state_t *state, mox_value_t **out);
MOX_API mox_sink_t *mox_expand(mox_state_t *state, mox_sink_t *out, const char *text, size_t len, bool protect_braces);

MOX_API mox_value_t *mox_execute(mox_value_t *value, mox_state_t *state);
MOX_API mox_value_t *mox_execute_catch(mox_state_t *state, mox_value_t *value, int *completed);
MOX_API mox_value_t *mox_invoke_line(const char **cursor, mox_value_t *value, mox_state_t *state);
MOX_API mox_value_t *mox_dispatch_line(const char **cursor, mox_state_t *state);
MOX_API mox_value_t *mox_dispatch_catch(mox_state_t *state, const char **cursor, int *completed);
MOX_API int mox_throw(mox_state_t *state, mox_value_t *value);
MOX_API mox_value_t *mox_call_protected(mox_state_t *state, mox_value_t *(*fn)(mox_state_t *, void *),
                                        void *data, int *completed);
MOX_API void mox_on_signal(int signo);
/* True while a signal is recorded that the evaluator has not handled yet: a host's long
 * operation ends early on it. */
MOX_API bool mox_signal_pending(void);
/* Handles a recorded signal now, inside the running line, as the built-in pauses do: the
 * root's `exception.signal` runs (its throw leaves through the caller, which must hold
 * nothing that needs releasing). Nothing happens when none is recorded. */
MOX_API void mox_signal_poll(mox_state_t *state);

/* Runs value V with command-line words (item mode parses each word as an expression,
 * option mode binds each word as a string); `name` names V in messages (null: "function"). */
MOX_API mox_value_t *mox_run_value_args(mox_state_t *state, mox_value_t *value, const char *name,
                                        const char **words, int count, bool option_mode);
/* Option words: each "-name" or "--name" is looked up in `options` and run with the words
 * up to the next option word, "," or "--"; `callback` (state, word, result, data) gets each
 * and stops the options by returning 0. The words left and their count are handed back. */
typedef int (*mox_option_cb)(mox_state_t *state, const char *word, mox_value_t *value, void *data);
MOX_API bool mox_run_options(mox_state_t *state, const char *program, const char *path_list,
                             const char ***words, int *count, mox_dir_t *options,
                             mox_option_cb callback, void *data);
/* Runs `init` and then `source` in a command loop (not interactive, no collection) with a
 * new empty directory as the innermost frame of the invocation stack; names the commands
 * set land in it. Returns the loop's value (NULL value when none) and the directory. */
MOX_API mox_value_t *mox_run_in_env(mox_state_t *state, const char *init, mox_source_t *source,
                                    mox_dir_t **env);

MOX_API mox_value_t *mox_run_loop(mox_state_t *state, mox_source_t *source, const char *init,
                                  const char *rc_name, bool collect, bool interactive);
MOX_API mox_value_t *mox_run_source(mox_state_t *state, mox_source_t *source, const char *init,
                                    const char *rc_name, bool collect, bool interactive,
                                    void (*hook)(mox_state_t *, bool, void *), void *hook_data);
MOX_API mox_source_t *mox_rc_source(mox_state_t *state, const char *program, FILE **out);
/* Runs command-line words as items separated by ",", up to "--": a word naming a value in
 * the invocation stack (a dotted word names one inside directories) runs with the words
 * after it, any other word is a script file on `path_list`. */
MOX_API bool mox_run_args(mox_state_t *state, const char *program, const char *path_list,
                          const char **words, int count, bool *console);
/* Fills the state's root with the built-in catalogue; `parse` only when argv is given. */
MOX_API void mox_builtins_register(mox_state_t *state, int argc, const char **argv);
/* The interactive console: the prompt "> ", a line editor with history (per host under
 * $HOME/.<codeid>/), results printed; returns at the end of input (Ctrl-D). */
MOX_API void mox_console(mox_state_t *state, const char *init, const char *rc_name);
/* A directory whose operations run script closures: <getall> (no unbound arguments)
 * gives the directory that enumeration walks; <count> (none), <set> (name, value; TRUE
 * when stored) and <get> (name) may be null. The state runs them. */
MOX_API mox_dir_t *mox_dynenv_new(mox_state_t *state, mox_value_t *getall, mox_value_t *count, mox_value_t *set,
                                  mox_value_t *get);
/* Registers a further type record in the root's `basetype` directory under its name. */
MOX_API bool mox_basetype_add(mox_state_t *state, mox_type_t *type);
/* Binds `arg` to the first unbound name of `value` as mox_closure_bind does; sets
 * *code_to_command when the closure's code is a line command and `arg` is code. */
MOX_API mox_value_t *mox_substitute(mox_value_t *value, mox_value_t *arg, mox_state_t *state, bool tolerant,
                                    bool *code_to_command);
/* Hex dumps to standard output, 16 bytes a line: items of 1 << ln2 bytes as little-endian
 * numbers, the address printed with `addr_format` from index / divisor, and with
 * `with_chars` a character column. The diff form prints only the runs of items that
 * differ from `ref` (data, " | ", reference) and gives the number of items printed. */
MOX_API void mox_hexdump(const void *bytes, int64_t start, int64_t items, int ln2, const char *addr_format,
                         int64_t divisor, bool with_chars);
MOX_API int64_t mox_hexdump_diff(const void *bytes, const void *ref, int64_t start, int64_t items, int ln2,
                                 const char *addr_format, int64_t divisor, bool with_chars);

/* Operators: a table is a vector by precedence level of directories name -> {fn, assoc}. */
typedef struct mox_opctx {
    mox_state_t *state;
    mox_dir_t *table;
    bool (*term)(const char **cursor, struct mox_opctx *ctx, mox_value_t **out);
} mox_opctx_t;
MOX_API bool mox_op_define(mox_dir_t *table, int level, int code, const char *name, mox_value_t *fn);
MOX_API bool mox_op_define_xfx(mox_dir_t *table, int level, const char *name, mox_value_t *fn);
MOX_API bool mox_op_define_xfy(mox_dir_t *table, int level, const char *name, mox_value_t *fn);
MOX_API bool mox_op_match(const char **cursor, mox_state_t *state, mox_dir_t *level, mox_value_t **fn, int64_t *code);
MOX_API bool mox_opparse(const char **cursor, mox_opctx_t *ctx, int level, mox_value_t **out);
/* An operator expression from level 0 with the state's table. */
MOX_API bool mox_parse_opexpr(const char **cursor, mox_state_t *state, mox_value_t **out);

/* ------------------------------------------------------------------------------------ */
/* Operating-system layer, the `sys` directory and extension libraries                 */

/* Builds `sys` (file-system constants, shell, libraries, clocks, environment) into `dir`. */
MOX_API void mox_sys_register(mox_dir_t *dir);

/* The first element of a search path (elements split at `list_sep`, joined to the name
 * with `dir_sep`; an empty element or a null list stands for the name alone) under which
 * the name opens for reading; the name tried is left in `buf`. Elements whose joined name
 * does not fit `size` bytes are skipped. */
MOX_API bool mox_path_find(const char *path, const char *name, char list_sep, char dir_sep, char *buf,
                           size_t size);
MOX_API bool mox_path_find_file(const char *path, const char *name, char *buf, size_t size);
/* The running program's file name; null when it cannot be read or does not fit (ERANGE). */
MOX_API const char *mox_exe_path(char *buf, size_t size);
/* The running program's folder followed by `name`; null when unreadable or too long. */
MOX_API const char *mox_exe_dir_file(char *buf, size_t size, const char *name);
/* Lists a folder: the visitor gets each entry's name, full name, whether lstat worked
 * and whether the entry is a folder (links are not); returning false stops the listing. */
typedef bool (*mox_dir_visit_fn)(void *data, const char *name, const char *full_name, bool stat_ok,
                                 bool is_dir);
MOX_API bool mox_dir_list(const char *dir_name, mox_dir_visit_fn visit, void *data);

/* Thin wrappers over errno and the dynamic loader (libraries open with every symbol
 * bound at once), and the layer's start-up (returns 1) and shut-down. */
MOX_API int mox_os_errno(void);
MOX_API const char *mox_os_strerror(int err);
MOX_API void *mox_lib_open(const char *file_name);
MOX_API int mox_lib_close(void *handle);
MOX_API void *mox_lib_sym(void *handle, const char *symbol);
MOX_API const char *mox_lib_error(void);
MOX_API int mox_os_init(void);
MOX_API void mox_os_end(void);

/* A library record for hosts: the file name (name + ".so", found on a search path when
 * one is given), the open handle, and the symbols looked up so far. */
#define MOX_LIBRARY_NAME_MAX 60
typedef struct mox_library_symbol {
    struct mox_library_symbol *next;
    const char *name;
    void *address;
    uint8_t looked_up;
} mox_library_symbol_t;
typedef struct mox_library {
    char file[1024];
    void *handle;
    mox_library_symbol_t *symbols;
} mox_library_t;
MOX_API bool mox_library_init(mox_library_t *lib, const char *path, const char *name);
MOX_API bool mox_library_open(mox_library_t *lib);
MOX_API bool mox_library_close(mox_library_t *lib);
MOX_API void *mox_library_sym(mox_library_t *lib, mox_library_symbol_t *node, const char *symbol);
MOX_API void mox_library_forget(mox_library_t *lib);

/* The entry point an extension library exports with C linkage: registers its functions
 * into `dir` and returns non-zero for success. */
#define MOX_EXTENSION_ENTRY "MOX_EXTENSION_MAIN"
typedef int (*mox_extension_main_fn)(mox_state_t *state, mox_dir_t *dir);

/* ------------------------------------------------------------------------------------ */
/* Registration shorthands, environments, views and state accessors                     */

/* mox_add_fn with the arity in the name: a `fn` of arity 0, 1, 2 or 3 made from the
 * callback and the help text, registered by mox_add_closure. */
MOX_API mox_value_t *mox_add_fn0(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb);
MOX_API mox_value_t *mox_add_fn1(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb);
MOX_API mox_value_t *mox_add_fn2(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb);
MOX_API mox_value_t *mox_add_fn3(mox_dir_t *dir, const char *name, const char *help, mox_fn_cb cb);

/* A frame list: the frames of an environment or a view, innermost first. Frames are values
 * that never change, so lists share tails; a list taken from one environment may be given
 * to another. */
typedef struct mox_frame mox_frame_t;

/* Environments (a closure's kind of directory: frames and unbound names) and views (the
 * invocation stack's kind: frames only). The operations below take either; given another
 * kind of directory they do nothing and give false or null. A frame is a directory; a
 * state's invocation stack given as a frame is taken as it stands (a view). */
/* Pushes `dir` as the innermost frame; with `barrier` set a name search ends after it. */
MOX_API bool mox_env_push(mox_dir_t *env, mox_dir_t *dir, uint8_t barrier);
/* As mox_env_push, but only onto an environment without unbound names. */
MOX_API bool mox_env_push_closed(mox_dir_t *env, mox_dir_t *dir, uint8_t barrier);
/* Takes the innermost frame off and gives its directory (null when there is none). */
MOX_API mox_value_t *mox_env_pop(mox_dir_t *env);
/* The frame list (null when empty); setting it replaces the whole list; copying gives `to`
 * the list of `from`. */
MOX_API mox_frame_t *mox_env_frames(mox_dir_t *env);
MOX_API bool mox_env_set_frames(mox_dir_t *env, mox_frame_t *frames);
MOX_API bool mox_env_copy_frames(mox_dir_t *to, mox_dir_t *from);
/* A new view without frames; a view whose one frame is `dir`; a view sharing the frame list
 * of another environment or view (later pushes onto either do not show in the other). */
MOX_API mox_dir_t *mox_view_new(void);
MOX_API mox_dir_t *mox_view_of(mox_dir_t *dir);
MOX_API mox_dir_t *mox_view_share(mox_dir_t *env);
/* A new environment with `frame` (or none) as its one frame and the unbound names
 * names[0] .. names[count - 1], bound in that order. */
MOX_API mox_dir_t *mox_env_new(mox_dir_t *frame, const char *const *names, int count);
/* Puts a name in front of the unbound names (it is bound next); takes the first one off
 * and gives it (null when there is none). */
MOX_API bool mox_env_push_unbound(mox_dir_t *env, const char *name);
MOX_API mox_value_t *mox_env_take_unbound(mox_dir_t *env);
/* Binding for a bare environment, as mox_closure_bind for a closure: a new environment
 * whose innermost frame holds {first unbound name: value} above the frames of `env`, with
 * the rest of its unbound names; `env` is unchanged. Without an unbound name: `env` itself
 * when `tolerant`, else the counted error. No result after a failure. */
MOX_API mox_dir_t *mox_env_bind(mox_dir_t *env, mox_value_t *value, mox_state_t *state, bool tolerant);
/* Gives a closure that has no environment the environment `env`; false when it has one. */
MOX_API bool mox_closure_attach_env(mox_value_t *closure, mox_dir_t *env);
/* The address of a value's body, just past the common header (null for no value). */
MOX_API void *mox_value_payload(mox_value_t *value);
/* True when the directory can enumerate its entries. */
MOX_API bool mox_dir_has_forall(mox_dir_t *dir);

/* State accessors. The invocation stack itself is mox_state_env. */
/* Makes `root` the state's root directory (where built-ins are registered and parse.root
 * leads); the invocation stack keeps its frames. False for no directory. */
MOX_API bool mox_state_set_root(mox_state_t *state, mox_dir_t *root);
/* A view of the invocation stack as it stands now. */
MOX_API mox_dir_t *mox_state_view(mox_state_t *state);
/* The operator table (parse.op). */
MOX_API mox_dir_t *mox_state_optable(mox_state_t *state);
/* Pushes `dir` as the innermost frame of the invocation stack. */
MOX_API bool mox_state_push_frame(mox_state_t *state, mox_dir_t *dir, uint8_t barrier);
/* The invocation stack's frame list, its replacement, and the address of the field that
 * holds it. */
MOX_API mox_frame_t *mox_state_frames(mox_state_t *state);
MOX_API bool mox_state_set_frames(mox_state_t *state, mox_frame_t *frames);
MOX_API mox_frame_t **mox_state_frames_addr(mox_state_t *state);
/* The echo stream (null when none) and, through `format` when given, its format. */
MOX_API FILE *mox_state_echo(mox_state_t *state, const char **format);
/* The sleep hook that `sleep`, `every` and the hosts' pauses go through, and its
 * replacement (null puts back the default, mox_sleep_ms). */
typedef void (*mox_sleep_hook_t)(int ms);
MOX_API mox_sleep_hook_t mox_state_sleep_hook(mox_state_t *state);
MOX_API void mox_state_set_sleep_hook(mox_state_t *state, mox_sleep_hook_t hook);

#ifdef __cplusplus
}
#endif

#endif

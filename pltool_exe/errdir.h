// errdir.h - the error record of a pltool command module: a directory with `lasterr` (int)
// and `lasterrstr` (string or NULL) that the module's commands write on failure, bound to
// a status-text function. The `pl` and `stream` modules each keep one; `status_text` is
// pltool's text for every status 0-268.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"

typedef const char *(*status_text_fn)(int status, const char *default_text);

struct errdir_t {
    status_text_fn text_fn = nullptr;
    mox_dir_t *dir = nullptr; // the bound directory
};

// Finds `name` in `parent` or makes it (with `lasterr` 0 and `lasterrstr` NULL); a value of
// another kind there leaves the old binding. The bound directory, or null.
mox_dir_t *errdir_bind(errdir_t *e, mox_dir_t *parent, const char *name, status_text_fn text_fn);
// Each setter changes nothing unless the binding is a directory, and returns true exactly
// when it was given "no error".
bool errdir_set_text(errdir_t *e, const char *text);
bool errdir_set_code_text(errdir_t *e, int code, mox_value_t *text);
bool errdir_set_code(errdir_t *e, int code);
bool errdir_set_code_fmt(errdir_t *e, char *buf, size_t size, int code, const char *format, ...)
    MOX_PRINTF(5, 6);
bool errdir_set_status(errdir_t *e, int status);
void errdir_clear(errdir_t *e);

// One row of the status vocabulary: code, name and short text.
struct status_entry_t {
    int code;
    const char *name;
    const char *text;
};
extern const status_entry_t status_table[];
extern const size_t status_table_size;

// "<short text> (<NAME>)" for each code of the table, `default_text` for any other.
const char *status_text(int code, const char *default_text);

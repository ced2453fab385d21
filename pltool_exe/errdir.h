// The error record of a pltool command module: a directory holding `lasterr` (int) and
// `lasterrstr` (string or NULL), bound to a function that gives the text of a status.
// The `pl` and `stream` modules both record their failures through it; `status_text`
// and `status_short_text` are the texts of every probe-server and client status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/mox.h"

typedef const char* (*status_text_fn)(int status, const char* dflt);

struct errdir_t {
    status_text_fn text_fn = nullptr;
    mox_dir_t* dir = nullptr;
};

// Finds or makes the directory `name` in `parent` (a new one gets lasterr 0 and lasterrstr
// NULL) and binds it; a value of another kind leaves the old binding. The bound directory
// or null.
mox_dir_t* errdir_bind(errdir_t* ed, mox_dir_t* parent, const char* name, status_text_fn fn);
// The setters change nothing unless a directory is bound; each returns true exactly when
// it was given "no error".
bool errdir_set_text(errdir_t* ed, const char* text);
bool errdir_set_code_text(errdir_t* ed, int code, mox_value_t* text);
bool errdir_set_code(errdir_t* ed, int code);
bool errdir_set_code_fmt(errdir_t* ed, char* buf, std::size_t size, int code, const char* format, ...)
    MOX_PRINTF(5, 6);
bool errdir_set_status(errdir_t* ed, int status);
void errdir_clear(errdir_t* ed);

// "<short text> (<NAME>)" for a known status (224 has its own wording), else `dflt`.
const char* status_text(int code, const char* dflt);
// The short text of a known status (the entry of `pl.err`), else null.
const char* status_short_text(int code);
// The status's name (STATUS_OK ... SERVER_NOSYNC), else null.
const char* status_name(int code);
// Highest code that has a text.
constexpr int STATUS_TEXT_MAX = 268;

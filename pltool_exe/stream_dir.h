// stream_dir.h - the `stream` command directory through which scripts drive trace and
// analog streaming, the `spooler` directory of backends, the `backend` value type, the
// SWV dump command and the `stream.atend` hook that gives pltool its exit status.
#pragma once

#include "mox/mox.h"
#include "pltool_exe/errdir.h"
#include "pltool_exe/stream_spool.h"

extern const char STREAM_BACKEND_CLOSED[];      // "backend is no longer open"
extern const char STREAM_BACKEND_UNAVAILABLE[]; // "backend is unavailable"

// Makes the error directory `errdir_name` (or binds to it), `stream` (named `name`), the
// `backend` type, `spooler`, the taps and output protocols, `stream.quiet`,
// `stream.verbose` and the stream commands. False when the error directory cannot be made.
bool stream_dir_register(mox_state_t *state, const char *name, const char *errdir_name, bool quiet, bool verbose);
// Runs `stream.atend` and gives its int as the program's exit status (0 otherwise).
int stream_dir_cleanup(mox_state_t *state);

// Names the backend and adds a `backend` value for it to `spooler` (replacing an earlier
// one); `port_check`, when given, becomes its port check. Nothing when `spooler` is missing.
bool spooler_add_backend(mox_state_t *state, const char *name, stream_backend_t *backend,
                         bool (*port_check)(mox_value_t *port));
// False for a value that is not a `backend`; otherwise the record, and in *error the text
// of a closed value or one without record (null when usable).
bool backend_from_value(mox_value_t *value, const char **error, stream_backend_t **backend);

// The stream module's error directory and the quiet switch it was registered with.
errdir_t *stream_errdir(void);
bool stream_quiet(void);

// File-name and executable-path helpers used by every program of the suite: the debug
// server, the probe server, the client library and the tools all locate their companion
// files (libraries, Scripts/, Flash/) beside the running executable.
#pragma once
#include <cstddef>
#include <cstdio>

// The file-name part of a path: after the last '/' or '\\'; without either, after the
// first ':'; without that, the whole text. Null for a null or empty text.
// Exported from libpellowclient under this C++ name.
const char* ExtractNameFromPath(const char* path);

// Writes the running executable's path (the /proc/<pid>/exe link, at most size-1
// characters) into buf with its terminator. Returns the length, or -1 on failure (errno
// ERANGE when the path does not fit: a cut path is never returned).
int exe_path(char* buf, std::size_t size);

// Writes the directory of the running executable (without a trailing '/') into buf.
// Returns the length, or -1 when the path cannot be read or does not fit.
int exe_dir(char* buf, std::size_t size);

// Whether a path names a regular file (symbolic links followed). Files named by users are
// checked with this before they are opened for reading: a FIFO would block the reader and a
// device or directory is never what is meant.
bool path_is_regular_file(const char* path);

// Opens a file named by a user for reading ("rb") when it is a regular file (symbolic links
// followed). The open does not block, so a FIFO without a writer or a device is refused at
// once, and the check is made on the opened file, so nothing can be put in its place between
// check and open. Null with errno set otherwise: the open's reason, EISDIR for a directory,
// EINVAL for anything else that is not a regular file. With max_size at 0 or more, a file
// larger than that is refused with EFBIG.
std::FILE* open_regular_file(const char* path, long long max_size = -1);

// Opens a file named by a user for writing ("wb": created or emptied) without waiting: a FIFO
// that nobody reads is refused at once (ENXIO) instead of holding the caller for ever; one
// with a reader is written as before. Null with errno set on failure.
std::FILE* open_for_writing(const char* path);

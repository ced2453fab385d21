// Search-directory lists (DirPath_Impl) and the default directories beside the executable.
// Entries refer to the caller's text, so a list costs one small array; every path built
// from them is checked against the caller's buffer before it is written.
#include "stub_base/dir_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_util.h"

// Keeps an ordered list of directories and looks files up in them. Entries are pointer and length
// pairs into text the caller keeps alive, so one separated string can supply several entries
// without copying. FindOpen does the search, trying directories in the order they were added, and
// OpenFile and FindPath are thin wrappers around it. The free functions at the end work out
// default directories from the environment or the executable's location.
DirPath_Impl::DirPath_Impl(char dsep, char lsep, int cap)
    : entries(nullptr), count(0), capacity(cap > 0 ? cap : 0), dir_sep(dsep), list_sep(lsep),
      trace_stream(nullptr), trace_prefix(nullptr) {
    if (capacity > 0) entries = new Entry[static_cast<std::size_t>(capacity)];
}

DirPath_Impl::~DirPath_Impl() { Clear(); }

void DirPath_Impl::SetTrace(FILE* trace, const char* prefix) {
    trace_stream = trace;
    trace_prefix = prefix;
}

// The array is freed and not allocated again, so AddDir refuses further entries after this call.
void DirPath_Impl::Clear() {
    count = 0;
    delete[] entries;
    entries = nullptr;
}

bool DirPath_Impl::IsEmpty() { return count == 0; }

// The text is stored by pointer and need not end at length, so readers must go by length and not
// look for a terminator.
bool DirPath_Impl::AddDir(const char* text, std::size_t length) {
    if (entries == nullptr || text == nullptr || count >= capacity) return false;
    entries[count].text = text;
    entries[count].length = length;
    count++;
    return true;
}

bool DirPath_Impl::AddDir(const char* text) {
    if (text == nullptr) return false;
    return AddDir(text, std::strlen(text));
}

// Splits without changing the text: with ':' as separator, "a::b" adds "a", an empty entry and
// "b". When the list fills up it returns false, and the pieces added so far stay.
bool DirPath_Impl::AddList(const char* text) {
    if (text == nullptr) return false;
    const char* piece = text;
    for (;;) {
        const char* sep = std::strchr(piece, list_sep);
        if (sep == nullptr) return AddDir(piece, std::strlen(piece));
        if (!AddDir(piece, static_cast<std::size_t>(sep - piece))) return false;
        piece = sep + 1;
    }
}

// Stops at the first callback that returns false and passes that on; an empty list gives true.
bool DirPath_Impl::ForEach(dir_fn_t fn, void* context) {
    bool ok = true;
    for (int i = 0; i < count && ok; i++) ok = fn(entries[i].text, entries[i].length, context);
    return ok;
}

bool DirPath_Impl::Print(print_fn_t print, FILE* stream, const char* prefix, const char* suffix,
                         const char* separator) {
    if (stream == nullptr) stream = stdout;
    if (print == nullptr) print = std::fprintf;
    for (int i = 0; i < count; i++) {
        if (i > 0) print(stream, "%s", separator != nullptr ? separator : "");
        print(stream, "%s%.*s%s", prefix != nullptr ? prefix : "",
              static_cast<int>(entries[i].length), entries[i].text,
              suffix != nullptr ? suffix : "\n");
    }
    return count > 0;
}

// Appends len bytes of text to buf (holding *used characters); false when cut.
static bool append_bounded(char* buf, std::size_t size, std::size_t* used, const char* text,
                           std::size_t len) {
    // One byte is kept for the terminator, so *used must be below size. With size 8 and 5
    // characters held, room is 2: "abc" is cut to "ab" and the result is false.
    std::size_t room = size - 1 - *used;
    bool fits = len <= room;
    if (!fits) len = room;
    std::memcpy(buf + *used, text, len);
    *used += len;
    buf[*used] = '\0';
    return fits;
}

bool DirPath_Impl::Format(char* buf, std::size_t size, const char* prefix, const char* suffix,
                          const char* separator) {
    if (buf == nullptr || size == 0) return false;
    // Output is appended to the string already in buf, so the caller must set buf[0] to zero for a
    // fresh start.
    std::size_t used = strnlen(buf, size);
    if (used >= size) {  // not terminated within size: start over
        buf[0] = '\0';
        used = 0;
    }
    const char* pre = prefix != nullptr ? prefix : "";
    const char* suf = suffix != nullptr ? suffix : "\n";
    const char* sep = separator != nullptr ? separator : "";
    bool ok = true;
    // The first cut ends the loop, so no later piece can land behind a truncated one.
    for (int i = 0; i < count && ok; i++) {
        if (i > 0) ok = append_bounded(buf, size, &used, sep, std::strlen(sep));
        ok = ok && append_bounded(buf, size, &used, pre, std::strlen(pre));
        ok = ok && append_bounded(buf, size, &used, entries[i].text, entries[i].length);
        ok = ok && append_bounded(buf, size, &used, suf, std::strlen(suf));
    }
    return ok && count > 0;
}

namespace {
// Opens a found path; for reading only a regular file (a FIFO would block the reader, a
// device or directory is never what a search means).
FILE* open_found(const char* path, const char* mode) {
    if (mode[0] == 'r' && !path_is_regular_file(path)) {
        struct stat st;
        if (stat(path, &st) == 0) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // else stat's reason
        return nullptr;
    }
    return std::fopen(path, mode);
}
}  // namespace

// Returns the open file with its full path in path, or null with errno set. The size reported
// through needed is the largest among the directories tried, since the search stops at the first
// hit.
FILE* DirPath_Impl::FindOpen(char* path, std::size_t size, std::size_t* needed,
                             const char* name, const char* ext, const char* mode) {
    std::size_t need = 0;
    FILE* f = nullptr;
    if (name == nullptr || path == nullptr || size == 0) {
        if (needed != nullptr) *needed = 0;
        errno = EINVAL;
        return nullptr;
    }
    path[0] = '\0';
    const char* e = ext != nullptr ? ext : "";
    std::size_t nlen = std::strlen(name);
    std::size_t elen = std::strlen(e);
    // A name that contains a directory separator is taken as a path of its own, and the list is
    // not searched.
    if (std::strchr(name, dir_sep) != nullptr) {
        need = nlen + 1;
        if (nlen + elen < size) {
            std::memcpy(path, name, nlen);
            std::memcpy(path + nlen, e, elen + 1);
            f = open_found(path, mode);
        } else {
            errno = ENOMEM;
        }
    } else {
        bool too_small = false;
        int last_errno_value = ENOENT;
        for (int i = 0; i < count && f == nullptr; i++) {
            std::size_t dlen = entries[i].length;
            // Directory, separator, name, extension and terminator: "/opt/x" with "a.bin" and no
            // extension needs 6 + 1 + 5 + 0 + 1 = 13 bytes.
            std::size_t req = dlen + 1 + nlen + elen + 1;
            if (req > need) need = req;
            if (req > size) {
                // A directory too long for the buffer is skipped, not fatal: a shorter one later
                // in the list may still hold the file.
                too_small = true;
                continue;
            }
            std::memcpy(path, entries[i].text, dlen);
            path[dlen] = dir_sep;
            std::memcpy(path + dlen + 1, name, nlen);
            std::memcpy(path + dlen + 1 + nlen, e, elen + 1);
            f = open_found(path, mode);
            // A file that is there but cannot be opened is the reason given, not a later
            // directory that does not have it.
            if (f == nullptr && last_errno_value == ENOENT) last_errno_value = errno;
        }
        if (f == nullptr) {
            path[0] = '\0';
            // A skipped directory outranks other errors, because the file might be there and a
            // larger buffer could find it.
            errno = too_small ? ENOMEM : last_errno_value;
        }
    }
    if (trace_prefix != nullptr) {
        // Writing the trace can change errno, which the caller needs to learn why the search
        // failed.
        int saved = errno;
        if (f != nullptr) {
            // Taking name and extension off the path leaves the directory with its trailing
            // separator: "/opt/a.bin" gives 10 - 5 = 5, so "/opt/".
            int dir_len = static_cast<int>(std::strlen(path) - nlen - elen);
            if (trace_stream != nullptr)
                std::fprintf(trace_stream, "%s\"%s%s\" found in \"%.*s\"\n", trace_prefix, name, e,
                             dir_len, path);
            else
                msg_print(stderr, "%s\"%s%s\" found in \"%.*s\"\n", trace_prefix, name, e, dir_len,
                          path);
        } else {
            if (trace_stream != nullptr)
                std::fprintf(trace_stream, "%s\"%s%s\" not found\n", trace_prefix, name, e);
            else
                msg_print(stderr, "%s\"%s%s\" not found\n", trace_prefix, name, e);
        }
        errno = saved;
    }
    if (needed != nullptr) *needed = need;
    return f;
}

FILE* DirPath_Impl::OpenFile(const char* name, const char* mode) {
    char scratch[1024];
    return FindOpen(scratch, sizeof scratch, nullptr, name, nullptr, mode);
}

// Opens the file and closes it again, so a hit means it could be opened in this mode. A result
// above size is the buffer size needed, 0 means not found, and otherwise it is the path length.
std::size_t DirPath_Impl::FindPath(char* path, std::size_t size, const char* name,
                                   const char* mode) {
    std::size_t need = 0;
    FILE* f = FindOpen(path, size, &need, name, nullptr, mode);
    if (f != nullptr) std::fclose(f);
    if (size < need) return need;
    return f != nullptr ? std::strlen(path) : 0;
}

DirPath* new_dir_path(char dir_sep, char list_sep, int capacity) {
    return new DirPath_Impl(dir_sep, list_sep, capacity);
}

// Tries var1, var2, the executable's directory, then ".". A variable that is set but empty still
// ends the search and yields ".". The result is heap memory that the caller frees.
char* env_or_exe_dir(const char* var1, const char* var2, bool use_exe) {
    const char* value = nullptr;
    if (var1 != nullptr) value = std::getenv(var1);
    if (value == nullptr && var2 != nullptr) value = std::getenv(var2);
    char exe[1024];
    if (value == nullptr && use_exe) {
        if (exe_path(exe, sizeof exe) > 0) {
            char* cut = nullptr;
            for (char* p = exe + 1; *p != '\0'; p++)
                if (*p == '/' || *p == '\\') cut = p;
            // Cutting at the last separator turns "/opt/bin/tool" into "/opt/bin".
            if (cut != nullptr) {
                *cut = '\0';
                value = exe;
            }
        }
    }
    if (value == nullptr || value[0] == '\0') value = ".";
    char* canon = realpath(value, nullptr);
    // realpath fails for a directory that does not exist; the text is then kept as given. Both
    // branches allocate with malloc, so one free fits either.
    char* out = canon != nullptr ? canon : strdup(value);
    if (out == nullptr) return nullptr;
    for (char* p = out; *p != '\0'; p++)
        if (*p == '\\') *p = '/';
    return out;
}

const char* exe_flash_dir_text() {
    // Static because AddDir keeps only the pointer: the text must outlive this call. Later calls
    // write to the same buffer.
    static char buffer[1024];
    int n = exe_path(buffer, sizeof buffer);
    if (n <= 0) return nullptr;
    const char* name = ExtractNameFromPath(buffer);
    if (name == nullptr || name == buffer) return nullptr;
    std::size_t at = static_cast<std::size_t>(name - buffer);
    // sizeof "Flash" is 6 with its terminator, so the program name may start at offset 1018 at
    // most.
    if (at + sizeof "Flash" > sizeof buffer) return nullptr;
    std::memcpy(buffer + at, "Flash", sizeof "Flash");
    return buffer;
}

bool exe_flash_dir(DirPath* flash_dirs) {
    const char* dir = exe_flash_dir_text();
    return dir != nullptr && flash_dirs != nullptr && flash_dirs->AddDir(dir);
}

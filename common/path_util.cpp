// Implementation of the shared path helpers; see path_util.h.
#include "common/path_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The result points into path and lives only as long as that text. "C:\Flash\a.bin" and "C:a.bin"
// both give "a.bin"; a path ending in a separator gives an empty string, not null.
const char* ExtractNameFromPath(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    const char* sep = slash;
    if (back != nullptr && (sep == nullptr || back > sep)) sep = back;
    if (sep != nullptr) return sep + 1;
    const char* colon = std::strchr(path, ':');
    if (colon != nullptr) return colon + 1;
    return path;
}

int exe_path(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return -1;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(getpid()));
    // readlink neither terminates nor says when it cut the text: a result that fills the
    // whole buffer may be a cut path, so only a shorter one is taken.
    ssize_t n = readlink(link, buf, size);
    // A result of exactly size characters is refused too, which keeps buf[n] inside the buffer for
    // the terminator.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        // A failing readlink has already set errno, so only the cut case sets it here.
        if (n >= 0) errno = ERANGE;
        buf[0] = '\0';
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int exe_dir(char* buf, std::size_t size) {
    int n = exe_path(buf, size);
    if (n <= 0) return -1;
    char* slash = std::strrchr(buf, '/');
    if (slash == nullptr) return -1;
    // For "/tool" the cut moves one character on, leaving "/" and a length of 1; "/opt/bin/tool"
    // becomes "/opt/bin" with length 8.
    if (slash == buf) slash++;  // executable in the root directory
    *slash = '\0';
    return static_cast<int>(slash - buf);
}

bool path_is_regular_file(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::FILE* open_regular_file(const char* path, long long max_size) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    // Holds the first failing check's error. The last branch clears O_NONBLOCK, which was wanted
    // for the open alone.
    int why = 0;
    if (fstat(fd, &st) != 0)
        why = errno;
    else if (!S_ISREG(st.st_mode))
        why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (max_size >= 0 && st.st_size > max_size)
        why = EFBIG;
    else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        why = errno;
    // On success the stream owns fd, and fclose closes it; on failure fd is still ours to close.
    std::FILE* f = why == 0 ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        if (why == 0) why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

std::FILE* open_for_writing(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* f = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr) {
        // Saved because close may change errno.
        const int why = errno;
        close(fd);
        errno = why;
    }
    return f;
}

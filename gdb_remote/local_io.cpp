// Opening the semihosted stream redirections of a session (see local_io.h): host files,
// the debug server's own standard streams and the telnet service, each registered in the
// semihosting back end under the target descriptor it stands for.
#include "gdb_remote/local_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "stub_base/stub_log.h"

namespace {

// Opens a redirection's file as fopen would in the mode text (its first letter and a '+'),
// but without waiting: a FIFO that nobody reads is refused at once (ENXIO) and one that
// nobody writes reads as at its end, instead of holding the session before GDB is served.
int open_without_waiting(const char* path, const char* mode) {
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    switch (mode[0]) {
    case 'r': flags |= plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return -1;
    }
    const int fd = open(path, flags, 0666);
    if (fd < 0) return -1;
    const int now = fcntl(fd, F_GETFL);
    if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
        const int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

}  // namespace

void local_io_init(local_io_t* lio, const fd_map_entry_t* map) {
    lio->fileio = new Local_fileio();
    telnet_service_init(&lio->telnet);
    lio->map = map;
    lio->gdb_pipe = false;
}

void local_io_free(local_io_t* lio) {
    telnet_service_stop(&lio->telnet);
    // A listener that never got its client would hold the port against the next session.
    if (lio->telnet.listener >= 0) close(lio->telnet.listener);
    lio->telnet.listener = -1;
    delete lio->fileio;
    lio->fileio = nullptr;
}

bool local_io_enabled(const local_io_t* lio) { return lio->map != nullptr; }

bool local_io_start(local_io_t* lio, bool open) {
    if (lio->map == nullptr) return true;
    char err[256];
    if (!telnet_service_start(&lio->telnet, err, sizeof err)) {
        msg_print(stderr, "Wc: failed to initialize socket library for telnet - %s\n", err);
        return false;
    }
    return fd_map_open_all(lio, &lio->telnet, open, lio->map);
}

bool fd_map_open_all(local_io_t* lio, telnet_service_t* service, bool open,
                     const fd_map_entry_t* map) {
    bool ok = true;
    bool bound[3] = {false, false, false};
    for (int slot = 0; slot < FD_MAP_SLOTS; slot++) {
        const fd_map_entry_t& e = map[slot];
        if (e.target == nullptr) continue;
        bool std_stream = false;
        int fd = fd_map_open_one(service, open, &std_stream, slot, e.kind, e.target, e.mode);
        if (fd < 0) {
            if (open) ok = false;
            continue;
        }
        if (std_stream && lio->gdb_pipe) {
            if (fd == STDIN_FILENO) continue;  // the pipe's input belongs to GDB
            if (fd == STDOUT_FILENO) fd = STDERR_FILENO;
        }
        if (slot < 3) bound[slot] = true;
        // A host file's descriptor belongs to its slot alone and is closed when the slot is
        // bound again at the next session; standard streams and the shared telnet client stay.
        const bool own = e.kind == FD_KIND_FILE && !std_stream;
        lio->fileio->BindDescriptor(slot, fd, (e.mode & FD_MODE_A) == 0,
                                    e.kind == FD_KIND_TELNET, own);
    }
    if (open) {
        for (int slot = 0; slot < 3; slot++) {
            if (map[slot].target != nullptr || bound[slot]) continue;
            FILE* stream = slot == 0 ? stdin : slot == 1 ? stdout : stderr;
            if (lio->gdb_pipe) {
                if (slot == 0) continue;
                if (slot == 1) stream = stderr;
            }
            lio->fileio->BindFile(slot, stream, true, false);
        }
    }
    return ok;
}

int fd_map_open_one(telnet_service_t* service, bool open, bool* std_stream, int slot, int kind,
                    const char* target, uint8_t mode) {
    const char* mode_text = fd_access_modes[mode & 0x1F];
    if (mode_text == nullptr) {
        msg_print(stderr, "Ea: bad access specification for fd %d '%s'\n", slot,
                  target != nullptr ? target : "");
        return -1;
    }
    if (kind == FD_KIND_FILE) {
        if (target == nullptr) return -1;
        if (std::strcmp(target, "-") == 0) {
            if (std_stream != nullptr) *std_stream = true;
            if (mode & FD_MODE_R) return STDIN_FILENO;
            return slot == 2 ? STDERR_FILENO : STDOUT_FILENO;
        }
        if (!open) return -1;
        // The descriptor goes to the slot (which closes it when released).
        const int fd = open_without_waiting(target, mode_text);
        if (fd < 0) {
            int e = errno;
            msg_print(stderr, "Ea: couldn't open fd %d '%s' in mode %s - %s (rc %d)\n", slot,
                      target, mode_text, std::strerror(e), e);
            return -1;
        }
        return fd;
    }
    if (kind == FD_KIND_TELNET) {
        int conn = -1;
        int rc = telnet_connect(service, target, open, &conn);
        if (rc != 0 || conn < 0) {
            if (open)
                msg_print(stderr, "Ea: %s problem connecting to ':telnet:%s'\n",
                          rc == 2 ? "Permanent" : "Temporary", target != nullptr ? target : "");
            return -1;
        }
        return conn;
    }
    return -1;
}

// Reads and writes of the local semihosting back end: sockets are waited on in 1 ms steps
// with the idle callback between them, a Ctrl-C byte on an interrupting slot becomes EINTR,
// and an ended stream is reported once per binding.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gdb_remote/local_fileio.h"
#include "stub_base/stub_log.h"

namespace {
// Read and Write set these numbers themselves; when a host call fails they store its errno
// instead.
constexpr int E_BADF = 9, E_INTR = 4, E_NOSPC = 28;

// A null text selects the one-argument form, so format may then use only value; otherwise it must
// take value, text and rc in that order.
void note(const char* format, int value, const char* text = nullptr, int rc = 0) {
    if (text == nullptr) {
        if (msg_hook != nullptr)
            msg_hook(stderr, format, value);
        else
            std::fprintf(stderr, format, value);
    } else {
        if (msg_hook != nullptr)
            msg_hook(stderr, format, value, text, rc);
        else
            std::fprintf(stderr, format, value, text, rc);
    }
}
}  // namespace

bool local_fd_wait(int fd, int timeout_ms, bool* exception) {
    // An fd_set has no room for descriptors from FD_SETSIZE up, and FD_SET would write past it.
    // Such a descriptor counts as ready, which leaves the error to the caller's own read.
    if (fd < 0 || fd >= FD_SETSIZE) return true;
    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(fd, &rd);
    FD_SET(fd, &ex);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int rc = ::select(fd + 1, &rd, nullptr, &ex, &tv);
    if (rc < 0) {
        // Saved first, because strerror and the printing may change errno.
        const int e = errno;
        note("Ni: semihosting select(local fd %d) failed - %s (rc %d)\n", fd, std::strerror(e), e);
        return true;
    }
    if (rc == 0) return false;
    // The flag is set here but never cleared, so the caller must start it at false.
    if (FD_ISSET(fd, &ex) && exception != nullptr) *exception = true;
    return true;
}

long local_fd_send_all(int fd, const char* data, long length, int flags) {
    long sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a lost connection fail with EPIPE instead of raising SIGPIPE, which
        // would by default end the process.
        const ssize_t n = ::send(fd, data + sent, static_cast<std::size_t>(length - sent), flags | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

int Local_fileio::Read(int fd, char* buffer, int length) {
    error = 0;
    if (fd < 0 || fd >= SLOTS || slots_[fd].fd == -1 || buffer == nullptr || length < 0) {
        error = E_BADF;
        return -1;
    }
    slot_t& s = slots_[fd];
    int recorded = 0;
    bool closed = false;
    long count = 0;
    if (s.socket) {
        bool exception = false;
        // The wait has no time limit of its own: it ends on readiness, or when the callback
        // returns anything but 1, which is then handled like a closed stream.
        while (!local_fd_wait(s.fd, 1, &exception)) {
            if (idle_ != nullptr) {
                if (idle_(idle_data_) != 1) {
                    closed = true;
                    break;
                }
            } else {
                ::usleep(1000);
            }
        }
        if (exception) closed = true;
    }
    if (!closed) {
        count = s.socket ? ::recv(s.fd, buffer, static_cast<std::size_t>(length), 0)
                         : ::read(s.fd, buffer, static_cast<std::size_t>(length));
        // A count of 0 means end of stream only if bytes were asked for, so a zero-length read
        // succeeds with 0. Only the first byte received is tested for Ctrl-C; a 3 further on is
        // passed as data.
        if (count < 0)
            recorded = errno;
        else if (count == 0 && length > 0)
            closed = true;
        else if (count > 0 && s.interrupt && static_cast<unsigned char>(buffer[0]) == 3)
            recorded = E_INTR;
    }
    // Later reads still fail the same way but print nothing, until Release resets the slot and
    // with it closed_reported.
    if (closed) {
        if (!s.closed_reported) note("Ni: stream used for remote FD %d was closed\n", fd);
        s.closed_reported = true;
        recorded = E_NOSPC;
    }
    if (recorded != 0) {
        error = recorded;
        return -1;
    }
    return static_cast<int>(count);
}

int Local_fileio::Write(int fd, char* buffer, int length) {
    if (length < 1) return 0;
    if (fd < 0 || fd >= SLOTS || slots_[fd].fd == -1 || buffer == nullptr) {
        error = E_BADF;
        return -1;
    }
    const slot_t& s = slots_[fd];
    long done = 0;
    while (done < length) {
        long n;
        if (s.socket) {
            // local_fd_send_all returns just a count, so errno is cleared here to tell a failed
            // send from one that merely came up short.
            errno = 0;
            n = local_fd_send_all(s.fd, buffer + done, length - done, 0);
            if (n < length - done && errno != 0) {
                error = errno;
                return -1;
            }
        } else {
            n = ::write(s.fd, buffer + done, static_cast<std::size_t>(length - done));
            if (n < 0) {
                error = errno;
                return -1;
            }
        }
        // Without this a call that accepts nothing would loop forever.
        if (n == 0) break;
        done += n;
    }
    // The callback's result is ignored, since the bytes are already out.
    if (idle_ != nullptr) idle_(idle_data_);
    return static_cast<int>(done);
}

int Local_fileio::GetCmdline(char*, int) { return -1; }

int Local_fileio::Spare1() { return 1; }

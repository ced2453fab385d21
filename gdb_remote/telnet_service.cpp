// The telnet service of the semihosted streams (see telnet_service.h). One port per process:
// the first session pass starts listening and takes a client only if one already waits; the
// opening pass blocks until a client connects. The listener is closed after that client.
#include "gdb_remote/telnet_service.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stub_base/socket_lib.h"
#include "stub_base/stub_log.h"

// Gives semihosting a single telnet connection on a loopback port, with the service record
// carrying its state between calls. The record must be initialised before any other call, since
// they all test its fields; a null port means unused and -1 means no socket. telnet_connect drives
// the rest: it matches the port against the record, listens if the record is unused, polls or
// waits for a client, then accepts and records it. Start and stop bracket this by holding one
// reference on the socket library.
void telnet_service_init(telnet_service_t* service) { *service = telnet_service_t{}; }

// Repeated calls take no second reference, and a failed one leaves the flag clear so that it can
// be tried again.
bool telnet_service_start(telnet_service_t* service, char* err, unsigned errsize) {
    if (service->library_ref) return true;
    if (!socket_library_acquire(err, errsize)) return false;
    service->library_ref = true;
    return true;
}

// Releases only a reference this record holds, so an extra call does nothing. Sockets and port
// stay as they are.
void telnet_service_stop(telnet_service_t* service) {
    if (!service->library_ref) return;
    socket_library_release();
    service->library_ref = false;
}

bool telnet_service_in_use(const telnet_service_t* service) { return service->port != nullptr; }

// Ports are compared as text, so "2333" and "02333" differ. The outputs are optional and stay
// untouched when there is no match.
bool telnet_service_match(const telnet_service_t* service, const char* port, int* listener,
                          int* connection) {
    if (service->port == nullptr || port == nullptr || std::strcmp(service->port, port) != 0)
        return false;
    if (listener != nullptr) *listener = service->listener;
    if (connection != nullptr) *connection = service->connection;
    return true;
}

bool telnet_service_record(telnet_service_t* service, const char* port, int listener,
                           int connection) {
    // The listener, not the port text, decides whether this is the service already held.
    if (service->port != nullptr && service->listener != listener) {
        msg_print(stderr,
                  "Ns: sorry (%s) - currently only one telnet service can be used for "
                  "semihosting\n",
                  port);
        return false;
    }
    // Only the pointer is kept, so the caller's string must outlive the record.
    service->port = port;
    service->listener = listener;
    service->connection = connection;
    return true;
}

// Returns 0 with a listening socket, 1 when the address lookup fails and 2 when a socket step
// fails; both failures hand back -1.
int telnet_listen(const char* port, int* out_socket) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int fd = -1;
    int result = 0;
    // Only the loopback address: the option names a port, not an interface.
    int rc = getaddrinfo("127.0.0.1", port, &hints, &list);
    if (rc != 0) {
        msg_print(stderr, "Ns: getaddrinfo - %s\n", gai_strerror(rc));
        list = nullptr;
        result = 1;
    } else {
        bool bound = false;
        for (addrinfo* a = list; a != nullptr && !bound && result == 0; a = a->ai_next) {
            // Close-on-exec keeps programs started by this process from inheriting the port.
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                // errno is copied first because printing the message may change it.
                int e = errno;
                msg_print(stderr, "Ea: failed to create a socket - %s (rc %d)\n", std::strerror(e), e);
                // Only a failed socket() moves on to the next address; a later failure ends the
                // search. If every address fails here, the check after the loop turns that into
                // result 2.
                continue;
            }
            int on = 1;
            // Lets a restarted server bind again while old connections on the port are still in
            // TIME_WAIT.
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
                int e = errno;
                msg_print(stderr, "Ea: failed to make socket reusable - %s (rc %d)\n",
                          std::strerror(e), e);
                close(fd);
                fd = -1;
                result = 2;
                break;
            }
            if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
                int e = errno;
                msg_print(stderr, "Ea: Failed to bind to port '%s' - %s (rc %d)\n", port,
                          std::strerror(e), e);
                close(fd);
                fd = -1;
                result = 2;
                break;
            }
            bound = true;
        }
        if (!bound && result == 0) {
            msg_print(stderr, "Ns: server - failed to find a bind addess\n");
            result = 2;
        }
    }
    if (list != nullptr) freeaddrinfo(list);
    if (result == 0 && listen(fd, 1) != 0) {
        int e = errno;
        msg_print(stderr, "Ea: listening for a  connection on socket failed - %s (rc %d)\n",
                  std::strerror(e), e);
        close(fd);
        fd = -1;
        result = 2;
    }
    *out_socket = result == 0 ? fd : -1;
    return result;
}

bool telnet_poll_pending(int listener) {
    // A listening socket turns readable when a client is waiting; the zero timeout makes this a
    // check, not a wait.
    pollfd p{listener, POLLIN, 0};
    int rc = poll(&p, 1, 0);
    if (rc < 0) return errno == EINTR;
    return rc > 0 && (p.revents & POLLIN) != 0;
}

// While this is null, telnet_accept goes straight to a blocking accept.
const volatile int* telnet_stop_flag = nullptr;

int telnet_accept(int* listener, int* connection) {
    int fd = -1;
    int e = 0;
    // With a stop flag the wait looks at it a few times a second; the accept follows once a
    // client is there. An interrupted wait is not restarted.
    while (telnet_stop_flag != nullptr && e == 0) {
        if (*telnet_stop_flag != 0) {
            // A requested stop is reported like an interrupted call, which skips the accept and
            // takes the common failure path.
            e = EINTR;
            break;
        }
        pollfd p{*listener, POLLIN, 0};
        const int n = poll(&p, 1, 200);
        if (n > 0) break;
        if (n < 0) e = errno;
    }
    if (e == 0) {
        fd = accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) e = errno;
    }
    if (fd < 0) {
        msg_print(stderr, "Ea: accepting connection on socket failed - %s (rc %d)\n",
                  std::strerror(e), e);
        // The listener stays open on failure, so a later telnet_connect can wait on it again.
        return 1;
    }
    // One client only: nobody else may connect to the port.
    close(*listener);
    *listener = -1;
    *connection = fd;
    return 0;
}

// A result of 0 does not promise a client. A first pass without wait may listen and return 0 with
// connection -1; a later call with wait matches the port, blocks for the client and returns its
// socket, and calls after that get the same socket at once.
int telnet_connect(telnet_service_t* service, const char* port, bool wait, int* connection) {
    int listener = -1;
    int conn = -1;
    int result = 0;
    if (port == nullptr) return 2;
    if (telnet_service_match(service, port, &listener, &conn)) {
        *connection = conn;
    } else if (service->port != nullptr) {
        msg_print(stderr,
                  "Ns: sorry (%s) - currently no more telnet services can be used for "
                  "semihosting\n",
                  port);
        return 2;
    } else {
        result = telnet_listen(port, &listener);
        if (result == 0) {
            *connection = -1;
            // Stored before any client arrives, so the next call finds this listener instead of
            // binding the port again.
            service->port = port;
            service->listener = listener;
            service->connection = -1;
        }
    }
    if (result != 0 || listener < 0 || conn >= 0) return result;
    if (wait || telnet_poll_pending(listener)) {
        msg_print(stderr, "Ns: Awaiting telnet connection to port %s ...\n", port);
        // Passing the record's own field lets the accept clear it to -1 there; the record call
        // below then compares equal listeners and succeeds.
        result = telnet_accept(&service->listener, &conn);
        if (result == 0 && telnet_service_record(service, port, service->listener, conn))
            *connection = conn;
    }
    return result;
}

// The one telnet service of the semihosted streams: target descriptors redirected to
// ":telnet:<port>" share one listening port on 127.0.0.1 and the one client that connects
// to it. Listening starts with the session; the client is taken when the streams open.
#pragma once

struct telnet_service_t {
    const char* port = nullptr;  // port text; null = no port yet
    int listener = -1;           // listening socket; -1 = none
    int connection = -1;         // connected client; -1 = none
    bool library_ref = false;    // holds a socket-library reference
};

// 0 success (out: the connection, -1 while none), 1 temporary failure, 2 permanent failure.
int telnet_connect(telnet_service_t* service, const char* port, bool wait, int* connection);

void telnet_service_init(telnet_service_t* service);
// Takes the service's socket-library reference (at most one); false when the library failed.
bool telnet_service_start(telnet_service_t* service, char* err, unsigned errsize);
// Gives the reference back.
void telnet_service_stop(telnet_service_t* service);
bool telnet_service_in_use(const telnet_service_t* service);
// True when the service records this port; its sockets are copied out.
bool telnet_service_match(const telnet_service_t* service, const char* port, int* listener,
                          int* connection);
bool telnet_service_record(telnet_service_t* service, const char* port, int listener,
                           int connection);

// Binds 127.0.0.1:<port> and listens (backlog 1). 0 success, 1 resolver failure, 2 failure.
int telnet_listen(const char* port, int* out_socket);
// True when a client waits on the listening socket (no waiting).
bool telnet_poll_pending(int listener);
// Accepts one client (blocking) and closes the listening socket. 0 success, 1 failure; a
// signal that interrupts the wait is a failure.
int telnet_accept(int* listener, int* connection);
// Set by the program to its stop-signal flag: a raised flag ends the wait for the client as
// an interrupted one, also when the signal came just before the wait began.
extern const volatile int* telnet_stop_flag;

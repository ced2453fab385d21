// The byte connection to GDB: either the standard input/output pipe (GDB starts us as a
// child) or a TCP port we listen on. One channel per process serves every GDB session;
// it prints nothing itself and reports failures through failed and failure_text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr_in;

// Longest --server text the channel takes.
constexpr std::size_t GDB_SOCKET_TEXT_MAX = 1023;

// Splits "[host]:port" into host (empty when none) and port. Returns null, or the
// channel's failure text for a missing ':', a bad port or an over-long text.
const char* gdb_socket_split(const char* spec, char* host, std::size_t host_size, uint16_t* port);
// As gdb_socket_split, then resolves the host to an IPv4 address (none: 127.0.0.1).
const char* gdb_socket_parse(const char* spec, struct sockaddr_in* out);

class GdbChannel {
public:
    GdbChannel();
    ~GdbChannel();
    GdbChannel(const GdbChannel&) = delete;
    GdbChannel& operator=(const GdbChannel&) = delete;

    // null: the standard input and output; else "[host]:port" (host defaults to
    // 127.0.0.1; 0.0.0.0 serves every address). Listens and accepts the first connection.
    void Open(const char* spec);
    // The first half of Open: the pipe, or the listening socket without the accept.
    void Listen(const char* spec);
    // Accepts the next connection on the listening socket.
    bool Accept();
    // TCP: closes the connection of the session that has ended, so its GDB sees the end at
    // once; the listening socket stays for the next session. Nothing in pipe mode.
    void EndConnection();
    // Waits, blocking, until the connection's first bytes arrive and keeps them for the
    // next reads. False when the connection ends first (failure_text says why).
    bool WaitFirstInput();
    // Puts bytes back in front of the input: the next reads return them first.
    void Unread(const char* bytes, std::size_t length) { unread_.insert(0, bytes, length); }
    // Whether bytes put back are waiting to be read.
    bool HasUnread() const { return !unread_.empty(); }
    // The descriptor input arrives on (-1 when none).
    int InputDescriptor() const { return tcp ? connection : descriptor; }
    // True when input is ready; block waits until input arrives or the connection ends.
    bool WaitReadable(bool block, bool poll);
    // The bytes available (at most size); 0 on end of input or failure.
    std::size_t Read(void* buffer, std::size_t size);
    // True when all bytes went out in one call.
    bool Write(const void* bytes, std::size_t length);

    uint8_t failed;
    const char* failure_text;
    int descriptor;
    int connection;
    uint8_t tcp;
    int listener;
    // Set by the program to its stop-signal flag: a TCP channel whose flag is non-zero ends
    // its wait as failed, also when the signal came between waits.
    const volatile int* stop_flag = nullptr;

private:
    std::string unread_;
    void Fail(const char* format, int number);
    void CloseAll();
    char failure_buf[96];
};

// The process's channel, created by main when a GDB session is wanted; null otherwise.
extern GdbChannel* gdb_channel;

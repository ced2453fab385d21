// A telnet client's output held in the server's memory. The command language writes into the
// queue's stream with the server mutex held and never waits there; the session sends what
// is queued to the client's socket without the server mutex, so a client that reads slowly,
// or not at all, holds up its own session only.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

class Server_OutQueue {
public:
    // Most bytes a client may leave untaken. Its session pauses its program while far fewer
    // wait, so only a single statement that prints more than this between two pauses reaches
    // it (LIST of a program of over a megabyte): what comes beyond is dropped and the client
    // is told so in the stream at that place.
    static constexpr std::size_t kLimit = std::size_t{1} << 20;
    // The note that stands for dropped output.
    static constexpr char kDroppedNote[] =
        "\r\n*** output dropped here: the client left more than 1048576 bytes untaken ***\r\n";

    // fd: the client's socket; it stays open when the queue goes.
    explicit Server_OutQueue(int fd);
    ~Server_OutQueue();
    Server_OutQueue(const Server_OutQueue&) = delete;
    Server_OutQueue& operator=(const Server_OutQueue&) = delete;

    // The stream the command language writes into; null when it could not be made.
    FILE* Stream() const { return stream_; }
    // Bytes queued and not yet taken by the socket.
    std::size_t Pending() const;
    // Sends what the socket takes now, without waiting: the bytes sent, or -1 once the
    // connection has failed (the queue is then emptied and takes nothing more).
    ssize_t SendNow();
    // The client has left: what is queued and what comes is dropped.
    void Abandon();

private:
    static ssize_t write_cookie(void* cookie, const char* buf, std::size_t size);
    static int close_cookie(void* cookie);
    void append(const char* buf, std::size_t size);

    mutable std::mutex mutex_;  // the queue is filled by whichever thread prints
    std::string data_;
    std::size_t head_ = 0;      // bytes of data_ already sent
    bool dropping_ = false;     // output is being dropped: the queue was full
    bool abandoned_ = false;
    int fd_;
    FILE* stream_ = nullptr;
};

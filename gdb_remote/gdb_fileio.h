// The semihosting back end of a GDB session: console reads and writes of the target go to
// GDB as File-I/O requests; while one is outstanding a nested receive loop serves GDB's
// packets, including the "m"/"M" accesses at DEADBEEF that fetch or deliver the data.
#pragma once
#include <cstdint>

#include "processor/semihost_handler.h"

class Gdb_sp_rem;
class GdbChannel;

class Gdb_fileio : public Semihosting_handler {
public:
    static constexpr std::uint32_t BUFFER_ADDRESS = 0xDEADBEEF;
    static constexpr std::size_t WAIT_BUFFER = 0x20000;

    Gdb_fileio(Gdb_sp_rem* server, GdbChannel* channel);
    ~Gdb_fileio() override;

    // Sends "$F" + request; buffer/length are the request's data. True when sent.
    bool SendRequest(const char* request, char* buffer, std::uint32_t length);
    void WaitReply();
    void StoreReply(int result, int error_number, bool ctrl_c);
    // One "m" or "M" while a request is outstanding: served at its offset from DEADBEEF
    // within the request's bytes; the reply goes through the server. False with the
    // server's error text set for an address outside the request.
    bool ServeBufferAccess(char letter, std::uint32_t address, std::uint32_t length, const std::uint8_t* bytes,
                           std::uint32_t count);

    int Read(int fd, char* buffer, int length) override;
    int Write(int fd, char* buffer, int length) override;
    int GetCmdline(char* buffer, int max_length) override;
    int Spare1() override;

    bool Waiting() const { return waiting_; }
    int ReplyResult() const { return result_; }

private:
    Gdb_sp_rem* server_;
    GdbChannel* channel_;
    bool waiting_ = false;
    char* buffer_ = nullptr;
    std::uint32_t buffer_length_ = 0;
    int result_ = 0;
    int reply_error_ = 0;
    bool ctrl_c_ = false;
};

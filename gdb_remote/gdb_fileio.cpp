// GDB File-I/O back end (see gdb_fileio.h). Replies that claim more bytes than were asked
// for are refused, and GDB's data accesses are bounded by the request's byte count.
#include "gdb_remote/gdb_fileio.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_sp_rem.h"

namespace {
// Read compares the error number stored from GDB's reply with E_INTR, so that value must stay the
// number the protocol sends.
constexpr int E_INTR = 4, E_IO = 5, E_FAULT = 14;
const char kOutsideRequest[] = "Nf: File-I/O data access outside the request";
}  // namespace

// The handler's defaults stand, but the command line is the decoder's own.
Gdb_fileio::Gdb_fileio(Gdb_sp_rem* server, GdbChannel* channel) : server_(server), channel_(channel) {
    cmdline_from_backend = false;
}

Gdb_fileio::~Gdb_fileio() {
    // Only a handler that is still the server's current one unhooks itself, so destroying an old
    // one leaves its replacement in place.
    if (server_ != nullptr && server_->fileio == this) {
        server_->fileio = nullptr;
        server_->fileio_active = 0;
    }
}

// Returns true only when the packet went out and a reply is to be awaited. Otherwise result_
// already holds the outcome: 0 in non-stop mode, -1 when sending failed.
bool Gdb_fileio::SendRequest(const char* request, char* buffer, std::uint32_t length) {
    reply_error_ = 0;
    ctrl_c_ = false;
    if (server_->nonstop) {
        server_->LogIf(server_->log_commands, "Lg: Fileio request ignored in non-stop mode: %s\n", request);
        result_ = 0;
        buffer_ = nullptr;
        buffer_length_ = 0;
        server_->fileio_active = 0;
        return false;
    }
    server_->LogIf(server_->log_commands, "Lg: Fileio request: %s\n", request);
    // Stands as the result if the connection ends before StoreReply overwrites it.
    result_ = -1;
    buffer_ = buffer;
    buffer_length_ = buffer != nullptr ? length : 0;
    if (buffer != nullptr) server_->fileio_active = 1;
    // The checksum covers the whole payload, the 'F' included.
    unsigned sum = 'F';
    for (const char* c = request; *c != 0; ++c) sum += static_cast<unsigned char>(*c);
    char packet[128];
    std::snprintf(packet, sizeof packet, "$F%s#%02X", request, sum & 0xFF);
    if (server_->sender == nullptr || !server_->sender(packet, std::strlen(packet))) {
        server_->comm_lost = 1;
        server_->fileio_active = 0;
        return false;
    }
    return true;
}

// Runs the server's packet handling from inside the request, so GDB's memory accesses to the
// buffer are served before its final reply. The loop ends when StoreReply clears waiting_, or when
// the connection is lost.
void Gdb_fileio::WaitReply() {
    waiting_ = true;
    std::unique_ptr<char[]> buffer(new char[WAIT_BUFFER]);
    std::size_t fill = 0;
    while (waiting_ && !server_->comm_lost && channel_ != nullptr && !channel_->failed) {
        if (fill > 0 && server_->MsgProcessCmd(buffer.get(), &fill)) {
            fill = 0;
            continue;
        }
        // With a full buffer the next Read would ask for 0 bytes and get 0, ending the wait as if
        // GDB had gone.
        if (fill >= WAIT_BUFFER - 1) fill = 0;  // a packet longer than the buffer is dropped
        const std::size_t n = channel_->Read(buffer.get() + fill, WAIT_BUFFER - 1 - fill);
        if (n == 0) break;
        fill += n;
    }
    waiting_ = false;
    server_->fileio_active = 0;
}

void Gdb_fileio::StoreReply(int result, int error_number, bool ctrl_c) {
    result_ = result;
    reply_error_ = error_number;
    ctrl_c_ = ctrl_c;
    server_->fileio_active = 0;
    waiting_ = false;
}

// GDB reaches the request's buffer through a made-up address range starting at BUFFER_ADDRESS; the
// real pointer is never sent.
bool Gdb_fileio::ServeBufferAccess(char letter, std::uint32_t address, std::uint32_t length,
                                   const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint32_t offset = address - BUFFER_ADDRESS;
    // The address test also rejects an offset that wrapped below zero. A zero-length access passes
    // at any offset, since n then stays 0.
    if (buffer_ == nullptr || address < BUFFER_ADDRESS || (length != 0 && offset >= buffer_length_)) {
        server_->error_text = kOutsideRequest;
        return false;
    }
    // An access running over the end is cut, not refused: with a 16-byte buffer, 8 bytes at offset
    // 12 become 4.
    const std::uint32_t room = buffer_length_ - offset;
    if (letter == 'm') {
        const std::uint32_t n = length < room ? length : room;
        return server_->ReplyAppend(1, n, buffer_ + offset);
    }
    std::uint32_t n = count < length ? count : length;
    if (n > room) n = room;
    if (n > 0 && bytes != nullptr) std::memcpy(buffer_ + offset, bytes, n);
    return server_->ReplyAppend(4, 0, nullptr);
}

int Gdb_fileio::Read(int fd, char* buffer, int length) {
    if (server_ == nullptr) {
        error = E_FAULT;
        return -1;
    }
    server_->LogIf(server_->mi_mode, "S+: Waiting on Stdin\n");
    int total = 0;
    char* at = buffer;
    int wanted = length;
    int result = 0;
    for (;;) {
        char request[64];
        // The address in the text must equal BUFFER_ADDRESS, or ServeBufferAccess refuses GDB's
        // accesses.
        std::snprintf(request, sizeof request, "read,%d,DEADBEEF,%X", fd, static_cast<unsigned>(wanted));
        if (SendRequest(request, at, static_cast<std::uint32_t>(wanted))) {
            WaitReply();
            error = reply_error_;
        }
        if (ctrl_c_ || error == E_INTR) {
            if (length > 0) buffer[0] = 3;
            error = E_INTR;
            result = -1;
            break;
        }
        if (result_ == -1) {
            result = -1;
            break;
        }
        // Must precede the lines below, which use result_ as an index into the buffer and subtract
        // it from wanted.
        if (result_ < -1 || result_ > wanted) {
            // GDB claims more bytes than it was asked for.
            error = E_IO;
            result = -1;
            break;
        }
        total += result_;
        // A short piece without a closing newline is not yet a whole line, so the rest is
        // requested behind it. For length 10, a reply of 4 bytes leads to a request for 6 at
        // buffer + 4; if that brings 2 ending in a newline, the result is 6. A reply of 0 ends the
        // read with the total so far.
        if (result_ > 0 && result_ < wanted && at[result_ - 1] != '\n') {
            // A piece ending in byte 3 counts as Ctrl-C: it replaces the text gathered so far and
            // is returned as a single character.
            if (at[result_ - 1] == 3) {
                buffer[0] = 3;
                result = 1;
                break;
            }
            at += result_;
            wanted -= result_;
            continue;
        }
        result = total;
        break;
    }
    server_->LogIf(server_->mi_mode, "S-: Done with Stdin\n");
    return result;
}

int Gdb_fileio::Write(int fd, char* buffer, int length) {
    if (server_ == nullptr) {
        error = E_FAULT;
        return -1;
    }
    if (length <= 0) return 0;
    // The caller's buffer must have room for length + 1 bytes, as the terminator lands just behind
    // the data.
    buffer[length] = 0;
    char request[64];
    std::snprintf(request, sizeof request, "write,%d,DEADBEEF,%X", fd, static_cast<unsigned>(length));
    if (SendRequest(request, buffer, static_cast<std::uint32_t>(length))) {
        WaitReply();
        error = reply_error_;
    }
    // A result of -1 passes through, with error already taken from the reply.
    if (result_ < -1 || result_ > length) {
        error = E_IO;
        return -1;
    }
    return result_;
}

// Never fills the buffer and reports -1, in keeping with cmdline_from_backend being false.
int Gdb_fileio::GetCmdline(char*, int) {
    if (server_ == nullptr) error = E_FAULT;
    return -1;
}

int Gdb_fileio::Spare1() { return 1; }

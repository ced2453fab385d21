// The local semihosting back end: the target's descriptors 0-15 served from host streams,
// files and telnet sockets that the front end binds for a session. A read that waits on a
// socket runs an idle callback, which keeps a GDB connection served meanwhile.
#pragma once
#include <cstdio>

#include "processor/semihost_handler.h"

class Local_fileio : public Semihosting_handler {
public:
    static constexpr int SLOTS = 16;
    typedef int (*idle_fn_t)(void* data);

    struct slot_t {
        int fd = 0;                  // 0 in a slot never bound or released
        bool owned = false;          // closed on release
        bool socket = false;         // recv/send, waits with select
        bool interrupt = false;      // a received byte 3 is the user's Ctrl-C
        bool closed_reported = false;
    };

    Local_fileio();
    ~Local_fileio() override;

    void SetIdleCallback(idle_fn_t fn, void* data) {
        idle_ = fn;
        idle_data_ = data;
    }
    bool BindFile(int slot, FILE* host_stream, bool break_on_ctrl_c, bool close_on_release);
    bool BindDescriptor(int slot, int host_fd, bool break_on_ctrl_c, bool is_socket, bool close_on_release);
    bool Release(int slot);
    const slot_t* Slot(int slot) const { return slot >= 0 && slot < SLOTS ? &slots_[slot] : nullptr; }

    int Read(int fd, char* buffer, int length) override;
    int Write(int fd, char* buffer, int length) override;
    int GetCmdline(char* buffer, int max_length) override;
    int Spare1() override;

private:
    slot_t slots_[SLOTS];
    idle_fn_t idle_ = nullptr;
    void* idle_data_ = nullptr;
};

// Waits up to timeout_ms for the descriptor to be readable or report an exception (which
// sets *exception); a failing select counts as ready.
bool local_fd_wait(int fd, int timeout_ms, bool* exception);
// send until every byte is out or a call fails; the bytes sent.
long local_fd_send_all(int fd, const char* data, long length, int flags);

// The server-wide mutex and the RPC lock holder; see server_lock.h.
#include "source/pellowserv/server_lock.h"

#include <unistd.h>

std::atomic<pid_t> g_Server_LockHolder{0};

std::mutex& Server_Mutex() {
    static std::mutex m;
    return m;
}

void Server_Lock() { Server_Mutex().lock(); }
void Server_Unlock() { Server_Mutex().unlock(); }

bool Server_IsLockHolder() {
    pid_t h = g_Server_LockHolder.load();
    return h != 0 && h == gettid();
}

// The server-wide mutex and the RPC lock holder; see server_lock.h.
#include "source/pellowserv/server_lock.h"

#include <unistd.h>

#include <chrono>
#include <thread>

std::atomic<pid_t> g_Server_LockHolder{0};

std::mutex& Server_Mutex() {
    static std::mutex m;
    return m;
}

namespace {
// Threads blocked in Server_Lock, so that a yield knows whether anyone wants the mutex.
std::atomic<int> g_waiters{0};
}  // namespace

void Server_Lock() {
    if (Server_Mutex().try_lock()) return;
    ++g_waiters;
    Server_Mutex().lock();
    --g_waiters;
}

void Server_Unlock() { Server_Mutex().unlock(); }

void Server_YieldLock() {
    if (g_waiters.load() == 0) return;
    Server_Mutex().unlock();
    // A plain mutex favours the thread that just let it go: wait until the waiters have had
    // their turn (bounded, a waiter may be slow to wake).
    for (int i = 0; i < 100 && g_waiters.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    Server_Mutex().lock();
}

std::mutex& Server_InterpreterMutex() {
    static std::mutex m;
    return m;
}

bool Server_IsLockHolder() {
    pid_t h = g_Server_LockHolder.load();
    return h != 0 && h == gettid();
}

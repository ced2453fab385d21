// The probe server's one server-wide mutex and the RPC lock holder. Every RPC request,
// console and telnet line, script run and hot-plug re-enumeration runs under this mutex;
// a session that sent LOCKSERVER keeps it across requests until UNLOCKSERVER or its end.
#pragma once
#include <atomic>
#include <mutex>
#include <sys/types.h>

// The server mutex: plain, non-recursive. The probe access layer and the command language
// have no locks of their own.
std::mutex& Server_Mutex();

// Lock and unlock the server mutex (for console/telnet lines, script runs, re-enumeration).
void Server_Lock();
void Server_Unlock();

// Gives the mutex (held by the caller) to the threads waiting for it, if any, and takes it
// back: a long console program lets RPC requests in between its statements this way.
void Server_YieldLock();

// The command interpreter's state belongs to one session at a time. A console or telnet line
// takes this before the server mutex and keeps it for the whole line, also while its program
// pauses without the server mutex; a script run of an RPC request (which already holds the
// server mutex) only tries it, and when it is taken lets the server mutex go before it waits
// for it, so the two locks are never waited for in the other order.
std::mutex& Server_InterpreterMutex();

// Thread ID (gettid) of the RPC session that holds the mutex across requests, 0 when none.
// A plain word read without the mutex.
extern std::atomic<pid_t> g_Server_LockHolder;

// True when the calling thread is the current lock holder.
bool Server_IsLockHolder();

// Scoped hold of the server mutex for a console line, telnet line or re-enumeration.
class Server_LockGuard {
public:
    Server_LockGuard() { Server_Lock(); }
    ~Server_LockGuard() { Server_Unlock(); }
    Server_LockGuard(const Server_LockGuard&) = delete;
    Server_LockGuard& operator=(const Server_LockGuard&) = delete;
};

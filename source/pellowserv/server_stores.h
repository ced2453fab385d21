// Session stores: every RPC, console or telnet session holds one record of a fixed-size
// store while it lasts. The records tie a session's thread to its probe, core and script
// variables; the counts feed the termination watch and the connections report.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr int MAX_STORE_SIZE = 64;
constexpr int SERVER_STORE_RECORDS = 20;

struct t_SessionThreadInfo {
    pid_t thread;              // kernel thread ID (gettid); 0 in a free record
    std::int32_t probe;        // 1-16; 0 = none
    std::int32_t core;
    std::int32_t* vars;        // 27 x i32 variable block; null = none
    std::uint32_t saved_csw;   // CSW template word saved while a core template is in force
};

struct ThreadInfoStore_t {
    t_SessionThreadInfo* records;
    std::int32_t capacity;
    std::atomic<std::int32_t> active;   // read without the mutex by the watch and the listener
    std::atomic<std::int32_t> created;
    std::int32_t last_index;
    std::uint64_t free_set;             // bit i set while record i is free
};

// Sets up a store over count records (count must be below MAX_STORE_SIZE).
void InfoStore_Init(ThreadInfoStore_t* store, t_SessionThreadInfo* records, int info_count);
// Next free record after the last one handed out (wrapping), -1 when full. Changes nothing.
int InfoStore_FindFree(ThreadInfoStore_t* store);
// Hands out the next free record, or null. The caller holds the server mutex.
t_SessionThreadInfo* InfoStore_Alloc(ThreadInfoStore_t* store);
// Returns a record to its store; takes the server mutex itself.
void InfoStore_Release(ThreadInfoStore_t* store, t_SessionThreadInfo* record);
// The same with the server mutex already held by the caller.
void InfoStore_ReleaseLocked(ThreadInfoStore_t* store, t_SessionThreadInfo* record);
// Index of a record within its store, -1 when it is not one of the store's records.
int InfoStore_IndexOf(const ThreadInfoStore_t* store, const t_SessionThreadInfo* record);

// The server's two stores: RPC sessions, and the console and telnet sessions.
extern ThreadInfoStore_t g_RpcStore;
extern ThreadInfoStore_t g_ConsoleStore;
// Initialises both stores with SERVER_STORE_RECORDS cleared records each.
void Server_StoresInit();

// Session callback of the probe API: sets probe, core and variable block of the calling
// session's record (console store first, then RPC). Record index or -1.
int Server_SessionCallback(pid_t thread, std::int32_t probe, std::int32_t core, std::int32_t* vars);
// Registers Server_SessionCallback with the probe API (once, under the server mutex).
void Server_SetSessionCallback();
// True when a record of either store has this thread and this variable block.
bool InfoStore_OwnsBlock(pid_t thread, const std::int32_t* vars);
// The connections report; true when it fit the buffer.
bool Server_ConnectionsText(char* buffer, std::size_t size);

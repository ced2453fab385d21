// The two session stores of the probe server and the session callback through which the
// command language keeps a session's record in step with the probe and core it selected.
// Records are handed out round-robin so a just-released record is reused last.
#undef NDEBUG  // the store-size check must hold in every build
#include "server_stores.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../pellow/pellow_api.h"
#include "server.h"
#include "server_lock.h"

// Hands out and takes back fixed session records from two stores, one for RPC sessions and one for
// console and telnet sessions. A bit mask marks the free records; it changes together with the
// counts, so allocation and release run under the server mutex. Once a record carries its thread
// ID, the session callback finds it by that ID and updates its probe, core and variable block.
// Server_StoresInit must run before the first allocation.
ThreadInfoStore_t g_RpcStore;
ThreadInfoStore_t g_ConsoleStore;

namespace {
t_SessionThreadInfo g_rpc_records[SERVER_STORE_RECORDS];
t_SessionThreadInfo g_console_records[SERVER_STORE_RECORDS];
}  // namespace

void InfoStore_Init(ThreadInfoStore_t* store, t_SessionThreadInfo* records, int info_count) {
    assert(info_count < MAX_STORE_SIZE);
    store->records = records;
    store->capacity = info_count;
    store->active = 0;
    store->created = 0;
    // Starting at info_count makes the first search wrap at once, so record 0 goes out first.
    store->last_index = info_count;
    // One set bit per record: 20 records give 0xFFFFF. The 64 case is split off because shifting a
    // 64-bit value by 64 is undefined.
    store->free_set = info_count <= 0 ? 0 : (info_count >= 64 ? ~0ull : ((1ull << info_count) - 1));
}

int InfoStore_FindFree(ThreadInfoStore_t* store) {
    if (store->active >= store->capacity || store->capacity <= 0) return -1;
    int i = store->last_index;
    // The walk ends on last_index itself: with 20 records and last_index 18 it tries 19, 0, 1 and
    // so on up to 18.
    for (int n = 0; n < store->capacity; ++n) {
        i += 1;
        if (i >= store->capacity) i = 0;
        if (store->free_set & (1ull << i)) return i;
    }
    return -1;
}

t_SessionThreadInfo* InfoStore_Alloc(ThreadInfoStore_t* store) {
    int i = InfoStore_FindFree(store);
    if (i < 0) return nullptr;
    // The record is not cleared here: it is already zeroed by Server_StoresInit or by its last
    // release, so thread stays 0 until it is filled in.
    store->free_set &= ~(1ull << i);
    store->last_index = i;
    store->active += 1;
    store->created += 1;
    return &store->records[i];
}

int InfoStore_IndexOf(const ThreadInfoStore_t* store, const t_SessionThreadInfo* record) {
    for (int i = 0; i < store->capacity; ++i)
        if (&store->records[i] == record) return i;
    return -1;
}

void InfoStore_ReleaseLocked(ThreadInfoStore_t* store, t_SessionThreadInfo* record) {
    int i = InfoStore_IndexOf(store, record);
    if (i < 0 || (store->free_set & (1ull << i))) return;  // not ours, or already free
    store->free_set |= 1ull << i;
    store->active -= 1;
    // Zeroing sets thread back to 0, which lookups reject. The vars pointer is dropped without
    // freeing its block, so the block must be dealt with beforehand.
    std::memset(record, 0, sizeof(*record));
}

void InfoStore_Release(ThreadInfoStore_t* store, t_SessionThreadInfo* record) {
    Server_LockGuard hold;
    InfoStore_ReleaseLocked(store, record);
}

void Server_StoresInit() {
    std::memset(g_rpc_records, 0, sizeof g_rpc_records);
    std::memset(g_console_records, 0, sizeof g_console_records);
    InfoStore_Init(&g_RpcStore, g_rpc_records, SERVER_STORE_RECORDS);
    InfoStore_Init(&g_ConsoleStore, g_console_records, SERVER_STORE_RECORDS);
}

static t_SessionThreadInfo* find_in_use(ThreadInfoStore_t* store, pid_t thread, int* index) {
    if (thread == 0) return nullptr;
    for (int i = 0; i < store->capacity; ++i) {
        if (store->free_set & (1ull << i)) continue;
        if (store->records[i].thread == thread) {
            *index = i;
            return &store->records[i];
        }
    }
    return nullptr;
}

int Server_SessionCallback(pid_t thread, std::int32_t probe, std::int32_t core, std::int32_t* vars) {
    int index = -1;
    if (t_SessionThreadInfo* r = find_in_use(&g_ConsoleStore, thread, &index)) {
        r->probe = probe;
        r->core = core;
        r->vars = vars;
        return index;
    }
    if (t_SessionThreadInfo* r = find_in_use(&g_RpcStore, thread, &index)) {
        // An RPC record owns its block, so the one being replaced is freed, unless it is the
        // shared default block or the same block set again. Console records only swap the pointer.
        if (r->vars && r->vars != pellow_DefaultVars && r->vars != vars) std::free(r->vars);
        r->probe = probe;
        r->core = core;
        r->vars = vars;
        return index;
    }
    return -1;
}

void Server_SetSessionCallback() { pellow_SetSessionCallback(&Server_SessionCallback); }

bool InfoStore_OwnsBlock(pid_t thread, const std::int32_t* vars) {
    if (thread == 0) return false;
    for (ThreadInfoStore_t* store : {&g_ConsoleStore, &g_RpcStore}) {
        for (int i = 0; i < store->capacity; ++i) {
            if (store->free_set & (1ull << i)) continue;
            if (store->records[i].thread == thread && store->records[i].vars == vars) return true;
        }
    }
    return false;
}

bool Server_ConnectionsText(char* buffer, std::size_t size) {
    int n = std::snprintf(buffer, size,
                          "%d Telnet connections created\n%d Telnet connections active\n"
                          "%d RPC connections created\n%d RPC connections active%s",
                          g_ConsoleStore.created.load(), g_ConsoleStore.active.load(),
                          g_RpcStore.created.load(), g_RpcStore.active.load(),
                          g_Server_Running.load() ? "" : "\nServer exiting");
    // snprintf returns the length the full text needs, so a result equal to size already means a
    // cut.
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

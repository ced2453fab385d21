// The GDB Remote Serial Protocol server object: one per process, holding the protocol
// state of a GDB session, its log switches and the sender through which replies go out.
// The front end copies its option switches into it before a session.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

class Chip_supp;

class Gdb_sp_rem {
public:
    // Writes reply bytes; true when all were written.
    typedef bool (*sender_fn_t)(const char* bytes, std::size_t length);

    Gdb_sp_rem();
    ~Gdb_sp_rem();

    // Stores the sender and clears comm_lost.
    void SetSender(sender_fn_t fn);

    uint8_t mi_mode = 0;           // --mi: monitor output logged and answered "OK"
    uint8_t console = 0;           // monitor console switch
    uint8_t comm_lost = 1;         // communication with GDB lost; cleared by SetSender
    const char* error_text = nullptr;  // failure text of the packet in hand; null = none
    uint8_t cache_reads = 0;       // --cache ena: target reads go through the read cache
    uint8_t kill_server = 0;       // --kill-server: no new session after this one
    sender_fn_t sender = nullptr;
    FILE* log_stream = nullptr;    // null = standard error
    uint8_t log_comms = 1;         // --debug levels 1..4 set the first n switches
    uint8_t log_target = 0;
    uint8_t log_parse = 0;
    uint8_t log_commands = 0;
    uint8_t progress = 0;          // -g: progress lines of GDB flash downloads

    // Sets the four log switches from a --debug level 0..4 (level 0 clears them all).
    void SetDebugLevel(int level);
};

// The process's one GDB server object.
extern Gdb_sp_rem gdb_server;

// The session driver: one session of the debug server (probe interface and chip object,
// part description, connect and report, chip set-up, flash regions and the one operation
// asked for), and the callbacks through which the session's objects report back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "flash_bralt/flash_regions.h"
#include "gdb_remote/gdb_session.h"
#include "gdb_stub_exe/option_parse.h"
#include "gdb_stub_exe/session_target.h"

class Gdb_sp_rem;
struct local_io_t;

int chip_service(bool* restart, const char* program, flash_request_t* fr, stub_request_t* sr,
                 chip_params_t* cp, Gdb_remote* gr, int msg_port, Gdb_sp_rem* gdb,
                 const char* gdb_socket, int word_count, const char** words);

// What the session step hands to the set-up-and-operate step.
struct operation_request_t {
    int operation;
    char* file;  // owned copy, surrounding double quotes removed; null = none
    flash_regions_t* regions;
    const char* area;
    uint32_t base;
    uint32_t size;
    int probe_index;
    int swv_port;
    local_io_t* lio;
    int iowait;
    bool rst;       // reset and start the target before the operation
    bool progress;  // -g: progress lines for the IDE
};

int chip_service_step(bool* restart, const char* program, session_target_t* s,
                      flash_request_t* fr, stub_request_t* sr, chip_params_t* cp,
                      Gdb_remote* gr, Gdb_sp_rem* gdb, const char* gdb_socket, local_io_t* lio,
                      int word_count, const char** words);
int chip_configure(session_target_t* s, const chip_params_t* cp, Gdb_remote* gr);
errmsg_t connect_report(session_target_t* s, int probe_index, bool* was_stopped,
                        bool* was_reset);
bool chip_setup_and_operate(const char* program, session_target_t* s,
                            operation_request_t* req, const stub_request_t* sr,
                            Gdb_sp_rem* gdb);

// The owned copy of a file name, its surrounding double quotes removed; null for null.
char* strip_file_quotes(const char* name);
// Longer than four characters and ending in ".axf" or ".elf", any case.
bool file_is_elf(const char* name);
// "NotConnected", "InError", "Connected", "Connected&Reset", "00".."1A"; buf for the last.
const char* probe_state_name(int state, char buf[4]);

// Callbacks of the session's objects.
void chip_message_relay(const char* text, int kind);
void run_state_marker(int state, bool flag);
bool chip_add_flash_memory(flash_regions_t* table, const char* name, uint32_t base,
                           uint32_t size, const char* driver);

// The client state of an SWV stream: three one-byte flags.
struct swv_client_state_t {
    uint8_t enabled;
    uint8_t started;
    uint8_t overflow;
};
void swv_state_clear(swv_client_state_t* state);

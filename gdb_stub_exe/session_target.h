// What the session driver does to the session's probe interface and chip object, as plain
// calls on an opaque session handle. The driver's decisions and messages stay in
// chip_service.cpp; this layer only reaches the target-access, part-data and flash objects.
#pragma once
#include <cstdint>

#include "flash_bralt/flash_regions.h"
#include "stub_base/options.h"

struct session_target_t;
class Gdb_sp_rem;
struct local_io_t;
typedef const char* errmsg_t;

// Receives each flash memory of the part description.
typedef bool (*session_memory_fn)(flash_regions_t* table, const char* name, uint32_t base,
                                  uint32_t size, const char* driver);

// What the connect report shows of the probe interface and the chip.
struct session_probe_view_t {
    bool initialised;
    int state;
    int prev_state;
    int probe_number;
    uint32_t dp_id;
    const char* info;        // null = none
    int last_error_code;
    const char* last_error;  // null = none
    uint8_t sticky;
    uint32_t ap_index;
    bool rtck;
    bool attach;
    int wire_protocol;       // 1 JTAG
    uint32_t cpuid;
    bool ap_selected;
    uint32_t selected_ap;
    bool speed_tested;
    int speed_adjustments;
    const char* chip_error;  // null or empty = none
    bool vector_catch;
};

// Creates the probe interface, then the chip object on it.
session_target_t* session_target_open(Gdb_remote* config);
// Deletes the chip object (which deletes its probe interface).
void session_target_close(session_target_t* s);
// False when the chip object does not use the probe interface created with it.
bool session_target_consistent(session_target_t* s);
void session_target_view(session_target_t* s, session_probe_view_t* view);

void session_target_set_clock(session_target_t* s, int khz, int pll_khz);
// Report, message, run-state and probe message callbacks; progress and log-progress switches.
void session_target_set_callbacks(session_target_t* s, bool progress, bool log_progress);
void session_target_set_reset_hold(session_target_t* s, int ms);
int session_target_hard_wire_reset(session_target_t* s);
void session_target_set_vector_catch(session_target_t* s, bool on);
void session_target_set_flash_protect(session_target_t* s, const int values[10]);
bool session_target_load_support(session_target_t* s);

errmsg_t session_target_connect(session_target_t* s, int probe_index, bool* was_stopped,
                                bool* was_reset);
void session_target_rom_list(session_target_t* s, bool detail);
// The part-information reader of the set-up step.
void session_target_reader_open(session_target_t* s);
void session_target_reader_close(session_target_t* s);
errmsg_t session_target_setup(session_target_t* s);
const char* session_target_enumerate(session_target_t* s, session_memory_fn fn,
                                     flash_regions_t* table);
const char* session_target_periph_link(session_target_t* s);
void session_target_clock_query(session_target_t* s);
bool session_target_register_regions(session_target_t* s, flash_regions_t* table);
bool session_target_set_area(session_target_t* s, const char* area, uint32_t* base,
                             uint32_t* size);
bool session_target_has_chip_name(session_target_t* s);
void session_target_give_to_gdb(session_target_t* s, Gdb_sp_rem* gdb);
errmsg_t session_target_reset(session_target_t* s);
errmsg_t session_target_terminate_server(session_target_t* s);

// The operations of the dispatch table.
bool session_target_gdb_session(session_target_t* s, const char* program, int swv_port,
                                local_io_t* lio);
bool session_target_erase(session_target_t* s, uint32_t base, bool mass);
bool session_target_load(session_target_t* s, const char* file, bool elf, uint32_t base,
                         bool mass_allowed, bool mass_requested, bool target_log);
bool session_target_local_io_session(session_target_t* s, local_io_t* lio, int iowait,
                                     int swv_port);
bool session_target_blank_check_file(session_target_t* s, const char* file, bool elf,
                                     uint32_t base);
errmsg_t session_target_blank_check(session_target_t* s, uint32_t base, uint32_t size);
bool session_target_verify(session_target_t* s, const char* file, bool elf, uint32_t base);
bool session_target_dump(session_target_t* s, const char* file, uint32_t base, uint32_t size);
void session_target_print_regions(session_target_t* s);
int session_target_script(session_target_t* s, chip_params_t* cp, Gdb_remote* gr,
                          Gdb_sp_rem* gdb, int word_count, const char** words);

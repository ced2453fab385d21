// Services of the session driver, the flash programmer and the GDB server that start-up
// calls but that are not in this build yet. Their stand-ins (pending_services.cpp)
// fail with an "E" line; each is defined weak so that the real implementation replaces it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "gdb_remote/local_fileio.h"
#include "gdb_stub_exe/options.h"

class Chip_supp;
class Gdb_sp_rem;
typedef const char* errmsg_t;

int chip_service(bool*, const char*, flash_request_t*, stub_request_t*, chip_params_t*, Gdb_remote*,
                 int, Gdb_sp_rem*, const char*, int, const char**);

bool set_flash_area(Chip_supp* chip, const char* area, uint32_t* base, uint32_t* size);
bool erase_flash(Chip_supp* chip, uint32_t base, bool mass);
bool load_file(Chip_supp* chip, const char* file, bool elf, uint32_t base, bool erase_first,
               bool mass, bool verbose, void* reserved);
bool blank_check_file(Chip_supp* chip, const char* file, bool elf, uint32_t base);
errmsg_t blank_check_all(Chip_supp* chip);
errmsg_t blank_check_range(Chip_supp* chip, uint32_t base, uint32_t size);
bool verify_file(Chip_supp* chip, const char* file, bool elf, uint32_t base);
bool dump_flash(Chip_supp* chip, const char* file, uint32_t base, uint32_t size);
bool print_flash_regions(print_fn_t printer, const char* prefix, Chip_supp* chip);
errmsg_t reset_target(Chip_supp* chip, int halt);
int hard_wire_reset(Chip_supp* chip);

// The script session of dbgtool on the connected chip; it may replace the chip object.
int run_script_session(Chip_supp*& chip, chip_params_t* cp, Gdb_remote* gr, Gdb_sp_rem* gdb,
                       int word_count, const char** words);

struct local_io_t;
bool gdb_server_session(const char* program, Chip_supp* chip, int swv_port, local_io_t* lio);
bool local_io_session(Chip_supp* chip, local_io_t* lio, int iowait, int swv_port);


// Services of the session driver and the GDB server that start-up calls, declared here for
// the callers that include this header, with the flash operations they use.
#pragma once
#include <cstdint>
#include <cstdio>

#include "flash_bralt/flash_regions.h"
#include "gdb_remote/local_fileio.h"
#include "gdb_remote/flash_cmdline.h"
#include "stub_base/options.h"

class Chip_supp;
class Gdb_sp_rem;
typedef const char* errmsg_t;

int chip_service(bool*, const char*, flash_request_t*, stub_request_t*, chip_params_t*, Gdb_remote*,
                 int, Gdb_sp_rem*, const char*, int, const char**);



struct local_io_t;
bool gdb_server_session(const char* program, Chip_supp* chip, int swv_port, local_io_t* lio);
bool local_io_session(Chip_supp* chip, local_io_t* lio, int iowait, int swv_port);


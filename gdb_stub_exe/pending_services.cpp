// Stand-ins for services that the rest of the debug server will provide: each one reports
// that the service is missing with an "E" line and fails. They are weak, so a real definition
// that is linked in wins; this file goes once every service here exists.
#include "gdb_stub_exe/pending_services.h"

#include "stub_base/stub_log.h"

#define PENDING __attribute__((weak))

PENDING int run_script_session(Chip_supp*&, chip_params_t*, Gdb_remote*, Gdb_sp_rem*, int,
                               const char**) {
    msg_print(stderr, "Et: the script session is not available in this build\n");
    return 1;
}

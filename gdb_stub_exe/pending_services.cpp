// Stand-ins for services that the rest of the debug server will provide: each one reports
// that the service is missing with an "E" line and fails. They are weak, so a real definition
// that is linked in wins; this file goes once every service here exists.
#include "gdb_stub_exe/pending_services.h"

#include "flash_bralt/flash_regions.h"
#include "gdb_stub_exe/stub_log.h"

#define PENDING __attribute__((weak))

static void missing(const char* what) {
    msg_print(stderr, "Ei: %s is not available in this build\n", what);
}

PENDING bool flash_regions_register(flash_regions_t* table, Chip_supp*) {
    if (table == nullptr || table->count == 0) return true;
    missing("flash region registration");
    return false;
}

PENDING bool set_flash_area(Chip_supp*, const char* area, uint32_t*, uint32_t*) {
    msg_print(stderr, "Ea: can't find flash area '%s' - %s\n", area != nullptr ? area : "",
              "flash areas are not available in this build");
    return false;
}

PENDING bool erase_flash(Chip_supp*, uint32_t, bool) {
    missing("flash erase");
    return false;
}

PENDING bool load_file(Chip_supp*, const char*, bool, uint32_t, bool, bool, bool, void*) {
    missing("flash load");
    return false;
}

PENDING bool blank_check_file(Chip_supp*, const char*, bool, uint32_t) {
    missing("flash blank check");
    return false;
}

PENDING errmsg_t blank_check_all(Chip_supp*) {
    return "Ei: flash blank check is not available in this build";
}

PENDING errmsg_t blank_check_range(Chip_supp*, uint32_t, uint32_t) {
    return "Ei: flash blank check is not available in this build";
}

PENDING bool verify_file(Chip_supp*, const char*, bool, uint32_t) {
    missing("flash verify");
    return false;
}

PENDING bool dump_flash(Chip_supp*, const char*, uint32_t, uint32_t) {
    missing("flash dump");
    return false;
}

PENDING bool print_flash_regions(print_fn_t, const char*, Chip_supp*) {
    missing("the flash-region listing");
    return false;
}

PENDING errmsg_t reset_target(Chip_supp*, int) {
    return "Ei: target reset is not available in this build";
}

PENDING int hard_wire_reset(Chip_supp*) {
    missing("the hard wire reset");
    return 3;
}

PENDING int run_script_session(Chip_supp*&, chip_params_t*, Gdb_remote*, Gdb_sp_rem*, int,
                               const char**) {
    msg_print(stderr, "Et: the script session is not available in this build\n");
    return 1;
}

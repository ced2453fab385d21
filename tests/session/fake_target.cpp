// The scripted target layer of the driver tests (see fake_target.h).
#include "fake_target.h"

#include "gdb_stub_exe/chip_service.h"

// Shared by all the functions below: a test scripts results here beforehand, and the functions
// append their names to its call list, so the test can check afterwards which steps ran and in
// what order.
fake_target_t fake;

struct session_target_t {
    int unused;
};

namespace {
// One static object serves every open, so nothing is allocated, close has nothing to free, and the
// functions below can ignore the pointer they get.
session_target_t handle;
void note(const char* what) { fake.calls.emplace_back(what); }
}  // namespace

// Assigning a fresh object drops the recorded calls and scripted results of an earlier test; the
// view is then filled in, so a test sets only what differs. Call it before scripting, since it
// overwrites everything.
void fake_reset() {
    fake = fake_target_t{};
    fake.view.initialised = true;
    fake.view.state = 2;
    fake.view.dp_id = 0x2BA01477;
    fake.view.cpuid = 0xC24;
}

session_target_t* session_target_open(Gdb_remote*) {
    note("open");
    return &handle;
}
void session_target_close(session_target_t*) { note("close"); }
bool session_target_consistent(session_target_t*) { return fake.consistent; }
void session_target_view(session_target_t*, session_probe_view_t* v) { *v = fake.view; }
void session_target_set_clock(session_target_t*, int, int) {}
void session_target_set_callbacks(session_target_t*, bool, bool) { note("callbacks"); }
void session_target_set_reset_hold(session_target_t*, int) {}
int session_target_hard_wire_reset(session_target_t*) {
    note("hard_reset");
    return 3;
}
// Leaves no entry in the call list; the setting shows up in the view that the next
// session_target_view copies out.
void session_target_set_vector_catch(session_target_t*, bool on) { fake.view.vector_catch = on; }
void session_target_set_flash_protect(session_target_t*, const int*) {}
bool session_target_load_support(session_target_t*) { return fake.load_support; }
// Both flags are written even when a scripted error is returned: the target counts as stopped and
// not reset.
errmsg_t session_target_connect(session_target_t*, int, bool* stopped, bool* reset) {
    note("connect");
    *stopped = true;
    *reset = false;
    return fake.connect_error;
}
void session_target_rom_list(session_target_t*, bool) { note("rom_list"); }
void session_target_reader_open(session_target_t*) {}
void session_target_reader_close(session_target_t*) {}
errmsg_t session_target_setup(session_target_t*) {
    note("setup");
    return fake.setup_error;
}
// Offers the scripted memories in order and stops at the first one the callback refuses. The
// scripted error is returned only after all were accepted, so a test can have a failure with the
// table already filled.
const char* session_target_enumerate(session_target_t*, session_memory_fn fn, flash_regions_t* table) {
    note("enumerate");
    for (auto& m : fake.memories)
        if (!fn(table, m.first.c_str(), m.second, 0x1000, nullptr)) return "enumeration refused";
    return fake.enumerate_error;
}
const char* session_target_periph_link(session_target_t*) {
    note("periph_link");
    return fake.periph_error;
}
void session_target_clock_query(session_target_t*) { note("clock"); }
bool session_target_register_regions(session_target_t*, flash_regions_t*) {
    note("register");
    return fake.register_ok;
}
bool session_target_set_area(session_target_t*, const char*, uint32_t*, uint32_t*) {
    note("area");
    return fake.area_ok;
}
bool session_target_has_chip_name(session_target_t*) { return fake.chip_name; }
void session_target_give_to_gdb(session_target_t*, Gdb_sp_rem*) { note("give_to_gdb"); }
errmsg_t session_target_reset(session_target_t*) {
    note("reset");
    return fake.reset_error;
}
// Counted instead of noted, so ending the server does not appear in the order of calls.
errmsg_t session_target_terminate_server(session_target_t*) {
    fake.terminates++;
    return nullptr;
}
bool session_target_gdb_session(session_target_t*, const char*, int, local_io_t*) {
    note("gdb_session");
    return fake.op_result;
}
bool session_target_erase(session_target_t*, uint32_t, bool mass) {
    note(mass ? "mass_erase" : "erase");
    return fake.op_result;
}
bool session_target_load(session_target_t*, const char* file, bool elf, uint32_t, bool, bool, bool) {
    note("load");
    // A null name is stored as a marker text, which keeps it distinct from an empty one.
    fake.file = file != nullptr ? file : "<null>";
    fake.elf = elf;
    return fake.op_result;
}
bool session_target_local_io_session(session_target_t*, local_io_t*, int, int) {
    note("local_io_session");
    return fake.op_result;
}
bool session_target_blank_check_file(session_target_t*, const char*, bool, uint32_t) {
    note("blank_check_file");
    return fake.op_result;
}
// Success is a null message here, so the shared boolean is turned round: true gives null, false
// gives "not blank".
errmsg_t session_target_blank_check(session_target_t*, uint32_t, uint32_t) {
    note("blank_check");
    return fake.op_result ? nullptr : "not blank";
}
bool session_target_verify(session_target_t*, const char*, bool, uint32_t) {
    note("verify");
    return fake.op_result;
}
bool session_target_dump(session_target_t*, const char*, uint32_t, uint32_t) {
    note("dump");
    return fake.op_result;
}
void session_target_print_regions(session_target_t*) { note("print_regions"); }
// The script is not run and none of the arguments are touched; only the scripted number comes
// back.
int session_target_script(session_target_t*, chip_params_t*, Gdb_remote*, Gdb_sp_rem*, int, const char**) {
    note("script");
    return fake.script_result;
}

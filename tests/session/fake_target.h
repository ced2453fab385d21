// A scripted stand-in for the session's probe interface and chip object: linked in place
// of the real target layer, it answers from the record below and notes what was called.
#pragma once
#include <string>
#include <vector>

#include "gdb_stub_exe/session_target.h"

struct fake_target_t {
    // Answers.
    session_probe_view_t view{};
    bool load_support = true;
    const char* connect_error = nullptr;
    const char* setup_error = nullptr;
    const char* enumerate_error = nullptr;
    // Memories the part description "holds", handed to the driver's callback.
    std::vector<std::pair<std::string, uint32_t>> memories;
    const char* periph_error = nullptr;
    bool register_ok = true;
    bool area_ok = true;
    bool chip_name = true;
    bool op_result = true;
    const char* reset_error = nullptr;
    int script_result = 0;

    // What happened.
    std::vector<std::string> calls;
    std::string file;
    bool elf = false;
    int terminates = 0;
    bool consistent = true;
};

extern fake_target_t fake;
void fake_reset();

// A scripted stand-in for the layer through which the `cm` commands reach the chip object
// and its flash areas: linked in place of the real one, it answers from the record below
// and counts what was asked of it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbgtool_script/cm_target.h"

struct fake_area_t {
    const char* name;  // null: unnamed
    std::uint32_t base;
    std::uint32_t size;
    const char* driver;
    int program;  // index of the programmer serving the area
};

struct fake_cm_t {
    // Answers.
    cm_chip_view_t view{};
    std::vector<fake_area_t> areas;
    int default_area = 0;  // index into areas
    const char* open_error = nullptr;
    const char* end_error = nullptr;
    const char* reset_error = nullptr;
    bool stopped = false;
    bool attach = false;
    bool running_mem = false;

    // What happened.
    int opens = 0;
    int ends = 0;
    int resets = 0;
    int open_program = -1;
};

extern fake_cm_t fake_cm;
void fake_cm_reset();
// The chip object the tests hand to the session (never looked into by the commands).
Chip_supp* fake_chip();

// A scripted stand-in for the HID library, for tests and fuzz targets of pltool's HID
// pool: an enumeration list set by the test, devices that record what is written and
// answer reads from a script, and counters of the library calls.
#pragma once

#include <hidapi/hidapi.h>

#include <deque>
#include <string>
#include <vector>

namespace fakehid {

struct Entry {
    std::string path;
    unsigned short vid = 0, pid = 0;
    std::wstring serial;
    unsigned short usage_page = 0, usage = 0;
    bool has_serial = true;
};

// One scripted read: the result hid_read_timeout returns (bytes copied when positive).
struct Read {
    int result = 0;
    std::vector<unsigned char> bytes;
};

struct Library {
    std::vector<Entry> entries;
    int init_calls = 0, exit_calls = 0, init_result = 0, exit_result = 0;
    int open_calls = 0, close_calls = 0;
    int write_result = -2;  // -2: the whole length
    std::vector<std::vector<unsigned char>> written;
    std::deque<Read> reads;
    bool open_fails = false;
};

// The one library of the process; reset() puts it back to its empty state.
Library& lib();
void reset();

}  // namespace fakehid
